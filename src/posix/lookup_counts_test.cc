// The kernel's lookup references as the adapter mirrors them: lookups and
// forgets of every size, the multi-volume root, the named-volume table, the
// Warning, the histogram and the table-size gauge; and many threads at once.

#include "posix/lookup_counts.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "posix/lowlevel_definitions.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"

namespace velmora {
namespace {

constexpr char kMismatch[] = "lookups. The new lookup count is now 0, continuing with normal operation";

TEST(LookupCountsTest, ForgetsTakeWhatTheKernelReleases) {
  struct Case {
    const char* what;
    std::string context;
    uint64_t lookups;  // increments of 1 before the forget
    uint64_t inode;
    uint64_t forget;
    uint64_t left;
    int64_t entries_after;  // relative to before the case
    int64_t mismatch_sample;  // -1: none
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"a forget of 1 after two lookups leaves 1", "", 2, 1000, 1, 1, 1, -1, nullptr},
      {"a forget of 2 after two lookups removes the entry", "", 2, 1001, 2, 0, 0, -1, nullptr},
      {"a forget of 3 after two lookups is repaired to 0", "", 2, 1002, 3, 0, 0, 1,
       "File/Directory vol-a:1002 is assumed to have at least 3 lookups but we found 2 lookups."},
      {"a forget of 10 after one lookup samples 9", "", 1, 1003, 10, 0, 0, 9,
       "at least 10 lookups but we found 1 lookups"},
      {"an unknown inode changes nothing", "", 0, 1004, 5, 0, 0, -1, nullptr},
      {"the multi-volume root is never forgotten", "", 2, LookupCounts::kMultiVolumeRoot, 2, 1, 1,
       -1, nullptr},
      {"a named volume counts on its own", "named", 2, 1005, 3, 0, 0, 1,
       "File/Directory named:1005 is assumed to have at least 3 lookups"},
  };
  HistogramMetric* mismatch = &lowlevel::nlookup_mismatch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LookupCounts counts;
    const int64_t gauge_before = lowlevel::lookup_count_table_size.Value();
    for (uint64_t i = 0; i < c.lookups; ++i) counts.Increment(c.context, c.inode, 1);
    EXPECT_EQ(counts.Get(c.context, c.inode), c.lookups);
    EXPECT_EQ(lowlevel::lookup_count_table_size.Value() - gauge_before, c.lookups > 0 ? 1 : 0);
    // The other table does not see the entry.
    EXPECT_EQ(counts.Get(c.context.empty() ? "other" : "", c.inode), 0u);

    const int64_t samples_before = SampleCount(mismatch);
    const int64_t sum_before = mismatch->SampleSum();
    int volume_asked = 0;
    ScopedLogCapture capture;
    const uint64_t left = counts.Decrement(c.context, c.inode, c.inode, c.forget, [&] {
      ++volume_asked;
      return std::string("vol-a");
    });
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(counts.Get(c.context, c.inode), c.inode == LookupCounts::kMultiVolumeRoot ? c.lookups : c.left);
    EXPECT_EQ(lowlevel::lookup_count_table_size.Value() - gauge_before, c.entries_after);
    EXPECT_EQ(counts.size(), c.entries_after);
    if (c.mismatch_sample < 0) {
      EXPECT_EQ(SampleCount(mismatch), samples_before);
      EXPECT_EQ(capture.Count(kMismatch), 0);
    } else {
      EXPECT_EQ(SampleCount(mismatch), samples_before + 1);
      EXPECT_EQ(mismatch->SampleSum() - sum_before, c.mismatch_sample);
      EXPECT_EQ(capture.Count(kMismatch), 1);
      EXPECT_TRUE(capture.Contains(c.warning));
    }
    // The volume is asked only for the Warning of the empty context.
    EXPECT_EQ(volume_asked, c.context.empty() && c.warning != nullptr ? 1 : 0);
    // Nothing is left behind for the next case's gauge.
    counts.Decrement(c.context, c.inode, c.inode, c.left, [] { return std::string(); });
  }
}

TEST(LookupCountsTest, IncrementsAddTheirCountAndZeroCreatesNothing) {
  LookupCounts counts;
  counts.Increment("", 77, 0);
  EXPECT_EQ(counts.size(), 0);
  counts.Increment("", 77, 5);
  counts.Increment("", 77, 2);
  counts.Increment("vol", 77, 4);
  EXPECT_EQ(counts.Get("", 77), 7u);
  EXPECT_EQ(counts.Get("vol", 77), 4u);
  EXPECT_EQ(counts.size(), 2);
  EXPECT_EQ(counts.Decrement("", 77, 77, 7, [] { return std::string(); }), 0u);
  EXPECT_EQ(counts.Decrement("vol", 77, 77, 4, [] { return std::string(); }), 0u);
  EXPECT_EQ(counts.size(), 0);
}

TEST(LookupCountsTest, LookupsAndForgetsOnManyThreadsBalance) {
  // Each thread looks every inode up and forgets it again, over inodes the
  // others use too: every forget must meet its own lookup.
  constexpr int kThreads = 4;
  constexpr uint64_t kInodes = 300;
  constexpr int kRounds = 3;
  LookupCounts counts;
  const int64_t gauge_before = lowlevel::lookup_count_table_size.Value();
  const int64_t samples_before = SampleCount(&lowlevel::nlookup_mismatch);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counts] {
      for (int round = 0; round < kRounds; ++round) {
        for (uint64_t inode = 2; inode < 2 + kInodes; ++inode) counts.Increment("", inode, 2);
        for (uint64_t inode = 2; inode < 2 + kInodes; ++inode) {
          counts.Decrement("", inode, inode, 2, [] { return std::string(); });
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counts.size(), 0);
  EXPECT_EQ(lowlevel::lookup_count_table_size.Value(), gauge_before);
  EXPECT_EQ(SampleCount(&lowlevel::nlookup_mismatch), samples_before);
}

}  // namespace
}  // namespace velmora
