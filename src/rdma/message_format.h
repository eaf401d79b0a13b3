#pragma once

// The RDMA packet: what one SEND of a queue pair carries for one RPC message.
//
//   offset 0   MessageFormat (19 bytes): version/flags, num_rdma_parts,
//              packet_id, response_number, total_rdma_data_size
//   offset 19  num_rdma_parts descriptors (MessageFormatRdmaEntry, 16 bytes
//              each; at most 638 of them fit)
//   then       the direct part: bytes of the serialized message carried in
//              the packet itself
//
// The message is the direct part followed by the RDMA parts in descriptor
// order, which the receiver fetches from the sender's memory with RDMA
// READs.  With more descriptors than fit (flags bit 0), the packet is
// exactly 10227 bytes: descriptor 0 describes an extended parts table of
// num_rdma_parts - 638 descriptors, which the receiver reads first, and the
// message travels wholly by RDMA.
//
// All integers are little-endian (the structs are used in place over the
// bytes, which this host's order is).  Nothing here trusts a received
// packet: IsValid reads only the bytes that arrived, and ToString only the
// descriptors that lie inside them.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::rdma {

static_assert(std::endian::native == std::endian::little,
              "RDMA packets are read and written in place as little-endian structures");

// Every receive buffer is this long, so no packet is longer.
inline constexpr int64_t kVerbsPacketSize = 10240;
// (10240 - 19) / 16: 639 descriptors would need 10243 bytes.
inline constexpr int32_t kMaxNumRdmaEntriesInHeader = 638;
inline constexpr uint8_t kMessageFormatVersion = 1;
inline constexpr uint8_t kExtendedPartsTableFlag = 1;

#pragma pack(push, 1)

// One RDMA part: where it lies in the sender's memory.
struct MessageFormatRdmaEntry {
  uint64_t address;
  // Never 0 in a valid message.
  uint32_t length;
  uint32_t rkey;
};

struct MessageFormat {
  // The high nibble; must be at most 0xF.
  void SetVersion(uint8_t version);
  // The low nibble; must be at most 0xF.
  void SetFlags(uint8_t flags);
  uint8_t GetVersion() const { return version_and_flags >> 4; }
  uint8_t GetFlags() const { return version_and_flags & 0xF; }
  bool HasExtendedPartsTable() const { return (GetFlags() & kExtendedPartsTableFlag) != 0; }

  // Where the direct part starts: 10227 with an extended parts table, else
  // 19 + 16 x num_rdma_parts.
  int64_t GetDirectDataOffset() const;
  const char* GetDirectData() const;

  // Descriptor `index` of the header (index < 638); the caller has checked
  // that it lies inside the packet.
  const MessageFormatRdmaEntry& HeaderEntry(int32_t index) const;
  MessageFormatRdmaEntry* MutableHeaderEntry(int32_t index);

  // Whether `length` received bytes at `packet` may be processed: version
  // 1, no unknown flag, and a length that fits the descriptor count (see
  // the .cc for the order of the rules and their texts).  Logs the reason
  // at Error when not.  Reads only [packet, packet + length).
  static bool IsValid(const char* packet, int64_t length);

  // "id=<packet_id>,<ack|data>,rdma=<num_rdma_parts>x(+<length>,...)" with
  // one "+<length>," for each descriptor of the header that lies wholly
  // inside the first `received_length` bytes.  The 19 header bytes must be
  // readable (a receive buffer always has them).
  std::string ToString(int64_t received_length) const;

  uint8_t version_and_flags;
  uint16_t num_rdma_parts;
  uint32_t packet_id;
  uint32_t response_number;
  uint64_t total_rdma_data_size;
};

#pragma pack(pop)

static_assert(sizeof(MessageFormat) == 19);
static_assert(sizeof(MessageFormatRdmaEntry) == 16);

// The lengths on the wire of the packet header and of one RDMA part's
// entry after it.
inline constexpr int64_t kPacketHeaderSize = static_cast<int64_t>(sizeof(MessageFormat));
inline constexpr int64_t kPacketEntrySize = static_cast<int64_t>(sizeof(MessageFormatRdmaEntry));

// 19 + 638 x 16: the length of every packet with an extended parts table.
inline constexpr int64_t kExtendedPartsTablePacketSize =
    kPacketHeaderSize + kMaxNumRdmaEntriesInHeader * kPacketEntrySize;

// The header of the packet at `packet`.
inline MessageFormat* PacketHeader(char* packet) { return reinterpret_cast<MessageFormat*>(packet); }
inline const MessageFormat* PacketHeader(const char* packet) {
  return reinterpret_cast<const MessageFormat*>(packet);
}

}  // namespace velmora::rdma
