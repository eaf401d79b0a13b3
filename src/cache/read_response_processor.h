#pragma once

// Absorbs the payload of a storage read response into a target, block by
// block: each block's bytes are copied (through the target buffer's
// operations, which decrypt where the file is encrypted) or zero-filled for
// padding and deallocated blocks, and the block's CRC is checked over the
// payload bytes (so on the ciphertext, before decryption).
//
// The response comes from a storage service: its block list is checked
// (blocks strictly ascending and inside the object, no block starting past
// the payload's end, whole ciphertext blocks for encrypted files, a valid
// length on the last block of formats that store one) and a bad one ends the
// call with PosixErrorException EIO naming the block.
//
// Thread safety: immutable after construction; Process may run on any
// number of threads at once with different targets.

#include <cstdint>
#include <string>
#include <vector>

#include "cache/block_metadata_list.h"

namespace velmora {

class BlockMarkerView;
class BufferView;
class CacheConfiguration;
class ReadToCacheTarget;

class ReadResponseProcessor {
 public:
  // Where a response read in place also goes: payload bytes [begin, end)
  // to `memory` (byte `begin` first), each block's bytes copied right after
  // the block passed its check, while they are still in the processor's
  // cache (one pass over the data rather than a check and a later copy).
  // No byte of a block that fails its check, or of any block after it, is
  // copied.  `copied` counts the bytes placed; below end - begin the walk
  // left some out (a block the target does not take, a short payload).
  struct CopyOut {
    char* memory = nullptr;
    int64_t begin = 0;
    int64_t end = 0;
    int64_t copied = 0;
  };

  // `config` is the file's, not owned; it outlives the processor.
  ReadResponseProcessor(int32_t block_size, const CacheConfiguration* config);

  // Walks `block_metadata` (one entry per block of `payload`, each block
  // block_size bytes into the payload after the previous one):
  // - with `wanted_blocks`, only the listed blocks (ascending) are taken and
  //   the walk stops after the last of them;
  // - blocks the target does not want are skipped;
  // - with `data_in_place` the payload already is the target's memory:
  //   nothing is copied, but the tail is zeroed and CRCs are checked;
  // - with `skip_marker`, blocks whose result range it marks completely are
  //   left untouched.
  // - with `copy_out` (and `data_in_place`), the checked bytes of its range
  //   are copied out block by block (see CopyOut).
  // Returns the bytes the response provides for the target (for formats that
  // store block lengths: the last block counts its stored length), or -1 on
  // a CRC mismatch, described in `error` when given.
  int64_t Process(const BufferView& payload, const BlockMetadataList& block_metadata,
                  const std::vector<int32_t>* wanted_blocks, ReadToCacheTarget* target,
                  bool data_in_place, const BlockMarkerView* skip_marker, std::string* error,
                  CopyOut* copy_out = nullptr) const;

 private:
  const int32_t block_size_;
  const CacheConfiguration* const config_;
};

}  // namespace velmora
