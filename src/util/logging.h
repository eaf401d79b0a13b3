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
#include <cstdio>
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

class BufferedLogger;
class FileLogger;
class LoggerFilter;
class LogHook;

// The process-wide logging object.  Any thread may log at any time.
//
// Until Init runs, entries wait in a queue at the head of the logger chain.
// Init installs the chain once:
//
//   BufferedLogger -> MultiLogger [ JournaldLogger (levels 0..6),
//                                   LoggerFilter (configured level)
//                                     -> DeduplicatingLogger
//                                       -> MultiLogger [ log file, standard output ] ]
//
// Statements are produced up to the threshold, which never drops below Info
// (6): the configured level limits only the file and standard-output sinks.
// The hook sees every entry of level 0 to 6.
//
// A sink that can no longer write is disabled and reported once, at Error, on
// the remaining sinks and on standard error; the process keeps running.
class Logging {
 public:
  static Logging* Get();

  // A logging object of its own, for tests: no protobuf handler, no exit
  // handler; its destructor does what the process does at exit (installs the
  // fallback chain if Init never ran, flushes) and deletes the chain.
  Logging();
  ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  // True when messages of `level` are produced.
  bool IsLevelEnabled(int level) const {
    return level <= threshold_.load(std::memory_order_relaxed);
  }
  bool IsInitialized() const { return initialized_.load(std::memory_order_acquire); }

  // Emits one entry: to the hook (levels 0..6), then the chain; Warning and
  // worse flush the chain.  Level 0 runs the fatal sequence and does not
  // return.  Also called directly by the FUSE library's log bridge.
  void WriteToLog(int level, const char* file, const char* function, int line,
                  const std::string& prefix, const std::string& text,
                  const std::string& dumped_objects);

  // Builds and installs the logger chain; a second call only logs an Error.
  // A log file that cannot be opened falls back to standard output.  Called
  // once at start, after the level is set and before other threads log.
  void Init(bool log_to_stdout, const std::string& log_file, const std::string& mount_point,
            const std::string& service_id, const std::string& service_type);
  // "NA" for mount point, service id and service type.
  void Init(bool log_to_stdout, const std::string& log_file);
  // SetLogLevel(level), then standard output only.
  void Init(int level);
  // SetLogLevel(level), then standard error only: for programs whose
  // standard output carries their results.
  void InitToStderr(int level);
  // The same, doing nothing when the chain is initialised already.
  void InitIfUninitialized(bool log_to_stdout, const std::string& log_file,
                           const std::string& mount_point, const std::string& service_id,
                           const std::string& service_type);
  void InitIfUninitialized(bool log_to_stdout, const std::string& log_file);
  void InitIfUninitialized(int level);

  // Levels up to Info produce threshold 6 and limit the file sinks to
  // `level`; higher levels raise both (with an Error that the program has no
  // such statements).  Takes effect at once, also on the installed filter.
  void SetLogLevel(int level);
  // SetLogLevel(ParseLogLevel(text, default_level)).
  void SetLogLevelFromString(const std::string& text, int default_level);
  int GetFilterLevel() const { return filter_level_.load(std::memory_order_relaxed); }

  // The one hook (not owned).  Returns once no call into the hook it replaces
  // is still running, so the caller may destroy that hook at once even while
  // other threads log.  Never call it from inside a hook.
  void SetLogHook(LogHook* hook);
  LogHook* GetLogHook() const { return hook_.load(); }

  // Flushes the installed chain (repeat counts included); nothing before Init.
  void Flush();
  // Makes the standard-output sink drop every later line (before the
  // process detaches from its terminal).
  void CloseStdoutLogger();

 private:
  struct ProcessWide {};
  explicit Logging(ProcessWide);

  // Installs the fallback chain (journal, syslog placeholder, standard
  // output; no filter, no repeat suppression) unless a chain is installed or
  // being installed, then flushes the chain for good.
  void EnsureChain();
  void Shutdown();
  // `console` is the stream of the console sink (standard output or error).
  void InitLocked(bool log_to_stdout, const std::string& log_file,
                  const std::string& mount_point, const std::string& service_id,
                  const std::string& service_type, FILE* console);
  // An entry of the logging code itself, produced when `level` is.
  void LogOwn(int level, int line, const std::string& text);
  void ReportSinkFailure(const std::string& what);
  [[noreturn]] void RunFatalSequence(const char* file, const char* function, int line,
                                     const std::string& prefix, const std::string& text,
                                     const std::string& dumped_objects);
  static void AtExit();

  std::atomic<bool> initialized_{false};
  // A message of level L is produced when L <= threshold_; never below 6.
  std::atomic<int> threshold_{kLogLevel_INFO};
  // The level the file and standard-output sinks take.
  std::atomic<int> filter_level_{kLogLevel_INFO};
  BufferedLogger* const buffered_logger_;  // owned
  std::atomic<LoggerFilter*> filter_{nullptr};
  std::atomic<FileLogger*> stdout_logger_{nullptr};
  std::atomic<LogHook*> hook_{nullptr};
  // Calls into a hook in progress; SetLogHook waits for them to end.
  std::atomic<int> hook_calls_{0};
  void CallHook(const std::string& line);
  // Which chain is behind buffered_logger_: none yet, being installed, installed.
  std::atomic<int> chain_state_{0};
};

// "ERROR" 3, "WARN" 4, "INFO" 6, "DEBUG" 7, "TRACE" 8, in any letter case.
// Any other text logs "Unknown log level <text>, falling back to default" at
// Error and gives `default_level`.
int ParseLogLevel(const std::string& text, int default_level);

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
