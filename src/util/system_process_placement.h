#pragma once

// Placing the mount program on the machine once at start-up: on a machine
// with several NUMA nodes and enough CPUs per node the process binds itself
// to one node; on a single node with enough CPUs it keeps to a leading share
// of them; then (or alone) it applies the configured scheduling priority.
//
// NUMA facts come from libnuma, which is not linked: OptimizeSystemPlacement
// opens the library named by "process_placement_numa_library" at run time
// (DynamicLibrary), so a machine without it runs unplaced.
//
// Everything here acts on the calling thread (affinity, policy, nice level);
// threads created afterwards inherit it.  Call it on the main thread before
// any other thread is started.  No state survives a call; nothing here locks.

#include <cstdint>

namespace velmora {

// The placement heuristic; never fails towards its caller (a failure is one
// Info line and the process goes on unplaced).  Does nothing while
// "disable_process_placement" is set.
void OptimizeSystemPlacement();

// Switches the calling thread to the real-time round-robin policy with
// `priority`.  False, with a Warning, when the kernel refuses.
bool SetRoundRobinPriority(int priority);

// Sets the nice level of the calling thread; a refusal is logged at Warning.
void SetNicePriority(int nice);

// The number of leading CPUs a single-node machine with `online_cpus` CPUs
// keeps: two thirds rounded to nearest, and at least two CPUs left free.
// Below 1 for one or two CPUs.
int32_t CpuLimitCount(int32_t online_cpus);

namespace internal {
// The count of online CPUs the placement sees (get_nprocs by default).
using OnlineCpuCountFunction = int (*)();
// Installs `function` (null restores get_nprocs) and returns the previous one.
OnlineCpuCountFunction SetOnlineCpuCountForTesting(OnlineCpuCountFunction function);
}  // namespace internal

}  // namespace velmora
