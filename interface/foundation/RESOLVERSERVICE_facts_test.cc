// Descriptor facts of our declaration of the registry's resolver service: no
// messages of its own, only the service over the resolver schema's messages,
// so that its client stub is generated like every other one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::resolverservice_facts {
namespace {

using ::testing::IsEmpty;

FileFacts ResolverServiceFacts() {
  return {
      .name = "foundation/RESOLVERSERVICE.proto",
      .package = "velmora.resolver",
      .imports = {"pbrpc/PBRPC.proto", "foundation/RESOLVER.proto"},
      .services =
          {
              {"velmora.resolver.TargetResolver",
               12001,
               {
                   {"resolveTarget", "velmora.resolver.ResolveTargetRequest",
                    "velmora.resolver.ResolveTargetResponse", 1},
                   {"resolveTargetBatch", "velmora.resolver.ResolveTargetBatchRequest",
                    "velmora.resolver.ResolveTargetBatchResponse", 2},
               }},
          },
      .marks = kImplicitDefaults,
  };
}

TEST(ResolverServiceSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(ResolverServiceFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::resolverservice_facts
