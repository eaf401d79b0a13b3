// Descriptor facts of the metrics sink schema: the push of metric samples to
// the registry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::metricsdatasink_facts {
namespace {

using ::testing::IsEmpty;

// Field rows give number, name, label and type, then the default as text. The three repeated
// fields of PushRequest and request_metric stop at the type, while next_push_in_seconds carries
// the default 0. The service row ties push to its request and response types.
const FileFacts kMetricsDataSinkFacts = {
    .name = "monitoring/MetricsDataSink.proto",
    .package = "velmora.metrics",
    .imports = {"pbrpc/PBRPC.proto", "base/Metrics.proto"},
    .messages =
        {
            {"velmora.metrics.PushRequest",
             {
                 {1, "qualifier", kRepeated, "string"},
                 {2, "description", kRepeated, "velmora.metrics.MetricDescription"},
                 {3, "stream", kRepeated, "velmora.metrics.MetricStream"},
             }},
            {"velmora.metrics.PushResponse",
             {
                 {1, "next_push_in_seconds", kOptional, "int64", "0"},
                 {2, "request_metric", kRepeated, "string"},
             }},
        },
    .services = {{"velmora.metrics.MetricsDataSinkService",
                  51001,
                  {{"push", "velmora.metrics.PushRequest", "velmora.metrics.PushResponse", 1}}}},
    .marks = kImplicitDefaults,
};

TEST(MetricsDataSinkSchemaFacts, MatchTheSchema) {
  // IsEmpty accepts only a container without elements, and gmock prints the contents on a
  // mismatch, so a failing run shows what CheckSchemaFacts returned.
  EXPECT_THAT(CheckSchemaFacts(kMetricsDataSinkFacts), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::metricsdatasink_facts
