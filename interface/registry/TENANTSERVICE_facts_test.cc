// Descriptor facts of our declaration of the registry's tenant service: five
// procedures whose requests and responses carry no fields (the client holds a
// stub of the service but never calls it), numbered from 2.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::tenantservice_facts {
namespace {

using ::testing::IsEmpty;

// Pins the names, message types and procedure ids of the tenant service and checks them against
// registry/TENANTSERVICE.proto. Each of the five procedures has its own request and response, so
// ten messages are listed, and the service entry joins them by full name. The test hands the
// returned value to CheckSchemaFacts and expects nothing back.
FileFacts TenantServiceFacts() {
  // A message entry with a name alone leaves its field list empty, which is how a message without
  // fields is written here. A procedure entry runs name, request, response, id. The ids are
  // written out because they do not follow from the position: deleteTenant comes first in the list
  // but has id 2, and streamTenantEvents comes fifth with id 6.
  return {
      .name = "registry/TENANTSERVICE.proto",
      .package = "velmora.registry",
      .imports = {"pbrpc/PBRPC.proto"},
      .messages =
          {
              {"velmora.registry.DeleteTenantRequest"},
              {"velmora.registry.DeleteTenantResponse"},
              {"velmora.registry.GetTenantsRequest"},
              {"velmora.registry.GetTenantsResponse"},
              {"velmora.registry.ResolveTenantNameRequest"},
              {"velmora.registry.ResolveTenantNameResponse"},
              {"velmora.registry.SetTenantRequest"},
              {"velmora.registry.SetTenantResponse"},
              {"velmora.registry.StreamTenantEventsRequest"},
              {"velmora.registry.StreamTenantEventsResponse"},
          },
      .services =
          {
              {"velmora.registry.TenantService",
               80001,
               {
                   {"deleteTenant", "velmora.registry.DeleteTenantRequest",
                    "velmora.registry.DeleteTenantResponse", 2},
                   {"getTenants", "velmora.registry.GetTenantsRequest",
                    "velmora.registry.GetTenantsResponse", 3},
                   {"resolveTenantName", "velmora.registry.ResolveTenantNameRequest",
                    "velmora.registry.ResolveTenantNameResponse", 4},
                   {"setTenant", "velmora.registry.SetTenantRequest",
                    "velmora.registry.SetTenantResponse", 5},
                   {"streamTenantEvents", "velmora.registry.StreamTenantEventsRequest",
                    "velmora.registry.StreamTenantEventsResponse", 6},
               }},
          },
      .marks = kImplicitDefaults,
  };
}

TEST(TenantServiceSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(TenantServiceFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::tenantservice_facts
