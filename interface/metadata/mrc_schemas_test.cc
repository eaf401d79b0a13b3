// What the two metadata interface schemas share: which messages a missing
// required field can make uninitialised (directly or at any depth), the
// enums' validity checks, unknown fields kept by every message, and secrets
// never printed.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using testing::HasSubstr;
using testing::Not;
using testing_support::Bytes;
using testing_support::Hex;

// Each schema file is reached through one message it defines, so Stat and UpdateFileSizeRequest
// act as anchors: moving either to another .proto changes which file the tests walk.
const FileDescriptor* LowLevel() { return Stat::descriptor()->file(); }
const FileDescriptor* HighLevel() { return UpdateFileSizeRequest::descriptor()->file(); }

// Collects top-level messages and those nested directly in them, in declaration order. A message
// nested two levels down would not be listed, so the tests that loop over this list would pass it
// by.
std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> messages;
  for (const FileDescriptor* file : {LowLevel(), HighLevel()}) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages.push_back(file->message_type(i));
      for (int j = 0; j < file->message_type(i)->nested_type_count(); ++j) {
        messages.push_back(file->message_type(i)->nested_type(j));
      }
    }
  }
  return messages;
}

// The generated factory returns the type's immutable default instance, and New() makes a fresh
// mutable object of the same concrete class on the heap, which the caller owns.
std::unique_ptr<Message> NewMessage(const Descriptor* type) {
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// A message of `type` that the generated check refuses: the empty message
// when it has a required field, else one whose message field holds such a
// message.  Null when no content can make it uninitialised.
std::unique_ptr<Message> Uninitialised(const Descriptor* type) {
  std::unique_ptr<Message> message = NewMessage(type);
  // Base case of the recursion: with nothing set, only a required field of the message itself can
  // fail the check, since absent submessages are not examined.
  if (!message->IsInitialized()) return message;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // The search goes depth first and remembers no visited types, so it ends only while no message
    // type reaches itself before a required field is found. As an example, FTruncateResponse can
    // be refused through open_response, because an openResponse can itself be uninitialised.
    std::unique_ptr<Message> inner = Uninitialised(field->message_type());
    if (inner == nullptr) continue;
    // The field must be present for the check to descend into it: a repeated field gets one
    // element, a singular one is marked as set by the mutable access.
    Message* slot = field->is_repeated()
                        ? message->GetReflection()->AddMessage(message.get(), field)
                        : message->GetReflection()->MutableMessage(message.get(), field);
    // Copying does not run the required-field check, so the incomplete content arrives intact. The
    // slot and inner share one type, as CopyFrom needs.
    slot->CopyFrom(*inner);
    return message;
  }
  return nullptr;
}

// Required fields propagate into every message that holds them: exactly
// these 34 of the 88 messages can fail the check, and for each the checked
// parse refuses what the partial parse accepts.
TEST(MetadataSchemasTest, MessagesThatCanBeUninitialised) {
  // Names are unqualified and case-sensitive: GetAttrResponse and getattrResponse are two entries,
  // one for each interface, while a nested message would appear without its outer name.
  const std::set<std::string> expected = {
      // POSIX file interface
      "XAttrs", "Stat", "DirectoryEntry", "DirectoryEntries", "HardLink", "openResponse",
      "LookupResponse", "SetAttrRequest", "SetAttrResponse", "GetAttrResponse", "MkdirResponse",
      "UnlinkResponse", "SymlinkResponse", "CreateSpecialFileResponse", "RenameResponse",
      "LinkResponse", "ReaddirResponse", "ListXattrResponse", "GetAclResponse",
      // file-level interface
      "getattrRequest", "getattrResponse", "getxattrRequest", "getxattrResponse", "readdirRequest",
      "setattrRequest", "setattrResponse", "GetOrCreateSegmentRequest", "corvalfs_rmvolRequest",
      "UpdateFileSizeRequest", "corvalfs_set_read_only_xattrRequest",
      "corvalfs_set_read_only_xattrResponse", "FTruncateResponse", "setaclRequest",
      "GetFileSizeAndTruncateEpochRequest"};

  std::set<std::string> found;
  const std::vector<const Descriptor*> messages = AllMessages();
  // Pins the total, so adding or removing a message forces a look at the expected set too.
  EXPECT_EQ(messages.size(), 88u);
  for (const Descriptor* type : messages) {
    SCOPED_TRACE(type->full_name());
    std::unique_ptr<Message> message = Uninitialised(type);
    if (message == nullptr) {
      EXPECT_TRUE(NewMessage(type)->IsInitialized());
      continue;
    }
    found.insert(type->name());
    EXPECT_FALSE(message->IsInitialized());
    EXPECT_FALSE(message->InitializationErrorString().empty());
    std::string bytes;
    // The partial form skips the required-field check. A type with a required field of its own
    // gives an empty string here; one that fails through a field gives that field's tag and a
    // length.
    ASSERT_TRUE(message->SerializePartialToString(&bytes));
    std::unique_ptr<Message> read = NewMessage(type);
    EXPECT_FALSE(read->ParseFromString(bytes));
    // Parsing clears the message first, so the object left by the refused parse can be used again.
    ASSERT_TRUE(read->ParsePartialFromString(bytes));
    std::string again;
    ASSERT_TRUE(read->SerializePartialToString(&again));
    // Equal bytes show that the partial parse kept the presence of submessages that are themselves
    // empty. Hex keeps a mismatch readable.
    EXPECT_EQ(Hex(again), Hex(bytes));
  }
  EXPECT_EQ(found, expected);
}

TEST(MetadataSchemasTest, EnumValidityChecks) {
  struct Case {
    const char* name;
    // Generated checks are plain functions over int, so top-level and nested enums fit the same
    // pointer type.
    bool (*is_valid)(int);
    std::vector<int> valid;
    std::vector<int> invalid;
  };
  // The flag enums accept single declared bits, not combinations: for Setattrs, 3 (1|2) and 48
  // (16|32) are refused, so a combined mask cannot be tested with IsValid. Zero is valid only
  // where the enum declares it, as ACCESS_FLAGS does.
  const Case cases[] = {
      {"Setattrs", Setattrs_IsValid, {1, 2, 4, 8, 16, 32, 64, 128, 256}, {0, 3, 48, 512, -1}},
      {"XATTR_FLAGS", XATTR_FLAGS_IsValid, {1, 2}, {0, 3}},
      {"ACCESS_FLAGS", ACCESS_FLAGS_IsValid, {0, 1, 2, 4, 8}, {3, 6, 16, -1}},
      {"DirectoryEntryOrder", DirectoryEntryOrder_IsValid, {1, 2}, {0, 3}},
      {"LocationType", openResponse_ExternalLocation_LocationType_IsValid, {1, 2}, {0, 3}},
      {"OpenByIdMode", CreateOrOpenRequest_OpenByIdMode_IsValid, {0, 1, 2}, {3, -1}},
      {"AuthenticationSource",
       WhoAmIResponse_AuthenticationSource_IsValid,
       {0, 1, 2, 3, 4, 5},
       {6, -1}},
      {"RenewedCredentialsError", RenewedCredentialsError_IsValid, {1, 2, 3, 4}, {0, 5, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int number : c.valid) EXPECT_TRUE(c.is_valid(number)) << number;
    for (int number : c.invalid) EXPECT_FALSE(c.is_valid(number)) << number;
  }

  // Names print a renewal's permanent error; an undeclared number has none.
  EXPECT_EQ(RenewedCredentialsError_Name(DELETED_FILE), "DELETED_FILE");
  EXPECT_EQ(RenewedCredentialsError_Name(7), "");
  // Starts at a value other than the expected one, so the comparison below proves that the parse
  // wrote its result.
  RenewedCredentialsError parsed = INVALID_SIGNATURE;
  EXPECT_TRUE(RenewedCredentialsError_Parse("INVALID_FILE_STATE", &parsed));
  EXPECT_EQ(parsed, INVALID_FILE_STATE);
  // Name lookup is case-sensitive.
  EXPECT_FALSE(RenewedCredentialsError_Parse("invalid_file_state", &parsed));
  EXPECT_EQ(WhoAmIResponse::AuthenticationSource_Name(WhoAmIResponse::TENANT_IP), "TENANT_IP");

  EXPECT_EQ(Setattrs_MIN, SETATTR_MODE);
  EXPECT_EQ(Setattrs_MAX, SETATTR_IMMUTABLE);
  // ARRAYSIZE is the highest value plus one, not the number of values: Setattrs ends at 256 and
  // gives 257, ACCESS_FLAGS ends at 8 and gives 9 for five values.
  EXPECT_EQ(Setattrs_ARRAYSIZE, 257);
  EXPECT_EQ(ACCESS_FLAGS_MIN, ACCESS_FLAGS_F_OK);
  EXPECT_EQ(ACCESS_FLAGS_ARRAYSIZE, 9);
  EXPECT_EQ(RenewedCredentialsError_MIN, INVALID_SIGNATURE);
  EXPECT_EQ(RenewedCredentialsError_ARRAYSIZE, 5);
  EXPECT_EQ(CreateOrOpenRequest::OpenByIdMode_ARRAYSIZE, 3);
}

// A field that a newer service adds to any message survives a parse and a
// serialisation unchanged, and so do a copy's.
TEST(MetadataSchemasTest, EveryMessageKeepsUnknownFields) {
  // Two fields numbered 127: tag F8 07 is 1016 = 127*8+0, a varint holding 42, and FA 07 is 1018 =
  // 127*8+2, a one-byte string. The number has to stay undeclared in both schemas, or the bytes
  // would no longer be unknown.
  const std::string unknown = Bytes({0xF8, 0x07, 0x2A, 0xFA, 0x07, 0x01, 'x'});  // 127, 127
  for (const Descriptor* type : AllMessages()) {
    SCOPED_TRACE(type->full_name());
    std::unique_ptr<Message> message = NewMessage(type);
    // Partial calls are needed because some of these types have required fields that the input
    // leaves out.
    ASSERT_TRUE(message->ParsePartialFromString(unknown));
    std::string bytes;
    ASSERT_TRUE(message->SerializePartialToString(&bytes));
    EXPECT_EQ(Hex(bytes), Hex(unknown));
    std::unique_ptr<Message> copy = NewMessage(type);
    copy->CopyFrom(*message);
    ASSERT_TRUE(copy->SerializePartialToString(&bytes));
    EXPECT_EQ(Hex(bytes), Hex(unknown));
  }
}

// URLs that grant access by themselves never appear in printed requests or
// answers, at whatever depth; the wire carries them unchanged.  Bucket URLs
// and file ids are not secret.
TEST(MetadataSchemasTest, SecretUrlsAreNeverPrinted) {
  const std::string secret = "https://objects.example/file?signature=SECRETTOKEN";
  const std::string placeholder = "-----SECRET_REMOVED-----";

  openResponse open;
  openResponse::ExternalLocation* location = open.mutable_external_location();
  location->set_object_url(secret);
  location->set_bucket_url("https://bucket.example");
  location->set_location_id("loc-1");
  // Holds the same location one level deeper, to show that masking reaches nested messages.
  FTruncateResponse truncate;
  *truncate.mutable_open_response() = open;

  RenewMultipleExternalUrlsRequest request;
  // Two entries show that each element of a repeated field is masked, hence the count of 2 below.
  for (int i = 0; i < 2; ++i) {
    CurrentExternalUrl* current = request.add_current_external_url();
    current->set_global_file_id("v:1");
    current->set_url(secret);
  }
  RenewMultipleExternalUrlsResponse response;
  // Points into response, which must stay alive and unmodified until the cases have run.
  RenewedExternalUrl* renewed = response.add_external_url();
  renewed->set_global_file_id("v:1");
  renewed->set_url(secret);
  renewed->set_expiration_timestamp_ms(5);

  struct Case {
    const char* what;
    // A reference, so the messages built above must outlive the table.
    const Message& message;
    int secrets;
  };
  const Case cases[] = {
      {"open answer", open, 1},
      {"truncation answer", truncate, 1},
      {"URL renewal request", request, 2},
      {"URL renewal answer", response, 1},
      {"one current URL", request.current_external_url(0), 1},
      {"one renewed URL", *renewed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& text :
         {rpc::MessageText(c.message), rpc::MessageTextOneLine(c.message)}) {
      // Looks for the token alone rather than the whole URL, so a partly masked URL would fail as
      // well.
      EXPECT_THAT(text, Not(HasSubstr("SECRETTOKEN")));
      size_t count = 0;
      // Counts placeholders, resuming one character past each hit. An exact count catches a secret
      // field dropped from the output as well as an ordinary field masked by mistake: open sets
      // three strings but expects 1.
      for (size_t at = text.find(placeholder); at != std::string::npos;
           at = text.find(placeholder, at + 1)) {
        ++count;
      }
      EXPECT_EQ(count, static_cast<size_t>(c.secrets)) << text;
    }
    std::string wire;
    ASSERT_TRUE(c.message.SerializeToString(&wire));
    // Strings are stored on the wire as raw bytes after their length, so the URL can be found as a
    // substring even inside nested messages.
    EXPECT_THAT(wire, HasSubstr(secret));
  }
  const std::string printed = rpc::MessageTextOneLine(open);
  EXPECT_THAT(printed, HasSubstr("https://bucket.example"));
  EXPECT_THAT(printed, HasSubstr("loc-1"));
  EXPECT_THAT(rpc::MessageTextOneLine(request), HasSubstr("v:1"));
}

}  // namespace
}  // namespace velmora::pbrpc
