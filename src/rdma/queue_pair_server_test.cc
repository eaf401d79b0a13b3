// The queue-pair server and its request limiters on the test contexts: the
// receive-slot tunable, admission keys, accepts and the two-step shutdown,
// a limiter blocked while requests arrive over RDMA, and a limiter that goes
// while its background posts still wait.
#include "rdma/queue_pair_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "net/global_buffer_pool.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/rdma_support.h"
#include "rdma/verbs_contexts.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rdma_endpoint.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "threads/mutex.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"

namespace velmora::rdma {
namespace {

// Called as the pool's constructor argument, so RDMA support is installed before the buffer pool
// comes into being.
int ServerTestPool() {
  InstallRdmaSupport();
  return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
}

const ContextId kServerTestContext(VerbsContexts::kTestContextId);

// Waits (bounded) until the limiter has `count` receives posted: a consumed
// receive is counted on the completion thread, which may come after the
// answer it carried.
bool PostedReaches(const RequestLimiter* limiter, int32_t count) {
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  while (limiter->posted_receive_verbs() != count && GetClock()->GetSteadyCoarseTimeMs() < end_ms) {
    SleepForMilliseconds(2);
  }
  // Read once more after the loop, so the answer reflects the count at this moment, whether the
  // loop ended by a match or by the 20 second limit.
  return limiter->posted_receive_verbs() == count;
}

TEST(QueuePairServerTest, TheReceiveSlotsAreClampedWithAWarning) {
  struct Case {
    const char* value;
    int32_t slots;
    bool warned;
  };
  // Covers both ends of the allowed range and a step outside each. 3000000000 does not fit an
  // int32_t and would turn negative if it were cast without the clamp.
  const Case cases[] = {{"0", 1, true},           {"1", 1, false},         {"128", 128, false},
                        {"65536", 65536, false},  {"65537", 65536, true},  {"3000000000", 65536, true}};
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.value);
    testing_support::ScopedTunable slots("rdma.max_receive_verbs_per_target", test_case.value);
    // A fresh capture for each case, so a warning from one value cannot be counted for the next.
    ScopedLogCapture capture;
    EXPECT_EQ(MaxReceiveVerbsPerTarget(), test_case.slots);
    EXPECT_EQ(capture.Contains("rdma.max_receive_verbs_per_target of "), test_case.warned);
  }
}

TEST(QueuePairServerTest, AdmissionKeysCompareAllFieldsAndPrintThem) {
  const AdmissionKey key{"storage", -3, true};
  EXPECT_EQ(key.ToString(), "AdmissionKey(target=storage, priority=-3, is_fifo=true)");
  EXPECT_EQ((AdmissionKey{"storage", 0, false}).ToString(),
            "AdmissionKey(target=storage, priority=0, is_fifo=false)");
  EXPECT_EQ(key, (AdmissionKey{"storage", -3, true}));
  EXPECT_EQ(key.Hash(), (AdmissionKey{"storage", -3, true}).Hash());
  // Each of these keys differs from the first in exactly one field. Only inequality is asserted,
  // since unequal keys are allowed to share a hash.
  for (const AdmissionKey& other : {AdmissionKey{"other", -3, true}, AdmissionKey{"storage", 3, true},
                                    AdmissionKey{"storage", -3, false}}) {
    EXPECT_NE(key, other) << other.ToString();
  }
}

// A server over its own repository and completion handler (no threads: the
// tests here need no completions).
class QueuePairServerFixture : public ::testing::Test {
 protected:
  QueuePairServerFixture() { CHECK(handler_.Initialize()); }
  ~QueuePairServerFixture() override { handler_.Shutdown(); }

  // The order of these members matters: the pool is built first and destroyed last, so buffers
  // held by the others are released while it still exists, and the repository outlives the handler
  // that was given its address.
  ScopedGlobalBufferPool pool_{ServerTestPool()};
  QueuePairRepository repository_{VerbsContexts::Get()};
  CompletionHandler handler_{VerbsContexts::Get(), &repository_};
};

TEST_F(QueuePairServerFixture, AcceptsUntilShutdownAndForgetsWhatItRemoved) {
  // Held by pointer so that the test can destroy the server before it closes the client's queue
  // pair.
  auto server = std::make_unique<QueuePairServer>(VerbsContexts::Get(), &handler_, &repository_);
  server->SetRequestHandler([](const std::shared_ptr<QueuePair>&, BufferView, BufferView, BufferView,
                               int64_t, bool, int64_t) {});
  // The client's side of the handshake: a queue pair and its address.
  auto client = QueuePair::CreateForClient(VerbsContexts::Get()->GetContext(kServerTestContext),
                                           handler_.GetCompletionQueue(kServerTestContext), "srv", false,
                                           {});
  const AdmissionKey key{"srv", 2, false};
  ContextId context(0);
  const pbrpc::QueuePairAddress local =
      server->AcceptConnection(IpAddress("127.0.0.1"), client->GetAddress(), key, {}, &context);
  ASSERT_TRUE(local.has_qpn());
  EXPECT_EQ(context.Get(), VerbsContexts::kTestContextId);
  const std::string text = server->QueuePairToString(context, local.qpn());
  // RTS is the verbs state "ready to send", so the accept has taken the new queue pair all the way
  // through its connect.
  EXPECT_THAT(text, ::testing::HasSubstr("type=server state=RTS"));
  EXPECT_THAT(text, ::testing::HasSubstr(key.ToString() + " receive verbs posted: "));
  EXPECT_THAT(text, ::testing::HasSubstr(", currently blocked: no, unblock events: 0"));

  // A peer's quality of service that the queue pair's fields cannot hold
  // is refused, not cut to its low bits.
  for (const rpc::QosSettings& qos : {rpc::QosSettings{256, 0, 0}, rpc::QosSettings{0, 16, 0},
                                      rpc::QosSettings{0, 0, 64}, rpc::QosSettings{-1, 0, 0},
                                      rpc::QosSettings{0, 0, -1}}) {
    // A cut would be easy to miss: the low 8 bits of 256 are all zero, so it would pass for a
    // plain 0. The negative cases cover the other side of the range.
    SCOPED_TRACE(qos.ToString());
    ScopedLogCapture capture;
    ContextId unused(0);
    const pbrpc::QueuePairAddress refused =
        server->AcceptConnection(IpAddress("127.0.0.1"), client->GetAddress(), key, qos, &unused);
    // A refusal is reported as an address with no fields set, which serializes to zero bytes.
    EXPECT_EQ(refused.ByteSizeLong(), 0u);
    EXPECT_EQ(capture.Count("because its quality of service is out of range: " + qos.ToString()), 1);
  }

  server->InitiateShutdown();
  ScopedLogCapture capture;
  // The same client address and key that were accepted above, so the state of the server is what
  // makes the difference.
  const pbrpc::QueuePairAddress refused =
      server->AcceptConnection(IpAddress("127.0.0.1"), client->GetAddress(), key, {}, &context);
  EXPECT_EQ(refused.ByteSizeLong(), 0u);
  EXPECT_EQ(capture.Count("not accepting connection from QueuePairAddress(qp_num=" +
                          std::to_string(client->GetQpNum())),
            1);
  EXPECT_EQ(capture.Count(" because server is no longer active"), 1);
  // InitiateShutdown closes the queue pairs but does not unlist them; that takes a sweep of the
  // repository.
  EXPECT_FALSE(server->CheckShutdownComplete()) << "the closed queue pair is still listed";
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  // Nothing sweeps in the background here, so the test does it, with a time limit so that a queue
  // pair that never dies fails the checks below instead of hanging.
  while (!repository_.empty() && GetClock()->GetSteadyCoarseTimeMs() < end_ms) {
    repository_.RemoveDeadQueuePairs();
    SleepForMilliseconds(5);
  }
  EXPECT_EQ(server->QueuePairToString(context, local.qpn()), "UNKNOWN/DELETED");
  EXPECT_TRUE(server->CheckShutdownComplete());
  EXPECT_EQ(server->state(), QueuePairServer::State::SHUTDOWN_COMPLETE);
  // The destructor requires SHUTDOWN_COMPLETE, reached just above. The client's queue pair was
  // never in the server's repository, so the test closes it itself.
  server.reset();
  client->Close(false);
}

TEST_F(QueuePairServerFixture, BlockedLimitersPostNothingUntilTheLastUnblock) {
  // Has to be set before the limiter is made, because the slot count is read once at its creation.
  testing_support::ScopedTunable slots("rdma.max_receive_verbs_per_target", "6");
  QueuePairServer server(VerbsContexts::Get(), &handler_, &repository_);
  const AdmissionKey key{"blocked", 0, false};
  AdmissionKeyRequestLimiters* limiters = server.GetOrCreateRequestLimiters(key);
  EXPECT_EQ(server.GetOrCreateRequestLimiters(key), limiters) << "one per key";
  limiters->SetBlocked(true);
  limiters->SetBlocked(true);
  // Made while blocked: nothing posted.
  RequestLimiter* limiter = limiters->GetOrCreateLimiter(key, kServerTestContext);
  EXPECT_EQ(limiters->GetOrCreateLimiter(key, kServerTestContext), limiter);
  // Lets the background thread run dry first, so a post queued by mistake would show up in the
  // count.
  GetBackgroundPostReceiveExecutor()->WaitForIdle();
  EXPECT_EQ(limiter->posted_receive_verbs(), 0);
  EXPECT_THAT(limiter->ToString(), ::testing::EndsWith("receive verbs posted: 0, currently blocked: yes, unblock events: 0"));
  // Takes the block count from 2 to 1, which does not reach the limiter.
  limiters->SetBlocked(false);
  EXPECT_EQ(limiter->state(), RequestLimiter::State::BLOCKED) << "one block still counted";
  limiters->SetBlocked(false);
  // The last unblock posts slot 0 itself and queues slots 1 to 5, so the count is sure to be 6
  // only when the pool is idle.
  GetBackgroundPostReceiveExecutor()->WaitForIdle();
  EXPECT_EQ(limiter->posted_receive_verbs(), 6);
  // One event for two SetBlocked(false) calls, since only the second one opened the limiter.
  EXPECT_THAT(limiter->ToString(), ::testing::EndsWith("receive verbs posted: 6, currently blocked: no, unblock events: 1"));
  // Context ids index the limiters from 0, so the number of contexts is the first id out of range.
  EXPECT_THROW(limiters->GetOrCreateLimiter(key, ContextId(VerbsContexts::Get()->count())),
               std::out_of_range);
  // No connection was accepted, so the repository is empty and the first check completes. Without
  // these two calls the server's destructor would be fatal.
  server.InitiateShutdown();
  EXPECT_TRUE(server.CheckShutdownComplete());
}

TEST_F(QueuePairServerFixture, ALimiterGoneWithBackgroundPostsQueuedWaitsForThem) {
  // The background thread is held while the limiter is made and destroyed.
  Mutex mutex;
  ConditionVariable released_changed;
  bool released = false;
  // Occupies the pool's only thread until released is set, so everything queued after it has to
  // wait.
  GetBackgroundPostReceiveExecutor()->Add("test hold", [&] {
    MutexLock lock(&mutex);
    while (!released) released_changed.Wait(&lock);
  });
  auto limiter = std::make_unique<RequestLimiter>(
      VerbsContexts::Get()->GetContext(kServerTestContext)->pd(), 64, AdmissionKey{"gone", 0, false},
      kServerTestContext, /*start_blocked=*/false);
  // Of the 64 slots, the 63 others are stuck behind the hold task.
  EXPECT_EQ(limiter->posted_receive_verbs(), 1) << "slot 0 at once, the others queued";
  std::atomic<bool> destroyed{false};
  // Runs on a thread of its own because the destructor blocks until the queued posts have
  // finished, and this thread is the one that lets them go.
  std::thread destroy([&] {
    limiter.reset();
    destroyed.store(true);
  });
  // Cannot be true yet: 63 posts are still counted and the thread that would run them is held.
  EXPECT_FALSE(destroyed.load());
  {
    MutexLock lock(&mutex);
    // The queued posts now run and find the limiter open or shut down, depending on how far the
    // other thread has come. Either way each lowers the count, and the destructor can finish.
    released = true;
    released_changed.NotifyAll();
  }
  destroy.join();
  EXPECT_TRUE(destroyed.load());
  // The last task lowers the count just before it returns, so the limiter may be gone a moment
  // before the pool is idle.
  GetBackgroundPostReceiveExecutor()->WaitForIdle();
}

using QueuePairServerDeathTest = QueuePairServerFixture;

TEST_F(QueuePairServerDeathTest, StateOrderViolationsAreFatal) {
  // Asks for completion without InitiateShutdown, while the server is still ACTIVE. The expected
  // text is the condition that the failed check prints.
  EXPECT_DEATH(
      {
        QueuePairServer server(VerbsContexts::Get(), &handler_, &repository_);
        server.CheckShutdownComplete();
      },
      "state_ == State::IN_SHUTDOWN");
  // The limiter is built blocked, so the single Block call is already one too many.
  EXPECT_DEATH(
      {
        RequestLimiter limiter(VerbsContexts::Get()->GetContext(kServerTestContext)->pd(), 2,
                               AdmissionKey{"x", 0, false}, kServerTestContext, true);
        limiter.Block();
      },
      "state_ == State::OPEN");
}

// A key's limiter blocked while requests arrive over RDMA: each request
// consumes a receive that is not posted again until the unblock.
TEST(QueuePairServerEndToEndTest, ABlockedLimiterHoldsBackConsumedReceives) {
  testing_support::ScopedTunable slots("rdma.max_receive_verbs_per_target", "4");
  ScopedGlobalBufferPool pool(ServerTestPool());
  testcluster::RpcServer rpc_server;
  testcluster::EchoService echo(&rpc_server);
  testcluster::RdmaEndpoint endpoint(&rpc_server);
  {
    testcluster::TestChannelOptions options;
    options.rdma = true;
    testcluster::TestChannel channels(std::move(options));
    echotest::EchoService stub(channels.CreateChannel({endpoint.target()}));
    // One full round trip: it waits for the answer and returns the echoed payload, so a matching
    // string shows that the request was received and handled.
    const auto call = [&stub] {
      echotest::EchoRequest request;
      request.set_payload("q");
      echotest::EchoResponse response;
      RpcControl control;
      stub.echoMessage(&control, &request, &response);
      control.Wait();
      return response.payload();
    };
    // Blocked before the first request: a receive is given back only after
    // its request has been handed on, so a request answered while open may
    // give its receive back after the block and count as held back.
    const AdmissionKey key{endpoint.target(), 0, false};
    // Made ahead of the first connection, with the key that connection is expected to use, so the
    // block is in place on the limiter its queue pair will share.
    AdmissionKeyRequestLimiters* limiters = endpoint.queue_pair_server()->GetOrCreateRequestLimiters(key);
    RequestLimiter* limiter = limiters->GetOrCreateLimiter(key, kServerTestContext);
    // Slots 1 to 3 are posted in the background. Blocking before they are done would mark them as
    // pending, and the counts below would be off.
    ASSERT_TRUE(PostedReaches(limiter, 4));
    limiters->SetBlocked(true);
    // Each request uses up one of the receives posted before the block, so both are still
    // answered, and the count falls from 4 to 2.
    EXPECT_EQ(call(), "q");
    EXPECT_EQ(call(), "q");
    EXPECT_TRUE(PostedReaches(limiter, 2));
    EXPECT_THAT(limiter->ToString(), ::testing::HasSubstr("receive verbs posted: 2, currently blocked: yes"));
    limiters->SetBlocked(false);
    // One held-back slot is posted by the unblock itself and the other by the background thread,
    // hence the wait.
    EXPECT_TRUE(PostedReaches(limiter, 4));
    EXPECT_EQ(call(), "q");
    // The client side goes first, while the endpoint and the server declared outside this block
    // still exist.
    channels.Shutdown();
  }
}

}  // namespace
}  // namespace velmora::rdma
