// Coding rows: the parity of the written block rows, and the write-back of
// a row's objects under a new object commit id.
#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "base/thread_annotations.h"
#include "base/vl_vector.h"
#include "cache/cached_object.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_stripe_operations.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metrics/histogram_metric.h"
#include "net/buffer_view.h"
#include "threads/executor.h"
#include "threads/mutex.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// An encode task covers block rows worth at least this many data bytes
// (some 15 us of encoding): one task per small block row would cost more
// to hand out than its encode.
constexpr int64_t kMinEncodeTaskBytes = 256 * 1024;
// The data one more encoding thread is worth (some 200 us of encoding).
constexpr int64_t kEncodeBytesPerHelper = 4 * 1024 * 1024;

int64_t CeilDivision(int64_t value, int64_t divisor) { return (value + divisor - 1) / divisor; }

// The workers of the production encoder pool, whichever pool runs.
int64_t EncoderParallelism() {
  static const int64_t workers = CodingRow::EncoderThreads();
  return workers;
}

// The hand-out of one encode's tasks, shared with the workers that run
// them (a late worker may outlive the encode).
struct EncodeTaskBoard {
  explicit EncodeTaskBoard(size_t tasks) : count(tasks) {}

  const size_t count;
  Mutex mutex;
  ConditionVariable idle;
  size_t next GUARDED_BY(mutex) = 0;
  int32_t running GUARDED_BY(mutex) = 0;
  std::exception_ptr first_failure GUARDED_BY(mutex);
};

}  // namespace

void CodingRow::Encode(int32_t stripe_filter) {
  CHECK(stripe_filter == kEncodeAllStripes || stripe_filter < data_blocks_)
      << "stripe_filter == kEncodeAllStripes || stripe_filter < data_blocks_ " << stripe_filter;
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::ec_encode_latency_histo);
  const std::vector<CachedObject*> objects = PinnedObjects();
  std::vector<int32_t> marked;
  {
    MutexLock lock(&state_mutex_);
    for (int32_t block_row = 0; block_row < num_block_rows_; ++block_row) {
      if (block_row_marks_[static_cast<size_t>(block_row)].any()) marked.push_back(block_row);
    }
  }
  const bool legacy = file_definitions::ec_encode_with_legacy_zero_block_encryption.Get();

  // Tasks of consecutive block rows, each at least kMinEncodeTaskBytes of
  // data, handed out one at a time to this thread and to the encoder's
  // workers as they come: when the workers are slow to start (a busy
  // machine) this thread does the work itself instead of waiting for them.
  const int64_t rows_per_task = std::max<int64_t>(1, CeilDivision(kMinEncodeTaskBytes, data_bytes_in_block_row_));
  std::vector<std::span<const int32_t>> tasks;
  for (size_t begin = 0; begin < marked.size();) {
    size_t end = begin + 1;
    while (end < marked.size() && static_cast<int64_t>(end - begin) < rows_per_task &&
           marked[end] == marked[end - 1] + 1) {
      ++end;
    }
    tasks.emplace_back(marked.data() + begin, end - begin);
    begin = end;
  }
  if (!tasks.empty()) {
    auto board = std::make_shared<EncodeTaskBoard>(tasks.size());
    // Runs tasks until none is left.  A worker that starts after the last
    // one was taken returns at once and touches nothing but the board, so
    // what `run` refers to may be gone by then.
    auto run = [&](size_t task) {
      try {
        EncodeBlockRows(tasks[task], stripe_filter, objects, legacy);
      } catch (...) {
        MutexLock lock(&board->mutex);
        if (!board->first_failure) board->first_failure = std::current_exception();
      }
    };
    auto drain = [board, &run] {
      while (true) {
        size_t task = 0;
        {
          MutexLock lock(&board->mutex);
          if (board->next == board->count) return;
          task = board->next++;
          ++board->running;
        }
        run(task);
        MutexLock lock(&board->mutex);
        if (--board->running == 0) board->idle.NotifyAll();
      }
    };
    // One helper per kEncodeBytesPerHelper of data beyond this thread's
    // own share: each hand-over costs this thread a wake-up call.
    const int64_t data_bytes = static_cast<int64_t>(marked.size()) * data_bytes_in_block_row_;
    const size_t helpers = static_cast<size_t>(std::min<int64_t>(
        {static_cast<int64_t>(tasks.size()) - 1, EncoderParallelism(), data_bytes / kEncodeBytesPerHelper}));
    for (size_t i = 0; i < helpers; ++i) EncoderExecutor()->Add("ReedSolomonEncoder::Encode", drain);
    drain();
    MutexLock lock(&board->mutex);
    while (board->running > 0) board->idle.Wait(&lock);
    if (board->first_failure) std::rethrow_exception(board->first_failure);
  }
  const int32_t last_encoded = marked.empty() ? 0 : marked.back();
  for (int32_t stripe = data_blocks_; stripe < stripe_count_; ++stripe) {
    objects[static_cast<size_t>(stripe)]->CommitWriteUpToBlock(last_encoded);
  }
}

void CodingRow::EncodeBlockRows(std::span<const int32_t> block_rows, int32_t stripe_filter,
                                const std::vector<CachedObject*>& objects, bool legacy) {
  const int32_t first = block_rows.front();
  const auto count = static_cast<int32_t>(block_rows.size());
  CHECK(block_rows.back() == first + count - 1) << segment_->GetName() << " row " << object_no_;
  // The task's blocks, each object locked once: the data blocks' views
  // (empty where a block is absent) and the parity blocks' memory.
  vl::vector<BufferView> blocks(static_cast<size_t>(data_blocks_) * static_cast<size_t>(count));
  for (int32_t stripe = 0; stripe < data_blocks_; ++stripe) {
    const bool current = stripe_filter == kEncodeAllStripes || stripe_filter == stripe;
    objects[static_cast<size_t>(stripe)]->GetPresentBlocksLocked(first, count, !current,
                                                                 &blocks[static_cast<size_t>(stripe) * count]);
  }
  vl::vector<char*> parity(static_cast<size_t>(code_blocks_) * static_cast<size_t>(count));
  for (int32_t code = 0; code < code_blocks_; ++code) {
    objects[static_cast<size_t>(data_blocks_ + code)]->PrepareParityBlocks(first, count,
                                                                          &parity[static_cast<size_t>(code) * count]);
  }
  EcEncodeMemoryHolder holder(segment_->GetName(), data_blocks_, code_blocks_, first);
  BufferView zeros;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t block_row = first + i;
    holder.Rebind(block_row);
    for (int32_t stripe = 0; stripe < data_blocks_; ++stripe) {
      BufferView& block = blocks[static_cast<size_t>(stripe) * count + i];
      if (!block.has_buffer()) {
        if (IsStripeEncrypted(stripe)) {
          // Encrypted zeros differ from block to block (the tweak).
          block = CreatePaddingBlock(stripe, block_row, legacy);
          block.FillRange(Range(0, block_size_), 0);
        } else {
          if (!zeros.has_buffer()) {
            zeros = CreatePaddingBlock(stripe, block_row, legacy);
            zeros.FillRange(Range(0, block_size_), 0);
          }
          block = zeros;
        }
      }
      holder.SetData(stripe, block.get());
    }
    for (int32_t code = 0; code < code_blocks_; ++code) {
      holder.SetData(data_blocks_ + code, parity[static_cast<size_t>(code) * count + i]);
    }
    encoder_.Encode(std::span<uint8_t* const>(holder.GetDataPointers(), static_cast<size_t>(data_blocks_)),
                    std::span<uint8_t* const>(holder.GetParityPointers(), static_cast<size_t>(code_blocks_)));
  }
}

void CodingRow::EncodeAll() {
  Encode(kEncodeAllStripes);
  SetEncoded();
}

void CodingRow::EncodeAndWritebackUnLocked() {
  TraceSpan span("CodingRow::EncodeAndWriteback::begin", "CodingRow::EncodeAndWriteback::end");
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::encode_and_writeback_latency_histo);
  const bool was_running = doing_writeback_.exchange(true);
  CHECK(!was_running) << "a second write-back of row " << object_no_;
  ScopeExit done([this] { doing_writeback_.store(false); });
  if (file_definitions::ec_enable_fast_overwrites.Get() && ec_state_holder_->NeedsInPlaceUpdates(object_no_)) {
    WriteBackInPlace();
    return;
  }
  Encode(kEncodeAllStripes);
  SetEncoded();
  WriteBack();
}

std::unordered_set<int> CodingRow::RunWriteback(const std::vector<CachedObject*>& objects,
                                                std::unordered_set<int> write_back, std::unordered_set<int> ids_only,
                                                int64_t new_object_commit_id) {
  EcStateHolder* const holder = ec_state_holder_;
  const int64_t row = object_no_;
  // Completions run on the stripe pool and take only the holder's mutex:
  // nothing a write-back waits for may need the segment's state_mutex_.
  EcWritebackOperation operation(
      segment_->GetName(), StripeExecutor(), holder, &segment_->ec_lease_holder(), std::move(write_back),
      [holder, row, new_object_commit_id](int stripe) {
        holder->UpdateObjectCommitIds(stripe, row, new_object_commit_id);
      },
      std::move(ids_only), &objects, object_no_, holder->GetMinStripesForWrite(), new_object_commit_id, false,
      lock_owner_id_);
  EcRetryLoop(segment_->GetName()).Run(&operation);
  return operation.GetSuccessfulStripes();
}

void CodingRow::WriteBack() {
  const std::vector<CachedObject*> objects = PinnedObjects();
  std::unordered_set<int> write_back;
  std::unordered_set<int> ids_only;
  for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
    CachedObject* object = objects[static_cast<size_t>(stripe)];
    const bool never_written = ec_state_holder_->GetObjectCommitId(stripe, object_no_) <= 0;
    if (stripe >= data_blocks_ || object->UpdateDirtyFlag() || never_written) {
      write_back.insert(stripe);
    } else {
      ids_only.insert(stripe);
    }
  }
  const int64_t new_object_commit_id = ec_state_holder_->GetCommitIdToWriteBack(object_no_);
  FinishWriteBack(objects, RunWriteback(objects, std::move(write_back), std::move(ids_only), new_object_commit_id));
}

void CodingRow::WriteBackInPlace() {
  const std::vector<CachedObject*> objects = PinnedObjects();
  int64_t new_object_commit_id = ec_state_holder_->GetCommitIdToWriteBack(object_no_);
  std::unordered_set<int> succeeded;
  for (int32_t stripe = 0; stripe < data_blocks_; ++stripe) {
    CachedObject* object = objects[static_cast<size_t>(stripe)];
    if (!object->UpdateDirtyFlag()) continue;
    // The parity of this stripe's new blocks and the others' blocks as
    // stored: after each step the stored row is consistent.
    Encode(stripe);
    std::unordered_set<int> write_back = {stripe};
    std::unordered_set<int> ids_only;
    for (int32_t other = 0; other < stripe_count_; ++other) {
      if (other >= data_blocks_) {
        write_back.insert(other);
      } else if (other != stripe) {
        ids_only.insert(other);
      }
    }
    succeeded = RunWriteback(objects, std::move(write_back), std::move(ids_only), new_object_commit_id);
    ++new_object_commit_id;
    object->DropSnapshotsLocked();
  }
  FinishWriteBack(objects, succeeded);
  SetEncoded();
}

void CodingRow::FinishWriteBack(const std::vector<CachedObject*>& objects, const std::unordered_set<int>& succeeded) {
  for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
    if (!succeeded.contains(stripe)) objects[static_cast<size_t>(stripe)]->ClearDirtyLocked(true);
  }
  if (static_cast<int32_t>(succeeded.size()) < stripe_count_) {
    // The stripes that missed the write keep the file size they had: the
    // file's size goes to the metadata service from here.
    if (FileSizeUpdater* updater = segment_->file_size_updater()) {
      updater->RecordFileSize(segment_->GetFileSizeRecord(), updater->GetMtime());
    }
  }
  ResetAfterWriteback();
  ec_state_holder_->MarkCodingRowWritten(object_no_);
}

}  // namespace velmora
