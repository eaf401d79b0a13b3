/*
 * Keeps one volume open: it hands out shared FileInfo objects from a table of open files, renews
 * their capabilities, follows the volume's configuration and limits deferred write-backs. An open
 * is served from a file already in the table or by building one; when the last reference goes, the
 * deleter leads back to CloseFile, which takes the file out of the table. The handle must be owned
 * by a shared_ptr before Start, since timers, file callbacks and deleters reach it through weak
 * pointers. Stop ends the background work and flushes files that are still open; the destructor
 * waits for whatever is in flight.
 */
#include "volume/volume_handle.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/function_ref.h"
#include "base/global_file_id.h"
#include "file/file_info.h"
#include "file/file_io.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "metadata/MRCMANAGEMENT.stub.h"
#include "options/options.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.stub.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "tasks/task_group.h"
#include "threads/concurrent_hashmap.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer.h"
#include "threads/timer_period.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_table_statuspage.h"
#include "volume/filename_prefetch_engine.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle_definitions.h"

namespace velmora {

namespace vdefs = volume_handle_definitions;

namespace {

// The uuid given to a handle that is built from ready-made services, whose constructor takes none.
constexpr char kUnitTestVolumeUuid[] = "unit test";
// Capabilities per renewal call of the periodic walk.
constexpr size_t kRenewalBatchSize = 1000;
// The last configuration answer before the first one.
constexpr int64_t kNoConfigurationYet = std::numeric_limits<int64_t>::min();

// The metadata stubs address the volume by its uuid, so "abc" becomes "volume:abc". The registry
// stub gets its own target instead.
std::string VolumeChannelTarget(const std::string& volume_uuid) { return "volume:" + volume_uuid; }

// A steady clock, because the start times of write-backs are subtracted from it: setting the
// system time must not change their ages.
int64_t VolumeNowMs() { return GetClock()->GetSteadyCoarseTimeMs(); }

// The process-wide pool of every volume's deferred write-backs.
Executor* DeferredWritebackPool() {
  // Built on the first call and shared from then on; the thread count is computed at that moment.
  // Each volume puts its own TaskGroup on top, so joining one volume's write-backs does not wait
  // for those of another.
  static ThreadPoolExecutor pool("deferred_writeback", PoolThreadCount(vdefs::async_flush_threads));
  return &pool;
}

// Owns every FileInfo the table hands out.  It reaches the volume only
// while the volume lives: a file whose last reference goes after its volume
// is closed without it.
struct FileInfoDeleter {
  // Weak, because the volume's table itself holds staged files: a strong pointer here would close
  // a cycle, and neither the volume nor the file would ever go.
  std::weak_ptr<VolumeHandle> volume;

  // Runs wherever the last reference happens to be dropped, also during stack unwinding. An
  // exception leaving it would end the process, so failures are logged and swallowed.
  void operator()(FileInfo* file) const noexcept {
    try {
      // The locked pointer keeps the volume alive until CloseFile has returned. CloseFile deletes
      // the file itself, so this branch must not reach the delete at the end.
      if (std::shared_ptr<VolumeHandle> handle = volume.lock()) {
        handle->CloseFile(file);
        return;
      }
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed to close an open file: " << e.what();
      return;
    } catch (...) {
      LOG(ERROR) << "Failed to close an open file: unknown exception";
      return;
    }
    // The volume is gone and with it the table, so there is nothing to remove the file from:
    // closing it and its status record is all that is left. The delete stands behind the handlers
    // so that it also happens after a failed close.
    try {
      const std::shared_ptr<OpenFileInfo> record = file->GetOpenFileInfo();
      file->CloseFileInfo();
      if (record != nullptr) record->Close();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed to close a file of a closed volume: " << e.what();
    } catch (...) {
      LOG(ERROR) << "Failed to close a file of a closed volume: unknown exception";
    }
    delete file;
  }
};

// The metadata service's deferral of a file's write-back, in milliseconds:
// a count of seconds beyond what milliseconds can hold waits as long as
// they can.
int64_t DeferralMs(int64_t seconds) {
  // The clamp has to come before the multiplication: 9,223,372,036,854,775 seconds is the largest
  // count whose thousandfold fits. A deferral of 5 gives 5000, a negative one gives 0.
  constexpr int64_t kLongestS = std::numeric_limits<int64_t>::max() / 1000;
  return std::clamp<int64_t>(seconds, 0, kLongestS) * 1000;
}

// What a write-back counts against the bytes limit: the file's size as the
// service reports it, bounded so that the sum of those in flight (each
// admitted below a limit of at most 2^31) cannot overflow.
int64_t DeferredWritebackBytes(int64_t logical_size) {
  // With write-backs in flight, another is admitted while their sum is below 2^31 at most, and it
  // adds no more than 2^60, which stays far below 2^63. A negative size counts as 0.
  return std::clamp<int64_t>(logical_size, 0, int64_t{1} << 60);
}

// Called anew for each scheduling, so the tunable is evaluated again before every run.
int64_t PeriodicTasksDelayMs() {
  return TimerPeriodFromSecondsMs(vdefs::periodic_volume_tasks_interval_s);
}

}  // namespace

// One effective-configuration request in flight.
struct VolumeHandle::ConfigurationCall {
  // The RPC layer is given pointers to all three members, so they have to live until the answer is
  // in. That is why the call is allocated on the heap and deleted by PeriodicUpdateFinished.
  RpcControl control;
  mrc::GetEffectiveVolumeConfigurationRequest request;
  mrc::GetEffectiveVolumeConfigurationResponse response;
};

// volume_uuid is copied into the delegated call and not moved: the channel targets in the same
// argument list read it too, and the order in which arguments are evaluated is not fixed.
// client_uuid and tenant_id are read once and can be moved.
VolumeHandle::VolumeHandle(ClientImplementation* client, std::string client_uuid,
                           RpcChannelFactory* channel_factory, std::string volume_uuid,
                           const Options* options, const std::string& registry_target,
                           std::string tenant_id, PrefetchIgnoreList* prefetch_ignore_list)
    : VolumeHandle(client, channel_factory, std::move(client_uuid), volume_uuid, std::move(tenant_id),
                   options,
                   Stubs{
                       .file = std::make_unique<pbrpc::MRCService>(
                           channel_factory->CreateChannel({VolumeChannelTarget(volume_uuid)})),
                       .posix = std::make_unique<pbrpc::PosixFileService>(
                           channel_factory->CreateChannel({VolumeChannelTarget(volume_uuid)})),
                       .management = std::make_unique<mrc::MrcManagement>(
                           channel_factory->CreateChannel({VolumeChannelTarget(volume_uuid)})),
                       .registry = std::make_unique<dir::VolumeRegistry>(
                           channel_factory->CreateChannel({registry_target})),
                       .osd_client_factory = std::make_unique<OsdClientFactory>(channel_factory),
                   },
                   prefetch_ignore_list) {}

// Leaves the management service and the OSD client factory null. PeriodicUpdate returns at once
// without a management service, so such a handle asks for no configuration.
VolumeHandle::VolumeHandle(ClientImplementation* client, RpcChannelFactory* channel_factory,
                           std::unique_ptr<pbrpc::MRCService> file_service,
                           std::unique_ptr<pbrpc::PosixFileService> posix_service,
                           std::unique_ptr<dir::VolumeRegistry> registry_service,
                           const Options* options, PrefetchIgnoreList* prefetch_ignore_list)
    : VolumeHandle(client, channel_factory, std::string(), kUnitTestVolumeUuid, std::string(), options,
                   Stubs{.file = std::move(file_service),
                         .posix = std::move(posix_service),
                         .registry = std::move(registry_service)},
                   prefetch_ignore_list) {}

// Both other constructors end here. It starts no timer and sends nothing: weak_from_this() yields
// an empty pointer until a shared_ptr owns the object, so everything that needs it waits for
// Start.
VolumeHandle::VolumeHandle(ClientImplementation* client, RpcChannelFactory* channel_factory,
                           std::string client_uuid, std::string volume_uuid, std::string tenant_id,
                           const Options* options, Stubs stubs,
                           PrefetchIgnoreList* prefetch_ignore_list)
    : client_(client),
      channel_factory_(channel_factory),
      client_uuid_(std::move(client_uuid)),
      volume_uuid_(std::move(volume_uuid)),
      tenant_id_(std::move(tenant_id)),
      options_(options),
      file_service_(std::move(stubs.file)),
      posix_service_(std::move(stubs.posix)),
      management_service_(std::move(stubs.management)),
      registry_service_(std::move(stubs.registry)),
      osd_client_factory_(std::move(stubs.osd_client_factory)),
      open_files_(DefaultConcurrentHashmapLocks(1024)),
      last_used_ms_(VolumeNowMs()),
      last_configuration_update_s_(kNoConfigurationYet),
      delete_limiter_(std::make_unique<DeleteFileLimiter>()),
      deferred_writebacks_(std::make_unique<TaskGroup>(DeferredWritebackPool(), nullptr)),
      prefetch_ignore_list_(prefetch_ignore_list) {}

// By now no weak pointer to the handle can be locked, so timers, file callbacks and deleters find
// it gone. The requests in flight hold a plain pointer instead and have to be waited for by count.
VolumeHandle::~VolumeHandle() {
  // Whoever still holds the operations (an open directory's handle) gets
  // an error from them from now on, not a volume that is gone.
  if (inode_operations_ != nullptr) inode_operations_->DetachVolume();
  // Staged files close here, while every member still exists; their
  // deleters no longer reach the handle.
  open_files_.TakeAllStaged().clear();
  // What is left belongs to holders elsewhere. Those files are not closed here but later, through
  // the deleter's branch for a volume that is gone.
  const int64_t open = open_files_.size();
  if (open != 0) {
    LOG(ERROR) << "Volume::~Volume(): The volume object will be deleted while there are " << open
               << " open FileHandles left.";
  }
  // A handle dropped without Stop may still have an answer in flight, which
  // refers to it.
  configuration_requests_in_flight_.WaitForNoReferences();
  renewals_in_flight_.WaitForNoReferences();
  deferred_writebacks_->Join();
}

// ---------------------------------------------------------------------------
// Life

void VolumeHandle::Start(const std::string& volume_name) {
  // A second Start would replace the operations and timers that others already use, so it ends the
  // process.
  CHECK(inode_operations_ == nullptr) << "!inode_operations_: Volume already started " << volume_uuid_;
  // The operations get a plain pointer to the handle and may be shared beyond its life; the
  // destructor detaches them for that reason.
  inode_operations_ = std::make_shared<InodeOperations>(
      this, posix_service_.get(), registry_service_.get(), channel_factory_, volume_name,
      volume_uuid_, options_, tenant_id_, prefetch_ignore_list_);
  // A strong pointer in the timer callbacks would make the timers, which the handle owns, keep the
  // handle alive.
  const std::weak_ptr<VolumeHandle> weak = weak_from_this();
  renewal_timer_ = std::make_shared<RegisteredTimer>(
      "VolumeHandle::ExecutePeriodicRenews",
      [weak] {
        if (const std::shared_ptr<VolumeHandle> handle = weak.lock()) handle->ExecutePeriodicRenews();
      },
      /*non_blocking=*/true);
  // The jitter keeps volumes that were opened together from renewing at the same moment.
  GetDefaultTimer()->ScheduleWithJitter(renewal_timer_, PeriodicTasksDelayMs());
  gc_timer_ = std::make_shared<RegisteredTimer>("VolumeHandle::GarbageCollectLazilyClosedFiles", [weak] {
    if (const std::shared_ptr<VolumeHandle> handle = weak.lock()) handle->GarbageCollectLazilyClosedFiles();
  });
  GetDefaultTimer()->Schedule(gc_timer_, TimerPeriodMs(vdefs::lazy_close_gc_interval_ms));
  // The request is asynchronous; waiting for its count lets the first configuration take effect
  // before Start returns. A failed answer releases the count as well, and the volume then starts
  // without a configuration.
  PeriodicUpdate();
  configuration_requests_in_flight_.WaitForNoReferences();
}

// Returns strong references to the files still in use and appends their ids to `ids`, parted by
// blanks: the files 7 and 9 give "7 9". Entries of closed files are dropped on the way.
std::vector<std::shared_ptr<FileInfo>> VolumeHandle::LiveFiles(std::string* ids) {
  std::vector<std::shared_ptr<FileInfo>> live;
  MutexLock lock(&renewal_list_mutex_);
  for (auto it = renewal_list_.begin(); it != renewal_list_.end();) {
    std::shared_ptr<FileInfo> file = it->lock();
    if (file == nullptr) {
      // erase() yields the entry after the removed one, so the loop must not advance in this case.
      it = renewal_list_.erase(it);
      continue;
    }
    if (!ids->empty()) ids->push_back(' ');
    ids->append(std::to_string(file->file_id()));
    live.push_back(std::move(file));
    ++it;
  }
  return live;
}

// Timers first: cancelling waits for a run in progress, so afterwards no timer can send another
// request and the waits that follow are final. The other way round, a late run could start one
// behind them. The timers are null if the volume was never started.
void VolumeHandle::StopTimersAndDrain() {
  if (renewal_timer_ != nullptr) renewal_timer_->Cancel();
  if (gc_timer_ != nullptr) gc_timer_->Cancel();
  renewals_in_flight_.WaitForNoReferences();
  configuration_requests_in_flight_.WaitForNoReferences();
}

// Queues `work` for the files open now, runs `before_join` while they are being worked on, then
// waits for them. The ids are returned even if some of the work failed.
std::string VolumeHandle::ForEachLiveFile(const char* task_name, void (*work)(FileInfo*),
                                          const char* error_text, FunctionRef<void()> before_join) {
  std::string ids;
  std::vector<std::shared_ptr<FileInfo>> live = LiveFiles(&ids);
  TaskGroupWithException tasks(GetDefaultExecutor(), nullptr);
  for (std::shared_ptr<FileInfo>& file : live) {
    // The reference moves into the task, which keeps its file alive while `work` uses the plain
    // pointer.
    tasks.Add(task_name, [file = std::move(file), work] { work(file.get()); });
  }
  live.clear();
  before_join();
  try {
    tasks.Join();
  } catch (const VelmoraException& e) {
    // The failure is logged and not passed on, so that Stop and TryReleaseAllLocks can finish.
    LOG(ERROR) << error_text << e.what();
  }
  return ids;
}

// The order matters. Staged files go first, as nobody holds them; then write-backs and pre-opens
// end, so that no background work opens or holds files any more; the files found open after that
// are in use elsewhere, and they are flushed and reported.
void VolumeHandle::Stop() {
  LOG(INFO) << "Closing volume " << volume_uuid_;
  // Files that no handle holds close as these references go.
  open_files_.TakeAllStaged().clear();
  // Joined after the staged files have gone, so a write-back scheduled during their close is
  // waited for too.
  deferred_writebacks_->Join();
  filename_prefetch_.store(nullptr);
  // Pre-opens already queued open files of this volume: they end before the
  // volume closes its files, and none outlives the owner's reference.
  if (inode_operations_ != nullptr) inode_operations_->WaitForPreOpens();
  // The timers are cancelled while the flushes are already running, so the two waits overlap
  // instead of adding up.
  const std::string ids = ForEachLiveFile(
      "FlushOnStopFileInfo", [](FileInfo* file) { file->FlushBeforeVolumeClose(); },
      "Error closing file ", [this] { StopTimersAndDrain(); });
  if (!ids.empty()) LOG(ERROR) << "Closing volume " << volume_uuid_ << " with open files: " << ids;
}

// Unlike Stop this leaves the volume running: the timers go on and nothing happens between
// queueing and waiting.
void VolumeHandle::TryReleaseAllLocks() {
  const std::string ids = ForEachLiveFile(
      "TryReleaseLocks", [](FileInfo* file) { file->TryReleaseAllLocks(); },
      "Error trying to release locks ", [] {});
  if (!ids.empty()) {
    LOG(INFO) << "Released all locks for volume " << volume_uuid_ << " with open files: " << ids;
  }
}

// Returns false and changes nothing but stale list entries while anything is in use. On true the
// timers have been cancelled and nothing here starts them again, so the caller should let the
// handle go.
bool VolumeHandle::ReleaseIfUnused() {
  {
    MutexLock lock(&renewal_list_mutex_);
    // Entries of files closed since the last walk do not keep the volume.
    std::erase_if(renewal_list_, [](const std::weak_ptr<FileInfo>& file) { return file.expired(); });
    // Both are needed: an entry expires as soon as the last reference goes, but the file stays in
    // the table until CloseFile has finished with it.
    if (open_files_.size() > 0 || !renewal_list_.empty()) return false;
    // A count above one means that someone besides this handle holds the operations, such as an
    // open directory.
    if (inode_operations_ != nullptr &&
        (inode_operations_.use_count() > 1 || inode_operations_->HasPendingOperations())) {
      return false;
    }
    // Answers in flight still refer to this handle.
    if (renewals_in_flight_.HasReferences() || configuration_requests_in_flight_.HasReferences()) {
      return false;
    }
  }
  // The renewal timer's run takes the renewal-list mutex, and cancelling a
  // timer waits for its run: the mutex is released first.
  StopTimersAndDrain();
  return true;
}

// Fetching the operations counts as use of the volume and puts off its idle time. The result is
// null before Start.
std::shared_ptr<InodeOperations> VolumeHandle::GetInodeOperations() {
  Touch();
  return inode_operations_;
}

void VolumeHandle::Touch() {
  // Every request stamps its volume: the tick clock, whose resolution is
  // ample for an idle time of an hour.
  const int64_t now = GetClock()->GetSteadyTickMs();
  // The stamp is written just when the tick has changed, so that requests on many threads do not
  // keep contending for the same cache line. A slightly old value read here costs at most one more
  // store.
  if (last_used_ms_.load(std::memory_order_relaxed) != now) last_used_ms_.store(now);
}

// Counts entries, including those of files that closed since the list was last pruned.
size_t VolumeHandle::renewal_list_size() {
  MutexLock lock(&renewal_list_mutex_);
  return renewal_list_.size();
}

// ---------------------------------------------------------------------------
// Volume configuration

void VolumeHandle::PeriodicUpdate() {
  // Start and the renewal timer both come through here; a request goes out if the last answer is
  // old enough and no other request is in flight.
  if (management_service_ == nullptr) return;
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  const int64_t last_s = last_configuration_update_s_.load();
  // The marker is tested before the subtraction, because subtracting the smallest int64_t would
  // overflow.
  if (last_s != kNoConfigurationYet && now_s - last_s < vdefs::kConfigurationRefreshAgeS) return;
  if (configuration_requests_in_flight_.HasReferences()) return;
  auto* call = new ConfigurationCall;
  call->request.set_volume_uuid(volume_uuid_);
  // No retry by the RPC layer: a failure leaves the time of the last answer as it was, so the next
  // periodic run asks again.
  call->control.set_retry_mode(kNever);
  call->control.SetCallback([this, call] { PeriodicUpdateFinished(call); },
                            "VolumeHandle::PeriodicUpdateFinished");
  // Counted before the call is sent, since the answer may run the callback before the sending call
  // returns. The callback holds a plain `this`, which this count protects.
  configuration_requests_in_flight_.Increase();
  management_service_->getEffectiveVolumeConfiguration(&call->control, &call->request, &call->response);
}

void VolumeHandle::PeriodicUpdateFinished(ConfigurationCall* call) {
  if (call->control.ParseResponse(&call->response)) {
    // Also recorded when the answer carries no configuration, so the volume is not asked about
    // again before the refresh age has passed.
    last_configuration_update_s_.store(GetClock()->GetSteadyCoarseTimeS());
    if (call->response.has_configuration()) ApplyConfiguration(call->response);
  } else {
    const pbrpc::RPCHeader_ErrorResponse error = call->control.error();
    if (error.error_type() == pbrpc::ENTITY_NOT_FOUND) {
      // From now on both timer callbacks return before they reschedule themselves, so the periodic
      // work for a deleted volume ends. Other errors are logged and tried again.
      volume_gone_.store(true);
    } else {
      LOG(WARNING) << "Failed to update effective volume configuration for volume " << volume_uuid_
                   << ": " << error.error_message();
    }
  }
  delete call;
  // The last touch of the handle: Stop and the destructor wait for it.
  configuration_requests_in_flight_.Decrease();
}

// The cache, retry and security parts are applied if the answer has them; a missing part keeps its
// earlier values. The prefetch part gets the whole configuration and decides for itself. Runs on
// the thread that delivers the answer.
void VolumeHandle::ApplyConfiguration(const mrc::GetEffectiveVolumeConfigurationResponse& response) {
  const pbrpc::VolumeConfiguration& configuration = response.configuration();
  if (configuration.has_metadata_cache_configuration() && inode_operations_ != nullptr) {
    inode_operations_->ApplyCacheConfiguration(configuration.metadata_cache_configuration());
  }
  if (configuration.has_io_policy() && configuration.io_policy().has_rpc_retry_mode()) {
    rpc_retry_mode_.store(RpcRetryModeFromProto(configuration.io_policy().rpc_retry_mode()));
  }
  if (configuration.has_security_configuration() && inode_operations_ != nullptr) {
    inode_operations_->ApplySecurityConfiguration(configuration.security_configuration());
  }
  ApplyPrefetchConfiguration(configuration);
}

void VolumeHandle::ExecutePeriodicRenews() {
  if (volume_gone_.load()) return;
  // Failures end at these handlers so that the rescheduling below is reached; otherwise one failed
  // renewal would stop all later ones.
  try {
    PeriodicUpdate();
    RenewOpenFileCredentials(kRenewalBatchSize);
  } catch (const VelmoraException& e) {
    LOG(ERROR) << "Failed to execute periodic renew for volume " << volume_uuid_ << ": " << e.what()
               << " " << e.backtrace_.FancyCallChainString();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Failed to execute periodic renew for volume " << volume_uuid_ << ": " << e.what();
  }
  // Rescheduled at the end of the run, so the interval counts from there and a slow run cannot
  // overlap with the next.
  renewal_timer_->RescheduleWithJitter(PeriodicTasksDelayMs());
}

void VolumeHandle::GarbageCollectLazilyClosedFiles() {
  if (volume_gone_.load()) return;
  // Read once, so that one run measures all files against the same timeout.
  const int64_t timeout_s = vdefs::unused_file_close_timeout_s.Get();
  // The table gives the references out instead of dropping them itself, because a closing file
  // calls back into the table through CloseFile.
  std::vector<std::shared_ptr<FileInfo>> unused = open_files_.TakeUnusedStaged(
      [timeout_s](FileInfo& file) { return file.IsIdleLongerThan(timeout_s); });
  if (!unused.empty()) Touch();
  // The files close here, through their deleters.
  unused.clear();
  gc_timer_->RescheduleWithJitter(TimerPeriodMs(vdefs::lazy_close_gc_interval_ms));
}

// ---------------------------------------------------------------------------
// Calls of the file layer

void VolumeHandle::MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                                           std::shared_ptr<FileIO> file_io) {
  // Blocks the caller while too much is in flight; that is how writers are slowed down to the pace
  // of the write-backs.
  MutexLock lock(&flush_mutex_);
  // A write-back in flight sees the new request through the file's own
  // count of pending flushes and runs once more.
  if (!file_info->RegisterDeferredWritebackInFlight()) return;
  const int64_t bytes = DeferredWritebackBytes(
      file_io == nullptr ? 0 : file_io->GetFileSizeRecord().logical_size_in_bytes());
  const int64_t deferral_ms = DeferralMs(file_info->GetDeferWritebackSeconds());
  // A file is admitted if both limits leave room and the oldest write-back in flight is no older
  // than the file's own deferral. With a deferral of 5 s and an oldest one of 7 s, 5000 >= 7000 is
  // false and the caller waits; a file with a deferral of 10 s would pass.
  for (;;) {
    // Nothing in flight: the write-back starts whatever the limits say, as
    // no finishing one would ever wake it (a limit pushed as 0 or below).
    if (flushes_in_flight_ == 0) break;
    const int64_t age_ms =
        flush_start_times_.empty() ? 0 : VolumeNowMs() - *flush_start_times_.begin();
    // The limits are compared before this file is added. With a limit of 2^30 bytes and one byte
    // less in flight, a file of any size is still admitted, so the sum may exceed the limit by one
    // file.
    if (deferral_ms >= age_ms && flushes_in_flight_ < vdefs::async_flush_file_limit.Get() &&
        bytes_in_flight_ < vdefs::async_flush_bytes_limit.Get()) {
      break;
    }
    vdefs::current_blocked_waiting_for_writes_in_flight.IncrementBy(1);
    // Counted on each turn of the loop: a caller that is woken and has to wait again adds another.
    vdefs::blocked_waiting_for_writes_in_flight.Increment();
    // Waiting releases the mutex, which AsyncFlushFinished needs. The conditions are tested anew
    // afterwards, as another waiter may have taken the free place.
    flush_finished_.Wait(&lock);
    vdefs::current_blocked_waiting_for_writes_in_flight.DecrementBy(1);
  }
  // Taken after the wait, so the time spent blocked does not count towards the age of this
  // write-back.
  const int64_t start_ms = VolumeNowMs();
  ++flushes_in_flight_;
  bytes_in_flight_ += bytes;
  flush_start_times_.insert(start_ms);
  // The start time is inserted before this line, so the set is not empty, and a write-back that is
  // alone records 0. The factor turns milliseconds into nanoseconds: 250 ms become 250,000,000.
  vdefs::deferred_writeback_backlog.AddSample((start_ms - *flush_start_times_.begin()) * 1'000'000, 1);
  vdefs::deferred_writeback_files_in_flight.IncrementBy(1);
  vdefs::deferred_writeback_bytes_in_flight.IncrementBy(bytes);
  deferred_writebacks_->Add("FileInfo::AsyncFlush",
                            [file_info = std::move(file_info), file_io = std::move(file_io), bytes,
                             start_ms]() mutable {
                              file_info->AsyncFlush(file_io, bytes, start_ms);
                              // The references are dropped inside the task, so the file is
                              // released by the time the task has ended and Join can return.
                              file_io.reset();
                              file_info.reset();
                            });
}

// Gives back what MaybeScheduleAsyncFlush took, so `bytes` and `key` must be the size and start
// time it passed along. A wrong value would leave the sums off and keep later callers waiting.
void VolumeHandle::AsyncFlushFinished(int64_t bytes, int64_t key) {
  MutexLock lock(&flush_mutex_);
  --flushes_in_flight_;
  bytes_in_flight_ -= bytes;
  // One start time per write-back: another one started in the same
  // millisecond is still in flight and keeps its age.
  const auto found = flush_start_times_.find(key);
  if (found != flush_start_times_.end()) flush_start_times_.erase(found);
  vdefs::deferred_writeback_files_in_flight.DecrementBy(1);
  vdefs::deferred_writeback_bytes_in_flight.DecrementBy(bytes);
  // Wakes all waiters because their deferrals differ: the one picked by a single wake-up might
  // have to go on waiting while another could start.
  flush_finished_.NotifyAll();
}

// Drops the cached attributes of the file with this id. An id that does not parse is logged and
// otherwise ignored.
void VolumeHandle::ForwardFileName(const std::string& global_file_id) {
  try {
    const file_id_t id(ParseGlobalFileId(global_file_id));
    if (inode_operations_ != nullptr) inode_operations_->InvalidateCachedFile(id);
  } catch (const std::exception& e) {
    LOG(WARNING) << "Cannot drop the cached attributes of " << global_file_id << ": " << e.what();
  }
}

void VolumeHandle::ClearSpecialCapabilitiesOfFile(int64_t file_id) {
  const std::shared_ptr<InodeOperations> operations = GetInodeOperations();
  // The operations are null before Start; calling this on a volume that was not started ends the
  // process with a message instead of a null access.
  CHECK(operations != nullptr) << "inode_operations: volume " << volume_uuid_ << " not started";
  pbrpc::Stat stat;
  int32_t attr_timeout_s = 0;
  operations->SetAttr(0, file_id_t(file_id), &stat, 0, /*clear_special_capabilities=*/true,
                      &attr_timeout_s);
}

pbrpc::openResponse VolumeHandle::CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                               const pbrpc::UserCredentials& credentials) {
  // The local shared pointer keeps the operations alive for the whole call.
  const std::shared_ptr<InodeOperations> operations = GetInodeOperations();
  CHECK(operations != nullptr) << "inode_operations: volume " << volume_uuid_ << " not started";
  return operations->CreateOrOpen(request, credentials);
}

// ---------------------------------------------------------------------------
// Open files

std::shared_ptr<FileInfo> VolumeHandle::CreateFileInfo(const std::string& global_file_id,
                                                       file_id_t parent_id, const std::string* path,
                                                       const std::string& file_name,
                                                       bool file_was_created, bool no_data_access,
                                                       bool no_atime_update,
                                                       HardLinkCallback hard_link_callback) {
  // The callbacks given to the file capture this pointer, so a file that outlives its volume
  // neither keeps it alive nor calls into one that is gone.
  const std::weak_ptr<VolumeHandle> weak = weak_from_this();
  FileInfoArguments arguments;
  arguments.volume = this;
  arguments.file_service = file_service_.get();
  arguments.osd_client_factory = osd_client_factory_.get();
  arguments.delete_limiter = delete_limiter_.get();
  arguments.global_file_id = global_file_id;
  arguments.file_name = file_name;
  arguments.parent_id = parent_id;
  arguments.client_uuid = client_uuid_;
  // A file opened by id alone has no path and gets this placeholder; ReplaceOpenFileId turns it
  // back into an empty path for the table.
  arguments.path = path != nullptr ? *path : kLowlevelFilePath;
  // The status record exists from here on, before the file does, so the failure branches below
  // have to close it.
  arguments.open_file_info = OpenFileTableStatusPage::GetInstance()->AddOpenFile(
      global_file_id, parent_id, path, file_was_created, options_->registry_addresses);
  arguments.size_callback = [weak](file_id_t id, const pbrpc::OSDWriteResponse& response,
                                   int64_t write_time_ns) {
    const std::shared_ptr<VolumeHandle> handle = weak.lock();
    if (handle != nullptr && handle->inode_operations_ != nullptr) {
      handle->inode_operations_->UpdateStatFromOSDWriteResponse(id, response, write_time_ns);
    }
  };
  // The file's holder asks for a renewal through the volume; the answer
  // releases that holder, found through the slot once the file exists.
  auto holder_slot = std::make_shared<std::atomic<CredentialsHolder*>>(nullptr);
  // The callback has to be passed to the constructor, while the holder exists only afterwards. The
  // shared slot bridges this: it is null during construction and filled right after it.
  arguments.renewal_callback = [weak, holder_slot](const pbrpc::FileAccessCapability& capability) {
    CredentialsHolder* const holder = holder_slot->load();
    const std::shared_ptr<VolumeHandle> handle = weak.lock();
    if (handle == nullptr) {
      // Nobody will answer: the pending renewal ends now.
      if (holder != nullptr) holder->RenewalFinished();
      return;
    }
    handle->RenewCapability(capability, holder);
  };
  arguments.no_data_access = no_data_access;
  arguments.no_atime_update = no_atime_update;
  arguments.hard_link_callback = std::move(hard_link_callback);

  std::unique_ptr<FileInfo> built;
  try {
    if (file_info_factory_) {
      built = file_info_factory_(arguments);
    } else {
      built = std::make_unique<FileInfo>(
          arguments.volume, arguments.file_service, arguments.osd_client_factory,
          arguments.delete_limiter, arguments.global_file_id, arguments.file_name,
          arguments.parent_id, arguments.client_uuid, arguments.path, arguments.renewal_callback,
          arguments.open_file_info, arguments.size_callback, arguments.no_data_access,
          arguments.no_atime_update, arguments.hard_link_callback);
    }
  } catch (...) {
    if (arguments.open_file_info != nullptr) arguments.open_file_info->Close();
    throw;
  }
  holder_slot->store(built->credentials_holder());
  // From here on, dropping the file runs the volume's deleter and no longer a plain delete.
  std::unique_ptr<FileInfo, FileInfoDeleter> owned(built.release(), FileInfoDeleter{weak});
  try {
    // If allocating the control block throws, a shared_ptr built from a unique_ptr leaves the
    // latter its object, so the handler can still take the file back. Built from a plain pointer
    // and a deleter, it would run the deleter itself.
    return std::shared_ptr<FileInfo>(std::move(owned));
  } catch (...) {
    // The deleter would take the table's locks, which the caller holds: the
    // file is closed without them.
    std::unique_ptr<FileInfo> unowned(owned.release());
    unowned->CloseFileInfo();
    if (arguments.open_file_info != nullptr) arguments.open_file_info->Close();
    throw;
  }
}

std::shared_ptr<FileInfo> VolumeHandle::GetFileInfoOrCreate(
    const std::string& global_file_id, file_id_t parent_id, const std::string* path,
    bool prefetched, const std::string& file_name, bool file_was_created,
    PrefetchCallback prefetch_callback, bool deferred, bool no_data_access,
    bool no_atime_update, HardLinkCallback hard_link_callback) {
  // Parsed first, so an id that does not parse throws before the table has changed.
  const file_id_t id(ParseGlobalFileId(global_file_id));
  // Throws std::bad_weak_ptr for a handle that no shared pointer owns: its
  // files' deleters would have nothing to reach.
  const std::shared_ptr<VolumeHandle> self = shared_from_this();
  bool created = false;
  // The builder runs if the table has no file for this id; `created` tells whether it did. For a
  // file that is already open, the arguments about creation, access and hard links have no effect.
  std::shared_ptr<FileInfo> file = open_files_.GetOrCreate(
      id, path,
      [&] {
        return CreateFileInfo(global_file_id, parent_id, path, file_name, file_was_created,
                              no_data_access, no_atime_update, std::move(hard_link_callback));
      },
      &created);
  // Just new files are entered, so an open file has one entry however often it is opened.
  if (created) {
    MutexLock lock(&renewal_list_mutex_);
    renewal_list_.push_back(file);
  }
  const int32_t force_staged = vdefs::force_staged_files.Get();
  // With force_staged -1, deferred and prefetched files are staged; with 0, just prefetched ones;
  // with 1, all of them.
  const bool staged = (deferred && force_staged == -1) || prefetched || force_staged == 1;
  // A plain open also takes back the staging of an earlier one, so the file closes with its last
  // handle. A staged open of a file that exists already leaves its state as it is.
  if (!staged) {
    open_files_.Unstage(id);
  } else if (created) {
    open_files_.Stage(id, file);
  }
  // Newly created files and the prefetches themselves are left out, so that prefetching does not
  // feed on its own opens.
  if (!file_was_created && !prefetched) RecordOpenForPrefetch(parent_id, file_name, prefetch_callback);
  return file;
}

std::shared_ptr<FileInfo> VolumeHandle::MaybeGetFileInfo(file_id_t id, bool wait) {
  return open_files_.Find(id, wait);
}

std::shared_ptr<FileInfo> VolumeHandle::MaybeGetFileInfo(const std::string& path, bool wait) {
  return open_files_.Find(path, wait);
}

// Returns false for a file that is not open here and then leaves both outputs untouched.
bool VolumeHandle::MergeOpenFileSize(file_id_t id, bool skip_storage_refresh,
                                     pbrpc::OSDWriteResponse* size_record, int64_t* mtime_ns) {
  const std::shared_ptr<FileInfo> file = open_files_.Find(id, true);
  if (file == nullptr) return false;
  file->GetLocalFileSize(size_record, mtime_ns, skip_storage_refresh);
  return true;
}

bool VolumeHandle::MergeOpenFileSize(const std::string& path, pbrpc::OSDWriteResponse* size_record,
                                     int64_t* mtime_ns) {
  const std::shared_ptr<FileInfo> file = open_files_.Find(path, true);
  if (file == nullptr) return false;
  // The lookup by path has no choice about the storage refresh: it does not ask to skip it.
  file->GetLocalFileSize(size_record, mtime_ns, false);
  return true;
}

namespace {

// A new handle from the open state of `file` (null: not open here).
FileHandle* HandleFromOpenState(const std::shared_ptr<FileInfo>& file, const std::string& caller_key,
                                int32_t open_flags, bool skip_prefetch_notification, bool force,
                                bool* found) {
  *found = file != nullptr;
  if (file == nullptr) return nullptr;
  // The result may be null although `found` is true: the file is open here, but its state does not
  // allow this handle. The caller can tell that from a file that is not open.
  return file->MaybeCreateFileHandleFromOpenState(caller_key, open_flags, skip_prefetch_notification,
                                                  nullptr, force);
}

// A truncating open always goes to the metadata service.
bool TruncatesOnOpen(int32_t open_flags) { return (open_flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) != 0; }

}  // namespace

FileHandle* VolumeHandle::OpenFromOpenFile(file_id_t id, const std::string& caller_key,
                                           int32_t open_flags, bool skip_prefetch_notification,
                                           bool* found, PrefetchCallback prefetch_callback, bool force) {
  *found = false;
  // `found` stays false here even if the file is open, so the caller treats it like a file that is
  // not.
  if (TruncatesOnOpen(open_flags)) return nullptr;
  const std::shared_ptr<FileInfo> file = open_files_.Find(id, true);
  // A staged file that no handle holds (a pre-opened or lazily closed one)
  // is held only by the staged files and by this lookup: the file layer's
  // test for "no handle" would count the staged reference as one.
  const bool unheld_staged = file != nullptr && file.use_count() == 2 && open_files_.IsStaged(id);
  FileHandle* handle = HandleFromOpenState(file, caller_key, open_flags, skip_prefetch_notification,
                                           force || unheld_staged, found);
  if (handle != nullptr && !skip_prefetch_notification) {
    // A handle can come just from a file that was found, so `file` is not null here.
    RecordOpenForPrefetch(file->GetParentId(), file->GetFileName(), prefetch_callback);
  }
  return handle;
}

FileHandle* VolumeHandle::OpenFromOpenFile(const std::string& path, const std::string& caller_key,
                                           int32_t open_flags, bool skip_prefetch_notification,
                                           bool* found, PrefetchCallback prefetch_callback, bool force) {
  *found = false;
  if (TruncatesOnOpen(open_flags)) return nullptr;
  const std::shared_ptr<FileInfo> file = open_files_.Find(path, true);
  // By path there is no test for staged files without a handle; `force` is passed on as the caller
  // gave it.
  FileHandle* handle =
      HandleFromOpenState(file, caller_key, open_flags, skip_prefetch_notification, force, found);
  if (handle != nullptr && !skip_prefetch_notification) {
    RecordOpenForPrefetch(file->GetParentId(), file->GetFileName(), prefetch_callback);
  }
  return handle;
}

namespace {

// The metadata service has the time already: an open file that cannot take
// it is logged, and the change it followed still succeeded.
void SetOpenFileMtime(FileInfo* file, int64_t mtime_ns) {
  try {
    file->SetModificationTime(mtime_ns);
  } catch (const std::exception& e) {
    LOG(WARNING) << "The open file " << file->GetGlobalFileId()
                 << " did not take its new modification time: " << e.what();
  }
}

}  // namespace

void VolumeHandle::UpdateOpenFileMtime(file_id_t id, int64_t mtime_ns) {
  if (const std::shared_ptr<FileInfo> file = open_files_.Find(id, false)) {
    SetOpenFileMtime(file.get(), mtime_ns);
  }
}

void VolumeHandle::UpdateOpenFileMtime(const std::string& path, int64_t mtime_ns) {
  if (const std::shared_ptr<FileInfo> file = open_files_.Find(path, false)) {
    SetOpenFileMtime(file.get(), mtime_ns);
  }
}

void VolumeHandle::NotifyUnlink(const std::string& path) {
  // A path that the table does not know ends here without a recorded delete. An empty path skips
  // the table and is recorded directly.
  if (!path.empty() && !open_files_.Unlink(path)) return;
  if (!options_->disable_open_file_table) {
    OpenFileTableStatusPage::GetInstance()->RecordDelete(volume_uuid_);
  }
}

void VolumeHandle::DeleteFileOnClose(file_id_t id, std::function<void()> deleter) {
  CHECK(deleter) << "deleter";
  const std::shared_ptr<FileInfo> file = open_files_.Find(id, false);
  if (file == nullptr) {
    // Not open here: there is no close to wait for, so the deleter runs at once on the caller's
    // thread.
    deleter();
    return;
  }
  // Set before the file is unstaged, since it might otherwise close without its deleter. The local
  // reference lasts until this method returns, so a file without handles closes then and not
  // inside the table.
  file->SetDeleteOnClose(std::move(deleter));
  // Closes as soon as its handles are gone.
  open_files_.Unstage(id);
  Touch();
}

void VolumeHandle::RenamePath(const std::string& path, const std::string& new_path) {
  open_files_.Rename(path, new_path);
}

void VolumeHandle::ReplaceOpenFileId(const std::string& old_global_file_id, const std::string& path,
                                     const pbrpc::openResponse& open_response) {
  const std::string& new_global_file_id =
      open_response.file_storage_descriptor().access_capability().global_file_id();
  const file_id_t old_id(ParseGlobalFileId(old_global_file_id));
  const file_id_t new_id(ParseGlobalFileId(new_global_file_id));
  const std::string table_path = path == kLowlevelFilePath ? std::string() : path;
  // Fails if the new id is open already. The status page and the cache are still updated after
  // that.
  if (!open_files_.Rekey(old_id, new_id, table_path)) {
    LOG(ERROR) << "The open file " << old_global_file_id << " cannot move to "
               << new_global_file_id << ", which is open already";
  }
  OpenFileTableStatusPage::GetInstance()->RegisterNewFileId(old_global_file_id, new_global_file_id);
  const pbrpc::Stat& stat = open_response.stat();
  if (inode_operations_ == nullptr) return;
  // A usable answer has a positive id that differs from the old one. If file 12 were answered with
  // the stat of file 12, the entry would name itself as its successor.
  if (stat.file_id() <= 0 || file_id_t(stat.file_id()) == old_id) {
    // The cache keeps the old version's entry rather than pointing it at
    // itself.
    LOG(ERROR) << "The new version of " << old_global_file_id << " has the stat of file "
               << stat.file_id();
    return;
  }
  // Done after the table has been rekeyed, so once the cache names the new id, the open file can
  // be found under it.
  inode_operations_->AbsorbNewSnapshot(old_id, stat);
}

// Called by the deleter when the last reference is gone; it owns the plain pointer and frees it at
// the end.
void VolumeHandle::CloseFile(FileInfo* file_info) {
  Touch();
  const file_id_t id(file_info->file_id());
  // Fetched before the close and held by its own reference, so the record can be closed even if
  // closing the file throws.
  const std::shared_ptr<OpenFileInfo> record = file_info->GetOpenFileInfo();
  // Whatever the close reports, the file leaves the table: opens waiting
  // for it would otherwise wait for good.
  try {
    file_info->CloseFileInfo();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Closing the open file " << id.Get() << " failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Closing the open file " << id.Get() << " failed: unknown exception";
  }
  if (record != nullptr) record->Close();
  if (inode_operations_ != nullptr) inode_operations_->ClearNextVersion(id);
  // Comes after the close, so an open waiting for this file goes on when the old one is finished.
  // The path and the id are read from the file, which is why the delete has to be last.
  open_files_.Remove(id, file_info->GetPath(), file_info->GetGlobalFileId());
  delete file_info;
}

}  // namespace velmora
