#pragma once

// Loopback TCP ports that give no service: one on which nothing listens,
// one that takes connections and never answers, and one whose connects
// stay pending until the test lets them through.  Shared, since a
// layer's test files compile together in unity batches and would clash
// with copies of their own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::testing_support {

inline uint16_t ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A listener on an ephemeral loopback port that never accepts: the kernel
// completes connections and keeps what clients send, and no answer ever
// comes.  Closed with the object.
class SilentLoopbackListener {
 public:
  SilentLoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    EXPECT_GE(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentLoopbackListener() { ::close(fd_); }
  SilentLoopbackListener(const SilentLoopbackListener&) = delete;
  SilentLoopbackListener& operator=(const SilentLoopbackListener&) = delete;

  uint16_t port() const { return port_; }

 private:
  const int fd_;
  uint16_t port_ = 0;
};

// A listener whose connects stay pending until the test lets them through:
// its accept queue holds one connection (backlog 0), and a connection of its
// own fills it, so the kernel drops a client's handshake.  Release accepts
// that filler; the client's next handshake retransmission (about a second
// later) then connects, and Accept hands the test that connection.
class HeldConnectListener {
 public:
  HeldConnectListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    EXPECT_GE(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The filler sits in the accept queue once the listener is readable.
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&ready, 1, 30'000), 1);
  }
  ~HeldConnectListener() {
    for (const int fd : accepted_) ::close(fd);
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  HeldConnectListener(const HeldConnectListener&) = delete;
  HeldConnectListener& operator=(const HeldConnectListener&) = delete;

  uint16_t port() const { return port_; }
  // Lets the next handshake through.
  void Release() { accepted_.push_back(::accept(fd_, nullptr, nullptr)); }
  // The next connection (closed with the object); its receives give up
  // after 30 s, so that a test waiting for bytes that never come fails.
  int Accept() {
    const int fd = ::accept(fd_, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    accepted_.push_back(fd);
    const timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
  }

 private:
  const int fd_;
  int filler_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace velmora::testing_support
