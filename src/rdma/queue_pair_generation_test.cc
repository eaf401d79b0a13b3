/*
 * Runs the generation against a recording queue pair that counts DrainComplete calls, checking the
 * printed state, successive drains, receive slots, concurrent completions and the fatal checks. A
 * generation may only be destroyed once drained, so the tests that end normally bring their
 * counters back to 0 and leave the generation drained. Where no hook is set, the drain step is
 * merely recorded and the test itself calls StartNextGeneration.
 */
#include "rdma/queue_pair_generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rdma/work_request_id.h"
#include "tests/support/recording_queue_pair.h"

namespace velmora::rdma {
namespace {

using testing_support::RecordingQueuePair;
using Op = QueuePairGeneration::Operation;

// A queue pair whose drain step starts the next generation, as a reset does.
struct ResettingQueuePair {
  // With this hook a drain restarts the generation from inside the unregistration or StartDrain
  // that took the last owner.
  ResettingQueuePair() {
    queue_pair.SetDrainCompleteHook([this] { generation.StartNextGeneration(); });
  }
  // The hook must go before the final drain. Otherwise StartDrain would lead straight into an
  // active generation with one owner, and its destructor would fail the drain check.
  ~ResettingQueuePair() {
    queue_pair.SetDrainCompleteHook(nullptr);
    generation.StartDrain();
  }
  RecordingQueuePair queue_pair{12};
  // Declared after the queue pair, so it is built later and destroyed first. Its constructor
  // already asks the queue pair for its role.
  QueuePairGeneration generation{&queue_pair};
};

TEST(QueuePairGenerationTest, FreshGenerationPrintsItsCounters) {
  ResettingQueuePair fixture;
  EXPECT_EQ(fixture.generation.ToString(),
            "QueuePairGeneration(qp=12, generation number: 0, not draining, owners: 1, send with "
            "RDMA in progress: 0, receive with RDMA parts in progress: 0, send verbs posted: 0, "
            "receive verbs posted: 0, drain from previous generation finalizing: 0)");
  // Two owning sends raise the owners from 1 to 3, while the non-owning registration shows up only
  // in its own counter.
  fixture.generation.RegisterOwning(Op::SEND_VERB);
  fixture.generation.RegisterOwning(Op::SEND_VERB);
  fixture.generation.RegisterNonOwning(Op::SEND_WITH_RDMA);
  EXPECT_EQ(fixture.generation.ToString(),
            "QueuePairGeneration(qp=12, generation number: 0, not draining, owners: 3, send with "
            "RDMA in progress: 1, receive with RDMA parts in progress: 0, send verbs posted: 2, "
            "receive verbs posted: 0, drain from previous generation finalizing: 0)");
  // Back to counters of 0 and one owner, which the fixture's destructor then gives up.
  fixture.generation.UnregisterNonOwning(Op::SEND_WITH_RDMA);
  fixture.generation.UnregisterOwning(Op::SEND_VERB);
  fixture.generation.UnregisterOwning(Op::SEND_VERB);
}

TEST(QueuePairGenerationTest, DrainCompletesWithTheLastOwner) {
  RecordingQueuePair queue_pair;
  QueuePairGeneration generation(&queue_pair);

  // Nothing in flight: at once.
  generation.StartDrain();
  // The recorded count runs on across generations, so the later expectations of 2 and 3 include
  // this drain.
  EXPECT_EQ(queue_pair.drain_completes(), 1);
  EXPECT_EQ(generation.owners(), 0);
  generation.StartNextGeneration();
  EXPECT_EQ(generation.generation_id(), 1);
  EXPECT_EQ(generation.next_generation_id(), 2);

  // Two owning operations in flight: the second completion ends the drain.
  generation.RegisterOwning(Op::SEND_VERB);
  generation.RegisterOwning(Op::RECEIVE_VERB);
  // Owners are 3 before this call, the queue pair and two operations, and 2 after it.
  generation.StartDrain();
  EXPECT_TRUE(generation.in_drain());
  EXPECT_EQ(generation.owners(), 2);
  // Takes the owners from 2 to 1, so the drain step must not have run again yet.
  generation.UnregisterOwning(Op::RECEIVE_VERB);
  EXPECT_EQ(queue_pair.drain_completes(), 1);
  generation.UnregisterOwning(Op::SEND_VERB);
  EXPECT_EQ(queue_pair.drain_completes(), 2);

  // A message waiting for its acknowledgement holds no drain up, but it must
  // be failed (unregistered) before the next generation starts.
  generation.StartNextGeneration();
  generation.RegisterNonOwning(Op::SEND_WITH_RDMA);
  generation.StartDrain();
  EXPECT_EQ(queue_pair.drain_completes(), 3);
  generation.UnregisterNonOwning(Op::SEND_WITH_RDMA);
  generation.StartNextGeneration();
  // Three calls of StartNextGeneration since id 0.
  EXPECT_EQ(generation.generation_id(), 3);
  EXPECT_FALSE(generation.in_drain());
  generation.RegisterOwning(Op::DRAIN_FINALIZING);
  EXPECT_EQ(generation.owners(), 2);
  generation.UnregisterOwning(Op::DRAIN_FINALIZING);
  // Leaves the generation drained for its destructor, as nothing else is registered.
  generation.StartDrain();
}

TEST(QueuePairGenerationTest, ClientQueuePairsHaveReceiveSlotsOfTheirGeneration) {
  RecordingQueuePair client(1, false);
  RecordingQueuePair server(2, true);
  QueuePairGeneration client_generation(&client);
  QueuePairGeneration server_generation(&server);
  ASSERT_EQ(client_generation.client_receive_buffers().size(), 32u);
  for (ClientReceiveBuffer& slot : client_generation.client_receive_buffers()) {
    EXPECT_EQ(slot.generation, &client_generation);
    EXPECT_TRUE(slot.view.empty());
    // Each slot can be the object of a receive's work request.
    EXPECT_EQ(WorkRequestId::ForClientReceive(&slot).GetClientReceiveBuffer(), &slot);
  }
  // A server generation allocates no slot array, and its span must then have length 0 rather than
  // 32 slots behind a null pointer.
  EXPECT_TRUE(server_generation.client_receive_buffers().empty());
  client_generation.StartDrain();
  server_generation.StartDrain();
}

// Completions on many threads at once: the drain step runs exactly once,
// for the operation that ends last.
TEST(QueuePairGenerationTest, ConcurrentCompletionsEndTheDrainOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  RecordingQueuePair queue_pair;
  QueuePairGeneration generation(&queue_pair);
  // The registrations have to come before StartDrain, since registering during a drain is fatal.
  // They make 4 * 500 = 2000 operations and 2001 owners, of which StartDrain leaves 2000 for the
  // threads.
  for (int i = 0; i < kThreads * kPerThread; ++i) generation.RegisterOwning(Op::SEND_VERB);
  // Stays registered while the threads run, so the test also shows that a non-owning operation
  // does not delay the drain step.
  generation.RegisterNonOwning(Op::SEND_WITH_RDMA);
  generation.StartDrain();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads spin until the flag is set, so that their decrements overlap. Only the one whose
    // fetch_sub sees a previous owner count of 1 calls DrainComplete.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) generation.UnregisterOwning(Op::SEND_VERB);
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(queue_pair.drain_completes(), 1);
  // The last counter has to be cleared by hand before the check, which covers non-owning kinds
  // too.
  generation.UnregisterNonOwning(Op::SEND_WITH_RDMA);
  generation.CheckDrainComplete();
}

// EXPECT_DEATH runs its statement in a child process, so a fatal check there leaves this test
// running. The expected texts are regular expressions, hence the escaped parentheses.
TEST(QueuePairGenerationDeathTest, BookkeepingFaultsAreFatal) {
  // The 3 in the message is the numeric value of RECEIVE_VERB.
  EXPECT_DEATH(
      {
        RecordingQueuePair queue_pair(9);
        QueuePairGeneration generation(&queue_pair);
        generation.UnregisterNonOwning(Op::RECEIVE_VERB);
      },
      "qp=9: Registered operation 3 dropped below 0: QueuePairGeneration\\(qp=9");
  // The drain has already taken the owners to 0, so both checks of the registration would fail.
  // The expected text relies on the drain flag being tested first.
  EXPECT_DEATH(
      {
        RecordingQueuePair queue_pair;
        QueuePairGeneration generation(&queue_pair);
        generation.StartDrain();
        generation.RegisterOwning(Op::SEND_VERB);
      },
      "Assertion has failed in_drain_.load\\(\\) == false");
  // The message still waiting for its acknowledgement was not failed.
  EXPECT_DEATH(
      {
        RecordingQueuePair queue_pair(9);
        QueuePairGeneration generation(&queue_pair);
        generation.RegisterNonOwning(Op::SEND_WITH_RDMA);
        generation.StartDrain();
        generation.StartNextGeneration();
      },
      "qp=9: Deleting QueuePairGeneration, but not all registered operation counters are 0: "
      "QueuePairGeneration\\(qp=9, generation number: 0, draining, owners: 0, send with RDMA in "
      "progress: 1");
  // A queue pair destroyed before its drain completed.
  EXPECT_DEATH(
      {
        RecordingQueuePair queue_pair;
        QueuePairGeneration generation(&queue_pair);
      },
      "Assertion has failed in_drain_.load\\(\\) == true");
}

}  // namespace
}  // namespace velmora::rdma
