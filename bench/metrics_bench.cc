// Costs of the metric updates every request path pays: a striped counter
// increment against one shared std::atomic<int64_t> at 1, 2 and 8 threads
// updating the same counter, and recording a histogram sample.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "metrics/metric.h"

namespace velmora {
namespace {

void BM_CounterIncrementStriped(benchmark::State& state) {
  static CounterMetric* counter = new CounterMetric("/bench/striped_counter", "");
  for (auto _ : state) {
    counter->Increment();
  }
  if (state.thread_index() == 0) {
    benchmark::DoNotOptimize(counter->Value());
  }
}
BENCHMARK(BM_CounterIncrementStriped)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_CounterIncrementSharedAtomic(benchmark::State& state) {
  static std::atomic<int64_t> counter{0};
  for (auto _ : state) {
    counter.fetch_add(1);
  }
  benchmark::DoNotOptimize(counter.load());
}
BENCHMARK(BM_CounterIncrementSharedAtomic)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_HistogramAddSample(benchmark::State& state) {
  static LatencyHistogramMetric* histogram = new LatencyHistogramMetric("/bench/latency", "");
  int64_t value = 0;
  for (auto _ : state) {
    // Values spread over the buckets, as latencies do.
    histogram->AddSample(value, 1);
    value = (value * 7 + 1234567) % 2000000000;
  }
}
BENCHMARK(BM_HistogramAddSample)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace velmora
