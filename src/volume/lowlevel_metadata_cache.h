#pragma once

// LowlevelMetadataCache: the metadata of one volume as this client last saw
// it, consulted by the inode operations before they ask the metadata
// service and updated from every answer they get.  One LowlevelStatCacheEntry
// per file or directory, keyed by (snapshot version, file id), in a
// lock-striped table; beside it the volume's statfs record, the lifetimes of
// positive and negative data, and the tenant hints under which attributes
// were stored.
//
// Every operation turns into one or a few calls on entries, each made under
// the lock of the entry's stripe; an operation never holds two stripe locks,
// and operations made of several such calls are not atomic as a whole (the
// entries themselves drop prefetch results that predate a local change).  A
// hit is one stripe lock and one copy of the cached data; nothing is
// allocated beyond what the copy needs.
//
// Gates: an operation on file id 0, or on a disabled cache (size limit or
// lifetime not positive, see IsEnabled), does nothing, and a read answers
// with a miss, unless its comment says otherwise.  A miss is never an error:
// the caller asks the metadata service.
//
// Size: a periodic pass ("LowlevelMetadataCache::PerformPeriodicCleanup",
// every 10 s on the default timer) removes expired entries and, when the
// table holds more than max_size() entries, forces out rarely used and old
// ones.  Between two passes the table may grow beyond max_size(), but never
// by creations past twice max_size(): at that size an operation that would
// create an entry skips it (existing entries are still updated), so that a
// listing of a huge directory cannot fill memory before the next pass.
//
// Thread safety: every operation may run on any thread, concurrently with
// any other.  The lifetimes are single atomic words; the statfs record has
// its own mutex, the tenant-hint set its own reader-writer lock, and neither
// is held while a stripe lock is taken.  Callbacks handed to an operation
// run without any lock of the cache held, except the function of
// ResolveLatestVersion, which runs on the entry under its stripe lock.
//
// Lifetime: the owner (the volume's inode operations) destroys the cache
// only after it has stopped calling it; the destructor cancels the cleanup
// timer and waits for a pass in progress.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "base/thread_annotations.h"
#include "base/types.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace velmora::pbrpc {
class AccessControlList;
class DirectoryEntry;
class FileMetadataCacheConfiguration;
class OSDWriteResponse;
class ReaddirResponse;
class Stat;
class XAttr;
class XAttrs;
}  // namespace velmora::pbrpc

namespace velmora::dir {
class StatVolumeResponse_StatRecord;
}  // namespace velmora::dir

namespace velmora {

class RegisteredTimer;

// The entry count for the `metadata-cache-size` option: an option of 0 or
// more as it is (0 disables the cache); otherwise by the usable memory
// (GetMemoryLimitBytes): below 4 GiB 100,000, below 8 GiB 200,000, below
// 16 GiB 500,000, else 1,000,000.  The first automatic choice of the process
// is logged.
int64_t ComputeMetadataCacheSize(int64_t size_option);
// The same for a given usable memory in bytes.
int64_t ComputeMetadataCacheSize(int64_t size_option, int64_t memory_bytes);

// The cached path of a file: its names from the top ancestor down to the
// file, and whether the top is a directory without parent (the root).
struct CachedPath {
  std::vector<std::string> components;
  bool complete = false;
};

// Receives one directory entry of a readdir batch, in name order: the
// entry, the listing's and the attributes' remaining validity (ms), whether
// it is the batch's last, and the name at which a following readdir
// continues (empty: the end of the directory).  Returns false when no more
// entries are wanted.
using DirEntryFillCallback =
    FunctionRef<bool(const pbrpc::DirectoryEntry& entry, int64_t listing_valid_ms,
                     int64_t attr_valid_ms, bool is_last, const std::string& next_name)>;

// The table's key hash.  Files listed together usually have neighbouring ids
// (the metadata service numbers new files in turn), so each run of eight
// ids shares one cache line of buckets, in a random place: a walk over a
// listing then misses the bucket array once per eight files instead of once
// per file.  Within a run the order is mixed too, so that ids that share
// their low bits (a stride of eight) still spread over the line.
struct LowlevelMetadataCacheKeyHash {
  uint64_t operator()(const std::pair<int64_t, file_id_t>& key) const {
    const uint64_t id = static_cast<uint64_t>(key.second.Get());
    const uint64_t run = Mix((static_cast<uint64_t>(key.first) * 0x9E3779B97F4A7C15ULL) ^
                             (id >> 3));
    return (run << 3) | ((id ^ run) & 7);
  }
  // The finaliser of a 64-bit Murmur hash: every input bit moves every
  // output bit.
  static uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
};

class LowlevelMetadataCache {
 public:
  using Key = std::pair<int64_t, file_id_t>;
  using Entry = LowlevelStatCacheEntry;
  using StatFilter = LowlevelStatCacheEntry::StatFilter;
  using LinkSet = LowlevelStatCacheEntry::LinkSet;
  using SteadyTimePoint = LowlevelStatCacheEntry::SteadyTimePoint;
  using StatRecord = dir::StatVolumeResponse_StatRecord;

  static constexpr int64_t kDefaultSizeOption = 1'000'000;
  static constexpr int64_t kDefaultTtlMs = 10'000;
  static constexpr int64_t kCleanupIntervalMs = 10'000;
  // The table's first bucket count: its first doubling comes late.
  static constexpr int64_t kTableSize = 65'536;

  // How a stat is stored (StoreStatAndLink, StoreStat).
  struct StoreOptions {
    // Withdraw every other user's view of the entry's parts.
    bool reset_other_users = false;
    // The pbrpc::Setattrs mask of this client's own change that produced the
    // stat; 0 for a stat merely fetched.
    uint32_t setattrs = 0;
    // Keep a directory's listing even when its mtime grew.
    bool keep_listing = false;
    // The stat carries no (current) extended attributes, or no ACL.
    bool skip_xattrs = false;
    bool skip_acl = false;
    // The start of the prefetch that fetched the stat; the epoch when none.
    SteadyTimePoint prefetch_start{};
  };

  // What an open did (UpdateAfterFileOpen).
  struct OpenUpdate {
    // The open created the file.
    bool created = false;
    // The readdir chunk size, for the parent's listing.
    int64_t max_chunk_entries = 1024;
    bool keep_listing = false;
    bool skip_xattrs = false;
    bool skip_acl = false;
  };

  // `size_option` as ComputeMetadataCacheSize takes it; `ttl_ms` is the
  // lifetime of positive data until the volume configuration sets one.
  // Schedules the cleanup timer on the default timer.
  LowlevelMetadataCache(std::string volume_uuid, int64_t size_option = kDefaultSizeOption,
                        int64_t ttl_ms = kDefaultTtlMs);
  virtual ~LowlevelMetadataCache();
  LowlevelMetadataCache(const LowlevelMetadataCache&) = delete;
  LowlevelMetadataCache& operator=(const LowlevelMetadataCache&) = delete;

  // --- Size, lifetimes, configuration, cleanup ---

  bool IsEnabled() const { return max_entries_ > 0 && ttl_ms_.load() > 0; }
  int64_t size() const { return table_.Size(); }
  int64_t max_size() const { return max_entries_; }
  int64_t ttl_ms() const { return ttl_ms_.load(); }
  int64_t negative_ttl_ms() const { return negative_ttl_ms_.load(); }
  // The lifetimes in whole seconds, as the kernel's validities.
  int64_t ttl_s() const { return ttl_ms() / 1000; }
  int64_t negative_ttl_s() const { return negative_ttl_ms() / 1000; }
  bool write_back_enabled() const { return write_back_enabled_.load(); }
  const std::string& volume_uuid() const { return volume_uuid_; }

  // Takes the fields present in the volume configuration; entries keep
  // their times and are judged by the new lifetimes from then on.  A
  // configuration that disables the cache (a lifetime of 0) empties it, so
  // that enabling it again serves nothing from before.
  void ApplyConfiguration(const pbrpc::FileMetadataCacheConfiguration& config);

  // One pass of the cleanup timer (it reschedules itself after the pass):
  // removes expired entries, ages the others, and runs ForceEvict when the
  // table holds more than max_size() entries.
  void PerformPeriodicCleanup();
  // Removes entries until about 99 % of max_size() remain, rarely used and
  // old ones first; entries pinned to a newer version always stay.
  void ForceEvict();

  // --- Lookups and attributes ---

  // The attributes of `name` in directory `parent` for `user`.  Throws
  // PosixErrorException ENOENT when the directory is known not to hold the
  // name.  Names of one or two characters, and names whose second-to-last
  // character is the file-version delimiter, are never answered negatively
  // from a listing.
  bool Lookup(const std::string& user, const std::string& tenant_hint, int64_t snapshot,
              file_id_t parent, const std::string& name, pbrpc::Stat* out,
              const StatFilter& filter, int32_t* attr_valid_s);
  // The attributes of the newest known version of the file.  `latest` (may
  // be null) receives the newest file id reached when the file has newer
  // versions: on a miss the caller asks the service for that one.
  bool GetStat(const std::string& user, const std::string& tenant_hint, int64_t snapshot,
               file_id_t file_id, pbrpc::Stat* out, const StatFilter& filter,
               int32_t* attr_valid_s, file_id_t* latest);
  // Whether `user` was granted `access_flags` (pbrpc::ACCESS_FLAGS) lately.
  bool CheckCachedAccess(int64_t snapshot, file_id_t file_id, const std::string& user,
                         uint32_t access_flags);
  // The (parent, name) pairs under which the file was seen.
  LinkSet GetParentLinks(int64_t snapshot, file_id_t file_id);
  // Not gated: walks whatever is cached, from the file up.
  CachedPath GetCachedPath(int64_t snapshot, file_id_t file_id);
  // Runs `fn` on the entry of the newest version of (snapshot, file_id) that
  // the cache knows, under its stripe lock; `latest` receives the file id of
  // each newer version passed.  Nothing runs when an entry of the chain is
  // missing.  Not gated.
  void ResolveLatestVersion(int64_t snapshot, file_id_t file_id, FunctionRef<void(Entry*)> fn,
                            file_id_t* latest);
  // The newest known version's file id of a live (snapshot 0) file; the file
  // id itself for other snapshots or when none is known.  Not gated.
  file_id_t ResolveLatestKnownVersion(int64_t snapshot, file_id_t file_id);
  // The volume's statfs record while it is younger than the lifetime.  Not
  // gated.
  bool GetCachedStatFs(StatRecord* out);

  // --- Updates ---

  // Stores attributes fetched for `user` (under `tenant_hint`), and when
  // `parent` is not 0 and `name` a regular name, the parent's child link.
  // A stat without posix_attrs stores nothing.
  void StoreStatAndLink(const std::string& user, const std::string& tenant_hint, int64_t snapshot,
                        file_id_t file_id, file_id_t parent, const std::string& name,
                        const pbrpc::Stat& stat, const StoreOptions& options);
  virtual void StoreStat(const std::string& user, const std::string& tenant_hint,
                         int64_t snapshot, file_id_t file_id, const pbrpc::Stat& stat,
                         const StoreOptions& options);
  // A name this client created in `parent` (symlink, special file, link,
  // rename target, mkdir): joins the parent's fresh listing, and the new
  // object's attributes are stored.
  void AddCreatedEntry(const std::string& user, int64_t snapshot, file_id_t parent,
                       const std::string& name, const pbrpc::Stat& stat,
                       int64_t max_chunk_entries);
  // A directory this client made: when the parent's attributes are cached
  // for `user`, it starts with the complete listing "..", ".".
  void InitializeNewDirectory(const std::string& user, int64_t snapshot, file_id_t parent,
                              file_id_t new_id, const pbrpc::Stat& new_stat, bool signed_order);
  // Stores the attributes an open returned; a created file also joins the
  // parent's listing and moves its times, and `lookup_path` (required then)
  // receives the parent's cached path (or nothing) followed by "/" and the
  // name.  Returns the file's cached name (`name` when the cache is
  // disabled, "<not cached>" when none is known).
  virtual std::string UpdateAfterFileOpen(const std::string& user, int64_t snapshot,
                                          file_id_t file_id, file_id_t parent,
                                          const std::string& name, const pbrpc::Stat& stat,
                                          const OpenUpdate& open, std::string* lookup_path);
  // The size state of a write the file layer completed at `write_time_ns`;
  // a response without size or truncate epoch is ignored.
  void UpdateStatFromOSDWriteResponse(int64_t snapshot, file_id_t file_id,
                                      const pbrpc::OSDWriteResponse& response,
                                      int64_t write_time_ns);
  // The metadata service granted `user` the access `access_flags`.
  void RecordAccess(int64_t snapshot, file_id_t file_id, const std::string& user,
                    uint32_t access_flags);
  // The metadata service answered ENOENT for `name` in `parent`.
  void AddNegativeLookup(const std::string& user, int64_t snapshot, file_id_t parent,
                         const std::string& name);
  // Not gated.
  void UpdateCachedStatFs(const StatRecord& record);
  // After a namespace change this client made (symlink, special file, link,
  // unlink, rename, mkdir, rmdir): raises the times in `mask`
  // (pbrpc::Setattrs) of the cached file to the service's `time_s`; a time
  // never moves back.  A file that is not cached stays so.
  void UpdateTimes(int64_t snapshot, file_id_t file_id, int64_t time_s, uint32_t mask);

  // --- Invalidation and removal ---

  // Forgets every part of the file's entry (its links stay).  Not gated.
  virtual void InvalidateEntry(int64_t snapshot, file_id_t file_id);
  // Forgets only the file's attributes (a directory keeps its listing): for
  // a change whose effect on them the answer does not say, such as the
  // link count of a directory that gained or lost a subdirectory.  Not
  // gated.
  void ExpireStat(int64_t snapshot, file_id_t file_id);
  // A subdirectory this client made in `dir`: its cached link count (when
  // the service counts subdirectories) rises by one.  Not gated.
  void CountNewSubdirectory(int64_t snapshot, file_id_t dir);
  // InvalidateEntry, and the parents forget the file's names.  Not gated.
  virtual void InvalidateAndRemoveLinks(int64_t snapshot, file_id_t file_id);
  // An open that expected to create `name` found it: the parent's listing
  // and its negative entry for the name go.
  virtual void ForgetNegativeEntry(int64_t snapshot, file_id_t parent, const std::string& name);
  // `name` left `parent` (unlink, rename source).  The former child's
  // attributes are left as the caller stored them after the change.
  void RemoveLookup(int64_t snapshot, file_id_t parent, const std::string& name);
  // Takes `name` out of the directory's fresh listing.  Not gated.
  void RemoveDirEntry(int64_t snapshot, file_id_t dir_id, const std::string& name);
  // The directory's child `name` is now `new_id` (when it was known).  Not
  // gated.
  void RedirectLookupEntry(int64_t snapshot, file_id_t dir_id, const std::string& name,
                           file_id_t new_id);

  // --- Versions ---

  // The file `old_id` has a new version, described by `new_stat`: the old
  // entry forgets its data and points to the new one (which pins it), and
  // parents that know the file's names map them to the new version.
  void AbsorbNewSnapshot(int64_t snapshot, file_id_t old_id, const pbrpc::Stat& new_stat);
  // The old version (0, file_id) is no longer needed: unpins it.  Not gated.
  void ForgetNextVersion(file_id_t file_id);

  // --- Extended attributes and ACLs ---

  bool ListXattrs(const std::string& user, int64_t snapshot, file_id_t file_id,
                  pbrpc::XAttrs* out, file_id_t* latest);
  // Whether the attribute list of the file is cached for `user`, in
  // `*xattrs_cached` (required) and as result; then `value` holds the value
  // of `name`, or is untouched when the file has no such attribute.  Gated
  // by IsEnabled only.
  bool GetXAttr(const std::string& user, int64_t snapshot, file_id_t file_id,
                const std::string& name, std::string* value, bool* xattrs_cached,
                file_id_t* latest);
  void UpdateXAttrs(const std::string& user, int64_t snapshot, file_id_t file_id,
                    const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs);
  // Write-through of changes the metadata service confirmed with
  // `new_ctime_s` (0: none); a missing or stale list is left alone.
  void SetXAttrSingleItem(int64_t snapshot, file_id_t file_id, const std::string& name,
                          const std::string& value, int64_t new_ctime_s);
  void SetXAttrs(int64_t snapshot, file_id_t file_id, std::span<const XAttrSetItem> items,
                 int64_t new_ctime_s);
  void RemoveXAttr(int64_t snapshot, file_id_t file_id, const std::string& name,
                   int64_t new_ctime_s);
  // Only ACLs whose principals pass the length check are stored or served;
  // another is reported and treated as absent.
  bool GetAcl(const std::string& user, int64_t snapshot, file_id_t file_id,
              pbrpc::AccessControlList* out, file_id_t* latest);
  void UpdateAcl(const std::string& user, int64_t snapshot, file_id_t file_id,
                 const pbrpc::AccessControlList& acl);

  // --- Directory listings ---

  // Serves one readdir batch of `user` at `name_or_empty` from the cached
  // listing, the attributes of each entry from the cached stats: `fill`
  // receives the entries up to the end of the position's chunk (it may stop
  // earlier), `next_name` (may be null) the place to continue.  A batch ends
  // before the first entry whose attributes are not cached; a miss when that
  // is the first.  Without `fill` it is a probe: it tells whether the batch
  // could be served (its first entry's attributes are cached) and gives the
  // end of the position's chunk as the next name, without walking the
  // chunk.  The callback runs without any lock of the cache held.
  bool GetDirEntries(const std::string& user, int64_t snapshot, file_id_t dir_id,
                     const StatFilter& filter, const std::string& name_or_empty,
                     std::string* next_name, std::optional<DirEntryFillCallback> fill);
  // Merges a readdir answer for a request at `requested_name_or_empty` into
  // the directory's listing and the listed files' attributes, then hands
  // the answer's entries to `fill` (also when the cache is disabled, with
  // validities 0).  A prefetch (non-zero `prefetch_start`) older than a
  // local change of the directory stores nothing and fills nothing.  Throws
  // PosixErrorException EIO, before anything changes, for an undecodable
  // iteration cursor.
  void UpdateDirEntriesAndFillResult(const std::string& user, int64_t snapshot, file_id_t dir_id,
                                     const std::string& requested_name_or_empty,
                                     const pbrpc::ReaddirResponse& response,
                                     std::optional<DirEntryFillCallback> fill,
                                     const StatFilter& filter, SteadyTimePoint prefetch_start);

  // --- For status pages and tests ---

  // Runs `fn` on the entry under its stripe lock; false when it is absent.
  bool InspectEntry(int64_t snapshot, file_id_t file_id,
                    FunctionRef<void(const Entry&)> fn);

 private:
  // Whether creations are suspended until the next cleanup pass.
  bool AtCreationCap() const;
  // Runs `fn` on the entry, creating it unless the table is at its creation
  // cap; returns whether `fn` ran.
  bool CreateOrUpdate(const Key& key, FunctionRef<void(Entry*)> fn);
  bool UpdateIfPresent(const Key& key, FunctionRef<void(Entry*)> fn);
  // Runs `fn` on the entry and erases it when `fn` answers true.
  void UpdateAndMaybeErase(const Key& key, FunctionRef<bool(Entry*)> fn);
  // GetStat, with freshness judged at `now_ms`.
  bool GetStatAt(const std::string& user, const std::string& tenant_hint, int64_t snapshot,
                 file_id_t file_id, pbrpc::Stat* out, const StatFilter& filter,
                 int32_t* attr_valid_s, file_id_t* latest, int64_t now_ms);
  // Whether stats stored under a non-empty `tenant_hint` may be served.
  bool KnowsTenantHint(const std::string& tenant_hint);
  // Erases what ShouldEvict picks with these parameters; returns the count.
  int64_t EvictionPass(uint32_t min_use_count, int64_t cutoff_ms, int64_t now_ms);

  const int64_t max_entries_;
  const std::string volume_uuid_;
  std::shared_ptr<RegisteredTimer> cleanup_timer_;
  ConcurrentHashmap<Key, Entry, LowlevelMetadataCacheKeyHash> table_;

  ReaderWriterMutex tenant_hints_mutex_;
  std::unordered_set<std::string> tenant_hints_ GUARDED_BY(tenant_hints_mutex_);

  Mutex statfs_mutex_;
  std::unique_ptr<StatRecord> statfs_record_ GUARDED_BY(statfs_mutex_);
  // System coarse ms of the last store; 0 = never.
  int64_t statfs_time_ms_ GUARDED_BY(statfs_mutex_) = 0;

  std::atomic<int64_t> ttl_ms_;
  std::atomic<int64_t> negative_ttl_ms_{10'000};
  // Stored and logged; no operation of the cache reads it.
  std::atomic<bool> write_back_enabled_{false};
};

}  // namespace velmora
