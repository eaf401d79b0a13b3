/*
 * Tests the way of a log record from a signal handler or an ordinary thread, through the pipe, to
 * the log thread and into the captured log. Each test starts the logger first, which does nothing
 * when it already runs. The tests that read the log call Flush before they do so, because logging
 * happens on another thread.
 */
#include "util/signal_logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/log_capture.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Runs on the log thread, where building strings is allowed. A typical result is "signal logger
// test: 12 from 4321 as 1000". The record's text must not be null here.
std::string FormatSignalForTest(const SignalLogRecord& record) {
  return std::string(record.text) + " " + std::to_string(record.signal) + " from " +
         std::to_string(record.sender_pid) + " as " + std::to_string(record.sender_uid);
}

// Does only what a handler may: it fills a record with numbers and pointers to static data, and
// posts it.
void PostFromSignalHandler(int /*signal*/, siginfo_t* info, void* /*context*/) {
  SignalLogger::Post(SignalLogRecord::FromSignalInfo(kLogLevel_WARNING, "signal logger test:",
                                                     &FormatSignalForTest, info));
}

// Installs a handler for one signal and puts the previous action back on destruction. SA_SIGINFO
// is needed for the three-argument form, which receives the sender's details.
class ScopedSignalLogAction {
 public:
  ScopedSignalLogAction(int signal, void (*action)(int, siginfo_t*, void*)) : signal_(signal) {
    struct sigaction sa = {};
    sa.sa_sigaction = action;
    sa.sa_flags = SA_SIGINFO;
    sigaction(signal_, &sa, &old_);
  }
  ~ScopedSignalLogAction() { sigaction(signal_, &old_, nullptr); }

 private:
  const int signal_;
  struct sigaction old_ = {};
};

TEST(SignalLoggerTest, AHandlersRecordIsFormattedAndLoggedByTheLogThread) {
  SignalLogger::Start();
  ScopedLogCapture capture;
  {
    ScopedSignalLogAction action(SIGUSR2, &PostFromSignalHandler);
    // raise returns only after the handler has run on this thread, so the record is in the pipe
    // before Flush is called and the old action is restored.
    ASSERT_EQ(raise(SIGUSR2), 0);
  }
  ASSERT_TRUE(SignalLogger::Flush());
  EXPECT_TRUE(capture.Contains("signal logger test: " + std::to_string(SIGUSR2) + " from " +
                               std::to_string(getpid()) + " as " + std::to_string(getuid())))
      << JoinStrings(capture.lines(), "\n");
}

TEST(SignalLoggerTest, PlainTextsKeepTheirOrderAndLevelZeroIsNotFatal) {
  SignalLogger::Start();
  ScopedLogCapture capture;
  for (const char* text : {"signal text one", "signal text two"}) {
    SignalLogRecord record;
    record.level = kLogLevel_INFO;
    record.text = text;
    ASSERT_TRUE(SignalLogger::Post(record));
  }
  // Level 0 would end the process from the log thread; it is logged as an
  // Error instead.
  SignalLogRecord emergency;
  emergency.level = 0;
  emergency.text = "signal text emergency";
  ASSERT_TRUE(SignalLogger::Post(emergency));
  ASSERT_TRUE(SignalLogger::Flush());
  std::vector<std::string> lines = capture.lines();
  std::vector<std::string> ours;
  // Other threads may log while the capture is active, so only lines with the shared text are
  // counted and compared in order.
  for (const std::string& line : lines) {
    if (line.find("signal text ") != std::string::npos) {
      ours.push_back(line);
    }
  }
  ASSERT_EQ(ours.size(), 3U);
  EXPECT_NE(ours[0].find("signal text one"), std::string::npos);
  EXPECT_NE(ours[1].find("signal text two"), std::string::npos);
  EXPECT_NE(ours[2].find("signal text emergency"), std::string::npos);
}

// The child reports through its exit status: 0 when Post refused the record, 1 when it accepted
// it. It leaves with _exit, so it neither goes on with the parent's tests nor runs its exit
// handlers.
TEST(SignalLoggerTest, AForkedChildPostsNothingUntilItStartsItsOwnLogger) {
  SignalLogger::Start();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SignalLogRecord record;
    record.level = kLogLevel_INFO;
    record.text = "from the child";
    // The parent's thread would read and log what the child wrote.
    _exit(SignalLogger::Post(record) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Checked before the status is read, since WEXITSTATUS has a meaning only for a child that
  // exited normally.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora
