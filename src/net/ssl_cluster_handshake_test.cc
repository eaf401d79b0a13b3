// Client contexts against the test cluster's TLS server: the suite each
// security mode settles on, as both sides see it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <string>

#include "net/ssl_context.h"
#include "net/ssl_helper.h"
#include "net/tls_test_support.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/tls_material.h"
#include "tests/support/wait_until.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;

// Runs each case through a real handshake over TCP with a server and client context of its own,
// then compares the suite the client negotiated with what the server recorded for the same
// connection.
TEST(TlsClusterHandshakeTest, SecurityModesAgainstTheClusterServer) {
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  struct Case {
    const char* what;
    testcluster::SecurityMode server_mode;
    bool negotiate;
    bool force;
    // Expected on the client: whether the negotiated suite encrypts.
    bool encrypting;
    // Expected in the server's record of the connection. It is separate from `encrypting` because
    // the two differ in authenticate mode.
    bool server_data_encrypted;
  };
  // CreateContext offers the integrity-only suites just when `negotiate` is set and nothing forces
  // encryption, which is the first row. Forcing switches the second row to the encrypting lists,
  // and the third gets them because it does not negotiate.
  const Case cases[] = {
      {"negotiate", testcluster::SecurityMode::kNegotiate, true, false, false, false},
      {"negotiate, forced", testcluster::SecurityMode::kNegotiate, true, true, true, true},
      {"authenticate", testcluster::SecurityMode::kAuthenticate, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testcluster::RpcServer server(testcluster::ServerOptions{
        .tls = testcluster::TlsServerConfig{.mode = c.server_mode,
                                            .certificate_pem = material.server_certificate_pem,
                                            .private_key_pem = material.server_key_pem,
                                            .ca_pem = material.ca_certificate_pem}});
    auto context = tls_testing::MakeSslOptions({.ca = material.ca_certificate_pem,
                                                .cert = material.client_certificate_pem,
                                                .key = material.client_key_pem,
                                                .negotiate = c.negotiate})
                       ->CreateContext(c.force);

    // Nothing runs this io_context: connect and handshake below are the blocking calls.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(server.endpoint().address),
                                           server.endpoint().port));
    // The stream holds only a reference to the socket, so the socket is declared first and
    // outlives it.
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, *context);
    // Has to come before the handshake, since that is when the certificate is verified. With the
    // tunable at its default it changes nothing.
    ApplyPeerNameCheck(stream.native_handle(), server.endpoint().address);
    std::error_code error;
    stream.handshake(asio::ssl::stream_base::client, error);
    // An assertion rather than an expectation, as the checks below need a negotiated suite.
    ASSERT_FALSE(error) << GetSslErrorText(error);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(stream.native_handle());
    EXPECT_EQ(IsCipherEncrypting(cipher), c.encrypting);
    // No error is expected in any row: the unforced negotiate context carries no encryption mark,
    // and the other two carry it but settle on a suite that encrypts.
    EXPECT_FALSE(CheckNegotiatedEncryption(stream.native_handle()));
    EXPECT_THAT(DescribePeerCertificate(stream.native_handle()), HasSubstr("\":SHA-256/"));

    // The server finishes its side of the handshake after the client.
    ASSERT_TRUE(WaitUntil([&] {
      const auto connections = server.connections();
      // The server is new for each case, so exactly one connection is expected. Waiting for a
      // non-empty suite as well keeps the comparison of `seen.cipher` below from reading an
      // unfinished entry.
      return connections.size() == 1 && !connections[0].cipher.empty();
    }));
    const testcluster::ConnectionInfo seen = server.connections()[0];
    EXPECT_EQ(seen.security_mode, c.server_mode);
    EXPECT_EQ(seen.data_encrypted, c.server_data_encrypted);
    // A substring match, so the server's text may hold more than the suite's name.
    EXPECT_THAT(seen.cipher, HasSubstr(SSL_CIPHER_get_name(cipher)));
    // Shows that the client's certificate reached the server, in the negotiate modes too.
    EXPECT_THAT(seen.peer_certificate_subject, HasSubstr("testcluster-client"));
  }
}

}  // namespace
}  // namespace velmora
