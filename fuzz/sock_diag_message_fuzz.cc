// Socket diagnostics answers as the kernel sends them over netlink: a
// message of any length and any attribute lengths parses into a record or
// is refused, never read beyond its end; an accepted one names an address
// of its own family and ports that fit in 16 bits.
//
// The first byte picks the kernel class (which tcp_info fields are read),
// the rest is the message, netlink header included.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "net/netlink_service.h"

VELMORA_FUZZ_TARGET(sock_diag_message) {
  if (size == 0) return 0;
  const int kernel_class = data[0] % 4;
  // A copy of exactly the message's bytes: a read past its end is a finding.
  const std::vector<uint8_t> message(data + 1, data + size);
  std::pair<std::string, int32_t> remote{"unset", -1};
  velmora::TcpConnectionInfo info;
  if (!velmora::netlink_internal::ParseSockDiagMessage(message.data(), message.size(),
                                                       kernel_class, &remote, &info)) {
    return 0;
  }
  VELMORA_FUZZ_CHECK(sock_diag_message, remote.second >= 0 && remote.second <= 65535,
                     std::to_string(remote.second));
  VELMORA_FUZZ_CHECK(sock_diag_message, !remote.first.empty() && !info.local_address.empty(),
                     remote.first + " / " + info.local_address);
  // Both ends are texts of the same family: IPv6 texts hold a colon.
  const bool remote_v6 = remote.first.find(':') != std::string::npos;
  const bool local_v6 = info.local_address.find(':') != std::string::npos;
  VELMORA_FUZZ_CHECK(sock_diag_message, remote_v6 == local_v6,
                     remote.first + " / " + info.local_address);
  return 0;
}
