#pragma once

// SignalLogger: log entries from signal handlers.  A handler may not
// allocate, format or take the logger's locks (the interrupted thread may
// hold them), so it only fills a SignalLogRecord, a few words of static
// text, numbers and a formatter, and Post writes it into a pipe with one
// write(2).  The process's signal-log thread ("signal_log") reads each
// record, builds the text (the formatter, when one is given, runs there,
// where it may allocate and look up names) and logs it at the record's
// level:
//
//   SignalLogger::Start();                       // before installing handlers
//   void OnSignal(int) {
//     SignalLogger::Post({.level = kLogLevel_ERROR, .text = "\nReceived ..."});
//   }
//
// Post never blocks: the pipe's write end is non-blocking, and a record the
// full pipe (256 records and more waiting) or a logger that was never
// started cannot take is dropped.  Records of one thread are logged in the
// order they were posted.
//
// Thread safety: Post is async-signal-safe and may run on any thread, in
// any handler.  Start and Flush run on ordinary threads.  The thread and
// the pipe live until the process ends; a forked child starts without them
// (its records would otherwise be read, and logged, by the parent's
// thread), and its first Start makes its own.

#include <cstdint>
#include <string>

#include <signal.h>

namespace velmora {

struct SignalLogRecord {
  // Formats the text of `record` on the signal-log thread.
  using Formatter = std::string (*)(const SignalLogRecord& record);

  int level = 0;
  // Static storage (a literal): only the pointer crosses the pipe.  The
  // text logged when there is no formatter.
  const char* text = nullptr;
  Formatter format = nullptr;
  // Taken from the handler's siginfo_t by FromSignalInfo, for formatters.
  int32_t signal = 0;
  int32_t code = 0;
  int32_t sender_pid = 0;
  uint32_t sender_uid = 0;

  // A record with the signal, its origin code and its sender.
  static SignalLogRecord FromSignalInfo(int level, const char* text, Formatter format,
                                        const siginfo_t* info);
};

class SignalLogger {
 public:
  // Makes the pipe and starts the thread, unless this process has them.
  // Call before installing a handler that posts.
  static void Start();
  // Async-signal-safe; see the file comment.  False when the record was
  // dropped.
  static bool Post(const SignalLogRecord& record) noexcept;
  // Returns once every record posted before the call has been logged, or
  // after `timeout_ms` (false).  At once (true) when not started.
  static bool Flush(int64_t timeout_ms = 10'000);
};

}  // namespace velmora
