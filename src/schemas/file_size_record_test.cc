/*
 * Checks the conversions between a size state and a file-size record in both directions, and the
 * one from a file's attributes. Records are compared as serialized bytes, states field by field,
 * so that an absent field and an explicit 0 count as different results. Several tests start from a
 * filled output to show that each conversion replaces it and does not merge into it.
 */
#include "schemas/file_size_record.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::schemas {
namespace {

using pbrpc::DeviceClass;
using pbrpc::OSDWriteResponse;
using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
using testing_support::Bytes;
using testing_support::Hex;

// The ceiling at which ToSizeState holds a larger sum.
constexpr int64_t kRecordMax = std::numeric_limits<int64_t>::max();

// EXPECT_TRUE is used because the ASSERT macros return void and do not compile in a function that
// returns a string.
std::string Serialized(const google::protobuf::Message& message) {
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return bytes;
}

// An empty optional means the field is absent, which differs from 0. Designated initializers must
// name the members in the order declared here.
struct State {
  std::optional<int64_t> size;
  std::optional<int64_t> epoch;
  std::optional<int64_t> allocated;
  std::optional<DeviceClass> device_class;
};

// A protobuf setter marks its field present even for 0, so {.epoch = 0} gives a state that has an
// epoch.
OSDWriteResponse MakeState(const State& s) {
  OSDWriteResponse state;
  if (s.size) state.set_size_in_bytes(*s.size);
  if (s.epoch) state.set_truncate_epoch(*s.epoch);
  if (s.allocated) state.set_allocated_size_in_bytes(*s.allocated);
  if (s.device_class) state.set_device_class(*s.device_class);
  return state;
}

// The record is compared by its wire bytes, worked out by hand: they show
// presence (an explicit HDD is written as 08 00) as well as values.
TEST(FileSizeRecordTest, SizeStateToRecord) {
  struct Case {
    const char* what;
    State state;
    std::string record;
  };
  // Each field is a tag byte, field number times 8 plus wire type, then its value: 0x08 and 0x10
  // are varint fields 1 and 2, and 0x2A is field 5 with a length. Varints carry seven bits a byte,
  // lowest first, with the high bit set on all but the last. So 300 is 44 + 2 * 128, written AC
  // 02, and 4096 is 32 * 128, written 80 20, which makes that nested record five bytes long.
  const Case cases[] = {
      {"nothing present", {}, ""},
      {"size and epoch", {.size = 300, .epoch = 2}, Bytes({0x08, 0xAC, 0x02, 0x10, 0x02})},
      {"epoch alone", {.epoch = 0}, Bytes({0x10, 0x00})},
      {"allocated without a device class is HDD, written",
       {.allocated = 4096},
       Bytes({0x2A, 0x05, 0x08, 0x00, 0x10, 0x80, 0x20})},
      {"allocated on NVMe",
       {.size = 1, .epoch = 1, .allocated = 1, .device_class = pbrpc::NVME},
       Bytes({0x08, 0x01, 0x10, 0x01, 0x2A, 0x04, 0x08, 0x02, 0x10, 0x01})},
      {"allocated 0 still makes a record",
       {.allocated = 0},
       Bytes({0x2A, 0x04, 0x08, 0x00, 0x10, 0x00})},
      {"device class without allocated bytes makes none", {.device_class = pbrpc::SSD}, ""},
      {"negative size, ten-byte varint",
       {.size = -1},
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSizeRecord record;
    ToFileSizeRecord(MakeState(c.state), &record);
    EXPECT_EQ(Hex(Serialized(record)), Hex(c.record));
  }
}

// A reused record keeps nothing of an earlier file.
TEST(FileSizeRecordTest, FromAFilesAttributes) {
  pbrpc::Stat stat;
  stat.mutable_posix_attrs()->set_size(5000);
  stat.mutable_system_attrs()->set_truncate_epoch(3);
  FileSizeRecord record;
  record.add_allocated_size_record()->set_allocated_size_in_bytes(1);  // replaced
  FileSizeRecordFromStat(stat, &record);
  // 5000 is 8 + 39 * 128, hence 88 27. The entry added above would follow as a 0x2A field if it
  // had survived.
  EXPECT_EQ(Hex(Serialized(record)), Hex(Bytes({0x08, 0x88, 0x27, 0x10, 0x03})));
  // Attributes without size or epoch state both as 0.
  FileSizeRecordFromStat(pbrpc::Stat(), &record);
  // Unlike ToFileSizeRecord, this conversion sets both fields without asking whether the source
  // has them. The record still held 5000 and 3 from the call above.
  EXPECT_EQ(Hex(Serialized(record)), Hex(Bytes({0x08, 0x00, 0x10, 0x00})));
}

TEST(FileSizeRecordTest, ConversionsReplaceTheirOutput) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(99);
  record.add_allocated_size_record()->set_allocated_size_in_bytes(5);
  // Only the epoch is in the input, so nothing overwrites the old size and entry; they go only
  // because the record is cleared first.
  ToFileSizeRecord(MakeState({.epoch = 7}), &record);
  EXPECT_FALSE(record.has_logical_size_in_bytes());
  EXPECT_EQ(record.allocated_size_record_size(), 0);
  EXPECT_EQ(record.truncate_epoch(), 7);

  OSDWriteResponse state = MakeState({.size = 1, .allocated = 2, .device_class = pbrpc::SSD});
  ToSizeState(FileSizeRecord(), &state);
  // An empty serialization proves that no field is present, the device class included.
  EXPECT_EQ(Serialized(state), "");
}

TEST(FileSizeRecordTest, RecordToSizeState) {
  struct Case {
    const char* what;
    std::optional<int64_t> size;
    std::optional<int64_t> epoch;
    std::vector<int64_t> allocated;          // one record each, all on SSD
    std::optional<int64_t> state_allocated;  // nullopt: absent
  };
  // The sum has to be exact before it is limited. Wrapped to 64 bits, {kRecordMax, kRecordMax, 1}
  // would come out as -1 and be left out as negative. Limited after each addition, {kRecordMax, 1,
  // -2} would give kRecordMax - 2 and not kRecordMax - 1.
  const Case cases[] = {
      {"no records", 10, 1, {}, std::nullopt},
      {"records are summed", 10, 1, {100, 200}, 300},
      {"a sum of 0 stays absent", std::nullopt, std::nullopt, {0, 0}, std::nullopt},
      {"a negative sum stays absent", std::nullopt, 3, {-100, 50}, std::nullopt},
      {"negative entries count", std::nullopt, std::nullopt, {-100, 150}, 50},
      {"sum beyond int64 is held at the maximum",
       std::nullopt,
       std::nullopt,
       {kRecordMax, kRecordMax, 1},
       kRecordMax},
      {"overflow on the way does not matter", 1, 1, {kRecordMax, 1, -2}, kRecordMax - 1},
      {"largest single entry", std::nullopt, std::nullopt, {kRecordMax}, kRecordMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSizeRecord record;
    if (c.size) record.set_logical_size_in_bytes(*c.size);
    if (c.epoch) record.set_truncate_epoch(*c.epoch);
    for (int64_t bytes : c.allocated) {
      pbrpc::AllocatedSizeRecord* entry = record.add_allocated_size_record();
      // Every entry names a device class, so its absence from the state below shows that it is
      // dropped, not merely missing from the input.
      entry->set_device_class(pbrpc::SSD);
      entry->set_allocated_size_in_bytes(bytes);
      entry->set_physical_size_in_bytes(1);  // never counted
    }
    OSDWriteResponse state;
    ToSizeState(record, &state);
    EXPECT_EQ(state.has_size_in_bytes(), c.size.has_value());
    // The getter returns 0 for an absent field, so only the has_ check beside it tells absent from
    // 0.
    EXPECT_EQ(state.size_in_bytes(), c.size.value_or(0));
    EXPECT_EQ(state.has_truncate_epoch(), c.epoch.has_value());
    EXPECT_EQ(state.truncate_epoch(), c.epoch.value_or(0));
    EXPECT_EQ(state.has_allocated_size_in_bytes(), c.state_allocated.has_value());
    EXPECT_EQ(state.allocated_size_in_bytes(), c.state_allocated.value_or(0));
    EXPECT_FALSE(state.has_device_class());
  }
}

// A state converted to a record and back keeps size, epoch and allocation;
// only the device class is not carried back.
TEST(FileSizeRecordTest, RoundTripKeepsTheSizeState) {
  // The three numbers differ, so a value that landed in the wrong field would be noticed.
  const OSDWriteResponse state =
      MakeState({.size = 1 << 20, .epoch = 4, .allocated = 1 << 21, .device_class = pbrpc::NVME});
  FileSizeRecord record;
  ToFileSizeRecord(state, &record);
  OSDWriteResponse back;
  ToSizeState(record, &back);
  EXPECT_EQ(back.size_in_bytes(), 1 << 20);
  EXPECT_EQ(back.truncate_epoch(), 4);
  EXPECT_EQ(back.allocated_size_in_bytes(), 1 << 21);
  EXPECT_FALSE(back.has_device_class());
}

}  // namespace
}  // namespace velmora::schemas
