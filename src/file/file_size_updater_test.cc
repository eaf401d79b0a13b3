// The file size updater against the metadata service double over loopback:
// the record rules, the request it sends, single flight with merging, the
// errors a flush reports, read-only capabilities, Close and Reset.
#include "file/file_size_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataFile;
using testcluster::MetadataService;

// The one file the fixture registers with the service double. Global file ids in requests and ids
// in callbacks are checked against it.
constexpr int64_t kUpdaterFileId = 42;

// Sets size and epoch even when they are 0, so the record counts as complete and is not ignored.
// Each value in `allocated` becomes one SSD entry with equal allocated and physical sizes; the
// default adds no entry.
FileSizeRecord SizeRecord(int64_t size, int64_t epoch, std::vector<int64_t> allocated = {}) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  for (const int64_t bytes : allocated) {
    auto* entry = record.add_allocated_size_record();
    entry->set_device_class(pbrpc::SSD);
    entry->set_allocated_size_in_bytes(bytes);
    entry->set_physical_size_in_bytes(bytes);
  }
  return record;
}

// One run of the size callback, reduced to plain values so that a test can check it after the
// response message is gone.
struct SizeCallbackCall {
  int64_t file_id;
  int64_t size;
  int64_t mtime_ns;
};

// Joins a real updater, stub and credentials holder to the service double, so each test sees both
// the requests that arrived and the callbacks that ran. The file must be registered before its
// open response is taken, because the holder gets its capability, and with it the access mode,
// from that response.
class FileSizeUpdaterTest : public testing::Test {
 protected:
  explicit FileSizeUpdaterTest(pbrpc::FileAccessCapability::Mode mode = pbrpc::FileAccessCapability::READ_WRITE) {
    MetadataFile file = MetadataFile::Striped(kUpdaterFileId, {1, 2});
    file.access_mode = mode;
    mds_.SetFile(file);
    channels_.Add(mds_.target(), mds_.endpoint());
    stub_ = std::make_unique<pbrpc::MRCService>(channels_.CreateChannel({mds_.target()}));
    holder_.UpdateFromOpenResponse(mds_.OpenResponse(kUpdaterFileId));
    // Must be owned by a shared pointer, since a send keeps the updater alive through
    // shared_from_this until its completion ran.
    updater_ = std::make_shared<FileSizeUpdater>(
        stub_.get(), [this](file_id_t id, const pbrpc::OSDWriteResponse& size, int64_t mtime_ns) {
          // The callback runs on an RPC pool thread while the test thread may be reading the list.
          MutexLock lock(&calls_mutex_);
          calls_.push_back({id.Get(), size.size_in_bytes(), mtime_ns});
        });
    updater_->SetCredentialsUpdater(&holder_);
  }
  // The updater goes first, while the holder and the list its callback writes to still exist.
  // `calls_` and its mutex are declared after `updater_`, so the implicit member destruction alone
  // would remove them before it.
  ~FileSizeUpdaterTest() override {
    updater_.reset();
    holder_.StopRenewals();
  }

  // Returns a copy made under the lock, so a test can poll it while callbacks still append.
  std::vector<SizeCallbackCall> calls() {
    MutexLock lock(&calls_mutex_);
    return calls_;
  }
  // The updater's pending change, sent and waited for.
  void Flush() { updater_->FlushFileSize(true); }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  MetadataService mds_{"0c3d9a52-volume"};
  testcluster::TestChannel channels_;
  std::unique_ptr<pbrpc::MRCService> stub_;
  CredentialsHolder holder_{[](const pbrpc::FileAccessCapability&) {}};
  std::shared_ptr<FileSizeUpdater> updater_;
  Mutex calls_mutex_;
  std::vector<SizeCallbackCall> calls_ GUARDED_BY(calls_mutex_);
};

// Each case starts from the baseline of 1000 bytes at epoch 1 with time 111, then merges a second
// record with time 222. The expected values show which parts of the second record won.
TEST_F(FileSizeUpdaterTest, RecordsMergeByEpochThenSizeThenAllocatedSizes) {
  struct Case {
    const char* what;
    FileSizeRecord second;
    bool pending;
    int64_t size;
    int64_t epoch;
    int allocated_entries;
    // Whether the second record's time replaced 111. It does so only together with a new size or
    // epoch; new allocated sizes alone make an update pending but leave the time at 111.
    bool mtime_taken;
  };
  // The two incomplete records carry values that would win if they were merged, epoch 5 over 1 and
  // size 5000 over 1000, so ignoring them is visible in the result.
  FileSizeRecord no_size;
  no_size.set_truncate_epoch(5);
  FileSizeRecord no_epoch;
  no_epoch.set_logical_size_in_bytes(5000);
  const Case cases[] = {
      {"a larger size at the same epoch", SizeRecord(2000, 1), true, 2000, 1, 0, true},
      {"a smaller size at the same epoch", SizeRecord(500, 1), false, 1000, 1, 0, false},
      {"a smaller size at a higher epoch (a truncate)", SizeRecord(10, 2), true, 10, 2, 0, true},
      {"the same size with new allocated sizes", SizeRecord(1000, 1, {4096}), true, 1000, 1, 1, false},
      {"an older record with other allocated sizes", SizeRecord(500, 1, {8192}), true, 1000, 1, 1, false},
      {"a record without size", no_size, false, 1000, 1, 0, false},
      {"a record without epoch", no_epoch, false, 1000, 1, 0, false},
      {"the same record", SizeRecord(1000, 1), false, 1000, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes the next record a baseline again. Without it, the 1000 bytes of the second case would
    // lose against the 2000 left by the first, and the time would stay at 222.
    updater_->Reset();
    updater_->RecordFileSize(SizeRecord(1000, 1), 111);
    EXPECT_FALSE(updater_->needs_update()) << "the baseline is not a change";
    EXPECT_EQ(updater_->GetMtime(), 111);
    updater_->RecordFileSize(c.second, 222);
    EXPECT_EQ(updater_->needs_update(), c.pending);
    const FileSizeRecord pending = updater_->GetPendingFileSizeRecord();
    EXPECT_EQ(pending.logical_size_in_bytes(), c.size);
    EXPECT_EQ(pending.truncate_epoch(), c.epoch);
    EXPECT_EQ(pending.allocated_size_record_size(), c.allocated_entries);
    EXPECT_EQ(updater_->GetMtime(), c.mtime_taken ? 222 : 111);
    // Sent (or not), so that the next case starts clean.
    Flush();
  }
}

TEST_F(FileSizeUpdaterTest, TheFirstRecordIsABaselineAndOnlyANewerOneIsSent) {
  updater_->RecordFileSize(SizeRecord(4096, 3), 1'999'999'999);
  Flush();
  EXPECT_EQ(mds_.size_update_count(), 0u);
  // The return value is the pending flag from before the call, so the first of two calls in a row
  // gives false and the second true.
  EXPECT_FALSE(updater_->MarkModifiedNow()) << "nothing was pending";
  EXPECT_TRUE(updater_->MarkModifiedNow()) << "now it is";
  // MarkModifiedNow stamped the current global time. A fixed time goes back in so that the second
  // sent can be checked; the exchange leaves the pending flag alone.
  updater_->SetMtime(1'999'999'999);
  updater_->RecordFileSize(SizeRecord(8192, 3, {12288}), 1'999'999'999);
  Flush();

  const auto updates = mds_.size_updates();
  ASSERT_EQ(updates.size(), 1u);
  const pbrpc::UpdateFileSizeRequest& sent = updates[0];
  EXPECT_EQ(sent.access_capability().global_file_id(), mds_.GlobalFileId(kUpdaterFileId));
  pbrpc::FileAccessCapability held;
  pbrpc::FileLayout held_layout;
  holder_.GetCapabilityAndLayout(&held, &held_layout);
  EXPECT_EQ(sent.access_capability().signature(), held.signature());
  EXPECT_EQ(sent.file_size_record().logical_size_in_bytes(), 8192);
  EXPECT_EQ(sent.file_size_record().truncate_epoch(), 3);
  ASSERT_EQ(sent.file_size_record().allocated_size_record_size(), 1);
  // The field is sent explicitly as false rather than left out, hence the separate check for
  // presence.
  EXPECT_TRUE(sent.has_close_file());
  EXPECT_FALSE(sent.close_file());
  EXPECT_EQ(sent.new_mtime_s(), 1) << "1,999,999,999 ns is second 1";
  EXPECT_FALSE(sent.has_confirm_freeze());
  EXPECT_FALSE(sent.has_restored_ec_file());
  EXPECT_FALSE(sent.has_ec_catchup_record());
  EXPECT_FALSE(sent.has_ec_version());
  EXPECT_FALSE(updater_->needs_update());

  // Polls because the callback runs on another thread; the assertion also guards the index below.
  ASSERT_TRUE(WaitUntil([&] { return calls().size() == 1; }));
  EXPECT_EQ(calls()[0].file_id, kUpdaterFileId);
  EXPECT_EQ(calls()[0].size, 8192);
  // The callback gets the time as it was sent, in whole seconds: 1,999,999,999 ns became second 1,
  // which is 1,000,000,000 ns again.
  EXPECT_EQ(calls()[0].mtime_ns, 1'000'000'000);
}

// No size is recorded and nothing is marked modified here, so the requests also show that the
// erasure-coding calls make a change pending by themselves.
TEST_F(FileSizeUpdaterTest, ErasureCodingFieldsAndAFreezeConfirmationAreSentWhenSet) {
  updater_->SetMtime(0);
  updater_->AddSegmentToCatchUp(0);
  updater_->AddSegmentToCatchUp(1 << 20);
  updater_->MarkSegmentCaughtUp(1 << 20, 7);  // not the holder's layout version: ignored
  updater_->SetEcVersion(3);
  Flush();
  ASSERT_EQ(mds_.size_update_count(), 1u);
  pbrpc::UpdateFileSizeRequest sent = mds_.size_updates()[0];
  EXPECT_FALSE(sent.has_new_mtime_s()) << "no modification time known";
  ASSERT_TRUE(sent.has_ec_catchup_record());
  EXPECT_THAT(sent.ec_catchup_record().segment_offsets_to_catchup(), testing::UnorderedElementsAre(0, 1 << 20));
  EXPECT_EQ(sent.ec_catchup_record().catched_up_segment_offsets_size(), 0);
  // The layout version describes the caught-up offsets, so it is absent while there are none.
  EXPECT_FALSE(sent.ec_catchup_record().has_file_layout_version());
  EXPECT_EQ(sent.ec_version(), 3);

  // The holder's layout has version 1, so this call counts: the offset moves from the set to catch
  // up into the caught-up set. Offset 0 stays in the first set although the previous update
  // succeeded, because sending does not clear it.
  updater_->MarkSegmentCaughtUp(1 << 20, 1);
  updater_->SetRestoredEcFile();
  updater_->FlushFileSizeConfirmingFreeze();
  ASSERT_EQ(mds_.size_update_count(), 2u);
  sent = mds_.size_updates()[1];
  EXPECT_THAT(sent.ec_catchup_record().segment_offsets_to_catchup(), testing::ElementsAre(0));
  EXPECT_THAT(sent.ec_catchup_record().catched_up_segment_offsets(), testing::ElementsAre(1 << 20));
  EXPECT_EQ(sent.ec_catchup_record().file_layout_version(), 1);
  EXPECT_TRUE(sent.restored_ec_file());
  EXPECT_TRUE(sent.confirm_freeze());

  // A newer layout version drops the offsets caught up under the older one.
  pbrpc::FileAccessCapability capability;
  pbrpc::FileLayout layout;
  holder_.GetCapabilityAndLayout(&capability, &layout);
  // Layout and capability move to version 2 together, so the holder's current version is 2 for the
  // call that follows.
  layout.set_version(2);
  capability.set_file_layout_version(2);
  holder_.UpdateCapabilityAndLayout(capability, layout, false);
  // The caught-up set held 1 << 20 for version 1. Marking offset 0 under version 2 empties that
  // set first and leaves only 0 in it, while the set to catch up becomes empty.
  updater_->MarkSegmentCaughtUp(0, 2);
  Flush();
  sent = mds_.size_updates().back();
  EXPECT_EQ(sent.ec_catchup_record().segment_offsets_to_catchup_size(), 0);
  EXPECT_THAT(sent.ec_catchup_record().catched_up_segment_offsets(), testing::ElementsAre(0));
  EXPECT_EQ(sent.ec_catchup_record().file_layout_version(), 2);
}

TEST_F(FileSizeUpdaterTest, OneUpdateInFlightAndChangesMergeIntoTheNext) {
  updater_->RecordFileSize(SizeRecord(0, 1), 1);
  // The service keeps back its answer to the first update, which holds that update in flight until
  // the release below.
  mds_.AddFault({.kind = MetadataFault::Kind::kHold});
  updater_->RecordFileSize(SizeRecord(100, 1), 2);
  updater_->SendUpdate(false, false);
  updater_->RecordFileSize(SizeRecord(200, 1), 3);
  updater_->RecordFileSize(SizeRecord(300, 1), 4);
  // In flight: an unwaited send leaves the change pending.
  updater_->SendUpdate(false, false);
  EXPECT_TRUE(updater_->needs_update());
  // The request must have arrived before the release, or there would be no held answer to let go
  // yet.
  ASSERT_TRUE(WaitUntil([&] { return mds_.size_update_count() == 1; }));
  mds_.server().ReleaseHeldResponses();
  // Waits for the released update of 100 bytes, then sends the merged change. Of the 200 and 300
  // recorded meanwhile only the larger is sent, so two requests arrive, not three.
  Flush();
  const auto updates = mds_.size_updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].file_size_record().logical_size_in_bytes(), 100);
  EXPECT_EQ(updates[1].file_size_record().logical_size_in_bytes(), 300);
}

TEST_F(FileSizeUpdaterTest, AWaitedFlushReportsTheFailureUntilTheNextSend) {
  struct Case {
    const char* what;
    MetadataFault fault;
    // Empty when the flush must not throw.
    std::optional<int> thrown_errno;
    bool stays_pending;
  };
  const Case cases[] = {
      {"ERRNO 28", {.kind = MetadataFault::Kind::kErrno, .posix_errno = ENOSPC}, ENOSPC, true},
      {"another error type is EIO", {.kind = MetadataFault::Kind::kError, .error_type = pbrpc::INTERNAL_SERVER_ERROR}, EIO, true},
      {"ENOENT is silent and not resent", {.kind = MetadataFault::Kind::kErrno, .posix_errno = ENOENT}, std::nullopt, false},
  };
  // Grows by one per case at the same epoch, so each record is larger than the pending one and
  // counts as a change. The record of size 0 is the baseline.
  int64_t size = 0;
  updater_->RecordFileSize(SizeRecord(size, 1), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mds_.AddFault(c.fault);
    updater_->RecordFileSize(SizeRecord(++size, 1), 1);
    ScopedLogCapture log;
    if (c.thrown_errno.has_value()) {
      try {
        Flush();
        ADD_FAILURE() << "no exception";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(e.posix_errno(), *c.thrown_errno);
        EXPECT_STREQ(e.what(), "Update file size on metadata service failed");
      }
      // Sticky: a flush that sends nothing reports it again.
      EXPECT_THROW(updater_->WaitForUpdate(), PosixErrorException);
    } else {
      EXPECT_NO_THROW(Flush());
    }
    EXPECT_EQ(log.Count("File size update in metadata service failed, retrying. Error: "), 1);
    // After the ENOSPC case size 1 is still pending, and the next flush sends it again, this time
    // without a fault. After ENOENT nothing is left to send, so that flush only has to stay
    // silent.
    EXPECT_EQ(updater_->needs_update(), c.stays_pending);
    // The next send clears it.
    EXPECT_NO_THROW(Flush());
    EXPECT_NO_THROW(updater_->WaitForUpdate());
  }
  updater_->RecordFileSize(SizeRecord(++size, 1), 1);
  mds_.AddFault({.kind = MetadataFault::Kind::kErrno, .posix_errno = EDQUOT});
  EXPECT_THROW(Flush(), PosixErrorException);
  // Nothing is sent between the failure and the wait below, so only Reset can have cleared the
  // reported error.
  updater_->Reset();
  EXPECT_NO_THROW(updater_->WaitForUpdate()) << "Reset forgets the failure";
}

TEST_F(FileSizeUpdaterTest, CloseSendsWhatIsPendingOnceMoreAndThenNothing) {
  updater_->RecordFileSize(SizeRecord(0, 1), 1);
  updater_->MarkModifiedNow();
  updater_->Close();
  EXPECT_EQ(mds_.size_update_count(), 1u);
  // A write may still mark a change after Close, but neither a flush nor a send that confirms a
  // freeze turns it into a request: the count stays at 1.
  updater_->MarkModifiedNow();
  Flush();
  updater_->SendUpdate(true, true);
  EXPECT_EQ(mds_.size_update_count(), 1u);
}

// Close reports the failure only in the log; an exception from it would fail this test.
TEST_F(FileSizeUpdaterTest, AFailedSendAtCloseIsLogged) {
  updater_->MarkModifiedNow();
  mds_.AddFault({.kind = MetadataFault::Kind::kErrno, .posix_errno = EIO});
  ScopedLogCapture log;
  updater_->Close();
  EXPECT_EQ(log.Count("The last file size update of " + mds_.GlobalFileId(kUpdaterFileId) + " at close failed"), 1);
}

TEST_F(FileSizeUpdaterTest, TheReadThroughLimitOfTheAnswerIsKept) {
  EXPECT_EQ(updater_->GetReadThroughLimit(), -1);
  // The limit is set after the fixture took its open response, so 65536 can reach the updater only
  // through the answer to the update.
  MetadataFile file = *mds_.file(kUpdaterFileId);
  file.read_through_limit = 65536;
  mds_.SetFile(file);
  updater_->MarkModifiedNow();
  Flush();
  EXPECT_EQ(updater_->GetReadThroughLimit(), 65536);
}

class ReadOnlyFileSizeUpdaterTest : public FileSizeUpdaterTest {
 protected:
  // The mode has to go through the base constructor, which already hands the capability to the
  // holder.
  ReadOnlyFileSizeUpdaterTest() : FileSizeUpdaterTest(pbrpc::FileAccessCapability::READ_ONLY) {}
};

TEST_F(ReadOnlyFileSizeUpdaterTest, NothingIsSentWithoutWriteAccessUnlessAFreezeIsConfirmed) {
  updater_->MarkModifiedNow();
  // A change held back by the access mode is not an error: the flush returns normally and the
  // change stays pending until the freeze confirmation sends it.
  EXPECT_NO_THROW(Flush());
  updater_->SendUpdate(false, false);
  EXPECT_EQ(mds_.size_update_count(), 0u);
  EXPECT_TRUE(updater_->needs_update());
  updater_->FlushFileSizeConfirmingFreeze();
  ASSERT_EQ(mds_.size_update_count(), 1u);
  EXPECT_TRUE(mds_.size_updates()[0].confirm_freeze());
}

TEST(FileSizeRecordFromOpenResponseTest, TakesSizeEpochAndAllocatedSizes) {
  pbrpc::openResponse open;
  // An empty response must still give a record with both fields present, since RecordFileSize
  // would ignore it otherwise and the file would get no baseline.
  FileSizeRecord record = FileSizeRecordFromOpenResponse(open);
  EXPECT_TRUE(record.has_logical_size_in_bytes());
  EXPECT_TRUE(record.has_truncate_epoch());
  EXPECT_EQ(record.logical_size_in_bytes(), 0);
  // Size and truncate epoch come from different parts of the stat, the allocated sizes from the
  // response itself.
  open.mutable_stat()->mutable_posix_attrs()->set_size(77);
  open.mutable_stat()->mutable_system_attrs()->set_truncate_epoch(4);
  open.add_allocated_size_record()->set_allocated_size_in_bytes(4096);
  record = FileSizeRecordFromOpenResponse(open);
  EXPECT_EQ(record.logical_size_in_bytes(), 77);
  EXPECT_EQ(record.truncate_epoch(), 4);
  EXPECT_EQ(record.allocated_size_record_size(), 1);
}

}  // namespace
}  // namespace velmora
