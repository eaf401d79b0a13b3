/*
 * Checks the export's text, mostly byte for byte. Most tests build a FixedMetric with chosen
 * samples, notes and timestamps and run it through Convert, which passes the global qualifiers
 * itself, so neither the registry's qualifiers nor the clock affects the expected strings. The
 * page tests use real metric objects, which must stay alive until the page has been fetched. The
 * last one writes the page to a temporary file and lets an external parser script judge it.
 */
#include "metrics/prometheus_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/Metrics.pb.h"
#include "base/exec.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_note_filter.h"
#include "metrics/metric_registry.h"
#include "metrics/string_metrics.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "util/logging.h"

namespace velmora {
namespace {

using testing::HasSubstr;

// A metric whose samples and notes the test sets, so that the export's text
// can be checked to the byte.
class FixedMetric : public Metric {
 public:
  FixedMetric(const std::string& name, const std::string& description, int32_t type, int32_t unit)
      : Metric(name, description, type, unit, {}) {}

  // The sample belongs to stream_. Repeated message fields keep their elements in place as they
  // grow, so the pointer stays usable after further samples are added.
  metrics::ValueSample* AddSample(int64_t timestamp_ms) {
    metrics::ValueSample* sample = stream_.add_sample();
    sample->set_timestamp_millis(timestamp_ms);
    return sample;
  }
  void AddNote(int level, const std::string& text) { notes_.push_back(MetricNote{level, text}); }

  // MergeFrom appends copies, so samples already in the caller's stream remain and one metric can
  // be converted several times.
  void GetData(metrics::MetricStream* stream) const override {
    stream->mutable_sample()->MergeFrom(stream_.sample());
  }
  std::vector<MetricNote> EvaluateNotes() const override { return notes_; }

 private:
  metrics::MetricStream stream_;
  std::vector<MetricNote> notes_;
};

std::string Convert(const Metric& metric, const std::vector<std::string>& global = {}) {
  std::ostringstream out;
  ConvertMetric(metric, global, &out);
  return out.str();
}

TEST(PrometheusExportTest, GaugeWithAndWithoutGlobalQualifiers) {
  FixedMetric gauge("/time/coarse_clock", "Time uses a coarse clock for ms and s time requests.",
                    kMetricValueTypeGauge, kMetricUnitNone);
  gauge.AddSample(1700000000123)->set_double_value(1);
  const std::string header =
      "# UNIT velmora_time_coarse_clock none\n"
      "# HELP velmora_time_coarse_clock Time uses a coarse clock for ms and s time requests.\n"
      "# TYPE velmora_time_coarse_clock gauge\n";
  EXPECT_EQ(Convert(gauge), header + "velmora_time_coarse_clock 1.000000 1700000000123\n\n");
  // Dashes turn into underscores in the keys only: the value "Ab3-x" keeps its dash.
  EXPECT_EQ(Convert(gauge, {"client-uuid=Ab3-x", "hostname=node7", "service-uuid=s1"}),
            header +
                "velmora_time_coarse_clock {client_uuid=\"Ab3-x\",hostname=\"node7\","
                "service_uuid=\"s1\"} 1.000000 1700000000123\n\n");
  {
    // ConvertMetric reads the tunable on each call, so the same gauge object now comes out under
    // its legacy name.
    testing_support::ScopedTunable legacy("prometheus-legacy-metrics", "true");
    EXPECT_EQ(Convert(gauge),
              "# UNIT time:coarse_clock none\n"
              "# HELP time:coarse_clock Time uses a coarse clock for ms and s time requests.\n"
              "# TYPE time:coarse_clock gauge\n"
              "time:coarse_clock 1.000000 1700000000123\n\n");
  }
}

TEST(PrometheusExportTest, CounterSamplesWithQualifiersAndNotes) {
  FixedMetric counter("/rpc/errors", "Errors.", kMetricValueTypeCounter, kMetricUnitNone);
  // Levels are printed as words, here 4 as Warning and 3 as Error, and the notes keep the order in
  // which they were added.
  counter.AddNote(4, "too many current value: 12");
  counter.AddNote(3, "far too many");
  metrics::ValueSample* sample = counter.AddSample(5);
  sample->set_double_value(12.5);
  // Kept: key=value, and a text without '=' as the value of "key"; dropped:
  // an empty text and one with two '='.
  for (const char* qualifier : {"rpc-target=osd1:32640", "bare", "", "a=b=c", "code="}) {
    sample->add_qualifier(qualifier);
  }
  // This sample has no qualifiers of its own and so shows the global label alone, without anything
  // left over from the sample before. The export passes a negative counter value through
  // unchanged.
  counter.AddSample(6)->set_double_value(-3);
  EXPECT_EQ(Convert(counter, {"hostname=h"}),
            "# NOTE velmora_rpc_errors Warning too many current value: 12\n"
            "# NOTE velmora_rpc_errors Error far too many\n"
            "# UNIT velmora_rpc_errors none\n"
            "# HELP velmora_rpc_errors Errors.\n"
            "# TYPE velmora_rpc_errors counter\n"
            "velmora_rpc_errors {hostname=\"h\",rpc_target=\"osd1:32640\",key=\"bare\",code=\"\"} "
            "12.500000 5\n\n"
            "velmora_rpc_errors {hostname=\"h\"} -3.000000 6\n\n");
}

TEST(PrometheusExportTest, LabelValuesAndHelpAreEscaped) {
  // Holds all three kinds of line break: CR LF, a lone CR and a lone LF each become one "\n". The
  // quotes around "two" stay bare in help text, while the single backslash is doubled.
  FixedMetric gauge("/users/active", "Line one\r\nline \"two\"\rthree\\four\n",
                    kMetricValueTypeGauge, kMetricUnitBytes);
  // No value is set, so the field's default of 0 is exported as 0.000000.
  gauge.AddSample(1)->add_qualifier("user=a\"b\\c\nd\r\ne");
  EXPECT_EQ(Convert(gauge),
            "# UNIT velmora_users_active_bytes bytes\n"
            "# HELP velmora_users_active_bytes Line one\\nline \"two\"\\nthree\\\\four\\n\n"
            "# TYPE velmora_users_active_bytes gauge\n"
            "velmora_users_active_bytes {user=\"a\\\"b\\\\c\\nd\\ne\"} 0.000000 1\n\n");
  // The input holds a backslash followed by the letter n, which is not a line break: its backslash
  // is doubled so that the two characters survive. The CR after it does become "\n", as does the
  // closing CR LF.
  EXPECT_EQ(EscapePrometheusLabelValue("q\"b\\n\rx\r\n"), "q\\\"b\\\\n\\nx\\n");
}

// File and process names reach keys, qualifiers and notes: bytes that are
// not UTF-8 become U+FFFD, so that one odd name never breaks the scrape.
TEST(PrometheusExportTest, BytesThatAreNotUtf8AreReplaced) {
  FixedMetric gauge("/files/open", "Open \xff files.", kMetricValueTypeGauge, kMetricUnitNone);
  // The first byte announces a two-byte character, but '(' cannot continue it. Only that byte is
  // replaced, and the parenthesis is kept.
  gauge.AddNote(3, "stuck in \xc3(");
  // A valid two-byte character stands directly before a stray byte: the first must survive
  // unchanged and only the second become U+FFFD.
  gauge.AddSample(1)->add_qualifier("file=caf\xc3\xa9\xe9.txt");
  EXPECT_EQ(Convert(gauge),
            "# NOTE velmora_files_open Error stuck in \xEF\xBF\xBD(\n"
            "# UNIT velmora_files_open none\n"
            "# HELP velmora_files_open Open \xEF\xBF\xBD files.\n"
            "# TYPE velmora_files_open gauge\n"
            "velmora_files_open {file=\"caf\xc3\xa9\xEF\xBF\xBD.txt\"} 0.000000 1\n\n");
}

TEST(PrometheusExportTest, StringMetricsAreComments) {
  FixedMetric text("/client/version", "Version.", kMetricValueTypeString, kMetricUnitNone);
  // The closing line feed must be escaped: written raw, it would end the comment line and leave
  // the rest to be read as a line of its own.
  text.AddSample(9)->set_text_value("1.2 \"beta\"\n");
  EXPECT_EQ(Convert(text, {"hostname=h"}),
            // No notes: the line of the notes is empty, so "# " stands twice.
            "# # # UNIT velmora_client_version none\n"
            "# # HELP velmora_client_version Version.\n"
            "# # TYPE velmora_client_version string\n"
            "# velmora_client_version {hostname=\"h\"} \"1.2 \\\"beta\\\"\\n\" 9\n\n");
  text.AddNote(6, "n1");
  text.AddNote(6, "n2");
  // Only the first note line gets the extra "# ".
  EXPECT_THAT(Convert(text), testing::StartsWith("# # NOTE velmora_client_version Info n1\n"
                                                 "# NOTE velmora_client_version Info n2\n"
                                                 "# # UNIT velmora_client_version none\n"));
}

TEST(PrometheusExportTest, HistogramsAreCumulative) {
  FixedMetric histogram("/rpc/latency", "Latency.", kMetricValueTypeCounterMap,
                        kMetricUnitNanoseconds);
  metrics::ValueSample* sample = histogram.AddSample(42);
  // Entries in any order: they are sorted by their lower bound.
  for (auto [label, count] : {std::pair{100, 3}, std::pair{0, 1}, std::pair{10, 2}}) {
    metrics::CounterMap::Entry* entry = sample->mutable_counter_map()->add_entry();
    entry->set_label(label);
    entry->set_count(count);
  }
  // Sum and count are set by hand because the export copies them and does not work them out from
  // the entries.
  sample->mutable_counter_map()->set_sample_sum(377);
  sample->mutable_counter_map()->set_sample_count(6);
  // Sorted, the entries are 0, 10 and 100 with counts 1, 2 and 3, so the running totals are 1, 3
  // and 6. Each line's "le" is the next entry's lower bound. Two empty lines follow, one from
  // WritePrometheusHistogram and one from ConvertMetric.
  const std::string expected_lines =
      "velmora_rpc_latency_nanos_bucket{le=\"10\"} 1 42\n"
      "velmora_rpc_latency_nanos_bucket{le=\"100\"} 3 42\n"
      "velmora_rpc_latency_nanos_bucket{le=\"+Inf\"} 6 42\n"
      "velmora_rpc_latency_nanos_sum 377 42\n"
      "velmora_rpc_latency_nanos_count 6 42\n"
      "\n\n";
  EXPECT_EQ(Convert(histogram),
            "# UNIT velmora_rpc_latency_nanos nanoseconds\n"
            "# HELP velmora_rpc_latency_nanos Latency.\n"
            "# TYPE velmora_rpc_latency_nanos histogram\n" +
                expected_lines);
  EXPECT_THAT(Convert(histogram, {"hostname=h"}),
              HasSubstr("velmora_rpc_latency_nanos_bucket{hostname=\"h\",le=\"10\"} 1 42\n"));
  EXPECT_THAT(Convert(histogram, {"hostname=h"}),
              HasSubstr("velmora_rpc_latency_nanos_sum{hostname=\"h\"} 377 42\n"));
  EXPECT_EQ(FormatBucketLabels("", "5"), "{le=\"5\"}");
  EXPECT_EQ(FormatBucketLabels("a=\"b\"", "+Inf"), "{a=\"b\",le=\"+Inf\"}");

  // No counter map at all: only the sum and count lines.
  FixedMetric empty("/rpc/empty", "E.", kMetricValueTypeCounterMap, kMetricUnitNone);
  // Reading an unset message field gives its default instance, so the sum and count come out as 0.
  empty.AddSample(1);
  EXPECT_THAT(Convert(empty), testing::EndsWith("# TYPE velmora_rpc_empty histogram\n"
                                                "velmora_rpc_empty_sum 0 1\n"
                                                "velmora_rpc_empty_count 0 1\n\n\n"));
}

TEST(PrometheusExportTest, CumulativeOverflowStaysAtTheLargestCount) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  metrics::ValueSample sample;
  sample.set_timestamp_millis(7);
  // The first total, kMax - 1, still fits. Adding 5 would pass the limit, so the total is set to
  // kMax with a warning. The count of 0 adds nothing, and the final 1 no longer fits either, which
  // gives the second warning. The sum and count are left unset and therefore print as 0.
  for (auto [label, count] :
       {std::pair<int64_t, int64_t>{0, kMax - 1}, {10, 5}, {20, 0}, {30, 1}}) {
    metrics::CounterMap::Entry* entry = sample.mutable_counter_map()->add_entry();
    entry->set_label(label);
    entry->set_count(count);
  }
  // Must exist before the conversion runs, as it has to catch the warnings logged there.
  ScopedLogCapture capture;
  std::ostringstream out;
  WritePrometheusHistogram(&out, "h", "", sample);
  const std::string max = std::to_string(kMax);
  EXPECT_EQ(out.str(),
            "h_bucket{le=\"10\"} " + std::to_string(kMax - 1) +
                " 7\n"
                "# h_bucket{le=\"20\"} WARNING: Metric cumulative count overflow. Value may be "
                "larger\n"
                "h_bucket{le=\"20\"} " +
                max +
                " 7\n"
                // An empty bucket after the overflow adds nothing and warns not.
                "h_bucket{le=\"30\"} " +
                max +
                " 7\n"
                "# h_bucket{le=\"+Inf\"} WARNING: Metric cumulative count overflow. Value may be "
                "larger\n"
                "h_bucket{le=\"+Inf\"} " +
                max + " 7\nh_sum 0 7\nh_count 0 7\n\n");
  EXPECT_EQ(capture.Count("Metric conversion warning. Comulative count to large. Falling back to "
                          "max int64. Metric: h Bucket: "),
            2);
}

TEST(PrometheusExportTest, NothingForMetricsWithoutSamplesOrOfOtherKinds) {
  FixedMetric never_set("/client/never", "Never.", kMetricValueTypeString, kMetricUnitNone);
  EXPECT_EQ(Convert(never_set), "");
  // This one does have a sample, so the empty output can only come from the filter on the type.
  FixedMetric series("/client/series", "Series.", kMetricValueTypeTimeSeries, kMetricUnitNone);
  series.AddSample(1)->set_double_value(1);
  EXPECT_EQ(Convert(series), "");
  StringSetMetric empty_set("/client/empty_set", "Empty.");
  EXPECT_EQ(Convert(empty_set), "");
}

TEST(PrometheusExportTest, NamesAndLabelNames) {
  struct Case {
    std::string source;
    int32_t unit;
    std::string idiomatic;
    std::string legacy;
  };
  // In "/a/b(c)" the closing parenthesis becomes '_' and the suffix brings another, hence the
  // double underscore in "velmora_a_b_c__bytes". The unit 17 matches no case and adds no suffix.
  // Legacy names ignore the unit, so "/x" gives "x" throughout.
  for (const Case& c : {
           Case{"/client/application_errors", kMetricUnitNone, "velmora_client_application_errors",
                "client:application_errors"},
           Case{"/a/b(c)", kMetricUnitBytes, "velmora_a_b_c__bytes", "a:b_c_"},
           Case{"/x", kMetricUnitSeconds, "velmora_x_seconds", "x"},
           Case{"/x", kMetricUnitMilliseconds, "velmora_x_millis", "x"},
           Case{"/x", kMetricUnitMicroseconds, "velmora_x_micros", "x"},
           Case{"/x", kMetricUnitNanoseconds, "velmora_x_nanos", "x"},
           Case{"/x", 17, "velmora_x", "x"},
           // Characters the text format does not allow in a name.
           Case{"/net/eth0.100 rx", kMetricUnitNone, "velmora_net_eth0_100_rx", "net:eth0_100_rx"},
           Case{"/9lives", kMetricUnitNone, "velmora_9lives", "_9lives"},
       }) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic(c.source, c.unit), c.idiomatic);
    EXPECT_EQ(ConvertToPrometheusMetricNameLegacy(c.source), c.legacy);
  }
  EXPECT_EQ(ConvertToPrometheusLabelName("client-uuid"), "client_uuid");
  EXPECT_EQ(ConvertToPrometheusLabelName("volume"), "volume");
}

TEST(PrometheusExportDeathTest, NamesThatOurCodeNeverMakesAreFatal) {
  EXPECT_DEATH(ConvertToPrometheusMetricNameLegacy("client/x"), "Invalid metric name: client/x");
  // The first character of an empty string reads as the null character, so the same check stops it
  // before substr could throw.
  EXPECT_DEATH(ConvertToPrometheusMetricNameIdiomatic("", kMetricUnitNone),
               "Invalid metric name: ");
  // The underscore is refused in the source key, although it is what a dash turns into.
  EXPECT_DEATH(ConvertToPrometheusLabelName("client_uuid"), "client_uuid");
}

TEST(PrometheusExportTest, PageServesTheExportAsTextForEverySubPath) {
  PrometheusMetricsExporterPage* page = PrometheusMetricsExporterPage::Get();
  EXPECT_EQ(page, PrometheusMetricsExporterPage::Get());
  EXPECT_EQ(page->GetUri(), "/prometheus");
  EXPECT_EQ(page->GetTitle(), "Prometheus");
  EXPECT_TRUE(page->IsHidden());
  for (const char* sub_path : {"", "/", "/json", "/x/y"}) {
    EXPECT_EQ(page->GetContentType(sub_path), StatusServerPage::kText);
  }
  GaugeMetric gauge("/test/page_gauge", "Gauge of the page test.");
  gauge.Set(3);
  // The page covers the whole registry, and its sample lines may carry global labels and the
  // current time, so the checks below look for pieces of the text instead of comparing all of it.
  const std::string text = page->GetText("/anything");
  EXPECT_THAT(text, HasSubstr("# TYPE velmora_test_page_gauge gauge\nvelmora_test_page_gauge "));
  EXPECT_THAT(text, HasSubstr(" 3.000000 "));
}

// The whole page, with every kind of metric and hostile texts in help,
// qualifiers and values, must be read by a Prometheus text-format parser.
TEST(PrometheusExportTest, WholePageParsesWithAPrometheusParser) {
  ScopedGlobalQualifiers qualifiers;
  MetricRegistry::Get().InsertStringPair("client-uuid", "Ab3dEf9h-aaaa-bbbb-cccc-dddddddddddd");
  MetricRegistry::Get().InsertStringPair("hostname", "node\"7\\\n.example.com");

  CounterMetric counter("/parse/counter", "A counter with \\ and \"quotes\"\r\nand lines.",
                        {new MetricUpperLimit(4, 1)});
  counter.IncrementBy(5);
  GaugeMetric gauge("/parse/gauge", "A gauge.", kMetricUnitBytes, {});
  gauge.Set(-7);
  StringMetric text("/parse/string", "A string.");
  text.Set("multi\nline \"text\" with \\ backslash");
  StringSetMetric set("/parse/set", "A set.");
  set.Insert("one");
  set.Insert("two");
  HistogramMetric histogram("/parse/histogram", "A histogram.", kMetricUnitNanoseconds,
                            {0, 10, 100, 1000});
  histogram.AddSample(5, 1);
  histogram.AddSample(50, 2);
  histogram.AddSample(5000, 3);
  // Counts of the largest int64 and then 5 push the running total past the limit, so the page also
  // holds the warning comment that is asserted below.
  HistogramMetric overflowing("/parse/overflowing", "Overflowing.", kMetricUnitNone, {0, 10});
  overflowing.AddSample(1, std::numeric_limits<int64_t>::max());
  overflowing.AddSample(20, 5);
  LatencyHistogramMetric latency("/parse/latency", "Latency.");
  latency.AddSample(123456, 1);
  DynamicQualifiedCounterMetric qualified("/parse/qualified", "Qualified.");
  // The value contains '=' and ',', which have a meaning inside qualifiers, as well as the quote,
  // line feed and backslash that label values must escape.
  qualified.IncrementBy(MakeQualifier("user", "eve\"=,\n\\"), 2);
  qualified.IncrementBy("rpc-target=osd1:32640,code=5", 1);
  qualified.IncrementBy(MakeQualifier("file", "bad\xff\xed\xa0\x80name"), 1);
  StringMetric odd_text("/parse/odd", "Not UTF-8: \xf5.");
  // The text breaks off inside a three-byte character, so the replacement is also exercised at the
  // very end of a string.
  odd_text.Set("cut \xe2\x82");
  // Written without an exponent, 1e300 gives a number of 301 digits before the decimal point,
  // which the parser has to accept. The callback sets no timestamp, so CallbackMetric::GetData
  // supplies one.
  CallbackMetric callback("/parse/callback", "Callback.", [] {
    metrics::ValueSample sample;
    sample.set_double_value(1e300);
    return sample;
  });

  const std::string page = PrometheusMetricsExporterPage::Get()->GetText("");
  // A page that lacked these metrics could parse just as well, so their presence is asserted
  // before the parser runs.
  ASSERT_THAT(page, HasSubstr("velmora_parse_histogram_nanos_bucket"));
  ASSERT_THAT(page, HasSubstr("WARNING: Metric cumulative count overflow"));

  // mkstemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/prometheus_page.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(path) << page;
  const ExecResult result =
      ExecAndGetOutput({VELMORA_SYSTEM_PYTHON, VELMORA_PROMETHEUS_TEXT_CHECK, path}, 60);
  // Removed before the result is checked, so a failed expectation leaves no file behind; the
  // failure message prints the page itself.
  std::filesystem::remove(path);
  EXPECT_EQ(result.status, 0) << result.output << result.error << "\n" << page;
  EXPECT_THAT(result.output, HasSubstr("ok: "));
}

}  // namespace
}  // namespace velmora
