/*
 * Writes and reads the header of a transport packet: one byte shared by version and flags, a part
 * count, then the entries, with direct data behind them. IsValid judges raw received bytes before
 * their fields are relied on. The accessors work in place on the packet and take its count as it
 * stands, while ToString limits itself to the bytes that arrived.
 */
#include "rdma/message_format.h"

#include <algorithm>
#include <cstring>

#include "util/logging.h"

namespace velmora::rdma {

namespace {

// The count of a received header, read byte by byte: the packet may lie at
// any address.
uint16_t ReceivedPartCount(const char* packet) {
  // The caller must already know that the whole header arrived; no length is checked here.
  uint16_t count;
  std::memcpy(&count, packet + offsetof(MessageFormat, num_rdma_parts), sizeof(count));
  return count;
}

}  // namespace

void MessageFormat::SetVersion(uint8_t version) {
  // The version takes the upper four bits and the flags keep the lower: version 2 over a byte of
  // 0x01 gives 0x21. A version above 15 would lose bits in the cast.
  CHECK(version <= 0xF) << static_cast<int>(version);
  version_and_flags = static_cast<uint8_t>((version << 4) | (version_and_flags & 0xF));
}

void MessageFormat::SetFlags(uint8_t flags) {
  // A value above 15 would spill into the version bits.
  CHECK(flags <= 0xF) << static_cast<int>(flags);
  version_and_flags = static_cast<uint8_t>((version_and_flags & 0xF0) | flags);
}

int64_t MessageFormat::GetDirectDataOffset() const {
  // Such a packet has one fixed size, so this offset is its end. Its part count exceeds what the
  // header can hold and must not enter the sum below.
  if (HasExtendedPartsTable()) return kExtendedPartsTablePacketSize;
  return kPacketHeaderSize + kPacketEntrySize * num_rdma_parts;
}

const char* MessageFormat::GetDirectData() const {
  return reinterpret_cast<const char*>(this) + GetDirectDataOffset();
}

const MessageFormatRdmaEntry& MessageFormat::HeaderEntry(int32_t index) const {
  // The bound is the header's capacity, not num_rdma_parts, so callers have to stop at the count
  // themselves.
  CHECK(index >= 0 && index < kMaxNumRdmaEntriesInHeader) << index;
  return reinterpret_cast<const MessageFormatRdmaEntry*>(reinterpret_cast<const char*>(this) +
                                                         kPacketHeaderSize)[index];
}

MessageFormatRdmaEntry* MessageFormat::MutableHeaderEntry(int32_t index) {
  CHECK(index >= 0 && index < kMaxNumRdmaEntriesInHeader) << index;
  return reinterpret_cast<MessageFormatRdmaEntry*>(reinterpret_cast<char*>(this) +
                                                   kPacketHeaderSize) +
         index;
}

// The rules in order, the first that fails decides.  The count is read only
// where a rule needs it and only when it arrived: a packet shorter than the
// header fails the length rule of its shape without it.  An empty receive
// (no byte at all) is too short for any shape.
bool MessageFormat::IsValid(const char* packet, int64_t length) {
  if (length < 1) {
    LOG(ERROR) << "Message without extended parts table too short";
    return false;
  }
  // char may be signed; without the cast a first byte of 0x80 or more would give a negative
  // version.
  const uint8_t first = static_cast<uint8_t>(packet[0]);
  const int version = first >> 4;
  const int flags = first & 0xF;
  if (version != kMessageFormatVersion) {
    LOG(ERROR) << "Unknown version " << version;
    return false;
  }
  if ((flags & ~kExtendedPartsTableFlag) != 0) {
    LOG(ERROR) << "Unknown flags " << flags;
    return false;
  }
  if ((flags & kExtendedPartsTableFlag) != 0) {
    if (length != kExtendedPartsTablePacketSize) {
      LOG(ERROR) << "Incorrect size for message with exteded parts table: " << length;
      return false;
    }
    const uint16_t parts = ReceivedPartCount(packet);
    // A count of exactly kMaxNumRdmaEntriesInHeader + 1 is refused in both shapes: too few here,
    // too many below.
    if (parts < kMaxNumRdmaEntriesInHeader + 2) {
      LOG(ERROR) << "Not enough RDMA parts for message with extended parts table: " << parts;
      return false;
    }
    return true;
  }
  // The header length is tested first, so the count is read only once it has arrived. Extra bytes
  // are allowed, as they are the direct data.
  if (length < kPacketHeaderSize ||
      length < kPacketHeaderSize + kPacketEntrySize * ReceivedPartCount(packet)) {
    LOG(ERROR) << "Message without extended parts table too short";
    return false;
  }
  const uint16_t parts = ReceivedPartCount(packet);
  if (parts > kMaxNumRdmaEntriesInHeader) {
    LOG(ERROR) << "Too many RDMA parts for message without extended parts table: " << parts;
    return false;
  }
  return true;
}

std::string MessageFormat::ToString(int64_t received_length) const {
  // Counts the whole entries that arrived: two and a half entries behind the header give 2. The
  // max turns a length below the header size into 0.
  const int64_t inside = std::max<int64_t>(0, received_length - kPacketHeaderSize) / kPacketEntrySize;
  const int64_t shown = std::min<int64_t>(
      {static_cast<int64_t>(num_rdma_parts), kMaxNumRdmaEntriesInHeader, inside});
  std::string text = "id=";
  text.append(std::to_string(packet_id))
      .append(GetFlags() != 0 ? ",ack" : ",data")
      .append(",rdma=")
      .append(std::to_string(num_rdma_parts))
      .append("x(");
  for (int64_t i = 0; i < shown; ++i) {
    MessageFormatRdmaEntry entry;
    // Copied out because the packet may lie at an address not aligned for an entry.
    std::memcpy(&entry, reinterpret_cast<const char*>(this) + kPacketHeaderSize + i * kPacketEntrySize,
                sizeof(entry));
    text.append("+").append(std::to_string(entry.length)).append(",");
  }
  return text.append(")");
}

}  // namespace velmora::rdma
