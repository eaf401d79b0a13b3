#pragma once

// WorkRequestId: the 64-bit wr_id of every work request the RDMA transport
// posts, which ties its completion back to the object it concerns without a
// lookup: bits 0 to 2 hold the type, bits 3 to 63 the object's address
// (objects are at least 8-byte aligned).  Acknowledgements and keep-alives
// have no object: their ids are 3 and, with bit 3 set, 11.
//
//   post:     wr.wr_id = WorkRequestId::ForDataRead(context).GetValue();
//   complete: WorkRequestId id(wc.wr_id);
//             switch (id.GetType()) { case ...RDMA_DATA_READ: id.GetReceiveMessageContext() ... }
//
// The typed accessors check the type: reading an id as the wrong kind is a
// programming error.  Ids come only from our own posts (a completion's
// wr_id is what we posted), never from a peer.  A plain value.

#include <cstdint>
#include <string>

namespace velmora {
class BufferView;
}  // namespace velmora

namespace velmora::rdma {

class SendMessageContext;
class ReceiveMessageContext;
struct ClientReceiveBuffer;

class WorkRequestId {
 public:
  enum class Type : uint64_t {
    UNINITIALIZED = 0,
    SEND_MESSAGE_WITHOUT_RDMA = 1,
    SEND_MESSAGE_WITH_RDMA = 2,
    SEND_ACK_OR_KEEPALIVE = 3,
    SERVER_RECEIVE = 4,
    CLIENT_RECEIVE = 5,
    RDMA_DATA_READ = 6,
    RDMA_EXTENDED_PARTS_TABLE_READ = 7,
  };
  static constexpr uint64_t TYPE_MASK = 7;
  static constexpr uint64_t KEEP_ALIVE_FLAG = 8;

  constexpr WorkRequestId() = default;
  // The id of a completion: its wr_id unchanged.
  constexpr explicit WorkRequestId(uint64_t value) : value_(value) {}

  static WorkRequestId ForMessageWithoutRdma(SendMessageContext* context);
  static WorkRequestId ForMessageWithRdma(SendMessageContext* context);
  static WorkRequestId ForServerReceive(BufferView* receive_buffer);
  static WorkRequestId ForClientReceive(ClientReceiveBuffer* receive_buffer);
  static WorkRequestId ForDataRead(ReceiveMessageContext* context);
  static WorkRequestId ForExtendedPartsTableRead(ReceiveMessageContext* context);
  // 11 for a keep-alive, 3 for an acknowledgement.
  static WorkRequestId ForAckOrKeepAlive(bool keep_alive);

  // The pointer's low three bits must be 0, and `type` must fit them.
  void Set(const void* pointer, Type type);

  uint64_t GetValue() const { return value_; }
  Type GetType() const { return static_cast<Type>(value_ & TYPE_MASK); }
  // The address part: the value with the type bits cleared.
  void* GetPointer() const { return reinterpret_cast<void*>(value_ & ~TYPE_MASK); }
  bool IsKeepAlive() const {
    return GetType() == Type::SEND_ACK_OR_KEEPALIVE && (value_ & KEEP_ALIVE_FLAG) != 0;
  }

  SendMessageContext* GetSendMessageContext() const;
  ClientReceiveBuffer* GetClientReceiveBuffer() const;
  ReceiveMessageContext* GetReceiveMessageContext() const;
  BufferView* GetServerReceiveBuffer() const;

  // "WorkRequestID(type: <name>, pointer: 0x<address>)".
  std::string ToString() const;

  friend bool operator==(WorkRequestId, WorkRequestId) = default;

 private:
  uint64_t value_ = 0;
};

// "Uninitialized", "Send Message without RDMA", ... "RDMA Extended Parts
// Table Read".
const char* WorkRequestTypeName(WorkRequestId::Type type);

}  // namespace velmora::rdma
