// The multi-core client end to end against the test cluster: round trips on
// both transport backends, the encryption rule, a second connection for
// the 101st outstanding request, the reconnect back-off against a closed
// port, a reply on the wrong connection, streaming responses in order (and
// spared by the time-out sweep), and Stop.

#include "net/multi_core_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/asio_service.h"
#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/connection_handle.h"
#include "net/global_buffer_pool.h"
#include "net/rpc_client_metrics.h"
#include "net/transport_asio_implementation.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "testing/EchoTest.pb.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "tests/support/closed_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/receive_queue.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/small_stack_thread.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace velmora::rpc {
namespace {

// A procedure of our own whose answers the test keeps back.
constexpr uint32_t kHeldInterface = 99077;
constexpr uint32_t kHeldProc = 1;

class CallOutcome : public ClientRequestCallback {
 public:
  // How a completion came: its flags and its thread.
  struct Arrival {
    bool complete_inline = false;
    bool from_server = false;
    std::thread::id thread;
    bool operator==(const Arrival& other) const = default;
  };

  void Finish(BufferView, BufferView message, BufferView data, bool complete_inline) override {
    echotest::EchoResponse response;
    EXPECT_TRUE(response.ParseFromArray(message.get() + 6, static_cast<int>(message.size() - 6)));
    {
      MutexLock lock(&mutex_);
      events_.push_back("finish:" + response.payload());
      arrivals_.push_back({complete_inline, false, std::this_thread::get_id()});
      data_.assign(data.get(), static_cast<size_t>(data.size()));
      done_ = true;
      Bump();
    }
  }
  void OnInterimResponse(BufferView, BufferView message, BufferView,
                         bool complete_inline) override {
    echotest::EchoResponse response;
    EXPECT_TRUE(response.ParseFromArray(message.get() + 6, static_cast<int>(message.size() - 6)));
    {
      MutexLock lock(&mutex_);
      events_.push_back("interim:" + response.payload());
      arrivals_.push_back({complete_inline, false, std::this_thread::get_id()});
      Bump();
    }
  }
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool complete_inline,
               bool from_server) override {
    {
      MutexLock lock(&mutex_);
      events_.push_back(pbrpc::ErrorType_Name(error.error_type()) + ": " + error.error_message());
      arrivals_.push_back({complete_inline, from_server, std::this_thread::get_id()});
      done_ = true;
      Bump();
    }
  }
  std::vector<Arrival> arrivals() {
    MutexLock lock(&mutex_);
    return arrivals_;
  }
  // Moves with every completion, as an RPC control's word does: what a
  // caller that reads for itself watches.
  std::atomic<uint32_t> word{0};
  bool done() {
    MutexLock lock(&mutex_);
    return done_;
  }
  bool WaitDone() {
    return WaitUntil([this] { return done(); });
  }
  std::vector<std::string> events() {
    MutexLock lock(&mutex_);
    return events_;
  }
  std::string last() {
    MutexLock lock(&mutex_);
    return events_.empty() ? "" : events_.back();
  }
  std::string data() {
    MutexLock lock(&mutex_);
    return data_;
  }

 private:
  Mutex mutex_;
  // Under mutex_: a test that sees the call done and drops this outcome
  // does so only after the word has moved.
  void Bump() {
    word.fetch_add(1);
    word.notify_all();
  }

  std::vector<std::string> events_ GUARDED_BY(mutex_);
  std::vector<Arrival> arrivals_ GUARDED_BY(mutex_);
  std::string data_ GUARDED_BY(mutex_);
  bool done_ GUARDED_BY(mutex_) = false;
};


std::string LargeData() {
  std::string data(300'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  return data;
}

class MultiCoreClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Register(kHeldInterface, kHeldProc, [](const testcluster::Request& request) {
      echotest::EchoRequest in;
      in.ParseFromArray(request.message.data(), static_cast<int>(request.message.size()));
      echotest::EchoResponse out;
      out.set_payload(in.payload());
      if (in.payload() == "error") return testcluster::Response::Error(pbrpc::ERRNO, "no such file", 2);
      // "large": the answer carries more data than a read chunk holds.
      testcluster::Response response =
          testcluster::Response::Of(out, in.payload() == "large" ? LargeData() : "");
      if (in.payload().starts_with("stream")) {
        response.interim_messages = {InterimOf("one"), InterimOf("two"), InterimOf("three")};
      }
      // "...-unheld": the final answer follows the interim ones at once.
      response.hold_final = !in.payload().ends_with("-unheld");
      return response;
    });
    MakeClient("asio");
  }
  void TearDown() override {
    server_.ReleaseHeldResponses();
    if (client_ != nullptr) client_->Stop();
    client_.reset();
  }

  static std::string InterimOf(const std::string& payload) {
    echotest::EchoResponse out;
    out.set_payload(payload);
    return out.SerializeAsString();
  }

  // `check_period_s`: of the periodic check (time-outs, cancellations).
  void MakeClient(const std::string& backend, int32_t check_period_s = 10) {
    if (client_ != nullptr) client_->Stop();
    client_ = std::make_unique<MultiCoreClient>(10, check_period_s, 60, nullptr, backend, 2);
  }

  TargetDescriptor Target(uint16_t port = 0, bool encrypted = false) const {
    return TargetDescriptor(server_.endpoint().address, port == 0 ? server_.endpoint().port : port,
                            "echo", encrypted, false);
  }

  // One call; its outcome lives as long as the test.
  std::shared_ptr<CallOutcome> Call(const TargetDescriptor& target, uint32_t interface_id,
                                    const std::string& payload, int32_t priority = 0,
                                    const std::string& data = "", int32_t timeout_ms = 30000,
                                    std::shared_ptr<ClientRequest>* sent = nullptr) {
    auto outcome = std::make_shared<CallOutcome>();
    outcomes_.push_back(outcome);
    echotest::EchoRequest message;
    message.set_payload(payload);
    std::vector<BufferView> data_views;
    if (!data.empty()) {
      BufferView view = GetBufferPool()->AllocateView(static_cast<int64_t>(data.size()));
      std::memcpy(view.get(), data.data(), data.size());
      data_views.push_back(std::move(view));
    }
    const uint32_t call_id = next_call_id_++;
    ClientRequestData request_data(interface_id, interface_id == kHeldInterface ? kHeldProc : 1,
                                   call_id, call_id, nullptr, &message, std::move(data_views),
                                   priority, false, 0);
    EXPECT_TRUE(request_data.SerializeToInternalBuffer());
    auto request = std::make_shared<ClientRequest>(target, call_id, priority, false,
                                                   request_data.GetSendBuffers(), timeout_ms,
                                                   outcome.get(), nullptr);
    if (sent != nullptr) *sent = request;
    // As a call whose caller then waits for it (RpcControl::Wait) records.
    if (sender_waits_) request->set_waiting_thread(std::this_thread::get_id());
    client_->SendRequest(std::move(request));
    return outcome;
  }
  std::shared_ptr<CallOutcome> Echo(const std::string& payload, int32_t priority = 0,
                                    const std::string& data = "") {
    return Call(Target(), testcluster::EchoService::kInterfaceId, payload, priority, data);
  }

  size_t OpenConnections() {
    size_t open = 0;
    for (const testcluster::ConnectionInfo& connection : server_.connections()) {
      open += connection.open ? 1 : 0;
    }
    return open;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer server_;
  testcluster::EchoService echo_{&server_};
  std::vector<std::shared_ptr<CallOutcome>> outcomes_;
  std::unique_ptr<MultiCoreClient> client_;
  uint32_t next_call_id_ = 1000;
  // Calls record this thread as the one that waits for them.
  bool sender_waits_ = false;
};

TEST_F(MultiCoreClientTest, RoundTripsOnBothBackends) {
  for (const std::string backend : {"asio", "dummy"}) {
    MakeClient(backend);
    EXPECT_EQ(client_->connection_factory()->backend(),
              backend == "dummy" ? ConnectionHandleFactory::kDummyBackend
                                 : ConnectionHandleFactory::kAsioBackend);
    client_->Start();
    std::shared_ptr<CallOutcome> small = Echo("hello " + backend);
    std::shared_ptr<CallOutcome> large = Echo("data", 0, testcluster::PatternData(70000));
    ASSERT_TRUE(small->WaitDone());
    ASSERT_TRUE(large->WaitDone());
    EXPECT_EQ(small->events(), std::vector<std::string>{"finish:hello " + backend});
    EXPECT_EQ(large->data(), testcluster::PatternData(70000));
    EXPECT_FALSE(client_->IsEndpointDead(server_.endpoint().address, server_.endpoint().port));
    EXPECT_NE(client_->GetEndpointMonitor(), nullptr);
    // The channel's direct path to the target's pool.
    ASSERT_NE(client_->GetTargetConnectionPool(Target()), nullptr);
  }
  // Without TLS, a target that requires encryption is refused up front.
  std::shared_ptr<CallOutcome> refused =
      Call(Target(0, true), testcluster::EchoService::kInterfaceId, "secret");
  ASSERT_TRUE(refused->WaitDone());
  EXPECT_EQ(refused->last().rfind("ACCESS_DENIED: Target echo@", 0), 0u) << refused->last();
}

TEST_F(MultiCoreClientTest, TheHundredAndFirstOutstandingRequestOpensASecondConnection) {
  ASSERT_TRUE(Echo("warm up")->WaitDone());
  ASSERT_EQ(OpenConnections(), 1u);
  std::vector<std::shared_ptr<CallOutcome>> held;
  for (int i = 0; i < 100; ++i) held.push_back(Call(Target(), kHeldInterface, "held"));
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 101; }));
  EXPECT_EQ(OpenConnections(), 1u);
  held.push_back(Call(Target(), kHeldInterface, "one more"));
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 102; }));
  EXPECT_EQ(OpenConnections(), 2u);
  // A request of another priority never shares them.
  held.push_back(Call(Target(), kHeldInterface, "urgent", 3));
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 103; }));
  EXPECT_EQ(OpenConnections(), 3u);
  server_.ReleaseHeldResponses();
  for (const auto& outcome : held) {
    ASSERT_TRUE(outcome->WaitDone());
    EXPECT_EQ(outcome->last().rfind("finish:", 0), 0u) << outcome->last();
  }
}

TEST_F(MultiCoreClientTest, ReconnectsBackOffAgainstAClosedPort) {
  const TargetDescriptor target = Target(testing_support::ClosedLoopbackPort());
  std::shared_ptr<ConnectionHandle> handle = std::dynamic_pointer_cast<ConnectionHandle>(
      client_->connection_repository()->GetOrCreatePool(target)->GetConnection(0));
  ASSERT_NE(handle, nullptr);
  // The exact pauses (1, 2, 4, 8, 10 s) are checked on a fake clock over a
  // scripted transport; here the real connector, against a real closed port,
  // must pause between its attempts and double the pause.  Which pause the
  // test first sees depends on how fast this thread runs, so it waits for one
  // and reads its length instead of timing it.
  int64_t backoff = 0;
  const auto in_a_pause = [&] {
    backoff = handle->reconnect_backoff_s();
    return backoff >= 2 && handle->state() == ConnectionHandle::WAIT_FOR_RECONNECT;
  };
  // Waiting to reconnect, a request fails at once.  A pause may end just as
  // the request arrives, so a request that met a connect attempt instead
  // tries again in the next pause.
  const std::string waiting =
      "NETWORK_ERROR: Connection to '" + target.GetAddress() + "' failed, waiting for reconnect";
  std::string last;
  for (int attempt = 0; attempt < 3 && last != waiting; ++attempt) {
    ASSERT_TRUE(WaitUntil(in_a_pause));
    std::shared_ptr<CallOutcome> refused =
        Call(target, testcluster::EchoService::kInterfaceId, "nobody");
    ASSERT_TRUE(refused->WaitDone());
    last = refused->last();
  }
  EXPECT_EQ(last, waiting);
  // The next failed attempt doubles the pause, up to the connect time-out
  // (10 s here).
  ASSERT_TRUE(WaitUntil([&] { return in_a_pause() && backoff < 10; }));
  const int64_t seen = backoff;
  ASSERT_TRUE(WaitUntil([&] { return handle->reconnect_backoff_s() != seen; }));
  EXPECT_EQ(handle->reconnect_backoff_s(), std::min<int64_t>(2 * seen, 10));
}

TEST_F(MultiCoreClientTest, AReplyOnTheWrongConnectionResetsBoth) {
  ASSERT_TRUE(Echo("first", 0)->WaitDone());
  ASSERT_TRUE(Echo("second", 1)->WaitDone());
  ASSERT_EQ(OpenConnections(), 2u);
  const int64_t strays = client_metrics::unknown_request_different_connection.Value();
  // Its answer comes back on the other open connection.
  server_.AddCallFault({testcluster::FaultKind::kOtherConnection});
  std::shared_ptr<ClientRequest> request;
  std::shared_ptr<CallOutcome> misrouted =
      Call(Target(), testcluster::EchoService::kInterfaceId, "astray", 1, "", 30000, &request);
  ASSERT_TRUE(misrouted->WaitDone());
  EXPECT_EQ(misrouted->last(), "NETWORK_ERROR: Request " + std::to_string(request->call_id()) +
                                   " was received on a different connection.");
  // Counted by the receiving connection once the owner has reset.
  EXPECT_TRUE(WaitUntil(
      [&] { return client_metrics::unknown_request_different_connection.Value() == strays + 1; }));
  EXPECT_NE(client_metrics::unknown_request_different_connection_instances.Value().find(
                std::to_string(request->call_id()) + ": Sent on echo("),
            std::string::npos);
  // Both original connections went; both priorities work again on new ones.
  ASSERT_TRUE(WaitUntil([&] {
    const auto connections = server_.connections();
    return connections.size() >= 2 && !connections[0].open && !connections[1].open;
  }));
  std::shared_ptr<CallOutcome> again0 = Echo("again", 0);
  std::shared_ptr<CallOutcome> again1 = Echo("again", 1);
  // A reconnect may still be waiting out its back-off: retry as the
  // channel would.
  for (auto* outcome : {&again0, &again1}) {
    const int32_t priority = outcome == &again0 ? 0 : 1;
    ASSERT_TRUE(WaitUntil([&] {
      if (!(*outcome)->WaitDone()) return false;
      if ((*outcome)->last() == "finish:again") return true;
      *outcome = Echo("again", priority);
      return false;
    }));
  }
}

TEST_F(MultiCoreClientTest, ThousandsOfUnsolicitedAnswersCostAboutWhatRecordsCost) {
  // 3000 answers under call ids no connection has had, then the answer to
  // the call: each stray is dropped as an answer to a cancelled request
  // without a dump of the host's TCP sockets or a log line of its own, and
  // the call's answer comes within a second.
  ASSERT_TRUE(Echo("connected")->WaitDone());
  const int64_t dropped = client_metrics::unknown_request_probably_cancelled.Value();
  ScopedLogCapture log;
  server_.AddCallFault({.kind = testcluster::FaultKind::kUnsolicitedFirst, .count = 3000});
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<CallOutcome> answered = Echo("after the strays");
  ASSERT_TRUE(answered->WaitDone());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answered->last(), "finish:after the strays");
  EXPECT_EQ(client_metrics::unknown_request_probably_cancelled.Value() - dropped, 3000);
  EXPECT_LT(took, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_LE(log.Count("received response for unknown request"), 2);
}

TEST_F(MultiCoreClientTest, StreamingResponsesArriveInOrderAndOutliveTheirDeadline) {
  std::shared_ptr<ClientRequest> request;
  std::shared_ptr<CallOutcome> streaming =
      Call(Target(), kHeldInterface, "stream", 0, "", 1000, &request);
  ASSERT_TRUE(WaitUntil([&] { return streaming->events().size() == 3; }));
  // Past its deadline: the server accepted the call, so the sweep spares it.
  ASSERT_TRUE(WaitUntil(
      [&] { return GetClock()->GetSteadyCoarseTimeMs() > request->deadline_ms().Get() + 10; }));
  client_->RunPeriodicChecks();
  EXPECT_FALSE(streaming->done());
  server_.ReleaseHeldResponses();
  ASSERT_TRUE(streaming->WaitDone());
  EXPECT_EQ(streaming->events(), (std::vector<std::string>{"interim:one", "interim:two",
                                                           "interim:three", "finish:stream"}));
}

TEST_F(MultiCoreClientTest, StopClosesEverythingAndLaterRequestsFail) {
  ASSERT_TRUE(Echo("before")->WaitDone());
  std::shared_ptr<CallOutcome> held = Call(Target(), kHeldInterface, "held");
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 2; }));
  client_->Stop();
  ASSERT_TRUE(held->WaitDone());
  EXPECT_EQ(held->last(), "NETWORK_ERROR: Shutdown");
  ASSERT_TRUE(WaitUntil([&] { return OpenConnections() == 0; }));
  std::shared_ptr<CallOutcome> after = Echo("after");
  ASSERT_TRUE(after->WaitDone());
  EXPECT_EQ(after->last().rfind("NETWORK_ERROR: Connection pool of echo@", 0), 0u) << after->last();
}

// Runs `hook` once inside the next plain send made on this thread (the
// transport's mutex free there).
class SendWindow {
 public:
  explicit SendWindow(std::function<void()> hook) : hook_(std::move(hook)) {
    TransportAsioImplementation::send_window_hook_for_testing = [this] {
      if (std::this_thread::get_id() != caller_ || entered_.exchange(true)) return;
      hook_();
    };
  }
  ~SendWindow() { TransportAsioImplementation::send_window_hook_for_testing = nullptr; }
  SendWindow(const SendWindow&) = delete;
  SendWindow& operator=(const SendWindow&) = delete;
  bool entered() const { return entered_.load(); }

 private:
  const std::function<void()> hook_;
  const std::thread::id caller_ = std::this_thread::get_id();
  std::atomic<bool> entered_{false};
};

// While a caller's send runs, the worker reads and completes another
// call's answer: the send holds no lock the reading chain needs.
TEST_F(MultiCoreClientTest, AnAnswerIsCompletedWhileACallerSends) {
  ASSERT_TRUE(Echo("before")->WaitDone());
  std::shared_ptr<CallOutcome> held = Call(Target(), kHeldInterface, "held");
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 2; }));
  bool completed_meanwhile = false;
  std::shared_ptr<CallOutcome> sent;
  {
    SendWindow window([&] {
      server_.ReleaseHeldResponses();
      completed_meanwhile = held->WaitDone();
    });
    sent = Echo("sent meanwhile");
    ASSERT_TRUE(window.entered()) << "the caller did not write its request";
  }
  EXPECT_TRUE(completed_meanwhile);
  EXPECT_EQ(held->events(), std::vector<std::string>{"finish:held"});
  ASSERT_TRUE(sent->WaitDone());
  EXPECT_EQ(sent->events(), std::vector<std::string>{"finish:sent meanwhile"});
}

// Stop while a caller's send runs: the connection is shut down under the
// send (its descriptor stays open until the send is done, then the sender
// closes it), and the request fails once, after the send.
TEST_F(MultiCoreClientTest, StopWhileACallerSendsFailsItsRequestOnceAfterTheSend) {
  ASSERT_TRUE(Echo("before")->WaitDone());
  std::thread stopper;
  bool shut_meanwhile = false;
  std::shared_ptr<CallOutcome> sent;
  {
    SendWindow window([&] {
      stopper = std::thread([&] { client_->Stop(); });
      // The server sees the shutdown while the send still holds the socket.
      shut_meanwhile = WaitUntil([&] { return OpenConnections() == 0; });
    });
    sent = Echo("sent while stopping");
    ASSERT_TRUE(window.entered()) << "the caller did not write its request";
  }
  stopper.join();
  EXPECT_TRUE(shut_meanwhile);
  ASSERT_TRUE(sent->WaitDone());
  const std::vector<std::string> events = sent->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "NETWORK_ERROR: Closed during send");
  // Nothing of the stopped send reached the server.
  EXPECT_EQ(server_.request_count(), 1u);
}

// Many callers send on one connection at once: the server gets every
// request once, each caller's in the order it sent them, and every call
// completes once.
TEST_F(MultiCoreClientTest, ManyCallersOnOneConnectionKeepTheirOrder) {
  ASSERT_TRUE(Echo("before")->WaitDone());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20;
  std::vector<std::vector<std::shared_ptr<CallOutcome>>> outcomes(kThreads);
  std::vector<std::thread> threads;
  Mutex mutex;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto outcome = std::make_shared<CallOutcome>();
        echotest::EchoRequest message;
        message.set_payload("t" + std::to_string(t) + "-" + std::to_string(i));
        uint32_t call_id = 0;
        {
          MutexLock lock(&mutex);
          call_id = next_call_id_++;
        }
        // Data large enough that a send may not go out whole.
        BufferView view = GetBufferPool()->AllocateView(100'000);
        std::memset(view.get(), 'a' + t, 100'000);
        std::vector<BufferView> views;
        views.push_back(std::move(view));
        ClientRequestData data(testcluster::EchoService::kInterfaceId, 1, call_id, call_id,
                               nullptr, &message, std::move(views), 0, false, 0);
        ASSERT_TRUE(data.SerializeToInternalBuffer());
        client_->SendRequest(std::make_shared<ClientRequest>(
            Target(), call_id, 0, false, data.GetSendBuffers(), 30000, outcome.get(), nullptr));
        outcomes[t].push_back(std::move(outcome));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(outcomes[t][i]->WaitDone());
      EXPECT_EQ(outcomes[t][i]->events(),
                std::vector<std::string>{"finish:t" + std::to_string(t) + "-" + std::to_string(i)});
      EXPECT_EQ(outcomes[t][i]->data(), std::string(100'000, static_cast<char>('a' + t)));
    }
  }
  const std::vector<testcluster::ReceivedRequest> received = server_.requests();
  ASSERT_EQ(received.size(), 1u + kThreads * kPerThread);
  std::vector<int> next(kThreads, 0);
  std::set<uint64_t> connections;
  for (size_t i = 1; i < received.size(); ++i) {
    connections.insert(received[i].connection_id);
    echotest::EchoRequest message;
    ASSERT_TRUE(message.ParseFromString(received[i].message));
    const std::string& payload = message.payload();
    const int t = payload[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << payload;
    EXPECT_EQ(payload, "t" + std::to_string(t) + "-" + std::to_string(next[t])) << i;
    ++next[t];
    EXPECT_EQ(received[i].data_size, 100'000u) << payload;
  }
  EXPECT_EQ(connections.size(), 1u);
}

// A caller that waits for its call as RpcControl::Wait does: it reads the
// connection itself whenever it can take the reader role.
class MultiCoreWaitingCallerTest : public MultiCoreClientTest {
 protected:
  void TearDown() override {
    server_.ReleaseHeldResponses();
    if (caller_.joinable()) caller_.join();
    MultiCoreClientTest::TearDown();
  }

  // Reads for `request` on a thread of its own until its outcome's word
  // moves; returns once that thread holds the connection's reader role.
  void ReadAsCaller(std::shared_ptr<ClientRequest> request, CallOutcome* outcome) {
    const int64_t before = TransportAsioImplementation::CallersReadingNow();
    caller_ = std::thread([this, request, outcome] {
      caller_id_ = std::this_thread::get_id();
      const uint32_t seen = outcome->word.load();
      while (outcome->word.load() == seen) {
        if (!request->ReadForWaiter(&outcome->word, seen, 10'000)) std::this_thread::yield();
      }
    });
    ASSERT_TRUE(WaitUntil(
        [&] { return TransportAsioImplementation::CallersReadingNow() == before + 1; }));
  }

  // "text inline=<0|1> from_server=<0|1>" per completion.
  static std::vector<std::string> Described(CallOutcome& outcome) {
    std::vector<std::string> described;
    const std::vector<std::string> events = outcome.events();
    const std::vector<CallOutcome::Arrival> arrivals = outcome.arrivals();
    for (size_t i = 0; i < events.size() && i < arrivals.size(); ++i) {
      described.push_back(events[i] + " inline=" + std::to_string(arrivals[i].complete_inline) +
                          " from_server=" + std::to_string(arrivals[i].from_server));
    }
    return described;
  }

  std::thread caller_;
  std::atomic<std::thread::id> caller_id_;
};

// While a caller reads for its own call, everything else the connection
// brings arrives: a keep-alive, another call's interim responses and final
// answer, a server's error answer and an answer under a call id nobody
// holds.  Each completes once, on the caller's thread, with the flags and
// texts the I/O thread gives it (the same calls read by the I/O thread are
// the reference); the caller's own answer, larger than a read chunk, comes
// whole.  Then the I/O thread reads again.
TEST_F(MultiCoreWaitingCallerTest, TheReadingCallerCompletesEveryAnswerAsTheIoThreadWould) {
  server_.SetKeepAlivePeriod(std::chrono::milliseconds(5));
  struct Run {
    std::vector<std::string> mine, stream, error;
    std::vector<CallOutcome::Arrival> arrivals;
  };
  auto run = [&](bool caller_reads) {
    Run result;
    EXPECT_TRUE(Echo("connected")->WaitDone());
    const size_t at_server = server_.request_count();
    std::shared_ptr<ClientRequest> request;
    std::shared_ptr<CallOutcome> mine =
        Call(Target(), kHeldInterface, "large", 0, "", 30000, &request);
    EXPECT_TRUE(WaitUntil([&] { return server_.request_count() == at_server + 1; }));
    if (caller_reads) ReadAsCaller(request, mine.get());

    const int64_t keep_alives = client_metrics::keep_alive_received.Value();
    EXPECT_TRUE(
        WaitUntil([&] { return client_metrics::keep_alive_received.Value() > keep_alives; }));
    // Answered whole while the caller's own answer is still held: nothing
    // of it can come after the caller has its answer and stops reading.
    std::shared_ptr<CallOutcome> stream = Call(Target(), kHeldInterface, "stream-unheld");
    EXPECT_TRUE(stream->WaitDone());
    std::shared_ptr<CallOutcome> error = Call(Target(), kHeldInterface, "error");
    EXPECT_TRUE(error->WaitDone());
    const int64_t dropped = client_metrics::unknown_request_probably_cancelled.Value();
    server_.AddCallFault({.kind = testcluster::FaultKind::kUnknownCallId,
                          .interface_id = testcluster::EchoService::kInterfaceId});
    std::shared_ptr<CallOutcome> lost = Echo("lost");
    EXPECT_TRUE(WaitUntil(
        [&] { return client_metrics::unknown_request_probably_cancelled.Value() == dropped + 1; }));
    EXPECT_EQ(TransportAsioImplementation::CallersReadingNow(), caller_reads ? 1 : 0);

    server_.ReleaseHeldResponses();
    EXPECT_TRUE(mine->WaitDone());
    if (caller_reads) caller_.join();
    EXPECT_EQ(TransportAsioImplementation::CallersReadingNow(), 0);
    EXPECT_TRUE(mine->data() == LargeData());
    EXPECT_FALSE(lost->done());
    result.mine = Described(*mine);
    result.stream = Described(*stream);
    result.error = Described(*error);
    for (const std::shared_ptr<CallOutcome>& outcome : {stream, error, mine}) {
      for (const CallOutcome::Arrival& arrival : outcome->arrivals()) {
        result.arrivals.push_back(arrival);
      }
    }
    return result;
  };
  const Run by_io_thread = run(false);
  const Run by_caller = run(true);

  EXPECT_EQ(by_io_thread.mine, (std::vector<std::string>{"finish:large inline=1 from_server=0"}));
  EXPECT_EQ(by_io_thread.stream,
            (std::vector<std::string>{"interim:one inline=1 from_server=0",
                                      "interim:two inline=1 from_server=0",
                                      "interim:three inline=1 from_server=0",
                                      "finish:stream-unheld inline=1 from_server=0"}));
  ASSERT_EQ(by_io_thread.error.size(), 1u);
  EXPECT_THAT(by_io_thread.error[0], ::testing::StartsWith("ERRNO: no such file"));
  EXPECT_THAT(by_io_thread.error[0], ::testing::EndsWith(" inline=1 from_server=1"));
  EXPECT_EQ(by_caller.mine, by_io_thread.mine);
  EXPECT_EQ(by_caller.stream, by_io_thread.stream);
  EXPECT_EQ(by_caller.error, by_io_thread.error);
  for (const CallOutcome::Arrival& arrival : by_io_thread.arrivals) {
    EXPECT_NE(arrival.thread, std::this_thread::get_id());
  }
  for (const CallOutcome::Arrival& arrival : by_caller.arrivals) {
    EXPECT_EQ(arrival.thread, caller_id_.load());
  }
  // The role was given back: the I/O thread reads the next answer.
  std::shared_ptr<CallOutcome> after = Echo("after");
  ASSERT_TRUE(after->WaitDone());
  EXPECT_EQ(after->last(), "finish:after");
  EXPECT_NE(after->arrivals()[0].thread, caller_id_.load());
}

// Holds the delivery of its first interim answer until released, and notes
// whether the call ended while that delivery still ran.
class HeldInterimOutcome : public CallOutcome {
 public:
  void OnInterimResponse(BufferView header, BufferView message, BufferView data,
                         bool complete_inline) override {
    {
      std::unique_lock lock(held_mutex_);
      if (!held_once_) {
        held_once_ = true;
        in_interim_ = true;
        held_changed_.notify_all();
        held_changed_.wait(lock, [&] { return released_; });
        in_interim_ = false;
      }
    }
    CallOutcome::OnInterimResponse(std::move(header), std::move(message), std::move(data),
                                   complete_inline);
  }
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool complete_inline,
               bool from_server) override {
    {
      std::lock_guard lock(held_mutex_);
      ended_during_interim_ = ended_during_interim_ || in_interim_;
    }
    CallOutcome::OnError(error, complete_inline, from_server);
  }
  bool WaitUntilInInterim() {
    std::unique_lock lock(held_mutex_);
    return held_changed_.wait_for(lock, std::chrono::seconds(30), [&] { return in_interim_; });
  }
  void Release() {
    std::lock_guard lock(held_mutex_);
    released_ = true;
    held_changed_.notify_all();
  }
  bool ended_during_interim() {
    std::lock_guard lock(held_mutex_);
    return ended_during_interim_;
  }

 private:
  std::mutex held_mutex_;
  std::condition_variable held_changed_;
  bool held_once_ = false;
  bool in_interim_ = false;
  bool released_ = false;
  bool ended_during_interim_ = false;
};

// A reading caller delivers another call's interim answers on its own
// thread; a cancel of that call on the I/O worker meanwhile ends it only
// once those deliveries have returned: the call's callbacks never overlap,
// nothing comes after its end, and it ends once.
TEST_F(MultiCoreWaitingCallerTest, ACancelDuringAnInterimDeliveryEndsTheCallAfterIt) {
  ASSERT_TRUE(Echo("connected")->WaitDone());
  const size_t at_server = server_.request_count();
  std::shared_ptr<ClientRequest> mine_request;
  std::shared_ptr<CallOutcome> mine =
      Call(Target(), kHeldInterface, "mine", 0, "", 30000, &mine_request);
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == at_server + 1; }));
  ReadAsCaller(mine_request, mine.get());
  // A call whose end shows that the worker ran what was posted before.
  std::shared_ptr<ClientRequest> marker_request;
  std::shared_ptr<CallOutcome> marker =
      Call(Target(), kHeldInterface, "marker", 0, "", 30000, &marker_request);
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == at_server + 2; }));

  // "stream": three interim answers, the final one held.
  auto streamed = std::make_shared<HeldInterimOutcome>();
  echotest::EchoRequest message;
  message.set_payload("stream");
  const uint32_t call_id = next_call_id_++;
  ClientRequestData request_data(kHeldInterface, kHeldProc, call_id, call_id, nullptr, &message,
                                 {}, 0, false, 0);
  ASSERT_TRUE(request_data.SerializeToInternalBuffer());
  auto request = std::make_shared<ClientRequest>(Target(), call_id, 0, false,
                                                 request_data.GetSendBuffers(), 30000,
                                                 streamed.get(), nullptr);
  client_->SendRequest(request);
  ASSERT_TRUE(streamed->WaitUntilInInterim());
  request->Cancel();
  marker_request->Cancel();
  ASSERT_TRUE(marker->WaitDone());
  EXPECT_EQ(marker->last(), "CANCELLED: Request was canceled by user");
  // The cancel has run; the call has not ended under its interim delivery.
  EXPECT_FALSE(streamed->done());
  streamed->Release();
  ASSERT_TRUE(streamed->WaitDone());
  EXPECT_FALSE(streamed->ended_during_interim());
  const std::vector<std::string> events = streamed->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "interim:one");
  // Its end comes last, once (the interim answers read after the cancel
  // are a cancelled call's).
  EXPECT_EQ(events.back(), "CANCELLED: Request was canceled by user");
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& event) { return event.starts_with("CANCELLED"); }),
            1);
  // All on the reading caller's thread: the end of the last delivery ran
  // the cancel's failure.
  for (const CallOutcome::Arrival& arrival : streamed->arrivals()) {
    EXPECT_EQ(arrival.thread, caller_id_.load());
  }

  server_.ReleaseHeldResponses();
  ASSERT_TRUE(mine->WaitDone());
  caller_.join();
  EXPECT_EQ(streamed->events().size(), events.size());
  ASSERT_TRUE(Echo("after")->WaitDone());
}

// The voluntary context switches so far of this process's threads whose
// names start with `prefix`.
int64_t VoluntarySwitchesOfThreads(const std::string& prefix) {
  int64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    if (!std::getline(comm, thread_name) || !thread_name.starts_with(prefix)) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// While it lives, the I/O workers' keep-alive timers tick once an hour: the
// wake-ups a test counts are then its calls' own, however long a loaded
// machine makes it run (at a tick a second, three seconds of a slowed run
// gave two workers six).
class QuietKeepAliveTimers {
 public:
  QuietKeepAliveTimers() { SetKeepAlivePeriodForTesting(std::chrono::hours(1)); }
  ~QuietKeepAliveTimers() { SetKeepAlivePeriodForTesting(std::nullopt); }
  QuietKeepAliveTimers(const QuietKeepAliveTimers&) = delete;
  QuietKeepAliveTimers& operator=(const QuietKeepAliveTimers&) = delete;
};

// Answers that arrive while their callers read for themselves wake those
// callers alone: the I/O workers sleep through a run of answers that each
// take several receives.  Each answer is held at the server until its
// caller holds the reader role, and only the time from its release to its
// completion counts.
TEST_F(MultiCoreWaitingCallerTest, TheIoWorkersSleepWhileCallersReadTheirAnswers) {
  const QuietKeepAliveTimers quiet;
  MakeClient("asio", /*check_period_s=*/600);
  ASSERT_TRUE(Echo("connected")->WaitDone());
  constexpr int kCalls = 20;
  int64_t worker_switches = 0;
  for (int i = 0; i < kCalls; ++i) {
    const size_t at_server = server_.request_count();
    std::shared_ptr<ClientRequest> request;
    std::shared_ptr<CallOutcome> mine =
        Call(Target(), kHeldInterface, "large", 0, "", 30000, &request);
    ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == at_server + 1; }));
    ReadAsCaller(request, mine.get());
    const int64_t before = VoluntarySwitchesOfThreads("V-asio-");
    server_.ReleaseHeldResponses();
    caller_.join();
    worker_switches += VoluntarySwitchesOfThreads("V-asio-") - before;
    ASSERT_EQ(mine->last(), "finish:large");
    EXPECT_TRUE(mine->data() == LargeData());
    EXPECT_EQ(mine->arrivals()[0].thread, caller_id_.load());
  }
  // A worker woken for each answer would count one a call or more; a
  // worker still finishing the call before may fall asleep inside a window.
  EXPECT_LT(worker_switches, kCalls / 2);
}

// Reads for `request` on this thread, as RpcControl::Wait does, until its
// outcome's word has moved from `seen`.
void ReadUntilDone(ClientRequest& request, CallOutcome& outcome, uint32_t seen) {
  while (outcome.word.load() == seen) {
    if (!request.ReadForWaiter(&outcome.word, seen, 100)) std::this_thread::yield();
  }
}

// A caller that waits for its call writes it and only then comes to read;
// the server's thread, woken by the write, often answers in between.  The
// answer waits for that caller and wakes no I/O worker, which sleeps
// through the whole call; the caller then completes it itself.
TEST_F(MultiCoreWaitingCallerTest, AnAnswerArrivingBeforeItsWaitingSenderReadsWakesNobody) {
  const QuietKeepAliveTimers quiet;
  MakeClient("asio", /*check_period_s=*/600);
  ASSERT_TRUE(Echo("connected")->WaitDone());
  const std::string data(48'000, 'w');
  constexpr int kCalls = 10;
  int64_t worker_switches = 0;
  for (int i = 0; i < kCalls; ++i) {
    sender_waits_ = true;
    const int64_t before = VoluntarySwitchesOfThreads("V-asio-");
    std::shared_ptr<ClientRequest> request;
    // Written on this thread: the connection is connected and idle.
    std::shared_ptr<CallOutcome> mine =
        Call(Target(), testcluster::EchoService::kInterfaceId, "early", 0, data, 30000, &request);
    sender_waits_ = false;
    // The whole answer is in this end's receive queue before anyone reads
    // (or, read by a worker, it completed the call).
    ASSERT_TRUE(WaitUntil([&] {
      return mine->done() || testing_support::ReceiveQueueBytes(server_.endpoint().port) >
                                 static_cast<int64_t>(data.size());
    }));
    worker_switches += VoluntarySwitchesOfThreads("V-asio-") - before;
    ASSERT_FALSE(mine->done());
    ReadUntilDone(*request, *mine, 0);
    ASSERT_TRUE(mine->WaitDone());
    EXPECT_EQ(mine->events(), std::vector<std::string>{"finish:early"});
    EXPECT_TRUE(mine->data() == data);
    EXPECT_EQ(mine->arrivals()[0].thread, std::this_thread::get_id());
  }
  // A worker woken for each answer would count one a call or more; a
  // worker still finishing the call before may fall asleep inside a window.
  EXPECT_LT(worker_switches, kCalls / 2);
  // Nothing stays held: the I/O thread reads the next answer.
  std::shared_ptr<CallOutcome> after = Echo("after");
  ASSERT_TRUE(after->WaitDone());
  EXPECT_NE(after->arrivals()[0].thread, std::this_thread::get_id());
}

// An answer left to its waiting sender is not lost when that sender is
// late or never comes: another call written on the connection, the
// periodic check, a cancel, a time-out, the server's close and a stop each
// still end the call exactly once, with the text the I/O thread gives it,
// and the connection (or a new one) serves the next call.
TEST_F(MultiCoreWaitingCallerTest, AnAnswerLeftToALateSenderStillEndsItsCallOnce) {
  enum class End { kOtherCall, kPeriodicCheck, kCancelled, kTimedOut, kServerCloses, kClientStops };
  struct Case {
    const char* name;
    End end;
    // The answer is in the receive queue before the event (otherwise held
    // at the server).
    bool answered;
    // The sender reads once the event happened; otherwise nobody reads for
    // it.
    bool sender_reads;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"another call is written", End::kOtherCall, true, false, "finish:late-unheld"},
      {"the periodic check", End::kPeriodicCheck, true, false, "finish:late-unheld"},
      {"a cancel", End::kCancelled, true, false, "CANCELLED: Request was canceled by user"},
      {"a time-out", End::kTimedOut, false, false, "NETWORK_ERROR: Request timed out"},
      {"the server closes", End::kServerCloses, false, true, "NETWORK_ERROR: Connection failed"},
      {"the client stops", End::kClientStops, true, true, "NETWORK_ERROR: Shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool checks = c.end == End::kPeriodicCheck || c.end == End::kTimedOut;
    MakeClient("asio", /*check_period_s=*/checks ? 1 : 600);
    ASSERT_TRUE(Echo("connected")->WaitDone());
    const int64_t dropped = client_metrics::unknown_request_probably_cancelled.Value();
    const size_t at_server = server_.request_count();
    sender_waits_ = true;
    std::shared_ptr<ClientRequest> request;
    std::shared_ptr<CallOutcome> mine =
        Call(Target(), kHeldInterface, c.answered ? "late-unheld" : "late", 0, "",
             c.end == End::kTimedOut ? 1000 : 30000, &request);
    sender_waits_ = false;
    ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == at_server + 1; }));
    if (c.answered) {
      ASSERT_TRUE(WaitUntil([&] {
        return mine->done() || testing_support::ReceiveQueueBytes(server_.endpoint().port) > 0;
      }));
      ASSERT_FALSE(mine->done());
    }
    std::shared_ptr<CallOutcome> other;
    switch (c.end) {
      case End::kOtherCall:
        // Nobody waits for it on a thread of its own.
        other = Echo("other");
        ASSERT_TRUE(other->WaitDone());
        EXPECT_EQ(other->events(), std::vector<std::string>{"finish:other"});
        break;
      case End::kCancelled:
        request->Cancel();
        break;
      case End::kServerCloses:
        server_.CloseConnections();
        break;
      case End::kClientStops:
        client_->Stop();
        break;
      case End::kPeriodicCheck:
      case End::kTimedOut:
        break;
    }
    if (c.sender_reads) ReadUntilDone(*request, *mine, 0);
    ASSERT_TRUE(mine->WaitDone());
    EXPECT_EQ(mine->events(), std::vector<std::string>{c.event});
    if (!c.sender_reads) {
      EXPECT_NE(mine->arrivals()[0].thread, std::this_thread::get_id());
    }
    if (c.end == End::kCancelled) {
      // The late answer is read and dropped as a cancelled call's.
      EXPECT_TRUE(WaitUntil(
          [&] { return client_metrics::unknown_request_probably_cancelled.Value() == dropped + 1; }));
    }
    // Not after a reset, whose reconnect waits for its back-off.
    if (c.end == End::kOtherCall || c.end == End::kPeriodicCheck || c.end == End::kCancelled) {
      std::shared_ptr<CallOutcome> next = Echo("next");
      ASSERT_TRUE(next->WaitDone());
      EXPECT_EQ(next->events(), std::vector<std::string>{"finish:next"});
    }
    EXPECT_EQ(mine->events().size(), 1u);
    server_.ReleaseHeldResponses();
  }
}

// A server streams thousands of records back to back, most of them larger
// than a read chunk, while a caller reads for itself on a thread with a
// small stack: the caller handles one record after the other without its
// stack growing with their number, and every record reaches its call
// once, in order.
TEST_F(MultiCoreWaitingCallerTest, AStreamOfRecordsBackToBackIsReadWithoutTheStackGrowing) {
  testing_support::ScopedTunable chunk("transport_asio_chunk_read_size", "4096");
  constexpr uint32_t kStreamInterface = 99078;
  constexpr int kRecords = 4000;
  server_.Register(kStreamInterface, 1, [](const testcluster::Request&) {
    const size_t sizes[] = {4200, 10, 9000, 0, 4097, 70'000, 5000, 1};
    testcluster::Response response;
    for (int k = 0; k < kRecords; ++k) {
      response.interim_messages.push_back(
          InterimOf("i" + std::to_string(k) + " " + std::string(sizes[k % 8], 'p')));
    }
    echotest::EchoResponse reply;
    reply.set_payload("streamed");
    response.message = reply.SerializeAsString();
    return response;
  });
  ASSERT_TRUE(Echo("connected")->WaitDone());
  std::shared_ptr<ClientRequest> request;
  std::shared_ptr<CallOutcome> mine = Call(Target(), kHeldInterface, "mine", 0, "", 60000, &request);
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 2; }));
  const int64_t before = TransportAsioImplementation::CallersReadingNow();
  std::atomic<std::thread::id> reader;
  testing_support::SmallStackThread caller(512 * 1024, [&] {
    reader = std::this_thread::get_id();
    const uint32_t seen = mine->word.load();
    while (mine->word.load() == seen) {
      if (!request->ReadForWaiter(&mine->word, seen, 30'000)) std::this_thread::yield();
    }
  });
  ASSERT_TRUE(caller.started());
  ASSERT_TRUE(WaitUntil(
      [&] { return TransportAsioImplementation::CallersReadingNow() == before + 1; }));

  std::shared_ptr<CallOutcome> stream = Call(Target(), kStreamInterface, "stream", 0, "", 60000);
  ASSERT_TRUE(stream->WaitDone());
  std::vector<std::string> expected;
  for (int k = 0; k < kRecords; ++k) expected.push_back("interim:i" + std::to_string(k));
  expected.push_back("finish:streamed");
  std::vector<std::string> events = stream->events();
  for (std::string& event : events) event = event.substr(0, event.find(' '));
  EXPECT_EQ(events, expected);
  // Read by the caller, which still holds the reader role.
  EXPECT_EQ(stream->arrivals().back().thread, reader.load());

  server_.ReleaseHeldResponses();
  caller.Join();
  EXPECT_EQ(mine->events(), std::vector<std::string>{"finish:mine"});
  EXPECT_EQ(mine->arrivals()[0].thread, reader.load());
  EXPECT_TRUE(Echo("after")->WaitDone());
}

// What ends a call while its caller reads for it (its connection reset by
// the server, also in the middle of a record, the client stopped, or the
// call cancelled): it fails once, with the text the I/O thread would give,
// and so does every other call the failure ends.
TEST_F(MultiCoreWaitingCallerTest, ACallEndedUnderTheReadingCallerFailsOnceWithItsText) {
  enum class End { kServerCloses, kCutRecord, kClientStops, kCancelled };
  struct Case {
    const char* name;
    End end;
    std::string text;
    // The failure ends the connection's other calls too.
    bool ends_others;
  };
  const std::vector<Case> cases = {
      {"the server closes the connection", End::kServerCloses, "NETWORK_ERROR: Connection failed",
       true},
      {"the server closes in the middle of a record", End::kCutRecord,
       "NETWORK_ERROR: Connection failed", true},
      {"the client stops", End::kClientStops, "NETWORK_ERROR: Shutdown", true},
      // An I/O thread fails it at once (not at the periodic check) and
      // wakes the reader; the connection lives on.
      {"the call is cancelled", End::kCancelled, "CANCELLED: Request was canceled by user", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient("asio", /*check_period_s=*/600);
    ASSERT_TRUE(Echo("connected")->WaitDone());
    const size_t at_server = server_.request_count();
    std::shared_ptr<CallOutcome> other = Call(Target(), kHeldInterface, "other");
    std::shared_ptr<ClientRequest> request;
    std::shared_ptr<CallOutcome> mine =
        Call(Target(), kHeldInterface, "mine", 0, "", 30000, &request);
    ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == at_server + 2; }));
    ReadAsCaller(request, mine.get());
    std::shared_ptr<CallOutcome> cut;
    switch (c.end) {
      case End::kServerCloses:
        server_.CloseConnections();
        break;
      case End::kCutRecord:
        server_.AddCallFault({.kind = testcluster::FaultKind::kCloseMidRecord,
                              .interface_id = testcluster::EchoService::kInterfaceId});
        cut = Echo("cut");
        break;
      case End::kClientStops:
        client_->Stop();
        break;
      case End::kCancelled:
        request->Cancel();
        break;
    }
    caller_.join();
    EXPECT_EQ(TransportAsioImplementation::CallersReadingNow(), 0);
    EXPECT_EQ(mine->events(), std::vector<std::string>{c.text});
    if (c.end == End::kServerCloses || c.end == End::kCutRecord) {
      // The reader met the end and failed the calls itself.
      EXPECT_EQ(mine->arrivals()[0].thread, caller_id_.load());
    }
    if (cut != nullptr) {
      ASSERT_TRUE(cut->WaitDone());
      EXPECT_EQ(cut->events(), std::vector<std::string>{c.text});
    }
    if (c.ends_others) {
      ASSERT_TRUE(other->WaitDone());
      EXPECT_EQ(other->events(), std::vector<std::string>{c.text});
    } else {
      EXPECT_FALSE(other->done());
      server_.ReleaseHeldResponses();
      ASSERT_TRUE(other->WaitDone());
      EXPECT_EQ(other->events(), std::vector<std::string>{"finish:other"});
      EXPECT_NE(other->arrivals()[0].thread, caller_id_.load());
    }
    EXPECT_EQ(mine->events().size(), 1u);
    server_.ReleaseHeldResponses();
  }
}

// A cancel ends its call at once on both backends (the periodic check
// comes only every ten minutes here), on an I/O thread rather than the
// cancelling one; the late answer is dropped as a cancelled call's and the
// connection serves the next call.
TEST_F(MultiCoreClientTest, ACancelEndsItsCallAtOnceAndItsLateAnswerIsDropped) {
  for (const std::string backend : {"asio", "dummy"}) {
    SCOPED_TRACE(backend);
    MakeClient(backend, /*check_period_s=*/600);
    ASSERT_TRUE(Echo("connected")->WaitDone());
    const size_t at_server = server_.request_count();
    const int64_t cancelled = client_metrics::cancelled_requests.Value();
    const int64_t dropped = client_metrics::unknown_request_probably_cancelled.Value();
    std::shared_ptr<ClientRequest> request;
    std::shared_ptr<CallOutcome> held = Call(Target(), kHeldInterface, "held", 0, "", 30000, &request);
    ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == at_server + 1; }));
    request->Cancel();
    ASSERT_TRUE(held->WaitDone());
    EXPECT_EQ(held->events(), std::vector<std::string>{"CANCELLED: Request was canceled by user"});
    EXPECT_NE(held->arrivals()[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(held->arrivals()[0].from_server);
    EXPECT_EQ(client_metrics::cancelled_requests.Value() - cancelled, 1);
    server_.ReleaseHeldResponses();
    EXPECT_TRUE(WaitUntil(
        [&] { return client_metrics::unknown_request_probably_cancelled.Value() == dropped + 1; }));
    EXPECT_TRUE(Echo("after")->WaitDone());
    EXPECT_EQ(held->events().size(), 1u);
    EXPECT_EQ(OpenConnections(), 1u);
    // A call the stop ended: a cancel afterwards finds nothing to end.
    std::shared_ptr<ClientRequest> stopped;
    std::shared_ptr<CallOutcome> in_flight =
        Call(Target(), kHeldInterface, "stopped", 0, "", 30000, &stopped);
    ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == at_server + 3; }));
    client_->Stop();
    ASSERT_TRUE(in_flight->WaitDone());
    stopped->Cancel();
    EXPECT_EQ(in_flight->events(), std::vector<std::string>{"NETWORK_ERROR: Shutdown"});
    server_.ReleaseHeldResponses();
  }
}

// A cancel of a call that waits for its connection's connect ends it at
// once, on an I/O thread, with the text of every other cancel, and the call
// is never written: once the connect goes through, the connection carries
// the call queued behind it and a later one, in order, and not the
// cancelled one.
TEST_F(MultiCoreClientTest, ACancelEndsACallWaitingForTheConnectAtOnceAndItIsNeverWritten) {
  for (const std::string backend : {"asio", "dummy"}) {
    SCOPED_TRACE(backend);
    MakeClient(backend, /*check_period_s=*/600);
    testing_support::HeldConnectListener listener;
    const TargetDescriptor held = Target(listener.port());
    const int64_t cancelled = client_metrics::cancelled_requests.Value();
    std::shared_ptr<ClientRequest> request;
    std::shared_ptr<CallOutcome> waiting = Call(held, testcluster::EchoService::kInterfaceId,
                                                "cancelled-while-connecting", 0, "", 30000,
                                                &request);
    std::shared_ptr<CallOutcome> behind =
        Call(held, testcluster::EchoService::kInterfaceId, "queued-behind-it");
    request->Cancel();
    ASSERT_TRUE(waiting->WaitDone());
    EXPECT_EQ(waiting->events(),
              std::vector<std::string>{"CANCELLED: Request was canceled by user"});
    EXPECT_NE(waiting->arrivals()[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(waiting->arrivals()[0].from_server);
    EXPECT_EQ(client_metrics::cancelled_requests.Value() - cancelled, 1);
    // The connect is still held: the call behind it waits on.
    EXPECT_FALSE(behind->done());

    listener.Release();
    const int connection = listener.Accept();
    std::shared_ptr<CallOutcome> after =
        Call(held, testcluster::EchoService::kInterfaceId, "written-after");
    std::string received;
    char buffer[4096];
    while (received.find("written-after") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
      ASSERT_GT(got, 0) << "the connection ended before the later call arrived";
      received.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(received.find("cancelled-while-connecting"), std::string::npos);
    ASSERT_NE(received.find("queued-behind-it"), std::string::npos);
    EXPECT_LT(received.find("queued-behind-it"), received.find("written-after"));
    client_->Stop();
    EXPECT_EQ(behind->events(), std::vector<std::string>{"NETWORK_ERROR: Shutdown"});
    EXPECT_EQ(waiting->events().size(), 1u);
  }
}

// A cancel and the answer released at the same moment on two threads: the
// call completes once, either way.
TEST_F(MultiCoreClientTest, ACancelRacingTheAnswerCompletesTheCallOnce) {
  MakeClient("asio", /*check_period_s=*/600);
  ASSERT_TRUE(Echo("connected")->WaitDone());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const size_t at_server = server_.request_count();
    std::shared_ptr<ClientRequest> request;
    std::shared_ptr<CallOutcome> raced = Call(Target(), kHeldInterface, "raced", 0, "", 30000, &request);
    ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == at_server + 1; }));
    std::latch start(2);
    std::thread canceller([&] {
      start.arrive_and_wait();
      request->Cancel();
    });
    start.arrive_and_wait();
    server_.ReleaseHeldResponses();
    canceller.join();
    ASSERT_TRUE(raced->WaitDone());
    // Whatever came second has been handled once the next call is back.
    ASSERT_TRUE(Echo("next")->WaitDone());
    const std::vector<std::string> events = raced->events();
    ASSERT_EQ(events.size(), 1u);
    if (events[0] != "finish:raced") {
      EXPECT_EQ(events[0], "CANCELLED: Request was canceled by user");
    }
  }
  EXPECT_EQ(OpenConnections(), 1u);
}

}  // namespace
}  // namespace velmora::rpc
