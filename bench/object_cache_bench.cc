// A cache hit of the per-stripe object cache: GetOrCreateObject of a cached
// 1 MiB full object plus Read of 4 KiB or 1 MiB, into caller memory (buffer
// mode: one copy) and into a list-mode result (no copy: the result keeps a
// view of the object's memory).  The baseline is memcpy of the same bytes
// between the same buffers.  Counters: storage requests and heap
// allocations per hit (both should be 0; a list-mode result of one item
// keeps it inside the collector).
//
// The object is filled once from the test cluster's storage double through
// the generated stub; the hits never reach it.
//
// BM_PrefetchedStreamRead: 1 MiB reads of a stream that the prefetch queue
// read into the cache ahead of them, against the same hit figure.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/range.h"
#include "bench/counted_allocations.h"
#include "bench/until_exit.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/prefetch_operation.h"
#include "io/read_result.h"
#include "net/global_buffer_pool.h"
#include "tests/support/cache_stripe.h"
#include "threads/thread_pool_executor.h"

namespace velmora {
namespace {

constexpr int32_t kBenchBlock = 4096;
constexpr int64_t kBenchObject = 1 << 20;

// The buffer pool of every stripe of the program (one may be active at a
// time), until exit.
void UseBenchBufferPool() {
  static auto* const pool = new ScopedGlobalBufferPool(ScopedGlobalBufferPool::kHeapAllocator);
  (void)pool;
}

// The stripe of both fixtures: 1 MiB objects on one device of the storage
// double, CRCs checked on reads, the program's buffer pool.
testing_support::CacheStripe::Settings BenchStripeSettings(int64_t file_size_at_open) {
  UseBenchBufferPool();
  testing_support::CacheStripe::Settings settings;
  settings.block_size = kBenchBlock;
  settings.object_size = kBenchObject;
  settings.verify_crc = true;
  settings.file_size_at_open = file_size_at_open;
  settings.own_buffer_pool = false;
  return settings;
}

std::string BenchObjectBytes() {
  std::string bytes(kBenchObject, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  return bytes;
}

// One stripe with one cached full object, made once.
class CachedStripe {
 public:
  CachedStripe() : stripe_(BenchStripeSettings(kBenchObject)) {
    stripe_.StoreBytes(0, 0, BenchObjectBytes());
    stripe_.SetFileSize(kBenchObject);
    // The one miss: the object is cached from here on.
    CachedObject* object = Lookup();
    object->Read(0, kBenchObject, nullptr, true, nullptr);
    object->refcount()->Decrease();
    stripe_.device().SetRecording(false);
  }

  CachedObject* Lookup() { return stripe_.Get(0); }
  int64_t storage_requests() { return static_cast<int64_t>(stripe_.device().requests().size()); }

 private:
  testing_support::CacheStripe stripe_;
};

CachedStripe* Stripe() {
  // Lives until exit, as the pool its views come from.
  static auto* const stripe =
      bench_support::MakeUntilExit<CachedStripe>([] { return new CachedStripe(); });
  return stripe;
}

void ReportPerHit(benchmark::State& state, int64_t allocations, int64_t requests) {
  state.counters["allocations_per_hit"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["storage_requests"] = benchmark::Counter(static_cast<double>(requests));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CacheHitIntoCallerMemory(benchmark::State& state) {
  CachedStripe* stripe = Stripe();
  const int64_t length = state.range(0);
  std::vector<char> memory(static_cast<size_t>(length));
  const int64_t requests = stripe->storage_requests();
  const int64_t allocations = bench_support::HeapAllocations();
  for (auto _ : state) {
    CachedObject* object = stripe->Lookup();
    ReadResultCollector result(length, memory.data());
    benchmark::DoNotOptimize(object->Read(0, length, result.view(), false, nullptr));
    object->refcount()->Decrease();
    benchmark::ClobberMemory();
  }
  ReportPerHit(state, bench_support::HeapAllocations() - allocations, stripe->storage_requests() - requests);
}

void BM_CacheHitIntoList(benchmark::State& state) {
  CachedStripe* stripe = Stripe();
  const int64_t length = state.range(0);
  const int64_t requests = stripe->storage_requests();
  const int64_t allocations = bench_support::HeapAllocations();
  for (auto _ : state) {
    CachedObject* object = stripe->Lookup();
    ReadResultCollector result(length);
    benchmark::DoNotOptimize(object->Read(0, length, result.view(), false, nullptr));
    object->refcount()->Decrease();
  }
  ReportPerHit(state, bench_support::HeapAllocations() - allocations, stripe->storage_requests() - requests);
}

void BM_Memcpy(benchmark::State& state) {
  const int64_t length = state.range(0);
  std::vector<char> source(static_cast<size_t>(kBenchObject), 'x');
  std::vector<char> memory(static_cast<size_t>(length));
  for (auto _ : state) {
    std::memcpy(memory.data(), source.data(), static_cast<size_t>(length));
    benchmark::DoNotOptimize(memory.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// A warm sequential stream: the stripe's prefetch queue reads the next
// objects into the cache ahead of the reader (on a pool of its own), and
// every 1 MiB read through the stripe's Read finds its object there.  The
// figure compares with BM_CacheHitIntoCallerMemory/1048576.
class PrefetchedStripe {
 public:
  static constexpr int64_t kObjects = 32;

  PrefetchedStripe() : prefetch_pool_("prefetch_bench", 4), stripe_(BenchStripeSettings(kObjects * kBenchObject)) {
    const std::string bytes = BenchObjectBytes();
    for (int64_t n = 0; n < kObjects; ++n) stripe_.StoreBytes(n, 0, bytes);
    stripe_.device().SetRecording(false);
    stripe_.SetFileSize(kObjects * kBenchObject);
    // The whole stream fits the cache's share.
    auto allocator = ObjectCacheAllocator::Get();
    allocator->SetTotalCacheSize(std::max<int64_t>(allocator->total_cache_size(), 4 * kObjects * kBenchObject));
  }

  // Queues the whole stream and waits until the queue has read it.
  void PrefetchStream() {
    stripe_.cache()->DropAllObjectsDiscardingData();
    operation_ = std::make_shared<PrefetchOperation>(0, kObjects * kBenchObject);
    stripe_.cache()->QueuePrefetch(operation_->CreateRange());
    while (!operation_->AllFinished()) std::this_thread::yield();
  }

  // The stripe's own read, as the segment above calls it.
  int64_t Read(obj_t object_no, int64_t length, ReadResultView* view) {
    return stripe_.cache()->Read(object_no, Range(0, length), view, false, 0, nullptr, AccessPattern::Sequential,
                                 nullptr);
  }

 private:
  ThreadPoolExecutor prefetch_pool_;
  ScopedPrefetchExecutor scoped_prefetch_pool_{&prefetch_pool_};
  testing_support::CacheStripe stripe_;
  std::shared_ptr<PrefetchOperation> operation_;
};

PrefetchedStripe* StreamStripe() {
  static auto* const stripe =
      bench_support::MakeUntilExit<PrefetchedStripe>([] { return new PrefetchedStripe(); });
  return stripe;
}

void BM_PrefetchedStreamRead(benchmark::State& state) {
  PrefetchedStripe* stripe = StreamStripe();
  const int64_t length = state.range(0);
  std::vector<char> memory(static_cast<size_t>(length));
  int64_t next = PrefetchedStripe::kObjects;
  for (auto _ : state) {
    if (next == PrefetchedStripe::kObjects) {
      state.PauseTiming();
      stripe->PrefetchStream();
      next = 0;
      state.ResumeTiming();
    }
    ReadResultCollector result(length, memory.data());
    benchmark::DoNotOptimize(stripe->Read(next++, length, result.view()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(kBenchObject);
BENCHMARK(BM_CacheHitIntoCallerMemory)->Arg(4096)->Arg(kBenchObject);
BENCHMARK(BM_CacheHitIntoList)->Arg(4096)->Arg(kBenchObject);
BENCHMARK(BM_PrefetchedStreamRead)->Arg(kBenchObject)->Arg(kBenchObject - 4096);

}  // namespace
}  // namespace velmora

VELMORA_BENCHMARK_MAIN_WITH_FIXTURES()
