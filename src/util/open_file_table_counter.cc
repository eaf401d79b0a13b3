/*
 * Counts file activity on a tree node with relaxed atomics and turns the running totals into
 * per-second rates and ancestor totals. Recording changes the node alone, while open counts climb
 * the parent chain at once. Other activity climbs later, when the propagate methods push what was
 * added since the last push, as remembered in propagated_. Rates compare totals with the snapshot,
 * so ComputeRates has to run before TakeSnapshot restarts the window, and IsBusy sees only the
 * rates that ComputeRates stored last.
 */
#include "util/open_file_table_counter.h"

#include <utility>

#include "time/clock.h"

namespace velmora {

namespace {

// Windows shorter than this give no meaningful per-second rate.
constexpr int64_t kOftShortestRateWindowMs = 100;
// Compared with a strict greater-than against truncated rates: 10.9 per second is stored as 10 and
// is not busy, 11 is.
constexpr int64_t kOftBusyPerSecond = 10;
constexpr int64_t kOftBusyBytesPerSecond = 1048576;

// Stamps of the data path: the kernel's tick is precise enough for idle
// tests of seconds and rate windows of 100 ms or more, and reading it costs
// a fraction of the precise clock, which would dominate an IO's counting.
int64_t OftSteadyNowMs() { return GetClock()->GetSteadyTickMs(); }

}  // namespace

// name_resolved_ tests the member, not the parameter, which has been moved from by then. This
// relies on name_ being declared before name_resolved_.
HierarchicalCounter::HierarchicalCounter(Type type, std::string name, int32_t id,
                                         std::shared_ptr<HierarchicalCounter> parent,
                                         int64_t now_ms)
    : type_(type),
      created_ms_(now_ms),
      name_(std::move(name)),
      name_resolved_(!name_.empty()),
      id_(id),
      last_update_ms_(now_ms),
      snapshot_ms_(now_ms),
      parent_(std::move(parent)) {}

HierarchicalCounter::~HierarchicalCounter() = default;

void HierarchicalCounter::RecordIo(int64_t bytes) {
  io_operations_.fetch_add(1, std::memory_order_relaxed);
  io_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  Touch(OftSteadyNowMs());
  // fetch_add returns the old value, so the + 1 counts this IO too: the first one alone gives a
  // maximum of 1.
  const int32_t in_flight = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (max_in_flight_.load(std::memory_order_relaxed) < in_flight) {
    max_in_flight_.store(in_flight, std::memory_order_relaxed);
  }
}

void HierarchicalCounter::Count(int k) {
  CounterAt(k).fetch_add(1, std::memory_order_relaxed);
  Touch(OftSteadyNowMs());
}

// Most updates of a busy node fall into the same millisecond: skipping the
// store then keeps the line shared between the threads that count on it.
void HierarchicalCounter::Touch(int64_t now_ms) {
  if (last_update_ms_.load(std::memory_order_relaxed) != now_ms) {
    last_update_ms_.store(now_ms, std::memory_order_relaxed);
  }
}

void HierarchicalCounter::AddOpen() { AddOpenDelta(1); }
void HierarchicalCounter::RemoveOpen() { AddOpenDelta(-1); }

// The count changes and the parent is read under each node's mutex, the
// same mutex under which SetParentUnlessOpen tests the count: a close then
// walks the chain its open walked, and no ancestor is left with a count it
// never gets back (or one below zero).
void HierarchicalCounter::AddOpenDelta(int64_t delta) {
  std::shared_ptr<HierarchicalCounter> next;
  {
    MutexLock lock(&node_mutex_);
    open_files_.fetch_add(delta, std::memory_order_relaxed);
    next = parent_;
  }
  while (next != nullptr) {
    HierarchicalCounter* node = next.get();
    MutexLock lock(&node->node_mutex_);
    node->open_files_.fetch_add(delta, std::memory_order_relaxed);
    next = node->parent_;
  }
}

// Does not look at the open count: on a node with open files, a later RemoveOpen would subtract
// from a chain that never got the matching open.
void HierarchicalCounter::SetParent(std::shared_ptr<HierarchicalCounter> parent) {
  MutexLock lock(&node_mutex_);
  parent_ = std::move(parent);
}

void HierarchicalCounter::SetParentUnlessOpen(const std::shared_ptr<HierarchicalCounter>& parent) {
  MutexLock lock(&node_mutex_);
  if (open_files_.load(std::memory_order_relaxed) == 0 && parent_ != parent) parent_ = parent;
}

std::shared_ptr<HierarchicalCounter> HierarchicalCounter::GetParent() const {
  MutexLock lock(&node_mutex_);
  return parent_;
}

std::string HierarchicalCounter::GetName() const {
  MutexLock lock(&node_mutex_);
  return name_;
}

bool HierarchicalCounter::IsNameResolved() const {
  MutexLock lock(&node_mutex_);
  return name_resolved_;
}

void HierarchicalCounter::SetName(std::string name) {
  MutexLock lock(&node_mutex_);
  name_ = std::move(name);
  name_resolved_ = true;
}

HierarchicalCounter::Labels HierarchicalCounter::GetLabels() const {
  std::string label = GetName();
  // The label must not stay empty, or the slot would look free and a child's label would land on
  // this node's level.
  if (label.empty()) label = id_ > 0 ? std::to_string(id_) : "unknown";
  const std::shared_ptr<HierarchicalCounter> parent = GetParent();
  Labels labels;
  if (parent != nullptr) labels = parent->GetLabels();
  // The parent's call has filled the slots above, so the first empty one is this node's level:
  // under "V" and "alice", an unnamed process with id 4242 goes to index 2.
  for (std::string& slot : labels) {
    if (slot.empty()) {
      slot = std::move(label);
      break;
    }
  }
  return labels;
}

void HierarchicalCounter::TakeSnapshot(int64_t now_ms) {
  snapshot_ = GetCounters();
  snapshot_ms_ = now_ms;
}

void HierarchicalCounter::ComputeRates() {
  // The window ends at the latest update, not at the pass time, so an idle node keeps its rate
  // until a new snapshot. After that its last update lies before the snapshot, the window is
  // negative and the rates drop to 0.
  const int64_t window = GetLastUpdateMs() - snapshot_ms_;
  if (window >= 0 && window < kOftShortestRateWindowMs) return;
  for (int k = 0; k < kActivityKinds; ++k) {
    if (window < 0) {
      rates_[k].store(0, std::memory_order_relaxed);
      continue;
    }
    // Multiplying first keeps short windows exact: 51 operations in 100 ms give 510, and in 10000
    // ms give 5.
    const int64_t rate = (GetTotal(k) - snapshot_[k]) * 1000 / window;
    if (rate >= 0) rates_[k].store(rate, std::memory_order_relaxed);
  }
}

int64_t HierarchicalCounter::ComputeRate(int k) const {
  const int64_t window = GetLastUpdateMs() - snapshot_ms_;
  if (window < 0) return 0;
  if (window < kOftShortestRateWindowMs) return -1;
  return (GetTotal(k) - snapshot_[k]) * 1000 / window;
}

bool HierarchicalCounter::IsBusy() const {
  if (GetRate(kActivityIoOperations) > kOftBusyPerSecond) return true;
  if (GetRate(kActivityIoBytes) > kOftBusyBytesPerSecond) return true;
  // Starts after the two IO kinds, so the byte rate is never held against the per-second count
  // limit; this depends on the enum order.
  for (int k = kActivityFileOpens; k < kActivityKinds; ++k) {
    if (GetRate(k) > kOftBusyPerSecond) return true;
  }
  return false;
}

CounterVector HierarchicalCounter::GetCounters() const {
  CounterVector counters;
  for (int k = 0; k < kActivityKinds; ++k) counters[k] = GetTotal(k);
  return counters;
}

void HierarchicalCounter::AddToAncestors(const CounterVector& values, int64_t now_ms) const {
  for (std::shared_ptr<HierarchicalCounter> node = GetParent(); node != nullptr;
       node = node->GetParent()) {
    for (int k = 0; k < kActivityKinds; ++k) {
      if (values[k] != 0) node->CounterAt(k).fetch_add(values[k], std::memory_order_relaxed);
    }
    node->Touch(now_ms);
  }
}

// Leaves propagated_ alone, so a later PropagateToParent on this same node would push these values
// up a second time.
void HierarchicalCounter::AddToChain(const CounterVector& values, int64_t now_ms) {
  if (values.IsZero()) return;
  for (int k = 0; k < kActivityKinds; ++k) {
    if (values[k] != 0) CounterAt(k).fetch_add(values[k], std::memory_order_relaxed);
  }
  Touch(now_ms);
  AddToAncestors(values, now_ms);
}

void HierarchicalCounter::AddToChain(int64_t value, int64_t now_ms, int k) {
  if (value == 0) return;
  CounterVector values;
  values[k] = value;
  AddToChain(values, now_ms);
}

void HierarchicalCounter::PropagateToParent(int64_t now_ms) {
  // A root returns before propagated_ moves, so its counts still show as unpushed if it gets a
  // parent later.
  if (GetParent() == nullptr) return;
  const CounterVector counters = GetCounters();
  const CounterVector delta = counters.Minus(propagated_);
  // The mark comes from the same read as the delta, so counts arriving meanwhile wait for the next
  // push. With 7 counted and 5 pushed, 2 go up and the mark becomes 7.
  propagated_.CopyFrom(counters);
  if (!delta.IsZero()) AddToAncestors(delta, now_ms);
}

void HierarchicalCounter::PropagateCounterToParent(int64_t now_ms, int k) {
  if (GetParent() == nullptr) return;
  const int64_t counter = GetTotal(k);
  const int64_t delta = counter - propagated_[k];
  propagated_[k] = counter;
  if (delta == 0) return;
  CounterVector values;
  values[k] = delta;
  AddToAncestors(values, now_ms);
}

void HierarchicalCounter::PushUnpropagatedCounters(int64_t now_ms) {
  if (GetOpenFiles() != 0) return;
  for (int k : {kActivityFileCreates, kActivityFileDeletes, kActivityStats, kActivityReaddirs}) {
    if (GetParent() == nullptr) return;
    PropagateCounterToParent(now_ms, k);
  }
}

}  // namespace velmora
