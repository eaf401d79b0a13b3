/*
 * Checks a context's starting values, cancellation, cloning, credentials and its role as a
 * thread's current context. The contexts live on the stack, so a test that installs one must clear
 * it before it returns; otherwise the thread keeps a dangling pointer and the next SetCurrent on
 * it aborts. CancelAll marks all contexts of the process for good, so calling it here would break
 * later tests that expect an uncanceled one.
 */
#include "threads/operation_context.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <thread>

#include "pbrpc/RPC.pb.h"

namespace velmora {
namespace {

// A context with the pure slots filled and the whole caller settable.
class CloneTestContext : public TestOperationContext {
 public:
  // Writes the protected fields directly, as the base class offers no setters for them. Clone is
  // not overridden here, so it yields a plain TestOperationContext; that loses nothing because all
  // the fields sit in the base class.
  void SetCaller(uint32_t uid, uint32_t gid, int32_t pid, const char* process_name,
                 uint32_t umask) {
    uid_ = uid;
    gid_ = gid;
    pid_ = pid;
    process_name_ = process_name;
    umask_ = umask;
  }
};

TEST(OperationContextTest, NewContextHasTheInitialValues) {
  TestOperationContext context;
  EXPECT_EQ(context.uid(), UINT32_MAX);
  EXPECT_EQ(context.gid(), UINT32_MAX);
  // The pid starts out holding INT_MAX itself, not empty, so this reads the stored value rather
  // than the fallback.
  EXPECT_EQ(context.GetPidOrMax(), INT_MAX);
  EXPECT_EQ(context.umask(), 0u);
  EXPECT_EQ(context.GetProcessName(), nullptr);
  EXPECT_EQ(context.GetUserName(), "");
  EXPECT_FALSE(context.HasFixedUserAndGroup());
  EXPECT_FALSE(context.IsCanceled());
}

TEST(OperationContextTest, CancelFlagAndCallback) {
  TestOperationContext context;
  bool answer = false;
  // Captures `answer` by reference, so flipping the variable changes what the context reports.
  context.SetCancelCallback([&] { return answer; });
  EXPECT_FALSE(context.IsCanceled());
  answer = true;
  EXPECT_TRUE(context.IsCanceled()) << "the callback alone cancels";
  answer = false;
  // False although the callback had already answered true: that answer never set the flag.
  EXPECT_FALSE(context.Cancel());
  EXPECT_TRUE(context.Cancel());
  EXPECT_TRUE(context.Cancel());
  EXPECT_TRUE(context.IsCanceled()) << "the flag wins over the callback";
}

TEST(OperationContextTest, CancelFromAnotherThreadIsSeen) {
  TestOperationContext context;
  // The join orders the cancel before the check below.
  std::thread([&] { context.Cancel(); }).join();
  EXPECT_TRUE(context.IsCanceled());
}

TEST(OperationContextTest, CloneResetsPerCallState) {
  CloneTestContext context;
  // Each value differs from the field's initial one, so a field that is wrongly copied or wrongly
  // reset shows up. The umask is octal: 022 is 18.
  context.SetCaller(1000, 100, 4711, "ls", 022);
  context.SetTenant("tenant-a");
  context.SetIpAddress("10.1.2.3");
  context.SetFixedUserAndGroup("alice", "staff");
  context.SetAccessKeyId("key");
  context.Cancel();

  // Clone hands over a raw pointer that the caller must delete.
  std::unique_ptr<OperationContext> clone(context.Clone());
  EXPECT_FALSE(clone->IsCanceled());
  EXPECT_EQ(clone->GetAccessKeyId(), "");
  EXPECT_EQ(clone->GetProcessName(), nullptr);
  EXPECT_EQ(clone->umask(), 0u);
  EXPECT_EQ(clone->uid(), 1000u);
  EXPECT_EQ(clone->gid(), 100u);
  // Compares the optional itself, so an empty pid would fail too.
  EXPECT_EQ(clone->pid(), 4711);
  // The name comes from SetFixedUserAndGroup, which sets it along with the fixed user.
  EXPECT_EQ(clone->GetUserName(), "alice");
  EXPECT_EQ(clone->GetTenant(), "tenant-a");
  EXPECT_EQ(clone->GetIpAddress(), "10.1.2.3");
  EXPECT_TRUE(clone->HasFixedUserAndGroup());
  EXPECT_EQ(clone->GetFixedUser(), "alice");
  EXPECT_EQ(clone->GetFixedGroup(), "staff");
  // The original keeps its own.
  EXPECT_STREQ(context.GetProcessName(), "ls");
  EXPECT_EQ(context.umask(), 022u);
}

TEST(OperationContextTest, TestContextCredentialsHoldOnlyTheFixedIdentity) {
  TestOperationContext context;
  context.SetFixedUserAndGroup("bob", "wheel");
  context.SetTenant("t");
  context.SetIpAddress("1.2.3.4");
  context.SetAccessKeyId("k");
  // Null is fine here because this class's implementation never touches the cache.
  const pbrpc::UserCredentials credentials = context.GenerateUserCredentials(nullptr);
  EXPECT_EQ(credentials.username(), "bob");
  ASSERT_EQ(credentials.groups_size(), 1);
  EXPECT_EQ(credentials.groups(0), "wheel");
  // The has_ calls test presence, so even a field set to an empty string would fail.
  EXPECT_FALSE(credentials.has_tenant_domain());
  EXPECT_FALSE(credentials.has_ip_address());
  EXPECT_FALSE(credentials.has_access_key_id());
  EXPECT_EQ(context.LookupUserName(nullptr), "bob");
  // Starts with one entry so that both clearing and appending would be noticed.
  vl::vector<uint32_t> groups = {7};
  context.GetGroups(&groups);
  EXPECT_EQ(groups, vl::vector<uint32_t>({7}));
}

TEST(OperationContextTest, CurrentContextIsPerThread) {
  EXPECT_EQ(OperationContext::GetCurrent(), nullptr);
  EXPECT_FALSE(OperationContext::IsCurrentCanceled());
  TestOperationContext context;
  OperationContext::SetCurrent(&context);
  EXPECT_EQ(OperationContext::GetCurrent(), &context);
  EXPECT_FALSE(OperationContext::IsCurrentCanceled());
  // Starts out non-null, so the null expected below can only come from the other thread.
  OperationContext* seen_elsewhere = &context;
  std::thread([&] { seen_elsewhere = OperationContext::GetCurrent(); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  context.Cancel();
  EXPECT_TRUE(OperationContext::IsCurrentCanceled());
  OperationContext::ClearCurrent();
  EXPECT_EQ(OperationContext::GetCurrent(), nullptr);
}

TEST(OperationContextDeathTest, SettingASecondCurrentContextIsFatal) {
  // The block runs in a child process, so the first context it installs does not stay current in
  // the test's own thread.
  EXPECT_DEATH(
      {
        TestOperationContext first;
        TestOperationContext second;
        OperationContext::SetCurrent(&first);
        OperationContext::SetCurrent(&second);
      },
      "Assertion has failed operation_context_ == nullptr");
}

}  // namespace
}  // namespace velmora
