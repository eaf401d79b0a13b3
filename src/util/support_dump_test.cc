#include "util/support_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"
#include <signal.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's hook registration (its header is not installed
// with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

#include "base/text.h"
#include "base/version.h"
#include "tests/support/wait_until.h"
#include "time/clock.h"
#include "util/break_pad_context.h"
#include "util/crash_dump_reader.h"
#include "util/crash_test_support.h"
#include "util/status_server.h"
#include "util/status_server_page.h"

namespace velmora {
namespace {

namespace cd = crash_dump;
using crash_testing::ScopedEnvironment;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kWrittenAtMs = 1'700'000'000'123;

// A plain-text page that answers its URI and sub-path, or throws.
class TextPage : public StatusServerPage {
 public:
  explicit TextPage(const std::string& uri) : StatusServerPage(uri, uri) {}
  ContentType GetContentType(const std::string&) override { return kText; }
  std::string GetText(const std::string& sub_path) override {
    if (GetUri() == "/pools") throw std::runtime_error("pool page broke");
    return "text of " + GetUri() + sub_path;
  }
};

// A page that waits until it is released, as one does whose lock a crashed
// thread holds.
class StuckPage : public StatusServerPage {
 public:
  StuckPage() : StatusServerPage("/metrics", "Metrics") {}
  ContentType GetContentType(const std::string&) override { return kText; }
  std::string GetText(const std::string&) override {
    gate.Wait();
    ++finished;
    return "late";
  }
  Gate gate;
  std::atomic<int> finished{0};
};

std::string ReadAll(int fd) {
  std::string text;
  char buffer[16 * 1024];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof(buffer), at);
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
}

std::string Framed(const std::string& name, const std::string& content) {
  return std::string(cd::kSectionBeginPrefix) + name + cd::kSectionBeginSuffix + "\n" + content +
         "\n" + cd::kSectionEndMarker + "\n";
}

std::vector<std::string> Names(const std::vector<cd::SupportSection>& sections) {
  std::vector<std::string> names;
  for (const cd::SupportSection& section : sections) names.push_back(section.name);
  return names;
}

const std::string* ContentOf(const std::vector<cd::SupportSection>& sections,
                             const std::string& name) {
  for (const cd::SupportSection& section : sections) {
    if (section.name == name) return &section.content;
  }
  return nullptr;
}

class SupportDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(kWrittenAtMs);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // On demand through a stream; in crash mode into a descriptor, as the
  // dumper writes it.
  std::vector<cd::SupportSection> Sections(SupportDumpMode mode = SupportDumpMode::kOnDemand) {
    if (mode == SupportDumpMode::kOnDemand) {
      std::ostringstream out;
      WriteSupportSections(context_, out);
      text_ = out.str();
    } else {
      const int fd = memfd_create("support", MFD_CLOEXEC);
      EXPECT_GE(fd, 0);
      WriteSupportDump(context_, fd, mode);
      text_ = ReadAll(fd);
      close(fd);
    }
    const std::string start = std::string("\n") + cd::kSupportPartMarker + "\n";
    EXPECT_EQ(text_.substr(0, start.size()), start);
    return cd::ParseSupportSections(text_);
  }

  // Unset before the context renders its first record.
  ScopedEnvironment java_options_{"_JAVA_OPTIONS", nullptr};
  ScopedEnvironment classpath_{"CLASSPATH", nullptr};
  ScopedEnvironment java_home_{"JAVA_HOME", nullptr};
  BreakPad context_;
  std::string text_;
};

// The exact layout, and valid JSON whatever the facts hold: a mount point
// or a class path with a backslash, a quote or a line break.
TEST_F(SupportDumpTest, TheBasicInformationIsOneJsonLine) {
  const std::string os = EscapeJsonString(context_.facts().os_name);
  const std::string versions = "{\"version\": \"" + EscapeJsonString(GetShortVersion()) +
                               "\",\"version-long\": \"" + EscapeJsonString(GetFullVersion()) +
                               "\",\"crash-date-ms\": \"1700000000123\"";
  {
    std::ostringstream out;
    WriteBasicInformation(context_, out);
    EXPECT_EQ(out.str(), versions + ",\"env\": {}, \"os_name\": \"" + os + "\"}\n");
  }
  setenv("_JAVA_OPTIONS", "-Xmx1g", 1);
  setenv("JAVA_HOME", "C:\\jdk \"8\"", 1);
  context_.SetHostname("host-1");
  context_.SetClientUuid("c0ffee00-0000-4000-8000-000000000001");
  context_.SetClusterUuid("cluster\t1");
  context_.SetMountPoint("/mnt/a\\b\"c\n");
  std::ostringstream out;
  WriteBasicInformation(context_, out);
  EXPECT_EQ(out.str(), versions +
                           ",\"env\": {\"_JAVA_OPTIONS\": \"-Xmx1g\",\"JAVA_HOME\": "
                           "\"C:\\\\jdk \\\"8\\\"\"},\"hostname\": \"host-1\",\"client-uuid\": "
                           "\"c0ffee00-0000-4000-8000-000000000001\",\"cluster-uuid\": "
                           "\"cluster\\t1\",\"mount-point\": \"/mnt/a\\\\b\\\"c\\n\", \"os_name\": \"" +
                           os + "\"}\n");
  const nlohmann::json parsed = nlohmann::json::parse(out.str());
  EXPECT_EQ(parsed["mount-point"], "/mnt/a\\b\"c\n");
  EXPECT_EQ(parsed["env"]["JAVA_HOME"], "C:\\jdk \"8\"");
  EXPECT_FALSE(parsed["env"].contains("CLASSPATH"));
}

TEST_F(SupportDumpTest, WithoutAStatusServerOnlyTheBasicInformationAndTheStack) {
  context_.SetHostname("host-2");
  const std::vector<cd::SupportSection> sections = Sections();
  EXPECT_THAT(Names(sections), ElementsAre("basic_information.json", "internal_stackdump.txt"));
  std::ostringstream basic;
  WriteBasicInformation(context_, basic);
  const std::string line = basic.str();
  ASSERT_TRUE(line.ends_with("\n"));
  // The marker, then the basic information as one framed line.
  EXPECT_TRUE(text_.starts_with(std::string("\n") + cd::kSupportPartMarker + "\n" +
                                Framed("basic_information.json", line.substr(0, line.size() - 1))))
      << text_;
  EXPECT_FALSE(sections[1].content.empty());
  EXPECT_TRUE(sections[1].complete);
  EXPECT_TRUE(text_.ends_with(std::string(cd::kSectionEndMarker) + "\n"));
}

TEST_F(SupportDumpTest, WithAStatusServerEveryPageInItsPlace) {
  StatusServer server;
  TextPage log("/log");
  TextPage metrics("/metrics");
  TextPage pools("/pools");
  TextPage nfs("/nfs");
  server.RegisterAll({&log, &metrics, &pools, &nfs});
  context_.SetStatusServer(&server);
  const std::vector<cd::SupportSection> sections = Sections();
  EXPECT_THAT(Names(sections),
              ElementsAre("basic_information.json", "log.json", "metrics.html",
                          "metrics.prometheus", "constants.html", "threadpools.html",
                          "internal_stackdump.txt", "rpc_statuspage.html", "oft.html",
                          "resolver.html", "timer.html", "connections.html", "jemalloc.txt",
                          "nfs.html"));
  const auto content = [&](const std::string& name) {
    const std::string* found = ContentOf(sections, name);
    return found != nullptr ? *found : "<missing>";
  };
  EXPECT_EQ(content("log.json"), "text of /log/json/10000/raw");
  EXPECT_EQ(content("metrics.html"), "text of /metrics");
  EXPECT_EQ(content("metrics.prometheus"), "/prometheus not found");
  EXPECT_EQ(content("nfs.html"), "text of /nfs");
  // A page that fails leaves a note, and the part goes on.
  EXPECT_EQ(content("threadpools.html"), "(not rendered: pool page broke)");
  for (const cd::SupportSection& section : sections) EXPECT_TRUE(section.complete) << section.name;
  context_.SetStatusServer(nullptr);
}

// The crash form holds what the on-demand form holds, each section
// rendered by a renderer.
TEST_F(SupportDumpTest, InACrashEveryPageInItsPlace) {
  StatusServer server;
  TextPage log("/log");
  TextPage pools("/pools");
  TextPage nfs("/nfs");
  server.RegisterAll({&log, &pools, &nfs});
  context_.SetStatusServer(&server);
  context_.SetMountPoint("/mnt/crash-form");
  const std::vector<cd::SupportSection> sections = Sections(SupportDumpMode::kCrash);
  ASSERT_EQ(sections.size(), 14u) << text_;
  std::ostringstream basic;
  WriteBasicInformation(context_, basic);
  EXPECT_EQ(sections[0].content + "\n", basic.str());
  EXPECT_EQ(*ContentOf(sections, "log.json"), "text of /log/json/10000/raw");
  EXPECT_EQ(*ContentOf(sections, "metrics.html"), "/metrics not found");
  EXPECT_EQ(*ContentOf(sections, "threadpools.html"), "(not rendered: pool page broke)");
  EXPECT_EQ(*ContentOf(sections, "nfs.html"), "text of /nfs");
  // The stack of the writing thread (not of the renderer's own thread).
  EXPECT_THAT(*ContentOf(sections, "internal_stackdump.txt"), HasSubstr("WriteSupportDump"));
  for (const cd::SupportSection& section : sections) EXPECT_TRUE(section.complete) << section.name;
  context_.SetStatusServer(nullptr);
}

// In a crash's dumper a page waiting for a lock costs itself only: after its
// time limit the next sections are written.
TEST_F(SupportDumpTest, InACrashAStuckPageIsGivenUpAfterItsTimeLimit) {
  StatusServer server;
  StuckPage stuck;
  TextPage nfs("/nfs");
  server.RegisterAll({&stuck, &nfs});
  context_.SetStatusServer(&server);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<cd::SupportSection> sections = Sections(SupportDumpMode::kCrash);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kCrashSectionTimeLimitMs));
  EXPECT_LT(took, std::chrono::milliseconds(kCrashSectionTimeLimitMs + 20'000));
  ASSERT_EQ(sections.size(), 14u);
  EXPECT_EQ(*ContentOf(sections, "metrics.html"),
            "(not rendered within 1000 ms: it may wait for a lock that a crashed thread holds)");
  EXPECT_EQ(*ContentOf(sections, "nfs.html"), "text of /nfs");
  EXPECT_FALSE(ContentOf(sections, "internal_stackdump.txt")->empty());
  // It waited in a renderer, which was killed: nothing of it ran here.
  EXPECT_EQ(stuck.finished.load(), 0);
  context_.SetStatusServer(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// Allocations of the thread that writes a crash's support part.
std::atomic<pid_t> writing_tid{0};
std::atomic<int> writer_allocations{0};

void CountWriterAllocation(const volatile void* /*memory*/, size_t /*size*/) {
  if (writing_tid.load() != 0 && static_cast<pid_t>(syscall(SYS_gettid)) == writing_tid.load()) {
    writer_allocations.fetch_add(1);
  }
}
void IgnoreRelease(const volatile void* /*memory*/) {}

// In a crash's dumper, a copy of the process, a lock held by another thread
// at the crash (the allocator's) is held for ever: the writer of the part
// allocates nothing at all, and what must allocate (the pages, the stack)
// is rendered by renderers, whose texts arrive whole.
TEST(SupportDumpCrashDeathTest, TheCrashFormAllocatesNothingOnTheWritingThread) {
  EXPECT_EXIT(
      {
        static StatusServer server;
        static TextPage log("/log");
        static TextPage nfs("/nfs");
        server.RegisterAll({&log, &nfs});
        static BreakPad context;
        context.SetStatusServer(&server);
        context.SetMountPoint("/mnt/held");
        const int fd = memfd_create("support", MFD_CLOEXEC);
        if (fd < 0 ||
            __sanitizer_install_malloc_and_free_hooks(&CountWriterAllocation, &IgnoreRelease) == 0) {
          _exit(2);
        }
        writing_tid = static_cast<pid_t>(syscall(SYS_gettid));
        WriteSupportDump(context, fd, SupportDumpMode::kCrash);
        writing_tid = 0;
        const std::vector<cd::SupportSection> sections = cd::ParseSupportSections(ReadAll(fd));
        const bool whole = sections.size() == 14 &&
                           sections[0].content.find("\"mount-point\": \"/mnt/held\"") !=
                               std::string::npos &&
                           *ContentOf(sections, "log.json") == "text of /log/json/10000/raw" &&
                           *ContentOf(sections, "nfs.html") == "text of /nfs";
        fprintf(stderr, "allocations %d, sections %s\n", writer_allocations.load(),
                whole ? "whole" : "not whole");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "allocations 0, sections whole");
}

// The test's stand-in for the allocator's lock: once the holder thread has
// entered the allocator it stays there, and every other allocation (in this
// process or in a copy of it) waits for it for ever.
std::atomic<pid_t> allocator_holder{0};
std::atomic<bool> allocator_held{false};

void HoldTheAllocator(const volatile void* /*memory*/, size_t /*size*/) {
  const pid_t holder = allocator_holder.load();
  if (holder == 0) return;
  if (static_cast<pid_t>(syscall(SYS_gettid)) == holder) {
    allocator_held = true;
    for (;;) pause();
  }
  while (allocator_held.load()) pause();
}

// A crash while another thread is inside the allocator: the dump is
// complete and written well within the limit (no support part cut short),
// the basic information is there, and every section that needs memory
// says why it is missing.
TEST(SupportDumpCrashDeathTest, ACrashWhileAThreadHoldsTheAllocatorIsDumpedPromptly) {
  crash_testing::DumpDirectory directory;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        ScopedEnvironment enabled("VELMORA_DISABLE_BREAKPAD", nullptr);
        internal::ScopedReleaseBuildForTesting release;
        static StatusServer server;
        static TextPage nfs("/nfs");
        server.RegisterAll({&nfs});
        static BreakPad context;
        InitBreakpad(&context, directory.path(), false, true, nullptr);
        context.SetStatusServer(&server);
        context.SetMountPoint("/mnt/allocator-held");
        if (__sanitizer_install_malloc_and_free_hooks(&HoldTheAllocator, &IgnoreRelease) == 0) {
          _exit(2);
        }
        std::thread holder([] {
          allocator_holder = static_cast<pid_t>(syscall(SYS_gettid));
          void* volatile memory = malloc(64);
          free(memory);
        });
        // The sync point: the holder is inside the allocator.
        while (!allocator_held.load()) sched_yield();
        crash_testing::CrashHere();
      },
      ::testing::KilledBySignal(SIGSEGV), "crash dump written to [^ ]+\\.dmp\n");
  const auto took = std::chrono::steady_clock::now() - start;
  // The dump's limit is 10 s: a dumper that met the held lock would have
  // been killed there.
  EXPECT_LT(took, std::chrono::milliseconds(kDefaultDumpTimeLimitMs - 2'000));

  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  ASSERT_TRUE(dump.complete) << dump.problem;
  EXPECT_EQ(dump.process.signal, SIGSEGV);
  EXPECT_GE(dump.threads.size(), 2u);
  ASSERT_EQ(dump.sections.size(), 14u) << dump.support;
  const nlohmann::json basic = nlohmann::json::parse(dump.sections[0].content);
  EXPECT_EQ(basic["mount-point"], "/mnt/allocator-held");
  for (size_t i = 1; i < dump.sections.size(); ++i) {
    EXPECT_TRUE(dump.sections[i].complete) << dump.sections[i].name;
    EXPECT_EQ(dump.sections[i].content,
              "(not rendered: a copy of the crashed process could not allocate memory or start a "
              "thread within 1000 ms: a crashed thread may hold the allocator's lock)")
        << dump.sections[i].name;
  }
}
#endif

// The default writer of every dump: a crash with a page stuck on a lock that
// a stopped thread holds still leaves the facts, the stack and the pages
// after it.
TEST(SupportDumpCrashDeathTest, ACrashDumpCarriesTheSupportPart) {
  crash_testing::DumpDirectory directory;
  EXPECT_EXIT(
      {
        ScopedEnvironment enabled("VELMORA_DISABLE_BREAKPAD", nullptr);
        internal::ScopedReleaseBuildForTesting release;
        static std::mutex metrics_lock;
        class LockedPage : public StatusServerPage {
         public:
          LockedPage() : StatusServerPage("/metrics", "Metrics") {}
          ContentType GetContentType(const std::string&) override { return kText; }
          std::string GetText(const std::string&) override {
            std::lock_guard<std::mutex> lock(metrics_lock);
            return "metrics";
          }
        };
        static StatusServer server;
        static LockedPage metrics;
        static TextPage nfs("/nfs");
        server.RegisterAll({&metrics, &nfs});
        static BreakPad context;
        InitBreakpad(&context, directory.path(), false, true, nullptr);
        context.SetStatusServer(&server);
        context.SetMountPoint("/mnt/crashed");
        std::atomic<bool> holding{false};
        std::thread holder([&] {
          metrics_lock.lock();
          holding = true;
          pause();
        });
        while (!holding.load()) std::this_thread::yield();
        crash_testing::CrashHere();
      },
      ::testing::KilledBySignal(SIGSEGV), "crash dump written to");
  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  ASSERT_TRUE(dump.complete);
  ASSERT_EQ(dump.sections.size(), 14u) << dump.support;
  const nlohmann::json basic = nlohmann::json::parse(*ContentOf(dump.sections, "basic_information.json"));
  EXPECT_EQ(basic["mount-point"], "/mnt/crashed");
  EXPECT_THAT(*ContentOf(dump.sections, "metrics.html"), HasSubstr("not rendered within"));
  EXPECT_EQ(*ContentOf(dump.sections, "nfs.html"), "text of /nfs");
  // The crashing thread's stack, as the dumper, a copy of it, saw it.
  EXPECT_FALSE(ContentOf(dump.sections, "internal_stackdump.txt")->empty());
}

}  // namespace
}  // namespace velmora
