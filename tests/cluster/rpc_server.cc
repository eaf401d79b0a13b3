#include "tests/cluster/rpc_server.h"

#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <climits>
#include <cerrno>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <future>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <thread>
#include <utility>

#include "base/crc.h"
#include "base/siphash.h"
#include "net/buffer_pool.h"
#include "net/reactor_operation.h"
#include "net/record_marker.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/ping_responder.h"
#include "tests/cluster/openssl_pem.h"
#include "tests/cluster/wire.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace velmora::testcluster {

// What framing an answer reuses from one answer to the next: the header
// message with its parts and its serialized bytes.
struct ServerAnswerScratch {
  pbrpc::RPCHeader header;
  std::string header_bytes;
};

namespace {

using asio::ip::tcp;

// Larger announced records are refused: no test sends them, and a peer that
// announces them is a fault to report, not memory to allocate.
constexpr uint64_t kMaxRecordBytes = uint64_t{1} << 30;
// The bare socket is read in chunks of this size; with less room than the
// minimum left behind the bytes received, the next receive goes to a fresh
// chunk.
constexpr size_t kServerChunkBytes = 64 * 1024;
constexpr size_t kServerMinimumChunkRoom = 1024;
// The most a receive of a large record's rest waits for before it wakes
// (the socket's low-water mark).  A mark at the whole of a 1 MiB write's
// rest woke the device after the client's last byte, and only then did its
// copy of the record (and the CRCs of its pieces) begin: a device slower
// than the client it serves by a copy of the record.  In parts of this size
// each is copied and checked while the next one is on its way.
constexpr size_t kServerMaximumLowWater = 256 << 10;
// Strings of written answer records kept for the next answers: enough for
// the answers of a burst of pipelined requests, none larger than this (a
// large answer's string is let go) and not more than kSpareRecordBytes together.
constexpr size_t kSpareRecords = 128;
constexpr size_t kSpareRecordCapacity = 256 * 1024;
constexpr size_t kSpareRecordBytes = 4 * 1024 * 1024;
// One gathered write takes queued answers up to these bounds (and always
// the first whole); sendmsg takes up to IOV_MAX pieces per call.
constexpr size_t kMaxGatherPieces = 1024;
constexpr size_t kMaxGatherBytes = 1024 * 1024;

// The completion condition of whole transfers: as many bytes per system call
// as the socket takes.  asio's own transfer_all moves at most 64 KiB per
// call, which turns a 1 MiB answer into sixteen writes with a pass through
// the reactor between each.
size_t TransferAllAtOnce(const asio::error_code& error, size_t) {
  return error ? 0 : std::numeric_limits<int32_t>::max();
}

// Offset added to a call id to answer under one the client never used.
constexpr uint32_t kForeignCallIdOffset = 0x40000000;

constexpr std::string_view kHttpReplyText =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The record of an answer up to the end of `data` into `record` (its memory
// kept); `more_data` bytes (the answer's views) follow it on the wire.
void BuildResponseRecordInto(uint32_t call_id, const std::optional<ErrorReply>& error, bool interim,
                             std::string_view message, std::string_view data, uint64_t more_data,
                             ServerAnswerScratch* scratch, std::string* record) {
  pbrpc::RPCHeader& header = scratch->header;
  header.Clear();
  header.set_call_id(call_id);
  header.set_message_type(error ? pbrpc::RPC_RESPONSE_ERROR : pbrpc::RPC_RESPONSE_SUCCESS);
  if (interim) header.set_interim_response(true);
  if (error) {
    auto* reply = header.mutable_error_response();
    // A number that is no ErrorType value is written raw, as a newer server
    // might send it: the client then finds the required field unset.
    if (pbrpc::ErrorType_IsValid(error->error_type)) {
      reply->set_error_type(static_cast<pbrpc::ErrorType>(error->error_type));
    } else {
      reply->GetReflection()->MutableUnknownFields(reply)->AddVarint(
          1, static_cast<uint64_t>(static_cast<int64_t>(error->error_type)));
    }
    if (error->posix_errno != 0 && pbrpc::POSIXErrno_IsValid(error->posix_errno)) {
      reply->set_posix_errno(static_cast<pbrpc::POSIXErrno>(error->posix_errno));
    }
    if (!error->message.empty()) reply->set_error_message(error->message);
    if (!error->debug_info.empty()) reply->set_debug_info(error->debug_info);
    if (!error->redirect_target.empty()) reply->set_redirect_target(error->redirect_target);
  }
  header.SerializePartialToString(&scratch->header_bytes);
  FrameRecordHeadInto(scratch->header_bytes, message, static_cast<uint32_t>(data.size() + more_data),
                      data.size(), record);
  record->append(data);
}

std::string BuildResponseRecord(uint32_t call_id, const std::optional<ErrorReply>& error,
                                bool interim, std::string_view message,
                                std::string_view data, uint64_t more_data = 0) {
  ServerAnswerScratch scratch;
  std::string record;
  BuildResponseRecordInto(call_id, error, interim, message, data, more_data, &scratch, &record);
  return record;
}

uint64_t TotalSize(const std::vector<BufferView>& views) {
  uint64_t total = 0;
  for (const BufferView& view : views) total += static_cast<uint64_t>(view.size());
  return total;
}

void AppendViews(const std::vector<BufferView>& views, std::string* out) {
  out->reserve(out->size() + TotalSize(views));
  for (const BufferView& view : views) out->append(view.get(), static_cast<size_t>(view.size()));
}

SignatureCheck VerifySignature(const pbrpc::RPCHeader& header,
                               const std::map<std::string, std::string>& keys) {
  if (!header.has_request_header_signature()) return SignatureCheck::kUnsigned;
  const std::string& key_id = header.request_header().delegation_credentials().access_key_id();
  const auto key = keys.find(key_id);
  if (key == keys.end() || key->second.size() != 16) return SignatureCheck::kUnknownKey;
  // The signature covers the header as sent without fields 6 and 666.
  pbrpc::RPCHeader signed_part = header;
  signed_part.clear_request_header_signature();
  signed_part.clear_crc_iscsi();
  const std::string bytes = signed_part.SerializeAsString();
  uint8_t expected[8];
  siphash(bytes.data(), bytes.size(), key->second.data(), expected, sizeof expected);
  const std::string& got = header.request_header_signature().signature();
  return got == std::string(reinterpret_cast<const char*>(expected), sizeof expected)
             ? SignatureCheck::kValid
             : SignatureCheck::kInvalid;
}

}  // namespace

Response Response::Of(const google::protobuf::MessageLite& message, std::string data) {
  Response response;
  response.message = message.SerializeAsString();
  response.data = std::move(data);
  return response;
}

AnswerRoom Request::TakeAnswerRoom() const {
  if (answer_room == nullptr) return {};
  AnswerRoom room = std::move(*answer_room);
  room.message.clear();
  room.data_views.clear();
  return room;
}

Response Response::Error(int32_t error_type, std::string message, int32_t posix_errno) {
  Response response;
  response.error = ErrorReply{.error_type = error_type,
                              .posix_errno = posix_errno,
                              .message = std::move(message)};
  return response;
}

Response Response::Redirect(std::string target) {
  Response response;
  response.error = ErrorReply{.error_type = pbrpc::REDIRECT,
                              .message = "redirect",
                              .redirect_target = std::move(target)};
  return response;
}

class RpcServer::Impl {
 public:
  explicit Impl(ServerOptions options);
  ~Impl();

  void Start();
  void Stop();

  // Runs `work` on the I/O thread and waits for it.
  void RunOnIoThread(const std::function<void()>& work);
  // Runs `work` on the thread that runs `io` (the server's I/O thread or a
  // connection thread) and waits for it; at once when called there or once
  // the server has stopped.
  void RunOn(asio::io_context& io, const std::function<void()>& work);
  // Where the next accepted connection runs: the I/O thread, or the
  // connection threads in turn, each started when its first connection
  // comes.  I/O thread.
  asio::io_context& NextConnectionIo();
  // Keeps a final response back until ReleaseHeldResponses, which sends it
  // on the thread of `io`.
  // `sequence` is the held request's (ReceivedRequest::sequence).
  void HoldResponse(asio::io_context* io, size_t sequence, std::function<void()> send,
                    std::shared_ptr<ServerConnection> connection = nullptr);
  // Every connection accepted so far.
  std::vector<std::shared_ptr<ServerConnection>> AllConnections();

  SSL_CTX* ssl_context() const { return ssl_context_; }
  const ServerOptions& options() const { return options_; }
  asio::io_context& io() { return io_; }
  // The contexts of the connection threads started so far (none with one
  // thread).  A thread starts once a connection is bound to it, and a
  // handler runs on it only after that: a caller that reads this after
  // removing a handler finds every thread that may still run it.
  std::vector<asio::io_context*> ConnectionContexts() const {
    std::vector<asio::io_context*> contexts;
    const size_t started = started_connection_threads_.load(std::memory_order_acquire);
    for (size_t i = 0; i < started; ++i) contexts.push_back(&connection_threads_[i]->io);
    return contexts;
  }

  void Accept(size_t listener);
  // I/O thread.
  void CloseAcceptors() {
    for (auto& acceptor : acceptors_) {
      asio::error_code ignored;
      acceptor->close(ignored);
    }
  }
  void AddConnection(const std::shared_ptr<ServerConnection>& connection);
  std::shared_ptr<ServerConnection> OtherOpenConnection(uint64_t not_this);

  // Serves a checked request, from one of our connections or (with
  // kForeignConnectionId, its peer address already set) from elsewhere:
  // fills `received` from the header, then under the lock checks its
  // signature, takes the peer of our connection, picks its fault (that
  // connection's, else the first call fault for its interface, which it
  // uses up), counts and records it; then runs its handler, or answers the
  // error of a call nobody serves.
  Response Serve(uint64_t connection_id, const pbrpc::RPCHeader& header,
                 std::string_view header_bytes, std::string_view message, std::string_view data,
                 BufferView data_view, ReceivedRequest* received, Fault* fault,
                 std::span<const uint32_t> data_piece_crcs = {}, AnswerRoom* answer_room = nullptr,
                 uint64_t early_number = 0);
  // A number for ServerOptions::message_arrived, above 0 and never given
  // twice in the process: the servers of one cluster may share what they
  // tell it to.  Any thread.
  static uint64_t NextEarlyNumber() {
    static std::atomic<uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // State shared with the test thread.
  mutable Mutex mutex_;
  // Shared, so that a call takes its handler without copying it.
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const Handler>> handlers_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> access_keys_ GUARDED_BY(mutex_);
  bool require_signatures_ GUARDED_BY(mutex_) = false;
  std::chrono::milliseconds keep_alive_period_ GUARDED_BY(mutex_){0};
  std::deque<Fault> call_faults_ GUARDED_BY(mutex_);
  std::map<uint64_t, Fault> connection_faults_ GUARDED_BY(mutex_);
  std::vector<ReceivedRequest> requests_ GUARDED_BY(mutex_);
  size_t request_count_ GUARDED_BY(mutex_) = 0;
  std::vector<ConnectionInfo> connection_infos_ GUARDED_BY(mutex_);
  size_t empty_records_ GUARDED_BY(mutex_) = 0;
  std::vector<std::string> protocol_errors_ GUARDED_BY(mutex_);
  bool recording_ GUARDED_BY(mutex_) = true;

  std::vector<Endpoint> endpoints_;
  std::vector<std::unique_ptr<PingResponder>> ping_responders_;

  struct HeldResponse {
    asio::io_context* io = nullptr;
    size_t sequence = 0;
    std::function<void()> send;
    // The connection it goes out on (none for a request from elsewhere):
    // what one release sends there leaves in one write.
    std::shared_ptr<ServerConnection> connection;
  };
  Mutex held_mutex_;
  std::vector<HeldResponse> held_responses_ GUARDED_BY(held_mutex_);

 private:
  void MakeSslContext();

  // A thread of its own for the connections bound to it, started with the
  // first of them: a server that a test connects to once (or never) does
  // not start and join threads it has no use for.
  struct ConnectionThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
  };

  ServerOptions options_;
  // Made whole at construction and never resized; the threads started are
  // its first started_connection_threads_ (written on the I/O thread).
  // Before io_: a connection's socket belongs to one of these contexts, so
  // io_ goes first.
  std::vector<std::unique_ptr<ConnectionThread>> connection_threads_;
  std::atomic<size_t> started_connection_threads_{0};
  size_t next_connection_thread_ = 0;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  Mutex connections_mutex_;
  std::map<uint64_t, std::shared_ptr<ServerConnection>> connections_ GUARDED_BY(connections_mutex_);
  uint64_t next_connection_id_ = 0;
  SSL_CTX* ssl_context_ = nullptr;
  std::thread thread_;
};

// An accepted socket whose registration with its I/O context's reactor is
// reachable, for the connection's own receive and send operations.
class ServerSocket : public tcp::socket {
 public:
  explicit ServerSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}
  rpc::ReactorDescriptorData& reactor_data() { return impl_.get_implementation().reactor_data_; }
};

// One accepted connection.  Lives on the thread of its I/O context (the
// server's I/O thread or one connection thread); its completions hold it.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  friend class HeldCall;

  ServerConnection(RpcServer::Impl* server, asio::io_context& io, tcp::socket socket, uint64_t id)
      : server_(server),
        io_(io),
        reactor_(asio::use_service<rpc::Reactor>(io)),
        socket_(std::move(socket)),
        id_(id),
        keep_alive_timer_(io) {
    receive_.connection = this;
    send_.connection = this;
  }
  ~ServerConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  uint64_t id() const { return id_; }
  // Any thread.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  asio::io_context& io() const { return io_; }

  // Send, from any thread: on the connection's own thread at once, from
  // elsewhere posted there.
  void SendFromAnyThread(std::string bytes, std::vector<BufferView> views) {
    if (io_.get_executor().running_in_this_thread()) {
      Send(std::move(bytes), false, false, std::move(views));
      return;
    }
    asio::post(io_, [self = shared_from_this(), bytes = std::move(bytes), views = std::move(views)]() mutable {
      self->Send(std::move(bytes), false, false, std::move(views));
    });
  }

  // RpcServer::SendStalledRest, on the connection's own thread.
  void SendStalledRest(size_t bytes) {
    if (closed_ || !stalled_) return;
    const size_t n = bytes == 0 ? stalled_rest_.size() : std::min(bytes, stalled_rest_.size());
    std::string piece = stalled_rest_.substr(0, n);
    stalled_rest_.erase(0, n);
    stalled_ = false;
    Send(std::move(piece));
    stalled_ = !stalled_rest_.empty();
  }

  // Between the two, answers queue and then leave together.  Own thread.
  void Cork() { ++corked_; }
  void Uncork() {
    if (--corked_ == 0 && !writing_) WriteNext();
  }

  ConnectionInfo Describe() const {
    ConnectionInfo info;
    info.id = id_;
    asio::error_code ignored;
    const auto peer = socket_.remote_endpoint(ignored);
    info.peer_address = peer.address().to_string();
    info.peer_port = peer.port();
    const auto local = socket_.local_endpoint(ignored);
    info.local = Endpoint{local.address().to_string(), local.port()};
    return info;
  }

  void Start() {
    // Closed (the server stopping) before its thread got to it.
    if (closed_) return;
    // Receives after a readiness wait must not block the I/O thread.
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    if (server_->ssl_context() == nullptr) {
      ReadMarker();
      return;
    }
    StartHandshake();
  }

  // Queues `bytes` for writing; with `close_after` the connection closes once
  // they are written.
  void Send(std::string bytes, bool single_bytes = false, bool close_after = false,
            std::vector<BufferView> views = {}) {
    // A stalled record stays unfinished: nothing may follow its first bytes.
    if (closed_ || stalled_) return;
    // Views go out as they are (one gathered write) only on the bare socket.
    if (!views.empty() && (encrypted_ || single_bytes)) {
      AppendViews(views, &bytes);
      views.clear();
    }
    write_queue_.push_back(PendingWrite{std::move(bytes), std::move(views), single_bytes, close_after});
    // While a receive's records are handled, their answers wait for the
    // end of it and leave together (ProcessChunk).
    if (!writing_ && corked_ == 0) WriteNext();
  }

  void Close(const std::string& reason) {
    if (closed_) return;
    closed_.store(true, std::memory_order_release);
    for (const std::weak_ptr<HeldCall>& weak : held_calls_) {
      if (const std::shared_ptr<HeldCall> call = weak.lock()) {
        MutexLock lock(&call->mutex_);
        call->state_ = HeldCall::State::kEnded;
        call->post_ = nullptr;
      }
    }
    held_calls_.clear();
    // Answers that will not go out any more let go of their data now, not
    // when the server stops (a gathered write waiting for room finds the
    // connection closed and touches none of them).
    for (PendingWrite& write : write_queue_) write.views.clear();
    keep_alive_timer_.cancel();
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    MutexLock lock(&server_->mutex_);
    ConnectionInfo& info = server_->connection_infos_[id_];
    info.open = false;
    info.close_reason = reason;
  }

 private:
  struct PendingWrite {
    std::string bytes;
    // Sent after `bytes` without a copy.
    std::vector<BufferView> views;
    bool single_bytes = false;
    bool close_after = false;
  };

  // The writes waiting to go out, in order.  Each stays where it is while a
  // send holds pointers into it; written ones are kept for the next answers,
  // so that queueing an answer allocates nothing in steady state (a deque
  // gave back and took a block every few answers).
  class WriteQueue {
   public:
    bool empty() const { return queued_.empty(); }
    PendingWrite& front() { return queued_.front(); }
    std::list<PendingWrite>::iterator begin() { return queued_.begin(); }
    std::list<PendingWrite>::iterator end() { return queued_.end(); }
    void push_back(PendingWrite write) {
      if (spare_.empty()) {
        queued_.push_back(std::move(write));
        return;
      }
      queued_.splice(queued_.end(), spare_, spare_.begin());
      queued_.back() = std::move(write);
    }
    // The front one's bytes (what FinishWrites did not keep) and views are
    // let go.
    void pop_front() {
      PendingWrite& written = queued_.front();
      written.bytes = std::string();
      written.views.clear();
      if (spare_.size() >= kSpareWrites) {
        queued_.pop_front();
        return;
      }
      spare_.splice(spare_.begin(), queued_, queued_.begin());
    }
    // The memory of the last written answer's list of views, if it is
    // still kept, into the empty *views.
    void TakeSpareViews(std::vector<BufferView>* views) {
      if (!spare_.empty() && spare_.front().views.capacity() > 0) views->swap(spare_.front().views);
    }

   private:
    static constexpr size_t kSpareWrites = 128;
    std::list<PendingWrite> queued_;
    std::list<PendingWrite> spare_;
  };

  using IoDone = std::function<void(const std::string& error)>;

  enum class ReceiveInto { kChunk, kRecordRest };

  // One receive on the bare socket.  While started it holds its
  // connection.  A receive that got less than it asked for emptied the
  // socket: the next one waits for the socket's next edge instead of
  // trying first (a receive that would only learn that nothing is there).
  // With `room`, one scatter receive fills `buffer` first and then `room`
  // (the read chunk's free room): the rest of a record and whatever follows
  // it, so that a receive that leaves the room unfilled tells for certain
  // that the socket is empty.
  struct ReceiveOperation : rpc::ReactorOperation<ReceiveOperation> {
    status Attempt() {
      const int descriptor = connection->socket_.native_handle();
      ssize_t n = 0;
      do {
        if (room_size == 0) {
          n = ::recv(descriptor, buffer, size, MSG_DONTWAIT);
        } else {
          iovec pieces[2] = {{buffer, size}, {room, room_size}};
          msghdr message{};
          message.msg_iov = pieces;
          message.msg_iovlen = 2;
          n = ::recvmsg(descriptor, &message, MSG_DONTWAIT);
        }
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        ec_ = asio::error_code(errno, asio::error::get_system_category());
        return done;
      }
      if (n == 0) {
        ec_ = asio::error::eof;
        return done;
      }
      received = static_cast<size_t>(n);
      exhausted = received < size + room_size;
      return exhausted ? done_and_exhausted : done;
    }
    void Completed() {
      const std::shared_ptr<ServerConnection> owner = std::move(keep);
      owner->Received();
    }
    // May free this operation with its connection.
    void Abandoned() { const std::shared_ptr<ServerConnection> owner = std::move(keep); }

    ServerConnection* connection = nullptr;
    std::shared_ptr<ServerConnection> keep;
    ReceiveInto into = ReceiveInto::kChunk;
    char* buffer = nullptr;
    size_t size = 0;
    char* room = nullptr;
    size_t room_size = 0;
    size_t received = 0;
    // The last receive emptied the socket: the next one waits for an edge.
    bool exhausted = false;
  };

  // The rest of a gathered write, sent as the socket has room.
  struct SendOperation : rpc::ReactorOperation<SendOperation> {
    status Attempt() {
      switch (connection->SendSome(&ec_)) {
        case SendResult::kFull:
          return not_done;
        case SendResult::kFailed:
        case SendResult::kSent:
          break;
      }
      return done;
    }
    void Completed() {
      const std::shared_ptr<ServerConnection> owner = std::move(keep);
      owner->SendRoomCame();
    }
    // May free this operation with its connection.
    void Abandoned() { const std::shared_ptr<ServerConnection> owner = std::move(keep); }

    ServerConnection* connection = nullptr;
    std::shared_ptr<ServerConnection> keep;
  };

  // Runs an OpenSSL operation on the non-blocking socket until it completes,
  // waiting for the socket as OpenSSL asks.  OpenSSL reads the socket record
  // by record, so nothing after the handshake is taken from the socket: the
  // modes that go on without TLS find every byte of the first record there.
  void RunTls(std::function<int()> operation, std::function<void(int, const std::string&)> done) {
    ERR_clear_error();
    const int result = operation();
    if (result > 0) {
      done(result, {});
      return;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      socket_.async_wait(
          error == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
          [self = shared_from_this(), operation = std::move(operation),
           done = std::move(done)](const asio::error_code& wait_error) mutable {
            if (wait_error) {
              done(-1, wait_error.message());
              return;
            }
            self->RunTls(std::move(operation), std::move(done));
          });
      return;
    }
    if (error == SSL_ERROR_ZERO_RETURN ||
        (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      done(-1, "end of stream");
      return;
    }
    done(-1, OpenSslErrorText());
  }

  void StartHandshake() {
    ssl_ = SSL_new(server_->ssl_context());
    CHECK(ssl_ != nullptr) << OpenSslErrorText();
    socket_.native_non_blocking(true);
    SSL_set_fd(ssl_, socket_.native_handle());
    SSL_set_accept_state(ssl_);
    RunTls([this] { return SSL_do_handshake(ssl_); },
           [self = shared_from_this()](int result, const std::string& error) {
             if (result <= 0) {
               self->Close("TLS handshake failed: " + error);
               return;
             }
             self->FinishHandshake();
           });
  }

  void FinishHandshake() {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    char description[256] = {};
    SSL_CIPHER_description(cipher, description, sizeof description);
    const bool encrypting = std::string_view(description).find("Enc=None") == std::string::npos;
    const SecurityMode mode = server_->options().tls->mode;
    encrypted_ = mode == SecurityMode::kNegotiate && encrypting;
    std::string subject;
    if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
      char line[512] = {};
      X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
      subject = line;
      X509_free(peer);
    }
    {
      MutexLock lock(&server_->mutex_);
      ConnectionInfo& info = server_->connection_infos_[id_];
      info.security_mode = mode;
      info.data_encrypted = encrypted_;
      info.cipher = std::string(SSL_CIPHER_get_name(cipher)) + " (" + SSL_get_version(ssl_) + ")";
      info.peer_certificate_subject = subject;
    }
    ReadMarker();
  }

  // Reads or writes exactly `size` bytes, on the bare socket or through TLS.
  void TransferExact(bool reading, char* buffer, size_t size, IoDone done) {
    if (!encrypted_) {
      auto finished = [self = shared_from_this(), done = std::move(done)](
                          const asio::error_code& error, size_t) {
        done(error ? (error == asio::error::eof ? "end of stream" : error.message())
                   : std::string());
      };
      if (reading) {
        asio::async_read(socket_, asio::buffer(buffer, size), TransferAllAtOnce, std::move(finished));
      } else {
        asio::async_write(socket_, asio::buffer(buffer, size), TransferAllAtOnce, std::move(finished));
      }
      return;
    }
    RunTls(
        [this, reading, buffer, size] {
          return reading ? SSL_read(ssl_, buffer, static_cast<int>(size))
                         : SSL_write(ssl_, buffer, static_cast<int>(size));
        },
        [self = shared_from_this(), reading, buffer, size, done = std::move(done)](
            int result, const std::string& error) mutable {
          if (result <= 0) {
            done(error);
          } else if (static_cast<size_t>(result) == size) {
            done({});
          } else {
            self->TransferExact(reading, buffer + result, size - result, std::move(done));
          }
        });
  }

  void WriteNext() {
    if (closed_ || write_queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    if (encrypted_ || write_queue_.front().single_bytes) {
      WriteFrom(0);
      return;
    }
    WriteGathered();
  }

  // Appends [data, data + size) to the gathered write; a piece that
  // continues the last one in memory (the blocks of one stored write) extends it.
  void GatherPiece(char* data, size_t size) {
    if (size == 0) return;
    if (!gather_.empty()) {
      iovec& last = gather_.back();
      if (static_cast<char*>(last.iov_base) + last.iov_len == data) {
        last.iov_len += size;
        return;
      }
    }
    gather_.push_back(iovec{data, size});
  }

  // Every queued write from the front on, up to a bound of pieces and bytes
  // (the front one always whole) and up to one that must go alone (a
  // single-byte write) or that closes the connection after it, in as few
  // gathered sends as the socket takes: the answers to a burst of pipelined
  // requests leave together.  A wait for room follows whenever the socket is full.
  void WriteGathered() {
    gather_.clear();
    gathered_writes_ = 0;
    size_t bytes = 0;
    for (const PendingWrite& write : write_queue_) {
      if (gathered_writes_ > 0 &&
          (write.single_bytes || gather_.size() >= kMaxGatherPieces || bytes >= kMaxGatherBytes)) {
        break;
      }
      GatherPiece(const_cast<char*>(write.bytes.data()), write.bytes.size());
      bytes += write.bytes.size();
      for (const BufferView& view : write.views) {
        GatherPiece(view.get(), static_cast<size_t>(view.size()));
        bytes += static_cast<size_t>(view.size());
      }
      ++gathered_writes_;
      if (write.close_after) break;
    }
    gather_next_ = 0;
    SendGathered();
  }

  void SendGathered() {
    asio::error_code error;
    switch (SendSome(&error)) {
      case SendResult::kSent:
        FinishWrites(gathered_writes_);
        return;
      case SendResult::kFailed:
        Close({});
        return;
      case SendResult::kFull:
        // The rest goes when the socket has room again.
        send_.keep = shared_from_this();
        send_.Start(reactor_, socket_.native_handle(), socket_.reactor_data(), SendOperation::Kind::kWrite);
        return;
    }
  }

  enum class SendResult { kSent, kFull, kFailed };

  // Sends the gathered pieces from gather_next_ on until all went or the
  // socket is full.
  SendResult SendSome(asio::error_code* error) {
    while (gather_next_ < gather_.size()) {
      msghdr message{};
      message.msg_iov = gather_.data() + gather_next_;
      message.msg_iovlen = std::min<size_t>(gather_.size() - gather_next_, IOV_MAX);
      const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendResult::kFull;
      if (sent <= 0) {
        *error = sent < 0 ? asio::error_code(errno, asio::error::get_system_category())
                          : asio::error_code(asio::error::connection_aborted);
        return SendResult::kFailed;
      }
      auto left = static_cast<size_t>(sent);
      while (gather_next_ < gather_.size() && left >= gather_[gather_next_].iov_len) {
        left -= gather_[gather_next_].iov_len;
        ++gather_next_;
      }
      if (left > 0) {
        gather_[gather_next_].iov_base = static_cast<char*>(gather_[gather_next_].iov_base) + left;
        gather_[gather_next_].iov_len -= left;
      }
    }
    return SendResult::kSent;
  }

  void SendRoomCame() {
    if (send_.error() || closed_) {
      Close({});
      return;
    }
    FinishWrites(gathered_writes_);
  }

  // The first `count` queued writes are on the wire: their strings are kept
  // for the next answers, their views let go.
  void FinishWrites(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const bool close_after = write_queue_.front().close_after;
      std::string& written = write_queue_.front().bytes;
      if (written.capacity() <= kSpareRecordCapacity && spare_records_.size() < kSpareRecords &&
          spare_bytes_ + written.capacity() <= kSpareRecordBytes) {
        written.clear();
        spare_bytes_ += written.capacity();
        spare_records_.push_back(std::move(written));
      }
      write_queue_.pop_front();
      if (close_after) {
        Close("closed by an injected fault");
        return;
      }
    }
    WriteNext();
  }

  void WriteFrom(size_t offset) {
    const PendingWrite& front = write_queue_.front();
    const size_t size = front.single_bytes ? 1 : front.bytes.size() - offset;
    // The queue keeps the bytes until the write completes; they are not changed.
    char* const bytes = const_cast<char*>(front.bytes.data()) + offset;
    if (!encrypted_) {
      // Straight to asio, whose handler memory is recycled: no completion
      // wrapper to allocate per answer.
      asio::async_write(socket_, asio::buffer(bytes, size), TransferAllAtOnce,
                        [self = shared_from_this(), offset, size](const asio::error_code& error, size_t) {
                          self->Wrote(!error, offset, size);
                        });
      return;
    }
    TransferExact(false, bytes, size, [self = shared_from_this(), offset, size](const std::string& error) {
      self->Wrote(error.empty(), offset, size);
    });
  }

  // The front write's bytes [offset, offset + size) went out (`ok`) or the
  // connection failed.
  void Wrote(bool ok, size_t offset, size_t size) {
    if (!ok) {
      Close({});
      return;
    }
    const PendingWrite& written = write_queue_.front();
    if (offset + size < written.bytes.size()) {
      WriteFrom(offset + size);
      return;
    }
    FinishWrites(1);
  }

  // The next request: on the bare socket out of read chunks, through TLS
  // marker first.
  void ReadMarker() {
    if (closed_) return;
    if (!encrypted_) {
      ProcessChunk();
      return;
    }
    TransferExact(true, marker_.data(), marker_.size(),
              [self = shared_from_this()](const std::string& error) {
                if (!error.empty()) {
                  self->Close({});
                  return;
                }
                self->OnMarker();
              });
  }

  void ProtocolError(const std::string& text) {
    {
      MutexLock lock(&server_->mutex_);
      server_->protocol_errors_.push_back(text);
    }
    Close(text);
  }

  // The record's length in *total, or false after failing the connection
  // for a marker of another version or beyond the limit.
  bool CheckMarker(const rpc::RecordMarker& marker, uint64_t* total) {
    if (marker.version() != rpc::RecordMarker::kRpcVersionLegacy) {
      ProtocolError("record marker " + marker.ToString() + " has an unknown version");
      return false;
    }
    *total = uint64_t{marker.header_len()} + marker.message_len() + marker.data_len();
    if (*total > kMaxRecordBytes) {
      ProtocolError("record marker " + marker.ToString() + " announces too many bytes");
      return false;
    }
    return true;
  }

  void OnMarker() {
    const rpc::RecordMarker marker(marker_.data());
    uint64_t total = 0;
    if (!CheckMarker(marker, &total)) return;
    if (total == 0) {
      OnEmptyRecord();
      ReadMarker();
      return;
    }
    header_len_ = marker.header_len();
    message_len_ = marker.message_len();
    body_ = server_->options().record_pool != nullptr
                ? server_->options().record_pool->AllocateView(static_cast<int64_t>(total))
                : AllocateStandalone(static_cast<int64_t>(total));
    TransferExact(true, body_.get(), static_cast<size_t>(body_.size()), [self = shared_from_this()](const std::string& error) {
      if (!error.empty()) {
        self->Close({});
        return;
      }
      self->OnRecord();
      self->ReadMarker();
    });
  }

  BufferView AllocateRecordMemory(uint64_t size) const {
    return server_->options().record_pool != nullptr
               ? server_->options().record_pool->AllocateView(static_cast<int64_t>(size))
               : AllocateStandalone(static_cast<int64_t>(size));
  }

  // A chunk that starts with the bytes received and not yet handled: this
  // one, where no handled record of it is still held, else a fresh one.
  void MoveLeftoverToChunkStart() {
    const size_t leftover = chunk_valid_ - chunk_offset_;
    if (chunk_.buffer()->references() == 1) {
      if (leftover > 0) std::memmove(chunk_.get(), chunk_.get() + chunk_offset_, leftover);
      chunk_offset_ = 0;
      chunk_valid_ = leftover;
      return;
    }
    BufferView fresh = AllocateRecordMemory(kServerChunkBytes);
    if (leftover > 0) std::memcpy(fresh.get(), chunk_.get() + chunk_offset_, leftover);
    chunk_ = std::move(fresh);
    chunk_offset_ = 0;
    chunk_valid_ = leftover;
  }

  // One receive into the free room of the read chunk.
  void ReadChunk() {
    const size_t room = PrepareChunkRoom();
    StartReceive(ReceiveInto::kChunk, chunk_.get() + chunk_valid_, room);
  }

  // The read chunk's free room for the next receive, from chunk_valid_ on,
  // in bytes.  Records handlers kept views of stay untouched: new bytes go
  // behind them, or into a fresh chunk once nobody holds a record of this
  // one.
  size_t PrepareChunkRoom() {
    const size_t leftover = chunk_valid_ - chunk_offset_;
    if (chunk_.empty()) {
      chunk_ = AllocateRecordMemory(kServerChunkBytes);
      chunk_offset_ = 0;
      chunk_valid_ = 0;
    } else if (leftover == 0 && chunk_.buffer()->references() == 1) {
      chunk_offset_ = 0;
      chunk_valid_ = 0;
    } else if (static_cast<size_t>(chunk_.size()) - chunk_valid_ < kServerMinimumChunkRoom ||
               (chunk_offset_ > 0 && leftover <= kServerMinimumChunkRoom &&
                chunk_.buffer()->references() == 1)) {
      // Also a few bytes of a record begun, moved to the front of a chunk
      // nobody else holds: the receive gets the whole chunk's room, enough
      // for every request a pipelining client has sent.
      MoveLeftoverToChunkStart();
    }
    size_t room = static_cast<size_t>(chunk_.size()) - chunk_valid_;
    // After a record larger than a chunk, the next one is likely its like:
    // taking only as much as that record had before its data keeps the
    // next one's data out of the chunk, so it lands in its record's own
    // buffer without a copy.  A smaller record costs one receive more.
    if (leftover == 0 && large_record_prefix_ > 0) room = std::min(room, large_record_prefix_);
    return room;
  }

  // One receive into [buffer, buffer + size) through the reactor: at once
  // where the last receive may have left bytes behind, otherwise when the
  // socket's next edge comes.  Continues in Received.
  // With `room`, what comes beyond `size` goes there (see ReceiveOperation).
  void StartReceive(ReceiveInto into, char* buffer, size_t size, char* room = nullptr, size_t room_size = 0) {
    receive_.into = into;
    receive_.buffer = buffer;
    receive_.size = size;
    receive_.room = room;
    receive_.room_size = room != nullptr ? room_size : 0;
    receive_.received = 0;
    receive_.keep = shared_from_this();
    receive_.Start(reactor_, socket_.native_handle(), socket_.reactor_data(), ReceiveOperation::Kind::kRead);
  }

  void Received() {
    if (receive_.error() || closed_) {
      Close({});
      return;
    }
    if (receive_.into == ReceiveInto::kChunk) {
      chunk_valid_ += receive_.received;
      ProcessChunk();
      return;
    }
    // Bytes beyond the record's end are the next records' beginning, in the
    // read chunk.
    const size_t into_record = std::min(receive_.received, receive_.size);
    chunk_valid_ += receive_.received - into_record;
    const size_t offset = static_cast<size_t>(receive_.buffer - body_.get()) + into_record;
    TellMessageArrived(offset);
    ChecksumArrivedPieces(offset);
    ReceiveRecordRest(offset);
  }

  // Handles every whole record in the chunk, then reads on; the answers
  // the records got go out together once every record is handled.
  void ProcessChunk() {
    Cork();
    HandleChunkRecords();
    Uncork();
  }

  void HandleChunkRecords() {
    while (!closed_) {
      const size_t leftover = chunk_valid_ - chunk_offset_;
      if (leftover < kMarkerSize) {
        ReadChunk();
        return;
      }
      const rpc::RecordMarker marker(chunk_.get() + chunk_offset_);
      uint64_t total = 0;
      if (!CheckMarker(marker, &total)) return;
      if (total == 0) {
        chunk_offset_ += kMarkerSize;
        OnEmptyRecord();
        continue;
      }
      header_len_ = marker.header_len();
      message_len_ = marker.message_len();
      const size_t in_chunk = leftover - kMarkerSize;
      if (in_chunk >= total) {
        large_record_prefix_ = 0;
        const char* const record = chunk_.get() + chunk_offset_ + kMarkerSize;
        if (marker.data_len() == 0) {
          body_ = chunk_.CreateView(Range(static_cast<int64_t>(chunk_offset_ + kMarkerSize),
                                          static_cast<int64_t>(total)));
        } else {
          // Handlers keep views of a request's data (the storage double
          // stores them): its record gets a buffer of its own.
          body_ = AllocateRecordMemory(total);
          std::memcpy(body_.get(), record, total);
        }
        chunk_offset_ += kMarkerSize + total;
        OnRecord();
        continue;
      }
      if (kMarkerSize + total <= kServerChunkBytes) {
        // The rest comes with the next receive, into this chunk's room or
        // a fresh chunk's.
        if (static_cast<size_t>(chunk_.size()) - chunk_offset_ < kMarkerSize + total) {
          MoveLeftoverToChunkStart();
        }
        ReadChunk();
        return;
      }
      // Larger than a chunk: a buffer of its own, starting with what came.
      body_ = AllocateRecordMemory(total);
      if (in_chunk > 0) std::memcpy(body_.get(), chunk_.get() + chunk_offset_ + kMarkerSize, in_chunk);
      chunk_offset_ = chunk_valid_;
      large_record_prefix_ = std::min(kServerChunkBytes, kMarkerSize + size_t{header_len_} + message_len_);
      piece_crcs_.clear();
      piece_crcs_on_ = server_->options().data_piece_crc_bytes > 0;
      piece_crcs_asked_ = false;
      message_untold_ = server_->options().message_arrived != nullptr;
      TellMessageArrived(in_chunk);
      ChecksumArrivedPieces(in_chunk);
      ReceiveRecordRest(in_chunk);
      return;
    }
  }

  // Receives body_ from `offset` to its end straight into it, then handles
  // the record.  Every byte of the read chunk is handled meanwhile: the
  // same receive takes what follows the record into the chunk's free room.
  void ReceiveRecordRest(size_t offset) {
    const size_t size = static_cast<size_t>(body_.size());
    if (offset < size) {
      // Woken once the rest is in or a part of kServerMaximumLowWater, not
      // at every piece that arrives: a 1 MiB record otherwise costs some
      // five wake-ups and twice as many receives.  Only a
      // receive that waits needs the mark: one tried at once (the last one
      // did not empty the socket) takes what is there whatever it says, and
      // leaves the mark to the next receive that waits.
      if (receive_.exhausted) SetReceiveLowWater(std::min(size - offset, kServerMaximumLowWater));
      const size_t room = PrepareChunkRoom();
      StartReceive(ReceiveInto::kRecordRest, body_.get() + offset, size - offset, chunk_.get() + chunk_valid_,
                   room);
      return;
    }
    // Before anything else is read: a small record must wake us again.
    SetReceiveLowWater(1);
    OnRecord();
    ReadMarker();
  }

  // The socket's SO_RCVLOWAT: readiness (and the receive's wake-up) comes
  // once this many bytes are in, the end of the stream or an error.  Never
  // above the bytes still missing of the record being received, so the
  // client's next bytes always reach it.  The kernel grows the receive
  // buffer to hold it.  Left as it was where the call fails.
  void SetReceiveLowWater(size_t bytes) {
    if (bytes == receive_low_water_) return;
    const int value = static_cast<int>(bytes);
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
      receive_low_water_ = bytes;
    }
  }

  // The CRCs of the data pieces that the first `received` bytes of body_
  // complete (ServerOptions::data_piece_crc_bytes), computed while the
  // rest is on its way.
  void ChecksumArrivedPieces(size_t received) {
    if (!piece_crcs_on_) return;
    const auto piece = static_cast<size_t>(server_->options().data_piece_crc_bytes);
    const size_t data_start = size_t{header_len_} + message_len_;
    if (!piece_crcs_asked_) {
      if (received < data_start) return;
      piece_crcs_asked_ = true;
      const auto& wanted = server_->options().data_piece_crcs_wanted;
      if (wanted) {
        std::string_view message;
        if (message_len_ >= kChecksumSize) {
          message = std::string_view(body_.get() + header_len_ + kChecksumSize, message_len_ - kChecksumSize);
        }
        if (!wanted(message)) {
          piece_crcs_on_ = false;
          return;
        }
      }
    }
    while (true) {
      const size_t begin = data_start + piece_crcs_.size() * piece;
      if (begin + piece > received) return;
      piece_crcs_.push_back(ComputeCrc32c(body_.get() + begin, static_cast<int32_t>(piece)));
    }
  }

  // ServerOptions::message_arrived, once per large record, as soon as its
  // first `received` bytes hold its header and message.
  void TellMessageArrived(size_t received) {
    if (!message_untold_ || received < size_t{header_len_} + message_len_) return;
    message_untold_ = false;
    std::string_view message;
    if (message_len_ >= kChecksumSize) {
      message = std::string_view(body_.get() + header_len_ + kChecksumSize, message_len_ - kChecksumSize);
    }
    early_number_ = server_->NextEarlyNumber();
    server_->options().message_arrived(early_number_, body_, message);
  }

  void OnEmptyRecord() {
    std::chrono::milliseconds period;
    bool silent;
    {
      MutexLock lock(&server_->mutex_);
      ++server_->empty_records_;
      period = server_->keep_alive_period_;
      const auto fault = server_->connection_faults_.find(id_);
      silent = fault != server_->connection_faults_.end() &&
               fault->second.kind == FaultKind::kSilent;
    }
    if (!keep_alive_started_ && !silent && period.count() > 0) {
      keep_alive_started_ = true;
      ArmKeepAlive(period);
    }
  }

  void ArmKeepAlive(std::chrono::milliseconds period) {
    keep_alive_timer_.expires_after(period);
    keep_alive_timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (error || self->closed_) return;
      std::chrono::milliseconds next;
      {
        MutexLock lock(&self->server_->mutex_);
        next = self->server_->keep_alive_period_;
      }
      if (next.count() <= 0) {
        self->keep_alive_started_ = false;
        return;
      }
      self->Send(EmptyRecord());
      self->ArmKeepAlive(next);
    });
  }

  // Every field back to its default, the texts keeping their memory.
 public:
  static void ResetReceived(ReceivedRequest* request) {
    std::string* const texts[] = {&request->peer_address, &request->rpc_target,
                                  &request->credentials,  &request->username,
                                  &request->access_key_id, &request->signature,
                                  &request->header,       &request->message};
    std::string kept[std::size(texts)];
    for (size_t i = 0; i < std::size(texts); ++i) {
      texts[i]->clear();
      kept[i].swap(*texts[i]);
    }
    *request = ReceivedRequest{};
    for (size_t i = 0; i < std::size(texts); ++i) texts[i]->swap(kept[i]);
  }

  // Fills `request` from a checked header.
  static void FillReceived(const pbrpc::RPCHeader& header, ReceivedRequest* request) {
    const auto& request_header = header.request_header();
    request->call_id = header.call_id();
    request->interface_id = request_header.interface_id();
    request->proc_id = request_header.proc_id();
    request->has_request_id = request_header.has_request_id();
    request->request_id = request_header.request_id();
    request->rpc_target = request_header.rpc_target();
    request->has_priority = request_header.has_priority();
    request->priority = request_header.priority();
    request->timestamp_s = request_header.timestamp_s();
    request->estimated_response_data_size = request_header.estimated_response_data_size_bytes();
    request->has_credentials = request_header.has_delegation_credentials();
    if (request->has_credentials) {
      request_header.delegation_credentials().SerializeToString(&request->credentials);
      request->username = request_header.delegation_credentials().username();
      request->access_key_id = request_header.delegation_credentials().access_key_id();
    }
    request->signature = header.request_header_signature().signature();
  }
 private:


  void OnRecord() {
    // The handler may keep views of the data: the next record gets a buffer
    // of its own.
    const BufferView record = std::move(body_);
    const bool with_piece_crcs = piece_crcs_on_;
    piece_crcs_on_ = false;
    const uint64_t early_number = std::exchange(early_number_, 0);
    message_untold_ = false;
    const std::string_view body(record.get(), static_cast<size_t>(record.size()));
    const std::string_view header_section = body.substr(0, header_len_);
    const std::string_view message_section = body.substr(header_len_, message_len_);
    const std::string_view data = body.substr(header_len_ + message_len_);

    std::string_view header_bytes;
    if (std::string error = CheckSection(header_section, &header_bytes); !error.empty()) {
      ProtocolError("request header: " + error);
      return;
    }
    std::string_view message;
    if (!message_section.empty()) {
      if (std::string error = CheckSection(message_section, &message); !error.empty()) {
        ProtocolError("request message: " + error);
        return;
      }
    }
    // Parsed into the connection's own header and request, whose texts and
    // parts keep their memory from one request to the next.
    pbrpc::RPCHeader& header = request_header_;
    if (!header.ParseFromArray(header_bytes.data(), static_cast<int>(header_bytes.size()))) {
      ProtocolError("request header does not parse");
      return;
    }
    if (header.message_type() != pbrpc::RPC_REQUEST || !header.has_request_header()) {
      ProtocolError("record is no request");
      return;
    }

    ReceivedRequest& received = received_;
    ResetReceived(&received);
    const int64_t data_offset = static_cast<int64_t>(header_len_ + message_len_);
    Fault fault;
    if (answer_room_.data_views.capacity() == 0) write_queue_.TakeSpareViews(&answer_room_.data_views);
    Response response = server_->Serve(
        id_, header, header_bytes, message, data,
        data.empty() ? BufferView()
                     : record.CreateView(Range(data_offset, static_cast<int64_t>(data.size()))),
        &received, &fault, with_piece_crcs ? std::span<const uint32_t>(piece_crcs_) : std::span<const uint32_t>(),
        &answer_room_, early_number);
    Answer(received.call_id, response, fault, received.sequence);
    KeepAnswerRoom(&response.message);
  }

  // The memory of an answer's message once it is framed, for the next
  // handler to build its message in (Request::answer_room); one larger
  // than a spare record is let go.  The list of views comes back from the
  // write that sent them (WriteQueue::TakeSpareViews).
  void KeepAnswerRoom(std::string* message) {
    if (message->capacity() > kSpareRecordCapacity || message->capacity() <= answer_room_.message.capacity()) {
      return;
    }
    answer_room_.message = std::move(*message);
    answer_room_.message.clear();
  }

  // The answer's data views go out with its final record (moved from
  // `response`).
  // `sequence`: the request's, for a held final (a held call's end: 0).
  void Answer(uint32_t call_id, Response& response, Fault fault, size_t sequence = 0) {
    if (fault.kind == FaultKind::kNone) fault.kind = response.fault;
    if (response.silent || fault.kind == FaultKind::kSilent) return;
    for (const std::string& interim : response.interim_messages) {
      SendInterim(call_id, interim);
    }
    if (response.stream != nullptr) {
      Hold(call_id, response.stream);
      return;
    }
    const bool delayed = fault.kind == FaultKind::kDelay || response.delay.count() > 0;
    if (!response.hold_final && !delayed) {
      SendFinal(call_id, response, fault);
      return;
    }
    auto send_final = [self = shared_from_this(), call_id, response, fault]() mutable {
      self->SendFinal(call_id, response, fault);
    };
    if (response.hold_final) {
      server_->HoldResponse(&io_, sequence, std::move(send_final), shared_from_this());
    } else {
      const auto delay =
          std::max(response.delay, fault.kind == FaultKind::kDelay ? fault.delay
                                                                   : std::chrono::milliseconds(0));
      auto timer = std::make_shared<asio::steady_timer>(io_, delay);
      timer->async_wait([timer, send_final](const asio::error_code& error) mutable {
        if (!error) send_final();
      });
    }
  }

  void SendInterim(uint32_t call_id, std::string_view message) {
    std::string record = SpareRecord();
    BuildResponseRecordInto(call_id, std::nullopt, true, message, {}, 0, &answer_scratch_, &record);
    Send(std::move(record));
  }

  // A written record's string, for the next record to be built into.
  std::string SpareRecord() {
    if (spare_records_.empty()) return {};
    std::string spare = std::move(spare_records_.back());
    spare_records_.pop_back();
    spare_bytes_ -= spare.capacity();
    return spare;
  }

  // Binds a handler's held call to this connection and sends what it was
  // given meanwhile.
  void Hold(uint32_t call_id, const std::shared_ptr<HeldCall>& call) {
    std::vector<std::string> early;
    std::optional<Response> final;
    {
      MutexLock lock(&call->mutex_);
      CHECK(call->state_ == HeldCall::State::kWaiting) << "a held call serves one call";
      early = std::move(call->early_interims_);
      final = std::move(call->early_final_);
      call->call_id_ = call_id;
      if (closed_ || final.has_value()) {
        call->state_ = HeldCall::State::kEnded;
      } else {
        call->state_ = HeldCall::State::kOpen;
        call->post_ = [weak = weak_from_this(),
                       io = &io_](std::function<void(ServerConnection&)> work) {
          asio::post(*io, [weak, work = std::move(work)] {
            const std::shared_ptr<ServerConnection> self = weak.lock();
            if (self != nullptr && !self->closed()) work(*self);
          });
        };
        held_calls_.push_back(call);
      }
    }
    for (const std::string& message : early) SendInterim(call_id, message);
    if (final.has_value()) FinishHeld(call_id, *final);
  }

  void FinishHeld(uint32_t call_id, const Response& final) {
    CHECK(final.stream == nullptr) << "a held call ends with a plain answer";
    Response answer = final;
    Answer(call_id, answer, Fault{});
  }

  // Sends the final record; the views of `response` go with it.
  void SendFinal(uint32_t call_id, Response& response, const Fault& fault) {
    if (closed_) return;
    const uint32_t answered_id =
        fault.kind == FaultKind::kUnknownCallId ? call_id + kForeignCallIdOffset : call_id;
    std::string record = SpareRecord();
    BuildResponseRecordInto(answered_id, response.error, false, response.message, response.data,
                            TotalSize(response.data_views), &answer_scratch_, &record);
    const rpc::RecordMarker marker(record.data());
    // Faults that cut or rewrite the record work on the whole of it.
    const bool whole_record = fault.kind != FaultKind::kNone &&
                              fault.kind != FaultKind::kDelay &&
                              fault.kind != FaultKind::kUnknownCallId &&
                              fault.kind != FaultKind::kOtherConnection &&
                              fault.kind != FaultKind::kUnsolicitedFirst;
    std::vector<BufferView> views = std::move(response.data_views);
    response.data_views.clear();
    if (whole_record) {
      AppendViews(views, &record);
      views.clear();
    }
    switch (fault.kind) {
      case FaultKind::kCloseMidRecord:
        record.resize(record.size() / 2);
        Send(std::move(record), false, true);
        return;
      case FaultKind::kCorruptHeaderCrc:
        record[kMarkerSize + 2] ^= 0x01;
        break;
      case FaultKind::kCorruptMessageCrc:
        record[kMarkerSize + marker.header_len() + 2] ^= 0x01;
        break;
      case FaultKind::kHttpReply:
        Send(std::string(kHttpReplyText), false, true);
        return;
      case FaultKind::kBadVersion:
        record[0] = 0x01;
        break;
      case FaultKind::kHugeLengths: {
        std::string huge(kMarkerSize, '\xFF');
        huge[0] = 0x00;
        Send(std::move(huge));
        return;
      }
      case FaultKind::kGiantRecord: {
        std::string giant(kMarkerSize, '\0');
        rpc::RecordMarker(100, 0, (1U << 30) - 100).Serialize(giant.data());
        Send(std::move(giant), false, true);
        return;
      }
      case FaultKind::kStallMidRecord: {
        const size_t cut =
            std::min(record.size(), kMarkerSize + (fault.count > 0 ? static_cast<size_t>(fault.count) : 10));
        stalled_rest_ = record.substr(cut);
        record.resize(cut);
        Send(std::move(record));
        stalled_ = true;
        return;
      }
      case FaultKind::kUnsolicitedFirst: {
        // One write for all of them: the client meets them back to back.
        std::string unsolicited;
        for (int i = 0; i < fault.count; ++i) {
          unsolicited += BuildResponseRecord(call_id + kForeignCallIdOffset + 1 + i,
                                             std::nullopt, false, response.message, {});
        }
        Send(std::move(unsolicited));
        break;
      }
      case FaultKind::kOtherConnection:
        if (const std::shared_ptr<ServerConnection> other = server_->OtherOpenConnection(id_)) {
          other->SendFromAnyThread(std::move(record), std::move(views));
          return;
        }
        break;
      default:
        break;
    }
    Send(std::move(record), fault.kind == FaultKind::kSingleByteWrites, false, std::move(views));
  }

  RpcServer::Impl* const server_;
  asio::io_context& io_;
  rpc::Reactor& reactor_;
  ServerSocket socket_;
  const uint64_t id_;
  SSL* ssl_ = nullptr;
  bool encrypted_ = false;
  // Written on the connection's thread, read from any.
  std::atomic<bool> closed_{false};
  bool stalled_ = false;
  // What a stalled record still has to send.
  std::string stalled_rest_;
  // The calls kept open on this connection, ended when it closes.
  std::vector<std::weak_ptr<HeldCall>> held_calls_;
  std::array<char, kMarkerSize> marker_{};
  // On the bare socket: received bytes [chunk_offset_, chunk_valid_) of
  // chunk_ are not handled yet.
  BufferView chunk_;
  size_t chunk_offset_ = 0;
  size_t chunk_valid_ = 0;
  uint32_t header_len_ = 0;
  uint32_t message_len_ = 0;
  BufferView body_;
  // The CRCs of body_'s data pieces so far, while piece_crcs_on_ (a record
  // received in parts).
  std::vector<uint32_t> piece_crcs_;
  bool piece_crcs_on_ = false;
  // Whether ServerOptions::data_piece_crcs_wanted was asked about body_.
  bool piece_crcs_asked_ = false;
  // ServerOptions::message_arrived is still to be told about body_; the
  // number it was told under (0: not told).
  bool message_untold_ = false;
  uint64_t early_number_ = 0;
  // The socket's SO_RCVLOWAT as last set (ReceiveRecordRest).
  size_t receive_low_water_ = 1;
  // Marker, header and message of the last record, when it was larger than
  // a chunk (ReadChunk); 0 after one that fit.
  size_t large_record_prefix_ = 0;
  // Reused by every request of the connection (OnRecord).
  pbrpc::RPCHeader request_header_;
  ReceivedRequest received_;
  // Handed to handlers as Request::answer_room (KeepAnswerRoom).
  AnswerRoom answer_room_;
  WriteQueue write_queue_;
  bool writing_ = false;
  // Above zero while the records of a receive are handled: answers queue
  // and go out together at the end.
  int corked_ = 0;
  // Answers are framed into these, reused once written.
  ServerAnswerScratch answer_scratch_;
  // The pieces of the gathered write in progress, from gather_next_ on.
  std::vector<iovec> gather_;
  size_t gather_next_ = 0;
  size_t gathered_writes_ = 0;
  std::vector<std::string> spare_records_;
  // The capacity of spare_records_ together.
  size_t spare_bytes_ = 0;
  asio::steady_timer keep_alive_timer_;
  bool keep_alive_started_ = false;
  // The receive and the wait for send room on the bare socket, kept in the
  // reactor from one use to the next: asio's readiness wait re-registered
  // the socket with the kernel every time it started.
  ReceiveOperation receive_;
  SendOperation send_;
};

HeldCall::HeldCall() = default;

HeldCall::~HeldCall() = default;

bool HeldCall::PushInterim(std::string message) {
  MutexLock lock(&mutex_);
  switch (state_) {
    case State::kWaiting:
      if (early_final_.has_value()) return false;
      early_interims_.push_back(std::move(message));
      return true;
    case State::kOpen:
      post_([call_id = call_id_, message = std::move(message)](ServerConnection& connection) {
        connection.SendInterim(call_id, message);
      });
      return true;
    case State::kEnded:
      break;
  }
  return false;
}

bool HeldCall::Finish(Response final) {
  MutexLock lock(&mutex_);
  switch (state_) {
    case State::kWaiting:
      if (early_final_.has_value()) return false;
      early_final_ = std::move(final);
      return true;
    case State::kOpen:
      state_ = State::kEnded;
      post_([call_id = call_id_, final = std::move(final)](ServerConnection& connection) {
        connection.FinishHeld(call_id, final);
      });
      post_ = nullptr;
      return true;
    case State::kEnded:
      break;
  }
  return false;
}

bool HeldCall::open() const {
  MutexLock lock(&mutex_);
  return state_ != State::kEnded && !early_final_.has_value();
}

Response RpcServer::Impl::Serve(uint64_t connection_id, const pbrpc::RPCHeader& header,
                                std::string_view header_bytes, std::string_view message,
                                std::string_view data, BufferView data_view,
                                ReceivedRequest* received, Fault* fault,
                                std::span<const uint32_t> data_piece_crcs, AnswerRoom* answer_room,
                                uint64_t early_number) {
  ServerConnection::FillReceived(header, received);
  received->connection_id = connection_id;
  received->data_size = data.size();
  const bool foreign = connection_id == RpcServer::kForeignConnectionId;
  std::shared_ptr<const Handler> handler;
  bool require_signatures;
  bool interface_known = false;
  {
    MutexLock lock(&mutex_);
    received->signature_check = VerifySignature(header, access_keys_);
    if (!foreign) {
      const ConnectionInfo& info = connection_infos_[connection_id];
      received->peer_address = info.peer_address;
      received->peer_port = info.peer_port;
      received->security_mode = info.security_mode;
    }
    require_signatures = require_signatures_;
    const auto found = handlers_.find({received->interface_id, received->proc_id});
    if (found != handlers_.end()) {
      handler = found->second;
    } else {
      // An unknown call's error says whether its interface has any
      // handler (the first of them sorts at or after (interface, 0)).
      const auto first = handlers_.lower_bound({received->interface_id, 0});
      interface_known = first != handlers_.end() && first->first.first == received->interface_id;
    }
    if (const auto per_connection = connection_faults_.find(connection_id);
        !foreign && per_connection != connection_faults_.end()) {
      *fault = per_connection->second;
    } else {
      for (auto it = call_faults_.begin(); it != call_faults_.end(); ++it) {
        if (it->interface_id == 0 || it->interface_id == received->interface_id) {
          *fault = *it;
          call_faults_.erase(it);
          break;
        }
      }
    }
    received->sequence = request_count_++;
    if (recording_) {
      // The copies are for the record only; handlers read the views.
      requests_.push_back(*received);
      requests_.back().header = std::string(header_bytes);
      requests_.back().message = std::string(message);
    }
  }
  if (require_signatures && received->signature_check != SignatureCheck::kValid) {
    return Response::Error(pbrpc::AUTH_FAILED, "request signature missing or invalid");
  }
  if (handler != nullptr) {
    try {
      return (*handler)(Request{*received, message, data, std::move(data_view),
                                data_piece_crcs.empty() ? 0 : options_.data_piece_crc_bytes,
                                data_piece_crcs, answer_room, early_number});
    } catch (const std::exception& error) {
      return Response::Error(pbrpc::INTERNAL_SERVER_ERROR, error.what());
    }
  }
  if (interface_known) return Response::Error(pbrpc::INVALID_PROC_ID, "unknown procedure");
  return Response::Error(pbrpc::INVALID_INTERFACE_ID, "unknown interface");
}

RpcServer::Impl::Impl(ServerOptions options)
    : options_(std::move(options)), work_(asio::make_work_guard(io_)) {
  CHECK(!options_.addresses.empty()) << "a server needs an address";
  if (options_.tls) MakeSslContext();
  if (options_.connection_threads > 1) {
    for (int i = 0; i < options_.connection_threads; ++i) {
      connection_threads_.push_back(std::make_unique<ConnectionThread>());
    }
  }
  uint16_t port = options_.port;
  for (const std::string& address : options_.addresses) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    const auto ip = asio::ip::make_address(address);
    acceptor->open(ip.is_v6() ? tcp::v6() : tcp::v4());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    // The same port number on every address, so that one target's endpoints
    // differ only in their address; a taken port falls back to a free one.
    asio::error_code error;
    acceptor->bind(tcp::endpoint(ip, port), error);
    THROW_UNLESS(!error || options_.port == 0,
                 "cannot listen on " << address << ":" << port << ": " << error.message());
    if (error) acceptor->bind(tcp::endpoint(ip, 0));
    acceptor->listen();
    const uint16_t bound = acceptor->local_endpoint().port();
    if (port == 0) port = bound;
    endpoints_.push_back(Endpoint{address, bound});
    acceptors_.push_back(std::move(acceptor));
  }
  if (options_.ping_responder) {
    for (const Endpoint& endpoint : endpoints_) {
      ping_responders_.push_back(std::make_unique<PingResponder>(endpoint.address, endpoint.port));
    }
  }
}

RpcServer::Impl::~Impl() {
  Stop();
  if (ssl_context_ != nullptr) SSL_CTX_free(ssl_context_);
}

void RpcServer::Impl::MakeSslContext() {
  const TlsServerConfig& tls = *options_.tls;
  CHECK(tls.mode == SecurityMode::kAuthenticate || tls.mode == SecurityMode::kNegotiate)
      << "TLS needs the Authenticate or the Negotiate mode";
  ssl_context_ = SSL_CTX_new(TLS_server_method());
  CHECK(ssl_context_ != nullptr) << OpenSslErrorText();
  SSL_CTX_set_min_proto_version(ssl_context_, TLS1_2_VERSION);
  if (!tls.allow_tls13) SSL_CTX_set_max_proto_version(ssl_context_, TLS1_2_VERSION);
  // Nothing may follow the handshake on the wire: in the modes that go on
  // without TLS, a session ticket would land in the middle of the RPC bytes.
  SSL_CTX_set_num_tickets(ssl_context_, 0);
  SSL_CTX_set_options(ssl_context_, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ssl_context_, SSL_SESS_CACHE_OFF);
  CHECK(SSL_CTX_set_cipher_list(ssl_context_, tls.cipher_list.c_str()) == 1)
      << tls.cipher_list << ": " << OpenSslErrorText();
  UniqueX509 certificate = ReadCertificatePem(tls.certificate_pem);
  UniqueKey key = ReadPrivateKeyPem(tls.private_key_pem);
  CHECK(certificate && key) << "server certificate or key does not parse";
  CHECK(SSL_CTX_use_certificate(ssl_context_, certificate.get()) == 1) << OpenSslErrorText();
  CHECK(SSL_CTX_use_PrivateKey(ssl_context_, key.get()) == 1) << OpenSslErrorText();
  if (!tls.ca_pem.empty()) {
    UniqueX509 ca = ReadCertificatePem(tls.ca_pem);
    CHECK(ca) << "CA certificate does not parse";
    CHECK(X509_STORE_add_cert(SSL_CTX_get_cert_store(ssl_context_), ca.get()) == 1)
        << OpenSslErrorText();
  }
  SSL_CTX_set_verify(ssl_context_,
                     tls.require_client_certificate
                         ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                         : SSL_VERIFY_NONE,
                     nullptr);
}

namespace {

void RunIoContext(asio::io_context* io) {
  // Writes through OpenSSL use write(2): a client gone away must fail the
  // write with EPIPE, not end the test process with SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  io->run();
}

// `socket`'s descriptor as a socket of `io`; closed when it cannot be
// handed over.
tcp::socket RehomeSocket(tcp::socket socket, asio::io_context& io) {
  asio::error_code error;
  const tcp::endpoint local = socket.local_endpoint(error);
  if (error) return tcp::socket(io);
  const tcp::socket::native_handle_type descriptor = socket.release(error);
  if (error) return tcp::socket(io);
  tcp::socket rehomed(io);
  rehomed.assign(local.protocol(), descriptor, error);
  if (error) ::close(descriptor);
  return rehomed;
}

}  // namespace

void RpcServer::Impl::Start() {
  for (size_t i = 0; i < acceptors_.size(); ++i) Accept(i);
  thread_ = std::thread(RunIoContext, &io_);
}

void RpcServer::Impl::Stop() {
  if (!thread_.joinable()) return;
  // No connection comes after this; each open one closes on its own thread.
  RunOnIoThread([this] { CloseAcceptors(); });
  for (const std::shared_ptr<ServerConnection>& connection : AllConnections()) {
    RunOn(connection->io(), [&connection] { connection->Close("server stopped"); });
  }
  work_.reset();
  io_.stop();
  thread_.join();
  // No thread starts after the I/O thread's end.
  const size_t started = started_connection_threads_.load(std::memory_order_acquire);
  for (size_t i = 0; i < started; ++i) {
    ConnectionThread& connection_thread = *connection_threads_[i];
    connection_thread.work.reset();
    connection_thread.io.stop();
    connection_thread.thread.join();
  }
  std::vector<HeldResponse> held;
  {
    MutexLock lock(&held_mutex_);
    held.swap(held_responses_);
  }
  held.clear();
  MutexLock lock(&connections_mutex_);
  connections_.clear();
}

void RpcServer::Impl::RunOnIoThread(const std::function<void()>& work) { RunOn(io_, work); }

void RpcServer::Impl::RunOn(asio::io_context& io, const std::function<void()>& work) {
  // Stopped, or already there: nothing runs concurrently with the caller
  // on that thread.
  if (!thread_.joinable() || io.get_executor().running_in_this_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  asio::post(io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

asio::io_context& RpcServer::Impl::NextConnectionIo() {
  if (connection_threads_.empty()) return io_;
  const size_t index = next_connection_thread_;
  next_connection_thread_ = (index + 1) % connection_threads_.size();
  ConnectionThread& chosen = *connection_threads_[index];
  // The threads are chosen in turn from the first, so the one chosen is
  // either started or the next to start.
  if (index == started_connection_threads_.load(std::memory_order_relaxed)) {
    chosen.thread = std::thread(RunIoContext, &chosen.io);
    started_connection_threads_.store(index + 1, std::memory_order_release);
  }
  return chosen.io;
}

void RpcServer::Impl::HoldResponse(asio::io_context* io, size_t sequence,
                                   std::function<void()> send,
                                   std::shared_ptr<ServerConnection> connection) {
  MutexLock lock(&held_mutex_);
  held_responses_.push_back(HeldResponse{io, sequence, std::move(send), std::move(connection)});
}

std::vector<std::shared_ptr<ServerConnection>> RpcServer::Impl::AllConnections() {
  std::vector<std::shared_ptr<ServerConnection>> all;
  MutexLock lock(&connections_mutex_);
  all.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) all.push_back(connection);
  return all;
}

void RpcServer::Impl::Accept(size_t listener) {
  acceptors_[listener]->async_accept([this, listener](const asio::error_code& error, tcp::socket accepted) {
    if (error) return;  // closed at stop
    // The socket moves to the context of the thread that serves it, which
    // is chosen (and started) only now that a connection has come.
    asio::io_context& connection_io = NextConnectionIo();
    tcp::socket socket = &connection_io == &io_ ? std::move(accepted) : RehomeSocket(std::move(accepted), connection_io);
    if (!socket.is_open()) {
      Accept(listener);
      return;
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<ServerConnection>(this, connection_io, std::move(socket),
                                                         next_connection_id_++);
    AddConnection(connection);
    if (&connection_io == &io_) {
      connection->Start();
    } else {
      asio::post(connection_io, [connection] { connection->Start(); });
    }
    Accept(listener);
  });
}

void RpcServer::Impl::AddConnection(const std::shared_ptr<ServerConnection>& connection) {
  ConnectionInfo info = connection->Describe();
  if (options_.tls) info.security_mode = options_.tls->mode;
  // Both at once: a test that sees the connection in connections() and
  // then closes or stalls every connection must find this one, and a
  // close must find its info.
  MutexLock connections_lock(&connections_mutex_);
  {
    MutexLock lock(&mutex_);
    CHECK(connection_infos_.size() == connection->id());
    connection_infos_.push_back(std::move(info));
  }
  connections_[connection->id()] = connection;
}

std::shared_ptr<ServerConnection> RpcServer::Impl::OtherOpenConnection(uint64_t not_this) {
  MutexLock lock(&connections_mutex_);
  for (auto& [id, connection] : connections_) {
    if (id != not_this && !connection->closed()) return connection;
  }
  return nullptr;
}

RpcServer::RpcServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->Start();
}

RpcServer::~RpcServer() { impl_->Stop(); }

const std::vector<Endpoint>& RpcServer::endpoints() const { return impl_->endpoints_; }

PingResponder& RpcServer::ping(size_t endpoint_index) {
  CHECK(endpoint_index < impl_->ping_responders_.size())
      << "no ping responder for endpoint " << endpoint_index;
  return *impl_->ping_responders_[endpoint_index];
}

void RpcServer::Register(uint32_t interface_id, uint32_t proc_id, Handler handler) {
  MutexLock lock(&impl_->mutex_);
  impl_->handlers_[{interface_id, proc_id}] = std::make_shared<const Handler>(std::move(handler));
}

void RpcServer::Unregister(uint32_t interface_id, uint32_t proc_id) {
  Unregister(interface_id, std::span<const uint32_t>(&proc_id, 1));
}

void RpcServer::Unregister(uint32_t interface_id, std::span<const uint32_t> proc_ids) {
  {
    MutexLock lock(&impl_->mutex_);
    for (const uint32_t proc_id : proc_ids) impl_->handlers_.erase({interface_id, proc_id});
  }
  // Handlers run on the I/O thread or a connection thread: once this has
  // run on each, a call that took the handler before it was removed has
  // finished.
  impl_->RunOnIoThread([] {});
  for (asio::io_context* io : impl_->ConnectionContexts()) impl_->RunOn(*io, [] {});
}

void RpcServer::RegisterAccessKey(std::string key_id, std::string secret) {
  MutexLock lock(&impl_->mutex_);
  impl_->access_keys_[std::move(key_id)] = std::move(secret);
}

void RpcServer::SetRequireSignatures(bool required) {
  MutexLock lock(&impl_->mutex_);
  impl_->require_signatures_ = required;
}

void RpcServer::SetKeepAlivePeriod(std::chrono::milliseconds period) {
  MutexLock lock(&impl_->mutex_);
  impl_->keep_alive_period_ = period;
}

void RpcServer::AddCallFault(Fault fault) {
  MutexLock lock(&impl_->mutex_);
  impl_->call_faults_.push_back(fault);
}

void RpcServer::SetConnectionFault(uint64_t connection_id, Fault fault) {
  MutexLock lock(&impl_->mutex_);
  impl_->connection_faults_[connection_id] = fault;
}

void RpcServer::ReleaseHeldResponses() {
  // On each thread in turn, after what it is busy with (a call counted there
  // has been answered or held by then), the responses held there, in the
  // order they were held.  Only the requests counted before this call: an
  // answer that lets the client send its next request must not release
  // that one too while the release is still on its way to its thread.
  const size_t counted = request_count();
  const auto release_on = [this, counted](asio::io_context* io) {
    impl_->RunOn(*io, [this, io, counted] {
      std::vector<std::function<void()>> sends;
      std::vector<std::shared_ptr<ServerConnection>> corked;
      {
        MutexLock lock(&impl_->held_mutex_);
        auto& held = impl_->held_responses_;
        for (auto it = held.begin(); it != held.end();) {
          if (it->io != io || it->sequence >= counted) {
            ++it;
            continue;
          }
          sends.push_back(std::move(it->send));
          if (it->connection != nullptr &&
              std::find(corked.begin(), corked.end(), it->connection) == corked.end()) {
            corked.push_back(std::move(it->connection));
          }
          it = held.erase(it);
        }
      }
      // What goes to one connection leaves together, as the answers to one
      // receive do.
      for (const auto& connection : corked) connection->Cork();
      for (auto& send : sends) send();
      for (const auto& connection : corked) connection->Uncork();
    });
  };
  release_on(&impl_->io());
  for (asio::io_context* io : impl_->ConnectionContexts()) release_on(io);
}

void RpcServer::SendStalledRest(size_t bytes) {
  for (const std::shared_ptr<ServerConnection>& connection : impl_->AllConnections()) {
    impl_->RunOn(connection->io(), [&connection, bytes] { connection->SendStalledRest(bytes); });
  }
}

void RpcServer::CloseConnections() {
  for (const std::shared_ptr<ServerConnection>& connection : impl_->AllConnections()) {
    impl_->RunOn(connection->io(), [&connection] { connection->Close("closed by the test"); });
  }
}

void RpcServer::StopListening() {
  impl_->RunOnIoThread([this] { impl_->CloseAcceptors(); });
  CloseConnections();
}

std::vector<ReceivedRequest> RpcServer::requests() const {
  MutexLock lock(&impl_->mutex_);
  return impl_->requests_;
}

size_t RpcServer::request_count() const {
  MutexLock lock(&impl_->mutex_);
  return impl_->request_count_;
}

std::vector<ConnectionInfo> RpcServer::connections() const {
  MutexLock lock(&impl_->mutex_);
  return impl_->connection_infos_;
}

size_t RpcServer::empty_records_received() const {
  MutexLock lock(&impl_->mutex_);
  return impl_->empty_records_;
}

std::vector<std::string> RpcServer::protocol_errors() const {
  MutexLock lock(&impl_->mutex_);
  return impl_->protocol_errors_;
}

void RpcServer::DispatchRequest(std::string header_section, std::string message_section,
                                BufferView data, std::string peer_address, AnswerSink answer) {
  std::shared_ptr<Impl> impl = impl_;
  asio::post(impl->io(), [impl, header_section = std::move(header_section),
                          message_section = std::move(message_section), data = std::move(data),
                          peer_address = std::move(peer_address), answer = std::move(answer)] {
    const auto refuse = [&impl](const std::string& text) {
      MutexLock lock(&impl->mutex_);
      impl->protocol_errors_.push_back("foreign request: " + text);
    };
    std::string_view header_bytes;
    if (std::string error = CheckSection(header_section, &header_bytes); !error.empty()) {
      refuse("request header: " + error);
      return;
    }
    std::string_view message;
    if (!message_section.empty()) {
      if (std::string error = CheckSection(message_section, &message); !error.empty()) {
        refuse("request message: " + error);
        return;
      }
    }
    pbrpc::RPCHeader header;
    if (!header.ParseFromArray(header_bytes.data(), static_cast<int>(header_bytes.size())) ||
        header.message_type() != pbrpc::RPC_REQUEST || !header.has_request_header()) {
      refuse("record is no request");
      return;
    }
    ReceivedRequest received;
    received.peer_address = peer_address;
    const std::string_view bytes(data.empty() ? "" : data.get(), static_cast<size_t>(data.size()));
    Fault fault;
    Response response = impl->Serve(kForeignConnectionId, header, header_bytes, message, bytes, data,
                                    &received, &fault);
    if (fault.kind == FaultKind::kNone) fault.kind = response.fault;
    if (response.silent || fault.kind == FaultKind::kSilent) return;
    if (response.stream != nullptr) {
      response = Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "no server streams here");
    }
    const uint32_t call_id = received.call_id;
    for (const std::string& interim : response.interim_messages) {
      answer(BuildResponseRecord(call_id, std::nullopt, true, interim, {}), {});
    }
    const uint32_t answered_id =
        fault.kind == FaultKind::kUnknownCallId ? call_id + kForeignCallIdOffset : call_id;
    auto send_final = [answer, answered_id, response] {
      answer(BuildResponseRecord(answered_id, response.error, false, response.message,
                                 response.data, TotalSize(response.data_views)),
             response.data_views);
    };
    const auto delay = std::max(response.delay, fault.kind == FaultKind::kDelay
                                                    ? fault.delay
                                                    : std::chrono::milliseconds(0));
    if (response.hold_final) {
      impl->HoldResponse(&impl->io(), received.sequence, std::move(send_final));
    } else if (delay.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(impl->io(), delay);
      timer->async_wait([timer, send_final](const asio::error_code& error) {
        if (!error) send_final();
      });
    } else {
      send_final();
    }
  });
}

void RpcServer::SetRecording(bool on) {
  MutexLock lock(&impl_->mutex_);
  impl_->recording_ = on;
}

}  // namespace velmora::testcluster
