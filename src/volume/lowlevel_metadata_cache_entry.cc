/*
 * Keeps what a client knows about one file or directory: its stat, extended attributes and ACL,
 * its names, its children, its listing and the access granted to users. Each kind of data has its
 * own time stamp, and a read serves it only within the given lifetime; for much of it the asking
 * user must also have been given it before, which the per-user bits record. Local changes are
 * applied to the cached copy and stamp last_change_, so that a prefetch begun earlier cannot
 * overwrite them with older data. A change time newer than the known one reveals changes by other
 * hosts and makes reads miss. The methods change plain members without locking, so callers have to
 * serialise access to an entry.
 */
#include "volume/lowlevel_metadata_cache_entry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "rpc/message_printer.h"
#include "threads/mutex.h"
#include "util/logging.h"
#include "util/trace.h"
#include "volume/helper.h"

namespace velmora {
namespace {

CounterMetric enoent_cached_response(
    "/lowlevel/metadata_cache/enoent_cached_response",
    "Number of times the metadata cache returned an ENOENT based on the cached response.");
CounterMetric mtime_invalidates_dentries(
    "/lowlevel/metadata_cache/mtime_invalidates_dentries",
    "Number of times a mtime update invalidated the cached dentries");
CounterMetric ctime_invalidates_stat("/lowlevel/metadata_cache/ctime_invalidates_stat",
                                     "Number of times a ctime update invalidated the cached stat");
CounterMetric ctime_invalidates_dentries(
    "/lowlevel/metadata_cache/ctime_invalidates_dentries",
    "Number of times a ctime update invalidated the cached dentires");
// Moved by NextVersionLink alone: up when a link gets its first id, down when it is cleared.
GaugeMetric pinned_entries("/lowlevel/metadata_cache/pinned_entries", "Number of pinned entries");
CounterMetric prefetch_stat_dropped(
    "/lowlevel/metadata_cache/prefetch_stat_dropped_concurrent_modification",
    "Number a Stat update from a Prefetch was dropped because there were concurrent "
    "modifications");
CounterMetric prefetch_lookup_entry_dropped(
    "/lowlevel/metadata_cache/prefetch_lookup_entry_dropped_concurrent_modification",
    "Number a Lookup Entry update from a Prefetch was dropped because there were concurrent "
    "modifications");
CounterMetric prefetch_dir_entries_dropped(
    "/lowlevel/metadata_cache/prefetch_dir_entries_dropped_concurrent_modification",
    "Number a Directory Entries update from a Prefetch was dropped because there were concurrent "
    "modifications");

// When off, GetStatCopyAt and GetDirEntries no longer miss because of a newer ctime, and the
// lifetime alone decides how long another host's change stays unseen.
GlobalConstant<bool> improved_interhost_consistency(
    "improved-interhost-consistency", true,
    "Enable improved consistency for multiple hosts accessing the same set of files");

// The file type sits in the top four of the 16 mode bits. A directory with permissions 0755 has
// mode 0x41ED, and 0x41ED & 0xF000 is 0x4000.
constexpr int32_t kDirectoryTypeMask = 0xF000;
constexpr int32_t kDirectoryType = 0x4000;
// Bits of the mask given to SetTimes; a write passes mtime and ctime together, 0x60.
constexpr uint32_t kSetattrAtime = 0x10;
constexpr uint32_t kSetattrMtime = 0x20;
constexpr uint32_t kSetattrCtime = 0x40;
// The first three have the values of X_OK, W_OK and R_OK of access(2); delete has no counterpart
// there.
constexpr uint32_t kAccessExecute = 1;
constexpr uint32_t kAccessWrite = 2;
constexpr uint32_t kAccessRead = 4;
constexpr uint32_t kAccessDelete = 8;
// The number of children a directory's entry keeps, and how many go at once
// when it has more.
constexpr size_t kMaxChildIds = 99;
constexpr size_t kChildIdsRemovedAtOnce = 50;
// The cap keeps a once busy entry from living on its past. However often it was used, it counts as
// 500, and at 10 less for each eviction pass survived it is down to 0 after 50 idle passes.
constexpr uint32_t kUseCountCap = 500;
constexpr uint32_t kUseCountDecay = 10;

int64_t EntryNowMs() { return GetClock()->GetSystemCoarseTimeMs(); }

// Orders local changes against prefetch starts. It is a steady clock because a step of the system
// time must not make a change look older than the prefetch it has to beat.
LowlevelStatCacheEntry::SteadyTimePoint EntrySteadyNow() {
  return Clock::steady_coarse_clock::now();
}

// A time in seconds from the metadata service, in ms; held at the int64
// limits rather than overflowing.
int64_t ServiceSecondsToMs(int64_t seconds) {
  // For example, 1700000000 becomes 1700000000000, while anything above 9223372036854775 is held
  // at the maximum.
  int64_t ms;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min()
                       : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

// "." and ".." in a listing name the directory and its parent from inside
// the directory: they are not names of the file they lead to.
bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// The first stat without system attributes of each volume is logged; the
// set is touched only on that refusal, never on the steady path.
bool FirstRefusalOfVolume(const std::string& volume_uuid) {
  // Allocated once and not freed, so a call during process exit still finds a live mutex and set.
  static Mutex* const mutex = new Mutex();
  static std::set<std::string>* const logged = new std::set<std::string>();
  MutexLock lock(mutex);
  return logged->insert(volume_uuid).second;
}

std::atomic<bool> missing_entry_order_logged{false};

}  // namespace

LowlevelStatCacheEntry::LowlevelStatCacheEntry() = default;
LowlevelStatCacheEntry::~LowlevelStatCacheEntry() = default;
LowlevelStatCacheEntry::LowlevelStatCacheEntry(LowlevelStatCacheEntry&&) noexcept = default;
LowlevelStatCacheEntry& LowlevelStatCacheEntry::operator=(LowlevelStatCacheEntry&&) noexcept =
    default;

// A negative time means the data was invalidated and is never fresh, however long the lifetime.
// The last millisecond still counts: data from 1000 with a lifetime of 500 is fresh at 1500 and
// stale at 1501.
bool LowlevelStatCacheEntry::IsFresh(int64_t time_ms, int64_t ttl_ms, int64_t now_ms) {
  return time_ms >= 0 && time_ms + ttl_ms >= now_ms;
}

// A default time point marks an update that does not come from a prefetch, and such an update is
// accepted. A change at the very moment the prefetch began also drops it, since a tie does not
// tell which came first.
bool LowlevelStatCacheEntry::DroppedAsStalePrefetch(SteadyTimePoint prefetch_start) const {
  return prefetch_start != SteadyTimePoint() && last_change_ >= prefetch_start;
}

// The first user is kept inline and the map is created for a second one, so an entry used by a
// single user needs no map. Unknown users have no bits.
uint8_t LowlevelStatCacheEntry::PerUserFlags::Get(const std::string& user) const {
  if (has_first_ && first_user_ == user) {
    return first_bits_;
  }
  if (others_ == nullptr) {
    return 0;
  }
  const auto it = others_->find(user);
  return it == others_->end() ? 0 : it->second;
}

// Bits are only ever added here; KeepOnly and Clear are the ways to lose them.
void LowlevelStatCacheEntry::PerUserFlags::Add(const std::string& user, uint8_t bits) {
  if (!has_first_) {
    has_first_ = true;
    first_user_ = user;
    first_bits_ = bits;
  } else if (first_user_ == user) {
    first_bits_ |= bits;
  } else {
    if (others_ == nullptr) {
      others_ = std::make_unique<std::unordered_map<std::string, uint8_t>>();
    }
    (*others_)[user] |= bits;
  }
}

void LowlevelStatCacheEntry::PerUserFlags::KeepOnly(const std::string& user) {
  // The bits have to be read before Clear wipes them. Adding them back puts the user into the
  // inline slot, also if they came from the map.
  const uint8_t bits = Get(user);
  Clear();
  if (bits != 0) {
    Add(user, bits);
  }
}

void LowlevelStatCacheEntry::PerUserFlags::Clear() {
  has_first_ = false;
  first_bits_ = 0;
  first_user_.clear();
  others_.reset();
}

void LowlevelStatCacheEntry::SetUserFlags(const std::string& user, uint8_t bits) {
  user_flags_.Add(user, bits);
}

uint8_t LowlevelStatCacheEntry::user_flags(const std::string& user) const {
  return user_flags_.Get(user);
}

// 0 stands for an entry without a stat.
int64_t LowlevelStatCacheEntry::StatFileId() const {
  return has_stat_ ? stat_.file_id() : 0;
}

// The pointer alone is not enough: a refused answer leaves a listing object without names behind.
bool LowlevelStatCacheEntry::HasFreshListing(int64_t ttl_ms, int64_t now_ms) const {
  return dir_entries_ != nullptr && !dir_entries_->empty() &&
         IsFresh(dir_entries_time_ms_, ttl_ms, now_ms);
}

void LowlevelStatCacheEntry::EnsureNegativeNames() {
  if (negative_names_ == nullptr) {
    negative_names_ = std::make_unique<std::unordered_map<std::string, int64_t>>();
  }
}

// Merges a stat from the service into the entry. Parts the caller marks as skipped keep their old
// value and time, and the asking user gains bits for the parts that were stored. The name under
// which the stat was fetched adds a link and may renew the entry's path.
void LowlevelStatCacheEntry::UpdateStat(const std::string& volume_uuid, const std::string& user,
                                        const std::string& name, const pbrpc::Stat& stat,
                                        const StatUpdate& update, std::string* out_path,
                                        std::string* out_name) {
  if (DroppedAsStalePrefetch(update.prefetch_start)) {
    prefetch_stat_dropped.Increment();
    return;
  }
  // Every reader of the cached attributes relies on both sets; a stat
  // without them is not stored at all.
  if (!stat.has_system_attrs()) {
    if (FirstRefusalOfVolume(volume_uuid)) {
      LOG(ERROR) << "stat.has_system_attrs(): Mandatory attributes missing " << volume_uuid
                 << " " << rpc::MessageTextOneLine(stat);
    }
    return;
  }
  ++use_count_;
  // Without this test a lookup of "." would record the directory as a child of itself.
  const bool names_this_file = !name.empty() && !IsDotName(name);
  if (update.parent_id != file_id_t(0) && names_this_file) {
    const Link link(update.parent_id, name);
    // A link already known keeps its place and is not moved to the end, which matters because
    // GetParentLink answers with the last one.
    if (std::find(links_.begin(), links_.end(), link) == links_.end()) {
      links_.push_back(link);
    }
  }

  if (!has_stat_) {
    has_stat_ = true;
  }
  stat_.set_file_id(stat.file_id());
  // A stat without a version leaves the version stored earlier.
  if (stat.has_snapshot_version()) {
    stat_.set_snapshot_version(stat.snapshot_version());
  }
  const pbrpc::PosixAttributes& incoming = stat.posix_attrs();
  // This has to run before the attributes below are overwritten, as it compares the old mtime with
  // the new one. From 100 to 101 the listing goes; an equal or older mtime keeps it.
  if (!update.keep_listing && stat_.has_posix_attrs() &&
      (incoming.mode() & kDirectoryTypeMask) == kDirectoryType &&
      incoming.mtime_s() > stat_.posix_attrs().mtime_s()) {
    // Names were added or removed since the listing was read.
    mtime_invalidates_dentries.Increment();
    DropDirEntries();
  }
  *stat_.mutable_posix_attrs() = incoming;
  *stat_.mutable_system_attrs() = stat.system_attrs();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (stat.has_obsolete_dev()) {
    stat_.set_obsolete_dev(stat.obsolete_dev());
  }
#pragma GCC diagnostic pop

  const int64_t now = EntryNowMs();
  stat_time_ms_ = now;
  uint8_t bits = kUserNames | kUserAttributes;
  // A skipped part gets no new time and no user bit, so a later read cannot take its old content
  // for fresh.
  if (!update.skip_xattrs) {
    *stat_.mutable_xattrs() = stat.xattrs();
    xattrs_time_ms_ = now;
    bits |= kUserXattrs;
  }
  if (!update.skip_acl) {
    *stat_.mutable_acl() = stat.acl();
    acl_time_ms_ = now;
    bits |= kUserAcl;
  }

  const int64_t incoming_ctime_ms = ServiceSecondsToMs(incoming.ctime_s());
  // Later stats leave the baseline alone, so a ctime raised elsewhere stays above it and
  // CtimeChangedRemotely can see the difference.
  if (update.setattrs != 0 || known_ctime_ms_ == -1) {
    // Our own change, or the first stat: its ctime is the baseline against
    // which changes by other hosts are noticed.
    known_ctime_ms_ = stat.has_posix_attrs() && incoming.has_ctime_s() ? incoming_ctime_ms : now;
    VELMORA_TRACEPOINT(metadata_cache, update_stat_and_set_known_ctime, StatFileId(),
                       known_ctime_ms_);
    last_write_time_ns_ = 0;
  } else {
    VELMORA_TRACEPOINT(metadata_cache, update_stat, StatFileId(), known_ctime_ms_,
                       incoming_ctime_ms);
  }

  // A stat fetched by id has no name and leaves path and name as they are, except that the root's
  // path is known anyway.
  if (name.empty()) {
    if (file_id_t(stat.file_id()) == kRootDirectoryId) {
      path_ = "/";
    }
  } else if (names_this_file) {
    // The root already ends in a slash: "/" and "a" give "/a", while "/a" and "b" give "/a/b".
    if (!update.parent_path.empty()) {
      path_ = update.parent_path == "/" ? update.parent_path + name
                                        : update.parent_path + "/" + name;
    }
    name_ = name;
  }
  if (out_name != nullptr) {
    *out_name = name_;
  }
  // An unknown path leaves the caller's string untouched, so the caller has to set it beforehand.
  if (out_path != nullptr && !path_.empty()) {
    *out_path = path_;
  }

  if (update.reset_other_users) {
    user_flags_.KeepOnly(user);
    // What the service granted others it granted under the attributes
    // before this change: they are asked again.
    if (access_grants_ != nullptr) {
      std::erase_if(*access_grants_, [&](const auto& grant) { return grant.first != user; });
    }
  }
  SetUserFlags(user, bits);
}

bool LowlevelStatCacheEntry::GetStatCopy(const std::string& user, const std::string& volume_uuid,
                                         int64_t ttl_ms, pbrpc::Stat* out,
                                         const StatFilter& filter, int32_t* attr_valid_s) {
  return GetStatCopyAt(user, volume_uuid, ttl_ms, EntryNowMs(), out, filter, attr_valid_s);
}

// Serves the stat when the user was given each wanted part, each of them is fresh and no other
// host's change shows. A part excluded by the filter is neither checked nor returned. A null `out`
// asks only whether the stat could be served.
bool LowlevelStatCacheEntry::GetStatCopyAt(const std::string& user,
                                           const std::string& volume_uuid, int64_t ttl_ms,
                                           int64_t now, pbrpc::Stat* out,
                                           const StatFilter& filter, int32_t* attr_valid_s) {
  if (!has_stat_) {
    return false;
  }
  // Each part of the stat is an allocation of its own, a cache miss each in
  // a large cache: start loading the wanted ones while the checks run.
  __builtin_prefetch(&stat_.posix_attrs());
  __builtin_prefetch(&stat_.system_attrs());
  if (!filter.exclude_xattrs) {
    __builtin_prefetch(&stat_.xattrs());
  }
  if (!filter.exclude_acl) {
    __builtin_prefetch(&stat_.acl());
  }
  const uint8_t flags = user_flags(user);
  if (!(filter.exclude_posix_attrs || (flags & kUserAttributes) != 0) ||
      !(filter.exclude_xattrs || (flags & kUserXattrs) != 0) ||
      !(filter.exclude_acl || (flags & kUserAcl) != 0)) {
    return false;
  }
  // Counted before the freshness checks, so a miss on an expired part still shows that the entry
  // is in demand.
  ++use_count_;
  if ((!filter.exclude_posix_attrs && !IsFresh(stat_time_ms_, ttl_ms, now)) ||
      (!filter.exclude_xattrs && !IsFresh(xattrs_time_ms_, ttl_ms, now)) ||
      (!filter.exclude_acl && !IsFresh(acl_time_ms_, ttl_ms, now))) {
    return false;
  }
  if (improved_interhost_consistency.Get() && CtimeChangedRemotely(now, ttl_ms)) {
    ctime_invalidates_stat.Increment();
    return false;
  }
  if (out == nullptr) {
    // Only asked whether the stat could be served.
    if (attr_valid_s != nullptr) {
      *attr_valid_s = static_cast<int32_t>((ttl_ms + stat_time_ms_ - now) / 1000);
    }
    return true;
  }
  *out = stat_;
  if (filter.exclude_posix_attrs) {
    out->clear_posix_attrs();
    CHECK(!out->has_posix_attrs());
  }
  if (filter.exclude_xattrs) {
    out->clear_xattrs();
    CHECK(!out->has_xattrs());
  }
  if (filter.exclude_acl) {
    out->clear_acl();
    CHECK(!out->has_acl());
  }
  if (!filter.exclude_posix_attrs) {
    // The last write response is merged into the caller's copy, which leaves stat_ as it was
    // stored. The attributes have to be present for this, hence the condition.
    ValidateAndMergeStat(last_write_response_ != nullptr
                             ? *last_write_response_
                             : pbrpc::OSDWriteResponse::default_instance(),
                         last_write_time_ns_, volume_uuid, out);
  }
  if (attr_valid_s != nullptr) {
    // Whole seconds, truncated: the kernel must not keep attributes longer
    // than the cache would.
    *attr_valid_s = static_cast<int32_t>((ttl_ms + stat_time_ms_ - now) / 1000);
  }
  return true;
}

// The caller's set is emptied first; links from an earlier call are not kept.
void LowlevelStatCacheEntry::GetLinks(LinkSet* links) const {
  CHECK(links != nullptr);
  links->clear();
  links->insert(links_.begin(), links_.end());
}

// Times move forward only, so a late report of an older change cannot turn them back. Raising the
// ctime raises the known ctime with it; otherwise this client's own change would look like one
// from another host.
void LowlevelStatCacheEntry::SetTimes(int64_t time_s, uint32_t mask) {
  ++use_count_;
  pbrpc::PosixAttributes* posix = stat_.mutable_posix_attrs();
  if ((mask & kSetattrAtime) != 0 && time_s > posix->atime_s()) {
    posix->set_atime_s(time_s);
  }
  if ((mask & kSetattrMtime) != 0 && time_s > posix->mtime_s()) {
    posix->set_mtime_s(time_s);
  }
  if ((mask & kSetattrCtime) != 0 && time_s > posix->ctime_s()) {
    posix->set_ctime_s(time_s);
    known_ctime_ms_ = ServiceSecondsToMs(time_s);
    VELMORA_TRACEPOINT(metadata_cache, update_ctime, StatFileId(), known_ctime_ms_);
  }
  // The attributes keep the lifetime they were fetched with: a local change
  // tells the times it made, not what another client may have changed since
  // (a mode, an owner), and refreshing them would hide that change for as
  // long as this client keeps changing the directory.
}

void LowlevelStatCacheEntry::UpdateTimes(int64_t time_s, uint32_t mask) {
  // Stamped even without cached attributes, because a prefetch already under way may still deliver
  // the times from before this change.
  last_change_ = EntrySteadyNow();
  if (has_stat_ && stat_.has_posix_attrs()) {
    SetTimes(time_s, mask);
  }
}

// The response is kept even if the attributes have expired, as GetStatCopyAt merges it into later
// copies. The times are touched only while the attributes are fresh.
void LowlevelStatCacheEntry::UpdateFromWriteResponse(const pbrpc::OSDWriteResponse& response,
                                                     int64_t time_ns, int64_t ttl_ms) {
  ++use_count_;
  const int64_t now = EntryNowMs();
  write_response_time_ms_ = now;
  if (last_write_response_ == nullptr) {
    last_write_response_ = std::make_unique<pbrpc::OSDWriteResponse>();
  }
  *last_write_response_ = response;
  last_write_time_ns_ = time_ns;
  if (has_stat_ && IsFresh(stat_time_ms_, ttl_ms, now)) {
    // A write does not extend the attributes' lifetime (SetTimes keeps it).
    last_change_ = EntrySteadyNow();
    if (stat_.has_posix_attrs()) {
      // Nanoseconds are cut to whole seconds: 2500000000 gives 2. A cached time that is already as
      // late stays.
      SetTimes(time_ns / 1'000'000'000, kSetattrMtime | kSetattrCtime);
    }
  }
}

// Makes the cached data unusable but keeps the links, path and name, so the caller can still find
// the entry's names. The stat's content stays too, but with times of -1 and no user bits it is not
// served. A known ctime of -1 lets the next stat set a new baseline.
void LowlevelStatCacheEntry::Invalidate(LinkSet* links_out) {
  stat_time_ms_ = -1;
  xattrs_time_ms_ = -1;
  acl_time_ms_ = -1;
  dir_entries_time_ms_ = -1;
  access_record_time_ms_ = -1;
  write_response_time_ms_ = -1;
  negative_name_time_ms_ = -1;
  known_ctime_ms_ = -1;
  access_grants_.reset();
  user_flags_.Clear();
  dir_entries_.reset();
  dir_entries_complete_ = false;
  child_ids_.Clear();
  negative_names_.reset();
  if (links_out != nullptr) {
    GetLinks(links_out);
  }
  last_change_ = EntrySteadyNow();
}

// Expires the attributes alone; extended attributes, ACL, listing and children keep their own
// times.
void LowlevelStatCacheEntry::ExpireStat() {
  stat_time_ms_ = -1;
  last_change_ = EntrySteadyNow();
}

// The id moves together with its share of the gauge. The source is left at -1, so clearing it
// later does not count the same pin down a second time.
LowlevelStatCacheEntry::NextVersionLink::NextVersionLink(NextVersionLink&& other) noexcept
    : id_(std::exchange(other.id_, file_id_t(-1))) {}

LowlevelStatCacheEntry::NextVersionLink& LowlevelStatCacheEntry::NextVersionLink::operator=(
    NextVersionLink&& other) noexcept {
  // On self-assignment Clear would drop the very id that is about to be taken over.
  if (this != &other) {
    Clear();
    id_ = std::exchange(other.id_, file_id_t(-1));
  }
  return *this;
}

// An id of -1 means no link. Replacing one id by another leaves the gauge alone, since the entry
// was already counted as pinned.
void LowlevelStatCacheEntry::NextVersionLink::Set(file_id_t newer) {
  if (newer == file_id_t(-1)) {
    Clear();
    return;
  }
  if (id_ == file_id_t(-1)) {
    pinned_entries.IncrementBy(1);
  }
  id_ = newer;
}

void LowlevelStatCacheEntry::NextVersionLink::Clear() {
  if (id_ != file_id_t(-1)) {
    pinned_entries.DecrementBy(1);
    id_ = file_id_t(-1);
  }
}

// Leaves an invalidated entry that points to its successor. ShouldEvict keeps it while that id is
// positive, and ClearNextVersion releases it.
void LowlevelStatCacheEntry::InvalidateAndLinkNewVersion(LinkSet* links_out, file_id_t newer) {
  Invalidate(links_out);
  next_version_.Set(newer);
}

void LowlevelStatCacheEntry::ClearNextVersion() { next_version_.Clear(); }

// Answers with the link added last, which is one of possibly several hard links. Without links the
// parent is 0 and the name is the last one seen; it is empty for the root or without a stat.
void LowlevelStatCacheEntry::GetParentLink(file_id_t* parent, std::string* name) const {
  if (!links_.empty()) {
    *parent = links_.back().first;
    *name = links_.back().second;
    return;
  }
  *parent = file_id_t(0);
  *name = has_stat_ && file_id_t(stat_.file_id()) != kRootDirectoryId ? name_ : "";
}

// Tells whether the cached ctime is newer than the one this client knows of, looking only at
// ctimes within one lifetime of now. With a lifetime of 10000, now at 100000 and a known ctime of
// 95000, a ctime of 98000 counts as changed. One of 80000 does not, being outside the window from
// 90000 to 110000.
bool LowlevelStatCacheEntry::CtimeChangedRemotely(int64_t now_ms, int64_t ttl_ms) const {
  if (known_ctime_ms_ == -1 || !has_stat_) {
    return false;
  }
  const int64_t ctime_ms = ServiceSecondsToMs(stat_.posix_attrs().ctime_s());
  const bool changed =
      now_ms - ttl_ms < ctime_ms && ctime_ms < now_ms + ttl_ms && known_ctime_ms_ < ctime_ms;
  if (changed) {
    VELMORA_TRACEPOINT(metadata_cache, ctime_changed_remotely, StatFileId(), known_ctime_ms_,
                       ctime_ms);
  }
  return changed;
}

// Decides whether the entry may go, and ages it if it stays: surviving a call costs use count, so
// asking is not free of effects.
bool LowlevelStatCacheEntry::ShouldEvict(uint32_t min_use_count, int64_t cutoff_ms,
                                         int64_t now_ms, int64_t ttl_ms,
                                         int64_t negative_ttl_ms) {
  if (next_version_.id() > file_id_t(0)) {
    return false;
  }
  const int64_t latest = std::max({stat_time_ms_, xattrs_time_ms_, acl_time_ms_,
                                   write_response_time_ms_, dir_entries_time_ms_});
  const uint32_t uses = std::min(use_count_, kUseCountCap);
  // Nothing is left to serve once the newest part and the newest negative name have both expired.
  // With a lifetime of 10000 and a newest part from 50000, that part is expired at 60001 but not
  // at 60000.
  if (latest + ttl_ms < now_ms && negative_name_time_ms_ + negative_ttl_ms < now_ms) {
    return true;
  }
  // Data that is still valid goes only if it is both older than the cutoff and too little used.
  if (cutoff_ms > latest && uses < min_use_count) {
    return true;
  }
  // The subtraction stops at 0, as the count is unsigned: 700 becomes 500 and then 490, while 5
  // becomes 0.
  use_count_ = uses - std::min(uses, kUseCountDecay);
  return false;
}

// A user without the bit is turned away before the use is counted; an expired part still counts as
// a use.
bool LowlevelStatCacheEntry::UsePartFor(const std::string& user, uint8_t user_bit,
                                        int64_t time_ms, int64_t ttl_ms) {
  if ((user_flags(user) & user_bit) == 0) {
    return false;
  }
  ++use_count_;
  return IsFresh(time_ms, ttl_ms, EntryNowMs());
}

bool LowlevelStatCacheEntry::GetXAttrs(const std::string& user, int64_t ttl_ms,
                                       pbrpc::XAttrs* out) {
  if (!has_stat_ || !stat_.has_xattrs() ||
      !UsePartFor(user, kUserXattrs, xattrs_time_ms_, ttl_ms)) {
    return false;
  }
  *out = stat_.xattrs();
  return true;
}

bool LowlevelStatCacheEntry::GetAcl(const std::string& user, int64_t ttl_ms,
                                    pbrpc::AccessControlList* out) {
  if (!has_stat_ || !stat_.has_acl() || !UsePartFor(user, kUserAcl, acl_time_ms_, ttl_ms)) {
    return false;
  }
  *out = stat_.acl();
  return true;
}

// True means the cache can answer, not that the attribute exists. For a name that is not in the
// list `value` stays as it was, so the caller has to preset it to recognise an absent attribute.
bool LowlevelStatCacheEntry::GetXAttr(const std::string& user, const std::string& name,
                                      int64_t ttl_ms, std::string* value) {
  if (!has_stat_ || !IsFresh(xattrs_time_ms_, ttl_ms, EntryNowMs()) ||
      (user_flags(user) & kUserXattrs) == 0) {
    return false;
  }
  ++use_count_;
  for (const pbrpc::XAttr& xattr : stat_.xattrs().xattrs()) {
    if (xattr.name() == name) {
      *value = xattr.value();
      break;
    }
  }
  return true;
}

// Replaces the whole list. On an entry without a stat this creates one that holds extended
// attributes only; the user gets no bit for the other attributes, so this call does not open them
// for reading.
void LowlevelStatCacheEntry::UpdateXAttrs(
    const std::string& user, const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs) {
  ++use_count_;
  if (!has_stat_) {
    has_stat_ = true;
  }
  *stat_.mutable_xattrs()->mutable_xattrs() = xattrs;
  xattrs_time_ms_ = EntryNowMs();
  SetUserFlags(user, kUserXattrs);
}

void LowlevelStatCacheEntry::UpdateAcl(const std::string& user,
                                       const pbrpc::AccessControlList& acl) {
  ++use_count_;
  if (!has_stat_) {
    has_stat_ = true;
  }
  *stat_.mutable_acl() = acl;
  acl_time_ms_ = EntryNowMs();
  SetUserFlags(user, kUserAcl);
}

// Returns the list for a change in place, or null if it has expired. The time is not renewed, so a
// local change does not prolong the life of what the service sent earlier.
pbrpc::XAttrs* LowlevelStatCacheEntry::FreshXAttrsForWriteThrough(int64_t ttl_ms,
                                                                  int64_t now_ms) {
  if (!has_stat_ || !IsFresh(xattrs_time_ms_, ttl_ms, now_ms)) {
    return nullptr;
  }
  ++use_count_;
  return stat_.mutable_xattrs();
}

// Returns whether the ctime was stored. A ctime that is not positive means the caller has none to
// give, and expired attributes are left alone.
bool LowlevelStatCacheEntry::SetCtimeAfterXAttrChange(int64_t new_ctime_s, int64_t ttl_ms,
                                                      int64_t now_ms) {
  if (new_ctime_s <= 0 || !IsFresh(stat_time_ms_, ttl_ms, now_ms)) {
    return false;
  }
  stat_.mutable_posix_attrs()->set_ctime_s(new_ctime_s);
  return true;
}

// Applies one attribute change to a fresh list. Replacing a value returns early and leaves the
// ctime alone; only a new name goes on to update it.
void LowlevelStatCacheEntry::SetXAttrSingleItem(const std::string& name, const std::string& value,
                                                int64_t ttl_ms, int64_t new_ctime_s) {
  const int64_t now = EntryNowMs();
  pbrpc::XAttrs* xattrs = FreshXAttrsForWriteThrough(ttl_ms, now);
  if (xattrs == nullptr) {
    return;
  }
  for (pbrpc::XAttr& xattr : *xattrs->mutable_xattrs()) {
    if (xattr.name() == name) {
      // A new value of an existing name: the service's answer to a replace
      // need not carry a new ctime, and the cached one stays.
      xattr.set_value(value);
      return;
    }
  }
  pbrpc::XAttr* added = xattrs->add_xattrs();
  added->set_name(name);
  added->set_value(value);
  if (SetCtimeAfterXAttrChange(new_ctime_s, ttl_ms, now)) {
    // This client's own change: not a sign of another host's.
    known_ctime_ms_ = ServiceSecondsToMs(new_ctime_s);
    VELMORA_TRACEPOINT(metadata_cache, update_ctime, StatFileId(), known_ctime_ms_);
  }
}

// Applies the items in order, so the later of two items for one name wins. A null value removes
// the name, or does nothing if it is absent. An empty value needs a non-null pointer with size 0.
void LowlevelStatCacheEntry::SetXAttrs(std::span<const XAttrSetItem> items, int64_t ttl_ms,
                                       int64_t new_ctime_s) {
  const int64_t now = EntryNowMs();
  pbrpc::XAttrs* xattrs = FreshXAttrsForWriteThrough(ttl_ms, now);
  if (xattrs == nullptr) {
    return;
  }
  google::protobuf::RepeatedPtrField<pbrpc::XAttr>* list = xattrs->mutable_xattrs();
  for (const XAttrSetItem& item : items) {
    // Searched afresh for each item, because adding or erasing makes iterators from the previous
    // round invalid.
    const auto found = std::find_if(list->begin(), list->end(), [&](const pbrpc::XAttr& xattr) {
      return xattr.name() == item.name;
    });
    if (found != list->end()) {
      if (item.value != nullptr) {
        // The size is passed on, so a value may contain NUL bytes.
        found->set_value(item.value, item.size);
      } else {
        // Erasing keeps the order of the others.
        list->erase(found);
      }
    } else if (item.value != nullptr) {
      pbrpc::XAttr* added = list->Add();
      added->set_name(item.name);
      added->set_value(item.value, item.size);
    }
  }
  SetCtimeAfterXAttrChange(new_ctime_s, ttl_ms, now);
}

void LowlevelStatCacheEntry::RemoveXAttr(const std::string& name, int64_t ttl_ms,
                                         int64_t new_ctime_s) {
  const int64_t now = EntryNowMs();
  pbrpc::XAttrs* xattrs = FreshXAttrsForWriteThrough(ttl_ms, now);
  if (xattrs == nullptr) {
    return;
  }
  google::protobuf::RepeatedPtrField<pbrpc::XAttr>* list = xattrs->mutable_xattrs();
  const auto found = std::find_if(list->begin(), list->end(),
                                  [&](const pbrpc::XAttr& xattr) { return xattr.name() == name; });
  if (found != list->end()) {
    list->erase(found);
  }
  SetCtimeAfterXAttrChange(new_ctime_s, ttl_ms, now);
}

// Looks for a name in three places, from the cheapest to the listing, and reports in one of four
// ways. A known child sets `child_out`, a remembered absence throws ENOENT, and a complete listing
// without the name sets `known_absent`. Otherwise the outputs are left as they came, so the caller
// has to preset them.
void LowlevelStatCacheEntry::LookupChild(const std::string& user, const std::string& name,
                                         int64_t ttl_ms, int64_t negative_ttl_ms,
                                         int64_t* snapshot_out, file_id_t* child_out,
                                         bool* known_absent) {
  if ((user_flags(user) & kUserNames) == 0) {
    return;
  }
  // A lookup reads the maps only: it allocates nothing.
  const int64_t now = EntryNowMs();
  // A name holds for the lifetime since the service last confirmed it: the
  // child's own attributes may be refreshed through another name or its id
  // after another client renamed it away from this one.
  int64_t confirmed_ms = 0;
  if (const file_id_t* child = child_ids_.Find(name, &confirmed_ms);
      child != nullptr && IsFresh(confirmed_ms, ttl_ms, now)) {
    *child_out = *child;
    return;
  }
  if (negative_names_ != nullptr) {
    // The limit is exclusive here: an absence noted at 1000 with a lifetime of 500 holds at 1499
    // but not at 1500. A lifetime of 0 therefore disables such answers.
    if (const auto it = negative_names_->find(name);
        it != negative_names_->end() && now < it->second + negative_ttl_ms) {
      enoent_cached_response.Increment();
      throw PosixErrorException("cached result", ENOENT);
    }
  }
  if (!HasFreshListing(ttl_ms, now)) {
    return;
  }
  const LowlevelMetadataCacheDirEntries::EntryPointer found = dir_entries_->FindExact(name);
  // The version is filled in only on this way; a hit among the child ids leaves `snapshot_out`
  // alone.
  if (!found.empty()) {
    *child_out = found.entry().file_id;
    *snapshot_out = found.entry().snapshot_version;
    return;
  }
  *known_absent = dir_entries_complete_ && negative_ttl_ms != 0 &&
                  now < dir_entries_time_ms_ + negative_ttl_ms;
}

// Remembers that the service did not find the name. The entry-wide time is that of the newest such
// name, which ShouldEvict uses so that the entry outlives it.
void LowlevelStatCacheEntry::AddNegativeName(const std::string& user, const std::string& name) {
  ++use_count_;
  SetUserFlags(user, kUserNames);
  const int64_t now = EntryNowMs();
  EnsureNegativeNames();
  (*negative_names_)[name] = now;
  negative_name_time_ms_ = now;
}

// Records the child behind a name and withdraws any remembered absence of it. An accepted prefetch
// stamps last_change_ as well, so another prefetch that began before it finished is dropped.
void LowlevelStatCacheEntry::AddLink(const std::string& user, const std::string& name,
                                     file_id_t child, std::string* out_path,
                                     SteadyTimePoint prefetch_start) {
  if (DroppedAsStalePrefetch(prefetch_start)) {
    prefetch_lookup_entry_dropped.Increment();
    return;
  }
  last_change_ = EntrySteadyNow();
  if (negative_names_ != nullptr) {
    negative_names_->erase(name);
  }
  const int64_t now = EntryNowMs();
  if (file_id_t* known = child_ids_.Find(name); known == nullptr) {
    // Checked before the insertion: with 99 names one more is added and makes 100. The next new
    // name finds 100, 50 are erased first, and 51 remain.
    if (child_ids_.size() > kMaxChildIds) {
      // Any 50 go; which ones depends on the table's order and, so that one
      // name is not always the survivor, on the new child's id.
      child_ids_.EraseRun(child.Get() % 2 == 0 ? 1 : 0, kChildIdsRemovedAtOnce);
    }
    child_ids_.Set(name, child, now);
  } else if (*known == child) {
    // Confirmed again: it holds for another lifetime.
    child_ids_.Set(name, child, now);
  }
  SetUserFlags(user, kUserNames);
  if (out_path != nullptr && !path_.empty()) {
    *out_path = path_;
  }
}

// Exchanges the id of a child already known, without adding a name or renewing the time at which
// the name was confirmed.
void LowlevelStatCacheEntry::SetChildId(const std::string& name, file_id_t id) {
  if (file_id_t* child = child_ids_.Find(name); child != nullptr) {
    *child = id;
  }
}

void LowlevelStatCacheEntry::DropListingAndNegativeName(const std::string& name) {
  DropDirEntries();
  if (negative_names_ != nullptr) {
    negative_names_->erase(name);
  }
}

// Takes the name out of a fresh listing only; the child id stays. The change is stamped in either
// case, so that a prefetch already on its way cannot bring the name back.
void LowlevelStatCacheEntry::RemoveListedName(const std::string& name, int64_t ttl_ms) {
  last_change_ = EntrySteadyNow();
  if (HasFreshListing(ttl_ms, EntryNowMs())) {
    ++use_count_;
    dir_entries_->RemoveDirEntry(name);
  }
}

// Forgets the child both by id and in the listing, fresh or not, and hands out the id through
// `removed_id`. True tells the caller that the entry has neither valid attributes nor children
// left.
bool LowlevelStatCacheEntry::RemoveChild(const std::string& name, file_id_t* removed_id) {
  child_ids_.Erase(name, removed_id);
  if (dir_entries_ != nullptr) {
    dir_entries_->RemoveDirEntry(name);
  }
  last_change_ = EntrySteadyNow();
  return stat_time_ms_ == -1 && xattrs_time_ms_ == -1 && acl_time_ms_ == -1 &&
         child_ids_.empty();
}

// Unlike RemoveChild this leaves the listing and last_change_ alone. True means that no child and
// no path remain.
bool LowlevelStatCacheEntry::ForgetChild(const std::string& name) {
  child_ids_.Erase(name);
  return child_ids_.empty() && path_.empty();
}

// True asks the caller to drop the entry. From 2 links the count falls to 1 and the entry stays;
// from 1 it falls to 0 and the entry goes. Without cached attributes there is nothing to count and
// it stays.
bool LowlevelStatCacheEntry::DecrementLinkCount() {
  last_change_ = EntrySteadyNow();
  if (!has_stat_ || !stat_.has_posix_attrs()) {
    return false;
  }
  pbrpc::PosixAttributes* posix = stat_.mutable_posix_attrs();
  // The count came from the service; one that is not positive cannot be
  // lowered meaningfully (nor, at its minimum, without overflow): the entry
  // goes, and the next use asks the service.
  if (posix->nlinks() <= 0) {
    return true;
  }
  posix->set_nlinks(posix->nlinks() - 1);
  return posix->nlinks() == 0;
}

void LowlevelStatCacheEntry::CountNewSubdirectory() {
  if (!has_stat_ || !stat_.has_posix_attrs()) {
    return;
  }
  pbrpc::PosixAttributes* posix = stat_.mutable_posix_attrs();
  // A directory that counts its subdirectories starts at 2, for its name and its own "."; a lower
  // count means they are not counted, so it must not grow. The maximum is left alone to avoid
  // overflow.
  if (posix->nlinks() < 2 || posix->nlinks() == std::numeric_limits<int32_t>::max()) {
    return;
  }
  last_change_ = EntrySteadyNow();
  posix->set_nlinks(posix->nlinks() + 1);
}

// True only if each requested right was granted to this user within the lifetime. False means
// unknown rather than denied, and the service has to be asked.
bool LowlevelStatCacheEntry::CheckAccess(const std::string& user, int64_t ttl_ms,
                                         uint32_t mask) const {
  if (access_grants_ == nullptr) {
    return false;
  }
  const auto it = access_grants_->find(user);
  if (it == access_grants_->end()) {
    return false;
  }
  const AccessGrantTimes& times = it->second;
  const int64_t now = EntryNowMs();
  // 0 means never granted, also for F_OK.
  const auto granted = [&](int64_t time_ms) { return time_ms != 0 && time_ms + ttl_ms >= now; };
  if (mask == 0) {
    return granted(times.any);
  }
  // A right that is not requested counts as satisfied. Mask 5 needs fresh grants for execute and
  // read and ignores the other two.
  return ((mask & kAccessExecute) == 0 || granted(times.execute)) &&
         ((mask & kAccessWrite) == 0 || granted(times.write)) &&
         ((mask & kAccessRead) == 0 || granted(times.read)) &&
         ((mask & kAccessDelete) == 0 || granted(times.remove));
}

// Rights outside the mask keep their earlier times, so separate grants add up. The general time is
// stamped on each call, as a grant of any right also shows that the file exists.
void LowlevelStatCacheEntry::RecordAccessGrant(const std::string& user, uint32_t mask) {
  if (access_grants_ == nullptr) {
    access_grants_ = std::make_unique<std::unordered_map<std::string, AccessGrantTimes>>();
  }
  AccessGrantTimes& times = (*access_grants_)[user];
  const int64_t now = EntryNowMs();
  times.any = now;
  if ((mask & kAccessExecute) != 0) {
    times.execute = now;
  }
  if ((mask & kAccessWrite) != 0) {
    times.write = now;
  }
  if ((mask & kAccessRead) != 0) {
    times.read = now;
  }
  if ((mask & kAccessDelete) != 0) {
    times.remove = now;
  }
  access_record_time_ms_ = now;
}

// Gives a newly created directory a complete listing of just "." and "..". With it LookupChild can
// report names as absent without asking the service.
void LowlevelStatCacheEntry::InitializeDirEntriesEmpty(const std::string& user,
                                                       const pbrpc::Stat& parent_stat,
                                                       const pbrpc::Stat& dir_stat,
                                                       bool signed_order) {
  ++use_count_;
  if (dir_entries_ == nullptr) {
    dir_entries_ = std::make_unique<LowlevelMetadataCacheDirEntries>(signed_order);
  }
  if (!dir_entries_->empty()) {
    // A read of the new directory, racing with its creation, already cached
    // what the service listed; that is at least as new as "empty".
    LOG(WARNING) << "Directory " << dir_stat.file_id()
                 << " was listed before its creation was recorded; keeping that listing";
    return;
  }
  dir_entries_->InitializeEmpty(parent_stat, dir_stat);
  dir_entries_time_ms_ = EntryNowMs();
  last_change_ = EntrySteadyNow();
  dir_entries_complete_ = true;
  SetUserFlags(user, kUserNames);
}

// Feeds one readdir answer into the listing. True is returned only for a dropped prefetch; an
// answer that breaks the rules still returns false, with the listing emptied.
bool LowlevelStatCacheEntry::UpdateDirEntries(const std::string& user,
                                              const std::string& requested,
                                              const pbrpc::ReaddirResponse& response,
                                              int64_t ttl_ms, SteadyTimePoint prefetch_start) {
  if (DroppedAsStalePrefetch(prefetch_start)) {
    prefetch_dir_entries_dropped.Increment();
    return true;
  }
  ++use_count_;
  const int64_t now = EntryNowMs();
  // Continuations do not renew the time. With a lifetime of 60 s, a run begun at 0 and extended at
  // 50 s expires as a whole at 60 s, and a continuation at 61 s starts a new run.
  if (requested.empty() || dir_entries_ == nullptr || !IsFresh(dir_entries_time_ms_, ttl_ms, now)) {
    // A new run: its age counts from its first answer.
    dir_entries_.reset();
    dir_entries_complete_ = false;
    dir_entries_time_ms_ = now;
  }
  if (dir_entries_ == nullptr) {
    if (!response.has_entry_order() && !missing_entry_order_logged.exchange(true)) {
      LOG(WARNING) << "Readdir response does not contain directory order information. Volumes "
                      "created with Velmora 2.x may not be read correctly if non-ASCII "
                      "characters are used in filenames. Please update Velmora server to "
                      "version 4.2 or greater.";
    }
    // An absent order reads as the enumeration's first value, which is the
    // signed one: ask for presence first.
    dir_entries_ = std::make_unique<LowlevelMetadataCacheDirEntries>(
        response.has_entry_order() && response.entry_order() == pbrpc::ORDER_SIGNED);
  }
  // May throw if the answer's cursor cannot be decoded. The user's bit and the completeness below
  // are then not updated.
  const LowlevelMetadataCacheDirEntries::Update result =
      dir_entries_->UpdateDirEntries(requested, response);
  if (result != LowlevelMetadataCacheDirEntries::Update::kAbsorbed &&
      result != LowlevelMetadataCacheDirEntries::Update::kEndedEmpty &&
      !listing_refusal_logged_) {
    // Logged once for an entry, so a service that keeps sending such answers does not fill the
    // log.
    listing_refusal_logged_ = true;
    LOG(WARNING) << "Readdir response for directory " << StatFileId() << " at \""
                 << requested << "\" breaks the listing rules ("
                 << LowlevelMetadataCacheDirEntries::UpdateText(result)
                 << "); the cached listing was dropped";
  }
  SetUserFlags(user, kUserNames);
  dir_entries_complete_ = dir_entries_->IsComplete();
  return false;
}

// Serves one chunk from `name` on and says how long it may still be used. The outputs other than
// `next_name` are written on success only.
bool LowlevelStatCacheEntry::GetDirEntries(const std::string& user, int64_t ttl_ms,
                                           const std::string& name,
                                           LowlevelMetadataCacheDirEntries::EntryPointer* output,
                                           std::string* next_name, int64_t* remaining_ms) {
  // The caller has to pass an empty position; one that still held a chunk would be replaced
  // unnoticed.
  CHECK(output->empty());
  const int64_t now = EntryNowMs();
  if (dir_entries_ == nullptr || !IsFresh(dir_entries_time_ms_, ttl_ms, now) ||
      (user_flags(user) & kUserNames) == 0) {
    return false;
  }
  if (improved_interhost_consistency.Get() && CtimeChangedRemotely(now, ttl_ms)) {
    ctime_invalidates_dentries.Increment();
    return false;
  }
  LowlevelMetadataCacheDirEntries::EntryPointer position =
      dir_entries_->GetDirEntries(name, next_name);
  if (position.empty()) {
    return false;
  }
  ++use_count_;
  *output = std::move(position);
  *remaining_ms = ttl_ms + dir_entries_time_ms_ - now;
  return true;
}

// Records a child this client has just created or linked. The id is remembered in any case, while
// the listing is extended only if it is still fresh.
void LowlevelStatCacheEntry::AddDirEntry(const std::string& user, const std::string& name,
                                         const pbrpc::Stat& child_stat, int64_t ttl_ms,
                                         int64_t max_chunk_entries) {
  CHECK(!name.empty());
  last_change_ = EntrySteadyNow();
  // The default time point marks this as a local change; AddLink would otherwise weigh it against
  // last_change_, stamped just above, and could drop it.
  AddLink(user, name, file_id_t(child_stat.file_id()), nullptr, SteadyTimePoint());
  if (HasFreshListing(ttl_ms, EntryNowMs())) {
    ++use_count_;
    dir_entries_->AddDirEntry(
        CachedDirEntry{file_id_t(child_stat.file_id()), child_stat.snapshot_version(), name},
        max_chunk_entries);
  }
}

void LowlevelStatCacheEntry::AddDirEntryAndUpdateTimes(const std::string& user,
                                                       const std::string& name,
                                                       const pbrpc::Stat& child_stat,
                                                       int64_t ttl_ms, int64_t time_s,
                                                       uint32_t mask, int64_t max_chunk_entries,
                                                       std::string* out_path) {
  AddDirEntry(user, name, child_stat, ttl_ms, max_chunk_entries);
  UpdateTimes(time_s, mask);
  // Unlike AddLink this also hands out an empty path, overwriting what the caller had.
  if (out_path != nullptr) {
    *out_path = path_;
  }
}

// Drops the listing but keeps child ids and negative names. The stamp also keeps a prefetched
// listing that was requested earlier from being stored afterwards.
void LowlevelStatCacheEntry::DropDirEntries() {
  dir_entries_time_ms_ = 0;
  dir_entries_.reset();
  dir_entries_complete_ = false;
  last_change_ = EntrySteadyNow();
}

}  // namespace velmora
