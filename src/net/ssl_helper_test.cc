/*
 * Runs the certificate toolbox against the real OpenSSL library. Keys and certificates come from
 * the TLS test support, go through the loading functions, in many tests into a fresh context from
 * CreateSSLContext, and the result is read back with OpenSSL's own accessors or compared as text.
 * Error paths are checked by the start of the message, because the rest is OpenSSL's or the
 * system's wording. The "/certificate/known_ca" metric is shared by the whole process, so the
 * tests that look at it first add a certificate themselves instead of relying on the order of the
 * tests.
 */
#include "net/ssl_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <string>

#include "base/exceptions.h"
#include "metrics/string_metrics.h"
#include "net/channel_security.h"
#include "net/ssl_context.h"
#include "net/tls_test_support.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/streamed_text.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tls_testing::GetTestPki;
using tls_testing::MakeTestCertificate;
using tls_testing::TestCertificate;

using testing_support::TextOf;

// The subjects of every certificate in the context's trusted store.
std::vector<std::string> TrustedSubjects(asio::ssl::context& context) {
  std::vector<std::string> subjects;
  // The "get0" calls lend their result: the store keeps ownership of the list and the
  // certificates, so nothing is freed here.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // A store can also hold revocation lists, for which X509_OBJECT_get0_X509 gives null; those
    // are skipped.
    if (certificate != nullptr) subjects.push_back(GetX509NameText(X509_get_subject_name(certificate)));
  }
  // The store does not promise to keep the order of insertion, so sorting lets callers compare
  // against a fixed alphabetical list.
  std::sort(subjects.begin(), subjects.end());
  return subjects;
}

TEST(ChannelSecurityTest, TextForms) {
  EXPECT_EQ(TextOf(ChannelSecurityInformation{SecurityMode::kPlaintext, {}, false}),
            "ChannelSecurityInformation{mode=Plaintext, transport_security=TransportSecurity{}, "
            "data_encryption=0}");
  // The certificate description brings its own quotes and is printed unescaped between another
  // pair, which is why two quotes follow "peer_cert=".
  EXPECT_EQ(TextOf(ChannelSecurityInformation{
                SecurityMode::kNegotiate, {"NULL-SHA256 (TLSv1.2)", "\"CN = s\":SHA-256/ab"}, true}),
            "ChannelSecurityInformation{mode=Negotiate, transport_security=TransportSecurity{"
            "cipher=NULL-SHA256 (TLSv1.2), peer_cert=\"\"CN = s\":SHA-256/ab}, data_encryption=1}");
  EXPECT_EQ(TextOf(SecurityMode::kAuthenticate), "Authenticate");
  EXPECT_EQ(TextOf(SecurityMode::kUnknown), "Unknown");
  // A value outside the enumerators prints as empty text, unlike kUnknown, which has a name.
  EXPECT_EQ(TextOf(static_cast<SecurityMode>('x')), "");
}

TEST(SslTextsTest, VersionNamesAndContextRanges) {
  const std::pair<int, const char*> cases[] = {{0x300, "SSL3"},   {0x301, "TLS1"},
                                               {0x302, "TLS1.1"}, {0x303, "TLS1.2"},
                                               {0x304, "TLS1.3"}, {0x305, "UNKNOWN"}};
  for (const auto& [version, name] : cases) EXPECT_EQ(GetTlsVersionName(version), name);

  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  EXPECT_EQ(GetProtocolRange(*context), "TLS1.2-TLS1.3");

  // TLS 1.3 suites are kept in a list of their own that SSL_CTX_set_cipher_list does not touch, so
  // both calls are needed before the exact names can be compared.
  SSL_CTX_set_ciphersuites(context->native_handle(), "");
  ASSERT_EQ(SSL_CTX_set_cipher_list(context->native_handle(),
                                    "NULL-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:AES256-SHA256"),
            1);
  EXPECT_EQ(GetCipherNames(*context), "NULL-SHA256 ECDHE-ECDSA-AES128-GCM-SHA256 AES256-SHA256");
}

TEST(SslTextsTest, ErrorTexts) {
  // Packs library 20 and reason 134, with 0 as the function. The expected prefix gives both
  // numbers back in decimal; after "error:" only the reason text is checked, since OpenSSL's
  // hexadecimal code depends on how the release packs its numbers.
  const std::error_code verify_failed(static_cast<int>(ERR_PACK(20, 0, 134)),
                                      asio::error::get_ssl_category());
  EXPECT_THAT(GetSslErrorText(verify_failed), StartsWith("(20,134) error:"));
  EXPECT_THAT(GetSslErrorText(verify_failed), HasSubstr("certificate verify failed"));

  // A code of another category takes the fallback: its plain message, without a number prefix.
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  EXPECT_EQ(GetSslErrorText(refused), refused.message());
}

TEST(SslTextsTest, CipherEncryption) {
  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  SSL_CTX_set_ciphersuites(context->native_handle(), "");
  ASSERT_EQ(SSL_CTX_set_cipher_list(context->native_handle(),
                                    "NULL-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256"),
            1);
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context->native_handle());
  // Stops the test unless both suites are there, because the indexes 0 and 1 below rely on that
  // count.
  ASSERT_EQ(sk_SSL_CIPHER_num(ciphers), 2);
  EXPECT_FALSE(IsCipherEncrypting(sk_SSL_CIPHER_value(ciphers, 0)));
  EXPECT_TRUE(IsCipherEncrypting(sk_SSL_CIPHER_value(ciphers, 1)));
}

TEST(SslTextsTest, AsnTimes) {
  // The first and third rows are neighbouring seconds, 2049-12-31 23:59:59 and 2050-01-01
  // 00:00:00, so their results differ by exactly one although they use different encodings.
  const std::pair<const char*, int64_t> cases[] = {
      {"491231235959Z", 2524607999},   // two-digit years below 70 are 20xx
      {"700101000000Z", 0},            // and from 70 on 19xx
      {"20500101000000Z", 2524608000}, // four-digit years as they are
      {"20240229120000Z", 1709208000}, // a leap day
  };
  for (const auto& [text, seconds] : cases) {
    ASN1_TIME* time = ASN1_TIME_new();
    // OpenSSL picks the type from the form of the text: two-digit years become a UTCTime,
    // four-digit years a GeneralizedTime. Both parsing branches are reached this way.
    ASSERT_EQ(ASN1_TIME_set_string(time, text), 1) << text;
    EXPECT_EQ(Asn1TimeToUnixTime(time), seconds) << text;
    ASN1_TIME_free(time);
  }
}

TEST(CertificateDescriptionTest, SubjectAndKeyDigest) {
  X509Ptr certificate = ReadX509FromPem(GetTestPki().server.cert_pem);
  unsigned char digest[32];
  unsigned int length = 0;
  // The digest covers only the contents of the key's bit string, not the surrounding structure
  // that names the algorithm, so it differs from a digest of the whole public key info.
  const ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(certificate.get());
  ASSERT_EQ(EVP_Digest(key_bits->data, key_bits->length, digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned char byte : digest) {
    // Two hex digits and the terminating zero; "%02x" keeps the leading zero, so byte 10 gives
    // "0a" and the text always has 64 digits.
    char two[3];
    snprintf(two, sizeof(two), "%02x", byte);
    hex += two;
  }
  EXPECT_EQ(DescribeCertificate(certificate.get()), "\"CN = server\":SHA-256/" + hex);
}

TEST(CertificateDescriptionTest, SubjectTags) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> subject;
    std::optional<std::string> tenant;
    std::string common_name_tag;
  };
  // A tag needs its letter and a semicolon: "D" alone and "X;tenant1" are passed over, and the
  // search goes on to the next entry. The value ends at the next semicolon, so "D;second;extra"
  // gives "second". A missing tag is nullopt for the unit but an empty string for the common name.
  const Case cases[] = {
      {{{"OU", "D;tenant1"}, {"CN", "C;client7"}}, "tenant1", "client7"},
      {{{"OU", "D"}, {"CN", "client"}}, std::nullopt, ""},
      {{{"OU", "X;tenant1"}, {"OU", "D;second;extra"}}, "second", ""},
      {{{"CN", "plain"}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const TestCertificate made = MakeTestCertificate({.subject = c.subject});
    X509Ptr certificate = ReadX509FromPem(made.cert_pem);
    EXPECT_EQ(GetSubjectOrganizationalUnitTag(certificate.get()), c.tenant);
    EXPECT_EQ(GetSubjectCommonNameTag(certificate.get()), c.common_name_tag);
  }
}

TEST(CertificateLoadingTest, ReadErrorsNameTheirSource) {
  // Catches only VelmoraException, so an exception of another type fails the test by itself. The
  // text "no exception" matches none of the expected prefixes.
  const auto message_of = [](const auto& read) -> std::string {
    try {
      read();
    } catch (const VelmoraException& error) {
      return error.what();
    }
    return "no exception";
  };
  EXPECT_THAT(message_of([] { ReadX509FromPem("not a certificate"); }),
              StartsWith("Error reading X.509 certificate from configuration: ("));
  EXPECT_THAT(message_of([] { ReadX509FromFile("/nonexistent/cert.pem"); }),
              StartsWith("Unable to open certificate file '/nonexistent/cert.pem': "));
  // This file opens and reads without trouble, so both loaders get past the opening step and fail
  // in parsing. The "(" at the end of those prefixes begins OpenSSL's library and reason numbers.
  const std::string garbage = tls_testing::WriteScratchFile("garbage.pem", "garbage");
  EXPECT_THAT(message_of([&] { ReadX509FromFile(garbage); }),
              StartsWith("Error reading X.509 certificate from file: ("));
  EXPECT_THAT(message_of([] { ReadPkcs12File("/nonexistent/bundle.p12"); }),
              StartsWith("Error opening PKCS#12 file '/nonexistent/bundle.p12' :"));
  EXPECT_THAT(message_of([&] { ReadPkcs12File(garbage); }),
              StartsWith("Error reading PKCS#12 certificate (no access rights?): ("));

  const std::string path = tls_testing::WriteScratchFile("server.pem", GetTestPki().server.cert_pem);
  // The temporary X509Ptr lives until the end of the full expression, so the borrowed subject name
  // is still valid while it is turned into text.
  EXPECT_EQ(GetX509NameText(X509_get_subject_name(ReadX509FromFile(path).get())), "CN = server");
}

TEST(CertificateLoadingTest, Pkcs12FromBase64) {
  const std::string der = tls_testing::MakePkcs12Der(GetTestPki().client, {GetTestPki().ca.cert_pem}, "pw");
  std::error_code error;
  EXPECT_NE(ReadPkcs12Base64(tls_testing::Base64Encode(der), error), nullptr);
  EXPECT_FALSE(error);

  // `error` was just seen to be clear, so a code found in it now comes from this call.
  EXPECT_EQ(ReadPkcs12Base64("bm90IGEgYnVuZGxl", error), nullptr);
  EXPECT_EQ(error.category(), asio::error::get_ssl_category());
  try {
    ReadPkcs12Base64("bm90IGEgYnVuZGxl");
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& thrown) {
    EXPECT_THAT(thrown.what(), StartsWith("ReadPkcs12Base64: "));
  }
}

TEST(CertificateAuthorityTest, TrustsEveryCertificateOfAText) {
  const TestCertificate third = MakeTestCertificate({.subject = {{"CN", "Third CA"}}, .ca = true});
  const std::string chain = GetTestPki().ca.cert_pem + GetTestPki().other_ca.cert_pem + third.cert_pem;
  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  AddCertificateAuthority(*context, chain);
  EXPECT_THAT(TrustedSubjects(*context),
              ::testing::ElementsAre("CN = Other CA", "CN = Test CA", "CN = Third CA"));
  // The metric describes the last certificate added, which is the third of the chain, so the order
  // of the concatenation matters here.
  EXPECT_EQ(MetricByName<StringMetric>("/certificate/known_ca")->Value(),
            DescribeCertificate(ReadX509FromPem(third.cert_pem).get()));

  // The same from a file.
  std::unique_ptr<asio::ssl::context> from_file = CreateSSLContext();
  // A second context has its own store, so the count of three cannot include what the first one
  // was given.
  AddCertificateAuthorityFromFile(*from_file, tls_testing::WriteScratchFile("chain.pem", chain));
  EXPECT_EQ(TrustedSubjects(*from_file).size(), 3u);
}

TEST(CertificateAuthorityTest, BadTextsAddNothing) {
  StringMetric* known_ca = MetricByName<StringMetric>("/certificate/known_ca");
  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  // Gives the store and the metric a known start. It is a different authority from the one in the
  // texts below, so a partly added text would show up as "CN = Test CA".
  AddCertificateAuthority(*context, GetTestPki().other_ca.cert_pem);
  const std::string before = known_ca->Value();

  std::string broken = GetTestPki().ca.cert_pem;
  // Overwrites eight characters in the middle with a character outside the base64 alphabet. The
  // length and the markers stay as they were, so the block is still found but cannot be decoded.
  broken.replace(broken.size() / 2, 8, "!!!!!!!!");
  const std::string cases[] = {
      "",
      "no certificate here",
      GetTestPki().ca.cert_pem + broken,  // the good first one is not added either
  };
  for (const std::string& text : cases) {
    // A fresh code for each text, so an error left by the previous one cannot pass for this one's.
    std::error_code error;
    AddCertificateAuthority(*context, text, error);
    EXPECT_TRUE(error) << text;
    EXPECT_EQ(error.category(), asio::error::get_ssl_category());
  }
  EXPECT_THAT(TrustedSubjects(*context), ::testing::ElementsAre("CN = Other CA"));
  EXPECT_EQ(known_ca->Value(), before);

  EXPECT_THROW(AddCertificateAuthorityFromFile(*context, "/nonexistent/ca.pem"), std::system_error);
  std::error_code error;
  AddCertificateAuthorityOpenSSL(*context, nullptr, error);
  EXPECT_TRUE(error);
}

TEST(CertificateUseTest, CertificatesAndKeys) {
  const auto what_of = [](const auto& use) -> std::string {
    try {
      use();
    } catch (const std::system_error& error) {
      return error.what();
    }
    return "no exception";
  };
  const TestCertificate& client = GetTestPki().client;
  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  EXPECT_THAT(what_of([&] { UseCertificate(*context, "garbage"); }), StartsWith("UseCertificate: "));
  EXPECT_THAT(what_of([&] { UsePrivateKey(*context, "garbage"); }), StartsWith("UsePrivateKey: "));
  EXPECT_THAT(what_of([&] { UseCertificateOpenSSL(*context, nullptr); }),
              StartsWith("UseCertificateOpenSSL: "));
  EXPECT_THAT(what_of([&] { UsePrivateKeyOpenSSL(*context, nullptr); }),
              StartsWith("UsePrivateKeyOpenSSL: "));

  // An encrypted key without a password callback fails instead of asking on
  // a terminal; with the context's callback it is decrypted.
  const std::string encrypted = tls_testing::EncryptKeyPem(client.key_pem, "phrase");
  EXPECT_THAT(what_of([&] { UsePrivateKey(*context, encrypted); }), StartsWith("UsePrivateKey: "));
  // The certificate goes in before the key, and the key check at the end needs both in the
  // context.
  UseCertificate(*context, client.cert_pem);
  context->set_password_callback(
      [](std::size_t, asio::ssl::context::password_purpose) { return std::string("phrase"); });
  UsePrivateKey(*context, encrypted);
  // Compares the key with the certificate's public key, which proves that the decrypted key is the
  // client's and not merely that some key was loaded.
  EXPECT_EQ(SSL_CTX_check_private_key(context->native_handle()), 1);
}

}  // namespace
}  // namespace velmora
