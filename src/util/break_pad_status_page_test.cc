/*
 * Drives the page directly through GetHtmlBody, with a fake clock in place of real waiting, and
 * compares the returned text with what lies on disk. The fixture gives each test a context with
 * its own dump directory and client UUID. Time starts to matter only through SetFakeTimeSeconds,
 * which has to come before the request it is meant for. The last test uses the process-wide page
 * instead of a local one.
 */
#include "util/break_pad_status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "time/clock.h"
#include "util/break_pad_context.h"
#include "util/crash_dump_reader.h"
#include "util/crash_test_support.h"
#include "util/status_server.h"

namespace velmora {
namespace {

namespace cd = crash_dump;
namespace fs = std::filesystem;
using crash_testing::ScopedEnvironment;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPageClientUuid[] = "0b1e5c2a-7d4f-4e8a-9c3b-5f6a7e8d9c0b";
// The interval of 60 seconds appears as "1m" in the page's text, so a changed interval has to be
// changed here too.
const std::string kRefusal = "<h1>Not generated minidump, you can only use this once every 1m.</h1>";

// Signals are not caught and uploading is not allowed, so the page's own work is all that writes
// dumps here.
class BreakPadStatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitBreakpad(&context_, scratch_.path() + "/dumps", false, false, nullptr);
    // Needed where InitBreakpad left the directory uncreated. If it exists already, the call
    // changes nothing and reports no error.
    fs::create_directory(scratch_.path() + "/dumps");
    context_.SetClientUuid(kPageClientUuid);
    InstallFakeClock();
  }
  // The fake clock is shared by the process and would otherwise carry over into the next test.
  void TearDown() override { FakeClock::Shutdown(); }

  std::string OnDemand() const { return scratch_.path() + "/dumps/on-demand"; }
  std::string PageDump() const {
    return OnDemand() + "/mount.velmora." + std::string(kPageClientUuid) + ".dmp";
  }

  // Declared before temporary_, whose initialiser reads its path.
  crash_testing::DumpDirectory scratch_;
  ScopedEnvironment temporary_{"TMPDIR", scratch_.path().c_str()};
  ScopedEnvironment enabled_{"VELMORA_DISABLE_BREAKPAD", nullptr};
  BreakPad context_;
};

TEST_F(BreakPadStatusPageTest, AnHtmlPageInTheMenuButNotInThePathList) {
  BreakPadStatusPage page(kPageClientUuid, &context_);
  EXPECT_EQ(page.GetUri(), "/client-minidump.dmp");
  EXPECT_EQ(page.GetTitle(), "Generate Minidump");
  EXPECT_EQ(page.GetContentType(""), StatusServerPage::kHtml);
  StatusServer server;
  server.Register(&page);
  EXPECT_THAT(server.GenerateMenuHtml(false), HasSubstr("href=\"/client-minidump.dmp\""));
  // The second argument chooses whether pages that keep out of the path list are dropped: with
  // true the page is missing, with false it appears.
  EXPECT_EQ(server.GenerateMenuJson(false, true).dump(), "[]");
  EXPECT_EQ(server.GenerateMenuJson(false, false).dump(), "[{\"path\":\"/client-minidump.dmp\"}]");
  server.Unregister(&page);
}

// In a development build crash handling is off and InitBreakpad leaves the
// dump directory uncreated: the page makes it rather than fail.
TEST_F(BreakPadStatusPageTest, AMissingDumpDirectoryIsCreated) {
  // Takes away what SetUp made, to return to the state the page has to cope with.
  fs::remove_all(scratch_.path() + "/dumps");
  BreakPadStatusPage page(kPageClientUuid, &context_);
  // The last attempt counts as time 0, so 100 is past the 60 seconds and the request is let
  // through.
  SetFakeTimeSeconds(100);
  EXPECT_EQ(page.GetHtmlBody(""), "Stored minidump to " + PageDump());
  EXPECT_EQ(fs::status(scratch_.path() + "/dumps").permissions(), fs::perms::owner_all);
  const auto dump = cd::ParseCrashDump(crash_testing::ReadFile(PageDump()));
  ASSERT_TRUE(dump.has_value()) << dump.error();
  EXPECT_TRUE(dump->complete);
}

// Every attempt counts, right after boot the last one counts as time 0, and
// each dump replaces the previous one whole.
TEST_F(BreakPadStatusPageTest, OneDumpAMinuteEachReplacingTheLast) {
  BreakPadStatusPage page(kPageClientUuid, &context_);
  // A longer file of an earlier run, and a link planted beside it: neither
  // survives as what it was, and the link's target is left alone.
  fs::create_directory(OnDemand());
  // The directory must be exactly private, or the page would refuse it and the old file would
  // never be replaced.
  fs::permissions(OnDemand(), fs::perms::owner_all);
  { std::ofstream(PageDump()) << std::string(4 << 20, 'Z') << "STALE TAIL"; }
  const std::string target = scratch_.path() + "/precious";
  { std::ofstream(target) << "precious"; }

  // Each time is measured from the last accepted attempt: 30 - 0 is too early, 100 passes, 159 -
  // 100 = 59 is refused, 160 - 100 = 60 passes, and 219 - 160 = 59 is refused again. A refused
  // request does not move the start of the interval.
  const struct {
    int64_t steady_s;
    bool stored;
  } requests[] = {{30, false}, {100, true}, {159, false}, {160, true}, {219, false}};
  for (const auto& request : requests) {
    SCOPED_TRACE(request.steady_s);
    // Swaps the dump stored at 100 for a link just before the next accepted request, so the rename
    // has to replace the link itself.
    if (request.steady_s == 160) {
      fs::remove(PageDump());
      fs::create_symlink(target, PageDump());
    }
    SetFakeTimeSeconds(request.steady_s);
    const std::string body = page.GetHtmlBody("");
    if (!request.stored) {
      EXPECT_EQ(body, kRefusal);
      continue;
    }
    EXPECT_EQ(body, "Stored minidump to " + PageDump());
    // symlink_status does not follow links, so a link left in place would fail here even though it
    // points to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(PageDump())));
    const std::string bytes = crash_testing::ReadFile(PageDump());
    EXPECT_EQ(bytes.find("STALE TAIL"), std::string::npos);
    const auto dump = cd::ParseCrashDump(bytes);
    ASSERT_TRUE(dump.has_value()) << dump.error();
    EXPECT_TRUE(dump->complete);
    ASSERT_FALSE(dump->sections.empty());
    EXPECT_EQ(dump->sections.back().name, "internal_stackdump.txt");
    EXPECT_TRUE(dump->sections.back().complete);
    // The first section is JSON, and its UUID is the one SetUp gave to the context, not the one
    // the page got for its file name.
    const nlohmann::json basic = nlohmann::json::parse(dump->sections.front().content);
    EXPECT_EQ(basic["client-uuid"], kPageClientUuid);
  }
  EXPECT_EQ(crash_testing::ReadFile(target), "precious");
  // One file: the new ones were renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(OnDemand()), fs::directory_iterator()), 1);
  struct stat status {};
  ASSERT_EQ(stat(OnDemand().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(stat(PageDump().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Each case has a page of its own, whose last attempt is 0, so the first request always gets past
// the interval and fails for the planted reason.
TEST_F(BreakPadStatusPageTest, AFailedAttemptCountsAndSaysWhy) {
  const struct {
    const char* what;
    void (*plant)(const std::string& on_demand);
    std::string reason;
  } cases[] = {
      {"a file in the way", [](const std::string& d) { std::ofstream(d) << "x"; },
       "Not a directory"},
      {"a directory others may read",
       [](const std::string& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms(0755));
       },
       "is not private: its mode is 755, not 700"},
  };
  int64_t now_s = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BreakPadStatusPage page(kPageClientUuid, &context_);
    c.plant(OnDemand());
    SetFakeTimeSeconds(now_s);
    const std::string body = page.GetHtmlBody("");
    EXPECT_THAT(body, StartsWith("Failed to create minidump at " + PageDump() + ": "));
    EXPECT_THAT(body, HasSubstr(c.reason));
    // 59 seconds after the failure is still inside the interval, so the refusal shows that a
    // failed attempt used up the slot.
    SetFakeTimeSeconds(now_s + 59);
    EXPECT_EQ(page.GetHtmlBody(""), kRefusal);
    EXPECT_FALSE(fs::exists(PageDump()));
    // Works for the planted file as well as for the directory, and leaves the path free for the
    // next case.
    fs::remove_all(OnDemand());
    now_s += 1000;
  }
}

TEST_F(BreakPadStatusPageTest, OfTwoRequestsInOneInstantOneWrites) {
  BreakPadStatusPage page(kPageClientUuid, &context_);
  SetFakeTimeSeconds(500);
  // All the threads wait until the last one is ready and then ask at fake time 500. Those that
  // read the old value 0 compete in the exchange, and one wins; a thread that reads 500 already
  // sees an interval of 0 and is refused.
  constexpr int kRequests = 6;
  std::atomic<int> ready{0};
  std::atomic<int> answered{0};
  // Sized in advance, so each thread writes only its own element and no lock is needed.
  std::vector<std::string> bodies(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kRequests) std::this_thread::yield();
      bodies[i] = page.GetHtmlBody("");
      // No thread ends while the dump forks its dumper: a sanitizer would
      // take an ended, not yet joined thread in the copy for a leak.
      ++answered;
      while (answered.load() < kRequests) std::this_thread::yield();
    });
  }
  for (std::thread& thread : threads) thread.join();
  int stored = 0;
  for (const std::string& body : bodies) {
    if (body == "Stored minidump to " + PageDump()) {
      ++stored;
    } else {
      EXPECT_EQ(body, kRefusal);
    }
  }
  EXPECT_EQ(stored, 1);
}

// Without a dump directory the page writes below the private directory; a
// client UUID cannot make the file name leave it.
TEST_F(BreakPadStatusPageTest, WithoutADumpDirectoryThePrivateOne) {
  BreakPad bare;
  InitBreakpad(&bare, "", false, false, nullptr);
  BreakPadStatusPage page("../../etc/x", &bare);
  // The three slashes of "../../etc/x" become underscores. The first three dots in the result are
  // the one after "velmora" and the two that begin the UUID.
  EXPECT_EQ(page.dump_file_name(), "mount.velmora..._.._etc_x.dmp");
  SetFakeTimeSeconds(100);
  const std::string expected = scratch_.path() + "/velmora-" + std::to_string(geteuid()) +
                               "/on-demand/mount.velmora..._.._etc_x.dmp";
  EXPECT_EQ(page.GetHtmlBody(""), "Stored minidump to " + expected);
  EXPECT_TRUE(fs::is_regular_file(expected));
}

// The second call's arguments must have no effect, so the file name still carries the first UUID.
// This needs the first call here to be the first one in the process.
TEST(BreakPadStatusPageInstanceTest, OnePagePerProcess) {
  BreakPad context;
  BreakPad other;
  BreakPadStatusPage* page = BreakPadStatusPage::GetInstance("first-uuid", &context);
  EXPECT_EQ(BreakPadStatusPage::GetInstance("second-uuid", &other), page);
  EXPECT_EQ(page->dump_file_name(), "mount.velmora.first-uuid.dmp");
}

}  // namespace
}  // namespace velmora
