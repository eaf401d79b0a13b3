// Readdir answers of the metadata service merged into a cached directory
// listing, as the metadata cache does with each answer it receives.  The
// input is byte 0 (bit 0: signed name order) followed by records of a
// requested name (1 length byte) and an encoded ReaddirResponse (2 length
// bytes, big-endian).
//
// Whatever the answers hold, the listing stays a gap-free run of strictly
// ascending names: walking it chunk by chunk meets every name once, in
// order; every name of an absorbed answer can be looked up and is found with
// its file id; a name
// added inside the run is found and removed again; and a decodable cursor
// survives the trip through its network form.

#include <cstdint>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "fuzz/fuzz_target.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache_dir_entries.h"

namespace {

using velmora::LowlevelMetadataCacheDirEntries;

bool ListingNameLess(bool signed_order, const std::string& a, const std::string& b) {
  return signed_order ? velmora::DirectoryNameLessSigned(a, b)
                      : velmora::DirectoryNameLessUnsigned(a, b);
}

// Walks the run from `first` and checks its order; returns the names.
std::vector<std::string> WalkListing(const LowlevelMetadataCacheDirEntries& listing,
                                     const std::string& first) {
  std::vector<std::string> names;
  std::string position = first;
  for (int64_t chunk = 0; chunk < listing.chunk_count(); ++chunk) {
    std::string next;
    const LowlevelMetadataCacheDirEntries::EntryPointer p = listing.GetDirEntries(position, &next);
    VELMORA_FUZZ_CHECK(readdir_listing, !p.empty(), "chunk " + std::to_string(chunk));
    VELMORA_FUZZ_CHECK(readdir_listing, p.chunk_index == chunk, "chunk index");
    for (size_t i = static_cast<size_t>(p.index_in_chunk); i < p.chunk->entries.size(); ++i) {
      const std::string& name = p.chunk->entries[i].name;
      VELMORA_FUZZ_CHECK(readdir_listing,
                         names.empty() || ListingNameLess(listing.signed_order(), names.back(), name),
                         "ascending names");
      names.push_back(name);
    }
    VELMORA_FUZZ_CHECK(readdir_listing,
                       (chunk + 1 == listing.chunk_count()) == (next == listing.next_name()),
                       "next name after the last chunk");
    position = next;
  }
  return names;
}

}  // namespace

VELMORA_FUZZ_TARGET(readdir_listing) {
  if (size < 1) {
    return 0;
  }
  LowlevelMetadataCacheDirEntries listing((data[0] & 1) != 0);
  std::string run_first;  // the run's first name when it does not start at the beginning
  size_t pos = 1;
  for (int record = 0; record < 16 && pos < size; ++record) {
    const size_t name_length = data[pos++];
    if (pos + name_length + 2 > size) break;
    const std::string requested(reinterpret_cast<const char*>(data + pos), name_length);
    pos += name_length;
    const size_t answer_length = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (pos + answer_length > size) break;
    velmora::pbrpc::ReaddirResponse answer;
    const bool parsed = answer.ParseFromArray(data + pos, static_cast<int>(answer_length));
    pos += answer_length;
    if (!parsed) continue;

    const bool continues =
        !requested.empty() && !listing.empty() && requested == listing.next_name();
    LowlevelMetadataCacheDirEntries::Update update;
    try {
      update = listing.UpdateDirEntries(requested, answer);
    } catch (const velmora::PosixErrorException&) {
      continue;  // an undecodable cursor, refused before any change
    }
    try {
      const velmora::IterationCursor cursor =
          velmora::FromNetworkIterationCursor(answer.iteration_cursor());
      const velmora::IterationCursor again =
          velmora::FromNetworkIterationCursor(velmora::ToNetworkIterationCursor(cursor));
      VELMORA_FUZZ_CHECK(readdir_listing, again.name() == cursor.name(), "cursor round trip");
    } catch (const velmora::PosixErrorException&) {
      VELMORA_FUZZ_CHECK(readdir_listing, false, "a cursor refused after it was accepted");
    }
    if (update != LowlevelMetadataCacheDirEntries::Update::kAbsorbed) {
      VELMORA_FUZZ_CHECK(readdir_listing, listing.empty() && !listing.IsComplete(), "cleared");
      continue;
    }
    if (!continues) {
      run_first = answer.entries(0).name();
    }
    for (const velmora::pbrpc::DirectoryEntry& entry : answer.entries()) {
      VELMORA_FUZZ_CHECK(readdir_listing, !entry.name().empty() && entry.name()[0] != '\0',
                         "an absorbed answer holds only names that can be looked up");
      const LowlevelMetadataCacheDirEntries::EntryPointer found = listing.FindExact(entry.name());
      VELMORA_FUZZ_CHECK(readdir_listing, !found.empty(), "listed name found");
      VELMORA_FUZZ_CHECK(readdir_listing,
                         found.entry().file_id.Get() ==
                             (entry.has_stbuf() ? entry.stbuf().file_id() : 0),
                         "file id");
    }
    const std::string first = listing.starts_at_beginning() ? "" : run_first;
    const std::vector<std::string> before = WalkListing(listing, first);

    // A name of the input added inside the run, then removed again.
    if (!requested.empty() && requested[0] != '\0' && listing.FindExact(requested).empty()) {
      listing.AddDirEntry({velmora::file_id_t(42), 0, requested}, 3);
      const bool inside =
          ListingNameLess(listing.signed_order(), before.front(), requested) &&
          (listing.next_name().empty() ||
           ListingNameLess(listing.signed_order(), requested, listing.next_name()));
      VELMORA_FUZZ_CHECK(readdir_listing, listing.FindExact(requested).empty() == !inside,
                         "added inside the run");
      listing.RemoveDirEntry(requested);
      VELMORA_FUZZ_CHECK(readdir_listing, listing.FindExact(requested).empty(), "removed");
      VELMORA_FUZZ_CHECK(readdir_listing, WalkListing(listing, first) == before,
                         "the run after an add and a remove");
    }
  }
  return 0;
}
