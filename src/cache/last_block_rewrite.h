#pragma once

// Where the new end of a stripe's storage file falls after a truncate to a
// size above 0, for the formats whose storage keeps the length of every
// block: that block is read, cut at the new end and written back with the
// truncate (ObjectCacheIO::TruncateWithPersistentBlockLength).
//
// Pure arithmetic in 64 bits (block numbers of a large stripe file do not
// fit 32 bits); safe from any thread.

#include <cstdint>
#include <string>

namespace velmora {

struct NewLastBlock {
  int64_t object_no = 0;
  // Counted from the start of the stripe's storage file.
  int64_t block_index = 0;
  int32_t block_in_object = 0;
  // A multiple of the block size.
  int64_t offset_in_object = 0;
  // The bytes of the block below the new size (1 to the block size).
  int64_t write_length = 0;
  // new size - write_length.
  int64_t block_start = 0;
  // The block size, or 0 when the old size does not reach the block (the
  // old file was empty or ended before it): then nothing is read.
  int64_t read_length = 0;

  std::string ToString() const;
};

// The block holding byte `new_size` - 1 of a stripe file of objects of
// `object_size` bytes (a multiple of `block_size`), and how much of it the
// old size `old_size` reaches.  `new_size` must be above 0.
NewLastBlock ComputeNewLastBlock(int64_t new_size, int64_t old_size, int64_t object_size, int32_t block_size);

}  // namespace velmora
