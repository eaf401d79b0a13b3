/*
 * Accepts RDMA queue pairs and meters how many receives each admission key keeps posted. An accept
 * goes from the server to the key's limiter set, then to the limiter of the chosen context, and
 * the new queue pair is built on that limiter's shared receive queue. A consumed receive returns
 * through ConsumeReceivedBuffer, which posts its slot again or records it in a bitmap while the
 * limiter is blocked. Locks are taken from the outside in: server, limiter set, limiter. The
 * server may be destroyed only after InitiateShutdown and a CheckShutdownComplete that returned
 * true.
 */
#include "rdma/queue_pair_server.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/system.h"
#include "base/text.h"
#include "net/global_buffer_pool.h"
#include "rdma/completion_handler.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/memory_keys.h"
#include "rdma/message_format.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"
#include "rdma/work_request_id.h"
#include "threads/concurrent_hashmap-inl.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

namespace velmora::rdma {

GlobalConstant<uint32_t> rdma_max_receive_verbs_per_target(
    "rdma.max_receive_verbs_per_target", 128,
    "Maximum number of receive verbs posted per RPC target / SRQ");

namespace {

constexpr uint32_t kMaxReceiveVerbsLimit = 65536;

// Twenty stripes per CPU, capped at 1024: 8 CPUs give 160, and the cap applies from 52 CPUs on
// (1040). A CPU count below 1 is taken as 1, so the map gets at least 20 stripes.
int64_t ServerStripeCount() { return std::min<int64_t>(20 * std::max(1, GetNumberOfCpus()), 1024); }

}  // namespace

int32_t MaxReceiveVerbsPerTarget() {
  // Read once, so that the comparison, the warning and the result all rest on the same value even
  // if the tunable changes meanwhile. A setting of 0 yields 1, and 3000000000 yields 65536, which
  // the cast to int32_t can hold.
  const uint32_t configured = rdma_max_receive_verbs_per_target.Get();
  const uint32_t clamped = std::clamp<uint32_t>(configured, 1, kMaxReceiveVerbsLimit);
  if (clamped != configured) {
    LOG(WARNING) << "rdma.max_receive_verbs_per_target of " << configured << " is out of range, using "
                 << clamped;
  }
  return static_cast<int32_t>(clamped);
}

ThreadPoolExecutor* GetBackgroundPostReceiveExecutor() {
  // The language runs this initializer once, even when several threads make the first call
  // together. With a single thread in the pool, the posts of all limiters run one after another.
  static ThreadPoolExecutor* const executor = [] {
    // Destroyed at process exit, after every limiter (which waits for its
    // queued posts) is gone.
    static ThreadPoolExecutor pool("background_post_receive", 1);
    return &pool;
  }();
  return executor;
}

// ---------------------------------------------------------------------------
// AdmissionKey

size_t AdmissionKey::Hash() const {
  // The priority goes through uint32_t so that a negative one is not sign-extended: -3 enters as
  // 4294967293 and touches only the low 32 bits. Different keys may collide, as priority 1 without
  // FIFO and priority 0 with FIFO do for one target; operator== tells them apart.
  return std::hash<std::string>()(target) ^ static_cast<size_t>(static_cast<uint32_t>(priority)) ^
         static_cast<size_t>(is_fifo ? 1 : 0);
}

std::string AdmissionKey::ToString() const {
  return "AdmissionKey(target=" + target + ", priority=" + std::to_string(priority) +
         ", is_fifo=" + (is_fifo ? "true" : "false") + ")";
}

// ---------------------------------------------------------------------------
// RequestLimiter

RequestLimiter::RequestLimiter(ibv_pd* pd, int32_t slots, AdmissionKey key, ContextId context_id,
                               bool start_blocked)
    : max_receive_verbs_(slots),
      key_(std::move(key)),
      context_id_(context_id),
      receive_buffers_(static_cast<size_t>(slots)),
      pending_reposts_((static_cast<size_t>(slots) + 63) / 64) {
  for (std::atomic<uint64_t>& word : pending_reposts_) word.store(0);
  // A limiter that starts blocked marks every slot as pending, so its first Unblock posts them by
  // the same path as receives held back later.
  if (start_blocked) {
    for (size_t slot = 0; slot < static_cast<size_t>(slots); ++slot) {
      // The word is slot / 64 and the bit slot % 64: slot 70 is bit 6 of word 1. The bitmap size
      // is rounded up, so 65 slots take two words.
      pending_reposts_[slot / 64].fetch_or(uint64_t{1} << (slot % 64));
    }
  }
  {
    WriterLock lock(&mutex_);
    state_ = start_blocked ? State::BLOCKED : State::OPEN;
  }
  ibv_srq_init_attr attr{};
  // Each slot has at most one receive outstanding, so the slot count is also the most work
  // requests the queue must hold. One scatter entry is enough because PostReceive describes each
  // buffer as a single piece.
  attr.attr.max_wr = static_cast<uint32_t>(slots);
  attr.attr.max_sge = 1;
  attr.attr.srq_limit = 0;
  srq_ = IbVerbs::Get()->ibv_create_srq(pd, &attr);
  CHECK(srq_ != nullptr) << ErrnoToString(errno);
  // Slot 0 is posted before the constructor returns, so a queue pair built on this queue finds a
  // receive there. With 6 slots, slots 1 to 5 are left to the background thread, which spares the
  // caller their buffer allocations.
  if (!start_blocked && slots > 0) {
    {
      ReaderLock lock(&mutex_);
      PostReceive(0);
    }
    for (size_t slot = 1; slot < static_cast<size_t>(slots); ++slot) AsyncPostReceive(slot);
  }
}

RequestLimiter::~RequestLimiter() {
  {
    // The exclusive lock waits out any post under way. Background posts that run afterwards see
    // SHUTDOWN and leave the queue alone.
    WriterLock lock(&mutex_);
    CHECK(state_ != State::SHUTDOWN);
    state_ = State::SHUTDOWN;
  }
  // Queued tasks hold a plain pointer to this limiter, so it must outlast them. The wait is done
  // without the lock, because each task takes it shared before it lowers the count and would
  // otherwise never finish.
  pending_async_posts_.WaitForNoReferences();
  const int result = IbVerbs::Get()->ibv_destroy_srq(srq_);
  CHECK(result == 0) << "IbVerbs::Get()->ibv_destroy_srq(srq_) == 0: " << ErrnoToString(result);
  // Buffers go only after the queue is destroyed: until then the adapter may still write into a
  // posted one.
  receive_buffers_.clear();
}

RequestLimiter::State RequestLimiter::state() const {
  ReaderLock lock(&mutex_);
  return state_;
}

std::string RequestLimiter::ToString() const {
  ReaderLock lock(&mutex_);
  // The lock keeps the state and the event count steady, but posters hold it shared as well, so
  // the posted count may move while the text is built.
  return key_.ToString() + " receive verbs posted: " + std::to_string(posted_receive_verbs_.load()) +
         ", currently blocked: " + (state_ == State::BLOCKED ? "yes" : "no") +
         ", unblock events: " + std::to_string(unblock_events_);
}

// Turns a view's address back into its index, so the view at first + 5 gives 5. This works because
// the vector gets its full size in the constructor and never moves its elements while receives are
// posted.
size_t RequestLimiter::GetBufferViewSlotId(const BufferView* buffer_view) const {
  const BufferView* first = receive_buffers_.data();
  CHECK(buffer_view >= first) << static_cast<const void*>(buffer_view) << " < "
                              << static_cast<const void*>(first);
  CHECK(buffer_view < first + receive_buffers_.size())
      << static_cast<const void*>(buffer_view) << " >= "
      << static_cast<const void*>(first + receive_buffers_.size());
  return static_cast<size_t>(buffer_view - first);
}

void RequestLimiter::PostReceive(size_t slot) {
  // Counted before the post, because the receive may complete and be consumed on another thread
  // before ibv_post_srq_recv returns; counting later could let the number dip below the truth.
  posted_receive_verbs_.fetch_add(1);
  BufferView& view = receive_buffers_[slot];
  view = GetBufferPool()->AllocateView(kVerbsPacketSize);
  ibv_sge entry{.addr = reinterpret_cast<uint64_t>(view.get()),
                .length = static_cast<uint32_t>(view.size()),
                .lkey = LocalKey(view.buffer(), context_id_)};
  ibv_recv_wr wr{};
  // The work request id carries the address of the slot's view, which is what
  // ConsumeReceivedBuffer later maps back to a slot. The request and its scatter entry may live on
  // the stack, as the verbs call is done with them when it returns.
  wr.wr_id = WorkRequestId::ForServerReceive(&view).GetValue();
  wr.sg_list = &entry;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  const int error = ibv_post_srq_recv(srq_, &wr, &bad);
  CHECK(error == 0) << "Could not post SRQ receive " << ErrnoToString(error);
}

void RequestLimiter::AsyncPostReceive(size_t slot) {
  // Raised before the task is queued, so the destructor cannot see a count of zero while a task is
  // still to come.
  pending_async_posts_.Increase();
  GetBackgroundPostReceiveExecutor()->Add("AsyncPostReceive",
                                          [this, slot] { DoAsyncPostReceive(slot); });
}

void RequestLimiter::MarkPending(size_t slot) {
  pending_reposts_[slot / 64].fetch_or(uint64_t{1} << (slot % 64));
}

void RequestLimiter::DoAsyncPostReceive(size_t slot) {
  {
    ReaderLock lock(&mutex_);
    // The state counts at the time the task runs, not when it was queued: a limiter blocked in
    // between gets the slot marked for the next Unblock instead of posted.
    switch (state_) {
      case State::BLOCKED:
        MarkPending(slot);
        break;
      case State::OPEN:
        PostReceive(slot);
        break;
      case State::SHUTDOWN:
        break;
    }
  }
  // Must stay the last use of this object and come after the lock is released: once the count
  // reaches zero the destructor may go on and destroy the mutex.
  pending_async_posts_.Decrease();
}

void RequestLimiter::ConsumeReceivedBuffer(BufferView* buffer) {
  // With 4 receives posted, an open limiter goes from 4 to 3 and back to 4 in PostReceive, while a
  // blocked one stays at 3 until Unblock.
  posted_receive_verbs_.fetch_sub(1);
  ReaderLock lock(&mutex_);
  const size_t slot = GetBufferViewSlotId(buffer);
  CHECK(state_ == State::OPEN || state_ == State::BLOCKED)
      << "state_ == State::OPEN || state_ == State::BLOCKED";
  if (state_ == State::BLOCKED) {
    MarkPending(slot);
  } else {
    PostReceive(slot);
  }
}

void RequestLimiter::Block() {
  // Waits for posts in progress, so none lands after Block returns. Receives already posted stay
  // in the queue and can still take requests.
  WriterLock lock(&mutex_);
  CHECK(state_ == State::OPEN) << "state_ == State::OPEN";
  state_ = State::BLOCKED;
}

void RequestLimiter::Unblock() {
  std::vector<size_t> later;
  {
    WriterLock lock(&mutex_);
    CHECK(state_ == State::BLOCKED) << "state_ == State::BLOCKED";
    ++unblock_events_;
    state_ = State::OPEN;
    bool first = true;
    for (size_t slot = 0; slot < static_cast<size_t>(max_receive_verbs_); ++slot) {
      const uint64_t bit = uint64_t{1} << (slot % 64);
      if ((pending_reposts_[slot / 64].load() & bit) == 0) continue;
      // Cleared as the slot is taken over; a bit left behind would make the next Unblock post the
      // same slot a second time.
      pending_reposts_[slot / 64].fetch_and(~bit);
      // One slot is posted under the lock so the queue has a receive at once. With 6 slots
      // pending, slot 0 is posted here and 1 to 5 go to the background thread.
      if (first) {
        PostReceive(slot);
        first = false;
      } else {
        later.push_back(slot);
      }
    }
  }
  // Queued after the lock is dropped; they find the limiter open (or
  // blocked again, and mark their slots).
  for (const size_t slot : later) AsyncPostReceive(slot);
}

// ---------------------------------------------------------------------------
// AdmissionKeyRequestLimiters

AdmissionKeyRequestLimiters::AdmissionKeyRequestLimiters(const VerbsContexts* verbs_contexts)
    : verbs_contexts_(verbs_contexts) {
  WriterLock lock(&mutex_);
  limiters_.resize(static_cast<size_t>(verbs_contexts->count()));
}

AdmissionKeyRequestLimiters::~AdmissionKeyRequestLimiters() = default;

RequestLimiter* AdmissionKeyRequestLimiters::GetOrCreateLimiter(const AdmissionKey& key,
                                                                ContextId context_id) {
  const auto index = static_cast<size_t>(context_id.Get());
  {
    ReaderLock lock(&mutex_);
    RequestLimiter* limiter = limiters_.at(index).get();
    if (limiter != nullptr) return limiter;
  }
  WriterLock lock(&mutex_);
  std::unique_ptr<RequestLimiter>& slot = limiters_.at(index);
  // Checked again, since another thread may have made the limiter between the two locks.
  if (slot == nullptr) {
    // A limiter made during a block starts blocked, which is the state the later Unblock insists
    // on.
    slot = std::make_unique<RequestLimiter>(verbs_contexts_->GetContext(context_id)->pd(),
                                            MaxReceiveVerbsPerTarget(), key, context_id,
                                            block_count_ > 0);
  }
  return slot.get();
}

void AdmissionKeyRequestLimiters::SetBlocked(bool block) {
  WriterLock lock(&mutex_);
  if (block) {
    // Only the first block and the last unblock reach the limiters, because Block and Unblock are
    // fatal in the wrong state. Two blocks and two unblocks take the count 0, 1, 2, 1, 0, and the
    // limiters change at the first and last step.
    if (block_count_++ == 0) {
      for (const std::unique_ptr<RequestLimiter>& limiter : limiters_) {
        if (limiter != nullptr) limiter->Block();
      }
    }
    return;
  }
  if (block_count_-- == 1) {
    for (const std::unique_ptr<RequestLimiter>& limiter : limiters_) {
      if (limiter != nullptr) limiter->Unblock();
    }
  }
}

// ---------------------------------------------------------------------------
// QueuePairServer

QueuePairServer::QueuePairServer(VerbsContexts* verbs_contexts,
                                 CompletionHandler* completion_handler,
                                 QueuePairRepository* queue_pair_repository)
    : verbs_contexts_(verbs_contexts),
      completion_handler_(completion_handler),
      queue_pair_repository_(queue_pair_repository),
      request_limiters_(ServerStripeCount()) {}

QueuePairServer::~QueuePairServer() {
  {
    ReaderLock lock(&mutex_);
    CHECK(state_ == State::SHUTDOWN_COMPLETE) << "state_ == State::SHUTDOWN_COMPLETE";
  }
  // Queue pairs use the limiters' receive queues and hold plain pointers to the limiters, so they
  // have to go first.
  queue_pair_repository_->Clear();
  request_limiters_.Clear();
}

void QueuePairServer::SetRequestHandler(RequestHandler handler) {
  request_handler_ = std::move(handler);
}

QueuePairServer::State QueuePairServer::state() const {
  ReaderLock lock(&mutex_);
  return state_;
}

AdmissionKeyRequestLimiters* QueuePairServer::GetOrCreateRequestLimiters(const AdmissionKey& key) {
  std::shared_ptr<AdmissionKeyRequestLimiters> limiters;
  request_limiters_.CreateAndOrUpdateWithShared(key, nullptr, &limiters,
                                                 static_cast<const VerbsContexts*>(verbs_contexts_));
  // The plain pointer stays good after the local reference is gone, because the map keeps its own
  // until the server's destructor clears it.
  return limiters.get();
}

pbrpc::QueuePairAddress QueuePairServer::AcceptConnection(const IpAddress& peer,
                                                          const pbrpc::QueuePairAddress& remote,
                                                          const AdmissionKey& key,
                                                          const rpc::QosSettings& qos,
                                                          ContextId* context_id) {
  // The peer's values reach the queue pair's 8-bit fields: one outside
  // their range would be cut to another class of service.
  if (!qos.IsInRange()) {
    LOG(WARNING) << "not accepting connection from " << QueuePairAddressToString(remote)
                 << " because its quality of service is out of range: " << qos;
    return pbrpc::QueuePairAddress();
  }
  // Held shared over the whole accept, so InitiateShutdown cannot slip in between the state check
  // and Add; a queue pair added after CloseAllQueuePairs would never be closed by it.
  ReaderLock lock(&mutex_);
  if (state_ != State::ACTIVE) {
    LOG(INFO) << "not accepting connection from " << QueuePairAddressToString(remote)
              << " because server is no longer active";
    return pbrpc::QueuePairAddress();
  }
  const ContextId id = verbs_contexts_->GetContextIdForAddress(peer);
  RequestLimiter* limiter = GetOrCreateRequestLimiters(key)->GetOrCreateLimiter(key, id);
  std::shared_ptr<QueuePair> queue_pair = QueuePair::CreateForServer(
      this, verbs_contexts_->GetContext(id), completion_handler_->GetCompletionQueue(id),
      limiter->srq(), key.target, key.is_fifo, qos, limiter);
  if (queue_pair == nullptr) return pbrpc::QueuePairAddress();
  // Listed before it connects, so that it can be looked up as soon as the peer starts sending.
  queue_pair_repository_->Add(queue_pair);
  const QueuePair::ConnectResult result = queue_pair->Connect(remote, 0);
  pbrpc::QueuePairAddress local;
  if (result != QueuePair::ConnectResult::FAILED) local = queue_pair->GetAddress();
  // An empty address is how a refusal looks to the caller, so a queue pair without an address is
  // treated like a failed connect.
  if (result != QueuePair::ConnectResult::FAILED && local.ByteSizeLong() != 0) {
    CHECK(result == QueuePair::ConnectResult::SUCCESS)
        << "connect_result == QueuePair::ConnectResult::SUCCESS";
    *context_id = id;
    return local;
  }
  // Undoes Add. A queue pair left in the repository would hold up CheckShutdownComplete, which
  // waits for it to be empty.
  queue_pair_repository_->Remove(id, queue_pair->GetQpNum());
  queue_pair->Close(/*allow_already_closed=*/false);
  CHECK(queue_pair->IsFullyClosed()) << "queue_pair->IsFullyClosed()";
  return pbrpc::QueuePairAddress();
}

void QueuePairServer::RouteRequest(const std::shared_ptr<QueuePair>& queue_pair,
                                   BufferView header, BufferView message, BufferView data,
                                   int64_t request_size, bool has_shard_id, int64_t shard_id) {
  if (!request_handler_) throw std::bad_function_call();
  request_handler_(queue_pair, std::move(header), std::move(message), std::move(data),
                   request_size, has_shard_id, shard_id);
}

void QueuePairServer::InitiateShutdown() {
  WriterLock lock(&mutex_);
  CHECK(state_ == State::ACTIVE) << "state_ == State::ACTIVE";
  state_ = State::IN_SHUTDOWN;
  queue_pair_repository_->CloseAllQueuePairs();
}

bool QueuePairServer::CheckShutdownComplete() {
  WriterLock lock(&mutex_);
  CHECK(state_ == State::IN_SHUTDOWN) << "state_ == State::IN_SHUTDOWN";
  // False leaves the state as it was, so the caller can sweep and ask again. After a true result
  // another call is fatal.
  if (!queue_pair_repository_->empty()) return false;
  LOG(INFO) << "QueuePairServer has no more queue pairs, shutdown complete";
  state_ = State::SHUTDOWN_COMPLETE;
  return true;
}

std::string QueuePairServer::QueuePairToString(ContextId context_id, uint32_t qp_num) const {
  // The shared pointer keeps the queue pair alive while its text is built, even if a sweep removes
  // it from the repository meanwhile.
  const std::shared_ptr<QueuePair> queue_pair = queue_pair_repository_->GetQueuePair(context_id, qp_num);
  if (queue_pair == nullptr) return "UNKNOWN/DELETED";
  return queue_pair->ToString();
}

}  // namespace velmora::rdma
