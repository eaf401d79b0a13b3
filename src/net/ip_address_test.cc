/*
 * Tests the IP address and link-layer address value types: parsing, printing, byte layout, IPv4
 * mapping and GID extraction. Byte comparisons cover the whole array, so a dirty tail fails as
 * well as a wrong address. The death tests match the text of the failed condition, so rewording a
 * CHECK means changing them too.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "net/link_layer_address.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

// Version 0 in a row marks text that must not parse; the row then also expects valid() to be false
// and the warning to be logged.
TEST(IpAddressTest, ParsesBothFamilies) {
  struct Case {
    const char* text;
    int version;
    const char* printed;
  };
  const Case cases[] = {
      {"10.1.2.3", 4, "10.1.2.3"},
      {"::1", 6, "::1"},
      {"::ffff:10.1.2.3", 6, "::ffff:10.1.2.3"},
      {"fe80:0:0::00:1", 6, "fe80::1"},
      {"registry.example.test", 0, "<unknown>"},
      {"10.1.2", 0, "<unknown>"},
  };
  for (const Case& c : cases) {
    // A new capture for each row keeps an earlier row's warning from satisfying a later one.
    ScopedLogCapture log;
    const IpAddress address(c.text);
    EXPECT_EQ(address.version(), c.version) << c.text;
    EXPECT_EQ(address.valid(), c.version != 0) << c.text;
    EXPECT_EQ(address.ToString(), c.printed) << c.text;
    // Comparing the two booleans tests both directions: bad text is logged, and good text is not.
    EXPECT_EQ(log.Contains(std::string("Unable to parse IP address: ") + c.text), c.version == 0);
  }
}

TEST(IpAddressTest, BytesAndMapping) {
  const IpAddress ipv4("10.1.2.3");
  // The twelve elements not listed are zero, so comparing 16 bytes also checks the unused tail.
  const uint8_t expected_ipv4[16] = {10, 1, 2, 3};
  EXPECT_EQ(memcmp(ipv4.data(), expected_ipv4, 16), 0);

  const IpAddress mapped = ipv4.ToIpv6Address();
  const uint8_t expected_mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  EXPECT_EQ(mapped.version(), 6);
  EXPECT_EQ(memcmp(mapped.data(), expected_mapped, 16), 0);
  EXPECT_EQ(mapped.ToString(), "::ffff:10.1.2.3");
  EXPECT_EQ(mapped, IpAddress("::ffff:10.1.2.3"));
  EXPECT_NE(mapped, ipv4);  // versions differ
  EXPECT_EQ(mapped.ToIpv6Address(), mapped);

  struct in_addr in4;
  inet_pton(AF_INET, "10.1.2.3", &in4);
  EXPECT_EQ(IpAddress(in4), ipv4);
  struct in6_addr in6;
  inet_pton(AF_INET6, "fd00::7", &in6);
  EXPECT_EQ(IpAddress(in6), IpAddress("fd00::7"));
  EXPECT_EQ(IpAddress(expected_ipv4, IpAddress::IPV4_NUM_BYTES), ipv4);
  EXPECT_EQ(IpAddress(), IpAddress("not an address"));

  std::ostringstream out;
  out << ipv4;
  EXPECT_EQ(out.str(), "10.1.2.3");
}

TEST(IpAddressDeathTest, ProgrammingErrors) {
  const uint8_t bytes[16] = {};
  // The bars are escaped because the pattern is a regular expression, where a bare one separates
  // alternatives.
  EXPECT_DEATH(IpAddress(bytes, 5), "size == IPV4_NUM_BYTES \\|\\| size == IPV6_NUM_BYTES");
  EXPECT_DEATH(IpAddress().ToIpv6Address(), "version_ == 4 \\|\\| version_ == 6");
}

TEST(LinkLayerAddressTest, KindsAndGid) {
  uint8_t bytes[20];
  // Byte i holds i + 1, so a value shows where it came from: the GID starts at index 4 with 5 and
  // ends at index 19 with 20.
  std::iota(bytes, bytes + 20, 1);

  const LinkLayerAddress mac = LinkLayerAddress::Mac(bytes);
  EXPECT_EQ(mac.type(), LinkLayerAddress::kMac);
  // The source has nonzero bytes after the sixth, so the zeros expected here show that only six
  // were copied.
  const uint8_t expected_mac[20] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(memcmp(mac.data(), expected_mac, 20), 0);

  const LinkLayerAddress infiniband = LinkLayerAddress::Infiniband(bytes);
  EXPECT_EQ(infiniband.type(), LinkLayerAddress::kInfiniband);
  const std::array<uint8_t, 16> gid = infiniband.GetGid();
  EXPECT_EQ(gid.front(), 5);
  EXPECT_EQ(gid.back(), 20);

  const uint8_t zeros[20] = {};
  EXPECT_EQ(LinkLayerAddress::Loopback().type(), LinkLayerAddress::kLoopback);
  EXPECT_EQ(memcmp(LinkLayerAddress::Loopback().data(), zeros, 20), 0);
  // A null pointer is accepted when the size is 0.
  const LinkLayerAddress empty(LinkLayerAddress::kMac, nullptr, 0);
  EXPECT_EQ(memcmp(empty.data(), zeros, 20), 0);
  EXPECT_EQ(LinkLayerAddress().type(), LinkLayerAddress::kUnset);
}

TEST(LinkLayerAddressDeathTest, ProgrammingErrors) {
  const uint8_t bytes[21] = {};
  EXPECT_DEATH(LinkLayerAddress(LinkLayerAddress::kMac, nullptr, 6), "data != nullptr");
  // The array really has 21 bytes, one above the limit, so the size check alone is what fails.
  EXPECT_DEATH(LinkLayerAddress(LinkLayerAddress::kMac, bytes, 21), "size <= MAX_SIZE");
}

}  // namespace
}  // namespace velmora
