#pragma once

// The caller's result and read-block views of a request narrowed to one
// piece of it, `at` bytes into the request and `size` bytes long; each only
// when the caller gave one.  A plain value that lives until the lower
// layer's call for the piece returns.

#include <cstdint>
#include <optional>

#include "base/range.h"
#include "cache/block_marker.h"
#include "io/read_result.h"

namespace velmora {

class PieceViews {
 public:
  PieceViews(ReadResultView* result, BlockMarkerView* read_blocks, int64_t at, int64_t size) {
    if (result != nullptr) result_.emplace(result, at, size);
    if (read_blocks != nullptr) read_blocks_.emplace(*read_blocks, Range(at, size));
  }
  ReadResultView* result() { return result_ ? &*result_ : nullptr; }
  BlockMarkerView* read_blocks() { return read_blocks_ ? &*read_blocks_ : nullptr; }

 private:
  std::optional<ReadResultView> result_;
  std::optional<BlockMarkerView> read_blocks_;
};

}  // namespace velmora
