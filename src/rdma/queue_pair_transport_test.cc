// The queue-pair transport on its own, as a connection handle drives it:
// its answers about itself, connects overtaken by a reset, closes, and a
// transport that goes while its connect call is still out.  Connects run
// against the test cluster's in-process RDMA endpoint.
#include "rdma/queue_pair_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair_client_holder.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/rdma_support.h"
#include "rdma/verbs_contexts.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rdma_endpoint.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/recording_rpc_channel.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace velmora::rdma {
namespace {

using testcluster::RdmaEndpoint;
using testcluster::RdmaFault;

// Runs in the initializer of pool_, the fixture's first member, so RDMA support is installed
// before the server, the endpoint and the client channel are built.
int TransportTestPool() {
  InstallRdmaSupport();
  return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
}

// What the transport's callbacks reported.
struct TransportEvents {
  // Guards the lists and counters below: callbacks may write them from completion threads while
  // the test's thread reads them.
  Mutex mutex;
  ConditionVariable changed;
  std::vector<std::pair<rpc::TransportInterface::TransportError, std::string>> connects GUARDED_BY(mutex);
  int resolved GUARDED_BY(mutex) = 0;
  int resets GUARDED_BY(mutex) = 0;
  int closes GUARDED_BY(mutex) = 0;

  // Waits (bounded) until `done` holds.
  template <typename Done>
  bool WaitFor(Done done) {
    // The deadline is fixed once, so wake-ups for other events don't extend the wait: one that
    // comes after 5 s with `done` still false leaves 15'000 ms for the next round.
    const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
    MutexLock lock(&mutex);
    // `done` runs with the mutex held, so it may read the guarded fields but must not lock again.
    // It is tested before the first wait, which lets an event that came early succeed at once, and
    // again after a timed-out wait, so a change right at the deadline still counts.
    while (!done()) {
      const int64_t left = end_ms - GetClock()->GetSteadyCoarseTimeMs();
      if (left <= 0) return false;
      changed.WaitForMilliseconds(&lock, left);
    }
    return true;
  }
};

// Borrows the factory and never deletes it, so the factory must stay alive for as long as a
// transport may still connect through this owner.
class TransportOwner : public QueuePairTransportOwner {
 public:
  explicit TransportOwner(RpcChannelFactory* factory) : factory_(factory) {}
  RpcChannelFactory* channel_factory() const override { return factory_; }

 private:
  RpcChannelFactory* const factory_;
};

// Channels that answer every call with an empty response and run `gone`
// when they end, as the end of a client's last channel ends the client and
// the connections it owns.
class ChannelWithEnd : public RecordingRpcChannel {
 public:
  explicit ChannelWithEnd(std::function<void()> gone) : gone_(std::move(gone)) {}
  // Runs `gone_` while the base channel is still intact, since a derived destructor's body comes
  // before the base's. Whoever drops the channel therefore runs the callback on its own thread,
  // inside that drop.
  ~ChannelWithEnd() override { gone_(); }

 private:
  std::function<void()> gone_;
};

class ChannelWithEndFactory : public RpcChannelFactory {
 public:
  explicit ChannelWithEndFactory(std::function<void()> gone) : gone_(std::move(gone)) {}
  std::unique_ptr<RpcChannel> CreateChannel(const std::vector<std::string>& /*targets*/) override {
    // Each channel gets its own copy of the callback, so it runs once per channel that ends, and
    // must bear being run more than once if several are made.
    return std::make_unique<ChannelWithEnd>(gone_);
  }

 private:
  std::function<void()> gone_;
};

// Puts a server, its RDMA endpoint and an RDMA client channel in one process, and lends tests a
// transport over one queue pair at a time. MakeTransport comes first, then Connect, then Close or
// a hand-made close; each way of closing ends by removing the queue pair from the repository.
// Callbacks report into `events_`, and they capture the fixture, so tests wait for the ones they
// expect.
class QueuePairTransportTest : public ::testing::Test {
 protected:
  QueuePairTransportTest() {
    testcluster::TestChannelOptions options;
    options.rdma = true;
    channels_ = std::make_unique<testcluster::TestChannel>(std::move(options));
    // The tests need the client's own completion queue and repository, which are reached only
    // through the concrete holder type. The CHECK stops the set-up here if the factory's holder is
    // of another type.
    holder_ = dynamic_cast<QueuePairClientHolder*>(channels_->factory()->qp_client_holder());
    CHECK(holder_ != nullptr);
    owner_ = std::make_unique<TransportOwner>(channels_->factory());
  }
  ~QueuePairTransportTest() override {
    // Before the completion queues it used.
    queue_pair_.reset();
    // A destructor's body runs before the members are destroyed, so the client side shuts down
    // while `server_` and `endpoint_` still exist.
    channels_->Shutdown();
    channels_.reset();
  }

  // A transport over a new client queue pair in the set-up's repository.
  std::unique_ptr<QueuePairTransport> MakeTransport(bool fifo = false,
                                                    QueuePairTransportOwner* owner = nullptr) {
    const ContextId id(VerbsContexts::kTestContextId);
    // The fixture keeps its own reference next to the transport's, so a test can still inspect and
    // close the queue pair after the transport has been destroyed. A second call replaces this
    // reference, and the helpers then act on the newer queue pair.
    queue_pair_ = QueuePair::CreateForClient(VerbsContexts::Get()->GetContext(id),
                                             holder_->completion_handler()->GetCompletionQueue(id),
                                             "echo", fifo, {});
    holder_->repository()->Add(queue_pair_);
    auto transport = std::make_unique<QueuePairTransport>(owner != nullptr ? owner : owner_.get(),
                                                          queue_pair_, Key(fifo));
    // Has to come before the first connect, because the transport reads the handler without a
    // lock. It does nothing, as these tests send no requests that would be answered.
    transport->SetReceiveHandler([](rpc::TransportInterface::TransportError, const std::string&,
                                    BufferView, BufferView, BufferView, int64_t, int32_t,
                                    TraceEventList*) {});
    return transport;
  }

  rpc::ConnectionKey Key(bool fifo) const {
    // `fifo` must be the flag the queue pair was created with: SupportsConcurrentSends answers
    // from the key alone. The port is the one the in-process server was given, so it has to be
    // read from the server at run time.
    return rpc::ConnectionKey(rpc::TargetDescriptor("127.0.0.1", server_.endpoint().port, "echo",
                                                    false, true),
                              3, fifo);
  }

  void Connect(QueuePairTransport* transport, int64_t generation) {
    // Returns without waiting for the outcome; the caller waits until `connects` has grown to the
    // size it expects. The error and the text are stored as one pair, so the n-th entry belongs to
    // the n-th outcome reported, whichever attempt it came from.
    transport->AsyncConnect(
        [this](rpc::TransportInterface::TransportError error, const std::string& text) {
          MutexLock lock(&events_.mutex);
          events_.connects.emplace_back(error, text);
          events_.changed.NotifyAll();
        },
        [this] {
          MutexLock lock(&events_.mutex);
          // No notification here, as no test waits for this count; it is read directly after
          // Connect returns.
          ++events_.resolved;
        },
        generation);
  }

  // Closes the transport's queue pair and takes it out of the repository.
  void Close(QueuePairTransport* transport) {
    transport->AsyncClose([this] {
      MutexLock lock(&events_.mutex);
      ++events_.closes;
      events_.changed.NotifyAll();
    });
    // Waits for exactly one close, so the helper works once per test: a second call would bring
    // the count to 2 and time out. On a timeout the ASSERT leaves only this helper, skipping the
    // removal below, and the test body goes on.
    ASSERT_TRUE(events_.WaitFor([this]() REQUIRES(events_.mutex) { return events_.closes == 1; }));
    // Reads the fixture's `queue_pair_`, so Close must come before a test resets that reference,
    // and the transport passed in must be the one made over it.
    holder_->repository()->Remove(queue_pair_->verbs_context_id(), queue_pair_->GetQpNum());
  }

  // Members are built in this order and destroyed in reverse: the buffer pool comes before and
  // goes after everything else here, and `server_` exists before `echo_` and `endpoint_` take its
  // address.
  ScopedGlobalBufferPool pool_{TransportTestPool()};
  testcluster::RpcServer server_;
  testcluster::EchoService echo_{&server_};
  RdmaEndpoint endpoint_{&server_};
  std::unique_ptr<testcluster::TestChannel> channels_;
  QueuePairClientHolder* holder_ = nullptr;
  std::unique_ptr<TransportOwner> owner_;
  std::shared_ptr<QueuePair> queue_pair_;
  TransportEvents events_;
};

TEST_F(QueuePairTransportTest, AnswersAboutItselfAsAQueuePair) {
  std::unique_ptr<QueuePairTransport> transport = MakeTransport();
  const std::string qp = "qp=" + std::to_string(queue_pair_->GetQpNum());
  const std::string port = std::to_string(server_.endpoint().port);
  using Text = std::expected<std::string, std::string>;
  // Turns the port answers into the same type as the address answers, so one table can hold both.
  // An error passes through unchanged and stays an error.
  const auto port_text = [](const std::expected<uint16_t, std::string>& value) -> Text {
    if (!value.has_value()) return std::unexpected(value.error());
    return std::to_string(*value);
  };
  struct Case {
    const char* name;
    Text got;
    Text want;
  };
  const Case cases[] = {
      {"name", transport->GetName(), "rdma:echo@127.0.0.1:" + port + "(P, RDMA)"},
      {"endpoint address", transport->GetEndpointAddress(), "127.0.0.1"},
      {"endpoint port", port_text(transport->GetEndpointPort()), port},
      {"remote address", transport->GetRemoteAddress(), std::unexpected("Not supported for RDMA")},
      {"remote port", port_text(transport->GetRemotePort()), std::unexpected("Not supported for RDMA")},
      {"local address", transport->GetLocalAddress(), std::unexpected("NA")},
      {"local port", port_text(transport->GetLocalPort()), std::unexpected("Not supported for RDMA")},
      {"connection id", transport->GetSocketId(), qp},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Compares whether each side is a value or an error as well as its text: "NA" returned as a
    // value would not match the expected error "NA".
    EXPECT_EQ(test_case.got, test_case.want);
  }
  ASSERT_FALSE(transport->GetChannelSecurityInformation().has_value());
  EXPECT_EQ(transport->GetChannelSecurityInformation().error(), "NA");
  EXPECT_TRUE(transport->SupportsConcurrentSends());
  {
    // FIFO connections send one pass at a time.
    auto fifo_qp = QueuePair::CreateForClient(VerbsContexts::Get()->GetContext(ContextId(VerbsContexts::kTestContextId)),
                                              holder_->completion_handler()->GetCompletionQueue(
                                                  ContextId(VerbsContexts::kTestContextId)),
                                              "echo", true, {});
    // Both the queue pair and the key are made as FIFO. This queue pair is never added to the
    // repository, so it needs no removal after the close below.
    QueuePairTransport fifo(owner_.get(), fifo_qp, Key(true));
    EXPECT_FALSE(fifo.SupportsConcurrentSends());
    fifo.AsyncClose([] {});
  }
  EXPECT_TRUE(transport->SendEmptyRPC().has_value());
  // Nothing to send: nothing sent, no callback.
  bool called = false;
  transport->AsyncSendRequest({}, {}, [&called](const std::vector<uint32_t>&,
                                                rpc::TransportInterface::TransportError,
                                                const std::string&, int64_t) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(queue_pair_->sends_in_flight(), 0);
  Close(transport.get());
}

TEST_F(QueuePairTransportTest, AConnectsAnswerAfterAResetIsSuperseded) {
  std::unique_ptr<QueuePairTransport> transport = MakeTransport();
  // Counters are compared with their values from before the test, since connects in other tests of
  // the same process may have moved them already.
  const int64_t attempts = CounterValue("/rpc_client/rdma/connection_attempts");
  const int64_t established = CounterValue("/rpc_client/rdma/connection_established");
  // Holding the answer on the server fixes the order of events: accept, reset, answer. Without it
  // the answer could arrive before the reset, and the attempt would simply succeed.
  endpoint_.AddFault(RdmaFault::kHoldConnectAnswer);
  Connect(transport.get(), 0);
  {
    MutexLock lock(&events_.mutex);
    EXPECT_EQ(events_.resolved, 1) << "the endpoint is known from the start";
  }
  EXPECT_EQ(CounterValue("/rpc_client/rdma/connection_attempts"), attempts + 1);
  // The server has accepted; its answer waits while the transport resets.
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  while (endpoint_.connects() == 0 && GetClock()->GetSteadyCoarseTimeMs() < end_ms) SleepForMilliseconds(5);
  // Starts at a value no generation here has, so the check for 1 proves that AsyncReset wrote it.
  // Generation 0 was connecting, so the next one is 1.
  int64_t next_generation = -1;
  transport->AsyncReset(&next_generation, [this] {
    MutexLock lock(&events_.mutex);
    ++events_.resets;
    events_.changed.NotifyAll();
  });
  // Read before waiting for the reset callback: the new generation is handed out when AsyncReset
  // returns, not when the drain ends.
  EXPECT_EQ(next_generation, 1);
  ASSERT_TRUE(events_.WaitFor([this]() REQUIRES(events_.mutex) { return events_.resets == 1; }));
  // Capturing starts after the reset has completed and before the answer is released, so the
  // single line counted below comes from the handling of the late answer.
  ScopedLogCapture capture;
  server_.ReleaseHeldResponses();
  ASSERT_TRUE(events_.WaitFor([this]() REQUIRES(events_.mutex) { return events_.connects.size() == 1; }));
  {
    MutexLock lock(&events_.mutex);
    EXPECT_EQ(events_.connects[0].first, rpc::TransportInterface::CONNECTION_CLOSED);
    EXPECT_EQ(events_.connects[0].second, "");
  }
  EXPECT_EQ(capture.Count(": Client-side connect was superseded by another reset while connecting"), 1);
  // An overtaken attempt counts as an attempt but not as an established connection, although the
  // server had accepted it.
  EXPECT_EQ(CounterValue("/rpc_client/rdma/connection_established"), established);
  // The next generation connects.
  Connect(transport.get(), next_generation);
  // The size is 2 because the superseded attempt's entry is still there. Nothing releases held
  // answers again, so this connect relies on the hold not applying to it.
  ASSERT_TRUE(events_.WaitFor([this]() REQUIRES(events_.mutex) { return events_.connects.size() == 2; }));
  {
    MutexLock lock(&events_.mutex);
    EXPECT_EQ(events_.connects[1].first, rpc::TransportInterface::NO_ERROR);
  }
  EXPECT_EQ(CounterValue("/rpc_client/rdma/connection_established"), established + 1);
  EXPECT_EQ(queue_pair_->state(), QueuePair::State::CONNECTED);
  Close(transport.get());
}

// The handle may close and drop its transport while a connect call is
// out: the late answer finds it gone.
TEST_F(QueuePairTransportTest, ALateConnectAnswerFindsTheTransportGone) {
  std::unique_ptr<QueuePairTransport> transport = MakeTransport();
  endpoint_.AddFault(RdmaFault::kHoldConnectAnswer);
  Connect(transport.get(), 0);
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  while (endpoint_.connects() == 0 && GetClock()->GetSteadyCoarseTimeMs() < end_ms) SleepForMilliseconds(5);
  // The order matters: Close needs both the transport and `queue_pair_`, so the two references go
  // only afterwards. The answer is still held on the server throughout.
  Close(transport.get());
  transport.reset();
  queue_pair_.reset();
  ScopedLogCapture capture;
  server_.ReleaseHeldResponses();
  const int64_t drop_end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  // The log line is the only sign to wait for, since a dropped answer never reaches the connect
  // callback and so changes nothing in `events_`.
  while (!capture.Contains("Dropping the connect answer of a queue-pair connection that has gone") &&
         GetClock()->GetSteadyCoarseTimeMs() < drop_end_ms) {
    SleepForMilliseconds(5);
  }
  EXPECT_TRUE(capture.Contains("Dropping the connect answer of a queue-pair connection that has gone"));
  MutexLock lock(&events_.mutex);
  EXPECT_TRUE(events_.connects.empty());
}

// A handle whose last reference is the one its connect callback took
// drops the transport inside that callback: the answer's handling must not
// still hold what the transport's destructor takes.
TEST_F(QueuePairTransportTest, TheConnectCallbackMayDestroyTheTransport) {
  std::unique_ptr<QueuePairTransport> transport = MakeTransport();
  endpoint_.AddFault(RdmaFault::kHoldConnectAnswer);
  transport->AsyncConnect(
      [this, &transport](rpc::TransportInterface::TransportError error, const std::string& text) {
        // Comes before the event is recorded, so a destructor that blocks leaves `connects` empty
        // and the bounded wait below fails instead of the test hanging there. `text` is read after
        // the transport has gone, so it must not live inside the transport. The test's own thread
        // keeps off `transport` until the event has arrived.
        transport.reset();
        MutexLock lock(&events_.mutex);
        events_.connects.emplace_back(error, text);
        events_.changed.NotifyAll();
      },
      [] {}, 0);
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  while (endpoint_.connects() == 0 && GetClock()->GetSteadyCoarseTimeMs() < end_ms) SleepForMilliseconds(5);
  server_.ReleaseHeldResponses();
  ASSERT_TRUE(events_.WaitFor([this]() REQUIRES(events_.mutex) { return events_.connects.size() == 1; }))
      << "the answer's thread is stuck in the transport's destructor";
  {
    MutexLock lock(&events_.mutex);
    EXPECT_EQ(events_.connects[0].first, rpc::TransportInterface::NO_ERROR);
  }
  // The queue pair outlived its transport; it closes without one.
  queue_pair_->Close(/*allow_already_closed=*/false);
  const int64_t close_end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  // Polls the queue pair's state because there is no transport left to pass on the end of the
  // drain to a callback.
  while (!queue_pair_->IsFullyClosed() && GetClock()->GetSteadyCoarseTimeMs() < close_end_ms) {
    SleepForMilliseconds(5);
  }
  ASSERT_TRUE(queue_pair_->IsFullyClosed());
  holder_->repository()->Remove(queue_pair_->verbs_context_id(), queue_pair_->GetQpNum());
}

// The connect call's channel may hold the last reference to what owns the
// transport: the answer's handling lets go of it before it takes the lock
// that the transport's destructor takes.
TEST_F(QueuePairTransportTest, TheConnectCallsChannelMayTakeTheTransportWithIt) {
  // Declared before the factory, whose callback captures it by reference: locals are destroyed in
  // reverse, so the variable outlives every copy of the callback that the factory holds.
  std::unique_ptr<QueuePairTransport> transport;
  ChannelWithEndFactory factory([&transport] { transport.reset(); });
  TransportOwner owner(&factory);
  transport = MakeTransport(/*fifo=*/false, &owner);
  ScopedLogCapture capture;
  // The channel made for this call answers with an empty response. Letting go of the channel runs
  // its destructor, which resets `transport`; the handling then finds no transport, logs the drop
  // and skips the connect callback. No fault is needed, as this path never reaches the server.
  Connect(transport.get(), 0);
  const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  while (!capture.Contains("Dropping the connect answer of a queue-pair connection that has gone") &&
         GetClock()->GetSteadyCoarseTimeMs() < end_ms) {
    SleepForMilliseconds(5);
  }
  ASSERT_TRUE(capture.Contains("Dropping the connect answer of a queue-pair connection that has gone"))
      << "the answer's thread is stuck in the transport's destructor";
  {
    MutexLock lock(&events_.mutex);
    EXPECT_TRUE(events_.connects.empty());
  }
  queue_pair_->Close(/*allow_already_closed=*/false);
  const int64_t close_end_ms = GetClock()->GetSteadyCoarseTimeMs() + 20'000;
  while (!queue_pair_->IsFullyClosed() && GetClock()->GetSteadyCoarseTimeMs() < close_end_ms) {
    SleepForMilliseconds(5);
  }
  ASSERT_TRUE(queue_pair_->IsFullyClosed());
  // Done by hand, as in the previous test: the Close helper needs a live transport.
  holder_->repository()->Remove(queue_pair_->verbs_context_id(), queue_pair_->GetQpNum());
}

}  // namespace
}  // namespace velmora::rdma
