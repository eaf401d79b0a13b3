// The coded segment's truncate: the segment is committed, the parity of the
// row holding the new end is recomputed over the cut data and written back,
// every stripe is cut to its share of the new size under a new segment
// commit id, and the stripes that could not be cut are marked for a later
// catch-up.  The whole truncate holds `io_mutex_`.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/exceptions.h"
#include "cache/object_cache_io.h"
#include "ec/ec_definitions.h"
#include "ec/ec_operation.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_retry_wait.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "io/read_result.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// The row of the last byte of a stripe of `size` bytes (0 for an empty one).
int64_t LastRowOfStripe(int64_t size, int64_t object_size) { return size > 0 ? (size - 1) / object_size : 0; }

}  // namespace

EcLeaseReference CodedSegment::AcquireLeaseForEmptyTruncate(FileSizeUpdates* sizes, bool* sizes_known) {
  const int32_t stripe_count = data_blocks_ + coding_blocks_;
  EcLeaseReference lease;
  bool acquired = false;
  if (GetCurrentRpcRetryMode() == kMaintenance) {
    if (ec_lease_holder_.HasLease()) {
      lease = ec_lease_holder_.GetReference();
    } else {
      lease = ec_lease_holder_.TryAcquireFastLease(true, sizes);
      acquired = true;
    }
  } else {
    AcquireLeaseResult result = ec_lease_holder_.AcquireLease(true, sizes);
    lease = std::move(result.reference);
    acquired = result.acquired;
  }
  *sizes_known = acquired;
  for (int32_t stripe = 0; acquired && stripe < stripe_count; ++stripe) {
    if (!(*sizes)[static_cast<size_t>(stripe)].has_value() && ec_state_holder_.IsStripeAvailable(stripe)) {
      *sizes_known = false;
    }
  }
  return lease;
}

int64_t CodedSegment::SizeShownByStripes(const FileSizeUpdates& sizes) const {
  int64_t size = 0;
  for (size_t stripe = 0; stripe < sizes.size() && stripe < stripes_.size(); ++stripe) {
    if (!sizes[stripe].has_value()) continue;
    const int64_t stripe_size =
        std::clamp<int64_t>(static_cast<int64_t>(sizes[stripe]->size_in_bytes()), 0, segment_max_length_);
    // A code stripe is as long as data stripe 0, in whole chunks: it tells
    // how far the last chunk row goes when the data stripe ending it is
    // out of reach.
    const size_t as_stripe = stripe < static_cast<size_t>(data_blocks_) ? stripe : 0;
    size = std::max(size, stripes_[as_stripe]->GetSegmentSize(stripe_size));
  }
  return std::min(size, segment_max_length_);
}

CodingRowHolder CodedSegment::AcquireRowForTruncate(int64_t row) {
  // The truncate holds io_mutex_, so no commit runs or may be started by
  // the acquisition: the row is taken as found.
  MutexLock acquire_lock(&coding_row_manager_.acquire_mutex());
  return coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
      &acquire_lock, {.object_no = row,
                      .access_pattern = AccessPattern::Random,
                      .lock_owner_id = ec_lease_holder_.lock_owner_id(),
                      .under_state_mutex = true});
}

void CodedSegment::Truncate(int64_t new_segment_size, int64_t truncate_epoch) {
  TraceSpan span("CodedSegment::Truncate::begin", "CodedSegment::Truncate::end");
  // Before the cut row is loaded: the deletion, once known, fails the
  // truncate as it fails a write.
  ThrowIfDeleted();
  if (pieces_may_span_block_rows_) {
    throw PosixErrorException("Cannot truncate " + name_ + ": its object size " + std::to_string(object_size_) +
                                  " is not a multiple of " + std::to_string(data_blocks_) + " blocks of " +
                                  std::to_string(block_size_) + " bytes",
                              EIO);
  }
  const int32_t stripe_count = data_blocks_ + coding_blocks_;
  int64_t current_size = GetFileSizeRecord().logical_size_in_bytes();
  int64_t truncate_size = current_size != 0 ? new_segment_size : 0;
  const bool encrypted = stripe_base_file(0)->IsEncrypted();
  RewriteBlockRowBeforeTruncate(truncate_size);

  MutexLock io_lock(&io_mutex_);
  {
    CodingRowHolder holder;
    CommitEcState(false, false, &holder);
  }

  EcLeaseReference lease;
  bool stale_size = false;
  FileSizeUpdates sizes(static_cast<size_t>(stripe_count));
  // The empty check's own lease, acquired with every stripe's size: the
  // preparation below takes it over instead of acquiring the lease again.
  std::optional<AcquiredLease> acquired;
  if (truncate_size == 0) {
    // The size record was read at open or later and another client may have
    // written since: the stripes' own sizes decide whether it is empty.
    bool sizes_known = false;
    lease = AcquireLeaseForEmptyTruncate(&sizes, &sizes_known);
    if (!sizes_known) {
      MutexLock state_lock(&state_mutex_);
      sizes.assign(static_cast<size_t>(stripe_count), std::nullopt);
      vl::vector<int> markers(static_cast<size_t>(stripe_count), 0);
      RetrieveFileSizeAndEcStateFromStorage(&sizes, &markers);
    }
    bool empty = true;
    for (const auto& size : sizes) empty = empty && (!size.has_value() || size->size_in_bytes() == 0);
    if (!empty) {
      LOG(INFO) << "Truncate of " << name_ << " found data its size record did not show; truncating to "
                << new_segment_size << " " << ec_state_holder_.ShortStateString();
      if (sizes_known) {
        // A lease taken here: the preparation below does with it (and the
        // sizes that came with it) what it does with one it acquires.
        acquired = AcquiredLease{std::move(lease), sizes};
      } else {
        MutexLock state_lock(&state_mutex_);
        ApplyFileSizeUpdates(sizes);
      }
      truncate_size = new_segment_size;
      stale_size = true;
    }
  }
  if (truncate_size != 0) {
    // A reference of the empty check goes first: the preparation hands out
    // its own.
    { const EcLeaseReference dropped = std::move(lease); }
    if (GetCurrentRpcRetryMode() == kMaintenance) {
      lease = EnsureRepairableLocked(std::move(acquired));
    } else {
      MutexLock state_lock(&state_mutex_);
      lease = EnsureWriteable(std::move(acquired));
    }
    if (stale_size) {
      // With a data stripe out of reach the record is the metadata
      // service's size, which may be the new size already.  What the
      // stripes reported still shows how far the data goes: the parity
      // rewrite needs it to keep the cut row's bytes (recovered up to the
      // segment's size) and to see that the row is cut at all.
      const int64_t shown = SizeShownByStripes(sizes);
      MutexLock state_lock(&state_mutex_);
      FileSizeRecord record = GetFileSizeRecord();
      if (record.logical_size_in_bytes() < shown) {
        record.set_logical_size_in_bytes(shown);
        ApplyFileSizeRecord(record);
      }
      current_size = GetFileSizeRecord().logical_size_in_bytes();
    }
  }
  lease.set_release_immediately(true);

  const int64_t new_commit_id = ec_state_holder_.GetCurrentCommitId() + 1;
  vl::vector<int64_t> stripe_sizes(static_cast<size_t>(stripe_count), 0);
  for (int32_t stripe = 0; stripe < stripe_count; ++stripe) {
    stripe_sizes[static_cast<size_t>(stripe)] = stripes_[static_cast<size_t>(stripe)]->GetStripeSize(truncate_size);
  }
  vl::vector<EcIOResponse> responses(static_cast<size_t>(stripe_count), EcIOResponse::NONE);
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  float delay_s = InitialRetryDelayS();
  int32_t attempts = 0;
  bool waited = false;
  for (;;) {
    // The rewritten parity and the moved object commit ids are stored by the
    // first attempt; later attempts only cut the stripes left.
    if (truncate_size != 0 && attempts == 0) {
      RewriteParitiesForTruncate(current_size, truncate_size, encrypted, new_commit_id, truncate_epoch, stripe_sizes,
                                 &responses);
    }
    {
      TaskGroup group(GetEcStripesExecutor(), OperationContext::GetCurrent());
      for (int32_t stripe = 0; stripe < stripe_count; ++stripe) {
        const auto index = static_cast<size_t>(stripe);
        const bool code_stripe = stripe >= data_blocks_;
        if (encrypted && code_stripe && stripe_sizes[index] != 0) continue;
        if (truncate_size != 0 && !ec_state_holder_.IsStripeAvailable(stripe)) {
          LOG(INFO) << "Truncate skipped unavailable or outdated stripe " << stripe << ", " << name_ << " "
                    << ec_state_holder_.ShortStateString();
          responses[index] = EcIOResponse::FAILED;
          continue;
        }
        if (responses[index] != EcIOResponse::NONE && responses[index] != EcIOResponse::RETRY) continue;
        EcIOResponse* result = &responses[index];
        const int64_t size = stripe_sizes[index];
        group.Add("CodedSegment::TruncateOnStorage",
                  [this, stripe, size, truncate_epoch, new_commit_id, result, &stripe_sizes] {
                    TruncateStripeOnStorage(stripe, size, truncate_epoch, new_commit_id, false, result);
                    if (*result != EcIOResponse::SUCCESS) return;
                    // Known at once: a later attempt's reads and parity
                    // writes expect the stripe's new object commit ids.
                    try {
                      ec_state_holder_.ReflectTruncate(new_commit_id, stripe_sizes, {stripe});
                    } catch (const VelmoraException& error) {
                      LOG(ERROR) << "Truncate of stripe " << stripe << " of " << name_
                                 << " not reflected: " << error.what();
                      *result = EcIOResponse::FAILED;
                    }
                  });
      }
      group.Join();
    }
    int32_t successful = 0;
    int32_t retryable = 0;
    int32_t not_found = 0;
    for (int32_t stripe = 0; stripe < stripe_count; ++stripe) {
      switch (responses[static_cast<size_t>(stripe)]) {
        case EcIOResponse::FILE_NOT_FOUND:
          ++not_found;
          break;
        case EcIOResponse::FAILED:
          ec_state_holder_.MarkOutdated(stripe);
          break;
        case EcIOResponse::STRIPE_LOST:
          ec_state_holder_.MarkLost(stripe);
          break;
        case EcIOResponse::SUCCESS:
          ++successful;
          break;
        case EcIOResponse::NONE:
        case EcIOResponse::RETRY:
          ++retryable;
          break;
        default:
          break;
      }
    }
    if (successful >= required) break;
    if (successful + retryable < required && not_found > 0) {
      LOG(WARNING) << "File " << name_ << " has been deleted: " << not_found
                   << " stripes answered that it does not exist. Giving up.";
      throw PosixErrorException("File " + name_ + " has been deleted", ENOENT);
    }
    if (successful + retryable < required) {
      const std::string text = "Cannot truncate " + name_ + " as too many stripes " +
                               "yield unrecoverable errors. Please try to reopen the file";
      LOG(ERROR) << text << " " << ec_state_holder_.ShortStateString();
      throw EcErrorException(text, EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY);
    }
    ++attempts;
    const int32_t give_up = GiveUpErrnoAfterAttempts(attempts);
    if (give_up != kEcKeepTrying) {
      const std::string text = "Cannot Truncate file " + name_ + " Not enough available data stripes: " +
                               ec_state_holder_.ShortStateString() +
                               " Please make sure that all devices and services are available.";
      LOG(ERROR) << text;
      throw EcErrorException(text, give_up, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    LOG(WARNING) << "Truncate of " << name_ << " is blocked waiting " << "for available devices. " << successful
                 << " of the required " << required << " stripes returned successful. "
                 << ec_state_holder_.ShortStateString() << " Retry in " << static_cast<int64_t>(delay_s)
                 << " seconds.";
    waited = true;
    // A cancelled caller ends the truncate here (EINTR); the stripes cut so
    // far are left to the restore and the catch-up, as after a crash.
    delay_s = WaitForNextAttempt(name_, true, delay_s);
  }

  vl::vector<int> truncated;
  for (int32_t stripe = 0; stripe < stripe_count; ++stripe) {
    const auto index = static_cast<size_t>(stripe);
    if (responses[index] == EcIOResponse::SUCCESS) {
      truncated.push_back(stripe);
      continue;
    }
    stripe_cache(stripe)->TruncateInCacheLocked(stripe_sizes[index], truncate_epoch);
    ec_state_holder_.MarkOutdated(stripe);
  }
  ec_state_holder_.ReflectTruncate(new_commit_id, stripe_sizes, truncated);
  {
    TraceSpan commit_span("CodedSegment::CommitEcState::begin", "CodedSegment::CommitEcState::end");
    MutexLock state_lock(&state_mutex_);
    CommitEcStateUnmutexed(false, false);
    PostCommit();
    FileSizeRecord record;
    record.set_logical_size_in_bytes(new_segment_size);
    record.set_truncate_epoch(truncate_epoch);
    SetFileSizeRecord(record);
    PostCommit();
  }
  if (waited) LOG(WARNING) << "Truncate of " << name_ << " finished successfully";
}

void CodedSegment::RewriteBlockRowBeforeTruncate(int64_t truncate_size) {
  if (!stripe_base_file(0)->IsEncrypted() || truncate_size == 0) return;
  const int64_t block_row_bytes = int64_t{data_blocks_} * block_size_;
  if (truncate_size % block_row_bytes == 0) return;
  const int64_t block_row = (truncate_size - 1) / block_row_bytes - 1;
  if (block_row < 0) return;
  const int64_t position = block_row * block_row_bytes;
  const int64_t object_no = position / object_size_;
  const Range range(position % object_size_, block_row_bytes);
  BufferView buffer = GetBufferPool()->AllocateView(block_row_bytes);
  int64_t read = 0;
  {
    ReadResultCollector collector(block_row_bytes, buffer.get());
    read = Read(object_no, range, collector.view(), false, {}, AccessPattern::Sequential, nullptr);
  }
  if (read < block_row_bytes) {
    std::memset(buffer.get() + std::max<int64_t>(read, 0), 0,
                static_cast<size_t>(block_row_bytes - std::max<int64_t>(read, 0)));
  }
  Write(object_no, range, buffer.get(), false, false, {}, false, std::nullopt, AccessPattern::Sequential);
}

void CodedSegment::RewriteParitiesForTruncate(int64_t current_size, int64_t truncate_size, bool encrypted,
                                              int64_t new_commit_id, int64_t truncate_epoch,
                                              const vl::vector<int64_t>& stripe_sizes,
                                              vl::vector<EcIOResponse>* responses) {
  ScopedRpcRetryMode never(kNever, true);
  const int64_t chunk = (truncate_size - 1) / chunk_size_;
  const auto eof_stripe = static_cast<int32_t>(chunk % data_blocks_);
  const int64_t eof_stripe_size = stripe_sizes[static_cast<size_t>(eof_stripe)];
  int64_t eof_row = eof_stripe_size / object_size_;
  int64_t bytes_on_eof_stripe = eof_stripe_size % object_size_;
  if (bytes_on_eof_stripe == 0 && eof_stripe_size > 0) {
    eof_row = eof_stripe_size / object_size_ - 1;
    bytes_on_eof_stripe = object_size_;
  }

  // Stripes whose last row is the one before the EOF row get that row's
  // object commit id moved too, so that every stripe agrees on it.
  if (eof_row > 0 && eof_stripe != data_blocks_ - 1) {
    const int64_t code_last_row =
        LastRowOfStripe(stripe_sizes[static_cast<size_t>(data_blocks_)], object_size_);
    bool same_last_row = true;
    for (const int64_t size : stripe_sizes) same_last_row = same_last_row && LastRowOfStripe(size, object_size_) == code_last_row;
    if (!same_last_row) {
      CodingRowHolder holder = AcquireRowForTruncate(eof_row - 1);
      std::unordered_set<int> stripes;
      for (int32_t stripe = 0; stripe <= eof_stripe; ++stripe) stripes.insert(stripe);
      for (int32_t stripe = data_blocks_; stripe < data_blocks_ + coding_blocks_; ++stripe) {
        if (ec_state_holder_.IsStripeAvailable(stripe)) stripes.insert(stripe);
      }
      holder.row()->WriteBackRowForTruncate(stripes, new_commit_id);
    }
  }

  const bool cut_inside_row =
      truncate_size < current_size && truncate_size % (int64_t{data_blocks_} * chunk_size_) != 0;
  if (!cut_inside_row && !encrypted) return;
  // A code stripe cut in an earlier attempt holds its new parity already.
  std::unordered_set<int> pending;
  for (int32_t stripe = data_blocks_; stripe < data_blocks_ + coding_blocks_; ++stripe) {
    const EcIOResponse result = (*responses)[static_cast<size_t>(stripe)];
    if (result == EcIOResponse::NONE || result == EcIOResponse::RETRY) pending.insert(stripe);
  }
  if (pending.empty()) return;
  std::unordered_set<int> written;
  if (block_level_striping_) {
    written = RewriteParitiesForBlockLevelTruncate(eof_stripe, eof_row, bytes_on_eof_stripe, new_commit_id, encrypted,
                                                   truncate_epoch, pending, responses);
  } else {
    written = RewriteParitiesForObjectLevelTruncate(truncate_size, current_size, eof_stripe, eof_row,
                                                    bytes_on_eof_stripe, new_commit_id, pending);
  }
  if (encrypted) return;
  for (const int stripe : pending) {
    // Cut without its new parity, the stripe would be wrong: it waits for
    // the catch-up instead.
    if (!written.contains(stripe)) (*responses)[static_cast<size_t>(stripe)] = EcIOResponse::FAILED;
  }
}

std::unordered_set<int> CodedSegment::RewriteParitiesForBlockLevelTruncate(
    int32_t eof_stripe, int64_t eof_row, int64_t bytes_on_eof_stripe, int64_t new_commit_id, bool encrypted,
    int64_t truncate_epoch, const std::unordered_set<int>& code_stripes, vl::vector<EcIOResponse>* responses) {
  CodingRowHolder holder = AcquireRowForTruncate(eof_row);
  CodingRow* row = holder.row();
  EcGenericOperation operation("Rewrite for truncate", [&]() {
    bool done = false;
    try {
      done = encrypted ? row->RewriteParitiesForBlockLevelTruncate(eof_stripe, bytes_on_eof_stripe, truncate_epoch,
                                                                   new_commit_id, false,
                                                                   ec_lease_holder_.lock_owner_id(), responses)
                       : row->RewriteParitiesForBlockLevelTruncate(eof_stripe, bytes_on_eof_stripe);
    } catch (const PosixErrorException& error) {
      if (error.posix_errno() != EIO) throw;
      LOG(WARNING) << error.what();
    }
    // The refresh does not wait for a maintenance operation or state update
    // (the row is held); the next attempt sees what it leaves.
    if (!done) TryRefreshEcState();
    return done;
  });
  EcRetryLoop(name_).Run(&operation);
  if (encrypted) return {};
  return row->WriteBackParitiesForTruncate(new_commit_id, code_stripes);
}

std::unordered_set<int> CodedSegment::RewriteParitiesForObjectLevelTruncate(
    int64_t /*truncate_size*/, int64_t /*current_size*/, int32_t eof_stripe, int64_t eof_row,
    int64_t bytes_on_eof_stripe, int64_t new_commit_id, const std::unordered_set<int>& code_stripes) {
  CodingRowHolder holder = AcquireRowForTruncate(eof_row);
  holder.row()->RewriteParitiesForObjectLevelTruncate(eof_stripe, bytes_on_eof_stripe);
  return holder.row()->WriteBackParitiesForTruncate(new_commit_id, code_stripes);
}

void CodedSegment::ReflectEncryptedStripeTruncate(int32_t stripe, int64_t new_stripe_size, int64_t commit_id) {
  vl::vector<int64_t> sizes(static_cast<size_t>(data_blocks_ + coding_blocks_), 0);
  sizes[static_cast<size_t>(stripe)] = new_stripe_size;
  ec_state_holder_.ReflectTruncate(commit_id, sizes, {stripe});
}

}  // namespace velmora
