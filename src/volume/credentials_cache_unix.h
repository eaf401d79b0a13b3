#pragma once

// CredentialsCacheUnix: the CredentialsCache over the machine's user and
// group database (user_mapping.h).
//
// Two caches, both off when the cache is made with caching disabled:
//   - credentials per uid, built for one gid, serving hits for 300 seconds
//     (kCredentialsLifetimeNs) on the steady clock.  A hit costs a copy of
//     the credentials, without a database call, a /proc read or
//     getgrouplist.  Each thread also keeps the entries it was served last
//     in a few slots of its own, so that the hits of one busy user (many
//     workers serving one user's processes) take no lock and write no
//     shared memory; a thread's slot is used only while the entry it holds
//     would still be a hit by the rules above, and misses go to the map,
//     whose hits cost one stripe lock;
//   - four name maps (user name to uid, group name to gid and back), emptied
//     together by the first LookupUID or LookupGID that comes more than
//     30 seconds (kNameMapLifetimeS, wall clock) after the previous emptying.
//     LookupUsername and LookupGroupname serve stored names however old.
// Nothing is stored when a resolution throws, and nothing is read or stored
// for a caller with a fixed identity (its answers are its own).
//
// Thread safety: any thread may call any operation.  The credentials map
// locks its own stripes; the database work of a miss runs without them, so
// two threads missing the same uid both resolve, and the later store wins.
// The name maps share the base's `mutex_`: hits of LookupUID and LookupGID
// take it shared; their misses and every LookupUsername and LookupGroupname
// hold it exclusively across the resolution (database back-off and a
// getent run included).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "base/vl_vector.h"
#include "threads/concurrent_hashmap.h"
#include "volume/credentials_cache.h"

namespace velmora {

class CredentialsCacheUnix : public CredentialsCache {
 public:
  static constexpr int64_t kCredentialsLifetimeNs = 300'000'000'000;
  static constexpr int64_t kNameMapLifetimeS = 30;

  // The first cache made in the process logs whether caching is on.
  explicit CredentialsCacheUnix(bool caching_enabled);
  ~CredentialsCacheUnix() override;

  pbrpc::UserCredentials Lookup(const CredentialsRequest& request) override;
  uint32_t LookupUID(const std::string& user_name) override;
  uint32_t LookupGID(const std::string& group_name) override;
  std::string LookupUsername(uint32_t uid) override;
  std::string LookupGroupname(uint32_t gid) override;

  // Appends `gid`, then the supplementary gids of the caller other than it:
  // from getgrouplist when `gid` is the primary gid of the user of `uid`,
  // else (another gid, or a uid without passwd entry) from the /proc status
  // of task `pid`.  Failures of the database pass to the caller.
  static void GetGroups(uint32_t uid, uint32_t gid, int32_t pid, vl::vector<uint32_t>* groups);

  // One credentials entry: the credentials, the gid they were built for,
  // when (steady clock) and under which policy generation.  Entries never change once stored; a miss replaces
  // the whole entry.
  struct CachedCredentials;

 private:
  enum class NameKind { kUser, kGroup };

  bool FindCachedCredentials(uint32_t uid, uint32_t gid, int64_t now_ns,
                             pbrpc::UserCredentials* out);
  // Fills `result` with the user name of `uid` (by the mapping policy) and
  // `group_names`, and stores a copy when caching.
  void CreateEntry(uint32_t uid, uint32_t gid, const vl::vector<std::string>& group_names,
                   int64_t now_ns, pbrpc::UserCredentials* result) EXCLUDES(mutex_);

  uint32_t LookupIdOfName(NameKind kind, const std::string& name) EXCLUDES(mutex_);
  std::string LookupNameOfId(NameKind kind, uint32_t id) EXCLUDES(mutex_);
  void ClearNameMaps(int64_t now_s) REQUIRES(mutex_);
  std::unordered_map<std::string, uint32_t>& IdsByName(NameKind kind) REQUIRES_SHARED(mutex_) {
    return kind == NameKind::kUser ? uid_by_user_name_ : gid_by_group_name_;
  }
  std::unordered_map<uint32_t, std::string>& NamesById(NameKind kind) REQUIRES_SHARED(mutex_) {
    return kind == NameKind::kUser ? user_name_by_uid_ : group_name_by_gid_;
  }

  const bool caching_enabled_;
  // Tells this cache's entries in the threads' own slots from those of
  // other caches; never reused.
  const uint64_t id_;
  ConcurrentHashmap<uint32_t, std::shared_ptr<const CachedCredentials>> credentials_;
  // Wall-clock seconds of the last emptying of the four name maps.
  int64_t name_map_epoch_s_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, uint32_t> uid_by_user_name_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, uint32_t> gid_by_group_name_ GUARDED_BY(mutex_);
  std::unordered_map<uint32_t, std::string> user_name_by_uid_ GUARDED_BY(mutex_);
  std::unordered_map<uint32_t, std::string> group_name_by_gid_ GUARDED_BY(mutex_);
  // The policy generation the two maps of names of ids were filled under.
  uint64_t names_of_ids_generation_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora
