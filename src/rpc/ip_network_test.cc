/*
 * Feeds texts to IpNetwork and checks the printed IPv6 form, the containment rule and the link
 * from an EndpointNetwork to its endpoint. Parsing and containment are tables in which an added
 * row is a new case, and SCOPED_TRACE names the row that fails.
 */
#include "rpc/ip_network.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "rpc/service_endpoint.h"

namespace velmora {
namespace {

TEST(IpNetworkTest, ParsesAddressesAndNetworks) {
  struct Case {
    std::string text;
    std::string network;  // empty: the constructor throws
  };
  // IPv4 prefixes rise by 96, so /8 prints as /104 and /24 as /120. A text with a bad prefix must
  // throw rather than fall back to its address part.
  for (const Case& c : {
           Case{"10.1.2.3", "::ffff:10.1.2.3/128"},
           Case{"10.0.0.0/8", "::ffff:10.0.0.0/104"},
           Case{"192.168.0.0/24", "::ffff:192.168.0.0/120"},
           Case{"2001:db8::/32", "2001:db8::/32"},
           Case{"::1", "::1/128"},
           Case{"2001:db8::1%7", "2001:db8::1%7/128"},
           Case{"10.0.0.0/33", ""},
           Case{"10.0.0.0/", ""},
           Case{"10.0.0.0/a", ""},
           Case{"2001:db8::/129", ""},
           Case{"registry.example", ""},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.text);
    if (c.network.empty()) {
      EXPECT_THROW(IpNetwork(c.text, 0), std::invalid_argument);
      continue;
    }
    const IpNetwork network(c.text, 5);
    EXPECT_EQ(network.ToString(), c.network);
    EXPECT_EQ(network.text(), c.text);
    EXPECT_EQ(network.value(), 5);
  }
}

TEST(IpNetworkTest, ContainmentIsEqualityOrStrictlyInside) {
  struct Case {
    std::string inner;
    std::string outer;
    bool within;
  };
  for (const Case& c : {
           Case{"10.1.2.3", "10.0.0.0/8", true},
           Case{"::ffff:10.1.2.3", "10.0.0.0/8", true},  // mapped forms meet
           Case{"10.0.0.0/8", "10.0.0.0/8", true},        // itself
           Case{"10.0.0.0/8", "10.1.2.3", false},         // a /104 is not in a /128
           Case{"11.0.0.1", "10.0.0.0/8", false},
           Case{"10.1.2.3", "10.1.2.0/24", true},
           Case{"10.1.3.3", "10.1.2.0/24", false},
           Case{"2001:db8::5", "2001:db8::/32", true},
           Case{"2001:db9::5", "2001:db8::/32", false},
           Case{"fe80::1%1", "fe80::/10", false},  // scopes differ
           Case{"fe80::1%1", "fe80::%1/10", true},
           Case{"fe80::1%1", "fe80::1%2", false},
           Case{"0.0.0.1", "0.0.0.0/0", true},
       }) {
    SCOPED_TRACE(c.inner + " in " + c.outer);
    EXPECT_EQ(IpNetwork(c.inner, 0).IsWithin(IpNetwork(c.outer, 0)), c.within);
  }
}

TEST(IpNetworkTest, EndpointNetworkKeepsItsEndpoint) {
  // A named object, since the network keeps a pointer to it and the first check below compares
  // that address.
  const ServiceEndpoint endpoint("10.1.2.3", 7861);
  const EndpointNetwork network(endpoint);
  EXPECT_EQ(&network.endpoint(), &endpoint);
  EXPECT_EQ(network.value(), 7861);
  EXPECT_EQ(network.ToString(), "::ffff:10.1.2.3/128");
  EXPECT_THROW(EndpointNetwork(ServiceEndpoint("host.example", 1)), std::invalid_argument);
}

}  // namespace
}  // namespace velmora
