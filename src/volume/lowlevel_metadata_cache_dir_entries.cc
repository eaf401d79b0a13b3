/*
 * Keeps a directory's names as a sorted run of shared chunks and answers lookups and paged reads
 * from it by binary search. Readdir answers append whole chunks once their order is checked, while
 * single additions and removals first locate a position with the same search and then edit one
 * chunk. The run's extent is held in two fields, whether it starts at the beginning and the name
 * where it ends, and these decide if a missing name is known to be absent or just outside the run.
 * Positions given to readers share ownership of a chunk, so an edit looks at the use count and
 * copies a chunk that someone else holds.
 */
#include "volume/lowlevel_metadata_cache_dir_entries.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "base/text.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "util/logging.h"
#include "volume/iteration_cursor.h"

namespace velmora {
namespace {

// The names that sort before all others, in their order: "" (0), ".." (1),
// "." (2); every other name ranks 3.
inline int SpecialNameRank(std::string_view name) {
  if (name.empty()) {
    return 0;
  }
  // Only names of one or two bytes can be special: "..." and ".ab" leave here with rank 3, while
  // ".a" passes this test and gets its 3 from the last line.
  if (name[0] != '.' || name.size() > 2) {
    return 3;
  }
  if (name.size() == 1) {
    return 2;
  }
  return name[1] == '.' ? 1 : 3;
}

// A strict order over names, with the byte comparison chosen at compile time so that the searches
// don't test the signedness at each step.
template <bool kSigned>
inline bool DirectoryNameLessImpl(std::string_view a, std::string_view b) {
  const int rank_a = SpecialNameRank(a);
  const int rank_b = SpecialNameRank(b);
  // With a special name on either side the ranks settle the order: "." against "a" is 2 < 3, so
  // true. Two equal special names give false, as a strict order must. Past this point both names
  // are ordinary and compare by bytes.
  if (rank_a != 3 || rank_b != 3) {
    return rank_a < rank_b;
  }
  if constexpr (kSigned) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      if (a[i] != b[i]) {
        // The cast fixes the signedness whatever plain char is on the platform. A byte 0xC3 is -61
        // here and sorts before 'a' (97); in the unsigned order it is 195 and sorts after it.
        return static_cast<signed char>(a[i]) < static_cast<signed char>(b[i]);
      }
    }
    // All common bytes are equal, so the shorter name comes first; equal names give false.
    return a.size() < b.size();
  } else {
    return a.compare(b) < 0;  // memcmp order: unsigned bytes
  }
}

// A chunk whose only holder is the listing may be changed in place.  The
// use count is read relaxed; the fence orders the change after every former
// holder's last read of the chunk (their release of it is a release
// operation).
bool IsUnsharedChunk(const std::shared_ptr<CachedReaddirChunk>& chunk) {
  // A count of one can't be raised by another thread, because new shares are taken from the
  // listing itself, under the owner's lock. A count above one may drop at any moment, which costs
  // no more than a needless copy.
  if (chunk.use_count() != 1) {
    return false;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// Appends the entries [from, to) of the sequence `entries` with `added`
// inserted at `insert_index`, copying the old entries.  `added` is moved
// when it lies in the range.
void AppendWithInsertion(const std::vector<CachedDirEntry>& entries, size_t insert_index,
                         CachedDirEntry* added, size_t from, size_t to,
                         std::vector<CachedDirEntry>* out) {
  // Positions count in the sequence with the new entry already in it. Old entries before the
  // insertion point keep their index there, and those after it sit one higher.
  const size_t before_end = std::min(to, insert_index);
  if (from < before_end) {
    out->insert(out->end(), entries.begin() + from, entries.begin() + before_end);
  }
  if (from <= insert_index && insert_index < to) {
    out->push_back(std::move(*added));
  }
  // The -1 below turns a new position back into an old one. For old entries a, c, d with b
  // inserted at 1, the range [2, 4) skips both steps above and copies old [1, 3), which is c and
  // d.
  const size_t after_begin = std::max(from, insert_index + 1);
  if (after_begin < to) {
    out->insert(out->end(), entries.begin() + (after_begin - 1), entries.begin() + (to - 1));
  }
}

}  // namespace

bool DirectoryNameLessSigned(std::string_view a, std::string_view b) {
  return DirectoryNameLessImpl<true>(a, b);
}
bool DirectoryNameLessUnsigned(std::string_view a, std::string_view b) {
  return DirectoryNameLessImpl<false>(a, b);
}
// The order is total, so "not greater" is "less or equal".
bool DirectoryNameLessOrEqualSigned(std::string_view a, std::string_view b) {
  return !DirectoryNameLessImpl<true>(b, a);
}
bool DirectoryNameLessOrEqualUnsigned(std::string_view a, std::string_view b) {
  return !DirectoryNameLessImpl<false>(b, a);
}

const std::string& CachedReaddirChunk::first_filename() const {
  CHECK(!entries.empty()) << "CachedDirEntry entries should never be empty";
  return entries.front().name;
}

const CachedDirEntry& LowlevelMetadataCacheDirEntries::EntryPointer::entry() const {
  CHECK(chunk != nullptr);
  CHECK(index_in_chunk >= 0) << index_in_chunk;
  CHECK(index_in_chunk < static_cast<int64_t>(chunk->entries.size())) << index_in_chunk;
  return chunk->entries[static_cast<size_t>(index_in_chunk)];
}

const char* LowlevelMetadataCacheDirEntries::UpdateText(Update update) {
  switch (update) {
    case Update::kAbsorbed:
      return "absorbed";
    case Update::kEndedEmpty:
      return "ended empty";
    case Update::kRefusedEmptyFromStart:
      return "no entries for a listing from the beginning";
    case Update::kRefusedEmptyWithCursor:
      return "no entries but a cursor to continue at";
    case Update::kRefusedOutOfOrder:
      return "names empty, starting with NUL or not in the directory's order";
  }
  // Reached only for a value that is none of the enumerators, since each of them returns above.
  return "unknown";
}

LowlevelMetadataCacheDirEntries::LowlevelMetadataCacheDirEntries(bool signed_order)
    : signed_order_(signed_order) {}

LowlevelMetadataCacheDirEntries::~LowlevelMetadataCacheDirEntries() = default;

// Picks the order at run time for single comparisons; a search picks it once, in Find, and stays
// in one instantiation.
bool LowlevelMetadataCacheDirEntries::NameLess(std::string_view a, std::string_view b) const {
  return signed_order_ ? DirectoryNameLessImpl<true>(a, b) : DirectoryNameLessImpl<false>(a, b);
}

// Copies the shared pointer, so while the result lives the chunk's use count is above one and
// edits go to a copy.
LowlevelMetadataCacheDirEntries::EntryPointer LowlevelMetadataCacheDirEntries::MakePointer(
    int64_t chunk_index, int64_t index_in_chunk) const {
  return EntryPointer{chunks_[static_cast<size_t>(chunk_index)], chunk_index, index_in_chunk};
}

LowlevelMetadataCacheDirEntries::EntryPointer LowlevelMetadataCacheDirEntries::Find(
    const std::string& name_or_empty, FindMode mode) const {
  if (!name_or_empty.empty() && name_or_empty[0] == '\0') {
    // A cursor the service sent can put such a name here; no entry has it.
    LOG(WARNING) << "Name starts with null byte, likely actually an iteration cursor: "
                 << FormatHexBytes(name_or_empty);
    return EntryPointer();
  }
  // FindInOrder reads the first chunk without a test, so an empty listing has to be answered here.
  if (chunks_.empty()) {
    return EntryPointer();
  }
  return signed_order_ ? FindInOrder<true>(name_or_empty, mode)
                       : FindInOrder<false>(name_or_empty, mode);
}

// Needs at least one chunk, and no chunk without entries, because the chunk searches read each
// probed chunk's front entry.
template <bool kSigned>
LowlevelMetadataCacheDirEntries::EntryPointer LowlevelMetadataCacheDirEntries::FindInOrder(
    std::string_view name, FindMode mode) const {
  // The chunk binary searches compare with each chunk's first name, the
  // entry searches within one chunk.
  const auto name_before_chunk = [](std::string_view n, const ChunkPtr& chunk) {
    return DirectoryNameLessImpl<kSigned>(n, chunk->entries.front().name);
  };
  // std::lower_bound passes the element first and std::upper_bound passes the value first, hence
  // two comparators for the same order.
  const auto chunk_before_name = [](const ChunkPtr& chunk, std::string_view n) {
    return DirectoryNameLessImpl<kSigned>(chunk->entries.front().name, n);
  };
  const auto entry_before_name = [](const CachedDirEntry& entry, std::string_view n) {
    return DirectoryNameLessImpl<kSigned>(entry.name, n);
  };
  // The first entry not less than `name` in the chunk at `chunk_index`.
  const auto lower_bound_in = [&](size_t chunk_index) {
    const std::vector<CachedDirEntry>& entries = chunks_[chunk_index]->entries;
    return static_cast<size_t>(
        std::lower_bound(entries.begin(), entries.end(), name, entry_before_name) -
        entries.begin());
  };

  switch (mode) {
    case FindMode::EXACT:
    case FindMode::EXACT_OR_PREVIOUS: {
      // Finds the first chunk that starts after the name; the chunk before it is the only one that
      // can hold the name. With chunks starting at "..", "f" and "m", the name "h" stops at "m"
      // and is searched in the "f" chunk.
      const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), name, name_before_chunk);
      if (after != chunks_.begin()) {
        const size_t chunk_index = static_cast<size_t>(after - chunks_.begin()) - 1;
        const size_t index = lower_bound_in(chunk_index);
        const std::vector<CachedDirEntry>& entries = chunks_[chunk_index]->entries;
        // The lower bound is just the first entry not less than the name, so equality still has to
        // be tested.
        if (index < entries.size() && entries[index].name == name) {
          return MakePointer(static_cast<int64_t>(chunk_index), static_cast<int64_t>(index));
        }
      }
      if (mode == FindMode::EXACT) {
        return EntryPointer();
      }
      // The name is known to be absent here, so the last entry before it is the wanted fallback.
      return FindInOrder<kSigned>(name, FindMode::PREVIOUS);
    }
    case FindMode::PREVIOUS: {
      // A lower bound, unlike the search above, so a chunk that starts with the name itself is
      // passed over. With chunks (.., ., a) and (f, g), the name "f" selects the first chunk,
      // where the lower bound is 3, the chunk's size, and the result is index 2, "a".
      const auto at_or_after =
          std::lower_bound(chunks_.begin(), chunks_.end(), name, chunk_before_name);
      if (at_or_after == chunks_.begin()) {
        return EntryPointer();
      }
      const size_t chunk_index = static_cast<size_t>(at_or_after - chunks_.begin()) - 1;
      // The chunk's first name is less than `name`, so an earlier entry
      // exists.
      const size_t index = lower_bound_in(chunk_index);
      CHECK(index != 0) << "entry_iterator != chunk->entries.begin()";
      return MakePointer(static_cast<int64_t>(chunk_index), static_cast<int64_t>(index) - 1);
    }
    case FindMode::AT_OR_AFTER: {
      // Names between the requested one and the run's start may exist uncached; returning the
      // first cached entry would silently skip them.
      if (!starts_at_beginning_ && name_before_chunk(name, chunks_.front())) {
        return EntryPointer();  // before the cached run
      }
      const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), name, name_before_chunk);
      if (after == chunks_.begin()) {
        // The run starts at the beginning, so nothing precedes its first entry. The empty name,
        // which sorts before "..", takes this path.
        return MakePointer(0, 0);
      }
      const size_t chunk_index = static_cast<size_t>(after - chunks_.begin()) - 1;
      const size_t index = lower_bound_in(chunk_index);
      if (index < chunks_[chunk_index]->entries.size()) {
        return MakePointer(static_cast<int64_t>(chunk_index), static_cast<int64_t>(index));
      }
      // The name lies after this chunk's last entry but before the next chunk's first. The run has
      // no gaps, so that first entry is the next name.
      if (chunk_index + 1 < chunks_.size()) {
        return MakePointer(static_cast<int64_t>(chunk_index) + 1, 0);
      }
      return EntryPointer();  // at or beyond the end of the run
    }
  }
  LOG(EMERGENCY) << "Should never reach here";
  return EntryPointer();
}

LowlevelMetadataCacheDirEntries::EntryPointer LowlevelMetadataCacheDirEntries::GetDirEntries(
    const std::string& name_or_empty, std::string* next_name_after_output) const {
  CHECK(next_name_after_output != nullptr);
  EntryPointer position = Find(name_or_empty, FindMode::AT_OR_AFTER);
  // The output name is left untouched in this case, so a caller must test the result before using
  // it.
  if (position.empty()) {
    return position;
  }
  const size_t next_chunk = static_cast<size_t>(position.chunk_index) + 1;
  // The position may lie in the middle of its chunk; the reader takes the rest of that chunk and
  // continues at the next one's first name. After the last chunk it continues where the run ends,
  // and an empty name there means the directory's end.
  if (next_chunk < chunks_.size()) {
    CHECK(!chunks_[next_chunk]->entries.empty());
    *next_name_after_output = chunks_[next_chunk]->first_filename();
    CHECK(!next_name_after_output->empty());
  } else {
    *next_name_after_output = next_name_;
  }
  return position;
}

// Checks the chunk against the run before it, within itself, and against the cursor after it. The
// chunk must have entries, which UpdateDirEntries ensures by handling empty answers first.
bool LowlevelMetadataCacheDirEntries::InOrderAfterRun(const CachedReaddirChunk& chunk,
                                                      bool continues,
                                                      const std::string& cursor_name) const {
  const std::vector<CachedDirEntry>& entries = chunk.entries;
  if (continues && !NameLess(chunks_.back()->entries.back().name, entries.front().name)) {
    return false;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    // No file is named by nothing, and a name starting with NUL could never
    // be looked up (it reads as a cursor).
    if (entries[i].name.empty() || entries[i].name[0] == '\0') {
      return false;
    }
    // The comparison is strict, so a duplicate name is refused as well as a descending one.
    if (i > 0 && !NameLess(entries[i - 1].name, entries[i].name)) {
      return false;
    }
  }
  // The cursor becomes the run's end, so it must sort after the last name; an empty one marks the
  // end of the directory and needs no check.
  return cursor_name.empty() || NameLess(entries.back().name, cursor_name);
}

LowlevelMetadataCacheDirEntries::Update LowlevelMetadataCacheDirEntries::UpdateDirEntries(
    const std::string& requested_name_or_empty, const pbrpc::ReaddirResponse& response) {
  // Decoded first: an answer that cannot be used changes nothing.
  IterationCursor cursor = FromNetworkIterationCursor(response.iteration_cursor());
  if (response.entries_size() == 0) {
    // The first answer of a directory always holds ".", and an answer
    // without names has nowhere to continue.
    Clear();
    if (requested_name_or_empty.empty()) {
      return Update::kRefusedEmptyFromStart;
    }
    return cursor.empty() ? Update::kEndedEmpty : Update::kRefusedEmptyWithCursor;
  }

  auto chunk = std::make_shared<CachedReaddirChunk>();
  chunk->entries.reserve(static_cast<size_t>(response.entries_size()));
  for (const pbrpc::DirectoryEntry& entry : response.entries()) {
    chunk->entries.push_back(
        CachedDirEntry{file_id_t(entry.has_stbuf() ? entry.stbuf().file_id() : 0),
                       entry.snapshot_version(), entry.name()});
  }
  // The test for an empty request is needed because a complete run also has an empty end name:
  // without it, a fresh listing from the beginning would match and be appended to the old one.
  const bool continues = !requested_name_or_empty.empty() && !chunks_.empty() &&
                         requested_name_or_empty == next_name_;
  // Lookups are binary searches: names out of order would make the cache
  // deny names that exist.
  if (!InOrderAfterRun(*chunk, continues, cursor.name())) {
    Clear();
    return Update::kRefusedOutOfOrder;
  }
  // Cleared only after the order check, which reads the old run's last name when the answer
  // continues it.
  if (!continues) {
    Clear();
  }
  chunks_.push_back(std::move(chunk));
  next_name_ = std::move(cursor).TakeName();
  // A continuation keeps the flag of the run it extends. A new run from the middle of the
  // directory keeps the false that Clear has just set.
  if (requested_name_or_empty.empty()) {
    starts_at_beginning_ = true;
  }
  return Update::kAbsorbed;
}

void LowlevelMetadataCacheDirEntries::AddDirEntry(CachedDirEntry entry,
                                                  int64_t max_chunk_entries) {
  EntryPointer previous = Find(entry.name, FindMode::EXACT_OR_PREVIOUS);
  // Also taken for an empty name or one that starts with NUL, so neither can enter the listing.
  if (previous.empty()) {
    return;  // no run, or the name sorts before it
  }
  // The run accounts for every name below its end name, not just up to its last entry. With "g"
  // cached last and "m" as the end, "k" is inserted after "g", while "m" and "p" are ignored.
  if (!next_name_.empty() && !NameLess(entry.name, next_name_)) {
    return;  // at or beyond the end of the run
  }
  const int64_t chunk_index = previous.chunk_index;
  const int64_t index = previous.index_in_chunk;
  const bool replaces = previous.entry().name == entry.name;
  // Released before the changes look at who holds the chunk.
  previous = EntryPointer();
  if (replaces) {
    ReplaceEntryInChunk(std::move(entry), chunk_index, index);
  } else {
    // The entry found is the last one before the new name, so the new one goes right behind it in
    // the same chunk, even when that is the chunk's end.
    AddEntryToChunk(std::move(entry), max_chunk_entries, chunk_index, index + 1);
  }
}

void LowlevelMetadataCacheDirEntries::AddEntryToChunk(CachedDirEntry entry,
                                                      int64_t max_chunk_entries,
                                                      int64_t chunk_index,
                                                      int64_t insert_index) {
  CHECK(chunk_index >= 0);
  CHECK(chunk_index < static_cast<int64_t>(chunks_.size()));
  ChunkPtr& slot = chunks_[static_cast<size_t>(chunk_index)];
  CHECK(insert_index >= 0);
  CHECK(insert_index <= static_cast<int64_t>(slot->entries.size()));
  const size_t insert_at = static_cast<size_t>(insert_index);
  const size_t new_size = slot->entries.size() + 1;
  // A limit of at least 1 means a split starts from two or more entries, so neither half is empty.
  const size_t limit = static_cast<size_t>(std::max<int64_t>(max_chunk_entries, 1));

  if (IsUnsharedChunk(slot)) {
    slot->entries.insert(slot->entries.begin() + insert_index, std::move(entry));
    if (new_size > limit) {
      // The lower half gets the smaller part of an odd count: with a limit of 4, a fifth entry
      // leaves 2 here and moves 3 to the new chunk.
      const size_t half = new_size / 2;
      auto upper = std::make_shared<CachedReaddirChunk>();
      upper->entries.assign(std::make_move_iterator(slot->entries.begin() + half),
                            std::make_move_iterator(slot->entries.end()));
      slot->entries.erase(slot->entries.begin() + half, slot->entries.end());
      // This may reallocate the vector and leave the slot reference dangling, so it has to be the
      // last step. It also shifts the index of every later chunk by one.
      chunks_.insert(chunks_.begin() + chunk_index + 1, std::move(upper));
    }
    return;
  }

  // A reader holds the chunk: it keeps its version, and the listing takes
  // a copy.  Each entry is copied once, also when the copy is split.
  const ChunkPtr old = slot;
  if (new_size <= limit) {
    auto copy = std::make_shared<CachedReaddirChunk>();
    copy->entries.reserve(new_size);
    AppendWithInsertion(old->entries, insert_at, &entry, 0, new_size, &copy->entries);
    slot = std::move(copy);
    return;
  }
  const size_t half = new_size / 2;
  auto lower = std::make_shared<CachedReaddirChunk>();
  lower->entries.reserve(half);
  // The new entry falls into exactly one of the two ranges, so it is moved once. With 4 old
  // entries and an insertion at 2, this half takes old 0 and 1, and the upper half takes the new
  // entry and then old 2 and 3.
  AppendWithInsertion(old->entries, insert_at, &entry, 0, half, &lower->entries);
  auto upper = std::make_shared<CachedReaddirChunk>();
  upper->entries.reserve(new_size - half);
  AppendWithInsertion(old->entries, insert_at, &entry, half, new_size, &upper->entries);
  // Must come before the insertion below, which can invalidate the slot reference.
  slot = std::move(lower);
  chunks_.insert(chunks_.begin() + chunk_index + 1, std::move(upper));
}

// The caller passes an entry with the same name as the one replaced, so the chunk's order holds
// without a new search.
void LowlevelMetadataCacheDirEntries::ReplaceEntryInChunk(CachedDirEntry entry,
                                                          int64_t chunk_index,
                                                          int64_t index_in_chunk) {
  ChunkPtr& slot = chunks_[static_cast<size_t>(chunk_index)];
  if (!IsUnsharedChunk(slot)) {
    slot = std::make_shared<CachedReaddirChunk>(*slot);
  }
  slot->entries[static_cast<size_t>(index_in_chunk)] = std::move(entry);
}

// The caller makes sure that the chunk has at least two entries, so one remains after the removal.
void LowlevelMetadataCacheDirEntries::RemoveEntryFromChunk(int64_t chunk_index,
                                                           int64_t index_in_chunk) {
  ChunkPtr& slot = chunks_[static_cast<size_t>(chunk_index)];
  if (IsUnsharedChunk(slot)) {
    slot->entries.erase(slot->entries.begin() + index_in_chunk);
    return;
  }
  auto copy = std::make_shared<CachedReaddirChunk>();
  copy->entries.reserve(slot->entries.size() - 1);
  copy->entries.insert(copy->entries.end(), slot->entries.begin(),
                       slot->entries.begin() + index_in_chunk);
  copy->entries.insert(copy->entries.end(), slot->entries.begin() + index_in_chunk + 1,
                       slot->entries.end());
  slot = std::move(copy);
}

void LowlevelMetadataCacheDirEntries::RemoveDirEntry(const std::string& name) {
  EntryPointer found = FindExact(name);
  if (found.empty()) {
    return;
  }
  const int64_t chunk_index = found.chunk_index;
  const int64_t index = found.index_in_chunk;
  // Drops this function's own share of the chunk. If it were kept, the use count would be at least
  // two and each removal would copy the chunk. The saved indices stay valid, since nothing has
  // changed the listing in between.
  found = EntryPointer();
  if (chunks_[static_cast<size_t>(chunk_index)]->entries.size() == 1) {
    chunks_.erase(chunks_.begin() + chunk_index);  // a chunk never becomes empty
  } else {
    RemoveEntryFromChunk(chunk_index, index);
  }
}

// The order of the two entries is the one the searches expect, ".." before ".". Starting at the
// beginning with no end name makes the listing complete, so any later ordinary name is inside the
// run and can be added.
void LowlevelMetadataCacheDirEntries::InitializeEmpty(const pbrpc::Stat& parent_stat,
                                                      const pbrpc::Stat& dir_stat) {
  auto chunk = std::make_shared<CachedReaddirChunk>();
  chunk->entries.reserve(2);
  chunk->entries.push_back(
      CachedDirEntry{file_id_t(parent_stat.file_id()), parent_stat.snapshot_version(), ".."});
  chunk->entries.push_back(
      CachedDirEntry{file_id_t(dir_stat.file_id()), dir_stat.snapshot_version(), "."});
  chunks_.clear();
  chunks_.push_back(std::move(chunk));
  starts_at_beginning_ = true;
  next_name_.clear();
}

// Gives up only the listing's shares, so chunks that readers hold live on. The end name and the
// start flag describe the run and must be reset along with it.
void LowlevelMetadataCacheDirEntries::Clear() {
  chunks_.clear();
  next_name_.clear();
  starts_at_beginning_ = false;
}

}  // namespace velmora
