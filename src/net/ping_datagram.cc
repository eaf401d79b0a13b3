#include "net/ping_datagram.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstring>
#include <random>
#include <vector>

#include "base/text.h"
#include "foundation/SERVICEPING.pb.h"
#include "net/buffer_view.h"
#include "net/client_request_data.h"
#include "net/record_marker.h"
#include "pbrpc/RPC.pb.h"
#include "util/logging.h"

namespace velmora::rpc {

size_t SerializePingDatagram(const std::string& token, uint32_t call_id, char* buffer) {
  pbrpc::ServicePingRequest request;
  request.set_token(token);
  // Sent present with 0: the services read the field.
  request.set_local_timestamp_ms(0);
  ClientRequestData client_request(kServicePingInterfaceId, kServicePingProcId, call_id,
                                   /*request_id=*/0, /*delegation_credentials=*/nullptr, &request,
                                   /*data=*/{}, /*priority=*/0, /*trace_call=*/false,
                                   /*estimated_response_data_size=*/0);
  CHECK(client_request.SerializeToInternalBuffer());
  const SendBuffers buffers_to_send = client_request.GetSendBuffers();
  CHECK(buffers_to_send.size() == 1);
  CHECK(static_cast<size_t>(buffers_to_send[0].size()) < kPingBufferSize);
  const size_t length = static_cast<size_t>(buffers_to_send[0].size());
  std::memcpy(buffer, buffers_to_send[0].get(), length);
  return length;
}

std::optional<PingAnswer> ParsePingAnswer(const char* data, size_t size) {
  if (size < RecordMarker::kSize) {
    return std::nullopt;
  }
  const RecordMarker marker(data);
  // The lengths come from the peer: summed in 64 bits, they must stay within
  // the bytes that arrived.
  const uint64_t header_len = marker.header_len();
  const uint64_t message_len = marker.message_len();
  if (RecordMarker::kSize + header_len + message_len > size) {
    return std::nullopt;
  }
  // The header's checksum prefix parses as its own field 666; the message's
  // as an unknown field of the response.
  pbrpc::RPCHeader header;
  const char* header_bytes = data + RecordMarker::kSize;
  // Partial parse and an explicit check: a peer's bad datagram is dropped
  // without protobuf's own error log.
  if (!header.ParsePartialFromArray(header_bytes, static_cast<int>(header_len)) ||
      !header.IsInitialized() || header.message_type() != pbrpc::RPC_RESPONSE_SUCCESS) {
    return std::nullopt;
  }
  pbrpc::ServicePingResponse response;
  if (!response.ParsePartialFromArray(header_bytes + header_len, static_cast<int>(message_len)) ||
      !response.IsInitialized()) {
    return std::nullopt;
  }
  return PingAnswer{response.token(), response.service_start_timestamp_ms()};
}

std::string MakePingToken(const std::string& host, uint16_t port, int64_t sent_ns,
                          uint64_t nonce) {
  char nonce_text[17];
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    nonce_text[i] = kHexDigits[nonce & 0xF];
    nonce >>= 4;
  }
  nonce_text[16] = '\0';
  return host + "-" + std::to_string(port) + ";" + std::to_string(sent_ns) + ";" + nonce_text;
}

PingTokenStatus ParsePingTokenTime(const std::string& token, int64_t* sent_ns) {
  const std::vector<std::string> parts = SplitString(token, ";", /*skip_empty=*/false);
  if (parts.size() != 3) {
    return PingTokenStatus::kMalformed;
  }
  const std::string& time = parts[1];
  const char* end = time.data() + time.size();
  const auto [next, error] = std::from_chars(time.data(), end, *sent_ns);
  if (time.empty() || error != std::errc() || next != end) {
    return PingTokenStatus::kBadTime;
  }
  return PingTokenStatus::kValid;
}

uint64_t MakePingNonce() {
  uint64_t nonce = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof(nonce)) == 1) {
    return nonce;
  }
  // The generator could not seed itself; the kernel's source still serves.
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace velmora::rpc
