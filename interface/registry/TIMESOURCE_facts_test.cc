// Descriptor facts of the time source schema: the registry's global clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::timesource_facts {
namespace {

using ::testing::IsEmpty;

// Expects one service with a single procedure, getGlobalTime, which takes an empty request and
// answers with an int64 count of milliseconds. The facts are a namespace-scope constant, built
// once before the test body runs, and the test passes them to CheckSchemaFacts and expects an
// empty result.
const FileFacts kTimeSourceFacts = {
    .name = "registry/TIMESOURCE.proto",
    .package = "velmora.dir",
    .imports = {"pbrpc/PBRPC.proto"},
    .messages =
        {
            {"velmora.dir.GetGlobalTimeRequest", {}},
            {"velmora.dir.GetGlobalTimeResponse",
             {{1, "time_in_milliseconds", kOptional, "int64", "0"}}},
        },
    .services = {{"velmora.dir.TimeSource",
                  11001,
                  {{"getGlobalTime", "velmora.dir.GetGlobalTimeRequest",
                    "velmora.dir.GetGlobalTimeResponse", 1}}}},
    .marks = kImplicitDefaults,
};

TEST(TimeSourceSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(kTimeSourceFacts), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::timesource_facts
