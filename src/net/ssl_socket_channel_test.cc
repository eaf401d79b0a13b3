// The TLS socket channel against the test cluster's TLS server in each
// security mode: what the handshake settles, where the data travels (inside
// TLS or on the bare socket), the connection gauges, and the failures that
// must end a connect with an error rather than the process.

#include "net/ssl_socket_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "metrics/counter_metrics.h"
#include "net/asio_service.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "net/tls_test_support.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/tls_material.h"
#include "tests/support/metric_lookup.h"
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
