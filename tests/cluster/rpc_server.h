#pragma once

// The server core of the test cluster: a loopback stand-in for a cluster
// service that speaks the RPC wire protocol over TCP, optionally TLS.
//
// It listens on one or more loopback addresses (a free port, the same port
// number on every address where it can), reads records (marker, header and
// message sections with their checksum records, data), checks the checksums
// and, where a test asks, the request signature, dispatches by (interface id,
// procedure id) to the handlers a test registers and frames their answers:
// success, error responses, interim responses, data, and streams (a call
// held open that goes on sending interim responses, HeldCall).  It answers the client's
// empty record with empty records at a period the test sets, injects the
// faults a test scripts, and records every request header and every
// connection for assertions.  The answers to the requests that one receive
// brought are written together, with whatever else is queued for the
// connection, in one gathered write (in order; a single-byte write or one
// that closes the connection ends a batch).
//
// Thread safety: every public method may be called from any thread.  By
// default all network work runs on one I/O thread of the server's own;
// handlers run on it, one at a time.  With ServerOptions::connection_threads
// above one, each accepted connection is bound to one of that many threads
// of the server (in turn): a connection's reads, answers, timers and
// handlers run on its thread, in its order, while other connections are
// served at the same time, so that handlers must then be safe to run
// concurrently.  Accepting and requests from elsewhere (DispatchRequest)
// stay on the first thread.  Handlers run without any lock of the server
// held and must not block on the server (queries and settings are fine).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/buffer_view.h"
#include "threads/mutex.h"

namespace google::protobuf {
class MessageLite;
}

namespace velmora {
class BufferPool;
}  // namespace velmora

namespace velmora::testcluster {

// How a connection is secured, with the letters the client uses.
enum class SecurityMode : char {
  kPlaintext = 'P',
  // TLS handshake to authenticate both sides, then the RPC bytes travel on
  // the bare TCP socket.
  kAuthenticate = 'A',
  // TLS handshake; a cipher suite without encryption continues on the bare
  // socket, any other through TLS.
  kNegotiate = 'N',
};

struct TlsServerConfig {
  SecurityMode mode = SecurityMode::kNegotiate;
  std::string certificate_pem;
  std::string private_key_pem;
  // CA the client certificates must chain to.
  std::string ca_pem;
  // Mutual TLS: a client without a certificate the CA signed is refused.
  bool require_client_certificate = true;
  // TLS 1.2 suites.  Security level 0 admits the null-encryption suite next
  // to encrypting ones: the client picks which by what it offers.
  std::string cipher_list =
      "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:NULL-SHA256:@SECLEVEL=0";
  bool allow_tls13 = true;
};

struct ServerOptions {
  // Loopback addresses (127.0.0.0/8) to listen on; one endpoint each.
  std::vector<std::string> addresses = {"127.0.0.1"};
  // 0 (what tests use): a free port.  A fixed port, for manual runs, must be
  // free on every address.
  uint16_t port = 0;
  std::optional<TlsServerConfig> tls;
  // Also answer service pings over UDP on each endpoint's port.
  bool ping_responder = false;
  // Where request records are read into (not owned; it must outlive the
  // server and every view a handler kept of a request's data).  Null:
  // standalone heap buffers.
  BufferPool* record_pool = nullptr;
  // Threads that serve connections (see the thread-safety note above); 1:
  // every connection on the server's one I/O thread.
  int connection_threads = 1;
  // Above 0: while the rest of a request larger than a read chunk arrives
  // on the bare socket, the CRC-32C of each whole piece of this many bytes
  // of its data (from the data's start) is computed between the receives,
  // so that a handler that checks its data's checksums finds them done when
  // the last bytes come (Request::data_piece_crcs).  0: none.
  int64_t data_piece_crc_bytes = 0;
  // With data_piece_crc_bytes: asked once a request's header and message
  // are in, with the message's bytes (its checksum record left out, not yet
  // checked), whether its pieces are worth checksumming; false leaves them
  // to the handler.  Only a hint: a handler computes what it misses.  None:
  // every such request gets them.
  std::function<bool(std::string_view message)> data_piece_crcs_wanted;
  // Told, on the connection's thread, about a request larger than a read
  // chunk as soon as its header and message are in, while its data is
  // still on its way: the request's number (Request::early_number), the
  // view of the buffer it is received into (which a receiver that works on
  // the message elsewhere keeps while it does), and its message's bytes
  // (the checksum record left out, not yet checked).  So a handler's work
  // on the message (parsing it) may run beside the receive.  Work done here
  // may be used only for the request of that number, once its handler runs
  // (its checksums held); a request that never gets that far is simply not
  // handled.
  std::function<void(uint64_t early_number, const BufferView& record, std::string_view message)>
      message_arrived;
};

struct Endpoint {
  std::string address;
  uint16_t port = 0;
  // Reached over RDMA (the in-process RDMA endpoint on this port): a
  // resolver that knows the endpoint by name answers it as an RDMA one.
  bool rdma = false;
  std::string ToString() const { return address + ":" + std::to_string(port); }
};

enum class SignatureCheck { kUnsigned, kValid, kInvalid, kUnknownKey };

// One request as received: the header's fields that tests look at most, the
// whole header for the rest, and where it came from.
struct ReceivedRequest {
  uint64_t connection_id = 0;
  std::string peer_address;
  uint16_t peer_port = 0;
  SecurityMode security_mode = SecurityMode::kPlaintext;

  uint32_t call_id = 0;
  int64_t request_id = 0;
  bool has_request_id = false;
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;
  std::string rpc_target;
  int32_t priority = 0;
  bool has_priority = false;
  int64_t timestamp_s = 0;
  int64_t estimated_response_data_size = 0;
  // The number of requests the server had counted before this one.
  size_t sequence = 0;
  // The delegation credentials, serialized (empty when absent).
  bool has_credentials = false;
  std::string credentials;
  std::string username;
  std::string access_key_id;
  std::string signature;
  SignatureCheck signature_check = SignatureCheck::kUnsigned;
  // The serialized RPC header without its checksum record.
  std::string header;
  // The request message without its checksum record.
  std::string message;
  uint64_t data_size = 0;
};

// The memory of earlier answers' message and list of data views: a handler
// that builds its answer in it (Request::TakeAnswerRoom, both moved into
// its Response) allocates nothing for them from call to call, since the
// server core takes them back from the Response once the answer is framed
// and written.
struct AnswerRoom {
  std::string message;
  std::vector<BufferView> data_views;
};

struct Request {
  const ReceivedRequest& info;
  std::string_view message;
  std::string_view data;
  // The same data as a view of the record's buffer: a handler may keep it
  // (or views of it) instead of copying the bytes.
  BufferView data_view;
  // With ServerOptions::data_piece_crc_bytes: that size, and the CRC-32C of
  // the data's first whole pieces of it, in order, valid during the
  // handler's call (none for a request that fit a read chunk or came
  // through TLS: a handler computes what it misses).
  int64_t data_piece_bytes = 0;
  std::span<const uint32_t> data_piece_crcs;
  // The memory earlier answers on the connection left (AnswerRoom); null
  // where the request came another way (DispatchRequest).
  AnswerRoom* answer_room = nullptr;
  // Above 0: the number under which ServerOptions::message_arrived was
  // told about this request's message; no number is used twice in the
  // process, whatever server told it.  0: it was not told.
  uint64_t early_number = 0;

  // *answer_room's message and list of views, emptied (their memory kept),
  // or empty ones.
  AnswerRoom TakeAnswerRoom() const;
};

struct ErrorReply {
  // An ErrorType value (INTERNAL_SERVER_ERROR by default); any other number
  // goes on the wire as it is.
  int32_t error_type = 5;
  // POSIXErrno value; 0 leaves the field out.
  int32_t posix_errno = 0;
  std::string message;
  std::string debug_info;
  std::string redirect_target;
};

enum class FaultKind {
  kNone,
  kSilent,             // no answer (connection fault: no keep-alives either)
  kDelay,              // answer after `delay`
  kCloseMidRecord,     // write half the record, then close
  kCorruptHeaderCrc,   // flip a bit of the header's checksum
  kCorruptMessageCrc,  // flip a bit of the message's checksum
  kHttpReply,          // an HTTP error reply instead of a record, then close
  kBadVersion,         // marker version 1
  kUnknownCallId,      // answer under a call id the client never used
  kOtherConnection,    // answer on another open connection of this server
  kHugeLengths,        // a marker announcing the largest lengths, nothing after
  kSingleByteWrites,   // the record one byte per write
  kGiantRecord,        // a marker announcing a 1 GiB record (within the client's
                       // limit), then close
  kStallMidRecord,     // the marker and the record's first 10 bytes (`count`
                       // bytes when given), then nothing more on the
                       // connection (it stays open) until SendStalledRest
  kUnsolicitedFirst,   // `count` answers under call ids the client never
                       // used, then the answer
};

class HeldCall;

// What a handler answers.
struct Response {
  // Interim responses sent before the final one, each with this message.
  std::vector<std::string> interim_messages;
  std::optional<ErrorReply> error;
  std::string message;
  std::string data;
  // More data after `data`, sent from these views without a copy (they keep
  // their buffers until written).
  std::vector<BufferView> data_views;
  // A fault of the server core for this answer alone (a call fault the test
  // scripted on the server wins).
  FaultKind fault = FaultKind::kNone;
  // Keep the final response back until the test calls ReleaseHeldResponses
  // (interims go out at once): an explicit sync point for streaming calls.
  bool hold_final = false;
  // Never answer.
  bool silent = false;
  // Send the final response this long after the call arrived.
  std::chrono::milliseconds delay{0};
  // Keeps the call open as a server stream: after `interim_messages`
  // nothing more goes out until `stream` sends further interim responses
  // and finally the last answer (the rest of this response is unused).
  std::shared_ptr<HeldCall> stream;

  static Response Of(const google::protobuf::MessageLite& message, std::string data = {});
  static Response Error(int32_t error_type, std::string message = {}, int32_t posix_errno = 0);
  static Response Redirect(std::string target);
};

using Handler = std::function<Response(const Request&)>;

class ServerConnection;

// A call that its handler keeps open (Response::stream): the handler, or any
// thread later, sends further interim responses through it and ends it with
// a final answer, in the order they are given.  What it is given before the
// server core took the call goes out right after the handler's own interim
// responses.  It serves one call.
//
// Thread safety: any thread; it never calls back into its user.
class HeldCall {
 public:
  HeldCall();
  ~HeldCall();
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  // Sends an interim response with `message`.  False once the call ended or
  // its connection closed: nothing is sent.
  bool PushInterim(std::string message);
  // Ends the call with `final`, sent as a handler's answer is (its interim
  // messages first; its fault, delay and hold_final apply).  Later pushes
  // are refused.  False when the call had ended already.
  bool Finish(Response final);
  // Neither finished nor cut off by its connection's end.
  bool open() const;

 private:
  friend class ServerConnection;
  enum class State { kWaiting, kOpen, kEnded };

  mutable Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::kWaiting;
  // Given before the server core took the call.
  std::vector<std::string> early_interims_ GUARDED_BY(mutex_);
  std::optional<Response> early_final_ GUARDED_BY(mutex_);
  uint32_t call_id_ GUARDED_BY(mutex_) = 0;
  // While open: runs work on the connection's I/O thread, unless the
  // connection has gone by then.
  std::function<void(std::function<void(ServerConnection&)>)> post_ GUARDED_BY(mutex_);
};

struct Fault {
  FaultKind kind = FaultKind::kNone;
  std::chrono::milliseconds delay{0};
  // Only calls of this interface take the fault (0: any).
  uint32_t interface_id = 0;
  // Repetitions, for the faults that say so.
  int count = 0;
};

struct ConnectionInfo {
  uint64_t id = 0;
  std::string peer_address;
  uint16_t peer_port = 0;
  Endpoint local;
  SecurityMode security_mode = SecurityMode::kPlaintext;
  bool data_encrypted = false;
  std::string cipher;
  // Subject of the client's certificate, one-line form (empty: none).
  std::string peer_certificate_subject;
  bool open = true;
  // Why the server closed or refused it (empty while open or when the peer
  // closed).
  std::string close_reason;
};

class PingResponder;

class RpcServer {
 public:
  explicit RpcServer(ServerOptions options = {});
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  const std::vector<Endpoint>& endpoints() const;
  // The first endpoint.
  const Endpoint& endpoint() const { return endpoints().front(); }
  // The ping responder of an endpoint; ServerOptions::ping_responder must be set.
  PingResponder& ping(size_t endpoint_index = 0);

  // Handlers, replacing any earlier one for the same ids.  A call to an
  // unknown interface is answered INVALID_INTERFACE_ID, to an unknown
  // procedure of a known one INVALID_PROC_ID.
  void Register(uint32_t interface_id, uint32_t proc_id, Handler handler);
  // Removes a handler and returns once no call of it is running any more, so
  // that what the handler uses may go.  Not from inside a handler.
  void Unregister(uint32_t interface_id, uint32_t proc_id);
  // The same for several procedures of one interface, with one wait on each
  // thread for all of them.
  void Unregister(uint32_t interface_id, std::span<const uint32_t> proc_ids);

  // Request signatures: keys by access key id.  With signatures required, a
  // request whose signature is missing or does not verify is answered
  // AUTH_FAILED; otherwise the check is only recorded.
  void RegisterAccessKey(std::string key_id, std::string secret);
  void SetRequireSignatures(bool required);

  // Empty records sent to a connection, once its client has sent one, every
  // `period`; zero (the default) never.
  void SetKeepAlivePeriod(std::chrono::milliseconds period);

  // Faults.  A call fault is taken by the next matching call, in the order
  // added; a connection fault applies to every call on the connection with
  // that index (connections are numbered from 0 in accept order, also those
  // accepted later).
  void AddCallFault(Fault fault);
  void SetConnectionFault(uint64_t connection_id, Fault fault);

  // Sends the final responses kept back with Response::hold_final of the
  // requests counted so far, in the order they were held, those of one
  // connection in one gathered write; a request that arrives while the
  // release goes from thread to thread keeps its response held for the
  // next release.
  void ReleaseHeldResponses();
  // On every connection stalled by kStallMidRecord: sends the next `bytes`
  // of the stalled record (all that is left when 0), and once it is all
  // out, the connection answers again.  Returns when that is queued.
  void SendStalledRest(size_t bytes = 0);
  // Closes every open connection from the server's side.
  void CloseConnections();
  // Closes the listening sockets and every connection, as a process that
  // died: later connects are refused.
  void StopListening();

  // Observations.
  std::vector<ReceivedRequest> requests() const;
  size_t request_count() const;
  std::vector<ConnectionInfo> connections() const;
  size_t empty_records_received() const;
  // Records refused for a framing, checksum or parse fault, as texts.
  std::vector<std::string> protocol_errors() const;
  // Keeps request messages and headers only while true (default); counts go on.
  void SetRecording(bool on);

  // Requests that reach the server another way than its TCP connections
  // (the in-process RDMA endpoint).  One record of such a request's answer:
  // the record up to the end of its inline data, and the views of the data
  // that follow it.
  using AnswerSink = std::function<void(std::string record, std::vector<BufferView> more_data)>;
  static constexpr uint64_t kForeignConnectionId = ~uint64_t{0};
  // Checks, records (under kForeignConnectionId, from `peer_address`) and
  // answers the request whose header and message sections (each with its
  // checksum record) and data are given, with the registered handlers and
  // the call faults, exactly as over TCP and on the I/O thread; `answer`
  // receives each record of the answer in order, interim responses first,
  // and nothing for a silent one.  A record that is no valid request counts
  // as a protocol error and gets no answer.  Streams (HeldCall) are
  // answered with an error.
  void DispatchRequest(std::string header_section, std::string message_section, BufferView data,
                       std::string peer_address, AnswerSink answer);

 private:
  friend class ServerConnection;
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testcluster
