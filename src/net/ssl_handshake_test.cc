// Handshakes of client contexts against a TLS server on loopback: which
// suite each security mode ends up with, whether the connection encrypts,
// and who is trusted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/global_constant.h"
#include "net/ssl_context.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "net/tls_test_support.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tls_testing::GetTestPki;

using tls_testing::ScopedTunable;

struct ServerSetup {
  // Security level 0 lets the integrity-only suite stand next to the
  // encrypting ones; the client picks by what it offers.
  std::string cipher_list = "ECDHE-RSA-AES128-GCM-SHA256:NULL-SHA256:@SECLEVEL=0";
  // When false, the server stops at TLS 1.2, where the cipher list above decides. That list has no
  // say over TLS 1.3 suites.
  bool allow_tls13 = true;
  // Mutual TLS: the client must show a certificate the test CA signed.
  bool require_client_certificate = false;
};

// A TLS server on a free loopback port that takes one connection, does the
// handshake and holds the connection until the client closes it.
class OneShotTlsServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect at once, even before the thread reaches accept.
  explicit OneShotTlsServer(const ServerSetup& setup)
      : context_(asio::ssl::context::tls_server),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const tls_testing::TestPki& pki = GetTestPki();
    context_.use_certificate_chain(asio::buffer(pki.server.cert_pem));
    context_.use_private_key(asio::buffer(pki.server.key_pem), asio::ssl::context::pem);
    context_.add_certificate_authority(asio::buffer(pki.ca.cert_pem));
    SSL_CTX_set_cipher_list(context_.native_handle(), setup.cipher_list.c_str());
    if (!setup.allow_tls13) SSL_CTX_set_max_proto_version(context_.native_handle(), TLS1_2_VERSION);
    if (setup.require_client_certificate) {
      // verify_peer alone would still admit a client that shows no certificate; the second flag
      // turns its absence into a handshake failure.
      context_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    // Started last, because Serve uses the context and the acceptor from the other thread and they
    // must be fully set up by then.
    thread_ = std::thread([this] { Serve(); });
  }
  // A std::thread that is still joinable must not be destroyed. The join waits for Serve to
  // finish, so each server needs one client that connects and later closes.
  ~OneShotTlsServer() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The server side's handshake result, once the client has gone.
  std::error_code ServerResult() {
    // Joining first makes the read of server_error_ race-free. Call this after the client side has
    // closed, or the join keeps waiting.
    if (thread_.joinable()) thread_.join();
    return server_error_;
  }

 private:
  void Serve() {
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket);
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, context_);
    // The overload with an error code is used because an exception leaving the thread would end
    // the whole process.
    stream.handshake(asio::ssl::stream_base::server, server_error_);
    if (server_error_) return;
    char byte;
    std::error_code ignored;
    // The client sends nothing, so this read blocks until the client closes. It keeps the
    // connection up while the client inspects its session.
    asio::read(stream, asio::buffer(&byte, 1), ignored);
  }

  // io_ comes before acceptor_ because the acceptor is constructed on it; members are initialized
  // in this order.
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::error_code server_error_;
  std::thread thread_;
};

// After a failed handshake only `error` is filled in and the other fields keep their empty
// defaults.
struct HandshakeResult {
  std::error_code error;
  std::string cipher;
  bool encrypting = false;
  std::string peer;
  // Separate from `error`: the handshake can succeed and this check can still refuse the suite
  // that was agreed on.
  std::error_code encryption_check;
};

HandshakeResult ClientHandshake(asio::ssl::context& context, uint16_t port,
                          const std::string& host = "127.0.0.1") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, context);
  // Has to come before the handshake, since the peer certificate is verified during it.
  ApplyPeerNameCheck(stream.native_handle(), host);
  HandshakeResult result;
  stream.handshake(asio::ssl::stream_base::client, result.error);
  if (!result.error) {
    result.cipher = GetCipherDescription(stream.native_handle());
    result.encrypting = IsCipherEncrypting(SSL_get_current_cipher(stream.native_handle()));
    result.peer = DescribePeerCertificate(stream.native_handle());
    result.encryption_check = CheckNegotiatedEncryption(stream.native_handle());
  }
  // Everything of interest has been copied by now. Returning destroys the socket, which closes the
  // connection and releases the server's pending read.
  return result;
}

// An empty `ca` stands for the CA that signed the test server; passing another one produces a
// client that does not trust it. The client certificate and its key are set together or not at
// all.
std::unique_ptr<asio::ssl::context> ClientContext(bool negotiate, bool force,
                                                  bool with_client_certificate = false,
                                                  const std::string& ca = "") {
  const tls_testing::TestPki& pki = GetTestPki();
  tls_testing::TlsSources sources{.ca = ca.empty() ? pki.ca.cert_pem : ca, .negotiate = negotiate};
  if (with_client_certificate) {
    sources.cert = pki.client.cert_pem;
    sources.key = pki.client.key_pem;
  }
  return tls_testing::MakeSslOptions(sources)->CreateContext(force);
}

TEST(TlsHandshakeTest, SecurityModesSettleTheirSuites) {
  struct Case {
    const char* what;
    bool negotiate;
    bool force;
    std::string cipher;
    bool encrypting;
  };
  // The server accepts encrypting and integrity-only suites alike, so the result reflects what the
  // client offers. Plain negotiation offers NULL-SHA256 over TLS 1.2; the other two rows allow TLS
  // 1.3 and settle on its first suite.
  const Case cases[] = {
      {"negotiate", true, false, "NULL-SHA256 (TLSv1.2)", false},
      {"negotiate, forced", true, true, "TLS_AES_256_GCM_SHA384 (TLSv1.3)", true},
      {"authenticate", false, false, "TLS_AES_256_GCM_SHA384 (TLSv1.3)", true},
  };
  for (const Case& c : cases) {
    // Made anew for each row because a server handles a single connection.
    OneShotTlsServer server({});
    auto context = ClientContext(c.negotiate, c.force);
    const HandshakeResult result = ClientHandshake(*context, server.port());
    ASSERT_FALSE(result.error) << c.what << ": " << GetSslErrorText(result.error);
    EXPECT_EQ(result.cipher, c.cipher) << c.what;
    EXPECT_EQ(result.encrypting, c.encrypting) << c.what;
    // This holds for the unencrypted row too: the check objects only where the context was made to
    // require encryption.
    EXPECT_FALSE(result.encryption_check) << c.what;
    EXPECT_THAT(result.peer, StartsWith("\"CN = server\":SHA-256/")) << c.what;
  }
}

TEST(TlsHandshakeTest, ForcedEncryptionWithoutTls13UsesTheEncryptedTls12List) {
  ScopedTunable no_tls13("rpc.tls.cipher_suites_tls13", "");
  // The usual TLS 1.2 list has no suite in common with this server, whose encrypting suite is
  // ECDHE-RSA-AES128-GCM-SHA256. Naming that suite here gives the two sides one to agree on.
  ScopedTunable rsa_suite("rpc.tls.cipher_suites", "ECDHE-RSA-AES128-GCM-SHA256");
  OneShotTlsServer server({});
  auto context = ClientContext(true, true);
  const HandshakeResult result = ClientHandshake(*context, server.port());
  ASSERT_FALSE(result.error) << GetSslErrorText(result.error);
  EXPECT_EQ(result.cipher, "ECDHE-RSA-AES128-GCM-SHA256 (TLSv1.2)");
  EXPECT_FALSE(result.encryption_check);
}

TEST(TlsHandshakeTest, ConnectionThatMustEncryptRefusesAnIntegrityOnlySuite) {
  // An encrypted cipher list that (by a setting) lets the null suite in.
  ScopedTunable no_tls13("rpc.tls.cipher_suites_tls13", "");
  ScopedTunable null_suite("rpc.tls.cipher_suites", "NULL-SHA256");
  OneShotTlsServer server({.cipher_list = "NULL-SHA256:@SECLEVEL=0", .allow_tls13 = false});
  auto context = ClientContext(true, true);
  const HandshakeResult result = ClientHandshake(*context, server.port());
  // The handshake itself succeeds with the null suite. The refusal comes from the separate check
  // on the negotiated suite.
  ASSERT_FALSE(result.error) << GetSslErrorText(result.error);
  EXPECT_EQ(result.cipher, "NULL-SHA256 (TLSv1.2)");
  EXPECT_TRUE(result.encryption_check);
  // Error texts start with "(library,reason)", and 20 is OpenSSL's number for its SSL library.
  EXPECT_THAT(GetSslErrorText(result.encryption_check), StartsWith("(20,"));
}

TEST(TlsHandshakeTest, OnlyTrustedServersAreAccepted) {
  OneShotTlsServer server({});
  // Trusts a CA that did not sign the server's certificate.
  auto context = ClientContext(true, false, false, GetTestPki().other_ca.cert_pem);
  const HandshakeResult result = ClientHandshake(*context, server.port());
  ASSERT_TRUE(result.error);
  // Reason 134 in library 20 is OpenSSL's "certificate verify failed".
  EXPECT_THAT(GetSslErrorText(result.error), StartsWith("(20,134) "));
}

TEST(TlsHandshakeTest, MutualTlsNeedsTheClientCertificate) {
  {
    OneShotTlsServer server({.require_client_certificate = true});
    auto context = ClientContext(true, false, true);
    EXPECT_FALSE(ClientHandshake(*context, server.port()).error);
    EXPECT_FALSE(server.ServerResult());
  }
  {
    OneShotTlsServer server({.require_client_certificate = true});
    auto context = ClientContext(true, false, false);
    // The client's own result is ignored, because the server decides whether a missing certificate
    // is acceptable.
    ClientHandshake(*context, server.port());
    EXPECT_TRUE(server.ServerResult());
  }
}

TEST(TlsHandshakeTest, PeerNameIsCheckedOnlyWhenAskedFor) {
  struct Case {
    const char* check;
    const char* host;
    bool accepted;
  };
  // With the check off, a foreign name passes because the CA is trusted. With it on, a wrong DNS
  // name and a wrong address are both refused, while the name and the address the server's
  // certificate is expected to cover pass.
  const Case cases[] = {
      {"false", "other.example.test", true},  // the default: trust the CA, not the name
      {"true", "other.example.test", false},
      {"true", "10.0.0.1", false},
      {"true", "localhost", true},
      {"true", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    ScopedTunable check("rpc.tls.verify_peer_name", c.check);
    OneShotTlsServer server({});
    auto context = ClientContext(true, false);
    const HandshakeResult result = ClientHandshake(*context, server.port(), c.host);
    EXPECT_EQ(!result.error, c.accepted) << c.check << " " << c.host;
  }
}

}  // namespace
}  // namespace velmora
