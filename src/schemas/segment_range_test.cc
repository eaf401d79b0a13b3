#include "schemas/segment_range.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace velmora::schemas {
namespace {

constexpr int64_t kRangeMax = std::numeric_limits<int64_t>::max();

TEST(SegmentRangeTest, UnboundedLengthIsTheLargestMultipleOfTheGranule) {
  struct Case {
    const char* what;
    int64_t granule;
    int64_t length;
  };
  // The result is the int64 maximum less its remainder. For 4096 that remainder is 4095, so the
  // length is 2^63 - 4096; for a granule equal to the maximum it is 0 and nothing is taken off.
  const Case cases[] = {
      {"granule 1", 1, kRangeMax},
      {"4 KiB objects", 4096, kRangeMax - 4095},
      {"8 MiB objects: 2^63 - 2^23", 8 << 20, 9223372036846387200},
      // Six data stripes of 1 MiB objects: 2^63 mod 6 MiB is 2 MiB.
      {"rows of 6 x 1 MiB: 2^63 - 2^21", 6 << 20, 9223372036852678656},
      {"granule int64 max", kRangeMax, kRangeMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UnboundedSegmentLength(c.granule), c.length);
    EXPECT_EQ(c.length % c.granule, 0);
  }

  // Zero would divide by zero in the remainder, and a negative granule is turned away by the same
  // check.
  for (int64_t granule : {int64_t{0}, int64_t{-4096}}) {
    try {
      UnboundedSegmentLength(granule);
      FAIL() << "no exception for " << granule;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_STREQ(e.what(), "Incomplete open file format");
    }
  }
}

TEST(SegmentRangeTest, RangeOfEachShapeOfSegment) {
  constexpr int64_t kUnbounded = 9223372036846387200;
  struct Case {
    const char* what;
    std::optional<int64_t> start_offset;
    std::optional<int64_t> length;
    Range range;
  };
  // A start offset counts only together with a positive length. With start 4096 and length 0 or
  // -1, the range begins at 0, not at 4096.
  const Case cases[] = {
      {"start and length", 4096, 1048576, Range(4096, 1048576)},
      {"start without length covers all from 0", 4096, std::nullopt, Range(0, kUnbounded)},
      {"start with length 0", 4096, 0, Range(0, kUnbounded)},
      {"start with negative length", 4096, -1, Range(0, kUnbounded)},
      {"length without start", std::nullopt, 100, Range(0, 100)},
      {"neither", std::nullopt, std::nullopt, Range(0, kUnbounded)},
      {"negative length without start", std::nullopt, -8, Range(0, kUnbounded)},
      {"first segment", 0, 8 << 20, Range(0, 8 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbrpc::Segment segment;
    // Absent values stay unset, so the rows exercise the presence checks as well as the sign of
    // the length.
    if (c.start_offset) segment.set_start_offset(*c.start_offset);
    if (c.length) segment.set_length(*c.length);
    EXPECT_EQ(SegmentRange(segment, kUnbounded), c.range);
  }
}

}  // namespace
}  // namespace velmora::schemas
