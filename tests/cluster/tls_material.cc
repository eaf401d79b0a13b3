/*
 * Builds a throwaway certificate authority plus one server and one client certificate under it,
 * and turns them into PEM text that tests can keep in memory or write to a directory.
 * GenerateTlsMaterial drives the work: for each certificate it makes a key, fills in names and
 * extensions, signs with the authority's key and finally serializes everything. The authority has
 * to come first, since the other two take their issuer name and key identifier from it.
 * SharedTlsMaterial keeps one such set for the whole process, and the PEM readers turn text back
 * into OpenSSL objects.
 */
#include "tests/cluster/tls_material.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/cluster/openssl_pem.h"
#include "util/logging.h"

namespace velmora::testcluster {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;

// The pointer from BIO_get_mem_data refers to the BIO's own buffer, so the bytes are copied out by
// length before the caller's BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// Parses `value` in OpenSSL's configuration syntax and appends the result. The context gives the
// parser the certificates that values such as "hash" and "keyid:always" read from, so their keys
// and identifiers must already be set.
void AddExtension(X509* issuer, X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  CHECK(extension != nullptr) << "extension " << nid << " = " << value;
  // X509_add_ext stores its own copy, which is why the extension is still freed here.
  CHECK(X509_add_ext(certificate, extension, -1) == 1);
  X509_EXTENSION_free(extension);
}

UniqueKey NewRsaKey() {
  UniqueKey key(EVP_RSA_gen(2048));
  CHECK(key != nullptr) << "RSA key generation failed";
  return key;
}

// The authority's and the client's keys: they only sign, and a P-256 key
// is made in a fraction of the time an RSA key takes (about a second under
// a busy machine's load, in every process, death test children included,
// that uses the material).  The server's key stays RSA: the ECDHE-RSA
// suites the tests choose need it.
UniqueKey NewEcKey() {
  UniqueKey key(EVP_EC_gen("P-256"));
  CHECK(key != nullptr) << "EC key generation failed";
  return key;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` under
// `issuer` (itself when null: a self-signed authority).
UniqueX509 NewCertificate(EVP_PKEY* key, const std::string& common_name,
                          const std::string& organization, X509* issuer, EVP_PKEY* issuer_key,
                          long serial, const std::string& organizational_unit = {}) {
  UniqueX509 certificate(X509_new());
  X509* raw = certificate.get();
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(raw, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(raw), serial);
  // Validity starts an hour in the past, so a slightly slow clock still accepts the certificate,
  // and ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
  X509_gmtime_adj(X509_getm_notAfter(raw), 30L * 24 * 3600);
  X509_set_pubkey(raw, key);
  X509_NAME* name = X509_get_subject_name(raw);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(organization.c_str()), -1, -1,
                             0);
  if (!organizational_unit.empty()) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(organizational_unit.c_str()),
                               -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The issuer name is copied at this point, so a self-signed certificate needs its subject
  // entries complete before this line.
  X509_set_issuer_name(raw, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : raw;
  // Derived from the public key set above. The authority must carry this identifier, because the
  // certificates under it copy it through "keyid:always".
  AddExtension(signer, raw, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(signer, raw, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(signer, raw, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(signer, raw, NID_authority_key_identifier, "keyid:always");
    AddExtension(signer, raw, NID_basic_constraints, "critical,CA:FALSE");
    // Key encipherment is for RSA keys, whose key exchange may encrypt
    // with them; an EC key only signs.
    AddExtension(signer, raw, NID_key_usage,
                 EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? "critical,digitalSignature,keyEncipherment"
                                                           : "critical,digitalSignature");
  }
  return certificate;
}

// Must be the last change to a certificate: the signature covers the extensions, so one added
// later would leave it invalid. X509_sign returns the signature's size, hence the test for more
// than zero.
void SignCertificate(X509* certificate, EVP_PKEY* key) {
  CHECK(X509_sign(certificate, key, EVP_sha256()) > 0) << "signing the certificate failed";
}

void WritePrivateFile(const std::string& path, const std::string& text, mode_t mode) {
  // The mode given to open is reduced by the umask and ignored for an existing file; the fchmod
  // that follows sets it exactly in both cases.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  THROW_UNLESS(fd >= 0, "cannot create " << path);
  ::fchmod(fd, mode);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
    // Leaves the loop rather than throwing, so the descriptor is closed before the length check
    // reports the failure.
    if (result <= 0) break;
    written += static_cast<size_t>(result);
  }
  ::close(fd);
  THROW_UNLESS(written == text.size(), "cannot write " << path);
}

}  // namespace

// Empties the calling thread's OpenSSL error queue, oldest entry first, so a second call right
// away finds nothing queued.
std::string OpenSslErrorText() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no OpenSSL error queued" : text;
}

// Yields null when no certificate can be parsed, with the reason left in the OpenSSL error queue.
// Only the first certificate in `pem` is read.
UniqueX509 ReadCertificatePem(const std::string& pem) {
  UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniqueX509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

UniqueKey ReadPrivateKeyPem(const std::string& pem) {
  UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniqueKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string CertificateToPem(X509* certificate) {
  UniqueBio bio(BIO_new(BIO_s_mem()));
  CHECK(PEM_write_bio_X509(bio.get(), certificate) == 1);
  return BioText(bio.get());
}

// The null cipher means the key is written unencrypted.
std::string PrivateKeyToPem(EVP_PKEY* key) {
  UniqueBio bio(BIO_new(BIO_s_mem()));
  CHECK(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  return BioText(bio.get());
}

TlsMaterial GenerateTlsMaterial(const std::string& authority,
                                const std::vector<std::string>& server_addresses,
                                const std::string& client_tenant_domain) {
  const std::string organization = "Velmora Test Cluster";
  UniqueKey ca_key = NewEcKey();
  UniqueX509 ca = NewCertificate(ca_key.get(), authority, organization, nullptr, nullptr, 1);
  SignCertificate(ca.get(), ca_key.get());

  UniqueKey server_key = NewRsaKey();
  UniqueX509 server =
      NewCertificate(server_key.get(), "testcluster-server", organization, ca.get(), ca_key.get(), 2);
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& address : server_addresses) {
    if (address != "127.0.0.1") names += ",IP:" + address;
  }
  AddExtension(ca.get(), server.get(), NID_subject_alt_name, names);
  AddExtension(ca.get(), server.get(), NID_ext_key_usage, "serverAuth");
  SignCertificate(server.get(), ca_key.get());

  UniqueKey client_key = NewEcKey();
  // A tenant domain travels in the subject's OU: "acme" becomes "D;acme". An empty domain leaves
  // the OU out altogether.
  UniqueX509 client =
      NewCertificate(client_key.get(), "testcluster-client", organization, ca.get(), ca_key.get(), 3,
                     client_tenant_domain.empty() ? "" : "D;" + client_tenant_domain);
  AddExtension(ca.get(), client.get(), NID_ext_key_usage, "clientAuth");
  SignCertificate(client.get(), ca_key.get());

  return TlsMaterial{
      .ca_certificate_pem = CertificateToPem(ca.get()),
      .ca_key_pem = PrivateKeyToPem(ca_key.get()),
      .server_certificate_pem = CertificateToPem(server.get()),
      .server_key_pem = PrivateKeyToPem(server_key.get()),
      .client_certificate_pem = CertificateToPem(client.get()),
      .client_key_pem = PrivateKeyToPem(client_key.get()),
  };
}

// Generated on the first call and reused until the process ends; the language makes that first
// initialization thread-safe. No tenant domain is passed, so the shared client certificate has no
// OU.
const TlsMaterial& SharedTlsMaterial() {
  // Every loopback address the tests use for several endpoints.
  static const TlsMaterial material =
      GenerateTlsMaterial("Velmora Test Cluster CA", {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  return material;
}

// Overwrites files of the same names; `directory` must already exist. Private keys are readable by
// the owner only, and the authority's key is not written at all.
void TlsMaterial::WriteFiles(const std::string& directory) const {
  WritePrivateFile(directory + "/ca.pem", ca_certificate_pem, 0644);
  WritePrivateFile(directory + "/server.pem", server_certificate_pem, 0644);
  WritePrivateFile(directory + "/server-key.pem", server_key_pem, 0600);
  WritePrivateFile(directory + "/client.pem", client_certificate_pem, 0644);
  WritePrivateFile(directory + "/client-key.pem", client_key_pem, 0600);
}

}  // namespace velmora::testcluster
