/*
 * Supplies the answers of a channel that offers no direct access to its socket: transfers report
 * operation-not-supported with zero bytes, and wait_readable returns at once without waiting. A
 * channel whose bytes pass through overrides what it supports. DropSentBytes stands apart and
 * trims a buffer list after a partial send.
 */
#include "net/abstract_socket_channel.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include <cstddef>

namespace velmora::rpc {

AbstractSocketChannel::~AbstractSocketChannel() = default;

std::size_t AbstractSocketChannel::try_write_some(const ConstBuffers& /*buffers*/,
                                                  std::error_code& error) {
  error = asio::error::operation_not_supported;
  return 0;
}

void AbstractSocketChannel::async_wait_readable(std::shared_ptr<void> owner,
                                                WaitHandler handler) {
  handler(owner.get(), asio::error::operation_not_supported);
}

std::size_t AbstractSocketChannel::try_read_some(const asio::mutable_buffer& /*buffer*/,
                                                 std::error_code& error) {
  error = asio::error::operation_not_supported;
  return 0;
}

std::size_t AbstractSocketChannel::try_read_scattered(const asio::mutable_buffer* buffers,
                                                      std::size_t count, std::error_code& error) {
  // The call is virtual, so a channel that overrides just try_read_some gets this too. Sizes 0,
  // 100 and 50 receive into the 100 alone.
  for (std::size_t i = 0; i < count; ++i) {
    if (buffers[i].size() > 0) return try_read_some(buffers[i], error);
  }
  return try_read_some(asio::mutable_buffer(), error);
}

AbstractSocketChannel::Readiness AbstractSocketChannel::wait_readable(int64_t /*timeout_ms*/,
                                                                      int /*wake_fd*/) {
  return Readiness::kTimedOut;
}

std::size_t AbstractSocketChannel::receive_whole_scattered(const asio::mutable_buffer* /*buffers*/,
                                                           std::size_t /*count*/,
                                                           std::error_code& error) {
  error = asio::error::operation_not_supported;
  return 0;
}

// With buffers of 10, 20 and 30 bytes and 15 sent, the first is dropped and the second advanced by
// 5, leaving 15 and 30. A buffer sent exactly to its end is dropped, not kept empty.
void DropSentBytes(AbstractSocketChannel::ConstBuffers* buffers, std::size_t sent) {
  size_t first = 0;
  while (sent > 0 && first < buffers->size()) {
    const size_t size = (*buffers)[first].size();
    if (sent < size) {
      (*buffers)[first] += sent;
      break;
    }
    sent -= size;
    ++first;
  }
  buffers->erase(buffers->begin(), buffers->begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace velmora::rpc
