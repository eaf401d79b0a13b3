#pragma once

// SegmentKeySource: what a stripe's base file needs of an encrypted file's
// keys, the block cipher of its segment.  The file layer's key store
// implements it; the segments see only this interface, so that they never
// include the layer above them.
//
// Ownership: the cipher is owned by the caller; the key bytes it was made
// from stay alive as long as the cipher.
//
// Thread safety: CreateCrypt may be called from several stripes at once.

#include <cstdint>
#include <memory>

#include "base/block_crypto.h"

namespace velmora {

class SegmentKeySource {
 public:
  virtual ~SegmentKeySource() = default;

  // The block cipher of the segment that starts at `segment_start_offset`.
  virtual std::unique_ptr<OpenSslAesCrypt> CreateCrypt(int64_t segment_start_offset) = 0;

 protected:
  SegmentKeySource() = default;
  SegmentKeySource(const SegmentKeySource&) = default;
  SegmentKeySource& operator=(const SegmentKeySource&) = default;
};

}  // namespace velmora
