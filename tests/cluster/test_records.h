#pragma once

// Requests framed by hand and responses read and checked by hand, for the
// test cluster's own tests: the expected bytes come from the record layout,
// with the CRC-32C routine called directly, not from the cluster's framing.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crc.h"
#include "pbrpc/RPC.pb.h"
#include "testing/EchoTest.pb.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/raw_client.h"
#include "tests/support/wire_bytes.h"

namespace velmora::testcluster {

using testing_support::Bytes;
using testing_support::Hex;

using HeaderEdit = std::function<void(pbrpc::RPCHeader&)>;

inline pbrpc::RPCHeader RequestHeaderFor(uint32_t call_id, uint32_t interface_id, uint32_t proc_id) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_REQUEST);
  header.mutable_request_header()->set_interface_id(interface_id);
  header.mutable_request_header()->set_proc_id(proc_id);
  header.mutable_request_header()->set_priority(0);
  return header;
}

// A request record framed by hand, as the client's serializer lays it out:
// marker, checksum record, header, checksum record, message, data.
inline std::string HandFramedRequest(const pbrpc::RPCHeader& header, const std::string& message,
                              const std::string& data = {}) {
  const std::string header_bytes = header.SerializeAsString();
  auto checksum = [](const std::string& bytes) {
    const uint32_t crc = ComputeCrc32c(bytes.data(), static_cast<int32_t>(bytes.size()));
    return Bytes({0xD5, 0x29, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                  static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)});
  };
  auto big_endian = [](uint32_t value) {
    return Bytes({static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
  };
  return big_endian(static_cast<uint32_t>(header_bytes.size() + 6)) +
         big_endian(static_cast<uint32_t>(message.size() + 6)) +
         big_endian(static_cast<uint32_t>(data.size())) + checksum(header_bytes) + header_bytes +
         checksum(message) + message + data;
}

inline std::string EchoRecord(uint32_t call_id, const std::string& payload, const std::string& data = {},
                       const HeaderEdit& edit = {}) {
  pbrpc::RPCHeader header =
      RequestHeaderFor(call_id, EchoService::kInterfaceId, EchoService::kEchoProcId);
  if (edit) edit(header);
  echotest::EchoRequest request;
  request.set_payload(payload);
  return HandFramedRequest(header, request.SerializeAsString(), data);
}

// A response as the client reads it: the sections' checksums verified with
// the CRC-32C routine directly, the header parsed.
struct ReadResponse {
  pbrpc::RPCHeader header;
  std::string message;
  std::string data;
};

inline void CheckChecksumRecord(const std::string& section, std::string* payload) {
  ASSERT_GE(section.size(), 6u);
  const std::string rest = section.substr(6);
  const uint32_t crc = ComputeCrc32c(rest.data(), static_cast<int32_t>(rest.size()));
  EXPECT_EQ(Hex(section.substr(0, 6)),
            Hex(Bytes({0xD5, 0x29, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                       static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)})));
  *payload = rest;
}

inline void ReadOneResponse(RawClient& client, ReadResponse* response) {
  RawRecord record;
  ASSERT_TRUE(client.ReadRecord(&record));
  ASSERT_EQ(record.version, 0);
  std::string header_bytes;
  ASSERT_NO_FATAL_FAILURE(CheckChecksumRecord(record.header_section, &header_bytes));
  ASSERT_TRUE(response->header.ParseFromString(header_bytes));
  // The whole section parses too, with the checksum as the header's own field.
  pbrpc::RPCHeader whole;
  ASSERT_TRUE(whole.ParseFromString(record.header_section));
  EXPECT_TRUE(whole.has_crc_iscsi());
  ASSERT_NO_FATAL_FAILURE(CheckChecksumRecord(record.message_section, &response->message));
  response->data = record.data;
}

}  // namespace velmora::testcluster
