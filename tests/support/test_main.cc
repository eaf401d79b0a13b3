// The main function of every test binary.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "src/base/global_constant.h"
#include "tests/support/fresh_death_test_child.h"

namespace velmora {
const GlobalConstantRegistry* GetGlobalConstants() __attribute__((weak));
bool SetGlobalConstant(const std::string& name, const std::string& text) __attribute__((weak));
bool PauseDefaultTimerForFork() __attribute__((weak));
void ResumeDefaultTimerAfterFork() __attribute__((weak));
}  // namespace velmora

namespace {

// A death test's child writes its fatal report to standard output as well
// as to standard error.  gtest reads standard error, and shows it when the
// test fails; what the child writes to standard output would only go into
// the test binary's own output, where a passing death test's report reads
// like a failure and pushes the real failures out of sight.
void QuietDeathTestChild() {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

// The process-wide pools at test sizes.  Their built-in sizes are for a
// client serving many requests at once; a test process serves a few, and
// starts every pool it touches afresh (each re-executed death test child
// does again).  The default timer's two pools alone were twenty threads for
// a process that made a buffer pool.  A test that needs a particular size
// sets it for its scope (testing_support::ScopedTunable), as before.
//
// The tunables are reached through weak references: the binaries' layers
// bring the registry along with their first tunable, and this library does
// not link them itself (the precompiled-header donors link it, and would
// otherwise wait for the core layer to be built).
void SizeDownProcessWidePools() {
  if (&velmora::GetGlobalConstants == nullptr || &velmora::SetGlobalConstant == nullptr) return;
  const struct {
    const char* name;
    const char* value;
  } kSizes[] = {
      // The wheel's runner occupies one worker of the blocking pool.
      {"threads.timer", "3"},
      {"threads.nbtimer", "2"},
      {"threads.default", "4"},
      {"threads.delayed_call", "2"},
      {"threads.async_rpc_callback", "2"},
  };
  // A binary whose layers lack a pool lacks its tunable too.
  const velmora::GlobalConstantRegistry* registered = velmora::GetGlobalConstants();
  for (const auto& size : kSizes) {
    const bool known = std::any_of(registered->begin(), registered->end(),
                                   [&](const auto* constant) { return constant->GetName() == size.name; });
    if (known && !velmora::SetGlobalConstant(size.name, size.value)) {
      std::fprintf(stderr, "test main: the tunable %s refuses %s\n", size.name, size.value);
      std::abort();
    }
  }
}

}  // namespace

namespace {
// Set while a test asks for death test children that start afresh
// (tests/support/fresh_death_test_child.h).
std::atomic<bool> fresh_death_test_child{false};
}  // namespace

namespace velmora::testing_support {
void SetFreshDeathTestChild(bool fresh) { fresh_death_test_child = fresh; }
}  // namespace velmora::testing_support

#ifdef VELMORA_DEATH_TEST_CREATE
namespace {

// Set from a forking death test's start to its fork, which is the process's
// next: forking death tests only run while the process has one thread.
std::atomic<bool> death_test_forking{false};
// Set while the default timer is stopped, without threads, for a forking
// death test; the fork's parent and child each start it again.
std::atomic<bool> death_test_paused_timer{false};

void ResumePausedTimer() {
  if (death_test_paused_timer.exchange(false)) velmora::ResumeDefaultTimerAfterFork();
}

void AfterForkInParent() {
  death_test_forking = false;
  ResumePausedTimer();
}
void AfterForkInChild() {
  if (death_test_forking.exchange(false)) QuietDeathTestChild();
  ResumePausedTimer();
}

// Stops the default timer and ends its threads if they are what keeps the
// process from having a single thread: the first buffer pool of a process
// schedules its maintenance on the default timer, whose threads would
// otherwise make every later death test of the process a re-execution.
// True when it did; the timer is then started again after the fork.
bool PauseDefaultTimerForDeathTest() {
  return &velmora::PauseDefaultTimerForFork != nullptr &&
         &velmora::ResumeDefaultTimerAfterFork != nullptr && velmora::PauseDefaultTimerForFork();
}

// Threads of this process, or 0 if /proc cannot tell.
std::size_t ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// After the default timer's threads were joined: whether the process is down
// to its one thread.  A joined thread can still be listed for a moment (its
// join returns as it clears its id, before the kernel has reaped it), which
// on a busy machine made a death test re-execute instead of forking; so while
// the only others listed are the timer's, look again.  Any other thread
// answers at once.
bool ThreadsHaveLeft() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    bool others = false;
    bool timer_threads = false;
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    if (DIR* tasks = opendir("/proc/self/task")) {
      while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == self) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        char name[32] = {};
        if (FILE* comm = std::fopen(path, "r")) {
          if (std::fgets(name, sizeof name, comm) == nullptr) name[0] = '\0';
          std::fclose(comm);
        }
        // A thread reaped since the listing has no name left to read.
        if (name[0] == '\0') continue;
        const std::string_view view(name);
        if (view.starts_with("V-tp-timer") || view.starts_with("V-tp-nbtimer")) {
          timer_threads = true;
        } else {
          others = true;
        }
      }
      closedir(tasks);
    }
    if (others) return false;
    if (!timer_threads) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

using DeathTestMatcher = testing::Matcher<const std::string&>;

}  // namespace

// gtest's factory of death tests, which every death test statement calls
// first.  The linker sends those calls to the wrapper below (--wrap, set up
// in tests/CMakeLists.txt), and the wrapper's own call to the original.
#define VELMORA_STRINGIFY_(x) #x
#define VELMORA_STRINGIFY(x) VELMORA_STRINGIFY_(x)
#define VELMORA_CONCAT_(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_(a, b)
#define VELMORA_LINKER_NAME(prefix) \
  VELMORA_STRINGIFY(VELMORA_CONCAT(prefix, VELMORA_DEATH_TEST_CREATE))
bool RealDeathTestCreate(const char* statement, DeathTestMatcher matcher, const char* file,
                         int line, testing::internal::DeathTest** test)
    asm(VELMORA_LINKER_NAME(__real_));
bool WrappedDeathTestCreate(const char* statement, DeathTestMatcher matcher, const char* file,
                            int line, testing::internal::DeathTest** test)
    asm(VELMORA_LINKER_NAME(__wrap_));

// Picks the style of each death test statement as it starts.  Re-executing
// the binary ("threadsafe") is the only safe way once the process has other
// threads (pools, timers), whose locks a forked child would find held; but a
// re-executed sanitized binary starts up again and re-runs the test up to the
// statement, which made death tests a quarter of all test time.  While the
// process has a single thread, forking ("fast") is just as safe.  A child
// that a re-execution started stays in that style, which is how it finds the
// statement it was started for.
bool WrappedDeathTestCreate(const char* statement, DeathTestMatcher matcher, const char* file,
                            int line, testing::internal::DeathTest** test) {
  const bool reexecuted_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const bool may_fork = !reexecuted_child && !fresh_death_test_child;
  const bool paused_timer = may_fork && ThreadCount() > 1 && PauseDefaultTimerForDeathTest();
  const bool forking = may_fork && (paused_timer ? ThreadsHaveLeft() : ThreadCount() == 1);
  if (paused_timer && !forking) velmora::ResumeDefaultTimerAfterFork();
  death_test_paused_timer = paused_timer && forking;
  GTEST_FLAG_SET(death_test_style, forking ? "fast" : "threadsafe");
  death_test_forking = forking;
  const bool created = RealDeathTestCreate(statement, std::move(matcher), file, line, test);
  if (!created || *test == nullptr) {
    death_test_forking = false;
    ResumePausedTimer();
  }
  return created;
}
#endif

// glibc records each thread's thread_local destructors in blocks it
// allocates itself and frees as the thread exits.  A pool thread that is
// still on its way out when the process ends holds such a block where the
// leak checker cannot see it, and the checker then reports a few 32-byte
// "leaks" whose only frame is glibc's registration call.  They are not ours:
// whatever a thread_local of ours allocates is reported with its own stack.
// The one exception is the filename prefetch engine's reused match
// (a thread_local boost::match_results): its storage grows inside the
// compiled regex library, so the same unseen block shows up as a 144-byte
// "leak" whose only frame is libboost_regex.  Nothing else of ours keeps
// regex storage in a thread_local; expressions held by our objects are
// still reported through the objects' own allocation stacks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:__cxa_thread_atexit_impl\n"
         "leak:libboost_regex.so\n";
}

int main(int argc, char** argv) {
  // Our processes are threaded (pools, timers): fork-and-exec death tests
  // avoid forking a process whose other threads hold locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleMock(&argc, argv);
  SizeDownProcessWidePools();
#ifdef VELMORA_DEATH_TEST_CREATE
  pthread_atfork(nullptr, AfterForkInParent, AfterForkInChild);
#endif
  // A re-executed death test child.
  if (!GTEST_FLAG_GET(internal_run_death_test).empty()) QuietDeathTestChild();
  return RUN_ALL_TESTS();
}
