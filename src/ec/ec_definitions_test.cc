// The erasure-coding operations' tunables and metrics as the program
// registers them: one table, in the order the program creates them, so that
// a definition that is renamed, moved or dropped shows here.
#include "ec/ec_definitions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/internal_options.h"
#include "metrics/metric_registry.h"
#include "tests/support/definition_rows.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Chooses which check a row gets and which type it expects. The float tunable and the latency
// histogram are handled by the default branches, so a new kind needs a case of its own or it is
// checked as one of those two.
enum class EcDefinitionKind {
  kBoolTunable,
  kInt32Tunable,
  kInt64Tunable,
  kFloatTunable,
  kCounter,
  kGauge,
  kQualifiedCounter,
  kHistogram,
  kLatencyHistogram,
};

// A tunable row has its key, default and help text; a metric row its name,
// help text, note filters and, for a histogram, its bucket bounds (empty: the
// default latency buckets).
struct EcDefinitionRow {
  // Used both for the lookup in the registry and as the trace text that names the failing row.
  const char* key;
  EcDefinitionKind kind;
  // Null for metrics. For tunables it is the default as DefaultToString renders it, so a true bool
  // is "1" and 1.0f is "1.000000".
  const char* default_text;
  const char* help;
  // Read for metrics alone; tunable rows leave it empty.
  std::vector<testing_support::UpperLimitNote> notes;
  // Has an initializer so that rows without bounds can leave it out. The plain histogram check is
  // its one reader.
  std::vector<int64_t> bounds = {};
};

// Has to stay above the table: objects in one source file are constructed in order, and the rows
// copy this list while the table is built.
const std::vector<testing_support::UpperLimitNote> kEcInfoAboveZero = {{kLogLevel_INFO, 0}};

// The test walks this table and not the registry, so a new definition is not compared with
// anything until it has a row here.
const EcDefinitionRow kEcDefinitions[] = {
    {"/client/erasure_coding/current_active_segment_leases", EcDefinitionKind::kGauge, nullptr,
     "Number of currently active ec segment leases", kEcInfoAboveZero},
    {"/client/erasure_coding/current_waiting_segment_lease", EcDefinitionKind::kGauge, nullptr,
     "Number of segments currently waiting to acquire lease", kEcInfoAboveZero},
    {"/client/erasure_coding/blocked_waiting_for_lease", EcDefinitionKind::kQualifiedCounter, nullptr,
     "Number of times a client had to wait for an EC lease", {}},
    {"/client/erasure_coding/lease_negotiation_rounds", EcDefinitionKind::kHistogram, nullptr,
     "Negotiation rounds required to acquire lease", {{kLogLevel_INFO, 5}, {kLogLevel_WARNING, 10}, {kLogLevel_ERROR, 20}},
     {1, 2, 3, 4, 5, 10, 25, 100}},
    {"/client/erasure_coding/lease_negotiation_time", EcDefinitionKind::kLatencyHistogram, nullptr,
     "Histogram of times required to acquire lease",
     {{kLogLevel_INFO, 500'000'000}, {kLogLevel_WARNING, 2'000'000'000}, {kLogLevel_ERROR, 10'000'000'000}}},
    {"/client/erasure_coding/fast_leases_acquired", EcDefinitionKind::kCounter, nullptr,
     "Acquired fast leases during file opening", {}},
    {"/client/erasure_coding/fast_leases_failed", EcDefinitionKind::kCounter, nullptr,
     "Failed fast leases during file opening", {{kLogLevel_INFO, 1}}},
    {"/client/erasure_coding/acquire_timeout_unlock_all", EcDefinitionKind::kCounter, nullptr,
     "Number of unlock all calls to restart acquire procedure.", {}},
    {"/client/erasure_coding/late_renewal", EcDefinitionKind::kCounter, nullptr,
     "Number of times an EC lease was renewed after it already timed out", {{kLogLevel_WARNING, 0}}},
    {"/client/erasure_coding/timed_out_lease_renewals", EcDefinitionKind::kCounter, nullptr,
     "Number of EC lease renewals which timed out", {{kLogLevel_WARNING, 0}}},
    {"ec.estimated_ec_state_round_trip_time_ms", EcDefinitionKind::kInt32Tunable, "250",
     "Estimated request round trip used as factor for lease negotiation.", {}},
    {"ec.lease_renewal_interval_ms", EcDefinitionKind::kInt32Tunable, "15000",
     "Milliseconds between two consecutive lease renewal calls.", {}},
    {"ec.throttle_after_num_attempts", EcDefinitionKind::kInt32Tunable, "10", "Throttle lease negotiation.", {}},
    {"ec.interactive_time_to_wait_s", EcDefinitionKind::kInt32Tunable, "15",
     "Seconds to wait in interactive mode before giving up", {}},
    {"ec.max_cancel_timeout_ms", EcDefinitionKind::kInt64Tunable, "1000",
     "If waiting for leases, wake up after this time and checkif operation is canceled.", {}},
    {"/client/erasure_coding/open_ungracefully_closed_stripe", EcDefinitionKind::kCounter, nullptr,
     "Number of times an ungracefully closed stripe was opened", {}},
    {"/client/erasure_coding/illegal_stripe_commit_id", EcDefinitionKind::kCounter, nullptr,
     "Number of times the client encountered an illegal stripe commit ID", {}},
    {"ec.throw_on_illegal_state_on_debug", EcDefinitionKind::kBoolTunable, "1", "", {}},
    {"ec-initial-retry-delay", EcDefinitionKind::kFloatTunable, "1.000000",
     "Initial delay in seconds to retry EC operations with exponential backoff", {}},
    {"/client/erasure_coding/waiting_for_devices", EcDefinitionKind::kGauge, nullptr,
     "Number of operations waiting for enough available devices", kEcInfoAboveZero},
    {"/client/erasure_coding/waited_for_devices", EcDefinitionKind::kCounter, nullptr,
     "Total number of retried operations which were waiting for enough available devices", kEcInfoAboveZero},
    {"/client/erasure_coding/commits_sent", EcDefinitionKind::kCounter, nullptr, "Sent out commit calls", {}},
    {"/client/erasure_coding/commits_failed", EcDefinitionKind::kCounter, nullptr, "Failed commit calls", {}},
};

// Decides which registry a row is looked up in. A tunable kind left out here would be searched for
// among the metrics and reported as missing.
bool IsEcTunable(EcDefinitionKind kind) {
  return kind == EcDefinitionKind::kBoolTunable || kind == EcDefinitionKind::kInt32Tunable ||
         kind == EcDefinitionKind::kInt64Tunable || kind == EcDefinitionKind::kFloatTunable;
}

// Compares the concrete type, the default and the help text. A failed ASSERT returns from this
// helper alone, so the caller's loop goes on to the next row.
void CheckEcTunable(const EcDefinitionRow& row) {
  GlobalConstantInterface* constant = testing_support::FindRegisteredTunable(row.key);
  // Has to be fatal to this helper, as the constant is dereferenced below.
  ASSERT_NE(constant, nullptr) << "no tunable " << row.key;
  switch (row.kind) {
    case EcDefinitionKind::kBoolTunable:
      EXPECT_NE(dynamic_cast<GlobalConstant<bool>*>(constant), nullptr);
      break;
    case EcDefinitionKind::kInt32Tunable:
      EXPECT_NE(dynamic_cast<GlobalConstant<int32_t>*>(constant), nullptr);
      break;
    case EcDefinitionKind::kInt64Tunable:
      EXPECT_NE(dynamic_cast<GlobalConstant<int64_t>*>(constant), nullptr);
      break;
    // Reached for kFloatTunable: IsEcTunable admits four kinds, and the other three have their own
    // cases.
    default:
      EXPECT_NE(dynamic_cast<GlobalConstant<float>*>(constant), nullptr);
      break;
  }
  EXPECT_EQ(constant->DefaultToString(), row.default_text);
  // The help text is read back from the internal options and not from the constant, which also
  // shows that the key exists there as an option. The optional keeps a missing option apart from a
  // text that differs.
  const std::optional<std::string> option_help = InternalOptionHelp(row.key);
  ASSERT_TRUE(option_help.has_value());
  EXPECT_EQ(*option_help, row.help);
}

// Finds the metric by name, then compares its concrete type, its description and its notes.
// Histograms have their bucket bounds compared as well.
void CheckEcMetric(const EcDefinitionRow& row) {
  // Held in a local because found is an iterator into it and is compared with its end.
  const auto metrics = MetricRegistry::Get().GetMetrics();
  const auto found = metrics.find(row.key);
  ASSERT_NE(found, metrics.end()) << "no metric " << row.key;
  Metric* metric = found->second;
  switch (row.kind) {
    case EcDefinitionKind::kCounter:
      EXPECT_NE(dynamic_cast<CounterMetric*>(metric), nullptr);
      break;
    case EcDefinitionKind::kGauge:
      EXPECT_NE(dynamic_cast<GaugeMetric*>(metric), nullptr);
      // A dynamic_cast also accepts derived classes, so the variant with stats has to be ruled out
      // separately.
      EXPECT_EQ(dynamic_cast<GaugeMetricWithStats*>(metric), nullptr);
      break;
    case EcDefinitionKind::kQualifiedCounter:
      EXPECT_NE(dynamic_cast<DynamicQualifiedCounterMetric*>(metric), nullptr);
      break;
    case EcDefinitionKind::kHistogram: {
      auto* histogram = dynamic_cast<HistogramMetric*>(metric);
      ASSERT_NE(histogram, nullptr);
      // Excludes the latency variant, which the cast to HistogramMetric above would let through if
      // it derives from that class.
      EXPECT_EQ(dynamic_cast<LatencyHistogramMetric*>(metric), nullptr);
      EXPECT_EQ(histogram->bounds(), row.bounds);
      EXPECT_EQ(histogram->unit(), kMetricUnitNone);
      break;
    }
    // Reached for kLatencyHistogram. The expected bounds come from the shared default function, so
    // the row's own bounds are not looked at.
    default: {
      auto* histogram = dynamic_cast<LatencyHistogramMetric*>(metric);
      ASSERT_NE(histogram, nullptr);
      EXPECT_EQ(histogram->bounds(), DefaultLatencyBucketsNs());
      break;
    }
  }
  EXPECT_EQ(metric->description(), row.help);
  testing_support::ExpectUpperLimitNotes(*metric, row.notes);
}

// Sends every row to the check for its kind, then reads two of the tunables through their declared
// objects. The row checks cover registered defaults, while Get covers the value that code using
// the header sees.
TEST(EcDefinitionsTest, EveryTunableAndMetricIsDefinedAsDocumented) {
  for (const EcDefinitionRow& row : kEcDefinitions) {
    // Adds the key to failure messages, which would otherwise point at the same helper lines for
    // every row.
    SCOPED_TRACE(row.key);
    if (IsEcTunable(row.kind)) {
      CheckEcTunable(row);
    } else {
      CheckEcMetric(row);
    }
  }
  EXPECT_TRUE(ec_definitions::throw_on_illegal_state_on_debug.Get());
  // Seconds, not milliseconds.
  EXPECT_FLOAT_EQ(ec_definitions::initial_retry_delay.Get(), 1.0f);
}

}  // namespace
}  // namespace velmora
