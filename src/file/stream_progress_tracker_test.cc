#include "file/stream_progress_tracker.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/text.h"
#include "time/clock.h"

namespace velmora {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

// A tracker as a fresh stream has it: restarted at the empty range at 0,
// current position -1.
StreamProgressTracker FreshTracker(const std::vector<RingConfig>& rings) {
  StreamProgressTracker tracker(0, rings);
  tracker.Restart(Range(0, 0));
  return tracker;
}

TEST(StreamProgressTrackerTest, RingGeometryFollowsTheExponents) {
  const struct {
    RingConfig config;
    size_t blocks;
    int64_t block_size, covered;
    size_t index_of_position;  // of position 40 KiB
  } cases[] = {
      {{10, 15}, 1024, 32 * kKiB, 32 * 1024 * kKiB - 32 * kKiB, 1},
      {{4, 12}, 16, 4 * kKiB, 60 * kKiB, 10},
      {{2, 12}, 4, 4 * kKiB, 12 * kKiB, 2},  // 40 KiB wraps: 40 mod 16 = 8 KiB
      {{1, 0}, 2, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.config.nr_blocks_exponent << "/"
                                    << c.config.block_size_exponent);
    const StreamProgressTracker::Ring ring(c.config);
    EXPECT_EQ(ring.block_count(), c.blocks);
    EXPECT_EQ(ring.block_size(), c.block_size);
    EXPECT_EQ(ring.GetCoveredSize(), c.covered);
    EXPECT_EQ(ring.BlockIndex(40 * kKiB), c.index_of_position);
  }
  const StreamProgressTracker two(0, {{4, 16}, {4, 12}});
  EXPECT_EQ(two.total_coverage(), 15 * 64 * kKiB + 15 * 4 * kKiB);
}

TEST(StreamProgressTrackerTest, RefusesUnorderedRingsAndNegativeStarts) {
  const std::vector<RingConfig> equal = {{4, 12}, {6, 12}};
  const std::vector<RingConfig> growing = {{4, 12}, {4, 15}};
  const std::vector<RingConfig> fine = {{4, 15}};
  for (const auto* rings : {&equal, &growing}) {
    try {
      StreamProgressTracker tracker(0, *rings);
      ADD_FAILURE() << "accepted";
    } catch (const VelmoraException& error) {
      EXPECT_THAT(error.what(),
                  ::testing::HasSubstr("StreamProgressTracker block sizes have to be ordered from "
                                       "biggest to smallest"));
    }
  }
  try {
    StreamProgressTracker tracker(-1, fine);
    ADD_FAILURE() << "accepted";
  } catch (const VelmoraException& error) {
    EXPECT_THAT(error.what(),
                ::testing::HasSubstr("StreamProgressTracker start position may not be negative"));
  }
}

TEST(StreamProgressTrackerTest, MarksAreCountedOncePerByte) {
  const std::vector<RingConfig> rings = {{10, 15}};
  StreamProgressTracker tracker = FreshTracker(rings);
  EXPECT_EQ(tracker.current_position(), -1);
  tracker.Mark(Range(0, 100), 5);
  EXPECT_EQ(tracker.current_position(), 99);
  EXPECT_EQ(tracker.rings()[0].block(0).marked_bytes, 100);
  EXPECT_EQ(tracker.rings()[0].block(0).access_id, 1u);
  EXPECT_EQ(tracker.rings()[0].block(0).last_access_ns, 5);

  tracker.Mark(Range(4 * kKiB, 4 * kKiB), 6);
  tracker.Mark(Range(4 * kKiB, 4 * kKiB), 7);
  // Repeated marks count again in the block, not in the sum.
  EXPECT_EQ(tracker.rings()[0].block(0).marked_bytes, 100 + 2 * 4 * kKiB);
  EXPECT_EQ(tracker.SumMarked(Range(4 * kKiB, 4 * kKiB)), 4 * kKiB);
  // Sums are by block: the block's marks count up to the range's bytes in it.
  EXPECT_EQ(tracker.SumMarked(Range(0, 8 * kKiB)), 8 * kKiB);
  // Across blocks: 32 KiB blocks, a mark of 64 KiB at 30 KiB touches three.
  tracker.Mark(Range(30 * kKiB, 64 * kKiB), 8);
  EXPECT_EQ(tracker.rings()[0].block(1).marked_bytes, 32 * kKiB);
  EXPECT_EQ(tracker.rings()[0].block(2).marked_bytes, 30 * kKiB);
  EXPECT_EQ(tracker.SumMarked(Range(32 * kKiB, 32 * kKiB)), 32 * kKiB);
  EXPECT_EQ(tracker.SumMarked(Range(90 * kKiB, 4 * kKiB)), 4 * kKiB);
}

TEST(StreamProgressTrackerTest, BytesOlderThanTheCoverageAreNeitherMarkedNorCounted) {
  // 16 blocks of 4 KiB: 60 KiB of history.
  const std::vector<RingConfig> rings = {{4, 12}};
  StreamProgressTracker tracker = FreshTracker(rings);
  tracker.Mark(Range(0, 4 * kKiB), 1);
  tracker.Mark(Range(100 * kKiB, 4 * kKiB), 2);
  EXPECT_EQ(tracker.SumMarked(Range(0, 4 * kKiB)), 0);
  tracker.Mark(Range(0, 4 * kKiB), 3);
  EXPECT_EQ(tracker.SumMarked(Range(0, 4 * kKiB)), 0);
  EXPECT_EQ(tracker.SumMarked(Range(100 * kKiB, 4 * kKiB)), 4 * kKiB);
  // Only the covered newest part of a long range counts.
  EXPECT_EQ(tracker.SumMarked(Range(0, 104 * kKiB)), 4 * kKiB);
}

TEST(StreamProgressTrackerTest, RotatedBlocksMoveIntoTheCoarserRing) {
  // The fine ring covers 60 KiB in 4 KiB blocks, the coarse one 960 KiB in
  // 64 KiB blocks behind it.
  for (const bool two_rings : {true, false}) {
    SCOPED_TRACE(two_rings);
    const std::vector<RingConfig> rings =
        two_rings ? std::vector<RingConfig>{{4, 16}, {4, 12}} : std::vector<RingConfig>{{4, 12}};
    StreamProgressTracker tracker = FreshTracker(rings);
    for (int64_t offset = 0; offset < 128 * kKiB; offset += 4 * kKiB) {
      tracker.Mark(Range(offset, 4 * kKiB), offset + 1);
    }
    for (int64_t offset = 256 * kKiB; offset < 320 * kKiB; offset += 4 * kKiB) {
      tracker.Mark(Range(offset, 4 * kKiB), offset + 1);
    }
    EXPECT_EQ(tracker.current_position(), 320 * kKiB - 1);
    // The newest 60 KiB are in the fine ring either way.
    EXPECT_EQ(tracker.SumMarked(Range(260 * kKiB, 60 * kKiB)), 60 * kKiB);
    // The first 128 KiB went to the coarse ring at their old positions, or
    // were dropped with one ring.
    EXPECT_EQ(tracker.SumMarked(Range(0, 128 * kKiB)), two_rings ? 128 * kKiB : 0);
    EXPECT_EQ(tracker.SumMarked(Range(128 * kKiB, 128 * kKiB)), 0);
    // The fine ring's oldest block (256 KiB) lies beyond what it covers until
    // the reader moves on and hands it over.
    EXPECT_EQ(tracker.SumMarked(Range(256 * kKiB, 64 * kKiB)), 60 * kKiB);
    EXPECT_EQ(tracker.SumMarked(Range(0, 320 * kKiB)), two_rings ? 188 * kKiB : 60 * kKiB);
    tracker.Mark(Range(320 * kKiB, 4 * kKiB), 1);
    EXPECT_EQ(tracker.SumMarked(Range(0, 324 * kKiB)), two_rings ? 192 * kKiB : 60 * kKiB);
  }
}

TEST(StreamProgressTrackerTest, RatesFromTheOldestAndNewestMarks) {
  const std::vector<RingConfig> rings = {{10, 15}};
  const Range range(0, 10'000'000);
  {
    // Ids 1 and 11 at 1 s and 2 s: n = 10 accesses of 50 ms, w = 500 ms,
    // o = 1, E = 1 s - 0.5 s.
    StreamProgressTracker tracker = FreshTracker(rings);
    tracker.Mark(Range(0, 1000), kSecond);
    for (int i = 0; i < 9; ++i) {
      tracker.Mark(Range(1'000'000 + i * 1000, 1000), kSecond + kSecond / 2);
    }
    tracker.Mark(Range(9'999'000, 1000), 2 * kSecond);
    const auto [estimated, real] =
        tracker.GetRealAndEstimatedRatePerSecond(range, 50 * kMs, 50 * kMs);
    EXPECT_EQ(real, 10'000'000);
    EXPECT_EQ(estimated, 20'000'000);
  }
  {
    // All marks at one time.
    StreamProgressTracker tracker = FreshTracker(rings);
    tracker.Mark(Range(0, 1000), kSecond);
    tracker.Mark(Range(9'999'000, 1000), kSecond);
    const std::pair<int64_t, int64_t> none(0, 0);
    EXPECT_EQ(tracker.GetRealAndEstimatedRatePerSecond(range, 50 * kMs, 50 * kMs), none);
  }
  {
    // 200 accesses of 300 ms over 1 s: the waiting time times the latency
    // leaves 64 bits; the estimate is bounded to ten times the real rate.
    StreamProgressTracker tracker = FreshTracker(rings);
    tracker.Mark(Range(0, 1000), kSecond);
    for (int i = 0; i < 199; ++i) {
      tracker.Mark(Range(1'000'000 + i * 1000, 1000), kSecond + kSecond / 2);
    }
    tracker.Mark(Range(9'999'000, 1000), 2 * kSecond);
    const auto [estimated, real] =
        tracker.GetRealAndEstimatedRatePerSecond(range, 300 * kMs, 300 * kMs);
    EXPECT_EQ(real, 10'000'000);
    EXPECT_EQ(estimated, 100'000'000);
  }
  {
    // Marks 5 ns apart: a tenth of that is 0, the estimate still divides.
    StreamProgressTracker tracker = FreshTracker(rings);
    tracker.Mark(Range(0, 1000), 100);
    tracker.Mark(Range(5'000'000, 1000), 102);
    tracker.Mark(Range(9'999'000, 1000), 105);
    const auto [estimated, real] = tracker.GetRealAndEstimatedRatePerSecond(range, 1000, 1000);
    EXPECT_EQ(real, 10'000'000 * (kSecond / 5));
    EXPECT_EQ(estimated, 10'000'000 * kSecond);
  }
}

TEST(StreamProgressTrackerTest, RestartForgetsTheHistory) {
  const std::vector<RingConfig> rings = {{4, 16}, {4, 12}};
  StreamProgressTracker tracker = FreshTracker(rings);
  for (int64_t offset = 0; offset < 200 * kKiB; offset += 4 * kKiB) {
    tracker.Mark(Range(offset, 4 * kKiB), 1);
  }
  tracker.Restart(Range(200 * kKiB, 0));
  EXPECT_EQ(tracker.start_position(), 200 * kKiB);
  EXPECT_EQ(tracker.current_position(), 200 * kKiB - 1);
  EXPECT_EQ(tracker.SumMarked(Range(0, 200 * kKiB)), 0);
  tracker.Mark(Range(200 * kKiB, 4 * kKiB), 2);
  EXPECT_EQ(tracker.SumMarked(Range(0, 204 * kKiB)), 4 * kKiB);
}

TEST(StreamProgressTrackerTest, TextFormShowsEveryBlock) {
  InstallFakeClock();
  SetFakeTimeMs(2000);
  const std::vector<RingConfig> rings = {{2, 12}};
  StreamProgressTracker tracker = FreshTracker(rings);
  tracker.Mark(Range(0, 100), 1500 * kMs);
  const std::string expected =
      "StreamProgressTracker startposition: 0, currentposition: 99, totalcoverage: " +
      FormatByteSizeSigned(12 * kKiB, 2) +
      "\n    Ring: nrblocks: 4, blocksize: 4096, covered: 12288, "
      "blocks(MARKED;ACCESSID;LAST_ACCESS):\n"
      "        [  0]=   100;     1; " +
      FormatDurationShort(500 * kMs, false, 10) + "\n        [  1]" + std::string(20, ' ') +
      "\n        [  2]" + std::string(20, ' ') + "\n        [  3]" + std::string(20, ' ');
  EXPECT_EQ(tracker.ToString(), expected);
  FakeClock::Shutdown();
}

}  // namespace
}  // namespace velmora
