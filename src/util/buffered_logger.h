#pragma once

#include <atomic>
#include <deque>
#include <string>

#include "threads/mutex.h"
#include "util/logger.h"

namespace velmora {

// The head of the chain.  Until a target is installed it keeps every entry
// (without limit, with the prefix and so the time stamp of the moment it was
// logged); SetTarget hands them over in order.  Once the target is set,
// Log forwards without taking a lock (one atomic load).
class BufferedLogger : public Logger {
 public:
  BufferedLogger();
  // Deletes the target; queued entries are dropped.
  ~BufferedLogger() override;

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& text,
           const std::string& dumped_objects) override;
  // Forwards to the target; nothing while there is none.
  void Flush(int kind) override;

  // Takes `target` over, passes it every queued entry in arrival order and
  // then publishes it; entries logged meanwhile wait and follow in order.
  // A target is installed once: when one is set already, `target` is
  // deleted and false returned.  A permanent failure of the target while
  // draining is rethrown after the target is published.
  bool SetTarget(Logger* target);
  bool HasTarget() const { return target_.load(std::memory_order_acquire) != nullptr; }

 private:
  struct Entry {
    std::string dumped_objects;
    std::string text;
    std::string prefix;
    int line;
    const char* function;
    const char* file;
    int level;
  };

  Mutex mutex_;
  std::atomic<Logger*> target_{nullptr};
  std::deque<Entry> queue_ GUARDED_BY(mutex_);
};

}  // namespace velmora
