#pragma once

// TransportInterface: the byte transport under one logical connection of the
// RPC client.  A connection handle owns exactly one transport and drives it
// to connect to its target, send batches of serialised requests, receive
// response records, reset after errors and close.  Implemented over TCP and
// TLS by TransportAsioImplementation (and TransportDummyImplementation), and
// over RDMA queue pairs by the queue-pair transport.
//
// Every callback carries a TransportError and a text; send and receive
// callbacks also carry the transport's reset generation, by which the owner
// tells reports of an older incarnation apart (AsyncReset raises it).
//
// Thread safety: every operation may be called from any thread; callbacks
// run on the transport's I/O threads unless an operation says otherwise.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "base/vl_vector.h"
#include "net/buffer_view.h"
#include "net/channel_security.h"

namespace velmora {
class TraceEventList;
}  // namespace velmora

namespace velmora::rpc {

class ClientRequest;

class TransportInterface {
 public:
  enum TransportError : int32_t {
    NO_ERROR = 0,
    // The transport is closed, the operation was aborted, or the connection
    // was lost.
    CONNECTION_CLOSED = 1,
    // Name resolution, connect or socket failure.
    CONNECTION_FAILED = 2,
    CONNECT_TIMED_OUT = 4,
    // A TLS failure (handshake, certificates, a suite that does not encrypt
    // where it must); the text is the TLS library's.
    TLS_ERROR = 5,
  };
  // Passed with every received record by transports that do not number
  // their responses.
  static constexpr int32_t NO_RESPONSE_NUMBER = -1;

  using Requests = vl::vector<std::shared_ptr<ClientRequest>>;
  using ConnectCallback = std::function<void(TransportError error, const std::string& text)>;
  using ResolvedCallback = std::function<void()>;
  // Move-only, so that an owner's completion holding a weak reference and a
  // count is stored inline, without an allocation per send.
  using SendCallback =
      std::move_only_function<void(const std::vector<uint32_t>& call_ids, TransportError error,
                                   const std::string& text, int64_t generation) const>;
  // One call per received record, in stream order (an empty header view is
  // a keep-alive), and one call with empty views when the connection fails.
  // The handler may keep the views (they hold their buffers) but not the
  // trace list, which may be null.
  using ReceiveHandler = std::function<void(
      TransportError error, const std::string& text, BufferView header, BufferView message,
      BufferView data, int64_t generation, int32_t response_number, TraceEventList* trace)>;
  using DoneCallback = std::function<void()>;

  virtual ~TransportInterface();

  // A batch's storage, kept by each thread for its next batch: the owner
  // takes it to gather a batch, and the transport gives it back once the
  // batch's send has completed (its requests released), so that a
  // connection written one call at a time allocates no vectors per call.
  // Bounded, so that one very wide batch does not stay held.  Taking leaves
  // both empty (with whatever capacity was kept).
  static void TakeSpareBatch(std::vector<uint32_t>* call_ids, Requests* requests);
  static void KeepSpareBatch(std::vector<uint32_t> call_ids, Requests requests);

  // Resolves the target, calls `resolved` once the address of the attempt is
  // known, connects, then calls `connected`.  `generation` is the owner's
  // count of connects, for transports that keep it; the owner binds it into
  // `connected` as well.
  virtual void AsyncConnect(ConnectCallback connected, ResolvedCallback resolved,
                            int64_t generation) = 0;
  // Writes the send buffers of `requests`, in order, as one batch; `done`
  // is called once for the batch with `call_ids` (one per request).
  virtual void AsyncSendRequest(std::vector<uint32_t> call_ids, Requests requests,
                                SendCallback done) = 0;
  // The same; a transport that can writes on the calling thread and calls
  // `done` there before returning.
  virtual void SyncSendRequest(std::vector<uint32_t> call_ids, Requests requests,
                               SendCallback done) = 0;
  // SyncSendRequest for a batch that holds every call in flight on the
  // connection: a transport whose waiting callers read for themselves may
  // keep the answer's readiness for the sending thread when that thread
  // waits for each of the requests (ClientRequest::waiting_thread), so that
  // an answer that arrives before the sender reads wakes nobody.
  virtual void SyncSendSoleRequests(std::vector<uint32_t> call_ids, Requests requests,
                                    SendCallback done) {
    SyncSendRequest(std::move(call_ids), std::move(requests), std::move(done));
  }
  // The owner's periodic check: readiness kept for a sender that has not
  // come to read is the I/O thread's again.
  virtual void ReleaseReadKeptForSender() {}
  // Writes an empty record, which asks the server for keep-alives.
  virtual std::expected<void, std::string> SendEmptyRPC() = 0;
  // Set once, before the first connect.
  virtual void SetReceiveHandler(ReceiveHandler handler) = 0;
  // Raises the reset generation (stored through `generation`), drops the
  // connection so that pending operations fail with the old generation, and
  // calls `done`.
  virtual void AsyncReset(int64_t* generation, DoneCallback done) = 0;
  // Closes for good and calls `done`.
  virtual void AsyncClose(DoneCallback done) = 0;

  // "host:port" of the target.
  virtual std::string GetName() const = 0;
  // The address and port of the current connect attempt's endpoint.
  virtual std::expected<std::string, std::string> GetEndpointAddress() const = 0;
  virtual std::expected<uint16_t, std::string> GetEndpointPort() const = 0;
  // Of the connection itself.
  virtual std::expected<std::string, std::string> GetRemoteAddress() const = 0;
  virtual std::expected<uint16_t, std::string> GetRemotePort() const = 0;
  virtual std::expected<std::string, std::string> GetLocalAddress() const = 0;
  virtual std::expected<uint16_t, std::string> GetLocalPort() const = 0;
  virtual std::expected<std::string, std::string> GetSocketId() const = 0;
  virtual std::expected<ChannelSecurityInformation, std::string> GetChannelSecurityInformation()
      const = 0;
  // Whether several sends may be in progress at once.
  virtual bool SupportsConcurrentSends() const = 0;
  // When a record the peer has begun to send last made progress (steady
  // coarse clock, ns), or 0 while no record is begun: the owner fails a
  // connection whose record stopped arriving, whatever it has outstanding.
  // A transport that never waits for the rest of a record answers 0.
  virtual int64_t BegunRecordWaitingSinceNs() const { return 0; }

  // The waiting caller's reader role.  Whether a caller blocked on one of
  // this transport's requests may read for itself (ReadForWaiter); a
  // transport that never lends the role answers false.
  virtual bool LendsReaderRole() const { return false; }
  // When nobody reads the connection (the transport waits for its next
  // bytes), takes the reader role on the calling thread and receives until
  // `done` returns true (tested before every wait and after every wake),
  // the connection fails, or `timeout_ms` passed; every record read goes to
  // the receive handler exactly as on the I/O thread, then the I/O thread
  // waits for the next bytes again.  False, at once, when the role cannot be
  // taken.  Never on one of the transport's I/O threads.
  virtual bool ReadForWaiter(FunctionRef<bool()> /*done*/, int64_t /*timeout_ms*/) {
    return false;
  }
  // Wakes the caller that holds the reader role, if any, so that it asks
  // `done` again (a request completed elsewhere).
  virtual void WakeReadingCaller() {}
  // Whether the calling thread holds the reader role already, further out
  // on its stack (what it runs between two receives waits for a call).
  virtual bool ThisThreadReads() const { return false; }
  // Runs `work` once on one of the transport's I/O threads; false (and
  // `work` dropped) when the transport has no thread to offer.
  virtual bool PostWork(std::function<void()> /*work*/) { return false; }
};

}  // namespace velmora::rpc
