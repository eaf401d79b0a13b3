#include "schemas/segment_range.h"

#include <cerrno>
#include <limits>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "schemas/storage_geometry.h"

namespace velmora::schemas {

int64_t UnboundedSegmentLength(int64_t granule) {
  // The granule comes from a received format; a zero would divide by zero.
  if (granule <= 0) {
    throw PosixErrorException(kIncompleteOpenFileFormat, EIO);
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return kMax - kMax % granule;
}

Range SegmentRange(const pbrpc::Segment& segment, int64_t unbounded_length) {
  const bool bounded = segment.has_length() && segment.length() > 0;
  // Without a positive length the segment has no end, and then it is read
  // as covering the file from offset 0 whether or not it names a start.
  if (segment.has_start_offset() && bounded) {
    return Range(segment.start_offset(), segment.length());
  }
  return Range(0, bounded ? segment.length() : unbounded_length);
}

}  // namespace velmora::schemas
