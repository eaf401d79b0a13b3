// The consistency check, the encryption conversion and the status of coded
// segments against the storage double: stored blocks changed behind the
// code's back (their CRCs made again, so only the check finds them) are
// named and rebuilt, the outcomes without corruption follow the stripes'
// regeneration marks, an encrypted parity block stored as padding beside
// data is rebuilt, the first-access check disables a corrupt stripe, a
// check finishes while writers run, legacy encrypted zero blocks are
// rewritten, and the status record and state document answer from the
// stripes.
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
#include <thread>
#include <vector>

#include "base/json.h"

#include "base/exceptions.h"
#include "cache/object_cache_io.h"
#include "ec/ec_retry_wait.h"
#include "file/coded_segment.h"
#include "file/coded_segment_test_support.h"
#include "file/file_definitions.h"
#include "io/read_result.h"
#include "net/global_buffer_pool.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "threads/mutex.h"

namespace velmora {
namespace {

using testcluster::StorageProc;
using testing_support::CodedSegmentCluster;
using testing_support::CodedSegmentSettings;
using testing_support::Healthy;
using testing_support::ExpectStoredAsEncoded;
using testing_support::Outdated;
using testing_support::ScopedTunable;
using testing_support::StripeSpec;
using ::testing::HasSubstr;

constexpr int32_t kCcK = 4;
constexpr int32_t kCcM = 2;
constexpr int32_t kCcStripes = kCcK + kCcM;
constexpr int64_t kCcObject = 64 * 1024;
constexpr int32_t kCcBlock = 4096;
constexpr int64_t kCcRow = kCcK * kCcObject;
// A time stamp after the install time stamp's default.
constexpr int64_t kCcRecentFile = 1700000000;

void CcSkipCheckSleep(int64_t /*seconds*/) {}

std::string CcCheckPattern(int64_t size, int seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((i * 31 + seed * 17 + i / 4099) & 0xff);
  }
  return bytes;
}

// One stored block changed: (stripe, row, block).
struct CcCorruption {
  int32_t stripe;
  int64_t row;
  int32_t block;
};

struct CcCheckOutcome {
  int32_t code = -1;
  int32_t posix_errno = 0;
  std::string text;
};

std::vector<int64_t> CcVersions(std::initializer_list<int64_t> regenerated = {}) {
  std::vector<int64_t> versions(kCcStripes, 1);
  for (const int64_t stripe : regenerated) versions[static_cast<size_t>(stripe)] = 2;
  return versions;
}

class CodedSegmentCheckTest : public ::testing::Test {
 protected:
  CodedSegmentCheckTest() { previous_sleep_ = SetEcSleepFunction(&CcSkipCheckSleep); }
  ~CodedSegmentCheckTest() override {
    coded_.reset();
    SetEcSleepFunction(previous_sleep_);
  }

  void Open(bool encrypted = false, int32_t k = kCcK, int32_t m = kCcM) {
    CodedSegmentSettings settings;
    settings.data_stripes = k;
    settings.code_stripes = m;
    settings.object_size = kCcObject;
    settings.block_size = kCcBlock;
    settings.own_buffer_pool = false;
    settings.encrypted = encrypted;
    settings.file_size_retriever = [this](pbrpc::OSDWriteResponse* size) {
      size->set_size_in_bytes(metadata_size_.load());
      size->set_truncate_epoch(0);
    };
    coded_.emplace(settings);
    segment().SetFileHasJustBeenCreated();
  }

  CodedSegment& segment() { return coded_->segment(); }
  EcStateHolder& state() { return segment().ec_state_holder(); }
  testcluster::StorageStore& store() { return coded_->cluster().store(); }
  testcluster::StorageDevice& device(int32_t stripe) { return coded_->cluster().StripeDevice(stripe); }
  std::string StripeFile(int32_t stripe) { return coded_->cluster().StripeFileId(stripe); }
  int AllRequests(uint32_t proc) {
    int count = 0;
    for (int32_t stripe = 0; stripe < kCcStripes; ++stripe) {
      for (const auto& recorded : device(stripe).requests()) count += recorded.proc_id == proc ? 1 : 0;
    }
    return count;
  }
  void ClearRequests() {
    for (int32_t stripe = 0; stripe < coded_->total_stripes(); ++stripe) device(stripe).ClearRequests();
  }

  void Write(const std::string& data, int64_t at = 0) {
    for (int64_t done = 0; done < static_cast<int64_t>(data.size());) {
      const int64_t position = at + done;
      const int64_t in_object = position % kCcObject;
      const int64_t size = std::min({int64_t{100'000}, kCcObject - in_object, static_cast<int64_t>(data.size()) - done});
      segment().Write(position / kCcObject, Range(in_object, size), data.data() + done, false, false, {}, false,
                      std::nullopt, AccessPattern::Sequential);
      done += size;
    }
  }
  void WriteAndFlush(const std::string& data) {
    Write(data);
    segment().Flush();
    metadata_size_.store(static_cast<int64_t>(data.size()));
  }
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
      const int64_t in_object = at % kCcObject;
      const int64_t length = std::min(kCcObject - in_object, size - done);
      ReadResultView view(collector.view(), done, length);
      segment().Read(at / kCcObject, Range(in_object, length), &view, false, {}, AccessPattern::Sequential, nullptr);
      done += length;
    }
    return out;
  }
  // Flips every byte of one stored block and makes its CRC again.
  void Corrupt(const CcCorruption& corruption) {
    std::string bytes = store().ReadBytes(StripeFile(corruption.stripe),
                                          corruption.row * kCcObject + int64_t{corruption.block} * kCcBlock, kCcBlock);
    ASSERT_FALSE(bytes.empty());
    for (char& byte : bytes) byte = static_cast<char>(~byte);
    store().ReplaceBlock(StripeFile(corruption.stripe), corruption.row, corruption.block, bytes);
  }
  CcCheckOutcome Check(const std::vector<int64_t>& versions, int64_t timestamp_s = kCcRecentFile) {
    CcCheckOutcome outcome;
    try {
      segment().CheckConsistencyAndRepair(timestamp_s, vl::vector<int64_t>(versions.begin(), versions.end()));
      ADD_FAILURE() << "the check returned";
    } catch (const EcErrorException& error) {
      outcome.code = error.ec_error();
      outcome.posix_errno = error.posix_errno();
      outcome.text = error.what();
    }
    return outcome;
  }
  void ExpectStored(const std::string& data) { ExpectStoredAsEncoded(*coded_, data); }
  // The stripes of `stripes` say they regenerate truncate-zero, the others
  // that they do not (a stripe that says nothing counts as regenerating).
  void MarkRegeneratingTruncateZero(const std::vector<int32_t>& stripes) {
    for (int32_t stripe = 0; stripe < kCcStripes; ++stripe) {
      const auto stored = store().Describe(StripeFile(stripe));
      ASSERT_TRUE(stored.has_value());
      osd::EcState ec_state = stored->AnsweredEcState();
      ec_state.set_regenerate_truncate_zero(std::find(stripes.begin(), stripes.end(), stripe) != stripes.end());
      store().SetEcState(StripeFile(stripe), ec_state);
    }
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  std::atomic<int64_t> metadata_size_{0};
  EcSleepFunction previous_sleep_ = nullptr;
  std::optional<CodedSegmentCluster> coded_;
};

struct CcCorruptionCase {
  const char* name;
  std::vector<CcCorruption> corruptions;
  int32_t code;
  const char* text;
  // The counters that move: repaired, unable to repair.
  int64_t repaired;
  int64_t unable;
};

// Corrupt blocks on one or more stripes of a three-row file: up to m
// corrupt stripes (in different rows) are found, named and rebuilt so that
// storage holds the code of the data again; more than m, or two in one row
// of a 4+2 file, cannot be explained and end as inconsistent.
TEST_F(CodedSegmentCheckTest, CorruptStripesAreNamedAndRebuiltUpToTheCodesLimit) {
  const CcCorruptionCase cases[] = {
      {"one data stripe", {{2, 1, 3}}, EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
       "EC consistency check repaired vol:ec#0 successfully. Inconsistent stripes: 2.", 1, 0},
      {"one parity stripe", {{5, 0, 0}}, EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
       "EC consistency check repaired vol:ec#0 successfully. Inconsistent stripes: 5.", 1, 0},
      {"two stripes in two rows", {{0, 0, 7}, {4, 2, 1}}, EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
       "EC consistency check repaired vol:ec#0 successfully. Inconsistent stripes: 0,4.", 1, 0},
      {"three stripes", {{0, 0, 1}, {1, 1, 1}, {3, 2, 1}}, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
       "EC consistency check of vol:ec#0 failed. Inconsistent stripes: 0,1,3. File needs manual inspection. ", 0, 1},
      {"two stripes in one row", {{1, 1, 2}, {3, 1, 2}}, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
       "CheckRow of row 1 on file vol:ec has too many corrupt stripes . The file cannot be restored. ", 0, 0},
  };
  const std::string data = CcCheckPattern(3 * kCcRow, 3);
  for (const CcCorruptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    WriteAndFlush(data);
    for (const CcCorruption& corruption : c.corruptions) Corrupt(corruption);
    const int64_t executed = file_definitions::consistency_checks_executed.Value();
    const int64_t detected = file_definitions::consistency_checks_inconsistency_detected.Value();
    const int64_t repaired = file_definitions::consistency_checks_repaired.Value();
    const int64_t unable = file_definitions::consistency_checks_unable_to_repair.Value();

    const CcCheckOutcome outcome = Check(CcVersions());
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    EXPECT_EQ(outcome.posix_errno, 9999);
    EXPECT_THAT(outcome.text, HasSubstr(c.text));
    EXPECT_EQ(file_definitions::consistency_checks_executed.Value() - executed, 1);
    EXPECT_EQ(file_definitions::consistency_checks_inconsistency_detected.Value() - detected, c.repaired + c.unable);
    EXPECT_EQ(file_definitions::consistency_checks_repaired.Value() - repaired, c.repaired);
    EXPECT_EQ(file_definitions::consistency_checks_unable_to_repair.Value() - unable, c.unable);
    if (c.repaired > 0) {
      ExpectStored(data);
      // A second check finds nothing.
      EXPECT_EQ(Check(CcVersions()).code, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
    }
    coded_.reset();
  }
}

struct CcOutcomeCase {
  const char* name;
  std::vector<int64_t> versions;
  std::vector<int32_t> truncate_zero;
  // Written and flushed this many times (the segment commit id).
  int32_t commits;
  int64_t timestamp_s;
  int32_t code;
  const char* text;
};

// A consistent segment: the outcome follows how many stripes were
// regenerated (replica-set version above 1) and regenerate truncate-zero,
// the segment commit id and the file's time stamp.
TEST_F(CodedSegmentCheckTest, TheOutcomeOfAConsistentSegmentFollowsItsRegeneration) {
  const CcOutcomeCase cases[] = {
      {"not regenerated", CcVersions(), {}, 1, kCcRecentFile, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
       "File vol:ec#0 was not regenerated. Skipping"},
      {"regenerated without truncate-zero", CcVersions({1, 2}), {}, 1, kCcRecentFile,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED, "was not regenerated. Skipping"},
      {"m regenerated with truncate-zero", CcVersions({1, 4}), {1, 4}, 1, kCcRecentFile,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED, "No inconsistency found for vol:ec#0. Unclear result"},
      {"fewer than m, first commit", CcVersions({2}), {2}, 1, kCcRecentFile,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
       "does not show inconsistency and number of regenerated stripes is less than number of parity stripes"},
      {"fewer than m, older than the install", CcVersions({2}), {2}, 2, 1602115199,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED, "wasn't modified after bug was introduced. Skipping"},
      {"fewer than m, modified since", CcVersions({2}), {2}, 2, 1602115200,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED, "Unclear result"},
  };
  const std::string data = CcCheckPattern(2 * kCcRow + 5000, 4);
  for (const CcOutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    WriteAndFlush(data);
    for (int32_t commit = 1; commit < c.commits; ++commit) {
      Write(data.substr(0, 10'000));
      segment().Flush();
    }
    MarkRegeneratingTruncateZero(c.truncate_zero);
    Reopen(static_cast<int64_t>(data.size()));
    const CcCheckOutcome outcome = Check(c.versions, c.timestamp_s);
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    EXPECT_THAT(outcome.text, HasSubstr(c.text));
    coded_.reset();
  }
}

// The refusals and early ends: an empty segment is skipped but counted; an
// unknown stripe refuses with EAGAIN before anything is read or counted;
// a stripe whose object commit ids stop short of the size while it
// regenerates truncate-zero is incomplete, counted and rebuilt.
TEST_F(CodedSegmentCheckTest, EmptyUnreachableAndIncompleteSegments) {
  {
    Open();
    WriteAndFlush(std::string());
    const int64_t executed = file_definitions::consistency_checks_executed.Value();
    const CcCheckOutcome outcome = Check(CcVersions());
    EXPECT_EQ(outcome.code, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
    EXPECT_EQ(outcome.text, "Skipping consistency check for vol:ec#0 as file is too small");
    EXPECT_EQ(file_definitions::consistency_checks_executed.Value() - executed, 1);
    coded_.reset();
  }
  {
    Open();
    const std::string data = CcCheckPattern(kCcRow, 5);
    WriteAndFlush(data);
    Reopen(kCcRow);
    ClearRequests();
    coded_->cluster().cluster().StopDevice(3 + 1);
    const int64_t executed = file_definitions::consistency_checks_executed.Value();
    const CcCheckOutcome outcome = Check(CcVersions());
    EXPECT_EQ(outcome.posix_errno, EAGAIN) << outcome.text;
    EXPECT_EQ(file_definitions::consistency_checks_executed.Value(), executed);
    for (int32_t stripe = 0; stripe < kCcStripes; ++stripe) {
      if (stripe == 3) continue;
      for (const auto& recorded : device(stripe).requests()) EXPECT_NE(recorded.proc_id, StorageProc::kRead);
    }
    coded_.reset();
  }
  {
    Open();
    const std::string data = CcCheckPattern(3 * kCcRow, 6);
    WriteAndFlush(data);
    // Stripe 1 says it regenerates truncate-zero but knows only one of the
    // three rows.
    auto stored = store().Describe(StripeFile(1));
    ASSERT_TRUE(stored.has_value());
    osd::EcState ec_state = stored->AnsweredEcState();
    ec_state.set_regenerate_truncate_zero(true);
    ec_state.mutable_object_commit_ids()->Truncate(1);
    store().SetEcState(StripeFile(1), ec_state);
    Reopen(3 * kCcRow);
    const int64_t incomplete = file_definitions::consistency_checks_found_incomplete_stripe.Value();
    const CcCheckOutcome outcome = Check(CcVersions());
    EXPECT_EQ(outcome.code, EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED) << outcome.text;
    EXPECT_THAT(outcome.text, HasSubstr("Inconsistent stripes: 1."));
    EXPECT_EQ(file_definitions::consistency_checks_found_incomplete_stripe.Value() - incomplete, 1);
    EXPECT_TRUE(state().IsStripeUpToDate(1));
    EXPECT_EQ(state().GetNumObjectCommitIdsForStripe(1), 3);
    ExpectStored(data);
    coded_.reset();
  }
}

// With stripes OUTDATED the check cannot judge: no more HEALTHY stripes
// than data stripes holding data is undecided (exactly as many already
// are too few), and a row without an up-to-date parity stripe aborts with
// EAGAIN.
TEST_F(CodedSegmentCheckTest, TooFewHealthyStripesCannotBeChecked) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<int32_t> outdated;
    int32_t posix_errno;
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"as many healthy as data stripes", kCcRow, {1, 5}, 9999,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED,
       "EC consistency check of file vol:ec#0 cannot run. Need at least 4 healthy stripes to work. "},
      {"no healthy parity", 6000, {4, 5}, EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
       "Aborting CheckRow of row 0 on file vol:ec Not enough available stripes to execute consistency check. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    WriteAndFlush(CcCheckPattern(c.size, 7));
    std::optional<EcLeaseReference> lease(coded_->AcquireLease());
    std::vector<StripeSpec> specs;
    const int32_t with_data = state().GetNumDataStripesForSize(c.size);
    for (int32_t stripe = 0; stripe < kCcStripes; ++stripe) {
      const bool outdated = std::find(c.outdated.begin(), c.outdated.end(), stripe) != c.outdated.end();
      // A data stripe beyond the data holds no object.
      const std::vector<int64_t> ids = stripe < kCcK && stripe >= with_data ? std::vector<int64_t>{}
                                                                               : std::vector<int64_t>{1};
      specs.push_back(outdated ? Outdated(0) : Healthy(1, ids));
    }
    coded_->SetState(specs);
    CcCheckOutcome outcome;
    try {
      MutexLock state_lock(&segment().state_mutex());
      (void)segment().PerformConsistencyCheck(kCcRecentFile, false, vl::vector<int64_t>(kCcStripes, 1));
      ADD_FAILURE() << "the check returned";
    } catch (const EcErrorException& error) {
      outcome = {error.ec_error(), error.posix_errno(), error.what()};
    }
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    EXPECT_EQ(outcome.posix_errno, c.posix_errno);
    EXPECT_THAT(outcome.text, HasSubstr(c.text));
    lease.reset();
    coded_.reset();
  }
}

// An encrypted row whose parity block is stored as padding beside data:
// no read can recover through it, so the check names the parity stripe and
// the repair stores a real parity block again.
TEST_F(CodedSegmentCheckTest, AnEncryptedPaddingParityBesideDataIsRebuilt) {
  Open(true);
  const std::string data = CcCheckPattern(2 * kCcRow, 8);
  WriteAndFlush(data);
  store().RemoveBlock(StripeFile(4), 1, 2);
  Reopen(2 * kCcRow);

  const CcCheckOutcome outcome = Check(CcVersions());
  EXPECT_EQ(outcome.code, EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED) << outcome.text;
  EXPECT_THAT(outcome.text, HasSubstr("Inconsistent stripes: 4."));
  const auto stored = store().Describe(StripeFile(4));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->objects.at(1).blocks.count(2), 1U);
  EXPECT_EQ(Check(CcVersions()).code, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
  // The data reads back through the rebuilt parity with two data stripes
  // stopped.
  Reopen(2 * kCcRow);
  coded_->cluster().cluster().StopDevice(0 + 1);
  coded_->cluster().cluster().StopDevice(2 + 1);
  EXPECT_TRUE(ReadAt(0, 2 * kCcRow) == data);
}

// With the first-access check on, the first read finds the corrupt stripe,
// disables it (OUTDATED, commit id 0) and reads the right bytes without it.
TEST_F(CodedSegmentCheckTest, TheFirstAccessCheckDisablesACorruptStripe) {
  Open();
  const std::string data = CcCheckPattern(2 * kCcRow, 9);
  WriteAndFlush(data);
  Corrupt({1, 1, 4});
  ScopedTunable first_access("enable_ec_consistency_check_on_first_access", "true");
  Reopen(2 * kCcRow);
  ScopedLogCapture log;
  EXPECT_TRUE(ReadAt(0, 2 * kCcRow) == data);
  EXPECT_TRUE(state().IsStripeOutdated(1));
  bool disabled = false;
  for (const std::string& line : log.lines()) {
    disabled = disabled || line.find("Stripe 1 of vol:ec was found to be inconsistent. Disabling.") != std::string::npos;
  }
  EXPECT_TRUE(disabled);
}

// A check while two writers keep writing (and the row manager writes rows
// back on its own) ends, and what was written reads back.
TEST_F(CodedSegmentCheckTest, ACheckFinishesWhileWritersRun) {
  Open();
  const std::string base = CcCheckPattern(4 * kCcRow, 10);
  WriteAndFlush(base);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::string expected = base;
  Mutex expected_mutex;
  auto writer = [&](int64_t first_row) {
    for (int round = 0; !stop.load() || round < 2; ++round) {
      const std::string piece = CcCheckPattern(kCcRow, 20 + round);
      Write(piece, first_row * kCcRow);
      {
        MutexLock lock(&expected_mutex);
        expected.replace(static_cast<size_t>(first_row * kCcRow), piece.size(), piece);
      }
      rounds.fetch_add(1);
    }
  };
  testing_support::WatchedThread first([&] { writer(0); });
  testing_support::WatchedThread second([&] { writer(2); });
  while (rounds.load() < 2) std::this_thread::yield();
  std::string result;
  testing_support::WatchedThread check([&] {
    try {
      segment().CheckConsistencyAndRepair(kCcRecentFile, vl::vector<int64_t>(kCcStripes, 1));
    } catch (const std::exception& error) {
      result = error.what();
    }
  });
  check.Join(std::chrono::seconds(120));
  stop.store(true);
  SCOPED_TRACE(result);
  first.Join();
  second.Join();
  segment().Flush();
  EXPECT_TRUE(ReadAt(0, 4 * kCcRow) == expected);
}

// --- Encryption conversion ------------------------------------------------

// The legacy zero block of the stored form: encrypted as if in object 0.
std::string CcEncryptedZeros(ObjectCacheIO* cache, int64_t object_no, int32_t block) {
  BufferView view = GetBufferPool()->AllocateEncryptedView(kCcBlock, cache->CreateEncryptDecryptBufferOperations(object_no, block, 0));
  view.FillRange(Range(0, kCcBlock), 0);
  return std::string(view.get(), static_cast<size_t>(kCcBlock));
}

TEST_F(CodedSegmentCheckTest, ConversionRefusesUnencryptedAndShortFiles) {
  Open();
  WriteAndFlush(CcCheckPattern(2 * kCcRow, 11));
  EXPECT_FALSE(segment().ConvertEcEncryption());
  coded_.reset();
  Open(true);
  WriteAndFlush(CcCheckPattern(kCcRow - 1, 11));
  ClearRequests();
  EXPECT_FALSE(segment().ConvertEcEncryption());
  EXPECT_EQ(AllRequests(StorageProc::kWrite), 0);
}

// A data block stored in the legacy zero form becomes a zero block of the
// current form, its row's parity is made again, and the conversion commits
// once; a file with nothing legacy but a block row with padding blocks
// re-encodes that block row.
TEST_F(CodedSegmentCheckTest, ConversionRewritesLegacyZeroBlocksAndCommitsOnce) {
  Open(true);
  std::string data = CcCheckPattern(2 * kCcRow, 12);
  // Block 3 of row 1 on data stripe 1 holds zeros.
  const int64_t zero_at = kCcRow + (3 * kCcK + 1) * kCcBlock;
  std::fill(data.begin() + zero_at, data.begin() + zero_at + kCcBlock, '\0');
  WriteAndFlush(data);
  const std::string legacy = CcEncryptedZeros(segment().stripe_cache(1), 0, 3);
  const std::string current = CcEncryptedZeros(segment().stripe_cache(1), 1, 3);
  ASSERT_NE(legacy, current);
  ASSERT_EQ(store().ReadBytes(StripeFile(1), kCcObject + 3 * kCcBlock, kCcBlock), current);
  store().ReplaceBlock(StripeFile(1), 1, 3, legacy);
  Reopen(2 * kCcRow);
  ClearRequests();

  EXPECT_TRUE(segment().ConvertEcEncryption());
  EXPECT_EQ(store().ReadBytes(StripeFile(1), kCcObject + 3 * kCcBlock, kCcBlock), current);
  for (int32_t stripe = 0; stripe < kCcStripes; ++stripe) {
    int commits = 0;
    for (const auto& recorded : device(stripe).requests()) commits += recorded.proc_id == StorageProc::kCommitEcState;
    EXPECT_EQ(commits, 1) << stripe;
  }
  Reopen(2 * kCcRow);
  coded_->cluster().cluster().StopDevice(0 + 1);
  EXPECT_TRUE(ReadAt(0, 2 * kCcRow) == data);
}

TEST_F(CodedSegmentCheckTest, ConversionReencodesABlockRowWithPaddingBlocks) {
  Open(true);
  // Row 1 holds one block and a bit: its first block row has padding
  // blocks on stripes 2 and 3.
  const std::string data = CcCheckPattern(kCcRow + kCcBlock + 100, 13);
  WriteAndFlush(data);
  Reopen(static_cast<int64_t>(data.size()));
  ClearRequests();
  EXPECT_TRUE(segment().ConvertEcEncryption());
  int parity_writes = 0;
  for (const auto& recorded : device(4).requests()) parity_writes += recorded.proc_id == StorageProc::kWrite;
  EXPECT_GE(parity_writes, 1);
  Reopen(static_cast<int64_t>(data.size()));
  coded_->cluster().cluster().StopDevice(0 + 1);
  EXPECT_TRUE(ReadAt(0, static_cast<int64_t>(data.size())) == data);
}

// --- Status -----------------------------------------------------------------

TEST_F(CodedSegmentCheckTest, TheStatusRecordAndStateDocumentAnswerFromTheStripes) {
  Open(false, 6, 3);
  WriteAndFlush(CcCheckPattern(10'000, 15));
  Reopen(10'000);
  ClearRequests();
  // The first request retrieves the state from every stripe.
  const nlohmann::json status = segment().GetStatusJson();
  for (int32_t stripe = 0; stripe < 9; ++stripe) {
    int asked = 0;
    for (const auto& recorded : coded_->cluster().StripeDevice(stripe).requests()) {
      asked += recorded.proc_id == StorageProc::kGetEcState;
    }
    EXPECT_EQ(asked, 1) << stripe;
  }
  EXPECT_EQ(status.dump(),
            "{\"details\":\"\",\"redundancy\":\"EC6+3\",\"segment_length\":" + std::to_string(8 * 6 * kCcObject) +
                ",\"segment_start_offset\":0,\"status\":\"OK\"}");
  const nlohmann::json document = nlohmann::json::parse(segment().GetEcStateString());
  EXPECT_TRUE(document.is_object());
  EXPECT_EQ(segment().GetEcStateString().find("object_commit_ids"), std::string::npos);
  coded_.reset();

  // One stripe down: still OK, with the sentence for unavailable devices.
  Open();
  WriteAndFlush(CcCheckPattern(kCcRow, 14));
  Reopen(kCcRow);
  coded_->cluster().cluster().StopDevice(5 + 1);
  const nlohmann::json degraded = segment().GetStatusJson();
  EXPECT_EQ(degraded["status"], "OK");
  EXPECT_THAT(degraded["details"].get<std::string>(),
              HasSubstr("File is accessible, but some devices are unavailable. "));
  EXPECT_THAT(degraded["details"].get<std::string>(), HasSubstr("1 stripes on unavailable devices"));
  EXPECT_EQ(degraded["redundancy"], "EC4+2");
}

}  // namespace
}  // namespace velmora
