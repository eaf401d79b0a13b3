#include "cache/crypto_buffer_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/global_buffer_pool.h"

namespace velmora {
namespace {

// A stand-in cipher that records its calls: each byte is XORed with a value
// of its block number and position, so encrypting twice gives the input and
// a wrong block number gives other bytes.
class RecordingCrypto : public BlockCrypto {
 public:
  void Encrypt(int32_t block_no, char* out, const char* in, int64_t length) override {
    Transform('E', block_no, out, in, length);
  }
  void Decrypt(int32_t block_no, char* out, const char* in, int64_t length) override {
    Transform('D', block_no, out, in, length);
  }
  int32_t GetBlockSizeBytes() const override { return 16; }
  int32_t GetKeyLengthBytes() const override { return 0; }
  std::string GetCipherName() const override { return "recording"; }

  static char Mask(int32_t block_no, int64_t i) {
    return static_cast<char>((block_no * 31 + i * 7 + 1) & 0xFF);
  }
  // "E0 D1 ..." : direction and block number of every call.
  std::string Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  void Transform(char direction, int32_t block_no, char* out, const char* in, int64_t length) {
    EXPECT_NE(out, in);
    if (!calls_.empty()) {
      calls_ += ' ';
    }
    calls_ += direction + std::to_string(block_no);
    EXPECT_EQ(length, 4096) << "one whole block per call";
    for (int64_t i = 0; i < length; ++i) {
      out[i] = static_cast<char>(in[i] ^ Mask(block_no, i));
    }
  }

  std::string calls_;
};

std::string SeededText(int64_t length, int seed) {
  std::string text(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; ++i) {
    text[static_cast<size_t>(i)] = static_cast<char>((i * 13 + seed) & 0xFF);
  }
  return text;
}

class CryptoBufferOperationsTest : public ::testing::Test {
 protected:
  static constexpr int32_t kBlockSize = 4096;

  // A buffer of `blocks` encrypted blocks after a dead zone of
  // `start_offset` bytes, numbered from `start_block_no`.
  BufferView EncryptedBuffer(int64_t start_offset, int32_t start_block_no, int64_t blocks) {
    return GetBufferPool()->AllocateEncryptedView(
        start_offset + blocks * kBlockSize,
        std::make_unique<EncryptDecryptBufferOperations>(start_offset, start_block_no, kBlockSize,
                                                         &crypto_));
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  RecordingCrypto crypto_;
};

// The block copy: partial first and last blocks are decrypted, changed and
// encrypted again; whole blocks take one call each, straight between the
// caller's memory and the buffer.
TEST_F(CryptoBufferOperationsTest, CopiesThroughTheCipherBlockByBlock) {
  struct Case {
    int64_t start_offset;
    int64_t offset;  // view-relative, from the start of the first block
    int64_t length;
    const char* copy_in_calls;
    const char* copy_out_calls;
  };
  const Case cases[] = {
      // Two partial blocks, no whole one.
      {0, 4090, 10, "D5 E5 D6 E6", "D5 D6"},
      // Exactly one aligned block: one call, no scratch.
      {0, 4096, 4096, "E6", "D6"},
      // Head of 3996 bytes, one whole block, tail of 100 bytes.
      {0, 100, 8192, "D5 E5 D7 E7 E6", "D5 D7 D6"},
      // An aligned start with a partial end.
      {0, 0, 100, "D5 E5", "D5"},
      // Inside one block.
      {0, 5000, 20, "D6 E6", "D6"},
      // Whole blocks after a dead zone.
      {512, 0, 8192, "E5 E6", "D5 D6"},
      {512, 4000, 200, "D5 E5 D6 E6", "D5 D6"},
      // Nothing to do.
      {0, 100, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_offset) + " " + std::to_string(c.offset) + " " +
                 std::to_string(c.length));
    BufferView buffer = EncryptedBuffer(c.start_offset, 5, 3);
    // Start from all-zero plain text.
    buffer.FillRange(Range(c.start_offset, 3 * kBlockSize), 0);
    crypto_.ClearCalls();

    const std::string data = SeededText(c.length, 1);
    buffer.CopyIn(Range(c.start_offset + c.offset, c.length), data.data());
    EXPECT_EQ(crypto_.Calls(), c.copy_in_calls);
    crypto_.ClearCalls();
    std::string out(static_cast<size_t>(c.length), '\0');
    buffer.CopyOut(Range(c.start_offset + c.offset, c.length), out.data());
    EXPECT_EQ(crypto_.Calls(), c.copy_out_calls);
    EXPECT_EQ(out, data);

    // The memory holds every block encrypted with its own number, and
    // nothing around the range changed.
    std::string expected_plain(3 * kBlockSize, '\0');
    expected_plain.replace(static_cast<size_t>(c.offset), data.size(), data);
    for (int64_t i = 0; i < 3 * kBlockSize; ++i) {
      const auto block_no = static_cast<int32_t>(5 + i / kBlockSize);
      const char expected = static_cast<char>(expected_plain[static_cast<size_t>(i)] ^
                                              RecordingCrypto::Mask(block_no, i % kBlockSize));
      ASSERT_EQ(buffer.get()[c.start_offset + i], expected) << "byte " << i;
    }
  }
}

TEST_F(CryptoBufferOperationsTest, FillStoresTheEncryptedPattern) {
  BufferView buffer = EncryptedBuffer(0, 0, 2);
  buffer.FillRange(Range(0, 2 * kBlockSize), 0);
  buffer.FillRange(Range(4000, 200), 0xAB);
  std::string out(2 * kBlockSize, '\0');
  buffer.CopyOut(Range(0, 2 * kBlockSize), out.data());
  EXPECT_EQ(out.substr(4000, 200), std::string(200, '\xAB'));
  EXPECT_EQ(out.substr(0, 4000), std::string(4000, '\0'));
  EXPECT_EQ(out.substr(4200), std::string(2 * kBlockSize - 4200, '\0'));
  EXPECT_NE(buffer.get()[4000], '\xAB');
  EXPECT_FALSE(buffer.IsMemoryCopy());
}

// With the real cipher the buffer's memory is the stored format: block i of
// the buffer enciphered with tweak start block number + i.
TEST_F(CryptoBufferOperationsTest, StoresAesXtsCiphertextOfTheBlockNumber) {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) {
    key[static_cast<size_t>(i)] = static_cast<char>(i);
  }
  OpenSslAesCrypt aes(key, pbrpc::AES_XTS_128);
  BufferView buffer = GetBufferPool()->AllocateEncryptedView(
      kBlockSize + 100, std::make_unique<EncryptDecryptBufferOperations>(100, 7, kBlockSize, &aes));
  std::string plaintext(kBlockSize, '\0');
  for (int64_t i = 0; i < kBlockSize; ++i) {
    plaintext[static_cast<size_t>(i)] = static_cast<char>((i * 7 + 3) & 0xFF);
  }
  buffer.CopyIn(Range(100, kBlockSize), plaintext.data());
  // Block 7 of the known answers of the cipher's own test.
  EXPECT_EQ(ToHexString(buffer.get() + 100, 16), "0f2c4c2c9dab3aa50eef63532a1a7303");
  EXPECT_EQ(ToHexString(buffer.get() + 100 + kBlockSize - 16, 16),
            "440caac37c01d42a674d7bdaf45c00ce");
  std::string out(60, '\0');
  buffer.CopyOut(Range(100 + 1000, 60), out.data());
  EXPECT_EQ(out, plaintext.substr(1000, 60));
}

// Received payload holds whole ciphertext blocks; each call deciphers one
// and keeps the part the range wants.
TEST_F(CryptoBufferOperationsTest, DecryptsReceivedBlocksIntoPlainMemory) {
  struct Case {
    int64_t start_offset;
    int64_t buffer_offset;
    int64_t length;
    int32_t block_no;         // the block the cipher must be called with
    int64_t offset_in_block;  // where the range's bytes lie in that block
  };
  const Case cases[] = {
      {0, 4196, 100, 3 + 1, 100},
      {512, 3584, 4096, 3 + 1, 0},
      {0, 0, 4096, 3, 0},
      {0, 8190, 2, 3 + 1, 4094},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_offset) + " " + std::to_string(c.buffer_offset));
    BufferView buffer = GetBufferPool()->AllocateEncryptedView(
        3 * kBlockSize,
        std::make_unique<DecryptRpcBufferOperations>(c.start_offset, 3, kBlockSize, &crypto_));
    EXPECT_FALSE(buffer.IsMemoryCopy());
    const std::string plain = SeededText(kBlockSize, 9);
    std::string ciphertext(kBlockSize, '\0');
    crypto_.Encrypt(c.block_no, ciphertext.data(), plain.data(), kBlockSize);
    crypto_.ClearCalls();
    buffer.CopyRpcIn(Range(c.buffer_offset, c.length), ciphertext.data());
    EXPECT_EQ(crypto_.Calls(), "D" + std::to_string(c.block_no));
    EXPECT_EQ(std::string(buffer.get() + c.buffer_offset, static_cast<size_t>(c.length)),
              plain.substr(static_cast<size_t>(c.offset_in_block), static_cast<size_t>(c.length)));
    // Plain memory: copies out and in are plain.
    std::string out(static_cast<size_t>(c.length), '\0');
    buffer.CopyOut(Range(c.buffer_offset, c.length), out.data());
    EXPECT_EQ(crypto_.Calls(), "D" + std::to_string(c.block_no));
  }
}

TEST(XtsBlockNumberTest, CountsBlocksOfTheStorageFileAndRefusesWhatIsBeyond32Bits) {
  EXPECT_EQ(XtsBlockNumber(0, 1 << 20, 4096, 3), 3);
  EXPECT_EQ(XtsBlockNumber(2, 1 << 20, 4096, 5), 517);
  // The last block number the stored tweak holds.
  const int64_t last_object = (int64_t{1} << 31) / 256 - 1;
  EXPECT_EQ(XtsBlockNumber(last_object, 1 << 20, 4096, 255), INT32_MAX);
  EXPECT_EQ(XtsBlockNumber(last_object, 1 << 20, 4096, 0, 256), INT32_MAX - 255);
  struct Case {
    int64_t object_no;
    int32_t block_in_object;
    int64_t block_count;
  };
  const Case beyond[] = {
      {last_object + 1, 0, 1},
      {last_object, 255, 2},
      {last_object, 0, 257},
      // The product overflows 64 bits.
      {INT64_MAX / 2, 0, 1},
  };
  for (const Case& c : beyond) {
    try {
      XtsBlockNumber(c.object_no, 1 << 20, 4096, c.block_in_object, c.block_count);
      ADD_FAILURE() << c.object_no;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EFBIG);
      EXPECT_THAT(e.what(), ::testing::HasSubstr("beyond the largest block number"));
    }
  }
}

using CryptoBufferOperationsDeathTest = CryptoBufferOperationsTest;

TEST_F(CryptoBufferOperationsDeathTest, BrokenInvariantsAreFatal) {
  BufferView buffer = EncryptedBuffer(512, 0, 1);
  std::string out(100, '\0');
  EXPECT_DEATH(buffer.CopyOut(Range(500, 100), out.data()), "offset in dead zone: ");
  EXPECT_DEATH(buffer.CopyIn(Range(0, 1), out.data()), "offset in dead zone: ");

  BufferView rpc = GetBufferPool()->AllocateEncryptedView(
      3 * kBlockSize, std::make_unique<DecryptRpcBufferOperations>(0, 0, kBlockSize, &crypto_));
  const std::string block(kBlockSize, 'x');
  EXPECT_DEATH(rpc.CopyRpcIn(Range(100, kBlockSize), block.data()), "block_offset == 0");
  EXPECT_DEATH(rpc.CopyRpcIn(Range(4000, 200), block.data()), "block_offset \\+ size");

  EXPECT_DEATH(EncryptDecryptBufferOperations(0, -1, kBlockSize, &crypto_), "start_block_no >= 0");
  EXPECT_DEATH(DecryptRpcBufferOperations(0, 0, 8, &crypto_), "block_size >= crypto");
  EXPECT_DEATH(DecryptRpcBufferOperations(0, 0, kBlockSize, nullptr), "crypto != nullptr");
}

}  // namespace
}  // namespace velmora
