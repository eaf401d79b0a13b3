/*
 * Connects one stripe of a segment to the object cache behind its base file, with traffic in both
 * directions. Downwards, the segment's reads, writes and size operations go unchanged to that
 * cache, already expressed in the stripe file's own object numbers and sizes. Upwards, the cache
 * reports size changes here, and a data stripe's size is converted to segment bytes before it is
 * passed on. The forwarding methods reach the cache through the base file, so they need a stripe
 * that was built with one.
 */
#include "io/file_stripe.h"

#include <utility>

#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "io/base_file.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "util/logging.h"

namespace velmora {

// Stripes numbered from data_stripe_count upwards hold coding data: with a count of 3, stripes 0
// to 2 are data stripes and stripe 3 is the first coding stripe. The cache is created in the body,
// after every member is set, because it receives `this` as its size sink.
FileStripe::FileStripe(int32_t stripe_no, int64_t data_stripe_count, int64_t chunk_size,
                       std::unique_ptr<BaseFile> base_file, FileSizeSinkWithSource* segment,
                       SizeRecordCallback size_record_callback,
                       ObjectCacheIO::EvictNotificationCallback object_callback,
                       PagecacheStoreCallback pagecache_callback)
    : stripe_no_(stripe_no),
      data_stripe_count_(data_stripe_count),
      chunk_size_(chunk_size),
      // The object size plays no part in the size conversions: one chunk.
      striping_(chunk_size, chunk_size, data_stripe_count),
      base_file_(std::move(base_file)),
      segment_(segment),
      is_coding_stripe_(stripe_no >= data_stripe_count) {
  // Without a base file the size conversions still work, as they use only the striping and the
  // stripe number.
  if (base_file_ == nullptr) return;
  base_file_->CreateObjectCacheIO(this, std::move(size_record_callback), std::move(object_callback),
                                  std::move(pagecache_callback));
}

// Defined here because the header only forward-declares BaseFile, and the unique_ptr needs the
// complete type to delete it.
FileStripe::~FileStripe() = default;

ObjectCacheIO* FileStripe::object_cache_io() const { return base_file_->object_cache_io(); }

// The returned pointer shares ownership, so work holding it keeps the cache alive after the stripe
// is gone; the raw pointer above gives no such hold.
std::shared_ptr<ObjectCacheIO> FileStripe::object_cache_io_shared() const {
  return base_file_->object_cache_io_shared();
}

int64_t FileStripe::Read(int64_t stripe_object_no, Range range, ReadResultView* view, bool direct_requested,
                         const std::function<void(int64_t)>& done, AccessPattern pattern,
                         BlockMarkerView* read_blocks) {
  return object_cache_io()->Read(stripe_object_no, range, view, direct_requested, 0, done, pattern, read_blocks);
}

void FileStripe::Write(int64_t stripe_object_no, Range range, const char* data, const WriteOptions& options,
                       const std::function<void(int64_t)>& done, const std::optional<int64_t>& expected_truncate_epoch,
                       AccessPattern pattern) {
  // The options are passed by position among other arguments, and sync and direct are adjacent
  // bools, so swapping them would still compile.
  object_cache_io()->Write(stripe_object_no, range, data, options.sync, options.direct, done, options.deallocate,
                           expected_truncate_epoch, pattern);
}

int64_t FileStripe::ReadDirtyAndDiscard(int64_t stripe_object_no, Range range, ReadResultView* view,
                                        BlockMarkerView* read_blocks) {
  return object_cache_io()->ReadDirtyAndDiscard(stripe_object_no, range.Begin(), range.size(), view, read_blocks);
}

void FileStripe::Sync() { object_cache_io()->Sync(); }
void FileStripe::Flush() { object_cache_io()->Flush(); }
void FileStripe::Freeze() { object_cache_io()->FreezeFile(0); }
void FileStripe::Truncate(int64_t stripe_size, int64_t truncate_epoch) {
  object_cache_io()->Truncate(stripe_size, truncate_epoch);
}
void FileStripe::UpdateFileSizeFromStorage() { object_cache_io()->UpdateCurrentFileSizeFromStorage(); }
FileSizeRecord FileStripe::GetFileSizeFromStorage(int64_t known_stripe_size) {
  return object_cache_io()->GetFileSizeFromStorage(known_stripe_size);
}
FileSizeRecord FileStripe::GetCurrentLocalFileSize() { return object_cache_io()->GetCurrentLocalFileSize(); }
void FileStripe::UpdateFileSizeFromWriteResponse(const pbrpc::OSDWriteResponse& update) {
  object_cache_io()->UpdateFileSizeFromWriteResponse(update);
}
void FileStripe::ResetLocalFileSize() { object_cache_io()->ResetLocalFileSize(); }
void FileStripe::DropAllObjects() { object_cache_io()->DropAllObjects(); }
void FileStripe::DropAllObjectsDiscardingData() { object_cache_io()->DropAllObjectsDiscardingData(); }
void FileStripe::DropObjectsOnClose() { object_cache_io()->DropObjectsOnClose(); }
int32_t FileStripe::io_priority() const { return object_cache_io()->config()->GetIoPriority(); }
void FileStripe::SetFileHasJustBeenCreated() { base_file_->SetFileHasJustBeenCreated(); }
bool FileStripe::TakeFileHasBeenCreated() { return base_file_->TakeFileHasBeenCreated(); }

bool FileStripe::NotifyFileSizeChanged() { return segment_->NotifyFileSizeChanged(); }

// The coding case must return before the conversion, since GetSegmentSize is fatal for a coding
// stripe. Its record therefore goes up with the size still in stripe file bytes, through a
// separate segment method.
void FileStripe::HandleNewFileSizeRecord(const FileSizeRecord& record) {
  if (is_coding_stripe_) {
    segment_->HandleNewCodingStripeFileSizeRecord(stripe_no_, record);
    return;
  }
  // Works on a copy because the cache's record is const; only the logical size is replaced, and
  // the other fields go up as reported.
  FileSizeRecord segment_record = record;
  segment_record.set_logical_size_in_bytes(GetSegmentSize(record.logical_size_in_bytes()));
  segment_->HandleNewFileSizeRecord(stripe_no_, segment_record);
}

}  // namespace velmora
