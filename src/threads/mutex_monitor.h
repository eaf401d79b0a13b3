#pragma once

// Lock statistics and their report.  A table maps each lock (by a code
// address identifying it) to the places it was taken from, with counts and
// waiting and holding times; WriteLockStatistics prints it as a fixed-width
// text report with symbol names.  Nothing fills the process's table yet: it
// is the place a lock profiler would record into.

#include <pthread.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace velmora {

// The acquisitions of one lock from one place.  Times in nanoseconds.
struct LockAcquisitionRecord {
  const void* location = nullptr;
  int64_t calls = 0;
  int64_t total_wait = 0;
  int64_t max_wait = 0;
  int64_t total_held = 0;
  int64_t max_held = 0;
  // kExclusive, or kShared for a reader's acquisition.
  int32_t kind = kExclusive;

  static constexpr int32_t kShared = 0;
  static constexpr int32_t kExclusive = 1;
};

// Acquisition records by the place the lock was taken.
using LockEntry = std::unordered_map<const void*, LockAcquisitionRecord>;

struct LockStatisticsTable {
  LockStatisticsTable();
  ~LockStatisticsTable();
  LockStatisticsTable(const LockStatisticsTable&) = delete;
  LockStatisticsTable& operator=(const LockStatisticsTable&) = delete;

  // Entries by lock location; guarded by `mutex` for whoever records.
  std::unordered_map<const void*, LockEntry> locks;
  pthread_mutex_t mutex;
};

// The process's table: created empty before main, deleted at exit.
LockStatisticsTable* GetLockStatisticsTable();

// Writes the report to "mutexmonitor.log" in the working directory
// (truncating it), or to `path`.  The table is not locked: the caller keeps
// it stable meanwhile.  A file that cannot be opened drops the report
// silently.
void WriteLockStatistics(const LockStatisticsTable& table);
void WriteLockStatistics(const LockStatisticsTable& table, const std::string& path);

}  // namespace velmora
