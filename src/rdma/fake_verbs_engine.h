#pragma once

// The state and rules of the in-memory fake verbs (rdma/mock_ibverbs.h):
// its device contexts with their protection domains, registrations,
// completion channels, completion queues and shared receive queues, and the
// process-wide table of queue pairs, which carry data between each other as
// a reliable-connected fabric would.  Only the fake's entry points and its
// fault seams use this header.
//
// Every object is the public libibverbs structure as the first member of a
// record of the fake; the records are found through the maps below, so a
// pointer that is not one of the fake's live objects is caught by a check
// instead of being read.
//
// One lock, FakeVerbs::mutex_, guards all of it; each entry point holds it
// for its whole work, data copies included, so every operation is atomic
// with respect to the others and the order of completions follows the order
// of the operations.  The lock is never destroyed (the fake lives until the
// process ends).  It is taken by no code outside the fake, and the fake
// calls no code that takes another lock while holding it.

#include <infiniband/verbs.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "rdma/mock_ibverbs.h"
#include "threads/mutex.h"

namespace velmora::rdma::fake_verbs_internal {

struct FakeContext;
struct FakeQueuePair;
struct FakeCompletionQueue;

// The work queue a completion frees a slot of when it is polled.
enum class CompletionSlot { kNone, kSend, kReceive };

struct CompletionEntry {
  ibv_wc wc{};
  CompletionSlot slot = CompletionSlot::kNone;
  // The queue pair's reset count when the work was posted: a completion of
  // work from before a reset frees nothing.
  uint64_t epoch = 0;
};

struct FakeCompletionChannel {
  ibv_comp_channel channel{};
  // CQs with an event waiting on this channel, oldest first; the eventfd
  // (a semaphore) counts them.
  std::deque<FakeCompletionQueue*> pending_events;
};

struct FakeCompletionQueue {
  ibv_cq cq{};
  FakeCompletionChannel* channel = nullptr;
  // Completions not polled yet, oldest first.
  std::deque<CompletionEntry> completions;
  // req_notify_cq calls not consumed by an event.
  int notify_requests = 0;
  // An event of this CQ waits in its channel's pending_events.
  bool event_pending = false;
  // Events handed out by get_cq_event and not acknowledged.
  int64_t events_got = 0;
  // Fault seam: events still to be lost.
  int events_to_lose = 0;
  // Queue pairs created on it.
  int users = 0;
};

struct FakeProtectionDomain;

struct FakeMemoryRegion {
  ibv_mr mr{};
  FakeProtectionDomain* domain = nullptr;
  int access = 0;
};

struct FakeProtectionDomain {
  ibv_pd pd{};
  // Live registrations by start address.
  std::multimap<uintptr_t, FakeMemoryRegion*> registrations;
  // Queue pairs, SRQs and registrations on it.
  int users = 0;
};

struct PostedReceive {
  uint64_t wr_id = 0;
  std::vector<ibv_sge> entries;
  uint64_t epoch = 0;
};

struct FakeSharedReceiveQueue {
  ibv_srq srq{};
  FakeProtectionDomain* domain = nullptr;
  ibv_srq_attr attributes{};
  std::deque<PostedReceive> receives;
  int users = 0;
};

struct FakeContext {
  ibv_context context{};
  std::map<ibv_pd*, std::unique_ptr<FakeProtectionDomain>> domains;
  std::map<ibv_mr*, std::unique_ptr<FakeMemoryRegion>> regions;
  std::map<ibv_comp_channel*, std::unique_ptr<FakeCompletionChannel>> channels;
  std::map<ibv_cq*, std::unique_ptr<FakeCompletionQueue>> queues;
  std::map<ibv_srq*, std::unique_ptr<FakeSharedReceiveQueue>> shared_queues;
};

struct PendingSend {
  uint64_t wr_id = 0;
  ibv_wr_opcode opcode = IBV_WR_SEND;
  bool signaled = false;
  bool with_immediate = false;
  uint32_t immediate_data = 0;
  uint64_t remote_addr = 0;
  // Gather entries, or the bytes copied at posting for an inline request.
  std::vector<ibv_sge> entries;
  bool is_inline = false;
  std::vector<uint8_t> inline_data;
  uint64_t epoch = 0;
};

struct HeldCompletion {
  FakeCompletionQueue* queue;
  CompletionEntry entry;
};

struct FakeQueuePair {
  ibv_qp qp{};
  ibv_qp_init_attr init_attr{};
  FakeContext* context = nullptr;
  FakeProtectionDomain* domain = nullptr;
  FakeCompletionQueue* send_queue_cq = nullptr;
  FakeCompletionQueue* receive_queue_cq = nullptr;
  FakeSharedReceiveQueue* shared_queue = nullptr;
  // The attributes modify_qp was given since the last reset.
  ibv_qp_attr attributes{};
  uint64_t epoch = 0;
  // Work not completed yet; the head of sends may wait for a receive.
  std::deque<PendingSend> sends;
  std::deque<PostedReceive> receives;
  // Posted work whose completion has not been polled.
  uint32_t send_slots_used = 0;
  uint32_t receive_slots_used = 0;
  // Fault seams.
  bool dead = false;
  bool holding = false;
  std::vector<HeldCompletion> held;
  int fail_next_post = 0;
  std::optional<ibv_wc_status> fail_next_send;
  std::optional<ibv_wc_status> fail_next_receive;
};

class FakeVerbs {
 public:
  // The process's one instance, made before main and never destroyed.
  static FakeVerbs& Get();

  // Entry points of the verbs table and the contexts' operation tables.
  ibv_context* CreateContext(ibv_device* device) EXCLUDES(mutex_);
  int CloseDevice(ibv_context* context) EXCLUDES(mutex_);
  ibv_pd* AllocPd(ibv_context* context) EXCLUDES(mutex_);
  int DeallocPd(ibv_pd* pd) EXCLUDES(mutex_);
  ibv_mr* RegMr(ibv_pd* pd, void* addr, size_t length, int access) EXCLUDES(mutex_);
  int DeregMr(ibv_mr* mr) EXCLUDES(mutex_);
  ibv_comp_channel* CreateCompChannel(ibv_context* context) EXCLUDES(mutex_);
  int DestroyCompChannel(ibv_comp_channel* channel) EXCLUDES(mutex_);
  ibv_cq* CreateCq(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel)
      EXCLUDES(mutex_);
  int DestroyCq(ibv_cq* cq) EXCLUDES(mutex_);
  int ReqNotifyCq(ibv_cq* cq, int solicited_only) EXCLUDES(mutex_);
  int GetCqEvent(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) EXCLUDES(mutex_);
  void AckCqEvents(ibv_cq* cq, unsigned int count) EXCLUDES(mutex_);
  int PollCq(ibv_cq* cq, int count, ibv_wc* completions) EXCLUDES(mutex_);
  ibv_srq* CreateSrq(ibv_pd* pd, ibv_srq_init_attr* init_attr) EXCLUDES(mutex_);
  int DestroySrq(ibv_srq* srq) EXCLUDES(mutex_);
  ibv_qp* CreateQp(ibv_pd* pd, ibv_qp_init_attr* init_attr) EXCLUDES(mutex_);
  int ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) EXCLUDES(mutex_);
  int QueryQp(ibv_qp* qp, ibv_qp_attr* attr, int mask, ibv_qp_init_attr* init_attr)
      EXCLUDES(mutex_);
  int DestroyQp(ibv_qp* qp) EXCLUDES(mutex_);
  int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) EXCLUDES(mutex_);
  int PostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) EXCLUDES(mutex_);
  int PostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) EXCLUDES(mutex_);

  void AddCompletionEvent(ibv_context* context, uint32_t qp_num, bool skip_qp_check,
                          uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode opcode,
                          uint32_t byte_len, bool with_imm, uint32_t imm_data) EXCLUDES(mutex_);

  // Fault seams (rdma/mock_ibverbs.h).
  void LoseCompletionEvents(ibv_cq* cq, int count) EXCLUDES(mutex_);
  void MoveToError(uint32_t qp_num) EXCLUDES(mutex_);
  void FailNextPost(uint32_t qp_num, int error_number) EXCLUDES(mutex_);
  void FailNextWorkRequest(uint32_t qp_num, fake_verbs::WorkQueue queue, ibv_wc_status status)
      EXCLUDES(mutex_);
  void KillQueuePairs(const std::vector<uint32_t>& qp_nums) EXCLUDES(mutex_);
  void HoldCompletions(uint32_t qp_num) EXCLUDES(mutex_);
  size_t ReleaseCompletions(uint32_t qp_num) EXCLUDES(mutex_);
  fake_verbs::QueuePairCounts Counts(uint32_t qp_num) EXCLUDES(mutex_);

 private:
  FakeVerbs() = default;

  // Lookups; a pointer that is no live object of the fake fails a check.
  FakeContext* ContextOf(ibv_context* context) REQUIRES(mutex_);
  FakeProtectionDomain* DomainOf(ibv_pd* pd) REQUIRES(mutex_);
  FakeCompletionQueue* QueueOf(ibv_cq* cq) REQUIRES(mutex_);
  FakeQueuePair* QueuePairOf(ibv_qp* qp) REQUIRES(mutex_);
  FakeQueuePair* QueuePairByNumber(uint32_t qp_num) REQUIRES(mutex_);

  // Completion queues (fake_verbs_engine.cc).
  void AppendCompletion(FakeCompletionQueue* queue, const CompletionEntry& entry) REQUIRES(mutex_);
  void FreeSlot(const CompletionEntry& entry) REQUIRES(mutex_);
  void DropPendingEvents(FakeCompletionQueue* queue) REQUIRES(mutex_);
  void DestroyQueuePairLocked(FakeQueuePair* queue_pair) REQUIRES(mutex_);

  // Traffic (fake_verbs_traffic.cc).
  void Deliver(FakeQueuePair* queue_pair, FakeCompletionQueue* queue, const CompletionEntry& entry)
      REQUIRES(mutex_);
  void CompleteSend(FakeQueuePair* queue_pair, const PendingSend& send, ibv_wc_status status,
                    uint32_t byte_len) REQUIRES(mutex_);
  void CompleteReceive(FakeQueuePair* queue_pair, const PostedReceive& receive,
                       ibv_wc_status status, uint32_t byte_len, const PendingSend* send,
                       uint32_t source_qp) REQUIRES(mutex_);
  // The error of a FailNextPost seam, after moving to ERR; 0 without one.
  int TakeFailedPost(FakeQueuePair* queue_pair) REQUIRES(mutex_);
  void StopWaiting(uint32_t qp_num) REQUIRES(mutex_);
  void FlushSends(FakeQueuePair* queue_pair) REQUIRES(mutex_);
  // Moves the queue pair to ERR and flushes its queues.
  void EnterError(FakeQueuePair* queue_pair) REQUIRES(mutex_);
  void EnterReset(FakeQueuePair* queue_pair) REQUIRES(mutex_);
  // The live, reachable peer of a queue pair in RTS, or null.
  FakeQueuePair* ReachablePeer(FakeQueuePair* queue_pair) REQUIRES(mutex_);
  // Runs the queue pair's send queue until it is empty or its head waits
  // for a receive; true when it completed anything.
  bool AdvanceSends(FakeQueuePair* queue_pair) REQUIRES(mutex_);
  // Runs every send queue whose head waits, until none moves.
  void Progress() REQUIRES(mutex_);
  enum class StepResult { kDone, kWaiting };
  StepResult ExecuteHead(FakeQueuePair* queue_pair) REQUIRES(mutex_);
  ibv_wc_status DeliverSend(FakeQueuePair* sender, FakeQueuePair* receiver,
                            const PendingSend& send) REQUIRES(mutex_);
  ibv_wc_status RemoteAccess(FakeQueuePair* requester, FakeQueuePair* responder,
                             const PendingSend& request, uint32_t* byte_len) REQUIRES(mutex_);

  Mutex mutex_;
  std::map<ibv_context*, std::unique_ptr<FakeContext>> contexts_ GUARDED_BY(mutex_);
  std::unordered_map<uint32_t, std::unique_ptr<FakeQueuePair>> queue_pairs_ GUARDED_BY(mutex_);
  uint32_t next_qp_num_ GUARDED_BY(mutex_) = 1;
  // Queue pairs whose head SEND waits for a receive, in the order they
  // started to wait.
  std::vector<uint32_t> waiting_senders_ GUARDED_BY(mutex_);
};

}  // namespace velmora::rdma::fake_verbs_internal
