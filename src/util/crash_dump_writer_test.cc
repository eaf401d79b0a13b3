#include "util/crash_dump_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "threads/thread_pool_executor.h"
#include "util/crash_dump_reader.h"
#include "util/crash_dumper.h"
#include "util/crash_section_renderer.h"
#include "util/crash_test_support.h"
#include "util/logging.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's hook registration (its header is not installed
// with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

namespace velmora {
namespace {

namespace cd = crash_dump;
using crash_testing::DumpDirectory;
using ::testing::HasSubstr;

constexpr char kDumpWrittenPattern[] =
    "Fatal signal 11 \\(SIGSEGV\\) on thread [0-9]+: crash dump written to [^ ]+\\.dmp\n";

// The threads of a process, counted independently of the dumper's listing.
size_t CountThreads(pid_t pid) {
  size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// How many threads the crashed process had, as the first section says: it is
// written in the dumper while they are stopped.  A sanitizer may have threads
// of its own.
size_t ThreadsAtCrash(const cd::ParsedDump& dump) {
  EXPECT_FALSE(dump.sections.empty());
  return dump.sections.empty() ? 0 : std::stoul(dump.sections[0].content);
}

// Installs the handler with two support sections, or ends the child.
CrashHandlerId InstallForTest(const std::string& directory, CrashHandlerOptions options = {}) {
  options.dump_directory = directory;
  if (!options.write_support_sections) {
    options.write_support_sections = [](int fd) {
      crash_testing::WriteSupportPart(
          fd, {{"threads_at_crash", std::to_string(CountThreads(getppid()))},
               {"internal_stackdump.txt", "frames"}});
    };
  }
  const auto installed = InstallCrashHandler(std::move(options));
  if (!installed) {
    fprintf(stderr, "install failed: %s\n", installed.error().c_str());
    _exit(99);
  }
  return *installed;
}

uint64_t Rip(const cd::ThreadDump& thread) { return thread.info.registers[cd::kRipIndex]; }
uint64_t Rsp(const cd::ThreadDump& thread) { return thread.info.registers[cd::kRspIndex]; }

TEST(CrashDumpDeathTest, SegvInOneOfFourThreadsIsDumpedWithEveryThread) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        InstallForTest(directory.path());
        crash_testing::ParkedThreads parked(2);
        std::thread crasher([] {
          pthread_setname_np(pthread_self(), "crasher");
          crash_testing::CrashHere();
        });
        crasher.join();
      },
      testing::KilledBySignal(SIGSEGV), kDumpWrittenPattern);

  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  ASSERT_TRUE(dump.complete) << dump.problem;
  EXPECT_EQ(dump.process.signal, SIGSEGV);
  EXPECT_EQ(dump.process.signal_code, SEGV_MAPERR);
  EXPECT_EQ(dump.process.fault_address, crash_testing::kFaultAddress);
  EXPECT_EQ(dump.process.build_id_size, 20u);  // the linker's SHA-1 build id
  EXPECT_EQ(dump.executable, std::filesystem::read_symlink("/proc/self/exe").string());

  // The main thread (waiting in join), two parked threads and the crasher,
  // which comes first.
  const size_t threads = ThreadsAtCrash(dump);
  ASSERT_EQ(dump.threads.size(), threads);
  ASSERT_GE(threads, 4u);
  const cd::ThreadDump& crashed = dump.threads[0];
  EXPECT_EQ(crashed.name, "crasher");
  EXPECT_EQ(crashed.info.tid, dump.process.dumping_tid);
  EXPECT_EQ(crashed.info.flags, cd::kDumpingThread | cd::kHasRegisters | cd::kHasFpRegisters);
  EXPECT_TRUE(crash_testing::StackHolds(crashed, crash_testing::kCrashCanary));
  // The instruction that faulted is in the executable's code.
  const std::vector<cd::MemoryMapping> maps = cd::ParseMaps(dump.maps);
  const cd::MemoryMapping* code = cd::FindMapping(maps, Rip(crashed));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->path, dump.executable);
  EXPECT_EQ(code->permissions.substr(0, 3), "r-x");

  for (int i = 0; i < 2; ++i) {
    const cd::ThreadDump* thread = crash_testing::FindThread(dump, "parked-" + std::to_string(i));
    ASSERT_NE(thread, nullptr) << i;
    EXPECT_EQ(thread->info.flags, cd::kHasRegisters | cd::kHasFpRegisters);
    EXPECT_TRUE(crash_testing::StackHolds(*thread, crash_testing::kParkedCanary + i)) << i;
  }
  for (const cd::ThreadDump& thread : dump.threads) {
    // Each stack starts at the red zone below its stack pointer.
    EXPECT_EQ(thread.info.stack_start, Rsp(thread) - cd::kRedZoneBytes) << thread.name;
    EXPECT_GT(thread.stack.size(), 1024u) << thread.name;
  }
  EXPECT_THAT(crash_testing::SectionNames(dump),
              testing::ElementsAre("threads_at_crash", "internal_stackdump.txt"));

  // velmora-dumpinfo reads the same.
  const std::string file = directory.DumpFiles().at(0);
  const crash_testing::ProgramOutput info =
      crash_testing::RunProgram(std::string(VELMORA_DUMPINFO_PROGRAM) + " " + file);
  EXPECT_EQ(info.status, 0);
  EXPECT_THAT(info.output, HasSubstr("Signal 11 (SIGSEGV), code 1, fault address 0x40\n"));
  EXPECT_THAT(info.output, HasSubstr("Threads: " + std::to_string(threads) + "\n"));
  EXPECT_THAT(info.output, HasSubstr("\"crasher\" (dumping thread)\n  rip 0x"));
  EXPECT_THAT(info.output, HasSubstr(" in " + dump.executable + "+0x"));
  EXPECT_THAT(info.output, HasSubstr("Support sections: 2\n  threads_at_crash (" +
                                     std::to_string(dump.sections[0].content.size()) +
                                     " bytes)\n  internal_stackdump.txt (6 bytes)\n"));
  const crash_testing::ProgramOutput section = crash_testing::RunProgram(
      std::string(VELMORA_DUMPINFO_PROGRAM) + " --section internal_stackdump.txt " + file);
  EXPECT_EQ(section.output, "frames\n");
}

TEST(CrashDumpDeathTest, FatalLogIsDumpedAsAbort) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        InstallForTest(directory.path());
        CHECK(directory.path().empty()) << "dumped on purpose";
      },
      testing::KilledBySignal(SIGABRT),
      "dumped on purpose.*Fatal signal 6 \\(SIGABRT\\) on thread [0-9]+: crash dump written to");

  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  ASSERT_TRUE(dump.complete) << dump.problem;
  EXPECT_EQ(dump.process.signal, SIGABRT);
  // abort() raises the signal at its own thread.
  EXPECT_EQ(dump.process.signal_code, SI_TKILL);
  EXPECT_EQ(static_cast<uint32_t>(dump.process.sender_pid), dump.process.pid);
  ASSERT_FALSE(dump.threads.empty());
  EXPECT_EQ(dump.threads[0].info.tid, dump.process.pid);  // the main thread
  EXPECT_THAT(crash_testing::SectionNames(dump),
              testing::ElementsAre("threads_at_crash", "internal_stackdump.txt"));
}

TEST(CrashDumpDeathTest, ASignalSentByAProcessIsDumpedWithItsSender) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        InstallForTest(directory.path());
        // As an operator's kill would: nothing faults, so only raising the
        // signal again ends the process.
        kill(getpid(), SIGSEGV);
        for (;;) pause();
      },
      testing::KilledBySignal(SIGSEGV), kDumpWrittenPattern);

  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  ASSERT_TRUE(dump.complete) << dump.problem;
  EXPECT_EQ(dump.process.signal_code, SI_USER);
  EXPECT_EQ(static_cast<uint32_t>(dump.process.sender_pid), dump.process.pid);
  EXPECT_EQ(dump.process.sender_uid, getuid());
  EXPECT_EQ(dump.process.fault_address, 0u);
}

// A handler of the program's own, there before (or put over) ours: it says
// so and ends the process by the signal.
void EarlierHandler(int signal) {
  constexpr char kLine[] = "earlier handler ran\n";
  (void)!write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal, &default_action, nullptr);
  raise(signal);
}

// A crash is dumped first and then handed to what was installed before, the
// way the process would have ended without us: an earlier handler runs, an
// ignored fatal signal still ends the process.
TEST(CrashDumpDeathTest, TheCrashGoesOnToTheDispositionFoundBefore) {
  const struct {
    const char* name;
    void (*earlier)(int);
    // Installed over a first installation, then installed over again.
    bool between_installations;
    const char* after_dump;
  } cases[] = {
      {"a handler before", EarlierHandler, false, "earlier handler ran\n"},
      {"a handler put over ours", EarlierHandler, true, "earlier handler ran\n"},
      {"ignored before", SIG_IGN, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool fault : {true, false}) {
      SCOPED_TRACE(fault ? "a fault" : "a sent signal");
      DumpDirectory directory;
      EXPECT_EXIT(
          {
            struct sigaction earlier {};
            earlier.sa_handler = c.earlier;
            sigemptyset(&earlier.sa_mask);
            if (c.between_installations) InstallForTest(directory.path());
            sigaction(SIGSEGV, &earlier, nullptr);
            InstallForTest(directory.path());
            if (fault) crash_testing::CrashHere();
            kill(getpid(), SIGSEGV);
            for (;;) pause();
          },
          testing::KilledBySignal(SIGSEGV), std::string(kDumpWrittenPattern) + c.after_dump + "$");
      EXPECT_TRUE(crash_testing::ReadOnlyDump(directory).complete);
    }
  }
}

// Makes ptrace fail with EPERM in this process and the processes it forks,
// as a restricted sandbox would.
void DenyPtrace() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ptrace, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(98);
  }
}

TEST(CrashDumpDeathTest, WithoutTracingTheCrashingThreadIsStillDumped) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        InstallForTest(directory.path());
        crash_testing::ParkedThreads parked(1);
        DenyPtrace();
        crash_testing::CrashHere();
      },
      testing::KilledBySignal(SIGSEGV), kDumpWrittenPattern);

  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  ASSERT_TRUE(dump.complete) << dump.problem;
  ASSERT_EQ(dump.threads.size(), ThreadsAtCrash(dump));
  EXPECT_EQ(dump.threads[0].info.flags,
            cd::kDumpingThread | cd::kHasRegisters | cd::kHasFpRegisters);
  EXPECT_TRUE(crash_testing::StackHolds(dump.threads[0], crash_testing::kCrashCanary));
  // The others are named, without registers or stack.
  EXPECT_NE(crash_testing::FindThread(dump, "parked-0"), nullptr);
  for (size_t i = 1; i < dump.threads.size(); ++i) {
    EXPECT_EQ(dump.threads[i].info.flags, 0u) << dump.threads[i].name;
    EXPECT_TRUE(dump.threads[i].stack.empty()) << dump.threads[i].name;
  }
}

// Recurses until the stack is gone; the depth is unknown to the compiler.
volatile int recursion_limit = -1;
[[gnu::noinline]] int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == recursion_limit) return 0;
  return Recurse(depth + 1) + frame[0];
}

TEST(CrashDumpDeathTest, StackOverflowOfAPoolWorkerIsDumpedOnItsAlternateStack) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        InstallForTest(directory.path());
        ThreadPoolExecutor pool("overflow", 1, false, ThreadPoolExecutor::ThreadFactory(), true);
        pool.Add("recurse", [] { Recurse(0); });
        pool.WaitForIdle();
      },
      testing::KilledBySignal(SIGSEGV), kDumpWrittenPattern);

  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  ASSERT_TRUE(dump.complete) << dump.problem;
  ASSERT_FALSE(dump.threads.empty());
  EXPECT_EQ(dump.threads[0].name, "V-tp-overflow0");
  // The stack pointer had run into the guard page: the dump holds the stack
  // above it.
  EXPECT_GT(dump.threads[0].stack.size(), 4096u);
}

TEST(CrashDumpDeathTest, CrashesOfTwoThreadsAtOnceLeaveOneDump) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        InstallForTest(directory.path());
        std::latch start(2);
        auto crash = [&start](uintptr_t offset) {
          start.arrive_and_wait();
          crash_testing::CrashHere(offset);
        };
        std::thread first(crash, 0);
        std::thread second(crash, 8);
        first.join();
        second.join();
      },
      testing::KilledBySignal(SIGSEGV), kDumpWrittenPattern);

  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  ASSERT_TRUE(dump.complete) << dump.problem;
  // Main and both crashers: the later one waits in the handler and is
  // dumped there.
  EXPECT_EQ(dump.threads.size(), ThreadsAtCrash(dump));
  EXPECT_GE(dump.threads.size(), 3u);
}

// The crash callback ends the program's main loop, as the FUSE unmount
// does, and the loop's thread goes on to end the process: it is held, and
// the crash's signal ends the process, not that thread's clean exit.  The
// callback returns only once the released thread sleeps in the hold, so
// that without the hold the process would already have exited with 0.
TEST(CrashDumpDeathTest, AThreadEndingTheProcessDuringACrashLeavesTheEndToTheSignal) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        static int release[2];
        static std::atomic<pid_t> loop_tid{0};
        static char loop_syscall[64];
        if (pipe(release) != 0) _exit(98);
        std::thread loop([] {
          loop_tid = static_cast<pid_t>(syscall(SYS_gettid));
          char byte = 0;
          (void)!read(release[0], &byte, 1);
          HoldExitWhileCrashHandled();
          _exit(0);
        });
        loop.detach();
        while (loop_tid.load() == 0) sched_yield();
        snprintf(loop_syscall, sizeof(loop_syscall), "/proc/self/task/%d/syscall", loop_tid.load());
        CrashHandlerOptions options;
        options.on_crash = [] {
          (void)!write(release[1], "x", 1);
          // Until the thread's system call is a sleep (nanosleep or
          // clock_nanosleep), not its read; the backstop bounds the wait.
          for (;;) {
            char text[32] = {};
            const int fd = open(loop_syscall, O_RDONLY);
            if (fd >= 0) {
              (void)!read(fd, text, sizeof(text) - 1);
              close(fd);
            }
            const long number = strtol(text, nullptr, 10);
            if (number == SYS_nanosleep || number == SYS_clock_nanosleep) return;
            sched_yield();
          }
        };
        InstallForTest(directory.path(), std::move(options));
        crash_testing::CrashHere();
      },
      testing::KilledBySignal(SIGSEGV), kDumpWrittenPattern);
}

// A handler of the program's that lets the process go on after a crash
// (here: after a sent signal, which returns once handled).
std::atomic<int> recovered_crashes{0};
void RecoveringHandler(int) { recovered_crashes.fetch_add(1); }

// The system call a thread of this process is in.
long SystemCallOf(pid_t tid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", tid);
  char text[32] = {};
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  (void)!read(fd, text, sizeof(text) - 1);
  close(fd);
  // A thread not in a system call reads "running", which is no number.
  char* end = nullptr;
  const long number = strtol(text, &end, 10);
  return end == text ? -1 : number;
}

// A crash of a second thread while the first one's dump is written waits
// for it; when the first one goes on to a handler that lets the process go
// on, the second goes there too instead of waiting for ever.  The callback
// returns only once the second thread waits in the handler.
TEST(CrashDumpDeathTest, ACrashWaitingForADumpGoesOnWhenTheFirstIsRecovered) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        static int start_second[2];
        static std::atomic<pid_t> second_tid{0};
        static std::atomic<bool> second_done{false};
        if (pipe(start_second) != 0) _exit(98);
        struct sigaction earlier {};
        earlier.sa_handler = RecoveringHandler;
        sigemptyset(&earlier.sa_mask);
        sigaction(SIGSEGV, &earlier, nullptr);
        std::thread second([] {
          second_tid = static_cast<pid_t>(syscall(SYS_gettid));
          char byte = 0;
          (void)!read(start_second[0], &byte, 1);
          syscall(SYS_tgkill, getpid(), second_tid.load(), SIGSEGV);
          second_done = true;
        });
        while (second_tid.load() == 0) sched_yield();
        CrashHandlerOptions options;
        options.on_crash = [] {
          (void)!write(start_second[1], "x", 1);
          // Until the second thread sleeps in the handler, not in its read;
          // the backstop bounds the wait.
          for (;;) {
            const long number = SystemCallOf(second_tid.load());
            if (number == SYS_nanosleep || number == SYS_clock_nanosleep) return;
            sched_yield();
          }
        };
        InstallForTest(directory.path(), std::move(options));
        syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGSEGV);
        // Both crashes reached the handler found before ours.
        for (int i = 0; i < 2000 && !second_done.load(); ++i) usleep(10'000);
        if (!second_done.load()) {
          fprintf(stderr, "the second crash still waits\n");
          _exit(3);
        }
        second.join();
        _exit(recovered_crashes.load() == 2 ? 0 : 4);
      },
      testing::ExitedWithCode(0), kDumpWrittenPattern);
  EXPECT_TRUE(crash_testing::ReadOnlyDump(directory).complete);
}

// A crash passed on to a handler found before ours that lets the process go
// on: a later normal exit ends the process promptly with its own status,
// whether the crashed thread exits or another one (as the FUSE loop's
// thread does).  A hold that never ended would meet the alarm instead.
TEST(CrashDumpDeathTest, ANormalExitAfterARecoveredCrashEndsWithItsStatus) {
  for (const bool from_the_crashed_thread : {true, false}) {
    SCOPED_TRACE(from_the_crashed_thread ? "the crashed thread exits" : "another thread exits");
    DumpDirectory directory;
    EXPECT_EXIT(
        {
          struct sigaction earlier {};
          earlier.sa_handler = RecoveringHandler;
          sigemptyset(&earlier.sa_mask);
          sigaction(SIGSEGV, &earlier, nullptr);
          InstallForTest(directory.path());
          syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGSEGV);
          if (recovered_crashes.load() != 1) _exit(4);
          // The crash handler's backstop is disarmed by now.
          alarm(20);
          if (from_the_crashed_thread) {
            HoldExitWhileCrashHandled();
            _exit(7);
          }
          std::thread exiting([] {
            HoldExitWhileCrashHandled();
            _exit(7);
          });
          exiting.join();
          _exit(5);
        },
        testing::ExitedWithCode(7), kDumpWrittenPattern);
  }
}

// The handler found before ours that a crash is passed on to ends the
// process by the crash's signal, after a while: a thread released meanwhile
// (the crash callback's unmount ends the loop) stays held while that
// handler runs, and the signal ends the process, not the thread's clean
// exit.  The handler goes on only once the released thread sleeps in the
// hold.
std::atomic<pid_t> held_thread_tid{0};
void HandlerThatEndsTheProcessLater(int signal) {
  while (held_thread_tid.load() == 0) sched_yield();
  for (;;) {
    const long number = SystemCallOf(held_thread_tid.load());
    if (number == SYS_nanosleep || number == SYS_clock_nanosleep) break;
    sched_yield();
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  // Blocked while this handler runs: delivered when it returns.
  raise(signal);
}

TEST(CrashDumpDeathTest, AHandlerPassedOnToThatEndsTheProcessStillHoldsTheExit) {
  DumpDirectory directory;
  EXPECT_EXIT(
      {
        static int release[2];
        if (pipe(release) != 0) _exit(98);
        struct sigaction earlier {};
        earlier.sa_handler = HandlerThatEndsTheProcessLater;
        sigemptyset(&earlier.sa_mask);
        sigaction(SIGSEGV, &earlier, nullptr);
        static std::atomic<pid_t> loop_tid{0};
        std::thread loop([] {
          loop_tid = static_cast<pid_t>(syscall(SYS_gettid));
          char byte = 0;
          (void)!read(release[0], &byte, 1);
          held_thread_tid = static_cast<pid_t>(syscall(SYS_gettid));
          HoldExitWhileCrashHandled();
          _exit(0);
        });
        loop.detach();
        // Not before the thread waits in its read: a thread still starting
        // may hold an allocator lock, which the dumper (a fork of this
        // process) would then find held, and this test's support writer,
        // which allocates in the dumper, would wait for it until the time
        // limit.
        while (loop_tid.load() == 0 || SystemCallOf(loop_tid.load()) != SYS_read) sched_yield();
        CrashHandlerOptions options;
        options.on_crash = [] { (void)!write(release[1], "x", 1); };
        InstallForTest(directory.path(), std::move(options));
        crash_testing::CrashHere();
      },
      testing::KilledBySignal(SIGSEGV), kDumpWrittenPattern);
}

TEST(CrashDumpDeathTest, FaultInsideTheHandlerStillEndsTheProcess) {
  const struct {
    const char* what;
    void (*on_crash)();
    int signal;
  } kCases[] = {
      {"a fault", [] { crash_testing::CrashHere(); }, SIGSEGV},
      {"an abort", [] { abort(); }, SIGABRT},
      // Past its limit the backstop ends the process.
      {"a hang",
       [] {
         for (;;) pause();
       },
       SIGALRM},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    DumpDirectory directory;
    EXPECT_EXIT(
        {
          CrashHandlerOptions options;
          options.on_crash = c.on_crash;
          options.callback_time_limit_ms = 200;
          InstallForTest(directory.path(), std::move(options));
          crash_testing::CrashHere();
        },
        testing::KilledBySignal(c.signal), kDumpWrittenPattern);
    // The dump was complete before the callback ran.
    EXPECT_TRUE(crash_testing::ReadOnlyDump(directory).complete);
  }
}

// Allocations of the processes forked from `allocation_counter_owner`: its
// children (the dumper, the copier) and theirs (the renderers of the
// support part), counted in a file that they share.
struct ChildAllocations {
  std::atomic<int32_t> children;
  std::atomic<int32_t> renderers;
};
ChildAllocations* child_allocations = nullptr;
pid_t allocation_counter_owner = 0;

void CountChildAllocation(const volatile void* /*memory*/, size_t /*size*/) {
  if (child_allocations == nullptr || getpid() == allocation_counter_owner) return;
  std::atomic<int32_t>& count =
      getppid() == allocation_counter_owner ? child_allocations->children : child_allocations->renderers;
  count.fetch_add(1, std::memory_order_relaxed);
}
void IgnoreChildRelease(const volatile void* /*memory*/) {}

// A support section whose text must be allocated.
class AllocatedSection final : public crash_dumper::RenderedSections {
 public:
  size_t count() const override { return 1; }
  const char* name(size_t) const override { return "allocated"; }
  std::string Render(size_t) override { return std::string(1000, 'a'); }
};
AllocatedSection allocated_section;

// The dumper and the copier are forked from a crashed process whose other
// threads may hold the allocator's locks, which stay held in the children
// for ever: neither may allocate, also when the crash is handled on the
// thread's alternate signal stack and the dumper writes a support part
// (through a renderer, which does allocate).  (On the signal stack a
// sanitizer's clean-up of the stack before a call that never returns asks
// for the thread's attributes, and the C library allocates for them: a
// daemon's dump or copy hung so.)
TEST(CrashDumpDeathTest, TheDumperAndTheCopierOfACrashOnTheSignalStackAllocateNothing) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the allocation hooks are the address sanitizer's";
#else
  DumpDirectory directory;
  const std::string counter = directory.path() + "/child-allocations";
  EXPECT_EXIT(
      {
        const int fd = open(counter.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, sizeof(ChildAllocations)) != 0) _exit(98);
        void* shared =
            mmap(nullptr, sizeof(ChildAllocations), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (shared == MAP_FAILED) _exit(98);
        child_allocations = new (shared) ChildAllocations{};
        allocation_counter_owner = getpid();
        if (__sanitizer_install_malloc_and_free_hooks(&CountChildAllocation, &IgnoreChildRelease) == 0) _exit(98);
        CrashHandlerOptions options;
        options.write_support_sections = [](int out) {
          crash_dumper::WriteAll(out, "\n", 1);
          crash_dumper::WriteAll(out, cd::kSupportPartMarker, sizeof(cd::kSupportPartMarker) - 1);
          crash_dumper::WriteAll(out, "\n", 1);
          crash_dumper::WriteRenderedSections(out, &allocated_section, 1000,
                                              crash_dumper::CrashDumperDeadlineMs() - 100);
        };
        InstallForTest(directory.path(), std::move(options));
        // On this thread's alternate stack, which the installation made.
        crash_testing::CrashHere();
      },
      testing::KilledBySignal(SIGSEGV), kDumpWrittenPattern);
  const std::string count = crash_testing::ReadFile(counter);
  ASSERT_EQ(count.size(), sizeof(ChildAllocations));
  int32_t allocations[2] = {-1, -1};
  std::memcpy(allocations, count.data(), sizeof(allocations));
  EXPECT_EQ(allocations[0], 0) << "by the dumper or the copier";
  EXPECT_GT(allocations[1], 0) << "by the renderer: the hook did not see it";
  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  EXPECT_TRUE(dump.complete) << dump.problem;
  ASSERT_EQ(dump.sections.size(), 1u) << dump.support;
  EXPECT_EQ(dump.sections[0].content, std::string(1000, 'a'));
#endif
}

TEST(CrashDumpDeathTest, HangingDumperIsKilledAtTheLimit) {
  DumpDirectory directory;
  constexpr int64_t kLimitMs = 1500;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        CrashHandlerOptions options;
        // The support writer runs in the dumper: as if it met a lock that the
        // crashed thread holds.
        options.write_support_sections = [](int fd) {
          crash_testing::WriteSupportPart(fd, {{"before_the_hang", "x"}});
          for (;;) pause();
        };
        options.dump_time_limit_ms = kLimitMs;
        InstallForTest(directory.path(), std::move(options));
        crash_testing::CrashHere();
      },
      testing::KilledBySignal(SIGSEGV),
      "crash dump written to [^ ]+\\.dmp \\(support part cut short at the time limit\\)");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(kLimitMs));
  // Not the backstop's 10 s more: the dumper was killed at its own limit.
  EXPECT_LT(elapsed, std::chrono::milliseconds(kLimitMs + 8000));

  const cd::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  EXPECT_TRUE(dump.complete) << dump.problem;
  EXPECT_THAT(crash_testing::SectionNames(dump), testing::ElementsAre("before_the_hang"));
}

TEST(CrashDumpTest, OnDemandDumpHoldsEveryThreadAndLetsThemGoOn) {
  DumpDirectory directory;
  const std::string path = directory.path() + "/now.dmp";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The dump goes after what the file holds already.
  ASSERT_EQ(write(fd, "prefix", 6), 6);
  std::atomic<pid_t> support_thread{0};
  {
    crash_testing::ParkedThreads parked(3);
    const auto written = WriteDumpNow(fd, [&support_thread](int out) {
      support_thread = static_cast<pid_t>(syscall(SYS_gettid));
      crash_testing::WriteSupportPart(out, {{"on_demand", "yes"}});
    });
    ASSERT_TRUE(written.has_value()) << written.error();
    // ~ParkedThreads joins them: a thread left stopped would hang here.
  }
  close(fd);
  EXPECT_EQ(support_thread.load(), static_cast<pid_t>(syscall(SYS_gettid)));

  const std::string bytes = crash_testing::ReadFile(path);
  ASSERT_EQ(bytes.substr(0, 6), "prefix");
  const auto dump = cd::ParseCrashDump(std::string_view(bytes).substr(6));
  ASSERT_TRUE(dump.has_value()) << dump.error();
  ASSERT_TRUE(dump->complete) << dump->problem;
  EXPECT_EQ(dump->process.signal, 0);
  EXPECT_EQ(dump->process.pid, static_cast<uint32_t>(getpid()));
  ASSERT_FALSE(dump->threads.empty());
  const cd::ThreadDump& asking = dump->threads[0];
  EXPECT_EQ(asking.info.tid, static_cast<uint32_t>(syscall(SYS_gettid)));
  // getcontext keeps no whole floating-point state.
  EXPECT_EQ(asking.info.flags, cd::kDumpingThread | cd::kHasRegisters);
  for (int i = 0; i < 3; ++i) {
    const cd::ThreadDump* thread = crash_testing::FindThread(*dump, "parked-" + std::to_string(i));
    ASSERT_NE(thread, nullptr) << i;
    EXPECT_NE(thread->info.flags & cd::kHasRegisters, 0u);
    EXPECT_TRUE(crash_testing::StackHolds(*thread, crash_testing::kParkedCanary + i)) << i;
  }
  EXPECT_THAT(crash_testing::SectionNames(*dump), testing::ElementsAre("on_demand"));
}

TEST(CrashDumpTest, InstallationReplacesAndUninstallationRestoresTheHandlers) {
  DumpDirectory directory;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &before), 0);
  const CrashHandlerId id = InstallForTest(directory.path());
  EXPECT_TRUE(IsCrashHandlerInstalled());
  const std::string pending = PendingCrashDumpPath();
  EXPECT_EQ(std::filesystem::path(pending).parent_path(), directory.path());
  EXPECT_EQ(std::filesystem::path(pending).extension(), ".dmp");
  for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
    struct sigaction installed {};
    ASSERT_EQ(sigaction(signal, nullptr, &installed), 0);
    EXPECT_EQ(installed.sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK) << signal;
  }
  stack_t stack{};
  ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
  EXPECT_GE(stack.ss_size, 256u * 1024);

  UninstallCrashHandler(id);
  EXPECT_FALSE(IsCrashHandlerInstalled());
  EXPECT_EQ(PendingCrashDumpPath(), "");
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
  EXPECT_EQ(after.sa_flags, before.sa_flags);
  // Nothing was written.
  EXPECT_TRUE(directory.DumpFiles().empty());
}

// A program holds one installation while a library it calls makes its own:
// the newest living one handles crashes, whichever ends first, and the
// dispositions of before come back only with the last.
TEST(CrashDumpTest, InstallationsNestAndEndInAnyOrder) {
  DumpDirectory outer_directory;
  DumpDirectory inner_directory;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &before), 0);
  const auto parent = [](const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
  };
  for (const bool outer_ends_first : {false, true}) {
    SCOPED_TRACE(outer_ends_first ? "the outer one ends first" : "the inner one ends first");
    const CrashHandlerId outer = InstallForTest(outer_directory.path());
    EXPECT_EQ(parent(PendingCrashDumpPath()), outer_directory.path());
    const CrashHandlerId inner = InstallForTest(inner_directory.path());
    EXPECT_NE(inner, outer);
    EXPECT_EQ(parent(PendingCrashDumpPath()), inner_directory.path());

    UninstallCrashHandler(outer_ends_first ? outer : inner);
    ASSERT_TRUE(IsCrashHandlerInstalled());
    EXPECT_EQ(parent(PendingCrashDumpPath()),
              outer_ends_first ? inner_directory.path() : outer_directory.path());
    struct sigaction between {};
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &between), 0);
    EXPECT_NE(between.sa_sigaction, before.sa_sigaction);
    // Ending one twice changes nothing.
    UninstallCrashHandler(outer_ends_first ? outer : inner);
    EXPECT_TRUE(IsCrashHandlerInstalled());

    UninstallCrashHandler(outer_ends_first ? inner : outer);
    EXPECT_FALSE(IsCrashHandlerInstalled());
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &after), 0);
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
  }
}

}  // namespace
}  // namespace velmora
