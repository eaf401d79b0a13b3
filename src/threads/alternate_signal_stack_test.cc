#include "threads/alternate_signal_stack.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace velmora {
namespace {

stack_t CurrentSignalStack() {
  stack_t stack{};
  EXPECT_EQ(sigaltstack(nullptr, &stack), 0);
  return stack;
}

std::atomic<uintptr_t> handler_local_address{0};

void NoteWhereTheHandlerRuns(int) {
  volatile char local = 0;
  handler_local_address = reinterpret_cast<uintptr_t>(&local);
}

// Reports the thread's signal stack after every other thread-local object
// constructed later is gone, as at thread exit.
struct ExitProbe {
  stack_t* seen = nullptr;
  ~ExitProbe() {
    if (seen != nullptr) *seen = CurrentSignalStack();
  }
};
thread_local ExitProbe exit_probe;

TEST(AlternateSignalStackTest, ReplacesASmallerStackAndPutsItBackAtThreadExit) {
  stack_t before{};
  stack_t at_exit{};
  std::thread([&] {
    exit_probe.seen = &at_exit;  // constructed before ours: destroyed after it
    // None, or the sanitizer's smaller one (which it releases itself at
    // thread exit, and so must find installed again).
    before = CurrentSignalStack();
    ASSERT_TRUE((before.ss_flags & SS_DISABLE) != 0 || before.ss_size < kAlternateSignalStackSize);

    EnsureAlternateSignalStack();
    const stack_t installed = CurrentSignalStack();
    EXPECT_EQ(installed.ss_flags, 0);
    EXPECT_EQ(installed.ss_size, kAlternateSignalStackSize);
    EnsureAlternateSignalStack();
    EXPECT_EQ(CurrentSignalStack().ss_sp, installed.ss_sp);

    // A handler asking for it runs on it.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = NoteWhereTheHandlerRuns;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    raise(SIGUSR2);
    sigaction(SIGUSR2, &previous, nullptr);
    const uintptr_t base = reinterpret_cast<uintptr_t>(installed.ss_sp);
    EXPECT_GE(handler_local_address.load(), base);
    EXPECT_LT(handler_local_address.load(), base + installed.ss_size);
  }).join();
  EXPECT_EQ(at_exit.ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
  if ((before.ss_flags & SS_DISABLE) == 0) {
    EXPECT_EQ(at_exit.ss_sp, before.ss_sp);
    EXPECT_EQ(at_exit.ss_size, before.ss_size);
  }
}

TEST(AlternateSignalStackTest, KeepsAStackThatIsLargeEnough) {
  std::vector<char> large(2 * kAlternateSignalStackSize);
  std::thread([&] {
    stack_t given{};
    given.ss_sp = large.data();
    given.ss_size = large.size();
    stack_t previous{};
    ASSERT_EQ(sigaltstack(&given, &previous), 0);
    EnsureAlternateSignalStack();
    EXPECT_EQ(CurrentSignalStack().ss_sp, static_cast<void*>(large.data()));
    previous.ss_flags &= SS_DISABLE;
    sigaltstack(&previous, nullptr);
  }).join();
}

}  // namespace
}  // namespace velmora
