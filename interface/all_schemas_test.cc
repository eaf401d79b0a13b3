// Every schema of the client in one binary: a clash of names between schema
// files, or a schema whose descriptor does not build, shows here at once.
// Schemas added later get a row in kSchemas (or, for a service declaration of
// our own, in kServiceOnlySchemas).

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "base/Metrics.pb.h"
#include "data/STORAGESERVICE.pb.h"
#include "foundation/RESOLVER.pb.h"
#include "foundation/RESOLVERSERVICE.pb.h"
#include "foundation/SERVICEPING.pb.h"
#include "interface/metadata/wire_cases.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "pbrpc/PBRPC.pb.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.pb.h"
#include "registry/AUTOMATION.pb.h"
#include "registry/CONFIGURATION.pb.h"
#include "registry/DIRDATAMODEL.pb.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/GLOBALCONFIGURATION.pb.h"
#include "registry/LABEL.pb.h"
#include "registry/QUOTADATAMODEL.pb.h"
#include "registry/REMOTECONFIGURATION.pb.h"
#include "registry/TENANTDATAMODEL.pb.h"
#include "registry/TENANTSERVICE.pb.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/USERDATAMODEL.pb.h"
#include "registry/USERMGMT.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"

namespace velmora {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::MessageFactory;

// One row per schema file.  The descriptor reference makes the linker keep
// the file's generated code, which registers the file when the binary starts.
struct Schema {
  const char* file;
  const FileDescriptor* (*descriptor)();
};

const Schema kSchemas[] = {
    {"pbrpc/PBRPC.proto",
     [] {
       // The file declares options only; taking an option's address keeps it.
       const void* volatile keep = &pbrpc::proc_id;
       (void)keep;
       return DescriptorPool::generated_pool()->FindFileByName("pbrpc/PBRPC.proto");
     }},
    {"pbrpc/RPC.proto", [] { return pbrpc::RPCHeader::descriptor()->file(); }},
    {"foundation/SERVICEPING.proto",
     [] { return pbrpc::ServicePingRequest::descriptor()->file(); }},
    {"registry/TIMESOURCE.proto", [] { return dir::GetGlobalTimeRequest::descriptor()->file(); }},
    {"foundation/RESOLVER.proto",
     [] { return resolver::ResolveTargetRequest::descriptor()->file(); }},
    {"pbrpc/VERBS.proto", [] { return pbrpc::QueuePairAddress::descriptor()->file(); }},
    {"base/Metrics.proto", [] { return metrics::MetricDescription::descriptor()->file(); }},
    {"monitoring/MetricsDataSink.proto", [] { return metrics::PushRequest::descriptor()->file(); }},
    {"JNI/JNI.proto", [] { return jni::JniEcError::descriptor()->file(); }},
    {"registry/USERDATAMODEL.proto",
     [] { return pbrpc::db::UserConfiguration::descriptor()->file(); }},
    {"registry/GLOBALCONFIGURATION.proto",
     [] { return pbrpc::db::SystemConfiguration::descriptor()->file(); }},
    {"metadata/GlobalTypes.proto", [] { return pbrpc::XAttr::descriptor()->file(); }},
    {"metadata/FILEDATAMODEL.proto", [] { return pbrpc::FileLayout::descriptor()->file(); }},
    {"metadata/MRCLOWLEVEL.proto", [] { return pbrpc::Stat::descriptor()->file(); }},
    {"metadata/MRCHIGHLEVEL.proto",
     [] { return pbrpc::UpdateFileSizeRequest::descriptor()->file(); }},
    {"registry/VOLUMECONFIGURATION.proto",
     [] { return pbrpc::VolumeConfiguration::descriptor()->file(); }},
    {"data/STORAGESERVICE.proto",
     [] { return ::osd::StorageServiceRequest::descriptor()->file(); }},
    {"registry/LABEL.proto", [] { return registry::Label::descriptor()->file(); }},
    {"registry/DIRVOLUMES.proto", [] { return dir::RegisteredVolume::descriptor()->file(); }},
    {"registry/DIRTYPES.proto", [] { return dir::DatabaseSequenceNumber::descriptor()->file(); }},
    {"registry/REMOTECONFIGURATION.proto",
     [] { return dir::RemoteClientConfiguration::descriptor()->file(); }},
    {"metadata/MRCDATAMODEL.proto",
     [] { return ::corvalstorage::mrc::db::FileMetadata::descriptor()->file(); }},
    {"metadata/MRCMANAGEMENT.proto", [] { return mrc::Volume::descriptor()->file(); }},
    {"registry/USERMGMT.proto", [] { return dir::WhoAmIRequest::descriptor()->file(); }},
    {"registry/QUOTADATAMODEL.proto", [] { return pbrpc::db::QuotaPool::descriptor()->file(); }},
    {"registry/TENANTDATAMODEL.proto",
     [] { return pbrpc::db::TenantDomainConfiguration::descriptor()->file(); }},
    {"registry/AUTOMATION.proto", [] { return pbrpc::db::RuleDescriptor::descriptor()->file(); }},
    {"registry/CONFIGURATION.proto", [] { return pbrpc::FeatureState::descriptor()->file(); }},
    {"registry/DIRDATAMODEL.proto", [] { return dir::db::StorageDevice::descriptor()->file(); }},
    {"registry/DIRREGISTRY.proto", [] { return dir::SetupServiceRequest::descriptor()->file(); }},
};

// Service declarations of our own for registry interfaces that the cluster's
// schemas leave undeclared.  They follow the same rules, but counts of the
// cluster's schemas leave them out.
const Schema kServiceOnlySchemas[] = {
    {"foundation/RESOLVERSERVICE.proto",
     [] {
       // No class is generated for a service; the descriptor table keeps it.
       const void* volatile keep = &descriptor_table_foundation_2fRESOLVERSERVICE_2eproto;
       (void)keep;
       return DescriptorPool::generated_pool()->FindFileByName("foundation/RESOLVERSERVICE.proto");
     }},
    {"registry/TENANTSERVICE.proto",
     [] { return registry::DeleteTenantRequest::descriptor()->file(); }},
};

std::vector<Schema> EverySchema() {
  std::vector<Schema> schemas(std::begin(kSchemas), std::end(kSchemas));
  schemas.insert(schemas.end(), std::begin(kServiceOnlySchemas), std::end(kServiceOnlySchemas));
  return schemas;
}

std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> messages;
  for (const Schema& schema : EverySchema()) {
    const std::vector<const Descriptor*> declared = schema_tests::MessagesOf(schema.descriptor());
    messages.insert(messages.end(), declared.begin(), declared.end());
  }
  return messages;
}

TEST(AllSchemasTest, EveryFileIsRegisteredUnderItsName) {
  for (const Schema& schema : EverySchema()) {
    const FileDescriptor* file = schema.descriptor();
    ASSERT_NE(file, nullptr) << schema.file;
    EXPECT_EQ(file->name(), schema.file);
    EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(schema.file), file);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2) << schema.file;
    EXPECT_FALSE(file->options().cc_generic_services()) << schema.file;
    EXPECT_TRUE(file->options().has_java_package()) << schema.file;
  }
}

// Loads every message once: its prototype comes from the generated factory,
// a fresh instance survives an empty round trip, and a message without
// required fields is initialised when empty.
TEST(AllSchemasTest, EveryMessageLoadsAndRoundTrips) {
  std::set<std::string> full_names;
  for (const Descriptor* descriptor : AllMessages()) {
    SCOPED_TRACE(descriptor->full_name());
    EXPECT_TRUE(full_names.insert(descriptor->full_name()).second);
    EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName(descriptor->full_name()),
              descriptor);
    if (descriptor->options().map_entry()) continue;
    const google::protobuf::Message* prototype =
        MessageFactory::generated_factory()->GetPrototype(descriptor);
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<google::protobuf::Message> message(prototype->New());
    EXPECT_EQ(message->GetDescriptor(), descriptor);

    bool has_required = false;
    for (int i = 0; i < descriptor->field_count(); ++i) {
      has_required |= descriptor->field(i)->is_required();
    }
    EXPECT_EQ(message->IsInitialized(), !has_required);
    std::string bytes;
    ASSERT_TRUE(message->SerializePartialToString(&bytes));
    EXPECT_EQ(bytes, "");
    EXPECT_TRUE(message->ParsePartialFromString(bytes));
  }
  EXPECT_FALSE(full_names.empty());
}

// Rules that hold across all service declarations: every service has an
// interface id of its own, every procedure a procedure id unique within its
// service; fifo and high_priority are never set, and raw data travels only
// with the storage service's read and write procedures.
TEST(AllSchemasTest, ServiceOptionsAcrossAllSchemas) {
  const std::set<std::string> data_in_allowed = {"StorageService.write"};
  const std::set<std::string> data_out_allowed = {"StorageService.read",
                                                  "StorageService.inconsistentRead"};
  std::map<uint32_t, std::string> services_by_interface;
  for (const Schema& schema : EverySchema()) {
    const FileDescriptor* file = schema.descriptor();
    for (int s = 0; s < file->service_count(); ++s) {
      const google::protobuf::ServiceDescriptor* service = file->service(s);
      SCOPED_TRACE(service->full_name());
      const uint32_t interface = service->options().GetExtension(pbrpc::interface_id);
      EXPECT_NE(interface, 0u);
      EXPECT_TRUE(services_by_interface.emplace(interface, service->full_name()).second)
          << "interface id " << interface << " also used by " << services_by_interface[interface];
      std::set<uint32_t> procedures;
      for (int m = 0; m < service->method_count(); ++m) {
        const google::protobuf::MethodDescriptor* method = service->method(m);
        const auto& options = method->options();
        const std::string name = service->name() + "." + method->name();
        SCOPED_TRACE(name);
        EXPECT_NE(options.GetExtension(pbrpc::proc_id), 0u);
        EXPECT_TRUE(procedures.insert(options.GetExtension(pbrpc::proc_id)).second);
        EXPECT_FALSE(options.GetExtension(pbrpc::fifo));
        EXPECT_FALSE(options.GetExtension(pbrpc::high_priority));
        EXPECT_EQ(options.GetExtension(pbrpc::data_in), data_in_allowed.contains(name));
        EXPECT_EQ(options.GetExtension(pbrpc::data_out), data_out_allowed.contains(name));
      }
    }
  }
  EXPECT_FALSE(services_by_interface.empty());
}

// The cluster's schemas declare fourteen services; with the two service-only
// files there are sixteen interfaces.
TEST(AllSchemasTest, ServiceCounts) {
  const auto count = [](const auto& schemas) {
    int services = 0;
    for (const Schema& schema : schemas) services += schema.descriptor()->service_count();
    return services;
  };
  EXPECT_EQ(count(kSchemas), 14);
  EXPECT_EQ(count(kServiceOnlySchemas), 2);
}

}  // namespace
}  // namespace velmora
