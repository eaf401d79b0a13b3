#pragma once

// QueuePairRepository: the queue pairs of one channel factory's RDMA set-up
// by (context id, queue-pair number), the only key a work completion names
// its queue pair by (numbers are unique within one device context only).
// The queue-pair clients and the server add and remove their queue pairs,
// the completion handler looks one up for every completion, the "/verbs"
// page lists them.  The repository holds a share of every queue pair in it;
// destroying it drops those shares without closing anything.
//
//   QueuePairRepository repository(contexts);
//   repository.Add(queue_pair);               // fatal when the key is taken
//   auto qp = repository.GetQueuePair(ContextId(0), qp_num);   // or null
//   repository.Remove(ContextId(0), qp_num);  // fatal when absent
//
// The dead-queue-pair rule: a queue pair whose ibverbs state is ERR (or
// cannot be read) is closed (already closing or closed is fine); it is dead,
// and leaves the repository, once it is fully closed and the repository
// holds its only reference.
//
// Thread safety: every operation from any thread.  One striped hash map
// per context (min(20 per CPU, 1024) stripe locks); IterateOverQueuePairs
// runs its function under the stripe of the bucket it visits, so the
// function must not call into the repository.  Nothing else calls a queue
// pair under a stripe lock: the sweeps query, close and send keep-alives
// with no lock held, and erased queue pairs are released after the lock
// is dropped, so a queue pair's close may remove it from the repository.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rdma/verbs_context.h"
#include "threads/concurrent_hashmap.h"

namespace velmora::rdma {

class QueuePair;
class VerbsContexts;

class QueuePairRepository {
 public:
  using QueuePairMap = ConcurrentHashmap<uint32_t, std::shared_ptr<QueuePair>>;

  // One empty map per context of `verbs_contexts`, which is not owned.
  explicit QueuePairRepository(const VerbsContexts* verbs_contexts);
  ~QueuePairRepository();
  QueuePairRepository(const QueuePairRepository&) = delete;
  QueuePairRepository& operator=(const QueuePairRepository&) = delete;

  // Under its own context id and number; fatal when that key is taken.
  void Add(std::shared_ptr<QueuePair> queue_pair);
  // A share of the stored queue pair, or null.
  std::shared_ptr<QueuePair> GetQueuePair(ContextId context_id, uint32_t qp_num) const;
  // `fn` for every queue pair of the context, under its bucket's stripe.
  void IterateOverQueuePairs(
      ContextId context_id,
      const std::function<void(const std::shared_ptr<QueuePair>* queue_pair, uint32_t qp_num)>& fn)
      const;
  // Fatal when absent.
  void Remove(ContextId context_id, uint32_t qp_num);
  // The dead-queue-pair rule for one entry; erases it and returns true when
  // the rule holds, false otherwise and for an absent key.
  bool RemoveQueuePairIfDead(ContextId context_id, uint32_t qp_num);
  // Closes every queue pair ("closing because of server shutdown" at Info
  // for each), leaving them in the maps.
  void CloseAllQueuePairs();
  // Erases every entry.
  void Clear();
  // True when no context holds a queue pair.
  bool empty() const;
  // A keep-alive for every idle queue pair (one clock reading for the whole
  // sweep), then RemoveDeadQueuePairs.
  void CheckQueuePairs();
  // Erases every dead queue pair of every context.
  void RemoveDeadQueuePairs();

  int32_t num_contexts() const { return num_contexts_; }

 private:
  QueuePairMap& MapOf(ContextId context_id) const;
  // Closes the queue pair when its ibverbs state is ERR; whether it was.
  static bool CloseIfInErrorState(QueuePair* queue_pair);
  // Erases the entry when it still holds `queue_pair`, fully closed, as its
  // only reference; whether it did.
  bool EraseIfOnlyClosedReference(QueuePairMap& map, uint32_t qp_num, const QueuePair* queue_pair);

  const int32_t num_contexts_;
  std::vector<std::unique_ptr<QueuePairMap>> maps_;
};

}  // namespace velmora::rdma
