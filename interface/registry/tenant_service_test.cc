// The tenant service's declaration: interface 80001, five procedures (none
// with id 1), each with a request and a response without fields that keep
// whatever a peer sends in them.

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "pbrpc/PBRPC.pb.h"
#include "registry/TENANTSERVICE.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::registry {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

// Reaches the service through the file descriptor of one generated message, then walks its methods
// and their message types by reflection.
TEST(TenantServiceSchemaTest, FiveProceduresWithFieldlessMessages) {
  const google::protobuf::ServiceDescriptor* service =
      DeleteTenantRequest::descriptor()->file()->FindServiceByName("TenantService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "velmora.registry.TenantService");
  EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id), 80001u);
  EXPECT_EQ(service->file()->name(), "registry/TENANTSERVICE.proto");
  // Five procedures with a request and a response each make 10 messages, so a stray type would
  // show here.
  EXPECT_EQ(service->file()->message_type_count(), 10);
  EXPECT_EQ(service->file()->enum_type_count(), 0);

  struct Procedure {
    const char* name;
    uint32_t id;
  };
  const Procedure procedures[] = {
      {"deleteTenant", 2}, {"getTenants", 3},         {"resolveTenantName", 4},
      {"setTenant", 5},    {"streamTenantEvents", 6},
  };
  // A mismatch must stop the test, because the loop indexes procedures by the service's own count.
  ASSERT_EQ(service->method_count(), 5);
  // Three fields in three wire types: the varint 1 under number 1, the string "ok" under 2 and
  // four fixed bytes under 3 (0x1D is 3 * 8 + 5).
  const std::string added = Bytes({0x08, 0x01, 0x12, 0x02, 'o', 'k', 0x1D, 0x01, 0x02, 0x03, 0x04});
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    SCOPED_TRACE(method->name());
    EXPECT_EQ(method->name(), procedures[i].name);
    EXPECT_EQ(method->options().GetExtension(pbrpc::proc_id), procedures[i].id);
    std::string type = method->name();
    // deleteTenant becomes DeleteTenant, the stem of both type names. The arithmetic relies on the
    // first letter being a lower-case a to z.
    type[0] = static_cast<char>(type[0] - 'a' + 'A');
    EXPECT_EQ(method->input_type()->name(), type + "Request");
    EXPECT_EQ(method->output_type()->name(), type + "Response");

    for (const google::protobuf::Descriptor* descriptor :
         {method->input_type(), method->output_type()}) {
      EXPECT_EQ(descriptor->field_count(), 0);
      std::unique_ptr<google::protobuf::Message> message(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
      std::string bytes;
      ASSERT_TRUE(message->SerializeToString(&bytes));
      EXPECT_EQ(bytes, "");
      // None of these numbers is declared, so the bytes pass through the unknown fields and must
      // come back unchanged and in order.
      ASSERT_TRUE(message->ParseFromString(added));
      ASSERT_TRUE(message->SerializeToString(&bytes));
      EXPECT_EQ(Hex(bytes), Hex(added));
    }
  }
}

}  // namespace
}  // namespace velmora::registry
