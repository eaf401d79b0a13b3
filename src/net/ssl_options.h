#pragma once

// The TLS settings of the client: whether TLS is used, where the client's
// certificate, private key and trusted CA certificates come from, their
// passphrases, and whether connections negotiate encryption.  The option set
// builds one object and shares it (shared pointer) with everything that makes
// connections; the transport turns it into OpenSSL contexts.
//
// Thread safety: every member is guarded by the object's mutex, so the
// object may be read and updated from any thread.
//
// The passphrases and the key and PKCS#12 texts are secrets: nothing of this
// class prints them (the text form shows the two flags only).
//
// The operations that make TLS contexts and read the client certificate
// (CreateContext, InitializeSslContext, GetX509Cert and the tag readers)
// are defined in the transport layer (src/net/ssl_context.cc), which links
// OpenSSL's TLS library; the option set only builds and holds the settings.
// OpenSSL and asio types are only declared here.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

struct x509_st;

namespace asio::ssl {
class context;
}  // namespace asio::ssl

namespace velmora::rpc {

class SSLOptions {
 public:
  // TLS not used: both flags false, every text and the CA list empty.
  SSLOptions();
  // The paths, passphrases and the base64 PKCS#12 text are kept unchanged.
  // The certificate and key texts are kept after NormalizePem; a non-empty
  // CA text becomes, after NormalizePem, the only entry of the CA list.
  SSLOptions(bool enabled, std::string ca_file, std::string cert_file, std::string key_file,
             std::string key_passphrase, std::string pkcs12_file, std::string pkcs12_passphrase,
             const std::string& ca_pem, const std::string& cert_pem, const std::string& key_pem,
             std::string pkcs12_base64, bool negotiate_mode);
  virtual ~SSLOptions();
  SSLOptions(const SSLOptions&) = delete;
  SSLOptions& operator=(const SSLOptions&) = delete;

  bool enabled() const;
  // True when a TLS connection lets its handshake decide whether the data is
  // encrypted; false when TLS only authenticates the peers.
  bool negotiate_mode() const;

  // Copies of the settings, taken under the mutex.
  std::string ca_file() const;
  std::string cert_file() const;
  std::string key_file() const;
  std::string key_passphrase() const;
  std::string pkcs12_file() const;
  std::string pkcs12_passphrase() const;
  std::vector<std::string> ca() const;
  std::string cert() const;
  std::string key() const;
  std::string pkcs12() const;

  // Replaces the four in-memory sources as given (no NormalizePem).
  void SetCertificates(std::vector<std::string> ca, std::string cert, std::string key,
                       std::string pkcs12);

  // A TLS client context for one connection, loaded with the configured
  // material; null when TLS is not enabled.  `force_encryption`: the
  // connection must be encrypted (its target asks for it), so the encrypted
  // cipher lists are offered even in negotiate mode, and the connection's
  // channel must refuse a negotiated suite that does not encrypt
  // (CheckNegotiatedEncryption, src/net/ssl_context.h).  Throws
  // VelmoraException for material that cannot be loaded.
  std::unique_ptr<asio::ssl::context> CreateContext(bool force_encryption) const;

  // Publishes the protocol range and, in negotiate mode, both cipher lists
  // in effect as metrics.  Bad cipher lists are logged, never thrown.
  void InitializeSslContext() const;

  // The client certificate of the first configured source (PKCS#12 file,
  // PKCS#12 text, certificate text, certificate file), owned by the caller
  // afterwards (X509_free); sets "/certificate/expiration_timestamp".
  // Throws VelmoraException when no source is configured or it cannot be
  // read.
  void GetX509Cert(x509_st** out) const;
  // The tenant domain of the client certificate (subject "OU" of the form
  // "D;<domain>"), or nothing.  Throws as GetX509Cert.
  std::optional<std::string> GetTenantDomain() const;
  // The value of the certificate's common name of the form "C;<value>";
  // empty when there is none.  Throws as GetX509Cert.
  std::string GetCommonNameTag() const;

 private:
  mutable Mutex mutex_;
  bool enabled_ GUARDED_BY(mutex_);
  std::string ca_file_ GUARDED_BY(mutex_);
  std::string cert_file_ GUARDED_BY(mutex_);
  std::string key_file_ GUARDED_BY(mutex_);
  std::string key_passphrase_ GUARDED_BY(mutex_);
  std::string pkcs12_file_ GUARDED_BY(mutex_);
  std::string pkcs12_passphrase_ GUARDED_BY(mutex_);
  std::vector<std::string> ca_ GUARDED_BY(mutex_);
  std::string cert_ GUARDED_BY(mutex_);
  std::string key_ GUARDED_BY(mutex_);
  std::string pkcs12_ GUARDED_BY(mutex_);
  bool negotiate_mode_ GUARDED_BY(mutex_);
};

// "SSLOptions{enabled=1, negotiate_mode=0}".
std::ostream& operator<<(std::ostream& out, const SSLOptions& options);

// Gives a PEM block that arrived on one line (as a configuration-file block
// does) its line structure back: the BEGIN marker, the body in lines of 64
// characters, the END marker (no line end after it).  A line holding several
// blocks one after the other (a CA chain) has each block re-formed, the
// blocks separated by a line end.  Any other text, one that already has line
// ends or has anything before the first or after the last block, comes back
// unchanged.
std::string NormalizePem(const std::string& text);

}  // namespace velmora::rpc
