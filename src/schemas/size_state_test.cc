/*
 * Checks the order of size states, the test for replacing cached attributes, and the conversions
 * to and from the file-size record. State builds inputs in which epoch and size can each be
 * missing, which matters because ordering reads a missing field as 0 while the cache test refuses
 * it. The conversion to a record is compared as serialized bytes, and the way back field by field,
 * including whether each field is present.
 */
#include "schemas/size_state.h"

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/GlobalTypes.pb.h"
#include "schemas/size_state-inl.h"
#include "testing/FileSizeRecordTest.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::schemas {
namespace {

using pbrpc::OSDWriteResponse;
using testing_support::Bytes;
using testing_support::Hex;

// The epoch comes first, matching its weight in the comparison: State(5, 10) is newer than
// State(4, 1000).
OSDWriteResponse State(std::optional<int64_t> epoch, std::optional<int64_t> size) {
  OSDWriteResponse state;
  if (epoch) state.set_truncate_epoch(*epoch);
  if (size) state.set_size_in_bytes(*size);
  return state;
}

TEST(SizeStateTest, OrderedByEpochThenSize) {
  struct Case {
    const char* what;
    OSDWriteResponse a;
    OSDWriteResponse b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"larger epoch wins over size", State(5, 10), State(4, 1000), std::strong_ordering::greater},
      {"equal epochs: larger size", State(4, 1000), State(4, 10), std::strong_ordering::greater},
      {"same state", State(4, 10), State(4, 10), std::strong_ordering::equal},
      {"smaller epoch", State(3, 1 << 30), State(4, 0), std::strong_ordering::less},
      {"unset fields read as 0", State(std::nullopt, std::nullopt), State(0, 0),
       std::strong_ordering::equal},
      {"unset epoch below epoch 1", State(std::nullopt, 100), State(1, 0),
       std::strong_ordering::less},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CompareSizeStates(c.a, c.b), c.order);
    // Comparing 0 with the expected order reverses it: greater becomes less, and equal stays
    // equal. Swapping the arguments must do the same.
    EXPECT_EQ(CompareSizeStates(c.b, c.a), 0 <=> (c.order <=> 0));
    // Equal states must not count as newer in this function, unlike in SizeStateAppliesTo, which
    // accepts an equal state.
    EXPECT_EQ(IsNewerSizeState(c.a, c.b), c.order == std::strong_ordering::greater);
  }
}

TEST(SizeStateTest, AppliesToCachedAttributesOnlyWhenNotOlder) {
  struct Case {
    const char* what;
    OSDWriteResponse state;
    bool applies;  // to cached size 100 under epoch 4
  };
  // The boundary is size 100 under epoch 4: 100 applies and 99 does not. The last two rows are
  // refused for the missing field alone, even though epoch 9 is above the cached 4.
  const Case cases[] = {
      {"newer epoch, smaller size", State(5, 1), true},
      {"same epoch, larger size", State(4, 200), true},
      {"same epoch, same size", State(4, 100), true},
      {"same epoch, smaller size", State(4, 99), false},
      {"older epoch, larger size", State(3, 1 << 20), false},
      {"size without epoch", State(std::nullopt, 1 << 20), false},
      {"epoch without size", State(9, std::nullopt), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SizeStateAppliesTo(c.state, /*cached_size=*/100, /*cached_truncate_epoch=*/4),
              c.applies)
        << c.what;
  }
}

TEST(SizeStateTest, ConvertsToTheFileSizeRecord) {
  struct Case {
    const char* what;
    void (*fill)(OSDWriteResponse*);
    std::string record;
  };
  const Case cases[] = {
      {"nothing", [](OSDWriteResponse*) {}, ""},
      {"size and epoch",
       [](OSDWriteResponse* s) {
         s->set_size_in_bytes(10);
         // An epoch of 0 that was set is still present and must be written, unlike one left unset.
         s->set_truncate_epoch(0);
       },
       Bytes({0x08, 0x0A, 0x10, 0x00})},
      {"allocated without class: one HDD record, both present",
       [](OSDWriteResponse* s) {
         s->set_truncate_epoch(2);
         // No device class is set here, yet the allocated record must carry one explicitly, namely
         // HDD.
         s->set_allocated_size_in_bytes(4096);
       },
       Bytes({0x10, 0x02, 0x2A, 0x05, 0x08, 0x00, 0x10, 0x80, 0x20})},
      {"allocated on SSD, zero bytes",
       [](OSDWriteResponse* s) {
         // Zero allocated bytes still make a record, because presence decides. The way back keeps
         // only a positive sum, so this zero would not survive a round trip.
         s->set_allocated_size_in_bytes(0);
         s->set_device_class(pbrpc::SSD);
       },
       Bytes({0x2A, 0x04, 0x08, 0x01, 0x10, 0x00})},
      {"class without allocated bytes is dropped",
       [](OSDWriteResponse* s) { s->set_device_class(pbrpc::NVME); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OSDWriteResponse state;
    c.fill(&state);
    sizetest::FileSizeRecord record;
    SizeStateToFileSizeRecord(state, &record);
    std::string bytes;
    // Comparing serialized bytes covers presence as well as values: a field set by mistake adds
    // bytes even when it holds its default.
    ASSERT_TRUE(record.SerializeToString(&bytes));
    EXPECT_EQ(Hex(bytes), Hex(c.record));
  }
}

TEST(SizeStateTest, ConvertsFromTheFileSizeRecord) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    std::optional<int64_t> size;
    std::optional<int64_t> epoch;
    std::vector<int64_t> allocated;
    std::optional<int64_t> allocated_sum;
  };
  // The sum is formed in 128 bits and clamped only at the end. Adding 10 to kMax passes the int64
  // range, and -20 brings it back to kMax - 10; clamping at each step would give kMax - 20. The
  // pair 100 and -300 sums to -200, which is not positive, so the field stays unset.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, {}, std::nullopt},
      {"size and epoch, no records", 10, 3, {}, std::nullopt},
      {"records are summed", std::nullopt, std::nullopt, {100, 200}, 300},
      {"a zero sum stays unset", 5, std::nullopt, {0, 0}, std::nullopt},
      {"a negative sum stays unset", std::nullopt, 1, {100, -300}, std::nullopt},
      {"a sum beyond int64 is held at its largest value", std::nullopt, std::nullopt,
       {kMax, kMax, 1}, kMax},
      {"an intermediate overflow that cancels out", std::nullopt, std::nullopt,
       {kMax, 10, -20}, kMax - 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sizetest::FileSizeRecord record;
    if (c.size) record.set_logical_size_in_bytes(*c.size);
    if (c.epoch) record.set_truncate_epoch(*c.epoch);
    for (int64_t bytes : c.allocated) {
      sizetest::AllocatedSizeRecord* allocated = record.add_allocated_size_record();
      // Each record names a class so that the last check means something: the sum runs over all
      // records, and no class is carried into the state.
      allocated->set_device_class(pbrpc::SSD);
      allocated->set_allocated_size_in_bytes(bytes);
    }
    OSDWriteResponse state;
    FileSizeRecordToSizeState(record, &state);
    EXPECT_EQ(state.has_size_in_bytes(), c.size.has_value());
    // An unset field reads as 0, so the value alone cannot tell it from a stored 0; the presence
    // check beside it does.
    EXPECT_EQ(state.size_in_bytes(), c.size.value_or(0));
    EXPECT_EQ(state.has_truncate_epoch(), c.epoch.has_value());
    EXPECT_EQ(state.truncate_epoch(), c.epoch.value_or(0));
    EXPECT_EQ(state.has_allocated_size_in_bytes(), c.allocated_sum.has_value());
    EXPECT_EQ(state.allocated_size_in_bytes(), c.allocated_sum.value_or(0));
    EXPECT_FALSE(state.has_device_class());
  }
}

}  // namespace
}  // namespace velmora::schemas
