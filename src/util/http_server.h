#pragma once

// The embedded web server of the status pages.  It listens on one TCP port,
// answers every GET request by calling one handler with the request path
// (without query string, not percent-decoded) and sends the handler's text as
// an HTTP/1.1 reply: 200 with the content type the handler chose, 404 for an
// empty text, 500 (logged) when the handler throws.
//
// One worker thread, "httprunner", runs the whole server: accepting, reading,
// the handler and writing, one request at a time.  Each connection carries
// one request and is closed after the reply.  The request must arrive whole
// within a deadline and stay within a bounded head size, and the reply must
// be taken whole within a deadline of its own, so neither a silent or
// trickling client, one that sends an endless head, nor one that reads the
// reply a little at a time can keep the others waiting for long or grow the
// process.
//
// Thread safety: Start and Stop are called by the owner, one at a time;
// the getters may run on any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class HttpServer {
 public:
  // (request path, content type to set) -> reply text.
  using Handler = std::function<std::string(const std::string& path, std::string* content_type)>;

  struct Settings {
    // The ports tried, in order, when Start is given no port; asked once per
    // Start.  Default: 55000 to 55099, then five random ports from 1024 up.
    std::function<std::vector<int>()> port_candidates;
    // How long a new connection may stay silent before its request starts,
    // by when (from its acceptance) the whole request must have arrived, and
    // by when (from its first byte) the whole reply must have been taken.
    int request_wait_seconds = 2;
    int request_deadline_seconds = 5;
    int reply_deadline_seconds = 10;
    // The largest request head (request line and header lines) and body
    // read; a larger one closes the connection (GET requests have no body).
    size_t max_head_bytes = 32 * 1024;
    size_t max_head_lines = 100;
    size_t max_body_bytes = 64 * 1024;
    // Address family that binding treats as missing from the host
    // (EAFNOSUPPORT), so tests can take the IPv4 fallback path; AF_UNSPEC for
    // none.
    int unsupported_family_for_testing = 0;
  };

  // Used when no bind address is configured, and when that address family
  // is missing on the host.
  static constexpr const char* kDefaultBindAddress = "::0";
  static constexpr const char* kFallbackBindAddress = "0.0.0.0";

  // 55000 .. 55099, then five pseudo-random ports from 1024 to 65535.
  static std::vector<int> DefaultPortCandidates();

  HttpServer();
  explicit HttpServer(Settings settings);
  // Stops the server.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving and returns once the server listens, or once automatic
  // port selection gave up (logged; IsStarted stays false).  `port` > 0 is
  // used as it is; otherwise the candidates are tried.  An empty address
  // means kDefaultBindAddress.  Throws VelmoraException "Port <port> already
  // in use." when a configured port answers on 127.0.0.1, and
  // VelmoraException "HTTP server start failed on port <port>: <reason>" when
  // it cannot be bound.  Must not be called while a server runs.
  void Start(const std::string& bind_address, int port, Handler handler);

  // Closes the listening socket and the connection being served, waits for
  // the worker and drops the server.  Does nothing without a server.
  void Stop();

  // The port and address of the latest attempt to listen (0 and "" before).
  int GetPort() const;
  std::string GetBindAddress() const;
  // Whether a server ever came up; stays true after Stop.
  bool IsStarted() const;

  // Whether something accepts TCP connections on 127.0.0.1 at `port`, or
  // listens there without answering within half a second.
  static bool IsPortInUse(int port);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
