// Catch-up and stripe rebuild of coded segments against the storage and
// metadata doubles: a torn stripe brought back by catch-up (stored as an
// ISA-L encode of what was written, reported caught up, read back with
// other devices stopped), the catch-up's refusals and its reconciliation of
// stripes at another truncate epoch or longer than the file, a silent
// stripe, a failed repair of a stripe that must come back, the rebuild of
// named stripes and of one row, the rebuild state, and a catch-up among
// writers and their commits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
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
#include "rpc/rpc_control.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/wait_until.h"
#include "time/global_time.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CodedSegmentCluster;
using testing_support::CodedSegmentSettings;
using testing_support::CodedFileTest;
using testing_support::ExpectStoredAsEncoded;
using testing_support::SegmentPattern;
using testing_support::WatchedThread;

constexpr int64_t kCatchUpFileId = 91;
constexpr int32_t kCuK = 4;
constexpr int32_t kCuM = 2;
constexpr int32_t kCuStripes = kCuK + kCuM;
constexpr int64_t kCuObject = 64 * 1024;
constexpr int32_t kCuBlock = 4096;
constexpr int64_t kCuRow = kCuK * kCuObject;

std::string CatchUpPattern(int64_t size, int seed) { return SegmentPattern(size, seed); }

// The doubles of one coded 4+2 file written as a new file: its size updater
// reports to the metadata double, whose size the segment asks for when a
// data stripe cannot tell it.
class CodedSegmentCatchUpTest : public CodedFileTest {
 protected:
  CodedSegmentCatchUpTest() : CodedFileTest(kCatchUpFileId) { MakeNewFile({}); }

  int Requests(int32_t stripe, uint32_t proc) {
    if (stopped_[static_cast<size_t>(stripe)]) return 0;
    int count = 0;
    for (const auto& recorded : device(stripe).requests()) count += recorded.proc_id == proc ? 1 : 0;
    return count;
  }
  int AllRequests(uint32_t proc) {
    int count = 0;
    for (int32_t stripe = 0; stripe < kCuStripes; ++stripe) count += Requests(stripe, proc);
    return count;
  }
  // Requests that change a stripe: writes, truncates, resets, commits.
  int Changes() {
    return AllRequests(StorageProc::kWrite) + AllRequests(StorageProc::kTruncate) +
           AllRequests(StorageProc::kResetFileForEcRebuild) + AllRequests(StorageProc::kCommitEcState);
  }
  void ClearRequests() {
    for (int32_t stripe = 0; stripe < kCuStripes; ++stripe) {
      if (!stopped_[static_cast<size_t>(stripe)]) device(stripe).ClearRequests();
    }
  }

  // `data` written from segment byte 0 in pieces of 100 000 bytes, then
  // flushed (written back, committed, the lease given back).
  void WriteAndFlush(const std::string& data) {
    for (int64_t done = 0; done < static_cast<int64_t>(data.size());) {
      const int64_t in_object = done % kCuObject;
      const int64_t size = std::min({int64_t{100'000}, kCuObject - in_object, static_cast<int64_t>(data.size()) - done});
      segment().Write(done / kCuObject, Range(in_object, size), data.data() + done, false, false, {}, false,
                      std::nullopt, AccessPattern::Sequential);
      done += size;
    }
    segment().Flush();
    metadata_size_.store(static_cast<int64_t>(data.size()));
  }
  // Stripe `stripe` fails the write-back of its object `row` once (for
  // good: the stripe is OUTDATED and misses the rest).
  void FailWriteOf(int32_t stripe, int64_t row) {
    StorageFault fault = StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "someone else");
    fault.proc_id = StorageProc::kWrite;
    fault.object_number = row;
    device(stripe).AddFault(fault);
  }
  // Closes the segment and opens it again over what is stored.
  void Reopen(int64_t size) {
    metadata_size_.store(size);
    coded_->Reopen();
    bool mismatch = false;
    bool second = false;
    segment().InitializeFileSize(size, 0, false, &mismatch, &second);
  }
  std::string ReadAt(int64_t offset, int64_t size) {
    std::string out(static_cast<size_t>(size), '\x55');
    ReadResultCollector collector(size, out.data());
    for (int64_t done = 0; done < size;) {
      const int64_t at = offset + done;
      const int64_t in_object = at % kCuObject;
      const int64_t length = std::min(kCuObject - in_object, size - done);
      ReadResultView view(collector.view(), done, length);
      segment().Read(at / kCuObject, Range(in_object, length), &view, false, {}, AccessPattern::Sequential, nullptr);
      done += length;
    }
    return out;
  }
  // The data objects of row `row` as block-level striping places `data`.
  void ExpectStored(const std::string& data) { ExpectStoredAsEncoded(*coded_, data); }
  // A stopped device answers nothing and records nothing.
  void StopStripe(int32_t stripe) {
    coded_->cluster().cluster().StopDevice(stripe + 1);
    stopped_[static_cast<size_t>(stripe)] = true;
  }
  // Another client holds the lease of every stripe.
  void LeaseHeldElsewhere() {
    osd::Lock lease;
    lease.set_lock_namespace(osd::Lock::EC_LEASE);
    lease.set_owner_id("someone-else/1:1");
    lease.set_offset(0);
    lease.set_length(-1);
    lease.set_exclusive(true);
    for (int32_t stripe = 0; stripe < kCuStripes; ++stripe) {
      store().AddLock(StripeFile(stripe), lease, GetGlobalTimeMs() + 3'600'000);
    }
  }

  std::vector<bool> stopped_ = std::vector<bool>(kCuStripes, false);
};

// The fault users rely on: data stripe 2 fails the write-back of the second
// of three rows and misses the rest.  Catch-up brings it back: HEALTHY at
// the segment commit, every stored object the ISA-L encode of what was
// written, the segment reported caught up with the layout version, and the
// file reads back exactly with two other devices stopped.
TEST_F(CodedSegmentCatchUpTest, ATornStripeIsRepairedByCatchUp) {
  const std::string data = CatchUpPattern(3 * kCuRow, 1);
  FailWriteOf(2, 1);
  WriteAndFlush(data);
  ASSERT_TRUE(state().IsStripeOutdated(2));
  const int64_t catchups = file_definitions::catchedup_segments.Value();
  ClearRequests();

  segment().CatchUp({2});
  EXPECT_TRUE(state().IsStripeUpToDate(2));
  EXPECT_FALSE(state().NeedsCatchUp());
  EXPECT_EQ(file_definitions::catchedup_segments.Value() - catchups, 1);
  ExpectStored(data);
  for (int32_t stripe = 0; stripe < kCuStripes; ++stripe) {
    const auto stored = store().Describe(StripeFile(stripe));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->ec_commit_id, state().GetCurrentCommitId()) << stripe;
    EXPECT_FALSE(stored->ec_dirty) << stripe;
  }
  // The repair went out under the lease, as repairs.
  for (const auto& recorded : device(2).requests()) {
    if (recorded.proc_id != StorageProc::kWrite) continue;
    EXPECT_TRUE(recorded.request.write_request().write_ec_options().repair_overwrite());
    EXPECT_EQ(recorded.request.lock_owner_id(), segment().ec_lease_holder().lock_owner_id());
  }

  updater_->FlushFileSize(true);
  const pbrpc::UpdateFileSizeRequest sent = mds_.size_updates().back();
  ASSERT_TRUE(sent.has_ec_catchup_record());
  ASSERT_EQ(sent.ec_catchup_record().catched_up_segment_offsets_size(), 1);
  EXPECT_EQ(sent.ec_catchup_record().catched_up_segment_offsets(0), 0);
  EXPECT_EQ(sent.ec_catchup_record().file_layout_version(), holder_.GetFileLayoutVersion());
  EXPECT_EQ(sent.ec_catchup_record().segment_offsets_to_catchup_size(), 0);

  Reopen(static_cast<int64_t>(data.size()));
  StopStripe(0);
  StopStripe(5);
  EXPECT_TRUE(ReadAt(0, static_cast<int64_t>(data.size())) == data);
}

// Nothing to catch up: no count and nothing beyond the lease's own requests.
// A named stripe that is LOST is refused before anything changes, and a
// lease held by another client ends the catch-up without error and without
// work.
TEST_F(CodedSegmentCatchUpTest, RefusalsAndNothingToDo) {
  const std::string data = CatchUpPattern(kCuRow + 5000, 2);
  WriteAndFlush(data);
  Reopen(static_cast<int64_t>(data.size()));
  ClearRequests();
  const int64_t catchups = file_definitions::catchedup_segments.Value();
  segment().CatchUp({});
  EXPECT_EQ(file_definitions::catchedup_segments.Value(), catchups);
  EXPECT_EQ(Changes(), 0);
  // Only the lease round (sizes and locks) and its release.
  EXPECT_EQ(AllRequests(StorageProc::kGetFileSize), kCuStripes);
  EXPECT_EQ(AllRequests(StorageProc::kGetEcState), 0);

  StorageFault gone = StorageFault::Error(pbrpc::ENTITY_NOT_FOUND, "no such file");
  gone.proc_id = StorageProc::kGetFileSize;
  gone.count = -1;
  device(4).AddFault(gone);
  try {
    segment().CatchUp({4});
    ADD_FAILURE() << "a lost stripe was caught up";
  } catch (const EcErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EAGAIN);
    EXPECT_EQ(error.ec_error(), EcErrorException::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Stripe 4 of file vol:ec is unavailable or lost"));
  }
  EXPECT_EQ(Changes(), 0);
  device(4).ClearFaults();

  LeaseHeldElsewhere();
  ClearRequests();
  EXPECT_NO_THROW(segment().CatchUp({}));
  EXPECT_EQ(Changes(), 0);

  // Stripe numbers from a maintenance request are checked first.
  for (const int bad : {-1, kCuStripes}) {
    try {
      segment().CatchUp({bad});
      ADD_FAILURE() << bad;
    } catch (const PosixErrorException& error) {
      EXPECT_EQ(error.posix_errno(), EINVAL) << bad;
    }
  }
}

// The reconciliation with the file's truncate state: a stripe at an older
// truncate epoch is emptied on storage and refilled from row 0; a code
// stripe longer than the file at the same epoch is shortened to exactly
// its size for the file (a repair truncate, no new epoch); both end
// committed.
TEST_F(CodedSegmentCatchUpTest, StripesAtAnotherEpochOrTooLongAreReconciled) {
  const std::string data = CatchUpPattern(2 * kCuRow + 3 * kCuBlock, 3);
  WriteAndFlush(data);
  const int64_t size = static_cast<int64_t>(data.size());
  for (int32_t stripe = 0; stripe < kCuStripes; ++stripe) {
    const auto stored = store().Describe(StripeFile(stripe));
    ASSERT_TRUE(stored.has_value());
    int64_t stripe_size = stored->size;
    int64_t epoch = 1;
    if (stripe == 1) epoch = 0;  // missed the truncate that raised the epoch
    if (stripe == 5) stripe_size += 3 * kCuBlock;
    store().SetSizeAndTruncateEpoch(StripeFile(stripe), stripe_size, epoch);
  }
  coded_->Reopen();
  const int64_t expected_parity_size = 2 * kCuObject + kCuBlock;
  ASSERT_EQ(store().Describe(StripeFile(5))->size, expected_parity_size + 3 * kCuBlock);

  segment().CatchUp({1});
  EXPECT_TRUE(state().IsStripeUpToDate(1));
  EXPECT_TRUE(state().IsStripeUpToDate(5));
  ASSERT_EQ(Requests(1, StorageProc::kResetFileForEcRebuild), 1);
  for (const auto& recorded : device(1).requests()) {
    if (recorded.proc_id == StorageProc::kResetFileForEcRebuild) {
      EXPECT_EQ(recorded.request.reset_ec_file_request().truncate_epoch(), 1);
    }
  }
  ASSERT_EQ(Requests(5, StorageProc::kTruncate), 1);
  for (const auto& recorded : device(5).requests()) {
    if (recorded.proc_id != StorageProc::kTruncate) continue;
    const osd::TruncateRequest& truncate = recorded.request.truncate_request();
    EXPECT_EQ(truncate.new_file_size(), expected_parity_size);
    EXPECT_EQ(truncate.truncate_epoch(), 1);
    EXPECT_TRUE(truncate.truncate_ec_options().repair_overwrite());
  }
  EXPECT_EQ(store().Describe(StripeFile(5))->size, expected_parity_size);
  EXPECT_EQ(store().Describe(StripeFile(1))->truncate_epoch, 1);
  ExpectStored(data);
  Reopen(size);
  StopStripe(0);
  StopStripe(2);
  EXPECT_TRUE(ReadAt(0, size) == data);
}

// A stripe that does not answer the state retrieval is neither reset nor
// committed; not being named, it does not fail the catch-up of the others.
TEST_F(CodedSegmentCatchUpTest, ASilentStripeIsLeftForLater) {
  const std::string data = CatchUpPattern(2 * kCuRow, 4);
  FailWriteOf(3, 0);
  WriteAndFlush(data);
  ASSERT_TRUE(state().IsStripeOutdated(3));
  // The lease round answers; the catch-up's own retrieval does not.
  StorageFault silent = StorageFault::Error(pbrpc::IO_ERROR, "disk gone");
  silent.proc_id = StorageProc::kGetFileSize;
  silent.skip = 1;
  silent.count = -1;
  device(4).AddFault(silent);
  ClearRequests();
  segment().CatchUp({3});
  EXPECT_TRUE(state().IsStripeUpToDate(3));
  EXPECT_EQ(Requests(4, StorageProc::kCommitEcState), 0);
  EXPECT_EQ(Requests(4, StorageProc::kResetFileForEcRebuild), 0);
  EXPECT_EQ(Requests(4, StorageProc::kWrite), 0);
  ExpectStored(data);
}

// A stripe that must come back and whose repair cannot be written: the
// catch-up throws, and no commit (with repair_overwrite or any other)
// follows, so the stripe is never claimed to hold data it lacks.
TEST_F(CodedSegmentCatchUpTest, AFailedRepairOfANamedStripeIsNeverCommitted) {
  const std::string data = CatchUpPattern(2 * kCuRow, 5);
  FailWriteOf(2, 0);
  WriteAndFlush(data);
  ASSERT_TRUE(state().IsStripeOutdated(2));
  StorageFault refused = StorageFault::Error(pbrpc::IO_ERROR, "write refused");
  refused.proc_id = StorageProc::kWrite;
  refused.count = -1;
  device(2).AddFault(refused);
  ClearRequests();
  try {
    segment().CatchUp({2});
    ADD_FAILURE() << "the catch-up succeeded";
  } catch (const EcErrorException& error) {
    EXPECT_EQ(error.ec_error(), EcErrorException::INCOMPLETE_REPAIR);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Not all of the requested stripes (2) repaired on row 0"));
  }
  EXPECT_GT(Requests(2, StorageProc::kWrite), 0);
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), 0);
  EXPECT_FALSE(state().IsStripeUpToDate(2));
  const auto stored = store().Describe(StripeFile(2));
  EXPECT_TRUE(!stored.has_value() || stored->ec_commit_id == 0);
}

// --- Rebuild -----------------------------------------------------------------

// Refusals before any work: more stripes than code stripes (EIO, before
// the lease), a read-only segment (EPERM), and an object rebuild while a
// stripe is OUTDATED ("File needs catchup").
TEST_F(CodedSegmentCatchUpTest, RebuildRefusals) {
  ClearRequests();
  try {
    segment().RebuildStripes({0, 1, 2});
    ADD_FAILURE() << "three stripes rebuilt";
  } catch (const EcErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EIO);
    EXPECT_EQ(error.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Asked to repair 3 stripes, but only 2 parity blocks are "
                                                   "available. Please make sure that all devices and services are "
                                                   "available and  run according maintenance tasks."));
  }
  for (int32_t stripe = 0; stripe < kCuStripes; ++stripe) EXPECT_TRUE(device(stripe).requests().empty()) << stripe;

  const std::string data = CatchUpPattern(kCuRow, 6);
  FailWriteOf(0, 0);
  WriteAndFlush(data);
  try {
    segment().RebuildObject(0, {1});
    ADD_FAILURE() << "rebuilt while outdated";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EPERM);
    EXPECT_STREQ(error.what(), "File needs catchup");
  }

  CodedSegmentSettings read_only;
  read_only.writeable = false;
  coded_.reset();
  coded_.emplace(Settings(read_only));
  ClearRequests();
  try {
    segment().RebuildStripes({1});
    ADD_FAILURE() << "rebuilt a read-only segment";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EPERM);
    EXPECT_STREQ(error.what(), "Trying to write on a read-only file handle.");
  }
  EXPECT_EQ(AllRequests(StorageProc::kGetFileSize), 0);
}

// A never-committed, empty segment needs no rebuild: nothing is sent after
// the lease.
TEST_F(CodedSegmentCatchUpTest, ANeverCommittedEmptySegmentNeedsNoRebuild) {
  coded_->Reopen();
  ClearRequests();
  segment().RebuildStripes({1});
  EXPECT_EQ(Changes(), 0);
  EXPECT_EQ(AllRequests(StorageProc::kGetEcState), 0);
}

// Two stripes, one emptied (a replaced device: no objects, no EC state) and
// one with its objects, named with the emptied one last: the emptied one is
// rebuilt in a pass of its own first, then the other; both end HEALTHY and
// stored as the encode of the data.
TEST_F(CodedSegmentCatchUpTest, TheEmptiedStripeIsRebuiltFirst) {
  const std::string data = CatchUpPattern(2 * kCuRow + 100, 7);
  WriteAndFlush(data);
  const auto before = store().Describe(StripeFile(1));
  store().SetEcState(StripeFile(1), osd::EcState());
  store().SetSizeAndTruncateEpoch(StripeFile(1), 0, before->truncate_epoch);
  Reopen(static_cast<int64_t>(data.size()));
  ClearRequests();

  segment().RebuildStripes({3, 1});
  EXPECT_TRUE(state().IsStripeUpToDate(1));
  EXPECT_TRUE(state().IsStripeUpToDate(3));
  EXPECT_FALSE(segment().maintenance_running());
  // The passes in order: each resets its stripe and commits it.
  for (int32_t stripe : {1, 3}) {
    EXPECT_EQ(Requests(stripe, StorageProc::kResetFileForEcRebuild), 1) << stripe;
  }
  const auto first_commit_of = [&](int32_t stripe) {
    for (const auto& recorded : device(stripe).requests()) {
      if (recorded.proc_id == StorageProc::kCommitEcState) return true;
    }
    return false;
  };
  EXPECT_TRUE(first_commit_of(1));
  EXPECT_TRUE(first_commit_of(3));
  ExpectStored(data);
}

// A row of the file is recomputed for the named stripe and written with
// repair overwrite; rows the file does not reach, inside the segment or
// past it, do nothing and end nothing.
TEST_F(CodedSegmentCatchUpTest, RebuildObjectRewritesOneRowAndIgnoresRowsPastTheEnd) {
  const std::string data = CatchUpPattern(kCuRow + 2 * kCuBlock, 8);
  WriteAndFlush(data);
  Reopen(static_cast<int64_t>(data.size()));
  ClearRequests();
  for (const int64_t row : {int64_t{5}, int64_t{1'000'000}}) {
    EXPECT_NO_THROW(segment().RebuildObject(row, {1})) << row;
  }
  EXPECT_EQ(Changes(), 0);

  segment().RebuildObject(0, {1});
  ASSERT_GT(Requests(1, StorageProc::kWrite), 0);
  for (const auto& recorded : device(1).requests()) {
    if (recorded.proc_id != StorageProc::kWrite) continue;
    EXPECT_EQ(recorded.request.write_request().object_number(), 0);
    EXPECT_TRUE(recorded.request.write_request().write_ec_options().repair_overwrite());
  }
  for (int32_t stripe = 0; stripe < kCuStripes; ++stripe) {
    if (stripe == 1) continue;
    EXPECT_EQ(Requests(stripe, StorageProc::kWrite), 0) << stripe;
  }
  EXPECT_EQ(AllRequests(StorageProc::kCommitEcState), 0);
  ExpectStored(data);
}

// A size record behind the stripes (a data stripe is away, so the metadata
// service's older size counts): a row the stripes hold but the record does
// not reach loads nothing and repairs nothing, and nothing ends the
// process.
TEST_F(CodedSegmentCatchUpTest, RebuildObjectOfARowPastALaggingSize) {
  const std::string data = CatchUpPattern(2 * kCuRow, 10);
  WriteAndFlush(data);
  Reopen(kCuRow);
  StopStripe(0);
  ClearRequests();
  const int64_t recoveries = file_definitions::recover_row_count.Value();
  EXPECT_NO_THROW(segment().RebuildObject(1, {1}));
  EXPECT_GT(file_definitions::recover_row_count.Value(), recoveries) << "the row was repaired";
  EXPECT_EQ(Changes(), 0);
  EXPECT_EQ(AllRequests(StorageProc::kRead), 0);
}

// --- Rebuild state ---------------------------------------------------------

// With stripe 5 gone and stripe 2 not answering, the healthy stripes are
// 0, 1, 3, 4, four are required and some are unavailable; with all six
// healthy the flag stays unset.  Another client's lease is no obstacle; the
// lease this client holds already is (EAGAIN, passed on).
TEST_F(CodedSegmentCatchUpTest, RebuildStateReportsTheHealthyStripes) {
  const std::string data = CatchUpPattern(kCuRow, 9);
  WriteAndFlush(data);
  Reopen(static_cast<int64_t>(data.size()));
  jni::EcRebuildState all;
  segment().GetRebuildState(&all);
  EXPECT_EQ(std::vector<int>(all.healthy_stripes().begin(), all.healthy_stripes().end()),
            (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(all.required_number_of_stripes(), kCuK);
  EXPECT_FALSE(all.has_has_unavailable_stripes());
  EXPECT_FALSE(segment().ec_lease_holder().HasLease());

  {
    EcLeaseReference held = coded_->AcquireLease();
    jni::EcRebuildState refused;
    try {
      segment().GetRebuildState(&refused);
      ADD_FAILURE() << "answered under our own lease";
    } catch (const PosixErrorException& error) {
      EXPECT_EQ(error.posix_errno(), EAGAIN);
      EXPECT_THAT(error.what(), ::testing::HasSubstr("Lease already held for "));
    }
  }
  segment().ec_lease_holder().ReleaseAll();

  // A segment opened while the devices are so.
  Reopen(static_cast<int64_t>(data.size()));
  StorageFault gone = StorageFault::Error(pbrpc::ENTITY_NOT_FOUND, "no such file");
  gone.count = -1;
  device(5).AddFault(gone);
  StorageFault unreachable = StorageFault::Error(pbrpc::IO_ERROR, "disk gone");
  unreachable.count = -1;
  device(2).AddFault(unreachable);
  for (const bool foreign_lease : {false, true}) {
    SCOPED_TRACE(foreign_lease ? "another client's lease" : "free");
    if (foreign_lease) LeaseHeldElsewhere();
    jni::EcRebuildState degraded;
    segment().GetRebuildState(&degraded);
    EXPECT_EQ(std::vector<int>(degraded.healthy_stripes().begin(), degraded.healthy_stripes().end()),
              (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(degraded.required_number_of_stripes(), kCuK);
    EXPECT_TRUE(degraded.has_unavailable_stripes());
  }
}

// --- Concurrency -------------------------------------------------------------

// Thread bodies of the lock tests: writes that the test holds at the double.
class CodedSegmentCatchUpLockTest : public CodedSegmentCatchUpTest {
 protected:
  // Row `row` written in pieces; durable (each piece committed) or not.
  void WriteRow(int64_t row, const std::string& bytes, bool durable) {
    for (int64_t done = 0; done < kCuRow;) {
      const int64_t at = row * kCuRow + done;
      const int64_t in_object = at % kCuObject;
      const int64_t size = std::min({int64_t{100'000}, kCuObject - in_object, kCuRow - done});
      segment().Write(at / kCuObject, Range(in_object, size), bytes.data() + done, durable, false, {}, false,
                      std::nullopt, AccessPattern::Sequential);
      done += size;
    }
  }
  // The next answer of `proc` at `stripe` waits for ReleaseHeldResponses.
  void Hold(int32_t stripe, uint32_t proc) {
    StorageFault hold;
    hold.kind = StorageFault::Kind::kHold;
    hold.proc_id = proc;
    device(stripe).AddFault(hold);
  }
  // A catch-up that may meet this client's own lease (EAGAIN): either
  // outcome is fine, anything else fails the test.
  void CatchUpOrLeaseInUse() {
    try {
      segment().CatchUp({});
    } catch (const PosixErrorException& error) {
      EXPECT_EQ(error.posix_errno(), EAGAIN) << error.what();
    }
  }
  // After everything: flushed, caught up, stored as the encode of `data`
  // and read back with two devices stopped.
  void ExpectAllWritten(const std::string& data) {
    segment().WaitForAsyncFlushAndCommit();
    segment().Flush();
    segment().CatchUp({2});
    EXPECT_TRUE(state().IsStripeUpToDate(2));
    ExpectStored(data);
    Reopen(static_cast<int64_t>(data.size()));
    StopStripe(1);
    StopStripe(4);
    EXPECT_TRUE(ReadAt(0, static_cast<int64_t>(data.size())) == data);
  }
};

// The catch-up at its worst step, its repair write-back of row 0 held at
// the double (state mutex, row 0 and the lease held): a durable writer and
// an asynchronous flush-and-commit wait; once released all of them finish.
TEST_F(CodedSegmentCatchUpLockTest, WritersWaitForARunningCatchUp) {
  std::string data = CatchUpPattern(3 * kCuRow, 11);
  FailWriteOf(2, 1);
  WriteAndFlush(data);
  ASSERT_TRUE(state().IsStripeOutdated(2));
  ClearRequests();
  Hold(2, StorageProc::kWrite);
  WatchedThread catch_up([&] { segment().CatchUp({2}); });
  // Sync point: the repair of row 0 is at the double.
  ASSERT_TRUE(WaitUntil([&] { return Requests(2, StorageProc::kWrite) == 1; }));
  const std::string durable = CatchUpPattern(kCuRow, 12);
  WatchedThread durable_writer([&] { WriteRow(3, durable, true); });
  segment().async_flush_and_commits_in_flight().Increase();
  segment().TriggerAsyncFlushAndCommit();
  EXPECT_FALSE(catch_up.finished());
  EXPECT_FALSE(durable_writer.finished());
  device(2).server()->ReleaseHeldResponses();
  catch_up.Join();
  durable_writer.Join();
  ExpectAllWritten(data + durable);
}

// The writers at their worst step, a commit held at the double (the io
// mutex and the lease held): a durable writer's commit and an asynchronous
// flush-and-commit queued behind it; the catch-up started meanwhile waits
// or meets the lease in use, and none hangs.
TEST_F(CodedSegmentCatchUpLockTest, ACatchUpDuringWritesAndTheirCommits) {
  std::string data = CatchUpPattern(3 * kCuRow, 14);
  FailWriteOf(2, 1);
  WriteAndFlush(data);
  ASSERT_TRUE(state().IsStripeOutdated(2));
  ClearRequests();
  Hold(0, StorageProc::kCommitEcState);
  const std::string durable = CatchUpPattern(kCuRow, 15);
  WatchedThread durable_writer([&] { WriteRow(3, durable, true); });
  // Sync point: the durable writer's first commit is at the double.
  ASSERT_TRUE(WaitUntil([&] { return Requests(0, StorageProc::kCommitEcState) == 1; }));
  segment().async_flush_and_commits_in_flight().Increase();
  segment().TriggerAsyncFlushAndCommit();
  WatchedThread catch_up([&] { CatchUpOrLeaseInUse(); });
  EXPECT_FALSE(durable_writer.finished());
  device(0).server()->ReleaseHeldResponses();
  durable_writer.Join();
  catch_up.Join();
  ExpectAllWritten(data + durable);
}

}  // namespace
}  // namespace velmora
