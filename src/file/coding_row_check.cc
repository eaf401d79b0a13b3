// Coding rows: the comparison of a row's stored parity with its stored data
// for the consistency check, and the conversion of a row's legacy encrypted
// zero blocks.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "net/global_buffer_pool.h"
#include "util/logging.h"

namespace velmora {
namespace {

bool Lists(const vl::vector<int>& stripes, int stripe) {
  return std::find(stripes.begin(), stripes.end(), stripe) != stripes.end();
}

}  // namespace

std::set<int> CodingRow::GetInconsistentStripes(const vl::vector<int>& erasures, const vl::vector<int>& failed,
                                                int64_t file_size) {
  int32_t inaccessible = 0;
  for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
    if (!ec_state_holder_->IsStripeAccessible(stripe)) ++inaccessible;
  }
  if (inaccessible >= code_blocks_) {
    throw EcErrorException(segment_->GetName() + ": too many stripes unavailable for " + "consistency check", EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  std::set<int> inconsistent;
  const BlockRowBytes layout = GetBytesOnBlockRows(file_size);
  if (layout.block_rows.empty()) return inconsistent;

  vl::vector<int> sorted_erasures = erasures;
  std::sort(sorted_erasures.begin(), sorted_erasures.end());
  const bool encrypted = IsStripeEncrypted(0);
  const std::vector<CachedObject*> objects = PinnedObjects();
  // The erased stripes get blocks of their own for the recomputation; the
  // others point at the stored blocks (or a copy whose tail beyond the
  // file's data is zeroed, or a padding block).
  EcRepairMemoryHolder memory(segment_->GetName(), sorted_erasures, data_blocks_, code_blocks_, block_size_);
  vl::vector<BufferView> blocks(static_cast<size_t>(stripe_count_));
  vl::vector<int> stripes_with_data;
  vl::vector<int> padded_parities;
  const std::span<uint8_t* const> data_pointers(memory.GetDataPointers(), static_cast<size_t>(data_blocks_));
  const std::span<uint8_t* const> parity_pointers(memory.GetParityPointers(), static_cast<size_t>(code_blocks_));

  for (size_t block_row = 0; block_row < layout.block_rows.size(); ++block_row) {
    const vl::vector<int64_t>& bytes_in_block = layout.block_rows[block_row];
    const Range block_range(static_cast<int64_t>(block_row) * block_size_, block_size_);
    stripes_with_data.clear();
    padded_parities.clear();
    for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
      const auto index = static_cast<size_t>(stripe);
      if (Lists(sorted_erasures, stripe)) continue;
      BufferView& block = blocks[index];
      const int64_t bytes = bytes_in_block[index];
      if (bytes == 0) {
        block = CreatePaddingBlock(stripe, static_cast<int32_t>(block_row), false);
        block.FillRange(Range(0, block_size_), 0);
        memory.SetData(stripe, block.get());
        continue;
      }
      int64_t read_bytes = 0;
      bool is_padding_block = false;
      block = objects[index]->ReadRaw(block_range, &read_bytes, &is_padding_block);
      if (!is_padding_block) {
        stripes_with_data.push_back(stripe);
      } else if (stripe >= data_blocks_) {
        padded_parities.push_back(stripe);
      }
      if (bytes < block_size_ && !IsStripeEncrypted(stripe)) {
        // A copy: the cache's block is not ours to change.
        BufferView copy = GetBufferPool()->AllocateView(block_size_);
        std::memcpy(copy.get(), block.get(), static_cast<size_t>(bytes));
        copy.FillRange(Range(bytes, block_size_ - bytes), 0);
        block = std::move(copy);
      }
      memory.SetData(stripe, block.get());
    }

    // The stored padding parity of an encrypted row: a block row without
    // data is all padding and has nothing to compare; beside data it is
    // not a code word, which no recovery accepts, so those parity blocks
    // are the inconsistent ones and a repair rebuilds them from the data.
    if (encrypted) {
      for (const int stripe : sorted_erasures) {
        if (stripe < data_blocks_ || Lists(failed, stripe) || bytes_in_block[static_cast<size_t>(stripe)] == 0) {
          continue;
        }
        int64_t read_bytes = 0;
        bool is_padding_block = false;
        (void)objects[static_cast<size_t>(stripe)]->ReadRaw(block_range, &read_bytes, &is_padding_block);
        if (is_padding_block) padded_parities.push_back(stripe);
      }
    }
    if (encrypted && !padded_parities.empty()) {
      if (!stripes_with_data.empty()) {
        for (const int stripe : padded_parities) inconsistent.insert(stripe);
      }
      continue;
    }

    encoder_.Repair(sorted_erasures, data_pointers, parity_pointers);
    for (const int stripe : sorted_erasures) {
      const auto index = static_cast<size_t>(stripe);
      const int64_t bytes = bytes_in_block[index];
      if (bytes == 0 || Lists(failed, stripe)) continue;
      int64_t read_bytes = 0;
      bool is_padding_block = false;
      const BufferView stored = objects[index]->ReadRaw(block_range, &read_bytes, &is_padding_block);
      if (std::memcmp(stored.get(), memory.GetData(stripe), static_cast<size_t>(bytes)) != 0) {
        inconsistent.insert(stripe);
      }
    }
  }
  return inconsistent;
}

bool CodingRow::ConvertEcEncryption(int64_t file_size) {
  const BlockRowBytes layout = GetBytesOnBlockRows(file_size);
  const std::vector<CachedObject*> objects = PinnedObjects();
  bool changed = false;
  vl::vector<int> stored;
  for (size_t block_row = 0; block_row < layout.block_rows.size(); ++block_row) {
    const auto block = static_cast<int32_t>(block_row);
    const Range block_range(int64_t{block} * block_size_, block_size_);
    bool changed_here = false;
    stored.clear();
    for (int32_t stripe = 0; stripe < data_blocks_; ++stripe) {
      CachedObject* const object = objects[static_cast<size_t>(stripe)];
      int64_t read_bytes = 0;
      bool is_padding_block = false;
      const BufferView data = object->ReadRaw(block_range, &read_bytes, &is_padding_block);
      if (is_padding_block) continue;
      stored.push_back(stripe);
      // The zero block as the legacy form stored it: encrypted as if it
      // lay in object 0.
      BufferView reference = CreatePaddingBlock(stripe, block, true);
      reference.FillRange(Range(0, block_size_), 0);
      if (std::memcmp(data.get(), reference.get(), static_cast<size_t>(block_size_)) != 0) continue;
      BufferView zeros = CreatePaddingBlock(stripe, block, false);
      zeros.FillRange(Range(0, block_size_), 0);
      object->WriteRaw(block, zeros.get(), block_size_, false, false);
      MarkBlockInRow(stripe, block, block, true);
      changed_here = true;
      changed = true;
    }
    if (changed_here || stored.empty() || static_cast<int32_t>(stored.size()) >= data_blocks_) continue;
    // The block row holds padding blocks: its parity is made again with
    // the current padding form.
    CachedObject* const first = objects[static_cast<size_t>(stored.front())];
    int64_t read_bytes = 0;
    bool is_padding_block = false;
    const BufferView data = first->ReadRaw(block_range, &read_bytes, &is_padding_block);
    CHECK(!is_padding_block) << "!is_padding_block " << segment_->GetName() << " row " << object_no_ << " block "
                             << block << " stripe " << stored.front();
    BufferView copy = GetBufferPool()->AllocateView(block_size_);
    std::memcpy(copy.get(), data.get(), static_cast<size_t>(block_size_));
    first->WriteRaw(block, copy.get(), block_size_, false, false);
    MarkBlockInRow(stored.front(), block, block, true);
    changed = true;
  }
  if (changed) EncodeAndWritebackUnLocked();
  return changed;
}

}  // namespace velmora
