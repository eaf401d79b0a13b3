#include "volume/credentials_cache_unix.h"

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

// The "no mapping" refusal of a uid without passwd entry; other
// PosixErrorExceptions (a database out of memory or descriptors) are
// failures of the lookup.
bool IsMissingPasswdEntry(const PosixErrorException& e) {
  return e.posix_errno() == EPERM && StartsWith(e.what(), "no mapping");
}

// The supplementary groups of `user` from the database, `gid` left out.
void AppendGroupList(const std::string& user, uint32_t gid, vl::vector<uint32_t>* groups) {
  std::vector<gid_t> ids;
  int count = 0;
  for (int capacity = kInitialGroupListCapacity;; capacity *= 2) {
    ids.resize(capacity);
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
    if (ids[i] != gid) {
      groups->push_back(ids[i]);
    }
  }
}

}  // namespace

CredentialsCacheUnix::CredentialsCacheUnix(bool caching_enabled)
    : caching_enabled_(caching_enabled),
      name_map_epoch_s_(GetClock()->GetSystemCoarseTimeS()) {
  if (!caching_mode_logged.exchange(true)) {
    LOG(INFO) << "Caching of uid/gid to user/group name mappings is "
              << (caching_enabled ? "enabled" : "disabled");
  }
}

CredentialsCacheUnix::~CredentialsCacheUnix() = default;

pbrpc::UserCredentials CredentialsCacheUnix::Lookup(const CredentialsRequest& request) {
  TraceSpan span("CredentialsCacheUnix::Lookup::begin", "CredentialsCacheUnix::Lookup::end");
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
  if (!caching_enabled_ || CallerHasFixedIdentity()) {
    return false;
  }
  std::shared_ptr<const pbrpc::UserCredentials> credentials;
  credentials_.UpdateIfPresent(uid, [&](CachedCredentials* entry) {
    if (entry->gid == gid && now_ns <= entry->created_ns + kCredentialsLifetimeNs) {
      credentials = entry->credentials;
    }
  });
  if (credentials == nullptr) {
    return false;
  }
  out->CopyFrom(*credentials);
  return true;
}

void CredentialsCacheUnix::CreateEntry(uint32_t uid, uint32_t gid,
                                       const vl::vector<std::string>& group_names, int64_t now_ns,
                                       pbrpc::UserCredentials* result) {
  bool deny;
  {
    ReaderLock lock(&mutex_);
    deny = DeniesUnknownIds(*configuration_);
  }
  result->set_username(UIDToUsername(uid, deny));
  for (const std::string& name : group_names) {
    result->add_groups(name);
  }
  if (!caching_enabled_ || CallerHasFixedIdentity()) {
    return;
  }
  auto stored = std::make_shared<const pbrpc::UserCredentials>(*result);
  // The replaced credentials are released after the stripe lock.
  credentials_.CreateAndOrUpdate(uid, [&](CachedCredentials* entry, bool /*created*/) {
    entry->credentials.swap(stored);
    entry->gid = gid;
    entry->created_ns = now_ns;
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
    IdsByName(kind)[name] = id;
  }
  return id;
}

std::string CredentialsCacheUnix::LookupNameOfId(NameKind kind, uint32_t id) {
  if (CallerHasFixedIdentity()) {
    return kind == NameKind::kUser ? UIDToUsername(id, true) : GIDToGroupname(id, true);
  }
  WriterLock lock(&mutex_);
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
  name_map_epoch_s_ = now_s;
}

void CredentialsCacheUnix::GetGroups(uint32_t uid, uint32_t gid, int32_t pid,
                                     vl::vector<uint32_t>* groups) {
  groups->push_back(gid);
  std::optional<uint32_t> primary_gid;
  std::string user;
  try {
    user = UIDToUsername(uid, true, &primary_gid);
  } catch (const PosixErrorException& e) {
    if (!IsMissingPasswdEntry(e)) {
      throw;
    }
    ReadGroupsFromProc(gid, pid, groups);
    return;
  }
  if (primary_gid == gid) {
    AppendGroupList(user, gid, groups);
  } else {
    ReadGroupsFromProc(gid, pid, groups);
  }
}

}  // namespace velmora
