/*
 * Keeps queue pairs in one concurrent map per device context, keyed by queue-pair number, and
 * retires those that have failed. The sweeps copy shares out of a map first and then work on the
 * copies, so closing and keep-alives happen with no stripe held. Retiring takes two steps:
 * CloseIfInErrorState closes, then EraseIfOnlyClosedReference erases, and the sweep's own shares
 * must be gone in between, or the reference count could not be one. A queue pair still held
 * elsewhere stays for a later sweep.
 */
#include "rdma/queue_pair_repository.h"

#include <utility>

#include "rdma/queue_pair.h"
#include "rdma/verbs_contexts.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

using QueuePairEntries = std::vector<std::pair<uint32_t, std::shared_ptr<QueuePair>>>;

// Shares of every entry of the map, taken under its stripes, so that the
// queue pairs can be called with no stripe held.
QueuePairEntries CopyEntries(const QueuePairRepository::QueuePairMap& map) {
  QueuePairEntries entries;
  map.Iterate([&entries](const std::shared_ptr<QueuePair>* queue_pair, const uint32_t& qp_num) {
    entries.emplace_back(qp_num, *queue_pair);
  });
  return entries;
}

}  // namespace

QueuePairRepository::QueuePairRepository(const VerbsContexts* verbs_contexts)
    : num_contexts_(verbs_contexts->count()) {
  const int64_t locks = DefaultConcurrentHashmapLocks(QueuePairMap::kDefaultTableSize);
  for (int32_t id = 0; id < num_contexts_; ++id) maps_.push_back(std::make_unique<QueuePairMap>(locks));
}

QueuePairRepository::~QueuePairRepository() = default;

QueuePairRepository::QueuePairMap& QueuePairRepository::MapOf(ContextId context_id) const {
  CHECK(context_id.Get() >= 0 && context_id.Get() < num_contexts_) << context_id.Get();
  return *maps_[static_cast<size_t>(context_id.Get())];
}

void QueuePairRepository::Add(std::shared_ptr<QueuePair> queue_pair) {
  // Both parts of the key are read before the pointer is moved into Insert, as a moved-from
  // pointer could no longer be asked.
  const ContextId context_id(queue_pair->GetVerbsContextId());
  const uint32_t key = queue_pair->GetQpNum();
  const bool success = MapOf(context_id).Insert(key, std::move(queue_pair));
  CHECK(success) << key;
}

std::shared_ptr<QueuePair> QueuePairRepository::GetQueuePair(ContextId context_id,
                                                             uint32_t qp_num) const {
  return MapOf(context_id).Get(qp_num);
}

void QueuePairRepository::IterateOverQueuePairs(
    ContextId context_id,
    const std::function<void(const std::shared_ptr<QueuePair>*, uint32_t)>& fn) const {
  MapOf(context_id).Iterate(
      [&fn](const std::shared_ptr<QueuePair>* queue_pair, const uint32_t& qp_num) { fn(queue_pair, qp_num); });
}

void QueuePairRepository::Remove(ContextId context_id, uint32_t qp_num) {
  std::shared_ptr<QueuePair> removed;
  const bool success = MapOf(context_id).Erase(qp_num, &removed);
  CHECK(success) << qp_num;
  // `removed` is released here, after the stripe.
}

bool QueuePairRepository::CloseIfInErrorState(QueuePair* queue_pair) {
  if (queue_pair->GetQueuePairState() != IBV_QPS_ERR) return false;
  queue_pair->Close(/*allow_already_closed=*/true);
  return true;
}

bool QueuePairRepository::EraseIfOnlyClosedReference(QueuePairMap& map, uint32_t qp_num,
                                                     const QueuePair* queue_pair) {
  bool erased = false;
  std::shared_ptr<QueuePair> out;
  map.UpdateAndMaybeErase(
      qp_num,
      [&erased, queue_pair](std::shared_ptr<QueuePair>* stored) {
        // All three must hold at once. The pointer test refuses a different queue pair that has
        // since been stored under the same number; a use count of 2 means someone still holds a
        // share, so the entry stays.
        erased = stored->get() == queue_pair && stored->use_count() == 1 && (*stored)->IsFullyClosed();
        return erased;
      },
      &out);
  // `out` (the erased queue pair, or a copy of the kept one) is released
  // here, after the stripe.
  return erased;
}

bool QueuePairRepository::RemoveQueuePairIfDead(ContextId context_id, uint32_t qp_num) {
  QueuePairMap& map = MapOf(context_id);
  std::shared_ptr<QueuePair> queue_pair = map.Get(qp_num);
  if (queue_pair == nullptr || !CloseIfInErrorState(queue_pair.get())) return false;
  const QueuePair* const closed = queue_pair.get();
  // The local share must go before the erase test, which would otherwise count 2 and refuse.
  // `closed` may dangle from here on, so it is only compared, not dereferenced.
  queue_pair.reset();
  return EraseIfOnlyClosedReference(map, qp_num, closed);
}

void QueuePairRepository::RemoveDeadQueuePairs() {
  for (const std::unique_ptr<QueuePairMap>& map : maps_) {
    std::vector<std::pair<uint32_t, const QueuePair*>> closed;
    {
      const QueuePairEntries entries = CopyEntries(*map);
      for (const auto& [qp_num, queue_pair] : entries) {
        // Raw pointers are kept so that the list adds no references; the shares in `entries` end
        // with the inner block, before the erase loop.
        if (CloseIfInErrorState(queue_pair.get())) closed.emplace_back(qp_num, queue_pair.get());
      }
    }
    for (const auto& [qp_num, queue_pair] : closed) EraseIfOnlyClosedReference(*map, qp_num, queue_pair);
  }
}

void QueuePairRepository::CloseAllQueuePairs() {
  for (const std::unique_ptr<QueuePairMap>& map : maps_) {
    // The copy keeps each queue pair alive through its Close, even when that removes it from the
    // map.
    for (const auto& [qp_num, queue_pair] : CopyEntries(*map)) {
      LOG(INFO) << "qp=" << qp_num << ": closing because of server shutdown";
      queue_pair->Close(/*allow_already_closed=*/true);
    }
  }
}

void QueuePairRepository::Clear() {
  for (const std::unique_ptr<QueuePairMap>& map : maps_) {
    // Released after the walk, not under its stripes.
    const QueuePairEntries entries = CopyEntries(*map);
    map->Clear();
  }
}

bool QueuePairRepository::empty() const {
  // The maps are read one after another, so the answer is no common snapshot while other threads
  // add or remove.
  for (const std::unique_ptr<QueuePairMap>& map : maps_) {
    if (map->Size() != 0) return false;
  }
  return true;
}

void QueuePairRepository::CheckQueuePairs() {
  const int64_t now_ns = GetClock()->SteadyCoarseNowNs();
  for (const std::unique_ptr<QueuePairMap>& map : maps_) {
    for (const auto& [qp_num, queue_pair] : CopyEntries(*map)) queue_pair->SendKeepAliveIfIdle(now_ns);
  }
  // Runs after the copies of the keep-alive loop are released, so they do not hold a dead queue
  // pair back.
  RemoveDeadQueuePairs();
}

}  // namespace velmora::rdma
