#pragma once

// QueuePair: one reliable-connected ibverbs queue pair and the message
// protocol that runs over it.  A client queue pair belongs to one transport
// (QueuePairTransportInterface), which connects it, sends its requests and
// receives the responses and connection errors; a server queue pair is made
// by the server when a client asks to connect, receives its requests on the
// request limiter's shared receive queue and hands them to the server.
//
//   auto qp = QueuePair::CreateForClient(context, cq, "host:port", false, qos);
//   qp->SetTransport(&transport);
//   qp->SetPsn(psn);
//   ... send qp->GetAddress() to the peer, get its address back ...
//   qp->Connect(peer, generation);              // INIT -> RTR -> RTS
//   qp->SendMessage(buffers, call_id, QueuePair::kNoResponseNumber, done);
//   on every work completion of the CQ:  qp->HandleMessageCompletion(...)
//   qp->Reset(&next) / qp->Close(false)         // drain, then INIT / CLOSED
//
// States (StateToString): INIT, CONNECTED, NOT_CONNECTED (a failed
// connect), DRAIN_FOR_RESET and DRAIN_FOR_CLOSE (the ibverbs QP is in ERR
// and the generation waits for its work to end), CLOSED.  A reset ends one
// generation and starts the next: packet ids start at 1 again and every
// message of the old one is failed.
//
// Sending: three verb queues admit work (500 SENDs, 16 RDMA READs, 16
// messages waiting for an ACK id).  Messages with RDMA parts are
// acknowledged by the peer once it has read them; the ACK id comes from
// the registry of the sending queue pair.
//
// Everything a peer sends is checked: a packet that breaks the protocol
// ends the connection (ReportConnectionError on a client, ERR on a server)
// with an Error line; nothing the peer announces is reserved before it is
// checked, and at most 16 messages of the peer are read at once, one per
// ACK id the peer's registry can hand out.
//
// Thread safety: every operation may run on any thread; completions of one
// queue pair arrive on several threads at once.  `mutex_` is taken
// exclusively for state changes and shared for posting and reading the
// state; nothing the queue pair calls out to (transport, server, sends'
// callbacks on the success path) runs under the exclusive lock.

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "base/thread_annotations.h"
#include "pbrpc/VERBS.pb.h"
#include "net/buffer_view.h"
#include "net/message_sorter.h"
#include "net/qos_settings.h"
#include "net/transport_interface.h"
#include "rdma/ack_id.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/queue_pair_interface.h"
#include "rdma/queue_pair_metrics.h"
#include "rdma/verb_queue.h"
#include "rdma/verbs_context.h"
#include "rdma/work_request_id.h"
#include "threads/mutex.h"

namespace velmora::rdma {

// "rdma.rx_depth", "rdma.hop_limit", "rdma.no_answer_retries".
extern GlobalConstant<int32_t> rdma_rx_depth;
extern GlobalConstant<uint16_t> rdma_hop_limit;
extern GlobalConstant<uint16_t> rdma_no_answer_retries;

class QueuePair;

// What a client queue pair tells its transport.
class QueuePairTransportInterface {
 public:
  virtual ~QueuePairTransportInterface() = default;
  // A response (or keep-alive: three empty views, NO_RESPONSE_NUMBER), or a
  // connection error (CONNECTION_FAILED with its text).
  virtual void HandleReceivedMessage(rpc::TransportInterface::TransportError error,
                                     const std::string& text, BufferView header,
                                     BufferView message, BufferView data, int64_t generation_id,
                                     int32_t response_number) = 0;
  virtual void ResetCompleted() = 0;
  virtual void CloseCompleted() = 0;
};

// The server of server queue pairs: where their requests go.
class QueuePairServerInterface {
 public:
  virtual ~QueuePairServerInterface() = default;
  virtual void RouteRequest(const std::shared_ptr<QueuePair>& queue_pair, BufferView header,
                            BufferView message, BufferView data, int64_t request_size,
                            bool has_shard_id, int64_t shard_id) = 0;
};

// The owner of a server queue pair's shared receive queue.
class RequestLimiterInterface {
 public:
  virtual ~RequestLimiterInterface() = default;
  // A receive of the shared queue has completed; its buffer (the object of
  // the SERVER_RECEIVE work request) is free again.
  virtual void ConsumeReceivedBuffer(BufferView* buffer) = 0;
  virtual std::string ToString() const = 0;
};

// "QueuePairAddress(qp_num=<n> gid=<text> lid=<n> psn= <n>)", each field
// only when set.
std::string QueuePairAddressToString(const pbrpc::QueuePairAddress& address);

class QueuePair final : public QueuePairInterface,
                        public std::enable_shared_from_this<QueuePair> {
 public:
  enum class State : int {
    INIT = 0,
    DRAIN_FOR_RESET = 1,
    DRAIN_FOR_CLOSE = 2,
    CLOSED = 3,
    CONNECTED = 4,
    NOT_CONNECTED = 5,
  };
  enum class ConnectResult : int { FAILED = 0, SUCCESS = 1, SUPERSEDED = 2 };

  static constexpr int32_t kMaxSendWorkRequests = 500;
  static constexpr int32_t kMaxRdmaReads = 16;
  static constexpr int32_t kMaxMessagesWaitingForAck = 16;
  static constexpr int64_t kNoImmediateData = -1;
  static constexpr int32_t kNoResponseNumber = rpc::TransportInterface::NO_RESPONSE_NUMBER;

  // Null (logged at Error) when the ibverbs queue pair cannot be created
  // or moved to INIT.  `verbs_context` and `completion_queue` outlive it.
  static std::shared_ptr<QueuePair> CreateForClient(VerbsContext* verbs_context,
                                                    ibv_cq* completion_queue,
                                                    const std::string& remote_name, bool is_fifo,
                                                    const rpc::QosSettings& qos);
  static std::shared_ptr<QueuePair> CreateForServer(
      QueuePairServerInterface* server, VerbsContext* verbs_context, ibv_cq* completion_queue,
      ibv_srq* shared_receive_queue, const std::string& local_name, bool is_fifo,
      const rpc::QosSettings& qos, RequestLimiterInterface* request_limiter);

  // Fatal unless CLOSED.
  ~QueuePair() override;
  QueuePair(const QueuePair&) = delete;
  QueuePair& operator=(const QueuePair&) = delete;

  static const char* StateToString(State state);
  static const char* IbvStateToString(int state);

  void SetTransport(QueuePairTransportInterface* transport) { transport_ = transport; }
  // Runs at the end of the destructor, once the ibverbs queue pair is gone
  // and no longer holds its completion queue.  Set before the queue pair
  // is shared.
  void SetDestroyedCallback(std::function<void()> callback) {
    destroyed_callback_ = std::move(callback);
  }
  void SetPsn(uint32_t psn) EXCLUDES(mutex_);

  uint32_t GetQpNum() const { return qp_->qp_num; }
  int GetVerbsContextId() const { return verbs_context_->id().Get(); }
  VerbsContext* GetVerbsContext() const { return verbs_context_; }
  bool IsServer() const { return request_limiter_ != nullptr; }
  bool IsFullyClosed() const EXCLUDES(mutex_);
  State state() const EXCLUDES(mutex_);
  uint32_t local_psn() const EXCLUDES(mutex_);
  int32_t flow_label() const { return flow_label_; }
  bool is_fifo() const { return is_fifo_; }
  const rpc::QosSettings& qos_settings() const { return qos_settings_; }
  const std::string& connection_name() const { return connection_name_; }
  // The ibverbs state (IBV_QPS_ERR, logged, when it cannot be queried).
  ibv_qp_state GetQueuePairState() const;

  pbrpc::QueuePairAddress GetAddress() const EXCLUDES(mutex_);
  ConnectResult Connect(const pbrpc::QueuePairAddress& peer, int64_t connection_reset_generation)
      EXCLUDES(mutex_);
  void Reset(int64_t* next_generation_id) EXCLUDES(mutex_);
  void Close(bool allow_already_closed) EXCLUDES(mutex_);
  void SetToErrorState();

  // Sending.  Every outcome reaches `callback` (through the message's
  // context), never a synchronous failure.
  void SendMessage(std::vector<BufferView> message_buffers, uint32_t call_id,
                   int32_t response_number, rpc::TransportInterface::SendCallback callback);
  // A keep-alive when the last send completed more than a second before
  // `now_ns` (steady coarse clock); server queue pairs only.
  void SendKeepAliveIfIdle(int64_t now_ns);

  // Every work completion of this queue pair.  `immediate_data` is the
  // completion's 32 bits as received, or kNoImmediateData.
  void HandleMessageCompletion(uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode opcode,
                               int64_t immediate_data, uint32_t byte_count);
  // The same from a work completion.
  void HandleWorkCompletion(const ibv_wc& completion);

  std::string ToString() const EXCLUDES(mutex_);
  std::string ToStringLocked() const REQUIRES_SHARED(mutex_);

  QueuePairGeneration& generation() { return generation_; }
  QueuePairMetrics& metrics() const { return metrics_; }
  int32_t sends_in_flight() const { return send_verb_queue_.in_flight(); }
  int64_t sends_backlogged() const { return send_verb_queue_.backlogged(); }
  int32_t reads_in_flight() const { return rdma_read_queue_.in_flight(); }
  int32_t messages_waiting_for_ack() const { return registry_.in_use(); }
  int64_t messages_waiting_for_ack_id() const { return ack_id_queue_.backlogged(); }
  uint32_t latest_packet_id() const { return latest_packet_id_.load(); }
  ibv_qp* qp_for_test() const { return qp_; }
  // Tests: the next packet id handed out.
  void SetLatestPacketIdForTest(uint32_t id) { latest_packet_id_.store(id); }

  // QueuePairInterface.
  uint32_t queue_pair_number() const override { return GetQpNum(); }
  bool is_server() const override { return IsServer(); }
  ContextId verbs_context_id() const override { return verbs_context_->id(); }
  void DispatchMessage(uint32_t packet_id, BufferView header, BufferView message, BufferView data,
                       int64_t generation_id, uint32_t response_number) override;
  void QueueAck(AckID ack, int64_t generation_id) override;
  void ReportPeerFault(const std::string& text, int64_t generation_id) override;
  void DrainComplete() override;

 private:
  struct Private {};

 public:
  QueuePair(Private, ibv_qp* qp, VerbsContext* verbs_context, QueuePairServerInterface* server,
            RequestLimiterInterface* request_limiter, std::string remote_name,
            std::string local_name, bool is_fifo, const rpc::QosSettings& qos);

 private:
  static ibv_qp* CreateVerbsQueuePair(VerbsContext* verbs_context, ibv_cq* completion_queue,
                                      ibv_srq* shared_receive_queue);
  static int MoveToInit(ibv_qp* qp, int port);
  pbrpc::QueuePairAddress GetAddressLocked() const REQUIRES_SHARED(mutex_);
  std::string Prefix() const;
  void NotifyDrainComplete() EXCLUDES(mutex_);

  // Sending (queue_pair_send.cc).
  void EnqueueMessage(std::unique_ptr<SendMessageContext> context);
  bool RunSendEntry(SendVerbBacklogEntry& entry);
  bool PostMessage(std::unique_ptr<SendMessageContext> context);
  bool PostMessageInternal(SendMessageContext* context, int64_t* failed_generation_id);
  bool PostKeepAlive();
  bool PostAck(AckID ack, int64_t generation_id_to_ack);
  bool PostRdmaRead(RdmaReadRequest& read, bool backlogged);
  bool PostClientReceive(ClientReceiveBuffer* slot) REQUIRES_SHARED(mutex_);
  bool QueueRdmaRead(RdmaReadRequest& read);
  void ReleaseSendSlot();
  void ReleaseReadSlot();
  void ReleaseAckIdSlot();
  void CancelGenerationWork(int64_t generation_id);
  // A post failed: it may only fail on a queue pair in ERR.
  void CheckPostFailure(int error, const char* what) const;
  void HandleMessageSendCompletion(WorkRequestId id, ibv_wc_status status);
  void HandleControlSendCompletion(WorkRequestId id, ibv_wc_status status);
  void HandleRdmaReadCompletion(WorkRequestId id, ibv_wc_status status);
  std::string FormatCompletionError(WorkRequestId id, ibv_wc_status status) const;

  // Receiving (queue_pair_receive.cc).
  void HandleClientReceiveCompletion(WorkRequestId id, ibv_wc_status status,
                                     int64_t immediate_data, uint32_t byte_count);
  void HandleServerReceiveCompletion(WorkRequestId id, ibv_wc_status status,
                                     int64_t immediate_data, uint32_t byte_count);
  void HandleSuccessfulReceiveCompletion(const BufferView& view, int64_t immediate_data,
                                         uint32_t byte_count, int64_t generation_id);
  void HandleDirectOnlyMessage(const BufferView& view, uint32_t byte_count,
                               int64_t generation_id);
  void HandleMultiPartMessage(AckID ack_id, const BufferView& view, uint32_t byte_count,
                              int64_t generation_id);
  void HandleExtendedMultiPartTable(ReceiveMessageContext* context);
  void RouteMessage(BufferView header, BufferView message, BufferView data, int64_t generation_id,
                    int32_t response_number);
  void HandleError(WorkRequestId id, ibv_wc_status status, int64_t generation_id);
  void ReportConnectionError(const std::string& text, int64_t generation_id);
  // A peer broke the protocol: an Error line, then the connection error.
  void PeerFault(const std::string& text, int64_t generation_id);
  void ReleaseIncomingAckId(AckID ack);

  mutable ReaderWriterMutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::INIT;
  ibv_qp* const qp_;
  VerbsContext* const verbs_context_;
  std::atomic<uint32_t> latest_packet_id_{1};
  std::atomic<int64_t> last_send_completion_ns_;
  QueuePairTransportInterface* transport_ = nullptr;
  std::function<void()> destroyed_callback_;
  QueuePairServerInterface* const server_;
  RequestLimiterInterface* const request_limiter_;
  int32_t flow_label_ = 0;
  uint32_t local_psn_ GUARDED_BY(mutex_) = 0;
  pbrpc::QueuePairAddress remote_address_ GUARDED_BY(mutex_);
  const std::string remote_name_;
  const std::string local_name_;
  std::string connection_name_;
  const rpc::QosSettings qos_settings_;
  const bool is_fifo_;
  MessageSorter message_sorter_;
  VerbQueue<SendVerbBacklogEntry> send_verb_queue_{kMaxSendWorkRequests};
  VerbQueue<RdmaReadBacklogEntry> rdma_read_queue_{kMaxRdmaReads};
  VerbQueue<std::unique_ptr<SendMessageContext>> ack_id_queue_{kMaxMessagesWaitingForAck};
  SendingMultiPartMessageRegistry registry_;
  // The peer's ACK ids under which a message of this generation is being
  // read: each may be used by one message at a time.
  std::array<std::atomic<bool>, SendingMultiPartMessageRegistry::kNumAckIds> incoming_ack_ids_{};
  QueuePairMetrics& metrics_;
  QueuePairGeneration generation_;
};

}  // namespace velmora::rdma
