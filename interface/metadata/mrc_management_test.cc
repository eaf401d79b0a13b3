// The management schema as a whole: what the file declares, its service's
// procedures, enum fields and enum numbers on the wire, retired fields of
// both metadata schema files, default instances of embedded records, and
// printing.  The exact bytes of each message are in
// mrc_management_wire_test.cc.

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::mrc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using schema_tests::As;
using schema_tests::EnumDefaultCase;
using schema_tests::MessagesOf;
using schema_tests::ReadCase;
using schema_tests::Serialized;
using schema_tests::UndefinedEnumCase;
using testing_support::Bytes;

// Any message of the schema file would lead here; Volume is simply the first declared. The
// descriptor belongs to the generated pool and lives as long as the process, so callers neither
// free it nor check its lifetime.
const FileDescriptor* ManagementFile() { return Volume::descriptor()->file(); }

// 62 top-level messages in this order (it fixes their descriptor indexes),
// 65 with the nested ones, twelve without fields; three top-level enums and
// one nested; one service.
TEST(MrcManagementSchemaTest, FileDeclaresItsMessagesInOrder) {
  const FileDescriptor* file = ManagementFile();
  EXPECT_EQ(file->name(), "metadata/MRCMANAGEMENT.proto");
  EXPECT_EQ(file->package(), "velmora.mrc");

  // The position in this list is the descriptor index, so a message inserted in the middle of the
  // schema moves every later one and has to be inserted at the same place here. Nested messages
  // are absent, because message_type() walks the top level only.
  const std::vector<std::string> expected = {
      "Volume", "ReplicaCorrection", "CreateVolumeRequest", "CreateVolumeResponse",
      "DeleteVolumeRequest", "DeleteVolumeResponse", "RemoveReplicaRequest",
      "RemoveReplicaResponse", "AddReplicaRequest", "AddReplicaResponse",
      "StorageFileCorrections", "FileMetadataDump", "GetFileMetadataDumpRequest",
      "GetFileMetadataDumpResponse", "GetSuitableStorageDeviceRequest",
      "GetSuitableStorageDeviceResponse", "StorageFile", "VerifyPlacementRequest",
      "VerifyPlacementResponse", "TriggerVolumeCheckpointRequest",
      "TriggerVolumeCheckpointResponse", "ResetAccountingRequest", "ResetAccountingResponse",
      "VolumeUsage", "GetAccountingRequest", "GetAccountingResponse", "StreamAccountingRequest",
      "StreamAccountingResponse", "Stripe", "ReplaceStripesRequest", "ReplaceStripesResponse",
      "LogSequenceNumber", "VolumeSnapshot", "CreateSnapshotRequest", "CreateSnapshotResponse",
      "UpdateSnapshotRequest", "UpdateSnapshotResponse", "DeleteSnapshotRequest",
      "DeleteSnapshotResponse", "ListSnapshotsRequest", "ListSnapshotsResponse",
      "GetEffectiveVolumeConfigurationRequest", "GetEffectiveVolumeConfigurationResponse",
      "CreateMirroredVolumeRequest", "CreateMirroredVolumeResponse",
      "DisconnectMirroredVolumeRequest", "DisconnectMirroredVolumeResponse",
      "UnregisterVolumeMirrorRequest", "UnregisterVolumeMirrorResponse",
      "UpdateVolumeMirrorRegistrationRequest", "UpdateVolumeMirrorRegistrationResponse",
      "ListVolumeMirrorsRequest", "VolumeMirror", "ListVolumeMirrorsResponse",
      "ForgetOrphanedFileRequest", "ForgetOrphanedFileResponse", "SetVolumeModeRequest",
      "SetVolumeModeResponse", "GetVolumeModeRequest", "GetVolumeModeResponse",
      "ResolveFilePathRequest", "ResolveFilePathResponse"};
  std::vector<std::string> declared;
  for (int i = 0; i < file->message_type_count(); ++i) {
    declared.push_back(file->message_type(i)->name());
  }
  // The count is checked apart from the list, so that a missing or added message shows as a plain
  // number before the long list comparison. Both checks are non-fatal and report together.
  EXPECT_EQ(declared.size(), 62u);
  EXPECT_EQ(declared, expected);

  std::vector<std::string> nested;
  std::vector<std::string> fieldless;
  // Starts from the top-level enums; the loop adds those declared inside messages. Three at the
  // top plus the Action of ReplicaCorrection gives the 4 expected below.
  int enums = file->enum_type_count();
  // This walk includes the nested messages, unlike the one above, so containing_type() is what
  // tells them apart. The two lists fill in the order of the walk, and the comparisons below
  // depend on that order as well as on the names.
  for (const Descriptor* message : MessagesOf(file)) {
    if (message->containing_type() != nullptr) nested.push_back(message->full_name());
    if (message->field_count() == 0) fieldless.push_back(message->name());
    enums += message->enum_type_count();
    // Every message, the nested ones too, has its generated prototype.
    EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(message), nullptr);
  }
  EXPECT_EQ(nested, (std::vector<std::string>{
                        "velmora.mrc.VerifyPlacementResponse.VerificationResult",
                        "velmora.mrc.VolumeUsage.Usage", "velmora.mrc.VolumeUsage.EntityUsage"}));
  EXPECT_EQ(MessagesOf(file).size(), 65u);
  EXPECT_EQ(fieldless,
            (std::vector<std::string>{
                "CreateVolumeResponse", "DeleteVolumeResponse", "TriggerVolumeCheckpointResponse",
                "ResetAccountingResponse", "GetAccountingRequest", "UpdateSnapshotResponse",
                "DeleteSnapshotResponse", "CreateMirroredVolumeResponse",
                "DisconnectMirroredVolumeResponse", "UnregisterVolumeMirrorResponse",
                "UpdateVolumeMirrorRegistrationResponse", "SetVolumeModeResponse"}));

  // Fatal on a mismatch, because enum_type(i) must not be called with an index outside the count.
  // The same holds for service(0) further down.
  ASSERT_EQ(file->enum_type_count(), 3);
  EXPECT_EQ(file->enum_type(0)->name(), "Condition");
  EXPECT_EQ(file->enum_type(1)->name(), "CorrectionErrorCode");
  EXPECT_EQ(file->enum_type(2)->name(), "VolumeMode");
  EXPECT_EQ(enums, 4);
  EXPECT_EQ(file->extension_count(), 0);
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0)->full_name(), "velmora.mrc.MrcManagement");

  // The dump embeds the data model's dynamic state, so that file is linked
  // and registered too.
  EXPECT_EQ(FileMetadataDump::descriptor()->FindFieldByName("dynamic_file_metadata")
                ->message_type(),
            corvalstorage::mrc::db::DynamicFileMetadata::descriptor());
}

// Each procedure's messages are named after it, first letter raised, and
// belong to this file.
TEST(MrcManagementSchemaTest, ProceduresNameTheirMessages) {
  const google::protobuf::ServiceDescriptor* service =
      ManagementFile()->FindServiceByName("MrcManagement");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 26);
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    SCOPED_TRACE(method->name());
    // The request and response names are derived rather than listed:
    // getEffectiveVolumeConfiguration becomes GetEffectiveVolumeConfiguration, and so must take
    // velmora.mrc.GetEffectiveVolumeConfigurationRequest. A procedure that borrows another's
    // message, or one from another package, fails here.
    std::string stem = method->name();
    // The cast to unsigned char comes first because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    stem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[0])));
    EXPECT_EQ(method->input_type()->full_name(), "velmora.mrc." + stem + "Request");
    EXPECT_EQ(method->output_type()->full_name(), "velmora.mrc." + stem + "Response");
  }
  // The one procedure the client issues.
  EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id), 23001u);
  // Interface and procedure numbers are custom options, read through their extensions. They are
  // written out as literals here so that renumbering in the schema fails the test instead of
  // passing along with it.
  EXPECT_EQ(service->FindMethodByName("getEffectiveVolumeConfiguration")
                ->options()
                .GetExtension(pbrpc::proc_id),
            24u);
}

// Enum fields read their explicit default, else the first value listed.
TEST(MrcManagementSchemaTest, EnumFieldsReadTheirDefault) {
  // Each row gives a message, a field, and the name and number expected when nothing is set.
  // Fields are looked up by their declared spelling, so errorCode keeps its capital even though
  // the generated C++ accessor is errorcode. VerificationResult appears twice because it has two
  // enum fields.
  const EnumDefaultCase cases[] = {
      {ReplicaCorrection::default_instance(), "action", "METADATA_DELETE", 0},
      {StorageFileCorrections::default_instance(), "errorCode", "CORRECTABLE", 0},
      {VerifyPlacementResponse::VerificationResult::default_instance(), "file_condition", "OK", 0},
      {VerifyPlacementResponse::VerificationResult::default_instance(), "errorCode",
       "CORRECTABLE", 0},
      {SetVolumeModeRequest::default_instance(), "mode", "ONLINE", 0},
      {GetVolumeModeResponse::default_instance(), "mode", "ONLINE", 0},
  };
  schema_tests::ExpectEnumDefaults(cases);
}

// Condition lists its values out of number order: look them up by number.
TEST(MrcManagementSchemaTest, EnumRangesAndLookups) {
  // The plain min, max and count are the test's own expectations; the generated_ members carry the
  // constants of the generated code, to be compared with them.
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int min;
    int max;
    int count;
    int generated_min;
    int generated_max;
    int generated_size;
  };
  const Case cases[] = {
      {ReplicaCorrection::Action_descriptor(), 0, 2, 3, ReplicaCorrection::Action_MIN,
       ReplicaCorrection::Action_MAX, ReplicaCorrection::Action_ARRAYSIZE},
      {CorrectionErrorCode_descriptor(), 0, 3, 4, CorrectionErrorCode_MIN, CorrectionErrorCode_MAX,
       CorrectionErrorCode_ARRAYSIZE},
      {Condition_descriptor(), 0, 12, 13, Condition_MIN, Condition_MAX, Condition_ARRAYSIZE},
      {VolumeMode_descriptor(), 0, 1, 2, VolumeMode_MIN, VolumeMode_MAX, VolumeMode_ARRAYSIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->full_name());
    // Together with the lookups below this rules out aliases: if all 13 numbers of Condition are
    // found and it has 13 values, no two values share a number.
    EXPECT_EQ(c.type->value_count(), c.count);
    EXPECT_EQ(c.generated_min, c.min);
    EXPECT_EQ(c.generated_max, c.max);
    // The generated array size is the highest number plus one, not the number of values. The two
    // agree only because these enums start at 0 and have no gaps: for Condition, 12 + 1 = 13. An
    // enum with a hole would need separate expectations.
    EXPECT_EQ(c.generated_size, c.count);
    // Every number from min to max is defined once, and nothing else is.
    for (int number = c.min - 1; number <= c.max + 1; ++number) {
      // The loop goes one step past each end. For VolumeMode it tries -1, 0, 1 and 2, and expects
      // a value for 0 and 1 only.
      EXPECT_EQ(c.type->FindValueByNumber(number) != nullptr, number >= c.min && number <= c.max)
          << number;
    }
  }

  // index() and value(i) count places in the declaration, while FindValueByNumber takes the wire
  // number. Number 11 stands at place 5, so using one for the other picks a different condition
  // without any error.
  EXPECT_EQ(Condition_descriptor()->FindValueByNumber(11)->index(), 5);
  EXPECT_EQ(Condition_descriptor()->value(5)->name(), "FILE_LAYOUT_REQUIRES_RECODING");
  EXPECT_EQ(Condition_descriptor()->value(9)->number(), RETENTION_EXPIRED);
  EXPECT_EQ(Condition_descriptor()->value(10)->number(), TMP_FILE_EXPIRED);
  EXPECT_EQ(Condition_Name(OBSOLETE_LOST_THROUGH_DECOMMISSIONING),
            "OBSOLETE_LOST_THROUGH_DECOMMISSIONING");
  Condition parsed = OK;
  // Fatal, because the number checked next means something only if the name was found; parsed
  // begins as OK, which is 0 and not the 7 expected.
  ASSERT_TRUE(Condition_Parse("SEGMENT_NOT_IN_LAYOUT", &parsed));
  EXPECT_EQ(parsed, 7);
  EXPECT_TRUE(Condition_IsValid(12));
  EXPECT_FALSE(Condition_IsValid(13));
  EXPECT_FALSE(Condition_IsValid(-1));
  EXPECT_EQ(ReplicaCorrection::Action_Name(ReplicaCorrection::DELETE), "DELETE");
}

TEST(MrcManagementSchemaTest, EnumNumbersOnTheWire) {
  // Each row holds the input bytes and the bytes expected after reading and writing again. A
  // number the enum lacks goes to the unknown fields, which are written after the known ones. In
  // the first row action 3 is beyond the highest value 2, so 08 03 10 05 comes back as 10 05 08
  // 03. The fourth row swaps its two fields for the same reason.
  const UndefinedEnumCase undefined[] = {
      {ReplicaCorrection::default_instance(), "action", Bytes({0x08, 0x03, 0x10, 0x05}),
       Bytes({0x10, 0x05, 0x08, 0x03})},
      {StorageFileCorrections::default_instance(), "errorCode", Bytes({0x30, 0x04}),
       Bytes({0x30, 0x04})},
      {VerifyPlacementResponse::VerificationResult::default_instance(), "file_condition",
       Bytes({0x08, 0x0D}), Bytes({0x08, 0x0D})},
      {VerifyPlacementResponse::VerificationResult::default_instance(), "errorCode",
       Bytes({0x38, 0x04, 0x30, 0x01}), Bytes({0x30, 0x01, 0x38, 0x04})},
      {GetVolumeModeResponse::default_instance(), "mode", Bytes({0x08, 0x02}),
       Bytes({0x08, 0x02})},
      // The whole 64-bit value is kept, not only the low 32 bits judged.
      {SetVolumeModeRequest::default_instance(), "mode",
       Bytes({0x10, 0x82, 0x80, 0x80, 0x80, 0x10}), Bytes({0x10, 0x82, 0x80, 0x80, 0x80, 0x10})},
      {SetVolumeModeRequest::default_instance(), "mode",
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  schema_tests::ExpectUndefinedEnumsKept(undefined);

  using VerificationResult = VerifyPlacementResponse::VerificationResult;
  // Each row gives a label, the message to read into, the input, a check of the parsed message and
  // the bytes expected on writing. In the 64-bit row the varint is 2^32 + 1; its low half is 1, a
  // defined mode, so the field is set and written back as the short 08 01. In the last row mode 1
  // is stored, then 2 is undefined and goes to the unknown fields without replacing it, so both
  // records are written again.
  const ReadCase defined[] = {
      {"highest condition", VerificationResult::default_instance(), Bytes({0x08, 0x0C}),
       [](const Message& m) {
         EXPECT_EQ(As<VerificationResult>(m).file_condition(), TMP_FILE_EXPIRED);
       },
       Bytes({0x08, 0x0C})},
      {"retired condition", VerificationResult::default_instance(), Bytes({0x08, 0x08}),
       [](const Message& m) {
         // Number 8 is retired in name only: it is still defined, so it is read into the field and
         // does not land among the unknown ones.
         EXPECT_EQ(As<VerificationResult>(m).file_condition(),
                   OBSOLETE_LAYOUT_INVARIANT_VIOLATION);
       },
       Bytes({0x08, 0x08})},
      {"low 32 bits decide", GetVolumeModeResponse::default_instance(),
       Bytes({0x08, 0x81, 0x80, 0x80, 0x80, 0x10}),
       [](const Message& m) {
         // Presence is checked too, since a number sent to the unknown fields would leave the
         // field unset.
         EXPECT_TRUE(As<GetVolumeModeResponse>(m).has_mode());
         EXPECT_EQ(As<GetVolumeModeResponse>(m).mode(), OFFLINE);
       },
       Bytes({0x08, 0x01})},
      {"an undefined number keeps the earlier value", GetVolumeModeResponse::default_instance(),
       Bytes({0x08, 0x01, 0x08, 0x02}),
       [](const Message& m) { EXPECT_EQ(As<GetVolumeModeResponse>(m).mode(), OFFLINE); },
       Bytes({0x08, 0x01, 0x08, 0x02})},
  };
  schema_tests::ExpectRead(defined);
}

// Fields set through reflection to a value of their type.
void SetOneValue(Message* message, const FieldDescriptor* field) {
  const auto* reflection = message->GetReflection();
  // Reflection has separate calls for repeated and singular fields and aborts the process if the
  // wrong one is used, or if the call does not match the field's C++ type. Hence the switch, and
  // the choice inside each case.
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      repeated ? reflection->AddString(message, field, "x")
               : reflection->SetString(message, field, "x");
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      repeated ? reflection->AddInt64(message, field, 7) : reflection->SetInt64(message, field, 7);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      repeated ? reflection->AddBool(message, field, true)
               : reflection->SetBool(message, field, true);
      break;
    // An empty submessage is enough: being present, it is written as a tag and a zero length, so
    // the bytes are not empty. The casts to void drop the returned pointers, which stay owned by
    // the parent message.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      repeated ? (void)reflection->AddMessage(message, field)
               : (void)reflection->MutableMessage(message, field);
      break;
    // Only the types handled above are supported. A retired field of another type fails the test
    // here instead of being skipped, and needs a case of its own.
    default:
      ADD_FAILURE() << "no value for " << field->full_name();
  }
}

// Retired fields of both metadata schema files, with the deprecated mark or
// without, travel, merge, copy, clear and print like any other field.
TEST(MrcManagementSchemaTest, RetiredFieldsBehaveLikeOthers) {
  // Both lists include nested messages, and they are joined so that one loop covers the two schema
  // files.
  std::vector<const Descriptor*> messages = MessagesOf(ManagementFile());
  const std::vector<const Descriptor*> records =
      MessagesOf(corvalstorage::mrc::db::FileMetadata::descriptor()->file());
  messages.insert(messages.end(), records.begin(), records.end());

  int retired = 0;
  for (const Descriptor* descriptor : messages) {
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      // Fields are chosen by name prefix alone; the deprecated option is not consulted.
      if (!field->name().starts_with("OBSOLETE_")) continue;
      ++retired;
      SCOPED_TRACE(field->full_name());
      // The prototype belongs to the factory and must not be deleted, while each New() hands over
      // an object that the unique_ptr frees. A fresh message per field keeps the bytes below to
      // that one field.
      const Message* prototype = MessageFactory::generated_factory()->GetPrototype(descriptor);
      std::unique_ptr<Message> message(prototype->New());
      SetOneValue(message.get(), field);
      const std::string bytes = Serialized(*message);
      EXPECT_FALSE(bytes.empty());

      std::unique_ptr<Message> read(prototype->New());
      ASSERT_TRUE(read->ParseFromString(bytes));
      const auto* reflection = read->GetReflection();
      // Without this check the round trip would prove little, because an unrecognised field also
      // survives it, as an unknown one.
      EXPECT_TRUE(reflection->GetUnknownFields(*read).empty());
      // HasField may not be called on a repeated field, so its size is taken instead. The bool
      // converts to int, and 1 is the right answer in both cases.
      EXPECT_EQ(field->is_repeated() ? reflection->FieldSize(*read, field)
                                     : reflection->HasField(*read, field),
                1);

      std::unique_ptr<Message> merged(prototype->New());
      // Merging twice tells the two kinds apart: a repeated field gets a second element, a
      // singular one keeps a single value. The doubled bytes expected below hold because each
      // element is written as its own record; a packed numeric field would put both in one record
      // and break that comparison.
      merged->MergeFrom(*read);
      merged->MergeFrom(*read);
      std::unique_ptr<Message> copy(prototype->New());
      copy->CopyFrom(*merged);
      EXPECT_EQ(Serialized(*copy), field->is_repeated() ? bytes + bytes : bytes);
      EXPECT_NE(rpc::MessageTextOneLine(*copy).find(field->name()), std::string::npos);
      copy->Clear();
      EXPECT_EQ(Serialized(*copy), "");
    }
  }
  // Keeps the loop from passing with nothing to test, for instance if the prefix changed. Adding
  // or removing a retired field in either schema file means changing this number.
  EXPECT_EQ(retired, 14);
}

// An unset message field reads as the default instance of its type, whose
// own fields read their defaults: the dump's dynamic state reads ONLINE.
TEST(MrcManagementSchemaTest, UnsetRecordsReadAsDefaultInstances) {
  FileMetadataDump dump;
  EXPECT_FALSE(dump.has_dynamic_file_metadata());
  // Addresses are compared, not contents: the getter returns the shared default instance itself
  // and allocates nothing.
  EXPECT_EQ(&dump.dynamic_file_metadata(),
            &corvalstorage::mrc::db::DynamicFileMetadata::default_instance());
  EXPECT_EQ(dump.dynamic_file_metadata().local_file_state(),
            corvalstorage::mrc::db::DynamicFileMetadata::ONLINE);
  // ONLINE above came from the default, not from a stored value, and reading it has not marked the
  // field as set.
  EXPECT_FALSE(dump.dynamic_file_metadata().has_local_file_state());

  const GetFileMetadataDumpResponse response;
  EXPECT_EQ(&response.file_metadata_dump(), &FileMetadataDump::default_instance());

  const GetEffectiveVolumeConfigurationResponse configuration;
  EXPECT_FALSE(configuration.has_configuration());
  EXPECT_EQ(&configuration.configuration(), &pbrpc::VolumeConfiguration::default_instance());

  const VolumeUsage usage;
  EXPECT_EQ(usage.total_usage().file_count(), 0);
  EXPECT_EQ(&usage.total_usage(), &VolumeUsage::Usage::default_instance());
  // Getters can be chained through unset records, since each step yields a default instance and
  // never a null pointer.
  EXPECT_EQ(VolumeSnapshot().checkpoint_lsn().epoch_no(), 0);
  EXPECT_EQ(GetSuitableStorageDeviceResponse().device_id(), 0);
  EXPECT_FALSE(GetSuitableStorageDeviceResponse().has_file_storage_descriptor());

  // No message of the file requires a field: every one is initialised empty.
  for (const Descriptor* descriptor : MessagesOf(ManagementFile())) {
    EXPECT_TRUE(MessageFactory::generated_factory()->GetPrototype(descriptor)->IsInitialized())
        << descriptor->full_name();
  }
}

// Printed through the secret-removing printer: mixed-case and retired names
// as declared, enum values by name, undefined numbers by number.
TEST(MrcManagementSchemaTest, Printing) {
  StorageFileCorrections corrections;
  corrections.set_stripe_number(2);
  corrections.set_errorcode(INCOMPLETE);
  corrections.add_replica_correction()->set_action(ReplicaCorrection::ADD);
  // MergeFromString adds to what is already set, where ParseFromString would clear the message
  // first. The byte 0x20 is field 4 as a varint. It prints before errorCode, field 6, although it
  // was set later, because the printer goes by field number.
  ASSERT_TRUE(corrections.MergeFromString(Bytes({0x20, 0x01})));  // OBSOLETE_incomplete
  EXPECT_EQ(rpc::MessageTextOneLine(corrections),
            "stripe_number: 2 replica_correction { action: ADD } OBSOLETE_incomplete: true"
            " errorCode: INCOMPLETE");

  VerifyPlacementResponse::VerificationResult result;
  // Condition 13 is one past the highest, so it is kept as an unknown field. Those print after the
  // known fields and have no name to show, only the field number: hence 1: 13 at the end, though
  // it came first in the input.
  ASSERT_TRUE(result.ParseFromString(Bytes({0x08, 0x0D, 0x30, 0x01})));
  EXPECT_EQ(rpc::MessageTextOneLine(result), "minority_replica_set: true 1: 13");

  // 0.25 is exact in binary, so the expected text does not depend on how the printer rounds a
  // float.
  GetSuitableStorageDeviceRequest request;
  request.set_free_space_upper_boundary_fraction(0.25f);
  EXPECT_EQ(rpc::MessageTextOneLine(request), "free_space_upper_boundary_fraction: 0.25");

  Volume volume;
  // The mode is given in octal but printed in decimal: 7*64 + 5*8 + 5 = 493. The id comes first in
  // the text although it is set second, and this printer ends each field with a newline, the last
  // one included.
  volume.set_mode(0755);
  volume.set_id("v");
  EXPECT_EQ(rpc::MessageText(volume), "id: \"v\"\nmode: 493\n");
}

}  // namespace
}  // namespace velmora::mrc
