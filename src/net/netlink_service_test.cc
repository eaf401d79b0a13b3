#include "net/netlink_service.h"

// Canned diagnostics answers are written with the kernel's own structures,
// which clash with <netinet/tcp.h>: this file is kept out of unity builds.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "metrics/counter_metrics.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "base/text.h"
#include "threads/mutex.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

namespace velmora {
namespace {

using netlink_internal::KernelClassOf;
using netlink_internal::ParseSockDiagMessage;

// An established loopback connection: a listener, the client end and the
// accepted end, all closed with the object.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(int family) {
    listener_ = socket(family, SOCK_STREAM, 0);
    struct sockaddr_storage address = {};
    socklen_t length;
    if (family == AF_INET) {
      auto* ipv4 = reinterpret_cast<struct sockaddr_in*>(&address);
      ipv4->sin_family = AF_INET;
      ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*ipv4);
    } else {
      auto* ipv6 = reinterpret_cast<struct sockaddr_in6*>(&address);
      ipv6->sin6_family = AF_INET6;
      ipv6->sin6_addr = in6addr_loopback;
      length = sizeof(*ipv6);
    }
    ok_ = bind(listener_, reinterpret_cast<struct sockaddr*>(&address), length) == 0 &&
          listen(listener_, 1) == 0 &&
          getsockname(listener_, reinterpret_cast<struct sockaddr*>(&address), &length) == 0;
    if (!ok_) return;
    client_ = socket(family, SOCK_STREAM, 0);
    ok_ = connect(client_, reinterpret_cast<struct sockaddr*>(&address), length) == 0;
    accepted_ = accept(listener_, nullptr, nullptr);
    server_port_ = PortOf(listener_);
    client_port_ = PortOf(client_);
  }
  ~LoopbackConnection() {
    for (int fd : {client_, accepted_, listener_}) {
      if (fd >= 0) close(fd);
    }
  }
  bool ok() const { return ok_ && accepted_ >= 0; }
  int server_port() const { return server_port_; }
  int client_port() const { return client_port_; }

 private:
  static int PortOf(int fd) {
    struct sockaddr_storage address = {};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<struct sockaddr_in*>(&address)->sin_port
                     : reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port);
  }

  int listener_ = -1;
  int client_ = -1;
  int accepted_ = -1;
  int server_port_ = 0;
  int client_port_ = 0;
  bool ok_ = false;
};

struct SeenConnection {
  std::string remote_address;
  int32_t remote_port;
  TcpConnectionInfo info;
};

// Collects what the callbacks report.
class Collected {
 public:
  NetlinkService::ConnectionCallback Callback() {
    return [this](const std::pair<std::string, int32_t>& remote, const TcpConnectionInfo& info) {
      MutexLock lock(&mutex_);
      seen_.push_back({remote.first, remote.second, info});
    };
  }
  NetlinkService::DoneCallback Done() {
    return [this] { ++done_; };
  }
  std::vector<SeenConnection> seen() {
    MutexLock lock(&mutex_);
    return seen_;
  }
  // The index of the first connection to that remote port; -1 when none.
  int Find(int32_t remote_port) {
    const std::vector<SeenConnection> all = seen();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].remote_port == remote_port) return static_cast<int>(i);
    }
    return -1;
  }
  std::atomic<int> done_{0};

 private:
  Mutex mutex_;
  std::vector<SeenConnection> seen_ GUARDED_BY(mutex_);
};

TEST(NetlinkServiceTest, ReportsLoopbackConnectionsIpv4BeforeIpv6) {
  LoopbackConnection ipv4(AF_INET);
  ASSERT_TRUE(ipv4.ok());
  LoopbackConnection ipv6(AF_INET6);
  Collected collected;
  NetlinkService service(collected.Callback(), collected.Done());
  service.RefreshAndWait();
  EXPECT_EQ(collected.done_.load(), 1);
  EXPECT_EQ(MetricByName<GaugeMetric>("/rpc_client/netlink_refresh_in_flight")->Value(), 0);

  // The client's end: remote is the server's port.
  const int client_end = collected.Find(ipv4.server_port());
  ASSERT_GE(client_end, 0);
  const SeenConnection seen = collected.seen()[client_end];
  EXPECT_EQ(seen.remote_address, "127.0.0.1");
  EXPECT_EQ(seen.info.local_address, "127.0.0.1");
  EXPECT_EQ(seen.info.local_port, ipv4.client_port());
  EXPECT_GT(seen.info.rto, 0u);
  // And the accepted end, seen from the server.
  EXPECT_GE(collected.Find(ipv4.client_port()), 0);

  if (ipv6.ok()) {
    const int ipv6_end = collected.Find(ipv6.server_port());
    ASSERT_GE(ipv6_end, 0);
    EXPECT_EQ(collected.seen()[ipv6_end].remote_address, "::1");
    EXPECT_GT(ipv6_end, client_end);
  }
}

TEST(NetlinkServiceTest, OneCollectionAtATime) {
  LoopbackConnection connection(AF_INET);
  ASSERT_TRUE(connection.ok());
  Gate release;
  std::atomic<bool> in_callback{false};
  std::atomic<int> calls{0};
  NetlinkService service(
      [&](const std::pair<std::string, int32_t>&, const TcpConnectionInfo&) {
        ++calls;
        in_callback = true;
        release.Wait();
      },
      nullptr);
  ASSERT_TRUE(service.Refresh(false));
  ASSERT_TRUE(WaitUntil([&] { return in_callback.load(); }));
  EXPECT_FALSE(service.Refresh(false));
  EXPECT_EQ(MetricByName<GaugeMetric>("/rpc_client/netlink_refresh_in_flight")->Value(), 1);

  // Two waiters during the running collection both return once it ends.
  std::thread first([&] { service.RefreshAndWait(); });
  std::thread second([&] { service.RefreshAndWait(); });
  release.Open();
  first.join();
  second.join();
  EXPECT_GE(calls.load(), 2);
  EXPECT_EQ(MetricByName<GaugeMetric>("/rpc_client/netlink_refresh_in_flight")->Value(), 0);
}

TEST(NetlinkServiceTest, DestructorThatGivesUpLogsAndStopsTheCallbacks) {
  LoopbackConnection connection(AF_INET);
  ASSERT_TRUE(connection.ok());
  Gate release;
  std::atomic<bool> in_callback{false};
  std::atomic<int> done_calls{0};
  auto service = std::make_unique<NetlinkService>(
      [&](const std::pair<std::string, int32_t>&, const TcpConnectionInfo&) {
        in_callback = true;
        release.Wait();
      },
      [&] { ++done_calls; });
  ASSERT_TRUE(service->Refresh(false));
  ASSERT_TRUE(WaitUntil([&] { return in_callback.load(); }));
  // The destructor gives up waiting for the collection after its time (ten
  // seconds by default), logs it, and then waits only for the callback that
  // is running.
  testing_support::ScopedTunable wait("netlink_shutdown_wait_ms", "300");
  ScopedLogCapture log;
  std::thread destroy([&] { service.reset(); });
  EXPECT_TRUE(WaitUntil([&] {
    return log.Contains("Netlink data collection did not return within 300ms on service "
                        "shutdown. This may happen if the service is about to terminate itself.");
  }));
  release.Open();
  destroy.join();
  // The collection ends on its own, without reaching the gone owner.
  ASSERT_TRUE(WaitUntil([] {
    return MetricByName<GaugeMetric>("/rpc_client/netlink_refresh_in_flight")->Value() == 0;
  }));
  EXPECT_EQ(done_calls.load(), 0);
}

// Runs in a child: refreshes a service that has no socket.
void RefreshWithoutSocketAndExit() {
  ScopedLogCapture log;
  // Everything once with a socket first: the sanitizers check each kind of
  // call once (a member call's dynamic type among them) and need a
  // descriptor of their own for that, which is gone below.
  {
    NetlinkService warm_up(
        [](const std::pair<std::string, int32_t>&, const TcpConnectionInfo&) {}, [] {});
    warm_up.RefreshAndWait();
    LOG(ERROR) << "warming up " << ErrnoToString(EBADF);
  }
  // The collection's task lets go of its copy of the service's state on the
  // default pool's worker a moment after the collection has ended, so the
  // state (its socket and eventfd with it) may outlive the service.  Its
  // release there is a call the sanitizers check, and a check made after
  // the descriptors are gone fails for want of one.
  GetBuiltinDefaultExecutor()->WaitForIdle();
  // No descriptor left for the netlink socket.
  struct rlimit limit = {3, 3};
  setrlimit(RLIMIT_NOFILE, &limit);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  std::atomic<int> done{0};
  NetlinkService service(
      [](const std::pair<std::string, int32_t>&, const TcpConnectionInfo&) { std::exit(3); },
      [&] { ++done; });
  service.RefreshAndWait();
  service.RefreshAndWait();
  // Without the exit handlers, which the sanitizers would check once more.
  const bool logged = log.Contains("Failed to open netlink socket") &&
                      log.Count("NetlinkService failed to sendmsg") == 2;
  _exit(done == 2 && logged ? 0 : 2);
}

TEST(NetlinkServiceDeathTest, WithoutSocketEveryCollectionEndsAtItsRequest) {
  EXPECT_EXIT(RefreshWithoutSocketAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(NetlinkServiceDeathTest, RefreshWithoutCallbackIsAProgrammingError) {
  NetlinkService service;
  EXPECT_DEATH(service.Refresh(false), "Assertion has failed cb");
}

TEST(NetlinkKernelClassTest, Table) {
  const std::pair<std::vector<int32_t>, int> cases[] = {
      {{}, 0},       {{5}, 0},     {{3, 10}, 0}, {{4, 1}, 0},  {{4, 2}, 1},
      {{4, 8}, 1},   {{4, 9}, 2},  {{4, 10}, 3}, {{4, 19}, 3}, {{5, 0}, 3},
      {{5, 15, 0}, 3}, {{6, 1}, 3},
  };
  for (const auto& [version, kernel_class] : cases) {
    EXPECT_EQ(KernelClassOf(version), kernel_class) << ::testing::PrintToString(version);
  }
}

// One SOCK_DIAG_BY_FAMILY answer as the kernel writes it: header, the
// diagnostics message and an INET_DIAG_INFO attribute of `info_length`
// bytes of `tcp`.
std::vector<uint8_t> DiagMessage(const struct tcp_info& tcp, size_t info_length,
                                 int family = AF_INET) {
  std::vector<uint8_t> message(NLMSG_LENGTH(sizeof(struct inet_diag_msg)) +
                               RTA_SPACE(info_length));
  auto* header = reinterpret_cast<struct nlmsghdr*>(message.data());
  header->nlmsg_len = static_cast<uint32_t>(message.size());
  header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  auto* diag = reinterpret_cast<struct inet_diag_msg*>(NLMSG_DATA(header));
  diag->idiag_family = static_cast<uint8_t>(family);
  diag->id.idiag_sport = htons(40000);
  diag->id.idiag_dport = htons(7861);
  inet_pton(AF_INET, "10.0.0.5", diag->id.idiag_src);
  inet_pton(AF_INET, "10.0.0.9", diag->id.idiag_dst);
  auto* attribute = reinterpret_cast<struct rtattr*>(message.data() +
                                                     NLMSG_LENGTH(sizeof(struct inet_diag_msg)));
  attribute->rta_type = INET_DIAG_INFO;
  attribute->rta_len = static_cast<uint16_t>(RTA_LENGTH(info_length));
  memcpy(RTA_DATA(attribute), &tcp, info_length);
  return message;
}

struct tcp_info FullTcpInfo() {
  struct tcp_info tcp = {};
  tcp.tcpi_retransmits = 2;
  tcp.tcpi_total_retrans = 11;
  tcp.tcpi_retrans = 1;
  tcp.tcpi_rto = 204000;
  tcp.tcpi_rtt = 150;
  tcp.tcpi_rttvar = 40;
  tcp.tcpi_reordering = 3;
  tcp.tcpi_bytes_received = 5000;
  tcp.tcpi_bytes_acked = 6000;
  tcp.tcpi_delivery_rate = 1000000;
  tcp.tcpi_delivery_rate_app_limited = 1;
  tcp.tcpi_busy_time = 77;
  tcp.tcpi_rwnd_limited = 8;
  tcp.tcpi_sndbuf_limited = 9;
  return tcp;
}

TEST(NetlinkParseTest, FieldsFollowTheKernelClass) {
  const std::vector<uint8_t> message = DiagMessage(FullTcpInfo(), sizeof(struct tcp_info));
  for (int kernel_class = 0; kernel_class <= 3; ++kernel_class) {
    std::pair<std::string, int32_t> remote;
    TcpConnectionInfo info;
    ASSERT_TRUE(ParseSockDiagMessage(message.data(), message.size(), kernel_class, &remote, &info));
    EXPECT_EQ(remote, std::make_pair(std::string("10.0.0.9"), 7861));
    EXPECT_EQ(info.local_address, "10.0.0.5");
    EXPECT_EQ(info.local_port, 40000);
    EXPECT_EQ(info.retransmits, 2);
    EXPECT_EQ(info.total_retrans, 11u);
    EXPECT_EQ(info.retrans, 1u);
    EXPECT_EQ(info.rto, 204000u);
    EXPECT_EQ(info.rtt, 150u);
    EXPECT_EQ(info.rttvar, 40u);
    EXPECT_EQ(info.reordering, 3u);
    EXPECT_EQ(info.bytes_received, kernel_class >= 1 ? 5000u : 0u);
    EXPECT_EQ(info.bytes_acked, kernel_class >= 1 ? 6000u : 0u);
    EXPECT_EQ(info.delivery_rate, kernel_class >= 2 ? 1000000u : 0u);
    EXPECT_EQ(info.delivery_rate_app_limited, kernel_class >= 2);
    EXPECT_EQ(info.busy_time, kernel_class >= 3 ? 77u : 0u);
    EXPECT_EQ(info.rwnd_limited, kernel_class >= 3 ? 8u : 0u);
    EXPECT_EQ(info.sndbuf_limited, kernel_class >= 3 ? 9u : 0u);
  }

  // An older kernel's shorter tcp_info: the fields beyond it stay 0.
  const std::vector<uint8_t> short_info =
      DiagMessage(FullTcpInfo(), offsetof(struct tcp_info, tcpi_bytes_acked));
  std::pair<std::string, int32_t> remote;
  TcpConnectionInfo info;
  ASSERT_TRUE(ParseSockDiagMessage(short_info.data(), short_info.size(), 3, &remote, &info));
  EXPECT_EQ(info.rtt, 150u);
  EXPECT_EQ(info.bytes_acked, 0u);
  EXPECT_EQ(info.busy_time, 0u);
}

TEST(NetlinkParseTest, MalformedMessagesAreRefused) {
  const std::vector<uint8_t> good = DiagMessage(FullTcpInfo(), sizeof(struct tcp_info));
  std::vector<uint8_t> other_family = DiagMessage(FullTcpInfo(), 8, AF_UNIX);
  std::vector<uint8_t> bad_attribute = good;
  reinterpret_cast<struct rtattr*>(bad_attribute.data() + NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
      ->rta_len = 2000;
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    size_t length;
    const char* log;
  };
  const Case cases[] = {
      {"80 bytes", good, 80, "NetlinkService received short response of length 80 < 88"},
      {"family", other_family, other_family.size(),
       "NetlinkService received an unexpected inet family 1"},
      {"attribute", bad_attribute, bad_attribute.size(),
       "NetlinkService received a malformed attribute of length 2000"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture log;
    std::pair<std::string, int32_t> remote;
    TcpConnectionInfo info;
    EXPECT_FALSE(ParseSockDiagMessage(c.message.data(), c.length, 3, &remote, &info)) << c.what;
    EXPECT_TRUE(log.Contains(c.log)) << c.what;
  }
}

}  // namespace
}  // namespace velmora
