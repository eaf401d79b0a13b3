// Extended attributes and ACLs of InodeOperations: ordinary names from the
// cached attribute list, the system's own names from the metadata service
// one by one, a few of them answered by the client from the open file.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/text.h"
#include "file/file_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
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

namespace xa_defs = inode_definitions;

// Stands before the exception's text when GetXAttrFromClient hands a failure to the application as
// the attribute's value.
constexpr char kClientXattrFailure[] = "Failed to retrieve xattr from open file: ";

// The client-answered names that change the file (catch-up, consistency
// repair) open it for writing.
bool ClientXattrWrites(const std::string& name) {
  return name == "velmora.ec_catchup" || name == "velmora.ec_check_consistency";
}

}  // namespace

// Five names match exactly and two by prefix, since the latter may carry a suffix.
// "velmora.ec_get_rebuild_state:0" matches, while "velmora.ec_statex" is not "velmora.ec_state"
// and is asked of the service.
bool InodeOperations::IsClientAnsweredXattr(const std::string& name) {
  return name == "velmora.ec_state" || name == "velmora.health" || name == "velmora.locks" ||
         name == "velmora.ec_catchup" || name == "velmora.ec_check_consistency" ||
         StartsWith(name, "velmora.ec_get_rebuild_state") ||
         StartsWith(name, "velmora.changed_objects");
}

// Answers from the metadata cache if it can. Otherwise it fetches the whole list and stores it, so
// that later reads of ordinary names through GetXAttr need no call of their own.
void InodeOperations::ListXattrs(int64_t snapshot, file_id_t id, pbrpc::XAttrs* out) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const Caller caller = CurrentCaller();
  // The cache sets this when the entry of `id` links to a newer version of the file. It stays 0
  // when no link was followed, and then the given id is asked.
  file_id_t latest(0);
  if (metadata_cache_.ListXattrs(caller.user_name, snapshot, id, out, &latest)) return;
  const file_id_t asked = latest.Get() > 0 ? latest : id;
  pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  // Copied before the credentials are moved into the call, as the cache update afterwards still
  // needs the name.
  const std::string user = credentials.username();
  pbrpc::ListXattrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(asked.Get());
  request.set_snapshot_version(snapshot);
  pbrpc::ListXattrResponse response;
  {
    const LatencyHistogramMetric::ScopeTimer timer(&xa_defs::write_latency);
    inode_call::Call(posix_service_, &pbrpc::PosixFileService::listXattr, std::move(credentials),
                     &request, &response);
  }
  // The cache has to copy the list before the swap below takes it out of the response. In the
  // other order an empty list would be stored and every ordinary name would then look absent.
  metadata_cache_.UpdateXAttrs(user, snapshot, asked, response.xattrs());
  out->clear_xattrs();
  out->mutable_xattrs()->Swap(response.mutable_xattrs());
}

// Takes one of three routes. Ordinary names are searched in the list from ListXattrs,
// client-answered names go to GetXAttrFromClient, and the other system names are asked with
// getXattr, as is a listed name that came without a value. An ordinary name missing from the list
// returns false without a further call and leaves *value as it was.
bool InodeOperations::GetXAttr(int64_t snapshot, file_id_t id, const std::string& name,
                               std::string* value) {
  RequireVolume();
  if (!IsVelmoraXattr(name)) {
    pbrpc::XAttrs list;
    ListXattrs(snapshot, id, &list);
    const auto found = std::find_if(
        list.mutable_xattrs()->begin(), list.mutable_xattrs()->end(),
        [&](const pbrpc::XAttr& attribute) { return attribute.name() == name; });
    if (found == list.mutable_xattrs()->end()) return false;
    if (found->has_value()) {
      // The list is this call's own copy, so the value can be swapped out without harm to the
      // cached one.
      value->swap(*found->mutable_value());
      return true;
    }
    // The list is asked for with values: one without is the service's
    // fault, and the service is asked for this value alone.
    if (!valueless_xattr_logged_.exchange(true)) {
      LOG(WARNING) << "The attribute list of file " << id << " of volume " << volume_uuid_
                   << " names " << name << " without a value; asking for the value";
    }
  } else if (IsClientAnsweredXattr(name)) {
    return GetXAttrFromClient(id, name, value);
  }

  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  xa_defs::lookups.Increment();
  const LatencyHistogramMetric::ScopeTimer timer(&xa_defs::read_latency);
  pbrpc::GetXattrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.Get());
  request.set_name(name);
  request.set_snapshot_version(snapshot);
  pbrpc::GetXattrResponse response;
  inode_call::Call(posix_service_, &pbrpc::PosixFileService::getXattr,
                   CallerCredentials(OperationContext::GetCurrent()), &request, &response);
  // Presence decides and not length: a value that is set but empty counts as found.
  if (!response.has_value()) return false;
  value->swap(*response.mutable_value());
  return true;
}

// Measures the value by fetching it whole, so a client-answered name opens the file here too.
// *size is written only on success.
bool InodeOperations::GetXAttrSize(int64_t snapshot, file_id_t id, const std::string& name,
                                   int32_t* size) {
  std::string value;
  if (!GetXAttr(snapshot, id, name, &value)) return false;
  *size = static_cast<int32_t>(value.size());
  return true;
}

// The caller owns the returned handle and has to close it. The parameters point at locals of this
// method, so Open must be done with them when it returns.
FileHandle* InodeOperations::OpenForClientXattr(file_id_t id, int32_t flags) {
  // An open of the live file by id: no lock taken, interactive retries,
  // no size check, the access time left alone.
  pbrpc::IoPolicy policy;
  policy.set_implicit_locking_mode(pbrpc::NO_LOCKING);
  policy.set_rpc_retry_mode(pbrpc::RETRY_INTERACTIVE);
  pbrpc::Stat stat;
  int32_t attr_timeout_s = 0;
  PageCachePolicy page_cache_policy{};
  OpenParameters parameters;
  parameters.snapshot = 0;
  parameters.file_id = id;
  parameters.flags = flags;
  parameters.no_atime_update = true;
  parameters.size_check_override = true;
  parameters.io_policy = &policy;
  parameters.merge_io_policy = true;
  parameters.stat = &stat;
  parameters.attr_timeout_s = &attr_timeout_s;
  parameters.page_cache_policy = &page_cache_policy;
  return Open(parameters);
}

// Opens the file, asks the handle and closes it again, also after either kind of exception caught
// below. A PosixErrorException from the open is passed on. Other caught failures become the
// attribute's text and return true, so an open that ends in an internal server error reads as
// "Failed to retrieve xattr from open file: ...".
bool InodeOperations::GetXAttrFromClient(file_id_t id, const std::string& name, std::string* value) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const int32_t flags =
      ClientXattrWrites(name) ? pbrpc::SYSTEM_V_FCNTL_H_O_RDWR : pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
  // Stays null until the open has succeeded, which is how the handlers below tell a failed open
  // from a failure after it.
  std::unique_ptr<FileHandle> handle;
  try {
    handle.reset(OpenForClientXattr(id, flags));
    const bool answered = handle->GetClientXattr(name, value);
    handle->Close();
    return answered;
  } catch (const PosixErrorException& e) {
    // The application learns that it may not open the file, or that the
    // file is gone, as it would from the open itself.
    if (handle == nullptr) throw;
    // The open worked and a later step failed, so the file must be closed here before the error
    // text becomes the answer.
    handle->Close();
    *value = kClientXattrFailure + std::string(e.what());
    return true;
  } catch (const VelmoraException& e) {
    // Null when the open itself failed with something other than an errno; then there is nothing
    // to close.
    if (handle != nullptr) handle->Close();
    *value = kClientXattrFailure + std::string(e.what());
    return true;
  }
}

// Asks the service first and changes the cache only once the call has returned. A refused change
// throws out of Call and leaves the cached list as it was.
void InodeOperations::SetXAttrSingleItem(int64_t snapshot, file_id_t id, const std::string& name,
                                         const std::string& value, int32_t flags) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&xa_defs::write_latency);
  pbrpc::SetXattrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.Get());
  request.set_name(name);
  // An empty string is sent as no value at all, so the service cannot tell it from a value left
  // out.
  if (!value.empty()) request.set_value(value);
  request.set_flags(static_cast<uint32_t>(flags));
  request.set_snapshot_version(snapshot);
  pbrpc::SetXattrResponse response;
  xa_defs::updates.Increment();
  inode_call::Call(posix_service_, &pbrpc::PosixFileService::setXattr,
                   CallerCredentials(OperationContext::GetCurrent()), &request, &response);
  // The service's new ctime goes along, so that the cached list and the cached change time move in
  // one step.
  metadata_cache_.SetXAttrSingleItem(snapshot, id, name, value, response.new_ctime_s());
}

// Sends the items as one request, or one by one to a service that answers INVALID_PROC_ID. The
// fallback is not atomic: if the second of three items fails, the first stays set and cached, the
// third is never sent, and the exception skips the cache update at the end.
void InodeOperations::SetXAttrs(int64_t snapshot, file_id_t id, std::span<const XAttrSetItem> items) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  pbrpc::SetXattrResponse response;
  {
    const LatencyHistogramMetric::ScopeTimer timer(&xa_defs::write_latency);
    pbrpc::SetXattrsRequest request;
    request.set_volume_uuid(volume_uuid_);
    request.set_file_or_directory_id(id.Get());
    request.set_snapshot_version(snapshot);
    for (const XAttrSetItem& item : items) {
      pbrpc::XattrKeyValue* key_value = request.add_key_value();
      key_value->set_name(item.name);
      key_value->set_flags(item.flags);
      // A null pointer leaves the value unset, while a non-null pointer with size 0 sends an empty
      // value.
      if (item.value != nullptr) key_value->set_value(item.value, item.size);
    }
    xa_defs::updates.Increment();
    try {
      inode_call::Call(posix_service_, &pbrpc::PosixFileService::setXattrs,
                       CallerCredentials(OperationContext::GetCurrent()), &request, &response);
    } catch (const ErrorResponseException& e) {
      // Other errors come from a service that may well know the batch and has refused it, so
      // repeating the items one by one would be wrong.
      if (e.error_type() != pbrpc::INVALID_PROC_ID) throw;
      // A service without the batch: one item after the other, the first
      // failure ends the batch.
      response.Clear();
      // Each of these calls updates the cache itself with the ctime it received. The update after
      // the block then repeats the items with the cleared response's default ctime.
      for (const XAttrSetItem& item : items) {
        SetXAttrSingleItem(snapshot, id, item.name,
                           item.value == nullptr ? std::string() : std::string(item.value, item.size),
                           item.flags);
      }
    }
  }
  metadata_cache_.SetXAttrs(snapshot, id, items, response.new_ctime_s());
}

// Keeps the order of the setters, service before cache, so a refused removal leaves the name
// readable from the cached list.
void InodeOperations::RemoveXAttr(int64_t snapshot, file_id_t id, const std::string& name) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&xa_defs::write_latency);
  pbrpc::RemoveXattrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.Get());
  request.set_name(name);
  request.set_snapshot_version(snapshot);
  pbrpc::RemoveXattrResponse response;
  xa_defs::updates.Increment();
  inode_call::Call(posix_service_, &pbrpc::PosixFileService::removeXattr,
                   CallerCredentials(OperationContext::GetCurrent()), &request, &response);
  metadata_cache_.RemoveXAttr(snapshot, id, name, response.new_ctime_s());
}

// Invalidates the cached entry where the attribute setters write their change through, so the next
// GetAcl asks the service again.
void InodeOperations::SetAcl(int64_t snapshot, file_id_t id, const pbrpc::AccessControlList& acl) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&xa_defs::write_latency);
  pbrpc::SetAclRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.Get());
  *request.mutable_acl() = acl;
  request.set_snapshot_version(snapshot);
  pbrpc::SetAclResponse response;
  xa_defs::updates.Increment();
  inode_call::Call(posix_service_, &pbrpc::PosixFileService::setAcl,
                   CallerCredentials(OperationContext::GetCurrent()), &request, &response);
  metadata_cache_.InvalidateEntry(snapshot, id);
}

// Works like ListXattrs: cache first, then a call for the newest version the cache knows of. The
// service delivers the ACL inside the stat of its answer.
void InodeOperations::GetAcl(int64_t snapshot, file_id_t id, pbrpc::AccessControlList* out) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const Caller caller = CurrentCaller();
  file_id_t latest(0);
  if (metadata_cache_.GetAcl(caller.user_name, snapshot, id, out, &latest)) {
    xa_defs::getacl_cache_hit.Increment();
    return;
  }
  xa_defs::getacl_cache_miss.Increment();
  const file_id_t asked = latest.Get() > 0 ? latest : id;
  pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  const std::string user = credentials.username();
  pbrpc::GetAclRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(asked.Get());
  request.set_snapshot_version(snapshot);
  pbrpc::GetAclResponse response;
  {
    xa_defs::lookups.Increment();
    const LatencyHistogramMetric::ScopeTimer timer(&xa_defs::read_latency);
    inode_call::Call(posix_service_, &pbrpc::PosixFileService::getAcl, std::move(credentials),
                     &request, &response);
  }
  // *out must hold the answer before the cache update below, which copies from it.
  out->Swap(response.mutable_stat()->mutable_acl());
  // Stored under the id that was asked and not the one given, because an entry that links to a
  // newer version holds no data of its own.
  metadata_cache_.UpdateAcl(user, snapshot, asked, *out);
}

}  // namespace velmora
