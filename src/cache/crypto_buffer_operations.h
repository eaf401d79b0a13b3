#pragma once

// The buffer operations of encrypted files.  Buffers never touch their memory
// directly: every fill and copy goes through the buffer's operations, so
// installing one of these on a buffer makes the same view calls encrypt or
// decrypt (net/buffer.h).
//
// - EncryptDecryptBufferOperations: the memory holds ciphertext blocks.
//   CopyIn and FillRange take plain bytes and store them encrypted (a range
//   that covers part of a block decrypts that block, changes it and encrypts
//   it again); CopyOut gives plain bytes; CopyRpcIn stores received
//   ciphertext unchanged.  Cached objects, direct writes and an RPC payload
//   adopted as cache memory use it.
// - DecryptRpcBufferOperations: the memory holds plain bytes; only CopyRpcIn
//   decrypts, one whole received ciphertext block per call.  Direct and
//   quorum reads use it.
// Both answer false to IsMemoryCopy, so readers copy the bytes out instead
// of sharing the memory.
//
// Block i of a buffer has the XTS block number start block number + i; the
// numbers count blocks from the start of the stripe's storage file
// (XtsBlockNumber).  Offsets given to the operations are buffer-relative and
// already checked against the buffer by the views; the further rules below
// (no byte in the dead zone, partial ranges inside one block) are our own
// invariants, and breaking them is fatal.
//
// Thread safety: the objects are immutable.  Concurrent calls on disjoint
// ranges are safe unless they share a block: a partial-block step rewrites
// the whole block, so the object cache serialises access per block.  The
// cipher must outlive every buffer that uses it.

#include <cstdint>
#include <memory>

#include "net/buffer.h"

namespace velmora {

class BlockCrypto;

// The XTS block number of `block_in_object` of object `object_no`: blocks
// counted from the start of the stripe's storage file.  The stored format
// keeps 32 bits of it, so a block number above 2^31 - 1 for any of the
// `block_count` blocks from there throws PosixErrorException EFBIG.
int32_t XtsBlockNumber(int64_t object_no, int64_t object_size, int32_t block_size,
                       int32_t block_in_object, int64_t block_count = 1);

class EncryptDecryptBufferOperations : public MemoryCopyBufferOperations {
 public:
  // `start_offset`: where the first block begins in the buffer's memory; the
  // bytes before it are a dead zone (say the bytes in front of an adopted
  // RPC payload).  Requires a cipher, start_block_no >= 0 and a block size
  // of at least the cipher's.
  EncryptDecryptBufferOperations(int64_t start_offset, int32_t start_block_no, int32_t block_size,
                                 BlockCrypto* crypto);

  void FillRange(char* memory, int64_t offset, int64_t size, int value) override;
  void CopyIn(char* memory, const char* source, int64_t offset, int64_t size) override;
  void CopyOut(char* destination, const char* memory, int64_t offset, int64_t size) override;
  bool IsMemoryCopy() const override;

 private:
  // Copies between user memory and the blocks starting at `blocks`:
  // partial first and last blocks through a pooled scratch block, whole
  // blocks with one cipher call each.
  template <bool kIn>
  void CryptoCopy(char* blocks, int64_t relative_offset, int64_t size, char* user);
  template <bool kIn>
  void PartialBlock(char* blocks, int64_t block_index, Range range, char* user);
  int32_t BlockNumber(int64_t block_index) const;

  const int64_t start_offset_;
  const int32_t start_block_no_;
  const int32_t block_size_;
  BlockCrypto* const crypto_;
};

class DecryptRpcBufferOperations : public MemoryCopyBufferOperations {
 public:
  // `start_offset`: how far into block `start_block_no` the buffer's memory
  // begins.  Same requirements as above.
  DecryptRpcBufferOperations(int64_t start_offset, int32_t start_block_no, int32_t block_size,
                             BlockCrypto* crypto);

  // `source` is the start of one whole ciphertext block of the payload
  // (block_size bytes); `size` bytes of its plain text, from the position's
  // offset in its block, go to the range, which must end inside that block.
  void CopyRpcIn(char* memory, const char* source, int64_t offset, int64_t size) override;
  bool IsMemoryCopy() const override;

 private:
  const int64_t start_offset_;
  const int32_t start_block_no_;
  const int32_t block_size_;
  BlockCrypto* const crypto_;
};

// How the object cache makes the operations of its encrypted buffers: the
// block number is XtsBlockNumber of the object and the block in it.
class EncryptedBufferOperationFactory {
 public:
  virtual ~EncryptedBufferOperationFactory();

  virtual std::unique_ptr<BufferOperations> CreateEncryptDecryptBufferOperations(
      int64_t object_no, int32_t block_in_object, int64_t start_offset) = 0;
  virtual std::unique_ptr<BufferOperations> CreateDecryptRpcBufferOperations(
      int64_t object_no, int32_t block_in_object, int64_t start_offset) = 0;
};

}  // namespace velmora
