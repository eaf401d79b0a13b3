// The erasure-coding operations' tunables and metrics as the program
// registers them: one table, so that a definition that is renamed, moved or
// dropped shows here.  Later definitions of the layer join the table in the
// order the program creates them.
#include "ec/ec_definitions.h"

#include <boost/program_options.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/internal_options.h"
#include "metrics/metric_registry.h"
#include "tests/support/definition_rows.h"
#include "util/logging.h"

namespace velmora {
namespace {

enum class EcDefinitionKind { kBoolTunable, kFloatTunable, kCounter, kGauge };

// A tunable row has its key, default and help text; a metric row its name,
// help text and note filters.
struct EcDefinitionRow {
  const char* key;
  EcDefinitionKind kind;
  const char* default_text;
  const char* help;
  std::vector<testing_support::UpperLimitNote> notes;
};

const EcDefinitionRow kEcDefinitions[] = {
    {"/client/erasure_coding/open_ungracefully_closed_stripe", EcDefinitionKind::kCounter, nullptr,
     "Number of times an ungracefully closed stripe was opened", {}},
    {"/client/erasure_coding/illegal_stripe_commit_id", EcDefinitionKind::kCounter, nullptr,
     "Number of times the client encountered an illegal stripe commit ID", {}},
    {"ec.throw_on_illegal_state_on_debug", EcDefinitionKind::kBoolTunable, "1", "", {}},
    {"ec-initial-retry-delay", EcDefinitionKind::kFloatTunable, "1.000000",
     "Initial delay in seconds to retry EC operations with exponential backoff", {}},
    {"/client/erasure_coding/waiting_for_devices", EcDefinitionKind::kGauge, nullptr,
     "Number of operations waiting for enough available devices", {{kLogLevel_INFO, 0}}},
    {"/client/erasure_coding/waited_for_devices", EcDefinitionKind::kCounter, nullptr,
     "Total number of retried operations which were waiting for enough available devices", {{kLogLevel_INFO, 0}}},
};

void CheckEcTunable(const EcDefinitionRow& row) {
  GlobalConstantInterface* constant = testing_support::FindRegisteredTunable(row.key);
  ASSERT_NE(constant, nullptr) << "no tunable " << row.key;
  if (row.kind == EcDefinitionKind::kBoolTunable) {
    EXPECT_NE(dynamic_cast<GlobalConstant<bool>*>(constant), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<GlobalConstant<float>*>(constant), nullptr);
  }
  EXPECT_EQ(constant->DefaultToString(), row.default_text);
  const auto* option = GetInternalOptionsDescription().find_nothrow(row.key, false);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->description(), row.help);
}

void CheckEcMetric(const EcDefinitionRow& row) {
  const auto metrics = MetricRegistry::Get().GetMetrics();
  const auto found = metrics.find(row.key);
  ASSERT_NE(found, metrics.end()) << "no metric " << row.key;
  if (row.kind == EcDefinitionKind::kCounter) {
    EXPECT_NE(dynamic_cast<CounterMetric*>(found->second), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<GaugeMetric*>(found->second), nullptr);
    EXPECT_EQ(dynamic_cast<GaugeMetricWithStats*>(found->second), nullptr);
  }
  EXPECT_EQ(found->second->description(), row.help);
  testing_support::ExpectUpperLimitNotes(*found->second, row.notes);
}

TEST(EcDefinitionsTest, EveryTunableAndMetricIsDefinedAsDocumented) {
  for (const EcDefinitionRow& row : kEcDefinitions) {
    SCOPED_TRACE(row.key);
    if (row.kind == EcDefinitionKind::kBoolTunable || row.kind == EcDefinitionKind::kFloatTunable) {
      CheckEcTunable(row);
    } else {
      CheckEcMetric(row);
    }
  }
  EXPECT_TRUE(ec_definitions::throw_on_illegal_state_on_debug.Get());
}

}  // namespace
}  // namespace velmora
