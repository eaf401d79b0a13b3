/*
 * Translates between a file's offsets and sizes and those of one of its segments. Data requests go
 * down: the range is checked, shifted by the segment's start, cut at object boundaries and handed
 * to the inner segment piece by piece, while a shared joiner turns the pieces' completions into
 * one callback. Sizes go both ways: clamped into the segment on the way down, raised by the start
 * offset on the way up to the file. The members are fixed at construction, so a request's own
 * progress lives in its locals and its joiner.
 */
#include "io/file_segment.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "async_io/wait_on_callbacks.h"
#include "cache/block_marker.h"
#include "io/base_segment.h"
#include "io/piece_views.h"
#include "io/read_result.h"
#include "io/segment_striping.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "base/json.h"
#include "rpc/message_printer.h"
#include "schemas/segment_range.h"
#include "util/logging.h"

namespace velmora {
namespace {

using FileSegmentJoiner = WaitOnCallbacks<long>;

// The joiner of one request: the caller's callback hears the sum of the
// per-object results once every holder let go.  None when the caller gave
// no callback, so that synchronous requests allocate nothing shared.
std::shared_ptr<FileSegmentJoiner> MakeSummingJoiner(FileSegment::CompletionCallback callback) {
  // Tested before the move below empties `callback`. The null joiner in turn makes
  // PerObjectCompletion hand out empty completions.
  if (!callback) return nullptr;
  return FileSegmentJoiner::Create([callback = std::move(callback)](vl::vector<long> results) {
    // The int64_t seed sets the type of the running sum; a plain 0 would add in int and overflow
    // for requests of 2 GiB and more. Without results the caller hears the seed, 0. A negative
    // result is added like the others: 1048576 and -5 give 1048571.
    callback(std::accumulate(results.begin(), results.end(), int64_t{0}));
  });
}

// A per-object completion holding a reference to the joiner; empty when
// there is no joiner.
FileSegment::CompletionCallback PerObjectCompletion(const std::shared_ptr<FileSegmentJoiner>& joiner) {
  // Converts to an empty std::function, which the inner segment can test to see that no completion
  // is wanted.
  if (joiner == nullptr) return nullptr;
  // The capture is a copy of the shared pointer, so the completion object itself is a holder.
  // Calling it only adds a result; the caller's callback waits until the completion is destroyed
  // too.
  return [joiner](int64_t result) { joiner->AddResult(result); };
}

}  // namespace

FileSegment::FileSegment(std::string name, int64_t start_offset, int64_t length, int64_t object_size,
                         int32_t block_size, std::unique_ptr<BaseSegment> segment, FileSizeSinkWithSource* file,
                         LocalFileSizeUpdater local_filesize_updater)
    : name_(std::move(name)),
      segment_range_(start_offset, length),
      object_size_(object_size),
      block_size_(block_size),
      segment_(std::move(segment)),
      file_(file),
      local_filesize_updater_(std::move(local_filesize_updater)) {
  // The checks read the members, not the parameters: `name`, `segment` and
  // `local_filesize_updater` have been moved from by now.
  CHECK(local_filesize_updater_);
  // Prefetch and GetChangedObjects divide by the object size, so 0 must not get past this point.
  CHECK(object_size_ > 0) << name_ << " " << object_size_;
  CHECK(segment_ != nullptr && file_ != nullptr) << name_;
}

// Defined here and not in the header, where BaseSegment is only declared: the unique_ptr needs the
// complete type to delete it.
FileSegment::~FileSegment() = default;

int64_t FileSegment::Read(const Range& range, ReadResultView* result, bool direct_requested,
                          CompletionCallback callback, AccessPattern pattern, BlockMarkerView* read_blocks) {
  // Comes before any piece is issued, so a range that sticks out of the segment reaches no object,
  // not even with the part that would fit.
  CHECK(segment_range_.contains(range)) << name_ << " read range " << range << " not in " << segment_range_;
  // Held until Read returns, so the caller's callback cannot fire before
  // every object's read was issued.
  const std::shared_ptr<FileSegmentJoiner> joiner = MakeSummingJoiner(std::move(callback));
  int64_t total = 0;
  // With a segment starting at 1 MiB and objects of 1 MiB, the file range from 1.5 to 2.5 MiB
  // becomes 0.5 to 1.5 MiB in the segment: object 0 from 512 KiB on, then object 1 from 0, with
  // request offsets 0 and 512 KiB. An empty range at an object boundary gives no piece.
  for (const ObjectPiece& piece : ObjectPieces(RelativeRange(range), object_size_)) {
    // Narrows the caller's result and block marker views to the piece. Both are shifted by the
    // same request offset, so data and markers stay aligned with each other.
    PieceViews views(result, read_blocks, piece.request_offset, piece.in_object.size());
    // The returned total adds up what the calls return; the callback's sum is built separately,
    // from what the completions report.
    total += segment_->Read(piece.object_no, piece.in_object, views.result(), direct_requested,
                            PerObjectCompletion(joiner), pattern, views.read_blocks());
  }
  return total;
}

void FileSegment::Write(const Range& range, const char* data, bool sync_requested, bool direct_requested,
                        CompletionCallback callback, bool deallocate, std::optional<int64_t> expected_truncate_epoch,
                        AccessPattern pattern) {
  CHECK(segment_range_.contains(range)) << name_ << " write range " << range << " not in " << segment_range_;
  // Plays the same part as in Read: the local reference delays the caller's callback until the
  // loop has issued the last piece. Write returns nothing, so per-object results reach the caller
  // only this way.
  const std::shared_ptr<FileSegmentJoiner> joiner = MakeSummingJoiner(std::move(callback));
  for (const ObjectPiece& piece : ObjectPieces(RelativeRange(range), object_size_)) {
    // A deallocating write carries no data: an offset from null is undefined.
    const char* piece_data = data != nullptr ? data + piece.request_offset : nullptr;
    segment_->Write(piece.object_no, piece.in_object, piece_data, sync_requested, direct_requested,
                    PerObjectCompletion(joiner), deallocate, expected_truncate_epoch, pattern);
  }
}

int64_t FileSegment::Prefetch(const Range& prefetch_range, CompletionCallback io_callback) {
  CHECK(segment_range_.contains(prefetch_range)) << "prefetch range " << prefetch_range << " not in "
                                                 << segment_range_;
  // Must precede the move into the joiner. It also guarantees that the joiner below is not null,
  // so the inner segment gets a real completion with each call.
  CHECK(io_callback);
  const std::shared_ptr<FileSegmentJoiner> joiner = MakeSummingJoiner(std::move(io_callback));
  // For 6 MiB from 1 MiB on, with 1 MiB objects, `end` is 7 MiB, `first` is 1 and `last` is 6. An
  // empty range at 2 MiB gives first 2 and last 1, so the loop does not run; an empty range 5
  // bytes further gives 2 and 2, and that object is prefetched.
  const int64_t relative = prefetch_range.Begin() - start_offset();
  const int64_t end = relative + prefetch_range.size();
  const int64_t first = relative / object_size_;
  // As for reads: an empty range at an object boundary touches no object.
  const int64_t last = end > first * object_size_ ? (end - 1) / object_size_ : first - 1;
  int64_t total = 0;
  // The step is taken in the body because the inner segment decides how many objects one call
  // covers.
  for (int64_t object_no = first; object_no <= last;) {
    const int32_t nr_objects_prefetched = segment_->Prefetch(object_no, PerObjectCompletion(joiner));
    // A count of 0 would repeat the same object forever, and a negative one would walk backwards.
    CHECK(nr_objects_prefetched > 0) << nr_objects_prefetched << " prefetch range: " << prefetch_range;
    // Counts whole objects, even those past `last`: with 4 objects per call, objects 1 to 6 take
    // calls at 1 and 5 and yield 8 MiB for a 6 MiB request.
    total += nr_objects_prefetched * object_size_;
    object_no += nr_objects_prefetched;
  }
  return total;
}

int64_t FileSegment::ReadDirtyAndDiscard(const Range& range, ReadResultView* result, BlockMarkerView* read_blocks) {
  CHECK(segment_range_.contains(range)) << name_ << " read range " << range << " not in " << segment_range_;
  int64_t total = 0;
  // Cut as in Read, but without completions: the total is what the inner calls return.
  for (const ObjectPiece& piece : ObjectPieces(RelativeRange(range), object_size_)) {
    PieceViews views(result, read_blocks, piece.request_offset, piece.in_object.size());
    total += segment_->ReadDirtyAndDiscard(piece.object_no, piece.in_object, views.result(), views.read_blocks());
  }
  return total;
}

int64_t FileSegment::FileSizeToSegmentSize(int64_t file_size) const {
  // For a segment from 4 to 8 MiB, file sizes of 5, 2 and 100 MiB give 1, 0 and 4 MiB. The outer
  // max catches files that end before the segment, where the difference is negative.
  return std::max<int64_t>(0, std::min(file_size, segment_range_.End()) - segment_range_.Begin());
}

void FileSegment::InitializeFileSize(int64_t file_size, int64_t expected_truncate_epoch, bool fix,
                                     bool* mismatch_found, bool* second_flag) {
  segment_->InitializeFileSize(FileSizeToSegmentSize(file_size), expected_truncate_epoch, fix, mismatch_found,
                               second_flag);
}

void FileSegment::SetLocalFileSize(int64_t file_size, int64_t truncate_epoch) {
  segment_->SetLocalFileSize(FileSizeToSegmentSize(file_size), truncate_epoch);
}

void FileSegment::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  const int64_t new_segment_size = FileSizeToSegmentSize(new_file_size);
  // The clamp yields this range already; the check states what the inner segment may rely on.
  CHECK(new_segment_size >= 0 && new_segment_size <= segment_range_.size())
      << name_ << " new file size " << new_file_size << " -> " << new_segment_size << " not in segment "
      << segment_range_;
  segment_->Truncate(new_segment_size, truncate_epoch);
}

void FileSegment::SetFileSizeRecord(const FileSizeRecord& record) {
  // Works on a copy so that the other fields, such as the truncate epoch, go down as they came.
  FileSizeRecord segment_record = record;
  segment_record.set_logical_size_in_bytes(FileSizeToSegmentSize(record.logical_size_in_bytes()));
  segment_->SetFileSizeRecord(segment_record);
}

FileSizeRecord FileSegment::GetSegmentFileSizeRecord() { return segment_->GetFileSizeRecord(); }

FileSizeRecord FileSegment::GetFileSizeRecord() {
  FileSizeRecord record = segment_->GetFileSizeRecord();
  // A segment record of 0 bytes comes out as the start offset, even if the file ends earlier: the
  // clamp on the way down does not keep how far before the segment the end lies.
  record.set_logical_size_in_bytes(record.logical_size_in_bytes() + start_offset());
  return record;
}

Range FileSegment::AlignToBlocks(int64_t offset, int64_t size) {
  // Alignment happens in segment-relative bytes, so blocks count from the segment's start; only
  // the offset is shifted back, the size is the inner segment's answer.
  const Range aligned = segment_->AlignToBlocks(offset - start_offset(), size);
  return Range(aligned.Begin() + start_offset(), aligned.size());
}

void FileSegment::GetChangedObjects(const int64_t* minimal_versions, int64_t* highest_versions, uint8_t* bitmap,
                                    int64_t bitmap_size) {
  // The first argument is the file's number of the segment's first object: 4 for a start of 4 MiB
  // and 1 MiB objects. It lets the inner segment, which numbers its own objects from 0, set bits
  // by file object.
  segment_->GetChangedObjects(start_offset() / object_size_, minimal_versions, highest_versions, bitmap,
                              bitmap_size);
}

void FileSegment::UpdateFileSizeFromStorage() { segment_->UpdateFileSizeFromStorage(); }
void FileSegment::ResetLocalFileSize() { segment_->ResetLocalFileSize(); }
void FileSegment::SetFileHasJustBeenCreated() { segment_->SetFileHasJustBeenCreated(); }
int64_t FileSegment::GetMinimumTruncateEpochForSanityCheck() {
  return segment_->GetMinimumTruncateEpochForSanityCheck();
}
void FileSegment::DropCaches() { segment_->DropCaches(); }

void FileSegment::DeleteFile(OsdClientFactory* client_factory, DeleteFileLimiter* limiter) {
  segment_->DeleteFile(client_factory, limiter);
}
osd::StorageService* FileSegment::GetLockingOsdClientForStripe(int32_t index) {
  return segment_->GetLockingOsdClientForStripe(index);
}
void FileSegment::Prefetch(PrefetchOperation::Range operation) { segment_->Prefetch(std::move(operation)); }
void FileSegment::Sync() { segment_->Sync(); }
void FileSegment::Flush() { segment_->Flush(); }
void FileSegment::Freeze() { segment_->Freeze(); }
bool FileSegment::SetWriteable() { return segment_->SetWriteable(); }
void FileSegment::CatchUp(const vl::vector<int>& stripes) { segment_->CatchUp(stripes); }
void FileSegment::GetRebuildState(jni::EcRebuildState* state) { segment_->GetRebuildState(state); }
void FileSegment::RebuildObject(int64_t row, const vl::vector<int>& stripes) {
  segment_->RebuildObject(row, stripes);
}
void FileSegment::RebuildStripes(const vl::vector<int>& stripes) { segment_->RebuildStripes(stripes); }
bool FileSegment::ConvertEcEncryption() { return segment_->ConvertEcEncryption(); }
void FileSegment::CheckConsistencyAndRepair(int64_t file_timestamp_s,
                                            const vl::vector<int64_t>& stripe_replica_set_versions) {
  segment_->CheckConsistencyAndRepair(file_timestamp_s, stripe_replica_set_versions);
}
void FileSegment::UpdateEcState() { segment_->UpdateEcState(); }
void FileSegment::ResetEcStateForEmergencyReading() { segment_->ResetEcStateForEmergencyReading(); }
void FileSegment::DiscardCaches() { segment_->DiscardCaches(); }
void FileSegment::DropObjectsOnClose() { segment_->DropObjectsOnClose(); }
std::string FileSegment::GetEcStateString() { return segment_->GetEcStateString(); }
nlohmann::json FileSegment::GetStatusJson() { return segment_->GetStatusJson(); }
int64_t FileSegment::GetNumberOfStripes() { return segment_->GetNumberOfStripes(); }
bool FileSegment::IsErasureCoded() { return segment_->IsErasureCoded(); }
void FileSegment::ValidateFileSize() { segment_->ValidateFileSize(); }

bool FileSegment::NotifyFileSizeChanged() { return file_->NotifyFileSizeChanged(); }

void FileSegment::HandleNewFileSizeRecord(const FileSizeRecord& update) {
  // Adding the start offset to an empty segment's size would tell the file that it reaches up to
  // this segment. The first segment's 0 must pass, since it is how an empty file reports its size.
  if (update.logical_size_in_bytes() <= 0 && start_offset() != 0) return;
  // A size equal to the segment's length is a full segment and passes.
  if (update.logical_size_in_bytes() > segment_range_.size()) {
    // The size comes from a storage service: a wrong answer must not end the
    // process, and a size beyond the segment would move the file's end into
    // the next segment's bytes.
    LOG(ERROR) << name_ << " segment " << segment_range_ << " grew above its configured size, dropping "
               << rpc::MessageTextOneLine(update);
    return;
  }
  FileSizeRecord file_record = update;
  file_record.set_logical_size_in_bytes(start_offset() + update.logical_size_in_bytes());
  // The start offset also serves as the source, which tells the file which segment is reporting.
  file_->HandleNewFileSizeRecord(start_offset(), file_record);
}

bool FileSegment::MatchesSegment(const pbrpc::Segment& layout_segment) const {
  // A segment without end was built with the stand-in length of its
  // granule: the object size, or a whole row of data objects when coded.
  const int64_t granule =
      segment_->IsErasureCoded() ? object_size_ * segment_->data_blocks() : object_size_;
  // Start and length must both agree. The unbounded length counts only when the layout gives no
  // positive length, so a segment built with 4 MiB does not match a layout segment without end.
  return schemas::SegmentRange(layout_segment, schemas::UnboundedSegmentLength(granule)) == segment_range_;
}

}  // namespace velmora
