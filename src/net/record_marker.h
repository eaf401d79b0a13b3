#pragma once

// The 12-byte record marker in front of every RPC record, in both directions.
// On the wire it is three big-endian 32-bit words:
//
//   word 0: version << 24 | header_len   (header_len uses 24 bits)
//   word 1: message_len
//   word 2: data_len
//
// and the record continues with header_len bytes of header segment,
// message_len bytes of message segment and data_len bytes of raw data, with
// no padding and no trailer.  The marker counts whatever the segments hold
// (including their checksum prefixes).  A marker with three zero lengths is
// the empty record.
//
// A RecordMarker is a plain value; copies are independent.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmora::rpc {

class RecordMarker {
 public:
  // The only version written.
  static constexpr uint8_t kRpcVersionLegacy = 0;
  static constexpr size_t kSize = 12;

  // A marker to be filled from received bytes afterwards.  Reads as the empty
  // record of version 0 until then.
  RecordMarker() = default;

  // A version-0 marker for a record to be written.  header_len must fit in
  // 24 bits: a larger one is a programming error (fatal assertion).
  RecordMarker(uint32_t header_len, uint32_t message_len, uint32_t data_len);

  // Reads a marker from kSize received bytes at `bytes`.  Checks nothing: the
  // receiver decides what to accept (the version byte never leaks into
  // header_len).
  explicit RecordMarker(const char* bytes);

  // The marker's size on the wire.
  static constexpr size_t get_size() { return kSize; }

  // Writes the kSize wire bytes to `destination`, which must have room.
  void Serialize(char* destination) const;
  // The same as constructing a marker for these lengths and serializing it,
  // inline: the form every request's framing takes.  header_len must fit
  // in 24 bits (the same fatal assertion as the constructor's).
  static void Serialize(uint32_t header_len, uint32_t message_len, uint32_t data_len,
                        char* destination) {
    if (GetVersion(header_len) != 0) [[unlikely]] {
      RecordMarker{header_len, message_len, data_len};
    }
    // Version 0 leaves the first word's high byte clear.
    static_assert(kRpcVersionLegacy == 0);
    // Word by word: gathered into one block first, the words went through
    // the stack and the copy waited for their stores.
    const uint32_t words[3] = {std::byteswap(header_len), std::byteswap(message_len),
                               std::byteswap(data_len)};
    for (int i = 0; i < 3; ++i) memcpy(destination + 4 * i, &words[i], 4);
  }

  // version << 24 | length.  Fatal assertion unless length fits in 24 bits
  // and version in 8 bits.
  static uint32_t AssembleFirstField(uint32_t version, uint32_t length);
  static constexpr uint32_t GetVersion(uint32_t first_field) { return first_field >> 24; }

  uint8_t version() const { return version_; }
  uint32_t header_len() const { return header_len_; }
  uint32_t message_len() const { return message_len_; }
  uint32_t data_len() const { return data_len_; }

  // "(v<version>,<header_len>,<message_len>,<data_len>)", numbers in decimal.
  std::string ToString() const;

 private:
  uint8_t version_ = kRpcVersionLegacy;
  uint32_t header_len_ = 0;
  uint32_t message_len_ = 0;
  uint32_t data_len_ = 0;
};

}  // namespace velmora::rpc
