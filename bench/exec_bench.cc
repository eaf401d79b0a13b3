// Costs of handing work to a thread pool: how long a task waits from Add to
// the start of its run, and how many tasks a pool takes per second from one
// or several submitting threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "threads/thread_pool_executor.h"
#include "time/clock.h"

namespace velmora {
namespace {

// Submit-to-run latency on an idle pool: one task at a time, timed from
// just before Add to the first instruction of the task.
void BM_ThreadPoolSubmitToRunLatency(benchmark::State& state) {
  ThreadPoolExecutor pool("latency", static_cast<int32_t>(state.range(0)));
  std::atomic<int64_t> started_ns{0};
  for (auto _ : state) {
    started_ns.store(0, std::memory_order_relaxed);
    const int64_t submitted_ns = GetClock()->SteadyNowNs();
    pool.Add("probe", [&started_ns] {
      started_ns.store(GetClock()->SteadyNowNs(), std::memory_order_release);
    });
    int64_t started;
    while ((started = started_ns.load(std::memory_order_acquire)) == 0) {
    }
    state.SetIterationTime(static_cast<double>(started - submitted_ns) * 1e-9);
  }
}
BENCHMARK(BM_ThreadPoolSubmitToRunLatency)->Arg(1)->Arg(8)->UseManualTime();

// Throughput of an 8-worker pool fed by 1 or 8 submitters with empty tasks;
// each submitter waits at the end for its own tasks, so the time covers
// running them, not only queueing them.
ThreadPoolExecutor* ThroughputPool() {
  static ThreadPoolExecutor pool("throughput", 8);
  return &pool;
}

void BM_ThreadPoolThroughput(benchmark::State& state) {
  ThreadPoolExecutor* pool = ThroughputPool();
  std::atomic<int64_t> done{0};
  int64_t submitted = 0;
  for (auto _ : state) {
    pool->Add("noop", [&done] { done.fetch_add(1, std::memory_order_relaxed); });
    ++submitted;
  }
  while (done.load(std::memory_order_relaxed) < submitted) {
    std::this_thread::yield();
  }
  state.SetItemsProcessed(submitted);
}
BENCHMARK(BM_ThreadPoolThroughput)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace velmora
