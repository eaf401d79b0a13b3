// Costs the POSIX front ends add to every file-system operation, each beside
// the raw primitive it is measured against:
//   - the operation watchdog's WatchOperation and Stop against one
//     uncontended mutex lock and unlock;
//   - credentials lookups that hit CredentialsCacheUnix against the same
//     credentials in a std::unordered_map behind one std::mutex (copied out
//     under the lock, with the same gid and age checks), at 1 and 8 threads:
//     ManyUsers, every thread cycling through 64 uids (a shared machine), and
//     OneUser, every thread asking for the same uid (a single user's mount);
//   - a lookup and the forget of it in the adapter's lookup counts against
//     the same in a std::unordered_map behind one std::mutex, at 1 and 8
//     threads, each thread on inodes of its own (the kernel's lookups and
//     forgets of the files that different processes use);
//   - the adapter's getattr of files whose attributes the volume's metadata
//     cache holds (a single-volume mount over the test cluster) against
//     ConvertVelmoraStatToUnix alone on the same attributes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "bench/until_exit.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "net/hostname.h"
#include "posix/fuse_options.h"
#include "posix/lookup_counts.h"
#include "posix/lowlevel_adapter.h"
#include "posix/stat_conversion.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/support/plain_file_cluster.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"
#include "volume/posix_test_context.h"
#include "posix/operation_watchdog.h"
#include "registry/DIRTYPES.pb.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "volume/credentials_cache_unix.h"
#include "volume/fake_user_database.h"

namespace velmora {
namespace {

// The baseline: one uncontended lock and unlock.
void BM_PosixMutexLockUnlock(benchmark::State& state) {
  static Mutex mutex;
  for (auto _ : state) {
    MutexLock lock(&mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PosixMutexLockUnlock);

// What the watchdog costs one operation: WatchOperation and Stop, with the
// calling thread's entry in place (its first operation registers it).
void BM_WatchOperationAndStop(benchmark::State& state) {
  static FilesystemOperationWatchdog watchdog(kOperationNames, dir::CLIENT);
  for (auto _ : state) {
    WatchOperation(&watchdog, kOpRead)->Stop();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WatchOperationAndStop);

constexpr uint32_t kBenchFirstUid = 10000;
constexpr uint32_t kBenchUsers = 64;
constexpr uint32_t kBenchGid = 100;

void NoGroups(vl::vector<uint32_t>* groups) {}

// What the cache holds for each bench user: a primary group (named twice,
// as the operation contexts list it) and two supplementary groups.
const std::vector<pbrpc::UserCredentials>& BenchCredentials() {
  static const std::vector<pbrpc::UserCredentials> credentials = [] {
    std::vector<pbrpc::UserCredentials> all;
    for (uint32_t i = 0; i < kBenchUsers; ++i) {
      pbrpc::UserCredentials c;
      c.set_username("user" + std::to_string(i));
      for (const char* group : {"users", "users", "adm", "cdrom"}) c.add_groups(group);
      all.push_back(c);
    }
    return all;
  }();
  return credentials;
}

CredentialsCacheUnix* FilledCache() {
  static CredentialsCacheUnix* cache = [] {
    auto* filled = new CredentialsCacheUnix(true);
    std::vector<testing_support::FakeUserDatabase::User> users;
    for (uint32_t i = 0; i < kBenchUsers; ++i) {
      users.push_back({"user" + std::to_string(i), kBenchFirstUid + i, kBenchGid, {4, 24}});
    }
    testing_support::FakeUserDatabase database(users,
                                               {{"users", kBenchGid}, {"adm", 4}, {"cdrom", 24}});
    for (uint32_t i = 0; i < kBenchUsers; ++i) {
      filled->Lookup({kBenchFirstUid + i, kBenchGid, [](vl::vector<uint32_t>* groups) {
                        groups->insert(groups->end(), {kBenchGid, 4, 24});
                      }});
    }
    return filled;
  }();
  return cache;
}

// The plain alternative: one mutex over the whole table.
class LockedCredentials {
 public:
  LockedCredentials() {
    const int64_t now_ns = GetClock()->SteadyCoarseNowNs();
    for (uint32_t i = 0; i < kBenchUsers; ++i) {
      map_[kBenchFirstUid + i] = {BenchCredentials()[i], kBenchGid, now_ns};
    }
  }
  pbrpc::UserCredentials Lookup(uint32_t uid, uint32_t gid) {
    const int64_t now_ns = GetClock()->SteadyCoarseNowNs();
    pbrpc::UserCredentials result;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(uid);
    if (it != map_.end() && it->second.gid == gid &&
        now_ns <= it->second.created_ns + CredentialsCacheUnix::kCredentialsLifetimeNs) {
      result.CopyFrom(it->second.credentials);
    }
    return result;
  }

 private:
  struct Entry {
    pbrpc::UserCredentials credentials;
    uint32_t gid = 0;
    int64_t created_ns = 0;
  };
  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> map_;
};

LockedCredentials* FilledLockedMap() {
  static LockedCredentials* map = new LockedCredentials();
  return map;
}

// The uid of a thread's i-th lookup.
uint32_t BenchUid(const benchmark::State& state, bool one_user, uint32_t i) {
  if (one_user) return kBenchFirstUid;
  return kBenchFirstUid + (static_cast<uint32_t>(state.thread_index()) * 7 + i) % kBenchUsers;
}

void BM_CredentialsLookupHit(benchmark::State& state, bool one_user) {
  CredentialsCacheUnix* cache = FilledCache();
  uint32_t i = 0;
  for (auto _ : state) {
    pbrpc::UserCredentials credentials =
        cache->Lookup({BenchUid(state, one_user, i++), kBenchGid, &NoGroups});
    benchmark::DoNotOptimize(credentials);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LockedMapLookupHit(benchmark::State& state, bool one_user) {
  LockedCredentials* map = FilledLockedMap();
  uint32_t i = 0;
  for (auto _ : state) {
    pbrpc::UserCredentials credentials = map->Lookup(BenchUid(state, one_user, i++), kBenchGid);
    benchmark::DoNotOptimize(credentials);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_CredentialsLookupHit, ManyUsers, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_LockedMapLookupHit, ManyUsers, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_CredentialsLookupHit, OneUser, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_LockedMapLookupHit, OneUser, true)->Threads(1)->Threads(8)->UseRealTime();

constexpr uint64_t kBenchInodesPerThread = 4096;

// The inode of a thread's i-th lookup: 4096 per thread, the threads' apart.
uint64_t BenchInode(const benchmark::State& state, uint64_t i) {
  return 2 + static_cast<uint64_t>(state.thread_index()) * kBenchInodesPerThread +
         i % kBenchInodesPerThread;
}

// `held`: the kernel holds one more lookup of every inode, so that the pair
// finds its entry (a file looked up again); else the pair creates the entry
// and removes it (a file's first lookup and its forget).
void BM_LookupCountIncrementDecrement(benchmark::State& state, bool held) {
  static LookupCounts* const fresh_counts = new LookupCounts();
  static LookupCounts* const held_counts = [] {
    auto* counts = new LookupCounts();
    for (uint64_t inode = 2; inode < 2 + 8 * kBenchInodesPerThread; ++inode) counts->Increment("", inode, 1);
    return counts;
  }();
  LookupCounts* counts = held ? held_counts : fresh_counts;
  const std::string context;
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t inode = BenchInode(state, i++);
    counts->Increment(context, inode, 1);
    benchmark::DoNotOptimize(counts->Decrement(context, inode, inode, 1, [] { return std::string(); }));
  }
  state.SetItemsProcessed(state.iterations());
}

// The plain alternative: the same two steps on one map under one mutex.
void BM_LockedMapIncrementDecrement(benchmark::State& state, bool held) {
  static std::mutex mutex;
  static auto* const fresh_map = new std::unordered_map<uint64_t, uint64_t>();
  static auto* const held_map = [] {
    auto* map = new std::unordered_map<uint64_t, uint64_t>();
    for (uint64_t inode = 2; inode < 2 + 8 * kBenchInodesPerThread; ++inode) (*map)[inode] = 1;
    return map;
  }();
  std::unordered_map<uint64_t, uint64_t>* map = held ? held_map : fresh_map;
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t inode = BenchInode(state, i++);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++(*map)[inode];
    }
    uint64_t left = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto it = map->find(inode);
      if (it != map->end() && --it->second == 0) {
        map->erase(it);
      } else if (it != map->end()) {
        left = it->second;
      }
    }
    benchmark::DoNotOptimize(left);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_LookupCountIncrementDecrement, Fresh, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_LockedMapIncrementDecrement, Fresh, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_LookupCountIncrementDecrement, Held, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_LockedMapIncrementDecrement, Held, true)->Threads(1)->Threads(8)->UseRealTime();

constexpr int kAdapterBenchFiles = 1000;

// A single-volume mount of the test cluster's volume whose cache holds the
// attributes of 1,000 files for an hour, and the caller; made once, kept
// until the end of main.
struct AdapterBench {
  AdapterBench() {
    Logging::Get()->InitIfUninitialized(kLogLevel_ERROR);
    SetLocalHostnameOverride("localhost");
    files.metadata().server().SetRecording(false);
    pbrpc::VolumeConfiguration configuration;
    configuration.mutable_metadata_cache_configuration()->set_cache_ttl_ms(3'600'000);
    configuration.mutable_security_configuration()->set_user_and_group_mapping_policy(
        pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
    files.metadata().SetVolumeConfiguration(files.metadata().volume_uuid(), configuration);
    files.metadata().AttachRegistry(&volumes);
    files.channels().Add("registry-client:", registry_server.endpoint());
    files.channels().Add("registry:", registry_server.endpoint());
    options.uuid = "client-uuid-bench";
    options.mountpoint = "/mnt/velmora-bench";
    options.no_timesync = true;
    options.no_metric_pushes = true;
    options.no_statuspage_server = true;
    options.volume = files.metadata().volume_uuid();
    OperationContext::SetCurrent(&caller);
    adapter = std::make_unique<LowlevelAdapter>(&options, 20, false, nullptr, nullptr,
                                                files.channels().factory());
    adapter->Start();
    const int64_t first = files.metadata().SeedDirectory(1, kAdapterBenchFiles, "f");
    MultiVolumeAddressTranslator* translator = adapter->client()->volume_translator();
    std::string tenant;
    bool opened = false;
    operations = adapter->client()->GetInodeOperations(options.volume, false, true, 0, &tenant, &opened);
    for (int i = 0; i < kAdapterBenchFiles; ++i) {
      inodes.push_back(translator->TranslateInodeToFuse(
          translator->GetGlobalAddressInSamePartition(global_ino_t(translator->TranslateInodeFromFuse(1)),
                                                      file_id_t(first + i))
              .Get()));
      stats.push_back(files.metadata().Stat(first + i).value());
      struct stat st {};
      int timeout = 0;
      adapter->getattr("", inodes.back(), &st, &timeout, nullptr);
    }
  }
  ~AdapterBench() {
    adapter->Shutdown();
    adapter.reset();
    operations.reset();
    OperationContext::ClearCurrent();
  }

  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer registry_server;
  testcluster::VolumeRegistryService volumes{&registry_server};
  testing_support::PlainFileCluster files;
  FuseOptions options;
  testing_support::PosixTestContext caller{0, 0};
  std::unique_ptr<LowlevelAdapter> adapter;
  std::shared_ptr<InodeOperations> operations;
  std::vector<uint64_t> inodes;
  std::vector<pbrpc::Stat> stats;
};

AdapterBench* SharedAdapterBench() {
  static AdapterBench* const bench =
      bench_support::MakeUntilExit<AdapterBench>([] { return new AdapterBench(); });
  return bench;
}

void BM_AdapterGetattrWarm(benchmark::State& state) {
  AdapterBench* bench = SharedAdapterBench();
  size_t i = 0;
  struct stat st {};
  int timeout = 0;
  for (auto _ : state) {
    const int result = bench->adapter->getattr("", bench->inodes[i++ % bench->inodes.size()], &st,
                                               &timeout, nullptr);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ConvertStatAlone(benchmark::State& state) {
  AdapterBench* bench = SharedAdapterBench();
  CredentialsCache* cache = bench->operations->volume_state();
  size_t i = 0;
  struct stat st {};
  for (auto _ : state) {
    ConvertVelmoraStatToUnix(cache, bench->stats[i++ % bench->stats.size()], &st);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AdapterGetattrWarm)->UseRealTime();
BENCHMARK(BM_ConvertStatAlone)->UseRealTime();

}  // namespace
}  // namespace velmora

VELMORA_BENCHMARK_MAIN_WITH_FIXTURES();
