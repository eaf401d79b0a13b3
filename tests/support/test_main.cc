// The main function of every test binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Our processes are threaded (pools, timers): fork-and-exec death tests
  // avoid forking a process whose other threads hold locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
