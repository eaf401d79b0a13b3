/*
 * Exercises a volume's metadata cache through its public calls, with most tests on a fake clock
 * they move by hand. The main fixture builds a cache whose cleanup timer is held back, so expiry
 * and eviction happen only when a test advances the time and calls PerformPeriodicCleanup itself.
 * Helpers build service answers with attributes derived from the file id, store them for the user
 * alice, and read them back as optionals in which nullopt means a miss. Entry counts go to a gauge
 * shared by the caches of the process, so tests compare differences and not absolute values.
 * Behaviour that occurs once per process, such as a log line, runs in a fresh death test child
 * that reports through its exit code.
 */
#include "volume/lowlevel_metadata_cache.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/text.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_base.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/held_timers.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"
#include "threads/timer.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"
#include "volume/iteration_cursor.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::HeldTimerExecutor;
using testing_support::ScopedFreshDeathTestChild;
using testing_support::ScopedTunable;
using MdcFilter = LowlevelMetadataCache::StatFilter;

// In seconds this is 2'000'000, far above kMdcOldCtimeS, so a ctime taken from the clock can be
// told from the stored 1000.
constexpr int64_t kMdcStartMs = 2'000'000'000;  // the fake clock's start
// One second below the default negative lifetime of 10 s, so a cached missing name can outlive
// attributes stored at the same moment. A third of it, 3000 ms, is the age below which forced
// eviction leaves an entry alone.
constexpr int64_t kMdcTtlMs = 9000;
constexpr int64_t kMdcOldCtimeS = 1000;  // long before the fake clock: nobody changed the files
constexpr int32_t kMdcDirMode = 040755;
constexpr int32_t kMdcFileMode = 0100644;
constexpr char kMdcVolume[] = "5f0c2a34-volume";
// GetCachedPath reports a path as complete when its walk up the parent links arrives at this
// directory and finds it cached.
constexpr file_id_t kMdcRoot{1};
constexpr file_id_t kMdcDir{20};
constexpr int64_t kMdcGiB = int64_t{1} << 30;
// Attributes only: listings and most lookups ask for nothing else.
constexpr MdcFilter kMdcAttrsOnly{.exclude_xattrs = true, .exclude_acl = true};

// The size follows from the id, so file 5 has 500 bytes and file 30 has 3000. The mtime of 10 is
// low enough that later updates are visible as a rise. The truncate epoch of 1 is the one the
// tests' write responses carry, which lets their size apply to this stat.
pbrpc::Stat MdcStat(int64_t file_id, int32_t mode = kMdcFileMode, int32_t nlinks = 1) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_mode(mode);
  posix->set_mtime_s(10);
  posix->set_ctime_s(kMdcOldCtimeS);
  posix->set_size(file_id * 100);
  posix->set_nlinks(nlinks);
  posix->set_owner("alice");
  stat.mutable_system_attrs()->set_truncate_epoch(1);
  return stat;
}

// Two links is the count of a directory without subdirectories: its name in the parent and its own
// ".".
pbrpc::Stat MdcDirStat(int64_t file_id) { return MdcStat(file_id, kMdcDirMode, 2); }

// A readdir answer of kMdcDir listing `names` (in unsigned order), name i
// with file id `first_id` + i and attributes ("." with the directory's own,
// ".." with the root's), continuing at `next` (empty: the end).
pbrpc::ReaddirResponse MdcListing(const std::vector<std::string>& names, int64_t first_id,
                                  const std::string& next = "") {
  // The index advances over "." and ".." as well, although these take fixed ids. For {"..", ".",
  // "f"} with `first_id` 40, "f" is name 2 and gets file id 42.
  pbrpc::ReaddirResponse response;
  for (size_t i = 0; i < names.size(); ++i) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(names[i]);
    if (names[i] == ".") {
      *entry->mutable_stbuf() = MdcDirStat(kMdcDir.Get());
    } else if (names[i] == "..") {
      *entry->mutable_stbuf() = MdcDirStat(1);
    } else {
      *entry->mutable_stbuf() = MdcStat(first_id + static_cast<int64_t>(i));
    }
  }
  // The position travels in the encoded form that the cache has to decode, so a test can damage it
  // to provoke a failed read. An empty `next` marks the directory's end, which is what makes a
  // listing complete.
  response.set_iteration_cursor(ToNetworkIterationCursor(IterationCursor(kMdcDir, next)));
  response.set_entry_order(pbrpc::ORDER_UNSIGNED);
  return response;
}

// What a fill callback received.
struct MdcFilled {
  // The fields follow the order of the fill callback's values, so a test can write an expected
  // call as one braced list. Both validities are in milliseconds.
  std::string name;
  int64_t file_id;
  int64_t listing_valid_ms;
  int64_t attr_valid_ms;
  bool is_last;
  std::string next_name;

  // Memberwise equality lets ElementsAre compare whole callbacks, so a wrong flag or next name
  // fails as surely as a wrong entry.
  bool operator==(const MdcFilled&) const = default;
  // GoogleTest prints values with this operator when a matcher fails; without it a mismatch would
  // show raw bytes.
  friend std::ostream& operator<<(std::ostream& out, const MdcFilled& f) {
    return out << f.name << "(" << f.file_id << ", " << f.listing_valid_ms << ", "
               << f.attr_valid_ms << ", " << f.is_last << ", next " << f.next_name << ")";
  }
};

// A cache of one volume on a fake clock, with a timer service that runs
// nothing: the tests drive the cleanup passes themselves.
class MetadataCacheTest : public ::testing::Test {
 protected:
  // The order matters. The clock must be fake before the cache takes its first time, and the held
  // timers must be the default before the constructor schedules its cleanup; otherwise the pass
  // would land on another timer service.
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(kMdcStartMs);
    held_scope_ = std::make_unique<ScopedDefaultTimer>(&held_timers_);
    cache_ = MakeCache(1000);
  }
  // Reverses SetUp: the cache goes while its timer service and the fake clock are still in place,
  // then the default timer is restored, and the clock is shut down last.
  void TearDown() override {
    cache_.reset();
    held_scope_.reset();
    FakeClock::Shutdown();
  }

  // Takes the size option as given, so 0 yields a disabled cache. Tests that need a small limit
  // assign the result to `cache_`, which destroys the cache SetUp made.
  std::unique_ptr<LowlevelMetadataCache> MakeCache(int64_t size_option,
                                                   const std::string& uuid = kMdcVolume) {
    return std::make_unique<LowlevelMetadataCache>(uuid, size_option, kMdcTtlMs);
  }

  // The cache's stat of `file_id` for `user`, or nullopt on a miss.
  std::optional<pbrpc::Stat> Stat(file_id_t file_id, const std::string& user = "alice",
                                  const std::string& tenant = "",
                                  LowlevelMetadataCache* cache = nullptr) {
    // GetStat also reports the remaining validity and the newest known version. They are dropped
    // here; tests that care about them call GetStat directly.
    pbrpc::Stat out;
    int32_t valid_s = -1;
    file_id_t latest{-1};
    LowlevelMetadataCache* c = cache != nullptr ? cache : cache_.get();
    if (!c->GetStat(user, tenant, 0, file_id, &out, kMdcAttrsOnly, &valid_s, &latest)) {
      return std::nullopt;
    }
    return out;
  }

  // Stores `stat` as a lookup of `name` in `parent` for alice.
  void StoreLookup(file_id_t parent, const std::string& name, const pbrpc::Stat& stat,
                   LowlevelMetadataCache* cache = nullptr, const std::string& tenant = "") {
    (cache != nullptr ? cache : cache_.get())
        ->StoreStatAndLink("alice", tenant, 0, file_id_t(stat.file_id()), parent, name, stat,
                           {.skip_xattrs = true, .skip_acl = true});
  }

  // A file `id` that alice fetched at the current time, then used `uses`
  // more times.
  void StoreUsed(int64_t id, int uses) {
    // The store itself counts as the first use, so `uses` = 0 leaves an entry used once. Extended
    // attributes and the ACL are skipped because this stat carries neither, and storing it in full
    // would record an empty list.
    cache_->StoreStat("alice", "", 0, file_id_t(id), MdcStat(id),
                      {.skip_xattrs = true, .skip_acl = true});
    // A hit raises the entry's use count, which forced eviction compares with its thresholds. The
    // result is dropped because only the counting matters.
    for (int i = 0; i < uses; ++i) Stat(file_id_t(id));
  }

  // Asks whether an entry exists, whatever it holds. An invalidated, expired or pinned entry can
  // be present while Stat misses, so tests use the two together to tell a removed entry from one
  // without usable attributes.
  bool Present(file_id_t file_id, int64_t snapshot = 0) {
    return cache_->InspectEntry(snapshot, file_id, [](const LowlevelMetadataCache::Entry&) {});
  }

  // Lists kMdcDir completely as [names...] for alice.
  void ListDirectory(const std::vector<std::string>& names, int64_t first_id) {
    // The start name and the cursor's next name are both empty, so this one answer covers the
    // directory from start to end and the listing is complete. That is what allows Lookup to deny
    // names that are not in it.
    cache_->UpdateDirEntriesAndFillResult("alice", 0, kMdcDir, "", MdcListing(names, first_id),
                                          std::nullopt, kMdcAttrsOnly, {});
  }

  // A batch served from the cache at `name`, with a callback that stops
  // after `stop_after` entries (never when negative).
  std::optional<std::vector<MdcFilled>> Batch(const std::string& name, std::string* next,
                                              int stop_after = -1) {
    // Collects what the cache delivers. The callback returns true to go on, so with `stop_after` 1
    // the first entry is recorded and the answer is false, which ends the batch there.
    std::vector<MdcFilled> filled;
    auto fill = [&](const pbrpc::DirectoryEntry& entry, int64_t listing_ms, int64_t attr_ms,
                    bool is_last, const std::string& next_name) {
      filled.push_back({entry.name(), entry.stbuf().file_id(), listing_ms, attr_ms, is_last,
                        next_name});
      return stop_after < 0 || static_cast<int>(filled.size()) < stop_after;
    };
    // A miss must be decided before the first callback: entries already handed to a caller could
    // not be taken back when it then asks the service.
    if (!cache_->GetDirEntries("alice", 0, kMdcDir, kMdcAttrsOnly, name, next, fill)) {
      EXPECT_THAT(filled, IsEmpty());
      return std::nullopt;
    }
    return filled;
  }

  HeldTimerExecutor held_timers_;
  std::unique_ptr<ScopedDefaultTimer> held_scope_;
  std::unique_ptr<LowlevelMetadataCache> cache_;
  // Both metrics are looked up by name and shared by caches across the process. Other caches may
  // have moved them before, so tests read a value first and check the change.
  GaugeMetricWithStats* size_gauge_ =
      MetricByName<GaugeMetricWithStats>("/lowlevel/metadata_cache/size");
  DynamicQualifiedCounterMetric* too_small_ =
      MetricByName<DynamicQualifiedCounterMetric>("/lowlevel/metadata_cache/too_small");
};

// --- Sizing, construction, configuration ---

TEST(MetadataCacheSizeTest, OptionOrUsableMemory) {
  // An option of 0 or more is taken as it stands and the memory is ignored; -1 selects a size by
  // memory.
  struct Case {
    int64_t option;
    int64_t memory;
    int64_t entries;
  };
  // Each step is checked on both sides. One byte below 4 GiB still gives 100'000 entries and
  // exactly 4 GiB gives 200'000; the same holds at 8 and 16 GiB. From 16 GiB on the size stays at
  // 1'000'000, as the 512 GiB row shows.
  const Case cases[] = {
      {0, 64 * kMdcGiB, 0},  // disabled
      {12345, 1 * kMdcGiB, 12345},
      {-1, 4 * kMdcGiB - 1, 100'000},
      {-1, 4 * kMdcGiB, 200'000},
      {-1, 8 * kMdcGiB - 1, 200'000},
      {-1, 8 * kMdcGiB, 500'000},
      {-1, 16 * kMdcGiB - 1, 500'000},
      {-1, 16 * kMdcGiB, 1'000'000},
      {-1, 512 * kMdcGiB, 1'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeMetadataCacheSize(c.option, c.memory), c.entries)
        << c.option << " " << c.memory;
  }
}

TEST(MetadataCacheSizeDeathTest, AutomaticSizeIsLoggedOncePerProcess) {
  // The line is logged once per process, so an earlier automatic size in this binary would have
  // used it up. The child starts without that history. Its first call falls between 4 and 8 GiB
  // and logs 200000; the second automatic call, at 20 GiB, must add no line.
  ScopedFreshDeathTestChild fresh;
  EXPECT_EXIT(
      {
        ScopedLogCapture capture;
        const int64_t first = ComputeMetadataCacheSize(-1, 5 * kMdcGiB);
        ComputeMetadataCacheSize(-1, 20 * kMdcGiB);  // another volume
        ComputeMetadataCacheSize(7, 20 * kMdcGiB);   // not automatic
        const bool ok =
            first == 200'000 &&
            capture.Count("Setting metadata cache size to") == 1 &&
            capture.Contains("Setting metadata cache size to 200000 based on available system "
                             "memory of " +
                             FormatByteSizeSigned(5 * kMdcGiB, 0));
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MetadataCacheTest, ConstructionSchedulesTheCleanupTimer) {
  // Exactly one timer, due after 10'000 ms, comes from the constructor. The held executor records
  // the request without running it, which is why no cleanup interferes with the other tests.
  ASSERT_EQ(held_timers_.scheduled.size(), 1u);
  EXPECT_EQ(held_timers_.scheduled[0].first, "LowlevelMetadataCache::PerformPeriodicCleanup");
  EXPECT_EQ(held_timers_.scheduled[0].second, 10'000);
  EXPECT_TRUE(cache_->IsEnabled());
  EXPECT_EQ(cache_->max_size(), 1000);
  // 9000 ms are reported as 9 whole seconds. The negative lifetime was not passed in, so 10 s is
  // its default.
  EXPECT_EQ(cache_->ttl_s(), 9);
  EXPECT_EQ(cache_->negative_ttl_s(), 10);
}

TEST_F(MetadataCacheTest, SizeZeroOrTtlZeroDisablesTheCache) {
  // The disabled cache must leave the shared gauge alone too, since its calls return without
  // creating an entry.
  const int64_t gauge_before = size_gauge_->Value();
  auto disabled = MakeCache(0);
  EXPECT_FALSE(disabled->IsEnabled());
  StoreLookup(kMdcRoot, "a", MdcStat(5), disabled.get());
  disabled->RecordAccess(0, file_id_t(5), "alice", 0);
  EXPECT_EQ(disabled->size(), 0);
  EXPECT_EQ(size_gauge_->Value(), gauge_before);
  pbrpc::Stat out;
  EXPECT_FALSE(disabled->Lookup("alice", "", 0, kMdcRoot, "a", &out, kMdcAttrsOnly, nullptr));

  // A configuration with a lifetime of 0 disables an enabled cache: what it
  // holds is not served any more.
  StoreLookup(kMdcRoot, "a", MdcStat(5));
  // Establishes that the entry can be served, so the miss after the configuration is caused by the
  // lifetime of 0 and not by a failed store.
  ASSERT_TRUE(Stat(file_id_t(5)));
  pbrpc::FileMetadataCacheConfiguration config;
  config.set_cache_ttl_ms(0);
  cache_->ApplyConfiguration(config);
  EXPECT_FALSE(cache_->IsEnabled());
  EXPECT_FALSE(Stat(file_id_t(5)));
}

TEST_F(MetadataCacheTest, DisablingConfigurationEmptiesTheCache) {
  // While disabled the cache takes no updates: what it held before would be
  // stale once it is enabled again.
  StoreLookup(kMdcRoot, "a", MdcStat(5));
  // Brings the count to three: the root, which holds only the link to "a", then file 5 and file 6.
  cache_->StoreStat("alice", "", 0, file_id_t(6), MdcStat(6), {});
  cache_->AbsorbNewSnapshot(0, file_id_t(6), MdcStat(7));  // pins 6
  ASSERT_EQ(cache_->size(), 3);
  const int64_t gauge_before = size_gauge_->Value();
  pbrpc::FileMetadataCacheConfiguration off;
  off.set_cache_ttl_ms(0);
  cache_->ApplyConfiguration(off);
  // Only the pinned entry survives, because it holds the link from file 6 to its newer version 7.
  // The root and file 5 are dropped and the gauge falls by those two.
  EXPECT_EQ(cache_->size(), 1);
  EXPECT_TRUE(Present(file_id_t(6)));
  EXPECT_EQ(size_gauge_->Value(), gauge_before - 2);

  // The cached size of file 5 was 500 and the file is now empty. The disabled cache skips this
  // update, so an entry kept across the pause would report 500 bytes again once the cache is
  // enabled.
  pbrpc::Stat truncated = MdcStat(5);
  truncated.mutable_posix_attrs()->set_size(0);
  cache_->StoreStat("alice", "", 0, file_id_t(5), truncated, {});  // skipped
  pbrpc::FileMetadataCacheConfiguration on;
  on.set_cache_ttl_ms(kMdcTtlMs);
  cache_->ApplyConfiguration(on);
  EXPECT_FALSE(Stat(file_id_t(5)));
  pbrpc::Stat out;
  EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcRoot, "a", &out, kMdcAttrsOnly, nullptr));
  // A configuration that leaves it enabled keeps what it holds.
  StoreLookup(kMdcRoot, "a", MdcStat(5));
  pbrpc::FileMetadataCacheConfiguration longer;
  longer.set_cache_ttl_ms(2 * kMdcTtlMs);
  cache_->ApplyConfiguration(longer);
  EXPECT_TRUE(Stat(file_id_t(5)));
  // Releases the pin, which otherwise keeps entry 6 through cleanups and disabling alike.
  cache_->ForgetNextVersion(file_id_t(6));
}

TEST_F(MetadataCacheTest, NamespaceChangesMoveTimesForwardOnly) {
  // Starts from mtime 10 and ctime 1000, so one update with 500 lies above the first and below the
  // second.
  cache_->StoreStat("alice", "", 0, kMdcDir, MdcDirStat(kMdcDir.Get()), {});
  // The mtime rises, the ctime (1000) is not lowered to 500.
  cache_->UpdateTimes(0, kMdcDir, 500, pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME);
  EXPECT_EQ(Stat(kMdcDir)->posix_attrs().mtime_s(), 500);
  EXPECT_EQ(Stat(kMdcDir)->posix_attrs().ctime_s(), kMdcOldCtimeS);
  // An older time, such as one from a change reported late, must not move the mtime back from 500
  // to 400.
  cache_->UpdateTimes(0, kMdcDir, 400, pbrpc::SETATTR_MTIME);
  EXPECT_EQ(Stat(kMdcDir)->posix_attrs().mtime_s(), 500);
}

TEST_F(MetadataCacheTest, ConfigurationTakesThePresentFieldsAndLogsChanges) {
  ScopedLogCapture capture;
  // Only the negative lifetime is set. The positive one must keep its 9000 ms: an absent field
  // means no change, not a value of 0, which would disable the cache.
  pbrpc::FileMetadataCacheConfiguration negative_only;
  negative_only.set_negative_cache_ttl_ms(3000);
  cache_->ApplyConfiguration(negative_only);
  EXPECT_EQ(cache_->ttl_ms(), kMdcTtlMs);
  EXPECT_EQ(cache_->negative_ttl_ms(), 3000);
  EXPECT_EQ(capture.Count("Changed metadata cache configuration for volume " +
                          std::string(kMdcVolume) + " to negative_cache_ttl_ms: 3000"),
            1);

  // The fields are present but equal to the current values, so nothing changes and the log count
  // stays at 1.
  pbrpc::FileMetadataCacheConfiguration same;
  same.set_cache_ttl_ms(kMdcTtlMs);
  same.set_negative_cache_ttl_ms(3000);
  same.set_enable_write_back_cache(false);
  cache_->ApplyConfiguration(same);
  EXPECT_EQ(capture.Count("Changed metadata cache configuration"), 1);

  // A single changed field is enough for another log line, which brings the count to 2.
  pbrpc::FileMetadataCacheConfiguration write_back;
  write_back.set_enable_write_back_cache(true);
  cache_->ApplyConfiguration(write_back);
  EXPECT_TRUE(cache_->write_back_enabled());
  EXPECT_EQ(capture.Count("Changed metadata cache configuration"), 2);
}

TEST_F(MetadataCacheTest, DestructionLowersTheGaugeByItsOwnEntries) {
  // Parent id 0 with an empty name records no parent link, so each store below adds exactly one
  // entry. The same ids are used in both caches to show that entries belong to one cache even
  // though the gauge is shared.
  auto other = MakeCache(1000, "other-volume");
  for (int64_t id = 100; id < 103; ++id) StoreLookup(file_id_t(0), "", MdcStat(id), other.get());
  const int64_t before = size_gauge_->Value();
  auto doomed = MakeCache(1000, "doomed-volume");
  for (int64_t id = 100; id < 110; ++id) StoreLookup(file_id_t(0), "", MdcStat(id), doomed.get());
  EXPECT_EQ(size_gauge_->Value(), before + 10);
  // The destructor must take back its ten entries at once. Anything left on the gauge would stay
  // there, since no later cleanup knows of them.
  doomed.reset();
  EXPECT_EQ(size_gauge_->Value(), before);
  EXPECT_EQ(other->size(), 3);
}

TEST_F(MetadataCacheTest, StatFsLivesForTheTtl) {
  // Nothing was stored yet, so the first read misses.
  dir::StatVolumeResponse::StatRecord record;
  EXPECT_FALSE(cache_->GetCachedStatFs(&record));
  dir::StatVolumeResponse::StatRecord stored;
  stored.set_bsize(4096);
  stored.set_blocks(77);
  stored.set_fsid("fs");
  cache_->UpdateCachedStatFs(stored);
  // An age equal to the lifetime is still fresh. The limit is passed one millisecond later, at an
  // age of 9001 ms.
  SetFakeTimeMs(kMdcStartMs + kMdcTtlMs);
  ASSERT_TRUE(cache_->GetCachedStatFs(&record));
  EXPECT_EQ(record.blocks(), 77);
  EXPECT_EQ(record.fsid(), "fs");
  SetFakeTimeMs(kMdcStartMs + kMdcTtlMs + 1);
  EXPECT_FALSE(cache_->GetCachedStatFs(&record));
}

// --- Cleanup and forced eviction ---

TEST_F(MetadataCacheTest, PeriodicCleanupRemovesExpiredEntriesOnly) {
  // Files 100 and 101 are stored at the start, file 102 and the missing name 5 s later. The
  // missing name creates an entry for its directory, so four entries exist before the first
  // cleanup.
  StoreUsed(100, 0);
  StoreUsed(101, 0);
  SetFakeTimeMs(kMdcStartMs + 5000);
  StoreUsed(102, 0);
  cache_->AddNegativeLookup("alice", 0, kMdcDir, "gone");
  const int64_t gauge_before = size_gauge_->Value();
  const int64_t too_small_before = too_small_->Get("volume-uuid=" + std::string(kMdcVolume));

  // At 9001 ms the first two are one millisecond past their lifetime, while file 102 is 4001 ms
  // old.
  SetFakeTimeMs(kMdcStartMs + kMdcTtlMs + 1);  // 100 and 101 expired
  cache_->PerformPeriodicCleanup();
  EXPECT_FALSE(Present(file_id_t(100)));
  EXPECT_FALSE(Present(file_id_t(101)));
  EXPECT_TRUE(Present(file_id_t(102)));
  EXPECT_TRUE(Present(kMdcDir));  // its negative name lives 10 s
  EXPECT_EQ(cache_->size(), 2);
  EXPECT_EQ(size_gauge_->Value(), gauge_before - 2);

  // The missing name is now 10'001 ms old, one past the negative lifetime. Its directory has
  // nothing else to hold and goes with it.
  SetFakeTimeMs(kMdcStartMs + 5000 + 10'001);
  cache_->PerformPeriodicCleanup();
  EXPECT_FALSE(Present(kMdcDir));
  // Expired entries are not a sign of a small cache, so removing them must not count as a forced
  // eviction.
  EXPECT_EQ(too_small_->Get("volume-uuid=" + std::string(kMdcVolume)), too_small_before);
}

TEST_F(MetadataCacheTest, ForcedEvictionTakesRarelyUsedOldEntriesFirst) {
  // The limit applies at cleanup and not at the store, which is how the cache can hold 121 entries
  // with a maximum of 100.
  cache_ = MakeCache(100);
  // At the start: 11 entries used once (one of them pinned to a newer
  // version), 20 used about 100 times and 30 about 400 times; 60 fresh
  // entries come 7 s later.  At 8 s: 121 entries, 22 to go (down to 99).
  for (int64_t id = 1000; id < 1011; ++id) StoreUsed(id, 0);
  cache_->AbsorbNewSnapshot(0, file_id_t(1000), MdcStat(5000));
  for (int64_t id = 2000; id < 2020; ++id) StoreUsed(id, 100);
  for (int64_t id = 3000; id < 3030; ++id) StoreUsed(id, 400);
  SetFakeTimeMs(kMdcStartMs + 7000);
  for (int64_t id = 4000; id < 4060; ++id) StoreUsed(id, 0);
  // The old entries are 8000 ms old and the new ones 1000 ms. None has expired, so whatever goes
  // now goes by force.
  SetFakeTimeMs(kMdcStartMs + 8000);
  ASSERT_EQ(cache_->size(), 121);
  const std::string qualifier = "volume-uuid=" + std::string(kMdcVolume);
  const int64_t too_small_before = too_small_->Get(qualifier);
  const int64_t gauge_before = size_gauge_->Value();

  cache_->PerformPeriodicCleanup();
  // Threshold 10 freed 10 (not enough), threshold 250 another 20; the
  // passes of threshold 500 never ran, so the busy old entries stay.
  EXPECT_TRUE(Present(file_id_t(1000)));  // pinned
  // Ten rarely used entries leave 111, still above the goal of 99. The next threshold then takes
  // all twenty entries used about 100 times, not just the twelve still needed, so the count ends
  // at 91.
  for (int64_t id = 1001; id < 1011; ++id) EXPECT_FALSE(Present(file_id_t(id))) << id;
  for (int64_t id = 2000; id < 2020; ++id) EXPECT_FALSE(Present(file_id_t(id))) << id;
  for (int64_t id = 3000; id < 3030; ++id) EXPECT_TRUE(Present(file_id_t(id))) << id;
  // These were used as rarely as the evicted ones, yet stay: at 1000 ms they are younger than a
  // third of the lifetime. A low use count alone does not make an entry a candidate.
  for (int64_t id = 4000; id < 4060; ++id) EXPECT_TRUE(Present(file_id_t(id))) << id;
  EXPECT_EQ(cache_->size(), 91);
  EXPECT_EQ(size_gauge_->Value(), gauge_before - 30);
  // Counted once per cleanup that has to evict by force, not once per pass or per entry.
  EXPECT_EQ(too_small_->Get(qualifier), too_small_before + 1);
}

TEST_F(MetadataCacheTest, AllNinePassesSpareYoungAndPinnedEntries) {
  cache_ = MakeCache(10);
  // 12 entries younger than a third of the lifetime, used 500 times, one of
  // them pinned: no pass may take any of them, so all nine run.
  for (int64_t id = 100; id < 112; ++id) StoreUsed(id, 500);
  cache_->AbsorbNewSnapshot(0, file_id_t(100), MdcStat(900));
  // An age of 2999 ms is the last one under a third of the lifetime, which is 3000 ms.
  SetFakeTimeMs(kMdcStartMs + kMdcTtlMs / 3 - 1);
  const std::string qualifier = "volume-uuid=" + std::string(kMdcVolume);
  const int64_t before = too_small_->Get(qualifier);
  // Nothing can be freed, so each cleanup finds 12 entries over a limit of 10 and counts again.
  // The passes must also come to an end although the goal is out of reach.
  for (int round = 1; round <= 3; ++round) {
    cache_->PerformPeriodicCleanup();
    EXPECT_EQ(cache_->size(), 12);
    EXPECT_EQ(too_small_->Get(qualifier), before + round);  // one per cleanup over the limit
  }
  // Once older than the lifetime, all but the pinned one expire.
  SetFakeTimeMs(kMdcStartMs + kMdcTtlMs + 1);
  cache_->PerformPeriodicCleanup();
  EXPECT_EQ(cache_->size(), 1);
  EXPECT_TRUE(Present(file_id_t(100)));
  // The pin protects even an expired entry. Once the link to the newer version is gone, the next
  // cleanup takes it like any other.
  cache_->ForgetNextVersion(file_id_t(100));
  cache_->PerformPeriodicCleanup();
  EXPECT_EQ(cache_->size(), 0);
}

TEST_F(MetadataCacheTest, NoForcedEvictionAtExactlyTheMaximum) {
  cache_ = MakeCache(3);
  // Three entries with a limit of three. At 8000 ms they are old enough and used rarely enough to
  // be evicted, so only the comparison with the limit keeps them.
  for (int64_t id = 100; id < 103; ++id) StoreUsed(id, 0);
  const std::string qualifier = "volume-uuid=" + std::string(kMdcVolume);
  const int64_t before = too_small_->Get(qualifier);
  SetFakeTimeMs(kMdcStartMs + 8000);
  cache_->PerformPeriodicCleanup();
  EXPECT_EQ(cache_->size(), 3);
  EXPECT_EQ(too_small_->Get(qualifier), before);
  // Another volume's counter is its own.
  auto other = MakeCache(1, "small-volume");
  // Both entries are fresh and cannot be evicted, but two entries over a limit of one are enough
  // for the cleanup to count.
  StoreLookup(file_id_t(0), "", MdcStat(7), other.get());
  StoreLookup(file_id_t(0), "", MdcStat(8), other.get());
  const int64_t other_before = too_small_->Get("volume-uuid=small-volume");
  other->PerformPeriodicCleanup();
  EXPECT_EQ(too_small_->Get("volume-uuid=small-volume"), other_before + 1);
  EXPECT_EQ(too_small_->Get(qualifier), before);
}

// The volume's uuid is the registry's text: one with a ',' or '=' counts
// under a qualifier made of it, instead of a malformed one that would end
// the process.
TEST_F(MetadataCacheTest, AVolumeUuidOfAnyTextCountsItsForcedEvictions) {
  for (const std::string uuid : {"odd,volume", "odd=volume", "a,b=c,"}) {
    SCOPED_TRACE(uuid);
    auto cache = MakeCache(1, uuid);
    StoreLookup(file_id_t(0), "", MdcStat(7), cache.get());
    StoreLookup(file_id_t(0), "", MdcStat(8), cache.get());
    // The qualifier is built with the helper here, because plain concatenation, as in the other
    // tests, would leave a ',' or '=' of the uuid to be read as syntax.
    const std::string qualifier = MakeQualifier("volume-uuid", uuid);
    const int64_t before = too_small_->Get(qualifier);
    cache->PerformPeriodicCleanup();
    EXPECT_EQ(too_small_->Get(qualifier), before + 1);
  }
}

TEST(MetadataCacheEvictionDeathTest, WarningOncePerProcessWithTheTtlClause) {
  struct Case {
    int64_t ttl_ms;
    const char* text;
  };
  // The two lifetimes differ by one millisecond around 60 s. Both print as 60 seconds, since the
  // text uses whole seconds, but only the longer one brings the advice to reduce the time-to-live.
  const Case cases[] = {
      {60'000,
       "The size of the metadata cache may be too small for efficient use with metadata heavy "
       "workloads. It had to evict entries before their time-to-live of 60 seconds ended, "
       "because it reached its maximum size of 1 entries. Increase the size with "
       "--metadata-cache-size  if needed."},
      {60'001,
       "The size of the metadata cache may be too small for efficient use with metadata heavy "
       "workloads. It had to evict entries before their time-to-live of 60 seconds ended, "
       "because it reached its maximum size of 1 entries. Increase the size with "
       "--metadata-cache-size  or reduce the time-to-live with a policy if needed."},
  };
  for (const Case& c : cases) {
    // The warning is given once per process, so each row needs a child of its own; in a shared one
    // the second row would find it already spent.
    ScopedFreshDeathTestChild fresh;
    EXPECT_EXIT(
        {
          HeldTimerExecutor held;
          ScopedDefaultTimer scope(&held);
          ScopedLogCapture capture;
          bool ok = true;
          for (const char* uuid : {"v1", "v2"}) {
            // With a limit of 1 the two stores reach twice the maximum, the most that creations
            // may fill. Two caches with two cleanups each give four chances to warn, of which only
            // the first may log.
            LowlevelMetadataCache cache(uuid, 1, c.ttl_ms);
            pbrpc::Stat stat = MdcStat(5);
            cache.StoreStat("u", "", 0, file_id_t(5), stat, {});
            stat.set_file_id(6);
            cache.StoreStat("u", "", 0, file_id_t(6), stat, {});
            cache.PerformPeriodicCleanup();
            cache.PerformPeriodicCleanup();
            // The warning comes even though the entries, being young, are all still there
            // afterwards.
            ok = ok && cache.size() == 2;
          }
          ok = ok && capture.Count("The size of the metadata cache may be too small") == 1 &&
               capture.Contains(c.text);
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.ttl_ms;
  }
}

TEST(MetadataCacheTimerTest, CleanupRunsEveryTenSecondsOnTheDefaultTimer) {
  LowerTimerPools();
  InstallFakeClock();
  SetFakeTimeMs(kMdcStartMs);
  {
    // Here a real timer wheel runs the cleanup. The scopes nest so that the cache is destroyed
    // first, then the default timer is restored, then the wheel stops, and the fake clock is shut
    // down after all of them.
    TimerWheelExecutor wheel("mdc");
    ScopedDefaultTimer scope(&wheel);
    auto* runs = MetricByName<HistogramMetric>("/timer/runtime");
    // The lifetime of 1000 ms is far shorter than the timer's period, so an entry has expired by
    // the time each pass comes.
    LowlevelMetadataCache cache(kMdcVolume, 100, 1000);
    for (int round = 1; round <= 2; ++round) {
      cache.StoreStat("alice", "", 0, file_id_t(round), MdcStat(round), {});
      ASSERT_EQ(cache.size(), 1);
      // Read before the clock moves, so that the run triggered by the move is the one that raises
      // the count.
      const int64_t runs_before = SampleCount(runs);
      // The entry expires after a second; each pass comes 10 s (±25 ms)
      // after the previous one.
      SetFakeTimeMs(kMdcStartMs + round * 11'000);
      // Moving the fake clock does not wake a thread that sleeps in real time, so the runner has
      // to be told to look at the time again. At 11'000 ms the first pass is due even with its 25
      // ms of tolerance; the next, about 10 s later, is due before 22'000 ms.
      wheel.WakeRunner();
      ASSERT_TRUE(WaitUntil([&] { return cache.size() == 0; })) << round;
      // The size can reach 0 while the pass is still running. Waiting for the recorded run time as
      // well keeps the next round from moving the clock in the middle of a run.
      ASSERT_TRUE(WaitUntil([&] { return SampleCount(runs) > runs_before; }));
    }
  }
  FakeClock::Shutdown();
}

// --- Which operations create, keep or erase entries ---

TEST_F(MetadataCacheTest, OperationsThatCreateNeverCreateOrErase) {
  // The operations below capture these locals by reference and run later in the loop, so they have
  // to stay alive until the table has been worked through.
  const pbrpc::Stat file = MdcStat(30);
  pbrpc::OSDWriteResponse write;
  write.set_size_in_bytes(4096);
  write.set_truncate_epoch(1);
  google::protobuf::RepeatedPtrField<pbrpc::XAttr> xattrs;
  xattrs.Add()->set_name("user.a");
  struct Case {
    // The name describes the case and also serves as the uuid of its cache. `size_after` counts
    // the entries in a cache that was empty before the operation.
    const char* name;
    std::function<void(LowlevelMetadataCache*)> op;
    int64_t size_after;
  };
  std::string path;
  const Case cases[] = {
      // Creating: the file's entry and, with a name, the parent's.
      {"store with a name", [&](auto* c) { StoreLookup(kMdcDir, "f", file, c); }, 2},
      {"store without a name", [&](auto* c) { c->StoreStat("alice", "", 0, file_id_t(30), file, {}); }, 1},
      {"store dot-dot", [&](auto* c) { StoreLookup(kMdcDir, "..", file, c); }, 1},
      {"created entry", [&](auto* c) { c->AddCreatedEntry("alice", 0, kMdcDir, "f", file, 16); }, 2},
      {"open", [&](auto* c) { c->UpdateAfterFileOpen("alice", 0, file_id_t(30), kMdcDir, "f", file, {}, &path); }, 1},
      {"write", [&](auto* c) { c->UpdateStatFromOSDWriteResponse(0, file_id_t(30), write, 5); }, 1},
      {"access", [&](auto* c) { c->RecordAccess(0, file_id_t(30), "alice", 4); }, 1},
      {"negative", [&](auto* c) { c->AddNegativeLookup("alice", 0, kMdcDir, "nope"); }, 1},
      {"xattrs", [&](auto* c) { c->UpdateXAttrs("alice", 0, file_id_t(30), xattrs); }, 1},
      {"acl", [&](auto* c) { c->UpdateAcl("alice", 0, file_id_t(30), pbrpc::AccessControlList()); }, 1},
      {"listing", [&](auto* c) { c->UpdateDirEntriesAndFillResult("alice", 0, kMdcDir, "", MdcListing({"a", "b"}, 30), std::nullopt, kMdcAttrsOnly, {}); }, 3},
      // Never creating.
      {"lookup", [&](auto* c) { pbrpc::Stat s; c->Lookup("alice", "", 0, kMdcDir, "f", &s, kMdcAttrsOnly, nullptr); }, 0},
      {"new directory without cached parent", [&](auto* c) { c->InitializeNewDirectory("alice", 0, kMdcDir, file_id_t(30), MdcDirStat(30), false); }, 0},
      {"invalidate", [&](auto* c) { c->InvalidateEntry(0, file_id_t(30)); }, 0},
      {"invalidate and unlink", [&](auto* c) { c->InvalidateAndRemoveLinks(0, file_id_t(30)); }, 0},
      {"forget negative", [&](auto* c) { c->ForgetNegativeEntry(0, kMdcDir, "f"); }, 0},
      {"remove lookup", [&](auto* c) { c->RemoveLookup(0, kMdcDir, "f"); }, 0},
      {"remove listed name", [&](auto* c) { c->RemoveDirEntry(0, kMdcDir, "f"); }, 0},
      {"redirect", [&](auto* c) { c->RedirectLookupEntry(0, kMdcDir, "f", file_id_t(31)); }, 0},
      {"new version", [&](auto* c) { c->AbsorbNewSnapshot(0, file_id_t(30), MdcStat(31)); }, 0},
      {"set xattr", [&](auto* c) { c->SetXAttrSingleItem(0, file_id_t(30), "user.a", "v", 9); }, 0},
      {"remove xattr", [&](auto* c) { c->RemoveXAttr(0, file_id_t(30), "user.a", 9); }, 0},
      {"times", [&](auto* c) { c->UpdateTimes(0, file_id_t(30), 99, pbrpc::SETATTR_MTIME); }, 0},
      {"file id 0", [&](auto* c) { c->StoreStat("alice", "", 0, file_id_t(0), file, {}); }, 0},
  };
  for (const Case& c : cases) {
    // A new cache per row keeps the rows independent: an entry left by one operation would hide
    // that the next one creates its own. The gauge has to agree with the size, since code that
    // creates an entry without counting it would drift from there on.
    auto cache = MakeCache(1000, c.name);
    const int64_t gauge_before = size_gauge_->Value();
    c.op(cache.get());
    EXPECT_EQ(cache->size(), c.size_after) << c.name;
    EXPECT_EQ(size_gauge_->Value(), gauge_before + c.size_after) << c.name;
  }
}

TEST_F(MetadataCacheTest, RemovalsEraseParentsLeftWithNothing) {
  // A directory entry that holds only a child link goes with its last name.
  StoreLookup(kMdcDir, "f", MdcStat(30));
  ASSERT_EQ(cache_->size(), 2);
  const int64_t gauge_before = size_gauge_->Value();
  cache_->RemoveLookup(0, kMdcDir, "f");
  EXPECT_FALSE(Present(kMdcDir));
  EXPECT_EQ(size_gauge_->Value(), gauge_before - 1);

  // A directory with its own attributes stays.
  StoreLookup(kMdcRoot, "d", MdcDirStat(kMdcDir.Get()));
  StoreLookup(kMdcDir, "f", MdcStat(30));
  cache_->RemoveLookup(0, kMdcDir, "f");
  EXPECT_TRUE(Present(kMdcDir));

  // Invalidating with links: each parent forgets the name, and one left
  // with nothing goes.
  StoreLookup(file_id_t(40), "x", MdcStat(31));
  ASSERT_TRUE(Present(file_id_t(40)));
  // Starts from the child and follows its parent links upward, unlike RemoveLookup, which is told
  // the parent and the name. File 31 keeps an entry without attributes, so it is present but Stat
  // misses.
  cache_->InvalidateAndRemoveLinks(0, file_id_t(31));
  EXPECT_FALSE(Present(file_id_t(40)));
  EXPECT_TRUE(Present(file_id_t(31)));
  EXPECT_FALSE(Stat(file_id_t(31)));
}

TEST_F(MetadataCacheTest, RemovedNameKeepsTheChildsLinkCount) {
  // A rename stores the service's attributes after the change (two links
  // for the moved directory), then removes the old name: the count stays.
  StoreLookup(kMdcRoot, "old", MdcDirStat(kMdcDir.Get()));
  // The attributes stored before the removal already count the change. If removing the name also
  // lowered the count, the directory would show 1 link in place of 2.
  cache_->StoreStat("alice", "", 0, kMdcDir, MdcDirStat(kMdcDir.Get()),
                    {.setattrs = pbrpc::SETATTR_CTIME, .skip_xattrs = true, .skip_acl = true});
  cache_->RemoveLookup(0, kMdcRoot, "old");
  const std::optional<pbrpc::Stat> stat = Stat(kMdcDir);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->posix_attrs().nlinks(), 2);
  // An unlinked file keeps the count the service reported (here 1 left).
  StoreLookup(kMdcRoot, "hard", MdcStat(30, kMdcFileMode, 1));
  cache_->RemoveLookup(0, kMdcRoot, "hard");
  ASSERT_TRUE(Stat(file_id_t(30)));
  EXPECT_EQ(Stat(file_id_t(30))->posix_attrs().nlinks(), 1);
}

// --- Lookups ---

TEST_F(MetadataCacheTest, LookupThroughTheParentsChildLink) {
  StoreLookup(kMdcRoot, "a", MdcStat(5));
  pbrpc::Stat out;
  // Preset to -1 so that the 9 expected below must have been written by the call.
  int32_t valid_s = -1;
  ASSERT_TRUE(cache_->Lookup("alice", "", 0, kMdcRoot, "a", &out, kMdcAttrsOnly, &valid_s));
  EXPECT_EQ(out.file_id(), 5);
  EXPECT_EQ(valid_s, 9);
  // Another user, another name, a missing parent: misses.
  EXPECT_FALSE(cache_->Lookup("bob", "", 0, kMdcRoot, "a", &out, kMdcAttrsOnly, nullptr));
  EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcRoot, "b", &out, kMdcAttrsOnly, nullptr));
  EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcDir, "a", &out, kMdcAttrsOnly, nullptr));
  EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcRoot, "", &out, kMdcAttrsOnly, nullptr));
  // Expired attributes are a miss, not an error.
  SetFakeTimeMs(kMdcStartMs + kMdcTtlMs + 1);
  EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcRoot, "a", &out, kMdcAttrsOnly, nullptr));
}

TEST_F(MetadataCacheTest, NegativeAnswersFromACompleteListing) {
  // A complete listing is evidence for the names it lacks. "present" is name 2 and gets file id
  // 42, with attributes.
  ListDirectory({"..", ".", "present"}, 40);
  const int64_t enoent_before = CounterValue("/lowlevel/metadata_cache/enoent_dentries");
  struct Case {
    const char* name;
    bool enoent;
  };
  // The short unlisted names "ab" and "x" are plain misses while the three letters of "abc" are
  // denied. In "file#3" text follows the delimiter, so a missing listing entry proves nothing
  // about it.
  const Case cases[] = {
      {"abc", true},       {"missing.txt", true}, {"ab", false},     {"x", false},
      {"file#3", false},  // addresses a version
      {"file#", true},    // the delimiter last is an ordinary name
  };
  int enoents = 0;
  for (const Case& c : cases) {
    pbrpc::Stat out;
    if (c.enoent) {
      // Written as try and catch, not as EXPECT_THROW, because the error number and the text are
      // checked as well.
      try {
        cache_->Lookup("alice", "", 0, kMdcDir, c.name, &out, kMdcAttrsOnly, nullptr);
        ADD_FAILURE() << c.name << ": no ENOENT";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(e.posix_errno(), ENOENT) << c.name;
        EXPECT_THAT(e.what(), ::testing::HasSubstr("No such file " + std::string(c.name) +
                                                   " in metadata cache"));
        ++enoents;
      }
    } else {
      EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcDir, c.name, &out, kMdcAttrsOnly, nullptr))
          << c.name;
    }
  }
  // The counter rises by one for each denied name, here three times, and not for the plain misses.
  EXPECT_EQ(CounterValue("/lowlevel/metadata_cache/enoent_dentries"), enoent_before + enoents);
  pbrpc::Stat out;
  EXPECT_TRUE(cache_->Lookup("alice", "", 0, kMdcDir, "present", &out, kMdcAttrsOnly, nullptr));
  {
    // With "~" as the delimiter the roles swap: "file~3" addresses a version and misses, while
    // "file#3" becomes an ordinary name that the listing can deny.
    ScopedTunable delimiter("file-version-delimiter", "~");
    EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcDir, "file~3", &out, kMdcAttrsOnly, nullptr));
    EXPECT_THROW(cache_->Lookup("alice", "", 0, kMdcDir, "file#3", &out, kMdcAttrsOnly, nullptr),
                 PosixErrorException);
  }
  {
    // Switches off both kinds of answer at once: the missing name is no longer denied and the
    // cached one is no longer found.
    ScopedTunable disabled("disable-lookup-cache", "true");
    EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcDir, "abc", &out, kMdcAttrsOnly, nullptr));
    EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcDir, "present", &out, kMdcAttrsOnly, nullptr));
  }
  // Bob never listed the directory.
  EXPECT_FALSE(cache_->Lookup("bob", "", 0, kMdcDir, "abc", &out, kMdcAttrsOnly, nullptr));
}

TEST_F(MetadataCacheTest, NegativeLookupsLiveForTheNegativeTtl) {
  cache_->AddNegativeLookup("alice", 0, kMdcDir, "gone");
  pbrpc::Stat out;
  EXPECT_THROW(cache_->Lookup("alice", "", 0, kMdcDir, "gone", &out, kMdcAttrsOnly, nullptr),
               PosixErrorException);
  // A create elsewhere can make the name valid again. After forgetting it the lookup is a plain
  // miss, because this directory was never listed and nothing else denies the name.
  cache_->ForgetNegativeEntry(0, kMdcDir, "gone");
  EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcDir, "gone", &out, kMdcAttrsOnly, nullptr));

  pbrpc::FileMetadataCacheConfiguration config;
  // With a negative lifetime of 0 the call must not even create the directory's entry, which would
  // hold an answer that is already out of date.
  config.set_negative_cache_ttl_ms(0);
  cache_->ApplyConfiguration(config);
  cache_->AddNegativeLookup("alice", 0, file_id_t(77), "gone");
  EXPECT_FALSE(Present(file_id_t(77)));
}

TEST_F(MetadataCacheTest, TenantHintsMissUntilStored) {
  StoreLookup(kMdcRoot, "a", MdcStat(5));
  pbrpc::Stat out;
  EXPECT_TRUE(cache_->Lookup("alice", "", 0, kMdcRoot, "a", &out, kMdcAttrsOnly, nullptr));
  // The same user and name miss under a hint the cache has not seen, since the earlier answer may
  // not hold for that tenant.
  EXPECT_FALSE(cache_->Lookup("alice", "tenant-a", 0, kMdcRoot, "a", &out, kMdcAttrsOnly, nullptr));
  EXPECT_FALSE(Stat(file_id_t(5), "alice", "tenant-a"));
  // Storing "b" under tenant-a also makes "a" and file 5 readable with that hint, although both
  // were stored without one. The cache remembers the hint for the user, not for the single entry.
  // A hint it has not stored, tenant-b, still misses.
  StoreLookup(kMdcRoot, "b", MdcStat(6), nullptr, "tenant-a");
  EXPECT_TRUE(cache_->Lookup("alice", "tenant-a", 0, kMdcRoot, "a", &out, kMdcAttrsOnly, nullptr));
  EXPECT_TRUE(Stat(file_id_t(5), "alice", "tenant-a"));
  EXPECT_FALSE(Stat(file_id_t(5), "alice", "tenant-b"));
}

TEST_F(MetadataCacheTest, PartsAreShownOnlyToTheUsersTheyWereFetchedFor) {
  StoreLookup(kMdcRoot, "a", MdcStat(5));
  EXPECT_TRUE(Stat(file_id_t(5), "alice"));
  EXPECT_FALSE(Stat(file_id_t(5), "bob"));
  // Bob's own fetch may withdraw alice's view.
  cache_->StoreStat("bob", "", 0, file_id_t(5), MdcStat(5),
                    {.reset_other_users = true, .skip_xattrs = true, .skip_acl = true});
  EXPECT_TRUE(Stat(file_id_t(5), "bob"));
  EXPECT_FALSE(Stat(file_id_t(5), "alice"));
  // Access grants are per user too.
  cache_->RecordAccess(0, file_id_t(5), "bob", pbrpc::ACCESS_FLAGS_R_OK);
  EXPECT_TRUE(cache_->CheckCachedAccess(0, file_id_t(5), "bob", pbrpc::ACCESS_FLAGS_R_OK));
  EXPECT_FALSE(cache_->CheckCachedAccess(0, file_id_t(5), "bob", pbrpc::ACCESS_FLAGS_W_OK));
  EXPECT_FALSE(cache_->CheckCachedAccess(0, file_id_t(5), "alice", pbrpc::ACCESS_FLAGS_R_OK));
}

// --- Versions ---

TEST_F(MetadataCacheTest, OldVersionsLeadToTheNewest) {
  // The name "doc" links to version 10, and version 11 has an entry of its own, so redirecting the
  // name gives a lookup something to serve.
  StoreLookup(kMdcDir, "doc", MdcStat(10));
  cache_->StoreStat("alice", "", 0, file_id_t(11), MdcStat(11), {});
  auto* pinned = MetricByName<GaugeMetric>("/lowlevel/metadata_cache/pinned_entries");
  const int64_t pinned_before = pinned->Value();
  // Does two things: it empties and pins entry 10, which now only points to 11, and it moves the
  // directory's name to 11.
  cache_->AbsorbNewSnapshot(0, file_id_t(10), MdcStat(11));
  // The directory's name now leads to the new version.
  pbrpc::Stat out;
  ASSERT_TRUE(cache_->Lookup("alice", "", 0, kMdcDir, "doc", &out, kMdcAttrsOnly, nullptr));
  EXPECT_EQ(out.file_id(), 11);

  // Extends the chain to 10, 11, 12. Version 12 has no entry yet, so the call after this one has
  // nothing to attach a link to, and only two entries are pinned.
  cache_->AbsorbNewSnapshot(0, file_id_t(11), MdcStat(12));
  cache_->AbsorbNewSnapshot(0, file_id_t(12), MdcStat(13));  // no entry of 12: nothing
  EXPECT_EQ(pinned->Value(), pinned_before + 2);
  // The newest version is not cached: a miss that names it.
  file_id_t latest{-1};
  // The walk goes from 10 over 11 to 12 and finds no attributes there. Naming 12 on the miss lets
  // the caller fetch the right version instead of the old one.
  EXPECT_FALSE(cache_->GetStat("alice", "", 0, file_id_t(10), &out, kMdcAttrsOnly, nullptr,
                               &latest));
  EXPECT_EQ(latest, file_id_t(12));
  cache_->StoreStat("alice", "", 0, file_id_t(12), MdcStat(12), {});
  latest = file_id_t(-1);
  ASSERT_TRUE(cache_->GetStat("alice", "", 0, file_id_t(10), &out, kMdcAttrsOnly, nullptr,
                              &latest));
  EXPECT_EQ(out.file_id(), 12);
  EXPECT_EQ(latest, file_id_t(12));
  EXPECT_EQ(cache_->ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(12));
  // Links belong to a snapshot and a file id together. Snapshot 7 has no entry for file 10, so the
  // id comes back unchanged.
  EXPECT_EQ(cache_->ResolveLatestKnownVersion(7, file_id_t(10)), file_id_t(10));
  // A lookup does not serve an old version's entry: the name's own target
  // (11) is pinned and holds nothing any more.
  EXPECT_FALSE(cache_->Lookup("alice", "", 0, kMdcDir, "doc", &out, kMdcAttrsOnly, nullptr));

  // Each pinned entry has to be released by its own id, which lowers the gauge by one each time.
  // After that file 10 resolves to itself again.
  cache_->ForgetNextVersion(file_id_t(10));
  cache_->ForgetNextVersion(file_id_t(11));
  EXPECT_EQ(pinned->Value(), pinned_before);
  EXPECT_EQ(cache_->ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(10));
}

TEST_F(MetadataCacheTest, VersionLinksFromTheServiceNeverLoopOrCrash) {
  cache_->StoreStat("alice", "", 0, file_id_t(10), MdcStat(10), {});
  cache_->StoreStat("alice", "", 0, file_id_t(11), MdcStat(11), {});
  // A version "newer" than itself is refused: the entry is just forgotten.
  cache_->AbsorbNewSnapshot(0, file_id_t(10), MdcStat(10));
  EXPECT_FALSE(Stat(file_id_t(10)));
  EXPECT_EQ(cache_->ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(10));
  // Two files named as each other's newer version end the walk.
  cache_->AbsorbNewSnapshot(0, file_id_t(10), MdcStat(11));
  cache_->AbsorbNewSnapshot(0, file_id_t(11), MdcStat(10));
  file_id_t latest{-1};
  pbrpc::Stat out;
  EXPECT_FALSE(cache_->GetStat("alice", "", 0, file_id_t(10), &out, kMdcAttrsOnly, nullptr,
                               &latest));
  EXPECT_EQ(cache_->ResolveLatestKnownVersion(0, file_id_t(10)), file_id_t(10));
  cache_->ForgetNextVersion(file_id_t(10));
  cache_->ForgetNextVersion(file_id_t(11));
}

// --- Stores, paths and opens ---

TEST_F(MetadataCacheTest, StoresBuildPathsFromTheRoot) {
  // The root's own entry makes the walk upward end in a known place. Its name is not part of the
  // components, which start with "a".
  cache_->StoreStat("alice", "", 0, kMdcRoot, MdcDirStat(1), {});
  StoreLookup(kMdcRoot, "a", MdcDirStat(kMdcDir.Get()));
  StoreLookup(kMdcDir, "b", MdcStat(30));
  CachedPath path = cache_->GetCachedPath(0, file_id_t(30));
  EXPECT_THAT(path.components, ElementsAre("a", "b"));
  EXPECT_TRUE(path.complete);

  // ".." records no link; a stat without attributes stores nothing.
  StoreLookup(file_id_t(30), "..", MdcDirStat(kMdcDir.Get()));
  EXPECT_EQ(cache_->GetParentLinks(0, kMdcDir).size(), 1u);
  pbrpc::Stat bare;
  bare.set_file_id(31);
  StoreLookup(kMdcDir, "bare", bare);
  EXPECT_FALSE(Present(file_id_t(31)));

  // A grandparent that is not cached (its entry went with its only child
  // link): the names below it, incomplete.
  StoreLookup(file_id_t(60), "c", MdcDirStat(61));
  StoreLookup(file_id_t(61), "d", MdcStat(62));
  cache_->RemoveLookup(0, file_id_t(60), "c");
  ASSERT_FALSE(Present(file_id_t(60)));
  path = cache_->GetCachedPath(0, file_id_t(62));
  EXPECT_THAT(path.components, ElementsAre("c", "d"));
  EXPECT_FALSE(path.complete);
}

TEST_F(MetadataCacheTest, ParentLinksThatLoopEndTheWalk) {
  // Stale links after renames elsewhere: 70 in 71 and 71 in 70.
  StoreLookup(file_id_t(71), "x", MdcDirStat(70));
  StoreLookup(file_id_t(70), "y", MdcDirStat(71));
  const CachedPath path = cache_->GetCachedPath(0, file_id_t(70));
  EXPECT_FALSE(path.complete);
  EXPECT_FALSE(path.components.empty());
}

TEST_F(MetadataCacheTest, OpenReturnsTheCachedNameAndThePath) {
  std::string path;
  auto disabled = MakeCache(0);
  // A disabled cache has no links to consult and hands back the name it was given.
  EXPECT_EQ(disabled->UpdateAfterFileOpen("alice", 0, file_id_t(30), kMdcRoot, "n", MdcStat(30),
                                          {}, &path),
            "n");
  // Without a parent and a name no link can be recorded. The placeholder comes back in place of a
  // name.
  EXPECT_EQ(cache_->UpdateAfterFileOpen("alice", 0, file_id_t(30), file_id_t(0), "", MdcStat(30),
                                        {}, &path),
            "<not cached>");
  EXPECT_EQ(cache_->UpdateAfterFileOpen("alice", 0, file_id_t(30), kMdcRoot, "n", MdcStat(30), {},
                                        &path),
            "n");

  // A file created in the root, whose path is "/".
  cache_->StoreStat("alice", "", 0, kMdcRoot, MdcDirStat(1), {});
  pbrpc::Stat created = MdcStat(31);
  // Later than the root's mtime of 10, so the effect of the creation on its parent can be seen.
  created.mutable_posix_attrs()->set_mtime_s(5000);
  // The preset text shows that a creation replaces the caller's string and does not append to it.
  path = "stale";
  EXPECT_EQ(cache_->UpdateAfterFileOpen("alice", 0, file_id_t(31), kMdcRoot, "new", created,
                                        {.created = true}, &path),
            "new");
  // Made of the parent's path "/", a separator and the name "new".
  EXPECT_EQ(path, "//new");
  // The root's times moved to the new file's mtime.
  EXPECT_EQ(Stat(kMdcRoot)->posix_attrs().mtime_s(), 5000);
  // Created in a directory that is not cached: only "/" and the name.
  path = "stale";
  cache_->UpdateAfterFileOpen("alice", 0, file_id_t(32), file_id_t(88), "x", MdcStat(32),
                              {.created = true}, &path);
  EXPECT_EQ(path, "/x");
}

TEST_F(MetadataCacheTest, CreatedNamesJoinFreshListings) {
  ListDirectory({"..", ".", "a", "c"}, 40);
  // "b" has to be inserted between "a" and "c", because batches are located by name in the
  // listing's unsigned order. Appending it would break the order and hide names from later reads.
  cache_->AddCreatedEntry("alice", 0, kMdcDir, "b", MdcStat(50), 1024);
  std::string next;
  const auto batch = Batch("", &next);
  ASSERT_TRUE(batch);
  std::vector<std::string> names;
  for (const MdcFilled& f : *batch) names.push_back(f.name);
  EXPECT_THAT(names, ElementsAre("..", ".", "a", "b", "c"));

  // A new directory starts with a complete listing when its parent's
  // attributes are cached.
  cache_->StoreStat("alice", "", 0, kMdcDir, MdcDirStat(kMdcDir.Get()), {});
  cache_->InitializeNewDirectory("alice", 0, kMdcDir, file_id_t(51), MdcDirStat(51), false);
  bool complete = false;
  ASSERT_TRUE(cache_->InspectEntry(0, file_id_t(51), [&](const LowlevelMetadataCache::Entry& e) {
    complete = e.dir_entries_complete();
  }));
  EXPECT_TRUE(complete);
}

TEST_F(MetadataCacheTest, WriteResponsesNeedSizeAndEpoch) {
  // A size without its truncate epoch cannot be placed before or after a truncation, so it is
  // ignored and creates no entry either.
  pbrpc::OSDWriteResponse without_epoch;
  without_epoch.set_size_in_bytes(10);
  cache_->UpdateStatFromOSDWriteResponse(0, file_id_t(30), without_epoch, 1);
  EXPECT_EQ(cache_->size(), 0);
  cache_->StoreStat("alice", "", 0, file_id_t(30), MdcStat(30), {});
  pbrpc::OSDWriteResponse write;
  write.set_size_in_bytes(123'456);
  // The epoch matches the one in the stored attributes, so the size grows from 3000 to 123'456.
  write.set_truncate_epoch(1);
  cache_->UpdateStatFromOSDWriteResponse(0, file_id_t(30), write, 7'000'000'000);
  EXPECT_EQ(Stat(file_id_t(30))->posix_attrs().size(), 123'456);
}

// --- Extended attributes and ACLs ---

class MetadataCacheXattrTest : public MetadataCacheTest {
 protected:
  void SetUp() override {
    MetadataCacheTest::SetUp();
    // The attributes are stored without a list, so the list in the next step has its own users and
    // its own time. That lets the tests age or replace it separately.
    cache_->StoreStat("alice", "", 0, kFile, MdcStat(kFile.Get()),
                      {.skip_xattrs = true, .skip_acl = true});
    google::protobuf::RepeatedPtrField<pbrpc::XAttr> list;
    for (const char* name : {"user.a", "user.b", "user.c"}) {
      pbrpc::XAttr* xattr = list.Add();
      xattr->set_name(name);
      xattr->set_value(std::string("v-") + name);
    }
    cache_->UpdateXAttrs("alice", 0, kFile, list);
  }

  // "name=value" of each cached attribute, or nullopt on a miss.
  std::optional<std::vector<std::string>> Xattrs(const std::string& user = "alice") {
    // The user decides the answer: the list was fetched for alice, so another user gets nullopt
    // even while it is fresh.
    pbrpc::XAttrs out;
    if (!cache_->ListXattrs(user, 0, kFile, &out, nullptr)) return std::nullopt;
    std::vector<std::string> result;
    for (const pbrpc::XAttr& x : out.xattrs()) result.push_back(x.name() + "=" + x.value());
    return result;
  }
  // Reads the ctime through the normal path, so it also requires that the attributes can still be
  // served; a miss would leave the optional empty.
  int64_t Ctime() { return Stat(kFile)->posix_attrs().ctime_s(); }

  static constexpr file_id_t kFile{30};
};

TEST_F(MetadataCacheXattrTest, ListsAreShownToTheUserWhoFetchedThem) {
  EXPECT_THAT(*Xattrs(), ElementsAre("user.a=v-user.a", "user.b=v-user.b", "user.c=v-user.c"));
  EXPECT_FALSE(Xattrs("bob"));
  std::string value = "untouched";
  bool cached = false;
  // The result has two parts. The return value and `cached` tell whether the list could answer,
  // and a name that does not exist shows only in `value` staying as it was.
  EXPECT_TRUE(cache_->GetXAttr("alice", 0, kFile, "user.b", &value, &cached, nullptr));
  EXPECT_TRUE(cached);
  EXPECT_EQ(value, "v-user.b");
  // A name missing from a fresh list does not exist: cached, value untouched.
  value = "untouched";
  EXPECT_TRUE(cache_->GetXAttr("alice", 0, kFile, "user.z", &value, &cached, nullptr));
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(cache_->GetXAttr("bob", 0, kFile, "user.b", &value, &cached, nullptr));
  EXPECT_FALSE(cached);
  // Exactly the lifetime old is fresh; a millisecond later it is not, and a
  // write-through is skipped.
  SetFakeTimeMs(kMdcStartMs + kMdcTtlMs);
  EXPECT_TRUE(Xattrs());
  SetFakeTimeMs(kMdcStartMs + kMdcTtlMs + 1);
  EXPECT_FALSE(Xattrs());
  // A stat that carries attributes brings a list of its own (here none).
  cache_->StoreStat("alice", "", 0, kFile, MdcStat(kFile.Get()), {.skip_acl = true});
  EXPECT_THAT(*Xattrs(), IsEmpty());
}

TEST_F(MetadataCacheXattrTest, WriteThroughKeepsTheListAndTheCtime) {
  // A new value of an existing name leaves the ctime alone.
  cache_->SetXAttrSingleItem(0, kFile, "user.b", "B", kMdcOldCtimeS + 5);
  EXPECT_THAT(*Xattrs(), ElementsAre("user.a=v-user.a", "user.b=B", "user.c=v-user.c"));
  EXPECT_EQ(Ctime(), kMdcOldCtimeS);
  // A new name is appended and moves the ctime (this client's own change:
  // the attributes stay servable).
  cache_->SetXAttrSingleItem(0, kFile, "user.d", "D", kMdcStartMs / 1000);
  EXPECT_THAT(*Xattrs(), ElementsAre("user.a=v-user.a", "user.b=B", "user.c=v-user.c",
                                     "user.d=D"));
  EXPECT_EQ(Ctime(), kMdcStartMs / 1000);

  // A batch: replace, remove, add, and remove a name never cached.
  const std::string value_a = "A2";
  const std::string value_e = "E";
  // The items point at the bytes of the two strings, which must outlive the call. A null pointer
  // asks for removal, and removing a name that is not cached must not disturb the rest of the
  // batch.
  const std::vector<XAttrSetItem> items = {
      {"user.a", value_a.data(), value_a.size(), 0},
      {"user.c", nullptr, 0, 0},
      {"user.e", value_e.data(), value_e.size(), pbrpc::XATTR_FLAGS_CREATE},
      {"user.never", nullptr, 0, 0},
  };
  cache_->SetXAttrs(0, kFile, items, 0);  // no ctime from the service: unchanged
  EXPECT_THAT(*Xattrs(), ElementsAre("user.a=A2", "user.b=B", "user.d=D", "user.e=E"));
  EXPECT_EQ(Ctime(), kMdcStartMs / 1000);

  // Removing a name that is not there still takes the service's ctime.
  cache_->RemoveXAttr(0, kFile, "user.zzz", kMdcOldCtimeS + 7);
  EXPECT_THAT(*Xattrs(), ElementsAre("user.a=A2", "user.b=B", "user.d=D", "user.e=E"));
  EXPECT_EQ(Ctime(), kMdcOldCtimeS + 7);
  cache_->RemoveXAttr(0, kFile, "user.b", 0);
  EXPECT_THAT(*Xattrs(), ElementsAre("user.a=A2", "user.d=D", "user.e=E"));
}

TEST_F(MetadataCacheXattrTest, WriteThroughNeverCreatesEntries) {
  // A change to one attribute says nothing about the others. An entry made from it would look like
  // a full list and deny names that exist, so both calls leave an unknown file alone.
  cache_->SetXAttrSingleItem(0, file_id_t(99), "user.a", "x", 5);
  cache_->RemoveXAttr(0, file_id_t(99), "user.a", 5);
  EXPECT_FALSE(Present(file_id_t(99)));
}

TEST_F(MetadataCacheXattrTest, AclsAreCheckedBothWays) {
  pbrpc::AccessControlList acl;
  auto* entry = acl.add_entries();
  entry->set_principal("a-rather-long-principal-name");
  entry->set_permissions(4);
  cache_->UpdateAcl("alice", 0, file_id_t(40), acl);
  pbrpc::AccessControlList out;
  ASSERT_TRUE(cache_->GetAcl("alice", 0, file_id_t(40), &out, nullptr));
  EXPECT_EQ(out.entries(0).principal(), "a-rather-long-principal-name");
  EXPECT_FALSE(cache_->GetAcl("bob", 0, file_id_t(40), &out, nullptr));
  // An entry made by the ACL alone answers no attribute read.
  EXPECT_FALSE(Stat(file_id_t(40)));

  ScopedLogCapture capture;
  // The principal has 28 characters, so the ACL stored without trouble above breaks the new limit
  // of 8. The limit holds to the end of the test.
  ScopedTunable limit("check-acl-principal-max-length", "8");
  // The cached one now fails the check: a miss, reported.
  EXPECT_FALSE(cache_->GetAcl("alice", 0, file_id_t(40), &out, nullptr));
  EXPECT_TRUE(capture.Contains("checks::IsValid(*acl): ACL is invalid: "));
  // A new invalid one is not stored.
  cache_->UpdateAcl("alice", 0, file_id_t(41), acl);
  EXPECT_FALSE(Present(file_id_t(41)));
  EXPECT_TRUE(capture.Contains("checks::IsValid(acl): ACL is invalid: "));
  // An empty ACL is valid.
  cache_->UpdateAcl("alice", 0, file_id_t(41), pbrpc::AccessControlList());
  EXPECT_TRUE(cache_->GetAcl("alice", 0, file_id_t(41), &out, nullptr));
}

TEST_F(MetadataCacheXattrTest, DisabledOrFileZeroMisses) {
  pbrpc::XAttrs list;
  pbrpc::AccessControlList acl;
  EXPECT_FALSE(cache_->ListXattrs("alice", 0, file_id_t(0), &list, nullptr));
  EXPECT_FALSE(cache_->GetAcl("alice", 0, file_id_t(0), &acl, nullptr));
  pbrpc::FileMetadataCacheConfiguration config;
  config.set_cache_ttl_ms(0);
  cache_->ApplyConfiguration(config);
  EXPECT_FALSE(Xattrs());
  std::string value;
  // Preset to true so that the check below proves the call clears the flag on a miss; a caller
  // that reads only the flag would otherwise take the miss for an answer.
  bool cached = true;
  EXPECT_FALSE(cache_->GetXAttr("alice", 0, kFile, "user.a", &value, &cached, nullptr));
  EXPECT_FALSE(cached);
}

TEST(MetadataCacheXattrDeathTest, GetXAttrNeedsItsCachedFlag) {
  HeldTimerExecutor held;
  ScopedDefaultTimer scope(&held);
  LowlevelMetadataCache cache(kMdcVolume, 10, 1000);
  std::string value;
  // The flag is the only way to tell a miss from a missing attribute, so a null pointer ends the
  // process at the call and not at some later misreading.
  EXPECT_DEATH(cache.GetXAttr("alice", 0, file_id_t(5), "user.a", &value, nullptr, nullptr),
               "xattrs_cached != nullptr");
}

// --- Directory listings ---

TEST_F(MetadataCacheTest, BatchesAreServedOneEntryBehindTheWalk) {
  // Two answers form two chunks. The first covers "a" to "c" with ids 40 to 42 and names "d" as
  // the next; the second covers "d" and "e" and ends the directory.
  cache_->UpdateDirEntriesAndFillResult("alice", 0, kMdcDir, "", MdcListing({"a", "b", "c"}, 40, "d"),
                                        std::nullopt, kMdcAttrsOnly, {});
  cache_->UpdateDirEntriesAndFillResult("alice", 0, kMdcDir, "d", MdcListing({"d", "e"}, 43),
                                        std::nullopt, kMdcAttrsOnly, {});
  std::string next;
  auto batch = Batch("b", &next);
  ASSERT_TRUE(batch);
  // A batch may start inside a chunk but does not run past its end, so "c" is marked last although
  // "d" is cached too. Each entry is handed out only once the one after it is known, since the
  // callback needs that name and the last flag.
  EXPECT_THAT(*batch, ElementsAre(MdcFilled{"b", 41, kMdcTtlMs, 9000, false, "c"},
                                  MdcFilled{"c", 42, kMdcTtlMs, 9000, true, "d"}));
  EXPECT_EQ(next, "d");
  batch = Batch("d", &next);
  ASSERT_TRUE(batch);
  EXPECT_THAT(*batch, ElementsAre(MdcFilled{"d", 43, kMdcTtlMs, 9000, false, "e"},
                                  MdcFilled{"e", 44, kMdcTtlMs, 9000, true, ""}));
  EXPECT_EQ(next, "");

  // Validities count down: the listing by ms, the attributes in whole s.
  SetFakeTimeMs(kMdcStartMs + 1500);
  batch = Batch("e", &next);
  ASSERT_TRUE(batch);
  // After 1500 ms the listing has 7500 ms left. The attributes also have 7500, cut to 7 whole
  // seconds and handed out as 7000.
  EXPECT_THAT(*batch, ElementsAre(MdcFilled{"e", 44, kMdcTtlMs - 1500, 7000, true, ""}));

  // A callback that wants one entry gets one; the next name follows it.
  batch = Batch("a", &next, 1);
  ASSERT_TRUE(batch);
  // The entry is not marked last: the caller ended the batch, not the chunk. `next` says where the
  // following read has to continue.
  EXPECT_THAT(*batch, ElementsAre(MdcFilled{"a", 40, kMdcTtlMs - 1500, 7000, false, "b"}));
  EXPECT_EQ(next, "b");

  // Without a callback: only whether the batch could be served.
  EXPECT_TRUE(cache_->GetDirEntries("alice", 0, kMdcDir, kMdcAttrsOnly, "a", &next, std::nullopt));
  EXPECT_EQ(next, "d");
  EXPECT_FALSE(cache_->GetDirEntries("bob", 0, kMdcDir, kMdcAttrsOnly, "a", &next, std::nullopt));
}

TEST_F(MetadataCacheTest, BatchEndsBeforeTheFirstEntryWithoutAttributes) {
  ListDirectory({"a", "b", "c", "d"}, 40);
  // "c" stays in the listing but loses its attributes, since InvalidateEntry does not touch the
  // parent. Such a gap can arise whenever a single file is invalidated after a listing.
  cache_->InvalidateEntry(0, file_id_t(42));  // c
  const int64_t no_stat_before =
      CounterValue("/lowlevel/metadata_cache/no_stat_for_cached_dentry");
  std::string next;
  auto batch = Batch("", &next);
  ASSERT_TRUE(batch);
  // "b" becomes the last entry, with "c" as the next name, so the reader gets what is usable and
  // asks the service from the gap on.
  EXPECT_THAT(*batch, ElementsAre(MdcFilled{"a", 40, kMdcTtlMs, 9000, false, "b"},
                                  MdcFilled{"b", 41, kMdcTtlMs, 9000, true, "c"}));
  EXPECT_EQ(next, "c");
  // At the entry itself: a miss.
  EXPECT_FALSE(Batch("c", &next));
  // One count for the batch that stopped at "c" and one for the batch that began there.
  EXPECT_EQ(CounterValue("/lowlevel/metadata_cache/no_stat_for_cached_dentry"),
            no_stat_before + 2);
  // A probe (no callback, the read-ahead's) looks at its first entry only
  // and names the chunk's end: the gap is the reader's to meet.
  EXPECT_TRUE(cache_->GetDirEntries("alice", 0, kMdcDir, kMdcAttrsOnly, "", &next, std::nullopt));
  EXPECT_EQ(next, "");
  EXPECT_FALSE(cache_->GetDirEntries("alice", 0, kMdcDir, kMdcAttrsOnly, "c", &next, std::nullopt));
}

TEST_F(MetadataCacheTest, ListingMissesWithoutCallingBack) {
  ListDirectory({"a", "b"}, 40);
  std::string next = "unchanged";
  // The callback reports a failure if it runs at all, because a refused request must not deliver
  // entries.
  auto zero = [&] {
    return cache_->GetDirEntries("alice", 0, file_id_t(0), kMdcAttrsOnly, "", &next,
                                 [](const pbrpc::DirectoryEntry&, int64_t, int64_t, bool,
                                    const std::string&) -> bool {
                                   ADD_FAILURE() << "called back";
                                   return true;
                                 });
  };
  EXPECT_FALSE(zero());
  {
    ScopedTunable off("disable-dentry-cache", "true");
    EXPECT_FALSE(Batch("", &next));
  }
  // The same request works once the tunable is back, so the miss before came from the switch and
  // not from lost entries.
  EXPECT_TRUE(Batch("", &next));
  pbrpc::FileMetadataCacheConfiguration config;
  config.set_cache_ttl_ms(0);
  cache_->ApplyConfiguration(config);
  next = "unchanged";
  // A miss leaves the caller's position as it was, so the caller can use it for its request to the
  // service.
  EXPECT_FALSE(Batch("", &next));
  EXPECT_EQ(next, "unchanged");
}

TEST_F(MetadataCacheTest, DisabledCacheStillFillsTheCaller) {
  auto disabled = MakeCache(0);
  std::vector<MdcFilled> filled;
  disabled->UpdateDirEntriesAndFillResult(
      "alice", 0, kMdcDir, "", MdcListing({"a", "b"}, 40, "c"),
      [&](const pbrpc::DirectoryEntry& entry, int64_t listing_ms, int64_t attr_ms, bool is_last,
          const std::string& next_name) {
        // The entries pass straight from the service's answer to the caller. Validities of 0 tell
        // it not to keep them, while the last flag and the next name still come from the answer.
        filled.push_back(
            {entry.name(), entry.stbuf().file_id(), listing_ms, attr_ms, is_last, next_name});
        return true;
      },
      kMdcAttrsOnly, {});
  EXPECT_THAT(filled, ElementsAre(MdcFilled{"a", 40, 0, 0, false, "b"},
                                  MdcFilled{"b", 41, 0, 0, true, "c"}));
  EXPECT_EQ(disabled->size(), 0);
}

TEST_F(MetadataCacheTest, ListingAnswersStoreTheListedAttributes) {
  std::vector<MdcFilled> filled;
  auto fill = [&](const pbrpc::DirectoryEntry& entry, int64_t listing_ms, int64_t attr_ms,
                  bool is_last, const std::string& next_name) {
    filled.push_back({entry.name(), entry.stbuf().file_id(), listing_ms, attr_ms, is_last,
                      next_name});
    // Stops the delivery after two of three entries. Storing must not depend on it: "f" is not
    // delivered, yet it is found in the cache further down.
    return filled.size() < 2;
  };
  // The directory was cached before a name was added to it (mtime 10); the
  // listing comes with its new mtime.
  cache_->StoreStat("alice", "", 0, kMdcDir, MdcDirStat(kMdcDir.Get()), {});
  pbrpc::ReaddirResponse answer = MdcListing({"..", ".", "f"}, 40);
  *answer.mutable_entries(1)->mutable_stbuf() = MdcDirStat(kMdcDir.Get());
  // Entry 1 is ".", the directory itself. Its mtime moves from 10 to 99, the sign of a change in
  // the directory that would drop an older listing.
  answer.mutable_entries(1)->mutable_stbuf()->mutable_posix_attrs()->set_mtime_s(99);
  cache_->UpdateDirEntriesAndFillResult("alice", 0, kMdcDir, "", answer, fill, kMdcAttrsOnly, {});
  EXPECT_THAT(filled, ElementsAre(MdcFilled{"..", 1, kMdcTtlMs, kMdcTtlMs, false, "."},
                                  MdcFilled{".", kMdcDir.Get(), kMdcTtlMs, kMdcTtlMs, false,
                                            "f"}));
  // "." stored the directory's own attributes and kept the listing it came
  // with (the grown mtime drops only listings read before it); "f" is a
  // child; ".." is a file of its own, not a child.
  EXPECT_EQ(Stat(kMdcDir)->posix_attrs().mtime_s(), 99);
  std::string next;
  EXPECT_TRUE(Batch("", &next));
  pbrpc::Stat out;
  EXPECT_TRUE(cache_->Lookup("alice", "", 0, kMdcDir, "f", &out, kMdcAttrsOnly, nullptr));
  EXPECT_EQ(out.file_id(), 42);
  EXPECT_TRUE(Stat(kMdcRoot));
  EXPECT_THAT(cache_->GetParentLinks(0, kMdcRoot), IsEmpty());

  // An undecodable cursor fails the read before anything changes.
  pbrpc::ReaddirResponse garbled = MdcListing({"g"}, 50);
  // The cursor has to be decoded before any entry is stored or delivered; otherwise a failed read
  // would leave file 50 behind and the caller with half a result.
  garbled.set_iteration_cursor("xyz");
  filled.clear();
  EXPECT_THROW(cache_->UpdateDirEntriesAndFillResult("alice", 0, kMdcDir, "", garbled, fill,
                                                     kMdcAttrsOnly, {}),
               PosixErrorException);
  EXPECT_THAT(filled, IsEmpty());
  EXPECT_FALSE(Present(file_id_t(50)));
}

TEST_F(MetadataCacheTest, PrefetchOlderThanALocalChangeIsDropped) {
  ListDirectory({"a"}, 40);
  // Stands for the moment a read-ahead was sent. It has to be taken before the clock moves, so
  // that the local change at 10 ms lies after it.
  const auto before_change = Clock::steady_coarse_clock::now();
  SetFakeTimeMs(kMdcStartMs + 10);
  cache_->RemoveDirEntry(0, kMdcDir, "a");  // a local change
  SetFakeTimeMs(kMdcStartMs + 20);
  bool called = false;
  auto fill = [&](const pbrpc::DirectoryEntry&, int64_t, int64_t, bool, const std::string&) {
    called = true;
    return true;
  };
  cache_->UpdateDirEntriesAndFillResult("alice", 0, kMdcDir, "", MdcListing({"p"}, 60), fill,
                                        kMdcAttrsOnly, before_change);
  // The answer may still contain the removed name, so it is dropped whole: neither the callback
  // nor the store of file 60 may happen.
  EXPECT_FALSE(called);
  EXPECT_FALSE(Present(file_id_t(60)));
  // One that started after the change is taken.
  cache_->UpdateDirEntriesAndFillResult("alice", 0, kMdcDir, "", MdcListing({"p"}, 60), fill,
                                        kMdcAttrsOnly, Clock::steady_coarse_clock::now());
  EXPECT_TRUE(called);
  EXPECT_TRUE(Present(file_id_t(60)));
}

// --- Bounded memory between cleanups ---

TEST_F(MetadataCacheTest, CreationsStopAtTwiceTheMaximum) {
  cache_ = MakeCache(10);
  StoreUsed(1, 0);
  std::vector<std::string> names;
  // The numbers start at 1000 so that all names have the same length; their text order is then
  // their numeric order, as the listing requires.
  for (int i = 0; i < 100; ++i) names.push_back("n" + std::to_string(1000 + i));
  // The directory and the attributes of the first max_size() names.
  ListDirectory(names, 100);
  // File 1, the directory and the first ten of the hundred names. One large directory can thus not
  // use up all the room between the maximum and its double.
  EXPECT_EQ(cache_->size(), 12);
  for (int64_t id = 500; id < 600; ++id) StoreUsed(id, 0);
  // Eight of the hundred stores fit, files 500 to 507, and the rest are skipped without an error.
  // File 550 is one of the skipped ones.
  EXPECT_EQ(cache_->size(), 20);
  // Entries that exist are still updated; skipped ones miss.
  pbrpc::Stat changed = MdcStat(1);
  changed.mutable_posix_attrs()->set_size(42);
  cache_->StoreStat("alice", "", 0, file_id_t(1), changed, {});
  // The limit is for new entries only. Refusing this update as well would leave the old size of
  // 100 to be served as if it were current.
  EXPECT_EQ(Stat(file_id_t(1))->posix_attrs().size(), 42);
  EXPECT_FALSE(Stat(file_id_t(550)));
  // Once the cleanup made room, creations resume.
  SetFakeTimeMs(kMdcStartMs + kMdcTtlMs + 1);
  cache_->PerformPeriodicCleanup();
  EXPECT_EQ(cache_->size(), 0);
  StoreUsed(550, 0);
  EXPECT_TRUE(Stat(file_id_t(550)));
}

// --- Concurrency ---

TEST_F(MetadataCacheTest, ConcurrentLookupsStoresListingsAndCleanup) {
  cache_ = MakeCache(300);
  // Read after the new cache replaced the fixture's, so the difference at the end is made by this
  // cache alone.
  const int64_t gauge_before = size_gauge_->Value();
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Checking the flag lets the other threads stop early once one has met an unexpected
      // exception.
      for (int round = 0; round < kRounds && !failed.load(); ++round) {
        // Ids run from 100 to 599, well over the maximum of 300, so cleanups have to evict. The
        // five directories are shared, so threads keep meeting on the same parents.
        const int64_t id = 100 + (round * 7 + t) % 500;
        const file_id_t dir(10 + round % 5);
        pbrpc::Stat out;
        std::string next;
        try {
          // Adding the thread's number gives the four threads different operations in the same
          // round, so stores, lookups, listings and removals overlap.
          switch ((round + t) % 6) {
            case 0:
              StoreLookup(dir, "f" + std::to_string(id), MdcStat(id));
              break;
            case 1:
              cache_->Lookup("alice", "", 0, dir, "f" + std::to_string(id), &out, kMdcAttrsOnly,
                             nullptr);
              break;
            case 2:
              // The listing is complete with only three names, so a lookup in that directory can
              // be answered with ENOENT. That is an expected outcome here and not a failure.
              cache_->UpdateDirEntriesAndFillResult(
                  "alice", 0, dir, "", MdcListing({"f1", "f2", "f3"}, id), std::nullopt,
                  kMdcAttrsOnly, {});
              break;
            case 3:
              cache_->GetDirEntries("alice", 0, dir, kMdcAttrsOnly, "", &next,
                                    [&](const pbrpc::DirectoryEntry& e, int64_t, int64_t, bool,
                                        const std::string&) { return !e.name().empty(); });
              break;
            case 4:
              cache_->RemoveLookup(0, dir, "f" + std::to_string(id));
              cache_->InvalidateAndRemoveLinks(0, file_id_t(id));
              break;
            default:
              // Only the first thread cleans up, as a single timer would do; the other threads
              // read attributes, which changes the use counts the cleanup compares.
              if (t == 0) {
                cache_->PerformPeriodicCleanup();
              } else {
                Stat(file_id_t(id));
              }
          }
        } catch (const PosixErrorException&) {
          // A cached ENOENT for a name another thread removed: fine.
        } catch (...) {
          // An exception that left the thread's function would end the process, so it is recorded
          // and reported after the join.
          failed = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
  // Creations stop at twice the maximum, 600 entries. The bound leaves room for one more per
  // thread, for threads that pass the limit check at the same time.
  EXPECT_LE(cache_->size(), 2 * 300 + kThreads);
  // After thousands of concurrent creations and removals the gauge must still match the size
  // exactly; a single entry counted twice or not at all would show here.
  EXPECT_EQ(size_gauge_->Value() - gauge_before, cache_->size());
}

}  // namespace
}  // namespace velmora
