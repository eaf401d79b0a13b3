#pragma once

// The certificate toolbox over OpenSSL: reading X.509 certificates and
// PKCS#12 bundles from texts and files, putting certificates, keys and
// trusted CA certificates into a TLS client context, and the texts of
// OpenSSL errors, certificates, cipher suites and protocol versions.
//
// OpenSSL and asio types are only declared here; callers that pass them
// include the library headers themselves.
//
// Failures are reported in one of two ways, as each function says: a
// VelmoraException whose text names the option or file, or an error code in
// asio's TLS error category (OpenSSL's error numbers).  The throwing
// variants of the error-code functions raise std::system_error whose what()
// is "<function name>: <message>".
//
// Thread safety: no function keeps state of its own; each reads OpenSSL's
// error queue of the calling thread, which the loading functions clear
// before they start.  "/certificate/known_ca" is updated under its own lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

struct x509_st;
struct X509_name_st;
struct ssl_st;
struct ssl_cipher_st;
struct PKCS12_st;
struct evp_pkey_st;
struct asn1_string_st;

namespace asio::ssl {
class context;
}  // namespace asio::ssl

namespace velmora {

struct X509Deleter {
  void operator()(x509_st* certificate) const;
};
struct Pkcs12Deleter {
  void operator()(PKCS12_st* bundle) const;
};
using X509Ptr = std::unique_ptr<x509_st, X509Deleter>;
using Pkcs12Ptr = std::unique_ptr<PKCS12_st, Pkcs12Deleter>;

// Loading.  Each returns the first object of its input; they throw
// VelmoraException ("Error reading X.509 certificate from configuration: ",
// "Unable to open certificate file '<path>': ", "Error reading X.509
// certificate from file: ", "Error opening PKCS#12 file '<path>' :", "Error
// reading PKCS#12 certificate (no access rights?): ").  A file that opens
// but does not give its object adds " (file '<path>': <reason>)" after
// OpenSSL's text, the system's reason only when reading the file failed.
X509Ptr ReadX509FromPem(const std::string& pem);
X509Ptr ReadX509FromFile(const std::string& path);
// Why `path` cannot be read: empty when it opens and its first byte reads
// (or it is empty), else the system's reason as ErrnoToString gives it
// ("2: No such file or directory").  Reads nothing of the contents beyond
// that byte, and says nothing of them.
std::string FileReadProblem(const std::string& path);
// One DER-encoded bundle.
Pkcs12Ptr ReadPkcs12File(const std::string& path);
// `base64` is one base64 stream without line breaks holding a DER bundle.
// Null and `error` set on failure.
Pkcs12Ptr ReadPkcs12Base64(const std::string& base64, std::error_code& error);
// Throws std::system_error "ReadPkcs12Base64: ...".
Pkcs12Ptr ReadPkcs12Base64(const std::string& base64);

// Putting material into a context; each throws std::system_error named
// after the function.
void UseCertificate(asio::ssl::context& context, const std::string& pem);
// The key is decrypted, when encrypted, with the context's password
// callback; without one an encrypted key fails (nothing ever prompts).
void UsePrivateKey(asio::ssl::context& context, const std::string& pem);
// Material parsed before (from a PKCS#12 bundle); null fails.
void UseCertificateOpenSSL(asio::ssl::context& context, x509_st* certificate);
void UsePrivateKeyOpenSSL(asio::ssl::context& context, evp_pkey_st* key);

// Trusts every certificate of the PEM text (a CA chain or a bundle of
// roots), not only the first; a text without any certificate, or with a
// broken one, fails and adds nothing.  Sets "/certificate/known_ca" to the
// description of the last certificate added.
void AddCertificateAuthority(asio::ssl::context& context, const std::string& pem,
                             std::error_code& error);
void AddCertificateAuthority(asio::ssl::context& context, const std::string& pem);
void AddCertificateAuthorityOpenSSL(asio::ssl::context& context, x509_st* certificate,
                                    std::error_code& error);
void AddCertificateAuthorityOpenSSL(asio::ssl::context& context, x509_st* certificate);
// The whole file as a PEM text; a file that cannot be read counts as a text
// without certificates.  Throws std::system_error "AddCertificateAuthority".
void AddCertificateAuthorityFromFile(asio::ssl::context& context, const std::string& path);

// Texts.
// For TLS-category codes "(<library>,<reason>) " + OpenSSL's error string,
// otherwise the category's message.
std::string GetSslErrorText(const std::error_code& error);
// "<cipher name> (<protocol version>)" of the connection's current cipher.
std::string GetCipherDescription(const ssl_st* ssl);
// False when OpenSSL describes the cipher with "Enc=None" (integrity only).
bool IsCipherEncrypting(const ssl_cipher_st* cipher);
// "\"<subject, one-line form>\":SHA-256/<64 hex digits of the public key's
// digest>".
std::string DescribeCertificate(x509_st* certificate);
// DescribeCertificate of the peer's certificate; empty without one.
std::string DescribePeerCertificate(const ssl_st* ssl);
// "SSL3", "TLS1", "TLS1.1", "TLS1.2", "TLS1.3"; "UNKNOWN" otherwise.
std::string GetTlsVersionName(int version);
// "<minimum>-<maximum>" protocol version names of the context.
std::string GetProtocolRange(const asio::ssl::context& context);
// The context's cipher suite names in its order, separated by blanks.
std::string GetCipherNames(const asio::ssl::context& context);
// The connection's cipher suite names, each followed by a blank.
std::string GetCipherListText(const ssl_st* ssl);
// The name in OpenSSL's one-line form.
std::string GetX509NameText(const X509_name_st* name);
// The value of the first subject entry "CN" of the form "C;<value>"; empty
// when there is none.
std::string GetSubjectCommonNameTag(x509_st* certificate);
// The value of the first subject entry "OU" of the form "D;<value>".
std::optional<std::string> GetSubjectOrganizationalUnitTag(x509_st* certificate);

// Seconds since the epoch of a certificate time (UTCTime or
// GeneralizedTime, UTC).  A time that is not of either form gives 0.
int64_t Asn1TimeToUnixTime(const asn1_string_st* time);

// Loads the error strings and every cipher and digest; the channel factory
// calls it before it makes the first context.
void InitializeOpenSsl();

}  // namespace velmora
