// The erasure-coding state holder's cost on the read path, beside its raw
// baseline in the same run.
//
// BM_EcReadPieceQueries: what every read of every piece of a coded segment
// asks the segment's EcStateHolder, IsStripeAvailable and GetObjectCommitId,
// on a 4+2 segment with 64 rows of object commit ids, against
// BM_EcMutexLockUnlock, one uncontended Mutex lock and unlock pair: each of
// the two queries takes the holder's mutex once, so about twice the baseline
// is the floor.  No heap allocation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench/counted_allocations.h"
#include "ec/ec_state_holder.h"
#include "ec/stripe_state.h"
#include "threads/mutex.h"

namespace velmora {
namespace {

constexpr int32_t kBenchDataStripes = 4;
constexpr int32_t kBenchCodeStripes = 2;
constexpr int64_t kBenchRows = 64;

void BM_EcMutexLockUnlock(benchmark::State& state) {
  static Mutex mutex;
  for (auto _ : state) {
    MutexLock lock(&mutex);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EcMutexLockUnlock);

// A segment at commit 7 whose stripes all hold an object commit id per row.
EcStateHolder* BenchHolder() {
  static EcStateHolder* const holder = [] {
    auto* made = new EcStateHolder("bench/ec-file", 0, kBenchRows * kBenchDataStripes * (1 << 20), kBenchDataStripes,
                                   kBenchCodeStripes, 4096, 1 << 20, 1, kBenchRows, false, 2, nullptr);
    auto states = std::make_unique<vl::vector<StripeState>>(kBenchDataStripes + kBenchCodeStripes);
    for (StripeState& stripe : *states) {
      stripe.health = StripeHealth::HEALTHY;
      stripe.ec_state.set_commit_id(7);
      for (int64_t row = 0; row < kBenchRows; ++row) stripe.ec_state.add_object_commit_ids(7);
    }
    made->Update(&states);
    return made;
  }();
  return holder;
}

void BM_EcReadPieceQueries(benchmark::State& state) {
  EcStateHolder* holder = BenchHolder();
  int32_t stripe = 0;
  int64_t row = 0;
  const int64_t allocations = bench_support::HeapAllocations();
  for (auto _ : state) {
    const bool available = holder->IsStripeAvailable(stripe);
    const int64_t commit_id = holder->GetObjectCommitId(stripe, row);
    benchmark::DoNotOptimize(available);
    benchmark::DoNotOptimize(commit_id);
    stripe = stripe + 1 == kBenchDataStripes ? 0 : stripe + 1;
    row = row + 1 == kBenchRows ? 0 : row + 1;
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(bench_support::HeapAllocations() - allocations) / state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EcReadPieceQueries);

}  // namespace
}  // namespace velmora
