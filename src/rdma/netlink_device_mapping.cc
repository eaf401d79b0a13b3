/*
 * Asks the kernel over rtnetlink for links, addresses and routes, and turns the answers into
 * NetworkInterface records or a source address. Each query builds a fixed-layout request on the
 * stack, opens a channel through the caller's maker, sends, and parses the answers inside the
 * Receive callback. The callbacks go through FindAttribute first, since its size checks are what
 * make the later reads at fixed offsets valid. The link dump runs before the address dump, and the
 * two are then joined by interface index.
 */
#include "rdma/netlink_device_mapping.h"

// <net/if.h> first: the kernel's headers then leave out what it defines.
#include <net/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <utility>

#include "net/netlink_socket.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

// The fixed headers in front of the attributes: the netlink header and
// ifinfomsg, ifaddrmsg or rtmsg.
constexpr size_t kLinkMessageHeaderSize = 32;
constexpr size_t kAddressMessageHeaderSize = 24;
constexpr size_t kRouteMessageHeaderSize = 28;
// rta_len and rta_type, 2 bytes each; rta_len counts these 4 bytes too, so a MAC attribute has
// length 10, not 6.
constexpr size_t kAttributeHeaderSize = 4;

// Absent and malformed are kept apart for links: one without an address still gets a name lookup
// and a warning, a malformed one is dropped at once.
enum class AttributeSearch { kFound, kAbsent, kMalformed };

// Borrows from the message: start points into the bytes given to the receive callback and must not
// be kept past it. It is null unless search is kFound.
struct FoundAttribute {
  AttributeSearch search = AttributeSearch::kAbsent;
  // Of the whole attribute, header included.
  const uint8_t* start = nullptr;
  uint16_t length = 0;
};

template <typename T>
T ReadField(const uint8_t* message, size_t offset) {
  // Copying needs no alignment, unlike a cast pointer. Bounds are not checked here, so the caller
  // must know that the field fits.
  T value;
  std::memcpy(&value, message + offset, sizeof(value));
  return value;
}

// The first attribute of type `wanted` in a message of `size` bytes whose
// attributes follow a header of `header_size` bytes.  The kernel's bytes
// are checked before they are used: a message or attribute that does not
// fit is malformed (logged) and contributes nothing.
FoundAttribute FindAttribute(const uint8_t* message, size_t size, size_t header_size,
                             uint16_t wanted) {
  if (size < header_size) {
    LOG(ERROR) << "malformed message from Netlink: message size " << size
               << " is below its header size " << header_size;
    return {AttributeSearch::kMalformed};
  }
  // Sizes of 32 to 35 for a link end here: no room for even one attribute header, which counts as
  // absent, not malformed.
  if (size < header_size + kAttributeHeaderSize) return {};
  size_t offset = header_size;
  while (true) {
    const uint16_t length = ReadField<uint16_t>(message, offset);
    const uint16_t type = ReadField<uint16_t>(message, offset + 2);
    // With size 42, offset 32 and length 12, the end would be 44, past the message. Padding is not
    // counted, so the last attribute may come without it.
    if (offset + length > size) {
      LOG(ERROR) << "malformed message from Netlink: attribute offset " << offset << " size "
                 << length << "reaches beyond message size: " << size;
      return {AttributeSearch::kMalformed};
    }
    // A length of 0 would never advance the loop, and 1 to 3 would make the payload size wrap when
    // the header is taken off.
    if (length < kAttributeHeaderSize) {
      LOG(ERROR) << "malformed message from Netlink: attribute offset " << offset << " size "
                 << length << "is too small to contain the attribute header";
      return {AttributeSearch::kMalformed};
    }
    if (type == wanted) return {AttributeSearch::kFound, message + offset, length};
    // Attributes start on multiples of 4, so a length of 9 moves on by 12. That can step past
    // size, which the next line takes for the end.
    offset += RTA_ALIGN(length);
    if (offset + kAttributeHeaderSize > size) return {};
  }
}

// An IPv4 address from an attribute of 8 bytes, an IPv6 one from 20;
// anything else is logged and gives an invalid address.
IpAddress AddressFromAttribute(const FoundAttribute& attribute) {
  const uint8_t* payload = attribute.start + kAttributeHeaderSize;
  if (attribute.length == kAttributeHeaderSize + IpAddress::IPV4_NUM_BYTES) {
    return IpAddress(payload, IpAddress::IPV4_NUM_BYTES);
  }
  if (attribute.length == kAttributeHeaderSize + IpAddress::IPV6_NUM_BYTES) {
    return IpAddress(payload, IpAddress::IPV6_NUM_BYTES);
  }
  LOG(ERROR) << "IFA_ADDRESS of size " << attribute.length
             << " matches neither IPv4 nor IPv6 address";
  return IpAddress();
}

// One RTM_NEWLINK message: its interface, unless it has no usable
// link-layer address.
void AddLinkMessage(NetlinkChannel* channel, const uint8_t* message, size_t size,
                    std::vector<NetworkInterface>* interfaces) {
  const FoundAttribute attribute = FindAttribute(message, size, kLinkMessageHeaderSize, IFLA_ADDRESS);
  if (attribute.search == AttributeSearch::kMalformed) return;
  // ifi_type and ifi_index lie 2 and 4 bytes into ifinfomsg, behind 16 bytes of netlink header.
  // Messages under 32 bytes have already returned as malformed.
  const uint16_t type = ReadField<uint16_t>(message, 18);
  const int32_t index = ReadField<int32_t>(message, 20);
  LinkLayerAddress link_layer_address;
  if (attribute.search == AttributeSearch::kFound) {
    const uint8_t* payload = attribute.start + kAttributeHeaderSize;
    const size_t payload_size = attribute.length - kAttributeHeaderSize;
    switch (type) {
      case ARPHRD_INFINIBAND:
      case ARPHRD_ETHER: {
        // Both kinds have one length; the kernel's word is checked, not trusted.
        const bool infiniband = type == ARPHRD_INFINIBAND;
        // The factories are given a pointer without a length, so the payload must be exactly 6
        // bytes for Ethernet or 20 for InfiniBand before they run.
        if (payload_size != (infiniband ? LinkLayerAddress::INFINIBAND_COMBINED_ADDRESS_SIZE
                                        : LinkLayerAddress::MAC_ADDRESS_SIZE)) {
          LOG(ERROR) << "malformed message from Netlink: IFLA_ADDRESS of size " << payload_size
                     << (infiniband ? " on InfiniBand interface " : " on Ethernet interface ")
                     << index;
          return;
        }
        link_layer_address = infiniband ? LinkLayerAddress::Infiniband(payload)
                                        : LinkLayerAddress::Mac(payload);
        break;
      }
      // The payload is not used, so its size is not checked; but without an IFLA_ADDRESS a
      // loopback link never gets here and is dropped.
      case ARPHRD_LOOPBACK:
        link_layer_address = LinkLayerAddress::Loopback();
        break;
      default:
        LOG(WARNING) << "Unknown interface type: " << type;
        break;
    }
  }
  std::string name;
  if (!channel->IndexToName(index, &name)) {
    LOG(ERROR) << "Could not get interface name for ID " << index;
    name.clear();
  }
  if (link_layer_address.type() == LinkLayerAddress::kUnset) {
    LOG(WARNING) << "Unable to get interface information for interface " << name << " (type "
                 << type << ")";
    return;
  }
  interfaces->push_back({std::move(name), index, {}, link_layer_address});
}

// One RTM_NEWADDR message: its (interface index, address), when it has a
// valid address.
void AddAddressMessage(const uint8_t* message, size_t size,
                       std::vector<std::pair<int32_t, IpAddress>>* addresses) {
  const FoundAttribute attribute =
      FindAttribute(message, size, kAddressMessageHeaderSize, IFA_ADDRESS);
  if (attribute.search != AttributeSearch::kFound) return;
  const IpAddress address = AddressFromAttribute(attribute);
  // ifa_index follows 16 bytes of netlink header and four one-byte fields. A found attribute
  // proves the message is longer than that.
  if (address.valid()) addresses->emplace_back(ReadField<int32_t>(message, 20), address);
}

const uint8_t* MessageBytes(const nlmsghdr* message) {
  return reinterpret_cast<const uint8_t*>(message);
}

// A receive that fails part way discards the interfaces gathered so far, so a cut-off dump is
// never taken for a full one.
std::optional<std::vector<NetworkInterface>> GetInterfaces(const NetlinkChannelMaker& open_channel) {
  // The link dump, with the virtual functions' links left out.
  struct {
    nlmsghdr header;
    ifinfomsg info;
    rtattr mask_attribute;
    uint32_t mask;
  } request{};
  // 16 + 16 + 4 + 4 bytes: the struct is sent as it lies in memory, so padding between its members
  // would corrupt the request.
  static_assert(sizeof(request) == 40);
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.info.ifi_family = AF_UNSPEC;
  request.mask_attribute.rta_len = RTA_LENGTH(sizeof(uint32_t));
  request.mask_attribute.rta_type = IFLA_EXT_MASK;
  request.mask = RTEXT_FILTER_VF;
  std::unique_ptr<NetlinkChannel> channel = open_channel();
  if (!channel->Send(&request, sizeof(request))) {
    LOG(WARNING) << "Could not list the network interfaces: Sending RTM_GETLINK request failed";
    return std::nullopt;
  }
  std::vector<NetworkInterface> interfaces;
  const bool received = channel->Receive(RTM_NEWLINK, [&](const nlmsghdr* message, size_t size) {
    // Names are looked up while the dump is still being read. The default IndexToName calls
    // if_indextoname and leaves the channel's own conversation alone.
    AddLinkMessage(channel.get(), MessageBytes(message), size, &interfaces);
  });
  if (!received) {
    LOG(WARNING) << "Could not list the network interfaces: Failed to receive RTM_GETLINK answers";
    return std::nullopt;
  }
  return interfaces;
}

std::optional<std::vector<std::pair<int32_t, IpAddress>>> GetIpAddresses(
    const NetlinkChannelMaker& open_channel) {
  struct {
    nlmsghdr header;
    ifaddrmsg info;
  } request{};
  static_assert(sizeof(request) == 24);
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.info.ifa_family = AF_UNSPEC;
  std::unique_ptr<NetlinkChannel> channel = open_channel();
  if (!channel->Send(&request, sizeof(request))) {
    LOG(WARNING) << "Could not list the network interfaces: Failed to send RTM_GETADDR request";
    return std::nullopt;
  }
  std::vector<std::pair<int32_t, IpAddress>> addresses;
  const bool received = channel->Receive(RTM_NEWADDR, [&](const nlmsghdr* message, size_t size) {
    AddAddressMessage(MessageBytes(message), size, &addresses);
  });
  if (!received) {
    LOG(WARNING) << "Could not list the network interfaces: Failed to receive RTM_GETADDR answers";
    return std::nullopt;
  }
  return addresses;
}

// One route lookup for a destination of `kAddressSize` bytes of `kFamily`.
template <size_t kAddressSize, unsigned char kFamily>
void GetRouteToHostInternal(const IpAddress& remote_ip, IpAddress* local_ip,
                            const NetlinkChannelMaker& open_channel) {
  struct {
    nlmsghdr header;
    rtmsg route;
    rtattr destination_attribute;
    uint8_t destination[kAddressSize];
  } request{};
  static_assert(sizeof(request) == kRouteMessageHeaderSize + kAttributeHeaderSize + kAddressSize);
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETROUTE;
  // Without NLM_F_DUMP the kernel answers with the one matching route instead of listing the
  // table.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.route.rtm_family = kFamily;
  request.route.rtm_dst_len = kAddressSize * 8;
  request.route.rtm_flags = RTM_F_LOOKUP_TABLE;
  request.destination_attribute.rta_len = RTA_LENGTH(kAddressSize);
  request.destination_attribute.rta_type = RTA_DST;
  // Reads kAddressSize bytes, so the template arguments must fit the version of remote_ip;
  // GetRouteToHost picks them by it.
  std::memcpy(request.destination, remote_ip.data(), kAddressSize);
  std::unique_ptr<NetlinkChannel> channel = open_channel();
  if (!channel->Send(&request, sizeof(request))) {
    LOG(ERROR) << "Failed to send RTM_GETROUTE request";
    return;
  }
  // Answers change this copy, and *local_ip is written only once the receive has succeeded. An
  // answer without RTA_PREFSRC writes the old value back.
  IpAddress source = *local_ip;
  // No route is an error answer, which fails the receive.
  if (channel->Receive(RTM_NEWROUTE, [&](const nlmsghdr* message, size_t size) {
        const FoundAttribute attribute =
            FindAttribute(MessageBytes(message), size, kRouteMessageHeaderSize, RTA_PREFSRC);
        if (attribute.search == AttributeSearch::kFound) source = AddressFromAttribute(attribute);
      })) {
    *local_ip = source;
  }
}

}  // namespace

NetlinkChannel::~NetlinkChannel() = default;

bool NetlinkChannel::IndexToName(int32_t index, std::string* name) {
  char buffer[IF_NAMESIZE] = {};
  // The cast would turn a negative index into a large positive one, so those and zero are refused
  // first.
  if (index <= 0 || if_indextoname(static_cast<unsigned>(index), buffer) == nullptr) return false;
  *name = buffer;
  return true;
}

std::unique_ptr<NetlinkChannel> OpenNetlinkSocketChannel() {
  class SocketChannel : public NetlinkChannel {
   public:
    bool Send(const void* message, size_t length) override { return socket_.Send(message, length); }
    bool Receive(uint16_t expected_type,
                 const std::function<void(const nlmsghdr*, size_t)>& callback) override {
      return socket_.Receive(expected_type, callback);
    }

   private:
    // Destroyed with the channel, which each query holds in a local unique_ptr, so early returns
    // drop it too.
    NetlinkSocket socket_;
  };
  return std::make_unique<SocketChannel>();
}

std::optional<std::vector<NetworkInterface>> GetNetworkInterfaces(
    const NetlinkChannelMaker& open_channel) {
  std::optional<std::vector<NetworkInterface>> interfaces = GetInterfaces(open_channel);
  if (!interfaces.has_value()) return std::nullopt;
  std::optional<std::vector<std::pair<int32_t, IpAddress>>> addresses = GetIpAddresses(open_channel);
  if (!addresses.has_value()) return std::nullopt;
  for (const auto& [index, address] : *addresses) {
    for (NetworkInterface& interface : *interfaces) {
      if (interface.index == index) {
        interface.ip_addresses.push_back(address);
        break;
      }
    }
  }
  return interfaces;
}

void GetRouteToHost(const IpAddress& remote_ip, IpAddress* local_ip,
                    const NetlinkChannelMaker& open_channel) {
  // A version other than 6 or 4 matches neither branch, so no channel is opened.
  if (remote_ip.version() == 6) {
    GetRouteToHostInternal<IpAddress::IPV6_NUM_BYTES, AF_INET6>(remote_ip, local_ip, open_channel);
  } else if (remote_ip.version() == 4) {
    GetRouteToHostInternal<IpAddress::IPV4_NUM_BYTES, AF_INET>(remote_ip, local_ip, open_channel);
  }
}

}  // namespace velmora::rdma
