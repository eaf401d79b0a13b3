#include "rpc/rpc_channel_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "net/global_buffer_pool.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/ssl_options.h"
#include "rpc/rpc_control.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "rpc/rpc_channel.h"
#include "tests/cluster/test_channel.h"
#include "threads/rpc_mode.h"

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
