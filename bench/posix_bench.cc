// Costs the POSIX front ends add to every file-system operation, each beside
// the raw primitive it is measured against:
//   - the operation watchdog's WatchOperation and Stop against one
//     uncontended mutex lock and unlock;
//   - credentials lookups that hit CredentialsCacheUnix against the same
//     credentials in a std::unordered_map behind one std::mutex (copied out
//     under the lock, with the same gid and age checks), at 1 and 8 threads:
//     ManyUsers, every thread cycling through 64 uids (a shared machine), and
//     OneUser, every thread asking for the same uid (a single user's mount).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pbrpc/RPC.pb.h"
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

}  // namespace
}  // namespace velmora
