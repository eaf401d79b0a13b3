/*
 * Checks how SegmentReplicationFactor picks a factor when several sources could give one.
 * LayoutWithDeviceCounts builds layouts from bare device counts, and the tests then add factors or
 * a coding method to the segment or the descriptor. The first table covers precedence and the
 * median, the second test keeps segment coding apart from file coding, and the last expects an
 * exception when the median falls below 1.
 */
#include "schemas/replication_factor.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace velmora::schemas {
namespace {

using pbrpc::DistributionSchema;

// A layout whose segments have stripes with the given device counts.
pbrpc::FileLayout LayoutWithDeviceCounts(const std::vector<std::vector<int>>& segments) {
  pbrpc::FileLayout layout;
  // The counter runs on across stripes and segments, so no device id repeats within a layout. An
  // empty inner list makes a segment without stripes, and a count of 0 makes a stripe without
  // devices.
  int64_t device = 0;
  for (const std::vector<int>& counts : segments) {
    pbrpc::Segment* segment = layout.add_segment();
    for (int count : counts) {
      pbrpc::ReplicaSet* stripe = segment->add_stripe();
      for (int i = 0; i < count; ++i) stripe->add_device_id(++device);
    }
  }
  return layout;
}

TEST(ReplicationFactorTest, FirstRuleThatGivesOneWins) {
  struct Case {
    const char* what;
    std::vector<std::vector<int>> device_counts;
    int32_t segment_factor;     // of segment 0; 0 leaves it unset
    int32_t descriptor_factor;  // 0 leaves it unset
    bool reed_solomon_file;
    int32_t expected;
  };
  // The first row sets every source at once, so a wrong precedence gives 5, 1 or 3 instead of 2.
  // In the row with {5, 2} and {3, 2}, the counts of both segments are merged and sorted to 2, 2,
  // 3, 5; the middle pair gives (2 + 3 + 1) / 2 = 3.
  const Case cases[] = {
      {"segment's own factor", {{3, 3, 3}}, 2, 5, true, 2},
      {"descriptor's factor", {{3, 3, 3}}, 0, 5, true, 5},
      {"negative segment factor ignored", {{3}}, -1, 4, false, 4},
      {"negative descriptor factor ignored", {{1, 1, 1}}, 0, -2, false, 1},
      {"erasure-coded file", {{3, 3, 3}}, 0, 0, true, 1},
      {"median of 3, 3, 2, 2 rounds up", {{3, 3, 2, 2}}, 0, 0, false, 3},
      {"median of 1, 2, 3", {{1, 2, 3}}, 0, 0, false, 2},
      {"median of 2, 3", {{2, 3}}, 0, 0, false, 3},
      {"median of 2, 2, 3, 5", {{5, 2}, {3, 2}}, 0, 0, false, 3},
      {"all stripes of all segments count", {{1}, {3, 3}, {3}}, 0, 0, false, 3},
      {"median of an even split of 1 and 2", {{1, 2}}, 0, 0, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbrpc::FileLayout layout = LayoutWithDeviceCounts(c.device_counts);
    // Only 0 means unset here; a negative factor is really stored, so that the rows can show it
    // being passed over.
    if (c.segment_factor != 0) layout.mutable_segment(0)->set_replication_factor(c.segment_factor);
    pbrpc::FileStorageDescriptor descriptor;
    if (c.descriptor_factor != 0) descriptor.set_replication_factor(c.descriptor_factor);
    if (c.reed_solomon_file) {
      descriptor.mutable_distribution()->set_coding_method(DistributionSchema::REED_SOLOMON);
    }
    EXPECT_EQ(SegmentReplicationFactor(descriptor, layout, 0), c.expected);
  }
}

// The file's distribution decides rule 3: a segment coded on its own still
// takes the layout's median.
TEST(ReplicationFactorTest, SegmentCodingDoesNotMakeTheFileCoded) {
  pbrpc::FileLayout layout = LayoutWithDeviceCounts({{2, 2, 2}, {1, 1}});
  layout.mutable_segment(1)->mutable_distribution()->set_coding_method(
      DistributionSchema::REED_SOLOMON);
  // The counts sort to 1, 1, 2, 2, 2 with median 2. Segment 1's own stripes, or its coding method
  // if it counted, would give 1.
  EXPECT_EQ(SegmentReplicationFactor(pbrpc::FileStorageDescriptor(), layout, 1), 2);
}

TEST(ReplicationFactorTest, LayoutWithoutDevicesGivesNoFactor) {
  // Both layouts still have a segment 0, since an index outside the layout fails a CHECK instead
  // of throwing. With no stripes the factor stays 0; with counts 0, 0, 1 the middle one is 0.
  const std::vector<std::vector<std::vector<int>>> layouts = {
      {{}},         // a segment without stripes
      {{0, 0, 1}},  // the median stripe has no device
  };
  for (const auto& counts : layouts) {
    const pbrpc::FileLayout layout = LayoutWithDeviceCounts(counts);
    try {
      SegmentReplicationFactor(pbrpc::FileStorageDescriptor(), layout, 0);
      // Reached only if the call returns. FAIL records the failure and leaves the test.
      FAIL() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_STREQ(e.what(), "Incomplete open file format");
    }
  }
}

}  // namespace
}  // namespace velmora::schemas
