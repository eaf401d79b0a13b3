/*
 * Keeps an approximate record of which parts of a stream were recently accessed, in counters per
 * block rather than per byte, and derives byte sums and transfer rates from it. The last ring has
 * the smallest blocks and covers the newest positions; the rings before it cover older stretches
 * with coarser blocks. Mark advances the current position first, which rotates the rings and
 * merges recycled blocks into coarser ones, and then adds the new bytes. Reads, marks and clears
 * all find their blocks by distance from the current position. A block with zero marked bytes is
 * empty, whatever its other fields hold.
 */
#include "file/stream_progress_tracker.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>

#include "base/text.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

namespace {

// Serial-number order of access ids: x is later than y when x - y, as a
// signed 32-bit value, is above 0.
bool TrackerIdIsLater(uint32_t x, uint32_t y) { return static_cast<int32_t>(x - y) > 0; }

// A block receives n bytes of an access at (t, id).
void TrackerReceive(StreamProgressTracker::Block* block, int64_t n, int64_t t, uint32_t id) {
  // Recycling and clearing reset just marked_bytes, so an empty block still carries the time and
  // id of its former content. Those must be overwritten, not merged, or a stale later id would
  // survive.
  if (block->marked_bytes == 0) {
    block->last_access_ns = t;
    block->access_id = id;
  } else {
    block->last_access_ns = std::max(block->last_access_ns, t);
    // The serial comparison keeps this right when the counter wraps: id 1 against 0xFFFFFFFF gives
    // a difference of 2, so 1 counts as later. It holds while the ids compared are less than 2^31
    // apart.
    if (TrackerIdIsLater(id, block->access_id)) block->access_id = id;
  }
  block->marked_bytes += static_cast<int32_t>(n);
}

}  // namespace

// Coverage is one block less than the span, because a range rarely starts on a block boundary.
// With exponents 2 and 3 there are 4 blocks of 8 bytes, a span of 32 and a coverage of 24: bytes 7
// to 30 already touch all four blocks, and two bytes more would reach the first block again from
// the other side.
StreamProgressTracker::Ring::Ring(const RingConfig& config)
    : settings_(&config),
      blocks_(size_t{1} << (config.nr_blocks_exponent & 63)),
      ring_mask_(static_cast<int64_t>(
          (uint64_t{1} << ((config.nr_blocks_exponent + config.block_size_exponent) & 63)) - 1)),
      block_mask_(static_cast<int64_t>((uint64_t{1} << (config.block_size_exponent & 63)) - 1)),
      covered_size_(ring_mask_ - block_mask_),
      index_mask_(static_cast<int64_t>(blocks_.size()) - 1),
      block_shift_(config.block_size_exponent & 63) {}

template <typename Visit>
void StreamProgressTracker::Ring::ForEachBlockInRange(const Range& range, Visit&& visit) {
  // A longer range could map two distant stretches of the stream to the same block.
  CHECK(range.size() <= GetCoveredSize())
      << "Range{" << range.Begin() << "," << range.size() << "}" << " > " << GetCoveredSize();
  if (range.size() <= 0) return;
  const int64_t block_bytes = block_size();
  const int64_t last = range.last();
  const size_t last_index = BlockIndex(last);
  const size_t first_index = BlockIndex(range.Begin());
  // The two end blocks get partial counts, those between them full ones. With 8-byte blocks, a
  // range of 12 bytes from 5 ends at 16: block 2 gets 1 byte, block 0 gets 3 and block 1 gets 8.
  // The minimum matters when the range starts and ends in one block, as 3 bytes from 10 do, where
  // the offset alone would give 5.
  visit(blocks_[last_index], std::min(range.size(), (last & block_mask_) + 1));
  if (first_index == last_index) {
    if (range.size() > block_bytes) {
      // The range wraps the whole ring.
      for (size_t i = 0; i < blocks_.size(); ++i) {
        if (i != last_index) visit(blocks_[i], block_bytes);
      }
    }
    return;
  }
  visit(blocks_[first_index], block_bytes - (range.Begin() & block_mask_));
  for (size_t i = (first_index + 1) & static_cast<size_t>(index_mask_); i != last_index;
       i = (i + 1) & static_cast<size_t>(index_mask_)) {
    visit(blocks_[i], block_bytes);
  }
}

template <typename Visit>
void StreamProgressTracker::Ring::ForEachBlockInRange(const Range& range, Visit&& visit) const {
  // The cast lets both overloads share one walk; the wrapper hands blocks on as const, so the
  // visitor cannot change them through its argument.
  const_cast<Ring*>(this)->ForEachBlockInRange(
      range, [&visit](const Block& block, int64_t bytes) { visit(block, bytes); });
}

StreamProgressTracker::StreamProgressTracker(int64_t starting_position,
                                             const std::vector<RingConfig>& rings)
    : start_position_(starting_position), current_position_(starting_position) {
  THROW_UNLESS(starting_position >= 0, "StreamProgressTracker start position may not be negative");
  rings_.reserve(rings.size());
  // Starting from the maximum lets the first ring pass. The comparison is strict, so two rings of
  // equal block size are rejected too.
  int64_t last_ring_block_size = std::numeric_limits<int64_t>::max();
  for (const RingConfig& config : rings) {
    rings_.emplace_back(config);
    const int64_t block_size = rings_.back().block_size();
    THROW_UNLESS(last_ring_block_size > block_size,
                 "StreamProgressTracker block sizes have to be ordered from biggest to smallest");
    last_ring_block_size = block_size;
    total_coverage_ += rings_.back().GetCoveredSize();
  }
}

template <typename Visit>
void StreamProgressTracker::ForEachRingPart(const Range& range, Visit&& visit) const {
  if (rings_.empty()) return;
  const int64_t last = range.last();
  // d is how far the end of the range lies behind the current position. Going from the finest ring
  // to coarser ones, each coverage is subtracted until d falls inside a ring. The range must not
  // end past the current position, or d is negative and the part may exceed what the ring covers.
  int64_t d = current_position_ - last;
  size_t ring = rings_.size();
  while (ring > 0) {
    const int64_t covered = rings_[ring - 1].GetCoveredSize();
    if (covered > d) break;
    d -= covered;
    --ring;
  }
  if (ring == 0) return;  // older than all coverage
  --ring;
  // Parts are cut from the newest end backwards. With coverages of 96 and 24, a current position
  // of 100 and the range 60 to 95, d is 5, so the fine ring takes the 19 bytes 77 to 95 and the
  // coarse one the 17 bytes 60 to 76. Whatever is older than the coarsest ring's coverage is not
  // visited.
  int64_t remaining = rings_[ring].GetCoveredSize() - d;
  int64_t size = range.size();
  while (true) {
    if (size < remaining) {
      visit(ring, Range(range.Begin(), size));
      return;
    }
    visit(ring, Range(range.Begin() + size - remaining, remaining));
    size -= remaining;
    if (size <= 0 || ring == 0) return;
    --ring;
    remaining = rings_[ring].GetCoveredSize();
  }
}

void StreamProgressTracker::UpdateCurrentPosition(int64_t position) {
  CHECK(position >= current_position_)
      << "Trying to move current position back from " << current_position_ << " to " << position;
  const int64_t old = current_position_;
  // Set before the rotation, since MoveBlockToOlderRing measures distances from the new position.
  current_position_ = position;
  const int64_t delta = position - old;
  // The coarser rings rotate first, so that they have room when the finer
  // ones hand blocks over.
  int64_t newest_end = old - total_coverage_;
  for (size_t ring = 0; ring < rings_.size(); ++ring) {
    // Each ring ends where the next finer one begins to cover. With coverages of 96 and 24 and an
    // old position of 200, the sum starts at 80, giving 176 for the coarse ring and 200 for the
    // fine one.
    newest_end += rings_[ring].GetCoveredSize();
    Rotate(ring, newest_end, newest_end + delta);
  }
}

void StreamProgressTracker::Rotate(size_t ring_index, int64_t from, int64_t to) {
  Ring& ring = rings_[ring_index];
  const int64_t rotate_by = to - from;
  CHECK(rotate_by >= 0) << "Rotating by negative number from " << from << " to " << to;
  const int64_t block_bytes = ring.block_size();
  const int64_t span = ring.ring_mask_ + 1;
  const size_t index_mask = static_cast<size_t>(ring.index_mask_);
  const size_t i_from = ring.BlockIndex(from);
  // The block after the newest one holds the oldest content, so recycling starts there.
  const size_t i_start = ring.BlockIndex(from + block_bytes);
  // The start of the oldest block's content, one span behind.  Rounded down
  // (not toward zero): while a stream is younger than a span that position
  // is negative, and truncation would move every handed-over block one
  // block up.
  const int64_t oldest = from - span;
  const int64_t base =
      (oldest >= 0 ? oldest / block_bytes : -((-oldest + block_bytes - 1) / block_bytes)) *
      block_bytes;
  size_t i_end = i_start;
  // A move beyond the coverage leaves i_end at i_start, and the do-while then recycles the whole
  // ring once. Otherwise it stops after the block that holds the new end: with four 8-byte blocks,
  // going from 30 to 45 recycles indexes 0 and 1. A move that stays inside the newest block
  // recycles nothing.
  if (rotate_by <= ring.GetCoveredSize()) {
    i_end = ring.BlockIndex(to + block_bytes);
    if (i_start == i_end && rotate_by < block_bytes) return;
  }
  // Every recycled block, the first one included, hands its content to the
  // coarser ring that covers its position (or drops it when none does).
  // Dropping the first one would lose everything a reader that moves one
  // block at a time leaves behind, so that no coarser ring ever filled.
  size_t i = i_start;
  do {
    Block& block = ring.blocks_[i];
    if (block.marked_bytes != 0) {
      // Blocks after the newest one hold the oldest content, one step per
      // block; the newest block itself (reached when the ring turns over
      // completely) is a whole span ahead of the oldest.
      const int64_t steps = static_cast<int64_t>(((i - i_from - 1) & index_mask) + 1);
      MoveBlockToOlderRing(base + steps * block_bytes, block);
      block.marked_bytes = 0;
    }
    i = (i + 1) & index_mask;
  } while (i != i_end);
}

void StreamProgressTracker::MoveBlockToOlderRing(int64_t position, const Block& block) {
  // Content from before the start position or beyond the total coverage is dropped.
  const int64_t lo = std::max(current_position_ - total_coverage_ + 1, start_position_);
  if (position < lo || position > current_position_) return;
  int64_t d = current_position_ - position;
  for (size_t ring = rings_.size(); ring > 0; --ring) {
    Ring& target = rings_[ring - 1];
    if (target.GetCoveredSize() > d) {
      // The whole count goes to a single block: sizes are powers of two and position is aligned to
      // the smaller block, so that block lies entirely within one coarser block.
      Block& merged = target.blocks_[target.BlockIndex(position)];
      if (&merged == &block) return;
      if (merged.marked_bytes == 0) {
        merged.last_access_ns = block.last_access_ns;
        merged.access_id = block.access_id;
      } else {
        merged.last_access_ns = std::max(merged.last_access_ns, block.last_access_ns);
        if (TrackerIdIsLater(block.access_id, merged.access_id)) merged.access_id = block.access_id;
      }
      merged.marked_bytes += block.marked_bytes;
      return;
    }
    d -= target.GetCoveredSize();
  }
}

void StreamProgressTracker::Mark(const Range& range, int64_t timestamp_ns) {
  const int64_t last = range.last();
  // Rotation has to come before marking, so that the blocks about to be filled have handed over
  // their old content.
  if (last > current_position_) UpdateCurrentPosition(last);
  access_counter_ += 1;
  // One id serves all blocks of this call, so the difference of two ids tells how many Mark calls
  // lie between them.
  const uint32_t id = access_counter_;
  ForEachRingPart(range, [&](size_t ring, const Range& part) {
    rings_[ring].ForEachBlockInRange(part, [&](Block& block, int64_t bytes) {
      TrackerReceive(&block, bytes, timestamp_ns, id);
    });
  });
}

int64_t StreamProgressTracker::SumMarked(const Range& range) const {
  CHECK(range.last() <= current_position_)
      << "Range{" << range.Begin() << "," << range.size() << "}" << " " << current_position_;
  int64_t sum = 0;
  ForEachRingPart(range, [&](size_t ring, const Range& part) {
    rings_[ring].ForEachBlockInRange(part, [&sum](const Block& block, int64_t bytes) {
      // Repeated marks add up, so a block can count more bytes than it spans. The cap keeps a
      // block marked twice from being summed twice, but for a partly covered block the result
      // remains an estimate, as the marked bytes may lie outside the range.
      sum += std::min<int64_t>(bytes, block.marked_bytes);
    });
  });
  return sum;
}

std::pair<int64_t, int64_t> StreamProgressTracker::GetRealAndEstimatedRatePerSecond(
    const Range& range, int64_t io_latency_ns, int64_t prefetch_latency_ns) const {
  int64_t oldest = 0;
  int64_t newest = 0;
  uint32_t earliest_id = 0;
  uint32_t latest_id = 0;
  bool any = false;
  ForEachRingPart(range, [&](size_t ring, const Range& part) {
    rings_[ring].ForEachBlockInRange(part, [&](const Block& block, int64_t /*bytes*/) {
      if (block.marked_bytes == 0) return;
      if (!any) {
        oldest = newest = block.last_access_ns;
        earliest_id = latest_id = block.access_id;
        any = true;
        return;
      }
      oldest = std::min(oldest, block.last_access_ns);
      newest = std::max(newest, block.last_access_ns);
      if (TrackerIdIsLater(block.access_id, latest_id)) latest_id = block.access_id;
      if (TrackerIdIsLater(earliest_id, block.access_id)) earliest_id = block.access_id;
    });
  });
  // Covers a range without marked blocks as well as one whose blocks share a single timestamp;
  // neither gives a duration to divide by.
  if (oldest == newest) return {0, 0};
  CHECK(oldest < newest);
  // 128-bit arithmetic: the waiting time of many slow accesses times a
  // latency leaves 64 bits.
  using Wide = __int128;
  const Wide duration = static_cast<Wide>(newest) - oldest;
  const Wide accesses = static_cast<uint32_t>(latest_id - earliest_id);
  const Wide waiting = accesses * io_latency_ns;
  // Roughly how many accesses were waiting at the same time. With a duration of 1000 ns, 10
  // accesses, an io latency of 200 and a prefetch latency of 400, waiting is 2000 and overlap 2;
  // 200 * 2000 / 400 / 2 = 500 is subtracted, leaving an estimate of 500 ns.
  const Wide overlap = std::max<Wide>(waiting / duration, 1);
  const Wide latency =
      std::max<Wide>({static_cast<Wide>(prefetch_latency_ns), static_cast<Wide>(io_latency_ns), 1});
  Wide estimated = duration - ((static_cast<Wide>(io_latency_ns) * waiting) / latency) / overlap;
  // Never shorter than a tenth of the time, and never 0.
  estimated = std::max<Wide>({estimated, duration / 10, 1});
  const Wide bytes = static_cast<Wide>(range.size()) * 1'000'000'000;
  const auto clamp64 = [](Wide value) {
    return static_cast<int64_t>(std::min<Wide>(value, std::numeric_limits<int64_t>::max()));
  };
  // The first value uses the shortened time, the second the measured one. Both count the full size
  // of the range, not its marked bytes.
  return {clamp64(bytes / estimated), clamp64(bytes / duration)};
}

void StreamProgressTracker::Restart(const Range& range) {
  // Clearing comes first because it locates the blocks through the old positions.
  ClearRange(Range(start_position_, current_position_ - start_position_ + 1));
  start_position_ = range.Begin();
  current_position_ = range.Begin() + range.size() - 1;
}

void StreamProgressTracker::ClearRange(const Range& range) {
  // A range that ends past the current position is ignored entirely, not trimmed.
  if (range.size() <= 0 || range.last() > current_position_) return;
  ForEachRingPart(range, [&](size_t ring, const Range& part) {
    // A block is emptied as a whole, even when the range covers just part of it.
    rings_[ring].ForEachBlockInRange(part, [](Block& block, int64_t) { block.marked_bytes = 0; });
  });
}

std::string StreamProgressTracker::ToString() const {
  const int64_t now = GetClock()->GetSteadyTimeNs();
  std::ostringstream out;
  out << "StreamProgressTracker startposition: " << start_position_
      << ", currentposition: " << current_position_
      << ", totalcoverage: " << FormatByteSizeSigned(total_coverage_, 2) << "\n";
  for (size_t r = 0; r < rings_.size(); ++r) {
    const Ring& ring = rings_[r];
    if (r > 0) out << "\n";
    out << "    Ring: nrblocks: " << ring.block_count() << ", blocksize: " << ring.block_size()
        << ", covered: " << ring.GetCoveredSize() << ", blocks(MARKED;ACCESSID;LAST_ACCESS):\n";
    for (size_t i = 0; i < ring.block_count(); ++i) {
      const Block& block = ring.block(i);
      if (i > 0) out << "\n";
      char head[32];
      std::snprintf(head, sizeof(head), "        [%3zu]", i);
      out << head;
      if (block.marked_bytes != 0) {
        char cells[40];
        std::snprintf(cells, sizeof(cells), "=%6d;%6u; ", block.marked_bytes, block.access_id);
        // The age is meaningful if the timestamps given to Mark come from the same steady clock.
        out << cells << FormatDurationShort(now - block.last_access_ns, false, 10);
      } else {
        out << std::string(20, ' ');
      }
    }
  }
  return out.str();
}

}  // namespace velmora
