#pragma once

// Binding benchmark threads to processors.  A blocking round trip between
// two threads that share a processor costs a fifth of one between two
// processors on this kind of machine (a thread woken on an idle processor
// waits for it to wake), and the scheduler settles each pair of threads
// where it happens to: baselines left free differ by that much for no
// difference in their code.  Benchmarks that compare such pairs bind them.
#include <sched.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/logging.h"

namespace velmora::bench_support {

// The processors the calling thread may run on, in order.
inline std::vector<int> AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> processors;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
  }
  return processors;
}

inline cpu_set_t ProcessorSet(const std::vector<int>& processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : processors) CPU_SET(cpu, &set);
  return set;
}

// Binds the calling thread to `processors` for the binding's life; threads
// started meanwhile inherit the binding and keep it.
class ProcessorBinding {
 public:
  explicit ProcessorBinding(const std::vector<int>& processors) {
    CPU_ZERO(&before_);
    CHECK(::sched_getaffinity(0, sizeof before_, &before_) == 0);
    const cpu_set_t set = ProcessorSet(processors);
    CHECK(::sched_setaffinity(0, sizeof set, &set) == 0) << "binding to the benchmark's processors";
  }
  ~ProcessorBinding() { ::sched_setaffinity(0, sizeof before_, &before_); }
  ProcessorBinding(const ProcessorBinding&) = delete;
  ProcessorBinding& operator=(const ProcessorBinding&) = delete;

 private:
  cpu_set_t before_;
};

// Binds the process's threads whose names start with one of `prefixes` to
// `processors`; returns how many it bound.
inline int BindNamedThreads(const std::vector<std::string>& prefixes, const std::vector<int>& processors) {
  const cpu_set_t set = ProcessorSet(processors);
  int bound = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    for (const std::string& prefix : prefixes) {
      if (!name.starts_with(prefix)) continue;
      const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      if (::sched_setaffinity(tid, sizeof set, &set) == 0) ++bound;
      break;
    }
  }
  return bound;
}

}  // namespace velmora::bench_support
