// The coded segment's data path against the storage double: writes whose
// stored stripes must equal the layout and an ISA-L encode computed here,
// reads of healthy and degraded segments (stopped devices, stripe read
// faults and their classification, a corrupted block), the recovery of a
// block into a buffer, durable writes, the refusals, and the prefetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "cache/object_cache_io.h"
#include "cache/prefetch_operation.h"
#include "ec/ec_retry_wait.h"
#include "file/coded_segment.h"
#include "file/coded_segment_test_support.h"
#include "cache/cached_object.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "io/read_result.h"
#include "metadata/GlobalTypes.pb.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "time/clock.h"
#include "time/global_time.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CodedSegmentCluster;
using testing_support::CodedSegmentSettings;
using testing_support::ExpectStoredRowAsEncoded;
using testing_support::ScopedTunable;
using testing_support::WatchedThread;

void SkipIoTestSleep(int64_t /*seconds*/) {}

// Bytes that differ per position and seed.
std::string IoPattern(int64_t size, int seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((i * 151 + seed * 29 + i / 4093) & 0xff);
  }
  return bytes;
}

// Runs `operation`, which must fail with a PosixErrorException of
// `expected_errno` whose text holds `text`.
template <typename Operation>
void ExpectPosixError(Operation operation, int expected_errno, const std::string& text = "") {
  try {
    operation();
    ADD_FAILURE() << "succeeded";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), expected_errno) << error.what();
    EXPECT_THAT(error.what(), ::testing::HasSubstr(text));
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
}

class CodedSegmentIoTest : public ::testing::Test {
 protected:
  explicit CodedSegmentIoTest(CodedSegmentSettings settings = {})
      : settings_(WithRetriever(settings)), coded_(std::make_unique<CodedSegmentCluster>(settings_)) {
    previous_sleep_ = SetEcSleepFunction(&SkipIoTestSleep);
    coded_->segment().SetFileHasJustBeenCreated();
  }
  ~CodedSegmentIoTest() override {
    coded_.reset();
    SetEcSleepFunction(previous_sleep_);
  }

  // The metadata service's size is the one the test last opened with.
  CodedSegmentSettings WithRetriever(CodedSegmentSettings settings) {
    settings.file_size_retriever = [this](pbrpc::OSDWriteResponse* size) {
      size->set_size_in_bytes(metadata_size_.load());
      size->set_truncate_epoch(0);
    };
    return settings;
  }
  int32_t k() const { return settings_.data_stripes; }
  int32_t m() const { return settings_.code_stripes; }
  int64_t object_size() const { return settings_.object_size; }
  int32_t block() const { return settings_.block_size; }
  CodedSegment& segment() { return coded_->segment(); }
  EcStateHolder& state() { return segment().ec_state_holder(); }
  testcluster::StorageDevice& device(int32_t stripe) { return coded_->cluster().StripeDevice(stripe); }

  // How a test learns that its file was deleted by another client: the
  // lease renewal answers DELETED_FILE, or every stripe's device answers
  // ENOENT to `procs`; `transient` has the devices fail with IO_ERROR
  // instead, a failure that passes.  ForgetDeletion undoes either.
  void DeleteUnderTheClient(bool by_renewal, bool transient, std::initializer_list<uint32_t> procs) {
    if (by_renewal) {
      coded_->cluster().holder().SetRenewalError(pbrpc::DELETED_FILE);
      return;
    }
    for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
      for (const uint32_t proc : procs) {
        StorageFault fault = transient ? StorageFault::Error(pbrpc::IO_ERROR, "injected")
                                       : StorageFault::Error(pbrpc::ERRNO, "No such file", pbrpc::POSIX_ERROR_ENOENT);
        fault.proc_id = proc;
        fault.count = -1;
        device(stripe).AddFault(fault);
      }
    }
  }
  void ForgetDeletion() {
    for (int32_t stripe = 0; stripe < k() + m(); ++stripe) device(stripe).ClearFaults();
    coded_->cluster().holder().SetRenewalError(0);
  }
  // The sync point of every EC wait: a transient failure passes at the
  // first; a loop still waiting after three is ended by the test.
  void EndWaitsAfterThree(testing_support::ScopedEcSleeps& sleeps, bool transient) {
    sleeps.set_on_sleep([this, &sleeps, transient] {
      if (transient) {
        for (int32_t stripe = 0; stripe < k() + m(); ++stripe) device(stripe).ClearFaults();
      }
      if (sleeps.seconds().size() > 3) throw std::runtime_error("still waiting for devices");
    });
  }

  // Writes `data` at segment offset `offset`, object by object, in pieces
  // of at most `piece` bytes.
  void WriteAt(int64_t offset, const std::string& data, int64_t piece = 100 * 1000, bool sync = false) {
    for (int64_t done = 0; done < static_cast<int64_t>(data.size());) {
      const int64_t at = offset + done;
      const int64_t object_no = at / object_size();
      const int64_t in_object = at % object_size();
      const int64_t size =
          std::min({piece, object_size() - in_object, static_cast<int64_t>(data.size()) - done});
      segment().Write(object_no, Range(in_object, size), data.data() + done, sync, false, {}, false, std::nullopt,
                      AccessPattern::Sequential);
      done += size;
    }
  }
  // Reads [offset, offset + size) object by object; the bytes and the sum
  // of what the segment counted.
  std::string ReadAt(int64_t offset, int64_t size, int64_t* counted = nullptr) {
    std::string out(static_cast<size_t>(size), '\x55');
    ReadResultCollector collector(size, out.data());
    int64_t total = 0;
    for (int64_t done = 0; done < size;) {
      const int64_t at = offset + done;
      const int64_t in_object = at % object_size();
      const int64_t length = std::min(object_size() - in_object, size - done);
      ReadResultView view(collector.view(), done, length);
      total += segment().Read(at / object_size(), Range(in_object, length), &view, false, {},
                              AccessPattern::Sequential, nullptr);
      done += length;
    }
    if (counted != nullptr) *counted = total;
    return out;
  }
  // Closes the segment and opens it again over what is stored, knowing the
  // segment's size as the open would.
  // A read of the first `size` bytes fails with EIO: too many stripes are
  // unavailable, for the reason `text` names.
  void ExpectReadFailsWithTooFewStripes(int64_t size, const std::string& text) {
    try {
      ReadAt(0, size);
      ADD_FAILURE() << "read";
    } catch (const EcErrorException& error) {
      EXPECT_EQ(error.posix_errno(), EIO);
      EXPECT_EQ(error.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
      EXPECT_THAT(error.what(), ::testing::HasSubstr(text));
    }
  }
  void ReopenWithSize(int64_t size) {
    metadata_size_.store(size);
    coded_->Reopen();
    bool mismatch = false;
    bool second = false;
    segment().InitializeFileSize(size, 0, false, &mismatch, &second);
  }
  void ExpectStoredRow(const std::string& data, int64_t row) {
    ExpectStoredRowAsEncoded(*coded_, data, row,
                             {.k = k(), .m = m(), .object = object_size(), .block = block(),
                              .block_level = settings_.block_level});
  }
  void StopStripe(int32_t stripe) { coded_->cluster().cluster().StopDevice(stripe + 1); }
  void AddReadFault(int32_t stripe, int32_t error_type) {
    StorageFault fault = StorageFault::Error(error_type, "injected");
    fault.proc_id = StorageProc::kRead;
    fault.count = -1;
    device(stripe).AddFault(fault);
  }

  std::atomic<int64_t> metadata_size_{0};
  const CodedSegmentSettings settings_;
  std::unique_ptr<CodedSegmentCluster> coded_;
  EcSleepFunction previous_sleep_ = nullptr;
};

struct IoLayoutCase {
  int32_t k;
  int32_t m;
  bool block_level;
};

class CodedSegmentLayoutTest : public CodedSegmentIoTest, public ::testing::WithParamInterface<IoLayoutCase> {
 protected:
  CodedSegmentLayoutTest()
      : CodedSegmentIoTest({.data_stripes = GetParam().k, .code_stripes = GetParam().m, .rows = 4,
                            .block_level = GetParam().block_level}) {}
};

// Unaligned writes over two and a half rows, flushed: every stored stripe
// object is the layout's data or the ISA-L parity of it, every stripe is
// committed at 1, and the file reads back exactly, zeros past its end.
TEST_P(CodedSegmentLayoutTest, WritesAreStoredAsTheCodeAndReadBack) {
  const int64_t size = 2 * k() * object_size() + k() * object_size() / 2 + 777;
  const std::string data = IoPattern(size, 1);
  WriteAt(0, data);
  segment().Flush();
  for (int64_t row = 0; row < 3; ++row) ExpectStoredRow(data, row);
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
    const auto stored = coded_->cluster().store().Describe(coded_->cluster().StripeFileId(stripe));
    ASSERT_TRUE(stored.has_value()) << stripe;
    EXPECT_EQ(stored->ec_commit_id, 1) << stripe;
    EXPECT_FALSE(stored->ec_dirty) << stripe;
  }

  ReopenWithSize(size);
  int64_t counted = 0;
  const std::string back = ReadAt(0, size + 5000, &counted);
  EXPECT_TRUE(back.substr(0, static_cast<size_t>(size)) == data);
  EXPECT_EQ(back.substr(static_cast<size_t>(size)), std::string(5000, '\0'));
  EXPECT_EQ(counted, size);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CodedSegmentLayoutTest,
                         ::testing::Values(IoLayoutCase{4, 2, true}, IoLayoutCase{8, 3, true},
                                           IoLayoutCase{4, 2, false}),
                         [](const ::testing::TestParamInfo<IoLayoutCase>& info) {
                           return std::to_string(info.param.k) + "plus" + std::to_string(info.param.m) +
                                  (info.param.block_level ? "Blocks" : "Objects");
                         });

// Every set of up to m stopped devices (data, parity, mixed) still reads
// exactly; with m + 1 stopped an interactive read gives up with EIO.
TEST_F(CodedSegmentIoTest, DegradedReadsOfEverySetOfUpToMStoppedDevices) {
  const int64_t size = k() * object_size() + 3 * block() + 99;
  const std::string data = IoPattern(size, 2);
  std::vector<std::vector<int32_t>> sets;
  for (int32_t a = 0; a < k() + m(); ++a) {
    sets.push_back({a});
    for (int32_t b = a + 1; b < k() + m(); ++b) sets.push_back({a, b});
  }
  sets.push_back({0, 2, 5});
  for (const std::vector<int32_t>& stopped : sets) {
    SCOPED_TRACE(::testing::PrintToString(stopped));
    // A stopped device stays stopped: a cluster each.
    coded_.reset();
    coded_ = std::make_unique<CodedSegmentCluster>(settings_);
    segment().SetFileHasJustBeenCreated();
    WriteAt(0, data);
    segment().Flush();
    ReopenWithSize(size);
    for (const int32_t stripe : stopped) StopStripe(stripe);
    if (static_cast<int32_t>(stopped.size()) <= m()) {
      EXPECT_TRUE(ReadAt(0, size) == data);
      continue;
    }
    // More devices stopped than the code tolerates: EIO at once, in the
    // mode that retries for ever, and without asking the running devices
    // for a lease (which the stopped ones could not give).
    std::vector<int32_t> running;
    for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
      if (std::find(stopped.begin(), stopped.end(), stripe) == stopped.end()) running.push_back(stripe);
    }
    for (const int32_t stripe : running) device(stripe).ClearRequests();
    const int64_t aborted = file_definitions::aborted_reads.Value();
    WatchedThread reader([&] {
      ExpectReadFailsWithTooFewStripes(size, "only 3 of 6 stripes answer");
    });
    reader.Join(std::chrono::seconds(30));
    EXPECT_EQ(file_definitions::aborted_reads.Value() - aborted, 1);
    for (const int32_t stripe : running) {
      for (const auto& recorded : device(stripe).requests()) {
        EXPECT_NE(recorded.proc_id, StorageProc::kGetFileSize) << "a lease asked of stripe " << stripe;
      }
    }
  }
}

class CodedSegmentWideTest : public CodedSegmentIoTest {
 protected:
  CodedSegmentWideTest() : CodedSegmentIoTest({.data_stripes = 8, .code_stripes = 3, .rows = 2}) {}
};

// An 8+3 segment reads exactly with any three devices stopped (data only,
// parity among them), and the last block row of a short row too.
TEST_F(CodedSegmentWideTest, ThreeStoppedDevicesStillReadExactly) {
  const int64_t size = k() * object_size() + 5 * block() + 321;
  const std::string data = IoPattern(size, 23);
  const std::vector<std::vector<int32_t>> sets = {{0, 1, 2}, {3, 7, 10}, {5, 8, 9}};
  for (const std::vector<int32_t>& stopped : sets) {
    SCOPED_TRACE(::testing::PrintToString(stopped));
    coded_.reset();
    coded_ = std::make_unique<CodedSegmentCluster>(settings_);
    segment().SetFileHasJustBeenCreated();
    WriteAt(0, data);
    segment().Flush();
    ReopenWithSize(size);
    for (const int32_t stripe : stopped) StopStripe(stripe);
    EXPECT_TRUE(ReadAt(0, size) == data);
  }
}

class CodedSegmentSpanningTest : public CodedSegmentIoTest {
 protected:
  // Block-level with 16 KiB objects over 3 data stripes: an object's share
  // of a stripe object starts at 16384 / 3, inside a block.
  CodedSegmentSpanningTest()
      : CodedSegmentIoTest({.data_stripes = 3, .code_stripes = 1, .object_size = 16384, .rows = 2}) {}
};

// A write whose pieces would span two block rows is refused with EIO
// before any lease or request, logged once for the segment; a write whose
// pieces stay within block rows goes through.
TEST_F(CodedSegmentSpanningTest, WritesWhosePiecesSpanTwoBlockRowsAreRefused) {
  ScopedLogCapture capture;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      segment().Write(1, Range(0, 4096), IoPattern(4096, 24).data(), false, false, {}, false, std::nullopt,
                      AccessPattern::Sequential);
      ADD_FAILURE() << "written";
    } catch (const PosixErrorException& error) {
      EXPECT_EQ(error.posix_errno(), EIO);
      EXPECT_THAT(error.what(), ::testing::HasSubstr("Cannot write vol:ec: Assertion has failed first_dirty_row == "
                                                     "last_dirty_row: Your EC configuration may be wrong"));
    }
  }
  int logged = 0;
  for (const std::string& line : capture.lines()) {
    logged += line.find("Assertion has failed first_dirty_row == last_dirty_row") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(logged, 1);
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) EXPECT_TRUE(device(stripe).requests().empty()) << stripe;
  EXPECT_FALSE(segment().ec_lease_holder().HasLease());
  // Object 0's share starts at 0 of each stripe object: whole blocks.
  const std::string data = IoPattern(16384, 25);
  segment().Write(0, Range(0, 16384), data.data(), false, false, {}, false, std::nullopt, AccessPattern::Sequential);
  segment().Flush();
  ReopenWithSize(16384);
  EXPECT_TRUE(ReadAt(0, 16384) == data);
}

// How a failed stripe read marks the stripe; the piece is recovered in
// the same attempt either way.
TEST_F(CodedSegmentIoTest, StripeReadFailuresAreClassified) {
  const int64_t size = k() * object_size();
  const std::string data = IoPattern(size, 3);
  WriteAt(0, data);
  segment().Flush();
  // 'O' OUTDATED, 'L' LOST, 'H' as it was.
  struct ClassCase {
    int32_t error_type;
    char health;
  };
  const ClassCase cases[] = {
      {pbrpc::OBJECT_CHECKSUM_MISMATCH, 'O'}, {pbrpc::UNGRACEFULLY_CLOSED, 'O'}, {pbrpc::INCONSISTENT_FILESIZE, 'O'},
      {pbrpc::DEVICE_IO_ERROR, 'O'},          {pbrpc::ENTITY_NOT_FOUND, 'L'},    {pbrpc::MAJORITY_INACCESSIBLE, 'L'},
      {pbrpc::IO_ERROR, 'H'},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.error_type);
    ReopenWithSize(size);
    AddReadFault(1, c.error_type);
    EXPECT_TRUE(ReadAt(0, size) == data);
    const char health = state().IsStripeOutdated(1) ? 'O' : state().IsStripeLost(1) ? 'L' : 'H';
    EXPECT_EQ(health, c.health);
    EXPECT_TRUE(c.health != 'H' || state().IsStripeAvailable(1));
    device(1).ClearFaults();
  }
}

class CodedSegmentCrcTest : public CodedSegmentIoTest {
 protected:
  CodedSegmentCrcTest() : CodedSegmentIoTest({.verify_crc = true}) {}
};

// A block whose stored bytes no longer match their write-time CRC: the
// read returns the bytes recovered from parity and the stripe is OUTDATED.
TEST_F(CodedSegmentCrcTest, ACorruptedBlockIsRecoveredFromParity) {
  const int64_t size = k() * object_size();
  const std::string data = IoPattern(size, 4);
  WriteAt(0, data);
  segment().Flush();
  ReopenWithSize(size);
  StorageFault corrupt;
  corrupt.kind = StorageFault::Kind::kCorruptPayload;
  corrupt.proc_id = StorageProc::kRead;
  corrupt.count = -1;
  device(2).AddFault(corrupt);
  EXPECT_TRUE(ReadAt(0, size) == data);
  EXPECT_TRUE(state().IsStripeOutdated(2));
}

// More than m stripes OUTDATED or LOST: EIO at once, counted.
TEST_F(CodedSegmentIoTest, TooManyUnrecoverableStripesAbortTheRead) {
  const int64_t size = k() * object_size();
  WriteAt(0, IoPattern(size, 5));
  segment().Flush();
  ReopenWithSize(size);
  for (const int32_t stripe : {0, 1, 4}) AddReadFault(stripe, pbrpc::DEVICE_IO_ERROR);
  const int64_t aborted = file_definitions::aborted_reads.Value();
  ExpectReadFailsWithTooFewStripes(size, "stripes reported unrecoverable errors");
  EXPECT_EQ(file_definitions::aborted_reads.Value() - aborted, 1);
}

class CodedSegmentObjectLevelTest : public CodedSegmentIoTest {
 protected:
  CodedSegmentObjectLevelTest() : CodedSegmentIoTest({.block_level = false}) {}
};

// A recovered piece is served in steps that end at block boundaries: a
// degraded read across a block boundary is byte-identical.
TEST_F(CodedSegmentObjectLevelTest, ADegradedReadAcrossABlockBoundaryIsExact) {
  const int64_t size = k() * object_size();
  const std::string data = IoPattern(size, 6);
  WriteAt(0, data);
  segment().Flush();
  ReopenWithSize(size);
  StopStripe(0);
  EXPECT_TRUE(ReadAt(block() - 100, 300) == data.substr(static_cast<size_t>(block() - 100), 300));
  EXPECT_TRUE(ReadAt(3 * block() + 5, 2 * block()) == data.substr(static_cast<size_t>(3 * block() + 5),
                                                                    static_cast<size_t>(2 * block())));
}

// A block recovered into a buffer from k sources; nothing for a stripe or
// offset without data, -1 with m + 1 stripes missing.
TEST_F(CodedSegmentIoTest, RecoverToBuffer) {
  const int64_t size = 2 * block() + 100;  // stripes 0, 1 and 100 bytes of 2
  const std::string data = IoPattern(size, 7);
  WriteAt(0, data);
  segment().Flush();
  ReopenWithSize(size);
  StopStripe(0);
  // The first read learns the EC state.
  EXPECT_EQ(ReadAt(0, 10), data.substr(0, 10));
  CodingRowHolder holder = coded_->rows().GetOrCreateLockedCodingRow(coded_->Request(0));
  std::string buffer(static_cast<size_t>(block()), '\0');
  EXPECT_EQ(holder.row()->RecoverToBuffer(0, 10, 500, buffer.data()), 500);
  EXPECT_EQ(buffer.substr(0, 500), data.substr(10, 500));
  EXPECT_EQ(holder.row()->RecoverToBuffer(2, 0, block(), buffer.data()), 100);
  EXPECT_EQ(buffer.substr(0, 100), data.substr(static_cast<size_t>(2 * block()), 100));
  EXPECT_EQ(holder.row()->RecoverToBuffer(3, 0, block(), buffer.data()), 0) << "no data on stripe 3";
  EXPECT_EQ(holder.row()->RecoverToBuffer(1, block(), 10, buffer.data()), 0) << "past the stripe's bytes";
  state().MarkOutdated(4);
  state().MarkOutdated(5);
  EXPECT_EQ(holder.row()->RecoverToBuffer(1, 0, 10, buffer.data()), -1);
}

// A write of nothing calls back with 0 and takes no lease; deallocation is
// refused before any lease.
TEST_F(CodedSegmentIoTest, EmptyWritesAndDeallocationTakeNoLease) {
  int64_t called = -1;
  segment().Write(0, Range(0, 0), nullptr, false, false, [&called](int64_t bytes) { called = bytes; }, false,
                  std::nullopt, AccessPattern::Sequential);
  EXPECT_EQ(called, 0);
  try {
    segment().Write(0, Range(0, 4096), nullptr, false, false, {}, true, std::nullopt, AccessPattern::Sequential);
    ADD_FAILURE() << "deallocated";
  } catch (const ErrorResponseException& error) {
    EXPECT_EQ(error.error_type(), pbrpc::NOT_IMPLEMENTED);
    EXPECT_EQ(error.posix_errno(), ErrorResponseException::kPosixErrorNone);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Calling deallocate on vol:ec which is not supported for EC files"));
  }
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) EXPECT_TRUE(device(stripe).requests().empty()) << stripe;
  EXPECT_FALSE(segment().ec_lease_holder().HasLease());
}

// A synchronous write commits after every piece and counts each; the
// segment has nothing left to commit when the write returns.
TEST_F(CodedSegmentIoTest, SyncWritesCommitEachPiece) {
  const int64_t before = file_definitions::direct_or_sync_ec_writes.Value();
  const std::string data = IoPattern(3 * block(), 8);
  WriteAt(0, data, 3 * block(), true);
  EXPECT_EQ(file_definitions::direct_or_sync_ec_writes.Value() - before, 3);
  EXPECT_FALSE(state().NeedsCommit());
  EXPECT_FALSE(coded_->rows().HasCodingRows());
  EXPECT_EQ(state().GetCurrentCommitId(), 3);
  ReopenWithSize(3 * block());
  EXPECT_TRUE(ReadAt(0, 3 * block()) == data);
}

// A prefetch covers the rest of the row and calls back once, after the
// prefetches of the up-to-date data stripes.
TEST_F(CodedSegmentIoTest, PrefetchCoversTheRestOfTheRow) {
  const int64_t size = 2 * k() * object_size();
  WriteAt(0, IoPattern(size, 9));
  segment().Flush();
  ReopenWithSize(size);
  AddReadFault(1, pbrpc::DEVICE_IO_ERROR);
  ReadAt(block(), 100);
  ASSERT_TRUE(state().IsStripeOutdated(1));
  std::atomic<int> calls{0};
  std::atomic<int64_t> bytes{0};
  EXPECT_EQ(segment().Prefetch(5, [&](int64_t result) {
    bytes.store(result);
    calls.fetch_add(1);
  }),
            3);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() > 0; }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(bytes.load(), 3 * object_size()) << "three data stripes prefetched";
}

// The prefetch of an operation whose preparation fails (more stripes down
// than the code covers) fails the operation with the reason; nothing is
// thrown at the prefetcher.
TEST_F(CodedSegmentIoTest, APrefetchWhosePreparationFailsFailsItsOperation) {
  const int64_t size = k() * object_size();
  WriteAt(0, IoPattern(size, 27));
  segment().Flush();
  ReopenWithSize(size);
  for (const int32_t stripe : {0, 1, 4}) StopStripe(stripe);
  ScopedRpcRetryMode interactive(kInteractive, true);
  const ScopedTunable no_wait("ec.interactive_time_to_wait_s", "0");
  auto operation = std::make_shared<PrefetchOperation>(0, object_size());
  EXPECT_NO_THROW(segment().Prefetch(operation->CreateRange()));
  EXPECT_EQ(operation->GetSubOperation(0).state(), PrefetchOperation::kFailed);
  EXPECT_FALSE(operation->GetSubOperation(0).error().empty());
}


// A durable write hands its row back dirty before it waits for io_mutex_:
// while a commit holds io_mutex_, maintenance under state_mutex_ can take
// the row (otherwise maintenance waits for the writer, the writer for the
// commit and the commit for state_mutex_).
TEST_F(CodedSegmentIoTest, ADurableWriteReturnsItsRowBeforeItWaitsForTheCommit) {
  const std::string data = IoPattern(block(), 10);
  std::optional<WatchedThread> writer;
  {
    MutexLock running_commit(&segment().io_mutex());
    writer.emplace([&] { WriteAt(0, data, block(), true); });
    // The sync point: the row is back, dirty and unreferenced.
    ASSERT_TRUE(WaitUntil([&] {
      CodingRow* row = coded_->rows().FindOpenRow(0);
      return row != nullptr && row->IsDirty() && !row->HasReferences();
    }));
    MutexLock maintenance(&segment().state_mutex());
    CodingRowRequest request = coded_->Request(0);
    request.under_state_mutex = true;
    MutexLock acquire(&coded_->rows().acquire_mutex());
    CodingRowHolder held = coded_->rows().GetOrCreateLockedCodingRowUnmutexed(&acquire, request);
    EXPECT_TRUE(held.row()->IsDirty());
  }
  writer->Join();
  EXPECT_FALSE(state().NeedsCommit());
  ReopenWithSize(block());
  EXPECT_TRUE(ReadAt(0, block()) == data);
}

// A read of a row that a writer holds waits for it, then sees the written
// bytes from the cache.
TEST_F(CodedSegmentIoTest, AReadWaitsForTheWritersRowAndSeesItsBytes) {
  const std::string data = IoPattern(3 * block(), 11);
  WriteAt(0, data);
  std::optional<WatchedThread> reader;
  std::string read;
  {
    CodingRowHolder held = coded_->rows().GetOrCreateLockedCodingRow(coded_->Request(0));
    reader.emplace([&] { read = ReadAt(0, 3 * block()); });
    // The reader referenced the row and queues on its lock.
    ASSERT_TRUE(WaitUntil([&] { return held.row()->references() == 2; }));
    EXPECT_FALSE(reader->finished());
  }
  reader->Join();
  EXPECT_TRUE(read == data);
}

// A device dies while its stripe's write-back is in flight: the write and
// the flush succeed on the other stripes, the stripe is OUTDATED, and the
// file reads back exactly with the device still down.
TEST_F(CodedSegmentIoTest, ADeviceKilledMidWriteLeavesItsStripeOutdated) {
  const int64_t size = k() * object_size();
  const std::string data = IoPattern(size, 13);
  StorageFault hold;
  hold.kind = StorageFault::Kind::kHold;
  hold.proc_id = StorageProc::kWrite;
  hold.count = -1;
  device(5).AddFault(hold);
  WatchedThread writer([&] {
    WriteAt(0, data);
    segment().Flush();
  });
  // A failure before the device is stopped lets the held write end, so that
  // the writer is joined at once.
  bool stopped = false;
  const ScopeExit stop_on_failure([&] {
    if (!stopped) StopStripe(5);
  });
  // The sync point: stripe 5's write-back reached its device (or the
  // writer failed before, which its Join reports).
  ASSERT_TRUE(WaitUntil([&] {
    if (writer.finished()) return true;
    for (const auto& request : device(5).requests()) {
      if (request.proc_id == StorageProc::kWrite) return true;
    }
    return false;
  }));
  ASSERT_FALSE(writer.finished()) << "the writer ended before its write reached the held device";
  StopStripe(5);
  stopped = true;
  ASSERT_TRUE(writer.Join());
  EXPECT_TRUE(state().IsStripeOutdated(5));
  for (int32_t stripe = 0; stripe < 5; ++stripe) {
    const auto stored = coded_->cluster().store().Describe(coded_->cluster().StripeFileId(stripe));
    ASSERT_TRUE(stored.has_value()) << stripe;
    EXPECT_EQ(stored->ec_commit_id, 1) << stripe;
  }
  ReopenWithSize(size);
  EXPECT_TRUE(ReadAt(0, size) == data);
}

// A partial overwrite of a stored row with a data device down: the block
// rows it needs are recovered from the others first, and the row is
// written back consistently on the remaining stripes.
TEST_F(CodedSegmentIoTest, APartialOverwriteWithADeviceDownRecoversTheRowFirst) {
  const int64_t size = k() * object_size();
  std::string data = IoPattern(size, 15);
  WriteAt(0, data);
  segment().Flush();
  ReopenWithSize(size);
  StopStripe(1);
  const std::string patch(1000, 'p');
  data.replace(static_cast<size_t>(block() + 100), patch.size(), patch);
  WriteAt(block() + 100, patch);
  segment().Flush();
  EXPECT_TRUE(ReadAt(0, size) == data);
  ReopenWithSize(size);
  EXPECT_TRUE(ReadAt(0, size) == data);
}


// Another client deleted the file while this one holds it open with its
// lease: a partial overwrite must load the row's old bytes first, and every
// stripe now answers that the file is unknown, whether the client learnt
// the deletion from a credentials renewal or from the devices.  The write
// ends with ENOENT at once instead of waiting for devices for ever.  A
// failure that may pass (too many stripes unreadable for a while) still
// waits and retries, and the write then succeeds.
TEST_F(CodedSegmentIoTest, AnOverwriteOfADeletedFileFailsWhileATransientFailureRetries) {
  const int64_t size = k() * object_size();
  const std::string data = IoPattern(size, 17);
  WriteAt(0, data);
  segment().Flush();
  struct DeletedCase {
    const char* what;
    bool renewal_says_deleted;  // else the devices answer ENOENT
    bool transient;             // the reads fail until the first wait
  };
  const DeletedCase cases[] = {
      {"renewal answered DELETED_FILE", true, false},
      {"devices answer ENOENT", false, false},
      {"devices fail for a while", false, true},
  };
  const std::string patch(1000, 'p');
  for (const DeletedCase& c : cases) {
    SCOPED_TRACE(c.what);
    ReopenWithSize(size);
    const EcLeaseReference lease = coded_->AcquireLease(true);
    DeleteUnderTheClient(c.renewal_says_deleted, c.transient, {StorageProc::kRead});
    testing_support::ScopedEcSleeps sleeps;
    EndWaitsAfterThree(sleeps, c.transient);
    ScopedLogCapture capture;
    if (c.transient) {
      WriteAt(block() + 100, patch);
      EXPECT_FALSE(sleeps.seconds().empty());
      EXPECT_TRUE(capture.Contains("Preload on vol:ec is blocked. Next attempt in"));
      std::string expected = data;
      expected.replace(static_cast<size_t>(block() + 100), patch.size(), patch);
      EXPECT_TRUE(ReadAt(0, size) == expected);
    } else {
      ExpectPosixError([&] { WriteAt(block() + 100, patch); }, ENOENT, "File vol:ec has been deleted");
      EXPECT_TRUE(sleeps.seconds().empty());
      EXPECT_TRUE(capture.Contains("File vol:ec has been deleted"));
      EXPECT_FALSE(capture.Contains("is blocked"));
    }
    ForgetDeletion();
  }
}
// A read that has to rebuild a row of a deleted file: every stripe answers
// that the file is unknown, so no rebuild can ever succeed.  The read ends
// at once instead of waiting for devices for ever: with ENOENT when the
// devices say so (it used to wait), with EIO when the client learnt it from
// a renewal (no stripe answers the read's preparation).  A failure that
// passes still waits, and the read then returns the stored bytes.
TEST_F(CodedSegmentIoTest, ADegradedReadOfADeletedFileFailsWhileATransientFailureRetries) {
  const int64_t size = k() * object_size();
  const std::string data = IoPattern(size, 19);
  WriteAt(0, data);
  segment().Flush();
  struct DeletedCase {
    const char* what;
    bool renewal_says_deleted;  // else the devices answer ENOENT
    bool transient;             // the reads fail until the first wait
    int expected_errno;
    const char* expected_text;
  };
  const DeletedCase cases[] = {
      {"renewal answered DELETED_FILE", true, false, EIO, "stripes answer"},
      {"devices answer ENOENT", false, false, ENOENT, "File vol:ec has been deleted"},
      {"devices fail for a while", false, true, 0, ""},
  };
  for (const DeletedCase& c : cases) {
    SCOPED_TRACE(c.what);
    ReopenWithSize(size);
    DeleteUnderTheClient(c.renewal_says_deleted, c.transient, {StorageProc::kRead});
    testing_support::ScopedEcSleeps sleeps;
    EndWaitsAfterThree(sleeps, c.transient);
    ScopedLogCapture capture;
    if (c.transient) {
      EXPECT_TRUE(ReadAt(block() + 100, 5000) == data.substr(static_cast<size_t>(block() + 100), 5000));
      EXPECT_FALSE(sleeps.seconds().empty());
    } else {
      ExpectPosixError([&] { ReadAt(block() + 100, 5000); }, c.expected_errno, c.expected_text);
      EXPECT_TRUE(sleeps.seconds().empty());
      EXPECT_FALSE(capture.Contains("is blocked"));
    }
    ForgetDeletion();
  }
}
// The calls that write back a file another client deleted, in the retry
// mode of a mount: each fails at once, with the same error every time,
// whether the renewal or the devices (for writes and the lease) told the
// client, and whether the call's own write-back met the deletion (its
// stripes answer ENOENT) or a background write-back of a full row did
// before (the stripes are outdated by then).  A flush (close) and an fsync
// report the data they could not store as EIO; a truncate and a write,
// which the deletion refuses, ENOENT.  The write has to wait for a row:
// the segment's five are open, so its row is freed by a write-back.  A
// close then drops the rows and returns.  The flush used to fail with
// ENOENT or EIO by chance; the fsync waited a retry delay, then failed
// with ENOENT, and the write waited for a row for ever.
TEST_F(CodedSegmentIoTest, ACallThatWritesBackADeletedFileFailsAtOnce) {
  const int64_t row = k() * object_size();
  struct Call {
    const char* what;
    int expected_errno;
    std::function<void()> run;
  };
  const std::string bytes(100, 'w');
  const Call calls[] = {
      {"flush", EIO, [&] { segment().Flush(); }},
      {"fsync", EIO, [&] { segment().Sync(); }},
      {"truncate", ENOENT, [&] { segment().Truncate(1000, 1); }},
      {"write waiting for a row", ENOENT, [&] { WriteAt(5 * row, bytes); }},
  };
  for (const Call& call : calls) {
    for (const bool renewal_says_deleted : {true, false}) {
      for (const bool background_first : {false, true}) {
        const std::string what =
            std::string(call.what) + ", " +
            (renewal_says_deleted ? "renewal answered DELETED_FILE" : "devices answer ENOENT") +
            (background_first ? ", background write-back first" : ", the call writes back");
        SCOPED_TRACE(what);
        // The close leaves the deleted file's lease on the devices: a
        // cluster each.
        coded_.reset();
        coded_ = std::make_unique<CodedSegmentCluster>(settings_);
        segment().SetFileHasJustBeenCreated();
        const std::string data = IoPattern(row, 23);
        // The row's last object completes it, which starts a background
        // write-back: written only after the deletion, so that nothing
        // reaches a device before it.  Rows 1 to 4 hold a little each.
        const int64_t before = row - object_size();
        WriteAt(0, data.substr(0, static_cast<size_t>(before)));
        for (int64_t other = 1; other < 5; ++other) WriteAt(other * row, bytes);
        ScopedLogCapture capture;
        DeleteUnderTheClient(renewal_says_deleted, false, {StorageProc::kWrite, StorageProc::kSetLock});
        if (background_first) {
          WriteAt(before, data.substr(static_cast<size_t>(before)));
          ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Failed to write back coding row of vol:ec"); }));
        }
        testing_support::ScopedEcSleeps sleeps;
        EndWaitsAfterThree(sleeps, false);
        for (const char* attempt : {"first call", "next call"}) {
          WatchedThread caller([&] {
            SCOPED_TRACE(what + ", " + attempt);
            // As a mount runs: the lease is negotiated for as long as it
            // takes.
            const ScopedRpcRetryMode forever(kForever, true);
            ExpectPosixError(call.run, call.expected_errno, "File vol:ec has been deleted");
          });
          ASSERT_TRUE(caller.Join(std::chrono::seconds(30)));
        }
        EXPECT_TRUE(sleeps.seconds().empty());
        EXPECT_FALSE(capture.Contains("is blocked"));
        WatchedThread closer([&] {
          SCOPED_TRACE(what + ", close");
          const ScopedRpcRetryMode forever(kForever, true);
          ExpectPosixError([&] { segment().Flush(); }, EIO, "File vol:ec has been deleted");
          segment().DropCaches();
        });
        ASSERT_TRUE(closer.Join(std::chrono::seconds(30)));
        EXPECT_TRUE(sleeps.seconds().empty());
      }
    }
  }
}
// Recovering stripe 1 of a 4+2 row also recomputes stripe 0 (the erasures
// are filled up to m), so stripes 2 to 5 are the only sources and need be
// the only ones loaded.
TEST_F(CodedSegmentIoTest, RecoveryUsesExactlyKSources) {
  const int64_t size = k() * object_size();
  const std::string data = IoPattern(size, 16);
  WriteAt(0, data);
  segment().Flush();
  ReopenWithSize(size);
  // The EC state is learned; only stripe 1 is read.
  EXPECT_EQ(ReadAt(block(), 10), data.substr(static_cast<size_t>(block()), 10));
  segment().ec_state_holder().MarkOutdated(0);
  segment().ec_state_holder().MarkOutdated(1);
  CodingRowHolder holder = coded_->rows().GetOrCreateLockedCodingRow(coded_->Request(0));
  vl::vector<int> missing;
  holder.row()->LoadStripesToCache(0, block(), 0, k() + m(), &missing);
  EXPECT_EQ(missing, (vl::vector<int>{0, 1}));
  std::string recovered;
  holder.row()->RecoverBlocks(size, {1}, {1}, 0, 0, false,
                              [&](int32_t stripe, int32_t block_row, bool is_padding, const char* bytes, int64_t n) {
                                EXPECT_EQ(stripe, 1);
                                EXPECT_EQ(block_row, 0);
                                EXPECT_FALSE(is_padding);
                                recovered.assign(bytes, static_cast<size_t>(n));
                              });
  EXPECT_TRUE(recovered == data.substr(static_cast<size_t>(block()), static_cast<size_t>(block())));
}

// The process clock is a fake one, set to the wall clock's time, for as
// long as the test lives (installed before the segment, removed after it).
struct FakeClockAtWallTime {
  FakeClockAtWallTime() {
    const int64_t wall_ms = GetClock()->GetSystemCoarseTimeMs();
    InstallFakeClock();
    SetFakeTimeMs(wall_ms);
  }
  ~FakeClockAtWallTime() { FakeClock::Shutdown(); }
};

// Two rows written across a lapsed lease: nothing renews the lease and
// nothing is written back behind the test's back while its clock jumps, and
// the double refuses every erasure-coding change without the lease.
class CodedSegmentLostLeaseTest : private FakeClockAtWallTime, public CodedSegmentIoTest {
 protected:
  CodedSegmentLostLeaseTest() { coded_->RequireLease(); }

  // The client's and the devices' clocks move together.
  void Advance(int64_t ms) {
    SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + ms);
    for (int32_t stripe = 0; stripe < k() + m(); ++stripe) device(stripe).SetNowMs(GetGlobalTimeMs());
  }
  // The stripes whose file holds a lease lock of `owner` at the double.
  std::vector<int32_t> StripesLeasedBy(const std::string& owner) {
    std::vector<int32_t> stripes;
    for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
      for (const osd::Lock& lock :
           coded_->cluster().store().LocksAt(coded_->cluster().StripeFileId(stripe), GetGlobalTimeMs())) {
        if (lock.owner_id() == owner && lock.lock_namespace() == osd::Lock::EC_LEASE) stripes.push_back(stripe);
      }
    }
    return stripes;
  }
  size_t StripesLeased() { return StripesLeasedBy(segment().ec_lease_holder().lock_owner_id()).size(); }

  // Most of row 0 of the data of `seed`: the row is not fully written, so
  // it stays in the cache.
  void WriteFirstPart(int seed) {
    data_ = IoPattern(size_, seed);
    WriteAt(0, data_.substr(0, static_cast<size_t>(first_)));
  }
  // Every lease lock lapses at the storage services while the client
  // renews nothing (it stalled).
  void LetTheLeaseLapse() { Advance(61'000); }
  void WriteTheRestAndSync() {
    WriteAt(first_, data_.substr(static_cast<size_t>(first_)));
    segment().Sync();
  }
  // No stripe is left dirty or marked, every one is committed at the
  // segment's commit id, and the bytes are stored and read back exactly.
  void ExpectCommittedAndReadBack() {
    EXPECT_FALSE(coded_->rows().HasDirtyRows());
    EXPECT_FALSE(state().NeedsCommit());
    for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
      SCOPED_TRACE(stripe);
      const auto stored = coded_->cluster().store().Describe(coded_->cluster().StripeFileId(stripe));
      ASSERT_TRUE(stored.has_value());
      EXPECT_FALSE(stored->ec_dirty);
      EXPECT_FALSE(stored->ec_ungracefully_closed);
      EXPECT_EQ(stored->ec_commit_id, state().GetCurrentCommitId());
    }
    for (int64_t row = 0; row < 2; ++row) ExpectStoredRow(data_, row);
    ReopenWithSize(size_);
    EXPECT_TRUE(ReadAt(0, size_) == data_);
  }

  const ScopedTunable no_renewals_{"ec.lease_renewal_interval_ms", "72000000"};
  const ScopedTunable no_idle_writeback_{"ec_max_idle_secs_before_writeback", "80000"};
  const ScopedTunable no_idle_writeback_floor_{"ec_min_idle_secs_before_writeback", "80000"};
  const int64_t size_ = 2 * k() * object_size();
  const int64_t first_ = k() * object_size() - 3 * block() - 10;
  std::string data_;
};

// The fault users rely on, a lost lease: between two writes every lease
// lock lapses, the first write's bytes still cached.  The next write and
// its sync succeed under a lease taken again.
TEST_F(CodedSegmentLostLeaseTest, AWriteAfterTheLeaseLapsedTakesItAgain) {
  WriteFirstPart(26);
  ASSERT_TRUE(coded_->rows().HasDirtyRows());
  ASSERT_EQ(StripesLeased(), static_cast<size_t>(k() + m()));

  LetTheLeaseLapse();
  ASSERT_EQ(StripesLeased(), 0u);
  ScopedLogCapture capture;
  WriteTheRestAndSync();
  EXPECT_EQ(capture.Count("it is acquired again"), k() + m());
  EXPECT_TRUE(segment().ec_lease_holder().HasLease());
  EXPECT_EQ(StripesLeased(), static_cast<size_t>(k() + m()));
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
    EXPECT_TRUE(state().IsStripeUpToDate(stripe)) << stripe << " " << state().ShortStateString();
  }
  ExpectCommittedAndReadBack();
}

// The lease lapses after its writer wrote a row back without committing
// it: the double marks the stripes ungracefully closed, with the row's
// object commit ids beyond the segment's commit, so every stripe counts as
// outdated.  The next write restores the segment under the lease taken
// again (although it was checked before) with those stripes taking part,
// so that it neither waits for devices for ever nor has its commit refused;
// the sync succeeds.
TEST_F(CodedSegmentLostLeaseTest, ALeaseLapsedAfterAnUncommittedWriteBackIsTakenAgain) {
  WriteFirstPart(27);
  {
    const EcLeaseReference held = segment().ec_lease_holder().GetReference();
    coded_->rows().SyncEncodeAll();
  }
  ASSERT_FALSE(coded_->rows().HasDirtyRows());
  ASSERT_TRUE(state().NeedsCommit());

  LetTheLeaseLapse();
  ASSERT_EQ(StripesLeased(), 0u);
  WatchedThread writer([&] { WriteTheRestAndSync(); });
  writer.Join(std::chrono::seconds(60));
  ExpectCommittedAndReadBack();
}

class CodedSegmentEncryptedTest : public CodedSegmentIoTest {
 protected:
  // Object-level: a small file leaves the last data stripe empty, so every
  // block row has a padding data block to verify the code with.
  CodedSegmentEncryptedTest() : CodedSegmentIoTest({.block_level = false, .encrypted = true}) {}
  // Row 0 holds stripes 0, 1 and three blocks of stripe 2.
  int64_t FileSize() const { return 2 * object_size() + 3 * block(); }
};

// Rows encoded with the legacy padding form (the tweak of object 0, which
// differs from row 1's own) are recognised: one Warning for the whole
// recovery of the row's 16 block rows, the bytes exact.
TEST_F(CodedSegmentEncryptedTest, LegacyPaddingIsRecognisedWithOneWarning) {
  const int64_t size = k() * object_size() + FileSize();
  const std::string data = IoPattern(size, 17);
  {
    const ScopedTunable legacy("ec.encode_with_legacy_zero_block_encryption", "true");
    WriteAt(0, data);
    segment().Flush();
  }
  ReopenWithSize(size);
  StopStripe(1);
  ScopedLogCapture capture;
  const int64_t object_5 = (k() + 1) * object_size();
  EXPECT_TRUE(ReadAt(object_5, object_size()) ==
              data.substr(static_cast<size_t>(object_5), static_cast<size_t>(object_size())));
  int warnings = 0;
  for (const std::string& line : capture.lines()) {
    warnings += line.find("uses legacy erasure code zero block encryption") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1);
}

// A stored row that is no code word (a data block changed behind the
// code's back) fails the verification in both padding forms: EPERM, code
// 23, counted.
TEST_F(CodedSegmentEncryptedTest, AnInconsistentCodeFailsTheRecovery) {
  const std::string data = IoPattern(FileSize(), 18);
  WriteAt(0, data);
  segment().Flush();
  ReopenWithSize(FileSize());
  StorageFault corrupt;
  corrupt.kind = StorageFault::Kind::kCorruptPayload;
  corrupt.proc_id = StorageProc::kRead;
  corrupt.count = -1;
  device(0).AddFault(corrupt);
  StopStripe(1);
  const int64_t inconsistent = file_definitions::inconsistent_erasure_coding.Value();
  try {
    ReadAt(object_size(), block());
    ADD_FAILURE() << "read";
  } catch (const EcErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EPERM);
    EXPECT_EQ(error.ec_error(), EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("has inconsistent erasure code. Failed to verify block 0 of object 0 "
                                                   "of stripe 3."));
  }
  EXPECT_EQ(file_definitions::inconsistent_erasure_coding.Value() - inconsistent, 1);
}

class CodedSegmentMarksTest : public CodedSegmentIoTest {
 protected:
  // Two data stripes, 4 KiB blocks and chunks, 16 KiB objects.
  CodedSegmentMarksTest()
      : CodedSegmentIoTest({.data_stripes = 2, .code_stripes = 1, .object_size = 16384, .rows = 4}) {}
};

// Object 3 lies in row 1 and owns block rows 2 and 3 of both stripe
// objects: writing it whole marks those, and the row is fully written only
// once object 2 (block rows 0 and 1) is written too.
TEST_F(CodedSegmentMarksTest, PiecesMarkTheirBlockRows) {
  const std::string data = IoPattern(16384, 19);
  segment().Write(3, Range(0, 16384), data.data(), false, false, {}, false, std::nullopt, AccessPattern::Sequential);
  CodingRow* row = coded_->rows().FindOpenRow(1);
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->IsBlockRowMarked(0));
  EXPECT_FALSE(row->IsBlockRowMarked(1));
  EXPECT_TRUE(row->IsBlockRowMarked(2));
  EXPECT_TRUE(row->IsBlockRowMarked(3));
  EXPECT_TRUE(row->IsDirty());
  EXPECT_FALSE(row->IsFullyWritten());
  const int64_t released = file_definitions::fully_marked_coding_rows_released.Value();
  segment().Write(2, Range(0, 16384), data.data(), false, false, {}, false, std::nullopt, AccessPattern::Sequential);
  EXPECT_EQ(file_definitions::fully_marked_coding_rows_released.Value() - released, 1);
}

// A write cancelled after its first piece fails with EINTR; that piece
// stays cached and marked, the next is not written.
TEST_F(CodedSegmentIoTest, ACancelledWriteStopsBetweenPieces) {
  const std::string data = IoPattern(2 * block(), 20);
  TestOperationContext context;
  // Asked before each piece (and by waits); true once stripe 0 holds the
  // first piece.
  context.SetCancelCallback([this] {
    CodingRow* row = coded_->rows().FindOpenRow(0);
    return row != nullptr && row->object(0) != nullptr && row->object(0)->IsBlockPresent(0);
  });
  OperationContext::SetCurrent(&context);
  bool called = false;
  try {
    segment().Write(0, Range(0, 2 * block()), data.data(), false, false, [&called](int64_t) { called = true; },
                    false, std::nullopt, AccessPattern::Sequential);
    ADD_FAILURE() << "written";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EINTR);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("Operation interrupted vol:ec"));
  }
  OperationContext::ClearCurrent();
  EXPECT_FALSE(called);
  CodingRow* row = coded_->rows().FindOpenRow(0);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->IsDirty());
  EXPECT_TRUE(row->object(0)->IsBlockPresent(0));
  EXPECT_FALSE(row->object(1)->IsBlockPresent(0));
}

struct DurableCase {
  const char* what;
  pbrpc::ModeOverride direct_io;
  pbrpc::ModeOverride sync_writes;
  bool sync_requested;
  bool durable;
};

class CodedSegmentPolicyTest : public CodedSegmentIoTest, public ::testing::WithParamInterface<DurableCase> {
 protected:
  CodedSegmentPolicyTest() : CodedSegmentIoTest({.io_policy = Policy()}) {}
  static pbrpc::IoPolicy Policy() {
    pbrpc::IoPolicy policy;
    policy.set_direct_io(GetParam().direct_io);
    policy.set_sync_writes(GetParam().sync_writes);
    return policy;
  }
};

// The file's policy decides whether a write is durable, whatever it asked:
// a durable write commits after each of its pieces and counts each.
TEST_P(CodedSegmentPolicyTest, ThePolicyDecidesWhetherAWriteIsDurable) {
  const DurableCase& c = GetParam();
  const int64_t before = file_definitions::direct_or_sync_ec_writes.Value();
  WriteAt(0, IoPattern(3 * block(), 21), 3 * block(), c.sync_requested);
  EXPECT_EQ(file_definitions::direct_or_sync_ec_writes.Value() - before, c.durable ? 3 : 0);
  EXPECT_EQ(coded_->rows().HasDirtyRows(), !c.durable);
  EXPECT_EQ(state().GetCurrentCommitId(), c.durable ? 3 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, CodedSegmentPolicyTest,
    ::testing::Values(DurableCase{"DirectAlways", pbrpc::ENABLE_ALWAYS, pbrpc::AS_REQUESTED, false, true},
                      DurableCase{"SyncNever", pbrpc::AS_REQUESTED, pbrpc::DISABLE_ALWAYS, true, false},
                      DurableCase{"SyncRequested", pbrpc::AS_REQUESTED, pbrpc::AS_REQUESTED, true, true},
                      DurableCase{"Buffered", pbrpc::AS_REQUESTED, pbrpc::AS_REQUESTED, false, false}),
    [](const ::testing::TestParamInfo<DurableCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace velmora
