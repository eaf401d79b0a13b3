/*
 * Tests FileSegment between two recording fakes: an inner segment below that logs the calls it
 * gets, and a file above that logs the size records it gets. A test sends a request through the
 * segment under test and compares the logged object numbers, ranges and offsets with values worked
 * out by hand. Completions are held back by the inner fake until the test fires and destroys them,
 * which makes the moment of the caller's callback observable. Misuse that ends the process is
 * covered by death tests at the end.
 */
#include "io/file_segment.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/vl_vector.h"
#include "cache/block_marker.h"
#include "io/base_segment.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "base/json.h"
#include "schemas/segment_range.h"
#include "tests/support/log_capture.h"
#include "tests/support/units.h"

namespace velmora {
namespace {

using testing_support::kKiB;
using testing_support::kMiB;

// One call that reached the inner segment.
struct InnerCall {
  std::string op;
  // Stays -1 for operations that name no object. GetChangedObjects stores its stripe base here.
  int64_t object_no = -1;
  // The size operations reuse this field: the begin holds the segment size and the size holds the
  // truncate epoch.
  Range range{0, 0};
  // Where the sub-views and the data start, relative to the caller's.
  int64_t view_offset = -1;
  int64_t view_size = -1;
  int64_t blocks_offset = -1;
  // Also -1 when data came but no base was set, so `has_data` is the field that tells whether
  // there was data.
  int64_t data_offset = -1;
  bool has_data = false;
  bool has_callback = false;
};

pbrpc::DistributionSchema OneStripe() {
  pbrpc::DistributionSchema distribution;
  distribution.set_data_stripe_count(1);
  distribution.set_code_stripe_count(0);
  return distribution;
}

// An inner segment that records what reaches it, answers reads with the
// piece size and keeps the per-object completions for the test to fire.
class RecordingSegment : public BaseSegment {
 public:
  // The name "file-1" and the 4 KiB blocks are fixed; the name returns in the messages that the
  // tests match. `erasure_coded` only sets what IsErasureCoded answers, so a coded case must pass
  // its data stripe count as well.
  RecordingSegment(int64_t start_offset, int64_t length, int64_t object_size, bool erasure_coded = false,
                   int32_t data_stripes = 1, int32_t replication_factor = 1)
      : BaseSegment("file-1", start_offset, length, object_size, 4 * kKiB, replication_factor, Stripes(data_stripes),
                    false),
        erasure_coded_(erasure_coded) {}

  // Static because the constructor calls it for the base class's argument, before the object's own
  // members exist.
  static pbrpc::DistributionSchema Stripes(int32_t data_stripes) {
    pbrpc::DistributionSchema distribution = OneStripe();
    distribution.set_data_stripe_count(data_stripes);
    return distribution;
  }

  // The caller's read or write starts here; sub-views are measured from it.
  void set_base(const ReadResultView* view, const BlockMarkerView* blocks, const char* data) {
    // The pointers are borrowed and read during later calls, so the caller's views must still
    // exist then. A Read with a view or with block markers needs the matching base set first.
    base_view_ = view;
    base_blocks_ = blocks;
    base_data_ = data;
  }

  void InitializeFileSize(int64_t expected_segment_size, int64_t, bool, bool*, bool*) override {
    // Drops the epoch and logs 0 in its place, unlike SetLocalFileSize and Truncate.
    calls.push_back({.op = "InitializeFileSize", .range = Range(expected_segment_size, 0)});
  }
  void SetLocalFileSize(int64_t segment_size, int64_t epoch) override {
    calls.push_back({.op = "SetLocalFileSize", .range = Range(segment_size, epoch)});
  }
  void ResetLocalFileSize() override {}
  void UpdateFileSizeFromStorage() override {}
  void SetFileHasJustBeenCreated() override {}
  int64_t GetMinimumTruncateEpochForSanityCheck() override { return 0; }
  void DropCaches() override {}
  osd::StorageService* GetLockingOsdClientForStripe(int32_t) override { return nullptr; }
  int64_t Read(int64_t object_no, const Range& range, ReadResultView* result, bool, CompletionCallback callback,
               AccessPattern, BlockMarkerView* read_blocks) override {
    // Whether a callback came is noted here, before it is moved into `completions` below.
    InnerCall call{.op = "Read", .object_no = object_no, .range = range, .has_callback = bool(callback)};
    if (result != nullptr) {
      // Taken as a difference because a view's offset counts from the collector's start: with the
      // caller's view at 4 KiB, a piece at 516 KiB is logged as 512 KiB.
      call.view_offset = result->offset() - base_view_->offset();
      call.view_size = result->size();
    }
    if (read_blocks != nullptr) {
      call.blocks_offset = read_blocks->view_range().Begin() - base_blocks_->view_range().Begin();
    }
    calls.push_back(call);
    // Kept instead of called, so the test picks the order, the thread and the result. Empty
    // callbacks are not queued, so the queue's length is the number of objects still owing a
    // result.
    if (callback) completions.push_back(std::move(callback));
    // Answers as if the whole piece had been read, so the segment's total equals the size of the
    // request.
    return range.size();
  }
  int64_t ReadDirtyAndDiscard(int64_t object_no, const Range& range, ReadResultView*, BlockMarkerView*) override {
    calls.push_back({.op = "ReadDirtyAndDiscard", .object_no = object_no, .range = range});
    return range.size() / 2;
  }
  int32_t Prefetch(int64_t object_no, CompletionCallback callback) override {
    calls.push_back({.op = "Prefetch", .object_no = object_no, .has_callback = bool(callback)});
    // Queued without a test for empty, since FileSegment::Prefetch insists on a callback.
    completions.push_back(std::move(callback));
    return prefetch_step;
  }
  void Prefetch(PrefetchOperation::Range) override {}
  void Write(int64_t object_no, const Range& range, const char* data, bool, bool, CompletionCallback callback,
             bool, std::optional<int64_t>, AccessPattern) override {
    // The offset is computed only if both pointers are set, as a difference with a null pointer
    // would be undefined.
    calls.push_back({.op = "Write",
                     .object_no = object_no,
                     .range = range,
                     .data_offset = data != nullptr && base_data_ != nullptr ? data - base_data_ : -1,
                     .has_data = data != nullptr,
                     .has_callback = bool(callback)});
    if (callback) completions.push_back(std::move(callback));
  }
  void Sync() override {}
  void Flush() override {}
  void Freeze() override {}
  void Truncate(int64_t new_segment_size, int64_t epoch) override {
    calls.push_back({.op = "Truncate", .range = Range(new_segment_size, epoch)});
  }
  void DiscardCaches() override {}
  void DropObjectsOnClose() override {}
  std::string GetEcStateString() override { return "N/A"; }
  nlohmann::json GetStatusJson() override { return nlohmann::json::object(); }
  // Rounds the offset down to a block and leaves the size alone: 5000 becomes 4096, as 5000 % 4096
  // is 904.
  Range AlignToBlocks(int64_t offset, int64_t size) override { return Range(offset - offset % 4096, size); }
  int64_t GetNumberOfStripes() override { return 1; }
  void GetChangedObjects(int64_t stripe_base, const int64_t*, int64_t*, uint8_t*, int64_t) override {
    calls.push_back({.op = "GetChangedObjects", .object_no = stripe_base});
  }
  // MatchesSegment asks this to choose between one object and a whole row as the granule.
  bool IsErasureCoded() override { return erasure_coded_; }
  void ValidateFileSize() override {}

  // The log, in order of arrival. CatchUp, RebuildObject and the other erasure-coding maintenance
  // calls are not overridden, so BaseSegment answers them and they do not appear here.
  std::vector<InnerCall> calls;
  // The test must destroy these as well as call them: an entry left in the queue still holds the
  // joiner and keeps the caller's callback from firing.
  std::deque<CompletionCallback> completions;
  // The number of objects a Prefetch call claims to have covered. Tests set 4 to make calls skip
  // ahead and 0 to provoke the fatal check.
  int32_t prefetch_step = 1;

 private:
  const bool erasure_coded_;
  const ReadResultView* base_view_ = nullptr;
  const BlockMarkerView* base_blocks_ = nullptr;
  const char* base_data_ = nullptr;
};

// The file object: what reaches it from the segment.
class RecordingFile : public FileSizeSinkWithSource {
 public:
  bool NotifyFileSizeChanged() override {
    ++notifications;
    return true;
  }
  void HandleNewFileSizeRecord(int64_t source, const FileSizeRecord& record) override {
    // Logged as a pair of source and size; the segment passes its start offset as the source.
    records.emplace_back(source, record.logical_size_in_bytes());
  }
  void HandleNewCodingStripeFileSizeRecord(int64_t, const FileSizeRecord&) override {}

  int32_t notifications = 0;
  std::vector<std::pair<int64_t, int64_t>> records;
};

// A file segment around a recording segment.
struct FileSegmentUnderTest {
  FileSegmentUnderTest(int64_t start, int64_t length, int64_t object_size = kMiB, bool erasure_coded = false,
                       int32_t data_stripes = 1) {
    // The raw pointer is taken before ownership moves into the FileSegment, which then keeps the
    // fake alive for as long as `inner` is used.
    auto owned = std::make_unique<RecordingSegment>(start, length, object_size, erasure_coded, data_stripes);
    inner = owned.get();
    segment = std::make_unique<FileSegment>("file-1", start, length, object_size, 4 * kKiB, std::move(owned), &file,
                                            [](const FileSizeRecord&) {});
    // Completes the upward path: size records and change notices of the inner segment now reach
    // the FileSegment, and through it `file`. A segment accepts one sink only, so a test must not
    // install another.
    inner->file_size_sink(segment.get());
  }

  // Declared before `segment` and therefore destroyed after it, as the segment keeps a plain
  // pointer to it. That pointer is also why an instance must stay where it was built.
  RecordingFile file;
  RecordingSegment* inner = nullptr;
  std::unique_ptr<FileSegment> segment;
};

TEST(FileSegmentTest, ReadsAreCutIntoSegmentObjectsWithTheirSubViews) {
  FileSegmentUnderTest t(kMiB, 4 * kMiB);
  ReadResultCollector collector(2 * kMiB);
  // The caller's view starts at 4 KiB and its block markers at 8 KiB, two different offsets, so a
  // piece measured from the wrong start would show.
  ReadResultView view(&collector, 4 * kKiB, kMiB);
  BlockMarker marker(2 * kMiB, 4 * kKiB);
  BlockMarkerView blocks(&marker, Range(8 * kKiB, kMiB));
  t.inner->set_base(&view, &blocks, nullptr);

  // Relative to the segment the request runs from 0.5 to 1.5 MiB, so it crosses one object
  // boundary and splits into two halves of 512 KiB.
  EXPECT_EQ(t.segment->Read(Range(kMiB + kMiB / 2, kMiB), &view, false, nullptr, AccessPattern::Undecided, &blocks),
            kMiB);
  ASSERT_EQ(t.inner->calls.size(), 2u);
  EXPECT_EQ(t.inner->calls[0].object_no, 0);
  EXPECT_EQ(t.inner->calls[0].range, Range(512 * kKiB, 512 * kKiB));
  EXPECT_EQ(t.inner->calls[0].view_offset, 0);
  EXPECT_EQ(t.inner->calls[0].blocks_offset, 0);
  EXPECT_EQ(t.inner->calls[1].object_no, 1);
  EXPECT_EQ(t.inner->calls[1].range, Range(0, 512 * kKiB));
  // The second piece follows the 512 KiB of the first in both the result and the markers.
  EXPECT_EQ(t.inner->calls[1].view_offset, 512 * kKiB);
  EXPECT_EQ(t.inner->calls[1].view_size, 512 * kKiB);
  EXPECT_EQ(t.inner->calls[1].blocks_offset, 512 * kKiB);
  // A synchronous read hands no completion down.
  EXPECT_FALSE(t.inner->calls[0].has_callback);
}

TEST(FileSegmentTest, WritesHandEachObjectItsPartOfTheData) {
  FileSegmentUnderTest t(0, 8 * kMiB);
  std::vector<char> data(3 * kMiB);
  t.inner->set_base(nullptr, nullptr, data.data());
  // The write covers 2 to 5 MiB of a segment that starts the file, hence objects 2, 3 and 4, each
  // whole.
  t.segment->Write(Range(2 * kMiB, 3 * kMiB), data.data(), false, false, nullptr, false, std::nullopt,
                   AccessPattern::Sequential);
  ASSERT_EQ(t.inner->calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.inner->calls[i].object_no, 2 + i);
    EXPECT_EQ(t.inner->calls[i].range, Range(0, kMiB));
    // Measured from the start of the caller's buffer: the parts begin at 0, 1 and 2 MiB, not at
    // the file offsets 2, 3 and 4 MiB.
    EXPECT_EQ(t.inner->calls[i].data_offset, i * kMiB);
  }
}

// A deallocating write carries no data, and hands none to any object.
TEST(FileSegmentTest, DeallocatingWriteHandsNoObjectAnyData) {
  FileSegmentUnderTest t(0, 8 * kMiB);
  // From 0.5 to 2.5 MiB, so objects 0 and 2 are covered in part and object 1 in full. The second
  // and third pieces have a nonzero request offset, where adding it to the null pointer would give
  // a non-null one.
  t.segment->Write(Range(kMiB / 2, 2 * kMiB), nullptr, false, false, nullptr, /*deallocate=*/true, std::nullopt,
                   AccessPattern::Sequential);
  ASSERT_EQ(t.inner->calls.size(), 3u);
  for (const InnerCall& call : t.inner->calls) {
    EXPECT_FALSE(call.has_data) << call.object_no;
  }
}

// The caller's completion fires once, with the sum, after every object's
// completion; the objects complete on other threads after Read returned.
TEST(FileSegmentTest, PerObjectCompletionsJoinIntoOneCallback) {
  FileSegmentUnderTest t(kMiB, 4 * kMiB);
  // Written by whichever thread drops the last holder and read here only after that thread was
  // joined, so it needs no lock.
  std::vector<int64_t> heard;
  ReadResultCollector collector(kMiB);
  ReadResultView view(&collector, 0, kMiB);
  t.inner->set_base(&view, nullptr, nullptr);
  t.segment->Read(Range(kMiB + kMiB / 2, kMiB), &view, false, [&heard](int64_t total) { heard.push_back(total); },
                  AccessPattern::Undecided, nullptr);
  ASSERT_EQ(t.inner->completions.size(), 2u);
  // Read has returned and let go of its own reference; the two queued completions now hold the
  // joiner.
  EXPECT_TRUE(heard.empty());
  // Moves the completion into the thread, so that it is both called and destroyed there.
  std::thread first([done = std::move(t.inner->completions[0])] { done(4096); });
  first.join();
  // Removes the moved-from entry, which makes the second completion the front one.
  t.inner->completions.pop_front();
  // One result is in, but the second completion still holds the joiner.
  EXPECT_TRUE(heard.empty());
  std::thread second([done = std::move(t.inner->completions[0])] { done(100); });
  second.join();
  // The completion itself still holds the joiner until it is destroyed.
  t.inner->completions.clear();
  EXPECT_EQ(heard, std::vector<int64_t>{4196});

  // A write's completions add up the same way, errors included.
  heard.clear();
  std::vector<char> data(2 * kMiB);
  t.segment->Write(Range(kMiB, 2 * kMiB), data.data(), false, false,
                   [&heard](int64_t total) { heard.push_back(total); }, false, std::nullopt, AccessPattern::Random);
  ASSERT_EQ(t.inner->completions.size(), 2u);
  // Calling both completions is not enough to fire the callback; the clear below drops the last
  // holders.
  t.inner->completions[0](kMiB);
  t.inner->completions[1](-5);
  t.inner->completions.clear();
  EXPECT_EQ(heard, std::vector<int64_t>{kMiB - 5});
}

TEST(FileSegmentTest, AnEmptyRequestAtAnObjectBoundaryCompletesWithZero) {
  FileSegmentUnderTest t(kMiB, 4 * kMiB);
  std::vector<int64_t> heard;
  // Null views are fine here because no piece is cut and the inner segment is not called. Read's
  // own reference is the only holder, so the callback fires on this thread as Read returns.
  EXPECT_EQ(t.segment->Read(Range(2 * kMiB, 0), nullptr, false, [&heard](int64_t total) { heard.push_back(total); },
                            AccessPattern::Undecided, nullptr),
            0);
  EXPECT_TRUE(t.inner->calls.empty());
  EXPECT_EQ(heard, std::vector<int64_t>{0});
}

TEST(FileSegmentTest, PrefetchAdvancesByWhatEachCallCovered) {
  FileSegmentUnderTest t(0, 16 * kMiB);
  // Objects 1 to 6 are wanted. The first call claims 1 to 4 and the second 5 to 8, which gives two
  // calls and 8 MiB in total.
  t.inner->prefetch_step = 4;
  std::vector<int64_t> heard;
  EXPECT_EQ(t.segment->Prefetch(Range(kMiB, 6 * kMiB), [&heard](int64_t total) { heard.push_back(total); }),
            8 * kMiB);
  ASSERT_EQ(t.inner->calls.size(), 2u);
  EXPECT_EQ(t.inner->calls[0].object_no, 1);
  EXPECT_EQ(t.inner->calls[1].object_no, 5);
  EXPECT_TRUE(heard.empty());
  // The callback sums what the completions report, independent of the 8 MiB that Prefetch
  // returned.
  t.inner->completions[0](kMiB);
  t.inner->completions[1](-5);
  t.inner->completions.clear();
  EXPECT_EQ(heard, std::vector<int64_t>{kMiB - 5});

  // Empty: nothing at an object boundary, the object it lies in otherwise.
  t.inner->calls.clear();
  heard.clear();
  EXPECT_EQ(t.segment->Prefetch(Range(2 * kMiB, 0), [&heard](int64_t total) { heard.push_back(total); }), 0);
  EXPECT_TRUE(t.inner->calls.empty());
  EXPECT_EQ(heard, std::vector<int64_t>{0});
  t.inner->prefetch_step = 1;
  // Five bytes into object 2 the range is empty too, but the object it lies in is prefetched and
  // counted whole.
  EXPECT_EQ(t.segment->Prefetch(Range(2 * kMiB + 5, 0), [](int64_t) {}), kMiB);
  ASSERT_EQ(t.inner->calls.size(), 1u);
  EXPECT_EQ(t.inner->calls[0].object_no, 2);
  t.inner->completions.clear();
}

TEST(FileSegmentTest, SizesAreClampedGoingDownAndOffsetGoingUp) {
  // The segment covers 4 to 8 MiB of the file.
  FileSegmentUnderTest t(4 * kMiB, 4 * kMiB);
  // Truncates: inside, before and beyond the segment.
  for (int64_t file_size : {5 * kMiB, 2 * kMiB, 100 * kMiB}) t.segment->Truncate(file_size, 3);
  t.segment->SetLocalFileSize(6 * kMiB, 2);
  t.segment->InitializeFileSize(kMiB, 2, false, nullptr, nullptr);
  // Three truncates, then the local size and the initial size, in that order. The truncates to 5,
  // 2 and 100 MiB arrive as 1, 0 and 4 MiB with epoch 3.
  ASSERT_EQ(t.inner->calls.size(), 5u);
  EXPECT_EQ(t.inner->calls[0].range, Range(kMiB, 3));
  EXPECT_EQ(t.inner->calls[1].range, Range(0, 3));
  EXPECT_EQ(t.inner->calls[2].range, Range(4 * kMiB, 3));
  EXPECT_EQ(t.inner->calls[3].range, Range(2 * kMiB, 2));
  // A file size of 1 MiB ends before the segment, hence 0 bytes. The second 0 is the fake's
  // filler, not the epoch 2 that was passed.
  EXPECT_EQ(t.inner->calls[4].range, Range(0, 0));

  FileSizeRecord record;
  record.set_logical_size_in_bytes(5 * kMiB + 3);
  record.set_truncate_epoch(9);
  // The inner segment gets 1 MiB + 3; the getters below show the value once as stored and once
  // with the 4 MiB start added back. The epoch passes both ways untouched.
  t.segment->SetFileSizeRecord(record);
  EXPECT_EQ(t.segment->GetSegmentFileSizeRecord().logical_size_in_bytes(), kMiB + 3);
  EXPECT_EQ(t.segment->GetFileSizeRecord().logical_size_in_bytes(), 5 * kMiB + 3);
  EXPECT_EQ(t.segment->GetFileSizeRecord().truncate_epoch(), 9);

  // The offset goes down as 5000, is rounded to 4096 and comes back with 4 MiB added.
  EXPECT_EQ(t.segment->AlignToBlocks(4 * kMiB + 5000, 100), Range(4 * kMiB + 4096, 100));
  t.segment->GetChangedObjects(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(t.inner->calls.back().object_no, 4);  // the file's number of the segment's first object
}

TEST(FileSegmentTest, StripeSizeRecordsTravelUpToTheFile) {
  // Two segments that differ in the one thing the rule for 0 bytes looks at: whether the start
  // offset is 0.
  FileSegmentUnderTest at_eight(8 * kMiB, 4 * kMiB);
  FileSegmentUnderTest at_zero(0, 8 * kMiB);
  FileSizeRecord record;
  record.set_truncate_epoch(1);
  // 0 bytes: dropped unless the segment starts the file.
  record.set_logical_size_in_bytes(0);
  // Enters through the inner segment, as a report for stripe 0, so the whole way up through the
  // installed sink is exercised.
  at_eight.inner->HandleNewFileSizeRecord(0, record);
  at_zero.inner->HandleNewFileSizeRecord(0, record);
  EXPECT_TRUE(at_eight.file.records.empty());
  EXPECT_EQ(at_zero.file.records, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
  // A size inside the segment reaches the file with the start offset added,
  // named by that offset.
  record.set_logical_size_in_bytes(3);
  at_eight.inner->HandleNewFileSizeRecord(0, record);
  EXPECT_EQ(at_eight.file.records, (std::vector<std::pair<int64_t, int64_t>>{{8 * kMiB, 8 * kMiB + 3}}));
  // The inner segment kept the size of 3 as well, so asking for the record gives the same file
  // size as the one that was sent up.
  EXPECT_EQ(at_eight.segment->GetFileSizeRecord().logical_size_in_bytes(), 8 * kMiB + 3);
  // Change notices go straight through.
  EXPECT_TRUE(at_eight.inner->NotifyFileSizeChanged());
  EXPECT_EQ(at_eight.file.notifications, 1);
}

// A storage service that reports a stripe size beyond the segment must not
// end the process: the record is logged and dropped.
TEST(FileSegmentTest, ASizeBeyondTheSegmentIsLoggedAndDropped) {
  FileSegmentUnderTest t(8 * kMiB, 4 * kMiB);
  ScopedLogCapture capture;
  FileSizeRecord record;
  record.set_logical_size_in_bytes(4 * kMiB + 1);
  record.set_truncate_epoch(1);
  // Calls the segment directly, past the inner one, so that only its own bound decides: 4 MiB + 1
  // is one byte more than its length.
  t.segment->HandleNewFileSizeRecord(record);
  EXPECT_TRUE(t.file.records.empty());
  // A range prints as begin and size, so these are the start of 8 MiB and the length of 4 MiB, not
  // an end.
  EXPECT_TRUE(capture.Contains("file-1 segment Range{8388608,4194304} grew above its configured size"));
  // The segment's end itself is fine.
  record.set_logical_size_in_bytes(4 * kMiB);
  t.segment->HandleNewFileSizeRecord(record);
  // A full segment puts the file's end at 8 + 4 = 12 MiB.
  EXPECT_EQ(t.file.records, (std::vector<std::pair<int64_t, int64_t>>{{8 * kMiB, 12 * kMiB}}));
}

TEST(FileSegmentTest, LayoutSegmentsMatchByRangeWithTheStandInForNoEnd) {
  struct Case {
    std::string name;
    bool erasure_coded;
    int64_t start, length;  // of the file segment
    // Without a value the layout field stays unset, which keeps "not given" and "given as 0" apart
    // as two cases.
    std::optional<int64_t> layout_start, layout_length;
    bool matches;
  };
  // One unbounded length per granule: a single object of 1 MiB, and a row of three data objects
  // for the coded case. The largest int64 is odd and so no multiple of 1 MiB, which is why that
  // case must not match.
  const int64_t unbounded = schemas::UnboundedSegmentLength(kMiB);
  const int64_t unbounded_row = schemas::UnboundedSegmentLength(3 * kMiB);
  const std::vector<Case> cases = {
      {"same start and length", false, 4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB, true},
      {"another length", false, 4 * kMiB, 4 * kMiB, 4 * kMiB, 8 * kMiB, false},
      {"another start", false, 4 * kMiB, 4 * kMiB, 0, 4 * kMiB, false},
      {"no length: the stand-in for no end", false, 0, unbounded, 0, std::nullopt, true},
      {"length 0 is no end too", false, 0, unbounded, 0, 0, true},
      {"no start, no length", false, 0, unbounded, std::nullopt, std::nullopt, true},
      {"no length against a bounded segment", false, 0, 4 * kMiB, 0, std::nullopt, false},
      {"the largest int64 is not the stand-in", false, 0, std::numeric_limits<int64_t>::max(), 0, std::nullopt,
       false},
      {"coded: a whole row of data objects", true, 0, unbounded_row, 0, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A coded case gets 3 data stripes, so that its granule comes to the 3 MiB used for
    // `unbounded_row`.
    FileSegmentUnderTest t(c.start, c.length, kMiB, c.erasure_coded, c.erasure_coded ? 3 : 1);
    pbrpc::Segment layout_segment;
    if (c.layout_start) layout_segment.set_start_offset(*c.layout_start);
    if (c.layout_length) layout_segment.set_length(*c.layout_length);
    EXPECT_EQ(t.segment->MatchesSegment(layout_segment), c.matches);
  }
}

TEST(FileSegmentTest, ContainsTheSegmentsBytesOnly) {
  FileSegmentUnderTest t(4 * kMiB, 4 * kMiB);
  // The range is half open: the first byte at 4 MiB belongs to the segment, the one at 8 MiB to
  // whatever follows.
  EXPECT_FALSE(t.segment->Contains(4 * kMiB - 1));
  EXPECT_TRUE(t.segment->Contains(4 * kMiB));
  EXPECT_TRUE(t.segment->Contains(8 * kMiB - 1));
  EXPECT_FALSE(t.segment->Contains(8 * kMiB));
}

// Erasure-coding maintenance reaches the inner segment, and one that is not
// coded refuses it, naming the operation and the file.
TEST(FileSegmentTest, ErasureCodingMaintenanceIsRefusedByOtherSegments) {
  FileSegmentUnderTest t(0, 4 * kMiB);
  FileSegment& segment = *t.segment;
  const vl::vector<int> stripes = {0};
  // Each name is the one expected in the message, which is not the method's own name in the last
  // row. The lambdas delay the calls until the loop can catch what they throw.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"CatchUp", [&] { segment.CatchUp(stripes); }},
      {"GetRebuildState", [&] { segment.GetRebuildState(nullptr); }},
      {"RebuildObject", [&] { segment.RebuildObject(3, stripes); }},
      {"RebuildStripes", [&] { segment.RebuildStripes(stripes); }},
      {"ConvertEcEncryption", [&] { segment.ConvertEcEncryption(); }},
      {"CheckConsistencyAndRepair", [&] { segment.CheckConsistencyAndRepair(1602115200, {1}); }},
      {"ResetEcStateForReading", [&] { segment.ResetEcStateForEmergencyReading(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // Caught by hand because the message is compared as well as the type. The failure below is not
    // fatal to the test, so the remaining operations still run.
    try {
      operation();
      ADD_FAILURE() << "not refused";
    } catch (const VelmoraException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Calling ") + name + " on a file that does not support it:file-1");
    }
  }
  // Keeping an erasure-coded state up to date is nothing to refuse.
  segment.UpdateEcState();
}

TEST(FileSegmentDeathTest, CallerSlipsAreFatal) {
  // EXPECT_DEATH runs its statement in a child process, so one `t` serves the whole test and the
  // deaths leave no trace in it.
  FileSegmentUnderTest t(4 * kMiB, 4 * kMiB);
  // From 3 to 5 MiB: the range overlaps the segment but begins before it, and overlap is not
  // enough. The check comes first, so the null view does not matter.
  EXPECT_DEATH(t.segment->Read(Range(3 * kMiB, 2 * kMiB), nullptr, false, nullptr, AccessPattern::Undecided, nullptr),
               "segment_range_.contains\\(range\\): file-1 read range Range\\{3145728,2097152\\} not in "
               "Range\\{4194304,4194304\\}");
  // From 7 to 9 MiB: here it is the end that lies outside.
  EXPECT_DEATH(t.segment->Write(Range(7 * kMiB, 2 * kMiB), nullptr, false, false, nullptr, false, std::nullopt,
                                AccessPattern::Undecided),
               "file-1 write range");
  EXPECT_DEATH(t.segment->Prefetch(Range(4 * kMiB, kMiB), nullptr), "Assertion has failed io_callback");
  // Set outside the death statement, and inherited by the child process that runs it.
  t.inner->prefetch_step = 0;
  EXPECT_DEATH(t.segment->Prefetch(Range(4 * kMiB, kMiB), [](int64_t) {}),
               "Assertion has failed nr_objects_prefetched > 0: 0 prefetch range: Range\\{4194304,1048576\\}");
  // The null updater is the only bad argument here, so the first check of the constructor is the
  // one that fires.
  EXPECT_DEATH(FileSegment("file-1", 0, kMiB, kMiB, 4096, std::make_unique<RecordingSegment>(0, kMiB, kMiB),
                           &t.file, nullptr),
               "Assertion has failed local_filesize_updater_");
  // A second size sink for one segment.
  EXPECT_DEATH(t.inner->file_size_sink(t.segment.get()), "has a size sink already");
  // The last argument is the replication factor, 0 here, which BaseSegment's constructor refuses.
  EXPECT_DEATH(RecordingSegment(0, kMiB, kMiB, false, 1, 0),
               "Assertion has failed replication_factor_ >= 1: file-1 0");
}

}  // namespace
}  // namespace velmora
