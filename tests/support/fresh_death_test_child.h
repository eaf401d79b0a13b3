#pragma once

// Death test statements fork while the process has a single thread
// (tests/support/test_main.cc), and a forked child holds whatever earlier
// tests of the process left behind: a thread's hash, a warning given once,
// a count logged every hundredth time, queued log entries.  A test that
// checks what must be the first of its kind in a process asks for a
// re-executed child instead, which starts afresh from main:
//
//   ScopedFreshDeathTestChild fresh;
//   EXPECT_EXIT({ ... }, ::testing::ExitedWithCode(0), "...");
//
// Thread safety: set and read on the test's thread.

namespace velmora::testing_support {

// Defined by the test binaries' main.
void SetFreshDeathTestChild(bool fresh);

class ScopedFreshDeathTestChild {
 public:
  ScopedFreshDeathTestChild() { SetFreshDeathTestChild(true); }
  ~ScopedFreshDeathTestChild() { SetFreshDeathTestChild(false); }
  ScopedFreshDeathTestChild(const ScopedFreshDeathTestChild&) = delete;
  ScopedFreshDeathTestChild& operator=(const ScopedFreshDeathTestChild&) = delete;
};

}  // namespace velmora::testing_support
