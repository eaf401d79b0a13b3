#include "util/file_logger.h"

#include <cerrno>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/process.h"
#include "base/text.h"

namespace velmora {

// Defined with the logging object's other tunables.
extern GlobalConstant<bool> i_am_feeling_happy;

namespace {

bool IsStandardStream(FILE* file) { return file == stdout || file == stderr; }

void CloseUnlessStandard(FILE* file) {
  if (file != nullptr && !IsStandardStream(file)) {
    fclose(file);
  }
}

}  // namespace

FileLogger::FileLogger(FILE* file)
    : colours_(IsTerminal(file)), happy_(i_am_feeling_happy.Get()), file_(file) {}

FileLogger::~FileLogger() {
  CloseUnlessStandard(file_.exchange(nullptr));
  CloseUnlessStandard(retired_.exchange(nullptr));
}

void FileLogger::Log(int level, const char* /*file*/, const char* /*function*/, int /*line*/,
                     const std::string& prefix, const std::string& text,
                     const std::string& /*dumped_objects*/) {
  FILE* file = file_.load(std::memory_order_acquire);
  if (file == nullptr) {
    return;
  }
  std::string line;
  line.reserve(prefix.size() + text.size() + 24);
  line += prefix;
  if (colours_) {
    if (happy_) {
      const unsigned colour = (count_.fetch_add(1, std::memory_order_relaxed) & 7) + 30;
      line += "\033[" + std::to_string(colour) + "m";
    } else if (level == 0 || level == 3) {
      line += "\033[1m\033[31m";
    } else if (level == 4) {
      line += "\033[1m";
    }
    line += text;
    line += "\033[0m\n";
  } else {
    line += text;
    line += '\n';
  }
  if (fputs(line.c_str(), file) == EOF) {
    Fail(file, errno, " when logging message: " + prefix + text);
  }
}

void FileLogger::Flush(int /*kind*/) {
  FILE* file = file_.load(std::memory_order_acquire);
  // Buffered lines reach the disk here; a full disk shows up as a failed
  // flush rather than a failed fputs.
  if (file != nullptr && fflush(file) == EOF) {
    Fail(file, errno, " when flushing the log");
  }
}

void FileLogger::Close() {
  FILE* file = file_.exchange(nullptr);
  if (file != nullptr && !IsStandardStream(file)) {
    retired_.store(file);
  }
}

void FileLogger::Fail(FILE* file, int error_number, const std::string& what) {
  if (file_.compare_exchange_strong(file, nullptr)) {
    retired_.store(file);
    throw LoggerPermanentFailureException("Logging to file failed with error: " +
                                          ErrnoToString(error_number) + what);
  }
  // Another thread disabled this logger (and reports it) first, or it was
  // closed meanwhile: the failure is reported once.
}

}  // namespace velmora
