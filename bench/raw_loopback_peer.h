#pragma once

// The raw floor of the storage benchmarks: a bare loopback TCP connection
// with TCP_NODELAY to a thread that, for every request of `request_size`
// bytes, answers `answer_size` bytes from one reused buffer.  RoundTrip
// sends a request from one reused buffer and reads the whole answer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "util/logging.h"

namespace velmora::bench_support {

class RawLoopbackPeer {
 public:
  RawLoopbackPeer(size_t request_size, size_t answer_size)
      : request_(request_size, 'r'), answer_(answer_size, 'a'), received_(answer_size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    CHECK(::listen(listener_, 1) == 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    CHECK(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    SetNoDelay(client_);
    peer_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      SetNoDelay(fd);
      std::vector<char> request(request_.size());
      while (ReceiveAll(fd, request.data(), request.size()) && SendAll(fd, answer_.data(), answer_.size())) {
      }
      ::close(fd);
    });
  }
  ~RawLoopbackPeer() {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    peer_.join();
    ::close(listener_);
  }
  RawLoopbackPeer(const RawLoopbackPeer&) = delete;
  RawLoopbackPeer& operator=(const RawLoopbackPeer&) = delete;

  void RoundTrip() {
    CHECK(SendAll(client_, request_.data(), request_.size()));
    CHECK(ReceiveAll(client_, received_.data(), received_.size()));
  }

 private:
  static void SetNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }
  static bool ReceiveAll(int fd, char* data, size_t size) {
    while (size > 0) {
      const ssize_t got = ::recv(fd, data, size, 0);
      if (got <= 0) return false;
      data += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  const std::string request_;
  const std::string answer_;
  std::vector<char> received_;
  int listener_ = -1;
  int client_ = -1;
  std::thread peer_;
};

}  // namespace velmora::bench_support
