/*
 * Checks the value types a call is made of, without a connection or an I/O thread. Target
 * descriptors are compared, printed and parsed as plain values. The view tests count buffer
 * references to show what a request holds, and for how long. The fixture's tests run on a clock
 * they set themselves, which makes deadlines and silence limits exact to the millisecond. They
 * drive a request by hand through hand-over, interim response and cancel, in place of the
 * connection that would normally do so.
 */
#include "net/client_request.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "net/buffer_pool.h"
#include "net/client_request_data.h"
#include "net/global_buffer_pool.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "time/clock.h"

namespace velmora::rpc {
namespace {

// The flags print as P without encryption and E with it, RDMA being appended. An IPv6 host prints
// without brackets, so "::1" and port 80 give "::1:80", while the parsing test below reads a
// bracketed host.
TEST(TargetDescriptorTest, TextForms) {
  const struct {
    TargetDescriptor target;
    std::string address;
    std::string text;
  } cases[] = {
      {TargetDescriptor("h1", 7861, "mrc", false, false), "h1:7861", "mrc@h1:7861(P)"},
      {TargetDescriptor("h1", 7861, "mrc", true, false), "h1:7861", "mrc@h1:7861(E)"},
      {TargetDescriptor({"::1", 80}, "osd", true, true), "::1:80", "osd@::1:80(E, RDMA)"},
      {TargetDescriptor(), ":0", "@:0(P)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.target.GetAddress(), c.address);
    EXPECT_EQ(c.target.ToString(), c.text);
  }
}

TEST(TargetDescriptorTest, EqualityAndHashIgnoreFlagsAndQos) {
  const TargetDescriptor base("host", 1000, "svc", false, false);
  const TargetDescriptor same[] = {
      TargetDescriptor("host", 1000, "svc", true, false),
      TargetDescriptor("host", 1000, "svc", false, true),
      TargetDescriptor("host", 1000, "svc", false, false, QosSettings{1, 2, 3}),
  };
  for (const auto& target : same) {
    EXPECT_EQ(target, base);
    // Equal targets must hash alike, or an unordered container could keep both.
    EXPECT_EQ(std::hash<TargetDescriptor>()(target), std::hash<TargetDescriptor>()(base));
  }
  // Each entry differs from base in one compared part: port, host or RPC target. Host names
  // compare by exact case, so "hosT" is another host.
  const TargetDescriptor different[] = {
      TargetDescriptor("host", 1001, "svc", false, false),
      TargetDescriptor("hosT", 1000, "svc", false, false),
      TargetDescriptor("host", 1000, "svc2", false, false),
  };
  for (const auto& target : different) {
    EXPECT_FALSE(target == base) << target;
  }

  // Copies share the texts; a descriptor moved from keeps its value, and
  // default ones are equal.
  TargetDescriptor copy = base;
  // Both sources are read again below on purpose. The standard promises only an unspecified value
  // for a moved-from string, so this test pins a stronger rule.
  TargetDescriptor moved_to = std::move(copy);
  TargetDescriptor assigned;
  assigned = std::move(moved_to);
  for (const TargetDescriptor* target : {&copy, &moved_to, &assigned}) {
    EXPECT_EQ(*target, base);
    EXPECT_EQ(target->ToString(), "svc@host:1000(P)");
    EXPECT_EQ(std::hash<TargetDescriptor>()(*target), std::hash<TargetDescriptor>()(base));
  }
  EXPECT_EQ(TargetDescriptor(), TargetDescriptor());
  EXPECT_EQ(TargetDescriptor().rpc_target(), "");
  EXPECT_FALSE(TargetDescriptor() == base);

  // Five inserts leave four keys: same[2] differs from base only in its QoS settings and falls
  // together with the first. Another priority, the FIFO flag and another port each make a key of
  // their own.
  std::unordered_set<ConnectionKey> keys;
  keys.insert(ConnectionKey(base, 0, false));
  keys.insert(ConnectionKey(same[2], 0, false));
  keys.insert(ConnectionKey(base, 1, false));
  keys.insert(ConnectionKey(base, 0, true));
  keys.insert(ConnectionKey(different[0], 0, false));
  EXPECT_EQ(keys.size(), 4u);
}

TEST(TargetDescriptorTest, ValidityAndParsingFromAddresses) {
  EXPECT_TRUE(TargetDescriptor("h", 1, "t", false, false).IsValid());
  EXPECT_FALSE(TargetDescriptor("h", 0, "t", false, false).IsValid());
  EXPECT_FALSE(TargetDescriptor("", 1, "t", false, false).IsValid());
  EXPECT_FALSE(TargetDescriptor("h", 1, "", false, false).IsValid());

  const auto parsed = TargetDescriptor::FromAddress("[fd00::7]:32640", "osd", true);
  // Fatal on failure, because the lines below dereference the result.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->host(), "fd00::7");
  EXPECT_EQ(parsed->port(), 32640);
  EXPECT_TRUE(parsed->traffic_encryption());
  EXPECT_FALSE(parsed->use_rdma());
  EXPECT_EQ(parsed->rpc_target(), "osd");

  const auto failed = TargetDescriptor::FromAddress("nohost", "osd", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "nohost doesn't contain a ':'");
}

TEST(ClientRequestViewsTest, RequestHoldsItsViewsUntilDestroyed) {
  // Declared first and so destroyed last: the views go before the pool they came from.
  ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kHeapAllocator);
  BufferView view = GetBufferPool()->AllocateView(10);
  {
    ClientRequest request(TargetDescriptor("h", 1, "t", false, false), 1, 0, false, {view, view},
                          2000, nullptr, nullptr);
    // The local view and the request's two copies make three; the bytes themselves are shared, as
    // the equal pointers show.
    EXPECT_EQ(view.buffer()->references(), 3);
    EXPECT_EQ(request.send_buffers()[1].get(), view.get());
  }
  EXPECT_EQ(view.buffer()->references(), 1);
}

TEST(ClientRequestViewsTest, ARequestOfRequestDataSendsItsFrameThenItsDataViews) {
  ScopedGlobalBufferPool scope(ScopedGlobalBufferPool::kHeapAllocator);
  BufferView data = GetBufferPool()->AllocateView(10);
  pbrpc::RPCHeaderChecksum message;
  message.set_crc_iscsi(1);
  ClientRequestData request_data(1, 1, 7, 7, nullptr, &message, {data, data}, 0, false, 0);
  ASSERT_TRUE(request_data.SerializeToInternalBuffer());
  // Noted before the request is built, since building it takes the frame away and leaves
  // serialized_header() without a buffer.
  const char* const frame = request_data.serialized_header().get();
  const int64_t frame_size = request_data.serialized_header().size();
  {
    const ClientRequest request(TargetDescriptor("h", 1, "t", false, false), 7, 0, false,
                                request_data, 2000, nullptr, nullptr);
    const SendBuffers& views = request.send_buffers();
    // One frame, which carries header and message together, and two data views.
    ASSERT_EQ(views.size(), 3u);
    // The frame moved into the request: its only holder.
    EXPECT_EQ(views[0].get(), frame);
    EXPECT_EQ(views[0].size(), frame_size);
    EXPECT_EQ(views[0].buffer()->references(), 1);
    EXPECT_FALSE(request_data.serialized_header().has_buffer());
    EXPECT_EQ(views[1].get(), data.get());
    EXPECT_EQ(views[2].get(), data.get());
    // Ours, the request data's two and the request's two.
    EXPECT_EQ(data.buffer()->references(), 5);
  }
  // Five less the two that went with the request.
  EXPECT_EQ(data.buffer()->references(), 3);
}

class ClientRequestTest : public ::testing::Test {
 protected:
  // The fake time starts where the real one is, so that a timer service
  // running in the same process sees no jump.
  void SetUp() override {
    // Read before the fake clock is installed, while GetClock() still gives the real time.
    start_ms_ = GetClock()->GetSteadyCoarseTimeMs();
    InstallFakeClock();
    SetFakeTimeMs(start_ms_);
  }
  // Runs after a failed assertion too, so a broken test does not leave its fake time to the next
  // one.
  void TearDown() override { FakeClock::Shutdown(); }

  static ClientRequest MakeRequest(SendBuffers views, int32_t timeout_ms) {
    // Built directly in the caller's variable, with no move, so the address a canceller is told is
    // that of the test's own request.
    return ClientRequest(TargetDescriptor("h", 1, "t", false, false), 17, 3, false,
                         std::move(views), timeout_ms, nullptr, nullptr);
  }

  int64_t start_ms_ = 0;
};

TEST_F(ClientRequestTest, DeadlineFollowsHandOverAndInterimResponsesStopTheTimeOut) {
  ClientRequest request = MakeRequest({}, 1000);
  EXPECT_EQ(request.connection_key(),
            ConnectionKey(TargetDescriptor("h", 1, "t", false, false), 3, false));
  EXPECT_EQ(request.call_id(), 17u);
  // Zero stands for "not handed over yet" in both fields.
  EXPECT_EQ(request.send_time_ns(), steady_ns_t(0));
  EXPECT_EQ(request.deadline_ms(), steady_ms_t(0));

  request.RequestSent();
  EXPECT_EQ(request.send_time_ns(), steady_ns_t(start_ms_ * 1'000'000));
  EXPECT_EQ(request.deadline_ms(), steady_ms_t(start_ms_ + 1000));
  // Handed over again (to the connection after a closed one): the first
  // deadline holds.
  SetFakeTimeMs(start_ms_ + 600);
  // Counting afresh from here would put the deadline at start + 1600.
  request.RequestSent();
  EXPECT_EQ(request.send_time_ns(), steady_ns_t(start_ms_ * 1'000'000));
  EXPECT_EQ(request.deadline_ms(), steady_ms_t(start_ms_ + 1000));
  SetFakeTimeMs(start_ms_ + 1000);
  // The limit itself is still in time; one millisecond more is late.
  EXPECT_FALSE(request.IsTimedOut());
  SetFakeTimeMs(start_ms_ + 1001);
  EXPECT_TRUE(request.IsTimedOut());
  request.MarkInterimResponse();
  EXPECT_TRUE(request.interim_response_received());
  // The clock still stands past the deadline: the interim response alone turns the answer.
  EXPECT_FALSE(request.IsTimedOut());

  EXPECT_FALSE(request.IsCancelled());
  request.Cancel();
  EXPECT_TRUE(request.IsCancelled());
}

// The limit is 15 s, exceeded only at 15,001 ms, and a count of zero or less never makes a
// connection silent.
TEST_F(ClientRequestTest, SilenceCountsOnlyWithRequestsOutstanding) {
  ActivityTimestamp activity;
  activity.Reset();
  SetFakeTimeMs(start_ms_ + 15'000);
  EXPECT_FALSE(activity.IsSilentTooLong(1));
  SetFakeTimeMs(start_ms_ + 15'001);
  EXPECT_TRUE(activity.IsSilentTooLong(1));
  EXPECT_FALSE(activity.IsSilentTooLong(0));
  EXPECT_FALSE(activity.IsSilentTooLong(-1));
  // Returns the activity time it replaces, here that of Reset(). The second call below returns
  // what this one stored, start + 15,001 ms.
  EXPECT_EQ(activity.MarkActivityNow(), start_ms_ * 1'000'000);
  EXPECT_FALSE(activity.IsSilentTooLong(1));
  EXPECT_EQ(activity.MarkActivityNow(), (start_ms_ + 15'001) * 1'000'000);
}

class CountingCanceller : public RequestCanceller {
 public:
  void OnRequestCancelled(const ClientRequest* request) override { told.push_back(request); }
  std::vector<const ClientRequest*> told;
};

// The canceller hears of a cancel once, whether it was set before the
// cancel or after it; a replaced canceller hears nothing.
TEST_F(ClientRequestTest, TheCancellerHearsOfTheCancelOnceWhicheverComesFirst) {
  for (const bool set_first : {true, false}) {
    SCOPED_TRACE(set_first);
    ClientRequest request = MakeRequest({}, 1000);
    auto replaced = std::make_shared<CountingCanceller>();
    auto canceller = std::make_shared<CountingCanceller>();
    request.SetCanceller(replaced);
    if (set_first) request.SetCanceller(canceller);
    request.Cancel();
    // A repeated cancel must not add a second entry to either list.
    request.Cancel();
    if (!set_first) request.SetCanceller(canceller);
    EXPECT_TRUE(request.IsCancelled());
    EXPECT_EQ(canceller->told, std::vector<const ClientRequest*>{&request});
    // With set_first, `replaced` has lost its place before the cancel and hears nothing. Otherwise
    // it is still the current one and hears it, and `canceller` is told on being set afterwards.
    EXPECT_EQ(replaced->told.size(), set_first ? 0u : 1u);
  }
  // A canceller that is gone is not told.
  ClientRequest request = MakeRequest({}, 1000);
  // No variable keeps this canceller, so it is gone by the next statement and Cancel() has to
  // manage without it.
  request.SetCanceller(std::make_shared<CountingCanceller>());
  request.Cancel();
  EXPECT_TRUE(request.IsCancelled());
}

using ClientRequestDeathTest = ClientRequestTest;

TEST_F(ClientRequestDeathTest, TimeOutsBelowOneSecondAreFatal) {
  // Runs in a child process, whose error output must contain this text. 999 is the largest value
  // refused; the tests above use 1000.
  EXPECT_DEATH(MakeRequest({}, 999), "request_timeout_ms_ >= 1000");
}

}  // namespace
}  // namespace velmora::rpc
