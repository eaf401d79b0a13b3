#include "net/abstract_socket_channel.h"

#include <asio/error.hpp>

namespace velmora::rpc {

AbstractSocketChannel::~AbstractSocketChannel() = default;

std::size_t AbstractSocketChannel::try_write_some(const ConstBuffers& /*buffers*/,
                                                  std::error_code& error) {
  error = asio::error::operation_not_supported;
  return 0;
}

}  // namespace velmora::rpc
