#include "fuse_driver/exit_deadline.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "util/logging.h"
#include "util/signal_logger.h"

namespace velmora {
namespace {

constexpr const char* kExitSteps[] = {
    "the exit handlers and static destructors",
    "the libraries' exit code and the C library's end",
};
std::atomic<int> exit_step{0};

// The first static object of the program (101 is the earliest priority a
// program may ask for), so the last one destroyed: once it goes, what is
// left of the end belongs to the libraries and the C library.
struct ExitStepMark {
  ~ExitStepMark() { exit_step.store(1); }
};
ExitStepMark exit_step_mark __attribute__((init_priority(101)));

// The line's two fixed parts, written when the deadline is armed: the
// waiting thread formats nothing.
char stuck_line_head[96];
char stuck_line_tail[64];

// Appends `text` to the string of `buffer` (of `size` bytes), cut to fit.
void AppendToLine(char* buffer, size_t size, const char* text) {
  const size_t used = std::strlen(buffer);
  const size_t room = size - 1 - used;
  const size_t length = std::min(room, std::strlen(text));
  std::memcpy(buffer + used, text, length);
  buffer[used + length] = '\0';
}

void AppendNumberToLine(char* buffer, size_t size, int64_t number) {
  char digits[24];
  char* end = digits + sizeof(digits);
  char* start = end;
  *--start = '\0';
  const bool negative = number < 0;
  // In unsigned arithmetic, which the most negative number does not overflow.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
  do {
    *--start = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--start = '-';
  AppendToLine(buffer, size, start);
}

std::string FormatStuckRecord(const SignalLogRecord& /*record*/) {
  std::string text = stuck_line_head;
  text += kExitSteps[exit_step.load()];
  text += stuck_line_tail;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void WaitOutTheEnd(timespec until, int status) {
  prctl(PR_SET_NAME, "exit_deadline", 0, 0, 0);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  const char* const step = kExitSteps[exit_step.load()];
  iovec parts[] = {
      {const_cast<char*>(stuck_line_head), std::strlen(stuck_line_head)},
      {const_cast<char*>(step), std::strlen(step)},
      {const_cast<char*>(stuck_line_tail), std::strlen(stuck_line_tail)},
  };
  (void)!writev(STDERR_FILENO, parts, 3);
  // The log may be what hangs: its wait is bounded too.
  SignalLogRecord record;
  record.level = kLogLevel_ERROR;
  record.format = &FormatStuckRecord;
  if (SignalLogger::Post(record)) SignalLogger::Flush(kExitLogFlushMs);
  _exit(status);
}

}  // namespace

void ArmExitDeadline(int status, int64_t timeout_ms) {
  if (timeout_ms <= 0) return;
  // A day is no bound anyone waits for; and no sum below overflows.
  timeout_ms = std::min<int64_t>(timeout_ms, int64_t{24} * 3600 * 1000);
  stuck_line_head[0] = '\0';
  AppendToLine(stuck_line_head, sizeof(stuck_line_head), "mount.velmora: still ending ");
  AppendNumberToLine(stuck_line_head, sizeof(stuck_line_head), timeout_ms);
  AppendToLine(stuck_line_head, sizeof(stuck_line_head), " ms after main returned, in ");
  stuck_line_tail[0] = '\0';
  AppendToLine(stuck_line_tail, sizeof(stuck_line_tail), "; exiting with status ");
  AppendNumberToLine(stuck_line_tail, sizeof(stuck_line_tail), status);
  AppendToLine(stuck_line_tail, sizeof(stuck_line_tail), "\n");

  timespec until = {};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1'000'000;
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1'000'000'000;
  }
  try {
    std::thread(WaitOutTheEnd, until, status).detach();
  } catch (const std::system_error& error) {
    LOG(ERROR) << "The end of the program is not bounded: no thread for its deadline: " << error.what();
  }
}

}  // namespace velmora
