// QueuePair: creation, addresses, connection, states, drains, text.
#include "rdma/queue_pair.h"

#include <cstring>
#include <utility>

#include "base/text.h"
#include "rdma/global_id_selection.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/rdma_config.h"
#include "rdma/send_message_context.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rdma {

// Sets up reliable-connected ibverbs queue pairs, connects them to a peer's address, and takes
// them through reset and close. The factories leave the ibverbs object in INIT; Connect moves it
// through RTR to RTS, after the local address, including its packet sequence number, has gone to
// the peer. Reset and Close only begin a drain by forcing the ibverbs object into ERR;
// NotifyDrainComplete finishes the job, returning to INIT or ending in CLOSED. The state and both
// ends' connection numbers are guarded by mutex_, and transport callbacks run after it is
// released. Destruction requires CLOSED.
GlobalConstant<int32_t> rdma_rx_depth("rdma.rx_depth", 100, "Number of posted receives");
GlobalConstant<uint16_t> rdma_hop_limit("rdma.hop_limit", 10, "Hop limit");
GlobalConstant<uint16_t> rdma_no_answer_retries("rdma.no_answer_retries", 7,
                                                "How often to retry delivery before error");

namespace {

// ibv_modify_qp reads only the attributes named in its mask, and each transition of a reliable
// connection demands its own set. A field filled in below but missing from its mask would not take
// effect.
constexpr int kInitMask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
constexpr int kRtrMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                         IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
constexpr int kRtsMask = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                         IBV_QP_MAX_QP_RD_ATOMIC | IBV_QP_SQ_PSN;
constexpr int kTextQueryMask = IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX |
                               IBV_QP_PORT | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN |
                               IBV_QP_SQ_PSN | IBV_QP_DEST_QPN;
// Used in both directions: how many RDMA READs this side may have outstanding, and how many it
// accepts from the peer. It has the same value as kMaxRdmaReads, so every READ the read verb queue
// admits can be in progress at once.
constexpr int kMaxRdAtomic = 16;

// The receive queue of a client queue pair holds at least its receive
// slots, whatever the tunable says.
uint32_t ReceiveQueueDepth(bool server) {
  const int32_t configured = rdma_rx_depth.Get();
  if (!server && configured < QueuePairGeneration::kClientReceiveSlots) {
    LOG(WARNING) << "rdma.rx_depth " << configured << " is below the "
                 << QueuePairGeneration::kClientReceiveSlots
                 << " receives a client queue pair keeps posted; using "
                 << QueuePairGeneration::kClientReceiveSlots;
    return QueuePairGeneration::kClientReceiveSlots;
  }
  // The floor of 1 also keeps a negative setting from becoming a huge unsigned depth: a server
  // queue pair with -5 configured gets 1, not 4294967291.
  return static_cast<uint32_t>(std::max(configured, 1));
}

}  // namespace

// Fields that are not set are left out, so an address with only qpn 7 and psn 5 becomes
// "QueuePairAddress(qp_num=7 psn= 5)". It also accepts an address that Connect has just refused,
// so it must cope with malformed fields.
std::string QueuePairAddressToString(const pbrpc::QueuePairAddress& address) {
  std::string text = "QueuePairAddress(";
  if (address.has_qpn()) text += "qp_num=" + std::to_string(address.qpn());
  if (address.has_gid()) {
    // Gid is given a bare pointer with no length, so the size has to be checked before the bytes
    // are handed over.
    text += address.gid().size() == 16
                ? " gid=" + Gid(reinterpret_cast<const uint8_t*>(address.gid().data())).ToString()
                : std::string(" gid=invalid");
  }
  if (address.has_lid()) text += " lid=" + std::to_string(address.lid());
  if (address.has_psn()) text += " psn= " + std::to_string(address.psn());
  return text + ")";
}

// The switch has no default, which lets the compiler warn when a new State is not given a name
// here.
const char* QueuePair::StateToString(State state) {
  switch (state) {
    case State::INIT: return "INIT";
    case State::DRAIN_FOR_RESET: return "DRAIN_FOR_RESET";
    case State::DRAIN_FOR_CLOSE: return "DRAIN_FOR_CLOSE";
    case State::CLOSED: return "CLOSED";
    case State::CONNECTED: return "CONNECTED";
    case State::NOT_CONNECTED: return "NOT_CONNECTED";
  }
  return "unknown";
}

const char* QueuePair::IbvStateToString(int state) {
  switch (state) {
    case IBV_QPS_RESET: return "RESET";
    case IBV_QPS_INIT: return "INIT";
    case IBV_QPS_RTR: return "RTR";
    case IBV_QPS_RTS: return "RTS";
    case IBV_QPS_SQD: return "SQD";
    case IBV_QPS_SQE: return "SQE";
    case IBV_QPS_ERR: return "ERR";
    default: return "unknown";
  }
}

// Shared by creation and by the end of a reset, so both leave the queue pair with the same port
// and access rights. Returns 0 or an error number; the callers decide whether a failure is fatal.
int QueuePair::MoveToInit(ibv_qp* qp, int port) {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = 0;
  attr.port_num = static_cast<uint8_t>(port);
  // The peer may read registered memory but not write it: messages with RDMA parts are fetched by
  // the receiver with READs.
  attr.qp_access_flags = IBV_ACCESS_REMOTE_READ;
  return IbVerbs::Get()->ibv_modify_qp(qp, &attr, kInitMask);
}

// Returns a queue pair already in INIT, or null with nothing left for the caller to release. Sends
// and receives report to the same completion queue.
ibv_qp* QueuePair::CreateVerbsQueuePair(VerbsContext* verbs_context, ibv_cq* completion_queue,
                                        ibv_srq* shared_receive_queue) {
  ibv_qp_init_attr attr{};
  attr.send_cq = completion_queue;
  attr.recv_cq = completion_queue;
  attr.srq = shared_receive_queue;
  // The send queue carries the SENDs of the send verb queue and the READs
  // of the read verb queue: room for both, so a post never finds it full.
  attr.cap.max_send_wr = kMaxSendWorkRequests + kMaxRdmaReads;
  // With a shared receive queue ibverbs ignores this depth, so it matters for client queue pairs,
  // which post their own receives.
  attr.cap.max_recv_wr = ReceiveQueueDepth(shared_receive_queue != nullptr);
  attr.cap.max_send_sge = kMaxSendScatterGatherElements;
  attr.cap.max_recv_sge = 1;
  attr.cap.max_inline_data = rdma_max_inline_data.Get();
  attr.qp_type = IBV_QPT_RC;
  // A successful send produces a completion only if its work request asks for one, so code that
  // waits for a completion has to set the signaled flag when posting.
  attr.sq_sig_all = 0;
  // ibv_create_qp reports its reason through errno, unlike ibv_modify_qp, which returns it.
  // Clearing it first keeps an older error out of the log line.
  errno = 0;
  ibv_qp* qp = IbVerbs::Get()->ibv_create_qp(verbs_context->pd(), &attr);
  if (qp == nullptr) {
    LOG(ERROR) << "Could not create QP: " << ErrnoToString(errno);
    return nullptr;
  }
  const int result = MoveToInit(qp, verbs_context->ib_port());
  if (result != 0) {
    LOG(ERROR) << "qp=" << qp->qp_num << ": Failed to modify QP to INIT: " << ErrnoToString(result);
    // Copied beforehand because qp must not be read once it has been passed to ibv_destroy_qp.
    const uint32_t number = qp->qp_num;
    if (IbVerbs::Get()->ibv_destroy_qp(qp) != 0) {
      LOG(ERROR) << "qp=" << number << ": Failed to destroy qp in error path";
    }
    return nullptr;
  }
  return qp;
}

// The request limiter decides the role: a non-null one makes this a server queue pair, for the
// metrics here and for IsServer() later. The constructor takes over qp, which the destructor
// destroys.
QueuePair::QueuePair(Private, ibv_qp* qp, VerbsContext* verbs_context,
                     QueuePairServerInterface* server, RequestLimiterInterface* request_limiter,
                     std::string remote_name, std::string local_name, bool is_fifo,
                     const rpc::QosSettings& qos)
    : qp_(qp),
      verbs_context_(verbs_context),
      last_send_completion_ns_(GetClock()->SteadyCoarseNowNs()),
      server_(server),
      request_limiter_(request_limiter),
      remote_name_(std::move(remote_name)),
      local_name_(std::move(local_name)),
      qos_settings_(qos),
      is_fifo_(is_fifo),
      metrics_(QueuePairMetrics::ForRole(request_limiter != nullptr)),
      generation_(this) {
  // Copied from the member because the parameter of nearly the same name has already been moved
  // from.
  connection_name_ = remote_name_;
  metrics_.queue_pairs.IncrementBy(1);
  const FlowLabelConfig* flow_labels = verbs_context->flow_label_config();
  flow_label_ = flow_labels == nullptr ? 0 : static_cast<int32_t>(NextQueuePairFlowLabel(*flow_labels));
}

std::shared_ptr<QueuePair> QueuePair::CreateForClient(VerbsContext* verbs_context,
                                                      ibv_cq* completion_queue,
                                                      const std::string& remote_name, bool is_fifo,
                                                      const rpc::QosSettings& qos) {
  ibv_qp* qp = CreateVerbsQueuePair(verbs_context, completion_queue, nullptr);
  if (qp == nullptr) return nullptr;
  // The Private tag keeps outside code from constructing one directly, so every queue pair is held
  // by a shared_ptr, as enable_shared_from_this needs. The null limiter makes this one a client.
  return std::make_shared<QueuePair>(Private{}, qp, verbs_context, nullptr, nullptr, remote_name,
                                     std::string(), is_fifo, qos);
}

std::shared_ptr<QueuePair> QueuePair::CreateForServer(
    QueuePairServerInterface* server, VerbsContext* verbs_context, ibv_cq* completion_queue,
    ibv_srq* shared_receive_queue, const std::string& local_name, bool is_fifo,
    const rpc::QosSettings& qos, RequestLimiterInterface* request_limiter) {
  // Without a limiter the object would take itself for a client, and without the shared queue it
  // would have no receives, since Connect posts none for a server.
  CHECK(request_limiter != nullptr);
  CHECK(shared_receive_queue != nullptr);
  ibv_qp* qp = CreateVerbsQueuePair(verbs_context, completion_queue, shared_receive_queue);
  if (qp == nullptr) return nullptr;
  auto queue_pair = std::make_shared<QueuePair>(Private{}, qp, verbs_context, server,
                                                request_limiter, std::string(), local_name,
                                                is_fifo, qos);
  // Until it is connected the peer is unknown.
  queue_pair->connection_name_.clear();
  WriterLock lock(&queue_pair->mutex_);
  // Sequence numbers have 24 bits, so the random value is cut to fit: 0x12345678 becomes 0x345678.
  // A client queue pair starts at 0 until SetPsn is called.
  queue_pair->local_psn_ = static_cast<uint32_t>(LockedLrand48()) & 0xFFFFFF;
  return queue_pair;
}

// Even a queue pair that was never connected starts in INIT, so it too needs Close and a finished
// drain before its last reference goes. A refused ibv_destroy_qp is fatal.
QueuePair::~QueuePair() {
  metrics_.queue_pairs.DecrementBy(1);
  {
    ReaderLock lock(&mutex_);
    CHECK(state_ == State::CLOSED) << Prefix() << ": destroyed in state " << StateToString(state_);
  }
  const int result = IbVerbs::Get()->ibv_destroy_qp(qp_);
  CHECK(result == 0) << Prefix() << ": " << ErrnoToString(result);
  if (destroyed_callback_) destroyed_callback_();
}

std::string QueuePair::Prefix() const { return "qp=" + std::to_string(qp_->qp_num); }

// Must be called before GetAddress and Connect: the peer expects the first packet to carry the
// number in the address it was sent, and Connect starts sending from this one.
void QueuePair::SetPsn(uint32_t psn) {
  WriterLock lock(&mutex_);
  local_psn_ = psn;
}

bool QueuePair::IsFullyClosed() const {
  ReaderLock lock(&mutex_);
  return state_ == State::CLOSED;
}

QueuePair::State QueuePair::state() const {
  ReaderLock lock(&mutex_);
  return state_;
}

uint32_t QueuePair::local_psn() const {
  ReaderLock lock(&mutex_);
  return local_psn_;
}

// Asks ibverbs, not state_, and so needs no lock. The two can differ: an ibverbs queue pair can
// fall into ERR while state_ still says CONNECTED.
ibv_qp_state QueuePair::GetQueuePairState() const {
  ibv_qp_attr attr{};
  ibv_qp_init_attr init_attr{};
  const int result = IbVerbs::Get()->ibv_query_qp(qp_, &attr, IBV_QP_STATE, &init_attr);
  if (result != 0) {
    LOG(ERROR) << Prefix() << ": Failed to query QP: " << ErrnoToString(result);
    return IBV_QPS_ERR;
  }
  return attr.qp_state;
}

pbrpc::QueuePairAddress QueuePair::GetAddress() const {
  ReaderLock lock(&mutex_);
  return GetAddressLocked();
}

// Returns an empty address when the LID or GID cannot be had, so callers can tell by the missing
// qpn. A failing port query is fatal instead.
pbrpc::QueuePairAddress QueuePair::GetAddressLocked() const {
  pbrpc::QueuePairAddress address;
  ibv_port_attr port{};
  // The parentheses stop the ibv_query_port macro of verbs.h from expanding here, so the wrapper's
  // own member is called.
  const int result = (IbVerbs::Get()->ibv_query_port)(
      verbs_context_->context(), static_cast<uint8_t>(verbs_context_->ib_port()), &port);
  CHECK(result == 0) << Prefix() << ": Failed to query port: " << ErrnoToString(result);
  // A LID of 0 is normal on Ethernet, where the GID identifies the port; on other links it means
  // that no LID has been assigned.
  if (port.link_layer != IBV_LINK_LAYER_ETHERNET && port.lid == 0) {
    LOG(ERROR) << Prefix() << ": Couldn't get local LID";
    return address;
  }
  ibv_gid gid{};
  if (IbVerbs::Get()->ibv_query_gid(verbs_context_->context(),
                                    static_cast<uint8_t>(verbs_context_->ib_port()),
                                    verbs_context_->gid_index(), &gid) != 0) {
    LOG(ERROR) << Prefix() << ": Can't read sgid of index " << verbs_context_->gid_index();
    return address;
  }
  address.set_gid(reinterpret_cast<const char*>(gid.raw), sizeof(gid.raw));
  address.set_lid(port.lid);
  address.set_qpn(GetQpNum());
  address.set_psn(local_psn_);
  return address;
}

// Usable once per generation, from INIT. SUPERSEDED means a reset has overtaken this attempt and
// state_ is untouched; FAILED means the queue pair is closed or has now become NOT_CONNECTED,
// which only Reset or Close leaves. The lock is held throughout, so neither can slip in between
// the two transitions.
QueuePair::ConnectResult QueuePair::Connect(const pbrpc::QueuePairAddress& peer,
                                            int64_t connection_reset_generation) {
  bool post_receives = false;
  {
    WriterLock lock(&mutex_);
    if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
      LOG(INFO) << Prefix() << " failing QueuePair::Connect because the queue pair has been closed.";
      return ConnectResult::FAILED;
    }
    if (state_ == State::DRAIN_FOR_RESET) return ConnectResult::SUPERSEDED;
    // An attempt may be late but not early: with generation 2 current, a connect for 1 is
    // superseded, while one for 3 is a caller's error and fatal.
    CHECK(connection_reset_generation <= generation_.generation_id())
        << Prefix() << ": connect for generation " << connection_reset_generation
        << " after generation " << generation_.generation_id();
    if (connection_reset_generation < generation_.generation_id()) return ConnectResult::SUPERSEDED;
    // Only CONNECTED and NOT_CONNECTED can fail here, which means a second Connect without a Reset
    // in between.
    CHECK(state_ == State::INIT) << Prefix() << ": Connect in state " << StateToString(state_);
    // The peer's numbers go into fields of 16 (LID) and 24 bits (queue
    // pair and packet sequence numbers): one too large would be cut to
    // another path, another queue pair or a sequence nobody sends.
    if (peer.lid() > 0xFFFF || peer.qpn() > 0xFFFFFF || peer.psn() > 0xFFFFFF) {
      LOG(ERROR) << Prefix() << ": Could not connect queue pair: the peer's address does not fit: ["
                 << QueuePairAddressToString(peer) << "]";
      state_ = State::NOT_CONNECTED;
      return ConnectResult::FAILED;
    }

    const bool ethernet = verbs_context_->link_layer() == IBV_LINK_LAYER_ETHERNET;
    ibv_qp_attr rtr{};
    rtr.qp_state = IBV_QPS_RTR;
    rtr.path_mtu = static_cast<ibv_mtu>(verbs_context_->active_mtu());
    rtr.dest_qp_num = peer.qpn();
    rtr.rq_psn = peer.psn();
    rtr.max_dest_rd_atomic = kMaxRdAtomic;
    rtr.min_rnr_timer = 15;
    rtr.ah_attr.dlid = static_cast<uint16_t>(peer.lid());
    rtr.ah_attr.port_num = static_cast<uint8_t>(verbs_context_->ib_port());
    // The service level applies to InfiniBand; on Ethernet the quality of service travels in the
    // traffic class of the global header below.
    rtr.ah_attr.sl = ethernet ? 0 : static_cast<uint8_t>(qos_settings_.ib_service_level);
    const std::string& gid = peer.gid();
    bool interface_id = false;
    // Bytes 8 to 15 of a GID are its interface id. If they are all zero, or the GID is not 16
    // bytes long, the path is addressed by LID alone. The size test in the loop keeps a short
    // string from being read past its end.
    for (size_t i = 8; i < 16 && i < gid.size(); ++i) interface_id |= gid[i] != 0;
    if (interface_id && gid.size() == 16) {
      rtr.ah_attr.is_global = 1;
      std::memcpy(rtr.ah_attr.grh.dgid.raw, gid.data(), 16);
      rtr.ah_attr.grh.sgid_index = static_cast<uint8_t>(verbs_context_->gid_index());
      // The header field has 8 bits but the tunable 16, so only the low byte counts: 300 would be
      // sent as 44.
      rtr.ah_attr.grh.hop_limit = static_cast<uint8_t>(rdma_hop_limit.Get() & 0xFF);
      rtr.ah_attr.grh.flow_label = static_cast<uint32_t>(flow_label_);
      // DSCP fills the upper six bits of the traffic class byte, above two congestion bits: a DSCP
      // of 26 becomes 104.
      rtr.ah_attr.grh.traffic_class =
          static_cast<uint8_t>(ethernet ? qos_settings_.roce_dscp << 2 : qos_settings_.ib_traffic_class);
    }
    int result = IbVerbs::Get()->ibv_modify_qp(qp_, &rtr, kRtrMask);
    if (result != 0) {
      LOG(ERROR) << Prefix() << ": Could not connect queue pair: failed to modify QP to RTR: "
                 << ErrnoToString(result) << " for [" << QueuePairAddressToString(peer) << "] "
                 << ToStringLocked();
      state_ = State::NOT_CONNECTED;
      return ConnectResult::FAILED;
    }
    ibv_qp_attr rts{};
    rts.qp_state = IBV_QPS_RTS;
    // The wait for an acknowledgement is 4.096 microseconds times 2 to this power, so 12 gives
    // about 16.8 milliseconds before each retry.
    rts.timeout = 12;
    rts.retry_cnt = static_cast<uint8_t>(rdma_no_answer_retries.Get() & 0xFF);
    // In ibverbs 7 means retrying without limit while the peer has no receive posted, so a slow
    // receiver does not break the connection.
    rts.rnr_retry = 7;
    // Has to equal the psn that GetAddress reported, which the peer has set as its rq_psn.
    rts.sq_psn = local_psn_;
    rts.max_rd_atomic = kMaxRdAtomic;
    result = IbVerbs::Get()->ibv_modify_qp(qp_, &rts, kRtsMask);
    if (result != 0) {
      LOG(ERROR) << Prefix() << ": Could not connect queue pair: failed to modify QP to RTS: "
                 << ErrnoToString(result);
      state_ = State::NOT_CONNECTED;
      return ConnectResult::FAILED;
    }
    remote_address_ = peer;
    // A server queue pair is created without a remote name, so the peer's address serves as its
    // name from here on.
    if (IsServer()) connection_name_ = QueuePairAddressToString(peer);
    state_ = State::CONNECTED;
    // A server's receives come from the shared queue. The exclusive lock held here also satisfies
    // the shared one PostClientReceive requires.
    post_receives = !IsServer();
    if (post_receives) {
      for (ClientReceiveBuffer& slot : generation_.client_receive_buffers()) {
        if (!PostClientReceive(&slot)) {
          LOG(ERROR) << Prefix() << ": could not post initial client-side receive";
        }
      }
    }
  }
  return ConnectResult::SUCCESS;
}

// Starts a reset and returns without waiting for it; ResetCompleted tells the transport when INIT
// is reached. The id reported is the current one plus one, so 3 gives 4. After Close the call is
// dropped and *next_generation_id keeps its old value, so callers should not rely on it being set.
void QueuePair::Reset(int64_t* next_generation_id) {
  {
    WriterLock lock(&mutex_);
    if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
      LOG(WARNING) << Prefix() << " Discarding Reset() after Close()";
      return;
    }
    *next_generation_id = generation_.generation_id() + 1;
    CHECK(state_ == State::INIT || state_ == State::CONNECTED || state_ == State::NOT_CONNECTED)
        << Prefix() << ": Invalid state at Reset " << StateToString(state_);
    state_ = State::DRAIN_FOR_RESET;
    SetToErrorState();
  }
  // Called after the lock is released because the end of a drain takes mutex_ exclusively; a drain
  // with nothing left to wait for could otherwise deadlock.
  generation_.StartDrain();
}

void QueuePair::Close(bool allow_already_closed) {
  {
    WriterLock lock(&mutex_);
    if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
      CHECK(allow_already_closed) << Prefix() << ": Close() called on already closed queue pair";
      return;
    }
    // A drain is already running, so only its outcome is changed: NotifyDrainComplete reads state_
    // when it ends and closes instead of resetting. Starting a second drain would be wrong.
    if (state_ == State::DRAIN_FOR_RESET) {
      CHECK(!IsServer());
      state_ = State::DRAIN_FOR_CLOSE;
      return;
    }
    state_ = State::DRAIN_FOR_CLOSE;
    SetToErrorState();
  }
  generation_.StartDrain();
}

// In ERR, ibverbs completes the outstanding work requests with a flush error, which lets the
// generation's work come to an end. Failure is fatal because a drain could then wait for ever.
void QueuePair::SetToErrorState() {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_ERR;
  const int result = IbVerbs::Get()->ibv_modify_qp(qp_, &attr, IBV_QP_STATE);
  CHECK(result == 0) << Prefix() << ": Failed to modify QP to ERR: " << ErrnoToString(result);
}

void QueuePair::DrainComplete() { NotifyDrainComplete(); }

// Second half of Reset and Close, run when the generation has no work left. It settles the new
// state under the lock, then tells the transport without it.
void QueuePair::NotifyDrainComplete() {
  // Read before StartNextGeneration moves on, so that the work cancelled is that of the generation
  // that has ended.
  const int64_t ended = generation_.generation_id();
  CancelGenerationWork(ended);
  State final_state;
  {
    WriterLock lock(&mutex_);
    CHECK(state_ == State::DRAIN_FOR_CLOSE || state_ == State::DRAIN_FOR_RESET)
        << Prefix() << ": Invalid state at NotifyDrainComplete:" << StateToString(state_);
    // Kept for after the lock, when state_ may already have changed again. A transport that called
    // Connect or Close from its callback would deadlock if the lock were still held.
    final_state = state_;
    if (state_ == State::DRAIN_FOR_CLOSE) {
      // Messages waiting for an earlier one that will never come hold the
      // queue pair: they would keep it alive for ever.
      message_sorter_.Reset();
      state_ = State::CLOSED;
    } else {
      ibv_qp_attr attr{};
      // ERR cannot go straight to INIT; passing through RESET also clears the old connection's
      // numbers, which the next Connect supplies anew.
      attr.qp_state = IBV_QPS_RESET;
      int result = IbVerbs::Get()->ibv_modify_qp(qp_, &attr, IBV_QP_STATE);
      CHECK(result == 0) << Prefix() << ": " << "Failed to modify QP to RESET: " << ErrnoToString(result);
      result = MoveToInit(qp_, verbs_context_->ib_port());
      CHECK(result == 0) << Prefix() << ": " << "Failed to modify QP to INIT: " << ErrnoToString(result);
      message_sorter_.Reset();
      generation_.StartNextGeneration();
      // Ids still marked by messages of the old generation would otherwise make the new peer's
      // first use of them look like a duplicate.
      for (std::atomic<bool>& in_use : incoming_ack_ids_) in_use.store(false);
      latest_packet_id_.exchange(1);
      // Registered before INIT becomes visible and released after ResetCompleted returns, so the
      // new generation still has an operation open while the transport is being told, even if
      // another reset starts meanwhile.
      generation_.RegisterOwning(QueuePairGeneration::Operation::DRAIN_FINALIZING);
      state_ = State::INIT;
    }
  }
  if (final_state == State::DRAIN_FOR_CLOSE) {
    if (!IsServer() && transport_ != nullptr) transport_->CloseCompleted();
    return;
  }
  CHECK(!IsServer());
  if (transport_ != nullptr) transport_->ResetCompleted();
  generation_.UnregisterOwning(QueuePairGeneration::Operation::DRAIN_FINALIZING);
}

std::string QueuePair::ToString() const {
  ReaderLock lock(&mutex_);
  return ToStringLocked();
}

// Connect calls this with mutex_ held exclusively, so nothing here may take the lock; that is why
// it uses GetAddressLocked. If the query fails, the error text is returned in place of the
// description.
std::string QueuePair::ToStringLocked() const {
  ibv_qp_attr attr{};
  ibv_qp_init_attr init_attr{};
  const int result = IbVerbs::Get()->ibv_query_qp(qp_, &attr, kTextQueryMask, &init_attr);
  if (result != 0) {
    LOG(ERROR) << Prefix() << ": Failed to query QP: " << ErrnoToString(result);
    return "Error: " + Prefix() + ": " + ErrnoToString(result);
  }
  const std::string local_address = QueuePairAddressToString(GetAddressLocked());
  // The time starts at construction, so a queue pair that has never sent shows its age. Seconds
  // are cut, not rounded: 2,900,000,000 ns prints as 2.
  const int64_t idle_ns = GetClock()->SteadyCoarseNowNs() - last_send_completion_ns_.load();
  // Each side shows its exchanged address followed by the numbers ibverbs holds now. The sequence
  // numbers move on with traffic, so the two psn values of one side normally differ.
  std::string text = Prefix() + " type=" + (IsServer() ? "server" : "client") +
                     " state=" + IbvStateToString(attr.qp_state) + " " + remote_name_ + " (" +
                     QueuePairAddressToString(remote_address_) +
                     " qp=" + std::to_string(attr.dest_qp_num) +
                     " psn=" + std::to_string(attr.rq_psn) + ") <-" + local_name_ + " (" +
                     local_address + " psn=" + std::to_string(attr.sq_psn) +
                     "), qos_settings=" + qos_settings_.ToString() +
                     ", flow_label=" + std::to_string(flow_label_) +
                     ", current generation: " + generation_.ToString() +
                     ", latest packet id: " + std::to_string(latest_packet_id_.load()) +
                     ", send verb queue (" + send_verb_queue_.ToString() + ")" +
                     ", rdma read queue (" + rdma_read_queue_.ToString() + ")";
  if (IsServer()) text += " (" + request_limiter_->ToString() + ")";
  text += ", last message sent: " + std::to_string(idle_ns / 1'000'000'000) + " secs ago";
  return text;
}

}  // namespace velmora::rdma
