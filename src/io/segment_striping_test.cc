/*
 * Checks how a striped segment's arithmetic turns requests, sizes and prefetches into work on
 * separate stripe files. Fixed tables give readable examples, and one exhaustive test recomputes
 * small layouts byte by byte from a closed formula, so the two kinds of test do not lean on the
 * same reasoning. Requests go through one helper that repeats the cutting step until the whole
 * length is covered, advancing by the size of the piece it got back. The remaining tests cover
 * alignment, short reads, the cutting of file ranges into objects, and the assertions that stop
 * wrong calls.
 */
#include "io/segment_striping.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/units.h"

namespace velmora {
namespace {

using testing_support::kKiB;
using testing_support::kMiB;

// One piece of a request as the segment hands it to a stripe.
struct StripePiece {
  int32_t stripe;
  // Bytes inside the stripe's own object, relative neither to the request nor to the start of the
  // stripe file. For the latter, add the stripe object number times the object size.
  Range range;
  friend bool operator==(const StripePiece&, const StripePiece&) = default;
};

// Lets a failed comparison print the pieces in readable form instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const StripePiece& piece) {
  return out << "stripe " << piece.stripe << " " << piece.range;
}

// The pieces of one request, cut the way every caller loops.
std::vector<StripePiece> PiecesOf(const SegmentStriping& striping, int64_t object_no, int64_t offset,
                                  int64_t length, int64_t stripe_count) {
  std::vector<StripePiece> pieces;
  // `done` counts from the start of the request, while `offset` stays fixed. The loop ends only
  // because each piece has a size above zero; an empty piece would repeat forever. A length of 0
  // never enters it.
  for (int64_t done = 0; done < length;) {
    int32_t stripe_no = -1;
    Range piece(0, 0);
    striping.CalculateOperationParameters(object_no, offset, length, done, &stripe_no, &piece, stripe_count);
    pieces.push_back({stripe_no, piece});
    done += piece.size();
  }
  return pieces;
}

// Traced for the unaligned case with 64 KiB objects: object 6 at offset 17 KiB is segment byte 401
// KiB, which is 1 KiB into chunk 100. With 4 stripes that is stripe 0, row 25, so stripe-file byte
// 101 KiB. Stripe object 6 / 4 = 1 begins at 64 KiB, which leaves 37 KiB inside it, and 3 KiB
// remain to the end of the chunk.
TEST(SegmentStripingTest, RequestsBecomePiecesOfStripeObjects) {
  struct Case {
    std::string name;
    int64_t object_size, chunk_size, stripes;
    int64_t object_no, offset, length;
    std::vector<StripePiece> pieces;
  };
  const std::vector<Case> cases = {
      {"object-level: segment object 7 of 3 stripes is one piece on stripe 1",
       kMiB, kMiB, 3, 7, 100, 5000, {{1, Range(100, 5000)}}},
      {"block-level, objects smaller than a row: two chunks on stripes 2 and 3",
       8 * kKiB, 4 * kKiB, 4, 5, 0, 8 * kKiB, {{2, Range(0, 4 * kKiB)}, {3, Range(0, 4 * kKiB)}}},
      {"block-level, objects smaller than a row, unaligned",
       8 * kKiB, 4 * kKiB, 3, 4, 2 * kKiB, 6 * kKiB, {{2, Range(2 * kKiB, 2 * kKiB)}, {0, Range(4 * kKiB, 4 * kKiB)}}},
      {"block-level, objects of whole rows: segment object 6 starts at 32 KiB",
       64 * kKiB, 4 * kKiB, 4, 6, 0, 8 * kKiB, {{0, Range(32 * kKiB, 4 * kKiB)}, {1, Range(32 * kKiB, 4 * kKiB)}}},
      {"block-level, objects of whole rows, unaligned",
       64 * kKiB, 4 * kKiB, 4, 6, 17 * kKiB, 6 * kKiB,
       {{0, Range(37 * kKiB, 3 * kKiB)}, {1, Range(36 * kKiB, 3 * kKiB)}}},
      {"a request of length 0 makes no piece", 8 * kKiB, 4 * kKiB, 4, 5, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SegmentStriping striping(c.object_size, c.chunk_size, c.stripes);
    EXPECT_EQ(PiecesOf(striping, c.object_no, c.offset, c.length, c.stripes), c.pieces);
  }
}

// Whatever the case of the arithmetic, segment byte p lies in stripe
// (p ÷ c) mod N at stripe-file byte (p ÷ c ÷ N) × c + p mod c; every piece of
// every request must agree with that, and the stripe sizes and the segment
// sizes they imply must agree with a count over the bytes.
TEST(SegmentStripingTest, PiecesAndSizesAgreeWithAByteByByteLayout) {
  struct Geometry {
    int64_t object_size, chunk_size, stripes;
  };
  // The sizes are a few bytes so that the loops below can try each offset and length. With {4, 2,
  // 3} a row is 6 bytes, more than one object, so a row's chunks come from two objects.
  const std::vector<Geometry> geometries = {
      {12, 12, 3},  // object-level
      {4, 2, 3},    // objects smaller than a row
      {8, 2, 2},    // objects of two rows
      {12, 2, 3},   // objects of two rows, three stripes
      {6, 2, 1},    // one stripe
  };
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(testing::Message() << "object " << g.object_size << " chunk " << g.chunk_size
                                    << " stripes " << g.stripes);
    const SegmentStriping striping(g.object_size, g.chunk_size, g.stripes);
    const int64_t c = g.chunk_size;
    auto stripe_of = [&](int64_t p) { return static_cast<int32_t>((p / c) % g.stripes); };
    // With {4, 2, 3}, byte 9 is in chunk 4, so on stripe 1 in row 1, at stripe-file byte 1 * 2 + 1
    // = 3.
    auto stripe_byte_of = [&](int64_t p) { return (p / c / g.stripes) * c + p % c; };

    // Four objects per stripe, enough to go past the first stripe object and the first row in each
    // geometry.
    const int64_t segment_bytes = 4 * g.object_size * g.stripes;
    for (int64_t object_no = 0; object_no * g.object_size < segment_bytes; ++object_no) {
      for (int64_t offset = 0; offset < g.object_size; ++offset) {
        // A request stays inside one segment object, so the longest length shrinks as the offset
        // grows.
        for (int64_t length = 1; offset + length <= g.object_size; ++length) {
          int64_t p = object_no * g.object_size + offset;
          for (const StripePiece& piece : PiecesOf(striping, object_no, offset, length, g.stripes)) {
            // The piece is relative to its stripe object, so that object's start is added before
            // comparing. With {8, 2, 2}, object 3 is stripe object 1, which starts at 8; its first
            // piece begins at 4 and so at stripe-file byte 12, where segment byte 24 belongs.
            const int64_t stripe_file_begin = (object_no / g.stripes) * g.object_size + piece.range.Begin();
            ASSERT_EQ(piece.stripe, stripe_of(p)) << "object " << object_no << " " << Range(offset, length);
            ASSERT_EQ(stripe_file_begin, stripe_byte_of(p)) << "object " << object_no << " " << Range(offset, length);
            ASSERT_LE(piece.range.End(), g.object_size);
            p += piece.range.size();
          }
          // Together with the checks on each piece's start, this shows that the pieces cover the
          // request in order, with no gap, overlap or excess.
          ASSERT_EQ(p, object_no * g.object_size + offset + length);
        }
      }
    }

    // Sizes: the stripe file of a segment of `size` bytes ends after its
    // highest byte, and a coding stripe holds a chunk per started row.
    for (int64_t size = 0; size <= segment_bytes; ++size) {
      std::vector<int64_t> stripe_sizes(g.stripes, 0);
      // Bytes are visited in rising order, so the last store for a stripe comes from its highest
      // byte; a stripe without bytes keeps 0. With {4, 2, 3} and size 7 the result is 3, 2, 2.
      for (int64_t p = 0; p < size; ++p) stripe_sizes[stripe_of(p)] = stripe_byte_of(p) + 1;
      for (int32_t stripe = 0; stripe < g.stripes; ++stripe) {
        ASSERT_EQ(striping.StripeSize(stripe, size), stripe_sizes[stripe]) << "segment size " << size;
      }
      // Rounds up to started rows: size 7 with rows of 6 bytes gives 2 rows, so a coding stripe of
      // 4 bytes. Size 0 gives no row.
      const int64_t rows = (size + c * g.stripes - 1) / (c * g.stripes);
      ASSERT_EQ(striping.StripeSize(static_cast<int32_t>(g.stripes), size), rows * c) << "segment size " << size;
    }
    // A stripe file of s bytes implies the segment that ends after the byte
    // at stripe-file byte s - 1.
    for (int32_t stripe = 0; stripe < g.stripes; ++stripe) {
      EXPECT_EQ(striping.SegmentSize(stripe, 0), 0);
      for (int64_t p = 0; p < segment_bytes; ++p) {
        // Only bytes of this stripe can be the last byte of its file. With {4, 2, 3}, stripe 1 at
        // 4 bytes ends with segment byte 9 and so implies a segment of 10 bytes.
        if (stripe_of(p) != stripe) continue;
        ASSERT_EQ(striping.SegmentSize(stripe, stripe_byte_of(p) + 1), p + 1) << "stripe " << stripe;
      }
    }
  }
}

TEST(SegmentStripingTest, StripeAndSegmentSizesOfThreeStripes) {
  const SegmentStriping striping(kMiB, kMiB, 3);
  // Data stripes are numbered 0 to 2, so the first number after them is a coding stripe.
  const int32_t coding = 3;
  struct Case {
    int64_t segment_size;
    std::vector<int64_t> stripe_sizes;  // data stripes, then a coding stripe
  };
  const std::vector<Case> cases = {
      {2 * kMiB + kMiB / 2, {kMiB, kMiB, kMiB / 2, kMiB}},
      {3 * kMiB, {kMiB, kMiB, kMiB, kMiB}},
      {3 * kMiB + 1, {kMiB + 1, kMiB, kMiB, 2 * kMiB}},
      {0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment_size);
    for (int32_t stripe = 0; stripe <= coding; ++stripe) {
      EXPECT_EQ(striping.StripeSize(stripe, c.segment_size), c.stripe_sizes[stripe]) << "stripe " << stripe;
    }
  }
  EXPECT_EQ(striping.SegmentSize(1, kMiB), 2 * kMiB);
  // Stripe 1 has 10 bytes in its second row. That chunk starts at segment byte 4 MiB, after the
  // three chunks of row 0 and stripe 0's chunk of row 1.
  EXPECT_EQ(striping.SegmentSize(1, kMiB + 10), 4 * kMiB + 10);
  EXPECT_EQ(striping.SegmentSize(1, 0), 0);
}

TEST(SegmentStripingTest, StripeOfTheLastByte) {
  const SegmentStriping striping(kMiB, kMiB, 3);
  EXPECT_EQ(striping.StripeOfLastByte(0, 3), 0);
  EXPECT_EQ(striping.StripeOfLastByte(2 * kMiB + kMiB / 2, 3), 2);
  // The last byte is at size - 1, so a full row ends on stripe 2; dividing the size itself would
  // give stripe 0. An empty segment has no last byte and yields stripe 0.
  EXPECT_EQ(striping.StripeOfLastByte(3 * kMiB, 3), 2);
  EXPECT_EQ(striping.StripeOfLastByte(3 * kMiB + 1, 3), 0);
}

TEST(SegmentStripingTest, QueuedPrefetchIsSplitPerDataStripe) {
  const int64_t d = kMiB;
  struct Case {
    std::string name;
    int64_t stripes, begin, size;
    std::vector<Range> ranges;
  };
  const std::vector<Case> cases = {
      {"objects 0 to 5 over 4 stripes", 4, 0, 6 * d,
       {Range(0, 2 * d), Range(0, 2 * d), Range(0, d), Range(0, d)}},
      {"objects 2 to 6 over 4 stripes", 4, 2 * d, 5 * d, {Range(d, d), Range(d, d), Range(0, 2 * d), Range(0, d)}},
      {"whole rows 1 and 2", 4, 4 * d, 8 * d, {Range(d, 2 * d), Range(d, 2 * d), Range(d, 2 * d), Range(d, 2 * d)}},
      {"one object leaves the other stripes empty", 3, 4 * d, d, {Range(2 * d, 0), Range(d, d), Range(d, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For objects 2 to 6 over 4 stripes, stripe 2 holds objects 2 and 6 as its objects 0 and 1,
    // while stripe 0 holds only object 4 as its object 1. A stripe with nothing to fetch still has
    // an entry, so the index remains the stripe number.
    EXPECT_EQ(SegmentStriping(d, d, c.stripes).StripeRangesOfPrefetch(c.begin, c.size), c.ranges);
  }
}

TEST(SegmentStripingTest, SmallRangeHelpers) {
  // Block alignment: the size is rounded by itself and cut at the end.
  EXPECT_EQ(AlignSegmentRangeToBlocks(5000, 100, 4 * kKiB, 64 * kKiB), Range(4096, 4096));
  // The start goes down to 61440 and the size stays 8192, but the segment ends at 65536, so 4096
  // bytes remain.
  EXPECT_EQ(AlignSegmentRangeToBlocks(65000, 8192, 4 * kKiB, 64 * kKiB), Range(61440, 4096));
  EXPECT_EQ(AlignSegmentRangeToBlocks(4096, 4097, 4 * kKiB, 64 * kKiB), Range(4096, 8192));
  // Bytes that count as read below the segment's known size.
  EXPECT_EQ(ReadableBytesBelowSize(0, 8 * kKiB, 5000), 5000);
  // A piece that starts past the known size has no readable bytes; the count stops at 0 and does
  // not turn negative.
  EXPECT_EQ(ReadableBytesBelowSize(8 * kKiB, 4 * kKiB, 5000), 0);
  EXPECT_EQ(ReadableBytesBelowSize(4 * kKiB, 4 * kKiB, 16 * kKiB), 4 * kKiB);
}

TEST(SegmentStripingTest, FileRangesAreCutIntoSegmentObjects) {
  // Hides the library type of the same name inside this test, which is why the loop below spells
  // out `velmora::ObjectPiece`.
  struct ObjectPiece {
    int64_t object_no;
    Range in_object;
    // Where the piece starts within the request, and so in the caller's buffer.
    int64_t request_offset;
    bool operator==(const ObjectPiece&) const = default;
  };
  struct Case {
    std::string name;
    int64_t relative_offset, size;
    std::vector<ObjectPiece> pieces;
  };
  const int64_t d = kMiB;
  const std::vector<Case> cases = {
      {"across one boundary", d / 2, d, {{0, Range(d / 2, d / 2), 0}, {1, Range(0, d / 2), d / 2}}},
      {"three whole objects", 2 * d, 3 * d, {{2, Range(0, d), 0}, {3, Range(0, d), d}, {4, Range(0, d), 2 * d}}},
      {"empty at a boundary", 2 * d, 0, {}},
      {"empty at the start", 0, 0, {}},
      {"empty inside an object", d + 7, 0, {{1, Range(7, 0), 0}}},
      {"inside one object", d + 7, 100, {{1, Range(7, 100), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ObjectPiece> pieces;
    for (const velmora::ObjectPiece& piece : ObjectPieces(Range(c.relative_offset, c.size), d)) {
      pieces.push_back({piece.object_no, piece.in_object, piece.request_offset});
    }
    EXPECT_EQ(pieces, c.pieces);
  }
}

TEST(SegmentStripingDeathTest, OwnSlipsAreFatal) {
  const SegmentStriping striping(kMiB, kMiB, 3);
  Range range(0, 0);
  int32_t stripe_no = 0;
  // A coding stripe's size tells only how many rows were started: 3 MiB + 1 and 4 MiB both give it
  // 2 MiB, so no single segment size could be returned.
  EXPECT_DEATH(striping.SegmentSize(3, kMiB), "Assertion has failed !is_coding_stripe_");
  EXPECT_DEATH(striping.CalculateOperationParameters(0, 0, 1, 0, nullptr, &range, 3),
               "Assertion has failed stripe_no != nullptr");
  EXPECT_DEATH(striping.CalculateOperationParameters(0, 0, 1, 0, &stripe_no, nullptr, 3),
               "Assertion has failed op_range != nullptr");
}

}  // namespace
}  // namespace velmora
