#pragma once

// What one entry's processing changed (or, in a trial run, would change) at
// the destination, and its eight-letter summary "dfslomtx" with '.' for a
// clear bit.

#include <cstdint>
#include <string>

namespace velmora {

class ChangeFlags {
 public:
  enum Bit : uint32_t {
    kFileData = 0x2,
    kDirectory = 0x4,
    kSymlink = 0x8,
    kHardLink = 0x10,
    kOwner = 0x20,
    kMode = 0x40,
    kTime = 0x80,
    kXattrs = 0x100,
  };

  ChangeFlags() = default;
  explicit ChangeFlags(uint32_t bits) : bits_(bits) {}

  void Set(Bit bit) { bits_ |= bit; }
  ChangeFlags& operator|=(ChangeFlags other) {
    bits_ |= other.bits_;
    return *this;
  }
  bool Has(Bit bit) const { return (bits_ & bit) != 0; }
  bool Empty() const { return bits_ == 0; }
  uint32_t bits() const { return bits_; }

  // "d", "f", "s", "l", "o", "m", "t", "x" in this order, '.' where clear.
  std::string Summary() const;

 private:
  uint32_t bits_ = 0;
};

}  // namespace velmora
