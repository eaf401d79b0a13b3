// The fake verbs' objects and completion queues: contexts, protection
// domains, registrations, channels, CQs and their events, SRQs, and the
// creation, query and destruction of queue pairs.  Their traffic is in
// fake_verbs_traffic.cc.
#include "rdma/fake_verbs_engine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/text.h"
#include "util/logging.h"

namespace velmora::rdma::fake_verbs_internal {

namespace {

// Reads every byte of a range once, so that registering or deregistering
// memory the process does not own shows at once (under the sanitizers, at
// the call that named it).
void TouchRange(const void* addr, size_t length) {
  // The volatile qualifier keeps the compiler from dropping reads whose result nobody uses. A
  // length of 0 reads nothing, so an empty range passes with any address.
  const volatile uint8_t* bytes = static_cast<const volatile uint8_t*>(addr);
  uint8_t sink = 0;
  for (size_t i = 0; i < length; ++i) sink ^= bytes[i];
  static_cast<void>(sink);
}

// Made before main; never destroyed, since completion threads may still
// call the fake while the process exits.
FakeVerbs* const fake_verbs_instance = &FakeVerbs::Get();

}  // namespace

// The one instance is made on first use and held through a pointer to a heap object, so no static
// destructor ever runs for it. The operation tables filled in CreateContext come back here with
// each call, and a thread may make such a call during process exit.
FakeVerbs& FakeVerbs::Get() {
  static FakeVerbs* const instance = new FakeVerbs();
  return *instance;
}

// Turns a caller's handle into the fake's own record by looking up its address. The lookup helpers
// take no lock themselves: their callers hold mutex_ across the lookup and the use of the record,
// since the pointer returned is valid only while the map still owns it. A null or unknown handle
// is fatal.
FakeContext* FakeVerbs::ContextOf(ibv_context* context) {
  CHECK(context != nullptr);
  auto it = contexts_.find(context);
  CHECK(it != contexts_.end()) << "not a context of the fake verbs";
  return it->second.get();
}

// Goes through the owning context first, so a domain is found only in the context that its own
// context field names.
FakeProtectionDomain* FakeVerbs::DomainOf(ibv_pd* pd) {
  CHECK(pd != nullptr);
  CHECK(pd->context != nullptr);
  FakeContext* context = ContextOf(pd->context);
  auto it = context->domains.find(pd);
  CHECK(it != context->domains.end()) << "not a protection domain of this fake context";
  return it->second.get();
}

FakeCompletionQueue* FakeVerbs::QueueOf(ibv_cq* cq) {
  CHECK(cq != nullptr);
  CHECK(cq->context != nullptr);
  FakeContext* context = ContextOf(cq->context);
  auto it = context->queues.find(cq);
  CHECK(it != context->queues.end()) << "not a completion queue of this fake context";
  return it->second.get();
}

FakeQueuePair* FakeVerbs::QueuePairOf(ibv_qp* qp) {
  CHECK(qp != nullptr);
  // The number finds the entry and the address then confirms it, so a different ibv_qp that merely
  // carries a known number is refused as well.
  auto it = queue_pairs_.find(qp->qp_num);
  CHECK(it != queue_pairs_.end() && &it->second->qp == qp) << "not a queue pair of the fake verbs";
  return it->second.get();
}

FakeQueuePair* FakeVerbs::QueuePairByNumber(uint32_t qp_num) {
  auto it = queue_pairs_.find(qp_num);
  CHECK(it != queue_pairs_.end()) << "no fake queue pair " << qp_num;
  return it->second.get();
}

ibv_context* FakeVerbs::CreateContext(ibv_device* device) {
  auto fake = std::make_unique<FakeContext>();
  // The handle given out is a member of the heap record. Moving the unique_ptr into the map later
  // does not move the record, so this address stays valid until CloseDevice erases it. The other
  // creation methods rely on the same thing.
  ibv_context* context = &fake->context;
  context->device = device;
  context->cmd_fd = -1;
  context->async_fd = -1;
  context->num_comp_vectors = 1;
  // The inline verbs of the header go through these.
  context->ops.poll_cq = [](ibv_cq* cq, int count, ibv_wc* completions) {
    // The operation table holds plain function pointers, so the lambdas capture nothing and reach
    // the object through Get.
    return Get().PollCq(cq, count, completions);
  };
  context->ops.req_notify_cq = [](ibv_cq* cq, int solicited_only) {
    return Get().ReqNotifyCq(cq, solicited_only);
  };
  context->ops.post_send = [](ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
    return Get().PostSend(qp, wr, bad_wr);
  };
  context->ops.post_recv = [](ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
    return Get().PostRecv(qp, wr, bad_wr);
  };
  context->ops.post_srq_recv = [](ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
    return Get().PostSrqRecv(srq, wr, bad_wr);
  };
  MutexLock lock(&mutex_);
  contexts_.emplace(context, std::move(fake));
  return context;
}

// Takes the context down with whatever it still holds. Unlike the single destroy calls it does not
// answer EBUSY for objects in use: domains, regions, CQs and SRQs are freed along with the
// context's record.
int FakeVerbs::CloseDevice(ibv_context* context) {
  CHECK(context != nullptr);
  MutexLock lock(&mutex_);
  FakeContext* fake = ContextOf(context);
  // Queue pairs live in the process-wide table; those of this context go
  // with it, and their peers see them gone.
  std::vector<FakeQueuePair*> own;
  // Collected first and destroyed in a second loop, because DestroyQueuePairLocked erases from
  // queue_pairs_ and would invalidate the iterator of this one.
  for (auto& [qp_num, queue_pair] : queue_pairs_) {
    if (queue_pair->context == fake) own.push_back(queue_pair.get());
  }
  // Has to come before the context is erased: destroying a queue pair lowers the user counts in
  // CQ, SRQ and domain records that the context owns.
  for (FakeQueuePair* queue_pair : own) DestroyQueuePairLocked(queue_pair);
  for (auto& [channel, record] : fake->channels) close(record->channel.fd);
  contexts_.erase(context);
  Progress();
  return 0;
}

ibv_pd* FakeVerbs::AllocPd(ibv_context* context) {
  MutexLock lock(&mutex_);
  FakeContext* fake = ContextOf(context);
  auto domain = std::make_unique<FakeProtectionDomain>();
  domain->pd.context = context;
  domain->pd.handle = 0;
  ibv_pd* pd = &domain->pd;
  fake->domains.emplace(pd, std::move(domain));
  return pd;
}

int FakeVerbs::DeallocPd(ibv_pd* pd) {
  CHECK(pd->context != nullptr);
  MutexLock lock(&mutex_);
  FakeProtectionDomain* domain = DomainOf(pd);
  // The user count covers the domain's registrations, SRQs and queue pairs. With one region and
  // one queue pair it is 2, and the domain can go only after both are gone. A refusal changes
  // nothing, so the caller may try again.
  if (domain->users > 0) return EBUSY;
  ContextOf(pd->context)->domains.erase(pd);
  return 0;
}

// Registers a range in two places: the context's regions own the record, while the domain's
// registrations point to it by start address. Both entries have to be removed together, as DeregMr
// does.
ibv_mr* FakeVerbs::RegMr(ibv_pd* pd, void* addr, size_t length, int access) {
  CHECK(pd->context != nullptr);
  MutexLock lock(&mutex_);
  FakeProtectionDomain* domain = DomainOf(pd);
  TouchRange(addr, length);
  auto region = std::make_unique<FakeMemoryRegion>();
  region->mr.context = pd->context;
  region->mr.pd = pd;
  region->mr.addr = addr;
  region->mr.length = length;
  region->mr.handle = 123;
  region->mr.lkey = kFakeLocalKey;
  region->mr.rkey = kFakeRemoteKey;
  region->domain = domain;
  region->access = access;
  ibv_mr* mr = &region->mr;
  domain->registrations.emplace(reinterpret_cast<uintptr_t>(addr), region.get());
  ++domain->users;
  ContextOf(pd->context)->regions.emplace(mr, std::move(region));
  return mr;
}

int FakeVerbs::DeregMr(ibv_mr* mr) {
  CHECK(mr != nullptr);
  CHECK(mr->context != nullptr);
  MutexLock lock(&mutex_);
  FakeContext* context = ContextOf(mr->context);
  auto it = context->regions.find(mr);
  CHECK(it != context->regions.end()) << "not a memory region of this fake context";
  TouchRange(mr->addr, mr->length);
  FakeProtectionDomain* domain = it->second->domain;
  // One start address may be registered several times, so the entry is picked by its record rather
  // than by address alone; otherwise another live registration of the same address could be
  // dropped.
  auto [begin, end] = domain->registrations.equal_range(reinterpret_cast<uintptr_t>(mr->addr));
  for (auto entry = begin; entry != end; ++entry) {
    if (entry->second == it->second.get()) {
      domain->registrations.erase(entry);
      break;
    }
  }
  // The domain's count and its pointer to the region go before the region itself, because the next
  // line frees the record they refer to.
  --domain->users;
  context->regions.erase(it);
  return 0;
}

ibv_comp_channel* FakeVerbs::CreateCompChannel(ibv_context* context) {
  CHECK(context != nullptr);
  MutexLock lock(&mutex_);
  FakeContext* fake = ContextOf(context);
  auto record = std::make_unique<FakeCompletionChannel>();
  record->channel.context = context;
  // A semaphore: one count per waiting event, and each read takes one.
  record->channel.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
  // Counts the CQs attached to the channel: CreateCq raises it and DestroyCq lowers it.
  // DestroyCompChannel insists on 0, so CQs have to be destroyed before their channel.
  record->channel.refcnt = 0;
  CHECK(record->channel.fd >= 0) << ErrnoToString(errno);
  ibv_comp_channel* channel = &record->channel;
  fake->channels.emplace(channel, std::move(record));
  return channel;
}

int FakeVerbs::DestroyCompChannel(ibv_comp_channel* channel) {
  CHECK(channel != nullptr);
  CHECK(channel->context != nullptr);
  MutexLock lock(&mutex_);
  FakeContext* fake = ContextOf(channel->context);
  auto it = fake->channels.find(channel);
  CHECK(it != fake->channels.end()) << "not a completion channel of this fake context";
  CHECK(channel->refcnt == 0) << "Fake completion channel destroyed while reference count is "
                                 "non-zero";
  close(channel->fd);
  fake->channels.erase(it);
  return 0;
}

ibv_cq* FakeVerbs::CreateCq(ibv_context* context, int cqe, void* cq_context,
                            ibv_comp_channel* channel) {
  CHECK(context != nullptr);
  MutexLock lock(&mutex_);
  FakeContext* fake = ContextOf(context);
  FakeCompletionChannel* channel_record = nullptr;
  // A channel is optional. A CQ without one never raises an event and has to be polled.
  if (channel != nullptr) {
    auto it = fake->channels.find(channel);
    CHECK(it != fake->channels.end()) << "the CQ's completion channel is not of its context";
    channel_record = it->second.get();
  }
  CHECK(cqe > 0) << cqe;
  auto queue = std::make_unique<FakeCompletionQueue>();
  queue->cq.context = context;
  queue->cq.channel = channel;
  queue->cq.cq_context = cq_context;
  queue->cq.cqe = cqe;
  queue->channel = channel_record;
  if (channel != nullptr) ++channel->refcnt;
  ibv_cq* cq = &queue->cq;
  fake->queues.emplace(cq, std::move(queue));
  return cq;
}

int FakeVerbs::DestroyCq(ibv_cq* cq) {
  CHECK(cq != nullptr);
  CHECK(cq->context != nullptr);
  MutexLock lock(&mutex_);
  FakeCompletionQueue* queue = QueueOf(cq);
  // Every event taken with GetCqEvent must have been acknowledged by now, otherwise this is fatal.
  // Queue pairs still using the CQ are a milder case, answered with EBUSY before anything is
  // changed.
  CHECK(queue->events_got == 0) << "Not all events were acknowledged at ibv_destroy_cq. Real "
                                   "ibverbs may hang in this case";
  if (queue->users > 0) return EBUSY;
  // The channel's list holds a bare pointer to this queue. Left there, a later GetCqEvent on the
  // channel would reach a freed record.
  DropPendingEvents(queue);
  if (cq->channel != nullptr) --cq->channel->refcnt;
  ContextOf(cq->context)->queues.erase(cq);
  return 0;
}

int FakeVerbs::ReqNotifyCq(ibv_cq* cq, int solicited_only) {
  MutexLock lock(&mutex_);
  CHECK(cq != nullptr);
  CHECK(cq->context != nullptr);
  FakeCompletionQueue* queue = QueueOf(cq);
  CHECK(solicited_only == 0) << "solicited_only is not implemented";
  // Requests are counted, not just flagged: two calls allow two events. Completions already in the
  // queue raise no event here, since only AppendCompletion does that; a caller therefore polls
  // after asking, to find what arrived before the request.
  ++queue->notify_requests;
  return 0;
}

// Puts a completion into its CQ and raises an event if one was asked for and none is waiting. A
// burst thus shares one event: with one request open, 40 completions appended before the event is
// taken write to the channel once. The request is not used up here but in GetCqEvent. Exactly cqe
// completions fit, and one more is fatal.
void FakeVerbs::AppendCompletion(FakeCompletionQueue* queue, const CompletionEntry& entry) {
  CHECK(queue->completions.size() < static_cast<size_t>(queue->cq.cqe))
      << "Fake completion queue overrun: " << queue->cq.cqe << " completions not polled";
  queue->completions.push_back(entry);
  if (queue->notify_requests == 0 || queue->event_pending || queue->channel == nullptr) return;
  if (queue->events_to_lose > 0) {
    // The notification is answered, but the event never reaches the channel.
    --queue->events_to_lose;
    // A lost event uses up its request just as a delivered one would. With a single request open,
    // later completions stay silent too, until the CQ is armed again or polled.
    --queue->notify_requests;
    return;
  }
  // The flag, the entry in the channel's list and the count in its eventfd change together, so the
  // descriptor stays readable for as long as the list has entries.
  queue->event_pending = true;
  queue->channel->pending_events.push_back(queue);
  const uint64_t one = 1;
  const ssize_t write_result = write(queue->channel->channel.fd, &one, sizeof(one));
  CHECK(write_result == sizeof(int64_t)) << write_result << ": " << ErrnoToString(errno);
}

void FakeVerbs::DropPendingEvents(FakeCompletionQueue* queue) {
  if (!queue->event_pending) return;
  auto& pending = queue->channel->pending_events;
  pending.erase(std::remove(pending.begin(), pending.end(), queue), pending.end());
  queue->event_pending = false;
  uint64_t count = 0;
  // Takes back the one count that AppendCompletion wrote for this event. The descriptor does not
  // block, so if the count were missing the read would fail and the CHECK would fire.
  const ssize_t read_result = read(queue->channel->channel.fd, &count, sizeof(count));
  CHECK(read_result == sizeof(int64_t)) << read_result << ": " << ErrnoToString(errno);
}

// Takes the oldest waiting event of the channel and never blocks: -1 means that none is left,
// which a thread woken together with others for one event has to expect.
int FakeVerbs::GetCqEvent(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) {
  MutexLock lock(&mutex_);
  CHECK(channel != nullptr);
  CHECK(channel->context != nullptr);
  FakeContext* fake = ContextOf(channel->context);
  auto it = fake->channels.find(channel);
  CHECK(it != fake->channels.end()) << "not a completion channel of this fake context";
  auto& pending = it->second->pending_events;
  while (!pending.empty()) {
    FakeCompletionQueue* queue = pending.front();
    pending.pop_front();
    queue->event_pending = false;
    uint64_t num_events = 0;
    const ssize_t read_result = read(channel->fd, &num_events, sizeof(num_events));
    CHECK(read_result == sizeof(int64_t)) << read_result << ": " << ErrnoToString(errno);
    // In semaphore mode a read yields 1 however many events are waiting, leaving the others for
    // further calls.
    CHECK(num_events == 1) << num_events;
    // Everything it announced has been polled meanwhile: the event is
    // stale and goes, the notification request stays.
    if (queue->completions.empty()) continue;
    // The request is spent, so the caller has to arm the CQ again to get another event. The count
    // cannot fall below zero: an event is raised only with a request open, and none can be lost
    // while one is pending.
    --queue->notify_requests;
    ++queue->events_got;
    *cq = &queue->cq;
    *cq_context = queue->cq.cq_context;
    return 0;
  }
  return -1;
}

void FakeVerbs::AckCqEvents(ibv_cq* cq, unsigned int count) {
  MutexLock lock(&mutex_);
  CHECK(cq != nullptr);
  CHECK(cq->context != nullptr);
  FakeCompletionQueue* queue = QueueOf(cq);
  // Events may be acknowledged in bulk: after 1001 were taken, a single call with 1001 brings the
  // count back to 0. Acknowledging more than were taken makes it negative, which is fatal.
  queue->events_got -= count;
  CHECK(queue->events_got >= 0) << "More events acknowledged that the user got: "
                                << queue->events_got;
}

// Hands out completions oldest first, at most count of them, and returns how many. With 40 queued
// and a count of 15, successive calls return 15, 15 and 10. An empty queue or a count of 0 gives
// 0.
int FakeVerbs::PollCq(ibv_cq* cq, int count, ibv_wc* completions) {
  MutexLock lock(&mutex_);
  CHECK(cq != nullptr);
  CHECK(cq->context != nullptr);
  FakeCompletionQueue* queue = QueueOf(cq);
  CHECK(count >= 0) << count;
  int polled = 0;
  while (polled < count && !queue->completions.empty()) {
    const CompletionEntry& entry = queue->completions.front();
    completions[polled++] = entry.wc;
    // Has to precede pop_front, as entry is a reference to the element that it removes.
    FreeSlot(entry);
    queue->completions.pop_front();
  }
  return polled;
}

// A work request keeps its slot until its completion is polled, not merely until it completes, so
// a caller that does not poll sees its queues fill up.
void FakeVerbs::FreeSlot(const CompletionEntry& entry) {
  if (entry.slot == CompletionSlot::kNone) return;
  auto it = queue_pairs_.find(entry.wc.qp_num);
  // A completion can outlive its queue pair in the CQ. If the number is gone, or the queue pair is
  // in another epoch than the entry, there is no counter that this entry belongs to.
  if (it == queue_pairs_.end() || it->second->epoch != entry.epoch) return;
  FakeQueuePair* queue_pair = it->second.get();
  uint32_t& used = entry.slot == CompletionSlot::kSend ? queue_pair->send_slots_used
                                                        : queue_pair->receive_slots_used;
  CHECK(used > 0) << "qp=" << entry.wc.qp_num;
  --used;
}

ibv_srq* FakeVerbs::CreateSrq(ibv_pd* pd, ibv_srq_init_attr* init_attr) {
  CHECK(pd != nullptr);
  CHECK(pd->context != nullptr);
  CHECK(init_attr != nullptr);
  MutexLock lock(&mutex_);
  FakeProtectionDomain* domain = DomainOf(pd);
  auto record = std::make_unique<FakeSharedReceiveQueue>();
  record->srq.context = pd->context;
  record->srq.srq_context = init_attr->srq_context;
  record->srq.pd = pd;
  record->domain = domain;
  record->attributes = init_attr->attr;
  ++domain->users;
  ibv_srq* srq = &record->srq;
  ContextOf(pd->context)->shared_queues.emplace(srq, std::move(record));
  return srq;
}

int FakeVerbs::DestroySrq(ibv_srq* srq) {
  CHECK(srq != nullptr);
  CHECK(srq->context != nullptr);
  MutexLock lock(&mutex_);
  FakeContext* fake = ContextOf(srq->context);
  auto it = fake->shared_queues.find(srq);
  CHECK(it != fake->shared_queues.end()) << "not a shared receive queue of this fake context";
  // The users of an SRQ are the queue pairs created with it; they have to be destroyed first.
  if (it->second->users > 0) return EBUSY;
  --it->second->domain->users;
  fake->shared_queues.erase(it);
  return 0;
}

ibv_qp* FakeVerbs::CreateQp(ibv_pd* pd, ibv_qp_init_attr* init_attr) {
  CHECK(pd != nullptr);
  CHECK(init_attr != nullptr);
  MutexLock lock(&mutex_);
  FakeProtectionDomain* domain = DomainOf(pd);
  FakeContext* context = ContextOf(pd->context);
  CHECK(init_attr->qp_type == IBV_QPT_RC) << "only reliable-connected fake queue pairs are "
                                             "implemented";
  CHECK(init_attr->send_cq != nullptr && init_attr->recv_cq != nullptr);
  // CQs and SRQ must share the domain's context, because the queue pair keeps bare pointers to
  // their records and the user counts below are what keeps those from being destroyed early.
  CHECK(init_attr->send_cq->context == pd->context && init_attr->recv_cq->context == pd->context)
      << "a queue pair's CQs belong to its protection domain's context";
  auto queue_pair = std::make_unique<FakeQueuePair>();
  queue_pair->context = context;
  queue_pair->domain = domain;
  queue_pair->send_queue_cq = QueueOf(init_attr->send_cq);
  queue_pair->receive_queue_cq = QueueOf(init_attr->recv_cq);
  if (init_attr->srq != nullptr) {
    CHECK(init_attr->srq->context == pd->context) << "a queue pair's SRQ belongs to its context";
    auto it = context->shared_queues.find(init_attr->srq);
    CHECK(it != context->shared_queues.end()) << "not a shared receive queue of this context";
    queue_pair->shared_queue = it->second.get();
    ++queue_pair->shared_queue->users;
  }
  // When one CQ serves both directions it is counted twice, and DestroyQueuePairLocked takes both
  // counts off again.
  ++queue_pair->send_queue_cq->users;
  ++queue_pair->receive_queue_cq->users;
  ++domain->users;
  queue_pair->init_attr = *init_attr;
  ibv_qp& qp = queue_pair->qp;
  qp.context = pd->context;
  qp.qp_context = init_attr->qp_context;
  qp.pd = pd;
  qp.send_cq = init_attr->send_cq;
  qp.recv_cq = init_attr->recv_cq;
  qp.srq = init_attr->srq;
  // One counter serves all contexts, because queue_pairs_ is keyed by the number alone.
  qp.qp_num = next_qp_num_++;
  qp.state = IBV_QPS_RESET;
  qp.qp_type = init_attr->qp_type;
  queue_pair->attributes.qp_state = IBV_QPS_RESET;
  ibv_qp* result = &qp;
  queue_pairs_[qp.qp_num] = std::move(queue_pair);
  return result;
}

int FakeVerbs::QueryQp(ibv_qp* qp, ibv_qp_attr* attr, int /*mask*/, ibv_qp_init_attr* init_attr) {
  MutexLock lock(&mutex_);
  FakeQueuePair* queue_pair = QueuePairOf(qp);
  // Everything the fake keeps is reported, whatever the mask asks for, as
  // providers do.
  *attr = queue_pair->attributes;
  // The state comes from the handle, overriding whatever the stored attributes say, and the
  // capacities come from the creation request.
  attr->qp_state = qp->state;
  attr->cur_qp_state = qp->state;
  attr->cap = queue_pair->init_attr.cap;
  *init_attr = queue_pair->init_attr;
  return 0;
}

int FakeVerbs::DestroyQp(ibv_qp* qp) {
  MutexLock lock(&mutex_);
  CHECK(qp != nullptr);
  auto iterator = queue_pairs_.find(qp->qp_num);
  CHECK(iterator != queue_pairs_.end());
  CHECK(&iterator->second->qp == qp) << "not a queue pair of the fake verbs";
  DestroyQueuePairLocked(iterator->second.get());
  Progress();
  return 0;
}

// Expects mutex_ to be held and frees the record, so the caller's pointer is dead afterwards.
// Completions already in a CQ stay there and can still be polled; FreeSlot then finds no queue
// pair and leaves them be. Progress is left to the callers, so that CloseDevice runs it once after
// all its queue pairs are gone.
void FakeVerbs::DestroyQueuePairLocked(FakeQueuePair* queue_pair) {
  --queue_pair->send_queue_cq->users;
  --queue_pair->receive_queue_cq->users;
  if (queue_pair->shared_queue != nullptr) --queue_pair->shared_queue->users;
  --queue_pair->domain->users;
  // Copied out because the erase below destroys the record that holds it.
  const uint32_t qp_num = queue_pair->qp.qp_num;
  StopWaiting(qp_num);
  // Its work and held completions go without completing.
  queue_pairs_.erase(qp_num);
}

// Injects a completion made up by the caller. With the check on, the queue pair must exist, at()
// throwing otherwise, and must belong to the context. With it off, a known queue pair of this
// context is treated the same way, and any other number goes straight to the context's CQ.
void FakeVerbs::AddCompletionEvent(ibv_context* context, uint32_t qp_num, bool skip_qp_check,
                                   uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode opcode,
                                   uint32_t byte_len, bool with_imm, uint32_t imm_data) {
  MutexLock lock(&mutex_);
  CHECK(context != nullptr);
  FakeContext* fake = ContextOf(context);
  FakeQueuePair* queue_pair = nullptr;
  if (!skip_qp_check) {
    queue_pair = queue_pairs_.at(qp_num).get();
    CHECK(queue_pairs_.at(qp_num)->qp.context == context);
  } else if (auto it = queue_pairs_.find(qp_num);
             it != queue_pairs_.end() && it->second->context == fake) {
    queue_pair = it->second.get();
  }
  CompletionEntry entry;
  entry.wc.wr_id = wr_id;
  entry.wc.status = status;
  entry.wc.opcode = opcode;
  entry.wc.byte_len = byte_len;
  entry.wc.qp_num = qp_num;
  entry.wc.imm_data = imm_data;
  entry.wc.wc_flags = with_imm ? IBV_WC_WITH_IMM : 0;
  if (queue_pair == nullptr) {
    CHECK(fake->queues.size() == 1) << "a completion of an unknown queue pair goes to the "
                                       "context's only completion queue";
    // Bypasses Deliver: holding is a property of a queue pair, and here there is none.
    AppendCompletion(fake->queues.begin()->second.get(), entry);
    return;
  }
  // The opcode picks the CQ: the two receive opcodes go to the receive CQ, all others to the send
  // CQ.
  const bool receive = opcode == IBV_WC_RECV || opcode == IBV_WC_RECV_RDMA_WITH_IMM;
  Deliver(queue_pair, receive ? queue_pair->receive_queue_cq : queue_pair->send_queue_cq, entry);
}

void FakeVerbs::LoseCompletionEvents(ibv_cq* cq, int count) {
  MutexLock lock(&mutex_);
  CHECK(count >= 0) << count;
  // Replaces the number still to be lost instead of adding to it, so 0 ends the losses. Only
  // completions that would have raised an event count against it.
  QueueOf(cq)->events_to_lose = count;
}

void FakeVerbs::HoldCompletions(uint32_t qp_num) {
  MutexLock lock(&mutex_);
  QueuePairByNumber(qp_num)->holding = true;
}

// Ends the hold and appends the held completions in the order they were kept, returning their
// number, 0 if there were none. All of it happens under one lock, so a polling thread sees the
// whole batch at once.
size_t FakeVerbs::ReleaseCompletions(uint32_t qp_num) {
  MutexLock lock(&mutex_);
  FakeQueuePair* queue_pair = QueuePairByNumber(qp_num);
  queue_pair->holding = false;
  std::vector<HeldCompletion> held;
  held.swap(queue_pair->held);
  for (const HeldCompletion& completion : held) {
    AppendCompletion(completion.queue, completion.entry);
  }
  return held.size();
}

// Reads all the counters under one lock, so they fit together. The used slots include work that
// has completed but whose completion has not been polled yet.
fake_verbs::QueuePairCounts FakeVerbs::Counts(uint32_t qp_num) {
  MutexLock lock(&mutex_);
  FakeQueuePair* queue_pair = QueuePairByNumber(qp_num);
  fake_verbs::QueuePairCounts counts;
  counts.pending_sends = queue_pair->sends.size();
  counts.posted_receives = queue_pair->receives.size();
  counts.held_completions = queue_pair->held.size();
  counts.send_slots_used = queue_pair->send_slots_used;
  counts.receive_slots_used = queue_pair->receive_slots_used;
  return counts;
}

}  // namespace velmora::rdma::fake_verbs_internal
