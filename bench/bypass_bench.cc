// 4 KiB random reads through the object cache's direct-I/O bypass against
// the test cluster's storage double, beside the raw floor: a 64-byte request
// and a 64-byte header with 4 KiB of data back over a bare loopback TCP
// connection to a thread that answers from one reused buffer.  A bypass read
// adds the switcher of its object, the request's arena, the stripe's
// envelope preparation, the record framing and checksums on both sides, the
// service's block lookup, the response processor's walk and one copy into
// the caller's memory.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/raw_loopback_peer.h"
#include "cache/object_cache_io.h"
#include "io/read_result.h"
#include "tests/support/cache_stripe.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int64_t kBypassBenchRead = 4096;
constexpr size_t kBypassBenchHeader = 64;
constexpr int64_t kBypassBenchObject = 1 << 20;
constexpr int64_t kBypassBenchObjects = 8;

void BM_RawLoopbackRoundTrip4KiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kBypassBenchHeader, kBypassBenchHeader + kBypassBenchRead);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kBypassBenchRead);
}

void BM_BypassRandomRead4KiB(benchmark::State& state) {
  testing_support::CacheStripe stripe({.object_size = kBypassBenchObject, .verify_crc = true});
  stripe.device().SetRecording(false);
  stripe.device().server()->SetRecording(false);
  for (obj_t object = 0; object < kBypassBenchObjects; ++object) {
    stripe.StoreBytes(object, 0, testing_support::WritePattern(kBypassBenchObject, static_cast<int>(object)));
  }
  stripe.SetFileSize(kBypassBenchObjects * kBypassBenchObject);
  ObjectCacheIO* cache = stripe.cache();
  std::mt19937_64 random(17);
  std::uniform_int_distribution<int64_t> object_of(0, kBypassBenchObjects - 1);
  std::uniform_int_distribution<int64_t> block_of(0, kBypassBenchObject / kBypassBenchRead - 1);
  std::vector<char> memory(kBypassBenchRead);
  for (auto _ : state) {
    const obj_t object = object_of(random);
    const int64_t offset = block_of(random) * kBypassBenchRead;
    CHECK(cache->MaybeStartBypassOperationAndMaybeWait(object));
    ReadResultCollector collector(kBypassBenchRead, memory.data());
    const int64_t bytes = cache->ReadDirectlyFromDataService(object, offset, kBypassBenchRead, collector.view(), 0,
                                                             nullptr, nullptr, nullptr, 1);
    cache->EndBypassOperation(object);
    CHECK(bytes == kBypassBenchRead);
  }
  state.SetBytesProcessed(state.iterations() * kBypassBenchRead);
}

// The same reads through the generated stub alone (no cache, no switcher):
// what the channel and the storage double cost.
void BM_StubRead4KiB(benchmark::State& state) {
  testing_support::CacheStripe stripe({.object_size = kBypassBenchObject, .verify_crc = true});
  stripe.device().SetRecording(false);
  stripe.device().server()->SetRecording(false);
  stripe.StoreBytes(0, 0, testing_support::WritePattern(kBypassBenchObject, 1));
  std::mt19937_64 random(17);
  std::uniform_int_distribution<int64_t> block_of(0, kBypassBenchObject / kBypassBenchRead - 1);
  for (auto _ : state) {
    const auto answer = stripe.stripe().Read(0, static_cast<int32_t>(block_of(random) * kBypassBenchRead),
                                             static_cast<int32_t>(kBypassBenchRead));
    CHECK(answer.data.size() == kBypassBenchRead);
  }
  state.SetBytesProcessed(state.iterations() * kBypassBenchRead);
}

BENCHMARK(BM_RawLoopbackRoundTrip4KiB)->UseRealTime();
BENCHMARK(BM_StubRead4KiB)->UseRealTime();
BENCHMARK(BM_BypassRandomRead4KiB)->UseRealTime();

}  // namespace
}  // namespace velmora
