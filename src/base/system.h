#pragma once

// Facts about the machine and the process, read from the running Linux
// system, and two small actions on processes and threads.  None of these
// functions throws: trouble is logged and a fallback value returned (no
// memory limit, empty values, "Linux", all online CPUs), so callers need no
// error handling of their own.  All are reentrant.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velmora {

// "No memory limit".
constexpr int64_t kNoMemoryLimit = std::numeric_limits<int64_t>::max();

// Physical memory, capped by the cgroup memory limit.  Reads the limit again
// on every call.
int64_t GetMemoryLimitBytes();
// The memory limit of the process's cgroup (version 1 memory controller), or
// kNoMemoryLimit when there is none or it cannot be read.
int64_t GetCgroupMemoryLimit();

// The values of `names` in the environment of process `pid`, in the order of
// `names` ("" for a name that is not set); an empty vector when the
// environment cannot be read.
std::vector<std::string> GetProcessEnvironment(int32_t pid, const std::vector<std::string>& names);

// Sends SIGTERM to `pid` without waiting for it to end.  Returns 0 on
// success, -1 when kill() fails, 95 for the own pid and 22 (EINVAL) for a pid
// of 1 or less; the last two send nothing.
int32_t KillProcess(int32_t pid);

// The distribution's display name from the os-release file, or "Linux".
std::string GetLinuxDistribution();
// The PRETTY_NAME value of the os-release file, or `default_text`.
std::string ReadOsReleasePrettyName(const char* default_text);

// The CPUs the calling thread may run on, ascending; all online CPUs when
// the kernel cannot tell.
std::vector<int32_t> GetCpuSet();
// The number of entries of GetCpuSet (asks the kernel on every call).
int32_t GetNumberOfCpus();
// A CPU count whose CPU-set size sched_getaffinity accepts; computed once.
int32_t GetCpuSetSize();
int32_t FindCpuSetSize();
// Pins the calling thread; CPU numbers beyond the set size are ignored.
// True when sched_setaffinity succeeded.
bool SetCpuAffinity(int32_t cpu);
bool SetCpuAffinity(const std::vector<int32_t>& cpus);

// Where the functions above read the running system.  Tests point these at
// fixtures; the cgroup version 1 file, for one, is absent on version 2 hosts.
struct SystemFilePaths {
  std::string cgroup_memory_limit = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
  // The directory holding <pid>/environ.
  std::string proc = "/proc";
  std::string os_release = "/etc/os-release";
};

namespace internal {
SystemFilePaths GetSystemFilePaths();
// Installs `paths` and returns the previous ones.
SystemFilePaths SetSystemFilePaths(SystemFilePaths paths);
}  // namespace internal

}  // namespace velmora
