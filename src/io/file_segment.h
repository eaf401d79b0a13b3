#pragma once

// One segment of an open file as the file layer sees it: the only place
// where file offsets become segment-relative and segment sizes become file
// sizes again.  It
//   - checks that every request lies inside the segment (a request outside
//     is the caller's slip and fatal);
//   - cuts a file range into segment objects and calls the inner segment
//     once per object, in ascending order;
//   - joins the per-object completions of one request into one completion
//     for the caller, with the sum of their results;
//   - clamps file sizes into the segment going down, and adds the segment's
//     start offset to sizes going up to the file.
// Everything else is forwarded unchanged to the inner segment.
//
// Thread safety: no lock of its own; members are fixed after construction
// and every operation may run on many threads at once.  A caller's
// completion runs on the thread that drops the last reference to its
// request's joiner: a cache completion thread or the calling thread, and
// possibly before Read or Write returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/vl_vector.h"
#include "cache/file_size_sink.h"
#include "cache/prefetch_operation.h"
#include "nlohmann/json_fwd.hpp"

namespace osd {
class StorageService;
}  // namespace osd

namespace velmora {

namespace jni {
class EcRebuildState;
}  // namespace jni
namespace pbrpc {
class Segment;
}  // namespace pbrpc

class BaseSegment;
class BlockMarkerView;
class DeleteFileLimiter;
class OsdClientFactory;
class ReadResultView;

class FileSegment : public FileSizeSink {
 public:
  using CompletionCallback = std::function<void(int64_t)>;
  using LocalFileSizeUpdater = std::function<void(const FileSizeRecord&)>;

  // Takes over `segment`.  `file` receives the segment's sizes and must
  // outlive this object; `local_filesize_updater` must be set (fatal
  // otherwise).  The file layer then makes this object the segment's size
  // sink and installs the segment's size-record listener.
  FileSegment(std::string name, int64_t start_offset, int64_t length, int64_t object_size, int32_t block_size,
              std::unique_ptr<BaseSegment> segment, FileSizeSinkWithSource* file,
              LocalFileSizeUpdater local_filesize_updater);
  ~FileSegment() override;
  FileSegment(const FileSegment&) = delete;
  FileSegment& operator=(const FileSegment&) = delete;

  // Data, in file offsets.  `callback` may be empty; when set it is called
  // once with the sum of the per-object results, after every object's
  // completion.  Read and ReadDirtyAndDiscard return the bytes read.
  int64_t Read(const Range& range, ReadResultView* result, bool direct_requested, CompletionCallback callback,
               AccessPattern pattern, BlockMarkerView* read_blocks);
  void Write(const Range& range, const char* data, bool sync_requested, bool direct_requested,
             CompletionCallback callback, bool deallocate, std::optional<int64_t> expected_truncate_epoch,
             AccessPattern pattern);
  // `io_callback` must be set.  Returns the bytes covered: whole objects, so
  // it can exceed the request.
  int64_t Prefetch(const Range& range, CompletionCallback io_callback);
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* result, BlockMarkerView* read_blocks);

  // Sizes, in file bytes going in and coming out.
  void InitializeFileSize(int64_t file_size, int64_t expected_truncate_epoch, bool fix, bool* mismatch_found,
                          bool* second_flag);
  void SetLocalFileSize(int64_t file_size, int64_t truncate_epoch);
  void Truncate(int64_t new_file_size, int64_t truncate_epoch);
  void SetFileSizeRecord(const FileSizeRecord& record);
  // The inner segment's record, segment-relative.
  FileSizeRecord GetSegmentFileSizeRecord();
  // The inner segment's record in file bytes.
  FileSizeRecord GetFileSizeRecord();
  Range AlignToBlocks(int64_t offset, int64_t size);
  // Per data stripe: the minimal version in, the highest version seen out.
  // Bit k of `bitmap` stands for file object k.
  void GetChangedObjects(const int64_t* minimal_versions, int64_t* highest_versions, uint8_t* bitmap,
                         int64_t bitmap_size);
  // The segment share of a file size: the bytes of a file of that size that
  // lie in this segment.
  int64_t FileSizeToSegmentSize(int64_t file_size) const;

  // Forwarded unchanged.
  void UpdateFileSizeFromStorage();
  void ResetLocalFileSize();
  void SetFileHasJustBeenCreated();
  int64_t GetMinimumTruncateEpochForSanityCheck();
  void DropCaches();
  void DeleteFile(OsdClientFactory* client_factory, DeleteFileLimiter* limiter);
  osd::StorageService* GetLockingOsdClientForStripe(int32_t index);
  void Prefetch(PrefetchOperation::Range operation);
  void Sync();
  void Flush();
  void Freeze();
  bool SetWriteable();
  void CatchUp(const vl::vector<int>& stripes);
  void GetRebuildState(jni::EcRebuildState* state);
  void RebuildObject(int64_t row, const vl::vector<int>& stripes);
  void RebuildStripes(const vl::vector<int>& stripes);
  bool ConvertEcEncryption();
  void CheckConsistencyAndRepair(int64_t file_timestamp_s, const vl::vector<int64_t>& stripe_replica_set_versions);
  void UpdateEcState();
  void ResetEcStateForEmergencyReading();
  void DiscardCaches();
  void DropObjectsOnClose();
  std::string GetEcStateString();
  nlohmann::json GetStatusJson();
  int64_t GetNumberOfStripes();
  bool IsErasureCoded();
  void ValidateFileSize();

  // FileSizeSink, from the inner segment.
  bool NotifyFileSizeChanged() override;
  // A segment-relative record: passed to the file with the start offset
  // added.  Records of 0 bytes or less are dropped unless the segment starts
  // the file; a record beyond the segment's end comes from a storage
  // service, so it is logged at Error and dropped.
  void HandleNewFileSizeRecord(const FileSizeRecord& record) override;

  // Queries.
  const Range& segment_range() const { return segment_range_; }
  int64_t start_offset() const { return segment_range_.Begin(); }
  // A file range of the segment in the segment's own bytes.
  Range RelativeRange(const Range& range) const { return Range(range.Begin() - start_offset(), range.size()); }
  int64_t object_size() const { return object_size_; }
  int32_t block_size() const { return block_size_; }
  BaseSegment* segment() const { return segment_.get(); }
  bool Contains(int64_t offset) const {
    return offset >= segment_range_.Begin() && offset < segment_range_.End();
  }
  // Whether `layout_segment` of a new layout is this segment, so that the
  // file keeps it (and its caches).  A layout segment without a positive
  // length has no end and matches the segment built for it, whose length is
  // the largest multiple of its granule (schemas::UnboundedSegmentLength).
  bool MatchesSegment(const pbrpc::Segment& layout_segment) const;

 private:
  const std::string name_;
  const Range segment_range_;
  const int64_t object_size_;
  const int32_t block_size_;
  const std::unique_ptr<BaseSegment> segment_;
  FileSizeSinkWithSource* const file_;
  // Kept for the file layer; no operation here calls it.
  const LocalFileSizeUpdater local_filesize_updater_;
};

}  // namespace velmora
