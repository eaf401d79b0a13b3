#include "net/response_header.h"

#include <cstdint>

#include <google/protobuf/io/coded_stream.h>

#include "base/crc.h"
#include "net/buffer_view.h"
#include "net/rpc_client_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "threads/memory_bandwidth_monitor.h"

namespace velmora::rpc {

namespace {

// Bytes of the checksum record that opens the header and message sections.
constexpr int64_t kResponseSectionChecksumSize = 6;

// CRC-32C of a section's bytes after its checksum record.
uint32_t ResponseSectionPayloadCrc(const BufferView& section) {
  const int64_t payload = section.size() - kResponseSectionChecksumSize;
  MemoryBandwidthMonitor::AddReadBytes(static_cast<uint64_t>(payload));
  return ComputeCrc32c(section.get() + kResponseSectionChecksumSize, static_cast<int32_t>(payload));
}

// A fixed32 field's value, as the generated parser reads it.
uint32_t LittleEndian32(const uint8_t* bytes) {
  uint32_t value = 0;
  google::protobuf::io::CodedInputStream::ReadLittleEndian32FromArray(bytes, &value);
  return value;
}

// The header of a plain answer as servers send it: call id, message type
// and checksum, each in its shortest form, in any order, and nothing else.
// Read here, for the generated parser's set-up costs more than these few
// bytes; false, with *header untouched, for every other header, which the
// generated parser then reads (the same result for these).
bool ParsePlainResponseHeader(const BufferView& section, pbrpc::RPCHeader* header) {
  const auto* at = reinterpret_cast<const uint8_t*>(section.get());
  const uint8_t* const end = at + section.size();
  bool has_call_id = false;
  bool has_type = false;
  bool has_crc = false;
  uint32_t call_id = 0;
  uint32_t type = 0;
  uint32_t crc = 0;
  while (at < end) {
    const int64_t left = end - at;
    if (at[0] == 0x0D && left >= 5) {  // field 1, fixed32
      call_id = LittleEndian32(at + 1);
      has_call_id = true;
      at += 5;
    } else if (at[0] == 0x10 && left >= 2 && at[1] < 0x80) {  // field 2, one-byte varint
      type = at[1];
      has_type = true;
      at += 2;
    } else if (at[0] == 0xD5 && left >= 6 && at[1] == 0x29) {  // field 666, fixed32
      crc = LittleEndian32(at + 2);
      has_crc = true;
      at += 6;
    } else {
      return false;
    }
  }
  if (!has_call_id || !has_type || !pbrpc::MessageType_IsValid(static_cast<int>(type))) {
    return false;
  }
  header->Clear();
  header->set_call_id(call_id);
  header->set_message_type(static_cast<pbrpc::MessageType>(type));
  if (has_crc) header->set_crc_iscsi(crc);
  return true;
}

int32_t ResponseChecksumFailure(std::string* error_text, std::string text) {
  client_metrics::rpc_checksum_error.Increment();
  *error_text = std::move(text);
  return pbrpc::RPC_CHECKSUM_ERROR;
}

}  // namespace

int32_t ParseResponseHeader(const BufferView& header_section, const BufferView& message_section,
                            std::string_view host, pbrpc::RPCHeader* header,
                            std::string* error_text) {
  // The peer's name as text only for an error's message.
  const auto peer = [host] { return std::string(host); };
  // ParseFromArray also refuses a header without its required fields, and
  // one whose required enums hold values this client does not know.
  if (header_section.size() > INT32_MAX ||
      (!ParsePlainResponseHeader(header_section, header) &&
       !header->ParseFromArray(header_section.get(), static_cast<int>(header_section.size())))) {
    *error_text = "received garbage header from '" + peer() + "', closing connection";
    return pbrpc::NETWORK_ERROR;
  }
  if (!header->has_crc_iscsi()) {
    return ResponseChecksumFailure(error_text, "RPC response header has no checksum, from '" + peer() +
                                           "', closing connection");
  }
  // A header that parsed with field 666 set holds at least its 6 bytes.
  const uint32_t header_crc = ResponseSectionPayloadCrc(header_section);
  if (header_crc != header->crc_iscsi()) {
    return ResponseChecksumFailure(error_text, "received garbage response header (crc mismatch, expected " +
                                           std::to_string(header->crc_iscsi()) + ", got " +
                                           std::to_string(header_crc) + ") from '" + peer() +
                                           "', closing connection");
  }
  if (message_section.empty()) {
    return 0;
  }
  if (message_section.size() < kResponseSectionChecksumSize) {
    return ResponseChecksumFailure(error_text,
                           "RPC response message is too short or unparsable (no checksum), from '" +
                               peer() + "', closing connection");
  }
  // Six bytes hold field 666 only as its two tag bytes and four value bytes;
  // any other six bytes go to the generated parser for their error.
  const auto* record = reinterpret_cast<const uint8_t*>(message_section.get());
  uint32_t expected_crc = 0;
  if (record[0] == 0xD5 && record[1] == 0x29) {
    expected_crc = LittleEndian32(record + 2);
  } else {
    pbrpc::RPCHeaderChecksum message_checksum;
    if (!message_checksum.ParseFromArray(message_section.get(),
                                         static_cast<int>(kResponseSectionChecksumSize))) {
      return ResponseChecksumFailure(
          error_text, "RPC response message is too short or unparsable (no checksum), from '" +
                          peer() + "', closing connection");
    }
    if (!message_checksum.has_crc_iscsi()) {
      return ResponseChecksumFailure(error_text, "RPC response message has no checksum, from '" +
                                                     peer() + "', closing connection");
    }
    expected_crc = message_checksum.crc_iscsi();
  }
  if (message_section.size() > INT32_MAX) {
    *error_text = "received garbage header from '" + peer() + "', closing connection";
    return pbrpc::NETWORK_ERROR;
  }
  const uint32_t message_crc = ResponseSectionPayloadCrc(message_section);
  if (message_crc != expected_crc) {
    return ResponseChecksumFailure(error_text, "received garbage response (crc mismatch, expected " +
                                           std::to_string(expected_crc) + ", got " +
                                           std::to_string(message_crc) + ") from '" + peer() +
                                           "', closing connection");
  }
  return 0;
}

ResponseOutcome ClassifyResponse(const pbrpc::RPCHeader& header) {
  if (header.interim_response()) {
    return ResponseOutcome::kInterim;
  }
  if (header.has_error_response() || header.message_type() == pbrpc::RPC_RESPONSE_ERROR) {
    return ResponseOutcome::kError;
  }
  return ResponseOutcome::kSuccess;
}

const pbrpc::RPCHeader_ErrorResponse& ResponseError(const pbrpc::RPCHeader& header,
                                                    std::string_view host,
                                                    pbrpc::RPCHeader_ErrorResponse* stand_in) {
  if (header.has_error_response()) {
    return header.error_response();
  }
  stand_in->Clear();
  stand_in->set_error_type(pbrpc::INTERNAL_SERVER_ERROR);
  stand_in->set_error_message("error response without error details from '" + std::string(host) +
                              "'");
  return *stand_in;
}

}  // namespace velmora::rpc
