#pragma once

// Captures the lines the process logger hands to its hook (every entry of
// level 0 to 6, prefix and text) while the object lives.  Log entries reach
// no sink before Logging::Init, so tests read them here.
//
//   ScopedLogCapture capture;
//   DoSomething();
//   EXPECT_TRUE(capture.Contains("Feature x enabled."));

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "threads/mutex.h"
#include "util/logger.h"
#include "util/logging.h"

namespace velmora {

class ScopedLogCapture : public LogHook {
 public:
  // kThisThread keeps only the lines logged on the thread that made the
  // capture: for a case that expects its own code to log nothing, while
  // other threads of the process (the timer wheel's drift warning on a busy
  // machine) log when they will.
  enum class Threads { kAll, kThisThread };

  explicit ScopedLogCapture(Logging* logging = Logging::Get(), Threads threads = Threads::kAll)
      : logging_(logging), previous_(logging->GetLogHook()), threads_(threads) {
    logging_->SetLogHook(this);
  }
  explicit ScopedLogCapture(Threads threads) : ScopedLogCapture(Logging::Get(), threads) {}
  ~ScopedLogCapture() override { logging_->SetLogHook(previous_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  void OnLogMessage(const std::string& line) override {
    if (threads_ == Threads::kThisThread && std::this_thread::get_id() != owner_) return;
    MutexLock lock(&mutex_);
    lines_.push_back(line);
  }

  std::vector<std::string> lines() {
    MutexLock lock(&mutex_);
    return lines_;
  }

  // The number of captured lines that contain `text`.
  int Count(const std::string& text) {
    MutexLock lock(&mutex_);
    int count = 0;
    for (const std::string& line : lines_) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }
  bool Contains(const std::string& text) { return Count(text) > 0; }

 private:
  Logging* const logging_;
  LogHook* const previous_;
  const Threads threads_;
  const std::thread::id owner_ = std::this_thread::get_id();
  Mutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

// Echoes log lines to standard error, where a death test sees them:
//
//   static StderrLogEcho echo;
//   Logging::Get()->SetLogHook(&echo);
class StderrLogEcho : public LogHook {
 public:
  void OnLogMessage(const std::string& line) override {
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
  }
};

// The log lines written since `capture` was started, joined by newlines;
// stops the capture.
inline std::string TakeLog(std::optional<ScopedLogCapture>* capture) {
  std::string text = JoinStrings((*capture)->lines(), "\n");
  capture->reset();
  return text;
}

}  // namespace velmora
