#pragma once

// FileSizeUpdater: the per-file pusher of the file's size, modification time
// and erasure-coding catch-up state to the metadata service
// (MRCService::update_file_size).  Writers only record here; sending is
// triggered by flushes, syncs, truncates, the coded segments and the volume's
// renewal pass.  At most one update per file is in flight; changes made
// meanwhile merge into the pending state and go out with the next send.
// After a successful update the sent size goes to the volume through the
// size callback, which refreshes the file's cached attributes.
//
// The first complete size record after construction or Reset is a baseline
// (what the metadata service already knows) and is not sent by itself.
//
// Errors: a failed update stays pending for the next trigger (an ENOENT one
// does not).  A waiting flush reports the failure of the update it waited
// for as PosixErrorException "Update file size on metadata service failed":
// with the service's errno for an ERRNO error, with EIO for any other error
// type, and nothing for ENOENT.  The failure stays reported to every later
// flush until the next send or Reset.
//
// Lifetime: owned by one shared pointer (SendUpdate needs it, to keep the
// updater alive until the completion ran).  Close sends a still-pending
// change one last time and waits; afterwards nothing is sent.
//
// Thread safety: every operation may run on any thread.  mutex_ guards the
// pending state; mtime_ns_ and needs_update_ are atomics that writers change
// without it.  Lock order: mutex_, then the CredentialsHolder's reader lock.
// The RPC is sent without mutex_ held.  The size callback runs on the RPC
// callback pool with no lock of the updater held, before the next update
// can start (so the volume sees the sizes in the order they were sent); it
// may read the updater but must not wait on it (flush, Reset, Close).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "base/thread_annotations.h"
#include "base/types.h"
#include "cache/file_size_sink.h"
#include "threads/mutex.h"

namespace velmora {

class CredentialsHolder;
class RpcControl;

namespace pbrpc {
class MRCService;
class OSDWriteResponse;
class UpdateFileSizeRequest;
class UpdateFileSizeResponse;
class openResponse;
}  // namespace pbrpc

// The first size record of a file from its open response: the stat's size and
// truncate epoch (0 when absent, both always set) and the response's
// allocated sizes.
FileSizeRecord FileSizeRecordFromOpenResponse(const pbrpc::openResponse& open_response);

class FileSizeUpdater : public std::enable_shared_from_this<FileSizeUpdater> {
 public:
  // (file id, the size sent, the modification time sent in ns).
  using SizeCallback = std::function<void(file_id_t, const pbrpc::OSDWriteResponse&, int64_t)>;

  // `mrc_service` (not owned) must outlive the updater; `size_callback` is
  // required.
  FileSizeUpdater(pbrpc::MRCService* mrc_service, SizeCallback size_callback);
  // Waits until no update is in flight.
  virtual ~FileSizeUpdater();
  FileSizeUpdater(const FileSizeUpdater&) = delete;
  FileSizeUpdater& operator=(const FileSizeUpdater&) = delete;

  // The source of the capability, its access mode and the layout version;
  // set once, before anything is sent.
  void SetCredentialsUpdater(CredentialsHolder* credentials) EXCLUDES(mutex_);

  // Merges a size record (and the modification time that goes with it) into
  // the pending state; a record without size or truncate epoch is ignored.
  virtual void RecordFileSize(const FileSizeRecord& record, int64_t mtime_ns) EXCLUDES(mutex_);
  // Data was written now: stamps the modification time with the global time
  // and marks an update pending.  Returns whether one was pending already.
  // Takes no lock and allocates nothing.
  virtual bool MarkModifiedNow();
  // Sends a pending change (waiting for an update in flight first when
  // asked), then waits until no update is in flight and reports its failure.
  virtual void FlushFileSize(bool wait_for_in_flight) EXCLUDES(mutex_);
  // The same, sent whatever the access mode, confirming a freeze.
  virtual void FlushFileSizeConfirmingFreeze() EXCLUDES(mutex_);
  // Starts an update when a change is pending and the capability allows
  // writing (or `confirm_freeze`); returns without waiting for it.  With an
  // update in flight it waits for that first when `wait_for_in_flight`,
  // otherwise leaves the change pending.
  virtual void SendUpdate(bool wait_for_in_flight, bool confirm_freeze) EXCLUDES(mutex_);
  // Waits until no update is in flight; throws the failure of the last one.
  virtual void WaitForUpdate() EXCLUDES(mutex_);

  int64_t GetMtime() const { return mtime_ns_.load(); }
  // Exchanges the modification time; marks nothing pending.
  int64_t SetMtime(int64_t mtime_ns) { return mtime_ns_.exchange(mtime_ns); }
  FileSizeRecord GetPendingFileSizeRecord() EXCLUDES(mutex_);
  // read_through_limit of the last successful answer; -1 when none.
  int64_t GetReadThroughLimit() EXCLUDES(mutex_);
  bool needs_update() const { return needs_update_.load(); }

  // Erasure-coding bookkeeping.
  void SetRestoredEcFile() EXCLUDES(mutex_);
  void AddSegmentToCatchUp(int64_t segment_offset) EXCLUDES(mutex_);
  // Ignored unless `layout_version` is the holder's current layout version.
  void MarkSegmentCaughtUp(int64_t segment_offset, int64_t layout_version) EXCLUDES(mutex_);
  void SetEcVersion(int32_t ec_version) EXCLUDES(mutex_);

  // After the file took a new open response: waits for the update in flight,
  // forgets the pending record (the next one is a new baseline), the
  // restored mark and the reported failure.
  void Reset() EXCLUDES(mutex_);
  // At close: sends a pending change once more (interactive retries, waited;
  // a failure is logged), then sends nothing any more.
  void Close() EXCLUDES(mutex_);

 private:
  struct InFlightUpdate;

  void WaitForNoUpdateInFlight(MutexLock* lock) REQUIRES(mutex_);
  // Builds the request from the pending state and marks it in flight; null
  // when nothing is to be sent.
  std::unique_ptr<InFlightUpdate> PrepareUpdate(bool wait_for_in_flight, bool confirm_freeze, int32_t retry_mode)
      EXCLUDES(mutex_);
  void Send(std::unique_ptr<InFlightUpdate> update);
  void CallFinished(InFlightUpdate* update) EXCLUDES(mutex_);
  bool HasWriteAccess() REQUIRES(mutex_);

  pbrpc::MRCService* const mrc_service_;
  std::atomic<int64_t> mtime_ns_{0};
  std::atomic<bool> needs_update_{false};
  const SizeCallback update_cached_filesize_cb_;
  std::atomic<CredentialsHolder*> credentials_updater_{nullptr};

  Mutex mutex_;
  // Held apart so that this header needs no generated code.
  const std::unique_ptr<FileSizeRecord> file_size_record_ PT_GUARDED_BY(mutex_);
  int64_t last_read_through_limit_ GUARDED_BY(mutex_) = -1;
  bool update_in_progress_ GUARDED_BY(mutex_) = false;
  bool restored_ec_file_ GUARDED_BY(mutex_) = false;
  std::unordered_set<int64_t> segments_to_catch_up_ GUARDED_BY(mutex_);
  std::unordered_set<int64_t> caught_up_segments_ GUARDED_BY(mutex_);
  int32_t ec_version_ GUARDED_BY(mutex_) = 0;
  bool has_ec_version_ GUARDED_BY(mutex_) = false;
  int64_t caught_up_layout_version_ GUARDED_BY(mutex_) = 0;
  // The errno a waiting flush reports for the last update; 9999: none.
  int32_t last_errno_ GUARDED_BY(mutex_) = 9999;
  ConditionVariable update_finished_;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace velmora
