// Calls of generated stubs through the client's channels to targets over
// RDMA ("rdma:" targets, and names the resolver answers with an RDMA
// endpoint), over the queue-pair client, transport and server on the fake
// verbs, against the test cluster's in-process RDMA endpoint: echo and
// storage calls, "/verbs" and the connection metrics, and the faults users
// rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "metrics/counter_metrics.h"
#include "metrics/metric_registry.h"
#include "net/global_buffer_pool.h"
#include "net/rpc_client.h"
#include "rdma/completion_handler.h"
#include "rdma/mock_ibverbs.h"
#include "rdma/queue_pair_client_holder.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_status_page.h"
#include "rdma/rdma_support.h"
#include "rdma/verbs_contexts.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rdma_endpoint.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/hand_built_requests.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/text_pattern.h"
#include "tests/support/wait_until.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"

namespace velmora::rdma {
namespace {

using testcluster::RdmaEndpoint;
using testcluster::RdmaFault;
using testcluster::RpcServer;
using testcluster::TestChannel;
using testcluster::TestChannelOptions;

int EndToEndPool() {
  InstallRdmaSupport();
  return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
}

int64_t EndToEndCounter(const char* name) { return MetricByName<CounterMetric>(name)->Value(); }

// Samples of the connect latency histogram.
int64_t ConnectLatencySamples() {
  return SampleCount(MetricByName<LatencyHistogramMetric>("/rpc_client/rdma/connect_latency"));
}

TestChannelOptions RetryingOptions(int32_t request_timeout_s = 20) {
  TestChannelOptions options;
  options.attempts = TestChannelOptions::Attempts::kRetryContext;
  options.rpc.retry_mode = kForever;
  options.rpc.max_attempts = 5;
  options.rpc.retry_delay_s = 1;
  options.rpc.request_timeout_s = request_timeout_s;
  return options;
}

// The echo double served over RDMA by the endpoint, and the client's
// channels (TestChannel with RDMA) to it: as "rdma:<address>" and as the
// name "echo", which the resolver answers with the RDMA endpoint.
class RdmaEndToEndTest : public ::testing::Test {
 protected:
  ~RdmaEndToEndTest() override { StopClient(); }

  void StartClient(TestChannelOptions options = {}) {
    options.rdma = true;
    options.names = {{"echo", endpoint_.endpoint()}};
    channels_ = std::make_unique<TestChannel>(std::move(options));
    holder_ = dynamic_cast<QueuePairClientHolder*>(channels_->factory()->qp_client_holder());
    ASSERT_NE(holder_, nullptr);
  }

  void StopClient() {
    if (channels_ == nullptr) return;
    channels_->Shutdown();
    // Nothing of the client is left in its repository.
    EXPECT_TRUE(holder_->repository()->empty());
    channels_.reset();
  }

  std::unique_ptr<echotest::EchoService> Stub(const std::string& target, int32_t timeout_s = 0) {
    return std::make_unique<echotest::EchoService>(channels_->CreateChannel({target}, timeout_s));
  }

  // One echoMessage call: the payload it came back with, or "error: " and
  // the error's type and text.
  static std::string Echo(echotest::EchoService* stub, const std::string& payload) {
    echotest::EchoRequest request;
    request.set_payload(payload);
    echotest::EchoResponse response;
    RpcControl control;
    stub->echoMessage(&control, &request, &response);
    try {
      control.Wait();
    } catch (const std::exception&) {
      const pbrpc::RPCHeader_ErrorResponse error = control.error();
      return "error: " + pbrpc::ErrorType_Name(error.error_type()) + " " + error.error_message();
    }
    return response.payload();
  }

  // Requests the echo double saw over queue pairs.
  size_t RdmaRequests() const {
    size_t count = 0;
    for (const testcluster::ReceivedRequest& request : server_.requests()) {
      count += request.connection_id == RpcServer::kForeignConnectionId ? 1 : 0;
    }
    return count;
  }

  ScopedGlobalBufferPool pool_{EndToEndPool()};
  // One queue-pair client: the calls of one key share one connection.
  testing_support::ScopedTunable queue_pair_clients_{"multiclient_nr_queue_pair_clients", "1"};
  RpcServer server_;
  testcluster::EchoService echo_{&server_};
  RdmaEndpoint endpoint_{&server_};
  std::unique_ptr<TestChannel> channels_;
  QueuePairClientHolder* holder_ = nullptr;
};

TEST_F(RdmaEndToEndTest, EchoCallsTravelOverQueuePairsAndCountTheirConnections) {
  StartClient();
  const int64_t attempts = EndToEndCounter("/rpc_client/rdma/connection_attempts");
  const int64_t established = EndToEndCounter("/rpc_client/rdma/connection_established");
  const int64_t latencies = ConnectLatencySamples();
  const std::string payload = testing_support::Pattern(100, 3);
  for (const std::string& target : {endpoint_.target(), std::string("echo")}) {
    SCOPED_TRACE(target);
    auto stub = Stub(target);
    EXPECT_EQ(Echo(stub.get(), payload), payload);
    EXPECT_EQ(Echo(stub.get(), "again"), "again");
  }
  EXPECT_EQ(RdmaRequests(), 4u);
  // One connection per rpc target, each made once.
  EXPECT_EQ(endpoint_.connects(), 2);
  EXPECT_EQ(EndToEndCounter("/rpc_client/rdma/connection_attempts"), attempts + 2);
  EXPECT_EQ(EndToEndCounter("/rpc_client/rdma/connection_established"), established + 2);
  EXPECT_EQ(ConnectLatencySamples(), latencies + 2);
  // The client's connected queue pair is on "/verbs".
  const std::string page = QueuePairStatusPage::GetInstance().GetHtmlBody("");
  EXPECT_NE(page.find("type=client state=RTS"), std::string::npos) << page;
}

// The answers of one connection arrive on several completion threads at
// once, and the handle completes each call once.
TEST_F(RdmaEndToEndTest, ManyCallsInFlightOnOneConnectionAllComplete) {
  StartClient();
  auto stub = Stub(endpoint_.target());
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int thread = 0; thread < 8; ++thread) {
    callers.emplace_back([&, thread] {
      for (int i = 0; i < 16; ++i) {
        const std::string payload = std::to_string(thread) + "/" + std::to_string(i);
        if (Echo(stub.get(), payload) == payload) answered.fetch_add(1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), 128);
  EXPECT_EQ(endpoint_.connects(), 1);
}

TEST_F(RdmaEndToEndTest, AMebibyteTravelsBothWays) {
  StartClient();
  auto stub = Stub(endpoint_.target());
  const std::string bytes = testing_support::Pattern(1 << 20, 5);
  BufferView data = GetBufferPool()->AllocateView(1 << 20);
  data.CopyIn(Range(0, 1 << 20), bytes.data());
  echotest::EchoRequest request;
  request.set_payload("big");
  echotest::EchoResponse response;
  RpcControl control;
  stub->echo(&control, &request, &response, {data}, 1 << 20);
  control.Wait();
  EXPECT_EQ(response.request_data_size(), 1 << 20);
  EXPECT_TRUE(testing_support::SameBytes(testing_support::Text(control.data()), bytes));
  EXPECT_EQ(RdmaRequests(), 1u);
}

TEST_F(RdmaEndToEndTest, AStorageWriteReadsBack) {
  testcluster::StorageCluster cluster(testcluster::StorageCluster::Options{.device_ids = {1}});
  RdmaEndpoint device(cluster.device(1).server());
  TestChannelOptions options;
  options.rdma = true;
  options.names = {{testcluster::StorageDeviceTarget(1), device.endpoint()}};
  TestChannel channels(std::move(options));
  testcluster::StripeFixture::Options stripe_options;
  stripe_options.replica_set.set_version(1);
  stripe_options.replica_set.add_device_id(1);
  stripe_options.capability.set_global_file_id("rdma-file");
  testcluster::StripeFixture stripe(&channels, std::move(stripe_options));
  const std::string bytes = testing_support::Pattern(64 * 1024, 9);
  stripe.Write(0, 0, bytes);
  EXPECT_TRUE(testing_support::SameBytes(stripe.Read(0, 0, 64 * 1024).data, bytes));
  size_t over_rdma = 0;
  for (const testcluster::ReceivedRequest& request : cluster.device(1).server()->requests()) {
    over_rdma += request.connection_id == RpcServer::kForeignConnectionId ? 1 : 0;
  }
  EXPECT_EQ(over_rdma, 2u);
  channels.Shutdown();
}

// A connect answered with an error, a refusal (the empty address) or no
// address at all fails the attempt with the transport's text and counts
// nothing as established; the next connect succeeds.  The first call is
// put on the new connection's queue while its connect waits for its (held)
// answer, so that the connect's failure is the call's own: a call that came
// only after the failed attempt would be failed as waiting to reconnect.
TEST_F(RdmaEndToEndTest, AFailedConnectFailsTheCallAndTheNextConnectSucceeds) {
  StartClient();
  struct Case {
    RdmaFault fault;
    const char* text;
    const char* warning;
  };
  const Case cases[] = {
      {RdmaFault::kConnectError, RdmaEndpoint::kConnectErrorText,
       "qp=[0-9]+: Server-side connect failed: .*connect refused by the test"},
      {RdmaFault::kConnectRefused, "Client-side connect failed, see log",
       "qp=[0-9]+: Client-side connect failed\\s*$"},
      {RdmaFault::kConnectWithoutAddress, "Client-side connect failed, see log",
       "qp=[0-9]+: Client-side connect failed\\s*$"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.text);
    {
      ScopedLogCapture capture;
      endpoint_.AddFault(test_case.fault);
      const int64_t established = EndToEndCounter("/rpc_client/rdma/connection_established");
      const int64_t accepted = endpoint_.connects();
      const int64_t connect_calls = endpoint_.connect_calls();
      auto stub = Stub(endpoint_.target());
      endpoint_.HoldConnectAnswers(true);
      echotest::EchoRequest request;
      request.set_payload("x");
      echotest::EchoResponse response;
      RpcControl control;
      std::atomic<bool> done{false};
      control.SetCallback([&done] { done.store(true); });
      // Returns once the call is on the connection's queue.
      stub->echoMessage(&control, &request, &response);
      EXPECT_TRUE(WaitUntil([&] { return endpoint_.connect_calls() > connect_calls; }));
      endpoint_.HoldConnectAnswers(false);
      server_.ReleaseHeldResponses();
      if (!WaitUntil([&] { return done.load(); })) {
        ADD_FAILURE() << "the call did not end";
        control.CancelAndWait();
      }
      const pbrpc::RPCHeader_ErrorResponse error = control.error();
      EXPECT_EQ(error.error_type(), pbrpc::NETWORK_ERROR);
      EXPECT_THAT(error.error_message(), ::testing::HasSubstr(test_case.text));
      int warnings = 0;
      for (const std::string& line : capture.lines()) {
        warnings += testing_support::SearchPattern(line, test_case.warning) ? 1 : 0;
      }
      EXPECT_EQ(warnings, 1);
      // The handle reconnects after its back-off (at once when the failed
      // attempt is older than that); then calls go through.
      std::string outcome;
      const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
      while ((outcome = Echo(stub.get(), "y")) != "y" && GetClock()->GetSteadyCoarseTimeMs() < end_ms) {
        SleepForMilliseconds(20);
      }
      EXPECT_EQ(outcome, "y");
      // Only the successful connect counts, and only it was accepted.
      EXPECT_EQ(EndToEndCounter("/rpc_client/rdma/connection_established"), established + 1);
      EXPECT_EQ(endpoint_.connects(), accepted + 1);
    }
    // A fresh client per case: its first connect meets the fault.
    StopClient();
    StartClient();
  }
}

TEST_F(RdmaEndToEndTest, AQueuePairInErrorMidCallResetsAndTheCallIsRetried) {
  StartClient(RetryingOptions());
  auto stub = Stub(endpoint_.target());
  ASSERT_EQ(Echo(stub.get(), "first"), "first");
  endpoint_.AddFault(RdmaFault::kClientQueuePairError);
  EXPECT_EQ(Echo(stub.get(), "retried"), "retried");
  EXPECT_EQ(RdmaRequests(), 3u);
  EXPECT_EQ(endpoint_.connects(), 2) << "reconnected";
}

TEST_F(RdmaEndToEndTest, LostCompletionEventsDelayACallByAboutASecond) {
  StartClient();
  auto stub = Stub(endpoint_.target());
  ASSERT_EQ(Echo(stub.get(), "first"), "first");
  fake_verbs::LoseCompletionEvents(
      holder_->completion_handler()->GetCompletionQueue(ContextId(VerbsContexts::kTestContextId)), 4);
  endpoint_.LoseCompletionEvents(4);
  const int64_t start_ms = GetClock()->GetSteadyCoarseTimeMs();
  EXPECT_EQ(Echo(stub.get(), "late"), "late");
  EXPECT_LT(GetClock()->GetSteadyCoarseTimeMs() - start_ms, 8'000);
}

// An answer that never comes (lost, or its server queue pair closed in
// its place) fails the call by its time-out, as over TCP; with retries the
// call goes through on the reset connection.
TEST_F(RdmaEndToEndTest, AnAnswerThatNeverComesTimesOutAndIsRetried) {
  for (const RdmaFault fault : {RdmaFault::kLostAnswer, RdmaFault::kCloseMidCall}) {
    SCOPED_TRACE(static_cast<int>(fault));
    {
      StartClient();
      auto stub = Stub(endpoint_.target(), /*timeout_s=*/1);
      endpoint_.AddFault(fault);
      EXPECT_EQ(Echo(stub.get(), "lost"), "error: NETWORK_ERROR Request timed out");
    }
    StopClient();
    {
      StartClient(RetryingOptions(/*request_timeout_s=*/1));
      auto stub = Stub(endpoint_.target());
      endpoint_.AddFault(fault);
      EXPECT_EQ(Echo(stub.get(), "again"), "again");
    }
    StopClient();
  }
}

// Whoever keeps the old set-up alive past its factory (here a channel; a
// late completion or a retry does the same for a moment), the factory's
// stop ends its completion threads and their metrics, so a factory of the
// same name starts beside it and works; the old channel's late call fails
// cleanly and the old set-up goes with it.
TEST_F(RdmaEndToEndTest, AFactoryOfTheSameNameStartsWhileTheOldSetUpIsStillHeld) {
  const std::string queue_time = "/threadpool/testcluster_rdma_completion_handler/task_queue_time";
  StartClient();
  auto old_stub = Stub(endpoint_.target());
  ASSERT_EQ(Echo(old_stub.get(), "old"), "old");
  QueuePairClientHolder* old_holder = holder_;
  StopClient();
  EXPECT_EQ(old_holder->completion_handler_executor(), nullptr);
  EXPECT_EQ(MetricRegistry::Get().GetMetrics().count(queue_time), 0u) << "gone with the stop";
  StartClient();
  ASSERT_NE(holder_, old_holder);
  ASSERT_NE(holder_->completion_handler_executor(), nullptr);
  EXPECT_EQ(MetricRegistry::Get().GetMetrics().count(queue_time), 1u);
  auto stub = Stub(endpoint_.target());
  EXPECT_EQ(Echo(stub.get(), "new"), "new");
  // The old queue-pair client is stopped: it places no request.
  EXPECT_THAT(Echo(old_stub.get(), "late"), ::testing::StartsWith("error: NETWORK_ERROR Could not connect"));
  old_stub.reset();
  EXPECT_EQ(Echo(stub.get(), "still"), "still");
}

// The interleaving of the fault: the answer to a queue pair's connect RPC
// runs on the shared callback pool and keeps the connect call's channel,
// and with it the factory's client and RDMA set-up, until it has run.
// Held back there past the factory's stop, it does not keep a factory of
// the same name from starting, and it ends cleanly when it runs.
TEST_F(RdmaEndToEndTest, AConnectAnswerRunAfterTheStopKeepsTheOldSetUpHarmlessly) {
  auto* callbacks = dynamic_cast<ThreadPoolExecutor*>(GetRpcCallbackExecutor());
  ASSERT_NE(callbacks, nullptr);
  StartClient();
  std::weak_ptr<rpc::QueuePairClientSupport> old_set_up = holder_->client_support();
  // Every callback thread waits until released (also when an assertion
  // ends the test early).
  std::atomic<int32_t> waiting{0};
  std::atomic<bool> released{false};
  struct Release {
    std::atomic<bool>* released;
    ~Release() { released->store(true); }
  } release{&released};
  for (int32_t i = 0; i < callbacks->GetNumThreads(); ++i) {
    callbacks->Add("held", [&waiting, &released] {
      waiting.fetch_add(1);
      while (!released.load()) SleepForMilliseconds(1);
    });
  }
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  while (waiting.load() < callbacks->GetNumThreads() && GetClock()->GetSteadyCoarseTimeMs() < end_ms) {
    SleepForMilliseconds(1);
  }
  ASSERT_EQ(waiting.load(), callbacks->GetNumThreads());
  // A request without a channel of its own: only the connect call holds one.
  echotest::EchoRequest request;
  request.set_payload("held");
  const rpc::TargetDescriptor target("127.0.0.1", server_.endpoint().port, "echo", false, true);
  testing_support::HandBuiltCall call(target, 2000, 0, /*is_fifo=*/false, testcluster::EchoService::kInterfaceId,
                                      testcluster::EchoService::kEchoMessageProcId, request.SerializeAsString());
  channels_->client()->SendRequest(call.request());
  while (endpoint_.connects() < 1 && GetClock()->GetSteadyCoarseTimeMs() < end_ms) SleepForMilliseconds(1);
  ASSERT_EQ(endpoint_.connects(), 1);
  StopClient();
  EXPECT_NE(call.Wait(), "");
  EXPECT_FALSE(old_set_up.expired()) << "kept by the connect answer";
  StartClient();
  released.store(true);
  callbacks->WaitForIdle();
  EXPECT_TRUE(old_set_up.expired());
  auto stub = Stub(endpoint_.target());
  EXPECT_EQ(Echo(stub.get(), "new"), "new");
}

// A dead peer is noticed at the next send: the connection resets, which
// fails the call in flight, and reconnecting finds the port closed.
TEST_F(RdmaEndToEndTest, ADeadPeerFailsCallsInFlightAndNewConnects) {
  StartClient();
  auto stub = Stub(endpoint_.target());
  ASSERT_EQ(Echo(stub.get(), "alive"), "alive");
  endpoint_.AddFault(RdmaFault::kLostAnswer);
  echotest::EchoRequest request;
  request.set_payload("in flight");
  echotest::EchoResponse response;
  RpcControl control;
  stub->echoMessage(&control, &request, &response);
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  while (endpoint_.requests_routed() < 2 && GetClock()->GetSteadyCoarseTimeMs() < end_ms) {
    SleepForMilliseconds(5);
  }
  ASSERT_EQ(endpoint_.requests_routed(), 2);
  endpoint_.Die();
  EXPECT_THAT(Echo(stub.get(), "after"), ::testing::StartsWith("error: NETWORK_ERROR"));
  EXPECT_ANY_THROW(control.Wait());
  EXPECT_EQ(control.error().error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_THAT(Echo(stub.get(), "new"), ::testing::StartsWith("error: NETWORK_ERROR"));
  StopClient();
}

TEST_F(RdmaEndToEndTest, ConcurrentCallsOfOneFifoKeyArriveInOrder) {
  StartClient();
  const rpc::TargetDescriptor target("127.0.0.1", server_.endpoint().port, "echo", false, true);
  std::vector<std::unique_ptr<testing_support::HandBuiltCall>> calls;
  echotest::EchoRequest request;
  request.set_payload("fifo");
  for (uint32_t call_id = 1000; call_id < 1032; ++call_id) {
    calls.push_back(std::make_unique<testing_support::HandBuiltCall>(
        target, call_id, 0, /*is_fifo=*/true, testcluster::EchoService::kInterfaceId,
        testcluster::EchoService::kEchoMessageProcId, request.SerializeAsString()));
    channels_->client()->SendRequest(calls.back()->request());
  }
  for (const auto& call : calls) EXPECT_EQ(call->Wait(), "");
  std::vector<uint32_t> arrived;
  for (const testcluster::ReceivedRequest& received : server_.requests()) {
    if (received.interface_id == testcluster::EchoService::kInterfaceId) arrived.push_back(received.call_id);
  }
  std::vector<uint32_t> sent;
  for (uint32_t call_id = 1000; call_id < 1032; ++call_id) sent.push_back(call_id);
  EXPECT_EQ(arrived, sent);
}

}  // namespace
}  // namespace velmora::rdma
