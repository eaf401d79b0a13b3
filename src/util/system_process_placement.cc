#include "util/system_process_placement.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <random>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "util/dynamic_library.h"
#include "util/logging.h"

// libnuma's CPU mask, declared as the library declares it (a struct of the
// global namespace), so that the entry points are called through their own
// type; only libnuma looks inside.
struct bitmask;

namespace velmora {

namespace {

GlobalConstant<bool> disable_process_placement(
    "disable_process_placement", false,
    "Disable a heuristic to place the processes on the machine");
GlobalConstant<int32_t> process_placement_pinning_min_cpus(
    "process_placement_pinning_min_cpus", 6,
    "Enable CPU pinning only if more than this number of CPUs per NUMA node are available.");
GlobalConstant<int32_t> process_placement_rtprio(
    "process_placement_rtprio", 0, "Set RT priority. When set to 0 we don't use RT at all.");
GlobalConstant<int32_t> process_placement_nice(
    "process_placement_nice", 0,
    "Set nice level. When set to 0 we don't use niceness level. This is also used if RT is not "
    "usable.");
GlobalConstant<std::string> process_placement_numa_library(
    "process_placement_numa_library", "libnuma.so.1",
    "Name of the libnuma library used for process placement");
GlobalConstant<int32_t> numa_node(
    "numa_node", -1,
    "Pins all processes of this mount process to the specific NUMA node. The default is -1 "
    "which means it is randomly selected.");

std::atomic<internal::OnlineCpuCountFunction> online_cpu_count{nullptr};

// The online CPUs, or what a test installed.
int PlacementCpuCount() {
  const internal::OnlineCpuCountFunction function = online_cpu_count.load();
  return function != nullptr ? function() : get_nprocs();
}

using NumaBitmask = ::bitmask;

// The CPUs the process was started on, ascending: the set of a taskset, a
// cgroup's cpuset or a container, which the placement chooses within.
std::vector<int32_t> InheritedCpus() {
  for (int32_t capacity = CPU_SETSIZE;; capacity *= 2) {
    cpu_set_t* set = CPU_ALLOC(capacity);
    if (set == nullptr) throw std::bad_alloc();
    const ScopeExit free_set([set] { CPU_FREE(set); });
    const size_t size = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      std::vector<int32_t> cpus;
      for (int32_t cpu = 0; cpu < capacity; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
      }
      return cpus;
    }
    // EINVAL: the kernel's mask is wider than this set.
    if (errno != EINVAL || capacity > (1 << 20)) {
      throw std::runtime_error("Cannot read the CPU affinity: " + ErrnoToString(errno));
    }
  }
}

// Applies exactly `cpus` to the calling thread; false with errno set.
bool SetAffinity(const std::vector<int32_t>& cpus) {
  const int32_t capacity = std::max<int32_t>(cpus.empty() ? 1 : cpus.back() + 1, CPU_SETSIZE);
  cpu_set_t* set = CPU_ALLOC(capacity);
  if (set == nullptr) throw std::bad_alloc();
  const ScopeExit free_set([set] { CPU_FREE(set); });
  const size_t size = CPU_ALLOC_SIZE(capacity);
  CPU_ZERO_S(size, set);
  for (const int32_t cpu : cpus) CPU_SET_S(cpu, size, set);
  return sched_setaffinity(0, size, set) == 0;
}

// The CPUs the placement may choose from: those it was started on.  A
// process started unrestricted has every online CPU, and then chooses as if
// there were no set.
struct CpuChoice {
  std::vector<int32_t> inherited;
  // What the branches compare: the online CPUs, or fewer when the process
  // was started inside a set.
  int32_t usable = 0;
};

CpuChoice ReadCpuChoice() {
  CpuChoice choice{.inherited = InheritedCpus()};
  choice.usable = std::min(PlacementCpuCount(), static_cast<int32_t>(choice.inherited.size()));
  return choice;
}

// Resolves one libnuma entry point by name, as the type the caller expects.
template <typename Function>
Function* NumaFunction(DynamicLibrary* numa, const char* name) {
  return reinterpret_cast<Function*>(numa->Resolve(name));
}

// Each entry point is looked up just before its one call, so a library
// without the later ones still gets as far as it can.
void PinToNumaNode(DynamicLibrary* numa, int32_t nodes, const CpuChoice& choice) {
  int32_t node = numa_node.Get();
  if (node < 0) {
    // Each mount process draws for itself, so that the clients of one host
    // spread over its nodes.
    std::random_device seed;
    node = static_cast<int32_t>(std::uniform_int_distribution<int32_t>(0, nodes - 1)(seed));
  }
  LOG(INFO) << "OptimizeSystemPlacement: Limiting client to NUMA node " << node << ". "
            << "You can disable it by adding "
            << "--disable_process_placement=1 to the commandline.";
  NumaBitmask* mask = NumaFunction<NumaBitmask*()>(numa, "numa_allocate_cpumask")();
  NumaFunction<int(int, NumaBitmask*)>(numa, "numa_node_to_cpus")(node, mask);
  NumaFunction<int(int, NumaBitmask*)>(numa, "numa_sched_setaffinity")(0, mask);
  NumaFunction<void(NumaBitmask*)>(numa, "numa_bitmask_free")(mask);
  // The node's CPUs that the process was started on: libnuma sets the whole
  // node, which may reach beyond a set the process was started in.  A node
  // with none of them leaves the process where it was.
  const std::vector<int32_t> node_cpus = InheritedCpus();
  std::vector<int32_t> kept;
  std::set_intersection(node_cpus.begin(), node_cpus.end(), choice.inherited.begin(),
                        choice.inherited.end(), std::back_inserter(kept));
  if (kept.empty()) {
    LOG(INFO) << "OptimizeSystemPlacement: NUMA node " << node
              << " has none of the CPUs the client was started on; keeping those.";
    kept = choice.inherited;
  }
  if (kept != node_cpus && !SetAffinity(kept)) {
    LOG(ERROR) << "Failed to keep the client to the CPUs it was started on "
               << ErrnoToString(errno);
  }

  // Only positive settings count here.
  const int32_t rtprio = process_placement_rtprio.Get();
  if (rtprio > 0 && SetRoundRobinPriority(rtprio)) return;
  const int32_t nice = process_placement_nice.Get();
  if (nice > 0) SetNicePriority(nice);
}

void LimitToLeadingCpus(const CpuChoice& choice) {
  const int32_t cpus = choice.usable;
  const int32_t count = CpuLimitCount(cpus);
  if (count < 1) {
    // Only a lowered "process_placement_pinning_min_cpus" gets here with one
    // or two CPUs: there is nothing to give up.
    LOG(INFO) << "OptimizeSystemPlacement: not limiting the client to fewer CPUs, " << cpus
              << " CPUs online leave none to spare.";
  } else {
    // The leading CPUs of those it was started on: a process started inside
    // a set of CPUs (taskset, a cgroup's cpuset, a container) stays inside
    // it.  Started unrestricted, these are CPUs 0 to count - 1.
    const std::vector<int32_t> leading(choice.inherited.begin(),
                                       choice.inherited.begin() + count);
    if (!SetAffinity(leading)) {
      LOG(ERROR) << "Failed to limit number of used CPUs to " << count << " "
                 << ErrnoToString(errno);
      return;
    }
  }
  const int32_t rtprio = process_placement_rtprio.Get();
  if (rtprio != 0 && SetRoundRobinPriority(rtprio)) return;
  SetNicePriority(process_placement_nice.Get());
}

}  // namespace

int32_t CpuLimitCount(int32_t online_cpus) {
  return std::min((2 * online_cpus + 1) / 3, online_cpus - 2);
}

bool SetRoundRobinPriority(int priority) {
  struct sched_param parameters {};
  parameters.sched_priority = priority;
  if (sched_setscheduler(0, SCHED_RR, &parameters) != 0) {
    LOG(WARNING) << "Failed to change priority to round robin " << ErrnoToString(errno)
                 << ". Please make sure that cpu.rt_runtime_us is set in all cgroups.";
    return false;
  }
  return true;
}

void SetNicePriority(int nice) {
  if (setpriority(PRIO_PROCESS, 0, nice) != 0) {
    LOG(WARNING) << "Failed to change fair priority to " << nice << ": " << ErrnoToString(errno);
  }
}

void OptimizeSystemPlacement() {
  if (disable_process_placement.Get()) return;
  try {
    DynamicLibrary numa(process_placement_numa_library.Get().c_str());
    const CpuChoice choice = ReadCpuChoice();
    const int32_t cpus = choice.usable;
    const int32_t nodes = NumaFunction<int()>(&numa, "numa_num_configured_nodes")();
    const int32_t min_cpus = process_placement_pinning_min_cpus.Get();
    if (nodes > 1 && cpus / nodes >= min_cpus) {
      PinToNumaNode(&numa, nodes, choice);
    } else if (nodes <= 1 && cpus >= min_cpus) {
      LimitToLeadingCpus(choice);
    } else {
      SetNicePriority(process_placement_nice.Get());
    }
  } catch (const std::exception& error) {
    LOG(INFO) << "Failed to optimize process placement, continuing without it: " << error.what();
  }
}

namespace internal {
OnlineCpuCountFunction SetOnlineCpuCountForTesting(OnlineCpuCountFunction function) {
  return online_cpu_count.exchange(function);
}
}  // namespace internal

}  // namespace velmora
