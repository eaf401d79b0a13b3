/*
 * Drives single LowlevelStatCacheEntry objects through the answers a metadata service could give
 * and checks what they hand back, to which user and until when. Small builders make Stat and
 * ReaddirResponse messages, the fixture stores them under a fake clock, and a test then moves that
 * clock and reads the entry again. Boundaries are tested on both sides, so many times are a TTL
 * exactly or a TTL plus one millisecond. Counters, gauges and once-only warnings belong to the
 * whole process, which is why tests compare them with a value read beforehand or use fresh names.
 * The last test shares an entry between two threads through a ConcurrentHashmap.
 */
#include "volume/lowlevel_metadata_cache_entry.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"
#include "volume/iteration_cursor.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using SteadyTimePoint = LowlevelStatCacheEntry::SteadyTimePoint;
using EntryPointer = LowlevelMetadataCacheDirEntries::EntryPointer;

constexpr int64_t kEntryStartMs = 1'000'000'000;  // the fake clock's start
constexpr int64_t kEntryTtlMs = 5000;
constexpr int64_t kEntryNegativeTtlMs = 2000;
// A ctime far before the fake clock's time: no host changed the file lately.
constexpr int64_t kOldCtimeS = 1000;
// The octal modes carry the POSIX file type in their upper bits: 040000 marks a directory and
// 0100000 a regular file. Some tests depend on that type, because a growing mtime drops a listing
// for the directory mode and not for the file mode.
constexpr int32_t kDirectoryMode = 040755;
constexpr int32_t kFileMode = 0100644;
constexpr char kVolume[] = "volume-uuid";

// Several tests count on the fixed values set here: two links allow two decrements before zero,
// the size of 100 is smaller than the 4096 a later write reports, and the truncate epoch of 1
// matches the one in that write. Change them together with those tests.
pbrpc::Stat EntryStat(int64_t file_id, int32_t mode = kFileMode, int64_t mtime_s = 10,
                      int64_t ctime_s = kOldCtimeS) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_mode(mode);
  posix->set_mtime_s(mtime_s);
  posix->set_ctime_s(ctime_s);
  posix->set_size(100);
  posix->set_nlinks(2);
  posix->set_owner("alice");
  stat.mutable_system_attrs()->set_truncate_epoch(1);
  pbrpc::XAttr* xattr = stat.mutable_xattrs()->add_xattrs();
  xattr->set_name("user.tag");
  xattr->set_value("v");
  // Calling the mutable accessor is what marks the empty ACL message as present. Without it
  // has_acl() would be false on the stat that goes into the entry.
  stat.mutable_acl();
  return stat;
}

// The fake clock is set in milliseconds, so a prefetch start written as kEntryStartMs + 99 can be
// compared directly with a change made while the clock stood at kEntryStartMs + 100.
SteadyTimePoint SteadyAtMs(int64_t ms) { return SteadyTimePoint(std::chrono::milliseconds(ms)); }

// A readdir answer (in unsigned order) listing `names`, each with file id
// 500 + its index, continuing at `next`.
pbrpc::ReaddirResponse EntryListingAnswer(const std::vector<std::string>& names,
                                          const std::string& next = "") {
  pbrpc::ReaddirResponse response;
  for (size_t i = 0; i < names.size(); ++i) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(names[i]);
    entry->mutable_stbuf()->set_file_id(500 + static_cast<int64_t>(i));
    // A fixed version tells the sources of a lookup apart: a child found through the listing
    // reports 7, while one learned through AddLink leaves the caller's value as it was.
    entry->set_snapshot_version(7);
  }
  // The cursor names the entry at which the next answer has to begin. Tests that pass `next` get a
  // listing that is still incomplete; a listing read from its beginning without one counts as
  // complete.
  response.set_iteration_cursor(ToNetworkIterationCursor(IterationCursor(file_id_t(9), next)));
  // Set everywhere but in the test of its absence, whose warning comes once
  // per process.
  response.set_entry_order(pbrpc::ORDER_UNSIGNED);
  return response;
}

// Keeps one entry under a fake clock that stands still until a test moves it, so entry ages are
// exact numbers and not subject to how fast the test runs.
class CacheEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(kEntryStartMs);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // Passes null for the path and name outputs. Tests that check those outputs call UpdateStat
  // themselves.
  void Store(const std::string& user, const pbrpc::Stat& stat,
             const LowlevelStatCacheEntry::StatUpdate& update = {}, const std::string& name = "") {
    entry_.UpdateStat(kVolume, user, name, stat, update, nullptr, nullptr);
  }

  // Reads with the standard TTL and returns whether the entry could answer. The default filter
  // excludes nothing, so a hit needs attributes, extended attributes and ACL to be available to
  // that user at once; callers that care just about hit or miss leave `out` null and the result
  // lands in a scratch message.
  bool Copy(const std::string& user, pbrpc::Stat* out = nullptr,
            LowlevelStatCacheEntry::StatFilter filter = {}, int32_t* attr_valid_s = nullptr) {
    pbrpc::Stat scratch;
    return entry_.GetStatCopy(user, kVolume, kEntryTtlMs, out != nullptr ? out : &scratch, filter,
                              attr_valid_s);
  }

  // GoogleTest constructs the fixture before it calls SetUp, so this entry exists before the fake
  // clock is installed. Entries declared inside a test body are constructed under the fake clock.
  LowlevelStatCacheEntry entry_;
};

TEST_F(CacheEntryTest, AttributesAreFreshUpToTheirTtl) {
  Store("alice", EntryStat(5));
  struct Case {
    int64_t age_ms;
    bool hit;
    int32_t attr_valid_s;
  };
  // The validity is the remaining lifetime cut down to whole seconds. At age 1 there are 4,999 ms
  // left, which gives 4; at 4,001 there are 999 ms left, which gives 0 although the entry still
  // hits. At 5,001 the read misses and the output keeps the -1 it was given.
  const Case cases[] = {
      {0, true, 5},     {1, true, 4},    {3001, true, 1},  // 1,999 ms left give 1 s
      {4000, true, 1},  {4001, true, 0}, {kEntryTtlMs, true, 0},  // equality is fresh
      {kEntryTtlMs + 1, false, -1},
  };
  for (const Case& c : cases) {
    SetFakeTimeMs(kEntryStartMs + c.age_ms);
    // Reset for each row, so that a miss can be seen to leave the output alone instead of showing
    // the previous row's value.
    int32_t attr_valid_s = -1;
    pbrpc::Stat out;
    EXPECT_EQ(Copy("alice", &out, {}, &attr_valid_s), c.hit) << c.age_ms;
    EXPECT_EQ(attr_valid_s, c.attr_valid_s) << c.age_ms;
    if (c.hit) {
      EXPECT_EQ(out.file_id(), 5);
      EXPECT_EQ(out.posix_attrs().owner(), "alice");
      EXPECT_EQ(out.xattrs().xattrs_size(), 1);
    }
  }
}

TEST_F(CacheEntryTest, PartsServeOnlyTheUsersTheyWereFetchedFor) {
  Store("alice", EntryStat(5));
  EXPECT_TRUE(Copy("alice"));
  EXPECT_FALSE(Copy("bob"));
  // The skipped part must not be marked as fetched for bob, yet the extended attributes stored for
  // alice have to survive his update. Her full read further down checks the second half.
  LowlevelStatCacheEntry::StatUpdate without_xattrs;
  without_xattrs.skip_xattrs = true;
  Store("bob", EntryStat(5), without_xattrs);
  EXPECT_FALSE(Copy("bob"));  // attributes fresh, extended attributes never fetched for bob
  EXPECT_TRUE(Copy("bob", nullptr, {.exclude_xattrs = true}));
  // The flags hold one bit per part and user. Bob has names, attributes and ACL, and the missing
  // bit for extended attributes is what made his unfiltered read fail.
  EXPECT_EQ(entry_.user_flags("bob"), LowlevelStatCacheEntry::kUserNames |
                                          LowlevelStatCacheEntry::kUserAttributes |
                                          LowlevelStatCacheEntry::kUserAcl);
  EXPECT_TRUE(Copy("alice"));

  // With this option a store withdraws what earlier stores gave other users, so that carol is the
  // one user left who can read the entry.
  LowlevelStatCacheEntry::StatUpdate reset;
  reset.reset_other_users = true;
  Store("carol", EntryStat(5), reset);
  EXPECT_FALSE(Copy("alice"));
  // Bob is asked with extended attributes excluded because that is the form that hit before. His
  // unfiltered read missed already, so it would show nothing about the reset.
  EXPECT_FALSE(Copy("bob", nullptr, {.exclude_xattrs = true}));
  EXPECT_TRUE(Copy("carol"));
  EXPECT_EQ(entry_.user_flags("alice"), 0);
}

TEST_F(CacheEntryTest, ExcludedPartsAreAbsentAndNeedNoFreshness) {
  EXPECT_FALSE(Copy("alice", nullptr, {true, true, true}));  // no stat object at all
  Store("alice", EntryStat(5));
  // Ten lifetimes later the attributes, extended attributes and ACL have expired, so the hit below
  // is possible only because excluded parts are not checked for freshness.
  SetFakeTimeMs(kEntryStartMs + 10 * kEntryTtlMs);
  pbrpc::Stat out;
  ASSERT_TRUE(Copy("alice", &out, {true, true, true}));
  EXPECT_FALSE(out.has_posix_attrs());
  EXPECT_FALSE(out.has_xattrs());
  EXPECT_FALSE(out.has_acl());
  EXPECT_EQ(out.file_id(), 5);
  // Nothing is shown that needs a flag: any user gets the file id.
  EXPECT_TRUE(Copy("nobody", &out, {true, true, true}));
}

TEST_F(CacheEntryTest, StatWithoutSystemAttributesIsRefused) {
  // Volumes of their own in every run: the first refusal of a volume is
  // logged once per process.
  static int run = 0;
  ++run;
  const std::string volume_1 = "refusing-" + std::to_string(run) + "-1";
  const std::string volume_2 = "refusing-" + std::to_string(run) + "-2";
  ScopedLogCapture capture;
  pbrpc::Stat stat = EntryStat(5);
  stat.clear_system_attrs();
  std::string name = "unchanged";
  // The same refusal is made twice so that the count of one below proves the message is not
  // repeated. A non-null name output is passed to check that a refused store does not write it.
  entry_.UpdateStat(volume_1, "alice", "f", stat, {}, nullptr, &name);
  entry_.UpdateStat(volume_1, "alice", "f", stat, {}, nullptr, &name);
  EXPECT_FALSE(entry_.has_stat());
  EXPECT_EQ(name, "unchanged");
  // An entry starts with a use count of 1 and an accepted store raises it to 2, so a count still
  // at 1 shows that the refusal left before any accounting.
  EXPECT_EQ(entry_.use_count(), 1u);
  EXPECT_EQ(entry_.user_flags("alice"), 0);
  EXPECT_EQ(capture.Count("stat.has_system_attrs(): Mandatory attributes missing " + volume_1 +
                          " "),
            1);
  // A second volume gets its own message, so the once-only rule is kept per volume and not for the
  // process as a whole.
  entry_.UpdateStat(volume_2, "alice", "f", stat, {}, nullptr, nullptr);
  EXPECT_EQ(capture.Count("Mandatory attributes missing " + volume_2 + " "), 1);
  // A stat without POSIX attributes is stored with an empty set.
  stat = EntryStat(5);
  // Missing POSIX attributes are treated differently from missing system attributes: the stat is
  // accepted, and the reader finds a present but empty attribute message.
  stat.clear_posix_attrs();
  Store("alice", stat);
  pbrpc::Stat out;
  ASSERT_TRUE(Copy("alice", &out));
  EXPECT_TRUE(out.has_posix_attrs());
}

TEST_F(CacheEntryTest, PrefetchOlderThanALocalChangeIsDropped) {
  SetFakeTimeMs(kEntryStartMs + 100);
  // The entry has no stat yet, but the call still records the time of the change. That record is
  // what the prefetched answers are compared with.
  entry_.UpdateTimes(50, pbrpc::SETATTR_MTIME);  // a local change at +100
  // The counters are shared by the process and may have been raised by other tests, so their
  // starting values are kept and only the growth is compared.
  const int64_t stat_drops = CounterValue(
      "/lowlevel/metadata_cache/prefetch_stat_dropped_concurrent_modification");
  const int64_t link_drops = CounterValue(
      "/lowlevel/metadata_cache/prefetch_lookup_entry_dropped_concurrent_modification");
  const int64_t listing_drops = CounterValue(
      "/lowlevel/metadata_cache/prefetch_dir_entries_dropped_concurrent_modification");

  // An answer whose request began at the very millisecond of the change is dropped as well, since
  // it might have been produced before the change. Both start times therefore count, and each of
  // the three counters grows by 2.
  for (const int64_t start_ms : {kEntryStartMs + 99, kEntryStartMs + 100}) {
    LowlevelStatCacheEntry::StatUpdate prefetched;
    prefetched.prefetch_start = SteadyAtMs(start_ms);
    Store("alice", EntryStat(5), prefetched);
    EXPECT_FALSE(entry_.has_stat()) << start_ms;
    entry_.AddLink("alice", "child", file_id_t(6), nullptr, SteadyAtMs(start_ms));
    // UpdateDirEntries returns true when it discards the prefetched listing. The call with a later
    // start, at the end of this test, returns false and leaves a listing behind.
    EXPECT_TRUE(entry_.UpdateDirEntries("alice", "", EntryListingAnswer({"..", "."}), kEntryTtlMs,
                                        SteadyAtMs(start_ms)));
  }
  // Dropped answers must not leave user flags either, or alice would be treated as having fetched
  // parts the entry does not hold.
  EXPECT_EQ(entry_.user_flags("alice"), 0);
  EXPECT_EQ(entry_.dir_entries(), nullptr);
  EXPECT_EQ(CounterValue("/lowlevel/metadata_cache/prefetch_stat_dropped_concurrent_modification"),
            stat_drops + 2);
  EXPECT_EQ(CounterValue(
                "/lowlevel/metadata_cache/prefetch_lookup_entry_dropped_concurrent_modification"),
            link_drops + 2);
  EXPECT_EQ(CounterValue(
                "/lowlevel/metadata_cache/prefetch_dir_entries_dropped_concurrent_modification"),
            listing_drops + 2);

  // Started after the change: applied.
  LowlevelStatCacheEntry::StatUpdate later;
  // One millisecond after the change is enough for the answer to count as newer, so the stat and
  // the listing are both taken this time.
  later.prefetch_start = SteadyAtMs(kEntryStartMs + 101);
  Store("alice", EntryStat(5), later);
  EXPECT_TRUE(entry_.has_stat());
  EXPECT_FALSE(entry_.UpdateDirEntries("alice", "", EntryListingAnswer({"..", "."}), kEntryTtlMs,
                                       SteadyAtMs(kEntryStartMs + 101)));
  EXPECT_NE(entry_.dir_entries(), nullptr);
}

TEST_F(CacheEntryTest, NamesAndPaths) {
  struct Case {
    const char* what;
    int64_t file_id;
    std::string name;
    int64_t parent;
    std::string parent_path;
    std::string path;     // expected
    std::string stored;   // expected name
    size_t links;         // expected
  };
  // File id 1 is the root and has the path "/" without needing a name. Otherwise the path is the
  // parent path joined to the name with a single slash, so "/" and "a" give "/a" while "/x" and
  // "a" give "/x/a". A link also needs a parent id other than 0. The names "." and ".." describe a
  // position and not an entry in a parent, so they yield no name, path or link.
  const Case cases[] = {
      {"root without a name", 1, "", 0, "", "/", "", 0},
      {"other file without a name", 5, "", 0, "", "", "", 0},
      {"in the root", 5, "a", 1, "/", "/a", "a", 1},
      {"in a directory", 5, "a", 3, "/x", "/x/a", "a", 1},
      {"parent path unknown", 5, "a", 3, "", "", "a", 1},
      {"no parent id", 5, "a", 0, "/x", "/x/a", "a", 0},
      {"the directory itself", 5, ".", 0, "/x", "", "", 0},
      {"the parent seen from a child", 5, "..", 3, "/x", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LowlevelStatCacheEntry entry;
    LowlevelStatCacheEntry::StatUpdate update;
    update.parent_id = file_id_t(c.parent);
    update.parent_path = c.parent_path;
    // The two outputs follow different rules: the path is written only when the entry knows one,
    // and the name is written in all of these rows. The preset text makes a skipped write visible.
    std::string out_path = "untouched";
    std::string out_name = "untouched";
    entry.UpdateStat(kVolume, "alice", c.name, EntryStat(c.file_id), update, &out_path, &out_name);
    EXPECT_EQ(entry.path(), c.path);
    EXPECT_EQ(out_path, c.path.empty() ? "untouched" : c.path);
    EXPECT_EQ(entry.name(), c.stored);
    EXPECT_EQ(out_name, c.stored);
    LowlevelStatCacheEntry::LinkSet links;
    entry.GetLinks(&links);
    EXPECT_EQ(links.size(), c.links);
  }

  // A later store under another name keeps the path when no parent path
  // comes with it, and adds a second link.
  LowlevelStatCacheEntry::StatUpdate in_x{.parent_id = file_id_t(3), .parent_path = "/x"};
  Store("alice", EntryStat(5), in_x, "a");
  Store("alice", EntryStat(5), {.parent_id = file_id_t(4)}, "b");
  // Storing the first name again must not create a third link, because links form a set of parent
  // and name pairs. The entry's own name follows the latest store and is "a" again.
  Store("alice", EntryStat(5), in_x, "a");
  EXPECT_EQ(entry_.path(), "/x/a");
  EXPECT_EQ(entry_.name(), "a");
  LowlevelStatCacheEntry::LinkSet links;
  entry_.GetLinks(&links);
  EXPECT_THAT(links, UnorderedElementsAre(LowlevelStatCacheEntry::Link(file_id_t(3), "a"),
                                          LowlevelStatCacheEntry::Link(file_id_t(4), "b")));
  file_id_t parent;
  std::string name;
  // With two links either one is an acceptable answer, so the test asks only that parent and name
  // come from the same link.
  entry_.GetParentLink(&parent, &name);
  EXPECT_TRUE(links.contains({parent, name}));
}

TEST_F(CacheEntryTest, ParentLinkWithoutLinks) {
  // The outputs start with values that would be wrong, so the checks below prove that a call on an
  // entry without links overwrites both.
  file_id_t parent{9};
  std::string name = "x";
  entry_.GetParentLink(&parent, &name);
  EXPECT_EQ(parent, file_id_t(0));
  EXPECT_EQ(name, "");
  // A stat stored with a name but no parent id creates no link. GetParentLink then falls back to
  // the stored name.
  Store("alice", EntryStat(5), {}, "named");
  entry_.GetParentLink(&parent, &name);
  EXPECT_EQ(name, "named");
  // The root is an exception to that fallback: file id 1 has no parent link, so the name given
  // with the stat is not reported.
  LowlevelStatCacheEntry root;
  root.UpdateStat(kVolume, "alice", "root-name", EntryStat(1), {}, nullptr, nullptr);
  root.GetParentLink(&parent, &name);
  EXPECT_EQ(name, "");
}

TEST_F(CacheEntryTest, GrowingDirectoryMtimeDropsTheListing) {
  struct Case {
    const char* what;
    int32_t mode;
    int64_t mtime_s;
    bool keep_listing;
    bool dropped;
  };
  // The first stat has mtime 10, and a strictly greater one in a directory's stat means names may
  // have changed. An equal or smaller mtime keeps the listing. In the last row the new stat has a
  // file's mode, so its mtime says nothing about names and the listing stays although the earlier
  // stat was a directory's.
  const Case cases[] = {
      {"same mtime", kDirectoryMode, 10, false, false},
      {"greater mtime", kDirectoryMode, 11, false, true},
      {"smaller mtime", kDirectoryMode, 9, false, false},
      {"greater mtime, listing kept on request", kDirectoryMode, 11, true, false},
      {"a file's greater mtime", kFileMode, 11, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LowlevelStatCacheEntry entry;
    entry.UpdateStat(kVolume, "alice", "", EntryStat(5, kDirectoryMode, 10), {}, nullptr, nullptr);
    entry.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "a"}), kEntryTtlMs, {});
    ASSERT_TRUE(entry.dir_entries_complete());
    // The counter must move by exactly one in the row that drops the listing and stay put in the
    // others, so that rows which keep it are not counted as invalidations.
    const int64_t drops = CounterValue("/lowlevel/metadata_cache/mtime_invalidates_dentries");
    entry.UpdateStat(kVolume, "alice", "", EntryStat(5, c.mode, c.mtime_s),
                     {.keep_listing = c.keep_listing}, nullptr, nullptr);
    EXPECT_EQ(entry.dir_entries() == nullptr, c.dropped);
    EXPECT_EQ(entry.dir_entries_complete(), !c.dropped);
    EXPECT_EQ(CounterValue("/lowlevel/metadata_cache/mtime_invalidates_dentries"),
              drops + (c.dropped ? 1 : 0));
  }
}

TEST_F(CacheEntryTest, CtimeChangedByAnotherHostHidesTheEntry) {
  // Stat times are in seconds while the clock runs in milliseconds. The start of 1,000,000,000 ms
  // is second 1,000,000, and the ctimes below are offsets from that.
  const int64_t now_s = kEntryStartMs / 1000;
  Store("alice", EntryStat(5, kDirectoryMode, 10, now_s - 100));  // the baseline
  entry_.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "a"}), kEntryTtlMs, {});
  ASSERT_TRUE(Copy("alice"));

  // Fetched again: another host changed the file a second ago.
  Store("alice", EntryStat(5, kDirectoryMode, 10, now_s - 1), {.keep_listing = true});
  // The baseline ctime was 999,900 s and the new one is 999,999 s, so it differs from the baseline
  // and lies 1,000 ms back, less than the TTL of 5,000 ms. It would stop counting when 5,000 ms
  // old, which is at start + 4,000, the time used in the later check.
  EXPECT_TRUE(entry_.CtimeChangedRemotely(kEntryStartMs, kEntryTtlMs));
  const int64_t stat_misses = CounterValue("/lowlevel/metadata_cache/ctime_invalidates_stat");
  const int64_t listing_misses =
      CounterValue("/lowlevel/metadata_cache/ctime_invalidates_dentries");
  EXPECT_FALSE(Copy("alice"));
  EntryPointer position;
  std::string next;
  int64_t remaining_ms = -1;
  // The remote change hides the listing too, and it does so through its own counter. Stat and
  // listing misses are therefore counted separately.
  EXPECT_FALSE(entry_.GetDirEntries("alice", kEntryTtlMs, "", &position, &next, &remaining_ms));
  EXPECT_EQ(CounterValue("/lowlevel/metadata_cache/ctime_invalidates_stat"), stat_misses + 1);
  EXPECT_EQ(CounterValue("/lowlevel/metadata_cache/ctime_invalidates_dentries"),
            listing_misses + 1);
  {
    // With the tunable off both reads hit again, which shows that the entry still held the data
    // and merely refused to serve it. The scope ends the override before the remaining checks.
    testing_support::ScopedTunable off("improved-interhost-consistency", "false");
    EXPECT_TRUE(Copy("alice"));
    EXPECT_TRUE(entry_.GetDirEntries("alice", kEntryTtlMs, "", &position, &next, &remaining_ms));
    position = EntryPointer();
  }
  // Once that ctime lies a TTL in the past it no longer counts as news.
  EXPECT_FALSE(entry_.CtimeChangedRemotely(kEntryStartMs + kEntryTtlMs - 1000, kEntryTtlMs));
  // This client's own change makes the new ctime its baseline.
  Store("alice", EntryStat(5, kDirectoryMode, 10, now_s - 1), {.setattrs = pbrpc::SETATTR_MODE});
  EXPECT_FALSE(entry_.CtimeChangedRemotely(kEntryStartMs, kEntryTtlMs));
  EXPECT_TRUE(Copy("alice"));
  // So does a ctime this client set through a namespace change.
  Store("alice", EntryStat(5, kDirectoryMode, 10, now_s + 1));
  // A ctime one second ahead of this client's clock counts as a remote change as well, so a host
  // whose clock runs fast is still noticed.
  EXPECT_TRUE(entry_.CtimeChangedRemotely(kEntryStartMs, kEntryTtlMs));
  entry_.UpdateTimes(now_s + 2, pbrpc::SETATTR_CTIME);
  EXPECT_FALSE(entry_.CtimeChangedRemotely(kEntryStartMs, kEntryTtlMs));
}

TEST_F(CacheEntryTest, CtimesFromTheServiceNeverOverflow) {
  // Converting seconds to milliseconds would overflow for these values. INT64_MAX / 999 is just
  // above the largest number that can be multiplied by 1000, so it tests the edge where the two
  // outer values test the extremes.
  for (const int64_t ctime_s : {INT64_MAX, INT64_MIN, INT64_MAX / 999}) {
    LowlevelStatCacheEntry entry;
    entry.UpdateStat(kVolume, "alice", "", EntryStat(5, kFileMode, 10, ctime_s), {}, nullptr,
                     nullptr);
    // The first store sets the baseline and the second has the same ctime, so the entry has
    // something to compare and must find no change.
    entry.UpdateStat(kVolume, "alice", "", EntryStat(5, kFileMode, 10, ctime_s), {}, nullptr,
                     nullptr);
    EXPECT_FALSE(entry.CtimeChangedRemotely(kEntryStartMs, kEntryTtlMs));
    // Nothing is asserted here; the call is made so that the same extreme values also pass through
    // the path for local time changes, where an overflow would show under a sanitizer.
    entry.UpdateTimes(ctime_s, pbrpc::SETATTR_CTIME | pbrpc::SETATTR_MTIME);
  }
}

TEST_F(CacheEntryTest, TimesOnlyMoveForwardAndKeepTheAttributesLifetime) {
  Store("alice", EntryStat(5, kFileMode, 10, kOldCtimeS));
  // Leaving out extended attributes and ACL ties the reads to the lifetime of the POSIX attributes
  // alone, which is the one this test is about.
  const LowlevelStatCacheEntry::StatFilter attributes_only{.exclude_xattrs = true,
                                                           .exclude_acl = true};
  pbrpc::Stat out;
  SetFakeTimeMs(kEntryStartMs + kEntryTtlMs - 1);
  // The time 5 is offered for both fields. It is below the stored mtime of 10, which stays, while
  // atime was not set in the stat and takes the new value.
  entry_.UpdateTimes(5, pbrpc::SETATTR_MTIME | pbrpc::SETATTR_ATIME);  // older mtime
  ASSERT_TRUE(Copy("alice", &out, attributes_only));
  EXPECT_EQ(out.posix_attrs().mtime_s(), 10);
  EXPECT_EQ(out.posix_attrs().atime_s(), 5);
  // Only the flagged field may move: ctime goes from 1,000 to 1,005 and mtime remains 10 even
  // though the offered time is greater.
  entry_.UpdateTimes(kOldCtimeS + 5, pbrpc::SETATTR_CTIME);
  ASSERT_TRUE(Copy("alice", &out, attributes_only));
  EXPECT_EQ(out.posix_attrs().ctime_s(), kOldCtimeS + 5);
  EXPECT_EQ(out.posix_attrs().mtime_s(), 10);
  EXPECT_GT(entry_.last_change(), SteadyTimePoint());

  // The local changes told the times, not the rest of the attributes
  // (another client's chmod): they expire when they would have without them,
  // and a change after that does not bring them back.
  SetFakeTimeMs(kEntryStartMs + kEntryTtlMs + 1);
  EXPECT_FALSE(Copy("alice", &out, attributes_only));
  entry_.UpdateTimes(kOldCtimeS + 9, pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME);
  EXPECT_FALSE(Copy("alice", &out, attributes_only));
  // Adding a name changes the directory's times by another route, and it must not revive the
  // expired attributes any more than UpdateTimes does.
  entry_.AddDirEntryAndUpdateTimes("alice", "d", EntryStat(71), kEntryTtlMs, kOldCtimeS + 10,
                                   pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME, 1024, nullptr);
  EXPECT_FALSE(Copy("alice", &out, attributes_only));
  // Fetched again, they live a whole lifetime from then.
  Store("alice", EntryStat(5, kFileMode, kOldCtimeS + 10, kOldCtimeS + 10));
  // The last store happened at start + 5,001, so at start + 10,000 the attributes are 4,999 ms old
  // and have one millisecond to spare.
  SetFakeTimeMs(kEntryStartMs + 2 * kEntryTtlMs);
  EXPECT_TRUE(Copy("alice", &out, attributes_only));
}

TEST_F(CacheEntryTest, WriteResponseSizeIsMergedButDoesNotExtendTheLifetime) {
  Store("alice", EntryStat(5));
  SetFakeTimeMs(kEntryStartMs + 3000);
  pbrpc::OSDWriteResponse written;
  written.set_size_in_bytes(4096);
  // The stat carries the same truncate epoch, so both sizes belong to the same state of the file
  // and the larger one wins: 4,096 over 100, also when a later stat brings 100 again.
  written.set_truncate_epoch(1);
  // The write time is passed in nanoseconds and shows up as whole seconds in both mtime and ctime:
  // 1,050 here.
  entry_.UpdateFromWriteResponse(written, (kOldCtimeS + 50) * 1'000'000'000, kEntryTtlMs);
  pbrpc::Stat out;
  int32_t attr_valid_s = 0;
  ASSERT_TRUE(Copy("alice", &out, {}, &attr_valid_s));
  EXPECT_EQ(out.posix_attrs().size(), 4096);
  EXPECT_EQ(out.posix_attrs().mtime_s(), kOldCtimeS + 50);
  EXPECT_EQ(out.posix_attrs().ctime_s(), kOldCtimeS + 50);
  // The stat is 3,000 ms old and has 2,000 ms left. Had the write restarted the lifetime, this
  // would be 5.
  EXPECT_EQ(attr_valid_s, 2);
  SetFakeTimeMs(kEntryStartMs + kEntryTtlMs + 1);
  EXPECT_FALSE(Copy("alice"));

  // A stat fetched later that reports less keeps the written size.
  SetFakeTimeMs(kEntryStartMs + 20'000);
  Store("alice", EntryStat(5));
  ASSERT_TRUE(Copy("alice", &out));
  EXPECT_EQ(out.posix_attrs().size(), 4096);
}

TEST_F(CacheEntryTest, LookupChildFromChildrenNegativesAndListing) {
  Store("alice", EntryStat(3, kDirectoryMode));
  // Three sources can answer a lookup, and each gets a name of its own here: a child learned
  // through AddLink, a recorded absence, and the listing, where "listed" is at index 2 and so has
  // file id 502.
  entry_.AddLink("alice", "known", file_id_t(40), nullptr, {});
  entry_.AddNegativeName("alice", "absent");
  entry_.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "listed"}), kEntryTtlMs, {});

  // The value -1 stands for "no answer" in both fields. Starting from it shows which outputs a
  // lookup wrote.
  struct Result {
    int64_t snapshot = -1;
    file_id_t child{-1};
    bool known_absent = false;
  };
  const auto lookup = [&](const std::string& user, const std::string& name) {
    Result r;
    entry_.LookupChild(user, name, kEntryTtlMs, kEntryNegativeTtlMs, &r.snapshot, &r.child,
                       &r.known_absent);
    return r;
  };

  Result r = lookup("alice", "known");
  EXPECT_EQ(r.child, file_id_t(40));
  EXPECT_EQ(r.snapshot, -1);
  r = lookup("alice", "listed");
  EXPECT_EQ(r.child, file_id_t(502));
  EXPECT_EQ(r.snapshot, 7);
  // A complete and young listing proves that a name does not exist. That is reported through the
  // flag, whereas a name recorded as absent makes the lookup throw ENOENT, as checked below.
  r = lookup("alice", "missing");
  EXPECT_EQ(r.child, file_id_t(-1));
  EXPECT_TRUE(r.known_absent);
  r = lookup("bob", "known");  // never fetched for bob
  EXPECT_EQ(r.child, file_id_t(-1));

  const int64_t enoents = CounterValue("/lowlevel/metadata_cache/enoent_cached_response");
  // The negative TTL is 2,000 ms and this is 1,999 ms after the name was recorded. Unlike the
  // normal TTL, an age equal to the limit already counts as expired.
  SetFakeTimeMs(kEntryStartMs + kEntryNegativeTtlMs - 1);
  try {
    lookup("alice", "absent");
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
    EXPECT_STREQ(e.what(), "cached result");
  }
  EXPECT_EQ(CounterValue("/lowlevel/metadata_cache/enoent_cached_response"), enoents + 1);
  // Exactly the negative TTL later: no longer known absent.  The complete
  // listing no longer says so either.
  SetFakeTimeMs(kEntryStartMs + kEntryNegativeTtlMs);
  r = lookup("alice", "absent");
  EXPECT_FALSE(r.known_absent);
  EXPECT_EQ(r.child, file_id_t(-1));
  // The listing still answers for names it contains, because those live by the longer normal TTL.
  // Just its evidence of absence ends with the negative TTL.
  r = lookup("alice", "listed");
  EXPECT_EQ(r.child, file_id_t(502));

  // A resolved child answers for the lifetime since the service last named
  // it; the same answer again gives it another, another child's does not
  // (the known id stays, unconfirmed).  A fresh stat of the child is no
  // confirmation of the name: another client may have renamed it.
  SetFakeTimeMs(kEntryStartMs + kEntryTtlMs);
  EXPECT_EQ(lookup("alice", "known").child, file_id_t(40));
  // At start + 5,000 the same id arrives again and renews "known" until start + 10,000. The name
  // "moved" is first learned at this time with id 41.
  entry_.AddLink("alice", "known", file_id_t(40), nullptr, {});
  entry_.AddLink("alice", "moved", file_id_t(41), nullptr, {});
  SetFakeTimeMs(kEntryStartMs + 2 * kEntryTtlMs);
  EXPECT_EQ(lookup("alice", "known").child, file_id_t(40));
  entry_.AddLink("alice", "moved", file_id_t(42), nullptr, {});
  SetFakeTimeMs(kEntryStartMs + 2 * kEntryTtlMs + 1);
  // One millisecond past 10,000 "known" is 5,001 ms old. "moved" is just as old, because the
  // answer with id 42 did not renew it, and the listing dates from the start.
  EXPECT_EQ(lookup("alice", "known").child, file_id_t(-1));
  EXPECT_EQ(lookup("alice", "moved").child, file_id_t(-1));
  EXPECT_EQ(lookup("alice", "listed").child, file_id_t(-1));
  entry_.AddLink("alice", "moved", file_id_t(41), nullptr, {});
  EXPECT_EQ(lookup("alice", "moved").child, file_id_t(41));

  // A listing without a negative TTL never says a name is absent.
  SetFakeTimeMs(kEntryStartMs);
  LowlevelStatCacheEntry fresh;
  fresh.UpdateDirEntries("alice", "", EntryListingAnswer({"..", "."}), kEntryTtlMs, {});
  r = Result();
  fresh.LookupChild("alice", "x", kEntryTtlMs, 0, &r.snapshot, &r.child, &r.known_absent);
  EXPECT_FALSE(r.known_absent);
}

TEST_F(CacheEntryTest, ChildIdsStayNearOneHundred) {
  // These 99 children and the one added next make 100. The limit is checked before a child is
  // added, so the 100th goes in while 99 are present and nothing is removed.
  for (int i = 0; i < 99; ++i) {
    entry_.AddLink("alice", "c" + std::to_string(i), file_id_t(100 + i), nullptr, {});
  }
  entry_.AddLink("alice", "c99", file_id_t(7), nullptr, {});
  const auto known = [&] {
    int count = 0;
    for (int i = 0; i < 200; ++i) {
      int64_t snapshot = 0;
      file_id_t child{-1};
      bool absent = false;
      // Both TTLs are 0, which still finds the children: the clock has not moved, and an age of 0
      // equals the limit and is therefore fresh.
      entry_.LookupChild("alice", "c" + std::to_string(i), 0, 0, &snapshot, &child, &absent);
      count += child != file_id_t(-1) ? 1 : 0;
    }
    return count;
  };
  EXPECT_EQ(known(), 100);  // 99 children: nothing removed before the 100th
  // The names become c108 and c109, inside the range of 200 that known() looks through.
  for (const int64_t child : {8, 9}) {  // an even and an odd id
    entry_.AddLink("alice", "c" + std::to_string(100 + child), file_id_t(child), nullptr, {});
  }
  // The first new child finds 100 present, 50 are removed and it becomes the 51st. The second
  // finds 51, nothing is removed, and the total is 52.
  EXPECT_EQ(known(), 52);  // 100 children: 50 went before the 101st came
  // A known name keeps its id.
  entry_.AddLink("alice", "c108", file_id_t(1234), nullptr, {});
  int64_t snapshot = 0;
  file_id_t child{-1};
  bool absent = false;
  entry_.LookupChild("alice", "c108", 0, 0, &snapshot, &child, &absent);
  EXPECT_EQ(child, file_id_t(8));
  // SetChildId replaces the id of a name it knows, where AddLink with the same arguments left the
  // old id 8 in place.
  entry_.SetChildId("c108", file_id_t(1234));
  entry_.SetChildId("never-added", file_id_t(5));
  entry_.LookupChild("alice", "c108", 0, 0, &snapshot, &child, &absent);
  EXPECT_EQ(child, file_id_t(1234));
  EXPECT_EQ(known(), 52);
}

TEST_F(CacheEntryTest, AddLinkForgetsTheNameWasAbsent) {
  entry_.AddNegativeName("alice", "n");
  // If the recorded absence survived this call, the lookup below would throw ENOENT for a name
  // that now has a child.
  entry_.AddLink("alice", "n", file_id_t(4), nullptr, {});
  int64_t snapshot = 0;
  file_id_t child{-1};
  bool absent = false;
  EXPECT_NO_THROW(entry_.LookupChild("alice", "n", kEntryTtlMs, kEntryNegativeTtlMs, &snapshot,
                                     &child, &absent));
  EXPECT_EQ(child, file_id_t(4));
}

TEST_F(CacheEntryTest, ShouldEvict) {
  struct Case {
    const char* what;
    int64_t advance_ms;
    uint32_t min_use_count;
    int64_t cutoff_ms;
    bool pinned;
    bool evict;
  };
  // An unpinned entry goes when its data has outlived the TTL, with an age equal to the TTL still
  // being fresh. A fresh one goes only if its use count is below the minimum and its last use lies
  // strictly before the cutoff: at start it is older than start + 1 but not older than start. Two
  // uses satisfy a minimum of two.
  const Case cases[] = {
      {"fresh, periodic pass", 0, 0, 0, false, false},
      {"expired", kEntryTtlMs + 1, 0, 0, false, true},
      {"expired at the boundary", kEntryTtlMs, 0, 0, false, false},
      {"fresh but rarely used and older than the cutoff", 0, 100, kEntryStartMs + 1, false, true},
      {"rarely used but newer than the cutoff", 0, 100, kEntryStartMs, false, false},
      {"used enough", 0, 2, kEntryStartMs + 1, false, false},
      {"pinned and expired", 10 * kEntryTtlMs, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetFakeTimeMs(kEntryStartMs);
    LowlevelStatCacheEntry entry;
    entry.UpdateStat(kVolume, "alice", "", EntryStat(5), {}, nullptr, nullptr);  // 2 uses
    // Linking a newer version is what pins an entry, and the pin outweighs even ten elapsed
    // lifetimes.
    if (c.pinned) entry.InvalidateAndLinkNewVersion(nullptr, file_id_t(6));
    const int64_t now = kEntryStartMs + c.advance_ms;
    EXPECT_EQ(entry.ShouldEvict(c.min_use_count, c.cutoff_ms, now, kEntryTtlMs,
                                kEntryNegativeTtlMs),
              c.evict);
  }

  // A negative name keeps an otherwise expired entry for its own TTL.
  LowlevelStatCacheEntry entry;
  // This entry holds nothing but the negative name. The normal TTL is passed as 0 so that the
  // negative TTL alone decides the two results.
  entry.AddNegativeName("alice", "x");
  EXPECT_FALSE(entry.ShouldEvict(0, 0, kEntryStartMs + kEntryNegativeTtlMs - 1, 0,
                                 kEntryNegativeTtlMs));
  EXPECT_TRUE(entry.ShouldEvict(0, 0, kEntryStartMs + kEntryNegativeTtlMs + 1, 0,
                                kEntryNegativeTtlMs));
}

TEST_F(CacheEntryTest, UseCountIsCappedAndDecays) {
  for (int i = 0; i < 700; ++i) Copy("alice");  // misses count nothing
  EXPECT_EQ(entry_.use_count(), 1u);
  Store("alice", EntryStat(5));
  for (int i = 0; i < 700; ++i) ASSERT_TRUE(Copy("alice"));
  // One at the start, one for the store and 700 for the hits make 702, so the count itself may
  // pass 700. The next pass leaves 490, which is 70 percent of 700, whereas 70 percent of 702
  // would be 491: the cap is applied during the pass.
  EXPECT_EQ(entry_.use_count(), 702u);
  EXPECT_FALSE(entry_.ShouldEvict(0, 0, kEntryStartMs, kEntryTtlMs, 0));
  EXPECT_EQ(entry_.use_count(), 490u);
  // At 70 percent per pass the count goes from 490 to 343, 240, 168 and on, and reaches zero well
  // before the sixtieth pass. The entry stays fresh throughout, so no pass may ask for its
  // eviction.
  for (int pass = 0; pass < 60; ++pass) {
    EXPECT_FALSE(entry_.ShouldEvict(0, 0, kEntryStartMs, kEntryTtlMs, 0));
  }
  EXPECT_EQ(entry_.use_count(), 0u);
  // Never used since: a forced eviction with any threshold takes it.
  EXPECT_TRUE(entry_.ShouldEvict(1, kEntryStartMs + 1, kEntryStartMs, kEntryTtlMs, 0));
}

TEST_F(CacheEntryTest, InvalidateForgetsEverythingButLinksAndPaths) {
  Store("alice", EntryStat(5, kDirectoryMode), {.parent_id = file_id_t(3), .parent_path = "/p"},
        "d");
  entry_.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "x"}), kEntryTtlMs, {});
  entry_.AddLink("alice", "child", file_id_t(8), nullptr, {});
  // A grant with no permission bits still records that the user's access was confirmed. It makes
  // CheckAccess with mask 0 succeed until Invalidate removes it.
  entry_.RecordAccessGrant("alice", 0);
  LowlevelStatCacheEntry::LinkSet links;
  // The links are copied out for the caller and also stay in the entry, as the second GetLinks
  // call confirms.
  entry_.Invalidate(&links);
  EXPECT_THAT(links, ElementsAre(LowlevelStatCacheEntry::Link(file_id_t(3), "d")));
  LowlevelStatCacheEntry::LinkSet again;
  entry_.GetLinks(&again);
  EXPECT_EQ(again, links);
  EXPECT_EQ(entry_.path(), "/p/d");
  // The stat object survives without being served: its parts no longer belong to a user, and what
  // remains readable is the file id.
  EXPECT_TRUE(entry_.has_stat());
  EXPECT_FALSE(Copy("alice"));
  EXPECT_TRUE(Copy("bob", nullptr, {true, true, true}));  // the file id needs no flag
  EXPECT_EQ(entry_.dir_entries(), nullptr);
  EXPECT_FALSE(entry_.CheckAccess("alice", kEntryTtlMs, 0));
  int64_t snapshot = 0;
  file_id_t child{-1};
  bool absent = false;
  entry_.LookupChild("alice", "child", kEntryTtlMs, kEntryNegativeTtlMs, &snapshot, &child,
                     &absent);
  EXPECT_EQ(child, file_id_t(-1));
  // The age is 2,000 ms, well inside the 5,000 ms TTL, so an entry that had not been invalidated
  // would be kept here.
  EXPECT_TRUE(entry_.ShouldEvict(0, 0, kEntryStartMs + kEntryNegativeTtlMs, kEntryTtlMs,
                                 kEntryNegativeTtlMs));
}

TEST_F(CacheEntryTest, NewerVersionPinsTheEntryOnce) {
  GaugeMetric* pinned = MetricByName<GaugeMetric>("/lowlevel/metadata_cache/pinned_entries");
  ASSERT_NE(pinned, nullptr);
  const int64_t before = pinned->Value();
  {
    // The inner scope decides when the entries are destroyed, so the gauge can be compared once
    // more after their destructors have run.
    LowlevelStatCacheEntry entry;
    EXPECT_EQ(entry.GetNextVersion(), file_id_t(-1));
    entry.InvalidateAndLinkNewVersion(nullptr, file_id_t(20));
    // Linking another version replaces the id and must not count the entry a second time, because
    // it will be unpinned once.
    entry.InvalidateAndLinkNewVersion(nullptr, file_id_t(21));
    EXPECT_EQ(entry.GetNextVersion(), file_id_t(21));
    EXPECT_EQ(pinned->Value(), before + 1);
    // Clearing twice lowers the gauge once. An unguarded second decrement would leave it below its
    // starting value.
    entry.ClearNextVersion();
    entry.ClearNextVersion();
    EXPECT_EQ(entry.GetNextVersion(), file_id_t(-1));
    EXPECT_EQ(pinned->Value(), before);
    entry.InvalidateAndLinkNewVersion(nullptr, file_id_t(22));
    // Moved into the cache's table and out again: still counted once.
    LowlevelStatCacheEntry moved(std::move(entry));
    // Moves have to transfer the pin together with the version. If the moved-from entries kept it,
    // their destructors would lower the gauge again and it would end below `before`.
    LowlevelStatCacheEntry assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.GetNextVersion(), file_id_t(22));
    EXPECT_EQ(pinned->Value(), before + 1);
  }
  EXPECT_EQ(pinned->Value(), before);  // a destroyed entry is no longer pinned
}

TEST_F(CacheEntryTest, RemovingChildrenAndLinks) {
  file_id_t removed{-1};
  entry_.AddLink("alice", "a", file_id_t(10), nullptr, {});
  entry_.AddLink("alice", "b", file_id_t(11), nullptr, {});
  // The result tells the caller whether the entry has become worthless and can be dropped. Child
  // "b" is still known, so the answer is false, and the removed child's id comes back through the
  // output.
  EXPECT_FALSE(entry_.RemoveChild("a", &removed));
  EXPECT_EQ(removed, file_id_t(10));
  removed = file_id_t(-1);
  EXPECT_FALSE(entry_.RemoveChild("nothing", &removed));
  EXPECT_EQ(removed, file_id_t(-1));
  EXPECT_TRUE(entry_.RemoveChild("b", &removed));  // nothing of value left

  Store("alice", EntryStat(3, kDirectoryMode));
  entry_.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "x", "y"}), kEntryTtlMs, {});
  // The name "x" is now known twice, with id 502 in the listing and 12 as a child. RemoveChild has
  // to clear both places, or a later lookup would find it again.
  entry_.AddLink("alice", "x", file_id_t(12), nullptr, {});
  EXPECT_FALSE(entry_.RemoveChild("x", &removed));  // attributes are cached
  EXPECT_TRUE(entry_.dir_entries()->FindExact("x").empty());
  // Taking out a removed name does not make the listing incomplete, since the remaining names are
  // still the full content of the directory.
  EXPECT_TRUE(entry_.dir_entries_complete());
  entry_.RemoveListedName("y", kEntryTtlMs);
  EXPECT_TRUE(entry_.dir_entries()->FindExact("y").empty());

  // ForgetChild reports in the same way whether something worth keeping is left, shown first on an
  // entry that knew nothing but the child.
  LowlevelStatCacheEntry linked;
  linked.AddLink("alice", "k", file_id_t(1), nullptr, {});
  EXPECT_TRUE(linked.ForgetChild("k"));
  linked.AddLink("alice", "k", file_id_t(1), nullptr, {});
  linked.UpdateStat(kVolume, "alice", "me", EntryStat(4), {.parent_path = "/"}, nullptr, nullptr);
  EXPECT_FALSE(linked.ForgetChild("k"));  // its path is known
}

TEST_F(CacheEntryTest, LinkCountReachesZero) {
  EXPECT_FALSE(entry_.DecrementLinkCount());  // nothing cached
  Store("alice", EntryStat(5));              // two links
  EXPECT_FALSE(entry_.DecrementLinkCount());
  EXPECT_TRUE(entry_.DecrementLinkCount());
  // A count the service sent as zero or less cannot go lower.
  for (const int32_t nlinks : {0, -3, INT32_MIN}) {
    // Such counts are already at or below zero, so the answer must be true without a subtraction;
    // subtracting from INT32_MIN would overflow.
    pbrpc::Stat stat = EntryStat(5);
    stat.mutable_posix_attrs()->set_nlinks(nlinks);
    Store("alice", stat);
    EXPECT_TRUE(entry_.DecrementLinkCount()) << nlinks;
  }
}

TEST_F(CacheEntryTest, ANewSubdirectoryRaisesOnlyACountingLinkCount) {
  entry_.CountNewSubdirectory();  // nothing cached: nothing to raise
  EXPECT_FALSE(Copy("alice"));
  // Directories that count their subdirectories have at least two links, so 2 becomes 3 and 7
  // becomes 8. Counts of 1 and 0 do not follow that convention and are left alone, and INT32_MAX
  // stays because adding one would overflow.
  struct Case {
    int32_t stored;
    int32_t shown;
  } cases[] = {{2, 3}, {7, 8}, {1, 1}, {0, 0}, {INT32_MAX, INT32_MAX}};
  for (const Case& c : cases) {
    pbrpc::Stat stat = EntryStat(5, kDirectoryMode);
    stat.mutable_posix_attrs()->set_nlinks(c.stored);
    Store("alice", stat);
    entry_.CountNewSubdirectory();
    pbrpc::Stat out;
    ASSERT_TRUE(Copy("alice", &out)) << c.stored;
    EXPECT_EQ(out.posix_attrs().nlinks(), c.shown) << c.stored;
  }
}

TEST_F(CacheEntryTest, AnExpiredStatMissesWhileTheListingStays) {
  pbrpc::Stat parent = EntryStat(2, kDirectoryMode);
  pbrpc::Stat dir = EntryStat(3, kDirectoryMode);
  Store("alice", dir);
  entry_.InitializeDirEntriesEmpty("alice", parent, dir, false);
  // The stat and the listing have separate lifetimes. Ending the first forces a new fetch of the
  // attributes while readers of the directory can go on using the names.
  entry_.ExpireStat();
  EXPECT_FALSE(Copy("alice"));
  EntryPointer position;
  std::string next;
  int64_t remaining_ms = 0;
  EXPECT_TRUE(entry_.GetDirEntries("alice", kEntryTtlMs, "", &position, &next, &remaining_ms));
  Store("alice", dir);
  EXPECT_TRUE(Copy("alice")) << "the next answer is fresh again";
}

TEST_F(CacheEntryTest, AccessGrants) {
  EXPECT_FALSE(entry_.CheckAccess("alice", kEntryTtlMs, 0));
  // Read and execute are granted at the start and write a second later. The age is kept per
  // permission, so the later grant must not extend the earlier ones.
  entry_.RecordAccessGrant("alice", pbrpc::ACCESS_FLAGS_R_OK | pbrpc::ACCESS_FLAGS_X_OK);
  SetFakeTimeMs(kEntryStartMs + 1000);
  entry_.RecordAccessGrant("alice", pbrpc::ACCESS_FLAGS_W_OK);
  struct Case {
    int64_t at_ms;
    uint32_t mask;
    bool granted;
  };
  const uint32_t r = pbrpc::ACCESS_FLAGS_R_OK;
  const uint32_t w = pbrpc::ACCESS_FLAGS_W_OK;
  const uint32_t x = pbrpc::ACCESS_FLAGS_X_OK;
  const uint32_t d = pbrpc::ACCESS_FLAGS_D_OK;
  // A mask is granted when each of its bits is, so r | d fails because d was never given. At 5,001
  // ms r has expired while w is 4,001 ms old and still valid. Mask 0 passes as long as one grant
  // is alive and fails at 6,001 ms, when w is 5,001 ms old too.
  const Case cases[] = {
      {0, 0, true},         {0, r, true},          {0, r | x, true},     {0, r | w | x, true},
      {0, d, false},        {0, r | d, false},     {kEntryTtlMs, r, true},
      {kEntryTtlMs + 1, r, false}, {kEntryTtlMs + 1, w, true}, {kEntryTtlMs + 1, 0, true},
      {kEntryTtlMs + 1001, 0, false},
  };
  for (const Case& c : cases) {
    SetFakeTimeMs(kEntryStartMs + c.at_ms);
    EXPECT_EQ(entry_.CheckAccess("alice", kEntryTtlMs, c.mask), c.granted)
        << c.at_ms << " mask " << c.mask;
  }
  EXPECT_FALSE(entry_.CheckAccess("bob", kEntryTtlMs, 0));
}

TEST_F(CacheEntryTest, NewDirectoryListsItsTwoNames) {
  pbrpc::Stat parent = EntryStat(2, kDirectoryMode);
  pbrpc::Stat dir = EntryStat(3, kDirectoryMode);
  dir.set_snapshot_version(4);
  entry_.InitializeDirEntriesEmpty("alice", parent, dir, false);
  ASSERT_TRUE(entry_.dir_entries_complete());
  EntryPointer position;
  std::string next = "untouched";
  int64_t remaining_ms = 0;
  SetFakeTimeMs(kEntryStartMs + 1500);
  ASSERT_TRUE(entry_.GetDirEntries("alice", kEntryTtlMs, "", &position, &next, &remaining_ms));
  // The listing starts with ".." and then ".", although "." sorts first by bytes. The first takes
  // its file id from the parent's stat and the second its snapshot version from the directory's
  // own.
  EXPECT_EQ(position.entry().name, "..");
  EXPECT_EQ(position.entry().file_id, file_id_t(2));
  EXPECT_EQ(position.chunk->entries[1].snapshot_version, 4);
  EXPECT_EQ(next, "");
  // A listing created for a new directory ages from its creation, so 1,500 ms later 3,500 ms
  // remain.
  EXPECT_EQ(remaining_ms, kEntryTtlMs - 1500);
  // GetDirEntries requires an empty output position and aborts otherwise, so the position has to
  // be released before it is used again.
  position = EntryPointer();
  EXPECT_FALSE(entry_.GetDirEntries("bob", kEntryTtlMs, "", &position, &next, &remaining_ms));
  SetFakeTimeMs(kEntryStartMs + kEntryTtlMs + 1);
  EXPECT_FALSE(entry_.GetDirEntries("alice", kEntryTtlMs, "", &position, &next, &remaining_ms));

  // A listing that a read of the new directory already filled is kept.
  SetFakeTimeMs(kEntryStartMs);
  LowlevelStatCacheEntry raced;
  raced.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "early"}), kEntryTtlMs, {});
  ScopedLogCapture capture;
  // The earlier listing already contains a real answer with the name "early". Replacing it by the
  // two standard names would hide that file, so the call leaves it alone and logs a message.
  raced.InitializeDirEntriesEmpty("alice", parent, dir, false);
  EXPECT_FALSE(raced.dir_entries()->FindExact("early").empty());
  EXPECT_TRUE(capture.Contains("was listed before its creation was recorded"));
}

TEST_F(CacheEntryTest, ListingAgeCountsFromItsFirstAnswer) {
  entry_.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "a"}, "b"), kEntryTtlMs, {});
  EXPECT_FALSE(entry_.dir_entries_complete());
  SetFakeTimeMs(kEntryStartMs + kEntryTtlMs);
  // The continuation arrives when the first answer is exactly one TTL old, which is still fresh,
  // so it is joined as a second chunk and completes the listing.
  entry_.UpdateDirEntries("alice", "b", EntryListingAnswer({"b", "c"}), kEntryTtlMs, {});
  EXPECT_TRUE(entry_.dir_entries_complete());
  EXPECT_EQ(entry_.dir_entries()->chunk_count(), 2);
  EntryPointer position;
  std::string next;
  int64_t remaining_ms = -1;
  ASSERT_TRUE(entry_.GetDirEntries("alice", kEntryTtlMs, "c", &position, &next, &remaining_ms));
  // The position lies in the chunk that has just arrived, yet no time remains, because the whole
  // listing is as old as its first answer.
  EXPECT_EQ(remaining_ms, 0);
  position = EntryPointer();
  SetFakeTimeMs(kEntryStartMs + kEntryTtlMs + 1);
  EXPECT_FALSE(entry_.GetDirEntries("alice", kEntryTtlMs, "c", &position, &next, &remaining_ms));
  // A continuation of an expired listing starts a new one.
  entry_.UpdateDirEntries("alice", "c", EntryListingAnswer({"c", "d"}), kEntryTtlMs, {});
  // The answer reaches the end of the directory but starts at "c", so the names before it are
  // unknown and the listing cannot count as complete. Its lifetime starts afresh.
  EXPECT_FALSE(entry_.dir_entries_complete());
  EXPECT_EQ(entry_.dir_entries()->chunk_count(), 1);
  ASSERT_TRUE(entry_.GetDirEntries("alice", kEntryTtlMs, "c", &position, &next, &remaining_ms));
  EXPECT_EQ(remaining_ms, kEntryTtlMs);
  position = EntryPointer();
  entry_.DropDirEntries();
  EXPECT_EQ(entry_.dir_entries(), nullptr);
  EXPECT_FALSE(entry_.GetDirEntries("alice", kEntryTtlMs, "c", &position, &next, &remaining_ms));
}

TEST_F(CacheEntryTest, BrokenListingAnswersAreReportedOncePerDirectory) {
  // The stat supplies the directory's file id, 31, which the message below is expected to mention.
  Store("alice", EntryStat(31, kDirectoryMode));
  ScopedLogCapture capture;
  for (int i = 0; i < 3; ++i) {
    entry_.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "a"}), kEntryTtlMs, {});
    // A directory has at least its two standard names, so an answer from the beginning without
    // entries cannot be right. The listing read just before is emptied and is no longer complete.
    entry_.UpdateDirEntries("alice", "", EntryListingAnswer({}), kEntryTtlMs, {});
    EXPECT_TRUE(entry_.dir_entries()->empty());
    EXPECT_FALSE(entry_.dir_entries_complete());
    // An empty answer that still names a continuation, and then one with "b" before "a", put other
    // kinds of odd answers through the same directory. The wider count further down shows that
    // they add no message of their own.
    entry_.UpdateDirEntries("alice", "a", EntryListingAnswer({}, "q"), kEntryTtlMs, {});
    entry_.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "b", "a"}), kEntryTtlMs,
                            {});
  }
  EXPECT_EQ(capture.Count("Readdir response for directory 31 at \"\" breaks the listing rules "
                          "(no entries for a listing from the beginning); the cached listing was "
                          "dropped"),
            1);
  EXPECT_EQ(capture.Count("breaks the listing rules"), 1);
  // An answer that merely ends the directory is no fault.
  LowlevelStatCacheEntry other;
  other.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "a"}, "b"), kEntryTtlMs, {});
  other.UpdateDirEntries("alice", "b", EntryListingAnswer({}), kEntryTtlMs, {});
  EXPECT_EQ(capture.Count("breaks the listing rules"), 1);
  // A cursor without a name fails the read.
  pbrpc::ReaddirResponse bad = EntryListingAnswer({"..", "."});
  bad.set_iteration_cursor("\x01\x02");
  EXPECT_THROW(other.UpdateDirEntries("alice", "", bad, kEntryTtlMs, {}), PosixErrorException);
}

TEST_F(CacheEntryTest, AnswerWithoutOrderWarnsOncePerProcess) {
  // The warning's flag is process-wide: looked at in a fresh child.
  EXPECT_EXIT(
      {
        ScopedLogCapture capture;
        for (int i = 0; i < 3; ++i) {
          LowlevelStatCacheEntry entry;
          pbrpc::ReaddirResponse answer = EntryListingAnswer({"..", ".", "a"});
          answer.clear_entry_order();
          entry.UpdateDirEntries("alice", "", answer, kEntryTtlMs, {});
          // The exit code tells the parent what went wrong: 2 if an answer without an order was
          // taken as signed, 1 if the warning did not appear exactly once, and 0 for success.
          if (entry.dir_entries()->signed_order()) std::_Exit(2);
        }
        std::_Exit(capture.Count("Readdir response does not contain directory order "
                                 "information.") == 1
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
  LowlevelStatCacheEntry entry;
  // The order matters for the first byte of the third name, 0xc3. As a signed char it is -61 and
  // sorts before "z" at 122; unsigned it is 195 and would come after. This answer is therefore
  // correctly sorted only under the signed order.
  pbrpc::ReaddirResponse answer = EntryListingAnswer({"..", ".", "\xc3\xa9", "z"});
  answer.set_entry_order(pbrpc::ORDER_SIGNED);
  entry.UpdateDirEntries("alice", "", answer, kEntryTtlMs, {});
  EXPECT_TRUE(entry.dir_entries()->signed_order());
  EXPECT_TRUE(entry.dir_entries_complete());
}

TEST_F(CacheEntryTest, CreatedNamesJoinAFreshListing) {
  Store("alice", EntryStat(3, kDirectoryMode, 10, kOldCtimeS), {.parent_path = "/"}, "dir");
  entry_.UpdateDirEntries("alice", "", EntryListingAnswer({"..", ".", "a", "c"}), kEntryTtlMs, {});
  pbrpc::Stat child = EntryStat(70);
  child.set_snapshot_version(2);
  // The name belongs between "a" and "c", so this covers an insertion in the middle, whereas "d"
  // below goes at the end.
  entry_.AddDirEntry("alice", "b", child, kEntryTtlMs, 1024);
  EXPECT_EQ(entry_.dir_entries()->FindExact("b").entry().file_id, file_id_t(70));
  EXPECT_EQ(entry_.dir_entries()->FindExact("b").entry().snapshot_version, 2);
  std::string path = "untouched";
  entry_.AddDirEntryAndUpdateTimes("alice", "d", EntryStat(71), kEntryTtlMs, kOldCtimeS + 9,
                                   pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME, 1024, &path);
  // The directory's own path comes back through the output, made from the parent path "/" and the
  // name "dir" of its stat.
  EXPECT_EQ(path, "/dir");
  pbrpc::Stat out;
  ASSERT_TRUE(Copy("alice", &out));
  // The local addition moved the directory's mtime forward without costing it the listing, so the
  // lookup below still finds the new name there.
  EXPECT_EQ(out.posix_attrs().mtime_s(), kOldCtimeS + 9);
  int64_t snapshot = 0;
  file_id_t found{-1};
  bool absent = false;
  entry_.LookupChild("alice", "d", kEntryTtlMs, kEntryNegativeTtlMs, &snapshot, &found, &absent);
  EXPECT_EQ(found, file_id_t(71));

  // An expired listing is not extended.
  SetFakeTimeMs(kEntryStartMs + kEntryTtlMs + 1);
  entry_.AddDirEntry("alice", "e", EntryStat(72), kEntryTtlMs, 1024);
  EXPECT_TRUE(entry_.dir_entries()->FindExact("e").empty());
}

// These are plain tests without the fixture, so no fake clock is installed for them.
TEST(CacheEntryDeathTest, CallerErrors) {
  LowlevelStatCacheEntry entry;
  EXPECT_DEATH(entry.GetLinks(nullptr), "links != nullptr");
  EXPECT_DEATH(entry.AddDirEntry("alice", "", pbrpc::Stat(), 1, 1024), "!name.empty\\(\\)");
  entry.InitializeDirEntriesEmpty("alice", pbrpc::Stat(), pbrpc::Stat(), false);
  // A position that already refers to an entry is the caller error under test, and the listing
  // created above supplies one.
  EntryPointer held = entry.dir_entries()->FindExact(".");
  std::string next;
  int64_t remaining = 0;
  // The huge TTL keeps the listing fresh whatever the clock says, so expiry cannot be the reason
  // why the call stops early.
  EXPECT_DEATH(entry.GetDirEntries("alice", 1'000'000'000'000, "", &held, &next, &remaining),
               "output->empty\\(\\)");
}

// The cache's own pattern: a reader takes a listing position through the
// table under the entry's stripe lock and walks it after the lock is gone,
// while another thread adds and removes names through the same table.
TEST_F(CacheEntryTest, ReaderWalksItsChunkWhileTheTableChangesTheListing) {
  ConcurrentHashmap<int64_t, std::shared_ptr<LowlevelStatCacheEntry>> table(4, 16);
  constexpr int64_t kDir = 3;
  std::vector<std::string> names = {"..", "."};
  // Counting from 1000 gives the names the same length, so their numeric order is also their byte
  // order and the answer keeps the sorting rule.
  for (int i = 0; i < 300; ++i) names.push_back("g" + std::to_string(1000 + i));
  std::shared_ptr<LowlevelStatCacheEntry> stored;
  // The callback uses the slot's pointer without a check: it relies on the table having placed an
  // entry there before the call.
  table.CreateAndOrUpdateWithShared(kDir, [&](std::shared_ptr<LowlevelStatCacheEntry>* slot, bool) {
    LowlevelStatCacheEntry* entry = slot->get();
    entry->UpdateStat(kVolume, "alice", "", EntryStat(kDir, kDirectoryMode), {}, nullptr, nullptr);
    entry->UpdateDirEntries("alice", "", EntryListingAnswer(names), kEntryTtlMs, {});
  }, &stored);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 300; ++round) {
      // A name such as "g1000w" sorts between "g1000" and "g1001". The 40 names used therefore
      // fall near the front of the listing, where the reader's position from the beginning also
      // lies.
      const std::string name = "g" + std::to_string(1000 + round % 40) + "w";
      table.UpdateIfPresent(kDir, [&](std::shared_ptr<LowlevelStatCacheEntry>* slot) {
        LowlevelStatCacheEntry* entry = slot->get();
        // Every third round removes. Since 40 is not divisible by 3, a name's successive visits
        // shift through add, add and remove, which also covers adding a name that is present and
        // removing one that is not.
        if (round % 3 == 2) {
          entry->RemoveListedName(name, kEntryTtlMs);
        } else {
          entry->AddDirEntry("alice", name, EntryStat(9000 + round), kEntryTtlMs, 100);
        }
      });
    }
    done = true;
  });
  int walks = 0;
  // The reader goes on until the writer has finished and makes at least 30 walks, so the test
  // still does its work if one of the threads is much faster.
  while (!done.load() || walks < 30) {
    EntryPointer position;
    std::string next;
    int64_t remaining_ms = 0;
    std::vector<std::string> snapshot;
    table.UpdateIfPresent(kDir, [&](std::shared_ptr<LowlevelStatCacheEntry>* slot) {
      LowlevelStatCacheEntry* entry = slot->get();
      ASSERT_TRUE(entry->GetDirEntries("alice", kEntryTtlMs, "", &position, &next, &remaining_ms));
      // The names are copied while the table still holds the lock, which gives a reference for
      // what the chunk contained when the position was taken.
      for (const CachedDirEntry& e : position.chunk->entries) snapshot.push_back(e.name);
    });
    // A failed ASSERT inside the callback leaves only the callback, so the test has to check here
    // that it really received a position.
    ASSERT_FALSE(position.empty());
    // The lock has been released and the writer may be changing the listing at this moment. The
    // chunk a position refers to must stay alive and unchanged, so the writer's changes may not
    // show up in it during the repeated passes.
    for (int again = 0; again < 3; ++again) {
      ASSERT_EQ(position.chunk->entries.size(), snapshot.size());
      for (size_t i = 0; i < snapshot.size(); ++i) {
        ASSERT_EQ(position.chunk->entries[i].name, snapshot[i]);
      }
    }
    ++walks;
  }
  // The writer uses the table and the flag by reference, so it has to finish before these locals
  // are destroyed.
  writer.join();
}

}  // namespace
}  // namespace velmora
