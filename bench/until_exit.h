#pragma once

// Fixtures that a benchmark program makes once and keeps to the end.  A
// stripe's storage channel runs a client whose I/O thread checks its
// connections periodically; a fixture merely leaked leaves that thread
// running while the process's statics are destroyed, and one destroyed by
// an exit handler may meet statics that were made after it and are gone
// already.  So the program's main destroys them, after the benchmarks ran
// and before any static is destroyed: such a program ends with
// VELMORA_BENCHMARK_MAIN_WITH_FIXTURES() instead of linking benchmark's main.

#include <benchmark/benchmark.h>

#include <functional>
#include <utility>
#include <vector>

namespace velmora::bench_support {

// Destroyers of the fixtures, in the order the fixtures were made.
inline std::vector<std::function<void()>>& FixtureDestroyers() {
  static auto* const destroyers = new std::vector<std::function<void()>>();
  return *destroyers;
}

// `make` returns a T* of new; the fixture lives until the end of main.
template <typename T, typename Make>
T* MakeUntilExit(Make&& make) {
  T* made = std::forward<Make>(make)();
  FixtureDestroyers().push_back([made] { delete made; });
  return made;
}

inline int RunBenchmarksThenDestroyFixtures(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::vector<std::function<void()>>& destroyers = FixtureDestroyers();
  while (!destroyers.empty()) {
    std::function<void()> destroy = std::move(destroyers.back());
    destroyers.pop_back();
    destroy();
  }
  return 0;
}

}  // namespace velmora::bench_support

#define VELMORA_BENCHMARK_MAIN_WITH_FIXTURES()                                       \
  int main(int argc, char** argv) {                                                   \
    return ::velmora::bench_support::RunBenchmarksThenDestroyFixtures(argc, argv);  \
  }
