// The plain file's segments against the metadata and storage doubles over
// loopback: lookups within and past the layout's time to live, segments
// created for writes with the file's truncate epoch, layouts the file cannot
// use, layout adoption with its try-locks and time limit, lookups while the
// layout grows, lock ranges and partially locked blocks across two segments,
// the stripe count, the locking storage client and the post-lock handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "file/advisory_lock_manager.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "tests/support/call_failure.h"
#include "tests/support/log_capture.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/wait_until.h"
#include "tests/support/watched_thread.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataFile;
using testcluster::MetadataProc;
using testing_support::TestPlainFile;
using testing_support::WatchedThread;

constexpr int64_t kLookupFileId = 7;
constexpr int64_t kLookupObject = 128 * 1024;
// Every segment of these tests is this long.
constexpr int64_t kLookupSegment = 4 * kLookupObject;
constexpr int64_t kLookupStartMs = 5'000'000;

pbrpc::Segment LookupSegment(int64_t start, int64_t length = kLookupSegment) {
  return testing_support::ReplicatedLayoutSegment(start, length);
}

// `count` segments of kLookupSegment bytes from 0, at `version`.
pbrpc::FileLayout LookupLayout(int count, int64_t version) {
  pbrpc::FileLayout layout;
  layout.set_version(version);
  for (int i = 0; i < count; ++i) *layout.add_segment() = LookupSegment(i * kLookupSegment);
  return layout;
}

class PlainFileSegmentsTest : public testing::Test {
 protected:
  PlainFileSegmentsTest() {
    InstallFakeClock();
    SetFakeTimeMs(kLookupStartMs);
    cluster_ = std::make_unique<testing_support::PlainFileCluster>();
  }
  ~PlainFileSegmentsTest() override {
    file_.reset();
    cluster_.reset();
    FakeClock::Shutdown();
  }

  MetadataFile File(int segments, int64_t version = 1) {
    MetadataFile file = cluster_->ReplicatedFile(kLookupFileId);
    file.layout = LookupLayout(segments, version);
    return file;
  }
  PlainFile& Open(const MetadataFile& metadata, int32_t flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR) {
    cluster_->metadata().SetFile(metadata);
    file_ = std::make_unique<TestPlainFile>(cluster_.get(),
                                            cluster_->metadata().OpenResponse(kLookupFileId));
    PlainFile& plain = file_->Open(flags);
    cluster_->metadata().ClearCalls();
    return plain;
  }
  size_t SegmentCalls() const {
    return cluster_->metadata().call_count(MetadataProc::kMrcInterfaceId,
                                           MetadataProc::kGetOrCreateSegment);
  }
  std::vector<pbrpc::GetOrCreateSegmentRequest> SegmentRequests() const {
    return cluster_->metadata().LastRequests<pbrpc::GetOrCreateSegmentRequest>(
        MetadataProc::kMrcInterfaceId, MetadataProc::kGetOrCreateSegment);
  }
  // A layout as a capability renewal brings it: the holder takes it first,
  // then the file.
  bool Adopt(PlainFile& plain, const pbrpc::FileLayout& layout) {
    pbrpc::FileAccessCapability capability;
    file_->holder().GetFileAccessCapability(&capability);
    file_->holder().UpdateCapabilityAndLayout(capability, layout, false);
    return plain.TryReconfigure(layout);
  }
  static void Advance(int64_t ms) { SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + ms); }
  std::string Stripe(int64_t segment_start) const {
    return cluster_->StripeFileId(kLookupFileId, segment_start, 0);
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  std::unique_ptr<testing_support::PlainFileCluster> cluster_;
  std::unique_ptr<TestPlainFile> file_;
};

// A read past the last segment asks the metadata service only once the
// layout is older than its time to live, and then without an offset: the
// service creates nothing for a read.
TEST_F(PlainFileSegmentsTest, ReadsPastTheLastSegmentAskOnlyAfterTheLayoutTimeToLive) {
  PlainFile& plain = Open(File(1));
  const SegmentFetch read{.cache_absent_segments = true};
  const PlainFile::SegmentLookup within = plain.GetAndFetchSegment(100, read);
  ASSERT_NE(within.segment, nullptr);
  EXPECT_EQ(within.segment->start_offset(), 0);
  EXPECT_EQ(within.next, nullptr);

  Advance(9'999);
  EXPECT_EQ(plain.GetAndFetchSegment(kLookupSegment + 10, read).segment, nullptr);
  EXPECT_EQ(SegmentCalls(), 0u);
  Advance(2);
  EXPECT_EQ(plain.GetAndFetchSegment(kLookupSegment + 10, read).segment, nullptr);
  ASSERT_EQ(SegmentCalls(), 1u);
  EXPECT_FALSE(SegmentRequests()[0].has_offset());
  EXPECT_EQ(SegmentRequests()[0].access_capability().global_file_id(),
            cluster_->GlobalFileId(kLookupFileId));
  // The answer renewed the layout's time.
  EXPECT_EQ(plain.GetAndFetchSegment(kLookupSegment + 10, read).segment, nullptr);
  EXPECT_EQ(SegmentCalls(), 1u);
  // An EC state refresh forgets it; an offset inside a known segment never
  // asks.
  plain.UpdateEcState();
  EXPECT_NE(plain.GetAndFetchSegment(0, read).segment, nullptr);
  EXPECT_EQ(SegmentCalls(), 1u);
  EXPECT_EQ(plain.GetAndFetchSegment(kLookupSegment + 10, read).segment, nullptr);
  EXPECT_EQ(SegmentCalls(), 2u);
}

// A write beyond the segments asks with its offset and gets the new
// segment, which starts at the file's truncate epoch; without an epoch yet
// nothing is truncated.
TEST_F(PlainFileSegmentsTest, WritesBeyondTheSegmentsCreateOneWithTheFilesTruncateEpoch) {
  for (const int64_t epoch : {0, 3}) {
    SCOPED_TRACE(testing::Message() << "epoch " << epoch);
    cluster_->store().SetSizeAndTruncateEpoch(Stripe(0), kLookupSegment, epoch);
    MetadataFile metadata = File(1);
    metadata.size = kLookupSegment;
    metadata.truncate_epoch = epoch;
    PlainFile& plain = Open(metadata);
    const SegmentFetch write{.allocate_segment = true, .truncate_new_segment = true};
    const PlainFile::SegmentLookup created = plain.GetAndFetchSegment(kLookupSegment + 10, write);
    ASSERT_NE(created.segment, nullptr);
    EXPECT_EQ(created.segment->start_offset(), kLookupSegment);
    ASSERT_EQ(SegmentCalls(), 1u);
    EXPECT_EQ(SegmentRequests()[0].offset(), kLookupSegment + 10);
    EXPECT_EQ(plain.layout_version(), 2);
    EXPECT_EQ(plain.segment_count(), 2u);
    EXPECT_EQ(plain.FindSegment(5).next, created.segment);
    // The holder took the new layout.
    EXPECT_EQ(file_->holder().GetFileLayoutVersion(), 2);
    const auto stored = cluster_->store().Describe(Stripe(kLookupSegment));
    if (epoch == 0) {
      EXPECT_FALSE(stored.has_value());
    } else {
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->truncate_epoch, epoch);
      EXPECT_EQ(stored->size, 0);
    }
    file_.reset();
  }
}

// What the metadata service sends that the file cannot use fails the call
// and changes nothing: an answer without the segment asked for, a layout
// with fewer segments, one whose segments would overlap.
TEST_F(PlainFileSegmentsTest, LayoutsTheFileCannotUseFailTheCall) {
  PlainFile& plain = Open(File(1));
  FileSegment* first = plain.FindSegment(0).segment;
  // The file already holds a newer layout of the same segments than the
  // service will answer.
  EXPECT_TRUE(plain.TryReconfigure(LookupLayout(1, 100)));
  EXPECT_EQ(plain.layout_version(), 100);
  const SegmentFetch write{.allocate_segment = true};
  try {
    plain.GetAndFetchSegment(kLookupSegment + 10, write);
    ADD_FAILURE() << "a missing segment was accepted";
  } catch (const VelmoraException& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(
                              "!fetch.allocate_segment || found.segment != nullptr has failed: " +
                              cluster_->GlobalFileId(kLookupFileId) +
                              ", offset: " + std::to_string(kLookupSegment + 10)));
  }
  EXPECT_EQ(plain.segment_count(), 1u);

  struct RefusedCase {
    const char* what;
    pbrpc::FileLayout layout;
    std::string failure;
  };
  pbrpc::FileLayout overlapping = LookupLayout(1, 200);
  *overlapping.add_segment() = LookupSegment(kLookupSegment / 2);
  pbrpc::FileLayout unbounded_later = LookupLayout(1, 200);
  *unbounded_later.add_segment() = LookupSegment(kLookupSegment, 0);
  const RefusedCase cases[] = {
      {"fewer segments", LookupLayout(0, 200),
       "Shrinking segments list are currently unsupported: 100 new: "},
      {"overlapping", overlapping, "overlap"},
      {"a later segment without end", unbounded_later, "overlap"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      plain.TryReconfigure(c.layout);
      ADD_FAILURE() << "adopted";
    } catch (const VelmoraException& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.failure));
    }
    EXPECT_EQ(plain.segment_count(), 1u);
    EXPECT_EQ(plain.layout_version(), 100);
    EXPECT_EQ(plain.FindSegment(0).segment, first);
  }
}

// TryReconfigure: an older or equal version returns at once; the same
// segments only raise the version; more segments are adopted, keeping the
// segments the file has.
TEST_F(PlainFileSegmentsTest, TryReconfigureAdoptsOnlyWhatIsNew) {
  PlainFile& plain = Open(File(2, 5));
  FileSegment* first = plain.FindSegment(0).segment;
  EXPECT_TRUE(plain.TryReconfigure(LookupLayout(3, 5)));
  EXPECT_EQ(plain.segment_count(), 2u) << "version 5 is not newer";
  EXPECT_TRUE(Adopt(plain, LookupLayout(2, 6)));
  EXPECT_EQ(plain.layout_version(), 6);
  EXPECT_EQ(plain.segment_count(), 2u);
  EXPECT_TRUE(Adopt(plain, LookupLayout(4, 7)));
  EXPECT_EQ(plain.layout_version(), 7);
  EXPECT_EQ(plain.segment_count(), 4u);
  EXPECT_EQ(plain.FindSegment(0).segment, first);
  EXPECT_EQ(plain.FindSegment(3 * kLookupSegment + 1).segment->start_offset(), 3 * kLookupSegment);
  EXPECT_EQ(SegmentCalls(), 0u);

  // The asynchronous form runs on the file's task group; once the file
  // closes it queues nothing.
  pbrpc::FileAccessCapability capability;
  file_->holder().GetFileAccessCapability(&capability);
  file_->holder().UpdateCapabilityAndLayout(capability, LookupLayout(5, 8), false);
  plain.Reconfigure(LookupLayout(5, 8));
  ASSERT_TRUE(WaitUntil([&] { return plain.segment_count() == 5u; }));
  // A layout the file cannot use is logged by the task, which must not end
  // the process.
  {
    ScopedLogCapture capture;
    plain.Reconfigure(LookupLayout(3, 9));
    ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Cannot adopt the new layout of "); }));
    EXPECT_TRUE(capture.Contains("Shrinking segments list are currently unsupported"));
  }
  plain.DropCachesAndKeys();
  plain.Reconfigure(LookupLayout(6, 10));
  plain.DropCachesAndKeys();
  EXPECT_EQ(plain.segment_count(), 5u);
}

// While I/O holds the segments (here a fetch waiting for the metadata
// service), TryReconfigure never waits: it gives up after 5 s with an Info
// line, and the I/O that needs the new segment fetches it.
TEST_F(PlainFileSegmentsTest, TryReconfigureGivesUpWhileTheSegmentsAreBusy) {
  PlainFile& plain = Open(File(1));
  MetadataFault hold;
  hold.kind = MetadataFault::Kind::kHold;
  hold.proc_id = MetadataProc::kGetOrCreateSegment;
  cluster_->metadata().AddFault(hold);
  std::atomic<FileSegment*> fetched{nullptr};
  WatchedThread writer([&] {
    fetched = plain.GetAndFetchSegment(kLookupSegment + 1, SegmentFetch{.allocate_segment = true})
                  .segment;
  });
  ASSERT_TRUE(WaitUntil([&] { return SegmentCalls() == 1u; }));
  ScopedLogCapture capture;
  std::atomic<bool> done{false};
  // The 5 s pass on the fake clock while TryReconfigure keeps trying.
  std::thread ticker([&] {
    while (!done.load()) {
      Advance(250);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_FALSE(plain.TryReconfigure(LookupLayout(2, 9)));
  done = true;
  ticker.join();
  EXPECT_TRUE(capture.Contains("A new segment was discovered for file " +
                               cluster_->GlobalFileId(kLookupFileId) +
                               " but IO stack is too busy to be reconfigured."));
  cluster_->metadata().server().ReleaseHeldResponses();
  writer.Join();
  ASSERT_NE(fetched.load(), nullptr);
  EXPECT_EQ(fetched.load()->start_offset(), kLookupSegment);
}

// Lookups take no lock: while the layout grows one segment at a time,
// readers always find the segments they found before, and afterwards every
// segment and its successor are found at their boundaries.
TEST_F(PlainFileSegmentsTest, LookupsHoldWhileTheLayoutGrows) {
  constexpr int kSegments = 40;
  PlainFile& plain = Open(File(1));
  FileSegment* first = plain.FindSegment(0).segment;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::deque<WatchedThread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (plain.GetAndFetchSegment(kLookupSegment - 1, SegmentFetch{}).segment != first) ++wrong;
        const FileSegment* last = plain.FindSegment((kSegments - 1) * kLookupSegment).segment;
        if (last != nullptr && last->start_offset() != (kSegments - 1) * kLookupSegment) ++wrong;
      }
    });
  }
  bool adopted = true;
  for (int count = 2; count <= kSegments; ++count)
    adopted = adopted && Adopt(plain, LookupLayout(count, count));
  done = true;
  for (WatchedThread& reader : readers) reader.Join();
  ASSERT_TRUE(adopted);
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kSegments; ++i) {
    const int64_t start = i * kLookupSegment;
    const PlainFile::SegmentLookup at_start = plain.FindSegment(start);
    ASSERT_NE(at_start.segment, nullptr) << i;
    EXPECT_EQ(at_start.segment->start_offset(), start);
    const PlainFile::SegmentLookup at_end = plain.FindSegment(start + kLookupSegment - 1);
    EXPECT_EQ(at_end.segment, at_start.segment);
    if (i + 1 < kSegments) {
      EXPECT_EQ(at_end.next->start_offset(), start + kLookupSegment);
    } else {
      EXPECT_EQ(at_end.next, nullptr);
    }
  }
  EXPECT_EQ(plain.FindSegment(kSegments * kLookupSegment).segment, nullptr);
  EXPECT_EQ(plain.FindSegment(-1).next, first);
}

// A second segment with blocks of 8 KiB after a first of 4 KiB: a range that
// crosses them is tested for partial locks at both ends, each with its own
// segment's block size, and its lock range is widened to each one's blocks.
TEST_F(PlainFileSegmentsTest, PartialLocksAndLockRangesAcrossTwoSegments) {
  MetadataFile metadata = File(2);
  pbrpc::Segment* second = metadata.layout.mutable_segment(1);
  *second->mutable_on_disk_format() = metadata.on_disk_format;
  second->mutable_on_disk_format()->set_block_size_bytes(8192);
  *second->mutable_distribution() = metadata.distribution;
  PlainFile& plain = Open(metadata);
  file_->locks().SetClient(plain.GetLockingOsdClient(), false);
  const int64_t boundary = kLookupSegment;
  const Range across(boundary - 100, 200);

  EXPECT_EQ(plain.GetLockRange(across.Begin(), across.size()), Range(boundary - 4096, 4096 + 8192));
  // A range to the end of the last segment: nothing past it is created.
  EXPECT_EQ(plain.GetLockRange(boundary - 100, kLookupSegment + 100),
            Range(boundary - 4096, 4096 + kLookupSegment));
  EXPECT_EQ(SegmentCalls(), 0u);

  struct PartialCase {
    const char* what;
    int64_t lock_offset;
    int64_t lock_length;
    bool partially_locked;
  };
  const PartialCase cases[] = {
      {"nothing held", -1, 0, false},
      {"starts inside the first block", boundary - 50, 10, true},
      {"starts inside the last 8 KiB block", boundary + 4096, 10, true},
      {"on 4 KiB boundaries inside the first segment", boundary - 8192, 4096, false},
  };
  for (const PartialCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.lock_offset >= 0)
      file_->locks().SetPosixLock(1, c.lock_offset, c.lock_length, true, false);
    EXPECT_EQ(plain.CheckIfFirstOrLastSegmentBlockPartiallyLocked(across), c.partially_locked);
    file_->locks().ReleaseAllLocksOfOwner(1);
  }
  // An aligned range is never partially locked.
  file_->locks().SetPosixLock(1, boundary - 50, 10, true, false);
  EXPECT_FALSE(
      plain.CheckIfFirstOrLastSegmentBlockPartiallyLocked(Range(boundary - 4096, 4096 + 8192)));
  // The lock is held where the file's locks are: stripe 0 of the first
  // segment.
  ASSERT_EQ(cluster_->store().HeldLocks(Stripe(0)).size(), 1u);
}

// The stripe count for the changed-objects bitmap: segments times their
// stripes; refused for mixed layouts and a first segment without length.
TEST_F(PlainFileSegmentsTest, TheStripeCountCoversEverySegment) {
  MetadataFile striped = cluster_->ReplicatedFile(kLookupFileId, 2);
  striped.distribution.set_data_stripe_count(2);
  striped.layout = LookupLayout(3, 1);
  for (pbrpc::Segment& segment : *striped.layout.mutable_segment())
    *segment.add_stripe() = segment.stripe(0);
  EXPECT_EQ(Open(striped).GetNumberOfStripes(), 6);
  file_.reset();

  MetadataFile unbounded = File(1);
  unbounded.layout.mutable_segment(0)->set_length(0);
  try {
    Open(unbounded).GetNumberOfStripes();
    ADD_FAILURE() << "counted";
  } catch (const VelmoraException& e) {
    EXPECT_STREQ(e.what(), "Not supported");
  }
  file_.reset();

  // Every segment with its own format and distribution, none for the file.
  MetadataFile mixed = File(2);
  for (pbrpc::Segment& segment : *mixed.layout.mutable_segment()) {
    *segment.mutable_on_disk_format() = mixed.on_disk_format;
    *segment.mutable_distribution() = mixed.distribution;
  }
  cluster_->metadata().SetFile(mixed);
  pbrpc::openResponse response = cluster_->metadata().OpenResponse(kLookupFileId);
  response.mutable_file_storage_descriptor()->clear_on_disk_format();
  response.mutable_file_storage_descriptor()->clear_distribution();
  file_ = std::make_unique<TestPlainFile>(cluster_.get(), response);
  PlainFile& plain = file_->Open(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY);
  EXPECT_TRUE(plain.mixed_file_layout());
  ScopedLogCapture capture;
  EXPECT_THROW(plain.GetNumberOfStripes(), VelmoraException);
  EXPECT_TRUE(capture.Contains(
      cluster_->GlobalFileId(kLookupFileId) +
      ": velmora.changed_objects attribute is not supported for mixed file layouts"));
}

// A layout whose segments bring their own formats has each checked before
// the file uses it, not only the first: a later segment's object of 2 GiB
// or more (which a request's 32-bit offsets cannot reach into, and whose
// striping would take its low 32 bits) fails the open with EIO, and so does
// a first segment of negative length, without the object grid's shift
// overflowing on the way.  A segment of objects just below the limit opens.
TEST_F(PlainFileSegmentsTest, EverySegmentsOwnFormatIsCheckedBeforeTheOpenUsesIt) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  constexpr int64_t kBelowLimit = (int64_t{1} << 31) - 4096;
  const struct {
    int64_t first_length;
    int64_t second_object;
    testing_support::CallFailure::Kind failure;
  } cases[] = {
      {-1, kLargest, testing_support::CallFailure::Kind::kPosix},
      {kLookupSegment, int64_t{1} << 31, testing_support::CallFailure::Kind::kPosix},
      {kLookupSegment, int64_t{1} << 40, testing_support::CallFailure::Kind::kPosix},
      {kLookupSegment, kBelowLimit, testing_support::CallFailure::Kind::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_length) + ", " + std::to_string(c.second_object));
    MetadataFile mixed = File(2);
    for (pbrpc::Segment& segment : *mixed.layout.mutable_segment()) {
      *segment.mutable_on_disk_format() = mixed.on_disk_format;
      *segment.mutable_distribution() = mixed.distribution;
    }
    mixed.layout.mutable_segment(0)->set_length(c.first_length);
    mixed.layout.mutable_segment(1)->mutable_on_disk_format()->set_object_size_bytes(c.second_object);
    mixed.layout.mutable_segment(1)->set_length(c.second_object);
    cluster_->metadata().SetFile(mixed);
    pbrpc::openResponse response = cluster_->metadata().OpenResponse(kLookupFileId);
    response.mutable_file_storage_descriptor()->clear_on_disk_format();
    response.mutable_file_storage_descriptor()->clear_distribution();
    file_ = std::make_unique<TestPlainFile>(cluster_.get(), response);
    ScopedLogCapture capture;
    const testing_support::CallFailure failure =
        testing_support::FailureOf([&] { file_->Open(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR); });
    EXPECT_EQ(failure.kind, c.failure) << failure.what;
    if (failure.failed()) {
      EXPECT_EQ(failure.posix_errno, EIO);
      EXPECT_EQ(failure.what, "Incomplete open file format");
    } else {
      EXPECT_EQ(file_->file().segment_count(), 2u);
    }
    file_.reset();
  }
}

// Coded segments ask the metadata service for the file's size and epoch.
TEST_F(PlainFileSegmentsTest, TheMetadataServicesSizeAndEpochForCodedSegments) {
  MetadataFile metadata = File(1);
  metadata.size = 12'345;
  metadata.truncate_epoch = 6;
  cluster_->store().SetSizeAndTruncateEpoch(Stripe(0), 12'345, 6);
  PlainFile& plain = Open(metadata);
  pbrpc::OSDWriteResponse answer;
  plain.GetFileSizeAndTruncateEpoch(&answer);
  EXPECT_TRUE(answer.has_size_in_bytes() && answer.has_truncate_epoch());
  EXPECT_EQ(answer.size_in_bytes(), 12'345);
  EXPECT_EQ(answer.truncate_epoch(), 6);
  // The capability the holder has goes with it.
  const auto requests =
      cluster_->metadata().LastRequests<pbrpc::GetFileSizeAndTruncateEpochRequest>(
          MetadataProc::kMrcInterfaceId, MetadataProc::kGetFileSizeAndTruncateEpoch);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].access_capability().global_file_id(),
            cluster_->GlobalFileId(kLookupFileId));
}

// A plain file whose flush is the test's.
class FlushRecordingFile : public PlainFile {
 public:
  FlushRecordingFile(const FileIOFactoryContext& context, std::function<void()> flush)
      : PlainFile(context.mrc_service, context.osd_client_factory, context.credentials,
                  context.file_size_updater, context.lock_manager, context.delete_limiter, false,
                  FileSizeValidationMode::kCheckWithMetadataService, false, nullptr),
        flush_(std::move(flush)) {}
  void Flush(bool close) override {
    EXPECT_FALSE(close);
    flush_();
  }

 private:
  const std::function<void()> flush_;
};

// After a lock was granted the file flushes and forgets its cached data, so
// the next read goes to the storage services; a failure is logged, not
// thrown.
TEST_F(PlainFileSegmentsTest, ThePostLockHandlerFlushesDropsCachedDataAndSwallowsFailures) {
  cluster_->store().SetSizeAndTruncateEpoch(Stripe(0), 1000, 0);
  MetadataFile metadata = File(1);
  metadata.size = 1000;
  cluster_->metadata().SetFile(metadata);
  TestPlainFile companions(cluster_.get(), cluster_->metadata().OpenResponse(kLookupFileId));
  int flushes = 0;
  bool fail = false;
  FlushRecordingFile plain(companions.context(), [&] {
    ++flushes;
    if (fail) throw PosixErrorException("flush failed", EIO);
  });
  plain.Reconfigure(companions.open_response());
  plain.Open(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, companions.open_response(), false, nullptr, false,
             {});
  FileSegment* segment = plain.FindSegment(0).segment;
  const auto reads = [&] {
    size_t count = 0;
    for (const int64_t id : {1, 2, 3}) {
      for (const auto& request : cluster_->storage().device(id).requests()) {
        if (request.proc_id == testcluster::StorageProc::kRead) ++count;
      }
    }
    return count;
  };
  const auto read_once = [&] {
    ReadResultCollector collector(1000);
    ReadResultView view(&collector, 0, 1000);
    EXPECT_EQ(
        segment->Read(Range(0, 1000), &view, false, nullptr, AccessPattern::Undecided, nullptr),
        1000);
  };
  read_once();
  const size_t cold = reads();
  read_once();
  EXPECT_EQ(reads(), cold) << "cached";
  plain.PostLockHandler();
  EXPECT_EQ(flushes, 1);
  read_once();
  EXPECT_GT(reads(), cold) << "dropped";

  fail = true;
  ScopedLogCapture capture;
  plain.PostLockHandler();
  EXPECT_TRUE(capture.Contains("Error in post-lock handler (" +
                               cluster_->GlobalFileId(kLookupFileId) + "):flush failed"));
  plain.DropCachesAndKeys();
}

}  // namespace
}  // namespace velmora
