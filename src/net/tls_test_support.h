#pragma once

// Support of the TLS tests: certificates and keys generated for tests (none
// are checked in) -- a small PKI of test CAs, server and client certificates,
// encrypted keys and PKCS#12 bundles, written to texts or scratch files --
// TLS settings made from a few named sources, and tunables set for a scope.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/ssl_options.h"
#include "tests/support/scoped_tunable.h"

struct ssl_ctx_st;

namespace velmora::tls_testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

struct TestCertificateSpec {
  // Subject entries in order, e.g. {{"CN", "server"}, {"OU", "D;tenant1"}}.
  std::vector<std::pair<std::string, std::string>> subject;
  // RSA 2048 (needed by the integrity-only suite NULL-SHA256) or EC P-256.
  bool rsa = false;
  // A CA certificate (basic constraints CA:TRUE, may sign certificates).
  bool ca = false;
  // Subject alternative names, e.g. "DNS:localhost,IP:127.0.0.1"; none when
  // empty.
  std::string alt_names;
  // The end of validity as an ASN.1 time text ("20500101000000Z"); one year
  // from now when empty.
  std::string not_after;
  // The start of validity, the same way; an hour ago when empty.
  std::string not_before;
};

// A certificate with the given names, signed by `issuer` (self-signed when
// null).
TestCertificate MakeTestCertificate(const TestCertificateSpec& spec,
                                    const TestCertificate* issuer = nullptr);

// The key re-written as an encrypted PKCS#8 PEM under `passphrase`.
std::string EncryptKeyPem(const std::string& key_pem, const std::string& passphrase);

// A DER PKCS#12 bundle of the certificate, key and CA certificates.
std::string MakePkcs12Der(const TestCertificate& certificate, const std::vector<std::string>& ca,
                          const std::string& passphrase);

// Base64 without line breaks.
std::string Base64Encode(const std::string& bytes);

// A process-wide set, made once: two unrelated CAs, a server certificate
// (RSA, names "localhost" and 127.0.0.1) and a client certificate (EC,
// subject OU "D;tenant1" and CN "C;client7"), both issued by `ca`.
struct TestPki {
  TestCertificate ca;
  TestCertificate other_ca;
  TestCertificate server;
  TestCertificate client;
};
const TestPki& GetTestPki();

// A TLS server context with the test PKI's server certificate (RSA),
// speaking only `version` (TLS1_2_VERSION or TLS1_3_VERSION) with `suites`
// (a TLS 1.2 cipher list, or TLS 1.3 suites), asking nothing of clients.
struct TestSslContextFree {
  void operator()(ssl_ctx_st* context) const;
};
using TestSslContext = std::unique_ptr<ssl_ctx_st, TestSslContextFree>;
TestSslContext MakeTestServerContext(int version, const std::string& suites);

// Writes `contents` to a new file in a scratch directory of this process;
// returns its path.
std::string WriteScratchFile(const std::string& name, const std::string& contents);

// The sources of a TLS settings record, by name; every text empty unless set.
struct TlsSources {
  std::string ca_file, cert_file, key_file, key_passphrase, pkcs12_file, pkcs12_passphrase;
  std::string ca, cert, key, pkcs12;
  bool negotiate = false;
  bool enabled = true;
};
std::shared_ptr<rpc::SSLOptions> MakeSslOptions(const TlsSources& sources);

// Sets a tunable for a scope and puts its default back afterwards.
using testing_support::ScopedTunable;

}  // namespace velmora::tls_testing
