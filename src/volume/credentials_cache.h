#pragma once

// CredentialsCache: the uid and gid name service of one owner (the
// low-level adapter, each volume's inode operations, the path adapter).  It
// maps local ids to the names the metadata service speaks and back, and
// builds the user name and group names of request credentials.  The owner's
// volume security configuration decides whether an id without a name is
// refused or sent as its number (user_mapping.h).
//
// Thread safety: every operation may be called from any thread.  The
// configuration (and, in implementations, their name maps) is guarded by
// `mutex_`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "base/vl_vector.h"
#include "threads/mutex.h"

namespace velmora {

namespace pbrpc {
class UserCredentials;
class VolumeSecurityConfiguration;
}  // namespace pbrpc

// Whom credentials are built for.  `get_groups` appends the caller's group
// ids (the primary gid first); it runs only when the answer is not cached.
// Calling Lookup with an empty one throws std::bad_function_call.
struct CredentialsRequest {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::function<void(vl::vector<uint32_t>* groups)> get_groups;
};

class CredentialsCache {
 public:
  CredentialsCache();
  virtual ~CredentialsCache();
  CredentialsCache(const CredentialsCache&) = delete;
  CredentialsCache& operator=(const CredentialsCache&) = delete;

  // `username` and `groups` of the caller; the user name follows the
  // mapping policy, the group names never fail (an unknown gid is its
  // number).
  virtual pbrpc::UserCredentials Lookup(const CredentialsRequest& request) = 0;
  virtual uint32_t LookupUID(const std::string& user_name) = 0;
  virtual uint32_t LookupGID(const std::string& group_name) = 0;
  // Both follow the mapping policy.
  virtual std::string LookupUsername(uint32_t uid) = 0;
  virtual std::string LookupGroupname(uint32_t gid) = 0;

  // A configuration that changes whether unknown ids are refused starts a
  // new policy generation: what implementations derived under the earlier
  // one is not served any more.
  void SetVolumeSecurityConfiguration(const pbrpc::VolumeSecurityConfiguration& configuration)
      EXCLUDES(mutex_);
  // A copy; empty (unknown ids denied) until one was set.
  pbrpc::VolumeSecurityConfiguration GetVolumeSecurityConfiguration() EXCLUDES(mutex_);

 protected:
  ReaderWriterMutex mutex_;
  const std::unique_ptr<pbrpc::VolumeSecurityConfiguration> configuration_ PT_GUARDED_BY(mutex_);
  // Written under `mutex_` together with the configuration; read without it
  // by cache hits.
  std::atomic<uint64_t> policy_generation_{0};
};

}  // namespace velmora
