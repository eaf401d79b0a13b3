// A cached write of 1 MiB into a full object of the per-stripe object cache
// (GetOrCreateObject of the cached object, Write of the whole object,
// release of the use) against its baseline, memcpy of the same bytes
// between the same buffers; and the write followed by the object's
// write-back to the test cluster's storage double over loopback.
//
// Counters: "copies_per_byte", the bytes written into memory as the
// process's memory-bandwidth monitor counts them per byte the application
// wrote: the write's own copy is 1, and a write-back that hands the
// object's memory to the socket as views adds nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/until_exit.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "tests/support/cache_stripe.h"
#include "threads/memory_bandwidth_monitor.h"

namespace velmora {
namespace {

constexpr int64_t kWriteBenchObject = 1 << 20;

testing_support::CacheStripe* WriteStripe() {
  static auto* const stripe = bench_support::MakeUntilExit<testing_support::CacheStripe>([] {
    auto* made = new testing_support::CacheStripe(
        {.object_size = kWriteBenchObject, .force_full_objects = true});
    made->SetFileSize(0);
    made->device().SetRecording(false);
    return made;
  });
  return stripe;
}

const std::vector<char>& WriteSource() {
  static const auto* const source = [] {
    auto* bytes = new std::vector<char>(static_cast<size_t>(kWriteBenchObject));
    for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<char>(i * 7 + i / 4096);
    return bytes;
  }();
  return *source;
}

void ReportCopies(benchmark::State& state, uint64_t written_before) {
  const uint64_t written = MemoryBandwidthMonitor::GetInstance()->written_bytes() - written_before;
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  state.counters["copies_per_byte"] = benchmark::Counter(static_cast<double>(written) / bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_WriteMemcpy(benchmark::State& state) {
  const std::vector<char>& source = WriteSource();
  std::vector<char> memory(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::memcpy(memory.data(), source.data(), static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(memory.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CachedWriteIntoFullObject(benchmark::State& state) {
  testing_support::CacheStripe* stripe = WriteStripe();
  const std::vector<char>& source = WriteSource();
  // The object's memory exists from here on, as for any object written
  // before.
  CachedObject* first = stripe->Get(0);
  first->Write(0, state.range(0), source.data(), false);
  first->refcount()->Decrease();
  const uint64_t written_before = MemoryBandwidthMonitor::GetInstance()->written_bytes();
  for (auto _ : state) {
    CachedObject* object = stripe->Get(0);
    object->Write(0, state.range(0), source.data(), false);
    object->refcount()->Decrease();
    benchmark::ClobberMemory();
  }
  ReportCopies(state, written_before);
}

void BM_CachedWriteAndWriteBack(benchmark::State& state) {
  testing_support::CacheStripe* stripe = WriteStripe();
  const std::vector<char>& source = WriteSource();
  const uint64_t written_before = MemoryBandwidthMonitor::GetInstance()->written_bytes();
  for (auto _ : state) {
    CachedObject* object = stripe->Get(1);
    object->Write(0, state.range(0), source.data(), false);
    benchmark::DoNotOptimize(object->WriteBack({}));
    object->refcount()->Decrease();
  }
  ReportCopies(state, written_before);
}

BENCHMARK(BM_WriteMemcpy)->Arg(kWriteBenchObject);
BENCHMARK(BM_CachedWriteIntoFullObject)->Arg(kWriteBenchObject);
BENCHMARK(BM_CachedWriteAndWriteBack)->Arg(kWriteBenchObject)->UseRealTime();

}  // namespace
}  // namespace velmora

VELMORA_BENCHMARK_MAIN_WITH_FIXTURES()
