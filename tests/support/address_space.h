#pragma once

// Limits the process's address space to what it maps now plus `extra`
// bytes, as batch schedulers do with "ulimit -v": an allocation beyond that
// fails instead of succeeding.  For death-test children only (the limit
// stays for the rest of the process).  True when the limit was set.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace velmora::testing_support {

inline bool LimitAddressSpaceToCurrentPlus(uint64_t extra) {
  // The first field of statm: the pages mapped now.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return false;
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max =
      pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + extra;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace velmora::testing_support
