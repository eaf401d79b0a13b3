#pragma once

// AdvisoryLockManager: the POSIX byte-range locks, the implicit locks and the
// share-mode locks of one open file.  One lives in each open-file state for
// that state's whole life.
//
// Locks are held by a data service: the manager sends them with the storage
// service's setLock, checkLock and unlock to the storage stub of stripe 0 of
// the file's first segment (`client_`), and mirrors every lock this client
// holds on the file in a local table, by local owner.  The table answers
// conflicts between owners of this client without a request, spares the
// request for a lock already held, is what the renewal re-sends and what a
// close releases.  The data service merges, splits, upgrades and downgrades
// ranges: an owner's list is a copy of that owner's locks in the service's
// last answer, never computed here.  Files without a data service run in
// client-local mode, where every lock covers the whole file and the table is
// the only place where locks exist.
//
// Owner ids: the local owner is the number the file-system interface passes
// with each lock call (decimal text, the table's key), or "IMPLICIT" for the
// implicit locks; on the wire the global owner id is client UUID, "/", the
// process id, ":" and the local owner.  Only locks whose owner id begins
// with this client's UUID are ever stored, never erasure-coding leases.
//
// Lengths: -1 reaches to the end of the file; every entry point turns a
// length of 0 into -1.
//
// Renewal: locks at a data service lapse at the timeout each answer gives
// (global ms).  A timer on the default timer wheel ("AdvisoryLockManager::
// ExecutePeriodicRenewal") re-sends every held lock 20 s before the earliest
// timeout, without channel retries; its answer arms the next renewal.  A
// failed renewal is retried after 1 s, then 2, 4 and at most 8 s, never
// later than the earliest timeout.  When the service declares the locks
// lost (LOST_LOCK, or a renewal answer that leaves out an owner the renewal
// carried: that owner is dropped), HasLostLocks and WaitForLockRenewal
// report it for the rest of the manager's life.  Renewals and unlocks never overlap: an unlock waits for
// the renewal in flight, and a renewal that finds an unlock in progress is
// deferred until the unlock ends.
//
// Errors: conflicts are PosixErrorException EAGAIN ("local lock conflict"
// when the table decides); an interrupted or cancelled set-lock is EINTR
// ("request cancelled"); errors of the RPC layer pass through.  An
// interrupted set-lock leaves the owner holding at the service what it held
// before the request.
//
// Thread safety: every public method may be called from any thread.
// `mutex_` guards the table, the client and the renewal bookkeeping;
// `renew_timer_mutex_` guards the timer.  The two are never held together:
// code under `mutex_` releases it before it takes `renew_timer_mutex_`.
// Requests are sent and awaited without `mutex_`, except TransferLocks,
// which holds it for its request so that nothing is applied to the table
// meanwhile.  The renewal answer runs on the RPC callback pool, the timer
// on the timer wheel's non-blocking pool; neither runs with a caller's lock
// held.  The I/O path's checks (WaitForLockRenewal while nothing expired,
// HasLostLocks, CheckIfBlockIsPartiallyLocked on an empty table) read
// atomics only.
//
// Life: the destructor stops renewals, cancels the timer and waits for a
// renewal answer in flight; no other call may run then.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace osd {
class Lock;
class SetLockRequest;
class SetLockResponse;
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
class UnlockResponse;
}  // namespace osd

namespace velmora {

class OpenFileInfo;
class RegisteredTimer;
class RpcControl;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

// The namespaces of osd::Lock, with the wire's values.
enum class LockNamespace : int32_t { kPosix = 0, kImplicit = 1, kShareMode = 2, kEcLease = 3 };

// The share-mode fields of a lock test.
struct ShareModeProbe {
  bool shared_access = false;
  bool prevent_deletion = false;
  bool request_deletion = false;
};

// Waits and sleeps of the manager; tests shorten them.
struct AdvisoryLockWaits {
  // One wait of an I/O thread for a renewal to complete.
  int64_t renewal_wait_ms = 5'000;
  // One wait of an unlock for the renewal in flight.
  int64_t unlock_wait_ms = 120'000;
  // One wait of a client-local set-lock for a conflicting lock to go.
  int64_t local_wait_ms = 250;
  // Sleeps between the attempts of a waiting set-lock the data service
  // refused; empty: SleepForMilliseconds.
  std::function<void(int64_t)> sleep;
};

class AdvisoryLockManager {
 public:
  // The locks of one local owner as the data service last answered them, and
  // the timeout (global ms) given for them; 0: none.
  struct OwnerLocks {
    std::vector<osd::Lock> locks;
    int64_t lock_timeout_timestamp_ms = 0;
  };

  // Renewals start this long before the earliest lock timeout.
  static constexpr int64_t kRenewIfLockIsInvalidInTimeMs = 20'000;
  // The lock timeout assumed when an answer gives none.
  static constexpr int64_t kDefaultLockValidityMs = 30'000;
  // Every lock request carries this RPC priority.
  static constexpr int32_t kLockRpcPriority = 4;
  // next_lock_timeout_ms_ while no timeout is known.
  static constexpr int64_t kNoLockTimeoutMs = INT64_MAX;

  // `client_uuid` contains neither '/' nor ':'.
  AdvisoryLockManager(std::string client_uuid, std::string file_name, AdvisoryLockWaits waits = {});
  virtual ~AdvisoryLockManager();
  AdvisoryLockManager(const AdvisoryLockManager&) = delete;
  AdvisoryLockManager& operator=(const AdvisoryLockManager&) = delete;

  // Set-up, at each open or re-open.  SetClient returns whether renewals
  // were stopped, and lets them run again.  `client` (not owned) outlives
  // its use here; null only in client-local mode.
  bool SetClient(osd::StorageService* client, bool client_local);
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info);

  // Lock operations.  Set operations return the lock requested (the caller
  // may drop it; the lock stays held); tests return the lock that answers.
  // F_SETLK (wait false) and F_SETLKW (wait true).
  std::unique_ptr<osd::Lock> SetPosixLock(uint64_t local_owner_id, int64_t offset, int64_t length,
                                          bool exclusive, bool wait);
  // A lock of the implicit owner, shared by all applications of this client.
  virtual std::unique_ptr<osd::Lock> ImplicitLock(int64_t offset, int64_t length, bool exclusive, bool wait);
  // An exclusive implicit lock of the whole file.
  void ImplicitLockWholeFile(bool wait);
  // A whole-file share-mode lock: exclusive unless `shared`, preventing
  // deletion unless `allow_deletion`; never waits.  Client-local mode only
  // builds it.
  std::unique_ptr<osd::Lock> ShareModeLock(uint64_t local_owner_id, bool shared, bool shared_access,
                                           bool allow_deletion, bool request_write);
  // F_GETLK: the conflicting lock, or one with the caller's owner id.  An
  // answered lock that starts before 0 or has a length below -1 fails with
  // EIO; one whose end lies past the largest offset comes back as a lock to
  // the end of the file (length -1).
  std::unique_ptr<osd::Lock> CheckLock(uint64_t local_owner_id, int64_t offset, int64_t length, bool exclusive,
                                       const ShareModeProbe& share_mode, LockNamespace lock_namespace);
  std::unique_ptr<osd::Lock> CheckShareModeDeletion(uint64_t local_owner_id);
  // Releases one stored lock at the data service.
  virtual void Unlock(const osd::Lock& lock);
  // F_UNLCK of a range (client-local mode: all locks of the owner).
  void ReleaseLock(uint64_t local_owner_id, int64_t offset, int64_t length, bool exclusive);
  // Every lock of one owner; the last failure is thrown after all were tried.
  void ReleaseAllLocksOfOwner(uint64_t local_owner_id);
  // Every lock of the file with `retry_mode` (an RpcRetryMode), ignoring
  // failures; the table ends empty and the timer cancelled.
  void ReleaseAllLocks(int32_t retry_mode);
  void StopAndReleaseAllLocks();
  void ReleaseAllLocksNoRetry();
  // Makes `new_client` the client and re-sends every held lock to it.
  void TransferLocks(osd::StorageService* new_client);
  // The data service's current locks of the file, of every owner.
  std::vector<osd::Lock> FetchLocks();
  // Whether a held lock's boundary lies inside the first or the last block
  // of the unaligned range [offset, offset + size).
  // Inline while nothing is held: every unaligned write asks.
  bool CheckIfBlockIsPartiallyLocked(int64_t offset, int64_t size, int64_t block_size) {
    if (size > 0 && block_size > 0 && lock_count_.load(std::memory_order_acquire) == 0) return false;
    return CheckIfBlockIsPartiallyLockedSlow(offset, size, block_size);
  }
  // Logs the locks left at close (those of "IMPLICIT" are dropped first).
  void LogRemainingLocks();

  // Owner ids.
  const std::string& client_uuid() const { return client_uuid_; }
  std::string GetGlobalOwnerId(uint64_t local_owner_id) const;
  // The text after the last ':' of one of this client's owner ids.
  std::string GetLocalOwnerIdAsString(const std::string& global_owner_id) const;
  // The local owner number of any owner id (another client's included):
  // VelmoraException "Invalid lock owner " when it has none;
  // std::out_of_range beyond 64 bits.
  static uint64_t GetLocalOwnerId(const std::string& file_name, const std::string& global_owner_id);
  // VelmoraException for a text without '/' or ':' after its first character.
  static std::string GetClientUuidFromGlobalOwnerId(const std::string& global_owner_id);

  // The table.
  int64_t GetNumberOfLocks();
  std::vector<osd::Lock> GetLocksOfOwner(const std::string& local_owner_id);
  std::vector<osd::Lock> GetAllLocks();
  bool HasLocksOfOwner(const std::string& local_owner_id);
  void ForgetOwner(const std::string& global_owner_id);
  // Tests `lock` against the table as a set-lock would.
  bool CheckLocalConflict(const osd::Lock& lock, osd::Lock* conflicting_lock, bool* lock_is_cached);
  // The timeout the table holds for an owner; 0: none or no entry.
  int64_t GetLockTimeoutOfOwner(const std::string& local_owner_id);

  // Renewal and lost locks.
  // Arms the renewal for a lock timeout (global ms): 20 s before it, at once
  // when that has passed or the timeout is not above 20 s.  An earlier
  // timer stays.
  void MaybeRescheduleRenewTimer(int64_t lock_timeout_timestamp_global_time_ms);
  // Called when an unlock ends: runs a renewal that an unlock deferred.
  void RunDeferredRenewal();
  // Before file I/O: waits while a lock timeout has passed without renewal;
  // true when the locks are lost.  PosixErrorException EINTR when the
  // calling operation is cancelled while it waits.
  bool WaitForLockRenewal() {
    // Inline while no lock timeout is known and nothing was lost: every
    // read and write asks.
    if (next_lock_timeout_ms_.load(std::memory_order_acquire) == kNoLockTimeoutMs &&
        !locks_lost_.load(std::memory_order_acquire)) {
      return false;
    }
    return WaitForLockRenewalSlow();
  }
  bool HasLostLocks() const { return locks_lost_.load(std::memory_order_acquire); }
  // Stops renewals; returns whether they were stopped already.
  bool StopRenewal();
  bool HasExpiredLocks();

  // For tests and status: the steady time (ms) at which the renewal timer is
  // due (0: none armed), and whether a renewal answer is outstanding.
  int64_t next_renewal_due_ms();
  bool renewal_in_flight() { return renewals_in_flight_.HasReferences(); }

 private:
  struct LockCheck {
    bool conflict_found = false;
    bool lock_is_cached = false;
  };
  struct RenewalCall;
  using LockCall = void (osd::StorageService::*)(RpcControl*, osd::StorageServiceRequest*,
                                                 osd::StorageServiceResponse*);

  // Sends one lock request and waits for its answer; throws as
  // RpcControl::Wait.  `retry_mode` 0 keeps the channel's.
  static void CallDataService(osd::StorageService* client, LockCall call, osd::StorageServiceRequest* request,
                              osd::StorageServiceResponse* response, int32_t retry_mode = 0);

  // TimeSync's global time, in which lock timeouts are given.
  static int64_t GlobalNowMs();
  std::string ImplicitOwnerId() const;
  // The table key of an owner id of this client, or "" for another client's
  // or a malformed one: such locks are never stored.
  std::string OwnKeyOf(const std::string& global_owner_id) const;

  LockCheck CheckLockInternal(const osd::Lock& lock, osd::Lock* conflicting_lock) REQUIRES(mutex_);
  std::unique_ptr<osd::Lock> SetLockAtDataService(std::unique_ptr<osd::Lock> lock, bool wait);
  // After the data service interrupted a set-lock: frees the requested
  // range and gives the owner back what it held there before.
  void UndoInterruptedSetLock(osd::StorageService* client, const osd::Lock& lock,
                              const std::vector<osd::Lock>& held_before);
  std::unique_ptr<osd::Lock> SetWholeFileLockLocal(const std::string& global_owner_id, bool exclusive, bool wait,
                                                   LockNamespace lock_namespace);
  LockCheck PutLockLocal(const osd::Lock& lock, bool wait, osd::Lock* conflicting_lock);
  void AddLocalLock(const osd::Lock& lock) REQUIRES(mutex_);
  void DelLockLocal(const osd::Lock& lock);
  void UpdateLocalLockList(const std::string& key, const osd::SetLockResponse& response);
  void UpdateLocalLockList(const std::string& key, const osd::UnlockResponse& response);
  template <typename Locks>
  void ReplaceOwnerLocks(const std::string& key, const Locks& answer_locks) REQUIRES(mutex_);
  void EraseOwnerIfEmpty(const std::string& key) REQUIRES(mutex_);
  // Recounts the stored locks after a change of the table.
  void TableChanged() REQUIRES(mutex_);
  void NotifyRemoval() REQUIRES(mutex_);

  // Renewal.
  void ScheduleRenewTimer(int64_t lock_timeout_global_ms) REQUIRES(renew_timer_mutex_);
  // Arms the timer for `target_global_ms` unless it is due earlier.
  void ArmRenewTimer(int64_t target_global_ms, int64_t now_global_ms) REQUIRES(renew_timer_mutex_);
  void CancelRenewTimer() EXCLUDES(renew_timer_mutex_);
  void ExecutePeriodicRenewal();
  void PerformPeriodicResponseHandler(RenewalCall* call);
  // After a renewal answer (`answered`: its locks by owner key): the owners
  // of `sent` it left out have lost their locks.
  void DropOwnersLeftOut(const osd::SetLockRequest& sent,
                         const std::map<std::string, std::vector<osd::Lock>>& answered, int64_t previous_renew_ns)
      REQUIRES(mutex_);
  // Schedules the renewal after a failure: 1 s, doubling up to 8 s, and not
  // past the earliest lock timeout (when that is at least 1 s away).
  void ScheduleRenewalRetry(int64_t earliest_timeout_ms, int32_t failures);
  bool CheckIfBlockIsPartiallyLockedSlow(int64_t offset, int64_t size, int64_t block_size);
  bool WaitForLockRenewalSlow();
  // Step a of the wait: updates next_lock_timeout_ms_; true when a timeout
  // has passed.
  bool ScanForExpiredLocks() REQUIRES(mutex_);
  void WaitForRenewalsToEnd(MutexLock* lock, int64_t step_ms) REQUIRES(mutex_);

  const std::string client_uuid_;
  const std::string file_name_;
  const AdvisoryLockWaits waits_;

  std::shared_ptr<OpenFileInfo> open_file_info_ GUARDED_BY(mutex_);

  Mutex renew_timer_mutex_;
  std::shared_ptr<RegisteredTimer> renew_timer_ GUARDED_BY(renew_timer_mutex_);

  Mutex mutex_;
  osd::StorageService* client_ GUARDED_BY(mutex_) = nullptr;
  // Wakes client-local set-locks waiting for a conflicting lock to go.
  ConditionVariable lock_released_;
  // Wakes I/O threads waiting for a renewal, and unlocks waiting for the
  // renewal in flight.
  ConditionVariable renewal_done_;
  std::map<std::string, OwnerLocks> active_locks_ GUARDED_BY(mutex_);
  // Locks in the table, readable without mutex_ by the write path.
  std::atomic<int64_t> lock_count_{0};
  std::atomic<bool> stopped_{false};
  bool client_local_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> locks_lost_{false};
  // The earliest known lock timeout (global ms); the largest value while
  // none is known.
  std::atomic<int64_t> next_lock_timeout_ms_;
  ReferenceCount renewals_in_flight_;
  ReferenceCount unlocks_in_progress_;
  std::atomic<bool> renewal_deferred_{false};
  std::unique_ptr<pbrpc::RPCHeader_ErrorResponse> last_renew_error_ GUARDED_BY(mutex_);
  // Renewals that failed in a row, for the retry delay.
  int32_t renew_failures_ GUARDED_BY(mutex_) = 0;
  // Steady coarse ns of the last successful renewal; 0: never.
  int64_t last_successful_renew_ns_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora
