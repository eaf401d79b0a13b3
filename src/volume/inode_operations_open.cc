// The open path of InodeOperations: opens, creates, truncates and the
// background pre-opens of predicted file names.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "options/options.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "schemas/storage_geometry.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"
#include "time/global_time.h"
#include "util/logging.h"
#include "util/trace.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_definitions.h"
#include "volume/prefetch_ignore_list.h"
#include "volume/volume_handle.h"

namespace velmora {

namespace defs = inode_definitions;

namespace {

// These are the protocol's own flag numbers from the generated enum, not those of the platform's
// fcntl.h, which differ between systems. Flags go to the service unchanged, so callers must pass
// them in this numbering too.
constexpr int32_t kOpenCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr int32_t kOpenTruncate = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;

// The thread's operation context for the length of a background task.
class ScopedTaskContext {
 public:
  // A null context leaves the thread as it is, and the destructor then clears nothing. With a
  // context, the destructor clears the thread's current one and does not put back an earlier one,
  // so this belongs on threads that carry no context of their own. The caller keeps the context
  // alive for the whole scope.
  explicit ScopedTaskContext(OperationContext* context) : context_(context) {
    if (context_ != nullptr) OperationContext::SetCurrent(context_);
  }
  ~ScopedTaskContext() {
    if (context_ != nullptr) OperationContext::ClearCurrent();
  }
  ScopedTaskContext(const ScopedTaskContext&) = delete;
  ScopedTaskContext& operator=(const ScopedTaskContext&) = delete;

 private:
  OperationContext* const context_;
};

// The effective IO policy of an answer after the caller's override.
void ApplyIoPolicyOverride(const pbrpc::IoPolicy* override_policy, bool merge,
                           pbrpc::openResponse* response) {
  // This test has to come before mutable_effective_io_policy, which would create an empty policy
  // in an answer that had none; DecideKeepPageCache asks whether there is one.
  if (override_policy == nullptr) return;
  pbrpc::IoPolicy* effective = response->mutable_effective_io_policy();
  // A merge changes only what the override sets, while a copy drops the service's whole policy. If
  // the service sends FLUSH_ALWAYS and the override sets just a retry mode, a merge still flushes;
  // after a copy the page-cache mode is unset and DecideKeepPageCache goes on to its other rules.
  if (merge) {
    effective->MergeFrom(*override_policy);
  } else {
    effective->CopyFrom(*override_policy);
  }
}

// The old flag that kept pages whatever the mode; services still send it.
bool ObsoleteKeepPageCache(const pbrpc::IoPolicy& policy) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return policy.obsolete_keep_page_cache();
#pragma GCC diagnostic pop
}

}  // namespace

// ---------------------------------------------------------------------------
// Front ends

FileHandle* InodeOperations::OpenFile(int64_t snapshot, file_id_t file_id, int32_t flags,
                                      bool direct_io_requested, int64_t mount_time_ms,
                                      bool no_atime_update, PageCachePolicy* page_cache_policy,
                                      const pbrpc::IoPolicy* io_policy, bool no_encryption_keys) {
  // Open insists on a stat to fill, so it gets a scratch one that is dropped with the timeout.
  // Open keeps neither pointer after it returns.
  pbrpc::Stat stat;
  int32_t attr_timeout_s = 0;
  return Open(OpenParameters{.snapshot = snapshot,
                             .file_id = file_id,
                             .flags = flags,
                             .direct_io_requested = direct_io_requested,
                             .mount_time_ms = mount_time_ms,
                             .stat = &stat,
                             .attr_timeout_s = &attr_timeout_s,
                             .page_cache_policy = page_cache_policy,
                             .no_atime_update = no_atime_update,
                             .io_policy = io_policy,
                             .no_encryption_keys = no_encryption_keys});
}

FileHandle* InodeOperations::OpenFileWithStat(int64_t snapshot, file_id_t file_id, int32_t flags,
                                              bool direct_io_requested, int64_t mount_time_ms,
                                              pbrpc::Stat* stat, int32_t* attr_timeout_s,
                                              PageCachePolicy* page_cache_policy,
                                              std::function<void(const char*, Range)> store_in_page_cache,
                                              const pbrpc::IoPolicy* io_policy, bool merge_io_policy,
                                              bool reuse_option, bool no_encryption_keys) {
  // No dentry callback goes along: when the id leads to another version of the file,
  // InvalidateDentry can then only log a warning for the kernel's names.
  return OpenWithPolicy(snapshot, file_id, flags, direct_io_requested, mount_time_ms, stat,
                        attr_timeout_s, page_cache_policy, std::move(store_in_page_cache), io_policy,
                        merge_io_policy, reuse_option, false, no_encryption_keys, nullptr);
}

FileHandle* InodeOperations::OpenWithPolicy(int64_t snapshot, file_id_t file_id, int32_t flags,
                                            bool direct_io_requested, int64_t mount_time_ms,
                                            pbrpc::Stat* stat, int32_t* attr_timeout_s,
                                            PageCachePolicy* page_cache_policy,
                                            std::function<void(const char*, Range)> store_in_page_cache,
                                            const pbrpc::IoPolicy* io_policy, bool merge_io_policy,
                                            bool reuse_option, bool clear_special_capabilities,
                                            bool no_encryption_keys,
                                            InvalidateDentryCallback invalidate_dentry) {
  // Set ahead of the open, so the caller has a timeout even when Open throws before it reaches the
  // places that fill it.
  if (attr_timeout_s != nullptr) *attr_timeout_s = metadata_cache_call();
  return Open(OpenParameters{.snapshot = snapshot,
                             .file_id = file_id,
                             .flags = flags,
                             .direct_io_requested = direct_io_requested,
                             .mount_time_ms = mount_time_ms,
                             .stat = stat,
                             .attr_timeout_s = attr_timeout_s,
                             .page_cache_policy = page_cache_policy,
                             .store_in_page_cache = std::move(store_in_page_cache),
                             .io_policy = io_policy,
                             .merge_io_policy = merge_io_policy,
                             .reuse_option = reuse_option,
                             .clear_special_capabilities = clear_special_capabilities,
                             .no_encryption_keys = no_encryption_keys,
                             .invalidate_dentry = std::move(invalidate_dentry)});
}

FileHandle* InodeOperations::CreateFile(int64_t snapshot, file_id_t parent_id, const std::string& name,
                                        int32_t flags, bool direct_io_requested, uint32_t mode,
                                        int32_t umask, InvalidateDentryCallback invalidate_dentry,
                                        pbrpc::Stat* stat, PageCachePolicy* page_cache_policy) {
  // The file id is left unset, which makes Open send the parent and the name. The create flag is
  // not added here: the caller must have it in flags, or the service is asked for a plain open.
  int32_t attr_timeout_s = 0;
  return Open(OpenParameters{.snapshot = snapshot,
                             .parent_id = parent_id,
                             .name = name,
                             .flags = flags,
                             .direct_io_requested = direct_io_requested,
                             .mode = mode,
                             .umask = umask,
                             .stat = stat,
                             .attr_timeout_s = &attr_timeout_s,
                             .page_cache_policy = page_cache_policy,
                             .invalidate_dentry = std::move(invalidate_dentry)});
}

// The open itself does the cutting: with the truncate flag set, FinishOpen takes the file to
// truncate_size at the storage devices under the epoch that the service issued. What remains here
// is to flush and close the write handle.
void InodeOperations::Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities,
                               InvalidateDentryCallback invalidate_dentry) {
  RequireVolume();
  // Open sets a retry mode of its own that ends when it returns, so this one is what Flush and
  // Close run under. RequireVolume has to come first, because open_volume_ is read here.
  const ScopedRpcRetryMode retry_mode(static_cast<RpcRetryMode>(open_volume_->rpc_retry_mode()), false);
  // Refused before any service call, since an open with O_TRUNC makes the service issue a truncate
  // epoch. Open has the same test; this one adds a log line with the volume and the file. Size 0
  // is valid and empties the file.
  if (size < 0) {
    LOG(ERROR) << "Truncate on " << volume_uuid_ << ":" << file_id.Get()
               << " rejected due to negative file size: " << size;
    throw PosixErrorException("Negative size", EINVAL);
  }
  pbrpc::Stat stat;
  int32_t attr_timeout_s = 0;
  std::unique_ptr<FileHandle> handle(Open(OpenParameters{
      .file_id = file_id,
      .flags = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY | kOpenTruncate,
      .truncate_size = size,
      .stat = &stat,
      .attr_timeout_s = &attr_timeout_s,
      .clear_special_capabilities = clear_special_capabilities,
      .invalidate_dentry = std::move(invalidate_dentry)}));
  if (handle == nullptr) return;
  handle->Flush();
  handle->Close();
}

void InodeOperations::TruncateWithoutCallback(file_id_t file_id, int64_t size,
                                              bool clear_special_capabilities) {
  Truncate(file_id, size, clear_special_capabilities, nullptr);
}

// ---------------------------------------------------------------------------
// The open

FileHandle* InodeOperations::Open(const OpenParameters& parameters) {
  TraceSpan span("InodeOperations::Open::begin", "InodeOperations::Open::end");
  RequireVolume();
  CHECK(parameters.stat != nullptr) << "stat != nullptr";
  if (parameters.truncate_size < 0) throw PosixErrorException("Negative size", EINVAL);
  OperationContext* const context = OperationContext::GetCurrent();
  // Read once, so that the reuse match, both attempts at the service and the new handle act for
  // the same user.
  const pbrpc::UserCredentials credentials = CallerCredentials(context);
  // A retry mode in the caller's policy beats the volume's. It covers the reuse path and the
  // service calls, at which time the file's own policy is not known yet.
  const RpcRetryMode mode =
      parameters.io_policy != nullptr && parameters.io_policy->has_rpc_retry_mode()
          ? RpcRetryModeFromProto(parameters.io_policy->rpc_retry_mode())
          : static_cast<RpcRetryMode>(open_volume_->rpc_retry_mode());
  const ScopedRpcRetryMode retry_mode(mode, false);

  // A file this client holds open needs no service call.
  bool found = false;
  // The handle and found are separate answers: found can be true without a handle, which is how a
  // pre-open learns that the file is held already and stops below. A truncating open gets no
  // handle here even with reuse_option, as it needs a truncate epoch from the service.
  FileHandle* reused = open_volume_->OpenFromOpenFile(
      parameters.file_id, credentials.username(), parameters.flags, parameters.is_preopen, &found,
      MakePreOpenCallback(parameters), parameters.reuse_option);
  if (reused != nullptr) {
    // There is no openResponse on this path for DecideKeepPageCache to judge; the pages stay
    // because the file is still held open here.
    if (parameters.page_cache_policy != nullptr) {
      *parameters.page_cache_policy = PageCachePolicy::kKeepPageCache;
    }
    int32_t attr_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    try {
      // Without a service answer the attributes have to be fetched separately. Extended attributes
      // and the ACL are left out, so a caller cannot count on finding them in the stat of a reused
      // file.
      GetAttrHelper(parameters.snapshot, parameters.file_id, parameters.stat,
                    StatFilter{.exclude_posix_attrs = false, .exclude_xattrs = true, .exclude_acl = true},
                    parameters.attr_timeout_s != nullptr ? parameters.attr_timeout_s : &attr_timeout_s,
                    &entry_timeout_s);
    } catch (...) {
      // The handle has already been taken from the open file and the caller will not see it, so it
      // is closed and freed here; otherwise the file would stay held.
      std::unique_ptr<FileHandle> unused(reused);
      // The failure being handled is the one to report.
      try {
        unused->Close();
      } catch (...) {
      }
      // The inner catch has ended by now, so the exception being handled is again the one from
      // GetAttrHelper, and the bare throw passes on that one and not a failure of Close.
      throw;
    }
    return reused;
  }
  if (parameters.is_preopen && found) return nullptr;

  // Built once and sent unchanged by the second attempt as well, so nothing inside the loop may
  // write to it.
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(volume_uuid_);
  // A positive id wins over a parent and name given with it, which are then not sent.
  // OpenWithResponse draws the line at the same place, taking an id below 1 as an open by name, so
  // the two conditions must change together.
  if (parameters.file_id.Get() > 0) {
    request.set_open_file_id(parameters.file_id.Get());
  } else {
    request.set_parent_id(parameters.parent_id.Get());
    request.set_file_name(parameters.name);
  }
  request.set_flags(static_cast<uint32_t>(parameters.flags));
  request.set_mode(parameters.mode);
  request.set_attributes(parameters.attributes);
  if (parameters.estimated_file_size > 0) request.set_estimated_file_size(parameters.estimated_file_size);
  request.set_snapshot_version(parameters.snapshot);
  request.set_do_placement_if_missing(parameters.do_placement_if_missing);
  // The option can only add to the caller's wish: with no_atime set for the volume, a single open
  // cannot turn access time updates back on.
  request.set_no_atime_update(parameters.no_atime_update || options_->no_atime);
  request.set_no_encryption_keys(parameters.no_encryption_keys);
  request.set_open_by_id_mode(
      static_cast<pbrpc::CreateOrOpenRequest::OpenByIdMode>(parameters.open_by_id_mode));
  request.set_clear_special_capabilities(parameters.clear_special_capabilities);
  // A negative umask means that the caller gave none, and the thread's context supplies it; such
  // an open must run on a thread that has a context, or the CHECK fails. PreOpenFileName passes 0,
  // since its task can run without one.
  if (parameters.umask >= 0) {
    request.set_umask(static_cast<uint32_t>(parameters.umask));
  } else {
    CHECK(context != nullptr) << "ctx != nullptr";
    request.set_umask(context->umask());
  }

  // This picks the metrics and nothing else. An open that creates or truncates counts as an
  // update; a plain write open, say O_WRONLY alone, counts as a lookup.
  const bool writes = (parameters.flags & (kOpenCreate | kOpenTruncate)) != 0;
  // Runs at most twice: a pass returns or throws, and only pass 0 can fall out of the catch at the
  // end and go round again. The response is new in each pass, so no field of a refused answer
  // carries over into the next.
  for (int attempt = 0;; ++attempt) {
    pbrpc::openResponse response;
    {
      (writes ? defs::updates : defs::lookups).Increment();
      // The enclosing block ends with the service call, so the latency leaves out the time spent
      // on building the handle and truncating at the storage devices.
      const LatencyHistogramMetric::ScopeTimer timer(writes ? &defs::write_latency : &defs::read_latency);
      RpcControl control;
      control.set_user_credentials(credentials);
      posix_service_->createOrOpen(&control, &request, &response);
      try {
        control.Wait();
      } catch (const PosixErrorException& e) {
        // EEXIST proves that the name is there, while the cache may still hold it as absent: this
        // client looks up "late" and finds nothing, another client makes it, and an exclusive
        // create here fails. Unless the negative entry goes, later lookups could keep answering
        // ENOENT.
        if (e.posix_errno() == EEXIST) {
          metadata_cache_.ForgetNegativeEntry(parameters.snapshot, parameters.parent_id, parameters.name);
        }
        throw;
      }
    }
    // A reference into response, so it is good for this pass only. ApplyIoPolicyOverride changes
    // just the policy part, which leaves the string in place for the retry's log line.
    const std::string& global_file_id =
        response.file_storage_descriptor().access_capability().global_file_id();
    // An open by name reaches a symbolic link itself, never its target: the
    // link has no data to open, and "not completely mirrored" (EIO) would
    // hide that the name is a link.  ELOOP is what an open that does not
    // follow a final link answers, and lets a caller tell a link in its way.
    if (response.has_stat() && S_ISLNK(static_cast<mode_t>(response.stat().posix_attrs().mode()))) {
      throw PosixErrorException("Cannot open a symbolic link: " + global_file_id, ELOOP);
    }
    // Decided before OpenWithResponse, so a refused file leaves neither a FileInfo nor a cache
    // entry behind. The message names the file by its global id and leaves out the location.
    if (defs::disable_external_location_io.Get() && response.has_external_location()) {
      throw PosixErrorException(
          "Reading file data from external location is disabled. Refusing to open external file " +
              global_file_id,
          EIO);
    }
    *parameters.stat = response.has_stat() ? response.stat() : pbrpc::Stat();
    // Declared outside the branch so that it lasts through OpenWithResponse. It ends with the
    // pass, so a second service call runs again under the mode chosen at the start of Open.
    std::optional<ScopedRpcRetryMode> policy_mode;
    if (parameters.io_policy != nullptr) {
      // Has to come before any read of the effective policy: the retry mode below, and the
      // deferral and page-cache choices in OpenWithResponse, must see the caller's override.
      ApplyIoPolicyOverride(parameters.io_policy, parameters.merge_io_policy, &response);
    }
    if (parameters.io_policy == nullptr || !parameters.io_policy->has_rpc_retry_mode()) {
      policy_mode.emplace(RpcRetryModeFromProto(response.effective_io_policy().rpc_retry_mode()), false);
    }
    try {
      return OpenWithResponse(parameters, response, credentials, attempt == 0);
    } catch (const ErrorResponseException& e) {
      // The service and the storage devices can disagree about a file, for instance 10,000 bytes
      // against 0. A new answer may match, so the service is asked once more; in pass 1 the same
      // error goes to the caller, which keeps a file that changes constantly from holding the
      // loop.
      if (attempt != 0 || e.error_type() != pbrpc::CONCURRENT_MODIFICATION) throw;
      LOG(INFO) << "Could not open file " << global_file_id << " due to error " << e.what()
                << ". Retrying";
    }
  }
}

// Checks the answer, finds or makes the FileInfo, has it create the handle and leaves caches and
// truncation to FinishOpen. The caller must have filled *parameters.stat from the answer
// beforehand, as Open does, because FinishOpen reads the stat there and not in the response.
FileHandle* InodeOperations::OpenWithResponse(const OpenParameters& parameters,
                                              const pbrpc::openResponse& response,
                                              const pbrpc::UserCredentials& credentials,
                                              bool first_attempt) {
  RequireVolume();
  // A service answer, not our own: without a descriptor the open fails.
  if (!response.has_file_storage_descriptor()) {
    LOG(ERROR) << "Open of " << volume_uuid_ << ":" << parameters.file_id.Get()
               << " answered without file storage descriptor";
    throw PosixErrorException(schemas::kIncompleteOpenFileFormat, EIO);
  }
  if (!response.has_external_location()) {
    schemas::CheckOpenStorageDescriptor(response.file_storage_descriptor(),
                                        parameters.do_placement_if_missing);
  }
  // The caller's parent wins, and the answer's stands in only when the caller gave 0, as opens by
  // id do. If the answer then names directory 1, both the FileInfo and the cache update use 1.
  const file_id_t parent = parameters.parent_id.Get() == 0 && response.has_parent_id()
                               ? file_id_t(response.parent_id())
                               : parameters.parent_id;
  // An open by name caches the answer's file as that name's entry: the
  // directory itself or the root there would be a directory of its own.
  if (parameters.file_id.Get() < 1 &&
      NamesItsOwnAncestor(parent, parameters.name, file_id_t(response.stat().file_id()))) {
    // Thrown ahead of GetFileInfoOrCreate and FinishOpen, so neither the open files nor the
    // metadata cache get to hold the loop.
    LOG(ERROR) << "createOrOpen of \"" << parameters.name << "\" in directory " << parent.Get()
               << " of volume " << volume_uuid_ << " answered file " << response.stat().file_id()
               << ", which would make a directory its own descendant";
    throw PosixErrorException("createOrOpen answered a directory as its own descendant", EIO);
  }
  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  // Either delay is enough: a writeback delay of 0 with a close delay of 5 gives true.
  const bool deferred = policy.defer_writeback_after_close_up_to_s() > 0 || policy.defer_close_up_to_s() > 0;
  const int64_t snapshot = parameters.snapshot;
  // Copies the snapshot and the callback and does not refer to parameters, because the FileInfo
  // receives this function and may call it after the open is over. It holds a bare this, so these
  // operations must outlive such calls.
  InvalidateDentryCallback bound = [this, snapshot, callback = parameters.invalidate_dentry](
                                       file_id_t link_parent, const std::string& link_name) {
    InvalidateDentry(snapshot, link_parent, link_name, callback);
  };
  const std::shared_ptr<FileInfo> file = open_volume_->GetFileInfoOrCreate(
      response.file_storage_descriptor().access_capability().global_file_id(), parent, nullptr,
      parameters.is_preopen, response.file_name(), response.file_was_created(),
      MakePreOpenCallback(parameters), deferred, parameters.no_encryption_keys,
      parameters.no_atime_update, std::move(bound));
  std::function<void()> completion;
  if (parameters.is_preopen) {
    // Weak, because a strong pointer in the file's own completion could keep the file open. Parent
    // and name are read when the completion runs, so the report carries what the FileInfo says at
    // that moment; if the file is gone by then, there is no report.
    const std::weak_ptr<FileInfo> weak = file;
    VolumeHandle* const volume = open_volume_;
    completion = [weak, volume] {
      file_id_t parent;
      std::string name;
      {
        // Let go before the report: an open of the file meanwhile reuses
        // the pre-open only while nothing but the staged files hold it.
        const std::shared_ptr<FileInfo> opened = weak.lock();
        if (opened == nullptr) return;
        parent = opened->GetParentId();
        name = opened->GetFileName();
      }
      volume->ReportPrefetchDone(parent, name);
    };
  }
  // The first match wins: size_check_override beats nofscheck, and the check with the metadata
  // service is what remains when no exception applies.
  FileSizeValidationMode size_check = FileSizeValidationMode::kCheckWithMetadataService;
  if (parameters.size_check_override) {
    size_check = FileSizeValidationMode::kRestoredOpenState;
  } else if (options_->nofscheck || response.underlay_file_storage_descriptor_size() > 0) {
    size_check = static_cast<FileSizeValidationMode>(1);
  }
  // An exception from here skips FinishOpen, so an answer that Open goes on to retry has not
  // reached the metadata cache or last_open_. The handle may be null, which FinishOpen allows for.
  FileHandle* handle = file->CreateFileHandle(response, parameters.flags, parameters.direct_io_requested,
                                              size_check, credentials, first_attempt,
                                              parameters.is_preopen, completion,
                                              parameters.store_in_page_cache);
  FinishOpen(parameters, response, credentials.username(), parent, file.get(), handle);
  return handle;
}

// The page-cache choice needs the size as it was before the truncate, and the cache update waits
// until the truncate has succeeded, so a failed one leaves no entry; keep the steps in this order.
// When TruncateAtOSD fails with a VelmoraException, the handle has been closed and deleted here
// and must not be used again.
void InodeOperations::FinishOpen(const OpenParameters& parameters, const pbrpc::openResponse& response,
                                 const std::string& user_name, file_id_t parent, FileInfo* file,
                                 FileHandle* handle) {
  const pbrpc::Stat& stat = *parameters.stat;
  if (parameters.page_cache_policy != nullptr) {
    // Without a handle the record keeps its defaults, size 0 and epoch 0, and the choice is made
    // on those.
    pbrpc::OSDWriteResponse size_record;
    if (handle != nullptr) handle->GetFileSize(&size_record);
    *parameters.page_cache_policy =
        DecideKeepPageCache(parameters.file_id, response, stat, parameters.mount_time_ms,
                            parameters.direct_io_requested, size_record, parameters.is_preopen);
  }
  // A file that this open has just created with epoch 0 has no data to cut, so the storage devices
  // are not asked. An existing file is truncated whatever its epoch, and so is a created one whose
  // epoch is, say, 2.
  if ((parameters.flags & kOpenTruncate) != 0 &&
      !(response.file_was_created() && response.issued_truncate_epoch() == 0)) {
    try {
      file->TruncateAtOSD(response.issued_truncate_epoch(), parameters.truncate_size);
    } catch (const VelmoraException&) {
      if (handle != nullptr) {
        std::unique_ptr<FileHandle> failed(handle);
        // The truncate's failure is the one to report.
        try {
          failed->Close();
        } catch (...) {
        }
      }
      throw;
    }
  }
  // The answer's created mark counts only if this open asked for creation; the caller and the
  // cache update get the same value.
  const bool created = (parameters.flags & kOpenCreate) != 0 && response.file_was_created();
  if (parameters.created_out != nullptr) *parameters.created_out = created;
  std::string path;
  metadata_cache_.UpdateAfterFileOpen(user_name, parameters.snapshot, file_id_t(stat.file_id()), parent,
                                      parameters.name, stat,
                                      LowlevelMetadataCache::OpenUpdate{
                                          .created = created,
                                          .max_chunk_entries = options_->readdir_chunk_size,
                                          .keep_listing = false,
                                          .skip_xattrs = true,
                                          .skip_acl = !stat.has_acl(),
                                      },
                                      &path);
  if (parameters.attr_timeout_s != nullptr) *parameters.attr_timeout_s = metadata_cache_call();
  // If id 5 is asked for and file 1005 answers with the links 1/v and 1/v2, both names are
  // invalidated. An open by name has id 0 here, so there is no earlier id to disagree with.
  if (parameters.file_id.Get() != 0 && stat.file_id() != parameters.file_id.Get()) {
    // The id led to another version of the file: the kernel forgets every
    // name of it.
    for (const pbrpc::HardLink& link : response.links()) {
      InvalidateDentry(parameters.snapshot, file_id_t(link.parent_id()), link.file_name(),
                       parameters.invalidate_dentry);
    }
  }
}

// The rules run in order and the first that fits gives the answer. Only an open that gets as far
// as the last rule is recorded in last_open_; one settled earlier, for example by KEEP_ALWAYS,
// leaves no record for a later open to be compared with.
PageCachePolicy InodeOperations::DecideKeepPageCache(file_id_t file_id, const pbrpc::openResponse& response,
                                                     const pbrpc::Stat& stat, int64_t mount_time_ms,
                                                     bool direct_io_requested,
                                                     const pbrpc::OSDWriteResponse& size_record,
                                                     bool is_preopen) {
  if (defs::force_disable_page_cache.Get()) return PageCachePolicy::kDirectIo;
  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  // An unset mode goes to the heuristic, whatever the field's default.
  const bool has_mode = response.has_effective_io_policy() && policy.has_keep_page_cache_mode();
  const int mode = has_mode ? policy.keep_page_cache_mode() : 0;
  if (mode == pbrpc::DISABLE_PAGECACHE) return PageCachePolicy::kDirectIo;
  // Stands before the keep rules, so KEEP_ALWAYS does not help an open by name, with direct IO or
  // ahead of need. Past this point file_id is not 0, so it can serve as the key of last_open_.
  if (file_id.Get() == 0 || direct_io_requested || is_preopen || mode == pbrpc::FLUSH_ALWAYS) {
    return PageCachePolicy::kInvalidatePageCache;
  }
  if (ObsoleteKeepPageCache(policy) || mode == pbrpc::KEEP_ALWAYS) {
    defs::keep_page_cache_by_policy.Increment();
    return PageCachePolicy::kKeepPageCache;
  }
  // Times are whole seconds: a change in the second of the mount (or of the
  // last open) may have come after it, so only an earlier second counts as
  // before.
  const int64_t ctime_s = stat.has_posix_attrs() ? stat.posix_attrs().ctime_s() : 0;
  // With a ctime_s of 1,000, a mount at 1,001,000 ms falls in second 1,001 and keeps the pages,
  // while one at 1,000,001 ms falls in second 1,000 and goes on to the next rule. A 0 on either
  // side means that the time is not known, and the rule is passed over.
  if (mount_time_ms > 0 && ctime_s > 0 && ctime_s < mount_time_ms / 1000) {
    defs::keep_page_cache_by_mount_time.Increment();
    return PageCachePolicy::kKeepPageCache;
  }
  const int64_t now_ms = GetGlobalTimeMs();
  LastOpenRecord previous;
  // Stores this open and hands back the one before it in a single call. That happens even when the
  // answer turns out to be to invalidate, so the next open is compared with this one and not with
  // an older one.
  const bool known = last_open_.Update(
      file_id, LastOpenRecord{.open_time_ms = now_ms,
                              .file_size = size_record.size_in_bytes(),
                              .truncate_epoch = size_record.truncate_epoch()},
      &previous);
  if (!known) return PageCachePolicy::kInvalidatePageCache;
  // A last open at 9,000,500 ms is second 9,000, so a ctime of 9,000 counts as a change and 8,999
  // does not. After a record without a positive time, a ctime of 0 or more counts as a change.
  const bool changed_since = ctime_s >= previous.open_time_ms / 1000 ||
                             (previous.open_time_ms <= 0 && ctime_s >= 0);
  // The epoch catches what the size hides, such as a file cut and written again to the same 100
  // bytes. Opens at 10,000,500 and 10,000,900 ms share second 10,000, and whole seconds cannot
  // order a change between them.
  if (changed_since || previous.file_size != size_record.size_in_bytes() ||
      previous.open_time_ms / 1000 == now_ms / 1000 ||
      previous.truncate_epoch != size_record.truncate_epoch()) {
    return PageCachePolicy::kInvalidatePageCache;
  }
  defs::keep_page_cache_by_open_time.Increment();
  return PageCachePolicy::kKeepPageCache;
}

void InodeOperations::InvalidateDentry(int64_t snapshot, file_id_t parent, const std::string& name,
                                       const InvalidateDentryCallback& callback) {
  // The cache goes first, so that a lookup which the callback sets off does not find the old state
  // there.
  metadata_cache_.InvalidateEntry(snapshot, parent);
  if (callback) {
    callback(parent, name);
  } else {
    LOG(WARNING) << "Cannot invalidate dentry for " << parent.Get() << ":" << name;
  }
}

// ---------------------------------------------------------------------------
// Pre-opens

std::function<void(const std::vector<std::pair<int32_t, std::string>>&, file_id_t)>
InodeOperations::MakePreOpenCallback(const OpenParameters& parameters) {
  // Without a prefetch engine nothing would call it.
  if (!open_volume_->has_filename_prefetch()) return nullptr;
  OperationContext* const context = OperationContext::GetCurrent();
  // A thread without a context is judged as process INT_MAX, and without a list any process may
  // trigger pre-opens.
  if (prefetch_ignore_list_ != nullptr &&
      !prefetch_ignore_list_->TriggersPrefetch(context != nullptr ? context->GetPidOrMax() : INT_MAX)) {
    return nullptr;
  }
  // The settings are captured by value, since parameters ends with the open while the callback may
  // run later. The context is a bare pointer that is cloned only when the callback runs, so it
  // must still exist then.
  return [this, snapshot = parameters.snapshot, flags = parameters.flags,
          direct_io = parameters.direct_io_requested, mode = parameters.mode,
          attributes = parameters.attributes, mount_time_ms = parameters.mount_time_ms,
          context](const std::vector<std::pair<int32_t, std::string>>& names, file_id_t directory) {
    // Runs under the prefetch engine's locks: it only queues the work.
    std::shared_ptr<OperationContext> clone(context != nullptr ? context->Clone() : nullptr);
    // Counted before the task is queued; otherwise a waiter could see nothing pending while the
    // work still sits in the executor.
    pending_tasks_.Increase();
    pre_opens_.Increase();
    // The pre-open holds the volume while it runs: the files it opens may
    // otherwise hold the last reference, and the volume (with these
    // operations, which wait for their pending tasks) would go on this very
    // task and wait for it forever.  Its own reference goes last, once the
    // task no longer counts as pending.
    std::weak_ptr<VolumeHandle> weak_volume = open_volume_->weak_from_this();
    GetBuiltinDefaultExecutor()->Add(
        "InodeOperations::PreOpenFileName",
        [this, weak_volume = std::move(weak_volume), snapshot, flags, direct_io, mode, attributes,
         mount_time_ms, clone, names, directory] {
          std::shared_ptr<VolumeHandle> volume = weak_volume.lock();
          // A volume already going drops its pre-opens.
          if (volume != nullptr) {
            PreOpenFileName(snapshot, directory, flags, direct_io, mode, attributes, mount_time_ms,
                            clone.get(), names);
          }
          // Runs even when the volume was already going, to balance the two increases. pre_opens_
          // goes first: once pending_tasks_ drops, a waiter may destroy these operations if no
          // volume reference is held here, so no member may be used after that.
          pre_opens_.Decrease();
          pending_tasks_.Decrease();
          volume.reset();
        });
  };
}

void InodeOperations::PreOpenFileName(int64_t snapshot, file_id_t directory, int32_t flags,
                                      bool direct_io_requested, uint32_t mode, uint32_t attributes,
                                      int64_t mount_time_ms, OperationContext* context,
                                      const std::vector<std::pair<int32_t, std::string>>& names) {
  RequireVolume();
  // Has to be in place before CurrentCaller and Open, so that the pre-open acts for the user whose
  // open set it off and not for the pool thread.
  const ScopedTaskContext current(context);
  const ScopedRpcRetryMode retry_mode(static_cast<RpcRetryMode>(open_volume_->rpc_retry_mode()), false);
  const Caller caller = CurrentCaller();
  for (const auto& [number, name] : names) {
    // Each name has its own try, so one that fails does not keep the names after it from being
    // opened.
    try {
      pbrpc::Stat cached;
      int32_t scratch = 0;
      // A name in the cache is opened by its id, which lets Open find a file that is already held
      // and stop without a service call. A name not in the cache goes to the service as directory
      // and name.
      const bool hit = metadata_cache_.Lookup(caller.user_name, caller.tenant_hint, snapshot, directory,
                                              name, &cached,
                                              StatFilter{.exclude_posix_attrs = false,
                                                         .exclude_xattrs = true,
                                                         .exclude_acl = !options_->posix_acls_enabled()},
                                              &scratch);
      pbrpc::Stat stat;
      int32_t attr_timeout_s = 0;
      // The flags come from the open that triggered the prefetch, which may have been a create;
      // with those two bits left in, a guess at a name could create or empty a file.
      std::unique_ptr<FileHandle> handle(Open(OpenParameters{
          .snapshot = snapshot,
          .file_id = hit ? file_id_t(cached.file_id()) : file_id_t(0),
          .parent_id = hit ? file_id_t(0) : directory,
          .name = hit ? std::string() : name,
          .flags = flags & ~(kOpenCreate | kOpenTruncate),
          .direct_io_requested = direct_io_requested,
          .mode = mode,
          .umask = 0,
          .attributes = attributes,
          .mount_time_ms = mount_time_ms,
          .stat = &stat,
          .attr_timeout_s = &attr_timeout_s,
          .is_preopen = true}));
      // The file layer keeps what a pre-open made; a handle is not expected.
      if (handle != nullptr) handle->Close();
    } catch (const PosixErrorException&) {
      // A name that is not there (yet) or may not be opened.
    } catch (const VelmoraException& e) {
      LOG(INFO) << "Prefetch failed for file " << name << ": " << e.what();
    }
  }
}

}  // namespace velmora
