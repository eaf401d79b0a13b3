/*
 * Wraps OpenSSL for the TLS client code: it reads certificates, keys and PKCS#12 bundles, installs
 * them in an asio SSL context, and renders suites, names, versions, times and errors as text or
 * numbers. The loading functions clear the thread's OpenSSL error queue before they start and take
 * its oldest entry on failure, so the reported reason belongs to that call. Failures leave as an
 * exception or through an error_code parameter, and the throwing overloads wrap the others.
 * Objects read here are returned in owning pointers, while installing one in a context leaves the
 * caller's own reference in place.
 */
#include "net/ssl_helper.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/exceptions.h"
#include "base/text.h"
#include "metrics/string_metrics.h"

namespace velmora {
namespace {

// Set anew for each CA that is added, so it shows the last one and not the whole list.
StringMetric known_ca_metric("/certificate/known_ca", "Configured CA Certificates");

// Frees an OpenSSL BIO when the scope ends.
struct SslBioDeleter {
  // Frees a whole chain, not just its first element; the base64 reader below relies on this for
  // its two linked BIOs.
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using SslBioPtr = std::unique_ptr<BIO, SslBioDeleter>;

// The BIO reads straight from the string's memory without copying it, so `text` has to outlive the
// returned pointer.
SslBioPtr MemoryBioOf(const std::string& text) {
  return SslBioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// unique_ptr does not call its deleter for a null pointer, so fclose is not reached when fopen
// failed.
struct SslFileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// The error at the head of the thread's queue as a TLS-category code.  An
// empty queue (a failure OpenSSL did not explain) still gives an error.
std::error_code TakeSslError(int fallback_reason = ERR_R_INTERNAL_ERROR) {
  unsigned long code = ERR_get_error();
  // An error_code with value 0 would read as success, so a failure that left nothing in the queue
  // gets the fallback reason.
  if (code == 0) code = ERR_PACK(ERR_LIB_SSL, 0, fallback_reason);
  // Drops the remaining entries, which would otherwise be taken for the cause of a later failure
  // on this thread.
  ERR_clear_error();
  return std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// The text of the error at the head of the queue, as GetSslErrorText writes
// it; "" when the queue is empty.
std::string TakeSslErrorText() {
  // Only peeks, because TakeSslError would replace an empty queue with its fallback error instead
  // of leaving the text empty.
  const unsigned long code = ERR_peek_error();
  if (code == 0) return "";
  return GetSslErrorText(TakeSslError());
}

// `operation` becomes the start of the exception's text, as in "AddCertificateAuthority: ...", and
// so tells which step failed.
void ThrowIfError(const std::error_code& error, const char* operation) {
  if (error) throw std::system_error(error, operation);
}

// " (file '<path>': <reason>)", or without the reason when the file reads:
// OpenSSL's text of a failed read names neither the file nor the system's
// reason.
std::string FileSuffix(const std::string& path) {
  // The file is tried again after the failed read, so the reason describes its state at this
  // moment. A file that reads but holds bad data gets only its path.
  const std::string problem = FileReadProblem(path);
  return " (file '" + path + "'" + (problem.empty() ? "" : ": " + problem) + ")";
}

}  // namespace

// Returns "" when the file can be read, otherwise the system's reason. Opening is not enough of a
// test: a directory opens read-only and fails only at the first read. An empty file counts as
// readable, since read then returns 0.
std::string FileReadProblem(const std::string& path) {
  // Non-blocking, so that a FIFO named by mistake cannot hold the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ErrnoToString(errno);
  char byte = 0;
  std::string problem;
  // EAGAIN can result from the non-blocking open and EINTR from a signal; neither means that the
  // file is unreadable. The reason is saved before close, which may change errno.
  if (::read(fd, &byte, 1) < 0 && errno != EAGAIN && errno != EINTR) problem = ErrnoToString(errno);
  ::close(fd);
  return problem;
}

// Gives up one reference; the certificate lives on as long as a context or store holds its own.
void X509Deleter::operator()(x509_st* certificate) const { X509_free(certificate); }

void Pkcs12Deleter::operator()(PKCS12_st* bundle) const { PKCS12_free(bundle); }

// Parses the first certificate in the text and ignores what follows it. The result is never null,
// because a failed parse throws.
X509Ptr ReadX509FromPem(const std::string& pem) {
  ERR_clear_error();
  SslBioPtr bio = MemoryBioOf(pem);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) {
    throw VelmoraException("Error reading X.509 certificate from configuration: " +
                           TakeSslErrorText());
  }
  return certificate;
}

X509Ptr ReadX509FromFile(const std::string& path) {
  ERR_clear_error();
  std::unique_ptr<FILE, SslFileCloser> file(fopen(path.c_str(), "r"));
  if (file == nullptr) {
    // Nothing has been parsed yet, so the system's errno is the reason here. Once the file is
    // open, the message uses OpenSSL's text followed by FileSuffix.
    throw VelmoraException("Unable to open certificate file '" + path +
                           "': " + ErrnoToString(errno));
  }
  X509Ptr certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) {
    throw VelmoraException("Error reading X.509 certificate from file: " + TakeSslErrorText() +
                           FileSuffix(path));
  }
  return certificate;
}

Pkcs12Ptr ReadPkcs12File(const std::string& path) {
  ERR_clear_error();
  std::unique_ptr<FILE, SslFileCloser> file(fopen(path.c_str(), "rb"));
  if (file == nullptr) {
    throw VelmoraException("Error opening PKCS#12 file '" + path + "' :" + ErrnoToString(errno));
  }
  // Decodes only the outer structure, which needs no passphrase. A wrong passphrase therefore
  // shows up later, when the bundle is unpacked.
  Pkcs12Ptr bundle(d2i_PKCS12_fp(file.get(), nullptr));
  if (bundle == nullptr) {
    throw VelmoraException("Error reading PKCS#12 certificate (no access rights?): " +
                           TakeSslErrorText() + FileSuffix(path));
  }
  return bundle;
}

// Reports through `error`, which is reset first so that a caller may reuse the variable. The
// returned pointer is null exactly when `error` is set.
Pkcs12Ptr ReadPkcs12Base64(const std::string& base64, std::error_code& error) {
  ERR_clear_error();
  error.clear();
  BIO* decoder = BIO_new(BIO_f_base64());
  // Has the decoder treat the input as one line; by default it expects base64 broken up by
  // newlines.
  BIO_set_flags(decoder, BIO_FLAGS_BASE64_NO_NL);
  // The decoder sits in front of the memory BIO: the parser reads DER from the decoder, which
  // pulls base64 text from memory. BIO_push returns the head of the chain, so this one pointer
  // owns both.
  SslBioPtr chain(BIO_push(decoder, BIO_new_mem_buf(base64.data(), static_cast<int>(base64.size()))));
  Pkcs12Ptr bundle(d2i_PKCS12_bio(chain.get(), nullptr));
  if (bundle == nullptr) error = TakeSslError(ERR_R_PASSED_INVALID_ARGUMENT);
  return bundle;
}

Pkcs12Ptr ReadPkcs12Base64(const std::string& base64) {
  std::error_code error;
  Pkcs12Ptr bundle = ReadPkcs12Base64(base64, error);
  ThrowIfError(error, "ReadPkcs12Base64");
  return bundle;
}

// Installs the first certificate in the text. The context takes its own reference, so the local
// pointer can release its one at the end of the scope.
void UseCertificate(asio::ssl::context& context, const std::string& pem) {
  ERR_clear_error();
  SslBioPtr bio = MemoryBioOf(pem);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr ||
      SSL_CTX_use_certificate(context.native_handle(), certificate.get()) != 1) {
    throw std::system_error(TakeSslError(), "UseCertificate");
  }
}

namespace {

// Answers a key's passphrase request with nothing, so that a key that needs
// one fails instead of OpenSSL prompting on a terminal.
int RefusePassphraseRequest(char*, int, int, void*) { return 0; }

}  // namespace

void UsePrivateKey(asio::ssl::context& context, const std::string& pem) {
  ERR_clear_error();
  SSL_CTX* handle = context.native_handle();
  // The PEM reader does not know the context, so the passphrase callback and its data are fetched
  // from it and passed on. A passphrase for an encrypted key must therefore be set on the context
  // before this call.
  pem_password_cb* callback = SSL_CTX_get_default_passwd_cb(handle);
  void* callback_data = SSL_CTX_get_default_passwd_cb_userdata(handle);
  if (callback == nullptr) callback = &RefusePassphraseRequest;
  SslBioPtr bio = MemoryBioOf(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, callback, callback_data);
  const bool used = key != nullptr && SSL_CTX_use_PrivateKey(handle, key) == 1;
  // The context holds its own reference after success, and the call accepts null, so this one line
  // covers every outcome.
  EVP_PKEY_free(key);
  if (!used) throw std::system_error(TakeSslError(), "UsePrivateKey");
}

// With a null certificate no OpenSSL function runs and the queue is still empty, so the fallback
// reason reports the null parameter. Ownership stays with the caller.
void UseCertificateOpenSSL(asio::ssl::context& context, x509_st* certificate) {
  ERR_clear_error();
  if (certificate == nullptr ||
      SSL_CTX_use_certificate(context.native_handle(), certificate) != 1) {
    throw std::system_error(TakeSslError(ERR_R_PASSED_NULL_PARAMETER), "UseCertificateOpenSSL");
  }
}

// Follows the same pattern as UseCertificateOpenSSL: the caller keeps its key, and null is
// reported as an error.
void UsePrivateKeyOpenSSL(asio::ssl::context& context, evp_pkey_st* key) {
  ERR_clear_error();
  if (key == nullptr || SSL_CTX_use_PrivateKey(context.native_handle(), key) != 1) {
    throw std::system_error(TakeSslError(ERR_R_PASSED_NULL_PARAMETER), "UsePrivateKeyOpenSSL");
  }
}

void AddCertificateAuthorityOpenSSL(asio::ssl::context& context, x509_st* certificate,
                                    std::error_code& error) {
  ERR_clear_error();
  error.clear();
  if (certificate == nullptr) {
    error = TakeSslError(ERR_R_PASSED_NULL_PARAMETER);
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  // The store takes its own reference to the certificate.
  if (X509_STORE_add_cert(store, certificate) != 1) {
    error = TakeSslError();
    return;
  }
  // Reached only after the store accepted the certificate, so a refused one does not appear in the
  // metric.
  known_ca_metric.Set(DescribeCertificate(certificate));
}

void AddCertificateAuthorityOpenSSL(asio::ssl::context& context, x509_st* certificate) {
  std::error_code error;
  AddCertificateAuthorityOpenSSL(context, certificate, error);
  ThrowIfError(error, "AddCertificateAuthorityOpenSSL");
}

// Adds every certificate in the text to the trust store. It works in two passes, parsing first and
// adding second.
void AddCertificateAuthority(asio::ssl::context& context, const std::string& pem,
                             std::error_code& error) {
  ERR_clear_error();
  error.clear();
  // Every certificate is parsed before any is trusted, so that a broken
  // entry in the middle of a chain leaves the store as it was.
  std::vector<X509Ptr> certificates;
  SslBioPtr bio = MemoryBioOf(pem);
  while (true) {
    // This variant also accepts the "TRUSTED CERTIFICATE" form of PEM block.
    X509Ptr certificate(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (certificate == nullptr) break;
    certificates.push_back(std::move(certificate));
  }
  // The loop always ends with a failed read, so the newest queue entry has to tell why. "No start
  // line" means that no further PEM block was found; anything else means that a block was there
  // but broken.
  const unsigned long last_error = ERR_peek_last_error();
  const bool text_ended = ERR_GET_LIB(last_error) == ERR_LIB_PEM &&
                          ERR_GET_REASON(last_error) == PEM_R_NO_START_LINE;
  // Text without any certificate also ends in "no start line", so the empty list is tested as
  // well. "garbage", for instance, is refused by that test.
  if (certificates.empty() || !text_ended) {
    error = TakeSslError();
    return;
  }
  ERR_clear_error();
  for (const X509Ptr& certificate : certificates) {
    AddCertificateAuthorityOpenSSL(context, certificate.get(), error);
    // Stops at the first certificate the store refuses; those added before it stay trusted.
    if (error) return;
  }
}

void AddCertificateAuthority(asio::ssl::context& context, const std::string& pem) {
  std::error_code error;
  AddCertificateAuthority(context, pem, error);
  ThrowIfError(error, "AddCertificateAuthority");
}

// A file that cannot be opened yields empty text, which then fails as text without a certificate.
// The error thus does not name the file; FileReadProblem can supply the reason.
void AddCertificateAuthorityFromFile(asio::ssl::context& context, const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  AddCertificateAuthority(context, text.str());
}

std::string GetSslErrorText(const std::error_code& error) {
  // Errors of other categories, such as socket errors, have no library and reason numbers and keep
  // their own message.
  if (error.category() != asio::error::get_ssl_category()) return error.message();
  // Goes through unsigned int so that a code with its top bit set, negative as an int, is not
  // sign-extended to a wider and different number.
  const unsigned long code = static_cast<unsigned int>(error.value());
  char buffer[128] = {};
  ERR_error_string_n(code, buffer, sizeof(buffer));
  // A failed certificate check, for example, starts with "(20,134) ": library 20, reason 134.
  return "(" + std::to_string(ERR_GET_LIB(code)) + "," + std::to_string(ERR_GET_REASON(code)) +
         ") " + buffer;
}

std::string GetCipherDescription(const ssl_st* ssl) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  const char* name = SSL_CIPHER_get_name(cipher);
  // Gives, for example, "NULL-SHA256 (TLSv1.2)". The name falls back to "(NONE)" if OpenSSL
  // returns none.
  return std::string(name != nullptr ? name : "(NONE)") + " (" + SSL_get_version(ssl) + ")";
}

// Looks for "Enc=None" in OpenSSL's description, which is how an integrity-only suite such as
// NULL-SHA256 is marked.
bool IsCipherEncrypting(const ssl_cipher_st* cipher) {
  char description[256] = {};
  if (SSL_CIPHER_description(cipher, description, sizeof(description)) == nullptr) return true;
  return std::string(description).find("Enc=None") == std::string::npos;
}

std::string GetX509NameText(const X509_name_st* name) {
  SslBioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied into the string before the BIO
  // is freed. An empty name gives length 0 and an empty string.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, length > 0 ? static_cast<size_t>(length) : 0);
}

std::string DescribeCertificate(x509_st* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int digest_length = 0;
  // Hashes the public key and not the whole certificate, so a certificate renewed with the same
  // key keeps the same fingerprint.
  X509_pubkey_digest(certificate, EVP_sha256(), digest, &digest_length);
  static const char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < digest_length; ++i) {
    // High half first, then the low half: byte 0xA7 becomes "a7". The 32 bytes of SHA-256 make 64
    // characters.
    hex.push_back(kHexDigits[digest[i] >> 4]);
    hex.push_back(kHexDigits[digest[i] & 0xF]);
  }
  return "\"" + GetX509NameText(X509_get_subject_name(certificate)) + "\":SHA-256/" + hex;
}

std::string DescribePeerCertificate(const ssl_st* ssl) {
  // This getter adds a reference, which X509Ptr releases again. Without a peer certificate the
  // result is "".
  X509Ptr peer(SSL_get1_peer_certificate(ssl));
  if (peer == nullptr) return "";
  return DescribeCertificate(peer.get());
}

std::string GetTlsVersionName(int version) {
  switch (version) {
    case SSL3_VERSION:
      return "SSL3";
    case TLS1_VERSION:
      return "TLS1";
    case TLS1_1_VERSION:
      return "TLS1.1";
    case TLS1_2_VERSION:
      return "TLS1.2";
    case TLS1_3_VERSION:
      return "TLS1.3";
    // Also covers 0, which OpenSSL uses for a protocol bound that is not set.
    default:
      return "UNKNOWN";
  }
}

std::string GetProtocolRange(const asio::ssl::context& context) {
  // native_handle is not a const member, hence the cast; the calls below only read from the
  // context.
  SSL_CTX* handle = const_cast<asio::ssl::context&>(context).native_handle();
  return GetTlsVersionName(static_cast<int>(SSL_CTX_get_min_proto_version(handle))) + "-" +
         GetTlsVersionName(static_cast<int>(SSL_CTX_get_max_proto_version(handle)));
}

namespace {

std::vector<std::string> CipherNamesOf(STACK_OF(SSL_CIPHER) * ciphers) {
  std::vector<std::string> names;
  // The list may be null, and then the result is empty.
  for (int i = 0; ciphers != nullptr && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  return names;
}

// The value of the first subject entry named `field` whose text is
// "<tag>;<value>" (further ';' pieces ignored).
std::optional<std::string> FindSubjectTag(x509_st* certificate, const char* field,
                                          const char* tag) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const char* short_name = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    if (short_name == nullptr || std::string(short_name) != field) continue;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    std::string value;
    // A failed conversion gives a negative length and leaves `value` empty, so the entry simply
    // does not match.
    if (length > 0) value.assign(reinterpret_cast<const char*>(utf8), length);
    // The conversion allocates its output, which has to be freed here; a null pointer is fine.
    OPENSSL_free(utf8);
    // Empty pieces are kept so that positions hold: "D;tenant1" splits into "D" and "tenant1" and
    // returns "tenant1", while "D;" returns an empty value instead of counting as no match.
    const std::vector<std::string> pieces = SplitString(value, ";", /*skip_empty=*/false);
    if (pieces.size() >= 2 && pieces[0] == tag) return pieces[1];
  }
  return std::nullopt;
}

}  // namespace

std::string GetCipherNames(const asio::ssl::context& context) {
  SSL_CTX* handle = const_cast<asio::ssl::context&>(context).native_handle();
  return JoinStrings(CipherNamesOf(SSL_CTX_get_ciphers(handle)), " ");
}

// Puts a space after every name, the last one included, whereas GetCipherNames puts spaces only
// between names.
std::string GetCipherListText(const ssl_st* ssl) {
  std::string text;
  for (const std::string& name : CipherNamesOf(SSL_get_ciphers(ssl))) text += name + " ";
  return text;
}

// A missing tag and an empty one both come back as "". The organizational unit variant below
// returns nullopt when the tag is missing.
std::string GetSubjectCommonNameTag(x509_st* certificate) {
  return FindSubjectTag(certificate, "CN", "C").value_or("");
}

std::optional<std::string> GetSubjectOrganizationalUnitTag(x509_st* certificate) {
  return FindSubjectTag(certificate, "OU", "D");
}

namespace {

// The value of `count` decimal digits at `text`; -1 when one is not a digit.
int ReadAsn1Digits(const char* text, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Returns seconds since 1970 in UTC, or 0 when the type is neither of the two handled, the text is
// too short or a digit is wrong.
int64_t Asn1TimeToUnixTime(const asn1_string_st* time) {
  const int type = ASN1_STRING_type(time);
  const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  const int length = ASN1_STRING_length(time);
  int year_digits = 0;
  if (type == V_ASN1_UTCTIME) {
    year_digits = 2;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    year_digits = 4;
  } else {
    return 0;
  }
  // After the year come two digits each for month, day, hour, minute and second, ten in all.
  // "20500101000000Z" has 15 characters and needs at least 14.
  if (length < year_digits + 10) return 0;
  int year = ReadAsn1Digits(text, year_digits);
  if (year_digits == 2 && year >= 0) year += year >= 70 ? 1900 : 2000;
  struct tm fields = {};
  fields.tm_year = year - 1900;
  // tm_mon counts from 0. Unreadable digits give -2 and month "00" gives -1, and the check below
  // rejects both.
  fields.tm_mon = ReadAsn1Digits(text + year_digits, 2) - 1;
  fields.tm_mday = ReadAsn1Digits(text + year_digits + 2, 2);
  fields.tm_hour = ReadAsn1Digits(text + year_digits + 4, 2);
  fields.tm_min = ReadAsn1Digits(text + year_digits + 6, 2);
  fields.tm_sec = ReadAsn1Digits(text + year_digits + 8, 2);
  if (year < 0 || fields.tm_mon < 0 || fields.tm_mday < 0 || fields.tm_hour < 0 ||
      fields.tm_min < 0 || fields.tm_sec < 0) {
    return 0;
  }
  // timegm takes the fields as UTC, so the machine's time zone has no effect on the result.
  return static_cast<int64_t>(timegm(&fields));
}

// Calling this more than once does no harm, since OpenSSL performs each of these steps a single
// time.
void InitializeOpenSsl() {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace velmora
