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

namespace velmora {
namespace {

enum class EcDefinitionKind { kBoolTunable, kCounter };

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
};

void CheckEcTunable(const EcDefinitionRow& row) {
  GlobalConstantInterface* constant = testing_support::FindRegisteredTunable(row.key);
  ASSERT_NE(constant, nullptr) << "no tunable " << row.key;
  EXPECT_NE(dynamic_cast<GlobalConstant<bool>*>(constant), nullptr);
  EXPECT_EQ(constant->DefaultToString(), row.default_text);
  const auto* option = GetInternalOptionsDescription().find_nothrow(row.key, false);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->description(), row.help);
}

void CheckEcMetric(const EcDefinitionRow& row) {
  const auto metrics = MetricRegistry::Get().GetMetrics();
  const auto found = metrics.find(row.key);
  ASSERT_NE(found, metrics.end()) << "no metric " << row.key;
  EXPECT_NE(dynamic_cast<CounterMetric*>(found->second), nullptr);
  EXPECT_EQ(found->second->description(), row.help);
  testing_support::ExpectUpperLimitNotes(*found->second, row.notes);
}

TEST(EcDefinitionsTest, EveryTunableAndMetricIsDefinedAsDocumented) {
  for (const EcDefinitionRow& row : kEcDefinitions) {
    SCOPED_TRACE(row.key);
    if (row.kind == EcDefinitionKind::kBoolTunable) {
      CheckEcTunable(row);
    } else {
      CheckEcMetric(row);
    }
  }
  EXPECT_TRUE(ec_definitions::throw_on_illegal_state_on_debug.Get());
}

}  // namespace
}  // namespace velmora
