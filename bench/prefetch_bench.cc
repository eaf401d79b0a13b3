// Cost of the pattern detectors on the read path: every read of a file
// passes through one.  The reference is BM_PlainCall, a call that only
// computes the object range of the same read.
//   - BM_ClassicRecordRead: sequential 128 KiB reads on 8 MiB objects with a
//     prefetch function that returns at once (one object started, no
//     completion reported).  Bar: 100 times the plain call.  With 8 threads
//     on 8 detectors the per-read cost stays within twice that of one
//     thread: the detectors share only the process-wide metrics.
//   - BM_NgRecordReadOperation: sequential 128 KiB reads by one handle on the
//     stream-based detector; nothing runs the prefetches it returns.  Bar:
//     150 times the plain call.
//   - BM_TrackerMark: marking 128 KiB on the default ring.  Bar: 25 times the
//     plain call, and no allocation inside Mark (the "allocations" counter).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <new>
#include <vector>

#include "base/range.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/pattern_detector_ng_config.h"
#include "file/stream_progress_tracker.h"

// Counts every allocation of the process, for the allocation bars.
namespace {
std::atomic<int64_t> bench_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  bench_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

void BM_NgRecordReadOperation(benchmark::State& state) {
  PatternDetectorNg detector(GetDefaultPatternDetectorNgConfig());
  detector.SetFileSize(kBenchFileSpan);
  // One read latency handle, ready, shared by every read.
  std::promise<int64_t> latency;
  latency.set_value(1'000'000);
  const ReadLatencyHandle read = latency.get_future().share();
  int64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.RecordReadOperation(7, offset, kBenchReadSize, read));
    offset = (offset + kBenchReadSize) % kBenchFileSpan;
  }
}
BENCHMARK(BM_NgRecordReadOperation);

void BM_TrackerMark(benchmark::State& state) {
  const std::vector<RingConfig>& rings =
      GetDefaultPatternDetectorNgConfig().read_stream.history_tracker.rings;
  StreamProgressTracker tracker(0, rings);
  int64_t offset = 0;
  int64_t time_ns = 0;
  const int64_t allocations_before = bench_allocations.load();
  for (auto _ : state) {
    tracker.Mark(Range(offset, kBenchReadSize), ++time_ns);
    offset += kBenchReadSize;
  }
  state.counters["allocations"] =
      static_cast<double>(bench_allocations.load() - allocations_before);
}
BENCHMARK(BM_TrackerMark);

}  // namespace
}  // namespace velmora
