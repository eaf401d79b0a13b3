#pragma once

// ReedSolomonEncoder: the erasure code of coded segments, a systematic
// Reed-Solomon code over GF(2^8) with k data blocks and m parity blocks of
// one size.  Blocks 0 .. k-1 are the data blocks, k .. k+m-1 the parity
// blocks; a coding row numbers the blocks of a block row by stripe (data
// stripe i is block i, code stripe j is block k+j).
//
// The generator is the Cauchy matrix of k+m rows and k columns whose upper
// k x k part is the identity; every field operation is the ISA-L library's.
//
// Ownership: the callers own every block buffer; each has block_size()
// bytes.  The coder keeps only what its constructor computed.
//
// Thread safety: nothing changes after construction, so any number of
// threads may call Encode, EncodeUpdate and Repair on one coder at once (the
// encode tasks of one coding row share its coder).  Callers must not write a
// block while a call reads or writes it.

#include <cstdint>
#include <memory>
#include <span>

#include "base/vl_vector.h"

namespace velmora {

class ReedSolomonEncoder {
 public:
  // Builds the generator and its encode tables.  Fatal unless 1 <= m <= k
  // and k + m <= 256 (beyond that the Cauchy rows repeat) and block_size > 0.
  ReedSolomonEncoder(int32_t k, int32_t m, int32_t block_size);
  ~ReedSolomonEncoder();
  ReedSolomonEncoder(const ReedSolomonEncoder&) = delete;
  ReedSolomonEncoder& operator=(const ReedSolomonEncoder&) = delete;

  int32_t k() const { return k_; }
  int32_t m() const { return m_; }
  int32_t block_size() const { return block_size_; }

  // Overwrites the m parity buffers with the parity of the k data blocks,
  // and counts the k blocks read and the m written to the memory-bandwidth
  // monitor.  Fatal unless data has k entries and parity m.
  void Encode(std::span<uint8_t* const> data, std::span<uint8_t* const> parity) const;

  // Adds data block `index`'s contribution to the m parity buffers; applied
  // to each of the k data blocks on zeroed parity it gives Encode's result.
  // Counts no memory traffic.
  void EncodeUpdate(int32_t index, const uint8_t* block, std::span<uint8_t* const> parity) const;

  // Recomputes the blocks numbered in `erased_blocks` (ascending, each at
  // most once) from the k lowest-numbered surviving blocks.  The pointers of
  // the erased blocks are the outputs; every other one must hold its block's
  // current content.  Returns false, writing nothing, when more than m blocks
  // are erased; true otherwise (also for an empty list, which writes
  // nothing).  An unsorted list is fatal.  The scratch matrices and tables
  // are built per call; nothing of a repair is kept.
  bool Repair(const vl::vector<int>& erased_blocks, std::span<uint8_t* const> data,
              std::span<uint8_t* const> parity) const;

 private:
  const int32_t k_;
  const int32_t m_;
  const int32_t block_size_;
  // (k+m) x k generator, row-major: row i makes block i from the data blocks.
  std::unique_ptr<uint8_t[]> encode_matrix_;
  // ISA-L's expanded tables of the m parity rows: k x m x 32 bytes.
  std::unique_ptr<uint8_t[]> encode_tables_;
};

}  // namespace velmora
