/*
 * Checks which identity a context sends, and what it keeps as its user name. PosixTestContext
 * stands for a front end, and RecordingCredentialsCache answers with fixed names while recording
 * what it was asked, so a test can tell whether the cache was used at all. The last test runs the
 * real CredentialsCacheUnix against the fake user database instead. Registered access keys live in
 * a process-wide repository, so a test that adds one has to remove it before uid 1000 is used
 * again.
 */
#include "volume/posix_operation_context.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/access_key_repository.h"
#include "volume/credentials_cache_unix.h"
#include "volume/fake_user_database.h"
#include "volume/posix_test_context.h"

namespace velmora {
namespace {

using testing_support::FakeUserDatabase;
using testing_support::PosixTestContext;

constexpr char kRegisteredKeyId[] = "REGISTEREDKEY0000001";
constexpr char kRegisteredKeySecret[] = "0123456789abcdefghij0123456789ABCDEFGHIJ";

// A credentials cache that answers bob with two groups, or refuses, and
// records what it was asked.
class RecordingCredentialsCache : public CredentialsCache {
 public:
  pbrpc::UserCredentials Lookup(const CredentialsRequest& request) override {
    ++lookups;
    uid = request.uid;
    gid = request.gid;
    // Cleared first, so that the record holds the groups of the latest request alone.
    groups.clear();
    request.get_groups(&groups);
    // Thrown after the request was recorded, so a refused lookup is still counted.
    if (refuse) throw PosixErrorException("no mapping for uid " + std::to_string(uid), EPERM);
    pbrpc::UserCredentials credentials;
    credentials.set_username("bob");
    credentials.add_groups("users");
    credentials.add_groups("adm");
    return credentials;
  }
  uint32_t LookupUID(const std::string&) override { return 0; }
  uint32_t LookupGID(const std::string&) override { return 0; }
  std::string LookupUsername(uint32_t id) override {
    ++username_lookups;
    if (refuse) throw PosixErrorException("no mapping for uid " + std::to_string(id), EPERM);
    return "bob";
  }
  std::string LookupGroupname(uint32_t) override { return ""; }

  bool refuse = false;
  int lookups = 0;
  int username_lookups = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  vl::vector<uint32_t> groups;
};

class PosixCredentialsTest : public ::testing::Test {
 protected:
  // Bob has uid 1000, primary group 100 (users) and the further group 4 (adm). The test with the
  // Unix cache hands it no database and depends on this one being in place.
  PosixCredentialsTest() : database_({{"bob", 1000, 100, {4}}}, {{"users", 100}, {"adm", 4}}) {}

  FakeUserDatabase database_;
  RecordingCredentialsCache cache_;
};

TEST_F(PosixCredentialsTest, PrecedenceOfTheIdentities) {
  struct Case {
    std::string name;
    // The context.
    std::string access_key;
    bool fixed = false;  // alice / staff
    bool registered_key = false;
    std::string ip_address;
    std::string tenant;
    // The credentials.
    std::optional<std::string> username;
    std::vector<std::string> groups;
    std::optional<std::string> access_key_id;
    std::optional<std::string> sent_ip_address;
    std::optional<std::string> sent_tenant;
    int lookups = 0;
  };
  const Case cases[] = {
      {.name = "the context's key wins over all",
       .access_key = "CONTEXTKEY0000000001", .fixed = true, .registered_key = true,
       .ip_address = "10.1.2.3", .tenant = "acme",
       .access_key_id = "CONTEXTKEY0000000001", .sent_ip_address = "10.1.2.3"},
      {.name = "a fixed identity wins over a registered key",
       .fixed = true, .registered_key = true, .tenant = "acme",
       .username = "alice", .groups = {"staff"}, .sent_tenant = "acme"},
      {.name = "the key registered for the uid",
       .registered_key = true, .access_key_id = kRegisteredKeyId},
      {.name = "the uid mapped by the cache",
       .username = "bob", .groups = {"users", "adm"}, .lookups = 1},
      {.name = "an address and a tenant: the address only",
       .ip_address = "10.1.2.3", .tenant = "acme",
       .username = "bob", .groups = {"users", "adm"}, .sent_ip_address = "10.1.2.3", .lookups = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessKeyRepository* keys = AccessKeyRepository::GetInstance();
    if (c.registered_key) {
      ASSERT_TRUE(keys->RegisterAccessKeyForUser(1000, kRegisteredKeyId, kRegisteredKeySecret));
    }
    // Runs at the end of every iteration. Without it, the key of the third case would still be
    // registered for uid 1000 in the fourth, which would then send the key instead of asking the
    // cache.
    ScopeExit deregister([&] { keys->DeregisterAccessKeyForUser(1000, kRegisteredKeyId); });
    PosixTestContext context(1000, 100);
    if (!c.access_key.empty()) context.SetAccessKeyId(c.access_key);
    if (c.fixed) context.SetFixedUserAndGroup("alice", "staff");
    if (!c.ip_address.empty()) context.SetIpAddress(c.ip_address.c_str());
    if (!c.tenant.empty()) context.SetTenant(c.tenant);
    // The fixture's cache is shared by the cases, so its count has to start again for each.
    cache_.lookups = 0;

    const pbrpc::UserCredentials credentials = context.GenerateUserCredentials(&cache_);
    EXPECT_EQ(credentials.has_username() ? std::optional(credentials.username()) : std::nullopt,
              c.username);
    EXPECT_EQ(std::vector<std::string>(credentials.groups().begin(), credentials.groups().end()),
              c.groups);
    EXPECT_EQ(credentials.has_access_key_id() ? std::optional(credentials.access_key_id())
                                              : std::nullopt,
              c.access_key_id);
    EXPECT_EQ(credentials.has_ip_address() ? std::optional(credentials.ip_address()) : std::nullopt,
              c.sent_ip_address);
    EXPECT_EQ(credentials.has_tenant_domain() ? std::optional(credentials.tenant_domain())
                                              : std::nullopt,
              c.sent_tenant);
    EXPECT_FALSE(credentials.has_role());
    EXPECT_FALSE(credentials.has_obsolete_volume_uuid());
    EXPECT_EQ(cache_.lookups, c.lookups);
    // The context's name follows the credentials: "alice" or "bob" where a username was sent,
    // empty where an access key was.
    EXPECT_EQ(context.GetUserName(), c.username.value_or(""));
  }
}

TEST_F(PosixCredentialsTest, TheCacheIsAskedWithTheContextsIdsAndGroups) {
  PosixTestContext context(1000, 100);
  context.GenerateUserCredentials(&cache_);
  EXPECT_EQ(cache_.uid, 1000u);
  EXPECT_EQ(cache_.gid, 100u);
  // The context lists its primary group 100 first, then bob's further group 4.
  EXPECT_EQ(cache_.groups, vl::vector<uint32_t>({100, 4}));
  EXPECT_EQ(context.get_groups_calls, 1);
}

TEST_F(PosixCredentialsTest, AKeyRegisteredLaterEmptiesTheUserName) {
  PosixTestContext context(1000, 100);
  EXPECT_EQ(context.GenerateUserCredentials(&cache_).username(), "bob");
  EXPECT_EQ(context.GetUserName(), "bob");
  AccessKeyRepository* keys = AccessKeyRepository::GetInstance();
  ASSERT_TRUE(keys->RegisterAccessKeyForUser(1000, kRegisteredKeyId, kRegisteredKeySecret));
  ScopeExit deregister([&] { keys->DeregisterAccessKeyForUser(1000, kRegisteredKeyId); });
  // The same context is used again: the key found for its uid now comes before the cache, and the
  // "bob" of the first call must not survive.
  EXPECT_EQ(context.GenerateUserCredentials(&cache_).access_key_id(), kRegisteredKeyId);
  EXPECT_EQ(context.GetUserName(), "");
}

TEST_F(PosixCredentialsTest, ARefusedUidFailsTheCredentials) {
  PosixTestContext context(4242, 100);
  // The tenant is added after the cache has answered. The refusal leaves the method before that,
  // so no credentials holding just a tenant are returned.
  context.SetTenant("acme");
  cache_.refuse = true;
  int error = 0;
  try {
    context.GenerateUserCredentials(&cache_);
  } catch (const PosixErrorException& e) {
    error = e.posix_errno();
  }
  EXPECT_EQ(error, EPERM);
}

TEST_F(PosixCredentialsTest, TheUserNameIsLookedUpOnceAndKept) {
  PosixTestContext fixed(1000, 100);
  fixed.SetFixedUserAndGroup("alice", "staff");
  EXPECT_EQ(fixed.LookupUserName(&cache_), "alice");
  // A fixed user is returned without asking the cache.
  EXPECT_EQ(cache_.username_lookups, 0);

  PosixTestContext context(1000, 100);
  cache_.refuse = true;
  EXPECT_THROW(context.LookupUserName(&cache_), PosixErrorException);
  EXPECT_EQ(context.GetUserName(), "") << "a failed mapping keeps nothing";
  cache_.refuse = false;
  EXPECT_EQ(context.LookupUserName(&cache_), "bob");
  EXPECT_EQ(context.LookupUserName(&cache_), "bob");
  // Three calls, two lookups: the refused one and the first that succeeded. The third call was
  // answered from the kept name.
  EXPECT_EQ(cache_.username_lookups, 2);
  EXPECT_EQ(context.GetUserName(), "bob");
}

TEST_F(PosixCredentialsTest, UpdateSetsTheCaller) {
  // Starts with ids different from the ones set below, so an id that Update left alone would show.
  PosixTestContext context(1, 2);
  context.Update(1000, 100, 4711, "ls", 022);
  EXPECT_EQ(context.uid(), 1000u);
  EXPECT_EQ(context.gid(), 100u);
  EXPECT_EQ(context.pid(), 4711);
  EXPECT_STREQ(context.GetProcessName(), "ls");
  EXPECT_EQ(context.umask(), 022u);
}

TEST_F(PosixCredentialsTest, CredentialsFromTheUnixCache) {
  CredentialsCacheUnix cache(true);
  PosixTestContext context(1000, 100);
  const pbrpc::UserCredentials credentials = context.GenerateUserCredentials(&cache);
  EXPECT_EQ(credentials.username(), "bob");
  // Users comes twice: once for the gid 100 and once from the context's group list {100, 4}, which
  // gives users and adm. Duplicates are not removed.
  EXPECT_EQ(std::vector<std::string>(credentials.groups().begin(), credentials.groups().end()),
            std::vector<std::string>({"users", "users", "adm"}));
  // Answered from the name that GenerateUserCredentials stored above.
  EXPECT_EQ(context.LookupUserName(&cache), "bob");
}

}  // namespace
}  // namespace velmora
