#pragma once

// ShardedQueue<T>: the multi-producer, multi-consumer FIFO where many threads
// hand work to whoever takes it next (other components know it as their
// concurrent or striped queue).
//
// Elements live in n shards, each a deque with its own mutex, condition
// variable and waiter count.  Pushes and pops pick their shard by tickets
// from two atomic counters taken modulo n, so the k-th pop takes from the
// shard of the k-th push.  One atomic element count decides without a lock
// whether a pop may take anything: TryPop on an empty queue returns at once.
// A pop only ever waits for an element that a push has already counted or
// ticketed and is about to append.
//
// A shard is made when a push or pop first picks it: the buffer pool's
// queue has 60,000 shards, which made up front cost 46 MB and 120,000
// allocations before the queue held anything.
//
// Order: each shard is strictly FIFO; with one pusher and one popper at a
// time the whole queue is.  Pushes that overlap may leave in either order.
//
// Thread safety: any number of threads may push, pop and read the size at
// once.  Every operation holds at most one shard mutex and does nothing under
// it but move one element (and, in a pop, wait), so callers may hold their
// own locks while they push or pop.  No operation may be in flight when the
// queue is destroyed; elements still queued are destroyed with it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace velmora {

template <typename T>
class ShardedQueue {
 public:
  // `nr_shards` >= 1; owners give ten per CPU so that concurrent callers
  // rarely meet on one mutex.
  explicit ShardedQueue(int64_t nr_shards);
  ~ShardedQueue();
  ShardedQueue(const ShardedQueue&) = delete;
  ShardedQueue& operator=(const ShardedQueue&) = delete;

  // Adds an element (moved in from an rvalue, copied otherwise).  When
  // `was_empty` is given it receives whether the count was exactly 0 just
  // before this push was counted.
  void Push(T element, bool* was_empty = nullptr);
  // False at once when no element can be reserved; otherwise takes the
  // oldest element of its shard, moving it into *out (or destroying it when
  // out is null), and returns true.
  bool TryPop(T* out = nullptr);
  // Takes an element, waiting as long as it takes for one to be pushed.
  void Pop(T* out = nullptr);
  // Elements pushed and not yet reserved; a snapshot read without a lock.
  // It may stand below 0 while pops wait or test an empty queue: treat
  // values below 1 as empty.
  int64_t Size() const { return size_.load(); }

 private:
  struct Shard {
    Mutex mutex;
    ConditionVariable element_added;
    std::deque<T> elements GUARDED_BY(mutex);
    int32_t waiters GUARDED_BY(mutex) = 0;
  };

  // Takes the next pop ticket and the front element of its shard, waiting
  // for the push that ticket matches when it has not appended yet.
  void TakeReserved(T* out);
  // The shard of `ticket`, made by whichever caller needs it first.
  Shard& ShardOf(int64_t ticket);

  const int64_t nr_shards_;
  std::atomic<int64_t> push_ticket_{0};
  std::atomic<int64_t> pop_ticket_{0};
  std::atomic<int64_t> size_{0};
  // Null until the shard is first used; a shard, once made, stays until the
  // queue is destroyed.
  std::unique_ptr<std::atomic<Shard*>[]> shards_;
};

template <typename T>
ShardedQueue<T>::ShardedQueue(int64_t nr_shards) : nr_shards_(nr_shards) {
  CHECK(nr_shards_ >= 1) << nr_shards_;
  shards_ = std::make_unique<std::atomic<Shard*>[]>(nr_shards_);
}

template <typename T>
ShardedQueue<T>::~ShardedQueue() {
  for (int64_t i = 0; i < nr_shards_; ++i) {
    delete shards_[i].load(std::memory_order_relaxed);
  }
}

template <typename T>
typename ShardedQueue<T>::Shard& ShardedQueue<T>::ShardOf(int64_t ticket) {
  std::atomic<Shard*>& slot = shards_[ticket % nr_shards_];
  Shard* shard = slot.load(std::memory_order_acquire);
  if (shard != nullptr) {
    return *shard;
  }
  auto made = std::make_unique<Shard>();
  if (slot.compare_exchange_strong(shard, made.get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return *made.release();
  }
  // Another caller made it first; `shard` now holds theirs.
  return *shard;
}

template <typename T>
void ShardedQueue<T>::Push(T element, bool* was_empty) {
  Shard& shard = ShardOf(push_ticket_.fetch_add(1));
  {
    MutexLock lock(&shard.mutex);
    shard.elements.push_back(std::move(element));
    if (shard.waiters > 0) {
      shard.element_added.NotifyOne();
    }
  }
  // Counted only once it is in its shard: a pop can never reserve an
  // element that is not stored yet.
  const int64_t before = size_.fetch_add(1);
  if (was_empty != nullptr) {
    *was_empty = before == 0;
  }
}

template <typename T>
bool ShardedQueue<T>::TryPop(T* out) {
  for (;;) {
    if (size_.fetch_sub(1) > 0) {
      break;
    }
    // Nothing to reserve: undo.  A count that was still below 0 means the
    // queue was empty; otherwise a push was counted meanwhile, so try again.
    if (size_.fetch_add(1) < 0) {
      return false;
    }
  }
  TakeReserved(out);
  return true;
}

template <typename T>
void ShardedQueue<T>::Pop(T* out) {
  // The reservation may run ahead of the pushes: the count goes below 0 and
  // this pop waits in the shard of the push its ticket matches.
  size_.fetch_sub(1);
  TakeReserved(out);
}

template <typename T>
void ShardedQueue<T>::TakeReserved(T* out) {
  Shard& shard = ShardOf(pop_ticket_.fetch_add(1));
  MutexLock lock(&shard.mutex);
  while (shard.elements.empty()) {
    ++shard.waiters;
    shard.element_added.Wait(&lock);
    --shard.waiters;
  }
  if (out != nullptr) {
    *out = std::move(shard.elements.front());
  }
  shard.elements.pop_front();
}

}  // namespace velmora
