#pragma once

// The cached listing of one directory: a gap-free run of the directory's
// names in the metadata service's name order, with each name's file id and
// snapshot version (attributes live in the stat cache).  The run is kept as
// a sequence of shared, copy-on-write chunks: one chunk per readdir answer,
// split in two when single insertions make it larger than the readdir chunk
// size.
//
// Name order: the empty name first, then "..", then ".", then every other
// name by its bytes (a name before every longer name that begins with it).
// Bytes compare as signed 8-bit values for directories the service sorts in
// signed order, as unsigned values (memcmp) otherwise; the choice is fixed
// when the listing is made.
//
// Thread safety: a listing has no lock of its own.  Its owner (the cache
// entry of the directory) calls every member under the lock of the cache
// stripe that holds it.  An EntryPointer handed out under that lock may be
// read after the lock is released: a chunk is changed in place only while
// the listing is its only holder, so a reader sees an older listing at
// worst, never a half-changed chunk.  A holder never changes a chunk.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace velmora::pbrpc {
class ReaddirResponse;
class Stat;
}  // namespace velmora::pbrpc

namespace velmora {

// One cached name.
struct CachedDirEntry {
  // The file id of the answer entry's attributes; 0 when it carried none.
  file_id_t file_id{0};
  // 0 when the answer entry carried none.
  int64_t snapshot_version = 0;
  std::string name;
};

// A run of consecutive names; never empty while it belongs to a listing.
struct CachedReaddirChunk {
  std::vector<CachedDirEntry> entries;

  const std::string& first_filename() const;
};

// The directory-name order (strict and non-strict), signed and unsigned.
bool DirectoryNameLessSigned(std::string_view a, std::string_view b);
bool DirectoryNameLessUnsigned(std::string_view a, std::string_view b);
bool DirectoryNameLessOrEqualSigned(std::string_view a, std::string_view b);
bool DirectoryNameLessOrEqualUnsigned(std::string_view a, std::string_view b);

class LowlevelMetadataCacheDirEntries {
 public:
  enum class FindMode {
    EXACT = 0,
    // The entry of that name, else the last entry before it.
    EXACT_OR_PREVIOUS = 1,
    // The last entry before the name.
    PREVIOUS = 2,
    // The first entry at or after the name, within the cached run.
    AT_OR_AFTER = 3,
  };

  // The position of one cached entry.  It keeps its chunk alive and
  // unchanged for as long as it holds it; a null chunk means no entry.
  struct EntryPointer {
    std::shared_ptr<const CachedReaddirChunk> chunk;
    // The chunk's index in the listing when the pointer was made.
    int64_t chunk_index = 0;
    int64_t index_in_chunk = 0;

    bool empty() const { return chunk == nullptr; }
    // The designated entry (fatal for a null or out-of-range pointer).
    const CachedDirEntry& entry() const;
  };

  // How an answer changed the listing.  The owner reports the refusals.
  enum class Update {
    // Appended to the run, or started a new run.
    kAbsorbed,
    // An answer without names that ends the directory where the request
    // started: the listing was cleared.
    kEndedEmpty,
    // The answer breaks the readdir rules; the listing was cleared.
    kRefusedEmptyFromStart,
    kRefusedEmptyWithCursor,
    kRefusedOutOfOrder,
  };
  static const char* UpdateText(Update update);

  // An empty listing in the signed or unsigned name order.
  explicit LowlevelMetadataCacheDirEntries(bool signed_order);
  ~LowlevelMetadataCacheDirEntries();
  LowlevelMetadataCacheDirEntries(const LowlevelMetadataCacheDirEntries&) = delete;
  LowlevelMetadataCacheDirEntries& operator=(const LowlevelMetadataCacheDirEntries&) = delete;

  // The search of `mode` for `name_or_empty`; a null pointer when nothing
  // matches.  A name whose first byte is NUL is a raw iteration cursor, not
  // a name: it matches nothing (and is logged).
  EntryPointer Find(const std::string& name_or_empty, FindMode mode) const;
  EntryPointer FindExact(const std::string& name) const { return Find(name, FindMode::EXACT); }

  // The first cached entry at or after `name_or_empty` (null when the
  // position lies before a run that does not start at the beginning, or at
  // or beyond its end).  `next_name_after_output` (required) receives the
  // name at which a reader continues after that entry's chunk: a reader is
  // served at most one chunk per call.
  EntryPointer GetDirEntries(const std::string& name_or_empty,
                             std::string* next_name_after_output) const;

  // Absorbs one readdir answer for a request that started at
  // `requested_name_or_empty` (empty: the beginning).  An answer that starts
  // exactly where the run ends extends it; any other starts a new run.  An
  // answer without names, or one whose names are empty, start with NUL or
  // are not strictly ascending in this listing's order (within the answer,
  // after the run it extends, and before its cursor), clears the listing.  Throws
  // PosixErrorException EIO (before anything changes) for an undecodable
  // cursor.
  Update UpdateDirEntries(const std::string& requested_name_or_empty,
                          const pbrpc::ReaddirResponse& response);

  // Inserts `entry` at its place, or replaces the entry of the same name.
  // A name before the first cached name, or at or after the end of a run
  // that does not reach the end of the directory, is outside the run:
  // nothing changes.  A chunk that grows beyond `max_chunk_entries` (at
  // least 1) is split into halves.
  void AddDirEntry(CachedDirEntry entry, int64_t max_chunk_entries);

  // Removes the entry of that name when it is cached.
  void RemoveDirEntry(const std::string& name);

  // The complete listing of a new directory: ".." (the parent) and ".".
  void InitializeEmpty(const pbrpc::Stat& parent_stat, const pbrpc::Stat& dir_stat);

  void Clear();
  bool IsComplete() const { return starts_at_beginning_ && next_name_.empty(); }
  bool empty() const { return chunks_.empty(); }

  bool signed_order() const { return signed_order_; }
  bool starts_at_beginning() const { return starts_at_beginning_; }
  // The first name after the run; empty when it reaches the end.
  const std::string& next_name() const { return next_name_; }
  int64_t chunk_count() const { return static_cast<int64_t>(chunks_.size()); }

 private:
  using ChunkPtr = std::shared_ptr<CachedReaddirChunk>;

  template <bool kSigned>
  EntryPointer FindInOrder(std::string_view name, FindMode mode) const;
  bool NameLess(std::string_view a, std::string_view b) const;
  bool InOrderAfterRun(const CachedReaddirChunk& chunk, bool continues,
                       const std::string& cursor_name) const;
  EntryPointer MakePointer(int64_t chunk_index, int64_t index_in_chunk) const;

  // Copy-on-write changes of the chunk at `chunk_index`: in place when the
  // listing is its only holder, else on a copy that replaces it here.
  void AddEntryToChunk(CachedDirEntry entry, int64_t max_chunk_entries, int64_t chunk_index,
                       int64_t insert_index);
  void ReplaceEntryInChunk(CachedDirEntry entry, int64_t chunk_index, int64_t index_in_chunk);
  void RemoveEntryFromChunk(int64_t chunk_index, int64_t index_in_chunk);

  const bool signed_order_;
  std::vector<ChunkPtr> chunks_;
  std::string next_name_;
  bool starts_at_beginning_ = false;
};

}  // namespace velmora
