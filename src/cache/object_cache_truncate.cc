// Truncation of a stripe's storage file through its object cache: the
// cache-side truncation of the cached objects, the truncate of a replicated
// or striped stripe with its epoch rule, the truncate of an erasure-coded
// stripe, and the check of the storage service's answer.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/exceptions.h"
#include "cache/block_mutex.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_exclusive_scope.h"
#include "cache/object_cache_io.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// Raised in TruncateInCache, so a truncate that is skipped for its epoch or fails its answer check
// in Truncate is not counted.
CounterMetric g_truncate_operations("/client/cache/truncate_operations", "Number of truncate operations");
// Truncates skipped because the same size and epoch are already recorded.
CounterMetric g_replayed_truncate_operations("/client/cache/replayed_truncate_operations",
                                             "Number of replayed truncate operations");
// Truncates skipped for an older epoch, or for the recorded epoch with another size.
CounterMetric g_reordered_truncate_operations("/client/cache/reordered_truncate_operations",
                                              "Number of reordered truncate operations");

// The details of an answer that does not show the truncate.
std::string InvalidTruncateAnswerText(const std::string& global_file_id, const osd::StorageServiceRequest& request,
                                      const osd::StorageServiceResponse& response) {
  return "Truncate (f:" + global_file_id + ") response is missing a valid file size update. request:" +
         rpc::MessageTextOneLine(request) + " response: " + rpc::MessageTextOneLine(response);
}

}  // namespace

// A later epoch is accepted with any size, since a newer truncate has overtaken this one. For a
// truncate to 100 in epoch 5, the answers 0 in epoch 6 and 150 in epoch 5 pass, while 99 in epoch
// 5 and 100 in epoch 4 do not.
bool ObjectCacheIO::IsValidTruncateResponse(const osd::StorageServiceResponse& response, int64_t truncate_epoch,
                                            int64_t truncate_to_size) {
  if (!response.has_file_size_update()) return false;
  const pbrpc::OSDWriteResponse& update = response.file_size_update();
  if (update.truncate_epoch() > truncate_epoch) return true;
  return update.truncate_epoch() == truncate_epoch && update.size_in_bytes() >= truncate_to_size;
}

// Brings the cached objects in line with the new size and then records size and epoch. The caller
// must hold cache_mutex_ and keep other I/O out, because objects are cut and erased on the way.
void ObjectCacheIO::TruncateInCache(int64_t new_size, int64_t truncate_epoch) {
  g_truncate_operations.Increment();
  // A negative recorded size counts as an empty file.
  const int64_t old_size = std::max<int64_t>(0, file_size_holder_.GetFileSizeRecord().logical_size_in_bytes());
  if (new_size != old_size) {
    const int64_t object_size = object_size_;
    // The new last object and its bytes below the new size.
    const obj_t new_last_object = new_size == 0 ? 0 : (new_size - 1) / object_size;
    int64_t new_last_length = 0;
    // A size on an object boundary fills its last object. With objects of 10 bytes, size 20 gives
    // last object 1 and length 10, while size 25 gives last object 2 and length 5.
    if (new_size > 0) new_last_length = new_size / object_size == new_last_object ? new_size % object_size : object_size;
    // No minus one here, unlike for the new size: an old size of 20 gives object 2 with 20 % 10 =
    // 0 current bytes, and object 1 still counts as full.
    const obj_t old_last_object = old_size / object_size;
    // The loop has no step of its own, because DropIfClean takes the iterator by address and moves
    // it past an object it erases.
    for (auto i = cache_.begin(); i != cache_.end();) {
      const obj_t object_no = i->first;
      CachedObject* object = i->second;
      // Bytes of this object below the old size. For an old size of 25 and objects of 10, object 1
      // has 10, object 2 has 5 and object 3 has 0.
      int64_t current_size_of_object = object_size;
      if (object_no > old_last_object) {
        current_size_of_object = 0;
      } else if (object_no == old_last_object) {
        current_size_of_object = old_size % object_size;
      }
      // Covers growing as well as shrinking: from 25 to 28 bytes, object 2 goes from 5 to 8. A new
      // size of 0 has length 0 and falls through to the last branch, so object 0 is dropped too.
      if (object_no == new_last_object && new_last_length > 0) {
        object->Truncate(current_size_of_object, new_last_length, true);
        ++i;
      } else if (object_no < new_last_object) {
        // An object before the new end holds data up to its end; what was
        // past the old end reads as zeros.
        if (current_size_of_object != object_size) object->Truncate(current_size_of_object, object_size, false);
        ++i;
      } else {
        // Reached by objects wholly past the new end. One that also lay past the old end holds no
        // file data and so must not be dirty.
        CHECK(current_size_of_object != 0 || !i->second->is_dirty())
            << "old last object " << old_last_object << " object " << object_no;
        // Cutting to 0 has to come before the drop, as even an object with unwritten data must be
        // gone afterwards. Pins are ignored for the same reason, and an object that stays is
        // fatal.
        object->Truncate(object_size, 0, object_no == new_last_object);
        const bool object_was_dropped = DropIfClean(&i, {.ignore_pin = true, .wait = true});
        CHECK(object_was_dropped) << global_file_id_ << " object " << object_no;
      }
    }
  }
  // Also at an unchanged size, so that the epoch is recorded.
  file_size_holder_.CommitTruncate(new_size, truncate_epoch);
}

// For callers that hold neither lock. Truncate and TruncateEc already hold cache_mutex_ and
// therefore call TruncateInCache directly. The order is io_mutex_ first, then cache_mutex_.
void ObjectCacheIO::TruncateInCacheLocked(int64_t new_size, int64_t truncate_epoch) {
  WriterLock io_lock(&io_mutex_);
  MutexLock cache_lock(&cache_mutex_);
  TruncateInCache(new_size, truncate_epoch);
}

// Needs cache_mutex_, as it walks the cache. Both truncates call it before they touch objects or
// send the request, so that no earlier asynchronous write is still under way.
void ObjectCacheIO::WaitForAsyncWriteBacks() {
  for (const auto& [object_no, object] : cache_) object->WaitForAsyncWriteLocked();
}

// Fills and runs the request but does not judge the answer; the caller checks it in the call
// object. A null lock owner or null options leave that field unset, as in a plain truncate.
void ObjectCacheIO::SendTruncate(int64_t new_size, int64_t truncate_epoch, const osd::TruncateEcOptions* ec_options,
                                 const char* lock_owner_id, StripeCall* call) {
  TraceSpan span("ObjectCacheIO::Truncate RPC::begin", "ObjectCacheIO::Truncate RPC::end");
  osd::StorageServiceRequest* request = call->request();
  if (lock_owner_id != nullptr) request->set_lock_owner_id(lock_owner_id);
  osd::TruncateRequest* truncate = request->mutable_truncate_request();
  truncate->set_new_file_size(new_size);
  truncate->set_truncate_epoch(truncate_epoch);
  if (ec_options != nullptr) *truncate->mutable_truncate_ec_options() = *ec_options;
  call->Run(&request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* sent,
                                   osd::StorageServiceResponse* response) {
    storage_service_->truncate(control, sent, response);
  });
}

// The storage service truncates first and the cache follows its answer, so an exception from the
// call or the check leaves the cached objects and the size record as they were.
void ObjectCacheIO::Truncate(int64_t new_size, int64_t truncate_epoch) {
  CHECK(!is_ec_file_);
  TraceSpan span("ObjectCacheIO::Truncate::begin", "ObjectCacheIO::Truncate::end");
  ExclusiveStripeScope exclusive(this, new_size);
  MutexLock cache_lock(&cache_mutex_);
  WaitForAsyncWriteBacks();

  const FileSizeRecord local = file_size_holder_.GetFileSizeRecord();
  // Epochs must rise. With size 100 in epoch 5 recorded, a truncate to 100 in epoch 5 is a replay,
  // while one to 40 in epoch 5 or any in epoch 4 is reordered. Both are skipped with a warning,
  // and the caller sees no error.
  if (local.truncate_epoch() >= truncate_epoch) {
    if (local.logical_size_in_bytes() == new_size && local.truncate_epoch() == truncate_epoch) {
      g_replayed_truncate_operations.Increment();
    } else {
      g_reordered_truncate_operations.Increment();
    }
    LOG(WARNING) << global_file_id_ << " skip truncate to " << new_size << " with epoch " << truncate_epoch
                 << " as truncate epoch is not updated " << rpc::MessageTextOneLine(local)
                 << ". Please use locks to synchronize your applications";
    return;
  }
  // A truncate to 0 takes the plain path below even when this option is on.
  if (config_->persistent_block_length() && new_size != 0) {
    TruncateWithPersistentBlockLength(new_size, truncate_epoch, nullptr, nullptr, nullptr);
    return;
  }

  StripeCall call(config_->GetIoPriority());
  SendTruncate(new_size, truncate_epoch, nullptr, nullptr, &call);
  const osd::StorageServiceResponse& response = *call.response();
  const int64_t new_file_size = new_size;
  THROW_UNLESS(IsValidTruncateResponse(response, truncate_epoch, new_file_size),
               InvalidTruncateAnswerText(global_file_id_, *call.request(), response));
  // The cache follows what the storage service holds now, which may be a
  // later truncate than this one.
  const pbrpc::OSDWriteResponse& update = response.file_size_update();
  // Uses size and epoch of the answer, not the arguments: if epoch 6 with size 0 comes back for a
  // truncate to 100 in epoch 5, the cache is emptied.
  TruncateInCache(update.size_in_bytes(), update.truncate_epoch());
  file_size_holder_.UpdateFileSize(update, FileSizeHolder::SizeSource::kOwnTruncate);
  file_size_holder_.NotifySink(update);
}

// Unlike Truncate, this does not compare the epoch with the recorded one, and it cuts the cache
// before the request is sent. When the call or a check throws, the cache already has the new size
// and epoch.
void ObjectCacheIO::TruncateEc(int64_t new_size, int64_t truncate_epoch, int64_t ec_commit_id, bool repair_overwrite,
                               ObjectCommitIdStore* ec_state, const std::string& lock_owner_id) {
  TraceSpan span("ObjectCacheIO::TruncateEc::begin", "ObjectCacheIO::TruncateEc::end");
  ExclusiveStripeScope exclusive(this, new_size);
  MutexLock cache_lock(&cache_mutex_);
  WaitForAsyncWriteBacks();

  osd::TruncateEcOptions options;
  options.set_ec_commit_id(ec_commit_id);
  // A truncate to 0 always sends the option as set, but the strict check of the answer further
  // down depends on the caller's argument alone.
  options.set_repair_overwrite(repair_overwrite || new_size == 0);
  const char* owner = lock_owner_id.empty() ? nullptr : lock_owner_id.c_str();
  if (config_->persistent_block_length() && new_size != 0) {
    TruncateWithPersistentBlockLength(new_size, truncate_epoch, &options, ec_state, owner);
    return;
  }

  TruncateInCache(new_size, truncate_epoch);
  StripeCall call(config_->GetIoPriority());
  SendTruncate(new_size, truncate_epoch, &options, owner, &call);
  const osd::StorageServiceResponse& response = *call.response();
  const int64_t new_file_size = new_size;
  const int64_t new_truncate_epoch = truncate_epoch;
  THROW_UNLESS(IsValidTruncateResponse(response, new_truncate_epoch, new_file_size),
               InvalidTruncateAnswerText(global_file_id_, *call.request(), response));
  // A repair needs exactly its own size and epoch. The check above accepts a later epoch or a
  // larger size, so an answer of epoch 6 to a repair in epoch 5 gets this far and is rejected
  // here.
  if (repair_overwrite) {
    THROW_UNLESS(response.file_size_update().size_in_bytes() == new_file_size &&
                     response.file_size_update().truncate_epoch() == new_truncate_epoch,
                 "Data service rejected truncate " << global_file_id_ << " to " << new_size
                                                   << " truncate_epoch: " << truncate_epoch << ". File size on storage: "
                                                   << rpc::MessageTextOneLine(response.file_size_update()));
  }
  file_size_holder_.UpdateFileSize(response.file_size_update(), FileSizeHolder::SizeSource::kOwnTruncate);
}

}  // namespace velmora
