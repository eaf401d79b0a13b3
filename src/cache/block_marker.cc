/*
 * Keeps one bit per block in 64-bit words, with two summaries beside it: the marked prefix and the
 * highest marked byte. Marking only raises the summaries; clearing a range drops the prefix to -1
 * and, if the highest marked byte was cleared, finds a lower one. The any-marked and whole-area
 * questions try the summaries before they read bits. A view holds no bits of its own: it shifts
 * ranges into the marker's coordinates and forwards them.
 */
#include "cache/block_marker.h"

#include <sstream>

#include "util/trace.h"

namespace velmora {

BlockMarker::BlockMarker(int64_t size, int32_t block_size)
    : block_size_(block_size),
      nr_blocks_(size / block_size),
      // One word also for no blocks: (0 - 1) / 64 is 0.
      bitmap_((nr_blocks_ - 1) / 64 + 1, 0) {}

void BlockMarker::MarkBlock(int64_t block_no) {
  bitmap_[block_no / 64] |= uint64_t{1} << (block_no % 64);
  // Blocks marked earlier beyond the prefix are not picked up: after blocks 1 and 2, marking 0
  // gives a prefix end of 0, not 2. The prefix is a lower bound, so that is allowed.
  if (block_no == marked_prefix_end_ + 1) {
    marked_prefix_end_ = static_cast<int32_t>(block_no);
  }
  // Counts the whole block: block 5 of 4096 bytes gives 6 * 4096 - 1 = 24575. MarkRange counts
  // only up to its last byte.
  last_marked_byte_ =
      std::max<int32_t>(last_marked_byte_, static_cast<int32_t>((block_no + 1) * block_size_ - 1));
}

void BlockMarker::MarkRange(const Range& range) {
  if (range.empty()) {
    return;
  }
  const int64_t last = range.last();
  // A range that starts at or before the block after the prefix extends it.
  if (range.Begin() / block_size_ - 1 <= marked_prefix_end_) {
    // With the prefix ending at block 0, bytes 4101 to 12287 start in block 1, so 1 - 1 <= 0 holds
    // and the prefix end becomes 12287 / 4096 = 2. The max keeps a range inside the prefix from
    // shortening it.
    marked_prefix_end_ =
        std::max<int32_t>(marked_prefix_end_, static_cast<int32_t>(last / block_size_));
  }
  last_marked_byte_ = std::max<int32_t>(last_marked_byte_, static_cast<int32_t>(last));
  Iterate(range, [](uint64_t* word, uint64_t mask) {
    *word |= mask;
    return true;
  });
}

void BlockMarker::UnmarkSingleBlock(int64_t block_no) {
  CHECK(block_no >= 0 && block_no < nr_blocks_) << block_no;
  bitmap_[block_no / 64] &= ~(uint64_t{1} << (block_no % 64));
}

bool BlockMarker::IsBlockMarked(int64_t block_no) const {
  return (bitmap_[block_no / 64] >> (block_no % 64) & 1) != 0;
}

bool BlockMarker::IsExistingBlockMarked(int64_t block_no) const {
  return block_no >= 0 && block_no < nr_blocks_ && IsBlockMarked(block_no);
}

void BlockMarker::ClearMarkerForRange(int32_t offset, int32_t size) {
  if (size == 0) {
    return;
  }
  CHECK(offset >= 0 && size > 0) << offset << " " << size;
  const int32_t end = offset + size;
  const int32_t first_block = offset / block_size_;
  // Rounded up to leave out a block entered midway: offset 200 with 4096-byte blocks gives
  // first_block 0 but first_whole_block 1.
  const int32_t first_whole_block = (offset + block_size_ - 1) / block_size_;
  // The end is exclusive, so an end of 8192 belongs to block 1, not block 2.
  const int32_t end_block = (end - 1) / block_size_;
  // A range may end in the partial block past the last one: the area's
  // size need not be a multiple of the block size.
  CHECK(end_block <= nr_blocks_) << end_block << "/" << nr_blocks_;

  // Clears the whole blocks before end_block, which is decided separately because the range may
  // cover just part of it.
  if (end_block > first_whole_block) {
    Iterate(Range(int64_t{first_whole_block} * block_size_,
                  int64_t{end_block - first_whole_block} * block_size_),
            [](uint64_t* word, uint64_t mask) {
              *word &= ~mask;
              return true;
            });
  }
  // The last block keeps its mark while marked bytes may remain in it: the
  // range starts inside it, or marked data continues after the range.
  const bool starts_inside_last = first_block == end_block && offset % block_size_ != 0;
  // An end on a block boundary makes end / block_size_ one more than end_block, so a last block
  // covered up to its end is not kept for marks after the range.
  const bool marked_after = end / block_size_ == end_block && last_marked_byte_ >= end;
  if (!starts_inside_last && !marked_after && end_block < nr_blocks_) {
    UnmarkSingleBlock(end_block);
  }

  bool recompute = last_marked_byte_ == -1;
  if (last_marked_byte_ >= offset && last_marked_byte_ < end) {
    if (offset % block_size_ != 0 && IsExistingBlockMarked(first_block)) {
      // The partly cleared first block keeps the bytes before the range.
      last_marked_byte_ = offset - 1;
      marked_prefix_end_ = -1;
      return;
    }
    last_marked_byte_ = -1;
    recompute = true;
  }
  // The clear may have opened a gap in the prefix, so it is given up; later marks or a full scan
  // can build it again.
  marked_prefix_end_ = -1;
  if (!recompute || offset == 0) {
    return;
  }
  if (IsExistingBlockMarked(first_block)) {
    last_marked_byte_ = offset - 1;
    return;
  }
  // Marks below the range are known per block only, so the highest byte becomes the end of the
  // nearest marked block. The cap matters for an offset inside the dropped partial block:
  // first_whole_block - 1 is then nr_blocks_, which has no bit.
  for (int64_t block = std::min<int64_t>(first_whole_block - 1, nr_blocks_ - 1); block >= 0;
       --block) {
    if (IsBlockMarked(block)) {
      last_marked_byte_ = static_cast<int32_t>((block + 1) * block_size_ - 1);
      return;
    }
  }
}

void BlockMarker::ClearMarkerBetween(int32_t one, int32_t other) {
  const int32_t begin = std::min(one, other);
  const int64_t end = (int64_t{std::max(one, other)} + block_size_ - 1) / block_size_ * block_size_;
  ClearMarkerForRange(begin, static_cast<int32_t>(end - begin));
}

void BlockMarker::ClearAll() {
  ClearMarkerForRange(0, static_cast<int32_t>(int64_t{block_size_} * nr_blocks_));
}

bool BlockMarker::IsAnyBlockMarked(const Range& range) const {
  // The byte test comes before the bits: with bytes 0 to 9 marked, asking for 100 to 109 is false
  // although block 0's bit is set.
  if (range.empty() || last_marked_byte_ < range.Begin()) {
    return false;
  }
  if (last_marked_byte_ <= range.last()) {
    return true;
  }
  bool any = false;
  Iterate(range, [&any](const uint64_t* word, uint64_t mask) {
    any = (*word & mask) != 0;
    return !any;
  });
  return any;
}

bool BlockMarker::AreAllBlocksMarked() {
  TraceSpan span("BlockMarker::AreAllBlocksMarked::begin", "BlockMarker::AreAllBlocksMarked::end");
  // With no blocks both sides are -1; the >= 0 test leaves that case to the scan, which finds no
  // gap and answers true.
  if (marked_prefix_end_ >= 0 && marked_prefix_end_ == nr_blocks_ - 1) {
    return true;
  }
  span.Annotate("BlockMarker::Scan", {});
  // The last word may have unused zero bits, so it can't be compared with all ones. With 150
  // blocks, words 0 and 1 are compared whole and blocks 128 to 149 one by one.
  const size_t last_word = bitmap_.size() - 1;
  for (size_t word = 0; word < last_word; ++word) {
    if (bitmap_[word] != ~uint64_t{0}) {
      return false;
    }
  }
  for (int64_t block = static_cast<int64_t>(last_word) * 64; block < nr_blocks_; ++block) {
    if (!IsBlockMarked(block)) {
      return false;
    }
  }
  marked_prefix_end_ = static_cast<int32_t>(nr_blocks_ - 1);
  return true;
}

bool BlockMarker::AreAllBlocksMarked(const Range& range) const {
  if (range.empty()) {
    return false;
  }
  bool all = true;
  Iterate(range, [&all](const uint64_t* word, uint64_t mask) {
    all = (*word & mask) == mask;
    return all;
  });
  return all;
}

std::vector<Range> BlockMarker::GetMarkedRanges(const Range& range) const {
  std::vector<Range> ranges;
  if (!IsAnyBlockMarked(range)) {
    return ranges;
  }
  const int64_t start_block_no = range.Begin() / block_size_;
  const int64_t end_block_no = (range.End() + block_size_ - 1) / block_size_;
  CHECK(start_block_no != end_block_no || range.empty()) << range;
  int64_t first_dirty_block = -1;
  const auto close_run = [&](int64_t end_block) {
    const int64_t begin = first_dirty_block * block_size_;
    const int64_t end = std::min<int64_t>(end_block * block_size_, int64_t{last_marked_byte_} + 1);
    const Range dirty_range(begin, end - begin);
    CHECK(dirty_range.size() >= 0) << ToString();
    ranges.push_back(dirty_range);
    first_dirty_block = -1;
  };
  for (int64_t block = start_block_no; block < end_block_no; ++block) {
    if (IsExistingBlockMarked(block)) {
      if (first_dirty_block == -1) {
        first_dirty_block = block;
      }
    } else if (first_dirty_block != -1) {
      close_run(block);
    }
  }
  // A run that reaches the last touched block has met no unmarked block to close it.
  if (first_dirty_block != -1) {
    close_run(end_block_no);
  }
  CHECK(first_dirty_block == -1);
  return ranges;
}

BlockMarkerView BlockMarker::CreateView(const Range& range) {
  CHECK(range.last() / block_size_ < nr_blocks_)
      << "Cannot create view for " << range << " as it exceeds the "
      << "underlying marker: " << nr_blocks_;
  return BlockMarkerView(this, range);
}

std::string BlockMarker::ToString() const {
  std::ostringstream out;
  out << (IsAnyBlockMarked() ? "1" : "0") << "| " << last_marked_byte_ << "| ";
  for (int64_t block = 0; block < nr_blocks_; ++block) {
    if (IsBlockMarked(block)) {
      out << block << " ";
    }
  }
  return out.str();
}

Range BlockMarkerView::GetRangeInUnderlay(const Range& range) const {
  // Views made from views also store marker coordinates, so one shift is enough at any depth of
  // nesting.
  const Range range_in_underlay(view_range_.Begin() + range.Begin(), range.size());
  CHECK(view_range_.contains(range_in_underlay))
      << "Requested range " << range << " is outside of range of view " << view_range_;
  return range_in_underlay;
}

std::string BlockMarkerView::ToString() const {
  std::ostringstream out;
  out << "Range: " << view_range_ << "; " << marker_->ToString();
  return out.str();
}

}  // namespace velmora
