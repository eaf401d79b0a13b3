/*
 * Hands each log entry and flush to a list of owned loggers, one after another. Both calls go
 * through ForEach, which holds back a permanent failure until the loop has finished.
 */
#include "util/multi_logger.h"

#include <exception>

#include "base/exceptions.h"

namespace velmora {

Logger::~Logger() = default;
LogHook::~LogHook() = default;

MultiLogger::MultiLogger(std::vector<std::unique_ptr<Logger>> loggers)
    : loggers_(std::move(loggers)) {}

MultiLogger::~MultiLogger() = default;

namespace {

// Runs `call` on every logger; one sink's permanent failure must not cost
// the others the entry.
template <typename Call>
void ForEach(const std::vector<std::unique_ptr<Logger>>& loggers, Call call) {
  std::exception_ptr first_failure;
  for (const auto& logger : loggers) {
    try {
      // Other exception types are not caught: they leave the loop at once, and the loggers after
      // this one are not called.
      call(logger.get());
    } catch (const LoggerPermanentFailureException&) {
      // If the first and third of three loggers fail, the caller gets the first one's exception.
      if (!first_failure) {
        first_failure = std::current_exception();
      }
    }
  }
  if (first_failure) {
    std::rethrow_exception(first_failure);
  }
}

}  // namespace

void MultiLogger::Log(int level, const char* file, const char* function, int line,
                      const std::string& prefix, const std::string& text,
                      const std::string& dumped_objects) {
  ForEach(loggers_, [&](Logger* logger) {
    logger->Log(level, file, function, line, prefix, text, dumped_objects);
  });
}

void MultiLogger::Flush(int kind) {
  ForEach(loggers_, [&](Logger* logger) { logger->Flush(kind); });
}

}  // namespace velmora
