#pragma once

// Certificates for TLS tests, generated at run time (none is checked in): an
// RSA certificate authority, a server certificate it signed (for 127.0.0.1,
// every other loopback address a test names, and "localhost") and a client
// certificate it signed, all as PEM texts.

#include <string>
#include <vector>

namespace velmora::testcluster {

struct TlsMaterial {
  std::string ca_certificate_pem;
  std::string ca_key_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
  std::string client_certificate_pem;
  std::string client_key_pem;

  // Writes ca.pem, server.pem, server-key.pem, client.pem and client-key.pem
  // into `directory` (which must exist); keys are readable by the owner only.
  void WriteFiles(const std::string& directory) const;
};

// Fresh material under a CA named `authority`, with the server certificate
// valid for `server_addresses` as well as 127.0.0.1 and "localhost".  With a
// `client_tenant_domain` the client certificate's subject names it (OU
// "D;" + domain), as the cluster's client certificates name their tenant.
TlsMaterial GenerateTlsMaterial(const std::string& authority = "Velmora Test Cluster CA",
                                const std::vector<std::string>& server_addresses = {},
                                const std::string& client_tenant_domain = {});

// One set per process, made on first use: RSA key generation is slow under
// the sanitizers.
const TlsMaterial& SharedTlsMaterial();

}  // namespace velmora::testcluster
