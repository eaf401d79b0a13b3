// The data-management calls of the C interface: the layout and storage
// facts of an open file.  They run without an operation context.

#include <errno.h>

#include "libvelmora/libvelmora.h"
#include "libvelmora/libvelmora_handles.h"
#include "libvelmora/libvelmora_state.h"
#include "posix/highlevel_adapter.h"
#include "util/trace.h"

namespace {

// The running adapter for a call on `fh`, with its record in `*file`, or
// null with errno set: a directory has no layout or storage (EISDIR).
velmora::HighlevelAdapter* DataAdapter(const velmora_fh* fh, velmora::OpenedFile** file) {
  velmora::HighlevelAdapter* const adapter = velmora::LibVelmoraState::Get()->running_adapter();
  if (adapter == nullptr) {
    errno = ENOTCONN;
    return nullptr;
  }
  *file = velmora::FindFile(fh);
  if (*file == nullptr || (*file)->closed) {
    errno = EBADF;
    return nullptr;
  }
  if ((*file)->directory) {
    errno = EISDIR;
    return nullptr;
  }
  return adapter;
}

ssize_t DataAnswer(int64_t result) {
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<ssize_t>(result);
}

}  // namespace

extern "C" ssize_t velmora_get_object_size(velmora_fh* fh) {
  const velmora::FunctionScope scope("ssize_t velmora_get_object_size(velmora_fh*)");
  velmora::OpenedFile* file = nullptr;
  velmora::HighlevelAdapter* const adapter = DataAdapter(fh, &file);
  if (adapter == nullptr) return -1;
  return DataAnswer(adapter->GetObjectSize(file->path, file->file_handle));
}

extern "C" ssize_t velmora_get_number_of_storage_files(velmora_fh* fh) {
  const velmora::FunctionScope scope("ssize_t velmora_get_number_of_storage_files(velmora_fh*)");
  velmora::OpenedFile* file = nullptr;
  velmora::HighlevelAdapter* const adapter = DataAdapter(fh, &file);
  if (adapter == nullptr) return -1;
  return DataAnswer(adapter->GetNumberOfStorageFiles(file->path, file->file_handle));
}

extern "C" ssize_t velmora_get_changed_objects(velmora_fh* fh, uint64_t* file_versions,
                                               uint64_t* base_versions, int count,
                                               char* changed_bitmap, int bitmap_bytes) {
  const velmora::FunctionScope scope(
      "ssize_t velmora_get_changed_objects(velmora_fh*, uint64_t*, uint64_t*, int, char*, int)");
  velmora::OpenedFile* file = nullptr;
  velmora::HighlevelAdapter* const adapter = DataAdapter(fh, &file);
  if (adapter == nullptr) return -1;
  // The arrays are written in full: each must be there for its count.
  if (count < 0 || bitmap_bytes < 0) {
    errno = EINVAL;
    return -1;
  }
  if ((count > 0 && (file_versions == nullptr || base_versions == nullptr)) ||
      (bitmap_bytes > 0 && changed_bitmap == nullptr)) {
    errno = EFAULT;
    return -1;
  }
  return DataAnswer(adapter->GetChangedObjects(file->path, file->file_handle, file_versions, base_versions,
                                               count, reinterpret_cast<uint8_t*>(changed_bitmap),
                                               bitmap_bytes));
}

extern "C" int64_t velmora_get_number_of_allocated_bytes(velmora_fh* fh) {
  velmora::OpenedFile* file = nullptr;
  velmora::HighlevelAdapter* const adapter = DataAdapter(fh, &file);
  if (adapter == nullptr) return 0;
  return adapter->GetNumberOfAllocatedBytes(file->file_handle);
}
