#pragma once

// AbstractSocketChannel: the one object through which the network code
// moves bytes over one TCP connection, plain (TCPSocketChannel) or TLS
// (SSLSocketChannel).  Channels are made by AsioService::CreateChannel and
// held by shared pointer (they must be: their asynchronous operations keep
// the channel alive until they complete).
//
// A channel opens its socket and sets TCP_NODELAY when a connect starts,
// applies the TCP keep-alive settings once connected, counts the connection
// in "/rpc_client/connections_plaintext" or "/rpc_client/connections_encrypted"
// until it is closed, and reports its endpoints and security.  It resolves
// no names, keeps no time-outs and retries nothing: callers bound connects
// with their own timers and close the channel when a time-out fires.
//
// Buffers are asio buffer descriptors (pointer and length) built by the
// caller from its views; the memory must stay valid until the operation
// ends, and is never copied by the channel.
//
// Handlers are always called on a thread that runs the channel's I/O
// context, never inside the call that started the operation (also when it
// fails at once).  Errors are std::error_code values: system errors in the
// system category, end of stream as asio's end-of-file error, TLS failures
// in asio's TLS category; on an error the byte count still says how much was
// transferred before it.  Writes never raise SIGPIPE.
//
// Thread safety: none of its own.  Users serialise their calls on one
// channel and keep at most one asynchronous read-type and one asynchronous
// write-type operation outstanding; `close` may come from another thread to
// end what is pending (each pending operation then completes with the
// operation-aborted error).
//
// asio is only declared here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "net/channel_security.h"

namespace asio {
class mutable_buffer;
class const_buffer;
namespace ip {
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace ip
}  // namespace asio

namespace velmora::rpc {

class AbstractSocketChannel {
 public:
  using Endpoint = asio::ip::basic_endpoint<asio::ip::tcp>;
  using ConnectHandler = std::function<void(const std::error_code&)>;
  using IoHandler = std::function<void(const std::error_code&, std::size_t)>;
  using MutableBuffers = std::vector<asio::mutable_buffer>;
  using ConstBuffers = std::vector<asio::const_buffer>;

  virtual ~AbstractSocketChannel();

  // Opens the socket when needed (IPv4 or IPv6 after the endpoint), sets
  // TCP_NODELAY, connects (and for TLS runs the client handshake), applies
  // the keep-alive settings and counts the connection.
  virtual void async_connect(const Endpoint& endpoint, ConnectHandler handler) = 0;

  // Transfer-all reads: complete when every buffer is full or on the first
  // error.
  virtual void async_read(const MutableBuffers& buffers, IoHandler handler) = 0;
  virtual void async_read(const asio::mutable_buffer& buffer, IoHandler handler) = 0;
  virtual std::size_t read(const MutableBuffers& buffers, std::error_code& error) = 0;
  virtual std::size_t read(const asio::mutable_buffer& buffer, std::error_code& error) = 0;

  // One receive: at least one byte, or an error.
  virtual std::size_t read_some(const MutableBuffers& buffers, std::error_code& error) = 0;
  virtual std::size_t read_some(const asio::mutable_buffer& buffer, std::error_code& error) = 0;
  virtual void async_read_some(const MutableBuffers& buffers, IoHandler handler) = 0;
  virtual void async_read_some(const asio::mutable_buffer& buffer, IoHandler handler) = 0;

  // Gathering writes of every byte, or up to the first error.
  virtual void async_write(const ConstBuffers& buffers, IoHandler handler) = 0;
  virtual std::size_t write(const ConstBuffers& buffers, std::error_code& error) = 0;

  // Whether bytes go to and come from the socket as they are (plain TCP):
  // then a partial try_write_some leaves nothing behind in the channel, and
  // available() counts bytes that a read returns without waiting.  Not so
  // for TLS, where the socket's bytes are records.
  virtual bool passes_bytes_through() const { return false; }
  // One gathering send of as much of `buffers` as the socket takes at once,
  // without waiting: the bytes sent, and asio's would-block error when it
  // takes none.  Where passes_bytes_through is false: the
  // operation-not-supported error and nothing sent.
  virtual std::size_t try_write_some(const ConstBuffers& buffers, std::error_code& error);

  // Bytes the socket can deliver without blocking (FIONREAD).
  virtual std::size_t available(std::error_code& error) = 0;

  // Readiness, where passes_bytes_through is true (elsewhere the
  // operation-not-supported error, and a wait that completes with it).
  //   async_wait_readable: completes once the socket has bytes (or an end
  //   or error) to deliver; counts as the read-type operation outstanding.
  //   try_read_some: one receive that never waits: the bytes read, asio's
  //   would-block error when none are there, end-of-file at the end.
  //   try_read_scattered: the same receive into `count` buffers in turn, so
  //   that a reader can take the rest of a record into the record's own
  //   buffer and what follows into its next chunk, and learn from a short
  //   count that the socket is empty (the default receives into the first
  //   non-empty buffer only).
  //   wait_readable: blocks the calling thread until the socket is readable,
  //   `wake_fd` (an eventfd, or -1) is readable, or `timeout_ms` passed.
  //   receive_whole: one receive on the calling thread (a waiting caller's,
  //   never an I/O thread) that waits until `buffer` is full, or until the
  //   peer's end, an error, a shut-down of the socket or a signal ends it
  //   early: the bytes received, end-of-file when the end came first.  For
  //   bytes the peer owes (the rest of a record): it costs one system call
  //   however many bursts they arrive in, and it copies each burst as it
  //   comes.  A channel that has none answers operation-not-supported and
  //   receives nothing: the caller waits for readiness instead.
  //   receive_whole_scattered: the same into `count` buffers in turn, so
  //   that the rest of a record lands in its segments' own buffers (the
  //   end of a message and the data behind it) with one system call.
  //   shut_down: ends both directions without closing the descriptor, so
  //   that a thread waiting in wait_readable wakes; close still follows.
  //   hold_readable_wait: while held (a caller reads the socket itself),
  //   the pending async_wait_readable neither completes nor wakes the I/O
  //   thread for bytes; the peer's end or an error still completes it (its
  //   handler must find out whether a caller reads).  Released, it
  //   completes once the socket is readable.  A
  //   channel whose reactor cannot keep a readiness wait back ignores it:
  //   the wait completes as usual and its handler must find out that a
  //   caller reads.
  //   The wait calls `handler(owner.get(), error)` and keeps `owner` alive
  //   until then; nothing is allocated for it in the steady state.
  //   set_receive_low_water: readiness (async_wait_readable, wait_readable)
  //   and the kernel's wake-up of a reader come once `bytes` are queued (or
  //   at the end of the stream, an error or a shut-down), not at the first
  //   byte; receives that do not wait take what is there, whatever the
  //   mark.  A reader sets it only to bytes the peer owes it next (the rest
  //   of a begun record), and back to 1 before it waits for anything else,
  //   or it waits for bytes that never come.  Remembered per connection
  //   (a new one starts at 1), so that setting the same mark again costs
  //   nothing.  True when the mark is now `bytes` (the kernel may hold it
  //   lower: never higher than what its receive buffer can take); false
  //   where the channel has none (the default) or the socket refused it.
  //   A reader of a large rest asks for at most kLargestReceiveLowWater at
  //   a time (below).
  using WaitHandler = void (*)(void* owner, const std::error_code& error);
  // The highest low-water mark a reader of a large record's rest sets: a
  // larger rest is waited for in parts of this size.  A mark at the whole
  // rest woke the reader once per record, but only after the last byte
  // had come, so that its copy of the whole record into user memory began
  // when the sender's ended: over loopback the two copies of a 1 MiB
  // answer ran one after the other (a third of a read's time).  In parts,
  // each is copied while the next one is on its way and only the last one
  // is copied after the sender is done, for three more wake-ups per MiB.
  static constexpr std::size_t kLargestReceiveLowWater = std::size_t{256} << 10;
  enum class Readiness { kReadable, kWoken, kTimedOut };
  virtual void async_wait_readable(std::shared_ptr<void> owner, WaitHandler handler);
  virtual std::size_t try_read_some(const asio::mutable_buffer& buffer, std::error_code& error);
  virtual std::size_t try_read_scattered(const asio::mutable_buffer* buffers, std::size_t count,
                                         std::error_code& error);
  virtual Readiness wait_readable(int64_t timeout_ms, int wake_fd);
  std::size_t receive_whole(const asio::mutable_buffer& buffer, std::error_code& error) {
    return receive_whole_scattered(&buffer, 1, error);
  }
  virtual std::size_t receive_whole_scattered(const asio::mutable_buffer* buffers, std::size_t count,
                                              std::error_code& error);
  virtual void hold_readable_wait(bool /*held*/) {}
  virtual bool set_receive_low_water(std::size_t /*bytes*/) { return false; }
  // Whether the peer's end or an error has been seen on the socket (a
  // channel that does not track it says no).
  virtual bool stream_ended() const { return false; }
  virtual void shut_down() {}

  // Error texts: "local_endpoint: <message>" or "remote_endpoint: <message>".
  virtual std::expected<uint16_t, std::string> local_port() = 0;
  virtual std::expected<std::string, std::string> local_address() = 0;
  virtual std::expected<uint16_t, std::string> remote_port() = 0;
  virtual std::expected<std::string, std::string> remote_address() = 0;
  // The descriptor in decimal; "-1" when the socket is not open.
  virtual std::expected<std::string, std::string> native_handle_string() = 0;
  virtual std::expected<ChannelSecurityInformation, std::string> security_information() = 0;

  // Shuts the socket down both ways and closes it: pending operations
  // complete with the operation-aborted error, and a counted connection
  // leaves its gauge (once, however often close is called).
  virtual void close() = 0;

  // The name the peer's certificate must carry when the peer-name check is
  // switched on ("rpc.tls.verify_peer_name"); set before the connect.  A
  // plain channel has no use for it.
  virtual void set_peer_name(const std::string& /*host*/) {}
};

// Removes the first `sent` bytes (no more than they hold) from `buffers`:
// what a partial send leaves to send.
void DropSentBytes(AbstractSocketChannel::ConstBuffers* buffers, std::size_t sent);

}  // namespace velmora::rpc
