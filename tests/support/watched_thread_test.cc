// The watched test thread: what its body throws is one failure of the test
// that runs it, wherever the thread is joined, and the test program goes on.

#include "tests/support/watched_thread.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::testing_support {
namespace {

TEST(WatchedThreadTest, WhatTheBodyThrowsIsOneFailureWhereverTheThreadIsJoined) {
  // Joined by the test: Join says so, and the failure names the throw.
  EXPECT_NONFATAL_FAILURE(
      {
        WatchedThread thread([] { throw std::runtime_error("Could not acquire lease"); });
        EXPECT_FALSE(thread.Join());
      },
      "the watched thread threw: Could not acquire lease");
  // Joined by the destructor, as when a failed assertion returns early.
  EXPECT_NONFATAL_FAILURE(
      { WatchedThread thread([] { throw std::runtime_error("lost on the way out"); }); },
      "the watched thread threw: lost on the way out");
  EXPECT_NONFATAL_FAILURE({ WatchedThread thread([] { throw 7; }); }, "not a std::exception");
  // A body that returns is no failure, and a second Join gives the same.
  WatchedThread returned([] {});
  EXPECT_TRUE(returned.Join());
  EXPECT_TRUE(returned.Join());
}

}  // namespace
}  // namespace velmora::testing_support
