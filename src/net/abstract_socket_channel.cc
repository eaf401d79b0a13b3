#include "net/abstract_socket_channel.h"

namespace velmora::rpc {

AbstractSocketChannel::~AbstractSocketChannel() = default;

}  // namespace velmora::rpc
