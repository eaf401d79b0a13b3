#pragma once

// The replication factor of a segment of a file's layout.  Pure function
// over received messages; safe from any thread.

#include <cstdint>

namespace velmora::pbrpc {
class FileLayout;
class FileStorageDescriptor;
}  // namespace velmora::pbrpc

namespace velmora::schemas {

// The replication factor of segment `segment_index` of `layout`, by the
// first rule that gives one:
//   1. the segment's replication_factor, when positive;
//   2. the descriptor's replication_factor, when positive;
//   3. 1, when the descriptor's distribution (or its default) codes with
//      REED_SOLOMON;
//   4. the median of the device counts of all stripes of all segments of
//      `layout`; of an even number of counts, (a + b + 1) / 2 of the middle
//      two a <= b.
// Throws PosixErrorException(EIO, "Incomplete open file format") when the
// result is below 1 (the layout has no stripes, or too many without devices).
// `segment_index` must lie within the layout.
int32_t SegmentReplicationFactor(const pbrpc::FileStorageDescriptor& descriptor,
                                 const pbrpc::FileLayout& layout, int segment_index);

}  // namespace velmora::schemas
