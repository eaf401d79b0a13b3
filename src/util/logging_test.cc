/*
 * Checks how log entries are formatted, filtered and delivered, from the text of a line prefix to
 * the sinks at the end of the logger chain. Tests of statements, checks and library messages go
 * through the process-wide logging object and read the result with a scoped capture. Tests of the
 * chain build a Logging object of their own, push entries in with WriteToLog, and compare what
 * arrives at the journal, the log file, standard output and the hook. Whatever ends the process,
 * or installs the process-wide chain, runs in a death-test child, because neither can be undone in
 * the test process.
 */
#include "util/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <atomic>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/process.h"
#include "base/version.h"
#include "tests/support/journal_capture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "util/protobuf_log_bridge.h"
#include "util/trace.h"

namespace velmora {
namespace {

using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Pins the time zone to UTC while a test runs, so that the clock times in the expected prefixes
// hold on any machine, and puts the earlier setting back afterwards.
class UtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) {
      // Copies the text, because the pointer from getenv may become invalid once setenv changes
      // the same variable.
      saved_tz_ = tz;
    }
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; changing the environment alone need not affect later
    // local-time conversions.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      // Removes the variable instead of setting it to an empty text: an unset TZ selects the
      // system's default zone, an empty one does not.
      unsetenv("TZ");
    }
    tzset();
  }
  // Holds no value when TZ was unset, which TearDown must tell apart from a TZ that was set but
  // empty.
  std::optional<std::string> saved_tz_;
};

// 2021-03-07 09:05:02 UTC and 2021-01-01 00:00:00 UTC.
constexpr int64_t kMarch7 = 1615107902;
constexpr int64_t kJanuary1 = 1609459200;

// Fixes the column rules. Microseconds are cut down to milliseconds, not rounded: 7999 gives .007.
// The thread id is left-aligned in five columns and a longer one widens the line, as 123456 does.
// A null version drops its column together with the bar before it. The 14 characters of
// "velmora-client" get six spaces of padding to fill 20 columns.
TEST_F(UtcTest, PrefixLayout) {
  EXPECT_EQ(FormatLogPrefix(kMarch7, 123456, 4711, "4.7", nullptr, kLogLevel_WARNING),
            "[ W |  3/ 7 09:05:02.123 | 4711  | 4.7 ] ");
  EXPECT_EQ(FormatLogPrefix(kJanuary1, 7999, 7, "0.1", nullptr, kLogLevel_INFO),
            "[ I |  1/ 1 00:00:00.007 | 7     | 0.1 ] ");
  EXPECT_EQ(FormatLogPrefix(kJanuary1, 0, 123456, nullptr, nullptr, kLogLevel_EMERGENCY),
            "[ e |  1/ 1 00:00:00.000 | 123456 ] ");
  EXPECT_EQ(FormatLogPrefix(kJanuary1, 0, 1, "0.1", "velmora-client", kLogLevel_ERROR),
            "[ E |  1/ 1 00:00:00.000 | 1     |       velmora-client | 0.1 ] ");
}

// The level letter sits at index 2, right after "[ ". Emergency has a lower-case e, which keeps it
// distinct from the E of Error.
TEST_F(UtcTest, LevelLetters) {
  const std::string letters = "eACEWNIDT";
  for (int level = 0; level <= 8; ++level) {
    EXPECT_EQ(FormatLogPrefix(kJanuary1, 0, 1, nullptr, nullptr, level)[2], letters[level]);
  }
}

// Formatting a prefix for a level outside 0 to 8 logs an Error of its own, so two such calls leave
// two captured lines. The Error line itself has a known level, so formatting its prefix does not
// report again.
TEST_F(UtcTest, UnknownLevelPrintsUAfterAnError) {
  ScopedLogCapture capture;
  const std::string prefix = FormatLogPrefix(kJanuary1, 0, 1, nullptr, nullptr, 9);
  EXPECT_EQ(prefix[2], 'U');
  EXPECT_EQ(FormatLogPrefix(kJanuary1, 0, 1, nullptr, nullptr, -1)[2], 'U');
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_THAT(capture.lines()[0], HasSubstr("[ E |"));
  EXPECT_THAT(capture.lines()[0], HasSubstr("] Could not determine log level.\n"));
}

// Checks both ends of the range: 9 and -1 are the nearest numbers without a name.
TEST(LogLevelTest, Names) {
  const char* names[] = {"Emergency", "Alert", "Critical", "Error", "Warning",
                         "Notice",    "Info",  "Debug",    "Trace"};
  for (int level = 0; level <= 8; ++level) {
    EXPECT_EQ(LogLevelToString(level), names[level]);
  }
  EXPECT_EQ(LogLevelToString(9), "Unknown");
  EXPECT_EQ(LogLevelToString(-1), "Unknown");
}

// The default passed in is 5, a level that no accepted word gives, so a result of 5 can only mean
// the fallback. That is why "notice" and "WARNING" count as unknown here although they name
// levels: only the short spellings are accepted.
TEST(LogLevelTest, ParseLogLevel) {
  struct Case {
    const char* text;
    int level;
  };
  const Case cases[] = {{"ERROR", 3}, {"warn", 4}, {"Info", 6}, {"debug", 7},
                        {"TRACE", 8}, {"notice", 5}, {"WARNING", 5}, {"", 5}};
  for (const Case& c : cases) {
    ScopedLogCapture capture;
    EXPECT_EQ(ParseLogLevel(c.text, 5), c.level) << c.text;
    // A recognised word must log nothing, an unknown one exactly one Error that repeats the text
    // in its original letter case.
    const bool known = c.level != 5;
    EXPECT_EQ(capture.Count(std::string("Unknown log level ") + c.text +
                            ", falling back to default"),
              known ? 0 : 1)
        << c.text;
  }
}

// Counts calls to Counted, so that a test can tell whether the operands of a log statement were
// evaluated at all.
int evaluations = 0;
int Counted() { return ++evaluations; }

// Relies on the process-wide object still having its threshold of 6. The Debug and Trace operands
// are skipped, so the Info statement makes the first call of Counted and prints 1; a 3 there would
// mean that the hidden statements had run theirs.
TEST(LogStatementTest, UnproducedLevelsBuildNoText) {
  EXPECT_TRUE(Logging::Get()->IsLevelEnabled(kLogLevel_INFO));
  EXPECT_FALSE(Logging::Get()->IsLevelEnabled(kLogLevel_DEBUG));
  evaluations = 0;
  ScopedLogCapture capture;
  LOG(DEBUG) << "hidden " << Counted();
  LOG(TRACE) << "hidden " << Counted();
  LOG(INFO) << "shown " << Counted();
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0], ContainsRegex("^\\[ I \\| [ 0-9]+/[ 0-9]+ [0-9:.]+ \\| "
                                                "[0-9]+ *\\| [0-9.]+ \\] shown 1$"));
}

// The braces are left out on purpose. The LOG macro expands to a single expression, so the else
// belongs to the if written here; a macro containing a bare if would capture the else. The counter
// is never negative, so the else branch must run.
TEST(LogStatementTest, IfElseBindsAsWritten) {
  ScopedLogCapture capture;
  if (evaluations < 0)
    LOG(WARNING) << "wrong branch";
  else
    LOG(WARNING) << "right branch";
  EXPECT_TRUE(capture.Contains("right branch"));
  EXPECT_FALSE(capture.Contains("wrong branch"));
}

// The streamed details sit in the branch of the conditional operator that a true condition skips,
// so Counted is not called.
TEST(CheckTest, PassingCheckEvaluatesNoDetails) {
  evaluations = 0;
  CHECK(1 + 1 == 2) << Counted();
  EXPECT_EQ(evaluations, 0);
}

// The child's standard error must hold the assertion text with its streamed details, followed by
// the fatal line, whose two hexadecimal numbers and one decimal number locate the statement.
TEST(CheckDeathTest, FailedCheckLogsAndAborts) {
  const int value = 3;
  EXPECT_DEATH(CHECK(value == 4) << "value is " << value,
               "Assertion has failed value == 4: value is 3(.|\n)*"
               "Fatal error at [0-9a-f]+:[0-9a-f]+:[0-9]+\\. Aborting process\\.");
}

// This statement creates a plain LogMessage, not a FatalLogMessage, so it shows that level 0
// itself ends the process.
TEST(CheckDeathTest, EmergencyStatementIsFatal) {
  EXPECT_DEATH(LOG(EMERGENCY) << "the end", "\\[ e \\|.* the end");
}

// Computes the expected hash at run time, since the values of std::hash are not fixed by the
// standard and may differ between library implementations.
std::string HexHashOf(const std::string& text) {
  std::ostringstream out;
  out << std::hex << std::hash<std::string>()(text);
  return out.str();
}

TEST(CheckDeathTest, FatalLineHashesThePathWithoutOneLeadingParentStep) {
  // One leading "../" is dropped from the path before it is hashed.
  EXPECT_DEATH(LogMessage("../../x/y.cc", "Func", 12, kLogLevel_EMERGENCY).stream() << "m",
               "Fatal error at " + HexHashOf("../x/y.cc") + ":" + HexHashOf("Func") +
                   ":12\\. Aborting process\\.");
  EXPECT_DEATH(LogMessage("../x/y.cc", "Func", 12, kLogLevel_EMERGENCY).stream() << "m",
               "Fatal error at " + HexHashOf("x/y.cc") + ":");
}

// Returns an empty string for a file that cannot be opened, the same as for an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Where a death-test child leaves its standard output for the parent: named
// after the parent's pid, which the child knows as its parent.
std::string ChildStdoutPath(bool in_child) {
  return testing::TempDir() + "velmora_child_stdout_" +
         std::to_string(in_child ? getppid() : getpid());
}

// Stands in for the function that sends to the journal. It joins the fields of one record on one
// line, so that a pattern using [^\n]* cannot run on into the next record. The fields are not
// assumed to be null-terminated, hence the explicit length, and 0 reports success.
int JournalToStderr(const struct iovec* iov, int count) {
  std::string record = "journal record:";
  for (int i = 0; i < count; ++i) {
    record += " " + std::string(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  }
  fprintf(stderr, "%s\n", record.c_str());
  return 0;
}

// Init never runs here, so the failing CHECK must itself bring up the fallback chain, which then
// emits the queued warning ahead of the assertion. The condition cannot hold, because the counter
// is only ever reset to 0 or increased.
TEST(CheckDeathTest, AssertionBeforeInitReachesStdoutJournalAndStderr) {
  const std::string stdout_path = ChildStdoutPath(false);
  // Removes a file left under the same pid by an earlier run, so that the text read below can only
  // come from this child.
  unlink(stdout_path.c_str());
  EXPECT_DEATH(
      {
        // The journal records go to standard error, where the death test
        // can read them.
        JournaldLogger::SetSendFunctionForTesting(&JournalToStderr);
        if (freopen(ChildStdoutPath(true).c_str(), "w", stdout) == nullptr) {
          // Ends the child without the expected messages, so a failed redirection shows up as a
          // failed test.
          abort();
        }
        LOG(WARNING) << "queued before the failure";
        CHECK(evaluations == -1) << "nothing set up";
      },
      "journal record: VELMORA_CATEGORY=util MESSAGE=queued before the failure PRIORITY=4 "
      "VELMORA_MOUNTPOINT=NA VELMORA_SERVICE_UUID=NA VELMORA_SERVICE_TYPE=client "
      "SYSLOG_IDENTIFIER=velmora-client(.|\n)*"
      "journal record: [^\n]*MESSAGE=Assertion has failed evaluations == -1: nothing set up "
      "PRIORITY=0 [^\n]*DUMPED_OBJECTS_JSON=\\[\\[(.|\n)*"
      "journal record: [^\n]*MESSAGE=Fatal error at (.|\n)*"
      "\\[ e \\|[^\n]*\\] Assertion has failed evaluations == -1: nothing set up\n"
      "Fatal error at [0-9a-f]+:[0-9a-f]+:[0-9]+\\. Aborting process\\.");
  const std::string out = ReadFile(stdout_path);
  unlink(stdout_path.c_str());
  // A forked child also holds what its parent had queued (earlier tests'
  // entries, when this one does not run first in its process): the child's
  // own entries come after those.
  EXPECT_THAT(out, ContainsRegex("(^|\n)\\[ W \\|[^\n]*\\] queued before the failure\n"
                                 "\\[ e \\|[^\n]*\\] Assertion has failed evaluations == -1: "
                                 "nothing set up\nFatal error at [0-9a-f]+:"));
}

// The first use has a true condition and must fall through. The second logs one Error and throws;
// "Throwing as" appears in the log line only, not in the exception's text.
TEST(ThrowUnlessTest, LogsAndThrows) {
  const int x = 0;
  THROW_UNLESS(x == 0, "never");
  ScopedLogCapture capture;
  try {
    THROW_UNLESS(x > 1, "x=" << x);
    FAIL() << "did not throw";
  } catch (const VelmoraException& e) {
    EXPECT_STREQ(e.what(), "x > 1 has failed: x=0");
    // The exception must carry at least one stack frame from where it was thrown.
    EXPECT_GT(e.backtrace_.count, 0);
  }
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_THAT(capture.lines()[0], HasSubstr("[ E |"));
  EXPECT_THAT(capture.lines()[0], HasSubstr("Throwing as x > 1 has failed: x=0"));
}

// GOOGLE_LOG passes through the handler installed in the library, which shows that the redirection
// is in place; the direct calls then test the mapping. Library level 0 becomes Info, 1 Warning and
// 2 Error, while an unknown 7 is dropped, which leaves three lines out of four messages.
TEST(ProtobufLogTest, LibraryMessagesReachTheLog) {
  ScopedLogCapture capture;
  GOOGLE_LOG(WARNING) << "from the library";
  redirect_protobuf_logs(0, "lib.cc", 3, "informative");
  redirect_protobuf_logs(2, "lib.cc", 4, "bad");
  redirect_protobuf_logs(7, "lib.cc", 5, "dropped");
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ContainsRegex("^\\[ W \\|.*\\] protobuf: [^ ]*logging_test.cc:[0-9]+: "
                                      "from the library$"));
  EXPECT_THAT(lines[1], ContainsRegex("^\\[ I \\|.*\\] protobuf: lib.cc:3: informative$"));
  EXPECT_THAT(lines[2], ContainsRegex("^\\[ E \\|.*\\] protobuf: lib.cc:4: bad$"));
}

// Library level 3 is its fatal one and maps to Emergency, so the ordinary fatal sequence ends the
// process.
TEST(ProtobufLogDeathTest, FatalLibraryMessageEndsTheProcess) {
  EXPECT_DEATH(redirect_protobuf_logs(3, "lib.cc", 9, "broken"),
               "\\[ e \\|.*\\] protobuf: lib.cc:9: broken\nFatal error at ");
}

TEST(TraceTest, ScopesProduceNothing) {
  ScopedLogCapture capture;
  // Capturing starts outside the inner block and is read after it, so output from the destructors
  // of the scopes would be noticed too.
  testing::internal::CaptureStdout();
  {
    FunctionScope function(__PRETTY_FUNCTION__);
    EXPECT_EQ(function.function(), std::string(__PRETTY_FUNCTION__));
    TraceScope scope("lowlevel_releasedir");
    TraceSpan span("FileInfo::CloseFileInfo::begin", "FileInfo::CloseFileInfo::end");
    span.Annotate("key", "value");
    TraceEventList events(16);
    TraceContext::AddEvent(&events, "event");
    EXPECT_EQ(TraceContext::Current(), nullptr);
    StartTracing(1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(capture.lines(), IsEmpty());
}

// ---- the logger chain behind a Logging object of its own ----

class LoggingChainTest : public ::testing::Test {
 protected:
  // The pid and the test's name keep the files of parallel runs apart, and the unlink removes one
  // left behind by an interrupted run.
  void SetUp() override {
    log_path_ = testing::TempDir() + "velmora_logging_test_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    unlink(log_path_.c_str());
  }
  void TearDown() override { unlink(log_path_.c_str()); }

  // An entry as a statement in "src/util/example.cc" makes it.
  static void Emit(Logging* logging, int level, const std::string& text,
                   const std::string& dumped = "") {
    // Calls WriteToLog directly and so bypasses the level test of the LOG macro: a Debug entry
    // enters the chain even when the threshold is 6.
    logging->WriteToLog(level, "src/util/example.cc", "", 7,
                        FormatLogPrefix("", 0, level), text, dumped);
  }

  // The texts of the log file's lines, prefixes cut off.
  std::vector<std::string> FileTexts() {
    std::vector<std::string> texts;
    std::istringstream in(ReadFile(log_path_));
    std::string line;
    while (std::getline(in, line)) {
      // The first " ] " closes the prefix, so "[ W | ... | 4.7 ] three" gives "three". Lines
      // without a prefix, such as the repeat counts, are kept whole.
      const size_t end = line.find(" ] ");
      texts.push_back(end == std::string::npos ? line : line.substr(end + 3));
    }
    return texts;
  }

  // As a fixture member it outlives a Logging object local to a test body, whose destructor still
  // flushes to the journal.
  ScopedJournalCapture journal_;
  std::string log_path_;
};

TEST_F(LoggingChainTest, EntriesBeforeInitReachEverySinkInOrder) {
  Logging logging;
  ScopedLogCapture hook(&logging);
  // Limits the file to level 4 but leaves the threshold at 6, so Info statements are still
  // produced for the journal and the hook.
  logging.SetLogLevelFromString("warn", kLogLevel_WARNING);
  EXPECT_TRUE(logging.IsLevelEnabled(kLogLevel_INFO));
  EXPECT_FALSE(logging.IsLevelEnabled(kLogLevel_DEBUG));
  Emit(&logging, kLogLevel_INFO, "early info");
  // Made once and kept, so that the file check below can show that a queued entry retains the
  // prefix it was created with.
  const std::string early_prefix = FormatLogPrefix("", 0, kLogLevel_WARNING);
  logging.WriteToLog(kLogLevel_WARNING, "src/util/example.cc", "", 7, early_prefix,
                     "early warning", "");
  EXPECT_THAT(journal_.messages(), IsEmpty());
  EXPECT_FALSE(logging.IsInitialized());

  logging.Init(false, log_path_, "/mnt/volume", "uuid-1", "client");
  EXPECT_TRUE(logging.IsInitialized());
  Emit(&logging, kLogLevel_INFO, "late info");
  // The FUSE library's bridge passes its Debug entries without a level test.
  Emit(&logging, kLogLevel_DEBUG, "late debug");
  Emit(&logging, kLogLevel_ERROR, "late error", "[[\"frame\"]]");
  logging.Flush();

  // Info goes to the journal and the hook but not the file; Debug only
  // where the filter lets it.
  EXPECT_THAT(journal_.messages(),
              ElementsAre("early info", "early warning", "late info", "late error"));
  EXPECT_THAT(FileTexts(), ElementsAre("early warning", "late error"));
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // file begins with the early line.
  EXPECT_EQ(ReadFile(log_path_).rfind(early_prefix + "early warning\n", 0), 0u);
  EXPECT_EQ(hook.Count("late debug"), 0);
  EXPECT_EQ(hook.Count("late info"), 1);

  const std::vector<ScopedJournalCapture::Record> records = journal_.records();
  ASSERT_EQ(records.size(), 4u);
  // The fields follow a fixed order, since whole records are compared. DUMPED_OBJECTS_JSON comes
  // last and is absent when an entry has no dumped objects, as with "late info".
  const std::vector<std::string> common = {
      "VELMORA_MOUNTPOINT=/mnt/volume",
      "VELMORA_SERVICE_UUID=uuid-1",
      "VELMORA_SERVICE_TYPE=client",
      "SYSLOG_IDENTIFIER=velmora-client",
      "VELMORA_VERSION=" + GetFullVersion(),
      "VELMORA_SHORT_VERSION=" + GetShortVersion(),
      "SOFTWARE=velmora",
      "TID=" + std::to_string(GetThreadId())};
  std::vector<std::string> expected = {"VELMORA_CATEGORY=util", "MESSAGE=late info",
                                       "PRIORITY=6"};
  expected.insert(expected.end(), common.begin(), common.end());
  EXPECT_EQ(records[2], expected);
  expected = {"VELMORA_CATEGORY=util", "MESSAGE=late error", "PRIORITY=3"};
  expected.insert(expected.end(), common.begin(), common.end());
  expected.push_back("DUMPED_OBJECTS_JSON=[[\"frame\"]]");
  EXPECT_EQ(records[3], expected);
}

// The first of a run is written at once and the rest are counted; the count appears when a
// different text or a flush ends the run. Three entries give "2 times", two give "1 time". The
// journal receives 3 + 1 + 2 + 1 = 7 entries, because suppression applies only to the branch
// behind the level filter.
TEST_F(LoggingChainTest, RepeatsAreCollapsedInTheFile) {
  Logging logging;
  logging.Init(false, log_path_);
  for (int i = 0; i < 3; ++i) Emit(&logging, kLogLevel_WARNING, "three");
  Emit(&logging, kLogLevel_WARNING, "next");
  Emit(&logging, kLogLevel_WARNING, "two");
  Emit(&logging, kLogLevel_WARNING, "two");
  logging.Flush();
  // After a flush the same text is written again.
  Emit(&logging, kLogLevel_WARNING, "two");
  logging.Flush();
  EXPECT_THAT(FileTexts(), ElementsAre("three", " `-> suppressed previous message 2 times", "next",
                                       "two", " `-> suppressed previous message 1 time", "two"));
  // The journal gets every entry.
  EXPECT_EQ(journal_.messages().size(), 7u);
}

// Of 150 equal entries one is written and 149 are suppressed. A report comes at the hundredth
// repeat, and the closing one gives the total of 149, not the 49 since the last report.
TEST_F(LoggingChainTest, LongRunsAreReportedEveryHundredRepeats) {
  Logging logging;
  logging.Init(false, log_path_);
  for (int i = 0; i < 150; ++i) Emit(&logging, kLogLevel_WARNING, "again");
  Emit(&logging, kLogLevel_WARNING, "other");
  logging.Flush();
  EXPECT_THAT(FileTexts(),
              ElementsAre("again", " `-> suppressed previous message 100 times",
                          " `-> suppressed previous message 149 times", "other"));
}

TEST_F(LoggingChainTest, RepeatSuppressionCanBeSwitchedOff) {
  Logging logging;
  {
    // The setting is back to its old value before the first entry is emitted, so the test also
    // shows that it takes effect when the chain is built.
    testing_support::ScopedTunable no_dedup("logging_disable_dedup", "true");
    logging.Init(false, log_path_);
  }
  for (int i = 0; i < 3; ++i) Emit(&logging, kLogLevel_WARNING, "same");
  logging.Flush();
  EXPECT_THAT(FileTexts(), ElementsAre("same", "same", "same"));
}

// Capturing must begin before Init, which does the reporting. Standard error receives the bare
// message, while standard output receives it as an Error entry with a prefix, followed by later
// entries, although log_to_stdout was false. The 2 is the errno for a missing path.
TEST_F(LoggingChainTest, UnopenableFileFallsBackToStdout) {
  Logging logging;
  const std::string path = testing::TempDir() + "no/such/dir/client.log";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logging.Init(false, path);
  Emit(&logging, kLogLevel_WARNING, "after the fallback");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string message = "Failed to open logfile " + path +
                              ": 2: No such file or directory. Falling back to stdout.";
  EXPECT_EQ(err, message + "\n");
  EXPECT_THAT(out, ContainsRegex("^\\[ E \\|[^\n]*\\] " + message + "\n\\[ W \\|[^\n]*\\] "
                                 "after the fallback\n$"));
}

// The second Init logs its Error and changes nothing. The InitIfUninitialized calls add no further
// Error, and the last one does not even apply its level, so Debug stays disabled.
TEST_F(LoggingChainTest, InitTwiceOnlyLogs) {
  Logging logging;
  ScopedLogCapture hook(&logging);
  logging.Init(false, log_path_);
  logging.Init(false, "");
  logging.InitIfUninitialized(true, "");
  logging.InitIfUninitialized(kLogLevel_TRACE);
  EXPECT_EQ(hook.Count("Logger is already initialized and gets initialized again by \n"), 1);
  EXPECT_FALSE(logging.IsLevelEnabled(kLogLevel_DEBUG));
}

TEST_F(LoggingChainTest, DebugLevelIsProducedButNotJournaled) {
  Logging logging;
  ScopedLogCapture hook(&logging);
  logging.SetLogLevelFromString("DEBUG", kLogLevel_WARNING);
  EXPECT_TRUE(logging.IsLevelEnabled(kLogLevel_DEBUG));
  EXPECT_FALSE(logging.IsLevelEnabled(kLogLevel_TRACE));
  // The hook is called directly and not through the queue, so it has this Error although Init has
  // not run yet.
  EXPECT_EQ(hook.Count("Logging level 7 selected but most log messages beyond log level 6 will "
                       "not be printed because the binary does not support that."),
            1);
  logging.Init(false, log_path_);
  EXPECT_EQ(hook.Count("Debug logs won't be sent to journald or syslog. Use a log file"), 1);
  Emit(&logging, kLogLevel_DEBUG, "debug entry");
  logging.Flush();
  // Looks for one entry among others, because the two Errors about the Debug level reach the file
  // as well.
  EXPECT_THAT(FileTexts(), Contains(std::string("debug entry")));
  EXPECT_THAT(journal_.messages(), Not(Contains(std::string("debug entry"))));
}

// "warning 2" is level 4 and the filter now stops at 3, so it is missing from the file, while the
// threshold stays at 6.
TEST_F(LoggingChainTest, LevelChangesReachTheInstalledFilter) {
  Logging logging;
  logging.Init(false, log_path_);
  Emit(&logging, kLogLevel_WARNING, "warning 1");
  logging.SetLogLevel(kLogLevel_ERROR);
  EXPECT_EQ(logging.GetFilterLevel(), kLogLevel_ERROR);
  EXPECT_TRUE(logging.IsLevelEnabled(kLogLevel_INFO));
  Emit(&logging, kLogLevel_WARNING, "warning 2");
  Emit(&logging, kLogLevel_ERROR, "error 1");
  logging.Flush();
  EXPECT_THAT(FileTexts(), ElementsAre("warning 1", "error 1"));
}

TEST_F(LoggingChainTest, ClosedStdoutLoggerDropsLaterLines) {
  Logging logging;
  testing::internal::CaptureStdout();
  logging.Init(true, "");
  Emit(&logging, kLogLevel_WARNING, "before closing");
  // Silences only the standard-output sink; the journal goes on receiving entries, as the last
  // check shows.
  logging.CloseStdoutLogger();
  Emit(&logging, kLogLevel_WARNING, "after closing");
  logging.Flush();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("before closing"));
  EXPECT_THAT(out, Not(HasSubstr("after closing")));
  EXPECT_THAT(journal_.messages(), ElementsAre("before closing", "after closing"));
}

TEST_F(LoggingChainTest, UnwritableLogFileIsDisabledAndReportedOnce) {
  Logging logging;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Every write to /dev/full fails with ENOSPC, as on a full disk.
  logging.Init(true, "/dev/full", "/mnt/volume", "uuid-1", "client");
  // A Warning flushes the chain at once, and that flush meets the full device. The report
  // therefore lands between "first" and "second", and the later entries find the file sink already
  // disabled.
  Emit(&logging, kLogLevel_WARNING, "first");
  Emit(&logging, kLogLevel_WARNING, "second");
  logging.Flush();
  Emit(&logging, kLogLevel_ERROR, "third");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string report =
      "Logging failed permanently, disabling the log sink: Logging to file failed with error: "
      "28: No space left on device when flushing the log";
  // Reported once, on standard error and every remaining sink; no entry lost
  // on them.
  EXPECT_THAT(err, ContainsRegex("^\\[ E \\|[^\n]*\\] " + report + "\n$"));
  // Anchored at both ends, so a second report or a lost entry would break the match.
  EXPECT_THAT(out, ContainsRegex("^\\[ W [^\n]*\\] first\n\\[ E [^\n]*\\] " + report +
                                 "\n\\[ W [^\n]*\\] second\n\\[ E [^\n]*\\] third\n$"));
  EXPECT_THAT(journal_.messages(), ElementsAre("first", report, "second", "third"));
}

TEST_F(LoggingChainTest, FallbackChainWritesQueuedEntriesAtTheEnd) {
  testing::internal::CaptureStdout();
  {
    // Destroyed at the end of the block without any Init, which installs the fallback chain and
    // writes the queue. That chain has no level filter, so Debug reaches standard output, but the
    // journal still stops at Info and gets one record.
    Logging logging;
    Emit(&logging, kLogLevel_INFO, "never initialised");
    Emit(&logging, kLogLevel_DEBUG, "debug too");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ContainsRegex("^\\[ I [^\n]*\\] never initialised\n\\[ D [^\n]*\\] "
                                 "debug too\n$"));
  const std::vector<ScopedJournalCapture::Record> records = journal_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], Contains(std::string("VELMORA_MOUNTPOINT=NA")));
  EXPECT_THAT(records[0], Contains(std::string("VELMORA_SERVICE_TYPE=client")));
  EXPECT_THAT(records[0], Contains(std::string("SYSLOG_IDENTIFIER=velmora-client")));
}

TEST(LoggingDeathTest, RepeatsOfAnUnknownLevelAreReported) {
  // The FUSE library's bridge passes levels without a test.  Reporting a run
  // of an unknown level must not log from inside the repeat suppressor.
  EXPECT_EXIT(
      {
        Logging::Get()->SetLogLevel(9);  // lets level 9 through to the file sinks
        Logging::Get()->Init(false, "/dev/null");
        for (int i = 0; i < 3; ++i) {
          // One entry is written and two are held back; the warning after the loop ends the run
          // and so forces the report on level 9.
          Logging::Get()->WriteToLog(9, "fuse", "", 0, "", "odd level", "");
        }
        LOG(WARNING) << "other";
        fprintf(stderr, "still running\n");
        exit(0);
      },
      testing::ExitedWithCode(0), "still running");
}

TEST(LoggingDeathTest, UnwritableLogFileDoesNotEndTheProcess) {
  // Runs in a child so that the process-wide chain is not installed in the test process. Exit code
  // 0 shows that neither the failed write nor the flush at exit ends the process abnormally.
  EXPECT_EXIT(
      {
        Logging::Get()->Init(false, "/dev/full");
        LOG(WARNING) << "cannot be written";
        LOG(ERROR) << "still running";
        exit(0);
      },
      testing::ExitedWithCode(0),
      "Logging failed permanently, disabling the log sink: Logging to file failed with error: "
      "28: No space left on device");
}

// A capture may end while another thread logs: removing the hook waits for a
// call into it that is still running, so the capture is never used after it
// is gone (ASan reports that use).
TEST(LogHookTest, CaptureEndsSafelyWhileAnotherThreadLogs) {
  std::atomic<bool> stop{false};
  std::atomic<int> lines{0};
  std::thread logger([&] {
    while (!stop.load()) {
      LOG(INFO) << "hook race line " << lines.fetch_add(1);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 100; ++i) {
    ScopedLogCapture capture;
    const int seen = lines.load();
    while (lines.load() < seen + 2) std::this_thread::yield();
  }
  stop = true;
  // The thread uses the two atomics by reference, so it must end before they go out of scope.
  logger.join();
}

}  // namespace
}  // namespace velmora
