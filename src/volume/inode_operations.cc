/*
 * Serves lookups, attribute reads and changes, access checks and statfs for one volume, asking the
 * metadata cache where it can and the metadata or registry service otherwise. A typical call
 * checks the volume, sets the RPC retry mode, identifies the caller, tries the cache, sends the
 * RPC, checks the answer and stores it. Only then is the size and mtime of a locally open file
 * laid over the returned copy, so the cache keeps what the service said. Attributes are looked up
 * under the caller's user name but stored under the name in the credentials that were sent.
 */
#include "volume/inode_operations.h"

#include <cerrno>
#include <limits>
#include <utility>

#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "options/options.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/DIRVOLUMES.stub.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"
#include "util/open_file_table_statuspage.h"
#include "util/trace.h"
#include "volume/helper.h"
#include "volume/inode_operations_call.h"
#include "volume/inode_operations_definitions.h"
#include "volume/inode_operations_types.h"
#include "volume/volume_handle.h"
#include "volume/volume_list_subscription.h"

namespace velmora {

namespace defs = inode_definitions;

namespace {

// The answer's time in seconds (a user may set any) as nanoseconds, held at
// the ends of the range where they do not fit.
int64_t AnsweredSecondsToNs(int64_t seconds) {
  int64_t ns;
  // The builtin returns true when the product does not fit. 10'000'000'000 s would be 10^19 ns,
  // above the int64 maximum of about 9.22 * 10^18, so the result is held at that maximum; a large
  // negative time goes to the minimum.
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &ns)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

// The service's stat of a lookup or getattr answer: required with its POSIX
// attributes whenever they were asked for, since the kernel is handed a
// file of whatever the answer holds.
void RequireAnsweredStat(bool has_stat, const pbrpc::Stat& stat, bool posix_attrs_asked,
                         const char* call, const std::string& volume_uuid) {
  // Ids of 0 or below count as no answer too. When the POSIX attributes were not asked for,
  // nothing is checked, not even the id.
  if (posix_attrs_asked && (!has_stat || !stat.has_posix_attrs() || stat.file_id() <= 0)) {
    LOG(ERROR) << call << " of volume " << volume_uuid << " answered without attributes";
    throw PosixErrorException(std::string(call) + " answered without attributes", EIO);
  }
}

}  // namespace

// Initializers run in the order the members are declared, so volume_uuid_ must be declared before
// metadata_cache_, and metadata_cache_ before last_open_, which takes its size from the cache. The
// cache lifetime is converted from seconds to milliseconds in 64 bits: 120 becomes 120'000.
// options is read here and must not be null.
InodeOperations::InodeOperations(VolumeHandle* open_volume, pbrpc::PosixFileService* posix_service,
                                 dir::VolumeRegistry* registry_service,
                                 RpcChannelFactory* channel_factory, std::string volume_name,
                                 std::string volume_uuid, const Options* options, std::string tenant,
                                 PrefetchIgnoreList* prefetch_ignore_list)
    : open_volume_(open_volume),
      posix_service_(posix_service),
      registry_service_(registry_service),
      volume_uuid_(std::move(volume_uuid)),
      channel_factory_(channel_factory),
      volume_name_(std::move(volume_name)),
      tenant_(std::move(tenant)),
      options_(options),
      metadata_cache_(volume_uuid_, options->metadata_cache_size,
                      int64_t{options->metadata_cache_ttl_s} * 1000),
      last_open_(static_cast<size_t>(metadata_cache_.max_size())),
      name_cache_(options->cache_mappings && !options->enable_access_contexts),
      prefetch_ignore_list_(prefetch_ignore_list) {}

// Blocks until no task holds a reference any more; members are destroyed only after this body, so
// tasks still running can use them until then.
InodeOperations::~InodeOperations() { pending_tasks_.WaitForNoReferences(); }

// ---------------------------------------------------------------------------
// Conventions

void InodeOperations::RequireVolume() const {
  // A null volume means a misuse by the calling code and ends the process, while a detached volume
  // can happen in normal running and is reported to the user as EIO.
  CHECK(open_volume_ != nullptr) << "Volume " << volume_uuid_ << " is closed";
  if (volume_detached()) throw PosixErrorException("Volume " + volume_uuid_ + " is closed", EIO);
}

InodeOperations::Caller InodeOperations::CurrentCaller() {
  // Without an operation context both the user name and the tenant hint stay at their defaults,
  // and the cache is then asked under those.
  Caller caller;
  caller.context = OperationContext::GetCurrent();
  if (caller.context != nullptr) {
    caller.user_name = caller.context->LookupUserName(&name_cache_);
    caller.tenant_hint = caller.context->GetIpAddress();
  }
  return caller;
}

pbrpc::UserCredentials InodeOperations::CallerCredentials(OperationContext* context) {
  // Work done outside a user's operation has no context and is sent with empty credentials.
  if (context == nullptr) return pbrpc::UserCredentials();
  return context->GenerateUserCredentials(&name_cache_);
}

InodeOperations::StatFilter InodeOperations::KernelAttributeFilter() const {
  // Extended attributes are left out of what the kernel gets. The same filter goes to the cache
  // and to the service, so a cached entry is judged by the same needs as a new answer.
  return StatFilter{.exclude_posix_attrs = false,
                    .exclude_xattrs = true,
                    .exclude_acl = !options_->posix_acls_enabled()};
}

bool InodeOperations::CorrectForOpenFile(file_id_t id, bool skip_storage_refresh, pbrpc::Stat* stat) {
  pbrpc::OSDWriteResponse size_record;
  int64_t mtime_ns = 0;
  // The result says whether the file is open here, not whether the stat changed: a size record
  // that is too old still gives true. Callers use it to decide on the attribute timeout.
  if (!open_volume_->MergeOpenFileSize(id, skip_storage_refresh, &size_record, &mtime_ns)) {
    return false;
  }
  ValidateAndMergeStat(size_record, mtime_ns, volume_uuid_, stat);
  return true;
}

void InodeOperations::ApplyOpenFileCorrection(pbrpc::Stat* stat, int32_t* attr_timeout_s) {
  // Returns quietly where RequireVolume would fail, so a stat can still be passed through while
  // the volume is closing.
  if (open_volume_ == nullptr || volume_detached()) return;
  // A file open here can grow at any moment, so a timeout of 0 keeps the kernel from holding on to
  // this size. The pointer may be null when the caller has no timeout to adjust.
  if (CorrectForOpenFile(file_id_t(stat->file_id()), true, stat) && attr_timeout_s != nullptr) {
    *attr_timeout_s = 0;
  }
}

// ---------------------------------------------------------------------------
// Lookups

LookupResult InodeOperations::Lookup(int64_t snapshot, file_id_t parent, const std::string& name) {
  TraceSpan span("InodeOperations::Lookup::begin", "InodeOperations::Lookup::end");
  return LookupInternal(snapshot, parent, name, /*bypass_cache=*/false);
}

LookupResult InodeOperations::LookupInternal(int64_t snapshot, file_id_t parent,
                                             const std::string& name, bool bypass_cache) {
  // Stands before the first use of open_volume_, which the retry mode and the open-file correction
  // both dereference.
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const Caller caller = CurrentCaller();
  const int32_t entry_timeout_s = metadata_cache_call();
  const StatFilter filter = KernelAttributeFilter();
  LookupResult result;
  // A reference into result: the cache, the answer and the corrections below all write straight
  // into what is returned.
  LookupResult::Attributes& found = result.attributes.emplace();
  found.entry_timeout_s = entry_timeout_s;

  if (!bypass_cache && metadata_cache_.Lookup(caller.user_name, caller.tenant_hint, snapshot,
                                              parent, name, &found.stat, filter,
                                              &found.attr_timeout_s)) {
    // Changes only the copy the cache handed out. A cached size of 100 may thus be returned as 200
    // for a file being written, with attribute timeout 0.
    if (CorrectForOpenFile(file_id_t(found.stat.file_id()), true, &found.stat)) {
      found.attr_timeout_s = 0;
    }
    defs::cached_lookups.Increment();
    return result;
  }

  pbrpc::LookupRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.Get());
  request.set_name(name);
  request.set_snapshot_version(snapshot);
  request.mutable_stat_filter()->set_exclude_posix_attrs(filter.exclude_posix_attrs);
  request.mutable_stat_filter()->set_exclude_xattrs(filter.exclude_xattrs);
  request.mutable_stat_filter()->set_exclude_acl(filter.exclude_acl);
  pbrpc::LookupResponse response;
  pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  // The answer is stored for the user the service answered.
  const std::string credentials_user = credentials.username();
  {
    defs::lookups.Increment();
    const LatencyHistogramMetric::ScopeTimer timer(&defs::read_latency);
    RpcControl control;
    // The credentials are moved away here, which is why the user name was copied out first.
    control.set_user_credentials(std::move(credentials));
    posix_service_->lookupEntry(&control, &request, &response);
    try {
      control.Wait();
    } catch (const PosixErrorException& e) {
      // Only ENOENT proves that the name does not exist. Any other error says nothing about the
      // entry, so it is passed on without being cached.
      if (e.posix_errno() == ENOENT) {
        metadata_cache_.AddNegativeLookup(caller.user_name, snapshot, parent, name);
      }
      throw;
    }
  }
  RequireAnsweredStat(response.has_stat(), response.stat(), true, "lookupEntry", volume_uuid_);
  found.stat.Swap(response.mutable_stat());
  found.attr_timeout_s = entry_timeout_s;
  // The answer may belong to another snapshot than the one asked about, as when a snapshot's root
  // is looked up. It is cached under its own snapshot, and the ancestor check is skipped because
  // the ids belong to different trees.
  const int64_t cached_snapshot =
      found.stat.has_snapshot_version() ? found.stat.snapshot_version() : snapshot;
  if (cached_snapshot == snapshot &&
      NamesItsOwnAncestor(parent, name, file_id_t(found.stat.file_id()))) {
    LOG(ERROR) << "lookupEntry of \"" << name << "\" in directory " << parent.Get() << " of volume "
               << volume_uuid_ << " answered file " << found.stat.file_id()
               << ", which would make a directory its own descendant";
    throw PosixErrorException("lookupEntry answered a directory as its own descendant", EIO);
  }
  // Stored only after the checks above, so a rejected answer never becomes a cached entry, and
  // before the correction below, so the local size stays out of the cache. The skip flags tell the
  // cache which parts the filter left out of this answer.
  metadata_cache_.StoreStatAndLink(credentials_user, caller.tenant_hint, cached_snapshot,
                                   file_id_t(found.stat.file_id()), parent, name, found.stat,
                                   LowlevelMetadataCache::StoreOptions{
                                       .skip_xattrs = filter.exclude_xattrs,
                                       .skip_acl = filter.exclude_acl,
                                   });
  if (CorrectForOpenFile(file_id_t(found.stat.file_id()), true, &found.stat)) {
    found.attr_timeout_s = 0;
  }
  return result;
}

bool InodeOperations::RevalidateInode(int64_t snapshot, file_id_t old_id, pbrpc::Stat* stat_out,
                                      std::pair<file_id_t, std::string>* link_out) {
  // Held as a copy, because the loop adds, redirects and removes directory entries in the same
  // cache it came from.
  const LowlevelMetadataCache::LinkSet links = metadata_cache_.GetParentLinks(snapshot, old_id);
  int matches = 0;
  for (const auto& [parent, name] : links) {
    LookupResult result;
    try {
      // The cache is bypassed since its entry is the very thing in doubt; a hit would only repeat
      // it.
      result = LookupInternal(snapshot, parent, name, /*bypass_cache=*/true);
    } catch (const PosixErrorException& e) {
      // A name that is gone is dropped from the cache and the other links are still tried. Any
      // other failure ends the whole revalidation, since it leaves open what the name now refers
      // to.
      if (e.posix_errno() != ENOENT) throw;
      metadata_cache_.RemoveDirEntry(snapshot, parent, name);
      continue;
    }
    CHECK(result.type == LookupResult::STAT && result.attributes.has_value())
        << "result.type == LookupResult::STAT";
    const pbrpc::Stat& stat = result.attributes->stat;
    // The link still leads to the old id, so it offers no replacement and does not count as a
    // match.
    if (file_id_t(stat.file_id()) == old_id) continue;
    metadata_cache_.RedirectLookupEntry(snapshot, parent, name, file_id_t(stat.file_id()));
    *stat_out = stat;
    *link_out = {parent, name};
    ++matches;
  }
  // The outputs hold the last match, so they mean something only when true is returned. With three
  // links, one gone, one still old and one naming a new id, matches is 1 and the result is true;
  // two links with new ids give false, though both were redirected in the cache.
  if (matches > 1) {
    LOG(INFO) << "Cannot update stat for " << old_id << " due to ambiguous links";
    return false;
  }
  return matches == 1;
}

// ---------------------------------------------------------------------------
// Attributes

void InodeOperations::GetAttrHelper(int64_t snapshot, file_id_t id, pbrpc::Stat* out,
                                    const StatFilter& filter, int32_t* attr_timeout_s,
                                    int32_t* entry_timeout_s) {
  // Shared by GetAttr, GetAttrs and SetAttr. It leaves the open-file correction to them, because
  // they take the local size at different moments.
  RequireVolume();
  const Caller caller = CurrentCaller();
  if (!options_->disable_open_file_table) {
    OpenFileTableStatusPage::GetInstance()->RecordStat(volume_uuid_);
  }
  *entry_timeout_s = metadata_cache_call();
  // Filled in by GetStat; 0 means that no newer version is known. If id 10 is asked for and the
  // cache knows 12, the service is asked for 12.
  file_id_t latest(0);
  if (metadata_cache_.GetStat(caller.user_name, caller.tenant_hint, snapshot, id, out, filter,
                              attr_timeout_s, &latest)) {
    defs::cached_lookups.Increment();
    return;
  }
  // The cache knows a newer version of the file: that one is asked for.
  const file_id_t asked = latest.Get() > 0 ? latest : id;
  *attr_timeout_s = metadata_cache_call();
  // Started and completed at once here. Both halves must get the same snapshot, id and filter,
  // since the second checks and stores the answer by them.
  GetAttrCall call;
  GetAttrAsync(snapshot, asked, &call, filter);
  GetAttrComplete(snapshot, asked, &call, out, filter);
}

void InodeOperations::GetAttrAsync(int64_t snapshot, file_id_t id, GetAttrCall* call,
                                   const StatFilter& filter) {
  const LatencyHistogramMetric::ScopeTimer timer(&defs::read_latency);
  defs::lookups.Increment();
  // The RPC works on the control, request and response inside call, so call must outlive it, until
  // GetAttrComplete has waited. The credentials are those of the operation current at the start.
  call->request.set_volume_uuid(volume_uuid_);
  call->request.set_file_or_directory_id(id.Get());
  call->request.set_snapshot_version(snapshot);
  call->request.mutable_stat_filter()->set_exclude_posix_attrs(filter.exclude_posix_attrs);
  call->request.mutable_stat_filter()->set_exclude_xattrs(filter.exclude_xattrs);
  call->request.mutable_stat_filter()->set_exclude_acl(filter.exclude_acl);
  call->control.set_user_credentials(CallerCredentials(OperationContext::GetCurrent()));
  posix_service_->getAttr(&call->control, &call->request, &call->response);
}

void InodeOperations::GetAttrComplete(int64_t snapshot, file_id_t id, GetAttrCall* call,
                                      pbrpc::Stat* out, const StatFilter& filter) {
  // Nothing in the response may be read before this wait; a failed RPC throws here and leaves out
  // and the cache untouched.
  call->control.Wait();
  RequireAnsweredStat(call->response.has_stat(), call->response.stat(), !filter.exclude_posix_attrs,
                      "getAttr", volume_uuid_);
  out->Swap(call->response.mutable_stat());
  // Set before storing, so the cached copy carries the snapshot version as well as the returned
  // one.
  if (snapshot > 0) out->set_snapshot_version(snapshot);
  const pbrpc::UserCredentials* credentials = call->control.user_credentials();
  // One branch is a temporary, so the expression yields a string object of its own, and binding it
  // to the reference keeps it alive to the end of the function.
  const std::string& user = credentials != nullptr ? credentials->username() : std::string();
  const OperationContext* context = OperationContext::GetCurrent();
  const std::string& tenant_hint = context != nullptr ? context->GetIpAddress() : std::string();
  metadata_cache_.StoreStat(user, tenant_hint, snapshot, file_id_t(out->file_id()), *out,
                            LowlevelMetadataCache::StoreOptions{
                                .skip_xattrs = filter.exclude_xattrs,
                                .skip_acl = filter.exclude_acl,
                            });
  // The service may answer with another version of the file. If 10 was asked for and 12 came back,
  // 12 has just been stored and the entry for 10 is dropped, so it cannot be served again.
  if (file_id_t(out->file_id()) != id) metadata_cache_.InvalidateEntry(snapshot, id);
}

void InodeOperations::GetAttr(int64_t snapshot, file_id_t id, pbrpc::Stat* out,
                              int32_t* attr_timeout_s, int32_t* entry_timeout_s, bool* from_volume) {
  TraceSpan span("InodeOperations::GetAttr::begin", "InodeOperations::GetAttr::end");
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  GetAttrHelper(snapshot, id, out, KernelAttributeFilter(), attr_timeout_s, entry_timeout_s);
  // Unlike a lookup, this passes false for skip_storage_refresh. The open file is found by the id
  // the caller gave, even if out now carries another one.
  if (CorrectForOpenFile(id, false, out)) *attr_timeout_s = 0;
  if (from_volume != nullptr) *from_volume = true;
}

void InodeOperations::GetAttrs(int64_t snapshot, file_id_t id, pbrpc::Stat* out,
                               const StatFilter& filter) {
  TraceSpan span("InodeOperations::GetAttrs::begin", "InodeOperations::GetAttrs::end");
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  // The local size is taken before the service is asked: a size the
  // service learns meanwhile is then no older than the local one.
  pbrpc::OSDWriteResponse size_record;
  int64_t mtime_ns = 0;
  const bool open_here = open_volume_->MergeOpenFileSize(id, false, &size_record, &mtime_ns);
  int32_t attr_timeout_s = 0;
  int32_t entry_timeout_s = 0;
  GetAttrHelper(snapshot, id, out, filter, &attr_timeout_s, &entry_timeout_s);
  // When the file is open here, out must hold both POSIX and system attributes, or the merge
  // throws; the filter has to allow for that.
  if (open_here) ValidateAndMergeStat(size_record, mtime_ns, volume_uuid_, out);
}

void InodeOperations::SetAttr(int64_t snapshot, file_id_t id, pbrpc::Stat* stat, uint32_t to_set,
                              bool clear_special_capabilities, int32_t* attr_timeout_s) {
  // The change must go to the newest version known, so every later step uses target and not id.
  const file_id_t target = metadata_cache_.ResolveLatestKnownVersion(snapshot, id);
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const pbrpc::UserCredentials credentials = CallerCredentials(OperationContext::GetCurrent());
  pbrpc::OSDWriteResponse size_record;
  int64_t mtime_ns = 0;
  // Taken before the request is sent, so it describes the file as it was before this change. A
  // truncation that raises the epoch on the service then wins over this older size in the final
  // merge.
  const bool open_here = open_volume_->MergeOpenFileSize(target, true, &size_record, &mtime_ns);

  pbrpc::SetAttrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(target.Get());
  *request.mutable_stbuf() = *stat;
  request.set_to_set(to_set);
  request.set_snapshot_version(snapshot);
  request.set_clear_special_capabilities(clear_special_capabilities);
  pbrpc::SetAttrResponse response;
  {
    defs::updates.Increment();
    const LatencyHistogramMetric::ScopeTimer timer(&defs::write_latency);
    inode_call::Call(posix_service_, &pbrpc::PosixFileService::setAttr, credentials, &request,
                     &response);
  }
  // From here on stat holds the service's answer, no longer the values the caller asked to set.
  stat->Swap(response.mutable_stbuf());
  const bool answered = stat->has_posix_attrs();
  if (!answered) {
    // The change is made, but the answer has no attributes to cache or to
    // give the open file and the kernel: they are asked for.
    LOG(WARNING) << "setAttr of " << target << " in volume " << volume_uuid_
                 << " answered without attributes";
    // Must come before the fetch: GetAttrHelper asks the cache first and could otherwise return
    // the attributes from before the change.
    metadata_cache_.InvalidateEntry(snapshot, target);
    int32_t entry_timeout_s = 0;
    GetAttrHelper(snapshot, target, stat, KernelAttributeFilter(), attr_timeout_s, &entry_timeout_s);
  }
  const bool mtime_set = (to_set & pbrpc::SETATTR_MTIME) != 0;
  if (mtime_set) {
    // Uses the time the service answered, not the requested one, so the open file and the metadata
    // agree. It has whole seconds only: 7 becomes 7'000'000'000 ns.
    open_volume_->UpdateOpenFileMtime(target, AnsweredSecondsToNs(stat->posix_attrs().mtime_s()));
  }
  // Attributes fetched above are cached already.
  if (answered) {
    // The field must be present and false. If it is absent, permissions may have narrowed, and the
    // entry is dropped instead of kept.
    if (response.has_permissions_have_narrowed_for_user() &&
        !response.permissions_have_narrowed_for_user()) {
      // to_set tells the cache which attributes this change touched. Extended attributes and the
      // ACL are skipped, so this store makes no claim about them.
      metadata_cache_.StoreStat(credentials.username(), std::string(), snapshot, target, *stat,
                                LowlevelMetadataCache::StoreOptions{
                                    .reset_other_users = true,
                                    .setattrs = to_set,
                                    .keep_listing = false,
                                    .skip_xattrs = true,
                                    .skip_acl = true,
                                });
    } else {
      metadata_cache_.InvalidateEntry(snapshot, target);
    }
  }
  *attr_timeout_s = metadata_cache_call();
  // The modification time just set wins over one the file's writes left.
  if (open_here) ValidateAndMergeStat(size_record, mtime_set ? 0 : mtime_ns, volume_uuid_, stat);
}

InodeOperations::StatRecord InodeOperations::StatFS() {
  RequireVolume();
  StatRecord record;
  // The cached record belongs to the volume as a whole, so no user or tenant is needed to find it.
  if (metadata_cache_.GetCachedStatFs(&record)) {
    defs::cached_lookups.Increment();
    return record;
  }
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  dir::StatVolumeRequest request;
  request.add_volume_uuid(volume_uuid_);
  dir::StatVolumeResponse response;
  {
    defs::lookups.Increment();
    defs::stat_volume_calls.Increment();
    const LatencyHistogramMetric::ScopeTimer timer(&defs::read_latency);
    RpcControl control;
    // The request carries a configured priority and no user credentials; the answer is the same
    // for whoever calls.
    control.set_priority(volume_rpc_priority.Get());
    registry_service_->statVolume(&control, &request, &response);
    control.Wait();
  }
  // One volume was asked about, so exactly one record must come back; with none, reading record 0
  // below would be out of range.
  if (response.stat_record_size() != 1) {
    LOG(WARNING) << "Received " << response.stat_record_size() << " stat records for volume "
                 << volume_uuid_ << ".";
    // An empty record would show a file system of no size: the caller's
    // statfs fails instead.
    throw PosixErrorException("Received " + std::to_string(response.stat_record_size()) +
                                  " stat records for volume " + volume_uuid_,
                              EIO);
  }
  // A record that counts no bytes per block or a negative number of blocks
  // would show as a wrapped size: the caller's statfs fails, and nothing is
  // cached.
  const StatRecord& answered = response.stat_record(0);
  // A block size of 0 is refused as well as a negative one, while 0 blocks or 0 available blocks
  // is a valid answer, as on a full volume.
  if (answered.bsize() <= 0 || answered.blocks() < 0 || answered.bavail() < 0) {
    const std::string text = "statVolume answered block size " + std::to_string(answered.bsize()) +
                             ", " + std::to_string(answered.blocks()) + " blocks and " +
                             std::to_string(answered.bavail()) + " available for volume " + volume_uuid_;
    LOG(WARNING) << text;
    throw PosixErrorException(text, EIO);
  }
  // Must come before the swap: answered refers to the record inside the response, which the swap
  // exchanges for the empty one.
  metadata_cache_.UpdateCachedStatFs(answered);
  record.Swap(response.mutable_stat_record(0));
  return record;
}

void InodeOperations::Access(int64_t snapshot, file_id_t id, uint32_t flags) {
  RequireVolume();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const Caller caller = CurrentCaller();
  // A hit means the cache can already grant these flags to this user. Otherwise the service
  // decides, also when the cache merely knows nothing.
  if (metadata_cache_.CheckCachedAccess(snapshot, id, caller.user_name, flags)) {
    defs::cached_lookups.Increment();
    return;
  }
  const pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  pbrpc::AccessRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.Get());
  request.set_snapshot_version(snapshot);
  request.set_flags(flags);
  pbrpc::AccessResponse response;
  {
    defs::lookups.Increment();
    const LatencyHistogramMetric::ScopeTimer timer(&defs::read_latency);
    inode_call::Call(posix_service_, &pbrpc::PosixFileService::access, credentials, &request,
                     &response);
  }
  // Reached only when the call returned without throwing, so what is recorded is a granted check,
  // under the user name the service saw.
  metadata_cache_.RecordAccess(snapshot, id, credentials.username(), flags);
}

pbrpc::openResponse InodeOperations::CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                                  const pbrpc::UserCredentials& credentials) {
  RequireVolume();
  // Call takes a pointer to a request it may change, so it gets a copy and the caller's const
  // request stays as it was.
  pbrpc::CreateOrOpenRequest sent = request;
  pbrpc::openResponse response;
  defs::lookups.Increment();
  const LatencyHistogramMetric::ScopeTimer timer(&defs::read_latency);
  inode_call::Call(posix_service_, &pbrpc::PosixFileService::createOrOpen, credentials, &sent,
                   &response);
  return response;
}

void InodeOperations::UpdateStatFromOSDWriteResponse(file_id_t id,
                                                     const pbrpc::OSDWriteResponse& response,
                                                     int64_t write_time_ns) {
  // The fixed 0 is the snapshot argument: entries cached under other snapshots are not addressed
  // by a write.
  metadata_cache_.UpdateStatFromOSDWriteResponse(0, id, response, write_time_ns);
}

// ---------------------------------------------------------------------------
// Snapshots and forwarders

void InodeOperations::UpdateSnapshotDirectoryId(file_id_t id) {
  // The exchange stores the new id and returns the old one in a single step, so two threads cannot
  // both miss a change. 0 means none was known yet; a differing id is logged, and the new one is
  // kept.
  const int64_t previous = snapshot_directory_id_.exchange(id.Get());
  if (previous != 0 && previous != id.Get()) {
    LOG(WARNING) << "Snapshot directory ID has changed in volume " << volume_uuid_ << " from "
                 << file_id_t(previous) << " to " << id << ". That is odd.";
  }
}

void InodeOperations::AbsorbNewSnapshot(file_id_t old_id, const pbrpc::Stat& new_stat) {
  // A new snapshot must have given the file a new id. Absorbing a file into itself would link a
  // version to itself as its own successor, so equal ids end the process.
  CHECK(file_id_t(new_stat.file_id()) != old_id) << "file_id_t(stat.file_id()) != old_file_id";
  metadata_cache_.AbsorbNewSnapshot(0, old_id, new_stat);
}

void InodeOperations::ApplyCacheConfiguration(
    const pbrpc::FileMetadataCacheConfiguration& configuration) {
  metadata_cache_.ApplyConfiguration(configuration);
}

void InodeOperations::ApplySecurityConfiguration(
    const pbrpc::VolumeSecurityConfiguration& configuration) {
  // The same name cache serves CurrentCaller and CallerCredentials, so the configuration bears on
  // both cache lookups and the credentials sent.
  name_cache_.SetVolumeSecurityConfiguration(configuration);
}

CachedPath InodeOperations::GetCachedPath(int64_t snapshot, file_id_t id) {
  return metadata_cache_.GetCachedPath(snapshot, id);
}

// Drops the entry under snapshot 0 only, the same one that UpdateStatFromOSDWriteResponse updates.
void InodeOperations::InvalidateCachedFile(file_id_t id) { metadata_cache_.InvalidateEntry(0, id); }

void InodeOperations::ClearNextVersion(file_id_t id) { metadata_cache_.ForgetNextVersion(id); }

}  // namespace velmora
