#pragma once

// Helpers for tests that compare wire bytes: literal byte strings and a hex
// form for readable failure messages.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace velmora::testing_support {

// A byte string from literal byte values.
inline std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// -1 as a signed varint field (int32 or int64) writes it: sign-extended to ten bytes.
inline const std::string kMinusOne =
    Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

// "0a 03 61 3d 62": lower-case hexadecimal, one blank between bytes.
inline std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

}  // namespace velmora::testing_support
