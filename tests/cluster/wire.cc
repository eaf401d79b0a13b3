/*
 * Builds and checks the records of the wire format. FrameRecordHeadInto does the framing, and
 * FrameRecordHead and FrameRecord wrap it; CheckSection undoes one section, using the same tag
 * bytes and CRC helper as ChecksumRecord.
 */
#include "tests/cluster/wire.h"

#include "base/crc.h"
#include "net/record_marker.h"

namespace velmora::testcluster {

namespace {

// The tag as a varint: 666 << 3 | 5 is 5333; its low seven bits with the continuation bit give D5,
// and 5333 >> 7 gives 29.
constexpr unsigned char kChecksumTag0 = 0xD5;
constexpr unsigned char kChecksumTag1 = 0x29;

uint32_t Crc32cOf(std::string_view bytes) {
  return ComputeCrc32c(bytes.data(), static_cast<int32_t>(bytes.size()));
}

}  // namespace

std::string ChecksumRecord(uint32_t crc) {
  std::string out(kChecksumSize, '\0');
  out[0] = static_cast<char>(kChecksumTag0);
  out[1] = static_cast<char>(kChecksumTag1);
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: a crc of 0x11223344 is stored as 44 33 22 11.
    out[2 + i] = static_cast<char>(crc >> (8 * i));
  }
  return out;
}

std::string Section(std::string_view payload) {
  std::string out = ChecksumRecord(Crc32cOf(payload));
  out.append(payload);
  return out;
}

// `header` and `message` must not point into `*out`, which is cleared before they are read.
void FrameRecordHeadInto(std::string_view header, std::string_view message, uint32_t data_size,
                         size_t reserve_after, std::string* out) {
  // Section sizes include their checksum records: a header of 10 bytes and a message of 20 are
  // counted as 16 and 26.
  const rpc::RecordMarker marker(static_cast<uint32_t>(header.size() + kChecksumSize),
                                 static_cast<uint32_t>(message.size() + kChecksumSize),
                                 data_size);
  // One string, written once: no section is made apart and copied in.
  out->clear();
  out->reserve(kMarkerSize + 2 * kChecksumSize + header.size() + message.size() + reserve_after);
  out->resize(kMarkerSize);
  marker.Serialize(out->data());
  for (const std::string_view payload : {header, message}) {
    *out += ChecksumRecord(Crc32cOf(payload));
    out->append(payload);
  }
}

std::string FrameRecordHead(std::string_view header, std::string_view message,
                            uint32_t data_size, size_t reserve_after) {
  std::string out;
  FrameRecordHeadInto(header, message, data_size, reserve_after, &out);
  return out;
}

std::string FrameRecord(std::string_view header, std::string_view message,
                        std::string_view data) {
  // The data size goes in twice: as the marker's count, and as room so that the append need not
  // reallocate.
  std::string out =
      FrameRecordHead(header, message, static_cast<uint32_t>(data.size()), data.size());
  out.append(data);
  return out;
}

std::string EmptyRecord() { return std::string(kMarkerSize, '\0'); }

// `payload` is a view into `section`'s memory and is left untouched on failure. A section of
// exactly 6 bytes has an empty payload.
std::string CheckSection(std::string_view section, std::string_view* payload) {
  if (section.size() < kChecksumSize) {
    return "section of " + std::to_string(section.size()) + " bytes has no checksum record";
  }
  // Read as unsigned: with a signed char, D5 would be negative and never equal the tag.
  const auto* bytes = reinterpret_cast<const unsigned char*>(section.data());
  if (bytes[0] != kChecksumTag0 || bytes[1] != kChecksumTag1) {
    return "section does not open with a checksum record";
  }
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) {
    stored |= static_cast<uint32_t>(bytes[2 + i]) << (8 * i);
  }
  const std::string_view rest = section.substr(kChecksumSize);
  const uint32_t computed = Crc32cOf(rest);
  if (stored != computed) {
    return "checksum mismatch: stored " + std::to_string(stored) + ", computed " +
           std::to_string(computed);
  }
  *payload = rest;
  return {};
}

}  // namespace velmora::testcluster
