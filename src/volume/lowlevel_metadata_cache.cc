/*
 * Keeps what the metadata service has told the client about files, in entries keyed by snapshot
 * and file id. A read that misses returns false, and the caller asks the service and stores its
 * answer here; Lookup alone may also throw ENOENT for a name known to be absent. An entry is
 * changed under the table's lock for its key, one key at a time, so a change to a parent and its
 * child is not atomic. A timer sweeps out expired entries and evicts early when the cache is over
 * its maximum, and creation stops at twice that maximum.
 */
#include "volume/lowlevel_metadata_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/system.h"
#include "base/text.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_base.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "rpc/message_printer.h"
#include "threads/concurrent_hashmap-inl.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"
#include "volume/helper.h"
#include "volume/iteration_cursor.h"

namespace velmora {
namespace {

// The cap of an entry's use count as the forced eviction sees it; its
// passes use 10, half of it and all of it as use-count thresholds.
constexpr int32_t kForcedEvictionMaxUseCount = 500;

// One gauge for all caches of the process. Each creation and each erase has to be counted here,
// since nothing ever sets it afresh from the tables.
GaugeMetricWithStats metadata_cache_size("/lowlevel/metadata_cache/size", "Number of cached stats");
CounterMetric metadata_cache_enoent_dentries(
    "/lowlevel/metadata_cache/enoent_dentries",
    "Number of times the metadata cache returned an ENOENT based on the cached dentries.");
CounterMetric metadata_cache_no_stat_for_cached_dentry(
    "/lowlevel/metadata_cache/no_stat_for_cached_dentry",
    "Number of times the metadata cache could not emit a cached directory entry because stat "
    "data was not cached.");
GlobalConstant<bool> disable_lookup_cache("disable-lookup-cache", false,
                                          "Disables the lookup cache");
GlobalConstant<bool> disable_dentry_cache("disable-dentry-cache", false,
                                          "Disables the dentry cache");
GlobalConstant<char> file_version_delimiter("file-version-delimiter", '#',
                                            "Delimiter to address file versions");
DynamicQualifiedCounterMetric metadata_cache_too_small(
    "/lowlevel/metadata_cache/too_small",
    "Number of times valid items were removed from the metadata cache because of its limited "
    "size");

// Lines logged once per process (by whichever volume comes first).
std::atomic<bool> metadata_cache_size_logged{false};
std::atomic<bool> forced_eviction_warned{false};
std::atomic<bool> version_cycle_logged{false};

// Newer-version links come from the metadata service's answers; a chain
// longer than this is taken for a cycle rather than followed forever.
constexpr int kMaxVersionChain = 1024;
// Parent links may be stale after renames elsewhere and then loop; no real
// path has this many components (PATH_MAX bytes hold at most half as many).
constexpr int kMaxCachedPathDepth = 4096;

constexpr int64_t kMetadataCacheGiB = int64_t{1} << 30;

int64_t CacheNowMs() { return GetClock()->GetSystemCoarseTimeMs(); }

// A name that stands for a child of its own: not empty, not "." or "..".
bool IsRegularChildName(const std::string& name) {
  return !name.empty() && name != "." && name != "..";
}

// The principal of every entry passes the configured length check.
bool IsValidAcl(const pbrpc::AccessControlList& acl) {
  for (const pbrpc::AccessControlList::AccessControlEntry& entry : acl.entries()) {
    if (!checks::IsValidAclPrincipal(entry.principal())) {
      return false;
    }
  }
  return true;
}

}  // namespace

// An option of 0 or more is taken as it is. A negative one chooses by memory: under 4 GiB 100,000
// entries, under 8 GiB 200,000, under 16 GiB 500,000, otherwise a million. The bounds are
// exclusive, so exactly 8 GiB gives 500,000.
int64_t ComputeMetadataCacheSize(int64_t size_option, int64_t memory_bytes) {
  if (size_option >= 0) {
    return size_option;
  }
  int64_t entries = 1'000'000;
  if (memory_bytes < 4 * kMetadataCacheGiB) {
    entries = 100'000;
  } else if (memory_bytes < 8 * kMetadataCacheGiB) {
    entries = 200'000;
  } else if (memory_bytes < 16 * kMetadataCacheGiB) {
    entries = 500'000;
  }
  if (!metadata_cache_size_logged.exchange(true)) {
    LOG(INFO) << "Setting metadata cache size to " << entries
              << " based on available system memory of " << FormatByteSizeSigned(memory_bytes, 0);
  }
  return entries;
}

// Looks up the memory limit only when the option leaves the choice to the client.
int64_t ComputeMetadataCacheSize(int64_t size_option) {
  if (size_option >= 0) {
    return size_option;
  }
  return ComputeMetadataCacheSize(size_option, GetMemoryLimitBytes());
}

LowlevelMetadataCache::LowlevelMetadataCache(std::string volume_uuid, int64_t size_option,
                                             int64_t ttl_ms)
    : max_entries_(ComputeMetadataCacheSize(size_option)),
      volume_uuid_(std::move(volume_uuid)),
      cleanup_timer_(std::make_shared<RegisteredTimer>(
          "LowlevelMetadataCache::PerformPeriodicCleanup",
          [this] {
            PerformPeriodicCleanup();
            // Inside the callback the timer's lock is held, as Reschedule
            // requires.
            cleanup_timer_->RescheduleWithJitter(kCleanupIntervalMs);
          })),
      table_(DefaultConcurrentHashmapLocks(kTableSize), kTableSize),
      statfs_record_(std::make_unique<StatRecord>()),
      ttl_ms_(ttl_ms) {
  // Scheduled in the body, when every member exists, because the callback uses them through `this`
  // and may run on another thread. For the same reason the destructor cancels the timer first.
  GetDefaultTimer()->ScheduleWithJitter(cleanup_timer_, kCleanupIntervalMs);
}

LowlevelMetadataCache::~LowlevelMetadataCache() {
  // Cancel waits for a pass in progress, so none runs on the table once the
  // members go, and none lowers the gauge after it was settled here.
  cleanup_timer_->Cancel();
  // Takes this cache's remaining entries off the gauge, in which other caches of the process go on
  // counting.
  metadata_cache_size.DecrementBy(size());
}

// --- Table access ---

bool LowlevelMetadataCache::AtCreationCap() const {
  // size >= 2 * max_entries, without overflowing for a huge size option.
  return size() - max_entries_ >= max_entries_;
}

// Runs fn on the entry of `key`, creating it if needed. At the cap only existing entries are
// updated: with a maximum of 1,000, nothing new is created from 2,000 entries on, and false says
// that fn did not run. The callers in this code ignore the result, as a store that is lost only
// costs a later call. The cap is checked before the creation and not together with it, so
// concurrent callers may pass it by a few entries.
bool LowlevelMetadataCache::CreateOrUpdate(const Key& key, FunctionRef<void(Entry*)> fn) {
  if (AtCreationCap()) {
    return UpdateIfPresent(key, fn);
  }
  // One captured reference keeps the map's std::function in its inline
  // storage: no allocation per call.
  struct Call {
    FunctionRef<void(Entry*)> fn;
    bool created = false;
  } call{fn};
  try {
    table_.CreateAndOrUpdate(key, [&call](Entry* entry, bool created) {
      // Set before fn runs, so that the handler below knows of the creation even when fn throws.
      call.created = created;
      call.fn(entry);
    });
  } catch (...) {
    // The map keeps a created entry when the update throws: count it.
    if (call.created) {
      metadata_cache_size.Increment();
    }
    throw;
  }
  if (call.created) {
    metadata_cache_size.Increment();
  }
  return true;
}

// Returns whether the key was there, and so whether fn ran. The methods here do not nest these
// calls: they copy what they need out of one entry and then turn to the next key.
bool LowlevelMetadataCache::UpdateIfPresent(const Key& key, FunctionRef<void(Entry*)> fn) {
  return table_.UpdateIfPresent(key, [&fn](Entry* entry) { fn(entry); });
}

// fn returns true to have its entry erased. The answer is carried out of the map's callback, so
// the gauge falls only when an entry was there and really went.
void LowlevelMetadataCache::UpdateAndMaybeErase(const Key& key, FunctionRef<bool(Entry*)> fn) {
  struct Call {
    FunctionRef<bool(Entry*)> fn;
    bool erased = false;
  } call{fn};
  table_.UpdateAndMaybeErase(key, [&call](Entry* entry) {
    call.erased = call.fn(entry);
    return call.erased;
  });
  if (call.erased) {
    metadata_cache_size.DecrementBy(1);
  }
}

bool LowlevelMetadataCache::InspectEntry(int64_t snapshot, file_id_t file_id,
                                         FunctionRef<void(const Entry&)> fn) {
  return UpdateIfPresent({snapshot, file_id}, [&](Entry* entry) { fn(*entry); });
}

// A hint becomes known once StoreStatAndLink has stored something with it. Until then Lookup and
// GetStat miss for it, which sends the first request with a new hint to the service whatever the
// cache holds. An empty hint is always known.
bool LowlevelMetadataCache::KnowsTenantHint(const std::string& tenant_hint) {
  if (tenant_hint.empty()) {
    return true;
  }
  ReaderLock lock(&tenant_hints_mutex_);
  return tenant_hints_.contains(tenant_hint);
}

// --- Configuration and cleanup ---

void LowlevelMetadataCache::ApplyConfiguration(
    const pbrpc::FileMetadataCacheConfiguration& config) {
  // Read before the new values are stored, to notice below that this configuration turned the
  // cache off.
  const bool was_enabled = IsEnabled();
  bool changed = false;
  // A field the message lacks keeps its current value, and one that repeats it does not count as a
  // change. The same configuration sent again therefore logs nothing.
  if (config.has_cache_ttl_ms() && config.cache_ttl_ms() != ttl_ms_.load()) {
    ttl_ms_.store(config.cache_ttl_ms());
    changed = true;
  }
  if (config.has_negative_cache_ttl_ms() &&
      config.negative_cache_ttl_ms() != negative_ttl_ms_.load()) {
    negative_ttl_ms_.store(config.negative_cache_ttl_ms());
    changed = true;
  }
  if (config.has_enable_write_back_cache() &&
      config.enable_write_back_cache() != write_back_enabled_.load()) {
    write_back_enabled_.store(config.enable_write_back_cache());
    changed = true;
  }
  if (changed) {
    LOG(INFO) << "Changed metadata cache configuration for volume " << volume_uuid_ << " to "
              << rpc::MessageTextOneLine(config);
  }
  if (was_enabled && !IsEnabled()) {
    // A disabled cache stores nothing, so what it holds would miss every
    // change made meanwhile (a setattr, a write) and be served again once a
    // later configuration enables it: it goes now.  Entries pinned to a
    // newer version hold no data and stay, as in every cleanup.
    metadata_cache_size.DecrementBy(table_.IterateAndMaybeErase(
        [](Entry* entry, const Key&) { return !(entry->GetNextVersion() > file_id_t(0)); }));
  }
}

int64_t LowlevelMetadataCache::EvictionPass(uint32_t min_use_count, int64_t cutoff_ms,
                                            int64_t now_ms) {
  // Both lifetimes are read once, so a whole sweep judges by the same values even if a
  // configuration arrives meanwhile.
  const int64_t ttl = ttl_ms_.load();
  const int64_t negative_ttl = negative_ttl_ms_.load();
  const int64_t erased = table_.IterateAndMaybeErase([&](Entry* entry, const Key&) {
    return entry->ShouldEvict(min_use_count, cutoff_ms, now_ms, ttl, negative_ttl);
  });
  // The table erased these entries itself, past UpdateAndMaybeErase, so they are taken off the
  // gauge here in one step.
  metadata_cache_size.DecrementBy(erased);
  return erased;
}

// Removes first what the ordinary sweep finds to evict, and evicts early only if more than the
// maximum is left. Between two passes the cache may thus exceed its maximum.
void LowlevelMetadataCache::PerformPeriodicCleanup() {
  EvictionPass(0, 0, CacheNowMs());
  if (max_entries_ < size()) {
    ForceEvict();
  }
}

// Aims at 99 % of the maximum, so that the next few stores do not bring the cache over it again.
// With a maximum of 100,000 and 105,000 entries, 5,000 + 1,000 = 6,000 have to go, which leaves
// 99,000.
void LowlevelMetadataCache::ForceEvict() {
  const int64_t size_now = size();
  if (size_now < max_entries_) {
    return;
  }
  // Down to 99 % of the maximum.
  int64_t to_evict = size_now - max_entries_ + max_entries_ / 100;
  // The uuid is the registry's text: made a qualifier value, as a ',' or
  // '=' in it would be a malformed qualifier, which ends the process.
  metadata_cache_too_small.IncrementBy(MakeQualifier("volume-uuid", volume_uuid_), 1);
  const int64_t ttl = ttl_ms_.load();
  if (!forced_eviction_warned.exchange(true)) {
    LOG(INFO) << "The size of the metadata cache may be too small for efficient "
              << "use with metadata heavy workloads. It had to evict entries before"
              << " their time-to-live of " << ttl / 1000
              << " seconds ended, because it reached its maximum size of " << max_entries_
              << " entries. Increase the size with --metadata-cache-size "
              << (ttl > 60'000 ? " or reduce the time-to-live with a policy" : "")
              << " if needed.";
  }
  // Rarely used entries first, and among them the oldest: frequently used
  // ones survive as long as the early passes free enough.
  const uint32_t thresholds[] = {10, kForcedEvictionMaxUseCount / 2, kForcedEvictionMaxUseCount};
  // For a lifetime of 120,000 ms the ages are 40,000, 80,000 and 120,000 ms. Dividing before
  // doubling keeps the middle one from overflowing for a huge lifetime.
  const int64_t ages[] = {ttl / 3, 2 * (ttl / 3), ttl};
  for (const uint32_t threshold : thresholds) {
    for (const int64_t age : ages) {
      // Read anew for each pass, as a sweep over a large table takes time of its own.
      const int64_t now = CacheNowMs();
      to_evict -= EvictionPass(threshold, now - age, now);
    }
    // Looked at once per threshold, after all its ages, so the later ages of a threshold are swept
    // even when the first has freed enough.
    if (to_evict <= 0) {
      return;
    }
  }
}

// --- Lookups and attributes ---

bool LowlevelMetadataCache::Lookup(const std::string& user, const std::string& tenant_hint,
                                   int64_t snapshot, file_id_t parent, const std::string& name,
                                   pbrpc::Stat* out, const StatFilter& filter,
                                   int32_t* attr_valid_s) {
  if (parent == file_id_t(0) || name.empty() || !IsEnabled() || disable_lookup_cache.Get()) {
    return false;
  }
  TraceSpan span("LowlevelMetadataCache::Lookup::begin", "LowlevelMetadataCache::Lookup::end");
  if (!KnowsTenantHint(tenant_hint)) {
    return false;
  }
  const int64_t ttl = ttl_ms_.load();
  const int64_t negative_ttl = negative_ttl_ms_.load();
  // Starts as the parent's snapshot; LookupChild gets the chance to name another one for the
  // child.
  int64_t child_snapshot = snapshot;
  file_id_t child{0};
  bool known_absent = false;
  // The parent's entry gives the child's id, and the child's own entry then gives the attributes,
  // each under its own lock. A child that vanishes between the two steps is a plain miss.
  const bool parent_found = UpdateIfPresent({snapshot, parent}, [&](Entry* entry) {
    entry->LookupChild(user, name, ttl, negative_ttl, &child_snapshot, &child, &known_absent);
  });
  if (parent_found && child != file_id_t(0)) {
    bool found = false;
    const int64_t now = CacheNowMs();
    UpdateIfPresent({child_snapshot, child}, [&](Entry* entry) {
      found = entry->GetStatCopyAt(user, volume_uuid_, ttl, now, out, filter, attr_valid_s);
    });
    if (found) {
      return true;
    }
  }
  // Short names, and names that address a version of a file ("name#3"), are
  // resolved by the service even when the listing lacks them.
  if (known_absent && child == file_id_t(0) && name.size() > 2 &&
      name[name.size() - 2] != file_version_delimiter.Get()) {
    // Throwing spares the caller the request that a false would lead to. With the default
    // delimiter "file#3" does not get here, because the character before its last one is '#'; nor
    // does a name of one or two characters.
    metadata_cache_enoent_dentries.Increment();
    throw PosixErrorException("No such file " + name + " in metadata cache", ENOENT);
  }
  return false;
}

bool LowlevelMetadataCache::GetStat(const std::string& user, const std::string& tenant_hint,
                                    int64_t snapshot, file_id_t file_id, pbrpc::Stat* out,
                                    const StatFilter& filter, int32_t* attr_valid_s,
                                    file_id_t* latest) {
  return GetStatAt(user, tenant_hint, snapshot, file_id, out, filter, attr_valid_s, latest,
                   CacheNowMs());
}

// Takes the time as a parameter so that a batch can be judged at one moment. `out`, `attr_valid_s`
// and `latest` may be null: the probe in GetDirEntries passes null for all three and only learns
// whether the attributes could be served.
bool LowlevelMetadataCache::GetStatAt(const std::string& user, const std::string& tenant_hint,
                                      int64_t snapshot, file_id_t file_id, pbrpc::Stat* out,
                                      const StatFilter& filter, int32_t* attr_valid_s,
                                      file_id_t* latest, int64_t now_ms) {
  if (!IsEnabled() || file_id == file_id_t(0) || !KnowsTenantHint(tenant_hint)) {
    return false;
  }
  const int64_t ttl = ttl_ms_.load();
  bool found = false;
  ResolveLatestVersion(
      snapshot, file_id,
      [&](Entry* entry) {
        found = entry->GetStatCopyAt(user, volume_uuid_, ttl, now_ms, out, filter, attr_valid_s);
      },
      latest);
  return found;
}

// Follows the newer-version links from `file_id` and runs fn on the first entry that has none. If
// an entry on the way is not cached, fn does not run, but *latest still names the last id reached.
// When 5 links to 7 and 7 is not cached, the caller sees a miss with *latest at 7 and can ask the
// service for that version. Without a link *latest is not written.
void LowlevelMetadataCache::ResolveLatestVersion(int64_t snapshot, file_id_t file_id,
                                                 FunctionRef<void(Entry*)> fn,
                                                 file_id_t* latest) {
  file_id_t id = file_id;
  for (int step = 0; step < kMaxVersionChain; ++step) {
    file_id_t next{-1};
    const bool present = UpdateIfPresent({snapshot, id}, [&](Entry* entry) {
      next = entry->GetNextVersion();
      // The link is tested and fn is run under the same lock, so no newer version can be linked in
      // between.
      if (next == file_id_t(-1)) {
        fn(entry);
      }
    });
    if (!present || next == file_id_t(-1)) {
      return;
    }
    id = next;
    if (latest != nullptr) {
      *latest = next;
    }
  }
  // Reached only when the links did not end. fn has not run, so the callers report a miss.
  if (!version_cycle_logged.exchange(true)) {
    LOG(ERROR) << "Newer-version links of file " << file_id.Get() << " in volume " << volume_uuid_
               << " do not end after " << kMaxVersionChain
               << " steps; answering from the metadata service";
  }
}

// Follows links in the live tree only; a file of another snapshot is returned as given. An id
// without an entry counts as its own newest version, because the link then keeps its initial -1.
file_id_t LowlevelMetadataCache::ResolveLatestKnownVersion(int64_t snapshot, file_id_t file_id) {
  if (snapshot != 0) {
    return file_id;
  }
  const file_id_t given = file_id;
  for (int step = 0; step < kMaxVersionChain; ++step) {
    file_id_t next_version_file_id{-1};
    UpdateIfPresent({0, file_id},
                    [&](Entry* entry) { next_version_file_id = entry->GetNextVersion(); });
    if (next_version_file_id == file_id_t(-1)) {
      return file_id;
    }
    // AbsorbNewSnapshot never links an entry to itself.
    CHECK(next_version_file_id != file_id) << file_id.Get();
    file_id = next_version_file_id;
  }
  // A cycle: no version is newer than the others.
  return given;
}

// False is no refusal: the entry may be missing, or hold no usable grant for these flags.
// RecordAccess stores grants only, so the caller has to ask the service.
bool LowlevelMetadataCache::CheckCachedAccess(int64_t snapshot, file_id_t file_id,
                                              const std::string& user, uint32_t access_flags) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return false;
  }
  const int64_t ttl = ttl_ms_.load();
  bool granted = false;
  UpdateIfPresent({snapshot, file_id},
                  [&](Entry* entry) { granted = entry->CheckAccess(user, ttl, access_flags); });
  return granted;
}

LowlevelMetadataCache::LinkSet LowlevelMetadataCache::GetParentLinks(int64_t snapshot,
                                                                     file_id_t file_id) {
  LinkSet links;
  if (IsEnabled() && file_id != file_id_t(0)) {
    UpdateIfPresent({snapshot, file_id}, [&](Entry* entry) { entry->GetLinks(&links); });
  }
  return links;
}

// Walks the parent links up to id 0, collecting names from the bottom, and reverses them at the
// end: c, b, a becomes a, b, c. An entry without a name, such as a top directory, adds no
// component. If both attempts break off, `complete` is false and the components are the lower part
// of the path, as far as it was known.
CachedPath LowlevelMetadataCache::GetCachedPath(int64_t snapshot, file_id_t file_id) {
  CachedPath path;
  // A concurrent change may break the walk once; the second attempt's
  // result stands.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Drops what a broken first attempt had collected, which would otherwise show up twice.
    path.components.clear();
    file_id_t id = file_id;
    bool reached_top = false;
    for (int depth = 0; depth < kMaxCachedPathDepth; ++depth) {
      if (id == file_id_t(0)) {
        reached_top = true;
        break;
      }
      file_id_t parent{0};
      std::string name;
      if (!UpdateIfPresent({snapshot, id},
                           [&](Entry* entry) { entry->GetParentLink(&parent, &name); })) {
        break;
      }
      if (!name.empty()) {
        path.components.push_back(std::move(name));
      }
      id = parent;
    }
    if (reached_top) {
      std::reverse(path.components.begin(), path.components.end());
      path.complete = true;
      return path;
    }
  }
  std::reverse(path.components.begin(), path.components.end());
  path.complete = false;
  return path;
}

bool LowlevelMetadataCache::GetCachedStatFs(StatRecord* out) {
  const int64_t ttl = ttl_ms_.load();
  const int64_t now = CacheNowMs();
  MutexLock lock(&statfs_mutex_);
  // Time 0 stands for nothing stored yet. With a lifetime of 10,000 ms, a record stored at 50,000
  // is served up to and including 60,000.
  if (statfs_time_ms_ == 0 || statfs_time_ms_ + ttl < now) {
    return false;
  }
  *out = *statfs_record_;
  return true;
}

void LowlevelMetadataCache::UpdateCachedStatFs(const StatRecord& record) {
  const int64_t now = CacheNowMs();
  MutexLock lock(&statfs_mutex_);
  *statfs_record_ = record;
  statfs_time_ms_ = now;
}

// --- Updates ---

void LowlevelMetadataCache::StoreStatAndLink(const std::string& user,
                                             const std::string& tenant_hint, int64_t snapshot,
                                             file_id_t file_id, file_id_t parent,
                                             const std::string& name, const pbrpc::Stat& stat,
                                             const StoreOptions& options) {
  // Without POSIX attributes there is nothing to store, and the name is not linked in the parent
  // either.
  if (!IsEnabled() || file_id == file_id_t(0) || !stat.has_posix_attrs()) {
    return;
  }
  LowlevelStatCacheEntry::StatUpdate update;
  // Known beforehand only below the root directory; for other parents AddLink is given the string
  // to fill in.
  update.parent_path = parent == kRootDirectoryId ? "/" : "";
  if (parent != file_id_t(0) && IsRegularChildName(name)) {
    // The parent goes first, because the path AddLink yields is part of the child's update further
    // down.
    CreateOrUpdate({snapshot, parent}, [&](Entry* entry) {
      entry->AddLink(user, name, file_id_t(stat.file_id()), &update.parent_path,
                     options.prefetch_start);
    });
    update.parent_id = parent;
  }
  update.reset_other_users = options.reset_other_users;
  update.setattrs = options.setattrs;
  update.keep_listing = options.keep_listing;
  update.skip_xattrs = options.skip_xattrs;
  update.skip_acl = options.skip_acl;
  update.prefetch_start = options.prefetch_start;
  CreateOrUpdate({snapshot, file_id}, [&](Entry* entry) {
    entry->UpdateStat(volume_uuid_, user, name, stat, update, nullptr, nullptr);
  });
  // The hint is recorded last, so it becomes known only after the attributes were offered to the
  // table. Testing under the reader lock first keeps the writer lock for hints that are new, and
  // two threads that insert the same one do no harm.
  if (!tenant_hint.empty() && !KnowsTenantHint(tenant_hint)) {
    WriterLock lock(&tenant_hints_mutex_);
    tenant_hints_.insert(tenant_hint);
  }
}

void LowlevelMetadataCache::StoreStat(const std::string& user, const std::string& tenant_hint,
                                      int64_t snapshot, file_id_t file_id,
                                      const pbrpc::Stat& stat, const StoreOptions& options) {
  // Stores attributes without a parent link, and works on a copy of the options because a prefetch
  // start given by the caller is not to be applied here.
  StoreOptions without_prefetch = options;
  without_prefetch.prefetch_start = SteadyTimePoint();
  StoreStatAndLink(user, tenant_hint, snapshot, file_id, file_id_t(0), "", stat,
                   without_prefetch);
}

// Adds the name to the parent's cached entry if there is one, and then stores the new file's
// attributes and its link. A chunk limit below 1 is raised to 1.
void LowlevelMetadataCache::AddCreatedEntry(const std::string& user, int64_t snapshot,
                                            file_id_t parent, const std::string& name,
                                            const pbrpc::Stat& stat, int64_t max_chunk_entries) {
  if (parent == file_id_t(0) || !IsEnabled() || !IsRegularChildName(name)) {
    return;
  }
  const int64_t ttl = ttl_ms_.load();
  UpdateIfPresent({snapshot, parent}, [&](Entry* entry) {
    entry->AddDirEntry(user, name, stat, ttl, std::max<int64_t>(1, max_chunk_entries));
  });
  StoreOptions options;
  options.setattrs = pbrpc::SETATTR_CTIME;
  // This and the next option mark the stat as one that does not speak for the extended attributes
  // and the ACL, so their absence is not taken for empty lists.
  options.skip_xattrs = true;
  options.skip_acl = true;
  StoreStatAndLink(user, "", snapshot, file_id_t(stat.file_id()), parent, name, stat, options);
}

// Gives a directory just made an empty listing, so that it can be read without asking the service
// for what is known to be empty. The parent's attributes have to be cached for this; if they are
// not, nothing is stored.
void LowlevelMetadataCache::InitializeNewDirectory(const std::string& user, int64_t snapshot,
                                                   file_id_t parent, file_id_t new_id,
                                                   const pbrpc::Stat& new_stat,
                                                   bool signed_order) {
  if (new_id == file_id_t(0) || !IsEnabled()) {
    return;
  }
  const int64_t ttl = ttl_ms_.load();
  pbrpc::Stat parent_stat;
  bool found = false;
  // The parent's attributes are copied out here and used below, since the two entries are never
  // held at the same time.
  UpdateIfPresent({snapshot, parent}, [&](Entry* entry) {
    found = entry->GetStatCopy(user, volume_uuid_, ttl, &parent_stat,
                               {.exclude_xattrs = true, .exclude_acl = true}, nullptr);
  });
  if (!found) {
    return;
  }
  CreateOrUpdate({snapshot, new_id}, [&](Entry* entry) {
    entry->InitializeDirEntriesEmpty(user, parent_stat, new_stat, signed_order);
  });
}

// Returns the name for the caller to show: the one the entry gives back, "<not cached>" if it
// gives none, or the name passed in when the cache is disabled.
std::string LowlevelMetadataCache::UpdateAfterFileOpen(const std::string& user, int64_t snapshot,
                                                       file_id_t file_id, file_id_t parent_id,
                                                       const std::string& name,
                                                       const pbrpc::Stat& stat,
                                                       const OpenUpdate& open,
                                                       std::string* lookup_path) {
  if (!IsEnabled()) {
    return name;
  }
  LowlevelStatCacheEntry::StatUpdate update;
  update.parent_id = parent_id;
  update.setattrs = pbrpc::SETATTR_ATIME | pbrpc::SETATTR_CTIME;
  update.keep_listing = open.keep_listing;
  update.skip_xattrs = open.skip_xattrs;
  update.skip_acl = open.skip_acl;
  std::string cached_name;
  if (file_id != file_id_t(0)) {
    CreateOrUpdate({snapshot, file_id}, [&](Entry* entry) {
      entry->UpdateStat(volume_uuid_, user, name, stat, update, lookup_path, &cached_name);
    });
  }
  if (open.created) {
    // An open that created a file has to name its parent and provide room for the path. Anything
    // else is an error in the calling code and ends the process.
    CHECK(parent_id != file_id_t(0));
    CHECK(lookup_path != nullptr);
    // The parent's path, or nothing when it is not known.
    lookup_path->clear();
    const int64_t ttl = ttl_ms_.load();
    // Adds the name to the parent, moves the parent's mtime and ctime to the new file's mtime, and
    // gets the parent's path in the same step.
    UpdateIfPresent({snapshot, parent_id}, [&](Entry* entry) {
      entry->AddDirEntryAndUpdateTimes(
          user, name, stat, ttl, stat.posix_attrs().mtime_s(),
          pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME,
          std::max<int64_t>(1, open.max_chunk_entries), lookup_path);
    });
    // With the parent's path "/a" and the name "b" the result is "/a/b". If the parent's path is
    // not known it is just "/b", so a single component does not prove that the file lies in the
    // root.
    lookup_path->append("/").append(name);
  }
  return cached_name.empty() ? "<not cached>" : cached_name;
}

// A response without a size or without a truncate epoch is skipped. Otherwise the entry is created
// if it is absent, unlike in UpdateTimes, which changes only what is already cached.
void LowlevelMetadataCache::UpdateStatFromOSDWriteResponse(
    int64_t snapshot, file_id_t file_id, const pbrpc::OSDWriteResponse& response,
    int64_t write_time_ns) {
  if (!IsEnabled() || file_id == file_id_t(0) || !response.has_size_in_bytes() ||
      !response.has_truncate_epoch()) {
    return;
  }
  const int64_t ttl = ttl_ms_.load();
  CreateOrUpdate({snapshot, file_id}, [&](Entry* entry) {
    entry->UpdateFromWriteResponse(response, write_time_ns, ttl);
  });
}

void LowlevelMetadataCache::RecordAccess(int64_t snapshot, file_id_t file_id,
                                         const std::string& user, uint32_t access_flags) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return;
  }
  CreateOrUpdate({snapshot, file_id},
                 [&](Entry* entry) { entry->RecordAccessGrant(user, access_flags); });
}

// With a negative lifetime of 0 such names are not kept at all, and returning early also avoids
// creating an entry for the parent just to hold one.
void LowlevelMetadataCache::AddNegativeLookup(const std::string& user, int64_t snapshot,
                                              file_id_t parent, const std::string& name) {
  if (!IsEnabled() || parent == file_id_t(0) || name.empty() || negative_ttl_ms_.load() == 0) {
    return;
  }
  CreateOrUpdate({snapshot, parent}, [&](Entry* entry) { entry->AddNegativeName(user, name); });
}

void LowlevelMetadataCache::UpdateTimes(int64_t snapshot, file_id_t file_id, int64_t time_s,
                                        uint32_t mask) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return;
  }
  UpdateIfPresent({snapshot, file_id}, [&](Entry* entry) { entry->UpdateTimes(time_s, mask); });
}

// --- Invalidation and removal ---
//
// These run also on a disabled cache: a cache disabled by a configuration
// and enabled again must not serve what changed meanwhile.

void LowlevelMetadataCache::InvalidateEntry(int64_t snapshot, file_id_t file_id) {
  if (file_id == file_id_t(0)) {
    return;
  }
  UpdateIfPresent({snapshot, file_id}, [](Entry* entry) { entry->Invalidate(nullptr); });
}

void LowlevelMetadataCache::ExpireStat(int64_t snapshot, file_id_t file_id) {
  if (file_id == file_id_t(0)) {
    return;
  }
  UpdateIfPresent({snapshot, file_id}, [](Entry* entry) { entry->ExpireStat(); });
}

void LowlevelMetadataCache::CountNewSubdirectory(int64_t snapshot, file_id_t dir) {
  if (dir == file_id_t(0)) {
    return;
  }
  UpdateIfPresent({snapshot, dir}, [](Entry* entry) { entry->CountNewSubdirectory(); });
}

// Invalidates the file and then takes its name out of each parent that its entry knew. The links
// are copied out first, since the parents are separate keys. A file that is not cached has no
// known links, and its parents stay as they are.
void LowlevelMetadataCache::InvalidateAndRemoveLinks(int64_t snapshot, file_id_t file_id) {
  if (file_id == file_id_t(0)) {
    return;
  }
  LinkSet links;
  UpdateIfPresent({snapshot, file_id}, [&](Entry* entry) { entry->Invalidate(&links); });
  for (const auto& [parent, name] : links) {
    // ForgetChild decides whether the parent's entry goes as well.
    UpdateAndMaybeErase({snapshot, parent},
                        [&name](Entry* entry) { return entry->ForgetChild(name); });
  }
}

// Drops the listing along with the negative name, because a cached listing that lacks the name
// would let Lookup report it absent just the same.
void LowlevelMetadataCache::ForgetNegativeEntry(int64_t snapshot, file_id_t parent,
                                                const std::string& name) {
  if (parent == file_id_t(0)) {
    return;
  }
  UpdateIfPresent({snapshot, parent},
                  [&](Entry* entry) { entry->DropListingAndNegativeName(name); });
}

void LowlevelMetadataCache::RemoveLookup(int64_t snapshot, file_id_t parent,
                                         const std::string& name) {
  if (parent == file_id_t(0) || name.empty()) {
    return;
  }
  file_id_t removed_id{0};
  UpdateAndMaybeErase({snapshot, parent},
                      [&](Entry* entry) { return entry->RemoveChild(name, &removed_id); });
  // The former child's link count is not lowered here: the callers (unlink,
  // rename) have just stored the service's attributes after the change,
  // whose count is already right.  Lowering it again would show one link
  // too few (a renamed directory would report a single link).
}

void LowlevelMetadataCache::RemoveDirEntry(int64_t snapshot, file_id_t dir_id,
                                           const std::string& name) {
  if (dir_id == file_id_t(0)) {
    return;
  }
  const int64_t ttl = ttl_ms_.load();
  UpdateIfPresent({snapshot, dir_id}, [&](Entry* entry) { entry->RemoveListedName(name, ttl); });
}

// Turns an existing name to another file id, the same step AbsorbNewSnapshot takes for the parents
// it knows.
void LowlevelMetadataCache::RedirectLookupEntry(int64_t snapshot, file_id_t dir_id,
                                                const std::string& name, file_id_t new_id) {
  if (dir_id == file_id_t(0)) {
    return;
  }
  UpdateIfPresent({snapshot, dir_id}, [&](Entry* entry) { entry->SetChildId(name, new_id); });
}

// --- Versions ---

void LowlevelMetadataCache::AbsorbNewSnapshot(int64_t snapshot, file_id_t old_id,
                                              const pbrpc::Stat& new_stat) {
  if (!IsEnabled() || old_id == file_id_t(0)) {
    return;
  }
  const file_id_t new_id(new_stat.file_id());
  if (new_id == old_id || new_id <= file_id_t(0)) {
    // The id comes from the metadata service.  A link to the file itself
    // (or to no file) would pin the entry and send every read around in a
    // loop: forget the entry instead.
    LOG(ERROR) << "Ignoring new version " << new_id.Get() << " of file " << old_id.Get()
               << " in volume " << volume_uuid_ << ": not a different file id";
    InvalidateEntry(snapshot, old_id);
    return;
  }
  // If file 5 is "f" in directory 2 and its new version is 7, entry 5 is emptied and linked to 7,
  // and "f" in directory 2 then leads to 7. Callers that still hold id 5 arrive at 7 through
  // ResolveLatestVersion. The new attributes themselves are not stored here, and without an entry
  // for the old id nothing changes.
  LinkSet links;
  UpdateIfPresent({snapshot, old_id},
                  [&](Entry* entry) { entry->InvalidateAndLinkNewVersion(&links, new_id); });
  for (const auto& [parent, name] : links) {
    UpdateIfPresent({snapshot, parent}, [&](Entry* entry) { entry->SetChildId(name, new_id); });
  }
}

// Takes back the link AbsorbNewSnapshot set. Cleanups keep a linked entry, so it would not go away
// by age. Only the live tree is meant, as in ResolveLatestKnownVersion.
void LowlevelMetadataCache::ForgetNextVersion(file_id_t file_id) {
  UpdateIfPresent({0, file_id}, [](Entry* entry) { entry->ClearNextVersion(); });
}

// --- Extended attributes and ACLs ---

bool LowlevelMetadataCache::ListXattrs(const std::string& user, int64_t snapshot,
                                       file_id_t file_id, pbrpc::XAttrs* out,
                                       file_id_t* latest) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return false;
  }
  // A miss with *latest set means that a newer version is known but its list is not cached; the
  // caller then asks the service for that version.
  const int64_t ttl = ttl_ms_.load();
  bool hit = false;
  ResolveLatestVersion(
      snapshot, file_id, [&](Entry* entry) { hit = entry->GetXAttrs(user, ttl, out); }, latest);
  return hit;
}

bool LowlevelMetadataCache::GetXAttr(const std::string& user, int64_t snapshot,
                                     file_id_t file_id, const std::string& name,
                                     std::string* value, bool* xattrs_cached,
                                     file_id_t* latest) {
  // *xattrs_cached gets its value before any early return and the return value repeats it, so a
  // disabled cache or an absent entry leaves it false and not undefined.
  CHECK(xattrs_cached != nullptr);
  *xattrs_cached = false;
  if (!IsEnabled()) {
    return false;
  }
  const int64_t ttl = ttl_ms_.load();
  ResolveLatestVersion(
      snapshot, file_id,
      [&](Entry* entry) { *xattrs_cached = entry->GetXAttr(user, name, ttl, value); }, latest);
  return *xattrs_cached;
}

// Creates the entry if needed, as a full list is worth keeping on its own. The setters and the
// removal below touch only an existing entry, since one changed item says nothing about the rest
// of the list.
void LowlevelMetadataCache::UpdateXAttrs(
    const std::string& user, int64_t snapshot, file_id_t file_id,
    const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return;
  }
  CreateOrUpdate({snapshot, file_id}, [&](Entry* entry) { entry->UpdateXAttrs(user, xattrs); });
}

void LowlevelMetadataCache::SetXAttrSingleItem(int64_t snapshot, file_id_t file_id,
                                               const std::string& name, const std::string& value,
                                               int64_t new_ctime_s) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return;
  }
  const int64_t ttl = ttl_ms_.load();
  // The new ctime is passed into the entry together with the item, so no reader sees one without
  // the other.
  UpdateIfPresent({snapshot, file_id}, [&](Entry* entry) {
    entry->SetXAttrSingleItem(name, value, ttl, new_ctime_s);
  });
}

void LowlevelMetadataCache::SetXAttrs(int64_t snapshot, file_id_t file_id,
                                      std::span<const XAttrSetItem> items, int64_t new_ctime_s) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return;
  }
  const int64_t ttl = ttl_ms_.load();
  UpdateIfPresent({snapshot, file_id},
                  [&](Entry* entry) { entry->SetXAttrs(items, ttl, new_ctime_s); });
}

void LowlevelMetadataCache::RemoveXAttr(int64_t snapshot, file_id_t file_id,
                                        const std::string& name, int64_t new_ctime_s) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return;
  }
  const int64_t ttl = ttl_ms_.load();
  UpdateIfPresent({snapshot, file_id},
                  [&](Entry* entry) { entry->RemoveXAttr(name, ttl, new_ctime_s); });
}

bool LowlevelMetadataCache::GetAcl(const std::string& user, int64_t snapshot, file_id_t file_id,
                                   pbrpc::AccessControlList* out, file_id_t* latest) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return false;
  }
  const int64_t ttl = ttl_ms_.load();
  bool hit = false;
  ResolveLatestVersion(
      snapshot, file_id, [&](Entry* entry) { hit = entry->GetAcl(user, ttl, out); }, latest);
  if (hit && !IsValidAcl(*out)) {
    // Stored before the length limit was lowered: the service decides.
    LOG(ERROR) << "checks::IsValid(*acl): ACL is invalid: " << rpc::MessageTextOneLine(*out);
    // The rejected list is already in *out and is cleared, so the caller cannot mistake it for an
    // answer.
    out->Clear();
    return false;
  }
  return hit;
}

// An ACL whose principals do not pass the check is logged and left out of the cache without
// failing the caller, who still has the list. Later reads then go to the service again.
void LowlevelMetadataCache::UpdateAcl(const std::string& user, int64_t snapshot,
                                      file_id_t file_id, const pbrpc::AccessControlList& acl) {
  if (!IsEnabled() || file_id == file_id_t(0)) {
    return;
  }
  if (!IsValidAcl(acl)) {
    LOG(ERROR) << "checks::IsValid(acl): ACL is invalid: " << rpc::MessageTextOneLine(acl);
    return;
  }
  CreateOrUpdate({snapshot, file_id}, [&](Entry* entry) { entry->UpdateAcl(user, acl); });
}

// --- Directory listings ---

bool LowlevelMetadataCache::GetDirEntries(const std::string& user, int64_t snapshot,
                                          file_id_t dir_id, const StatFilter& filter,
                                          const std::string& name_or_empty,
                                          std::string* next_name,
                                          std::optional<DirEntryFillCallback> fill) {
  // False sends the caller to the service. It is returned only before the first call of fill, so
  // an entry already handed out is not listed a second time.
  if (dir_id == file_id_t(0) || !IsEnabled() || disable_dentry_cache.Get()) {
    return false;
  }
  const int64_t ttl = ttl_ms_.load();
  // Holds on to the chunk and the index of the entry to start with. The name that follows the
  // chunk and the time the listing stays valid are taken along under the same lock.
  LowlevelMetadataCacheDirEntries::EntryPointer entry_pointer;
  std::string name_after_chunk;
  int64_t listing_valid_ms = 0;
  bool found = false;
  UpdateIfPresent({snapshot, dir_id}, [&](Entry* entry) {
    found = entry->GetDirEntries(user, ttl, name_or_empty, &entry_pointer, &name_after_chunk,
                                 &listing_valid_ms);
  });
  if (!found || entry_pointer.empty()) {
    return false;
  }
  // The chunk is walked without the directory's stripe lock: a change of
  // the listing replaces chunks and never alters one that a pointer holds.
  const std::vector<CachedDirEntry>& entries = entry_pointer.chunk->entries;
  // Guarantees that the walk below makes at least one step, which the last call of fill relies on.
  CHECK(entry_pointer.index_in_chunk < static_cast<int64_t>(entries.size()))
      << entry_pointer.index_in_chunk;
  const int64_t first = entry_pointer.index_in_chunk;
  const int64_t end = static_cast<int64_t>(entries.size());
  // The batch is judged at one time: one clock read, not one per entry.
  const int64_t now = CacheNowMs();

  if (!fill.has_value()) {
    // A probe (the read-ahead's): the batch can be served when its first
    // stat can, and it reaches the chunk's end.  Walking the whole chunk for
    // each probe would cost as much as serving it.
    if (!GetStatAt(user, "", entries[static_cast<size_t>(first)].snapshot_version,
                   entries[static_cast<size_t>(first)].file_id, nullptr, filter, nullptr, nullptr,
                   now)) {
      metadata_cache_no_stat_for_cached_dentry.Increment();
      return false;
    }
    if (next_name != nullptr) *next_name = name_after_chunk;
    return true;
  }

  // Entries are emitted one behind the walk, so that each carries the name
  // that follows it; two messages take turns, reused from entry to entry.
  pbrpc::DirectoryEntry slots[2];
  pbrpc::DirectoryEntry* pending = nullptr;
  int32_t pending_valid_s = 0;
  const std::string* pending_next = nullptr;
  // With entries a, b and c and the chunk followed by d, step b emits a with next name b, and step
  // c emits b with next name c. After the loop c is emitted with next name d and marked as the
  // last one.
  for (int64_t i = first; i < end; ++i) {
    const CachedDirEntry& cached = entries[static_cast<size_t>(i)];
    // Every field this walk sets is overwritten (the attributes are copied
    // whole), so the message needs no clearing between entries.
    pbrpc::DirectoryEntry& current = slots[(i - first) % 2];
    current.set_name(cached.name);
    current.set_snapshot_version(cached.snapshot_version);
    int32_t valid_s = 0;
    // The attributes are found under each entry's own key, so they may be missing although the
    // listing is still valid.
    if (!GetStatAt(user, "", cached.snapshot_version, cached.file_id, current.mutable_stbuf(),
                   filter, &valid_s, nullptr, now)) {
      metadata_cache_no_stat_for_cached_dentry.Increment();
      // Nothing was emitted yet, so the whole batch can still be left to the service.
      if (i == first) {
        return false;
      }
      // The batch ends here; the caller continues at this name.
      pending_next = &cached.name;
      break;
    }
    if (pending != nullptr) {
      // False from fill ends the walk. The pending entry counts as taken, and the next read starts
      // at the name after it. The seconds are widened before the multiplication, which in 32 bits
      // would overflow above 2,147,483 seconds.
      if (!(*fill)(*pending, listing_valid_ms, int64_t{pending_valid_s} * 1000, false,
                   cached.name)) {
        if (next_name != nullptr) {
          *next_name = cached.name;
        }
        return true;
      }
    }
    pending = &current;
    pending_valid_s = valid_s;
    // A pointer is enough, since the chunk stays held by entry_pointer and name_after_chunk
    // outlives the loop.
    pending_next = i + 1 < end ? &entries[static_cast<size_t>(i + 1)].name : &name_after_chunk;
  }
  // A first entry without attributes has returned above, so an entry is pending here whether the
  // loop ran to its end or stopped early.
  CHECK(pending_next != nullptr);
  (*fill)(*pending, listing_valid_ms, int64_t{pending_valid_s} * 1000, true, *pending_next);
  if (next_name != nullptr) {
    *next_name = *pending_next;
  }
  return true;
}

// Checks the whole answer, decodes its cursor, stores it and only then hands it to fill. The
// checks and the decoding may throw, and as they come first, a refused answer leaves the cache as
// it was.
void LowlevelMetadataCache::UpdateDirEntriesAndFillResult(
    const std::string& user, int64_t snapshot, file_id_t dir_id,
    const std::string& requested_name_or_empty, const pbrpc::ReaddirResponse& response,
    std::optional<DirEntryFillCallback> fill, const StatFilter& filter,
    SteadyTimePoint prefetch_start) {
  CHECK(dir_id != file_id_t(0));
  const int entry_count = response.entries_size();
  // A name no directory can hold (empty, or with a slash) fails the read as
  // a whole, before anything is stored: the layers above take every listed
  // name for one entry of this directory, and a program would take such a
  // name for a path.
  // An entry that names the directory itself or the volume's root would
  // make a directory its own descendant: walks over the cached tree loop.
  for (const pbrpc::DirectoryEntry& listed : response.entries()) {
    const std::string& name = listed.name();
    if (name.empty() || name.find('/') != std::string::npos) {
      throw PosixErrorException("The listing of directory " + std::to_string(dir_id.Get()) + " of volume " +
                                    volume_uuid_ + " names an entry \"" + name + "\" no directory can hold",
                                EIO);
    }
    // Ancestry is judged only for entries of the directory's own snapshot, because the same id in
    // another snapshot is a different key of the cache. An entry that names no snapshot belongs to
    // the directory's.
    const bool own_snapshot = !listed.has_snapshot_version() || listed.snapshot_version() == snapshot;
    if (listed.has_stbuf() && own_snapshot &&
        NamesItsOwnAncestor(dir_id, name, file_id_t(listed.stbuf().file_id()))) {
      LOG(ERROR) << "The listing of directory " << dir_id.Get() << " of volume " << volume_uuid_
                 << " names file " << listed.stbuf().file_id() << " as its entry \"" << name
                 << "\", which would make a directory its own descendant";
      throw PosixErrorException("The listing of directory " + std::to_string(dir_id.Get()) + " of volume " +
                                    volume_uuid_ + " names a directory as its own descendant",
                                EIO);
    }
  }
  // Decoded before anything changes: a cursor the service garbled fails the
  // read as a whole.
  std::string name_after_answer;
  // Decoded only when somebody will read it: the name goes to fill with the last entry, and an
  // answer without entries has none.
  if (fill.has_value() && entry_count > 0) {
    name_after_answer = FromNetworkIterationCursor(response.iteration_cursor()).TakeName();
  }
  // Stays 0 while the cache is disabled, so fill is told that the entries are valid for no time at
  // all.
  int64_t valid_ms = 0;
  if (IsEnabled()) {
    const int64_t ttl = ttl_ms_.load();
    bool dropped = false;
    CreateOrUpdate({snapshot, dir_id}, [&](Entry* entry) {
      dropped = entry->UpdateDirEntries(user, requested_name_or_empty, response, ttl,
                                        prefetch_start);
    });
    // The entry may turn the listing down. In that case no attributes are stored from the answer
    // either, and fill is not called.
    if (dropped) {
      return;
    }
    StoreOptions options;
    options.skip_xattrs = filter.exclude_xattrs;
    options.skip_acl = filter.exclude_acl;
    options.prefetch_start = prefetch_start;
    // Keeps one huge directory from storing more attributes than the cache is meant to hold. With
    // a maximum of 100,000 and 150,000 entries, the last 50,000 still reach fill but their
    // attributes are not cached.
    const int64_t stored = std::min<int64_t>(entry_count, max_entries_);
    for (int i = 0; i < stored; ++i) {
      const pbrpc::DirectoryEntry& listed = response.entries(i);
      // Such an entry is part of the stored listing by name only; serving it later needs
      // attributes from elsewhere.
      if (!listed.has_stbuf()) {
        continue;
      }
      const int64_t listed_snapshot =
          listed.has_snapshot_version() ? listed.snapshot_version() : snapshot;
      if (listed.name() == ".") {
        // The directory's own attributes; its listing was stored just now
        // and must not be dropped for the mtime it was read at.
        StoreOptions own = options;
        own.keep_listing = true;
        StoreStatAndLink(user, "", listed_snapshot, dir_id, file_id_t(0), "", listed.stbuf(), own);
      } else {
        // An entry ".." also comes this way: its attributes are stored, but StoreStatAndLink makes
        // no link for it, as it is not a child of this directory.
        StoreStatAndLink(user, "", listed_snapshot, file_id_t(listed.stbuf().file_id()), dir_id,
                         listed.name(), listed.stbuf(), options);
      }
    }
    valid_ms = ttl;
  }
  if (!fill.has_value()) {
    return;
  }
  for (int i = 0; i < entry_count; ++i) {
    const bool is_last = i + 1 == entry_count;
    // Each entry carries the name that follows it, and the last one the name from the cursor. That
    // name is empty when the answer reached the end of the directory.
    const std::string& next = is_last ? name_after_answer : response.entries(i + 1).name();
    if (!(*fill)(response.entries(i), valid_ms, valid_ms, is_last, next)) {
      return;
    }
  }
}

}  // namespace velmora
