#pragma once

// PolledSocketChannel: the plain-TCP channel of the default network client,
// whose waiting callers read their connections themselves (see
// abstract_socket_channel.h for the contract; it may be connected again
// after `close`, as TCPSocketChannel may).
//
// It connects through asio and then takes the connected socket out of
// asio's reactor: the socket sits in an epoll instance of the channel's
// own, and asio's reactor watches that instance instead, through a wait of
// the channel's own that, unlike asio's readiness wait, costs no system
// call to start again after each event (see PollerWait).  Readability stays
// registered (edge-triggered) from one read to the next, so that waiting
// for the next answer costs no system call; the channel remembers whether
// its last receive emptied the socket (and whether the peer's end or an
// error was seen), and a wait started when it did not completes at once.
// Writability is registered only while a write waits.  The adopted
// descriptor itself blocks: every send and receive passes MSG_DONTWAIT but
// receive_whole, which thus waits without changing the descriptor's flags.  A socket in
// asio's reactor wakes the I/O thread whenever bytes arrive or send room
// frees up, whatever is pending on it: with a caller reading its answer
// itself, a 1 MiB answer woke the I/O thread several times and cost about
// a third more time than the same answer read alone.  Here, while a caller
// holds the reader role (hold_readable_wait), the pending readiness wait is
// disarmed and arriving bytes wake nobody but that caller; a pending write
// still arms the send side, and the peer's end (or an error) still
// completes the pending wait, so that a connection left held between one
// caller's calls learns of its end as an unheld one does.
//
// Completions run on a thread of the I/O context, never inside the call
// that started them: an operation that completes at once is posted.
// The I/O context must be run by one thread (as the default client's is):
// asio's reactor watches the poller edge-triggered, and with a second thread
// in the reactor, an edge that arrived while the poller's own wait was being
// handled (and not yet started again) would be lost.
//
// Thread safety: as the contract says (users serialise their calls; close
// from any thread).  The channel's own state is guarded by a mutex of its
// own, never held while a handler runs.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/abstract_socket_channel.h"
#include "threads/mutex.h"

namespace asio {
class io_context;
}  // namespace asio

namespace velmora::rpc {

class PolledSocketChannel : public AbstractSocketChannel,
                            public std::enable_shared_from_this<PolledSocketChannel> {
 public:
  // Nothing is opened yet; everything runs on `io_context`.
  explicit PolledSocketChannel(asio::io_context& io_context);
  ~PolledSocketChannel() override;
  PolledSocketChannel(const PolledSocketChannel&) = delete;
  PolledSocketChannel& operator=(const PolledSocketChannel&) = delete;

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
  void hold_readable_wait(bool held) override;
  bool stream_ended() const override { return stream_ended_.load(); }
  std::size_t try_read_some(const asio::mutable_buffer& buffer, std::error_code& error) override;
  std::size_t try_read_scattered(const asio::mutable_buffer* buffers, std::size_t count,
                                 std::error_code& error) override;
  Readiness wait_readable(int64_t timeout_ms, int wake_fd) override;
  std::size_t receive_whole_scattered(const asio::mutable_buffer* buffers, std::size_t count,
                                      std::error_code& error) override;
  bool set_receive_low_water(std::size_t bytes) override;
  void shut_down() override;
  std::expected<uint16_t, std::string> local_port() override;
  std::expected<std::string, std::string> local_address() override;
  std::expected<uint16_t, std::string> remote_port() override;
  std::expected<std::string, std::string> remote_address() override;
  std::expected<std::string, std::string> native_handle_string() override;
  std::expected<ChannelSecurityInformation, std::string> security_information() override;
  void close() override;

 private:
  struct Asio;
  struct PollerWait;
  struct Completion;
  struct Completions;
  enum class ReadKind { kNone, kWait, kSome, kAll };

  // Takes the connected socket from asio and watches it (on the I/O thread,
  // with the mutex held); false and an error when that fails.
  bool AdoptConnectedSocket(std::error_code* error) REQUIRES(mutex_);
  // Starts a read or write: tries it at once and, if that finishes it,
  // posts the completion; otherwise arms the poller for it.
  void StartRead(ReadKind kind, const asio::mutable_buffer* buffers, size_t count, IoHandler handler);
  void StartWrite(const ConstBuffers& buffers, IoHandler handler);
  // One attempt at the pending read or write; true when it finished, with
  // its completion added to `done`.
  bool PerformRead(Completions* done) REQUIRES(mutex_);
  bool PerformWrite(Completions* done) REQUIRES(mutex_);
  // Registers in the poller readability (unless held) and, while a write
  // waits, writability; when that fails, what is pending ends with the
  // error in `done`.
  void Arm(Completions* done) REQUIRES(mutex_);
  // Notes whether a receive of `received` bytes (-1: none) of `asked`
  // emptied the socket.
  void NoteReceive(std::size_t asked, ssize_t received, const std::error_code& error);
  // Starts (again) the I/O thread's wait for the poller.
  void StartPollerWait(PollerWait* wait) REQUIRES(mutex_);
  // Takes the poller out of the reactor and closes it; its pending wait
  // ends aborted.
  void StopWatching() REQUIRES(mutex_);
  // The I/O context ended with the wait of `generation` pending.
  void ForgetWatch(uint64_t generation);
  // The poller's wait completed: handles its event or error and starts it
  // again (true), or leaves it to be freed (false) when the connection it
  // watched is closed.
  bool OnPollerEvent(PollerWait* wait);
  // Takes the pending operations out as completions with `error`.
  void AbortPending(const std::error_code& error, Completions* done) REQUIRES(mutex_);
  // Runs the completions, with the mutex released, on this thread or, when
  // `post`, through the I/O context.
  void Deliver(Completions* done, bool post);

  asio::io_context& io_context_;
  const std::unique_ptr<Asio> asio_;
  Mutex mutex_;
  // The connected socket (-1 before, and after close).  Read without the
  // mutex by the calls that only use it; changed under it.
  std::atomic<int> fd_{-1};
  int poller_fd_ GUARDED_BY(mutex_) = -1;
  // Raised by every close: a poller completion of an earlier connection is
  // dropped.
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  uint32_t armed_ GUARDED_BY(mutex_) = 0;
  // False once a receive found the socket empty, true again with the next
  // edge of readability or a receive that may have left bytes behind.
  std::atomic<bool> may_be_readable_{true};
  // The peer's end or an error was seen (an edge that reported it, or a
  // receive that met it): from then on every wait completes at once.
  std::atomic<bool> stream_ended_{false};
  // The socket's SO_RCVLOWAT as last set (1 for a fresh socket).  Set by
  // the thread that reads, whoever that is at the time.
  std::atomic<std::size_t> receive_low_water_{1};
  bool read_held_ GUARDED_BY(mutex_) = false;
  // The read-type operation outstanding.
  ReadKind read_kind_ GUARDED_BY(mutex_) = ReadKind::kNone;
  AbstractSocketChannel::MutableBuffers read_buffers_ GUARDED_BY(mutex_);
  std::size_t read_done_ GUARDED_BY(mutex_) = 0;
  IoHandler read_handler_ GUARDED_BY(mutex_);
  WaitHandler wait_handler_ GUARDED_BY(mutex_) = nullptr;
  std::shared_ptr<void> wait_owner_ GUARDED_BY(mutex_);
  // The write-type operation outstanding.
  bool writing_ GUARDED_BY(mutex_) = false;
  AbstractSocketChannel::ConstBuffers write_buffers_ GUARDED_BY(mutex_);
  std::size_t write_done_ GUARDED_BY(mutex_) = 0;
  IoHandler write_handler_ GUARDED_BY(mutex_);
  // True while this connection is counted in "/rpc_client/connections_plaintext".
  std::atomic<bool> connection_counted_{false};
  // Raised by every close: a connect that completes after a close started
  // later than it is not counted.
  std::atomic<uint64_t> closes_{0};
};

}  // namespace velmora::rpc
