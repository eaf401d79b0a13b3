#include "io/segment_file_size.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "tests/support/units.h"

namespace velmora {
namespace {

using testing_support::kMiB;

FileSizeRecord SizeRecord(int64_t size, int64_t epoch) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  return record;
}

FileSizeRecord SizeRecordWithAllocation(int64_t size, int64_t epoch, int32_t device_class, int64_t allocated) {
  FileSizeRecord record = SizeRecord(size, epoch);
  pbrpc::AllocatedSizeRecord* entry = record.add_allocated_size_record();
  entry->set_device_class(static_cast<pbrpc::DeviceClass>(device_class));
  entry->set_allocated_size_in_bytes(allocated);
  entry->set_physical_size_in_bytes(allocated);
  return record;
}

// {device class, allocated, physical} of every entry, in order.
std::vector<std::vector<int64_t>> EntriesOf(const FileSizeRecord& record) {
  std::vector<std::vector<int64_t>> entries;
  for (const pbrpc::AllocatedSizeRecord& entry : record.allocated_size_record()) {
    entries.push_back({entry.device_class(), entry.allocated_size_in_bytes(), entry.physical_size_in_bytes()});
  }
  return entries;
}

TEST(SegmentFileSizeTest, AllocationIsSummedPerDeviceClassAndEstimatedForSilentStripes) {
  struct Report {
    int32_t stripe, device_class;
    int64_t allocated;
  };
  struct Case {
    std::string name;
    int32_t data_stripes, stripes, replication;
    std::vector<Report> reports;
    std::vector<std::vector<int64_t>> entries;
  };
  const std::vector<Case> cases = {
      {"two data and one coding stripe, only stripe 0 heard: the others are estimated",
       2, 3, 3, {{0, 1, 8 * kMiB}}, {{1, 16 * kMiB, 72 * kMiB}}},
      {"every stripe heard, two classes in ascending order, coding space only physical",
       2, 3, 2, {{2, 2, 4 * kMiB}, {0, 1, 8 * kMiB}, {1, 1, 6 * kMiB}},
       {{1, 14 * kMiB, 28 * kMiB}, {2, 0, 8 * kMiB}}},
      {"a later report of a stripe replaces its earlier one",
       1, 1, 1, {{0, 0, 8 * kMiB}, {0, 0, 2 * kMiB}}, {{0, 2 * kMiB, 2 * kMiB}}},
      {"the estimate goes to the lowest class", 3, 3, 1, {{1, 2, 9 * kMiB}, {2, 1, 3 * kMiB}},
       {{1, 3 * kMiB + 6 * kMiB, 3 * kMiB + 6 * kMiB}, {2, 9 * kMiB, 9 * kMiB}}},
      // Amounts come from storage services: negative ones, and ones whose
      // sums would overflow, are not taken; the stripe keeps its last one.
      {"an amount out of range is ignored", 2, 2, 3,
       {{0, 1, 4 * kMiB}, {0, 1, -1}, {0, 1, std::numeric_limits<int64_t>::max() / 4}, {1, 1, -5}},
       {{1, 8 * kMiB, 24 * kMiB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentFileSize sizes(c.data_stripes, c.stripes, c.replication);
    for (const Report& report : c.reports) {
      EXPECT_TRUE(sizes.AbsorbStripeAllocatedBytesIntoSegment(
          report.stripe, SizeRecordWithAllocation(0, 0, report.device_class, report.allocated)));
    }
    EXPECT_EQ(EntriesOf(sizes.GetFileSizeRecord()), c.entries);
  }
}

TEST(SegmentFileSizeTest, NoKnownAllocationLeavesTheTargetAlone) {
  SegmentFileSize sizes(2, 3, 3);
  // Entries that came with a record of the file layer stay as they are.
  ASSERT_TRUE(sizes.UpdateFileSizeRecordIfNewer(SizeRecordWithAllocation(0, 0, 1, 77)));
  EXPECT_FALSE(sizes.AbsorbStripeAllocatedBytesIntoSegment(0, SizeRecord(5, 1)));
  // A report of 0 bytes counts as not reported.
  EXPECT_FALSE(sizes.AbsorbStripeAllocatedBytesIntoSegment(1, SizeRecordWithAllocation(5, 1, 2, 0)));
  EXPECT_EQ(EntriesOf(sizes.GetFileSizeRecord()), (std::vector<std::vector<int64_t>>{{1, 77, 77}}));
}

// The segment's size is the largest size a data stripe implies among the
// records of the highest epoch; an older record may still bring allocation.
TEST(SegmentFileSizeTest, DataStripeRecordsCombineByEpochThenSize) {
  struct Step {
    int32_t stripe;
    int64_t segment_size, epoch;
    int64_t allocated;  // 0: the report carries no allocation
    int64_t expected_size, expected_epoch;
  };
  const std::vector<Step> steps = {
      {0, 100, 1, 0, 100, 1},
      {1, 300, 1, 0, 300, 1},
      {2, 200, 1, 0, 300, 1},  // smaller at the same epoch
      {0, 50, 2, 0, 50, 2},    // a truncate: a higher epoch wins though smaller
      {1, 300, 1, 0, 50, 2},   // a late record of the old epoch
      {2, 60, 2, 0, 60, 2},
  };
  SegmentFileSize sizes(3, 4, 1);
  std::vector<FileSizeRecord> heard;
  sizes.set_file_size_record_listener([&heard](const FileSizeRecord& record) { heard.push_back(record); });
  for (const Step& step : steps) {
    sizes.UpdateSegmentSize(step.stripe, SizeRecord(step.segment_size, step.epoch), step.segment_size);
    const FileSizeRecord record = sizes.GetFileSizeRecord();
    EXPECT_EQ(record.logical_size_in_bytes(), step.expected_size) << "after stripe " << step.stripe;
    EXPECT_EQ(record.truncate_epoch(), step.expected_epoch) << "after stripe " << step.stripe;
  }
  // The listener heard the segment record after every report.
  ASSERT_EQ(heard.size(), steps.size());
  EXPECT_EQ(heard.back().logical_size_in_bytes(), 60);

  // Epoch 4 after the segment's 5: size and epoch stay, the allocation moves.
  sizes.UpdateSegmentSize(0, SizeRecord(10, 5), 10);
  sizes.UpdateSegmentSize(1, SizeRecordWithAllocation(900, 4, 1, 4 * kMiB), 900);
  const FileSizeRecord record = sizes.GetFileSizeRecord();
  EXPECT_EQ(record.logical_size_in_bytes(), 10);
  EXPECT_EQ(record.truncate_epoch(), 5);
  EXPECT_EQ(EntriesOf(record), (std::vector<std::vector<int64_t>>{{1, 12 * kMiB, 16 * kMiB}}));

  // A coding stripe's cache growing its file changes nothing.
  heard.clear();
  sizes.UpdateSegmentSize(3, SizeRecord(1000, 9), 1000);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(sizes.GetFileSizeRecord().truncate_epoch(), 5);
}

TEST(SegmentFileSizeTest, StripeHolderRecordsTravelUpEvenWhenOlder) {
  SegmentFileSize sizes(2, 3, 2);
  sizes.SetFileSizeRecord(SizeRecord(500, 3));

  // Older: passed up unchanged in size and epoch, the segment keeps its own.
  FileSizeRecord upward = sizes.AbsorbDataStripeRecord(0, SizeRecordWithAllocation(100, 2, 0, kMiB));
  EXPECT_EQ(upward.logical_size_in_bytes(), 100);
  EXPECT_EQ(upward.truncate_epoch(), 2);
  // Its entries are the segment's sums (stripe 1 and the coding stripe
  // estimated from stripe 0), not the stripe's own entry.
  EXPECT_EQ(EntriesOf(upward), (std::vector<std::vector<int64_t>>{{0, 2 * kMiB, 6 * kMiB}}));
  EXPECT_EQ(sizes.GetFileSizeRecord().logical_size_in_bytes(), 500);

  // Newer: adopted.
  upward = sizes.AbsorbDataStripeRecord(1, SizeRecord(700, 3));
  EXPECT_EQ(upward.logical_size_in_bytes(), 700);
  EXPECT_EQ(sizes.GetFileSizeRecord().logical_size_in_bytes(), 700);

  // A coding stripe brings space, never size or epoch.
  upward = sizes.AbsorbCodingStripeRecord(2, SizeRecordWithAllocation(99999, 9, 0, 3 * kMiB));
  EXPECT_EQ(upward.logical_size_in_bytes(), 700);
  EXPECT_EQ(upward.truncate_epoch(), 3);
  EXPECT_EQ(EntriesOf(upward), (std::vector<std::vector<int64_t>>{{0, 3 * kMiB, 12 * kMiB}}));
  EXPECT_EQ(sizes.GetFileSizeRecord().logical_size_in_bytes(), 700);
  EXPECT_EQ(sizes.GetFileSizeRecord().truncate_epoch(), 3);
}

TEST(SegmentFileSizeTest, SetRecordOverwritesAndTellsTheListenerTheFullRecord) {
  SegmentFileSize sizes(1, 1, 1);
  EXPECT_EQ(sizes.GetFileSizeRecord().logical_size_in_bytes(), 0);
  EXPECT_TRUE(sizes.GetFileSizeRecord().has_truncate_epoch());
  sizes.SetFileSizeRecord(SizeRecord(900, 7));
  FileSizeRecord heard;
  sizes.set_file_size_record_listener([&heard](const FileSizeRecord& record) { heard = record; });
  // Older than what is held, still taken: the file layer knows better.
  sizes.SetFileSizeRecord(SizeRecordWithAllocation(10, 1, 1, 5));
  EXPECT_EQ(sizes.GetFileSizeRecord().logical_size_in_bytes(), 10);
  EXPECT_TRUE(sizes.GetFileSizeRecord().allocated_size_record().empty());
  EXPECT_EQ(heard.allocated_size_record_size(), 1);

  EXPECT_FALSE(sizes.UpdateFileSizeRecordIfNewer(SizeRecord(5, 1)));
  EXPECT_TRUE(sizes.UpdateFileSizeRecordIfNewer(SizeRecord(11, 1)));
  heard.Clear();
  sizes.NotifyFileSizeRecordListener();
  EXPECT_EQ(heard.logical_size_in_bytes(), 11);
}

TEST(SegmentFileSizeDeathTest, OwnSlipsAreFatal) {
  SegmentFileSize sizes(2, 3, 1);
  FileSizeRecord two_entries = SizeRecordWithAllocation(1, 1, 0, 1);
  *two_entries.add_allocated_size_record() = two_entries.allocated_size_record(0);
  EXPECT_DEATH(sizes.AbsorbStripeAllocatedBytesIntoSegment(0, two_entries),
               "Assertion has failed update.allocated_size_record_size\\(\\) == 1");
  EXPECT_DEATH(sizes.AbsorbCodingStripeRecord(1, SizeRecord(1, 1)), "Assertion has failed stripe_no >= data_blocks_");
  EXPECT_DEATH(SegmentFileSize(1, 1, 0), "Assertion has failed replication_factor_ >= 1");
}

}  // namespace
}  // namespace velmora
