// The completion handler over the loopback fake verbs: batching across
// contexts, immediate data, unknown queue pairs, event acknowledgement, the
// timed poll that finds completions whose event was lost, and the threads'
// start and end.
#include "rdma/completion_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/global_buffer_pool.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/mock_ibverbs.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/rdma_support.h"
#include "rdma/verbs_contexts.h"
#include "tests/support/log_capture.h"
#include "tests/support/queue_pair_doubles.h"
#include "tests/support/queue_pair_loopback.h"
#include "tests/support/scoped_tunable.h"
#include "threads/mutex.h"

namespace velmora::rdma {
namespace {

using testing_support::Record;
using testing_support::RecordingServer;
using testing_support::RecordingTransport;

// The context the tests' queue pairs live on: not the first, so that the
// polling of the others shows.
constexpr int32_t kBusyContext = 1;

int HandlerTestPool() {
  InstallRdmaSupport();
  return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
}

// What the fake's CQs answered, poll by poll, through the contexts'
// operation tables (which the handler's ibv_poll_cq calls).  Every
// completion without the immediate flag gets garbage in its immediate
// field, as a provider may leave there.
struct PollLog {
  Mutex mutex;
  ConditionVariable changed;
  std::vector<std::pair<ibv_cq*, int>> polls GUARDED_BY(mutex);
  int64_t completions GUARDED_BY(mutex) = 0;
};
PollLog* poll_log = nullptr;
int (*poll_of_the_fake)(ibv_cq*, int, ibv_wc*) = nullptr;

int RecordingPoll(ibv_cq* cq, int count, ibv_wc* completions) {
  const int result = poll_of_the_fake(cq, count, completions);
  for (int i = 0; i < result; ++i) {
    if ((completions[i].wc_flags & IBV_WC_WITH_IMM) == 0) completions[i].imm_data = 0xDEADBEEF;
  }
  MutexLock lock(&poll_log->mutex);
  poll_log->polls.emplace_back(cq, result);
  poll_log->completions += result > 0 ? result : 0;
  poll_log->changed.NotifyAll();
  return result;
}

// Acknowledgements and events the handler's threads took, through the
// verbs table.
struct EventLog {
  Mutex mutex;
  std::vector<unsigned int> acks GUARDED_BY(mutex);
};
EventLog* event_log = nullptr;
decltype(IbVerbs::ibv_ack_cq_events) ack_of_the_fake = nullptr;

void RecordingAck(ibv_cq* cq, unsigned int count) {
  {
    MutexLock lock(&event_log->mutex);
    event_log->acks.push_back(count);
  }
  ack_of_the_fake(cq, count);
}

class CompletionHandlerTest : public ::testing::Test {
 protected:
  CompletionHandlerTest() {
    contexts_ = VerbsContexts::Get();
    poll_log = &polls_;
    event_log = &events_;
    for (int32_t id = 0; id < contexts_->count(); ++id) {
      ibv_context* context = contexts_->GetContext(ContextId(id))->context();
      poll_of_the_fake = context->ops.poll_cq;
      context->ops.poll_cq = RecordingPoll;
    }
    ack_of_the_fake = IbVerbs::Get()->ibv_ack_cq_events;
    IbVerbs::Get()->ibv_ack_cq_events = RecordingAck;
    EXPECT_TRUE(handler_.Initialize());
    context_ = contexts_->GetContext(ContextId(kBusyContext));
    cq_ = handler_.GetCompletionQueue(ContextId(kBusyContext));
    limiter_ = std::make_unique<testing_support::TestRequestLimiter>(context_, 64);
  }

  ~CompletionHandlerTest() override {
    for (const std::shared_ptr<QueuePair>& qp : {client_, server_}) {
      if (qp == nullptr) continue;
      fake_verbs::ReleaseCompletions(qp->GetQpNum());
      qp->Close(true);
    }
    Drain();
    for (const std::shared_ptr<QueuePair>& qp : {client_, server_}) {
      if (qp == nullptr) continue;
      EXPECT_TRUE(qp->IsFullyClosed());
      repository_.Remove(qp->verbs_context_id(), qp->GetQpNum());
    }
    client_.reset();
    server_.reset();
    limiter_.reset();
    handler_.Shutdown();
    IbVerbs::Get()->ibv_ack_cq_events = ack_of_the_fake;
    for (int32_t id = 0; id < contexts_->count(); ++id) {
      contexts_->GetContext(ContextId(id))->context()->ops.poll_cq = poll_of_the_fake;
    }
    poll_log = nullptr;
    event_log = nullptr;
  }

  // A connected pair on the busy context, both in the repository.
  void ConnectPair() {
    client_ = QueuePair::CreateForClient(context_, cq_, "server-host:7", false, {});
    ASSERT_NE(client_, nullptr);
    client_->SetTransport(&transport_);
    server_ = QueuePair::CreateForServer(&server_handler_, context_, cq_, limiter_->srq(), "local",
                                         false, {}, limiter_.get());
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(client_->Connect(server_->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
    ASSERT_EQ(server_->Connect(client_->GetAddress(), 0), QueuePair::ConnectResult::SUCCESS);
    repository_.Add(client_);
    repository_.Add(server_);
  }

  void SendRequests(int count, const std::vector<int64_t>& data_sizes = {100}) {
    for (int i = 0; i < count; ++i) {
      const Record request = Record::Make(pbrpc::RPC_REQUEST, static_cast<uint32_t>(i + 1), 50, data_sizes);
      client_->SendMessage(request.Buffers(), static_cast<uint32_t>(i + 1), QueuePair::kNoResponseNumber,
                           [](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError,
                              const std::string&, int64_t) {});
    }
  }

  // Handler rounds until no CQ has anything left.  The fake makes a
  // completion and its event when the work is posted, so a round's wait
  // ends at once on what is there; a short one still takes an event that
  // comes late, and the last, empty round no longer waits out the
  // handler's second.
  void Drain() {
    constexpr int kDrainWaitMs = 100;
    const int epoll_fd = handler_.CreateEpollForTest();
    for (int round = 0; round < 100; ++round) {
      const int64_t before = PolledCompletions();
      handler_.HandleCompletionsOnce(epoll_fd, kDrainWaitMs);
      if (PolledCompletions() == before) break;
    }
    close(epoll_fd);
  }

  int64_t PolledCompletions() {
    MutexLock lock(&polls_.mutex);
    return polls_.completions;
  }

  // The results of every poll of `cq`, in order.
  std::vector<int> PollsOf(ibv_cq* cq) {
    MutexLock lock(&polls_.mutex);
    std::vector<int> results;
    for (const auto& [polled, result] : polls_.polls) {
      if (polled == cq) results.push_back(result);
    }
    return results;
  }

  void ClearPolls() {
    MutexLock lock(&polls_.mutex);
    polls_.polls.clear();
  }

  // Waits until the CQs have handed out `count` completions in all.
  ::testing::AssertionResult WaitForCompletions(int64_t count) {
    MutexLock lock(&polls_.mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (polls_.completions < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << polls_.completions << " of " << count << " completions";
      }
      polls_.changed.WaitForMilliseconds(&lock, 100);
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<unsigned int> Acks() {
    MutexLock lock(&events_.mutex);
    return events_.acks;
  }

  ScopedGlobalBufferPool pool_{HandlerTestPool()};
  VerbsContexts* contexts_ = nullptr;
  PollLog polls_;
  EventLog events_;
  QueuePairRepository repository_{VerbsContexts::Get()};
  CompletionHandler handler_{VerbsContexts::Get(), &repository_};
  VerbsContext* context_ = nullptr;
  ibv_cq* cq_ = nullptr;
  std::unique_ptr<testing_support::TestRequestLimiter> limiter_;
  RecordingTransport transport_;
  RecordingServer server_handler_;
  std::shared_ptr<QueuePair> client_;
  std::shared_ptr<QueuePair> server_;
};

// One wait empties a CQ in batches: a full batch makes the whole round,
// every context's CQ, run again; the round without a full batch ends it.
// A batch size below 1 counts as 1 and still ends.
TEST_F(CompletionHandlerTest, FullBatchesPollEveryContextAgainUntilOneIsShort) {
  struct Case {
    const char* batch_size;
    std::vector<int> busy_polls;
  };
  std::vector<int> ones(40, 1);
  ones.push_back(0);
  const Case cases[] = {
      {"15", {15, 15, 10}},
      {"40", {40, 0}},
      {"0", ones},
  };
  ConnectPair();
  const int epoll_fd = handler_.CreateEpollForTest();
  int64_t requests = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.batch_size);
    testing_support::ScopedTunable batch("rdma.completion_batch_size", test.batch_size);
    fake_verbs::HoldCompletions(client_->GetQpNum());
    fake_verbs::HoldCompletions(server_->GetQpNum());
    SendRequests(20);
    requests += 20;
    // A send and a receive for each request, arriving at once.
    ASSERT_EQ(fake_verbs::ReleaseCompletions(client_->GetQpNum()) +
                  fake_verbs::ReleaseCompletions(server_->GetQpNum()),
              40u);
    ClearPolls();
    handler_.HandleCompletionsOnce(epoll_fd);
    EXPECT_EQ(PollsOf(cq_), test.busy_polls);
    // The first context, idle, is polled in every round.
    EXPECT_EQ(PollsOf(handler_.GetCompletionQueue(ContextId(0))),
              std::vector<int>(test.busy_polls.size(), 0));
    // Every request routed: the garbage immediate field of the direct-only
    // receives never reached the queue pair (it would refuse the packet).
    EXPECT_EQ(static_cast<int64_t>(server_handler_.requests().size()), requests);
  }
  close(epoll_fd);
}

// A completion with immediate data (a message with RDMA parts) hands it on:
// the client reads the parts, acknowledges, and the response arrives whole.
TEST_F(CompletionHandlerTest, ImmediateDataReachesTheQueuePairOnlyWithItsFlag) {
  ConnectPair();
  const Record response = Record::Make(pbrpc::RPC_RESPONSE_SUCCESS, 9, 50, {64 * 1024, 1000});
  bool sent = false;
  server_->SendMessage(response.Buffers(), 9, 3,
                       [&sent](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError error,
                               const std::string&, int64_t) { sent = error == rpc::TransportInterface::NO_ERROR; });
  Drain();
  const std::vector<testing_support::Delivery> got = transport_.deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].response_number, 3);
  EXPECT_TRUE(testing_support::SameBytes(got[0].data, response.AllData()));
  EXPECT_TRUE(sent);
}

// A completion of a queue pair the repository does not know is logged with
// its context, number, opcode and status, and the batch goes on.
TEST_F(CompletionHandlerTest, CompletionOfAnUnknownQueuePairIsLoggedAndTheRestDelivered) {
  ConnectPair();
  ScopedLogCapture capture;
  fake_verbs::HoldCompletions(client_->GetQpNum());
  fake_verbs::HoldCompletions(server_->GetQpNum());
  AddCompletionEvent(context_->context(), 987654, /*skip_qp_check=*/true, 1, IBV_WC_WR_FLUSH_ERR,
                     IBV_WC_RECV, 0, false, 0);
  SendRequests(3);
  fake_verbs::ReleaseCompletions(client_->GetQpNum());
  fake_verbs::ReleaseCompletions(server_->GetQpNum());
  Drain();
  EXPECT_EQ(capture.Count("Received completion for unknown context_id=1, qp=987654 opcode IBV_WC_RECV status 5"), 1);
  EXPECT_EQ(server_handler_.requests().size(), 3u);
}

// A completion thread holds up to 1000 events of a context unacknowledged,
// acknowledges all 1001 at once, and the rest when it ends.
TEST_F(CompletionHandlerTest, EventsAreAcknowledgedInBulkAndAtTheEnd) {
  ScopedLogCapture capture;  // the unknown queue pair's lines
  std::thread thread([this] { handler_.Run(); });
  // One completion per event: each waits until the one before was polled,
  // which happens after the handler asked for the next event.
  for (int i = 1; i <= 1006; ++i) {
    AddCompletionEvent(context_->context(), 987654, true, 1, IBV_WC_SUCCESS, IBV_WC_RECV, 0, false, 0);
    ASSERT_TRUE(WaitForCompletions(i));
    if (i == 1000) {
      EXPECT_THAT(Acks(), ::testing::IsEmpty());
    }
  }
  EXPECT_TRUE(handler_.Stop());
  thread.join();
  EXPECT_THAT(Acks(), ::testing::ElementsAre(1001u, 5u));
}

// A lost event leaves the completions in the CQ; the timed wait's polling
// finds them within about a second.  Stop answers true once, and every
// thread ends after its current wait.
TEST_F(CompletionHandlerTest, TimedPollFindsLostEventsAndStopEndsEveryThread) {
  ConnectPair();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { handler_.Run(); });
  fake_verbs::LoseCompletionEvents(cq_, 1);
  SendRequests(1);
  ASSERT_TRUE(WaitForCompletions(2));
  // The rest of the request's handling runs on the thread that polled it.
  for (int i = 0; i < 300 && server_handler_.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_handler_.requests().size(), 1u);
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_TRUE(handler_.Stop());
  EXPECT_FALSE(handler_.Stop());
  for (std::thread& thread : threads) thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(5));
}

// Whether the thread `tid` of this process is blocked in an epoll wait.
bool WaitsInEpoll(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  file >> number;
#ifdef SYS_epoll_wait
  if (number == SYS_epoll_wait) return true;
#endif
  return number == SYS_epoll_pwait || number == SYS_epoll_pwait2;
}

// Stop wakes threads that are inside their wait: they end at once, not at
// the wait's time-out.
TEST_F(CompletionHandlerTest, StopWakesThreadsInsideTheirWait) {
  std::atomic<pid_t> tids[2] = {0, 0};
  std::vector<std::thread> threads;
  for (std::atomic<pid_t>& tid : tids) {
    threads.emplace_back([this, &tid] {
      tid.store(::gettid());
      handler_.Run();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool waiting = true;
  for (std::atomic<pid_t>& tid : tids) {
    while (waiting && (tid.load() == 0 || !WaitsInEpoll(tid.load()))) {
      waiting = std::chrono::steady_clock::now() < deadline;
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(waiting) << "a thread never waited";
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_TRUE(handler_.Stop());
  for (std::thread& thread : threads) thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop,
            std::chrono::milliseconds(CompletionHandler::kEpollTimeoutMs / 2));
}

// Set-up failures: one Error line, false, and nothing left (a second
// Initialize starts from empty lists and succeeds).
ibv_comp_channel* CreateChannelFails(ibv_context*) { return nullptr; }
ibv_cq* CreateCqFails(ibv_context*, int, void*, ibv_comp_channel*, int) { return nullptr; }

TEST(CompletionHandlerSetUpTest, AFailedStepLogsAndUndoesTheRest) {
  ScopedGlobalBufferPool pool(HandlerTestPool());
  VerbsContexts* contexts = VerbsContexts::Get();
  QueuePairRepository repository(contexts);
  struct Case {
    const char* error;
    bool fail_channel;
  };
  for (const Case& test : {Case{"Could not create event channel", true}, Case{"Could not allocate CQ", false}}) {
    SCOPED_TRACE(test.error);
    CompletionHandler handler(contexts, &repository);
    {
      IbVerbs* verbs = IbVerbs::Get();
      auto channel = verbs->ibv_create_comp_channel;
      auto cq = verbs->ibv_create_cq;
      if (test.fail_channel) {
        verbs->ibv_create_comp_channel = CreateChannelFails;
      } else {
        verbs->ibv_create_cq = CreateCqFails;
      }
      ScopedLogCapture capture;
      EXPECT_FALSE(handler.Initialize());
      EXPECT_EQ(capture.Count(test.error), 1);
      verbs->ibv_create_comp_channel = channel;
      verbs->ibv_create_cq = cq;
    }
    ASSERT_TRUE(handler.Initialize());
    EXPECT_NE(handler.GetCompletionQueue(ContextId(contexts->count() - 1)), nullptr);
    handler.Shutdown();
  }
}

// A program that exits without stopping its channel factory leaves the
// completion threads polling while static objects are destroyed.  This
// object is made before every static of default priority, so it goes after
// all of them: armed, it stops the handler there and joins its thread,
// whose last round still calls through the verbs table.
struct LateCompletionThread {
  ~LateCompletionThread() {
    if (handler == nullptr) return;
    handler->Stop();
    thread.join();
  }

  // Reachable to the end, as a leaked set-up of a program is.
  ScopedGlobalBufferPool* pool = nullptr;
  QueuePairRepository* repository = nullptr;
  CompletionHandler* handler = nullptr;
  std::thread thread;
};
LateCompletionThread late_completion_thread __attribute__((init_priority(101)));

TEST(CompletionHandlerDeathTest, ThreadStillPollingAtExitFindsTheVerbsTable) {
  EXPECT_EXIT(
      {
        LateCompletionThread& late = late_completion_thread;
        late.pool = new ScopedGlobalBufferPool(HandlerTestPool());
        late.repository = new QueuePairRepository(VerbsContexts::Get());
        late.handler = new CompletionHandler(VerbsContexts::Get(), late.repository);
        if (!late.handler->Initialize()) _exit(2);
        std::atomic<pid_t> tid{0};
        late.thread = std::thread([&tid, handler = late.handler] {
          tid.store(::gettid());
          handler->Run();
        });
        // Inside its wait, so that Stop ends a round that calls the verbs.
        while (tid.load() == 0 || !WaitsInEpoll(tid.load())) std::this_thread::yield();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CompletionHandlerDeathTest, ContextIdsOutOfRangeAreFatal) {
  ScopedGlobalBufferPool pool(HandlerTestPool());
  QueuePairRepository repository(VerbsContexts::Get());
  CompletionHandler handler(VerbsContexts::Get(), &repository);
  ASSERT_TRUE(handler.Initialize());
  EXPECT_DEATH(handler.GetCompletionQueue(ContextId(-1)), "context_id.Get\\(\\) >= 0");
  EXPECT_DEATH(handler.GetCompletionQueue(ContextId(VerbsContexts::Get()->count())),
               "context_id.Get\\(\\) < verbs_contexts_->count\\(\\)");
  handler.Shutdown();
}

}  // namespace
}  // namespace velmora::rdma
