// The coded segment's commits, state retrieval, file size and preparation
// for writing, against the storage and metadata doubles: what Flush and Sync
// send, the commits with unhealthy stripes, the asynchronous flush-and-commit
// and its failure, the unused lease, every stripe answer's health, sizes
// across truncate epochs, the metadata service's size and its errors, and
// the preparation of a clean, an ungracefully closed, a crashed and a
// degraded segment.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "ec/ec_retry_wait.h"
#include "file/coded_segment.h"
#include "file/coded_segment_test_support.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/caller_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataFile;
using testcluster::MetadataProc;
using testcluster::MetadataService;
using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CodedSegmentCluster;
using testing_support::CodedFileTest;
using testing_support::CodedSegmentSettings;
using testing_support::WatchedThread;

constexpr int64_t kCommitFileId = 77;
constexpr int32_t kK = 4;
constexpr int32_t kM = 2;
constexpr int32_t kStripes = kK + kM;
constexpr int64_t kObject = 64 * 1024;
constexpr int32_t kBlock = 4096;
constexpr int32_t kBlockRows = kObject / kBlock;

osd::EcState StoredState(int64_t commit_id, bool dirty, std::vector<int64_t> object_commit_ids,
                         bool ungracefully_closed = false) {
  osd::EcState state;
  state.set_commit_id(commit_id);
  state.set_dirty(dirty);
  for (const int64_t id : object_commit_ids) state.add_object_commit_ids(id);
  state.set_ungracefully_closed(ungracefully_closed);
  return state;
}

pbrpc::OSDWriteResponse Size(int64_t size, int64_t epoch) {
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(size);
  response.set_truncate_epoch(epoch);
  return response;
}

// The doubles of one coded file: the metadata service (size updates and
// the size query) and the storage devices of its six stripes.
class CodedSegmentCommitTest : public CodedFileTest {
 protected:
  CodedSegmentCommitTest() : CodedFileTest(kCommitFileId, 3 * kObject) { coded_.emplace(Settings()); }
  // The segment goes before the retriever's failure hook it may call.
  ~CodedSegmentCommitTest() override { coded_.reset(); }

  CodedSegmentSettings Settings() {
    CodedSegmentSettings settings = CodedFileTest::Settings();
    settings.file_size_retriever = [this](pbrpc::OSDWriteResponse* size) { RetrieveSize(size); };
    return settings;
  }

  // What the plain file binds: the metadata service's size and epoch.
  void RetrieveSize(pbrpc::OSDWriteResponse* size) {
    if (retriever_failure_) retriever_failure_();
    pbrpc::GetFileSizeAndTruncateEpochRequest request;
    holder_.GetFileAccessCapability(request.mutable_access_capability());
    pbrpc::GetFileSizeAndTruncateEpochResponse response;
    RpcControl control;
    stub_->getFileSizeAndTruncateEpoch(&control, &request, &response);
    control.Wait();
    size->set_size_in_bytes(response.file_size());
    size->set_truncate_epoch(response.truncate_epoch());
  }


  int AnyRequests() {
    int count = 0;
    for (int32_t stripe = 0; stripe < kStripes; ++stripe) count += static_cast<int>(device(stripe).requests().size());
    return count;
  }
  void StoreStates(const std::vector<osd::EcState>& states) {
    for (int32_t stripe = 0; stripe < kStripes; ++stripe) {
      store().SetEcState(StripeFile(stripe), states[static_cast<size_t>(stripe)]);
    }
  }
  osd::EcState Stored(int32_t stripe) {
    const auto file = store().Describe(StripeFile(stripe));
    osd::EcState state;
    if (file.has_value()) state = file->AnsweredEcState();
    return state;
  }
  // Row `row` written whole through the row manager and left to the
  // commit; the caller holds the lease.
  void WriteRow(int64_t row, char fill) {
    CodingRowHolder holder = coded_->rows().GetOrCreateLockedCodingRow(coded_->Request(row));
    const std::string bytes(static_cast<size_t>(kObject), fill);
    for (int32_t i = 0; i < kK; ++i) {
      holder.row()->object(i)->Write(0, kObject, bytes.data(), false);
      holder.row()->MarkBlockInRow(i, 0, kBlockRows - 1, true);
    }
    holder.set_dirty();
    // What the write path leaves: the segment reaches the row's end.
    FileSizeRecord size;
    size.set_logical_size_in_bytes((row + 1) * kK * kObject);
    size.set_truncate_epoch(0);
    segment().ApplyFileSizeRecord(size);
    // The file layer hands the grown size to the updater.
    updater_->RecordFileSize(size, 1);
  }
  // Row `row` written and written back under the lease: its commit is due.
  void WriteBackRow(int64_t row, char fill) {
    EcLeaseReference lease = Lease();
    WriteRow(row, fill);
    coded_->rows().SyncEncodeAll();
  }
  // Stripe `stripe`'s next commitEcState is held at the double until the
  // test releases the device server's held answers.
  void HoldCommitAt(int32_t stripe) {
    StorageFault hold;
    hold.kind = StorageFault::Kind::kHold;
    hold.proc_id = StorageProc::kCommitEcState;
    device(stripe).AddFault(hold);
  }
  // The segment's lease taken (with the stripes' states), the caches told
  // the stripes are empty.
  EcLeaseReference Lease() {
    EcLeaseReference lease = coded_->AcquireLease();
    coded_->InitializeStripeSizes();
    return lease;
  }

  std::function<void()> retriever_failure_;
};

// --- Commit, flush and sync ------------------------------------------------------

TEST_F(CodedSegmentCommitTest, FlushOfAnUnwrittenSegmentSendsNothing) {
  segment().Flush();
  EXPECT_EQ(AnyRequests(), 0);
  EXPECT_EQ(mds_.size_update_count(), 0u);
  EXPECT_FALSE(segment().ec_lease_holder().HasLease());
}

TEST_F(CodedSegmentCommitTest, AFlushedRowIsCommittedOnEveryStripeAndReported) {
  {
    EcLeaseReference lease = Lease();
    WriteRow(0, 'a');
  }
  segment().Flush();
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) {
    SCOPED_TRACE(stripe);
    const osd::EcState stored = Stored(stripe);
    EXPECT_EQ(stored.commit_id(), 1);
    EXPECT_FALSE(stored.dirty());
    ASSERT_GE(stored.object_commit_ids_size(), 1);
    EXPECT_EQ(stored.object_commit_ids(0), 1);
    EXPECT_EQ(Requests(stripe, StorageProc::kCommitEcState), 1);
  }
  EXPECT_FALSE(state().NeedsCommit());
  ASSERT_EQ(mds_.size_update_count(), 1u);
  const pbrpc::UpdateFileSizeRequest sent = mds_.size_updates().back();
  EXPECT_EQ(sent.ec_version(), state().GetEcVersion());
  EXPECT_FALSE(sent.has_ec_catchup_record());
  // The lease went with the flush; a second flush finds nothing to do.
  EXPECT_FALSE(segment().ec_lease_holder().HasLease());
  ClearRequests();
  segment().Flush();
  EXPECT_EQ(AnyRequests(), 0);
}

TEST_F(CodedSegmentCommitTest, AnOutdatedCodeStripeIsLeftOutAndTheSegmentMarkedForCatchUp) {
  {
    EcLeaseReference lease = Lease();
    state().MarkOutdated(kStripes - 1);
    WriteRow(0, 'b');
  }
  segment().Flush();
  for (int32_t stripe = 0; stripe < kStripes - 1; ++stripe) EXPECT_EQ(Stored(stripe).commit_id(), 1) << stripe;
  EXPECT_EQ(Requests(kStripes - 1, StorageProc::kCommitEcState), 0);
  EXPECT_TRUE(state().IsStripeOutdated(kStripes - 1));
  ASSERT_EQ(mds_.size_update_count(), 1u);
  const pbrpc::UpdateFileSizeRequest sent = mds_.size_updates().back();
  ASSERT_TRUE(sent.has_ec_catchup_record());
  ASSERT_EQ(sent.ec_catchup_record().segment_offsets_to_catchup_size(), 1);
  EXPECT_EQ(sent.ec_catchup_record().segment_offsets_to_catchup(0), 0);
}

TEST_F(CodedSegmentCommitTest, TooManyOutdatedStripesRefuseTheCommitWithoutSendingIt) {
  {
    EcLeaseReference lease = Lease();
    WriteRow(0, 'c');
    coded_->rows().SyncEncodeAll();
    ASSERT_TRUE(state().NeedsCommit());
    state().MarkOutdated(kK);
    state().MarkOutdated(kK + 1);
  }
  try {
    segment().Flush();
    FAIL() << "committed";
  } catch (const EcErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EIO);
    EXPECT_EQ(error.ec_error(), EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY);
    EXPECT_EQ(std::string(error.what()).rfind("Cannot commit vol:ec as too many stripes are outdated.", 0), 0u)
        << error.what();
  }
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), 0);
  EXPECT_FALSE(segment().commit_running()) << "the running mark is cleared";
  EXPECT_TRUE(state().NeedsCommit());
}

TEST_F(CodedSegmentCommitTest, ACleanSyncTakesOneLeaseSyncsEveryStripeAndCommitsNothing) {
  // Nothing retrieved yet: nothing to make durable.
  segment().SyncUnmutexed();
  EXPECT_EQ(AnyRequests(), 0);

  segment().Sync();
  EXPECT_TRUE(segment().restore_checked());
  EXPECT_TRUE(segment().sync_requested());
  EXPECT_EQ(AllRequests(StorageProc::kGetFileSize), kStripes) << "one lease round";
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), 0);
  EXPECT_EQ(AllRequests(StorageProc::kSyncFile), kStripes);
  EXPECT_EQ(mds_.size_update_count(), 0u);
}

TEST_F(CodedSegmentCommitTest, AFailedAsyncFlushAndCommitIsLoggedAndLeavesTheCommitDue) {
  {
    EcLeaseReference lease = Lease();
    WriteRow(0, 'd');
    coded_->rows().SyncEncodeAll();
    state().MarkOutdated(kK);
    state().MarkOutdated(kK + 1);
  }
  ScopedLogCapture log;
  segment().async_flush_and_commits_in_flight().Increase();
  segment().TriggerAsyncFlushAndCommit();
  WatchedThread([&] { segment().async_flush_and_commits_in_flight().WaitForNoReferences(); }).Join();
  EXPECT_EQ(log.Count("Failed to flush and commit segment vol:ec#0: Cannot commit vol:ec as too many stripes are "
                      "outdated."),
            1);
  EXPECT_FALSE(segment().commit_running());
  EXPECT_TRUE(state().NeedsCommit()) << "the next flush, sync or periodic run commits again";
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), 0);
}

// Two stripes refuse every commit: the flush-and-commit started by an
// interactive caller gives up after its fourth attempt, although the
// process-wide mode (the test channel's "never") would retry for ever, and
// a later Sync commits once the stripes take it.
TEST_F(CodedSegmentCommitTest, ARefusedAsyncCommitGivesUpUnderTheStartersModeAndALaterSyncCommits) {
  WriteBackRow(0, 'r');
  ASSERT_NE(GetCurrentRpcRetryMode(), kInteractive) << "the process-wide mode must not give up by itself";
  for (const int32_t stripe : {0, 1}) {
    StorageFault fault = StorageFault::Error(pbrpc::ERRNO, "device down", EIO);
    fault.proc_id = StorageProc::kCommitEcState;
    fault.count = -1;
    device(stripe).AddFault(fault);
  }
  ScopedLogCapture log;
  {
    ScopedRpcRetryMode interactive(kInteractive, true);
    segment().async_flush_and_commits_in_flight().Increase();
    segment().TriggerAsyncFlushAndCommit();
  }
  WatchedThread([&] { segment().async_flush_and_commits_in_flight().WaitForNoReferences(); })
      .Join(std::chrono::seconds(30));
  EXPECT_EQ(Requests(0, StorageProc::kCommitEcState), 4) << "four attempts";
  EXPECT_EQ(log.Count("Failed to flush and commit segment vol:ec#0: "), 1);
  EXPECT_EQ(log.Count("commit on vol:ec is blocked."), 3);
  EXPECT_FALSE(segment().commit_running());
  EXPECT_TRUE(state().NeedsCommit());
  EXPECT_EQ(Stored(kStripes - 1).commit_id(), 1) << "the stripes that took it are at the new commit id";

  for (const int32_t stripe : {0, 1}) device(stripe).ClearFaults();
  segment().Sync();
  EXPECT_FALSE(state().NeedsCommit());
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) {
    EXPECT_EQ(Stored(stripe).commit_id(), 1) << stripe;
    EXPECT_FALSE(Stored(stripe).dirty()) << stripe;
  }
}

// A flush that meets a running flush-and-commit waits for it, and two
// flushes run one after the other; held at the storage double, under a
// watchdog.
TEST_F(CodedSegmentCommitTest, FlushesWaitForTheRunningCommitAndFindNothingLeft) {
  WriteBackRow(0, 'e');
  HoldCommitAt(0);
  segment().async_flush_and_commits_in_flight().Increase();
  segment().TriggerAsyncFlushAndCommit();
  ASSERT_TRUE(WaitUntil([&] { return Requests(0, StorageProc::kCommitEcState) == 1; }));
  ASSERT_TRUE(segment().commit_running());

  WatchedThread first([&] { segment().Flush(); });
  WatchedThread second([&] { segment().Flush(); });
  // Both wait: the first for the in-flight reference, the second behind it.
  EXPECT_FALSE(first.finished());
  EXPECT_FALSE(second.finished());
  device(0).server()->ReleaseHeldResponses();
  first.Join();
  second.Join();
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), kStripes) << "one commit";
  EXPECT_FALSE(state().NeedsCommit());
}

// A commit, an asynchronous flush-and-commit and periodic runs at once: the
// periodic run starts the flush-and-commit, which is held at the double
// with the first stripe's commitEcState; meanwhile a Flush waits for it, a
// writer of another row waits for the commit's end without the acquisition
// mutex, and a second periodic run returns at once, starting nothing.  One
// commit goes out; under a watchdog.
TEST_F(CodedSegmentCommitTest, ACommitAFlushAndCommitAndAPeriodicRunAtOnce) {
  WriteBackRow(0, 'k');
  HoldCommitAt(0);
  const int64_t started = file_definitions::async_flush_and_commit.Value();
  coded_->rows().PerformPeriodicEncodeAndWriteback();
  EXPECT_EQ(file_definitions::async_flush_and_commit.Value() - started, 1);
  // Sync point: the flush-and-commit is at the double.
  ASSERT_TRUE(WaitUntil([&] { return Requests(0, StorageProc::kCommitEcState) == 1; }));
  ASSERT_TRUE(segment().commit_running());

  WatchedThread flush([&] { segment().Flush(); });
  WatchedThread writer([&] { CodingRowHolder holder = coded_->rows().GetOrCreateLockedCodingRow(coded_->Request(1)); });
  // Sync point: the writer waits for the running commit.
  ASSERT_TRUE(WaitUntil([&] { return segment().commit_waiters() == 1; }));
  WatchedThread([&] { coded_->rows().PerformPeriodicEncodeAndWriteback(); }).Join();
  EXPECT_EQ(file_definitions::async_flush_and_commit.Value() - started, 1) << "nothing more started";
  EXPECT_EQ(segment().async_flush_and_commits_in_flight().GetReferences(), 1);
  EXPECT_FALSE(flush.finished());
  EXPECT_FALSE(writer.finished());

  device(0).server()->ReleaseHeldResponses();
  writer.Join();
  flush.Join();
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), kStripes) << "one commit";
  EXPECT_FALSE(state().NeedsCommit());
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) EXPECT_EQ(Stored(stripe).commit_id(), 1) << stripe;
  EXPECT_EQ(mds_.size_update_count(), 1u);
  EXPECT_FALSE(segment().ec_lease_holder().HasLease()) << "released by the flush";
  EXPECT_EQ(coded_->rows().open_rows(), 0);
}

// A writer's acquisition found no running commit, and a commit is started
// before the writer holds its new row.  The commit must start after that
// acquisition and write the new row back with the open one.  Started inside
// it, the commit wrote back only the row open at its start and then waited
// for the new, partly written row to go, for ever, while that row's writer
// would wait for the commit on its next piece.
TEST_F(CodedSegmentCommitTest, ACommitStartedInsideARowAcquisitionWritesThatRowBackToo) {
  EcLeaseReference lease = Lease();
  WriteRow(0, 'a');
  const std::string block(static_cast<size_t>(kBlock), 'b');
  // The first block of row 1, whose file reaches a second block: the row is
  // not fully written, so it stays open, dirty, until written back.
  const auto write_block_of_row_1 = [&] {
    CodingRowHolder holder = coded_->rows().GetOrCreateLockedCodingRow(coded_->Request(1));
    holder.row()->object(0)->Write(0, kBlock, block.data(), false);
    holder.row()->MarkBlockInRow(0, 0, 0, true);
    holder.set_dirty();
    FileSizeRecord size;
    size.set_logical_size_in_bytes(kK * kObject + 2 * kBlock);
    size.set_truncate_epoch(0);
    segment().ApplyFileSizeRecord(size);
    updater_->RecordFileSize(size, 1);
  };
  std::promise<void> at_check;
  std::promise<void> go;
  const std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> go_given{false};
  const auto let_writer_go = [&] {
    if (!go_given.exchange(true)) go.set_value();
  };
  std::atomic<bool> held{false};
  std::atomic<bool> writer_done{false};
  std::atomic<bool> open_rows_written_back{false};
  const CodingRowManager::ScopedHooks hooks(
      [&](int64_t row) {
        if (row != 1 || held.exchange(true)) return;
        at_check.set_value();
        released.wait();
      },
      [&] {
        // Sync point: the rows open at the commit's start are written back;
        // the writer's row is made before the commit waits for every row.
        open_rows_written_back = true;
        let_writer_go();
        WaitUntil([&] { return writer_done.load(); });
      });
  WatchedThread writer([&] {
    write_block_of_row_1();
    writer_done = true;
  });
  // Sync point: the writer's acquisition passed its commit check.
  at_check.get_future().wait();
  WatchedThread commit([&] {
    MutexLock io_lock(&segment().io_mutex());
    CodingRowHolder none;
    segment().CommitEcState(false, false, &none);
  });
  // A commit that started inside the acquisition shows at once (and lets
  // the writer go after its write-back); one that waits for the acquisition
  // does not, so this wait ends by its bound.
  const bool started_inside = WaitUntil([&] { return segment().commit_running(); }, std::chrono::milliseconds(500));
  EXPECT_FALSE(started_inside) << "the commit started inside the acquisition";
  if (!started_inside) let_writer_go();
  writer.Join();
  commit.Join();
  EXPECT_TRUE(open_rows_written_back);
  EXPECT_EQ(coded_->rows().open_rows(), 0);
  EXPECT_FALSE(state().NeedsCommit());
  EXPECT_EQ(state().GetCurrentCommitId(), 1);
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) EXPECT_EQ(Stored(stripe).commit_id(), 1) << stripe;
  EXPECT_EQ(coded_->StoredObject(0, 1).substr(0, block.size()), block);
}

// A flush that meets only a reader's clean row waits for it without a
// lease: after a lease taken in one round and released, asking for it again
// failed with "No lease" (and a negotiated one may wait for devices a
// degraded read does without).
TEST_F(CodedSegmentCommitTest, AFlushMeetingOnlyAReadersRowTakesNoLease) {
  {
    EcLeaseReference lease = Lease();
    WriteRow(0, 'r');
  }
  segment().Flush();
  ASSERT_FALSE(segment().ec_lease_holder().HasLease());
  ClearRequests();
  std::optional<CodingRowReadReference> reader;
  reader.emplace(coded_->rows().MaybeGetLockedCodingRowForRead(0, true, AccessPattern::Random,
                                                                segment().ec_lease_holder().lock_owner_id()));
  ASSERT_TRUE(reader->is_locked());
  WatchedThread flush([&] { segment().Flush(); });
  // Sync point: the flush's commit runs and waits for the reader's row.
  ASSERT_TRUE(WaitUntil([&] { return segment().commit_running() || flush.finished(); }));
  reader.reset();
  flush.Join();
  EXPECT_EQ(coded_->rows().open_rows(), 0);
  EXPECT_EQ(AllRequests(StorageProc::kGetFileSize), 0) << "no lease asked";
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), 0);
}

TEST_F(CodedSegmentCommitTest, PeriodicWritebackStartsTheFlushAndCommitOfWrittenRows) {
  WriteBackRow(0, 'f');
  const int64_t started = file_definitions::async_flush_and_commit.Value();
  const int64_t triggered = file_definitions::async_commits_triggered.Value();
  coded_->rows().PerformPeriodicEncodeAndWriteback();
  ASSERT_TRUE(WaitUntil([&] { return !state().NeedsCommit(); }));
  segment().async_flush_and_commits_in_flight().WaitForNoReferences();
  EXPECT_EQ(file_definitions::async_flush_and_commit.Value() - started, 1);
  EXPECT_EQ(file_definitions::async_commits_triggered.Value() - triggered, 1);
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), kStripes);
}

// Without fast overwrites a row whose newest version is committed is
// overwritten only after a commit.  The acquisition commits first while a
// commit is due, and goes on once none is: the rule still holds for a row
// that a commit cannot change.
TEST_F(CodedSegmentCommitTest, ACommitFirstOverwriteGoesOnOnceNothingIsLeftToCommit) {
  testing_support::ScopedTunable no_fast("ec_enable_fast_overwrites", "false");
  {
    EcLeaseReference lease = Lease();
    WriteRow(0, 'h');
  }
  segment().Flush();
  ASSERT_EQ(Stored(0).commit_id(), 1);
  ASSERT_TRUE(coded_->rows().MustCommitBeforeWrite(0));
  ClearRequests();
  const auto rewrites = [] { return file_definitions::rewrite_to_flushed_uncommitted_row.Value(); };
  const int64_t before = rewrites();

  // Nothing is due: one commit-first round that sends nothing, for a
  // reader that creates the row and for a writer.
  WatchedThread([&] {
    CodingRowReadReference read = coded_->rows().MaybeGetLockedCodingRowForRead(
        0, true, AccessPattern::Random, segment().ec_lease_holder().lock_owner_id());
  }).Join(std::chrono::seconds(30));
  EXPECT_EQ(rewrites() - before, 1);
  WatchedThread([&] {
    EcLeaseReference lease = coded_->AcquireLease(true);
    WriteRow(0, 'i');
    coded_->rows().SyncEncodeAll();
  }).Join(std::chrono::seconds(30));
  EXPECT_EQ(rewrites() - before, 2);
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), 0);
  ASSERT_TRUE(state().NeedsCommit());

  // The row was written since the last commit: that commit goes first.
  WatchedThread([&] {
    EcLeaseReference lease = segment().ec_lease_holder().GetOrAcquireLease();
    WriteRow(0, 'j');
  }).Join(std::chrono::seconds(30));
  EXPECT_EQ(rewrites() - before, 3);
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), kStripes);
  EXPECT_EQ(Stored(0).commit_id(), 2);
  segment().Flush();
  EXPECT_EQ(Stored(0).commit_id(), 3);
  EXPECT_EQ(coded_->StoredObject(0, 0), std::string(static_cast<size_t>(kObject), 'j'));
}

// --- State retrieval ----------------------------------------------------------------

TEST_F(CodedSegmentCommitTest, EveryStripeAnswerGivesItsHealth) {
  StoreStates({StoredState(1, false, {1}), StoredState(1, false, {1}, true), StoredState(1, false, {1}),
               StoredState(1, false, {1}), StoredState(1, false, {1}), StoredState(1, false, {1})});
  const struct {
    int32_t stripe;
    int32_t error_type;
  } errors[] = {{2, pbrpc::ENTITY_NOT_FOUND}, {3, pbrpc::ENTITY_UNREADABLE}, {4, pbrpc::ERRNO}};
  for (const auto& error : errors) {
    StorageFault fault = StorageFault::Error(error.error_type, "refused", error.error_type == pbrpc::ERRNO ? EIO : 0);
    fault.proc_id = StorageProc::kGetEcState;
    device(error.stripe).AddFault(fault);
  }
  segment().UpdateEcState();
  EXPECT_EQ(state().GetCurrentHealthyStripes(), (vl::vector<int>{0, 5}));
  EXPECT_TRUE(state().IsStripeOutdated(1)) << "ungracefully closed";
  EXPECT_TRUE(state().IsStripeLost(2));
  EXPECT_TRUE(state().IsStripeLost(3));
  EXPECT_TRUE(state().IsStripeUnknown(4));
  EXPECT_EQ(state().GetObjectCommitId(5, 0), 1) << "object commit ids are asked for";
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) EXPECT_EQ(Requests(stripe, StorageProc::kGetEcState), 1);

  // A refresh asks the listed stripes only.
  ClearRequests();
  segment().RefreshEcState({4});
  SCOPED_TRACE(state().ShortStateString());
  EXPECT_EQ(AllRequests(StorageProc::kGetEcState), 1);
  EXPECT_EQ(Requests(4, StorageProc::kGetEcState), 1);
  EXPECT_FALSE(state().IsStripeUnknown(4)) << "the answer was taken over";
  EXPECT_THROW(segment().RefreshEcState({kStripes}), std::out_of_range);
}

// Commit ids are counters that the client counts on from the highest one a
// stripe reports: a stripe reporting one that cannot be counted on (the
// largest number, or a negative one) is not believed, whether it came as
// the stripe's commit id or as an object's, through getEcState, getFileSize
// or a refresh.  Its stripe is UNKNOWN, as if it had not answered; the
// others decide, and the next commit id is theirs plus one.
TEST_F(CodedSegmentCommitTest, AStripeReportingACommitIdThatCannotBeCountedOnIsUnknown) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  const struct {
    const char* what;
    osd::EcState state;
  } cases[] = {
      {"largest commit id", StoredState(kLargest, false, {1})},
      {"negative commit id", StoredState(-1, false, {1})},
      {"largest object commit id", StoredState(1, true, {kLargest})},
      {"negative object commit id", StoredState(1, true, {1, -5})},
  };
  const auto retrievals = std::to_array<std::pair<const char*, std::function<void()>>>({
      {"getEcState", [this] { segment().UpdateEcState(); }},
      {"getFileSize",
       [this] {
         CodedSegment::FileSizeUpdates sizes(kStripes);
         vl::vector<int> markers(kStripes, 0);
         MutexLock lock(&segment().state_mutex());
         segment().RetrieveFileSizeAndEcStateFromStorage(&sizes, &markers);
       }},
  });
  for (const auto& [retrieval, retrieve] : retrievals) {
    for (const auto& bad : cases) {
      SCOPED_TRACE(std::string(retrieval) + ": " + bad.what);
      coded_.reset();
      coded_.emplace(Settings());
      StoreStates(std::vector<osd::EcState>(kStripes, StoredState(1, false, {1})));
      for (int32_t stripe = 0; stripe < kStripes; ++stripe) {
        store().SetSizeAndTruncateEpoch(StripeFile(stripe), kBlock, 0);
      }
      store().SetEcState(StripeFile(2), bad.state);
      ScopedLogCapture log;
      retrieve();
      SCOPED_TRACE(state().ShortStateString());
      EXPECT_TRUE(state().IsStripeUnknown(2));
      EXPECT_EQ(state().GetCurrentHealthyStripes(), (vl::vector<int>{0, 1, 3, 4, 5}));
      EXPECT_EQ(state().GetCurrentCommitId(), 1);
      EXPECT_EQ(state().GetCommitIdToWriteBack(0), 2);
      EXPECT_TRUE(log.Contains("Stripe 2 of vol:ec reported an EC state that cannot be used"));
    }
  }

  // A refresh: the stripe stays as it was.
  StoreStates(std::vector<osd::EcState>(kStripes, StoredState(1, false, {1})));
  segment().UpdateEcState();
  store().SetEcState(StripeFile(3), StoredState(kLargest, false, {1}));
  segment().RefreshEcState({3});
  SCOPED_TRACE(state().ShortStateString());
  EXPECT_EQ(state().GetCurrentHealthyStripes(), (vl::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(state().GetCommitIdToWriteBack(0), 2);
}

// A stripe that stays silent counts as an errno failure once its call
// times out (after a second here): UNKNOWN, for getEcState and getFileSize.
// A stripe whose EC state answer does not come leaves its caller
// cancellable: the retrieval ends with EINTR, and the answer that comes
// later finds its round alive (the sanitizers watch); the next retrieval
// takes every answer.
TEST_F(CodedSegmentCommitTest, ARetrievalWaitingForAnEcStateAnswerEndsWhenCancelled) {
  StoreStates(std::vector<osd::EcState>(kStripes, StoredState(1, false, {1})));
  StorageFault hold;
  hold.kind = StorageFault::Kind::kHold;
  hold.proc_id = StorageProc::kGetEcState;
  device(2).AddFault(hold);
  std::promise<OperationContext*> published;
  int error = 0;
  WatchedThread retrieval([&] {
    testing_support::ScopedCallerContext caller(1000, 42, "alice");
    published.set_value(&caller);
    try {
      segment().UpdateEcState();
    } catch (const PosixErrorException& e) {
      error = e.posix_errno();
    }
  });
  OperationContext* const context = published.get_future().get();
  // Sync point: the held request is at the double.
  ASSERT_TRUE(WaitUntil([&] { return Requests(2, StorageProc::kGetEcState) == 1; }));
  context->Cancel();
  retrieval.Join(std::chrono::seconds(30));
  EXPECT_EQ(error, EINTR);
  EXPECT_FALSE(state().IsInitialized());
  device(2).server()->ReleaseHeldResponses();
  segment().UpdateEcState();
  EXPECT_EQ(state().GetCurrentHealthyStripes(), (vl::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(CodedSegmentCommitTest, ASilentStripeIsUnknownOnceItsCallTimesOut) {
  coded_.reset();
  CodedSegmentSettings settings = Settings();
  settings.request_timeout_s = 1;
  coded_.emplace(settings);
  for (const uint32_t proc : {StorageProc::kGetEcState, StorageProc::kGetFileSize}) {
    SCOPED_TRACE(proc);
    StorageFault silent;
    silent.kind = StorageFault::Kind::kSilent;
    silent.proc_id = proc;
    device(2).AddFault(silent);
    if (proc == StorageProc::kGetEcState) {
      segment().UpdateEcState();
    } else {
      CodedSegment::FileSizeUpdates sizes(kStripes);
      vl::vector<int> markers(kStripes, 0);
      MutexLock lock(&segment().state_mutex());
      segment().RetrieveFileSizeAndEcStateFromStorage(&sizes, &markers);
      EXPECT_FALSE(sizes[2].has_value());
    }
    EXPECT_TRUE(state().IsStripeUnknown(2)) << state().ShortStateString();
    EXPECT_EQ(state().CountHealthyOrUninitializedStripes(), kStripes - 1);
    EXPECT_EQ(Requests(2, proc), 1);
    device(2).ClearFaults();
  }
}

TEST_F(CodedSegmentCommitTest, AJustCreatedFileIsUnusedWithoutAsking) {
  segment().SetFileHasJustBeenCreated();
  segment().UpdateEcState();
  EXPECT_EQ(AnyRequests(), 0);
  EXPECT_EQ(state().CountHealthyOrUninitializedStripes(), kStripes);
  EXPECT_TRUE(state().GetCurrentHealthyStripes().empty()) << "UNUSED";
}

TEST_F(CodedSegmentCommitTest, FileSizeAnswersGiveEachStripesHealthAndOlderEpochsAreReset) {
  // 0: empty without a usable state; 1: written (dirty) at epoch 0; 2: data
  // without any commit; 3: unreadable; 4: ungracefully closed; 5: written
  // at epoch 1.  Nothing is committed yet.
  store().SetEcState(StripeFile(1), StoredState(0, true, {1}));
  store().SetSizeAndTruncateEpoch(StripeFile(1), kBlock, 0);
  store().SetSizeAndTruncateEpoch(StripeFile(2), kBlock, 0);
  store().SetEcState(StripeFile(2), StoredState(0, false, {}));
  store().SetEcState(StripeFile(4), StoredState(0, true, {1}, true));
  store().SetSizeAndTruncateEpoch(StripeFile(4), kBlock, 2);
  store().SetEcState(StripeFile(5), StoredState(0, true, {1}));
  store().SetSizeAndTruncateEpoch(StripeFile(5), kBlock, 1);
  store().SetEcState(StripeFile(3), StoredState(0, true, {1}));
  store().SetSizeAndTruncateEpoch(StripeFile(3), kBlock, 2);
  StorageFault no_state;
  no_state.kind = StorageFault::Kind::kNoEcState;
  no_state.proc_id = StorageProc::kGetFileSize;
  device(0).AddFault(no_state);
  StorageFault unreadable = StorageFault::Error(pbrpc::ENTITY_UNREADABLE);
  unreadable.proc_id = StorageProc::kGetFileSize;
  device(3).AddFault(unreadable);

  CodedSegment::FileSizeUpdates sizes(kStripes);
  vl::vector<int> markers(kStripes, 0);
  ScopedLogCapture log;
  {
    MutexLock lock(&segment().state_mutex());
    segment().RetrieveFileSizeAndEcStateFromStorage(&sizes, &markers);
  }
  SCOPED_TRACE(state().ShortStateString());
  EXPECT_TRUE(state().IsStripeAvailable(0)) << "UNUSED";
  EXPECT_TRUE(state().IsStripeOutdated(2));
  EXPECT_TRUE(state().IsStripeUnknown(3)) << "only getEcState makes unreadable LOST";
  EXPECT_TRUE(state().IsStripeOutdated(4));
  EXPECT_EQ(markers, (vl::vector<int>{0, 0, 0, 0, 1, 0}));
  EXPECT_TRUE(log.Contains("revealed ungracefully closed stripes: [4] "));
  // Stripes 1 and 5 came back HEALTHY; stripe 1 is at the older epoch.
  EXPECT_TRUE(log.Contains("Stripe 1 of file vol:ec has outdated truncate epoch 0 (expected: 1). Marked as empty "
                           "and outdated."));
  EXPECT_TRUE(state().IsStripeOutdated(1));
  EXPECT_EQ(state().GetCurrentHealthyStripes(), (vl::vector<int>{5}));
  ASSERT_TRUE(sizes[2].has_value());
  EXPECT_EQ(sizes[2]->size_in_bytes(), static_cast<uint64_t>(kBlock));
  EXPECT_FALSE(sizes[3].has_value());
}

// --- File size --------------------------------------------------------------------

TEST_F(CodedSegmentCommitTest, StripeSizesGiveTheSegmentSizeAtTheNewestEpoch) {
  coded_->InitializeStripeSizes();
  coded_->SetHealthy();
  CodedSegment::FileSizeUpdates updates(kStripes);
  // Data stripe 1 holds two blocks of row 0 (segment bytes up to 6 blocks),
  // stripe 0 three blocks (9 blocks); code stripe 5 is at an older epoch.
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) updates[static_cast<size_t>(stripe)] = Size(kBlock, 3);
  updates[0] = Size(3 * kBlock, 3);
  updates[1] = Size(2 * kBlock, 3);
  updates[5] = Size(kBlock, 2);
  ScopedLogCapture log;
  {
    MutexLock lock(&segment().state_mutex());
    segment().ApplyFileSizeUpdates(updates);
  }
  const FileSizeRecord record = segment().GetFileSizeRecord();
  EXPECT_EQ(record.logical_size_in_bytes(), (2 * kK + 1) * kBlock);
  EXPECT_EQ(record.truncate_epoch(), 3);
  EXPECT_TRUE(state().IsStripeOutdated(5));
  EXPECT_TRUE(log.Contains("Stripe 5 of file vol:ec has outdated truncate epoch 2 (expected: 3)."));
  EXPECT_EQ(mds_.call_count(MetadataProc::kMrcInterfaceId, MetadataProc::kGetFileSizeAndTruncateEpoch), 0u);

  // Applied only when newer: a smaller size at the same epoch stays out.
  segment().ApplyFileSizeRecord([] {
    FileSizeRecord smaller;
    smaller.set_logical_size_in_bytes(kBlock);
    smaller.set_truncate_epoch(3);
    return smaller;
  }());
  EXPECT_EQ(segment().GetFileSizeRecord().logical_size_in_bytes(), (2 * kK + 1) * kBlock);
  bool mismatch = true;
  bool second = true;
  segment().InitializeFileSize(kBlock, 3, false, &mismatch, &second);
  EXPECT_EQ(segment().GetFileSizeRecord().logical_size_in_bytes(), (2 * kK + 1) * kBlock);
  EXPECT_FALSE(mismatch);
  EXPECT_FALSE(second);
}

TEST_F(CodedSegmentCommitTest, AnUnusableDataStripeTakesTheMetadataServicesSizeOncePerLease) {
  EcLeaseReference lease = Lease();
  state().MarkOutdated(1);
  const CodedSegment::FileSizeUpdates updates(kStripes);
  const auto asked = [&] {
    return mds_.call_count(MetadataProc::kMrcInterfaceId, MetadataProc::kGetFileSizeAndTruncateEpoch);
  };
  {
    MutexLock lock(&segment().state_mutex());
    // A failed query is asked again.
    retriever_failure_ = [] { throw PosixErrorException("metadata service unreachable", EIO); };
    EXPECT_THROW(segment().ApplyFileSizeUpdates(updates), PosixErrorException);
    retriever_failure_ = nullptr;
    segment().ApplyFileSizeUpdates(updates);
    segment().ApplyFileSizeUpdates(updates);
  }
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(segment().GetFileSizeRecord().logical_size_in_bytes(), 3 * kObject);
}

TEST_F(CodedSegmentCommitTest, TheSizeQuerysFailuresKeepOrBecomeTemporaryErrors) {
  const int64_t errors = file_definitions::error_on_getfile_size.Value();
  retriever_failure_ = [] { throw PosixErrorException("gone", ENOENT); };
  try {
    segment().GetLatestFileSize();
    FAIL();
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), ENOENT);
  }
  EXPECT_EQ(file_definitions::error_on_getfile_size.Value() - errors, 1);
  retriever_failure_ = [] { throw VelmoraException("connection reset", true); };
  try {
    segment().GetLatestFileSize();
    FAIL();
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EAGAIN);
    EXPECT_EQ(std::string(error.what()).rfind("Cannot get file size of vol:ec due to transient error: ", 0), 0u);
  }
  EXPECT_EQ(file_definitions::error_on_getfile_size.Value() - errors, 1);
  // A file larger than the segment counts up to the segment's end.
  retriever_failure_ = nullptr;
  MetadataFile file = MetadataFile::Striped(kCommitFileId, {1, 2});
  file.size = 1 << 30;
  file.truncate_epoch = 4;
  mds_.SetFile(file);
  const FileSizeRecord latest = segment().GetLatestFileSize();
  EXPECT_EQ(latest.logical_size_in_bytes(), segment().segment_max_length());
  EXPECT_EQ(latest.truncate_epoch(), 4);
}

TEST_F(CodedSegmentCommitTest, ValidateFileSizeWhileAnotherClientHoldsTheLeasePublishesNothing) {
  osd::Lock other;
  other.set_owner_id("another-client/1:1");
  other.set_offset(0);
  other.set_length(-1);
  other.set_lock_namespace(osd::Lock::EC_LEASE);
  other.set_exclusive(true);
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) {
    store().AddLock(StripeFile(stripe), other, GetGlobalTimeMs() + 600'000);
  }
  const int published = coded_->sink().records();
  segment().ValidateFileSize();
  EXPECT_EQ(coded_->sink().records(), published);
}

// A writer that goes away leaves its stripes dirty: the storage service
// marks them ungracefully closed when its lease lapses or another owner
// takes it over, and a reopened segment finds them OUTDATED.  An unlock, or
// a lapse after the commit, marks nothing.
TEST_F(CodedSegmentCommitTest, ADirtyFilesLeaseThatLapsesOrIsTakenOverMarksItUngracefullyClosed) {
  enum class End { kLapse, kTakeOver, kUnlock };
  const struct {
    const char* name;
    bool dirty;
    End end;
    bool marked;
  } cases[] = {
      {"clean, lapsed", false, End::kLapse, false},
      {"dirty, unlocked", true, End::kUnlock, false},
      {"dirty, lapsed", true, End::kLapse, true},
      // Last: the other owner keeps its lease.
      {"dirty, taken over", true, End::kTakeOver, true},
  };
  int64_t device_now_ms = GetGlobalTimeMs();
  char fill = 'm';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreStates(std::vector<osd::EcState>(kStripes, StoredState(0, false, {})));
    coded_->Reopen();
    {
      EcLeaseReference lease = Lease();
      WriteRow(0, fill++);
      coded_->rows().SyncEncodeAll();
    }
    if (!c.dirty) {
      segment().Flush();
      EcLeaseReference lease = Lease();
    }
    ASSERT_TRUE(segment().ec_lease_holder().HasLease());
    ASSERT_EQ(Stored(0).dirty(), c.dirty);
    switch (c.end) {
      case End::kLapse:
        device_now_ms += 61'000;
        for (int32_t stripe = 0; stripe < kStripes; ++stripe) device(stripe).SetNowMs(device_now_ms);
        break;
      case End::kTakeOver:
        for (int32_t stripe = 0; stripe < kStripes; ++stripe) {
          store().TakeOverLease(StripeFile(stripe),
                                testcluster::MakeStorageLock("another-client/1:1", 0, -1, true, osd::Lock::EC_LEASE),
                                device_now_ms + 600'000);
        }
        break;
      case End::kUnlock:
        segment().ec_lease_holder().ReleaseAll();
        break;
    }
    coded_->Reopen();
    segment().UpdateEcState();
    for (int32_t stripe = 0; stripe < kStripes; ++stripe) {
      SCOPED_TRACE(stripe);
      EXPECT_EQ(Stored(stripe).ungracefully_closed(), c.marked);
      EXPECT_EQ(state().IsStripeOutdated(stripe), c.marked) << state().ShortStateString();
    }
  }
}

// --- Preparation for writing ---------------------------------------------------------

TEST_F(CodedSegmentCommitTest, ConsistentUngracefullyClosedStripesAreRecommitted) {
  StoreStates({StoredState(1, false, {1}), StoredState(1, false, {1}, true), StoredState(1, false, {1}),
               StoredState(1, false, {1}), StoredState(1, false, {1}, true), StoredState(1, false, {1})});
  {
    MutexLock lock(&segment().state_mutex());
    EcLeaseReference lease = segment().EnsureWriteable();
  }
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), 2);
  EXPECT_EQ(Requests(1, StorageProc::kCommitEcState), 1);
  EXPECT_EQ(Requests(4, StorageProc::kCommitEcState), 1);
  EXPECT_FALSE(Stored(1).ungracefully_closed());
  EXPECT_FALSE(Stored(4).ungracefully_closed());
  EXPECT_EQ(state().CountHealthyOrUninitializedStripes(), kStripes);
  EXPECT_TRUE(segment().restore_checked());
}

TEST_F(CodedSegmentCommitTest, ACrashedWritersSegmentIsRestoredByThePreparation) {
  // A write-back reached every stripe, its commit did not.
  StoreStates({StoredState(1, true, {2}), StoredState(1, true, {2}), StoredState(1, true, {2}),
               StoredState(1, true, {2}), StoredState(1, true, {2}), StoredState(1, true, {2})});
  ScopedLogCapture log;
  {
    MutexLock lock(&segment().state_mutex());
    EcLeaseReference lease = segment().EnsureWriteable();
  }
  EXPECT_TRUE(log.Contains("vol:ec retored successfully "));
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) {
    EXPECT_EQ(Stored(stripe).commit_id(), 2) << stripe;
    EXPECT_FALSE(Stored(stripe).dirty()) << stripe;
  }
  EXPECT_FALSE(state().NeedsRestore());
  EXPECT_TRUE(segment().restore_checked());
}

TEST_F(CodedSegmentCommitTest, TooFewStripesReleaseTheLeaseAndLostOnesThrow) {
  for (const int32_t stripe : {0, 1}) {
    StorageFault fault = StorageFault::Error(pbrpc::ERRNO, "device down", EIO);
    fault.proc_id = StorageProc::kGetFileSize;
    fault.count = -1;
    device(stripe).AddFault(fault);
  }
  ScopedLogCapture log;
  {
    ScopedRpcRetryMode interactive(kInteractive, true);
    MutexLock lock(&segment().state_mutex());
    EXPECT_THROW(segment().EnsureWriteable(), PosixErrorException);
  }
  EXPECT_FALSE(segment().ec_lease_holder().HasLease());
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) device(stripe).ClearFaults();

  for (const int32_t stripe : {4, 5}) {
    StorageFault fault = StorageFault::Error(pbrpc::ENTITY_NOT_FOUND);
    fault.proc_id = StorageProc::kGetFileSize;
    fault.count = -1;
    device(stripe).AddFault(fault);
  }
  {
    ScopedRpcRetryMode interactive(kInteractive, true);
    MutexLock lock(&segment().state_mutex());
    EXPECT_THROW(segment().EnsureWriteable(), VelmoraException);
  }
  EXPECT_FALSE(segment().ec_lease_holder().HasLease());
}

// --- The unused lease ----------------------------------------------------------------

TEST_F(CodedSegmentCommitTest, AnUnusedLeaseIsReturnedUnlessACommitIsDue) {
  InstallFakeClock();
  SetFakeTimeMs(1'000'000);
  { EcLeaseReference lease = Lease(); }
  segment().MaybeReleaseUnusedLease();
  segment().async_flush_and_commits_in_flight().WaitForNoReferences();
  EXPECT_TRUE(segment().ec_lease_holder().HasLease()) << "used just now";

  // A commit is due: kept however long it was unused.
  state().UpdateObjectCommitIds(0, 0, 5);
  ASSERT_TRUE(state().NeedsCommit());
  SetFakeTimeMs(1'000'000 + 61'000);
  segment().MaybeReleaseUnusedLease();
  segment().async_flush_and_commits_in_flight().WaitForNoReferences();
  EXPECT_TRUE(segment().ec_lease_holder().HasLease());
  FakeClock::Shutdown();
}

TEST_F(CodedSegmentCommitTest, AnIdleLeaseIsReturnedOnTheAsyncPool) {
  InstallFakeClock();
  SetFakeTimeMs(2'000'000);
  { EcLeaseReference lease = Lease(); }
  SetFakeTimeMs(2'000'000 + 61'000);
  segment().MaybeReleaseUnusedLease();
  segment().async_flush_and_commits_in_flight().WaitForNoReferences();
  EXPECT_FALSE(segment().ec_lease_holder().HasLease());
  EXPECT_EQ(AllRequests(StorageProc::kUnlock), kStripes);
  FakeClock::Shutdown();
}

}  // namespace
}  // namespace velmora
