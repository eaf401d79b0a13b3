#pragma once

// ClientRequestData: the serialized form of one RPC call, kept by the RPC
// channel for all attempts of the call: the RPC header, the request message
// (not owned; it must outlive this object), the caller's data views, and one
// pooled buffer holding what goes on the wire in front of the data:
//
//   offset        length  content
//   0             12      record marker: header_len = hs + 6,
//                         message_len = ms + 6, data_len = data size
//   12            6       header checksum: field 666 as fixed32 (0xD5 0x29,
//                         then the CRC-32C of the header, little-endian)
//   18            hs      the serialized header
//   18 + hs       6       message checksum, the same way
//   24 + hs       ms      the serialized request message
//
// The data views follow that buffer on the wire, unchanged.  Because the
// header's own crc_iscsi is field 666 too, parsing the whole header section
// (offset 12 on) as an RPCHeader gives the header with its checksum.
//
// One attempt: SetRpcTarget, SignWithAccessKey when the call is signed,
// ClearSerialized, SerializeToInternalBuffer, TakeSendBuffers into a new
// ClientRequest.  A retry calls SetCallId first; the end of the call
// ReleaseBuffers.  The first attempt encodes the header; the ones after it
// copy those bytes, written anew only where the attempt changed them (a
// retry's call id in place; a new target or a signature encodes again).
//
// The RPC channel takes its calls' objects from Make and hands them back to
// Recycle at the end of the call: each thread keeps a few that nobody else
// holds, whose arena, header parts and texts a later call of that thread
// reuses (a fresh header costs as much as the rest of the framing).
//
// Thread safety: none; the RPC channel runs the attempts of one call one
// after another.  The pooled buffer is shared by reference count with the
// requests made from it, so clearing it here never disturbs a send.

#include <google/protobuf/arena.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/buffer_view.h"
#include "net/send_buffers.h"
#include "pbrpc/RPC.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velmora::rpc {

class ClientRequestData {
 public:
  // The header gets call id, RPC_REQUEST and a request header with the ids,
  // the request id and the priority (always present); the credentials when
  // given; trace_call only when true; the estimated response size only when
  // not 0.
  ClientRequestData(uint32_t interface_id, uint32_t proc_id, uint32_t call_id,
                    uint64_t request_id, const pbrpc::UserCredentials* delegation_credentials,
                    const google::protobuf::Message* request_message,
                    const std::vector<BufferView>& data, int32_t priority, bool trace_call,
                    uint32_t estimated_response_data_size);
  ClientRequestData(const ClientRequestData&) = delete;
  ClientRequestData& operator=(const ClientRequestData&) = delete;

  // The same as make_shared with the constructor's arguments, from this
  // thread's spares when it has one: the header and everything else are
  // as a new object's.  A spare takes the views of `data` into the room
  // its last call's views left, so that a call with data allocates no list
  // of its own.
  static std::shared_ptr<ClientRequestData> Make(
      uint32_t interface_id, uint32_t proc_id, uint32_t call_id, uint64_t request_id,
      const pbrpc::UserCredentials* delegation_credentials,
      const google::protobuf::Message* request_message, const std::vector<BufferView>& data,
      int32_t priority, bool trace_call, uint32_t estimated_response_data_size);
  // Keeps `data` as a spare of this thread when nobody else holds it and its
  // arena has not grown; releases it otherwise.
  static void Recycle(std::shared_ptr<ClientRequestData> data);

  uint32_t call_id() const { return send_header_.call_id(); }
  // 0 when the header has no request header.
  uint32_t interface_id() const { return send_header_.request_header().interface_id(); }
  uint32_t proc_id() const { return send_header_.request_header().proc_id(); }
  std::string rpc_target() const { return send_header_.request_header().rpc_target(); }
  const google::protobuf::Message* request_message() const { return request_message_; }
  const pbrpc::RPCHeader& send_header() const { return send_header_; }
  int64_t data_size() const { return data_size_; }
  // Empty until serialized.
  const BufferView& serialized_header() const { return serialized_header_; }

  // The serialized form, if any, is left as it is.
  void SetRpcTarget(const std::string& rpc_target);
  // A retry's new call id; discards the serialized form.
  void SetCallId(uint32_t call_id);

  // Signs the header: sets the credentials' access_key_id and timestamp_s,
  // then SipHash-2-4 under the 16-byte secret over the header without a
  // previous signature and checksum.  Only before serialization, only with
  // delegation credentials, only with a 16-byte secret (fatal otherwise).
  void SignWithAccessKey(const std::string& access_key_id, const std::string& access_key_secret);

  // Frames marker, header and message into one pooled buffer (once: true
  // at once when already serialized).  The request message must have all
  // its required fields (fatal otherwise).  False when serialization fails
  // or when the data is too large for the marker (4 GiB or more); the call
  // then fails without anything being sent.
  bool SerializeToInternalBuffer();
  // Releases the serialized buffer (this object's reference).
  void ClearSerialized();
  // Drops the data views and the serialized buffer.
  void ReleaseBuffers();

  // The serialized view, then the data views in order (new references).
  SendBuffers GetSendBuffers() const;
  // The same, but the serialized view moves out (this object is left
  // unserialized): an attempt's request takes its frame without touching
  // the buffer's reference count, which costs a framed call more than its
  // header.  The data views stay, for the next attempt.
  SendBuffers TakeSendBuffers();
  // "<interface id>/<proc id> (call_id=<call id>)".
  std::string GetCallDescription() const;

 private:
  // Sets everything as the constructor does.
  void Initialize(uint32_t interface_id, uint32_t proc_id, uint32_t call_id, uint64_t request_id,
                  const pbrpc::UserCredentials* delegation_credentials,
                  const google::protobuf::Message* request_message, const std::vector<BufferView>& data,
                  int32_t priority, bool trace_call, uint32_t estimated_response_data_size);

  // SerializeToInternalBuffer's fatal end, and its cases with a header not
  // yet encoded (or too large to keep, or data too large).
  [[gnu::cold, gnu::noinline]] void CheckRequestMessage() const;
  [[gnu::noinline]] bool SerializeWithNewHeader();

  const google::protobuf::Message* request_message_;
  std::vector<BufferView> data_;
  int64_t data_size_ = 0;
  // The header and its parts live in an arena whose first block is part of
  // this object: building a call's header allocates nothing but the bytes
  // of its longer texts.
  alignas(std::max_align_t) char arena_block_[1024];
  google::protobuf::Arena arena_;
  pbrpc::RPCHeader& send_header_;
  // Then the generated code frames the header (it keeps them in place).
  bool credentials_have_unknown_fields_ = false;
  // The header's bytes as the last framing encoded them, kept for the
  // attempts after it (0 bytes: none kept).  Every change of the header
  // goes through this class, and each either drops them or, for a retry's
  // call id, rewrites its bytes in place.  Headers too large for this room
  // are encoded anew each time.
  int32_t encoded_header_size_ = 0;
  uint8_t encoded_header_[512];
  BufferView serialized_header_;
};

// Frames `header`, `message` and the marker (with `data_len`) into a pooled
// buffer of exactly the needed size, moved into *out.  False when a part
// fails to serialize; *out then holds the partly written buffer.
bool SerializeRpcMessageToBuffer(const pbrpc::RPCHeader& header,
                                 const google::protobuf::Message* message, uint32_t data_len,
                                 BufferView* out);

// The header that serialized send buffers carry, as one line of text with
// secrets removed; a text with the marker and a hex dump when it does not
// parse.  The buffers must be serialized (fatal otherwise).
std::string GetRPCHeaderAsString(const SendBuffers& send_buffers);

}  // namespace velmora::rpc
