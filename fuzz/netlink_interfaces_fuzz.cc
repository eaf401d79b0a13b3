// The kernel's netlink answers about interfaces, addresses and routes: the
// first byte picks the dump or the route lookup, the rest is the answer's
// messages, each as long as its own header says.  Whatever the bytes, the
// listed interfaces have a link-layer address, and nothing breaks.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "rdma/netlink_device_mapping.h"

namespace {

// Hands the fuzzer's messages to the parser as the socket would: whole
// messages of the expected type.  Those of another type are skipped, so
// that one input feeds both dumps, or, when `strict`, end the answer with a
// failure.
class FuzzNetlinkChannel : public velmora::rdma::NetlinkChannel {
 public:
  FuzzNetlinkChannel(const uint8_t* data, size_t size, bool strict)
      : data_(data), size_(size), strict_(strict) {}
  bool Send(const void*, size_t) override { return true; }
  bool Receive(uint16_t expected_type,
               const std::function<void(const nlmsghdr*, size_t)>& callback) override {
    size_t offset = 0;
    while (offset + 16 <= size_) {
      uint32_t length;
      uint16_t type;
      std::memcpy(&length, data_ + offset, 4);
      std::memcpy(&type, data_ + offset + 4, 2);
      if (length < 16 || length > size_ - offset) return false;
      if (type == expected_type) {
        // A copy of exactly the message, so that reading past it shows.
        std::vector<uint8_t> message(data_ + offset, data_ + offset + length);
        callback(reinterpret_cast<const nlmsghdr*>(message.data()), message.size());
      } else if (strict_) {
        return false;
      }
      offset += (static_cast<size_t>(length) + 3) & ~size_t{3};
    }
    return true;
  }
  bool IndexToName(int32_t index, std::string* name) override {
    if (index % 2 != 0) return false;
    *name = "if" + std::to_string(index);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  bool strict_;
};

}  // namespace

VELMORA_FUZZ_TARGET(netlink_interfaces) {
  using velmora::IpAddress;
  using velmora::LinkLayerAddress;
  if (size == 0) return 0;
  const uint8_t* messages = data + 1;
  const size_t messages_size = size - 1;
  // Both dumps read the same messages, so that address messages meet the
  // interfaces of the same input.
  auto open_channel = [&]() -> std::unique_ptr<velmora::rdma::NetlinkChannel> {
    return std::make_unique<FuzzNetlinkChannel>(messages, messages_size, (data[0] & 2) != 0);
  };
  if (data[0] % 2 == 0) {
    auto interfaces = velmora::rdma::GetNetworkInterfaces(open_channel);
    if (interfaces.has_value()) {
      for (const velmora::rdma::NetworkInterface& interface : *interfaces) {
        VELMORA_FUZZ_CHECK(netlink_interfaces,
                           interface.link_layer_address.type() != LinkLayerAddress::kUnset,
                           interface.name);
        for (const IpAddress& address : interface.ip_addresses) {
          VELMORA_FUZZ_CHECK(netlink_interfaces, address.valid(), interface.name);
        }
      }
    }
  } else {
    IpAddress local;
    velmora::rdma::GetRouteToHost(IpAddress(std::string("10.0.0.1")), &local, open_channel);
    VELMORA_FUZZ_CHECK(netlink_interfaces, !local.valid() || local.version() == 4 ||
                                               local.version() == 6,
                       local.ToString());
  }
  return 0;
}
