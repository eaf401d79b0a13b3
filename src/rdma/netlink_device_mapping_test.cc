/*
 * Checks the request bytes, the parsing of answers and the failure paths against a scripted
 * channel, and then makes the same calls to the running kernel. NetlinkMessage builds answers byte
 * by byte with numeric types instead of the kernel's constants, so a wrong constant or offset in
 * the parser shows. NetlinkScript hands out one Channel per conversation, in the order the code
 * opens them: for GetNetworkInterfaces first the link dump, then the address dump. The channels
 * record what was sent, and tests read it back through conversation().
 */
#include "rdma/netlink_device_mapping.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace velmora::rdma {
namespace {

using NetlinkBytes = std::vector<uint8_t>;

// Netlink messages written field by field, in host order, as the kernel's
// headers lay them out.
class NetlinkMessage {
 public:
  // Each call appends and returns the builder, so a chain lists the fields in wire order. No
  // alignment is added: the fields must be chained so that they land where the kernel's structs
  // have them.
  NetlinkMessage& U8(uint8_t value) { return Append(&value, 1); }
  NetlinkMessage& U16(uint16_t value) { return Append(&value, 2); }
  NetlinkMessage& U32(uint32_t value) { return Append(&value, 4); }
  NetlinkMessage& Raw(const NetlinkBytes& bytes) { return Append(bytes.data(), bytes.size()); }
  // An attribute: rta_len (header included), rta_type, the payload, padding
  // to a multiple of 4.
  NetlinkMessage& Attribute(uint16_t type, const NetlinkBytes& payload) {
    // The length leaves out the padding: a 5-byte payload gives rta_len 9 and takes up 12 bytes.
    // The padding goes by the size of the whole message, so what comes before must already end on
    // a multiple of 4.
    U16(static_cast<uint16_t>(4 + payload.size())).U16(type).Raw(payload);
    while (bytes_.size() % 4 != 0) U8(0);
    return *this;
  }
  // nlmsg_len is the size when the message is taken.
  NetlinkBytes Take() {
    const uint32_t length = static_cast<uint32_t>(bytes_.size());
    // Overwrites the zero that AnswerHeader puts first, so the message must begin with a netlink
    // header.
    std::memcpy(bytes_.data(), &length, 4);
    return bytes_;
  }

 private:
  NetlinkMessage& Append(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
    return *this;
  }
  NetlinkBytes bytes_;
};

// The netlink header of an answer: length (filled in by Take), type, flags
// (NLM_F_MULTI in dumps), sequence 0, port id 0.
NetlinkMessage AnswerHeader(uint16_t type, uint16_t flags = 2) {
  NetlinkMessage message;
  message.U32(0).U16(type).U16(flags).U32(0).U32(0);
  return message;
}

// RTM_NEWLINK (16) with its ifinfomsg: family, pad, ifi_type, ifi_index,
// flags, change.
NetlinkMessage LinkMessage(uint16_t type, int32_t index) {
  NetlinkMessage message = AnswerHeader(16);
  // Brings the message to the 32 bytes at which the parser expects attributes: ifi_type lands at
  // offset 18 and ifi_index at 20.
  message.U8(0).U8(0).U16(type).U32(static_cast<uint32_t>(index)).U32(0).U32(0);
  return message;
}

// RTM_NEWADDR (20) with its ifaddrmsg: family, prefix length, flags, scope,
// index.
NetlinkMessage AddressMessage(int32_t index, uint8_t family = 2) {
  NetlinkMessage message = AnswerHeader(20);
  // 8 bytes after the header, so the index is at offset 20 and attributes begin at 24. The prefix
  // length of 24 is not read by the code under test.
  message.U8(family).U8(24).U8(0).U8(0).U32(static_cast<uint32_t>(index));
  return message;
}

// RTM_NEWROUTE (24), a single answer, with its 12-byte rtmsg.
NetlinkMessage RouteMessage() {
  NetlinkMessage message = AnswerHeader(24, 0);
  // Family AF_INET even where a test adds an IPv6 source: the parser goes by the attribute's
  // length and reads no rtmsg field.
  message.U8(2).U8(32).U8(0).U8(0).U8(254).U8(2).U8(0).U8(1).U32(0);
  return message;
}

NetlinkBytes Ipv4(const char* text) {
  // inet_pton writes network byte order, the order in which the kernel carries addresses in
  // attributes. The 4 bytes must be there before the call, as it only gets a pointer.
  NetlinkBytes bytes(4);
  EXPECT_EQ(inet_pton(AF_INET, text, bytes.data()), 1);
  return bytes;
}

NetlinkBytes Ipv6(const char* text) {
  NetlinkBytes bytes(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1);
  return bytes;
}

const NetlinkBytes kMac = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01};
// An IPoIB hardware address: 4 bytes of QP number and flags, the port GID.
const NetlinkBytes kIpoibAddress = {0x00, 0x00, 0x10, 0x49, 0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                    0x00, 0x02, 0xc9, 0x03, 0x00, 0x01, 0x02, 0x03};

// One conversation of a script: the request it was sent, and its answers.
struct Conversation {
  // The defaults give a dump that succeeds with no answers, which is what {} stands for in the
  // scripts.
  bool send_works = true;
  // Takes effect after the answers have been handed out, so false plays a dump that breaks off
  // after some answers.
  bool receive_works = true;
  std::vector<NetlinkBytes> answers;
  NetlinkBytes request;
};

// Netlink conversations from a script, one per channel opened, in order.
class NetlinkScript {
 public:
  explicit NetlinkScript(std::vector<Conversation> conversations,
                         std::map<int32_t, std::string> names = {{1, "lo"}})
      : conversations_(std::move(conversations)), names_(std::move(names)) {}

  // The maker keeps this pointer and the channels keep pointers into conversations_, so the script
  // must stay in place and outlive both. conversations_ is never resized after construction.
  NetlinkChannelMaker maker() {
    return [this]() -> std::unique_ptr<NetlinkChannel> {
      // EXPECT_LT only records the failure; at() then throws, so no channel is made for a
      // conversation that is not there.
      EXPECT_LT(opened_, conversations_.size()) << "more conversations than the script has";
      return std::make_unique<Channel>(this, &conversations_.at(opened_++));
    };
  }
  const Conversation& conversation(size_t i) const { return conversations_.at(i); }
  size_t opened() const { return opened_; }

 private:
  class Channel : public NetlinkChannel {
   public:
    Channel(NetlinkScript* script, Conversation* conversation)
        : script_(script), conversation_(conversation) {}
    bool Send(const void* message, size_t length) override {
      const uint8_t* bytes = static_cast<const uint8_t*>(message);
      // Copied, since the request lives on the sender's stack; tests compare these bytes
      // afterwards.
      conversation_->request.assign(bytes, bytes + length);
      return conversation_->send_works;
    }
    // As the socket does: each answer of the expected type to the callback,
    // another type ends the reading with a failure.
    bool Receive(uint16_t expected_type,
                 const std::function<void(const nlmsghdr*, size_t)>& callback) override {
      for (const NetlinkBytes& answer : conversation_->answers) {
        uint16_t type;
        // nlmsg_type follows the 4 bytes of nlmsg_len; memcpy because the answer is a plain byte
        // vector.
        std::memcpy(&type, answer.data() + 4, 2);
        // Answers before the odd one have already reached the callback, so the code under test
        // must discard them itself.
        if (type != expected_type) return false;
        callback(reinterpret_cast<const nlmsghdr*>(answer.data()), answer.size());
      }
      return conversation_->receive_works;
    }
    // Replaces the if_indextoname lookup, so results do not depend on the interfaces of the
    // machine.
    bool IndexToName(int32_t index, std::string* name) override {
      auto it = script_->names_.find(index);
      if (it == script_->names_.end()) return false;
      *name = it->second;
      return true;
    }

   private:
    NetlinkScript* const script_;
    Conversation* const conversation_;
  };

  std::vector<Conversation> conversations_;
  std::map<int32_t, std::string> names_;
  size_t opened_ = 0;
};

TEST(NetlinkDeviceMappingTest, RequestsAreTheKernelsFormats) {
  // Two empty conversations: a dump without answers is a success with an empty list, not a
  // failure.
  NetlinkScript dumps(std::vector<Conversation>(2));
  ASSERT_TRUE(GetNetworkInterfaces(dumps.maker()).has_value());
  // Written out as the bytes of a little-endian host: 0x01, 0x03 is 0x0301, NLM_F_REQUEST with
  // NLM_F_DUMP.
  const NetlinkBytes link_dump = {
      40, 0, 0, 0, 18, 0, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 0,  // header: RTM_GETLINK, dump
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // ifinfomsg
      8, 0, 29, 0, 1, 0, 0, 0,                                 // IFLA_EXT_MASK: RTEXT_FILTER_VF
  };
  EXPECT_EQ(dumps.conversation(0).request, link_dump);
  const NetlinkBytes address_dump = {
      24, 0, 0, 0, 22, 0, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 0,  // header: RTM_GETADDR, dump
      0, 0, 0, 0, 0, 0, 0, 0,                                  // ifaddrmsg
  };
  EXPECT_EQ(dumps.conversation(1).request, address_dump);

  NetlinkScript routes(std::vector<Conversation>(2));
  IpAddress local;
  GetRouteToHost(IpAddress(std::string("10.0.0.5")), &local, routes.maker());
  GetRouteToHost(IpAddress(std::string("2001:db8::7")), &local, routes.maker());
  // No dump bits in the flags here. 36 is 28 bytes of headers, 4 of attribute header and 4 of
  // address; with 16 bytes of address it is 48.
  const NetlinkBytes ipv4_route = {
      36, 0, 0, 0, 26, 0, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,  // header: RTM_GETROUTE
      2, 32, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0,               // rtmsg: AF_INET, /32, lookup table
      8, 0, 1, 0, 10, 0, 0, 5,                                 // RTA_DST
  };
  EXPECT_EQ(routes.conversation(0).request, ipv4_route);
  const NetlinkBytes ipv6_route = {
      48, 0, 0, 0, 26, 0, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,  // header: RTM_GETROUTE
      10, 128, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0,             // rtmsg: AF_INET6, /128
      20, 0, 1, 0,                                             // RTA_DST
      0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07,
  };
  EXPECT_EQ(routes.conversation(1).request, ipv6_route);
}

// One link message each, through the link dump.
TEST(NetlinkDeviceMappingTest, LinkMessagesAndTheirAttributes) {
  struct Case {
    const char* name;
    NetlinkBytes message;
    int32_t kind;  // LinkLayerAddress kind of the interface, or -1: not listed
    // A part of the log that must appear exactly once; empty when nothing is checked.
    std::string log;
  };
  // The numbers are ARPHRD_ETHER (1), ARPHRD_INFINIBAND (32) and ARPHRD_LOOPBACK (772) for the
  // type, and IFLA_ADDRESS (1) and IFLA_IFNAME (3) for attributes. The link header ends at 32,
  // hence attribute offset 32 in the log texts; the attribute past the end sits in a message of 32
  // + 4 + 6 = 42 bytes but claims 12 from offset 32, up to 44.
  const Case cases[] = {
      {"IPoIB", LinkMessage(32, 7).Attribute(1, kIpoibAddress).Take(), LinkLayerAddress::kInfiniband,
       ""},
      {"Ethernet", LinkMessage(1, 7).Attribute(1, kMac).Take(), LinkLayerAddress::kMac, ""},
      {"loopback", LinkMessage(772, 7).Attribute(1, NetlinkBytes(6, 0)).Take(),
       LinkLayerAddress::kLoopback, ""},
      {"the address after another attribute",
       LinkMessage(1, 7).Attribute(3, {'e', 't', 'h', '0', 0}).Attribute(1, kMac).Take(),
       LinkLayerAddress::kMac, ""},
      {"only the first address counts",
       LinkMessage(1, 7).Attribute(1, kMac).Attribute(1, {1, 2, 3}).Take(), LinkLayerAddress::kMac,
       ""},
      {"an unknown type", LinkMessage(65534, 7).Attribute(1, {1, 2, 3, 4}).Take(), -1,
       "Unknown interface type: 65534"},
      {"an unknown type without address", LinkMessage(65534, 7).Take(), -1,
       "Unable to get interface information for interface eth7 (type 65534)"},
      {"no attributes", LinkMessage(1, 7).Take(), -1,
       "Unable to get interface information for interface eth7 (type 1)"},
      {"an attribute past the end", LinkMessage(1, 7).U16(12).U16(1).Raw(kMac).Take(), -1,
       "malformed message from Netlink: attribute offset 32 size 12reaches beyond message size: 42"},
      {"an attribute below its header", LinkMessage(1, 7).U16(2).U16(1).U32(0).Take(), -1,
       "malformed message from Netlink: attribute offset 32 size 2is too small to contain the "
       "attribute header"},
      {"a MAC of another length", LinkMessage(1, 7).Attribute(1, {1, 2, 3, 4, 5, 6, 7, 8}).Take(), -1,
       "malformed message from Netlink: IFLA_ADDRESS of size 8 on Ethernet interface 7"},
      {"an IPoIB address of another length", LinkMessage(32, 7).Attribute(1, kMac).Take(), -1,
       "malformed message from Netlink: IFLA_ADDRESS of size 6 on InfiniBand interface 7"},
      {"shorter than its header", AnswerHeader(16).U32(0).Take(), -1,
       "malformed message from Netlink: message size 20 is below its header size 32"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ScopedLogCapture capture;
    // A well-formed link behind it shows that the dump reads on.
    NetlinkScript script(
        {{.answers = {test_case.message, LinkMessage(1, 9).Attribute(1, kMac).Take()}}, {}},
        {{7, "eth7"}, {9, "eth9"}});
    // The second, empty conversation answers the address dump; without it the maker would fail on
    // the second open.
    std::optional<std::vector<NetworkInterface>> interfaces = GetNetworkInterfaces(script.maker());
    ASSERT_TRUE(interfaces.has_value());
    // A skipped link leaves one interface, eth9; a listed one comes before it, in dump order.
    const size_t listed = test_case.kind == -1 ? 0 : 1;
    ASSERT_EQ(interfaces->size(), listed + 1);
    EXPECT_EQ(interfaces->back().name, "eth9");
    if (listed == 1) {
      const NetworkInterface& interface = interfaces->front();
      EXPECT_EQ(interface.name, "eth7");
      EXPECT_EQ(interface.index, 7);
      EXPECT_EQ(interface.link_layer_address.type(), test_case.kind);
      if (test_case.kind == LinkLayerAddress::kMac) {
        EXPECT_EQ(NetlinkBytes(interface.link_layer_address.data(),
                               interface.link_layer_address.data() + 6),
                  kMac);
      }
      if (test_case.kind == LinkLayerAddress::kInfiniband) {
        EXPECT_EQ(NetlinkBytes(interface.link_layer_address.data(),
                               interface.link_layer_address.data() + 20),
                  kIpoibAddress);
      }
    }
    if (!test_case.log.empty()) {
      EXPECT_EQ(capture.Count(test_case.log), 1);
    }
  }
}

TEST(NetlinkDeviceMappingTest, AnInterfaceWithoutANameKeepsAnEmptyOne) {
  ScopedLogCapture capture;
  NetlinkScript script({{.answers = {LinkMessage(1, 12).Attribute(1, kMac).Take()}}, {}}, {});
  std::optional<std::vector<NetworkInterface>> interfaces = GetNetworkInterfaces(script.maker());
  ASSERT_TRUE(interfaces.has_value());
  ASSERT_EQ(interfaces->size(), 1u);
  // The link is kept all the same: only a missing link-layer address or a malformed message drops
  // one.
  EXPECT_EQ(interfaces->front().name, "");
  EXPECT_EQ(capture.Count("Could not get interface name for ID 12"), 1);
}

// Addresses join the interfaces by index, in dump order.
TEST(NetlinkDeviceMappingTest, AddressMessagesJoinTheirInterfaces) {
  ScopedLogCapture capture;
  NetlinkScript script(
      {{.answers = {LinkMessage(772, 1).Attribute(1, NetlinkBytes(6, 0)).Take(),
                    LinkMessage(1, 2).Attribute(1, kMac).Take(),
                    LinkMessage(32, 3).Attribute(1, kIpoibAddress).Take(),
                    LinkMessage(65534, 4).Take()}},
       {.answers = {
            AddressMessage(1).Attribute(1, Ipv4("127.0.0.1")).Take(),
            AddressMessage(2).Attribute(1, Ipv4("10.0.0.5")).Take(),
            // IFA_LOCAL (2) first: only IFA_ADDRESS counts, and only the first.
            AddressMessage(3).Attribute(2, Ipv4("10.9.9.9")).Attribute(1, Ipv4("10.1.0.5"))
                .Attribute(1, Ipv4("10.1.0.6")).Take(),
            AddressMessage(2, 10).Attribute(1, Ipv6("fd00::2")).Take(),
            AddressMessage(1, 10).Attribute(1, Ipv6("::1")).Take(),
            // Of a skipped link, and of no link at all.
            AddressMessage(4).Attribute(1, Ipv4("10.4.0.1")).Take(),
            AddressMessage(99).Attribute(1, Ipv4("10.99.0.1")).Take(),
            // Neither IPv4 nor IPv6; no address at all.
            AddressMessage(2).Attribute(1, NetlinkBytes(8, 1)).Take(),
            AddressMessage(2).Take(),
        }}},
      {{1, "lo"}, {2, "eth0"}, {3, "ib0"}, {4, "tun0"}});
  std::optional<std::vector<NetworkInterface>> interfaces = GetNetworkInterfaces(script.maker());
  ASSERT_TRUE(interfaces.has_value());
  ASSERT_EQ(interfaces->size(), 3u);
  auto texts = [](const NetworkInterface& interface) {
    std::vector<std::string> result;
    for (const IpAddress& address : interface.ip_addresses) result.push_back(address.ToString());
    return result;
  };
  EXPECT_EQ((*interfaces)[0].name, "lo");
  EXPECT_EQ((*interfaces)[0].link_layer_address.type(), LinkLayerAddress::kLoopback);
  // The two addresses arrive in the first and the fifth message, with those of other interfaces
  // between.
  EXPECT_THAT(texts((*interfaces)[0]), ::testing::ElementsAre("127.0.0.1", "::1"));
  EXPECT_EQ((*interfaces)[1].name, "eth0");
  EXPECT_THAT(texts((*interfaces)[1]), ::testing::ElementsAre("10.0.0.5", "fd00::2"));
  EXPECT_EQ((*interfaces)[2].name, "ib0");
  EXPECT_THAT(texts((*interfaces)[2]), ::testing::ElementsAre("10.1.0.5"));
  EXPECT_EQ(capture.Count("IFA_ADDRESS of size 12 matches neither IPv4 nor IPv6 address"), 1);
}

// A dump the kernel does not answer leaves the caller without a picture of
// the machine: it is told so, and nothing ends the process.
TEST(NetlinkDeviceMappingTest, AFailedDumpIsReportedToTheCaller) {
  const NetlinkBytes link = LinkMessage(1, 2).Attribute(1, kMac).Take();
  struct Case {
    // Each script stops at the conversation that fails: a second one is listed only where the link
    // dump succeeds.
    std::vector<Conversation> conversations;
    std::string warning;
  };
  // The failed link receive delivers a valid link first, so a result built from a partial dump
  // would show.
  const Case cases[] = {
      {{{.send_works = false}}, "Sending RTM_GETLINK request failed"},
      {{{.receive_works = false, .answers = {link}}}, "Failed to receive RTM_GETLINK answers"},
      {{{.answers = {link}}, {.send_works = false}}, "Failed to send RTM_GETADDR request"},
      // An error answer in the address dump.
      {{{.answers = {link}}, {.answers = {AnswerHeader(2, 0).U32(0).Take()}}},
       "Failed to receive RTM_GETADDR answers"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.warning);
    ScopedLogCapture capture;
    NetlinkScript script(test_case.conversations, {{2, "eth0"}});
    EXPECT_FALSE(GetNetworkInterfaces(script.maker()).has_value());
    EXPECT_EQ(capture.Count("Could not list the network interfaces: " + test_case.warning), 1);
  }
}

TEST(NetlinkDeviceMappingTest, RouteAnswers) {
  struct Case {
    const char* name;
    Conversation conversation;
    std::string local;  // the result, "<unknown>" for invalid
  };
  // Attribute 7 is RTA_PREFSRC and 1 is RTA_DST: the first source wins, and a destination alone
  // gives none. For no route the scripted channel stops at message type 2, NLMSG_ERROR, so the
  // -101 is never looked at.
  const Case cases[] = {
      {"an IPv4 source", {.answers = {RouteMessage().Attribute(1, Ipv4("10.0.0.9"))
                                          .Attribute(7, Ipv4("10.0.0.5"))
                                          .Attribute(7, Ipv4("10.0.0.6"))
                                          .Take()}},
       "10.0.0.5"},
      {"an IPv6 source", {.answers = {RouteMessage().Attribute(7, Ipv6("fd00::2")).Take()}},
       "fd00::2"},
      {"a source of another length", {.answers = {RouteMessage().Attribute(7, {1, 2, 3, 4, 5}).Take()}},
       "<unknown>"},
      {"no source", {.answers = {RouteMessage().Attribute(1, Ipv4("10.0.0.9")).Take()}}, "<unknown>"},
      {"no route", {.answers = {AnswerHeader(2, 0).U32(static_cast<uint32_t>(-101)).Take()}},
       "<unknown>"},
      {"a failed send", {.send_works = false}, "<unknown>"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    NetlinkScript script({test_case.conversation});
    // A new address for each case starts out invalid, so a lookup that sets nothing reads as
    // <unknown>.
    IpAddress local;
    GetRouteToHost(IpAddress(std::string("10.0.0.1")), &local, script.maker());
    EXPECT_EQ(local.ToString(), test_case.local);
  }
  // An invalid remote address sends nothing.
  NetlinkScript unused(std::vector<Conversation>{});
  IpAddress local;
  // The script has no conversations, so opening even one channel would fail the test.
  GetRouteToHost(IpAddress(), &local, unused.maker());
  EXPECT_EQ(unused.opened(), 0u);
  EXPECT_FALSE(local.valid());
}

TEST(NetlinkDeviceMappingTest, TheKernelsInterfacesAndRoutes) {
  // Uses the default maker, so this needs a machine where netlink works and lo is up with
  // 127.0.0.1.
  std::optional<std::vector<NetworkInterface>> interfaces = GetNetworkInterfaces();
  ASSERT_TRUE(interfaces.has_value());
  const NetworkInterface* loopback = nullptr;
  for (const NetworkInterface& interface : *interfaces) {
    EXPECT_NE(interface.link_layer_address.type(), LinkLayerAddress::kUnset);
    if (interface.name == "lo") loopback = &interface;
  }
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(loopback->link_layer_address.type(), LinkLayerAddress::kLoopback);
  EXPECT_THAT(loopback->ip_addresses, ::testing::Contains(IpAddress(std::string("127.0.0.1"))));

  IpAddress local;
  GetRouteToHost(IpAddress(std::string("127.0.0.1")), &local);
  EXPECT_EQ(local, IpAddress(std::string("127.0.0.1")));
}

// In a network namespace of its own, with its loopback down, nothing is
// reachable: the kernel answers with an error and the address stays unset.
TEST(NetlinkDeviceMappingDeathTest, AnUnreachableHostHasNoRoute) {
  // EXPECT_EXIT runs the block in a child process, so unshare moves only that child to the new
  // namespace. unshare needs privileges for this; without them the child exits with 2 and the test
  // fails. Exit code 1 would mean that local held a valid address after the lookups.
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNET) != 0) {
          std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
          std::exit(2);
        }
        IpAddress local;
        GetRouteToHost(IpAddress(std::string("10.0.0.1")), &local);
        GetRouteToHost(IpAddress(std::string("fd00::1")), &local);
        std::exit(local.valid() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::rdma
