/*
 * Keeps the table of advisory locks that this client holds on one file and passes set, test and
 * unlock requests to the file's data service, or does without the service when client_local_ is
 * set. A set or unlock goes out first, and the service's answer then replaces the owner's entry in
 * active_locks_. mutex_ guards the table and the client pointer and is released around service
 * calls, except in TransferLocks. Unlocks and renewals exclude each other: an unlock waits for
 * renewals_in_flight_, raises unlocks_in_progress_, and afterwards lowers it and calls
 * RunDeferredRenewal. Conflicts surface as EAGAIN, cancelled requests as EINTR.
 */
#include "file/advisory_lock_manager.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/exceptions.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "file/file_definitions.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"

namespace velmora {

namespace {

// A waiting set-lock that the data service refused tries again after this.
constexpr int64_t kLockRetrySleepMs = 1'000;
// Every this many refusals (or local waits) the wait is logged.
constexpr int64_t kLockWaitsPerMessage = 10;

// The exclusive end of a lock, -1 for one to the end of the file.  Locks of
// answers are the service's numbers: an end beyond the largest offset counts
// as the end of the file.
int64_t LockEnd(const osd::Lock& lock) {
  // A negative length means to the end of the file. Offset 100 with length 50 ends at 150; offset
  // 2^62 with length 2^62 would end at 2^63, one past the largest int64_t, and gives -1.
  if (lock.length() < 0) return -1;
  int64_t end = 0;
  if (__builtin_add_overflow(lock.offset(), lock.length(), &end)) return -1;
  return end;
}

// Touching ranges (one ends where the other begins) do not overlap.
bool LockRangesOverlap(const osd::Lock& a, const osd::Lock& b) {
  // The lock that starts first decides: the two overlap if it reaches past the start of the other.
  // [0, 10) and [10, 20) come down to 10 < 10 and stay apart, while [0, 11) and [10, 20) overlap.
  if (a.offset() >= b.offset()) return LockEnd(b) == -1 || a.offset() < LockEnd(b);
  return LockEnd(a) == -1 || b.offset() < LockEnd(a);
}

// The share-mode fields are not compared, so locks that differ just in those count as equal.
bool LocksEqual(const osd::Lock& a, const osd::Lock& b) {
  return a.lock_namespace() == b.lock_namespace() && a.owner_id() == b.owner_id() && a.offset() == b.offset() &&
         a.length() == b.length() && a.exclusive() == b.exclusive();
}

// A lock with every field the set-lock sends marked present, false values
// included; request_deletion is left out.
std::unique_ptr<osd::Lock> BuildLock(const std::string& owner_id, int64_t offset, int64_t length, bool exclusive,
                                     LockNamespace lock_namespace) {
  auto lock = std::make_unique<osd::Lock>();
  lock->set_owner_id(owner_id);
  lock->set_offset(offset);
  // POSIX callers write 0 for a range that runs to the end of the file; the table and the requests
  // use -1 for it.
  lock->set_length(length == 0 ? -1 : length);
  lock->set_exclusive(exclusive);
  lock->set_lock_namespace(static_cast<osd::Lock::LockNamespace>(lock_namespace));
  lock->set_shared_access(false);
  lock->set_prevent_deletion(false);
  lock->set_request_write(false);
  return lock;
}

// The client UUID part of an owner id: before the first '/', or before the
// first ':' in the older form; none when neither follows the first
// character.
std::optional<std::string_view> ClientUuidPart(std::string_view owner_id) {
  // Both uuid/12:34 and uuid:34 give uuid. The slash is tried first because the form with a slash
  // has a colon as well, and cutting there would pull the process id into the result.
  const size_t slash = owner_id.find('/');
  const size_t colon = owner_id.find(':');
  if (slash != std::string_view::npos && slash > 0) return owner_id.substr(0, slash);
  if (colon != std::string_view::npos && colon > 0) return owner_id.substr(0, colon);
  return std::nullopt;
}

// Takes the text after the last colon, so u/12:34 gives 34. Without a colon, or with nothing after
// it, the result is empty and the callers have no usable key.
std::string_view LocalOwnerPart(std::string_view owner_id) {
  const size_t colon = owner_id.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : owner_id.substr(colon + 1);
}

// A caller without a current operation context counts as not cancelled.
bool IsOperationCancelled() {
  return OperationContext::GetCurrent() != nullptr && OperationContext::IsCurrentCanceled();
}

}  // namespace

AdvisoryLockManager::AdvisoryLockManager(std::string client_uuid, std::string file_name, AdvisoryLockWaits waits)
    : client_uuid_(std::move(client_uuid)),
      file_name_(std::move(file_name)),
      waits_(std::move(waits)),
      // Nothing is held yet, so nothing can have expired: the I/O path need
      // not look until an answer brings a timeout.
      next_lock_timeout_ms_(kNoLockTimeoutMs) {}

// The timer is cancelled first so that it starts no new renewal; then the renewals under way must
// drop their references, because they may still use the members that are about to go.
AdvisoryLockManager::~AdvisoryLockManager() {
  stopped_.store(true);
  CancelRenewTimer();
  {
    MutexLock lock(&mutex_);
    while (renewals_in_flight_.HasReferences()) renewal_done_.Wait(&lock);
  }
  // An answer that saw renewals still running may have armed the timer
  // again before it ended.
  CancelRenewTimer();
}

int64_t AdvisoryLockManager::GlobalNowMs() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }

// The client is in place before stopped_ is cleared, so whoever sees the manager running finds the
// new service. Returns whether the manager had been stopped; the exchange is atomic, so at most
// one of two concurrent calls gets true for the same stop.
bool AdvisoryLockManager::SetClient(osd::StorageService* client, bool client_local) {
  {
    MutexLock lock(&mutex_);
    client_ = client;
    client_local_ = client_local;
  }
  return stopped_.exchange(false);
}

void AdvisoryLockManager::SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) {
  MutexLock lock(&mutex_);
  open_file_info_ = std::move(open_file_info);
}

// ---------------------------------------------------------------------------
// Owner ids

std::string AdvisoryLockManager::GetGlobalOwnerId(uint64_t local_owner_id) const {
  // Client u, process 12 and owner 34 give u/12:34. ClientUuidPart and LocalOwnerPart take this
  // text apart again, so the separators here and there must stay in step.
  return client_uuid_ + "/" + std::to_string(GetCachedPid()) + ":" + std::to_string(local_owner_id);
}

std::string AdvisoryLockManager::ImplicitOwnerId() const {
  // The implicit locks of a process share this one owner, with a fixed suffix in place of an owner
  // number, so in the table they do not conflict with each other.
  return client_uuid_ + "/" + std::to_string(GetCachedPid()) + ":" + file_definitions::kImplicitLockOwnerSuffix;
}

// The result is the key of active_locks_; the process id is not part of it. An id without a local
// part is fatal here, whereas GetLocalOwnerId throws for it.
std::string AdvisoryLockManager::GetLocalOwnerIdAsString(const std::string& global_owner_id) const {
  std::string key(LocalOwnerPart(global_owner_id));
  CHECK(!key.empty()) << "Invalid global owner id: " << global_owner_id << " file: " << file_name_;
  return key;
}

// Parses the local part back into the number that GetGlobalOwnerId was given. An empty or
// non-numeric part is logged and ends in a VelmoraException.
uint64_t AdvisoryLockManager::GetLocalOwnerId(const std::string& file_name, const std::string& global_owner_id) {
  const std::string local(LocalOwnerPart(global_owner_id));
  if (local.empty()) {
    LOG(ERROR) << "Invalid global owner id: " << global_owner_id << " file: " << file_name;
  } else {
    try {
      // stoull keeps errno as it was unless it sets it; out_of_range passes.
      return std::stoull(local);
    } catch (const std::invalid_argument&) {
    }
  }
  LOG(ERROR) << "Cannot parse lock owner: " << global_owner_id << " for file " << file_name;
  throw VelmoraException("Invalid lock owner " + global_owner_id);
}

std::string AdvisoryLockManager::GetClientUuidFromGlobalOwnerId(const std::string& global_owner_id) {
  const std::optional<std::string_view> uuid = ClientUuidPart(global_owner_id);
  // Another client's text: a malformed one is refused, not fatal.
  if (!uuid) throw VelmoraException("Invalid global owner id: " + global_owner_id);
  return std::string(*uuid);
}

// Empty for a malformed id or one of another client. Table keys are not empty, so the comparison
// in ReplaceOwnerLocks drops such locks.
std::string AdvisoryLockManager::OwnKeyOf(const std::string& global_owner_id) const {
  const std::optional<std::string_view> uuid = ClientUuidPart(global_owner_id);
  if (!uuid || *uuid != client_uuid_) return {};
  return std::string(LocalOwnerPart(global_owner_id));
}

// ---------------------------------------------------------------------------
// The table

AdvisoryLockManager::LockCheck AdvisoryLockManager::CheckLockInternal(const osd::Lock& lock,
                                                                      osd::Lock* conflicting_lock) {
  // The caller holds mutex_. Walks the stored locks and answers two separate questions: whether
  // another owner's lock is in the way, and whether this very lock is already held. Both can be
  // true in one result. conflicting_lock is written only on a conflict.
  CHECK(conflicting_lock != nullptr) << "conflicting_lock";
  CHECK(lock.owner_id().starts_with(client_uuid_)) << lock.owner_id() << " file: " << file_name_;
  LockCheck check;
  for (const auto& [key, owner] : active_locks_) {
    for (const osd::Lock& stored : owner.locks) {
      // Namespaces are independent here: a POSIX lock does not conflict with an implicit or a
      // share-mode lock on the same bytes.
      if (stored.lock_namespace() != lock.lock_namespace()) continue;
      // An owner does not conflict with itself, whatever the range or mode. The full id is
      // compared, including the process id that the table key leaves out.
      if (stored.owner_id() == lock.owner_id()) {
        if (stored.offset() == lock.offset() && stored.length() == lock.length() &&
            stored.exclusive() == lock.exclusive()) {
          check.lock_is_cached = true;
        }
        continue;
      }
      // Shared locks coexist; a conflict needs at least one exclusive side.
      if (!stored.exclusive() && !lock.exclusive()) continue;
      if (LockRangesOverlap(stored, lock)) {
        check.conflict_found = true;
        *conflicting_lock = stored;
        // The next owner; with several conflicting owners the last one found
        // is reported.
        break;
      }
    }
  }
  return check;
}

// The caller holds mutex_ and has already looked for conflicts and duplicates; nothing is checked
// here. No timeout is recorded and no timer armed.
void AdvisoryLockManager::AddLocalLock(const osd::Lock& lock) {
  active_locks_[GetLocalOwnerIdAsString(lock.owner_id())].locks.push_back(lock);
  TableChanged();
}

// Has to follow each change of active_locks_ before mutex_ is released. Recounts all owners
// instead of adjusting by a difference, and publishes the total in an atomic that can be read
// without mutex_.
void AdvisoryLockManager::TableChanged() {
  int64_t count = 0;
  for (const auto& [key, owner] : active_locks_) count += static_cast<int64_t>(owner.locks.size());
  lock_count_.store(count, std::memory_order_release);
}

// Wakes the waiters of both conditions. The waits in PutLockLocal, WaitForRenewalsToEnd and the
// destructor test their condition again in a loop, so a wake-up that does not concern them sends
// them back to waiting.
void AdvisoryLockManager::NotifyRemoval() {
  lock_released_.NotifyAll();
  renewal_done_.NotifyAll();
}

// An owner without locks must not keep an entry: Unlock and HasLocksOfOwner take the mere presence
// of the key to mean that locks are held.
void AdvisoryLockManager::EraseOwnerIfEmpty(const std::string& key) {
  const auto found = active_locks_.find(key);
  if (found != active_locks_.end() && found->second.locks.empty()) active_locks_.erase(found);
}

// The answer's list takes the place of the old one, so ranges need no merging or splitting here.
// The caller holds mutex_. A missing entry is created, and the caller must erase it if no lock
// remains. The entry's timeout is left as it was.
template <typename Locks>
void AdvisoryLockManager::ReplaceOwnerLocks(const std::string& key, const Locks& answer_locks) {
  OwnerLocks& owner = active_locks_[key];
  owner.locks.clear();
  for (const osd::Lock& lock : answer_locks) {
    // Leases and other clients' locks are the service's business, and an
    // owner id without a client part cannot be one of ours.
    if (lock.lock_namespace() == osd::Lock::EC_LEASE || OwnKeyOf(lock.owner_id()) != key) continue;
    owner.locks.push_back(lock);
  }
}

// Takes over a set-lock answer: replaces the owner's list and records when the locks run out,
// then, with mutex_ released, tells the open file info and offers the timeout to the renew timer.
// If the answer leaves the owner without locks, the entry goes and timeout_ms stays 0, so the
// timer is not touched.
void AdvisoryLockManager::UpdateLocalLockList(const std::string& key, const osd::SetLockResponse& response) {
  std::shared_ptr<OpenFileInfo> open_file_info;
  int64_t timeout_ms = 0;
  {
    MutexLock lock(&mutex_);
    open_file_info = open_file_info_;
    ReplaceOwnerLocks(key, response.locks());
    auto owner = active_locks_.find(key);
    if (owner->second.locks.empty()) {
      active_locks_.erase(owner);
      TableChanged();
    } else {
      // Without a timeout in the answer the locks are taken to be valid for kDefaultLockValidityMs
      // from now, on the global clock.
      timeout_ms = response.has_lock_timeout_timestamp_ms() ? response.lock_timeout_timestamp_ms()
                                                            : GlobalNowMs() + kDefaultLockValidityMs;
      int64_t& entry_timeout = owner->second.lock_timeout_timestamp_ms;
      // Keeps the earliest timeout, with 0 meaning none yet: if 5000 is stored, an answer of 8000
      // changes nothing and one of 3000 replaces it. next_lock_timeout_ms_ is lowered in the same
      // way and not raised here.
      if (entry_timeout == 0 || entry_timeout > timeout_ms) {
        entry_timeout = timeout_ms;
        if (timeout_ms < next_lock_timeout_ms_.load()) next_lock_timeout_ms_.store(timeout_ms);
      }
      TableChanged();
    }
  }
  // Works on a copied shared_ptr after mutex_ is released: the info stays alive even if
  // SetOpenFileInfo replaces it meanwhile, and its code does not run under mutex_.
  if (open_file_info != nullptr) open_file_info->UpdateLocks(response.locks(), response.lock_timeout_timestamp_ms());
  if (timeout_ms != 0) MaybeRescheduleRenewTimer(timeout_ms);
}

// The answer lists what the owner still holds after the unlock. No timeout is recorded and no
// timer armed. Waiters are woken because a range may have become free.
void AdvisoryLockManager::UpdateLocalLockList(const std::string& key, const osd::UnlockResponse& response) {
  std::shared_ptr<OpenFileInfo> open_file_info;
  {
    MutexLock lock(&mutex_);
    open_file_info = open_file_info_;
    ReplaceOwnerLocks(key, response.locks());
    EraseOwnerIfEmpty(key);
    TableChanged();
    NotifyRemoval();
  }
  if (open_file_info != nullptr) open_file_info->UpdateLocks(response.locks(), 0);
}

// Removes at most one lock, and only one that LocksEqual accepts: given [0, 50), a stored [0, 100)
// stays. Used where there is no answer to take the owner's list from, after a failed request or
// without a data service. Waiters are woken even if nothing was removed.
void AdvisoryLockManager::DelLockLocal(const osd::Lock& lock) {
  CHECK(lock.owner_id().starts_with(client_uuid_)) << lock.owner_id() << " file: " << file_name_;
  const std::string key = GetLocalOwnerIdAsString(lock.owner_id());
  MutexLock guard(&mutex_);
  const auto owner = active_locks_.find(key);
  if (owner != active_locks_.end()) {
    std::vector<osd::Lock>& locks = owner->second.locks;
    const auto stored =
        std::find_if(locks.begin(), locks.end(), [&](const osd::Lock& s) { return LocksEqual(s, lock); });
    if (stored != locks.end()) locks.erase(stored);
    EraseOwnerIfEmpty(key);
    TableChanged();
  }
  NotifyRemoval();
}

int64_t AdvisoryLockManager::GetNumberOfLocks() {
  MutexLock lock(&mutex_);
  int64_t count = 0;
  for (const auto& [key, owner] : active_locks_) count += static_cast<int64_t>(owner.locks.size());
  return count;
}

// Returns copies, so the caller can walk them without mutex_ while the table changes.
std::vector<osd::Lock> AdvisoryLockManager::GetLocksOfOwner(const std::string& local_owner_id) {
  MutexLock lock(&mutex_);
  const auto owner = active_locks_.find(local_owner_id);
  return owner == active_locks_.end() ? std::vector<osd::Lock>() : owner->second.locks;
}

std::vector<osd::Lock> AdvisoryLockManager::GetAllLocks() {
  MutexLock lock(&mutex_);
  std::vector<osd::Lock> all;
  for (const auto& [key, owner] : active_locks_) all.insert(all.end(), owner.locks.begin(), owner.locks.end());
  return all;
}

bool AdvisoryLockManager::HasLocksOfOwner(const std::string& local_owner_id) {
  MutexLock lock(&mutex_);
  return active_locks_.contains(local_owner_id);
}

// Touches the local table alone; no unlock goes to the service.
void AdvisoryLockManager::ForgetOwner(const std::string& global_owner_id) {
  const std::string key = GetLocalOwnerIdAsString(global_owner_id);
  MutexLock lock(&mutex_);
  active_locks_.erase(key);
  TableChanged();
}

// The result holds for the moment of the call, as mutex_ is released on return. Checking and
// adding in one step is what PutLockLocal does.
bool AdvisoryLockManager::CheckLocalConflict(const osd::Lock& lock, osd::Lock* conflicting_lock,
                                             bool* lock_is_cached) {
  CHECK(lock_is_cached != nullptr) << "lock_is_cached";
  MutexLock guard(&mutex_);
  const LockCheck check = CheckLockInternal(lock, conflicting_lock);
  *lock_is_cached = check.lock_is_cached;
  return check.conflict_found;
}

// Gives 0 for an owner that has no entry.
int64_t AdvisoryLockManager::GetLockTimeoutOfOwner(const std::string& local_owner_id) {
  MutexLock lock(&mutex_);
  const auto owner = active_locks_.find(local_owner_id);
  return owner == active_locks_.end() ? 0 : owner->second.lock_timeout_timestamp_ms;
}

// ---------------------------------------------------------------------------
// Requests

void AdvisoryLockManager::CallDataService(osd::StorageService* client, LockCall call,
                                          osd::StorageServiceRequest* request,
                                          osd::StorageServiceResponse* response, int32_t retry_mode) {
  // Blocks until the call is over. control lives on this stack frame and the call uses it along
  // with request and response, so the Wait may not be left out. A failed call surfaces as an
  // exception, which the callers catch.
  RpcControl control;
  control.set_priority(kLockRpcPriority);
  // kUndefined keeps the retry mode that a new RpcControl starts with.
  if (retry_mode != kUndefined) control.set_retry_mode(retry_mode);
  (client->*call)(&control, request, response);
  control.Wait();
}

// Checks the table, asks the service and stores its answer; the lock enters the table only after
// the service has granted it. Returns the lock as it was asked for, while the table holds what the
// service answered. A lock that is already cached is returned without a request.
std::unique_ptr<osd::Lock> AdvisoryLockManager::SetLockAtDataService(std::unique_ptr<osd::Lock> lock, bool wait) {
  const std::string key = GetLocalOwnerIdAsString(lock->owner_id());
  osd::StorageService* client = nullptr;
  // What the owner held of the range before: an interrupted request gives
  // it back.
  std::vector<osd::Lock> held_before;
  {
    MutexLock guard(&mutex_);
    osd::Lock conflicting;
    const LockCheck check = CheckLockInternal(*lock, &conflicting);
    if (check.conflict_found && !wait) {
      file_definitions::local_lock_conflicts.Increment();
      throw PosixErrorException("local lock conflict", EAGAIN);
    }
    // With a conflict and wait the service decides: this client does not
    // queue its own owners.
    if (check.lock_is_cached) return lock;
    CHECK(client_ != nullptr) << "client_";
    client = client_;
    // Whole stored locks are saved even if they overlap only in part. An owner with a read lock on
    // [0, 100) that asks for a write lock on [50, 60) has [0, 100) saved; setting it again closes
    // the gap that the unlock in UndoInterruptedSetLock leaves.
    const auto owner = active_locks_.find(key);
    if (owner != active_locks_.end()) {
      for (const osd::Lock& stored : owner->second.locks) {
        if (stored.lock_namespace() == lock->lock_namespace() && LockRangesOverlap(stored, *lock)) {
          held_before.push_back(stored);
        }
      }
    }
  }

  osd::StorageServiceRequest request;
  osd::SetLockRequest* set = request.mutable_set_lock_request();
  *set->add_lock() = *lock;
  set->set_wait_for_lock(wait);
  const int64_t start_s = GetClock()->GetSteadyCoarseTimeS();
  file_definitions::waiting_for_lock.IncrementBy(1);
  ScopeExit stop_waiting([] { file_definitions::waiting_for_lock.DecrementBy(1); });
  // Left by return or throw alone: a refusal with EAGAIN while waiting is what comes round again.
  // Each attempt gets a fresh response.
  for (int64_t refusals = 0;;) {
    osd::StorageServiceResponse response;
    try {
      CallDataService(client, &osd::StorageService::setLock, &request, &response);
    } catch (const PosixErrorException& e) {
      // Tested before the cancellation check, because after an interruption the service may hold
      // the lock, and removing it from the table alone would leave it held there.
      if (e.posix_errno() == EINTR) {
        UndoInterruptedSetLock(client, *lock, held_before);
        file_definitions::lock_interrupts.Increment();
        throw PosixErrorException("request cancelled", EINTR);
      }
      // Comes before the EAGAIN branch so that a cancelled operation stops waiting instead of
      // asking again. The caller sees EINTR whatever errno the service gave.
      if (IsOperationCancelled()) {
        DelLockLocal(*lock);
        file_definitions::lock_interrupts.Increment();
        throw PosixErrorException("request cancelled", EINTR);
      }
      // The service can refuse with EAGAIN even though it was asked to wait, so the client asks
      // again after 1000 ms. The message comes at refusals 10, 20 and so on, about every ten
      // seconds plus the time of the calls.
      if (e.posix_errno() == EAGAIN && wait) {
        file_definitions::nr_of_lock_retries.Increment();
        if (++refusals % kLockWaitsPerMessage == 0) {
          LOG(INFO) << "Cannot set lock on file " << file_name_ << " due to a lock " << "conflict. Trying for "
                    << FormatDurationS(GetClock()->GetSteadyCoarseTimeS() - start_s);
        }
        // A supplied sleep function takes the place of the real one.
        if (waits_.sleep) {
          waits_.sleep(kLockRetrySleepMs);
        } else {
          SleepForMilliseconds(kLockRetrySleepMs);
        }
        continue;
      }
      // Final failure, which includes EAGAIN for a caller that does not wait. An equal lock in the
      // table is dropped and the exception passes on unchanged.
      DelLockLocal(*lock);
      file_definitions::lock_conflicts.Increment();
      throw;
    }
    UpdateLocalLockList(key, response.set_lock_response());
    return lock;
  }
}

// Puts the owner back to where it stood before the interrupted request in two steps: unlock the
// requested range, then set held_before again. A VelmoraException from either step is logged and
// not passed on, so the caller can still report EINTR.
void AdvisoryLockManager::UndoInterruptedSetLock(osd::StorageService* client, const osd::Lock& lock,
                                                 const std::vector<osd::Lock>& held_before) {
  const std::string key = GetLocalOwnerIdAsString(lock.owner_id());
  // Both requests change what the owner holds at the service: like an
  // unlock, they wait for a renewal in flight and defer the next one, so
  // that no renewal re-sends a lock that they are changing.
  {
    MutexLock guard(&mutex_);
    // Waiting and raising the counter belong in one critical section: if mutex_ were released
    // between them, a renewal could start in the gap.
    WaitForRenewalsToEnd(&guard, waits_.unlock_wait_ms);
    unlocks_in_progress_.Increase();
  }
  // Runs on each way out of the function. The counter goes down first, so that RunDeferredRenewal
  // no longer finds this undo in progress.
  ScopeExit end_undo([this] {
    unlocks_in_progress_.Decrease();
    RunDeferredRenewal();
  });
  // The service may have granted the lock before the interruption: free the
  // range so that the application does not hold what it was told it did
  // not get.
  try {
    osd::StorageServiceRequest unlock;
    *unlock.mutable_unlock_request()->mutable_lock() = lock;
    osd::StorageServiceResponse unlocked;
    CallDataService(client, &osd::StorageService::unlock, &unlock, &unlocked, kNever);
    UpdateLocalLockList(key, unlocked.unlock_response());
  } catch (const VelmoraException& e) {
    LOG(WARNING) << "Cannot release the interrupted lock request on file " << file_name_ << ": " << e.what();
    // Without an answer there is no new list to take over, so just the lock itself is dropped; the
    // owner's other locks stay listed.
    DelLockLocal(lock);
  }
  if (held_before.empty()) return;
  // The unlock freed the whole range, also what the owner held there before
  // the request (a read lock it wanted to upgrade): take that back.
  try {
    osd::StorageServiceRequest restore;
    osd::SetLockRequest* set = restore.mutable_set_lock_request();
    for (const osd::Lock& held : held_before) *set->add_lock() = held;
    // Sent as a new request and not as a renewal, because the unlock has just freed these ranges.
    // It does not wait either: the operation is already interrupted and should end soon.
    set->set_is_lock_renew(false);
    set->set_wait_for_lock(false);
    osd::StorageServiceResponse restored;
    CallDataService(client, &osd::StorageService::setLock, &restore, &restored, kNever);
    UpdateLocalLockList(key, restored.set_lock_response());
  } catch (const VelmoraException& e) {
    LOG(ERROR) << "Cannot restore the locks of owner " << key << " on file " << file_name_
               << " after an interrupted lock request: " << e.what();
  }
}

// Serves a client without a data service. Such a lock spans the whole file, so two owners conflict
// even if the ranges they asked for are apart, unless both locks are shared. The exception here is
// for callers that do not wait: with wait set, PutLockLocal returns without a conflict or throws
// itself.
std::unique_ptr<osd::Lock> AdvisoryLockManager::SetWholeFileLockLocal(const std::string& global_owner_id,
                                                                      bool exclusive, bool wait,
                                                                      LockNamespace lock_namespace) {
  std::unique_ptr<osd::Lock> lock = BuildLock(global_owner_id, 0, -1, exclusive, lock_namespace);
  osd::Lock conflicting;
  if (PutLockLocal(*lock, wait, &conflicting).conflict_found) {
    throw PosixErrorException("local lock conflict", EAGAIN);
  }
  return lock;
}

// Checks and adds under one hold of mutex_, so no other owner can slip in between. A conflict is
// returned only when wait is false; lock_is_cached in the result says that the lock was there
// before and the table is unchanged.
AdvisoryLockManager::LockCheck AdvisoryLockManager::PutLockLocal(const osd::Lock& lock, bool wait,
                                                                 osd::Lock* conflicting_lock) {
  CHECK(lock.owner_id().starts_with(client_uuid_)) << lock.owner_id() << " file: " << file_name_;
  MutexLock guard(&mutex_);
  file_definitions::waiting_for_local_lock.IncrementBy(1);
  ScopeExit stop_waiting([] { file_definitions::waiting_for_local_lock.DecrementBy(1); });
  const int64_t start_s = GetClock()->GetSteadyCoarseTimeS();
  for (int64_t waits = 0;;) {
    const LockCheck check = CheckLockInternal(lock, conflicting_lock);
    if (!check.conflict_found) {
      // An equal lock is not added twice. The same owner asking for the other mode gets a second
      // entry, and in client-local mode ReleaseLock drops both together.
      if (!check.lock_is_cached) AddLocalLock(lock);
      return check;
    }
    if (!wait) return check;
    // mutex_ is released during the wait, so the table may have changed and the loop checks from
    // the start. The time limit lets a cancellation be noticed even if no lock is released.
    lock_released_.WaitForMilliseconds(&guard, waits_.local_wait_ms);
    if (OperationContext::IsCurrentCanceled()) {
      // This waiter may have taken a wake-up meant for another.
      lock_released_.NotifyOne();
      throw PosixErrorException("request cancelled", EINTR);
    }
    // Counts wake-ups as well as timeouts, so the tenth round can come well before ten full waits
    // have passed.
    if (++waits % kLockWaitsPerMessage == 0) {
      LOG(INFO) << "Cannot set lock on file " << file_name_ << " due to a local " << "lock conflict. Trying for "
                << FormatDurationS(GetClock()->GetSteadyCoarseTimeS() - start_s);
    }
  }
}

// ---------------------------------------------------------------------------
// Entry points

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetPosixLock(uint64_t local_owner_id, int64_t offset,
                                                             int64_t length, bool exclusive, bool wait) {
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::setlock_latency);
  const std::string owner = GetGlobalOwnerId(local_owner_id);
  // client_local_ is copied under mutex_, which is released before the calls below because they
  // take it themselves.
  bool local = false;
  {
    MutexLock lock(&mutex_);
    local = client_local_;
  }
  if (local) return SetWholeFileLockLocal(owner, exclusive, wait, LockNamespace::kPosix);
  return SetLockAtDataService(BuildLock(owner, offset, length, exclusive, LockNamespace::kPosix), wait);
}

// Takes the same path as SetPosixLock but in a namespace of its own, so implicit locks and the
// application's POSIX locks do not block each other in the table.
std::unique_ptr<osd::Lock> AdvisoryLockManager::ImplicitLock(int64_t offset, int64_t length, bool exclusive,
                                                             bool wait) {
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::setlock_latency);
  const std::string owner = ImplicitOwnerId();
  bool local = false;
  {
    MutexLock lock(&mutex_);
    local = client_local_;
  }
  if (local) return SetWholeFileLockLocal(owner, exclusive, wait, LockNamespace::kImplicit);
  return SetLockAtDataService(BuildLock(owner, offset, length, exclusive, LockNamespace::kImplicit), wait);
}

void AdvisoryLockManager::ImplicitLockWholeFile(bool wait) {
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::setlock_latency);
  // BuildLock turns length 0 into -1, so this covers everything from offset 0. The returned lock
  // object is dropped; the table entry stays.
  ImplicitLock(0, 0, true, wait);
}

// A share mode covers the whole file and is exclusive unless `shared` is set. It is asked for
// without waiting, so a conflict found in the table throws EAGAIN at once.
std::unique_ptr<osd::Lock> AdvisoryLockManager::ShareModeLock(uint64_t local_owner_id, bool shared,
                                                              bool shared_access, bool allow_deletion,
                                                              bool request_write) {
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::setlock_latency);
  std::unique_ptr<osd::Lock> lock =
      BuildLock(GetGlobalOwnerId(local_owner_id), 0, -1, !shared, LockNamespace::kShareMode);
  lock->set_shared_access(shared_access);
  lock->set_prevent_deletion(!allow_deletion);
  lock->set_request_write(request_write);
  bool local = false;
  {
    MutexLock guard(&mutex_);
    local = client_local_;
  }
  // Without a data service the lock is handed back as built, and no table entry is made.
  if (local) return lock;
  return SetLockAtDataService(std::move(lock), false);
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::CheckLock(uint64_t local_owner_id, int64_t offset, int64_t length,
                                                          bool exclusive, const ShareModeProbe& share_mode,
                                                          LockNamespace lock_namespace) {
  // Tests without taking anything. The result is a conflicting lock from the table, or the probe
  // itself if the table already settles that there is none, or else the lock that the service
  // answers with.
  auto probe = std::make_unique<osd::Lock>();
  probe->set_owner_id(GetGlobalOwnerId(local_owner_id));
  probe->set_offset(offset);
  probe->set_length(length == 0 ? -1 : length);
  probe->set_exclusive(exclusive);
  probe->set_shared_access(share_mode.shared_access);
  probe->set_prevent_deletion(share_mode.prevent_deletion);
  probe->set_request_deletion(share_mode.request_deletion);
  probe->set_lock_namespace(static_cast<osd::Lock::LockNamespace>(lock_namespace));
  osd::StorageService* client = nullptr;
  {
    MutexLock lock(&mutex_);
    auto conflicting = std::make_unique<osd::Lock>();
    const LockCheck check = CheckLockInternal(*probe, conflicting.get());
    // A conflict between owners of this client is answered without a request. An equal cached lock
    // of the same owner needs no question either, as it is already held.
    if (check.conflict_found) return conflicting;
    // Without a data service the table is all there is to ask.
    if (check.lock_is_cached || client_local_) return probe;
    CHECK(client_ != nullptr) << "client_";
    client = client_;
  }
  osd::StorageServiceRequest request;
  *request.mutable_check_lock_request()->mutable_lock() = *probe;
  osd::StorageServiceResponse response;
  CallDataService(client, &osd::StorageService::checkLock, &request, &response);
  auto answered = std::make_unique<osd::Lock>(response.check_lock_response().lock());
  // The answered range reaches the application as it is, which would read a
  // negative length as the bytes before the offset.
  if (answered->offset() < 0 || answered->length() < -1) {
    LOG(ERROR) << "The lock test of " << file_name_ << " was answered with a lock of no range: "
               << rpc::MessageTextOneLine(*answered);
    throw PosixErrorException("The lock test of " + file_name_ + " was answered with a lock at offset " +
                                  std::to_string(answered->offset()) + " of length " +
                                  std::to_string(answered->length()),
                              EIO);
  }
  // An end past the largest offset is reported as a lock to the end of the file, so that the
  // caller does not overflow when adding offset and length.
  if (LockEnd(*answered) == -1) answered->set_length(-1);
  return answered;
}

// Asks whether a share mode stands against deleting the file. Without a data service the answer is
// a lock that does not prevent it; otherwise a shared probe of the whole file with
// request_deletion set goes through CheckLock.
std::unique_ptr<osd::Lock> AdvisoryLockManager::CheckShareModeDeletion(uint64_t local_owner_id) {
  bool local = false;
  {
    MutexLock lock(&mutex_);
    local = client_local_;
  }
  if (local) {
    auto lock = std::make_unique<osd::Lock>();
    lock->set_owner_id(GetGlobalOwnerId(local_owner_id));
    lock->set_prevent_deletion(false);
    return lock;
  }
  return CheckLock(local_owner_id, 0, -1, false,
                   ShareModeProbe{.shared_access = true, .prevent_deletion = false, .request_deletion = true},
                   LockNamespace::kShareMode);
}

// The caller holds mutex_, but each wait gives it up, so whatever was read from the table before
// may be out of date. On return it is held again with no renewal in flight, and the caller has to
// raise unlocks_in_progress_ before releasing it.
void AdvisoryLockManager::WaitForRenewalsToEnd(MutexLock* lock, int64_t step_ms) {
  while (renewals_in_flight_.HasReferences()) renewal_done_.WaitForMilliseconds(lock, step_ms);
}

// An owner without an entry holds nothing, so no request is sent for it. Otherwise the service is
// asked and its answer replaces the owner's list, which may still contain locks on other ranges.
void AdvisoryLockManager::Unlock(const osd::Lock& lock) {
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::unlock_latency);
  const std::string key = GetLocalOwnerIdAsString(lock.owner_id());
  osd::StorageService* client = nullptr;
  bool local = false;
  {
    MutexLock guard(&mutex_);
    if (!active_locks_.contains(key)) return;
    local = client_local_;
    if (!local) {
      // client_ is read after this wait, since TransferLocks may have replaced it while mutex_ was
      // released.
      WaitForRenewalsToEnd(&guard, waits_.unlock_wait_ms);
      unlocks_in_progress_.Increase();
      client = client_;
    }
  }
  if (local) {
    // Nothing to release anywhere but here.
    DelLockLocal(lock);
    return;
  }
  // Set up before the request, so that the counter comes down on failure as well and a renewal put
  // off meanwhile can run.
  ScopeExit end_unlock([this] {
    unlocks_in_progress_.Decrease();
    RunDeferredRenewal();
  });
  CHECK(client != nullptr) << "client_";
  osd::StorageServiceRequest request;
  *request.mutable_unlock_request()->mutable_lock() = lock;
  osd::StorageServiceResponse response;
  try {
    CallDataService(client, &osd::StorageService::unlock, &request, &response);
  } catch (const VelmoraException&) {
    // Whether the service still has the lock is unknown at this point. The owner has given it up,
    // so an equal entry leaves the table, and the caller still learns of the failure.
    DelLockLocal(lock);
    throw;
  }
  UpdateLocalLockList(key, response.unlock_response());
}

void AdvisoryLockManager::ReleaseLock(uint64_t local_owner_id, int64_t offset, int64_t length, bool exclusive) {
  {
    MutexLock guard(&mutex_);
    if (client_local_) {
      // Every client-local lock covers the whole file: any range releases
      // all of the owner's.
      active_locks_.erase(std::to_string(local_owner_id));
      TableChanged();
      lock_released_.NotifyOne();
      return;
    }
  }
  // Length 0 becomes -1 as in BuildLock, so that the range given here matches the one that was
  // set.
  osd::Lock lock;
  lock.set_owner_id(GetGlobalOwnerId(local_owner_id));
  lock.set_offset(offset);
  lock.set_length(length == 0 ? -1 : length);
  lock.set_exclusive(exclusive);
  Unlock(lock);
}

void AdvisoryLockManager::ReleaseAllLocksOfOwner(uint64_t local_owner_id) {
  // The same text that GetGlobalOwnerId puts after the colon, so it finds the owner's entry.
  const std::string key = std::to_string(local_owner_id);
  std::vector<osd::Lock> locks;
  {
    MutexLock guard(&mutex_);
    if (client_local_) {
      active_locks_.erase(key);
      TableChanged();
      NotifyRemoval();
      return;
    }
    // Works on a copy, because Unlock takes mutex_ itself and replaces the owner's list after each
    // answer. Once that list is empty the remaining calls return without a request.
    const auto owner = active_locks_.find(key);
    if (owner != active_locks_.end()) locks = owner->second.locks;
  }
  // A failed unlock does not end the loop: the other locks are still released, and the last
  // failure is thrown at the end.
  std::exception_ptr failure;
  for (const osd::Lock& lock : locks) {
    try {
      Unlock(lock);
    } catch (const VelmoraException&) {
      failure = std::current_exception();
    }
  }
  {
    MutexLock guard(&mutex_);
    NotifyRemoval();
  }
  if (failure) std::rethrow_exception(failure);
}

// Cancels the timer, lets the renewals in flight end, holds off new ones through
// unlocks_in_progress_, then unlocks lock by lock and clears the table. The requests bypass Unlock
// because a failure is only logged here and the answers need not be applied to a table that is
// emptied anyway.
void AdvisoryLockManager::ReleaseAllLocks(int32_t retry_mode) {
  CancelRenewTimer();
  std::vector<osd::Lock> locks;
  osd::StorageService* client = nullptr;
  {
    MutexLock guard(&mutex_);
    WaitForRenewalsToEnd(&guard, waits_.unlock_wait_ms);
    unlocks_in_progress_.Increase();
    if (!client_local_) {
      client = client_;
      for (const auto& [key, owner] : active_locks_) locks.insert(locks.end(), owner.locks.begin(), owner.locks.end());
    }
  }
  for (const osd::Lock& lock : locks) {
    // In client-local mode both the pointer and the list are empty. The test is for locks in the
    // table while no service is set.
    if (client == nullptr) break;
    try {
      osd::StorageServiceRequest request;
      *request.mutable_unlock_request()->mutable_lock() = lock;
      osd::StorageServiceResponse response;
      CallDataService(client, &osd::StorageService::unlock, &request, &response, retry_mode);
    } catch (const VelmoraException& e) {
      LOG(INFO) << "Releasing a lock of file " << file_name_ << " failed: " << e.what();
    }
  }
  {
    // Clears the table whether or not the service accepted each unlock. The counter comes down
    // only afterwards, so a deferred renewal does not send the released locks again.
    MutexLock guard(&mutex_);
    active_locks_.clear();
    TableChanged();
    NotifyRemoval();
  }
  unlocks_in_progress_.Decrease();
  RunDeferredRenewal();
}

// The flag is set before the locks go, and stays set until SetClient clears it.
void AdvisoryLockManager::StopAndReleaseAllLocks() {
  stopped_.store(true);
  ReleaseAllLocks(kInteractive);
}

void AdvisoryLockManager::ReleaseAllLocksNoRetry() { ReleaseAllLocks(kNever); }

void AdvisoryLockManager::TransferLocks(osd::StorageService* new_client) {
  MutexLock guard(&mutex_);
  // Switched before the request and kept even if the transfer fails: later requests go to the new
  // service. The table stays as it is, since the answer is not applied to it.
  client_ = new_client;
  if (client_local_ || active_locks_.empty()) return;
  osd::StorageServiceRequest request;
  osd::SetLockRequest* set = request.mutable_set_lock_request();
  for (const auto& [key, owner] : active_locks_) {
    for (const osd::Lock& lock : owner.locks) *set->add_lock() = lock;
  }
  // The locks are set afresh at the new service, not renewed. Waiting is off because mutex_ is
  // held, and a wait there would hold up everyone who needs the table.
  set->set_is_lock_renew(false);
  set->set_wait_for_lock(false);
  osd::StorageServiceResponse response;
  // Held across the call: an answer applied meanwhile would describe the
  // old service, and an unlock sent meanwhile would reach the new one before
  // the lock it frees.
  try {
    CallDataService(new_client, &osd::StorageService::setLock, &request, &response);
  } catch (const VelmoraException& e) {
    LOG(ERROR) << "Cannot transfer locks due to error: " << e.what();
    throw;
  }
}

std::vector<osd::Lock> AdvisoryLockManager::FetchLocks() {
  osd::StorageService* client = nullptr;
  {
    MutexLock guard(&mutex_);
    client = client_local_ ? nullptr : client_;
  }
  if (client == nullptr) return GetAllLocks();
  osd::StorageServiceRequest request;
  // A set-lock request with no lock in it: what is wanted is the list in the answer. The call
  // marks the empty message as present.
  request.mutable_set_lock_request();
  osd::StorageServiceResponse response;
  CallDataService(client, &osd::StorageService::setLock, &request, &response);
  // Returned as answered, without a filter by owner and without a change to the table.
  const auto& locks = response.set_lock_response().locks();
  return std::vector<osd::Lock>(locks.begin(), locks.end());
}

// True when an edge of a stored lock cuts the first or last block of the range. With blocks of
// 4096 bytes, a write of 12000 bytes at 1000 touches blocks 0 to 3. A lock that starts at 5000
// cuts block 1, which is written whole, and does not count; one that starts at 100 cuts block 0
// and does. Locks of this client's own owners count like any others in the table.
bool AdvisoryLockManager::CheckIfBlockIsPartiallyLockedSlow(int64_t offset, int64_t size, int64_t block_size) {
  CHECK(block_size > 0) << "block_size > 0";
  // An empty range (a write of nothing, which a caller may ask for at any
  // offset) shares no block with anyone.
  if (size <= 0 || (offset % block_size == 0 && size % block_size == 0)) return false;
  const int64_t first = offset / block_size;
  // Uses the last byte and not the end: 7192 bytes at 1000 end at 8192, and the last block is 1,
  // not 2.
  const int64_t last = (offset + size - 1) / block_size;
  // A boundary cuts a block when it is not aligned; it matters in the first
  // and in the last block of the range, whichever end of the lock it is: a
  // lock that begins inside the last block or ends inside the first one
  // shares that block with the write just as much.
  const auto cuts_an_end_block = [&](int64_t boundary) {
    if (boundary % block_size == 0) return false;
    const int64_t block = boundary / block_size;
    return block == first || block == last;
  };
  MutexLock lock(&mutex_);
  for (const auto& [key, owner] : active_locks_) {
    for (const osd::Lock& stored : owner.locks) {
      if (cuts_an_end_block(stored.offset())) return true;
      // The end is exclusive, so a lock that ends at 8192 fills block 1 and cuts nothing. A lock
      // to the end of the file has no second edge to test.
      const int64_t end = LockEnd(stored);
      if (end != -1 && cuts_an_end_block(end)) return true;
    }
  }
  return false;
}

void AdvisoryLockManager::LogRemainingLocks() {
  MutexLock lock(&mutex_);
  // The implicit owner's entry is taken out first, so that the report covers the other owners
  // alone. This changes just the table; nothing is sent to the service.
  active_locks_.erase(file_definitions::kImplicitLockOwnerSuffix);
  TableChanged();
  for (const auto& [key, owner] : active_locks_) {
    LOG(ERROR) << "Found " << owner.locks.size() << " remaining lock" << " of owner " << key << " with timeout "
               << owner.lock_timeout_timestamp_ms;
    for (const osd::Lock& stored : owner.locks) LOG(ERROR) << key << " " << rpc::MessageTextOneLine(stored);
  }
}

}  // namespace velmora
