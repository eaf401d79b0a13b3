#pragma once

// The logger chain: entries emitted by Logging::WriteToLog flow through
// Logger objects to the journal, a log file or standard output.  A logger
// that owns another deletes it in its destructor.
//
// Thread safety: every logger may be called from any thread; each says how
// it serialises its output.

#include <string>

namespace velmora {

// What a Flush is for.
constexpr int kLogFlushAfterEntry = 0;  // after each entry of Warning or worse
constexpr int kLogFlushExplicit = 1;    // Logging::Flush
constexpr int kLogFlushFinal = 2;       // fatal error, fallback installation, exit

class Logger {
 public:
  virtual ~Logger();
  // One entry.  `file` and `function` are static texts (they may be kept as
  // pointers).  Throws LoggerPermanentFailureException when this sink can no
  // longer write; it has disabled itself by then.
  virtual void Log(int level, const char* file, const char* function, int line,
                   const std::string& prefix, const std::string& text,
                   const std::string& dumped_objects) = 0;
  // Same exception contract as Log.
  virtual void Flush(int kind) = 0;
};

// Receives every entry of level 0 to 6 as the line prefix followed by the
// text, on the logging thread, before the sinks see it.  Must not throw.
class LogHook {
 public:
  virtual ~LogHook();
  virtual void OnLogMessage(const std::string& line) = 0;
};

}  // namespace velmora
