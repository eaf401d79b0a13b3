// The resolver's service declaration: interface 12001 with its two
// procedures, carrying the resolver's own messages and adding none.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "foundation/RESOLVER.pb.h"
#include "foundation/RESOLVERSERVICE.pb.h"
#include "pbrpc/PBRPC.pb.h"

namespace velmora::resolver {
namespace {

TEST(ResolverServiceSchemaTest, TwoProceduresOverTheResolversMessages) {
  // No class is generated for a service: the descriptor table keeps the
  // file's generated code, which registers it.
  const void* volatile keep = &descriptor_table_foundation_2fRESOLVERSERVICE_2eproto;
  (void)keep;
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          "velmora.resolver.TargetResolver");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "velmora.resolver.TargetResolver");
  EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id), 12001u);

  const google::protobuf::FileDescriptor* file = service->file();
  EXPECT_EQ(file->name(), "foundation/RESOLVERSERVICE.proto");
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 1);

  struct Procedure {
    const char* name;
    uint32_t id;
    const google::protobuf::Descriptor* request;
    const google::protobuf::Descriptor* response;
  };
  const Procedure procedures[] = {
      {"resolveTarget", 1, ResolveTargetRequest::descriptor(), ResolveTargetResponse::descriptor()},
      {"resolveTargetBatch", 2, ResolveTargetBatchRequest::descriptor(),
       ResolveTargetBatchResponse::descriptor()},
  };
  ASSERT_EQ(service->method_count(), 2);
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    SCOPED_TRACE(method->name());
    EXPECT_EQ(method->name(), procedures[i].name);
    EXPECT_EQ(method->options().GetExtension(pbrpc::proc_id), procedures[i].id);
    EXPECT_EQ(method->input_type(), procedures[i].request);
    EXPECT_EQ(method->output_type(), procedures[i].response);
    EXPECT_FALSE(method->options().GetExtension(pbrpc::data_in));
    EXPECT_FALSE(method->options().GetExtension(pbrpc::data_out));
  }

  // The resolver's own schema still declares no service.
  EXPECT_EQ(ResolveTargetRequest::descriptor()->file()->service_count(), 0);
}

}  // namespace
}  // namespace velmora::resolver
