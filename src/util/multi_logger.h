#pragma once

#include <memory>
#include <vector>

#include "util/logger.h"

namespace velmora {

// Passes every entry and flush to each of its loggers, in order.  Takes no
// lock of its own.
class MultiLogger : public Logger {
 public:
  explicit MultiLogger(std::vector<std::unique_ptr<Logger>> loggers);
  ~MultiLogger() override;

  // A logger that fails permanently does not keep the entry from the
  // loggers after it; the first failure is rethrown once all have run.
  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& text,
           const std::string& dumped_objects) override;
  void Flush(int kind) override;

 private:
  std::vector<std::unique_ptr<Logger>> loggers_;
};

}  // namespace velmora
