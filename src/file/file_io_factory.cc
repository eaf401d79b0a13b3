/*
 * Builds the data object behind an open file from the metadata service's open response and the
 * companions held in the context. CreateFileIO chooses the kind by whether the response names an
 * external location, has CreateCloudFile or CreatePlainFile build it, and moves the result into a
 * SnapshottedFile. A plain file is constructed first and then configured from the response, while
 * a cloud file takes what it needs in its constructor.
 */
#include "file/file_io_factory.h"

#include <memory>
#include <utility>

#include "file/cloud_file.h"
#include "file/plain_file.h"
#include "file/snapshotted_file.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "util/logging.h"

namespace velmora {

std::unique_ptr<PlainFile> CreatePlainFile(
    const FileIOFactoryContext& context, const pbrpc::openResponse& open_response,
    bool direct_io_requested, FileSizeValidationMode size_validation_mode,
    const std::function<void(const char*, Range)>& pagecache_store_cb) {
  auto file = std::make_unique<PlainFile>(
      context.mrc_service, context.osd_client_factory, context.credentials,
      context.file_size_updater, context.lock_manager, context.delete_limiter, direct_io_requested,
      size_validation_mode, context.no_data_access, pagecache_store_cb);
  // The constructor was given nothing from the open response, so this call must come before the
  // file is handed out.
  file->Reconfigure(open_response);
  return file;
}

std::unique_ptr<CloudFile> CreateCloudFile(const FileIOFactoryContext& context,
                                           const pbrpc::openResponse& open_response) {
  // The metadata service's answer: a missing field fails the open.
  THROW_UNLESS(open_response.has_external_location(), "");
  THROW_UNLESS(open_response.external_location().has_object_url(), "");
  THROW_UNLESS(open_response.external_location().has_location_type(), "");
  // A protobuf getter returns a default for an unset field rather than failing, so without this
  // check a missing id would reach the CloudFile as an ordinary value.
  THROW_UNLESS(open_response.external_location().has_location_id(), "");
  THROW_UNLESS(open_response.has_file_storage_descriptor(), "");
  THROW_UNLESS(open_response.file_storage_descriptor().has_access_capability(), "");
  return std::make_unique<CloudFile>(
      open_response.file_storage_descriptor().access_capability().global_file_id(),
      open_response.external_location().location_id(), open_response.external_location().bucket_url(),
      context.credentials);
}

std::unique_ptr<FileIO> CreateFileIO(const FileIOFactoryContext& context,
                                     const pbrpc::openResponse& open_response,
                                     bool direct_io_requested,
                                     FileSizeValidationMode size_validation_mode,
                                     const std::function<void(const char*, Range)>& pagecache_store_cb) {
  std::unique_ptr<FileIO> wrapped;
  if (open_response.has_external_location()) {
    // The direct I/O flag, size validation mode and page cache callback play no part in a cloud
    // file; they still go to the wrapper below.
    wrapped = CreateCloudFile(context, open_response);
  } else {
    wrapped = CreatePlainFile(context, open_response, direct_io_requested, size_validation_mode,
                              pagecache_store_cb);
  }
  // The wrapper takes over ownership of the wrapped object. The context goes in by address and is
  // not copied here, so its lifetime remains the caller's concern.
  return std::make_unique<SnapshottedFile>(
      std::move(wrapped), context.volume_handle, context.credentials, context.file_info,
      context.mrc_service, &context, context.lock_manager, context.file_size_updater,
      direct_io_requested, size_validation_mode, pagecache_store_cb, context.hard_link_callback);
}

}  // namespace velmora
