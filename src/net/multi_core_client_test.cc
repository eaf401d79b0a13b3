// The multi-core client end to end against the test cluster: round trips on
// both transport backends, the encryption rule, a second connection for
// the 101st outstanding request, the reconnect back-off against a closed
// port, a reply on the wrong connection, streaming responses in order (and
// spared by the time-out sweep), and Stop.

#include "net/multi_core_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/connection_handle.h"
#include "net/global_buffer_pool.h"
#include "net/rpc_client_metrics.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "testing/EchoTest.pb.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "tests/support/closed_port.h"
#include "tests/support/log_capture.h"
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
  void Finish(BufferView, BufferView message, BufferView data, bool) override {
    echotest::EchoResponse response;
    EXPECT_TRUE(response.ParseFromArray(message.get() + 6, static_cast<int>(message.size() - 6)));
    MutexLock lock(&mutex_);
    events_.push_back("finish:" + response.payload());
    data_.assign(data.get(), static_cast<size_t>(data.size()));
    done_ = true;
  }
  void OnInterimResponse(BufferView, BufferView message, BufferView, bool) override {
    echotest::EchoResponse response;
    EXPECT_TRUE(response.ParseFromArray(message.get() + 6, static_cast<int>(message.size() - 6)));
    MutexLock lock(&mutex_);
    events_.push_back("interim:" + response.payload());
  }
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool, bool) override {
    MutexLock lock(&mutex_);
    events_.push_back(pbrpc::ErrorType_Name(error.error_type()) + ": " + error.error_message());
    done_ = true;
  }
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
  std::vector<std::string> events_ GUARDED_BY(mutex_);
  std::string data_ GUARDED_BY(mutex_);
  bool done_ GUARDED_BY(mutex_) = false;
};


class MultiCoreClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Register(kHeldInterface, kHeldProc, [](const testcluster::Request& request) {
      echotest::EchoRequest in;
      in.ParseFromArray(request.message.data(), static_cast<int>(request.message.size()));
      echotest::EchoResponse out;
      out.set_payload(in.payload());
      testcluster::Response response = testcluster::Response::Of(out);
      if (in.payload().starts_with("stream")) {
        response.interim_messages = {InterimOf("one"), InterimOf("two"), InterimOf("three")};
      }
      response.hold_final = true;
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

  void MakeClient(const std::string& backend) {
    if (client_ != nullptr) client_->Stop();
    client_ = std::make_unique<MultiCoreClient>(10, 10, 60, nullptr, backend, 2);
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

}  // namespace
}  // namespace velmora::rpc
