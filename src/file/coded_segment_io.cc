// The coded segment's data path: writes into the data stripes' caches with
// the coding rows' marks, reads from the data stripes with recovery
// through the coding row, and prefetches.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "async_io/async_io_response_collector.h"
#include "base/exceptions.h"
#include "cache/object_cache_io.h"
#include "ec/ec_operation.h"
#include "ec/ec_retry_loop.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "io/file_stripe.h"
#include "io/piece_views.h"
#include "io/read_result.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

std::string RangeText(const Range& range) {
  return "Range{" + std::to_string(range.Begin()) + "," + std::to_string(range.size()) + "}";
}

// The part of `range` of segment object `object_no` below `segment_size`.
Range RangeInCache(int64_t object_no, int64_t object_size, const Range& range, int64_t segment_size) {
  const int64_t below = segment_size - object_size * object_no - range.Begin();
  return Range(range.Begin(), std::clamp<int64_t>(below, 0, range.size()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Writes

void CodedSegment::RefuseWriteSpanningBlockRows(int64_t object_no, const Range& range) {
  for (int64_t done = 0; done < range.size();) {
    int32_t stripe_no = 0;
    Range op(0, 0);
    CalculateOperationParameters(object_no, range.Begin(), range.size(), done, &stripe_no, &op, data_blocks_);
    const int64_t first = op.Begin() / block_size_;
    const int64_t last = (op.End() - 1) / block_size_;
    if (first != last) {
      const std::string text =
          "Assertion has failed first_dirty_row == last_dirty_row: Your EC configuration may be wrong, please check "
          "and contact the support. object_size " +
          std::to_string(object_size_) + " data_blocks " + std::to_string(data_blocks_) + " chunk_size " +
          std::to_string(chunk_size_) + " block_size " + std::to_string(block_size_) + " requested range " +
          RangeText(range) + " object_no " + std::to_string(object_no) + " start_offset " + std::to_string(done) +
          " calculated write op " + RangeText(op);
      if (!spanning_write_logged_.exchange(true)) LOG(ERROR) << text;
      throw PosixErrorException("Cannot write " + name_ + ": " + text, EIO);
    }
    done += op.size();
  }
}

void CodedSegment::Write(int64_t object_no, const Range& range, const char* data, bool sync_requested,
                         bool direct_requested, CompletionCallback callback, bool deallocate,
                         std::optional<int64_t> expected_truncate_epoch, AccessPattern pattern) {
  TraceSpan span("CodedSegment::Write::begin", "CodedSegment::Write::end");
  if (range.size() == 0) {
    if (callback) callback(0);
    return;
  }
  CHECK(object_no >= 0) << "object_no >= 0 " << object_no;
  CHECK(Range(0, object_size_).contains(range)) << "Range(0, object_size_).contains(range) " << RangeText(range) << " "
                                                << object_size_;
  if (deallocate) {
    throw ErrorResponseException("Calling deallocate on " + name_ + " which is not supported for EC files",
                                 pbrpc::NOT_IMPLEMENTED, ErrorResponseException::kPosixErrorNone);
  }
  const int64_t max = object_size_ * object_no + range.End();
  CHECK(max <= segment_max_length_) << "max <= segment_max_length_ Writing out of segment bounds! object_no: "
                                    << object_no << " max: " << max;
  if (pieces_may_span_block_rows_) RefuseWriteSpanningBlockRows(object_no, range);

  const int64_t row = object_no / data_blocks_;
  // The file's policy may force or forbid direct and synchronous writes.
  ObjectCacheIO* const policy = stripe_cache(0);
  const bool durable = policy->GetEffectiveDirectIo(direct_requested) || policy->GetEffectiveSyncWrites(sync_requested);
  EcLeaseReference lease;
  {
    MutexLock state_lock(&state_mutex_);
    lease = EnsureWriteable();
  }
  const int64_t start_in_row = (object_size_ * object_no + range.Begin()) % (object_size_ * data_blocks_);
  const Range range_in_row(start_in_row, range.size());
  const CodingRowRequest request{.object_no = row,
                                 .limit_to_file_size = false,
                                 .exclusive_row = durable,
                                 .access_pattern = pattern,
                                 .object_hint = expected_truncate_epoch,
                                 .lock_owner_id = ec_lease_holder_.lock_owner_id()};
  for (int64_t done = 0; done < range.size();) {
    if (OperationContext::IsCurrentCanceled()) throw PosixErrorException("Operation interrupted " + name_, EINTR);
    CodingRowHolder holder = coding_row_manager_.GetOrCreateLockedCodingRow(request);
    if (!durable) holder.set_dirty();
    CodingRow* const coding_row = holder.row();
    coding_row->PrepareForWrite(GetFileSizeRecord().logical_size_in_bytes(), range_in_row);
    int32_t stripe_no = 0;
    Range op(0, 0);
    CalculateOperationParameters(object_no, range.Begin(), range.size(), done, &stripe_no, &op, data_blocks_);
    CHECK(op.size() <= chunk_size_) << "write_op.size() <= chunk_size_ " << RangeText(op);
    stripe_cache(stripe_no)->Write(row, op, data + done, false, false, {}, false, expected_truncate_epoch, pattern);
    const int64_t first_block_row = op.Begin() / block_size_;
    int64_t last_block_row = op.End() / block_size_;
    const bool ends_on_block_boundary = op.End() % block_size_ == 0;
    if (ends_on_block_boundary) --last_block_row;
    coding_row->MarkBlockInRow(stripe_no, first_block_row, last_block_row, ends_on_block_boundary);
    done += op.size();
    if (durable) {
      file_definitions::direct_or_sync_ec_writes.Increment();
      // The row goes back dirty before io_mutex_ is taken: a maintenance
      // operation may hold state_mutex_ and wait for the row while a
      // running commit holds io_mutex_ and waits for state_mutex_.
      holder.set_dirty();
      { const CodingRowHolder handed = std::move(holder); }
      MutexLock io_lock(&io_mutex_);
      CodingRowHolder none;
      CommitEcState(false, false, &none);
    } else if (sync_requested_.load()) {
      file_definitions::direct_or_sync_ec_writes.Increment();
    }
  }
  if (callback) callback(range.size());
}

void CodedSegment::WaitForAsyncFlushAndCommit() {
  if (!async_flush_and_commit_running_.load()) return;
  WaitForCommitToFinish();
}

// ---------------------------------------------------------------------------
// Reads

int64_t CodedSegment::Read(int64_t object_no, const Range& range, ReadResultView* result, bool direct_requested,
                           CompletionCallback callback, AccessPattern pattern, BlockMarkerView* /*read_blocks*/) {
  TraceSpan span("CodedSegment::Read::begin", "CodedSegment::Read::end");
  // After a failed attempt: EIO at once when more stripes are lost for good
  // than the code tolerates, else the state is refreshed for the next one.
  const auto after_failed_attempt = [this] {
    const int32_t unrecoverable = ec_state_holder_.CountOutdatedOrLostStripes();
    if (unrecoverable > coding_blocks_) {
      const std::string text = "Reading from segment " + std::to_string(segment_start_offset_) + " of file " + name_ +
                               " failed, since " + std::to_string(unrecoverable) +
                               " stripes reported unrecoverable errors. Please try to get all available devices "
                               "online, or delete the file. " +
                               ec_state_holder_.ShortStateString();
      LOG(ERROR) << text;
      file_definitions::aborted_reads.Increment();
      throw EcErrorException(text, EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    UpdateEcState();
  };
  // The first attempt needs no retry loop: a read that succeeds builds
  // nothing.
  int64_t read = ReadOnce(object_no, range, result, direct_requested, pattern);
  if (read < 0) {
    after_failed_attempt();
    EcGenericOperation operation("Read", [&] {
      read = ReadOnce(object_no, range, result, direct_requested, pattern);
      if (read >= 0) return true;
      after_failed_attempt();
      return false;
    });
    EcRetryLoop(name_).Run(&operation);
  }
  if (callback) callback(read);
  return read;
}

int64_t CodedSegment::ReadOnce(int64_t object_no, const Range& range, ReadResultView* view, bool direct,
                               AccessPattern pattern) {
  TraceSpan span("CodedSegment::Read::begin", "CodedSegment::Read::end");
  CHECK(object_no >= 0) << "object_no >= 0 " << object_no;
  CHECK(Range(0, object_size_).contains(range)) << "Range(0, object_size_).contains(range) " << RangeText(range) << " "
                                                << object_size_;
  const int64_t row = object_no / data_blocks_;
  bool restore_checked = false;
  {
    MutexLock state_lock(&state_mutex_);
    restore_checked = EnsureReadableUnmutexed(false);
  }
  // Once this client has restored the segment, an object commit id above
  // the segment's is its own write, which its caches hold, while the lease
  // it restored under is held; before, or once that lease is gone (another
  // writer may have taken it and ended without a commit), it is another
  // writer's that no commit confirmed.
  const vl::vector<int> untrusted = StripesNotInReadRow(row, restore_checked);
  const auto is_untrusted = [&untrusted](int32_t stripe) {
    return std::find(untrusted.begin(), untrusted.end(), stripe) != untrusted.end();
  };
  CodingRowReadReference reference = coding_row_manager_.MaybeGetLockedCodingRowForRead(
      row, direct && restore_checked, pattern, ec_lease_holder_.lock_owner_id());
  const int64_t segment_size = GetFileSizeRecord().logical_size_in_bytes();
  const Range range_in_cache = RangeInCache(object_no, object_size_, range, segment_size);
  CHECK(Range(0, object_size_).contains(range_in_cache) && range.contains(range_in_cache))
      << RangeText(range) << " " << RangeText(range_in_cache);

  int64_t result = 0;
  // The block rows of the rest of the range are prepared for recovery once,
  // on the first piece that needs it: a degraded read loads each stripe
  // once, not once per block.
  bool prepared = false;
  for (int64_t done = 0; done < range_in_cache.size();) {
    int32_t stripe_no = 0;
    Range op(0, 0);
    CalculateOperationParameters(object_no, range_in_cache.Begin(), range_in_cache.size(), done, &stripe_no, &op,
                                 data_blocks_);
    CHECK(op.size() <= chunk_size_) << "read_op.size() <= chunk_size_ " << RangeText(op);
    if (ec_state_holder_.IsStripeAvailable(stripe_no) && !is_untrusted(stripe_no)) {
      const int64_t read =
          ReadFromStripe(object_no, stripe_no, op, direct, view, pattern, done, segment_size,
                         ec_state_holder_.GetObjectCommitId(stripe_no, row), range_in_cache);
      if (read != -1) {
        result += read;
        done += op.size();
        continue;
      }
    }
    if (!reference.is_locked()) {
      const CodingRowRequest request{
          .object_no = row, .access_pattern = pattern, .lock_owner_id = ec_lease_holder_.lock_owner_id()};
      coding_row_manager_.Upgrade(request, &reference);
    }
    CHECK(reference.is_locked()) << "coding_row";
    CodingRow* const coding_row = reference.holder().row();
    if (!prepared) {
      int32_t last_stripe = 0;
      Range last_op(0, 0);
      CalculateOperationParameters(object_no, range_in_cache.Begin(), range_in_cache.size(),
                                   range_in_cache.size() - 1, &last_stripe, &last_op, data_blocks_);
      const auto first_block_row = static_cast<int32_t>(op.Begin() / block_size_);
      const auto last_block_row =
          static_cast<int32_t>(std::max(op.End() - 1, last_op.End() - 1) / block_size_);
      // A deleted file fails the read: its stripes will never answer again.
      if (!coding_row->PrepareRecoveredBlocks(segment_size, first_block_row, last_block_row, false,
                                              /*fail_if_deleted=*/true, untrusted)) {
        return -1;
      }
      prepared = true;
    }
    // Each step ends at the next block boundary: a step is served from one
    // prepared block.
    int64_t sum = 0;
    while (sum < op.size()) {
      const int64_t at = op.Begin() + sum;
      const int64_t step = std::min(op.size() - sum, block_size_ - at % block_size_);
      PieceViews piece(view, nullptr, done + sum, step);
      const int64_t read = coding_row->ReadPreparedBlock(stripe_no, at, step, piece.result());
      if (read < 0) return -1;
      if (read == 0) break;
      sum += read;
    }
    result += sum;
    done += op.size();
  }
  if (range_in_cache.size() < range.size() && view != nullptr) {
    view->AddZeros(range_in_cache.size(), range.size() - range_in_cache.size());
  }
  return result;
}

vl::vector<int> CodedSegment::StripesNotInReadRow(int64_t row, bool own_writes) {
  vl::vector<int> uncommitted = ec_state_holder_.GetStripesWithUncommittedObject(row);
  if (uncommitted.empty()) return uncommitted;
  if (own_writes && ec_lease_holder_.HoldsLeaseOf(checked_lease_generation_.load())) return {};
  const auto stripes = static_cast<int32_t>(uncommitted.size());
  const int32_t committed = ec_state_holder_.CountHealthyOrUninitializedStripes() - stripes;
  // The committed row can be decoded: the write is not part of the file
  // (a restore rolls it back).
  if (committed >= data_blocks_) return uncommitted;
  const int64_t segment_size = GetFileSizeRecord().logical_size_in_bytes();
  const int64_t rows = segment_size > 0 ? ec_state_holder_.GetNumCodingRowsForSize(segment_size) : 0;
  const int32_t width = row == rows - 1 ? ec_state_holder_.GetNumDataStripesInLastRow(segment_size) : data_blocks_;
  // k stripes hold one state of the write (one object commit id): that
  // row, not the committed one, is what the stripes hold together (a
  // restore completes it).  Every other stripe holds the row before it: a
  // code stripe the parity of it, a data stripe the bytes the write
  // replaced (none of a new row), or an earlier step of an in-place write.
  // Each is recomputed from those k.
  for (const int stripe : uncommitted) {
    const int64_t id = ec_state_holder_.GetObjectCommitId(stripe, row);
    vl::vector<int> state;
    for (const int other : uncommitted) {
      if (ec_state_holder_.GetObjectCommitId(other, row) == id) state.push_back(other);
    }
    if (static_cast<int32_t>(state.size()) >= data_blocks_) return ec_state_holder_.GetAvailableStripes(width, state);
  }
  // The write reached a code stripe but fewer than k stripes: the stripes
  // hold it as far as it came, but a piece decoded through its parity may be
  // bytes no writer wrote (an in-place update's parity that its data stripe
  // never got, a new row's write cut short).  It is read as the data
  // stripes hold it while each of them answers, never through a code stripe.
  const auto is_code_stripe = [this](int stripe) { return stripe >= data_blocks_; };
  bool data_stripes_answer = true;
  for (int32_t stripe = 0; stripe < width; ++stripe) {
    if (!ec_state_holder_.IsStripeAvailable(stripe)) data_stripes_answer = false;
  }
  if (data_stripes_answer && std::any_of(uncommitted.begin(), uncommitted.end(), is_code_stripe)) {
    return ec_state_holder_.GetAvailableStripes(0, {});
  }
  std::string listed;
  for (const int stripe : uncommitted) listed += (listed.empty() ? "" : ",") + std::to_string(stripe);
  const std::string text = "Reading row " + std::to_string(row) + " of segment " +
                           std::to_string(segment_start_offset_) + " of file " + name_ +
                           " failed, since stripes [" + listed +
                           "] hold a write that was never committed and only " + std::to_string(committed) +
                           " stripes of the committed row answer, " + std::to_string(data_blocks_) +
                           " are needed. Please try to get all available devices online; the next write "
                           "restores the file. " +
                           ec_state_holder_.ShortStateString();
  LOG(ERROR) << text;
  file_definitions::aborted_reads.Increment();
  throw EcErrorException(text, EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
}

int64_t CodedSegment::ReadFromStripe(int64_t object_no, int32_t stripe, const Range& op, bool direct,
                                     ReadResultView* view, AccessPattern pattern, int64_t done, int64_t segment_size,
                                     int64_t expected_object_commit_id, const Range& range_in_cache) {
  // A stripe that does not answer is recovered from the others at once.
  ScopedRpcRetryMode never(kNever, true);
  try {
    try {
      PieceViews piece(view, nullptr, done, op.size());
      const int64_t read = stripe_cache(stripe)->Read(object_no / data_blocks_, op, piece.result(), direct,
                                                      expected_object_commit_id, {}, pattern, nullptr);
      if (read >= op.size()) return read;
      // A shorter stored object still counts up to the segment's size.
      const int64_t start = object_no * object_size_ + range_in_cache.Begin() + done;
      return std::clamp<int64_t>(segment_size - start, 0, op.size());
    } catch (const ErrorResponseException&) {
      throw;
    } catch (const VelmoraException& error) {
      throw ErrorResponseException(error.what(), pbrpc::NOT_IMPLEMENTED, ErrorResponseException::kPosixErrorNone);
    }
  } catch (const ErrorResponseException& error) {
    HandleStripeReadError(stripe, error);
    return -1;
  }
}

void CodedSegment::HandleStripeReadError(int32_t stripe, const ErrorResponseException& error) {
  std::string text = "Failed to read file " + name_ + " with error: " + error.what() + ". ";
  switch (error.error_type()) {
    case pbrpc::OBJECT_CHECKSUM_MISMATCH:
    case pbrpc::UNGRACEFULLY_CLOSED:
    case pbrpc::INCONSISTENT_FILESIZE:
    case pbrpc::DEVICE_IO_ERROR:
      // A lost stripe stays lost.
      if (!ec_state_holder_.IsStripeLost(stripe)) ec_state_holder_.MarkOutdated(stripe);
      text += "Stripe needs to be rebuilt";
      break;
    case pbrpc::ENTITY_NOT_FOUND:
    case pbrpc::MAJORITY_INACCESSIBLE:
      ec_state_holder_.MarkLost(stripe);
      text += "Stripe is lost and needs to be rebuilt";
      break;
    default:
      text += "Read can be retried";
      break;
  }
  LOG(INFO) << text;
}

bool CodedSegment::EnsureReadableUnmutexed(bool fail_fast) {
  TraceSpan span("CodedSegment::EnsureReadable::begin", "CodedSegment::EnsureReadable::end");
  const bool was_initialized = ec_state_holder_.IsInitialized();
  // The common case, without building the retry loop.
  if (was_initialized && ec_state_holder_.CanRead()) return restore_checked_.load();
  EcGenericOperation operation("Prepare for read", [&]() NO_THREAD_SAFETY_ANALYSIS {
    if (ec_state_holder_.IsInitialized() && ec_state_holder_.CanRead()) return true;
    UpdateEcStateUnmutexed();
    if (!ec_state_holder_.CanRead() &&
        static_cast<int32_t>(ec_state_holder_.GetKnownStripes().size()) < data_blocks_) {
      // Fewer stripes answer than a read needs: no repair can help (it would
      // first wait for a lease that those devices cannot give), and a read
      // does not wait for devices that are gone.
      ec_state_holder_.CheckNotTooManyStripesLost(false);
      const std::string text = "Reading from segment " + std::to_string(segment_start_offset_) + " of file " +
                               name_ + " failed, since only " +
                               std::to_string(ec_state_holder_.GetKnownStripes().size()) + " of " +
                               std::to_string(data_blocks_ + coding_blocks_) +
                               " stripes answer. Please try to get all available devices online. " +
                               ec_state_holder_.ShortStateString();
      LOG(ERROR) << text;
      file_definitions::aborted_reads.Increment();
      throw EcErrorException(text, EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    if (!ec_state_holder_.CanRead()) {
      // Preparing for writing restores or catches up the stripes.
      try {
        if (!is_writeable()) {
          throw EcErrorException("File was opened read-only", EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
        }
        { const EcLeaseReference lease = EnsureWriteable(); }
        ec_lease_holder_.ReleaseAll();
      } catch (const PosixErrorException& error) {
        // A lease that cannot be had now (stripes unreachable, another
        // writer) is as temporary as the state's EAGAIN.
        LOG(ERROR) << "Cannot repair file " << name_ << " for read: " << error.what();
        ec_lease_holder_.ReleaseAll();
        if (error.posix_errno() != EAGAIN) throw;
      }
    }
    if (!ec_state_holder_.CanRead()) {
      ec_state_holder_.CheckNotTooManyStripesLost(false);
      if (!fail_fast) return false;
      throw EcErrorException("Not enough data devices available for reading on file " + name_ + " " +
                                 ec_state_holder_.ShortStateString() +
                                 " Please make sure that all devices and services are available.",
                             EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    }
    if (!was_initialized) MaybeDoConsistencyCheckOnFirstAccess();
    return true;
  });
  EcRetryLoop(name_).Run(&operation);
  return restore_checked_.load();
}

// ---------------------------------------------------------------------------
// Prefetch

int32_t CodedSegment::Prefetch(int64_t object_no, CompletionCallback callback) {
  TraceSpan span("CodedSegment::Prefetch::begin", "CodedSegment::Prefetch::end");
  {
    MutexLock state_lock(&state_mutex_);
    EnsureReadableUnmutexed(false);
  }
  CHECK(ec_state_holder_.IsInitialized()) << "ec_state_holder_.IsInitialized()";
  const int64_t row = object_no / data_blocks_;
  auto* collector = new AsyncIoResponseCollector(std::move(callback));
  int32_t started = 0;
  for (int32_t stripe = 0; stripe < data_blocks_; ++stripe) {
    // Parity is never prefetched, nor a stripe that missed a commit.
    if (!ec_state_holder_.IsStripeUpToDate(stripe)) continue;
    StartAsyncPrefetch(stripe, row, [collector](int64_t bytes) { collector->AddResult(bytes); });
    ++started;
  }
  // Completions may have arrived already; the collector calls back once,
  // after the last (at once when none started).
  collector->set_operations_in_flight(started);
  return static_cast<int32_t>(data_blocks_ - object_no % data_blocks_);
}

void CodedSegment::Prefetch(PrefetchOperation::Range operation) {
  try {
    MutexLock state_lock(&state_mutex_);
    EnsureReadableUnmutexed(true);
  } catch (const std::exception& error) {
    // Every failure of the preparation (not only the erasure-coding ones)
    // ends the operation instead of reaching the prefetcher.
    operation.Fail(error.what());
    return;
  }
  CHECK(ec_state_holder_.IsInitialized()) << "ec_state_holder_.IsInitialized()";
  BaseSegment::Prefetch(std::move(operation));
}

}  // namespace velmora
