/*
 * Carries a plain TCP connection by passing each operation on one asio socket to free functions in
 * socket_channel_support, with no bytes changed on the way. Reads, writes and endpoint queries go
 * through the asio socket, while the try and wait_readable calls work on its raw descriptor.
 * Asynchronous operations hand over a shared pointer to the channel, so it must already be owned
 * by one when they start. Connecting and closing meet in two atomics: the number of closes so far,
 * and whether this connection is in the gauge.
 */
#include "net/tcp_socket_channel.h"

#include <asio/bind_allocator.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "net/rpc_client_metrics.h"
#include "net/socket_channel_support.h"

namespace velmora::rpc {

namespace support = socket_channel_support;

struct TCPSocketChannel::Socket {
  explicit Socket(asio::io_context& io_context) : socket(io_context) {}
  asio::ip::tcp::socket socket;
};

namespace {

// Gives -1 for a closed socket, so the callers need no check of their own. It is asked on each
// call because a reconnect may bring another descriptor.
int OpenDescriptor(asio::ip::tcp::socket& socket) { return socket.is_open() ? socket.native_handle() : -1; }

}  // namespace

TCPSocketChannel::TCPSocketChannel(asio::io_context& io_context)
    : socket_(std::make_unique<Socket>(io_context)),
      wait_slot_(std::make_shared<support::WaitSlot>()) {}

// Defaulted here because deleting through the unique_ptr needs the complete Socket type, which the
// header only declares.
TCPSocketChannel::~TCPSocketChannel() = default;

void TCPSocketChannel::async_connect(const Endpoint& endpoint, ConnectHandler handler) {
  support::AsyncConnectPlaintext(
      socket_->socket, endpoint, closes_, connection_counted_,
      [self = shared_from_this()](uint64_t closes_at_start) -> std::error_code {
        // A close during the connect makes the numbers differ: started at 0 and closed once, 1 is
        // not 0, and the connect ends as aborted.
        if (self->closes_.load() != closes_at_start) return asio::error::operation_aborted;
        support::ApplyKeepAlive(self->socket_->socket);
        return {};
      },
      std::move(handler));
}

// Completes once every buffer is full or an error ends it: buffers of 4 and 6 bytes take 10 of 16
// waiting bytes. The memory behind them must last until the handler runs.
void TCPSocketChannel::async_read(const MutableBuffers& buffers, IoHandler handler) {
  support::AsyncReadAll(socket_->socket, shared_from_this(), buffers, std::move(handler));
}

void TCPSocketChannel::async_read(const asio::mutable_buffer& buffer, IoHandler handler) {
  support::AsyncReadAll(socket_->socket, shared_from_this(), buffer, std::move(handler));
}

std::size_t TCPSocketChannel::read(const MutableBuffers& buffers, std::error_code& error) {
  return support::ReadAll(socket_->socket, buffers, error);
}

std::size_t TCPSocketChannel::read(const asio::mutable_buffer& buffer, std::error_code& error) {
  return support::ReadAll(socket_->socket, buffer, error);
}

// Takes what is there instead of filling the buffers: with 4 bytes waiting, a 64-byte buffer
// yields 4.
std::size_t TCPSocketChannel::read_some(const MutableBuffers& buffers, std::error_code& error) {
  return support::ReadSome(socket_->socket, buffers, error);
}

std::size_t TCPSocketChannel::read_some(const asio::mutable_buffer& buffer,
                                        std::error_code& error) {
  return support::ReadSome(socket_->socket, buffer, error);
}

void TCPSocketChannel::async_read_some(const MutableBuffers& buffers, IoHandler handler) {
  support::AsyncReadSome(socket_->socket, shared_from_this(), buffers, std::move(handler));
}

void TCPSocketChannel::async_read_some(const asio::mutable_buffer& buffer, IoHandler handler) {
  support::AsyncReadSome(socket_->socket, shared_from_this(), buffer, std::move(handler));
}

void TCPSocketChannel::async_write(const ConstBuffers& buffers, IoHandler handler) {
  support::AsyncWriteAll(socket_->socket, shared_from_this(), buffers, std::move(handler));
}

std::size_t TCPSocketChannel::write(const ConstBuffers& buffers, std::error_code& error) {
  return support::WriteAll(socket_->socket, buffers, error);
}

std::size_t TCPSocketChannel::try_write_some(const ConstBuffers& buffers,
                                             std::error_code& error) {
  return support::TrySend(OpenDescriptor(socket_->socket), buffers, error);
}

void TCPSocketChannel::async_wait_readable(std::shared_ptr<void> owner, WaitHandler handler) {
  asio::ip::tcp::socket& socket = socket_->socket;
  // Consumes no bytes. The completion holds both channel and owner, so the raw owner pointer stays
  // valid while the handler runs. Its memory comes from the one wait slot, so a new wait may start
  // only when the previous one has completed.
  socket.async_wait(
      asio::socket_base::wait_read,
      asio::bind_allocator(support::WaitSlotAllocator<void>(wait_slot_),
                           [self = shared_from_this(), owner = std::move(owner), handler](
                               const std::error_code& error) { handler(owner.get(), error); }));
}

std::size_t TCPSocketChannel::try_read_some(const asio::mutable_buffer& buffer,
                                            std::error_code& error) {
  return support::TryReceive(OpenDescriptor(socket_->socket), buffer, error);
}

AbstractSocketChannel::Readiness TCPSocketChannel::wait_readable(int64_t timeout_ms,
                                                                  int wake_fd) {
  return support::WaitReadable(OpenDescriptor(socket_->socket), timeout_ms, wake_fd);
}

// Ends both directions but keeps the descriptor open and leaves the close count and gauge alone.
// The error is dropped because a socket that is not connected reports one here.
void TCPSocketChannel::shut_down() {
  asio::ip::tcp::socket& socket = socket_->socket;
  if (!socket.is_open()) return;
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

std::size_t TCPSocketChannel::available(std::error_code& error) {
  error.clear();
  return socket_->socket.available(error);
}

std::expected<uint16_t, std::string> TCPSocketChannel::local_port() {
  return support::LocalPort(socket_->socket);
}

std::expected<std::string, std::string> TCPSocketChannel::local_address() {
  return support::LocalAddress(socket_->socket);
}

std::expected<uint16_t, std::string> TCPSocketChannel::remote_port() {
  return support::RemotePort(socket_->socket);
}

std::expected<std::string, std::string> TCPSocketChannel::remote_address() {
  return support::RemoteAddress(socket_->socket);
}

std::expected<std::string, std::string> TCPSocketChannel::native_handle_string() {
  return support::NativeHandleString(socket_->socket);
}

std::expected<ChannelSecurityInformation, std::string> TCPSocketChannel::security_information() {
  ChannelSecurityInformation information;
  information.mode = SecurityMode::kPlaintext;
  return information;
}

void TCPSocketChannel::close() {
  // Raised before the socket is closed, so a connect check that runs from here on sees the change.
  closes_.fetch_add(1);
  support::ShutDownAndClose(socket_->socket);
  // The exchange lets just one close take the connection out: a gauge of 5 drops to 4, and a
  // second close finds false and leaves it at 4.
  if (connection_counted_.exchange(false)) {
    client_metrics::connections_plaintext.DecrementBy(1);
  }
}

}  // namespace velmora::rpc
