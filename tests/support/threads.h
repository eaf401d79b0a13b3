#pragma once

// Helpers for tests of threads, pools and timers.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/global_constant.h"

namespace velmora {

// The calling thread's name as the kernel shows it.
inline std::string ThreadNameFromProc() {
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The names of the process's threads as the kernel shows them.
inline std::vector<std::string> ProcessThreadNames() {
  std::vector<std::string> names;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.push_back(name);
    }
    closedir(tasks);
  }
  return names;
}

// Sizes the default timer wheel's pools down to what a test needs.
inline void LowerTimerPools() {
  ASSERT_TRUE(SetGlobalConstant("threads.timer", "2"));
  ASSERT_TRUE(SetGlobalConstant("threads.nbtimer", "1"));
}

}  // namespace velmora
