// The size of a stripe's storage file as the object cache learns it beyond
// its local record: the storage service's getFileSize and freezeFile, the
// refresh that drops a stale last object, and the reads bounded by the
// local size.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_io.h"
#include "cache/quorum_read_handler.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "io/read_result.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// Counted once the target and configuration checks in QuorumReadFileSize have passed, so the
// fallback counter below is a subset of this one.
CounterMetric g_quorum_read("/client/cache/quorum_read", "Number of times a client attempted a quorum read");
CounterMetric g_quorum_read_fallback("/client/cache/quorum_read_fallback",
                                     "Number of times a client failed a quorum read");
// Counts every refresh that could not drop the old last object: dirty, in
// use or not cached.  The help text is the one dashboards know.
CounterMetric g_update_filesize_with_dirty_eof(
    "/client/cache/update_filesize_with_dirty_eof",
    "Number of times a new file size was discovered while the old EOF object was dirty");

}  // namespace

// Aborts the process while the size is unknown, so an update or ResetLocalFileSize has to reach
// the holder first.
FileSizeRecord ObjectCacheIO::GetCurrentLocalFileSize() {
  CHECK(file_size_holder_.file_size_initialized());
  return file_size_holder_.GetFileSizeRecord();
}

int64_t ObjectCacheIO::GetCurrentLocalLogicalSize() {
  CHECK(file_size_holder_.file_size_initialized());
  return file_size_holder_.GetLogicalSize();
}

FileSizeRecord ObjectCacheIO::GetCurrentLocalRealFileSize() {
  CHECK(file_size_holder_.file_size_initialized());
  return file_size_holder_.GetFileSizeRecord();
}

// The holder keeps its own size if that is newer, but the sink is told of the update either way.
void ObjectCacheIO::UpdateFileSizeFromWriteResponse(const pbrpc::OSDWriteResponse& update) {
  file_size_holder_.UpdateFileSize(update, FileSizeHolder::SizeSource::kSegment);
  file_size_holder_.NotifySink(update);
}

// An empty update turns an unknown size into a known 0. A size already known survives it: 12345
// stays 12345.
void ObjectCacheIO::ResetLocalFileSize() {
  file_size_holder_.UpdateFileSize(pbrpc::OSDWriteResponse(), FileSizeHolder::SizeSource::kStorageService);
}

// Only asks: the answer is returned without touching file_size_holder_, and adopting it is left to
// the caller.
pbrpc::OSDWriteResponse ObjectCacheIO::GetCurrentFileSizeFromStorage() {
  CHECK(!is_ec_file_);
  TraceSpan span("ObjectCacheIO::GetActualFileSize::begin", "ObjectCacheIO::GetActualFileSize::end");
  StripeCall call(config_->GetIoPriority());
  call.request()->mutable_get_file_size_request();
  call.Run(&request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* request,
                                  osd::StorageServiceResponse* response) {
    storage_service_->getFileSize(control, request, response);
  });
  const osd::StorageServiceResponse* response = call.response();
  if (!response->has_file_size_update()) return pbrpc::OSDWriteResponse();
  return response->file_size_update();
}

bool ObjectCacheIO::QuorumReadFileSize(int64_t known_size) {
  int64_t length = 0;
  // Data is read along with the size only on first use of a file's first stripe; otherwise length
  // stays 0 and the size alone is asked for. With 131072-byte objects, a limit of 16384 and a
  // known_size of 10000, length is first 16384, then the whole 131072, and the second argument of
  // DoRead is 10000.
  if (!file_size_holder_.file_size_initialized() && segment_start_offset_ <= 0 && stripe_no_ <= 0) {
    length = std::min(static_cast<int32_t>(object_size_), config_->quorum_read_file_size_limit());
    if (length > known_size) length = object_size_;
  }
  if (storage_service_->channel()->GetNumberOfTargets() != 3 || !config_->quorum_reads_enabled()) return false;
  QuorumReadHandler handler(global_file_id_, storage_service_, object_size_, block_size_, config_,
                            read_response_processor_, this);
  g_quorum_read.Increment();
  if (!handler.DoRead(static_cast<int32_t>(length), static_cast<int32_t>(std::min(length, known_size)))) {
    g_quorum_read_fallback.Increment();
    return false;
  }
  file_size_holder_.UpdateFileSize(handler.file_size_update(), FileSizeHolder::SizeSource::kStorageService);
  if (handler.data_size() > 0) {
    // Fills object 0 under the cache mutex, so no caller may hold that mutex on the way here; Sync
    // unlocks it before its refresh.
    WriteVolatile(0, Range(0, handler.data_size()), handler.data(), false, handler.padding_blocks());
  }
  return true;
}

// Returns the holder's record after the update, not the raw answer, so an empty answer yields the
// size known before. If getFileSize fails, the exception leaves before the update and the record
// stays as it was.
FileSizeRecord ObjectCacheIO::GetFileSizeFromStorage(int64_t known_size) {
  if (QuorumReadFileSize(known_size)) return file_size_holder_.GetFileSizeRecord();
  file_size_holder_.UpdateFileSize(GetCurrentFileSizeFromStorage(), FileSizeHolder::SizeSource::kStorageService);
  return file_size_holder_.GetFileSizeRecord();
}

void ObjectCacheIO::UpdateCurrentFileSizeFromStorage(bool keep_old_eof_object) {
  CHECK(!is_ec_file_);
  // Copied before the refresh, which overwrites the holder's record.
  const FileSizeRecord old_size = file_size_holder_.GetFileSizeRecord();
  const FileSizeRecord new_size = GetFileSizeFromStorage(old_size.logical_size_in_bytes());
  if (keep_old_eof_object || CompareFileSizeRecords(&new_size, &old_size) != 1) return;
  // The old size picks the object that an append would have changed: 1000 / 131072 is object 0. A
  // size of exactly 131072 gives object 1, so the full object 0 stays cached.
  if (!DropObjectIfClean(old_size.logical_size_in_bytes() / object_size_)) {
    g_update_filesize_with_dirty_eof.Increment();
  }
}

void ObjectCacheIO::FreezeFile(int64_t expected_ec_commit_id) {
  // No other I/O of the stripe may run while the file freezes.
  WriterLock io_lock(&io_mutex_);
  // Taken after io_mutex_, the same order as in Flush and ReadDirtyAndDiscard; the reverse order
  // could deadlock against them.
  MutexLock cache_lock(&cache_mutex_);
  StripeCall call(config_->GetIoPriority());
  osd::FreezeFileRequest* freeze = call.request()->mutable_freeze_file_request();
  // Storage refuses the freeze if this differs from the file's commit id. For other files the
  // parameter is ignored.
  if (is_ec_file_) freeze->set_expected_ec_commit_id(expected_ec_commit_id);
  call.Run(nullptr, [&](RpcControl* control, osd::StorageServiceRequest* request,
                        osd::StorageServiceResponse* response) {
    storage_service_->freezeFile(control, request, response);
  });
  const osd::StorageServiceResponse* response = call.response();
  if (!response->has_file_size_update()) {
    LOG(WARNING) << global_file_id_ << " received no file size update on freeze!";
    return;
  }
  file_size_holder_.UpdateFileSize(response->file_size_update(), FileSizeHolder::SizeSource::kStorageService);
  file_size_holder_.NotifySink(response->file_size_update());
}

int64_t ObjectCacheIO::ClampReadToLocalFileSize(obj_t object_no, int64_t offset, int64_t length,
                                                int64_t bytes_read) {
  if (!config_->persistent_block_length()) return bytes_read;
  const int64_t size = GetCurrentLocalRealFileSize().logical_size_in_bytes();
  const int64_t start = object_no * object_size_ + offset;
  if (size >= start + bytes_read) return std::min(length, bytes_read);
  // Here the read passes the local size. With a size of 132072, 4096 bytes from the start of
  // object 1 give min(132072, 135168) - 131072 = 1000. A start beyond the size makes the
  // difference negative, hence the floor of 0.
  return std::max<int64_t>(0, std::min(size, start + length) - start);
}

// The result counts the bytes of the range below the file size, not the dirty bytes moved, so it
// can be positive for an object that is not cached.
int64_t ObjectCacheIO::ReadDirtyAndDiscard(obj_t object_no, int64_t offset, int64_t length,
                                           ReadResultView* result, BlockMarkerView* read_blocks) {
  CHECK(offset + length <= object_size_) << "range.End() <= object_size_";
  int64_t object_length;
  {
    WriterLock io_lock(&io_mutex_);
    MutexLock cache_lock(&cache_mutex_);
    auto it = cache_.find(object_no);
    if (it != cache_.end()) it->second->ReadDirtyAndDiscard(offset, length, result, read_blocks);
    object_length = file_size_holder_.LengthOfObject(object_no);
  }
  return std::max<int64_t>(0, std::min(object_length, offset + length) - offset);
}

bool ObjectCacheIO::DropObjectIfClean(obj_t object_no, bool read_whole) {
  MutexLock lock(&cache_mutex_);
  auto it = cache_.find(object_no);
  if (it == cache_.end()) return false;
  if (!DropIfClean(&it, {})) return false;
  if (read_whole) {
    // Under the cache mutex, as the drop: a prefetch that looks for the
    // object finds it cached or finds this.
    const PrefetchStamp drop = read_whole_drops_.load(std::memory_order_relaxed) + 1;
    // Objects with the same remainder share a slot and the later drop wins; the stored object
    // number tells them apart. The slot is filled before the release store, so a reader that
    // acquires the new count also sees the entry.
    read_whole_drop_slots_[static_cast<uint64_t>(object_no) % kReadWholeDropSlots] = {object_no, drop};
    read_whole_drops_.store(drop, std::memory_order_release);
  }
  return true;
}

}  // namespace velmora
