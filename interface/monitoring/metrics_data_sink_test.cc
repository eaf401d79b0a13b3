/*
 * Pins the wire format of the metric push messages against literal bytes. One test builds a
 * request through the generated setters and compares its serialised form with hand-written bytes.
 * The other feeds bytes to a response and reads the fields back, reusing one object, which works
 * because ParseFromString clears it first.
 */
#include <string>

#include <gtest/gtest.h>

#include "monitoring/MetricsDataSink.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::metrics {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

TEST(MetricsDataSinkSchemaTest, PushRequestGoldenBytes) {
  PushRequest request;
  request.add_qualifier("a=b");
  MetricDescription* description = request.add_description();
  description->set_name("/m");
  description->set_value_type(MetricDescription::GAUGE);
  description->set_unit(MetricDescription::NO_UNIT);
  MetricStream* stream = request.add_stream();
  stream->set_name("/m");
  stream->set_is_fully_qualified(false);
  stream->add_sample()->set_double_value(1.0);

  // Lengths count the bytes nested below them: 0x11 is 17, made of 4 for the name, 11 for the
  // sample and 2 for the flag. Fields set to 0 or false are still written, hence 0x20 0x00 and
  // 0x18 0x00.
  const std::string expected = Bytes({
      0x0A, 0x03, 'a', '=', 'b',                             // qualifier
      0x12, 0x08, 0x0A, 0x02, '/', 'm', 0x18, 0x02, 0x20, 0x00,  // description
      0x1A, 0x11, 0x0A, 0x02, '/', 'm',                      // stream { name
      0x12, 0x09, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // sample
      0x18, 0x00});                                          // is_fully_qualified }
  std::string written;
  ASSERT_TRUE(request.SerializeToString(&written));
  EXPECT_EQ(Hex(written), Hex(expected));
}

TEST(MetricsDataSinkSchemaTest, PushResponse) {
  PushResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_FALSE(response.has_next_push_in_seconds());
  EXPECT_EQ(response.request_metric_size(), 0);

  // 60 s, and a name sent twice: the schema keeps both.
  ASSERT_TRUE(response.ParseFromString(
      Bytes({0x08, 0x3C, 0x12, 0x02, '/', 'a', 0x12, 0x02, '/', 'a'})));
  EXPECT_EQ(response.next_push_in_seconds(), 60);
  ASSERT_EQ(response.request_metric_size(), 2);
  EXPECT_EQ(response.request_metric(1), "/a");

  // A negative interval arrives as sent; the pusher decides what to do.
  ASSERT_TRUE(response.ParseFromString(
      Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
  // As an int64 varint, -1 takes ten bytes, nine 0xFF and a final 0x01.
  EXPECT_EQ(response.next_push_in_seconds(), -1);
}

}  // namespace
}  // namespace velmora::metrics
