#pragma once

// The abstract segment: one segment of a file's layout, a byte range of the
// file stored as a set of stripes on the storage services.  Requests arrive
// segment-relative, as (segment object number, range inside that object),
// from the wrapping FileSegment, which owns the segment.  The derived
// segments are the replicated and striped one and the erasure-coded one;
// this class holds what they share: the geometry, the striping arithmetic
// (SegmentStriping), the segment's size record (SegmentFileSize) and the
// way sizes travel upward to `file_size_sink_`.
//
// Sizes travel upward: a stripe reports its record with its stripe number
// (HandleNewFileSizeRecord for data stripes, already converted to the
// segment size it implies; HandleNewCodingStripeFileSizeRecord for coding
// stripes), the segment merges it into its own record and passes the result
// to `file_size_sink_`, outside its mutex.  A stripe cache that grew its file
// reports through UpdateSegmentSize, which tells the file layer's listener.
//
// Thread safety: every operation may run on any thread.  The size record has
// its own mutex (SegmentFileSize); everything else is fixed at construction,
// except `writeable_` (atomic) and `file_size_sink_` (set once, right after
// construction, before any other thread sees the segment).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/vl_vector.h"
#include "cache/file_size_sink.h"
#include "cache/prefetch_operation.h"
#include "io/segment_file_size.h"
#include "io/segment_striping.h"
#include "nlohmann/json_fwd.hpp"

namespace osd {
class StorageService;
class StorageServiceRequest;
}  // namespace osd

namespace velmora {

namespace jni {
class EcRebuildState;
}  // namespace jni
namespace pbrpc {
class DistributionSchema;
}  // namespace pbrpc

class BaseFileFactory;
class BlockMarkerView;
class DeleteFileLimiter;
class Executor;
class FileStripe;
class OsdClientFactory;
class ReadResultView;
class TaskGroup;

// The process-wide pool "stripes" ("threads.stripes" workers, made on first
// use): the per-stripe parallel work of the segments.
Executor* StripesExecutor();

// Marks the segment objects that take part in object I/O; it adds nothing.
class ObjectIO {
 public:
  virtual ~ObjectIO() = default;
};

class BaseSegment : public ObjectIO, public FileSizeSinkWithSource {
 public:
  // Told the result of an asynchronous operation: bytes, or a negative errno.
  using CompletionCallback = std::function<void(int64_t)>;
  using FileSizeRecordListener = SegmentFileSize::Listener;

  // Told about an object a stripe's cache dropped or rewrote.
  using ObjectCallback = std::function<void(int32_t stripe_no, int64_t stripe_object_no)>;
  // Data a stripe's cache offers for the kernel page cache.
  using StripePagecacheCallback =
      std::function<void(int64_t stripe_object_no, int32_t stripe_no, const char* data, Range range)>;
  // Called on every prepared storage request of a stripe (coded segments).
  using RequestHook = std::function<void(osd::StorageServiceRequest*, int32_t)>;

  // `start_offset` and `length` are the layout segment's; sizes and counts
  // are validated (schemas::ValidateSegmentGeometry).  The data and coding
  // stripe counts come from `distribution`.  Makes one stripe per stripe
  // number, each with its BaseFile from `base_file_factory` and its cache.
  // `object_cb` may be empty; `pagecache_store_cb` must be set once a cache
  // offers data.
  BaseSegment(BaseFileFactory& base_file_factory, std::string name, int64_t start_offset, int64_t length,
              int64_t object_size, int32_t block_size, int32_t replication_factor,
              const pbrpc::DistributionSchema& distribution, bool writeable, ObjectCallback object_cb,
              StripePagecacheCallback pagecache_store_cb, RequestHook request_hook);
  ~BaseSegment() override;
  BaseSegment(const BaseSegment&) = delete;
  BaseSegment& operator=(const BaseSegment&) = delete;

  // Sizes.  Learns every stripe's size from storage and reconciles them
  // with the expected segment size and epoch; `fix` repairs stripes with a
  // wrong truncate epoch.  `mismatch_found` tells whether any stripe
  // disagreed.
  virtual void InitializeFileSize(int64_t expected_segment_size, int64_t expected_truncate_epoch, bool fix,
                                  bool* mismatch_found, bool* second_flag) = 0;
  // Tells every stripe cache its share of a known segment size.
  virtual void SetLocalFileSize(int64_t segment_size, int64_t truncate_epoch);
  virtual void ResetLocalFileSize();
  virtual void UpdateFileSizeFromStorage() = 0;
  virtual void SetFileHasJustBeenCreated();
  // A copy of the segment's size record.
  virtual FileSizeRecord GetFileSizeRecord();
  // The smallest truncate epoch of the stripes' local records.
  virtual int64_t GetMinimumTruncateEpochForSanityCheck();
  // Overwrites the segment's record and tells the listener.
  virtual void SetFileSizeRecord(const FileSizeRecord& record);

  // Caches.
  // Waits for the asynchronous prefetches first.
  virtual void DropCaches();
  // Deletes every stripe file on every device of its replica set, through
  // `limiter` (fire and forget: outcomes are counted and logged there).
  virtual void DeleteFile(OsdClientFactory* client_factory, DeleteFileLimiter* limiter);
  // The storage client of stripe `index`, for lock requests.
  virtual osd::StorageService* GetLockingOsdClientForStripe(int32_t index);

  // Data.  `object_no` is a segment object, `range` lies inside it.
  // `result` and `read_blocks` may be null; so may `callback`, which
  // otherwise receives the bytes read (or a negative errno) once.
  virtual int64_t Read(int64_t object_no, const Range& range, ReadResultView* result, bool direct_requested,
                       CompletionCallback callback, AccessPattern pattern, BlockMarkerView* read_blocks) = 0;
  virtual int64_t ReadDirtyAndDiscard(int64_t object_no, const Range& range, ReadResultView* result,
                                      BlockMarkerView* read_blocks) = 0;
  // Prefetches asynchronously from segment object `object_no` on; returns
  // how many segment objects, starting there, the call covered (at least 1).
  // `callback` must be set.
  virtual int32_t Prefetch(int64_t object_no, CompletionCallback callback) = 0;
  // A prefetch the file layer tracks: aligned and queued in the stripe caches.
  virtual void Prefetch(PrefetchOperation::Range operation);
  virtual void Write(int64_t object_no, const Range& range, const char* data, bool sync_requested,
                     bool direct_requested, CompletionCallback callback, bool deallocate,
                     std::optional<int64_t> expected_truncate_epoch, AccessPattern pattern) = 0;
  virtual void Sync() = 0;
  virtual void Flush() = 0;
  virtual void Freeze() = 0;
  virtual void Truncate(int64_t new_segment_size, int64_t truncate_epoch) = 0;

  // Whether the segment is open for writing; returns the previous value.
  virtual bool SetWriteable();
  // Erasure-coding maintenance.  A segment that is not erasure coded refuses
  // each with a VelmoraException naming the operation and the file.
  // Catches up the segment; the listed stripes must come out healthy.
  virtual void CatchUp(const vl::vector<int>& stripes);
  virtual void GetRebuildState(jni::EcRebuildState* state);
  // Recomputes the listed stripes of coding row `row`.
  virtual void RebuildObject(int64_t row, const vl::vector<int>& stripes);
  virtual void RebuildStripes(const vl::vector<int>& stripes);
  // Whether any row was converted.
  virtual bool ConvertEcEncryption();
  // `file_timestamp_s` is the file's time stamp kept at open; one replica
  // set version per stripe, in stripe order.  Reports its outcome by
  // exception.
  virtual void CheckConsistencyAndRepair(int64_t file_timestamp_s,
                                         const vl::vector<int64_t>& stripe_replica_set_versions);
  virtual void ResetEcStateForEmergencyReading();
  // Nothing to do for segments that are not erasure coded.
  virtual void UpdateEcState() {}
  virtual void DiscardCaches();
  virtual void DropObjectsOnClose();
  virtual std::string GetEcStateString() = 0;
  virtual nlohmann::json GetStatusJson() = 0;
  // Widens a segment-relative range to whole blocks.
  virtual Range AlignToBlocks(int64_t offset, int64_t size) = 0;
  virtual int64_t GetNumberOfStripes();
  // Marks in `bitmap` the objects whose version is newer than the minimal
  // version of their data stripe; bit stripe object × data stripes +
  // `stripe_base` + stripe stands for one object.
  virtual void GetChangedObjects(int64_t stripe_base, const int64_t* minimal_versions,
                                 int64_t* highest_versions, uint8_t* bitmap, int64_t bitmap_size);
  virtual bool IsErasureCoded() = 0;
  virtual void ValidateFileSize() = 0;

  // FileSizeSinkWithSource: the stripes' reports (see the top).
  bool NotifyFileSizeChanged() override;
  void HandleNewFileSizeRecord(int64_t stripe_no, const FileSizeRecord& record) override;
  void HandleNewCodingStripeFileSizeRecord(int64_t stripe_no, const FileSizeRecord& record) override;

  // Where sizes go upward; set once (fatal the second time).
  virtual void file_size_sink(FileSizeSink* sink);
  virtual std::string GetName() const { return name_; }
  // A stripe cache grew its file (its record is in stripe-file bytes).
  virtual void UpdateSegmentSize(int32_t stripe_no, const FileSizeRecord& record);
  virtual bool is_writeable() const { return writeable_.load(); }
  // Posts a prefetch of one stripe object on the "prefetch" pool; `io_callback`
  // hears the bytes read (0 when a read took the object whole before the
  // prefetch ran, which then reads nothing), or -EIO.
  virtual void StartAsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no, CompletionCallback io_callback);
  // `asked_at`: the stripe cache's ObjectCacheIO::PrefetchStamp when the
  // prefetch was posted.
  virtual void AsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no, uint64_t asked_at,
                             CompletionCallback io_callback);

  // One piece of a request inside a segment object (see SegmentStriping).
  void CalculateOperationParameters(int64_t object_no, int64_t offset, int64_t length, int64_t done,
                                    int32_t* stripe_no, Range* op_range, int64_t stripe_count) const {
    striping_.CalculateOperationParameters(object_no, offset, length, done, stripe_no, op_range, stripe_count);
  }
  // The size record's operations that the erasure-coded segment uses.
  bool AbsorbStripeAllocatedBytesIntoSegment(int32_t stripe_no, const FileSizeRecord& update) {
    return file_size_.AbsorbStripeAllocatedBytesIntoSegment(stripe_no, update);
  }
  bool UpdateFileSizeRecordIfNewer(const FileSizeRecord& record) {
    return file_size_.UpdateFileSizeRecordIfNewer(record);
  }
  void NotifyFileSizeRecordListener() { file_size_.NotifyFileSizeRecordListener(); }
  // Installed by the file layer after construction; called with the size
  // record's mutex held, so it must not call back into the size operations.
  void set_file_size_record_listener(FileSizeRecordListener listener) {
    file_size_.set_file_size_record_listener(std::move(listener));
  }

  int64_t start_offset() const { return start_offset_; }
  int64_t length() const { return length_; }
  int64_t object_size() const { return object_size_; }
  int32_t block_size() const { return block_size_; }
  int32_t data_blocks() const { return data_blocks_; }
  int32_t coding_blocks() const { return coding_blocks_; }
  int64_t chunk_size() const { return chunk_size_; }
  int32_t replication_factor() const { return replication_factor_; }
  const pbrpc::DistributionSchema& distribution() const { return *distribution_; }
  const SegmentStriping& striping() const { return striping_; }

 protected:
  // For test doubles that override every stripe operation: no stripes.
  BaseSegment(std::string name, int64_t start_offset, int64_t length, int64_t object_size, int32_t block_size,
              int32_t replication_factor, const pbrpc::DistributionSchema& distribution, bool writeable);

  // The bytes the segment covers: `length_`, or for a layout segment without
  // a positive length (kept as received) the stand-in length of a segment
  // without end (schemas::UnboundedSegmentLength of its granule).
  int64_t EffectiveLength() const;
  // Whether a stripe's size, as the segment size it implies, lies within
  // the segment; logs and refuses it otherwise.
  bool SizeFitsTheSegment(int64_t stripe_no, const FileSizeRecord& record, int64_t segment_size) const;

  const std::string name_;
  const int64_t start_offset_;
  const int64_t length_;
  const int64_t object_size_;
  const int32_t block_size_;
  const std::unique_ptr<const pbrpc::DistributionSchema> distribution_;
  const int32_t data_blocks_;
  const int32_t coding_blocks_;
  const int64_t chunk_size_;
  const int32_t replication_factor_;
  const SegmentStriping striping_;
  std::atomic<bool> writeable_;
  std::atomic<FileSizeSink*> file_size_sink_{nullptr};
  SegmentFileSize file_size_;
  // Data stripes first; index = stripe number.
  std::vector<std::unique_ptr<FileStripe>> stripes_;
  // The asynchronous prefetches, on the "prefetch" pool.
  std::unique_ptr<TaskGroup> prefetch_tasks_;
};

}  // namespace velmora
