#include "util/signal_logger.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "threads/alternate_signal_stack.h"
#include "threads/mutex.h"
#include "threads/system.h"
#include "util/logging.h"

namespace velmora {
namespace {

// A record of this level is no log entry: it marks how far the thread has
// logged (its `code` is the flush's number).
constexpr int kFlushMarkLevel = -1;

// Read by Post in signal context, so plain atomics; -1 while not started.
std::atomic<int> signal_log_write_fd{-1};
std::atomic<int> signal_log_read_fd{-1};

struct SignalLogState {
  Mutex mutex;
  ConditionVariable flushed;
  int32_t flushes_requested GUARDED_BY(mutex) = 0;
  int32_t flushes_done GUARDED_BY(mutex) = 0;
};

// Never destroyed: the thread uses it until the process ends.
SignalLogState& SignalLogShared() {
  static SignalLogState* state = new SignalLogState;
  return *state;
}

// The child of a fork has the pipe but not the thread that reads it; what
// it posted would be logged by the parent.  It starts afresh instead.
void ForgetSignalLogInChild() {
  const int write_fd = signal_log_write_fd.exchange(-1);
  const int read_fd = signal_log_read_fd.exchange(-1);
  if (write_fd >= 0) close(write_fd);
  if (read_fd >= 0) close(read_fd);
}

std::string SignalLogText(const SignalLogRecord& record) {
  if (record.format == nullptr) {
    return record.text != nullptr ? record.text : "";
  }
  try {
    return record.format(record);
  } catch (const std::exception& e) {
    return std::string("(signal log text failed: ") + e.what() + ")";
  }
}

void LogSignalRecord(const SignalLogRecord& record) {
  if (record.level == kFlushMarkLevel) {
    SignalLogState& state = SignalLogShared();
    MutexLock lock(&state.mutex);
    state.flushes_done = std::max(state.flushes_done, record.code);
    state.flushed.NotifyAll();
    return;
  }
  // A handler's record never ends the process: level 0 would be fatal.
  const int level =
      record.level >= kLogLevel_ALERT && record.level <= kLogLevel_TRACE ? record.level
                                                                          : kLogLevel_ERROR;
  LOG_AT(level) << SignalLogText(record);
}

void RunSignalLog(int read_fd) {
  EnsureAlternateSignalStack();
  MaybeSetThreadName("signal_log");
  // Writes of whole records are atomic (far below PIPE_BUF), so reads of a
  // multiple of the record size see whole records; `filled` guards anyway.
  constexpr size_t kRecords = 16;
  SignalLogRecord records[kRecords];
  char* const bytes = reinterpret_cast<char*>(records);
  size_t filled = 0;
  for (;;) {
    const ssize_t n = read(read_fd, bytes + filled, sizeof(records) - filled);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the write end is gone (a forked child closed its copy only)
    }
    filled += static_cast<size_t>(n);
    const size_t whole = filled / sizeof(SignalLogRecord);
    for (size_t i = 0; i < whole; ++i) {
      LogSignalRecord(records[i]);
    }
    const size_t rest = filled - whole * sizeof(SignalLogRecord);
    std::memmove(bytes, bytes + whole * sizeof(SignalLogRecord), rest);
    filled = rest;
  }
}

}  // namespace

SignalLogRecord SignalLogRecord::FromSignalInfo(int level, const char* text, Formatter format,
                                                const siginfo_t* info) {
  SignalLogRecord record;
  record.level = level;
  record.text = text;
  record.format = format;
  if (info != nullptr) {
    record.signal = info->si_signo;
    record.code = info->si_code;
    record.sender_pid = info->si_pid;
    record.sender_uid = info->si_uid;
  }
  return record;
}

void SignalLogger::Start() {
  SignalLogState& state = SignalLogShared();
  MutexLock lock(&state.mutex);
  if (signal_log_write_fd.load() >= 0) {
    return;
  }
  static const bool fork_handler_installed = [] {
    pthread_atfork(nullptr, nullptr, &ForgetSignalLogInChild);
    return true;
  }();
  (void)fork_handler_installed;
  int fds[2];
  // Without the pipe, handlers still do their work; only their lines are lost.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    LOG(ERROR) << "Cannot log from signal handlers: pipe2 failed: " << errno;
    return;
  }
  // Only the write end stays non-blocking: the thread waits for records.
  fcntl(fds[0], F_SETFL, 0);
  std::thread(RunSignalLog, fds[0]).detach();
  signal_log_read_fd.store(fds[0]);
  signal_log_write_fd.store(fds[1]);
}

bool SignalLogger::Post(const SignalLogRecord& record) noexcept {
  const int fd = signal_log_write_fd.load();
  if (fd < 0) {
    return false;
  }
  // The interrupted code may be about to read errno.
  const int saved_errno = errno;
  const ssize_t written = write(fd, &record, sizeof(record));
  errno = saved_errno;
  return written == static_cast<ssize_t>(sizeof(record));
}

bool SignalLogger::Flush(int64_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto remaining_ms = [&deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  SignalLogState& state = SignalLogShared();
  SignalLogRecord mark;
  mark.level = kFlushMarkLevel;
  {
    MutexLock lock(&state.mutex);
    if (signal_log_write_fd.load() < 0) {
      return true;
    }
    mark.code = ++state.flushes_requested;
  }
  // Unlike a handler, a flush may wait for room in the pipe.
  while (!Post(mark)) {
    const int fd = signal_log_write_fd.load();
    if (fd < 0 || remaining_ms() <= 0) {
      return false;
    }
    pollfd writable = {.fd = fd, .events = POLLOUT, .revents = 0};
    poll(&writable, 1, 10);
  }
  MutexLock lock(&state.mutex);
  while (state.flushes_done < mark.code) {
    const int64_t left = remaining_ms();
    if (left <= 0) {
      return false;
    }
    state.flushed.WaitForMilliseconds(&lock, left);
  }
  return true;
}

}  // namespace velmora
