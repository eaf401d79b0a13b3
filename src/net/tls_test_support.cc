/*
 * Generates throwaway keys and certificates with OpenSSL and passes them around as PEM text, so
 * each helper parses what it needs and frees its own library objects. MakeTestCertificate produces
 * the material; EncryptKeyPem and MakePkcs12Der repackage it, and GetTestPki builds one shared set
 * on first use, from which MakeTestServerContext takes its certificate. Scratch files share one
 * temporary directory that is removed at process exit. Checked failures surface as exceptions from
 * Require.
 */
#include "net/tls_test_support.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>


namespace velmora::tls_testing {
namespace {

// Frees a whole chain rather than one BIO. Base64Encode needs this: its handle points at the
// filter, and the memory sink behind it must go too.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using TestBio = std::unique_ptr<BIO, BioFree>;
using TestKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using TestX509 = std::unique_ptr<X509, CertFree>;

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate generation failed: ") + what);
}

// Copies by explicit length, so DER output with zero bytes in it survives. The bytes belong to the
// BIO, hence the copy before the caller's handle frees them.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

TestKey ParseKey(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the text must outlive the parse. No
  // passphrase is supplied, so the key is expected unencrypted.
  TestBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  TestKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Require(key != nullptr, "parse key");
  return key;
}

TestX509 ParseCertificate(const std::string& pem) {
  TestBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  TestX509 certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Require(certificate != nullptr, "parse certificate");
  return certificate;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Value texts may refer to these certificates: "hash" is computed from the subject's public key,
  // so that key must be set before this runs.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Require(extension != nullptr, "extension");
  // The certificate stores a copy, which is why the original is freed here.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

TestCertificate MakeTestCertificate(const TestCertificateSpec& spec,
                                    const TestCertificate* issuer) {
  TestKey key(spec.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  Require(key != nullptr, "key");
  TestX509 certificate(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(certificate.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
  if (spec.not_before.empty()) {
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  } else {
    Require(ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), spec.not_before.c_str()) == 1,
            "not before");
  }
  if (spec.not_after.empty()) {
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600);
  } else {
    Require(ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), spec.not_after.c_str()) == 1,
            "not after");
  }
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  for (const auto& [field, value] : spec.subject) {
    // Length -1 reads the value up to its terminator. Position -1 with set 0 appends a separate
    // name component, so OU followed by CN stays two components in that order.
    Require(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0) == 1,
            "subject");
  }
  // Declared outside the branch because `signer` points into the parsed certificate until the
  // signature is made.
  TestX509 issuer_certificate;
  TestKey issuer_key;
  if (issuer != nullptr) {
    issuer_certificate = ParseCertificate(issuer->cert_pem);
    issuer_key = ParseKey(issuer->key_pem);
  }
  X509* signer = issuer != nullptr ? issuer_certificate.get() : certificate.get();
  // A self-signed certificate copies its own subject here, so the subject entries must already be
  // in place.
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  AddExtension(certificate.get(), signer, NID_basic_constraints,
               spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  if (spec.ca) AddExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!spec.alt_names.empty()) {
    AddExtension(certificate.get(), signer, NID_subject_alt_name, spec.alt_names);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. The call returns the signature's length, hence the test for more than zero.
  Require(X509_sign(certificate.get(), issuer != nullptr ? issuer_key.get() : key.get(),
                    EVP_sha256()) > 0,
          "sign");

  TestBio cert_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), certificate.get());
  TestBio key_bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted, as ParseKey needs it.
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {BioText(cert_bio.get()), BioText(key_bio.get())};
}

std::string EncryptKeyPem(const std::string& key_pem, const std::string& passphrase) {
  TestKey key = ParseKey(key_pem);
  TestBio bio(BIO_new(BIO_s_mem()));
  Require(PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0,
                                        nullptr, const_cast<char*>(passphrase.c_str())) == 1,
          "encrypt key");
  return BioText(bio.get());
}

std::string MakePkcs12Der(const TestCertificate& certificate, const std::vector<std::string>& ca,
                          const std::string& passphrase) {
  TestKey key = ParseKey(certificate.key_pem);
  TestX509 leaf = ParseCertificate(certificate.cert_pem);
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const std::string& pem : ca) sk_X509_push(chain, ParseCertificate(pem).release());
  PKCS12* bundle = PKCS12_create(passphrase.c_str(), "client", key.get(), leaf.get(), chain, 0, 0,
                                 0, 0, 0);
  // Freed before the result is checked, so that a throw does not leak the chain; the bundle holds
  // its own encoding of the certificates.
  sk_X509_pop_free(chain, X509_free);
  Require(bundle != nullptr, "pkcs12");
  TestBio bio(BIO_new(BIO_s_mem()));
  i2d_PKCS12_bio(bio.get(), bundle);
  PKCS12_free(bundle);
  return BioText(bio.get());
}

std::string Base64Encode(const std::string& bytes) {
  TestBio chain(BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem())));
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  // The filter encodes groups of three bytes and holds back a remainder until the flush. Four
  // bytes give eight characters: four for the first three bytes, then a padded group that would be
  // missing without the flush.
  BIO_write(chain.get(), bytes.data(), static_cast<int>(bytes.size()));
  (void)BIO_flush(chain.get());
  // The text gathers in the memory sink, which is second in the chain.
  return BioText(BIO_next(chain.get()));
}

// The initialiser completes once, even with concurrent first callers; if it throws, the next call
// tries again. The set is never destroyed, so references to it stay valid during process exit.
const TestPki& GetTestPki() {
  static const TestPki* const pki = [] {
    auto* made = new TestPki();
    made->ca = MakeTestCertificate({.subject = {{"CN", "Test CA"}}, .ca = true});
    made->other_ca = MakeTestCertificate({.subject = {{"CN", "Other CA"}}, .ca = true});
    made->server = MakeTestCertificate(
        {.subject = {{"CN", "server"}}, .rsa = true, .alt_names = "DNS:localhost,IP:127.0.0.1"},
        &made->ca);
    made->client = MakeTestCertificate(
        {.subject = {{"OU", "D;tenant1"}, {"CN", "C;client7"}}}, &made->ca);
    return made;
  }();
  return *pki;
}

void TestSslContextFree::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

TestSslContext MakeTestServerContext(int version, const std::string& suites) {
  TestSslContext context(SSL_CTX_new(TLS_server_method()));
  Require(context != nullptr, "server context");
  SSL_CTX_set_min_proto_version(context.get(), version);
  SSL_CTX_set_max_proto_version(context.get(), version);
  // OpenSSL configures TLS 1.3 suites apart from older cipher lists, so `suites` must be written
  // for the given version.
  if (version == TLS1_3_VERSION) {
    Require(SSL_CTX_set_ciphersuites(context.get(), suites.c_str()) == 1, "suites");
  } else {
    Require(SSL_CTX_set_cipher_list(context.get(), suites.c_str()) == 1, "cipher list");
  }
  const TestPki& pki = GetTestPki();
  // The context takes its own reference, so the parsed temporary may die at the end of the
  // statement.
  Require(SSL_CTX_use_certificate(context.get(), ParseCertificate(pki.server.cert_pem).get()) == 1,
          "server certificate");
  Require(SSL_CTX_use_PrivateKey(context.get(), ParseKey(pki.server.key_pem).get()) == 1,
          "server key");
  return context;
}

namespace {

// Allocated on the heap and never destroyed, so the exit handler can still read it whatever the
// order of static destruction.
std::string& ScratchDirectory() {
  static std::string* const directory = new std::string();
  return *directory;
}

void RemoveScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(ScratchDirectory(), ignored);
}

}  // namespace

std::string WriteScratchFile(const std::string& name, const std::string& contents) {
  static const std::string directory = [] {
    char pattern[] = "/tmp/velmora_tls_test.XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
    Require(mkdtemp(pattern) != nullptr, "scratch directory");
    ScratchDirectory() = pattern;
    std::atexit(RemoveScratchDirectory);
    return std::string(pattern);
  }();
  const std::string path = directory + "/" + name;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
  Require(file.good(), "scratch file");
  return path;
}

std::shared_ptr<rpc::SSLOptions> MakeSslOptions(const TlsSources& s) {
  // The arguments are positional and many neighbours are strings, so a swapped pair would still
  // compile. Keep the order matched to the constructor.
  return std::make_shared<rpc::SSLOptions>(s.enabled, s.ca_file, s.cert_file, s.key_file,
                                           s.key_passphrase, s.pkcs12_file, s.pkcs12_passphrase,
                                           s.ca, s.cert, s.key, s.pkcs12, s.negotiate);
}

}  // namespace velmora::tls_testing
