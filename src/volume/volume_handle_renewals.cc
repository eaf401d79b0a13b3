// The renewals of the capabilities and external URLs of a volume's open
// files: the periodic batches, the immediate renewal a file's capability
// holder asks for, and what their answers do to the files.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/global_file_id.h"
#include "file/file_info.h"
#include "file/file_io.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_definitions.h"

namespace velmora {

namespace vdefs = volume_handle_definitions;

// One renew_multiple_credentials call in flight.  A triggered renewal keeps
// the holder of its file: the holder's destruction waits for the release,
// which the answer gives even when the file was closed meanwhile.
struct VolumeHandle::CredentialsRenewalCall {
  // The RPC is given raw pointers to control, request and response, so the whole object has to
  // live until the answer has been handled.
  RpcControl control;
  pbrpc::RenewMultipleCredentialsRequest request;
  pbrpc::RenewMultipleCredentialsResponse response;
  // False for the batches of the periodic walk, which have no pending renewal to end.
  bool triggered = false;
  // Not owned, and null for a batch.
  CredentialsHolder* holder = nullptr;
};

// Needs no holder, since only the periodic walk sends these and nobody waits for a single file's
// answer.
struct VolumeHandle::ExternalUrlsRenewalCall {
  RpcControl control;
  pbrpc::RenewMultipleExternalUrlsRequest request;
  pbrpc::RenewMultipleExternalUrlsResponse response;
};

namespace {

// The open file of a global file id, without waiting for a closing one.
std::shared_ptr<FileInfo> OpenFileOf(VolumeHandle* volume, const std::string& global_file_id) {
  // A PosixErrorException becomes nullptr, so one bad id in an answer costs only its own entry and
  // the caller's loop goes on with the rest.
  try {
    return volume->MaybeGetFileInfo(file_id_t(ParseGlobalFileId(global_file_id)), false);
  } catch (const PosixErrorException&) {
    return nullptr;
  }
}

// A code that this build's enum does not know is given as its number, so the error of a newer
// service still shows up in the log.
std::string RenewalErrorName(int32_t error) {
  return pbrpc::RenewedCredentialsError_IsValid(error)
             ? pbrpc::RenewedCredentialsError_Name(static_cast<pbrpc::RenewedCredentialsError>(error))
             : std::to_string(error);
}

}  // namespace

// Walks the open files once and sorts them into two requests, one for capabilities and one for
// external URLs, sending each whenever it is full and the rest at the end. The calls are
// asynchronous, so the answers may come after the return. With batch_size 10, 25 ordinary files
// give calls of 10, 10 and 5. batch_size must be at least 1, as 0 would send both requests after
// every file, even empty ones.
void VolumeHandle::RenewOpenFileCredentials(size_t batch_size) {
  auto credentials = std::make_unique<CredentialsRenewalCall>();
  auto urls = std::make_unique<ExternalUrlsRenewalCall>();
  MutexLock lock(&renewal_list_mutex_);
  for (auto it = renewal_list_.begin(); it != renewal_list_.end();) {
    const std::shared_ptr<FileInfo> file = it->lock();
    // The list holds weak pointers, so it does not keep files open; entries of closed files are
    // dropped here, during the walk.
    if (file == nullptr) {
      it = renewal_list_.erase(it);
      continue;
    }
    // Advanced before the body, so that the continue below cannot visit the same entry again.
    ++it;
    // Stands before the check for stopped renewals, because such a file may still have a size to
    // report.
    file->MaybeSendFileSizeUpdate();
    if (file->IsCredentialsRenewalStopped()) continue;
    const std::shared_ptr<FileIO> file_io = file->GetFileIO();
    if (file_io != nullptr && file_io->IsExternalFile()) {
      pbrpc::CurrentExternalUrl* current = urls->request.add_current_external_url();
      current->set_global_file_id(file->GetGlobalFileId());
      current->set_url(file_io->GetExternalUrl());
    } else {
      file->GetFileAccessCapability(credentials->request.add_file_access_capability());
      // The flag belongs to the whole request: one file opened without atime updates turns them
      // off for every file in its batch.
      if (file->IsNoAtimeUpdate()) credentials->request.set_no_atime_update(true);
    }
    if (static_cast<size_t>(urls->request.current_external_url_size()) >= batch_size) {
      // The full request is handed over and an empty one takes its place, so the walk never adds
      // to a request that is already on its way.
      RenewMultipleExternalUrls(std::exchange(urls, std::make_unique<ExternalUrlsRenewalCall>()));
    }
    if (static_cast<size_t>(credentials->request.file_access_capability_size()) >= batch_size) {
      RenewMultipleCredentials(std::exchange(credentials, std::make_unique<CredentialsRenewalCall>()));
    }
  }
  // Sends what the last partial batches hold. An empty request is not sent, so a walk that finds
  // only stopped files makes no call.
  if (credentials->request.file_access_capability_size() > 0) RenewMultipleCredentials(std::move(credentials));
  if (urls->request.current_external_url_size() > 0) RenewMultipleExternalUrls(std::move(urls));
}

void VolumeHandle::RenewMultipleCredentials(std::unique_ptr<CredentialsRenewalCall> owned) {
  // From here the callback owns the call; CredentialsRenewalFinished puts it back into a
  // unique_ptr.
  CredentialsRenewalCall* call = owned.release();
  // Counted before sending, because the answer may arrive and decrease the count before the send
  // returns.
  renewals_in_flight_.Increase();
  // A failed batch is not repeated by the RPC layer: the files stay in the list and the next walk
  // asks again.
  call->control.set_retry_mode(kNever);
  call->control.SetCallback([this, call] { CredentialsRenewalFinished(call); },
                            "VolumeHandle::CredentialsRenewalFinished");
  file_service_->renew_multiple_credentials(&call->control, &call->request, &call->response);
}

// Follows the same pattern as RenewMultipleCredentials: ownership goes to the callback, and the
// count rises before the send.
void VolumeHandle::RenewMultipleExternalUrls(std::unique_ptr<ExternalUrlsRenewalCall> owned) {
  ExternalUrlsRenewalCall* call = owned.release();
  renewals_in_flight_.Increase();
  call->control.set_retry_mode(kNever);
  call->control.SetCallback([this, call] { ExternalUrlsRenewalFinished(call); },
                            "VolumeHandle::CredentialsRenewalFinished");
  file_service_->renew_multiple_external_urls(&call->control, &call->request, &call->response);
}

// Sends a batch of one that remembers the holder, so that the answer can end that holder's pending
// renewal. It returns at once, without waiting for the answer.
void VolumeHandle::RenewCapability(const pbrpc::FileAccessCapability& capability, CredentialsHolder* holder) {
  auto call = std::make_unique<CredentialsRenewalCall>();
  *call->request.add_file_access_capability() = capability;
  // Set whatever the file's own setting is: this renewal is asked for to get a usable capability,
  // outside the periodic walk.
  call->request.set_no_atime_update(true);
  call->triggered = true;
  call->holder = holder;
  RenewMultipleCredentials(std::move(call));
}

// Takes the call back and applies its answer. A failed call goes to HandleRenewalFailure with the
// ids of the request; otherwise each entry updates its file or reports a permanent error for it.
// Entries whose file is no longer open are skipped.
void VolumeHandle::CredentialsRenewalFinished(CredentialsRenewalCall* call) {
  std::unique_ptr<CredentialsRenewalCall> owned(call);
  // A triggered renewal is released exactly once, here or by the file's
  // own update.
  bool released = !call->triggered || call->holder == nullptr;
  try {
    if (!call->control.ParseResponse(&call->response)) {
      std::vector<std::string> ids;
      for (const pbrpc::FileAccessCapability& capability : call->request.file_access_capability()) {
        ids.push_back(capability.global_file_id());
      }
      const pbrpc::RPCHeader_ErrorResponse error = call->control.error();
      LOG(ERROR) << "Renewing file access capabilities failed. Error: " << rpc::MessageTextOneLine(error);
      HandleRenewalFailure(error, ids, call->triggered, call->holder);
      released = true;
    } else {
      for (const pbrpc::RenewedCredentials& renewed : call->response.renewed_credentials()) {
        if (renewed.file_id().empty()) {
          LOG(ERROR) << "Received invalid file ID with capability update.";
          continue;
        }
        const std::shared_ptr<FileInfo> file = OpenFileOf(this, renewed.file_id());
        // A triggered answer belongs to the holder it was asked for: a file
        // of the same id opened again since then has its own.
        const bool own_file = file != nullptr && (call->holder == nullptr || !call->triggered ||
                                                  file->credentials_holder() == call->holder);
        if (!own_file) continue;
        // True for the first matching entry of a triggered call at most; that entry's update or
        // error handling then ends the pending renewal.
        const bool release_here = call->triggered && !released;
        if (renewed.has_permanent_error()) {
          HandlePermanentRenewalError(renewed.permanent_error(), file, release_here, nullptr);
        } else {
          file->UpdateCapabilityAndLayout(renewed.file_access_capability(), renewed.file_layout(), release_here);
        }
        if (release_here) released = true;
      }
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Handling the renewal answer failed: " << e.what();
  }
  // Reached with released still false when no entry matched, for example because the file was
  // closed while the call was on its way. Without this the holder's destruction would wait
  // forever.
  if (!released) call->holder->RenewalFinished();
  // The call is destroyed before the count drops, since whoever waits for zero may go on at once
  // and take the volume down. Nothing may touch the volume after the decrease.
  owned.reset();
  renewals_in_flight_.Decrease();
}

// The counterpart of CredentialsRenewalFinished for URLs, with no holder to release. A failed call
// is passed on with triggered false.
void VolumeHandle::ExternalUrlsRenewalFinished(ExternalUrlsRenewalCall* call) {
  std::unique_ptr<ExternalUrlsRenewalCall> owned(call);
  try {
    if (!call->control.ParseResponse(&call->response)) {
      std::vector<std::string> ids;
      for (const pbrpc::CurrentExternalUrl& current : call->request.current_external_url()) {
        ids.push_back(current.global_file_id());
      }
      const pbrpc::RPCHeader_ErrorResponse error = call->control.error();
      LOG(ERROR) << "Renewing external urls failed. Error: " << rpc::MessageTextOneLine(error);
      HandleRenewalFailure(error, ids, false, nullptr);
    } else {
      for (const pbrpc::RenewedExternalUrl& renewed : call->response.external_url()) {
        if (renewed.global_file_id().empty()) {
          LOG(ERROR) << "Received invalid file ID with external urls renew.";
          continue;
        }
        const std::shared_ptr<FileInfo> file = OpenFileOf(this, renewed.global_file_id());
        if (file == nullptr) continue;
        if (renewed.has_permanent_error()) {
          HandlePermanentRenewalError(renewed.permanent_error(), file, false, nullptr);
          continue;
        }
        const std::shared_ptr<FileIO> file_io = file->GetFileIO();
        // Asked again here, because the file's FileIO may have been replaced or removed between
        // request and answer.
        if (file_io != nullptr && file_io->IsExternalFile()) {
          file_io->SetExternalLocationDetails(renewed.url(), renewed.expiration_timestamp_ms());
        }
      }
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Handling the external url renewal answer failed: " << e.what();
  }
  owned.reset();
  renewals_in_flight_.Decrease();
}

// Handles a call that failed as a whole. The error text is recorded for each file still open, but
// only ENTITY_NOT_FOUND stops their renewals; after an IO_ERROR, say, the next walk tries them
// again. With a holder given, only the file that has this holder is touched.
void VolumeHandle::HandleRenewalFailure(const pbrpc::RPCHeader_ErrorResponse& error,
                                        const std::vector<std::string>& global_file_ids, bool triggered,
                                        CredentialsHolder* holder) {
  const std::string text = rpc::MessageTextOneLine(error);
  for (const std::string& id : global_file_ids) {
    const std::shared_ptr<FileInfo> file = OpenFileOf(this, id);
    const bool own_file = file != nullptr && (holder == nullptr || file->credentials_holder() == holder);
    if (own_file) {
      if (error.error_type() == pbrpc::ENTITY_NOT_FOUND) file->credentials_holder()->SetVolumeDeleted();
      if (const std::shared_ptr<OpenFileInfo> record = file->GetOpenFileInfo()) record->SetLastUpdateError(text);
    }
  }
  // The pending renewal of a triggered call ends whatever became of its
  // file, so that the next trigger and the file's destruction go on.
  if (triggered && holder != nullptr) holder->RenewalFinished();
}

// Handles an error the service gave for one file. The pending renewal is released first, for both
// outcomes: an invalid signature leads to a reopen and leaves renewals running, while any other
// error stops them.
void VolumeHandle::HandlePermanentRenewalError(int32_t error, const std::shared_ptr<FileInfo>& file,
                                               bool triggered, CredentialsHolder* /*holder*/) {
  const std::string name = RenewalErrorName(error);
  if (const std::shared_ptr<OpenFileInfo> record = file->GetOpenFileInfo()) record->SetLastUpdateError(name);
  file->ReleaseCredentialsRenewal(triggered);
  if (error == pbrpc::INVALID_SIGNATURE) {
    pbrpc::FileAccessCapability capability;
    file->GetFileAccessCapability(&capability);
    // The signature is a secret: the capability is printed without it.
    LOG(WARNING) << "Credentials renew of " << file->GetGlobalFileId()
                 << " failed with invalid signature. Trying to reopen the file. "
                 << rpc::MessageTextOneLine(capability);
    // The reopen waits for the service: not on the answer's thread.
    renewals_in_flight_.Increase();
    // The count was raised while the answer's handler still held its own share, so it goes 1, 2,
    // 1, 0 and does not touch zero before the reopen is done. The captured pointer keeps the file
    // alive until then.
    GetDefaultExecutor()->Add("VolumeHandle::TryReOpenFileInfo", [this, file] {
      try {
        TryReOpenFileInfo(file);
      } catch (const std::exception& e) {
        // Errors other than a refusal by the service end here, so that the decrease below still
        // runs.
        LOG(WARNING) << "Reopening " << file->GetGlobalFileId() << " failed: " << e.what();
      }
      renewals_in_flight_.Decrease();
    });
    return;
  }
  LOG(WARNING) << "Credentials renew of " << file->GetGlobalFileId() << " failed with permanent error "
               << name;
  file->SetCredentialsRenewalFailed(error);
}

// Opens the file again by its id, with the credentials and snapshot of its last successful open,
// and puts the new capability into the existing FileInfo, so open handles carry on. It blocks
// until the service answers.
void VolumeHandle::TryReOpenFileInfo(const std::shared_ptr<FileInfo>& file) {
  const auto [credentials, snapshot] = file->GetLastSuccessfulOpenParameters();
  vdefs::reopen_invalid_signature.Increment();
  const std::string global_file_id = file->GetGlobalFileId();
  pbrpc::CreateOrOpenRequest request;
  // The volume's part of the global id is what stands before the first colon: "vol:25" gives
  // "vol".
  request.set_volume_uuid(global_file_id.substr(0, global_file_id.find(':')));
  request.set_open_file_id(file->GetNumericFileId());
  request.set_snapshot_version(snapshot);
  const std::shared_ptr<InodeOperations> operations = GetInodeOperations();
  CHECK(operations != nullptr) << "inode_operations";
  try {
    // One try only, so that an unreachable service does not hold the executor's thread with
    // retries.
    const ScopedRpcRetryMode retry_mode(kNever, false);
    const pbrpc::openResponse response = operations->CreateOrOpen(request, credentials);
    file->ReplaceCredentialsFromOpenResponse(response);
  } catch (const PosixErrorException& e) {
    // The refusal is counted and logged but not passed on. Renewals are not stopped here, so a
    // later walk can get the same error and try the reopen again.
    vdefs::reopen_invalid_signature_failures.Increment();
    LOG(WARNING) << "current user: " << credentials.username() << " cannot reopen the file " << global_file_id
                 << " Please open the file again with a valid username (or root) to resume current file "
                    "operations: "
                 << e.what();
  }
}

}  // namespace velmora
