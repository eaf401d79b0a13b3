/*
 * Checks the CSV files, messages and counters that a LatencyLog leaves behind, using a fresh
 * temporary directory for each fixture test. Since the file is written by the destructor, the
 * tests put the log in an inner block and read the file after it closes. Standard output is
 * captured around most of these blocks because a successful open announces itself there. The
 * directory and the entry bound are process-wide tunables, so the fixture sets them back after
 * each test.
 */
#include "util/latency_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/global_constant.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "time/clock.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LatencyLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/latency_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Neither "logs" nor "nested" exists yet, so a successful write also shows that missing parent
    // directories are created.
    dir_ = root_ / "logs" / "nested";
    ASSERT_TRUE(SetGlobalConstant("latency_log_dir", dir_.string()));
  }
  void TearDown() override {
    // Later tests in the same process would otherwise inherit a deleted directory or a tiny entry
    // bound.
    SetGlobalConstant("latency_log_dir", GetGlobalConstantDefaultValue("latency_log_dir"));
    SetGlobalConstant("latency_log_max_entries",
                      GetGlobalConstantDefaultValue("latency_log_max_entries"));
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path dir_;
};

// Both cases use the same component and directory, so the second one also shows that an existing
// file is truncated and not appended to.
TEST_F(LatencyLogTest, WritesHeaderAndOneLinePerEntryInRecordingOrder) {
  struct Case {
    std::string header;
    std::string expected_header_line;
  };
  for (const Case& c : {Case{"operation,inode,offset,size",
                             "start_ns,end_ns,latency_ns,operation,inode,offset,size\n"},
                        Case{"", "start_ns,end_ns,latency_ns\n"}}) {
    SCOPED_TRACE(c.header);
    testing::internal::CaptureStdout();
    {
      LatencyLog log("component", c.header);
      log.Record(100, 250, "lowlevel_read,7,4096,512");
      // An empty text ends the line after the latency, without a comma.
      log.Record(300, 301, std::string());
      log.Record(-5, 5, "a,b,c,d,e");
      // A C string's text ends at its first NUL, and so does a string's.
      log.Record(7, 9, std::string("cut\0here", 8));
      log.Record(1, 2, static_cast<const char*>("plain"));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const fs::path file = dir_ / "component.csv";
    EXPECT_EQ(out, "Opened latency log " + file.string() + "\n");
    EXPECT_EQ(ReadFile(file), c.expected_header_line +
                                  "100,250,150,lowlevel_read,7,4096,512\n"
                                  "300,301,1\n"
                                  "-5,5,10,a,b,c,d,e\n"
                                  "7,9,2,cut\n"
                                  "1,2,1,plain\n");
  }
}

// Looks for the parent "logs", so even a directory created without a file in it would fail the
// test.
TEST_F(LatencyLogTest, ALogThatRecordedNothingCreatesNoDirectoryAndNoFile) {
  { LatencyLog log("idle", "x"); }
  std::atomic<bool> off{false};
  {
    LatencyLog log("disabled", "x", &off);
    log.Record(1, 2, "ignored");
  }
  EXPECT_FALSE(fs::exists(root_ / "logs"));
}

TEST_F(LatencyLogTest, SwitchIsReadAtEveryUse) {
  std::atomic<bool> on{false};
  testing::internal::CaptureStdout();
  {
    LatencyLog log("switched", "", &on);
    EXPECT_FALSE(log.IsEnabled());
    {
      // Opened while disabled: no start taken, so nothing is recorded even
      // though the log is enabled when the scope ends.
      LatencyLog::Scope scope(&log, "early");
      // The scope has already stored -1 as its start, so enabling the log now does not make its
      // destructor record anything.
      on = true;
    }
    EXPECT_TRUE(log.IsEnabled());
    InstallFakeClock();
    // The fake times of 3 ms and 5 ms become 3000000 and 5000000 ns, hence the expected latency of
    // 2000000.
    SetFakeTimeMs(3);
    {
      LatencyLog::Scope scope(&log, "timed");
      SetFakeTimeMs(5);
    }
    FakeClock::Shutdown();
    // Switched off after recording: what was queued is still written.
    on = false;
    log.Record(1, 2, "dropped while off");
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(dir_ / "switched.csv"),
            "start_ns,end_ns,latency_ns\n"
            "3000000,5000000,2000000,timed\n");
}

// The switch is turned on only after the log was built, so the second record can appear only if
// the log reads the tunable's current value.
TEST_F(LatencyLogTest, FollowsItsTunable) {
  testing::internal::CaptureStdout();
  {
    LatencyLog log("retry_context", "interface_id,proc_id", &enable_latency_log_retry_context);
    EXPECT_FALSE(log.IsEnabled());
    log.Record(1, 2, "off");
    {
      testing_support::ScopedTunable enabled("enable_latency_log_retry_context", "true");
      log.Record(3, 4, "20001,2");
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(dir_ / "retry_context.csv"),
            "start_ns,end_ns,latency_ns,interface_id,proc_id\n3,4,1,20001,2\n");
}

TEST_F(LatencyLogTest, TwoLogsOfOneNameLeaveTheEntriesOfTheLastFlush) {
  testing::internal::CaptureStdout();
  {
    auto first = std::make_unique<LatencyLog>("rpc_connection_handleserver_32640", "");
    LatencyLog second("rpc_connection_handleserver_32640", "");
    first->Record(1, 2, "");
    second.Record(5, 8, "");
    // Flushes the first log while the second still holds its entry in memory. The second log
    // truncates the same file when the block ends, which leaves only the line for 5 to 8.
    first.reset();
    EXPECT_EQ(ReadFile(dir_ / "rpc_connection_handleserver_32640.csv"),
              "start_ns,end_ns,latency_ns\n1,2,1\n");
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(dir_ / "rpc_connection_handleserver_32640.csv"),
            "start_ns,end_ns,latency_ns\n5,8,3\n");
}

// A process-wide log is written during static destruction at normal exit.
using LatencyLogExitTest = LatencyLogTest;
TEST_F(LatencyLogExitTest, AProcessWideLogIsWrittenAtExit) {
  // The child process runs this test from its start: it takes the parent's
  // directory from the environment instead of its own.
  constexpr char kDirVariable[] = "VELMORA_LATENCY_LOG_EXIT_TEST_DIR";
  // The variable is set only in the child. Its SetUp made a temporary directory of its own, which
  // is removed here because the child leaves through std::exit and never reaches TearDown.
  if (const char* parent_dir = std::getenv(kDirVariable)) {
    fs::remove_all(root_);
    dir_ = parent_dir;
  }
  // Has to be set before EXPECT_EXIT starts the child, which inherits the environment.
  setenv(kDirVariable, dir_.c_str(), 1);
  // In the child, SetUp pointed the tunable at the child's own directory; this points it back at
  // the parent's, where the result is read.
  ASSERT_TRUE(SetGlobalConstant("latency_log_dir", dir_.string()));
  // std::exit runs the destructors of static objects, so the log is flushed after the statement's
  // last line. Leaving through _exit would skip that and write no file.
  EXPECT_EXIT(
      {
        static LatencyLog process_log("process_wide", "operation");
        process_log.Record(10, 40, "lowlevel_releasedir");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // Left set, the variable would make a repeated run in this process take itself for the child.
  unsetenv(kDirVariable);
  EXPECT_EQ(ReadFile(dir_ / "process_wide.csv"),
            "start_ns,end_ns,latency_ns,operation\n10,40,30,lowlevel_releasedir\n");
}

TEST(LatencyLogFileNameTest, NamesFromPeersNeverLeaveTheDirectory) {
  struct Case {
    std::string component;
    std::string file_name;
  };
  // In "../../etc/passwd" the slashes change first, giving ".._.._etc_passwd"; each ".." then
  // becomes "__", which makes six leading underscores.
  for (const Case& c : {
           Case{"lowlevel_operations", "lowlevel_operations.csv"},
           Case{"rpc_connection_handlehost-1.example.com_32640",
                "rpc_connection_handlehost-1.example.com_32640.csv"},
           Case{"rpc_connection_handle::1_32640", "rpc_connection_handle__1_32640.csv"},
           Case{"../../etc/passwd", "______etc_passwd.csv"},
           Case{"..", "__.csv"},
           Case{"a/b\\c d\nE", "a_b_c_d_E.csv"},
           Case{"", ".csv"},
       }) {
    SCOPED_TRACE(c.component);
    const std::string name = LatencyLogFileName(c.component);
    EXPECT_EQ(name, c.file_name);
    // These two checks state the rule itself, apart from the exact names in the table.
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find(".."), std::string::npos);
  }
}

TEST_F(LatencyLogTest, UnsafeComponentNameStaysInTheDirectory) {
  testing::internal::CaptureStdout();
  {
    LatencyLog log("../escaped", "");
    log.Record(1, 2, "");
  }
  testing::internal::GetCapturedStdout();
  // This is where "../escaped" would have landed if the name had been used unchanged.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escaped.csv"));
  EXPECT_EQ(ReadFile(dir_ / "___escaped.csv"), "start_ns,end_ns,latency_ns\n1,2,1\n");
}

TEST_F(LatencyLogTest, ASymbolicLinkInPlaceOfTheFileIsNotFollowed) {
  // The link must be in place before the log opens its file, so the test creates the directory
  // itself.
  fs::create_directories(dir_);
  const fs::path target = root_ / "precious";
  { std::ofstream(target) << "keep me\n"; }
  fs::create_symlink(target, dir_ / "linked.csv");
  ScopedLogCapture capture;
  testing::internal::CaptureStdout();
  {
    LatencyLog log("linked", "");
    log.Record(1, 2, "");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // Unchanged content proves that the target was neither truncated by the open nor written to.
  EXPECT_EQ(ReadFile(target), "keep me\n");
  // The failure is reported, not announced as an opened log.
  EXPECT_THAT(out, testing::Not(HasSubstr("Opened latency log")));
  EXPECT_TRUE(capture.Contains("Could not open latency log " + (dir_ / "linked.csv").string()));
  EXPECT_TRUE(capture.Contains("lost 1 entries"));
}

TEST_F(LatencyLogTest, ADirectoryThatCannotBeMadeIsReportedAndTheProcessGoesOn) {
  { std::ofstream(root_ / "file") << "x"; }
  // A regular file as a parent makes creation fail for any user, whereas a permission bit would
  // not stop root.
  ASSERT_TRUE(SetGlobalConstant("latency_log_dir", (root_ / "file" / "sub").string()));
  ScopedLogCapture capture;
  testing::internal::CaptureStdout();
  {
    LatencyLog log("nowhere", "");
    log.Record(1, 2, "");
    log.Record(3, 4, "");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(capture.Contains("Failed to create dir " + (root_ / "file" / "sub").string()));
  // The open is attempted once, yet both queued entries are counted as lost.
  EXPECT_TRUE(capture.Contains("lost 2 entries"));
}

TEST_F(LatencyLogTest, EntriesBeyondTheBoundAreDroppedAndCounted) {
  // The limit is read at each Record, so it has to be set before the loop. Entries 0, 1 and 2 fill
  // it; 3 and 4 are refused.
  ASSERT_TRUE(SetGlobalConstant("latency_log_max_entries", "3"));
  ScopedLogCapture capture;
  testing::internal::CaptureStdout();
  {
    LatencyLog log("bounded", "");
    for (int i = 0; i < 5; ++i) {
      log.Record(i, i + 1, "");
    }
    EXPECT_EQ(log.dropped_entries(), 2);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(dir_ / "bounded.csv"), "start_ns,end_ns,latency_ns\n0,1,1\n1,2,1\n2,3,1\n");
  EXPECT_TRUE(capture.Contains("Latency log bounded.csv dropped 2 entries beyond its bound of 3"));
}

// The 4 * 2000 = 8000 entries stay below the default bound of 1000000, so none may be dropped.
TEST_F(LatencyLogTest, RecordsFromManyThreadsAreAllWritten) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  testing::internal::CaptureStdout();
  {
    LatencyLog log("threads", "thread,index");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // The end is the start plus the thread number, so the latency equals that number and a
          // line mixed from two entries can be noticed.
          log.Record(i, i + t, std::to_string(t) + "," + std::to_string(i));
        }
      });
    }
    for (std::thread& thread : threads) {
      // No thread may still be recording when the log is destroyed at the end of the block.
      thread.join();
    }
  }
  testing::internal::GetCapturedStdout();
  std::ifstream in(dir_ / "threads.csv");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "start_ns,end_ns,latency_ns,thread,index");
  // Lines of different threads may come in any order, so each pair is ticked off instead of
  // comparing sequences. No duplicates and a total of 8000 mean that none is missing.
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread, false));
  int lines = 0;
  while (std::getline(in, line)) {
    int start = 0, end = 0, latency = 0, thread = 0, index = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%d,%d,%d,%d,%d", &start, &end, &latency, &thread, &index), 5)
        << line;
    // The range checks are assertions because the values index into seen below.
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(latency, thread);
    ASSERT_GE(index, 0);
    ASSERT_LT(index, kPerThread);
    EXPECT_FALSE(seen[thread][index]) << line;
    seen[thread][index] = true;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kPerThread);
}

}  // namespace
}  // namespace velmora
