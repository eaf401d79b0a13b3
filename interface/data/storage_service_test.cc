// The storage service's envelopes on the wire: where each procedure's
// sub-message lands, the common fields in number order, the lease request
// that rides on getFileSize, what an answer from a newer service keeps, and
// how an envelope is printed.

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "data/STORAGESERVICE.pb.h"
#include "interface/metadata/wire_cases.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace osd {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using velmora::schema_tests::Serialized;
using velmora::testing_support::Bytes;
using velmora::testing_support::Hex;

// Each procedure's sub-request and sub-response, set present and empty, as
// the only field of its envelope.  The numbers above 15 take two tag bytes,
// and the request and response numbers of one procedure often differ.  An
// empty sub-message still travels (syncFile and notifyClose send theirs
// empty; an empty set_lock_request is the lock query).
TEST(StorageServiceEnvelopeTest, EachProcedureHasItsOwnSubMessageTag) {
  struct Row {
    const char* procedure;
    const char* request_field;
    std::string request_bytes;
    const char* response_field;
    std::string response_bytes;
  };
  const std::vector<Row> rows = {
      {"read", "read_request", Bytes({0x52, 0x00}), "read_response", Bytes({0x52, 0x00})},
      {"write", "write_request", Bytes({0x5A, 0x00}), "write_response", Bytes({0x5A, 0x00})},
      {"truncate", "truncate_request", Bytes({0x62, 0x00}), "truncate_response",
       Bytes({0x62, 0x00})},
      {"deleteFile", "delete_file_request", Bytes({0x72, 0x00}), "delete_file_response",
       Bytes({0x72, 0x00})},
      {"getFileSize", "get_file_size_request", Bytes({0x6A, 0x00}), "get_file_size_response",
       Bytes({0x6A, 0x00})},
      {"setLock", "set_lock_request", Bytes({0x7A, 0x00}), "set_lock_response",
       Bytes({0x7A, 0x00})},
      {"checkLock", "check_lock_request", Bytes({0x82, 0x01, 0x00}), "check_lock_response",
       Bytes({0x82, 0x01, 0x00})},
      {"unlock", "unlock_request", Bytes({0x8A, 0x01, 0x00}), "unlock_response",
       Bytes({0x8A, 0x01, 0x00})},
      {"resetFile", "reset_file_request", Bytes({0x92, 0x01, 0x00}), "reset_file_response",
       Bytes({0x92, 0x01, 0x00})},
      {"syncFile", "sync_file_request", Bytes({0x9A, 0x01, 0x00}), "sync_file_response",
       Bytes({0x9A, 0x01, 0x00})},
      {"getEcState", "get_ec_state_request", Bytes({0xBA, 0x01, 0x00}), "get_ec_state_response",
       Bytes({0xAA, 0x01, 0x00})},
      {"commitEcState", "commit_ec_state_request", Bytes({0xC2, 0x01, 0x00}),
       "commit_ec_state_response", Bytes({0xB2, 0x01, 0x00})},
      {"resetFileForEcRebuild", "reset_ec_file_request", Bytes({0xFA, 0x01, 0x00}),
       "reset_ec_file_response", Bytes({0xD2, 0x01, 0x00})},
      {"updateEcObjectCommitId", "update_ec_object_commit_id_request",
       Bytes({0x82, 0x02, 0x00}), "update_ec_object_commit_id_response",
       Bytes({0xDA, 0x01, 0x00})},
      {"notifyClose", "notify_close_request", Bytes({0xCA, 0x01, 0x00}), "notify_close_response",
       Bytes({0xBA, 0x01, 0x00})},
      {"inconsistentRead", "inconsistent_read_request", Bytes({0xDA, 0x01, 0x00}),
       "inconsistent_read_response", Bytes({0xC2, 0x01, 0x00})},
      {"getObjectVersions", "get_object_versions_request", Bytes({0xE2, 0x01, 0x00}),
       "get_object_versions_response", Bytes({0xCA, 0x01, 0x00})},
      {"freezeFile", "freeze_file_request", Bytes({0x8A, 0x02, 0x00}), "freeze_file_response",
       Bytes({0xE2, 0x01, 0x00})},
  };
  const auto* service = StorageServiceRequest::descriptor()->file()->FindServiceByName(
      "StorageService");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(rows.size(), static_cast<size_t>(service->method_count()));

  for (const Row& row : rows) {
    SCOPED_TRACE(row.procedure);
    const auto* method = service->FindMethodByName(row.procedure);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type(), StorageServiceRequest::descriptor());
    EXPECT_EQ(method->output_type(), StorageServiceResponse::descriptor());

    StorageServiceRequest request;
    const FieldDescriptor* request_field =
        request.GetDescriptor()->FindFieldByName(row.request_field);
    ASSERT_NE(request_field, nullptr);
    request.GetReflection()->MutableMessage(&request, request_field);
    EXPECT_EQ(Hex(Serialized(request)), Hex(row.request_bytes));

    StorageServiceRequest read_request;
    ASSERT_TRUE(read_request.ParseFromString(row.request_bytes));
    EXPECT_TRUE(read_request.GetReflection()->HasField(read_request, request_field));
    std::vector<const FieldDescriptor*> set_fields;
    read_request.GetReflection()->ListFields(read_request, &set_fields);
    EXPECT_EQ(set_fields.size(), 1u);

    StorageServiceResponse response;
    const FieldDescriptor* response_field =
        response.GetDescriptor()->FindFieldByName(row.response_field);
    ASSERT_NE(response_field, nullptr);
    response.GetReflection()->MutableMessage(&response, response_field);
    EXPECT_EQ(Hex(Serialized(response)), Hex(row.response_bytes));

    StorageServiceResponse read_response;
    ASSERT_TRUE(read_response.ParseFromString(row.response_bytes));
    EXPECT_TRUE(read_response.GetReflection()->HasField(read_response, response_field));
  }
}

// A write under an erasure-coding lease, with every common field the
// stripe's preparation fills.  Set in declaration order, written in number
// order: 3, 4, 5, 6, 11, then 21, 26 and 30 with two-byte tags.
TEST(StorageServiceEnvelopeTest, RequestWritesCommonFieldsInNumberOrder) {
  StorageServiceRequest request;
  request.set_device_id(17);
  request.mutable_access_capability()->set_global_file_id("f");
  request.mutable_access_capability()->set_signature("s");
  request.mutable_replica_set()->set_version(2);
  request.mutable_replica_set()->add_device_id(17);
  request.mutable_replica_set()->add_device_id(8);
  request.mutable_on_disk_format()->set_block_size_bytes(4096);
  request.mutable_on_disk_format()->set_object_size_bytes(131072);
  request.set_storage_file_id("f#0,1");
  request.set_initial_rpc_after_creation(true);
  request.mutable_write_request()->set_object_number(2);
  request.mutable_write_request()->set_sync(true);
  request.set_lock_owner_id("u/1:7");

  const std::string wire = Bytes({
      0x1A, 0x06, 0x0A, 0x01, 'f', 0x1A, 0x01, 's',                 // access_capability
      0x22, 0x06, 0x08, 0x02, 0x10, 0x11, 0x10, 0x08,               // replica_set
      0x2A, 0x07, 0x08, 0x80, 0x20, 0x10, 0x80, 0x80, 0x08,         // on_disk_format
      0x32, 0x05, 'f', '#', '0', ',', '1',                          // storage_file_id
      0x5A, 0x04, 0x10, 0x02, 0x28, 0x01,                           // write_request
      0xA8, 0x01, 0x01,                                             // initial_rpc_after_creation
      0xD0, 0x01, 0x11,                                             // device_id
      0xF2, 0x01, 0x05, 'u', '/', '1', ':', '7',                    // lock_owner_id
  });
  EXPECT_EQ(Hex(Serialized(request)), Hex(wire));

  StorageServiceRequest read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.device_id(), 17);
  EXPECT_EQ(read.storage_file_id(), "f#0,1");
  EXPECT_TRUE(read.initial_rpc_after_creation());
  EXPECT_EQ(read.lock_owner_id(), "u/1:7");
  EXPECT_EQ(read.replica_set().device_id_size(), 2);
  EXPECT_EQ(read.write_request().object_number(), 2);
  EXPECT_TRUE(read.GetReflection()->GetUnknownFields(read).empty());

  // The first attempt after creation says true; every later one says false,
  // and false is sent, not left out.
  read.set_initial_rpc_after_creation(false);
  EXPECT_NE(Serialized(read).find(Bytes({0xA8, 0x01, 0x00})), std::string::npos);
}

// A lease is taken in the same round trip that fetches the stripe's size
// and state: the request carries both sub-requests, the answer both
// sub-responses.  The lease record covers the whole stripe (offset 0,
// length -1 as a ten-byte varint).
TEST(StorageServiceEnvelopeTest, GetFileSizeCarriesTheLeaseRequestAndItsAnswer) {
  const std::string lease = Bytes({
      0x12, 0x05, 'u', '/', '1', ':', '7',                                     // owner_id
      0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,        // length -1
      0x20, 0x00,                                                              // offset 0
      0x28, 0x01,                                                              // exclusive
      0x30, 0x03,                                                              // EC_LEASE
  });
  ASSERT_EQ(lease.size(), 0x18u);

  StorageServiceRequest request;
  request.mutable_get_file_size_request();
  SetLockRequest* set_lock = request.mutable_set_lock_request();
  Lock* lock = set_lock->add_lock();
  lock->set_owner_id("u/1:7");
  lock->set_length(-1);
  lock->set_offset(0);
  lock->set_exclusive(true);
  lock->set_lock_namespace(Lock::EC_LEASE);
  set_lock->set_wait_for_lock(false);
  EXPECT_EQ(Hex(Serialized(request)),
            Hex(Bytes({0x6A, 0x00, 0x7A, 0x1C, 0x12, 0x18}) + lease + Bytes({0x20, 0x00})));

  const std::string answer =
      Bytes({0x0A, 0x04, 0x08, 0x00, 0x10, 0x00,              // size 0, truncate epoch 0
             0x6A, 0x06, 0x12, 0x04, 0x08, 0x00, 0x10, 0x05,  // ec_state: not dirty, commit 5
             0x7A, 0x1D, 0x08, 0xE8, 0x07, 0x12, 0x18}) +     // timeout 1000, the lease
      lease;
  StorageServiceResponse response;
  ASSERT_TRUE(response.ParseFromString(answer));
  EXPECT_TRUE(response.has_file_size_update());
  EXPECT_TRUE(response.file_size_update().has_size_in_bytes());
  EXPECT_EQ(response.file_size_update().truncate_epoch(), 0);
  ASSERT_TRUE(response.get_file_size_response().has_ec_state());
  EXPECT_TRUE(response.get_file_size_response().ec_state().has_dirty());
  EXPECT_EQ(response.get_file_size_response().ec_state().commit_id(), 5);
  ASSERT_TRUE(response.has_set_lock_response());
  EXPECT_EQ(response.set_lock_response().lock_timeout_timestamp_ms(), 1000);
  ASSERT_EQ(response.set_lock_response().locks_size(), 1);
  const Lock& granted = response.set_lock_response().locks(0);
  EXPECT_EQ(granted.lock_namespace(), Lock::EC_LEASE);
  EXPECT_EQ(granted.owner_id(), "u/1:7");
  EXPECT_EQ(granted.length(), -1);
  EXPECT_EQ(granted.offset(), 0);
  EXPECT_EQ(Hex(Serialized(response)), Hex(answer));
}

// What the schema keeps that it does not know: numbers a newer service
// added, undeclared enum values and the numbers the schema reserves.  Each
// input parses, the known fields read as written, and the unknown ones come
// back after the known fields, in their order of arrival.
TEST(StorageServiceEnvelopeTest, UnknownInputIsKeptAndWrittenBack) {
  struct Row {
    const char* what;
    const Message* prototype;
    std::string input;
    std::string written;
  };
  const std::vector<Row> rows = {
      {"answer from a newer service, at the top and inside a sub-response",
       &StorageServiceResponse::default_instance(),
       Bytes({0xC0, 0x02, 0x01,                                 // unknown 40
              0x0A, 0x02, 0x08, 0x07,                           // file_size_update
              0x7A, 0x05, 0x48, 0x02, 0x08, 0xE8, 0x07}),       // set_lock_response + unknown 9
       Bytes({0x0A, 0x02, 0x08, 0x07, 0x7A, 0x05, 0x08, 0xE8, 0x07, 0x48, 0x02, 0xC0, 0x02,
              0x01})},
      {"OperationClass 3", &StorageServiceRequest::default_instance(),
       Bytes({0xB0, 0x01, 0x03, 0x32, 0x01, 'x'}),
       Bytes({0x32, 0x01, 'x', 0xB0, 0x01, 0x03})},
      {"OperationClass 0", &StorageServiceRequest::default_instance(),
       Bytes({0xB0, 0x01, 0x00}), Bytes({0xB0, 0x01, 0x00})},
      {"LockNamespace 4", &Lock::default_instance(), Bytes({0x30, 0x04, 0x12, 0x01, 'a'}),
       Bytes({0x12, 0x01, 'a', 0x30, 0x04})},
      {"LockNamespace -1", &Lock::default_instance(),
       Bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"ResetFileRequest reserved 3 and 4", &ResetFileRequest::default_instance(),
       Bytes({0x18, 0x01, 0x22, 0x00}), Bytes({0x18, 0x01, 0x22, 0x00})},
      {"WriteRequest reserved 6", &WriteRequest::default_instance(),
       Bytes({0x30, 0x01, 0x10, 0x02}), Bytes({0x10, 0x02, 0x30, 0x01})},
      {"WriteEcOptions reserved 3", &WriteEcOptions::default_instance(),
       Bytes({0x18, 0x05, 0x08, 0x01}), Bytes({0x08, 0x01, 0x18, 0x05})},
      {"TruncateRequest reserved 4", &TruncateRequest::default_instance(),
       Bytes({0x22, 0x01, 'z', 0x10, 0x09}), Bytes({0x10, 0x09, 0x22, 0x01, 'z'})},
      {"TruncateEcOptions reserved 2 and 6", &TruncateEcOptions::default_instance(),
       Bytes({0x10, 0x01, 0x30, 0x02, 0x08, 0x03}), Bytes({0x08, 0x03, 0x10, 0x01, 0x30, 0x02})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<Message> message(row.prototype->New());
    ASSERT_TRUE(message->ParseFromString(row.input));
    EXPECT_FALSE(message->GetReflection()->GetUnknownFields(*message).empty());
    EXPECT_EQ(Hex(Serialized(*message)), Hex(row.written));
    std::unique_ptr<Message> copy(message->New());
    copy->CopyFrom(*message);
    EXPECT_EQ(Hex(Serialized(*copy)), Hex(row.written));
  }

  StorageServiceRequest request;
  ASSERT_TRUE(request.ParseFromString(rows[1].input));
  const auto* operation_class =
      request.GetDescriptor()->FindFieldByName("OBSOLETE_operation_class");
  EXPECT_FALSE(request.GetReflection()->HasField(request, operation_class));
  EXPECT_EQ(request.GetReflection()->GetEnumValue(request, operation_class), NORMAL);
  const auto& unknown = request.GetReflection()->GetUnknownFields(request);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 22);
  EXPECT_EQ(unknown.field(0).varint(), 3u);

  Lock lock;
  ASSERT_TRUE(lock.ParseFromString(rows[3].input));
  EXPECT_FALSE(lock.has_lock_namespace());
  EXPECT_EQ(lock.lock_namespace(), Lock::POSIX);
  EXPECT_EQ(lock.owner_id(), "a");
}

// Envelopes are printed into logs and error texts.  The capability's
// signature must not show; the checksum shows as the signed number it is
// stored as, and an unknown field shows by its number.
TEST(StorageServiceEnvelopeTest, PrintedEnvelopeHidesTheCapabilitySignature) {
  StorageServiceRequest request;
  request.mutable_access_capability()->set_global_file_id("file-1");
  request.mutable_access_capability()->set_signature("sig-bytes-never-printed");
  request.set_storage_file_id("file-1#0,0");
  BlockMetadata* block = request.mutable_write_request()->add_block_metadata();
  block->set_crc(static_cast<int32_t>(0xCBF43926u));
  block->set_block_number(0);
  request.GetReflection()->MutableUnknownFields(&request)->AddVarint(40, 1);

  for (const std::string& text :
       {velmora::rpc::MessageTextOneLine(request), velmora::rpc::MessageText(request)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("sig-bytes-never-printed"), std::string::npos);
    EXPECT_NE(text.find("\"-----SECRET_REMOVED-----\""), std::string::npos);
    EXPECT_NE(text.find("global_file_id: \"file-1\""), std::string::npos);
    EXPECT_NE(text.find("crc: -873187034"), std::string::npos);
    EXPECT_NE(text.find("40: 1"), std::string::npos);
  }
  // Printing changes nothing on the wire: the signature is still sent.
  EXPECT_NE(Serialized(request).find("sig-bytes-never-printed"), std::string::npos);
}

}  // namespace
}  // namespace osd
