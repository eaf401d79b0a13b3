#include "util/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int kFirstFixedPort = 55000;
constexpr int kFixedPortCount = 100;
constexpr int kRandomPortCount = 5;
constexpr int kLowestRandomPort = 1024;
constexpr int kRandomPortRange = 65536 - kLowestRandomPort;

struct BindError {
  int code;
  std::string message;
};

BindError ErrorOf(int code) { return BindError{code, std::system_category().message(code)}; }

// Runs each accepted connection at once, on the thread that accepted it, so
// that the whole server stays on its one worker thread.
class InlineTaskQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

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

// Binds a throw-away socket the way the server is about to, to learn why a
// bind fails: the HTTP library only reports that it did.  Nothing listens on
// it, so the real bind can take the port right after.
std::optional<BindError> ProbeBind(const std::string& address, int port, int unsupported_family) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* result = nullptr;
  const int gai_error = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &result);
  if (gai_error != 0) {
    return BindError{EINVAL,
                     std::string("cannot use address ") + address + ": " + gai_strerror(gai_error)};
  }
  std::optional<BindError> error;
  if (result->ai_family == unsupported_family) {
    error = ErrorOf(EAFNOSUPPORT);
  } else {
    const int fd =
        socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (fd < 0) {
      error = ErrorOf(errno);
    } else {
      SetListeningSocketOptions(fd);
      if (bind(fd, result->ai_addr, result->ai_addrlen) != 0) {
        error = ErrorOf(errno);
      }
      close(fd);
    }
  }
  freeaddrinfo(result);
  return error;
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
  if (request.method != "GET") return httplib::Server::HandlerResponse::Unhandled;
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

class HttpServer::Impl {
 public:
  explicit Impl(Settings settings) : settings_(std::move(settings)) {}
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
      CHECK(server_ == nullptr) << "Start while a server runs";
      start_error_.clear();
      startup_pending_ = true;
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

  void Stop() {
    {
      MutexLock lock(&mutex_);
      if (server_ == nullptr) return;
      server_->stop();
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
      CHECK(server_ == nullptr);
      bind_address_ = address;
      port_ = port;
    }
    if (std::optional<BindError> error =
            ProbeBind(address, port, settings_.unsupported_family_for_testing)) {
      return error;
    }

    auto server = std::make_unique<httplib::Server>();
    server->set_socket_options([](int fd) { SetListeningSocketOptions(fd); });
    // One request per connection, and bounded waits: the one worker must not
    // stay with a client that keeps its connection open or sends slowly.
    server->set_keep_alive_max_count(1);
    server->set_keep_alive_timeout(settings_.request_wait_seconds);
    server->set_read_timeout(settings_.read_timeout_seconds, 0);
    server->set_write_timeout(settings_.write_timeout_seconds, 0);
    server->set_payload_max_length(settings_.max_body_bytes);
    const Handler handler = handler_;
    server->set_pre_routing_handler(
        [handler](const httplib::Request& request, httplib::Response& response) {
          return ServeGetRequest(handler, request, response);
        });
    bool listening = false;
    server->new_task_queue = [this, port, &listening] {
      listening = true;
      OnListening(port);
      return new InlineTaskQueue();
    };
    if (!server->bind_to_port(address, port)) {
      return ErrorOf(errno);
    }
    httplib::Server* const raw_server = server.get();
    {
      MutexLock lock(&mutex_);
      server_ = std::move(server);
    }
    raw_server->listen_after_bind();
    std::unique_ptr<httplib::Server> finished;
    {
      MutexLock lock(&mutex_);
      finished = std::move(server_);
    }
    if (!listening) return BindError{EIO, "the server did not start listening"};
    return std::nullopt;
  }

  // On the worker, once the accept loop runs: from here on a Stop ends it.
  void OnListening(int port) {
    LOG(INFO) << "HTTP server started on port " << port;
    {
      MutexLock lock(&mutex_);
      is_started_ = true;
    }
    FinishStartup("");
  }

  const Settings settings_;
  mutable Mutex mutex_;
  std::unique_ptr<httplib::Server> server_ GUARDED_BY(mutex_);
  std::string bind_address_ GUARDED_BY(mutex_);
  int port_ GUARDED_BY(mutex_) = 0;
  bool is_started_ GUARDED_BY(mutex_) = false;
  // Why a configured port could not be served; thrown by Start.
  std::string start_error_ GUARDED_BY(mutex_);
  // Written by Start before the worker starts; read by the worker.
  Handler handler_;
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
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

}  // namespace velmora
