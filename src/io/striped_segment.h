#pragma once

// The segment of every replicated or striped file (any distribution that is
// not Reed-Solomon coded): one stripe for a replicated file, whose objects
// the storage services keep on every replica, or several stripes over which
// the segment's bytes are dealt one chunk at a time.  A request inside a
// segment object is cut into pieces with CalculateOperationParameters, each
// piece goes to the object cache of the stripe that holds it, and the
// results are gathered; whole-segment operations run on all stripes,
// several of them in parallel on the "stripes" pool.
//
// Thread safety: reads, writes and prefetches run on the caller's thread
// (only the caches' own asynchronous work and the prefetch tasks run
// elsewhere); no lock of the segment is held while a cache is called.

#include <cstdint>
#include <functional>
#include <string>

#include "base/function_ref.h"
#include "io/base_segment.h"

namespace velmora {

class AsyncIoResponseCollector;

class StripedSegment : public BaseSegment {
 public:
  // Told the file-wide number of an object a stripe's cache dropped or
  // rewrote (may be empty).
  using ObjectChangedCallback = std::function<void(int64_t object_no)>;
  // Data for the kernel page cache: (segment object, data, range).
  using PagecacheStoreCallback = std::function<void(int64_t object_no, const char* data, Range range)>;

  StripedSegment(BaseFileFactory& base_file_factory, std::string name, int64_t start_offset, int64_t length,
                 int64_t object_size, int32_t block_size, int32_t replication_factor,
                 const pbrpc::DistributionSchema& distribution, bool writeable,
                 ObjectChangedCallback object_changed_cb, PagecacheStoreCallback pagecache_store_cb);
  ~StripedSegment() override;

  void InitializeFileSize(int64_t expected_segment_size, int64_t expected_truncate_epoch, bool fix,
                          bool* mismatch_found, bool* second_flag) override;
  void UpdateFileSizeFromStorage() override;
  int64_t Read(int64_t object_no, const Range& range, ReadResultView* result, bool direct_requested,
               CompletionCallback callback, AccessPattern pattern, BlockMarkerView* read_blocks) override;
  int64_t ReadDirtyAndDiscard(int64_t object_no, const Range& range, ReadResultView* result,
                              BlockMarkerView* read_blocks) override;
  int32_t Prefetch(int64_t object_no, CompletionCallback callback) override;
  void Prefetch(PrefetchOperation::Range operation) override;
  void Write(int64_t object_no, const Range& range, const char* data, bool sync_requested, bool direct_requested,
             CompletionCallback callback, bool deallocate, std::optional<int64_t> expected_truncate_epoch,
             AccessPattern pattern) override;
  void Sync() override;
  void Flush() override;
  void Freeze() override;
  void Truncate(int64_t new_segment_size, int64_t truncate_epoch) override;
  std::string GetEcStateString() override { return "N/A"; }
  nlohmann::json GetStatusJson() override;
  Range AlignToBlocks(int64_t offset, int64_t size) override;
  bool IsErasureCoded() override { return false; }
  void ValidateFileSize() override {}

 private:
  // The bytes of a piece that count as read under the segment's known size.
  int64_t ShortReadCount(int64_t object_no, int64_t offset, int64_t done, int64_t piece_size);
  // The pieces of a request inside segment object `object_no`, in order.
  StripePieces PiecesOf(int64_t object_no, const Range& range);
  // Runs `task` for every stripe on the "stripes" pool and rethrows the
  // first failure once all finished.
  void ForEveryStripeInParallel(const char* task_name, const std::function<void(FileStripe*)>& task);
};

}  // namespace velmora
