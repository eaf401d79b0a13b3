#pragma once

// Estimates the memory traffic of the process's large data movements.  The
// code that copies, checksums, codes, encrypts or caches whole data blocks
// reports byte counts here; once a second a timer publishes the totals and
// the amounts of the last second as metrics ("/service/memory_...").
//
// Thread safety: reporting is one lock-free atomic addition (two for a
// copy) and may be done from any thread.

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
  static void AddReadBytes(uint64_t n) { GetInstance()->CountReadBytes(n); }
  static void AddWrittenBytes(uint64_t n) { GetInstance()->CountWrittenBytes(n); }
  // A copy reads and writes n bytes.
  static void AddCopiedBytes(uint64_t n) { GetInstance()->CountCopiedBytes(n); }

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

  // The totals counted so far.
  uint64_t read_bytes() const { return read_bytes_.load(std::memory_order_relaxed); }
  uint64_t written_bytes() const { return written_bytes_.load(std::memory_order_relaxed); }

 private:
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
