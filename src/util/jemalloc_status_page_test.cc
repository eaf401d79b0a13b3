#include "util/jemalloc_status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/status_server.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kMessagesHeading[] =
    "Jemalloc diagnostic messages:\n=============================\n\n";
constexpr char kStatisticsHeading[] = "\n\n\nJemalloc Statistics:\n====================\n\n";

// The allocator's side: its hook variable and a statistics printer that
// answers in two pieces and records its options.
JemallocEntryPoints::MessageHook fake_hook = nullptr;
std::string stats_options;

void FakeStatsPrint(JemallocEntryPoints::MessageHook write, void* opaque, const char* options) {
  stats_options = options;
  write(opaque, "Allocated: 1024");
  write(opaque, ", active: 4096\n");
}

JemallocEntryPoints FakeJemalloc() {
  return {.message_hook = &fake_hook, .stats_print = &FakeStatsPrint};
}

// What the allocator reports, as it reports it.
void Report(const std::string& message) { fake_hook(nullptr, message.c_str()); }

// `length` bytes of a pattern that shows order and position.
std::string Pattern(size_t length, char first) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

std::string PageWith(const std::string& messages) {
  return kMessagesHeading + messages + kStatisticsHeading + "Allocated: 1024, active: 4096\n";
}

class JemallocStatusPageTest : public ::testing::Test {
 protected:
  void TearDown() override { fake_hook = nullptr; }
};

TEST_F(JemallocStatusPageTest, MessagesInOrderThenFreshStatistics) {
  JemallocStatusPage page(FakeJemalloc());
  EXPECT_EQ(fake_hook, &OnJemallocMessage);
  EXPECT_EQ(page.GeneratePlainText(), PageWith(""));
  EXPECT_EQ(stats_options, "a");

  std::string messages;
  for (int i = 0; i < 10; ++i) {
    const std::string message = "<jemalloc>: message " + std::to_string(i) + "\n";
    messages += message;
    Report(message);
  }
  Report("");
  EXPECT_EQ(page.GeneratePlainText(), PageWith(messages));
}

TEST_F(JemallocStatusPageTest, TheRingKeepsTheLast128KiB) {
  const size_t ring = JemallocStatusPage::kMessageRingSize;
  {
    // 10 bytes past the end: the first 10 are gone, the text that wrapped at
    // the end of the ring comes before the 10 bytes written at its start.
    JemallocStatusPage page(FakeJemalloc());
    const std::string first = Pattern(ring - 6, 'a');
    Report(first);
    Report("0123456789abcdef");
    EXPECT_EQ(page.GeneratePlainText(), PageWith(first.substr(10) + "0123456789abcdef"));
  }
  {
    JemallocStatusPage page(FakeJemalloc());
    const std::string message = Pattern(200000, 'A');
    Report(message);
    EXPECT_EQ(page.GeneratePlainText(), PageWith(message.substr(200000 - ring)));
  }
}

TEST_F(JemallocStatusPageTest, OnlyTheNewestPageListensAndNoneOnceItIsGone) {
  auto older = std::make_unique<JemallocStatusPage>(FakeJemalloc());
  auto newer = std::make_unique<JemallocStatusPage>(FakeJemalloc());
  Report("to the newer page\n");
  EXPECT_EQ(newer->GeneratePlainText(), PageWith("to the newer page\n"));
  EXPECT_EQ(older->GeneratePlainText(), PageWith(""));
  newer.reset();
  // The hook stays installed; what it reports now is dropped.
  Report("to nobody\n");
  EXPECT_EQ(older->GeneratePlainText(), PageWith(""));
  older.reset();
  Report("still to nobody\n");
}

TEST_F(JemallocStatusPageTest, PlainTextAndNotOnTheLandingPage) {
  JemallocStatusPage page(FakeJemalloc());
  StatusServer server;
  server.Register(&page);
  std::string content_type;
  EXPECT_EQ(server.HandleRequest("/jemalloc", &content_type), PageWith(""));
  EXPECT_EQ(content_type, "text/plain");
  EXPECT_THAT(server.GenerateMenuHtml(false), Not(HasSubstr("/jemalloc")));
  EXPECT_THAT(server.GenerateMenuHtml(true), HasSubstr("/jemalloc"));
  server.Unregister(&page);
}

TEST_F(JemallocStatusPageTest, WithoutJemallocTheStatisticsAreNotAvailable) {
  // The test programs keep the sanitizer's (or the C library's) allocator.
  JemallocStatusPage page;
  page.AppendMessage("a message\n");
  EXPECT_EQ(page.GeneratePlainText(),
            kMessagesHeading + std::string("a message\n") + kStatisticsHeading +
                "The statistics are not available: this program does not allocate through "
                "jemalloc.\n");
}

TEST_F(JemallocStatusPageTest, ReportsFromManyThreadsWhileThePageIsRead) {
  JemallocStatusPage page(FakeJemalloc());
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 3; ++t) {
    reporters.emplace_back([&stop] {
      while (!stop.load()) Report("0123456789\n");
    });
  }
  for (int i = 0; i < 20; ++i) {
    const std::string text = page.GeneratePlainText();
    // Reports are whole: the ring holds a run of them, the oldest perhaps cut.
    const size_t start = text.find("\n\n") + 2;
    const size_t end = text.find(kStatisticsHeading);
    const std::string messages = text.substr(start, end - start);
    const size_t first_whole = messages.find('\n') + 1;
    for (size_t at = first_whole; at < messages.size(); at += 11) {
      ASSERT_EQ(messages.compare(at, 11, "0123456789\n"), 0) << at;
    }
  }
  stop.store(true);
  for (std::thread& reporter : reporters) reporter.join();
}

}  // namespace
}  // namespace velmora
