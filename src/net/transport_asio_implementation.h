#pragma once

// TransportAsioImplementation: the TCP/TLS transport.  It resolves its
// target, connects a socket channel made by its AsioService (TLS whenever
// the TLS settings are enabled), writes batches of requests with one
// gathering write, and reads records off the stream into pooled buffers,
// handing each to the receive handler as header, message and data views.
//
// Reading: a chain of reads runs from a successful connect until the first
// read error.  On a plain connection each read waits for readability and
// then receives without waiting; while the I/O thread waits, a caller
// blocked on one of the connection's requests may take the reading over
// (ReadForWaiter): it waits on the socket itself, receives, runs the chain
// (every record to the receive handler, as the I/O thread would) and gives
// the role back; when what it runs between two receives waits for another
// call on the same connection, that wait reads on on the same thread and
// the outer read keeps the role.  A TLS connection reads on its I/O thread only.  Records that fit into a read chunk
// ("transport_asio_chunk_read_size", at least 4096 bytes) are cut out of it
// without copying; a larger one is read into one buffer of its size, which
// grows with the record's bytes beyond a bounded reserve (record_buffer.h).
// The rest of a record, or of its marker, is fetched by asynchronous reads:
// no I/O thread waits for a peer's bytes, and BegunRecordWaitingSinceNs
// tells the owner since when a begun record has not moved.  On a plain
// socket, whoever waits for the rest of a large begun record (the I/O
// thread or a waiting caller) waits with the socket's receive low-water
// mark at the rest, so that it wakes once the rest is in rather than at
// each burst; the mark is one byte again before any other wait.  Under a
// mark, bytes queued on the socket since the owner's last look count as
// the record's progress.  After a read
// that filled its chunk, data already waiting on a plain socket is drained
// with synchronous reads; while the connection is busy for longer than
// "transport_asio_high_throughput_ns" the deliveries are posted to the I/O
// context instead of running inline.  A connection's handlers all run on
// the service loop it was bound to when it was made.
//
// Sending: a synchronous send on a plain socket is written on the calling
// thread under the transport's mutex with one non-blocking gathering send;
// what the socket does not take goes out through the I/O thread while the
// caller waits (a worker thread does not wait: its send completes later).
// When the sending thread waits for every call in flight, and wrote them
// itself (SyncSendSoleRequests), the readiness wait is held for it before
// the bytes go out: the server often answers before the sender reaches its
// wait, and the answer would otherwise wake the I/O thread, a thread hop.
// So is it for a reading caller whose slice of waiting ends with its call
// still owed: it comes straight back to read.
// Another write, the reader role taken, a call failed elsewhere
// (WakeReadingCaller), a reset or close and the owner's periodic check
// (ReleaseReadKeptForSender) let the hold go, so that a late sender leaves
// its answer to the I/O thread.  A record whose
// marker announces more than "transport_asio_max_record_size" bytes fails
// the connection.
//
// Connecting: an attempt connects only the channel it began with, and only
// while the transport is open; a reset or close before its connect starts
// (also one from the owner's resolved callback) ends it with
// CONNECTION_CLOSED "Connection closed", and the channel let go of is never
// connected.
//
// Lifetime: every asynchronous operation holds the transport's shared state
// (a readiness wait holds its channel's read side, which finds the state gone
// if it is), so nothing a pending handler touches is freed before it has run.
// A caller reading for itself holds the state and its channel; a reset or
// close meanwhile only shuts that channel down, and the caller closes it.  Close
// (also by the destructor) shuts the connection down and waits, bounded, for
// pending operations to finish, except on one of the service's own I/O
// threads, where it never waits.  Once the transport is destroyed no
// callback of its owner is called any more.
//
// The owner must keep the AsioService alive beyond this transport, and must
// not let go of the service's last reference on one of its I/O threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "net/target_descriptor.h"
#include "net/transport_interface.h"

namespace velmora::rpc {

// "transport_asio_max_record_size": the largest record (header, message and
// data bytes) a connection accepts from a server, also read by the older
// client connection.
extern GlobalConstant<uint64_t> transport_asio_max_record_size;

// The size of the pooled chunks both network clients read into:
// "transport_asio_chunk_read_size", never below 4096 bytes.
int64_t ReadChunkSize();

class AsioService;

class TransportAsioImplementation : public TransportInterface {
 public:
  // A transport with a fresh, unconnected channel.  `connect_timeout_s`
  // bounds each connect attempt (0: it times out at once).
  TransportAsioImplementation(std::shared_ptr<AsioService> service,
                              const TargetDescriptor& target, int32_t connect_timeout_s);
  ~TransportAsioImplementation() override;
  TransportAsioImplementation(const TransportAsioImplementation&) = delete;
  TransportAsioImplementation& operator=(const TransportAsioImplementation&) = delete;

  void AsyncConnect(ConnectCallback connected, ResolvedCallback resolved,
                    int64_t generation) override;
  void AsyncSendRequest(std::vector<uint32_t> call_ids, Requests requests,
                        SendCallback done) override;
  // Writes on the calling thread and calls `done` before returning, unless
  // another sender is writing (the batch then waits for it, which writes it
  // next) or the calling thread is one of the service's I/O threads (which
  // never wait on a socket: the batch is written asynchronously).
  void SyncSendRequest(std::vector<uint32_t> call_ids, Requests requests,
                       SendCallback done) override;
  // The same; on a plain connection, a calling thread that waits for each
  // of the requests holds the readiness wait for itself before writing.
  void SyncSendSoleRequests(std::vector<uint32_t> call_ids, Requests requests,
                            SendCallback done) override;
  void ReleaseReadKeptForSender() override;
  // Sends the empty record as a batch of the send path: in order with every
  // other send, whichever thread sends first, never mixing bytes with one.
  // A plain channel writes it on the calling thread when nobody else writes
  // (one send that never waits; the rest, if any, follows asynchronously),
  // a TLS channel through its asynchronous write; behind another sender it
  // is queued, and that sender writes it next.  Never waits.  Success means
  // written or on its way in order.  A reset or close either comes after
  // the record or fails it with an error ("No socket" when it came before
  // the channel was taken, "Connection closed" when during the write); the
  // descriptor's number is never another socket's while the write may
  // still use it.
  std::expected<void, std::string> SendEmptyRPC() override;
  void SetReceiveHandler(ReceiveHandler handler) override;
  // Calls `done` on the calling thread before returning.
  void AsyncReset(int64_t* generation, DoneCallback done) override;
  // Calls `done` on the calling thread before returning.
  void AsyncClose(DoneCallback done) override;

  std::string GetName() const override;
  std::expected<std::string, std::string> GetEndpointAddress() const override;
  std::expected<uint16_t, std::string> GetEndpointPort() const override;
  std::expected<std::string, std::string> GetRemoteAddress() const override;
  std::expected<uint16_t, std::string> GetRemotePort() const override;
  std::expected<std::string, std::string> GetLocalAddress() const override;
  std::expected<uint16_t, std::string> GetLocalPort() const override;
  std::expected<std::string, std::string> GetSocketId() const override;
  std::expected<ChannelSecurityInformation, std::string> GetChannelSecurityInformation()
      const override;
  bool SupportsConcurrentSends() const override { return false; }
  int64_t BegunRecordWaitingSinceNs() const override;
  // Plain TCP only: a TLS connection reads on its I/O thread (its records
  // are decrypted by the channel there).
  bool LendsReaderRole() const override { return lends_reader_role_; }
  bool ReadForWaiter(FunctionRef<bool()> done, int64_t timeout_ms) override;
  void WakeReadingCaller() override;
  bool ThisThreadReads() const override;
  bool PostWork(std::function<void()> work) override {
    PostAsioWork(std::move(work));
    return true;
  }

  // How many callers hold the reader role of a transport now, process-wide
  // (for tests).
  static int64_t CallersReadingNow();

  // Tests only: runs on the writing thread between taking the channel and
  // writing on it, with the transport's mutex released and the `writing`
  // role held: inside a plain channel's send, and before SendEmptyRPC's
  // record on either channel.
  static inline std::function<void()> send_window_hook_for_testing;
  // Tests only: runs on a reading caller that has cut a record while an
  // earlier one is still being delivered elsewhere, just before it waits
  // for that delivery to end (under the delivery lock: it must not wait
  // for a delivery itself).
  static inline std::function<void()> turn_wait_hook_for_testing;

  // Runs `work` once on an I/O thread.
  void PostAsioWork(std::function<void()> work);

  // The number of asynchronous operations begun and not finished.
  int32_t outstanding_operations() const;

  // What the transport's parts share with their pending handlers.
  struct State;

 protected:
  // The body of both sends: on the calling thread (`blocking`) or through
  // the I/O context; `sole`: the batch holds every call in flight.
  void SendRequest(std::vector<uint32_t> call_ids, Requests requests, SendCallback done,
                   bool blocking, bool sole = false);

 private:
  void Close();

  const std::shared_ptr<AsioService> service_;
  const std::shared_ptr<State> state_;
  bool lends_reader_role_ = false;
};

}  // namespace velmora::rpc
