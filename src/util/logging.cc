#include "util/logging.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iomanip>

#include <nlohmann/json.hpp>

#include "base/backtrace.h"
#include "base/exceptions.h"
#include "base/process.h"
#include "base/version.h"

namespace velmora {
namespace {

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

std::string FormatLogPrefix(int64_t seconds, int64_t microseconds, int64_t thread_id,
                            const char* version, const char* extra, int level) {
  char letter;
  if (level < 0 || level > kLogLevel_TRACE) {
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

Logging* Logging::Get() {
  // Never destroyed: statements may run during static destruction.
  static Logging* const instance = new Logging();
  return instance;
}

void Logging::WriteToLog(int level, const char* file, const char* function, int line,
                         const std::string& prefix, const std::string& text,
                         const std::string& dumped_objects) {
  // The minimal sink: one line on standard error.
  const std::string entry = prefix + text + "\n";
  fputs(entry.c_str(), stderr);
  if (level <= kLogLevel_WARNING) {
    fflush(stderr);
  }
  if (level == kLogLevel_EMERGENCY) {
    RunFatalSequence(file, function, line, prefix, text);
  }
}

void Logging::RunFatalSequence(const char* file, const char* function, int line,
                               const std::string& prefix, const std::string& text) {
  // The fatal line carries hashes, not the source path or function in clear.
  std::ostringstream fatal;
  fatal << "Fatal error" << " at " << HexHash(file) << ":" << HexHash(function) << ":" << line
        << ". Aborting process." << "\n"
        << DumpStackString();
  fputs((fatal.str() + "\n").c_str(), stderr);
  fflush(stderr);
  abort();
}

LogMessage::LogMessage(const char* file, const char* function, int line, int level)
    : file_(file), function_(level == kLogLevel_EMERGENCY ? function : ""), line_(line),
      level_(level) {
  if (level == kLogLevel_EMERGENCY) {
    RawBacktrace trace;
    trace.CreateBacktrace();
    nlohmann::json dumped = nlohmann::json::array();
    dumped.push_back(trace.ToJson());
    dumped_objects_ = dumped.dump();
  }
}

LogMessage::~LogMessage() { Emit(); }

void LogMessage::Emit() noexcept {
  const char* file = file_;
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
  Emit();
  // WriteToLog does not return for level 0; this only satisfies [[noreturn]].
  abort();
}

namespace internal {

void ThrowCheckFailure(const char* file, int line, const char* condition,
                       const std::string& details) {
  if (Logging::Get()->IsLevelEnabled(kLogLevel_ERROR)) {
    LogMessage(file, "", line, kLogLevel_ERROR).stream()
        << "Throwing as " << condition << " has failed: " << details;
  }
  throw VelmoraException(std::string(condition) + " has failed: " + details);
}

}  // namespace internal
}  // namespace velmora
