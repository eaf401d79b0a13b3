/*
 * Moves bytes between plain memory and ciphertext blocks, handing the cipher one whole block per
 * call. FillRange feeds CopyIn; CopyIn and CopyOut subtract the dead zone and share CryptoCopy,
 * whose template flag picks the direction and which sends partial ends to PartialBlock. CopyRpcIn
 * instead adds its start offset and decrypts a single received block into plain memory. Block
 * numbers are worked out in wider integers and compared with the 32-bit limit before they are
 * narrowed: XtsBlockNumber throws beyond it, while the operations treat it as fatal.
 */
#include "cache/crypto_buffer_operations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "net/buffer_view.h"
#include "net/global_buffer_pool.h"
#include "threads/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int64_t kLargestXtsBlockNumber = std::numeric_limits<int32_t>::max();

// Shared by both constructors. The null check comes first because the block size check calls the
// cipher. With a start number of at least 0, later steps need to test only the upper limit.
void CheckCryptoOperationArguments(int32_t start_block_no, int32_t block_size,
                                   const BlockCrypto* crypto) {
  CHECK(crypto != nullptr);
  CHECK(start_block_no >= 0) << start_block_no;
  CHECK(block_size >= crypto->GetBlockSizeBytes())
      << block_size << " < " << crypto->GetBlockSizeBytes();
}

}  // namespace

// With objects of 1 MiB and blocks of 4096 bytes, object 2 begins at 2 * 1048576 / 4096 = 512, so
// its block 5 has the number 517.
int32_t XtsBlockNumber(int64_t object_no, int64_t object_size, int32_t block_size,
                       int32_t block_in_object, int64_t block_count) {
  CHECK(object_no >= 0 && object_size > 0 && block_size > 0 && block_in_object >= 0 &&
        block_count >= 1)
      << object_no << " " << object_size << " " << block_size << " " << block_in_object << " "
      << block_count;
  // In 128 bits: object numbers of far offsets overflow the product.
  const __int128 first =
      static_cast<__int128>(object_no) * object_size / block_size + block_in_object;
  // As block_count is at least 1, testing the last block also covers the first, which makes the
  // narrowing cast of the result lossless.
  const __int128 last = first + block_count - 1;
  if (last > kLargestXtsBlockNumber) {
    throw PosixErrorException(
        "Block " + std::to_string(static_cast<int64_t>(std::min<__int128>(last, INT64_MAX))) +
            " of object " + std::to_string(object_no) +
            " is beyond the largest block number of an encrypted file",
        EFBIG);
  }
  return static_cast<int32_t>(first);
}

EncryptDecryptBufferOperations::EncryptDecryptBufferOperations(int64_t start_offset,
                                                               int32_t start_block_no,
                                                               int32_t block_size,
                                                               BlockCrypto* crypto)
    : start_offset_(start_offset),
      start_block_no_(start_block_no),
      block_size_(block_size),
      crypto_(crypto) {
  CheckCryptoOperationArguments(start_block_no, block_size, crypto);
}

bool EncryptDecryptBufferOperations::IsMemoryCopy() const { return false; }

int32_t EncryptDecryptBufferOperations::BlockNumber(int64_t block_index) const {
  // The sum is 64 bits wide because block_index is, so it can pass the 32-bit limit without
  // overflowing and be caught by the check.
  const int64_t block_no = start_block_no_ + block_index;
  CHECK(block_no <= kLargestXtsBlockNumber) << block_no;
  return static_cast<int32_t>(block_no);
}

void EncryptDecryptBufferOperations::FillRange(char* memory, int64_t offset, int64_t size,
                                               int value) {
  MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(size));
  // At least one byte is requested even for an empty fill, since CryptoCopy insists on a non-null
  // user pointer before it looks at the size.
  BufferView pattern = GetBufferPool()->AllocateView(std::max<int64_t>(size, 1));
  memset(pattern.get(), value, static_cast<size_t>(size));
  // Through the virtual slot: a fill stores the encrypted pattern and obeys
  // the same dead-zone rule as a copy.
  CopyIn(memory, pattern.get(), offset, size);
}

void EncryptDecryptBufferOperations::CopyIn(char* memory, const char* source, int64_t offset,
                                            int64_t size) {
  const Range range(offset, size);
  CHECK(range.Begin() - start_offset_ >= 0)
      << "offset in dead zone: " << range << " " << start_offset_;
  // The const_cast only fits the signature shared by both directions: with kIn true, the user's
  // memory is read and not written. With a dead zone of 512, buffer offset 4512 becomes relative
  // offset 4000.
  CryptoCopy<true>(memory + start_offset_, offset - start_offset_, size, const_cast<char*>(source));
}

void EncryptDecryptBufferOperations::CopyOut(char* destination, const char* memory, int64_t offset,
                                             int64_t size) {
  const Range range(offset, size);
  CHECK(range.Begin() - start_offset_ >= 0)
      << "offset in dead zone: " << range << " " << start_offset_;
  CryptoCopy<false>(const_cast<char*>(memory) + start_offset_, offset - start_offset_, size,
                    destination);
}

template <bool kIn>
void EncryptDecryptBufferOperations::CryptoCopy(char* blocks, int64_t relative_offset, int64_t size,
                                                char* user) {
  const Range range(relative_offset, size);
  CHECK(user != nullptr);
  CHECK(range.Begin() >= 0 && range.size() >= 0) << range;
  // Must precede the block arithmetic: for offset 0 and size 0, first and last would both be 0
  // with no partial ends, and the loop would process a whole block.
  if (size == 0) {
    return;
  }
  // Example with 4096-byte blocks, offset 100 and size 8192: first is 0, head_offset 100, last 2
  // and tail_length 100. The head takes 3996 bytes of block 0, the tail the final 100 in block 2,
  // and the loop block 1 from user + 3996.
  const int64_t first = relative_offset / block_size_;
  const int64_t head_offset = relative_offset % block_size_;
  const int64_t last = (relative_offset + size - 1) / block_size_;
  const int64_t tail_length = (relative_offset + size) % block_size_;

  int64_t done = 0;
  int64_t whole_begin = first;
  if (head_offset != 0) {
    const int64_t head_length = std::min<int64_t>(size, block_size_ - head_offset);
    PartialBlock<kIn>(blocks, first, Range(head_offset, head_length), user);
    done = head_length;
    whole_begin = first + 1;
  }
  int64_t whole_end = last;
  // A range that starts and ends inside one block was finished by the head step. Without this
  // condition, offset 904 and size 20 would give a tail of 924 bytes and a pointer before the
  // start of the user's memory.
  if ((head_offset == 0 || last > first) && tail_length != 0) {
    PartialBlock<kIn>(blocks, last, Range(0, tail_length), user + size - tail_length);
    whole_end = last - 1;
  }
  // Whole blocks go straight between the user's memory and the buffer.
  for (int64_t i = whole_begin; i <= whole_end; ++i) {
    char* block = blocks + i * block_size_;
    if constexpr (kIn) {
      crypto_->Encrypt(BlockNumber(i), block, user + done, block_size_);
    } else {
      crypto_->Decrypt(BlockNumber(i), user + done, block, block_size_);
    }
    // Counts from the front, beginning after the head. The tail was copied earlier but is
    // addressed from the end of the user's memory, so it doesn't enter this count.
    done += block_size_;
  }
}

template <bool kIn>
void EncryptDecryptBufferOperations::PartialBlock(char* blocks, int64_t block_index, Range range,
                                                  char* user) {
  CHECK(range.End() <= block_size_ && range.End() > 0) << range;
  char* block = blocks + block_index * block_size_;
  const int32_t block_no = BlockNumber(block_index);
  // Deciphering in place would alter the buffer, which CopyOut receives as const. When writing,
  // the bytes around the range are kept as they decipher, so the block must already hold
  // ciphertext made with this block number.
  BufferView scratch = GetBufferPool()->AllocateView(block_size_);
  crypto_->Decrypt(block_no, scratch.get(), block, block_size_);
  MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(range.size()));
  if constexpr (kIn) {
    // Read, change and write back the whole block: XTS enciphers it as one
    // unit.
    memcpy(scratch.get() + range.Begin(), user, static_cast<size_t>(range.size()));
    crypto_->Encrypt(block_no, block, scratch.get(), block_size_);
  } else {
    memcpy(user, scratch.get() + range.Begin(), static_cast<size_t>(range.size()));
  }
}

DecryptRpcBufferOperations::DecryptRpcBufferOperations(int64_t start_offset, int32_t start_block_no,
                                                       int32_t block_size, BlockCrypto* crypto)
    : start_offset_(start_offset),
      start_block_no_(start_block_no),
      block_size_(block_size),
      crypto_(crypto) {
  CheckCryptoOperationArguments(start_block_no, block_size, crypto);
}

bool DecryptRpcBufferOperations::IsMemoryCopy() const { return false; }

void DecryptRpcBufferOperations::CopyRpcIn(char* memory, const char* source, int64_t offset,
                                           int64_t size) {
  const Range range(offset, size);
  // The source holds just one block, so a longer range would have nothing to read from.
  CHECK(range.size() <= block_size_) << range;
  // The start offset is added here, not subtracted: the memory begins that far into the first
  // block. With start offset 512 and offset 3584, the position is 4096, which is byte 0 of the
  // second block.
  const int64_t position = start_offset_ + offset;
  const int64_t block_offset = position % block_size_;
  const int64_t block_index = position / block_size_;
  const int64_t block_no = start_block_no_ + block_index;
  CHECK(block_offset < block_size_) << block_offset << " !<= " << block_size_;
  CHECK(block_no <= kLargestXtsBlockNumber) << block_no;
  // A full-size range must start on a block boundary, as otherwise it would need bytes of a second
  // block. It is deciphered straight into place, without scratch memory.
  if (size == block_size_) {
    CHECK(block_offset == 0) << block_offset;
    crypto_->Decrypt(static_cast<int32_t>(block_no), memory + offset, source, block_size_);
    return;
  }
  CHECK(block_offset + size <= block_size_) << range << " " << block_offset;
  // Only part of the block is wanted, but XTS deciphers whole units.
  BufferView scratch = GetBufferPool()->AllocateView(block_size_);
  crypto_->Decrypt(static_cast<int32_t>(block_no), scratch.get(), source, block_size_);
  MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(size));
  // For position 8190 and size 2, bytes 4094 and 4095 of the deciphered block are kept.
  memcpy(memory + offset, scratch.get() + block_offset, static_cast<size_t>(size));
}

EncryptedBufferOperationFactory::~EncryptedBufferOperationFactory() = default;

}  // namespace velmora
