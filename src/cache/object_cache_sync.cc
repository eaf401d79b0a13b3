// The whole-stripe operations of ObjectCacheIO: Flush (with the close
// notification to the data service), Sync, and the reset of an
// erasure-coded stripe before its rebuild.
#include <google/protobuf/arena.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_exclusive_scope.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "metadata/GlobalTypes.pb.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_note_filter.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora {
namespace {

CounterMetric g_flush_operations("/client/cache/flush_operations", "Number of flush operations");
CounterMetric g_notify_close_sent("/client/cache/notify_close_sent", "Number of time a notify close RPC was sent");
CounterMetric g_notify_close_failed("/client/cache/notify_close_failed",
                                    "Number of times a notify close RPC failed");
CounterMetric g_cache_sync_operations("/client/cache/sync_operations", "Number of sync operations");
CounterMetric g_storage_sync_operations("/client/storage/sync_operations", "Number of sync operations sent to disk");
LatencyHistogramMetric g_storage_sync_latency("/client/storage/sync_latency", "OSD sync latency histogram",
                                              cache_metrics::StorageLatencyNotes());
CounterMetric g_qemu_migration_sync("/client/qemu_migration_sync",
                                    "Number of times a QEMU live-migration was presumed");
// Each dirty object a failed flush dropped; the data is lost and the error
// goes to the stripe's next Sync or Flush as well.
CounterMetric g_dropped_data_due_to_close_error("/client/cache/dropped_data_due_to_close_error",
                                                "Number of dirty objects that had to be dropped due to errors",
                                                {new MetricUpperLimit(kLogLevel_WARNING, 0)});

bool IsFrozenFileError(const ErrorResponseException& error) {
  return error.error_type() == pbrpc::FILE_IS_FROZEN || error.error_type() == pbrpc::FILE_IS_NOT_FROZEN;
}

}  // namespace

// ---------------------------------------------------------------------------
// Flush

void ObjectCacheIO::Flush() {
  g_flush_operations.Increment();
  WriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  const std::exception_ptr kept_error = std::exchange(kept_close_error_, nullptr);
  const bool notify_on_close = config_->notify_dataservice_on_close();
  try {
    const size_t count = cache_.size();
    size_t visited = 0;
    for (auto it = cache_.begin(); it != cache_.end();) {
      ++visited;
      CachedObject* object = it->second;
      // The last write request of the flush carries the close notification.
      const bool notify = notify_on_close && visited == count;
      bool sent;
      {
        MutexLock object_lock(object->mutex());
        sent = object->WriteBackUnmutexed(&object_lock, {.direct = config_->enable_direct_writebacks(), .notify_close = notify});
      }
      if (notify && sent) synced_.store(true);
      if (!sent) {
        ++it;
        continue;
      }
      try {
        DropIfClean(&it, {});
      } catch (const MutexNotAcquiredException&) {
        // Busy: the object stays, as a clean one may.
        ++it;
      }
    }
  } catch (const VelmoraException& error) {
    const auto* response = dynamic_cast<const ErrorResponseException*>(&error);
    if (response != nullptr && IsFrozenFileError(*response)) {
      // A frozen file takes no writes: its dirty data stays, for the caller
      // to move to the file's next version (ReadDirtyAndDiscard).  The
      // caller must hear of it, or it would count the data as written and
      // close the file over it.  An error kept from earlier stays kept.
      if (kept_close_error_ == nullptr) kept_close_error_ = kept_error;
      throw;
    }
    LOG(ERROR) << "Error while closing file " << global_file_id_ << ": " << error.what();
    const int32_t dropped_dirty = DropAllObjectsDiscardingDataUnmutexed();
    if (dropped_dirty > 0) {
      g_dropped_data_due_to_close_error.IncrementBy(dropped_dirty);
      kept_close_error_ = std::current_exception();
    }
    throw;
  }
  if (written_.load() && !synced_.load() && notify_on_close) SendStandaloneCloseNotification();
  if (kept_error) std::rethrow_exception(kept_error);
}

int32_t ObjectCacheIO::DiscardUnwrittenDataOnClose() {
  WriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  int32_t dropped_dirty = 0;
  for (auto it = cache_.begin(); it != cache_.end();) {
    // A pinned object belongs to an operation that still runs; its owner
    // releases it.
    if (it->second->is_pinned()) {
      ++it;
      continue;
    }
    const obj_t object_no = it->first;
    if (!DropForce(&it)) {
      LOG(ERROR) << "Discarding unwritten data of file " << global_file_id_ << " object " << object_no
                 << " on close";
      ++dropped_dirty;
    }
  }
  if (dropped_dirty > 0) g_dropped_data_due_to_close_error.IncrementBy(dropped_dirty);
  return dropped_dirty;
}

void ObjectCacheIO::SendStandaloneCloseNotification() {
  try {
    StripeCall call(config_->GetIoPriority());
    call.request()->mutable_notify_close_request();
    call.control()->set_retry_mode(kNever);
    call.Run(&request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* request,
                                    osd::StorageServiceResponse* response) {
      g_notify_close_sent.Increment();
      storage_service_->notifyClose(control, request, response);
    });
    if (call.response()->has_file_size_update()) file_size_holder_.UpdateAndNotify(call.response()->file_size_update());
  } catch (const VelmoraException& error) {
    // The data is written; the service only misses the hint.
    g_notify_close_failed.Increment();
    LOG(WARNING) << global_file_id_ << " close notification failed: " << error.what();
  }
}

// ---------------------------------------------------------------------------
// Sync

void ObjectCacheIO::Sync() {
  g_cache_sync_operations.Increment();
  ExclusiveStripeScope exclusive(this, std::nullopt);
  MutexLock lock(&cache_mutex_);
  const std::exception_ptr kept_error = std::exchange(kept_close_error_, nullptr);
  if (config_->invalidate_cache_on_sync() && !written_.load()) {
    // Opened for direct I/O and never written here: another host may have
    // written the file (a virtual machine moved to this host), so nothing
    // cached can be trusted.
    g_qemu_migration_sync.Increment();
    if (!cache_.empty()) LOG(INFO) << "Invalidating Cache for file " << global_file_id_;
    for (auto it = cache_.begin(); it != cache_.end();) {
      CachedObject* object = it->second;
      object->UpdateDirtyFlag();
      CHECK(!object->is_dirty()) << global_file_id_ << " object " << it->first;
      const bool was_dropped = DropIfClean(&it, {.wait = true});
      CHECK(was_dropped) << global_file_id_;
    }
    // The size reload may fill object 0 through the cache (a quorum read at
    // first use), which takes the cache mutex: the stripe's I/O stays held
    // off by io_mutex_ alone.
    lock.unlock();
    UpdateCurrentFileSizeFromStorage(true);
  } else {
    CHECK(!is_ec_file_) << global_file_id_;
    g_storage_sync_operations.Increment();
    for (auto& [object_no, object] : cache_) {
      MutexLock object_lock(object->mutex());
      object->WriteBackUnmutexed(&object_lock, {});
    }
    StripeCall call(config_->GetIoPriority());
    call.request()->mutable_sync_file_request();
    {
      LatencyHistogramMetric::ScopeTimer timer(&g_storage_sync_latency);
      call.Run(&request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* request,
                                      osd::StorageServiceResponse* response) {
        storage_service_->syncFile(control, request, response);
      });
    }
    if (call.response()->has_file_size_update()) file_size_holder_.UpdateAndNotify(call.response()->file_size_update());
  }
  if (kept_error) std::rethrow_exception(kept_error);
}

// ---------------------------------------------------------------------------
// Reset of an erasure-coded stripe

void ObjectCacheIO::ResetStripeForRebuild(const std::string& lock_owner_id, int64_t truncate_epoch) {
  ExclusiveStripeScope exclusive(this, std::nullopt);
  MutexLock lock(&cache_mutex_);
  {
    StripeCall call(config_->GetIoPriority());
    call.request()->set_lock_owner_id(lock_owner_id);
    call.request()->mutable_reset_ec_file_request()->set_truncate_epoch(truncate_epoch);
    call.control()->set_retry_mode(kNever);
    call.Run(nullptr, [&](RpcControl* control, osd::StorageServiceRequest* request,
                          osd::StorageServiceResponse* response) {
      storage_service_->resetFileForEcRebuild(control, request, response);
    });
  }
  while (!cache_.empty()) {
    auto it = cache_.begin();
    CHECK(!it->second->is_pinned()) << global_file_id_ << ": Do not reset stripes with pinned objects!";
    DropForce(&it);
  }
  CHECK(cache_.empty());
  pbrpc::OSDWriteResponse empty;
  empty.set_size_in_bytes(0);
  empty.set_truncate_epoch(truncate_epoch);
  file_size_holder_.SetFileSize(empty);
}

}  // namespace velmora
