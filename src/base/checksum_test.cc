#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc.h"
#include "base/md5.h"
#include "base/siphash.h"
#include "base/text.h"

namespace velmora {
namespace {

const char kCheckInput[] = "123456789";

std::vector<unsigned char> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(length);
  for (auto& byte : bytes) {
    byte = static_cast<unsigned char>(random());
  }
  return bytes;
}

uint32_t ZlibCrc32(const unsigned char* data, size_t length) {
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}

// CRC-32C one bit at a time: the definition the fast routines must match.
uint32_t BitwiseCrc32cRegister(const unsigned char* data, size_t length, uint32_t crc) {
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
  }
  return crc;
}

TEST(Crc32Test, CheckValueAndEmptyInput) {
  EXPECT_EQ(ComputeCrc32(kCheckInput, 9), 0xCBF43926u);
  EXPECT_EQ(ComputeCrc32(kCheckInput, 0), 0u);
  EXPECT_EQ(ComputeCrc32(nullptr, 0), 0u);
}

TEST(Crc32Test, MatchesZlibAcrossTheSlicingThreshold) {
  // Below, at and above the 320 bytes the 64-byte loop needs, at odd offsets.
  const std::vector<unsigned char> bytes = RandomBytes(5016, 1);
  for (const size_t length : {1, 15, 16, 63, 64, 319, 320, 321, 383, 384, 1000, 4096, 4999}) {
    for (const size_t offset : {0, 1, 3}) {
      const unsigned char* data = bytes.data() + offset;
      EXPECT_EQ(ComputeCrc32(data, static_cast<int32_t>(length)), ZlibCrc32(data, length))
          << "length " << length << " offset " << offset;
    }
  }
}

TEST(Crc32Test, CopyingVariantCopiesAndAgrees) {
  const std::vector<unsigned char> source = RandomBytes(1029, 2);
  for (const int32_t length : {0, 7, 320, 1029}) {
    std::vector<unsigned char> destination(source.size() + 1, 0xAA);
    EXPECT_EQ(ComputeCrc32AndCopy(destination.data(), source.data(), length),
              ComputeCrc32(source.data(), length));
    EXPECT_EQ(memcmp(destination.data(), source.data(), length), 0);
    // Not a byte more.
    EXPECT_EQ(destination[length], 0xAA);
  }
}

TEST(Crc32Test, ZeroPaddingEqualsExplicitZeros) {
  const std::vector<unsigned char> bytes = RandomBytes(400, 3);
  for (const int32_t length : {0, 100, 320, 400}) {
    for (const uint32_t zeros : {0u, 1u, 1024u, 4096u}) {
      std::vector<unsigned char> padded(bytes.begin(), bytes.begin() + length);
      padded.resize(length + zeros, 0);
      EXPECT_EQ(ComputeCrc32WithZeroPadding(bytes.data(), length, zeros),
                ZlibCrc32(padded.data(), padded.size()))
          << "length " << length << " zeros " << zeros;
    }
  }
}

TEST(Crc32cTest, CheckValueWithEveryRoutine) {
  EXPECT_EQ(ComputeCrc32c(kCheckInput, 9), 0xE3069283u);
  EXPECT_EQ(ComputeCrc32cIsal(kCheckInput, 9), 0xE3069283u);
  EXPECT_EQ(ComputeCrc32c(kCheckInput, 0), 0u);
  EXPECT_EQ(ComputeCrc32cIsal(kCheckInput, 0), 0u);
  if (CpuSupportsCrc32cAcceleration()) {
    EXPECT_EQ(ComputeCrc32cAccelerated(kCheckInput, 9), 0xE3069283u);
    EXPECT_EQ(ComputeCrc32cAccelerated(kCheckInput, 0), 0u);
  }
}

TEST(Crc32cTest, SelectedRoutineFitsTheProcessor) {
  const Crc32cFunction expected =
      CpuSupportsCrc32cAcceleration() ? &Crc32cAccelerated : &Crc32cIsal;
  EXPECT_EQ(SelectCrc32cFunction(), expected);
}

TEST(Crc32cTest, AcceleratedRoutineMatchesIsalAndTheDefinition) {
  if (!CpuSupportsCrc32cAcceleration()) {
    GTEST_SKIP() << "no SSE4.2 and PCLMULQDQ";
  }
  const std::vector<unsigned char> bytes = RandomBytes(3 * 4096 + 16, 4);
  for (const int32_t length : {0, 1, 4095, 4096, 4097, 8192, 10000, 12288}) {
    for (const size_t offset : {0, 1, 7, 13}) {
      const unsigned char* data = bytes.data() + offset;
      // A register that is neither 0 nor all ones, to catch a lost start value.
      for (const uint32_t start : {0xFFFFFFFFu, 0x12345678u}) {
        const uint32_t reference = BitwiseCrc32cRegister(data, length, start);
        EXPECT_EQ(Crc32cAccelerated(data, length, start), reference)
            << "length " << length << " offset " << offset;
        EXPECT_EQ(Crc32cIsal(data, length, start), reference);
      }
    }
  }
  // Every 4 KiB pattern the fused routine could mishandle: each part of the
  // block on its own.
  for (const int begin : {0, 727, 728, 1455, 1456, 2175, 2176, 4095}) {
    std::vector<unsigned char> block(4096, 0);
    block[begin] = 0x80;
    EXPECT_EQ(Crc32cFused4k(0, block.data()), BitwiseCrc32cRegister(block.data(), 4096, 0))
        << "byte " << begin;
  }
}

TEST(Crc32cTest, ExtendingEqualsComputingTheWhole) {
  const std::vector<unsigned char> bytes = RandomBytes(9000, 5);
  for (const int32_t split : {0, 1, 4096, 5000, 9000}) {
    EXPECT_EQ(ExtendCrc32c(ComputeCrc32c(bytes.data(), split), bytes.data() + split,
                           static_cast<int32_t>(bytes.size()) - split),
              ComputeCrc32c(bytes.data(), static_cast<int32_t>(bytes.size())))
        << "split " << split;
  }
}

TEST(Crc32cTest, ZeroPaddingEqualsExplicitZeros) {
  const std::vector<unsigned char> bytes = RandomBytes(5000, 6);
  for (const int32_t length : {0, 33, 4096, 5000}) {
    for (const int32_t zeros : {-1, 0, 1, 1023, 1024, 1025, 4096}) {
      std::vector<unsigned char> padded(bytes.begin(), bytes.begin() + length);
      padded.resize(length + std::max(zeros, 0), 0);
      EXPECT_EQ(ComputeCrc32cWithZeroPadding(bytes.data(), length, zeros),
                ComputeCrc32c(padded.data(), static_cast<int32_t>(padded.size())))
          << "length " << length << " zeros " << zeros;
    }
  }
}

std::string Md5Hex(const unsigned char digest[kMd5DigestLength]) {
  return FormatHexBytes(std::string(reinterpret_cast<const char*>(digest), kMd5DigestLength));
}

TEST(Md5Test, KnownDigestsOneShotAndIncremental) {
  // The published MD5 test suite.
  const struct {
    std::string input;
    std::string digest;
  } kCases[] = {
      {"", "d4 1d 8c d9 8f 00 b2 04 e9 80 09 98 ec f8 42 7e"},
      {"abc", "90 01 50 98 3c d2 4f b0 d6 96 3f 7d 28 e1 7f 72"},
      {"message digest", "f9 6b 69 7d 7c b7 93 8d 52 5a 2f 31 aa f1 61 d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57 ed f4 a2 2b e3 c9 55 ac 49 da 2e 21 07 b6 7a"},
  };
  for (const auto& c : kCases) {
    unsigned char digest[kMd5DigestLength];
    EXPECT_EQ(ComputeMd5(c.input.data(), c.input.size(), digest), digest);
    EXPECT_EQ(Md5Hex(digest), c.digest) << c.input;

    Md5 md5;
    for (size_t i = 0; i < c.input.size(); i += 7) {
      md5.update(c.input.data() + i,
                 static_cast<uint32_t>(std::min<size_t>(7, c.input.size() - i)));
    }
    unsigned char incremental[kMd5DigestLength];
    md5.digest(incremental);
    EXPECT_EQ(Md5Hex(incremental), c.digest) << c.input;
  }
}

// OpenSSL's SipHash (2 compression and 4 finalisation rounds by default) as
// an independent reference.
std::string OpenSslSipHash(const std::string& message, const unsigned char key[16],
                           size_t out_length) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  size_t size = out_length;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(context, key, 16, params), 1);
  EXPECT_EQ(EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()),
            1);
  unsigned char out[16];
  size_t written = 0;
  EXPECT_EQ(EVP_MAC_final(context, out, &written, sizeof(out)), 1);
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  return std::string(reinterpret_cast<char*>(out), written);
}

TEST(SipHashTest, PublishedVectorsAndOpenSsl) {
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<unsigned char>(i);
  }
  std::string message;
  for (int i = 0; i < 64; ++i) {
    for (const size_t out_length : {8, 16}) {
      uint8_t out[16];
      EXPECT_EQ(siphash(message.data(), message.size(), key, out, out_length), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), out_length),
                OpenSslSipHash(message, key, out_length))
          << "length " << message.size() << " output " << out_length;
    }
    message += static_cast<char>(i);
  }
  // The reference vectors for the empty message and for bytes 00..0e.
  uint8_t out[16];
  siphash("", 0, key, out, 8);
  EXPECT_EQ(FormatHexBytes(std::string(reinterpret_cast<char*>(out), 8)),
            "31 0e 0e dd 47 db 6f 72");
  siphash("", 0, key, out, 16);
  EXPECT_EQ(FormatHexBytes(std::string(reinterpret_cast<char*>(out), 16)),
            "a3 81 7f 04 ba 25 a8 e6 6d f6 72 14 c7 55 02 93");
  siphash(message.data(), 15, key, out, 8);
  uint64_t value;
  memcpy(&value, out, 8);
  EXPECT_EQ(value, 0xa129ca6149be45e5ULL);
}

TEST(SipHashDeathTest, OtherOutputLengthsAreFatal) {
  unsigned char key[16] = {};
  uint8_t out[16];
  EXPECT_DEATH(siphash("x", 1, key, out, 4), "\\(outlen == 8\\) \\|\\| \\(outlen == 16\\)");
}

}  // namespace
}  // namespace velmora
