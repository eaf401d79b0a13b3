#pragma once

// Logging statements and assertions.
//
//   LOG(WARNING) << "text " << value;        // levels EMERGENCY ... TRACE
//   LOG_AT(level) << "text";                 // a level known at run time
//   CHECK(condition) << "details";           // fatal assertion
//   THROW_UNLESS(condition, "details " << x); // check-and-throw
//
// A statement first asks whether its level is produced (one atomic load) and
// builds no text otherwise.  The text is collected in a LogMessage and
// emitted when that object is destroyed at the end of the statement.  Every
// level-0 (Emergency) message ends the process after it was written.
//
// Levels are the syslog priorities; lower is more severe.

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

namespace velmora {

constexpr int kLogLevel_EMERGENCY = 0;
constexpr int kLogLevel_ALERT = 1;
constexpr int kLogLevel_CRITICAL = 2;
constexpr int kLogLevel_ERROR = 3;
constexpr int kLogLevel_WARNING = 4;
constexpr int kLogLevel_NOTICE = 5;
constexpr int kLogLevel_INFO = 6;
constexpr int kLogLevel_DEBUG = 7;
constexpr int kLogLevel_TRACE = 8;

// "Emergency", "Alert", ..., "Trace"; "Unknown" for any other number.
std::string LogLevelToString(int level);

// The line prefix "[ W |  3/ 7 09:05:02.123 | 4711  | 0.1 ] " for a moment.
// `version` and `extra` may be null; `extra` is shown right-aligned in 20
// columns before the version.
std::string FormatLogPrefix(int64_t seconds, int64_t microseconds, int64_t thread_id,
                            const char* version, const char* extra, int level);
// The prefix for now, the calling thread and the short version.
std::string FormatLogPrefix(const char* file, int line, int level);

// The process-wide logging object.  Any thread may log at any time.
class Logging {
 public:
  static Logging* Get();

  // True when messages of `level` are produced.
  bool IsLevelEnabled(int level) const {
    return level <= threshold_.load(std::memory_order_relaxed);
  }
  bool IsInitialized() const { return initialized_; }

  // Emits one entry.  Level 0 runs the fatal sequence and does not return.
  void WriteToLog(int level, const char* file, const char* function, int line,
                  const std::string& prefix, const std::string& text,
                  const std::string& dumped_objects);

 private:
  Logging() = default;

  [[noreturn]] void RunFatalSequence(const char* file, const char* function, int line,
                                     const std::string& prefix, const std::string& text);

  bool initialized_ = false;
  // A message of level L is produced when L <= threshold_; never below 6.
  std::atomic<int> threshold_{kLogLevel_INFO};
};

// One statement's message, emitted by the destructor.
class LogMessage {
 public:
  LogMessage(const char* file, const char* function, int line, int level);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 protected:
  void Emit() noexcept;

 private:
  const char* const file_;
  const char* const function_;
  const int line_;
  std::ostringstream stream_;
  // JSON attached to level-0 messages: an array holding the frames of the stack.
  std::string dumped_objects_;
  const int level_;
};

// A level-0 message: its destruction ends the process.
class FatalLogMessage : public LogMessage {
 public:
  FatalLogMessage(const char* file, const char* function, int line);
  [[noreturn]] ~FatalLogMessage();
};

// Lets a stream expression appear in a conditional operator's void branch.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

namespace internal {
// Logs "Throwing as <condition> has failed: <details>" at Error and throws
// VelmoraException("<condition> has failed: <details>").
[[noreturn]] void ThrowCheckFailure(const char* file, int line, const char* condition,
                                    const std::string& details);
}  // namespace internal

}  // namespace velmora

#define LOG_AT(level)                                                              \
  !::velmora::Logging::Get()->IsLevelEnabled(level)                                \
      ? (void)0                                                                    \
      : ::velmora::LogMessageVoidify() &                                           \
            ::velmora::LogMessage(__FILE__, __func__, __LINE__, (level)).stream()

#define LOG(severity) LOG_AT(::velmora::kLogLevel_##severity)

#define CHECK(condition)                                                   \
  (condition) ? (void)0                                                    \
              : ::velmora::LogMessageVoidify() &                           \
                    ::velmora::FatalLogMessage(__FILE__, __func__, __LINE__).stream() \
                        << "Assertion has failed " #condition ": "

#define THROW_UNLESS(condition, details)                                             \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::ostringstream velmora_check_details_;                                     \
      velmora_check_details_ << details;                                             \
      ::velmora::internal::ThrowCheckFailure(__FILE__, __LINE__, #condition,         \
                                             velmora_check_details_.str());          \
    }                                                                                \
  } while (0)
