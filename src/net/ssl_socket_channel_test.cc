// The TLS socket channel against the test cluster's TLS server in each
// security mode: what the handshake settles, where the data travels (inside
// TLS or on the bare socket), the connection gauges, and the failures that
// must end a connect with an error rather than the process.  Against a TLS
// peer of the library's own on a blocking socket: each suite's data path
// with a synchronous write racing the reading chain, peers that send a byte
// at a time or a megabyte at a time, closes while operations are pending,
// and the kernel's sealing or its silent fallback.

#include "net/ssl_socket_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "metrics/counter_metrics.h"
#include "net/asio_service.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "net/tls_kernel_offload.h"
#include "net/tls_test_support.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/tls_material.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/pipe_signal.h"
#include "tests/support/wait_until.h"

namespace velmora::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

int64_t Gauge(const char* name) { return MetricByName<GaugeMetric>(name)->Value(); }
int64_t Plaintext() { return Gauge("/rpc_client/connections_plaintext"); }
int64_t Encrypted() { return Gauge("/rpc_client/connections_encrypted"); }

std::error_code ConnectAndWait(AbstractSocketChannel& channel,
                               const AbstractSocketChannel::Endpoint& endpoint) {
  std::promise<std::error_code> done;
  channel.async_connect(endpoint, [&](const std::error_code& error) { done.set_value(error); });
  auto future = done.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

AbstractSocketChannel::Endpoint EndpointOf(const testcluster::RpcServer& server) {
  return {asio::ip::make_address(server.endpoint().address), server.endpoint().port};
}

testcluster::TlsServerConfig ServerTls(testcluster::SecurityMode mode) {
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  return {.mode = mode,
          .certificate_pem = material.server_certificate_pem,
          .private_key_pem = material.server_key_pem,
          .ca_pem = material.ca_certificate_pem};
}

tls_testing::TlsSources ClientTls(bool negotiate) {
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  return {.ca = material.ca_certificate_pem,
          .cert = material.client_certificate_pem,
          .key = material.client_key_pem,
          .negotiate = negotiate};
}

TEST(SslSocketChannelTest, EachSecurityModeCarriesTheRecordsWhereTheServerExpectsThem) {
  struct Case {
    const char* what;
    testcluster::SecurityMode server_mode;
    bool negotiate;
    bool traffic_encryption;
    SecurityMode mode;
    bool data_encryption;
    const char* cipher;
  };
  const Case cases[] = {
      {"authenticate", testcluster::SecurityMode::kAuthenticate, false, false,
       SecurityMode::kAuthenticate, false, "TLS_AES_256_GCM_SHA384 (TLSv1.3)"},
      {"negotiate, plaintext target", testcluster::SecurityMode::kNegotiate, true, false,
       SecurityMode::kNegotiate, false, "NULL-SHA256 (TLSv1.2)"},
      {"negotiate, encrypted target", testcluster::SecurityMode::kNegotiate, true, true,
       SecurityMode::kNegotiate, true, "TLS_AES_256_GCM_SHA384 (TLSv1.3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testcluster::RpcServer server({.tls = ServerTls(c.server_mode)});
    server.SetKeepAlivePeriod(std::chrono::milliseconds(5));
    AsioService service(tls_testing::MakeSslOptions(ClientTls(c.negotiate)), 2);
    const int64_t plaintext = Plaintext(), encrypted = Encrypted();

    auto channel = service.CreateChannel(c.traffic_encryption);
    ASSERT_NE(dynamic_cast<SSLSocketChannel*>(channel.get()), nullptr);
    channel->set_peer_name(server.endpoint().address);
    const std::error_code error = ConnectAndWait(*channel, EndpointOf(server));
    ASSERT_FALSE(error) << GetSslErrorText(error);

    const ChannelSecurityInformation security = channel->security_information().value();
    EXPECT_EQ(security.mode, c.mode);
    EXPECT_EQ(security.data_encryption, c.data_encryption);
    EXPECT_EQ(security.transport_security.cipher, c.cipher);
    EXPECT_THAT(security.transport_security.peer_cert, HasSubstr("\":SHA-256/"));
    EXPECT_EQ(Plaintext(), plaintext + (c.data_encryption ? 0 : 1));
    EXPECT_EQ(Encrypted(), encrypted + (c.data_encryption ? 1 : 0));

    // The empty record asks the server for keep-alives; both directions only
    // work when the channel and the server agree on where the data goes.
    std::error_code write_error;
    const std::string empty_record(12, '\0');
    EXPECT_EQ(channel->write({asio::buffer(empty_record)}, write_error), 12u);
    ASSERT_FALSE(write_error);
    std::string keep_alive(12, 'x');
    std::error_code read_error;
    EXPECT_EQ(channel->read(asio::buffer(keep_alive), read_error), 12u);
    EXPECT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(keep_alive, empty_record);
    EXPECT_EQ(server.empty_records_received(), 1u);
    const testcluster::ConnectionInfo seen = server.connections().at(0);
    EXPECT_EQ(seen.data_encrypted, c.data_encryption);
    EXPECT_EQ(seen.local.port, channel->remote_port().value());

    channel->close();
    channel->close();
    EXPECT_EQ(Plaintext(), plaintext);
    EXPECT_EQ(Encrypted(), encrypted);
  }
}

TEST(SslSocketChannelTest, AConnectionThatMustEncryptRefusesAnIntegrityOnlySuite) {
  // Cipher lists (tunables) that let the null suite into the encrypted list.
  tls_testing::ScopedTunable no_tls13("rpc.tls.cipher_suites_tls13", "");
  tls_testing::ScopedTunable null_suite("rpc.tls.cipher_suites", "NULL-SHA256");
  testcluster::TlsServerConfig tls = ServerTls(testcluster::SecurityMode::kNegotiate);
  tls.cipher_list = "NULL-SHA256:@SECLEVEL=0";
  tls.allow_tls13 = false;
  testcluster::RpcServer server({.tls = tls});
  AsioService service(tls_testing::MakeSslOptions(ClientTls(true)), 1);
  const int64_t plaintext = Plaintext(), encrypted = Encrypted();

  auto channel = service.CreateChannel(true);
  const std::error_code error = ConnectAndWait(*channel, EndpointOf(server));
  ASSERT_TRUE(error);
  EXPECT_EQ(&error.category(), &asio::error::get_ssl_category());
  EXPECT_EQ(Plaintext(), plaintext);
  EXPECT_EQ(Encrypted(), encrypted);
  // Nothing can be sent on it any more.
  std::error_code write_error;
  channel->write({asio::buffer(std::string(12, '\0'))}, write_error);
  EXPECT_TRUE(write_error);
  channel->close();
}

TEST(SslSocketChannelTest, UnusableCertificateMaterialFailsTheConnectNotTheProcess) {
  testcluster::RpcServer server({.tls = ServerTls(testcluster::SecurityMode::kNegotiate)});
  struct Case {
    const char* what;
    tls_testing::TlsSources sources;
  };
  tls_testing::TlsSources missing_file = ClientTls(true);
  // Files are read when all three are configured.
  missing_file.ca_file = tls_testing::WriteScratchFile("ca.pem", missing_file.ca);
  missing_file.ca.clear();
  missing_file.cert.clear();
  missing_file.key.clear();
  missing_file.cert_file = "/nonexistent/client.pem";
  missing_file.key_file = "/nonexistent/client-key.pem";
  tls_testing::TlsSources broken_file = missing_file;
  broken_file.cert_file = tls_testing::WriteScratchFile("broken.pem", "not a certificate");
  broken_file.key_file = broken_file.cert_file;
  for (const auto& [what, sources] : {Case{"missing file", missing_file},
                                      Case{"broken file", broken_file}}) {
    SCOPED_TRACE(what);
    AsioService service(tls_testing::MakeSslOptions(sources), 1);
    auto channel = service.CreateChannel(false);
    const std::error_code error = ConnectAndWait(*channel, EndpointOf(server));
    ASSERT_TRUE(error);
    EXPECT_EQ(&error.category(), &asio::error::get_ssl_category());
    channel->close();
  }
  EXPECT_TRUE(server.connections().empty());
}

TEST(SslSocketChannelTest, AnUntrustedServerFailsTheHandshake) {
  testcluster::RpcServer server({.tls = ServerTls(testcluster::SecurityMode::kNegotiate)});
  tls_testing::TlsSources sources = ClientTls(true);
  sources.ca = tls_testing::GetTestPki().other_ca.cert_pem;
  AsioService service(tls_testing::MakeSslOptions(sources), 1);
  const int64_t plaintext = Plaintext();
  auto channel = service.CreateChannel(false);
  const std::error_code error = ConnectAndWait(*channel, EndpointOf(server));
  ASSERT_TRUE(error);
  EXPECT_THAT(GetSslErrorText(error), HasSubstr("certificate verify failed"));
  EXPECT_EQ(Plaintext(), plaintext);
  channel->close();
}

TEST(SslSocketChannelTest, CloseDuringTheHandshakeAbortsTheConnect) {
  // A peer that accepts but never answers the client's hello, so the
  // handshake waits in its read.  The close comes from this thread: once
  // beside the running I/O thread (ThreadSanitizer sees any access of the
  // socket object that the close does not order with the handshake's
  // handlers), and once while the channel's only I/O thread is held
  // elsewhere: the close may not wait for that thread, and the peer sees the
  // end of the connection at once.
  for (const bool hold_io_thread : {false, true}) {
    SCOPED_TRACE(hold_io_thread ? "I/O thread held" : "I/O thread running");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    AsioService service(tls_testing::MakeSslOptions(ClientTls(true)), 1);
    const int64_t plaintext = Plaintext(), encrypted = Encrypted();
    auto channel = service.CreateChannel(false);
    std::promise<std::error_code> done;
    channel->async_connect(acceptor.local_endpoint(),
                           [&](const std::error_code& error) { done.set_value(error); });
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    // The client hello arrives once the handshake runs.
    ASSERT_TRUE(WaitUntil([&] { return peer.available() > 0; }));
    std::promise<void> held;
    std::promise<void> release;
    if (hold_io_thread) {
      asio::post(service.io_context(), [&, released = release.get_future()] {
        held.set_value();
        released.wait();
      });
      held.get_future().wait();
    }
    channel->close();
    // Drains the hello; a shutdown still waiting for the I/O thread would
    // leave this read without an end (bounded by the receive time-out).
    const timeval limit{.tv_sec = 30, .tv_usec = 0};
    EXPECT_EQ(setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
    std::error_code end;
    char sink[4096];
    while (!end) peer.read_some(asio::buffer(sink), end);
    EXPECT_EQ(end, asio::error::eof);
    if (hold_io_thread) release.set_value();
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), asio::error::operation_aborted);
    EXPECT_EQ(Plaintext(), plaintext);
    EXPECT_EQ(Encrypted(), encrypted);
  }
}

// A TLS server for one connection on a loopback port: a thread of its own
// with a blocking socket and the TLS library; after the handshake it runs
// `serve` with the connection, then closes it.  The library writes with
// write(2), and a client that closed first (before the server's session
// tickets went out, say) must fail that write, not end the test process.
class SocketTlsPeer {
 public:
  using Serve = std::function<void(SSL* ssl, int fd)>;

  SocketTlsPeer(int version, const std::string& suites, Serve serve)
      : context_(tls_testing::MakeTestServerContext(version, suites)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      testing_support::ScopedPipeSignalBlock no_pipe_signal;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(context_.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        fd_.store(fd);
        serve(ssl, fd);
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~SocketTlsPeer() {
    thread_.join();
    ::close(listener_);
  }
  SocketTlsPeer(const SocketTlsPeer&) = delete;
  SocketTlsPeer& operator=(const SocketTlsPeer&) = delete;

  AbstractSocketChannel::Endpoint endpoint() const {
    return {asio::ip::make_address("127.0.0.1"), port_};
  }
  // Bytes the peer has received and not read; 0 before the handshake ended.
  int Unread() const {
    int unread = 0;
    const int fd = fd_.load();
    if (fd >= 0) ::ioctl(fd, FIONREAD, &unread);
    return unread;
  }

 private:
  tls_testing::TestSslContext context_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> fd_{-1};
  std::thread thread_;
};

// Reads until the client goes, so that the peer's close never resets data
// the client has yet to read.
void ReadUntilTheClientGoes(SSL* ssl) {
  char sink[16 * 1024];
  while (SSL_read(ssl, sink, sizeof sink) > 0) {
  }
}

void EchoUntilTheClientGoes(SSL* ssl, int /*fd*/) {
  char buffer[64 * 1024];
  while (true) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0 || SSL_write(ssl, buffer, n) != n) return;
  }
}

tls_testing::TlsSources PkiTls() {
  const tls_testing::TestPki& pki = tls_testing::GetTestPki();
  return {.ca = pki.ca.cert_pem,
          .cert = pki.client.cert_pem,
          .key = pki.client.key_pem,
          .negotiate = true};
}

SSLSocketChannel::DataPath OwnOrKernelRecords() {
  return KernelOffersTlsOffload() ? SSLSocketChannel::DataPath::kKernelSealedRecords
                                  : SSLSocketChannel::DataPath::kOwnRecords;
}

// The reading chain of a connection: each read_some re-armed from the
// handler of the one before, on the channel's I/O thread, until `expected`
// bytes or an error.
class ReadingChain {
 public:
  ReadingChain(std::shared_ptr<AbstractSocketChannel> channel, size_t expected)
      : channel_(std::move(channel)), expected_(expected), buffer_(64 * 1024) {
    Arm();
  }
  // What arrived, and how the chain ended.
  std::pair<std::string, std::error_code> Wait() {
    auto future = done_.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return {received_, error_};
  }

 private:
  void Arm() {
    channel_->async_read_some(asio::buffer(buffer_),
                              [this](const std::error_code& error, std::size_t n) {
                                received_.append(buffer_.data(), n);
                                if (error || received_.size() >= expected_) {
                                  error_ = error;
                                  done_.set_value();
                                  return;
                                }
                                Arm();
                              });
  }

  const std::shared_ptr<AbstractSocketChannel> channel_;
  const size_t expected_;
  std::vector<char> buffer_;
  std::string received_;
  std::error_code error_;
  std::promise<void> done_;
};

TEST(SslSocketChannelTest, EachSuiteTakesItsDataPathWhileAWriteRacesTheReadingChain) {
  using Path = SSLSocketChannel::DataPath;
  struct Case {
    const char* what;
    int version;
    const char* suites;
    // The client's TLS 1.2 list, where the default would not meet the
    // server's.
    const char* client_list;
    Path path;
  };
  const Case cases[] = {
      {"TLS 1.3 AES-256-GCM", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", nullptr,
       OwnOrKernelRecords()},
      {"TLS 1.3 ChaCha20-Poly1305", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", nullptr,
       OwnOrKernelRecords()},
      {"TLS 1.2 ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", nullptr,
       OwnOrKernelRecords()},
      {"TLS 1.2 AES-128-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256",
       "ECDHE-RSA-AES128-GCM-SHA256", OwnOrKernelRecords()},
      {"TLS 1.2 AES-128-CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES128-SHA256",
       Path::kLibraryRecords},
  };
  const std::string sent = testcluster::PatternData(3 * 1024 * 1024 + 17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<tls_testing::ScopedTunable> list;
    if (c.client_list != nullptr) list.emplace("rpc.tls.cipher_suites", c.client_list);
    SocketTlsPeer peer(c.version, c.suites, EchoUntilTheClientGoes);
    AsioService service(tls_testing::MakeSslOptions(PkiTls()), 1);
    std::shared_ptr<AbstractSocketChannel> channel = service.CreateChannel(true);
    ASSERT_FALSE(ConnectAndWait(*channel, peer.endpoint()));
    EXPECT_EQ(dynamic_cast<SSLSocketChannel&>(*channel).data_path(), c.path);
    EXPECT_TRUE(channel->security_information().value().data_encryption);
    // The echo comes back through the reading chain on the I/O thread
    // while this thread is still writing: several batches, then a few
    // bytes.
    ReadingChain chain(channel, sent.size());
    std::error_code error;
    EXPECT_EQ(channel->write({asio::buffer(sent.data(), sent.size() - 17)}, error),
              sent.size() - 17);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(channel->write({asio::buffer(sent.data() + sent.size() - 17, 10),
                              asio::buffer(sent.data() + sent.size() - 7, 7)},
                             error),
              17u);
    const auto [received, read_error] = chain.Wait();
    EXPECT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    channel->close();
  }
}

TEST(SslSocketChannelTest, PeersThatSendAByteAtATimeOrAMegabyteAtATime) {
  struct Peer {
    const char* what;
    size_t size;
    void (*serve)(SSL* ssl, int fd, const std::string& text);
  };
  const Peer peers[] = {
      {"one byte per system call", 3000,
       [](SSL* ssl, int fd, const std::string& text) {
         // Records made into memory, then trickled onto the socket.
         BIO* records = BIO_new(BIO_s_mem());
         SSL_set0_wbio(ssl, records);
         SSL_write(ssl, text.data(), static_cast<int>(text.size()));
         char byte = 0;
         while (BIO_read(records, &byte, 1) == 1) ASSERT_EQ(::send(fd, &byte, 1, 0), 1);
         ReadUntilTheClientGoes(ssl);
       }},
      {"one byte per record", 2000,
       [](SSL* ssl, int, const std::string& text) {
         for (const char byte : text) ASSERT_EQ(SSL_write(ssl, &byte, 1), 1);
         ReadUntilTheClientGoes(ssl);
       }},
      {"a megabyte per write", 2 << 20,
       [](SSL* ssl, int, const std::string& text) {
         for (size_t offset = 0; offset < text.size(); offset += 1 << 20) {
           ASSERT_EQ(SSL_write(ssl, text.data() + offset, 1 << 20), 1 << 20);
         }
         ReadUntilTheClientGoes(ssl);
       }},
  };
  for (const Peer& p : peers) {
    for (const bool synchronous : {true, false}) {
      SCOPED_TRACE(std::string(p.what) + (synchronous ? ", read" : ", reading chain"));
      const std::string text = testcluster::PatternData(p.size);
      SocketTlsPeer peer(TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256",
                         [&](SSL* ssl, int fd) { p.serve(ssl, fd, text); });
      AsioService service(tls_testing::MakeSslOptions(PkiTls()), 1);
      std::shared_ptr<AbstractSocketChannel> channel = service.CreateChannel(true);
      ASSERT_FALSE(ConnectAndWait(*channel, peer.endpoint()));
      std::string received;
      if (synchronous) {
        // Buffers that cut the records anywhere.
        received.assign(text.size(), '\0');
        const AbstractSocketChannel::MutableBuffers buffers = {
            asio::buffer(received.data(), 3), asio::buffer(received.data() + 3, 16385),
            asio::buffer(received.data() + 16388, text.size() - 16388)};
        std::error_code error;
        EXPECT_EQ(channel->read(buffers, error), text.size());
        EXPECT_FALSE(error) << error.message();
      } else {
        ReadingChain chain(channel, text.size());
        std::error_code error;
        std::tie(received, error) = chain.Wait();
        EXPECT_FALSE(error) << error.message();
      }
      EXPECT_TRUE(received == text);
      channel->close();
    }
  }
}

// The system call the thread `tid` of this process waits in, by number.
long WaitingSystemCall(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  file >> number;
  return number;
}

TEST(SslSocketChannelTest, ACloseEndsWhateverIsPending) {
  // A peer that reads nothing until the test is done: writes fill the
  // socket and stay pending, reads find nothing.
  struct Pending {
    const char* what;
    // Starts the operation, on a thread of its own (returned) or
    // asynchronously; its result arrives through the promise.
    std::thread (*start)(std::shared_ptr<AbstractSocketChannel> channel, const std::string* data,
                         std::promise<std::error_code>* result, std::atomic<pid_t>* thread);
    bool write;
  };
  const Pending pendings[] = {
      {"a synchronous write of many batches",
       [](std::shared_ptr<AbstractSocketChannel> channel, const std::string* data,
          std::promise<std::error_code>* result, std::atomic<pid_t>* thread) {
         return std::thread([=] {
           thread->store(::gettid());
           std::error_code error;
           EXPECT_LT(channel->write({asio::buffer(*data)}, error), data->size());
           result->set_value(error);
         });
       },
       true},
      {"an asynchronous write",
       [](std::shared_ptr<AbstractSocketChannel> channel, const std::string* data,
          std::promise<std::error_code>* result, std::atomic<pid_t>*) {
         channel->async_write(
             {asio::buffer(*data)},
             [result, size = data->size()](const std::error_code& error, std::size_t n) {
               EXPECT_LT(n, size);
               result->set_value(error);
             });
         return std::thread();
       },
       true},
      {"a synchronous read",
       [](std::shared_ptr<AbstractSocketChannel> channel, const std::string*,
          std::promise<std::error_code>* result, std::atomic<pid_t>* thread) {
         return std::thread([=] {
           thread->store(::gettid());
           char byte = 0;
           std::error_code error;
           EXPECT_EQ(channel->read(asio::buffer(&byte, 1), error), 0u);
           result->set_value(error);
         });
       },
       false},
  };
  const std::string data = testcluster::PatternData(64 << 20);
  for (const Pending& pending : pendings) {
    SCOPED_TRACE(pending.what);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    SocketTlsPeer peer(TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", [released](SSL* ssl, int) {
      released.wait();
      ReadUntilTheClientGoes(ssl);
    });
    AsioService service(tls_testing::MakeSslOptions(PkiTls()), 1);
    const int64_t encrypted = Encrypted();
    std::shared_ptr<AbstractSocketChannel> channel = service.CreateChannel(true);
    ASSERT_FALSE(ConnectAndWait(*channel, peer.endpoint()));
    std::promise<std::error_code> result;
    std::atomic<pid_t> thread{0};
    std::thread started = pending.start(channel, &data, &result, &thread);
    // Under way: the write's bytes arrive at the peer (far from all of
    // them: its socket holds a small part); the reading thread waits in
    // poll.
    if (pending.write) {
      ASSERT_TRUE(WaitUntil([&] { return peer.Unread() >= 16 * 1024; }));
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        const pid_t tid = thread.load();
        return tid != 0 && WaitingSystemCall(tid) == SYS_poll;
      }));
    }
    channel->close();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), asio::error::operation_aborted);
    if (started.joinable()) started.join();
    EXPECT_EQ(Encrypted(), encrypted);
    EXPECT_EQ(channel->native_handle_string().value(), "-1");
    release.set_value();
  }
}

TEST(SslSocketChannelTest, WithoutKernelSealingTheChannelSealsSilently) {
  // Also when the kernel is asked regardless of its list: one that cannot
  // take the keys leaves the socket as it was.
  for (const std::optional<bool> offered : {std::optional<bool>(), std::optional<bool>(true)}) {
    SCOPED_TRACE(offered.has_value() ? "asked regardless" : "as the kernel lists");
    const SSLSocketChannel::DataPath expected = OwnOrKernelRecords();
    SetKernelTlsOffloadForTesting(offered);
    SocketTlsPeer peer(TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", EchoUntilTheClientGoes);
    AsioService service(tls_testing::MakeSslOptions(PkiTls()), 1);
    std::shared_ptr<AbstractSocketChannel> channel = service.CreateChannel(true);
    ASSERT_FALSE(ConnectAndWait(*channel, peer.endpoint()));
    SetKernelTlsOffloadForTesting(std::nullopt);
    EXPECT_EQ(dynamic_cast<SSLSocketChannel&>(*channel).data_path(), expected);
    const std::string text = testcluster::PatternData(100000);
    std::error_code error;
    EXPECT_EQ(channel->write({asio::buffer(text)}, error), text.size());
    std::string echoed(text.size(), '\0');
    EXPECT_EQ(channel->read(asio::buffer(echoed), error), text.size());
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(echoed == text);
    channel->close();
  }
}

// A peer that reset the connection, on each data path: the channel's
// writes fail with an error and none raises SIGPIPE (each write after the
// reset meets EPIPE, which only MSG_NOSIGNAL keeps from raising it).
TEST(SslSocketChannelTest, WritesToAPeerThatResetTheConnectionFailWithoutAPipeSignal) {
  struct Case {
    const char* what;
    int version;
    const char* suites;
    const char* client_list;
    // Whether the kernel may seal (where it offers to).
    bool kernel;
  };
  const Case cases[] = {
      {"own or kernel records", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", nullptr, true},
      {"own records", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", nullptr, false},
      {"the library's records", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES128-SHA256",
       false},
  };
  testing_support::ScopedPipeSignalCount pipe_signals;
  ASSERT_TRUE(pipe_signals.installed());
  const std::string data(64 * 1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int raised = pipe_signals.raised();
    std::optional<tls_testing::ScopedTunable> list;
    if (c.client_list != nullptr) list.emplace("rpc.tls.cipher_suites", c.client_list);
    std::promise<void> reset;
    std::shared_future<void> resetting = reset.get_future().share();
    // The peer's close after `serve` resets the connection (no lingering).
    SocketTlsPeer peer(c.version, c.suites, [resetting](SSL*, int fd) {
      resetting.wait();
      const linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    });
    AsioService service(tls_testing::MakeSslOptions(PkiTls()), 1);
    if (!c.kernel) SetKernelTlsOffloadForTesting(false);
    std::shared_ptr<AbstractSocketChannel> channel = service.CreateChannel(true);
    const std::error_code connected = ConnectAndWait(*channel, peer.endpoint());
    SetKernelTlsOffloadForTesting(std::nullopt);
    ASSERT_FALSE(connected) << connected.message();
    reset.set_value();
    std::error_code error;
    for (int i = 0; i < 1000 && !error; ++i) channel->write({asio::buffer(data)}, error);
    ASSERT_TRUE(error);
    channel->write({asio::buffer(data)}, error);
    EXPECT_TRUE(error);
    std::promise<std::error_code> written;
    channel->async_write({asio::buffer(data)},
                         [&](const std::error_code& failed, std::size_t) { written.set_value(failed); });
    auto future = written.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_EQ(pipe_signals.raised(), raised);
    channel->close();
  }
}

using SslSocketChannelDeathTest = ::testing::Test;

TEST(SslSocketChannelDeathTest, AClosedChannelIsNeverConnectedAgain) {
  AsioService service(tls_testing::MakeSslOptions(ClientTls(true)), 1);
  auto channel = service.CreateChannel(false);
  channel->close();
  EXPECT_DEATH(channel->async_connect({asio::ip::make_address("127.0.0.1"), 1},
                                      [](const std::error_code&) {}),
               "connection_closed_");
}

}  // namespace
}  // namespace velmora::rpc
