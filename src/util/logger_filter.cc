/*
 * Hands an entry to the wrapped logger when its level number is at most the current limit; an
 * exception from that logger passes through to the caller.
 */
#include "util/logger_filter.h"

namespace velmora {

LoggerFilter::LoggerFilter(Logger* next, int level) : level_(level), next_(next) {}

LoggerFilter::~LoggerFilter() = default;

void LoggerFilter::Log(int level, const char* file, const char* function, int line,
                       const std::string& prefix, const std::string& text,
                       const std::string& dumped_objects) {
  if (level <= level_.load(std::memory_order_relaxed)) {
    next_->Log(level, file, function, line, prefix, text, dumped_objects);
  }
}

void LoggerFilter::Flush(int kind) { next_->Flush(kind); }

}  // namespace velmora
