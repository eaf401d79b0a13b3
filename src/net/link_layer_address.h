#pragma once

// The hardware address of a network interface as the kernel's link
// information reports it: an Ethernet MAC address, an InfiniBand hardware
// address (whose last 16 bytes are the port's GID), or none (loopback,
// unset).  A plain value; the type implies the length.

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora {

class LinkLayerAddress {
 public:
  static constexpr int32_t kUnset = 0;
  static constexpr int32_t kMac = 1;
  static constexpr int32_t kInfiniband = 2;
  static constexpr int32_t kLoopback = 3;

  static constexpr size_t MAC_ADDRESS_SIZE = 6;
  static constexpr size_t INFINIBAND_COMBINED_ADDRESS_SIZE = 20;
  static constexpr size_t MAX_SIZE = 20;

  // Unset, all bytes zero.
  LinkLayerAddress();
  // Copies `size` bytes (at most MAX_SIZE; `data` not null unless size is 0,
  // both fatal otherwise) to the start of the address; the rest stays zero.
  LinkLayerAddress(int32_t type, const uint8_t* data, size_t size);

  static LinkLayerAddress Mac(const uint8_t* data);
  static LinkLayerAddress Infiniband(const uint8_t* data);
  static LinkLayerAddress Loopback();

  int32_t type() const { return type_; }
  const uint8_t* data() const { return bytes_; }
  // Bytes 4 to 19: the GID inside an InfiniBand hardware address.
  std::array<uint8_t, 16> GetGid() const;

 private:
  int32_t type_ = kUnset;
  uint8_t bytes_[MAX_SIZE] = {};
};

}  // namespace velmora
