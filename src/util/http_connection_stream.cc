/*
 * Feeds the HTTP library from a small receive buffer and passes its writes on to the socket,
 * waiting with poll against absolute deadlines, so a peer that trickles bytes gains no extra time.
 * Delivered bytes are counted until the request head ends. A broken bound sets a flag that makes
 * later calls fail at once: one flag for reading, another for the reply.
 */
#include "util/http_connection_stream.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "time/clock.h"

namespace velmora {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;

int64_t SteadyNow() { return GetClock()->SteadyNowNs(); }

// Leaves both outputs untouched on failure. The numeric flags avoid a name lookup, which could
// block the server thread.
void AddressText(const struct sockaddr_storage& address, socklen_t length, std::string* ip,
                 int* port) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&address), length, host, sizeof(host),
                  service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    *ip = host;
    *port = atoi(service);
  }
}

}  // namespace

HttpConnectionStream::HttpConnectionStream(int fd, const Limits& limits)
    : fd_(fd), limits_(limits), accepted_ns_(SteadyNow()) {}

// The time left is computed anew on each round, so a signal that interrupts poll does not extend
// the deadline. Errors and hang-ups also count as ready; the recv or send that follows reports
// them.
bool HttpConnectionStream::WaitFor(short events, int64_t deadline_ns) const {
  for (;;) {
    const int64_t left_ns = deadline_ns - SteadyNow();
    if (left_ns <= 0) {
      return false;
    }
    struct pollfd p = {fd_, events, 0};
    // Rounded up, so that 1 ns left waits 1 ms instead of polling with 0 in a busy loop. One poll
    // lasts at most 60000 ms, which also fits an int: 150000 ms is waited out as 60000, 60000 and
    // 30000.
    const int64_t left_ms = (left_ns + kNsPerMs - 1) / kNsPerMs;
    const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, 60'000)));
    if (ready > 0) {
      return true;
    }
    if (ready == 0) {
      // poll waits in real time: a time-out is the deadline, whatever clock
      // the process reads.
      if (left_ms <= 60'000) {
        return false;
      }
      continue;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// Buffered bytes have already left the socket, so poll would not report them; they must be checked
// first.
bool HttpConnectionStream::is_readable() const {
  if (buffered_begin_ < buffered_end_) {
    return true;
  }
  // Both waits count from acceptance, so the first byte does not restart the clock: with the
  // defaults it is due by 2000 ms and the whole request by 5000 ms.
  const int64_t wait_ms = received_any_
                              ? limits_.request_deadline_ms
                              : std::min(limits_.first_byte_wait_ms, limits_.request_deadline_ms);
  return !exceeded_ && WaitFor(POLLIN, accepted_ns_ + wait_ms * kNsPerMs);
}

// Asking before the first write does not start the reply's budget; a temporary deadline serves for
// this one call.
bool HttpConnectionStream::is_writable() const {
  const int64_t deadline_ns =
      reply_deadline_ns_ != 0 ? reply_deadline_ns_ : SteadyNow() + limits_.reply_deadline_ms * kNsPerMs;
  return WaitFor(POLLOUT, deadline_ns);
}

ssize_t HttpConnectionStream::read(char* ptr, size_t size) {
  if (exceeded_) {
    return -1;
  }
  if (buffered_begin_ == buffered_end_) {
    if (!is_readable()) {
      exceeded_ = true;
      return -1;
    }
    ssize_t n;
    do {
      n = recv(fd_, buffer_, sizeof(buffer_), 0);
    } while (n < 0 && errno == EINTR);
    // Zero is the peer's orderly close and a negative value a socket error; neither counts as
    // exceeding a bound.
    if (n <= 0) {
      return n;
    }
    received_any_ = true;
    buffered_begin_ = 0;
    buffered_end_ = static_cast<size_t>(n);
  }
  // A short read is normal: the rest stays buffered for the next call. Just the bytes handed out
  // now are counted, so none is counted twice.
  const size_t count = std::min(size, buffered_end_ - buffered_begin_);
  const char* const data = buffer_ + buffered_begin_;
  if (!AccountHead(data, count)) {
    exceeded_ = true;
    return -1;
  }
  memcpy(ptr, data, count);
  buffered_begin_ += count;
  return static_cast<ssize_t>(count);
}

// The line state lives in members, so a CR and LF split between two reads still form one line end.
// "GET / HTTP/1.1\r\nHost: a\r\n\r\n" counts 27 bytes and 2 lines, as the empty line ends the head
// without being counted; body bytes after it are free.
bool HttpConnectionStream::AccountHead(const char* data, size_t size) {
  for (size_t i = 0; i < size && !head_done_; ++i) {
    const char c = data[i];
    ++head_bytes_;
    if (c == '\n') {
      if (line_length_ == 0 || (line_length_ == 1 && last_byte_ == '\r')) {
        head_done_ = true;
      } else {
        ++head_lines_;
      }
      line_length_ = 0;
    } else {
      ++line_length_;
    }
    last_byte_ = c;
  }
  return head_bytes_ <= limits_.max_head_bytes && head_lines_ <= limits_.max_head_lines;
}

ssize_t HttpConnectionStream::write(const char* ptr, size_t size) {
  if (reply_deadline_ns_ == 0) {
    reply_deadline_ns_ = SteadyNow() + limits_.reply_deadline_ms * kNsPerMs;
  }
  for (;;) {
    if (reply_cut_off_ || !WaitFor(POLLOUT, reply_deadline_ns_)) {
      reply_cut_off_ = true;
      return -1;
    }
    // Without waiting: a blocking send of a large reply would return only
    // once the reader took all but the last socket buffer of it.
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
      // which by default ends the process.
      n = send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A partial send returns its count, and the next write continues under the same deadline. A
    // full socket buffer goes back to waiting.
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return n;
    }
  }
}

void HttpConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  struct sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  if (getpeername(fd_, reinterpret_cast<struct sockaddr*>(&address), &length) == 0) {
    AddressText(address, length, &ip, &port);
  }
}

void HttpConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  struct sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  if (getsockname(fd_, reinterpret_cast<struct sockaddr*>(&address), &length) == 0) {
    AddressText(address, length, &ip, &port);
  }
}

}  // namespace velmora
