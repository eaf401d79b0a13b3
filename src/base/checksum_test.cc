/*
 * Holds the CRC, MD5 and SipHash routines against independent references: zlib, a bit-by-bit
 * CRC-32C, published digests and OpenSSL. Two tables wrap the CRC routines in one signature, so
 * that the same inputs run through all of their entries, leaving out those the processor cannot
 * execute. Further tests work on raw CRC registers, where the start value and the final inversion
 * are left to the caller. Random input uses fixed seeds, so a failure repeats with the same bytes.
 */
#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/crc.h"
#include "base/md5.h"
#include "base/siphash.h"
#include "base/text.h"

namespace velmora {
namespace {

// The customary check input of CRC catalogues. The array also holds a terminating zero, which
// callers leave out by passing length 9.
const char kCheckInput[] = "123456789";

std::vector<unsigned char> RandomBytes(size_t length, uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so the bytes are the same on every
  // platform.
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(length);
  for (auto& byte : bytes) {
    byte = static_cast<unsigned char>(random());
  }
  return bytes;
}

uint32_t ZlibCrc32(const unsigned char* data, size_t length) {
  // zlib inverts the register on entry and exit, so 0 is the start value and the result is already
  // the finished checksum.
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}

// CRC-32C one bit at a time: the definition the fast routines must match.
uint32_t BitwiseCrc32cRegister(const unsigned char* data, size_t length, uint32_t crc) {
  // The raw register goes in and comes out without inversion, so a buffer can be fed in pieces;
  // callers start with all ones and invert at the end for a finished checksum.
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // The bit-reversed form of the polynomial, matching the low-bit-first order. With register 0
      // and the byte 0x80, seven plain shifts leave 1 and the eighth step gives 0x82F63B78.
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
  }
  return crc;
}

// A routine under test, as the finished checksum of a buffer.
struct ChecksumRoutine {
  const char* name;
  // Lambdas without captures convert to this pointer type, which lets the tables be constexpr.
  uint32_t (*compute)(const unsigned char* data, int32_t length);
  // Set for routines built on instructions the processor may lack; calling them without asking
  // Runs first could stop the test with an illegal instruction.
  bool needs_acceleration;
};

// The clamped entries call routines that take a plain count, for which -1 must become an empty
// buffer. The entries without a clamp have to cope with a negative length themselves.
constexpr ChecksumRoutine kCrc32Routines[] = {
    {"ComputeCrc32", [](const unsigned char* d, int32_t n) { return ComputeCrc32(d, n); }, false},
    {"Crc32Table",
     [](const unsigned char* d, int32_t n) { return Crc32Table(0, d, std::max(n, 0)); }, false},
    {"crc32_gzip_refl",
     [](const unsigned char* d, int32_t n) { return crc32_gzip_refl(0, d, std::max(n, 0)); },
     false},
    {"ComputeCrc32WithZeroPadding",
     [](const unsigned char* d, int32_t n) { return ComputeCrc32WithZeroPadding(d, n, 0); }, false},
};

// Crc32cWide works on the raw register, so its entry supplies the starting ones and the final
// inversion. ExtendCrc32c continues a finished checksum and starts from 0, that of an empty
// buffer.
constexpr ChecksumRoutine kCrc32cRoutines[] = {
    {"ComputeCrc32c", [](const unsigned char* d, int32_t n) { return ComputeCrc32c(d, n); }, false},
    {"ComputeCrc32cIsal", [](const unsigned char* d, int32_t n) { return ComputeCrc32cIsal(d, n); },
     false},
    {"ComputeCrc32cAccelerated",
     [](const unsigned char* d, int32_t n) { return ComputeCrc32cAccelerated(d, n); }, true},
    {"Crc32cWide",
     [](const unsigned char* d, int32_t n) { return Crc32cWide(d, n, 0xFFFFFFFFu) ^ 0xFFFFFFFFu; },
     true},
    {"ExtendCrc32c", [](const unsigned char* d, int32_t n) { return ExtendCrc32c(0, d, n); },
     false},
    {"ComputeCrc32cWithZeroPadding",
     [](const unsigned char* d, int32_t n) { return ComputeCrc32cWithZeroPadding(d, n, 0); },
     false},
};

bool Runs(const ChecksumRoutine& routine) {
  return !routine.needs_acceleration || CpuSupportsCrc32cAcceleration();
}

std::vector<unsigned char> Ascending(int count) {
  std::vector<unsigned char> bytes(count);
  for (int i = 0; i < count; ++i) {
    bytes[i] = static_cast<unsigned char>(i);
  }
  return bytes;
}

// Published check values, the same through every routine.
TEST(ChecksumTest, KnownValuesThroughEveryRoutine) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  const std::vector<unsigned char> zeros(32, 0);
  const std::vector<unsigned char> ones(32, 0xFF);
  const std::vector<unsigned char> ascending = Ascending(32);
  const auto* check = reinterpret_cast<const unsigned char*>(kCheckInput);
  const auto* fox_bytes = reinterpret_cast<const unsigned char*>(fox.data());
  // Empty, null and negative-length inputs all give 0: the register keeps its starting ones, and
  // inverting them leaves nothing.
  const struct {
    const unsigned char* data;
    int32_t length;
    uint32_t crc32;
    uint32_t crc32c;
  } kCases[] = {
      {check, 9, 0xCBF43926u, 0xE3069283u},
      {check, 0, 0, 0},
      {nullptr, 0, 0, 0},
      {check, -1, 0, 0},
      {fox_bytes, static_cast<int32_t>(fox.size()), 0x414FA339u, 0x22620404u},
      // The iSCSI test vectors.
      {zeros.data(), 32, 0x190A55ADu, 0x8A9136AAu},
      {ones.data(), 32, 0xFF6CAB0Bu, 0x62A8AB43u},
      {ascending.data(), 32, 0x91267E8Au, 0x46DD794Eu},
  };
  for (const auto& c : kCases) {
    for (const auto& routine : kCrc32Routines) {
      // EXPECT rather than ASSERT, so that one wrong routine does not hide the results of the
      // others.
      EXPECT_EQ(routine.compute(c.data, c.length), c.crc32)
          << routine.name << " length " << c.length;
    }
    for (const auto& routine : kCrc32cRoutines) {
      if (Runs(routine)) {
        EXPECT_EQ(routine.compute(c.data, c.length), c.crc32c)
            << routine.name << " length " << c.length;
      }
    }
  }
}

constexpr int32_t kLongestCompared = 4200;
// Eight starts cover all alignments within a 64-bit word.
constexpr int kStartOffsets = 8;

// Every routine against the references on every length up to a little past
// one block, from every start offset within a word.
TEST(ChecksumTest, EveryRoutineMatchesTheReferencesAtEveryLength) {
  // The furthest read ends at 7 + 4200, inside the 4208 bytes.
  const std::vector<unsigned char> bytes = RandomBytes(kLongestCompared + kStartOffsets, 11);
  for (int offset = 0; offset < kStartOffsets; ++offset) {
    const unsigned char* data = bytes.data() + offset;
    uint32_t crc32c_register = 0xFFFFFFFFu;
    for (int32_t length = 0; length <= kLongestCompared; ++length) {
      if (length > 0) {
        // The reference grows by one byte per length. Recomputing it from the start would take
        // 4200 * 4201 / 2, about 8.8 million, byte steps per offset.
        crc32c_register = BitwiseCrc32cRegister(data + length - 1, 1, crc32c_register);
      }
      const uint32_t crc32 = ZlibCrc32(data, length);
      for (const auto& routine : kCrc32Routines) {
        // ASSERT stops at the first mismatch; a broken routine could otherwise report thousands of
        // length and offset pairs.
        ASSERT_EQ(routine.compute(data, length), crc32)
            << routine.name << " length " << length << " offset " << offset;
      }
      for (const auto& routine : kCrc32cRoutines) {
        if (Runs(routine)) {
          ASSERT_EQ(routine.compute(data, length), crc32c_register ^ 0xFFFFFFFFu)
              << routine.name << " length " << length << " offset " << offset;
        }
      }
    }
  }
}

TEST(ChecksumTest, LongBuffersAndStartRegisters) {
  // Several whole blocks and a tail, and short buffers on both sides of
  // where their checksum splits into side-by-side chains, from a register
  // that is neither 0 nor all ones, to catch a lost start value.
  const std::vector<unsigned char> bytes = RandomBytes(3 * 4096 + 16, 4);
  // The furthest read ends at 13 + 12289 = 12302, inside the 12304 bytes. 12289 is three blocks of
  // 4096 and one byte.
  for (const int32_t length :
       {1, 9, 55, 56, 57, 69, 100, 127, 128, 4095, 4096, 4097, 8192, 10000, 12288, 12289}) {
    for (const size_t offset : {0, 1, 7, 13}) {
      const unsigned char* data = bytes.data() + offset;
      for (const uint32_t start : {0xFFFFFFFFu, 0x12345678u, 0u}) {
        // Registers are compared without inversion, since these routines take and return them raw.
        const uint32_t crc32c = BitwiseCrc32cRegister(data, length, start);
        if (CpuSupportsCrc32cAcceleration()) {
          EXPECT_EQ(Crc32cAccelerated(data, length, start), crc32c) << "length " << length;
          EXPECT_EQ(Crc32cWide(data, length, start), crc32c) << "length " << length;
        }
        EXPECT_EQ(Crc32cIsal(data, length, start), crc32c) << "length " << length;
        // The two CRC-32 routines are compared only with each other here; the tests above tie both
        // to known values from start value 0.
        EXPECT_EQ(crc32_gzip_refl(start, data, length), Crc32Table(start, data, length))
            << "length " << length;
      }
    }
  }
  // Each part of the fused routine's block on its own.
  if (CpuSupportsCrc32cAcceleration()) {
    // The positions are the first and last byte of the block and the neighbours on both sides of
    // 728, 1456 and 2176.
    for (const int begin : {0, 727, 728, 1455, 1456, 2175, 2176, 4095}) {
      std::vector<unsigned char> block(4096, 0);
      // From register 0 the zero bytes contribute nothing, so the result depends on this byte's
      // position alone and no other part can mask a mistake. At position 4095 it is 0x82F63B78,
      // the step worked out by the bitwise routine for 0x80.
      block[begin] = 0x80;
      EXPECT_EQ(Crc32cFused4k(0, block.data()), BitwiseCrc32cRegister(block.data(), 4096, 0))
          << "byte " << begin;
    }
  }
}

TEST(ChecksumTest, SelectedRoutinesFitTheProcessor) {
  // The order of the tests matters: a processor with wide multiplication also passes the narrower
  // check, so the wide routine has to be asked for first.
  Crc32cFunction crc32c = &Crc32cIsal;
  if (CpuSupportsWideCarrylessMultiply()) {
    crc32c = &Crc32cWide;
  } else if (CpuSupportsCrc32cAcceleration()) {
    crc32c = &Crc32cAccelerated;
  }
  // Function addresses are compared, so a different routine that computes the same checksum would
  // still fail.
  EXPECT_EQ(SelectCrc32cFunction(), crc32c);
  EXPECT_EQ(SelectCrc32Function(),
            CpuSupportsCrc32cAcceleration() ? &crc32_gzip_refl : &Crc32Table);
  // Wide multiplication implies the narrow one.
  EXPECT_TRUE(!CpuSupportsWideCarrylessMultiply() || CpuSupportsCrc32cAcceleration());
}

TEST(ChecksumTest, CopyingFormCopiesExactlyAndAgrees) {
  // The longest copy is 3 * 8192 + 5 bytes from an offset of at most 7, which leaves room in both
  // buffers, including the guard byte behind the copy.
  const std::vector<unsigned char> source = RandomBytes(kLongestCompared + 3 * 8192 + 8, 2);
  std::vector<unsigned char> destination(source.size() + 8);
  std::vector<int32_t> lengths;
  // A step of 7 takes length % 8 through all eight source offsets. The destination offset differs
  // in most cases: length 7 copies from offset 7 to offset 5, length 14 from 6 to 2.
  for (int32_t length = 0; length <= kLongestCompared; length += 7) {
    lengths.push_back(length);
  }
  // Past the pieces the copy works in.
  for (const int32_t length : {8191, 8192, 8193, 3 * 8192 + 5}) {
    lengths.push_back(length);
  }
  for (const int32_t length : lengths) {
    const unsigned char* from = source.data() + length % 8;
    unsigned char* to = destination.data() + (length * 3) % 8;
    // Refilled for each length, as bytes left by an earlier copy could make a short copy look
    // complete or spoil the guard bytes.
    std::fill(destination.begin(), destination.end(), 0xAA);
    ASSERT_EQ(ComputeCrc32AndCopy(to, from, length), ZlibCrc32(from, length))
        << "length " << length;
    ASSERT_EQ(memcmp(to, from, length), 0) << "length " << length;
    // Not a byte more, on either side.
    ASSERT_EQ(to[length], 0xAA) << "length " << length;
    // At offset 0 there is no byte in front to look at.
    if (to != destination.data()) {
      ASSERT_EQ(to[-1], 0xAA) << "length " << length;
    }
  }
}

TEST(ChecksumTest, ZeroPaddingEqualsExplicitZeros) {
  const std::vector<unsigned char> bytes = RandomBytes(5000, 6);
  for (const int32_t length : {0, 1, 33, 100, 4096, 5000}) {
    for (const int32_t zeros : {-1, 0, 1, 3, 1023, 1024, 1025, 3996, 4096, 70001}) {
      std::vector<unsigned char> padded(bytes.begin(), bytes.begin() + length);
      // A negative count of zeros stands for no padding, so the reference buffer is clamped in the
      // same way.
      padded.resize(length + std::max(zeros, 0), 0);
      const auto padded_length = static_cast<int32_t>(padded.size());
      EXPECT_EQ(ComputeCrc32cWithZeroPadding(bytes.data(), length, zeros),
                ComputeCrc32c(padded.data(), padded_length))
          << "length " << length << " zeros " << zeros;
      // The CRC-32 form takes an unsigned count, where -1 would turn into 4294967295 zeros.
      if (zeros >= 0) {
        EXPECT_EQ(ComputeCrc32WithZeroPadding(bytes.data(), length, static_cast<uint32_t>(zeros)),
                  ZlibCrc32(padded.data(), padded.size()))
            << "length " << length << " zeros " << zeros;
      }
    }
  }
}

// The register shifts behind the padding, each against running the
// register over real zeros and the portable and carry-less forms against
// each other over the whole range of counts.
TEST(ChecksumTest, RegisterShiftsMatchRunningOverZeros) {
  // 1 << 17 is 131072, the largest count in the list below, so one buffer serves all of them.
  const std::vector<unsigned char> zeros(1 << 17, 0);
  std::mt19937 random(9);
  const bool carryless = CpuSupportsCrc32cAcceleration();
  for (const uint32_t count : {0u, 1u, 2u, 4u, 5u, 255u, 256u, 4095u, 65537u, 131072u}) {
    for (int trial = 0; trial < 4; ++trial) {
      // Register 0 is a case of its own: zeros leave it at 0 whatever their number.
      const uint32_t crc = trial == 0 ? 0u : static_cast<uint32_t>(random());
      // Crc32Table inverts on entry and exit. Passing ~crc places crc itself in the register, and
      // the last inversion reads the raw register back; with count 0 the expression returns crc
      // unchanged.
      const uint32_t crc32 = Crc32Table(~crc, zeros.data(), count) ^ 0xFFFFFFFFu;
      const uint32_t crc32c = BitwiseCrc32cRegister(zeros.data(), count, crc);
      EXPECT_EQ(ShiftCrc32RegisterPortable(crc, count), crc32) << count;
      EXPECT_EQ(ShiftCrc32cRegisterPortable(crc, count), crc32c) << count;
      if (carryless) {
        EXPECT_EQ(ShiftCrc32RegisterCarryless(crc, count), crc32) << count;
        EXPECT_EQ(ShiftCrc32cRegisterCarryless(crc, count), crc32c) << count;
      }
    }
  }
  // The loop below compares the two forms with each other, which needs both. Its counts reach into
  // the billions, too many to run over real zeros.
  if (!carryless) {
    return;
  }
  for (int trial = 0; trial < 200; ++trial) {
    const auto crc = static_cast<uint32_t>(random());
    // The first trial takes the largest possible count, in which all 32 bits are set.
    const uint32_t count = trial == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(random());
    EXPECT_EQ(ShiftCrc32RegisterCarryless(crc, count), ShiftCrc32RegisterPortable(crc, count))
        << count;
    EXPECT_EQ(ShiftCrc32cRegisterCarryless(crc, count), ShiftCrc32cRegisterPortable(crc, count))
        << count;
  }
}

TEST(ChecksumTest, ExtendingEqualsComputingTheWhole) {
  const std::vector<unsigned char> bytes = RandomBytes(9000, 5);
  // Split 0 extends the checksum of nothing and split 9000 adds nothing to the whole; both must
  // still give the full checksum.
  for (const int32_t split : {0, 1, 4096, 5000, 9000}) {
    EXPECT_EQ(ExtendCrc32c(ComputeCrc32c(bytes.data(), split), bytes.data() + split,
                           static_cast<int32_t>(bytes.size()) - split),
              ComputeCrc32c(bytes.data(), static_cast<int32_t>(bytes.size())))
        << "split " << split;
  }
}

std::string Md5Hex(const unsigned char digest[kMd5DigestLength]) {
  // The length is passed explicitly because a digest may contain zero bytes, at which a plain C
  // string would end.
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
    // The function returns the pointer it was given, which allows it to be used inside an
    // expression.
    EXPECT_EQ(ComputeMd5(c.input.data(), c.input.size(), digest), digest);
    EXPECT_EQ(Md5Hex(digest), c.digest) << c.input;

    Md5 md5;
    // Pieces of 7 do not line up with MD5's 64-byte blocks. In the 80-byte input the tenth piece
    // covers bytes 63 to 69 and so crosses the block boundary, and the last piece has 3 bytes. The
    // empty input makes no update call at all.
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
  // The output size has to be known at initialisation because it changes the computation: the
  // 8-byte result is not the beginning of the 16-byte one, as the vectors for the empty message
  // show.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(context, key, 16, params), 1);
  EXPECT_EQ(EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()),
            1);
  unsigned char out[16];
  size_t written = 0;
  EXPECT_EQ(EVP_MAC_final(context, out, &written, sizeof(out)), 1);
  // The context holds its own reference to the algorithm, so both have to be freed.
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
  // The message grows by one byte at the end of each round, so lengths 0 to 63 are compared, with
  // every possible remainder over SipHash's 8-byte words.
  for (int i = 0; i < 64; ++i) {
    for (const size_t out_length : {8, 16}) {
      uint8_t out[16];
      // A return value of 0 means success.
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
  // After the loop the message holds the bytes 00 to 3f, so its first 15 are the 00 to 0e of the
  // published vector.
  siphash(message.data(), 15, key, out, 8);
  uint64_t value;
  // SipHash stores its result in little-endian order, so on a little-endian host the copied bytes
  // read directly as the published number. memcpy avoids an unaligned access.
  memcpy(&value, out, 8);
  EXPECT_EQ(value, 0xa129ca6149be45e5ULL);
}

TEST(SipHashDeathTest, OtherOutputLengthsAreFatal) {
  unsigned char key[16] = {};
  uint8_t out[16];
  // The pattern matches the text of the failed condition, with its brackets and bars escaped
  // because they have a meaning in regular expressions.
  EXPECT_DEATH(siphash("x", 1, key, out, 4), "\\(outlen == 8\\) \\|\\| \\(outlen == 16\\)");
}

}  // namespace
}  // namespace velmora
