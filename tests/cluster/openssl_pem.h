#pragma once

// OpenSSL objects of the test cluster's TLS code with owning handles, and
// PEM texts to and from them.  Included by the cluster's .cc files only.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace velmora::testcluster {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using UniqueX509 = std::unique_ptr<X509, X509Free>;
using UniqueKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The first certificate or private key of a PEM text; null when there is none.
UniqueX509 ReadCertificatePem(const std::string& pem);
UniqueKey ReadPrivateKeyPem(const std::string& pem);

std::string CertificateToPem(X509* certificate);
// Takes every error of the thread's OpenSSL error queue, as one text.
std::string OpenSslErrorText();
std::string PrivateKeyToPem(EVP_PKEY* key);

}  // namespace velmora::testcluster
