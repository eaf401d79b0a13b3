/*
 * Sends a request to the kernel over route netlink and walks the messages that come back. Send
 * stores the request's sequence number in last_sequence_, and Receive compares each message header
 * with it, so a Send has to come before its Receive. Receive pulls datagrams through
 * ReceiveMessage, which sizes its buffer by peeking and discards other senders, then steps through
 * the messages packed in each one. Calls block, and interrupted system calls are repeated.
 */
#include "net/netlink_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Reads into `buffer` (may be empty with MSG_PEEK | MSG_TRUNC) and reports
// the sender's port id; retried while interrupted.
ssize_t ReceiveFromKernel(int fd, void* buffer, size_t length, int flags, uint32_t* sender) {
  // Zeroed so that a failed call reports sender 0; since 0 is also the kernel's id, callers must
  // test the result before trusting the sender.
  struct sockaddr_nl source = {};
  socklen_t source_length = sizeof(source);
  ssize_t received;
  do {
    received = recvfrom(fd, buffer, length, flags, reinterpret_cast<struct sockaddr*>(&source),
                        &source_length);
  } while (received < 0 && errno == EINTR);
  *sender = source.nl_pid;
  return received;
}

}  // namespace

NetlinkSocket::NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
  if (fd_ == -1) LOG(ERROR) << "Unable to open netlink socket: " << ErrnoToString(errno);
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ != -1) {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
}

uint32_t NetlinkSocket::port_id() const {
  struct sockaddr_nl own = {};
  socklen_t length = sizeof(own);
  if (fd_ == -1 || getsockname(fd_, reinterpret_cast<struct sockaddr*>(&own), &length) != 0) {
    return 0;
  }
  return own.nl_pid;
}

bool NetlinkSocket::Send(const void* message, size_t length) {
  // A message too short to hold a header leaves the previous sequence number in force.
  if (length >= sizeof(struct nlmsghdr)) {
    last_sequence_ = static_cast<const struct nlmsghdr*>(message)->nlmsg_seq;
  }
  // The port id stays 0, which addresses the kernel.
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd_, message, length, 0, reinterpret_cast<struct sockaddr*>(&kernel),
                  sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    LOG(ERROR) << "Failed to send message to Netlink: " << ErrnoToString(errno);
    return false;
  }
  return true;
}

bool NetlinkSocket::ReceiveMessage(std::vector<uint8_t>* datagram) {
  while (true) {
    uint32_t sender = 0;
    // With MSG_TRUNC the return value is the datagram's full length despite the zero-length
    // buffer, and MSG_PEEK leaves it queued for the real read below.
    const ssize_t size = ReceiveFromKernel(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC, &sender);
    if (size < 0) {
      LOG(ERROR) << "Failed to receive message size from Netlink: " << ErrnoToString(errno);
      return false;
    }
    datagram->assign(static_cast<size_t>(size), 0);
    const ssize_t received = ReceiveFromKernel(fd_, datagram->data(), datagram->size(), 0, &sender);
    if (received < 0) {
      LOG(ERROR) << "Failed to receive message from Netlink: " << ErrnoToString(errno);
      return false;
    }
    datagram->resize(static_cast<size_t>(received));
    // Tested after the consuming read, so a foreign datagram has already left the queue and the
    // loop moves on to the next one.
    if (sender == 0) return true;
    LOG(WARNING) << "Dropped a netlink message that did not come from the kernel (port id "
                 << sender << ")";
  }
}

bool NetlinkSocket::Receive(uint16_t expected_type,
                            const std::function<void(const struct nlmsghdr*, size_t)>& callback) {
  std::vector<uint8_t> datagram;
  while (true) {
    if (!ReceiveMessage(&datagram)) return false;
    size_t offset = 0;
    while (datagram.size() - offset >= sizeof(struct nlmsghdr)) {
      struct nlmsghdr header;
      memcpy(&header, datagram.data() + offset, sizeof(header));
      // A length below the header size would stall or misdirect the walk, and one beyond the
      // remaining bytes would let the callback read past the buffer. Breaking here leaves offset
      // short of the end, which is reported as an error below.
      if (header.nlmsg_len < sizeof(header) || header.nlmsg_len > datagram.size() - offset) break;
      // An answer to an earlier request (one abandoned half-way) is not ours.
      if (header.nlmsg_seq != last_sequence_) {
        LOG(WARNING) << "Dropped a netlink answer with sequence number " << header.nlmsg_seq
                     << " (expected " << last_sequence_ << ")";
        // Moving to the end skips the whole datagram and also keeps the size check after the loop
        // from reporting an error.
        offset = datagram.size();
        break;
      }
      if (header.nlmsg_type == NLMSG_DONE) return true;
      if (header.nlmsg_type != expected_type) {
        LOG(ERROR) << "Unexpected Netlink response type. Excpected " << expected_type
                   << " but got " << header.nlmsg_type;
        return false;
      }
      callback(reinterpret_cast<const struct nlmsghdr*>(datagram.data() + offset),
               header.nlmsg_len);
      if ((header.nlmsg_flags & NLM_F_MULTI) == 0) return true;
      // Messages start on 4-byte boundaries, but the last one may lack padding: a lone 18-byte
      // message aligns to 20 and is clamped to 18. Without the clamp, the unsigned subtraction in
      // the loop condition would wrap.
      offset = std::min<size_t>(offset + NLMSG_ALIGN(header.nlmsg_len), datagram.size());
    }
    if (offset < datagram.size()) {
      LOG(ERROR) << "Netlink response too small for message: " << datagram.size() << ", "
                 << offset;
      return false;
    }
  }
}

}  // namespace velmora
