/*
 * Exercises the socket against the running kernel by asking for network links and looking for the
 * loopback interface "lo". LinkDump builds the request, the socket sends it, and LinkNames drives
 * Receive and extracts names from the answers. The remaining tests read with the wrong expected
 * type, and queue stale and forged messages ahead of the real answer to see them dropped.
 */
#include "net/netlink_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/log_capture.h"

namespace velmora {
namespace {

// The 16-byte netlink header leaves no gap before the body, so the struct can be sent as it lies
// in memory.
struct LinkDumpRequest {
  struct nlmsghdr header;
  struct ifinfomsg body;
};

LinkDumpRequest LinkDump(uint32_t sequence) {
  LinkDumpRequest request = {};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETLINK;
  // NLM_F_DUMP asks for all links, which arrive as a multi-part answer ending in NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.ifi_family = AF_UNSPEC;
  return request;
}

// The interface names of RTM_NEWLINK answers.
std::vector<std::string> LinkNames(NetlinkSocket* socket, bool* ok) {
  std::vector<std::string> names;
  *ok = socket->Receive(RTM_NEWLINK, [&](const struct nlmsghdr* header, size_t length) {
    const auto* info = static_cast<const struct ifinfomsg*>(NLMSG_DATA(header));
    // Bytes left for attributes once the header and the ifinfomsg are taken off; RTA_NEXT lowers
    // this count at each step and RTA_OK ends the loop when it runs out.
    int remaining = static_cast<int>(length - NLMSG_LENGTH(sizeof(*info)));
    for (const struct rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
      if (attribute->rta_type == IFLA_IFNAME) {
        names.emplace_back(static_cast<const char*>(RTA_DATA(attribute)));
      }
    }
  });
  return names;
}

TEST(NetlinkSocketTest, DumpsTheLinks) {
  NetlinkSocket socket;
  ASSERT_TRUE(socket.is_open());
  const LinkDumpRequest request = LinkDump(1);
  ASSERT_TRUE(socket.Send(&request, sizeof(request)));
  bool ok = false;
  EXPECT_THAT(LinkNames(&socket, &ok), ::testing::Contains("lo"));
  EXPECT_TRUE(ok);
}

TEST(NetlinkSocketTest, AnotherAnswerTypeIsAnError) {
  NetlinkSocket socket;
  const LinkDumpRequest request = LinkDump(1);
  ASSERT_TRUE(socket.Send(&request, sizeof(request)));
  ScopedLogCapture log;
  int calls = 0;
  EXPECT_FALSE(socket.Receive(RTM_NEWADDR, [&](const struct nlmsghdr*, size_t) { ++calls; }));
  // The type is checked before the callback runs, so no link message may reach it.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.Contains("Unexpected Netlink response type. Excpected 20 but got 16"));
}

TEST(NetlinkSocketTest, TakesOnlyTheKernelsAnswerToTheLastRequest) {
  NetlinkSocket socket;
  // The answer of an abandoned first request (the loopback link alone) is
  // still queued.
  LinkDumpRequest first = LinkDump(7);
  // Without the dump flag the kernel answers for the one link chosen by ifi_index, in a single
  // message carrying sequence number 7.
  first.header.nlmsg_flags = NLM_F_REQUEST;
  first.body.ifi_index = 1;
  ASSERT_TRUE(socket.Send(&first, sizeof(first)));
  ASSERT_NE(socket.port_id(), 0u);  // bound by the first send

  // Another process on the host forges a "done" for the next request.
  const int forger = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  ASSERT_GE(forger, 0);
  struct nlmsghdr forged = {};
  forged.nlmsg_len = sizeof(forged);
  forged.nlmsg_type = NLMSG_DONE;
  // Matches the second request's number, so the sequence check alone would accept this message and
  // end the dump with no names; only the sender's port id gives it away.
  forged.nlmsg_seq = 8;
  struct sockaddr_nl target = {};
  target.nl_family = AF_NETLINK;
  target.nl_pid = socket.port_id();
  ASSERT_EQ(sendto(forger, &forged, sizeof(forged), 0, reinterpret_cast<struct sockaddr*>(&target),
                   sizeof(target)),
            static_cast<ssize_t>(sizeof(forged)));
  // The datagram is already in the receiving socket's queue, so closing the sender does not
  // withdraw it.
  close(forger);

  const LinkDumpRequest second = LinkDump(8);
  ASSERT_TRUE(socket.Send(&second, sizeof(second)));
  // Starts before the read because both warnings are logged while Receive works through the queue.
  ScopedLogCapture log;
  bool ok = false;
  EXPECT_THAT(LinkNames(&socket, &ok), ::testing::Contains("lo"));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(log.Contains("Dropped a netlink answer with sequence number 7 (expected 8)"));
  EXPECT_TRUE(log.Contains("Dropped a netlink message that did not come from the kernel"));
}

}  // namespace
}  // namespace velmora
