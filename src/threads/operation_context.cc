/*
 * Implements cancellation, each thread's current context and a context with a fixed identity. A
 * context counts as canceled if its own flag, the process-wide flag or its callback says so, asked
 * in that order. The current context is a bare thread-local pointer, so whoever installs one must
 * clear it on the same thread before the context is destroyed.
 */
#include "threads/operation_context.h"

#include <atomic>

#include "pbrpc/RPC.pb.h"
#include "util/logging.h"

namespace velmora {
namespace {

thread_local OperationContext* operation_context_ = nullptr;
std::atomic<bool> all_canceled{false};

}  // namespace

OperationContext::OperationContext() = default;

// Written out because an atomic member cannot be copied. The callback is shared with the copy, so
// whatever it captures by reference must outlive both contexts.
OperationContext::OperationContext(const OperationContext& other)
    : cancel_callback_(other.cancel_callback_),
      uid_(other.uid_),
      gid_(other.gid_),
      user_name_(other.user_name_),
      pid_(other.pid_),
      process_name_(nullptr),
      umask_(0),
      tenant_domain_(other.tenant_domain_),
      ip_address_(other.ip_address_),
      fixed_user_and_group_(other.fixed_user_and_group_),
      fixed_user_(other.fixed_user_),
      fixed_group_(other.fixed_group_),
      access_key_id_(),
      canceled_(false) {}

OperationContext::~OperationContext() = default;

void OperationContext::SetCancelCallback(std::function<bool()> callback) {
  cancel_callback_ = std::move(callback);
}

// The exchange returns the old value, so of several concurrent callers exactly one gets false.
bool OperationContext::Cancel() { return canceled_.exchange(true); }

void OperationContext::CancelAll() { all_canceled.store(true, std::memory_order_relaxed); }

bool OperationContext::AllCanceled() { return all_canceled.load(std::memory_order_relaxed); }

bool OperationContext::IsCanceled() const {
  if (canceled_.load() || all_canceled.load(std::memory_order_relaxed)) {
    return true;
  }
  // The answer is not stored: a callback that returns true now and false later makes the context
  // uncanceled again.
  return cancel_callback_ ? cancel_callback_() : false;
}

void OperationContext::SetCurrent(OperationContext* context) {
  // Replacing a context takes a ClearCurrent first, even when the new pointer is null.
  CHECK(operation_context_ == nullptr);
  operation_context_ = context;
}

OperationContext* OperationContext::GetCurrent() { return operation_context_; }

void OperationContext::ClearCurrent() { operation_context_ = nullptr; }

bool OperationContext::IsCurrentCanceled() {
  return operation_context_ != nullptr && operation_context_->IsCanceled();
}

void OperationContext::SetFixedUserAndGroup(const std::string& user, const std::string& group) {
  fixed_user_and_group_ = true;
  fixed_user_ = user;
  fixed_group_ = group;
  user_name_ = user;
}

pbrpc::UserCredentials TestOperationContext::GenerateUserCredentials(CredentialsCache* cache) {
  pbrpc::UserCredentials credentials;
  credentials.set_username(fixed_user_);
  credentials.add_groups(fixed_group_);
  return credentials;
}

std::string TestOperationContext::LookupUserName(CredentialsCache* cache) { return user_name_; }

// Leaves `groups` as it was, without clearing it.
void TestOperationContext::GetGroups(vl::vector<uint32_t>* groups) {}

OperationContext* TestOperationContext::Clone() { return new TestOperationContext(*this); }

}  // namespace velmora
