// Deallocation of a range of one object through the cache, with one retry
// after the storage service's size was fetched again.
#include <string>

#include "base/exceptions.h"
#include "cache/object_cache_io.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Another client changed the object, or the file ended before the range:
// worth one more attempt at the storage service's current size.
bool IsRetriedDeallocateError(const ErrorResponseException& error) {
  return error.error_type() == pbrpc::CONCURRENT_MODIFICATION ||
         (error.error_type() == pbrpc::INVALID_ARGUMENTS &&
          std::string(error.what()).find("Deallocate behind EoF") != std::string::npos);
}

}  // namespace

void ObjectCacheIO::Deallocate(obj_t object_no, int64_t offset, int64_t length,
                               const std::function<void(int64_t)>& on_deallocated) {
  CHECK(!is_ec_file_) << "!is_ec_file_";
  for (int32_t attempt = 1;; ++attempt) {
    try {
      DeallocateInCache(object_no, offset, length, on_deallocated);
      DropObjectIfClean(object_no);
      if (attempt > 1) LOG(INFO) << "Successfully retried deallocate for " << global_file_id_;
      return;
    } catch (const ErrorResponseException& error) {
      if (attempt > 1 || !IsRetriedDeallocateError(error)) throw;
      const pbrpc::OSDWriteResponse update = GetCurrentFileSizeFromStorage();
      LOG(INFO) << "Deallocate failed for file " << global_file_id_ << " with " << error.what()
                << ". Retrying with latest file size " << rpc::MessageTextOneLine(update)
                << "; current local file size " << rpc::MessageTextOneLine(GetCurrentLocalFileSize());
      file_size_holder_.SetFileSize(update);
    }
  }
}

}  // namespace velmora
