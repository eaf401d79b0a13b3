/*
 * Checks the marker against a byte-by-byte model through long random sequences, and against values
 * worked out by hand for fixed ones. Each random step changes marker and model alike, then
 * compares bits, summaries and range queries. A partly cleared block may stay marked, so the model
 * serves to find lost marks, while the expected query answers are computed from the marker's own
 * bits. Further tests cover the text output, nested views and the checks that end the process on
 * ranges outside the area.
 */
#include "cache/block_marker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

constexpr int32_t k4KiB = 4096;

// The marker's bits as a plain vector.
std::vector<bool> Bits(const BlockMarker& marker) {
  // Reads the bits through IsBlockMarked, which uses no summary, so the summaries can be checked
  // against the result.
  std::vector<bool> bits(marker.nr_blocks());
  for (int64_t block = 0; block < marker.nr_blocks(); ++block) {
    bits[block] = marker.IsBlockMarked(block);
  }
  return bits;
}

// The model: which bytes were marked and not cleared since, one bool per
// byte.  The marker works in blocks, so it may keep a block marked that the
// model has emptied (a partly cleared block), but it must never lose a
// marked byte, and its summaries must agree with its bits.
class MarkerModel {
 public:
  // Drops a partial last block as the marker does: 9630 bytes in blocks of 64 leave 150 * 64 =
  // 9600.
  MarkerModel(int64_t size, int32_t block_size)
      : block_size_(block_size), bytes_(size / block_size * block_size, 0) {}

  // One char per byte of the area, scanned with memchr: the model is checked
  // after every step of long random sequences.
  void Mark(const Range& range) {
    // The range must lie inside the area: unlike Clear, nothing here cuts it to the vector.
    std::memset(bytes_.data() + range.Begin(), 1, range.End() - range.Begin());
  }
  void Clear(int64_t begin, int64_t end) {
    // A clear may run into the dropped partial block, whose bytes the model does not hold.
    end = std::min<int64_t>(end, static_cast<int64_t>(bytes_.size()));
    if (begin < end) {
      std::memset(bytes_.data() + begin, 0, end - begin);
    }
  }
  bool AnyByteIn(int64_t begin, int64_t end) const {
    end = std::min<int64_t>(end, static_cast<int64_t>(bytes_.size()));
    return begin < end && std::memchr(bytes_.data() + begin, 1, end - begin) != nullptr;
  }
  int64_t LastByte() const {
    // memrchr is a GNU extension that searches backwards, so the pointer difference is the highest
    // marked offset.
    const void* last = memrchr(bytes_.data(), 1, bytes_.size());
    return last == nullptr ? -1 : static_cast<const char*>(last) - bytes_.data();
  }

  // The invariants after every operation; `where` names the step.
  void Check(BlockMarker& marker, const std::string& where) const {
    const std::vector<bool> bits = Bits(marker);
    const int64_t nr_blocks = marker.nr_blocks();
    int64_t highest_set = -1;
    for (int64_t block = 0; block < nr_blocks; ++block) {
      // Never a lost mark.
      if (AnyByteIn(block * block_size_, (block + 1) * block_size_)) {
        // Only this direction is checked, as a set bit without a marked byte is allowed. Mark
        // bytes 0 to 99, clear 0 to 49, then 50 to 99: block 0 stays marked and the highest marked
        // byte is 49, while the model is empty.
        ASSERT_TRUE(bits[block]) << where << ": block " << block << " lost its mark";
      }
      if (bits[block]) {
        highest_set = block;
      }
    }
    const int64_t last_marked_byte = marker.last_marked_byte();
    // The highest marked byte covers every marked byte and lies in the
    // highest marked block.
    ASSERT_GE(last_marked_byte, LastByte()) << where;
    // -1 / block_size_ truncates to 0, not -1, so a marker without set bits needs its own
    // comparison.
    if (highest_set == -1) {
      ASSERT_EQ(last_marked_byte, -1) << where;
    } else {
      ASSERT_EQ(last_marked_byte / block_size_, highest_set) << where << " " << marker.ToString();
    }
    // The prefix is a lower bound of the marked blocks at the start.
    ASSERT_LT(marker.marked_prefix_end(), nr_blocks) << where;
    // A prefix end of -1 checks nothing here, so a prefix shorter than the true one passes.
    for (int64_t block = 0; block <= marker.marked_prefix_end(); ++block) {
      ASSERT_TRUE(bits[block]) << where << ": prefix " << marker.marked_prefix_end();
    }
    ASSERT_EQ(marker.IsAnyBlockMarked(), highest_set >= 0) << where;
  }

  // Range questions against the bits, over a few ranges.
  void CheckQueries(const BlockMarker& marker, std::mt19937& random,
                    const std::string& where) const {
    const std::vector<bool> bits = Bits(marker);
    const int64_t area = marker.nr_blocks() * block_size_;
    for (int i = 0; i < 4; ++i) {
      // begin is below area and size is from 1 to area - begin, so the range is never empty and
      // never leaves the area.
      const int64_t begin = static_cast<int64_t>(random() % area);
      const int64_t size = 1 + static_cast<int64_t>(random() % (area - begin));
      const Range range(begin, size);
      const int64_t first = begin / block_size_;
      const int64_t last = range.last() / block_size_;
      bool all = true;
      bool any = false;
      // The expected answers count each touched block in full, even where the range covers only
      // part of it.
      for (int64_t block = first; block <= last; ++block) {
        all = all && bits[block];
        any = any || bits[block];
      }
      ASSERT_EQ(marker.AreAllBlocksMarked(range), all) << where << " " << range;
      // Marked bits before the range's start do not count.
      ASSERT_EQ(marker.IsAnyBlockMarked(range), any && marker.last_marked_byte() >= begin)
          << where << " " << range;
      // The comparison above takes the highest marked byte from the marker itself. This one rests
      // on the model: a range with a marked byte must not be denied.
      if (AnyByteIn(begin, range.End())) {
        ASSERT_TRUE(marker.IsAnyBlockMarked(range)) << where << " " << range;
      }
      // Runs of marked blocks, the last one cut at the highest marked byte.
      std::vector<Range> runs;
      // GetMarkedRanges returns nothing when IsAnyBlockMarked denies the range, even if its first
      // block's bit is set, so the expected runs start from the same question.
      if (marker.IsAnyBlockMarked(range)) {
        for (int64_t block = first; block <= last; ++block) {
          if (!bits[block]) {
            continue;
          }
          // Becomes the first block after the run, at most last + 1. With blocks 3 and 4 set among
          // 2 to 6, end is 5 and the run is bytes 192 to 319, unless the highest marked byte cuts
          // it.
          int64_t end = block;
          while (end <= last && bits[end]) {
            ++end;
          }
          const int64_t run_end =
              std::min<int64_t>(end * block_size_, marker.last_marked_byte() + 1);
          runs.emplace_back(block * block_size_, run_end - block * block_size_);
          // The loop's own increment then skips block end as well, which is either unmarked or
          // past last.
          block = end;
        }
      }
      ASSERT_EQ(marker.GetMarkedRanges(range), runs) << where << " " << range;
    }
  }

 private:
  const int32_t block_size_;
  std::vector<char> bytes_;
};

// Random mark, clear and query sequences over three bitmap words, on an
// area that is a whole number of blocks and on one with a partial block
// that clears may reach into.
TEST(BlockMarkerTest, RandomSequencesKeepBitsAndSummariesRight) {
  // Ranges of up to 200 bytes often start and end inside such small blocks. The 150 blocks take
  // 149 / 64 + 1 = 3 words, the last one partly used.
  constexpr int32_t kBlockSize = 64;
  constexpr int64_t kBlocks = 150;
  for (const int64_t size : {kBlocks * kBlockSize, kBlocks * kBlockSize + 30}) {
    // The seed depends on the size alone, so each run repeats the same sequence and the round and
    // step in a message lead back to the failure.
    std::mt19937 random(static_cast<uint32_t>(size));
    for (int round = 0; round < 40; ++round) {
      BlockMarker marker(size, kBlockSize);
      MarkerModel model(size, kBlockSize);
      const int64_t area = kBlocks * kBlockSize;
      for (int step = 0; step < 60; ++step) {
        const int64_t begin = static_cast<int64_t>(random() % area);
        // Short ranges most of the time, so that partial blocks are common.
        const int64_t limit =
            random() % 4 == 0 ? area - begin : std::min<int64_t>(200, area - begin);
        // limit is at least 1 because begin is below area, so the remainder is defined and begin +
        // length stays within the area.
        const int64_t length = 1 + static_cast<int64_t>(random() % limit);
        std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
        // Of eight equally likely values, three mark a range, one marks a block, three clear a
        // range, and 7 clears either everything or the bytes between two offsets.
        switch (random() % 8) {
          case 0:
          case 1:
          case 2: {
            marker.MarkRange(Range(begin, length));
            model.Mark(Range(begin, length));
            where += " MarkRange(" + std::to_string(begin) + "," + std::to_string(length) + ")";
            break;
          }
          case 3: {
            const int64_t block = begin / kBlockSize;
            marker.MarkBlock(block);
            // MarkBlock counts as marking all 64 bytes, since it moves the highest marked byte to
            // the block's end.
            model.Mark(Range(block * kBlockSize, kBlockSize));
            where += " MarkBlock(" + std::to_string(block) + ")";
            break;
          }
          case 4:
          case 5:
          case 6: {
            // Up to the end of the whole area, partial block included.
            const int64_t clear_length =
                std::min<int64_t>(length + static_cast<int64_t>(random() % 40), size - begin);
            const std::vector<bool> before = Bits(marker);
            marker.ClearMarkerForRange(static_cast<int32_t>(begin),
                                       static_cast<int32_t>(clear_length));
            // The model cuts the clear to its own bytes, so the 30 spare bytes need no special
            // case.
            model.Clear(begin, begin + clear_length);
            where += " ClearMarkerForRange(" + std::to_string(begin) + "," +
                     std::to_string(clear_length) + ")";
            // Every whole block inside the range is clear.
            for (int64_t block = (begin + kBlockSize - 1) / kBlockSize;
                 (block + 1) * kBlockSize <= std::min(begin + clear_length, area); ++block) {
              // Only blocks wholly inside both the range and the area get here. Clearing bytes 100
              // to 299 checks blocks 2 and 3, bytes 128 to 255, and says nothing of blocks 1 and
              // 4.
              ASSERT_FALSE(marker.IsBlockMarked(block)) << where << " block " << block;
            }
            // Blocks outside the range keep their bits.
            for (int64_t block = 0; block < kBlocks; ++block) {
              // Picks the blocks with no byte in the range; those covered in part are left to
              // model.Check.
              if ((block + 1) * kBlockSize <= begin || block * kBlockSize >= begin + clear_length) {
                ASSERT_EQ(marker.IsBlockMarked(block), before[block]) << where << " " << block;
              }
            }
            break;
          }
          default: {
            if (random() % 4 == 0) {
              marker.ClearAll();
              model.Clear(0, area);
              // These values are exact, where model.Check would let leftover marks pass if the
              // summaries agreed with them.
              ASSERT_EQ(marker.last_marked_byte(), -1);
              ASSERT_EQ(marker.marked_prefix_end(), -1);
              where += " ClearAll";
            } else {
              const int64_t other = std::min(begin + length, area);
              // The larger offset goes first, which tests that the marker orders the two itself.
              marker.ClearMarkerBetween(static_cast<int32_t>(other), static_cast<int32_t>(begin));
              // The upper offset is rounded up to a block as in the marker: 100 and 130 clear
              // bytes 100 to 191.
              model.Clear(begin, (other + kBlockSize - 1) / kBlockSize * kBlockSize);
              where += " ClearMarkerBetween(" + std::to_string(other) + "," +
                       std::to_string(begin) + ")";
            }
            break;
          }
        }
        // A failed ASSERT returns only from the helper it is in; this wrapper makes the test stop
        // too.
        ASSERT_NO_FATAL_FAILURE(model.Check(marker, where));
        ASSERT_NO_FATAL_FAILURE(model.CheckQueries(marker, random, where));
        // The whole-area question scans once, then answers from the prefix.
        const std::vector<bool> bits = Bits(marker);
        const bool all = std::all_of(bits.begin(), bits.end(), [](bool bit) { return bit; });
        // This overload may move the prefix, so it comes after the checks of what the step itself
        // left behind.
        ASSERT_EQ(marker.AreAllBlocksMarked(), all) << where;
        if (all) {
          // A true answer must leave the prefix at block 149, which lets the second call skip the
          // scan.
          ASSERT_EQ(marker.marked_prefix_end(), kBlocks - 1) << where;
          ASSERT_TRUE(marker.AreAllBlocksMarked()) << where;
        }
      }
    }
  }
}

// Sequences whose summaries are known exactly.
TEST(BlockMarkerTest, KnownSequences) {
  // For kMarkBlock the offset is a block number and size is ignored; kClearAll ignores both.
  struct Step {
    enum Kind { kMarkRange, kMarkBlock, kClear, kClearAll } kind;
    int64_t offset;
    int64_t size;
  };
  // The expected summaries are exact values, not the bounds that the random test accepts.
  const struct {
    const char* name;
    int64_t marker_size;
    std::vector<Step> steps;
    std::vector<int64_t> marked_blocks;
    int32_t prefix_end;
    int32_t last_marked_byte;
  } kCases[] = {
      {"a few bytes mark their block", 1 << 20, {{Step::kMarkRange, 0, 10}}, {0}, 0, 9},
      {"marking past the prefix leaves it",
       1 << 20,
       {{Step::kMarkRange, 2 * k4KiB, 10}},
       {2},
       -1,
       2 * k4KiB + 9},
      {"a range next to the prefix extends it",
       1 << 20,
       {{Step::kMarkRange, 0, k4KiB}, {Step::kMarkRange, k4KiB + 5, 2 * k4KiB - 5}},
       {0, 1, 2},
       2,
       3 * k4KiB - 1},
      {"blocks 1 and 2, then 0: only block 0 joins the prefix",
       3 * k4KiB,
       {{Step::kMarkBlock, 1, 0}, {Step::kMarkBlock, 2, 0}, {Step::kMarkBlock, 0, 0}},
       {0, 1, 2},
       0,
       3 * k4KiB - 1},
      {"clearing inside a marked block keeps it and lowers the last byte",
       1 << 20,
       {{Step::kMarkRange, 0, 120}, {Step::kClear, 100, 50}},
       {0},
       -1,
       99},
      {"clearing the middle blocks keeps the last one",
       4 * k4KiB,
       {{Step::kMarkRange, 0, 4 * k4KiB}, {Step::kClear, k4KiB, 2 * k4KiB}},
       {0, 3},
       -1,
       4 * k4KiB - 1},
      {"a clear ending inside a block with marks after it keeps the block",
       4 * k4KiB,
       {{Step::kMarkRange, 0, 3 * k4KiB}, {Step::kClear, k4KiB, k4KiB + 100}},
       {0, 2},
       -1,
       3 * k4KiB - 1},
      {"a clear ending inside the last marked block clears it and finds the block before",
       4 * k4KiB,
       {{Step::kMarkRange, 0, k4KiB},
        {Step::kMarkRange, 2 * k4KiB, 50},
        {Step::kClear, k4KiB, k4KiB + 100}},
       {0},
       -1,
       k4KiB - 1},
      {"a clear from a block's middle keeps the first block's bytes before it",
       4 * k4KiB,
       {{Step::kMarkRange, 0, 3 * k4KiB}, {Step::kClear, 200, 3 * k4KiB}},
       {0},
       -1,
       199},
      {"a clear from offset 0 of everything marked",
       4 * k4KiB,
       {{Step::kMarkRange, 10, 3 * k4KiB}, {Step::kClear, 0, 4 * k4KiB}},
       {},
       -1,
       -1},
      {"a clear of the first block's start keeps it",
       4 * k4KiB,
       {{Step::kMarkRange, 0, 2 * k4KiB}, {Step::kClear, 0, 100}},
       {0, 1},
       -1,
       2 * k4KiB - 1},
      {"a clear into the partial block past the last one",
       2 * k4KiB + 100,
       {{Step::kMarkRange, 0, 2 * k4KiB}, {Step::kClear, k4KiB, k4KiB + 50}},
       {0},
       -1,
       k4KiB - 1},
      {"clear all",
       1 << 20,
       {{Step::kMarkRange, 5, 100000}, {Step::kMarkBlock, 200, 0}, {Step::kClearAll, 0, 0}},
       {},
       -1,
       -1},
  };
  // In the case that finds the block before, the clear covers bytes 4096 to 8291 and so the
  // highest marked byte, 8241. Blocks 1 and 2 lose their marks, and the search down from block 0
  // gives 4095.
  for (const auto& c : kCases) {
    BlockMarker marker(c.marker_size, k4KiB);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kMarkRange:
          marker.MarkRange(Range(step.offset, step.size));
          break;
        case Step::kMarkBlock:
          marker.MarkBlock(step.offset);
          break;
        case Step::kClear:
          marker.ClearMarkerForRange(static_cast<int32_t>(step.offset),
                                     static_cast<int32_t>(step.size));
          break;
        case Step::kClearAll:
          marker.ClearAll();
          break;
      }
    }
    std::vector<int64_t> marked;
    for (int64_t block = 0; block < marker.nr_blocks(); ++block) {
      if (marker.IsBlockMarked(block)) {
        marked.push_back(block);
      }
    }
    // EXPECT rather than ASSERT, so that one wrong value still lets the other values and the later
    // cases be reported.
    EXPECT_EQ(marked, c.marked_blocks) << c.name;
    EXPECT_EQ(marker.marked_prefix_end(), c.prefix_end) << c.name;
    EXPECT_EQ(marker.last_marked_byte(), c.last_marked_byte) << c.name;
  }
}

TEST(BlockMarkerTest, QuestionsAndTexts) {
  BlockMarker empty(1 << 20, k4KiB);
  EXPECT_EQ(empty.nr_blocks(), 256);
  EXPECT_EQ(empty.ToString(), "0| -1| ");
  // An empty range answers false to both questions, even to whether all of it is marked.
  EXPECT_FALSE(empty.AreAllBlocksMarked(Range(0, 0)));
  EXPECT_FALSE(empty.IsAnyBlockMarked(Range(0, 0)));
  // A partial last block is dropped.
  EXPECT_EQ(BlockMarker(3 * k4KiB - 1, k4KiB).nr_blocks(), 2);

  BlockMarker marker(1 << 20, k4KiB);
  marker.MarkRange(Range(0, 10));
  // Block 0's bit is set, but nothing is marked at or after byte 100.
  EXPECT_FALSE(marker.IsAnyBlockMarked(Range(100, 10)));
  EXPECT_TRUE(marker.IsAnyBlockMarked(Range(5, 10)));
  // Runs are whole blocks, cut only by the highest marked byte.
  marker.MarkRange(Range(0, k4KiB));
  // Bytes 100 to 109 touch block 0 only, and the answer is that block's whole run, which the
  // second mark extended to byte 4095.
  EXPECT_EQ(marker.GetMarkedRanges(Range(100, 10)), std::vector<Range>{Range(0, k4KiB)});
  marker.MarkBlock(5);
  // Block 5 ends at 6 * 4096 - 1 = 24575; the unmarked blocks 1 to 4 are simply left out of the
  // text.
  EXPECT_EQ(marker.ToString(), "1| 24575| 0 5 ");

  // Three blocks marked out of order: a scan answers, then the prefix.
  BlockMarker three(3 * k4KiB, k4KiB);
  three.MarkBlock(1);
  three.MarkBlock(2);
  EXPECT_FALSE(three.AreAllBlocksMarked());
  three.MarkBlock(0);
  EXPECT_EQ(three.marked_prefix_end(), 0);
  EXPECT_TRUE(three.AreAllBlocksMarked());
  EXPECT_EQ(three.marked_prefix_end(), 2);
}

TEST(BlockMarkerTest, ViewsTranslateTheirRanges) {
  BlockMarker marker(1 << 20, k4KiB);
  // The view covers blocks 8 to 15 of the marker; sub_view starts two blocks into it and covers
  // blocks 10 to 13.
  BlockMarkerView view = marker.CreateView(Range(8 * k4KiB, 8 * k4KiB));
  BlockMarkerView sub_view(view, Range(2 * k4KiB, 4 * k4KiB));
  EXPECT_EQ(sub_view.view_range(), Range(10 * k4KiB, 4 * k4KiB));

  sub_view.MarkRange(Range(0, 2 * k4KiB));
  EXPECT_TRUE(marker.IsBlockMarked(10));
  EXPECT_TRUE(marker.IsBlockMarked(11));
  EXPECT_FALSE(marker.IsBlockMarked(12));
  // The outer view sees what sub_view marked, because both forward to the same marker; its offset
  // 2 * k4KiB is the start of block 10.
  EXPECT_TRUE(view.IsAnyBlockMarked(Range(2 * k4KiB, 100)));
  EXPECT_TRUE(view.IsAnyBlockMarked());
  EXPECT_FALSE(view.AreAllBlocksMarked());
  EXPECT_TRUE(sub_view.AreAllBlocksMarked(Range(0, 2 * k4KiB)));
  EXPECT_FALSE(sub_view.AreAllBlocksMarked());
  sub_view.MarkRange(Range(2 * k4KiB, 2 * k4KiB));
  EXPECT_TRUE(sub_view.AreAllBlocksMarked());
  // After the second mark the highest byte is the end of block 13, 14 * 4096 - 1 = 57343.
  EXPECT_EQ(sub_view.ToString(), "Range: Range{40960,16384}; 1| 57343| 10 11 12 13 ");
}

TEST(BlockMarkerDeathTest, RangesOutsideTheAreaEndTheProcess) {
  // The area is blocks 0 to 3, 16384 bytes with no partial block, and the view is its upper half.
  BlockMarker marker(4 * k4KiB, k4KiB);
  BlockMarkerView view = marker.CreateView(Range(2 * k4KiB, 2 * k4KiB));
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } kCases[] = {
      {"a range into the block past the last",
       [&] { marker.MarkRange(Range(3 * k4KiB, k4KiB + 1)); },
       "end_block < nr_blocks_: 4/4 Range\\{12288,4097\\} 16384"},
      {"a view past the last block", [&] { marker.CreateView(Range(3 * k4KiB, k4KiB + 1)); },
       "Cannot create view for Range\\{12288,4097\\} as it exceeds the underlying marker: 4"},
      {"a range outside a view prints the range asked for",
       [&] { view.GetRangeInUnderlay(Range(k4KiB, 2 * k4KiB)); },
       "view_range_.contains\\(range_in_underlay\\): Requested range Range\\{4096,8192\\} is "
       "outside of range of view Range\\{8192,8192\\}"},
      {"unmarking a block past the last", [&] { marker.UnmarkSingleBlock(4); },
       "block_no >= 0 && block_no < nr_blocks_"},
      {"clearing past the partial block", [&] { marker.ClearMarkerForRange(4 * k4KiB, k4KiB + 1); },
       "end_block <= nr_blocks_"},
  };
  for (const auto& c : kCases) {
    // EXPECT_DEATH runs the call in a child process, so the next case finds the marker unchanged.
    // It matches the message as a regular expression, hence the escaped braces. The last case ends
    // in block (16384 + 4097 - 1) / 4096 = 5, above the limit of 4.
    EXPECT_DEATH(c.call(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace velmora
