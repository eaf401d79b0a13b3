#pragma once

// The operation context of the POSIX front ends: the mount's low-level and
// high-level requests, the C file-access interface and the main thread.
// Every front end's context derives from it and inherits one way of turning
// the caller into request credentials and into a user name; each front end
// adds how it lists the caller's groups (GetGroups, usually through
// CredentialsCacheUnix::GetGroups) and how it clones itself.
//
// Thread safety: as OperationContext; the two operations below change the
// context's user name and run on the thread serving the operation.

#include <cstdint>
#include <string>

#include "threads/operation_context.h"

namespace velmora {

class PosixOperationContext : public OperationContext {
 public:
  PosixOperationContext() = default;
  PosixOperationContext(const PosixOperationContext& other) = default;

  // The credentials of the caller, by precedence:
  //   1. the context's access key (only `access_key_id`);
  //   2. its fixed user and group (`username` and that one group);
  //   3. the access key registered for its uid (only `access_key_id`);
  //   4. the uid and gid mapped to names by `cache` (`username`, `groups`).
  // Then its client address (`ip_address`) or, without one, its tenant
  // (`tenant_domain`).  The context's user name becomes the credentials'
  // user name (empty after an access key).  Only step 4 can fail: the
  // cache's refusal of an unmappable uid (PosixErrorException EPERM) or a
  // database failure passes to the caller.
  pbrpc::UserCredentials GenerateUserCredentials(CredentialsCache* cache) override;
  // The fixed user where the context has one; otherwise the user name of
  // the uid, resolved through `cache` the first time and kept.  A failed
  // mapping throws and keeps nothing.
  std::string LookupUserName(CredentialsCache* cache) override;

  // Sets the caller's identity; front ends call it right after construction.
  // `process_name` (not owned) may be null.
  void Update(uint32_t uid, uint32_t gid, int32_t pid, const char* process_name, uint32_t umask);
};

}  // namespace velmora
