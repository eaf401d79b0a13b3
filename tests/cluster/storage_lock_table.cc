/*
 * Keeps byte-range locks in one in-memory vector, each with an owner, a namespace and an expiry
 * time, and decides whether new ones may be granted. Time comes in from the caller: Set,
 * FindConflict and Unlock first drop what has lapsed by the given time. A grant is checked in full
 * before the table changes; then each new lock is cut out of its owner's existing ranges, appended
 * and merged with its neighbours. Range arithmetic works on inclusive last bytes and relies on the
 * validity check having run first. The changing calls leave the vector sorted by owner, namespace
 * and offset.
 */
#include "tests/cluster/storage_lock_table.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

namespace velmora::testcluster {

namespace {

constexpr int64_t kLockTableLastOffset = std::numeric_limits<int64_t>::max();

// The last byte of a valid lock; kLockTableLastOffset for one to the end of
// the file.  Last bytes, not ends: the end of a lock that holds the largest
// offset would not fit.
int64_t LockTableLast(const osd::Lock& lock) {
  // Lengths 0 and -1 both mean "to the end of the file", so they must be caught before the
  // subtraction below. Offset 10 with length 5 gives 14.
  if (lock.length() == -1 || lock.length() == 0) return kLockTableLastOffset;
  return lock.offset() + (lock.length() - 1);
}

// A range that reaches the largest offset is held as one to the end of the
// file: the same bytes.
void SetLockTableRange(int64_t offset, int64_t last, osd::Lock* lock) {
  lock->set_offset(offset);
  // With offset 0 and last at the largest offset, the +1 would overflow, so that case has to take
  // the -1 branch.
  lock->set_length(last == kLockTableLastOffset ? -1 : last - offset + 1);
}

bool LockTableRangesOverlap(const osd::Lock& a, const osd::Lock& b) {
  // Both ends are inclusive, so touching ranges do not overlap: bytes 0-9 and a lock at offset 10
  // fail the test 10 <= 9.
  return a.offset() <= LockTableLast(b) && b.offset() <= LockTableLast(a);
}

// Locks of one owner and namespace merge only with locks of the same kind.
bool LockTableSameKind(const osd::Lock& a, const osd::Lock& b) {
  return a.exclusive() == b.exclusive() && a.shared_access() == b.shared_access() &&
         a.prevent_deletion() == b.prevent_deletion() && a.request_deletion() == b.request_deletion() &&
         a.request_write() == b.request_write();
}

// A lease is one owner's whatever its exclusive field says; renewals send
// it without the field.
bool LockTableIsLease(const osd::Lock& lock) { return lock.lock_namespace() == osd::Lock::EC_LEASE; }

// Used for renewals, which must name the exact range held, as it stands after merging. Lengths 0
// and -1 compare equal here because last bytes are compared.
bool LockTableSameLock(const osd::Lock& a, const osd::Lock& b) {
  return a.owner_id() == b.owner_id() && a.lock_namespace() == b.lock_namespace() && a.offset() == b.offset() &&
         LockTableLast(a) == LockTableLast(b) && (LockTableIsLease(a) || a.exclusive() == b.exclusive());
}

bool LockTableConflict(const osd::Lock& held, const osd::Lock& wanted) {
  // Two shared locks can coexist unless they are leases. Testing only the held lock for that is
  // enough, since the namespaces are already equal.
  return held.owner_id() != wanted.owner_id() && held.lock_namespace() == wanted.lock_namespace() &&
         (held.exclusive() || wanted.exclusive() || LockTableIsLease(held)) && LockTableRangesOverlap(held, wanted);
}

// An owner, a first byte and a length that give a range without overflow.
std::optional<std::string> LockTableInvalid(const osd::Lock& lock) {
  if (lock.owner_id().empty()) return "lock without owner_id";
  if (lock.offset() < 0) return "negative lock offset";
  if (lock.length() < -1) return "lock length below -1";
  // Rearranged so that nothing overflows, given the offset check above. At the largest offset,
  // length 1 passes (0 > 0 is false) and length 2 is refused (1 > 0).
  if (lock.length() > 0 && lock.length() - 1 > kLockTableLastOffset - lock.offset()) {
    return "lock range beyond the largest offset";
  }
  return std::nullopt;
}

std::string LockTableDescription(const osd::Lock& lock) {
  // The printed end is exclusive, so a lock on the largest offset ends one past what int64_t
  // holds; hence the unsigned sum.
  return lock.owner_id() + " [" + std::to_string(lock.offset()) + ", " +
         (lock.length() <= 0 ? std::string("end")
                             : std::to_string(static_cast<uint64_t>(lock.offset()) + static_cast<uint64_t>(lock.length()))) +
         ")" +
         (lock.exclusive() ? " exclusive" : " shared");
}

}  // namespace

osd::Lock MakeStorageLock(const std::string& owner_id, int64_t offset, int64_t length, bool exclusive,
                          osd::Lock::LockNamespace lock_namespace) {
  osd::Lock lock;
  lock.set_owner_id(owner_id);
  lock.set_offset(offset);
  lock.set_length(length);
  lock.set_exclusive(exclusive);
  lock.set_lock_namespace(lock_namespace);
  return lock;
}

StorageLockTable::Result StorageLockTable::Set(const osd::SetLockRequest& request, int64_t now_ms,
                                               int64_t expires_ms) {
  Expire(now_ms);
  // Every lock is validated before any is applied, so an invalid one leaves the table as it was
  // after expiry.
  for (const osd::Lock& lock : request.lock()) {
    if (auto invalid = LockTableInvalid(lock)) return {Outcome::kInvalid, *invalid};
  }
  std::set<std::string> owners;
  for (const osd::Lock& lock : request.lock()) owners.insert(lock.owner_id());
  // A renewal moves no ranges. One lock that is not held fails the whole request before any expiry
  // time is changed.
  if (request.is_lock_renew()) {
    for (const osd::Lock& lock : request.lock()) {
      const bool held = std::any_of(held_.begin(), held_.end(),
                                    [&](const HeldLock& h) { return LockTableSameLock(h.lock, lock); });
      if (!held) return {Outcome::kLost, "lock " + LockTableDescription(lock) + " is not held any more"};
    }
  } else {
    // All conflicts are looked for before the first grant, so a refused request takes none of its
    // locks.
    for (const osd::Lock& lock : request.lock()) {
      for (const HeldLock& h : held_) {
        if (LockTableConflict(h.lock, lock)) {
          return {Outcome::kConflict, "lock " + LockTableDescription(lock) + " conflicts with " +
                                          LockTableDescription(h.lock)};
        }
      }
    }
    for (const osd::Lock& lock : request.lock()) {
      // Clearing the owner's own range first lets a grant change the kind of a lock. With shared
      // 0-99 held, an exclusive grant of 40-59 leaves shared 0-39, exclusive 40-59 and shared
      // 60-99.
      Cut(lock.owner_id(), lock.lock_namespace(), lock.offset(), LockTableLast(lock));
      HeldLock granted{lock, expires_ms};
      SetLockTableRange(lock.offset(), LockTableLast(lock), &granted.lock);
      held_.push_back(std::move(granted));
      Coalesce(lock.owner_id(), lock.lock_namespace());
    }
  }
  // The new expiry goes to everything these owners hold, in any namespace, not just to the ranges
  // named in the request.
  for (HeldLock& h : held_) {
    if (owners.contains(h.lock.owner_id())) h.expires_ms = expires_ms;
  }
  Sort();
  return {};
}

std::optional<osd::Lock> StorageLockTable::FindConflict(const osd::Lock& probe, int64_t now_ms) {
  Expire(now_ms);
  // An invalid probe gives the same answer as no conflict. The check also keeps the range
  // arithmetic below from overflowing.
  if (LockTableInvalid(probe)) return std::nullopt;
  for (const HeldLock& h : held_) {
    if (LockTableConflict(h.lock, probe)) return h.lock;
  }
  return std::nullopt;
}

StorageLockTable::Result StorageLockTable::Unlock(const osd::Lock& lock, int64_t now_ms) {
  Expire(now_ms);
  if (auto invalid = LockTableInvalid(lock)) return {Outcome::kInvalid, *invalid};
  // The kind of lock is ignored and the range need not match a held one: unlocking the middle
  // splits a lock, and unlocking bytes not held succeeds without effect.
  Cut(lock.owner_id(), lock.lock_namespace(), lock.offset(), LockTableLast(lock));
  Sort();
  return {};
}

// Does not expire anything, so locks that have lapsed since the last expiring call can still be
// listed.
std::vector<osd::Lock> StorageLockTable::LocksOf(const std::string& owner_id) const {
  std::vector<osd::Lock> locks;
  for (const HeldLock& h : held_) {
    if (h.lock.owner_id() == owner_id) locks.push_back(h.lock);
  }
  return locks;
}

std::vector<osd::Lock> StorageLockTable::AllLocks() const {
  std::vector<osd::Lock> locks;
  locks.reserve(held_.size());
  for (const HeldLock& h : held_) locks.push_back(h.lock);
  return locks;
}

// Puts the lock in as given, with no validity or conflict check, no cutting and no merging.
void StorageLockTable::Add(const osd::Lock& lock, int64_t expires_ms) {
  held_.push_back(HeldLock{lock, expires_ms});
  Sort();
}

void StorageLockTable::Expire(int64_t now_ms) {
  bool lease_lapsed = false;
  std::erase_if(held_, [now_ms, &lease_lapsed](const HeldLock& h) {
    // A lock whose expiry equals now_ms has already lapsed.
    if (h.expires_ms > now_ms) return false;
    lease_lapsed = lease_lapsed || LockTableIsLease(h.lock);
    return true;
  });
  // Called after the erase has finished, and once however many leases lapsed, so the callback does
  // not run while held_ is being rearranged.
  if (lease_lapsed && lease_lapsed_) lease_lapsed_();
}

bool StorageLockTable::TakeOverLease(const osd::Lock& lock, int64_t expires_ms) {
  const size_t before = held_.size();
  // Other owners' leases go whatever their range or expiry, and the lapse callback is not run for
  // them. The result tells whether there were any.
  std::erase_if(held_, [&lock](const HeldLock& h) {
    return LockTableIsLease(h.lock) && h.lock.owner_id() != lock.owner_id();
  });
  const bool dropped = held_.size() != before;
  Add(lock, expires_ms);
  return dropped;
}

// Removes bytes first to last from one owner's locks in one namespace. Cutting 40-59 out of 0-99
// leaves 0-39 and 60-99; a lock wholly inside the cut yields neither piece and disappears.
void StorageLockTable::Cut(const std::string& owner, int32_t lock_namespace, int64_t first, int64_t last) {
  std::vector<HeldLock> kept;
  kept.reserve(held_.size() + 1);
  for (HeldLock& h : held_) {
    const int64_t held_last = LockTableLast(h.lock);
    if (h.lock.owner_id() != owner || h.lock.lock_namespace() != lock_namespace || held_last < first ||
        last < h.lock.offset()) {
      kept.push_back(std::move(h));
      continue;
    }
    // first > h's offset >= 0 and last < held_last: neither step leaves the
    // offsets.
    if (h.lock.offset() < first) {
      // A copy, not a move, because h may be needed again for the right piece. Each piece keeps
      // the kind and expiry of the original.
      HeldLock left = h;
      SetLockTableRange(h.lock.offset(), first - 1, &left.lock);
      kept.push_back(std::move(left));
    }
    if (last < held_last) {
      HeldLock right = h;
      SetLockTableRange(last + 1, held_last, &right.lock);
      kept.push_back(std::move(right));
    }
  }
  held_ = std::move(kept);
}

void StorageLockTable::Coalesce(const std::string& owner, int32_t lock_namespace) {
  std::vector<HeldLock> mine;
  std::vector<HeldLock> others;
  for (HeldLock& h : held_) {
    (h.lock.owner_id() == owner && h.lock.lock_namespace() == lock_namespace ? mine : others)
        .push_back(std::move(h));
  }
  // Ascending offsets let a single pass suffice: a merged lock starts at or before h, so only its
  // last byte may need to grow.
  std::sort(mine.begin(), mine.end(),
            [](const HeldLock& a, const HeldLock& b) { return a.lock.offset() < b.lock.offset(); });
  std::vector<HeldLock> merged;
  for (HeldLock& h : mine) {
    // Only a lock of the same kind that reaches h's first byte takes it in;
    // locks of one owner never overlap across kinds (a grant cuts first).
    auto into = std::find_if(merged.begin(), merged.end(), [&](const HeldLock& m) {
      // Adjacent ranges merge too: 0-9 takes in a lock at 10 (9 >= 9) but not one at 11.
      // Subtracting from the offset avoids adding 1 to a last byte that may be the largest offset.
      return LockTableSameKind(m.lock, h.lock) && LockTableLast(m.lock) >= h.lock.offset() - 1;
    });
    if (into == merged.end()) {
      merged.push_back(std::move(h));
      continue;
    }
    // The maximum matters when h lies inside the lock that absorbs it; taking h's last byte would
    // shrink the range.
    SetLockTableRange(into->lock.offset(), std::max(LockTableLast(into->lock), LockTableLast(h.lock)), &into->lock);
    into->expires_ms = std::max(into->expires_ms, h.expires_ms);
  }
  // Merged locks end up behind all others, so the caller has to sort afterwards.
  held_ = std::move(others);
  for (HeldLock& h : merged) held_.push_back(std::move(h));
}

void StorageLockTable::Sort() {
  // Stable, so locks with equal owner, namespace and offset stay in the order they were added.
  std::stable_sort(held_.begin(), held_.end(), [](const HeldLock& a, const HeldLock& b) {
    return std::make_tuple(a.lock.owner_id(), static_cast<int32_t>(a.lock.lock_namespace()), a.lock.offset()) <
           std::make_tuple(b.lock.owner_id(), static_cast<int32_t>(b.lock.lock_namespace()), b.lock.offset());
  });
}

}  // namespace velmora::testcluster
