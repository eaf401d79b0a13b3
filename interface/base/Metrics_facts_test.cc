// Descriptor facts of the metric sample schema: how a metric is described and
// how its current values are reported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::metrics_facts {
namespace {

using ::testing::IsEmpty;

// Numbers 5 and 6 of ValueSample and 3, 5, 6 and 7 of ValueType are unused:
// the exact field and value lists keep them free.
const FileFacts kMetricsFacts = {
    .name = "base/Metrics.proto",
    .package = "velmora.metrics",
    .imports = {},
    .messages =
        {
            {"velmora.metrics.MetricDescription",
             {
                 {1, "name", kOptional, "string", ""},
                 {2, "OBSOLETE_metric_description", kOptional, "string", "", kDeprecated},
                 {3, "value_type", kOptional, "velmora.metrics.MetricDescription.ValueType",
                  "COUNTER"},
                 {4, "unit", kOptional, "velmora.metrics.MetricDescription.Unit", "NO_UNIT"},
             }},
            {"velmora.metrics.TimeSeries",
             {
                 {1, "interval_ms", kOptional, "int32", "0"},
                 {2, "value", kRepeated, "double"},
             }},
            {"velmora.metrics.CounterMap",
             {
                 {6, "entry_label_definition", kRepeated, "int64"},
                 {5, "entry", kRepeated, "velmora.metrics.CounterMap.Entry"},
                 {3, "sample_sum", kOptional, "int64", "0"},
                 {4, "sample_count", kOptional, "int64", "0"},
             },
             kFieldsInDeclaredOrder},
            {"velmora.metrics.CounterMap.Entry",
             {
                 {3, "label", kOptional, "int64", "0"},
                 {2, "count", kOptional, "int64", "0"},
             },
             kFieldsInDeclaredOrder},
            {"velmora.metrics.ValueSample",
             {
                 {1, "qualifier", kRepeated, "string"},
                 {2, "timestamp_millis", kOptional, "int64", "0"},
                 {3, "double_value", kOptional, "double", "0"},
                 {4, "text_value", kOptional, "string", ""},
                 {7, "time_series", kOptional, "velmora.metrics.TimeSeries"},
                 {8, "counter_map", kOptional, "velmora.metrics.CounterMap"},
             }},
            {"velmora.metrics.MetricStream",
             {
                 {1, "name", kOptional, "string", ""},
                 {2, "sample", kRepeated, "velmora.metrics.ValueSample"},
                 {3, "is_fully_qualified", kOptional, "bool", "false"},
             }},
            {"velmora.metrics.MetricStreamList",
             {{1, "stream", kRepeated, "velmora.metrics.MetricStream"}}},
            {"velmora.metrics.MetricDescriptionList",
             {{1, "description", kRepeated, "velmora.metrics.MetricDescription"}}},
        },
    .enums =
        {
            {"velmora.metrics.MetricDescription.ValueType",
             {{"COUNTER", 1}, {"GAUGE", 2}, {"STRING", 4}, {"COUNTER_MAP", 9}, {"TIME_SERIES", 8}},
             kDeclared},
            {"velmora.metrics.MetricDescription.Unit",
             {
                 {"NO_UNIT", 0},
                 {"BYTES", 1},
                 {"SECONDS", 2},
                 {"MILLISECONDS", 3},
                 {"MICROSECONDS", 4},
                 {"NANOSECONDS", 5},
             }},
        },
    .marks = kImplicitDefaults,
};

// Holds the table above against the schema. Rows marked kFieldsInDeclaredOrder are not sorted by
// number: CounterMap lists 6, 5, 3, 4 and its Entry lists 3 before 2, so a new field goes where
// the schema declares it. The same care applies to ValueType, where COUNTER_MAP (9) stands before
// TIME_SERIES (8). A default written in a row is what an unset field reads as; for value_type that
// is COUNTER, the first declared value, whose number is 1 and not 0. Repeated and message-typed
// fields carry no default column.
TEST(MetricsSchemaFacts, MatchTheSchema) {
  // The check returns its findings as a container, so an empty result means agreement, and on
  // failure gmock prints the elements that were left in it. A deliberate schema change therefore
  // has to be made in the table in the same step. Only descriptor facts are compared here; how the
  // messages look as bytes is the business of the wire tests for the same schema, which need their
  // own update when a number or type changes.
  EXPECT_THAT(CheckSchemaFacts(kMetricsFacts), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::metrics_facts
