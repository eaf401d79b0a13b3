// The restore of a coded segment whose writer ended between its write-back
// and its commit, against the storage and metadata doubles: the segment is
// restored on the next write (rows rewritten, every stripe committed, the
// restore reported to the metadata service), on a maintenance call, with
// the restored size taken from the stripes or from the known size (cutting
// stripes back), and a restore that fails changes nothing it should not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "data/STORAGESERVICE.pb.h"
#include "ec/ec_retry_wait.h"
#include "file/coded_segment.h"
#include "file/coded_segment_test_support.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "io/credentials_holder.h"
#include "io/read_result.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CodedSegmentCluster;
using testing_support::CodedSegmentSettings;
using testing_support::CodedFileTest;
using testing_support::ExpectStoredAsEncoded;
using testing_support::SegmentPattern;

constexpr int64_t kRestoreFileId = 92;
constexpr int32_t kRsK = 4;
constexpr int32_t kRsM = 2;
constexpr int32_t kRsStripes = kRsK + kRsM;
constexpr int64_t kRsObject = 64 * 1024;
constexpr int32_t kRsBlock = 4096;
constexpr int64_t kRsRow = kRsK * kRsObject;

std::string RestorePattern(int64_t size, int seed) { return SegmentPattern(size, seed); }

// One coded 4+2 file over the doubles; its size updater reports to the
// metadata double, and the metadata service's size is what the test says.
class CodedSegmentRestoreTest : public CodedFileTest {
 protected:
  CodedSegmentRestoreTest() : CodedFileTest(kRestoreFileId) { MakeNewFile({}); }

  void Write(int64_t offset, const std::string& data) { WriteTo(segment(), offset, data); }
  void WriteTo(CodedSegment& target, int64_t offset, const std::string& data) {
    for (int64_t done = 0; done < static_cast<int64_t>(data.size());) {
      const int64_t at = offset + done;
      const int64_t in_object = at % kRsObject;
      const int64_t size = std::min({int64_t{100'000}, kRsObject - in_object, static_cast<int64_t>(data.size()) - done});
      target.Write(at / kRsObject, Range(in_object, size), data.data() + done, false, false, {}, false,
                      std::nullopt, AccessPattern::Sequential);
      done += size;
    }
  }
  // The first `committed` bytes of `data` written and flushed (committed),
  // the rest written and written back but never committed: the writer
  // ends there, and the file is opened again by a new segment.  The
  // metadata service then knows `reported` bytes.
  void WriteAndCrash(const std::string& data, int64_t committed, int64_t reported) {
    Write(0, data.substr(0, static_cast<size_t>(committed)));
    segment().Flush();
    Write(committed, data.substr(static_cast<size_t>(committed)));
    {
      // The writer's own lease, which the write-back needs a reference of.
      EcLeaseReference lease = segment().ec_lease_holder().GetReference();
      coded_->rows().SyncEncodeAll();
    }
    metadata_size_.store(reported);
    Reopen(reported);
    ClearRequests();
  }
  // `bytes` written at `offset` and written back, but only stripe 0 takes
  // the write-back (the others refuse it): a writer that ended in the middle
  // of its write-back.  Nothing is committed.
  void WriteBackReachingStripe0Only(int64_t offset, const std::string& bytes) {
    WriteBackReachingOnly({0}, offset, bytes);
  }
  // The same with the write-back taken by the stripes of `reaching` only,
  // by this client's segment or by `writer`.
  void WriteBackReachingOnly(const std::vector<int32_t>& reaching, int64_t offset, const std::string& bytes,
                             CodedSegment* writer = nullptr) {
    CodedSegment& target = writer != nullptr ? *writer : segment();
    for (int32_t stripe = 0; stripe < kRsStripes; ++stripe) {
      if (std::find(reaching.begin(), reaching.end(), stripe) != reaching.end()) continue;
      // Neither the data nor, for an in-place update, the new object
      // commit id of a clean object.
      for (const uint32_t proc : {StorageProc::kWrite, StorageProc::kUpdateEcObjectCommitId}) {
        StorageFault refused = StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "writer gone");
        refused.proc_id = proc;
        refused.count = -1;
        device(stripe).AddFault(refused);
      }
    }
    WriteTo(target, offset, bytes);
    {
      EcLeaseReference lease = target.ec_lease_holder().GetReference();
      EXPECT_THROW(target.coding_row_manager().SyncEncodeAll(), VelmoraException);
    }
    for (int32_t stripe = 0; stripe < kRsStripes; ++stripe) device(stripe).ClearFaults();
  }
  // Rows 0 and 2 of the patterns `seed` and `seed + 1` written, row 1 left a
  // hole; the last row lacks its last block, so nothing commits it early.
  struct RowsAroundAHole {
    std::string row0;
    std::string row2;
    std::string data;  // the file's bytes, the hole zeros
  };
  RowsAroundAHole WriteRowsAroundAHole(int seed) {
    RowsAroundAHole rows{RestorePattern(kRsRow, seed), RestorePattern(kRsRow - kRsBlock, seed + 1),
                         std::string(static_cast<size_t>(3 * kRsRow - kRsBlock), '\0')};
    rows.data.replace(0, rows.row0.size(), rows.row0);
    rows.data.replace(static_cast<size_t>(2 * kRsRow), rows.row2.size(), rows.row2);
    Write(0, rows.row0);
    Write(2 * kRsRow, rows.row2);
    return rows;
  }
  // Closes the segment and opens it again over what is stored.
  void Reopen(int64_t size) {
    metadata_size_.store(size);
    coded_->Reopen();
    bool mismatch = false;
    bool second = false;
    segment().InitializeFileSize(size, 0, false, &mismatch, &second);
  }
  // Stripe `stripe` refuses the write-back of its object `row` once.
  void FailWriteOf(int32_t stripe, int64_t row) {
    StorageFault fault = StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "someone else");
    fault.proc_id = StorageProc::kWrite;
    fault.object_number = row;
    device(stripe).AddFault(fault);
  }
  std::string ReadAt(int64_t offset, int64_t size) {
    std::string out(static_cast<size_t>(size), '\x55');
    ReadResultCollector collector(size, out.data());
    for (int64_t done = 0; done < size;) {
      const int64_t at = offset + done;
      const int64_t in_object = at % kRsObject;
      const int64_t length = std::min(kRsObject - in_object, size - done);
      ReadResultView view(collector.view(), done, length);
      segment().Read(at / kRsObject, Range(in_object, length), &view, false, {}, AccessPattern::Sequential, nullptr);
      done += length;
    }
    return out;
  }
  void ExpectStored(const std::string& data) { ExpectStoredAsEncoded(*coded_, data); }
  // The object commit ids the stripe's storage file answers (none for a
  // file never written).
  std::vector<int64_t> ObjectCommitIds(int32_t stripe) {
    const auto stored = store().Describe(StripeFile(stripe));
    if (!stored.has_value()) return {};
    const osd::EcState state = stored->AnsweredEcState();
    return std::vector<int64_t>(state.object_commit_ids().begin(), state.object_commit_ids().end());
  }
  // Every stripe committed at one commit id, nothing dirty.
  void ExpectCommittedTogether() {
    const int64_t commit_id = state().GetCurrentCommitId();
    EXPECT_GT(commit_id, 0);
    for (int32_t stripe = 0; stripe < kRsStripes; ++stripe) {
      const auto stored = store().Describe(StripeFile(stripe));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->ec_commit_id, commit_id) << stripe;
      EXPECT_FALSE(stored->ec_dirty) << stripe;
    }
    EXPECT_FALSE(state().NeedsRestore());
  }
  // The restore left every stripe committed together and the data stored as
  // encoded; reopened, the file reads back whole with two data devices gone.
  void ExpectRestoredAndReadableWithTwoDataDevicesStopped(const std::string& data) {
    ExpectCommittedTogether();
    ExpectStored(data);
    Reopen(static_cast<int64_t>(data.size()));
    coded_->cluster().cluster().StopDevice(1);
    coded_->cluster().cluster().StopDevice(3);
    EXPECT_TRUE(ReadAt(0, static_cast<int64_t>(data.size())) == data);
  }

};

// The writer wrote a fourth row (all but its last block, so that nothing
// commits it early) and reported its size, but code stripe 5 missed the
// row's write-back and the writer ended before its commit.  The next write
// restores the segment first: row 3 is recomputed on stripe 5, every stripe
// is committed at the row's object commit id, the restore is logged and
// counted, the next size update carries the restored mark, and the file
// reads back whole with two data stripes' devices stopped.
TEST_F(CodedSegmentRestoreTest, ACrashedWritersSegmentIsRestoredOnTheNextWrite) {
  std::string data = RestorePattern(4 * kRsRow - kRsBlock, 1);
  FailWriteOf(5, 3);
  WriteAndCrash(data, 3 * kRsRow, static_cast<int64_t>(data.size()));
  const int64_t restores = file_definitions::restored_segments.Value();

  ScopedLogCapture log;
  const std::string patch = RestorePattern(1000, 2);
  Write(10, patch);
  EXPECT_TRUE(log.Contains("vol:ec retored successfully "));
  EXPECT_EQ(file_definitions::restored_segments.Value() - restores, 1);
  EXPECT_FALSE(segment().maintenance_running());
  EXPECT_GT(Requests(5, StorageProc::kWrite), 0);
  for (const auto& recorded : device(5).requests()) {
    if (recorded.proc_id != StorageProc::kWrite) continue;
    EXPECT_TRUE(recorded.request.write_request().write_ec_options().repair_overwrite());
  }
  updater_->FlushFileSize(true);
  ASSERT_FALSE(mds_.size_updates().empty());
  EXPECT_TRUE(mds_.size_updates().back().restored_ec_file());

  segment().Flush();
  data.replace(10, patch.size(), patch);
  ExpectRestoredAndReadableWithTwoDataDevicesStopped(data);
}

// The same crash, but the writer's lease lapsed at the storage services
// before the file was opened again, so every stripe it left dirty is marked
// ungracefully closed.  Those stripes take part in the restore as the dirty
// stripes above do: row 3 is recomputed on stripe 5, every stripe is
// committed with its mark cleared, and the file reads back whole.
TEST_F(CodedSegmentRestoreTest, StripesLeftDirtyByALapsedLeaseAreRestored) {
  std::string data = RestorePattern(4 * kRsRow - kRsBlock, 3);
  FailWriteOf(5, 3);
  WriteAndCrash(data, 3 * kRsRow, static_cast<int64_t>(data.size()));
  int32_t marked = 0;
  for (int32_t stripe = 0; stripe < kRsStripes; ++stripe) {
    const auto stored = store().Describe(StripeFile(stripe));
    ASSERT_TRUE(stored.has_value());
    if (!stored->ec_dirty) continue;
    osd::EcState lapsed = stored->AnsweredEcState();
    lapsed.set_ungracefully_closed(true);
    store().SetEcState(StripeFile(stripe), lapsed);
    ++marked;
  }
  ASSERT_GE(marked, kRsK);
  Reopen(static_cast<int64_t>(data.size()));

  ScopedLogCapture log;
  const std::string patch = RestorePattern(1000, 4);
  Write(10, patch);
  EXPECT_TRUE(log.Contains("vol:ec retored successfully "));
  EXPECT_GT(Requests(5, StorageProc::kWrite), 0);
  segment().Flush();
  data.replace(10, patch.size(), patch);
  ExpectCommittedTogether();
  for (int32_t stripe = 0; stripe < kRsStripes; ++stripe) {
    EXPECT_FALSE(store().Describe(StripeFile(stripe))->ec_ungracefully_closed) << stripe;
  }
  ExpectStored(data);
  Reopen(static_cast<int64_t>(data.size()));
  coded_->cluster().cluster().StopDevice(2);
  coded_->cluster().cluster().StopDevice(6);
  EXPECT_TRUE(ReadAt(0, static_cast<int64_t>(data.size())) == data);
}

// A sparse segment whose row 1 was never written, restored while code
// stripe 5 is behind (it missed the first commit, so every later write-back
// left it out).  The plan lists row 1 for stripe 5 with object commit id 0:
// nothing to restore there, so no row is taken and nothing of row 1 is
// written; rows 0 and 2 are recomputed on stripe 5, every stripe ends
// committed together, and the file reads back whole (row 1 as zeros) with
// two data stripes' devices stopped.
TEST_F(CodedSegmentRestoreTest, APlanRowWithNothingToRestoreIsSkippedAndTheOthersAreRestored) {
  const std::string first = RestorePattern(kRsRow, 8);
  Write(0, first);
  StorageFault refused = StorageFault::Error(pbrpc::IO_ERROR, "commit refused");
  refused.proc_id = StorageProc::kCommitEcState;
  device(5).AddFault(refused);
  segment().Flush();
  ASSERT_TRUE(state().IsStripeOutdated(5)) << state().ShortStateString();
  // Rows 0 and 2 written again and written back, row 1 left a hole.
  const auto [row0, row2, data] = WriteRowsAroundAHole(9);
  {
    EcLeaseReference lease = segment().ec_lease_holder().GetReference();
    coded_->rows().SyncEncodeAll();
  }
  Reopen(static_cast<int64_t>(data.size()));
  ClearRequests();
  {
    // What the restore will find: the stripes that hold rows 0 and 2
    // agree on them, stripe 5 is restored there and has nothing to take
    // in row 1.
    EcLeaseReference lease = coded_->AcquireLease(true);
    const RestorePlan plan = state().GetRestorePlan(static_cast<int64_t>(data.size()));
    ASSERT_EQ(plan.size(), 3u) << state().ShortStateString();
    ASSERT_EQ(plan.count(1), 1u);
    EXPECT_EQ(plan.at(1).object_commit_id, 0);
    EXPECT_EQ(plan.at(1).stripes_to_restore, (std::set<int>{5}));
    for (const int64_t row : {0, 2}) {
      EXPECT_GT(plan.at(row).object_commit_id, 0) << row;
      EXPECT_EQ(plan.at(row).stripes_to_restore, (std::set<int>{5})) << row;
    }
  }
  segment().ec_lease_holder().ReleaseAll();
  Reopen(static_cast<int64_t>(data.size()));
  ClearRequests();
  const int64_t restores = file_definitions::restored_segments.Value();

  {
    EcLeaseReference lease = segment().EnsureRepairableLocked();
  }
  EXPECT_EQ(file_definitions::restored_segments.Value() - restores, 1);
  for (const auto& recorded : device(5).requests()) {
    if (recorded.proc_id != StorageProc::kWrite) continue;
    EXPECT_NE(recorded.request.write_request().object_number(), 1) << "row 1 has nothing to restore";
  }
  EXPECT_GT(Requests(5, StorageProc::kWrite), 0);
  EXPECT_EQ(AllRequests(StorageProc::kWrite), Requests(5, StorageProc::kWrite)) << "only stripe 5 is rewritten";
  ExpectRestoredAndReadableWithTwoDataDevicesStopped(data);
}

// The restored size when the metadata service never heard of the last row:
// with every stripe holding the row, the shortest stripe implies the
// written size and the row stays, without a truncate; with a code stripe
// missing it, the known size holds and the longer stripes are cut back to
// it (repair truncates at the known epoch, the short stripe untouched).
// Both end committed together and read back what the restored size keeps.
struct RestoreSizeCase {
  const char* name;
  int32_t failing_stripe;  // -1: none
  bool row_stays;
};

class CodedSegmentRestoreSizeTest : public CodedSegmentRestoreTest,
                                    public ::testing::WithParamInterface<RestoreSizeCase> {};

TEST_P(CodedSegmentRestoreSizeTest, TheRestoredSizeComesFromTheStripesOrTheKnownSize) {
  const RestoreSizeCase& c = GetParam();
  // The last row lacks its last block row: not whole, so nothing commits
  // it early, and every stripe ends at the same block.
  const std::string data = RestorePattern(4 * kRsRow - kRsK * kRsBlock, 3);
  if (c.failing_stripe >= 0) FailWriteOf(c.failing_stripe, 3);
  WriteAndCrash(data, 3 * kRsRow, 3 * kRsRow);
  const int64_t restores = file_definitions::restored_segments.Value();

  {
    EcLeaseReference lease = segment().EnsureRepairableLocked();
  }
  EXPECT_EQ(file_definitions::restored_segments.Value() - restores, 1);
  ExpectCommittedTogether();
  const int64_t kept = c.row_stays ? static_cast<int64_t>(data.size()) : 3 * kRsRow;
  EXPECT_EQ(segment().GetFileSizeRecord().logical_size_in_bytes(), kept);
  for (int32_t stripe = 0; stripe < kRsStripes; ++stripe) {
    const bool cut = !c.row_stays && stripe != c.failing_stripe;
    ASSERT_EQ(Requests(stripe, StorageProc::kTruncate), cut ? 1 : 0) << stripe;
    for (const auto& recorded : device(stripe).requests()) {
      if (recorded.proc_id != StorageProc::kTruncate) continue;
      const osd::TruncateRequest& truncate = recorded.request.truncate_request();
      EXPECT_EQ(truncate.new_file_size(), 3 * kRsObject) << stripe;
      EXPECT_EQ(truncate.truncate_epoch(), 0) << stripe;
      EXPECT_TRUE(truncate.truncate_ec_options().repair_overwrite()) << stripe;
    }
    EXPECT_EQ(store().Describe(StripeFile(stripe))->size, c.row_stays ? 4 * kRsObject - kRsBlock : 3 * kRsObject)
        << stripe;
  }
  const std::string expected = data.substr(0, static_cast<size_t>(kept));
  ExpectStored(expected);
  EXPECT_TRUE(ReadAt(0, kept) == expected);
}

// An encrypted segment whose stripes must be cut back is not restored: the
// write that needed the restore fails with EPERM, and nothing is cut or
// committed.
TEST_F(CodedSegmentRestoreTest, AnEncryptedSegmentIsNotCutBack) {
  CodedSegmentSettings settings;
  settings.encrypted = true;
  MakeNewFile(settings);
  const std::string data = RestorePattern(4 * kRsRow - kRsK * kRsBlock, 6);
  FailWriteOf(5, 3);
  WriteAndCrash(data, 3 * kRsRow, 3 * kRsRow);
  try {
    Write(10, RestorePattern(100, 7));
    ADD_FAILURE() << "written";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EPERM);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Restore of encrypted EC files not fully supported yet"));
  }
  EXPECT_EQ(AllRequests(StorageProc::kTruncate), 0);
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), 0);
  EXPECT_FALSE(segment().maintenance_running());
}

INSTANTIATE_TEST_SUITE_P(Cases, CodedSegmentRestoreSizeTest,
                         ::testing::Values(RestoreSizeCase{"RowOnEveryStripe", -1, true},
                                           RestoreSizeCase{"CodeStripeMissedTheRow", 5, false}),
                         [](const ::testing::TestParamInfo<RestoreSizeCase>& info) { return info.param.name; });

// A restore that cannot write its row fails the maintenance preparation
// that needed it (a write would wait for the device): no commit is sent,
// nothing is counted, the maintenance flag is clear, and the segment still
// needs the restore.
TEST_F(CodedSegmentRestoreTest, AFailedRestoreCommitsAndCountsNothing) {
  const std::string data = RestorePattern(4 * kRsRow - kRsBlock, 4);
  FailWriteOf(5, 3);
  WriteAndCrash(data, 3 * kRsRow, static_cast<int64_t>(data.size()));
  StorageFault refused = StorageFault::Error(pbrpc::IO_ERROR, "write refused");
  refused.proc_id = StorageProc::kWrite;
  refused.count = -1;
  device(5).AddFault(refused);
  const int64_t restores = file_definitions::restored_segments.Value();

  EXPECT_THROW(segment().EnsureRepairableLocked(), VelmoraException);
  EXPECT_EQ(file_definitions::restored_segments.Value(), restores);
  EXPECT_FALSE(segment().maintenance_running());
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), 0);
  EXPECT_TRUE(state().NeedsRestore());
  EXPECT_FALSE(segment().restore_checked());
}

// A writer of a new file ended while its first write-back had reached only
// stripe 0: that stripe holds the row's uncommitted bytes under object
// commit id 1, the other stripes were never written, and nothing was
// reported to the metadata service.  No row of that write can be decoded
// from one stripe, so the next writer's preparation rolls the segment back
// to its committed (empty) state: stripe 0 is cut back, every stripe is
// committed together, and the write goes on over an empty row.  The
// restore used to size itself by stripe 0 alone, plan to rebuild the row
// from it and fail with "cannot be recovered. Please delete" (EIO), for a
// whole-row write, which needs none of the old bytes, as for a partial one.
// Whether the writer unlocked its lease or let it lapse (stripe 0 then
// ungracefully closed) makes no difference.
TEST_F(CodedSegmentRestoreTest, AWriteBackThatReachedOneStripeOfANewFileIsRolledBack) {
  struct Case {
    const char* what;
    bool lease_lapsed;
    bool whole_row;
  };
  const Case cases[] = {
      {"whole row, lease unlocked", false, true},
      {"whole row, lease lapsed", true, true},
      {"partial row, lease unlocked", false, false},
      {"partial row, lease lapsed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeNewFile({});
    // All but the row's last block: nothing writes it back early.
    WriteBackReachingStripe0Only(0, RestorePattern(kRsRow - kRsBlock, 20));
    // The state the crash left: stripe 0 ahead and dirty, no other written.
    ASSERT_EQ(ObjectCommitIds(0), std::vector<int64_t>{1});
    ASSERT_TRUE(store().Describe(StripeFile(0))->ec_dirty);
    for (int32_t stripe = 1; stripe < kRsStripes; ++stripe) ASSERT_TRUE(ObjectCommitIds(stripe).empty()) << stripe;
    Reopen(0);
    if (c.lease_lapsed) {
      osd::EcState lapsed = store().Describe(StripeFile(0))->AnsweredEcState();
      lapsed.set_ungracefully_closed(true);
      store().SetEcState(StripeFile(0), lapsed);
    }

    ScopedLogCapture log;
    std::string expected;
    if (c.whole_row) {
      expected = RestorePattern(kRsRow, 21);
      Write(0, expected);
    } else {
      // The committed state is empty: the row reads as zeros around it.
      const std::string patch = RestorePattern(1000, 22);
      expected = std::string(10, '\0') + patch;
      Write(10, patch);
    }
    EXPECT_TRUE(log.Contains("vol:ec retored successfully "));
    EXPECT_FALSE(log.Contains("cannot be recovered"));
    segment().Flush();
    // Stripe 0's object commit id of the cut write is never used again.
    ASSERT_EQ(ObjectCommitIds(0).size(), 1u);
    EXPECT_GT(ObjectCommitIds(0)[0], 1);
    EXPECT_TRUE(ReadAt(0, static_cast<int64_t>(expected.size())) == expected);
    ExpectRestoredAndReadableWithTwoDataDevicesStopped(expected);
  }
}

// The same crash in a hole of a committed file: rows 0 and 2 committed,
// row 1 never written, and a write into row 1 written back to stripe 0
// alone.  The others agree that row 1 holds nothing, so the restore plans
// the row for stripe 0 with object commit id 0, which it used to skip:
// stripe 0's uncommitted bytes were then committed with the segment, a
// partial write's read-modify-write took them in, and the row read back
// the crashed writer's bytes on stripe 0 (zeros where its devices were
// read through the parity).  Now stripe 0's object is recomputed from the
// others (zeros) under its own object commit id, and the next write, whole
// or partial, lands on the committed (empty) row.
TEST_F(CodedSegmentRestoreTest, AWriteBackThatReachedOneStripeOfAHoleIsRolledBack) {
  for (const bool whole_row : {false, true}) {
    SCOPED_TRACE(whole_row ? "whole-row write" : "partial-row write");
    MakeNewFile({});
    auto [row0, row2, data] = WriteRowsAroundAHole(30);
    segment().Flush();
    WriteBackReachingStripe0Only(kRsRow, RestorePattern(1000, 32));
    ASSERT_EQ(ObjectCommitIds(0).size(), 3u);
    const int64_t stray = ObjectCommitIds(0)[1];
    ASSERT_GT(stray, 0);
    for (int32_t stripe = 1; stripe < kRsStripes; ++stripe) {
      ASSERT_EQ(ObjectCommitIds(stripe).size(), 3u) << stripe;
      ASSERT_EQ(ObjectCommitIds(stripe)[1], 0) << stripe;
    }
    Reopen(static_cast<int64_t>(data.size()));

    const std::string patch = RestorePattern(whole_row ? kRsRow : 100, 33);
    const int64_t at = whole_row ? kRsRow : kRsRow + 3 * kRsBlock;
    Write(at, patch);
    segment().Flush();
    data.replace(static_cast<size_t>(at), patch.size(), patch);
    EXPECT_TRUE(ReadAt(kRsRow, kRsRow) == data.substr(static_cast<size_t>(kRsRow), static_cast<size_t>(kRsRow)));
    // What the write stored (the patch's data stripe, 3 for the partial
    // write, and the parity) carries an object commit id above the stray.
    for (int32_t stripe = whole_row ? 0 : 3; stripe < kRsStripes; ++stripe) {
      EXPECT_GT(ObjectCommitIds(stripe)[1], stray) << stripe;
    }
    ExpectRestoredAndReadableWithTwoDataDevicesStopped(data);
  }
}

// The hole of the test above, read before any writer restored the segment:
// stripe 0 still holds the crashed writer's object of row 1 under an object
// commit id above the segment's.  The reader takes the committed row
// (zeros), read through the other stripes, whether stripe 0's device is up
// or away, and writes nothing to the devices; the committed rows around it
// read as they are.  With two more stripes away, fewer than k stripes of the
// committed row answer: the row fails with EIO at once instead of
// returning the uncommitted bytes, and the rows around it still read.
TEST_F(CodedSegmentRestoreTest, AReaderOfAStrayObjectInAHoleReadsTheCommittedRow) {
  struct Case {
    const char* what;
    std::vector<int64_t> stopped_devices;
    bool row1_readable;
  };
  const Case cases[] = {
      {"every device up", {}, true},
      {"stripe 0's device away", {1}, true},
      {"stripe 0's and a code stripe's devices away", {1, 6}, true},
      {"another data stripe's device away", {3}, true},
      {"another data and a code stripe's devices away", {3, 6}, false},
      {"both code stripes' devices away", {5, 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeNewFile({});
    const auto [row0, row2, data] = WriteRowsAroundAHole(40);
    segment().Flush();
    const std::string stray = RestorePattern(1000, 42);
    ASSERT_NE(stray, std::string(stray.size(), '\0'));
    WriteBackReachingStripe0Only(kRsRow, stray);
    const std::vector<int64_t> crashed = ObjectCommitIds(0);
    ASSERT_EQ(crashed.size(), 3u);
    ASSERT_GT(crashed[1], store().Describe(StripeFile(0))->ec_commit_id);
    Reopen(static_cast<int64_t>(data.size()));
    ClearRequests();
    for (const int64_t device_id : c.stopped_devices) coded_->cluster().cluster().StopDevice(device_id);
    const auto running = [&c](int32_t stripe) {
      return std::find(c.stopped_devices.begin(), c.stopped_devices.end(), stripe + 1) == c.stopped_devices.end();
    };

    EXPECT_TRUE(ReadAt(0, kRsRow) == row0);
    EXPECT_TRUE(ReadAt(2 * kRsRow, kRsRow - kRsBlock) == row2);
    if (c.row1_readable) {
      EXPECT_TRUE(ReadAt(kRsRow, kRsRow) == std::string(static_cast<size_t>(kRsRow), '\0'));
      // A read of one block of the stray range, the way a small read asks.
      EXPECT_TRUE(ReadAt(kRsRow + 100, 200) == std::string(200, '\0'));
    } else {
      try {
        ReadAt(kRsRow, kRsBlock);
        ADD_FAILURE() << "the uncommitted row was read";
      } catch (const EcErrorException& error) {
        EXPECT_EQ(error.posix_errno(), EIO);
        EXPECT_THAT(error.what(), testing::HasSubstr("hold a write that was never committed"));
      }
      EXPECT_TRUE(sleeps_.seconds().empty()) << "the read waited";
    }
    // A reader restores nothing: the crash's state is left for a writer.
    for (const uint32_t proc : {StorageProc::kWrite, StorageProc::kCommitEcState, StorageProc::kTruncate,
                                StorageProc::kUpdateEcObjectCommitId, StorageProc::kSetLock}) {
      for (int32_t stripe = 0; stripe < kRsStripes; ++stripe) {
        if (!running(stripe)) continue;
        EXPECT_EQ(Requests(stripe, proc), 0) << proc << " on stripe " << stripe;
      }
    }
    EXPECT_EQ(ObjectCommitIds(0), crashed);
    EXPECT_TRUE(store().Describe(StripeFile(0))->ec_dirty);
  }
}

// A crashed writer's row 3 (a new row) reached every stripe but one, which
// missed its write-back: a restore completes that row, so a reader before
// the restore reads it as the stripes hold it, also with stripe 0's device
// away.  The stripe that missed it is recomputed from the others: code
// stripe 5's stale parity is left out of any decoding, and data stripe 3,
// which holds nothing of the row, used to be read as it is and gave zeros
// where the row holds the write.
TEST_F(CodedSegmentRestoreTest, AReaderOfAWriteThatReachedKStripesReadsItWithoutTheStripeItMissed) {
  for (const int32_t missed : {5, 3}) {
    for (const bool stripe0_away : {false, true}) {
      SCOPED_TRACE(std::string(stripe0_away ? "stripe 0's device away" : "every device up") + ", stripe " +
                   std::to_string(missed) + " missed the write");
      MakeNewFile({});
      const std::string data = RestorePattern(4 * kRsRow - kRsBlock, 50);
      FailWriteOf(missed, 3);
      WriteAndCrash(data, 3 * kRsRow, static_cast<int64_t>(data.size()));
      ASSERT_GT(ObjectCommitIds(0).at(3), store().Describe(StripeFile(0))->ec_commit_id);
      if (stripe0_away) coded_->cluster().cluster().StopDevice(1);
      EXPECT_TRUE(ReadAt(3 * kRsRow, kRsRow - kRsBlock) == data.substr(static_cast<size_t>(3 * kRsRow)));
      EXPECT_TRUE(ReadAt(0, 3 * kRsRow) == data.substr(0, static_cast<size_t>(3 * kRsRow)));
      for (int32_t stripe = 1; stripe < kRsStripes; ++stripe) {
        EXPECT_EQ(Requests(stripe, StorageProc::kWrite), 0) << stripe;
        EXPECT_EQ(Requests(stripe, StorageProc::kCommitEcState), 0) << stripe;
      }
    }
  }
}

// Rows 0 and 1 committed, then an in-place update of stripe 0's first
// block of row 0 (its data stripe and both code stripes, the other data
// stripes' ids) that a writer ended while its write-back had reached only
// some of them.  Fewer than k stripes hold the update, so a reader before
// any restore never decodes through its parity: the parity alone (its data
// stripe never got the bytes) decoded a data stripe whose device was away
// into bytes no writer wrote, and cannot be told from the parity of an
// update of that away stripe.  Such a read fails with EIO until the devices
// are back (or a writer restores the file); with every device up the row
// reads as its stripes hold it, and the restore of the next write keeps
// what the reader read.
TEST_F(CodedSegmentRestoreTest, AReaderOfAnInPlaceUpdateCutShortNeverDecodesThroughItsParity) {
  struct Case {
    const char* what;
    std::vector<int32_t> reached;
    std::vector<int64_t> stopped_devices;
    bool readable;
    bool updated;  // what reads back holds the update
  };
  const Case cases[] = {
      {"parity only, every device up", {4, 5}, {}, true, false},
      {"parity only, another data stripe's device away", {4, 5}, {2}, false, false},
      {"one code stripe's parity only, a data and the other code stripe's devices away", {4}, {2, 6}, false, false},
      {"parity only, the updated stripe's device away", {4, 5}, {1}, false, false},
      {"data stripe and parity, every device up", {0, 4, 5}, {}, true, true},
      {"data stripe and parity, another data stripe's device away", {0, 4, 5}, {3}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeNewFile({});
    std::string data = RestorePattern(2 * kRsRow - kRsBlock, 90);
    Write(0, data);
    segment().Flush();
    const std::string update = RestorePattern(300, 91);
    WriteBackReachingOnly(c.reached, 100, update);
    ASSERT_GT(ObjectCommitIds(4).at(0), store().Describe(StripeFile(4))->ec_commit_id);
    Reopen(static_cast<int64_t>(data.size()));
    if (c.updated) data.replace(100, update.size(), update);
    for (const int64_t device_id : c.stopped_devices) coded_->cluster().cluster().StopDevice(device_id);

    if (c.readable) {
      EXPECT_TRUE(ReadAt(0, kRsRow) == data.substr(0, static_cast<size_t>(kRsRow)));
    } else {
      try {
        ReadAt(0, kRsRow);
        ADD_FAILURE() << "the row was read";
      } catch (const EcErrorException& error) {
        EXPECT_EQ(error.posix_errno(), EIO);
        EXPECT_THAT(error.what(), testing::HasSubstr("hold a write that was never committed"));
      }
    }
    EXPECT_TRUE(ReadAt(kRsRow, kRsRow - kRsBlock) == data.substr(static_cast<size_t>(kRsRow)));
    if (!c.stopped_devices.empty()) continue;
    const std::string patch = RestorePattern(500, 92);
    Write(kRsRow + 100, patch);
    data.replace(static_cast<size_t>(kRsRow + 100), patch.size(), patch);
    segment().Flush();
    EXPECT_TRUE(ReadAt(0, static_cast<int64_t>(data.size())) == data);
    ExpectRestoredAndReadableWithTwoDataDevicesStopped(data);
  }
}

// A file whose last row holds fewer than k - m + 1 blocks: in that row
// only its w data stripes that hold data and the m code stripes take part,
// fewer than the k that must agree on an object commit id for the restore
// plan to find a majority.  A writer then ends after an in-place update of
// one of those data stripes reached that stripe alone.  A reader takes the
// committed row (the other stripes decode it).  The restore of the next
// write found no majority and, with no more than k stripes in the row,
// rewrote nothing: the stray bytes were committed with the segment against
// parity that never held them, so that the row read back the crashed
// writer's bytes and a degraded read of the row decoded garbage.  The
// restore now decides the row as the reader does and recomputes the stray
// from the committed stripes, also with a code stripe's device away.
TEST_F(CodedSegmentRestoreTest, AStrayObjectInARowWithoutAMajorityIsRolledBack) {
  struct Case {
    const char* what;
    int64_t last_row_bytes;
    int32_t stray;
    std::vector<int64_t> stopped_devices;
  };
  const Case cases[] = {
      {"two data stripes in the last row, the stray on the first", kRsBlock + 1000, 0, {}},
      {"two data stripes in the last row, the stray on the second", kRsBlock + 1000, 1, {}},
      {"one data stripe in the last row", 3000, 0, {}},
      {"two data stripes in the last row, a code stripe's device away", kRsBlock + 1000, 0, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeNewFile({});
    std::string data = RestorePattern(kRsRow + c.last_row_bytes, 60);
    Write(0, data);
    segment().Flush();
    // Within the stripe's block of the last row (block-level striping).
    const int64_t stray_at = kRsRow + int64_t{c.stray} * kRsBlock + 100;
    WriteBackReachingOnly({c.stray}, stray_at, RestorePattern(300, 70));
    const auto row1_id = [this](int32_t stripe) {
      const std::vector<int64_t> ids = ObjectCommitIds(stripe);
      return ids.size() > 1 ? ids[1] : 0;
    };
    ASSERT_GT(row1_id(c.stray), store().Describe(StripeFile(c.stray))->ec_commit_id);
    for (int32_t stripe = 0; stripe < kRsStripes; ++stripe) {
      if (stripe == c.stray) continue;
      ASSERT_LE(row1_id(stripe), store().Describe(StripeFile(stripe))->ec_commit_id) << stripe;
    }
    Reopen(static_cast<int64_t>(data.size()));
    for (const int64_t device_id : c.stopped_devices) coded_->cluster().cluster().StopDevice(device_id);

    EXPECT_TRUE(ReadAt(kRsRow, c.last_row_bytes) == data.substr(static_cast<size_t>(kRsRow)));
    ScopedLogCapture log;
    const std::string patch = RestorePattern(700, 71);
    const int64_t at = 5 * kRsBlock + 10;
    Write(at, patch);
    data.replace(static_cast<size_t>(at), patch.size(), patch);
    EXPECT_TRUE(log.Contains("vol:ec retored successfully "));
    EXPECT_FALSE(log.Contains("cannot be recovered"));
    segment().Flush();
    EXPECT_TRUE(ReadAt(0, static_cast<int64_t>(data.size())) == data);
    // The stray is gone from its stripe.
    std::string stored = coded_->StoredObject(c.stray, 1);
    stored.resize(static_cast<size_t>(kRsObject), '\0');
    EXPECT_TRUE(stored == testing_support::LayoutObjects(data, 1)[static_cast<size_t>(c.stray)]);
    if (c.stopped_devices.empty()) ExpectRestoredAndReadableWithTwoDataDevicesStopped(data);
  }
}

// This client wrote and committed the file, which made ids above the
// segment commit id count as its own writes, and closed it (its lease
// released).  Another client then took the lease and ended after an
// in-place write-back of row 0 reached stripe 0 alone.  Once this client
// learns the stripes' states (as a failed read attempt refreshes them), it
// reads the committed row: the stray is no write of its own.  It used to
// take it for one for as long as the segment lived and returned the other
// writer's uncommitted bytes.  Its next write restores the segment under a
// new lease, after which the row still reads as committed.
TEST_F(CodedSegmentRestoreTest, AnotherWritersStrayIsNotTakenForThisClientsOwnWrite) {
  std::string data = RestorePattern(kRsRow + kRsRow / 2, 80);
  Write(0, data);
  segment().Flush();
  ASSERT_TRUE(segment().restore_checked());
  segment().DropCaches();
  {
    std::unique_ptr<CodedSegment> other = coded_->MakeOtherSegment();
    bool mismatch = false;
    bool second = false;
    other->InitializeFileSize(static_cast<int64_t>(data.size()), 0, false, &mismatch, &second);
    WriteBackReachingOnly({0}, 100, RestorePattern(300, 81), other.get());
    other->DropCaches();
  }
  ASSERT_GT(ObjectCommitIds(0).at(0), store().Describe(StripeFile(0))->ec_commit_id);
  segment().UpdateEcState();
  ASSERT_EQ(state().GetStripesWithUncommittedObject(0), vl::vector<int>{0});

  EXPECT_TRUE(ReadAt(0, kRsRow) == data.substr(0, static_cast<size_t>(kRsRow)));
  const std::string patch = RestorePattern(500, 82);
  Write(kRsRow + 100, patch);
  data.replace(static_cast<size_t>(kRsRow + 100), patch.size(), patch);
  segment().Flush();
  EXPECT_TRUE(ReadAt(0, static_cast<int64_t>(data.size())) == data);
  ExpectRestoredAndReadableWithTwoDataDevicesStopped(data);
}

// Row 0 committed, then a writer wrote row 1, a new row, and ended while
// its write-back had reached fewer than k stripes.  No committed stripe
// holds an object of row 1, so its committed state is zeros.  No k stripes
// agree and no rebuild reproduces the others, so the restore of the next
// write used to fail with "cannot be recovered. Please delete" (EIO): the
// file could never be written again.  Now every stripe of the row gets the
// zero row back under one object commit id above the crash's objects'
// (none goes back to 0), and the write goes on.  With a device away the
// stripes that answer cannot show that the row held no committed data (the
// away stripe may hold parity that decodes it), so nothing is rolled back
// and the restore fails without touching the stripes.
TEST_F(CodedSegmentRestoreTest, ANewRowsWriteCutShortBeforeKStripesIsRolledBackToZeros) {
  struct Case {
    const char* what;
    std::vector<int32_t> reached;
    bool patch_in_row1;
    std::vector<int64_t> stopped_devices;
  };
  const Case cases[] = {
      {"stripe 0 and both code stripes", {0, 4, 5}, false, {}},
      {"stripe 0 and both code stripes, the next write into the row", {0, 4, 5}, true, {}},
      {"three data stripes, no parity", {0, 1, 2}, false, {}},
      {"two data stripes and a code stripe", {0, 1, 4}, true, {}},
      {"stripe 0 and both code stripes, a code stripe's device away", {0, 4, 5}, false, {6}},
      {"stripe 0 and both code stripes, an unwritten stripe's device away", {0, 4, 5}, false, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeNewFile({});
    std::string data = RestorePattern(kRsRow, 100);
    Write(0, data);
    segment().Flush();
    const int64_t torn_size = kRsRow - kRsBlock;
    WriteBackReachingOnly(c.reached, kRsRow, RestorePattern(torn_size, 101));
    const auto row1_id = [this](int32_t stripe) {
      const std::vector<int64_t> ids = ObjectCommitIds(stripe);
      return ids.size() > 1 ? ids[1] : 0;
    };
    int64_t crashed = 0;
    for (int32_t stripe = 0; stripe < kRsStripes; ++stripe) {
      const bool reached = std::find(c.reached.begin(), c.reached.end(), stripe) != c.reached.end();
      if (reached) {
        ASSERT_GT(row1_id(stripe), store().Describe(StripeFile(stripe))->ec_commit_id) << stripe;
      } else {
        ASSERT_EQ(row1_id(stripe), 0) << stripe;
      }
      crashed = std::max(crashed, row1_id(stripe));
    }
    data.resize(static_cast<size_t>(kRsRow + torn_size), '\0');
    Reopen(static_cast<int64_t>(data.size()));
    ClearRequests();
    for (const int64_t device_id : c.stopped_devices) coded_->cluster().cluster().StopDevice(device_id);

    ScopedLogCapture log;
    const std::string patch = RestorePattern(700, 102);
    const int64_t at = c.patch_in_row1 ? kRsRow + 2 * kRsObject + 10 : 5 * kRsBlock + 10;
    if (!c.stopped_devices.empty()) {
      // A write would wait for the device; the maintenance preparation
      // fails at once.
      EXPECT_THROW(segment().EnsureRepairableLocked(), VelmoraException);
      EXPECT_TRUE(state().NeedsRestore());
      // Nothing of the row was rewritten or committed.
      for (int32_t stripe = 0; stripe < kRsStripes; ++stripe) {
        if (stripe + 1 == c.stopped_devices[0]) continue;
        EXPECT_EQ(Requests(stripe, StorageProc::kWrite), 0) << stripe;
        EXPECT_EQ(Requests(stripe, StorageProc::kCommitEcState), 0) << stripe;
      }
      continue;
    }
    Write(at, patch);
    data.replace(static_cast<size_t>(at), patch.size(), patch);
    EXPECT_TRUE(log.Contains("vol:ec retored successfully "));
    EXPECT_TRUE(log.Contains("rolled back to zeros"));
    EXPECT_FALSE(log.Contains("cannot be recovered"));
    segment().Flush();
    EXPECT_TRUE(ReadAt(0, static_cast<int64_t>(data.size())) == data);
    // One object commit id on every stripe of the row, above the crash's.
    const int64_t rolled_back = row1_id(0);
    EXPECT_GE(rolled_back, crashed);
    for (int32_t stripe = 1; stripe < kRsStripes; ++stripe) EXPECT_EQ(row1_id(stripe), rolled_back) << stripe;
    ExpectRestoredAndReadableWithTwoDataDevicesStopped(data);
  }
}

}  // namespace
}  // namespace velmora
