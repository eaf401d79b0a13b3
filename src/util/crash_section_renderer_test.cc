#include "util/crash_section_renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/crash_dump_format.h"
#include "util/crash_dump_reader.h"
#include "util/crash_dumper.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's hook registration (its header is not installed
// with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

namespace velmora::crash_dumper {
namespace {

namespace cd = crash_dump;
using ::testing::ElementsAre;

enum class Behaviour { kText, kThrow, kHang, kAbort };

struct TestSection {
  const char* name;
  Behaviour behaviour;
  std::string text;
};

// Sections that render, throw, hang (as on a lock that a crashed thread
// holds) or crash, as each says; with `hang_before_start` a renderer never
// gets to its thread (as when the allocator's lock is held).
class TestSections final : public RenderedSections {
 public:
  explicit TestSections(std::vector<TestSection> sections, bool hang_before_start = false)
      : sections_(std::move(sections)), hang_before_start_(hang_before_start) {}

  size_t count() const override { return sections_.size(); }
  const char* name(size_t index) const override { return sections_[index].name; }
  void PrepareInRenderer() override {
    while (hang_before_start_) pause();
  }
  std::string Render(size_t index) override {
    const TestSection& section = sections_[index];
    switch (section.behaviour) {
      case Behaviour::kText:
        return section.text;
      case Behaviour::kThrow:
        throw std::runtime_error(section.text);
      case Behaviour::kHang:
        for (;;) pause();
      case Behaviour::kAbort:
        abort();
    }
    return "";
  }

 private:
  const std::vector<TestSection> sections_;
  const bool hang_before_start_;
};

struct Written {
  std::string text;
  std::vector<cd::SupportSection> sections;
  std::chrono::milliseconds took{0};
};

Written WriteToMemory(TestSections* sections, int64_t section_limit_ms, int64_t deadline_in_ms) {
  const int fd = memfd_create("sections", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  WriteRenderedSections(fd, sections, section_limit_ms, MonotonicMs() + deadline_in_ms);
  Written written;
  written.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  char buffer[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof(buffer), at);
    if (got <= 0) break;
    written.text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  close(fd);
  written.sections = cd::ParseSupportSections(written.text);
  return written;
}

std::vector<std::string> Names(const Written& written) {
  std::vector<std::string> names;
  for (const cd::SupportSection& section : written.sections) names.push_back(section.name);
  return names;
}

constexpr int64_t kLimitMs = 500;
const std::string kStuckNote =
    "(not rendered within 500 ms: it may wait for a lock that a crashed thread holds)";

// Each section in order, framed; a section that throws, hangs or crashes
// its renderer gets a note and costs only itself: the next one comes from
// a new renderer.  A text larger than the pipe and the copy buffer arrives
// whole.
TEST(CrashSectionRendererTest, EverySectionInOrderAndAFailingOneCostsOnlyItself) {
  std::string large(300 * 1024, 'x');
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = '\n';
  TestSections sections({{"first", Behaviour::kText, "one\ntwo"},
                         {"throws", Behaviour::kThrow, "page broke"},
                         {"hangs", Behaviour::kHang, ""},
                         {"after_hang", Behaviour::kText, "three"},
                         {"aborts", Behaviour::kAbort, ""},
                         {"large", Behaviour::kText, large},
                         {"empty", Behaviour::kText, ""}});
  const Written written = WriteToMemory(&sections, kLimitMs, 60'000);
  ASSERT_THAT(Names(written),
              ElementsAre("first", "throws", "hangs", "after_hang", "aborts", "large", "empty"));
  for (const cd::SupportSection& section : written.sections) {
    EXPECT_TRUE(section.complete) << section.name;
  }
  EXPECT_EQ(written.sections[0].content, "one\ntwo");
  EXPECT_EQ(written.sections[1].content, "(not rendered: page broke)");
  EXPECT_EQ(written.sections[2].content, kStuckNote);
  EXPECT_EQ(written.sections[3].content, "three");
  EXPECT_EQ(written.sections[4].content, "(not rendered: its renderer ended by signal 6)");
  EXPECT_EQ(written.sections[5].content, large);
  EXPECT_EQ(written.sections[6].content, "");
  // The exact framing of the first one.
  EXPECT_TRUE(written.text.starts_with(std::string(cd::kSectionBeginPrefix) + "first" +
                                       cd::kSectionBeginSuffix + "\none\ntwo\n" +
                                       cd::kSectionEndMarker + "\n"));
  EXPECT_GE(written.took, std::chrono::milliseconds(kLimitMs));
  EXPECT_LT(written.took, std::chrono::milliseconds(kLimitMs + 20'000));
}

// A renderer that never gets to render (it cannot allocate or start its
// thread) leaves a note in every section at once: a second renderer would
// meet the same lock.
TEST(CrashSectionRendererTest, ARendererThatCannotStartNotesEverySectionAtOnce) {
  const char* const names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::vector<TestSection> list;
  for (const char* name : names) list.push_back({name, Behaviour::kText, name});
  TestSections sections(std::move(list), /*hang_before_start=*/true);
  const Written written = WriteToMemory(&sections, kLimitMs, 60'000);
  ASSERT_THAT(Names(written), ElementsAre("a", "b", "c", "d", "e", "f", "g", "h"));
  for (const cd::SupportSection& section : written.sections) {
    EXPECT_TRUE(section.complete) << section.name;
    EXPECT_EQ(section.content,
              "(not rendered: a copy of the crashed process could not allocate memory or start a "
              "thread within 500 ms: a crashed thread may hold the allocator's lock)");
  }
  // One limit, not one per section.
  EXPECT_LT(written.took, std::chrono::milliseconds(4 * kLimitMs));
}

// At the deadline the section waited for and every later one get a note,
// well before their own limits.
TEST(CrashSectionRendererTest, TheDeadlineNotesWhatIsLeft) {
  TestSections sections({{"a", Behaviour::kText, "a"},
                         {"hangs", Behaviour::kHang, ""},
                         {"c", Behaviour::kText, "c"}});
  const Written written = WriteToMemory(&sections, 30'000, 1'000);
  ASSERT_THAT(Names(written), ElementsAre("a", "hangs", "c"));
  EXPECT_EQ(written.sections[0].content, "a");
  EXPECT_EQ(written.sections[1].content, "(not rendered: the dump's time limit came)");
  EXPECT_EQ(written.sections[2].content, "(not rendered: the dump's time limit came)");
  EXPECT_LT(written.took, std::chrono::milliseconds(20'000));
}

#if defined(__SANITIZE_ADDRESS__)
// Allocations of the thread that writes the sections, and of the renderers
// (in a shared page).
std::atomic<int> writer_allocations{0};
std::atomic<int>* renderer_allocations = nullptr;
pid_t writer_pid = 0;
std::atomic<pid_t> writer_tid{0};

void CountAllocation(const volatile void* /*memory*/, size_t /*size*/) {
  if (writer_pid == 0) return;
  if (getpid() != writer_pid) {
    renderer_allocations->fetch_add(1, std::memory_order_relaxed);
  } else if (static_cast<pid_t>(syscall(SYS_gettid)) == writer_tid.load()) {
    writer_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}
void IgnoreRelease(const volatile void* /*memory*/) {}

// The dumper's side allocates nothing, whatever its renderers do; they do
// allocate, which shows that the hook sees them.
TEST(CrashSectionRendererDeathTest, TheWritingSideAllocatesNothing) {
  EXPECT_EXIT(
      {
        TestSections sections({{"text", Behaviour::kText, std::string(100'000, 'y')},
                               {"throws", Behaviour::kThrow, "thrown"},
                               {"hangs", Behaviour::kHang, ""},
                               {"aborts", Behaviour::kAbort, ""}});
        const int fd = memfd_create("sections", MFD_CLOEXEC);
        void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (fd < 0 || shared == MAP_FAILED ||
            __sanitizer_install_malloc_and_free_hooks(&CountAllocation, &IgnoreRelease) == 0) {
          _exit(2);
        }
        renderer_allocations = new (shared) std::atomic<int>(0);
        const int64_t deadline_ms = MonotonicMs() + 60'000;
        writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
        writer_pid = getpid();
        WriteRenderedSections(fd, &sections, kLimitMs, deadline_ms);
        writer_pid = 0;
        const int written = writer_allocations.load();
        const int rendered = renderer_allocations->load();
        fprintf(stderr, "writer %d renderers %d\n", written, rendered);
        _exit(written == 0 && rendered > 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "writer 0 renderers [1-9]");
}
#endif

}  // namespace
}  // namespace velmora::crash_dumper
