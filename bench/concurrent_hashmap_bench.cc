// ConcurrentHashmap against std::unordered_map behind one std::mutex:
// lookups of present keys and inserts of new keys, at 1, 2 and 8 threads
// sharing one map.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "threads/concurrent_hashmap-inl.h"

namespace velmora {
namespace {

constexpr int64_t kLookupKeys = 1 << 20;
// Inserts per thread and run, so that the maps stay a bounded size.
constexpr int64_t kInsertsPerThread = 1 << 18;

// Spreads consecutive integers over the key space in a fixed order.
inline int64_t Scramble(int64_t i) {
  return static_cast<int64_t>((static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL) >> 1);
}

class LockedMap {
 public:
  LockedMap() = default;
  explicit LockedMap(int64_t buckets) { map_.reserve(static_cast<size_t>(buckets)); }
  bool Insert(int64_t key, int64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.emplace(key, value).second;
  }
  int64_t Get(int64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(key);
    return it == map_.end() ? 0 : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<int64_t, int64_t> map_;
};

using StripedMap = ConcurrentHashmap<int64_t, int64_t>;

// Room for every insert of the 8-thread run from the start: inserts without
// the table doublings, which block the whole map.
constexpr int64_t kPresizedBuckets = 1 << 22;
struct PresizedStripedMap : StripedMap {
  PresizedStripedMap()
      : StripedMap(DefaultConcurrentHashmapLocks(kPresizedBuckets), kPresizedBuckets) {}
};
struct PresizedLockedMap : LockedMap {
  PresizedLockedMap() : LockedMap(kPresizedBuckets) {}
};

template <typename Map>
void BM_Lookup(benchmark::State& state) {
  // Built once for all thread counts; the threads meet at a barrier before
  // the loop, so thread 0's set-up is done when anyone starts.
  static Map* map = nullptr;
  if (state.thread_index() == 0 && map == nullptr) {
    map = new Map();
    for (int64_t i = 0; i < kLookupKeys; ++i) {
      map->Insert(Scramble(i), i);
    }
  }
  int64_t i = state.thread_index() * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map->Get(Scramble(i++ & (kLookupKeys - 1))));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup<StripedMap>)
    ->Name("ConcurrentHashmap/Lookup")
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Lookup<LockedMap>)
    ->Name("MutexUnorderedMap/Lookup")
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();

template <typename Map>
void BM_Insert(benchmark::State& state) {
  // A fresh, empty map per run (runs follow one another, so the previous
  // run's threads are done with the old one).
  static std::unique_ptr<Map> map;
  if (state.thread_index() == 0) {
    map = std::make_unique<Map>();
  }
  int64_t i = static_cast<int64_t>(state.thread_index()) * kInsertsPerThread;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map->Insert(Scramble(i), i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Insert<StripedMap>)
    ->Name("ConcurrentHashmap/Insert")
    ->Iterations(kInsertsPerThread)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Insert<LockedMap>)
    ->Name("MutexUnorderedMap/Insert")
    ->Iterations(kInsertsPerThread)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Insert<PresizedStripedMap>)
    ->Name("ConcurrentHashmap/InsertPresized")
    ->Iterations(kInsertsPerThread)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Insert<PresizedLockedMap>)
    ->Name("MutexUnorderedMap/InsertPresized")
    ->Iterations(kInsertsPerThread)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace velmora
