// Target connection pools and their repository over scripted connections:
// choosing and opening connections by priority and load, the encryption
// rule on both send paths, periodic maintenance, stopping, the search for
// the connection that sent a call, and completions that send again at once.

#include "net/target_connection_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/client_request.h"
#include "net/rpc_client.h"
#include "net/rpc_client_metrics.h"
#include "net/target_connection.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace velmora::rpc {
namespace {

class PoolCompletion : public ClientRequestCallback {
 public:
  void Finish(BufferView, BufferView, BufferView, bool) override {}
  void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {}
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool, bool) override {
    errors.push_back(pbrpc::ErrorType_Name(error.error_type()) + ": " + error.error_message());
    // Once: the hook may send again, and that send may fail too.
    if (std::function<void()> hook = std::exchange(on_error, nullptr)) hook();
  }
  std::vector<std::string> errors;
  std::function<void()> on_error;
};

class ScriptedConnection : public TargetConnection {
 public:
  ScriptedConnection(int id, std::function<void()> on_close)
      : id_(id), on_close_(std::move(on_close)) {}

  // Close may come from the thread that stops the pool while the test waits
  // to end a deferred close: the close's state is kept under a lock.
  void Close(pbrpc::ErrorType, std::string) override {
    {
      MutexLock lock(&close_mutex_);
      if (closed_) return;
      closed_ = true;
      if (defer_close) {
        close_deferred_ = true;
        return;
      }
    }
    on_close_();
  }
  // Waits until the pool asked for a close that was deferred, then ends it.
  void FinishDeferredClose() {
    ASSERT_TRUE(WaitUntil([this] { return WasCloseDeferred(); }));
    on_close_();
    MutexLock lock(&close_mutex_);
    close_deferred_ = false;
  }
  bool WasCloseDeferred() {
    MutexLock lock(&close_mutex_);
    return close_deferred_;
  }
  void SendRequest(std::shared_ptr<ClientRequest> request) override { sent.push_back(request); }
  bool MaybeCancelRequest(uint32_t call_id, const std::string&, const std::string&,
                          const std::string&) override {
    ++cancel_questions;
    return call_id == owned_call_id;
  }
  bool HoldsRequest(uint32_t call_id) override { return call_id == owned_call_id; }
  bool IsBusy() override { return busy; }
  std::string GetAddress() override { return "host:1"; }
  bool IsIdleSince(int64_t) override { return idle; }
  void CloseIfInactive() override { Close(pbrpc::NETWORK_ERROR, "idle"); }
  bool IsFullyClosed() override {
    MutexLock lock(&close_mutex_);
    return closed_ && !close_deferred_;
  }
  void CheckKeepAlive() override { ++keep_alive_checks; }
  void CheckRequestTimeouts() override {
    ++timeout_checks;
    if (std::function<void()> hook = std::exchange(on_timeout_check, nullptr)) hook();
  }

  int id() const { return id_; }

  bool busy = false;
  bool idle = false;
  // Set before the pool can close the connection.
  bool defer_close = false;
  uint32_t owned_call_id = 0;
  int cancel_questions = 0;
  int keep_alive_checks = 0;
  int timeout_checks = 0;
  std::function<void()> on_timeout_check;
  std::vector<std::shared_ptr<ClientRequest>> sent;

 private:
  const int id_;
  const std::function<void()> on_close_;
  Mutex close_mutex_;
  bool closed_ GUARDED_BY(close_mutex_) = false;
  bool close_deferred_ GUARDED_BY(close_mutex_) = false;
};

class ScriptedFactory : public TargetConnectionFactory {
 public:
  std::shared_ptr<TargetConnection> CreateConnection(const TargetDescriptor& target,
                                                     std::function<void()> on_close) override {
    auto connection =
        std::make_shared<ScriptedConnection>(static_cast<int>(made.size()), std::move(on_close));
    made.push_back(connection);
    targets.push_back(target);
    return connection;
  }
  bool HasTlsSetup() override { return tls; }
  std::string RefuseUnencryptableTarget(const TargetDescriptor& target) override {
    return tls ? "" : rpc::RefuseUnencryptableTarget(nullptr, target);
  }

  bool tls = false;
  std::vector<std::shared_ptr<ScriptedConnection>> made;
  std::vector<TargetDescriptor> targets;
};

class TargetConnectionPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<ClientRequest> Request(uint32_t call_id, int32_t priority = 0,
                                         bool encrypted = false) {
    return std::make_shared<ClientRequest>(TargetDescriptor("host", 1, "svc", encrypted, false),
                                           call_id, priority, false, SendBuffers{},
                                           5000, &completion_, nullptr);
  }
  int64_t PoolSizeSamples() { return SampleCount(connections_per_service_); }

  std::shared_ptr<ScriptedFactory> factory_ = std::make_shared<ScriptedFactory>();
  PoolCompletion completion_;
  HistogramMetric* connections_per_service_ =
      MetricByName<HistogramMetric>("/rpc/connections_per_service");
};

TEST_F(TargetConnectionPoolTest, ConnectionsAreChosenByPriorityAndLoad) {
  const int64_t samples = PoolSizeSamples();
  const int64_t open = client_metrics::no_connections.Value();
  ConnectionRepository repository(60, factory_);
  repository.SendRequest(Request(1));
  ASSERT_EQ(factory_->made.size(), 1u);
  EXPECT_EQ(repository.pool_count(), 1);
  EXPECT_EQ(PoolSizeSamples(), samples + 1);
  EXPECT_EQ(connections_per_service_->BucketCount(connections_per_service_->BucketIndex(1)) > 0,
            true);

  // The first connection is busy: the next request opens a second one and
  // the newest free connection is preferred from then on.
  factory_->made[0]->busy = true;
  repository.SendRequest(Request(2));
  ASSERT_EQ(factory_->made.size(), 2u);
  factory_->made[0]->busy = false;
  repository.SendRequest(Request(3));
  EXPECT_EQ(factory_->made[1]->sent.size(), 2u);
  EXPECT_EQ(factory_->made[0]->sent.size(), 1u);

  // Priority 3 gets a connection of its own, never priority 0's.
  repository.SendRequest(Request(4, 3));
  ASSERT_EQ(factory_->made.size(), 3u);
  EXPECT_EQ(factory_->made[2]->sent.size(), 1u);
  EXPECT_EQ(PoolSizeSamples(), samples + 1);
  EXPECT_EQ(client_metrics::no_connections.Value(), open + 3);
  repository.Stop();
  EXPECT_EQ(client_metrics::no_connections.Value(), open);
  EXPECT_EQ(PoolSizeSamples(), samples);
}

TEST_F(TargetConnectionPoolTest, EncryptedTargetsNeedTlsOnEveryPathAndGetPoolsOfTheirOwn) {
  ConnectionRepository repository(60, factory_);
  const std::string refusal =
      "ACCESS_DENIED: Target svc@host:1(E) requires encryption-in-transit, but  this client "
      "does not have a TLS setup. Provide at least a CA when starting this client.";
  repository.SendRequest(Request(1, 0, true));
  EXPECT_EQ(repository.pool_count(), 0);
  EXPECT_TRUE(factory_->made.empty());
  // The channel's direct path to a pool is held to the same rule.
  std::shared_ptr<TargetConnectionPool> pool =
      repository.GetOrCreatePool(TargetDescriptor("host", 1, "svc", false, false));
  pool->SendRequest(Request(2, 0, true));
  EXPECT_TRUE(factory_->made.empty());
  EXPECT_EQ(completion_.errors, (std::vector<std::string>{refusal, refusal}));

  factory_->tls = true;
  repository.SendRequest(Request(3, 0, true));
  repository.SendRequest(Request(4, 0, false));
  EXPECT_EQ(repository.pool_count(), 2);
  ASSERT_EQ(factory_->targets.size(), 2u);
  EXPECT_TRUE(factory_->targets[0].traffic_encryption());
  EXPECT_FALSE(factory_->targets[1].traffic_encryption());
  repository.Stop();
}

// First requests for one target from many threads at once share one pool;
// the map's key is the pool's own descriptor, not one of the callers'
// (each is gone before the next lookup, which the address checker sees).
TEST_F(TargetConnectionPoolTest, ThreadsMeetingOnANewTargetShareOnePool) {
  ConnectionRepository repository(60, factory_);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<TargetConnectionPool>> pools(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto target = std::make_unique<TargetDescriptor>("a-host-name-longer-than-inline-text", 1,
                                                       "svc", false, false);
      start.arrive_and_wait();
      pools[t] = repository.GetOrCreatePool(*target);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(repository.pool_count(), 1);
  for (const std::shared_ptr<TargetConnectionPool>& pool : pools) EXPECT_EQ(pool, pools[0]);
  const TargetDescriptor again("a-host-name-longer-than-inline-text", 1, "svc", false, false);
  EXPECT_EQ(repository.GetOrCreatePool(again), pools[0]);
  EXPECT_NE(repository.GetOrCreatePool(TargetDescriptor("a-host-name-longer-than-inline-text", 1,
                                                        "svc", true, false)),
            pools[0]);
  EXPECT_EQ(repository.pool_count(), 2);
  repository.Stop();
}

TEST_F(TargetConnectionPoolTest, IdleConnectionsCloseAndEmptyPoolsGo) {
  const int64_t open = client_metrics::no_connections.Value();
  ConnectionRepository repository(60, factory_);
  repository.SendRequest(Request(1));
  repository.SendRequest(Request(2, 1));
  ASSERT_EQ(factory_->made.size(), 2u);
  std::shared_ptr<ScriptedConnection> idle = factory_->made[0];
  std::shared_ptr<ScriptedConnection> busy = factory_->made[1];
  idle->idle = true;
  repository.RunPeriodicChecks();
  EXPECT_TRUE(idle->IsFullyClosed());
  EXPECT_EQ(busy->timeout_checks, 1);
  EXPECT_EQ(busy->keep_alive_checks, 1);
  EXPECT_EQ(idle->timeout_checks, 0);
  // Still held here: a closed connection held elsewhere stays.
  factory_->made.clear();
  repository.RunPeriodicChecks();
  EXPECT_EQ(client_metrics::no_connections.Value(), open + 2);
  idle.reset();
  repository.RunPeriodicChecks();
  EXPECT_EQ(client_metrics::no_connections.Value(), open + 1);
  EXPECT_EQ(repository.pool_count(), 1);

  busy->idle = true;
  repository.RunPeriodicChecks();
  busy.reset();
  repository.RunPeriodicChecks();
  EXPECT_EQ(repository.pool_count(), 0);
  EXPECT_EQ(client_metrics::no_connections.Value(), open);
}

TEST_F(TargetConnectionPoolTest, StoppedPoolsOpenNothing) {
  ConnectionRepository repository(60, factory_);
  const TargetDescriptor target("host", 1, "svc", false, false);
  std::shared_ptr<TargetConnectionPool> stale = repository.GetOrCreatePool(target);
  // A periodic check finds the pool without connections and stops it; a
  // sender that still holds it fails on the direct path, while the
  // repository hands its own requests to a fresh pool.
  repository.RunPeriodicChecks();
  EXPECT_TRUE(stale->stopped());
  stale->SendRequest(Request(1));
  EXPECT_EQ(completion_.errors,
            std::vector<std::string>{"NETWORK_ERROR: Connection pool of svc@host:1(P) is stopped"});
  EXPECT_TRUE(factory_->made.empty());
  repository.SendRequest(Request(2));
  EXPECT_EQ(factory_->made.size(), 1u);
  EXPECT_NE(repository.GetOrCreatePool(target), stale);

  repository.Stop();
  repository.SendRequest(Request(3));
  EXPECT_EQ(completion_.errors.back(),
            "NETWORK_ERROR: Connection pool of svc@host:1(P) is stopped");
  EXPECT_EQ(factory_->made.size(), 1u);
}

TEST_F(TargetConnectionPoolTest, StopReturnsOnceEveryConnectionHasClosed) {
  ConnectionRepository repository(60, factory_);
  repository.SendRequest(Request(1));
  repository.SendRequest(Request(2, 1));
  for (const auto& connection : factory_->made) connection->defer_close = true;
  std::promise<void> stopped;
  std::thread stopper([&] {
    repository.Stop();
    stopped.set_value();
  });
  std::future<void> done = stopped.get_future();
  // Both connections were asked to close; neither has finished.
  ASSERT_TRUE(WaitUntil([&] { return factory_->made[1]->WasCloseDeferred(); }));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  factory_->made[0]->FinishDeferredClose();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  factory_->made[1]->FinishDeferredClose();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  stopper.join();
}

TEST_F(TargetConnectionPoolTest, TheSearchForACallStopsAtItsConnection) {
  ConnectionRepository repository(60, factory_);
  repository.SendRequest(Request(1));
  repository.SendRequest(Request(2, 1));
  repository.SendRequest(Request(3, 2));
  EXPECT_FALSE(repository.MaybeCancelRequest(99, "conn", "details", "response"));
  for (const auto& connection : factory_->made) EXPECT_EQ(connection->cancel_questions, 1);
  factory_->made[0]->owned_call_id = 42;
  factory_->made[1]->owned_call_id = 42;
  factory_->made[2]->owned_call_id = 42;
  EXPECT_TRUE(repository.MaybeCancelRequest(42, "conn", "details", "response"));
  int asked = 0;
  for (const auto& connection : factory_->made) asked += connection->cancel_questions - 1;
  EXPECT_EQ(asked, 1);
  repository.Stop();
}

TEST_F(TargetConnectionPoolTest, ACompletionMaySendOnTheSamePoolAtOnce) {
  // A time-out check fails a request whose completion retries through the
  // same repository and pool: no lock of theirs is held while it runs.
  ConnectionRepository repository(60, factory_);
  repository.SendRequest(Request(1));
  std::shared_ptr<ScriptedConnection> connection = factory_->made[0];
  connection->on_timeout_check = [&] { repository.SendRequest(Request(2)); };
  repository.RunPeriodicChecks();
  EXPECT_EQ(connection->sent.size(), 2u);
  // The same during Stop: a close that fails requests whose retry meets
  // the stopped pool.
  completion_.on_error = [&] { repository.SendRequest(Request(3)); };
  repository.Stop();
  repository.SendRequest(Request(4));
  EXPECT_EQ(completion_.errors.size(), 2u);
}

using TargetConnectionPoolDeathTest = TargetConnectionPoolTest;

TEST_F(TargetConnectionPoolDeathTest, APoolMustBeStoppedBeforeItGoes) {
  EXPECT_DEATH(
      { TargetConnectionPool pool(TargetDescriptor("host", 1, "svc", false, false), factory_); },
      "TargetConnectionPool needs to be stopped before being deleted");
}

}  // namespace
}  // namespace velmora::rpc
