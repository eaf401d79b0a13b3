/*
 * Stores a hardware address as a type and up to 20 bytes, with factories that fix the length for
 * each kind and share one checking constructor.
 */
#include "net/link_layer_address.h"

#include <cstring>

#include "util/logging.h"

namespace velmora {

LinkLayerAddress::LinkLayerAddress() = default;

LinkLayerAddress::LinkLayerAddress(int32_t type, const uint8_t* data, size_t size) : type_(type) {
  // Comes before the null check so that Loopback can pass a null pointer.
  if (size == 0) return;
  CHECK(data != nullptr);
  CHECK(size <= MAX_SIZE);
  memcpy(bytes_, data, size);
}

LinkLayerAddress LinkLayerAddress::Mac(const uint8_t* data) {
  return LinkLayerAddress(kMac, data, MAC_ADDRESS_SIZE);
}

LinkLayerAddress LinkLayerAddress::Infiniband(const uint8_t* data) {
  return LinkLayerAddress(kInfiniband, data, INFINIBAND_COMBINED_ADDRESS_SIZE);
}

LinkLayerAddress LinkLayerAddress::Loopback() { return LinkLayerAddress(kLoopback, nullptr, 0); }

std::array<uint8_t, 16> LinkLayerAddress::GetGid() const {
  std::array<uint8_t, 16> gid;
  // 4 + 16 is MAX_SIZE, so the copy ends exactly at the array's end.
  memcpy(gid.data(), bytes_ + 4, gid.size());
  return gid;
}

}  // namespace velmora
