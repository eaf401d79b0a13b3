/*
 * Builds request credentials and translates between ids and names through the user database,
 * remembering the answers. A credentials lookup tries the thread's slot, then the shared map; on a
 * miss it gathers the group names, resolves the user name and puts one immutable entry in both
 * places. Name lookups use four maps under the base's mutex instead. Credentials entries carry the
 * policy generation they were built under, so a policy change makes them miss without erasing
 * them.
 */
#include "volume/credentials_cache_unix.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/text.h"
#include "pbrpc/RPC.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"
#include "volume/user_database.h"
#include "volume/user_mapping.h"

namespace velmora {
namespace {

// getgrouplist's array starts with room for this many ids and doubles up to
// the kernel's limit of supplementary groups.
constexpr int kInitialGroupListCapacity = 1024;
constexpr int kMaxGroupListCapacity = 65536;

std::atomic<bool> caching_mode_logged{false};
// Starts at 1 so that the cache id 0 of an unused slot matches no cache.
std::atomic<uint64_t> next_credentials_cache_id{1};

// A thread's own copy of a cache's entry for a uid.
struct ThreadCredentialsSlot {
  uint64_t cache_id = 0;
  uint32_t uid = 0;
  std::shared_ptr<const CredentialsCacheUnix::CachedCredentials> entry;
};
constexpr size_t kThreadCredentialsSlots = 16;
// A slot shares ownership of its entry, which can therefore outlive its replacement in the map,
// and even its cache, until the slot is overwritten or the thread ends.
thread_local std::array<ThreadCredentialsSlot, kThreadCredentialsSlots> thread_credentials_slots;

// With 16 slots only the low four bits decide: cache 1 and uid 1000 give 5 ^ 8 = slot 13, and uid
// 1016 lands there too. Callers must therefore compare both ids before they use the entry.
ThreadCredentialsSlot& ThreadSlotOf(uint64_t cache_id, uint32_t uid) {
  const uint64_t mixed = (cache_id * 0x9E3779B97F4A7C15ULL) ^ uid;
  return thread_credentials_slots[mixed % kThreadCredentialsSlots];
}

// The "no mapping" refusal of a uid without passwd entry; other
// PosixErrorExceptions (a database out of memory or descriptors) are
// failures of the lookup.
bool IsMissingPasswdEntry(const PosixErrorException& e) {
  // GetGroups falls back to /proc on this match, so a refusal whose text no longer began this way
  // would reach its caller as an error.
  return e.posix_errno() == EPERM && StartsWith(e.what(), "no mapping");
}

// The supplementary groups of `user` from the database, `gid` left out.
void AppendGroupList(const std::string& user, uint32_t gid, vl::vector<uint32_t>* groups) {
  std::vector<gid_t> ids;
  int count = 0;
  // Tries 1024, 2048 and so on up to 65536, seven calls at most.
  for (int capacity = kInitialGroupListCapacity;; capacity *= 2) {
    ids.resize(capacity);
    // getgrouplist reads the room from count and writes the number of groups back, so it is set
    // anew for each round.
    count = capacity;
    if (CurrentUserDatabase().getgrouplist(user.c_str(), gid, ids.data(), &count) != -1) {
      count = std::min(std::max(count, 0), capacity);
      break;
    }
    if (capacity >= kMaxGroupListCapacity) {
      // A database that never finds the room enough: no list to trust.
      const std::string message = "getgrouplist of " + user + " does not fit " +
                                  std::to_string(kMaxGroupListCapacity) + " groups";
      LOG(ERROR) << message;
      throw PosixErrorException(message, EIO);
    }
  }
  for (int i = 0; i < count; ++i) {
    // GetGroups has already put gid first, and getgrouplist includes it in its answer.
    if (ids[i] != gid) {
      groups->push_back(ids[i]);
    }
  }
}

}  // namespace

struct CredentialsCacheUnix::CachedCredentials {
  // Serves a request for `request_gid` at `now_ns` under the policy
  // generation `generation`.
  bool Serves(uint32_t request_gid, int64_t now_ns, uint64_t generation) const {
    // The age bound is inclusive: an entry created at 0 s still serves at exactly 300 s.
    return gid == request_gid && now_ns <= created_ns + kCredentialsLifetimeNs &&
           policy_generation == generation;
  }

  pbrpc::UserCredentials credentials;
  uint32_t gid = 0;
  int64_t created_ns = 0;
  uint64_t policy_generation = 0;
};

CredentialsCacheUnix::CredentialsCacheUnix(bool caching_enabled)
    : caching_enabled_(caching_enabled),
      id_(next_credentials_cache_id.fetch_add(1)),
      name_map_epoch_s_(GetClock()->GetSystemCoarseTimeS()) {
  if (!caching_mode_logged.exchange(true)) {
    LOG(INFO) << "Caching of uid/gid to user/group name mappings is "
              << (caching_enabled ? "enabled" : "disabled");
  }
}

CredentialsCacheUnix::~CredentialsCacheUnix() = default;

pbrpc::UserCredentials CredentialsCacheUnix::Lookup(const CredentialsRequest& request) {
  TraceSpan span("CredentialsCacheUnix::Lookup::begin", "CredentialsCacheUnix::Lookup::end");
  // Taken before the groups are gathered, so time spent resolving counts against the entry's
  // lifetime.
  const int64_t now_ns = GetClock()->SteadyCoarseNowNs();
  pbrpc::UserCredentials result;
  if (FindCachedCredentials(request.uid, request.gid, now_ns, &result)) {
    return result;
  }
  vl::vector<uint32_t> ids;
  request.get_groups(&ids);
  // The primary group leads, and stands again where the callable lists it.
  vl::vector<std::string> group_names;
  group_names.reserve(ids.size() + 1);
  group_names.push_back(GIDToGroupname(request.gid, false));
  for (const uint32_t id : ids) {
    group_names.push_back(GIDToGroupname(id, false));
  }
  CreateEntry(request.uid, request.gid, group_names, now_ns, &result);
  return result;
}

bool CredentialsCacheUnix::FindCachedCredentials(uint32_t uid, uint32_t gid, int64_t now_ns,
                                                 pbrpc::UserCredentials* out) {
  // The maps are keyed by uid alone, while a fixed identity gives its own answer for the same uid;
  // sharing entries would mix the two.
  if (!caching_enabled_ || CallerHasFixedIdentity()) {
    return false;
  }
  // Read once, so that the slot and the map are judged by the same generation, and without mutex_,
  // so that a hit does not wait for a configuration update or a name lookup.
  const uint64_t generation = policy_generation_.load();
  ThreadCredentialsSlot& slot = ThreadSlotOf(id_, uid);
  // A matching cache id implies an entry: ids start at 1, and a slot receives its id and entry
  // together.
  if (slot.cache_id == id_ && slot.uid == uid && slot.entry->Serves(gid, now_ns, generation)) {
    out->CopyFrom(slot.entry->credentials);
    return true;
  }
  // A slot keeps what it holds while that is fresh: threads serving more
  // users than they have slots then go to the map for the others, rather
  // than trading entries (and their shared counts) on every call.
  const bool replace_slot = slot.entry == nullptr || (slot.cache_id == id_ && slot.uid == uid) ||
                            !slot.entry->Serves(slot.entry->gid, now_ns, generation);
  bool hit = false;
  std::shared_ptr<const CachedCredentials> for_slot;
  credentials_.UpdateIfPresent(uid, [&](std::shared_ptr<const CachedCredentials>* stored) {
    if ((*stored)->Serves(gid, now_ns, generation)) {
      out->CopyFrom((*stored)->credentials);
      hit = true;
      if (replace_slot) {
        for_slot = *stored;
      }
    }
  });
  // Assigned after the map call, so that an old entry whose last reference was this slot is not
  // freed under the stripe lock.
  if (for_slot != nullptr) {
    slot = {id_, uid, std::move(for_slot)};
  }
  return hit;
}

void CredentialsCacheUnix::CreateEntry(uint32_t uid, uint32_t gid,
                                       const vl::vector<std::string>& group_names, int64_t now_ns,
                                       pbrpc::UserCredentials* result) {
  bool deny;
  uint64_t generation;
  {
    // Policy and generation are read under one lock so that they belong together. Otherwise a name
    // made up under the old policy could be stamped with the new generation and go on being
    // served.
    ReaderLock lock(&mutex_);
    deny = DeniesUnknownIds(*configuration_);
    generation = policy_generation_.load();
  }
  // Runs without mutex_. A refused uid throws here, before the slot or the map is touched; a
  // policy change meanwhile leaves the entry with an outdated generation, and it misses.
  result->set_username(UIDToUsername(uid, deny));
  for (const std::string& name : group_names) {
    result->add_groups(name);
  }
  if (!caching_enabled_ || CallerHasFixedIdentity()) {
    return;
  }
  auto entry = std::make_shared<CachedCredentials>();
  entry->credentials = *result;
  entry->gid = gid;
  entry->created_ns = now_ns;
  entry->policy_generation = generation;
  std::shared_ptr<const CachedCredentials> stored = entry;
  // A miss takes the slot even from another user's fresh entry, unlike a map hit in
  // FindCachedCredentials.
  ThreadSlotOf(id_, uid) = {id_, uid, stored};
  // The replaced entry is released after the stripe lock.
  credentials_.CreateAndOrUpdate(
      uid, [&](std::shared_ptr<const CachedCredentials>* value, bool /*created*/) {
        value->swap(stored);
      });
}

uint32_t CredentialsCacheUnix::LookupUID(const std::string& user_name) {
  return LookupIdOfName(NameKind::kUser, user_name);
}

uint32_t CredentialsCacheUnix::LookupGID(const std::string& group_name) {
  return LookupIdOfName(NameKind::kGroup, group_name);
}

std::string CredentialsCacheUnix::LookupUsername(uint32_t uid) {
  return LookupNameOfId(NameKind::kUser, uid);
}

std::string CredentialsCacheUnix::LookupGroupname(uint32_t gid) {
  return LookupNameOfId(NameKind::kGroup, gid);
}

uint32_t CredentialsCacheUnix::LookupIdOfName(NameKind kind, const std::string& name) {
  const auto resolve = [kind, &name] {
    return kind == NameKind::kUser ? UsernameToUID(name) : GroupnameToGID(name);
  };
  if (CallerHasFixedIdentity()) {
    return resolve();
  }
  const int64_t now_s = GetClock()->GetSystemCoarseTimeS();
  {
    ReaderLock lock(&mutex_);
    if (name_map_epoch_s_ + kNameMapLifetimeS >= now_s) {
      const auto& ids = IdsByName(kind);
      if (const auto it = ids.find(name); it != ids.end()) {
        return it->second;
      }
    }
  }
  // Looks again because another thread may have stored the name or emptied the maps between the
  // two locks.
  WriterLock lock(&mutex_);
  if (name_map_epoch_s_ + kNameMapLifetimeS >= now_s) {
    const auto& ids = IdsByName(kind);
    if (const auto it = ids.find(name); it != ids.end()) {
      return it->second;
    }
  } else {
    ClearNameMaps(now_s);
  }
  const uint32_t id = resolve();
  if (caching_enabled_) {
    // The fallback id of an unknown name is kept like a real one, until the maps are next emptied.
    IdsByName(kind)[name] = id;
  }
  return id;
}

std::string CredentialsCacheUnix::LookupNameOfId(NameKind kind, uint32_t id) {
  if (CallerHasFixedIdentity()) {
    return kind == NameKind::kUser ? UIDToUsername(id, true) : GIDToGroupname(id, true);
  }
  WriterLock lock(&mutex_);
  // Only names of ids depend on the policy, so the two maps from names to ids stay filled.
  if (const uint64_t generation = policy_generation_.load(); names_of_ids_generation_ != generation) {
    // Names made up for unknown ids under the earlier policy.
    user_name_by_uid_.clear();
    group_name_by_gid_.clear();
    names_of_ids_generation_ = generation;
  }
  auto& names = NamesById(kind);
  if (const auto it = names.find(id); it != names.end()) {
    return it->second;
  }
  const bool deny = DeniesUnknownIds(*configuration_);
  std::string name = kind == NameKind::kUser ? UIDToUsername(id, deny) : GIDToGroupname(id, deny);
  if (caching_enabled_) {
    names.emplace(id, name);
  }
  return name;
}

void CredentialsCacheUnix::ClearNameMaps(int64_t now_s) {
  uid_by_user_name_.clear();
  gid_by_group_name_.clear();
  user_name_by_uid_.clear();
  group_name_by_gid_.clear();
  // Entries have no age of their own: one stored 29 seconds after this moment is dropped by the
  // first LookupUID or LookupGID that comes after 30.
  name_map_epoch_s_ = now_s;
}

void CredentialsCacheUnix::GetGroups(uint32_t uid, uint32_t gid, int32_t pid,
                                     vl::vector<uint32_t>* groups) {
  groups->push_back(gid);
  std::optional<uint32_t> primary_gid;
  std::string user;
  try {
    // Passing true makes a missing passwd entry throw instead of yielding the number as a name,
    // which getgrouplist could not use. The same call reports the primary gid.
    user = UIDToUsername(uid, true, &primary_gid);
  } catch (const PosixErrorException& e) {
    if (!IsMissingPasswdEntry(e)) {
      throw;
    }
    ReadGroupsFromProc(gid, pid, groups);
    return;
  }
  // An unset primary_gid equals no gid and so takes the /proc path as well.
  if (primary_gid == gid) {
    AppendGroupList(user, gid, groups);
  } else {
    ReadGroupsFromProc(gid, pid, groups);
  }
}

}  // namespace velmora
