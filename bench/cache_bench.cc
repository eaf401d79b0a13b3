// The object cache's data-path vocabulary on its hot paths, each beside the
// plain loop it must keep up with:
// - ToIovecs of a 1 MiB read collected as 256 ascending 4 KiB items (the
//   sorted path) and the same items shuffled (the unordered path), against
//   building the same pairs with a plain loop; "allocations" counts heap
//   allocations per call (the result vector is one);
// - MarkRange and AreAllBlocksMarked(Range) over a 256-block object, against
//   the same bits set and tested one block at a time in a plain array.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "cache/block_marker.h"
#include "io/read_result.h"
#include "net/global_buffer_pool.h"

namespace {
std::atomic<int64_t> g_cache_bench_allocations{0};
}  // namespace

// Counts every heap allocation of the program.
void* operator new(size_t size) {
  g_cache_bench_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace velmora {
namespace {

constexpr int64_t k4KiB = 4096;
constexpr int kItems = 256;
constexpr int64_t kReadSize = kItems * k4KiB;

// The 4 KiB items of one read, in the order they are added.
struct CollectedRead {
  explicit CollectedRead(bool shuffled) : collector(kReadSize) {
    std::vector<int> order(kItems);
    for (int i = 0; i < kItems; ++i) {
      order[i] = i;
      views.push_back(GetBufferPool()->AllocateView(k4KiB));
    }
    if (shuffled) {
      std::shuffle(order.begin(), order.end(), std::mt19937(3));
    }
    for (const int i : order) {
      collector.view()->Add(i * k4KiB, views[i]);
    }
  }
  std::vector<BufferView> views;
  ReadResultCollector collector;
};

ScopedGlobalBufferPool& Pool() {
  static ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  return pool;
}

void ToIovecs(benchmark::State& state, bool shuffled) {
  Pool();
  CollectedRead read(shuffled);
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_cache_bench_allocations.load(std::memory_order_relaxed);
    std::vector<iovec> pairs = read.collector.ToIovecs(static_cast<int32_t>(kReadSize));
    allocations += g_cache_bench_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(pairs.data());
  }
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_ToIovecsSorted(benchmark::State& state) { ToIovecs(state, false); }
BENCHMARK(BM_ToIovecsSorted);

void BM_ToIovecsUnordered(benchmark::State& state) { ToIovecs(state, true); }
BENCHMARK(BM_ToIovecsUnordered);

// The baseline: the same pairs from an array of the items, in a plain loop.
void BM_PlainLoopPairs(benchmark::State& state) {
  Pool();
  CollectedRead read(false);
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_cache_bench_allocations.load(std::memory_order_relaxed);
    std::vector<iovec> pairs(kItems);
    for (int i = 0; i < kItems; ++i) {
      pairs[i] = iovec{read.views[i].get(), static_cast<size_t>(read.views[i].size())};
    }
    allocations += g_cache_bench_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(pairs.data());
  }
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainLoopPairs);

// Ranges of a 256-block object as the cache asks them: one block, 16
// blocks, the whole object.
void RangeSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1)->Arg(16)->Arg(kItems);
}

void BM_MarkRange(benchmark::State& state) {
  BlockMarker marker(kReadSize, k4KiB);
  const int64_t blocks = state.range(0);
  int64_t first = 0;
  for (auto _ : state) {
    marker.MarkRange(Range(first * k4KiB, blocks * k4KiB));
    first = (first + 7) % (kItems - blocks + 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MarkRange)->Apply(RangeSizes);

void BM_PlainMarkBlocks(benchmark::State& state) {
  std::array<uint64_t, kItems / 64> bits{};
  const int64_t blocks = state.range(0);
  int64_t first = 0;
  for (auto _ : state) {
    for (int64_t block = first; block < first + blocks; ++block) {
      bits[block / 64] |= uint64_t{1} << (block % 64);
    }
    first = (first + 7) % (kItems - blocks + 1);
    benchmark::DoNotOptimize(bits.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainMarkBlocks)->Apply(RangeSizes);

void BM_AreAllBlocksMarked(benchmark::State& state) {
  BlockMarker marker(kReadSize, k4KiB);
  marker.MarkRange(Range(0, kReadSize));
  const int64_t blocks = state.range(0);
  int64_t first = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(marker.AreAllBlocksMarked(Range(first * k4KiB, blocks * k4KiB)));
    first = (first + 7) % (kItems - blocks + 1);
  }
}
BENCHMARK(BM_AreAllBlocksMarked)->Apply(RangeSizes);

void BM_PlainAllBlocksMarked(benchmark::State& state) {
  std::array<uint64_t, kItems / 64> bits;
  bits.fill(~uint64_t{0});
  benchmark::DoNotOptimize(bits.data());
  const int64_t blocks = state.range(0);
  int64_t first = 0;
  for (auto _ : state) {
    bool all = true;
    for (int64_t block = first; block < first + blocks && all; ++block) {
      all = (bits[block / 64] >> (block % 64) & 1) != 0;
    }
    benchmark::DoNotOptimize(all);
    first = (first + 7) % (kItems - blocks + 1);
  }
}
BENCHMARK(BM_PlainAllBlocksMarked)->Apply(RangeSizes);

}  // namespace
}  // namespace velmora
