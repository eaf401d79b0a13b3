#include "util/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "metrics/string_metrics.h"
#include "net/hostname.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"

namespace velmora {
namespace {

using testing_support::FreeTcpPort;
using ::testing::HasSubstr;
using testing_support::HttpGet;
using testing_support::HttpReply;
using testing_support::PortHolder;
using testing_support::RawHttpExchange;
using ::testing::StartsWith;

// Records the paths it is asked for and answers from a small table.
class RecordingHandler {
 public:
  std::string Handle(const std::string& path, std::string* content_type) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
      MutexLock lock(&mutex_);
      paths_.push_back(path);
      thread_name_ = name;
    }
    if (path == "/throw") throw std::runtime_error("page broke");
    if (path == "/empty") return "";
    if (path == "/one") return "x";
    if (path == "/json") {
      *content_type = "application/json";
      return "{}";
    }
    *content_type = "text/html";
    return "<p>" + path + "</p>";
  }

  HttpServer::Handler AsHandler() {
    return [this](const std::string& path, std::string* content_type) {
      return Handle(path, content_type);
    };
  }
  std::vector<std::string> paths() {
    MutexLock lock(&mutex_);
    return paths_;
  }
  std::string thread_name() {
    MutexLock lock(&mutex_);
    return thread_name_;
  }

 private:
  Mutex mutex_;
  std::vector<std::string> paths_ GUARDED_BY(mutex_);
  std::string thread_name_ GUARDED_BY(mutex_);
};

// The text of "/client/status_url".
std::string StatusUrl() {
  const StringMetric* const url = MetricByName<StringMetric>("/client/status_url");
  return url == nullptr ? "" : url->Value();
}

std::string UrlOfPort(int port) {
  return "http://" + GetLocalHostname() + ":" + std::to_string(port) + "/";
}

size_t OpenDescriptorCount() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

HttpServer::Settings Candidates(std::vector<int> ports) {
  HttpServer::Settings settings;
  settings.port_candidates = [ports] { return ports; };
  return settings;
}

TEST(HttpServerTest, DefaultCandidatesAreTheFixedRangeThenFiveRandomPorts) {
  const std::vector<int> ports = HttpServer::DefaultPortCandidates();
  ASSERT_EQ(ports.size(), 105u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ports[i], 55000 + i);
  for (int i = 100; i < 105; ++i) {
    EXPECT_GE(ports[i], 1024);
    EXPECT_LE(ports[i], 65535);
  }
}

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start("", FreeTcpPort(), handler_.AsHandler());
    ASSERT_TRUE(server_.IsStarted());
    port_ = server_.GetPort();
  }

  RecordingHandler handler_;
  HttpServer server_;
  int port_ = 0;
};

TEST_F(ServingTest, AnswersWithTheHandlersTextAndContentType) {
  struct Case {
    std::string target;
    std::string handler_path;
    std::string status_line;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"/metrics", "/metrics", "HTTP/1.1 200 OK", "text/html", "<p>/metrics</p>"},
      // The query string is cut off; percent escapes stay as sent.
      {"/metrics?x=1", "/metrics", "HTTP/1.1 200 OK", "text/html", "<p>/metrics</p>"},
      {"/a%20b/c", "/a%20b/c", "HTTP/1.1 200 OK", "text/html", "<p>/a%20b/c</p>"},
      {"/json", "/json", "HTTP/1.1 200 OK", "application/json", "{}"},
      // A handler that sets no content type: an empty one is sent.
      {"/one", "/one", "HTTP/1.1 200 OK", "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = HttpGet(port_, c.target);
    EXPECT_EQ(reply.status_line, c.status_line);
    ASSERT_TRUE(reply.headers.count("Content-Type"));
    EXPECT_EQ(reply.headers.at("Content-Type"), c.content_type);
    EXPECT_EQ(reply.headers.at("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(handler_.paths().back(), c.handler_path);
  }
  EXPECT_THAT(handler_.thread_name(), HasSubstr("httprun"));
}

TEST_F(ServingTest, EmptyTextIsNotFoundWithoutContentType) {
  const HttpReply reply = HttpGet(port_, "/empty");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(reply.headers.at("Content-Length"), "0");
  EXPECT_EQ(reply.headers.count("Content-Type"), 0u);
  EXPECT_EQ(reply.body, "");
}

TEST_F(ServingTest, ThrowingPageAnswers500AndTheServerCarriesOn) {
  ScopedLogCapture capture;
  const HttpReply reply = HttpGet(port_, "/throw");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_THAT(reply.body, Not(HasSubstr("page broke")));
  EXPECT_TRUE(capture.Contains("Status page /throw failed: page broke"));
  EXPECT_EQ(HttpGet(port_, "/after").status_line, "HTTP/1.1 200 OK");
}

TEST_F(ServingTest, OnlyGetRequestsReachTheHandler) {
  const HttpReply reply =
      RawHttpExchange(port_, "DELETE /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_THAT(reply.status_line, StartsWith("HTTP/1.1 4"));
  EXPECT_TRUE(handler_.paths().empty());
}

TEST_F(ServingTest, OversizedRequestsAreRefusedWithoutReachingTheHandler) {
  const std::string huge_body(1024 * 1024, 'x');
  const std::string requests[] = {
      // A body above the limit.
      "POST /metrics HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
          std::to_string(huge_body.size()) + "\r\n\r\n" + huge_body,
      // A request line above the library's limit.
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
  };
  for (const std::string& request : requests) {
    const HttpReply reply = RawHttpExchange(port_, request);
    EXPECT_THAT(reply.status_line, StartsWith("HTTP/1.1 4")) << reply.raw.substr(0, 200);
  }
  EXPECT_TRUE(handler_.paths().empty());
  EXPECT_EQ(HttpGet(port_, "/after").status_line, "HTTP/1.1 200 OK");
}

TEST(HttpServerTest, ConnectionsCarryOneRequestSoAKeptConnectionHoldsNobody) {
  RecordingHandler handler;
  HttpServer::Settings settings;
  // A long wait for requests: only closing the connection can free the worker.
  settings.request_wait_seconds = 600;
  HttpServer server(settings);
  server.Start("", FreeTcpPort(), handler.AsHandler());

  const int first = testing_support::ConnectToLoopback(server.GetPort());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(testing_support::SendAll(
      first, "GET /first HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n"));
  bool closed = false;
  const HttpReply first_reply =
      testing_support::ParseHttpReply(testing_support::ReadUntilClosed(first, 30000, &closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(first_reply.body, "<p>/first</p>");
  EXPECT_EQ(first_reply.headers.at("Connection"), "close");

  const HttpReply second = HttpGet(server.GetPort(), "/second");
  EXPECT_EQ(second.body, "<p>/second</p>");
  close(first);
}

TEST(HttpServerTest, SilentClientIsDroppedAndTheNextOneServed) {
  RecordingHandler handler;
  HttpServer::Settings settings;
  settings.request_wait_seconds = 1;
  HttpServer server(settings);
  server.Start("", FreeTcpPort(), handler.AsHandler());

  // The first client connects and sends nothing; the second sends a request
  // meanwhile.
  const int silent = testing_support::ConnectToLoopback(server.GetPort());
  ASSERT_GE(silent, 0);
  const auto start = std::chrono::steady_clock::now();
  const HttpReply reply = HttpGet(server.GetPort(), "/second");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.body, "<p>/second</p>");
  EXPECT_LT(waited, std::chrono::seconds(20));

  bool closed = false;
  EXPECT_EQ(testing_support::ReadUntilClosed(silent, 30000, &closed), "");
  EXPECT_TRUE(closed);
  close(silent);
}

// A request head without an end is cut off at its bound: the server closes
// the connection instead of growing, and goes on serving.
TEST(HttpServerTest, EndlessRequestHeadsAreCutOff) {
  RecordingHandler handler;
  HttpServer server;
  server.Start("", FreeTcpPort(), handler.AsHandler());
  const struct {
    const char* what;
    std::string start;
    std::string repeated;
  } kCases[] = {
      {"request line", "GET /", std::string(4096, 'a')},
      {"header lines", "GET / HTTP/1.1\r\n", "X-Filler: 0123456789\r\n"},
      {"one header line", "GET / HTTP/1.1\r\nX-Filler: ", std::string(4096, 'b')},
  };
  constexpr size_t kGiveUpBytes = 64 << 20;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const int fd = testing_support::ConnectToLoopback(server.GetPort());
    ASSERT_GE(fd, 0);
    size_t sent = c.start.size();
    ASSERT_TRUE(testing_support::SendAll(fd, c.start));
    while (sent < kGiveUpBytes && testing_support::SendAll(fd, c.repeated)) {
      sent += c.repeated.size();
    }
    EXPECT_LT(sent, kGiveUpBytes) << "the server kept reading";
    close(fd);
    EXPECT_EQ(HttpGet(server.GetPort(), "/next").body, "<p>/next</p>");
  }
  EXPECT_EQ(handler.paths(), std::vector<std::string>(3, "/next"));
}

// Only GET requests are served, and they have no body: one announced in
// chunks, which the library would read whole into memory whatever its size,
// is refused before it is read.
TEST(HttpServerTest, EndlessChunkedBodiesAreCutOff) {
  RecordingHandler handler;
  HttpServer server;
  server.Start("", FreeTcpPort(), handler.AsHandler());
  const std::string chunk = "1000\r\n" + std::string(4096, 'c') + "\r\n";
  constexpr size_t kGiveUpBytes = 64 << 20;
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    const int fd = testing_support::ConnectToLoopback(server.GetPort());
    ASSERT_GE(fd, 0);
    const std::string head =
        std::string(method) + " /metrics HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(testing_support::SendAll(fd, head));
    size_t sent = head.size();
    while (sent < kGiveUpBytes && testing_support::SendAll(fd, chunk)) sent += chunk.size();
    EXPECT_LT(sent, kGiveUpBytes) << "the server kept reading";
    close(fd);
    EXPECT_EQ(HttpGet(server.GetPort(), "/next").body, "<p>/next</p>");
  }
  EXPECT_EQ(handler.paths(), std::vector<std::string>(4, "/next"));
}

// A client that sends a byte now and then gets the request deadline, not a
// fresh read time-out per byte: the next client is served meanwhile.
TEST(HttpServerTest, TricklingClientIsDroppedAtTheRequestDeadline) {
  RecordingHandler handler;
  HttpServer::Settings settings;
  settings.request_deadline_seconds = 1;
  HttpServer server(settings);
  server.Start("", FreeTcpPort(), handler.AsHandler());

  const int trickler = testing_support::ConnectToLoopback(server.GetPort());
  ASSERT_GE(trickler, 0);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> dropped{false};
  std::thread trickle([&] {
    const std::string request = "GET /trickle HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Far longer than the deadline if every byte restarted the wait.
    for (int i = 0; i < 300 && !dropped.load(); ++i) {
      if (!testing_support::SendAll(trickler, request.substr(i % 10, 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  bool closed = false;
  testing_support::ReadUntilClosed(trickler, 20000, &closed);
  dropped = true;
  const auto held = std::chrono::steady_clock::now() - start;
  trickle.join();
  close(trickler);
  EXPECT_TRUE(closed);
  EXPECT_LT(held, std::chrono::seconds(10));
  EXPECT_EQ(HttpGet(server.GetPort(), "/next").body, "<p>/next</p>");
  EXPECT_EQ(handler.paths(), std::vector<std::string>{"/next"});
}

// A reader that takes the reply a little at a time, each bit well within
// any per-write time-out, gets one budget for the whole reply: it is cut
// off at the reply deadline and the next client is served, instead of the
// one server thread staying with it for as long as the reply lasts.
TEST(HttpServerTest, SlowReaderIsCutOffAtTheReplyDeadline) {
  constexpr size_t kBigReply = 32 << 20;
  HttpServer::Settings settings;
  settings.reply_deadline_seconds = 1;
  HttpServer server(settings);
  server.Start("", FreeTcpPort(), [](const std::string& path, std::string*) {
    return std::string(path == "/big" ? kBigReply : 3, 'x');
  });

  // A small receive window, set before connecting, so that the reply waits
  // on this reader rather than in socket buffers.
  const int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(slow, 0);
  const int window = 4096;
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.GetPort()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(slow, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_TRUE(testing_support::SendAll(slow, "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n"));

  // 1 KiB every 10 ms: the whole reply would take over five minutes.
  std::atomic<bool> stop{false};
  std::atomic<size_t> received{0};
  std::atomic<bool> closed{false};
  std::thread reader([&] {
    char buffer[1024];
    while (!stop.load()) {
      const ssize_t n = recv(slow, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed = true;
        return;
      }
      if (n > 0) received += static_cast<size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return received.load() > 0; }));

  const auto start = std::chrono::steady_clock::now();
  const HttpReply next = testing_support::RawHttpExchange(
      server.GetPort(), "GET /small HTTP/1.1\r\nHost: localhost\r\n\r\n", 20000);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(next.body, "xxx");
  EXPECT_LT(waited, std::chrono::seconds(15));
  // The cut connection is reset, whatever the reader has not taken yet.
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
  stop = true;
  reader.join();
  close(slow);
  EXPECT_LT(received.load(), kBigReply);
}

// Stop cuts the connection being served instead of waiting out its client.
TEST(HttpServerTest, StopDoesNotWaitForTheClientBeingServed) {
  RecordingHandler handler;
  HttpServer::Settings settings;
  settings.request_wait_seconds = 600;
  settings.request_deadline_seconds = 600;
  HttpServer server(settings);
  server.Start("", FreeTcpPort(), handler.AsHandler());
  const size_t descriptors = OpenDescriptorCount();
  const int fd = testing_support::ConnectToLoopback(server.GetPort());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing_support::SendAll(fd, "GET /half HTTP/1.1\r\nHost: loc"));
  // The server runs in this process: its end of the connection appears
  // among the open descriptors once it was accepted.
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == descriptors + 2; }));
  const auto start = std::chrono::steady_clock::now();
  server.Stop();
  // Without the cut, the client would hold it for ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  bool closed = false;
  testing_support::ReadUntilClosed(fd, 30000, &closed);
  EXPECT_TRUE(closed);
  close(fd);
  EXPECT_TRUE(handler.paths().empty());
}

TEST(HttpServerTest, ClientThatLeavesBeforeTheReplyHarmsNobody) {
  HttpServer server;
  server.Start("", FreeTcpPort(), [](const std::string& path, std::string* content_type) {
    return std::string(path == "/big" ? 8 * 1024 * 1024 : 3, 'x');
  });
  for (int i = 0; i < 3; ++i) {
    const int fd = testing_support::ConnectToLoopback(server.GetPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing_support::SendAll(fd, "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    close(fd);
  }
  EXPECT_EQ(HttpGet(server.GetPort(), "/small").body, "xxx");
}

TEST(HttpServerTest, AutomaticSelectionSkipsPortsThatAnswer) {
  PortHolder taken1(true), taken2(true);
  const int free_port = FreeTcpPort();
  RecordingHandler handler;
  HttpServer server(Candidates({taken1.port(), taken2.port(), free_port}));
  ScopedLogCapture capture;
  server.Start("", 0, handler.AsHandler());
  EXPECT_TRUE(server.IsStarted());
  EXPECT_EQ(server.GetPort(), free_port);
  EXPECT_EQ(server.GetBindAddress(), "::0");
  EXPECT_TRUE(capture.Contains("HTTP server started on port " + std::to_string(free_port)));
  EXPECT_FALSE(capture.Contains("Trying a different port"));
  EXPECT_EQ(HttpGet(free_port, "/x").body, "<p>/x</p>");
  EXPECT_EQ(StatusUrl(), UrlOfPort(free_port));
}

TEST(HttpServerTest, AutomaticSelectionMovesOnWhenABindFails) {
  // Bound but not listening: nothing answers there, yet it cannot be bound.
  PortHolder bound(false);
  const int free_port = FreeTcpPort();
  RecordingHandler handler;
  HttpServer server(Candidates({bound.port(), free_port}));
  ScopedLogCapture capture;
  server.Start("", 0, handler.AsHandler());
  EXPECT_EQ(server.GetPort(), free_port);
  EXPECT_TRUE(capture.Contains("HTTP server start failed on port " + std::to_string(bound.port()) +
                               ": Address already in use. Trying a different port"));
}

TEST(HttpServerTest, AutomaticSelectionGivesUpAfterTheLastCandidate) {
  PortHolder taken(true);
  PortHolder bound(false);
  RecordingHandler handler;
  HttpServer server(Candidates({taken.port(), bound.port()}));
  ScopedLogCapture capture;
  server.Start("", 0, handler.AsHandler());
  EXPECT_FALSE(server.IsStarted());
  EXPECT_EQ(server.GetPort(), bound.port());
  EXPECT_TRUE(capture.Contains("Could not start HTTP server."));
  // The URL names the last attempt.
  EXPECT_EQ(StatusUrl(), UrlOfPort(bound.port()));
  server.Stop();
}

TEST(HttpServerTest, ConfiguredPortProblemsAreReportedToTheCaller) {
  PortHolder taken(true);
  PortHolder bound(false);
  RecordingHandler handler;
  struct Case {
    std::string address;
    int port;
    std::string message;
  };
  const Case cases[] = {
      {"", taken.port(), "Port " + std::to_string(taken.port()) + " already in use."},
      {"", bound.port(),
       "HTTP server start failed on port " + std::to_string(bound.port()) +
           ": Address already in use"},
      {"not an address", FreeTcpPort(), "HTTP server start failed on port "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    HttpServer server;
    try {
      server.Start(c.address, c.port, handler.AsHandler());
      ADD_FAILURE() << "Start did not throw";
    } catch (const VelmoraException& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message));
    }
    EXPECT_FALSE(server.IsStarted());
  }
  EXPECT_TRUE(handler.paths().empty());
}

TEST(HttpServerTest, MissingIpv6FallsBackToIpv4OnlyWithoutConfiguredAddress) {
  HttpServer::Settings settings = Candidates({FreeTcpPort()});
  settings.unsupported_family_for_testing = AF_INET6;
  RecordingHandler handler;
  {
    HttpServer server(settings);
    server.Start("", FreeTcpPort(), handler.AsHandler());
    EXPECT_EQ(server.GetBindAddress(), "0.0.0.0");
    EXPECT_EQ(HttpGet(server.GetPort(), "/v4").body, "<p>/v4</p>");
  }
  {
    HttpServer server(settings);
    server.Start("", 0, handler.AsHandler());
    EXPECT_EQ(server.GetBindAddress(), "0.0.0.0");
    EXPECT_TRUE(server.IsStarted());
  }
  {
    HttpServer server(settings);
    EXPECT_THROW(server.Start("::0", FreeTcpPort(), handler.AsHandler()), VelmoraException);
    EXPECT_EQ(server.GetBindAddress(), "::0");
  }
}

// A listener that never accepts (its process stopped, its backlog full)
// holds its port: the probe says so at once instead of waiting out the
// connect's retries, which held every start behind it for minutes.
TEST(HttpServerTest, APortWhoseListenerNeverAnswersIsInUse) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length), 0);
  // One connection the kernel completed and nobody accepts fills the queue.
  const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(waiting, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(HttpServer::IsPortInUse(ntohs(address.sin_port)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  close(waiting);
  close(listener);
}

TEST(HttpServerTest, StopClosesAndKeepsWhatWasLearned) {
  RecordingHandler handler;
  HttpServer server;
  server.Stop();  // nothing to stop yet
  const int port = FreeTcpPort();
  server.Start("127.0.0.1", port, handler.AsHandler());
  server.Stop();
  EXPECT_TRUE(server.IsStarted());
  EXPECT_EQ(server.GetPort(), port);
  EXPECT_EQ(server.GetBindAddress(), "127.0.0.1");
  EXPECT_FALSE(HttpServer::IsPortInUse(port));
  server.Stop();

  // A new start serves with the new handler.
  RecordingHandler second;
  server.Start("", FreeTcpPort(), second.AsHandler());
  EXPECT_EQ(HttpGet(server.GetPort(), "/again").body, "<p>/again</p>");
  EXPECT_TRUE(handler.paths().empty());
  EXPECT_EQ(second.paths(), std::vector<std::string>{"/again"});
}

}  // namespace
}  // namespace velmora
