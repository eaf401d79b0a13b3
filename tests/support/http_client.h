#pragma once

// Loopback helpers for tests of the status web server: free ports, sockets
// that hold a port, and one HTTP exchange over a plain socket, so tests see
// the exact bytes the server sends.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace velmora::testing_support {

// A TCP socket bound to a port the kernel chose; with `listen` it accepts
// connections on it (so the port answers), without it the port is only
// taken.  Closed when destroyed.
class PortHolder {
 public:
  explicit PortHolder(bool listen_on_it) {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int no = 0;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    struct sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
    if (listen_on_it) listen(fd_, 16);
  }
  ~PortHolder() { Close(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago (the kernel's choice, released at once).
inline int FreeTcpPort() { return PortHolder(false).port(); }

// A connected socket to 127.0.0.1:port, or -1.
inline int ConnectToLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes; *closed says whether it did within `timeout_ms`.
inline std::string ReadUntilClosed(int fd, int timeout_ms, bool* closed = nullptr) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (closed != nullptr) *closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return data;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return data;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

struct HttpReply {
  std::string status_line;
  // Header names as sent; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string raw;
};

inline HttpReply ParseHttpReply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  const size_t head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  if (head_end != std::string::npos) reply.body = raw.substr(head_end + 4);
  size_t line_start = 0;
  bool first = true;
  while (line_start <= head.size()) {
    size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string line = head.substr(line_start, line_end - line_start);
    if (first) {
      reply.status_line = line;
      first = false;
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      reply.headers[line.substr(0, colon)] = value;
    }
    line_start = line_end + 2;
  }
  return reply;
}

// Sends `request` as it is and reads the reply until the server closes.
inline HttpReply RawHttpExchange(int port, const std::string& request, int timeout_ms = 30000) {
  const int fd = ConnectToLoopback(port);
  if (fd < 0) return HttpReply();
  SendAll(fd, request);
  const std::string raw = ReadUntilClosed(fd, timeout_ms);
  close(fd);
  return ParseHttpReply(raw);
}

// GET of `target` (path and query as sent).
inline HttpReply HttpGet(int port, const std::string& target) {
  return RawHttpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

}  // namespace velmora::testing_support
