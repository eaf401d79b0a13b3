#pragma once

// The byte range of a file that one segment of its layout covers.  Pure
// functions over the received message; safe from any thread.

#include <cstdint>

#include "base/range.h"

namespace velmora::pbrpc {
class Segment;
}  // namespace velmora::pbrpc

namespace velmora::schemas {

// The length that stands in for a segment without end: the largest multiple
// of `granule` that fits a signed 64-bit integer.  The granule is the
// segment's object size, and for an erasure-coded segment its data stripe
// count times the object size, so that the segment still ends on a whole row.
// Throws PosixErrorException(EIO, "Incomplete open file format") for a
// granule that is not positive.
int64_t UnboundedSegmentLength(int64_t granule);

// The file range of `segment`, with `unbounded_length` (see above) as the
// length of a segment without a positive length:
//   - start_offset present, length > 0: [start_offset, start_offset + length)
//   - start_offset present, no positive length: [0, unbounded_length)
//   - start_offset absent: [0, length) when length > 0, else [0, unbounded_length)
// Checks nothing; ValidateSegmentGeometry refuses offsets that would make
// End() overflow.
Range SegmentRange(const pbrpc::Segment& segment, int64_t unbounded_length);

}  // namespace velmora::schemas
