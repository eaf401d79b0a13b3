/*
 * Checks that ScopedCleanup runs its action once, on normal exit or exception, and refuses an
 * empty function.
 */
#include "base/scope_exit.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ScopedCleanupTest, RunsOnEveryWayOutAndRefusesAnEmptyAction) {
  int runs = 0;
  {
    ScopedCleanup cleanup([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);

  try {
    ScopedCleanup cleanup([&] { ++runs; });
    throw std::runtime_error("leave by exception");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);

  // The constructor throws, so no destructor runs to call the empty function.
  EXPECT_THROW(ScopedCleanup(std::function<void()>()), std::bad_function_call);
}

}  // namespace
}  // namespace velmora
