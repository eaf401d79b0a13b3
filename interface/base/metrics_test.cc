/*
 * Fixes the wire format of the metric messages by comparing serialized bytes with hand-written
 * ones, then parses bytes back to check presence and defaults. A tag byte is the field number
 * times eight plus the wire type, so 0x18 is field 3 as a varint. The tests share no state.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "interface/metadata/wire_cases.h"
#include "tests/support/wire_bytes.h"

namespace velmora::metrics {
namespace {

using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;

// Proto2 tracks presence, so a unit set to NO_UNIT is still written, as 0x20 0x00.
TEST(MetricsSchemaTest, DescriptionCarriesPresentZeroUnit) {
  MetricDescription description;
  description.set_name("/m");
  description.set_value_type(MetricDescription::COUNTER);
  description.set_unit(MetricDescription::NO_UNIT);
  EXPECT_EQ(Hex(Serialized(description)),
            Hex(Bytes({0x0A, 0x02, '/', 'm', 0x18, 0x01, 0x20, 0x00})));

  // Unset enums read as their first declared value, which for value_type is COUNTER with number 1.
  const MetricDescription empty;
  EXPECT_EQ(empty.value_type(), MetricDescription::COUNTER);
  EXPECT_EQ(empty.unit(), MetricDescription::NO_UNIT);
}

TEST(MetricsSchemaTest, UndeclaredValueTypeStaysUnsetAndIsKept) {
  // Field 3 with value 3, a number ValueType does not declare.
  const std::string bytes = Bytes({0x18, 0x03});
  MetricDescription description;
  ASSERT_TRUE(description.ParseFromString(bytes));
  EXPECT_FALSE(description.has_value_type());
  EXPECT_EQ(description.value_type(), MetricDescription::COUNTER);
  EXPECT_EQ(Hex(Serialized(description)), Hex(bytes));

  // The second parse clears the message, dropping the unknown 3 before 9 is read.
  ASSERT_TRUE(description.ParseFromString(Bytes({0x18, 0x09})));
  EXPECT_EQ(description.value_type(), MetricDescription::COUNTER_MAP);
}

TEST(MetricsSchemaTest, CounterMapGoldenBytesUnpackedInNumberOrder) {
  CounterMap map;
  map.add_entry_label_definition(0);
  map.add_entry_label_definition(10);
  CounterMap::Entry* first = map.add_entry();
  first->set_label(0);
  first->set_count(2);
  CounterMap::Entry* second = map.add_entry();
  second->set_label(10);
  second->set_count(0);
  map.set_sample_sum(5);
  map.set_sample_count(2);
  // Output follows field numbers, not declaration or setter order: the sums (3, 4) come before the
  // entries (5) and labels (6), and inside an entry count (2) comes before label (3).
  EXPECT_EQ(Hex(Serialized(map)),
            Hex(Bytes({0x18, 0x05,                                // sample_sum
                       0x20, 0x02,                                // sample_count
                       0x2A, 0x04, 0x10, 0x02, 0x18, 0x00,        // entry {count 2, label 0}
                       0x2A, 0x04, 0x10, 0x00, 0x18, 0x0A,        // entry {count 0, label 10}
                       0x30, 0x00, 0x30, 0x0A})));                // labels, one tag each
}

TEST(MetricsSchemaTest, RepeatedNumbersAreWrittenUnpackedAndReadEitherWay) {
  TimeSeries series;
  series.set_interval_ms(1000);
  series.add_value(1.0);
  series.add_value(-2.0);
  // 1000 becomes E8 07, low seven bits first (104 + 7 * 128); doubles are eight little-endian
  // bytes.
  EXPECT_EQ(Hex(Serialized(series)),
            Hex(Bytes({0x08, 0xE8, 0x07,                                         // interval
                       0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,     // 1.0
                       0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0})));  // -2.0

  // A packed list from another writer parses all the same.
  CounterMap map;
  // 0x32 is field 6 as a length-delimited run: two bytes holding 1 and 2.
  ASSERT_TRUE(map.ParseFromString(Bytes({0x32, 0x02, 0x01, 0x02})));
  ASSERT_EQ(map.entry_label_definition_size(), 2);
  EXPECT_EQ(map.entry_label_definition(1), 2);
  // Writing goes back to one tag for each element, so the bytes differ from those read.
  EXPECT_EQ(Hex(Serialized(map)), Hex(Bytes({0x30, 0x01, 0x30, 0x02})));
}

TEST(MetricsSchemaTest, SamplesKeepPresenceOfZeroAndEmptyValues) {
  MetricStream stream;
  stream.set_name("/s");
  stream.set_is_fully_qualified(false);
  ValueSample* sample = stream.add_sample();
  sample->add_qualifier("a=b");
  sample->set_timestamp_millis(0);
  sample->set_text_value("");
  // The sample length 0x09 is 5 bytes of qualifier, 2 of timestamp and 2 of empty text.
  EXPECT_EQ(Hex(Serialized(stream)),
            Hex(Bytes({0x0A, 0x02, '/', 's',                    // name
                       0x12, 0x09, 0x0A, 0x03, 'a', '=', 'b',   // sample { qualifier
                       0x10, 0x00, 0x22, 0x00,                  //   timestamp 0, text "" }
                       0x18, 0x00})));                          // is_fully_qualified false

  // Setting zero or empty counts as present after a round trip; a field never set stays absent.
  MetricStream read;
  ASSERT_TRUE(read.ParseFromString(Serialized(stream)));
  EXPECT_TRUE(read.has_is_fully_qualified());
  EXPECT_TRUE(read.sample(0).has_text_value());
  EXPECT_FALSE(read.sample(0).has_double_value());
  EXPECT_FALSE(read.sample(0).has_counter_map());
}

}  // namespace
}  // namespace velmora::metrics
