// The analysis pass of the open-file table, driven by a fake clock: counts
// moving up the tree, rates over their windows, expiry of closed and idle
// entries, busy marks, the top-consumer election and names.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metric_test_util.h"
#include "tests/support/caller_context.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "util/open_file_table_definitions.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {
namespace {

using testing_support::ScopedCallerContext;
using testing_support::ScopedMetricsDisabled;
using Node = std::shared_ptr<HierarchicalCounter>;

constexpr int64_t kT0 = 1'000'000;

class OpenFileTableAnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(kT0);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  std::shared_ptr<OpenFileInfo> OpenAs(uint32_t uid, int32_t pid, const std::string& user,
                                       const char* process, const std::string& key,
                                       const std::string& path) {
    ScopedCallerContext caller(uid, pid, user, process);
    return page_.AddOpenFile(key, file_id_t(0), &path, false, {});
  }
  // alice's "cat" (pid 77) opens `key` under "/d/".
  std::shared_ptr<OpenFileInfo> Open(const std::string& key) {
    return OpenAs(1000, 77, "alice", "cat", key, "/d/" + key);
  }

  void PassAt(int64_t ms) {
    SetFakeTimeMs(ms);
    page_.Analyze();
  }

  // `count` IO operations of 4096 bytes at `ms`.
  static void IoAt(const std::shared_ptr<OpenFileInfo>& record, int64_t ms, int count) {
    SetFakeTimeMs(ms);
    for (int i = 0; i < count; ++i) {
      record->RecordIo(4096);
      record->EndIo();
    }
  }

  static std::vector<Node> Chain(const Node& node) {
    std::vector<Node> chain;
    for (Node at = node->GetParent(); at != nullptr; at = at->GetParent()) chain.push_back(at);
    return chain;
  }

  static std::string Top(const GaugeMapMetric<std::string, 5>& metric) {
    return metric.GetTextValues()[0].value;
  }

  OpenFileTableStatusPage page_;
};

TEST_F(OpenFileTableAnalysisTest, ClosedRecordsExpireAfterMoreThan3000MsIdle) {
  auto stays = Open("V:1");
  auto goes = Open("V:2");
  auto open = Open("V:3");
  const std::vector<Node> chain = Chain(stays);
  IoAt(goes, kT0 + 499, 1);
  IoAt(stays, kT0 + 500, 1);
  stays->Close();
  goes->Close();

  // The cutoff is the pass time minus 3000 ms: only an older update expires.
  PassAt(kT0 + 3500);
  auto stays_again = Open("V:1");
  auto goes_again = Open("V:2");
  auto open_again = Open("V:3");
  EXPECT_EQ(stays_again.get(), stays.get());
  EXPECT_NE(goes_again.get(), goes.get());
  // Open, however old its latest change.
  EXPECT_EQ(open_again.get(), open.get());
  // The closed file's counts reached its directory, process, user and
  // volume, stamped with the pass time.
  for (const Node& node : chain) {
    EXPECT_EQ(node->GetTotal(kActivityIoOperations), 2) << node->type();
    EXPECT_EQ(node->GetTotal(kActivityIoBytes), 8192) << node->type();
    EXPECT_EQ(node->GetLastUpdateMs(), kT0 + 3500) << node->type();
  }

  // Once nothing is open, the whole tree goes when idle.
  stays_again->Close();
  goes_again->Close();
  open->Close();
  open_again->Close();
  PassAt(kT0 + 10000);
  auto again = Open("V:1");
  EXPECT_NE(again.get(), stays.get());
  const std::vector<Node> new_chain = Chain(again);
  ASSERT_EQ(new_chain.size(), 4u);
  for (size_t i = 0; i < chain.size(); ++i) EXPECT_NE(new_chain[i].get(), chain[i].get()) << i;
}

TEST_F(OpenFileTableAnalysisTest, RatesFollowTheirWindowsAndRestartEveryMinute) {
  auto record = Open("V:1");
  // The first pass restarts every window (the page's window started at 0).
  PassAt(kT0);
  IoAt(record, kT0 + 99, 50);
  PassAt(kT0 + 5000);
  EXPECT_EQ(record->GetRate(kActivityIoOperations), 0) << "a 99 ms window keeps the old rate";
  IoAt(record, kT0 + 100, 1);
  PassAt(kT0 + 10000);
  EXPECT_EQ(record->GetRate(kActivityIoOperations), 510);
  EXPECT_EQ(record->GetRate(kActivityIoBytes), 510 * 4096);
  // The process got the counts at the passes: 51 over a window of 10 s.
  const Node process = Chain(record)[1];
  EXPECT_EQ(process->GetRate(kActivityIoOperations), 5);

  // Exactly a minute after the restart is not more than a minute: a second
  // pass at the same time still sees the old window.
  PassAt(kT0 + 60000);
  PassAt(kT0 + 60000);
  EXPECT_EQ(record->GetRate(kActivityIoOperations), 510);
  // This pass computes the rates, then restarts the windows...
  PassAt(kT0 + 60001);
  EXPECT_EQ(record->GetRate(kActivityIoOperations), 510);
  // ...so that without activity every rate reads 0 at the next one.
  PassAt(kT0 + 60001);
  EXPECT_EQ(record->GetRate(kActivityIoOperations), 0);
  EXPECT_EQ(record->GetRate(kActivityIoBytes), 0);
  EXPECT_EQ(process->GetRate(kActivityIoOperations), 0);
}

TEST_F(OpenFileTableAnalysisTest, TheFiveBusiestProcessesArePublishedUntilTheyCalmDown) {
  std::vector<std::shared_ptr<OpenFileInfo>> records;
  const char* kNames[6] = {"p1", "p2", "p3", "p4", "p5", "p6"};
  for (int i = 0; i < 6; ++i) {
    records.push_back(OpenAs(1000, 101 + i, "alice", kNames[i], "V:" + std::to_string(i),
                             "/d" + std::to_string(i) + "/f"));
  }
  PassAt(kT0);
  // 400 to 900 operations over the processes' 32 s windows: 12 to 28 per
  // second, all busy, all different.
  for (int i = 0; i < 6; ++i) IoAt(records[i], kT0 + 1000, 400 + 100 * i);
  PassAt(kT0 + 32000);
  // The user and the volume have busy children: the processes are the
  // consumers, the five busiest of them.
  EXPECT_EQ(Top(internal::oft_top_iops),
            "volume-uuid:V,user:alice,process:p2,directory:,file:=15 "
            "volume-uuid:V,user:alice,process:p3,directory:,file:=18 "
            "volume-uuid:V,user:alice,process:p4,directory:,file:=21 "
            "volume-uuid:V,user:alice,process:p5,directory:,file:=25 "
            "volume-uuid:V,user:alice,process:p6,directory:,file:=28 ");
  // 28 × 4096 bytes per second is far from 1 MiB/s; the opens were before
  // the window.
  EXPECT_EQ(Top(internal::oft_top_throughput), "");
  EXPECT_EQ(Top(internal::oft_top_opens), "");

  // With metrics disabled the pass leaves the lists as they are (and still
  // restarts the windows).
  {
    ScopedMetricsDisabled disabled;
    PassAt(kT0 + 61000);
    PassAt(kT0 + 76000);
  }
  EXPECT_THAT(Top(internal::oft_top_iops), ::testing::HasSubstr("process:p6"));
  // A pass without a busy node empties them.
  PassAt(kT0 + 91000);
  EXPECT_EQ(Top(internal::oft_top_iops), "");
}

TEST_F(OpenFileTableAnalysisTest, TheMostSpecificOldEnoughNodeWinsAndTiesGoUpTheTree) {
  // Three volumes, each with a file open from the start and a newcomer
  // 50 s later; every window restarts 61 s in, and the newcomers' files do
  // their IO at 62 s.  At the pass at 76 s the newcomers are 26 s old.
  auto v_first = OpenAs(1000, 1, "alice", "a1", "V:1", "/a/f");
  auto w_first = OpenAs(2000, 10, "bob", "b1", "W:1", "/x/f");
  PassAt(kT0);
  SetFakeTimeMs(kT0 + 50000);
  // alice's second process: it and its user end with the same rate.
  auto v_second = OpenAs(1000, 2, "alice", "a2", "V:2", "/b/f");
  // carol, new on the old volume W: it, carol and her process tie.
  auto w_second = OpenAs(3000, 20, "carol", "c1", "W:2", "/y/f");
  // dave on a new volume X: everything above his process is young.
  auto x_only = OpenAs(4000, 30, "dave", "d1", "X:1", "/z/f");
  PassAt(kT0 + 61000);
  IoAt(v_second, kT0 + 62000, 600);  // 40 per second over 15 s
  IoAt(w_second, kT0 + 62000, 750);  // 50
  IoAt(x_only, kT0 + 62000, 900);    // 60
  PassAt(kT0 + 76000);
  // V: alice is old enough and her busy process is not (so it does not mark
  // her); the tie goes to the user.  W: carol is too young to be a
  // consumer or to mark W, and W ties with her process.  X: only the young
  // process may be a consumer.
  EXPECT_EQ(Top(internal::oft_top_iops),
            "volume-uuid:V,user:alice,process:,directory:,file:=40 "
            "volume-uuid:W,user:,process:,directory:,file:=50 "
            "volume-uuid:X,user:dave,process:d1,directory:,file:=60 ");
  (void)v_first;
  (void)w_first;
}

TEST_F(OpenFileTableAnalysisTest, IdleNodesFoundByARegistrationAreNotDroppedUnderIt) {
  Open("V:1")->Close();
  SetFakeTimeMs(kT0 + 10000);
  // The registration below asks the path resolver between finding alice
  // and her volume (idle for 10 s) and counting its open on them: a pass
  // runs right there.
  bool passed = false;
  page_.SetPathResolver([&](const std::string&, int64_t, int64_t) {
    if (!passed) {
      passed = true;
      page_.Analyze();
    }
    return OpenFileTableStatusPage::PathResolution{{"x", "g"}, true};
  });
  std::shared_ptr<OpenFileInfo> record;
  {
    ScopedCallerContext caller(1000, 78, "alice", "dog");
    record = page_.AddOpenFile("V:2", file_id_t(0), nullptr, false, {});
  }
  ASSERT_TRUE(passed);
  const std::vector<Node> chain = Chain(record);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0]->GetName(), "/x/");
  // The user and volume that the open went to are still the table's own: a
  // new process of alice's finds the same ones.
  Node other_process;
  {
    ScopedCallerContext caller(1000, 79, "alice");
    other_process = page_.EstablishHierarchy(OperationContext::GetCurrent(), "V", kT0 + 10000);
  }
  EXPECT_EQ(other_process->GetParent().get(), chain[2].get());
  EXPECT_EQ(chain[2]->GetParent().get(), chain[3].get());
  EXPECT_EQ(chain[3]->GetOpenFiles(), 1);
}

TEST_F(OpenFileTableAnalysisTest, NamesAreResolvedOnceWithNoStripeHeld) {
  std::atomic<int> calls{0};
  page_.SetPathResolver([&](const std::string& volume, int64_t, int64_t id) {
    ++calls;
    // A resolver that takes the volume layer's locks may meet the table's
    // own locks: here, it reads every stripe of the open files.
    page_.GetJson("/json");
    EXPECT_EQ(volume, "V");
    if (id == 42) return OpenFileTableStatusPage::PathResolution{{"a", "b"}, true};
    if (id == 7) return OpenFileTableStatusPage::PathResolution{{"a", "b", "f.txt"}, true};
    return OpenFileTableStatusPage::PathResolution{};
  });
  std::shared_ptr<OpenFileInfo> record;
  {
    // No path, a known parent, and no process name in the context.
    ScopedCallerContext caller(1000, 4242, "alice");
    record = page_.AddOpenFile("V:7", file_id_t(42), nullptr, false, {});
  }
  auto unnamed_process = OpenAs(1000, 4343, "alice", nullptr, "V:8", "/d/g");
  page_.process_names().Erase(4343);
  const std::vector<Node> chain = Chain(record);
  EXPECT_EQ(record->GetName(), "");
  EXPECT_EQ(chain[0]->GetName(), "");
  EXPECT_EQ(chain[1]->GetName(), "");

  PassAt(kT0);
  EXPECT_EQ(record->GetName(), "f.txt");
  EXPECT_EQ(chain[0]->GetName(), "/a/b/");
  // The process's name comes from the name cache: its pid until the
  // resolution timer finds the program.
  EXPECT_EQ(chain[1]->GetName(), "4242");
  // A pid that left the cache gives an empty name, for good.
  const Node lost = Chain(unnamed_process)[1];
  EXPECT_EQ(lost->GetName(), "");
  EXPECT_TRUE(lost->IsNameResolved());
  EXPECT_EQ(calls.load(), 2);

  page_.process_names().Update(4343, "later", nullptr);
  PassAt(kT0 + 1000);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(lost->GetName(), "");
  EXPECT_THAT(record->GetLabels(),
              ::testing::ElementsAre("V", "alice", "4242", "/a/b/", "f.txt"));
}

}  // namespace
}  // namespace velmora
