#pragma once

// One stripe of a segment: owns the stripe's BaseFile (and through it the
// stripe's object cache and storage client), knows its place among the
// segment's stripes, converts sizes between the segment's bytes and its own
// stripe file, and is the FileSizeSink of its cache: the cache's size
// reports go up to the segment with the stripe number, a data stripe's size
// converted to the segment size it implies.
//
// Thread safety: no lock of its own; members are fixed after construction
// and reports may arrive on any thread (the segment serialises them).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "io/segment_striping.h"

namespace velmora {

class BaseFile;
class BlockMarkerView;
class ReadResultView;

namespace pbrpc {
class OSDWriteResponse;
}  // namespace pbrpc

class FileStripe : public FileSizeSink {
 public:
  using SizeRecordCallback = std::function<void(const FileSizeRecord&)>;

  // Takes over `base_file` (may be null: then the stripe has no cache) and
  // has it create the stripe's cache with this stripe as its size sink.
  // `segment` outlives the stripe.  The two cache callbacks (the segment's,
  // already bound to this stripe) go to the cache as they are: the cache,
  // which may outlive the stripe while work of it is in flight, is their
  // only owner.  `object_callback` may be empty.
  FileStripe(int32_t stripe_no, int64_t data_stripe_count, int64_t chunk_size, std::unique_ptr<BaseFile> base_file,
             FileSizeSinkWithSource* segment, SizeRecordCallback size_record_callback,
             ObjectCacheIO::EvictNotificationCallback object_callback, PagecacheStoreCallback pagecache_callback);
  // Deletes the BaseFile, and with it the stripe's cache.
  ~FileStripe() override;
  FileStripe(const FileStripe&) = delete;
  FileStripe& operator=(const FileStripe&) = delete;

  // The bytes of a segment of `segment_size` bytes in this stripe's file.
  int64_t GetStripeSize(int64_t segment_size) const { return striping_.StripeSize(stripe_no_, segment_size); }
  // The segment size a data stripe file of `stripe_size` bytes implies;
  // fatal for a coding stripe.
  int64_t GetSegmentSize(int64_t stripe_size) const { return striping_.SegmentSize(stripe_no_, stripe_size); }

  // The stripe's side of the segment's operations, each forwarded to the
  // stripe's cache (object numbers and ranges are the stripe file's).
  struct WriteOptions {
    bool sync = false;
    bool direct = false;
    // The range is released instead of written.
    bool deallocate = false;
  };
  int64_t Read(int64_t stripe_object_no, Range range, ReadResultView* view, bool direct_requested,
               const std::function<void(int64_t)>& done, AccessPattern pattern, BlockMarkerView* read_blocks);
  void Write(int64_t stripe_object_no, Range range, const char* data, const WriteOptions& options,
             const std::function<void(int64_t)>& done, const std::optional<int64_t>& expected_truncate_epoch,
             AccessPattern pattern);
  int64_t ReadDirtyAndDiscard(int64_t stripe_object_no, Range range, ReadResultView* view,
                              BlockMarkerView* read_blocks);
  void Sync();
  void Flush();
  void Freeze();
  void Truncate(int64_t stripe_size, int64_t truncate_epoch);
  void UpdateFileSizeFromStorage();
  FileSizeRecord GetFileSizeFromStorage(int64_t known_stripe_size);
  FileSizeRecord GetCurrentLocalFileSize();
  void UpdateFileSizeFromWriteResponse(const pbrpc::OSDWriteResponse& update);
  void ResetLocalFileSize();
  void DropAllObjects();
  void DropAllObjectsDiscardingData();
  void DropObjectsOnClose();
  int32_t io_priority() const;
  // The base file's marks of a newly created storage file.
  void SetFileHasJustBeenCreated();
  bool TakeFileHasBeenCreated();

  // The cache itself, for the erasure-coding code that works on its objects.
  ObjectCacheIO* object_cache_io() const;
  std::shared_ptr<ObjectCacheIO> object_cache_io_shared() const;
  virtual BaseFile* base_file() const { return base_file_.get(); }
  int32_t stripe_no() const { return stripe_no_; }
  bool is_coding_stripe() const { return is_coding_stripe_; }

  // FileSizeSink, from the stripe's cache.
  bool NotifyFileSizeChanged() override;
  void HandleNewFileSizeRecord(const FileSizeRecord& record) override;

 private:
  const int32_t stripe_no_;
  const int64_t data_stripe_count_;
  const int64_t chunk_size_;
  const SegmentStriping striping_;
  const std::unique_ptr<BaseFile> base_file_;
  FileSizeSinkWithSource* const segment_;
  const bool is_coding_stripe_;
};

}  // namespace velmora
