/*
 * Collects byte counts from many threads and periodically publishes the totals, and their growth
 * since the previous sample, as metrics. A thread's first report takes a block of counts from a
 * shared registry, and the thread's exit hands it back. Sampling sums every block under the
 * registry's lock, while the reporting threads keep adding without that lock. Only the
 * process-wide monitor includes these blocks; other instances see just their own counters.
 */
#include "threads/memory_bandwidth_monitor.h"

#include <atomic>
#include <vector>

#include "base/text.h"
#include "metrics/metric.h"
#include "threads/mutex.h"
#include "threads/timer.h"

namespace velmora {
namespace {

constexpr char kReadHelp[] = "Number of bytes read in large chunks to memory.";
constexpr char kWrittenHelp[] = "Number of bytes written in large chunks to memory.";

CounterMetric memory_read_bytes("/service/memory_read_bytes", kReadHelp, kMetricUnitBytes, {});
CounterMetric memory_written_bytes("/service/memory_written_bytes", kWrittenHelp, kMetricUnitBytes,
                                   {});
StringMetric memory_read("/service/memory_read", kReadHelp);
StringMetric memory_written("/service/memory_written", kWrittenHelp);
GaugeMetricWithStats memory_last_s_read_bytes("/service/memory_last_s_read_bytes", kReadHelp,
                                              kMetricUnitBytes, {});
GaugeMetricWithStats memory_last_s_written_bytes("/service/memory_last_s_written_bytes",
                                                 kWrittenHelp, kMetricUnitBytes, {});
StringMetric memory_last_s_read("/service/memory_last_s_read", kReadHelp);
StringMetric memory_last_s_written("/service/memory_last_s_written", kWrittenHelp);

using ThreadCounts = MemoryBandwidthMonitor::ThreadCounts;

// Every reporting thread's counts, kept for the whole run: the counts of a
// thread that ended are taken over by the next thread that registers, which
// adds on, so the totals never go back.  Never destroyed, as threads may
// report while static objects are destroyed.
class ThreadCountsRegistry {
 public:
  // Reused blocks are not zeroed, since their old counts are still part of the totals. Handing a
  // block over through the mutex also makes the former owner's last relaxed store visible to the
  // new owner.
  ThreadCounts* Take() {
    MutexLock lock(&mutex_);
    if (!free_.empty()) {
      ThreadCounts* counts = free_.back();
      free_.pop_back();
      return counts;
    }
    all_.push_back(new ThreadCounts());
    return all_.back();
  }
  void Give(ThreadCounts* counts) {
    MutexLock lock(&mutex_);
    free_.push_back(counts);
  }
  // The lock protects the list, not the counts, so additions made during the loop may or may not
  // be included, and the two sums need not match one instant.
  void Sum(uint64_t* read, uint64_t* written) {
    MutexLock lock(&mutex_);
    *read = 0;
    *written = 0;
    for (const ThreadCounts* counts : all_) {
      *read += counts->read_bytes.load(std::memory_order_relaxed);
      *written += counts->written_bytes.load(std::memory_order_relaxed);
    }
  }

 private:
  Mutex mutex_;
  // Holds every block ever created, including those also listed in free_; nothing is removed, so
  // an ended thread's bytes still count.
  std::vector<ThreadCounts*> all_ GUARDED_BY(mutex_);
  std::vector<ThreadCounts*> free_ GUARDED_BY(mutex_);
};

ThreadCountsRegistry* Registry() {
  static auto* const registry = new ThreadCountsRegistry();
  return registry;
}

// A plain constant-initialized bool has no destructor, so it can still be read while the thread's
// other thread_local objects are being destroyed.
constinit thread_local bool this_thread_counts_returned = false;

// Set once, when the process-wide monitor is made.
std::atomic<const MemoryBandwidthMonitor*> process_monitor{nullptr};

}  // namespace

MemoryBandwidthMonitor* MemoryBandwidthMonitor::GetInstance() {
  static MemoryBandwidthMonitor* const monitor = [] {
    Registry();
    static MemoryBandwidthMonitor instance;
    // Totals compares against this pointer to decide whether to add the per-thread counts.
    process_monitor.store(&instance);
    return &instance;
  }();
  return monitor;
}

// Slow path, reached only while the thread has no cached block. Creating the monitor first ensures
// that a sampler exists to publish what is reported.
MemoryBandwidthMonitor::ThreadCounts* MemoryBandwidthMonitor::RegisterThisThread() {
  GetInstance();
  // Gives the counts back when the thread ends.
  struct ReturnAtThreadExit {
    ~ReturnAtThreadExit() {
      // Cleared before the block is given back, so that a later report from this thread cannot
      // write to a block another thread may already own.
      this_thread_counts_ = nullptr;
      this_thread_counts_returned = true;
      Registry()->Give(counts);
    }
    ThreadCounts* counts = nullptr;
  };
  if (this_thread_counts_returned) {
    // A report from a thread-exit clean-up that ran after the one above:
    // counts of its own, kept (not given back) so that nothing is lost.
    this_thread_counts_ = Registry()->Take();
    return this_thread_counts_;
  }
  // Constructed when a thread first gets here, which also registers its destructor to run at that
  // thread's exit.
  static thread_local ReturnAtThreadExit counts_return;
  counts_return.counts = Registry()->Take();
  this_thread_counts_ = counts_return.counts;
  return this_thread_counts_;
}

uint64_t MemoryBandwidthMonitor::read_bytes() const {
  uint64_t read, written;
  Totals(&read, &written);
  return read;
}

uint64_t MemoryBandwidthMonitor::written_bytes() const {
  uint64_t read, written;
  Totals(&read, &written);
  return written;
}

void MemoryBandwidthMonitor::Totals(uint64_t* read, uint64_t* written) const {
  *read = read_bytes_.load(std::memory_order_relaxed);
  *written = written_bytes_.load(std::memory_order_relaxed);
  if (this == process_monitor.load()) {
    uint64_t thread_read, thread_written;
    Registry()->Sum(&thread_read, &thread_written);
    *read += thread_read;
    *written += thread_written;
  }
}

MemoryBandwidthMonitor::MemoryBandwidthMonitor()
    : timer_(std::make_shared<RegisteredTimer>("MemoryBandwidthMonitor", [this] { Sample(); })) {
  // Scheduled in the body, once the counters declared after timer_ are initialized, because the
  // callback reads them.
  GetDefaultTimer()->Schedule(timer_, 1000);
}

MemoryBandwidthMonitor::~MemoryBandwidthMonitor() {
  // Cancel waits for a running callback: it holds the timer's lock.
  timer_->Cancel();
  timer_.reset();
}

void MemoryBandwidthMonitor::Sample() {
  uint64_t read_total, written_total;
  Totals(&read_total, &written_total);
  const int64_t read = static_cast<int64_t>(read_total);
  const int64_t written = static_cast<int64_t>(written_total);
  // The previous totals start at 0, so the first delta is everything counted so far. With totals
  // of 5000 and then 8000 bytes, the deltas are 5000 and 3000: the counter metric reaches 8000
  // while the gauge shows 3000.
  const int64_t read_delta = read - last_read_bytes_;
  const int64_t written_delta = written - last_written_bytes_;
  last_read_bytes_ = read;
  last_written_bytes_ = written;

  memory_read_bytes.IncrementBy(read_delta);
  memory_written_bytes.IncrementBy(written_delta);
  memory_read.Set(FormatByteSize(static_cast<uint64_t>(read), 2));
  memory_written.Set(FormatByteSize(static_cast<uint64_t>(written), 2));
  memory_last_s_read_bytes.Set(read_delta);
  memory_last_s_written_bytes.Set(written_delta);
  memory_last_s_read.Set(FormatByteSizeSigned(read_delta, 2));
  memory_last_s_written.Set(FormatByteSizeSigned(written_delta, 2));

  // Each run requests the next one, so sampling would stop after a single run without this call.
  timer_->Reschedule(1000);
}

}  // namespace velmora
