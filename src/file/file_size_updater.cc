/*
 * Collects size, mtime and erasure coding changes of one file and sends them to the metadata
 * service, with at most one update in flight. Recording methods change the pending state and
 * mostly raise needs_update_; PrepareUpdate turns that state into a request under mutex_, Send
 * starts the call, and CallFinished refreshes the cached size, or raises the flag again on
 * failure. Flushes and Close then wait on update_finished_. The object must be owned by a
 * shared_ptr, and credentials must be set before anything can be sent.
 */
#include "file/file_size_updater.h"

#include <cerrno>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/global_file_id.h"
#include "cache/file_size_holder.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_mode.h"
#include "time/global_time.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int32_t kNoErrno = pbrpc::POSIX_ERROR_NONE;
constexpr int64_t kSizeUpdaterNsPerS = 1000 * 1000 * 1000;
constexpr int64_t kSizeUpdaterNsPerMs = 1000 * 1000;

// Whether `b`'s allocated sizes differ from `a`'s: `b` has some and they
// differ in number or in an entry.
bool AllocatedSizesDiffer(const FileSizeRecord& a, const FileSizeRecord& b) {
  // A record without allocated sizes says nothing about them, so it never replaces known ones.
  if (b.allocated_size_record_size() == 0) return false;
  if (a.allocated_size_record_size() != b.allocated_size_record_size()) return true;
  // Entries are compared by position, so the same entries in another order count as a difference.
  for (int i = 0; i < a.allocated_size_record_size(); ++i) {
    const auto& x = a.allocated_size_record(i);
    const auto& y = b.allocated_size_record(i);
    if (x.device_class() != y.device_class() || x.allocated_size_in_bytes() != y.allocated_size_in_bytes() ||
        x.physical_size_in_bytes() != y.physical_size_in_bytes()) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Sets both the logical size and the truncate epoch, the two fields without which RecordFileSize
// ignores a record.
FileSizeRecord FileSizeRecordFromOpenResponse(const pbrpc::openResponse& open_response) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(open_response.stat().posix_attrs().size());
  record.set_truncate_epoch(open_response.stat().system_attrs().truncate_epoch());
  *record.mutable_allocated_size_record() = open_response.allocated_size_record();
  return record;
}

// One update on its way: what was sent and what comes back.  Owned by the
// completion; it holds the updater alive.
struct FileSizeUpdater::InFlightUpdate {
  std::shared_ptr<FileSizeUpdater> updater;
  pbrpc::UpdateFileSizeRequest request;
  pbrpc::UpdateFileSizeResponse response;
  // A copy of the size as sent. The pending record may grow while the call runs, but the cache
  // callback must report what the service accepted.
  pbrpc::OSDWriteResponse sent_size;
  RpcControl control;
};

FileSizeUpdater::FileSizeUpdater(pbrpc::MRCService* mrc_service, SizeCallback size_callback)
    : mrc_service_(mrc_service),
      update_cached_filesize_cb_(std::move(size_callback)),
      file_size_record_(std::make_unique<FileSizeRecord>()) {
  // Checks the member, since the parameter has been moved from by now.
  CHECK(update_cached_filesize_cb_) << "update_cached_filesize_cb_";
}

// When the last reference is dropped at the end of CallFinished, the in-progress flag is already
// cleared, so this does not wait for itself.
FileSizeUpdater::~FileSizeUpdater() {
  MutexLock lock(&mutex_);
  WaitForNoUpdateInFlight(&lock);
}

void FileSizeUpdater::SetCredentialsUpdater(CredentialsHolder* credentials) {
  credentials_updater_.store(credentials);
}

// The caller holds mutex_ through `lock`. Other threads can change the state during the wait, so
// conditions tested before it need testing again.
void FileSizeUpdater::WaitForNoUpdateInFlight(MutexLock* lock) {
  while (update_in_progress_) update_finished_.Wait(lock);
}

void FileSizeUpdater::RecordFileSize(const FileSizeRecord& record, int64_t mtime_ns) {
  if (!record.has_logical_size_in_bytes() || !record.has_truncate_epoch()) return;
  MutexLock lock(&mutex_);
  FileSizeRecord& pending = *file_size_record_;
  if (!pending.has_logical_size_in_bytes() || !pending.has_truncate_epoch()) {
    // The baseline: what the metadata service already knows.
    pending = record;
    mtime_ns_.store(mtime_ns);
    // Returns without raising needs_update_, so the first record causes no send.
    return;
  }
  if (CompareFileSizeRecords(&record, &pending) > 0) {
    // A record that is newer only by its truncate epoch keeps the old mtime.
    if (record.logical_size_in_bytes() != pending.logical_size_in_bytes()) mtime_ns_.store(mtime_ns);
    // The fields are copied one by one so that known allocated sizes survive a newer record that
    // carries none.
    pending.set_logical_size_in_bytes(record.logical_size_in_bytes());
    pending.set_truncate_epoch(record.truncate_epoch());
    if (record.allocated_size_record_size() > 0) {
      *pending.mutable_allocated_size_record() = record.allocated_size_record();
    }
    needs_update_.store(true);
  } else if (AllocatedSizesDiffer(pending, record)) {
    *pending.mutable_allocated_size_record() = record.allocated_size_record();
    needs_update_.store(true);
  }
}

// Returns whether an update was already pending. Of several concurrent callers that find none, the
// exchange gives false to just one, which can then take on triggering the send.
bool FileSizeUpdater::MarkModifiedNow() {
  const int64_t now_ns = GetGlobalTimeMs() * kSizeUpdaterNsPerMs;
  // Every write of a file lands here: leave the shared lines alone when
  // they already hold the value, so that concurrent writers do not bounce
  // them between cores.
  if (mtime_ns_.load(std::memory_order_relaxed) != now_ns) mtime_ns_.store(now_ns);
  if (needs_update_.load()) return true;
  return needs_update_.exchange(true);
}

bool FileSizeUpdater::HasWriteAccess() {
  CredentialsHolder* credentials = credentials_updater_.load();
  if (credentials == nullptr) return false;
  const int32_t mode = credentials->GetAccessMode();
  return mode == pbrpc::FileAccessCapability::READ_WRITE || mode == pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND;
}

// Returns null when there is nothing to send or sending is not allowed. A non-null result has
// already set update_in_progress_, which only CallFinished clears, so the caller must pass it to
// Send or later waits never end.
std::unique_ptr<FileSizeUpdater::InFlightUpdate> FileSizeUpdater::PrepareUpdate(bool wait_for_in_flight,
                                                                                bool confirm_freeze,
                                                                                int32_t retry_mode) {
  MutexLock lock(&mutex_);
  if (!needs_update_.load() || closed_) return nullptr;
  // Confirming a freeze works without write access, but Send's request updater still insists on
  // credentials.
  if (!confirm_freeze && !HasWriteAccess()) return nullptr;
  if (update_in_progress_) {
    if (!wait_for_in_flight) return nullptr;
    WaitForNoUpdateInFlight(&lock);
    if (closed_) return nullptr;
  }
  auto update = std::make_unique<InFlightUpdate>();
  update->updater = shared_from_this();
  pbrpc::UpdateFileSizeRequest& request = update->request;
  *request.mutable_file_size_record() = *file_size_record_;
  request.set_close_file(false);
  const int64_t mtime_ns = mtime_ns_.load();
  // The request carries whole seconds: 2,900,000,000 ns is sent as 2. With no mtime recorded the
  // field stays unset.
  if (mtime_ns > 0) request.set_new_mtime_s(mtime_ns / kSizeUpdaterNsPerS);
  if (restored_ec_file_) request.set_restored_ec_file(true);
  if (confirm_freeze) request.set_confirm_freeze(true);
  // Sending does not empty these sets, so later updates repeat the offsets until
  // MarkSegmentCaughtUp changes them.
  if (!segments_to_catch_up_.empty() || !caught_up_segments_.empty()) {
    auto* catchup = request.mutable_ec_catchup_record();
    for (const int64_t offset : segments_to_catch_up_) catchup->add_segment_offsets_to_catchup(offset);
    for (const int64_t offset : caught_up_segments_) catchup->add_catched_up_segment_offsets(offset);
    if (!caught_up_segments_.empty()) catchup->set_file_layout_version(caught_up_layout_version_);
  }
  if (has_ec_version_) request.set_ec_version(ec_version_);
  FileSizeRecordToOSDWriteResponse(*file_size_record_, &update->sent_size);
  update_in_progress_ = true;
  // Cleared under the lock together with taking the record, so a size recorded during the call
  // raises it again for the next update.
  needs_update_.store(false);
  last_errno_ = kNoErrno;
  if (retry_mode != kUndefined) update->control.set_retry_mode(retry_mode);
  return update;
}

void FileSizeUpdater::Send(std::unique_ptr<InFlightUpdate> update) {
  // Ownership passes to the completion callback; CallFinished takes it back into a unique_ptr.
  InFlightUpdate* const sent = update.release();
  CredentialsHolder* const credentials = credentials_updater_.load();
  // Before every attempt the request carries the capability the holder has
  // then, so a resend after a renewal carries the renewed one.
  sent->control.set_request_updater([credentials](google::protobuf::Message* message) {
    CHECK(message != nullptr) << "message != nullptr";
    CHECK(credentials != nullptr) << "credentials_updater_ != nullptr";
    auto* request = static_cast<pbrpc::UpdateFileSizeRequest*>(message);
    credentials->GetFileAccessCapability(request->mutable_access_capability());
  });
  sent->control.SetCallback([this, sent] { CallFinished(sent); }, "FileSizeUpdater::CallFinished");
  // The completion may delete `sent` and drop the last reference to this updater, so nothing may
  // be touched after this call.
  mrc_service_->update_file_size(&sent->control, &sent->request, &sent->response);
}

void FileSizeUpdater::SendUpdate(bool wait_for_in_flight, bool confirm_freeze) {
  // Sends that nobody waits for fail at once rather than retrying: the next
  // trigger sends again.
  std::unique_ptr<InFlightUpdate> update =
      PrepareUpdate(wait_for_in_flight, confirm_freeze, wait_for_in_flight ? kUndefined : kNever);
  if (update != nullptr) Send(std::move(update));
}

void FileSizeUpdater::CallFinished(InFlightUpdate* update) {
  std::unique_ptr<InFlightUpdate> owned(update);
  // Keeps the updater alive until this completion has ended, also when its
  // owner let it go meanwhile.
  const std::shared_ptr<FileSizeUpdater> self = std::move(owned->updater);
  bool succeeded = owned->control.ParseResponse(&owned->response);
  if (succeeded) {
    {
      MutexLock lock(&mutex_);
      if (owned->response.has_read_through_limit()) last_read_through_limit_ = owned->response.read_through_limit();
    }
    // Rebuilt from the request, so the cache gets the truncated time the service got: 2 s becomes
    // 2,000,000,000 ns.
    const int64_t mtime_ns = owned->request.new_mtime_s() * kSizeUpdaterNsPerS;
    try {
      const int64_t file_id = ParseGlobalFileId(owned->request.access_capability().global_file_id());
      // Runs without mutex_ but before update_in_progress_ is cleared. Flushers therefore return
      // after the cache is refreshed, and a callback that waited for the update would wait for
      // itself.
      update_cached_filesize_cb_(file_id_t(file_id), owned->sent_size, mtime_ns);
    } catch (const VelmoraException& e) {
      // The service accepted the size; only the cached attributes stay as
      // they were.
      LOG(WARNING) << "File size update sent, but the cached size was not refreshed: " << e.what();
    }
  }
  {
    MutexLock lock(&mutex_);
    update_in_progress_ = false;
    if (!succeeded) {
      const pbrpc::RPCHeader_ErrorResponse error = owned->control.error();
      LOG(WARNING) << "File size update in metadata " << "service failed, retrying. Error: "
                   << rpc::MessageTextOneLine(error);
      // ENOENT is neither sent again nor reported to waiters. Other errors make the update pending
      // again, but nothing is resent from here: the next trigger does that.
      if (error.posix_errno() != pbrpc::POSIX_ERROR_ENOENT) {
        needs_update_.store(true);
        // A waiting flush must not report success while the service keeps
        // the old size: errors without an errno of their own count as EIO.
        last_errno_ = error.error_type() == pbrpc::ERRNO ? static_cast<int32_t>(error.posix_errno()) : EIO;
      }
    }
  }
  owned.reset();
  update_finished_.NotifyAll();
}

// Throws the error of the latest update. It stays stored until the next send or Reset, so repeated
// calls throw again.
void FileSizeUpdater::WaitForUpdate() {
  MutexLock lock(&mutex_);
  WaitForNoUpdateInFlight(&lock);
  if (last_errno_ != kNoErrno && last_errno_ != pbrpc::POSIX_ERROR_ENOENT) {
    throw PosixErrorException("Update file size on metadata service failed", last_errno_);
  }
}

// With `wait_for_in_flight` false and an update already running, nothing new is sent, but the call
// still waits for the running one and reports its error.
void FileSizeUpdater::FlushFileSize(bool wait_for_in_flight) {
  SendUpdate(wait_for_in_flight, false);
  WaitForUpdate();
}

void FileSizeUpdater::FlushFileSizeConfirmingFreeze() {
  SendUpdate(true, true);
  WaitForUpdate();
}

FileSizeRecord FileSizeUpdater::GetPendingFileSizeRecord() {
  MutexLock lock(&mutex_);
  return *file_size_record_;
}

int64_t FileSizeUpdater::GetReadThroughLimit() {
  MutexLock lock(&mutex_);
  return last_read_through_limit_;
}

void FileSizeUpdater::SetRestoredEcFile() {
  MutexLock lock(&mutex_);
  restored_ec_file_ = true;
  needs_update_.store(true);
}

void FileSizeUpdater::AddSegmentToCatchUp(int64_t segment_offset) {
  MutexLock lock(&mutex_);
  // Keeps an offset out of both sets at once, as a request must not list a segment as behind and
  // as caught up.
  caught_up_segments_.erase(segment_offset);
  segments_to_catch_up_.insert(segment_offset);
  needs_update_.store(true);
}

void FileSizeUpdater::MarkSegmentCaughtUp(int64_t segment_offset, int64_t layout_version) {
  MutexLock lock(&mutex_);
  CredentialsHolder* credentials = credentials_updater_.load();
  // A report made under a layout other than the current one is dropped, and the segment stays
  // listed for catch-up.
  if (credentials == nullptr || layout_version != credentials->GetFileLayoutVersion()) return;
  segments_to_catch_up_.erase(segment_offset);
  // A request carries one layout version for all caught-up offsets. If offset 0 was noted under
  // version 3 and a report for version 4 arrives, offset 0 is dropped and only the new offset is
  // listed.
  if (caught_up_layout_version_ != 0 && caught_up_layout_version_ < layout_version) caught_up_segments_.clear();
  caught_up_segments_.insert(segment_offset);
  caught_up_layout_version_ = layout_version;
  needs_update_.store(true);
}

// Does not raise needs_update_ itself: the version travels with the next update that something
// else causes.
void FileSizeUpdater::SetEcVersion(int32_t ec_version) {
  MutexLock lock(&mutex_);
  ec_version_ = ec_version;
  has_ec_version_ = true;
}

void FileSizeUpdater::Reset() {
  MutexLock lock(&mutex_);
  // Waiting first keeps a late completion from storing its error after the reset.
  WaitForNoUpdateInFlight(&lock);
  // With the fields unset, the next complete record becomes a new baseline.
  file_size_record_->Clear();
  restored_ec_file_ = false;
  last_errno_ = kNoErrno;
}

void FileSizeUpdater::Close() {
  // What is still pending would be lost with the close: send it once more,
  // with the interactive retries, and wait for it.
  std::unique_ptr<InFlightUpdate> update = PrepareUpdate(true, false, kInteractive);
  if (update != nullptr) {
    Send(std::move(update));
    try {
      WaitForUpdate();
    } catch (const VelmoraException& e) {
      CredentialsHolder* credentials = credentials_updater_.load();
      LOG(ERROR) << "The last file size update of " << (credentials != nullptr ? credentials->GetGlobalFileId() : "")
                 << " at close failed, the metadata service may keep an older size: " << e.what();
    }
  }
  MutexLock lock(&mutex_);
  // Set only after the final send, because PrepareUpdate refuses once it is true. Another thread
  // may have started an update in between, hence the wait that follows.
  closed_ = true;
  WaitForNoUpdateInFlight(&lock);
}

}  // namespace velmora
