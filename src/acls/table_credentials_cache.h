#pragma once

// A CredentialsCache that answers from fixed tables, for the tests and fuzz
// targets of the ACL conversions (the machine's user database has none of
// the names they need).  It follows the name mapping's rules: the unset id
// is the name "-1"; an id without a name is its decimal text, or
// PosixErrorException EPERM when unknown ids are denied; a name without an
// id is its own value when it is a decimal number, else 65534.  It records
// the names it was asked to map to ids.
//
// Not thread-safe: one test or fuzz input at a time.

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "pbrpc/RPC.pb.h"
#include "volume/credentials_cache.h"
#include "volume/user_mapping.h"

namespace velmora::acls {

class TableCredentialsCache : public CredentialsCache {
 public:
  using Table = std::vector<std::pair<std::string, uint32_t>>;

  TableCredentialsCache(const Table& users, const Table& groups, bool deny_unknown = false)
      : deny_unknown_(deny_unknown) {
    for (const auto& [name, id] : users) {
      uid_of_[name] = id;
      user_of_[id] = name;
    }
    for (const auto& [name, id] : groups) {
      gid_of_[name] = id;
      group_of_[id] = name;
    }
  }

  pbrpc::UserCredentials Lookup(const CredentialsRequest&) override { return {}; }
  uint32_t LookupUID(const std::string& user_name) override {
    looked_up_users_.push_back(user_name);
    return IdOf(uid_of_, user_name);
  }
  uint32_t LookupGID(const std::string& group_name) override {
    looked_up_groups_.push_back(group_name);
    return IdOf(gid_of_, group_name);
  }
  std::string LookupUsername(uint32_t uid) override { return NameOf(user_of_, uid, "uid"); }
  std::string LookupGroupname(uint32_t gid) override { return NameOf(group_of_, gid, "gid"); }

  const std::vector<std::string>& looked_up_users() const { return looked_up_users_; }
  const std::vector<std::string>& looked_up_groups() const { return looked_up_groups_; }

 private:
  static uint32_t IdOf(const std::map<std::string, uint32_t>& ids, const std::string& name) {
    const auto it = ids.find(name);
    return it != ids.end() ? it->second : ParseNumericId(name);
  }

  std::string NameOf(const std::map<uint32_t, std::string>& names, uint32_t id,
                     const char* kind) const {
    if (id == kUnsetId) return "-1";
    const auto it = names.find(id);
    if (it != names.end()) return it->second;
    if (deny_unknown_) {
      throw PosixErrorException("no mapping for " + std::string(kind) + " " + std::to_string(id),
                                EPERM);
    }
    return std::to_string(id);
  }

  const bool deny_unknown_;
  std::map<std::string, uint32_t> uid_of_;
  std::map<uint32_t, std::string> user_of_;
  std::map<std::string, uint32_t> gid_of_;
  std::map<uint32_t, std::string> group_of_;
  std::vector<std::string> looked_up_users_;
  std::vector<std::string> looked_up_groups_;
};

}  // namespace velmora::acls
