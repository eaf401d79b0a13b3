#pragma once

// What the TCP and TLS socket channels share: opening a socket for a
// connect, closing it, the endpoint queries, system calls that never wait,
// the memory of their readiness waits, and the data operations written once
// over an asio stream.
// Internal to the channels: it includes asio.

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "net/abstract_socket_channel.h"

namespace velmora::rpc::socket_channel_support {

// Room for the operation of one asynchronous wait (or posted completion):
// a channel reuses it for each (one is outstanding at a time), a second one
// in between takes the heap.  Shared with the allocators of the
// operations, which free into it after the handler (and with it, perhaps,
// the channel) is gone; asio frees an operation's memory before it runs
// the handler, so the handler may start the next one in the same slot.
struct WaitSlot {
  static constexpr size_t kBytes = 256;
  alignas(std::max_align_t) unsigned char storage[kBytes];
  std::atomic<bool> in_use{false};

  void* Allocate(size_t bytes) {
    bool expected = false;
    if (bytes <= kBytes && in_use.compare_exchange_strong(expected, true)) return storage;
    return ::operator new(bytes);
  }
  void Deallocate(void* memory) {
    if (memory == storage) {
      in_use.store(false);
      return;
    }
    ::operator delete(memory);
  }
};

template <typename T>
class WaitSlotAllocator {
 public:
  using value_type = T;
  explicit WaitSlotAllocator(std::shared_ptr<WaitSlot> slot) : slot_(std::move(slot)) {}
  template <typename U>
  WaitSlotAllocator(const WaitSlotAllocator<U>& other) : slot_(other.slot()) {}
  T* allocate(size_t n) { return static_cast<T*>(slot_->Allocate(sizeof(T) * n)); }
  void deallocate(T* memory, size_t /*n*/) { slot_->Deallocate(memory); }
  const std::shared_ptr<WaitSlot>& slot() const { return slot_; }
  template <typename U>
  bool operator==(const WaitSlotAllocator<U>& other) const {
    return slot_ == other.slot();
  }

 private:
  std::shared_ptr<WaitSlot> slot_;
};

// One call that never waits (a send or a receive) on descriptor `fd`,
// repeated when a signal interrupts it: its count, or -1 with `error` set
// (asio's would-block error when the socket has nothing to give or take,
// the bad-descriptor error for a descriptor of -1).
template <typename Call>
ssize_t CallWithoutWaiting(int fd, std::error_code& error, Call call) {
  error.clear();
  if (fd < 0) {
    error = asio::error::bad_descriptor;
    return -1;
  }
  ssize_t result = 0;
  do {
    result = call(fd);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    error = errno == EAGAIN || errno == EWOULDBLOCK
                ? std::error_code(asio::error::would_block)
                : std::error_code(errno, asio::error::get_system_category());
  }
  return result;
}

// Opens `socket` for the endpoint's address family and sets TCP_NODELAY;
// a failure is logged and returned, and leaves the socket closed.
std::error_code OpenForConnect(asio::ip::tcp::socket& socket,
                               const asio::ip::tcp::endpoint& endpoint);

// Calls the handler with `error` on the socket's I/O context, never inline.
void PostConnectResult(asio::ip::tcp::socket& socket, AbstractSocketChannel::ConnectHandler handler,
                       std::error_code error);

// The connect of the plaintext channels: opens `socket` when it is closed
// (a failure is posted to the handler), then connects it.  On success the
// connection is counted in the plaintext gauge and `counted` set, and
// `finish` (given `closes` as it was when the connect started) gives the
// result; when that is an error and `counted` is still set, the count is
// taken back.  The handler gets the connect's error or that result.
// `finish` must keep alive the channel that owns `closes` and `counted`.
void AsyncConnectPlaintext(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint,
                           const std::atomic<uint64_t>& closes, std::atomic<bool>& counted,
                           std::function<std::error_code(uint64_t closes_at_start)> finish,
                           AbstractSocketChannel::ConnectHandler handler);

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
//   SendWithoutWaiting: one gathering send of `buffers` (or of the `count`
//   buffers from `buffers`) after their first `skip` bytes (at most 64
//   pieces of them; the rest goes with the next send): the count, or -1
//   with `error` set (asio's would-block error when the socket takes
//   nothing).
//   ReceiveWithoutWaiting: one receive into the `count` buffers after their
//   first `skip` bytes: the count (0 at the end of the stream), or -1.
//   TrySend and TryReceive: the channels' try_write_some and try_read_some
//   (a count of 0 on errors; end of file for a receive of 0 bytes into room).
//   WaitReadable: the channels' wait_readable.
ssize_t SendWithoutWaiting(int fd, const asio::const_buffer* buffers, std::size_t count, std::size_t skip,
                           std::error_code& error);
inline ssize_t SendWithoutWaiting(int fd, const AbstractSocketChannel::ConstBuffers& buffers, std::size_t skip,
                                  std::error_code& error) {
  return SendWithoutWaiting(fd, buffers.data(), buffers.size(), skip, error);
}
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
