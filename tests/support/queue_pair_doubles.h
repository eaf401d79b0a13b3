/*
 * Builds the bytes of an RPC record with predictable contents and keeps what a queue pair passes
 * on, so that a test can compare the two. Record::Make fills the strings of a record, and Buffers
 * lays them out in freshly allocated pool views, which needs a global buffer pool to be up. On the
 * receiving side the two recorders copy the views into strings under their own mutex and keep them
 * in order of arrival. Tests read copies of those lists and compare long payloads with SameBytes.
 */
#pragma once

// Doubles and records for tests of queue pairs: RPC records framed as the
// RPC layer frames them (Record), byte comparison that prints no
// megabytes (SameBytes), and the transport and server of queue pairs that
// record what reaches them (RecordingTransport, RecordingServer).
//
// Thread safety: the recorders may be called from any thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/crc.h"
#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "net/transport_interface.h"
#include "pbrpc/RPC.pb.h"
#include "rdma/queue_pair.h"
#include "threads/mutex.h"

namespace velmora::testing_support {

// A section as a peer frames it: the 6-byte checksum record (tag 0xD5
// 0x29, CRC-32C of the payload, little-endian), then the payload.
inline std::string Checksummed(const std::string& payload) {
  const uint32_t crc = ComputeCrc32c(payload.data(), static_cast<int32_t>(payload.size()));
  std::string section = {'\xD5', '\x29'};
  // Lowest byte first: a CRC of 0x11223344 is appended as 44 33 22 11.
  for (int shift = 0; shift < 32; shift += 8) section.push_back(static_cast<char>((crc >> shift) & 0xFF));
  return section + payload;
}

// Byte i is (i * 13 + seed) % 251, so seed 1 gives 1, 14, 27 and so on. The pattern repeats only
// every 251 bytes, which does not line up with power-of-two sizes, so a chunk moved by such an
// offset shows up in a comparison.
inline std::string Pattern(int64_t size, int seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((i * 13 + seed) % 251);
  return bytes;
}

// One RPC record as the RPC layer frames it: buffer 0 holds marker, header
// section and message section; each data buffer follows as its own view.
struct Record {
  std::string header;
  std::string message;
  std::vector<std::string> data;

  // With `message_bytes` 0 the message section is empty and has no checksum record either; 10
  // bytes give a section of 16. `request_header` matters for RPC_REQUEST alone: false makes a
  // request that lacks its request header.
  static Record Make(pbrpc::MessageType type, uint32_t call_id, int64_t message_bytes,
                     const std::vector<int64_t>& data_sizes, bool request_header = true) {
    pbrpc::RPCHeader header;
    header.set_call_id(call_id);
    header.set_message_type(type);
    if (type == pbrpc::RPC_REQUEST && request_header) {
      header.mutable_request_header()->set_interface_id(1);
      header.mutable_request_header()->set_proc_id(2);
      header.mutable_request_header()->set_estimated_response_data_size_bytes(1000);
      header.mutable_request_header()->set_shard_id(9);
    }
    Record record;
    record.header = Checksummed(header.SerializeAsString());
    record.message = message_bytes > 0 ? Checksummed(Pattern(message_bytes, 1)) : std::string();
    // Seed 1 went to the message; each data buffer takes the next one, so swapped neighbours do
    // not compare equal.
    int seed = 2;
    for (int64_t size : data_sizes) record.data.push_back(Pattern(size, seed++));
    return record;
  }

  std::string AllData() const {
    std::string all;
    for (const std::string& part : data) all += part;
    return all;
  }

  // The marker carries the section lengths with their checksum records, and the sum of the data
  // sizes, which have none. Data sizes {100, 50} give a data length of 150 and three views. Each
  // call allocates new views, so one record can be sent several times.
  std::vector<BufferView> Buffers() const {
    const std::string all = AllData();
    std::string first(rpc::RecordMarker::get_size(), '\0');
    rpc::RecordMarker(static_cast<uint32_t>(header.size()), static_cast<uint32_t>(message.size()),
                      static_cast<uint32_t>(all.size()))
        .Serialize(first.data());
    first += header + message;
    std::vector<BufferView> buffers;
    for (const std::string* bytes : {&first}) buffers.push_back(Pooled(*bytes));
    for (const std::string& part : data) buffers.push_back(Pooled(part));
    return buffers;
  }

  static BufferView Pooled(const std::string& bytes) {
    BufferView view = GetBufferPool()->AllocateView(static_cast<int64_t>(bytes.size()));
    view.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
    return view;
  }
};

// Byte-equality without printing megabytes on a failure.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // If one string is a prefix of the other, this ends at the shorter length: "abc" against "abcd"
  // reports 3.
  size_t first = 0;
  while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
  return ::testing::AssertionFailure() << got.size() << " bytes, wanted " << want.size()
                                       << ", first difference at " << first;
}

inline std::string Text(const BufferView& view) { return view.empty() ? std::string() : std::string(view.get(), view.size()); }

// The arguments of one HandleReceivedMessage call, with the views copied out so that they stay
// readable after the buffers are gone.
struct Delivery {
  rpc::TransportInterface::TransportError error;
  std::string text;
  std::string header;
  std::string message;
  std::string data;
  int64_t generation_id;
  int32_t response_number;
};

class RecordingTransport : public rdma::QueuePairTransportInterface {
 public:
  void HandleReceivedMessage(rpc::TransportInterface::TransportError error, const std::string& text,
                             BufferView header, BufferView message, BufferView data,
                             int64_t generation_id, int32_t response_number) override {
    MutexLock lock(&mutex_);
    deliveries_.push_back({error, text, Text(header), Text(message), Text(data), generation_id,
                           response_number});
  }
  void ResetCompleted() override {
    MutexLock lock(&mutex_);
    ++resets_;
  }
  void CloseCompleted() override {
    MutexLock lock(&mutex_);
    ++closes_;
  }

  std::vector<Delivery> deliveries() {
    MutexLock lock(&mutex_);
    return deliveries_;
  }
  // The deliveries that carry an error, in their order of arrival; deliveries() returns these and
  // the successful ones together.
  std::vector<Delivery> errors() {
    MutexLock lock(&mutex_);
    std::vector<Delivery> errors;
    for (const Delivery& delivery : deliveries_) {
      if (delivery.error != rpc::TransportInterface::NO_ERROR) errors.push_back(delivery);
    }
    return errors;
  }
  int resets() {
    MutexLock lock(&mutex_);
    return resets_;
  }
  int closes() {
    MutexLock lock(&mutex_);
    return closes_;
  }

 private:
  Mutex mutex_;
  std::vector<Delivery> deliveries_ GUARDED_BY(mutex_);
  int resets_ GUARDED_BY(mutex_) = 0;
  int closes_ GUARDED_BY(mutex_) = 0;
};

struct RoutedRequest {
  std::string header;
  std::string message;
  std::string data;
  int64_t request_size;
  bool has_shard_id;
  int64_t shard_id;
};

class RecordingServer : public rdma::QueuePairServerInterface {
 public:
  // The queue pair is not kept, so recording a request does not prolong its life.
  void RouteRequest(const std::shared_ptr<rdma::QueuePair>& /*queue_pair*/, BufferView header,
                    BufferView message, BufferView data, int64_t request_size, bool has_shard_id,
                    int64_t shard_id) override {
    MutexLock lock(&mutex_);
    // Runs before the request is recorded and with the mutex held: the hook must not call
    // requests() or OnRequest() on this server, and while it blocks, other requests wait.
    if (on_request_) on_request_();
    requests_.push_back({Text(header), Text(message), Text(data), request_size, has_shard_id, shard_id});
  }
  std::vector<RoutedRequest> requests() {
    MutexLock lock(&mutex_);
    return requests_;
  }
  // Replaces the earlier hook; an empty function removes it. Since hooks run under the same mutex,
  // the old one is no longer running when this returns.
  void OnRequest(std::function<void()> hook) {
    MutexLock lock(&mutex_);
    on_request_ = std::move(hook);
  }

 private:
  Mutex mutex_;
  std::vector<RoutedRequest> requests_ GUARDED_BY(mutex_);
  std::function<void()> on_request_ GUARDED_BY(mutex_);
};


}  // namespace velmora::testing_support
