#include "util/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "base/exceptions.h"
#include "base/thread_annotations.h"
#include "metrics/string_metrics.h"
#include "net/hostname.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/thread_pool_executor.h"
#include "util/http_connection_stream.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int kFirstFixedPort = 55000;
constexpr int kFixedPortCount = 100;
// How long a probe of a candidate port waits for an answer.
constexpr int kPortProbeTimeoutMs = 500;
constexpr int kRandomPortCount = 5;
constexpr int kLowestRandomPort = 1024;
constexpr int kRandomPortRange = 65536 - kLowestRandomPort;
constexpr int kListenBacklog = 16;

struct BindError {
  int code;
  std::string message;
};

BindError ErrorOf(int code) { return BindError{code, std::system_category().message(code)}; }

void SetListeningSocketOptions(int fd) {
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  int domain = 0;
  socklen_t length = sizeof(domain);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_INET6) {
    // The wildcard IPv6 address serves IPv4 clients as well.
    const int no = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// A socket listening on (address, port), or why there is none.
struct ListenResult {
  int fd = -1;
  std::optional<BindError> error;
};

ListenResult Listen(const std::string& address, int port, int unsupported_family) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* result = nullptr;
  const int gai_error = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &result);
  if (gai_error != 0) {
    return {-1, BindError{EINVAL, std::string("cannot use address ") + address + ": " +
                                      gai_strerror(gai_error)}};
  }
  ListenResult listening;
  if (result->ai_family == unsupported_family) {
    listening.error = ErrorOf(EAFNOSUPPORT);
  } else {
    const int fd =
        socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (fd < 0) {
      listening.error = ErrorOf(errno);
    } else {
      SetListeningSocketOptions(fd);
      if (bind(fd, result->ai_addr, result->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
        listening.error = ErrorOf(errno);
        close(fd);
      } else {
        listening.fd = fd;
      }
    }
  }
  freeaddrinfo(result);
  return listening;
}

// The request path as the client sent it, without the query string and
// without percent-decoding.
std::string RequestPath(const httplib::Request& request) {
  const std::string& target = request.target.empty() ? request.path : request.target;
  return target.substr(0, target.find('?'));
}

// The reply to a page that threw; what it threw stays in the log.
httplib::Server::HandlerResponse InternalError(httplib::Response& response) {
  response.status = 500;
  response.set_content("Internal error\n", "text/plain");
  return httplib::Server::HandlerResponse::Handled;
}

httplib::Server::HandlerResponse ServeGetRequest(const HttpServer::Handler& handler,
                                                 const httplib::Request& request,
                                                 httplib::Response& response) {
  if (request.method != "GET") {
    // The library reads a chunked body whole, with no bound, before it
    // looks for a handler: a request that announces one is refused before
    // any of its body is read.  (A body of a stated length above the limit
    // is refused by the library itself.)
    if (request.has_header("Transfer-Encoding")) {
      response.status = 411;
      response.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }
  const std::string path = RequestPath(request);
  std::string content_type;
  std::string text;
  try {
    text = handler(path, &content_type);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Status page " << path << " failed: " << e.what();
    return InternalError(response);
  } catch (...) {
    LOG(ERROR) << "Status page " << path << " failed with an unknown exception";
    return InternalError(response);
  }
  if (text.empty()) {
    response.status = 404;
    response.set_header("Content-Length", "0");
    return httplib::Server::HandlerResponse::Handled;
  }
  response.status = 200;
  response.body = std::move(text);
  response.set_header("Content-Type", content_type);
  return httplib::Server::HandlerResponse::Handled;
}

StringMetric status_url("/client/status_url", "URL on which the client web server is listening");

// Set before each attempt to listen, so after a failed attempt it names that
// attempt's port until a later one replaces it.  The host name is looked up
// once per start by the caller: a lookup may go to DNS, and the automatic
// selection can try a hundred ports.
void PublishStatusUrl(const std::string& host, int port) {
  status_url.Set("http://" + host + ":" + std::to_string(port) + "/");
}

}  // namespace

// The HTTP library's request handling, fed with connections that this server
// accepts and reads itself (see HttpConnectionStream): the library's own
// accept loop bounds single reads only. Outside the anonymous namespace because
// HttpServer::Impl holds one, and a unity batch would otherwise see a named
// class with a member of internal linkage.
namespace http_server_detail {

class RequestProcessor : public httplib::Server {
 public:
  void Process(httplib::Stream& stream) {
    bool connection_closed = false;
    process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
  }
};

}  // namespace http_server_detail

class HttpServer::Impl {
 public:
  explicit Impl(Settings settings) : settings_(std::move(settings)) {
    processor_.set_payload_max_length(settings_.max_body_bytes);
    processor_.set_keep_alive_max_count(1);
    processor_.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          return ServeGetRequest(handler_, request, response);
        });
  }
  ~Impl() {
    Stop();
    // The serving task may still be on its way out after a failed start.
    if (executor_ != nullptr) executor_->WaitForIdle();
  }

  void Start(const std::string& bind_address, int port, Handler handler) {
    if (port > 0 && IsPortInUse(port)) {
      throw VelmoraException("Port " + std::to_string(port) + " already in use.");
    }
    {
      MutexLock lock(&mutex_);
      CHECK(listen_fd_ < 0) << "Start while a server runs";
      start_error_.clear();
      startup_pending_ = true;
      stop_requested_ = false;
    }
    // A pool of one: every page runs on this thread, one request at a time.
    // The old pool goes first: a pool's metrics are named after the pool.
    if (executor_ != nullptr) executor_->WaitForIdle();
    executor_.reset();
    executor_ = std::make_unique<ThreadPoolExecutor>("httprunner", 1, false,
                                                     ThreadPoolExecutor::ThreadFactory(), true);
    handler_ = std::move(handler);
    startup_count_.Increase();
    executor_->Add("SimpleWeb::HTTP", [this, bind_address, port] {
      try {
        status_host_ = GetLocalHostname();
        Run(bind_address, port);
      } catch (const std::exception& e) {
        LOG(ERROR) << "HTTP server failed: " << e.what();
        FinishStartup("HTTP server failed: " + std::string(e.what()));
      }
    });
    startup_count_.WaitForNoReferences();

    std::string error;
    {
      MutexLock lock(&mutex_);
      error = start_error_;
    }
    if (!error.empty()) throw VelmoraException(error);
  }

  // Wakes the accept loop and cuts the connection being served, so that
  // neither a silent client nor a slow one holds the stop up.
  void Stop() {
    {
      MutexLock lock(&mutex_);
      if (listen_fd_ < 0) return;
      stop_requested_ = true;
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof(one));
      if (connection_fd_ >= 0) shutdown(connection_fd_, SHUT_RDWR);
    }
    executor_->WaitForIdle();
  }

  int GetPort() const {
    MutexLock lock(&mutex_);
    return port_;
  }
  std::string GetBindAddress() const {
    MutexLock lock(&mutex_);
    return bind_address_;
  }
  bool IsStarted() const {
    MutexLock lock(&mutex_);
    return is_started_;
  }

 private:
  // Releases Start, once per Start; a non-empty `error` is thrown there.
  void FinishStartup(const std::string& error) {
    {
      MutexLock lock(&mutex_);
      if (!startup_pending_) return;
      startup_pending_ = false;
      start_error_ = error;
    }
    startup_count_.Decrease();
  }

  // On the worker: chooses the address and port, then serves until stopped.
  void Run(const std::string& bind_address, int port) {
    const std::string address = bind_address.empty() ? kDefaultBindAddress : bind_address;
    if (port > 0) {
      const std::optional<BindError> error = RunOnPort(address, port);
      if (!error) return;
      if (bind_address.empty() && error->code == EAFNOSUPPORT) {
        Run(kFallbackBindAddress, port);
        return;
      }
      // The owner decides what a missing status server means; report it
      // through Start instead of ending the process from this thread.
      const std::string text =
          "HTTP server start failed on port " + std::to_string(port) + ": " + error->message;
      LOG(ERROR) << text;
      FinishStartup(text);
      return;
    }

    const std::vector<int> candidates =
        settings_.port_candidates ? settings_.port_candidates() : DefaultPortCandidates();
    for (int candidate : candidates) {
      if (IsPortInUse(candidate)) continue;
      const std::optional<BindError> error = RunOnPort(address, candidate);
      if (!error) return;
      if (bind_address.empty() && error->code == EAFNOSUPPORT) {
        Run(kFallbackBindAddress, 0);
        return;
      }
      LOG(INFO) << "HTTP server start failed on port " << candidate << ": " << error->message
                << ". Trying a different port";
    }
    LOG(ERROR) << "Could not start HTTP server.";
    FinishStartup("");
  }

  // On the worker: listens on (address, port) and serves until Stop.  The
  // reason when it could not listen; nothing once it served.
  std::optional<BindError> RunOnPort(const std::string& address, int port) {
    PublishStatusUrl(status_host_, port);
    {
      MutexLock lock(&mutex_);
      bind_address_ = address;
      port_ = port;
    }
    const ListenResult listening = Listen(address, port, settings_.unsupported_family_for_testing);
    if (listening.error) return listening.error;
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
      const BindError error = ErrorOf(errno);
      close(listening.fd);
      return error;
    }
    {
      MutexLock lock(&mutex_);
      listen_fd_ = listening.fd;
      wake_fd_ = wake_fd;
      is_started_ = true;
    }
    LOG(INFO) << "HTTP server started on port " << port;
    FinishStartup("");
    AcceptUntilStopped(listening.fd, wake_fd);
    {
      MutexLock lock(&mutex_);
      listen_fd_ = -1;
      wake_fd_ = -1;
    }
    close(listening.fd);
    close(wake_fd);
    return std::nullopt;
  }

  // On the worker: one connection at a time, until Stop wakes it.
  void AcceptUntilStopped(int listen_fd, int wake_fd) {
    for (;;) {
      struct pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        LOG(ERROR) << "HTTP server stops: cannot wait for connections: " << strerror(errno);
        return;
      }
      {
        MutexLock lock(&mutex_);
        if (stop_requested_) return;
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ServeConnection(fd);
    }
  }

  // On the worker: one request, its reply, and the connection is closed.
  void ServeConnection(int fd) {
    {
      MutexLock lock(&mutex_);
      if (stop_requested_) {
        close(fd);
        return;
      }
      connection_fd_ = fd;
    }
    HttpConnectionStream::Limits limits;
    limits.first_byte_wait_ms = int64_t{settings_.request_wait_seconds} * 1000;
    limits.request_deadline_ms = int64_t{settings_.request_deadline_seconds} * 1000;
    limits.reply_deadline_ms = int64_t{settings_.reply_deadline_seconds} * 1000;
    limits.max_head_bytes = settings_.max_head_bytes;
    limits.max_head_lines = settings_.max_head_lines;
    HttpConnectionStream stream(fd, limits);
    processor_.Process(stream);
    if (stream.reply_cut_off()) {
      // At most one line per reply deadline: the thread serves nothing else
      // meanwhile.
      LOG(INFO) << "Status server reply cut off: not taken within " << settings_.reply_deadline_seconds
                << " s";
      // Reset rather than close: the socket buffers would otherwise go on
      // holding the rest of the reply for the slow reader.
      const struct linger abort_on_close = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    }
    {
      // Stop shuts down only a connection still listed here, so that it
      // never meets a descriptor number used anew.
      MutexLock lock(&mutex_);
      connection_fd_ = -1;
    }
    close(fd);
  }

  const Settings settings_;
  mutable Mutex mutex_;
  // The listening socket and the descriptor that wakes its loop; -1 while
  // no server runs.
  int listen_fd_ GUARDED_BY(mutex_) = -1;
  int wake_fd_ GUARDED_BY(mutex_) = -1;
  // The connection being served, or -1.
  int connection_fd_ GUARDED_BY(mutex_) = -1;
  bool stop_requested_ GUARDED_BY(mutex_) = false;
  std::string bind_address_ GUARDED_BY(mutex_);
  int port_ GUARDED_BY(mutex_) = 0;
  bool is_started_ GUARDED_BY(mutex_) = false;
  // Why a configured port could not be served; thrown by Start.
  std::string start_error_ GUARDED_BY(mutex_);
  // Written by Start before the worker starts; read by the worker.
  Handler handler_;
  // Parses requests and writes replies; used by the worker only.
  http_server_detail::RequestProcessor processor_;
  // The host name of the status URL; written and read by the worker only.
  std::string status_host_;
  // Raised by Start, lowered by the worker once it listens or gave up.
  ReferenceCount startup_count_;
  bool startup_pending_ GUARDED_BY(mutex_) = false;
  // Made anew by every Start; runs the server.
  std::unique_ptr<ThreadPoolExecutor> executor_;
};

std::vector<int> HttpServer::DefaultPortCandidates() {
  std::vector<int> ports;
  for (int i = 0; i < kFixedPortCount; ++i) ports.push_back(kFirstFixedPort + i);
  std::mt19937 random(std::random_device{}());
  for (int i = 0; i < kRandomPortCount; ++i) {
    ports.push_back(static_cast<int>(random() % kRandomPortRange) + kLowestRandomPort);
  }
  return ports;
}

HttpServer::HttpServer() : HttpServer(Settings()) {}
HttpServer::HttpServer(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
HttpServer::~HttpServer() = default;

void HttpServer::Start(const std::string& bind_address, int port, Handler handler) {
  impl_->Start(bind_address, port, std::move(handler));
}
void HttpServer::Stop() { impl_->Stop(); }
int HttpServer::GetPort() const { return impl_->GetPort(); }
std::string HttpServer::GetBindAddress() const { return impl_->GetBindAddress(); }
bool HttpServer::IsStarted() const { return impl_->IsStarted(); }

bool HttpServer::IsPortInUse(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool in_use =
      connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) == 0;
  if (!in_use && errno == EINPROGRESS) {
    // A listener that does not accept (a stopped process whose backlog is
    // full) never answers: a blocking connect would wait for minutes.  No
    // answer in time counts as in use: its owner holds the port.
    struct pollfd wait = {fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&wait, 1, kPortProbeTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof(error);
    in_use = ready == 0 ||
             (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
              error == 0);
  }
  close(fd);
  return in_use;
}

}  // namespace velmora
