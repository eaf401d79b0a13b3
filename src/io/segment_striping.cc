/*
 * Translates between byte positions in a segment and positions in its stripe files with plain
 * integer arithmetic. ObjectPieces first cuts a segment range at object boundaries. StripePieces
 * then spreads each object's part over the stripes, feeding the bytes already covered back into
 * CalculateOperationParameters. That method takes the stripe count from its caller, whereas the
 * size conversions and the prefetch split use the count fixed at construction. Iterators point to
 * their pieces object, and StripePieces keeps a reference to the striping, so both must outlive
 * the loop.
 */
#include "io/segment_striping.h"

#include <algorithm>
#include <limits>

#include "util/logging.h"

namespace velmora {

SegmentStriping::SegmentStriping(int64_t object_size, int64_t chunk_size, int64_t data_stripes)
    : object_size_(object_size), chunk_size_(chunk_size), data_stripes_(data_stripes) {
  // With whole chunks in every object, a piece cut at a chunk boundary cannot run past an object.
  CHECK(object_size_ > 0 && chunk_size_ > 0 && object_size_ % chunk_size_ == 0)
      << "object size " << object_size_ << " chunk size " << chunk_size_;
  CHECK(data_stripes_ > 0) << data_stripes_;
}

void SegmentStriping::CalculateOperationParameters(int64_t object_no, int64_t offset, int64_t length,
                                                   int64_t done, int32_t* stripe_no, Range* op_range,
                                                   int64_t stripe_count) const {
  CHECK(stripe_no != nullptr);
  CHECK(op_range != nullptr);
  const int64_t d = object_size_;
  const int64_t c = chunk_size_;
  const int64_t n = stripe_count;
  const int64_t remaining = length - done;
  // `done` is ignored here: the request comes back as one piece, so a walk from 0 ends after one
  // step.
  if (c == d) {
    // Object-level: a whole segment object lives in one stripe object.
    *stripe_no = static_cast<int32_t>(object_no % n);
    *op_range = Range(offset, length);
    return;
  }
  if (d < n * c) {
    // A row of chunks spans several segment objects: count chunks from the
    // start of the segment.
    const int64_t p = d * object_no + offset + done;
    // With d = 8, c = 4, n = 3, object 4 and offset 5, p is 37 and k is 9: stripe 0, file byte 13,
    // which is byte 5 of stripe object 1.
    const int64_t k = p / c;
    *stripe_no = static_cast<int32_t>(k % n);
    *op_range = Range((k / n) * c + p % c - (object_no / n) * d, std::min(c - p % c, remaining));
    CHECK(op_range->Begin() <= object_size_) << *op_range;
    CHECK(op_range->size() <= chunk_size_) << *op_range;
    return;
  }
  // A segment object holds whole rows: its share of every stripe object is
  // a slot of d ÷ n bytes.
  const int64_t q = offset + done;
  // With d = 16, c = 4, n = 2, object 3 and offset 9, k is 2: stripe 0, byte 8 + 4 + 1 = 13 of
  // stripe object 1.
  const int64_t k = q / c;
  *stripe_no = static_cast<int32_t>(k % n);
  *op_range = Range((object_no % n) * (d / n) + (k / n) * c + q % c, std::min(c - q % c, remaining));
  CHECK(op_range->size() <= chunk_size_) << *op_range;
}

int64_t SegmentStriping::StripeSize(int32_t stripe_no, int64_t segment_size) const {
  const int64_t c = chunk_size_;
  const int64_t n = data_stripes_;
  const int64_t rows = segment_size / c / n;
  if (stripe_no >= n) {
    if (segment_size == 0) return 0;
    return c * rows + (segment_size % (c * n) != 0 ? c : 0);
  }
  // `slot` is the stripe where the segment ends. For 30 bytes with c = 4 and n = 3, rows is 2 and
  // slot is 1, so the stripes hold 12, 10 and 8 bytes.
  const int64_t slot = (segment_size / c) % n;
  if (slot == stripe_no) return c * rows + segment_size % c;
  return stripe_no < slot ? c * (rows + 1) : c * rows;
}

int64_t SegmentStriping::SegmentSize(int32_t stripe_no, int64_t stripe_size) const {
  const bool is_coding_stripe_ = stripe_no >= data_stripes_;
  CHECK(!is_coding_stripe_) << "stripe " << stripe_no;
  if (stripe_size < 1) return 0;
  const int64_t c = chunk_size_;
  int64_t chunk_in_stripe = stripe_size / c;
  int64_t rest = stripe_size % c;
  // A full last chunk must count as that chunk, not as the start of the next. With c = 4 and n =
  // 3, 8 bytes in stripe 1 end in segment chunk 4 and imply 20 bytes.
  if (rest == 0) {
    CHECK(chunk_in_stripe > 0);
    chunk_in_stripe -= 1;
    rest = c;
  }
  // Sizes come from storage services: one implying a segment beyond what
  // int64 holds saturates rather than overflowing.
  int64_t chunk = 0;
  int64_t begin = 0;
  int64_t size = 0;
  if (__builtin_mul_overflow(chunk_in_stripe, data_stripes_, &chunk) || __builtin_add_overflow(chunk, stripe_no, &chunk) ||
      __builtin_mul_overflow(c, chunk, &begin) || __builtin_add_overflow(begin, rest, &size)) {
    return std::numeric_limits<int64_t>::max();
  }
  return size;
}

int64_t SegmentStriping::StripeOfLastByte(int64_t segment_size, int64_t stripe_count) const {
  if (segment_size <= 0) return 0;
  return ((segment_size - 1) / chunk_size_) % stripe_count;
}

std::vector<Range> SegmentStriping::StripeRangesOfPrefetch(int64_t begin, int64_t size) const {
  const int64_t d = object_size_;
  const int64_t n = data_stripes_;
  // One row gives each stripe one object, so row boundaries divided by n are stripe-file offsets.
  // With d = 8 and n = 3, [8, 40) gives first = 1 and tail = 1: stripe ranges [8, 16), [0, 16) and
  // [0, 8).
  const int64_t row = d * n;
  const int64_t end_of_last_row = row * ((begin + size + row - 1) / row);
  const int64_t start_of_first_row = row * (begin / row);
  // Row slots before the range in its first row, and after it in its last.
  const int64_t first = (begin % row) / d;
  const int64_t tail = (end_of_last_row - begin - size) / d;
  const int64_t base = start_of_first_row / n;
  const int64_t end = (end_of_last_row - start_of_first_row) / n + base;
  std::vector<Range> ranges;
  ranges.reserve(n);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t stripe_begin = base + (i < first ? d : 0);
    const int64_t stripe_end = end - (i >= n - tail ? d : 0);
    ranges.emplace_back(stripe_begin, std::max<int64_t>(0, stripe_end - stripe_begin));
  }
  return ranges;
}

Range AlignSegmentRangeToBlocks(int64_t offset, int64_t size, int64_t block_size,
                                int64_t segment_length) {
  const int64_t start = block_size * (offset / block_size);
  const int64_t rounded = block_size * ((size + block_size - 1) / block_size);
  return Range(start, std::min(segment_length - start, rounded));
}

int64_t ReadableBytesBelowSize(int64_t start, int64_t size, int64_t segment_size) {
  // A piece starting at or beyond the known size would give zero or a negative difference, hence
  // the clamp.
  return std::max<int64_t>(0, std::min(segment_size, start + size) - start);
}

namespace {

// The last object an object-piece walk visits: an empty request at a
// boundary ends before its first object.
int64_t LastObjectOf(Range range, int64_t object_size) {
  const int64_t first = range.Begin() / object_size;
  // With 8-byte objects, an empty range at 16 yields 1, one below its first object, so begin
  // equals end; at 19 it yields 2 and one empty piece.
  return range.End() > first * object_size ? (range.End() - 1) / object_size : first - 1;
}

}  // namespace

ObjectPieces::ObjectPieces(Range range, int64_t object_size)
    : range_(range),
      object_size_(object_size),
      first_(range.Begin() / object_size),
      last_(LastObjectOf(range, object_size)) {
  CHECK(object_size_ > 0) << object_size_;
}

ObjectPieces::Iterator::Iterator(const ObjectPieces* pieces, int64_t object_no)
    : pieces_(pieces), piece_{object_no, Range(0, 0), 0} {
  // The end iterator stops here with an empty piece, since comparison needs only the object
  // number.
  if (object_no > pieces_->last_) return;
  const int64_t object_begin = object_no * pieces_->object_size_;
  const int64_t p = std::max(pieces_->range_.Begin(), object_begin);
  const int64_t q = std::min(pieces_->range_.End(), object_begin + pieces_->object_size_);
  piece_ = ObjectPiece{object_no, Range(p - object_begin, q - p), p - pieces_->range_.Begin()};
}

ObjectPieces::Iterator& ObjectPieces::Iterator::operator++() {
  *this = Iterator(pieces_, piece_.object_no + 1);
  return *this;
}

StripePieces::Iterator::Iterator(const StripePieces* pieces, int64_t done)
    : pieces_(pieces), piece_{0, Range(0, 0), done} {
  Locate();
}

void StripePieces::Iterator::Locate() {
  // At the end there is nothing left to place, and the stripe and range keep their previous
  // values.
  if (piece_.request_offset >= pieces_->range_.size()) return;
  pieces_->striping_.CalculateOperationParameters(pieces_->object_no_, pieces_->range_.Begin(),
                                                  pieces_->range_.size(), piece_.request_offset, &piece_.stripe_no,
                                                  &piece_.in_stripe_object, pieces_->stripe_count_);
}

StripePieces::Iterator& StripePieces::Iterator::operator++() {
  // The offset must move before Locate reads it. Pieces are capped at the remaining bytes, so the
  // walk lands exactly on end().
  piece_.request_offset += piece_.in_stripe_object.size();
  Locate();
  return *this;
}

}  // namespace velmora
