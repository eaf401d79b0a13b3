/*
 * Checks when credentials and names are served from the cache and when they are resolved again.
 * The fixture supplies a fake clock and a fake user database with two users and a call counter. A
 * test recognises a hit by a group callable that was not run or by a database count that did not
 * move. Moving the fake time ages both the credentials and the name maps, and changing the
 * configuration shows which answers a policy switch drops.
 */
#include "volume/credentials_cache_unix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "pbrpc/RPC.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "time/clock.h"
#include "volume/fake_user_database.h"
#include "volume/posix_test_context.h"

namespace velmora {
namespace {

using testing_support::FakeUserDatabase;
using testing_support::PosixTestContext;
using testing_support::ScopedCurrentContext;

constexpr int64_t kCacheTestStartMs = 1'000'000'000;

std::vector<std::string> GroupsOf(const pbrpc::UserCredentials& credentials) {
  return {credentials.groups().begin(), credentials.groups().end()};
}

class CredentialsCacheUnixTest : public ::testing::Test {
 protected:
  // alice has primary gid 100 and supplementary gids 4 and 24; bob has 1001 as both uid and gid.
  // The ids 4242 and 4343 and the name mallory are absent, and the tests use them as unknowns.
  CredentialsCacheUnixTest()
      : database_({{"alice", 1000, 100, {4, 24}}, {"bob", 1001, 1001, {}}},
                  {{"users", 100}, {"adm", 4}, {"cdrom", 24}, {"bob", 1001}}) {}

  void SetUp() override {
    // Has to come before a test makes its cache, whose constructor reads the clock for the name
    // map epoch.
    InstallFakeClock();
    SetFakeTimeMs(kCacheTestStartMs);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // Counts from SetUp, not from the last call: AtSecond(30) followed by AtSecond(31) moves the
  // clock by one second.
  static void AtSecond(int64_t s) { SetFakeTimeMs(kCacheTestStartMs + s * 1000); }

  // A Lookup that notes whether it asked for the groups, and what the
  // database was asked meanwhile.
  struct Answer {
    pbrpc::UserCredentials credentials;
    // True exactly when the lookup missed, since a hit returns before the callable is run.
    bool asked_groups = false;
    int database_calls = 0;
  };
  // With `groups` left empty the credentials carry just the name of `gid`, which the cache adds
  // itself.
  Answer Lookup(CredentialsCache* cache, uint32_t uid, uint32_t gid,
                std::vector<uint32_t> groups = {}) {
    Answer answer;
    // The counter runs on through the whole test, so the calls of one lookup are a difference.
    const int calls = database_.calls();
    answer.credentials = cache->Lookup({uid, gid, [&](vl::vector<uint32_t>* ids) {
                                          answer.asked_groups = true;
                                          ids->insert(ids->end(), groups.begin(), groups.end());
                                        }});
    answer.database_calls = database_.calls() - calls;
    return answer;
  }
  // The database calls `call` made.
  int DatabaseCalls(const std::function<void()>& call) {
    const int calls = database_.calls();
    call();
    return database_.calls() - calls;
  }

  FakeUserDatabase database_;
};

TEST_F(CredentialsCacheUnixTest, CredentialsServeTheirGidForFiveMinutes) {
  CredentialsCacheUnix cache(true);
  // The operation context's groups: the primary gid, then 4 and 24.
  PosixTestContext context(1000, 100);
  const auto lookup = [&] {
    return cache.Lookup({1000, 100, [&](vl::vector<uint32_t>* ids) { context.GetGroups(ids); }});
  };
  const pbrpc::UserCredentials first = lookup();
  EXPECT_EQ(first.username(), "alice");
  // "users" stands twice: Lookup puts the request's gid 100 first, and the context lists 100 again
  // before 4 and 24.
  EXPECT_EQ(GroupsOf(first), std::vector<std::string>({"users", "users", "adm", "cdrom"}));
  EXPECT_EQ(context.get_groups_calls, 1);

  AtSecond(300);  // created at 0: still served at exactly 300 s
  EXPECT_EQ(DatabaseCalls([&] { EXPECT_EQ(lookup().SerializeAsString(), first.SerializeAsString()); }),
            0);
  EXPECT_EQ(context.get_groups_calls, 1);

  // One millisecond past the inclusive limit is enough to miss.
  SetFakeTimeMs(kCacheTestStartMs + 300'001);
  EXPECT_EQ(lookup().username(), "alice");
  EXPECT_EQ(context.get_groups_calls, 2) << "expired";

  // Another gid misses and replaces the entry, so the first gid misses next.
  Answer other = Lookup(&cache, 1000, 1001);
  EXPECT_TRUE(other.asked_groups);
  EXPECT_EQ(GroupsOf(other.credentials), std::vector<std::string>({"bob"}));
  EXPECT_TRUE(Lookup(&cache, 1000, 1001).asked_groups == false);
  // There is one entry per uid, not per uid and gid, so the entry for 1001 has displaced the one
  // for 100 in the slot and in the map.
  EXPECT_TRUE(Lookup(&cache, 1000, 100).asked_groups);
}

TEST_F(CredentialsCacheUnixTest, CachesNeverServeEachOthersEntries) {
  // The entries a thread keeps for itself name their cache: a second cache,
  // or a new one where a destroyed one lay, misses on its own.
  CredentialsCacheUnix first(true);
  EXPECT_TRUE(Lookup(&first, 1000, 100).asked_groups);
  EXPECT_FALSE(Lookup(&first, 1000, 100).asked_groups);
  CredentialsCacheUnix second(true);
  EXPECT_TRUE(Lookup(&second, 1000, 100).asked_groups);
  // A new cache may get the address of the destroyed one while this thread's slots still hold the
  // old entries. Ids come from a counter, so the new cache does not match them.
  for (int i = 0; i < 3; ++i) {
    auto gone = std::make_unique<CredentialsCacheUnix>(true);
    EXPECT_TRUE(Lookup(gone.get(), 1000, 100).asked_groups);
    gone.reset();
    auto fresh = std::make_unique<CredentialsCacheUnix>(true);
    EXPECT_TRUE(Lookup(fresh.get(), 1000, 100).asked_groups);
  }
  // Another thread's miss for another gid replaces the entry; this thread's
  // own copy serves only its gid.
  std::thread([&] { EXPECT_TRUE(Lookup(&first, 1000, 1001).asked_groups); }).join();
  // The slot still holds the entry for gid 100, so this hit comes from the map, where the other
  // thread stored 1001. It also replaces the slot's entry, which is why gid 100 misses next in
  // both places.
  EXPECT_FALSE(Lookup(&first, 1000, 1001).asked_groups);
  EXPECT_TRUE(Lookup(&first, 1000, 100).asked_groups);
}

TEST_F(CredentialsCacheUnixTest, AnUnmappableUidFollowsThePolicyAndIsNotStored) {
  CredentialsCacheUnix cache(true);
  for (int i = 0; i < 2; ++i) {
    bool asked = false;
    int error = 0;
    std::string message;
    try {
      // The groups are gathered before the user name is resolved, so the callable runs even though
      // the lookup then fails. A second run on the next attempt shows that the failure left no
      // entry.
      cache.Lookup({4242, 100, [&](vl::vector<uint32_t>*) { asked = true; }});
    } catch (const PosixErrorException& e) {
      error = e.posix_errno();
      message = e.what();
    }
    EXPECT_EQ(error, EPERM);
    // GetGroups recognises a missing passwd entry by the start of this text.
    EXPECT_EQ(message, "no mapping for uid 4242");
    EXPECT_TRUE(asked) << "attempt " << i << ": nothing was stored";
  }
  // Unknown supplementary gids are their numbers under either policy.
  EXPECT_EQ(GroupsOf(Lookup(&cache, 1000, 100, {4343}).credentials),
            std::vector<std::string>({"users", "4343"}));

  pbrpc::VolumeSecurityConfiguration numeric;
  numeric.set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
  cache.SetVolumeSecurityConfiguration(numeric);
  EXPECT_EQ(cache.GetVolumeSecurityConfiguration().SerializeAsString(),
            numeric.SerializeAsString());
  // The uid refused above now resolves to its number. 4343 appears twice, once as the request's
  // gid and once from the callable.
  const Answer answer = Lookup(&cache, 4242, 4343, {4343});
  EXPECT_EQ(answer.credentials.username(), "4242");
  EXPECT_EQ(GroupsOf(answer.credentials), std::vector<std::string>({"4343", "4343"}));
}

// A volume that starts refusing unknown ids refuses them at once: neither
// the credentials nor the names made up for them under the numeric policy
// are served any more.  A configuration that keeps the policy drops nothing.
TEST_F(CredentialsCacheUnixTest, APolicyThatStartsRefusingUnknownIdsDropsWhatTheOldOneMadeUp) {
  CredentialsCacheUnix cache(true);
  pbrpc::VolumeSecurityConfiguration numeric;
  numeric.set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
  pbrpc::VolumeSecurityConfiguration deny;
  deny.set_user_and_group_mapping_policy(pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN);
  // A new cache denies unknown ids, so this first call already moves the generation from 0 to 1.
  // Setting the same policy again leaves it at 1, and the switch to deny makes it 2.
  cache.SetVolumeSecurityConfiguration(numeric);
  EXPECT_EQ(Lookup(&cache, 4242, 4343).credentials.username(), "4242");
  EXPECT_EQ(cache.LookupUsername(4242), "4242");
  EXPECT_TRUE(Lookup(&cache, 1000, 100).asked_groups);

  cache.SetVolumeSecurityConfiguration(numeric);
  EXPECT_FALSE(Lookup(&cache, 4242, 4343).asked_groups);
  EXPECT_FALSE(Lookup(&cache, 1000, 100).asked_groups);
  // The made-up name comes from the name map without a database call, so the unchanged policy did
  // not clear that map either.
  EXPECT_EQ(DatabaseCalls([&] { EXPECT_EQ(cache.LookupUsername(4242), "4242"); }), 0);

  cache.SetVolumeSecurityConfiguration(deny);
  const auto errno_of = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const PosixErrorException& e) {
      return e.posix_errno();
    }
    // Zero stands for a call that did not throw, so an answer wrongly served from the cache fails
    // the EPERM checks.
    return 0;
  };
  EXPECT_EQ(errno_of([&] { Lookup(&cache, 4242, 4343); }), EPERM);
  EXPECT_EQ(errno_of([&] { cache.LookupUsername(4242); }), EPERM);
  // A known user is the same under either policy; its entry is rebuilt.
  const Answer alice = Lookup(&cache, 1000, 100);
  EXPECT_TRUE(alice.asked_groups);
  EXPECT_EQ(alice.credentials.username(), "alice");
  EXPECT_EQ(cache.LookupUsername(1000), "alice");
}

TEST_F(CredentialsCacheUnixTest, AnEmptyGroupCallableThrows) {
  CredentialsCacheUnix cache(true);
  // The cache has to be new: a hit would return without touching the callable, and nothing would
  // be thrown.
  EXPECT_THROW(cache.Lookup({1000, 100, nullptr}), std::bad_function_call);
}

TEST_F(CredentialsCacheUnixTest, WithoutCachingEveryCallResolves) {
  CredentialsCacheUnix cache(false);
  EXPECT_TRUE(Lookup(&cache, 1000, 100).asked_groups);
  EXPECT_TRUE(Lookup(&cache, 1000, 100).asked_groups);
  EXPECT_EQ(DatabaseCalls([&] { EXPECT_EQ(cache.LookupUID("alice"), 1000u); }), 1);
  // The same count as the line before shows that the first answer was not kept.
  EXPECT_EQ(DatabaseCalls([&] { EXPECT_EQ(cache.LookupUID("alice"), 1000u); }), 1);
  EXPECT_EQ(DatabaseCalls([&] { EXPECT_EQ(cache.LookupUsername(1000), "alice"); }), 1);
  EXPECT_EQ(DatabaseCalls([&] { EXPECT_EQ(cache.LookupUsername(1000), "alice"); }), 1);
}

TEST_F(CredentialsCacheUnixTest, TheNameMapsEmptyTogetherAfterThirtySeconds) {
  CredentialsCacheUnix cache(true);
  // Five different questions cost one call each. The unknown name mallory is answered with 65534
  // rather than an exception, and that answer is stored too.
  EXPECT_EQ(DatabaseCalls([&] {
              EXPECT_EQ(cache.LookupUID("alice"), 1000u);
              EXPECT_EQ(cache.LookupGID("adm"), 4u);
              EXPECT_EQ(cache.LookupUsername(1000), "alice");
              EXPECT_EQ(cache.LookupGroupname(24), "cdrom");
              EXPECT_EQ(cache.LookupUID("mallory"), 65534u);
            }),
            5);
  // The limit is inclusive, so 30 seconds after the cache was made its names still hold.
  AtSecond(30);
  EXPECT_EQ(DatabaseCalls([&] {
              EXPECT_EQ(cache.LookupUID("alice"), 1000u);
              EXPECT_EQ(cache.LookupUID("mallory"), 65534u) << "unmappable names are kept too";
              EXPECT_EQ(cache.LookupGID("adm"), 4u);
            }),
            0);
  // Names of ids have no age of their own.
  AtSecond(31);
  EXPECT_EQ(DatabaseCalls([&] { EXPECT_EQ(cache.LookupUsername(1000), "alice"); }), 0);
  // A LookupUID hit past the epoch empties all four maps and resolves again.
  EXPECT_EQ(DatabaseCalls([&] { EXPECT_EQ(cache.LookupUID("alice"), 1000u); }), 1);
  // One LookupUID emptied everything, so the other three maps miss once each.
  EXPECT_EQ(DatabaseCalls([&] {
              EXPECT_EQ(cache.LookupGID("adm"), 4u);
              EXPECT_EQ(cache.LookupUsername(1000), "alice");
              EXPECT_EQ(cache.LookupGroupname(24), "cdrom");
            }),
            3);
  // From then on LookupUsername is served however old its entry is.
  AtSecond(5000);
  EXPECT_EQ(DatabaseCalls([&] {
              EXPECT_EQ(cache.LookupUsername(1000), "alice");
              EXPECT_EQ(cache.LookupGroupname(24), "cdrom");
            }),
            0);
}

TEST_F(CredentialsCacheUnixTest, NamesOfIdsFollowTheVolumePolicy) {
  CredentialsCacheUnix cache(true);
  // A new cache denies unknown ids, so both calls throw. The same cache answers both after the
  // policy change, so the refusals left nothing behind.
  for (const auto& call : {std::function<void()>([&] { cache.LookupUsername(4242); }),
                           std::function<void()>([&] { cache.LookupGroupname(4343); })}) {
    int error = 0;
    try {
      call();
    } catch (const PosixErrorException& e) {
      error = e.posix_errno();
    }
    EXPECT_EQ(error, EPERM);
  }
  pbrpc::VolumeSecurityConfiguration numeric;
  numeric.set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
  cache.SetVolumeSecurityConfiguration(numeric);
  EXPECT_EQ(cache.LookupUsername(4242), "4242");
  EXPECT_EQ(cache.LookupGroupname(4343), "4343");
}

TEST_F(CredentialsCacheUnixTest, AFixedIdentityIsAnsweredFromTheContextAndNotStored) {
  CredentialsCacheUnix cache(true);
  // Leaves a stored name for uid 1000, which the fixed identity below must not be given.
  EXPECT_EQ(cache.LookupUsername(1000), "alice");  // stored for everyone
  {
    PosixTestContext context(2000, 300);
    context.SetFixedUserAndGroup("carol", "staff");
    ScopedCurrentContext current(&context);
    EXPECT_EQ(DatabaseCalls([&] {
                EXPECT_EQ(cache.LookupUID("carol"), 2000u);
                // alice is in the database, but under a fixed identity only the context's own
                // names resolve; others give 65534.
                EXPECT_EQ(cache.LookupUID("alice"), 65534u);
                EXPECT_EQ(cache.LookupGID("staff"), 300u);
                // The id passed in does not matter here: uid 1000 yields carol although the map
                // holds alice for it.
                EXPECT_EQ(cache.LookupUsername(1000), "carol");
                EXPECT_EQ(cache.LookupGroupname(100), "staff");
              }),
              0);
  }
  // The context is gone, so the cache and database answer again. Had the answers given to carol
  // been stored, alice would be 65534 here and carol 2000.
  EXPECT_EQ(cache.LookupUID("alice"), 1000u);
  EXPECT_EQ(cache.LookupUID("carol"), 65534u);
  EXPECT_EQ(cache.LookupUsername(1000), "alice");
}

TEST_F(CredentialsCacheUnixTest, ConcurrentLookupsAgree) {
  CredentialsCacheUnix cache(true);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // Two threads share each user, so the run mixes threads racing for the same entry with
      // threads working on different ones.
      const uint32_t uid = t % 2 == 0 ? 1000 : 1001;
      const std::string name = uid == 1000 ? "alice" : "bob";
      for (int i = 0; i < 200; ++i) {
        const pbrpc::UserCredentials credentials =
            cache.Lookup({uid, uid == 1000 ? 100u : 1001u, [](vl::vector<uint32_t>*) {}});
        if (credentials.username() != name || cache.LookupUID(name) != uid ||
            cache.LookupUsername(uid) != name) {
          ++wrong;
        }
      }
    });
  }
  // The threads use `cache` and `wrong` by reference, so they must finish before the count is read
  // and both go out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmora
