#pragma once

// LowlevelStatCacheEntry: everything the client knows of one file or
// directory of a volume, the value of the per-volume metadata cache.  It
// holds the attributes, extended attributes and ACL in one Stat, each part
// with its time of storage; the names under which the file was seen and its
// path; for a directory the children it resolved, the names known absent and
// the cached listing; per user, which parts were fetched with that user's
// credentials and which access checks the user passed; the last write
// response of an open file; a newer-version link; a use count for eviction;
// and the ctime this client knows, to notice changes made by other hosts.
//
// Freshness: a part is fresh while its time of storage is set (not negative)
// and time + ttl_ms is not earlier than now (equality counts as fresh).
// "now" is the coarse realtime clock in ms (GetSystemCoarseTimeMs); the last
// local change and the start of a prefetch are points of the coarse steady
// clock.  A prefetch result whose request started at or before the last
// local change is dropped (and counted): it may predate that change.
//
// A part fetched for one user is shown only to users whose flags carry its
// bit; storing attributes may withdraw the bits of the other users.
//
// Thread safety: none of its own.  The cache calls every member while it
// holds the lock of the entry's stripe (one entry is never used by two
// threads at once), and no member takes a lock, apart from the refusal of a
// stat without system attributes (a leaf lock, once per volume).  Metric
// updates happen under the stripe lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/types.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "time/clock.h"
#include "volume/lowlevel_metadata_cache_child_ids.h"
#include "volume/lowlevel_metadata_cache_dir_entries.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace velmora::pbrpc {
class AccessControlList;
class OSDWriteResponse;
class ReaddirResponse;
class Stat;
class XAttr;
class XAttrs;
}  // namespace velmora::pbrpc

namespace velmora {

// One change of a batch of extended attributes.  The value bytes belong to
// the caller and are read only during the call that receives the item.
struct XAttrSetItem {
  std::string name;
  // Null: the item removes the attribute.
  const char* value = nullptr;
  size_t size = 0;
  // pbrpc::XATTR_FLAGS (create, replace); the metadata service decides on
  // them, the cache ignores them.
  int32_t flags = 0;
};

class LowlevelStatCacheEntry {
 public:
  using SteadyTimePoint = Clock::steady_coarse_clock::time_point;
  // (parent directory, name) under which the file was seen.
  using Link = std::pair<file_id_t, std::string>;
  using LinkSet = std::unordered_set<Link, velmora::hash<Link>>;

  // Bits of the per-user flags: the parts fetched with that user's
  // credentials.
  static constexpr uint8_t kUserNames = 1;  // lookups and listing of this directory
  static constexpr uint8_t kUserAttributes = 2;
  static constexpr uint8_t kUserXattrs = 4;
  static constexpr uint8_t kUserAcl = 8;

  // The results of access checks that the metadata service granted a user:
  // ms times, 0 = never.
  struct AccessGrantTimes {
    int64_t any = 0;  // F_OK
    int64_t execute = 0;
    int64_t write = 0;
    int64_t read = 0;
    int64_t remove = 0;
  };

  // How a stat is stored (UpdateStat).
  struct StatUpdate {
    // The directory the file was found in and the directory's path; 0 and
    // empty when not known.
    file_id_t parent_id{0};
    std::string parent_path;
    // The user's flags and access grants stay; every other user's are
    // withdrawn.
    bool reset_other_users = false;
    // The pbrpc::Setattrs mask of this client's own change that produced the
    // stat; 0 for a stat merely fetched.
    uint32_t setattrs = 0;
    // Keep the listing even when a directory's mtime grew.
    bool keep_listing = false;
    bool skip_xattrs = false;
    bool skip_acl = false;
    // The start of the prefetch that fetched the stat; the epoch when none.
    SteadyTimePoint prefetch_start{};
  };

  // The parts a caller does not want (GetStatCopy).
  struct StatFilter {
    bool exclude_posix_attrs = false;
    bool exclude_xattrs = false;
    bool exclude_acl = false;
  };

  LowlevelStatCacheEntry();
  ~LowlevelStatCacheEntry();
  LowlevelStatCacheEntry(LowlevelStatCacheEntry&&) noexcept;
  LowlevelStatCacheEntry& operator=(LowlevelStatCacheEntry&&) noexcept;
  LowlevelStatCacheEntry(const LowlevelStatCacheEntry&) = delete;
  LowlevelStatCacheEntry& operator=(const LowlevelStatCacheEntry&) = delete;

  // --- Attributes and links ---

  // Stores a stat that a lookup, create, link, listing or open fetched for
  // `user` under `name` (empty when not known).  A stat without
  // system_attrs is refused: nothing changes, and the first refusal of each
  // volume is logged.  "." and ".." name another file's place, not this
  // file's: they record no link, name or path.  `out_name` receives the
  // stored name and `out_path` the path when one is known (both may be
  // null).
  void UpdateStat(const std::string& volume_uuid, const std::string& user,
                  const std::string& name, const pbrpc::Stat& stat, const StatUpdate& update,
                  std::string* out_path, std::string* out_name);

  // Copies the cached stat for `user` into `out` when every part not
  // filtered out was fetched for the user and is fresh, and no other host
  // changed the file meanwhile; the parts filtered out are absent from the
  // copy.  The size this client knows of an open file is merged into the
  // attributes (ValidateAndMergeStat).  `attr_valid_s` (may be null)
  // receives the attributes' remaining lifetime in whole seconds, truncated.
  // Returns whether it copied.
  bool GetStatCopy(const std::string& user, const std::string& volume_uuid, int64_t ttl_ms,
                   pbrpc::Stat* out, const StatFilter& filter, int32_t* attr_valid_s);
  // The same, judged at `now_ms` (a caller that copies many entries in a
  // row reads the clock once).  A null `out` only asks whether the stat
  // could be copied.
  bool GetStatCopyAt(const std::string& user, const std::string& volume_uuid, int64_t ttl_ms,
                     int64_t now_ms, pbrpc::Stat* out, const StatFilter& filter,
                     int32_t* attr_valid_s);

  // `links` (required) receives a copy of the links.
  void GetLinks(LinkSet* links) const;

  // Raises the times named by `mask` (pbrpc::Setattrs) to `time_s` after a
  // namespace change this client made; the attributes keep their lifetime.
  void UpdateTimes(int64_t time_s, uint32_t mask);

  // Records the last write of an open file: its size state is merged into
  // later copies, and fresh attributes take its time as mtime and ctime
  // without a longer life.
  void UpdateFromWriteResponse(const pbrpc::OSDWriteResponse& response, int64_t time_ns,
                               int64_t ttl_ms);

  // Forgets every part, flag and grant; links, name, path, the stat object,
  // the last write, the use count and the newer-version link stay.
  // `links_out` (may be null) receives a copy of the links.
  void Invalidate(LinkSet* links_out);
  // Forgets the attributes alone: the next read of them asks the service,
  // while the listing, children, attribute list and ACL stay.
  void ExpireStat();
  // Invalidate, and pin the entry to a newer version of the file.
  void InvalidateAndLinkNewVersion(LinkSet* links_out, file_id_t newer);
  void ClearNextVersion();
  // The newer version's file id, -1 when none.
  file_id_t GetNextVersion() const { return next_version_.id(); }

  // One (parent, name) of the file: the link seen last, or (0, the stored
  // name) for a file other than the root without links, else (0, "").
  void GetParentLink(file_id_t* parent, std::string* name) const;

  // Whether the cached ctime lies within ttl_ms of now and is newer than any
  // ctime this client set or accepted: another host changed the file.
  bool CtimeChangedRemotely(int64_t now_ms, int64_t ttl_ms) const;

  // Whether the cache should remove the entry: it is never removed while
  // pinned to a newer version; it is removed when every part has expired,
  // or when it is older than `cutoff_ms` and was used fewer than
  // `min_use_count` times.  A kept entry's use count is capped at 500 and
  // lowered by 10.
  bool ShouldEvict(uint32_t min_use_count, int64_t cutoff_ms, int64_t now_ms, int64_t ttl_ms,
                   int64_t negative_ttl_ms);

  // --- Extended attributes and ACL ---
  //
  // Each part is the complete list (or ACL) the metadata service returned,
  // fresh for ttl_ms from its time of storage and shown only to the users
  // for whom it was fetched.  Reads count as uses.

  // Copies the attribute list into `out` when it is fresh for `user`.
  bool GetXAttrs(const std::string& user, int64_t ttl_ms, pbrpc::XAttrs* out);
  // Copies the ACL into `out` when it is fresh for `user`.
  bool GetAcl(const std::string& user, int64_t ttl_ms, pbrpc::AccessControlList* out);
  // Whether the attribute list is fresh for `user`; then `value` receives
  // the value of the first attribute called `name`, and stays untouched when
  // the list has none (the attribute does not exist).
  bool GetXAttr(const std::string& user, const std::string& name, int64_t ttl_ms,
                std::string* value);
  // Replaces the attribute list (or the ACL) by one fetched for `user`.  An
  // entry without a stat gets one holding only that part, which answers no
  // attribute read.
  void UpdateXAttrs(const std::string& user,
                    const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs);
  void UpdateAcl(const std::string& user, const pbrpc::AccessControlList& acl);

  // Write-through of a change this client made at the metadata service; a
  // missing or stale attribute list is left alone (the next fetch brings
  // the service's state).  `new_ctime_s` is the ctime the service reported
  // (0: none); it moves the fresh attributes' ctime when the change added
  // or removed a name.
  void SetXAttrSingleItem(const std::string& name, const std::string& value, int64_t ttl_ms,
                          int64_t new_ctime_s);
  void SetXAttrs(std::span<const XAttrSetItem> items, int64_t ttl_ms, int64_t new_ctime_s);
  void RemoveXAttr(const std::string& name, int64_t ttl_ms, int64_t new_ctime_s);

  // --- Directory side (this entry is the directory's) ---

  // Answers a lookup of `name` in this directory for `user`:
  //   - a child this directory resolved: `child_out`, within `ttl_ms` of
  //     the last answer that named it (the child's entry then decides
  //     about the freshness of its attributes);
  //   - a name recorded absent within negative_ttl_ms: throws
  //     PosixErrorException(ENOENT, "cached result");
  //   - a fresh listing: `child_out` and `snapshot_out` of the listed name,
  //     or `known_absent` when the complete listing lacks it (and the
  //     listing is younger than negative_ttl_ms).
  // Otherwise, and for a user without the names flag, the outputs stay.
  void LookupChild(const std::string& user, const std::string& name, int64_t ttl_ms,
                   int64_t negative_ttl_ms, int64_t* snapshot_out, file_id_t* child_out,
                   bool* known_absent);

  void AddNegativeName(const std::string& user, const std::string& name);

  // Records a child this directory resolved (a prefetch result older than
  // the last local change is dropped).  About 100 children are kept.
  void AddLink(const std::string& user, const std::string& name, file_id_t child,
               std::string* out_path, SteadyTimePoint prefetch_start);

  // Changes the id of a recorded child; an unknown name is not added.
  void SetChildId(const std::string& name, file_id_t id);

  void DropListingAndNegativeName(const std::string& name);
  // Takes `name` out of a fresh listing.
  void RemoveListedName(const std::string& name, int64_t ttl_ms);

  // Forgets the child `name` (its id goes to `removed_id` when it was
  // recorded) and takes it out of the listing.  Returns whether the entry
  // holds nothing else of value (no part ever stored, no child): the cache
  // then erases it.
  bool RemoveChild(const std::string& name, file_id_t* removed_id);
  // Forgets the child `name`; returns whether no child and no path remain.
  bool ForgetChild(const std::string& name);
  // Lowers the link count of the cached attributes; returns whether it
  // reached 0 (a count that is not positive counts as reaching it).
  bool DecrementLinkCount();
  // Raises the link count of a directory's cached attributes by one for a
  // subdirectory this client made.  Only a count of 2 or more is raised: a
  // service that shows directories with one link does not count their
  // subdirectories, and tools take that to mean "unknown".
  void CountNewSubdirectory();

  // Whether `user` was granted every access in `mask` (pbrpc::ACCESS_FLAGS;
  // 0 is F_OK) within ttl_ms.
  bool CheckAccess(const std::string& user, int64_t ttl_ms, uint32_t mask) const;
  void RecordAccessGrant(const std::string& user, uint32_t mask);

  // The complete listing of a directory this client just made: ".." and
  // ".".  A listing that a concurrent read of the directory already filled
  // is kept.
  void InitializeDirEntriesEmpty(const std::string& user, const pbrpc::Stat& parent_stat,
                                 const pbrpc::Stat& dir_stat, bool signed_order);

  // Merges a readdir answer for a request that started at `requested` (empty:
  // the beginning).  A continuation extends a fresh listing; anything else
  // starts a new one, whose age counts from this answer.  Returns true when
  // the answer came from a prefetch older than the last local change and
  // was dropped.  Throws PosixErrorException EIO for an undecodable cursor.
  bool UpdateDirEntries(const std::string& user, const std::string& requested,
                        const pbrpc::ReaddirResponse& response, int64_t ttl_ms,
                        SteadyTimePoint prefetch_start);

  // The listing's position at or after `name` for `user`: `output` (must be
  // empty) receives it, `next_name` the name after its chunk and
  // `remaining_ms` the listing's remaining lifetime.  Returns whether it
  // found one; the outputs stay otherwise.
  bool GetDirEntries(const std::string& user, int64_t ttl_ms, const std::string& name,
                     LowlevelMetadataCacheDirEntries::EntryPointer* output,
                     std::string* next_name, int64_t* remaining_ms);

  // Adds a child this client created (`name` must not be empty) to the
  // recorded children and to a fresh listing.
  void AddDirEntry(const std::string& user, const std::string& name,
                   const pbrpc::Stat& child_stat, int64_t ttl_ms, int64_t max_chunk_entries);
  // AddDirEntry, then UpdateTimes; `out_path` (may be null) receives the path.
  void AddDirEntryAndUpdateTimes(const std::string& user, const std::string& name,
                                 const pbrpc::Stat& child_stat, int64_t ttl_ms, int64_t time_s,
                                 uint32_t mask, int64_t max_chunk_entries, std::string* out_path);

  void DropDirEntries();

  // --- Read-only views, for the cache's status and tests ---
  uint32_t use_count() const { return use_count_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  bool has_stat() const { return has_stat_; }
  bool dir_entries_complete() const { return dir_entries_complete_; }
  const LowlevelMetadataCacheDirEntries* dir_entries() const { return dir_entries_.get(); }
  uint8_t user_flags(const std::string& user) const;
  SteadyTimePoint last_change() const { return last_change_; }

 private:
  // The link to a newer version of the file.  While one is set the entry is
  // counted in "/lowlevel/metadata_cache/pinned_entries", once, until the
  // link is cleared or the entry destroyed; a move hands the link over.
  class NextVersionLink {
   public:
    NextVersionLink() = default;
    NextVersionLink(NextVersionLink&& other) noexcept;
    NextVersionLink& operator=(NextVersionLink&& other) noexcept;
    ~NextVersionLink() { Clear(); }

    file_id_t id() const { return id_; }
    void Set(file_id_t newer);
    void Clear();

   private:
    file_id_t id_{-1};
  };

  static bool IsFresh(int64_t time_ms, int64_t ttl_ms, int64_t now_ms);
  // Whether `user` fetched the part of `user_bit` (then a use) and it is
  // fresh; the caller checked that the stat holds the part.
  bool UsePartFor(const std::string& user, uint8_t user_bit, int64_t time_ms, int64_t ttl_ms);
  // The attribute list, when it is fresh (a use), else null.
  pbrpc::XAttrs* FreshXAttrsForWriteThrough(int64_t ttl_ms, int64_t now_ms);
  // Sets the ctime of fresh attributes to a positive `new_ctime_s` after a
  // write-through; returns whether it did.
  bool SetCtimeAfterXAttrChange(int64_t new_ctime_s, int64_t ttl_ms, int64_t now_ms);
  bool DroppedAsStalePrefetch(SteadyTimePoint prefetch_start) const;
  void SetUserFlags(const std::string& user, uint8_t bits);
  void SetTimes(int64_t time_s, uint32_t mask);
  int64_t StatFileId() const;
  bool HasFreshListing(int64_t ttl_ms, int64_t now_ms) const;
  void EnsureNegativeNames();

  // Per user, the bits of the parts fetched for that user.  Most files are
  // only ever seen by one user: that one is kept inline, so that a hit reads
  // no further memory; others go to a map made on demand.
  class PerUserFlags {
   public:
    uint8_t Get(const std::string& user) const;
    void Add(const std::string& user, uint8_t bits);
    // Forgets every user but `user`.
    void KeepOnly(const std::string& user);
    void Clear();

   private:
    bool has_first_ = false;
    uint8_t first_bits_ = 0;
    std::string first_user_;
    std::unique_ptr<std::unordered_map<std::string, uint8_t>> others_;
  };

  // The members a hit reads (GetStatCopy, LookupChild, GetNextVersion) come
  // first, so that they share the first cache lines of the table's node
  // with its key (a lookup in a directory reads the first two lines, then
  // the child's slot); the rest follow.
  uint32_t use_count_ = 1;
  // Whether stat_ holds what the service sent (it is empty until then).
  bool has_stat_ = false;
  bool dir_entries_complete_ = false;
  // A listing answer that broke the readdir rules was reported.
  bool listing_refusal_logged_ = false;
  PerUserFlags user_flags_;
  LowlevelChildIdTable child_ids_;
  int64_t stat_time_ms_ = -1;
  int64_t xattrs_time_ms_ = -1;
  int64_t acl_time_ms_ = -1;
  // The ctime (ms) this client set itself or accepted as its baseline.
  int64_t known_ctime_ms_ = -1;
  // Null until a write response is recorded.
  std::unique_ptr<pbrpc::OSDWriteResponse> last_write_response_;
  int64_t last_write_time_ns_ = -1;
  // While set (> 0) the entry is pinned.
  NextVersionLink next_version_;
  // Created on first use.
  std::unique_ptr<std::unordered_map<std::string, int64_t>> negative_names_;
  std::unique_ptr<LowlevelMetadataCacheDirEntries> dir_entries_;
  // Held in the entry: one allocation and one cache miss less per hit than
  // a stat of its own.
  pbrpc::Stat stat_;
  // When the current listing was started; 0 after DropDirEntries.
  int64_t dir_entries_time_ms_ = -1;
  int64_t access_record_time_ms_ = -1;
  int64_t write_response_time_ms_ = -1;
  int64_t negative_name_time_ms_ = -1;
  SteadyTimePoint last_change_{};
  // Usually one: a vector costs a fraction of a hash set per cached file.
  std::vector<Link> links_;
  std::string name_;
  std::string path_;
  // Created on the first grant.
  std::unique_ptr<std::unordered_map<std::string, AccessGrantTimes>> access_grants_;
};

}  // namespace velmora
