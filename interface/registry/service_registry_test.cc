// The service registry's declaration and the messages of the client's
// registration road: setting up (and what the registry pushes back),
// registering addresses, deleting, and the listing of services with its own
// numbering of service types.  The status-server token is a credential and
// is hidden when printed.

#include <cctype>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "pbrpc/PBRPC.pb.h"
#include "registry/DIRREGISTRY.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::dir {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using schema_tests::MessagesOf;
using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;
using testing_support::kMinusOne;

// 48 messages at the top and six nested, two enums, six imports in their
// order, one explicit default, five deprecated fields and the two
// status-server tokens marked secret.
TEST(ServiceRegistrySchemaTest, FileContents) {
  // Any message of the file would do here, since its descriptor leads back to the shared file
  // descriptor.
  const FileDescriptor* file = SetupServiceRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "registry/DIRREGISTRY.proto");
  EXPECT_EQ(file->package(), "velmora.dir");
  // message_type_count() sees only top-level messages, while this list also holds nested ones: 48
  // plus 6 gives 54. The loops below walk this list, so the fields and enums of nested messages
  // such as SetupServiceResponse.ServiceRevision are checked too.
  const std::vector<const Descriptor*> messages = MessagesOf(file);
  EXPECT_EQ(file->message_type_count(), 48);
  EXPECT_EQ(messages.size(), 54u);
  // An enum may be declared at file level or inside a message, so the total starts from the file's
  // own count and adds that of each message.
  int enums = file->enum_type_count();
  for (const Descriptor* message : messages) enums += message->enum_type_count();
  EXPECT_EQ(enums, 2);
  EXPECT_EQ(file->enum_type(0), DeviceHardwareType_descriptor());

  const char* const imports[] = {
      "pbrpc/PBRPC.proto",
      "registry/DIRTYPES.proto",
      "registry/DIRDATAMODEL.proto",
      "registry/GLOBALCONFIGURATION.proto",
      "registry/CONFIGURATION.proto",
      "registry/REMOTECONFIGURATION.proto",
  };
  // This has to be an ASSERT: the loop below runs to dependency_count() and indexes imports with
  // it, so a longer import list would read past the end of the array.
  ASSERT_EQ(file->dependency_count(), static_cast<int>(std::size(imports)));
  for (int i = 0; i < file->dependency_count(); ++i) {
    EXPECT_EQ(file->dependency(i)->name(), imports[i]);
  }

  // The three lists fill in the order of the message list and, within a message, in declaration
  // order. The comparisons below are therefore sensitive to order: moving a deprecated or secret
  // field changes the expected list as well.
  std::vector<std::string> with_default;
  std::vector<std::string> deprecated;
  std::vector<std::string> secret;
  for (const Descriptor* message : messages) {
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      EXPECT_FALSE(field->is_required()) << field->full_name();
      // Unpacked means that a repeated number or enum is written with a tag before each element,
      // which is the form ListingServices expects. Making a field packed would change its bytes.
      EXPECT_FALSE(field->is_packed()) << field->full_name();
      // This is true only for a default spelled out in the schema. An enum field that reads its
      // first value when unset, such as SetupServiceRequest.service_type, does not count and so is
      // not in the expected list.
      if (field->has_default_value()) with_default.push_back(field->full_name());
      if (field->options().deprecated()) deprecated.push_back(field->full_name());
      // The option marks fields whose values must not reach printed text. A new credential field
      // needs the option and an entry in the list below; StatusServerTokensAreHiddenWhenPrinted
      // checks the effect for the two tokens.
      if (field->options().GetExtension(pbrpc::is_secret)) secret.push_back(field->full_name());
    }
  }
  EXPECT_EQ(with_default, std::vector<std::string>{"velmora.dir.FailureDomainInfo.domain_type"});
  EXPECT_EQ(deprecated, (std::vector<std::string>{
                            "velmora.dir.SetupServiceResponse.OBSOLETE_service_uuid",
                            "velmora.dir.DynamicStorageDeviceInfo.capacityBytes",
                            "velmora.dir.StorageDeviceState.OBSOLETE_failure_domain",
                            "velmora.dir.ServiceDescription.OBSOLETE_failure_domains",
                            "velmora.dir.AssignDeviceIdRequest.OBSOLETE_device_id",
                        }));
  EXPECT_EQ(secret, (std::vector<std::string>{
                        "velmora.dir.RegisterServiceRequest.status_server_token",
                        "velmora.dir.ServiceDescription.status_server_token",
                    }));
}

// Interface 13001, twenty procedures in declaration order with the wire's
// ids; each takes <Procedure>Request and answers <Procedure>Response.
TEST(ServiceRegistrySchemaTest, ProcedureTable) {
  // The lookup takes the bare service name without the package, and gives null if there is no such
  // service, so the ASSERT must come before the first use of the pointer.
  const auto* service =
      SetupServiceRequest::descriptor()->file()->FindServiceByName("DirectoryServiceRegistry");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id), 13001u);
  struct Procedure {
    const char* name;
    uint32_t id;
  };
  // Rows are matched to methods by position, not by name or id. The ids do not follow declaration
  // order (deleteService is second but has id 19) and leave gaps: 4 to 10, 12 and 26 are not used.
  // A new procedure needs its row at the place where it is declared.
  const Procedure procedures[] = {
      {"setupService", 1},        {"deleteService", 19},
      {"registerService", 2},     {"deregisterService", 29},
      {"getServices", 3},         {"registerLocation", 11},
      {"deregisterLocation", 17}, {"deregisterAllLocations", 18},
      {"getStorageDevices", 13},  {"updateDevice", 14},
      {"listDevices", 15},        {"assignDeviceId", 16},
      {"getDeviceStats", 20},     {"getAuditLog", 21},
      {"resetAuditDatabase", 22}, {"getLatestEvent", 23},
      {"streamDeviceState", 24},  {"getDeviceMountStates", 25},
      {"getDeviceTags", 27},      {"streamDevicesForPlacement", 28},
  };
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(procedures)));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(method->name());
    EXPECT_EQ(method->name(), procedures[i].name);
    EXPECT_EQ(method->options().GetExtension(pbrpc::proc_id), procedures[i].id);
    // Upper-casing the first letter turns the procedure name into the stem of its message names:
    // setupService becomes SetupService, then velmora.dir.SetupServiceRequest and
    // velmora.dir.SetupServiceResponse.
    std::string type = method->name();
    type[0] = static_cast<char>(std::toupper(type[0]));
    EXPECT_EQ(method->input_type()->full_name(), "velmora.dir." + type + "Request");
    EXPECT_EQ(method->output_type()->full_name(), "velmora.dir." + type + "Response");
    // This holds for streamDeviceState and streamDevicesForPlacement as well: in spite of their
    // names, the schema declares them as plain calls with one request and one response.
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
  }
}

// The service types of the setup messages read METADATA_SERVICE when unset,
// and so after Clear, not 0; the listing's service type has the same name
// for another enum; a failure domain reads its declared MACHINE.
TEST(ServiceRegistrySchemaTest, UnsetEnumsReadTheirDefaults) {
  // Each row gives a message, an enum field, and the name and number it must read when unset. The
  // number matters beside the name: METADATA_SERVICE is 1 in both service type enums, whereas
  // MACHINE is 0.
  const schema_tests::EnumDefaultCase cases[] = {
      {SetupServiceRequest::default_instance(), "service_type", "METADATA_SERVICE", 1},
      {SetupServiceResponse::ServiceRevision::default_instance(), "service_type",
       "METADATA_SERVICE", 1},
      {ServiceDescription::default_instance(), "service_type", "METADATA_SERVICE", 1},
      {FailureDomainInfo::default_instance(), "domain_type", "MACHINE", 0},
  };
  schema_tests::ExpectEnumDefaults(cases);
  // The two fields share a name but not a numbering, so a number must not be carried from one to
  // the other: CLIENT is 20 in the setup request and 4 in the listing.
  EXPECT_EQ(SetupServiceRequest::descriptor()->FindFieldByName("service_type")->enum_type(),
            ServiceOrDeviceType_descriptor());
  EXPECT_EQ(ServiceDescription::descriptor()->FindFieldByName("service_type")->enum_type(),
            db::NetworkServiceRegistration::ServiceType_descriptor());

  // Clear has to drop the presence as well as the value. If only the value went back to
  // METADATA_SERVICE, the field would still be written as 18 01 instead of leaving the output
  // empty.
  SetupServiceRequest request;
  request.set_service_type(CLIENT);
  request.Clear();
  EXPECT_EQ(request.service_type(), METADATA_SERVICE);
  EXPECT_EQ(Serialized(request), "");

  // MACHINE set explicitly is present and written as 0.
  FailureDomainInfo domain;
  domain.set_domain_type(pbrpc::db::MACHINE);
  EXPECT_EQ(Hex(Serialized(domain)), Hex(Bytes({0x10, 0x00})));
  FailureDomainInfo read;
  ASSERT_TRUE(read.ParseFromString(Bytes({0x10, 0x00})));
  EXPECT_TRUE(read.has_domain_type());

  // Each row pairs input bytes with the bytes expected after parsing and writing again. In the
  // first, 18 04 is service type 4, which is not declared, so it moves behind the hostname. The
  // ServiceDescription row uses 0x14, which is 20: CLIENT for a setup request, but no value of the
  // listing's enum.
  const schema_tests::UndefinedEnumCase undefined[] = {
      {SetupServiceRequest::default_instance(), "service_type",
       Bytes({0x18, 0x04, 0x0A, 0x01, 'h'}), Bytes({0x0A, 0x01, 'h', 0x18, 0x04})},
      {SetupServiceRequest::default_instance(), "service_type", Bytes({0x18, 0x00}),
       Bytes({0x18, 0x00})},
      {SetupServiceResponse::ServiceRevision::default_instance(), "service_type",
       Bytes({0x08, 0x19}), Bytes({0x08, 0x19})},
      {ServiceDescription::default_instance(), "service_type", Bytes({0x18, 0x14}),
       Bytes({0x18, 0x14})},
      {FailureDomainInfo::default_instance(), "domain_type", Bytes({0x10, 0x07}),
       Bytes({0x10, 0x07})},
      {FailureDomainInfo::default_instance(), "domain_type", Bytes({0x10}) + kMinusOne,
       Bytes({0x10}) + kMinusOne},
  };
  schema_tests::ExpectUndefinedEnumsKept(undefined);
}

// The requests as the client sends them.
TEST(ServiceRegistrySchemaTest, ClientRequestsWire) {
  // Each row holds a label, a function that fills and serializes a message, and the expected
  // bytes. Several functions set fields out of order on purpose, because the output follows field
  // numbers and not the order of the setters.
  const schema_tests::BuildCase cases[] = {
      {"setupService",
       [] {
         // In the expected bytes 18 14 is field 3 with CLIENT, 20 in hex 14, and 28 01 is field 5,
         // the service revision.
         SetupServiceRequest request;
         request.set_hostname("h");
         request.set_service_uuid("u");
         request.set_service_type(CLIENT);
         request.set_release_version("r");
         request.set_service_revision(1);
         return Serialized(request);
       },
       Bytes({0x0A, 0x01, 'h', 0x12, 0x01, 'u', 0x18, 0x14, 0x22, 0x01, 'r', 0x28, 0x01})},
      {"registerService with the status server",
       [] {
         // The endpoint's length 0x0F is 15: two bytes for the protocol, ten for the address with
         // its tag and length, three for the port. Port 8080 is the varint 90 3F, since 63 * 128 +
         // 16 = 8080. RDMA set to false is still written, as 30 00, because the field has
         // presence.
         RegisterServiceRequest request;
         request.set_service_uuid("u");
         db::NetworkEndpoint* status = request.mutable_status_server();
         status->set_protocol(db::NetworkEndpoint::HTTP);
         status->set_ip_address("10.0.0.1");
         status->set_port(8080);
         request.set_rdma_enabled(false);
         return Serialized(request);
       },
       Bytes({0x0A, 0x01, 'u',                                                   // 1
              0x22, 0x0F, 0x08, 0x02, 0x12, 0x08, '1', '0', '.', '0', '.', '0',  // 4
              '.',  '1',  0x18, 0x90, 0x3F,                                      //
              0x30, 0x00})},                                                     // 6
      {"registerService with an additional address, set before the status server",
       [] {
         // The uuid is set last yet comes first on the wire, and the status server (field 4)
         // precedes the additional address (field 5). Port 2049 is 81 10, since 16 * 128 + 1 =
         // 2049. An endpoint with nothing but a port is two bytes long inside its field.
         RegisterServiceRequest request;
         db::NetworkEndpoint* nfs = request.mutable_additional_service_address();
         nfs->set_protocol(db::NetworkEndpoint::NFS);
         nfs->set_ip_address("a");
         nfs->set_port(2049);
         request.mutable_status_server()->set_port(1);
         request.set_service_uuid("u");
         return Serialized(request);
       },
       Bytes({0x0A, 0x01, 'u', 0x22, 0x02, 0x18, 0x01, 0x2A, 0x08, 0x08, 0x04, 0x12, 0x01, 'a',
              0x18, 0x81, 0x10})},
      {"deleteService and deregisterService",
       [] {
         // Both messages use field 1 for the uuid and field 2 for the flag, so their outputs can
         // be compared as one string. The second sets the flag to false, and 10 00 shows that an
         // explicit false travels and differs from leaving it out.
         DeleteServiceRequest remove;
         remove.set_service_uuid("u");
         remove.set_deregister_available_service(true);
         DeregisterServiceRequest deregister;
         deregister.set_deregister_available_service(false);
         deregister.set_service_uuid("v");
         return Serialized(remove) + Serialized(deregister);
       },
       Bytes({0x0A, 0x01, 'u', 0x10, 0x01, 0x0A, 0x01, 'v', 0x10, 0x00})},
      {"an empty setup request", [] { return Serialized(SetupServiceRequest()); }, ""},
  };
  schema_tests::ExpectBuilt(cases);

  // Absent endpoints read as the empty endpoint and stay absent.
  RegisterServiceRequest request;
  // Comparing addresses proves that reading an unset endpoint returns the shared default instance
  // and allocates nothing in the request.
  EXPECT_EQ(&request.status_server(), &db::NetworkEndpoint::default_instance());
  EXPECT_EQ(&request.default_gateway_address(), &db::NetworkEndpoint::default_instance());
  EXPECT_EQ(request.additional_service_address().protocol(), db::NetworkEndpoint::PLAIN);
  // These checks come after the reads above on purpose: they show that the const getters did not
  // create the endpoints. A mutable_ getter would, and the empty endpoint would then be sent.
  EXPECT_FALSE(request.has_status_server());
  EXPECT_FALSE(request.has_additional_service_address());
  EXPECT_EQ(request.other_address_size(), 0);
}

// A registry's answer to setupService, with what the client takes from it.
TEST(ServiceRegistrySchemaTest, SetupAnswerAsTheClientReadsIt) {
  // Offsets matter here, because the last comparison cuts this string by position. Fields 1 to 6
  // take 3 + 3 + 4 + 9 + 4 + 8 = 31 bytes, and the first minimal revision fills bytes 31 to 36.
  // Changing the length of an earlier field means changing the cuts too.
  const std::string answer = Bytes({
      0x0A, 0x01, 'o',                                       // 1 OBSOLETE_service_uuid
      0x12, 0x01, 'c',                                       // 2 cluster_uuid
      0x1A, 0x02, 0x08, 0x01,                                // 3 client_config
      0x22, 0x07, 0x0A, 0x05, 0x0A, 0x01, 'i',  0x10, 0x18,  // 4 service_config
      0x2A, 0x02, '/',  'r',                                 // 5 failure_domain_path
      0x32, 0x06, 0x0A, 0x01, 'n',  0x12, 0x01, 'v',         // 6 global_constant
      0x3A, 0x04, 0x08, 0x04, 0x10, 0x09,                    // 7 type 4 is undeclared
      0x3A, 0x04, 0x08, 0x01, 0x10, 0x02,                    // 7 METADATA_SERVICE 2
      0x42, 0x02, 0x10, 0x01,                                // 8 feature_state
  });
  SetupServiceResponse response;
  ASSERT_TRUE(response.ParseFromString(answer));
  EXPECT_EQ(response.cluster_uuid(), "c");
  ASSERT_TRUE(response.has_client_config());
  // Presence is checked apart from the value, since an unset flag also reads false and the value
  // alone cannot tell the two cases apart.
  EXPECT_TRUE(response.client_config().has_upload_minidumps());
  EXPECT_TRUE(response.client_config().upload_minidumps());
  // The prefix length sits two levels down: field 4 holds the service configuration, whose field 1
  // is a network of five bytes ending in 10 18, and hex 18 is 24.
  EXPECT_EQ(response.service_config().service_network(0).network_prefix_length(), 24);
  EXPECT_EQ(response.failure_domain_path(), "/r");
  ASSERT_EQ(response.global_constant_size(), 1);
  EXPECT_EQ(response.global_constant(0).name(), "n");
  EXPECT_EQ(response.global_constant(0).value(), "v");
  ASSERT_EQ(response.minimal_revision_size(), 2);
  // An entry whose type this client does not know reads METADATA_SERVICE
  // like an unset one: only its presence tells it apart.
  EXPECT_FALSE(response.minimal_revision(0).has_service_type());
  EXPECT_EQ(response.minimal_revision(0).service_type(), METADATA_SERVICE);
  EXPECT_TRUE(response.minimal_revision(1).has_service_type());
  EXPECT_EQ(response.minimal_revision(1).revision(), 2);
  EXPECT_EQ(response.feature_state_size(), 1);
  // Only the entry with the undeclared type changes when written back. It arrives as 08 04 10 09
  // and leaves as 10 09 08 04, the known revision first and the kept type after it. Its length
  // stays 4, so the bytes from 37 on still match.
  EXPECT_EQ(
      Hex(Serialized(response)),
      Hex(answer.substr(0, 31) + Bytes({0x3A, 0x04, 0x10, 0x09, 0x08, 0x04}) + answer.substr(37)));

  // Without client settings, their defaults are read and nothing is created.
  SetupServiceResponse bare;
  // The answer carries only the cluster uuid. Serializing it again after the reads shows that
  // looking through client_config() added no empty submessage.
  ASSERT_TRUE(bare.ParseFromString(Bytes({0x12, 0x01, 'c'})));
  EXPECT_FALSE(bare.client_config().has_upload_minidumps());
  EXPECT_FALSE(bare.has_client_config());
  EXPECT_FALSE(bare.has_service_config());
  EXPECT_EQ(Hex(Serialized(bare)), Hex(Bytes({0x12, 0x01, 'c'})));
}

TEST(ServiceRegistrySchemaTest, SetupAnswersMerge) {
  // The target and source overlap only in part, so that each merge rule shows: a singular value is
  // replaced only if the source sets it, repeated fields are appended, and submessages are merged
  // field by field instead of being replaced.
  SetupServiceResponse target;
  target.set_cluster_uuid("a");
  target.set_failure_domain_path("/p");
  target.add_global_constant()->set_name("n1");
  target.mutable_client_config()->set_upload_minidumps(false);
  target.mutable_service_config()->add_service_network()->set_ip_address("x");
  SetupServiceResponse source;
  source.set_cluster_uuid("b");
  source.add_global_constant()->set_name("n2");
  source.add_minimal_revision()->set_revision(1);
  source.add_feature_state()->set_enabled(true);
  source.mutable_service_config()->mutable_client_config()->set_upload_minidumps(true);
  target.MergeFrom(source);
  EXPECT_EQ(target.cluster_uuid(), "b");
  EXPECT_EQ(target.failure_domain_path(), "/p");
  ASSERT_EQ(target.global_constant_size(), 2);
  EXPECT_EQ(target.global_constant(1).name(), "n2");
  EXPECT_EQ(target.minimal_revision_size(), 1);
  EXPECT_EQ(target.feature_state_size(), 1);
  // The response's own client_config and the one inside service_config are separate fields. The
  // source sets only the inner one to true, so the outer keeps its explicit false.
  EXPECT_FALSE(target.client_config().upload_minidumps());
  EXPECT_TRUE(target.client_config().has_upload_minidumps());
  // The network came from the target and the nested client settings from the source. Both
  // surviving in one service_config shows the merge going into the submessage.
  EXPECT_EQ(target.service_config().service_network_size(), 1);
  EXPECT_TRUE(target.service_config().client_config().upload_minidumps());

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SetupServiceResponse old;
  old.set_obsolete_service_uuid("o");
  SetupServiceResponse copy;
  copy.CopyFrom(old);
  EXPECT_EQ(copy.obsolete_service_uuid(), "o");
#pragma GCC diagnostic pop
}

// The listing's service types run 1 to 8 (CLIENT is 4): written one per
// tag, read also packed; anything else, ServiceOrDeviceType's CLIENT (20)
// among them, stays with the unknown fields.
TEST(ServiceRegistrySchemaTest, ListingServices) {
  // Each element has its own tag 08: CLIENT as 04 and S3_PROXY as 08, followed by the uuid in
  // field 2.
  GetServicesRequest request;
  request.add_service_type(db::NetworkServiceRegistration::CLIENT);
  request.add_service_type(db::NetworkServiceRegistration::S3_PROXY);
  request.set_serviceuuid("u");
  EXPECT_EQ(Hex(Serialized(request)), Hex(Bytes({0x08, 0x04, 0x08, 0x08, 0x12, 0x01, 'u'})));

  GetServicesRequest read;
  // The input mixes both forms of field 1: a packed run of 4, 9 and 1, then single elements 20, 2
  // and 0. The declared values 4, 1 and 2 keep their relative order across the two forms, while 9,
  // 20 and 0 are set aside.
  ASSERT_TRUE(read.ParseFromString(
      Bytes({0x0A, 0x03, 0x04, 0x09, 0x01, 0x08, 0x14, 0x08, 0x02, 0x08, 0x00})));
  ASSERT_EQ(read.service_type_size(), 3);
  EXPECT_EQ(read.service_type(0), db::NetworkServiceRegistration::CLIENT);
  EXPECT_EQ(read.service_type(1), db::NetworkServiceRegistration::METADATA_SERVICE);
  EXPECT_EQ(read.service_type(2), db::NetworkServiceRegistration::STORAGE_SERVICE);
  EXPECT_EQ(read.GetReflection()->GetUnknownFields(read).field_count(), 3);
  // The known values come first, then the set-aside ones in order of arrival. The 9 came from the
  // packed run but is written back as 08 09 with its own tag, so the bytes differ from the input
  // although no value is lost.
  EXPECT_EQ(Hex(Serialized(read)),
            Hex(Bytes({0x08, 0x04, 0x08, 0x01, 0x08, 0x02, 0x08, 0x09, 0x08, 0x14, 0x08, 0x00})));

  // Declared in another order, written by number.
  ServiceDescription description;
  description.set_service_uuid("u");
  description.set_hostname("h");
  description.add_network_addresses()->set_ip_address("a");
  // An address without fields still counts as an element and is written as 42 00. Dropping it
  // would change the number of addresses the reader sees.
  description.add_network_addresses();
  description.mutable_status_server()->set_port(1);
  description.set_service_type(db::NetworkServiceRegistration::STORAGE_SERVICE);
  description.set_last_seen_timestamp_ms(4);
  description.set_is_available(false);
  description.set_is_registered(true);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The deprecated field still has its place on the wire, as field 9 between the addresses and the
  // failure domain infos.
  description.add_obsolete_failure_domains("d");
#pragma GCC diagnostic pop
  FailureDomainInfo* domain = description.add_failure_domain_infos();
  domain->set_name("r");
  domain->set_domain_type(pbrpc::db::RACK);
  description.mutable_additional_service_address()->set_protocol(db::NetworkEndpoint::NFS);
  description.set_rdma_enabled(true);
  description.set_status_server_token("k");
  description.set_release_version("1");
  description.set_x509_certificate_fingerprint("x");
  const std::string wire = Bytes({0x0A, 0x01, 'u',                           // 1
                                  0x12, 0x02, 0x18, 0x01,                    // 2
                                  0x18, 0x02, 0x20, 0x04, 0x28, 0x00,        // 3 to 5
                                  0x32, 0x01, 'h',  0x38, 0x01,              // 6, 7
                                  0x42, 0x03, 0x12, 0x01, 'a',  0x42, 0x00,  // 8, 8
                                  0x4A, 0x01, 'd',                           // 9
                                  0x52, 0x05, 0x0A, 0x01, 'r',  0x10, 0x01,  // 10
                                  0x5A, 0x02, 0x08, 0x04, 0x60, 0x01,        // 11, 12
                                  0x6A, 0x01, 'k',  0x72, 0x01, '1',         // 13, 14
                                  0x7A, 0x01, 'x'});                         // 15
  EXPECT_EQ(Hex(Serialized(description)), Hex(wire));
  ServiceDescription parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  // No unknown fields means that each number in the bytes is declared with a fitting wire type and
  // that the enum values are known. The byte comparison alone would not show this, since unknown
  // fields are written back too.
  EXPECT_TRUE(parsed.GetReflection()->GetUnknownFields(parsed).empty());
  EXPECT_EQ(Hex(Serialized(parsed)), Hex(wire));
}

// The token is written as it is but never printed, also deep inside a
// listing.
TEST(ServiceRegistrySchemaTest, StatusServerTokensAreHiddenWhenPrinted) {
  RegisterServiceRequest request;
  request.set_service_uuid("service-1");
  request.set_status_server_token("token-of-service-1");
  // Hiding concerns printing only: the serialized request carries the token in full, as field 7
  // with length 0x12, the 18 characters of the text.
  EXPECT_EQ(Hex(Serialized(request)),
            Hex(Bytes({0x0A, 0x09, 's', 'e', 'r', 'v', 'i', 'c', 'e', '-', '1', 0x3A, 0x12}) +
                "token-of-service-1"));

  // The tokens sit one level down in a repeated field, so the printer has to apply the secret
  // option to nested messages and to every element, not just to the top message.
  GetServicesResponse listing;
  listing.add_service()->set_status_server_token("token-of-service-2");
  listing.add_service()->set_hostname("host-3");
  listing.mutable_service(1)->set_status_server_token("token-of-service-3");

  // The message is held by reference, so request and listing must outlive the table. The count is
  // the number of markers expected, and the texts are ordinary values that must still be printed.
  struct Case {
    const Message& message;
    size_t removed;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {request, 1, {"service-1"}},
      {listing, 2, {"host-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.GetDescriptor()->name());
    for (const std::string& text :
         {rpc::MessageText(c.message), rpc::MessageTextOneLine(c.message)}) {
      size_t removed = 0;
      // Counting the markers, not just finding one, makes sure that each token was replaced: the
      // listing has two tokens, so two markers must appear in either form of the text.
      for (size_t at = text.find("-----SECRET_REMOVED-----"); at != std::string::npos;
           at = text.find("-----SECRET_REMOVED-----", at + 1)) {
        ++removed;
      }
      EXPECT_EQ(removed, c.removed) << text;
      // All three tokens begin with this text, so one search catches a leak of any of them, even a
      // partial one that keeps the beginning.
      EXPECT_EQ(text.find("token-of"), std::string::npos) << text;
      for (const std::string& shown : c.shown) {
        EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
      }
    }
  }
}

// Messages without fields read zero bytes and keep whatever a peer adds.
TEST(ServiceRegistrySchemaTest, FieldlessMessagesKeepAddedFields) {
  const Message* fieldless[] = {
      &DeleteServiceResponse::default_instance(),
      &RegisterServiceResponse::default_instance(),
      &DeregisterServiceResponse::default_instance(),
      &RegisterLocationResponse::default_instance(),
      &DeregisterLocationResponse::default_instance(),
      &DeregisterAllLocationsResponse::default_instance(),
      &UpdateDeviceResponse::default_instance(),
      &GetDeviceStatsRequest::default_instance(),
      &ResetAuditDatabaseResponse::default_instance(),
      &GetDeviceTagsRequest::default_instance(),
  };
  // Counting the empty messages in the schema keeps the list above complete. A new message without
  // fields makes the comparison fail until it is added there, and so does a listed one that gains
  // a field.
  int fieldless_in_file = 0;
  for (const Descriptor* message : MessagesOf(SetupServiceRequest::descriptor()->file())) {
    if (message->field_count() == 0) ++fieldless_in_file;
  }
  EXPECT_EQ(fieldless_in_file, static_cast<int>(std::size(fieldless)));

  // The added bytes cover three wire types: field 1 a varint, field 2 the string ok with its
  // length, and field 3 four fixed bytes. None is declared in these messages, so all must pass
  // through as unknown fields.
  const std::string added = Bytes({0x08, 0x01, 0x12, 0x02, 'o', 'k', 0x1D, 0x01, 0x02, 0x03, 0x04});
  for (const Message* prototype : fieldless) {
    SCOPED_TRACE(prototype->GetDescriptor()->name());
    EXPECT_EQ(prototype->GetDescriptor()->field_count(), 0);
    // Default instances are shared and const, so each check parses into a fresh message of the
    // same type. New() hands over ownership, which the unique_ptr takes.
    std::unique_ptr<Message> message(prototype->New());
    ASSERT_TRUE(message->ParseFromString(""));
    EXPECT_EQ(Serialized(*message), "");
    ASSERT_TRUE(message->ParseFromString(added));
    EXPECT_EQ(Hex(Serialized(*message)), Hex(added));
  }
}

}  // namespace
}  // namespace velmora::dir
