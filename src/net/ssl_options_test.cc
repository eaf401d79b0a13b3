#include "net/ssl_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace velmora::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kBegin = "-----BEGIN CERTIFICATE-----";
const std::string kEnd = "-----END CERTIFICATE-----";

std::string Body(size_t length) {
  std::string body;
  for (size_t i = 0; i < length; ++i) {
    body += static_cast<char>('A' + i % 26);
  }
  return body;
}

TEST(NormalizePemTest, GivesOneLineBlocksTheirLinesBack) {
  const std::string body = Body(100);
  EXPECT_EQ(NormalizePem(kBegin + body + kEnd),
            kBegin + "\n" + body.substr(0, 64) + "\n" + body.substr(64) + "\n" + kEnd);

  const std::string exact = Body(128);
  EXPECT_EQ(NormalizePem(kBegin + exact + kEnd),
            kBegin + "\n" + exact.substr(0, 64) + "\n" + exact.substr(64) + "\n" + kEnd);
  EXPECT_EQ(NormalizePem(kBegin + kEnd), kBegin + "\n" + kEnd);
  EXPECT_EQ(NormalizePem("-----BEGIN RSA PRIVATE KEY-----ab+/=-----END RSA PRIVATE KEY-----"),
            "-----BEGIN RSA PRIVATE KEY-----\nab+/=\n-----END RSA PRIVATE KEY-----");
}

TEST(NormalizePemTest, LeavesEverythingElseAlone) {
  const std::string body = Body(100);
  const std::string unchanged[] = {
      "",
      "not a certificate",
      kBegin + body + kEnd + "\n",
      kBegin + "\n" + body + "\n" + kEnd,
      "x" + kBegin + body + kEnd,
      kBegin + body + kEnd + "x",
      kBegin + body,
      "-----BEGIN CERT-IFICATE-----" + body + kEnd,
      kBegin + body + "-----END CERTIFICATE----",
      "-----BEGIN -----",
  };
  for (const std::string& text : unchanged) {
    EXPECT_EQ(NormalizePem(text), text);
  }
}

TEST(NormalizePemTest, ReformsEachBlockOfAChainOnOneLine) {
  const std::string first = Body(70);
  const std::string second = Body(10);
  EXPECT_EQ(NormalizePem(kBegin + first + kEnd + kBegin + second + kEnd),
            kBegin + "\n" + first.substr(0, 64) + "\n" + first.substr(64) + "\n" + kEnd + "\n" +
                kBegin + "\n" + second + "\n" + kEnd);
  // Something between the blocks: not a chain, taken as one block.
  const std::string joined = kBegin + "AB" + kEnd + "x" + kBegin + "CD" + kEnd;
  EXPECT_EQ(NormalizePem(joined), kBegin + "\n" + "AB" + kEnd + "x" + kBegin + "CD" + "\n" + kEnd);
}

TEST(SSLOptionsTest, DefaultMeansNoTls) {
  SSLOptions options;
  EXPECT_FALSE(options.enabled());
  EXPECT_FALSE(options.negotiate_mode());
  EXPECT_EQ(options.ca_file(), "");
  EXPECT_THAT(options.ca(), IsEmpty());
  EXPECT_EQ(options.key(), "");
  std::ostringstream text;
  text << options;
  EXPECT_EQ(text.str(), "SSLOptions{enabled=0, negotiate_mode=0}");
}

TEST(SSLOptionsTest, KeepsPathsAndSecretsAndReformsPemTexts) {
  const std::string body = Body(70);
  const std::string one_line = kBegin + body + kEnd;
  const std::string formed = NormalizePem(one_line);
  SSLOptions options(true, "ca.pem", "cert.pem", "key.pem", "key secret", "bundle.p12",
                     "bundle secret", one_line, one_line, one_line, "MIIB+/=", false);
  EXPECT_TRUE(options.enabled());
  EXPECT_FALSE(options.negotiate_mode());
  EXPECT_EQ(options.ca_file(), "ca.pem");
  EXPECT_EQ(options.cert_file(), "cert.pem");
  EXPECT_EQ(options.key_file(), "key.pem");
  EXPECT_EQ(options.key_passphrase(), "key secret");
  EXPECT_EQ(options.pkcs12_file(), "bundle.p12");
  EXPECT_EQ(options.pkcs12_passphrase(), "bundle secret");
  EXPECT_THAT(options.ca(), ElementsAre(formed));
  EXPECT_EQ(options.cert(), formed);
  EXPECT_EQ(options.key(), formed);
  EXPECT_EQ(options.pkcs12(), "MIIB+/=");

  // The text form shows no secret.
  std::ostringstream text;
  text << options;
  EXPECT_EQ(text.str(), "SSLOptions{enabled=1, negotiate_mode=0}");

  SSLOptions ca_less(true, "", "", "", "", "", "", "", "", "", "", true);
  EXPECT_THAT(ca_less.ca(), IsEmpty());
  EXPECT_TRUE(ca_less.negotiate_mode());

  options.SetCertificates({"a", "b"}, one_line, "k", "p");
  EXPECT_THAT(options.ca(), ElementsAre("a", "b"));
  EXPECT_EQ(options.cert(), one_line);
  EXPECT_EQ(options.key(), "k");
  EXPECT_EQ(options.pkcs12(), "p");
}

}  // namespace
}  // namespace velmora::rpc
