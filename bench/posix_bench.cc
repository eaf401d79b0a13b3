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
//     forgets of the files that different processes use).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "posix/lookup_counts.h"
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

}  // namespace
}  // namespace velmora

