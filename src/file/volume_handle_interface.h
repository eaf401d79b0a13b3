#pragma once

// VolumeHandleInterface: the volume as the file layer sees it.  The volume
// layer's VolumeHandle implements it; the file layer sits below that layer
// and reaches the volume only through these calls, made by the open-file
// state (FileInfo), the file handles and the snapshotted file.
//
// Contract, per call (who calls, what the volume must do):
//
// - GetFileInfoOrCreate: the snapshotted file opens the underlay of an
//   overlay through it (the file name "unknown file name", no path, not
//   deferred).  Returns the open state of `global_file_id`, creating it
//   when the volume has none; the volume owns it through the shared pointer,
//   whose deleter runs FileInfo::CloseFileInfo before destroying it.
//   Failures are thrown.
// - MaybeScheduleAsyncFlush: FileInfo::Flush of a file whose IO policy
//   defers write-back.  Must call file_info->RegisterDeferredWritebackInFlight()
//   and, only when that returns true, run file_info->AsyncFlush(file_io,
//   bytes, key) later on the volume's deferred write-back tasks, where bytes
//   is GetOpenFileSize() and key identifies this write-back.  May block the
//   caller while the volume's write-back limits are exceeded; never calls
//   back into the FileInfo's main mutex on the caller's thread.
// - AsyncFlushFinished: FileInfo::AsyncFlush reports the end of every
//   scheduled write-back exactly once, success or failure, with the bytes
//   and key it was given.
// - ForwardFileName: after a non-data fsync of a writable handle whose IO
//   policy asks for it; the volume tells its metadata cache about the file
//   (its numeric id parsed from `global_file_id`).  Must not throw.
// - ReplaceOpenFileId: the snapshotted file switched the open file to a new
//   file id (a new overlay).  `old_global_file_id` is the open state's id
//   before the switch, `path` its path (FileInfo::GetPath: "(lowlevel-file)"
//   without one, empty once unlinked or renamed away), `open_response` the
//   open answer of the new file, whose capability holds the new global file
//   id.  The volume re-keys its tables, the open-file table page and its
//   path map, and updates its metadata cache with the response's stat.
//   Called before FileInfo::Reconfigure switches the open state itself, and
//   before the new overlay's underlay (the file's frozen version, under the
//   old id) is opened through GetFileInfoOrCreate.  When that open fails,
//   the switch is undone: ReplaceOpenFileId is called once more, from the
//   new id back to the old one, with the open answer of the old file (the
//   entry made for the failed underlay is gone by then).
// - ClearSpecialCapabilitiesOfFile: the first write that asks to drop the
//   file's special capabilities; the volume sends setAttr with an empty
//   stat, nothing to set, and clear_special_capabilities.  Failures are
//   thrown (the caller retries at the next such write).
// - CreateOrOpen: the snapshotted file confirms a freeze and asks for a new
//   overlay (request.confirm_freeze_and_create_overlay set) with the
//   credentials of the file's last successful open.  Sends createOrOpen
//   (interface 22001, procedure 10) and returns the answer; failures are
//   thrown (ErrorResponseException, PosixErrorException).
//
// Thread safety: every call may come from any thread at once (FUSE workers,
// the volume's own timers and task groups).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/types.h"

namespace velmora {

class FileInfo;
class FileIO;

namespace pbrpc {
class CreateOrOpenRequest;
class UserCredentials;
class openResponse;
}  // namespace pbrpc

class VolumeHandleInterface {
 public:
  // What the filename prefetch engine hands back: (kind, name) pairs of
  // files it prefetched, and the directory's id.
  using PrefetchCallback =
      std::function<void(const std::vector<std::pair<int32_t, std::string>>&, file_id_t)>;
  // Told about each hard link (parent id, file name) of a file the open
  // state switches to.
  using HardLinkCallback = std::function<void(file_id_t, const std::string&)>;

  virtual ~VolumeHandleInterface() = default;

  // `path` may be null; `prefetched`: a pre-open of the prefetch engine;
  // `file_was_created`: the metadata service created the file with this
  // open; `deferred`: the IO policy defers write-backs or closes;
  // `no_data_access` and `no_atime_update` are handed to a new FileInfo.
  virtual std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const std::string& global_file_id, file_id_t parent_id, const std::string* path,
      bool prefetched, const std::string& file_name, bool file_was_created,
      PrefetchCallback prefetch_callback, bool deferred, bool no_data_access,
      bool no_atime_update, HardLinkCallback hard_link_callback) = 0;
  virtual void MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                                       std::shared_ptr<FileIO> file_io) = 0;
  virtual void AsyncFlushFinished(int64_t bytes, int64_t key) = 0;
  virtual void ForwardFileName(const std::string& global_file_id) = 0;
  virtual void ReplaceOpenFileId(const std::string& old_global_file_id, const std::string& path,
                                 const pbrpc::openResponse& open_response) = 0;
  virtual void ClearSpecialCapabilitiesOfFile(int64_t file_id) = 0;
  virtual pbrpc::openResponse CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                           const pbrpc::UserCredentials& credentials) = 0;

 protected:
  VolumeHandleInterface() = default;
};

}  // namespace velmora
