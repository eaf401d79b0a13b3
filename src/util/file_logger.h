#pragma once

#include <atomic>
#include <cstdio>

#include "util/logger.h"

namespace velmora {

// Writes each entry as one line (prefix, text, newline) with one fputs; on a
// terminal Warning is bold and Error and Emergency bold red.  No lock of its
// own: fputs serialises on the stream.
//
// When a write or flush fails the logger disables itself and throws
// LoggerPermanentFailureException once; later entries are dropped.  The
// failed stream is closed only when the logger is destroyed, since another
// thread may still be inside fputs on it.
class FileLogger : public Logger {
 public:
  // Takes the stream over (standard output and error are never closed).
  explicit FileLogger(FILE* file);
  ~FileLogger() override;

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& text,
           const std::string& dumped_objects) override;
  void Flush(int kind) override;

  // Stops writing: later lines are dropped.  Standard output and error stay
  // open.  Only for loggers on standard output or error while other threads
  // may log; a file stream is closed at destruction.
  void Close();

 private:
  // Disables the logger and throws, unless it is already disabled.
  void Fail(FILE* file, int error_number, const std::string& what);

  const bool colours_;
  const bool happy_;
  std::atomic<FILE*> file_;
  std::atomic<FILE*> retired_{nullptr};
  std::atomic<unsigned> count_{0};
};

}  // namespace velmora
