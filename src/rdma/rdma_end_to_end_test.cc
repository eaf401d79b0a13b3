// Calls through a channel factory to an "rdma:" target, over the queue-pair
// client, transport and server on the fake verbs, against the test
// cluster's in-process RDMA endpoint: echo and storage calls, the "/verbs"
// page and the connection metrics, and the faults users rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "net/multi_client.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair_client_holder.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_status_page.h"
#include "rdma/rdma_support.h"
#include "rdma/verbs_contexts.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rdma_endpoint.h"
#include "tests/cluster/rpc_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/queue_pair_doubles.h"
#include "tests/support/scoped_tunable.h"
#include "time/clock.h"

namespace velmora::rdma {
namespace {

using testcluster::RdmaEndpoint;
using testcluster::RdmaFault;
using testcluster::RpcServer;

int EndToEndPool() {
  InstallRdmaSupport();
  return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
}

int64_t CounterValue(const char* name) { return MetricByName<CounterMetric>(name)->Value(); }

// The client's factory over the process's test contexts, with completion
// threads, and the endpoint serving the echo double over RDMA.
class RdmaEndToEndTest : public ::testing::Test {
 protected:
  RdmaEndToEndTest() {
    factory_ = RpcChannelFactory::CreateWithResolver(
        "rdma_e2e", {2, 600}, rpc::RPCOptions(), nullptr,
        std::make_shared<DirectOnlyTargetResolver>(), /*create_completion_handler_executor=*/true);
    factory_->Start();
  }
  ~RdmaEndToEndTest() override {
    if (factory_ != nullptr) StopClient();
  }

  void StopClient() {
    factory_->Shutdown();
    factory_.reset();
  }

  QueuePairClientHolder* holder() const {
    return dynamic_cast<QueuePairClientHolder*>(factory_->qp_client_holder());
  }

  std::unique_ptr<echotest::EchoService> Stub(const rpc::RPCOptions* options = nullptr) {
    return std::make_unique<echotest::EchoService>(
        options == nullptr ? factory_->CreateChannel({endpoint_.target()})
                           : factory_->CreateChannel({endpoint_.target()}, *options));
  }

  // One echoMessage call; the payload it came back with, or the error text.
  std::string Echo(echotest::EchoService* stub, const std::string& payload) {
    echotest::EchoRequest request;
    request.set_payload(payload);
    echotest::EchoResponse response;
    RpcControl control;
    stub->echoMessage(&control, &request, &response);
    try {
      control.Wait();
    } catch (const std::exception&) {
      return "error: " + control.error().error_message();
    }
    return response.payload();
  }

  // Requests the endpoint's server saw over queue pairs.
  size_t RdmaRequests() const {
    size_t count = 0;
    for (const testcluster::ReceivedRequest& request : server_.requests()) {
      count += request.connection_id == RpcServer::kForeignConnectionId ? 1 : 0;
    }
    return count;
  }

  ScopedGlobalBufferPool pool_{EndToEndPool()};
  // One queue-pair client: every call of a key shares one connection.
  testing_support::ScopedTunable queue_pair_clients_{"multiclient_nr_queue_pair_clients", "1"};
  RpcServer server_;
  testcluster::EchoService echo_{&server_};
  RdmaEndpoint endpoint_{&server_};
  std::unique_ptr<RpcChannelFactory> factory_;
};

TEST_F(RdmaEndToEndTest, EchoCallsTravelOverQueuePairs) {
  const int64_t attempts = CounterValue("/rpc_client/rdma/connection_attempts");
  const int64_t established = CounterValue("/rpc_client/rdma/connection_established");
  auto stub = Stub();
  const std::string payload = testing_support::Pattern(100, 3);
  EXPECT_EQ(Echo(stub.get(), payload), payload);
  EXPECT_EQ(Echo(stub.get(), "again"), "again");
  EXPECT_EQ(RdmaRequests(), 2u);
  EXPECT_EQ(endpoint_.connects(), 1);
  EXPECT_EQ(CounterValue("/rpc_client/rdma/connection_attempts"), attempts + 1);
  EXPECT_EQ(CounterValue("/rpc_client/rdma/connection_established"), established + 1);
  // The client's connected queue pair is on "/verbs".
  const std::string page = QueuePairStatusPage::GetInstance().GetHtmlBody("");
  EXPECT_NE(page.find("type=client state=RTS"), std::string::npos) << page;
  StopClient();
}

}  // namespace
}  // namespace velmora::rdma
