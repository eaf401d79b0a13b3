// A stand-in for libnuma with the five entry points process placement uses,
// over NUMA nodes that the test describes in its environment, read at each
// call:
//
//   VELMORA_TEST_NUMA_NODES  the number of nodes (2 when unset)
//   VELMORA_TEST_NUMA_CPUS   the CPUs of each node: nodes separated by ';',
//                            CPUs by ',' ("0,1;2,3"); a node not listed has none
//
// Loading it sets VELMORA_TEST_NUMA_LOADED=1 in the process's environment,
// so a test can tell whether the library was opened at all.  Built with
// VELMORA_TEST_NUMA_WITHOUT_CPUMASK it lacks numa_allocate_cpumask.
#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Environment(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// The CPU list of `node` from VELMORA_TEST_NUMA_CPUS.
std::string NodeCpuList(int node) {
  const std::string nodes = Environment("VELMORA_TEST_NUMA_CPUS");
  size_t start = 0;
  for (int i = 0; i < node; ++i) {
    start = nodes.find(';', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return nodes.substr(start, nodes.find(';', start) - start);
}

__attribute__((constructor)) void MarkLoaded() { setenv("VELMORA_TEST_NUMA_LOADED", "1", 1); }

}  // namespace

extern "C" {

struct bitmask {
  cpu_set_t cpus;
};

int numa_num_configured_nodes() {
  const std::string nodes = Environment("VELMORA_TEST_NUMA_NODES");
  return nodes.empty() ? 2 : atoi(nodes.c_str());
}

#ifndef VELMORA_TEST_NUMA_WITHOUT_CPUMASK
struct bitmask* numa_allocate_cpumask() {
  auto* mask = new bitmask;
  CPU_ZERO(&mask->cpus);
  return mask;
}
#endif

int numa_node_to_cpus(int node, struct bitmask* mask) {
  CPU_ZERO(&mask->cpus);
  const std::string list = NodeCpuList(node);
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    CPU_SET(atoi(list.substr(start, end - start).c_str()), &mask->cpus);
    start = end + 1;
  }
  return 0;
}

int numa_sched_setaffinity(pid_t pid, struct bitmask* mask) {
  return sched_setaffinity(pid, sizeof(mask->cpus), &mask->cpus);
}

void numa_bitmask_free(struct bitmask* mask) { delete mask; }

}  // extern "C"
