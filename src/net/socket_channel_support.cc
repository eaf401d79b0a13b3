/*
 * Gives the socket channels their connect sequence, shutdown, non-waiting sends and receives,
 * readiness wait and endpoint queries. The connect path opens the socket, connects it
 * asynchronously, counts the connection and lets the caller's finish step decide the result. The
 * data calls bypass asio and work on the raw descriptor: buffers become an iovec list, and
 * CallWithoutWaiting runs the system call and translates errno. No state is kept here; the close
 * counter and the counted flag belong to the channel and are passed in by reference.
 */
#include "net/socket_channel_support.h"

#include <asio/post.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "net/net_address.h"
#include "net/rpc_client_metrics.h"
#include "util/logging.h"

namespace velmora::rpc::socket_channel_support {

namespace {

// Gather lists go to the kernel in pieces of at most this many buffers.
constexpr std::size_t kMaxSocketPieces = 64;

// The pieces of `buffers` after their first `skip` bytes, at most
// kMaxSocketPieces of them; returns how many.
template <typename Buffer>
std::size_t SocketPieces(const Buffer* buffers, std::size_t count, std::size_t skip, iovec* pieces) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < count && used < kMaxSocketPieces; ++i) {
    const std::size_t size = buffers[i].size();
    // With sizes 10, 20 and 30 and a skip of 15, the first buffer is dropped and skip becomes 5,
    // the second gives 15 bytes from offset 5, the third goes whole, and the result is 2. An empty
    // buffer always lands in this branch, so it never takes up one of the pieces.
    if (skip >= size) {
      skip -= size;
      continue;
    }
    // iovec has only a non-const pointer, hence the cast; sendmsg just reads through it.
    pieces[used].iov_base = const_cast<char*>(static_cast<const char*>(buffers[i].data())) + skip;
    pieces[used].iov_len = size - skip;
    skip = 0;
    ++used;
  }
  return used;
}

template <typename Value, typename Query>
std::expected<Value, std::string> AskEndpoint(const char* what, Query query) {
  // The query reports failure through `error`, and its value is dropped in that case, so a query
  // may return any placeholder once it has set the error.
  std::error_code error;
  Value value = query(error);
  if (error) return std::unexpected(std::string(what) + ": " + error.message());
  return value;
}

}  // namespace

std::error_code OpenForConnect(asio::ip::tcp::socket& socket,
                               const asio::ip::tcp::endpoint& endpoint) {
  std::error_code error;
  socket.open(endpoint.protocol(), error);
  if (error) {
    LOG(ERROR) << "Could not open socket: " << error.value() << "/" << error.message();
    return error;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  if (error) {
    LOG(ERROR) << "Could not set TCP_NODELAY: " << error.value() << "/" << error.message();
    // A separate variable, so that closing cannot overwrite the error that is returned. Closing
    // matters because AsyncConnectPlaintext opens only a socket that is not open yet.
    std::error_code ignored;
    socket.close(ignored);
    return error;
  }
  return {};
}

void PostConnectResult(asio::ip::tcp::socket& socket, AbstractSocketChannel::ConnectHandler handler,
                       std::error_code error) {
  // Posting lets the caller finish its own work before the handler runs, even when the failure is
  // known at once.
  asio::post(socket.get_executor(),
             [handler = std::move(handler), error] { handler(error); });
}

void AsyncConnectPlaintext(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint,
                           const std::atomic<uint64_t>& closes, std::atomic<bool>& counted,
                           std::function<std::error_code(uint64_t closes_at_start)> finish,
                           AbstractSocketChannel::ConnectHandler handler) {
  if (!socket.is_open()) {
    if (std::error_code error = OpenForConnect(socket, endpoint)) {
      PostConnectResult(socket, std::move(handler), error);
      return;
    }
  }
  // Read before the connect starts: a close that arrives while it is pending then makes the
  // counter differ from this value, which finish can detect.
  const uint64_t closes_at_start = closes.load();
  socket.async_connect(endpoint, [&counted, closes_at_start, finish = std::move(finish),
                                  handler = std::move(handler)](const std::error_code& error) {
    if (error) {
      handler(error);
      return;
    }
    // Counted first and taken back when a close came in between, so that
    // the gauge is stepped back exactly once whichever side sees the other.
    client_metrics::connections_plaintext.IncrementBy(1);
    counted.store(true);
    const std::error_code result = finish(closes_at_start);
    // The exchange lets just one side see true. If the flag was already cleared elsewhere, the
    // gauge is left alone here.
    if (result && counted.exchange(false)) {
      client_metrics::connections_plaintext.DecrementBy(1);
    }
    handler(result);
  });
}

void ShutDown(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  if (socket.is_open()) {
    // Pending operations are aborted first: the shutdown alone would let a
    // pending receive see the end of the stream instead.
    socket.cancel(ignored);
    // The descriptor stays open, so the system cannot give its number to another socket while a
    // different thread still uses it.
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
}

void ShutDownAndClose(asio::ip::tcp::socket& socket) {
  ShutDown(socket);
  std::error_code ignored;
  socket.close(ignored);
}

void ApplyKeepAlive(asio::ip::tcp::socket& socket) {
  SetTcpKeepAliveOptions(socket.native_handle());
}

ssize_t SendWithoutWaiting(int fd, const asio::const_buffer* buffers, std::size_t count, std::size_t skip,
                           std::error_code& error) {
  iovec pieces[kMaxSocketPieces];
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = SocketPieces(buffers, count, skip, pieces);
  // MSG_DONTWAIT makes this one call non-blocking whatever mode the descriptor is in, and
  // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE. A short
  // count is normal: the caller adds it to `skip` for the next send.
  return CallWithoutWaiting(fd, error, [&message](int socket) {
    return ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

ssize_t ReceiveWithoutWaiting(int fd, const asio::mutable_buffer* buffers, std::size_t count, std::size_t skip,
                              std::error_code& error) {
  iovec pieces[kMaxSocketPieces];
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = SocketPieces(buffers, count, skip, pieces);
  // A result of 0 comes back without an error here; TryReceive, in contrast, turns it into end of
  // file.
  return CallWithoutWaiting(fd, error, [&message](int socket) { return ::recvmsg(socket, &message, MSG_DONTWAIT); });
}

std::size_t TrySend(int fd, const AbstractSocketChannel::ConstBuffers& buffers, std::error_code& error) {
  const ssize_t sent = SendWithoutWaiting(fd, buffers, 0, error);
  // Since 0 also stands for failure, the caller has to look at `error` to tell the two apart.
  return sent < 0 ? 0 : static_cast<std::size_t>(sent);
}

std::size_t TryReceive(int fd, const asio::mutable_buffer& buffer, std::error_code& error) {
  const ssize_t received = CallWithoutWaiting(fd, error, [&buffer](int socket) {
    return ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
  });
  if (received < 0) return 0;
  // A receive into an empty buffer also returns 0, which says nothing about the stream, hence the
  // size check.
  if (received == 0 && buffer.size() > 0) error = asio::error::eof;
  return static_cast<std::size_t>(received);
}

AbstractSocketChannel::Readiness WaitReadable(int fd, int64_t timeout_ms, int wake_fd) {
  using Readiness = AbstractSocketChannel::Readiness;
  // A closed socket reads as readable: the read that follows reports it.
  if (fd < 0) return Readiness::kReadable;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // A value of -5 becomes 0, which keeps poll from reading it as an endless wait, and 90'000
  // becomes 60'000. A caller with a longer deadline can therefore see kTimedOut early and has to
  // wait again.
  const int timeout = static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, 60'000));
  int ready = 0;
  do {
    // Without a wake descriptor only the first entry is passed to poll.
    ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Readiness::kTimedOut;
  // A failed poll, a hang-up or a socket error also counts as readable, so that the next read
  // reports it. When both descriptors are ready, the socket wins.
  if (ready < 0 || fds[0].revents != 0) return Readiness::kReadable;
  // The wake descriptor is not read here, so it stays ready until somebody drains it.
  return Readiness::kWoken;
}

std::expected<uint16_t, std::string> LocalPort(const asio::ip::tcp::socket& socket) {
  return AskEndpoint<uint16_t>("local_endpoint", [&](std::error_code& error) {
    return socket.local_endpoint(error).port();
  });
}

std::expected<std::string, std::string> LocalAddress(const asio::ip::tcp::socket& socket) {
  return AskEndpoint<std::string>("local_endpoint", [&](std::error_code& error) {
    const asio::ip::tcp::endpoint endpoint = socket.local_endpoint(error);
    // On an error the empty string is just a placeholder, which AskEndpoint replaces with the
    // error text.
    return error ? std::string() : endpoint.address().to_string();
  });
}

std::expected<uint16_t, std::string> RemotePort(const asio::ip::tcp::socket& socket) {
  return AskEndpoint<uint16_t>("remote_endpoint", [&](std::error_code& error) {
    return socket.remote_endpoint(error).port();
  });
}

std::expected<std::string, std::string> RemoteAddress(const asio::ip::tcp::socket& socket) {
  return AskEndpoint<std::string>("remote_endpoint", [&](std::error_code& error) {
    const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(error);
    return error ? std::string() : endpoint.address().to_string();
  });
}

std::expected<std::string, std::string> NativeHandleString(asio::ip::tcp::socket& socket) {
  try {
    // A closed socket is not a failure here: it gives the text "-1".
    return std::to_string(socket.is_open() ? socket.native_handle() : -1);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace velmora::rpc::socket_channel_support
