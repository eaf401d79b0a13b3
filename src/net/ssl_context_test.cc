/*
 * Checks how TLS settings become an asio SSL context: which suites and protocol versions it gets,
 * which source supplies certificate and key, what a failure says, and which metrics change. Each
 * test fills a TlsSources, hands it to MakeTlsOptions and then looks at the native SSL_CTX, the
 * exception text, the captured log or a metric. Settings are changed through ScopedTunable objects
 * that have to be in place before the context is built. Metrics outlive a single test, so one
 * check compares with a value saved beforehand instead of a fixed one.
 */
#include "net/ssl_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/string_metrics.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "net/tls_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tls_testing::GetTestPki;

using tls_testing::ScopedTunable;
using tls_testing::TlsSources;

std::shared_ptr<rpc::SSLOptions> MakeTlsOptions(const TlsSources& sources) {
  return tls_testing::MakeSslOptions(sources);
}

// The certificate pointer is borrowed from the context and must not be freed. A context without a
// client certificate yields "", which is what the CA-only rows below expect.
std::string ContextCertificateSubject(asio::ssl::context& context) {
  X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
  return certificate == nullptr ? "" : GetX509NameText(X509_get_subject_name(certificate));
}

// Counts the objects held in the context's trust store. The list is borrowed from the store, so
// nothing is freed here.
int TrustedCount(asio::ssl::context& context) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle())));
}

// Turns the outcome of CreateContext into text that matchers can examine. The fixed "no exception"
// result makes a load that wrongly succeeds fail the prefix checks with a readable message.
// Exceptions of another type are not caught and fail the test by themselves.
std::string CreateContextError(const TlsSources& sources) {
  try {
    MakeTlsOptions(sources)->CreateContext(false);
  } catch (const VelmoraException& error) {
    return error.what();
  }
  return "no exception";
}

// Compared as one string, so the order counts as well as the membership: the three TLS 1.3 suites
// come first, then the four ECDHE suites for TLS 1.2.
const char kEncryptedNames[] =
    "TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256 TLS_AES_128_GCM_SHA256 "
    "ECDHE-ECDSA-CHACHA20-POLY1305 ECDHE-RSA-CHACHA20-POLY1305 ECDHE-ECDSA-AES128-GCM-SHA256 "
    "ECDHE-ECDSA-AES256-GCM-SHA384";

// Being disabled outweighs the rest: neither a configured CA, nor negotiation, nor the force
// argument brings a context into being. Default-constructed options behave the same way.
TEST(SslContextTest, DisabledOptionsMakeNoContext) {
  auto options = MakeTlsOptions({.ca = GetTestPki().ca.cert_pem, .negotiate = true, .enabled = false});
  EXPECT_EQ(options->CreateContext(false), nullptr);
  EXPECT_EQ(options->CreateContext(true), nullptr);
  EXPECT_EQ(std::make_shared<rpc::SSLOptions>()->CreateContext(true), nullptr);
}

// Encryption can be forced by the CreateContext argument or by a tunable, and the table covers
// both routes.
TEST(SslContextTest, CipherListsFollowTheSecurityMode) {
  struct Case {
    bool negotiate;
    bool force;
    const char* force_tunable;
    std::string names;
    std::string range;
  };
  // Only negotiation without either kind of force ends with the integrity-only suite, and then the
  // range is pinned to TLS 1.2. Rows two and three reach the same encrypted list, one by the
  // argument and one by the tunable. Without negotiation the list is already the encrypted one, so
  // forcing changes nothing in the last row.
  const Case cases[] = {
      {true, false, "false", "NULL-SHA256", "TLS1.2-TLS1.2"},
      {true, true, "false", kEncryptedNames, "TLS1.2-TLS1.3"},
      {true, false, "true", kEncryptedNames, "TLS1.2-TLS1.3"},
      {false, false, "false", kEncryptedNames, "TLS1.2-TLS1.3"},
      {false, true, "false", kEncryptedNames, "TLS1.2-TLS1.3"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each row's setting ends with its iteration and does not
    // leak into the next row.
    ScopedTunable force("rpc.forceEncryptConnections", c.force_tunable);
    auto context = MakeTlsOptions({.ca = GetTestPki().ca.cert_pem, .negotiate = c.negotiate})
                       ->CreateContext(c.force);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(GetCipherNames(*context), c.names) << c.negotiate << c.force << c.force_tunable;
    EXPECT_EQ(GetProtocolRange(*context), c.range) << c.negotiate << c.force << c.force_tunable;
  }

  // Without TLS 1.3 suites the protocol stops at TLS 1.2 in every mode.
  ScopedTunable no_tls13("rpc.tls.cipher_suites_tls13", "");
  // Both passes force encryption, so the negotiating one would otherwise reach TLS 1.3 as in the
  // table above. An upper bound of TLS 1.2 is therefore the effect of the emptied suite list.
  for (const bool negotiate : {false, true}) {
    auto context =
        MakeTlsOptions({.ca = GetTestPki().ca.cert_pem, .negotiate = negotiate})->CreateContext(true);
    EXPECT_EQ(GetProtocolRange(*context), "TLS1.2-TLS1.2");
  }
}

// A cipher list that OpenSSL rejects does not stop the context from being made, so the log is the
// one place where the mistake shows. The capture has to exist before CreateContext runs.
TEST(SslContextTest, BadCipherListIsLoggedNotThrown) {
  ScopedTunable bad("rpc.tls.cipher_suites", "NO-SUCH-CIPHER");
  ScopedLogCapture log;
  auto context = MakeTlsOptions({.ca = GetTestPki().ca.cert_pem})->CreateContext(false);
  EXPECT_NE(context, nullptr);
  // The text in the last parentheses names the failing OpenSSL call and the list concerned. Here
  // that is "cipher_list"; the plaintext list fails with "null" in the same place.
  EXPECT_TRUE(log.Contains(
      "TLS initialization failed. Connections to Velmora Services may fail with TLS/SSL errors. "
      "Please check your OpenSSL installation. If you see this message again please file a bug "
      "report. (SSL_CTX_set_cipher_list(cipher_list) failed)"));
}

TEST(SslContextTest, MaterialComesFromTheFirstSourcePresent) {
  const tls_testing::TestPki& pki = GetTestPki();
  // The CA travels inside the bundle. That is why the two PKCS#12 rows expect one trusted
  // certificate although they name no usable CA of their own.
  const std::string bundle = tls_testing::MakePkcs12Der(pki.client, {pki.ca.cert_pem}, "bundle-pw");
  const std::string bundle_file = tls_testing::WriteScratchFile("client.p12", bundle);
  // Shared by the text row and the file row, so both succeed only if the key passphrase reaches
  // the code that reads the key.
  const std::string encrypted_key = tls_testing::EncryptKeyPem(pki.client.key_pem, "key-pw");
  const std::string ca_file = tls_testing::WriteScratchFile("ca.pem", pki.ca.cert_pem);
  const std::string cert_file = tls_testing::WriteScratchFile("client.pem", pki.client.cert_pem);
  const std::string key_file = tls_testing::WriteScratchFile("client.key", encrypted_key);
  // OpenSSL's one-line name form puts quotes around a value containing ';', hence the escaped
  // quotes in the expected text.
  const std::string client_subject = "OU = \"D;tenant1\", CN = \"C;client7\"";

  struct Case {
    const char* what;
    TlsSources sources;
    std::string subject;
    // Expected size of the trust store. The "pem texts" row joins two CA certificates into one
    // string and expects 2, which shows that reading goes on past the first PEM block.
    int trusted;
  };
  // Values such as "unused" and the /nonexistent paths would fail to load if they were touched, so
  // success in those rows proves that the bundle took precedence over the PEM settings.
  const Case cases[] = {
      // The PKCS#12 file wins; the PEM files (which do not exist) are not read.
      {"pkcs12 file",
       {.ca_file = "/nonexistent/ca", .cert_file = "/nonexistent/c", .key_file = "/nonexistent/k",
        .pkcs12_file = bundle_file, .pkcs12_passphrase = "bundle-pw"},
       client_subject, 1},
      {"pkcs12 text",
       {.pkcs12_passphrase = "bundle-pw", .cert = "unused", .key = "unused",
        .pkcs12 = tls_testing::Base64Encode(bundle)},
       client_subject, 1},
      // Texts; the encrypted key is opened with the key passphrase.
      {"pem texts",
       {.key_passphrase = "key-pw", .ca = pki.ca.cert_pem + pki.other_ca.cert_pem,
        .cert = pki.client.cert_pem, .key = encrypted_key},
       client_subject, 2},
      {"pem files",
       {.ca_file = ca_file, .cert_file = cert_file, .key_file = key_file, .key_passphrase = "key-pw"},
       client_subject, 1},
      // A certificate file without its key: only the CA file is loaded.
      {"ca file", {.ca_file = ca_file, .cert_file = cert_file}, "", 1},
      // A certificate text without its key: only the CA list is loaded.
      {"ca text", {.ca = pki.ca.cert_pem, .cert = pki.client.cert_pem}, "", 1},
  };
  for (const Case& c : cases) {
    // Declared outside the assertion because ASSERT_NO_THROW runs its statement in a scope of its
    // own, and the context is needed after it.
    std::unique_ptr<asio::ssl::context> context;
    ASSERT_NO_THROW(context = MakeTlsOptions(c.sources)->CreateContext(false)) << c.what;
    EXPECT_EQ(ContextCertificateSubject(*context), c.subject) << c.what;
    EXPECT_EQ(TrustedCount(*context), c.trusted) << c.what;
    // The key check compares the loaded key with the loaded certificate. A CA-only context has
    // neither, so the check would fail there for no useful reason.
    if (!c.subject.empty()) {
      EXPECT_EQ(SSL_CTX_check_private_key(context->native_handle()), 1) << c.what;
    }
  }
}

TEST(SslContextTest, UnusableMaterialNamesWhatToCheck) {
  const tls_testing::TestPki& pki = GetTestPki();
  // No CA is put in this bundle: the row that uses it fails on the passphrase, before the contents
  // matter.
  const std::string bundle = tls_testing::MakePkcs12Der(pki.client, {}, "bundle-pw");
  const std::string garbage_file = tls_testing::WriteScratchFile("garbage", "garbage");
  const std::string ca_file = tls_testing::WriteScratchFile("ca.pem", pki.ca.cert_pem);
  const std::string cert_file = tls_testing::WriteScratchFile("client.pem", pki.client.cert_pem);
  struct Case {
    TlsSources sources;
    // Only the start and the end of each message are fixed. The middle carries OpenSSL's own
    // wording, which the test leaves open; an empty suffix matches anything.
    std::string prefix;
    std::string suffix;
  };
  // The word after "Failed to load certificates: '" is the operation that failed, so it tells at
  // which step loading stopped. The first row has a certificate but neither key nor CA, which
  // counts as no configuration at all; with a CA, the same certificate is passed over and the CA
  // alone is used. The encrypted key comes without a passphrase and must fail instead of asking
  // for one. The closing advice differs between files and texts, and between a key pair and a CA
  // alone.
  const Case cases[] = {
      {{.cert = pki.client.cert_pem}, "SSL enabled but no valid SSL configuration found.", ""},
      {{.pkcs12_passphrase = "wrong", .pkcs12 = tls_testing::Base64Encode(bundle)},
       "Error parsing PKCS#12 certificate. Please check if the supplied certificate password is "
       "correct.(",
       ""},
      {{.pkcs12 = "bm90IGEgYnVuZGxl"}, "Error reading PKCS#12 string ('pkcs12' option). (", ""},
      {{.pkcs12_file = garbage_file}, "Error reading PKCS#12 certificate (no access rights?): ", ""},
      {{.ca = pki.ca.cert_pem, .cert = "garbage", .key = pki.client.key_pem},
       "Failed to load certificates: 'UseCertificate: ",
       "' Please check your private key and certificate."},
      {{.ca = pki.ca.cert_pem, .cert = pki.client.cert_pem,
        .key = tls_testing::EncryptKeyPem(pki.client.key_pem, "key-pw")},
       "Failed to load certificates: 'UsePrivateKey: ",
       "' Please check your private key and certificate."},
      {{.ca_file = ca_file, .cert_file = cert_file, .key_file = garbage_file},
       "Failed to load certificates: 'use_private_key_file: ",
       "' Please check your private key and certificate file."},
      {{.ca_file = garbage_file}, "Failed to load certificates: 'AddCertificateAuthority: ",
       "' Please check your CA file."},
      {{.ca = "garbage"}, "Failed to load certificates: 'AddCertificateAuthority: ",
       "' Please check your CA configuration."},
  };
  for (const Case& c : cases) {
    const std::string error = CreateContextError(c.sources);
    EXPECT_THAT(error, StartsWith(c.prefix));
    EXPECT_THAT(error, ::testing::EndsWith(c.suffix));
  }
}

TEST(SslContextTest, AFileThatCannotBeReadIsNamedWithTheSystemsReason) {
  const tls_testing::TestPki& pki = GetTestPki();
  const std::string ca_file = tls_testing::WriteScratchFile("ca.pem", pki.ca.cert_pem);
  const std::string cert_file = tls_testing::WriteScratchFile("client.pem", pki.client.cert_pem);
  // Encrypted with a distinctive passphrase, so that the leak checks in the loop below can search
  // messages and log lines for it.
  const std::string key_file = tls_testing::WriteScratchFile(
      "client.key", tls_testing::EncryptKeyPem(pki.client.key_pem, "secret-passphrase"));
  const std::string directory = std::filesystem::path(ca_file).parent_path().string();
  const std::string missing = directory + "/missing.pem";
  // Error number and text as Linux gives them: 2 is ENOENT, and 21 below is EISDIR.
  const std::string kMissing = "2: No such file or directory";
  const std::string kDirectory = "21: Is a directory";
  const std::string kPemFiles = "' Please check your private key and certificate file.";
  struct Case {
    const char* what;
    TlsSources sources;
    // The specified message: its start and end.
    std::string prefix;
    std::string suffix;
    // Named in the message itself, or else in the line logged before it.
    std::string named;
    // When true, the reason is already part of the exception text and the log is not examined, so
    // `named` stays empty. When false, the reason must appear in the log exactly once.
    bool in_message;
  };
  // The first two rows leave out the key passphrase on purpose: the CA and then the certificate
  // are loaded before the key, so those errors come first. A missing CA file ends with different
  // advice depending on whether it stands alone or with a certificate and key.
  const Case cases[] = {
      {"missing CA file of three",
       {.ca_file = missing, .cert_file = cert_file, .key_file = key_file},
       "Failed to load certificates: 'AddCertificateAuthority: ", kPemFiles,
       "Cannot read the TLS CA file '" + missing + "': " + kMissing, false},
      {"missing certificate file",
       {.ca_file = ca_file, .cert_file = missing, .key_file = key_file},
       "Failed to load certificates: 'use_certificate_chain_file: ", kPemFiles,
       "Cannot read the TLS certificate file '" + missing + "': " + kMissing, false},
      {"key file that is a directory",
       {.ca_file = ca_file, .cert_file = cert_file, .key_file = directory,
        .key_passphrase = "secret-passphrase"},
       "Failed to load certificates: 'use_private_key_file: ", kPemFiles,
       "Cannot read the TLS key file '" + directory + "': " + kDirectory, false},
      {"missing CA file alone", {.ca_file = missing},
       "Failed to load certificates: 'AddCertificateAuthority: ", "' Please check your CA file.",
       "Cannot read the TLS CA file '" + missing + "': " + kMissing, false},
      {"missing bundle", {.pkcs12_file = missing, .pkcs12_passphrase = "secret-passphrase"},
       "Error opening PKCS#12 file '" + missing + "' :" + kMissing, "", "", true},
      {"bundle that is a directory",
       {.pkcs12_file = directory, .pkcs12_passphrase = "secret-passphrase"},
       "Error reading PKCS#12 certificate (no access rights?): ",
       " (file '" + directory + "': " + kDirectory + ")", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each row keeps the count below from including lines logged by earlier
    // rows.
    ScopedLogCapture log;
    const std::string error = CreateContextError(c.sources);
    EXPECT_THAT(error, StartsWith(c.prefix));
    EXPECT_THAT(error, ::testing::EndsWith(c.suffix));
    if (!c.in_message) {
      EXPECT_EQ(log.Count(c.named), 1);
    }
    // Neither the passphrase nor any key material is ever shown.
    for (const std::string& text : log.lines()) {
      EXPECT_THAT(text, Not(HasSubstr("secret-passphrase")));
      EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
    }
    EXPECT_THAT(error, Not(HasSubstr("secret-passphrase")));
  }

  // The client certificate read for its tags: a file that opens but does
  // not read names itself after OpenSSL's text.
  const std::string cert_errors[][2] = {
      {missing, "Unable to open certificate file '" + missing + "': " + kMissing},
      {directory, "Error reading X.509 certificate from file: "},
  };
  // The missing file fails on opening and is named in the prefix itself. The directory opens and
  // then fails on reading, so its path and reason come at the end.
  for (const auto& [path, prefix] : cert_errors) {
    try {
      MakeTlsOptions({.cert_file = path})->GetTenantDomain();
      // Reached only if GetTenantDomain returned, which would mean that an unreadable path was
      // accepted.
      ADD_FAILURE() << path << " read";
    } catch (const VelmoraException& error) {
      EXPECT_THAT(error.what(), StartsWith(prefix));
      if (path == directory) {
        EXPECT_THAT(error.what(), ::testing::EndsWith(" (file '" + directory + "': " + kDirectory + ")"));
      }
    }
  }
  // A readable file is named without a reason.
  EXPECT_EQ(FileReadProblem(ca_file), "");
  EXPECT_EQ(FileReadProblem(missing), kMissing);
}

TEST(SslContextTest, ClientCertificateTagsAndExpiry) {
  const tls_testing::TestPki& pki = GetTestPki();
  // The subject holds an OU entry but no CN, so the tenant can be found while the common name tag
  // comes back as "".
  const tls_testing::TestCertificate expiring = tls_testing::MakeTestCertificate(
      {.subject = {{"OU", "D;tenant2"}}, .not_after = "20500101000000Z"}, &pki.ca);
  GaugeMetric* expiration = MetricByName<GaugeMetric>("/certificate/expiration_timestamp");

  auto from_text = MakeTlsOptions({.cert = expiring.cert_pem});
  EXPECT_EQ(from_text->GetTenantDomain(), "tenant2");
  // 20500101000000Z is midnight UTC on 1 January 2050. That is 80 years of 365 days plus 20 leap
  // days, or 29220 days, and times 86400 gives 2524608000 seconds.
  EXPECT_EQ(expiration->Value(), 2524608000);
  EXPECT_EQ(from_text->GetCommonNameTag(), "");

  const std::string bundle = tls_testing::MakePkcs12Der(pki.client, {}, "pw");
  // The bundle and the certificate text name different tenants, so "tenant1" below shows that the
  // bundle is preferred for the tags too.
  auto from_bundle = MakeTlsOptions(
      {.pkcs12_passphrase = "pw", .cert = expiring.cert_pem, .pkcs12 = tls_testing::Base64Encode(bundle)});
  EXPECT_EQ(from_bundle->GetTenantDomain(), "tenant1");
  EXPECT_EQ(from_bundle->GetCommonNameTag(), "client7");

  auto from_file =
      MakeTlsOptions({.cert_file = tls_testing::WriteScratchFile("client.pem", pki.client.cert_pem)});
  x509_st* raw = nullptr;
  from_file->GetX509Cert(&raw);
  // GetX509Cert hands over a raw pointer that the caller has to free; X509Ptr takes it over at
  // once so that a failing check cannot leak it.
  X509Ptr certificate(raw);
  EXPECT_EQ(GetSubjectOrganizationalUnitTag(certificate.get()), "tenant1");

  // A missing client certificate and a bundle that cannot be opened are both reported by an
  // exception, not by an empty tag.
  EXPECT_THROW(MakeTlsOptions({.ca = pki.ca.cert_pem})->GetTenantDomain(), VelmoraException);
  EXPECT_THROW(MakeTlsOptions({.pkcs12_passphrase = "wrong", .pkcs12 = tls_testing::Base64Encode(bundle)})
                   ->GetTenantDomain(),
               VelmoraException);
}

TEST(SslContextTest, InitializationPublishesWhatIsInEffect) {
  auto* protocols = MetricByName<StringMetric>("/rpc_client/tls_protocols");
  auto* encrypted = MetricByName<StringMetric>("/rpc_client/tls_cipher_suites_encrypted");
  auto* plaintext = MetricByName<StringMetric>("/rpc_client/tls_cipher_suites_plaintext");

  // Without negotiation no suites are set, and none published: the metric
  // keeps what an earlier context in this process left there.
  const std::string encrypted_before = encrypted->Value();
  // Options like these make no context for connections, yet initialization still publishes the
  // protocol range.
  std::make_shared<rpc::SSLOptions>()->InitializeSslContext();
  EXPECT_EQ(protocols->Value(), "TLS1.2-TLS1.3");
  EXPECT_EQ(encrypted->Value(), encrypted_before);

  MakeTlsOptions({.ca = GetTestPki().ca.cert_pem, .negotiate = true})->InitializeSslContext();
  EXPECT_EQ(encrypted->Value(), kEncryptedNames);
  // The published plaintext list puts the TLS 1.3 suites ahead of NULL-SHA256, unlike the
  // negotiating context in the cipher list test, which holds NULL-SHA256 alone.
  EXPECT_EQ(plaintext->Value(),
            "TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256 TLS_AES_128_GCM_SHA256 "
            "NULL-SHA256");

  ScopedTunable bad("rpc.tls.negotiate_all_cipher_suites", "NO-SUCH-CIPHER");
  ScopedLogCapture log;
  // Like a bad encrypted list, a bad plaintext list is logged and does not throw; an escaping
  // exception would fail the test here.
  MakeTlsOptions({.ca = GetTestPki().ca.cert_pem, .negotiate = true})->InitializeSslContext();
  EXPECT_TRUE(log.Contains("(SSL_CTX_set_cipher_list(null) failed)"));
}

}  // namespace
}  // namespace velmora
