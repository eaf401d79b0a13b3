/*
 * Checks HierarchicalCounter, a node that holds activity totals, rates and open-file counts and
 * points to a parent, so that nodes form chains such as file, process, user, volume. The tests run
 * on a fake clock that SetUp puts at 1000 ms, build small chains with MakeNode, count activity on
 * them and read back totals, rates, labels and update times. Activity recorded on one node reaches
 * its ancestors in a separate propagation step, whereas AddOpen and AddToChain change the
 * ancestors at once. The clock has to be moved before an action, because a change is stamped with
 * the time at which it is counted.
 */
#include "util/open_file_table_counter.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "time/clock.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using Node = std::shared_ptr<HierarchicalCounter>;

class HierarchicalCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(1000);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // The default `now_ms` equals the time SetUp sets, so a node's rate window starts at 1000 unless
  // a test passes another value.
  static Node MakeNode(HierarchicalCounter::Type type, const std::string& name, int32_t id,
                       Node parent, int64_t now_ms = 1000) {
    return std::make_shared<HierarchicalCounter>(type, name, id, std::move(parent), now_ms);
  }
};

TEST_F(HierarchicalCounterTest, RatesFollowTheWindowThatEndsAtTheLatestChange) {
  // A rate is the count divided by the time from the window's start to the latest change. 5
  // operations at 1100 give 5 * 1000 / 100 = 50, while 50 operations at 1099 leave a 99 ms window,
  // too short to replace the initial 0.
  const struct {
    const char* what;
    int64_t ios;             // RecordIo calls, all at `change_at_ms`
    int64_t change_at_ms;    // the window starts at 1000
    int64_t snapshot_at_ms;  // a TakeSnapshot after the IOs, or 0 for none
    int64_t expected_rate;
  } kCases[] = {
      {"no change: a zero-length window leaves the rates at 0", 0, 1000, 0, 0},
      {"50 over 1000 ms", 50, 2000, 0, 50},
      {"a 99 ms window keeps the earlier rate", 50, 1099, 0, 0},
      {"100 ms is long enough", 5, 1100, 0, 50},
      {"a window restarted after the latest change gives 0", 50, 2000, 3000, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SetFakeTimeMs(1000);
    Node node = MakeNode(HierarchicalCounter::kFile, "f", 0, nullptr);
    SetFakeTimeMs(c.change_at_ms);
    for (int64_t i = 0; i < c.ios; ++i) {
      // Ten bytes per operation make the byte rate ten times the operation rate, so one expected
      // value serves both checks.
      node->RecordIo(10);
      node->EndIo();
    }
    if (c.snapshot_at_ms != 0) {
      node->ComputeRates();  // a non-zero rate first, to see it reset
      // The window now starts at 3000, after the change at 2000. The next ComputeRates has to
      // replace the 50 by 0 here, unlike a short window, which keeps the earlier rate.
      node->TakeSnapshot(c.snapshot_at_ms);
    }
    node->ComputeRates();
    EXPECT_EQ(node->GetRate(kActivityIoOperations), c.expected_rate);
    EXPECT_EQ(node->GetRate(kActivityIoBytes), c.expected_rate * 10);
  }
}

TEST_F(HierarchicalCounterTest, ComputeRateOnTheSpotMarksShortWindows) {
  Node node = MakeNode(HierarchicalCounter::kFile, "f", 0, nullptr);
  SetFakeTimeMs(1050);
  node->CountStat();
  // Only 50 ms have passed since the window began, and -1 marks that as too short. It differs from
  // 0, which means that there was no change in the window.
  EXPECT_EQ(node->ComputeRate(kActivityStats), -1);
  SetFakeTimeMs(1500);
  node->CountStat();
  // No snapshot came in between, so the stat at 1050 still belongs to the window: 2 * 1000 / (1500
  // - 1000) = 4.
  EXPECT_EQ(node->ComputeRate(kActivityStats), 4);  // 2 in 500 ms
  node->TakeSnapshot(2000);
  EXPECT_EQ(node->ComputeRate(kActivityStats), 0);
}

TEST_F(HierarchicalCounterTest, BusyThresholdsAreStrictlyAbove) {
  // The limit itself is not busy: 10 per second for the event kinds and 1048576 bytes per second,
  // so 11 and 1048577 are the smallest busy rates. The window is exactly 1000 ms long, which makes
  // each total equal to its rate.
  const struct {
    int kind;
    int64_t per_second;
    bool busy;
  } kCases[] = {
      {kActivityIoOperations, 10, false}, {kActivityIoOperations, 11, true},
      {kActivityIoBytes, 1048576, false}, {kActivityIoBytes, 1048577, true},
      {kActivityFileOpens, 11, true},     {kActivityReaddirs, 11, true},
      {kActivityStats, 10, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " at " << c.per_second);
    SetFakeTimeMs(1000);
    Node node = MakeNode(HierarchicalCounter::kFile, "f", 0, nullptr);
    SetFakeTimeMs(2000);  // a window of one second
    if (c.kind == kActivityIoBytes) {
      // One call carries all the bytes, so the operation rate is just 1 and the byte rate alone
      // decides the result.
      node->RecordIo(c.per_second);
    } else {
      CounterVector values;
      values[c.kind] = c.per_second;
      node->AddToChain(values, 2000);
    }
    node->ComputeRates();
    EXPECT_EQ(node->IsBusy(), c.busy);
  }
  // Every other rate at its limit is still not busy.
  SetFakeTimeMs(1000);
  Node node = MakeNode(HierarchicalCounter::kFile, "f", 0, nullptr);
  CounterVector values;
  // The loop also writes 10 into the byte entry, so the byte limit has to be set after it.
  for (int k = 0; k < kActivityKinds; ++k) values[k] = 10;
  values[kActivityIoBytes] = 1048576;
  node->AddToChain(values, 2000);
  node->ComputeRates();
  EXPECT_FALSE(node->IsBusy());
}

// Created at 1000, the node is 31000 ms old at 32000. An age of 30999 is too young and 31000 is
// enough, so the bound is inclusive. A top consumer needs this age and no active children: one
// active child turns the same moment from eligible to not eligible.
TEST_F(HierarchicalCounterTest, AgeAndTopConsumerEligibility) {
  Node node = MakeNode(HierarchicalCounter::kProcess, "p", 7, nullptr, 1000);
  EXPECT_EQ(node->GetAge(32000), 31000);
  EXPECT_FALSE(node->IsOldEnough(1000 + 30999));
  EXPECT_TRUE(node->IsOldEnough(1000 + 31000));
  EXPECT_TRUE(node->IsEligibleTopConsumer(1000 + 31000));
  node->SetActiveChildren(1);
  EXPECT_FALSE(node->IsEligibleTopConsumer(1000 + 31000));
}

TEST_F(HierarchicalCounterTest, LabelsShowNamesIdsOrUnknown) {
  Node volume = MakeNode(HierarchicalCounter::kVolume, "vol", 0, nullptr);
  Node named_user = MakeNode(HierarchicalCounter::kUser, "", 1000, volume);
  Node root_user = MakeNode(HierarchicalCounter::kUser, "", 0, volume);
  Node process = MakeNode(HierarchicalCounter::kProcess, "", 4242, named_user);
  Node other = MakeNode(HierarchicalCounter::kProcess, "cp", 1, root_user);
  Node directory = MakeNode(HierarchicalCounter::kDirectory, "/a/", 0, process);
  Node file = MakeNode(HierarchicalCounter::kFile, "f.txt", 0, directory);

  // The five slots stand for volume, user, process, directory and file. Slots below the node's own
  // level stay empty. An empty name falls back to the id, as with 1000 and 4242, and a user with
  // neither name nor id reads "unknown".
  EXPECT_THAT(volume->GetLabels(), ElementsAre("vol", "", "", "", ""));
  EXPECT_THAT(process->GetLabels(), ElementsAre("vol", "1000", "4242", "", ""));
  EXPECT_THAT(other->GetLabels(), ElementsAre("vol", "unknown", "cp", "", ""));
  EXPECT_THAT(file->GetLabels(), ElementsAre("vol", "1000", "4242", "/a/", "f.txt"));
  EXPECT_FALSE(process->IsNameResolved());
  // Labels are put together from the ancestors when asked for, so a late name for the process
  // shows in the labels of a file created before it.
  process->SetName("make");
  EXPECT_TRUE(process->IsNameResolved());
  EXPECT_THAT(file->GetLabels(), ElementsAre("vol", "1000", "make", "/a/", "f.txt"));
}

TEST_F(HierarchicalCounterTest, OpensCountOnEveryAncestorAndPinTheParent) {
  Node volume = MakeNode(HierarchicalCounter::kVolume, "vol", 0, nullptr);
  Node user = MakeNode(HierarchicalCounter::kUser, "u", 1, volume);
  Node other_user = MakeNode(HierarchicalCounter::kUser, "w", 2, volume);
  Node file = MakeNode(HierarchicalCounter::kFile, "f", 0, user);

  // An open counts once per call on the file and on each ancestor, so opening the same file twice
  // gives 2 at all three levels.
  file->AddOpen();
  file->AddOpen();
  EXPECT_EQ(file->GetOpenFiles(), 2);
  EXPECT_EQ(user->GetOpenFiles(), 2);
  EXPECT_EQ(volume->GetOpenFiles(), 2);

  // Open: the parent stays, so the closes walk the chain the opens walked.
  file->SetParentUnlessOpen(other_user);
  EXPECT_EQ(file->GetParent(), user);
  // Had the file moved to `other_user` while open, these closes would lower that node's count and
  // leave `user` at 2.
  file->RemoveOpen();
  file->RemoveOpen();
  EXPECT_EQ(user->GetOpenFiles(), 0);
  EXPECT_EQ(volume->GetOpenFiles(), 0);

  file->SetParentUnlessOpen(other_user);
  EXPECT_EQ(file->GetParent(), other_user);
  file->AddOpen();
  EXPECT_EQ(other_user->GetOpenFiles(), 1);
  EXPECT_EQ(user->GetOpenFiles(), 0);
}

TEST_F(HierarchicalCounterTest, RecordIoCountsOperationsBytesAndInFlight) {
  Node file = MakeNode(HierarchicalCounter::kFile, "f", 0, nullptr);
  SetFakeTimeMs(1234);
  file->RecordIo(4096);
  file->EndIo();
  EXPECT_EQ(file->GetInFlight(), 0);
  EXPECT_EQ(file->GetMaxInFlight(), 1);
  EXPECT_EQ(file->GetTotal(kActivityIoOperations), 1);
  EXPECT_EQ(file->GetTotal(kActivityIoBytes), 4096);
  EXPECT_EQ(file->GetLastUpdateMs(), 1234);
  EXPECT_TRUE(file->HasIo());

  // Three starts without an end bring the in-flight count to 3. The maximum keeps that peak after
  // all three have ended.
  file->RecordIo(1);
  file->RecordIo(1);
  file->RecordIo(1);
  EXPECT_EQ(file->GetMaxInFlight(), 3);
  file->EndIo();
  file->EndIo();
  file->EndIo();
  EXPECT_EQ(file->GetMaxInFlight(), 3);

  // Pointers to member functions let one loop check that each call adds 1 to its own kind and
  // nothing to the others.
  const struct {
    void (HierarchicalCounter::*count)();
    int kind;
  } kCounts[] = {
      {&HierarchicalCounter::CountOpen, kActivityFileOpens},
      {&HierarchicalCounter::CountCreate, kActivityFileCreates},
      {&HierarchicalCounter::CountDelete, kActivityFileDeletes},
      {&HierarchicalCounter::CountStat, kActivityStats},
      {&HierarchicalCounter::CountReaddir, kActivityReaddirs},
  };
  int64_t now_ms = 2000;
  for (const auto& c : kCounts) {
    // The first count happens at 2001 while the node is created with 1000, so a method that does
    // not stamp its update time fails the check below.
    SetFakeTimeMs(++now_ms);
    Node node = MakeNode(HierarchicalCounter::kProcess, "p", 1, nullptr);
    (node.get()->*c.count)();
    for (int k = 0; k < kActivityKinds; ++k) EXPECT_EQ(node->GetTotal(k), k == c.kind ? 1 : 0);
    EXPECT_EQ(node->GetLastUpdateMs(), now_ms);
  }
}

TEST_F(HierarchicalCounterTest, PropagationPushesOnlyWhatIsNew) {
  Node volume = MakeNode(HierarchicalCounter::kVolume, "vol", 0, nullptr);
  Node process = MakeNode(HierarchicalCounter::kProcess, "p", 1, volume);
  Node file = MakeNode(HierarchicalCounter::kFile, "f", 0, process);

  // A root has nothing to push to.
  volume->CountStat();
  volume->PropagateToParent(5000);
  EXPECT_EQ(volume->GetTotal(kActivityStats), 1);

  SetFakeTimeMs(1500);
  file->RecordIo(100);
  file->RecordIo(100);
  // One call reaches the volume too, not just the direct parent. The ancestors take the time
  // passed in, 2000, and not the 1500 of the IOs.
  file->PropagateToParent(2000);
  for (const Node& ancestor : {process, volume}) {
    EXPECT_EQ(ancestor->GetTotal(kActivityIoOperations), 2);
    EXPECT_EQ(ancestor->GetTotal(kActivityIoBytes), 200);
    EXPECT_EQ(ancestor->GetLastUpdateMs(), 2000);
  }
  // Nothing new: nothing changes, not even the ancestors' update time.
  file->PropagateToParent(3000);
  EXPECT_EQ(process->GetTotal(kActivityIoOperations), 2);
  EXPECT_EQ(process->GetLastUpdateMs(), 2000);

  file->RecordIo(1);
  // Only the byte kind is pushed, so the volume goes from 200 to 201 bytes and stays at 2
  // operations. The full push at 4500 delivers the missing operation without adding the byte
  // again, so what was already pushed is tracked per kind.
  file->PropagateCounterToParent(4000, kActivityIoBytes);
  EXPECT_EQ(volume->GetTotal(kActivityIoBytes), 201);
  EXPECT_EQ(volume->GetTotal(kActivityIoOperations), 2);
  file->PropagateToParent(4500);
  EXPECT_EQ(volume->GetTotal(kActivityIoOperations), 3);
  EXPECT_EQ(volume->GetTotal(kActivityIoBytes), 201);

  // A process without open files pushes creates, deletes, stats and
  // directory reads; with an open file it keeps them.
  process->CountCreate();
  process->CountDelete();
  process->CountStat();
  process->CountReaddir();
  process->CountOpen();
  // The file's open also counts on the process as its ancestor, which is what makes the process
  // hold its counters back.
  file->AddOpen();
  process->PushUnpropagatedCounters(6000);
  EXPECT_EQ(volume->GetTotal(kActivityFileCreates), 0);
  file->RemoveOpen();
  process->PushUnpropagatedCounters(6000);
  EXPECT_EQ(volume->GetTotal(kActivityFileCreates), 1);
  EXPECT_EQ(volume->GetTotal(kActivityFileDeletes), 1);
  // One stat comes from the volume's own CountStat at the start, the other from the process.
  EXPECT_EQ(volume->GetTotal(kActivityStats), 2);
  EXPECT_EQ(volume->GetTotal(kActivityReaddirs), 1);
  // File opens are not among the kinds this call pushes, so the process's CountOpen does not
  // arrive here.
  EXPECT_EQ(volume->GetTotal(kActivityFileOpens), 0);
  EXPECT_EQ(volume->GetLastUpdateMs(), 6000);
}

TEST_F(HierarchicalCounterTest, AddToChainReachesEveryAncestor) {
  Node volume = MakeNode(HierarchicalCounter::kVolume, "vol", 0, nullptr);
  Node user = MakeNode(HierarchicalCounter::kUser, "u", 1, volume);
  // Adding zero changes nothing, not even the update time, which stays at the creation time.
  user->AddToChain(0, 7000, kActivityStats);
  EXPECT_EQ(volume->GetLastUpdateMs(), 1000);
  user->AddToChain(3, 7000, kActivityStats);
  EXPECT_EQ(user->GetTotal(kActivityStats), 3);
  EXPECT_EQ(volume->GetTotal(kActivityStats), 3);
  EXPECT_EQ(volume->GetLastUpdateMs(), 7000);
  CounterVector values;
  EXPECT_TRUE(values.IsZero());
  values[kActivityIoBytes] = 5;
  values.AddAt(kActivityIoBytes, 1);
  user->AddToChain(values, 8000);
  EXPECT_EQ(volume->GetTotal(kActivityIoBytes), 6);
  // The values went into both nodes alike, so their counters do not differ in any kind.
  EXPECT_EQ(volume->GetCounters().Minus(user->GetCounters()).IsZero(), true);
}

}  // namespace
}  // namespace velmora
