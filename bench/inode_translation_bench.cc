// The multi-volume inode numbering, which every FUSE request passes through,
// beside the bare arithmetic of the same translation in the same run.
//
// BM_GetPartitionedAddress: a global inode number to (volume name, snapshot
// version, file id), as every request from the kernel is resolved; the
// output name is a caller's string reused from call to call.
// BM_GetGlobalAddress: (volume name, snapshot version, file id) to a global
// number, by the name-based lookup.
// BM_BareArithmetic and BM_BareArithmeticToGlobal: the same translations
// with no table: one division by the partition size and a subtraction of
// the offset, or a multiplication and two additions, the two constants read
// from memory as the translator reads them.
//
// BM_ResolveGlobalInode: what every FUSE request does with its inode number:
// the client object's resolution of a global number of an open volume to
// that volume's InodeOperations and file id, into a record of its own per
// request, against the test cluster (the volume opened once before).
//
// Each runs on 1 and 8 threads over one shared translator, cycling through
// the numbers of 16 volumes (the client object's through file ids of its one
// volume).  With real time per call, a reader that
// serialised on a shared lock's cache line would show at 8 threads as a
// multiple of its 1-thread time; the bare arithmetic shows what the machine
// itself scales to.
//
// BM_PathWalk: a four-component path ("/vol/a/b/c") resolved through
// EffectiveVolumeAccessFactory of a multi-volume mount over the test
// cluster, every component in the volume's metadata cache, and in the same
// loop its parts done by hand: the client object's GetVolume of "vol" and
// the three InodeOperations::Lookup hits of a, b and c.  Bar: at most 1.5
// times their sum.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "net/global_buffer_pool.h"
#include "options/options.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/volume_cluster.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_types.h"
#include "volume/multivolume_address_translator.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace {

constexpr int kBenchVolumes = 16;

MultiVolumeAddressTranslator& BenchTranslator() {
  static MultiVolumeAddressTranslator* const translator = [] {
    auto* made = new MultiVolumeAddressTranslator(MultiVolumeAddressTranslator::kAddressSpaceMaximum,
                                                  MultiVolumeAddressTranslator::kPartitionCount, 1);
    for (int i = 0; i < kBenchVolumes; ++i) {
      made->UpdateVolumeMapping("bench-volume-" + std::to_string(i), "uuid-" + std::to_string(i), 0);
    }
    return made;
  }();
  return *translator;
}

// Global numbers of file ids spread over every volume.
std::vector<uint64_t> BenchNumbers() {
  std::vector<uint64_t> numbers;
  MultiVolumeAddressTranslator& translator = BenchTranslator();
  for (int i = 0; i < kBenchVolumes; ++i) {
    numbers.push_back(translator.TranslateToGlobalAddress(i, file_id_t(1000 + 37 * i)).Get());
  }
  return numbers;
}

void BM_BareArithmetic(benchmark::State& state) {
  const std::vector<uint64_t> numbers = BenchNumbers();
  // Read from memory, as the translator's constants are.
  volatile uint64_t partition_size_word = BenchTranslator().partition_size();
  volatile int64_t offset_word = BenchTranslator().offset();
  const uint64_t partition_size = partition_size_word;
  const int64_t offset = offset_word;
  size_t next = 0;
  for (auto _ : state) {
    const uint64_t global = numbers[next];
    next = (next + 1) % numbers.size();
    const uint64_t partition = global / partition_size;
    const int64_t file_id = static_cast<int64_t>(global - partition * partition_size) - offset;
    benchmark::DoNotOptimize(partition);
    benchmark::DoNotOptimize(file_id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareArithmetic)->Threads(1)->Threads(8)->UseRealTime();

// The other direction: partition × size + offset + file id.
void BM_BareArithmeticToGlobal(benchmark::State& state) {
  volatile uint64_t partition_size_word = BenchTranslator().partition_size();
  volatile int64_t offset_word = BenchTranslator().offset();
  const uint64_t partition_size = partition_size_word;
  const uint64_t offset = static_cast<uint64_t>(offset_word);
  uint64_t partition = 0;
  for (auto _ : state) {
    partition = (partition + 1) % kBenchVolumes;
    const uint64_t global = 1000 + offset + partition * partition_size;
    benchmark::DoNotOptimize(global);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareArithmeticToGlobal)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetPartitionedAddress(benchmark::State& state) {
  const MultiVolumeAddressTranslator& translator = BenchTranslator();
  const std::vector<uint64_t> numbers = BenchNumbers();
  std::string volume_name;
  volume_name.reserve(64);
  int64_t snapshot_version = 0;
  file_id_t file_id;
  size_t next = 0;
  for (auto _ : state) {
    translator.GetPartitionedAddress(global_ino_t(numbers[next]), &volume_name, &snapshot_version,
                                     &file_id);
    next = (next + 1) % numbers.size();
    benchmark::DoNotOptimize(volume_name.data());
    benchmark::DoNotOptimize(file_id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPartitionedAddress)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetGlobalAddress(benchmark::State& state) {
  const MultiVolumeAddressTranslator& translator = BenchTranslator();
  std::vector<std::string> names;
  for (int i = 0; i < kBenchVolumes; ++i) names.push_back("bench-volume-" + std::to_string(i));
  size_t next = 0;
  for (auto _ : state) {
    const global_ino_t global = translator.GetGlobalAddress(names[next], 0, file_id_t(1000));
    next = (next + 1) % names.size();
    benchmark::DoNotOptimize(global);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetGlobalAddress)->Threads(1)->Threads(8)->UseRealTime();

// One buffer pool for the process: the client benchmarks below each keep a
// cluster until exit, and only one pool may be active.
ScopedGlobalBufferPool* SharedBenchPool() {
  static ScopedGlobalBufferPool* const pool = new ScopedGlobalBufferPool(ScopedGlobalBufferPool::kHeapAllocator);
  return pool;
}

// A multi-volume client over the test cluster with the volume "vol" open
// and /a/b/c in its cache for an hour; made once, left running until exit.
struct PathWalkBench {
  static constexpr char kUuid[] = "6f1c0000-0000-4000-8000-00000000be01";

  PathWalkBench() {
    cluster.metadata().server().SetRecording(false);
    cluster.AddRegistryTarget("registry-client:");
    cluster.AddVolume(kUuid, "vol", "bench-tenant");
    pbrpc::VolumeConfiguration configuration;
    configuration.mutable_metadata_cache_configuration()->set_cache_ttl_ms(3'600'000);
    cluster.metadata().SetVolumeConfiguration(kUuid, configuration);
    const int64_t a = cluster.metadata().MakeDirectory(1, "a", 0755, kUuid);
    const int64_t b = cluster.metadata().MakeDirectory(a, "b", 0755, kUuid);
    cluster.metadata().MakeDirectory(b, "c", 0755, kUuid);
    ids = {file_id_t(1), file_id_t(a), file_id_t(b)};
    Options& options = cluster.options();
    options.no_metric_pushes = true;
    options.no_statuspage_server = true;
    options.no_timesync = true;
    options.disable_open_file_table = true;
    client = std::make_shared<ClientImplementation>(cluster.channels().factory(), &options, 20, nullptr, nullptr);
    client->Start();
    factory = std::make_unique<EffectiveVolumeAccessFactory>(client, true, false);
    factory->CreateForPath("/vol/a/b/c", false, true);
  }

  ScopedGlobalBufferPool* const pool = SharedBenchPool();
  testing_support::VolumeCluster cluster;
  std::shared_ptr<ClientImplementation> client;
  std::unique_ptr<EffectiveVolumeAccessFactory> factory;
  std::vector<file_id_t> ids;
};

using PathWalkClock = std::chrono::steady_clock;

double PathWalkMeanNs(PathWalkClock::duration total, int64_t count) {
  return std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(count);
}

void BM_PathWalk(benchmark::State& state) {
  static PathWalkBench* const bench = new PathWalkBench();
  const std::string path = "/vol/a/b/c";
  const char* const names[] = {"a", "b", "c"};
  const size_t lookups_before = bench->cluster.metadata().call_count(22001, 17);
  PathWalkClock::duration walk_time{};
  PathWalkClock::duration parts_time{};
  for (auto _ : state) {
    const PathWalkClock::time_point start = PathWalkClock::now();
    const EffectiveVolumeAccess access = bench->factory->CreateForPath(path, false, false);
    const PathWalkClock::time_point walked = PathWalkClock::now();
    std::string tenant;
    bool opened = false;
    const std::shared_ptr<VolumeHandle> volume = bench->client->GetVolume("vol", false, false, 0, &tenant, &opened);
    InodeOperations* const operations = volume->GetInodeOperations().get();
    for (int i = 0; i < 3; ++i) {
      const LookupResult found = operations->Lookup(0, bench->ids[static_cast<size_t>(i)], names[i]);
      benchmark::DoNotOptimize(found);
    }
    const PathWalkClock::time_point parts = PathWalkClock::now();
    walk_time += walked - start;
    parts_time += parts - walked;
    benchmark::DoNotOptimize(access);
  }
  const int64_t n = state.iterations();
  state.counters["walk_ns"] = PathWalkMeanNs(walk_time, n);
  state.counters["parts_ns"] = PathWalkMeanNs(parts_time, n);
  state.counters["walk_x_parts"] = PathWalkMeanNs(walk_time, n) / PathWalkMeanNs(parts_time, n);
  if (bench->cluster.metadata().call_count(22001, 17) != lookups_before) {
    state.SkipWithError("a lookup went to the service");
  }
}
BENCHMARK(BM_PathWalk)->UseRealTime()->Unit(benchmark::kNanosecond);

// A client object over the test cluster with the volume "bench" open; it
// lives until the process ends.
struct BenchClient {
  BenchClient() {
    cluster.metadata().RenameVolume(cluster.metadata().volume_uuid(), "bench");
    cluster.metadata().AttachRegistry(&volumes);
    cluster.channels().Add("registry-client:", registry_server.endpoint());
    options.uuid = "client-uuid-bench";
    options.no_timesync = true;
    options.no_metric_pushes = true;
    options.no_statuspage_server = true;
    client = std::make_shared<ClientImplementation>(cluster.channels().factory(), &options, 20,
                                                    nullptr, nullptr);
    std::string tenant;
    bool opened = false;
    client->GetInodeOperations("bench", false, true, 0, &tenant, &opened);
    for (int i = 0; i < kBenchVolumes; ++i) {
      numbers.push_back(client->volume_translator()->GetGlobalAddress("bench", 0, file_id_t(1000 + 37 * i)));
    }
  }
  ScopedGlobalBufferPool* const pool = SharedBenchPool();
  testcluster::RpcServer registry_server;
  testcluster::VolumeRegistryService volumes{&registry_server};
  testing_support::PlainFileCluster cluster;
  Options options;
  std::shared_ptr<ClientImplementation> client;
  std::vector<global_ino_t> numbers;
};

BenchClient& SharedBenchClient() {
  static BenchClient* const bench = new BenchClient;
  return *bench;
}

void BM_ResolveGlobalInode(benchmark::State& state) {
  BenchClient& bench = SharedBenchClient();
  ClientImplementation& client = *bench.client;
  const std::vector<global_ino_t>& numbers = bench.numbers;
  size_t next = 0;
  for (auto _ : state) {
    EffectiveVolumeAccess access;
    client.ResolveGlobalInode(numbers[next], false, false, &access);
    next = (next + 1) % numbers.size();
    benchmark::DoNotOptimize(access.inode_operations.get());
    benchmark::DoNotOptimize(access.file_or_directory_id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveGlobalInode)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace velmora
