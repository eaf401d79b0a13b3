#pragma once

// Which blocks of an object (or of any byte area cut into fixed-size
// blocks) are in some state: present, dirty, allocated, served.  A bitmap
// with two summaries that answer the frequent questions without a scan: a
// prefix of blocks known to be marked, and the highest marked byte.
//
// Range operations take a byte Range relative to the start of the area and
// act on every block the range touches, even partly.  Byte offsets fit 32
// bits (an object is below 2 GiB).  Bounds are our own invariants: a range
// outside the area ends the process.
//
// Not thread-safe: the owner serialises access (the cached object's mutex).

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/range.h"

namespace velmora {

class BlockMarkerView;

class BlockMarker {
 public:
  // `size` bytes in blocks of `block_size`; a partial last block is dropped.
  BlockMarker(int64_t size, int32_t block_size);

  // Sets the block's bit.  No range check: callers pass blocks of the area.
  void MarkBlock(int64_t block_no);
  // Marks every block the range touches; the highest marked byte becomes at
  // least the range's last byte.
  void MarkRange(const Range& range);
  // Clears one bit and leaves the summaries alone.
  void UnmarkSingleBlock(int64_t block_no);
  // Clears the blocks the byte range covers.  A block the range covers only
  // in part stays marked when marked data may remain in it (its start lies
  // before the range, or the highest marked byte lies after the range).
  void ClearMarkerForRange(int32_t offset, int32_t size);
  // From the smaller offset up to the larger one rounded up to a block.
  void ClearMarkerBetween(int32_t one, int32_t other);
  void ClearAll();

  bool IsBlockMarked(int64_t block_no) const;
  bool IsAnyBlockMarked() const { return last_marked_byte_ >= 0; }
  bool IsAnyBlockMarked(const Range& range) const;
  // Whether every block is marked; a full scan caches its answer in the
  // prefix, so asking again is constant-time.
  bool AreAllBlocksMarked();
  bool AreAllBlocksMarked(const Range& range) const;
  // The runs of marked blocks among those the range touches, in bytes.  A
  // run is not cut to the range; only the highest marked byte ends it early.
  std::vector<Range> GetMarkedRanges(const Range& range) const;

  // Calls visitor(word pointer, mask of the touched blocks in that word) for
  // each bitmap word the non-empty range touches, until it returns false.
  template <typename Visitor>
  void Iterate(const Range& range, Visitor&& visitor);
  template <typename Visitor>
  void Iterate(const Range& range, Visitor&& visitor) const;

  BlockMarkerView CreateView(const Range& range);

  // "0" or "1" (anything marked), "| ", the highest marked byte, "| ", then
  // each marked block followed by " ".
  std::string ToString() const;

  int32_t block_size() const { return block_size_; }
  int64_t nr_blocks() const { return nr_blocks_; }
  // The last block of a prefix known to be all marked, -1 for none.
  int32_t marked_prefix_end() const { return marked_prefix_end_; }
  // The highest byte covered by a mark, -1 for none.
  int32_t last_marked_byte() const { return last_marked_byte_; }

 private:
  // The bit of a block, false past the last block (a byte range may reach
  // into the dropped partial block).
  bool IsExistingBlockMarked(int64_t block_no) const;
  // Checks the range and yields the word walk to `visit(word index, mask)`.
  template <typename Visit>
  void WalkWords(const Range& range, Visit&& visit) const;

  int32_t block_size_;
  int64_t nr_blocks_;
  int32_t marked_prefix_end_ = -1;
  int32_t last_marked_byte_ = -1;
  // An object of up to 256 blocks (1 MiB in 4 KiB blocks) keeps its bits
  // inside the marker: an object's markers allocate nothing then.
  boost::container::small_vector<uint64_t, 4> bitmap_;
};

// A byte window into a marker; ranges given to it are relative to the
// window.  Must not outlive the marker.
class BlockMarkerView {
 public:
  BlockMarkerView(BlockMarker* marker, const Range& view_range)
      : marker_(marker), view_range_(view_range) {}
  // A window into `other`, at `range` relative to it.
  BlockMarkerView(const BlockMarkerView& other, const Range& range)
      : marker_(other.marker_), view_range_(other.GetRangeInUnderlay(range)) {}

  // The range in the marker's coordinates; it must lie inside the window.
  Range GetRangeInUnderlay(const Range& range) const;

  void MarkRange(const Range& range) { marker_->MarkRange(GetRangeInUnderlay(range)); }
  bool IsAnyBlockMarked(const Range& range) const {
    return marker_->IsAnyBlockMarked(GetRangeInUnderlay(range));
  }
  bool AreAllBlocksMarked(const Range& range) const {
    return marker_->AreAllBlocksMarked(GetRangeInUnderlay(range));
  }
  bool IsAnyBlockMarked() const { return marker_->IsAnyBlockMarked(view_range_); }
  bool AreAllBlocksMarked() const { return marker_->AreAllBlocksMarked(view_range_); }

  const Range& view_range() const { return view_range_; }
  // "Range: " the window "; " and the marker's text.
  std::string ToString() const;

 private:
  BlockMarker* marker_;
  Range view_range_;
};

}  // namespace velmora

#include "cache/block_marker-inl.h"
