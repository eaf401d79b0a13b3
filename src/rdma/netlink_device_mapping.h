#pragma once

// What the kernel's routing netlink family tells about the machine's network
// interfaces, for tying IP addresses to RDMA devices:
//
// - GetNetworkInterfaces: every interface with a usable link-layer address
//   (Ethernet MAC, IPoIB hardware address, loopback), its index, name and IP
//   addresses, in the order of the kernel's link dump.
// - GetRouteToHost: the local source address of the kernel's route towards
//   a remote address.
//
// Every call opens its own netlink conversation, sends one request, reads
// its answers and closes it; nothing is kept between calls, so any thread
// may call at any time.  The kernel's answers are read as outside input: a
// malformed message is logged at Error and left out, the rest of the answer
// still counts.
//
// Tests and fuzz targets hand in their own NetlinkChannel maker instead of
// the kernel's socket.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/ip_address.h"
#include "net/link_layer_address.h"

struct nlmsghdr;

namespace velmora::rdma {

struct NetworkInterface {
  // if_indextoname of the index; empty when the kernel knows no name.
  std::string name;
  int32_t index = 0;
  // In the order of the kernel's address dump.
  std::vector<IpAddress> ip_addresses;
  // Ethernet, InfiniBand or loopback; never unset.
  LinkLayerAddress link_layer_address;
};

// One conversation with the routing family: a request out, its answers
// back (as NetlinkSocket does it), and the names of interface indexes.
class NetlinkChannel {
 public:
  virtual ~NetlinkChannel();
  // False (logged) when the request could not be sent.
  virtual bool Send(const void* message, size_t length) = 0;
  // Hands each answer of `expected_type` to `callback` with its length;
  // false (logged) when the answers could not be read to their end.
  virtual bool Receive(uint16_t expected_type,
                       const std::function<void(const nlmsghdr*, size_t)>& callback) = 0;
  // The name of an interface index; false when there is none.
  virtual bool IndexToName(int32_t index, std::string* name);
};

using NetlinkChannelMaker = std::function<std::unique_ptr<NetlinkChannel>()>;

// A channel over a new NetlinkSocket.
std::unique_ptr<NetlinkChannel> OpenNetlinkSocketChannel();

// The interfaces with their addresses, each address attached to the first
// listed interface of its index (addresses of unlisted indexes are
// dropped).  None, after a Warning, when a dump could not be sent or read:
// the caller then has no picture of the machine and leaves RDMA off.
std::optional<std::vector<NetworkInterface>> GetNetworkInterfaces(
    const NetlinkChannelMaker& open_channel = OpenNetlinkSocketChannel);

// Sets *local_ip to the preferred source address of the route towards
// `remote_ip`.  *local_ip stays as it was when `remote_ip` is not valid, no
// route is found or the lookup fails.
void GetRouteToHost(const IpAddress& remote_ip, IpAddress* local_ip,
                    const NetlinkChannelMaker& open_channel = OpenNetlinkSocketChannel);

}  // namespace velmora::rdma
