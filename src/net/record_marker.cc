#include "net/record_marker.h"

#include "util/logging.h"

namespace velmora::rpc {

namespace {

void WriteBigEndian32(uint32_t value, char* destination) {
  destination[0] = static_cast<char>(value >> 24);
  destination[1] = static_cast<char>(value >> 16);
  destination[2] = static_cast<char>(value >> 8);
  destination[3] = static_cast<char>(value);
}

uint32_t ReadBigEndian32(const char* source) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

}  // namespace

RecordMarker::RecordMarker(uint32_t header_len, uint32_t message_len, uint32_t data_len)
    : version_(kRpcVersionLegacy),
      header_len_(header_len),
      message_len_(message_len),
      data_len_(data_len) {
  // A longer header would spill into the version byte and corrupt the
  // stream for the peer; writers size their headers well below this.
  CHECK(GetVersion(header_len) == 0) << header_len;
}

RecordMarker::RecordMarker(const char* bytes) {
  const uint32_t first = ReadBigEndian32(bytes);
  version_ = static_cast<uint8_t>(GetVersion(first));
  header_len_ = first & 0xFFFFFF;
  message_len_ = ReadBigEndian32(bytes + 4);
  data_len_ = ReadBigEndian32(bytes + 8);
}

void RecordMarker::Serialize(char* destination) const {
  WriteBigEndian32(AssembleFirstField(version_, header_len_), destination);
  WriteBigEndian32(message_len_, destination + 4);
  WriteBigEndian32(data_len_, destination + 8);
}

uint32_t RecordMarker::AssembleFirstField(uint32_t version, uint32_t length) {
  CHECK(GetVersion(length) == 0) << length;
  CHECK((version & 0xff) == version) << version;
  return version << 24 | length;
}

std::string RecordMarker::ToString() const {
  // The version is widened so that it prints as a number, not a character.
  return "(v" + std::to_string(static_cast<unsigned>(version_)) + "," +
         std::to_string(header_len_) + "," + std::to_string(message_len_) + "," +
         std::to_string(data_len_) + ")";
}

}  // namespace velmora::rpc
