#pragma once

// FileKeyManager: the per-file store of the data keys of an encrypted file,
// one per layout segment.  The stripes of a segment ask it for the block
// cipher of their segment when they set up their object caches.
//
// Only the part the stripes call lives here so far: making a cipher for a
// segment start offset.  The cipher is owned by the caller; the key bytes
// it was made from stay alive as long as the cipher.
//
// Thread safety: CreateCrypt may be called from several stripes at once.

#include <cstdint>
#include <memory>

#include "base/block_crypto.h"

namespace velmora {

class FileKeyManager {
 public:
  virtual ~FileKeyManager() = default;

  // The block cipher of the segment that starts at `segment_start_offset`.
  virtual std::unique_ptr<OpenSslAesCrypt> CreateCrypt(int64_t segment_start_offset) = 0;

 protected:
  FileKeyManager() = default;
};

}  // namespace velmora
