#pragma once

// The arithmetic of a segment's bytes over its stripes: which stripe and
// which bytes of which stripe object serve a piece of a request, how many
// bytes of a segment of some size lie in each stripe file and back, and the
// small range computations of segments and file segments.
//
// Vocabulary: a segment's bytes are numbered from 0.  Segment object k
// covers bytes [k × object size, (k + 1) × object size).  Segment bytes are
// dealt to the data stripes in turn, one chunk at a time; the chunk is the
// object size (object-level striping) or the block size (block-level).  Each
// stripe file is again cut into objects of the object size: segment objects
// m × N to m × N + N − 1 all live in stripe object m of the N stripes.
//
// Pure computations on values fixed at construction; safe from any thread.
// The geometry arrives validated (schemas::ValidateSegmentGeometry), so a
// violated precondition here is our own slip and fatal.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/range.h"

namespace velmora {

class SegmentStriping {
 public:
  // `object_size` and `chunk_size` are positive, `chunk_size` divides
  // `object_size`; `data_stripes` is positive.
  SegmentStriping(int64_t object_size, int64_t chunk_size, int64_t data_stripes);

  int64_t object_size() const { return object_size_; }
  int64_t chunk_size() const { return chunk_size_; }
  int64_t data_stripes() const { return data_stripes_; }
  bool is_object_level() const { return chunk_size_ == object_size_; }

  // One piece of a request inside segment object `object_no` that starts at
  // `offset` in it, is `length` bytes long and of which `done` bytes were
  // handled already, spread over `stripe_count` stripes: the stripe and the
  // range inside stripe object object_no ÷ stripe_count.  A piece never
  // crosses a chunk boundary; the caller adds its size to `done` and stops
  // when `done` reaches `length`.
  void CalculateOperationParameters(int64_t object_no, int64_t offset, int64_t length, int64_t done,
                                    int32_t* stripe_no, Range* op_range, int64_t stripe_count) const;

  // The bytes of a segment of `segment_size` bytes that lie in stripe
  // `stripe_no`'s file; a stripe numbered from `data_stripes` on is a coding
  // stripe, which holds one chunk for every row of chunks that was started.
  int64_t StripeSize(int32_t stripe_no, int64_t segment_size) const;
  // The segment size that data stripe `stripe_no`'s file of `stripe_size`
  // bytes implies (its last byte lies in the chunk that ends it).  Fatal for
  // a coding stripe.
  int64_t SegmentSize(int32_t stripe_no, int64_t stripe_size) const;

  // The stripe that holds the last byte of a segment of `segment_size`
  // bytes over `stripe_count` stripes; stripe 0 for an empty segment.
  int64_t StripeOfLastByte(int64_t segment_size, int64_t stripe_count) const;

  // A queued prefetch of the segment range [begin, begin + size), aligned to
  // whole rows of stripe objects by the caller, as one range of stripe-file
  // bytes per data stripe (indexed by stripe number); an empty range means
  // the stripe has nothing to read.
  std::vector<Range> StripeRangesOfPrefetch(int64_t begin, int64_t size) const;

 private:
  const int64_t object_size_;
  const int64_t chunk_size_;
  const int64_t data_stripes_;
};

// Widens [offset, offset + size) of a segment of `segment_length` bytes to
// whole blocks: the start goes down to a block boundary and the size is
// rounded up by itself (not measured from the aligned start), then cut at
// the segment's end.
Range AlignSegmentRangeToBlocks(int64_t offset, int64_t size, int64_t block_size,
                                int64_t segment_length);

// The bytes of the piece [start, start + size) of a segment that count as
// read when the segment's known size is `segment_size`: those below it, read
// or holes of a stripe file alike.
int64_t ReadableBytesBelowSize(int64_t start, int64_t size, int64_t segment_size);

// The part of a request that lies in one object: the object's number, the
// range inside that object and where the piece starts in the request.
struct ObjectPiece {
  int64_t object_no;
  Range in_object;
  int64_t request_offset;
};

// The pieces of a request `range` (relative to the segment) in the objects
// of `object_size` bytes it touches, in ascending order:
//
//   for (const ObjectPiece& piece : ObjectPieces(range, object_size)) ...
//
// An empty request at an object boundary touches no object; one inside an
// object makes one empty piece.
class ObjectPieces {
 public:
  ObjectPieces(Range range, int64_t object_size);

  class Iterator {
   public:
    const ObjectPiece& operator*() const { return piece_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return piece_.object_no == other.piece_.object_no; }

   private:
    friend class ObjectPieces;
    Iterator(const ObjectPieces* pieces, int64_t object_no);

    const ObjectPieces* pieces_;
    ObjectPiece piece_;
  };

  Iterator begin() const { return Iterator(this, first_); }
  Iterator end() const { return Iterator(this, last_ + 1); }

 private:
  const Range range_;
  const int64_t object_size_;
  const int64_t first_;
  const int64_t last_;
};

// The part of a request inside one segment object that one stripe serves:
// the stripe, the range inside its stripe object and where the piece starts
// in the request.
struct StripePiece {
  int32_t stripe_no;
  Range in_stripe_object;
  int64_t request_offset;
};

// The pieces of `range` inside segment object `object_no` over
// `stripe_count` stripes (SegmentStriping::CalculateOperationParameters), in
// order; an empty range has none:
//
//   for (const StripePiece& piece : StripePieces(striping, object_no, range, stripes)) ...
class StripePieces {
 public:
  StripePieces(const SegmentStriping& striping, int64_t object_no, Range range, int64_t stripe_count)
      : striping_(striping), object_no_(object_no), range_(range), stripe_count_(stripe_count) {}

  class Iterator {
   public:
    const StripePiece& operator*() const { return piece_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return piece_.request_offset == other.piece_.request_offset; }

   private:
    friend class StripePieces;
    Iterator(const StripePieces* pieces, int64_t done);
    void Locate();

    const StripePieces* pieces_;
    StripePiece piece_;
  };

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, std::max<int64_t>(range_.size(), 0)); }

 private:
  const SegmentStriping& striping_;
  const int64_t object_no_;
  const Range range_;
  const int64_t stripe_count_;
};

}  // namespace velmora
