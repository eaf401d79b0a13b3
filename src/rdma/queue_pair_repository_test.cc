// The queue-pair repository, the "/verbs" page, and the channel factory's
// RDMA set-up with the multi-client's part of it, over the test contexts
// of the fake verbs.
#include "rdma/queue_pair_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "net/multi_client.h"
#include "rdma/completion_handler.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/mock_ibverbs.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_client_holder.h"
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
#include "tests/cluster/rpc_server.h"
#include "tests/support/fake_verbs.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/queue_pair_doubles.h"
#include "tests/support/queue_pair_loopback.h"
#include "tests/support/scoped_tunable.h"
#include "time/clock.h"
#include "threads/thread_pool_executor.h"
#include "util/status_server.h"

namespace velmora::rdma {
namespace {

using testing_support::RecordingServer;
using testing_support::RecordingTransport;

// The call stands in the argument of ScopedGlobalBufferPool, so RDMA support is installed before
// the pool is constructed. A test that needs contexts has to get the pool kind from here and not
// name the constant itself.
int RepositoryTestPool() {
  InstallRdmaSupport();
  return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
}

// The fixture gives its queue pairs one context, one completion queue and one request limiter, and
// keeps a reference to each in made_. A test that wants the repository to be the sole owner must
// take the queue pair out of made_ first.
class QueuePairRepositoryTest : public ::testing::Test {
 protected:
  QueuePairRepositoryTest() {
    // Context 2 is the one RepositoryBlock puts rows under, so page tests and lookups have to use
    // the same id.
    context_ = VerbsContexts::Get()->GetContext(ContextId(2));
    cq_ = IbVerbs::Get()->ibv_create_cq(context_->context(), 4096, nullptr, nullptr, 0);
    limiter_ = std::make_unique<testing_support::TestRequestLimiter>(context_, 16);
  }

  // The order matters. Closing comes first, then the pump delivers the completions that closing
  // flushes, and only then can full closure be expected. The references go next, because a
  // completion queue or a shared receive queue cannot be destroyed while a queue pair still uses
  // it.
  ~QueuePairRepositoryTest() override {
    for (const std::shared_ptr<QueuePair>& qp : made_) qp->Close(true);
    Pump();
    for (const std::shared_ptr<QueuePair>& qp : made_) EXPECT_TRUE(qp->IsFullyClosed());
    repository_.Clear();
    made_.clear();
    limiter_.reset();
    EXPECT_EQ(IbVerbs::Get()->ibv_destroy_cq(cq_), 0);
  }

  std::shared_ptr<QueuePair> Server(const std::string& local_name = "local") {
    // The queue pair takes its receives from the limiter's shared receive queue, so the limiter
    // has to outlive it. Whoever calls this holds a second reference beside the one in made_.
    auto qp = QueuePair::CreateForServer(&server_handler_, context_, cq_, limiter_->srq(), local_name,
                                         false, {}, limiter_.get());
    made_.push_back(qp);
    return qp;
  }

  // A client connected to a server; both made here.
  std::pair<std::shared_ptr<QueuePair>, std::shared_ptr<QueuePair>> ConnectedPair() {
    // Client and server share cq_, so a single Pump handles the completions of both ends.
    auto client = QueuePair::CreateForClient(context_, cq_, "server-host:7", false, {});
    client->SetTransport(&transport_);
    made_.push_back(client);
    auto server = Server();
    // Each end connects to the address of the other, so both objects must exist before the first
    // Connect.
    EXPECT_EQ(client->Connect(server->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
    EXPECT_EQ(server->Connect(client->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
    return {client, server};
  }

  void Pump() {
    // A completion names its queue pair by number alone. The search through made_ finds the
    // object, which is unambiguous because the fixture makes its queue pairs on a single context.
    // A queue pair taken out of made_ is no longer found and yields null.
    testing_support::PumpCompletions(cq_, [this](uint32_t qp_num) -> QueuePair* {
      for (const std::shared_ptr<QueuePair>& qp : made_) {
        if (qp->GetQpNum() == qp_num) return qp.get();
      }
      return nullptr;
    });
  }

  // Declared first, so it is constructed before repository_, whose initializer already asks for
  // the contexts, and is destroyed after the other members.
  ScopedGlobalBufferPool pool_{RepositoryTestPool()};
  QueuePairRepository repository_{VerbsContexts::Get()};
  VerbsContext* context_ = nullptr;
  ibv_cq* cq_ = nullptr;
  std::unique_ptr<testing_support::TestRequestLimiter> limiter_;
  RecordingTransport transport_;
  RecordingServer server_handler_;
  // Every queue pair of the test, closed at its end.
  std::vector<std::shared_ptr<QueuePair>> made_;
};

TEST_F(QueuePairRepositoryTest, LookupsAreByContextAndNumber) {
  EXPECT_TRUE(repository_.empty());
  auto first = Server();
  auto second = Server();
  repository_.Add(first);
  EXPECT_FALSE(repository_.empty());
  repository_.Add(second);
  // Two queue pairs on one context show that the number picks the entry, and not just the context.
  EXPECT_EQ(repository_.GetQueuePair(ContextId(2), first->GetQpNum()), first);
  EXPECT_EQ(repository_.GetQueuePair(ContextId(2), second->GetQpNum()), second);
  // Numbers are unique per context only: another context's map is apart.
  EXPECT_EQ(repository_.GetQueuePair(ContextId(3), first->GetQpNum()), nullptr);
  EXPECT_EQ(repository_.GetQueuePair(ContextId(2), 999999), nullptr);
  std::vector<uint32_t> listed;
  // The callback gets a pointer to the stored shared pointer along with the key. The order of the
  // visit is not part of the contract, hence the unordered comparison below.
  repository_.IterateOverQueuePairs(ContextId(2), [&](const std::shared_ptr<QueuePair>* qp, uint32_t qp_num) {
    EXPECT_EQ((*qp)->GetQpNum(), qp_num);
    listed.push_back(qp_num);
  });
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre(first->GetQpNum(), second->GetQpNum()));
  repository_.Remove(ContextId(2), first->GetQpNum());
  EXPECT_EQ(repository_.GetQueuePair(ContextId(2), first->GetQpNum()), nullptr);
  // An absent number gives false, the same answer as for a living queue pair. Remove, by contrast,
  // dies on an absent number, as BrokenKeysAreFatal shows.
  EXPECT_FALSE(repository_.RemoveQueuePairIfDead(ContextId(2), first->GetQpNum())) << "absent";
  repository_.Remove(ContextId(2), second->GetQpNum());
  EXPECT_TRUE(repository_.empty());
}

TEST_F(QueuePairRepositoryTest, OnlyClosedQueuePairsInErrorHeldByNobodyElseAreDead) {
  // From here each end has three holders: this binding, made_ and, after Add, the repository.
  auto [client, server] = ConnectedPair();
  repository_.Add(client);
  repository_.Add(server);
  // Connected (RTS): alive, untouched.
  EXPECT_FALSE(repository_.RemoveQueuePairIfDead(ContextId(2), client->GetQpNum()));
  EXPECT_EQ(client->state(), QueuePair::State::CONNECTED);
  // In ERR but still held here: closed, kept.  The client's receives are
  // still to flush, so it is not even fully closed yet.
  fake_verbs::MoveToError(client->GetQpNum());
  // The call has a side effect although it returns false: it starts closing a queue pair it finds
  // in ERR. The state checked on the next line comes from this call, as the test never closes the
  // client itself.
  EXPECT_FALSE(repository_.RemoveQueuePairIfDead(ContextId(2), client->GetQpNum()));
  EXPECT_EQ(client->state(), QueuePair::State::DRAIN_FOR_CLOSE);
  // Delivers the client's flushed receives, after which nothing is outstanding and the close
  // completes.
  Pump();
  EXPECT_TRUE(client->IsFullyClosed());
  EXPECT_FALSE(repository_.RemoveQueuePairIfDead(ContextId(2), client->GetQpNum())) << "held by the test";
  EXPECT_NE(repository_.GetQueuePair(ContextId(2), client->GetQpNum()), nullptr);
  // In ERR, closed, and the repository's alone: erased (and destroyed).
  std::weak_ptr<QueuePair> watched = client;
  // The number is saved before the last reference of the test goes, since it is the key for the
  // two calls that follow.
  const uint32_t number = client->GetQpNum();
  // Both references of the test have to go, the one in made_ and the binding. The weak pointer
  // does not count as a holder, so the repository is then the only owner.
  made_.erase(std::find(made_.begin(), made_.end(), client));
  client.reset();
  EXPECT_TRUE(repository_.RemoveQueuePairIfDead(ContextId(2), number));
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(repository_.GetQueuePair(ContextId(2), number), nullptr);
  // The sweep closes a queue pair in ERR that others still hold.
  fake_verbs::MoveToError(server->GetQpNum());
  // Here made_ and the binding still hold the server, so the sweep can close it but not destroy
  // it. The check after the pump therefore still has an object to ask.
  repository_.RemoveDeadQueuePairs();
  Pump();
  EXPECT_TRUE(server->IsFullyClosed());
}

TEST_F(QueuePairRepositoryTest, TheSweepSendsKeepAlivesAndRemovesTheDead) {
  // The fake clock must be in place before the cast below, which is unchecked, and before the pair
  // is made.
  InstallFakeClock();
  auto* clock = static_cast<FakeClock*>(GetClock());
  clock->SetNowMs(1000);
  auto [client, server] = ConnectedPair();
  repository_.Add(client);
  repository_.Add(server);
  // A server queue pair nobody else holds, gone to ERR.
  std::shared_ptr<QueuePair> dead = Server();
  const uint32_t dead_number = dead->GetQpNum();
  // Server() appended the queue pair last, so pop_back drops exactly that reference. The move in
  // the next line gives up the local one, leaving the repository as sole owner.
  made_.pop_back();
  repository_.Add(std::move(dead));
  fake_verbs::MoveToError(dead_number);
  // The pair was made at 1000 ms and is swept at 2500 ms. These 1500 ms exceed the 1000 ms of
  // idleness a server needs before it sends a keep-alive.
  clock->SetNowMs(2500);
  repository_.CheckQueuePairs();
  Pump();
  // The idle server's keep-alive reached the client; the client sent none.
  ASSERT_EQ(transport_.deliveries().size(), 1u);
  EXPECT_EQ(transport_.deliveries()[0].response_number, QueuePair::kNoResponseNumber);
  EXPECT_EQ(repository_.GetQueuePair(ContextId(2), dead_number), nullptr);
  // The connected server went through the same sweep and stays, so being idle does not make a
  // queue pair dead.
  EXPECT_NE(repository_.GetQueuePair(ContextId(2), server->GetQpNum()), nullptr);
  FakeClock::Shutdown();
}

TEST_F(QueuePairRepositoryTest, ClosingAllLogsEachQueuePairAndAcceptsClosedOnes) {
  auto closed = Server();
  // Closed before it is added, so CloseAllQueuePairs meets one queue pair that is already closed
  // and one that is not.
  closed->Close(false);
  auto open = Server();
  repository_.Add(closed);
  repository_.Add(open);
  ScopedLogCapture capture;
  repository_.CloseAllQueuePairs();
  // Two messages for two queue pairs. The next check ties one of them to the closed one, which
  // shows that it is logged again and not skipped.
  EXPECT_EQ(capture.Count(": closing because of server shutdown"), 2);
  EXPECT_EQ(capture.Count("qp=" + std::to_string(closed->GetQpNum()) + ": closing because of server shutdown"), 1);
  // No pump is needed: this queue pair was never connected and has no work of its own outstanding.
  EXPECT_TRUE(open->IsFullyClosed());
  // Closing leaves the entries in the map; Clear is what drops them.
  EXPECT_FALSE(repository_.empty());
  repository_.Clear();
  EXPECT_TRUE(repository_.empty());
}

TEST_F(QueuePairRepositoryTest, BrokenKeysAreFatal) {
  auto qp = Server();
  repository_.Add(qp);
  // A death test runs its statement in a child process, so the repository of this process keeps
  // its single entry through all four checks.
  EXPECT_DEATH(repository_.Add(qp), "success");
  EXPECT_DEATH(repository_.Remove(ContextId(2), 999999), "success");
  // Ids are valid from 0 up to, but not including, the number of contexts. The ids 6 and -1 fall
  // outside on either side, and each hits its own check.
  EXPECT_DEATH(repository_.GetQueuePair(ContextId(6), 1), "context_id.Get\\(\\) < num_contexts_");
  EXPECT_DEATH(repository_.GetQueuePair(ContextId(-1), 1), "context_id.Get\\(\\) >= 0");
}

// ---------------------------------------------------------------------------
// "/verbs"

// The block one repository adds: a heading and a table per context.
std::string RepositoryBlock(const std::vector<std::string>& rows_of_context_2) {
  std::string block;
  // A context without queue pairs still gets its heading and an empty table, so the expected text
  // depends on the number of test contexts.
  for (int32_t id = 0; id < VerbsContexts::Get()->count(); ++id) {
    block += "<h3>" + VerbsContexts::Get()->GetContext(ContextId(id))->ToString() +
             "</h3>\n\n<p>\n<table class=\"mainTable\">\n";
    if (id == 2) {
      for (const std::string& row : rows_of_context_2) block += row;
    }
    block += "</table>\n";
  }
  return block;
}

TEST_F(QueuePairRepositoryTest, ThePageListsRepositoriesInOrderAndEscapesTheirTexts) {
  QueuePairStatusPage& page = QueuePairStatusPage::GetInstance();
  // The page is a single instance shared by the tests of this process. This line relies on earlier
  // tests having removed their repositories, just as this one does before it ends.
  EXPECT_EQ(page.GetHtmlBody(""), "No RDMA RPC clients registered");
  QueuePairRepository other(VerbsContexts::Get());
  // A server queue pair's text carries its peer's target name.
  auto qp = Server("<script>alert(1)</script>");
  repository_.Add(qp);
  page.AddRepository(&repository_);
  page.AddRepository(&other);
  std::string text = qp->ToString();
  // Makes sure the raw text really contains markup; otherwise the comparison of escaped text would
  // prove nothing.
  ASSERT_THAT(text, ::testing::HasSubstr("<script>"));
  const std::string row = "<tr class=\"mainTable\"><td>" + std::to_string(qp->GetQpNum()) + "</td><td>" +
                          EscapeHtml(text) + "</td></tr>";
  EXPECT_THAT(row, ::testing::HasSubstr("&lt;script&gt;"));
  // The block with the row comes first because its repository was added first. The second
  // repository is empty and still shows its headings.
  EXPECT_EQ(page.GetHtmlBody(""), RepositoryBlock({row}) + RepositoryBlock({}));
  page.RemoveRepository(&repository_);
  EXPECT_EQ(page.GetHtmlBody(""), RepositoryBlock({}));
  page.RemoveRepository(&repository_);  // absent: nothing
  page.RemoveRepository(&other);
  EXPECT_EQ(page.GetHtmlBody(""), "No RDMA RPC clients registered");
}

// Listed on "/" exactly while RDMA is off.
TEST(QueuePairStatusPageTest, ListedOnTheLandingPageOnlyWithoutRdma) {
  StatusServer server;
  QueuePairStatusPage& page = QueuePairStatusPage::GetInstance();
  server.Register(&page);
  // RepositoryTestPool() is evaluated while the list is built, before the first pass. RDMA support
  // is thus installed in both passes, and only the kind of pool decides whether there are
  // contexts.
  for (const int kind : {ScopedGlobalBufferPool::kHeapAllocator, RepositoryTestPool()}) {
    ScopedGlobalBufferPool pool(kind);
    const bool rdma = VerbsContexts::Get() != nullptr;
    SCOPED_TRACE(rdma);
    EXPECT_EQ(page.IsHidden(), rdma);
    // The short menu leaves out hidden pages, while the full one in the next line lists the page
    // in either case.
    EXPECT_EQ(server.GenerateMenuHtml(false).find("/verbs") != std::string::npos, !rdma);
    EXPECT_NE(server.GenerateMenuHtml(true).find("/verbs"), std::string::npos);
  }
  // The page outlives this local server, so it is taken off before the server is destroyed.
  server.Unregister(&page);
}

// ---------------------------------------------------------------------------
// The channel factory's RDMA set-up

std::unique_ptr<RpcChannelFactory> MakeFactory(const std::string& name, bool completion_threads = true) {
  // With the direct-only resolver these tests address their server as "direct:" plus its endpoint.
  // Passing false for completion_threads yields a set-up whose executor is null.
  return RpcChannelFactory::CreateWithResolver(name, {2, 600}, rpc::RPCOptions(), nullptr,
                                               std::make_shared<DirectOnlyTargetResolver>(),
                                               completion_threads);
}

int64_t RdmaEnabledGauge() { return MetricByName<GaugeMetric>("/rpc_client/rdma_enabled")->Value(); }

// A call through the factory's channel, over sockets; false when it fails.
bool EchoThrough(RpcChannelFactory* factory, const testcluster::RpcServer& server) {
  echotest::EchoService stub(factory->CreateChannel({"direct:" + server.endpoint().ToString()}));
  echotest::EchoRequest request;
  request.set_payload("over sockets");
  echotest::EchoResponse response;
  RpcControl control;
  stub.echoMessage(&control, &request, &response);
  // The call is asynchronous; the response may be read only after Wait returns.
  control.Wait();
  return response.payload() == "over sockets";
}

TEST(RdmaChannelSetUpTest, WithoutContextsNothingIsMadeOrLogged) {
  // Installed on purpose although the pool has no contexts: the missing set-up is then due to the
  // missing contexts alone.
  InstallRdmaSupport();
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  // The gauge is shared by the whole process and another test may have set it, so it is compared
  // with its earlier value and not with zero.
  const int64_t gauge = RdmaEnabledGauge();
  ScopedLogCapture capture;
  auto factory = MakeFactory("plain");
  EXPECT_EQ(factory->qp_client_holder(), nullptr);
  EXPECT_EQ(capture.Count("RDMA"), 0);
  EXPECT_EQ(RdmaEnabledGauge(), gauge);
  // Start and Shutdown must also work when there is no queue-pair holder.
  factory->Start();
  factory->Shutdown();
}

TEST(RdmaChannelSetUpTest, TestContextsGetTheSetUpAndItsCompletionThreads) {
  ScopedGlobalBufferPool pool(RepositoryTestPool());
  // Has to be set before the factory is made, since making the factory creates the executor with
  // its thread count.
  testing_support::ScopedTunable threads("rdma.client_handler_threads", "2");
  testcluster::RpcServer server;
  testcluster::EchoService echo(&server);
  ScopedLogCapture capture;
  auto factory = MakeFactory("rdmafactory");
  EXPECT_EQ(capture.Count("Configured RPC over RDMA"), 1);
  EXPECT_EQ(RdmaEnabledGauge(), 1);
  // The factory hands out a general interface; the handler, executor and repository are reached
  // through the RDMA type behind it.
  auto* holder = dynamic_cast<QueuePairClientHolder*>(factory->qp_client_holder());
  ASSERT_NE(holder, nullptr);
  EXPECT_NE(holder->completion_handler(), nullptr);
  ASSERT_NE(holder->completion_handler_executor(), nullptr);
  EXPECT_EQ(holder->completion_handler_executor()->GetName(), "rdmafactory_rdma_completion_handler");
  EXPECT_EQ(holder->completion_handler_executor()->GetNumThreads(), 2);
  // The multi-client has its share and listed the repository.
  auto* client = dynamic_cast<rpc::MultiClient*>(factory->client());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->queue_pair_client_count(), 4u);
  EXPECT_NE(QueuePairStatusPage::GetInstance().GetHtmlBody(""), "No RDMA RPC clients registered");
  // The executor exists since the factory was made, but the completion loops are looked for only
  // after Start: two threads, two running tasks.
  factory->Start();
  // Both loops run until Shutdown.
  std::vector<ThreadPoolExecutor::Task> tasks = holder->completion_handler_executor()->GetTaskSnapshot();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name, "CompletionHandler::Run");
  EXPECT_TRUE(EchoThrough(factory.get(), server));
  // A channel made now outlives the factory, and with it the set-up.
  auto channel = factory->CreateChannel({"direct:" + server.endpoint().ToString()});
  // A weak pointer observes the lifetime of the set-up without prolonging it. It is taken while
  // the factory still exists.
  std::weak_ptr<rpc::QueuePairClientSupport> set_up = holder->client_support();
  factory->Shutdown();
  EXPECT_EQ(holder->completion_handler_executor(), nullptr) << "destroyed by the shutdown";
  // Stop returns false when the handler has been stopped before.
  EXPECT_FALSE(holder->completion_handler()->Stop()) << "stopped by the shutdown";
  factory.reset();
  EXPECT_FALSE(set_up.expired());
  {
    // The stub takes over the channel, so the end of this block destroys the channel and with it
    // the last reference to the set-up, which the check after the block confirms.
    echotest::EchoService stub(std::move(channel));
    echotest::EchoRequest request;
    echotest::EchoResponse response;
    RpcControl control;
    stub.echoMessage(&control, &request, &response);
    // A call on a channel whose factory is shut down fails with an error instead of hanging: Wait
    // throws and the control keeps the message.
    EXPECT_ANY_THROW(control.Wait());
    EXPECT_EQ(control.error().error_message(), "RPC client stopped");
  }
  EXPECT_TRUE(set_up.expired());
  EXPECT_EQ(QueuePairStatusPage::GetInstance().GetHtmlBody(""), "No RDMA RPC clients registered");
}

// A factory destroyed without ever starting takes its completion threads
// along, though a channel keeps its set-up: one of the same name follows.
TEST(RdmaChannelSetUpTest, AFactoryNeverStartedEndsItsCompletionThreads) {
  ScopedGlobalBufferPool pool(RepositoryTestPool());
  testcluster::RpcServer server;
  testcluster::EchoService echo(&server);
  auto factory = MakeFactory("unstarted");
  auto* holder = dynamic_cast<QueuePairClientHolder*>(factory->qp_client_holder());
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(holder->completion_handler_executor(), nullptr);
  auto channel = factory->CreateChannel({"direct:" + server.endpoint().ToString()});
  std::weak_ptr<rpc::QueuePairClientSupport> set_up = holder->client_support();
  // Neither Start nor Shutdown has run, so the destructor alone has to end the completion threads.
  factory.reset();
  // Fatal on purpose: holder is a raw pointer and the factory is gone, so the set-up must be known
  // to be alive before the next line goes through it.
  ASSERT_FALSE(set_up.expired());
  EXPECT_EQ(holder->completion_handler_executor(), nullptr);
  // The second factory uses the same name, and so the same executor name, while the first set-up
  // still exists.
  factory = MakeFactory("unstarted");
  factory->Start();
  EXPECT_TRUE(EchoThrough(factory.get(), server));
  factory->Shutdown();
  channel.reset();
  EXPECT_TRUE(set_up.expired());
}

// Takes the place of ibv_create_cq and returns null, which is how the verbs call reports failure.
ibv_cq* FailingCqOfTheSetUp(ibv_context*, int, void*, ibv_comp_channel*, int) { return nullptr; }

TEST(RdmaChannelSetUpTest, AFailedCompletionHandlerFallsBackToSockets) {
  ScopedGlobalBufferPool pool(RepositoryTestPool());
  testcluster::RpcServer server;
  testcluster::EchoService echo(&server);
  const int64_t gauge = RdmaEnabledGauge();
  auto create_cq = IbVerbs::Get()->ibv_create_cq;
  // The function table is shared, so the entry is replaced only while the factory is made and
  // restored right after, before anything else needs a completion queue.
  IbVerbs::Get()->ibv_create_cq = FailingCqOfTheSetUp;
  ScopedLogCapture capture;
  auto factory = MakeFactory("fallback");
  IbVerbs::Get()->ibv_create_cq = create_cq;
  EXPECT_EQ(capture.Count("Could not allocate CQ"), 1);
  EXPECT_EQ(capture.Count("RDMA Completion Handler initialization failed. Falling back to Sockets client"), 1);
  EXPECT_EQ(capture.Count("Configured RPC over RDMA"), 0);
  EXPECT_EQ(RdmaEnabledGauge(), gauge);
  EXPECT_EQ(factory->qp_client_holder(), nullptr);
  // A set-up that fails must leave nothing behind: no holder, no entry on the page and an
  // unchanged gauge.
  EXPECT_EQ(QueuePairStatusPage::GetInstance().GetHtmlBody(""), "No RDMA RPC clients registered");
  factory->Start();
  EXPECT_TRUE(EchoThrough(factory.get(), server));
  factory->Shutdown();
}

// Two factories list their repositories in the order they were made; the
// page forgets the first when it goes.
TEST(RdmaChannelSetUpTest, EachFactoryListsItsRepositoryWhileItLives) {
  ScopedGlobalBufferPool pool(RepositoryTestPool());
  auto first = MakeFactory("first", false);
  auto second = MakeFactory("second", false);
  auto* first_holder = dynamic_cast<QueuePairClientHolder*>(first->qp_client_holder());
  ASSERT_NE(first_holder, nullptr);
  EXPECT_EQ(first_holder->completion_handler_executor(), nullptr) << "not asked for";
  // A queue pair in the first factory's repository tells the blocks apart.
  VerbsContext* context = VerbsContexts::Get()->GetContext(ContextId(2));
  // Made on the completion queue of the first factory's own handler, which ties the queue pair to
  // that factory's lifetime.
  auto qp = QueuePair::CreateForClient(context, first_holder->completion_handler()->GetCompletionQueue(ContextId(2)),
                                       "server-host:7", false, {});
  RecordingTransport transport;
  qp->SetTransport(&transport);
  first_holder->repository()->Add(qp);
  const std::string row = "<tr class=\"mainTable\"><td>" + std::to_string(qp->GetQpNum()) + "</td><td>" +
                          EscapeHtml(qp->ToString()) + "</td></tr>";
  EXPECT_EQ(QueuePairStatusPage::GetInstance().GetHtmlBody(""), RepositoryBlock({row}) + RepositoryBlock({}));
  // Closed, removed and released before the factory goes, because the queue pair still refers to
  // the completion queue of the factory's handler.
  qp->Close(false);
  first_holder->repository()->Remove(ContextId(2), qp->GetQpNum());
  qp.reset();
  first.reset();
  // What remains is one block without a row, so it was the first repository that was taken off the
  // page.
  EXPECT_EQ(QueuePairStatusPage::GetInstance().GetHtmlBody(""), RepositoryBlock({}));
  second.reset();
  EXPECT_EQ(QueuePairStatusPage::GetInstance().GetHtmlBody(""), "No RDMA RPC clients registered");
}

}  // namespace
}  // namespace velmora::rdma
