/*
 * Reports what the process may use and what surrounds it: memory limits, CPU affinity, another
 * process's environment and the distribution name. The functions that read files take their paths
 * from one mutex-guarded object, which SetSystemFilePaths can swap at run time. The affinity
 * functions share a set size that is probed on first use and then kept. Where a limit, CPU list or
 * name cannot be read, the answer is a fallback: no limit, all online CPUs or a default text.
 */
#include "base/system.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "base/text.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Below this a process cannot hold even its own buffers comfortably.
constexpr int64_t kMinRecommendedMemory = 83'886'080;  // 80 MiB
constexpr int32_t kMaxCpuSetSearch = 8192;

struct PathSettings {
  Mutex mutex;
  SystemFilePaths paths GUARDED_BY(mutex);
};

PathSettings& GetPathSettings() {
  // Never deleted, so the mutex and paths stay valid for threads that still run during static
  // destruction.
  static PathSettings* const settings = new PathSettings;
  return *settings;
}

int32_t OnlineCpuCount() {
  // Read once; CPUs going online or offline later do not change the count.
  static const int32_t count = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  return count;
}

// The fallback of GetCpuSet: numbers 0 to count - 1, without regard to the thread's affinity.
std::vector<int32_t> AllOnlineCpus() {
  std::vector<int32_t> cpus;
  for (int32_t cpu = 0; cpu < OnlineCpuCount(); ++cpu) {
    cpus.push_back(cpu);
  }
  return cpus;
}

// A zeroed CPU set for `count` CPUs, freed when it goes out of scope.
class CpuSet {
 public:
  // CPU_ALLOC_SIZE is in bytes and rounds up to whole words, so a set for 1 CPU has 8 bytes and
  // room for 64. The allocation may fail: check ok() before using get().
  explicit CpuSet(int32_t count) : set_(CPU_ALLOC(count)), size_(CPU_ALLOC_SIZE(count)) {
    if (set_ != nullptr) {
      CPU_ZERO_S(size_, set_);
    }
  }
  ~CpuSet() {
    if (set_ != nullptr) {
      CPU_FREE(set_);
    }
  }
  CpuSet(const CpuSet&) = delete;
  CpuSet& operator=(const CpuSet&) = delete;

  bool ok() const { return set_ != nullptr; }
  cpu_set_t* get() { return set_; }
  size_t size() const { return size_; }

 private:
  cpu_set_t* const set_;
  const size_t size_;
};

}  // namespace

namespace internal {

SystemFilePaths GetSystemFilePaths() {
  PathSettings& settings = GetPathSettings();
  MutexLock lock(&settings.mutex);
  // Returns a copy, so callers use the paths without holding the lock.
  return settings.paths;
}

SystemFilePaths SetSystemFilePaths(SystemFilePaths paths) {
  PathSettings& settings = GetPathSettings();
  MutexLock lock(&settings.mutex);
  // The swap leaves the previous paths in the parameter; the caller gets them back and can restore
  // them later.
  std::swap(settings.paths, paths);
  return paths;
}

}  // namespace internal

int64_t GetCgroupMemoryLimit() {
  const std::string path = internal::GetSystemFilePaths().cgroup_memory_limit;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Hosts without the version 1 memory controller have no such file: that
    // is no limit, not a problem worth a message.
    const int error = errno;
    if (error != ENOENT) {
      LOG(WARNING) << "Could not determine memory limit in cgroup: " << ErrnoToString(error);
    }
    return kNoMemoryLimit;
  }
  char buffer[4097] = {};
  // Reads one byte less than the buffer holds, so the text stays NUL-terminated for stoll.
  const ssize_t read_bytes = read(fd, buffer, 4096);
  close(fd);
  // An empty or failed read is caught first, which keeps the index from being negative. Text
  // without a final newline is not taken as a limit.
  if (read_bytes <= 0 || buffer[read_bytes - 1] != '\n') {
    return kNoMemoryLimit;
  }
  int64_t limit;
  try {
    // stoll stops at the newline; it throws for text without a leading number or a value beyond 64
    // bits.
    limit = std::stoll(buffer);
  } catch (const std::exception&) {
    LOG(ERROR) << "Cannot convert cgroup memory limit " << buffer;
    return kNoMemoryLimit;
  }
  // A low limit only causes a warning and is still returned. The constant fits 32 bits, so the
  // cast in the message loses nothing.
  if (limit < kMinRecommendedMemory) {
    LOG(WARNING) << "The cgroup this program belongs to has " << FormatByteSizeSigned(limit, 2)
                 << " of memory configured. "
                 << "Please make sure to configure at least "
                 << FormatByteSizeInt32(static_cast<int32_t>(kMinRecommendedMemory), 0);
  }
  return limit;
}

int64_t GetMemoryLimitBytes() {
  // Multiplied in 64 bits: 4'194'304 pages of 4096 bytes are 17'179'869'184 bytes, too many for
  // 32.
  const int64_t physical =
      static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  return std::min(physical, GetCgroupMemoryLimit());
}

std::vector<std::string> GetProcessEnvironment(int32_t pid, const std::vector<std::string>& names) {
  const std::string path =
      internal::GetSystemFilePaths().proc + "/" + std::to_string(pid) + "/environ";
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    LOG(WARNING) << "Unable to open " << path;
    return {};
  }
  // values[i] belongs to names[i]. A variable that is not found stays empty, just like one set to
  // nothing; a file that cannot be opened gives an empty vector instead.
  std::vector<std::string> values(names.size());
  std::string entry;
  // Entries in environ end with NUL, not with a newline, so a value may itself contain newlines.
  while (std::getline(in, entry, '\0')) {
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      // "NAME=value": a longer name that merely starts with NAME is another
      // variable.
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        values[i] = entry.substr(name.size() + 1);
        // Leaves only the loop over names: a name listed twice fills its first slot only, while a
        // variable that occurs twice in the file keeps its last value.
        break;
      }
    }
  }
  return values;
}

int32_t KillProcess(int32_t pid) {
  // Tested before the range check, so a process that is itself pid 1 gets 95 here rather than
  // EINVAL.
  if (pid == getpid()) {
    return 95;
  }
  // kill() reads 0 as our own process group and -1 as every process we may
  // signal, and 1 is init: none of them is "another process".
  if (pid <= 1) {
    LOG(ERROR) << "Refusing to kill process " << pid << ": " << ErrnoToString(EINVAL);
    return EINVAL;
  }
  // SIGTERM is a request: 0 means that it was sent, not that the process has ended.
  const int result = kill(pid, SIGTERM);
  if (result == -1) {
    LOG(ERROR) << "Could not kill process " << pid << ": " << ErrnoToString(errno);
    return -1;
  }
  return result;
}

std::string ReadOsReleasePrettyName(const char* default_text) {
  std::string result = default_text;
  const std::string path = internal::GetSystemFilePaths().os_release;
  std::ifstream in(path);
  if (!in.is_open()) {
    return result;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("PRETTY_NAME") == std::string::npos) {
      continue;
    }
    // Empty pieces must be kept: PRETTY_NAME="Some Linux" splits into the name with its equals
    // sign, the value and an empty tail, which makes three. An unquoted value gives one piece, so
    // the default stays.
    const std::vector<std::string> pieces = SplitString(line, "\"", /*skip_empty=*/false);
    if (pieces.size() == 3) {
      result = pieces[1];
    } else {
      LOG(WARNING) << "Unexpected format of " << path << ": " << line;
    }
    // Only the first matching line counts, even when its format was unexpected.
    break;
  }
  return result;
}

std::string GetLinuxDistribution() {
  std::string name = ReadOsReleasePrettyName("Linux");
  // The default doubles as the sign of failure, so a file that really says "Linux" is logged too.
  if (name == "Linux") {
    LOG(WARNING) << "Unable to determine Linux distribution";
  }
  return name;
}

int32_t FindCpuSetSize() {
  const int32_t online = OnlineCpuCount();
  {
    CpuSet set(online);
    if (set.ok()) {
      if (sched_getaffinity(0, set.size(), set.get()) != -1) {
        return online;
      }
    } else {
      LOG(ERROR) << "Failed to initialize cpuset for " << online << " number of CPUs";
    }
  }
  // The kernel refuses sets smaller than its own CPU mask: find the smallest
  // size it takes.
  for (int32_t count = 1; count <= kMaxCpuSetSearch; ++count) {
    CpuSet set(count);
    if (!set.ok()) {
      LOG(ERROR) << "Failed to initialize cpuset for " << count << " number of CPUs";
      continue;
    }
    if (sched_getaffinity(0, set.size(), set.get()) != -1) {
      // Sizes grow by 64-bit words, so counts 1 to 64 try the same set. If the kernel needs 128
      // bits, the first success is at 65, whose set has 16 bytes.
      return count;
    }
  }
  LOG(ERROR) << "Failed to find a CPU set which works for sched_getaffinity()";
  return online;
}

int32_t GetCpuSetSize() {
  // The probe runs once, on first use; concurrent first callers wait for it.
  static const int32_t size = FindCpuSetSize();
  return size;
}

std::vector<int32_t> GetCpuSet() {
  const int32_t set_size = GetCpuSetSize();
  CpuSet set(set_size);
  if (!set.ok()) {
    LOG(ERROR) << "Failed to initialize cpuset";
    return AllOnlineCpus();
  }
  if (sched_getaffinity(0, set.size(), set.get()) != 0) {
    LOG(ERROR) << "Failed to call sched_getaffinity(): " << ErrnoToString(errno);
    return AllOnlineCpus();
  }
  // Every bit of the allocated set, not only the first set_size: with CPUs
  // taken offline, online CPU numbers reach beyond the online count.
  std::vector<int32_t> cpus;
  // size() is in bytes. A set size of 4 still allocates 8 bytes, so 64 bits are checked and CPU 5
  // is found.
  const int32_t bits = static_cast<int32_t>(set.size() * 8);
  for (int32_t cpu = 0; cpu < bits; ++cpu) {
    if (CPU_ISSET_S(cpu, set.size(), set.get())) {
      cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) {
    return AllOnlineCpus();
  }
  return cpus;
}

// Counts the CPUs open to the calling thread, not those installed: a thread bound to 2 of 8 gets
// 2.
int32_t GetNumberOfCpus() { return static_cast<int32_t>(GetCpuSet().size()); }

bool SetCpuAffinity(int32_t cpu) { return SetCpuAffinity(std::vector<int32_t>{cpu}); }

bool SetCpuAffinity(const std::vector<int32_t>& cpus) {
  CpuSet set(GetCpuSetSize());
  if (!set.ok()) {
    return false;
  }
  for (const int32_t cpu : cpus) {
    // CPU_SET_S ignores numbers outside the allocated set.
    CPU_SET_S(cpu, set.size(), set.get());
  }
  // Replaces the calling thread's mask (pid 0). An empty list leaves no bit set, which the kernel
  // refuses, so the result is false.
  return sched_setaffinity(0, set.size(), set.get()) == 0;
}

}  // namespace velmora
