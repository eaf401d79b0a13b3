// The inode operations of an open volume against what they stand on.
//
// BM_InodeOperationsHit: GetAttr and Lookup through InodeOperations
// answered from the volume's metadata cache (the caller's identity, the
// volume's retry-mode scope, the stat count of the open-file table and the
// open-file correction included), and in the same loop the cache's own
// GetStat and Lookup hits of the same entries: 100,000 files in 1,000
// directories, visited in a pseudo-random order.  Bar: at most 2 times the
// cache's hit.
//
// BM_InodeOperationsMiss: GetAttr and Lookup through InodeOperations as a
// miss to the metadata double on loopback (the entry is dropped before each
// call, outside the timing), and in the same loop the bare getAttr and
// lookupEntry stub calls of the same requests on the same channel factory,
// as the double's own benchmark makes them.  Bar: at most 1.2 times the
// bare call.
//
// Beside them the raw floor, a 64-byte round trip over a bare loopback
// socket.  Each operation is timed on its own and the kinds interleave, so
// that the load of a shared machine falls on all of them alike.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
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
#include "volume/inode_operations_types.h"
#include "volume/posix_test_context.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace {

using BenchClock = std::chrono::steady_clock;

constexpr int kInodeBenchDirectories = 1000;
constexpr int kInodeBenchFilesPerDirectory = 100;
constexpr int kInodeBenchFiles = kInodeBenchDirectories * kInodeBenchFilesPerDirectory;
constexpr char kInodeBenchUser[] = "root";

// The cluster, a started volume whose cache holds every file (as `ls -l`
// leaves them) for an hour, and the caller; made once, left running until
// exit.
struct InodeBench {
  InodeBench() {
    cluster.metadata().server().SetRecording(false);
    pbrpc::VolumeConfiguration configuration;
    configuration.mutable_metadata_cache_configuration()->set_cache_ttl_ms(3'600'000);
    configuration.mutable_security_configuration()->set_user_and_group_mapping_policy(
        pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
    cluster.metadata().SetVolumeConfiguration(cluster.metadata().volume_uuid(), configuration);
    volume = cluster.StartVolume();
    operations = volume->GetInodeOperations();
    LowlevelMetadataCache* cache = operations->metadata_cache();
    for (int d = 0; d < kInodeBenchDirectories; ++d) {
      const std::string name = "dir-" + std::to_string(d);
      const int64_t directory = cluster.metadata().MakeDirectory(1, name);
      cache->StoreStatAndLink(kInodeBenchUser, "", 0, file_id_t(directory), kRootDirectoryId, name,
                              cluster.metadata().Stat(directory).value(), {.skip_xattrs = true, .skip_acl = true});
      const int64_t first = cluster.metadata().SeedDirectory(directory, kInodeBenchFilesPerDirectory, "f");
      const std::vector<std::string> names = cluster.metadata().Names(directory);
      for (int f = 0; f < kInodeBenchFilesPerDirectory; ++f) {
        const int64_t id = first + f;
        files.push_back({file_id_t(id), file_id_t(directory), names[static_cast<size_t>(f)]});
        cache->StoreStatAndLink(kInodeBenchUser, "", 0, file_id_t(id), file_id_t(directory),
                                names[static_cast<size_t>(f)], cluster.metadata().Stat(id).value(),
                                {.skip_xattrs = true, .skip_acl = true});
      }
    }
    OperationContext::SetCurrent(&caller);
  }

  struct File {
    file_id_t id;
    file_id_t directory;
    std::string name;
  };

  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::VolumeCluster cluster;
  std::shared_ptr<VolumeHandle> volume;
  std::shared_ptr<InodeOperations> operations;
  std::vector<File> files;
  testing_support::PosixTestContext caller{0, 0};
};

InodeBench* SharedInodeBench() {
  static InodeBench* const bench = new InodeBench();
  return bench;
}

// A pseudo-random walk over the files.
struct InodeBenchWalk {
  explicit InodeBenchWalk(uint64_t seed = 1) : x(0x9E3779B97F4A7C15ULL * seed) {}
  int Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<int>(x % kInodeBenchFiles);
  }
  uint64_t x;
};

double MeanNs(BenchClock::duration total, int64_t count) {
  return std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(count);
}

void BM_InodeOperationsHit(benchmark::State& state) {
  InodeBench* const bench = SharedInodeBench();
  InodeOperations* const operations = bench->operations.get();
  LowlevelMetadataCache* const cache = operations->metadata_cache();
  const LowlevelMetadataCache::StatFilter filter{.exclude_xattrs = true, .exclude_acl = true};
  // Each kind walks files of its own: none finds the entry another one has
  // just brought into the processor's caches.
  InodeBenchWalk walks[4] = {InodeBenchWalk(1), InodeBenchWalk(2), InodeBenchWalk(3), InodeBenchWalk(4)};
  const auto next = [&](int kind) -> const InodeBench::File& {
    return bench->files[static_cast<size_t>(walks[kind].Next())];
  };
  pbrpc::Stat attributes;
  pbrpc::Stat cached;
  int32_t attr_timeout = 0;
  int32_t entry_timeout = 0;
  int64_t misses = 0;
  BenchClock::duration getattr_time{};
  BenchClock::duration getstat_time{};
  BenchClock::duration lookup_time{};
  BenchClock::duration cache_lookup_time{};
  const size_t lookups_before = bench->cluster.metadata().call_count(22001, 17);
  const size_t getattrs_before = bench->cluster.metadata().call_count(22001, 2);
  for (auto _ : state) {
    const InodeBench::File& a = next(0);
    const InodeBench::File& b = next(1);
    const InodeBench::File& c = next(2);
    const InodeBench::File& d = next(3);
    const BenchClock::time_point start = BenchClock::now();
    operations->GetAttr(0, a.id, &attributes, &attr_timeout, &entry_timeout, nullptr);
    const BenchClock::time_point got = BenchClock::now();
    misses += cache->GetStat(kInodeBenchUser, "", 0, b.id, &cached, filter, &attr_timeout, nullptr) ? 0 : 1;
    const BenchClock::time_point stat_copied = BenchClock::now();
    const LookupResult result = operations->Lookup(0, c.directory, c.name);
    const BenchClock::time_point looked_up = BenchClock::now();
    misses += cache->Lookup(kInodeBenchUser, "", 0, d.directory, d.name, &cached, filter, &attr_timeout)
                  ? 0
                  : 1;
    const BenchClock::time_point cache_looked_up = BenchClock::now();
    getattr_time += got - start;
    getstat_time += stat_copied - got;
    lookup_time += looked_up - stat_copied;
    cache_lookup_time += cache_looked_up - looked_up;
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(cached);
  }
  const int64_t n = state.iterations();
  state.counters["getattr_ns"] = MeanNs(getattr_time, n);
  state.counters["cache_getstat_ns"] = MeanNs(getstat_time, n);
  state.counters["lookup_ns"] = MeanNs(lookup_time, n);
  state.counters["cache_lookup_ns"] = MeanNs(cache_lookup_time, n);
  state.counters["getattr_x_cache"] = MeanNs(getattr_time, n) / MeanNs(getstat_time, n);
  state.counters["lookup_x_cache"] = MeanNs(lookup_time, n) / MeanNs(cache_lookup_time, n);
  if (misses != 0 || bench->cluster.metadata().call_count(22001, 17) != lookups_before ||
      bench->cluster.metadata().call_count(22001, 2) != getattrs_before) {
    state.SkipWithError("a hit went to the service");
  }
}

void BM_InodeOperationsMiss(benchmark::State& state) {
  InodeBench* const bench = SharedInodeBench();
  InodeOperations* const operations = bench->operations.get();
  LowlevelMetadataCache* const cache = operations->metadata_cache();
  pbrpc::PosixFileService stub(
      bench->cluster.channels().CreateChannel({bench->cluster.metadata().target()}));
  const std::string& volume_uuid = bench->cluster.metadata().volume_uuid();
  InodeBenchWalk walk;
  pbrpc::Stat attributes;
  int32_t attr_timeout = 0;
  int32_t entry_timeout = 0;
  pbrpc::GetAttrRequest get;
  pbrpc::GetAttrResponse got_attributes;
  pbrpc::LookupRequest lookup;
  pbrpc::LookupResponse looked_up_entry;
  BenchClock::duration getattr_time{};
  BenchClock::duration bare_getattr_time{};
  BenchClock::duration lookup_time{};
  BenchClock::duration bare_lookup_time{};
  const size_t lookups_before = bench->cluster.metadata().call_count(22001, 17);
  const size_t getattrs_before = bench->cluster.metadata().call_count(22001, 2);
  int64_t iteration = 0;
  for (auto _ : state) {
    const InodeBench::File& file = bench->files[static_cast<size_t>(walk.Next())];
    get.set_volume_uuid(volume_uuid);
    get.set_file_or_directory_id(file.id.Get());
    get.set_snapshot_version(0);
    get.mutable_stat_filter()->set_exclude_posix_attrs(false);
    get.mutable_stat_filter()->set_exclude_xattrs(true);
    get.mutable_stat_filter()->set_exclude_acl(true);
    lookup.set_volume_uuid(volume_uuid);
    lookup.set_parent_id(file.directory.Get());
    lookup.set_name(file.name);
    lookup.set_snapshot_version(0);
    *lookup.mutable_stat_filter() = get.stat_filter();

    // The two of a pair swap places every other iteration, so that neither
    // is always the one that meets the service's threads idle.
    const bool bare_first = (iteration++ & 1) != 0;
    const auto bare_getattr = [&] {
      const BenchClock::time_point begin = BenchClock::now();
      RpcControl control;
      stub.getAttr(&control, &get, &got_attributes);
      control.Wait();
      bare_getattr_time += BenchClock::now() - begin;
    };
    const auto bare_lookup = [&] {
      const BenchClock::time_point begin = BenchClock::now();
      RpcControl control;
      stub.lookupEntry(&control, &lookup, &looked_up_entry);
      control.Wait();
      bare_lookup_time += BenchClock::now() - begin;
    };
    if (bare_first) bare_getattr();
    cache->InvalidateEntry(0, file.id);
    const BenchClock::time_point start = BenchClock::now();
    operations->GetAttr(0, file.id, &attributes, &attr_timeout, &entry_timeout, nullptr);
    getattr_time += BenchClock::now() - start;
    if (!bare_first) bare_getattr();
    if (bare_first) bare_lookup();
    cache->InvalidateEntry(0, file.id);
    const BenchClock::time_point lookup_start = BenchClock::now();
    const LookupResult result = operations->Lookup(0, file.directory, file.name);
    lookup_time += BenchClock::now() - lookup_start;
    if (!bare_first) bare_lookup();
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(got_attributes);
    benchmark::DoNotOptimize(looked_up_entry);
  }
  const int64_t n = state.iterations();
  state.counters["getattr_us"] = MeanNs(getattr_time, n) / 1000;
  state.counters["bare_getattr_us"] = MeanNs(bare_getattr_time, n) / 1000;
  state.counters["lookup_us"] = MeanNs(lookup_time, n) / 1000;
  state.counters["bare_lookup_us"] = MeanNs(bare_lookup_time, n) / 1000;
  state.counters["getattr_x_bare"] = MeanNs(getattr_time, n) / MeanNs(bare_getattr_time, n);
  state.counters["lookup_x_bare"] = MeanNs(lookup_time, n) / MeanNs(bare_lookup_time, n);
  // Two of each per iteration: the operation's and the bare one.
  if (bench->cluster.metadata().call_count(22001, 17) - lookups_before != 2 * static_cast<size_t>(n) ||
      bench->cluster.metadata().call_count(22001, 2) - getattrs_before != 2 * static_cast<size_t>(n)) {
    state.SkipWithError("a miss was answered from the cache");
  }
}

void BM_RawLoopbackRoundTrip_64B(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(64, 64);
  for (auto _ : state) peer.RoundTrip();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_InodeOperationsHit)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_InodeOperationsMiss)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLoopbackRoundTrip_64B)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
