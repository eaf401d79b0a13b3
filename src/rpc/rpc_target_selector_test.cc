/*
 * Drives RpcTargetSelector with a scripted resolver held in memory. By default the resolver runs
 * the callback inside ResolveTarget, so Current can return the selector's choice at once. After
 * Defer it queues callbacks and AnswerNext delivers them one by one, which lets a test change the
 * selector or the answer table between a request and its answer. Nothing switches deferring off
 * again, and a selector's destructor waits for its resolutions, so a test has to answer each one
 * it queued before the selector can go.
 */
#include "rpc/rpc_target_selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "threads/mutex.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A resolver that answers from a table, at once or (deferred) when the test
// says so, and records what it was told to forget.
class ScriptedTargetResolver : public TargetResolverInterface {
 public:
  // A target missing from the table gets these defaults, because operator[] inserts them: RESOLVED
  // without endpoints.
  struct Answer {
    ResolveTargetResult result = ResolveTargetResult::RESOLVED;
    std::vector<ServiceEndpoint> endpoints;
  };

  void ResolveTarget(const std::string& target, ResolveCallback callback) override {
    Answer answer;
    {
      // The lock ends before the callback runs, so the callback can reach this resolver again
      // without mutex_ being held.
      MutexLock lock(&mutex_);
      // Recorded before the deferral check, so the list counts requests, not answers.
      resolved.push_back(target);
      if (deferred_) {
        waiting_.emplace_back(target, std::move(callback));
        return;
      }
      answer = answers[target];
    }
    callback(target, answer.result, answer.endpoints);
  }
  std::vector<std::string> GetRegistryAddresses() override { return {}; }
  std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) override {
    std::vector<std::string> ordered = targets;
    if (reverse_order) {
      std::reverse(ordered.begin(), ordered.end());
    }
    return ordered;
  }
  void InvalidateTarget(const std::string& target) override {
    MutexLock lock(&mutex_);
    invalidated.push_back(target);
  }
  void Start(RpcChannelFactory*) override {}
  void Shutdown() override {}

  void Defer() {
    MutexLock lock(&mutex_);
    deferred_ = true;
  }
  // Answers the oldest waiting resolution from the table as it is now.
  void AnswerNext() {
    // Needs a waiting resolution: front() of an empty vector is undefined.
    std::pair<std::string, ResolveCallback> next;
    Answer answer;
    {
      MutexLock lock(&mutex_);
      next = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
      answer = answers[next.first];
    }
    next.second(next.first, answer.result, answer.endpoints);
  }

  std::map<std::string, Answer> answers;
  bool reverse_order = false;
  std::vector<std::string> resolved;
  std::vector<std::string> invalidated;

 private:
  // Held where the resolver's own methods touch the queue, the flag and the records; the tests
  // fill the table and read the records without it, between their calls.
  Mutex mutex_;
  bool deferred_ = false;
  std::vector<std::pair<std::string, ResolveCallback>> waiting_;
};

struct Chosen {
  std::string target;
  ServiceEndpoint endpoint;
};

// Usable only while the endpoint is known or the resolver answers at once: the lambda refers to
// locals of this function, which a queued callback would outlive.
Chosen Current(RpcTargetSelector* selector) {
  Chosen chosen;
  bool called = false;
  selector->ResolveCurrentTarget([&](const std::string& target, const ServiceEndpoint& endpoint) {
    chosen = Chosen{target, endpoint};
    called = true;
  });
  EXPECT_TRUE(called) << "the scripted resolver answers at once";
  return chosen;
}

// Comparisons with these constants look at address and port only, so a test that cares about
// encryption has to check the character itself.
const ServiceEndpoint kA1("10.0.0.1", 1, 'E', false);
const ServiceEndpoint kA2("10.0.0.2", 1, 'E', false);
const ServiceEndpoint kB1("10.0.1.1", 1, 'P', false);

class RpcTargetSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_.answers["a"] = {ResolveTargetResult::RESOLVED, {kA1, kA2}};
    resolver_.answers["b"] = {ResolveTargetResult::RESOLVED, {kB1}};
  }
  ScriptedTargetResolver resolver_;
};

TEST_F(RpcTargetSelectorTest, FailuresWalkEndpointsThenTargetsCyclically) {
  RpcTargetSelector selector(&resolver_, {"a", "b"});
  // Nothing is resolved yet, so the endpoint is a default one: empty address and port 0 print as
  // ":0".
  EXPECT_EQ(selector.ToString(), "a,b[c: a;  c: :0]");
  EXPECT_EQ(Current(&selector).endpoint, kA1);
  // The current endpoint counts too: kA1 in use plus kA2 remaining gives 2.
  EXPECT_EQ(selector.GetNumberOfEndpoints(), 2);
  EXPECT_EQ(selector.GetNumberOfTargets(), 2);
  EXPECT_EQ(selector.ToString(), "a,b[c: a; 10.0.0.2:1 c: 10.0.0.1:1]");
  // Known endpoints answer without the resolver.
  EXPECT_EQ(Current(&selector).endpoint, kA1);
  EXPECT_THAT(resolver_.resolved, ElementsAre("a"));

  selector.SelectNextEndpoint("a", kA1, /*invalidate_cache=*/true);
  EXPECT_EQ(Current(&selector).endpoint, kA2);
  EXPECT_THAT(resolver_.invalidated, ElementsAre("a"));
  // kA2 was the last endpoint of "a", so this failure moves on to "b".
  selector.SelectNextEndpoint("a", kA2, false);
  const Chosen b = Current(&selector);
  EXPECT_EQ(b.target, "b");
  EXPECT_EQ(b.endpoint, kB1);
  EXPECT_EQ(selector.GetNumberOfEndpoints(), 1);
  // After the last endpoint of the last target, the first target again.
  selector.SelectNextEndpoint("b", kB1, false);
  EXPECT_EQ(Current(&selector).target, "a");
  // Five calls of Current led to three resolutions; coming back to "a" costs a new one because its
  // endpoints were dropped on leaving.
  EXPECT_THAT(resolver_.resolved, ElementsAre("a", "b", "a"));

  selector.SkipCurrentTarget();
  EXPECT_EQ(Current(&selector).target, "b");
  // Without arguments the current endpoint is the one given up; "b" has no other, so the walk
  // wraps round to "a".
  selector.SelectNextEndpoint();
  EXPECT_EQ(Current(&selector).target, "a");
}

TEST_F(RpcTargetSelectorTest, ReportsAboutWhatWasLeftAreIgnored) {
  RpcTargetSelector selector(&resolver_, {"a", "b"});
  Current(&selector);
  selector.SelectNextEndpoint("b", kB1, true);  // another target
  EXPECT_EQ(Current(&selector).endpoint, kA1);
  // The current target, but an endpoint already left: only recorded.
  selector.SelectNextEndpoint("a", kA2, true);
  EXPECT_EQ(Current(&selector).endpoint, kA1);
  // Both reports asked for invalidation, but an ignored report must not reach the resolver's
  // cache.
  EXPECT_THAT(resolver_.invalidated, IsEmpty());
  EXPECT_TRUE(selector.AbsorbRedirect("a"));  // "a" is the last failed target
}

TEST_F(RpcTargetSelectorTest, SetTargetsKeepsOrDropsTheCurrentTarget) {
  RpcTargetSelector selector(&resolver_, {"a", "b"});
  Current(&selector);
  // "a" moves from first to second place and still stays current with kA1.
  EXPECT_TRUE(selector.SetTargets({"c", "a"}));
  EXPECT_EQ(Current(&selector).endpoint, kA1);
  EXPECT_TRUE(selector.SetTargets({}));
  EXPECT_EQ(selector.GetNumberOfTargets(), 2);

  resolver_.reverse_order = true;
  // The resolver turns {"b", "c"} into {"c", "b"}. "a" is in neither, so the selector falls back
  // to the first target of the reordered list, "c".
  EXPECT_FALSE(selector.SetTargets({"b", "c"}));
  EXPECT_EQ(selector.ToString(), "c,b[c: c;  c: :0]");

  // A copy keeps targets and current target, not the endpoints.
  resolver_.reverse_order = false;
  RpcTargetSelector moved(&resolver_, {"a", "b"});
  Current(&moved);
  // Puts the source on kA2, so that an endpoint carried over by the copy would show in its text.
  moved.SelectNextEndpoint("a", kA1, false);
  RpcTargetSelector copy(moved);
  EXPECT_EQ(copy.ToString(), "a,b[c: a;  c: :0]");
}

TEST_F(RpcTargetSelectorTest, AnswersKeepTheCurrentEndpointOrArriveLate) {
  // Two resolutions of "a" run at once; the first answer makes kA1 current,
  // a failure moves on to kA2, and the second answer (kA2 among others)
  // keeps kA2 current.
  RpcTargetSelector selector(&resolver_, {"a", "b"});
  resolver_.Defer();
  auto ignore = [](const std::string&, const ServiceEndpoint&) {};
  selector.ResolveCurrentTarget(ignore);
  // No endpoint is known yet, so this call asks the resolver as well and two callbacks wait.
  selector.ResolveCurrentTarget(ignore);
  resolver_.AnswerNext();
  selector.SelectNextEndpoint("a", kA1, false);
  // kA2 stands last on purpose: a selector that simply took the first entry would go back to kA1
  // and fail the checks below.
  resolver_.answers["a"].endpoints = {kA1, ServiceEndpoint("10.0.0.3", 1), kA2};
  resolver_.AnswerNext();
  // One current endpoint plus the two others, which keep the order of the answer once kA2 is taken
  // out.
  EXPECT_EQ(selector.GetNumberOfEndpoints(), 3);
  EXPECT_EQ(selector.ToString(), "a,b[c: a; 10.0.0.1:1,10.0.0.3:1 c: 10.0.0.2:1]");

  // An answer for a target left meanwhile reaches its callback and changes
  // nothing here.
  RpcTargetSelector late(&resolver_, {"a", "b"});
  resolver_.Defer();
  Chosen chosen;
  late.ResolveCurrentTarget([&](const std::string& target, const ServiceEndpoint& endpoint) {
    chosen = Chosen{target, endpoint};
  });
  // Makes "b" current while the answer for "a" is still waiting.
  late.SkipCurrentTarget();
  const std::string before = late.ToString();
  resolver_.AnswerNext();
  EXPECT_EQ(chosen.target, "a");
  // The table entry of "a" was replaced above, but kA1 is still its first endpoint.
  EXPECT_EQ(chosen.endpoint, kA1);
  EXPECT_EQ(late.ToString(), before);
}

TEST_F(RpcTargetSelectorTest, UnresolvableTargets) {
  resolver_.answers["gone"] = {ResolveTargetResult::NO_ENTITY, {}};
  resolver_.answers["empty"] = {ResolveTargetResult::RESOLVED, {}};
  RpcTargetSelector selector(&resolver_, {"gone", "empty"});
  const Chosen gone = Current(&selector);
  EXPECT_EQ(gone.target, "gone");
  EXPECT_FALSE(gone.endpoint.IsValid());
  // "empty" has not been asked for yet, and a target without an answer does not count as
  // unresolvable.
  EXPECT_FALSE(selector.AllTargetsUnresolvable());
  selector.SkipCurrentTarget();
  EXPECT_FALSE(Current(&selector).endpoint.IsValid());
  EXPECT_FALSE(selector.AllTargetsUnresolvable());  // "empty" exists
  // "empty" is still current and has no endpoint, so the next Current resolves it again and sees
  // the changed result.
  resolver_.answers["empty"].result = ResolveTargetResult::NO_ENTITY;
  Current(&selector);
  EXPECT_TRUE(selector.AllTargetsUnresolvable());

  RpcTargetSelector none(&resolver_, {});
  EXPECT_TRUE(none.AllTargetsUnresolvable());
  const Chosen nothing = Current(&none);
  EXPECT_EQ(nothing.target, "");
  EXPECT_FALSE(nothing.endpoint.IsValid());
  // With no targets there is nothing to move to; both calls must return and leave the state as it
  // was.
  none.SelectNextEndpoint();
  none.SkipCurrentTarget();
  EXPECT_EQ(none.ToString(), "[c: ;  c: :0]");
}

TEST_F(RpcTargetSelectorTest, Redirects) {
  RpcTargetSelector selector(&resolver_, {"a", "b"});
  Current(&selector);  // kA1, encrypted

  // An address of the same service: the endpoint moves, the target and the
  // encryption stay.
  EXPECT_FALSE(selector.AbsorbRedirect("direct:10.0.0.5:7861"));
  Chosen chosen = Current(&selector);
  EXPECT_EQ(chosen.target, "a");
  EXPECT_EQ(chosen.endpoint.ToString(), "10.0.0.5:7861");
  // The redirect text names no encryption, so 'E' can only come from kA1, the endpoint it
  // replaced.
  EXPECT_EQ(chosen.endpoint.traffic_encryption(), 'E');

  // Without a port, or not an address: nothing changes.
  for (const std::string redirect : {"direct:10.0.0.5", "direct:10.0.0.5:port", "direct::1"}) {
    SCOPED_TRACE(redirect);
    EXPECT_FALSE(selector.AbsorbRedirect(redirect));
    EXPECT_EQ(Current(&selector).endpoint.ToString(), "10.0.0.5:7861");
  }

  // Another name becomes the current target and is resolved.
  resolver_.answers["volume:other"] = {ResolveTargetResult::RESOLVED, {kB1}};
  // The name need not be in the target list. The result is false because no failure of that target
  // was reported before.
  EXPECT_FALSE(selector.AbsorbRedirect("volume:other"));
  chosen = Current(&selector);
  EXPECT_EQ(chosen.target, "volume:other");
  EXPECT_EQ(chosen.endpoint, kB1);
}

TEST_F(RpcTargetSelectorTest, DestructionWaitsForResolutionsInFlight) {
  auto selector = std::make_unique<RpcTargetSelector>(&resolver_, std::vector<std::string>{"a"});
  resolver_.Defer();
  std::atomic<bool> answered{false};
  // Must be queued before the other thread starts, or AnswerNext could find nothing waiting.
  selector->ResolveCurrentTarget(
      [&](const std::string&, const ServiceEndpoint&) { answered = true; });
  // The destructor may start before or after the answer is delivered; the test has to pass in
  // either order.
  std::thread destroy([&] { selector.reset(); });
  resolver_.AnswerNext();
  destroy.join();
  EXPECT_TRUE(answered);
}

TEST(RpcTargetSelectorDeathTest, EmptyCallbackIsFatal) {
  ScriptedTargetResolver resolver;
  RpcTargetSelector selector(&resolver, {"a"});
  // nullptr becomes an empty std::function. The statement runs in a child process, whose fatal
  // message must contain "callback".
  EXPECT_DEATH(selector.ResolveCurrentTarget(nullptr), "callback");
}

}  // namespace
}  // namespace velmora
