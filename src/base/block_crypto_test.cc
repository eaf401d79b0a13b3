/*
 * Tests the AES-XTS block cipher against ciphertexts from another implementation, then for round
 * trips, tweak handling, refused input and use by several threads. Keys and plaintexts come from
 * simple counting formulas, so the expected values can be recomputed elsewhere. Errors a caller
 * can cause through metadata are expected as exceptions, and misuse of a call as the death of the
 * process.
 */
#include "base/block_crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/buffer_view.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The keys of the known answers: the bytes 0, 1, 2, ... of the key length.
std::string CountingKey(int length) {
  // For 32 bytes the halves start with 0 and 16, so they differ and the constructor accepts the
  // key.
  std::string key(static_cast<size_t>(length), '\0');
  for (int i = 0; i < length; ++i) {
    key[static_cast<size_t>(i)] = static_cast<char>(i);
  }
  return key;
}

// The plaintext of the known answers: byte i is (7 i + 3) mod 256.
std::string PatternPlaintext(int64_t length) {
  std::string text(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; ++i) {
    // Byte 0 is 3, byte 36 is 255 and byte 37 wraps to 6. As 7 is odd, the pattern repeats only
    // after 256 bytes, so the AES blocks within that span differ.
    text[static_cast<size_t>(i)] = static_cast<char>((i * 7 + 3) & 0xFF);
  }
  return text;
}

// The known answers are lower-case hex without separators, so this has to produce the same form.
std::string Hex(const std::string& bytes) { return ToHexString(bytes.data(), bytes.size()); }

// Ciphertexts computed with another XTS implementation (Python's
// cryptography package, cross-checked for whole AES blocks against XTS
// built by hand from AES-ECB), tweak = block number as 4 little-endian bytes
// followed by 12 zero bytes.
struct KnownAnswer {
  pbrpc::FileEncryptionMethod method;
  int32_t block_no;
  int64_t length;
  // The whole ciphertext, or its first and last 16 bytes for long blocks.
  const char* head;
  const char* tail;
};

// The first and fourth entries share method, block number and first 16 plaintext bytes, and their
// heads begin alike: a full cipher block that is not part of stealing does not depend on the
// unit's length.
constexpr KnownAnswer kKnownAnswers[] = {
    {pbrpc::AES_XTS_128, 7, 32, "0f2c4c2c9dab3aa50eef63532a1a7303e84542e266420332bf9b2ac809208261",
     ""},
    {pbrpc::AES_XTS_256, 1, 32, "f4405455438eab0715cd7d34d678955b594f222051c620cd2b9c49e23db3871e",
     ""},
    // Ciphertext stealing, and every tweak byte of the block number in use.
    {pbrpc::AES_XTS_128, 0x01020304, 17, "8c6c9f182fd31aafe48a0d3a5dce332434", ""},
    {pbrpc::AES_XTS_128, 7, 4096, "0f2c4c2c9dab3aa50eef63532a1a7303",
     "440caac37c01d42a674d7bdaf45c00ce"},
    {pbrpc::AES_XTS_256, 7, 4096, "2a6921cf7bba2c099fe4eaa28d02a1ee",
     "3a97ae9dde6bdaf9a240547734be726d"},
};

TEST(OpenSslAesCryptTest, EncryptsTheKnownAnswersAndDecryptsThemBack) {
  for (const KnownAnswer& answer : kKnownAnswers) {
    SCOPED_TRACE(std::to_string(answer.method) + " block " + std::to_string(answer.block_no) +
                 " length " + std::to_string(answer.length));
    // A new object per answer, so no context keyed for an earlier entry can be reused.
    OpenSslAesCrypt crypt(CountingKey(GetKeySizeBytes(answer.method)), answer.method);
    const std::string plaintext = PatternPlaintext(answer.length);
    // Encrypt writes through a raw pointer and does not resize, so the string needs its full
    // length beforehand.
    std::string ciphertext(plaintext.size(), '\0');
    crypt.Encrypt(answer.block_no, ciphertext.data(), plaintext.data(), answer.length);
    // Long answers are compared at both ends only; their middle is covered by the round trip
    // below.
    if (std::string(answer.tail).empty()) {
      EXPECT_EQ(Hex(ciphertext), answer.head);
    } else {
      EXPECT_EQ(Hex(ciphertext.substr(0, 16)), answer.head);
      EXPECT_EQ(Hex(ciphertext.substr(ciphertext.size() - 16)), answer.tail);
    }
    std::string decrypted(plaintext.size(), '\0');
    crypt.Decrypt(answer.block_no, decrypted.data(), ciphertext.data(), answer.length);
    EXPECT_EQ(decrypted, plaintext);
  }
}

TEST(OpenSslAesCryptTest, TheBlockNumberIsTheTweak) {
  OpenSslAesCrypt crypt(CountingKey(32), pbrpc::AES_XTS_128);
  const std::string plaintext = PatternPlaintext(4096);
  std::string block7(4096, '\0');
  std::string block0(4096, '\0');
  std::string block1(4096, '\0');
  // The three calls come from one thread and reuse one context. If a call kept the previous tweak,
  // block0 and block1 would come out equal.
  crypt.Encrypt(7, block7.data(), plaintext.data(), 4096);
  crypt.Encrypt(0, block0.data(), plaintext.data(), 4096);
  crypt.Encrypt(1, block1.data(), plaintext.data(), 4096);
  EXPECT_NE(block0, block1);
  std::string decrypted(4096, '\0');
  // XTS carries no authentication, so decrypting under the wrong block number reports no error and
  // just yields different bytes.
  crypt.Decrypt(8, decrypted.data(), block7.data(), 4096);
  EXPECT_NE(decrypted, plaintext);
  crypt.Decrypt(7, decrypted.data(), block7.data(), 4096);
  EXPECT_EQ(decrypted, plaintext);
}

TEST(OpenSslAesCryptTest, ShortestUnitsRoundTrip) {
  OpenSslAesCrypt crypt(CountingKey(64), pbrpc::AES_XTS_256);
  // 16 is a single AES block without stealing; 17 and 31 leave the shortest and the longest
  // partial block behind a full one.
  for (const int64_t length : {16, 17, 31}) {
    const std::string plaintext = PatternPlaintext(length);
    std::string ciphertext(plaintext.size(), '\0');
    std::string decrypted(plaintext.size(), '\0');
    crypt.Encrypt(3, ciphertext.data(), plaintext.data(), length);
    crypt.Decrypt(3, decrypted.data(), ciphertext.data(), length);
    EXPECT_EQ(decrypted, plaintext) << length;
    EXPECT_NE(ciphertext, plaintext) << length;
  }
}

TEST(OpenSslAesCryptTest, DescribesItsCipher) {
  OpenSslAesCrypt aes128(CountingKey(32), pbrpc::AES_XTS_128);
  OpenSslAesCrypt aes256(CountingKey(64), pbrpc::AES_XTS_256);
  EXPECT_EQ(aes128.GetBlockSizeBytes(), 16);
  // The length OpenSSL reports and the one the constructor demands come from separate places, so
  // they are held against each other here.
  EXPECT_EQ(aes128.GetKeyLengthBytes(), GetKeySizeBytes(pbrpc::AES_XTS_128));
  EXPECT_EQ(aes256.GetKeyLengthBytes(), GetKeySizeBytes(pbrpc::AES_XTS_256));
  EXPECT_EQ(GetKeySizeBytes(pbrpc::AES_XTS_128), 32);
  EXPECT_EQ(GetKeySizeBytes(pbrpc::AES_XTS_256), 64);
  EXPECT_EQ(aes128.GetCipherName(), "AES-128-XTS");
  EXPECT_EQ(aes256.GetCipherName(), "AES-256-XTS");
}

// Keys and methods come from the metadata service: what the cipher cannot
// take fails the open instead of the process.
TEST(OpenSslAesCryptTest, RefusesKeysAndMethodsItCannotUse) {
  // 16 + 16 bytes is the right length for AES_XTS_128, so this key passes the length check and
  // reaches the comparison of the halves.
  std::string equal_halves = CountingKey(16) + CountingKey(16);
  // The enum has a fixed underlying type, so holding the unnamed value 9 is well defined.
  const auto unknown = static_cast<pbrpc::FileEncryptionMethod>(9);
  struct Case {
    std::string key;
    pbrpc::FileEncryptionMethod method;
    const char* message;
  };
  // The key of repeated letters also serves the secrecy check below: a message quoting it would
  // contain a run of that letter.
  const Case cases[] = {
      {CountingKey(64), pbrpc::AES_XTS_128, "has 64 bytes instead of 32"},
      {CountingKey(32), pbrpc::AES_XTS_256, "has 32 bytes instead of 64"},
      {"", pbrpc::AES_XTS_128, "has 0 bytes instead of 32"},
      {equal_halves, pbrpc::AES_XTS_128, "two equal halves"},
      {std::string(64, 'k'), pbrpc::AES_XTS_256, "two equal halves"},
      {CountingKey(32), unknown, "Unsupported file encryption method: 9"},
  };
  for (const Case& c : cases) {
    try {
      OpenSslAesCrypt crypt(c.key, c.method);
      // Reached only when the constructor did not throw. It records the failure and lets the
      // remaining cases run.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const VelmoraException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // Never the key itself.
      EXPECT_THAT(e.what(), Not(HasSubstr("kkkk")));
    }
  }
  // Called directly because the constructor throws from the cipher lookup first and does not get
  // as far as this function with an unknown method.
  EXPECT_THROW(GetKeySizeBytes(unknown), VelmoraException);
  EXPECT_THROW(FileEncryptionMethodToOpenSslCipher(unknown), VelmoraException);
}

// Threads share one cipher object; each borrows keyed contexts of its own.
TEST(OpenSslAesCryptTest, ManyThreadsUseOneObject) {
  OpenSslAesCrypt crypt(CountingKey(32), pbrpc::AES_XTS_128);
  const std::string plaintext = PatternPlaintext(4096);
  std::string expected(4096, '\0');
  // Computed before the threads start and only read by them afterwards, so it needs no lock.
  crypt.Encrypt(7, expected.data(), plaintext.data(), 4096);
  constexpr int kThreads = 6;
  // One element per thread, so the threads write to separate objects. A vector of bool would pack
  // them into shared bytes and make that a data race.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string ciphertext(4096, '\0');
      std::string decrypted(4096, '\0');
      for (int round = 0; round < 200; ++round) {
        crypt.Encrypt(7, ciphertext.data(), plaintext.data(), 4096);
        crypt.Decrypt(7, decrypted.data(), ciphertext.data(), 4096);
        // Both comparisons are evaluated before the conditional, so a round adds at most 1 however
        // many of them fail.
        failures[t] += ciphertext != expected || decrypted != plaintext ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) {
    // Joining also makes the threads' writes to failures visible to the check below.
    thread.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

TEST(OpenSslAesCryptTest, NoncesDiffer) {
  // Four random bytes: eight draws are all equal with probability 2^-224.
  const uint32_t first = GenerateNonce();
  bool differs = false;
  for (int i = 0; i < 7; ++i) {
    // Once a draw differs, the short circuit skips the remaining ones.
    differs = differs || GenerateNonce() != first;
  }
  EXPECT_TRUE(differs);
  // Nothing is compared here; the test only shows that registration completes.
  RegisterCryptoAlgorithms();
}

TEST(OpenSslAesCryptDeathTest, RefusesUnitsShorterThanOneAesBlockAndInPlaceCalls) {
  OpenSslAesCrypt crypt(CountingKey(32), pbrpc::AES_XTS_128);
  std::string in(32, 'a');
  std::string out(32, '\0');
  // 15 is one byte below the minimum. The statement runs in a child process, so the objects here
  // stay usable for the next check.
  EXPECT_DEATH(crypt.Encrypt(0, out.data(), in.data(), 15),
               "in_len >= AES_BLOCK_SIZE.*Input length \\(15\\) must be larger than the aes "
               "block size \\(16\\)");
  // Length 32 passes the size check, so it is the pointer comparison that ends the process.
  EXPECT_DEATH(crypt.Decrypt(0, in.data(), in.data(), 32),
               "In and out must not point to overlapping memory");
}

}  // namespace
}  // namespace velmora
