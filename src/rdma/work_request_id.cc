/*
 * Packs an object's address and a three-bit type into one 64-bit value and takes the two apart
 * again. The factories go through MakeWorkRequestId to Set, which checks both parts before joining
 * them; the typed getters check the type before casting the address back. Each getter casts to the
 * pointer type its factories accepted, so the two must change together. An id neither owns its
 * object nor keeps it alive.
 */
#include "rdma/work_request_id.h"

#include <cinttypes>
#include <cstdio>

#include "util/logging.h"

namespace velmora::rdma {

namespace {

WorkRequestId MakeWorkRequestId(const void* pointer, WorkRequestId::Type type) {
  WorkRequestId id;
  id.Set(pointer, type);
  return id;
}

}  // namespace

WorkRequestId WorkRequestId::ForMessageWithoutRdma(SendMessageContext* context) {
  return MakeWorkRequestId(context, Type::SEND_MESSAGE_WITHOUT_RDMA);
}

WorkRequestId WorkRequestId::ForMessageWithRdma(SendMessageContext* context) {
  return MakeWorkRequestId(context, Type::SEND_MESSAGE_WITH_RDMA);
}

WorkRequestId WorkRequestId::ForServerReceive(BufferView* receive_buffer) {
  return MakeWorkRequestId(receive_buffer, Type::SERVER_RECEIVE);
}

WorkRequestId WorkRequestId::ForClientReceive(ClientReceiveBuffer* receive_buffer) {
  return MakeWorkRequestId(receive_buffer, Type::CLIENT_RECEIVE);
}

WorkRequestId WorkRequestId::ForDataRead(ReceiveMessageContext* context) {
  return MakeWorkRequestId(context, Type::RDMA_DATA_READ);
}

WorkRequestId WorkRequestId::ForExtendedPartsTableRead(ReceiveMessageContext* context) {
  return MakeWorkRequestId(context, Type::RDMA_EXTENDED_PARTS_TABLE_READ);
}

WorkRequestId WorkRequestId::ForAckOrKeepAlive(bool keep_alive) {
  // The flag stands in for an address: 8 has its low three bits clear, so it passes the check in
  // Set, and 8 | 3 gives 11.
  return MakeWorkRequestId(reinterpret_cast<const void*>(keep_alive ? KEEP_ALIVE_FLAG : 0),
                           Type::SEND_ACK_OR_KEEPALIVE);
}

void WorkRequestId::Set(const void* pointer, Type type) {
  const auto address = reinterpret_cast<uint64_t>(pointer);
  // A stray low bit would merge into the type: 0x1004 with type 2 would give 0x1006, which reads
  // back as type 6 at 0x1000. Null passes.
  CHECK((address & TYPE_MASK) == 0) << pointer;
  // A type above 7 would spill into the address bits.
  CHECK((static_cast<uint64_t>(type) & ~TYPE_MASK) == 0) << static_cast<uint64_t>(type);
  value_ = address | static_cast<uint64_t>(type);
}

SendMessageContext* WorkRequestId::GetSendMessageContext() const {
  // Both kinds of send carry the same context type, so either is accepted. Only the type is
  // checked: an id made from null gives null back.
  CHECK(GetType() == Type::SEND_MESSAGE_WITH_RDMA || GetType() == Type::SEND_MESSAGE_WITHOUT_RDMA)
      << ToString();
  return static_cast<SendMessageContext*>(GetPointer());
}

ClientReceiveBuffer* WorkRequestId::GetClientReceiveBuffer() const {
  CHECK(GetType() == Type::CLIENT_RECEIVE) << ToString();
  return static_cast<ClientReceiveBuffer*>(GetPointer());
}

ReceiveMessageContext* WorkRequestId::GetReceiveMessageContext() const {
  CHECK(GetType() == Type::RDMA_DATA_READ || GetType() == Type::RDMA_EXTENDED_PARTS_TABLE_READ)
      << ToString();
  return static_cast<ReceiveMessageContext*>(GetPointer());
}

BufferView* WorkRequestId::GetServerReceiveBuffer() const {
  CHECK(GetType() == Type::SERVER_RECEIVE) << ToString();
  return static_cast<BufferView*>(GetPointer());
}

std::string WorkRequestId::ToString() const {
  char address[32];
  // At most "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot truncate.
  std::snprintf(address, sizeof(address), "0x%" PRIx64, value_ & ~TYPE_MASK);
  return std::string("WorkRequestID(type: ") + WorkRequestTypeName(GetType()) +
         ", pointer: " + address + ")";
}

const char* WorkRequestTypeName(WorkRequestId::Type type) {
  switch (type) {
    case WorkRequestId::Type::UNINITIALIZED:
      return "Uninitialized";
    case WorkRequestId::Type::SEND_MESSAGE_WITHOUT_RDMA:
      return "Send Message without RDMA";
    case WorkRequestId::Type::SEND_MESSAGE_WITH_RDMA:
      return "Send Message with RDMA";
    case WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE:
      return "Send Ack or Keepalive";
    case WorkRequestId::Type::SERVER_RECEIVE:
      return "Server Receive";
    case WorkRequestId::Type::CLIENT_RECEIVE:
      return "Client Receive";
    case WorkRequestId::Type::RDMA_DATA_READ:
      return "RDMA Data Read";
    case WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ:
      return "RDMA Extended Parts Table Read";
  }
  // GetType cannot lead here, since the enumerators cover all eight values of three bits; only a
  // Type cast from a larger number can.
  return "Uninitialized";
}

}  // namespace velmora::rdma
