/*
 * Carries log statements to the sinks. A LogMessage collects the text, and its destructor calls
 * Logging::WriteToLog, which gives the line to the hook and then to the buffered logger, where
 * entries wait until a chain of sinks is installed. Whoever first claims chain_state_ installs
 * that chain: one of the Init forms, or EnsureChain with a fallback at exit or on a fatal error.
 * SetLogLevel may be called before or after that. A sink that fails for good is reported while the
 * others go on; an Emergency entry ends the process.
 */
#include "util/logging.h"

#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iomanip>
#include <memory>
#include <thread>
#include <vector>

#include "base/json.h"

#include "base/backtrace.h"
#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/process.h"
#include "base/text.h"
#include "base/version.h"
#include "util/buffered_logger.h"
#include "util/deduplicating_logger.h"
#include "util/file_logger.h"
#include "util/journald_logger.h"
#include "util/logger_filter.h"
#include "util/multi_logger.h"
#include "util/protobuf_log_bridge.h"
#include "util/syslog_logger.h"

namespace velmora {
namespace {

// Indexed by level, 0 to 8; the small 'e' of Emergency keeps it apart from the 'E' of Error.
constexpr char kLevelLetters[] = "eACEWNIDT";

std::string HexHash(const std::string& text) {
  std::ostringstream out;
  out << std::hex << std::hash<std::string>()(text);
  return out.str();
}

}  // namespace

std::string LogLevelToString(int level) {
  static const char* const kNames[] = {"Emergency", "Alert", "Critical", "Error", "Warning",
                                       "Notice",    "Info",  "Debug",    "Trace"};
  if (level < 0 || level > kLogLevel_TRACE) {
    return "Unknown";
  }
  return kNames[level];
}

// Level 4, 7000 microseconds, thread 42 and version "1.2" give a prefix like "[ W |  3/ 7
// 09:05:02.007 | 42    | 1.2 ] ", in local time. A null `extra` or `version` leaves out its field
// together with the bar before it.
std::string FormatLogPrefix(int64_t seconds, int64_t microseconds, int64_t thread_id,
                            const char* version, const char* extra, int level) {
  char letter;
  if (level < 0 || level > kLogLevel_TRACE) {
    // This comes back into FormatLogPrefix, but with the valid level Error, so the nested call
    // does not log again.
    LOG(ERROR) << "Could not determine log level.\n";
    letter = 'U';
  } else {
    letter = kLevelLetters[level];
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm local = {};
  localtime_r(&t, &local);
  char when[64];
  snprintf(when, sizeof(when), "%2d/%2d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(microseconds / 1000));
  std::ostringstream out;
  out << "[ " << letter << " | " << when << " | " << std::left << std::setw(5) << thread_id;
  if (extra != nullptr) {
    out << " | " << std::right << std::setw(20) << extra;
  }
  if (version != nullptr) {
    out << " | " << version;
  }
  out << " ] ";
  return out.str();
}

std::string FormatLogPrefix(const char* /*file*/, int /*line*/, int level) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return FormatLogPrefix(now.tv_sec, now.tv_usec, GetThreadId(), GetShortVersion().c_str(),
                         nullptr, level);
}

// ---- the logging tunables ----

// Read by every FileLogger when it is created.
GlobalConstant<bool> i_am_feeling_happy("i_am_feeling_happy", false, "Happyness");

namespace {

GlobalConstant<bool> logging_disable_dedup("logging_disable_dedup", false,
                                           "Disable deduplication logger");

// Moves only forward. The caller whose compare-and-exchange turns kNoChain into kInstallingChain
// builds the chain alone and then sets kChainInstalled; the others must not install one.
enum ChainState { kNoChain = 0, kInstallingChain = 1, kChainInstalled = 2 };

// Set while this thread runs the fatal sequence: a second fatal error on the
// way (a sink asserting, say) goes straight to standard error.
thread_local bool in_fatal_sequence = false;

// Sinks for a process that never called Init. They have no LoggerFilter, and filter_ and
// stdout_logger_ stay null, so later calls of SetLogLevel and CloseStdoutLogger do not reach them.
std::unique_ptr<Logger> MakeFallbackChain() {
  std::vector<std::unique_ptr<Logger>> sinks;
  sinks.push_back(std::make_unique<JournaldLogger>("client", "NA", "NA"));
  sinks.push_back(std::make_unique<SyslogLogger>("client"));
  sinks.push_back(std::make_unique<FileLogger>(stdout));
  return std::make_unique<MultiLogger>(std::move(sinks));
}

void WriteToStderr(const std::string& text) {
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

}  // namespace

// ---- Logging ----

Logging* Logging::Get() {
  // Never destroyed: statements may run during static destruction.  The exit
  // handler flushes the chain instead.
  static Logging* const instance = new Logging(ProcessWide{});
  return instance;
}

Logging::Logging() : buffered_logger_(new BufferedLogger()) {}

Logging::Logging(ProcessWide) : Logging() {
  InstallProtobufLogHandler();
  // Exit handlers and static destructors run in reverse order of registration, so static objects
  // completed after this point are destroyed before AtExit runs, and what they log is still
  // flushed.
  atexit(&Logging::AtExit);
}

Logging::~Logging() {
  // Gives entries that are still queued a chain and flushes them; deleting the buffered logger
  // first would lose them.
  Shutdown();
  delete buffered_logger_;
}

void Logging::AtExit() {
  // The chain stays alive: threads that were not joined may still log while
  // the process exits.  The C library closes the streams after this.
  Get()->Shutdown();
}

void Logging::Shutdown() { EnsureChain(); }

// Does not compare the level with threshold_; LogOwn and ThrowCheckFailure ask IsLevelEnabled
// before they come here. For Emergency (0) it does not return, even when a sink has just failed.
void Logging::WriteToLog(int level, const char* file, const char* function, int line,
                         const std::string& prefix, const std::string& text,
                         const std::string& dumped_objects) {
  if (level <= kLogLevel_INFO) {
    CallHook(prefix + text);
  }
  try {
    buffered_logger_->Log(level, file, function, line, prefix, text, dumped_objects);
    // Warning or worse (0 to 4) is flushed at once, so these entries do not sit in a buffer if the
    // process dies soon after.
    if (level <= kLogLevel_WARNING) {
      buffered_logger_->Flush(kLogFlushAfterEntry);
    }
  } catch (const LoggerPermanentFailureException& e) {
    ReportSinkFailure(e.what());
  }
  if (level == kLogLevel_EMERGENCY) {
    RunFatalSequence(file, function, line, prefix, text, dumped_objects);
  }
}

void Logging::CallHook(const std::string& line) {
  // Counted before the hook is read (both sequentially consistent): a
  // SetLogHook that sees no call in flight after its exchange knows every
  // later call reads the new hook.
  if (hook_.load() == nullptr) return;
  hook_calls_.fetch_add(1);
  if (LogHook* hook = hook_.load()) {
    hook->OnLogMessage(line);
  }
  // An exception from the hook would skip this line and leave SetLogHook waiting forever, which is
  // why OnLogMessage must not throw.
  hook_calls_.fetch_sub(1);
}

// Once a hook has been replaced and this returns, no thread is still inside the old one, so its
// owner may destroy it. Do not replace the hook from within OnLogMessage: that call is itself
// counted, and the wait would never end.
void Logging::SetLogHook(LogHook* hook) {
  LogHook* const previous = hook_.exchange(hook);
  if (previous == nullptr || previous == hook) return;
  while (hook_calls_.load() != 0) {
    std::this_thread::yield();
  }
}

void Logging::ReportSinkFailure(const std::string& what) {
  // The failed sink has disabled itself.  A full disk or a closed terminal
  // must not take the mount down with the data it holds: say so once where
  // it can still be read, and carry on.
  const std::string text = "Logging failed permanently, disabling the log sink: " + what;
  const std::string prefix = FormatLogPrefix(__FILE__, __LINE__, kLogLevel_ERROR);
  WriteToStderr(prefix + text + "\n");
  // The recursion through WriteToLog is bounded: another report needs another sink to fail, since
  // a failed one drops its entries quietly.
  WriteToLog(kLogLevel_ERROR, __FILE__, "WriteToLog", __LINE__, prefix, text, "");
}

void Logging::RunFatalSequence(const char* file, const char* function, int line,
                               const std::string& prefix, const std::string& text,
                               const std::string& dumped_objects) {
  if (in_fatal_sequence) {
    WriteToStderr(prefix + text + "\n");
    abort();
  }
  in_fatal_sequence = true;
  // The fatal line carries hashes, not the source path or function in clear.
  std::ostringstream fatal_stream;
  fatal_stream << "Fatal error" << " at " << HexHash(file) << ":" << HexHash(function) << ":"
               << line << ". Aborting process." << "\n"
               << DumpStackString();
  const std::string fatal = fatal_stream.str();
  // WriteToLog has already given the hook the original text; this adds the fatal line with the
  // stack.
  CallHook(prefix + fatal);
  // Every step runs even when a sink fails: the process ends either way, and
  // standard error must still get the message.
  try {
    buffered_logger_->Log(kLogLevel_EMERGENCY, file, function, line, "", fatal, dumped_objects);
  } catch (const LoggerPermanentFailureException&) {
  }
  try {
    buffered_logger_->Flush(kLogFlushFinal);
  } catch (const LoggerPermanentFailureException&) {
  }
  // If nobody has installed a chain, the entries are still queued; this installs the fallback
  // sinks, which receive them, and flushes again. It has to happen here because abort runs no exit
  // handlers.
  EnsureChain();
  WriteToStderr(prefix + text + "\n" + fatal + "\n");
  abort();
}

// Installs the fallback chain unless the state is already claimed, and flushes in either case, so
// a repeated call is just a flush.
void Logging::EnsureChain() {
  int expected = kNoChain;
  if (chain_state_.compare_exchange_strong(expected, kInstallingChain)) {
    try {
      buffered_logger_->SetTarget(MakeFallbackChain().release());
    } catch (const LoggerPermanentFailureException& e) {
      chain_state_.store(kChainInstalled);
      ReportSinkFailure(e.what());
    }
    chain_state_.store(kChainInstalled);
  }
  try {
    buffered_logger_->Flush(kLogFlushFinal);
  } catch (const LoggerPermanentFailureException& e) {
    ReportSinkFailure(e.what());
  }
}

void Logging::LogOwn(int level, int line, const std::string& text) {
  // A message logged while the chain is being built waits in the queue and reaches the sinks once
  // they are installed.
  if (IsLevelEnabled(level)) {
    WriteToLog(level, __FILE__, "", line, FormatLogPrefix(__FILE__, line, level), text, "");
  }
}

void Logging::Init(bool log_to_stdout, const std::string& log_file,
                   const std::string& mount_point, const std::string& service_id,
                   const std::string& service_type) {
  int expected = kNoChain;
  if (!chain_state_.compare_exchange_strong(expected, kInstallingChain)) {
    // A second initialisation leaves the chain as it is; the stack in the message shows who
    // called.
    LogOwn(kLogLevel_ERROR, __LINE__,
           "Logger is already initialized and gets initialized again by \n" + DumpStackString());
    return;
  }
  InitLocked(log_to_stdout, log_file, mount_point, service_id, service_type, stdout);
}

// Builds the chain: the journal sink, and beside it a filter in front of the deduplicator and the
// file and console sinks. The caller must have moved chain_state_ to kInstallingChain; that claim,
// not a mutex, keeps other threads out. With neither a log file nor a console, entries go to the
// journal sink alone.
void Logging::InitLocked(bool log_to_stdout, const std::string& log_file,
                         const std::string& mount_point, const std::string& service_id,
                         const std::string& service_type, FILE* console) {
  initialized_.store(true, std::memory_order_release);
  std::vector<std::unique_ptr<Logger>> sinks;
  sinks.push_back(std::make_unique<JournaldLogger>(service_type, service_id, mount_point));

  std::vector<std::unique_ptr<Logger>> file_loggers;
  bool add_stdout = log_to_stdout;
  if (!log_file.empty()) {
    // "a" keeps what the file already holds, and "e" sets close-on-exec, so programs started by
    // this process do not inherit the descriptor.
    FILE* file = fopen(log_file.c_str(), "ae");
    if (file != nullptr) {
      file_loggers.push_back(std::make_unique<FileLogger>(file));
    } else {
      const std::string text = "Failed to open logfile " + log_file + ": " +
                               ErrnoToString(errno) + ". Falling back to stdout.";
      WriteToStderr(text + "\n");
      LogOwn(kLogLevel_ERROR, __LINE__, text);
      add_stdout = true;
    }
  }
  if (add_stdout) {
    auto stdout_logger = std::make_unique<FileLogger>(console);
    // A borrowed pointer, as the chain owns the logger. The release store pairs with the acquire
    // load in CloseStdoutLogger, which thus sees a finished object. With InitToStderr the console
    // is stderr, and CloseStdoutLogger then closes that logger.
    stdout_logger_.store(stdout_logger.get(), std::memory_order_release);
    file_loggers.push_back(std::move(stdout_logger));
  }

  Logger* files = new MultiLogger(std::move(file_loggers));
  if (!logging_disable_dedup.Get()) {
    files = new DeduplicatingLogger(files);
  }
  // The filter stands in front of the deduplicator, so entries beyond the limit never enter it.
  // The journal sink is not behind the filter and still gets Info entries when the limit is Error.
  auto filter = std::make_unique<LoggerFilter>(files, filter_level_.load());
  filter_.store(filter.get(), std::memory_order_release);
  sinks.push_back(std::move(filter));

  try {
    // Installing the target passes the queued entries on, so a sink can fail already here.
    buffered_logger_->SetTarget(new MultiLogger(std::move(sinks)));
  } catch (const LoggerPermanentFailureException& e) {
    chain_state_.store(kChainInstalled);
    ReportSinkFailure(e.what());
  }
  chain_state_.store(kChainInstalled);

  if (threshold_.load() > kLogLevel_INFO) {
    LogOwn(kLogLevel_WARNING, __LINE__,
           "Debug logs won't be sent to journald or syslog. Use a log file");
  }
}

void Logging::Init(bool log_to_stdout, const std::string& log_file) {
  Init(log_to_stdout, log_file, "NA", "NA", "NA");
}

void Logging::Init(int level) {
  // The level comes first so that InitLocked creates the filter with it. It changes even when Init
  // then finds a chain and only reports the error.
  SetLogLevel(level);
  Init(true, "", "NA", "NA", "NA");
}

void Logging::InitToStderr(int level) {
  SetLogLevel(level);
  int expected = kNoChain;
  if (!chain_state_.compare_exchange_strong(expected, kInstallingChain)) {
    LogOwn(kLogLevel_ERROR, __LINE__,
           "Logger is already initialized and gets initialized again by \n" + DumpStackString());
    return;
  }
  InitLocked(true, "", "NA", "NA", "NA", stderr);
}

void Logging::InitIfUninitialized(bool log_to_stdout, const std::string& log_file,
                                  const std::string& mount_point, const std::string& service_id,
                                  const std::string& service_type) {
  int expected = kNoChain;
  // Losing the claim is silent here, unlike in Init, and another thread may still be building the
  // chain when this returns.
  if (chain_state_.compare_exchange_strong(expected, kInstallingChain)) {
    InitLocked(log_to_stdout, log_file, mount_point, service_id, service_type, stdout);
  }
}

void Logging::InitIfUninitialized(bool log_to_stdout, const std::string& log_file) {
  InitIfUninitialized(log_to_stdout, log_file, "NA", "NA", "NA");
}

void Logging::InitIfUninitialized(int level) {
  // Tested before the level is touched, so a process that has a chain keeps its level. The call
  // below makes the claim itself, so two threads that both pass this test still install one chain.
  if (chain_state_.load() == kNoChain) {
    SetLogLevel(level);
    InitIfUninitialized(true, "", "NA", "NA", "NA");
  }
}

void Logging::SetLogLevel(int level) {
  int filter_level = level;
  // threshold_ is not lowered below Info: a level of Error (3) gives threshold 6 and filter level
  // 3, so Info entries still go to the hook and the journal while the filter keeps them from file
  // and console. Debug gives 7 for both.
  if (level <= kLogLevel_INFO) {
    threshold_.store(kLogLevel_INFO);
    filter_level_.store(level);
  } else {
    threshold_.store(level);
    filter_level_.store(level);
    LogOwn(kLogLevel_ERROR, __LINE__,
           "Logging level " + std::to_string(level) +
               " selected but most log messages beyond log level " +
               std::to_string(kLogLevel_INFO) +
               " will not be printed because the binary does not support that.");
  }
  // Null until InitLocked has made the filter, which then starts with filter_level_.
  if (LoggerFilter* filter = filter_.load(std::memory_order_acquire)) {
    filter->SetLevel(filter_level);
  }
}

void Logging::SetLogLevelFromString(const std::string& text, int default_level) {
  SetLogLevel(ParseLogLevel(text, default_level));
}

void Logging::Flush() {
  CHECK(buffered_logger_ != nullptr);
  try {
    buffered_logger_->Flush(kLogFlushExplicit);
  } catch (const LoggerPermanentFailureException& e) {
    ReportSinkFailure(e.what());
  }
}

void Logging::CloseStdoutLogger() {
  if (FileLogger* logger = stdout_logger_.load(std::memory_order_acquire)) {
    logger->Close();
  }
}

int ParseLogLevel(const std::string& text, int default_level) {
  std::string upper = text;
  for (char& c : upper) {
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Whole words in any case: "warn" gives Warning, while "warning" or " info" is unknown and gives
  // the default together with an Error entry.
  if (upper == "ERROR") return kLogLevel_ERROR;
  if (upper == "WARN") return kLogLevel_WARNING;
  if (upper == "INFO") return kLogLevel_INFO;
  if (upper == "DEBUG") return kLogLevel_DEBUG;
  if (upper == "TRACE") return kLogLevel_TRACE;
  LOG(ERROR) << "Unknown log level " << text << ", falling back to default";
  return default_level;
}

namespace {
// The process-wide object exists before main, so entries of static
// initialisation are queued and protobuf's messages are routed from the start.
[[maybe_unused]] Logging* const process_logging = Logging::Get();
}  // namespace

LogMessage::LogMessage(const char* file, const char* function, int line, int level)
    : file_(file), function_(level == kLogLevel_EMERGENCY ? function : ""), line_(line),
      level_(level) {
  // An Emergency entry takes the stack here, while the logging statement is still running, and
  // carries it as a JSON array with one element.
  if (level == kLogLevel_EMERGENCY) {
    RawBacktrace trace;
    trace.CreateBacktrace();
    nlohmann::json dumped = nlohmann::json::array();
    dumped.push_back(trace.ToJson());
    dumped_objects_ = dumped.dump();
  }
}

LogMessage::~LogMessage() { Emit(); }

// Runs from destructors; an exception leaving it would end the process through std::terminate.
void LogMessage::Emit() noexcept {
  const char* file = file_;
  // Drops one leading "../", so "../src/util/x.cc" becomes "src/util/x.cc". The pointer moves
  // within the same static text and stays valid for loggers that keep it. For a shorter text the
  // tests stop at its terminating zero.
  if (file[0] == '.' && file[1] == '.' && file[2] == '/') {
    file += 3;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  const std::string prefix = FormatLogPrefix(now.tv_sec, now.tv_usec, GetThreadId(),
                                             GetShortVersion().c_str(), nullptr, level_);
  Logging::Get()->WriteToLog(level_, file, function_, line_, prefix, stream_.str(),
                             dumped_objects_);
}

FatalLogMessage::FatalLogMessage(const char* file, const char* function, int line)
    : LogMessage(file, function, line, kLogLevel_EMERGENCY) {}

FatalLogMessage::~FatalLogMessage() {
  // Called here because abort below keeps the base destructor, which would otherwise emit the
  // entry, from running.
  Emit();
  // WriteToLog does not return for level 0; this only satisfies [[noreturn]].
  abort();
}

namespace internal {

void ThrowCheckFailure(const char* file, int line, const char* condition,
                       const std::string& details) {
  // Only the log entry depends on the level; the exception is thrown in any case. The temporary
  // LogMessage writes at the end of its statement, so the entry is out before the throw.
  if (Logging::Get()->IsLevelEnabled(kLogLevel_ERROR)) {
    LogMessage(file, "", line, kLogLevel_ERROR).stream()
        << "Throwing as " << condition << " has failed: " << details;
  }
  throw VelmoraException(std::string(condition) + " has failed: " + details);
}

}  // namespace internal
}  // namespace velmora
