#pragma once

// The advisory locks and leases the storage double holds on one storage
// file, as a data service keeps them: byte ranges per owner and namespace,
// each with the global time (ms) at which it lapses unless renewed.
//
//   - setLock grants every lock of a request or none: a lock of another
//     owner in the same namespace that overlaps it, with one of the two
//     exclusive, refuses the whole request.  A granted lock replaces what
//     its owner held of its range in its namespace (an upgrade, a downgrade
//     or a split of a wider lock), and ranges of one owner, namespace and
//     kind that overlap or touch are merged.  Every lock of the request's
//     owners then lapses at the new timeout.
//   - A renewal grants nothing new: each of its locks must still be held
//     exactly as sent, or the renewal reports it lost.
//   - unlock frees a range of its owner in its namespace, whatever the
//     kind, splitting locks that reach beyond it.
//   - Leases (namespace EC_LEASE) are exclusive whatever their exclusive
//     field says, and a renewal matches a held lease without it.
//   - checkLock names the first lock that conflicts with a probe.
//   - Locks whose time has come are dropped before every operation; the
//     table tells its owner (SetLeaseLapsedHook) when a lease was among them.
//
// Offsets are signed; a length of -1 reaches to the end of the file, and a
// length of 0 is taken as -1.  Owners are compared as texts.
//
// Not thread-safe: the store's mutex guards every table.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/STORAGESERVICE.pb.h"

namespace velmora::testcluster {

// A lock with these fields set, the share-mode fields left out.
osd::Lock MakeStorageLock(const std::string& owner_id, int64_t offset, int64_t length, bool exclusive,
                          osd::Lock::LockNamespace lock_namespace = osd::Lock::POSIX);

struct HeldLock {
  osd::Lock lock;
  // Global ms at which the lock lapses.
  int64_t expires_ms = 0;
};

class StorageLockTable {
 public:
  enum class Outcome { kGranted, kConflict, kLost, kInvalid };
  struct Result {
    Outcome outcome = Outcome::kGranted;
    // What went wrong, for the error text.
    std::string detail;
  };

  // setLock with `request`'s locks at `now_ms`; granted locks lapse at
  // `expires_ms`.  A request without locks only lists.
  Result Set(const osd::SetLockRequest& request, int64_t now_ms, int64_t expires_ms);
  // The conflicting lock, or none.
  std::optional<osd::Lock> FindConflict(const osd::Lock& probe, int64_t now_ms);
  // Frees `lock`'s range of its owner in its namespace.
  Result Unlock(const osd::Lock& lock, int64_t now_ms);

  // Locks held now, ordered by owner, namespace and offset; of one owner, or
  // of every owner.
  std::vector<osd::Lock> LocksOf(const std::string& owner_id) const;
  std::vector<osd::Lock> AllLocks() const;
  const std::vector<HeldLock>& held() const { return held_; }

  // Test set-up: holds `lock` as given until `expires_ms`, past every rule.
  void Add(const osd::Lock& lock, int64_t expires_ms);
  // Drops locks whose time has come (also done by every operation).
  void Expire(int64_t now_ms);
  // Drops the leases of owners other than `lock`'s, then holds `lock` until
  // `expires_ms`; true when a lease was dropped.
  bool TakeOverLease(const osd::Lock& lock, int64_t expires_ms);
  // Called, under the caller's lock of the table, whenever Expire drops a
  // lease.
  void SetLeaseLapsedHook(std::function<void()> hook) { lease_lapsed_ = std::move(hook); }

 private:
  // Removes bytes `first` to `last` from `owner`'s locks in `lock_namespace`.
  void Cut(const std::string& owner, int32_t lock_namespace, int64_t first, int64_t last);
  // Merges `owner`'s overlapping or touching locks of one namespace and kind.
  void Coalesce(const std::string& owner, int32_t lock_namespace);
  void Sort();

  std::vector<HeldLock> held_;
  std::function<void()> lease_lapsed_;
};

}  // namespace velmora::testcluster
