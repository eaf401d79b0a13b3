#pragma once

// The raw floors of the storage benchmarks.
//
// RawLoopbackPeer: a bare loopback TCP connection with TCP_NODELAY to a
// thread that, for every request of `request_size` bytes, answers
// `answer_size` bytes from one reused buffer, receiving the requests into
// one (or `buffers` of each in turn, which the CPU caches need not hold:
// the floor of a server that keeps that much data).  RoundTrip sends a
// request from one reused buffer and reads the whole answer into one.
//
// RawRecordClient: a bare blocking client of a record-speaking server (the
// test cluster's devices): it sends what it is given in one gathering write
// and reads one answer record (marker, then what the marker announces) into
// one reused buffer, its own or one that several clients share.  Both use
// the same plain system calls, so that the difference between them is the
// server's.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/record_marker.h"
#include "util/logging.h"

namespace velmora::bench_support {

inline void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

inline bool ReceiveAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Sends every piece, in order, with as few sendmsg calls as the socket
// takes.  The pieces are consumed.
inline bool SendAllGathered(int fd, std::vector<iovec>* pieces) {
  size_t next = 0;
  while (next < pieces->size()) {
    msghdr message{};
    message.msg_iov = pieces->data() + next;
    message.msg_iovlen = std::min<size_t>(pieces->size() - next, IOV_MAX);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    auto left = static_cast<size_t>(sent);
    while (next < pieces->size() && left >= (*pieces)[next].iov_len) {
      left -= (*pieces)[next].iov_len;
      ++next;
    }
    if (left > 0) {
      (*pieces)[next].iov_base = static_cast<char*>((*pieces)[next].iov_base) + left;
      (*pieces)[next].iov_len -= left;
    }
  }
  return true;
}

// A connected loopback TCP socket with TCP_NODELAY.
inline int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  SetNoDelay(fd);
  return fd;
}

class RawLoopbackPeer {
 public:
  RawLoopbackPeer(size_t request_size, size_t answer_size, size_t buffers = 1)
      : request_(request_size, 'r'), answers_(buffers, std::string(answer_size, 'a')), received_(answer_size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    CHECK(::listen(listener_, 1) == 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    client_ = ConnectLoopback(ntohs(address.sin_port));
    peer_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      SetNoDelay(fd);
      std::vector<std::vector<char>> requests(answers_.size(), std::vector<char>(request_.size()));
      for (size_t next = 0; ReceiveAll(fd, requests[next].data(), request_.size()); next = (next + 1) % answers_.size()) {
        if (!SendAll(fd, answers_[next].data(), answers_[next].size())) break;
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

  // The bytes every RoundTrip sends, and where the last answer landed.
  char* request() { return request_.data(); }
  const char* answer() const { return received_.data(); }

 private:
  std::string request_;
  const std::vector<std::string> answers_;
  std::vector<char> received_;
  int listener_ = -1;
  int client_ = -1;
  std::thread peer_;
};

class RawRecordClient {
 public:
  // Answers land in `shared_answer` when given (it must outlive the
  // client), else in a buffer of the client's own.
  explicit RawRecordClient(uint16_t port, std::vector<char>* shared_answer = nullptr)
      : fd_(ConnectLoopback(port)), answer_(shared_answer != nullptr ? *shared_answer : own_answer_) {}
  ~RawRecordClient() { ::close(fd_); }
  RawRecordClient(const RawRecordClient&) = delete;
  RawRecordClient& operator=(const RawRecordClient&) = delete;

  // Sends `pieces` (each sent whole, in order) and reads the answer record;
  // returns the answer's marker.
  rpc::RecordMarker RoundTrip(const std::vector<iovec>& pieces) {
    pieces_ = pieces;
    CHECK(SendAllGathered(fd_, &pieces_));
    char marker_bytes[rpc::RecordMarker::kSize];
    CHECK(ReceiveAll(fd_, marker_bytes, sizeof marker_bytes));
    const rpc::RecordMarker marker(marker_bytes);
    const size_t rest = size_t{marker.header_len()} + marker.message_len() + marker.data_len();
    if (rest > answer_.size()) answer_.resize(rest);
    CHECK(ReceiveAll(fd_, answer_.data(), rest));
    return marker;
  }
  // The last answer's header, message and data sections.
  const char* answer() const { return answer_.data(); }

 private:
  const int fd_;
  std::vector<iovec> pieces_;
  std::vector<char> own_answer_;
  std::vector<char>& answer_;
};

}  // namespace velmora::bench_support
