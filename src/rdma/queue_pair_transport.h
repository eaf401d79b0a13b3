#pragma once

// QueuePairTransport: the RPC transport (rpc::TransportInterface) of one
// connection handle over one client queue pair.  The handle drives it as it
// drives a socket transport: connect, send batches, reset after errors,
// close; the queue pair calls back into it with every response, every
// connection error and the end of every drain.
//
// Connecting is an ordinary RPC: VerbsService.connectQueuePair, sent
// through the owning client's channel factory to "direct:host:port" of the
// target, carries this queue pair's address and brings back the address of
// the queue pair the server made for it.  An error answer, an answer
// without a usable address, or a queue pair that cannot be moved to the
// peer fail the attempt (status CONNECTION_FAILED); an answer that a reset
// overtook is reported as aborted (CONNECTION_CLOSED).
//
//   QueuePairTransport transport(&client, queue_pair, key);
//   handle = ConnectionHandle::Create(..., std::move(transport), ...);
//
// Sends post on the calling thread (a verbs post is no system call), and
// several may run at once (one at a time on a FIFO connection); every completion (send or response) arrives on
// the completion thread that handled it.  Metrics:
// "/rpc_client/rdma/connection_attempts", ".../connection_established",
// ".../connect_latency".
//
// Thread safety: the handle serialises connect, reset and close; sends may
// overlap; the transport takes no lock of its own (the receive handler is
// set before the first connect, each drain handler before its drain).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "net/target_descriptor.h"
#include "net/transport_interface.h"
#include "rdma/queue_pair.h"

namespace velmora {
class RpcChannelFactory;
}  // namespace velmora

namespace velmora::rdma {

// What the transport needs of the client that made it.
class QueuePairTransportOwner {
 public:
  virtual ~QueuePairTransportOwner() = default;
  // The factory whose channels carry the connect RPCs.
  virtual RpcChannelFactory* channel_factory() const = 0;
};

class QueuePairTransport final : public rpc::TransportInterface,
                                 public QueuePairTransportInterface {
 public:
  // Registers itself as the queue pair's transport.  `owner` outlives it.
  QueuePairTransport(QueuePairTransportOwner* owner, std::shared_ptr<QueuePair> queue_pair,
                     const rpc::ConnectionKey& connection_key);
  ~QueuePairTransport() override;
  QueuePairTransport(const QueuePairTransport&) = delete;
  QueuePairTransport& operator=(const QueuePairTransport&) = delete;

  // rpc::TransportInterface.
  void AsyncConnect(ConnectCallback connected, ResolvedCallback resolved,
                    int64_t generation) override;
  void AsyncSendRequest(std::vector<uint32_t> call_ids, Requests requests,
                        SendCallback done) override;
  void SyncSendRequest(std::vector<uint32_t> call_ids, Requests requests,
                       SendCallback done) override;
  // Nothing to ask for: server queue pairs send keep-alives on their own.
  std::expected<void, std::string> SendEmptyRPC() override;
  void SetReceiveHandler(ReceiveHandler handler) override;
  void AsyncReset(int64_t* generation, DoneCallback done) override;
  void AsyncClose(DoneCallback done) override;
  // "rdma:" and the target descriptor's text.
  std::string GetName() const override;
  std::expected<std::string, std::string> GetEndpointAddress() const override;
  std::expected<uint16_t, std::string> GetEndpointPort() const override;
  std::expected<std::string, std::string> GetRemoteAddress() const override;
  std::expected<uint16_t, std::string> GetRemotePort() const override;
  std::expected<std::string, std::string> GetLocalAddress() const override;
  std::expected<uint16_t, std::string> GetLocalPort() const override;
  // "qp=" and the queue pair's number.
  std::expected<std::string, std::string> GetSocketId() const override;
  // "NA": queue pairs are never encrypted.
  std::expected<ChannelSecurityInformation, std::string> GetChannelSecurityInformation()
      const override;
  // True, except on a FIFO connection: there the handle's sends go one
  // pass at a time, so that requests reach the queue pair in the order
  // they were queued (concurrent passes take from the queue in either
  // order).
  bool SupportsConcurrentSends() const override { return !connection_key_.is_fifo(); }

  // QueuePairTransportInterface.
  void HandleReceivedMessage(TransportError error, const std::string& text, BufferView header,
                             BufferView message, BufferView data, int64_t generation_id,
                             int32_t response_number) override;
  void ResetCompleted() override;
  void CloseCompleted() override;

  QueuePair* queue_pair() const { return queue_pair_.get(); }
  const std::shared_ptr<QueuePair>& shared_queue_pair() const { return queue_pair_; }

 private:
  struct LifeToken;
  struct ConnectCall;
  // What an answer means for the attempt, reported to its callback once
  // the answer's handling has let go of the transport.
  struct ConnectOutcome {
    TransportError error = CONNECTION_FAILED;
    std::string text;
  };
  ConnectOutcome ConnectResponseReceived(ConnectCall* call);
  void Send(const std::vector<uint32_t>& call_ids, const Requests& requests, SendCallback done);

  QueuePairTransportOwner* const owner_;
  const std::shared_ptr<QueuePair> queue_pair_;
  const rpc::ConnectionKey connection_key_;
  // "rdma:" and the target, built once: the key never changes.
  const std::string name_;
  ReceiveHandler receive_handler_;
  DoneCallback reset_handler_;
  DoneCallback close_handler_;
  const std::shared_ptr<LifeToken> token_;
};

}  // namespace velmora::rdma
