/*
 * Drives a CredentialsHolder through opens, reopens, renewals and a restore, and checks which
 * capability and layout it holds afterwards. Most tests pin the global time to one constant, so an
 * expiry is an exact distance from now, and build their messages with the small helpers below.
 * Results are read back through getters, captured log text and named counters; the counters keep
 * growing from test to test, so they are compared as differences. A renewal callback plays the
 * volume layer: it notes the request, and the test itself then ends the renewal. Calls that block
 * until a renewal ends run on a second thread, or have the callback end it.
 */
#include "io/credentials_holder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/caller_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "time/global_time.h"
#include "util/open_file_table_info.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {
namespace {

using Mode = pbrpc::FileAccessCapability;

// The cluster's global time stands still during these tests.
constexpr int64_t kHolderNowMs = 1'700'000'000'000;
// A plain function, because its address is what SetGlobalTimeSource and the expiry table take.
int64_t FixedHolderTime() { return kHolderNowMs; }

// Sets the fixed time for one scope. The destructor passes null instead of putting back an earlier
// source, so two of these must not be nested: the end of the inner one would also take the fixed
// time away from the outer one. Being a scope object, it also cleans up when an ASSERT leaves the
// test early.
class ScopedFixedGlobalTime {
 public:
  ScopedFixedGlobalTime() { SetGlobalTimeSource(&FixedHolderTime); }
  ~ScopedFixedGlobalTime() { SetGlobalTimeSource(nullptr); }
};

// Two calls with equal arguments give equal messages, signature included; the acceptance table
// relies on that for its "identical" row. The defaults are an hour of validity, layout version 5
// and devices 1 and 2, which match Layout(5).
pbrpc::FileAccessCapability Cap(pbrpc::FileAccessCapability_Mode mode, int64_t expires_in_ms = 3'600'000,
                                int64_t layout_version = 5, std::vector<int64_t> devices = {1, 2}) {
  pbrpc::FileAccessCapability cap;
  cap.set_global_file_id("vol:42");
  cap.set_access_mode(mode);
  // The field holds an absolute time: with expires_in_ms = 60'000 it becomes 1'700'000'060'000.
  // Values near the int64 limits would overflow in this sum, so the range test sets the field
  // directly.
  cap.set_global_expiration_timestamp_ms(kHolderNowMs + expires_in_ms);
  cap.set_file_layout_version(layout_version);
  cap.set_signature("sig");
  for (const int64_t d : devices) cap.add_allowed_device_id(d);
  return cap;
}

// One segment at 0 with stripes {1,2} and, optionally, a second at 1 MiB.
pbrpc::FileLayout Layout(int64_t version, std::vector<int64_t> devices = {1, 2}, int64_t replica_set_version = 3) {
  pbrpc::FileLayout layout;
  layout.set_version(version);
  auto* segment = layout.add_segment();
  segment->set_start_offset(0);
  segment->set_length(1 << 20);
  // The stripe added here has index 0 and is the sole one, so requests for stripe 1 or 3 ask for
  // something the layout lacks.
  auto* stripe = segment->add_stripe();
  // The replica set has a version of its own, apart from the layout's: Layout(7, {4, 5}, 4) is
  // layout version 7 with replica set version 4. Requests are checked against the latter.
  stripe->set_version(replica_set_version);
  for (const int64_t d : devices) stripe->add_device_id(d);
  return layout;
}

// Copies both messages, so a caller can go on changing its own. No external location is set; tests
// that need one add it, and the malformed cases clear one field of this complete response.
pbrpc::openResponse OpenResponse(const pbrpc::FileAccessCapability& cap, const pbrpc::FileLayout& layout) {
  pbrpc::openResponse response;
  *response.mutable_file_storage_descriptor()->mutable_access_capability() = cap;
  *response.mutable_file_storage_descriptor()->mutable_file_layout() = layout;
  return response;
}


// Metrics are looked up by these exact strings, so they have to stay identical to the names under
// which the metrics are registered.
constexpr char kDroppedInvalid[] = "/client/file/dropped_invalid_capabilty";
constexpr char kDroppedOutdated[] = "/client/file/dropped_outdated_capabilty";
constexpr char kDroppedLayout[] = "/client/file/dropped_outdated_file_layout";

// Each row gives a fresh holder at most one current capability and then one update, and checks
// what is held, what the call returned and which drop counter moved.
TEST(CredentialsHolderTest, CapabilityAcceptanceTable) {
  ScopedFixedGlobalTime time;
  struct Case {
    const char* name;
    bool has_current;
    pbrpc::FileAccessCapability current;
    pbrpc::FileAccessCapability update;
    // accepted says whether the holder now has the update; result is the return value of the
    // reopen. They differ when an update of the same rank is taken merely because it is newer:
    // held, yet the call returns false. In this table true comes with a first capability or a
    // higher-ranking access mode.
    bool accepted;
    bool result;
    // Expected growth of the two drop counters. An update can also be ignored without moving
    // either, as the identical one is.
    int invalid;
    int outdated;
  };
  // Same mode, expiry and layout version as the current capability, so neither side is newer; the
  // differing signature makes it count as outdated, while an exact copy is dropped silently.
  pbrpc::FileAccessCapability other_signature = Cap(Mode::READ_WRITE);
  other_signature.set_signature("other");
  // The rank of the access mode decides first: a frozen capability with one hour left stays
  // although the READ_WRITE update has two. Within one rank a later expiry or a newer layout
  // version wins, so 3'601'000 replaces 3'600'000 and 3'599'000 is dropped. The check for allowed
  // devices comes before any of this: the last row would win by rank, but counts as invalid and
  // not as outdated.
  const std::vector<Case> cases = {
      {"first capability", false, {}, Cap(Mode::READ_WRITE), true, true, 0, 0},
      {"read-only to reopen-on-write", true, Cap(Mode::READ_ONLY), Cap(Mode::READ_ONLY_REOPEN_ON_WRITE), true,
       true, 0, 0},
      {"reopen-on-write to frozen", true, Cap(Mode::READ_ONLY_REOPEN_ON_WRITE), Cap(Mode::READ_ONLY_FROZEN),
       true, true, 0, 0},
      {"reopen-on-write to read-only", true, Cap(Mode::READ_ONLY_REOPEN_ON_WRITE), Cap(Mode::READ_ONLY), false,
       false, 0, 1},
      {"frozen to writable", true, Cap(Mode::READ_ONLY_FROZEN), Cap(Mode::READ_WRITE, 7'200'000), false, false,
       0, 1},
      {"same mode, one second later", true, Cap(Mode::READ_WRITE), Cap(Mode::READ_WRITE, 3'601'000), true,
       false, 0, 0},
      {"same mode, newer layout version", true, Cap(Mode::READ_WRITE), Cap(Mode::READ_WRITE, 3'600'000, 6),
       true, false, 0, 0},
      {"same rank, other writable mode, later", true, Cap(Mode::READ_WRITE),
       Cap(Mode::READ_WRITE_NO_EXTEND, 3'601'000), true, false, 0, 0},
      {"same mode, earlier", true, Cap(Mode::READ_WRITE), Cap(Mode::READ_WRITE, 3'599'000), false, false, 0, 1},
      {"same mode, other signature", true, Cap(Mode::READ_WRITE), other_signature, false, false, 0, 1},
      {"identical", true, Cap(Mode::READ_WRITE), Cap(Mode::READ_WRITE), false, false, 0, 0},
      {"no allowed devices, though newer", true, Cap(Mode::READ_ONLY), Cap(Mode::READ_ONLY_FROZEN, 3'600'000, 5, {}),
       false, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialsHolder holder(nullptr);
    // Both responses carry the same Layout(5), so only the capability can make a difference.
    if (c.has_current) holder.UpdateFromOpenResponse(OpenResponse(c.current, Layout(5)));
    // Read after the current capability was put in place, so that just the update under test shows
    // in the differences.
    const int64_t invalid_before = CounterValue(kDroppedInvalid);
    const int64_t outdated_before = CounterValue(kDroppedOutdated);
    EXPECT_EQ(holder.UpdateFromReopenResponse(OpenResponse(c.update, Layout(5))), c.result);
    pbrpc::FileAccessCapability now;
    pbrpc::FileLayout layout;
    holder.GetCapabilityAndLayout(&now, &layout);
    const auto& expected = c.accepted ? c.update : c.current;
    // Comparing the serialized bytes covers each field at once, signature and device list
    // included, so an update that was merged in part would be noticed.
    EXPECT_EQ(now.SerializeAsString(), expected.SerializeAsString());
    EXPECT_EQ(CounterValue(kDroppedInvalid) - invalid_before, c.invalid);
    EXPECT_EQ(CounterValue(kDroppedOutdated) - outdated_before, c.outdated);
    if (c.outdated > 0) {
      EXPECT_GT(MetricByName<GaugeMetric>("/client/file/dropped_outdated_capabilty_timestamp")->Value(), 0);
    }
  }
}

// The rank is not the enum number: modes 2 and 3 share rank 2, and mode 5 has rank 3, below the 4
// of mode 4. Reordering by enum value would therefore change which capability wins.
TEST(CredentialsHolderTest, AccessModeRanks) {
  struct Case {
    int mode;
    int value;
  };
  for (const Case& c : std::vector<Case>{{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 3}}) {
    // Nothing but the mode is set, which shows that the rank depends on no other field.
    pbrpc::FileAccessCapability cap;
    cap.set_access_mode(static_cast<pbrpc::FileAccessCapability_Mode>(c.mode));
    EXPECT_EQ(AccessModeToValue(cap), c.value) << c.mode;
  }
  // The result is the sign of first against second: 0 for equal ranks, 1 when the first ranks
  // higher, -1 when it ranks lower.
  EXPECT_EQ(CompareAccessModes(Cap(Mode::READ_WRITE), Cap(Mode::READ_WRITE_NO_EXTEND)), 0);
  EXPECT_EQ(CompareAccessModes(Cap(Mode::READ_ONLY_FROZEN), Cap(Mode::READ_ONLY_REOPEN_ON_WRITE)), 1);
  EXPECT_EQ(CompareAccessModes(Cap(Mode::READ_ONLY), Cap(Mode::READ_WRITE)), -1);

  // An unset mode has to throw; reading the field's default instead would give the capability a
  // rank it never had.
  pbrpc::FileAccessCapability without_mode;
  try {
    AccessModeToValue(without_mode);
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "no exception";
  } catch (const VelmoraException& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("File access capability is missing access mode."));
  }
}

// Each response lacks a single piece, apart from the first, which is empty, so the text in the
// exception shows which check refused it.
TEST(CredentialsHolderTest, MalformedOpenResponsesAreRefusedWithTheirText) {
  struct Case {
    const char* text;
    pbrpc::openResponse response;
  };
  std::vector<Case> cases;
  cases.push_back({"Open response is missing file storage descriptor", {}});
  pbrpc::openResponse no_cap = OpenResponse(Cap(Mode::READ_WRITE), Layout(5));
  no_cap.mutable_file_storage_descriptor()->clear_access_capability();
  cases.push_back({"File storage descriptor is missing access capability", no_cap});
  pbrpc::openResponse no_mode = OpenResponse(Cap(Mode::READ_WRITE), Layout(5));
  // Clears the mode inside the capability and leaves the capability itself present, so the check
  // before this one passes.
  no_mode.mutable_file_storage_descriptor()->mutable_access_capability()->clear_access_mode();
  cases.push_back({"File access capability is missing a access mode", no_mode});
  pbrpc::openResponse no_layout = OpenResponse(Cap(Mode::READ_WRITE), Layout(5));
  no_layout.mutable_file_storage_descriptor()->clear_file_layout();
  cases.push_back({"File storage descriptor is missing file layout", no_layout});
  pbrpc::openResponse no_version = OpenResponse(Cap(Mode::READ_WRITE), Layout(5));
  no_version.mutable_file_storage_descriptor()->mutable_file_layout()->clear_version();
  cases.push_back({"File storage descriptor is missing file layout version", no_version});
  for (const Case& c : cases) {
    // A new holder per case, so nothing kept from an earlier response can fill the gap.
    CredentialsHolder holder(nullptr);
    try {
      holder.UpdateFromReopenResponse(c.response);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const VelmoraException& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string(" has failed: ") + c.text));
    }
  }
  // An external file needs no layout.
  pbrpc::openResponse external = no_layout;
  // The same response was refused above for its missing layout; the external location is the one
  // thing that changes.
  external.mutable_external_location()->set_object_url("https://store/obj");
  // There is nothing to compare: returning normally is the check, and an exception would fail the
  // test.
  CredentialsHolder::ValidateOpenResponse(external);
}

// The volume layer's side of renewals: records what it was asked.
class RenewalRecorder {
 public:
  // The function captures this, so the recorder has to outlive the holder; tests declare it first
  // for that reason. It only takes notes and never ends the renewal, which stays pending until the
  // test reports its end.
  CredentialsHolder::TriggerNewCallback Callback() {
    return [this](const pbrpc::FileAccessCapability& cap) {
      asked_.fetch_add(1);
      last_expiry_.store(cap.global_expiration_timestamp_ms());
    };
  }
  int asked() const { return asked_.load(); }
  int64_t last_expiry() const { return last_expiry_.load(); }

 private:
  // Atomic because an open on another thread can run the callback while the test polls these
  // values.
  std::atomic<int> asked_{0};
  std::atomic<int64_t> last_expiry_{0};
};

// The limit is exclusive: with exactly 60'000 ms left the open does not ask, with 59'999 it does.
// The warning about an early expiry is already due at 60'000.
TEST(CredentialsHolderTest, OpenWaitsForRenewalOnlyWhenTheCapabilityExpiresWithinAMinute) {
  ScopedFixedGlobalTime time;
  {
    // 60,000 ms left: no renewal, but the capability is taken with a warning.
    RenewalRecorder volume;
    CredentialsHolder holder(volume.Callback());
    ScopedLogCapture capture;
    holder.UpdateFromOpenResponse(OpenResponse(Cap(Mode::READ_WRITE, 60'000), Layout(5)));
    // Nobody here would end a renewal, so one started by mistake would also leave the open above
    // waiting.
    EXPECT_EQ(volume.asked(), 0);
    EXPECT_EQ(holder.pending_renewals(), 0);
    // The expiry is unchanged; the higher rank of the frozen mode is what makes this update
    // succeed.
    EXPECT_TRUE(holder.UpdateFromReopenResponse(OpenResponse(Cap(Mode::READ_ONLY_FROZEN, 60'000), Layout(5))));
    EXPECT_TRUE(capture.Contains("Received capability that expires soon! Accepting anyway "));
  }
  {
    // 59,999 ms left: the open asks for a renewal and returns only once it
    // ended.
    RenewalRecorder volume;
    CredentialsHolder holder(volume.Callback());
    std::atomic<bool> opened{false};
    // The open blocks until the renewal ends, so it needs its own thread while the test looks at
    // the state in between.
    std::thread opener([&] {
      holder.UpdateFromOpenResponse(OpenResponse(Cap(Mode::READ_WRITE, 59'999), Layout(5)));
      opened.store(true);
    });
    ASSERT_TRUE(WaitUntil([&] { return volume.asked() == 1; }));
    EXPECT_EQ(volume.last_expiry(), kHolderNowMs + 59'999);
    EXPECT_EQ(holder.pending_renewals(), 1);
    EXPECT_FALSE(opened.load());
    // Plays the answer to the renewal. The update passed with true ends the pending renewal, and
    // that releases the opener.
    holder.UpdateCapabilityAndLayout(Cap(Mode::READ_WRITE, 3'600'000), Layout(5), true);
    opener.join();
    EXPECT_TRUE(opened.load());
    pbrpc::FileAccessCapability now;
    holder.GetFileAccessCapability(&now);
    // The renewed capability has the same mode and a later expiry, so it replaced the one that was
    // about to expire.
    EXPECT_EQ(now.global_expiration_timestamp_ms(), kHolderNowMs + 3'600'000);
  }
}

// Expiry times are the metadata service's numbers, any int64, and the global
// time may stand anywhere: they are compared, never subtracted.  An expiry at
// the far end of the past is due for renewal and taken with a warning; one at
// the far end of the future is neither.
int64_t GlobalTimeNearTheEnd() { return std::numeric_limits<int64_t>::max() - 5; }

// Shows why neither a difference nor a sum will do. Subtracting the fixed time from the smallest
// int64 overflows, which is undefined for signed integers. In the last case now is the maximum
// minus 5 and the expiry is the maximum: 5 ms are left, so the renewal is due, but adding a minute
// to now would overflow as well.
TEST(CredentialsHolderTest, ExpiriesAtTheEndsOfTheRangeAreComparedWithoutOverflow) {
  struct ExpiryCase {
    const char* what;
    GlobalTimeSource global_time;
    int64_t expiry_ms;
    bool due;
  };
  const ExpiryCase cases[] = {
      {"expired at the start of time", &FixedHolderTime, std::numeric_limits<int64_t>::min(), true},
      {"expires at the end of time", &FixedHolderTime, std::numeric_limits<int64_t>::max(), false},
      {"global time near the end", &GlobalTimeNearTheEnd, std::numeric_limits<int64_t>::max(), true},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Set by hand because the source changes from case to case; the reset to null follows after
    // the loop.
    SetGlobalTimeSource(c.global_time);
    // The callback needs the holder, and the holder is constructed from the callback. The pointer
    // breaks that circle: it is filled right after construction, before the first open can make
    // use of it.
    CredentialsHolder* holder_of_renewal = nullptr;
    int renewals = 0;
    // The volume layer answers at once: the open waits for it.
    CredentialsHolder holder([&](const pbrpc::FileAccessCapability&) {
      ++renewals;
      // Ends the renewal from within the callback. Without this a due open would wait forever, as
      // no other thread is there to end it.
      holder_of_renewal->RenewalFinished();
    });
    holder_of_renewal = &holder;
    pbrpc::FileAccessCapability cap = Cap(Mode::READ_WRITE);
    // Overwrites the expiry instead of passing it to Cap, which would add it to the fixed time and
    // overflow for the maximum.
    cap.set_global_expiration_timestamp_ms(c.expiry_ms);
    ScopedLogCapture capture;
    holder.UpdateFromOpenResponse(OpenResponse(cap, Layout(5)));
    EXPECT_EQ(renewals, c.due ? 1 : 0);
    // Raises the rank while keeping the expiry, so the reopen returns true in all three cases,
    // even with an expiry long past.
    cap.set_access_mode(Mode::READ_ONLY_FROZEN);
    EXPECT_TRUE(holder.UpdateFromReopenResponse(OpenResponse(cap, Layout(5))));
    EXPECT_EQ(capture.Contains("Received capability that expires soon! Accepting anyway "), c.due);
    holder.StopRenewals();
  }
  SetGlobalTimeSource(nullptr);
}

// The version decides what happens to a layout: a higher one replaces, a lower one is dropped and
// counted, and an equal one must have the same content.
TEST(CredentialsHolderTest, LayoutUpdatesByVersion) {
  ScopedFixedGlobalTime time;
  CredentialsHolder holder(nullptr);
  std::vector<int64_t> heard;
  // Registered before the open, yet version 5 never shows up in heard: the first layout is not
  // announced, only a later replacement.
  holder.SetLayoutListener([&](const pbrpc::FileLayout& layout) { heard.push_back(layout.version()); });
  holder.UpdateFromOpenResponse(OpenResponse(Cap(Mode::READ_WRITE), Layout(5)));

  ScopedLogCapture capture;
  const int64_t dropped_before = CounterValue(kDroppedLayout);
  // Newer: replaces it and tells the listener.
  holder.UpdateCapabilityAndLayout(Cap(Mode::READ_WRITE, 3'600'000, 7, {4, 5}), Layout(7, {4, 5}, 4), false);
  EXPECT_EQ(holder.GetFileLayoutVersion(), 7);
  EXPECT_EQ(heard, std::vector<int64_t>{7});
  // In the logged text v:7 is the layout version, and [[v:4;4,5]] is the one segment with its one
  // stripe: replica set version 4 on devices 4 and 5.
  EXPECT_TRUE(capture.Contains("Learned new replica set for file vol:42 v:7 [[v:4;4,5]]"));
  // Older: dropped and counted.
  holder.UpdateCapabilityAndLayout(Cap(Mode::READ_WRITE), Layout(5), false);
  EXPECT_EQ(holder.GetFileLayoutVersion(), 7);
  EXPECT_EQ(CounterValue(kDroppedLayout) - dropped_before, 1);
  // Version 0: not a layout at all.
  pbrpc::FileLayout empty;
  holder.UpdateCapabilityAndLayout(Cap(Mode::READ_WRITE, 3'600'000, 7, {4, 5}), empty, false);
  // Still 1: a layout without a version is skipped and not counted as outdated.
  EXPECT_EQ(CounterValue(kDroppedLayout) - dropped_before, 1);
  // The same version naming other devices: reported with the failed check,
  // never applied.
  holder.UpdateCapabilityAndLayout(Cap(Mode::READ_WRITE, 3'600'000, 7, {4, 5}), Layout(7, {4, 6}, 4), false);
  EXPECT_TRUE(capture.Contains("devices_in_layout == devices_in_update: "));
  pbrpc::FileAccessCapability cap;
  pbrpc::FileLayout layout;
  holder.GetCapabilityAndLayout(&cap, &layout);
  // The second device is still 5 and not the 6 of the conflicting update.
  EXPECT_EQ(layout.segment(0).stripe(0).device_id(1), 5);
  // Equal in version and first segment, but with a second segment, so here the number of segments
  // is what differs.
  pbrpc::FileLayout two_segments = Layout(7, {4, 5}, 4);
  two_segments.add_segment()->set_start_offset(1 << 20);
  holder.UpdateCapabilityAndLayout(Cap(Mode::READ_WRITE, 3'600'000, 7, {4, 5}), two_segments, false);
  EXPECT_TRUE(capture.Contains("layout_.segment_size() == update.segment_size(): "));
  // Five updates were sent and the listener heard of one, the only one that changed the layout.
  EXPECT_EQ(heard, std::vector<int64_t>{7});
}

// The restore of a lazily closed file puts back what the file kept, even a
// weaker capability and an older layout than the holder has now.
TEST(CredentialsHolderTest, RestoredCapabilityAndLayoutReplaceWhateverIsHeld) {
  ScopedFixedGlobalTime time;
  CredentialsHolder holder(nullptr);
  holder.UpdateFromOpenResponse(OpenResponse(Cap(Mode::READ_WRITE, 3'600'000, 7), Layout(7)));
  // Sent through the ordinary update, the weaker mode and the older version 5 would both be
  // dropped; this setter compares nothing.
  holder.SetCapabilityAndLayout(Cap(Mode::READ_ONLY, 3'600'000, 5), Layout(5));
  EXPECT_EQ(holder.GetAccessMode(), Mode::READ_ONLY);
  EXPECT_EQ(holder.GetFileLayoutVersion(), 5);

  EXPECT_FALSE(holder.IsRenewalDisabled());
  // Switching renewals off sets just that flag; it does not count as a permanent error, so the two
  // states can be asked for separately.
  holder.DisableRenewal();
  EXPECT_TRUE(holder.IsRenewalDisabled());
  EXPECT_FALSE(holder.HasPermanentError());
}

// The steps build on each other: the counts of requests run through the whole test, and each
// renewal has to end before the next can be asked for.
TEST(CredentialsHolderTest, RenewalsAfterRejectedRequests) {
  ScopedFixedGlobalTime time;
  RenewalRecorder volume;
  CredentialsHolder holder(volume.Callback());
  // With an hour left the open itself asks for nothing, so the count starts at 0.
  holder.UpdateFromOpenResponse(OpenResponse(Cap(Mode::READ_WRITE), Layout(5)));
  ScopedLogCapture capture;

  // A request that carried an older replica set asks for nothing.
  holder.TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 2);
  EXPECT_EQ(volume.asked(), 0);
  EXPECT_EQ(holder.pending_renewals(), 0);
  EXPECT_TRUE(capture.Contains("Outdated replica set version 2 does not match local one 5 no update triggered"));

  // The current one: one renewal; a second one while it is pending is not
  // asked for.
  holder.TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 3);
  holder.TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 0, 3);
  // Two rejected requests with different error types led to one request: whatever the reason, a
  // pending renewal covers both.
  EXPECT_EQ(volume.asked(), 1);
  EXPECT_EQ(holder.pending_renewals(), 1);
  EXPECT_TRUE(capture.Contains("Not triggering renewal as renew is already in flight. start_offset 0 stripe 0"));
  // Expires 100 seconds later than the held capability, so it is taken, and it ends the renewal.
  holder.UpdateCapabilityAndLayout(Cap(Mode::READ_WRITE, 3'700'000), Layout(5), true);
  EXPECT_EQ(holder.pending_renewals(), 0);

  // A stripe the layout lacks asks for nothing either.
  holder.TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 3, 3);
  EXPECT_EQ(volume.asked(), 1);

  // Replicas moved away from a deleted file: the file is gone for good.
  pbrpc::FileAccessCapability deleted = Cap(Mode::READ_WRITE, 3'800'000);
  deleted.set_file_deleted(true);
  holder.UpdateCapabilityAndLayout(deleted, Layout(5), false);
  holder.TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 0, 3);
  // The renewal is still asked for, and the permanent error is there at once, without waiting for
  // its answer.
  EXPECT_EQ(volume.asked(), 2);
  EXPECT_TRUE(holder.HasPermanentError());
  // Ends the renewal without a new capability. The permanent error stays, as the refused request
  // below shows; StopRenewals further down would block if this renewal were still pending.
  holder.RenewalFinished();
  pbrpc::FileAccessCapability cap;
  pbrpc::ReplicaSet replica_set;
  pbrpc::RPCHeader_ErrorResponse error;
  EXPECT_FALSE(holder.GetCredentialsForRequest(0, 0, &cap, &replica_set, &error));
  EXPECT_EQ(error.error_type(), pbrpc::ERRNO);
  EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_ENOENT);
  EXPECT_EQ(error.error_message(), "File unknown vol:42");

  // Closed: nothing more is asked.
  holder.StopRenewals();
  // Sets the error back to 0, so that the missing request afterwards comes from the stop and not
  // from the failed file.
  holder.SetRenewalError(0);
  holder.TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 3);
  EXPECT_EQ(volume.asked(), 2);
  EXPECT_EQ(holder.pending_renewals(), 0);
}

// A close must not overtake a renewal, whose callback and answer still use the holder.
TEST(CredentialsHolderTest, StopRenewalsWaitsForThePendingOne) {
  ScopedFixedGlobalTime time;
  RenewalRecorder volume;
  CredentialsHolder holder(volume.Callback());
  holder.UpdateFromOpenResponse(OpenResponse(Cap(Mode::READ_WRITE), Layout(5)));
  holder.TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 3);
  std::atomic<bool> stopped{false};
  std::thread closer([&] {
    holder.StopRenewals();
    stopped.store(true);
  });
  // The closer cannot pass before the renewal ended.
  EXPECT_FALSE(WaitUntil([&] { return stopped.load(); }, std::chrono::milliseconds(50)));
  // The end alone is enough; no new capability has to arrive for the closer to go on.
  holder.RenewalFinished();
  closer.join();
  EXPECT_TRUE(stopped.load());
}

// Shows which renewal failures stop requests. An unknown or deleted file and a deleted volume
// refuse them; an invalid file state or signature still hands out the held capability.
TEST(CredentialsHolderTest, CredentialsForRequests) {
  ScopedFixedGlobalTime time;
  struct Case {
    const char* name;
    // Has to equal the start offset of a segment. 4096 lies inside the one segment, which covers 0
    // to 1'048'576, and is refused all the same because no segment starts there.
    int64_t offset;
    int32_t stripe;
    int32_t renewal_error;
    bool volume_deleted;
    bool granted;
    int error_type;
    int posix_errno;
  };
  const std::vector<Case> cases = {
      {"granted", 0, 0, 0, false, true, 0, 0},
      {"renewal failed for now", 0, 0, pbrpc::INVALID_FILE_STATE, false, true, 0, 0},
      {"bad signature", 0, 0, pbrpc::INVALID_SIGNATURE, false, true, 0, 0},
      {"unknown file", 0, 0, pbrpc::INVALID_GLOBAL_FILE_ID, false, false, pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT},
      {"deleted file", 0, 0, pbrpc::DELETED_FILE, false, false, pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT},
      {"deleted volume", 0, 0, 0, true, false, pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_NONE},
      {"segment no longer in the layout", 4096, 0, 0, false, false, pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO},
      {"stripe no longer in the layout", 0, 1, 0, false, false, pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialsHolder holder(nullptr);
    holder.UpdateFromOpenResponse(OpenResponse(Cap(Mode::READ_WRITE), Layout(5)));
    if (c.renewal_error != 0) holder.SetRenewalError(c.renewal_error);
    if (c.volume_deleted) holder.SetVolumeDeleted();
    pbrpc::FileAccessCapability cap;
    pbrpc::ReplicaSet replica_set;
    pbrpc::RPCHeader_ErrorResponse error;
    EXPECT_EQ(holder.GetCredentialsForRequest(c.offset, c.stripe, &cap, &replica_set, &error), c.granted);
    // The error argument is optional: with null the answer is the same, just without a reason.
    EXPECT_EQ(holder.GetCredentialsForRequest(c.offset, c.stripe, &cap, &replica_set, nullptr), c.granted);
    if (c.granted) {
      EXPECT_EQ(cap.global_file_id(), "vol:42");
      EXPECT_EQ(replica_set.version(), 3);
      EXPECT_THAT(replica_set.device_id(), ::testing::ElementsAre(1, 2));
      // The checks below read error, which has meaning only for a refused request.
      continue;
    }
    EXPECT_EQ(error.error_type(), c.error_type);
    EXPECT_EQ(error.posix_errno(), c.posix_errno);
    if (c.volume_deleted) {
      EXPECT_EQ(error.error_message(), "Failing IO to vol:42 as volume has been deleted.");
    }
    if (c.posix_errno == pbrpc::POSIX_ERROR_EIO) {
      EXPECT_THAT(error.error_message(), ::testing::HasSubstr("has failed"));
      try {
        // The same lookup reports a missing stripe by exception here, while
        // GetCredentialsForRequest returns false and fills in the error.
        holder.GetReplicaSet(c.offset, c.stripe, &replica_set);
        ADD_FAILURE() << "no exception";
      } catch (const PosixErrorException& e) {
        // The exception carries the platform's errno value, the response above the protocol's own
        // constant; the two must not be mixed.
        EXPECT_EQ(e.posix_errno(), EIO);
      }
    }
  }
}

// The record shown on the status page gets the location without its query part, which can hold a
// signature, while the holder keeps the full URL.
TEST(CredentialsHolderTest, OpenFileRecordSeesTheExternalUrlWithoutItsQuery) {
  ScopedFixedGlobalTime time;
  OpenFileTableStatusPage page;
  std::shared_ptr<OpenFileInfo> record;
  {
    testing_support::ScopedCallerContext caller(1000, 4242, "alice", "cat");
    const std::string path = "/d/f";
    record = page.AddOpenFile("vol:42", file_id_t(0), &path, false, {});
  }
  CredentialsHolder holder(nullptr);
  // Attached before the open response arrives, so that the update below reaches the record.
  holder.SetOpenFileInfo(record);
  pbrpc::openResponse response = OpenResponse(Cap(Mode::READ_ONLY), Layout(5));
  response.mutable_external_location()->set_object_url("https://store/bucket/obj?X-Signature=secret");
  response.mutable_external_location()->set_expiration_timestamp_ms(kHolderNowMs + 5000);
  holder.UpdateFromOpenResponse(response);
  {
    // The record's fields are read under its own mutex, and the block gives it up before the
    // holder, which writes to the same record, is called again.
    MutexLock lock(&record->mutex());
    EXPECT_EQ(record->external_location(), "https://store/bucket/obj");
    EXPECT_EQ(record->location_expires_ms(), kHolderNowMs + 5000);
    // The location and the capability expire independently: 5 seconds against one hour.
    EXPECT_EQ(record->capability_expires_ms(), kHolderNowMs + 3'600'000);
    EXPECT_EQ(record->access_mode(), "R/O");
  }
  EXPECT_EQ(holder.GetExternalUrl(), "https://store/bucket/obj?X-Signature=secret");
  // A location set later also has to reach the record; without a query there is nothing to cut
  // off.
  holder.SetExternalLocation("https://store/bucket/other", kHolderNowMs + 9000);
  {
    MutexLock lock(&record->mutex());
    EXPECT_EQ(record->external_location(), "https://store/bucket/other");
    EXPECT_EQ(record->location_expires_ms(), kHolderNowMs + 9000);
  }
  record->Close();
}

}  // namespace
}  // namespace velmora
