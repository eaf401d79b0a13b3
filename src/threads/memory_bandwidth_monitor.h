#pragma once

// Estimates the memory traffic of the process's large data movements.  The
// code that copies, checksums, codes, encrypts or caches whole data blocks
// reports byte counts here; once a second a timer publishes the totals and
// the amounts of the last second as metrics ("/service/memory_...").
//
// Thread safety: reporting may be done from any thread.  The process-wide
// reports (AddReadBytes and its kin) add to counts of the reporting thread's
// own, which only that thread writes: no locked instruction and no cache
// line shared with other reporters on the data path.  The totals sum every
// thread's counts (a thread that ends leaves its counts to the next thread
// that starts reporting).  An instance's own Count* calls are one atomic
// addition each.

#include <atomic>
#include <cstdint>
#include <memory>

namespace velmora {

class RegisteredTimer;

class MemoryBandwidthMonitor {
 public:
  // The process-wide monitor, created on first use (and with it the default
  // timer executor, if none exists yet).
  static MemoryBandwidthMonitor* GetInstance();
  static void AddReadBytes(uint64_t n) { ThisThreadCounts()->Add(n, 0); }
  static void AddWrittenBytes(uint64_t n) { ThisThreadCounts()->Add(0, n); }
  // A copy reads and writes n bytes.
  static void AddCopiedBytes(uint64_t n) { ThisThreadCounts()->Add(n, n); }

  // Schedules the sampling timer on the default timer executor, a second
  // ahead.
  MemoryBandwidthMonitor();
  // Cancels the timer; waits for a sample that is being taken.
  ~MemoryBandwidthMonitor();
  MemoryBandwidthMonitor(const MemoryBandwidthMonitor&) = delete;
  MemoryBandwidthMonitor& operator=(const MemoryBandwidthMonitor&) = delete;

  void CountReadBytes(uint64_t n) { read_bytes_.fetch_add(n, std::memory_order_relaxed); }
  void CountWrittenBytes(uint64_t n) { written_bytes_.fetch_add(n, std::memory_order_relaxed); }
  void CountCopiedBytes(uint64_t n) {
    CountReadBytes(n);
    CountWrittenBytes(n);
  }

  // The totals counted so far (for the process-wide monitor, every
  // thread's reports included).
  uint64_t read_bytes() const;
  uint64_t written_bytes() const;

  // The counts of one reporting thread.  Written by that thread only (a
  // relaxed load and store, no locked instruction), read by any.
  struct alignas(64) ThreadCounts {
    void Add(uint64_t read, uint64_t written) {
      read_bytes.store(read_bytes.load(std::memory_order_relaxed) + read,
                       std::memory_order_relaxed);
      written_bytes.store(written_bytes.load(std::memory_order_relaxed) + written,
                          std::memory_order_relaxed);
    }
    std::atomic<uint64_t> read_bytes{0};
    std::atomic<uint64_t> written_bytes{0};
  };

 private:
  // Both totals, summed once.
  void Totals(uint64_t* read, uint64_t* written) const;
  static ThreadCounts* ThisThreadCounts() {
    ThreadCounts* counts = this_thread_counts_;
    return counts != nullptr ? counts : RegisterThisThread();
  }
  // The first report of a thread: creates the process-wide monitor if it
  // does not exist yet and gives the thread its counts.
  static ThreadCounts* RegisterThisThread();
  static constinit inline thread_local ThreadCounts* this_thread_counts_ = nullptr;

  // The timer's callback: publishes, then reschedules itself.
  void Sample();

  std::shared_ptr<RegisteredTimer> timer_;
  std::atomic<uint64_t> read_bytes_{0};
  std::atomic<uint64_t> written_bytes_{0};
  // Touched only by Sample, one run at a time.
  int64_t last_read_bytes_ = 0;
  int64_t last_written_bytes_ = 0;
};

}  // namespace velmora
