// The truncate of a coded segment against the storage and metadata doubles:
// the sizes each stripe is cut to, the parity of a row cut inside it
// (compared with an ISA-L encode of the kept bytes), the stripes that fail
// their truncate, the wait for devices, and a size record that calls the
// segment empty while its stripes hold data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/exceptions.h"
#include "file/coded_segment.h"
#include "file/coded_segment_test_support.h"
#include "io/read_result.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/log_capture.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CodedFileTest;
using testing_support::CodedGeometry;
using testing_support::CodedSegmentSettings;
using testing_support::ExpectStoredAsEncoded;
using testing_support::SegmentPattern;

constexpr int64_t kTruncateFileId = 93;

// The bytes stripe `stripe` holds of a segment of `size` bytes (a code
// stripe as many as data stripe 0 in whole chunks).
int64_t StripeShare(const CodedGeometry& g, int64_t size, int32_t stripe) {
  const int64_t chunk = g.block_level ? g.block : g.object;
  const int64_t chunk_row = chunk * g.k;
  if (stripe >= g.k) return (StripeShare(g, size, 0) + chunk - 1) / chunk * chunk;
  return size / chunk_row * chunk + std::clamp<int64_t>(size % chunk_row - stripe * chunk, 0, chunk);
}

class CodedSegmentTruncateTest : public CodedFileTest {
 protected:
  CodedSegmentTruncateTest() : CodedFileTest(kTruncateFileId) {}

  void Open(const CodedGeometry& g, int64_t rows, bool encrypted = false) {
    geometry_ = g;
    CodedSegmentSettings settings;
    settings.encrypted = encrypted;
    settings.data_stripes = g.k;
    settings.code_stripes = g.m;
    settings.object_size = g.object;
    settings.block_size = g.block;
    settings.block_level = g.block_level;
    settings.rows = rows;
    MakeNewFile(settings);
  }
  void Write(int64_t offset, const std::string& data) {
    for (int64_t done = 0; done < static_cast<int64_t>(data.size());) {
      const int64_t at = offset + done;
      const int64_t in_object = at % geometry_.object;
      const int64_t size =
          std::min({int64_t{100'000}, geometry_.object - in_object, static_cast<int64_t>(data.size()) - done});
      segment().Write(at / geometry_.object, Range(in_object, size), data.data() + done, false, false, {}, false,
                      std::nullopt, AccessPattern::Sequential);
      done += size;
    }
  }
  std::string ReadAt(int64_t offset, int64_t size) {
    std::string out(static_cast<size_t>(size), '\x55');
    ReadResultCollector collector(size, out.data());
    for (int64_t done = 0; done < size;) {
      const int64_t at = offset + done;
      const int64_t in_object = at % geometry_.object;
      const int64_t length = std::min(geometry_.object - in_object, size - done);
      ReadResultView view(collector.view(), done, length);
      segment().Read(at / geometry_.object, Range(in_object, length), &view, false, {}, AccessPattern::Sequential,
                     nullptr);
      done += length;
    }
    return out;
  }
  // Closes the segment and opens it again over what is stored, knowing
  // `size` bytes at `epoch`.
  void Reopen(int64_t size, int64_t epoch) {
    metadata_size_.store(size);
    metadata_epoch_.store(epoch);
    coded_->Reopen();
    bool mismatch = false;
    bool second = false;
    segment().InitializeFileSize(size, epoch, false, &mismatch, &second);
  }
  // `data` written and flushed, then the file opened again.
  void WriteFile(const std::string& data) {
    Write(0, data);
    segment().Flush();
    Reopen(static_cast<int64_t>(data.size()), 0);
    ClearRequests();
  }
  std::vector<osd::TruncateRequest> Truncates(int32_t stripe) {
    std::vector<osd::TruncateRequest> truncates;
    for (const auto& recorded : device(stripe).requests()) {
      if (recorded.proc_id == StorageProc::kTruncate) truncates.push_back(recorded.request.truncate_request());
    }
    return truncates;
  }
  // The lease's rounds that reached `stripe`'s device: requests for a new
  // grant (alone or with the stripe's size; renewals not counted) and
  // unlocks.
  struct LeaseRounds {
    int acquisitions = 0;
    int releases = 0;
  };
  LeaseRounds LeaseRoundsAt(int32_t stripe) {
    LeaseRounds rounds;
    for (const auto& recorded : device(stripe).requests()) {
      const osd::StorageServiceRequest& request = recorded.request;
      if (request.has_set_lock_request() && !request.set_lock_request().is_lock_renew() &&
          request.set_lock_request().lock_size() > 0 &&
          request.set_lock_request().lock(0).lock_namespace() == osd::Lock::EC_LEASE) {
        ++rounds.acquisitions;
      }
      if (recorded.proc_id == StorageProc::kUnlock &&
          request.unlock_request().lock().lock_namespace() == osd::Lock::EC_LEASE) {
        ++rounds.releases;
      }
    }
    return rounds;
  }
  // Every stripe's file holds its share of `size` bytes at `epoch`.
  void ExpectStripeSizes(int64_t size, int64_t epoch, const std::vector<int32_t>& skipped = {}) {
    for (int32_t stripe = 0; stripe < geometry_.stripes(); ++stripe) {
      if (std::find(skipped.begin(), skipped.end(), stripe) != skipped.end()) continue;
      const auto stored = store().Describe(StripeFile(stripe));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->size, StripeShare(geometry_, size, stripe)) << stripe;
      EXPECT_EQ(stored->truncate_epoch, epoch) << stripe;
    }
  }

  CodedGeometry geometry_;
};

// A file of 10 MiB cut to 5,000,000 bytes, inside a block of a row: every
// stripe gets one truncate to its share at the new epoch under the next
// commit id; the code stripes get the EOF block row's new parity (written
// with that id) before; afterwards the stored objects are the layout of the
// kept bytes with ISA-L parity, which is what a fresh write of them stores,
// and the file reads back the kept bytes (with two stripes stopped too).
struct TruncateCase {
  const char* name;
  CodedGeometry geometry;
  int64_t rows;
  int64_t cut;
};

class CodedSegmentTruncateCutTest : public CodedSegmentTruncateTest,
                                    public ::testing::WithParamInterface<TruncateCase> {};

TEST_P(CodedSegmentTruncateCutTest, TheCutRowGetsTheParityOfTheKeptBytes) {
  const TruncateCase& c = GetParam();
  const CodedGeometry& g = c.geometry;
  Open(g, c.rows);
  const std::string data = SegmentPattern(10 * 1024 * 1024, 1);
  WriteFile(data);
  const int64_t commit_before = store().Describe(StripeFile(0))->ec_commit_id;

  segment().Truncate(c.cut, 1);

  // Where the new end lies, by the striping's rules.
  const int64_t chunk = g.block_level ? g.block : g.object;
  const auto eof_stripe = static_cast<int32_t>((c.cut - 1) / chunk % g.k);
  const int64_t eof_stripe_size = StripeShare(g, c.cut, eof_stripe);
  int64_t eof_row = eof_stripe_size / g.object;
  int64_t bytes_on_eof_stripe = eof_stripe_size % g.object;
  if (bytes_on_eof_stripe == 0) {
    eof_row -= 1;
    bytes_on_eof_stripe = g.object;
  }
  const int64_t eof_block_row = (bytes_on_eof_stripe - 1) / g.block;
  const int64_t eof_block_length = bytes_on_eof_stripe % g.block == 0 ? g.block : bytes_on_eof_stripe % g.block;
  ASSERT_GT(eof_block_length, 0);
  ASSERT_LT(eof_block_length, g.block) << "the case cuts inside a block";

  for (int32_t stripe = 0; stripe < g.stripes(); ++stripe) {
    const std::vector<osd::TruncateRequest> truncates = Truncates(stripe);
    ASSERT_EQ(truncates.size(), 1u) << stripe;
    EXPECT_EQ(truncates[0].new_file_size(), StripeShare(g, c.cut, stripe)) << stripe;
    EXPECT_EQ(truncates[0].truncate_epoch(), 1) << stripe;
    EXPECT_EQ(truncates[0].truncate_ec_options().ec_commit_id(), commit_before + 1) << stripe;
    EXPECT_FALSE(truncates[0].truncate_ec_options().repair_overwrite()) << stripe;
  }
  for (int32_t stripe = g.k; stripe < g.stripes(); ++stripe) {
    bool parity_written = false;
    for (const auto& recorded : device(stripe).requests()) {
      if (recorded.proc_id != StorageProc::kWrite) continue;
      const osd::WriteRequest& write = recorded.request.write_request();
      EXPECT_EQ(write.object_number(), eof_row) << stripe;
      EXPECT_EQ(write.write_ec_options().object_commit_id(), commit_before + 1) << stripe;
      for (const auto& block : write.block_metadata()) {
        if (g.block_level) {
          EXPECT_EQ(block.block_number(), eof_block_row) << stripe;
        }
        parity_written = true;
      }
    }
    EXPECT_TRUE(parity_written) << stripe;
  }
  for (int32_t stripe = 0; stripe < g.k; ++stripe) EXPECT_EQ(Requests(stripe, StorageProc::kWrite), 0) << stripe;
  EXPECT_EQ(state().GetCurrentCommitId(), commit_before + 1);
  for (int32_t stripe = 0; stripe < g.stripes(); ++stripe) {
    EXPECT_EQ(store().Describe(StripeFile(stripe))->ec_commit_id, commit_before + 1) << stripe;
  }
  EXPECT_EQ(segment().GetFileSizeRecord().logical_size_in_bytes(), c.cut);

  const std::string kept = data.substr(0, static_cast<size_t>(c.cut));
  ExpectStripeSizes(c.cut, 1);
  ExpectStoredAsEncoded(*coded_, kept, g);
  EXPECT_TRUE(ReadAt(0, c.cut) == kept);
  Reopen(c.cut, 1);
  coded_->cluster().cluster().StopDevice(1);
  coded_->cluster().cluster().StopDevice(2 + eof_stripe % 2);
  EXPECT_TRUE(ReadAt(0, c.cut) == kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodedSegmentTruncateCutTest,
    ::testing::Values(TruncateCase{"FourPlusTwoBlocks", {.k = 4, .m = 2}, 48, 5'000'000},
                      TruncateCase{"FourPlusTwoBlocksOnStripeTwo", {.k = 4, .m = 2}, 48, 5'000'000 + 2 * 4096},
                      TruncateCase{"EightPlusThreeBlocks", {.k = 8, .m = 3}, 24, 5'000'000},
                      TruncateCase{"FourPlusTwoObjects", {.k = 4, .m = 2, .block_level = false}, 48, 5'000'000}),
    [](const ::testing::TestParamInfo<TruncateCase>& info) { return info.param.name; });

// Truncates that leave every kept parity as it is: a growing one and a cut
// at a chunk-row boundary send no write, only the truncates, and commit.
struct UnchangedParityCase {
  const char* name;
  int64_t written;
  int64_t new_size;
};

class CodedSegmentTruncateKeepsParityTest : public CodedSegmentTruncateTest,
                                            public ::testing::WithParamInterface<UnchangedParityCase> {};

TEST_P(CodedSegmentTruncateKeepsParityTest, NoParityIsRewritten) {
  const UnchangedParityCase& c = GetParam();
  Open({}, 8);
  const std::string data = SegmentPattern(c.written, 2);
  WriteFile(data);
  const int64_t commit_before = store().Describe(StripeFile(0))->ec_commit_id;

  segment().Truncate(c.new_size, 1);

  EXPECT_EQ(AllRequests(StorageProc::kWrite), 0);
  for (int32_t stripe = 0; stripe < geometry_.stripes(); ++stripe) EXPECT_EQ(Truncates(stripe).size(), 1u) << stripe;
  EXPECT_EQ(state().GetCurrentCommitId(), commit_before + 1);
  std::string expected = data.substr(0, static_cast<size_t>(std::min(c.written, c.new_size)));
  expected.resize(static_cast<size_t>(c.new_size), '\0');
  ExpectStripeSizes(c.new_size, 1);
  ExpectStoredAsEncoded(*coded_, expected, geometry_);
  EXPECT_TRUE(ReadAt(0, c.new_size) == expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodedSegmentTruncateKeepsParityTest,
                         ::testing::Values(UnchangedParityCase{"Growing", 300'000, 700'001},
                                           UnchangedParityCase{"AtAChunkRowBoundary", 700'000, 20 * 4 * 4096}),
                         [](const ::testing::TestParamInfo<UnchangedParityCase>& info) { return info.param.name; });

// A stripe whose truncate fails for good while five others succeed: the
// truncate succeeds, the stripe is marked (OUTDATED for a commit id
// mismatch, LOST for a gone file), and the file reads back the kept bytes.
struct FailedStripeCase {
  const char* name;
  int32_t stripe;
  int32_t error_type;
  bool lost;
};

class CodedSegmentTruncateFailedStripeTest : public CodedSegmentTruncateTest,
                                             public ::testing::WithParamInterface<FailedStripeCase> {};

TEST_P(CodedSegmentTruncateFailedStripeTest, TheTruncateSucceedsWithoutIt) {
  const FailedStripeCase& c = GetParam();
  Open({}, 8);
  const std::string data = SegmentPattern(900'000, 3);
  WriteFile(data);
  StorageFault fault = StorageFault::Error(c.error_type, "refused");
  fault.proc_id = StorageProc::kTruncate;
  fault.count = -1;
  device(c.stripe).AddFault(fault);

  const int64_t cut = 600'000 + 123;
  segment().Truncate(cut, 1);

  EXPECT_EQ(state().IsStripeLost(c.stripe), c.lost);
  EXPECT_EQ(state().IsStripeOutdated(c.stripe), !c.lost);
  EXPECT_EQ(state().CountHealthyOrUninitializedStripes(), 5);
  ExpectStripeSizes(cut, 1, {c.stripe});
  const std::string kept = data.substr(0, static_cast<size_t>(cut));
  EXPECT_TRUE(ReadAt(0, cut) == kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodedSegmentTruncateFailedStripeTest,
    ::testing::Values(FailedStripeCase{"CodeStripeCommitIdMismatch", 5, pbrpc::COMMIT_ID_MISMATCH, false},
                      FailedStripeCase{"DataStripeGone", 1, pbrpc::ENTITY_NOT_FOUND, true}),
    [](const ::testing::TestParamInfo<FailedStripeCase>& info) { return info.param.name; });

// Two stripes unavailable for five rounds: with four of the five required
// stripes cut, the truncate waits 1, 1, 2, 3 and 5 seconds (a Warning each)
// and then finishes; no stripe is cut twice.
TEST_F(CodedSegmentTruncateTest, TooFewStripesWaitForDevices) {
  Open({}, 8);
  const std::string data = SegmentPattern(900'000, 4);
  WriteFile(data);
  for (const int32_t stripe : {2, 5}) {
    StorageFault fault = StorageFault::Error(pbrpc::IO_ERROR, "device away");
    fault.proc_id = StorageProc::kTruncate;
    fault.count = 5;
    device(stripe).AddFault(fault);
  }
  ScopedLogCapture log;

  const int64_t cut = 500'000;
  segment().Truncate(cut, 1);

  std::vector<std::string> waits;
  for (const std::string& line : log.lines()) {
    const auto at = line.find("Truncate of vol:ec is blocked waiting for available devices. 4 of the required 5");
    if (at == std::string::npos) continue;
    const auto retry = line.find(" Retry in ");
    ASSERT_NE(retry, std::string::npos) << line;
    waits.push_back(line.substr(retry));
  }
  EXPECT_THAT(waits, ::testing::ElementsAre(" Retry in 1 seconds.", " Retry in 1 seconds.", " Retry in 2 seconds.",
                                            " Retry in 3 seconds.", " Retry in 5 seconds."));
  EXPECT_EQ(sleeps_.seconds().size(), 12u);
  EXPECT_TRUE(log.Contains("Truncate of vol:ec finished successfully"));
  for (const int32_t stripe : {0, 1, 3, 4}) EXPECT_EQ(Truncates(stripe).size(), 1u) << stripe;
  EXPECT_EQ(Truncates(2).size(), 6u);
  ExpectStripeSizes(cut, 1);
  ExpectStoredAsEncoded(*coded_, data.substr(0, static_cast<size_t>(cut)), geometry_);
}

// A truncate of a file another client deleted: every stripe answers that
// the file is unknown (the client learnt it from a renewal, or the devices
// say so for reads and truncates), and no later attempt can do better.  The
// truncate fails with ENOENT without waiting, and the segment keeps its
// size.
TEST_F(CodedSegmentTruncateTest, ATruncateOfADeletedFileFailsAtOnce) {
  struct DeletedCase {
    const char* what;
    bool renewal_says_deleted;  // else the devices answer ENOENT
    int64_t cut;
  };
  const DeletedCase cases[] = {
      {"renewal answered DELETED_FILE, cut inside a row", true, 500'000},
      {"devices answer ENOENT, cut inside a row", false, 500'000},
      {"devices answer ENOENT, cut to zero", false, 0},
  };
  for (const DeletedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Open({}, 8);
    const std::string data = SegmentPattern(900'000, 6);
    WriteFile(data);
    for (int32_t stripe = 0; stripe < geometry_.stripes(); ++stripe) {
      for (const uint32_t proc : {StorageProc::kRead, StorageProc::kTruncate}) {
        StorageFault fault = StorageFault::Error(pbrpc::ERRNO, "No such file", pbrpc::POSIX_ERROR_ENOENT);
        fault.proc_id = proc;
        fault.count = -1;
        if (!c.renewal_says_deleted) device(stripe).AddFault(fault);
      }
    }
    if (c.renewal_says_deleted) coded_->cluster().holder().SetRenewalError(pbrpc::DELETED_FILE);
    sleeps_.Clear();
    sleeps_.set_on_sleep([this] {
      if (sleeps_.seconds().size() > 3) throw std::runtime_error("still waiting for devices");
    });
    ScopedLogCapture log;
    // As a mount runs: the lease is negotiated for as long as it takes.
    const ScopedRpcRetryMode forever(kForever, true);
    try {
      segment().Truncate(c.cut, 1);
      ADD_FAILURE() << "truncated";
    } catch (const PosixErrorException& error) {
      EXPECT_EQ(error.posix_errno(), ENOENT) << error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << typeid(error).name() << ": " << error.what();
    }
    sleeps_.set_on_sleep(nullptr);
    EXPECT_TRUE(sleeps_.seconds().empty());
    EXPECT_FALSE(log.Contains("is blocked"));
    EXPECT_EQ(segment().GetFileSizeRecord().logical_size_in_bytes(), static_cast<int64_t>(data.size()));
    for (int32_t stripe = 0; stripe < geometry_.stripes(); ++stripe) device(stripe).ClearFaults();
    coded_->cluster().holder().SetRenewalError(0);
  }
}

// The wait for devices ends with EINTR once the caller is cancelled, and
// in the interactive retry mode with EIO after the fourth attempt.
class CodedSegmentTruncateWaitEndsTest : public CodedSegmentTruncateTest,
                                         public ::testing::WithParamInterface<bool> {};

TEST_P(CodedSegmentTruncateWaitEndsTest, TheWaitForDevicesEnds) {
  const bool cancelled = GetParam();
  Open({}, 8);
  WriteFile(SegmentPattern(900'000, 5));
  for (const int32_t stripe : {2, 5}) {
    StorageFault fault = StorageFault::Error(pbrpc::IO_ERROR, "device away");
    fault.proc_id = StorageProc::kTruncate;
    fault.count = -1;
    device(stripe).AddFault(fault);
  }
  sleeps_.Clear();
  TestOperationContext context;
  // Cancelled once the first wait began.
  context.SetCancelCallback([this, cancelled] { return cancelled && !sleeps_.seconds().empty(); });
  OperationContext::SetCurrent(&context);
  std::optional<ScopedRpcRetryMode> interactive;
  if (!cancelled) interactive.emplace(kInteractive, true);
  try {
    segment().Truncate(500'000, 1);
    ADD_FAILURE() << "truncated";
  } catch (const EcErrorException& error) {
    EXPECT_FALSE(cancelled) << error.what();
    EXPECT_EQ(error.posix_errno(), EIO);
    EXPECT_EQ(error.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Cannot Truncate file vol:ec Not enough available data stripes"));
  } catch (const PosixErrorException& error) {
    EXPECT_TRUE(cancelled) << error.what();
    EXPECT_EQ(error.posix_errno(), EINTR);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Operation interrupted vol:ec"));
  } catch (const std::exception& error) {
    ADD_FAILURE() << typeid(error).name() << ": " << error.what();
  }
  interactive.reset();
  OperationContext::ClearCurrent();
  // One second of the first wait, or the waits of three failed attempts.
  EXPECT_EQ(sleeps_.seconds().size(), cancelled ? 1u : 4u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodedSegmentTruncateWaitEndsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Cancelled" : "Interactive";
                         });

// A segment without data is cut to 0 on every stripe (repair overwrite),
// whatever size is asked, once its stripes confirm it is empty.  When its
// size record says 0 but another client wrote since it was opened, the
// stripes' sizes hold: the bytes below the new size stay, and nothing is
// cut to 0 — with the lease taken by the truncate or held before.
TEST_F(CodedSegmentTruncateTest, AnEmptySegmentIsCutToZero) {
  Open({}, 8);
  coded_->InitializeStripeSizes();
  segment().Truncate(5000, 1);
  for (int32_t stripe = 0; stripe < geometry_.stripes(); ++stripe) {
    const std::vector<osd::TruncateRequest> truncates = Truncates(stripe);
    ASSERT_EQ(truncates.size(), 1u) << stripe;
    EXPECT_EQ(truncates[0].new_file_size(), 0) << stripe;
    EXPECT_TRUE(truncates[0].truncate_ec_options().repair_overwrite()) << stripe;
  }
  EXPECT_EQ(segment().GetFileSizeRecord().logical_size_in_bytes(), 5000);
  EXPECT_TRUE(ReadAt(0, 5000) == std::string(5000, '\0'));
}

// The same with the device of the data stripe holding the new end stopped:
// the segment cannot learn its size from the stripes then and asks the
// metadata service, which may know less (or the new size already).  The
// cut row's parity is still rewritten over the kept bytes, the missing
// stripe's among them recovered, so that the file reads back with a code
// stripe's device stopped as well.
struct StaleEmptyCase {
  const char* name;
  bool lease_held;
  int32_t stopped_stripe;  // -1: none
  // Lease grants the truncate asks of each stripe, and unlocks (-1: not
  // checked).  The lease taken to see whether the segment is empty is the
  // one the truncate goes on with.
  int lease_rounds;
  // A maintenance operation's truncate (its lease taken without waiting).
  bool maintenance = false;
};

class CodedSegmentStaleEmptyTruncateTest : public CodedSegmentTruncateTest,
                                           public ::testing::WithParamInterface<StaleEmptyCase> {};

TEST_P(CodedSegmentStaleEmptyTruncateTest, AnotherClientsBytesStay) {
  const StaleEmptyCase& c = GetParam();
  Open({}, 8);
  const std::string data = SegmentPattern(700'000, 6);
  Write(0, data);
  segment().Flush();
  // This client opened the file when it was empty.
  Reopen(0, 0);
  ClearRequests();
  if (c.stopped_stripe >= 0) coded_->cluster().cluster().StopDevice(c.stopped_stripe + 1);
  std::optional<EcLeaseReference> lease;
  if (c.lease_held) lease.emplace(coded_->AcquireLease());

  // Inside a block of data stripe 1, in the second row.
  const int64_t cut = 300'001;
  // Only the truncate's own rounds are counted (a stopped device has no
  // requests to clear).
  if (c.lease_rounds >= 0) ClearRequests();
  {
    std::optional<ScopedRpcRetryMode> maintenance;
    if (c.maintenance) maintenance.emplace(kMaintenance, true);
    segment().Truncate(cut, 1);
  }
  lease.reset();
  for (int32_t stripe = 0; c.lease_rounds >= 0 && stripe < geometry_.stripes(); ++stripe) {
    const LeaseRounds rounds = LeaseRoundsAt(stripe);
    EXPECT_EQ(rounds.acquisitions, c.lease_rounds) << stripe;
    EXPECT_EQ(rounds.releases, c.lease_rounds) << stripe;
  }

  for (int32_t stripe = 0; stripe < geometry_.stripes(); ++stripe) {
    if (stripe == c.stopped_stripe) continue;
    for (const osd::TruncateRequest& truncate : Truncates(stripe)) {
      EXPECT_EQ(truncate.new_file_size(), StripeShare(geometry_, cut, stripe)) << stripe;
    }
  }
  const std::string kept = data.substr(0, static_cast<size_t>(cut));
  if (c.stopped_stripe < 0) {
    ExpectStripeSizes(cut, 1);
    ExpectStoredAsEncoded(*coded_, kept, geometry_);
  } else {
    ExpectStripeSizes(cut, 1, {c.stopped_stripe});
  }
  EXPECT_TRUE(ReadAt(0, cut) == kept);
  if (c.stopped_stripe >= 0) {
    Reopen(cut, 1);
    coded_->cluster().cluster().StopDevice(geometry_.k + 1);
    EXPECT_TRUE(ReadAt(0, cut) == kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CodedSegmentStaleEmptyTruncateTest,
                         ::testing::Values(StaleEmptyCase{"LeaseTakenByTheTruncate", false, -1, 1},
                                           StaleEmptyCase{"LeaseHeld", true, -1, 0},
                                           StaleEmptyCase{"EofStripeOutOfReach", false, 1, -1},
                                           StaleEmptyCase{"Maintenance", false, -1, 1, true}),
                         [](const ::testing::TestParamInfo<StaleEmptyCase>& info) { return info.param.name; });


// An encrypted file (block-level) cut inside block row 5 of its data, in
// a block of data stripe 2: block row 4 is written again through the
// segment before anything is cut; every stripe is cut by one write of its
// new last block that carries the truncate (an encrypted block cannot be
// cut on the storage service), the code stripes' with the new parity of
// the cut block row; the objects past the new end lose their commit ids
// with that write, so the commit that follows is taken; the file reads
// back the kept bytes, also after a reopen with two data devices stopped,
// the stripe of the new end among them.
TEST_F(CodedSegmentTruncateTest, AnEncryptedCutRewritesTheBlockRowBeforeItAndCutsEveryStripeWithItsLastBlock) {
  Open({}, 8, /*encrypted=*/true);
  const std::string data = SegmentPattern(900'000, 7);
  WriteFile(data);
  const int64_t commit_before = store().Describe(StripeFile(0))->ec_commit_id;
  const int64_t block_row_bytes = int64_t{geometry_.k} * geometry_.block;
  const int64_t cut = 5 * block_row_bytes + 2 * geometry_.block + 1000;

  segment().Truncate(cut, 1);

  for (int32_t stripe = 0; stripe < geometry_.k; ++stripe) {
    int rewrite_at = -1;
    int truncate_at = -1;
    int truncating_writes = 0;
    const auto& requests = device(stripe).requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].proc_id != StorageProc::kWrite) continue;
      const osd::WriteRequest& write = requests[i].request.write_request();
      if (write.has_piggy_backed_truncate()) {
        ++truncating_writes;
        if (truncate_at < 0) truncate_at = static_cast<int>(i);
        EXPECT_EQ(write.piggy_backed_truncate().new_file_size(), StripeShare(geometry_, cut, stripe)) << stripe;
        EXPECT_EQ(write.piggy_backed_truncate().truncate_epoch(), 1) << stripe;
        continue;
      }
      for (const auto& block : write.block_metadata()) {
        if (block.block_number() == 4 && rewrite_at < 0) rewrite_at = static_cast<int>(i);
      }
    }
    EXPECT_GE(rewrite_at, 0) << stripe;
    EXPECT_LT(rewrite_at, truncate_at) << stripe;
    EXPECT_EQ(truncating_writes, 1) << stripe;
    EXPECT_TRUE(Truncates(stripe).empty()) << stripe;
  }
  for (int32_t stripe = geometry_.k; stripe < geometry_.stripes(); ++stripe) {
    EXPECT_TRUE(Truncates(stripe).empty()) << stripe;
    int truncating_writes = 0;
    for (const auto& recorded : device(stripe).requests()) {
      if (recorded.proc_id != StorageProc::kWrite) continue;
      const osd::WriteRequest& write = recorded.request.write_request();
      if (!write.has_piggy_backed_truncate()) continue;
      ++truncating_writes;
      EXPECT_EQ(write.piggy_backed_truncate().new_file_size(), 6 * geometry_.block) << stripe;
      EXPECT_EQ(write.piggy_backed_truncate().truncate_epoch(), 1) << stripe;
      ASSERT_EQ(write.block_metadata_size(), 1) << stripe;
      EXPECT_EQ(write.block_metadata(0).block_number(), 5) << stripe;
      // The truncate's own commit id, which the commit after it makes the
      // segment's.
      EXPECT_EQ(write.write_ec_options().object_commit_id(), state().GetCurrentCommitId()) << stripe;
    }
    EXPECT_EQ(truncating_writes, 1) << stripe;
  }
  EXPECT_GT(state().GetCurrentCommitId(), commit_before);
  for (int32_t stripe = 0; stripe < geometry_.stripes(); ++stripe) {
    EXPECT_EQ(store().Describe(StripeFile(stripe))->ec_commit_id, state().GetCurrentCommitId()) << stripe;
  }
  ExpectStripeSizes(cut, 1);
  const std::string kept = data.substr(0, static_cast<size_t>(cut));
  EXPECT_TRUE(ReadAt(0, cut) == kept);
  Reopen(cut, 1);
  coded_->cluster().cluster().StopDevice(1);
  coded_->cluster().cluster().StopDevice(3);
  EXPECT_TRUE(ReadAt(0, cut) == kept);
}

// Object-level striping cannot cut an encrypted row's parity: the truncate
// fails with EIO before any stripe is cut, and the file keeps its bytes.
TEST_F(CodedSegmentTruncateTest, AnEncryptedObjectLevelCutFailsWithEioAndCutsNothing) {
  Open({.block_level = false}, 8, /*encrypted=*/true);
  const std::string data = SegmentPattern(900'000, 8);
  WriteFile(data);
  try {
    segment().Truncate(300'001, 1);
    ADD_FAILURE() << "truncated";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EIO);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Encrypted EC object-level striping unsupported"));
  }
  EXPECT_EQ(AllRequests(StorageProc::kTruncate), 0);
  ExpectStripeSizes(900'000, 0);
  EXPECT_TRUE(ReadAt(0, 900'000) == data);
}

}  // namespace
}  // namespace velmora
