// The status server's request handling: the input goes as it is over a
// loopback connection into a running HttpServer that serves a StatusServer
// with real pages.  Whatever arrives, the server answers with an HTTP/1.1
// reply or nothing, closes the connection soon, and keeps serving.

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_target.h"
#include "tests/support/http_client.h"
#include "util/global_constant_status_page.h"
#include "util/http_landing_page.h"
#include "util/http_server.h"
#include "util/status_server.h"

namespace {

// How long the server may take to answer and close; far above its own
// request deadlines, so that only a server that holds on forever trips it.
constexpr int kReplyDeadlineMs = 20000;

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
    settings.write_timeout_seconds = 1;
    return settings;
  }

  velmora::StatusServer pages_;
  velmora::HttpLandingPage landing_;
  velmora::HttpLandingPage internal_;
  velmora::GlobalConstantStatusPage constants_;
  velmora::HttpServer http_;
};

std::string ExchangeWithStatusServer(int port, const std::string& request, bool* closed) {
  const int fd = velmora::testing_support::ConnectToLoopback(port);
  VELMORA_FUZZ_CHECK(status_server, fd >= 0, "the server no longer accepts connections");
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
