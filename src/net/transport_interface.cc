#include "net/transport_interface.h"

namespace velmora::rpc {

TransportInterface::~TransportInterface() = default;

}  // namespace velmora::rpc
