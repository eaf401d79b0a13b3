#pragma once

// What the kernel says of our end of a loopback TCP connection: which
// descriptor it is, its receive low-water mark and the bytes queued unread.
// Shared, since a layer's test files compile together in unity batches.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <linux/sockios.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace velmora::testing_support {

// The descriptor of this process's end of the TCP connection from
// `local_port` (0: any) to `peer_port` (an ephemeral port may serve
// connections to several peers); -1 unless there is exactly one.
inline int SocketOfConnection(uint16_t local_port, uint16_t peer_port) {
  int found = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  const int own = ::dirfd(dir);
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat status{};
    if (fd == own || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        local.sin_family != AF_INET || (local_port != 0 && ntohs(local.sin_port) != local_port) ||
        ntohs(peer.sin_port) != peer_port) {
      continue;
    }
    found = fd;
    ++count;
  }
  ::closedir(dir);
  return count == 1 ? found : -1;
}

// SO_RCVLOWAT of `fd` (-1 on failure).
inline int LowWaterMarkOf(int fd) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, &length) == 0 ? value : -1;
}

// Bytes queued unread on `fd` (-1 on failure).
inline int QueuedBytesOf(int fd) {
  int value = -1;
  return ::ioctl(fd, SIOCINQ, &value) == 0 ? value : -1;
}

// The highest low-water mark the kernel keeps: half of what a receive
// buffer may grow to.
inline int64_t HighestLowWaterMark() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_rmem");
  int64_t low = 0, initial = 0, high = 0;
  in >> low >> initial >> high;
  return high / 2;
}

}  // namespace velmora::testing_support
