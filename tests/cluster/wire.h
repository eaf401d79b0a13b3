#pragma once

// The record framing as the test cluster speaks it, written here on its own
// rather than borrowed from the client, so that a framing fault shared by
// both sides cannot hide in the tests.
//
// A record is the 12-byte marker, the header section, the message section and
// the raw data.  Both sections open with a 6-byte checksum record (the tag
// bytes D5 29 of field 666 as fixed32, then the CRC-32C of the rest of the
// section, little-endian).

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::testcluster {

inline constexpr size_t kMarkerSize = 12;
inline constexpr size_t kChecksumSize = 6;

// The 6-byte checksum record holding `crc`.
std::string ChecksumRecord(uint32_t crc);

// A section: the checksum record of `payload`, then `payload`.
std::string Section(std::string_view payload);

// The whole record: a version-0 marker counting the two sections (each with
// its checksum record) and the data, then the sections and the data.
std::string FrameRecord(std::string_view header, std::string_view message,
                        std::string_view data = {});

// The marker and the two sections of a record whose `data_size` data bytes
// the caller sends after them; with room for `reserve_after` more bytes.
std::string FrameRecordHead(std::string_view header, std::string_view message,
                            uint32_t data_size, size_t reserve_after = 0);
// The same into `out`, replacing what it held and keeping its memory (a
// server reuses one string per answer).
void FrameRecordHeadInto(std::string_view header, std::string_view message, uint32_t data_size,
                         size_t reserve_after, std::string* out);

// The empty record: twelve zero bytes.
std::string EmptyRecord();

// Checks the checksum record at the start of `section` against the rest of
// it.  On success sets `payload` to the bytes after the checksum record and
// returns an empty text; otherwise returns what is wrong.
std::string CheckSection(std::string_view section, std::string_view* payload);

}  // namespace velmora::testcluster
