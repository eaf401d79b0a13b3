/*
 * Picks one identity for the caller, from the context itself or by its uid, and turns it into
 * request credentials and a user name. Both lookups share user_name_: GenerateUserCredentials
 * overwrites it on each successful call, while LookupUserName fills it just when it is empty.
 */
#include "volume/posix_operation_context.h"

#include "pbrpc/RPC.pb.h"
#include "rpc/access_key_repository.h"
#include "util/trace.h"
#include "volume/credentials_cache.h"

namespace velmora {

pbrpc::UserCredentials PosixOperationContext::GenerateUserCredentials(CredentialsCache* cache) {
  TraceSpan span("OperationContext::GenerateUserCredentials::begin",
                 "OperationContext::GenerateUserCredentials::end");
  pbrpc::UserCredentials credentials;
  if (!access_key_id_.empty()) {
    credentials.set_access_key_id(access_key_id_);
  } else if (fixed_user_and_group_) {
    credentials.set_username(fixed_user_);
    credentials.add_groups(fixed_group_);
  } else if (std::string key = AccessKeyRepository::GetInstance()->GetAccessKeyForUser(uid_);
             !key.empty()) {
    credentials.set_access_key_id(std::move(key));
  } else {
    // Groups are passed as a callback, so GetGroups runs when the cache asks for them and not for
    // the earlier branches.
    credentials = cache->Lookup(
        {uid_, gid_, [this](vl::vector<uint32_t>* groups) { GetGroups(groups); }});
  }
  // Assigned after every branch, so a key without a username also clears a name left by an earlier
  // call.
  user_name_ = credentials.username();
  // The client address names the caller on the server's side; the tenant
  // then comes from it, not from us.
  if (!ip_address_.empty()) {
    credentials.set_ip_address(ip_address_);
  } else if (!tenant_domain_.empty()) {
    credentials.set_tenant_domain(tenant_domain_);
  }
  return credentials;
}

std::string PosixOperationContext::LookupUserName(CredentialsCache* cache) {
  if (fixed_user_and_group_) {
    return fixed_user_;
  }
  // Empty means unresolved.
  if (user_name_.empty()) {
    user_name_ = cache->LookupUsername(uid_);
  }
  return user_name_;
}

void PosixOperationContext::Update(uint32_t uid, uint32_t gid, int32_t pid,
                                   const char* process_name, uint32_t umask) {
  uid_ = uid;
  gid_ = gid;
  pid_ = pid;
  process_name_ = process_name;
  umask_ = umask;
}

}  // namespace velmora
