#include "net/polled_socket_channel.h"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "net/reactor_operation.h"
#include "net/rpc_client_metrics.h"
#include "net/socket_channel_support.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace support = socket_channel_support;

struct PolledSocketChannel::Asio {
  explicit Asio(asio::io_context& io_context)
      : socket(io_context), reactor(asio::use_service<Reactor>(io_context)) {}
  // Opens and connects; gives the socket up once connected.
  asio::ip::tcp::socket socket;
  // The I/O context's reactor, which watches the channel's poller
  // (`watched`, registered while a connection is adopted).
  Reactor& reactor;
  ReactorDescriptorData watched = nullptr;
};

// The I/O thread's wait for the poller, one per adopted connection, started
// again after every event.  asio's own readiness wait re-registers its
// descriptor with the kernel (an epoll_ctl) each time it starts, which cost
// a system call per answer; this wait is a read-type operation whose
// attempt is the poller's own non-blocking wait, so that starting it again
// after an event costs nothing, and the attempt that follows each event
// fetches it.  The operation holds the channel while the reactor holds it;
// it ends, and frees itself, when its connection is closed.
struct PolledSocketChannel::PollerWait : ReactorOperation<PollerWait> {
  PollerWait(std::shared_ptr<PolledSocketChannel> owner, int poller_fd, uint64_t of_generation)
      : channel(std::move(owner)), poller(poller_fd), generation(of_generation) {}

  // Under the reactor's lock of the poller (a close takes it before the
  // poller is closed).  An event found is "done and exhausted": the reactor
  // then starts the next wait without trying first, and the next edge of
  // the poller completes it.
  status Attempt() {
    int found = 0;
    do {
      found = ::epoll_wait(poller, &event, 1, 0);
    } while (found < 0 && errno == EINTR);
    if (found < 0) {
      ec_ = asio::error_code(errno, asio::error::get_system_category());
      return done;
    }
    ready = found == 1;
    return ready ? done_and_exhausted : not_done;
  }

  void Completed() {
    if (!channel->OnPollerEvent(this)) delete this;
  }

  // The reactor has let go of the poller by now.
  void Abandoned() {
    const std::shared_ptr<PolledSocketChannel> owner = std::move(channel);
    const uint64_t of_generation = generation;
    delete this;
    owner->ForgetWatch(of_generation);
  }

  // Clears the last attempt's result before the wait starts again.
  void Reset() { ready = false; }

  std::shared_ptr<PolledSocketChannel> channel;
  const int poller;
  const uint64_t generation;
  epoll_event event{};
  bool ready = false;
};

struct PolledSocketChannel::Completion {
  IoHandler io;
  WaitHandler wait = nullptr;
  std::shared_ptr<void> owner;
  std::error_code error;
  std::size_t bytes = 0;

  void Run() {
    if (wait != nullptr) {
      wait(owner.get(), error);
    } else {
      io(error, bytes);
    }
  }
};

// At most one read-type and one write-type operation end at once.
// Made only as they are added: most steps (a hold or release of the
// readable wait, every call twice) end nothing, and two empty completions
// cost more to make and destroy than the step itself.
struct PolledSocketChannel::Completions {
  Completions() = default;
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  ~Completions() {
    for (int i = 0; i < count; ++i) std::destroy_at(&item(i));
  }

  Completion& Add() { return *std::construct_at(reinterpret_cast<Completion*>(storage[count++])); }
  Completion& item(int i) { return *std::launder(reinterpret_cast<Completion*>(storage[i])); }

  alignas(Completion) unsigned char storage[2][sizeof(Completion)];
  int count = 0;
};

namespace {

template <typename Buffer>
std::size_t PolledTotalSize(const std::vector<Buffer>& buffers) {
  std::size_t total = 0;
  for (const Buffer& buffer : buffers) total += buffer.size();
  return total;
}

// Waits until `fd` has `events` (or an end or error); false with `error`
// when the wait itself fails.
bool PolledWaitFor(int fd, short events, std::error_code* error) {
  pollfd poll_fd{fd, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&poll_fd, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    *error = std::error_code(errno, asio::error::get_system_category());
    return false;
  }
  return true;
}

// Blocking transfers made of receives that never wait and readiness waits:
// with `all`, until every buffer is full; otherwise until at least one byte
// moved.
template <typename Buffer>
std::size_t PolledBlockingReceive(int fd, const std::vector<Buffer>& buffers, bool all, std::error_code& error) {
  error.clear();
  if (fd < 0) {
    error = asio::error::bad_descriptor;
    return 0;
  }
  const std::size_t total = PolledTotalSize(buffers);
  std::size_t done = 0;
  while (done < total) {
    std::error_code failed;
    const ssize_t received = support::ReceiveWithoutWaiting(fd, buffers.data(), buffers.size(), done, failed);
    if (received > 0) {
      done += static_cast<std::size_t>(received);
      if (!all) break;
      continue;
    }
    if (received == 0) {
      error = asio::error::eof;
      break;
    }
    if (failed != asio::error::would_block) {
      error = failed;
      break;
    }
    if (!PolledWaitFor(fd, POLLIN, &error)) break;
  }
  return done;
}

// `part` of the socket's local or remote endpoint; the error texts are the
// asio channels' ("local_endpoint: <message>").
template <typename Value, typename Part>
std::expected<Value, std::string> PolledEndpointPart(int fd, bool local, Part part) {
  const char* const what = local ? "local_endpoint" : "remote_endpoint";
  if (fd < 0) return std::unexpected(std::string(what) + ": " + std::error_code(asio::error::bad_descriptor).message());
  AbstractSocketChannel::Endpoint endpoint;
  socklen_t size = static_cast<socklen_t>(endpoint.capacity());
  const int result = local ? ::getsockname(fd, endpoint.data(), &size) : ::getpeername(fd, endpoint.data(), &size);
  if (result != 0) {
    return std::unexpected(std::string(what) + ": " +
                           std::error_code(errno, asio::error::get_system_category()).message());
  }
  endpoint.resize(size);
  return part(endpoint);
}

}  // namespace

PolledSocketChannel::PolledSocketChannel(asio::io_context& io_context)
    : io_context_(io_context), asio_(std::make_unique<Asio>(io_context)) {}

PolledSocketChannel::~PolledSocketChannel() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  // A pending wait holds the channel, so only a poller left without one
  // (its registration failed halfway) is still here.
  MutexLock lock(&mutex_);
  StopWatching();
}

void PolledSocketChannel::async_connect(const Endpoint& endpoint, ConnectHandler handler) {
  MutexLock lock(&mutex_);
  support::AsyncConnectPlaintext(
      asio_->socket, endpoint, closes_, connection_counted_,
      [self = shared_from_this()](uint64_t closes_at_start) -> std::error_code {
        std::error_code adopted;
        MutexLock adopting(&self->mutex_);
        if (self->closes_.load() != closes_at_start) {
          adopted = asio::error::operation_aborted;
        } else {
          self->AdoptConnectedSocket(&adopted);
        }
        return adopted;
      },
      std::move(handler));
}

bool PolledSocketChannel::AdoptConnectedSocket(std::error_code* error) {
  asio::ip::tcp::socket& socket = asio_->socket;
  support::ApplyKeepAlive(socket);
  const int fd = socket.release(*error);
  if (*error) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  // Registered with no event armed: operations arm what they wait for.
  epoll_event event{};
  event.events = EPOLLONESHOT;
  // The descriptor itself blocks: every send and receive but a waiting
  // caller's whole-rest receive passes MSG_DONTWAIT, so that receive needs
  // no change of the descriptor's flags (two system calls per large answer)
  // and none of the others ever waits.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || poller < 0 ||
      ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) {
    *error = std::error_code(errno, asio::error::get_system_category());
    if (poller >= 0) ::close(poller);
    ::close(fd);
    return false;
  }
  if (const int failed = asio_->reactor.register_descriptor(poller, asio_->watched); failed != 0) {
    *error = std::error_code(failed, asio::error::get_system_category());
    asio_->reactor.cleanup_descriptor_data(asio_->watched);
    ::close(poller);
    ::close(fd);
    return false;
  }
  fd_.store(fd);
  poller_fd_ = poller;
  armed_ = 0;
  read_held_ = false;
  // Arming the registration the first time checks the socket.
  may_be_readable_.store(false);
  stream_ended_.store(false);
  receive_low_water_.store(1);
  ++generation_;
  // Tried at once: the reactor knows nothing of the poller's state yet.
  StartPollerWait(new PollerWait(shared_from_this(), poller, generation_));
  return true;
}

void PolledSocketChannel::StartPollerWait(PollerWait* wait) {
  wait->Reset();
  wait->Start(asio_->reactor, poller_fd_, asio_->watched, PollerWait::Kind::kRead);
}

void PolledSocketChannel::StopWatching() {
  if (poller_fd_ < 0) return;
  // Its pending wait ends aborted (posted) and finds a new generation.
  asio_->reactor.deregister_descriptor(poller_fd_, asio_->watched, /*closing=*/false);
  ::close(poller_fd_);
  asio_->reactor.cleanup_descriptor_data(asio_->watched);
  poller_fd_ = -1;
}

void PolledSocketChannel::ForgetWatch(uint64_t generation) {
  MutexLock lock(&mutex_);
  // A wait of a connection closed earlier: its poller went with it.
  if (generation != generation_) return;
  // The reactor is gone with its I/O context: only the descriptor is left.
  asio_->watched = nullptr;
  if (poller_fd_ >= 0) ::close(poller_fd_);
  poller_fd_ = -1;
}

bool PolledSocketChannel::OnPollerEvent(PollerWait* wait) {
  Completions done;
  bool kept = false;
  {
    MutexLock lock(&mutex_);
    // Closed meanwhile: the close ended what was pending (and the reactor
    // has let go of this wait).
    if (wait->generation != generation_ || fd_.load() < 0) return false;
    if (wait->error()) {
      LOG(ERROR) << "Waiting for socket readiness failed: " << wait->error().message();
      AbortPending(wait->error(), &done);
    } else if (wait->ready) {
      const epoll_event event = wait->event;
      {
        // An edge-triggered registration stays armed; the one-shot one of
        // a fresh connection (nothing armed yet) is spent, and armed_
        // already says so.
        if ((event.events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
          // The end or error stays readable, whatever a receive of the
          // bytes before it finds.
          stream_ended_.store(true);
        }
        // The end reaches the pending wait even while the reading is held:
        // a connection held with nobody reading (between a waiting
        // caller's calls) learns of it only so.  A caller that reads sees
        // the end itself, and the wait's owner leaves it to that caller.
        const bool ended = (event.events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0;
        if ((!read_held_ || ended) && (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
          // Bytes came after the last receive that found the socket empty:
          // a read or wait started later must not wait for another edge.
          may_be_readable_.store(true);
          if (read_kind_ != ReadKind::kNone) PerformRead(&done);
        }
        if (writing_ && (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) PerformWrite(&done);
      }
      Arm(&done);
      StartPollerWait(wait);
      kept = true;
    }
  }
  Deliver(&done, false);
  return kept;
}

void PolledSocketChannel::Arm(Completions* done) {
  const int fd = fd_.load();
  if (fd < 0) return;
  uint32_t wanted = 0;
  // Readability stays armed between reads (edge-triggered): re-arming it
  // for every answer cost a system call per answer.  Held, only the peer's
  // end (and an error or hang-up, which the kernel reports whatever is
  // asked for) wakes the I/O thread: bytes are the reading caller's, or
  // wait for whoever reads next.
  wanted |= read_held_ ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
  if (writing_) wanted |= EPOLLOUT;
  if (wanted == armed_) return;
  epoll_event event{};
  // Changing the registration makes the kernel check the socket again: an
  // edge missed while it was held is reported then.
  event.events = wanted | EPOLLET;
  if (::epoll_ctl(poller_fd_, EPOLL_CTL_MOD, fd, &event) != 0) {
    // Only for want of kernel memory: the registration lives as long as
    // the socket.  What waits for it fails instead of waiting forever.
    const std::error_code error(errno, asio::error::get_system_category());
    LOG(ERROR) << "Arming the socket's poller failed: " << error.message();
    AbortPending(error, done);
    return;
  }
  armed_ = wanted;
}

bool PolledSocketChannel::PerformRead(Completions* done) {
  if (read_kind_ == ReadKind::kWait) {
    Completion& completion = done->Add();
    completion.wait = std::exchange(wait_handler_, nullptr);
    completion.owner = std::move(wait_owner_);
    read_kind_ = ReadKind::kNone;
    return true;
  }
  const std::size_t total = PolledTotalSize(read_buffers_);
  std::error_code error;
  while (read_done_ < total) {
    const ssize_t received =
        support::ReceiveWithoutWaiting(fd_.load(), read_buffers_.data(), read_buffers_.size(), read_done_, error);
    NoteReceive(total - read_done_, received, error);
    if (received > 0) {
      read_done_ += static_cast<std::size_t>(received);
      if (read_kind_ == ReadKind::kSome) break;
      continue;
    }
    if (received == 0) {
      error = asio::error::eof;
      break;
    }
    if (error == asio::error::would_block) return false;
    break;
  }
  Completion& completion = done->Add();
  completion.io = std::move(read_handler_);
  completion.error = error;
  completion.bytes = std::exchange(read_done_, 0);
  read_kind_ = ReadKind::kNone;
  return true;
}

bool PolledSocketChannel::PerformWrite(Completions* done) {
  const std::size_t total = PolledTotalSize(write_buffers_);
  std::error_code error;
  while (write_done_ < total) {
    const ssize_t sent = support::SendWithoutWaiting(fd_.load(), write_buffers_, write_done_, error);
    if (sent < 0) {
      if (error == asio::error::would_block) return false;
      break;
    }
    write_done_ += static_cast<std::size_t>(sent);
  }
  Completion& completion = done->Add();
  completion.io = std::move(write_handler_);
  completion.error = error;
  completion.bytes = std::exchange(write_done_, 0);
  writing_ = false;
  return true;
}

void PolledSocketChannel::AbortPending(const std::error_code& error, Completions* done) {
  if (read_kind_ != ReadKind::kNone) {
    Completion& completion = done->Add();
    completion.error = error;
    if (read_kind_ == ReadKind::kWait) {
      completion.wait = std::exchange(wait_handler_, nullptr);
      completion.owner = std::move(wait_owner_);
    } else {
      completion.io = std::move(read_handler_);
      completion.bytes = std::exchange(read_done_, 0);
    }
    read_kind_ = ReadKind::kNone;
  }
  if (writing_) {
    Completion& completion = done->Add();
    completion.error = error;
    completion.io = std::move(write_handler_);
    completion.bytes = std::exchange(write_done_, 0);
    writing_ = false;
  }
}

void PolledSocketChannel::Deliver(Completions* done, bool post) {
  for (int i = 0; i < done->count; ++i) {
    Completion& completion = done->item(i);
    if (!post) {
      completion.Run();
      continue;
    }
    asio::post(io_context_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
      completion.Run();
    });
  }
}

void PolledSocketChannel::StartRead(ReadKind kind, const asio::mutable_buffer* buffers, size_t count,
                                    IoHandler handler) {
  Completions done;
  {
    MutexLock lock(&mutex_);
    if (fd_.load() < 0) {
      Completion& completion = done.Add();
      completion.io = std::move(handler);
      completion.error = asio::error::bad_descriptor;
    } else {
      CHECK(read_kind_ == ReadKind::kNone) << "a second read-type operation on a channel";
      read_kind_ = kind;
      read_buffers_.assign(buffers, buffers + count);
      read_done_ = 0;
      read_handler_ = std::move(handler);
      if (!PerformRead(&done)) Arm(&done);
    }
  }
  Deliver(&done, true);
}

void PolledSocketChannel::StartWrite(const ConstBuffers& buffers, IoHandler handler) {
  Completions done;
  {
    MutexLock lock(&mutex_);
    if (fd_.load() < 0) {
      Completion& completion = done.Add();
      completion.io = std::move(handler);
      completion.error = asio::error::bad_descriptor;
    } else {
      CHECK(!writing_) << "a second write-type operation on a channel";
      writing_ = true;
      write_buffers_.assign(buffers.begin(), buffers.end());
      write_done_ = 0;
      write_handler_ = std::move(handler);
      if (!PerformWrite(&done)) Arm(&done);
    }
  }
  Deliver(&done, true);
}

void PolledSocketChannel::async_read(const MutableBuffers& buffers, IoHandler handler) {
  StartRead(ReadKind::kAll, buffers.data(), buffers.size(), std::move(handler));
}

void PolledSocketChannel::async_read(const asio::mutable_buffer& buffer, IoHandler handler) {
  StartRead(ReadKind::kAll, &buffer, 1, std::move(handler));
}

void PolledSocketChannel::async_read_some(const MutableBuffers& buffers, IoHandler handler) {
  StartRead(ReadKind::kSome, buffers.data(), buffers.size(), std::move(handler));
}

void PolledSocketChannel::async_read_some(const asio::mutable_buffer& buffer, IoHandler handler) {
  StartRead(ReadKind::kSome, &buffer, 1, std::move(handler));
}

void PolledSocketChannel::async_write(const ConstBuffers& buffers, IoHandler handler) {
  StartWrite(buffers, std::move(handler));
}

// A blocking read stops when its buffers are full (or at its first bytes),
// with bytes perhaps left behind: the next wait looks again.
std::size_t PolledSocketChannel::read(const MutableBuffers& buffers, std::error_code& error) {
  may_be_readable_.store(true);
  return PolledBlockingReceive(fd_.load(), buffers, true, error);
}

std::size_t PolledSocketChannel::read(const asio::mutable_buffer& buffer, std::error_code& error) {
  may_be_readable_.store(true);
  return PolledBlockingReceive(fd_.load(), MutableBuffers{buffer}, true, error);
}

std::size_t PolledSocketChannel::read_some(const MutableBuffers& buffers, std::error_code& error) {
  may_be_readable_.store(true);
  return PolledBlockingReceive(fd_.load(), buffers, false, error);
}

std::size_t PolledSocketChannel::read_some(const asio::mutable_buffer& buffer, std::error_code& error) {
  may_be_readable_.store(true);
  return PolledBlockingReceive(fd_.load(), MutableBuffers{buffer}, false, error);
}

std::size_t PolledSocketChannel::write(const ConstBuffers& buffers, std::error_code& error) {
  error.clear();
  const int fd = fd_.load();
  if (fd < 0) {
    error = asio::error::bad_descriptor;
    return 0;
  }
  const std::size_t total = PolledTotalSize(buffers);
  std::size_t done = 0;
  while (done < total) {
    std::error_code failed;
    const ssize_t sent = support::SendWithoutWaiting(fd, buffers, done, failed);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (failed != asio::error::would_block) {
      error = failed;
      break;
    }
    if (!PolledWaitFor(fd, POLLOUT, &error)) break;
  }
  return done;
}

std::size_t PolledSocketChannel::try_write_some(const ConstBuffers& buffers, std::error_code& error) {
  return support::TrySend(fd_.load(), buffers, error);
}

std::size_t PolledSocketChannel::available(std::error_code& error) {
  error.clear();
  const int fd = fd_.load();
  int bytes = 0;
  if (fd < 0) {
    error = asio::error::bad_descriptor;
  } else if (::ioctl(fd, FIONREAD, &bytes) != 0) {
    error = std::error_code(errno, asio::error::get_system_category());
    bytes = 0;
  }
  return static_cast<std::size_t>(bytes);
}

void PolledSocketChannel::async_wait_readable(std::shared_ptr<void> owner, WaitHandler handler) {
  Completions done;
  {
    MutexLock lock(&mutex_);
    if (fd_.load() < 0) {
      Completion& completion = done.Add();
      completion.wait = handler;
      completion.owner = std::move(owner);
      completion.error = asio::error::bad_descriptor;
    } else {
      CHECK(read_kind_ == ReadKind::kNone) << "a second read-type operation on a channel";
      read_kind_ = ReadKind::kWait;
      wait_handler_ = handler;
      wait_owner_ = std::move(owner);
      // The armed registration reports only bytes that arrive from now on;
      // an end already seen is reported to every wait, held or not.
      if (may_be_readable_.load() && (!read_held_ || stream_ended_.load())) {
        PerformRead(&done);
      } else {
        Arm(&done);
      }
    }
  }
  Deliver(&done, true);
}

void PolledSocketChannel::hold_readable_wait(bool held) {
  Completions done;
  {
    MutexLock lock(&mutex_);
    read_held_ = held;
    Arm(&done);
  }
  Deliver(&done, true);
}

std::size_t PolledSocketChannel::try_read_some(const asio::mutable_buffer& buffer, std::error_code& error) {
  const std::size_t received = support::TryReceive(fd_.load(), buffer, error);
  NoteReceive(buffer.size(), error == asio::error::would_block ? -1 : static_cast<ssize_t>(received), error);
  return received;
}

std::size_t PolledSocketChannel::try_read_scattered(const asio::mutable_buffer* buffers, std::size_t count,
                                                    std::error_code& error) {
  error.clear();
  std::size_t asked = 0;
  for (std::size_t i = 0; i < count; ++i) asked += buffers[i].size();
  const int fd = fd_.load();
  if (fd < 0) {
    error = asio::error::bad_descriptor;
    return 0;
  }
  const ssize_t received = support::ReceiveWithoutWaiting(fd, buffers, count, 0, error);
  if (received == 0 && asked > 0) error = asio::error::eof;
  NoteReceive(asked, error == asio::error::would_block ? -1 : received, error);
  return received < 0 ? 0 : static_cast<std::size_t>(received);
}

void PolledSocketChannel::NoteReceive(std::size_t asked, ssize_t received, const std::error_code& error) {
  // A receive that found fewer bytes than it asked for emptied the socket
  // (later bytes raise an edge); one that filled its buffers, ended or
  // failed leaves the next wait to look.  Once the peer's end or an error
  // has been seen, every wait looks: a receive short of the bytes in front
  // of the end does not empty the socket, and no further edge comes.
  if (stream_ended_.load()) return;
  if ((received == 0 && asked > 0) || (error && error != asio::error::would_block)) {
    stream_ended_.store(true);
    may_be_readable_.store(true);
    return;
  }
  const bool emptied =
      error == asio::error::would_block || (received >= 0 && static_cast<std::size_t>(received) < asked);
  may_be_readable_.store(!emptied);
}

AbstractSocketChannel::Readiness PolledSocketChannel::wait_readable(int64_t timeout_ms, int wake_fd) {
  return support::WaitReadable(fd_.load(), timeout_ms, wake_fd);
}

std::size_t PolledSocketChannel::receive_whole_scattered(const asio::mutable_buffer* buffers,
                                                         std::size_t count, std::error_code& error) {
  error.clear();
  // A record's rest has at most its three segments.
  constexpr std::size_t kMaxPieces = 4;
  if (count > kMaxPieces) {
    error = asio::error::invalid_argument;
    return 0;
  }
  const int fd = fd_.load();
  if (fd < 0) {
    error = asio::error::bad_descriptor;
    return 0;
  }
  iovec pieces[kMaxPieces];
  std::size_t asked = 0;
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i].iov_base = buffers[i].data();
    pieces[i].iov_len = buffers[i].size();
    asked += buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  // The one receive on the descriptor without MSG_DONTWAIT (see
  // AdoptConnectedSocket): it waits, while every other send and receive,
  // the I/O thread's and a sender's among them, goes on without waiting.
  // A shut-down (a close, a reset, Stop) ends it with what it has.
  ssize_t received = 0;
  do {
    received = ::recvmsg(fd, &message, MSG_WAITALL);
  } while (received < 0 && errno == EINTR);
  const int receive_errno = errno;
  if (received < 0) {
    error = std::error_code(receive_errno, asio::error::get_system_category());
  } else if (received == 0 && asked > 0) {
    error = asio::error::eof;
  }
  NoteReceive(asked, received, error);
  return received < 0 ? 0 : static_cast<std::size_t>(received);
}

bool PolledSocketChannel::set_receive_low_water(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (receive_low_water_.load(std::memory_order_relaxed) == bytes) return true;
  const int fd = fd_.load();
  if (fd < 0) return false;
  // The kernel caps the mark itself (at half of what the receive buffer may
  // grow to) and grows the buffer to hold it; an int is all it takes.
  const int value = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) != 0) return false;
  receive_low_water_.store(bytes, std::memory_order_relaxed);
  return true;
}

void PolledSocketChannel::shut_down() {
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::expected<uint16_t, std::string> PolledSocketChannel::local_port() {
  return PolledEndpointPart<uint16_t>(fd_.load(), true, [](const Endpoint& e) { return e.port(); });
}

std::expected<std::string, std::string> PolledSocketChannel::local_address() {
  return PolledEndpointPart<std::string>(fd_.load(), true, [](const Endpoint& e) { return e.address().to_string(); });
}

std::expected<uint16_t, std::string> PolledSocketChannel::remote_port() {
  return PolledEndpointPart<uint16_t>(fd_.load(), false, [](const Endpoint& e) { return e.port(); });
}

std::expected<std::string, std::string> PolledSocketChannel::remote_address() {
  return PolledEndpointPart<std::string>(fd_.load(), false, [](const Endpoint& e) { return e.address().to_string(); });
}

std::expected<std::string, std::string> PolledSocketChannel::native_handle_string() {
  return std::to_string(fd_.load());
}

std::expected<ChannelSecurityInformation, std::string> PolledSocketChannel::security_information() {
  ChannelSecurityInformation information;
  information.mode = SecurityMode::kPlaintext;
  return information;
}

void PolledSocketChannel::close() {
  closes_.fetch_add(1);
  Completions done;
  {
    MutexLock lock(&mutex_);
    // A connect still in flight ends aborted.
    support::ShutDownAndClose(asio_->socket);
    const int fd = fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    StopWatching();
    ++generation_;
    armed_ = 0;
    read_held_ = false;
    AbortPending(asio::error::operation_aborted, &done);
  }
  if (connection_counted_.exchange(false)) client_metrics::connections_plaintext.DecrementBy(1);
  Deliver(&done, true);
}

}  // namespace velmora::rpc
