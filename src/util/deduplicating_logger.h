#pragma once

#include <cstdint>
#include <memory>

#include "threads/mutex.h"
#include "util/logger.h"

namespace velmora {

// Collapses runs of entries with the same text (prefix and level aside):
// the first is passed on, the repeats are counted and reported as
// " `-> suppressed previous message <n> time(s)" every 100 repeats, when a
// different entry arrives, and on explicit and final flushes.
//
// Holds its mutex while it compares, counts, reports and forwards, so the
// loggers behind it are called one entry at a time.
class DeduplicatingLogger : public Logger {
 public:
  explicit DeduplicatingLogger(Logger* next);  // takes `next` over
  ~DeduplicatingLogger() override;

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& text,
           const std::string& dumped_objects) override;
  void Flush(int kind) override;

 private:
  void ReportRepeats() REQUIRES(mutex_);

  const std::unique_ptr<Logger> next_;
  Mutex mutex_;
  uint64_t last_hash_ GUARDED_BY(mutex_) = 0;
  uint32_t repeat_count_ GUARDED_BY(mutex_) = 0;
  int repeat_level_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora
