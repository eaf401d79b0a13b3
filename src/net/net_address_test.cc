/*
 * Checks the address functions against literal addresses, this host's own interfaces and real
 * sockets. SocketAddressOf builds the binary address and NetworkHolds feeds it to
 * NetworkContainsIp, so a table case is two texts and the expected answer. Log texts are checked
 * through a ScopedLogCapture created before the call it watches. The keep-alive tests run in child
 * processes, because the first call in a process freezes the settings and one case would otherwise
 * decide the next.
 */
#include "net/net_address.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "base/global_constant.h"
#include "base/text.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

// A socket address of either family from its text.
struct sockaddr_storage SocketAddressOf(const std::string& text) {
  // Zeroed first, so after a bad text the family stays 0; HoldLoopback uses that to spot an
  // address that does not parse.
  struct sockaddr_storage storage = {};
  auto* ipv4 = reinterpret_cast<struct sockaddr_in*>(&storage);
  auto* ipv6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr) == 1) {
    ipv4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return storage;
}

bool NetworkHolds(const std::string& network, const std::string& address) {
  const struct sockaddr_storage storage = SocketAddressOf(address);
  return NetworkContainsIp(network, reinterpret_cast<const struct sockaddr*>(&storage));
}

TEST(NetworkContainsIpTest, Table) {
  struct Case {
    const char* network;
    const char* address;
    bool contains;
  };
  const Case cases[] = {
      {"10.1.0.0/16", "10.1.255.3", true},
      {"10.1.0.0/16", "10.2.0.1", false},
      {"10.1.0.0", "10.1.0.0", true},
      {"10.1.0.0", "10.1.0.1", false},
      {"10.0.0.0/0", "192.168.7.1", true},
      {"10.1.2.0/23", "10.1.3.200", true},
      {"10.1.2.0/23", "10.1.4.1", false},
      {"10.1.0.0/16", "::ffff:10.1.2.3", true},  // IPv4-mapped
      {"10.1.0.0/16", "::10.1.2.3", true},       // IPv4-compatible
      {"10.1.0.0/16", "::ffff:10.2.2.3", false},
      {"0.0.0.0/0", "::1", false},  // neither mapped nor compatible
      {"0.0.0.0/0", "::", false},
      {"10.1.0.0/40", "10.1.0.0", true},  // prefixes above 32 compare every bit
      {"10.1.0.0/40", "10.1.0.1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"fd00::/8", "10.0.0.1", false},
      {"fd00::1", "fd00::1", true},
      {"fd00::1", "fd00::2", false},
      {"fd00:1234::/31", "fd00:1235::9", true},  // a prefix inside a word
      {"fd00:1234::/32", "fd00:1235::9", false},
      {"fd00::/-1", "2001:db8::1", true},
      {"fd00::/300", "fd00::", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkHolds(c.network, c.address), c.contains) << c.network << " " << c.address;
  }
}

TEST(NetworkContainsIpTest, BadNetworks) {
  ScopedLogCapture log;
  EXPECT_FALSE(NetworkHolds("not-a-network/8", "10.0.0.1"));
  EXPECT_TRUE(log.Contains("Unknown network address family: not-a-network/8"));
  EXPECT_FALSE(NetworkHolds("", "10.0.0.1"));
  EXPECT_THROW(NetworkHolds("10.0.0.0/x", "10.0.0.1"), std::invalid_argument);
  // The address is valid here, so the exception comes from the prefix alone: 99999999999 does not
  // fit an int.
  EXPECT_THROW(NetworkHolds("10.0.0.0/99999999999", "10.0.0.1"), std::out_of_range);

  // A Unix socket address belongs to neither IP family; AF_UNIX is 1, the number that ends the
  // expected log text.
  struct sockaddr_un local = {};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(NetworkContainsIp("10.0.0.0/8", reinterpret_cast<const struct sockaddr*>(&local)));
  EXPECT_TRUE(log.Contains("Unsupported network address family: 1"));
}

TEST(NetworkContainsIpDeathTest, NullAddressIsAProgrammingError) {
  EXPECT_DEATH(NetworkContainsIp("10.0.0.0/8", nullptr), "Assertion has failed address != nullptr");
}

TEST(SocketAddressTest, NumericTexts) {
  // These are already in the form inet_ntop writes, so the text must survive the round trip
  // unchanged.
  for (const char* text : {"10.1.2.3", "::1", "fe80::1:2", "::ffff:10.1.2.3"}) {
    const struct sockaddr_storage storage = SocketAddressOf(text);
    EXPECT_EQ(SocketAddressToString(reinterpret_cast<const struct sockaddr*>(&storage)), text);
  }
  struct sockaddr_un local = {};
  local.sun_family = AF_UNIX;
  ScopedLogCapture log;
  EXPECT_EQ(SocketAddressToString(reinterpret_cast<const struct sockaddr*>(&local)), "");
  EXPECT_TRUE(log.Contains("Error converting socket address: Unsupported protocol familiy 1"));
}

TEST(LocalAddressesTest, HoldLoopback) {
  const std::set<std::string> addresses = GetLocalIpAddresses();
  EXPECT_THAT(addresses, ::testing::Contains("127.0.0.1"));
  for (const std::string& address : addresses) {
    // inet_pton takes no scope, so fe80::1%eth0 is cut to fe80::1. Without a '%' find gives npos
    // and substr keeps the whole text.
    const std::string numeric = address.substr(0, address.find('%'));
    EXPECT_TRUE(SocketAddressOf(numeric).ss_family != 0) << address;
  }
}

int SocketOption(int fd, int level, int name) {
  // No test expects -1, so a failed getsockopt cannot pass for a match.
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// The settings are read once per process: each case runs in a child.
TEST(TcpKeepAliveDeathTest, SettingsOfTheFirstCallHold) {
  // Re-executed: a forked child would keep what earlier tests read.
  testing_support::ScopedFreshDeathTestChild fresh;
  // The first call freezes 3, 11 and 5, so the second socket must show an idle time of 11, not 99.
  // The child reports through its exit code, 0 when all four options match.
  EXPECT_EXIT(
      {
        SetGlobalConstant("net-tcp-keepalive", "true");
        SetGlobalConstant("net-tcp-keepcnt", "3");
        SetGlobalConstant("net-tcp-keepidle", "11");
        SetGlobalConstant("net-tcp-keepintvl", "5");
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        SetTcpKeepAliveOptions(fd);
        SetGlobalConstant("net-tcp-keepidle", "99");  // too late
        const int second = socket(AF_INET, SOCK_STREAM, 0);
        SetTcpKeepAliveOptions(second);
        const bool ok = SocketOption(second, SOL_SOCKET, SO_KEEPALIVE) == 1 &&
                        SocketOption(second, IPPROTO_TCP, TCP_KEEPCNT) == 3 &&
                        SocketOption(second, IPPROTO_TCP, TCP_KEEPIDLE) == 11 &&
                        SocketOption(second, IPPROTO_TCP, TCP_KEEPINTVL) == 5;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The first call freezes the disabled state, so switching the tunable on later must leave
  // SO_KEEPALIVE at 0 on the same socket.
  EXPECT_EXIT(
      {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        SetTcpKeepAliveOptions(fd);  // off at the first call
        SetGlobalConstant("net-tcp-keepalive", "true");
        SetTcpKeepAliveOptions(fd);
        std::exit(SocketOption(fd, SOL_SOCKET, SO_KEEPALIVE) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TcpKeepAliveDeathTest, FailureIsLoggedAndHarmless) {
  testing_support::ScopedFreshDeathTestChild fresh;
  // Descriptor -1 makes the first setsockopt fail with EBADF. Exit code 0 also shows that the call
  // returned instead of ending the process.
  EXPECT_EXIT(
      {
        SetGlobalConstant("net-tcp-keepalive", "true");
        ScopedLogCapture log;
        SetTcpKeepAliveOptions(-1);
        std::exit(log.Contains("Setting up TCP Keep Alive Socket options failed: " +
                               ErrnoToString(EBADF))
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
