// The namespace changes of InodeOperations: symbolic links, special files,
// hard links, directories, unlink and rename with the forget of a file's
// last name, rmdir with its background forget.

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "options/options.h"
#include "pbrpc/RPC.pb.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_call.h"
#include "volume/inode_operations_definitions.h"
#include "volume/volume_handle.h"

namespace velmora {

namespace {

namespace ns_defs = inode_definitions;

constexpr uint32_t kNamespaceParentTimes = pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME;

// Set once per process: a mkdir answer without the directory's name order.
std::atomic<bool> mkdir_without_order_logged{false};

// The umask sent with a creation: `umask` when 0 or more, else the caller's
// when it has one; nothing when the result is negative.
std::optional<uint32_t> CreationUmask(int32_t umask) {
  if (umask >= 0) return static_cast<uint32_t>(umask);
  const OperationContext* context = OperationContext::GetCurrent();
  CHECK(context != nullptr) << "ctx != nullptr";
  const int32_t caller_umask = static_cast<int32_t>(context->umask());
  if (caller_umask < 0) return std::nullopt;
  return static_cast<uint32_t>(caller_umask);
}

// An answer that puts `child` under `name` in `directory` must not make a
// directory its own descendant (NamesItsOwnAncestor): EIO with an error
// line, before the cache learns of it.
void RequireNoLoop(file_id_t directory, const std::string& name, file_id_t child, const char* call,
                   const std::string& volume_uuid) {
  if (!NamesItsOwnAncestor(directory, name, child)) return;
  LOG(ERROR) << call << " of \"" << name << "\" in directory " << directory.Get() << " of volume "
             << volume_uuid << " answered file " << child.Get()
             << ", which would make a directory its own descendant";
  throw PosixErrorException(std::string(call) + " answered a directory as its own descendant", EIO);
}

bool IsPosixErrno(const PosixErrorException& e, std::initializer_list<int> errnos) {
  for (const int n : errnos) {
    if (e.posix_errno() == n) return true;
  }
  return false;
}

// A creation's answer must name the new object, and the object must not
// be the directory it was made in nor the volume's root.
void RequireCreatedFileId(const pbrpc::Stat& stat, file_id_t parent, const std::string& name,
                          const char* call, const std::string& volume_uuid) {
  if (stat.file_id() <= 0) {
    LOG(ERROR) << call << " of volume " << volume_uuid << " answered without a file id";
    throw PosixErrorException(std::string(call) + " answered without a file id", EIO);
  }
  RequireNoLoop(parent, name, file_id_t(stat.file_id()), call, volume_uuid);
}

// Sends a request that makes `name` in `parent`, counted as an update.  A
// refusal with EEXIST proves the name exists: its negative entry and the
// parent's cached listing go before the error passes on.
template <typename Request, typename Response>
void SendCreation(InodeOperations* operations,
                  void (pbrpc::PosixFileService::*method)(RpcControl*, Request*, Response*),
                  const pbrpc::UserCredentials& credentials, int64_t snapshot, file_id_t parent,
                  const std::string& name, Request* request, Response* response) {
  ns_defs::updates.Increment();
  try {
    inode_call::Call(operations->posix_service(), method, credentials, request, response);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EEXIST) operations->metadata_cache()->ForgetNegativeEntry(snapshot, parent, name);
    throw;
  }
}

// What a creation proved: the parent's times moved to the new object's
// ctime, and the name joined the parent's listing with its attributes.
void RecordCreation(InodeOperations* operations, const std::string& user, int64_t snapshot,
                    file_id_t parent, const std::string& name, const pbrpc::Stat& stat) {
  LowlevelMetadataCache* const cache = operations->metadata_cache();
  cache->UpdateTimes(snapshot, parent, stat.posix_attrs().ctime_s(), kNamespaceParentTimes);
  cache->AddCreatedEntry(user, snapshot, parent, name, stat, operations->options()->readdir_chunk_size);
}

// How the attributes after a namespace change are stored.
const LowlevelMetadataCache::StoreOptions kStoreAfterChange{
    .reset_other_users = false,
    .setattrs = pbrpc::SETATTR_CTIME,
    .keep_listing = false,
    .skip_xattrs = true,
    .skip_acl = true,
};

}  // namespace

// ---------------------------------------------------------------------------
// Reading a link

void InodeOperations::ReadLink(int64_t snapshot, file_id_t id, std::string* target) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const Caller caller = CurrentCaller();
  pbrpc::Stat cached;
  int32_t attr_valid_s = 0;
  file_id_t latest(0);
  if (metadata_cache_.GetStat(caller.user_name, caller.tenant_hint, snapshot, id, &cached,
                              StatFilter{.exclude_posix_attrs = false,
                                         .exclude_xattrs = true,
                                         .exclude_acl = true},
                              &attr_valid_s, &latest)) {
    *target = cached.posix_attrs().symlink_target();
    return;
  }
  pbrpc::ReadlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(latest.Get() > 0 ? latest.Get() : id.Get());
  request.set_snapshot_version(snapshot);
  pbrpc::ReadlinkResponse response;
  {
    const LatencyHistogramMetric::ScopeTimer timer(&ns_defs::read_latency);
    ns_defs::lookups.Increment();
    inode_call::Call(posix_service_, &pbrpc::PosixFileService::readlink,
                     CallerCredentials(caller.context), &request, &response);
  }
  *target = response.link_target_path();
}

// ---------------------------------------------------------------------------
// Creations

void InodeOperations::Symlink(int64_t snapshot, file_id_t parent, const std::string& name,
                              const std::string& link_target, pbrpc::Stat* out) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&ns_defs::write_latency);
  const Caller caller = CurrentCaller();
  const pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  pbrpc::SymlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.Get());
  request.set_name(name);
  request.set_link(link_target);
  request.set_snapshot_version(snapshot);
  pbrpc::SymlinkResponse response;
  SendCreation(this, &pbrpc::PosixFileService::symlink, credentials, snapshot, parent, name,
               &request, &response);
  RequireCreatedFileId(response.stat(), parent, name, "symlink", volume_uuid_);
  out->Swap(response.mutable_stat());
  RecordCreation(this, credentials.username(), snapshot, parent, name, *out);
}

void InodeOperations::CreateSpecialFile(int64_t snapshot, file_id_t parent, const std::string& name,
                                        uint32_t mode, int32_t umask, int64_t rdev,
                                        pbrpc::Stat* out) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&ns_defs::write_latency);
  const Caller caller = CurrentCaller();
  const pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  pbrpc::CreateSpecialFileRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.Get());
  request.set_name(name);
  request.set_snapshot_version(snapshot);
  request.set_mode(mode);
  if (const std::optional<uint32_t> sent = CreationUmask(umask)) request.set_umask(*sent);
  request.set_rdev(rdev);
  pbrpc::CreateSpecialFileResponse response;
  SendCreation(this, &pbrpc::PosixFileService::createSpecialFile, credentials, snapshot, parent,
               name, &request, &response);
  RequireCreatedFileId(response.stat(), parent, name, "createSpecialFile", volume_uuid_);
  out->Swap(response.mutable_stat());
  RecordCreation(this, credentials.username(), snapshot, parent, name, *out);
}

void InodeOperations::MakeDirectory(int64_t snapshot, file_id_t parent, const std::string& name,
                                    uint32_t mode, int32_t umask, pbrpc::Stat* out) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&ns_defs::write_latency);
  const Caller caller = CurrentCaller();
  const pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  pbrpc::MkdirRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.Get());
  request.set_name(name);
  request.set_mode(mode);
  request.set_snapshot_version(snapshot);
  if (const std::optional<uint32_t> sent = CreationUmask(umask)) request.set_umask(*sent);
  pbrpc::MkdirResponse response;
  SendCreation(this, &pbrpc::PosixFileService::mkdir, credentials, snapshot, parent, name,
               &request, &response);
  RequireCreatedFileId(response.stat(), parent, name, "mkdir", volume_uuid_);
  out->Swap(response.mutable_stat());
  RecordCreation(this, credentials.username(), snapshot, parent, name, *out);
  if (!response.has_entry_order() && !mkdir_without_order_logged.exchange(true)) {
    LOG(WARNING) << "Mkdir response does not contain directory order information. Volumes "
                    "created with Velmora 2.x may not be read correctly if non-ASCII characters "
                    "are used in filenames. Please update Velmora server to version 4.2 or greater.";
  }
  metadata_cache_.InitializeNewDirectory(credentials.username(), snapshot, parent,
                                         file_id_t(out->file_id()), *out,
                                         response.entry_order() == pbrpc::ORDER_SIGNED);
  // The parent has one subdirectory more.  Its attributes stay cached (the
  // new directories' listings start from them), with the link count raised.
  metadata_cache_.CountNewSubdirectory(snapshot, parent);
}

void InodeOperations::Link(int64_t snapshot, file_id_t id, const std::string& new_name,
                           file_id_t new_parent, pbrpc::Stat* out) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&ns_defs::write_latency);
  const Caller caller = CurrentCaller();
  const pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  pbrpc::LinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.Get());
  request.set_new_parent_id(new_parent.Get());
  request.set_new_name(new_name);
  request.set_snapshot_version(snapshot);
  pbrpc::LinkResponse response;
  SendCreation(this, &pbrpc::PosixFileService::link, credentials, snapshot, new_parent, new_name,
               &request, &response);
  RequireNoLoop(new_parent, new_name, file_id_t(response.stat().file_id()), "link", volume_uuid_);
  out->Swap(response.mutable_stat());
  metadata_cache_.StoreStatAndLink(credentials.username(), caller.tenant_hint, snapshot, id,
                                   new_parent, new_name, *out, kStoreAfterChange);
  RecordCreation(this, credentials.username(), snapshot, new_parent, new_name, *out);
}

// ---------------------------------------------------------------------------
// Removals and the forget of a file's last name

void InodeOperations::HandOverForget(file_id_t id, file_id_t parent, const std::string& name,
                                     bool skip_data_deletion_if_closed,
                                     const pbrpc::UserCredentials& credentials) {
  // Data may be left undeleted only when the forget runs within the
  // removing call on its own thread, the file not open here: its size at
  // the removal is then all it ever held.  Run later, at the file's last
  // close, it always deletes: the handles that stayed open may have written.
  struct Window {
    std::atomic<bool> open{false};
    std::thread::id thread = std::this_thread::get_id();
  };
  auto window = std::make_shared<Window>();
  window->open.store(skip_data_deletion_if_closed &&
                     open_volume_->MaybeGetFileInfo(id, false) == nullptr);
  std::weak_ptr<InodeOperations> weak = weak_from_this();
  std::function<void()> forget = [weak, window, id, parent, name, credentials,
                                  uuid = volume_uuid_] {
    const std::shared_ptr<InodeOperations> self = weak.lock();
    if (self == nullptr) {
      LOG(WARNING) << "The volume " << uuid << " is closed: file " << id << " is not forgotten";
      return;
    }
    const bool skip = window->open.load() && window->thread == std::this_thread::get_id();
    try {
      self->ForgetAndDeleteData(id, parent, name, skip,
                                std::make_unique<pbrpc::UserCredentials>(credentials));
    } catch (const std::exception& e) {
      LOG(WARNING) << "Failed to forget file " << id << " of volume " << uuid << ": " << e.what();
    }
  };
  open_volume_->DeleteFileOnClose(id, std::move(forget));
  window->open.store(false);
}

void InodeOperations::ForgetAndDeleteData(file_id_t id, file_id_t parent, const std::string& name,
                                          bool skip_data_deletion,
                                          std::unique_ptr<pbrpc::UserCredentials> credentials) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&ns_defs::write_latency);
  pbrpc::ForgetRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.add_file_or_directory_id(id.Get());
  request.add_parent_id(parent.Get());
  request.add_name(name);
  pbrpc::ForgetResponse response;
  ns_defs::updates.Increment();
  inode_call::Call(posix_service_, &pbrpc::PosixFileService::forgetEntry,
                   credentials != nullptr ? std::move(*credentials) : pbrpc::UserCredentials(),
                   &request, &response);
  if (skip_data_deletion) return;
  for (const pbrpc::FileStorageDescriptor& descriptor : response.file_storage_descriptor()) {
    open_volume_->DeleteFileData(descriptor);
  }
}

void InodeOperations::DeleteFileData(const pbrpc::FileStorageDescriptor& descriptor) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  open_volume_->DeleteFileData(descriptor);
}

void InodeOperations::Unlink(int64_t snapshot, file_id_t parent, const std::string& name,
                             int64_t expected_atime, int64_t expected_ctime,
                             bool create_metadata_tombstone) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&ns_defs::write_latency);
  const Caller caller = CurrentCaller();
  const pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  pbrpc::UnlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.Get());
  request.set_name(name);
  request.set_snapshot_version(snapshot);
  if (expected_atime > 0) request.set_expected_atime(expected_atime);
  if (expected_ctime > 0) request.set_expected_ctime(expected_ctime);
  request.set_create_metadata_tombstone(create_metadata_tombstone);
  pbrpc::UnlinkResponse response;
  ns_defs::updates.Increment();
  inode_call::Call(posix_service_, &pbrpc::PosixFileService::unlink, credentials, &request,
                   &response);

  const pbrpc::Stat& stat = response.stat();
  const file_id_t id(stat.file_id());
  metadata_cache_.UpdateTimes(snapshot, parent, response.timestamp_unlink_s(), kNamespaceParentTimes);
  metadata_cache_.StoreStat(credentials.username(), std::string(), snapshot, id, stat,
                            kStoreAfterChange);
  metadata_cache_.RemoveLookup(snapshot, parent, name);
  open_volume_->NotifyUnlink(std::string());
  if (stat.posix_attrs().nlinks() != 0) return;
  // The service has removed the name: whatever the forget meets is logged,
  // the unlink stands.
  const bool never_held_data =
      stat.posix_attrs().size() == 0 && stat.system_attrs().truncate_epoch() == 0;
  HandOverForget(id, parent, name, never_held_data, credentials);
}

void InodeOperations::Rename(int64_t snapshot, file_id_t parent, const std::string& name,
                             file_id_t new_parent, const std::string& new_name,
                             bool fail_if_target_exists, int64_t expected_target_atime,
                             int64_t expected_target_ctime,
                             bool no_update_target_parent_directory_timestamps,
                             bool create_metadata_tombstone_for_target, bool replace_all_links,
                             bool prepend_source_as_version) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&ns_defs::write_latency);
  const Caller caller = CurrentCaller();
  const pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  if (new_parent == parent && new_name == name) return;

  pbrpc::RenameRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.Get());
  request.set_name(name);
  request.set_new_parent_id(new_parent.Get());
  request.set_new_name(new_name);
  request.set_snapshot_version(snapshot);
  request.set_fail_if_target_exists(fail_if_target_exists);
  if (expected_target_atime > 0) request.set_expected_target_atime(expected_target_atime);
  if (expected_target_ctime > 0) request.set_expected_target_ctime(expected_target_ctime);
  request.set_no_update_target_parent_directory_timestamps(
      no_update_target_parent_directory_timestamps);
  request.set_create_metadata_tombstone_for_target(create_metadata_tombstone_for_target);
  if (replace_all_links) request.set_replace_all_links(true);
  if (prepend_source_as_version) request.set_prepend_source_as_version(true);
  pbrpc::RenameResponse response;
  ns_defs::updates.Increment();
  try {
    inode_call::Call(posix_service_, &pbrpc::PosixFileService::rename, credentials, &request,
                     &response);
  } catch (const PosixErrorException& e) {
    if (IsPosixErrno(e, {EEXIST, ENOTDIR, EISDIR, ENOTEMPTY})) {
      metadata_cache_.ForgetNegativeEntry(snapshot, new_parent, new_name);
    }
    throw;
  }

  const file_id_t replaced(response.target_file_id_to_forget());
  const file_id_t moved_id(response.stat().file_id());
  // The moved entry must not become its own ancestor, nor may the target
  // it replaced be one of the directories the rename touched: the cache
  // would hold a loop, and the forget would drop (and delete the data of)
  // a directory still in use.  The service did rename: the cached names
  // of both sides go, nothing is forgotten.
  const bool replaced_a_parent = replaced == parent || replaced == new_parent ||
                                 replaced == kRootDirectoryId;
  if (replaced_a_parent || NamesItsOwnAncestor(new_parent, new_name, moved_id) ||
      NamesItsOwnAncestor(parent, name, moved_id)) {
    LOG(ERROR) << "rename of \"" << name << "\" in directory " << parent.Get() << " to \"" << new_name
               << "\" in directory " << new_parent.Get() << " of volume " << volume_uuid_
               << " answered file " << moved_id.Get() << " (replacing " << replaced.Get()
               << "), which would make a directory its own descendant";
    metadata_cache_.RemoveLookup(snapshot, parent, name);
    metadata_cache_.RemoveDirEntry(snapshot, parent, name);
    metadata_cache_.RemoveLookup(snapshot, new_parent, new_name);
    metadata_cache_.RemoveDirEntry(snapshot, new_parent, new_name);
    metadata_cache_.ExpireStat(snapshot, parent);
    metadata_cache_.ExpireStat(snapshot, new_parent);
    throw PosixErrorException("rename answered a directory as its own descendant", EIO);
  }
  if (replaced.Get() >= 1) metadata_cache_.InvalidateAndRemoveLinks(snapshot, replaced);
  // The new name leads to the moved entry now.  A replaced target that
  // keeps other names is not forgotten, and the name's known child (the
  // target) would otherwise outlive the new link: a lookup by that name
  // would reach the old file.
  metadata_cache_.RemoveLookup(snapshot, new_parent, new_name);
  metadata_cache_.RemoveDirEntry(snapshot, new_parent, new_name);
  metadata_cache_.AddCreatedEntry(credentials.username(), snapshot, new_parent, new_name,
                                  response.stat(), options_->readdir_chunk_size);
  if (response.has_target_stat_after_rename()) {
    const pbrpc::Stat& target = response.target_stat_after_rename();
    metadata_cache_.StoreStat(credentials.username(), caller.tenant_hint, snapshot,
                              file_id_t(target.file_id()), target,
                              LowlevelMetadataCache::StoreOptions{
                                  .reset_other_users = false,
                                  .setattrs = 0,
                                  .keep_listing = false,
                                  .skip_xattrs = true,
                                  .skip_acl = true,
                              });
  }
  const int64_t rename_s = response.timestamp_rename_s();
  if (rename_s != 0) {
    metadata_cache_.UpdateTimes(snapshot, parent, rename_s, kNamespaceParentTimes);
    metadata_cache_.UpdateTimes(snapshot, file_id_t(response.stat().file_id()), rename_s,
                                pbrpc::SETATTR_CTIME);
    if (new_parent != parent) {
      metadata_cache_.UpdateTimes(snapshot, new_parent, rename_s, kNamespaceParentTimes);
    }
  }
  // A directory that moved changes the link counts of the directories it
  // left and joined (and of the parent of a directory it replaced), which
  // the answer does not carry: their attributes are asked for again
  // (after the times, whose update makes the cached attributes fresh).
  const pbrpc::PosixAttributes& moved = response.stat().posix_attrs();
  if (!moved.has_mode() || (static_cast<uint32_t>(moved.mode()) & S_IFMT) == S_IFDIR) {
    metadata_cache_.ExpireStat(snapshot, parent);
    metadata_cache_.ExpireStat(snapshot, new_parent);
  }
  metadata_cache_.RemoveLookup(snapshot, parent, name);
  metadata_cache_.RemoveDirEntry(snapshot, parent, name);
  // Last, once the cache shows the rename: a replaced target open here is
  // forgotten at its last close, any other forget runs now.
  HandOverForget(replaced, parent, name, /*skip_data_deletion_if_closed=*/false, credentials);
}

// ---------------------------------------------------------------------------
// Directories

struct InodeOperations::RmdirForgetCall {
  RpcControl control;
  pbrpc::ForgetRequest request;
  pbrpc::ForgetResponse response;
};

file_id_t InodeOperations::DeleteDirectory(int64_t snapshot, file_id_t parent,
                                           const std::string& name) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&ns_defs::write_latency);
  const Caller caller = CurrentCaller();
  pbrpc::RmdirRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.Get());
  request.set_name(name);
  request.set_snapshot_version(snapshot);
  pbrpc::RmdirResponse response;
  ns_defs::updates.Increment();
  inode_call::Call(posix_service_, &pbrpc::PosixFileService::rmdir, CallerCredentials(caller.context),
                   &request, &response);

  const file_id_t directory(response.directory_id());
  metadata_cache_.UpdateTimes(snapshot, parent, response.timestamp_s(), kNamespaceParentTimes);
  // One subdirectory less: the parent's link count is asked for again
  // (after the times, whose update makes the cached attributes fresh).
  metadata_cache_.ExpireStat(snapshot, parent);
  metadata_cache_.InvalidateAndRemoveLinks(snapshot, directory);
  metadata_cache_.RemoveDirEntry(snapshot, parent, name);

  // The forget goes in the background; its answer is not waited for.
  auto* call = new RmdirForgetCall;
  call->control.set_retry_mode(kInteractive);
  call->request.set_volume_uuid(volume_uuid_);
  call->request.add_file_or_directory_id(directory.Get());
  call->request.add_parent_id(parent.Get());
  call->request.add_name(name);
  pending_tasks_.Increase();
  call->control.SetCallback([this, call] { RmdirForgetFinished(call); }, "rmDirForget");
  posix_service_->forgetEntry(&call->control, &call->request, &call->response);
  return directory;
}

void InodeOperations::RmdirForgetFinished(RmdirForgetCall* call) {
  // A failed forget is not reported: the service cleans up itself.
  call->control.ParseResponse(&call->response);
  delete call;
  pending_tasks_.Decrease();
}

}  // namespace velmora
