#pragma once

// TLS client contexts.  CreateSSLContext makes the bare context that every
// connection's context starts from (rpc::SSLOptions::CreateContext loads it
// with the configured material); the two checks below are applied by the TLS
// socket channel to each connection.
//
// The default verification trusts any peer whose certificate chains to a
// trusted CA, whatever name it carries: services are reached at the
// addresses the resolver hands out, which their certificates need not name.
// The tunable "rpc.tls.verify_peer_name" adds a check of the peer's name.

#include <memory>
#include <string>
#include <system_error>

struct ssl_st;

namespace asio::ssl {
class context;
}  // namespace asio::ssl

namespace velmora {

// A new TLS client context: TLS 1.2 to 1.3, security level 0 (integrity-only
// suites allowed), no renegotiation, no compression, peer certificates
// required and verified against the context's trusted store.  Never null;
// throws VelmoraException "Could not initialize SSL context: ..." when
// OpenSSL cannot make one.
std::unique_ptr<asio::ssl::context> CreateSSLContext();

// After a connection's handshake: an error of the TLS category when its
// context was made for a connection that must be encrypted and the
// negotiated suite does not encrypt (the connection must then be closed
// before any data is sent); no error otherwise.
std::error_code CheckNegotiatedEncryption(const ssl_st* ssl);

// Before a connection's handshake: while "rpc.tls.verify_peer_name" is set,
// the peer's certificate must name `host` (a DNS name or an IP address
// text), else the handshake fails verification.  Off by default: nothing
// changes.
void ApplyPeerNameCheck(ssl_st* ssl, const std::string& host);

}  // namespace velmora
