/*
 * Checks the cached directory listing: one run of consecutive names, held in chunks, that is
 * filled from readdir answers and then changed by single additions and removals. The helpers build
 * an answer from a list of names and read the run back chunk by chunk, so a test can compare whole
 * chunk layouts. A typical test absorbs one or more answers, where a continuation has to ask for
 * the name at which the run ends, and then looks at positions, chunk count, end name and
 * completeness. Other tests cover the two name orders, the refusal of malformed answers, the
 * copying of a chunk that a reader still holds, and the checks that end the process.
 */
#include "volume/lowlevel_metadata_cache_dir_entries.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "tests/support/log_capture.h"
#include "volume/iteration_cursor.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using FindMode = LowlevelMetadataCacheDirEntries::FindMode;
using ListingUpdate = LowlevelMetadataCacheDirEntries::Update;

// The directory id that ListingAnswer puts into its cursors. The NUL-name test spells the same
// number as the byte 0x4d.
constexpr file_id_t kListedDirectory{77};

// A readdir answer listing `names` (file id of each: 1000 + its index, no
// attributes for names starting with '~') that continues at `next`.
pbrpc::ReaddirResponse ListingAnswer(const std::vector<std::string>& names,
                                     const std::string& next = "") {
  // An empty `next` says that the directory ends with this answer. File ids and versions follow
  // from the position: in {"..", ".", "b", "d"} the name "d" has index 3, so it gets id 1003 and
  // version 3 % 3 = 0. The tests compare against these numbers, so changing the formula breaks
  // them.
  pbrpc::ReaddirResponse response;
  for (size_t i = 0; i < names.size(); ++i) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(names[i]);
    if (names[i][0] != '~') {
      entry->mutable_stbuf()->set_file_id(1000 + static_cast<int64_t>(i));
      entry->set_snapshot_version(static_cast<int64_t>(i % 3));
    }
  }
  response.set_iteration_cursor(
      ToNetworkIterationCursor(IterationCursor(kListedDirectory, next)));
  return response;
}

// The names of the listing, chunk by chunk, read through GetDirEntries as a
// reader would, from `first` (the run's first name when it does not start at
// the beginning).
std::vector<std::vector<std::string>> ListingChunks(const LowlevelMetadataCacheDirEntries& listing,
                                                    std::string first = "") {
  std::vector<std::vector<std::string>> chunks;
  std::string position = std::move(first);
  // The guard bounds the walk, so a listing whose next names never reach an end makes a test fail
  // instead of hang.
  for (int guard = 0; guard < 10000; ++guard) {
    std::string next;
    const LowlevelMetadataCacheDirEntries::EntryPointer p = listing.GetDirEntries(position, &next);
    if (p.empty()) break;
    std::vector<std::string> names;
    // The position found may lie inside a chunk, so only the names from there on are collected.
    // For a walk that begins at a run's first name this is the whole chunk.
    for (size_t i = static_cast<size_t>(p.index_in_chunk); i < p.chunk->entries.size(); ++i) {
      names.push_back(p.chunk->entries[i].name);
    }
    chunks.push_back(names);
    // An empty next name means the directory ended. A next name equal to the run's own end means
    // the cached part ended, and asking for it would be a miss.
    if (next.empty() || next == listing.next_name()) break;
    position = next;
  }
  return chunks;
}

// The zero padding keeps numeric order and byte order the same: "n000009" sorts before "n000010",
// while "n9" would sort after "n10". Without it the listing would refuse the names as out of
// order.
std::vector<std::string> ListingNumberedNames(int count, const char* prefix = "n") {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%s%06d", prefix, i);
    names.push_back(buffer);
  }
  return names;
}

// Compares the 12 names pairwise, 144 pairs including each name with itself, so the strict orders
// are also checked to be false for equal names. The empty name, ".." and "." come first in that
// order, although "!" (0x21) and "-" (0x2d) are smaller bytes than "." (0x2e). "..." is an
// ordinary name again and sorts by its bytes.
TEST(DirectoryNameOrderTest, SpecialNamesThenBytes) {
  // Each name is less than every later one, in both orders.
  const std::vector<std::string> ascending = {"", "..", ".", "!", "-", "...", ".a", "a", "ab",
                                              "abc", "b", "z"};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const std::string& a = ascending[i];
      const std::string& b = ascending[j];
      EXPECT_EQ(DirectoryNameLessSigned(a, b), i < j) << "'" << a << "' '" << b << "'";
      EXPECT_EQ(DirectoryNameLessUnsigned(a, b), i < j) << "'" << a << "' '" << b << "'";
      EXPECT_EQ(DirectoryNameLessOrEqualSigned(a, b), i <= j) << "'" << a << "' '" << b << "'";
      EXPECT_EQ(DirectoryNameLessOrEqualUnsigned(a, b), i <= j) << "'" << a << "' '" << b << "'";
    }
  }
}

// The orders differ once a byte is 0x80 or more. The byte 0xc3 is -61 as a signed char and 195 as
// an unsigned one, so against "z" (122) it is less in the first order and greater in the second.
// Two high bytes compare alike in both: -128 < -1 and 128 < 255.
TEST(DirectoryNameOrderTest, HighBytesDifferBetweenOrders) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string a;
    std::string b;
    bool signed_less;
    bool unsigned_less;
  };
  const Case cases[] = {
      {e_acute, "z", true, false},
      {"z", e_acute, false, true},
      {"a" + e_acute, "az", true, false},
      {"\x7f", "\x80", false, true},
      {"\x80", "\xff", true, true},
      {e_acute, e_acute + "x", true, true},  // a prefix is less in both
      {"\xff", "\x01", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectoryNameLessSigned(c.a, c.b), c.signed_less);
    EXPECT_EQ(DirectoryNameLessUnsigned(c.a, c.b), c.unsigned_less);
    // No pair in the table is equal, so less-or-equal has to give the same answers as less.
    EXPECT_EQ(DirectoryNameLessOrEqualSigned(c.a, c.b), c.signed_less);
    EXPECT_EQ(DirectoryNameLessOrEqualUnsigned(c.a, c.b), c.unsigned_less);
  }
}

// A listing in signed order files the name as a signed-order service sends
// it; the unsigned one refuses that answer as out of order.
TEST(DirectoryNameOrderTest, ListingFollowsItsOrder) {
  const std::string e_acute = "\xc3\xa9";
  for (const bool signed_order : {true, false}) {
    LowlevelMetadataCacheDirEntries listing(signed_order);
    const ListingUpdate update = listing.UpdateDirEntries("", ListingAnswer({"..", ".", e_acute, "z"}));
    EXPECT_EQ(update, signed_order ? ListingUpdate::kAbsorbed : ListingUpdate::kRefusedOutOfOrder);
    EXPECT_EQ(listing.FindExact(e_acute).empty(), !signed_order);
    // The reversed answer goes to a second listing, so its result does not depend on what the
    // first one already holds.
    LowlevelMetadataCacheDirEntries other(signed_order);
    EXPECT_EQ(other.UpdateDirEntries("", ListingAnswer({"..", ".", "z", e_acute})),
              signed_order ? ListingUpdate::kRefusedOutOfOrder : ListingUpdate::kAbsorbed);
  }
}

// Chunks [.., ., b, d, f] [h, j] of a run that ends at "l".
class ListingFindTest : public ::testing::Test {
 protected:
  // The second answer asks for "h", exactly where the first one ended, so it extends the run and
  // becomes a chunk of its own. Its cursor "l" leaves the run unfinished, which the lookups past
  // "j" depend on.
  void SetUp() override {
    ASSERT_EQ(listing_.UpdateDirEntries("", ListingAnswer({"..", ".", "b", "d", "f"}, "h")),
              ListingUpdate::kAbsorbed);
    ASSERT_EQ(listing_.UpdateDirEntries("h", ListingAnswer({"h", "j"}, "l")),
              ListingUpdate::kAbsorbed);
  }

  // "<chunk>:<index>:<name>" or "none".
  std::string Found(const std::string& name, FindMode mode) {
    // The chunk index is part of the text, so a test notices when the right name is found in the
    // wrong chunk.
    const LowlevelMetadataCacheDirEntries::EntryPointer p = listing_.Find(name, mode);
    if (p.empty()) return "none";
    return std::to_string(p.chunk_index) + ":" + std::to_string(p.index_in_chunk) + ":" +
           p.entry().name;
  }

  LowlevelMetadataCacheDirEntries listing_{false};
};

// Runs the four modes over names before, inside, between and beyond the chunks. "g" falls between
// them: the previous name is the last of chunk 0 and the next is the first of chunk 1. For "k"
// there is no following name, because the run knows nothing from "l" on.
TEST_F(ListingFindTest, Modes) {
  struct Case {
    std::string name;
    std::string exact;
    std::string exact_or_previous;
    std::string previous;
    std::string at_or_after;
  };
  const Case cases[] = {
      {"", "none", "none", "none", "0:0:.."},
      {"..", "0:0:..", "0:0:..", "none", "0:0:.."},
      {".", "0:1:.", "0:1:.", "0:0:..", "0:1:."},
      {"a", "none", "0:1:.", "0:1:.", "0:2:b"},
      {"b", "0:2:b", "0:2:b", "0:1:.", "0:2:b"},
      {"f", "0:4:f", "0:4:f", "0:3:d", "0:4:f"},
      {"g", "none", "0:4:f", "0:4:f", "1:0:h"},  // between chunks
      {"h", "1:0:h", "1:0:h", "0:4:f", "1:0:h"},
      {"i", "none", "1:0:h", "1:0:h", "1:1:j"},
      {"j", "1:1:j", "1:1:j", "1:0:h", "1:1:j"},
      {"k", "none", "1:1:j", "1:1:j", "none"},  // beyond the run
      {"zz", "none", "1:1:j", "1:1:j", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name '" + c.name + "'");
    EXPECT_EQ(Found(c.name, FindMode::EXACT), c.exact);
    EXPECT_EQ(Found(c.name, FindMode::EXACT_OR_PREVIOUS), c.exact_or_previous);
    EXPECT_EQ(Found(c.name, FindMode::PREVIOUS), c.previous);
    EXPECT_EQ(Found(c.name, FindMode::AT_OR_AFTER), c.at_or_after);
  }
  const LowlevelMetadataCacheDirEntries::EntryPointer d = listing_.FindExact("d");
  // "d" has index 3 in its answer, hence id 1003 and version 0. "f" has index 4, hence version 4 %
  // 3 = 1.
  EXPECT_EQ(d.entry().file_id, file_id_t(1003));
  EXPECT_EQ(d.entry().snapshot_version, 0);
  EXPECT_EQ(listing_.FindExact("f").entry().snapshot_version, 1);
}

// A read starts at the first name not before the one asked for and reports where the next chunk
// begins. Asking for "c" gives "d" and next "h"; asking for "g" moves on to chunk 1, whose next is
// the run's end "l". "k" and "l" are misses, since the names that follow them are not cached.
TEST_F(ListingFindTest, GetDirEntriesServesOneChunkAtATime) {
  struct Case {
    std::string at;
    std::string first;  // "none": a miss
    std::string next;
  };
  const Case cases[] = {
      {"", "..", "h"}, {"c", "d", "h"}, {"g", "h", "l"}, {"j", "j", "l"}, {"l", "none", ""},
      {"k", "none", ""},
  };
  for (const Case& c : cases) {
    std::string next;
    const LowlevelMetadataCacheDirEntries::EntryPointer p = listing_.GetDirEntries(c.at, &next);
    EXPECT_EQ(p.empty() ? "none" : p.entry().name, c.first) << c.at;
    // The next name is compared on a hit only; what a miss leaves in it is tested separately
    // below.
    if (!p.empty()) {
      EXPECT_EQ(next, c.next) << c.at;
    }
  }
}

TEST_F(ListingFindTest, NameStartingWithNulMatchesNothing) {
  ScopedLogCapture capture;
  // The eight bytes hold 77, the listed directory's id, with the highest byte first, and the name
  // "b" follows. The explicit length 9 is needed because the text begins with NUL bytes. The
  // literal is split because "\x4db" would be read as one longer hex escape.
  const std::string cursor_like("\0\0\0\0\0\0\0\x4d" "b", 9);
  for (FindMode mode : {FindMode::EXACT, FindMode::EXACT_OR_PREVIOUS, FindMode::PREVIOUS,
                        FindMode::AT_OR_AFTER}) {
    EXPECT_EQ(Found(cursor_like, mode), "none");
  }
  std::string next = "unchanged";
  EXPECT_TRUE(listing_.GetDirEntries(cursor_like, &next).empty());
  EXPECT_EQ(next, "unchanged");
  // Four lookups and one GetDirEntries call log the message once each, hence 5.
  EXPECT_EQ(capture.Count("Name starts with null byte, likely actually an iteration cursor: "
                          "00 00 00 00 00 00 00 4d 62"),
            5);
}

// Follows one listing through growth, completion and replacement. The steps build on each other,
// so their order matters.
TEST(ListingUpdateTest, ContinuationRestartAndCompletion) {
  LowlevelMetadataCacheDirEntries listing(false);
  EXPECT_TRUE(listing.empty());
  EXPECT_FALSE(listing.IsComplete());

  // 1025 names read 1024 at a time: two chunks, complete after the second.
  std::vector<std::string> names = ListingNumberedNames(1023);
  // 1023 numbered names plus the two dot names make 1025, so names[1024] is the single name left
  // for the second answer.
  names.insert(names.begin(), {"..", "."});
  const std::vector<std::string> first(names.begin(), names.begin() + 1024);
  ASSERT_EQ(listing.UpdateDirEntries("", ListingAnswer(first, names[1024])),
            ListingUpdate::kAbsorbed);
  EXPECT_TRUE(listing.starts_at_beginning());
  EXPECT_FALSE(listing.IsComplete());
  EXPECT_EQ(listing.next_name(), names[1024]);
  // This answer has no cursor name, so the run now reaches the directory's end. Together with its
  // start at the beginning that makes the listing complete.
  ASSERT_EQ(listing.UpdateDirEntries(names[1024], ListingAnswer({names[1024]})),
            ListingUpdate::kAbsorbed);
  EXPECT_TRUE(listing.IsComplete());
  EXPECT_EQ(listing.chunk_count(), 2);
  const auto chunks = ListingChunks(listing);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 1024u);
  EXPECT_THAT(chunks[1], ElementsAre(names[1024]));

  // A second read from the beginning starts a new run.
  ASSERT_EQ(listing.UpdateDirEntries("", ListingAnswer({"..", ".", "x"})), ListingUpdate::kAbsorbed);
  EXPECT_THAT(ListingChunks(listing), ElementsAre(ElementsAre("..", ".", "x")));
  EXPECT_TRUE(listing.IsComplete());

  // A continuation that does not start where the run ends replaces it.
  ASSERT_EQ(listing.UpdateDirEntries("..", ListingAnswer({"..", ".", "b"}, "c")),
            ListingUpdate::kAbsorbed);
  // The run ends at "c" and the request is for "m". The names between are unknown, so the two
  // parts cannot be joined and the older one goes.
  ASSERT_EQ(listing.UpdateDirEntries("m", ListingAnswer({"m", "n"}, "o")), ListingUpdate::kAbsorbed);
  EXPECT_FALSE(listing.starts_at_beginning());
  EXPECT_EQ(listing.chunk_count(), 1);
  EXPECT_EQ(listing.next_name(), "o");
  EXPECT_TRUE(listing.FindExact("b").empty());
  EXPECT_FALSE(listing.FindExact("n").empty());
  // Before such a run nothing is served; inside it, it is.
  std::string next;
  // A run that starts at "m" cannot tell whether names precede it. Serving "m" for a read from the
  // beginning would hide them, so such a read has to miss.
  EXPECT_TRUE(listing.GetDirEntries("", &next).empty());
  EXPECT_TRUE(listing.GetDirEntries("a", &next).empty());
  EXPECT_EQ(listing.GetDirEntries("m", &next).entry().name, "m");
  EXPECT_EQ(next, "o");
  // An entry without attributes is listed with file id 0.
  ASSERT_EQ(listing.UpdateDirEntries("", ListingAnswer({"..", ".", "~bare"})),
            ListingUpdate::kAbsorbed);
  EXPECT_EQ(listing.FindExact("~bare").entry().file_id, file_id_t(0));
}

// Three kinds of answer without names. They differ in the result reported, but each leaves the
// listing empty, including the names it held before.
TEST(ListingUpdateTest, AnswersWithoutNames) {
  struct Case {
    const char* what;
    std::string requested;
    std::string cursor_name;
    ListingUpdate update;
  };
  const Case cases[] = {
      {"end reached at the requested name", "m", "", ListingUpdate::kEndedEmpty},
      {"nothing for a read from the beginning", "", "", ListingUpdate::kRefusedEmptyFromStart},
      {"nothing but a cursor", "m", "q", ListingUpdate::kRefusedEmptyWithCursor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LowlevelMetadataCacheDirEntries listing(false);
    // Each case starts from a run that ends at "m", so a request for "m" is a proper continuation
    // and the missing names alone decide the result.
    ASSERT_EQ(listing.UpdateDirEntries("", ListingAnswer({"..", ".", "a"}, "m")),
              ListingUpdate::kAbsorbed);
    EXPECT_EQ(listing.UpdateDirEntries(c.requested, ListingAnswer({}, c.cursor_name)), c.update);
    EXPECT_TRUE(listing.empty());
    EXPECT_FALSE(listing.IsComplete());
    EXPECT_FALSE(listing.starts_at_beginning());
    EXPECT_EQ(listing.next_name(), "");
  }
}

// Lookups rely on strictly ascending names, so one misplaced name makes the listing refuse the
// whole answer. The names held before are dropped as well, and the listing ends up empty rather
// than partly updated.
TEST(ListingUpdateTest, NamesOutOfOrderAreNotCached) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string cursor_name;
  };
  const Case cases[] = {
      {"descending", {"..", ".", "b", "a"}, ""},
      {"twice", {"..", ".", "a", "a"}, ""},
      {"empty name after others", {"..", ".", "a", ""}, ""},
      {"empty name first", {""}, ""},
      {"a name starting with NUL", {"..", ".", std::string("\0a", 2)}, ""},
      {"cursor before the last name", {"..", ".", "a", "c"}, "b"},
      {"cursor at the last name", {"..", ".", "a", "c"}, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LowlevelMetadataCacheDirEntries listing(false);
    ASSERT_EQ(listing.UpdateDirEntries("", ListingAnswer({"..", ".", "x"})), ListingUpdate::kAbsorbed);
    EXPECT_EQ(listing.UpdateDirEntries("", ListingAnswer(c.names, c.cursor_name)),
              ListingUpdate::kRefusedOutOfOrder);
    EXPECT_TRUE(listing.empty());
  }
  // A continuation whose first name is not after the run it extends.
  LowlevelMetadataCacheDirEntries listing(false);
  ASSERT_EQ(listing.UpdateDirEntries("", ListingAnswer({"..", ".", "m"}, "n")),
            ListingUpdate::kAbsorbed);
  // "a" and "z" are in order between themselves, but "a" comes before "m", which the run already
  // holds.
  EXPECT_EQ(listing.UpdateDirEntries("n", ListingAnswer({"a", "z"})),
            ListingUpdate::kRefusedOutOfOrder);
  EXPECT_TRUE(listing.empty());
}

// A cursor that cannot be decoded raises EIO before anything is changed, unlike the refusals
// above, which empty the listing. Both rounds use the same listing, so the second one also relies
// on the first having left it alone.
TEST(ListingUpdateTest, UndecodableCursorChangesNothing) {
  LowlevelMetadataCacheDirEntries listing(false);
  ASSERT_EQ(listing.UpdateDirEntries("", ListingAnswer({"..", ".", "a"}, "m")),
            ListingUpdate::kAbsorbed);
  for (const bool with_names : {true, false}) {
    pbrpc::ReaddirResponse response = ListingAnswer(with_names ? std::vector<std::string>{"m", "n"}
                                                               : std::vector<std::string>{});
    response.set_iteration_cursor(std::string(8, '\x01'));
    try {
      listing.UpdateDirEntries("m", response);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
    }
    EXPECT_THAT(ListingChunks(listing), ElementsAre(ElementsAre("..", ".", "a")));
    EXPECT_EQ(listing.next_name(), "m");
  }
}

// The run covers the names from "c" up to but not including "k". A name outside that range is
// ignored, because adding it would claim knowledge of the names between it and the run.
TEST(ListingChangeTest, AddReplacesInsertsOrLeavesTheRunAlone) {
  LowlevelMetadataCacheDirEntries listing(false);
  ASSERT_EQ(listing.UpdateDirEntries("c", ListingAnswer({"c", "e"}, "g")), ListingUpdate::kAbsorbed);
  ASSERT_EQ(listing.UpdateDirEntries("g", ListingAnswer({"g"}, "k")), ListingUpdate::kAbsorbed);

  listing.AddDirEntry({file_id_t(5), 0, "a"}, 1024);   // before the run
  listing.AddDirEntry({file_id_t(5), 0, "k"}, 1024);   // at its end
  listing.AddDirEntry({file_id_t(5), 0, "zz"}, 1024);  // beyond it
  EXPECT_THAT(ListingChunks(listing, "c"), ElementsAre(ElementsAre("c", "e"), ElementsAre("g")));

  listing.AddDirEntry({file_id_t(6), 2, "d"}, 1024);
  // "f" lies between the chunks [c, d, e] and [g]. It is appended to the earlier one, so chunk 1
  // still begins with "g".
  listing.AddDirEntry({file_id_t(7), 0, "f"}, 1024);  // after a chunk's last name
  listing.AddDirEntry({file_id_t(8), 0, "j"}, 1024);
  EXPECT_THAT(ListingChunks(listing, "c"),
              ElementsAre(ElementsAre("c", "d", "e", "f"), ElementsAre("g", "j")));
  EXPECT_EQ(listing.FindExact("d").entry().snapshot_version, 2);

  // Replacing keeps the place, also for a chunk's only entry.
  listing.AddDirEntry({file_id_t(9), 0, "e"}, 1024);
  // Removing "j" leaves "g" alone in its chunk, which sets up the replacement of a chunk's only
  // entry.
  listing.RemoveDirEntry("j");
  listing.AddDirEntry({file_id_t(10), 4, "g"}, 1024);
  EXPECT_THAT(ListingChunks(listing, "c"),
              ElementsAre(ElementsAre("c", "d", "e", "f"), ElementsAre("g")));
  EXPECT_EQ(listing.FindExact("e").entry().file_id, file_id_t(9));
  EXPECT_EQ(listing.FindExact("g").entry().file_id, file_id_t(10));
  EXPECT_EQ(listing.FindExact("g").entry().snapshot_version, 4);
  EXPECT_EQ(listing.next_name(), "k");
  EXPECT_FALSE(listing.starts_at_beginning());
}

// Runs the same steps with and without a reader holding the first chunk. The layout has to come
// out the same, and the held chunk has to keep its 1024 original names in order.
TEST(ListingChangeTest, GrowingBeyondTheChunkSizeSplitsInHalves) {
  for (const bool reader_holds_chunk : {false, true}) {
    SCOPED_TRACE(reader_holds_chunk ? "shared chunk" : "unshared chunk");
    LowlevelMetadataCacheDirEntries listing(false);
    std::vector<std::string> names = ListingNumberedNames(1024, "m");
    ASSERT_EQ(listing.UpdateDirEntries("m", ListingAnswer(names, "p")), ListingUpdate::kAbsorbed);
    ASSERT_EQ(listing.UpdateDirEntries("p", ListingAnswer({"p", "q"})), ListingUpdate::kAbsorbed);
    LowlevelMetadataCacheDirEntries::EntryPointer reader;
    if (reader_holds_chunk) reader = listing.FindExact(names[0]);

    // Inserted in the upper half: 1025 entries become 512 and 513.
    listing.AddDirEntry({file_id_t(1), 0, "m000700x"}, 1024);
    const auto chunks = ListingChunks(listing, names[0]);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), 512u);
    EXPECT_EQ(chunks[1].size(), 513u);
    EXPECT_EQ(chunks[0].back(), names[511]);
    EXPECT_EQ(chunks[1].front(), names[512]);
    EXPECT_THAT(chunks[2], ElementsAre("p", "q"));
    EXPECT_EQ(listing.FindExact("m000700x").chunk_index, 1);
    EXPECT_EQ(listing.FindExact("m000700x").entry().file_id, file_id_t(1));
    EXPECT_EQ(listing.FindExact("q").chunk_index, 2);

    // Inserted in the lower half of a full chunk: the new name goes low.
    listing.AddDirEntry({file_id_t(2), 0, "m000100x"}, 513);
    listing.AddDirEntry({file_id_t(3), 0, "m000101x"}, 513);
    const auto more = ListingChunks(listing, names[0]);
    ASSERT_EQ(more.size(), 4u);
    EXPECT_EQ(more[0].size(), 257u);
    EXPECT_EQ(more[1].size(), 257u);
    EXPECT_EQ(listing.FindExact("m000100x").chunk_index, 0);
    EXPECT_EQ(listing.FindExact("m000101x").chunk_index, 0);

    if (reader_holds_chunk) {
      ASSERT_EQ(reader.chunk->entries.size(), 1024u);
      for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(reader.chunk->entries[i].name, names[i]);
      }
    }
  }
}

// With the limit raised to one, each added name overflows its chunk and is split off, so three
// names end up in three chunks.
TEST(ListingChangeTest, ChunkSizeBelowOneActsAsOne) {
  LowlevelMetadataCacheDirEntries listing(false);
  ASSERT_EQ(listing.UpdateDirEntries("a", ListingAnswer({"a"}, "z")), ListingUpdate::kAbsorbed);
  listing.AddDirEntry({file_id_t(1), 0, "b"}, 0);
  listing.AddDirEntry({file_id_t(1), 0, "c"}, -5);
  EXPECT_THAT(ListingChunks(listing, "a"), ElementsAre(ElementsAre("a"), ElementsAre("b"),
                                                  ElementsAre("c")));
}

// Chunks are not left empty: without "b" its chunk disappears, and "d" moves from chunk 2 to chunk
// 1. Removing a name that is not listed changes nothing. The listing stays complete, since a
// removal alters neither where the run starts nor that it reaches the directory's end.
TEST(ListingChangeTest, RemovingAChunksOnlyEntryRemovesTheChunk) {
  LowlevelMetadataCacheDirEntries listing(false);
  ASSERT_EQ(listing.UpdateDirEntries("", ListingAnswer({"..", ".", "a"}, "b")), ListingUpdate::kAbsorbed);
  ASSERT_EQ(listing.UpdateDirEntries("b", ListingAnswer({"b"}, "c")), ListingUpdate::kAbsorbed);
  ASSERT_EQ(listing.UpdateDirEntries("c", ListingAnswer({"c", "d"})), ListingUpdate::kAbsorbed);
  EXPECT_EQ(listing.FindExact("d").chunk_index, 2);

  listing.RemoveDirEntry("b");
  listing.RemoveDirEntry("nothing");
  EXPECT_EQ(listing.chunk_count(), 2);
  EXPECT_EQ(listing.FindExact("d").chunk_index, 1);
  listing.RemoveDirEntry("a");
  EXPECT_THAT(ListingChunks(listing), ElementsAre(ElementsAre("..", "."), ElementsAre("c", "d")));
  EXPECT_TRUE(listing.IsComplete());
}

// The earlier run in the middle of the directory gives way to a listing of just the two dot names.
// ".." takes its id and version from the parent's stat, "." from the directory's own. Clear
// afterwards takes completeness away along with the names.
TEST(ListingChangeTest, InitializeEmptyMakesACompleteListing) {
  LowlevelMetadataCacheDirEntries listing(true);
  ASSERT_EQ(listing.UpdateDirEntries("m", ListingAnswer({"m"}, "n")), ListingUpdate::kAbsorbed);
  pbrpc::Stat parent;
  parent.set_file_id(3);
  parent.set_snapshot_version(9);
  pbrpc::Stat dir;
  dir.set_file_id(4);
  listing.InitializeEmpty(parent, dir);
  EXPECT_TRUE(listing.IsComplete());
  EXPECT_THAT(ListingChunks(listing), ElementsAre(ElementsAre("..", ".")));
  EXPECT_EQ(listing.FindExact("..").entry().file_id, file_id_t(3));
  EXPECT_EQ(listing.FindExact("..").entry().snapshot_version, 9);
  EXPECT_EQ(listing.FindExact(".").entry().file_id, file_id_t(4));
  listing.Clear();
  EXPECT_TRUE(listing.empty());
  EXPECT_FALSE(listing.IsComplete());
}

TEST(ListingChangeTest, ReaderKeepsItsVersionOfAChangedChunk) {
  LowlevelMetadataCacheDirEntries listing(false);
  ASSERT_EQ(listing.UpdateDirEntries("", ListingAnswer({"..", ".", "b", "d"})),
            ListingUpdate::kAbsorbed);
  std::string next;
  LowlevelMetadataCacheDirEntries::EntryPointer reader = listing.GetDirEntries("", &next);
  // Only the address is kept for comparison; it is `reader` that holds the chunk and so forces
  // later changes onto a copy.
  const CachedReaddirChunk* held = reader.chunk.get();

  listing.AddDirEntry({file_id_t(1), 0, "c"}, 1024);
  listing.RemoveDirEntry("b");
  listing.AddDirEntry({file_id_t(2), 0, "d"}, 1024);
  std::vector<std::string> seen;
  for (const CachedDirEntry& entry : reader.chunk->entries) seen.push_back(entry.name);
  EXPECT_THAT(seen, ElementsAre("..", ".", "b", "d"));
  // "d" was replaced with id 2 in the listing, while the reader's version still shows id 1003 from
  // the answer.
  EXPECT_EQ(reader.chunk->entries[3].file_id, file_id_t(1003));
  EXPECT_NE(listing.FindExact("c").chunk.get(), held);
  EXPECT_THAT(ListingChunks(listing), ElementsAre(ElementsAre("..", ".", "c", "d")));

  // Once the reader lets go, changes happen in place again.
  reader = LowlevelMetadataCacheDirEntries::EntryPointer();
  // The pointer returned by FindExact is a temporary that is gone at the end of this statement.
  // Keeping it in a variable would make it a reader, and the next addition would copy the chunk.
  const CachedReaddirChunk* current = listing.FindExact("c").chunk.get();
  listing.AddDirEntry({file_id_t(3), 0, "e"}, 1024);
  EXPECT_EQ(listing.FindExact("e").chunk.get(), current);
}

TEST(ListingDeathTest, PointerChecks) {
  LowlevelMetadataCacheDirEntries::EntryPointer none;
  EXPECT_DEATH(none.entry(), "chunk != nullptr");
  LowlevelMetadataCacheDirEntries listing(false);
  ASSERT_EQ(listing.UpdateDirEntries("", ListingAnswer({"..", "."})), ListingUpdate::kAbsorbed);
  LowlevelMetadataCacheDirEntries::EntryPointer p = listing.FindExact(".");
  // The chunk holds two entries, so 2 is the first index beyond them.
  p.index_in_chunk = 2;
  EXPECT_DEATH(p.entry(), "index_in_chunk < ");
  EXPECT_DEATH(listing.GetDirEntries("", nullptr), "next_name_after_output != nullptr");
  CachedReaddirChunk empty_chunk;
  EXPECT_DEATH(empty_chunk.first_filename(), "CachedDirEntry entries should never be empty");
}

}  // namespace
}  // namespace velmora
