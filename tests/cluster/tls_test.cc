/*
 * Connects a RawClient to an RpcServer in the same process and checks which TLS handshakes succeed
 * and how the RPC bytes travel afterwards. TlsServer and TlsClient build the two configurations
 * from one shared set of certificates, so by default each side trusts the other, and a test alters
 * just the part it is about. Once Handshake returns an empty text, UseTlsForData tells the client
 * whether records go through TLS or bare, and ExpectEcho then proves the choice with a real call.
 * Calls need an EchoService on the server; the refusal cases end at the handshake and do without
 * one.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_records.h"
#include "tests/cluster/wire.h"
#include "tests/cluster/tls_material.h"
#include "tests/support/wait_until.h"

namespace velmora::testcluster {
namespace {

constexpr char kEncryptingSuite[] = "ECDHE-RSA-AES128-GCM-SHA256";
// A suite that authenticates records but encrypts nothing. OpenSSL refuses such suites at its
// higher security levels, hence the level 0 in the string.
constexpr char kNullSuite[] = "NULL-SHA256:@SECLEVEL=0";

ServerOptions TlsServer(SecurityMode mode, bool require_client_certificate = true) {
  const TlsMaterial& material = SharedTlsMaterial();
  return ServerOptions{.tls = TlsServerConfig{
                           .mode = mode,
                           .certificate_pem = material.server_certificate_pem,
                           .private_key_pem = material.server_key_pem,
                           .ca_pem = material.ca_certificate_pem,
                           .require_client_certificate = require_client_certificate,
                       }};
}

// TLS 1.3 stays off unless asked for, since the cipher suites named above belong to TLS 1.2.
ClientTlsConfig TlsClient(const std::string& ciphers, bool allow_tls13 = false) {
  const TlsMaterial& material = SharedTlsMaterial();
  return ClientTlsConfig{.certificate_pem = material.client_certificate_pem,
                         .private_key_pem = material.client_key_pem,
                         .ca_pem = material.ca_certificate_pem,
                         .cipher_list = ciphers,
                         .allow_tls13 = allow_tls13};
}

// An ASSERT in here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// the test as well.
void ExpectEcho(RawClient& client, uint32_t call_id) {
  client.Send(EchoRecord(call_id, "secure?", "data"));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.header.call_id(), call_id);
  EXPECT_EQ(response.data, "data");
}

// Every mode the client has, each with the way the RPC bytes travel after
// the handshake.  The modes that go on without TLS read a bare record right
// after the handshake: a byte of TLS left on the wire (a session ticket, a
// buffered record) would break it.
TEST(TestClusterTlsTest, EveryClientModeCompletesAndCarriesRecords) {
  struct Case {
    std::string name;
    SecurityMode mode;
    std::string client_ciphers;
    bool client_tls13;
    // True only where the mode is negotiate and the suite encrypts: the null suite goes on without
    // TLS, and so does authenticate, even with an encrypting suite.
    bool data_through_tls;
  };
  const Case cases[] = {
      {"negotiate, encrypting suite", SecurityMode::kNegotiate, kEncryptingSuite, false, true},
      {"negotiate, TLS 1.3", SecurityMode::kNegotiate, kEncryptingSuite, true, true},
      {"negotiate, null suite", SecurityMode::kNegotiate, kNullSuite, false, false},
      {"authenticate, TLS 1.2", SecurityMode::kAuthenticate, kEncryptingSuite, false, false},
      {"authenticate, TLS 1.3", SecurityMode::kAuthenticate, kEncryptingSuite, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServer server(TlsServer(c.mode));
    // Declared after the server it points to, so it is destroyed first.
    EchoService echo(&server);
    RawClient client(server.endpoint().address, server.endpoint().port);
    ASSERT_EQ(client.Handshake(TlsClient(c.client_ciphers, c.client_tls13)), "");
    // Compares the text of the suite. It concerns the negotiated cipher, not the data: the
    // authenticate rows expect true here although their records travel bare.
    EXPECT_EQ(client.cipher_encrypts(), c.client_ciphers == kEncryptingSuite);
    client.UseTlsForData(c.data_through_tls);
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(client, 1));
    // A second call shows that the first answer was consumed to its last byte and the stream is
    // still at a record boundary.
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(client, 2));

    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].security_mode, c.mode);
    EXPECT_EQ(connections[0].data_encrypted, c.data_through_tls);
    // The subject shows that the client's certificate reached the server, also in the modes that
    // leave TLS afterwards.
    EXPECT_NE(connections[0].peer_certificate_subject.find("testcluster-client"),
              std::string::npos);
    EXPECT_NE(connections[0].cipher.find(client.cipher()), std::string::npos);
    EXPECT_EQ(server.requests()[0].security_mode, c.mode);
  }
}

TEST(TestClusterTlsTest, KeepAlivesAndFaultsTravelThroughTls) {
  RpcServer server(TlsServer(SecurityMode::kNegotiate));
  EchoService echo(&server);
  server.SetKeepAlivePeriod(std::chrono::milliseconds(10));
  server.AddCallFault(Fault{.kind = FaultKind::kSingleByteWrites});
  RawClient client(server.endpoint().address, server.endpoint().port);
  ASSERT_EQ(client.Handshake(TlsClient(kEncryptingSuite)), "");
  client.UseTlsForData(true);
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(client, 1));
  client.Send(EmptyRecord());
  std::string bytes;
  // Twelve bytes are one whole marker; leftovers of the echo's answer would shift this read and
  // show up as nonzero bytes.
  ASSERT_TRUE(client.Read(12, &bytes));
  EXPECT_EQ(bytes, std::string(12, '\0'));
}

TEST(TestClusterTlsTest, RefusesClientsWithoutAnAcceptableCertificate) {
  const TlsMaterial stranger = GenerateTlsMaterial("Some Other CA");
  struct Case {
    std::string name;
    ClientTlsConfig client;
  };
  // TLS 1.3 stays off here: under it a client can finish its own side of the handshake before the
  // server has judged its certificate, and the refusal might not show in Handshake's result.
  ClientTlsConfig without_certificate = TlsClient(kEncryptingSuite);
  without_certificate.certificate_pem.clear();
  without_certificate.private_key_pem.clear();
  ClientTlsConfig foreign_certificate = TlsClient(kEncryptingSuite);
  // Certificate and key change together because they must match. The trusted CA stays ours, so the
  // client still accepts the server and the refusal is the server's.
  foreign_certificate.certificate_pem = stranger.client_certificate_pem;
  foreign_certificate.private_key_pem = stranger.client_key_pem;
  const Case cases[] = {{"no client certificate", without_certificate},
                        {"certificate of another CA", foreign_certificate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServer server(TlsServer(SecurityMode::kNegotiate));
    RawClient client(server.endpoint().address, server.endpoint().port);
    EXPECT_NE(client.Handshake(c.client), "");
    // The client can see the failure before the server has recorded the close, so wait for that
    // before reading the reason.
    ASSERT_TRUE(WaitUntil([&] { return !server.connections().at(0).open; }));
    EXPECT_NE(server.connections()[0].close_reason.find("TLS handshake failed"),
              std::string::npos);
  }

  // A client that trusts another CA refuses the server.
  RpcServer server(TlsServer(SecurityMode::kNegotiate));
  RawClient client(server.endpoint().address, server.endpoint().port);
  ClientTlsConfig distrustful = TlsClient(kEncryptingSuite);
  // Only the trusted CA changes; the client's own certificate remains one the server would accept.
  distrustful.ca_pem = stranger.ca_certificate_pem;
  EXPECT_NE(client.Handshake(distrustful), "");
}

TEST(TestClusterTlsTest, ServerWithoutClientCertificateRequirement) {
  RpcServer server(TlsServer(SecurityMode::kNegotiate, /*require_client_certificate=*/false));
  EchoService echo(&server);
  RawClient client(server.endpoint().address, server.endpoint().port);
  ClientTlsConfig anonymous = TlsClient(kEncryptingSuite);
  anonymous.certificate_pem.clear();
  anonymous.private_key_pem.clear();
  // The same client configuration as "no client certificate" above, accepted here because the
  // server does not require one.
  ASSERT_EQ(client.Handshake(anonymous), "");
  client.UseTlsForData(true);
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(client, 1));
  EXPECT_EQ(server.connections()[0].peer_certificate_subject, "");
}

}  // namespace
}  // namespace velmora::testcluster
