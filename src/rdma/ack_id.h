#pragma once

// AckID: the 32-bit id in the immediate data of the SENDs that carry a
// message with RDMA parts (message form, bit 31 set) and of the
// acknowledgements that answer them once the receiver has read every part
// (ack form, bit 31 clear).  Bits 0 to 30 are the id, which the sending
// queue pair's registry of multi-part messages hands out; id 0 is never
// handed out, so immediate data 0 is free for the keep-alive.
//
// In memory the value is kept in host order; in immediate data it travels
// big-endian (FromImmediateData, ToImmediateData).  A plain value.

#include <endian.h>

#include <cstdint>

#include "util/logging.h"

namespace velmora::rdma {

class AckID {
 public:
  static constexpr uint32_t MESSAGE_FLAG = 0x80000000u;
  static constexpr uint32_t ID_MASK = 0x7FFFFFFFu;

  constexpr AckID() = default;

  // The message form of `id`, which must leave bit 31 clear.
  static AckID CreateForMessage(uint32_t id) {
    CHECK((id & MESSAGE_FLAG) == 0) << id;
    return AckID(id | MESSAGE_FLAG);
  }
  // The ack form of a message-form id.
  static AckID CreateForAck(AckID message_ack_id) {
    CHECK(message_ack_id.IsMessage()) << message_ack_id.value_;
    return AckID(message_ack_id.value_ & ID_MASK);
  }
  // Any value a peer sent: nothing is checked.
  static AckID FromImmediateData(uint32_t big_endian) { return AckID(be32toh(big_endian)); }
  static constexpr AckID FromValue(uint32_t value) { return AckID(value); }

  uint32_t ToImmediateData() const { return htobe32(value_); }
  bool IsMessage() const { return (value_ & MESSAGE_FLAG) != 0; }
  bool IsAck() const { return !IsMessage(); }
  uint32_t GetId() const { return value_ & ID_MASK; }
  uint32_t value() const { return value_; }

  friend bool operator==(AckID, AckID) = default;

 private:
  constexpr explicit AckID(uint32_t value) : value_(value) {}

  uint32_t value_ = 0;
};

}  // namespace velmora::rdma
