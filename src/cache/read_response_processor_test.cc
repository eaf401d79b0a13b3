/*
 * Checks how storage read responses are placed in cache or application memory, by feeding
 * hand-built responses to ReadResponseProcessor. The fixture starts with an unencrypted V2 format,
 * and UseFormat swaps in another one. Respond then fills payload_ and metadata_, a test may alter
 * single metadata entries, and Process runs the processor on the result. Three outcomes are told
 * apart: a byte count, -1 with a text in error_ for a CRC mismatch, and a PosixErrorException for
 * a malformed block list. Plain destinations are pre-filled with a letter, so that untouched
 * memory differs from zeroed memory.
 */
#include "cache/read_response_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/crypto_buffer_operations.h"
#include "cache/storage_targets.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/global_buffer_pool.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int32_t kReadBlockSize = 4096;

// The stored CRC of method CRC_32C: zlib's CRC-32 of the bytes padded with
// zeros to a whole block.
int32_t ZlibBlockCrc(const std::string& bytes) {
  std::string block = bytes;
  block.resize(kReadBlockSize, '\0');
  // The metadata holds the CRC as a signed 32-bit number, so values from 2^31 up turn negative
  // here.
  return static_cast<int32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size())));
}

std::string ReadPattern(int64_t length, int seed) {
  std::string text(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; ++i) {
    // Values run from 1 to 251 and are never zero, so pattern bytes cannot pass for zero fill. The
    // period of 251 does not divide the block size, so neighbouring blocks differ: with seed 1,
    // block 0 starts with 2 and block 1 with 129.
    text[static_cast<size_t>(i)] = static_cast<char>((i * 11 + seed) % 251 + 1);
  }
  return text;
}

// A target with chosen memory per block; records which blocks were asked.
class RecordingReadTarget : public ReadToCacheTarget {
 public:
  void Offer(int32_t block_no, BufferView view, int64_t offset_in_block = 0) {
    blocks_[block_no] = {std::move(view), offset_in_block};
  }
  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override {
    // Recorded before the lookup, so a block that was asked for but not offered shows up too.
    asked_.push_back(block_no);
    auto it = blocks_.find(block_no);
    if (it == blocks_.end()) {
      return BufferView();
    }
    *offset_in_block = it->second.offset;
    return it->second.view;
  }
  const std::vector<int32_t>& asked() const { return asked_; }

 private:
  struct Offered {
    BufferView view;
    int64_t offset;
  };
  std::map<int32_t, Offered> blocks_;
  std::vector<int32_t> asked_;
};

class ReadResponseProcessorTest : public ::testing::Test {
 protected:
  ReadResponseProcessorTest() { UseFormat(pbrpc::V2_METADATA_HEADER_4K, false); }

  // Replaces the configuration and the processor together, because the processor is built on a raw
  // pointer to the configuration. The default object size of 1 MiB makes 256 blocks, so 255 is the
  // last valid block number.
  void UseFormat(pbrpc::PersistentFormat persistent_format, bool encrypted,
                 int64_t object_size = 1 << 20) {
    pbrpc::IoPolicy policy;
    policy.set_enable_client_checksum_verification_after_read(true);
    config_ = std::make_unique<CacheConfiguration>(policy, false, 0, encrypted);
    pbrpc::OnDiskFormat format;
    format.set_persistent_format(persistent_format);
    format.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
    format.set_object_size_bytes(object_size);
    format.set_block_size_bytes(kReadBlockSize);
    config_->SetOnDiskFormat(format);
    processor_ = std::make_unique<ReadResponseProcessor>(kReadBlockSize, config_.get());
  }

  // Payload bytes and one entry per block (CRCs of the data).
  void Respond(const std::string& data, const std::vector<int32_t>& block_numbers) {
    payload_ = GetBufferPool()->AllocateView(static_cast<int64_t>(data.size()));
    payload_.CopyIn(Range(0, payload_.size()), data.data());
    metadata_.Clear();
    for (size_t i = 0; i < block_numbers.size(); ++i) {
      osd::BlockMetadata* md = metadata_.Add();
      md->set_block_number(block_numbers[i]);
      // Payload position follows the entry's index, not its block number: for blocks 2, 3 and 4
      // the data lie at 0, 4096 and 8192.
      const size_t start = i * kReadBlockSize;
      // substr throws std::out_of_range once start is beyond the data, and some tests list more
      // blocks than the payload holds; those entries take the other branch.
      md->set_crc(ZlibBlockCrc(start < data.size() ? data.substr(start, kReadBlockSize) : ""));
    }
  }

  // Works on the current payload_ and metadata_, so a test can damage one entry and process the
  // same response again.
  int64_t Process(ReadToCacheTarget* target, const std::vector<int32_t>* wanted = nullptr,
                  bool in_place = false, const BlockMarkerView* skip = nullptr) {
    return processor_->Process(payload_, metadata_, wanted, target, in_place, skip, &error_);
  }

  BufferView Allocate(int64_t size, char fill) {
    BufferView view = GetBufferPool()->AllocateView(size);
    view.FillRange(Range(0, size), fill);
    return view;
  }

  // Declared first, so that it is built before payload_ and destroyed after it, while payload_ may
  // still hold memory from GetBufferPool().
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  // Declared before processor_, which points to it and is therefore destroyed first.
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<ReadResponseProcessor> processor_;
  BufferView payload_;
  BlockMetadataList metadata_;
  std::string error_;
};

TEST_F(ReadResponseProcessorTest, ShortLastBlockIsZeroFilledAndItsCrcCoversTheZeros) {
  const std::string data = ReadPattern(2 * kReadBlockSize + 1000, 1);
  Respond(data, {0, 1, 2});
  BufferView destination = Allocate(3 * kReadBlockSize, 'x');
  DirectReadTarget target(kReadBlockSize, 0, &destination);
  // The count is the 9192 bytes that arrived, although 12288 bytes of the destination are written.
  EXPECT_EQ(Process(&target), 2 * kReadBlockSize + 1000) << error_;
  std::string expected = data;
  expected.resize(3 * kReadBlockSize, '\0');
  EXPECT_EQ(std::string(destination.get(), 3 * kReadBlockSize), expected);
}

TEST_F(ReadResponseProcessorTest, StoredBlockLengthCountsForTheLastBlock) {
  UseFormat(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, false);
  const std::string data = ReadPattern(2 * kReadBlockSize, 2);
  Respond(data, {4, 5});
  // Only the last entry needs a length; block 4 before it counts as a whole block.
  metadata_.Mutable(1)->set_block_length(300);
  BufferView destination = Allocate(2 * kReadBlockSize, 'x');
  // The target begins at object offset 16384, so block 4 lands at the destination's first byte.
  DirectReadTarget target(kReadBlockSize, 4 * kReadBlockSize, &destination);
  EXPECT_EQ(Process(&target), kReadBlockSize + 300) << error_;
  // The stored length limits the count (4096 + 300 = 4396) but not the copy: all 8192 payload
  // bytes arrive.
  EXPECT_EQ(std::string(destination.get(), 2 * kReadBlockSize), data);
}

TEST_F(ReadResponseProcessorTest, PaddingAndDeallocatedBlocksReadAsZeros) {
  const std::string data = ReadPattern(3 * kReadBlockSize, 3);
  Respond(data, {0, 1, 2});
  metadata_.Mutable(1)->set_padding_block(true);
  metadata_.Mutable(1)->set_crc(12345);  // not checked
  // The CRC set by Respond still matches this block's payload, so the first run succeeds.
  metadata_.Mutable(2)->set_deallocated(true);
  BufferView destination = Allocate(3 * kReadBlockSize, 'x');
  DirectReadTarget target(kReadBlockSize, 0, &destination);
  // Blocks that read as zeros count in full, hence three whole blocks.
  EXPECT_EQ(Process(&target), 3 * kReadBlockSize) << error_;
  std::string expected = data.substr(0, kReadBlockSize);
  expected.resize(3 * kReadBlockSize, '\0');
  EXPECT_EQ(std::string(destination.get(), 3 * kReadBlockSize), expected);

  // A deallocated block's CRC is still checked over its payload.
  metadata_.Mutable(2)->set_crc(12345);
  EXPECT_EQ(Process(&target), -1);
  EXPECT_THAT(error_, StartsWith("CRC mismatch of read data, block 2 block length 4096 "
                                 "expected (int32) 12345 actual (int32) "));
  EXPECT_THAT(error_, HasSubstr("deallocated: true"));
}

TEST_F(ReadResponseProcessorTest, WantedBlocksSkipOthersAndEndTheWalk) {
  const std::string data = ReadPattern(3 * kReadBlockSize, 4);
  Respond(data, {2, 3, 4});
  // Block 4 follows the last wanted block, so its wrong CRC would only matter if the walk went on.
  metadata_.Mutable(2)->set_crc(1);  // never looked at
  RecordingReadTarget target;
  BufferView block = Allocate(kReadBlockSize, 'x');
  target.Offer(3, block);
  const std::vector<int32_t> wanted = {3};
  EXPECT_EQ(Process(&target, &wanted), kReadBlockSize) << error_;
  // Block 2 is passed over without asking the target, as it is not in the wanted list.
  EXPECT_EQ(target.asked(), std::vector<int32_t>{3});
  // Block 3 is the second entry of the response, so its bytes start at payload offset 4096. They
  // are visible through block because the view handed to Offer refers to the same memory.
  EXPECT_EQ(std::string(block.get(), kReadBlockSize), data.substr(kReadBlockSize, kReadBlockSize));
}

TEST_F(ReadResponseProcessorTest, DirectTargetsTakeTheirPartOfEachBlock) {
  BufferView destination = Allocate(1000, 'x');
  DirectReadTarget target(kReadBlockSize, 5000, &destination);
  int64_t offset_in_block = -1;
  BufferView view = target.GetBlockDataForRead(1, &offset_in_block);
  // Object offset 5000 is 904 bytes into block 1, which starts at 4096.
  EXPECT_EQ(offset_in_block, 904);
  EXPECT_EQ(view.get(), destination.get());
  EXPECT_EQ(view.size(), 1000);
  // The destination covers object bytes 5000 to 5999: block 0 ends at 4096, before it, and block 2
  // starts at 8192, after it.
  EXPECT_FALSE(target.GetBlockDataForRead(0, &offset_in_block).has_buffer());
  EXPECT_FALSE(target.GetBlockDataForRead(2, &offset_in_block).has_buffer());

  const std::string data = ReadPattern(2 * kReadBlockSize, 5);
  Respond(data, {0, 1});
  // Only the bytes that the target takes count, not the 8192 that arrived.
  EXPECT_EQ(Process(&target), 1000) << error_;
  EXPECT_EQ(std::string(destination.get(), 1000), data.substr(5000, 1000));
}

TEST_F(ReadResponseProcessorTest, MarkedBlocksAreLeftAloneAndInPlaceDataIsNotCopied) {
  const std::string data = ReadPattern(2 * kReadBlockSize, 6);
  Respond(data, {0, 1});
  BufferView destination = Allocate(2 * kReadBlockSize, 'x');
  DirectReadTarget target(kReadBlockSize, 0, &destination);
  BlockMarker marker(2 * kReadBlockSize, kReadBlockSize);
  marker.MarkBlock(0);
  BlockMarkerView skip = marker.CreateView(Range(0, 2 * kReadBlockSize));
  // The marked block still counts towards the result, although its destination keeps the fill
  // letter.
  EXPECT_EQ(Process(&target, nullptr, false, &skip), 2 * kReadBlockSize) << error_;
  EXPECT_EQ(std::string(destination.get(), kReadBlockSize), std::string(kReadBlockSize, 'x'));
  EXPECT_EQ(std::string(destination.get() + kReadBlockSize, kReadBlockSize),
            data.substr(kReadBlockSize));

  // In place: the payload is the memory; a short payload still gets its
  // tail zeroed and its CRCs checked.
  Respond(data.substr(0, kReadBlockSize + 10), {0, 1});
  BufferView whole = Allocate(2 * kReadBlockSize, 'y');
  DirectReadTarget in_place(kReadBlockSize, 0, &whole);
  // payload_ and whole are separate memory here, so that a copy would show: the letters must
  // survive where the payload has data.
  EXPECT_EQ(Process(&in_place, nullptr, true), kReadBlockSize + 10) << error_;
  EXPECT_EQ(std::string(whole.get(), kReadBlockSize + 10), std::string(kReadBlockSize + 10, 'y'));
  // Block 1 has 10 payload bytes, which leaves 4086 to zero.
  EXPECT_EQ(std::string(whole.get() + kReadBlockSize + 10, kReadBlockSize - 10),
            std::string(kReadBlockSize - 10, '\0'));
  metadata_.Mutable(0)->set_crc(7);
  EXPECT_EQ(Process(&in_place, nullptr, true), -1);
}

// A target that begins past the bytes the payload has for its block gets
// none of them (zeros), not a negative count.
TEST_F(ReadResponseProcessorTest, TargetBeyondTheShortPayloadGetsZeros) {
  Respond(ReadPattern(100, 7), {0});
  BufferView destination = Allocate(1000, 'x');
  DirectReadTarget target(kReadBlockSize, 904, &destination);
  // The payload has 100 bytes for the block and the target starts at 904; the difference of -804
  // must count as 0.
  EXPECT_EQ(Process(&target), 0) << error_;
  EXPECT_EQ(std::string(destination.get(), 1000), std::string(1000, '\0'));
}

// Blocks of an encrypted file arrive as ciphertext; the CRC covers the
// ciphertext and the decrypting operations of the destination place the
// plain bytes, also for a destination that begins inside a block.
TEST_F(ReadResponseProcessorTest, EncryptedBlocksAreCheckedThenDecrypted) {
  UseFormat(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, true);
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) {
    // AES-128 in XTS mode takes two 16-byte keys from these 32 bytes. The formula makes the halves
    // differ (they start with 1 and 49), since OpenSSL can refuse equal ones.
    key[static_cast<size_t>(i)] = static_cast<char>(i * 3 + 1);
  }
  OpenSslAesCrypt aes(key, pbrpc::AES_XTS_128);
  const std::string plain = ReadPattern(2 * kReadBlockSize, 8);
  std::string cipher(plain.size(), '\0');
  // Object 0 starts the storage file: block numbers are the blocks'.
  aes.Encrypt(0, cipher.data(), plain.data(), kReadBlockSize);
  // XTS ties the ciphertext to the block number, so each block is encrypted on its own under the
  // number that decryption will use.
  aes.Encrypt(1, cipher.data() + kReadBlockSize, plain.data() + kReadBlockSize, kReadBlockSize);
  Respond(cipher, {0, 1});
  metadata_.Mutable(1)->set_block_length(kReadBlockSize);

  const int64_t offset = 1000;
  // The decrypting operations get the same object offset as the target below; the two must agree
  // for the right block and position to be decrypted. The 5000 bytes end at object offset 6000,
  // inside block 1.
  BufferView destination = GetBufferPool()->AllocateEncryptedView(
      5000, std::make_unique<DecryptRpcBufferOperations>(offset, 0, kReadBlockSize, &aes));
  DirectReadTarget target(kReadBlockSize, offset, &destination);
  // The first block's share, then the stored length of the last one.
  EXPECT_EQ(Process(&target), kReadBlockSize - offset + kReadBlockSize) << error_;
  EXPECT_EQ(std::string(destination.get(), 5000), plain.substr(offset, 5000));
}

// The block list comes from a storage service: a malformed one fails the
// read with EIO naming the block, and nothing is computed from it.
TEST_F(ReadResponseProcessorTest, MalformedResponsesFailWithEio) {
  struct Case {
    const char* name;
    pbrpc::PersistentFormat format;
    bool encrypted;
    int64_t payload_bytes;
    std::vector<int32_t> blocks;
    // The marker for no length is -2 because -1 is itself one of the lengths under test.
    int32_t last_block_length;  // -2: none
    const char* message;
  };
  const auto v2 = pbrpc::V2_METADATA_HEADER_4K;
  const auto v3 = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  // In the row past the payload, block 1 starts exactly at the end of the 4096 bytes and is let
  // through; block 2, at 8192, is the one reported. In the last row block 1 has 100 of its 4096
  // ciphertext bytes, and a stored length of 100 does not excuse that, as a block is decrypted
  // whole.
  const Case cases[] = {
      {"out of order", v2, false, 2 * kReadBlockSize, {1, 0}, -2, "block 0 is out of order"},
      {"duplicated", v2, false, 2 * kReadBlockSize, {1, 1}, -2, "block 1 is out of order"},
      {"negative", v2, false, kReadBlockSize, {-1}, -2, "block -1 lies outside the object"},
      {"past the object",
       v2,
       false,
       kReadBlockSize,
       {256},
       -2,
       "block 256 lies outside the object"},
      {"past the payload",
       v2,
       false,
       kReadBlockSize,
       {0, 1, 2},
       -2,
       "block 2 starts past the end of the 4096 bytes"},
      {"no stored length",
       v3,
       false,
       kReadBlockSize,
       {0},
       -2,
       "block 0 is the last block and has no length"},
      {"length above the block",
       v3,
       false,
       kReadBlockSize,
       {0},
       kReadBlockSize + 1,
       "block 0 has the length 4097"},
      {"negative length", v3, false, kReadBlockSize, {0}, -1, "block 0 has the length -1"},
      {"short ciphertext",
       v3,
       true,
       kReadBlockSize + 100,
       {0, 1},
       100,
       "block 1 of an encrypted file has only 100 bytes"},
  };
  std::string key(64, '\0');
  // Makes the two 32-byte halves of the XTS key differ, as OpenSSL can refuse equal ones.
  key[0] = 1;
  OpenSslAesCrypt aes(key, pbrpc::AES_XTS_256);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseFormat(c.format, c.encrypted);
    Respond(ReadPattern(c.payload_bytes, 9), c.blocks);
    if (c.last_block_length != -2) {
      metadata_.Mutable(metadata_.size() - 1)->set_block_length(c.last_block_length);
    }
    BufferView destination =
        c.encrypted ? GetBufferPool()->AllocateEncryptedView(
                          3 * kReadBlockSize,
                          std::make_unique<DecryptRpcBufferOperations>(0, 0, kReadBlockSize, &aes))
                    : Allocate(3 * kReadBlockSize, 'x');
    DirectReadTarget target(kReadBlockSize, 0, &destination);
    try {
      Process(&target);
      // Reached whenever Process returns, so a result of -1 does not pass for a rejection either.
      ADD_FAILURE() << "accepted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST_F(ReadResponseProcessorTest, ReadsNoFurtherThanTheObjectItKnows) {
  UseFormat(pbrpc::V2_METADATA_HEADER_4K, false, 2 * kReadBlockSize);
  // Payload and destination both have room for three blocks; only the object size of 8192 bytes
  // rules out block 2, which starts right there.
  Respond(ReadPattern(3 * kReadBlockSize, 10), {0, 1, 2});
  BufferView destination = Allocate(3 * kReadBlockSize, 'x');
  DirectReadTarget target(kReadBlockSize, 0, &destination);
  EXPECT_THROW(Process(&target), PosixErrorException);
}

}  // namespace
}  // namespace velmora
