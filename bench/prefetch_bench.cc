// Cost of the classic pattern detector on the read path: every read of a
// file passes through it.  BM_ClassicRecordRead records sequential 128 KiB
// reads on 8 MiB objects with a prefetch function that returns at once (one
// object started, no completion reported), against BM_PlainCall, a call that
// only computes the object range of the same read.  The bar is 100 times the
// plain call.  With 8 threads on 8 detectors the per-read cost must stay
// within twice that of one thread: the detectors share only the process-wide
// metrics.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "base/range.h"
#include "file/pattern_detector.h"

namespace velmora {
namespace {

constexpr int64_t kBenchObjectSize = 8 << 20;
constexpr int64_t kBenchReadSize = 128 << 10;
// Reads wrap around a 64 GiB file.
constexpr int64_t kBenchFileSpan = int64_t{64} << 30;

[[gnu::noinline]] Range PlainObjectRange(int64_t offset, int64_t size, int64_t object_size) {
  const int64_t first = offset / object_size;
  return Range(first, (offset + size - 1) / object_size + 1 - first);
}

void BM_PlainCall(benchmark::State& state) {
  int64_t offset = 0;
  for (auto _ : state) {
    Range range = PlainObjectRange(offset, kBenchReadSize, kBenchObjectSize);
    benchmark::DoNotOptimize(range);
    offset = (offset + kBenchReadSize) % kBenchFileSpan;
  }
}
BENCHMARK(BM_PlainCall)->Threads(1)->Threads(8);

void BM_ClassicRecordRead(benchmark::State& state) {
  // One detector per thread, as one file per reader.
  PatternDetector detector(3, [](const Range& range) { return range.size(); });
  detector.SetObjectSize(kBenchObjectSize);
  int64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.RecordRead(offset, kBenchReadSize));
    offset = (offset + kBenchReadSize) % kBenchFileSpan;
  }
}
BENCHMARK(BM_ClassicRecordRead)->Threads(1)->Threads(8);

}  // namespace
}  // namespace velmora
