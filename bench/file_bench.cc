// What the plain file adds to the data path, each figure beside its
// baseline in the same run.  The files: one segment of 1 MiB objects, one
// stripe replicated on the storage double's three devices, CRCs checked.
//
// BM_PlainFileIo1MiB/<case>: 1 MiB sequential operations through
// PlainFile::Read and PlainFile::Write, alternating in the same loop with
// FileSegment::Read and FileSegment::Write of the same ranges on the same
// file's own segment, so both meet the same load and the same caches; the
// segment's calls carry the access pattern the file's detector finds for the
// same sequence, replayed outside the timed calls (the cache treats a
// sequential stream and its wrap-around apart).
// Cases: 0 cold reads (every read of an object the cache does not hold:
// prefetching is off, and an object read whole leaves the cache), 1 writes
// with asynchronous write-back (a batch of eight, done once written back),
// 2 synchronous writes.  Counters: file_MiB_per_s, segment_MiB_per_s,
// ratio (file over segment; bar >= 0.9), and allocations per MiB of the
// calling thread through each, outside the wait for write-backs (the file
// layer adds none).  Raw loopback TCP
// of the same bytes: BM_RawLoopbackTcpRead1MiB, BM_RawLoopbackTcpWrite1MiB.
//
// BM_CachedRead1MiB: cache-hot 1 MiB reads through PlainFile::Read,
// alternating with FileSegment::Read of the same range (halves of two
// objects, which the cache keeps since neither is read whole); bar: ratio
// >= 0.95.
// BM_Memcpy1MiB is the floor.
//
// The same through an open file's handle (FileHandle, the open-file
// wrapper and its plain file, opened as the volume opens it):
// BM_HandleRead1MiB: cache-hot 1 MiB reads through FileHandle::Read,
// alternating with PlainFile::Read of the same range on a plain file of the
// same data opened beside it; bar: ratio >= 0.97.
// BM_HandleIo1MiB/<case>: the cases of BM_PlainFileIo1MiB through
// FileHandle::Read and FileHandle::Write, against FileSegment::Read and
// FileSegment::Write of the same ranges on the segment of a plain file of
// the same data; bar: ratio >= 0.9 (handle, wrapper and plain file
// together add at most a tenth over the segment).
//
// BM_SequentialReadWithPrefetch: a 256 MiB file read from a cold cache in
// 1 MiB sequential reads through PlainFile::Read, in four passes per
// iteration: without prefetch, with the classic detector, with the NG
// detector, and the reference: every object's prefetch issued up front
// through FileSegment::Prefetch, then the same reads (prefetch off in the
// detector).  Each iteration starts its round one pass later, so that over
// four iterations every pass runs once in each place: none always runs first
// in the process or right after the same other pass.  Counters:
// MiB/s of each pass and classic_ratio, ng_ratio against the reference; bar
// >= 0.8 each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "bench/counted_allocations.h"
#include "bench/raw_loopback_peer.h"
#include "bench/until_exit.h"
#include "cache/object_cache_metrics.h"
#include "file/file_handle.h"
#include "file/pattern_detector.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/test_volume.h"
#include "tests/support/wait_until.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int64_t kObject = 1 << 20;
constexpr size_t kHeader = 64;
// The I/O figures' objects: the file's first half for the file's
// operations, the second for the segment's, so that both stay cold.
constexpr int64_t kIoObjects = 32;
constexpr int64_t kWriteBatch = 8;
constexpr int64_t kPrefetchObjects = 256;
constexpr int64_t kIoFileId = 1;
constexpr int64_t kPrefetchFileId = 2;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct BenchCluster {
  BenchCluster() {
    // No periodic clean-up of the caches while a figure runs.
    SetGlobalConstant("cache-cleanup-interval-s", "0");
    for (const int64_t id : cluster.settings().devices) {
      cluster.storage().device(id).SetRecording(false);
      cluster.storage().device(id).server()->SetRecording(false);
    }
  }
  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::PlainFileCluster cluster;
};

BenchCluster& Cluster() {
  static BenchCluster* const made = bench_support::MakeUntilExit<BenchCluster>([] { return new BenchCluster(); });
  return *made;
}

// A file of 1 MiB objects replicated on the three devices, `prefetch` as
// its policy says.
testcluster::MetadataFile BenchFile(int64_t file_id, bool prefetch) {
  testcluster::MetadataFile metadata =
      testcluster::MetadataFile::Striped(file_id, Cluster().cluster.settings().devices, 1, kObject, 4096);
  metadata.on_disk_format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
  if (!prefetch) metadata.io_policy.set_enable_prefetching(false);
  return metadata;
}

std::unique_ptr<testing_support::TestPlainFile> OpenBenchFile(int64_t file_id, bool prefetch) {
  testing_support::PlainFileCluster& cluster = Cluster().cluster;
  cluster.metadata().SetFile(BenchFile(file_id, prefetch));
  auto file = std::make_unique<testing_support::TestPlainFile>(
      &cluster, cluster.metadata().OpenResponse(file_id), testing_support::TestPlainFileOptions{.lock_manager = false});
  file->Open(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  return file;
}

// Writes `objects` whole objects of a pattern, synchronously.
void Fill(PlainFile& file, int64_t objects) {
  const std::string data = testing_support::WritePattern(kObject, 5);
  for (int64_t object = 0; object < objects; ++object) {
    file.Write(data.data(), Range(object * kObject, kObject), true, false, {}, false, false, std::nullopt, 1);
  }
}

void WaitForWriteBacks() {
  CHECK(WaitUntil([] {
    return cache_metrics::current_dirty_objects.Value() == 0 && cache_metrics::writes_in_progress.Value() == 0;
  }));
}

// The I/O figures' data, written once.
struct IoFileData {
  IoFileData() {
    auto file = OpenBenchFile(kIoFileId, /*prefetch=*/false);
    Fill(file->file(), kIoObjects);
    file->file().Flush(true);
  }
};

// The file, opened afresh for each figure (a fresh detector, caches cold),
// and its own segment.
struct IoFile {
  IoFile() {
    static IoFileData* const data = bench_support::MakeUntilExit<IoFileData>([] { return new IoFileData(); });
    benchmark::DoNotOptimize(data);
    file = OpenBenchFile(kIoFileId, /*prefetch=*/false);
    segment = file->file().FindSegment(0).segment;
    CHECK(segment != nullptr);
  }
  std::unique_ptr<testing_support::TestPlainFile> file;
  FileSegment* segment = nullptr;
};

// Time and allocations of one side of an alternating figure.
struct Side {
  int64_t ns = 0;
  int64_t allocations = 0;
  int64_t mebibytes = 0;

  // Waits for the write-backs, which count in the time but not in the
  // allocations (which thread finishes a write-back varies).
  void WaitForWriteBacksUncounted() {
    const int64_t heap = bench_support::ThreadHeapAllocations();
    WaitForWriteBacks();
    allocations -= bench_support::ThreadHeapAllocations() - heap;
  }

  template <typename Op>
  void Run(int64_t mib, Op&& op) {
    const int64_t heap = bench_support::ThreadHeapAllocations();
    const int64_t start = NowNs();
    op();
    ns += NowNs() - start;
    allocations += bench_support::ThreadHeapAllocations() - heap;
    mebibytes += mib;
  }
  double MiBPerS() const { return ns > 0 ? static_cast<double>(mebibytes) * 1e9 / static_cast<double>(ns) : 0; }
  double AllocationsPerMiB() const {
    return static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(1, mebibytes));
  }
};

// `measured` beside `baseline`, their counters named after each.
void Report(benchmark::State& state, const Side& measured, const Side& baseline, const std::string& measured_name = "file",
            const std::string& baseline_name = "segment") {
  state.counters[measured_name + "_MiB_per_s"] = measured.MiBPerS();
  state.counters[baseline_name + "_MiB_per_s"] = baseline.MiBPerS();
  state.counters["ratio"] = baseline.MiBPerS() > 0 ? measured.MiBPerS() / baseline.MiBPerS() : 0;
  state.counters[measured_name + "_allocs_per_MiB"] = measured.AllocationsPerMiB();
  state.counters[baseline_name + "_allocs_per_MiB"] = baseline.AllocationsPerMiB();
  state.SetBytesProcessed((measured.mebibytes + baseline.mebibytes) * kObject);
}

// The data operations of one side of the I/O figures: the plain file
// itself, or a handle of it as the volume opens it.
struct PlainFileSide {
  explicit PlainFileSide(PlainFile* file) : file(file) {}
  void Read(char* memory, const Range& range) {
    ReadResultCollector collector(range.size(), memory);
    CHECK(file->Read(collector.view(), range, false, {}, 1, nullptr) == range.size());
  }
  void Write(const char* data, const Range& range, bool sync) {
    file->Write(data, range, sync, false, {}, false, false, std::nullopt, 1);
  }
  void Flush() { file->Flush(true); }
  PlainFile* file;
};

struct HandleSide {
  explicit HandleSide(FileHandle* handle) : handle(handle) {}
  void Read(char* memory, const Range& range) {
    ReadResultCollector collector(range.size(), memory);
    CHECK(handle->Read(collector.view(), range, {}, nullptr) == range.size());
  }
  void Write(const char* data, const Range& range, bool sync) { handle->Write(data, range, sync, false, {}); }
  void Flush() { handle->Flush(); }
  FileHandle* handle;
};

// One of the cases of the I/O figures: `measured`'s operations on the
// file's first half alternating with `segment`'s on its second.
template <typename Measured>
void RunIoFigure(benchmark::State& state, Measured measured, FileSegment* const segment,
                 const std::string& measured_name) {
  const int64_t half = kIoObjects / 2;
  std::string memory(static_cast<size_t>(kObject), '\0');
  const std::string data = testing_support::WritePattern(kObject, 3);
  Side through_file;
  Side through_segment;
  int64_t object = 0;
  // The segment's operations carry the access pattern the file's detector
  // finds for the same sequence (the cache treats the patterns apart),
  // replayed on a detector of their own outside the timed calls.
  PatternDetector replay(3, [](const Range&) -> int64_t { return 0; });
  replay.SetObjectSize(kObject);
  replay.DisablePrefetch();
  const int64_t misses = cache_metrics::storage_read_cache_misses.Value();
  for (auto _ : state) {
    const int64_t file_at = object * kObject;
    const int64_t segment_at = (half + object) * kObject;
    switch (state.range(0)) {
      case 0:
        through_file.Run(1, [&] { measured.Read(memory.data(), Range(file_at, kObject)); });
        through_segment.Run(1, [&, pattern = replay.RecordRead(file_at, kObject)] {
          ReadResultCollector collector(kObject, memory.data());
          CHECK(segment->Read(Range(segment_at, kObject), collector.view(), false, nullptr, pattern, nullptr) ==
                kObject);
        });
        break;
      case 1: {
        // Batch after batch, the objects follow each other (and wrap).
        const auto batch_at = [&](int64_t i) { return ((object * kWriteBatch + i) % half) * kObject; };
        through_file.Run(kWriteBatch, [&] {
          for (int64_t i = 0; i < kWriteBatch; ++i) measured.Write(data.data(), Range(batch_at(i), kObject), false);
          through_file.WaitForWriteBacksUncounted();
        });
        AccessPattern patterns[kWriteBatch];
        for (int64_t i = 0; i < kWriteBatch; ++i) patterns[i] = replay.RecordWrite(batch_at(i), kObject, false);
        through_segment.Run(kWriteBatch, [&] {
          for (int64_t i = 0; i < kWriteBatch; ++i) {
            segment->Write(Range(half * kObject + batch_at(i), kObject), data.data(), false, false, nullptr, false,
                           std::nullopt, patterns[i]);
          }
          through_segment.WaitForWriteBacksUncounted();
        });
        break;
      }
      default:
        through_file.Run(1, [&] { measured.Write(data.data(), Range(file_at, kObject), true); });
        through_segment.Run(1, [&, pattern = replay.RecordWrite(file_at, kObject, false)] {
          segment->Write(Range(segment_at, kObject), data.data(), true, false, nullptr, false, std::nullopt, pattern);
        });
        break;
    }
    object = (object + 1) % half;
  }
  if (state.range(0) == 0) {
    // Every read missed the cache.
    state.counters["cache_misses_per_read"] =
        static_cast<double>(cache_metrics::storage_read_cache_misses.Value() - misses) /
        static_cast<double>(std::max<int64_t>(1, 2 * state.iterations()));
  }
  // What the writes left dirty goes out before the file closes.
  measured.Flush();
  Report(state, through_file, through_segment, measured_name);
}

void BM_PlainFileIo1MiB(benchmark::State& state) {
  IoFile io;
  RunIoFigure(state, PlainFileSide(&io.file->file()), io.segment, "file");
}
BENCHMARK(BM_PlainFileIo1MiB)->ArgName("case")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_RawLoopbackTcpRead1MiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kHeader, kHeader + kObject);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kObject);
}
BENCHMARK(BM_RawLoopbackTcpRead1MiB)->UseRealTime();

void BM_RawLoopbackTcpWrite1MiB(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(kHeader + kObject, kHeader);
  for (auto _ : state) peer.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kObject);
}
BENCHMARK(BM_RawLoopbackTcpWrite1MiB)->UseRealTime();

void BM_CachedRead1MiB(benchmark::State& state) {
  IoFile io;
  PlainFile& file = io.file->file();
  // The second half of object 0 and the first of object 1: neither is ever
  // read whole, so both stay cached.
  const Range hot(kObject / 2, kObject);
  std::string memory(static_cast<size_t>(kObject), '\0');
  {
    ReadResultCollector collector(kObject, memory.data());
    CHECK(file.Read(collector.view(), hot, false, {}, 1, nullptr) == kObject);
  }
  Side through_file;
  Side through_segment;
  const int64_t misses = cache_metrics::storage_read_cache_misses.Value();
  for (auto _ : state) {
    through_file.Run(1, [&] {
      ReadResultCollector collector(kObject, memory.data());
      CHECK(file.Read(collector.view(), hot, false, {}, 1, nullptr) == kObject);
    });
    through_segment.Run(1, [&] {
      ReadResultCollector collector(kObject, memory.data());
      CHECK(io.segment->Read(hot, collector.view(), false, nullptr, AccessPattern::Sequential,
                             nullptr) == kObject);
    });
  }
  state.counters["cache_misses"] = static_cast<double>(cache_metrics::storage_read_cache_misses.Value() - misses);
  Report(state, through_file, through_segment);
}
BENCHMARK(BM_CachedRead1MiB)->UseRealTime();

void BM_Memcpy1MiB(benchmark::State& state) {
  const std::string source = testing_support::WritePattern(kObject, 9);
  std::string target(static_cast<size_t>(kObject), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), static_cast<size_t>(kObject));
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kObject);
}
BENCHMARK(BM_Memcpy1MiB)->UseRealTime();

// The I/O file opened as the volume opens it: its open state, a read-write
// handle on the wrapper and its plain file.
struct HandleFile {
  HandleFile() : volume(&Cluster().cluster) {
    handle = volume.Open(kIoFileId, pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    CHECK(handle != nullptr);
  }
  ~HandleFile() { handle.reset(); }
  testing_support::TestVolume volume;
  std::unique_ptr<FileHandle> handle;
};

void BM_HandleRead1MiB(benchmark::State& state) {
  // The plain file opened beside the handle's: both caches hold the range.
  IoFile io;
  HandleFile opened;
  PlainFileSide plain(&io.file->file());
  HandleSide handle(opened.handle.get());
  // The second half of object 0 and the first of object 1: neither is ever
  // read whole, so both stay cached.
  const Range hot(kObject / 2, kObject);
  std::string memory(static_cast<size_t>(kObject), '\0');
  plain.Read(memory.data(), hot);
  handle.Read(memory.data(), hot);
  Side through_handle;
  Side through_plain;
  const int64_t misses = cache_metrics::storage_read_cache_misses.Value();
  for (auto _ : state) {
    through_handle.Run(1, [&] { handle.Read(memory.data(), hot); });
    through_plain.Run(1, [&] { plain.Read(memory.data(), hot); });
  }
  state.counters["cache_misses"] = static_cast<double>(cache_metrics::storage_read_cache_misses.Value() - misses);
  Report(state, through_handle, through_plain, "handle", "plain_file");
}
BENCHMARK(BM_HandleRead1MiB)->UseRealTime();

void BM_HandleIo1MiB(benchmark::State& state) {
  IoFile io;
  HandleFile opened;
  RunIoFigure(state, HandleSide(opened.handle.get()), io.segment, "handle");
}
BENCHMARK(BM_HandleIo1MiB)->ArgName("case")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The 256 MiB file, written once.
struct PrefetchFile {
  PrefetchFile() {
    auto file = OpenBenchFile(kPrefetchFileId, false);
    Fill(file->file(), kPrefetchObjects);
    file->file().Flush(true);
  }
};

// One pass over the prefetch file: opens it afresh (a cold cache, a new
// detector), reads it whole in 1 MiB reads, and returns the seconds of the
// reads (and of the up-front prefetches of the reference).
double PrefetchPass(int mode) {
  enum { kNone = 0, kClassic = 1, kNg = 2, kReference = 3 };
  if (mode == kNg) EnableFeature("pattern_detector_ng");
  auto file = OpenBenchFile(kPrefetchFileId, mode == kClassic || mode == kNg);
  if (mode == kNg) DisableFeature("pattern_detector_ng");
  PlainFile& plain = file->file();
  std::string memory(static_cast<size_t>(kObject), '\0');
  const int64_t start = NowNs();
  if (mode == kReference) {
    FileSegment* segment = plain.FindSegment(0).segment;
    for (int64_t object = 0; object < kPrefetchObjects; ++object) {
      segment->Prefetch(Range(object * kObject, kObject), [](int64_t) {});
    }
  }
  for (int64_t object = 0; object < kPrefetchObjects; ++object) {
    ReadResultCollector collector(kObject, memory.data());
    CHECK(plain.Read(collector.view(), Range(object * kObject, kObject), false, {}, 1, nullptr) == kObject);
  }
  return static_cast<double>(NowNs() - start) / 1e9;
}

void BM_SequentialReadWithPrefetch(benchmark::State& state) {
  static PrefetchFile* const written = bench_support::MakeUntilExit<PrefetchFile>([] { return new PrefetchFile(); });
  benchmark::DoNotOptimize(written);
  double seconds[4] = {};
  int first = 0;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      const int mode = (first + i) % 4;
      seconds[mode] += PrefetchPass(mode);
    }
    first = (first + 1) % 4;
  }
  const double mib = static_cast<double>(kPrefetchObjects) * static_cast<double>(state.iterations());
  const char* const names[] = {"none_MiB_per_s", "classic_MiB_per_s", "ng_MiB_per_s", "reference_MiB_per_s"};
  for (int mode = 0; mode < 4; ++mode) state.counters[names[mode]] = mib / seconds[mode];
  state.counters["classic_ratio"] = seconds[1] > 0 ? seconds[3] / seconds[1] : 0;
  state.counters["ng_ratio"] = seconds[2] > 0 ? seconds[3] / seconds[2] : 0;
  state.counters["none_ratio"] = seconds[0] > 0 ? seconds[3] / seconds[0] : 0;
  state.SetBytesProcessed(static_cast<int64_t>(4 * mib) * kObject);
}
BENCHMARK(BM_SequentialReadWithPrefetch)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

VELMORA_BENCHMARK_MAIN_WITH_FIXTURES()
