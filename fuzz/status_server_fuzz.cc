// The status server's request handling: the input goes as it is over a
// loopback connection into a running HttpServer that serves a StatusServer
// with real pages.  Whatever arrives, the server answers with an HTTP/1.1
// reply or nothing, closes the connection soon, and keeps serving.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_target.h"
#include "tests/support/http_client.h"
#include "util/global_constant_status_page.h"
#include "util/http_landing_page.h"
#include "util/http_server.h"
#include "util/status_server.h"

namespace {

// How long the server may take to answer and close; far above its own
// request deadlines (and above what a starved fuzzing run on a busy machine
// takes), so that only a server that holds on trips it.
constexpr int kReplyDeadlineMs = 60000;

// Started on the first input and kept for the whole run, as in the program.
class StatusServerUnderFuzz {
 public:
  StatusServerUnderFuzz()
      : landing_(&pages_, "/", "00000000-0000-4000-8000-000000000001", false),
        internal_(&pages_, "/internal", "00000000-0000-4000-8000-000000000001", true),
        http_(QuickSettings()) {
    pages_.Register(&landing_);
    pages_.Register(&internal_);
    pages_.Register(&constants_);
    http_.Start("127.0.0.1", velmora::testing_support::FreeTcpPort(),
                [this](const std::string& path, std::string* content_type) {
                  return pages_.HandleRequest(path, content_type);
                });
  }

  int port() const { return http_.GetPort(); }

 private:
  static velmora::HttpServer::Settings QuickSettings() {
    velmora::HttpServer::Settings settings;
    // The client half-closes after its bytes, so the server's own read
    // deadlines stay as the program has them.
    settings.request_wait_seconds = 1;
    settings.reply_deadline_seconds = 1;
    return settings;
  }

  velmora::StatusServer pages_;
  velmora::HttpLandingPage landing_;
  velmora::HttpLandingPage internal_;
  velmora::GlobalConstantStatusPage constants_;
  velmora::HttpServer http_;
};

// A server that stays unreachable for this long is gone.
constexpr auto kReconnectDeadline = std::chrono::seconds(90);

// The client closes first (it half-closes after its bytes), so each input
// leaves a TIME_WAIT entry on the client's side; thousands of inputs a second
// would use up the local ports of one address.  Each connection comes from
// the next address of 127.0.0.0/8 instead.
int ConnectFromNextLoopbackAddress(int port) {
  static uint32_t next_source = 0;
  next_source = (next_source + 1) % (1u << 22);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  struct sockaddr_in source = {};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000000u | (next_source + 2));
  struct sockaddr_in server = {};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&source), sizeof(source)) != 0 ||
      connect(fd, reinterpret_cast<struct sockaddr*>(&server), sizeof(server)) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int ConnectToStatusServer(int port) {
  const auto deadline = std::chrono::steady_clock::now() + kReconnectDeadline;
  for (;;) {
    const int fd = ConnectFromNextLoopbackAddress(port);
    if (fd >= 0) {
      return fd;
    }
    const int error = errno;
    VELMORA_FUZZ_CHECK(status_server, std::chrono::steady_clock::now() < deadline,
                       "the server no longer accepts connections: " + std::to_string(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string ExchangeWithStatusServer(int port, const std::string& request, bool* closed) {
  const int fd = ConnectToStatusServer(port);
  velmora::testing_support::SendAll(fd, request);
  // The whole request is there: the server need not wait for more.
  shutdown(fd, SHUT_WR);
  std::string reply = velmora::testing_support::ReadUntilClosed(fd, kReplyDeadlineMs, closed);
  close(fd);
  return reply;
}

}  // namespace

VELMORA_FUZZ_TARGET(status_server) {
  static StatusServerUnderFuzz* const server = new StatusServerUnderFuzz();
  const std::string request(reinterpret_cast<const char*>(data), size);
  bool closed = false;
  const std::string reply = ExchangeWithStatusServer(server->port(), request, &closed);
  VELMORA_FUZZ_CHECK(status_server, closed, "the connection stayed open");
  VELMORA_FUZZ_CHECK(status_server, reply.empty() || reply.rfind("HTTP/1.1 ", 0) == 0,
                     reply.substr(0, 200));
  return 0;
}
