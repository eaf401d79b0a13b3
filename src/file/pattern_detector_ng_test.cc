/*
 * Drives the detector with reads, writes and syncs under a fake clock and checks the patterns,
 * prefetches and status JSON that come out. Reads and writes are sorted into streams kept per id,
 * and each list is limited, so a new stream may push out an old one. Writes and syncs also enter a
 * shared history from which the detector judges whether they alternate. Tests change config_
 * before they build a detector, and set the time before each access whose age or rate matters.
 */
#include "file/pattern_detector_ng.h"

#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"

#include "tests/support/units.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testing_support::kGiB;
using testing_support::kMiB;
using testing_support::kMsNs;

// Gives a latency that is already known: the value is set before the future is handed out, so
// nobody has to wait for it. The shared state outlives the local promise.
ReadLatencyHandle NgReadTook(int64_t latency_ns) {
  std::promise<int64_t> promise;
  promise.set_value(latency_ns);
  return promise.get_future().share();
}

// The defaults, with every access in the first GiB Sequential at once (an
// initial-pattern entry; no history rules) and 1 MiB windows, so that tests
// place streams where they like.
PatternDetectorNgConfig QuickConfig() {
  PatternDetectorNgConfig config = GetDefaultPatternDetectorNgConfig();
  for (SequentialStreamConfig* stream : {&config.read_stream, &config.write_stream}) {
    stream->window_size = kMiB;
    // Replaces the default entries, so an offset of 1 GiB or more matches nothing here and falls
    // back to default_pattern, which is Random.
    stream->range_to_initial_pattern = {InitialPatternRange{Range(0, kGiB), AccessPattern::Sequential}};
    stream->pattern_detection_rules.rules.clear();
  }
  return config;
}

// Collects offsets in a set, so that tests do not depend on the order of streams in the list. The
// offset is that of the last byte accessed: a read of 4096 bytes at 0 gives 4095.
std::set<int64_t> CurrentOffsets(const nlohmann::json& streams) {
  std::set<int64_t> offsets;
  for (const nlohmann::json& stream : streams) offsets.insert(stream["current_offset"].get<int64_t>());
  return offsets;
}

// Holds the fake clock and a configuration that a test may still edit; the detector is built in
// the test body, after both are in place.
class PatternDetectorNgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(1000);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  PatternDetectorNgConfig config_ = QuickConfig();
};

// With nothing recorded the status is JSON null and not an empty object, and the write and sync
// class is 0, undecided.
TEST_F(PatternDetectorNgTest, AFreshDetectorReportsNothing) {
  PatternDetectorNg detector(config_);
  EXPECT_TRUE(detector.GetStatusJson().is_null());
  EXPECT_EQ(detector.ClassifyByAverage(), 0);
}

TEST_F(PatternDetectorNgTest, ReadsFindTheirStreamsAndPrefetch) {
  PatternDetectorNg detector(config_);
  detector.SetFileSize(kGiB);
  PatternDetectorNg::ReadResult result = detector.RecordReadOperation(7, 0, kMiB, NgReadTook(kMsNs));
  EXPECT_EQ(result.pattern, AccessPattern::Sequential);
  // One access: no rate measured yet, no horizon (and the normal interval).
  EXPECT_FALSE(result.prefetch.IsValid());
  // The second read comes 100 ms after the first, which gives the stream a rate to work with.
  SetFakeTimeMs(1100);
  result = detector.RecordReadOperation(7, kMiB, kMiB, NgReadTook(kMsNs));
  ASSERT_TRUE(result.prefetch.IsValid());
  // From the byte after the last one read.
  EXPECT_EQ(result.prefetch.GetAbsoluteRange().Begin(), 2 * kMiB);
  // Within the window of the stream: the same one.
  detector.RecordReadOperation(7, 2 * kMiB + kMiB / 2, 4096, NgReadTook(kMsNs));
  // The third read began 512 KiB after the end of the second. That is inside the 1 MiB window, so
  // there is still one stream, and it keeps its start offset of 0.
  const nlohmann::json status = detector.GetStatusJson();
  ASSERT_EQ(status["streams"]["read"]["7"].size(), 1u);
  EXPECT_EQ(status["streams"]["read"]["7"][0]["start_offset"], 0);
  EXPECT_FALSE(status["streams"].contains("write"));
}

// The pattern does not depend on the file size but the prefetch does. Once the size is set, the
// same stream prefetches on its next read, with no need to start over.
TEST_F(PatternDetectorNgTest, AReadBeforeTheFileSizeIsKnownPrefetchesNothing) {
  PatternDetectorNg detector(config_);
  detector.RecordReadOperation(1, 0, kMiB, NgReadTook(kMsNs));
  SetFakeTimeMs(1020);
  const PatternDetectorNg::ReadResult result =
      detector.RecordReadOperation(1, kMiB, kMiB, NgReadTook(kMsNs));
  EXPECT_EQ(result.pattern, AccessPattern::Sequential);
  EXPECT_FALSE(result.prefetch.IsValid());
  detector.SetFileSize(kGiB);
  SetFakeTimeMs(1040);
  EXPECT_TRUE(detector.RecordReadOperation(1, 2 * kMiB, kMiB, NgReadTook(kMsNs)).prefetch.IsValid());
}

// The default limit is three streams per id, so the read that opens a fourth one forces a choice.
// A stream is stale after 10000 ms without access: at 15002 the one last read at 1001 is stale,
// those read at 15000 and 15001 are not.
TEST_F(PatternDetectorNgTest, AFullListEvictsStaleStreamsFirstThenByPatternAndAge) {
  const auto offsets_after = [this](const std::vector<std::pair<int64_t, int64_t>>& reads) {
    // A new detector for each list of reads, because every list sets the clock back to 1001 ms.
    PatternDetectorNg detector(config_);
    for (const auto& [time_ms, offset] : reads) {
      SetFakeTimeMs(time_ms);
      detector.RecordReadOperation(1, offset, 4096, NgReadTook(kMsNs));
    }
    return CurrentOffsets(detector.GetStatusJson()["streams"]["read"]["1"]);
  };
  const int64_t kFar = 2 * kGiB;  // beyond the Sequential range: Random
  // In list order A Sequential (last access 1), B Random (4), C Sequential
  // (3): B replaces A (higher score), then C replaces B (older): C goes.
  EXPECT_EQ(offsets_after({{1001, 0}, {1002, kFar}, {1003, 100 * kMiB}, {1004, kFar + 4096},
                           {1005, 500 * kMiB}}),
            (std::set<int64_t>{4095, kFar + 8191, 500 * kMiB + 4095}));
  // Two stale streams: the older of them goes, however they read.
  EXPECT_EQ(offsets_after({{1001, kFar}, {1002, 100 * kMiB}, {20000, 200 * kMiB},
                           {20001, 500 * kMiB}}),
            (std::set<int64_t>{100 * kMiB + 4095, 200 * kMiB + 4095, 500 * kMiB + 4095}));
  // A stale Sequential stream goes before a fresh Random one.
  EXPECT_EQ(offsets_after({{1001, 100 * kMiB}, {15000, kFar}, {15001, 200 * kMiB},
                           {15002, 500 * kMiB}}),
            (std::set<int64_t>{kFar + 4095, 200 * kMiB + 4095, 500 * kMiB + 4095}));
}

// The higher the score, the sooner a stream is given up. It counts only among streams that are not
// stale, and the time of the last access decides between equal scores.
TEST_F(PatternDetectorNgTest, EvictScores) {
  EXPECT_EQ(PatternDetectorNg::AccessPatternToEvictScore(AccessPattern::Undecided), 2);
  EXPECT_EQ(PatternDetectorNg::AccessPatternToEvictScore(AccessPattern::Random), 3);
  EXPECT_EQ(PatternDetectorNg::AccessPatternToEvictScore(AccessPattern::ExpectingSequential), 1);
  EXPECT_EQ(PatternDetectorNg::AccessPatternToEvictScore(AccessPattern::Sequential), 0);
}

// The ids use offsets 100 MiB apart. Unfolded, each id has a list with one stream; folded, the
// four streams meet in one list and the limit of three drops one.
TEST_F(PatternDetectorNgTest, IdsHaveTheirOwnStreamsUnlessFolded) {
  for (const bool folded : {false, true}) {
    SCOPED_TRACE(folded);
    config_.ignore_artificial_user_id = folded;
    PatternDetectorNg detector(config_);
    for (uint64_t id = 1; id <= 4; ++id) {
      detector.RecordReadOperation(id, static_cast<int64_t>(id) * 100 * kMiB, 4096,
                                   NgReadTook(kMsNs));
      detector.RecordWriteOperation(id, static_cast<int64_t>(id) * 100 * kMiB, 4096, false);
    }
    nlohmann::json streams = detector.GetStatusJson()["streams"];
    if (folded) {
      // One list of at most three streams, under id 0.
      EXPECT_EQ(streams["read"].size(), 1u);
      EXPECT_EQ(streams["read"]["0"].size(), 3u);
      // When folded, the list under 0 belongs to all ids, so removing an id must leave it alone.
      detector.RemoveStreamsOfId(0);
      EXPECT_EQ(detector.GetStatusJson()["streams"]["read"]["0"].size(), 3u);
    } else {
      EXPECT_EQ(streams["read"].size(), 4u);
      EXPECT_EQ(streams["write"].size(), 4u);
      detector.RemoveStreamsOfId(2);
      // The status is a copy made at the time of the call and has to be fetched again after the
      // removal.
      streams = detector.GetStatusJson()["streams"];
      EXPECT_FALSE(streams["read"].contains("2"));
      EXPECT_FALSE(streams["write"].contains("2"));
      EXPECT_TRUE(streams["read"].contains("3"));
    }
  }
}

// The percentages match twice the share of syncs among the entries kept: two writes per sync give
// 4 of 12, so 66, and three give 3 of 12, so 50. With the threshold at 60 the first is interleaved
// and the second is not. Four entries stay undecided whatever their percentage, as five are
// needed.
TEST_F(PatternDetectorNgTest, WritesAndSyncsAreClassifiedByTheirAverageScore) {
  const struct {
    const char* name;
    std::string operations;  // w: write, d: write that skips the streams, s: sync
    int32_t expected;
    const char* shown;
    int64_t percent;
  } cases[] = {
      {"four entries", "wsws", 0, "undecided", 100},
      {"a sync after every write", "wswsws", 2, "interleaved", 100},
      {"two writes per sync", "wwswwswwswws", 2, "interleaved", 66},
      {"three writes per sync", "wwwswwwswwws", 1, "unsynced", 50},
      {"direct writes count as writes", "ddddd", 1, "unsynced", 0},
      // Thirty entries are kept: the first 30 syncs are pushed out.
      {"old syncs drop out", std::string(30, 's') + std::string(30, 'w'), 1, "unsynced", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatternDetectorNg detector(config_);
    for (const char operation : c.operations) {
      if (operation == 's') {
        detector.RecordSyncOperation();
      } else {
        // Offset 0 would be Sequential by the configuration, so Random for a direct write shows
        // that it was not looked up there.
        const AccessPattern pattern = detector.RecordWriteOperation(3, 0, 4096, operation == 'd');
        if (operation == 'd') {
          EXPECT_EQ(pattern, AccessPattern::Random);
        }
      }
    }
    EXPECT_EQ(detector.ClassifyByAverage(), c.expected);
    const nlohmann::json status = detector.GetStatusJson();
    EXPECT_EQ(status["write_sync_interleaved"], c.shown);
    EXPECT_EQ(status["write_sync_percent"], c.percent);
    // Direct writes touch no stream.
    EXPECT_EQ(status.contains("streams"), c.operations.find('w') != std::string::npos);
  }
}

TEST_F(PatternDetectorNgTest, WriteStreamsTakeTheWriteSettings) {
  // Accesses of 4 KiB start 64 KiB apart, leaving gaps of 60 KiB. These fit the 1 MiB read window
  // but not a window of one byte, so the reads share one stream and the writes open three, just
  // within the limit.
  config_.write_stream.window_size = 1;
  PatternDetectorNg detector(config_);
  for (int64_t i = 0; i < 3; ++i) {
    detector.RecordReadOperation(5, i * 64 * 1024, 4096, NgReadTook(kMsNs));
    detector.RecordWriteOperation(5, i * 64 * 1024, 4096, false);
  }
  const nlohmann::json streams = detector.GetStatusJson()["streams"];
  EXPECT_EQ(streams["read"]["5"].size(), 1u);
  EXPECT_EQ(streams["write"]["5"].size(), 3u);
}

TEST_F(PatternDetectorNgTest, TheInitialPrefetchGoesToTheFirstReadOnly) {
  PatternDetectorNg detector(config_);
  detector.SetFileSize(kGiB);
  auto initial = std::make_shared<PrefetchOperation>(0, 4 * kMiB);
  // Still waiting to be taken up: the stream that has it issues nothing more.
  PrefetchOperation::Range waiting = initial->CreateRange();
  detector.SetInitialPrefetch(initial);
  initial.reset();
  // Id 1 reads first and so takes the initial prefetch; id 2 makes the same reads without it and
  // serves as the comparison.
  for (const uint64_t id : {1, 2}) {
    detector.RecordReadOperation(id, 0, kMiB, NgReadTook(kMsNs));
  }
  SetFakeTimeMs(1100);
  EXPECT_FALSE(detector.RecordReadOperation(1, kMiB, kMiB, NgReadTook(kMsNs)).prefetch.IsValid());
  EXPECT_TRUE(detector.RecordReadOperation(2, kMiB, kMiB, NgReadTook(kMsNs)).prefetch.IsValid());
  // Once taken up, the first stream goes on after it.
  waiting.SetQueued();
  SetFakeTimeMs(1140);
  const PatternDetectorNg::ReadResult result =
      detector.RecordReadOperation(1, 2 * kMiB, kMiB, NgReadTook(kMsNs));
  ASSERT_TRUE(result.prefetch.IsValid());
  // The stream has read up to 3 MiB, but the initial operation covers 4 MiB, so the next prefetch
  // starts where that one ends.
  EXPECT_EQ(result.prefetch.GetAbsoluteRange().Begin(), 4 * kMiB);
}

// Reads on several handles, writes, syncs and status renders at once on one
// detector: each thread's streams and the history stay consistent.
TEST_F(PatternDetectorNgTest, ConcurrentReadsWritesSyncsAndStatus) {
  PatternDetectorNg detector(config_);
  detector.SetFileSize(64 * kGiB);
  constexpr int kReaders = 4;
  constexpr int kOperations = 300;
  std::vector<std::thread> threads;
  for (int reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back([&detector, reader] {
      for (int i = 0; i < kOperations; ++i) {
        // Each reader has its own id and its own 256 MiB section, of which it reads 37.5 MiB. The
        // last section ends its reads below 1 GiB, so every read has to be Sequential.
        const PatternDetectorNg::ReadResult result = detector.RecordReadOperation(
            static_cast<uint64_t>(reader), reader * 256 * kMiB + i * 128 * 1024, 128 * 1024,
            NgReadTook(kMsNs));
        EXPECT_EQ(result.pattern, AccessPattern::Sequential);
      }
    });
  }
  // One thread does both, so writes and syncs strictly alternate. The last 30 entries are then 15
  // of each, which makes the 100 percent checked at the end certain however the threads
  // interleave.
  threads.emplace_back([&detector] {
    for (int i = 0; i < kOperations; ++i) {
      detector.RecordWriteOperation(100, i * 4096, 4096, false);
      detector.RecordSyncOperation();
    }
  });
  threads.emplace_back([&detector] {
    for (int i = 0; i < kOperations; ++i) {
      const nlohmann::json status = detector.GetStatusJson();
      // Null is a valid answer here, since this thread may run before anything is recorded.
      EXPECT_TRUE(status.is_null() || status.is_object());
    }
  });
  // The final checks need all operations finished, and the threads use the detector by reference.
  for (std::thread& thread : threads) thread.join();
  const nlohmann::json status = detector.GetStatusJson();
  for (int reader = 0; reader < kReaders; ++reader) {
    const nlohmann::json& streams = status["streams"]["read"][std::to_string(reader)];
    ASSERT_EQ(streams.size(), 1u);
    // The position of the last byte read: 300 reads of 128 KiB end at 39321599 for reader 0. A
    // lost or misplaced read would show up here or as a second stream.
    EXPECT_EQ(streams[0]["current_offset"], reader * 256 * kMiB + kOperations * 128 * 1024 - 1);
  }
  EXPECT_EQ(status["write_sync_percent"], 100);
  EXPECT_EQ(detector.ClassifyByAverage(), 2);
}

}  // namespace
}  // namespace velmora
