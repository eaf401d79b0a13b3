/*
 * Tests the journal reader against a real journal file and against literal JSON lines. The fixture
 * writes six known entries once for the suite and points Journalctl at them around each test; the
 * tests then select entries through a Filter and check the JSON, plain or HTML result. The
 * expectations depend on the order and the missing fields of those six entries, so a change to
 * them affects most of the fixture's tests. The RenderLogEntries tests need no journal.
 */
#include "base/journal_reader.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"

#include "base/exec.h"
#include "base/text.h"
#include "tests/support/journal_files.h"
#include "tests/support/log_capture.h"
#include "util/logging.h"

namespace velmora {
namespace {



using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A whole number of seconds, so the log lines of entries timed by EntryUsec show 0 microseconds.
constexpr int64_t kFirstUsec = 1'700'000'000'000'000;
constexpr char kBootId[] = "0123456789abcdef0123456789abcdef";
// Holds characters that JSON escapes (the quotes) and that HTML escapes (quotes, angle brackets,
// ampersand, apostrophe).
constexpr char kUserText[] = "File \"<b>x</b>\" & 'y' opened";

int64_t EntryUsec(int i) { return kFirstUsec + i * 1'000'000; }

// Six entries, one second apart, in the journal's export format.
std::string ExportText() {
  // The gaps are deliberate inputs: only the first entry has a TID, a version and a source time,
  // the kernel entry has no _PID, and the fifth has no MESSAGE.
  const std::vector<std::vector<std::string>> entries = {
      {"PRIORITY=6", "SOFTWARE=velmora", "_PID=100", "TID=4711", "SYSLOG_IDENTIFIER=velmora-client",
       "VELMORA_SHORT_VERSION=4.7", "VELMORA_SERVICE_UUID=svc-a",
       std::string("MESSAGE=") + kUserText, "_HOSTNAME=box", "_COMM=mount.velmora",
       "_SOURCE_REALTIME_TIMESTAMP=1700000000000123", "CODE_FILE=src/x.cc", "CODE_LINE=12"},
      {"PRIORITY=4", "SOFTWARE=velmora", "_PID=100", "SYSLOG_IDENTIFIER=velmora-client",
       "VELMORA_SERVICE_UUID=svc-b", "MESSAGE=warning text"},
      {"PRIORITY=5", "SOFTWARE=velmora", "_PID=101", "MESSAGE=notice text"},
      {"PRIORITY=3", "_TRANSPORT=kernel", "MESSAGE=kernel says hi"},
      {"PRIORITY=6", "SOFTWARE=velmora", "_PID=100"},
      {"PRIORITY=0", "SOFTWARE=velmora", "_PID=102", "MESSAGE=emergency"},
  };
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    text += "__REALTIME_TIMESTAMP=" + std::to_string(EntryUsec(static_cast<int>(i))) + "\n";
    text += "__MONOTONIC_TIMESTAMP=" + std::to_string(1000 + i) + "\n";
    text += std::string("_BOOT_ID=") + kBootId + "\n";
    for (const std::string& field : entries[i]) {
      text += field + "\n";
    }
    // An empty line ends an entry in the export format.
    text += "\n";
  }
  return text;
}

// Reads a real journal file written by systemd-journal-remote from the
// entries above.
class JournalReaderTest : public ::testing::Test {
 protected:
  // Done once for all tests, since they only read the files.
  static void SetUpTestSuite() {
    dir_ = new std::string;
    ASSERT_TRUE(testing_support::WriteJournalFiles("journal_reader_test", ExportText(), dir_));
  }
  static void TearDownTestSuite() {
    testing_support::RemoveJournalFiles(*dir_);
    delete dir_;
  }
  void SetUp() override { Journalctl::SetJournalDirectory(*dir_ + "/journal"); }
  // The directory is process-wide state; without the reset, later tests in the same program would
  // read this journal.
  void TearDown() override { Journalctl::SetJournalDirectory(""); }

  // The defaults select everything. max_priority has to start at -1, because 0 would already
  // restrict the result to priority 0.
  struct Filter {
    int64_t max_entries = 0;
    bool software_only = false;
    int32_t pid = 0;
    std::string service_uuid;
    int32_t max_priority = -1;
    bool kernel = false;
    int64_t since_usec = 0;
  };

  static std::string Read(const Filter& f, Journalctl::JsonType json, bool html = false) {
    return Journalctl::GetLog(f.max_entries, f.software_only, json, html, f.pid, f.service_uuid,
                              f.max_priority, f.kernel, f.since_usec);
  }

  // The messages ("-" for none) of the entries a filter selects, in order.
  static std::vector<std::string> Messages(const Filter& f) {
    const nlohmann::json entries = nlohmann::json::parse(Read(f, Journalctl::kJson));
    std::vector<std::string> messages;
    for (const auto& entry : entries) {
      // The placeholder keeps an entry without a message distinguishable from an entry that was
      // filtered out.
      messages.push_back(entry.value("MESSAGE", "-"));
    }
    return messages;
  }

  static std::string* dir_;
};

std::string* JournalReaderTest::dir_ = nullptr;

TEST_F(JournalReaderTest, ReducedJsonKeepsThreeUnderscoreFields) {
  const std::string text = Read({}, Journalctl::kJson);
  EXPECT_THAT(text, StartsWith("[\n{\n  \""));
  EXPECT_THAT(text, EndsWith("}\n]"));
  const nlohmann::json entries = nlohmann::json::parse(text);
  ASSERT_EQ(entries.size(), 6u);
  const nlohmann::json& first = entries[0];
  EXPECT_EQ(first["_PID"], "100");
  EXPECT_EQ(first["_BOOT_ID"], kBootId);
  EXPECT_EQ(first["_SOURCE_REALTIME_TIMESTAMP"], "1700000000000123");
  EXPECT_EQ(first["MESSAGE"], kUserText);
  EXPECT_EQ(first["TID"], "4711");
  for (const auto& entry : entries) {
    for (const auto& [key, value] : entry.items()) {
      // The journal's own members start with two underscores and belong to the full form only.
      EXPECT_THAT(key, Not(StartsWith("__")));
      EXPECT_NE(key, "_HOSTNAME");
      EXPECT_NE(key, "_COMM");
    }
  }
}

TEST_F(JournalReaderTest, FullJsonAddsTheJournalsOwnMembers) {
  const nlohmann::json entries = nlohmann::json::parse(Read({}, Journalctl::kJsonFull));
  ASSERT_EQ(entries.size(), 6u);
  const nlohmann::json& first = entries[0];
  EXPECT_EQ(first["_HOSTNAME"], "box");
  EXPECT_EQ(first["_COMM"], "mount.velmora");
  // The time of receipt, not the source time ending in 123, which is a separate field.
  EXPECT_EQ(first["__REALTIME_TIMESTAMP"], std::to_string(kFirstUsec));
  EXPECT_EQ(first["__MONOTONIC_TIMESTAMP"], "1000");
  EXPECT_EQ(first["__BOOT_ID"], kBootId);
  EXPECT_THAT(first["__CURSOR"].get<std::string>(), HasSubstr("b=" + std::string(kBootId)));
}

TEST_F(JournalReaderTest, NothingSelected) {
  Filter none;
  none.pid = 99999;
  // The opening "[\n" and the closing "\n]" are written even without entries, so the result still
  // parses as an empty array.
  EXPECT_EQ(Read(none, Journalctl::kJson), "[\n\n]");
  EXPECT_EQ(Read(none, Journalctl::kNone), "");
}

TEST_F(JournalReaderTest, Filters) {
  const std::string kAll[] = {kUserText, "warning text", "notice text", "kernel says hi",
                              "-",       "emergency"};
  EXPECT_THAT(Messages({}), ElementsAre(kAll[0], kAll[1], kAll[2], kAll[3], kAll[4], kAll[5]));
  Filter f;
  f.max_priority = 3;
  // Priorities 3 and 0 both pass, in journal order rather than by severity.
  EXPECT_THAT(Messages(f), ElementsAre("kernel says hi", "emergency"));
  f = {};
  f.software_only = true;
  EXPECT_THAT(Messages(f), ElementsAre(kAll[0], kAll[1], kAll[2], "-", "emergency"));
  f = {};
  f.pid = 100;
  EXPECT_THAT(Messages(f), ElementsAre(kAll[0], "warning text", "-"));
  // The pid filter is still set, so both must hold: of the priorities 6, 4 and 6 of process 100,
  // only 4 passes.
  f.max_priority = 4;
  EXPECT_THAT(Messages(f), ElementsAre("warning text"));
  f = {};
  f.service_uuid = "svc-a";
  EXPECT_THAT(Messages(f), ElementsAre(kAll[0]));
  f = {};
  f.kernel = true;
  EXPECT_THAT(Messages(f), ElementsAre("kernel says hi"));
}

TEST_F(JournalReaderTest, NewestEntriesOrFromATime) {
  Filter f;
  f.max_entries = 2;
  // The newest two, but still oldest first.
  EXPECT_THAT(Messages(f), ElementsAre("-", "emergency"));
  f.max_entries = 10;
  // Asking for more entries than exist returns all six, including the one the reader lands on when
  // stepping back.
  EXPECT_EQ(Messages(f).size(), 6u);
  f.max_entries = 1;
  f.software_only = true;
  f.pid = 100;
  // The limit applies after the filters: the last entry overall belongs to process 102, the last
  // one of process 100 is the fifth.
  EXPECT_THAT(Messages(f), ElementsAre("-"));
  f = {};
  f.since_usec = EntryUsec(3);
  EXPECT_THAT(Messages(f), ElementsAre("kernel says hi", "-", "emergency"));
  // With a start time the limit counts forward from that time, so the newest entry is the one cut
  // off.
  f.max_entries = 2;
  EXPECT_THAT(Messages(f), ElementsAre("kernel says hi", "-"));
}

TEST_F(JournalReaderTest, JsonAsHtmlIsEscaped) {
  const std::string text = Read({}, Journalctl::kJson, /*html=*/true);
  EXPECT_THAT(text, StartsWith("<pre>[\n{"));
  EXPECT_THAT(text, EndsWith("}\n]</pre>"));
  // The quotes are escaped twice: JSON turns each into a backslash and a quote, then HTML escaping
  // turns that quote into an entity.
  EXPECT_THAT(text,
              HasSubstr("File \\&quot;&lt;b&gt;x&lt;/b&gt;\\&quot; &amp; &#39;y&#39; opened"));
  EXPECT_THAT(text, Not(HasSubstr("<b>")));
}

TEST_F(JournalReaderTest, LogLines) {
  std::optional<ScopedLogCapture> capture;
  capture.emplace();
  const std::string text = Read({}, Journalctl::kNone);
  const std::string log = TakeLog(&capture);
  // The first line takes its time from the source field, 1700000000000123 split into 1700000000 s
  // and 123 us, and its thread from TID 4711 rather than _PID 100. The fifth entry has no line.
  const std::string expected =
      FormatLogPrefix(1'700'000'000, 123, 4711, "4.7", "velmora-client", 6) + kUserText + "\n" +
      FormatLogPrefix(EntryUsec(1) / 1'000'000, 0, 100, nullptr, "velmora-client", 4) +
      "warning text\n" + FormatLogPrefix(EntryUsec(2) / 1'000'000, 0, 101, nullptr, "", 5) +
      "notice text\n" +
      // A kernel entry: no thread, no identifier, no version column.
      FormatLogPrefix(EntryUsec(3) / 1'000'000, 0, 0, nullptr, "", 3) + "kernel says hi\n" +
      FormatLogPrefix(EntryUsec(5) / 1'000'000, 0, 102, nullptr, "", 0) + "emergency\n";
  EXPECT_EQ(text, expected);
  // Spelled out, because the expected text above is built with the same prefix function as the
  // output and would not notice a change in the columns.
  EXPECT_THAT(text, HasSubstr("| 4711  |       velmora-client | 4.7 ] "));
  EXPECT_THAT(text, HasSubstr("| 0     |                      ] kernel says hi"));
  // The entry without a message is left out, and said so.
  EXPECT_THAT(log, HasSubstr("Failed to parse journalctl log entry: "));
}

TEST_F(JournalReaderTest, HtmlLogLinesAreClassedAndEscaped) {
  const std::string html = Read({}, Journalctl::kNone, /*html=*/true);
  std::vector<std::string> classes;
  // Collects the class of each message. The prefix and the field list use <pre> without a class
  // and are not matched; 12 is the length of the searched text, so the class name starts right
  // after it.
  for (size_t at = html.find("<pre class=\""); at != std::string::npos;
       at = html.find("<pre class=\"", at + 1)) {
    classes.push_back(html.substr(at + 12, html.find('"', at + 12) - at - 12));
  }
  // Five classes for six entries, as the one without a message is left out. Priority 5 has no
  // class of its own and gives "other".
  EXPECT_THAT(classes, ElementsAre("info", "warning", "other", "error", "emerg"));
  EXPECT_THAT(html, StartsWith("<div class=\"logmessage\"><div class=\"metadata\"><pre>[ I | "));
  // The JSON object keeps its keys sorted, so CODE_FILE comes first whatever the order in the
  // journal.
  EXPECT_THAT(html, HasSubstr("</pre><div class=\"fullmessage\"><pre>CODE_FILE: src/x.cc\n"));
  EXPECT_THAT(html, HasSubstr("&lt;b&gt;x&lt;/b&gt;"));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  // The message and the cursor are not repeated among the fields.
  EXPECT_THAT(html, Not(HasSubstr("MESSAGE: ")));
  EXPECT_THAT(html, Not(HasSubstr("__CURSOR: ")));
  EXPECT_THAT(html, HasSubstr("__BOOT_ID: " + std::string(kBootId) + "\n"));
}

TEST(RenderLogEntriesTest, LinesThatCannotBeRenderedAreLeftOut) {
  std::optional<ScopedLogCapture> capture;
  const std::string good =
      R"({"__REALTIME_TIMESTAMP":"1700000000000000","PRIORITY":"6","MESSAGE":"ok"})";
  // Seven lines, of which three are rendered: the good one despite its trailing comma, the one
  // with a numeric message, and the one with the unknown level 9.
  const std::string text =
      good + ",\n" + R"({"__REALTIME_TIMESTAMP":"1700000000000000","PRIORITY":"6","MESSAGE":7})" +
      "\n" + R"({"PRIORITY":"6","MESSAGE":"no time"})" + "\n" + "not json\n" +
      R"({"__REALTIME_TIMESTAMP":"x","PRIORITY":"6","MESSAGE":"bad time"})" + "\n" +
      R"({"__REALTIME_TIMESTAMP":"1700000000000000","MESSAGE":"no priority"})" + "\n" +
      R"({"__REALTIME_TIMESTAMP":"1700000000000000","PRIORITY":"9","MESSAGE":"odd level"})" + "\n";
  capture.emplace();
  const std::string rendered = Journalctl::RenderLogEntries(text, false);
  const std::string log = TakeLog(&capture);
  const std::string prefix = FormatLogPrefix(1'700'000'000, 0, 0, nullptr, "", 6);
  EXPECT_EQ(rendered,
            prefix + "ok\n" + prefix + "JOURNALD MESSAGE IS NOT A STRING: number, from " +
                R"({"__REALTIME_TIMESTAMP":"1700000000000000","PRIORITY":"6","MESSAGE":7})" + "\n" +
                FormatLogPrefix(1'700'000'000, 0, 0, nullptr, "", 9) + "odd level\n");
  EXPECT_THAT(log, HasSubstr("Failed to parse journalctl log entry: "));
  EXPECT_THAT(log, HasSubstr("\nnot json"));
  EXPECT_THAT(log, HasSubstr("\n"
                             R"({"__REALTIME_TIMESTAMP":"x")"));
  // An entry without a time is dropped without an exception, so unlike the other failures it
  // leaves no trace in the log.
  EXPECT_THAT(log, Not(HasSubstr("no time")));
}

TEST(RenderLogEntriesTest, StyleSheetCoversTheClasses) {
  const std::string css = GetLogStyleSheet();
  // Checks only that the selectors are present, not what their rules contain.
  for (const char* rule :
       {"div.logmessage {", "div.journalctl pre {", "pre.warning {", "pre.error {", "pre.emerg {",
        "@keyframes blinker", "div.logmessage div.metadata .fullmessage {",
        "div.logmessage div.metadata:hover .fullmessage {"}) {
    EXPECT_THAT(css, HasSubstr(rule));
  }
}

}  // namespace
}  // namespace velmora
