// The write forms of CachedObject that both layouts share: writes, volatile
// and raw writes, truncation and deallocation of one object.  The layouts
// place the bytes (WriteUnmutexed and their hooks); here are the locking,
// the dirty bookkeeping and the storage request of a deallocation.
#include <google/protobuf/arena.h>

#include <algorithm>

#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_metrics.h"
#include "cache/stripe_call.h"
#include "cache/write_data_context.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_note_filter.h"
#include "rpc/rpc_control.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int64_t kDeallocateNsPerS = 1000 * 1000 * 1000;

LatencyHistogramMetric g_deallocate_latency("/client/storage/deallocate_latency", "OSD deallocate latency histogram",
                                            {new MetricUpperLimit(kLogLevel_INFO, 5 * kDeallocateNsPerS),
                                             new MetricUpperLimit(kLogLevel_WARNING, 30 * kDeallocateNsPerS),
                                             new MetricUpperLimit(kLogLevel_ERROR, 120 * kDeallocateNsPerS)});

}  // namespace

void CachedObject::MarkDirty(const Range& range) {
  if (range.size() <= 0) return;
  if (!dirty_blocks_.IsAnyBlockMarked()) cache_metrics::current_dirty_objects.IncrementBy(1);
  dirty_blocks_.MarkRange(range);
  is_dirty_.store(true);
}

void CachedObject::NoteDirtyMarksCleared(bool was_dirty) {
  if (dirty_blocks_.IsAnyBlockMarked()) return;
  if (was_dirty) cache_metrics::current_dirty_objects.DecrementBy(1);
  is_dirty_.store(false);
}

void CachedObject::Write(int64_t offset, int64_t length, const char* buffer, bool deallocate_blocks) {
  CHECK(buffer != nullptr || deallocate_blocks) << "buffer != nullptr";
  MutexLock lock(&mutex_);
  prefetched_unused_.store(false);
  if (config_->handle_concurrent_appends() && !deallocate_blocks &&
      (offset % block_size_ != 0 || length % block_size_ != 0)) {
    // Replayed over the stored content should another client change it.
    unaligned_writes_.emplace_back(offset, length);
  }
  WriteUnmutexed(&lock, offset, length, buffer, {.deallocate_blocks = deallocate_blocks});
}

void CachedObject::WriteVolatile(int64_t offset, int64_t length, const char* buffer, const BlockMarker& padding) {
  CHECK(buffer != nullptr);
  MutexLock lock(&mutex_);
  prefetched_unused_.store(false);
  WriteUnmutexed(&lock, offset, length, buffer, {.is_volatile = true});
  padding_blocks_ = padding;
}

void CachedObject::WriteRaw(int32_t block_no, const char* data, int64_t length, bool is_volatile,
                            bool is_padding_block) {
  if (length == 0) return;
  MutexLock lock(&mutex_);
  CHECK(is_ec_file_);
  CHECK(block_no >= 0 && block_no < object_size_ / block_size_) << block_no;
  CHECK(length > 0 && length <= block_size_) << length;
  prefetched_unused_.store(false);
  const int64_t object_length = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  const Range range(int64_t{block_no} * block_size_, length);
  try {
    BufferView block = GetBlockForRawWrite(block_no, object_length);
    // The erasure coder always hands over a whole block, in stored form
    // (the ciphertext of an encrypted file): kept as it is, not encrypted
    // again.
    block.CopyRpcIn(Range(0, block_size_), data);
    MarkPadding(block_no, is_padding_block);
    if (!is_volatile) MarkDirty(range);
  } catch (...) {
    file_size_holder_->CommitWrite(object_no_, Range(0, -1));
    throw;
  }
  file_size_holder_->CommitWrite(object_no_, range);
}

void CachedObject::Truncate(int64_t old_length, int64_t new_length, bool is_new_last_object) {
  MutexLock lock(&mutex_);
  CHECK(!write_to_osd_in_progress_);
  CHECK(old_length >= 0 && old_length <= object_size_ && new_length >= 0 && new_length <= object_size_)
      << old_length << " " << new_length;
  const int64_t padded_end = (new_length + block_size_ - 1) / block_size_ * block_size_;
  if (padded_end < object_size_) padding_blocks_.MarkRange(Range(padded_end, object_size_ - padded_end));
  if (new_length > 0 && is_new_last_object) {
    padding_blocks_.UnmarkSingleBlock((padded_end - block_size_) / block_size_);
  }
  if (old_length == new_length) return;
  const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
  TruncateUnmutexed(old_length, new_length);
  NoteDirtyMarksCleared(was_dirty);
}

void CachedObject::Deallocate(int64_t offset, int64_t length) {
  CHECK(!is_ec_file_);
  MutexLock lock(&mutex_);
  WriteBackUnmutexed(&lock, {});
  CHECK(!dirty_blocks_.IsAnyBlockMarked());
  CHECK(!write_to_osd_in_progress_);

  const int64_t object_length = file_size_holder_->LengthOfObject(object_no_);
  const int64_t bytes = std::min(length, object_length - offset);
  // Nothing is stored there.
  if (bytes <= 0) return;
  const Range to_deallocate(offset, bytes);
  const int64_t first_full = (offset + block_size_ - 1) / block_size_;
  const int64_t end_full = to_deallocate.End() / block_size_;
  // The range reads as zero in the cache; its partial blocks become dirty.
  WriteUnmutexed(&lock, offset, bytes, nullptr, {.deallocate_blocks = true});

  if (first_full * block_size_ < to_deallocate.End() && end_full > first_full) {
    const Range aligned(first_full * block_size_, (end_full - first_full) * block_size_);
    LatencyHistogramMetric::ScopeTimer timer(&g_deallocate_latency);
    std::unique_ptr<WriteDataContext> payload = write_data_context_factory_->Create(aligned.size(), this);
    payload->AddDeallocatedBlocks(static_cast<int32_t>(first_full), object_length);
    if (payload->count() > 0) {
      StripeCall call(payload->arena(), config_->GetIoPriority());
      osd::WriteRequest* write = call.request()->mutable_write_request();
      write->set_object_number(object_no_);
      write->set_deallocate_blocks(true);
      write->mutable_block_metadata()->Swap(payload->block_metadata());
      try {
        call.Run(request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* request,
                                       osd::StorageServiceResponse* response) {
          storage_service_->write(control, request, response, {});
        });
      } catch (...) {
        // Refused: the zeroed range must not reach the storage service by a
        // later write-back (past a stored end another client cut, or over
        // its newer data).  Nothing else was dirty: the object was written
        // back first.
        ClearDirty(false);
        throw;
      }
      CHECK(aligned.End() <= to_deallocate.End())
          << " aligned: " << aligned << " deallocate: " << to_deallocate << " input deallocate:" << Range(offset, length);
      const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
      dirty_blocks_.ClearMarkerForRange(static_cast<int32_t>(aligned.Begin()), static_cast<int32_t>(aligned.size()));
      padding_blocks_.MarkRange(aligned);
      NoteDirtyMarksCleared(was_dirty);
    } else {
      timer.Cancel();
    }
  }
  // The zeroed partial blocks.
  const bool written_back = WriteBackUnmutexed(&lock, {});
  CHECK(to_deallocate.IsAligned(block_size_) || written_back);
  CHECK(!dirty_blocks_.IsAnyBlockMarked());
}

}  // namespace velmora
