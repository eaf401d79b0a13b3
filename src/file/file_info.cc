/*
 * Implements the open, flush and close sequences of one file around a single weakly held data
 * object. Opens run under mutex_: they first wait out a release in progress, then join the live
 * data object or build, lock, open and publish a new one. When the last reference goes, the custom
 * deleter stops renewals and locks and writes the final size into the stored open response, from
 * which a later open can rebuild the object. Flushes run directly or are handed to the volume,
 * with a pending counter, an in-flight flag and a failed flag deciding whether another pass is
 * due.
 */
#include "file/file_info.h"

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/global_file_id.h"
#include "cache/file_size_holder.h"
#include "file/file_definitions.h"
#include "file/file_handle.h"
#include "file/file_io_factory.h"
#include "file/volume_handle_interface.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/secret_fields.h"
#include "schemas/file_size_record.h"
#include "data/STORAGESERVICE.pb.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"
#include "util/trace.h"

namespace velmora {

namespace {

// Steady time does not jump with the wall clock, so the difference of two readings is a true idle
// period in seconds. It is no date and must not be mixed with file times.
int64_t FileInfoNowS() { return GetClock()->GetSteadyCoarseTimeS(); }

// Returns a reference, either into `open_response` or to the static default instance, so the
// result must not outlive the response. With the default instance the has_ tests of the callers
// are false, which spares them a separate case for a missing policy.
const pbrpc::IoPolicy& EffectiveIoPolicy(const pbrpc::openResponse& open_response) {
  return open_response.has_effective_io_policy() ? open_response.effective_io_policy()
                                                 : pbrpc::IoPolicy::default_instance();
}

// Older metadata services send only the obsolete flag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool ObsoleteInteractiveMode(const pbrpc::IoPolicy& policy) {
  return policy.has_obsolete_interactive_mode() && policy.obsolete_interactive_mode();
}
#pragma GCC diagnostic pop

bool LockScopeIsClient(const pbrpc::IoPolicy& policy) {
  return policy.has_lock_scope() && policy.lock_scope() == pbrpc::IoPolicy::CLIENT;
}

}  // namespace

// Members are initialised in the order the header declares them, not in the order of this list.
// credentials_holder_ comes before renewal_callback_ there, so it receives `renewal_callback`
// before the last initialiser moves it away. Keep that order when adding or moving members.
FileInfo::FileInfo(VolumeHandleInterface* volume_handle, pbrpc::MRCService* mrc_service,
                   OsdClientFactory* osd_client_factory, DeleteFileLimiter* delete_limiter,
                   const std::string& global_file_id, const std::string& file_name, file_id_t parent_id,
                   const std::string& client_uuid, const std::string& path,
                   CredentialsHolder::TriggerNewCallback renewal_callback,
                   std::shared_ptr<OpenFileInfo> open_file_info, FileSizeUpdater::SizeCallback size_callback,
                   bool no_data_access, bool no_atime_update, HardLinkCallback hard_link_callback)
    : lock_manager_(client_uuid, global_file_id),
      volume_handle_(volume_handle),
      mrc_service_(mrc_service),
      osd_client_factory_(osd_client_factory),
      delete_limiter_(delete_limiter),
      file_id_(global_file_id),
      client_uuid_(client_uuid),
      credentials_holder_(renewal_callback),
      file_size_updater_(std::make_shared<FileSizeUpdater>(mrc_service, std::move(size_callback))),
      open_file_info_(std::move(open_file_info)),
      last_use_s_(FileInfoNowS()),
      path_(path),
      parent_id_(parent_id),
      numeric_file_id_(ParseGlobalFileId(global_file_id)),
      file_name_(file_name),
      no_data_access_(no_data_access),
      no_atime_update_(no_atime_update),
      renewal_callback_(std::move(renewal_callback)) {
  // The context carries plain pointers to this object and its members. They stay valid only as
  // long as this object does, which is why the destructor insists that no data object is left.
  factory_context_.volume_handle = volume_handle_;
  factory_context_.file_info = this;
  factory_context_.mrc_service = mrc_service_;
  factory_context_.osd_client_factory = osd_client_factory_;
  factory_context_.credentials = &credentials_holder_;
  factory_context_.file_size_updater = file_size_updater_.get();
  factory_context_.lock_manager = &lock_manager_;
  factory_context_.delete_limiter = delete_limiter_;
  factory_context_.hard_link_callback = std::move(hard_link_callback);
  factory_context_.no_data_access = no_data_access_;
  file_definitions::current_open_files.Increment();
  file_size_updater_->SetCredentialsUpdater(&credentials_holder_);
}

FileInfo::~FileInfo() {
  file_definitions::current_open_files.DecrementBy(1);
  {
    // The answer kept for reopens holds the segment keys.
    MutexLock lock(&mutex_);
    if (last_open_response_ != nullptr) rpc::WipeSecrets(last_open_response_.get());
  }
  MutexLock lock(&file_io_state_mutex_);
  CHECK(file_io_.expired()) << GetGlobalFileIdUnlocked();
}

// ---------------------------------------------------------------------------
// Data objects

std::shared_ptr<FileIO> FileInfo::GetFileIO() {
  // Promotes the weak pointer without waiting. Null means either that there is no data object or
  // that its last reference is gone and ReleaseFileIO has not finished; file_io_alive_ tells the
  // two apart.
  MutexLock lock(&file_io_state_mutex_);
  return file_io_.lock();
}

// Three outcomes: a live object is returned; an expired one with file_io_alive_ still true is
// being released, so the loop waits; with the flag false there is none and the caller may build
// one. The release needs mutex_, which the wait gives up. A null result holds only while the
// caller keeps mutex_.
std::shared_ptr<FileIO> FileInfo::WaitForFileIOUnmutexed(MutexLock* lock) {
  for (;;) {
    std::shared_ptr<FileIO> file_io = GetFileIO();
    if (file_io != nullptr) return file_io;
    if (!file_io_alive_.load()) return nullptr;
    file_io_released_.Wait(lock);
  }
}

// The first check avoids mutex_ in the common cases, a live object or none at all. Only a release
// in progress takes the slow path, which must not be entered by a thread that already holds
// mutex_.
std::shared_ptr<FileIO> FileInfo::GetFileIOWaitingForClose() {
  std::shared_ptr<FileIO> file_io = GetFileIO();
  if (file_io != nullptr || !file_io_alive_.load()) return file_io;
  MutexLock lock(&mutex_);
  return WaitForFileIOUnmutexed(&lock);
}

std::shared_ptr<FileIO> FileInfo::MakeFileIO(const pbrpc::openResponse& open_response, bool direct_io_requested,
                                             FileSizeValidationMode size_validation_mode,
                                             const PagecacheStoreCallback& pagecache_store_cb) {
  std::unique_ptr<FileIO> made =
      CreateFileIO(factory_context_, open_response, direct_io_requested, size_validation_mode, pagecache_store_cb);
  // The deleter holds no reference to this state: the volume keeps it alive
  // while any handle, and so any data object, exists.
  std::shared_ptr<FileIO> file_io(made.release(), [this](FileIO* object) { ReleaseFileIO(object); });
  // The listener lives in the credentials holder, which outlasts the data object. A strong
  // reference here would keep the object alive for good and its deleter would never run, so the
  // layout change locks the weak pointer and is dropped when the object is gone.
  std::weak_ptr<FileIO> weak = file_io;
  credentials_holder_.SetLayoutListener([weak](const pbrpc::FileLayout& layout) {
    if (std::shared_ptr<FileIO> alive = weak.lock()) alive->Reconfigure(layout);
  });
  return file_io;
}

void FileInfo::PublishFileIO(const std::shared_ptr<FileIO>& file_io, bool notify) {
  // Flag and pointer change together under the state mutex. From here on an expired pointer with
  // the flag set means a release in progress, and the flag stays set until ReleaseFileIO clears
  // it.
  MutexLock lock(&file_io_state_mutex_);
  file_io_alive_.store(true);
  file_io_ = file_io;
  if (notify) file_io_released_.NotifyAll();
}

// Must come before TakeImplicitOpenLock, whose lock request goes through the lock manager that
// gets its client here. The client is obtained from the data object, so it is set anew for each
// one built.
void FileInfo::SetLockClient(FileIO* file_io, bool client_local) {
  lock_manager_.SetClient(file_io->GetLockingOsdClient(), client_local);
  lock_manager_.SetOpenFileInfo(open_file_info_);
}

void FileInfo::ReleaseFileIO(FileIO* file_io) {
  // Takes ownership first, so the object is destroyed on each way out of this function. mutex_ is
  // locked afterwards, so a thread that drops the last reference while holding mutex_ would block
  // on itself.
  std::unique_ptr<FileIO> owned(file_io);
  last_use_s_.store(FileInfoNowS());
  MutexLock lock(&mutex_);
  credentials_holder_.StopRenewals();
  credentials_holder_.SetLayoutListener(nullptr);
  try {
    owned->DropCachesAndKeys();
    // Null when the first open failed before its response was stored. Otherwise the size and
    // truncate epoch reached locally replace those of the open, so a rebuild from the stored state
    // does not start from an old size. For example, a file opened at 0 bytes and grown to 4096 is
    // stored as 4096.
    if (last_open_response_ != nullptr) {
      const FileSizeRecord record = owned->GetFileSizeRecord();
      pbrpc::Stat* stat = last_open_response_->mutable_stat();
      stat->mutable_posix_attrs()->set_size(record.logical_size_in_bytes());
      stat->mutable_system_attrs()->set_truncate_epoch(record.truncate_epoch());
    }
  } catch (const VelmoraException& e) {
    // A deleter must not throw; the data object goes regardless.
    LOG(WARNING) << "Failed to release the data of " << GetGlobalFileIdUnlocked() << ": " << e.what();
  }
  // Runs before the data object is destroyed, because the lock manager works with the client
  // obtained from that object.
  lock_manager_.StopAndReleaseAllLocks();
  {
    MutexLock state_lock(&file_io_state_mutex_);
    file_io_alive_.store(false);
    file_io_released_.NotifyAll();
  }
  // Destroys the object while mutex_ is still held. A waiter woken above cannot return from its
  // wait before that, so an open never builds a new data object beside the old one.
  owned.reset();
}

// ---------------------------------------------------------------------------
// Opens

FileHandle* FileInfo::CreateFileHandle(const pbrpc::openResponse& open_response, int32_t flags,
                                       bool direct_io_requested, FileSizeValidationMode size_validation_mode,
                                       const pbrpc::UserCredentials& credentials, bool may_retry_open,
                                       bool pre_open, const std::function<void()>& prefetch_callback,
                                       const PagecacheStoreCallback& pagecache_store_cb) {
  const pbrpc::IoPolicy& io_policy = EffectiveIoPolicy(open_response);
  if (open_file_info_ != nullptr) open_file_info_->SetIoPolicyText(io_policy, flags);
  // Released after mutex_, so that a release it causes can take mutex_.
  std::shared_ptr<FileIO> file_io;
  // Owned until the end, so that a throw in one of the steps after its creation deletes the
  // handle. By then mutex_ is already unlocked, since the lock belongs to the inner block.
  std::unique_ptr<FileHandle> handle;
  {
    MutexLock lock(&mutex_);
    file_io = WaitForFileIOUnmutexed(&lock);
    if (file_io != nullptr) {
      // When the holder declines the new capability, the data object is not opened again, but the
      // caller still gets a handle on it.
      if (credentials_holder_.UpdateFromReopenResponse(open_response)) {
        file_io->Open(flags, open_response, may_retry_open, open_file_info_, pre_open, prefetch_callback);
      }
    } else {
      // The credentials go in before the data object is built, because the factory context hands
      // it this very holder. Publishing comes last: if the lock or the open throws, no other
      // thread has seen the object and the local reference releases it after mutex_.
      credentials_holder_.SetOpenFileInfo(open_file_info_);
      credentials_holder_.UpdateFromOpenResponse(open_response);
      file_io = MakeFileIO(open_response, direct_io_requested, size_validation_mode, pagecache_store_cb);
      SetLockClient(file_io.get(), file_io->IsExternalFile() || LockScopeIsClient(io_policy));
      TakeImplicitOpenLock(open_response);
      file_io->Open(flags, open_response, may_retry_open, open_file_info_, pre_open, prefetch_callback);
      if (defer_writeback_s_.load() > 0) file_io->ClearCacheOpenFlag();
      was_opened_.store(true);
      // An explicit retry mode wins over the obsolete flag. With neither, the earlier value stays,
      // kUndefined at first. A repeated open that joins a live data object does not come here and
      // leaves the mode alone.
      if (io_policy.has_rpc_retry_mode()) {
        rpc_retry_mode_.store(RpcRetryModeFromProto(io_policy.rpc_retry_mode()));
      } else if (ObsoleteInteractiveMode(io_policy)) {
        LOG(INFO) << "Setting rpc_retry_mode to interactive from OBSOLETE interactive_mode flag.";
        rpc_retry_mode_.store(kInteractive);
      }
      PublishFileIO(file_io, true);
    }
    if (pre_open) {
      // This strong reference is what keeps a pre-opened object alive, as no handle exists yet.
      // The next normal open drops it, or CloseFileInfo does.
      preopened_file_io_ = file_io;
    } else {
      // Does not drop the last reference under mutex_: `file_io` still holds the object, which the
      // pre-open reference kept alive for the wait above to find.
      preopened_file_io_.reset();
      handle = std::make_unique<FileHandleImplementation>(flags, shared_from_this(), file_io, &lock_manager_,
                                                          open_file_info_);
    }
    // Must precede the assignment of last_open_response_, since it compares the new access mode
    // with that of the previous response. Swapped, the response would be compared with itself and
    // the credentials replaced on each open.
    RecordLastOpenCredentials(credentials, open_response);
    if (last_open_response_ == nullptr) last_open_response_ = std::make_unique<pbrpc::openResponse>();
    rpc::AssignWipingSecrets(last_open_response_.get(), open_response);
    // A new entry starts at 0, which is also the value of a read-only open. That the user has an
    // entry, not its value, therefore shows that the user opened the file.
    open_modes_by_user_[credentials.username()] |= flags & 3;
    defer_writeback_s_.store(io_policy.defer_writeback_after_close_up_to_s());
    defer_close_s_.store(io_policy.defer_close_up_to_s());
  }
  return handle.release();
}

void FileInfo::RecordLastOpenCredentials(const pbrpc::UserCredentials& credentials,
                                         const pbrpc::openResponse& open_response) {
  MutexLock lock(&credentials_mutex_);
  if (open_response.has_stat() && open_response.stat().has_snapshot_version()) {
    last_snapshot_version_ = open_response.stat().snapshot_version();
  }
  if (last_open_credentials_ == nullptr) last_open_credentials_ = std::make_unique<pbrpc::UserCredentials>();
  // Credentials are replaced when the new access mode ranks at least as high as the previous
  // response's. The snapshot version above is taken from each response that carries one, whatever
  // its mode.
  if (last_open_response_ == nullptr ||
      CompareAccessModes(open_response.file_storage_descriptor().access_capability(),
                         last_open_response_->file_storage_descriptor().access_capability()) >= 0) {
    last_open_credentials_->CopyFrom(credentials);
  }
}

FileHandle* FileInfo::MaybeCreateFileHandleFromOpenState(const std::string& user_name, int32_t flags,
                                                         bool no_handle,
                                                         const PagecacheStoreCallback& pagecache_store_cb,
                                                         bool force) {
  std::shared_ptr<FileIO> file_io;
  std::unique_ptr<FileHandle> handle;
  {
    MutexLock lock(&mutex_);
    if (last_open_response_ == nullptr) return nullptr;
    const auto user = open_modes_by_user_.find(user_name);
    std::shared_ptr<FileInfo> self = shared_from_this();
    // The count includes the local `self`, so 2 means that reference and the volume's own. Each
    // handle adds one: with a single open handle the count is 3, and the call returns null unless
    // forced.
    if (user == open_modes_by_user_.end() || (!force && self.use_count() != 2)) return nullptr;
    // The low two bits are the access mode: 0 read, 1 write, 2 read-write. A stored 2 serves each
    // request, other values need an exact match. With 0 stored and 1 requested the entry is
    // erased, and the user needs a real open before this path works again.
    const int32_t requested = flags & 3;
    if (requested != user->second && user->second != 2) {
      open_modes_by_user_.erase(user);
      return nullptr;
    }
    file_io = WaitForFileIOUnmutexed(&lock);
    if (file_io == nullptr) {
      file_definitions::reopen_lazily_closed_file.Increment();
      const auto& descriptor = last_open_response_->file_storage_descriptor();
      // Gives the holder the stored capability and layout before the rebuild, as the open path
      // does with a fresh response; the release of the former data object had stopped the
      // renewals.
      credentials_holder_.SetCapabilityAndLayout(descriptor.access_capability(), descriptor.file_layout());
      file_io = MakeFileIO(*last_open_response_, (flags & pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT) != 0,
                           FileSizeValidationMode::kRestoredOpenState, pagecache_store_cb);
      // The stored answer may stem from the open that created the file. This one creates nothing,
      // so the flag is cleared before the data object is opened with the response.
      last_open_response_->set_file_was_created(false);
      SetLockClient(file_io.get(), LockScopeIsClient(EffectiveIoPolicy(*last_open_response_)));
      TakeImplicitOpenLock(*last_open_response_);
      FileSizeRecord record;
      // The stat holds the size and truncate epoch that ReleaseFileIO wrote back, so the rebuilt
      // object starts from the last size known here without asking the metadata service.
      schemas::FileSizeRecordFromStat(last_open_response_->stat(), &record);
      file_io->OpenWithFileSizeRecord(flags, *last_open_response_, record, open_file_info_);
      PublishFileIO(file_io, false);
    }
    last_use_s_.store(FileInfoNowS());
    if (!no_handle) {
      handle = std::make_unique<FileHandleImplementation>(flags, std::move(self), file_io, &lock_manager_,
                                                          open_file_info_);
    }
  }
  return handle.release();
}

// Only the two whole-file modes take a lock; a policy without a mode, or with another one, leaves
// the file unlocked. The mode also decides whether the request waits. A failure to lock propagates
// and fails the open, since this runs before the data object is published.
void FileInfo::TakeImplicitOpenLock(const pbrpc::openResponse& open_response) {
  const pbrpc::IoPolicy& io_policy = EffectiveIoPolicy(open_response);
  if (!io_policy.has_implicit_locking_mode()) return;
  const auto mode = io_policy.implicit_locking_mode();
  if (mode != pbrpc::FILE_NON_BLOCKING && mode != pbrpc::FILE_BLOCKING) return;
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::setlock_latency);
  lock_manager_.ImplicitLock(0, 0, true, mode == pbrpc::FILE_BLOCKING);
}

FileHandle* FileInfo::DuplicateFileHandle(const FileHandle& existing) {
  // `existing` must still be open: its reference keeps the data object alive, and without one the
  // check below is fatal.
  std::shared_ptr<FileIO> file_io = GetFileIOWaitingForClose();
  CHECK(file_io != nullptr) << "file_io";
  const auto& implementation = static_cast<const FileHandleImplementation&>(existing);
  return new FileHandleImplementation(implementation.open_flags(), shared_from_this(), std::move(file_io),
                                      &lock_manager_, open_file_info_);
}

// ---------------------------------------------------------------------------
// Flushes and the deferred write-back

void FileInfo::FlushFileIO(FileIO* file_io, bool wait_for_size_update) {
  // Cleared before the flush, not after: a flush request that arrives while this one runs is then
  // still counted and not lost.
  pending_flushes_.store(0);
  file_io->Flush(wait_for_size_update);
}

std::string FileInfo::TakeDeferredWritebackError() {
  std::string error;
  MutexLock lock(&deferred_error_mutex_);
  // The swap under the lock hands the text to exactly one caller; a concurrent one gets an empty
  // string and reports nothing.
  error.swap(deferred_writeback_error_);
  return error;
}

void FileInfo::ReportDeferredWritebackFailure() {
  const std::string error = TakeDeferredWritebackError();
  if (!error.empty()) throw PosixErrorException("Failed to write back " + GetGlobalFileId() + ": " + error, EIO);
}

void FileInfo::RunReportingDeferredWritebackFailure(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const VelmoraException&) {
    // This failure tells the caller that data was lost; the stored one is
    // not reported again by a later call.
    const std::string error = TakeDeferredWritebackError();
    if (!error.empty()) LOG(INFO) << "Failed to write back " << GetGlobalFileId() << " before: " << error;
    throw;
  }
  ReportDeferredWritebackFailure();
}

void FileInfo::Flush(bool wait_for_size_update) {
  std::shared_ptr<FileIO> file_io = GetFileIOWaitingForClose();
  if (file_io == nullptr) {
    ReportDeferredWritebackFailure();
    return;
  }
  // Deferral needs a period of at least 1 second and no earlier failure. Once
  // deferred_writeback_failed_ is set nothing here clears it, so the file stays with direct
  // flushes.
  if (defer_writeback_s_.load() < 1 || deferred_writeback_failed_.load()) {
    RunReportingDeferredWritebackFailure([&] { FlushFileIO(file_io.get(), wait_for_size_update); });
    return;
  }
  // Counted before scheduling, so a pass already in flight sees the request when it ends and runs
  // again, even if the volume schedules nothing new.
  pending_flushes_.fetch_add(1);
  volume_handle_->MaybeScheduleAsyncFlush(shared_from_this(), file_io);
  // A write-back in flight may have failed since the check above: then no
  // pass was registered for this flush, which runs at once like every one
  // after a failure, and reports it.
  if (deferred_writeback_failed_.load()) {
    RunReportingDeferredWritebackFailure([&] { FlushFileIO(file_io.get(), wait_for_size_update); });
  }
}

bool FileInfo::RegisterDeferredWritebackInFlight() {
  // After a failed write-back nothing is deferred any more (its failing
  // pass may end while a flush that had not seen it asks for one).
  if (deferred_writeback_failed_.load()) return false;
  // The exchange lets one of several concurrent callers win: the first finds false and gets true
  // back, the others find true and get false. The winner owes an AsyncFlush, which clears the flag
  // again.
  return !deferred_writeback_in_flight_.exchange(true);
}

void FileInfo::AsyncFlush(const std::shared_ptr<FileIO>& file_io, int64_t bytes, int64_t key) {
  for (;;) {
    // The caller must have won RegisterDeferredWritebackInFlight. A repeated pass satisfies this
    // too, because the loop condition below registers anew before going round.
    CHECK(deferred_writeback_in_flight_.load()) << "deferred_writeback_in_flight_ == true";
    file_definitions::deferred_writeback.Increment();
    pending_flushes_.store(0);
    if (file_io == nullptr) {
      deferred_writeback_in_flight_.store(false);
      // Called once on each way out with the `bytes` and `key` of this task, and not between
      // repeated passes, so the volume sees one task end however many passes ran.
      volume_handle_->AsyncFlushFinished(bytes, key);
      return;
    }
    try {
      file_io->Flush(true);
    } catch (const VelmoraException& e) {
      LOG(WARNING) << "Failed to write back " << GetGlobalFileId() << ": " << e.what();
      {
        MutexLock lock(&deferred_error_mutex_);
        // The first failure is kept while it waits to be reported. The text is stored before the
        // failed flag goes up, so a flush that sees the flag finds the text.
        if (deferred_writeback_error_.empty()) deferred_writeback_error_ = e.what();
      }
      // Later flushes are synchronous.  The flushes (and the close) that
      // came during this pass were promised a write-back of what they
      // wrote: one more pass takes it, its failure kept like this one's.
      deferred_writeback_failed_.store(true);
      if (pending_flushes_.exchange(0) > 0) FlushAfterFailedWriteback(file_io.get());
      deferred_writeback_in_flight_.store(false);
      volume_handle_->AsyncFlushFinished(bytes, key);
      return;
    }
    // Cleared before the counter is read, the mirror image of FlushForClose, which counts and then
    // reads the flag. Either the close finds the flag down and flushes itself, or its count is
    // seen here. If another thread registers first, its task takes over and this one ends.
    deferred_writeback_in_flight_.store(false);
    if (pending_flushes_.load() == 0 || deferred_writeback_failed_.load() || !RegisterDeferredWritebackInFlight()) {
      volume_handle_->AsyncFlushFinished(bytes, key);
      return;
    }
  }
}

void FileInfo::FlushAfterFailedWriteback(FileIO* file_io) {
  file_definitions::deferred_writeback.Increment();
  try {
    file_io->Flush(true);
  } catch (const VelmoraException& e) {
    LOG(WARNING) << "Failed to write back " << GetGlobalFileId() << " again: " << e.what();
  }
}

void FileInfo::FlushForClose() {
  // Counted before the in-flight flag is read: a deferred write-back that
  // is still running then sees it when its pass ends and runs once more,
  // so the data this close leaves is never left behind by a pass that
  // started before it was written.
  pending_flushes_.fetch_add(1);
  if (deferred_writeback_in_flight_.load()) return;
  // The closing handle must still hold the data object at this point, otherwise the check is
  // fatal.
  std::shared_ptr<FileIO> file_io = GetFileIOWaitingForClose();
  CHECK(file_io != nullptr) << "file_io";
  FlushFileIO(file_io.get(), true);
}

void FileInfo::FlushBeforeVolumeClose() {
  {
    MutexLock lock(&mutex_);
    // The temporary shared pointer and the volume's own make 2; a higher count means that a handle
    // or a task still uses the file.
    if (shared_from_this().use_count() > 2) {
      LOG(WARNING) << "Flushing file " << file_name_ << " now which is still in use, "
                   << "because the file is forcefully closed. "
                   << "The volume probably closes now.";
    }
  }
  std::shared_ptr<FileIO> file_io = GetFileIOWaitingForClose();
  pending_flushes_.store(0);
  if (file_io != nullptr) file_io->Flush(false);
}

bool FileInfo::IsIdleLongerThan(int64_t seconds) {
  // A file with a write-back running must not be closed, and one whose write-back failed never
  // counts as idle, since the failed flag stays set.
  if (deferred_writeback_in_flight_.load() || deferred_writeback_failed_.load()) return false;
  const int64_t idle = FileInfoNowS() - last_use_s_.load();
  const int64_t defer_close_s = defer_close_s_.load();
  // The file's own deferral replaces the caller's limit. With defer_close_s_ at 60 and `seconds`
  // at 10, a file idle for 60 seconds is kept and one idle for 61 is not; with 0 the limit of 10
  // applies.
  return defer_close_s > 0 ? idle > defer_close_s : idle > seconds;
}

// ---------------------------------------------------------------------------
// Close

void FileInfo::CloseFileInfo() {
  TraceSpan span("FileInfo::CloseFileInfo::begin", "FileInfo::CloseFileInfo::end");
  span.Annotate("Timers cancelled", "");
  try {
    lock_manager_.StopAndReleaseAllLocks();
    lock_manager_.LogRemainingLocks();
  } catch (const VelmoraException& e) {
    LOG(INFO) << "Failed to release the locks of " << GetGlobalFileId() << " on close: " << e.what();
  }
  std::shared_ptr<FileIO> preopened;
  {
    MutexLock lock(&mutex_);
    // Swapped out and dropped after mutex_ is released: this may be the last reference, and its
    // deleter ReleaseFileIO takes mutex_ itself.
    preopened.swap(preopened_file_io_);
  }
  preopened.reset();
  file_size_updater_->Close();
  {
    MutexLock state_lock(&file_io_state_mutex_);
    CHECK(file_io_.use_count() <= 1) << "file_io_.use_count() <= 1: " << GetGlobalFileIdUnlocked();
    file_io_.reset();
  }
  span.Annotate("Locks released", "");
  MutexLock lock(&mutex_);
  // The action runs with mutex_ held, so it must not call operations of this object that take
  // mutex_. A VelmoraException is logged only, and the close still completes.
  if (delete_on_close_) {
    try {
      delete_on_close_();
    } catch (const VelmoraException& e) {
      LOG(INFO) << "Failed to delete " << GetGlobalFileIdUnlocked() << " on close: " << e.what()
                << ". A cleanup task will remove the data";
    }
  }
}

// ---------------------------------------------------------------------------
// The rest

bool FileInfo::ReplaceCredentialsFromOpenResponse(const pbrpc::openResponse& open_response) {
  return credentials_holder_.ReplaceFromReopenResponse(open_response);
}

std::string FileInfo::GetGlobalFileId() {
  MutexLock lock(&names_mutex_);
  return file_id_;
}

void FileInfo::GetFileAccessCapability(pbrpc::FileAccessCapability* capability) {
  credentials_holder_.GetFileAccessCapability(capability);
}

void FileInfo::StopCredentialsRenewal() { credentials_holder_.DisableRenewal(); }

int64_t FileInfo::GetOpenFileSize() {
  std::shared_ptr<FileIO> file_io = GetFileIO();
  // Does not wait for a release, so 0 can mean an empty file or no data object.
  return file_io == nullptr ? 0 : file_io->GetFileSizeRecord().logical_size_in_bytes();
}

void FileInfo::TruncateAtOSD(int64_t truncate_epoch, int64_t new_size) {
  // The caller must keep the data object alive, for instance through a handle; a truncate without
  // one is fatal.
  std::shared_ptr<FileIO> file_io = GetFileIOWaitingForClose();
  CHECK(file_io != nullptr) << "file_io";
  file_io->Truncate(new_size, truncate_epoch);
}

void FileInfo::Reconfigure(const pbrpc::openResponse& open_response) {
  CHECK(open_response.has_file_storage_descriptor()) << "open_response.has_file_storage_descriptor()";
  {
    // names_mutex_ is released before mutex_ is taken, which keeps it a leaf. Only the global id
    // changes: file_id() follows it, while GetNumericFileId() keeps the number parsed at
    // construction.
    MutexLock lock(&names_mutex_);
    const std::string old_file_id = file_id_;
    file_id_ = open_response.file_storage_descriptor().access_capability().global_file_id();
    CHECK(file_id_ != old_file_id) << "file_id_ != old_file_id: " << old_file_id;
  }
  MutexLock lock(&mutex_);
  if (last_open_response_ == nullptr) last_open_response_ = std::make_unique<pbrpc::openResponse>();
  rpc::AssignWipingSecrets(last_open_response_.get(), open_response);
  // The snapshotted file already gave the holder the new credentials and
  // reset the size updater before it built the new data object (whose
  // first writes the updater must keep); this only repeats the former.
  credentials_holder_.ResetFromOpenResponse(open_response);
}

std::pair<pbrpc::UserCredentials, int64_t> FileInfo::GetLastSuccessfulOpenParameters() {
  MutexLock lock(&credentials_mutex_);
  if (!was_opened_.load()) return {pbrpc::UserCredentials(), 0};
  CHECK(last_open_credentials_ != nullptr) << "last_open_credentials_";
  return {*last_open_credentials_, last_snapshot_version_};
}

void FileInfo::GetLocalFileSize(pbrpc::OSDWriteResponse* size, int64_t* mtime_ns, bool skip_storage_poll) {
  std::shared_ptr<FileIO> file_io = was_opened_.load() ? GetFileIO() : nullptr;
  if (file_io == nullptr) {
    size->Clear();
    *mtime_ns = 0;
    return;
  }
  try {
    // Polling can fail; the handler then clears both outputs, so the caller gets no half-filled
    // answer.
    if (!skip_storage_poll) file_io->PollFileSizeFromStorage();
    pbrpc::OSDWriteResponse known;
    FileSizeRecordToOSDWriteResponse(file_io->GetFileSizeRecord(), &known);
    // Merging leaves fields that the caller had already set and the size record does not carry.
    size->MergeFrom(known);
    *mtime_ns = file_size_updater_->GetMtime();
  } catch (const std::exception& e) {
    LOG(WARNING) << "Could not take the local size of " << GetGlobalFileId() << ": " << e.what();
    size->Clear();
    *mtime_ns = 0;
  }
}

void FileInfo::SetModificationTime(int64_t mtime_ns) {
  // Without a live data object the time is dropped silently.
  if (std::shared_ptr<FileIO> file_io = GetFileIO()) file_io->SetModificationTime(mtime_ns);
}

void FileInfo::MaybeSendFileSizeUpdate() {
  std::shared_ptr<FileIO> file_io = GetFileIO();
  // External and erasure-coded files send no size from here, and neither does a file without a
  // data object.
  if (file_io == nullptr || file_io->IsExternalFile() || file_io->IsErasureCoded()) return;
  file_size_updater_->SendUpdate(false, false);
}

void FileInfo::SetDeleteOnClose(std::function<void()> action) {
  std::function<void()> previous;
  {
    MutexLock lock(&mutex_);
    // The old action ends up in `previous`, which is destroyed after mutex_ is released, so
    // destructors of what it captured do not run under the lock.
    previous.swap(delete_on_close_);
    delete_on_close_ = std::move(action);
  }
}

std::string FileInfo::GetPath() {
  MutexLock lock(&names_mutex_);
  return path_;
}

void FileInfo::RenamePath(const std::string& old_path, const std::string& new_path) {
  MutexLock lock(&names_mutex_);
  if (path_ == old_path) path_ = new_path;
}

void FileInfo::ClearPath() {
  MutexLock lock(&names_mutex_);
  path_.clear();
}

std::string FileInfo::GetFileName() {
  MutexLock lock(&names_mutex_);
  return file_name_;
}

int64_t FileInfo::GetNumericFileId() {
  MutexLock lock(&names_mutex_);
  return numeric_file_id_;
}

int64_t FileInfo::file_id() { return ParseGlobalFileId(GetGlobalFileId()); }

bool FileInfo::ForwardsFileNameAfterFsync() {
  MutexLock lock(&mutex_);
  if (last_open_response_ == nullptr) return true;
  const pbrpc::IoPolicy& io_policy = EffectiveIoPolicy(*last_open_response_);
  // Forwarding is the default: it applies without a stored response and without a configured
  // behaviour, and only an explicit other value turns it off.
  return !io_policy.has_fsync_behavior() || io_policy.fsync_behavior() == pbrpc::ENABLE_ALWAYS ||
         io_policy.fsync_behavior() == pbrpc::AS_REQUESTED;
}

void FileInfo::UpdateCapabilityAndLayout(const pbrpc::FileAccessCapability& capability,
                                         const pbrpc::FileLayout& layout, bool renewal_finished) {
  credentials_holder_.UpdateCapabilityAndLayout(capability, layout, renewal_finished);
}

void FileInfo::ReleaseCredentialsRenewal(bool renewal_finished) {
  if (renewal_finished) credentials_holder_.RenewalFinished();
}

void FileInfo::SetCredentialsRenewalFailed(int32_t error) { credentials_holder_.SetRenewalError(error); }

bool FileInfo::IsCredentialsRenewalStopped() {
  return credentials_holder_.HasPermanentError() || credentials_holder_.IsRenewalDisabled();
}

void FileInfo::TryReleaseAllLocks() {
  try {
    lock_manager_.ReleaseAllLocks(kInteractive);
  } catch (const VelmoraException& e) {
    LOG(INFO) << "Failed to release the locks of " << GetGlobalFileId() << ": " << e.what();
  }
}

}  // namespace velmora
