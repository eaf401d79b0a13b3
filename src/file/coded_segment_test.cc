// The coded segment's construction and its small operations, against the
// storage double: where bytes land on the stripes, the refusal of
// object-level layouts, the emergency reset, the modification marks of
// maintenance, freezing, the expected commit ids of reads, and the discard
// of every cached object while a coding row works on its objects.
#include "file/coded_segment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/coded_segment_test_support.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"

namespace velmora {
namespace {

using testing_support::CodedSegmentCluster;
using testing_support::CodedSegmentSettings;
using testing_support::Healthy;
using testing_support::Lost;
using testing_support::Outdated;
using testing_support::StripeSpec;
using testing_support::Unknown;
using testing_support::WatchedThread;

constexpr int64_t kSegKiB = 1024;
constexpr int64_t kSegMiB = 1024 * 1024;

// Two rows of four 1 MiB data objects make a segment of 8 MiB, the range that the alignment check
// below expects.
CodedSegmentSettings MappingGeometry(bool block_level) {
  return {.object_size = kSegMiB, .rows = 2, .block_level = block_level};
}

// Block-level striping deals 4 KiB blocks round the four data stripes: offset 16 KiB is block 4,
// so it returns to stripe 0 as that stripe's second block, at 4 KiB. Object-level striping moves
// on after a whole 1 MiB object: 3 MiB + 17 is byte 17 on stripe 3.
TEST(CodedSegmentTest, SegmentBytesLandOnTheStripesOfTheirChunks) {
  struct Case {
    bool block_level;
    int64_t segment_offset;
    int32_t stripe;
    int64_t object;
    int64_t offset_in_object;
  };
  // k = 4, S = 1 MiB, B = 4 KiB.
  const Case cases[] = {
      {true, 4 * kSegKiB, 1, 0, 0},
      {true, 16 * kSegKiB, 0, 0, 4 * kSegKiB},
      {true, 4 * kSegMiB, 0, 1, 0},  // coding row 1 starts
      {true, 4 * kSegMiB + 12 * kSegKiB + 5, 3, 1, 5},
      {false, kSegMiB, 1, 0, 0},
      {false, 4 * kSegMiB, 0, 1, 0},
      {false, 3 * kSegMiB + 17, 3, 0, 17},
  };
  for (const bool block_level : {true, false}) {
    CodedSegmentCluster coded(MappingGeometry(block_level));
    EXPECT_EQ(coded.segment().is_block_level_striping(), block_level);
    for (const Case& c : cases) {
      if (c.block_level != block_level) continue;
      SCOPED_TRACE((block_level ? "block-level " : "object-level ") + std::to_string(c.segment_offset));
      // The call takes an object number and an offset inside it. For 4 MiB + 12 KiB + 5 these are
      // object 4 and offset 12293, which lands in block 3 of row 1, hence stripe 3 at byte 5.
      const int64_t segment_object = c.segment_offset / kSegMiB;
      int32_t stripe = -1;
      Range piece(0, 0);
      coded.segment().CalculateOperationParameters(segment_object, c.segment_offset % kSegMiB, 1, 0, &stripe, &piece,
                                                   4);
      EXPECT_EQ(stripe, c.stripe);
      // Four data objects form a row, so dividing by 4 gives the object number on the stripe:
      // segment object 4 is object 1 there.
      EXPECT_EQ(segment_object / 4, c.object);
      EXPECT_EQ(piece.Begin(), c.offset_in_object);
    }
    // Whatever is asked, the segment aligns to itself.
    EXPECT_EQ(coded.segment().AlignToBlocks(5, 7), Range(0, 8 * kSegMiB));
  }
}

TEST(CodedSegmentTest, ObjectLevelLayoutsAreRefusedUnlessEnabled) {
  testing_support::SegmentCluster cluster(
      CodedSegmentCluster::ClusterSettings({.block_level = false}));
  pbrpc::DistributionSchema unset = cluster.distribution();
  // A schema that names no striping method must be refused just like one that asks for
  // object-level striping, so both go through the same loop.
  unset.clear_striping_method();
  for (const pbrpc::DistributionSchema& distribution : {cluster.distribution(), unset}) {
    try {
      CodedSegment segment("test-client", cluster.base_file_factory(), nullptr, "vol:ec", 0, 8 * 4 * 64 * kSegKiB,
                           64 * kSegKiB, 4096, 1, 5, 1, distribution, false, nullptr, 2, {}, {});
      ADD_FAILURE() << "an object-level segment was made";
    } catch (const VelmoraException& error) {
      EXPECT_STREQ(error.what(), "EC with object level striping is not available yet");
    }
  }
}

TEST(CodedSegmentTest, ObjectCallbackGetsEveryDataObjectOfTheRow) {
  std::vector<int64_t> objects;
  // With 3 data objects per row, row 5 starts at object 5 * 3 = 15 and ends at 17. Zero data
  // objects, tried below, must call nothing.
  CodedSegment::ObjectCallbackForRow([&](int64_t object) { objects.push_back(object); }, 3, 5);
  EXPECT_EQ(objects, (std::vector<int64_t>{15, 16, 17}));
  objects.clear();
  CodedSegment::ObjectCallbackForRow([&](int64_t object) { objects.push_back(object); }, 0, 5);
  EXPECT_TRUE(objects.empty());
}

TEST(CodedSegmentTest, AfterTheEmergencyResetTheSegmentCannotBeOpenedForWriting) {
  {
    CodedSegmentCluster normal({.writeable = false});
    // The return value tells whether the segment was writeable before the call: false the first
    // time, true the second.
    EXPECT_FALSE(normal.segment().SetWriteable());
    EXPECT_TRUE(normal.segment().SetWriteable());
  }
  CodedSegmentCluster coded({.writeable = false});
  // Three healthy stripes are fewer than the four data stripes, so normal decoding could not serve
  // reads; the reset is what makes CanRead() true below.
  coded.SetState({Outdated(1), Healthy(2), Healthy(2), Lost(), Healthy(2), Unknown()});
  coded.segment().ResetEcStateForEmergencyReading();
  EXPECT_TRUE(coded.segment().ec_state_holder().CanRead());
  EXPECT_FALSE(coded.segment().ec_state_holder().CanWrite());
  try {
    coded.segment().SetWriteable();
    ADD_FAILURE() << "opened for writing";
  } catch (const VelmoraException& error) {
    EXPECT_STREQ(error.what(),
                 "!file_is_readonly_ has failed: File vol:ec is read-only and cannot be opened with write permissions");
  }
  // The refused call must also leave the segment's mode unchanged.
  EXPECT_FALSE(coded.segment().is_writeable());
}

// The cluster is built inside the death statement, so it exists in the child process that is
// expected to die and not in the test's own process.
TEST(CodedSegmentDeathTest, EmergencyResetOfAWriteableSegmentIsFatal) {
  EXPECT_DEATH(
      {
        CodedSegmentCluster coded;
        coded.SetHealthy();
        coded.segment().ResetEcStateForEmergencyReading();
      },
      "Assertion has failed !is_writeable\\(\\)");
}

// The sink counts the marks. Outside maintenance a notification returns false and adds one; during
// maintenance it returns true and adds none, and afterwards marking resumes.
TEST(CodedSegmentTest, MaintenanceLeavesTheModificationMarkAlone) {
  CodedSegmentCluster coded;
  EXPECT_FALSE(coded.segment().NotifyFileSizeChanged());
  EXPECT_EQ(coded.sink().marks(), 1);
  coded.segment().set_maintenance_running(true);
  EXPECT_TRUE(coded.segment().NotifyFileSizeChanged());
  EXPECT_EQ(coded.sink().marks(), 1);
  coded.segment().set_maintenance_running(false);
  coded.segment().NotifyFileSizeChanged();
  EXPECT_EQ(coded.sink().marks(), 2);
}

// Which stripes a freeze reached, and with which expected commit id.
std::vector<std::optional<int64_t>> FrozenStripes(CodedSegmentCluster* coded) {
  // An empty optional means that no freeze request reached the stripe, which keeps it distinct
  // from a freeze sent with commit id 0.
  std::vector<std::optional<int64_t>> frozen;
  for (int32_t stripe = 0; stripe < coded->total_stripes(); ++stripe) {
    std::optional<int64_t> commit_id;
    for (const auto& request : coded->cluster().StripeDevice(stripe).requests()) {
      if (request.proc_id != static_cast<uint32_t>(testcluster::StorageProc::kFreezeFile)) continue;
      EXPECT_FALSE(commit_id.has_value()) << "stripe " << stripe << " frozen twice";
      commit_id = request.request.freeze_file_request().expected_ec_commit_id();
    }
    const auto stored = coded->cluster().store().Describe(coded->cluster().StripeFileId(stripe));
    // Cross-checks the request log against the store: a stripe must be frozen there exactly when a
    // freeze request was seen.
    EXPECT_EQ(stored.has_value() && stored->frozen, commit_id.has_value()) << stripe;
    frozen.push_back(commit_id);
  }
  return frozen;
}

TEST(CodedSegmentTest, FreezeFreezesTheAvailableStripesAtTheSegmentCommitId) {
  {
    CodedSegmentCluster coded;
    // Stripes 0, 4 and 5 are healthy at commit id 7. The outdated, lost and unknown ones between
    // them must receive no freeze request, which the empty entries below express.
    coded.SetState({Healthy(7, {7}), Outdated(6, {6}), Lost(), Unknown(), Healthy(7, {7}), Healthy(7, {7})});
    osd::EcState stored;
    stored.set_commit_id(7);
    for (int32_t stripe = 0; stripe < coded.total_stripes(); ++stripe) {
      // The devices are given the same commit id 7 that the freeze requests are expected to name.
      coded.cluster().store().SetEcState(coded.cluster().StripeFileId(stripe), stored);
    }
    coded.segment().Freeze();
    EXPECT_EQ(FrozenStripes(&coded),
              (std::vector<std::optional<int64_t>>{7, std::nullopt, std::nullopt, std::nullopt, 7, 7}));
  }
  // Nothing committed yet: every stripe is UNUSED, and so available.
  CodedSegmentCluster fresh;
  fresh.SetState(std::vector<StripeSpec>(6, StripeSpec{StripeHealth::HEALTHY}));
  ASSERT_EQ(fresh.segment().ec_state_holder().GetCurrentCommitId(), 0);
  fresh.segment().Freeze();
  // The value 0 is a real expectation here: all six stripes get a request, and it names commit id
  // 0.
  EXPECT_EQ(FrozenStripes(&fresh), std::vector<std::optional<int64_t>>(6, 0));
}

TEST(CodedSegmentTest, FreezeBeforeTheCommitOfWrittenRowsIsRefused) {
  CodedSegmentCluster coded;
  coded.SetHealthy();
  // A row written back at a commit id above the segment's.
  coded.segment().ec_state_holder().UpdateObjectCommitIds(0, 0, 2);
  // Makes sure the setup really left a row waiting for its commit; otherwise the refusal below
  // would prove nothing.
  ASSERT_TRUE(coded.segment().ec_state_holder().NeedsCommit());
  try {
    coded.segment().Freeze();
    ADD_FAILURE() << "frozen";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EIO);
    EXPECT_NE(std::string(error.what()).find("Cannot freeze vol:ec"), std::string::npos) << error.what();
  }
  // The refusal has to come before any device is contacted, so that no stripe is left frozen while
  // others are not.
  for (int32_t stripe = 0; stripe < coded.total_stripes(); ++stripe) {
    for (const auto& request : coded.cluster().StripeDevice(stripe).requests()) {
      EXPECT_NE(request.proc_id, static_cast<uint32_t>(testcluster::StorageProc::kFreezeFile));
    }
  }
}

TEST(CodedSegmentTest, ReadsNameTheObjectCommitIdTheClientExpects) {
  CodedSegmentCluster coded;
  // Stripe 2 differs from the others at object 2, holding 5 instead of 3. The read below asks for
  // exactly that object, and the expected id is taken from the holder itself.
  coded.SetState({Healthy(3, {1, 2, 3}), Healthy(3, {1, 2, 3}), Healthy(3, {1, 2, 5}), Healthy(3, {1, 2, 3}),
                  Healthy(3, {1, 2, 3}), Healthy(3, {1, 2, 3})});
  osd::StorageServiceRequest read;
  read.mutable_read_request()->set_object_number(2);
  coded.segment().PrepareRequest(&read, 2);
  EXPECT_EQ(read.read_request().read_ec_options().expected_object_commit_id(),
            coded.segment().ec_state_holder().GetObjectCommitId(2, 2));
  osd::StorageServiceRequest other;
  other.mutable_get_file_size_request();
  coded.segment().PrepareRequest(&other, 2);
  // Preparing a request of another kind must not create a read request in it as a side effect.
  EXPECT_FALSE(other.has_read_request());
}

TEST(CodedSegmentDeathTest, ReadsBeforeTheStateIsKnownAreFatal) {
  EXPECT_DEATH(
      {
        CodedSegmentCluster coded;
        osd::StorageServiceRequest read;
        read.mutable_read_request()->set_object_number(0);
        coded.segment().PrepareRequest(&read, 0);
      },
      "Assertion has failed ec_state_holder_.IsInitialized\\(\\)");
}

// Discarding the segment's caches after an unrecoverable error meets a
// reader or writer that works on a coding row's pinned objects with
// volatile writes, which the stripes' own I/O lock does not cover: the
// discard waits for the row and drops its objects only afterwards (a drop
// under the holder would show as a use after free).
TEST(CodedSegmentTest, DiscardWaitsForTheRowsInUseBeforeDroppingTheirObjects) {
  CodedSegmentCluster coded;
  coded.SetHealthy();
  coded.InitializeStripeSizes();
  // While the holder exists, it keeps the coding row locked and its objects pinned; the discard
  // has to wait for exactly this.
  std::optional<CodingRowHolder> holder = coded.rows().GetOrCreateLockedCodingRow(coded.Request(1));
  CachedObject* object = holder->row()->object(0);
  ASSERT_NE(object, nullptr);

  WatchedThread discard([&] { coded.segment().DiscardCaches(); });
  // The discard holds the acquisition mutex while it waits for the row.
  ASSERT_TRUE(WaitUntil([&] {
    Mutex& acquire = coded.rows().acquire_mutex();
    // A failed try_lock shows that the discard thread has reached the mutex. If the lock succeeds
    // the thread is not there yet, so it is released at once and polled again.
    if (!acquire.try_lock()) return true;
    acquire.unlock();
    return false;
  }));
  EXPECT_FALSE(discard.finished());
  std::vector<char> block(4096, 'r');
  // Writes to the pinned object while the discard is waiting; the last byte of the block is read
  // back to show that the object's memory is still in place.
  object->WriteRaw(0, block.data(), 4096, true, false);
  EXPECT_EQ(object->GetBlockLocked(0).get()[4095], 'r');
  // Releasing the row lets the discard go on, so this must come before Join(), which would
  // otherwise wait for a thread that waits for this row.
  holder.reset();
  discard.Join();
  EXPECT_FALSE(coded.rows().HasCodingRows());
  for (int32_t stripe = 0; stripe < coded.total_stripes(); ++stripe) {
    // All stripes are checked, coding stripes included, because the discard has to empty the cache
    // of each one.
    EXPECT_EQ(coded.segment().stripe_cache(stripe)->GetNumberOfCachedObjects(), 0) << stripe;
  }
}

}  // namespace
}  // namespace velmora
