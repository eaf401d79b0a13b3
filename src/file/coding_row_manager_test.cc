// The coding rows of a coded segment over the storage double: the limit of
// open rows and the back pressure it starts, exclusive rows, read claims,
// what each kind of release leaves, the idle time and the periodic
// write-back, the memory a row takes at the end of the file, and the lock
// rules between acquisitions and commits.  These tests hold no lease, so
// every write-back here ends without one ("No lease") before anything is
// sent and leaves its row dirty, which is what the row manager must
// survive.
#include "file/coding_row_manager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "file/coded_segment_test_support.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "tests/support/held_timers.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "threads/operation_context.h"
#include "threads/timer.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testing_support::CodedSegmentCluster;
using testing_support::WatchedThread;

constexpr int64_t kRowsKiB = 1024;
constexpr int64_t kRowsMiB = 1024 * 1024;
// 64 KiB objects of 4 KiB blocks.
constexpr int32_t kRowsBlockRows = 16;

int64_t Count(const CounterMetric& metric) { return metric.Value(); }

// Marks every block row of every data stripe, the last piece ending on a
// block boundary.
void MarkFullyWritten(CodingRow* row, int32_t data_stripes) {
  for (int32_t stripe = 0; stripe < data_stripes; ++stripe) {
    row->MarkBlockInRow(stripe, 0, kRowsBlockRows - 1, stripe == data_stripes - 1);
  }
}

// A row held by a thread of its own until Release: a thread that holds a
// row acquires no other (the acquisitions lock rows while they hold the
// manager's mutexes).
class HeldRow {
 public:
  HeldRow(CodingRowManager* rows, CodingRowRequest request)
      : holder_thread_([this, rows, request] {
          CodingRowHolder holder = rows->GetOrCreateLockedCodingRow(request);
          acquired_.set_value();
          release_.get_future().wait();
        }) {
    acquired_.get_future().wait();
  }
  ~HeldRow() { Release(); }
  void Release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    holder_thread_.Join();
  }

 private:
  std::promise<void> acquired_;
  std::promise<void> release_;
  bool released_ = false;
  WatchedThread holder_thread_;
};

class CodingRowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { coded_.SetHealthy(); }

  CodingRowManager& rows() { return coded_.rows(); }
  CodingRowHolder Get(int64_t row) { return rows().GetOrCreateLockedCodingRow(coded_.Request(row)); }
  bool AcquireMutexBusy() {
    Mutex& acquire = rows().acquire_mutex();
    if (!acquire.try_lock()) return true;
    acquire.unlock();
    return false;
  }

  CodedSegmentCluster coded_;
};

TEST_F(CodingRowManagerTest, ASixthRowWaitsForAFreeRowAndPushesOneOut) {
  const int64_t overflows = Count(file_definitions::overflow_encodes_triggered);
  const int64_t waited = Count(file_definitions::waited_for_coding_row);
  std::vector<std::unique_ptr<HeldRow>> held;
  for (int64_t row = 0; row < 5; ++row) held.push_back(std::make_unique<HeldRow>(&rows(), coded_.Request(row)));
  EXPECT_EQ(file_definitions::active_coding_rows.Value(), 5);

  std::optional<CodingRowHolder> sixth;
  WatchedThread creator([&] { sixth = Get(5); });
  ASSERT_TRUE(WaitUntil([&] { return Count(file_definitions::overflow_encodes_triggered) > overflows; }));
  EXPECT_EQ(Count(file_definitions::waited_for_coding_row), waited + 1);
  EXPECT_EQ(file_definitions::wait_for_coding_row.Value(), 1);
  EXPECT_FALSE(creator.finished());
  // Every row is held, so the push-out queued on the first row's lock; once
  // that row is given back it is found clean and goes.
  held[0]->Release();
  creator.Join();
  EXPECT_EQ(rows().open_rows(), 5);
  EXPECT_EQ(rows().FindOpenRow(0), nullptr);
  EXPECT_NE(rows().FindOpenRow(5), nullptr);
  EXPECT_EQ(file_definitions::wait_for_coding_row.Value(), 0);
  EXPECT_EQ(file_definitions::active_coding_rows.Value(), 5);
}

TEST_F(CodingRowManagerTest, ReleasesDestroyCleanRowsKeepDirtyOnesAndWriteBackFullyWrittenOnes) {
  ScopedLogCapture capture;
  {
    CodingRowHolder clean = Get(0);
    EXPECT_TRUE(clean.row()->IsEncoded());
    EXPECT_FALSE(clean.row()->IsDirty());
  }
  EXPECT_FALSE(rows().HasCodingRows());
  // The row's objects went back to their caches unpinned.
  CachedObject* object = coded_.segment().stripe_cache(0)->GetOrCreateEcObject(0, 0, {}, std::nullopt,
                                                                               AccessPattern::Sequential);
  EXPECT_FALSE(object->is_pinned());
  object->refcount()->Decrease();

  {
    CodingRowHolder dirty = Get(1);
    dirty.row()->MarkBlockInRow(2, 3, 4, false);
    dirty.set_dirty();
    EXPECT_TRUE(dirty.row()->IsDirty());
    EXPECT_FALSE(dirty.row()->IsEncoded());
    EXPECT_FALSE(dirty.row()->IsFullyWritten());
  }
  CodingRow* kept = rows().FindOpenRow(1);
  ASSERT_NE(kept, nullptr);
  EXPECT_GT(kept->last_release_ms(), 0);
  EXPECT_FALSE(kept->HasReferences());

  const int64_t fully = Count(file_definitions::fully_marked_coding_rows_released);
  {
    CodingRowHolder written = Get(2);
    MarkFullyWritten(written.row(), 4);
    EXPECT_TRUE(written.row()->IsFullyWritten());
    written.set_dirty();
  }
  EXPECT_EQ(Count(file_definitions::fully_marked_coding_rows_released), fully + 1);
  // Its write-back started at once; without a lease it fails and the row
  // stays open and dirty.
  ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Failed to write back coding row of vol:ec: No lease"); }));
  ASSERT_TRUE(WaitUntil([&] {
    CodingRow* row = rows().FindOpenRow(2);
    return row != nullptr && !row->HasReferences();
  }));
  EXPECT_TRUE(rows().FindOpenRow(2)->IsDirty());
  EXPECT_EQ(rows().open_rows(), 2);
}

TEST_F(CodingRowManagerTest, WriteMarksCountEachBlockRowOnceAndNeedTheBoundaryOfTheLastStripe) {
  CodingRowHolder holder = Get(0);
  CodingRow* row = holder.row();
  for (int32_t stripe = 0; stripe < 4; ++stripe) row->MarkBlockInRow(stripe, 0, kRowsBlockRows - 1, false);
  row->MarkBlockInRow(1, 0, kRowsBlockRows - 1, false);  // twice by one stripe
  // Every block row is marked, but no piece ended on the row's last
  // boundary of the last stripe.
  EXPECT_FALSE(row->IsFullyWritten());
  row->MarkBlockInRow(2, kRowsBlockRows - 1, kRowsBlockRows - 1, true);
  EXPECT_FALSE(row->IsFullyWritten());
  row->MarkBlockInRow(3, kRowsBlockRows - 1, kRowsBlockRows - 1, true);
  EXPECT_TRUE(row->IsFullyWritten());
  EXPECT_TRUE(row->IsBlockRowMarked(7));
  EXPECT_THROW(row->MarkBlockInRow(64, 0, 0, false), std::out_of_range);
  holder.set_dirty();
}

TEST_F(CodingRowManagerTest, ReadClaimsKeepWritersOutUntilTheyEndOrUpgrade) {
  CodingRowReadReference claim =
      rows().MaybeGetLockedCodingRowForRead(7, false, AccessPattern::Sequential, "reader");
  EXPECT_TRUE(claim.is_counted());
  EXPECT_FALSE(claim.is_locked());
  {
    std::optional<CodingRowHolder> written;
    WatchedThread writer([&] { written = Get(7); });
    ASSERT_TRUE(WaitUntil([&] { return rows().read_claim_waiters() == 1; }));
    EXPECT_FALSE(writer.finished());
    claim = CodingRowReadReference();
    writer.Join();
    ASSERT_TRUE(written.has_value());
    written->row()->MarkBlockInRow(0, 0, 0, false);
    written->set_dirty();
  }
  // The row is open now: a reader gets it locked.
  {
    CodingRowReadReference locked = rows().MaybeGetLockedCodingRowForRead(7, false, AccessPattern::Sequential, "r");
    EXPECT_TRUE(locked.is_locked());
    EXPECT_EQ(locked.holder().row()->object_no(), 7);
  }

  // An upgrade ends the claim: a writer waiting for it wakes and queues on
  // the upgraded row's lock.
  CodingRowReadReference upgraded = rows().MaybeGetLockedCodingRowForRead(8, false, AccessPattern::Sequential, "r");
  std::optional<CodingRowHolder> second;
  WatchedThread writer([&] { second = Get(8); });
  ASSERT_TRUE(WaitUntil([&] { return rows().read_claim_waiters() == 1; }));
  rows().Upgrade(coded_.Request(8), &upgraded);
  ASSERT_TRUE(upgraded.is_locked());
  CodingRow* row = upgraded.holder().row();
  ASSERT_TRUE(WaitUntil([&] { return row->references() == 2; }));
  EXPECT_FALSE(writer.finished());
  upgraded = CodingRowReadReference();
  writer.Join();
  EXPECT_EQ(second->row(), row);
}

TEST_F(CodingRowManagerTest, AnExclusiveRowWaitsForTheOtherHoldersAndIsTheOnlyOpenRow) {
  std::optional<CodingRowHolder> other = Get(1);
  CodingRowRequest exclusive = coded_.Request(3);
  exclusive.exclusive_row = true;
  std::optional<CodingRowHolder> only;
  WatchedThread creator([&] { only = rows().GetOrCreateLockedCodingRow(exclusive); });
  // Inside its acquisition, waiting for row 1's holder.
  ASSERT_TRUE(WaitUntil([&] { return AcquireMutexBusy(); }));
  EXPECT_FALSE(creator.finished());
  other.reset();
  creator.Join();
  EXPECT_EQ(rows().open_rows(), 1);
  only.reset();

  // A dirty row open: the exclusive row waits for it to go, pushing it out
  // (which fails here) until the caller is cancelled.
  {
    CodingRowHolder dirty = Get(1);
    dirty.row()->MarkBlockInRow(0, 0, 0, false);
    dirty.set_dirty();
  }
  const int64_t overflows = Count(file_definitions::overflow_encodes_triggered);
  TestOperationContext context;
  std::optional<int32_t> error;
  WatchedThread cancelled([&] {
    OperationContext::SetCurrent(&context);
    try {
      rows().GetOrCreateLockedCodingRow(exclusive);
    } catch (const PosixErrorException& e) {
      error = e.posix_errno();
      EXPECT_STREQ(e.what(), "Operation interrupted vol:ec");
    }
    OperationContext::ClearCurrent();
  });
  ASSERT_TRUE(WaitUntil([&] { return Count(file_definitions::overflow_encodes_triggered) > overflows; }));
  context.Cancel();
  cancelled.Join();
  EXPECT_EQ(error, EINTR);
  EXPECT_EQ(file_definitions::wait_for_coding_row.Value(), 0);
  EXPECT_EQ(rows().open_rows(), 1);

  // The exclusive row is the dirty row itself: it is committed first.
  const int64_t rewrites = Count(file_definitions::rewrite_to_flushed_uncommitted_row);
  CodingRowRequest same = coded_.Request(1);
  same.exclusive_row = true;
  // The commit takes the lease, and the stripes' answers (nothing committed
  // there) contradict the state made up here: the commit fails.
  EXPECT_THROW(rows().GetOrCreateLockedCodingRow(same), VelmoraException);
  EXPECT_EQ(Count(file_definitions::rewrite_to_flushed_uncommitted_row), rewrites + 1);
  ASSERT_NE(rows().FindOpenRow(1), nullptr);
  EXPECT_FALSE(rows().FindOpenRow(1)->HasReferences());
}

TEST(CodingRowManagerStaticTest, BytesInTheObjectsOfTheFilesLastRow) {
  struct Case {
    int64_t file_size;
    int64_t row;
    int64_t bytes;
  };
  // 1 MiB objects, 4 KiB blocks, 4 data stripes: 4 MiB per row.
  const Case cases[] = {
      {3 * kRowsMiB + 10000, 0, 790528},  // ceil(3155728 / 16384) = 193 blocks
      {4 * kRowsMiB, 0, kRowsMiB},         // the file fills the row
      {9 * kRowsMiB, 1, kRowsMiB},
      {4 * kRowsMiB + 1, 1, 4 * kRowsKiB},
      {4 * kRowsMiB, 1, 0},   // the file ends before the row
      {3 * kRowsMiB, 5, 0},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodingRowManager::GetBytesInObject(c.file_size, kRowsMiB, 4096, 4, c.row), c.bytes)
        << c.file_size << " row " << c.row;
  }
}

// The idle time follows the object cache's fill; the allocator is the
// process's, so the test charges it to each fill and gives everything back.
TEST(CodingRowManagerStaticTest, IdleTimeShrinksAsTheCacheFills) {
  const std::shared_ptr<ObjectCacheAllocator> allocator = ObjectCacheAllocator::Get();
  const int64_t total = allocator->total_cache_size();
  constexpr int64_t kIdleTotal = 1'000'000;
  allocator->SetTotalCacheSize(kIdleTotal);
  struct Case {
    int64_t charged;
    int64_t idle_ms;
  };
  const Case cases[] = {{0, 30000}, {500'000, 30000}, {900'000, 3000}, {990'000, 1000}, {999'000, 1000}};
  for (const Case& c : cases) {
    const int64_t charge = c.charged - allocator->current_cache_size();
    ASSERT_GE(charge, 0);
    allocator->Charge(charge);
    EXPECT_EQ(CodingRowManager::GetIdleTimeBeforeWritebackMs(), c.idle_ms) << c.charged;
    allocator->Deallocate(charge);
  }
  {
    testing_support::ScopedTunable least("ec_min_idle_secs_before_writeback", "5");
    const int64_t charge = 990'000 - allocator->current_cache_size();
    allocator->Charge(charge);
    EXPECT_EQ(CodingRowManager::GetIdleTimeBeforeWritebackMs(), 5000);
    allocator->Deallocate(charge);
  }
  allocator->SetTotalCacheSize(total);
}

// A timer service that runs nothing and keeps what was scheduled on it, so
// that the test runs the timer itself.
class KeptTimers : public testing_support::HeldTimerExecutor {
 public:
  void ScheduleWithJitter(std::shared_ptr<RegisteredTimer> timer, int64_t delay_ms) override {
    if (std::string(timer->GetName()) == kName) {
      kept.push_back(timer);
      delays.push_back(delay_ms);
    }
    HeldTimerExecutor::ScheduleWithJitter(std::move(timer), delay_ms);
  }
  static constexpr const char* kName = "CodingRowManager::PerformPeriodicEncodeAndWriteback";
  // The periodic write-back's timers and their first delays.
  std::vector<std::shared_ptr<RegisteredTimer>> kept;
  std::vector<int64_t> delays;
};

TEST(CodingRowManagerTimerTest, ABusyPeriodicRunOnlyReschedulesAndAnIdleDirtyRowIsWrittenBack) {
  InstallFakeClock();
  constexpr int64_t kStartMs = 5'000'000;
  SetFakeTimeMs(kStartMs);
  KeptTimers timers;
  {
    ScopedDefaultTimer default_timer(&timers);
    ScopedLogCapture capture;
    CodedSegmentCluster coded;
    coded.SetHealthy();
    coded.rows().StartPeriodicEncodeAndWriteback();
    coded.rows().StartPeriodicEncodeAndWriteback();  // once only
    ASSERT_EQ(timers.kept.size(), 1u);
    EXPECT_EQ(timers.delays[0], 30000);
    RegisteredTimer* timer = timers.kept[0].get();
    {
      CodingRowHolder holder = coded.rows().GetOrCreateLockedCodingRow(coded.Request(2));
      holder.row()->MarkBlockInRow(1, 0, 0, false);
      holder.set_dirty();
    }
    const int64_t idle_written = Count(file_definitions::async_encode_and_writeback);
    // At `late` ms past the due time.
    auto run_when_due = [&](int64_t late) {
      SetFakeTimeMs(timer->GetNextExecutionMs() + late);
      timer->Run(GetClock()->SteadyNowNs());
      EXPECT_GT(timer->GetNextExecutionMs(), GetClock()->GetSteadyCoarseTimeMs());
    };

    // Due, and the row idle for longer than 30 s, but the manager is busy.
    {
      MutexLock busy(&coded.rows().acquire_mutex());
      // On a thread of its own: a run that waited for the mutex would hang.
      WatchedThread run([&] { run_when_due(1); });
      run.Join();
    }
    EXPECT_EQ(Count(file_definitions::async_encode_and_writeback), idle_written);
    EXPECT_FALSE(coded.rows().FindOpenRow(2)->HasReferences());

    run_when_due(0);
    EXPECT_EQ(Count(file_definitions::async_encode_and_writeback), idle_written + 1);
    ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Failed to write back coding row of vol:ec: No lease"); }));
    ASSERT_TRUE(WaitUntil([&] { return !coded.rows().FindOpenRow(2)->HasReferences(); }));
    EXPECT_TRUE(coded.rows().FindOpenRow(2)->IsDirty());
    // The failed write-back gave back the commit it was started for.
    EXPECT_EQ(coded.segment().async_flush_and_commits_in_flight().GetReferences(), 0);
    // The failed write-back released the row at its run: one idle time
    // later it is not idle for longer yet.
    const int64_t before = Count(file_definitions::async_encode_and_writeback);
    run_when_due(0);
    EXPECT_EQ(Count(file_definitions::async_encode_and_writeback), before);
  }
  FakeClock::Shutdown();
}

// An idle time of a day or more is longer than the timer takes: the
// periodic write-back waits just under a day, at its start (whose delay the
// timer may still draw 25 ms later) and after each run, instead of ending
// the process.
TEST(CodingRowManagerTimerTest, AnIdleTimeOfADayOrMoreWaitsJustUnderADay) {
  constexpr int64_t kDayMs = int64_t{24} * 3600 * 1000;
  InstallFakeClock();
  for (const char* idle_secs : {"86400", "90000", "2147483647"}) {
    SCOPED_TRACE(idle_secs);
    SetFakeTimeMs(5'000'000);
    KeptTimers timers;
    {
      const testing_support::ScopedTunable long_idle("ec_max_idle_secs_before_writeback", idle_secs);
      ScopedDefaultTimer default_timer(&timers);
      CodedSegmentCluster coded;
      coded.SetHealthy();
      coded.rows().StartPeriodicEncodeAndWriteback();
      ASSERT_EQ(timers.kept.size(), 1u);
      EXPECT_LT(timers.delays[0] + 25, kDayMs);
      EXPECT_GT(timers.delays[0], kDayMs - 60'000);
      RegisteredTimer* timer = timers.kept[0].get();
      SetFakeTimeMs(timer->GetNextExecutionMs());
      timer->Run(GetClock()->SteadyNowNs());
      const int64_t next_in = timer->GetNextExecutionMs() - GetClock()->GetSteadyCoarseTimeMs();
      EXPECT_LT(next_in, kDayMs);
      EXPECT_GT(next_in, kDayMs - 60'000);
    }
  }
  FakeClock::Shutdown();
}

// --- Lock rules between row acquisitions and commits ---------------------------

TEST_F(CodingRowManagerTest, AcquisitionsWaitForARunningCommitWithoutTheAcquisitionMutex) {
  coded_.segment().BeginCommit();
  std::optional<CodingRowHolder> first;
  std::optional<CodingRowHolder> second;
  WatchedThread one([&] { first = Get(1); });
  WatchedThread two([&] { second = Get(2); });
  ASSERT_TRUE(WaitUntil([&] { return coded_.segment().commit_waiters() == 2; }));
  // Meanwhile the commit can take rows and readers can claim theirs.
  EXPECT_FALSE(AcquireMutexBusy());
  { CodingRowReadReference claim = rows().MaybeGetLockedCodingRowForRead(3, false, AccessPattern::Random, "r"); }
  EXPECT_FALSE(one.finished());
  EXPECT_FALSE(two.finished());
  // The end of the commit wakes every waiter.
  coded_.segment().EndCommit();
  one.Join();
  two.Join();
  EXPECT_TRUE(first.has_value() && second.has_value());
}

TEST_F(CodingRowManagerTest, AcquisitionsUnderTheStateMutexTakeTheRowAsFound) {
  testing_support::ScopedTunable no_fast("ec_enable_fast_overwrites", "false");
  coded_.segment().ec_state_holder().MarkCodingRowWritten(4);
  ASSERT_TRUE(rows().MustCommitBeforeWrite(4));
  coded_.segment().BeginCommit();
  CodingRowRequest request = coded_.Request(4);
  request.under_state_mutex = true;
  WatchedThread maintenance([&] {
    MutexLock acquire(&rows().acquire_mutex());
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRowUnmutexed(&acquire, request);
    EXPECT_EQ(holder.row()->object_no(), 4);
  });
  maintenance.Join();
  coded_.segment().EndCommit();
}

TEST_F(CodingRowManagerTest, ACommitFirstRunsWithTheAcquisitionMutexReleased) {
  testing_support::ScopedTunable no_fast("ec_enable_fast_overwrites", "false");
  // Rows 0 to 4 hold committed data, which an overwrite must commit first;
  // row 6 holds none.
  coded_.SetState(std::vector<testing_support::StripeSpec>(6, testing_support::Healthy(1, {1, 1, 1, 1, 1})));
  coded_.segment().ec_state_holder().MarkCodingRowWritten(4);
  coded_.segment().ec_state_holder().UpdateObjectCommitIds(0, 4, 2);
  ASSERT_FALSE(rows().MustCommitBeforeWrite(6));
  const int64_t rewrites = Count(file_definitions::rewrite_to_flushed_uncommitted_row);
  bool failed = false;
  std::optional<WatchedThread> writer;
  {
    MutexLock io(&coded_.segment().io_mutex());
    writer.emplace([&] {
      try {
        Get(4);
      } catch (const VelmoraException&) {
        failed = true;
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return Count(file_definitions::rewrite_to_flushed_uncommitted_row) > rewrites; }));
    // The writer waits for io_mutex_ (held here) without acquire_mutex_:
    // others' acquisitions go on.
    EXPECT_FALSE(AcquireMutexBusy());
    { CodingRowHolder other = Get(6); }
    EXPECT_FALSE(writer->finished());
  }
  writer->Join();
  // The commit takes the lease, whose answers (nothing committed on the
  // stripes) contradict the state made up here.
  EXPECT_TRUE(failed);
  EXPECT_EQ(rows().FindOpenRow(4), nullptr);
}

}  // namespace
}  // namespace velmora
