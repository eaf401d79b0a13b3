#pragma once

// What the TCP and TLS socket channels share: opening a socket for a
// connect, closing it, the endpoint queries, and the data operations written
// once over any asio stream (the bare socket, or the TLS stream over it).
// Internal to the channels: it includes asio.

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "net/abstract_socket_channel.h"

namespace velmora::rpc::socket_channel_support {

// Opens `socket` for the endpoint's address family and sets TCP_NODELAY;
// a failure is logged and returned, and leaves the socket closed.
std::error_code OpenForConnect(asio::ip::tcp::socket& socket,
                               const asio::ip::tcp::endpoint& endpoint);

// Calls the handler with `error` on the socket's I/O context, never inline.
void PostConnectResult(asio::ip::tcp::socket& socket, AbstractSocketChannel::ConnectHandler handler,
                       std::error_code error);

// Shuts both directions down and closes the descriptor, ignoring errors:
// pending operations complete with the operation-aborted error.
void ShutDownAndClose(asio::ip::tcp::socket& socket);
// The same but keeps the descriptor: it reads the socket object and never
// changes it, so it may run beside operations started on another thread.
void ShutDown(asio::ip::tcp::socket& socket);

// Keep-alive settings of a freshly connected socket.
void ApplyKeepAlive(asio::ip::tcp::socket& socket);

// The descriptor-level calls of the plain channels on `fd` (-1: no open
// socket, answered with the bad-descriptor error).  None of them waits for
// the socket; each is repeated when a signal interrupts it.
//   SendWithoutWaiting: one gathering send of `buffers` after their first
//   `skip` bytes (at most 64 pieces of them; the rest goes with the next
//   send): the count, or -1 with `error` set (asio's would-block error when
//   the socket takes nothing).
//   ReceiveWithoutWaiting: one receive into the `count` buffers after their
//   first `skip` bytes: the count (0 at the end of the stream), or -1.
//   TrySend and TryReceive: the channels' try_write_some and try_read_some
//   (a count of 0 on errors; end of file for a receive of 0 bytes into room).
//   WaitReadable: the channels' wait_readable.
ssize_t SendWithoutWaiting(int fd, const AbstractSocketChannel::ConstBuffers& buffers, std::size_t skip,
                           std::error_code& error);
ssize_t ReceiveWithoutWaiting(int fd, const asio::mutable_buffer* buffers, std::size_t count, std::size_t skip,
                              std::error_code& error);
std::size_t TrySend(int fd, const AbstractSocketChannel::ConstBuffers& buffers, std::error_code& error);
std::size_t TryReceive(int fd, const asio::mutable_buffer& buffer, std::error_code& error);
AbstractSocketChannel::Readiness WaitReadable(int fd, int64_t timeout_ms, int wake_fd);

std::expected<uint16_t, std::string> LocalPort(const asio::ip::tcp::socket& socket);
std::expected<std::string, std::string> LocalAddress(const asio::ip::tcp::socket& socket);
std::expected<uint16_t, std::string> RemotePort(const asio::ip::tcp::socket& socket);
std::expected<std::string, std::string> RemoteAddress(const asio::ip::tcp::socket& socket);
std::expected<std::string, std::string> NativeHandleString(asio::ip::tcp::socket& socket);

// The completion condition of the "all" operations: asio's own transfer_all
// hands the kernel at most 64 KiB per system call, which splits a 1 MiB
// record into sixteen sends or receives, each after a trip through the
// reactor; the whole rest goes to each call instead.
inline std::size_t TransferWholeRest(const std::error_code& error, std::size_t /*done*/) {
  return error ? 0 : std::numeric_limits<std::size_t>::max();
}

// The data operations.  `keep` (the channel) rides along in the completion,
// so that the stream outlives the operation.
template <typename Stream, typename Buffers>
void AsyncReadAll(Stream& stream, std::shared_ptr<const void> keep, const Buffers& buffers,
                  AbstractSocketChannel::IoHandler handler) {
  asio::async_read(stream, buffers, TransferWholeRest,
                   [keep = std::move(keep), handler = std::move(handler)](
                       const std::error_code& error, std::size_t n) { handler(error, n); });
}

template <typename Stream, typename Buffers>
void AsyncReadSome(Stream& stream, std::shared_ptr<const void> keep, const Buffers& buffers,
                   AbstractSocketChannel::IoHandler handler) {
  stream.async_read_some(buffers,
                         [keep = std::move(keep), handler = std::move(handler)](
                             const std::error_code& error, std::size_t n) { handler(error, n); });
}

template <typename Stream>
void AsyncWriteAll(Stream& stream, std::shared_ptr<const void> keep,
                   const AbstractSocketChannel::ConstBuffers& buffers,
                   AbstractSocketChannel::IoHandler handler) {
  asio::async_write(stream, buffers, TransferWholeRest,
                    [keep = std::move(keep), handler = std::move(handler)](
                        const std::error_code& error, std::size_t n) { handler(error, n); });
}

template <typename Stream, typename Buffers>
std::size_t ReadAll(Stream& stream, const Buffers& buffers, std::error_code& error) {
  error.clear();
  return asio::read(stream, buffers, TransferWholeRest, error);
}

template <typename Stream, typename Buffers>
std::size_t ReadSome(Stream& stream, const Buffers& buffers, std::error_code& error) {
  error.clear();
  return stream.read_some(buffers, error);
}

template <typename Stream>
std::size_t WriteAll(Stream& stream, const AbstractSocketChannel::ConstBuffers& buffers,
                     std::error_code& error) {
  error.clear();
  return asio::write(stream, buffers, TransferWholeRest, error);
}

}  // namespace velmora::rpc::socket_channel_support
