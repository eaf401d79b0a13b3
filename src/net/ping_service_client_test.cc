/*
 * Exercises PingServiceClient over real loopback UDP sockets against a scripted responder that can
 * drop, delay, duplicate or falsify its answers. Callbacks run on the service's one worker thread
 * while the test body watches from its own, so outcomes are read from a locked log, from counters
 * and from captured log lines, mostly by polling. To show that a datagram had no effect, a test
 * sends an ordinary ping behind it and waits for that answer. Counters are compared with values
 * read beforehand. The last two tests use a client without a service, which has no socket.
 */
#include "net/ping_service_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "metrics/counter_metrics.h"
#include "net/asio_service.h"
#include "net/global_buffer_pool.h"
#include "tests/cluster/ping_responder.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace velmora::rpc {
namespace {

using testcluster::PingAnswerRecord;
using testcluster::PingFault;
using testcluster::PingResponder;

// The answers one ping got: (sent ms, service start ms) per call.
class AnswerLog {
 public:
  // The closure holds a bare pointer to this log, so the log must stay alive for as long as an
  // answer could still run it.
  PingServiceClient::Callback Callback() {
    return [this](long sent_ms, long start_ms) {
      MutexLock lock(&mutex_);
      answers_.emplace_back(sent_ms, start_ms);
    };
  }
  // Returns a copy made under the lock, so a test can index it while the worker thread appends.
  std::vector<std::pair<long, long>> answers() {
    MutexLock lock(&mutex_);
    return answers_;
  }
  size_t size() { return answers().size(); }

 private:
  Mutex mutex_;
  std::vector<std::pair<long, long>> answers_ GUARDED_BY(mutex_);
};


class PingServiceClientTest : public ::testing::Test {
 protected:
  // Pings the responder with a fresh log and waits for the answer: every
  // datagram that reached the client before this one has been handled then
  // (the service has one worker, and loopback keeps the order).
  void PingAndWaitForAnswer() {
    AnswerLog log;
    client_->SendPing("127.0.0.1", responder_.port(), log.Callback());
    ASSERT_TRUE(WaitUntil([&] { return log.size() == 1; }));
  }

  // Pings once with the responder silent; the token it sent.
  std::string SilentPing(AnswerLog* log) {
    responder_.SetFault(PingFault{.kind = PingFault::Kind::kDrop});
    // Counted before sending, so the wait below ends on this ping and not on one the responder
    // read earlier.
    const size_t before = responder_.pings().size();
    client_->SendPing("127.0.0.1", responder_.port(), log->Callback());
    // The fault may be lifted only once the responder has read the ping; lifted sooner, the ping
    // could be answered.
    EXPECT_TRUE(WaitUntil([&] { return responder_.pings().size() > before; }));
    responder_.SetFault(PingFault{});
    return responder_.pings().back().token;
  }

  // A datagram to the client from the responder's address and port.
  void SendToClient(const std::string& datagram) {
    // Coming from the pinged endpoint, the datagram passes the client's check of the sender, so
    // its content alone decides what happens to it.
    responder_.SendRaw("127.0.0.1", client_->local_port(), datagram);
  }

  // Members are destroyed in reverse order, and this order matters: the client goes first, while
  // the service still has its worker to run the last completions its destructor waits for.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  std::shared_ptr<AsioService> service_ = std::make_shared<AsioService>(nullptr, 1);
  PingResponder responder_{"127.0.0.1", 0};
  std::unique_ptr<PingServiceClient> client_ = std::make_unique<PingServiceClient>(service_);
};

TEST_F(PingServiceClientTest, AnswerReachesTheCallbackWithTheServiceStartTime) {
  responder_.SetServiceStartTimeMs(4242);
  const int64_t sent_before = CounterValue("/udp_client/pings_sent");
  const int64_t received_before = CounterValue("/udp_client/ping_responses_received");
  auto* rtt = MetricByName<HistogramMetric>("/rpc_client/ping_rtt");
  const int64_t rtt_samples_before = SampleCount(rtt);

  AnswerLog log;
  // Two clock readings bracket the registration time the callback reports, so the check does not
  // depend on how long the ping takes.
  const int64_t start_ms = GetClock()->GetSystemCoarseTimeMs();
  client_->SendPing("127.0.0.1", responder_.port(), log.Callback());
  ASSERT_TRUE(WaitUntil([&] { return log.size() == 1; }));
  const int64_t end_ms = GetClock()->GetSystemCoarseTimeMs();
  EXPECT_GE(log.answers()[0].first, start_ms);
  EXPECT_LE(log.answers()[0].first, end_ms);
  EXPECT_EQ(log.answers()[0].second, 4242);
  // Needs no wait: a ping leaves the table before its callback runs.
  EXPECT_EQ(client_->pending_pings(), 0);
  // Read without waiting, so these checks rely on the client counting before it runs the callback.
  EXPECT_EQ(CounterValue("/udp_client/pings_sent"), sent_before + 1);
  EXPECT_EQ(CounterValue("/udp_client/ping_responses_received"), received_before + 1);
  EXPECT_EQ(SampleCount(rtt), rtt_samples_before + 1);

  // The ping as the responder read it: a whole request record; each ping has
  // the next call id, the first one 2.
  PingAndWaitForAnswer();
  const auto pings = responder_.pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_TRUE(pings[0].checksums_valid);
  EXPECT_EQ(pings[0].interface_id, 10001u);
  EXPECT_EQ(pings[0].proc_id, 1u);
  EXPECT_TRUE(pings[0].has_local_timestamp);
  EXPECT_EQ(pings[0].local_timestamp_ms, 0);
  // next_call_id_ starts at 1, so a first id of 2 means that it is raised before it is used.
  EXPECT_EQ(pings[0].call_id, 2u);
  EXPECT_EQ(pings[1].call_id, 3u);
  EXPECT_EQ(pings[0].token.rfind("127.0.0.1-" + std::to_string(responder_.port()) + ";", 0), 0u);
  // The random part differs from ping to ping.
  EXPECT_NE(pings[0].token.substr(pings[0].token.rfind(';')),
            pings[1].token.substr(pings[1].token.rfind(';')));
}

TEST_F(PingServiceClientTest, FaultyAnswersNeverReachTheCallback) {
  struct Case {
    const char* name;
    PingFault::Kind fault;
    const char* log_text;  // nullptr: dropped without a message
    bool stays_pending;
  };
  // None of these answers uses up its ping: the entry stays in the table, as if nothing had come.
  const Case cases[] = {
      {"answer from another port", PingFault::Kind::kFromOtherPort, "that was not pinged", true},
      {"answer from another address", PingFault::Kind::kFromOtherAddress,
       "that was not pinged", true},
      {"answer without its last byte", PingFault::Kind::kTruncated, nullptr, true},
      {"error record", PingFault::Kind::kErrorResponse, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerLog log;
    const int64_t received_before = CounterValue("/udp_client/ping_responses_received");
    // Read anew for each case because the pings of earlier cases stay behind: it is 0, 1, 2 and
    // then 3.
    const int64_t pending_before = client_->pending_pings();
    ScopedLogCapture capture;
    responder_.SetFault(PingFault{.kind = c.fault});
    client_->SendPing("127.0.0.1", responder_.port(), log.Callback());
    // Refused answers are counted too, so the counter shows that the faulty one has arrived and
    // the fault can be lifted.
    ASSERT_TRUE(WaitUntil([&] {
      return CounterValue("/udp_client/ping_responses_received") > received_before;
    }));
    responder_.SetFault(PingFault{});
    // The counter may rise before the faulty answer is fully handled; the answer to this later
    // ping shows that it has been. This ping leaves the table again and does not disturb the
    // pending count.
    PingAndWaitForAnswer();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(client_->pending_pings(), pending_before + (c.stays_pending ? 1 : 0));
    if (c.log_text != nullptr) {
      EXPECT_TRUE(capture.Contains(c.log_text));
    } else {
      EXPECT_FALSE(capture.Contains("ping response"));
    }
  }
}

TEST_F(PingServiceClientTest, SecondAnswerToOnePingIsUnknown) {
  AnswerLog log;
  ScopedLogCapture capture;
  responder_.SetFault(PingFault{.kind = PingFault::Kind::kDuplicated});
  client_->SendPing("127.0.0.1", responder_.port(), log.Callback());
  // This line is logged for the second copy, so by now the first has been handled and has run the
  // callback once.
  ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Received ping response with unknown token "); }));
  EXPECT_EQ(log.size(), 1u);
  const std::string token = responder_.pings().back().token;
  EXPECT_TRUE(capture.Contains("Received ping response with unknown token " + token));
}

TEST_F(PingServiceClientTest, ScriptedDatagramsAreCountedLoggedOrIgnored) {
  AnswerLog log;
  // This ping stays pending throughout, so a forged answer wrongly matched to it would show in the
  // log or the pending count.
  const std::string token = SilentPing(&log);
  const int64_t received_before = CounterValue("/udp_client/ping_responses_received");
  const int64_t too_late_before = CounterValue("/rpc_client/ping_too_late");
  ScopedLogCapture capture;
  SendToClient(std::string(11, '\0'));  // below a marker: not even counted
  SendToClient(std::string(12, '\0'));  // counted, holds no answer
  // A token has three parts, endpoint, time and random part, parted by semicolons; this one lacks
  // the last, and the next has a time that is no number.
  SendToClient(PingAnswerRecord("127.0.0.1-1;5", 1));
  SendToClient(PingAnswerRecord("127.0.0.1-1;later;00", 1));
  // Sent 5 ns after the clock's start: far too late.
  SendToClient(PingAnswerRecord("127.0.0.1-1;5;00", 1));
  // The pinged endpoint's address and port, the right shape, but a random
  // part nobody was sent.
  SendToClient(PingAnswerRecord(token.substr(0, token.rfind(';')) + ";0000000000000000", 1));
  PingAndWaitForAnswer();
  // Seven datagrams arrive: the 11-byte one is not counted, the other five scripted ones are, and
  // the answer to the ordinary ping makes six.
  EXPECT_EQ(CounterValue("/udp_client/ping_responses_received"), received_before + 6);
  EXPECT_TRUE(capture.Contains(
      "Received ping response token that is invalid, dropping response: 127.0.0.1-1;5"));
  EXPECT_TRUE(capture.Contains(
      "Failed to parse ping response token time, dropping response: 127.0.0.1-1;later;00"));
  EXPECT_EQ(CounterValue("/rpc_client/ping_too_late"), too_late_before + 1);
  EXPECT_EQ(capture.Count("Received ping response with unknown token "), 1);
  // Peer bytes that do not parse leave no log line, not even protobuf's.
  // (Lines of the process's own timers and pools may join the capture.)
  std::vector<std::string> datagram_lines;
  for (const std::string& line : capture.lines()) {
    if (line.find("ping") != std::string::npos || line.find("protobuf:") != std::string::npos) {
      datagram_lines.push_back(line);
    }
  }
  // One line each for the malformed token, the unreadable time and the unknown token; the 12-byte
  // datagram and the late answer add none.
  EXPECT_EQ(datagram_lines.size(), 3u) << ::testing::PrintToString(datagram_lines);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(client_->pending_pings(), 1);

  // The real answer still counts.
  SendToClient(PingAnswerRecord(token, 99));
  ASSERT_TRUE(WaitUntil([&] { return log.size() == 1; }));
  EXPECT_EQ(log.answers()[0].second, 99);
}

TEST_F(PingServiceClientTest, LateAnswersAreCountedAndExpiredPingsForgotten) {
  InstallFakeClock();
  SetFakeTimeMs(1'000'000);
  AnswerLog late_log;
  const std::string late = SilentPing(&late_log);
  AnswerLog expired_log;
  const std::string expired = SilentPing(&expired_log);
  const int64_t too_late_before = CounterValue("/rpc_client/ping_too_late");

  // 16 s on: the answer is too late; its ping is gone all the same.
  SetFakeTimeMs(1'016'000);
  SendToClient(PingAnswerRecord(late, 1));
  ASSERT_TRUE(WaitUntil([&] { return CounterValue("/rpc_client/ping_too_late") > too_late_before; }));
  EXPECT_EQ(late_log.size(), 0u);
  // Two pings were registered; the late answer removed its own without running the callback, which
  // leaves the one to expire.
  EXPECT_EQ(client_->pending_pings(), 1);

  // Expired without its callback; an answer in time is then unknown.
  SetFakeTimeMs(1'010'000);
  // The ping was registered at 1,000,000 and is now 10,000 ms old: a limit of 10,001 keeps it,
  // 9,999 drops it.
  client_->ExpireOldPings(10'001);
  EXPECT_EQ(client_->pending_pings(), 1);
  client_->ExpireOldPings(9'999);
  EXPECT_EQ(client_->pending_pings(), 0);
  ScopedLogCapture capture;
  SendToClient(PingAnswerRecord(expired, 1));
  ASSERT_TRUE(WaitUntil([&] { return capture.Contains("unknown token " + expired); }));
  EXPECT_EQ(expired_log.size(), 0u);
  // The clock was set back to 10 s after the ping, so its answer is refused as unknown and not as
  // late.
  EXPECT_EQ(CounterValue("/rpc_client/ping_too_late"), too_late_before + 1);
  FakeClock::Shutdown();
}

TEST_F(PingServiceClientTest, HostThatIsNoAddressThrowsAndRegistersNothing) {
  AnswerLog log;
  EXPECT_THROW(client_->SendPing("localhost", responder_.port(), log.Callback()),
               std::system_error);
  EXPECT_EQ(client_->pending_pings(), 0);
}

TEST_F(PingServiceClientTest, PingsFromManyThreadsAreAllSent) {
  constexpr int kThreads = 4;
  constexpr int kPingsPerThread = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPingsPerThread; ++i) {
        client_->SendPing("127.0.0.1", responder_.port(), [&](long, long) { ++answered; });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // All 4 * 40 = 160 answers are needed: a ping queued just as the send loop runs out of work must
  // still be sent, or the count stays short.
  ASSERT_TRUE(WaitUntil([&] { return answered.load() == kThreads * kPingsPerThread; }));
  EXPECT_EQ(client_->pending_pings(), 0);
}

TEST_F(PingServiceClientTest, IPv6EndpointsArePingedToo) {
  std::unique_ptr<PingResponder> responder;
  // Binding throws on a host without an IPv6 loopback; that says nothing about the client, so the
  // test is skipped.
  try {
    responder = std::make_unique<PingResponder>("::1", 0);
  } catch (const std::system_error&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  responder->SetServiceStartTimeMs(6);
  AnswerLog log;
  client_->SendPing("::1", responder->port(), log.Callback());
  ASSERT_TRUE(WaitUntil([&] { return log.size() == 1; }));
  EXPECT_EQ(log.answers()[0].second, 6);
}

TEST_F(PingServiceClientTest, DestructionEndsBothLoopsWithPingsInFlight) {
  // The delay makes it likely that answers are still outstanding when the client is destroyed.
  responder_.SetFault(PingFault{.kind = PingFault::Kind::kDelay,
                                .delay = std::chrono::milliseconds(20)});
  AnswerLog log;
  // One datagram is in flight at a time, so part of the fifty may still be queued at destruction;
  // those are dropped with their callbacks.
  for (int i = 0; i < 50; ++i) {
    client_->SendPing("127.0.0.1", responder_.port(), log.Callback());
  }
  client_.reset();
  // Nothing runs after the destructor returned.
  const size_t answers = log.size();
  // Makes sure that the responder answered at least one ping, so the comparison below does not
  // pass merely because nothing was sent.
  ASSERT_TRUE(WaitUntil([&] { return responder_.answers_sent() > 0; }));
  EXPECT_EQ(log.size(), answers);
}

TEST(PingServiceClientWithoutServiceTest, RegistersAndExpiresWithoutSending) {
  InstallFakeClock();
  SetFakeTimeMs(50'000);
  PingServiceClient client(nullptr);
  EXPECT_EQ(client.local_port(), 0);
  bool called = false;
  client.SendPing("10.0.0.1", 7, [&](long, long) { called = true; });
  EXPECT_EQ(client.pending_pings(), 1);
  SetFakeTimeMs(66'000);
  // Registered at 50,000 and now 66,000, the ping is 16,000 ms old, past the limit of 15,000.
  client.ExpireOldPings(15'000);
  EXPECT_EQ(client.pending_pings(), 0);
  EXPECT_FALSE(called);
  FakeClock::Shutdown();
}

TEST(PingServiceClientDeathTest, PingWithoutCallbackIsFatal) {
  // Without a service the client has no worker threads, which suits a death test: the statement
  // runs in a child process, and forking a process with running threads is fragile.
  PingServiceClient client(nullptr);
  EXPECT_DEATH(client.SendPing("10.0.0.1", 7, nullptr), "Assertion has failed cb");
}

}  // namespace
}  // namespace velmora::rpc
