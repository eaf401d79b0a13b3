// The tunables, feature flags and metrics of the inode numbering and the
// volume list as the program registers them: one table, so that a
// definition that is renamed, moved or dropped shows here.
#include <boost/program_options.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/feature_flag.h"
#include "base/internal_options.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_registry.h"
#include "tests/support/definition_rows.h"
#include "util/logging.h"

namespace velmora {
namespace {

enum class VolumeDefinitionKind { kIntTunable, kFeature, kCounter };

// A tunable row has its key, default and help text; a feature its name and
// default; a metric its name, help text and note filters.
struct VolumeDefinitionRow {
  const char* key;
  VolumeDefinitionKind kind;
  const char* default_text;
  const char* help;
  std::vector<testing_support::UpperLimitNote> notes;
};

const VolumeDefinitionRow kVolumeDefinitions[] = {
    // The inode numbering.
    {"/lowlevel/address_translation/address_shortage", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times the multi-volume address translator translated an address near the end of "
     "an address space.",
     {{kLogLevel_WARNING, 0}}},
    {"/lowlevel/address_translation/translation_error", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times the multi-volume address translator failed to translate an address which "
     "was lying out of address space.",
     {{kLogLevel_ERROR, 0}}},
    // The volume list.
    {"/client/volume_list/times_polled", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times the client polled the volume list instead of use a streaming RPC", {}},
    {"streaming_volume_list", VolumeDefinitionKind::kFeature, "1", nullptr, {}},
    {"volume_list_ttl_s", VolumeDefinitionKind::kIntTunable, "10",
     "TTL of the list of volumes presented in the multi-volume root", {}},
    {"volume_rpc_priority", VolumeDefinitionKind::kIntTunable, "-1",
     "RPC priority to list volumes and retrieve statvfs data", {}},
};

TEST(VolumeDefinitionsTest, EveryTunableFlagAndMetricIsDefinedAsDocumented) {
  const auto metrics = MetricRegistry::Get().GetMetrics();
  for (const VolumeDefinitionRow& row : kVolumeDefinitions) {
    SCOPED_TRACE(row.key);
    switch (row.kind) {
      case VolumeDefinitionKind::kIntTunable: {
        GlobalConstantInterface* constant = testing_support::FindRegisteredTunable(row.key);
        ASSERT_NE(constant, nullptr);
        EXPECT_NE(dynamic_cast<GlobalConstant<int32_t>*>(constant), nullptr);
        EXPECT_EQ(constant->DefaultToString(), row.default_text);
        const auto* option = GetInternalOptionsDescription().find_nothrow(row.key, false);
        ASSERT_NE(option, nullptr);
        EXPECT_EQ(option->description(), row.help);
        break;
      }
      case VolumeDefinitionKind::kFeature: {
        const FeatureFlag* flag = FindFeatureFlag(row.key);
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(flag->IsEnabled(), std::string(row.default_text) == "1");
        break;
      }
      case VolumeDefinitionKind::kCounter: {
        const auto found = metrics.find(row.key);
        ASSERT_NE(found, metrics.end());
        EXPECT_NE(dynamic_cast<CounterMetric*>(found->second), nullptr);
        EXPECT_EQ(found->second->description(), row.help);
        testing_support::ExpectUpperLimitNotes(*found->second, row.notes);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace velmora
