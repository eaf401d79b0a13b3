#pragma once

// The operation context: who an operation runs for (uid, gid, pid, umask,
// names, tenant, client address, access key), whether that caller gave up,
// and how its identity becomes the credentials of every RPC request.  Each
// thread has at most one current context, which deep layers (the RPC retry
// loop, lock waits, cache keys) reach without it being passed down.
//
// Thread safety: Cancel may be called from any thread while the operation's
// own thread polls IsCanceled.  Every other member is written only by the
// thread serving the operation, and never while tasks of a task group use
// the context; they take no lock.

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/vl_vector.h"

namespace velmora {

namespace pbrpc {
class UserCredentials;
}  // namespace pbrpc

// The uid and gid name service of the POSIX adapter (src/volume, where the
// POSIX front ends' PosixOperationContext implements the two operations that
// take it).
class CredentialsCache;

class OperationContext {
 public:
  OperationContext();
  // The basis of every Clone: the copy is not canceled and has no access
  // key, no process name and umask 0; everything else is copied.
  OperationContext(const OperationContext& other);
  OperationContext& operator=(const OperationContext&) = delete;
  virtual ~OperationContext();

  // The credentials every RPC request of this operation carries.
  virtual pbrpc::UserCredentials GenerateUserCredentials(CredentialsCache* cache) = 0;
  virtual std::string LookupUserName(CredentialsCache* cache) = 0;
  // Puts the caller's group ids into `groups`.
  virtual void GetGroups(vl::vector<uint32_t>* groups) = 0;
  // A new context of the same class, owned by the caller.
  virtual OperationContext* Clone() = 0;

  void SetCancelCallback(std::function<bool()> callback);
  // Marks the context canceled; returns whether it was already.
  bool Cancel();
  // The canceled mark, else the cancel callback's answer, else false; true
  // for every context once CancelAll ran.
  bool IsCanceled() const;

  // Cancels every context of the process, those that exist and those made
  // later, for good: a program that must end (its shutdown signal's grace
  // has passed) gives up whatever still waits, on an unreachable cluster
  // say.  Any thread; async-signal-safe.
  static void CancelAll();
  static bool AllCanceled();

  // Installs `context` as the calling thread's current one (not owned).
  // Fatal when the thread already has one.
  static void SetCurrent(OperationContext* context);
  static OperationContext* GetCurrent();
  static void ClearCurrent();
  // False without a current context.
  static bool IsCurrentCanceled();

  uint32_t uid() const { return uid_; }
  uint32_t gid() const { return gid_; }
  std::optional<int32_t> pid() const { return pid_; }
  int32_t GetPidOrMax() const { return pid_.value_or(INT_MAX); }
  uint32_t umask() const { return umask_; }
  const char* GetProcessName() const { return process_name_; }
  std::string GetUserName() const { return user_name_; }
  const std::string& GetTenant() const { return tenant_domain_; }
  void SetTenant(const std::string& tenant) { tenant_domain_ = tenant; }
  const std::string& GetIpAddress() const { return ip_address_; }
  void SetIpAddress(const char* ip_address) { ip_address_ = ip_address; }
  bool HasFixedUserAndGroup() const { return fixed_user_and_group_; }
  const std::string& GetFixedUser() const { return fixed_user_; }
  const std::string& GetFixedGroup() const { return fixed_group_; }
  const std::string& GetAccessKeyId() const { return access_key_id_; }
  void SetAccessKeyId(const std::string& access_key_id) { access_key_id_ = access_key_id; }
  // Imposes a user and group; the user also becomes the user name.
  void SetFixedUserAndGroup(const std::string& user, const std::string& group);

 protected:
  std::function<bool()> cancel_callback_;
  uint32_t uid_ = UINT32_MAX;
  uint32_t gid_ = UINT32_MAX;
  std::string user_name_;
  std::optional<int32_t> pid_ = INT_MAX;
  const char* process_name_ = nullptr;  // not owned
  uint32_t umask_ = 0;
  std::string tenant_domain_;
  std::string ip_address_;
  bool fixed_user_and_group_ = false;
  std::string fixed_user_;
  std::string fixed_group_;
  std::string access_key_id_;
  std::atomic<bool> canceled_{false};
};

// A complete context with a fixed identity and no lookups, for tests and
// internal work.
class TestOperationContext : public OperationContext {
 public:
  TestOperationContext() = default;
  TestOperationContext(const TestOperationContext& other) = default;

  // Credentials with the fixed user as user name and the fixed group as the
  // one group; nothing else is set.
  pbrpc::UserCredentials GenerateUserCredentials(CredentialsCache* cache) override;
  std::string LookupUserName(CredentialsCache* cache) override;
  void GetGroups(vl::vector<uint32_t>* groups) override;
  OperationContext* Clone() override;
};

}  // namespace velmora
