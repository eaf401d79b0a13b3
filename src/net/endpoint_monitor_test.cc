/*
 * Drives a real monitor against ping responders on the loopback address, with refreshes run by
 * hand so that a test decides when a period has passed. Responders are told to drop, delay or
 * misaddress answers, and a recording subscriber keeps the state changes it is told. Since answers
 * arrive on another thread, the fixture's helpers wait on the received-datagram counter or the
 * responder's ping list before a test checks anything. The later tests feed TCP statistics in
 * directly under a fake clock and compare descriptions, HTML and JSON with exact texts.
 */
#include "net/endpoint_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include "base/json.h"
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "metrics/string_metrics.h"
#include "net/asio_service.h"
#include "net/endpoint_monitor_status_page.h"
#include "net/endpoint_subscriber.h"
#include "net/global_buffer_pool.h"
#include "tests/cluster/ping_responder.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "util/status_server.h"

namespace velmora::rpc {
namespace {

using testcluster::PingFault;
using testcluster::PingResponder;

// Refreshes run by hand: the timer's period is far beyond any test.
constexpr int64_t kHandRefreshPeriodMs = 3'600'000;

// Keeps the state changes as (alive, restarted) pairs in the order told. The local port defaults
// to an error, as for a connection that never connected; a test that needs a record removed on
// leaving passes a real port.
class RecordingSubscriber : public EndpointSubscriber {
 public:
  explicit RecordingSubscriber(std::expected<uint16_t, std::string> local_port =
                                   std::unexpected("not connected"))
      : local_port_(std::move(local_port)) {}

  void OnEndpointStateChanged(bool alive, bool restarted) override {
    {
      MutexLock lock(&mutex_);
      events_.emplace_back(alive, restarted);
    }
    // Called with the mutex released, so a hook may block or call back into the monitor while the
    // test thread still reads events().
    if (on_change) on_change();
  }
  std::expected<uint16_t, std::string> GetLocalPort() override { return local_port_; }

  std::vector<std::pair<bool, bool>> events() {
    MutexLock lock(&mutex_);
    return events_;
  }

  // Read without the mutex, so it has to be set before a refresh that may call it starts.
  std::function<void()> on_change;

 private:
  const std::expected<uint16_t, std::string> local_port_;
  Mutex mutex_;
  std::vector<std::pair<bool, bool>> events_ GUARDED_BY(mutex_);
};

using Events = std::vector<std::pair<bool, bool>>;


// A test calls Start first, since the monitor and the endpoint are null until then. Both
// responders exist from construction, the second one only to mark the point where earlier answers
// have been handled.
class EndpointMonitorTest : public ::testing::Test {
 protected:
  // The monitor goes before the fake clock, because its refreshes and collections read the time
  // through the global clock. Left to member destruction, it would outlive the clock.
  ~EndpointMonitorTest() override {
    monitor_.reset();
    if (fake_clock_) FakeClock::Shutdown();
  }

  // The monitor (after the fake clock, when the test uses one) and one
  // subscribed endpoint: the responder's.
  void Start(bool fake_clock = false) {
    // Installed before the monitor is made, so the endpoint's estimated service start is taken
    // from fake time; the page test relies on that for its age of exactly 60 s.
    if (fake_clock) {
      InstallFakeClock();
      SetFakeTimeMs(5'000'000);
      fake_clock_ = true;
    }
    monitor_ = std::make_shared<EndpointMonitor>(service_, kHandRefreshPeriodMs, 15'000);
    // The test keeps its own reference, so it can still use the endpoint after the table has
    // dropped it. The monitor gets the subscriber only as a weak pointer.
    endpoint_ = monitor_->GetAndSubscribe(host(), port(), subscriber_.get(), subscriber_);
  }

  const std::string& host() const { return responder_.address(); }
  uint16_t port() const { return responder_.port(); }

  // Waits until the ping client received `count` more datagrams than
  // `before` and has handled them: a ping to a second responder is answered
  // after them on the client's one worker.
  void WaitForAnswersHandled(int64_t before, int64_t count = 1) {
    // The counter tells that a datagram arrived, not that its callback ran, hence the second step.
    // An ignored answer counts as well, which lets tests wait for answers that must have no
    // effect.
    ASSERT_TRUE(WaitUntil([&] {
      return CounterValue("/udp_client/ping_responses_received") >= before + count;
    }));
    std::atomic<bool> synced{false};
    monitor_->ping_client()->SendPing(sync_responder_.address(), sync_responder_.port(),
                                      [&](long, long) { synced = true; });
    ASSERT_TRUE(WaitUntil([&] { return synced.load(); }));
  }

  // Refreshes once and waits for the ping that refresh sends to be
  // answered and handled.
  void RefreshAndWaitForPingAnswer() {
    // Read before the refresh, as the answer may arrive before Refresh returns; a later reading
    // could already include it and the wait would then never end.
    const int64_t before = CounterValue("/udp_client/ping_responses_received");
    monitor_->Refresh();
    WaitForAnswersHandled(before);
  }

  // Refreshes once and waits until the responder saw the ping it sends.
  void RefreshAndWaitForPing() {
    // Taken before the refresh for the same reason. This variant suits dropped or delayed answers,
    // where waiting for the answer would fail or take too long.
    const size_t before = responder_.pings().size();
    monitor_->Refresh();
    ASSERT_TRUE(WaitUntil([&] { return responder_.pings().size() > before; }));
  }

  bool fake_clock_ = false;
  // Declared ahead of the service, the responders and the monitor, so it is destroyed after them.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  std::shared_ptr<AsioService> service_ = std::make_shared<AsioService>(nullptr, 1);
  // Port 0 lets the system choose a free port, so test runs do not collide; tests read the real
  // one through port().
  PingResponder responder_{"127.0.0.1", 0};
  PingResponder sync_responder_{"127.0.0.1", 0};
  std::shared_ptr<RecordingSubscriber> subscriber_ = std::make_shared<RecordingSubscriber>();
  std::shared_ptr<EndpointMonitor> monitor_;
  std::shared_ptr<MonitoredEndpoint> endpoint_;
};

// Follows one endpoint through silence, death and revival. The first refresh sends a ping, the
// second finds it unanswered and declares the server dead, and later refreshes keep pinging so
// that an answer can bring it back.
TEST_F(EndpointMonitorTest, SilentServerIsDeclaredDeadAndAnAnswerRevivesIt) {
  Start();
  endpoint_->AddRequestsInFlight(1);
  responder_.SetFault(PingFault{.kind = PingFault::Kind::kDrop});
  RefreshAndWaitForPing();
  // One unanswered ping is not enough: the endpoint stays alive until a further refresh finds that
  // ping still open.
  EXPECT_EQ(endpoint_->unanswered_pings(), 1);
  EXPECT_TRUE(subscriber_->events().empty());
  EXPECT_FALSE(monitor_->IsDead(host(), port()));

  // Read after the first refresh, so the one lost ping and the log text below belong to the
  // second.
  const int64_t lost_before = CounterValue("/rpc_client/lost_pings");
  ScopedLogCapture capture;
  RefreshAndWaitForPing();
  EXPECT_TRUE(capture.Contains("Server 127.0.0.1:" + std::to_string(port()) +
                               " did not respond to requests or pings, considering dead. "
                               "Notifying 1 connections with 1 requests in flight."));
  EXPECT_EQ(CounterValue("/rpc_client/lost_pings"), lost_before + 1);
  EXPECT_EQ(subscriber_->events(), (Events{{false, false}}));
  EXPECT_TRUE(monitor_->IsDead(host(), port()));
  // The refresh that declared the server dead also sent another ping, so the count goes from 1 to
  // 2.
  EXPECT_EQ(endpoint_->unanswered_pings(), 2);

  // Dead and still unanswered: pinged again, nobody told twice.
  RefreshAndWaitForPing();
  EXPECT_EQ(subscriber_->events().size(), 1u);

  responder_.SetFault(PingFault{});
  // The dropped pings stay unanswered; it is the new ping of this refresh whose answer revives the
  // endpoint and sets the count back to 0.
  RefreshAndWaitForPingAnswer();
  EXPECT_EQ(subscriber_->events(), (Events{{false, false}, {true, false}}));
  EXPECT_FALSE(monitor_->IsDead(host(), port()));
  EXPECT_EQ(endpoint_->unanswered_pings(), 0);
}

// Shows what makes a refresh send a ping: work outstanding and no response since the refresh
// before.
TEST_F(EndpointMonitorTest, TrafficKeepsAnEndpointAliveWithoutPings) {
  Start();
  // Nothing in flight, nothing pinged.
  monitor_->Refresh();
  endpoint_->AddRequestsInFlight(2);
  // The final response ends a request and the interim one does not, so 2 in flight become 1. Both
  // arrive before the next refresh, which therefore sends nothing.
  endpoint_->OnResponseReceived(/*interim=*/false);
  endpoint_->OnResponseReceived(/*interim=*/true);
  EXPECT_EQ(endpoint_->requests_in_flight(), 1);
  monitor_->Refresh();
  EXPECT_EQ(endpoint_->unanswered_pings(), 0);
  // A whole period without a response while a request waits: a ping.
  RefreshAndWaitForPingAnswer();
  // One ping over three refreshes proves that the first two sent none.
  EXPECT_EQ(responder_.pings().size(), 1u);
  EXPECT_EQ(endpoint_->unanswered_pings(), 0);
  EXPECT_TRUE(subscriber_->events().empty());
  // Nobody subscribed to this address, and an endpoint outside the table is not reported as dead.
  EXPECT_FALSE(monitor_->IsDead("127.0.0.9", 1));
}

// Traces the start time through three answers: 1000 replaces the estimate silently, 2000 is later
// than 1000 and so a restart, and 3000 reaches a dead endpoint. The one request in flight is never
// answered, which makes each refresh send a ping.
TEST_F(EndpointMonitorTest, LaterServiceStartTimeIsARestart) {
  Start();
  endpoint_->AddRequestsInFlight(1);
  // An earlier start than the estimate made at creation only replaces it.
  responder_.SetServiceStartTimeMs(1000);
  RefreshAndWaitForPingAnswer();
  EXPECT_EQ(endpoint_->service_start_ms(), 1000);
  EXPECT_TRUE(subscriber_->events().empty());

  ScopedLogCapture capture;
  responder_.SetServiceStartTimeMs(2000);
  RefreshAndWaitForPingAnswer();
  EXPECT_TRUE(capture.Contains("Server 127.0.0.1:" + std::to_string(port()) +
                               " has been restarted. Previous start time 1000, current start "
                               "time 2000"));
  // The second flag marks the restart; the endpoint was alive all along, so the first stays true.
  EXPECT_EQ(subscriber_->events(), (Events{{true, true}}));

  // On a dead endpoint a restart shows only as coming back.
  endpoint_->MarkDead();
  responder_.SetServiceStartTimeMs(3000);
  RefreshAndWaitForPingAnswer();
  // The last pair is (true, false): coming back from the dead hides the restart flag, although the
  // start time still moves to 3000.
  EXPECT_EQ(subscriber_->events(), (Events{{true, true}, {false, false}, {true, false}}));
  EXPECT_EQ(endpoint_->service_start_ms(), 3000);
}

// An answer has to come from the address and the port that was pinged. Both wrong answers arrive
// and are counted as received, yet the endpoint dies as if the server had been silent.
TEST_F(EndpointMonitorTest, AnswerFromAnotherAddressIsIgnored) {
  Start();
  endpoint_->AddRequestsInFlight(1);
  responder_.SetFault(PingFault{.kind = PingFault::Kind::kFromOtherAddress});
  RefreshAndWaitForPingAnswer();
  // The datagram has been handled by now, so a count still at 1 means it was ignored and not
  // merely late.
  EXPECT_EQ(endpoint_->unanswered_pings(), 1);
  responder_.SetFault(PingFault{.kind = PingFault::Kind::kFromOtherPort});
  RefreshAndWaitForPingAnswer();
  // The second refresh found the first ping open and declared the death; the answer from another
  // port did not undo it.
  EXPECT_EQ(subscriber_->events(), (Events{{false, false}}));
  EXPECT_TRUE(monitor_->IsDead(host(), port()));
}

// Calls back into the monitor from inside a notification. The test would hang, not fail an
// expectation, if Refresh delivered while holding a lock that the handler needs.
TEST_F(EndpointMonitorTest, SubscribersAreToldWithNoLockOfTheMonitorHeld) {
  Start();
  // A handler that looks up and subscribes to the same table and leaves
  // the endpoint: under a table stripe or the endpoint's lock it would
  // deadlock.
  auto other = std::make_shared<RecordingSubscriber>();
  std::atomic<bool> seen_dead{false};
  subscriber_->on_change = [&] {
    // Already true inside the handler, because the endpoint's state changes during the table walk
    // and the telling comes after it.
    seen_dead = monitor_->IsDead(host(), port());
    monitor_->GetAndSubscribe(host(), port(), other.get(), other);
    endpoint_->RemoveSubscriber(subscriber_.get());
  };
  endpoint_->AddRequestsInFlight(1);
  responder_.SetFault(PingFault{.kind = PingFault::Kind::kDrop});
  RefreshAndWaitForPing();
  RefreshAndWaitForPing();
  EXPECT_EQ(subscriber_->events(), (Events{{false, false}}));
  EXPECT_TRUE(seen_dead.load());
  // The new subscriber is told next, the one that left is not.
  responder_.SetFault(PingFault{});
  RefreshAndWaitForPingAnswer();
  // Subscribed during the delivery of the death, whose notifications had been gathered by then, so
  // the first change it hears of is the revival.
  EXPECT_EQ(other->events(), (Events{{true, false}}));
  EXPECT_EQ(subscriber_->events().size(), 1u);
}

// Checks that a ping in flight does not keep its endpoint alive, and that its late answer finds
// nothing to act on.
TEST_F(EndpointMonitorTest, PingAnswerAfterItsEndpointIsGoneReachesNothing) {
  Start();
  endpoint_->AddRequestsInFlight(1);
  // The delay leaves time to drop the endpoint between the responder seeing the ping and its
  // answer arriving.
  responder_.SetFault(PingFault{.kind = PingFault::Kind::kDelay,
                                .delay = std::chrono::milliseconds(300)});
  // Read before the ping goes out, so the delayed answer is counted whenever it comes.
  const int64_t before = CounterValue("/udp_client/ping_responses_received");
  RefreshAndWaitForPing();
  std::weak_ptr<MonitoredEndpoint> weak_endpoint = endpoint_;
  // The connection went: no subscriber, alive, so the next refresh drops
  // the endpoint while its ping is still out.
  subscriber_.reset();
  // With the test's references gone the table is the owner left, so the expired weak pointer below
  // shows that the refresh erased the entry and that the pending ping holds no reference.
  endpoint_.reset();
  monitor_->Refresh();
  EXPECT_TRUE(weak_endpoint.expired());
  WaitForAnswersHandled(before);
  // The late answer has been handled, and the address is still unknown to the table and so not
  // dead.
  EXPECT_FALSE(monitor_->IsDead(host(), port()));
}

// Stops a refresh inside a subscriber's handler and destroys the monitor meanwhile. The refresh
// runs on a plain thread, so cancelling the timer cannot cover it; the monitor's running count has
// to.
TEST_F(EndpointMonitorTest, ShutdownWaitsForARefreshInProgress) {
  Start();
  Gate gate;
  std::atomic<int> step{0};
  std::atomic<int> handler_done_at{0};
  std::atomic<int> destroyed_at{0};
  subscriber_->on_change = [&] {
    // The steps record the order: 1 when the handler is entered, 2 when it leaves, 3 when the
    // destructor has returned. A destructor that did not wait would take 2 and leave 3 to the
    // handler.
    step = 1;
    gate.Wait();
    handler_done_at = ++step;
  };
  endpoint_->AddRequestsInFlight(1);
  responder_.SetFault(PingFault{.kind = PingFault::Kind::kDrop});
  // This refresh only leaves a ping open and tells nobody, so the hook first runs in the refresh
  // on the thread below.
  RefreshAndWaitForPing();
  // Moved out of the fixture so that this is the last reference, while the refresh thread uses a
  // plain pointer. The reset below therefore really runs the destructor.
  std::shared_ptr<EndpointMonitor> monitor = std::move(monitor_);
  EndpointMonitor* refreshed = monitor.get();
  std::thread refresh([refreshed] { refreshed->Refresh(); });
  ASSERT_TRUE(WaitUntil([&] { return step.load() == 1; }));
  std::thread shutdown([&] {
    monitor.reset();
    destroyed_at = ++step;
  });
  // Not a condition the test relies on: the destructor must still wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(destroyed_at.load(), 0);
  gate.Open();
  refresh.join();
  shutdown.join();
  EXPECT_EQ(handler_done_at.load(), 2);
  EXPECT_EQ(destroyed_at.load(), 3);
}

// Takes one connection record through its life: created by local port, filled by TCP statistics,
// described, and removed when its subscriber leaves. Statistics are passed to NetlinkCallback
// directly, so no real TCP socket is needed.
TEST_F(EndpointMonitorTest, ConnectionRecordsTakeTcpStatisticsWarningsAndDescribe) {
  Start(/*fake_clock=*/true);
  auto connected = std::make_shared<RecordingSubscriber>(uint16_t{40000});
  monitor_->GetAndSubscribe(host(), port(), connected.get(), connected);
  const ChannelSecurityInformation security{
      .mode = SecurityMode::kNegotiate,
      .transport_security = {.cipher = "TLS_AES_128_GCM_SHA256 (TLSv1.3)",
                             .peer_cert = "\"CN=osd\":SHA-256/ab"},
      .data_encryption = true};
  endpoint_->AddConnection(connected.get(), 40000, "osd1:32640", security);
  // Uses the same local port again, which does not add a connection to the count.
  endpoint_->AddConnection(connected.get(), 40000, "replaced", {});
  const std::string prefix = "127.0.0.1:" + std::to_string(port()) + " alive ";
  // Neither 70000 nor -1 can be a port, so the description ends after the state. A possible port
  // without a record, such as 40001, is named as missing instead.
  EXPECT_EQ(endpoint_->Describe(70000), prefix);
  EXPECT_EQ(endpoint_->Describe(-1), prefix);
  EXPECT_EQ(endpoint_->Describe(40001),
            prefix + "#connections: 2 No detailed information for local port 40001");
  // The number counts the two subscribers, not the single record. No statistics have come in yet,
  // so just the port follows.
  EXPECT_EQ(endpoint_->Describe(40000), prefix + "#connections: 2 Local port: 40000 ");

  // At the thresholds: counted in the metrics, no warning.
  TcpConnectionInfo info;
  info.local_address = "127.0.0.1";
  info.local_port = 40000;
  info.retransmits = 10;
  // Given in microseconds: 500,000 is the 500 ms of the high-RTT threshold, and 10 above is the
  // retransmit threshold.
  info.rtt = 500'000;
  info.rttvar = 400;
  info.rto = 204'000;
  info.total_retrans = 3;
  info.delivery_rate = 2048;
  info.bytes_received = 1536;
  const std::string target = "127.0.0.1:" + std::to_string(port());
  const int64_t high_rtt_before = CounterValue("/rpc_client/targets_with_high_rtt_count");
  ScopedLogCapture capture;
  monitor_->NetlinkCallback({host(), port()}, info);
  monitor_->NetlinkCallback({"127.0.0.9", port()}, info);  // not monitored
  // Two callbacks but an increase of 1: the second remote has the same slow RTT, yet it is not in
  // the table.
  EXPECT_EQ(CounterValue("/rpc_client/targets_with_high_rtt_count"), high_rtt_before + 1);
  for (const char* set : {"/rpc_client/targets_with_high_rtt",
                          "/rpc_client/targets_with_retransmit_timeouts"}) {
    const auto values = MetricByName<StringSetMetric>(set)->GetTextValues();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_NE(values[0].value.find(target), std::string::npos) << set;
  }
  EXPECT_FALSE(capture.Contains("TCP "));

  // Above them: warnings, but only once per 850 s per endpoint.
  info.retransmits = 11;
  info.rtt = 500'001;
  // No warning has been given so far, yet none comes at 849 s: the 850 s already run from the
  // start, when the endpoint was created and first sampled.
  SetFakeTimeMs(5'000'000 + 849'000);
  monitor_->NetlinkCallback({host(), port()}, info);
  EXPECT_FALSE(capture.Contains("TCP "));
  SetFakeTimeMs(5'000'000 + 850'000);
  monitor_->NetlinkCallback({host(), port()}, info);
  EXPECT_TRUE(capture.Contains("TCP RoundTripTime to " + target + " is higher than usual with " +
                               FormatDurationNs(500'001'000) +
                               ". Please check your network for optimal performance."));
  EXPECT_TRUE(capture.Contains("TCP retransmit timeouts (11) occurred on a connection to " +
                               target + ". Please check your network for optimal performance."));
  // The record holds microseconds and the description formats nanoseconds, so an RTO of 204,000 is
  // shown as the duration of 204,000,000 ns. The RTT is the one from the last callback.
  EXPECT_EQ(endpoint_->Describe(40000),
            prefix + "#connections: 2 Local port: 40000 Retrans: 11 Tot retrans: 3 RTO: " +
                FormatDurationNs(204'000'000) + " RTT: " + FormatDurationNs(500'001'000) +
                " +-" + FormatDurationNs(400'000) + " Delivery Rate: " + FormatByteSize(2048, 2) +
                " Recv: " + FormatByteSize(1536, 2) + " ");

  // Leaving removes the record of the subscriber's local port; one that
  // cannot tell its port leaves the record.
  endpoint_->RemoveSubscriber(subscriber_.get());
  EXPECT_EQ(endpoint_->Describe(40000).find("No detailed information"), std::string::npos);
  // This one reports 40000, which takes the record with it and brings the number of connections to
  // 0.
  endpoint_->RemoveSubscriber(connected.get());
  EXPECT_EQ(endpoint_->Describe(40000),
            prefix + "#connections: 0 No detailed information for local port 40000");
}

// Compares the whole page, as HTML and JSON, for two hosts: a live endpoint with a connection
// record and a dead one without. No refresh runs, so the states are those set here by hand.
TEST_F(EndpointMonitorTest, ConnectionsPageShowsEndpointsAndConnections) {
  Start(/*fake_clock=*/true);
  StatusServer server;
  server.Register(&EndpointMonitorStatusPage::GetInstance());
  std::string content_type;

  // A second endpoint, dead, with no connection record, on another host.
  auto other = std::make_shared<RecordingSubscriber>();
  std::shared_ptr<MonitoredEndpoint> dead =
      monitor_->GetAndSubscribe("127.0.0.2", 7, other.get(), other);
  dead->MarkDead();
  // The angle brackets, ampersand and quotes in cipher, certificate and target show that texts
  // from outside are escaped in the HTML and kept unchanged in the JSON.
  const ChannelSecurityInformation security{
      .mode = SecurityMode::kAuthenticate,
      .transport_security = {.cipher = "AES<256>", .peer_cert = "\"CN=a&b\":SHA-256/ab"},
      .data_encryption = false};
  endpoint_->AddConnection(subscriber_.get(), 40000, "<osd>", security);
  endpoint_->AddRequestsInFlight(3);
  TcpConnectionInfo info;
  info.local_address = "127.0.0.1";
  info.local_port = 40000;
  // Together with the RTT below, this value is high enough to colour its cell in the expected
  // rows, the retransmits red and the RTT yellow.
  info.retransmits = 11;
  info.rtt = 100'001;
  info.rttvar = 10'000;
  info.rto = 200'000;
  info.delivery_rate = 4096;
  monitor_->NetlinkCallback({host(), port()}, info);
  // Both endpoints were created at 5,000,000, so their estimated service start now lies 60,000 ms
  // back.
  SetFakeTimeMs(5'060'000);

  const std::string p = std::to_string(port());
  const std::string header =
      "<tr><th>IP</th><th>Port</th><th>Alive</th><th>Service Start Time</th><th># Requests in "
      "flight</th><th># Conns</th><th>Local Address</th><th>Target</th><th title=\"Number of TCP "
      "RTO timeouts\">Retrans</th><th title=\"Number of TCP outgoing retransmits\">Retrans "
      "Out</th><th title=\"Number of total TCP retransmits\">Total Retrans</th><th "
      "title=\"Number of TCP reorderings\">Reorders</th><th title=\"TCP Retransmission "
      "Timeout\">RTO</th><th width=\"120px\" colspan=\"2\" title=\"TCP Round Trip "
      "Time\">RTT</th><th width=\"90px\" title=\"TCP delivery rate for the last tranmission. "
      "'(NL)' means the rate was limited by the network or connection, not the application. "
      "(Linux >= 4.9.0)\">Delivery Rate</th><th title=\"TCP time spent to send (Linux >= "
      "4.10.0)\">Sendtime</th><th width=\"90px\" title=\"Successfully received bytes (Linux >= "
      "4.2.0)\">Received</th><th width=\"90px\" title=\"Bytes that were acked (Linux >= "
      "4.2.0)\">Transmitted</th><th title=\"TCP receive window time limit (Linux >= "
      "4.10.0)\">Receive window limit</th><th title=\"TCP send buffer time limit (Linux >= "
      "4.10.0)\">Send buffer limit</th><th title=\"Connection Security Mode:&#013;Plaintext: "
      "Plain TCP Socket; &#013;Authenticate: TLS to authenticate, then drop to plaintext (2.x); "
      "&#013;Negotiate: TLS Cipher Suite decides encryption/plaintext\">Mode</th><th "
      "title=\"Connection Encrypted?\">Enc?</th><th title=\"TLS Negotiated Cipher\">Cipher</th><th "
      "title=\"TLS Peer Certificate\">Peer Cert</th></tr>";
  const std::string ago = FormatDurationMs(60'000) + " ago";
  // Hosts come in text order, with the header repeated for both. The links go to the endpoint's
  // port plus 10, so port 7 links to 17, and the rate is marked (NL) because the statistics do not
  // say that the application limited it.
  const std::string expected_html =
      "<table class=\"mainTable\">" + header +
      "<tr><th>127.0.0.1</th><th colspan=\"24\" style=\"background: white\"></th></tr>"
      "<tr class=\"mainTable\" style=\"background: rgb(230,230,230);\"><td style=\"background: "
      "white\"></td><td><a href=\"http://127.0.0.1:" + std::to_string(port() + 10) + "\">" + p +
      "</a></td><td>Alive</td><td>" + ago + "</td><td>3</td><td>1</td><td colspan=\"19\" "
      "style=\"background: white;\"></td></tr>"
      "<tr class=\"mainTable\" ><td colspan=\"6\" style=\"background: white\"></td>"
      "<td>127.0.0.1:40000</td><td>&lt;osd&gt;</td>"
      "<td style=\"background:rgb(255,100,100);\">11</td><td>0</td><td>0</td><td>0</td>"
      "<td>" + FormatDurationNs(200'000'000) + "</td>"
      "<td style=\"background:rgb(255,255,150);\">" + FormatDurationNs(100'001'000) + "</td>"
      "<td>&#x0b1; " + FormatDurationNs(100'000) + "</td>"
      "<td>(NL)" + FormatByteSize(4096, 2) + "/s</td>"
      "<td>" + FormatDurationNs(0) + "</td><td>" + FormatByteSize(0, 2) + "</td><td>" +
      FormatByteSize(0, 2) + "</td><td>" + FormatDurationNs(0) + "</td><td>" +
      FormatDurationNs(0) + "</td>"
      "<td>Authenticate</td><td>no</td><td>AES&lt;256&gt;</td>"
      "<td>" + EscapeHtml("\"CN=a&b\":SHA-256/ab") + "</td></tr>" +
      header +
      "<tr><th>127.0.0.2</th><th colspan=\"24\" style=\"background: white\"></th></tr>"
      "<tr class=\"mainTable\" style=\"background: rgb(255,100,100);\"><td style=\"background: "
      "white\"></td><td><a href=\"http://127.0.0.2:17\">7</a></td><td>Dead</td><td>" + ago +
      "</td><td>0</td><td>0</td><td colspan=\"19\" style=\"background: white;\"></td></tr>"
      "</table>";
  const std::string page = server.HandleRequest("/connections", &content_type);
  EXPECT_EQ(content_type, "text/html");
  // Searched for instead of compared, because the server may put its own page frame around the
  // body.
  EXPECT_NE(page.find(expected_html), std::string::npos) << page;
  EXPECT_NE(page.find("tr.mainTable td {  text-align:right;  font-size: smaller;}table.mainTable "
                      "th {  font-size: smaller;}"),
            std::string::npos);
  // With the trailing slash the sub-path is no longer exactly /json, so the HTML page is served.
  EXPECT_EQ(server.HandleRequest("/connections/json/", &content_type).find(expected_html) !=
                std::string::npos,
            true);

  // The raw text is split to insert the port, once as a member name and once as a number. The dead
  // endpoint has 1 connection but an empty list: the number counts subscribers, the list holds
  // records, and the HTML column shows the records.
  const nlohmann::json expected_json = nlohmann::json::parse(R"([{
    "127.0.0.1": {")" + p + R"(": {
      "alive": true,
      "connections": [{
        "source": {"ip": "127.0.0.1", "port": 40000},
        "stats": {"retransmits": 11, "retrans_out": 0, "total_retransmits": 0, "rto_us": 200000,
                  "rtt_us": 100001, "rtt_variance_us": 10000, "delivery_rate": 4096,
                  "delivery_rate_app_limited": false, "reorderings": 0,
                  "busy_sending_data_us": 0, "receive_window_limited_us": 0,
                  "send_buffer_limited_us": 0, "received_bytes": 0, "acked_bytes": 0},
        "target": "<osd>"}],
      "nr_connections": 1,
      "stats": {"requests_in_flight": 3},
      "target": {"ip": "127.0.0.1", "port": )" + p + R"(}}},
    "127.0.0.2": {"7": {"alive": false, "connections": [], "nr_connections": 1,
                        "stats": {"requests_in_flight": 0},
                        "target": {"ip": "127.0.0.2", "port": 7}}}
  }])");
  const std::string json = server.HandleRequest("/connections/json", &content_type);
  EXPECT_EQ(content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(json), expected_json);
  // Compact, keys in ascending order.
  EXPECT_EQ(json, expected_json.dump());

  // Without monitors.
  endpoint_.reset();
  dead.reset();
  monitor_.reset();
  // The destroyed monitor has left the page, so the array is empty and the table below has no
  // header either, as headers are written per host.
  EXPECT_EQ(server.HandleRequest("/connections/json", &content_type), "[]");
  const std::string empty = server.HandleRequest("/connections", &content_type);
  EXPECT_NE(empty.find("<table class=\"mainTable\"></table>"), std::string::npos);
  // The page is one per process while the server is local to this test, so the registration is
  // undone before the server goes.
  server.Unregister(&EndpointMonitorStatusPage::GetInstance());
}

}  // namespace
}  // namespace velmora::rpc
