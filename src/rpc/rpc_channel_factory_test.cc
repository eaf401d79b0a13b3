#include "rpc/rpc_channel_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "net/global_buffer_pool.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/ssl_options.h"
#include "net/rpc_client_metrics.h"
#include "net/transport_asio_implementation.h"
#include "rpc/rpc_control.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "rpc/rpc_channel.h"
#include "tests/cluster/test_channel.h"
#include "threads/rpc_mode.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"

namespace velmora {
namespace {

// A factory with the caller's options over the test channel's raw network,
// not started.
testcluster::TestChannelOptions UnstartedFactory(const rpc::RPCOptions& options,
                                                 std::shared_ptr<rpc::SSLOptions> ssl) {
  return {.attempts = testcluster::TestChannelOptions::Attempts::kRetryContext,
          .rpc = options,
          .network = testcluster::TestChannelOptions::Network::kRaw,
          .ssl = std::move(ssl),
          .start = false};
}

TEST(RpcChannelFactoryTest, TlsMaterialMakesChannelsEncryptByDefault) {
  struct TlsCase {
    bool ssl_enabled;
    bool options_tls;
    bool channel_tls;
  };
  for (const TlsCase& c : {TlsCase{true, false, true}, TlsCase{false, false, false},
                           TlsCase{false, true, true}}) {
    SCOPED_TRACE(std::to_string(c.ssl_enabled) + std::to_string(c.options_tls));
    rpc::RPCOptions options;
    options.tls = c.options_tls;
    auto ssl = std::make_shared<rpc::SSLOptions>(c.ssl_enabled, "", "", "", "", "", "", "", "", "",
                                                  "", false);
    testcluster::TestChannel channels(UnstartedFactory(options, ssl));
    RpcChannelFactory* factory = channels.factory();
    EXPECT_EQ(factory->rpc_options().tls, c.channel_tls);
    auto channel = factory->CreateChannel({"direct:127.0.0.1:1"}, factory->rpc_options());
    EXPECT_EQ(channel->rpc_options().tls, c.channel_tls);
  }
}

TEST(RpcChannelFactoryTest, StartMakesANamedRetryModeProcessWideAndStartsTheClient) {
  SetRpcRetryMode(kUndefined);
  {
    testcluster::TestChannel channels(UnstartedFactory(rpc::RPCOptions(), nullptr));
    EXPECT_FALSE(channels.network_started());
    channels.factory()->Start();
    EXPECT_TRUE(channels.network_started());
    // Mode 0 leaves the process-wide mode as it was.
    EXPECT_EQ(GetCurrentRpcRetryMode(), kForever);
    channels.factory()->Shutdown();
    // A stopped client refuses requests.
    EXPECT_THROW(channels.client()->SendRequest(nullptr), ClientStoppedException);
  }
  rpc::RPCOptions options;
  options.retry_mode = kInteractive;
  testcluster::TestChannel channels(UnstartedFactory(options, nullptr));
  channels.factory()->Start();
  EXPECT_EQ(GetCurrentRpcRetryMode(), kInteractive);
  channels.factory()->Shutdown();
  SetRpcRetryMode(kUndefined);
}

TEST(RpcChannelFactoryTest, ChannelsAreClonedWithTheirTargetsAndOptions) {
  rpc::RPCOptions options;
  options.retry_delay_s = 3;
  testcluster::TestChannel channels(UnstartedFactory(options, nullptr));
  auto channel = channels.factory()->CreateChannel({"direct:127.0.0.1:1", "direct:127.0.0.1:2"});
  auto clone = channel->Clone();
  EXPECT_EQ(clone->GetNumberOfTargets(), 2);
  EXPECT_EQ(dynamic_cast<rpc::RpcChannel*>(clone.get())->rpc_options().retry_delay_s, 3);
}

// Both network clients carry calls: the multi-client by default, the
// multi-core client (whose per-target pools the channel sends on directly)
// with "new_net_client".
TEST(RpcChannelFactoryTest, CallsGoThroughEitherNetworkClient) {
  for (const bool new_net_client : {false, true}) {
    SCOPED_TRACE(new_net_client);
    ScopedGlobalBufferPool buffer_pool(ScopedGlobalBufferPool::kHeapAllocator);
    testcluster::RpcServer server;
    testcluster::EchoService echo(&server);
    ASSERT_TRUE(new_net_client ? EnableFeature("new_net_client") : DisableFeature("new_net_client"));
    auto factory = RpcChannelFactory::CreateStandalone({2, 600}, rpc::RPCOptions(), nullptr);
    ASSERT_TRUE(DisableFeature("new_net_client"));
    EXPECT_EQ(factory->name(), "standalone_client");
    if (new_net_client) {
      ASSERT_NE(dynamic_cast<rpc::MultiCoreClient*>(factory->client()), nullptr);
    } else {
      ASSERT_NE(dynamic_cast<rpc::MultiClient*>(factory->client()), nullptr);
    }
    factory->Start();
    {
      echotest::EchoService stub(factory->CreateChannel({"direct:" + server.endpoint().ToString()}));
      for (int i = 0; i < 3; ++i) {
        echotest::EchoRequest request;
        request.set_payload("pooled " + std::to_string(i));
        echotest::EchoResponse response;
        RpcControl control;
        stub.echoMessage(&control, &request, &response);
        control.Wait();
        EXPECT_EQ(response.payload(), "pooled " + std::to_string(i));
      }
    }
    factory->Shutdown();
    EXPECT_EQ(server.request_count(), 3U);
  }
}

// The multi-core client completes a successful call on the thread that
// read its answer, callback included; that thread may be a caller waiting
// for a call of its own that reads the connection itself.  A callback run
// there that makes a synchronous call on the same connection gets its
// answer at once, not when that call times out or the wait's periodic check
// comes: with the callback's answer alone in its receive, with another
// call's answer right behind it in the same write (the callback runs once
// both are handled), and with the callback's call queued behind another
// thread's write (it has no table entry yet when its wait begins).
TEST(RpcChannelFactoryTest, ACallbackRunByAReadingCallerMayWaitForACallOnTheSameConnection) {
  enum class Case { kAlone, kAnotherAnswerBehind, kQueuedBehindAWrite };
  ScopedGlobalBufferPool buffer_pool(ScopedGlobalBufferPool::kHeapAllocator);
  testcluster::RpcServer server;
  // "wait" is answered when the test ends its stream, payloads that start
  // with "held" when the test releases held answers (those released
  // together leave in one write), "gate" once the test opens the server's
  // gate (the server's one thread waits there and reads nothing
  // meanwhile), a large payload with "large", the rest at once with
  // themselves.
  std::mutex stream_mutex;
  std::shared_ptr<testcluster::HeldCall> stream;
  Gate* server_gate = nullptr;
  server.Register(testcluster::EchoService::kInterfaceId, testcluster::EchoService::kEchoMessageProcId,
                  [&](const testcluster::Request& request) {
                    echotest::EchoRequest asked;
                    EXPECT_TRUE(asked.ParseFromArray(request.message.data(),
                                                     static_cast<int>(request.message.size())));
                    echotest::EchoResponse answer;
                    answer.set_payload(asked.payload().size() > 100 ? "large" : asked.payload());
                    testcluster::Response response = testcluster::Response::Of(answer);
                    response.hold_final = asked.payload().starts_with("held");
                    Gate* gate = nullptr;
                    {
                      std::lock_guard lock(stream_mutex);
                      if (asked.payload() == "wait") response.stream = stream;
                      if (asked.payload() == "gate") gate = server_gate;
                    }
                    if (gate != nullptr) gate->Wait();
                    return response;
                  });
  ASSERT_TRUE(EnableFeature("new_net_client"));
  rpc::RPCOptions options;
  // A call held up behind the callback fails after this, once: the test
  // fails instead of hanging.
  options.request_timeout_s = 30;
  options.max_attempts = 1;
  auto factory = RpcChannelFactory::CreateStandalone({2, 600}, options, nullptr);
  ASSERT_TRUE(DisableFeature("new_net_client"));
  ASSERT_NE(dynamic_cast<rpc::MultiCoreClient*>(factory->client()), nullptr);
  factory->Start();
  echotest::EchoService stub(factory->CreateChannel({"direct:" + server.endpoint().ToString()}));
  auto call = [&stub](const std::string& payload) {
    echotest::EchoRequest request;
    request.set_payload(payload);
    echotest::EchoResponse response;
    RpcControl control;
    stub.echoMessage(&control, &request, &response);
    try {
      control.Wait();
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
    return response.payload();
  };
  ASSERT_EQ(call("connected"), "connected");
  auto* blocked_waiting = MetricByName<GaugeMetric>("/rpc/blocked_waiting_for_rpc");

  for (const Case c : {Case::kAlone, Case::kAnotherAnswerBehind, Case::kQueuedBehindAWrite}) {
    SCOPED_TRACE(static_cast<int>(c));
    // The waiting caller: its answer comes last, so it reads on throughout.
    Gate gate;
    {
      std::lock_guard lock(stream_mutex);
      stream = std::make_shared<testcluster::HeldCall>();
      server_gate = &gate;
    }
    const int64_t readers_before = rpc::TransportAsioImplementation::CallersReadingNow();
    const size_t at_server = server.request_count();
    std::atomic<std::thread::id> waiter_id;
    std::string waiter_answer;
    std::thread waiter([&] {
      waiter_id = std::this_thread::get_id();
      waiter_answer = call("wait");
    });
    ASSERT_TRUE(WaitUntil([&] {
      return server.request_count() == at_server + 1 &&
             rpc::TransportAsioImplementation::CallersReadingNow() == readers_before + 1;
    }));

    // A call with a callback: the waiter reads its answer and runs the
    // callback, which calls again and waits.
    const std::string payload = c == Case::kAnotherAnswerBehind ? "held-outer" : "outer";
    Gate proceed;
    std::atomic<bool> callback_started{false};
    std::atomic<bool> callback_done{false};
    std::atomic<std::thread::id> callback_id;
    std::string callback_answer;
    std::string nested_answer;
    echotest::EchoRequest request;
    request.set_payload(payload);
    echotest::EchoResponse response;
    RpcControl control;
    control.SetCallback([&] {
      callback_id = std::this_thread::get_id();
      if (control.ParseResponse(&response)) callback_answer = response.payload();
      callback_started = true;
      if (c == Case::kQueuedBehindAWrite) proceed.Wait();
      nested_answer = call("nested");
      callback_done = true;
    });
    auto start = std::chrono::steady_clock::now();
    stub.echoMessage(&control, &request, &response);
    std::vector<std::thread> others;
    std::string other_answers[2];
    if (c == Case::kAnotherAnswerBehind) {
      // Its answer is released with the callback's and follows it.
      ASSERT_TRUE(WaitUntil([&] { return server.request_count() == at_server + 2; }));
      others.emplace_back([&] { other_answers[0] = call("held-behind"); });
      ASSERT_TRUE(WaitUntil([&] { return server.request_count() == at_server + 3; }));
      server.ReleaseHeldResponses();
    }
    if (c == Case::kQueuedBehindAWrite) {
      ASSERT_TRUE(WaitUntil([&] { return callback_started.load(); }));
      // The server stops reading, and another caller starts a write larger
      // than the socket's buffers: it holds the connection's sending until
      // the server reads again.
      const int64_t waiting = blocked_waiting->Value();
      others.emplace_back([&] { other_answers[0] = call("gate"); });
      ASSERT_TRUE(WaitUntil([&] {
        return server.request_count() == at_server + 3 && blocked_waiting->Value() == waiting + 1;
      }));
      const int64_t in_flight = rpc::client_metrics::rpcs_in_flight.Value();
      others.emplace_back([&] { other_answers[1] = call(std::string(16 << 20, 'x')); });
      ASSERT_TRUE(
          WaitUntil([&] { return rpc::client_metrics::rpcs_in_flight.Value() == in_flight + 1; }));
      // The callback's call queues behind that write and its caller waits.
      const int64_t queued = rpc::client_metrics::rpcs_ready_for_send.Value();
      proceed.Open();
      ASSERT_TRUE(WaitUntil([&] {
        return rpc::client_metrics::rpcs_ready_for_send.Value() == queued + 1 &&
               blocked_waiting->Value() == waiting + 2;
      }));
      start = std::chrono::steady_clock::now();
      gate.Open();
    }
    EXPECT_TRUE(WaitUntil([&] { return callback_done.load(); }, std::chrono::seconds(60)));
    // Well before a waiting caller's periodic check (2 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(callback_id.load(), waiter_id.load());
    EXPECT_EQ(callback_answer, payload);
    EXPECT_EQ(nested_answer, "nested");
    for (std::thread& other : others) other.join();
    if (c == Case::kAnotherAnswerBehind) {
      EXPECT_EQ(other_answers[0], "held-behind");
    }
    if (c == Case::kQueuedBehindAWrite) {
      EXPECT_EQ(other_answers[0], "gate");
      EXPECT_EQ(other_answers[1], "large");
    }

    echotest::EchoResponse last;
    last.set_payload("wait");
    EXPECT_TRUE(stream->Finish(testcluster::Response::Of(last)));
    waiter.join();
    EXPECT_EQ(waiter_answer, "wait");
    // The role was given back: the I/O thread reads the next answer.
    EXPECT_EQ(rpc::TransportAsioImplementation::CallersReadingNow(), readers_before);
    EXPECT_EQ(call("after"), "after");
    std::lock_guard lock(stream_mutex);
    server_gate = nullptr;
  }
  factory->Shutdown();
}

TEST(RpcChannelFactoryDeathTest, AFactoryIsShutDownBeforeItGoes) {
  EXPECT_DEATH(
      {
        auto factory = RpcChannelFactory::CreateStandalone({2, 600}, rpc::RPCOptions(), nullptr);
        factory->Start();
        factory.reset();
      },
      "shut down before it is destroyed");
}

}  // namespace
}  // namespace velmora
