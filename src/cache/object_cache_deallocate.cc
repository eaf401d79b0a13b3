// Deallocation of a range of one object through the cache, with one retry
// after the storage service's size was fetched again.
#include <string>

#include "base/exceptions.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_io.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr const char* kDeallocateBehindEof = "Deallocate behind EoF";

}  // namespace

void ObjectCacheIO::Deallocate(obj_t object_no, int64_t offset, int64_t length,
                               const std::function<void(int64_t)>& on_deallocated) {
  CHECK(!is_ec_file_);
  const bool quiet = file_size_holder_.size_from_segment();
  for (int32_t attempt = 1;; ++attempt) {
    try {
      DeallocateInCache(object_no, offset, length, on_deallocated);
    } catch (const ErrorResponseException& error) {
      if (attempt > 1) {
        LOG(ERROR) << "Failed to deallocate " << global_file_id_ << " with " << error.what();
        throw;
      }
      // Another client changed the file, or it ends before the range: the
      // local size is stale.  Anything else is the caller's to see.
      const bool retry = error.error_type() == pbrpc::CONCURRENT_MODIFICATION ||
                         (error.error_type() == pbrpc::INVALID_ARGUMENTS &&
                          std::string(error.what()).find(kDeallocateBehindEof) != std::string::npos);
      if (!retry) throw;
      const pbrpc::OSDWriteResponse update = GetCurrentFileSizeFromStorage();
      if (!quiet) {
        LOG(INFO) << "Deallocate failed for file " << global_file_id_ << " with " << error.what()
                  << ". Retrying with latest file size " << rpc::MessageTextOneLine(update)
                  << "; current local file size " << rpc::MessageTextOneLine(file_size_holder_.GetFileSizeRecord());
      }
      // An answer without a size would wipe the local record: keep it then.
      if (update.has_size_in_bytes()) file_size_holder_.SetFileSize(update);
      continue;
    }
    // The range is gone on the storage service; a busy object that cannot
    // leave the cache now does not make the deallocation fail.
    try {
      DropObjectIfClean(object_no);
    } catch (const MutexNotAcquiredException&) {
    }
    if (attempt > 1 && !quiet) LOG(INFO) << "Successfully retried deallocate for " << global_file_id_;
    return;
  }
}

}  // namespace velmora
