#include "util/deduplicating_logger.h"

#include <functional>

#include "util/logging.h"

namespace velmora {

namespace {
constexpr uint32_t kReportEvery = 100;
}  // namespace

DeduplicatingLogger::DeduplicatingLogger(Logger* next) : next_(next) {}

DeduplicatingLogger::~DeduplicatingLogger() = default;

void DeduplicatingLogger::Log(int level, const char* file, const char* function, int line,
                              const std::string& prefix, const std::string& text,
                              const std::string& dumped_objects) {
  const uint64_t hash = std::hash<std::string>()(text);
  MutexLock lock(&mutex_);
  if (hash == last_hash_) {
    if (repeat_count_ == 0) {
      repeat_count_ = 1;
      repeat_level_ = level;
    } else if (++repeat_count_ % kReportEvery == 0) {
      // A long run shows up while it lasts, not only when it ends.
      ReportRepeats();
    }
    return;
  }
  if (repeat_count_ != 0) {
    if (repeat_count_ % kReportEvery != 0) {
      ReportRepeats();
    }
    repeat_count_ = 0;
  }
  last_hash_ = hash;
  next_->Log(level, file, function, line, prefix, text, dumped_objects);
}

void DeduplicatingLogger::Flush(int kind) {
  if (kind == kLogFlushExplicit || kind == kLogFlushFinal) {
    MutexLock lock(&mutex_);
    if (repeat_count_ != 0 && repeat_count_ % kReportEvery != 0) {
      ReportRepeats();
    }
    // The next entry is passed on even when it repeats the last one, so a
    // flushed log never ends in a silent run.
    repeat_count_ = 0;
    last_hash_ = 0;
  }
  next_->Flush(kind);
}

void DeduplicatingLogger::ReportRepeats() {
  std::string text = " `-> suppressed previous message " + std::to_string(repeat_count_) + " time";
  if (repeat_count_ >= 2) {
    text += "s";
  }
  // An unknown level would make FormatLogPrefix log, and so re-enter this
  // logger under its own mutex; mark it "U" here instead.
  const bool known_level = repeat_level_ >= 0 && repeat_level_ <= kLogLevel_TRACE;
  std::string prefix = FormatLogPrefix("", 0, known_level ? repeat_level_ : kLogLevel_ERROR);
  if (!known_level) {
    prefix[2] = 'U';
  }
  next_->Log(repeat_level_, "", "", 0, prefix, text, "");
}

}  // namespace velmora
