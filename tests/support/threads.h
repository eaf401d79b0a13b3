#pragma once

// Helpers for tests of threads, pools and timers.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/global_constant.h"

namespace velmora {

// The calling thread's name as the kernel shows it.
inline std::string ThreadNameFromProc() {
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Sizes the default timer wheel's pools down to what a test needs.
inline void LowerTimerPools() {
  ASSERT_TRUE(SetGlobalConstant("threads.timer", "2"));
  ASSERT_TRUE(SetGlobalConstant("threads.nbtimer", "1"));
}

}  // namespace velmora
