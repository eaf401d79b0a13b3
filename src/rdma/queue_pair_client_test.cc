// The queue-pair client on the set-up of a channel factory with RDMA, with
// requests built by hand (their keys chosen by the test), against the test
// cluster's in-process RDMA endpoint: one connection per key, Stop and what
// comes after it, idle connections under the fake clock, and the
// multi-client's choice among its queue-pair clients.
#include "rdma/queue_pair_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection_handle.h"
#include "net/global_buffer_pool.h"
#include "net/multi_client.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair_client_holder.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/rdma_support.h"
#include "rdma/verbs_contexts.h"
#include "testing/EchoTest.pb.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rdma_endpoint.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/hand_built_requests.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "time/clock.h"

namespace velmora::rdma {
namespace {

using testing_support::HandBuiltCall;

int ClientTestPool() {
  InstallRdmaSupport();
  return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
}

int64_t ClientQueuePairs(QueuePairRepository* repository) {
  int64_t count = 0;
  repository->IterateOverQueuePairs(ContextId(VerbsContexts::kTestContextId),
                                    [&count](const std::shared_ptr<QueuePair>*, uint32_t) { ++count; });
  return count;
}

class QueuePairClientTest : public ::testing::Test {
 protected:
  ~QueuePairClientTest() override {
    if (client_ != nullptr) client_->Stop();
    // The factory's own queue-pair clients share the repository: they stop
    // before the last of its clients goes.
    if (channels_ != nullptr) channels_->Shutdown();
    client_.reset();
  }

  // The factory (for the connect calls and the RDMA set-up) and a client
  // of the test's own over that set-up.
  void StartClient() {
    testcluster::TestChannelOptions options;
    options.rdma = true;
    channels_ = std::make_unique<testcluster::TestChannel>(std::move(options));
    holder_ = dynamic_cast<QueuePairClientHolder*>(channels_->factory()->qp_client_holder());
    ASSERT_NE(holder_, nullptr);
    client_ = std::make_unique<QueuePairClient>(holder_->verbs_contexts(), holder_->completion_handler(),
                                                holder_->repository(), nullptr);
    client_->SetRpcChannelFactory(channels_->factory());
    client_->Start();
  }

  std::unique_ptr<HandBuiltCall> Call(uint32_t call_id, int32_t priority = 0, bool fifo = false) {
    echotest::EchoRequest request;
    request.set_payload("p");
    return std::make_unique<HandBuiltCall>(Target(), call_id, priority, fifo,
                                           testcluster::EchoService::kInterfaceId,
                                           testcluster::EchoService::kEchoMessageProcId,
                                           request.SerializeAsString());
  }

  rpc::TargetDescriptor Target() const {
    return rpc::TargetDescriptor("127.0.0.1", server_.endpoint().port, "echo", false, true);
  }

  ScopedGlobalBufferPool pool_{ClientTestPool()};
  testcluster::RpcServer server_;
  testcluster::EchoService echo_{&server_};
  testcluster::RdmaEndpoint endpoint_{&server_};
  std::unique_ptr<testcluster::TestChannel> channels_;
  QueuePairClientHolder* holder_ = nullptr;
  std::unique_ptr<QueuePairClient> client_;
};

TEST_F(QueuePairClientTest, TwoConcurrentFirstRequestsOfAKeyMakeOneConnection) {
  StartClient();
  auto first = Call(1);
  auto second = Call(2);
  std::atomic<int> ready{0};
  auto send = [&](HandBuiltCall* call) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    client_->SendRequest(call->request());
  };
  std::thread a(send, first.get());
  std::thread b(send, second.get());
  a.join();
  b.join();
  EXPECT_EQ(first->Wait(), "");
  EXPECT_EQ(second->Wait(), "");
  EXPECT_EQ(client_->connection_count(), 1);
  EXPECT_EQ(ClientQueuePairs(holder_->repository()), 1);
  EXPECT_EQ(endpoint_.connects(), 1);
}

TEST_F(QueuePairClientTest, KeysThatDifferInPriorityOrFifoHaveTheirOwnConnections) {
  StartClient();
  struct Case {
    int32_t priority;
    bool fifo;
    int64_t connections;
  };
  const Case cases[] = {{0, false, 1}, {1, false, 2}, {0, true, 3}, {1, true, 4}, {0, false, 4}};
  uint32_t call_id = 10;
  for (const Case& test_case : cases) {
    SCOPED_TRACE(std::to_string(test_case.priority) + (test_case.fifo ? " fifo" : ""));
    auto call = Call(call_id++, test_case.priority, test_case.fifo);
    client_->SendRequest(call->request());
    EXPECT_EQ(call->Wait(), "");
    EXPECT_EQ(client_->connection_count(), test_case.connections);
    EXPECT_EQ(ClientQueuePairs(holder_->repository()), test_case.connections);
  }
  // Each connection's queue pair carries its key's FIFO flag.
  EXPECT_TRUE(client_->GetConnection(rpc::ConnectionKey(Target(), 1, true)) != nullptr);
}

TEST_F(QueuePairClientTest, StopClosesEveryConnectionAndLaterRequestsFail) {
  StartClient();
  for (uint32_t call_id = 20; call_id < 23; ++call_id) {
    auto call = Call(call_id, static_cast<int32_t>(call_id));
    client_->SendRequest(call->request());
    EXPECT_EQ(call->Wait(), "");
  }
  ASSERT_EQ(ClientQueuePairs(holder_->repository()), 3);
  client_->Stop();
  EXPECT_EQ(client_->connection_count(), 0);
  EXPECT_TRUE(holder_->repository()->empty());
  ScopedLogCapture capture;
  auto late = Call(30);
  client_->SendRequest(late->request());
  EXPECT_EQ(late->Wait(), "NETWORK_ERROR: Could not connect to " + Target().ToString());
  EXPECT_EQ(capture.Count("not creating connection on client that is currently closing"), 1);
  EXPECT_TRUE(holder_->repository()->empty());
  // A client without connections stops at once.
  QueuePairClient idle(holder_->verbs_contexts(), holder_->completion_handler(), holder_->repository(),
                       nullptr);
  idle.SetRpcChannelFactory(channels_->factory());
  idle.Start();
  idle.Stop();
}

TEST_F(QueuePairClientTest, IdleConnectionsCloseAfterTenMinutesUnlessHeldElsewhere) {
  InstallFakeClock();
  SetFakeTimeMs(5'000'000);
  StartClient();
  auto call = Call(40);
  client_->SendRequest(call->request());
  ASSERT_EQ(call->Wait(), "");
  const rpc::ConnectionKey key(Target(), 0, false);
  ASSERT_EQ(client_->connection_count(), 1);
  SetFakeTimeMs(5'000'000 + 599'000);
  EXPECT_TRUE(client_->RunPeriodicChecks());
  EXPECT_EQ(client_->connection_count(), 1) << "idle, but not for long enough";
  SetFakeTimeMs(5'000'000 + 601'000);
  {
    std::shared_ptr<rpc::ConnectionHandle> held = client_->GetConnection(key);
    EXPECT_TRUE(client_->RunPeriodicChecks());
    EXPECT_EQ(client_->connection_count(), 1) << "still referenced";
  }
  // A keep-alive being delivered holds the handle for a moment: the next
  // run closes it then.
  for (int run = 0; run < 1000 && client_->connection_count() > 0; ++run) {
    EXPECT_TRUE(client_->RunPeriodicChecks());
    if (client_->connection_count() > 0) SleepForMilliseconds(10);
  }
  EXPECT_EQ(client_->connection_count(), 0);
  // The queue pair leaves the repository once its connection has closed.
  const int64_t end_ms = 20'000;
  for (int64_t waited = 0; client_->closing_connection_count() > 0 && waited < end_ms; waited += 10) {
    client_->RunPeriodicChecks();
    SleepForMilliseconds(10);
  }
  EXPECT_EQ(client_->closing_connection_count(), 0u);
  EXPECT_TRUE(holder_->repository()->empty());
  // A new request makes a new connection.
  auto again = Call(41);
  client_->SendRequest(again->request());
  EXPECT_EQ(again->Wait(), "");
  client_->Stop();
  channels_->Shutdown();
  client_.reset();
  channels_.reset();
  FakeClock::Shutdown();
}

// A handle still held on another thread (as a connect answer or a
// completion being delivered holds it) keeps its queue pair on the
// set-up's completion queue: Stop returns only once it is destroyed, so
// that the set-up can be shut down after it.
TEST_F(QueuePairClientTest, StopReturnsOnlyOnceEveryQueuePairIsDestroyed) {
  StartClient();
  auto call = Call(50);
  client_->SendRequest(call->request());
  ASSERT_EQ(call->Wait(), "");
  std::shared_ptr<rpc::ConnectionHandle> held =
      client_->GetConnection(rpc::ConnectionKey(Target(), 0, false));
  ASSERT_NE(held, nullptr);
  ScopedLogCapture capture;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    client_->Stop();
    stopped.store(true);
  });
  const std::string waiting = "QueuePairClient waiting for 1 queue pair(s) held elsewhere to be destroyed";
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  while (!capture.Contains(waiting) && !stopped.load() && GetClock()->GetSteadyCoarseTimeMs() < end_ms) {
    SleepForMilliseconds(5);
  }
  EXPECT_TRUE(capture.Contains(waiting));
  EXPECT_FALSE(stopped.load()) << "Stop returned while a queue pair of the client still lives";
  // Closed, and out of the repository and the client's lists already.
  EXPECT_TRUE(held->IsFullyClosed());
  EXPECT_TRUE(holder_->repository()->empty());
  EXPECT_EQ(client_->connection_count(), 0);
  held.reset();
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

// The multi-client's queue-pair clients: FIFO requests to the first, the
// others by call id.
TEST_F(QueuePairClientTest, TheMultiClientSendsFifoRequestsToItsFirstQueuePairClient) {
  testing_support::ScopedTunable clients("multiclient_nr_queue_pair_clients", "3");
  StartClient();
  auto* multi = dynamic_cast<rpc::MultiClient*>(channels_->factory()->client());
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->queue_pair_client_count(), 3u);
  // Call ids 4, 5 and 6 go to clients 1, 2 and 0; FIFO ones (304, 305,
  // 306) all to client 0, over one connection.
  std::vector<std::unique_ptr<HandBuiltCall>> calls;
  for (const bool fifo : {false, true}) {
    for (uint32_t call_id = 4; call_id < 7; ++call_id) {
      calls.push_back(Call(call_id + (fifo ? 300 : 0), 0, fifo));
      multi->SendRequest(calls.back()->request());
      EXPECT_EQ(calls.back()->Wait(), "");
    }
  }
  std::vector<int64_t> connections;
  for (size_t i = 0; i < 3; ++i) {
    connections.push_back(
        dynamic_cast<QueuePairClient*>(multi->queue_pair_client(i))->connection_count());
  }
  EXPECT_THAT(connections, ::testing::ElementsAre(2, 1, 1));
}

}  // namespace
}  // namespace velmora::rdma
