#pragma once

// The payload of one storage write: the block metadata (numbers, lengths,
// offsets, CRCs) and the data buffers, built from a WriteFromCacheSource.
// Data is never copied: the buffers are views of the source's memory, and
// adjacent blocks of one buffer travel as one view, so a full object written
// from one buffer is a single data buffer.
//
// The request, the response and the block metadata live on one protobuf
// arena that the context owns; the caller builds the request on arena(),
// swaps block_metadata() into the write request and sends buffers().  A
// context whose count() is 0 has nothing to send.
//
// Thread safety: a context belongs to one write at a time; the factory is
// immutable and shared by the object cache and its cached objects.

#include <google/protobuf/arena.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cache/block_metadata_list.h"
#include "net/buffer_view.h"

namespace velmora {

class CacheConfiguration;
class WriteFromCacheSource;

class WriteDataContext {
 public:
  // Releases the buffer views, then the arena with every message on it.
  ~WriteDataContext();
  WriteDataContext(const WriteDataContext&) = delete;
  WriteDataContext& operator=(const WriteDataContext&) = delete;

  // One metadata entry and the data of every block of the source that has
  // data, from block `first_block_no` of the object on, until the block
  // where the write ends.  Block CRCs cover the block's data padded with
  // zeros to the block size, except on unaligned writes, where they cover
  // exactly the bytes sent.
  void Process(int32_t first_block_no);
  // Marks as deallocated every block of the write, from `first_block_no`
  // on, that ends at or before object offset `limit`; no data.
  void AddDeallocatedBlocks(int32_t first_block_no, int64_t limit);

  google::protobuf::Arena* arena() const { return arena_; }
  BlockMetadataList* block_metadata() const { return block_metadata_; }
  int64_t count() const { return count_; }
  int64_t num_blocks() const { return num_blocks_; }
  std::vector<BufferView>& buffers() { return buffers_; }

 private:
  friend class WriteDataContextFactory;

  // On `taken_arena` when given, else on an arena of the context's own.
  WriteDataContext(int32_t block_size, const CacheConfiguration* config, int64_t length,
                   int32_t zero_block_crc, std::unique_ptr<google::protobuf::Arena> taken_arena,
                   WriteFromCacheSource* source);

  const int32_t block_size_;
  const CacheConfiguration* const config_;
  const int64_t length_;
  const int64_t num_blocks_;
  const int32_t zero_block_crc_;
  // Exactly one of the two is set: a caller's arena taken over, or the
  // context's own, made with it (no allocation of its own per write).
  std::unique_ptr<google::protobuf::Arena> taken_arena_;
  std::optional<google::protobuf::Arena> own_arena_;
  google::protobuf::Arena* const arena_;
  // On arena_.
  BlockMetadataList* block_metadata_;
  int64_t count_ = 0;
  WriteFromCacheSource* const source_;
  // Declared after arena_: destroyed first.
  std::vector<BufferView> buffers_;
};

class WriteDataContextFactory {
 public:
  // Computes the CRC of an all-zero block under the file's CRC method once;
  // a file without one (NO_CRC, or no format yet) uses 0.  `config` is not
  // owned and outlives the factory.
  WriteDataContextFactory(int32_t block_size, const CacheConfiguration* config);

  // A context for `length` bytes from `source` (not owned; it outlives the
  // context).  `arena` is taken over when given (say one whose first block
  // lies on the caller's stack); otherwise the context makes its own.
  std::unique_ptr<WriteDataContext> Create(int64_t length, WriteFromCacheSource* source,
                                           google::protobuf::Arena* arena = nullptr) const;

  int32_t zero_block_crc() const { return zero_block_crc_; }

 private:
  const int32_t block_size_;
  const CacheConfiguration* const config_;
  const int32_t zero_block_crc_;
};

}  // namespace velmora
