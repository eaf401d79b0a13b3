// The loggers of the chain one by one; logging_test.cc runs them assembled.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/journal_capture.h"
#include "tests/support/scoped_tunable.h"
#include "threads/mutex.h"
#include "util/buffered_logger.h"
#include "util/file_logger.h"
#include "util/journald_logger.h"
#include "util/logger_filter.h"
#include "util/multi_logger.h"
#include "util/syslog_logger.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records the texts it is given; may be told to fail permanently.
class RecordingLogger : public Logger {
 public:
  // Throws before recording, so a failing logger keeps no trace of the entry. Flush ignores the
  // flag, which lets a test flush a chain that contains a failing logger.
  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& text,
           const std::string& dumped_objects) override {
    if (fail_) {
      throw LoggerPermanentFailureException("recording failed");
    }
    MutexLock lock(&mutex_);
    texts_.push_back(text);
  }
  void Flush(int kind) override {
    MutexLock lock(&mutex_);
    flushes_.push_back(kind);
  }
  // Returns a copy taken under the lock, so a test can look through it while other threads still
  // log.
  std::vector<std::string> texts() {
    MutexLock lock(&mutex_);
    return texts_;
  }
  std::vector<int> flushes() {
    MutexLock lock(&mutex_);
    return flushes_;
  }
  void set_fail(bool fail) { fail_ = fail; }

 private:
  // Atomic because Log reads it before taking the mutex.
  std::atomic<bool> fail_{false};
  Mutex mutex_;
  std::vector<std::string> texts_ GUARDED_BY(mutex_);
  std::vector<int> flushes_ GUARDED_BY(mutex_);
};

// Passes literals for file and function because a logger may keep those pointers beyond the call.
void LogText(Logger* logger, int level, const std::string& text) {
  logger->Log(level, "src/util/x.cc", "", 1, "[prefix] ", text, "");
}

TEST(BufferedLoggerTest, QueuesUntilTheTargetThenForwards) {
  BufferedLogger buffered;
  LogText(&buffered, 6, "one");
  LogText(&buffered, 4, "two");
  // This flush is not made up for later: once installed, the target sees just the final one.
  buffered.Flush(kLogFlushExplicit);  // nothing to flush yet
  EXPECT_FALSE(buffered.HasTarget());
  auto* target = new RecordingLogger();
  ASSERT_TRUE(buffered.SetTarget(target));
  EXPECT_THAT(target->texts(), ElementsAre("one", "two"));
  LogText(&buffered, 6, "three");
  buffered.Flush(kLogFlushFinal);
  EXPECT_THAT(target->texts(), ElementsAre("one", "two", "three"));
  EXPECT_THAT(target->flushes(), ElementsAre(kLogFlushFinal));
  // A target is installed once; threads may be inside the first one.
  EXPECT_FALSE(buffered.SetTarget(new RecordingLogger()));
  LogText(&buffered, 6, "four");
  EXPECT_EQ(target->texts().back(), "four");
}

TEST(BufferedLoggerTest, EntriesRacingTheInstallationKeepTheirOrder) {
  BufferedLogger buffered;
  auto* target = new RecordingLogger();
  constexpr int kThreads = 4;
  constexpr int kEntries = 500;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // One thread's entries may go partly through the queue and partly straight to the target, and
    // the hand-over must not let a later one overtake an earlier one. Nothing is expected of the
    // order between threads.
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; i < kEntries; ++i) {
        LogText(&buffered, 6, std::to_string(t) + ":" + std::to_string(i));
      }
    });
  }
  // Waiting for all four threads makes it likely that the installation falls among their entries.
  while (started.load() < kThreads) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(buffered.SetTarget(target));
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<std::string> texts = target->texts();
  ASSERT_EQ(texts.size(), static_cast<size_t>(kThreads * kEntries));
  // next[t] is the number expected next from thread t: the text "2:17" gives t = 2 and i = 17, and
  // passes when next[2] is 17. Together with the total of 2000 this rules out lost, doubled and
  // swapped entries.
  std::vector<int> next(kThreads, 0);
  for (const std::string& text : texts) {
    const int t = std::stoi(text.substr(0, text.find(':')));
    const int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

TEST(MultiLoggerTest, OneFailingSinkDoesNotCostTheOthersTheEntry) {
  auto* first = new RecordingLogger();
  auto* failing = new RecordingLogger();
  auto* last = new RecordingLogger();
  // The failing logger stands in the middle, so `last` gets the entry only if the loop goes on
  // after the exception, which must still reach the caller.
  failing->set_fail(true);
  std::vector<std::unique_ptr<Logger>> loggers;
  loggers.emplace_back(first);
  loggers.emplace_back(failing);
  loggers.emplace_back(last);
  MultiLogger multi(std::move(loggers));
  EXPECT_THROW(LogText(&multi, 4, "entry"), LoggerPermanentFailureException);
  EXPECT_THAT(first->texts(), ElementsAre("entry"));
  EXPECT_THAT(last->texts(), ElementsAre("entry"));
  multi.Flush(kLogFlushExplicit);
  EXPECT_THAT(last->flushes(), ElementsAre(kLogFlushExplicit));
}

TEST(LoggerFilterTest, PassesUpToItsLevel) {
  auto* next = new RecordingLogger();
  // Smaller numbers are more severe and the limit is included. At 4 the entry of level 3 passes
  // and 6 does not; at 6 the entry of level 6 passes and 7 does not.
  LoggerFilter filter(next, 4);
  LogText(&filter, 3, "error");
  LogText(&filter, 6, "info");
  filter.SetLevel(6);
  LogText(&filter, 6, "info again");
  LogText(&filter, 7, "debug");
  filter.Flush(kLogFlushAfterEntry);
  EXPECT_THAT(next->texts(), ElementsAre("error", "info again"));
  EXPECT_THAT(next->flushes(), ElementsAre(kLogFlushAfterEntry));
}

// A pseudo-terminal: the logger's stream is its terminal end, the test reads
// the other end.
class Terminal {
 public:
  Terminal() {
    EXPECT_EQ(openpty(&controller_, &terminal_, nullptr, nullptr, nullptr), 0);
    file_ = fdopen(terminal_, "w");
  }
  // The FileLogger that is given the stream closes it, and terminal_ with it, so only the
  // controller end is left to close here.
  ~Terminal() { close(controller_); }
  FILE* file() const { return file_; }

  // What arrived so far, waiting up to 10 s for `bytes` bytes.
  std::string Read(size_t bytes) {
    std::string out;
    // One read may return just part of the output, so the loop collects until enough bytes are
    // there. The ten seconds apply to each wait. On a timeout or a failed read the caller gets
    // what has arrived and its comparison fails.
    while (out.size() < bytes) {
      struct pollfd p = {controller_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) {
        break;
      }
      char buffer[4096];
      const ssize_t n = read(controller_, buffer, sizeof(buffer));
      if (n <= 0) {
        break;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int controller_ = -1;
  int terminal_ = -1;
  FILE* file_ = nullptr;
};

// The terminal turns "\n" into "\r\n".
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line + "\r\n";
  }
  return out;
}

TEST(FileLoggerTest, ColoursOnATerminal) {
  Terminal terminal;
  {
    FileLogger logger(terminal.file());
    // Levels 0 and 3 come out bold red, 4 bold, and 6 without a colour but still with the closing
    // reset. The prefix is never coloured.
    for (int level : {0, 3, 4, 6}) {
      LogText(&logger, level, "text");
    }
    logger.Flush(kLogFlushExplicit);
  }
  const std::string expected = Lines({"[prefix] \033[1m\033[31mtext\033[0m",
                                      "[prefix] \033[1m\033[31mtext\033[0m",
                                      "[prefix] \033[1mtext\033[0m", "[prefix] text\033[0m"});
  EXPECT_EQ(terminal.Read(expected.size()), expected);
}

TEST(FileLoggerTest, HappyColoursCycle) {
  Terminal terminal;
  {
    // The tunable is read when the FileLogger is created, so it can be set back directly
    // afterwards and the logger keeps its colours.
    std::optional<testing_support::ScopedTunable> happy;
    happy.emplace("i_am_feeling_happy", "true");
    FileLogger logger(terminal.file());
    happy.reset();
    for (int i = 0; i < 9; ++i) {
      LogText(&logger, 3, "x");
    }
    logger.Flush(kLogFlushExplicit);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 9; ++i) {
    // Nine entries go once round the colours 30 to 37: i = 7 gives 37 and i = 8 is back at 30.
    lines.push_back("[prefix] \033[" + std::to_string(30 + i % 8) + "mx\033[0m");
  }
  const std::string expected = Lines(lines);
  EXPECT_EQ(terminal.Read(expected.size()), expected);
}

TEST(FileLoggerTest, NoEscapesInAFile) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  // The logger closes the stream, and a tmpfile disappears with its last descriptor, so a second
  // one is kept for reading it back.
  const int fd = dup(fileno(file));
  {
    FileLogger logger(file);  // takes the stream over and closes it
    LogText(&logger, 3, "error");
    LogText(&logger, 4, "warning");
    logger.Flush(kLogFlushExplicit);
  }
  char buffer[256] = {};
  // The duplicate shares the file position, which stands at the end after writing, so the read
  // names offset 0. Reading one byte less than the buffer keeps a terminating zero.
  ASSERT_GT(pread(fd, buffer, sizeof(buffer) - 1, 0), 0);
  close(fd);
  EXPECT_STREQ(buffer, "[prefix] error\n[prefix] warning\n");
}

TEST(FileLoggerTest, FailedWriteDisablesTheLoggerOnce) {
  // On Linux every write to /dev/full fails with ENOSPC, error 28.
  FILE* full = fopen("/dev/full", "a");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);  // fail in fputs, not in a later flush
  FileLogger logger(full);
  try {
    LogText(&logger, 4, "lost");
    FAIL() << "no exception";
  } catch (const LoggerPermanentFailureException& e) {
    EXPECT_STREQ(e.what(),
                 "Logging to file failed with error: 28: No space left on device when logging "
                 "message: [prefix] lost");
  }
  // Disabled: later entries and flushes are dropped without another report.
  EXPECT_NO_THROW(LogText(&logger, 4, "dropped"));
  EXPECT_NO_THROW(logger.Flush(kLogFlushFinal));
}

TEST(FileLoggerTest, FailedFlushDisablesTheLoggerOnce) {
  FILE* full = fopen("/dev/full", "a");
  ASSERT_NE(full, nullptr);
  FileLogger logger(full);
  // With the stream's default buffering the short text only fills the buffer, so Log succeeds and
  // the error first shows in Flush. The logger must disable itself on this path too.
  LogText(&logger, 4, "buffered");
  EXPECT_THROW(logger.Flush(kLogFlushAfterEntry), LoggerPermanentFailureException);
  EXPECT_NO_THROW(LogText(&logger, 4, "dropped"));
  EXPECT_NO_THROW(logger.Flush(kLogFlushAfterEntry));
}

TEST(FileLoggerTest, ClosingKeepsStandardStreamsOpen) {
  testing::internal::CaptureStdout();
  {
    FileLogger logger(stdout);
    LogText(&logger, 6, "shown");
    logger.Close();
    LogText(&logger, 6, "hidden");
    logger.Flush(kLogFlushExplicit);
  }
  // 18 is the length of the text with its newline; on a closed stream the result would be
  // negative. Both Close and the destructor have run by now.
  EXPECT_EQ(fprintf(stdout, "stdout still open\n"), 18);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[prefix] shown\nstdout still open\n");
}

TEST(JournaldLoggerTest, CategoryIsTheSourceDirectory) {
  // The category is the piece between the last two slashes. "util/logging.cc" has one slash and
  // gives "unknown", while "a//b.cc" has two with nothing between them and gives an empty value.
  const struct {
    const char* file;
    const char* field;
  } cases[] = {
      {"src/util/logging.cpp", "VELMORA_CATEGORY=util"},
      {"/work/src/net/transport.cc", "VELMORA_CATEGORY=net"},
      {"util/logging.cc", "VELMORA_CATEGORY=unknown"},
      {"fuse", "VELMORA_CATEGORY=unknown"},
      {"", "VELMORA_CATEGORY=unknown"},
      {"/x.cc", "VELMORA_CATEGORY=unknown"},
      {"a//b.cc", "VELMORA_CATEGORY="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::JournalCategoryField(c.file), c.field) << c.file;
  }
}

TEST(JournaldLoggerTest, SendsLevelsUpToInfo) {
  ScopedJournalCapture journal;
  JournaldLogger logger("client", "id", "/mnt");
  // Runs past Info to Debug (7) and Trace (8), which must not reach the journal.
  for (int level = 0; level <= 8; ++level) {
    LogText(&logger, level, "level " + std::to_string(level));
  }
  EXPECT_THAT(journal.messages(), ElementsAre("level 0", "level 1", "level 2", "level 3",
                                              "level 4", "level 5", "level 6"));
}

TEST(JournaldLoggerTest, NoJournalIsHarmless) {
  // The real journal call: without a journal daemon it fails, and that is all.
  JournaldLogger logger("client", "id", "/mnt");
  LogText(&logger, 3, "nobody listens");
  logger.Flush(kLogFlushFinal);
  SyslogLogger syslog("client");
  EXPECT_EQ(syslog.identifier(), "velmora-client");
  LogText(&syslog, 3, "nothing");
}

}  // namespace
}  // namespace velmora
