/*
 * Checks how a ServiceEndpoint is built from a resolver message, from text and from a target
 * descriptor, and how its encryption mark later decides whether a connection is encrypted.
 * Conversions from messages and text return either an endpoint or an error text, so the cases test
 * has_value() before they read either side. Where an outcome depends on surroundings, the test
 * sets these up first: a log capture for QoS warnings, a scoped tunable for the registry switch.
 * Calls that end the process run in death tests at the end.
 */
#include "rpc/service_endpoint.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "foundation/RESOLVER.pb.h"
#include "net/target_descriptor.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"

namespace velmora {
namespace {

// The streamed form shows encryption, RDMA and QoS as well, while ToString gives address and port
// alone, so one comparison of this text covers a whole conversion.
std::string StreamForm(const ServiceEndpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

TEST(ServiceEndpointTest, ResolverAnswersBecomeEndpoints) {
  resolver::NetworkEndpoint full;
  full.set_ip("10.1.2.3");
  full.set_port(7861);
  full.set_encrypt_traffic(true);
  full.set_connection_type(resolver::RDMA);
  // Three different values, so that two fields swapped in the conversion would show in the text.
  full.mutable_qos_settings()->set_ib_traffic_class(1);
  full.mutable_qos_settings()->set_ib_service_level(2);
  full.mutable_qos_settings()->set_roce_dscp(3);
  const auto endpoint = ServiceEndpoint::FromNetworkEndpoint(full);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(StreamForm(*endpoint),
            "ServiceEndpoint{ip_port=10.1.2.3:7861, traffic_encryption=E, use_rdma=1, "
            "qos_settings=QosSettings(ib_traffic_class: 1, ib_service_level: 2, roce_dscp: 3)}");

  // Absent flags read plain and TCP; a resolver answer never leaves
  // encryption open.
  resolver::NetworkEndpoint bare;
  bare.set_ip("fe80::1");
  bare.set_port(7861);
  const ServiceEndpoint plain = ServiceEndpoint::FromNetworkEndpoint(bare).value();
  EXPECT_EQ(plain.traffic_encryption(), 'P');
  EXPECT_FALSE(plain.use_rdma());
  EXPECT_EQ(plain.qos_settings(), rpc::QosSettings{});
  // ToString puts a bare colon between address and port, even after an IPv6 address; the text form
  // that FromString is given below has brackets, as in [::1]:80.
  EXPECT_EQ(plain.ToString(), "fe80::1:7861");

  // A QoS message that lacks fields takes 0 for them instead of ending the
  // process.
  bare.mutable_qos_settings()->set_ib_service_level(5);
  // TCP named outright must read the same as the absent connection type above.
  bare.set_connection_type(resolver::TCP);
  const ServiceEndpoint partial = ServiceEndpoint::FromNetworkEndpoint(bare).value();
  EXPECT_EQ(partial.qos_settings(), (rpc::QosSettings{0, 5, 0}));
  EXPECT_FALSE(partial.use_rdma());
}

// The endpoint of a resolver's answer of 10.1.2.3 and `port`.
auto AnsweredEndpointOfPort(int32_t port) {
  resolver::NetworkEndpoint message;
  message.set_ip("10.1.2.3");
  message.set_port(port);
  return ServiceEndpoint::FromNetworkEndpoint(message);
}

TEST(ServiceEndpointTest, APortNoSocketHasMakesTheEndpointUnusable) {
  // Cut to 16 bits these would name 7861, 0 and 65535: ports nobody named.
  for (const int32_t port : {65536 + 7861, 65536, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(port);
    const auto endpoint = AnsweredEndpointOfPort(port);
    ASSERT_FALSE(endpoint.has_value());
    // The message carries the port as it was received, 73397 for the first value, and not the 7861
    // that its low 16 bits would give.
    EXPECT_EQ(endpoint.error(), "endpoint 10.1.2.3 names port " + std::to_string(port) +
                                    ", which is outside 0 to 65535");
  }
  // The ends of the range keep their meaning (0 is an endpoint that is not
  // valid, as before).
  for (const int32_t port : {0, 1, 65535}) {
    SCOPED_TRACE(port);
    const auto endpoint = AnsweredEndpointOfPort(port);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->port(), port);
    // Port 0 converts without an error and yet is not valid, so has_value() alone does not tell a
    // caller that the endpoint can be used.
    EXPECT_EQ(endpoint->IsValid(), port != 0);
  }
}

TEST(ServiceEndpointTest, QosValuesAQueuePairCannotCarryReadTheDefault) {
  struct Case {
    int32_t traffic_class;
    int32_t service_level;
    int32_t dscp;
    rpc::QosSettings expected;
    const char* warning;  // empty: none
  };
  for (const Case& c : {
           // The first two rows hold the upper and lower ends of the three ranges. Each later row
           // puts one field outside its range, and that field alone falls to 0: {7, 16, 2} becomes
           // {7, 0, 2}.
           Case{255, 15, 63, {255, 15, 63}, ""},
           Case{0, 0, 0, {0, 0, 0}, ""},
           Case{256, 15, 63, {0, 15, 63}, "ib_traffic_class 256, outside 0 to 255"},
           Case{-1, 1, 1, {0, 1, 1}, "ib_traffic_class -1, outside 0 to 255"},
           Case{7, 16, 2, {7, 0, 2}, "ib_service_level 16, outside 0 to 15"},
           Case{7, 2, 64, {7, 2, 0}, "roce_dscp 64, outside 0 to 63"},
           Case{7, 2, -3, {7, 2, 0}, "roce_dscp -3, outside 0 to 63"},
       }) {
    SCOPED_TRACE(c.expected.ToString());
    resolver::QosSettings message;
    message.set_ib_traffic_class(c.traffic_class);
    message.set_ib_service_level(c.service_level);
    message.set_roce_dscp(c.dscp);
    // In place before FromRpc runs, because the warning is logged during the conversion.
    ScopedLogCapture capture(ScopedLogCapture::Threads::kThisThread);
    const rpc::QosSettings qos = rpc::QosSettings::FromRpc(message);
    EXPECT_EQ(qos, c.expected);
    EXPECT_TRUE(qos.IsInRange());
    if (*c.warning != 0) {
      EXPECT_EQ(capture.Count(std::string("The registry named ") + c.warning +
                              "; the endpoint uses the default 0"),
                1);
    } else {
      // This shorter text is common to the warnings of all three fields, so a row in range must
      // log none of them.
      EXPECT_EQ(capture.Count("The registry named"), 0);
    }
  }
  // Settings built directly keep what they are given: 64 is one past the DSCP limit, and IsInRange
  // reports it instead of replacing it.
  EXPECT_FALSE((rpc::QosSettings{0, 0, 64}).IsInRange());
}

TEST(ServiceEndpointTest, TextsAndDescriptorsBecomeEndpoints) {
  struct Case {
    std::string text;
    bool ok;
    std::string ip;
    uint16_t port;
  };
  // Brackets come off an IPv6 address and a host name stays as written. A port that is missing,
  // empty or above 65535 gives an error.
  for (const Case& c : {Case{"10.0.0.1:7861", true, "10.0.0.1", 7861},
                        Case{"[::1]:80", true, "::1", 80}, Case{"host.example:1", true, "host.example", 1},
                        Case{"no-port", false, "", 0}, Case{"host:70000", false, "", 0},
                        Case{"host:", false, "", 0}}) {
    SCOPED_TRACE(c.text);
    const auto endpoint = ServiceEndpoint::FromString(c.text);
    ASSERT_EQ(endpoint.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(endpoint.error().empty());
      continue;
    }
    EXPECT_EQ(endpoint->ip(), c.ip);
    EXPECT_EQ(endpoint->port(), c.port);
    // The text says nothing about encryption, so the endpoint stays open, unlike a resolver answer
    // without the flag, which reads 'P'.
    EXPECT_EQ(endpoint->traffic_encryption(), '?');
  }

  const rpc::TargetDescriptor descriptor("10.0.0.9", 4000, "volume:a", true, true,
                                         rpc::QosSettings{7, 8, 9});
  const ServiceEndpoint from_descriptor = ServiceEndpoint::FromTargetDescriptor(descriptor);
  EXPECT_EQ(from_descriptor.ToString(), "10.0.0.9:4000");
  EXPECT_EQ(from_descriptor.traffic_encryption(), 'E');
  EXPECT_TRUE(from_descriptor.use_rdma());
  EXPECT_EQ(from_descriptor.qos_settings(), (rpc::QosSettings{7, 8, 9}));
}

TEST(ServiceEndpointTest, EqualityValidityAndJoining) {
  ServiceEndpoint a("10.0.0.1", 1, 'E', true);
  const ServiceEndpoint b("10.0.0.1", 1, 'P', false);
  EXPECT_EQ(a, b);  // only address and port take part
  EXPECT_NE(a, ServiceEndpoint("10.0.0.1", 2));
  EXPECT_TRUE(a.IsValid());
  EXPECT_FALSE(ServiceEndpoint().IsValid());
  EXPECT_FALSE(ServiceEndpoint("10.0.0.1", 0).IsValid());

  // Clear resets address and port only. The encryption mark and the RDMA flag survive it, so an
  // object that is filled again still carries them.
  a.Clear();
  EXPECT_FALSE(a.IsValid());
  EXPECT_EQ(a.ToString(), ":0");
  EXPECT_EQ(a.traffic_encryption(), 'E');
  EXPECT_TRUE(a.use_rdma());

  EXPECT_EQ(JoinEndpoints({}, ","), "");
  EXPECT_EQ(JoinEndpoints({b, ServiceEndpoint("::1", 2)}, ", "), "10.0.0.1:1, ::1:2");
}

TEST(ServiceEndpointTest, EncryptionOfAConnection) {
  // 'E' and 'P' override the second argument, while '?' returns it unchanged.
  EXPECT_TRUE(traffic_encryption_to_bool('E', false));
  EXPECT_FALSE(traffic_encryption_to_bool('P', true));
  EXPECT_TRUE(traffic_encryption_to_bool('?', true));
  EXPECT_FALSE(traffic_encryption_to_bool('?', false));

  struct Case {
    char encryption;
    std::string target;
    bool tls;
    bool force_plain_registry;
    bool encrypted;
  };
  // The first two rows set the TLS flag against the endpoint's mark, to show that the mark wins.
  // The volume and direct rows keep the switch on, to show that it does not reach targets other
  // than the registry's.
  for (const Case& c : {
           // Endpoints that say so decide themselves.
           Case{'E', "registry:", false, true, true},
           Case{'P', "volume:a", true, true, false},
           // Open endpoints follow the channel's TLS set-up ...
           Case{'?', "volume:a", true, true, true},
           Case{'?', "direct:10.0.0.1:7861", true, true, true},
           Case{'?', "volume:a", false, true, false},
           // ... except registry targets while the switch is on.
           Case{'?', "registry:", true, true, false},
           Case{'?', "registry-client:", true, true, false},
           Case{'?', "registry:", true, false, true},
       }) {
    SCOPED_TRACE(std::string(1, c.encryption) + " " + c.target);
    // Lives for one pass of the loop and is set before the call, so each row is decided under its
    // own switch value.
    testing_support::ScopedTunable plain_registry("force-unencrypted-traffic-to-registry",
                                                  c.force_plain_registry ? "true" : "false");
    EXPECT_EQ(ShouldEncryptTraffic(ServiceEndpoint("10.0.0.1", 1, c.encryption, false), c.target,
                                   c.tls),
              c.encrypted);
  }
}

TEST(ServiceEndpointDeathTest, OwnSlipsAreFatal) {
  // The statement runs in a child process whose error output is matched against the pattern, so
  // the test itself goes on afterwards.
  EXPECT_DEATH(traffic_encryption_to_bool('x', true), "Unsupported value: x");
  // The schema's result values are 0 and 1, so 2 is the first one above them. TargetCache::Lookup
  // passes its stored result through this same conversion.
  EXPECT_DEATH(ConvertResolveTargetResult(2), "Assertion has failed false");
  EXPECT_EQ(ConvertResolveTargetResult(1), ResolveTargetResult::NO_ENTITY);
}

}  // namespace
}  // namespace velmora
