// Directory listings through the inode operations against what they stand
// on: one directory of 100,000 entries seeded in the metadata double, listed
// from its beginning to its end in 1,024-entry chunks on loopback.  Every
// listed entry is put into a 4 KiB reply buffer as a file-system reply
// would take it (its name, inode number and mode), the same work for every
// kind.
//
// BM_ReadDirCold: ReadDirIncremental of a volume whose cache was emptied
// before the listing, beside the bare readdir stub calls of the same chunks
// on the same channel factory, and the listing whose reader calls
// PrefetchReadDirChunk after each chunk as the directory handle does (the
// reader takes a chunk, asks for the next one to be read ahead, then puts
// the chunk's entries into its replies).  Bars: at least 0.8 times the bare
// stub's entries per second; faster than the bare stub with read-ahead.
// Beside them the raw floor, a 64-byte round trip over a bare loopback
// socket (BM_RawLoopbackRoundTrip_64B).
//
// BM_ReadDirWarm: the same listing within the cache's lifetime, which sends
// no service call, against the cache's own GetDirEntries over the same
// positions.  Bar: at least 0.8 times the cache's entries per second.
//
// BM_ReadDirSmallCache: the cold listing of a volume whose
// "metadata-cache-size" is 10,000: the largest number of entries its cache
// held between chunks (bar: at most 2 x 10,000 plus one chunk) and the
// growth of the process's resident memory over the first listing (bar:
// under 64 MiB), as counters.
//
// Each kind is timed on its own and the kinds interleave, so that the load
// of a shared machine falls on all of them alike.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_loopback_peer.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "tests/support/volume_cluster.h"
#include "threads/operation_context.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_definitions.h"
#include "volume/iteration_cursor.h"
#include "volume/posix_test_context.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace {

using BenchClock = std::chrono::steady_clock;

constexpr int64_t kReadDirBenchEntries = 100'000;
constexpr int32_t kReadDirBenchChunk = 1024;
constexpr int64_t kReadDirBenchSmallCache = 10'000;
constexpr int64_t kReadDirBenchTtlMs = 3'600'000;
constexpr char kReadDirBenchUser[] = "root";

// The reply buffer of a file-system reader: entries are packed until 4 KiB
// are full, then the buffer is handed on (here: started again).
struct ReplyBuffer {
  // Starts the next reply when this one is full.
  void Add(const pbrpc::DirectoryEntry& entry) {
    if (!TryAdd(entry)) {
      Hand();
      TryAdd(entry);
    }
  }
  void Hand() {
    benchmark::DoNotOptimize(bytes);
    used = 0;
    ++replies;
  }
  // False, adding nothing, when the entry does not fit.
  bool TryAdd(const pbrpc::DirectoryEntry& entry) {
    const size_t need = 24 + entry.name().size();
    if (used + need > sizeof(bytes)) return false;
    const uint64_t ino = static_cast<uint64_t>(entry.stbuf().file_id());
    const uint32_t mode = entry.stbuf().posix_attrs().mode();
    std::memcpy(bytes + used, &ino, sizeof(ino));
    std::memcpy(bytes + used + 8, &mode, sizeof(mode));
    std::memcpy(bytes + used + 24, entry.name().data(), entry.name().size());
    used += need;
    ++entries;
    return true;
  }
  char bytes[4096];
  size_t used = 0;
  int64_t replies = 0;
  int64_t entries = 0;
};

// The cluster with the directory, two started volumes (one with the
// default cache, one with a cache of 10,000 entries) and the caller; made
// once, left running until exit.
struct ReadDirBench {
  ReadDirBench() {
    cluster.metadata().server().SetRecording(false);
    pbrpc::VolumeConfiguration configuration;
    configuration.mutable_metadata_cache_configuration()->set_cache_ttl_ms(kReadDirBenchTtlMs);
    configuration.mutable_security_configuration()->set_user_and_group_mapping_policy(
        pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
    cluster.metadata().SetVolumeConfiguration(cluster.metadata().volume_uuid(), configuration);
    directory = file_id_t(cluster.metadata().MakeDirectory(1, "big"));
    cluster.metadata().SeedDirectory(directory.Get(), kReadDirBenchEntries, "entry-");
    cluster.options().readdir_chunk_size = kReadDirBenchChunk;
    volume = cluster.StartVolume();
    operations = volume->GetInodeOperations();
    cluster.options().metadata_cache_size = kReadDirBenchSmallCache;
    small_volume = cluster.StartVolume();
    small_operations = small_volume->GetInodeOperations();
    OperationContext::SetCurrent(&caller);
  }

  // Empties the volume's cache: a lifetime of 0 drops everything.
  static void EmptyCache(InodeOperations* operations) {
    pbrpc::FileMetadataCacheConfiguration off;
    off.set_cache_ttl_ms(0);
    operations->ApplyCacheConfiguration(off);
    pbrpc::FileMetadataCacheConfiguration on;
    on.set_cache_ttl_ms(kReadDirBenchTtlMs);
    operations->ApplyCacheConfiguration(on);
  }

  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::VolumeCluster cluster;
  file_id_t directory;
  std::shared_ptr<VolumeHandle> volume;
  std::shared_ptr<InodeOperations> operations;
  std::shared_ptr<VolumeHandle> small_volume;
  std::shared_ptr<InodeOperations> small_operations;
  testing_support::PosixTestContext caller{0, 0};
};

ReadDirBench* SharedReadDirBench() {
  static ReadDirBench* const bench = new ReadDirBench();
  return bench;
}

double EntriesPerSecond(int64_t entries, BenchClock::duration time) {
  return static_cast<double>(entries) / std::chrono::duration<double>(time).count();
}

// The whole listing through ReadDirIncremental, one chunk per call.
// `after_chunk` runs after each chunk.
template <typename AfterChunk>
int64_t ListThroughOperations(InodeOperations* operations, file_id_t directory, ReplyBuffer* reply,
                              AfterChunk after_chunk) {
  std::string position;
  int64_t listed = 0;
  for (;;) {
    std::string next;
    operations->ReadDirIncremental(
        0, directory, false, true, true, false, position, kReadDirBenchChunk,
        [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool, const std::string& next_name) {
          reply->Add(entry);
          next = next_name;
          ++listed;
          return true;
        });
    after_chunk();
    if (next.empty()) return listed;
    position = std::move(next);
  }
}

// The whole listing as the directory handle reads it for the kernel: one
// 4 KiB reply per fill, each fill a ReadDirIncremental from the handle's
// cursor (the default chunk size) that stops when the reply is full; with
// `read_ahead`, from the third fill in a row on every fill first asks for
// the chunk after the cursor's to be read ahead.
int64_t ListLikeDirectoryHandle(InodeOperations* operations, file_id_t directory, bool read_ahead,
                                ReplyBuffer* reply) {
  std::string cursor;
  int sequential_fills = 0;
  bool started = false;
  int64_t listed = 0;
  for (;;) {
    if (read_ahead && sequential_fills == 2) {
      operations->PrefetchReadDirChunk(0, directory, false, true, true, cursor);
    } else {
      ++sequential_fills;
    }
    if (started && cursor.empty()) return listed;
    started = true;
    bool satisfied = false;
    bool completed = false;
    while (!completed && !satisfied) {
      int received = 0;
      operations->ReadDirIncremental(
          0, directory, false, true, true, false, cursor, 0,
          [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool last, const std::string& next) {
            ++received;
            if (!reply->TryAdd(entry)) {
              satisfied = true;
              cursor = entry.name();
              return false;
            }
            ++listed;
            if (last) cursor = next;
            return true;
          });
      if (received == 0 || cursor.empty()) completed = true;
    }
    reply->Hand();
    if (completed) return listed;
  }
}

int64_t ListThroughStub(pbrpc::PosixFileService* stub, const std::string& volume_uuid,
                        file_id_t directory, ReplyBuffer* reply) {
  pbrpc::ReaddirRequest request;
  request.set_volume_uuid(volume_uuid);
  request.set_directory_id(directory.Get());
  request.set_limit_directory_entries_count(kReadDirBenchChunk);
  request.set_snapshot_version(0);
  request.mutable_stat_filter()->set_exclude_posix_attrs(false);
  request.mutable_stat_filter()->set_exclude_xattrs(true);
  request.mutable_stat_filter()->set_exclude_acl(true);
  pbrpc::ReaddirResponse response;
  int64_t listed = 0;
  std::string cursor;
  for (;;) {
    request.set_iteration_cursor(cursor);
    RpcControl control;
    stub->readdir(&control, &request, &response);
    control.Wait();
    for (const pbrpc::DirectoryEntry& entry : response.entries()) reply->Add(entry);
    listed += response.entries_size();
    if (response.entries_size() == 0 || response.iteration_cursor().empty()) return listed;
    cursor = response.iteration_cursor();
  }
}

void BM_ReadDirCold(benchmark::State& state) {
  ReadDirBench* const bench = SharedReadDirBench();
  InodeOperations* const operations = bench->operations.get();
  pbrpc::PosixFileService stub(bench->cluster.channels().CreateChannel({bench->cluster.metadata().target()}));
  ReplyBuffer reply;
  int64_t entries = 0;
  int64_t bare_entries = 0;
  int64_t ahead_entries = 0;
  int64_t handle_entries = 0;
  int64_t ahead_misses = 0;
  int64_t read_aheads = 0;
  BenchClock::duration handle_time{};
  BenchClock::duration time{};
  BenchClock::duration bare_time{};
  BenchClock::duration ahead_time{};
  int64_t iteration = 0;
  for (auto _ : state) {
    const bool bare_first = (iteration++ & 1) != 0;
    const auto bare = [&] {
      const BenchClock::time_point start = BenchClock::now();
      bare_entries += ListThroughStub(&stub, bench->cluster.metadata().volume_uuid(), bench->directory, &reply);
      bare_time += BenchClock::now() - start;
    };
    // Emptied first, whichever kind runs next: both meet the allocator
    // after the cache's entries were freed.
    ReadDirBench::EmptyCache(operations);
    if (bare_first) bare();
    BenchClock::time_point start = BenchClock::now();
    entries += ListThroughOperations(operations, bench->directory, &reply, [] {});
    time += BenchClock::now() - start;
    if (!bare_first) bare();
    ReadDirBench::EmptyCache(operations);
    start = BenchClock::now();
    handle_entries += ListLikeDirectoryHandle(operations, bench->directory, false, &reply);
    handle_time += BenchClock::now() - start;
    ReadDirBench::EmptyCache(operations);
    const int64_t misses_before = inode_definitions::readdir_cache_miss.Value();
    const int64_t read_aheads_before = inode_definitions::readdir_prefetch.Value();
    start = BenchClock::now();
    ahead_entries += ListLikeDirectoryHandle(operations, bench->directory, true, &reply);
    ahead_time += BenchClock::now() - start;
    ahead_misses += inode_definitions::readdir_cache_miss.Value() - misses_before;
    read_aheads += inode_definitions::readdir_prefetch.Value() - read_aheads_before;
    // The last read-ahead (of the directory's end) may still be answering.
    while (operations->HasPendingOperations()) std::this_thread::yield();
  }
  // Where the difference goes: the cache's store of the same chunks alone
  // (no service call, no fill), on an emptied cache.
  std::vector<pbrpc::ReaddirResponse> chunks;
  {
    pbrpc::ReaddirRequest request;
    request.set_volume_uuid(bench->cluster.metadata().volume_uuid());
    request.set_directory_id(bench->directory.Get());
    request.set_limit_directory_entries_count(kReadDirBenchChunk);
    request.mutable_stat_filter()->set_exclude_posix_attrs(false);
    request.mutable_stat_filter()->set_exclude_xattrs(true);
    request.mutable_stat_filter()->set_exclude_acl(true);
    for (;;) {
      chunks.emplace_back();
      RpcControl control;
      stub.readdir(&control, &request, &chunks.back());
      control.Wait();
      if (chunks.back().iteration_cursor().empty()) break;
      request.set_iteration_cursor(chunks.back().iteration_cursor());
    }
  }
  ReadDirBench::EmptyCache(operations);
  const LowlevelMetadataCache::StatFilter filter{.exclude_xattrs = true, .exclude_acl = true};
  const BenchClock::time_point store_start = BenchClock::now();
  std::string requested;
  int64_t stored = 0;
  for (const pbrpc::ReaddirResponse& chunk : chunks) {
    operations->metadata_cache()->UpdateDirEntriesAndFillResult(
        kReadDirBenchUser, 0, bench->directory, requested, chunk, std::nullopt, filter,
        LowlevelMetadataCache::SteadyTimePoint{});
    stored += chunk.entries_size();
    requested = FromNetworkIterationCursor(chunk.iteration_cursor()).name();
  }
  state.counters["cache_store_entries_per_s"] =
      EntriesPerSecond(stored, BenchClock::now() - store_start);

  const double rate = EntriesPerSecond(entries, time);
  const double bare_rate = EntriesPerSecond(bare_entries, bare_time);
  const double ahead_rate = EntriesPerSecond(ahead_entries, ahead_time);
  const double handle_rate = EntriesPerSecond(handle_entries, handle_time);
  state.counters["entries_per_s"] = rate;
  state.counters["handle_entries_per_s"] = handle_rate;
  state.counters["handle_x_bare"] = handle_rate / bare_rate;
  // Per listing: the reads the service answered in the foreground, and the
  // read-aheads sent.
  state.counters["read_ahead_misses"] = static_cast<double>(ahead_misses) / state.iterations();
  state.counters["read_aheads"] = static_cast<double>(read_aheads) / state.iterations();
  state.counters["bare_entries_per_s"] = bare_rate;
  state.counters["read_ahead_entries_per_s"] = ahead_rate;
  state.counters["x_bare"] = rate / bare_rate;
  state.counters["read_ahead_x_bare"] = ahead_rate / bare_rate;
  const int64_t expected = (kReadDirBenchEntries + 2) * state.iterations();
  if (entries != expected || bare_entries != expected || ahead_entries != expected ||
      handle_entries != expected) {
    state.SkipWithError("a listing missed entries");
  }
}

void BM_ReadDirWarm(benchmark::State& state) {
  ReadDirBench* const bench = SharedReadDirBench();
  InodeOperations* const operations = bench->operations.get();
  LowlevelMetadataCache* const cache = operations->metadata_cache();
  ReplyBuffer reply;
  // The listing is cached once, as a reader leaves it.
  ReadDirBench::EmptyCache(operations);
  ListThroughOperations(operations, bench->directory, &reply, [] {});
  const LowlevelMetadataCache::StatFilter filter{.exclude_xattrs = true, .exclude_acl = true};
  const size_t readdirs = bench->cluster.metadata().call_count(22001, 11);
  int64_t entries = 0;
  int64_t cache_entries = 0;
  BenchClock::duration time{};
  BenchClock::duration cache_time{};
  int64_t iteration = 0;
  bool cache_missed = false;
  for (auto _ : state) {
    const bool cache_first = (iteration++ & 1) != 0;
    const auto from_cache = [&] {
      const BenchClock::time_point start = BenchClock::now();
      std::string position;
      for (;;) {
        std::string next;
        const bool hit = cache->GetDirEntries(
            kReadDirBenchUser, 0, bench->directory, filter, position, nullptr,
            [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool, const std::string& next_name) {
              reply.Add(entry);
              next = next_name;
              ++cache_entries;
              return true;
            });
        if (!hit) cache_missed = true;
        if (!hit || next.empty()) break;
        position = std::move(next);
      }
      cache_time += BenchClock::now() - start;
    };
    if (cache_first) from_cache();
    const BenchClock::time_point start = BenchClock::now();
    entries += ListThroughOperations(operations, bench->directory, &reply, [] {});
    time += BenchClock::now() - start;
    if (!cache_first) from_cache();
  }
  const double rate = EntriesPerSecond(entries, time);
  const double cache_rate = EntriesPerSecond(cache_entries, cache_time);
  state.counters["entries_per_s"] = rate;
  state.counters["cache_entries_per_s"] = cache_rate;
  state.counters["x_cache"] = rate / cache_rate;
  if (cache_missed || bench->cluster.metadata().call_count(22001, 11) != readdirs) {
    state.SkipWithError("a warm listing went to the service");
  }
}

int64_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

void BM_ReadDirSmallCache(benchmark::State& state) {
  ReadDirBench* const bench = SharedReadDirBench();
  InodeOperations* const operations = bench->small_operations.get();
  LowlevelMetadataCache* const cache = operations->metadata_cache();
  ReplyBuffer reply;
  int64_t most_entries = 0;
  int64_t rss_growth = -1;
  int64_t entries = 0;
  BenchClock::duration time{};
  for (auto _ : state) {
    ReadDirBench::EmptyCache(operations);
    const int64_t rss_before = ResidentBytes();
    const BenchClock::time_point start = BenchClock::now();
    entries += ListThroughOperations(operations, bench->directory, &reply,
                                     [&] { most_entries = std::max(most_entries, cache->size()); });
    time += BenchClock::now() - start;
    if (rss_growth < 0) rss_growth = ResidentBytes() - rss_before;
  }
  state.counters["entries_per_s"] = EntriesPerSecond(entries, time);
  state.counters["max_cache_entries"] = static_cast<double>(most_entries);
  state.counters["cache_cap"] = static_cast<double>(2 * kReadDirBenchSmallCache + kReadDirBenchChunk);
  state.counters["rss_growth_mib"] = static_cast<double>(rss_growth) / (1024.0 * 1024.0);
  if (most_entries > 2 * kReadDirBenchSmallCache + kReadDirBenchChunk) {
    state.SkipWithError("the cache grew beyond its cap");
  }
}

void BM_RawLoopbackRoundTrip_64B(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(64, 64);
  for (auto _ : state) peer.RoundTrip();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReadDirCold)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_ReadDirWarm)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReadDirSmallCache)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawLoopbackRoundTrip_64B)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
