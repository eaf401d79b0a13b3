/*
 * Collects statistics of established TCP connections from the kernel over a sock_diag netlink
 * socket and hands each one to a callback. A refresh sends a dump request, then a task on the
 * default pool reads the answer; an IPv4 pass is followed by an IPv6 pass, after which the done
 * callback runs. Service and tasks share a State through shared_ptr, so a task may outlive the
 * service. One reference in request_in_flight stands for the running collection, and
 * FinishCollection must give it back exactly once. The destructor wakes the reader and waits a
 * limited time for it.
 */
#include "net/netlink_service.h"

// The kernel's tcp_info (all fields up to the send-buffer-limited time) is
// only in the kernel's own headers, which clash with the C library's
// <netinet/tcp.h>: this file is kept out of unity builds.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/global_constant.h"
#include "base/process.h"
#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_note_filter.h"
#include "tasks/task.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

namespace velmora {
namespace {

GaugeMetric netlink_refresh_in_flight(
    "/rpc_client/netlink_refresh_in_flight",
    "A refresh of the netlink statistics is currently in flight.",
    {new MetricUpperLimit(kLogLevel_INFO, 0)});

constexpr size_t kNetlinkHeaderSize = 16;
// The least length of a connection answer and also the offset of its first attribute: 16 + 72 = 88
// bytes.
constexpr size_t kDiagMessageSize = kNetlinkHeaderSize + sizeof(struct inet_diag_msg);
constexpr size_t kReceiveBufferSize = 8192;
// The kernel's number of the established TCP state.
constexpr int kTcpEstablished = 1;
// The kernel answers a dump at once; a pass that hears nothing for this long
// is given up rather than holding the collection forever.
constexpr int kAnswerTimeoutMs = 10000;

GlobalConstant<int64_t> shutdown_wait_ms(
    "netlink_shutdown_wait_ms", 10000,
    "Milliseconds the netlink service's destructor waits for a running collection");

}  // namespace

// Owned jointly by the service and its receiver tasks. The last holder closes the descriptors, so
// a late task does not read from a closed or reused one.
struct NetlinkService::State {
  ConnectionCallback callback;
  DoneCallback done;
  ReferenceCount request_in_flight;
  std::atomic<bool> shutting_down{false};
  int fd = -1;
  // Written by the destructor to wake a receiver waiting for an answer.
  int wake_fd = -1;
  int kernel_class = 0;
  // Each pass takes a new number, which tells its answers from those an earlier pass left in the
  // socket.
  std::atomic<uint32_t> sequence{0};
  // Held while a callback runs.  Once the service gave up waiting for its
  // collection, `abandoned` keeps later callbacks from reaching an owner that
  // may be gone; the destructor then takes the mutex to wait out a callback
  // that is running.
  Mutex callback_mutex;
  std::atomic<bool> abandoned{false};

  ~State() {
    if (fd != -1) close(fd);
    if (wake_fd != -1) close(wake_fd);
  }
};

namespace {

using State = NetlinkService::State;

// Ends a collection. The done callback and the gauge come before the reference is given back, so
// whoever waits on request_in_flight goes on only after the callback has returned and the gauge
// has fallen.
void FinishCollection(const std::shared_ptr<State>& state) {
  {
    MutexLock lock(&state->callback_mutex);
    if (state->done && !state->abandoned.load()) state->done();
  }
  netlink_refresh_in_flight.DecrementBy(1);
  state->request_in_flight.Decrease();
}

bool SendDiagRequest(const State& state, bool ipv6, uint32_t sequence) {
  struct {
    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
  } message = {};
  // The kernel reads these bytes as they lie, so padding between the parts would shift the
  // request: 16 + 56 = 72.
  static_assert(sizeof(message) == 72);
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Extensions are bits counted from 1, so INET_DIAG_INFO, number 2, gives the value 2. The states
  // below count from 0, so state 1 gives 2 as well.
  message.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  message.request.idiag_states = 1 << kTcpEstablished;
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  struct iovec part = {&message, sizeof(message)};
  struct msghdr request = {};
  request.msg_name = &kernel;
  request.msg_namelen = sizeof(kernel);
  request.msg_iov = &part;
  request.msg_iovlen = 1;
  ssize_t sent;
  do {
    sent = sendmsg(state.fd, &request, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    LOG(ERROR) << "NetlinkService failed to sendmsg: " << ErrnoToString(errno);
    return false;
  }
  return true;
}

// How one received datagram ends.
enum class DatagramResult { kMore, kPassOver };

// Walks the netlink messages packed into one datagram. kMore asks the caller for the next
// datagram; kPassOver ends the pass, on the kernel's end mark, an error or a message that cannot
// be used.
DatagramResult HandleDatagram(State* state, const uint8_t* data, size_t length,
                              uint32_t sequence) {
  size_t offset = 0;
  while (length - offset >= kNetlinkHeaderSize) {
    struct nlmsghdr header;
    memcpy(&header, data + offset, sizeof(header));
    // A length under 16 or past the end leaves offset short of length, so the check after the loop
    // reports garbage.
    if (header.nlmsg_len < kNetlinkHeaderSize || header.nlmsg_len > length - offset) break;
    // An answer of an earlier pass that ended early is left over: not ours.
    if (header.nlmsg_seq != sequence) {
      LOG(WARNING) << "NetlinkService dropped an answer with sequence number "
                   << header.nlmsg_seq << " (expected " << sequence << ")";
      return DatagramResult::kMore;
    }
    switch (header.nlmsg_type) {
      case NLMSG_DONE:
        return DatagramResult::kPassOver;
      case NLMSG_ERROR: {
        constexpr size_t kErrorSize = kNetlinkHeaderSize + sizeof(struct nlmsgerr);
        if (header.nlmsg_len >= kErrorSize) {
          struct nlmsgerr error;
          memcpy(&error, data + offset + kNetlinkHeaderSize, sizeof(error));
          // Netlink carries error numbers negated: -2 is logged as the text of error 2.
          LOG(WARNING) << "NetlinkService received an error: " << ErrnoToString(-error.error);
        } else {
          LOG(WARNING) << "NetlinkService received a too short message: " << header.nlmsg_len
                       << " < " << kErrorSize;
        }
        return DatagramResult::kPassOver;
      }
      case SOCK_DIAG_BY_FAMILY: {
        std::pair<std::string, int32_t> remote;
        TcpConnectionInfo info;
        if (!netlink_internal::ParseSockDiagMessage(data + offset, header.nlmsg_len,
                                                    state->kernel_class, &remote, &info)) {
          return DatagramResult::kPassOver;
        }
        if (!state->shutting_down.load()) {
          MutexLock lock(&state->callback_mutex);
          // Read under the mutex: a destructor that gave up sets the flag first and then takes the
          // mutex, so no callback can start after it returns.
          if (!state->abandoned.load()) state->callback(remote, info);
        }
        // Messages start on 4-byte bounds: a length of 90 moves on by 92. The last one may lack
        // its padding, and the clamp keeps length - offset from wrapping.
        offset = std::min<size_t>(offset + NLMSG_ALIGN(header.nlmsg_len), length);
        break;
      }
      default:
        LOG(WARNING) << "NetlinkService received an unexpected family: " << header.nlmsg_type;
        return DatagramResult::kPassOver;
    }
  }
  if (offset < length) {
    LOG(WARNING) << "NetlinkService received garbage, aborting";
    return DatagramResult::kPassOver;
  }
  return DatagramResult::kMore;
}

// Reads the answer of one pass until it ends, in whatever way.
void ReceivePass(State* state, uint32_t sequence) {
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  while (true) {
    // poll skips a negative descriptor, so without an eventfd a shutdown is noticed only at the
    // next answer or timeout.
    struct pollfd waits[2] = {{state->fd, POLLIN, 0}, {state->wake_fd, POLLIN, 0}};
    const int ready = poll(waits, 2, kAnswerTimeoutMs);
    // Checked before the results are used. Nobody reads wake_fd, so once written it stays readable
    // and a later poll returns at once too.
    if (state->shutting_down.load()) return;
    if (ready == 0) {
      LOG(ERROR) << "NetlinkService received no answer within " << kAnswerTimeoutMs << " ms";
      return;
    }
    struct sockaddr_nl source = {};
    struct iovec part = {buffer.data(), buffer.size()};
    struct msghdr message = {};
    message.msg_name = &source;
    message.msg_namelen = sizeof(source);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // A wake-up may leave nothing to read; MSG_DONTWAIT then gives EAGAIN and the loop polls
    // again. A failed poll poses as a failed receive to share the errno handling below.
    const ssize_t received = ready < 0 ? -1 : recvmsg(state->fd, &message, MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (errno == EINTR) LOG(INFO) << "recvmsg interrupted";
        continue;
      }
      LOG(ERROR) << "NetlinkService recvmsg failed with " << ErrnoToString(errno)
                 << ". socket << " << state->fd;
      return;
    }
    if (received == 0) return;
    // Port id 0 is the kernel. A message from elsewhere is ignored without ending the pass.
    if (source.nl_pid != 0) {
      LOG(WARNING) << "NetlinkService dropped a message that did not come from the kernel "
                      "(port id "
                   << source.nl_pid << ")";
      continue;
    }
    if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(received) < kNetlinkHeaderSize) {
      LOG(WARNING) << "NetlinkService received garbage, aborting";
      return;
    }
    if (HandleDatagram(state, buffer.data(), static_cast<size_t>(received), sequence) ==
        DatagramResult::kPassOver) {
      return;
    }
  }
}

void TriggerInternalRefresh(const std::shared_ptr<State>& state, bool ipv6);

// Runs on the pool. However the IPv4 pass ended, even by timeout, the next step is the IPv6 one,
// which takes over the collection's reference.
void Receiver(const std::shared_ptr<State>& state, bool ipv6, uint32_t sequence) {
  ReceivePass(state.get(), sequence);
  if (!ipv6) {
    // The collection goes on with the IPv6 pass, still counted in flight.
    TriggerInternalRefresh(state, true);
  } else {
    FinishCollection(state);
  }
}

// Starts one pass, on the thread that called Refresh for the first and on the pool for the one
// that follows. It either hands the collection to a Receiver task or finishes it, so the done
// callback may run inside Refresh.
void TriggerInternalRefresh(const std::shared_ptr<State>& state, bool ipv6) {
  const bool cb = static_cast<bool>(state->callback);
  // The default constructor leaves the callback empty, so refreshing such a service is fatal.
  CHECK(cb);
  if (state->shutting_down.load()) {
    FinishCollection(state);
    return;
  }
  const uint32_t sequence = ++state->sequence;
  if (!SendDiagRequest(*state, ipv6, sequence)) {
    FinishCollection(state);
    return;
  }
  // At process exit the default pool may be going while a collection starts
  // (a refresh timer still due): the collection then ends unheard instead of
  // ending the process.
  if (!TrySubmitTask("NetlinkService::Receiver", GetDefaultExecutor(),
                     [state, ipv6, sequence] { Receiver(state, ipv6, sequence); })) {
    LOG(INFO) << "NetlinkService collection dropped: the default pool is shutting down";
    FinishCollection(state);
  }
}

// Classes build on each other: class 2 fills the byte counts of class 1 and the delivery rate.
// Fields above the class keep the values ParseSockDiagMessage reset them to.
void FillFromTcpInfo(const struct tcp_info& tcp, int kernel_class, TcpConnectionInfo* info) {
  info->retransmits = tcp.tcpi_retransmits;
  info->total_retrans = tcp.tcpi_total_retrans;
  info->retrans = tcp.tcpi_retrans;
  info->rto = tcp.tcpi_rto;
  info->rtt = tcp.tcpi_rtt;
  info->rttvar = tcp.tcpi_rttvar;
  info->reordering = tcp.tcpi_reordering;
  if (kernel_class >= 1) {
    info->bytes_received = tcp.tcpi_bytes_received;
    info->bytes_acked = tcp.tcpi_bytes_acked;
  }
  if (kernel_class >= 2) {
    info->delivery_rate = tcp.tcpi_delivery_rate;
    info->delivery_rate_app_limited = tcp.tcpi_delivery_rate_app_limited != 0;
  }
  if (kernel_class >= 3) {
    info->busy_time = tcp.tcpi_busy_time;
    info->rwnd_limited = tcp.tcpi_rwnd_limited;
    info->sndbuf_limited = tcp.tcpi_sndbuf_limited;
  }
}

std::string AddressText(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, address, text, sizeof(text)) == nullptr) return "";
  return text;
}

}  // namespace

namespace netlink_internal {

// 4.1 gives 0, 4.8 gives 1, 4.9 gives 2, and 4.10 and 5.0 give 3. A version with fewer than two
// numbers gives 0, so just the basic fields are filled.
int KernelClassOf(const std::vector<int32_t>& version) {
  if (version.size() < 2) return 0;
  const int32_t major = version[0];
  const int32_t minor = version[1];
  if (major > 4) return 3;
  if (major < 4) return 0;
  if (minor <= 1) return 0;
  if (minor <= 8) return 1;
  if (minor == 9) return 2;
  return 3;
}

// Turns one sock_diag answer into addresses and statistics. On false, info may be partly filled,
// while remote is written only on success. An answer without an INET_DIAG_INFO attribute still
// succeeds, with the statistics at their reset values.
bool ParseSockDiagMessage(const uint8_t* message, size_t length, int kernel_class,
                          std::pair<std::string, int32_t>* remote, TcpConnectionInfo* info) {
  if (length < kDiagMessageSize) {
    LOG(WARNING) << "NetlinkService received short response of length " << length << " < "
                 << kDiagMessageSize;
    return false;
  }
  struct inet_diag_msg diag;
  memcpy(&diag, message + kNetlinkHeaderSize, sizeof(diag));
  if (diag.idiag_family != AF_INET && diag.idiag_family != AF_INET6) {
    LOG(WARNING) << "NetlinkService received an unexpected inet family "
                 << static_cast<int>(diag.idiag_family);
    return false;
  }
  *info = TcpConnectionInfo();
  size_t offset = kDiagMessageSize;
  while (length - offset >= sizeof(struct rtattr)) {
    struct rtattr attribute;
    memcpy(&attribute, message + offset, sizeof(attribute));
    // A length of 0 would keep the walk in place forever, and one past the end would read beyond
    // the message.
    if (attribute.rta_len < sizeof(attribute) || attribute.rta_len > length - offset) {
      LOG(WARNING) << "NetlinkService received a malformed attribute of length "
                   << attribute.rta_len << " with " << length - offset << " bytes left";
      return false;
    }
    if (attribute.rta_type == INET_DIAG_INFO) {
      // Fields beyond what this kernel sends stay 0.
      struct tcp_info tcp = {};
      const size_t payload = attribute.rta_len - RTA_LENGTH(0);
      // Copies the smaller size: one kernel may send less than this structure holds, another more.
      memcpy(&tcp, message + offset + RTA_LENGTH(0), std::min(payload, sizeof(tcp)));
      FillFromTcpInfo(tcp, kernel_class, info);
    }
    offset = std::min<size_t>(offset + RTA_ALIGN(attribute.rta_len), length);
  }
  info->local_address = AddressText(diag.idiag_family, diag.id.idiag_src);
  info->local_port = ntohs(diag.id.idiag_sport);
  remote->first = AddressText(diag.idiag_family, diag.id.idiag_dst);
  remote->second = ntohs(diag.id.idiag_dport);
  return true;
}

}  // namespace netlink_internal

NetlinkService::NetlinkService(ConnectionCallback callback, DoneCallback done)
    : state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
  state_->done = std::move(done);
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (state_->fd == -1) {
    LOG(ERROR) << "Failed to open netlink socket: " << ErrnoToString(errno);
    return;
  }
  const std::vector<int32_t> version = GetKernelVersion();
  if (version.size() < 2) LOG(ERROR) << "Failed to get system version.";
  state_->kernel_class = netlink_internal::KernelClassOf(version);
}

NetlinkService::NetlinkService() : NetlinkService(nullptr, nullptr) {}

NetlinkService::~NetlinkService() {
  // Set before the wake-up is written: a receiver woken without the flag would find nothing to
  // read and poll again.
  state_->shutting_down.store(true);
  if (state_->wake_fd != -1) {
    const uint64_t one = 1;
    if (write(state_->wake_fd, &one, sizeof(one)) < 0) {
      LOG(WARNING) << "NetlinkService could not wake its receiver: " << ErrnoToString(errno);
    }
  }
  const int64_t wait_ms = std::max<int64_t>(shutdown_wait_ms.Get(), 0);
  if (!state_->request_in_flight.WaitForNoReferencesForMilliseconds(wait_ms)) {
    state_->abandoned.store(true);
    LOG(ERROR) << "Netlink data collection did not return within " << wait_ms
               << "ms on service shutdown. "
               << "This may happen if the service is about to terminate itself.";
    MutexLock lock(&state_->callback_mutex);
  }
}

bool NetlinkService::Refresh(bool ipv6) {
  // Counting and testing are one step: of two callers at once, one gets 1 and starts, the other
  // gets 2, takes its reference back and returns false.
  if (state_->request_in_flight.Increase() > 1) {
    state_->request_in_flight.Decrease();
    return false;
  }
  netlink_refresh_in_flight.IncrementBy(1);
  TriggerInternalRefresh(state_, ipv6);
  return true;
}

void NetlinkService::RefreshAndWait() {
  // The result is ignored: if a collection is already running, this waits for that one. Starting
  // with IPv4 makes both passes run.
  Refresh(false);
  state_->request_in_flight.WaitForNoReferences();
}

}  // namespace velmora
