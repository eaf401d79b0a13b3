#include "net/client_request_data.h"

#include <google/protobuf/message.h>

#include <limits>
#include <memory>
#include <utility>

#include "base/crc.h"
#include "base/siphash.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "rpc/message_printer.h"
#include "threads/memory_bandwidth_monitor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// An RPCHeaderChecksum on the wire: field 666 as fixed32.
constexpr int64_t kChecksumSize = 6;
constexpr uint8_t kChecksumTag[2] = {0xD5, 0x29};
constexpr size_t kSignatureSize = 8;
// Headers are far smaller; larger ones are signed from the heap.
constexpr size_t kSigningStackBytes = 2048;

void WriteChecksumField(uint32_t crc, char* out) {
  out[0] = static_cast<char>(kChecksumTag[0]);
  out[1] = static_cast<char>(kChecksumTag[1]);
  for (int i = 0; i < 4; ++i) {
    out[2 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }
}

// Serializes `message` (whose size was just computed) into exactly `size`
// bytes at `out`.
bool SerializeWithKnownSize(const google::protobuf::Message& message, int64_t size, char* out) {
  auto* begin = reinterpret_cast<uint8_t*>(out);
  return message.SerializeWithCachedSizesToArray(begin) == begin + size;
}

bool FrameRpcMessage(const pbrpc::RPCHeader& header, const google::protobuf::Message& message,
                     uint32_t data_len, BufferView* out);

}  // namespace

ClientRequestData::ClientRequestData(uint32_t interface_id, uint32_t proc_id, uint32_t call_id,
                                     uint64_t request_id,
                                     const pbrpc::UserCredentials* delegation_credentials,
                                     const google::protobuf::Message* request_message,
                                     std::vector<BufferView> data, int32_t priority,
                                     bool trace_call, uint32_t estimated_response_data_size)
    : request_message_(request_message),
      data_(std::move(data)),
      arena_(arena_block_, sizeof(arena_block_)),
      send_header_(*google::protobuf::Arena::CreateMessage<pbrpc::RPCHeader>(&arena_)) {
  for (const BufferView& view : data_) {
    data_size_ += view.size();
  }
  send_header_.set_call_id(call_id);
  send_header_.set_message_type(pbrpc::RPC_REQUEST);
  auto* request_header = send_header_.mutable_request_header();
  request_header->set_interface_id(interface_id);
  request_header->set_proc_id(proc_id);
  request_header->set_request_id(static_cast<int64_t>(request_id));
  request_header->set_priority(priority);
  if (delegation_credentials != nullptr) {
    *request_header->mutable_delegation_credentials() = *delegation_credentials;
  }
  if (trace_call) {
    request_header->set_trace_call(true);
  }
  if (estimated_response_data_size != 0) {
    request_header->set_estimated_response_data_size_bytes(estimated_response_data_size);
  }
}

void ClientRequestData::SetRpcTarget(const std::string& rpc_target) {
  send_header_.mutable_request_header()->set_rpc_target(rpc_target);
}

void ClientRequestData::SetCallId(uint32_t call_id) {
  send_header_.set_call_id(call_id);
  ClearSerialized();
}

void ClientRequestData::SignWithAccessKey(const std::string& access_key_id,
                                          const std::string& access_key_secret) {
  CHECK(serialized_header_.get() == nullptr);
  CHECK(send_header_.request_header().has_delegation_credentials());
  CHECK(access_key_secret.size() == 16) << access_key_secret.size() << " bytes";
  auto* request_header = send_header_.mutable_request_header();
  request_header->mutable_delegation_credentials()->set_access_key_id(access_key_id);
  request_header->set_timestamp_s(GetClock()->GetSystemCoarseTimeS());
  // The signature covers the header as it will be sent, without itself.
  send_header_.clear_request_header_signature();
  send_header_.clear_crc_iscsi();

  const size_t size = send_header_.ByteSizeLong();
  char stack_bytes[kSigningStackBytes];
  std::unique_ptr<char[]> heap_bytes;
  char* bytes = stack_bytes;
  if (size > sizeof(stack_bytes)) {
    heap_bytes = std::make_unique<char[]>(size);
    bytes = heap_bytes.get();
  }
  CHECK(SerializeWithKnownSize(send_header_, static_cast<int64_t>(size), bytes));
  uint8_t signature[kSignatureSize];
  siphash(bytes, size, access_key_secret.data(), signature, sizeof(signature));

  auto* header_signature = send_header_.mutable_request_header_signature();
  header_signature->set_signature(signature, sizeof(signature));
  header_signature->set_signature_type(pbrpc::MessageSignature::SIPHASH_16);
}

bool ClientRequestData::SerializeToInternalBuffer() {
  CHECK(request_message_->IsInitialized());
  if (serialized_header_.get() != nullptr) {
    return true;
  }
  // The marker carries the data length in 32 bits: a wrapped length would
  // make the server read the wrong number of bytes and lose the stream.
  if (data_size_ > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "Cannot send " << GetCallDescription() << ": its " << data_size_
               << " bytes of data do not fit into one request (at most "
               << std::numeric_limits<uint32_t>::max() << " bytes)";
    return false;
  }
  return FrameRpcMessage(send_header_, *request_message_, static_cast<uint32_t>(data_size_),
                         &serialized_header_);
}

void ClientRequestData::ClearSerialized() { serialized_header_.Clear(); }

void ClientRequestData::ReleaseBuffers() {
  data_.clear();
  data_size_ = 0;
  ClearSerialized();
}

SendBuffers ClientRequestData::GetSendBuffers() const {
  SendBuffers buffers;
  buffers.reserve(1 + data_.size());
  buffers.push_back(serialized_header_);
  buffers.insert(buffers.end(), data_.begin(), data_.end());
  return buffers;
}

std::string ClientRequestData::GetCallDescription() const {
  return std::to_string(interface_id()) + "/" + std::to_string(proc_id()) +
         " (call_id=" + std::to_string(call_id()) + ")";
}

bool SerializeRpcMessageToBuffer(const pbrpc::RPCHeader& header,
                                 const google::protobuf::Message* message, uint32_t data_len,
                                 BufferView* out) {
  CHECK(message->IsInitialized());
  return FrameRpcMessage(header, *message, data_len, out);
}

namespace {

// Each size is computed once and each part serialized once, straight into
// the frame.  The message must have its required fields.
bool FrameRpcMessage(const pbrpc::RPCHeader& header, const google::protobuf::Message& message,
                     uint32_t data_len, BufferView* out) {
  const auto hs = static_cast<int64_t>(header.ByteSizeLong());
  const auto ms = static_cast<int64_t>(message.ByteSizeLong());
  // Asserts that the header section fits the marker's 24 bits.
  const RecordMarker marker(static_cast<uint32_t>(hs + kChecksumSize),
                            static_cast<uint32_t>(ms + kChecksumSize), data_len);
  *out = GetBufferPool()->AllocateView(RecordMarker::get_size() + hs + ms + 2 * kChecksumSize);
  char* const frame = out->get();
  char* const header_bytes = frame + RecordMarker::get_size() + kChecksumSize;
  char* const message_bytes = header_bytes + hs + kChecksumSize;

  marker.Serialize(frame);
  if (!SerializeWithKnownSize(header, hs, header_bytes)) {
    return false;
  }
  const uint32_t header_crc = ComputeCrc32c(header_bytes, static_cast<int32_t>(hs));
  if (!SerializeWithKnownSize(message, ms, message_bytes)) {
    return false;
  }
  MemoryBandwidthMonitor::AddReadBytes(hs + ms);
  const uint32_t message_crc = ComputeCrc32c(message_bytes, static_cast<int32_t>(ms));
  WriteChecksumField(header_crc, header_bytes - kChecksumSize);
  WriteChecksumField(message_crc, message_bytes - kChecksumSize);
  return true;
}

}  // namespace

std::string GetRPCHeaderAsString(const SendBuffers& send_buffers) {
  CHECK(!send_buffers.empty()) << "Not serialized yet?";
  const BufferView& first = send_buffers[0];
  CHECK(first.size() >= static_cast<int64_t>(RecordMarker::get_size()))
      << "Too small serialized RPC, size: " << first.size();
  const RecordMarker marker(first.get());
  const int64_t header_end = static_cast<int64_t>(RecordMarker::get_size()) + marker.header_len();
  pbrpc::RPCHeader header;
  if (header_end <= first.size() &&
      header.ParseFromArray(first.get() + RecordMarker::get_size(),
                            static_cast<int>(marker.header_len()))) {
    return MessageTextOneLine(header);
  }
  return "ClientRequest::GetRPCHeaderAsString() can't parse header from " + marker.ToString() +
         " " + HexDump(first);
}

}  // namespace velmora::rpc
