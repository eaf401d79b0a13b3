#pragma once

// HierarchicalCounter: one node of the open-file table's tree (volume, user
// of a volume, process, directory, open file).  A node counts seven kinds of
// file-system activity, keeps a per-second rate of each over its current
// measuring window, tracks the IO operations in flight and the open files at
// or below it, and knows its parent.
//
// The data path counts on one node; the analysis pass pushes the counts up
// the parent chain, computes the rates and restarts the windows.
//
// Thread safety:
//   - The recording operations, AddOpen and RemoveOpen run on many threads
//     at once: the counters, last_update_ms_, open_files_, in_flight_ and
//     max_in_flight_ are atomics changed by single atomic operations.
//     last_update_ms_ holds the latest writer's time; max_in_flight_ is
//     raised by a load and a store that may lose a race (display only).
//   - name_, name_resolved_ and parent_ are guarded by node_mutex_, a leaf
//     lock (nothing else is taken while it is held).  AddOpen and RemoveOpen
//     change a node's open count and read its parent under it, and
//     SetParentUnlessOpen tests the count and changes the parent under it,
//     so an open walks up the same chain as its close.
//   - snapshot_, snapshot_ms_ and propagated_ are written and read only by
//     the analysis pass, one thread at a time (the page's analysis lock).
//     rates_ and active_children_ are written by it too and read by the
//     renderers without a lock (relaxed atomics: values of one node may
//     come from different passes).
//
// Nodes are always held by shared pointers: the page's maps own them and
// every child holds its parent.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

// The seven activity kinds, the same indices for the counters, the rates,
// the busy thresholds, the hierarchy tables and the top-consumer metrics.
enum ActivityKind : int {
  kActivityIoOperations = 0,
  kActivityIoBytes = 1,
  kActivityFileOpens = 2,
  kActivityFileCreates = 3,
  kActivityFileDeletes = 4,
  kActivityStats = 5,
  kActivityReaddirs = 6,
};
inline constexpr int kActivityKinds = 7;

// Seven signed 64-bit values, one per activity kind.
class CounterVector {
 public:
  CounterVector() { Clear(); }

  int64_t& operator[](int k) { return values_[k]; }
  int64_t operator[](int k) const { return values_[k]; }

  void Clear() { values_.fill(0); }
  void Add(const CounterVector& other) {
    for (int k = 0; k < kActivityKinds; ++k) values_[k] += other.values_[k];
  }
  void AddAt(int k, int64_t value) { values_[k] += value; }
  void CopyFrom(const CounterVector& other) { values_ = other.values_; }
  void CopyAt(const CounterVector& other, int k) { values_[k] = other.values_[k]; }
  // Entry by entry: this − other.
  CounterVector Minus(const CounterVector& other) const {
    CounterVector result;
    for (int k = 0; k < kActivityKinds; ++k) result.values_[k] = values_[k] - other.values_[k];
    return result;
  }
  int64_t MinusAt(const CounterVector& other, int k) const { return values_[k] - other.values_[k]; }
  bool IsZero() const {
    for (int64_t value : values_) {
      if (value != 0) return false;
    }
    return true;
  }

 private:
  std::array<int64_t, kActivityKinds> values_;
};

class HierarchicalCounter {
 public:
  enum Type : int32_t { kVolume = 0, kUser = 1, kProcess = 2, kDirectory = 3, kFile = 4 };
  // Levels of a tree: volume, user, process, directory, file.
  static constexpr int kLevels = 5;
  using Labels = std::array<std::string, kLevels>;

  // Every counter, snapshot, propagated value, rate and count starts at 0;
  // the window and the age start at `now_ms` (steady coarse ms).  An empty
  // name is unresolved until SetName.
  HierarchicalCounter(Type type, std::string name, int32_t id,
                      std::shared_ptr<HierarchicalCounter> parent, int64_t now_ms);
  virtual ~HierarchicalCounter();
  HierarchicalCounter(const HierarchicalCounter&) = delete;
  HierarchicalCounter& operator=(const HierarchicalCounter&) = delete;

  // Data path ("now" is the steady coarse clock).
  // One IO of `bytes` started: operations + 1, bytes + bytes, in flight + 1.
  void RecordIo(int64_t bytes);
  // The IO ended: in flight − 1.
  void EndIo() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }
  void CountOpen() { Count(kActivityFileOpens); }
  void CountCreate() { Count(kActivityFileCreates); }
  void CountDelete() { Count(kActivityFileDeletes); }
  void CountStat() { Count(kActivityStats); }
  void CountReaddir() { Count(kActivityReaddirs); }

  // Tree and open-file bookkeeping.
  // Open count + 1 (− 1) on this node and every ancestor.
  void AddOpen();
  void RemoveOpen();
  int64_t GetOpenFiles() const { return open_files_.load(std::memory_order_relaxed); }
  void SetParent(std::shared_ptr<HierarchicalCounter> parent) EXCLUDES(node_mutex_);
  // Changes the parent only while nothing is open at or below this node.
  void SetParentUnlessOpen(const std::shared_ptr<HierarchicalCounter>& parent)
      EXCLUDES(node_mutex_);
  std::shared_ptr<HierarchicalCounter> GetParent() const EXCLUDES(node_mutex_);
  // The labels of the path from the root down to this node (index 0 the
  // root; unused levels empty).  A node's label is its name, else its id
  // when above 0, else "unknown".
  Labels GetLabels() const;

  Type type() const { return type_; }
  int32_t id() const { return id_; }
  int64_t created_ms() const { return created_ms_; }
  std::string GetName() const EXCLUDES(node_mutex_);
  bool IsNameResolved() const EXCLUDES(node_mutex_);
  // Sets the display name for good (also an empty one).
  void SetName(std::string name) EXCLUDES(node_mutex_);

  // Analysis support (analysis pass only, "now" in steady coarse ms).
  // Restarts the window: snapshot = counters, snapshot time = now.
  void TakeSnapshot(int64_t now_ms);
  // Recomputes every rate over the window from the snapshot time to the
  // latest change: window < 0 gives 0, a window under 100 ms keeps the old
  // rate, a negative result keeps the old rate.
  void ComputeRates();
  int64_t GetRate(int k) const { return rates_[k].load(std::memory_order_relaxed); }
  // The rate of counter k on the spot: 0 for a negative window, −1 for a
  // window under 100 ms.
  int64_t ComputeRate(int k) const;
  int64_t GetTotal(int k) const { return CounterAt(k).load(std::memory_order_relaxed); }
  bool HasIo() const { return GetTotal(kActivityIoOperations) > 0; }
  // More than 10 per second of any kind but bytes, or more than 1 MiB/s.
  bool IsBusy() const;
  int64_t GetAge(int64_t now_ms) const { return now_ms - created_ms_; }
  // At least 31 s old.
  bool IsOldEnough(int64_t now_ms) const { return GetAge(now_ms) > 30999; }
  bool IsEligibleTopConsumer(int64_t now_ms) const {
    return IsOldEnough(now_ms) && GetActiveChildren() == 0;
  }
  // A registration in progress holds a pin on each node it has found or
  // made until the open or the count it registers has reached the node, so
  // that the analysis pass never drops a node that is about to be used.
  // Pin runs under the node's map stripe (where the pass looks); Unpin
  // releases, so that a pass that sees no pin also sees the open count
  // raised before it.
  void Pin() { pins_.fetch_add(1, std::memory_order_relaxed); }
  void Unpin() { pins_.fetch_sub(1, std::memory_order_release); }
  bool IsPinned() const { return pins_.load(std::memory_order_acquire) != 0; }
  int32_t GetActiveChildren() const { return active_children_.load(std::memory_order_relaxed); }
  void SetActiveChildren(int32_t n) { active_children_.store(n, std::memory_order_relaxed); }
  // Adds the values (when any is not 0) to this node and every ancestor,
  // each of which gets last_update_ms_ = now.
  void AddToChain(const CounterVector& values, int64_t now_ms);
  void AddToChain(int64_t value, int64_t now_ms, int k);
  // Adds what was not yet pushed up to every ancestor (none for a root).
  void PropagateToParent(int64_t now_ms);
  void PropagateCounterToParent(int64_t now_ms, int k);
  // For a node without open files: pushes creates, deletes, stats and
  // directory reads up.
  void PushUnpropagatedCounters(int64_t now_ms);

  // Display reads (single relaxed loads).
  CounterVector GetCounters() const;
  int64_t GetLastUpdateMs() const { return last_update_ms_.load(std::memory_order_relaxed); }
  int32_t GetInFlight() const { return in_flight_.load(std::memory_order_relaxed); }
  int32_t GetMaxInFlight() const { return max_in_flight_.load(std::memory_order_relaxed); }

 private:
  using AtomicCounter = std::atomic<int64_t>;
  AtomicCounter& CounterAt(int k) {
    return const_cast<AtomicCounter&>(static_cast<const HierarchicalCounter*>(this)->CounterAt(k));
  }
  const AtomicCounter& CounterAt(int k) const {
    switch (k) {
      case kActivityIoOperations: return io_operations_;
      case kActivityIoBytes: return io_bytes_;
      case kActivityFileOpens: return file_opens_;
      case kActivityFileCreates: return file_creates_;
      case kActivityFileDeletes: return file_deletes_;
      case kActivityStats: return stats_;
      default: return readdirs_;
    }
  }

  void Count(int k);
  void Touch(int64_t now_ms);
  // Adds `values` to the counters of every ancestor (not this node).
  void AddToAncestors(const CounterVector& values, int64_t now_ms) const;
  // Open count + delta here and up the chain.
  void AddOpenDelta(int64_t delta);

  const Type type_;
  const int64_t created_ms_;
  mutable Mutex node_mutex_;
  std::string name_ GUARDED_BY(node_mutex_);
  bool name_resolved_ GUARDED_BY(node_mutex_);
  const int32_t id_;

  // The data path's members, together on their own line.
  alignas(64) AtomicCounter io_operations_{0};
  AtomicCounter io_bytes_{0};
  std::atomic<int64_t> last_update_ms_;
  std::atomic<int32_t> in_flight_{0};
  std::atomic<int32_t> max_in_flight_{0};
  AtomicCounter file_opens_{0};
  AtomicCounter file_creates_{0};
  AtomicCounter file_deletes_{0};
  AtomicCounter stats_{0};
  AtomicCounter readdirs_{0};

  alignas(64) CounterVector snapshot_;
  int64_t snapshot_ms_;
  CounterVector propagated_;
  std::atomic<int32_t> active_children_{0};
  std::shared_ptr<HierarchicalCounter> parent_ GUARDED_BY(node_mutex_);
  std::atomic<int64_t> open_files_{0};
  std::atomic<int32_t> pins_{0};
  std::array<std::atomic<int64_t>, kActivityKinds> rates_{};
};

}  // namespace velmora
