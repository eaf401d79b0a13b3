#pragma once

// TCPSocketChannel: the plain-TCP socket channel (see
// abstract_socket_channel.h for the contract).  It may be connected again
// after `close`: a new socket is opened and the new connection counted.
// Must be owned by a shared pointer (std::make_shared).

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/abstract_socket_channel.h"

namespace asio {
class io_context;
}  // namespace asio

namespace velmora::rpc {

namespace socket_channel_support {
struct WaitSlot;
}  // namespace socket_channel_support

class TCPSocketChannel : public AbstractSocketChannel,
                         public std::enable_shared_from_this<TCPSocketChannel> {
 public:
  // The socket lives on `io_context`; nothing is opened yet.
  explicit TCPSocketChannel(asio::io_context& io_context);
  // Closes a socket still open (pending operations abort); the gauge is left
  // alone, only `close` takes a connection out of it.
  ~TCPSocketChannel() override;
  TCPSocketChannel(const TCPSocketChannel&) = delete;
  TCPSocketChannel& operator=(const TCPSocketChannel&) = delete;

  void async_connect(const Endpoint& endpoint, ConnectHandler handler) override;
  void async_read(const MutableBuffers& buffers, IoHandler handler) override;
  void async_read(const asio::mutable_buffer& buffer, IoHandler handler) override;
  std::size_t read(const MutableBuffers& buffers, std::error_code& error) override;
  std::size_t read(const asio::mutable_buffer& buffer, std::error_code& error) override;
  std::size_t read_some(const MutableBuffers& buffers, std::error_code& error) override;
  std::size_t read_some(const asio::mutable_buffer& buffer, std::error_code& error) override;
  void async_read_some(const MutableBuffers& buffers, IoHandler handler) override;
  void async_read_some(const asio::mutable_buffer& buffer, IoHandler handler) override;
  void async_write(const ConstBuffers& buffers, IoHandler handler) override;
  std::size_t write(const ConstBuffers& buffers, std::error_code& error) override;
  bool passes_bytes_through() const override { return true; }
  std::size_t try_write_some(const ConstBuffers& buffers, std::error_code& error) override;
  std::size_t available(std::error_code& error) override;
  void async_wait_readable(std::shared_ptr<void> owner, WaitHandler handler) override;
  std::size_t try_read_some(const asio::mutable_buffer& buffer, std::error_code& error) override;
  Readiness wait_readable(int64_t timeout_ms, int wake_fd) override;
  void shut_down() override;
  std::expected<uint16_t, std::string> local_port() override;
  std::expected<std::string, std::string> local_address() override;
  std::expected<uint16_t, std::string> remote_port() override;
  std::expected<std::string, std::string> remote_address() override;
  std::expected<std::string, std::string> native_handle_string() override;
  std::expected<ChannelSecurityInformation, std::string> security_information() override;
  void close() override;

 private:
  struct Socket;

  const std::unique_ptr<Socket> socket_;
  // The memory of the one readiness wait outstanding, reused by each.
  const std::shared_ptr<socket_channel_support::WaitSlot> wait_slot_;
  // True while this connection is counted in "/rpc_client/connections_plaintext".
  std::atomic<bool> connection_counted_{false};
  // Raised by every close: a connect that completes after a close started
  // later than it is not counted.
  std::atomic<uint64_t> closes_{0};
};

}  // namespace velmora::rpc
