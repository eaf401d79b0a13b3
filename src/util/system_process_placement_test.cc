#include "util/system_process_placement.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>


#include "base/global_constant.h"
#include "base/internal_options.h"
#include "base/system.h"
#include "base/text.h"
#include "tests/support/definition_rows.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"

namespace velmora {
namespace {

using testing_support::ScopedTunable;

// The CPUs in a kernel CPU list ("0-4,7").
std::vector<int32_t> ParseCpuList(const std::string& list) {
  std::vector<int32_t> cpus;
  for (const std::string& item : SplitString(TrimWhitespace(list), ",")) {
    const size_t dash = item.find('-');
    const int32_t first = std::stoi(item.substr(0, dash));
    const int32_t last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
    for (int32_t cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// The affinity of the process's main thread, as the kernel reports it.
std::vector<int32_t> AllowedCpusFromStatus() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Cpus_allowed_list:")) {
      return ParseCpuList(line.substr(line.find(':') + 1));
    }
  }
  return {};
}

std::string CpuListText(const std::vector<int32_t>& cpus) {
  return JoinIntegers(cpus, ",");
}

int fake_online_cpus = 0;
int FakeOnlineCpus() { return fake_online_cpus; }

// One run of the placement and what it should leave behind.
struct PlacementRow {
  std::string name;
  // The fake library's nodes and the online CPUs the placement sees.
  int nodes = 1;
  std::string node_cpus;
  int online_cpus = 0;
  std::vector<std::pair<std::string, std::string>> tunables;
  // Acceptable affinities; none: the affinity is left as it was.
  std::vector<std::vector<int32_t>> affinities;
  // Or the CPU limit: CPUs 0 to leading_cpus - 1 of those available.
  int32_t leading_cpus = 0;
  // The nice level afterwards; unset (-100): left as it was.
  int nice = -100;
  // The policy afterwards when SCHED_RR is granted; a refusal must log
  // "Failed to change priority to round robin" and leave SCHED_OTHER with
  // `nice_if_round_robin_refused`.
  bool round_robin = false;
  int nice_if_round_robin_refused = -100;
  // The log lines, each by a text it contains, in order; no others.
  std::vector<std::string> logs;
  std::string library = VELMORA_TEST_NUMA_LIBRARY;
  bool library_loaded = true;
  // The CPUs the placement starts on (as under taskset); none: every CPU
  // the kernel lets this process use.
  std::vector<int32_t> started_on;
};

// Runs `row` in the calling process and prints every mismatch; true when
// there was none.
bool RunPlacementRow(const PlacementRow& row) {
  setenv("VELMORA_TEST_NUMA_NODES", std::to_string(row.nodes).c_str(), 1);
  setenv("VELMORA_TEST_NUMA_CPUS", row.node_cpus.c_str(), 1);
  unsetenv("VELMORA_TEST_NUMA_LOADED");
  fake_online_cpus = row.online_cpus;
  internal::SetOnlineCpuCountForTesting(&FakeOnlineCpus);
  ScopedTunable library("process_placement_numa_library", row.library);
  std::vector<std::unique_ptr<ScopedTunable>> tunables;
  for (const auto& [name, value] : row.tunables) {
    tunables.push_back(std::make_unique<ScopedTunable>(name, value));
  }
  // Every CPU the kernel lets this process use, whatever the test runner
  // narrowed it to: the CPU limit is cut from these.
  cpu_set_t everything;
  CPU_ZERO(&everything);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (row.started_on.empty() ||
        std::find(row.started_on.begin(), row.started_on.end(), cpu) != row.started_on.end()) {
      CPU_SET(cpu, &everything);
    }
  }
  if (sched_setaffinity(0, sizeof(everything), &everything) != 0) {
    fprintf(stderr, "cannot widen the affinity: %s\n", ErrnoToString(errno).c_str());
    return false;
  }
  const std::vector<int32_t> affinity_before = AllowedCpusFromStatus();
  std::vector<std::vector<int32_t>> affinities = row.affinities;
  if (row.leading_cpus > 0) {
    std::vector<int32_t> kept;
    for (const int32_t cpu : affinity_before) {
      if (cpu < row.leading_cpus) kept.push_back(cpu);
    }
    affinities.push_back(kept);
  }
  errno = 0;
  const int nice_before = getpriority(PRIO_PROCESS, 0);

  ScopedLogCapture capture;
  OptimizeSystemPlacement();

  bool ok = true;
  auto mismatch = [&ok, &row](const std::string& what) {
    fprintf(stderr, "%s: %s\n", row.name.c_str(), what.c_str());
    ok = false;
  };
  const std::vector<int32_t> affinity = AllowedCpusFromStatus();
  if (affinities.empty()) {
    if (affinity != affinity_before) mismatch("affinity changed to " + CpuListText(affinity));
  } else {
    bool found = false;
    for (const std::vector<int32_t>& expected : affinities) found |= affinity == expected;
    if (!found) mismatch("affinity " + CpuListText(affinity));
  }
  const bool round_robin = sched_getscheduler(0) == SCHED_RR;
  int expected_nice = row.nice == -100 ? nice_before : row.nice;
  std::vector<std::string> lines = capture.lines();
  if (row.round_robin && !round_robin) {
    // Refused here (no real-time budget): the warning and the fallback must
    // follow.
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Failed to change priority to round robin ") != std::string::npos;
    });
    if (warning == lines.end()) {
      mismatch("no warning for the refused round-robin switch");
    } else {
      lines.erase(warning);
    }
    if (row.nice_if_round_robin_refused != -100) expected_nice = row.nice_if_round_robin_refused;
  } else if (round_robin != row.round_robin) {
    mismatch(round_robin ? "switched to SCHED_RR" : "not switched to SCHED_RR");
  }
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (nice != expected_nice) mismatch("nice " + std::to_string(nice));
  // One line per expected text, in order, and no others.
  bool logged_as_expected = lines.size() == row.logs.size();
  for (size_t i = 0; logged_as_expected && i < lines.size(); ++i) {
    logged_as_expected = lines[i].find(row.logs[i]) != std::string::npos;
  }
  if (!logged_as_expected) {
    mismatch("logged: " + JoinStrings(lines, " | ") + "; expected: " + JoinStrings(row.logs, " | "));
  }
  if ((getenv("VELMORA_TEST_NUMA_LOADED") != nullptr) != row.library_loaded) {
    mismatch(row.library_loaded ? "library not opened" : "library opened");
  }
  internal::SetOnlineCpuCountForTesting(nullptr);
  return ok;
}

TEST(ProcessPlacementTest, TunablesAsDocumented) {
  const struct {
    const char* key;
    const char* default_text;
    const char* help;
  } kTunables[] = {
      {"disable_process_placement", "0",
       "Disable a heuristic to place the processes on the machine"},
      {"process_placement_pinning_min_cpus", "6",
       "Enable CPU pinning only if more than this number of CPUs per NUMA node are available."},
      {"process_placement_rtprio", "0", "Set RT priority. When set to 0 we don't use RT at all."},
      {"process_placement_nice", "0",
       "Set nice level. When set to 0 we don't use niceness level. This is also used if RT is "
       "not usable."},
      {"process_placement_numa_library", "libnuma.so.1",
       "Name of the libnuma library used for process placement"},
      {"numa_node", "-1",
       "Pins all processes of this mount process to the specific NUMA node. The default is -1 "
       "which means it is randomly selected."},
  };
  for (const auto& row : kTunables) {
    const GlobalConstantInterface* constant = testing_support::FindRegisteredTunable(row.key);
    ASSERT_NE(constant, nullptr) << row.key;
    EXPECT_EQ(constant->DefaultToString(), row.default_text) << row.key;
    const std::optional<std::string> option_help = InternalOptionHelp(row.key);
    ASSERT_TRUE(option_help.has_value()) << row.key;
    EXPECT_EQ(*option_help, row.help) << row.key;
  }
}

TEST(ProcessPlacementTest, CpuLimitKeepsTwoThirdsAndTwoCpusFree) {
  const struct {
    int32_t online;
    int32_t kept;
  } kCases[] = {{1, -1}, {2, 0}, {3, 1}, {4, 2}, {6, 4}, {8, 5}, {16, 11}, {64, 43}};
  for (const auto& c : kCases) {
    EXPECT_EQ(CpuLimitCount(c.online), c.kept) << c.online << " CPUs";
  }
}

// Every row runs in a child of its own: the placement changes the calling
// thread's affinity, policy and nice level for good.
TEST(ProcessPlacementDeathTest, BranchesWithTwoFakeNodesOrOne) {
  const std::vector<int32_t> allowed = GetCpuSet();
  ASSERT_FALSE(allowed.empty());
  // The fake nodes split the CPUs this test may use; with one CPU both
  // nodes have it.
  const size_t half = (allowed.size() + 1) / 2;
  std::vector<int32_t> node0(allowed.begin(), allowed.begin() + half);
  std::vector<int32_t> node1(allowed.begin() + (allowed.size() > 1 ? half : 0), allowed.end());
  const std::string two_nodes = CpuListText(node0) + ";" + CpuListText(node1);

  // Started inside a set of CPUs (taskset, a cpuset): the CPUs this test
  // may use but the first, which a placement that widens its set reaches.
  const std::vector<int32_t> inside(allowed.begin() + (allowed.size() > 1 ? 1 : 0), allowed.end());
  const int32_t inside_count = static_cast<int32_t>(inside.size());
  PlacementRow limited_inside{.name = "one node of 16 CPUs, started on fewer",
                              .online_cpus = 16,
                              .tunables = {{"process_placement_nice", "3"}},
                              .nice = 3,
                              .started_on = inside};
  // The leading CPUs of the set, or (too few to limit) the set as it was.
  limited_inside.affinities = {
      inside_count >= 6 ? std::vector<int32_t>(inside.begin(),
                                               inside.begin() + CpuLimitCount(inside_count))
                        : inside};
  PlacementRow pinned_inside{.name = "node pinned, started on part of the node",
                             .nodes = 2,
                             .node_cpus = two_nodes,
                             .online_cpus = 12,
                             .tunables = {{"numa_node", "0"},
                                          {"process_placement_pinning_min_cpus", "1"},
                                          {"process_placement_nice", "2"}},
                             .nice = 2,
                             .started_on = inside};
  if (inside_count >= 2) {
    std::vector<int32_t> kept;
    for (const int32_t cpu : node0) {
      if (std::find(inside.begin(), inside.end(), cpu) != inside.end()) kept.push_back(cpu);
    }
    pinned_inside.logs = {"Limiting client to NUMA node 0"};
    if (kept.empty()) {
      pinned_inside.logs.push_back("NUMA node 0 has none of the CPUs the client was started on");
      kept = inside;
    }
    pinned_inside.affinities = {kept};
  }

  const std::vector<PlacementRow> rows = {
      limited_inside,
      pinned_inside,
      {.name = "disabled",
       .nodes = 2,
       .node_cpus = two_nodes,
       .online_cpus = 12,
       .tunables = {{"disable_process_placement", "true"}},
       .library_loaded = false},
      {.name = "two nodes of 6 CPUs, node chosen",
       .nodes = 2,
       .node_cpus = two_nodes,
       .online_cpus = 12,
       .tunables = {{"numa_node", "1"}},
       .affinities = {node1},
       .logs = {"OptimizeSystemPlacement: Limiting client to NUMA node 1. You can disable it by "
              "adding --disable_process_placement=1 to the commandline."}},
      {.name = "two nodes of 6 CPUs, node drawn",
       .nodes = 2,
       .node_cpus = two_nodes,
       .online_cpus = 12,
       .affinities = {node0, node1},
       .logs = {"Limiting client to NUMA node "}},
      {.name = "two nodes of 5 CPUs: nice level only, never round robin",
       .nodes = 2,
       .node_cpus = two_nodes,
       .online_cpus = 10,
       .tunables = {{"process_placement_nice", "5"}, {"process_placement_rtprio", "10"}},
       .nice = 5},
      {.name = "one node of 8 CPUs",
       .online_cpus = 8,
       .tunables = {{"process_placement_nice", "3"}},
       .leading_cpus = 5,
       .nice = 3},
      {.name = "one node of 4 CPUs",
       .online_cpus = 4,
       .tunables = {{"process_placement_nice", "4"}},
       .nice = 4},
      {.name = "node pinned, round robin granted skips the nice level",
       .nodes = 2,
       .node_cpus = two_nodes,
       .online_cpus = 12,
       .tunables = {{"numa_node", "0"},
                    {"process_placement_rtprio", "10"},
                    {"process_placement_nice", "5"}},
       .affinities = {node0},
       .round_robin = true,
       .nice_if_round_robin_refused = 5,
       .logs = {"Limiting client to NUMA node 0"}},
      {.name = "node pinned, round robin refused falls back to a positive nice level",
       .nodes = 2,
       .node_cpus = two_nodes,
       .online_cpus = 12,
       .tunables = {{"numa_node", "0"},
                    {"process_placement_rtprio", "1000"},
                    {"process_placement_nice", "6"}},
       .affinities = {node0},
       .nice = 6,
       .logs = {"Limiting client to NUMA node 0",
                "Failed to change priority to round robin 22: Invalid argument. Please make sure "
              "that cpu.rt_runtime_us is set in all cgroups."}},
      {.name = "node pinned, a negative round-robin priority is not tried",
       .nodes = 2,
       .node_cpus = two_nodes,
       .online_cpus = 12,
       .tunables = {{"numa_node", "1"}, {"process_placement_rtprio", "-1"}},
       .affinities = {node1},
       .logs = {"Limiting client to NUMA node 1"}},
      {.name = "CPU limit tries any non-zero round-robin priority",
       .online_cpus = 8,
       .tunables = {{"process_placement_rtprio", "-1"}, {"process_placement_nice", "2"}},
       .leading_cpus = 5,
       .nice = 2,
       .logs = {"Failed to change priority to round robin 22: Invalid argument."}},
      {.name = "CPU limit with no CPU to spare",
       .online_cpus = 2,
       .tunables = {{"process_placement_pinning_min_cpus", "2"}, {"process_placement_nice", "7"}},
       .nice = 7,
       .logs = {"OptimizeSystemPlacement: not limiting the client to fewer CPUs, 2 CPUs online"}},
      {.name = "no such library",
       .nodes = 2,
       .node_cpus = two_nodes,
       .online_cpus = 12,
       .logs = {"Failed to optimize process placement, continuing without it: Failed to load "
                "library libvelmora-no-such-numa.so.3"},
       .library = "libvelmora-no-such-numa.so.3",
       .library_loaded = false},
      {.name = "a library without one of the entry points",
       .nodes = 2,
       .node_cpus = two_nodes,
       .online_cpus = 12,
       // Each entry point is looked up just before its call.
       .logs = {"Limiting client to NUMA node ",
                "Failed to optimize process placement, continuing without it: Failed to resolve "
                "function numa_allocate_cpumask: "},
       .library = VELMORA_TEST_NUMA_INCOMPLETE_LIBRARY},
  };
  for (const PlacementRow& row : rows) {
    EXPECT_EXIT(exit(RunPlacementRow(row) ? 0 : 1), ::testing::ExitedWithCode(0), "")
        << row.name;
  }
}

}  // namespace
}  // namespace velmora
