// The erasure-coding state holder's cost on the read path, beside its raw
// baseline in the same run.
//
// BM_EcReadPieceQueries: what every read of every piece of a coded segment
// asks the segment's EcStateHolder, IsStripeAvailable and GetObjectCommitId,
// on a 4+2 segment with 64 rows of object commit ids, against
// BM_EcMutexLockUnlock, one uncontended Mutex lock and unlock pair: each of
// the two queries takes the holder's mutex once, so about twice the baseline
// is the floor.  No heap allocation.
//
// The Reed-Solomon coder against the raw ISA-L call on the same buffers, for
// 4+2 and 8+3 at 1 MiB blocks (bar: at least 0.9 of the raw throughput) and
// at 4 KiB, a coding row's usual block (no bar):
//   BM_RsEncode / BM_RawIsalEncode: ReedSolomonEncoder::Encode against
//   ec_encode_data with the same tables;
//   BM_RsRepair / BM_RawIsalDecode: Repair of 2 (4+2) or 3 (8+3) lost data
//   blocks, which builds its decode tables per call, against ec_encode_data
//   with decode tables prepared once outside the loop.
// Throughput counts the k data blocks of a row.
//
// BM_CodingRowAcquireRelease: what every written piece of a coded segment
// pays for its row (256 times per MiB at 4 KiB blocks): acquiring the open
// row of a 4+2 segment over the storage double and releasing it as written,
// against BM_EcMutexLockUnlock.  Bar: at most 0.5 us.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/counted_allocations.h"
#include "ec/ec_state_holder.h"
#include "ec/reed_solomon_encoder.h"
#include "file/coded_segment_test_support.h"
#include "file/coding_row.h"
#include "file/coding_row_manager.h"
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

// One block row of k + m blocks of random data with its parity.
struct BenchRow {
  BenchRow(int32_t k, int32_t m, int32_t block_size) : coder(k, m, block_size) {
    std::mt19937 random(11);
    for (int32_t i = 0; i < k + m; ++i) {
      blocks.emplace_back(static_cast<size_t>(block_size));
      for (uint8_t& byte : blocks.back()) byte = static_cast<uint8_t>(random());
      (i < k ? data : parity).push_back(blocks.back().data());
    }
    coder.Encode(data, parity);
  }
  ReedSolomonEncoder coder;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t*> data;
  std::vector<uint8_t*> parity;
};

int32_t RowK(const benchmark::State& state) { return static_cast<int32_t>(state.range(0)); }
int32_t RowM(const benchmark::State& state) { return static_cast<int32_t>(state.range(1)); }
int32_t RowBlockSize(const benchmark::State& state) { return static_cast<int32_t>(state.range(2)); }
// Repairs lose as many data blocks as the code has parity: 2 of 4+2, 3 of 8+3.
int32_t RowLost(const benchmark::State& state) { return RowM(state); }

void SetRowThroughput(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * RowK(state) * RowBlockSize(state));
}

void RowGeometries(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"k", "m", "block"});
  for (const int64_t block : {int64_t{1} << 20, int64_t{4096}}) {
    benchmark->Args({4, 2, block})->Args({8, 3, block});
  }
}

void BM_RsEncode(benchmark::State& state) {
  BenchRow row(RowK(state), RowM(state), RowBlockSize(state));
  for (auto _ : state) {
    row.coder.Encode(row.data, row.parity);
    benchmark::ClobberMemory();
  }
  SetRowThroughput(state);
}
BENCHMARK(BM_RsEncode)->Apply(RowGeometries);

void BM_RawIsalEncode(benchmark::State& state) {
  const int32_t k = RowK(state);
  const int32_t m = RowM(state);
  BenchRow row(k, m, RowBlockSize(state));
  std::vector<uint8_t> matrix(static_cast<size_t>((k + m) * k));
  std::vector<uint8_t> tables(static_cast<size_t>(k * m * 32));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + k * k, tables.data());
  for (auto _ : state) {
    ec_encode_data(RowBlockSize(state), k, m, tables.data(), row.data.data(), row.parity.data());
    benchmark::ClobberMemory();
  }
  SetRowThroughput(state);
}
BENCHMARK(BM_RawIsalEncode)->Apply(RowGeometries);

void BM_RsRepair(benchmark::State& state) {
  BenchRow row(RowK(state), RowM(state), RowBlockSize(state));
  vl::vector<int> erased;
  for (int block = 0; block < RowLost(state); ++block) erased.push_back(block);
  for (auto _ : state) {
    benchmark::DoNotOptimize(row.coder.Repair(erased, row.data, row.parity));
    benchmark::ClobberMemory();
  }
  SetRowThroughput(state);
}
BENCHMARK(BM_RsRepair)->Apply(RowGeometries);

// The decode of the lost data blocks 0 .. e-1 from the survivors e .. k+e-1,
// its tables built once.
void BM_RawIsalDecode(benchmark::State& state) {
  const int32_t k = RowK(state);
  const int32_t m = RowM(state);
  const int32_t lost = RowLost(state);
  BenchRow row(k, m, RowBlockSize(state));
  std::vector<uint8_t> matrix(static_cast<size_t>((k + m) * k));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  std::vector<uint8_t> survivors(static_cast<size_t>(k * k));
  std::vector<uint8_t> inverse(static_cast<size_t>(k * k));
  std::vector<uint8_t*> sources;
  for (int32_t j = 0; j < k; ++j) {
    std::copy_n(matrix.data() + (lost + j) * k, k, survivors.data() + j * k);
    sources.push_back(row.blocks[static_cast<size_t>(lost + j)].data());
  }
  if (gf_invert_matrix(survivors.data(), inverse.data(), k) < 0) {
    state.SkipWithError("singular");
    return;
  }
  std::vector<uint8_t> tables(static_cast<size_t>(k * lost * 32));
  ec_init_tables(k, lost, inverse.data(), tables.data());  // rows 0 .. lost-1 of the inverse
  std::vector<uint8_t*> targets(row.data.begin(), row.data.begin() + lost);
  for (auto _ : state) {
    ec_encode_data(RowBlockSize(state), k, lost, tables.data(), sources.data(), targets.data());
    benchmark::ClobberMemory();
  }
  SetRowThroughput(state);
}
BENCHMARK(BM_RawIsalDecode)->Apply(RowGeometries);

void BM_CodingRowAcquireRelease(benchmark::State& state) {
  testing_support::CodedSegmentCluster coded;
  coded.SetHealthy();
  const CodingRowRequest request = coded.Request(3);
  {
    // The row stays open: a written row is kept until its write-back.
    CodingRowHolder first = coded.rows().GetOrCreateLockedCodingRow(request);
    first.row()->MarkBlockInRow(0, 0, 0, false);
    first.set_dirty();
  }
  const int64_t allocations = bench_support::HeapAllocations();
  for (auto _ : state) {
    CodingRowHolder holder = coded.rows().GetOrCreateLockedCodingRow(request);
    holder.set_dirty();
    benchmark::DoNotOptimize(holder.row());
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(bench_support::HeapAllocations() - allocations) / state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodingRowAcquireRelease);

}  // namespace
}  // namespace velmora
