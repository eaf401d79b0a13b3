// 1 MiB sequential reads and writes of a replicated file (one stripe, three
// replicas of the test cluster's storage double) through the object cache's
// Read and Write, beside the raw floor of the same bytes over a bare
// loopback TCP connection (a 64-byte request and 1 MiB back, or 1 MiB and a
// 64-byte acknowledgement).
//
// - Cold reads: every read is of an object that is not cached (a whole
//   object read sequentially leaves the cache once fully read).
// - Writes with asynchronous write-back: a batch of eight 1 MiB objects is
//   written and the iteration ends once their write-backs all ended, so the
//   figure includes the storage writes.
// - Synchronous writes: each write returns after its write-back.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "base/access_pattern.h"
#include "base/range.h"
#include "bench/raw_loopback_peer.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "io/read_result.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/wait_until.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int64_t kIoBenchObject = 1 << 20;
constexpr size_t kIoBenchHeader = 64;
constexpr int64_t kIoBenchObjects = 16;
constexpr int64_t kIoBenchWriteBatch = 8;

testing_support::CacheStripe::Settings IoBenchSettings() {
  testing_support::CacheStripe::Settings settings;
  settings.object_size = kIoBenchObject;
  settings.devices = 3;
  settings.verify_crc = true;
  return settings;
}

void QuietDevices(testing_support::CacheStripe* stripe) {
  for (int64_t id = 1; id <= 3; ++id) {
    stripe->device(id).SetRecording(false);
    stripe->device(id).server()->SetRecording(false);
  }
}

void BM_RawLoopbackRead1MiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kIoBenchHeader, kIoBenchHeader + kIoBenchObject);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kIoBenchObject);
}

void BM_RawLoopbackWrite1MiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kIoBenchHeader + kIoBenchObject, kIoBenchHeader);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kIoBenchObject);
}

void BM_CacheColdRead1MiB(benchmark::State& state) {
  testing_support::CacheStripe stripe(IoBenchSettings());
  QuietDevices(&stripe);
  for (obj_t object = 0; object < kIoBenchObjects; ++object) {
    stripe.StoreBytes(object, 0, testing_support::WritePattern(kIoBenchObject, static_cast<int>(object)));
  }
  stripe.SetFileSize(kIoBenchObjects * kIoBenchObject);
  std::string memory(kIoBenchObject, '\0');
  obj_t object = 0;
  for (auto _ : state) {
    ReadResultCollector collector(kIoBenchObject, memory.data());
    const int64_t bytes = stripe.cache()->Read(object, Range(0, kIoBenchObject), collector.view(), false, 0, nullptr,
                                               AccessPattern::Sequential, nullptr);
    CHECK(bytes == kIoBenchObject) << bytes;
    object = (object + 1) % kIoBenchObjects;
  }
  CHECK(stripe.cache()->GetNumberOfCachedObjects() == 0);
  state.SetBytesProcessed(state.iterations() * kIoBenchObject);
}

void WriteObjects(benchmark::State& state, bool sync) {
  testing_support::CacheStripe stripe(IoBenchSettings());
  QuietDevices(&stripe);
  stripe.SetFileSize(0);
  const std::string data = testing_support::WritePattern(kIoBenchObject, 3);
  ObjectCacheIO* cache = stripe.cache();
  const int64_t batch = sync ? 1 : kIoBenchWriteBatch;
  obj_t object = 0;
  int64_t in_write_ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < batch; ++i) {
      cache->Write(object, Range(0, kIoBenchObject), data.data(), sync, false, nullptr, false, std::nullopt,
                   AccessPattern::Sequential);
      object = (object + 1) % kIoBenchObjects;
    }
    in_write_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                       .count();
    // The batch counts once its data is on the storage service.
    CHECK(WaitUntil([&] {
      return cache_metrics::current_dirty_objects.Value() == 0 && cache_metrics::writes_in_progress.Value() == 0;
    }));
  }
  state.SetBytesProcessed(state.iterations() * batch * kIoBenchObject);
  // Seconds per iteration spent inside Write (the rest: waiting for the
  // write-backs).
  state.counters["in_write_s"] =
      static_cast<double>(in_write_ns) /
      static_cast<double>(std::max<int64_t>(1, state.iterations())) /
      1e9;
  cache->DropAllObjects();
}

void BM_CacheWrite1MiBAsyncWriteBack(benchmark::State& state) { WriteObjects(state, false); }
void BM_CacheWrite1MiBSync(benchmark::State& state) { WriteObjects(state, true); }

BENCHMARK(BM_RawLoopbackRead1MiB)->UseRealTime();
BENCHMARK(BM_CacheColdRead1MiB)->UseRealTime();
BENCHMARK(BM_RawLoopbackWrite1MiB)->UseRealTime();
BENCHMARK(BM_CacheWrite1MiBAsyncWriteBack)->UseRealTime();
BENCHMARK(BM_CacheWrite1MiBSync)->UseRealTime();

}  // namespace
}  // namespace velmora
