#pragma once

// The state of an SSLSocketChannel, shared by its two units (the connect,
// handshake and queries in ssl_socket_channel.cc; the data operations in
// ssl_socket_channel_io.cc).  Internal to the channel: it includes asio and
// OpenSSL's declarations.
//
// Who touches what:
// - the asio socket object: only under `socket_mutex` (open, connect,
//   readiness waits, cancel, shutdown, close, endpoint queries), so that a
//   close on any thread never meets an operation starting on another;
// - the descriptor itself: by system calls that never wait (and polls),
//   each inside a DescriptorUse, which keeps the number from being closed
//   and reused under it; a closing channel refuses new uses and the last
//   use out releases the descriptor;
// - the TLS object: under `ssl_mutex` (handshake steps, security queries,
//   the library's record layer);
// - ReadSide: the one reader at a time (the caller of a synchronous read,
//   or an asynchronous read and its continuations on the I/O thread);
// - WriteSide: the one writer at a time.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "net/buffer_view.h"
#include "net/socket_channel_support.h"
#include "net/ssl_socket_channel.h"
#include "net/tls_record_layer.h"
#include "net/tls_traffic_keys.h"
#include "threads/mutex.h"

struct ssl_st;

namespace velmora::rpc {

// Up to this much plaintext goes into one batch of records (one system
// call), and a receive asks for this much.
inline constexpr size_t kTlsBatchPlaintext = 256 * 1024;
inline constexpr size_t kTlsReceiveChunk = 256 * 1024;

// The memory of a batch of records or a receive chunk: from the buffer
// pool, or from the heap in a process without one (a channel used on its
// own).
class TlsChannelBuffer {
 public:
  TlsChannelBuffer() = default;
  TlsChannelBuffer(TlsChannelBuffer&& other) noexcept { *this = std::move(other); }
  TlsChannelBuffer& operator=(TlsChannelBuffer&& other) noexcept {
    view_ = std::move(other.view_);
    heap_ = std::move(other.heap_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  void Allocate(size_t size);
  void Release();
  char* get() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  BufferView view_;
  std::unique_ptr<char[]> heap_;
  char* data_ = nullptr;
  size_t size_ = 0;
};

struct SSLSocketChannel::ReadSide {
  // The caller's buffers: pointed at for a synchronous read, copied for an
  // asynchronous one.
  MutableBuffers buffers;
  asio::mutable_buffer single;
  MutableBufferCursor sink;
  size_t done = 0;
  // Transfer-all (else: at least one byte).
  bool all = false;
  IoHandler handler;
  std::error_code error;
  // Received record bytes not yet opened; on a plain connection, bytes the
  // handshake received beyond its end.  [begin, end) of `chunk`; the chunk
  // goes back to the pool whenever an operation leaves it empty.
  TlsChannelBuffer chunk;
  size_t begin = 0;
  size_t end = 0;
};

struct SSLSocketChannel::WriteSide {
  // The caller's buffers, copied for an asynchronous write.
  ConstBuffers buffers;
  ConstBufferCursor source;
  // Plaintext bytes whose records have gone to the socket.
  size_t done = 0;
  IoHandler handler;
  std::error_code error;
  // The batch being sent: sealed records [begin, end), made of `plaintext`
  // bytes of the caller's.
  TlsChannelBuffer batch;
  size_t batch_begin = 0;
  size_t batch_end = 0;
  size_t batch_plaintext = 0;
  // The next batch, sealed ahead while the socket took no more of this
  // one: records [0, ahead_end) of `ahead_plaintext` bytes.
  TlsChannelBuffer ahead;
  size_t ahead_end = 0;
  size_t ahead_plaintext = 0;
};

struct SSLSocketChannel::Stream {
  Stream(asio::io_context& io_context, std::unique_ptr<asio::ssl::context> tls_context);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Closes the descriptor unless that happened already.
  void ReleaseDescriptor();

  asio::io_context& io;
  asio::ip::tcp::socket socket;
  const std::unique_ptr<asio::ssl::context> context;
  TlsSecretCapture secrets;
  // With a memory BIO each way; null when the library could not make it.
  ssl_st* ssl = nullptr;
  Mutex socket_mutex;
  Mutex ssl_mutex;

  // The open socket's descriptor, -1 before; users counted, closing set
  // once nothing new may start, released once it was closed.
  std::atomic<int> fd{-1};
  std::atomic<int32_t> fd_users{0};
  std::atomic<bool> closing{false};
  std::atomic<bool> released{false};

  // The memory of each side's asynchronous waits and completions.
  const std::shared_ptr<socket_channel_support::WaitSlot> read_slot;
  const std::shared_ptr<socket_channel_support::WaitSlot> write_slot;

  // Fixed at the end of the handshake, before the connect handler runs.
  std::atomic<DataPath> path{DataPath::kNone};
  TlsRecordLayer records;
  // Where the kernel seals: the write keys it has, for key updates.
  std::optional<TlsTrafficKeys> kernel_keys;

  // The handshake's traffic: received bytes on their way into the TLS
  // object, and what it wrote, [output_begin, end) still to be sent.
  std::vector<char> handshake_input;
  std::string handshake_output;
  size_t handshake_output_begin = 0;
  bool handshake_finished = false;
  std::optional<std::error_code> handshake_failure;
  ConnectHandler handshake_handler;

  ReadSide read;
  WriteSide write;
};

// Holds the descriptor for one system call (or a few); fd() is -1 when the
// channel is closing or has no socket.
class TlsDescriptorUse {
 public:
  explicit TlsDescriptorUse(SSLSocketChannel::Stream& stream);
  ~TlsDescriptorUse();
  TlsDescriptorUse(const TlsDescriptorUse&) = delete;
  TlsDescriptorUse& operator=(const TlsDescriptorUse&) = delete;
  int fd() const { return fd_; }
  // Blocks until the socket is ready for `events` (poll's), or is shut
  // down; what it is ready for, the next system call tells.
  void Wait(short events) const;

 private:
  SSLSocketChannel::Stream& stream_;
  int fd_ = -1;
};

}  // namespace velmora::rpc
