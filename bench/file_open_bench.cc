// What a plain file's lookups and opens cost, each beside its raw baseline
// in the same run.
//
// BM_SegmentLookup/N: GetAndFetchSegment of offsets inside a layout of N
// segments (1, 16, 1,024) within the layout's time to live, so without an
// RPC, against std::upper_bound over the same start offsets.  Batches of
// lookups through the file and through upper_bound alternate, so both meet
// the same load; the iteration time is the file's per lookup, "baseline_ns"
// the upper_bound's, "ratio" the file's over the baseline's.  Bar: at most
// 3x at each size, no heap allocation.  Every read and write pays this
// lookup.
//
// BM_OpenReplicatedFile: CreatePlainFile and Open of a replicated file of 3
// stripes on 3 devices of the storage double, with its size established
// from the storage services, then its close; beside BM_RawLoopbackRoundTrip64,
// a 64-byte request and answer on a bare loopback TCP connection.  No bar:
// an open costs a few round trips by design.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench/counted_allocations.h"
#include "bench/raw_loopback_peer.h"
#include "bench/until_exit.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "net/global_buffer_pool.h"
#include "tests/support/plain_file_cluster.h"

namespace velmora {
namespace {

constexpr int64_t kBenchSegment = 4 * 128 * 1024;
constexpr int kLookupBatch = 1024;

int64_t FileBenchNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The test cluster of the benchmarks, with its buffer pool.
struct FileBenchCluster {
  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::PlainFileCluster cluster;
};

FileBenchCluster& BenchCluster() {
  static FileBenchCluster* const made =
      bench_support::MakeUntilExit<FileBenchCluster>([] { return new FileBenchCluster(); });
  return *made;
}

// An open plain file of `segments` segments of kBenchSegment bytes, one
// stripe each on every device, kept until the end of main.
struct LookupFile {
  explicit LookupFile(int segments) {
    testing_support::PlainFileCluster& cluster = BenchCluster().cluster;
    testcluster::MetadataFile metadata = cluster.ReplicatedFile(100 + segments);
    pbrpc::Segment prototype = metadata.layout.segment(0);
    metadata.layout.clear_segment();
    for (int i = 0; i < segments; ++i) {
      pbrpc::Segment* segment = metadata.layout.add_segment();
      *segment = prototype;
      segment->set_start_offset(i * kBenchSegment);
      segment->set_length(kBenchSegment);
      starts.push_back(i * kBenchSegment);
    }
    cluster.metadata().SetFile(metadata);
    file = std::make_unique<testing_support::TestPlainFile>(
        &cluster, cluster.metadata().OpenResponse(100 + segments));
    file->Open();
    std::mt19937_64 random(segments);
    std::uniform_int_distribution<int64_t> within(0, segments * kBenchSegment - 1);
    for (int i = 0; i < kLookupBatch; ++i) offsets.push_back(within(random));
  }
  std::unique_ptr<testing_support::TestPlainFile> file;
  std::vector<int64_t> starts;
  std::vector<int64_t> offsets;
};

LookupFile& LookupFileOf(int segments) {
  static auto* const files = new std::map<int, LookupFile*>();
  auto found = files->find(segments);
  if (found == files->end()) {
    LookupFile* made =
        bench_support::MakeUntilExit<LookupFile>([segments] { return new LookupFile(segments); });
    found = files->emplace(segments, made).first;
  }
  return *found->second;
}

void BM_SegmentLookup(benchmark::State& state) {
  LookupFile& lookup = LookupFileOf(static_cast<int>(state.range(0)));
  PlainFile& file = lookup.file->file();
  const SegmentFetch read{.cache_absent_segments = true};
  int64_t file_ns = 0;
  int64_t baseline_ns = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t heap_before = bench_support::ThreadHeapAllocations();
    const int64_t start = FileBenchNowNs();
    for (const int64_t offset : lookup.offsets) {
      PlainFile::SegmentLookup found = file.GetAndFetchSegment(offset, read);
      benchmark::DoNotOptimize(found);
    }
    const int64_t between = FileBenchNowNs();
    allocations += bench_support::ThreadHeapAllocations() - heap_before;
    for (const int64_t offset : lookup.offsets) {
      auto after = std::upper_bound(lookup.starts.begin(), lookup.starts.end(), offset);
      benchmark::DoNotOptimize(after);
    }
    const int64_t end = FileBenchNowNs();
    file_ns += between - start;
    baseline_ns += end - between;
    state.SetIterationTime(static_cast<double>(between - start) / 1e9);
  }
  state.SetItemsProcessed(state.iterations() * kLookupBatch);
  const double lookups =
      static_cast<double>(std::max<int64_t>(state.iterations(), 1)) * kLookupBatch;
  state.counters["lookup_ns"] = static_cast<double>(file_ns) / lookups;
  state.counters["baseline_ns"] = static_cast<double>(baseline_ns) / lookups;
  state.counters["ratio"] =
      baseline_ns > 0 ? static_cast<double>(file_ns) / static_cast<double>(baseline_ns) : 0;
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_SegmentLookup)->Arg(1)->Arg(16)->Arg(1024)->UseManualTime();

void BM_OpenReplicatedFile(benchmark::State& state) {
  testing_support::PlainFileCluster& cluster = BenchCluster().cluster;
  constexpr int64_t kOpenBenchFileId = 9;
  constexpr int64_t kOpenBenchSize = 3 * 128 * 1024 + 100;
  cluster.metadata().SetFile([&] {
    testcluster::MetadataFile metadata = cluster.ReplicatedFile(kOpenBenchFileId, 3);
    metadata.size = kOpenBenchSize;
    metadata.truncate_epoch = 1;
    return metadata;
  }());
  // Every stripe holds its share of the file.
  cluster.store().SetSizeAndTruncateEpoch(cluster.StripeFileId(kOpenBenchFileId, 0, 0),
                                          128 * 1024 + 100, 1);
  cluster.store().SetSizeAndTruncateEpoch(cluster.StripeFileId(kOpenBenchFileId, 0, 1), 128 * 1024,
                                          1);
  cluster.store().SetSizeAndTruncateEpoch(cluster.StripeFileId(kOpenBenchFileId, 0, 2), 128 * 1024,
                                          1);
  const pbrpc::openResponse response = cluster.metadata().OpenResponse(kOpenBenchFileId);
  for (auto _ : state) {
    testing_support::TestPlainFile file(
        &cluster, response, testing_support::TestPlainFileOptions{.lock_manager = false});
    PlainFile& plain = file.Open();
    benchmark::DoNotOptimize(plain.GetFileSizeRecord());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenReplicatedFile)->UseRealTime();

void BM_RawLoopbackRoundTrip64(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(64, 64);
  for (auto _ : state) peer.RoundTrip();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLoopbackRoundTrip64)->UseRealTime();

}  // namespace
}  // namespace velmora

VELMORA_BENCHMARK_MAIN_WITH_FIXTURES()
