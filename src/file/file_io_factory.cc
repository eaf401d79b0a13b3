#include "file/file_io_factory.h"

#include "file/plain_file.h"

namespace velmora {

std::unique_ptr<PlainFile> CreatePlainFile(
    const FileIOFactoryContext& context, const pbrpc::openResponse& open_response,
    bool direct_io_requested, FileSizeValidationMode size_validation_mode,
    const std::function<void(const char*, Range)>& pagecache_store_cb) {
  auto file = std::make_unique<PlainFile>(
      context.mrc_service, context.osd_client_factory, context.credentials,
      context.file_size_updater, context.lock_manager, context.delete_limiter, direct_io_requested,
      size_validation_mode, context.no_data_access, pagecache_store_cb);
  file->Reconfigure(open_response);
  return file;
}

}  // namespace velmora
