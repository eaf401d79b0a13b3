#include "util/buffered_logger.h"

#include <exception>

#include "base/exceptions.h"

namespace velmora {

BufferedLogger::BufferedLogger() = default;

BufferedLogger::~BufferedLogger() { delete target_.exchange(nullptr); }

void BufferedLogger::Log(int level, const char* file, const char* function, int line,
                         const std::string& prefix, const std::string& text,
                         const std::string& dumped_objects) {
  if (Logger* target = target_.load(std::memory_order_acquire)) {
    target->Log(level, file, function, line, prefix, text, dumped_objects);
    return;
  }
  MutexLock lock(&mutex_);
  // The target may have been published while we waited for the lock; the
  // drain held the lock, so forwarding now keeps the order of entries.
  if (Logger* target = target_.load(std::memory_order_acquire)) {
    target->Log(level, file, function, line, prefix, text, dumped_objects);
    return;
  }
  queue_.push_back(Entry{dumped_objects, text, prefix, line, function, file, level});
}

void BufferedLogger::Flush(int kind) {
  if (Logger* target = target_.load(std::memory_order_acquire)) {
    target->Flush(kind);
  }
}

bool BufferedLogger::SetTarget(Logger* target) {
  std::exception_ptr failure;
  {
    MutexLock lock(&mutex_);
    if (target_.load(std::memory_order_acquire) != nullptr) {
      // Threads may be inside the installed target right now without any
      // lock; replacing it would pull it from under them.
      delete target;
      return false;
    }
    while (!queue_.empty()) {
      const Entry& entry = queue_.front();
      try {
        target->Log(entry.level, entry.file, entry.function, entry.line, entry.prefix,
                    entry.text, entry.dumped_objects);
      } catch (const LoggerPermanentFailureException&) {
        if (!failure) {
          failure = std::current_exception();
        }
      }
      queue_.pop_front();
    }
    target_.store(target, std::memory_order_release);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return true;
}

}  // namespace velmora
