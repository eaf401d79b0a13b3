// Coding rows against the storage double: the block rows a partial write
// loads (both stripings, the end of the file, a row the file does not
// reach), the preload's retries, the bytes of the file on each stripe, and
// the encode and write-back of rows written through the row manager, whose
// parity on the double must equal an ISA-L encode of the written bytes, and
// the repair of stripes that missed a row's write.
#include "file/coding_row.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/block_crypto.h"
#include "base/crc.h"
#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "cache/crypto_buffer_operations.h"
#include "ec/ec_retry_wait.h"
#include "file/coded_segment_test_support.h"
#include "file/file_definitions.h"
#include "metrics/histogram_metric.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "threads/rpc_mode.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CodedSegmentCluster;
using testing_support::CodedSegmentSettings;
using testing_support::IsalParity;
using testing_support::ScopedTunable;
using testing_support::WatchedThread;

constexpr int32_t kRowBlock = 4096;

// The sleeps of the retry loops, in seconds (none really sleeps).
std::vector<int64_t>* row_test_sleeps = nullptr;
void RecordRowTestSleep(int64_t seconds) {
  if (row_test_sleeps != nullptr) row_test_sleeps->push_back(seconds);
}

// Bytes that differ per position and seed.
std::string RowPattern(int64_t size, int seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((i * 131 + seed * 17 + i / 4099) & 0xff);
  return bytes;
}

// The samples a histogram holds.
int64_t HistogramSamples(const HistogramMetric& histogram) {
  int64_t samples = 0;
  for (size_t i = 0; i < histogram.bounds().size(); ++i) samples += histogram.BucketCount(i);
  return samples;
}

class CodingRowTest : public ::testing::Test {
 protected:
  explicit CodingRowTest(CodedSegmentSettings settings = {}) : coded_(settings), settings_(settings) {
    previous_sleep_ = SetEcSleepFunction(&RecordRowTestSleep);
    row_test_sleeps = &sleeps_;
    coded_.RequireLease();
    lease_.emplace(coded_.AcquireLease());
    coded_.InitializeStripeSizes();
  }
  ~CodingRowTest() override {
    lease_.reset();
    SetEcSleepFunction(previous_sleep_);
    row_test_sleeps = nullptr;
  }

  int32_t k() const { return settings_.data_stripes; }
  int32_t m() const { return settings_.code_stripes; }
  int32_t block_rows() const { return static_cast<int32_t>(settings_.object_size / settings_.block_size); }
  int64_t row_bytes() const { return int64_t{k()} * settings_.object_size; }
  CodingRowManager& rows() { return coded_.rows(); }
  EcStateHolder& state() { return coded_.segment().ec_state_holder(); }

  // The data objects of a row (block striping): block row b of stripe i is
  // segment bytes [(b * k + i) * B, + B) of the row.
  std::vector<std::string> DataObjects(const std::string& row_data) const {
    std::vector<std::string> objects(static_cast<size_t>(k()), std::string());
    for (int32_t b = 0; b < block_rows(); ++b) {
      for (int32_t i = 0; i < k(); ++i) {
        objects[static_cast<size_t>(i)] += row_data.substr(static_cast<size_t>((int64_t{b} * k() + i) * kRowBlock),
                                                           static_cast<size_t>(kRowBlock));
      }
    }
    return objects;
  }
  // Writes `bytes` at block row `block_row` of data stripe `stripe` into
  // the held row, as the write path does.
  static void WriteBlock(CodingRowHolder* holder, int32_t stripe, int32_t block_row, const std::string& bytes) {
    holder->row()->object(stripe)->Write(int64_t{block_row} * kRowBlock, static_cast<int64_t>(bytes.size()),
                                         bytes.data(), false);
    holder->row()->MarkBlockInRow(stripe, block_row, block_row, bytes.size() % kRowBlock == 0);
    holder->set_dirty();
  }
  // Writes a whole row, then writes every open row back.
  void WriteRowAndWriteBack(int64_t row, const std::vector<std::string>& objects) {
    {
      CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(row));
      for (int32_t i = 0; i < k(); ++i) {
        const std::string& object = objects[static_cast<size_t>(i)];
        holder.row()->object(i)->Write(0, static_cast<int64_t>(object.size()), object.data(), false);
        holder.row()->MarkBlockInRow(i, 0, block_rows() - 1, true);
      }
      holder.set_dirty();
    }
    rows().SyncEncodeAll();
  }
  // A stored row, no longer in the stripes' caches: later loads read it.
  void StoreRow(int64_t row, const std::vector<std::string>& objects) {
    WriteRowAndWriteBack(row, objects);
    coded_.segment().DiscardCaches();
  }
  std::vector<testcluster::RecordedStorageRequest> Requests(int32_t stripe, uint32_t proc) {
    std::vector<testcluster::RecordedStorageRequest> found;
    for (auto& recorded : coded_.cluster().StripeDevice(stripe).requests()) {
      if (recorded.proc_id == proc) found.push_back(std::move(recorded));
    }
    return found;
  }
  void ClearRequests() {
    for (int32_t i = 0; i < coded_.total_stripes(); ++i) coded_.cluster().StripeDevice(i).ClearRequests();
  }
  void ExpectParityOf(int64_t row, const std::vector<std::string>& data) {
    const std::vector<std::string> parity = IsalParity(data, m());
    for (int32_t j = 0; j < m(); ++j) {
      EXPECT_TRUE(coded_.StoredObject(k() + j, row) == parity[static_cast<size_t>(j)]) << "parity " << j;
    }
    for (int32_t i = 0; i < k(); ++i) {
      EXPECT_TRUE(coded_.StoredObject(i, row) == data[static_cast<size_t>(i)]) << "data " << i;
    }
  }

  CodedSegmentCluster coded_;
  const CodedSegmentSettings settings_;
  std::optional<EcLeaseReference> lease_;
  std::vector<int64_t> sleeps_;
  EcSleepFunction previous_sleep_ = nullptr;
};

// With block striping, 4 data stripes of 4 KiB blocks (B = 16 KiB per block
// row) and 16 block rows: the bytes of a 20 000-byte file on each stripe of
// row 0, and the whole and empty rows around it.
TEST_F(CodingRowTest, BytesOfTheFileOnEachStripe) {
  CodingRowHolder first = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
  const int64_t expected[] = {7712, 4096, 4096, 4096, 8192, 8192};
  for (int32_t stripe = 0; stripe < 6; ++stripe) {
    EXPECT_EQ(first.row()->GetNumBytesOnRowForStripe(20'000, stripe), expected[stripe]) << stripe;
    EXPECT_EQ(first.row()->GetNumBytesOnRowForStripe(0, stripe), 0) << stripe;
    EXPECT_EQ(first.row()->GetNumBytesOnRowForStripe(row_bytes(), stripe), 64 * 1024) << stripe;
  }
}

class CodingRowObjectStripingTest : public CodingRowTest {
 protected:
  CodingRowObjectStripingTest() : CodingRowTest({.block_level = false}) {}
};

TEST_F(CodingRowObjectStripingTest, BytesOfTheFileOnEachStripe) {
  CodingRowHolder row = rows().GetOrCreateLockedCodingRow(coded_.Request(1));
  constexpr int64_t kObject = 64 * 1024;
  // Row 1 starts at 4 objects; the file ends 1.5 objects into it.
  const int64_t size = 4 * kObject + kObject + kObject / 2;
  const int64_t expected[] = {kObject, kObject / 2, 0, 0, kObject, kObject};
  for (int32_t stripe = 0; stripe < 6; ++stripe) {
    EXPECT_EQ(row.row()->GetNumBytesOnRowForStripe(size, stripe), expected[stripe]) << stripe;
  }
  // A file ending 3 blocks into the row: the code stripes need 3 blocks.
  EXPECT_EQ(row.row()->GetNumBytesOnRowForStripe(4 * kObject + 3 * kRowBlock - 5, 4), 3 * kRowBlock);
}

// Which block rows a write loads: none in a row the file does not reach
// (then or later); the block rows the range touches that are not loaded
// yet; with the file's end reached, nothing beyond it either.
TEST_F(CodingRowTest, WritesLoadTheBlockRowsTheyChangeInPart) {
  // A stored row 0 of 20 000 bytes: block rows 0 and 1 hold data.
  StoreRow(0, DataObjects(RowPattern(row_bytes(), 1)));
  ClearRequests();
  const int64_t rmw_before = file_definitions::rmw_on_coding_row.Value();
  CodingRowHolder row0 = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
  CodingRow* row = row0.row();
  // The range ends exactly at a block row's end: only block row 1.
  EXPECT_EQ(row->LoadBlockRowsIfRequired(20'000, Range(16384, 16384)), (vl::vector<int64_t>{1}));
  // 100 bytes at 20 000 lie in block row 1, loaded already.
  EXPECT_TRUE(row->LoadBlockRowsIfRequired(20'000, Range(20'000, 100)).empty());
  // Block row 1 holds the file's last byte, so everything from there on
  // counts as loaded: a write into block row 5 loads nothing.
  EXPECT_TRUE(row->LoadBlockRowsIfRequired(20'000, Range(5 * 16384 + 10, 100)).empty());
  EXPECT_EQ(row->LoadBlockRowsIfRequired(20'000, Range(0, 3 * 16384)), (vl::vector<int64_t>{0}));
  EXPECT_EQ(file_definitions::rmw_on_coding_row.Value() - rmw_before, 2);
  // The preloads read every data stripe (the first read brings the whole
  // object into the cache), never a code stripe.
  for (int32_t i = 0; i < k(); ++i) EXPECT_FALSE(Requests(i, StorageProc::kRead).empty()) << i;
  for (int32_t j = 0; j < m(); ++j) EXPECT_TRUE(Requests(k() + j, StorageProc::kRead).empty());

  // Row 2 lies past the end of the file: nothing is loaded, then or later.
  CodingRowHolder row2 = rows().GetOrCreateLockedCodingRow(coded_.Request(2));
  EXPECT_TRUE(row2.row()->LoadBlockRowsIfRequired(20'000, Range(0, 100)).empty());
  EXPECT_TRUE(row2.row()->LoadBlockRowsIfRequired(3 * row_bytes(), Range(0, 100)).empty());
  EXPECT_EQ(file_definitions::rmw_on_coding_row.Value() - rmw_before, 2);
}

// Object striping: a range that ends at the object's end loads up to the
// object's last block row.  A write on stripe 0 marks the block rows after
// its range as loaded only when the file ends on stripe 0 within them;
// where the file goes on past stripe 0, a later write on stripe 0 must
// still load what it changes.
TEST_F(CodingRowObjectStripingTest, LoadsStayWithinOneDataObjectAndTheFilesEnd) {
  constexpr int64_t kObject = 64 * 1024;
  std::vector<std::string> objects;
  for (int i = 0; i < 4; ++i) objects.push_back(RowPattern(kObject, i));
  StoreRow(0, objects);
  const int64_t preloads_before = file_definitions::rmw_on_coding_row.Value();
  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
    CodingRow* row = holder.row();
    // Stripe 1's object, from block 14 to its end.
    EXPECT_EQ(row->LoadBlockRowsIfRequired(row_bytes(), Range(kObject + 14 * kRowBlock + 7, 2 * kRowBlock - 7)),
              (vl::vector<int64_t>{14, 15}));
    // The file reaches past stripe 0: block row 3 of stripe 0 is loaded
    // after block rows 0 to 2 were.
    EXPECT_EQ(row->LoadBlockRowsIfRequired(row_bytes(), Range(5, 3 * kRowBlock - 5)), (vl::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(row->LoadBlockRowsIfRequired(row_bytes(), Range(3 * kRowBlock, 100)), (vl::vector<int64_t>{3}));
  }
  EXPECT_EQ(file_definitions::rmw_on_coding_row.Value() - preloads_before, 3);
  {
    // A file that ends in block row 2 of stripe 0: nothing after it needs
    // loading.
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
    EXPECT_EQ(holder.row()->LoadBlockRowsIfRequired(2 * kRowBlock + 10, Range(0, 3 * kRowBlock)),
              (vl::vector<int64_t>{0, 1, 2}));
    EXPECT_TRUE(holder.row()->LoadBlockRowsIfRequired(2 * kRowBlock + 10, Range(9 * kRowBlock, 10)).empty());
  }
}

// More than m stripes that cannot be read fail the attempt; the retry loop
// waits and the next attempt loads them.  Stripes whose files are
// unreadable become OUTDATED, and an interactive caller gets EIO.
TEST_F(CodingRowTest, APreloadWithTooManyUnreadableStripesIsRetried) {
  StoreRow(0, DataObjects(RowPattern(row_bytes(), 2)));
  ClearRequests();
  for (const int32_t stripe : {0, 1, 4}) {
    StorageFault fault = StorageFault::Error(pbrpc::IO_ERROR, "device hiccup");
    fault.proc_id = StorageProc::kRead;
    coded_.cluster().StripeDevice(stripe).AddFault(fault);
  }
  // Stripe 4 is read only after the data stripes failed.
  StorageFault fault = StorageFault::Error(pbrpc::IO_ERROR, "device hiccup");
  fault.proc_id = StorageProc::kRead;
  coded_.cluster().StripeDevice(5).AddFault(fault);
  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
    EXPECT_EQ(holder.row()->LoadBlockRowsIfRequired(row_bytes(), Range(0, 100)), (vl::vector<int64_t>{0}));
  }
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1}));
  EXPECT_EQ(Requests(0, StorageProc::kRead).size(), 2u);
  EXPECT_EQ(Requests(4, StorageProc::kRead).size(), 1u) << "the second attempt needs no code stripe";
  EXPECT_EQ(state().ShortStateString().find('O'), std::string::npos);

  sleeps_.clear();
  for (const int32_t stripe : {1, 2, 3}) {
    StorageFault unreadable = StorageFault::Error(pbrpc::ENTITY_UNREADABLE, "bad sectors");
    unreadable.proc_id = StorageProc::kRead;
    unreadable.count = -1;
    coded_.cluster().StripeDevice(stripe).AddFault(unreadable);
  }
  ScopedRpcRetryMode interactive(kInteractive, true);
  CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(1));
  try {
    holder.row()->PreloadBlockRows(row_bytes(), 0, 0);
    ADD_FAILURE() << "preloaded";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EIO);
  }
  // Four attempts, with waits of 1, 1.5 and 2.25 s, slept a whole second
  // at a time.
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1, 1, 1, 1}));
  for (const int32_t stripe : {1, 2, 3}) EXPECT_TRUE(state().IsStripeOutdated(stripe)) << stripe;
}

struct FullRowCase {
  int32_t k;
  int32_t m;
  int64_t object_size;
};

class CodingRowFullRowTest : public CodingRowTest, public ::testing::WithParamInterface<FullRowCase> {
 protected:
  CodingRowFullRowTest()
      : CodingRowTest({.data_stripes = GetParam().k, .code_stripes = GetParam().m,
                       .object_size = GetParam().object_size, .rows = 2}) {}
};

// A row written whole through the row manager and written back: every
// stripe holds its object under the new object commit id, the parity is
// ISA-L's of the written bytes, and the row is gone; once flushed, every
// stripe is committed.
TEST_P(CodingRowFullRowTest, TheStoredParityIsTheEncodeOfTheWrittenBytes) {
  const std::vector<std::string> data = DataObjects(RowPattern(row_bytes(), 3));
  const int64_t created = file_definitions::created_coding_rows.Value();
  EXPECT_EQ(state().GetCommitIdToWriteBack(1), 1);
  WriteRowAndWriteBack(1, data);
  // The row's own write-back (started when its holder let go of a whole
  // row) and the synchronous one race for the row; only the former starts
  // the flush-and-commit. A flush commits what is still due either way.
  coded_.segment().async_flush_and_commits_in_flight().WaitForNoReferences();
  coded_.segment().Flush();
  ExpectParityOf(1, data);
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
    const auto writes = Requests(stripe, StorageProc::kWrite);
    ASSERT_EQ(writes.size(), 1u) << stripe;
    EXPECT_EQ(writes[0].request.write_request().write_ec_options().object_commit_id(), 1);
    EXPECT_EQ(writes[0].request.lock_owner_id(), coded_.segment().ec_lease_holder().lock_owner_id());
    EXPECT_EQ(state().GetObjectCommitId(stripe, 1), 1) << stripe;
    const auto stored = coded_.cluster().store().Describe(coded_.cluster().StripeFileId(stripe));
    EXPECT_FALSE(stored->ec_dirty) << stripe;
    EXPECT_EQ(stored->ec_commit_id, 1) << stripe;
  }
  EXPECT_EQ(file_definitions::created_coding_rows.Value() - created, 1);
  EXPECT_FALSE(rows().HasCodingRows());
  EXPECT_FALSE(state().NeedsCommit());
  EXPECT_EQ(state().GetCurrentCommitId(), 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CodingRowFullRowTest,
                         // The 1 MiB row is encoded by several threads.
                         ::testing::Values(FullRowCase{4, 2, 64 * 1024}, FullRowCase{8, 3, 64 * 1024},
                                           FullRowCase{8, 3, 1024 * 1024}),
                         [](const ::testing::TestParamInfo<FullRowCase>& info) {
                           return std::to_string(info.param.k) + "plus" + std::to_string(info.param.m) + "Of" +
                                  std::to_string(info.param.object_size / 1024) + "KiB";
                         });

// A row without write marks encodes nothing, yet the code objects' writes
// count up to the end of block row 0; the data stripes' sizes stay.
TEST_F(CodingRowTest, ARowWithoutWriteMarksEncodesNothing) {
  const int64_t encoded_before = HistogramSamples(file_definitions::ec_encode_latency_histo);
  CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(1));
  holder.row()->Encode(CodingRow::kEncodeAllStripes);
  EXPECT_EQ(HistogramSamples(file_definitions::ec_encode_latency_histo) - encoded_before, 1);
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
    const int64_t size = coded_.segment().stripe_cache(stripe)->GetCurrentLocalFileSize().logical_size_in_bytes();
    EXPECT_EQ(size, stripe < k() ? 0 : settings_.object_size + kRowBlock) << stripe;
  }
}

// A block that the row's object does not hold enters the encode as zeros;
// stripes that hold nothing to write send nothing.
TEST_F(CodingRowTest, AbsentBlocksAreEncodedAsZeros) {
  const std::string block = RowPattern(kRowBlock, 4);
  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
    WriteBlock(&holder, 0, 0, block);
  }
  rows().SyncEncodeAll();
  std::vector<std::string> data(4, std::string(kRowBlock, '\0'));
  data[0] = block;
  const std::vector<std::string> parity = IsalParity(data, 2);
  for (int32_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(coded_.StoredObject(4 + j, 0).substr(0, kRowBlock) == parity[static_cast<size_t>(j)]) << j;
    EXPECT_EQ(Requests(4 + j, StorageProc::kWrite).size(), 1u);
  }
  for (const int32_t stripe : {1, 2, 3}) {
    EXPECT_TRUE(Requests(stripe, StorageProc::kWrite).empty()) << stripe;
    EXPECT_TRUE(Requests(stripe, StorageProc::kUpdateEcObjectCommitId).empty()) << stripe;
  }
}

class CodingRowEncryptedTest : public CodingRowTest {
 protected:
  CodingRowEncryptedTest() : CodingRowTest({.encrypted = true}) {}
};

// On an encrypted file a block that the row's objects do not hold enters
// the encode as encrypted zeros under that block's own tweak, or, in the
// legacy form, the tweak of object 0: the stored parity is ISA-L's of the
// stored data block and those padding blocks.
TEST_F(CodingRowEncryptedTest, AbsentBlocksAreEncodedAsEncryptedZeros) {
  const std::string plain = RowPattern(kRowBlock, 13);
  OpenSslAesCrypt crypt(testing_support::TestSegmentKeySource::Key(), pbrpc::AES_XTS_128);
  const std::string zeros(kRowBlock, '\0');
  struct Case {
    int64_t row;
    bool legacy;
    int64_t tweak_object;
  };
  for (const Case& c : {Case{1, false, 1}, Case{2, true, 0}}) {
    SCOPED_TRACE(c.legacy ? "legacy" : "current");
    ScopedTunable form("ec.encode_with_legacy_zero_block_encryption", c.legacy ? "true" : "false");
    {
      CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(c.row));
      WriteBlock(&holder, 0, 0, plain);
    }
    rows().SyncEncodeAll();
    const std::string stored = coded_.StoredObject(0, c.row).substr(0, kRowBlock);
    EXPECT_FALSE(stored == plain) << "stored in the clear";
    std::string padding(kRowBlock, '\0');
    crypt.Encrypt(XtsBlockNumber(c.tweak_object, settings_.object_size, kRowBlock, 0), padding.data(), zeros.data(),
                  kRowBlock);
    const std::vector<std::string> parity = IsalParity({stored, padding, padding, padding}, m());
    for (int32_t j = 0; j < m(); ++j) {
      EXPECT_TRUE(coded_.StoredObject(k() + j, c.row).substr(0, kRowBlock) == parity[static_cast<size_t>(j)]) << j;
    }
  }
}

// A partial overwrite of a stored row that a plain write-back replaces (an
// earlier writer's uncommitted row, found at open): the changed stripe and
// the parity are written under the next object commit id, and each clean
// data stripe only gets that id; the parity matches the row as it now is,
// with the other stripes' blocks read back from storage.
TEST_F(CodingRowTest, CleanStripesOnlyGetTheNewObjectCommitId) {
  std::vector<std::string> data = DataObjects(RowPattern(row_bytes(), 5));
  WriteRowAndWriteBack(0, data);
  lease_.reset();
  coded_.Reopen();
  lease_.emplace(coded_.AcquireLease(true));
  ClearRequests();
  ScopedTunable plain("ec_enable_fast_overwrites", "false");
  ASSERT_FALSE(state().NeedsInPlaceUpdates(0));
  const std::string block = RowPattern(kRowBlock, 6);
  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
    holder.row()->LoadBlockRowsIfRequired(row_bytes(), Range(2 * 16384, 100));
    WriteBlock(&holder, 0, 2, block);
  }
  rows().SyncEncodeAll();
  data[0].replace(2 * kRowBlock, kRowBlock, block);
  ExpectParityOf(0, data);
  for (const int32_t stripe : {0, 4, 5}) {
    const auto writes = Requests(stripe, StorageProc::kWrite);
    ASSERT_EQ(writes.size(), 1u) << stripe;
    EXPECT_EQ(writes[0].request.write_request().write_ec_options().object_commit_id(), 2);
  }
  for (const int32_t stripe : {1, 2, 3}) {
    EXPECT_TRUE(Requests(stripe, StorageProc::kWrite).empty()) << stripe;
    const auto updates = Requests(stripe, StorageProc::kUpdateEcObjectCommitId);
    ASSERT_EQ(updates.size(), 1u) << stripe;
    EXPECT_EQ(updates[0].request.update_ec_object_commit_id_request().expected_object_commit_id(), 1);
    EXPECT_EQ(updates[0].request.update_ec_object_commit_id_request().new_object_commit_id(), 2);
    EXPECT_EQ(state().GetObjectCommitId(stripe, 0), 2);
  }
}

// With fast overwrites, a row written since the last commit is updated in
// place: each dirty data stripe in turn, with the parity, under
// consecutive object commit ids, the lower for the lower stripe; the
// stored row is consistent after each step and at the end.
TEST_F(CodingRowTest, InPlaceWriteBackGoesOneStripeAtATime) {
  std::vector<std::string> data = DataObjects(RowPattern(row_bytes(), 7));
  WriteRowAndWriteBack(0, data);
  ClearRequests();
  ASSERT_TRUE(state().NeedsInPlaceUpdates(0));
  const std::string block1 = RowPattern(kRowBlock, 8);
  const std::string block3 = RowPattern(kRowBlock, 9);
  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
    holder.row()->LoadBlockRowsIfRequired(row_bytes(), Range(4 * 16384, 16384));
    for (const int32_t stripe : {3, 1}) {
      holder.row()->object(stripe)->CreateSnapshotOfBlock(4);
      WriteBlock(&holder, stripe, 4, stripe == 1 ? block1 : block3);
    }
  }
  rows().SyncEncodeAll();
  const auto first_writes = Requests(1, StorageProc::kWrite);
  const auto second_writes = Requests(3, StorageProc::kWrite);
  ASSERT_EQ(first_writes.size(), 1u);
  ASSERT_EQ(second_writes.size(), 1u);
  EXPECT_EQ(first_writes[0].request.write_request().write_ec_options().object_commit_id(), 2);
  EXPECT_EQ(second_writes[0].request.write_request().write_ec_options().object_commit_id(), 3);
  for (const int32_t code : {4, 5}) {
    const auto writes = Requests(code, StorageProc::kWrite);
    ASSERT_EQ(writes.size(), 2u) << code;
    EXPECT_EQ(writes[0].request.write_request().write_ec_options().object_commit_id(), 2);
    EXPECT_EQ(writes[1].request.write_request().write_ec_options().object_commit_id(), 3);
  }
  // Stripes 0 and 2 only move their ids, twice.
  for (const int32_t stripe : {0, 2}) {
    EXPECT_TRUE(Requests(stripe, StorageProc::kWrite).empty());
    EXPECT_EQ(Requests(stripe, StorageProc::kUpdateEcObjectCommitId).size(), 2u);
  }
  data[1].replace(4 * kRowBlock, kRowBlock, block1);
  data[3].replace(4 * kRowBlock, kRowBlock, block3);
  ExpectParityOf(0, data);
  for (int32_t stripe = 0; stripe < 6; ++stripe) EXPECT_EQ(state().GetObjectCommitId(stripe, 0), 3) << stripe;
}

// A stripe whose write fails for good while the others succeed: the
// write-back succeeds without it, the stripe is OUTDATED, and the row is
// clean and gone.
TEST_F(CodingRowTest, AStripeFailingInsideASuccessfulWriteback) {
  StorageFault fault = StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "someone else");
  fault.proc_id = StorageProc::kWrite;
  coded_.cluster().StripeDevice(2).AddFault(fault);
  WriteRowAndWriteBack(0, DataObjects(RowPattern(row_bytes(), 10)));
  EXPECT_TRUE(state().IsStripeOutdated(2));
  EXPECT_EQ(state().GetObjectCommitId(2, 0), 0);
  EXPECT_EQ(state().GetObjectCommitId(3, 0), 1);
  EXPECT_FALSE(rows().HasCodingRows());
}

// Row work never waits for the segment's state_mutex_: with another thread
// holding it, a write-back finishes and a preload whose stripes fail skips
// its refresh and retries.
TEST_F(CodingRowTest, RowWorkDoesNotWaitForTheStateMutex) {
  WriteRowAndWriteBack(0, DataObjects(RowPattern(row_bytes(), 11)));
  std::promise<void> held;
  std::promise<void> done;
  WatchedThread state_user([&] {
    MutexLock lock(&coded_.segment().state_mutex());
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  for (const int32_t stripe : {0, 1, 4}) {
    StorageFault fault = StorageFault::Error(pbrpc::IO_ERROR, "device hiccup");
    fault.proc_id = StorageProc::kRead;
    coded_.cluster().StripeDevice(stripe).AddFault(fault);
  }
  WatchedThread writer([&] {
    {
      CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
      holder.row()->LoadBlockRowsIfRequired(row_bytes(), Range(0, 100));
      WriteBlock(&holder, 0, 0, RowPattern(kRowBlock, 12));
    }
    rows().SyncEncodeAll();
  });
  writer.Join();
  done.set_value();
  state_user.Join();
  EXPECT_EQ(state().GetObjectCommitId(0, 0), 2);
}

// The diagnostics name stripes, addresses and checksums, never bytes.
TEST(EcEncodeMemoryHolderTest, DiagnosticsLogChecksumsNotBytes) {
  std::string blocks[3] = {std::string(64, 'x'), std::string(64, 'y'), std::string(64, 'z')};
  EcEncodeMemoryHolder holder("vol:ec", 2, 1, 7);
  for (int32_t stripe = 0; stripe < 3; ++stripe) holder.SetData(stripe, blocks[stripe].data());
  EXPECT_EQ(holder.GetData(2), blocks[2].data());
  EXPECT_EQ(holder.GetDataPointers()[1], reinterpret_cast<uint8_t*>(blocks[1].data()));
  EXPECT_EQ(holder.GetParityPointers()[0], reinterpret_cast<uint8_t*>(blocks[2].data()));
  ScopedLogCapture log;
  holder.LogBlockChecksums("recovered", 16);
  holder.LogBlockBytes("stored", 16);
  const std::string crc = std::to_string(ComputeCrc32c(blocks[1].data(), 16));
  EXPECT_TRUE(log.Contains("recovered 7 [0 | "));
  EXPECT_TRUE(log.Contains("[1 | "));
  EXPECT_EQ(log.Count(crc), 2);
  EXPECT_FALSE(log.Contains("xxxx"));
  EXPECT_FALSE(log.Contains("120 120"));  // 'x' as numbers
}

TEST(EcEncodeMemoryHolderDeathTest, NullAndUnsetBlocksAreFatal) {
  EcEncodeMemoryHolder holder("vol:ec", 2, 1, 0);
  EXPECT_DEATH(holder.SetData(0, nullptr), "ptr != nullptr vol:ec 0");
  EXPECT_DEATH(holder.GetData(2), "parity_\\[stripe_no - num_data_\\] != nullptr vol:ec 2");
}

// --- Row repair ----------------------------------------------------------------

class CodingRowRepairTest : public CodingRowTest {
 protected:
  // Row 0 stored while `missed` failed its write for good: the stripe is
  // OUTDATED without the row's object commit id and holds nothing of it.
  std::vector<std::string> StoreRowWithout(int32_t missed, int seed) {
    StorageFault fault = StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "someone else");
    fault.proc_id = StorageProc::kWrite;
    coded_.cluster().StripeDevice(missed).AddFault(fault);
    std::vector<std::string> data = DataObjects(RowPattern(row_bytes(), seed));
    StoreRow(0, data);
    EXPECT_TRUE(state().IsStripeOutdated(missed));
    EXPECT_EQ(state().GetObjectCommitId(missed, 0), 0);
    ClearRequests();
    return data;
  }
  void FailNextWrite(int32_t stripe) {
    StorageFault fault = StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "someone else");
    fault.proc_id = StorageProc::kWrite;
    coded_.cluster().StripeDevice(stripe).AddFault(fault);
  }
  size_t RequestsTo(int32_t stripe) { return coded_.cluster().StripeDevice(stripe).requests().size(); }
};

// The stripe that missed the write gets the row's data back: loaded from
// the five others (of which stripe 0 is recomputed too and compared),
// written with repair overwrite under the given id, recorded in the state.
TEST_F(CodingRowRepairTest, RecoverRowRewritesAStripeThatMissedTheWrite) {
  const std::vector<std::string> data = StoreRowWithout(2, 21);
  const int64_t samples = HistogramSamples(file_definitions::recover_coding_row_time_histo);
  const int64_t recoveries = file_definitions::recover_row_count.Value();
  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
    EXPECT_TRUE(holder.row()->RecoverRow({2}, {2}, row_bytes(), 1).empty());
  }
  ExpectParityOf(0, data);
  EXPECT_EQ(state().GetObjectCommitId(2, 0), 1);
  EXPECT_EQ(HistogramSamples(file_definitions::recover_coding_row_time_histo) - samples, 1);
  // The row and its block recovery.
  EXPECT_EQ(file_definitions::recover_row_count.Value() - recoveries, 2);
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
    const auto writes = Requests(stripe, StorageProc::kWrite);
    if (stripe != 2) {
      EXPECT_TRUE(writes.empty()) << stripe;
      EXPECT_FALSE(Requests(stripe, StorageProc::kRead).empty()) << stripe;
      continue;
    }
    EXPECT_TRUE(Requests(stripe, StorageProc::kRead).empty());
    ASSERT_EQ(writes.size(), 1u);
    const osd::WriteEcOptions& options = writes[0].request.write_request().write_ec_options();
    EXPECT_TRUE(options.repair_overwrite());
    EXPECT_EQ(options.object_commit_id(), 1);
    EXPECT_EQ(writes[0].request.lock_owner_id(), coded_.segment().ec_lease_holder().lock_owner_id());
  }
}

// The stripes the erasures are filled up with are checked against what was
// loaded: a stripe delivering a flipped byte stops the repair before
// anything is written.
TEST_F(CodingRowRepairTest, RepairVerifiesTheFillStripes) {
  StoreRowWithout(2, 22);
  StorageFault corrupt;
  corrupt.kind = StorageFault::Kind::kCorruptPayload;
  corrupt.proc_id = StorageProc::kRead;
  coded_.cluster().StripeDevice(0).AddFault(corrupt);
  CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
  try {
    holder.row()->RecoverRow({2}, {2}, row_bytes(), 1);
    ADD_FAILURE() << "no inconsistency found";
  } catch (const EcErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EPERM);
    EXPECT_EQ(error.ec_error(), EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
  }
  EXPECT_TRUE(Requests(2, StorageProc::kWrite).empty());
  EXPECT_EQ(state().GetObjectCommitId(2, 0), 0);
}

// A failed write-back of a must-repair stripe throws: EAGAIN while the
// stripe may come back, EPERM once it is LOST.
class CodingRowMustRepairTest : public CodingRowRepairTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CodingRowMustRepairTest, AFailedWriteBackOfAMustRepairStripeThrows) {
  const bool lost = GetParam();
  StoreRowWithout(2, 23);
  if (lost) state().MarkLost(2);
  FailNextWrite(2);
  CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
  try {
    holder.row()->RecoverRow({2}, {2}, row_bytes(), 1);
    ADD_FAILURE() << "no failure";
  } catch (const EcErrorException& error) {
    EXPECT_EQ(error.posix_errno(), lost ? EPERM : EAGAIN);
    EXPECT_EQ(error.ec_error(), EcErrorException::INCOMPLETE_REPAIR);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Not all of the requested stripes (2) repaired on row 0"));
  }
  EXPECT_FALSE(holder.row()->object(2)->UpdateDirtyFlag());
  EXPECT_EQ(state().GetObjectCommitId(2, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Health, CodingRowMustRepairTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Lost" : "Outdated"; });

// A failure outside the must-repair list is only returned, and the
// stripe's repaired data leaves the cache.
TEST_F(CodingRowRepairTest, FailuresOutsideTheMustRepairListAreReturned) {
  const std::vector<std::string> data = StoreRowWithout(2, 24);
  FailNextWrite(3);
  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
    EXPECT_EQ(holder.row()->RecoverRow({2, 3}, {2}, row_bytes(), 1), (vl::vector<int>{3}));
    CachedObject* dropped = holder.row()->object(3);
    EXPECT_FALSE(dropped->UpdateDirtyFlag());
    EXPECT_FALSE(dropped->IsBlockPresent(0));
  }
  EXPECT_TRUE(coded_.StoredObject(2, 0) == data[2]);
  EXPECT_TRUE(coded_.StoredObject(3, 0) == data[3]);
  EXPECT_EQ(state().GetObjectCommitId(2, 0), 1);
}

// Rows without the file's data repair nothing and send nothing: a row the
// file does not reach (no abort), and a stripe that holds no data in the
// row.  An object deleted on a stripe ends the repair with ENOENT.
TEST_F(CodingRowRepairTest, RowsWithoutDataAndDeletedObjects) {
  StoreRowWithout(2, 25);
  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(3));
    EXPECT_TRUE(holder.row()->RecoverRow({2}, {2}, row_bytes(), 1).empty());
    EXPECT_TRUE(holder.row()->GetBytesOnBlockRows(row_bytes()).block_rows.empty());
  }
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) EXPECT_EQ(RequestsTo(stripe), 0u) << stripe;

  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(1));
    WriteBlock(&holder, 0, 0, RowPattern(100, 3));
  }
  rows().SyncEncodeAll();
  coded_.segment().DiscardCaches();
  ClearRequests();
  const int64_t file_size = row_bytes() + 100;
  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(1));
    const CodingRow::BlockRowBytes layout = holder.row()->GetBytesOnBlockRows(file_size);
    EXPECT_EQ(layout.row_bytes, 100);
    ASSERT_EQ(layout.block_rows.size(), 1u);
    EXPECT_EQ(layout.block_rows[0], (vl::vector<int64_t>{100, 0, 0, 0, kRowBlock, kRowBlock}));
    EXPECT_TRUE(holder.row()->RecoverRow({3}, {3}, file_size, 2).empty());
  }
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
    EXPECT_TRUE(Requests(stripe, StorageProc::kWrite).empty()) << stripe;
  }

  coded_.segment().DiscardCaches();
  StorageFault gone = StorageFault::Error(pbrpc::ERRNO, "No such file", ENOENT);
  gone.proc_id = StorageProc::kRead;
  coded_.cluster().StripeDevice(5).AddFault(gone);
  CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
  try {
    holder.row()->RecoverRow({2}, {2}, row_bytes(), 1);
    ADD_FAILURE() << "no failure";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), ENOENT);
    EXPECT_THAT(error.what(), ::testing::HasSubstr(" has been deleted"));
  }
}

// A restore of more stripes than the code recomputes: stripes 0-2 hold the
// row at the restore's id, 3-5 an older one, and stripe 3 delivers other
// bytes than it should.  The single-stripe candidates are tried in order:
// {3} makes 4 and 5 disagree and is rejected, {4} reproduces 5 and wins, so
// 3 and 5 are recomputed from 0, 1, 2 and 4, and all three are written
// with the new id.
TEST_F(CodingRowRepairTest, ARestoreBeyondTheCodeDecidesByMajority) {
  using testing_support::Healthy;
  const std::vector<std::string> data = DataObjects(RowPattern(row_bytes(), 31));
  StoreRow(0, data);
  for (int32_t stripe = 0; stripe < 3; ++stripe) {
    coded_.cluster().store().SetObjectCommitId(coded_.cluster().StripeFileId(stripe), 0, 2);
  }
  coded_.SetState({Healthy(1, {2}), Healthy(1, {2}), Healthy(1, {2}), Healthy(1, {1}), Healthy(1, {1}),
                   Healthy(1, {1})});
  StorageFault corrupt;
  corrupt.kind = StorageFault::Kind::kCorruptPayload;
  corrupt.proc_id = StorageProc::kRead;
  coded_.cluster().StripeDevice(3).AddFault(corrupt);
  ClearRequests();
  {
    CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
    EXPECT_TRUE(holder.row()->RestoreRow({3, 4, 5}, {3, 4, 5}, row_bytes(), 2).empty());
  }
  ExpectParityOf(0, data);
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
    EXPECT_EQ(state().GetObjectCommitId(stripe, 0), 2) << stripe;
    EXPECT_EQ(Requests(stripe, StorageProc::kWrite).size(), stripe >= 3 ? 1u : 0u) << stripe;
  }
}

// The majority search refuses more than one unavailable stripe before it
// reads anything, and has nothing to decide when no stripe is older.
TEST_F(CodingRowRepairTest, TheMajoritySearchRefusesAndSkips) {
  StoreRow(0, DataObjects(RowPattern(row_bytes(), 32)));
  ClearRequests();
  CodingRowHolder holder = rows().GetOrCreateLockedCodingRow(coded_.Request(0));
  try {
    holder.row()->RebuildRow(2, row_bytes(), {3}, {4, 5});
    ADD_FAILURE() << "two unavailable stripes accepted";
  } catch (const EcErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EAGAIN);
    EXPECT_EQ(error.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    EXPECT_STREQ(error.what(), "Cannot restore row as too many stripes are unavailable");
  }
  state().MarkLost(4);
  state().MarkLost(5);
  try {
    holder.row()->RebuildRow(2, row_bytes(), {3}, {4, 5});
    ADD_FAILURE() << "two lost stripes accepted";
  } catch (const EcErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EPERM);
  }
  EXPECT_TRUE(holder.row()->RebuildRow(1, row_bytes(), {3}, {}).empty());
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) EXPECT_EQ(RequestsTo(stripe), 0u) << stripe;
}

// The effective erasures: the stripes to repair and then every unavailable
// one; beyond m they are refused, as lost (EIO) when the UNKNOWN stripes do
// not explain the excess, else as unreachable (EAGAIN).
TEST(CodingRowErasuresTest, EffectiveErasuresAndTheirLimit) {
  using testing_support::Healthy;
  using testing_support::Lost;
  using testing_support::Outdated;
  using testing_support::StripeSpec;
  using testing_support::Unknown;
  struct Case {
    const char* name;
    std::vector<StripeSpec> stripes;
    vl::vector<int> to_repair;
    vl::vector<int> erasures;  // empty: refused
    int32_t expected_errno;
    int32_t ec_error;
  };
  const std::vector<Case> cases = {
      {"one more unavailable",
       {Healthy(1), Healthy(1), Outdated(0), Healthy(1), Unknown(), Healthy(1)}, {2}, {2, 4}, 0, 0},
      {"the only unknown stripe makes the excess",
       {Healthy(1), Healthy(1), Outdated(0), Healthy(1), Unknown(), Outdated(0)}, {2}, {}, EAGAIN,
       EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE},
      {"outdated and lost stripes",
       {Healthy(1), Healthy(1), Outdated(0), Healthy(1), Outdated(0), Lost()}, {2}, {}, EIO,
       EcErrorException::TOO_MANY_STRIPES_LOST},
      {"more stripes to repair than m",
       {Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1), Healthy(1)}, {0, 1, 2}, {}, EIO,
       EcErrorException::TOO_MANY_STRIPES_LOST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodedSegmentCluster coded;
    coded.SetState(c.stripes);
    CodingRowHolder holder = coded.rows().GetOrCreateLockedCodingRow(coded.Request(0));
    if (!c.erasures.empty()) {
      EXPECT_EQ(holder.row()->GetEffectiveErasures(c.to_repair), c.erasures);
      continue;
    }
    try {
      holder.row()->GetEffectiveErasures(c.to_repair);
      ADD_FAILURE() << "not refused";
    } catch (const EcErrorException& error) {
      EXPECT_EQ(error.posix_errno(), c.expected_errno);
      EXPECT_EQ(error.ec_error(), c.ec_error);
      EXPECT_THAT(error.what(), ::testing::HasSubstr("Aborting RecoverRow of row 0 on file "));
    }
  }
}

}  // namespace
}  // namespace velmora
