// Costs of the primitives every request path pays: clock reads and locking.
#include <benchmark/benchmark.h>

#include "threads/mutex.h"
#include "time/clock.h"

namespace velmora {
namespace {

void BM_SteadyNowNs(benchmark::State& state) {
  // Fetched before the loop, so the timing leaves out GetClock().
  Clock* clock = GetClock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(clock->SteadyNowNs());
  }
}
BENCHMARK(BM_SteadyNowNs);

void BM_SteadyCoarseNowNs(benchmark::State& state) {
  Clock* clock = GetClock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(clock->SteadyCoarseNowNs());
  }
}
BENCHMARK(BM_SteadyCoarseNowNs);

void BM_MutexLockUncontended(benchmark::State& state) {
  static Mutex mutex;
  for (auto _ : state) {
    MutexLock lock(&mutex);
    // A compiler barrier inside the critical section, which has no other work.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MutexLockUncontended)->Threads(1);

void BM_MutexLockContended(benchmark::State& state) {
  // Static, so all 2 or 8 threads share one mutex; a plain local would give each thread its own,
  // without contention.
  static Mutex mutex;
  static int64_t counter = 0;
  for (auto _ : state) {
    MutexLock lock(&mutex);
    // The counter needs no atomic, as it changes only under the mutex.
    ++counter;
  }
}
BENCHMARK(BM_MutexLockContended)->Threads(2)->Threads(8);

}  // namespace
}  // namespace velmora
