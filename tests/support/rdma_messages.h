#pragma once

// Serialized RPC messages for tests of the RDMA message protocol, framed as
// the RPC layer frames a call: buffer 0 holds the 12-byte record marker,
// the RPC header and the message; every further buffer holds data.  Every
// byte of the stream is StreamByte of its position, so a test can tell
// where any byte it got came from.
//
//   std::vector<BufferView> message = SerializedMessage(100, 88, {20000});
//   SendMessageContext context(7, 1, ContextId(5), NO_RESPONSE, nullptr, message);
//   EXPECT_EQ(GatheredSend(context), ...);
//
// A global buffer pool must be active.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "rdma/send_message_context.h"

namespace velmora::testing_support {

inline char StreamByte(int64_t position) { return static_cast<char>((position * 7 + 3) % 251); }

// The whole stream: marker, header, message, data.
inline std::string MessageStream(int64_t header_bytes, int64_t message_bytes, int64_t data_bytes) {
  std::string stream(rpc::RecordMarker::get_size(), '\0');
  rpc::RecordMarker(static_cast<uint32_t>(header_bytes), static_cast<uint32_t>(message_bytes),
                    static_cast<uint32_t>(data_bytes))
      .Serialize(stream.data());
  const int64_t total = static_cast<int64_t>(stream.size()) + header_bytes + message_bytes + data_bytes;
  for (auto i = static_cast<int64_t>(stream.size()); i < total; ++i) stream += StreamByte(i);
  return stream;
}

// The stream cut into pooled buffers: the first 12 + header + message
// bytes, then one buffer per data size.
inline std::vector<BufferView> SerializedMessage(int64_t header_bytes, int64_t message_bytes,
                                                 const std::vector<int64_t>& data_sizes) {
  int64_t data_bytes = 0;
  for (int64_t size : data_sizes) data_bytes += size;
  const std::string stream = MessageStream(header_bytes, message_bytes, data_bytes);
  std::vector<BufferView> views;
  int64_t offset = 0;
  const auto take = [&](int64_t size) {
    BufferView view = GetBufferPool()->AllocateView(size);
    std::memcpy(view.get(), stream.data() + offset, static_cast<size_t>(size));
    offset += size;
    views.push_back(std::move(view));
  };
  take(static_cast<int64_t>(rpc::RecordMarker::get_size()) + header_bytes + message_bytes);
  for (int64_t size : data_sizes) take(size);
  return views;
}

// The bytes the SEND of `context` carries: its scatter/gather entries'
// memory, in order.
inline std::string GatheredSend(const rdma::SendMessageContext& context) {
  std::string bytes;
  for (int32_t i = 0; i < context.GetScatterGatherListSize(); ++i) {
    const ibv_sge& entry = context.GetScatterGatherList()[i];
    bytes.append(reinterpret_cast<const char*>(entry.addr), entry.length);
  }
  return bytes;
}

// The little-endian bytes of an integer, as packets hold them.
template <typename T>
std::string LittleEndianBytes(T value) {
  std::string bytes(sizeof(T), '\0');
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
  return bytes;
}

}  // namespace velmora::testing_support
