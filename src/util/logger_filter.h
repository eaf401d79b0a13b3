#pragma once

#include <atomic>
#include <memory>

#include "util/logger.h"

namespace velmora {

// Passes on the entries of level <= its level; flushes always.  The level
// may change while other threads log.
class LoggerFilter : public Logger {
 public:
  LoggerFilter(Logger* next, int level);  // takes `next` over
  ~LoggerFilter() override;

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& text,
           const std::string& dumped_objects) override;
  void Flush(int kind) override;

  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
  const std::unique_ptr<Logger> next_;
};

}  // namespace velmora
