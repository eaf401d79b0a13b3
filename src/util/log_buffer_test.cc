/*
 * Checks the log buffer in three settings: alone and as the logger's hook, with a journal that
 * cannot be opened, so that the page falls back to the lines in memory, and with a real journal
 * file of six known entries. The fixtures point the process-wide journal directory at their own
 * files in SetUp and replace it in TearDown, so a test that reads the journal belongs in one of
 * them. Sub-paths go straight to the page's methods, except in the last test, which sends requests
 * over HTTP.
 */
#include "util/log_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include "base/json.h"
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/journal_reader.h"
#include "base/process.h"
#include "tests/support/http_client.h"
#include "tests/support/journal_files.h"
#include "util/http_server.h"
#include "util/logging.h"
#include "util/status_server.h"

namespace velmora::util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string NumberedLine(int i) { return "line " + std::to_string(i); }

TEST(LogBufferTest, KeepsTheNewestLinesInArrivalOrder) {
  LogBuffer buffer(1000);
  for (int i = 0; i < 1001; ++i) buffer.OnLogMessage(NumberedLine(i));
  const std::vector<std::string> entries = buffer.GetEntries();
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries.front(), NumberedLine(1));
  EXPECT_EQ(entries.back(), NumberedLine(1000));

  // Without room the buffer keeps nothing and never grows.
  for (int capacity : {0, -5}) {
    // If -5 were turned into an unsigned size before the comparison, it would be a huge limit and
    // the buffer would grow.
    LogBuffer empty(capacity);
    for (int i = 0; i < 10; ++i) empty.OnLogMessage(NumberedLine(i));
    EXPECT_TRUE(empty.GetEntries().empty());
  }
}

TEST(LogBufferTest, ProcessInstanceReceivesLogLinesOnceHooked) {
  // The instance outlives this test and may already hold lines from elsewhere in the process, so
  // the checks look at the newest line and not at the number of lines.
  LogBuffer::SetString("svc-uuid");
  LogBuffer* instance = LogBuffer::GetInstance();
  EXPECT_EQ(instance, LogBuffer::GetInstance());
  EXPECT_EQ(instance->capacity(), 1000);
  LogHook* previous = Logging::Get()->GetLogHook();
  Logging::Get()->SetLogHook(instance);
  LOG(INFO) << "hooked line 4711";
  // WriteToLog calls the hook for levels up to Info (6) only, so this Debug entry (7) must not
  // become the newest line.
  LOG(DEBUG) << "debug lines stay out";
  // Put back before the first check that can leave the test, so a failure does not keep the hook
  // installed.
  Logging::Get()->SetLogHook(previous);
  const std::vector<std::string> entries = instance->GetEntries();
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(entries.back(), HasSubstr("hooked line 4711"));
  EXPECT_THAT(entries.back(), StartsWith("[ I |"));
}

TEST(LogBufferTest, ContentTypeFollowsRawAndJsonAnywhere) {
  LogBuffer buffer(10);
  // The words are searched for in the whole sub-path, as "/rawjson" shows, which counts as both.
  // Without "raw" the type stays HTML even for JSON.
  const std::pair<std::string, StatusServerPage::ContentType> cases[] = {
      {"", StatusServerPage::kHtml},
      {"/json", StatusServerPage::kHtml},
      {"/raw", StatusServerPage::kText},
      {"/json/10000/raw", StatusServerPage::kJson},
      {"/json-full/raw", StatusServerPage::kJson},
      {"/rawjson", StatusServerPage::kJson},
  };
  for (const auto& [sub_path, kind] : cases) {
    EXPECT_EQ(buffer.GetContentType(sub_path), kind) << sub_path;
  }
}

// Without a journal the page shows the in-memory lines.
class LogBufferWithoutJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/log_buffer_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A journal that cannot be opened.
    Journalctl::SetJournalDirectory(dir_ + "/missing");
  }
  void TearDown() override {
    // The setting is shared by the whole process; left alone, it would send later tests to a
    // directory that the next line deletes.
    Journalctl::SetJournalDirectory("");
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

// The 1000 in the heading is the buffer's capacity, not the query's default count of 100. With no
// lines, HTML gets a note, text stays empty, and JSON is an empty array that still parses.
TEST_F(LogBufferWithoutJournalTest, EmptyBufferSaysSo) {
  LogBuffer buffer(1000);
  EXPECT_EQ(buffer.GetHtmlBody(""),
            "Showing the last 1000 entries from the client log.<br><br><b>No errors.</b>\n");
  EXPECT_EQ(buffer.GetText("/raw"), "");
  EXPECT_EQ(buffer.GetJson("/json/raw"), "[]");
}

TEST_F(LogBufferWithoutJournalTest, LinesAreShownAsTextNotMarkup) {
  LogBuffer buffer(1000);
  buffer.OnLogMessage("first & <b>bold</b>");
  buffer.OnLogMessage("<script>alert(1)</script>");
  // The byte 0xff occurs in no valid UTF-8 text. HTML and plain text pass it on unchanged, while
  // nlohmann's dump throws on it by default, so the JSON form must replace it, here by U+FFFD, the
  // bytes EF BF BD.
  buffer.OnLogMessage(std::string("bad \xff utf-8"));
  EXPECT_EQ(buffer.GetHtmlBody("/100"),
            "Showing the last 1000 entries from the client log.<br>"
            "<pre style=\"font-size: 10pt\">first &amp; &lt;b&gt;bold&lt;/b&gt;\n"
            "&lt;script&gt;alert(1)&lt;/script&gt;\n"
            "bad \xff utf-8\n</pre>");
  EXPECT_EQ(buffer.GetText("/raw"),
            "first & <b>bold</b>\n<script>alert(1)</script>\nbad \xff utf-8\n");
  // A JSON request gets JSON, whatever bytes the lines hold.
  const nlohmann::json lines = nlohmann::json::parse(buffer.GetJson("/json/10000/raw"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "<script>alert(1)</script>");
  EXPECT_EQ(lines[2], "bad \xEF\xBF\xBD utf-8");
}

// Wall-clock time of the first journal entry in microseconds. Entry i lies i seconds later, so
// entry 3 is at kFirstUsec + 3'000'000, the start time used in QuerySelectsEntries.
constexpr int64_t kFirstUsec = 1'700'000'000'000'000;

// Reads a real journal file made by systemd-journal-remote: entries of this
// process, of a service, of another program of the product and the kernel.
class LogBufferJournalTest : public ::testing::Test {
 protected:
  // Writes the journal once for the whole suite, whose tests only read it. The process id goes in
  // at run time because a page without a service UUID selects by it. The kernel entry carries
  // neither SOFTWARE nor _PID, so it matches no query for the product or for a process.
  static void SetUpTestSuite() {
    const std::string pid = std::to_string(GetPid());
    const std::vector<std::vector<std::string>> entries = {
        {"PRIORITY=6", "SOFTWARE=velmora", "_PID=" + pid, "MESSAGE=own info"},
        {"PRIORITY=3", "SOFTWARE=velmora", "_PID=" + pid, "MESSAGE=own <error>"},
        {"PRIORITY=7", "SOFTWARE=velmora", "_PID=" + pid, "MESSAGE=own debug"},
        {"PRIORITY=6", "SOFTWARE=velmora", "_PID=1", "VELMORA_SERVICE_UUID=svc-a",
         "MESSAGE=service info"},
        {"PRIORITY=4", "SOFTWARE=velmora", "_PID=2", "MESSAGE=other warning"},
        {"PRIORITY=4", "_TRANSPORT=kernel", "MESSAGE=kernel warning"},
    };
    std::string text;
    // Builds the journal export format: one FIELD=value per line and an empty line after each
    // entry. Both timestamps rise with i under one boot id, which gives the entries a clear order.
    for (size_t i = 0; i < entries.size(); ++i) {
      text += "__REALTIME_TIMESTAMP=" + std::to_string(kFirstUsec + i * 1'000'000) + "\n";
      text += "__MONOTONIC_TIMESTAMP=" + std::to_string(1000 + i) + "\n";
      text += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
      for (const std::string& field : entries[i]) text += field + "\n";
      text += "\n";
    }
    dir_ = new std::string;
    ASSERT_TRUE(testing_support::WriteJournalFiles("log_buffer_journal", text, dir_));
  }
  static void TearDownTestSuite() {
    testing_support::RemoveJournalFiles(*dir_);
    delete dir_;
  }
  void SetUp() override { Journalctl::SetJournalDirectory(*dir_ + "/journal"); }
  void TearDown() override { Journalctl::SetJournalDirectory(""); }

  // The messages of the JSON answer to `sub_path`.
  static std::vector<std::string> Messages(LogBuffer* buffer, const std::string& sub_path) {
    // Parsing throws on an answer that is not JSON, which fails the test, and an entry without
    // MESSAGE appears as "-" instead of vanishing. The entries must be objects: value() throws on
    // plain strings, the form the in-memory lines take.
    std::vector<std::string> messages;
    for (const auto& entry : nlohmann::json::parse(buffer->GetJson(sub_path))) {
      messages.push_back(entry.value("MESSAGE", "-"));
    }
    return messages;
  }

  static std::string* dir_;
};
std::string* LogBufferJournalTest::dir_ = nullptr;

std::string Link(const std::string& label, const std::string& href) {
  return "<a style=\"padding: 5px;\" href=\"" + href + "\">" + label + "</a>";
}

TEST_F(LogBufferJournalTest, DefaultViewHasTheLinkBarAndTheJournal) {
  LogBuffer buffer(1000);
  // At level Info there is no "Infos and above" link, since it would lead back to the same page.
  // "More entries" doubles the default count of 100.
  const std::string links =
      Link("Velmora logs", "/log/100/velmora/") + Link("More entries", "/log/200/") +
      Link("Warnings and above", "/log/100/warning/") +
      Link("Errors and above", "/log/100/error/") + Link("JSON output", "/log/100/json/");
  const std::string body = buffer.GetHtmlBody("");
  EXPECT_THAT(body, StartsWith("<div class=\"journalctl\">" + links));
  EXPECT_THAT(body, HasSubstr("own info"));
  // Journal text is escaped by the reader.
  EXPECT_THAT(body, HasSubstr("own &lt;error&gt;"));
  EXPECT_THAT(body, Not(HasSubstr("own debug")));
  EXPECT_THAT(body, ::testing::EndsWith("</div>"));
}

TEST_F(LogBufferJournalTest, LinksFollowTheQuery) {
  LogBuffer buffer(1000);
  struct Case {
    std::string sub_path;
    std::string links;
  };
  // Each link changes one thing and keeps the rest of the query, with the pieces in the order
  // count, json, velmora, level. The default level is left out: from "/7/velmora/debug" the "Infos
  // and above" link is "/log/7/velmora/". A link may name 20000, because the count is bounded when
  // that link is requested.
  const Case cases[] = {
      {"/json",
       Link("Velmora logs", "/log/100/json/velmora/") + Link("More entries", "/log/200/json/") +
           Link("Warnings and above", "/log/100/json/warning/") +
           Link("Errors and above", "/log/100/json/error/") + Link("Normal output", "/log/100/")},
      {"/7/velmora/debug", Link("Service logs", "/log/7/debug/") +
                               Link("More entries", "/log/14/velmora/debug/") +
                               Link("Infos and above", "/log/7/velmora/") +
                               Link("Warnings and above", "/log/7/velmora/warning/") +
                               Link("Errors and above", "/log/7/velmora/error/") +
                               Link("JSON output", "/log/7/json/velmora/debug/")},
      // Counts are bounded, also "everything" (0 or less).
      {"/999999999/error", Link("Velmora logs", "/log/10000/velmora/error/") +
                               Link("More entries", "/log/20000/error/") +
                               Link("Infos and above", "/log/10000/") +
                               Link("Warnings and above", "/log/10000/warning/") +
                               Link("JSON output", "/log/10000/json/error/")},
      {"/0/warning", Link("Velmora logs", "/log/10000/velmora/warning/") +
                         Link("More entries", "/log/20000/warning/") +
                         Link("Infos and above", "/log/10000/") +
                         Link("Errors and above", "/log/10000/error/") +
                         Link("JSON output", "/log/10000/json/warning/")},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(buffer.GetHtmlBody(c.sub_path), StartsWith("<div class=\"journalctl\">" + c.links))
        << c.sub_path;
  }
}

TEST_F(LogBufferJournalTest, QuerySelectsEntries) {
  // Both buffers must stay without lines: when the journal matches nothing, GetJson falls back to
  // the lines in memory, and the cases that expect no messages rely on that being an empty array.
  LogBuffer by_pid(1000);
  LogBuffer by_service(1000);
  by_service.set_service_uuid("svc-a");
  struct Case {
    LogBuffer* buffer;
    std::string sub_path;
    std::vector<std::string> messages;
  };
  // The level is applied before the count: "/json/1/raw" gives "own <error>", although "own debug"
  // is newer. The start time is inclusive: kFirstUsec + 3'000'000 still selects "service info",
  // and the kernel entry two seconds later fails the product match.
  const Case cases[] = {
      // No UUID yet: this process's entries, Info and above.
      {&by_pid, "/json/raw", {"own info", "own <error>"}},
      {&by_pid, "/json/debug/raw", {"own info", "own <error>", "own debug"}},
      {&by_pid, "/json/error/raw", {"own <error>"}},
      // A count of 5 then 10: 10; words that are no keyword change nothing.
      {&by_pid, "/json/5/10/abc/since=x1/raw", {"own info", "own <error>"}},
      {&by_pid, "/json/1/raw", {"own <error>"}},
      // Kernel entries: of this process while no UUID is known, else all.
      {&by_pid, "/json/dmesg/raw", {}},
      {&by_service, "/json/dmesg/raw", {"kernel warning"}},
      // With a UUID: that service's entries.
      {&by_service, "/json/raw", {"service info"}},
      // Every program of the product, from a start time on.
      {&by_service,
       "/json/velmora/since=" + std::to_string(kFirstUsec + 3'000'000) + "/raw",
       {"service info", "other warning"}},
      // Product and kernel together match neither service nor process.
      {&by_service, "/json/velmora/dmesg/warning/raw", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Messages(c.buffer, c.sub_path), c.messages) << c.sub_path;
  }
  // Plain text has no links.
  const std::string text = by_pid.GetText("/raw");
  EXPECT_THAT(text, HasSubstr("own info"));
  EXPECT_THAT(text, Not(HasSubstr("<a ")));
}

TEST_F(LogBufferJournalTest, ServedThroughTheStatusServer) {
  LogBuffer buffer(1000);
  // Declared before `http`, whose handler refers to it, and so destroyed after it.
  StatusServer status;
  status.Register(&buffer);
  HttpServer http;
  http.Start("", testing_support::FreeTcpPort(),
             [&status](const std::string& path, std::string* content_type) {
               return status.HandleRequest(path, content_type);
             });
  testing_support::HttpReply reply =
      testing_support::HttpGet(http.GetPort(), "/log/json/10000/raw");
  EXPECT_EQ(reply.headers.at("Content-Type"), "application/json");
  // The two are "own info" and "own <error>": this buffer has no service UUID, so it selects by
  // process id, and "own debug" is beyond Info.
  EXPECT_EQ(nlohmann::json::parse(reply.body).size(), 2u);
  reply = testing_support::HttpGet(http.GetPort(), "/log/raw");
  EXPECT_EQ(reply.headers.at("Content-Type"), "text/plain");
  reply = testing_support::HttpGet(http.GetPort(), "/log/json");
  EXPECT_EQ(reply.headers.at("Content-Type"), "text/html");
  EXPECT_THAT(reply.body, HasSubstr(GetLogStyleSheet()));
  EXPECT_THAT(reply.body, HasSubstr(Link("Normal output", "/log/100/")));
  // The server stops first; otherwise requests could still arrive for a page that is being
  // unregistered and destroyed.
  http.Stop();
  status.Unregister(&buffer);
}

}  // namespace
}  // namespace velmora::util
