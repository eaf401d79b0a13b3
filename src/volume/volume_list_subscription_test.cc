/*
 * Runs the subscription against test doubles and checks what its listeners see and which calls
 * reach the registry. In most tests a change to metadata_ travels through the registry double and
 * the stub to the subscription and ends in a ListenerRecord; ScriptedStream replaces the registry
 * where a test must choose the exact answers. Streamed and background answers arrive on other
 * threads, so tests wait for them with WaitUntil, while the first stream answer and synchronous
 * polls are there once EnsureVolumeListFresh returns. The time tests move a fake clock and run the
 * timers by hand. Metrics outlive a single test, so counters are compared with a value read
 * earlier.
 */
#include "volume/volume_list_subscription.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "net/global_buffer_pool.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/rpc_channel.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/text_pattern.h"
#include "tests/support/stepped_timers.h"
#include "tests/support/wait_until.h"
#include "threads/timer.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testcluster::ErrorReply;
using testcluster::MetadataService;
using testcluster::MetadataVolume;
using testcluster::VolumeRegistryService;

constexpr char kClientUuid[] = "client-uuid-1";
constexpr char kTenant[] = "tenant-a";
// The label under which the subscription metrics keep this kind of stream; StreamFailures and the
// LastUpdate checks look it up.
const std::string kQualifier = "stream-type=volume_list";

int64_t StreamFailures() {
  return subscription_internal::StreamFailures().Get(kQualifier);
}

// What a listener saw, each call as uuid -> name.
class ListenerRecord {
 public:
  // The listener keeps a pointer to this record, so a record is declared before its subscription
  // and thus destroyed after it. Names are copied out because the map belongs to the subscription
  // and may change once the listener returns.
  VolumeListListener Listener() {
    return [this](const VolumeMap& volumes) {
      std::map<std::string, std::string> names;
      for (const auto& [uuid, mapping] : volumes) names[uuid] = mapping.name();
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(names));
    };
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // Empty both when no call came and when the last call saw an empty list; calls() tells the two
  // apart.
  std::map<std::string, std::string> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.empty() ? std::map<std::string, std::string>() : calls_.back();
  }
  // Waits until the last call saw exactly `expected`.
  bool WaitFor(const std::map<std::string, std::string>& expected) {
    // Compares the last call only, so states in between may pass unseen, and a state that is there
    // already ends the wait at once.
    return WaitUntil([&] { return last() == expected; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::map<std::string, std::string>> calls_;
};

// A client's volume list against the registry double, which lists the
// volumes of a metadata double: "uuid-a" named "alpha" in the tenant, and
// one of another tenant.
class VolumeListSubscriptionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetGlobalConstant("threads.async_rpc_callback", "2"));
    // Attached before the volumes are added. The metadata double starts out with "uuid-first",
    // which is removed below so that the lists hold nothing but the volumes named here.
    metadata_.AttachRegistry(&registry_);
    metadata_.AddVolume(MetadataVolume{.uuid = "uuid-a", .name = "alpha", .tenant = kTenant});
    metadata_.AddVolume(MetadataVolume{.uuid = "uuid-z", .name = "elsewhere", .tenant = "tenant-b"});
    metadata_.RemoveVolume("uuid-first");
  }

  std::unique_ptr<VolumeListSubscription> MakeSubscription(bool force_polling = false,
                                                           const std::string& tenant = kTenant) {
    // The subscription holds a bare pointer to stub_. Tests keep it in a local variable, which
    // goes before the fixture's members do.
    return std::make_unique<VolumeListSubscription>(kClientUuid, tenant, &stub_, force_polling);
  }

  // The order of these members matters: registry_ takes the server's address and the channel its
  // endpoint, so the server comes before both. Destruction runs the other way, the stub first and
  // the buffer pool last.
  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer registry_server_;
  VolumeRegistryService registry_{&registry_server_};
  MetadataService metadata_{"uuid-first"};
  testcluster::TestChannel channels_{{.names = {{"registry", registry_server_.endpoint()}}}};
  dir::VolumeRegistry stub_{channels_.CreateChannel({"registry"})};
};

TEST_F(VolumeListSubscriptionTest, ListenersFollowTheStreamWhileVolumesAreCreatedRenamedAndDeleted) {
  // Read before the subscription exists; the comparison at the end shows that a working stream
  // causes no poll at all.
  const int64_t polls = CounterValue("/client/volume_list/times_polled");
  ListenerRecord early;
  ListenerRecord late;
  {
    std::unique_ptr<VolumeListSubscription> subscription = MakeSubscription();
    subscription->RegisterCallback("early", early.Listener());
    EXPECT_EQ(early.calls(), 1u);  // at once, with the empty list
    subscription->StartStreaming();
    subscription->StartStreaming();  // started already
    // Blocks until the stream's first answer, so the listener's record can be read right after it
    // without waiting.
    subscription->EnsureVolumeListFresh();
    EXPECT_EQ(early.last(), (std::map<std::string, std::string>{{"uuid-a", "alpha"}}));
    subscription->RegisterCallback("late", late.Listener());
    // A listener that comes late starts from the whole current list, not from the next change.
    EXPECT_EQ(late.last(), early.last());

    metadata_.AddVolume(MetadataVolume{.uuid = "uuid-b", .name = "beta", .tenant = kTenant});
    ASSERT_TRUE(early.WaitFor({{"uuid-a", "alpha"}, {"uuid-b", "beta"}}));
    metadata_.RenameVolume("uuid-b", "gamma");
    ASSERT_TRUE(early.WaitFor({{"uuid-a", "alpha"}, {"uuid-b", "gamma"}}));
    metadata_.RemoveVolume("uuid-a");
    ASSERT_TRUE(early.WaitFor({{"uuid-b", "gamma"}}));
    // Another tenant's volumes never show.
    metadata_.AddVolume(MetadataVolume{.uuid = "uuid-y", .name = "other", .tenant = "tenant-b"});
    ASSERT_TRUE(late.WaitFor({{"uuid-b", "gamma"}}));
    subscription->UnregisterCallback("late");
    // Safe to read as final: UnregisterCallback takes the lock that listeners run under, so no
    // call to this listener is still going on. Waiting for "early" to see uuid-c then proves that
    // the change was handed out.
    const size_t late_calls = late.calls();
    metadata_.AddVolume(MetadataVolume{.uuid = "uuid-c", .name = "delta", .tenant = kTenant});
    ASSERT_TRUE(early.WaitFor({{"uuid-b", "gamma"}, {"uuid-c", "delta"}}));
    EXPECT_EQ(late.calls(), late_calls);

    const std::vector<dir::VolumeNameMapping> list = subscription->GetVolumeList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(subscription->poll_mode());
    // No poll has ever set the list's time, which alone would count as old; the answer is false
    // because the subscription is not polling.
    EXPECT_FALSE(subscription->IsPollDue());

    const std::vector<std::string> ids = registry_.stream_ids();
    // One stream call although StartStreaming ran twice.
    ASSERT_EQ(ids.size(), 1u);
    const auto number = testing_support::MatchPattern(ids[0], "volumeList#tenant-a#client-uuid-1#([0-9]+)");
    ASSERT_TRUE(number) << ids[0];
    EXPECT_LE(std::stoi((*number)[1]), 8192);
    EXPECT_EQ(subscription->stream_id(), ids[0]);

    // The capture has to start before the reset, since the message is logged by the destructor.
    ScopedLogCapture capture;
    subscription.reset();
    EXPECT_TRUE(capture.Contains("Successfully unsubscribed from volume list update stream"));
    // The stream is ended once, under the very id it was opened with.
    EXPECT_EQ(registry_.terminated_stream_ids(), ids);
  }
  EXPECT_EQ(registry_.open_streams(), 0u);
  EXPECT_EQ(registry_.calls(VolumeRegistryService::kGetVolumeListProcId), 0u);
  EXPECT_EQ(CounterValue("/client/volume_list/times_polled"), polls);
}

TEST_F(VolumeListSubscriptionTest, WithoutTheStreamAtTheRegistryTheListIsPolledAtOnce) {
  registry_.SetStreamMode(VolumeRegistryService::StreamMode::kUnsupported);
  // Taken before the stream is tried, because a refusal as unsupported must not count as a
  // failure.
  const int64_t failures = StreamFailures();
  ListenerRecord listener;
  std::unique_ptr<VolumeListSubscription> subscription = MakeSubscription();
  subscription->RegisterCallback("listener", listener.Listener());
  subscription->StartStreaming();
  // The answer alone does not switch the mode: poll_mode_ is set when EnsureVolumeListFresh,
  // below, goes through WaitForStreamOrFallBack.
  EXPECT_EQ(subscription->WaitForInitialResponse(),
            VolumeListSubscription::InitialResponse::kUnsupported);
  // The list was never fetched, so this poll is synchronous and its result can be checked without
  // waiting.
  subscription->EnsureVolumeListFresh();
  EXPECT_TRUE(subscription->poll_mode());
  EXPECT_EQ(registry_.calls(VolumeRegistryService::kGetVolumeListProcId), 1u);
  ASSERT_EQ(registry_.volume_list_requests().size(), 1u);
  EXPECT_EQ(registry_.volume_list_requests()[0].tenant_domain(), kTenant);
  EXPECT_EQ(listener.last(), (std::map<std::string, std::string>{{"uuid-a", "alpha"}}));
  // Not a failure: nothing is sent again.
  EXPECT_EQ(StreamFailures(), failures);
  // Zero means that no resubscription is planned.
  EXPECT_EQ(subscription->resubscribe_due_ms(), 0);
  EXPECT_EQ(registry_.calls(VolumeRegistryService::kStreamVolumeMappingsProcId), 1u);
  // The priority of the list's calls.
  bool found = false;
  // The server's record also holds the refused stream call, so other procedures are skipped;
  // "found" makes sure that the loop checked at least one request.
  for (const testcluster::ReceivedRequest& request : registry_server_.requests()) {
    if (request.proc_id != VolumeRegistryService::kGetVolumeListProcId) continue;
    found = true;
    EXPECT_TRUE(request.has_priority);
    // The default of volume_rpc_priority, which the poll sets on its control.
    EXPECT_EQ(request.priority, -1);
  }
  EXPECT_TRUE(found);
}

TEST_F(VolumeListSubscriptionTest, AFirstAnswerThatIsAlsoTheLastEndsTheStream) {
  registry_.SetStreamMode(VolumeRegistryService::StreamMode::kEndAfterFirstResponse);
  ListenerRecord listener;
  std::unique_ptr<VolumeListSubscription> subscription = MakeSubscription();
  subscription->RegisterCallback("listener", listener.Listener());
  subscription->StartStreaming();
  // The call may have ended by now, but its answer counts as received, so the list is the stream's
  // and no poll follows.
  subscription->EnsureVolumeListFresh();
  EXPECT_EQ(listener.last(), (std::map<std::string, std::string>{{"uuid-a", "alpha"}}));
  EXPECT_EQ(registry_.calls(VolumeRegistryService::kGetVolumeListProcId), 0u);
  EXPECT_EQ(subscription->resubscribe_due_ms(), 0);
  // The ended call holds no reference: Disconnect, in the destructor,
  // returns.
  subscription.reset();
  // Still the one call from StartStreaming: a regular end is no reason to subscribe again.
  EXPECT_EQ(registry_.calls(VolumeRegistryService::kStreamVolumeMappingsProcId), 1u);
}

// An empty tenant domain lists every tenant's volumes; its stream id has two
// '#' in a row.
TEST_F(VolumeListSubscriptionTest, AnEmptyTenantDomainFollowsEveryVolume) {
  ListenerRecord listener;
  std::unique_ptr<VolumeListSubscription> subscription = MakeSubscription(false, "");
  subscription->RegisterCallback("listener", listener.Listener());
  subscription->StartStreaming();
  subscription->EnsureVolumeListFresh();
  // The volume of tenant-b is in the list here, while the tests with kTenant never see it.
  EXPECT_EQ(listener.last(), (std::map<std::string, std::string>{{"uuid-a", "alpha"},
                                                                 {"uuid-z", "elsewhere"}}));
  EXPECT_TRUE(testing_support::MatchPattern(subscription->stream_id(), "volumeList##client-uuid-1#[0-9]+"));
}

// A stream of the test's own making, on a server of its own: the answers it
// pushes are what the test wrote.
class ScriptedStream {
 public:
  // The handlers stay registered with the server, and the first one uses this object, so requests
  // must not arrive after it is gone. Each stream request is answered with a call that stays open
  // and is kept in calls_, in order of arrival.
  explicit ScriptedStream(testcluster::RpcServer* server) {
    server->Register(VolumeRegistryService::kInterfaceId,
                     VolumeRegistryService::kStreamVolumeMappingsProcId,
                     [this](const testcluster::Request&) {
                       testcluster::Response response;
                       response.stream = std::make_shared<testcluster::HeldCall>();
                       std::lock_guard<std::mutex> lock(mutex_);
                       // Shared between the server's response and this list, so the test can push
                       // to the call long after the handler has returned.
                       calls_.push_back(response.stream);
                       return response;
                     });
    server->Register(VolumeRegistryService::kInterfaceId,
                     VolumeRegistryService::kTerminateStreamVolumeMappingsProcId,
                     [](const testcluster::Request&) {
                       // The subscription's destructor waits for this answer; without a handler
                       // its terminate call could not succeed.
                       return testcluster::Response::Of(dir::TerminateStreamVolumeMappingsResponse());
                     });
  }

  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // Pushes to the latest call.
  void Push(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Needs a stream call that has arrived, so tests wait for calls() to reach 1 first. A failed
    // ASSERT leaves this method only, not the test that called it.
    ASSERT_FALSE(calls_.empty());
    EXPECT_TRUE(calls_.back()->PushInterim(bytes));
  }
  // The overload for well-formed updates; the one taking bytes also lets a test send something
  // that is no message.
  void Push(const dir::StreamVolumeMappingsResponse& update) { Push(update.SerializeAsString()); }
  void Finish(testcluster::Response final) {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_FALSE(calls_.empty());
    EXPECT_TRUE(calls_.back()->Finish(std::move(final)));
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<testcluster::HeldCall>> calls_;
};

// An empty name or tenant leaves its field unset instead of setting it to an empty string. That
// difference decides a merge: an unset field keeps what the entry had.
dir::VolumeNameMapping Mapping(const std::string& uuid, const std::string& name,
                               const std::string& tenant = {}, bool deleted = false) {
  dir::VolumeNameMapping mapping;
  mapping.set_uuid(uuid);
  if (!name.empty()) mapping.set_name(name);
  if (!tenant.empty()) mapping.set_tenant_name(tenant);
  if (deleted) mapping.set_deleted(true);
  return mapping;
}

class ScriptedStreamTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetGlobalConstant("threads.async_rpc_callback", "2")); }

  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer server_;
  ScriptedStream stream_{&server_};
  testcluster::TestChannel channels_{{.names = {{"registry", server_.endpoint()}}}};
  dir::VolumeRegistry stub_{channels_.CreateChannel({"registry"})};
};

TEST_F(ScriptedStreamTest, UpdatesReplaceTheListOrMergeIntoItsEntries) {
  // Declared before the subscription, whose listener refers to both, so that they are destroyed
  // after it. The listener may run on another thread than the checks, hence the mutex.
  std::mutex mutex;
  std::vector<VolumeMap> seen;
  VolumeListSubscription subscription(kClientUuid, kTenant, &stub_, false);
  subscription.RegisterCallback("listener", [&](const VolumeMap& volumes) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(volumes);
  });
  const auto last = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    // There is always an element to return: registration has called the listener once, with the
    // empty list.
    return seen.back();
  };
  // Counts listener calls, one for each step of the test: 1 for the registration, 2 after the full
  // update, 3 after the partial one, 4 after the replacement.
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  };
  subscription.StartStreaming();
  // Push needs a call to push to, and the request reaches the server some time after
  // StartStreaming.
  ASSERT_TRUE(WaitUntil([&] { return stream_.calls() == 1; }));

  dir::StreamVolumeMappingsResponse full;
  full.set_full_update(true);
  for (const char* uuid : {"u1", "u2", "u3"}) {
    *full.add_volume_name_mapping() = Mapping(uuid, std::string("name-") + uuid, "t");
  }
  stream_.Push(full);
  subscription.EnsureVolumeListFresh();
  ASSERT_EQ(last().size(), 3u);

  // u2 goes; u3 is renamed by a mapping that leaves its tenant out, which
  // the entry keeps; u4 comes.
  dir::StreamVolumeMappingsResponse update;
  *update.add_volume_name_mapping() = Mapping("u2", "", "", true);
  *update.add_volume_name_mapping() = Mapping("u3", "renamed");
  *update.add_volume_name_mapping() = Mapping("u4", "name-u4");
  stream_.Push(update);
  // Waits for the count rather than for the size, which is 3 both before and after this update: u2
  // leaves and u4 comes.
  ASSERT_TRUE(WaitUntil([&] { return count() == 3; }));
  VolumeMap volumes = last();
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes.count("u2"), 0u);
  // Indexing a map adds a missing entry, so this works on a copy; an entry that was missing would
  // show up as an empty name.
  EXPECT_EQ(volumes["u3"].name(), "renamed");
  EXPECT_EQ(volumes["u3"].tenant_name(), "t");
  EXPECT_EQ(volumes["u4"].name(), "name-u4");

  // A full update replaces everything, in one answer.
  dir::StreamVolumeMappingsResponse replacement;
  replacement.set_full_update(true);
  *replacement.add_volume_name_mapping() = Mapping("u9", "only");
  stream_.Push(replacement);
  ASSERT_TRUE(WaitUntil([&] { return count() == 4; }));
  volumes = last();
  // The replacement names no deletions: u1, u3 and u4 are gone because a full update clears the
  // map first.
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes["u9"].name(), "only");
}

TEST_F(ScriptedStreamTest, AnUpdateThatDoesNotParseEndsTheStreamForANewOne) {
  VolumeListSubscription subscription(kClientUuid, kTenant, &stub_, false);
  subscription.StartStreaming();
  ASSERT_TRUE(WaitUntil([&] { return stream_.calls() == 1; }));
  dir::StreamVolumeMappingsResponse full;
  full.set_full_update(true);
  *full.add_volume_name_mapping() = Mapping("u1", "one");
  stream_.Push(full);
  subscription.EnsureVolumeListFresh();

  // Read once the first answer is in, so the difference counts only what the broken update causes.
  const int64_t failures = StreamFailures();
  ScopedLogCapture capture;
  // Field 1 announced with more bytes than follow.
  stream_.Push(std::string("\x0a\x7f", 2));
  ASSERT_TRUE(WaitUntil([&] { return StreamFailures() == failures + 1; }));
  EXPECT_TRUE(capture.Contains("received a response that does not parse"));
  // The cancelled call's end is the failure that subscribes again (when,
  // the time tests show); the list keeps its state.
  EXPECT_TRUE(capture.Contains("for volume_list failed: error_type: CANCELLED"));
  EXPECT_EQ(subscription.GetVolumeList().size(), 1u);
}

// Time-driven rules under a fake clock, with timers the test runs itself.
class VolumeListTimeTest : public VolumeListSubscriptionTest {
 protected:
  // Second 1000 of the fake clock. It must not be 0, because a list time of 0 stands for "never
  // fetched".
  static constexpr int64_t kStartMs = 1'000'000;

  // Clock and timers are in place before the base fixture and any subscription, whose constructor
  // reads the clock. TearDown takes them away in reverse order.
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(kStartMs);
    scope_ = std::make_unique<ScopedDefaultTimer>(&timers_);
    VolumeListSubscriptionTest::SetUp();
  }
  void TearDown() override {
    scope_.reset();
    FakeClock::Shutdown();
  }

  static int64_t NowMs() { return GetClock()->GetSteadyCoarseTimeMs(); }
  uint64_t ListCalls() const { return registry_.calls(VolumeRegistryService::kGetVolumeListProcId); }

  // Declared before scope_, which points to it, so it outlives the scope.
  testing_support::SteppedTimers timers_;
  std::unique_ptr<ScopedDefaultTimer> scope_;
};

TEST_F(VolumeListTimeTest, APolledListIsFetchedByItsAge) {
  std::unique_ptr<VolumeListSubscription> subscription = MakeSubscription(true);
  // The test makes three synchronous polls and at least one in the background. The loop of five
  // may add up to four more that send nothing, which is why the last check asks for 4 or more
  // instead of an exact number.
  const int64_t polls = CounterValue("/client/volume_list/times_polled");
  subscription->StartStreaming();  // polling: nothing
  // A list never fetched is due at any time.
  EXPECT_TRUE(subscription->IsPollDue());
  subscription->EnsureVolumeListFresh();
  EXPECT_EQ(ListCalls(), 1u);
  EXPECT_EQ(registry_.calls(VolumeRegistryService::kStreamVolumeMappingsProcId), 0u);

  // Up to 5 s old: used as it is.
  SetFakeTimeMs(kStartMs + 5'999);
  // The clock reads second 1005 here, cut down from 1005.999, and 1005 is not greater than 1000 +
  // 5.
  subscription->EnsureVolumeListFresh();
  EXPECT_FALSE(subscription->IsPollDue());
  EXPECT_EQ(ListCalls(), 1u);

  // Over 5 s: one refresh in the background, however often it is asked.
  SetFakeTimeMs(kStartMs + 6'000);
  // Second 1006 is past 1000 + 5 but not past 1000 + 10, so the refresh goes to the background.
  EXPECT_TRUE(subscription->IsPollDue());
  metadata_.AddVolume(MetadataVolume{.uuid = "uuid-b", .name = "beta", .tenant = kTenant});
  // The first round starts the refresh. Later rounds either find it in flight or, once it is done,
  // a list renewed at second 1006; in both cases nothing is sent.
  for (int i = 0; i < 5; ++i) subscription->EnsureVolumeListFresh();
  ASSERT_TRUE(WaitUntil([&] { return !subscription->IsPollDue(); }));
  EXPECT_EQ(ListCalls(), 2u);
  EXPECT_EQ(subscription->GetVolumeList().size(), 2u);

  // Over 10 s: fetched before the caller goes on.
  SetFakeTimeMs(kStartMs + 6'000 + 11'000);
  metadata_.RemoveVolume("uuid-b");
  // The time is now second 1017, past 1006 + 10, so this call returns with the new list and the
  // checks need no wait.
  subscription->EnsureVolumeListFresh();
  EXPECT_EQ(ListCalls(), 3u);
  EXPECT_EQ(subscription->GetVolumeList().size(), 1u);

  // Marked stale: fetched at once, however young.
  subscription->MarkVolumeListStale();
  // The clock has not moved since the last fetch, so only the mark can make the list due.
  EXPECT_TRUE(subscription->IsPollDue());
  subscription->EnsureVolumeListFresh();
  EXPECT_EQ(ListCalls(), 4u);
  // Every poll is counted, also one that found a refresh in flight.
  EXPECT_GE(CounterValue("/client/volume_list/times_polled") - polls, 4);
}

TEST_F(VolumeListTimeTest, PollFailuresReachTheCallerOrRenewTheListsTime) {
  ListenerRecord listener;
  std::unique_ptr<VolumeListSubscription> subscription = MakeSubscription(true);
  subscription->RegisterCallback("listener", listener.Listener());
  subscription->EnsureVolumeListFresh();
  // Two calls so far, one at registration and one from the first poll; the failed poll must not
  // add another.
  const size_t listened = listener.calls();

  // A synchronous poll's failure reaches the caller; list and time stay.
  registry_.SetError(VolumeRegistryService::kGetVolumeListProcId,
                     ErrorReply{.error_type = pbrpc::INTERNAL_SERVER_ERROR, .message = "registry down"});
  SetFakeTimeMs(kStartMs + 11'000);
  // Second 1011 is past 1000 + 10, so the poll runs on this thread and its failure is thrown here.
  EXPECT_THROW(subscription->EnsureVolumeListFresh(), VelmoraException);
  // The list's time is still second 1000, so the next call tries again at once.
  EXPECT_TRUE(subscription->IsPollDue());
  EXPECT_EQ(subscription->GetVolumeList().size(), 1u);
  EXPECT_EQ(listener.calls(), listened);

  // A background refresh's failure is logged; the list stays and counts as
  // refreshed now.
  registry_.SetError(VolumeRegistryService::kGetVolumeListProcId, std::nullopt);
  // Succeeds and sets the list's time to second 1011. At 1017 the list is then 6 s old, which
  // selects the background path for the failure below.
  subscription->EnsureVolumeListFresh();
  SetFakeTimeMs(kStartMs + 11'000 + 6'000);
  registry_.SetError(VolumeRegistryService::kGetVolumeListProcId,
                     ErrorReply{.error_type = pbrpc::INTERNAL_SERVER_ERROR, .message = "registry down"});
  ScopedLogCapture capture;
  subscription->EnsureVolumeListFresh();
  ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Refreshing volume cache resulted in error: "); }));
  // The failure sets the list's time to 1017 even though nothing was fetched, so the list stops
  // being due.
  ASSERT_TRUE(WaitUntil([&] { return !subscription->IsPollDue(); }));
  EXPECT_EQ(subscription->GetVolumeList().size(), 1u);
}

TEST_F(VolumeListTimeTest, TheSwitchedOffFeaturePollsInsteadOfStreaming) {
  ASSERT_TRUE(DisableFeature("streaming_volume_list"));
  std::unique_ptr<VolumeListSubscription> subscription = MakeSubscription();
  // The flag is shared by the whole process, so it is switched back on as soon as the constructor
  // has read it. The subscription goes on polling all the same.
  EnableFeature("streaming_volume_list");
  EXPECT_TRUE(subscription->poll_mode());
  // Returns before it marks the stream as started, which is what keeps the destructor from sending
  // a terminate call.
  subscription->StartStreaming();
  subscription->EnsureVolumeListFresh();
  EXPECT_EQ(registry_.calls(VolumeRegistryService::kStreamVolumeMappingsProcId), 0u);
  EXPECT_EQ(ListCalls(), 1u);
  // Never started: nothing to end at destruction.
  subscription.reset();
  EXPECT_TRUE(registry_.terminated_stream_ids().empty());
}

// The stream fails mid-way: counted, logged, and subscribed again with the
// same request within a minute; the list keeps its state meanwhile.
TEST_F(VolumeListTimeTest, AFailedStreamSubscribesAgainWithinAMinute) {
  ListenerRecord listener;
  std::unique_ptr<VolumeListSubscription> subscription = MakeSubscription();
  subscription->RegisterCallback("listener", listener.Listener());
  subscription->StartStreaming();
  subscription->EnsureVolumeListFresh();
  // The metric holds the clock's milliseconds at the last answer of the stream.
  EXPECT_EQ(subscription_internal::LastUpdate().Get(kQualifier), kStartMs);

  const int64_t failures = StreamFailures();
  ScopedLogCapture capture;
  registry_.FailStreams(ErrorReply{.error_type = pbrpc::INTERNAL_SERVER_ERROR, .message = "restart"});
  // The failure arrives on another thread; a due time above zero shows that it has been handled
  // and the timer set.
  ASSERT_TRUE(WaitUntil([&] { return subscription->resubscribe_due_ms() > 0; }));
  EXPECT_EQ(StreamFailures(), failures + 1);
  EXPECT_TRUE(capture.Contains("Streaming request " + subscription->stream_id() +
                               " for volume_list failed: "));
  const int64_t due = subscription->resubscribe_due_ms();
  EXPECT_GE(due, NowMs());
  EXPECT_LE(due, NowMs() + 60'000);
  // The one delay asked of the timers is to be drawn between 30 and 60 seconds.
  EXPECT_EQ(timers_.randomized(), (std::vector<std::pair<int64_t, int64_t>>{{30'000, 60'000}}));

  // The list is the stream's until then; what changes meanwhile comes with
  // the new stream's whole list.
  subscription->EnsureVolumeListFresh();
  // The first answer was received, so the list still counts as the stream's although no call is
  // open, and its age is not looked at.
  EXPECT_EQ(ListCalls(), 0u);
  metadata_.AddVolume(MetadataVolume{.uuid = "uuid-b", .name = "beta", .tenant = kTenant});
  EXPECT_EQ(listener.last(), (std::map<std::string, std::string>{{"uuid-a", "alpha"}}));
  // A second past the due time, after which RunDue fires the resubscription; no real time has to
  // pass.
  SetFakeTimeMs(due + 1'000);
  timers_.RunDue();
  ASSERT_TRUE(listener.WaitFor({{"uuid-a", "alpha"}, {"uuid-b", "beta"}}));
  const std::vector<std::string> ids = registry_.stream_ids();
  ASSERT_EQ(ids.size(), 2u);
  // The id is made at construction, so the new call carries the same one.
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(subscription_internal::LastUpdate().Get(kQualifier), due + 1'000);
}

// The first stream call fails before it answers: a caller who needs the
// list gets it polled rather than waiting for the resubscription or ending
// the process.
TEST_F(VolumeListTimeTest, WithNoStreamCallInFlightTheListIsPolledOnce) {
  registry_.SetError(VolumeRegistryService::kStreamVolumeMappingsProcId,
                     ErrorReply{.error_type = pbrpc::INTERNAL_SERVER_ERROR, .message = "not yet"});
  ListenerRecord listener;
  std::unique_ptr<VolumeListSubscription> subscription = MakeSubscription();
  subscription->RegisterCallback("listener", listener.Listener());
  subscription->StartStreaming();
  // WaitForStreamOrFallBack returns false for lack of a call, and the list was never fetched, so
  // this polls synchronously.
  subscription->EnsureVolumeListFresh();
  EXPECT_EQ(subscription->WaitForInitialResponse(),
            VolumeListSubscription::InitialResponse::kNoCallInFlight);
  // A failed call does not prove that the registry cannot stream, so the subscription stays ready
  // for the next try.
  EXPECT_FALSE(subscription->poll_mode());
  EXPECT_EQ(ListCalls(), 1u);
  EXPECT_EQ(listener.last(), (std::map<std::string, std::string>{{"uuid-a", "alpha"}}));
  // Fresh for a while, as a polled list is.
  subscription->EnsureVolumeListFresh();
  EXPECT_EQ(ListCalls(), 1u);

  const int64_t due = subscription->resubscribe_due_ms();
  ASSERT_GT(due, 0);
  // The error is cleared before the timer runs, so the second stream call gets its answer.
  registry_.SetError(VolumeRegistryService::kStreamVolumeMappingsProcId, std::nullopt);
  metadata_.AddVolume(MetadataVolume{.uuid = "uuid-b", .name = "beta", .tenant = kTenant});
  SetFakeTimeMs(due + 1'000);
  timers_.RunDue();
  ASSERT_TRUE(listener.WaitFor({{"uuid-a", "alpha"}, {"uuid-b", "beta"}}));
  // From then on the stream's list is used.
  SetFakeTimeMs(due + 60'000);
  subscription->EnsureVolumeListFresh();
  EXPECT_EQ(ListCalls(), 1u);
}

// Disconnect while a resubscription is pending: the timer is cancelled and
// nothing more is sent.
TEST_F(VolumeListTimeTest, DisconnectCancelsAPendingResubscription) {
  std::unique_ptr<VolumeListSubscription> subscription = MakeSubscription();
  subscription->StartStreaming();
  subscription->EnsureVolumeListFresh();
  registry_.FailStreams(ErrorReply{.error_type = pbrpc::INTERNAL_SERVER_ERROR});
  ASSERT_TRUE(WaitUntil([&] { return subscription->resubscribe_due_ms() > 0; }));
  const int64_t due = subscription->resubscribe_due_ms();
  // Called by the test here and once more by the destructor, so a second Disconnect has to be
  // harmless.
  subscription->Disconnect();
  SetFakeTimeMs(due + 1'000);
  timers_.RunDue();
  subscription.reset();
  // Only the call from StartStreaming: running the timers past the due time sent no other.
  EXPECT_EQ(registry_.calls(VolumeRegistryService::kStreamVolumeMappingsProcId), 1u);
}

// A subscription that never answers, to reach the template's fatal checks.
class SilentSubscription : public Subscription<dir::StreamVolumeMappingsRequest,
                                               dir::StreamVolumeMappingsResponse> {
 public:
  SilentSubscription() : Subscription("test", "stream-1") {}

 protected:
  // Drops the request, so the call opened by Subscribe is never completed.
  void SendRequest(dir::StreamVolumeMappingsRequest*, RpcControl*) override {}
  void HandleResponse(const dir::StreamVolumeMappingsResponse&, bool) override {}
};

using VolumeListSubscriptionDeathTest = testing::Test;

// Each statement runs in a child process, so the broken objects do not affect this one. The first
// case needs no registry, since a forced-polling subscription that only takes listeners sends
// nothing.
TEST(VolumeListSubscriptionDeathTest, ProgrammingErrorsAreFatal) {
  EXPECT_DEATH(
      {
        VolumeListSubscription subscription(kClientUuid, kTenant, nullptr, true);
        subscription.RegisterCallback("twice", [](const VolumeMap&) {});
        subscription.RegisterCallback("twice", [](const VolumeMap&) {});
      },
      "Callback already registered twice");
  // The derived class has no destructor that calls Disconnect, which the base insists on once
  // Subscribe has run. The message ends with the two names given to the constructor.
  EXPECT_DEATH(
      {
        auto* subscription = new SilentSubscription;
        subscription->Subscribe(dir::StreamVolumeMappingsRequest());
        delete subscription;
      },
      "Subscription::Disconnect not called for test stream-1");
}

}  // namespace
}  // namespace velmora
