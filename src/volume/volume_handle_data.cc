// VolumeHandle::DeleteFileData: the data objects of a forgotten file.

#include "base/exceptions.h"
#include "io/credentials_holder.h"
#include "file/file_io_factory.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/volume_handle.h"

namespace velmora {

// Stands in for an open: the descriptor is put into an openResponse, as a service would send it,
// so that the usual code can build credentials and a PlainFile from it, and the PlainFile then
// deletes the data. A volume without storage clients is refused by exception before any of this.
void VolumeHandle::DeleteFileData(const pbrpc::FileStorageDescriptor& descriptor) {
  if (osd_client_factory_ == nullptr) {
    throw VelmoraException("Volume " + volume_uuid_ + " has no storage clients to delete file data");
  }
  pbrpc::openResponse response;
  *response.mutable_file_storage_descriptor() = descriptor;
  // Comes before the credentials and the file take anything from the response.
  CredentialsHolder::ValidateOpenResponse(response);
  // No renewal: the deletions are queued now, under this capability.
  CredentialsHolder credentials(nullptr);
  credentials.ResetFromOpenResponse(response);
  // Nothing is written: no size is ever reported.
  FileSizeUpdater size_updater(file_service_.get(),
                               [](file_id_t, const pbrpc::OSDWriteResponse&, int64_t) {});
  size_updater.SetCredentialsUpdater(&credentials);
  FileIOFactoryContext context;
  context.volume_handle = this;
  context.mrc_service = file_service_.get();
  context.osd_client_factory = osd_client_factory_.get();
  context.credentials = &credentials;
  context.file_size_updater = &size_updater;
  context.delete_limiter = delete_limiter_.get();
  // Declared last and so destroyed first, because its context points at the updater and the
  // credentials above.
  std::unique_ptr<PlainFile> file =
      CreatePlainFile(context, response, /*direct_io_requested=*/false,
                      FileSizeValidationMode::kCheckWithMetadataService, nullptr);
  file->DeleteFileData();
}

}  // namespace velmora
