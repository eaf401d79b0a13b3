// Coding rows: the recovery of blocks that a stripe cannot deliver, from
// the other stripes of the row, into the row's objects or a caller's buffer.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/text.h"
#include "cache/cached_object.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "io/read_result.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

bool ContainsStripe(const vl::vector<int>& stripes, int stripe) {
  return std::find(stripes.begin(), stripes.end(), stripe) != stripes.end();
}

// Returns how many of a stripe's bytes fall into one block row, from 0 to a full block. With 10000
// bytes on the row and 4096-byte blocks, block row 0 gives 4096, block row 2 gives 1808 and block
// row 3 gives 0, since the negative difference is clamped. The multiplication is widened to 64
// bits first.
int64_t BytesInBlock(int64_t bytes_on_row, int32_t block_row, int32_t block_size) {
  return std::clamp<int64_t>(bytes_on_row - int64_t{block_row} * block_size, 0, block_size);
}

}  // namespace

// ---------------------------------------------------------------------------
// Recovery memory

EcRepairMemoryHolder::EcRepairMemoryHolder(std::string name, int32_t num_data, int32_t num_parity, int32_t block_size)
    : EcEncodeMemoryHolder(std::move(name), num_data, num_parity, 0) {
  // Each stripe, data and parity alike, gets a block owned by this holder. The blocks are not
  // cleared, so the user must fill a whole block for each source before the repair reads it.
  owned_blocks_.reserve(static_cast<size_t>(num_data + num_parity));
  for (int32_t stripe = 0; stripe < num_data + num_parity; ++stripe) {
    owned_blocks_.push_back(GetBufferPool()->AllocateView(block_size));
    SetData(stripe, owned_blocks_.back().get());
  }
}

// Allocates blocks just for the listed stripes. The others have no memory from here, so the caller
// must point them at a block with SetData before the encoder runs.
EcRepairMemoryHolder::EcRepairMemoryHolder(std::string name, const vl::vector<int>& stripes, int32_t num_data,
                                           int32_t num_parity, int32_t block_size)
    : EcEncodeMemoryHolder(std::move(name), num_data, num_parity, 0) {
  owned_blocks_.reserve(stripes.size());
  for (const int stripe : stripes) {
    owned_blocks_.push_back(GetBufferPool()->AllocateView(block_size));
    owned_blocks_.back().FillRange(Range(0, block_size), 0);
    SetData(stripe, owned_blocks_.back().get());
  }
}

// ---------------------------------------------------------------------------
// The engine

void CodingRow::ThrowInconsistentCode(const std::string& text) const {
  // Does not return: it logs, counts and throws. Callers rely on that and go on without handling
  // the inconsistent case.
  LOG(ERROR) << text;
  file_definitions::inconsistent_erasure_coding.Increment();
  throw EcErrorException(text, EPERM, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
}

// Rebuilds block rows first to last and hands each requested stripe's block to the callback, in
// block row order. The row must be encoded, and the sources' blocks that hold file data must
// already be in the cache. The block pointer refers to memory that the next block row reuses, so
// the callback has to take the bytes before it returns.
void CodingRow::RecoverBlocks(int64_t file_size, const vl::vector<int>& requested, const vl::vector<int>& hint,
                              int32_t first, int32_t last, bool verify, RecoveredBlockCallback callback) {
  CHECK(IsEncoded()) << "IsEncoded() " << segment_->GetName();
  file_definitions::recover_row_count.Increment();
  const bool encrypted = IsStripeEncrypted(0);

  // Exactly k sources: the hint's stripes and, up to m, the lowest others
  // are recomputed (an encrypted row recovered for itself takes only its
  // own list).
  vl::vector<int> erasures;
  // The vectors are compared in order, so {1,3} and {3,1} count as different. Keeping the short
  // list matters for encrypted rows: with fewer than m erasures there is room to add a padding
  // stripe below and check the code with it.
  if (encrypted && requested == hint) {
    erasures = requested;
    std::sort(erasures.begin(), erasures.end());
  } else {
    // Counts the hinted stripes still ahead, so that their slots stay reserved while others fill
    // up the list. With 4 data and 2 parity stripes and hint {3}, stripe 0 is added (0 + 1 < 2),
    // stripes 1 and 2 are not (1 + 1 = 2), and stripe 3 follows, giving {0,3} in ascending order.
    int32_t remaining = 0;
    for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) remaining += ContainsStripe(hint, stripe) ? 1 : 0;
    for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
      if (ContainsStripe(hint, stripe)) {
        erasures.push_back(stripe);
        --remaining;
      } else if (static_cast<int32_t>(erasures.size()) + remaining < code_blocks_) {
        erasures.push_back(stripe);
      }
    }
  }
  // The code can solve for at most m unknown stripes; a longer hint is a caller's error and is
  // fatal here.
  CHECK(static_cast<int32_t>(erasures.size()) <= code_blocks_)
      << "erasures_to_repair.size() <= code_blocks_ " << JoinIntegers(erasures, ",");

  // The byte counts depend on the file size and the stripe alone, so they are worked out once for
  // all block rows.
  vl::vector<int64_t> bytes_on_row(static_cast<size_t>(stripe_count_));
  for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
    bytes_on_row[static_cast<size_t>(stripe)] = GetNumBytesOnRowForStripe(file_size, stripe);
  }
  if (first > last) return;

  const std::vector<CachedObject*> objects = PinnedObjects();
  // One holder for the call: the erased stripes keep their zeroed blocks
  // (every repair overwrites them whole), the others point at the blocks
  // of the block row at hand.
  EcRepairMemoryHolder memory(segment_->GetName(), erasures, data_blocks_, code_blocks_, block_size_);
  vl::vector<BufferView> blocks(static_cast<size_t>(stripe_count_));
  vl::vector<int64_t> bytes_in_block(static_cast<size_t>(stripe_count_));
  vl::vector<int> stripes_with_data;
  vl::vector<int> padding_parities;
  vl::vector<int> with_verification;
  // The spans are built once over the holder's pointer tables. Later SetData calls change which
  // blocks the repairs work on without the spans being rebuilt.
  const std::span<uint8_t* const> data_pointers(memory.GetDataPointers(), static_cast<size_t>(data_blocks_));
  const std::span<uint8_t* const> parity_pointers(memory.GetParityPointers(), static_cast<size_t>(code_blocks_));
  // Once a block row has shown the legacy padding, the setting stays on for the rest of the call,
  // so later block rows start with it.
  bool legacy = false;

  for (int32_t block_row = first; block_row <= last; ++block_row) {
    // Allows one second attempt with legacy padding. If an earlier block row already switched
    // over, the first attempt here uses legacy padding and a mismatch throws at once.
    bool retry = !legacy && encrypted;
    bool repaired = false;
    for (;;) {
      int32_t verification_stripe = -1;
      // A second attempt reads the sources again, so what the first one gathered must be dropped
      // or stripes would be listed twice.
      stripes_with_data.clear();
      padding_parities.clear();
      repaired = false;
      for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
        const auto index = static_cast<size_t>(stripe);
        bytes_in_block[index] = BytesInBlock(bytes_on_row[index], block_row, block_size_);
        if (ContainsStripe(erasures, stripe)) continue;
        // The file has no bytes for this stripe at this block row, so nothing is read from the
        // cache and a padding block stands in as the source.
        if (bytes_in_block[index] == 0) {
          blocks[index] = CreatePaddingBlock(stripe, block_row, legacy);
          blocks[index].FillRange(Range(0, block_size_), 0);
          memory.SetData(stripe, blocks[index].get());
          // The last padded data stripe becomes the candidate for the check. Data stripes come
          // before parities, so a source parity without bytes resets it to -1 and no check runs.
          // With 4+2, stripe 1 erased and stripes 2 and 3 past the end, the candidate is 3 as long
          // as the source parities hold bytes.
          if (encrypted) verification_stripe = stripe < data_blocks_ ? stripe : -1;
          continue;
        }
        CHECK(objects[index]->IsBlockPresent(block_row))
            << "referenced_objects_[stripe_no]->IsBlockPresent(block_row) Preloading existing data for "
               "recoverToVolatile failed on file "
            << segment_->GetName() << " stripe " << stripe << " block row " << block_row;
        int64_t read_bytes = 0;
        bool is_padding_block = false;
        blocks[index] = objects[index]->ReadRaw(Range(int64_t{block_row} * block_size_, block_size_), &read_bytes,
                                                &is_padding_block);
        memory.SetData(stripe, blocks[index].get());
        // Padding found in a data stripe goes into neither list; the two lists serve the test
        // after the loop for padding parities stored beside real data.
        if (!is_padding_block) {
          stripes_with_data.push_back(stripe);
        } else if (stripe >= data_blocks_) {
          padding_parities.push_back(stripe);
        }
      }

      // The check treats one more stripe as erased, so it needs a spare place. With m = 2 it can
      // run for one erasure but not for two; in the latter case the plain repair below does the
      // work.
      if (verification_stripe < 0 || static_cast<int32_t>(erasures.size()) >= code_blocks_) break;
      // The code must reproduce a padding data block from the others.
      with_verification = erasures;
      with_verification.push_back(verification_stripe);
      std::sort(with_verification.begin(), with_verification.end());
      // This repair computes the real erasures along with the candidate, so a match makes a second
      // repair unnecessary. It overwrites the candidate's padding in memory, which is why a fresh
      // padding block is made for the comparison.
      encoder_.Repair(with_verification, data_pointers, parity_pointers);
      BufferView expected = CreatePaddingBlock(verification_stripe, block_row, legacy);
      expected.FillRange(Range(0, block_size_), 0);
      if (std::memcmp(expected.get(), memory.GetData(verification_stripe), static_cast<size_t>(block_size_)) == 0) {
        repaired = true;
        break;
      }
      // Both kinds of padding have now failed to fit, so the stripes themselves disagree and no
      // recovered block of this row is passed on.
      if (legacy) {
        ThrowInconsistentCode("File " + segment_->GetName() + " has inconsistent erasure code. Failed to verify block " +
                              std::to_string(block_row) + " of object " + std::to_string(object_no_) + " of stripe " +
                              std::to_string(verification_stripe) + ".");
      }
      LOG(WARNING) << "File " << segment_->GetName() << " uses legacy erasure code zero block encryption. "
                   << "Run EC consistency check on file.";
      legacy = true;
      if (!retry) break;
      retry = false;
    }

    bool is_padding_block = false;
    if (encrypted && !padding_parities.empty()) {
      if (!stripes_with_data.empty()) {
        // Stored padding parity beside data: the stored block row is not a
        // code word.
        ThrowInconsistentCode("File " + segment_->GetName() + " has inconsistent erasure code. Block " +
                              std::to_string(block_row) + " of object " + std::to_string(object_no_) +
                              " holds padding parity blocks [" + JoinIntegers(padding_parities, ",") +
                              "] beside data blocks [" + JoinIntegers(stripes_with_data, ",") +
                              "]. Run EC consistency check on file.");
      }
      // The sources of this block row are padding throughout, so the erased blocks are padding
      // too. They are written directly instead of being computed by the code, replacing whatever
      // an earlier repair left there.
      for (const int stripe : erasures) {
        BufferView padding = CreatePaddingBlock(stripe, block_row, false);
        padding.FillRange(Range(0, block_size_), 0);
        std::memcpy(memory.GetData(stripe), padding.get(), static_cast<size_t>(block_size_));
      }
      is_padding_block = true;
    } else if (!repaired) {
      encoder_.Repair(erasures, data_pointers, parity_pointers);
    }
    // Runs before the callbacks, so a block row that disagrees with the cache throws before any of
    // its blocks are delivered.
    if (verify) VerifyRecoveredBlocks(block_row, erasures, hint, bytes_in_block, memory, objects);
    for (const int stripe : requested) {
      callback(stripe, block_row, is_padding_block, memory.GetData(stripe),
               bytes_in_block[static_cast<size_t>(stripe)]);
    }
  }
}

// Compares the extra erasures, those recomputed to fill the list up to m though the hint did not
// name them, with what the cache holds. With hint {3} and erasures {0,3}, stripe 0 is compared.
// The comparison covers the file's bytes in the block and not the rest of it.
void CodingRow::VerifyRecoveredBlocks(int32_t block_row, const vl::vector<int>& erasures, const vl::vector<int>& hint,
                                      const vl::vector<int64_t>& bytes_in_block, const EcEncodeMemoryHolder& memory,
                                      const std::vector<CachedObject*>& objects) {
  for (const int stripe : erasures) {
    if (ContainsStripe(hint, stripe)) continue;
    const int64_t bytes = bytes_in_block[static_cast<size_t>(stripe)];
    if (bytes == 0) continue;
    const BufferView cached = objects[static_cast<size_t>(stripe)]->GetBlockLocked(block_row);
    // A block the cache does not hold cannot disagree.
    if (!cached.has_buffer()) continue;
    if (std::memcmp(cached.get(), memory.GetData(stripe), static_cast<size_t>(bytes)) == 0) continue;
    ThrowInconsistentCode("File " + segment_->GetName() + " has inconsistent erasure code. Failed to verify block " +
                          std::to_string(block_row) + " of object " + std::to_string(object_no_) + " of stripe " +
                          std::to_string(stripe) + ". Run EC consistency check on file.");
  }
}

// ---------------------------------------------------------------------------
// Into the row's objects

void CodingRow::RecoverToVolatile(int64_t file_size, const vl::vector<int>& stripes, int32_t first, int32_t last) {
  TraceSpan span("CodingRow::RecoverToVolatile::begin", "CodingRow::RecoverToVolatile::end");
  const std::vector<CachedObject*> objects = PinnedObjects();
  // The target blocks of the whole range are prepared before the first repair, since the callback
  // writes into them as soon as a block row is done.
  for (int32_t block_row = first; block_row <= last; ++block_row) {
    for (const int stripe : stripes) objects[static_cast<size_t>(stripe)]->PrepareVolatileBlock(block_row);
  }
  // Passing the same list as request and hint selects the short erasure list for encrypted rows,
  // which keeps the padding check possible when fewer than m stripes are missing.
  RecoverBlocks(file_size, stripes, stripes, first, last, false,
                [&objects](int32_t stripe, int32_t block_row, bool is_padding_block, const char* block, int64_t bytes) {
                  objects[static_cast<size_t>(stripe)]->WriteRaw(block_row, block, bytes, true, is_padding_block);
                });
}

// Makes the block range of the row's stripes readable from the cache, by loading or, where that
// fails, by recovery. Returns false if more than m stripes are missing. With data_stripes_first,
// parities are loaded just when a data stripe is missing, so a true result does not promise that
// they are present.
bool CodingRow::PrepareRecoveredBlocks(int64_t file_size, int32_t first, int32_t last, bool data_stripes_first,
                                       bool fail_if_deleted, const vl::vector<int>& untrusted) {
  // RecoverBlocks insists on an encoded row, and parity older than the written data would yield
  // wrong blocks.
  if (!IsEncoded()) {
    // A written row's parity is made from its current data first.
    Encode(kEncodeAllStripes);
    SetEncoded();
  }
  const int64_t offset = int64_t{first} * block_size_;
  const int64_t length = int64_t{last - first + 1} * block_size_;
  vl::vector<int> missing;
  int32_t no_such_file = 0;
  if (data_stripes_first) {
    LoadStripesToCache(offset, length, 0, data_blocks_, &missing, &no_such_file, untrusted);
    if (missing.empty()) return true;
    // The same list and counter are passed on, so that the limit below applies to data and parity
    // together. With 4+2, data stripe 1 and parity 5 missing makes two, which can still be
    // recovered.
    LoadStripesToCache(offset, length, data_blocks_, stripe_count_, &missing, &no_such_file, untrusted);
  } else {
    LoadStripesToCache(offset, length, 0, stripe_count_, &missing, &no_such_file, untrusted);
  }
  if (missing.empty()) return true;
  if (static_cast<int32_t>(missing.size()) > code_blocks_) {
    // Deletion is reported just when recovery is impossible; stripes that answer "no such file"
    // while at most m are missing are recovered like others.
    if (fail_if_deleted && no_such_file > 0) {
      LOG(WARNING) << "File " << segment_->GetName() << " has been deleted: " << no_such_file
                   << " stripes answered that it does not exist. Giving up.";
      throw PosixErrorException("File " + segment_->GetName() + " has been deleted", ENOENT);
    }
    return false;
  }
  RecoverToVolatile(file_size, missing, first, last);
  return true;
}

// Reads part of a single block, recovering it first if needed. Returns -1 if too many stripes are
// missing, otherwise the requested size.
int64_t CodingRow::ReadRecoveredBlock(int32_t stripe, int64_t offset, int64_t size, int64_t file_size,
                                      ReadResultView* view) {
  const auto block_row = static_cast<int32_t>(offset / block_size_);
  CHECK(size <= block_size_) << "range.size() <= block_size_ " << size;
  // An empty range is exempt because its last byte would lie before its start: offset 4096 with
  // size 0 gives 4095, which belongs to block 0 instead of 1.
  CHECK(size <= 0 || (offset + size - 1) / block_size_ == block_row)
      << "Range{" << offset << "," << size << "} crosses a block boundary";
  if (!PrepareRecoveredBlocks(file_size, block_row, block_row, false)) return -1;
  return ReadPreparedBlock(stripe, offset, size, view);
}

// Expects the block to be prepared or dirty already. It reports the full size even where the cache
// holds less, and fills the view with zeros for the difference; with a null view no zeros are
// added.
int64_t CodingRow::ReadPreparedBlock(int32_t stripe, int64_t offset, int64_t size, ReadResultView* view) {
  const auto block_row = static_cast<int32_t>(offset / block_size_);
  CachedObject* const cached = object(stripe);
  if (!cached->IsBlockPresent(block_row)) {
    if (view != nullptr) view->AddZeros(0, size);
    return size;
  }
  int64_t read = 0;
  try {
    // Straight into the caller's view: the cache adds its block's bytes.
    read = cached->Read(offset, size, view, false, nullptr);
  } catch (const std::exception& error) {
    // The block was found present just above, so a failing read means broken state and is fatal
    // rather than reported to the caller.
    CHECK(false) << "Error while read from cache " << segment_->GetName()
               << " Error during read from preloaded or dirty coding row. " << ec_state_holder_->ShortStateString()
               << ", " << error.what();
  }
  // If 4096 bytes are asked for and the cache delivers 1808, the remaining 2288 are added as
  // zeros.
  if (read < size && view != nullptr) view->AddZeros(read, size - read);
  return size;
}

// ---------------------------------------------------------------------------
// Into a caller's buffer

int64_t CodingRow::RecoverToBuffer(int32_t stripe, int64_t offset, int64_t size, char* buffer) {
  // Recovers part of one block without writing to the row's objects. Returns the bytes put into
  // the buffer, 0 if the stripe has none at this offset, or -1 if too few sources can be read.
  TraceSpan span("CodingRow::RecoverToBuffer::begin", "CodingRow::RecoverToBuffer::end");
  CHECK(buffer != nullptr) << "buffer != nullptr " << segment_->GetName();
  file_definitions::recover_to_buffer_count.Increment();
  const int64_t file_size = segment_->GetFileSizeRecord().logical_size_in_bytes();
  if (file_size == 0) return 0;
  const int32_t with_data = ec_state_holder_->GetNumDataStripesForSize(file_size);
  // At this file size the later data stripes hold nothing at all, so there is nothing to recover
  // for them.
  if (stripe < data_blocks_ && stripe >= with_data) return 0;
  const int64_t on_row = GetNumBytesOnRowForStripe(file_size, stripe);
  if (offset >= on_row) return 0;
  if (offset + size > on_row) size = on_row - offset;
  const auto start_block = static_cast<int32_t>(offset / block_size_);
  const int64_t offset_in_block = offset % block_size_;
  // Turns the exclusive end into the last block touched. Offset 4096 with size 4096 ends at 8192,
  // which divides to block 2; the exact boundary brings it back to block 1, the start block.
  int64_t end_block = (offset + size) / block_size_;
  if ((offset + size) % block_size_ == 0) --end_block;
  CHECK(size <= block_size_) << "effective_bytes_to_recover <= block_size_ " << size;
  CHECK(end_block == start_block) << "end_block == start_block " << end_block << " " << start_block;
  // An encrypted block is recovered whole (such a range starts at the
  // block's beginning).
  if (IsStripeEncrypted(stripe)) size = block_size_ - offset_in_block;

  EcRepairMemoryHolder memory(segment_->GetName(), data_blocks_, code_blocks_, block_size_);
  // The target is named here so that it is left out of the sources; the final copy needs it among
  // the erasures, where the repair writes its block.
  const vl::vector<int> readable = ec_state_holder_->GetAvailableStripes(with_data, {stripe});
  const std::vector<CachedObject*> objects = PinnedObjects();
  // Counts down from k sources. With 4+2 and target 1, stripes 0, 2, 3 and 4 are read and {1,5}
  // are the erasures. If reading stripe 2 fails, parity 5 takes its place and the erasures are
  // {1,2}.
  int32_t needed = data_blocks_;
  vl::vector<int> erasures;
  vl::vector<int> stripes_with_data;
  vl::vector<int> padding_parities;
  for (int32_t source = 0; source < stripe_count_; ++source) {
    const auto index = static_cast<size_t>(source);
    // Enough sources are in hand. The rest are listed as erased even if readable, because their
    // blocks in memory were never filled.
    if (needed == 0) {
      erasures.push_back(source);
      continue;
    }
    if (source < with_data || source >= data_blocks_) {
      if (!ContainsStripe(readable, source)) {
        erasures.push_back(source);
        continue;
      }
      CHECK(objects[index] != nullptr) << "referenced_objects_[stripe_no] != nullptr " << segment_->GetName() << " "
                                       << source;
      try {
        // The inner try turns other exceptions of this program into an error response, so that the
        // outer handler treats each failed source alike: it reports the error to the segment and
        // lets a later stripe step in.
        try {
          int64_t read_bytes = 0;
          bool is_padding_block = false;
          const BufferView block = objects[index]->ReadRaw(Range(int64_t{start_block} * block_size_, block_size_),
                                                           &read_bytes, &is_padding_block);
          std::memcpy(memory.GetData(source), block.get(), static_cast<size_t>(block_size_));
          if (!is_padding_block) {
            stripes_with_data.push_back(source);
          } else if (source >= data_blocks_) {
            padding_parities.push_back(source);
          }
          // Reached after the copy has succeeded, so a source that throws does not count towards
          // k.
          --needed;
        } catch (const ErrorResponseException&) {
          throw;
        } catch (const VelmoraException& error) {
          throw ErrorResponseException(error.what(), pbrpc::NOT_IMPLEMENTED, ErrorResponseException::kPosixErrorNone);
        }
      } catch (const ErrorResponseException& error) {
        segment_->HandleStripeReadError(source, error);
        erasures.push_back(source);
      }
      continue;
    }
    // A data stripe without data at this size: its block is padding.
    BufferView padding = CreatePaddingBlock(source, start_block, false);
    padding.FillRange(Range(0, block_size_), 0);
    std::memcpy(memory.GetData(source), padding.get(), static_cast<size_t>(block_size_));
    // Padding is known without reading, so it counts as a full source.
    --needed;
  }

  // As in RecoverBlocks, padding parities beside data are an error, and without data the target is
  // padding as well. This comes before the count of erasures, so the padding is returned even when
  // fewer than k sources could be read.
  if (IsStripeEncrypted(0) && !padding_parities.empty()) {
    if (!stripes_with_data.empty()) {
      ThrowInconsistentCode("File " + segment_->GetName() + " has inconsistent erasure code. Block " +
                            std::to_string(start_block) + " of object " + std::to_string(object_no_) +
                            " holds padding parity blocks [" + JoinIntegers(padding_parities, ",") +
                            "] beside data blocks [" + JoinIntegers(stripes_with_data, ",") +
                            "]. Run EC consistency check on file.");
    }
    BufferView padding = CreatePaddingBlock(stripe, start_block, false);
    padding.FillRange(Range(0, block_size_), 0);
    std::memcpy(buffer, padding.get() + offset_in_block, static_cast<size_t>(size));
    return size;
  }
  // Exceeding m means the loop ended with fewer than k sources. With 4+2 and target 1, failures of
  // stripes 2 and 3 leave {1,2,3}, one too many.
  if (static_cast<int32_t>(erasures.size()) > code_blocks_) {
    LOG(ERROR) << "RecoverToBuffer failed on row " << object_no_ << " of file " << segment_->GetName()
               << " Asked to restore " << erasures.size() << " stripes, but code can only tolerate up to "
               << code_blocks_ << " " << ec_state_holder_->ShortStateString();
    return -1;
  }
  std::sort(erasures.begin(), erasures.end());
  encoder_.Repair(erasures, std::span<uint8_t* const>(memory.GetDataPointers(), static_cast<size_t>(data_blocks_)),
                  std::span<uint8_t* const>(memory.GetParityPointers(), static_cast<size_t>(code_blocks_)));
  std::memcpy(buffer, memory.GetData(stripe) + offset_in_block, static_cast<size_t>(size));
  return size;
}

}  // namespace velmora
