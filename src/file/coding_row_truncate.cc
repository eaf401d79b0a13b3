// The coding row's part of a truncate: when the new end of the segment
// falls inside a row, the bytes past it become zeros and the parity of the
// block rows they were in is recomputed from the cut data and written back
// before the stripes are cut; an encrypted file's parity blocks go out
// together with their stripes' truncates.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/global_buffer_pool.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_stripe_operations.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task_group.h"
#include "threads/memory_bandwidth_monitor.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora {

// False is not final: it tells FillBlockRowForTruncate to rebuild the block with RecoverToBuffer.
// The copy runs after ReadRaw has returned, so a read that threw leaves block untouched.
bool CodingRow::ReadBlockForTruncate(int32_t stripe, int32_t block_row, char* block) {
  // Stale bytes must not enter the new parity, so such a stripe is refused before its cached
  // object is touched.
  if (!ec_state_holder_->IsStripeUpToDate(stripe)) return false;
  CachedObject* object = PinnedObjects()[static_cast<size_t>(stripe)];
  try {
    int64_t read_bytes = 0;
    bool is_padding_block = false;
    const BufferView view =
        object->ReadRaw(Range(int64_t{block_row} * block_size_, block_size_), &read_bytes, &is_padding_block);
    std::memcpy(block, view.get(), static_cast<size_t>(block_size_));
    MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(block_size_));
    return true;
  } catch (const ErrorResponseException& error) {
    // ENTITY_NOT_FOUND alone marks the stripe lost; after other errors its state stays as it was
    // and a later attempt may read it again.
    const bool lost = error.error_type() == pbrpc::ENTITY_NOT_FOUND;
    LOG(INFO) << "Exception during read of stripe: " << stripe << " of file " << segment_->GetName()
              << (lost ? " stripe lost " : " -> Retry. ") << ec_state_holder_->ShortStateString();
    if (lost) ec_state_holder_->MarkLost(stripe);
  } catch (const VelmoraException& error) {
    LOG(INFO) << "Exception during read of stripe: " << stripe << " of file " << segment_->GetName() << " "
              << error.what() << " -> Retry. " << ec_state_holder_->ShortStateString();
  }
  return false;
}

// Gives the data buffers of one block row the content they have after the cut, ready for Encode.
// With 4 data stripes, 4096-byte blocks, eof_stripe 1 and a length of 100, stripe 0 is kept whole,
// stripe 1 keeps 100 bytes and gets 3996 zeros, and stripes 2 and 3 become zeros. After false the
// buffers may be half filled and must not be encoded.
bool CodingRow::FillBlockRowForTruncate(int32_t eof_stripe, int32_t block_row, int64_t length_of_eof_block,
                                        EcEncodeMemoryHolder* memory) {
  const auto abort = [this] {
    LOG(ERROR) << "Aborting RewriteParitiesForBlockLevelTruncate," << " not enough stripes"
               << " for RecoverTruncate on file " << segment_->GetName() << " "
               << ec_state_holder_->ShortStateString();
    return false;
  };
  const int64_t block_offset = int64_t{block_row} * block_size_;
  for (int32_t stripe = 0; stripe < data_blocks_; ++stripe) {
    char* block = memory->GetData(stripe);
    // A length of 0 comes from the object-level caller, for block rows past the new end; the eof
    // stripe then counts as cut and is not read.
    if (stripe > eof_stripe || (stripe == eof_stripe && length_of_eof_block == 0)) {
      if (IsStripeEncrypted(stripe)) {
        // Encrypted zeros differ from block to block (the tweak).
        BufferView zeros = CreatePaddingBlock(stripe, block_row, false);
        zeros.FillRange(Range(0, block_size_), 0);
        std::memcpy(block, zeros.get(), static_cast<size_t>(block_size_));
        MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(block_size_));
      } else {
        std::memset(block, 0, static_cast<size_t>(block_size_));
        MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(block_size_));
      }
      continue;
    }
    // keep is what the truncate leaves of this block, valid is what the read or the recovery
    // delivered.
    const int64_t keep = stripe == eof_stripe ? length_of_eof_block : block_size_;
    int64_t valid = block_size_;
    if (!ReadBlockForTruncate(stripe, block_row, block)) {
      // Tested after the read, because that read may just have marked the stripe lost.
      if (!ec_state_holder_->CanWrite()) return abort();
      // The bytes past the new end are zeroed below anyway, so recovering the kept part is enough
      // unless the eof stripe has a persistent block length.
      const int64_t to_recover =
          stripe == eof_stripe && !HasStripePersistentBlockLength(stripe) ? length_of_eof_block : block_size_;
      const int64_t recovered = RecoverToBuffer(stripe, block_offset, to_recover, block);
      if (recovered < 0) return false;
      // Part of an encrypted block is of no use here, since the cut below works on the whole
      // block: 0 or block_size_ bytes pass, 100 of 4096 do not.
      CHECK(!IsStripeEncrypted(stripe) || recovered == block_size_ || recovered <= 0)
          << "!IsStripeEncrypted(stripe_no) || (recovered == block_size_ || recovered <= 0)";
      // 0: the block lies beyond the stored data (a padding block).
      valid = recovered;
    }
    // The smaller bound wins: keep 1000 with 600 recovered bytes zeroes from 600, keep 1000 with a
    // full block zeroes from 1000. A block that is kept and delivered whole skips both branches.
    const int64_t zero_from = std::min(keep, valid);
    if (zero_from < block_size_ && IsStripeEncrypted(stripe)) {
      // The block holds ciphertext, which is not cut by zeroing its bytes:
      // the cipher works on units that straddle the new end.  The stripe's
      // truncate stores the block with its plain bytes past the end zeroed,
      // encrypted again; the parity is taken over that.
      BufferView cut = CreatePaddingBlock(stripe, block_row, false);
      cut.CopyRpcIn(Range(0, block_size_), block);
      // The fill has to follow the copy, or the copy would bring the cut bytes back.
      cut.FillRange(Range(zero_from, block_size_ - zero_from), 0);
      std::memcpy(block, cut.get(), static_cast<size_t>(block_size_));
      MemoryBandwidthMonitor::AddCopiedBytes(uint64_t{2} * static_cast<uint64_t>(block_size_));
    } else if (zero_from < block_size_) {
      std::memset(block + zero_from, 0, static_cast<size_t>(block_size_ - zero_from));
      MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(block_size_ - zero_from));
    }
  }
  // Reads and recoveries on the way can change the stripes' states, so a completely filled row
  // still needs this last test before parity is made from it.
  if (!ec_state_holder_->CanWrite()) return abort();
  return true;
}

// Leaves the new parity in the cached code objects; WriteBackParitiesForTruncate is the step that
// sends it. Encrypted stripes need the other overload, which carries the epoch, the commit id and
// the responses.
bool CodingRow::RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe) {
  CHECK(!IsStripeEncrypted(eof_stripe)) << "!IsStripeEncrypted(eof_stripe)";
  return RewriteBlockLevel(eof_stripe, bytes_on_eof_stripe, nullptr);
}

bool CodingRow::RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe,
                                                     int64_t truncate_epoch, int64_t commit_id,
                                                     bool repair_overwrite, const std::string& lock_owner_id,
                                                     vl::vector<EcIOResponse>* responses) {
  // Holds pointers to lock_owner_id and responses, which is sound because RewriteBlockLevel uses
  // them before this call returns.
  const EncryptedTruncate encrypted{truncate_epoch, commit_id, repair_overwrite, &lock_owner_id, responses};
  return RewriteBlockLevel(eof_stripe, bytes_on_eof_stripe, &encrypted);
}

// Shared body of both overloads: recomputes the parity of the one block row that holds the new
// end. A null encrypted stores it in the cache, otherwise each available code stripe is sent its
// block at once.
bool CodingRow::RewriteBlockLevel(int32_t eof_stripe, int64_t bytes_on_eof_stripe, const EncryptedTruncate* encrypted) {
  ScopedRpcRetryMode never(kNever, true);
  // Subtracting 1 picks the row of the last kept byte: with 4096-byte blocks, 8192 bytes end in
  // row 1 and 8193 bytes in row 2.
  const auto eof_block_row =
      static_cast<int32_t>(bytes_on_eof_stripe > 0 ? (bytes_on_eof_stripe - 1) / block_size_ : 0);
  // A remainder of 0 means that the last block is full: 8192 bytes give 4096, while 10000 bytes
  // give 1808.
  int64_t length_of_eof_block = bytes_on_eof_stripe % block_size_;
  if (length_of_eof_block == 0) length_of_eof_block = block_size_;
  CHECK(length_of_eof_block > 0) << "length_of_eof_block > 0";

  EcRepairMemoryHolder memory(segment_->GetName(), data_blocks_, code_blocks_, block_size_);
  vl::vector<int> missing;
  int32_t no_such_file = 0;
  // Stripes after eof_stripe are left out of the load because their blocks are filled with zeros
  // without a read.
  LoadStripesToCache(int64_t{eof_block_row} * block_size_, block_size_, 0, eof_stripe + 1, &missing, &no_such_file);
  if (!FillBlockRowForTruncate(eof_stripe, eof_block_row, length_of_eof_block, &memory)) {
    // A row that cannot be rebuilt because the file was deleted never can
    // be: the truncate fails instead of waiting.
    if (no_such_file > 0) {
      LOG(WARNING) << "File " << segment_->GetName() << " has been deleted: " << no_such_file
                   << " stripes answered that it does not exist. Giving up.";
      throw PosixErrorException("File " + segment_->GetName() + " has been deleted", ENOENT);
    }
    return false;
  }
  encoder_.Encode(std::span<uint8_t* const>(memory.GetDataPointers(), static_cast<size_t>(data_blocks_)),
                  std::span<uint8_t* const>(memory.GetParityPointers(), static_cast<size_t>(code_blocks_)));

  const std::vector<CachedObject*> objects = PinnedObjects();
  // Code stripes keep whole blocks.
  const int64_t parity_length = block_size_;
  for (int32_t code = 0; code < code_blocks_; ++code) {
    const int32_t stripe = data_blocks_ + code;
    if (encrypted == nullptr) {
      try {
        // The holder numbers parity buffers after the data buffers, so the stripe number finds
        // what Encode has just written.
        objects[static_cast<size_t>(stripe)]->WriteRaw(eof_block_row, memory.GetData(stripe), parity_length, false,
                                                       false);
      } catch (const VelmoraException& error) {
        // The rewrite's retry loop makes the next attempt.
        throw PosixErrorException("Writing the parity of row " + std::to_string(object_no_) + " of " +
                                      segment_->GetName() + " into its cache failed: " + error.what(),
                                  EIO);
      }
      continue;
    }
    // One unavailable code stripe is noted as FAILED and does not keep the others from being
    // written.
    if (!ec_state_holder_->IsStripeAvailable(stripe)) {
      (*encrypted->responses)[static_cast<size_t>(stripe)] = EcIOResponse::FAILED;
      continue;
    }
    WriteTruncateEncryptedStripe(stripe, eof_block_row, memory.GetData(stripe), encrypted->repair_overwrite,
                                 encrypted->commit_id, encrypted->truncate_epoch, *encrypted->lock_owner_id,
                                 encrypted->responses);
  }
  // True means that the parity was computed; how each encrypted stripe's write went is found in
  // responses.
  return true;
}

// Recomputes the parity of the whole object in the cached code objects and sends nothing. Unlike
// the block-level form it reports a row it cannot fill by throwing, with EAGAIN.
void CodingRow::RewriteParitiesForObjectLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe) {
  ScopedRpcRetryMode never(kNever, true);
  if (IsStripeEncrypted(eof_stripe)) {
    throw PosixErrorException("Encrypted EC object-level striping unsupported", EIO);
  }
  CHECK(bytes_on_eof_stripe <= int64_t{num_block_rows_} * block_size_) << "bytes_on_eof_stripe <= object_size";
  CHECK(!block_striping_) << "!segment_->is_block_level_striping()";
  // Every block row: the code stripes keep the whole object, so block rows
  // past the new end get the parity of zeros, not the old one.
  const int32_t block_rows = num_block_rows_;
  vl::vector<int> missing;
  LoadStripesToCache(0, int64_t{block_rows} * block_size_, 0, eof_stripe + 1, &missing);
  const std::vector<CachedObject*> objects = PinnedObjects();
  for (int32_t block_row = 0; block_row < block_rows; ++block_row) {
    // A new holder for each row, because SetData below points its parity buffers into cached
    // blocks that belong to this row.
    EcRepairMemoryHolder memory(segment_->GetName(), data_blocks_, code_blocks_, block_size_);
    // For 10000 bytes and 4096-byte blocks, rows 0 and 1 give 4096, row 2 gives 1808, and from row
    // 3 on the negative difference is clamped to 0.
    const int64_t length_of_eof_block =
        std::clamp<int64_t>(bytes_on_eof_stripe - int64_t{block_row} * block_size_, 0, block_size_);
    if (!FillBlockRowForTruncate(eof_stripe, block_row, length_of_eof_block, &memory)) {
      throw EcErrorException("Cannot recompute the parity of row " + std::to_string(object_no_) + " of " +
                                 segment_->GetName() + " for its truncate: " + ec_state_holder_->ShortStateString(),
                             EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    char* parity[kMaxDataStripes];
    // The cached parity blocks are prepared after the row was filled, so a row that fails leaves
    // its old ones alone.
    for (int32_t code = 0; code < code_blocks_; ++code) {
      parity[code] = objects[static_cast<size_t>(data_blocks_ + code)]->PrepareParityBlock(block_row);
    }
    // Encode then writes straight into the cached blocks, with no copy in between.
    for (int32_t code = 0; code < code_blocks_; ++code) memory.SetData(data_blocks_ + code, parity[code]);
    encoder_.Encode(std::span<uint8_t* const>(memory.GetDataPointers(), static_cast<size_t>(data_blocks_)),
                    std::span<uint8_t* const>(memory.GetParityPointers(), static_cast<size_t>(code_blocks_)));
  }
}

// Sends the recomputed parities and returns the stripes that took them. Data stripes in
// code_stripes and unavailable stripes are passed over, so the result can be empty without an
// error.
std::unordered_set<int> CodingRow::WriteBackParitiesForTruncate(int64_t commit_id,
                                                                const std::unordered_set<int>& code_stripes) {
  const std::vector<CachedObject*> objects = PinnedObjects();
  std::unordered_set<int> parities;
  for (const int stripe : code_stripes) {
    if (stripe >= data_blocks_ && ec_state_holder_->IsStripeAvailable(stripe)) parities.insert(stripe);
  }
  std::unordered_set<int> succeeded;
  // The number of writes that must succeed is capped by what can be sent: with 2 required and 1
  // parity available, 1 is enough.
  if (!parities.empty()) {
    // The truncate records the commit ids of the stripes it cuts.
    EcWritebackOperation operation(
        segment_->GetName(), StripeExecutor(), ec_state_holder_, &segment_->ec_lease_holder(), parities, {}, {},
        &objects, object_no_,
        std::min<int32_t>(static_cast<int32_t>(parities.size()), segment_->required_code_stripe_writes()), commit_id,
        false, lock_owner_id_);
    try {
      EcRetryLoop(segment_->GetName()).Run(&operation);
    } catch (...) {
      // Stripes that succeeded before the failure keep their parity; the rest is dropped before
      // the caller sees the exception.
      DiscardUnwritten(objects, operation.GetSuccessfulStripes());
      throw;
    }
    succeeded = operation.GetSuccessfulStripes();
  }
  DiscardUnwritten(objects, succeeded);
  return succeeded;
}

// Walks all code stripes, not just those that were sent, so parities of unavailable stripes are
// dropped too.
void CodingRow::DiscardUnwritten(const std::vector<CachedObject*>& objects, const std::unordered_set<int>& succeeded) {
  for (int32_t stripe = data_blocks_; stripe < stripe_count_; ++stripe) {
    // Parities that did not reach their stripe are not served later.
    if (!succeeded.contains(stripe)) objects[static_cast<size_t>(stripe)]->ClearDirtyLocked(false);
  }
}

// Brings the given stripes of the row to commit_id: dirty objects are written with it, clean ones
// have just their id updated. Nothing is discarded when the operation fails.
void CodingRow::WriteBackRowForTruncate(const std::unordered_set<int>& stripes, int64_t commit_id) {
  const std::vector<CachedObject*> objects = PinnedObjects();
  std::unordered_set<int> write_back;
  std::unordered_set<int> ids_only;
  for (const int stripe : stripes) {
    // A clean object is not sent again: its stored id moves instead.
    if (objects[static_cast<size_t>(stripe)]->UpdateDirtyFlag()) {
      write_back.insert(stripe);
    } else {
      ids_only.insert(stripe);
    }
  }
  EcStateHolder* const holder = ec_state_holder_;
  const int64_t row = object_no_;
  // For 6 stripes, 2 of them code, a write minimum of 5 and 4 data blocks, 6 - 2 + (5 - 4) = 5
  // must succeed. For a single stripe the sum can drop to 0 or below, hence the floor of 1. The
  // count uses stripes, as the two sets are moved away here.
  EcWritebackOperation operation(
      segment_->GetName(), StripeExecutor(), holder, &segment_->ec_lease_holder(), std::move(write_back),
      [holder, row, commit_id](int stripe) { holder->UpdateObjectCommitIds(stripe, row, commit_id); },
      std::move(ids_only), &objects, object_no_,
      std::max<int32_t>(1, static_cast<int32_t>(stripes.size()) - code_blocks_ +
                               (holder->GetMinStripesForWrite() - data_blocks_)),
      commit_id, false, lock_owner_id_);
  EcRetryLoop(segment_->GetName()).Run(&operation);
}

// Writes one parity block and truncates the stripe behind it in the same call. An error response
// ends up in the stripe's entry of responses; other exceptions pass to the caller.
void CodingRow::WriteTruncateEncryptedStripe(int32_t stripe, int32_t eof_block_row, const char* block,
                                             bool repair_overwrite, int64_t commit_id, int64_t truncate_epoch,
                                             const std::string& lock_owner_id, vl::vector<EcIOResponse>* responses) {
  CHECK(responses != nullptr && responses->size() == static_cast<size_t>(stripe_count_))
      << "responses && responses->size() == data_blocks_ + code_blocks_";
  EcIOResponse& result = (*responses)[static_cast<size_t>(stripe)];
  // A repeated attempt with the same responses does not resend a stripe that already succeeded.
  if (result == EcIOResponse::SUCCESS) return;
  CachedObject* object = PinnedObjects()[static_cast<size_t>(stripe)];
  // The new block goes past the cached object, whose old bytes for this block row would no longer
  // match the stripe.
  object->ResetLocked({eof_block_row});
  // The stripe's length up to the end of this block: with 256 block rows of 4096 bytes, object 2
  // and row 3 give 2097152 + 12288 + 4096 = 2113536.
  const int64_t new_size = int64_t{num_block_rows_} * block_size_ * object_no_ +
                           int64_t{block_size_} * eof_block_row + block_size_;
  BufferView buffer = GetBufferPool()->AllocateView(block_size_);
  std::memcpy(buffer.get(), block, static_cast<size_t>(block_size_));
  osd::TruncateEcOptions options;
  options.set_ec_commit_id(commit_id);
  options.set_repair_overwrite(repair_overwrite);
  try {
    segment_->stripe_cache(stripe)->WriteTruncateEncryptedEc(object_no_, eof_block_row, buffer, new_size,
                                                             truncate_epoch, -1, &options,
                                                             lock_owner_id.empty() ? nullptr : lock_owner_id.c_str());
    // Reached after the write succeeded, so the segment does not take on a size that the stripe
    // has not got.
    segment_->ReflectEncryptedStripeTruncate(stripe, new_size, commit_id);
    result = EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& error) {
    LOG(INFO) << "Truncating write of stripe " << stripe << " of " << segment_->GetName()
              << " failed: " << error.what();
    switch (error.error_type()) {
      case pbrpc::ENTITY_NOT_FOUND:
        result = EcIOResponse::STRIPE_LOST;
        break;
      case pbrpc::OUT_OF_QUOTA:
        result = EcIOResponse::OUT_OF_QUOTA;
        break;
      case pbrpc::CONCURRENT_MODIFICATION:
      case pbrpc::LOST_LOCK:
      case pbrpc::UNGRACEFULLY_CLOSED:
        result = EcIOResponse::FAILED;
        break;
      case pbrpc::COMMIT_ID_MISMATCH:
        result = EcIOResponse::COMMIT_ID_MISMATCH;
        break;
      // Error types without a case of their own count as passing and may be tried again.
      default:
        result = EcIOResponse::RETRY;
        break;
    }
  }
}

}  // namespace velmora
