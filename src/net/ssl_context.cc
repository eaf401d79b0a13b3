#include "net/ssl_context.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <initializer_list>
#include <stdexcept>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/string_metrics.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "util/logging.h"

namespace velmora {
namespace {

GlobalConstant<bool> force_encrypt_connections(
    "rpc.forceEncryptConnections", false,
    "(negotiate_encryption feature) Force encrypted connections");
GlobalConstant<std::string> tls_cipher_suites(
    "rpc.tls.cipher_suites",
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384",
    "Enabled OpenSSL Cipher Suites");
GlobalConstant<std::string> tls_cipher_suites_tls13(
    "rpc.tls.cipher_suites_tls13",
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
    "Enabled OpenSSL TLS 1.3 Cipher Suites");
GlobalConstant<std::string> tls_negotiate_all_cipher_suites(
    "rpc.tls.negotiate_all_cipher_suites", "NULL-SHA256",
    "Enabled OpenSSL Cipher Suites without encryption encryption");
GlobalConstant<bool> tls_verify_peer_name(
    "rpc.tls.verify_peer_name", false,
    "Check that the peer's TLS certificate names the host that was connected to.");

GaugeMetric certificate_expiration("/certificate/expiration_timestamp",
                                   "Timestamp of X509 certificate expiration",
                                   kMetricUnitSeconds, {});
StringMetric tls_cipher_suites_plaintext("/rpc_client/tls_cipher_suites_plaintext",
                                         "Enabled TLS cipher suites - plaintext client");
StringMetric tls_cipher_suites_encrypted("/rpc_client/tls_cipher_suites_encrypted",
                                         "Enabled TLS cipher suites - encrypted client");
StringMetric tls_protocols("/rpc_client/tls_protocols", "Enabled TLS Protocols");

const char kTlsInitializationFailed[] =
    "TLS initialization failed. Connections to Velmora Services may fail with TLS/SSL errors. "
    "Please check your OpenSSL installation. If you see this message again please file a bug "
    "report. ";

void LogTlsSetupFailure(const char* call) { LOG(ERROR) << kTlsInitializationFailed << call; }

// The index of the context's mark "connections of this context must be
// encrypted", allocated once.
int EncryptionRequiredIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Tags the context so that CheckNegotiatedEncryption refuses a suite that
// does not encrypt.  The value is any non-null pointer; it owns nothing.
void MarkEncryptionRequired(asio::ssl::context& context) {
  static char required_mark = 1;
  SSL_CTX_set_ex_data(context.native_handle(), EncryptionRequiredIndex(), &required_mark);
}

// Turns the error of loading PEM material into the configuration error the
// user sees, naming what to check.
[[noreturn]] void ThrowLoadFailure(const std::exception& error, bool invalid_argument,
                                   const char* suffix) {
  throw VelmoraException(std::string(invalid_argument ? "Invalid argument: '"
                                                      : "Failed to load certificates: '") +
                         error.what() + suffix);
}

// Called from a handler of a failure to load PEM material: rethrows it as
// the configuration error above when it is one of loading's own errors, else
// as it is.  (A handler rather than a helper that runs a callback: the
// material is read in the caller, under the lock that guards it.)
[[noreturn]] void RethrowAsLoadFailure(const char* suffix) {
  try {
    throw;
  } catch (const std::system_error& error) {
    ThrowLoadFailure(error, error.code() == std::errc::invalid_argument, suffix);
  } catch (const std::invalid_argument& error) {
    ThrowLoadFailure(error, true, suffix);
  }
}

// Logs each of the TLS files that cannot be read, with the system's reason.
// The load errors above keep their fixed texts, in which OpenSSL's part
// names neither the file nor why it could not be read (a missing CA file
// reads as a text without a certificate); the line comes just before them.
struct TlsFile {
  const char* what;
  const std::string& path;
};
void LogUnreadableFiles(std::initializer_list<TlsFile> files) {
  for (const TlsFile& file : files) {
    if (file.path.empty()) continue;
    const std::string problem = FileReadProblem(file.path);
    if (!problem.empty()) {
      LOG(ERROR) << "Cannot read the TLS " << file.what << " '" << file.path << "': " << problem;
    }
  }
}

// What PKCS12_parse hands out; freed when the scope ends.
struct ParsedPkcs12 {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* ca = nullptr;
  ~ParsedPkcs12() {
    EVP_PKEY_free(key);
    X509_free(certificate);
    sk_X509_pop_free(ca, X509_free);
  }
};

// The bundle of the PKCS#12 file when one is configured, else of the base64
// text.
Pkcs12Ptr ReadPkcs12Source(const std::string& file, const std::string& base64) {
  if (!file.empty()) return ReadPkcs12File(file);
  std::error_code error;
  Pkcs12Ptr bundle = ReadPkcs12Base64(base64, error);
  if (!bundle) {
    throw VelmoraException("Error reading PKCS#12 string ('pkcs12' option). " +
                           GetSslErrorText(error));
  }
  return bundle;
}

// `details_separator` goes between the message and OpenSSL's error text.
void ParsePkcs12(PKCS12* bundle, const std::string& passphrase, const char* details_separator,
                 ParsedPkcs12* parsed) {
  ERR_clear_error();
  if (PKCS12_parse(bundle, passphrase.c_str(), &parsed->key, &parsed->certificate,
                   &parsed->ca) == 1) {
    return;
  }
  std::string details;
  if (ERR_peek_error() != 0) {
    details = GetSslErrorText(
        std::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
  }
  ERR_clear_error();
  throw VelmoraException(
      std::string("Error parsing PKCS#12 certificate. Please check if the supplied certificate "
                  "password is correct.") +
      details_separator + details);
}

void InstallPassphrase(asio::ssl::context& context, const std::string& passphrase) {
  context.set_password_callback(
      [passphrase](std::size_t, asio::ssl::context::password_purpose) { return passphrase; });
}

}  // namespace

std::unique_ptr<asio::ssl::context> CreateSSLContext() {
  std::unique_ptr<asio::ssl::context> context;
  try {
    context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::system_error& error) {
    throw VelmoraException(std::string("Could not initialize SSL context: ") + error.what());
  }
  SSL_CTX* handle = context->native_handle();
  CHECK(handle != nullptr);
  SSL_CTX_set_security_level(handle, 0);
  SSL_CTX_set_options(handle, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1) {
    LogTlsSetupFailure("(SSL_CTX_set_min_proto_version(TLS1_2_VERSION) failed)");
  }
  if (SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION) != 1) {
    LogTlsSetupFailure("(SSL_CTX_set_max_proto_version(TLS1_3_VERSION) failed)");
  }
  SSL_CTX_set_verify(handle, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     SSL_CTX_get_verify_callback(handle));
  return context;
}

std::error_code CheckNegotiatedEncryption(const ssl_st* ssl) {
  const SSL_CTX* context = SSL_get_SSL_CTX(ssl);
  if (SSL_CTX_get_ex_data(context, EncryptionRequiredIndex()) == nullptr) return {};
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher != nullptr && IsCipherEncrypting(cipher)) return {};
  LOG(ERROR) << "The connection must be encrypted, but the negotiated cipher suite "
             << (cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "(none)")
             << " does not encrypt; closing it";
  return std::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_CIPHER_MATCH)),
                         asio::error::get_ssl_category());
}

void ApplyPeerNameCheck(ssl_st* ssl, const std::string& host) {
  if (!tls_verify_peer_name.Get()) return;
  // An address is matched against the certificate's IP entries, a name
  // against its DNS entries (and common name).
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
}

}  // namespace velmora

namespace velmora::rpc {

std::unique_ptr<asio::ssl::context> SSLOptions::CreateContext(bool force_encryption) const {
  MutexLock lock(&mutex_);
  if (!enabled_) return nullptr;

  const bool encrypted = !negotiate_mode_ || force_encryption || force_encrypt_connections.Get();
  const std::string cipher_list =
      encrypted ? tls_cipher_suites.Get() : tls_negotiate_all_cipher_suites.Get();
  const std::string cipher_list_tls13 = encrypted ? tls_cipher_suites_tls13.Get() : "";

  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  SSL_CTX* handle = context->native_handle();
  if (SSL_CTX_set_cipher_list(handle, cipher_list.c_str()) != 1) {
    LogTlsSetupFailure("(SSL_CTX_set_cipher_list(cipher_list) failed)");
  }
  if (SSL_CTX_set_ciphersuites(handle, cipher_list_tls13.c_str()) != 1) {
    LogTlsSetupFailure("(SSL_CTX_set_ciphersuites(cipher_list_tls13) failed)");
  }
  if (cipher_list_tls13.empty() && SSL_CTX_set_max_proto_version(handle, TLS1_2_VERSION) != 1) {
    LogTlsSetupFailure("(eNULL: SSL_CTX_set_max_proto_version(TLS1_2_VERSION) failed)");
  }
  ERR_clear_error();
  // The cipher lists are tunables: a list that lets an integrity-only suite
  // through must not let such a connection carry data in the clear.
  if (encrypted) MarkEncryptionRequired(*context);

  if (!pkcs12_file_.empty() || !pkcs12_.empty()) {
    Pkcs12Ptr bundle = ReadPkcs12Source(pkcs12_file_, pkcs12_);
    ParsedPkcs12 parsed;
    ParsePkcs12(bundle.get(), pkcs12_passphrase_, "", &parsed);
    InstallPassphrase(*context, pkcs12_passphrase_);
    // A bundle whose parts do not fit is a configuration error like any
    // other, not a failure the caller has to expect as a system error.
    try {
      for (int i = 0; parsed.ca != nullptr && i < sk_X509_num(parsed.ca); ++i) {
        AddCertificateAuthorityOpenSSL(*context, sk_X509_value(parsed.ca, i));
      }
      UseCertificateOpenSSL(*context, parsed.certificate);
      UsePrivateKeyOpenSSL(*context, parsed.key);
    } catch (...) {
      RethrowAsLoadFailure("' Please check your PKCS#12 certificate.");
    }
  } else if (!cert_.empty() && !key_.empty()) {
    InstallPassphrase(*context, key_passphrase_);
    try {
      for (const std::string& ca : ca_) AddCertificateAuthority(*context, ca);
      UseCertificate(*context, cert_);
      UsePrivateKey(*context, key_);
    } catch (...) {
      RethrowAsLoadFailure("' Please check your private key and certificate.");
    }
  } else if (!ca_file_.empty() && !cert_file_.empty() && !key_file_.empty()) {
    InstallPassphrase(*context, key_passphrase_);
    try {
      AddCertificateAuthorityFromFile(*context, ca_file_);
      context->use_certificate_chain_file(cert_file_);
      context->use_private_key_file(key_file_, asio::ssl::context::pem);
    } catch (...) {
      LogUnreadableFiles({{"CA file", ca_file_}, {"certificate file", cert_file_},
                          {"key file", key_file_}});
      RethrowAsLoadFailure("' Please check your private key and certificate file.");
    }
  } else if (!ca_file_.empty()) {
    try {
      AddCertificateAuthorityFromFile(*context, ca_file_);
    } catch (...) {
      LogUnreadableFiles({{"CA file", ca_file_}});
      RethrowAsLoadFailure("' Please check your CA file.");
    }
  } else {
    if (ca_.empty()) throw VelmoraException("SSL enabled but no valid SSL configuration found.");
    try {
      for (const std::string& ca : ca_) AddCertificateAuthority(*context, ca);
    } catch (...) {
      RethrowAsLoadFailure("' Please check your CA configuration.");
    }
  }
  return context;
}

void SSLOptions::InitializeSslContext() const {
  MutexLock lock(&mutex_);
  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  SSL_CTX* handle = context->native_handle();
  tls_protocols.Set(GetProtocolRange(*context));
  if (!negotiate_mode_) return;
  if (SSL_CTX_set_ciphersuites(handle, tls_cipher_suites_tls13.Get().c_str()) != 1) {
    LogTlsSetupFailure("(SSL_CTX_set_ciphersuites(tls13) failed)");
  }
  if (SSL_CTX_set_cipher_list(handle, tls_cipher_suites.Get().c_str()) != 1) {
    LogTlsSetupFailure("(SSL_CTX_set_cipher_list(encrypted) failed)");
  }
  tls_cipher_suites_encrypted.Set(GetCipherNames(*context));
  if (SSL_CTX_set_cipher_list(handle, tls_negotiate_all_cipher_suites.Get().c_str()) != 1) {
    LogTlsSetupFailure("(SSL_CTX_set_cipher_list(null) failed)");
  }
  tls_cipher_suites_plaintext.Set(GetCipherNames(*context));
  ERR_clear_error();
}

void SSLOptions::GetX509Cert(x509_st** out) const {
  MutexLock lock(&mutex_);
  X509Ptr certificate;
  if (!pkcs12_file_.empty() || !pkcs12_.empty()) {
    Pkcs12Ptr bundle = ReadPkcs12Source(pkcs12_file_, pkcs12_);
    ParsedPkcs12 parsed;
    ParsePkcs12(bundle.get(), pkcs12_passphrase_, " Details: ", &parsed);
    certificate.reset(parsed.certificate);
    parsed.certificate = nullptr;
    if (certificate == nullptr) {
      throw VelmoraException("The PKCS#12 certificate holds no client certificate.");
    }
  } else if (!cert_.empty()) {
    certificate = ReadX509FromPem(cert_);
  } else if (!cert_file_.empty()) {
    certificate = ReadX509FromFile(cert_file_);
  } else {
    throw VelmoraException("SSL enabled but no valid SSL configuration found.");
  }
  certificate_expiration.Set(Asn1TimeToUnixTime(X509_get0_notAfter(certificate.get())));
  *out = certificate.release();
}

std::optional<std::string> SSLOptions::GetTenantDomain() const {
  x509_st* raw = nullptr;
  GetX509Cert(&raw);
  X509Ptr certificate(raw);
  return GetSubjectOrganizationalUnitTag(certificate.get());
}

std::string SSLOptions::GetCommonNameTag() const {
  x509_st* raw = nullptr;
  GetX509Cert(&raw);
  X509Ptr certificate(raw);
  return GetSubjectCommonNameTag(certificate.get());
}

}  // namespace velmora::rpc
