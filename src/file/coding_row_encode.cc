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
#include "tasks/task_group.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// An encode task covers block rows worth at least this many data bytes
// (about 50 us of encoding): handing a task to a worker costs tens of
// microseconds on a busy machine, far more than a small encode.
constexpr int64_t kMinEncodeTaskBytes = 1024 * 1024;

int64_t CeilDivision(int64_t value, int64_t divisor) { return (value + divisor - 1) / divisor; }

// The workers of the production encoder pool, whichever pool runs.
int64_t EncoderParallelism() {
  static const int64_t workers = std::max<int64_t>(std::thread::hardware_concurrency(), 4) - 2;
  return workers;
}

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
  // data, and no more of them than the encoder has workers (and this
  // thread): a hand-over to a worker costs more than a small encode.
  const int64_t min_rows = std::max<int64_t>(1, CeilDivision(kMinEncodeTaskBytes, data_bytes_in_block_row_));
  const int64_t rows_per_task =
      std::max<int64_t>(min_rows, CeilDivision(static_cast<int64_t>(marked.size()), EncoderParallelism() + 1));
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
    // The holders and every block they point into live in the tasks until
    // their encodes are done; this thread encodes the last share itself and
    // then joins the others before anything leaves.
    Mutex failure_mutex;
    std::exception_ptr first_failure;
    auto run = [&](std::span<const int32_t> task) {
      try {
        EncodeBlockRows(task, stripe_filter, objects, legacy);
      } catch (...) {
        MutexLock lock(&failure_mutex);
        if (!first_failure) first_failure = std::current_exception();
      }
    };
    {
      TaskGroup group(EncoderExecutor(), OperationContext::GetCurrent());
      for (size_t i = 0; i + 1 < tasks.size(); ++i) {
        group.Add("ReedSolomonEncoder::Encode", [&run, task = tasks[i]] { run(task); });
      }
      run(tasks.back());
      group.Join();
    }
    if (first_failure) std::rethrow_exception(first_failure);
  }
  const int32_t last_encoded = marked.empty() ? 0 : marked.back();
  for (int32_t stripe = data_blocks_; stripe < stripe_count_; ++stripe) {
    objects[static_cast<size_t>(stripe)]->CommitWriteUpToBlock(last_encoded);
  }
}

void CodingRow::EncodeBlockRows(std::span<const int32_t> block_rows, int32_t stripe_filter,
                                const std::vector<CachedObject*>& objects, bool legacy) {
  EcEncodeMemoryHolder holder(segment_->GetName(), data_blocks_, code_blocks_, block_rows.front());
  // The views of one block row's data blocks, kept while it is encoded.
  vl::vector<BufferView> blocks;
  blocks.reserve(static_cast<size_t>(data_blocks_));
  BufferView zeros;
  for (const int32_t block_row : block_rows) {
    holder.Rebind(block_row);
    blocks.clear();
    for (int32_t stripe = 0; stripe < data_blocks_; ++stripe) {
      CachedObject* object = objects[static_cast<size_t>(stripe)];
      if (object->IsBlockPresent(block_row)) {
        const bool current = stripe_filter == kEncodeAllStripes || stripe_filter == stripe;
        blocks.push_back(current ? object->GetBlockLocked(block_row) : object->GetSnapshotOrBlockLocked(block_row));
      } else if (!IsStripeEncrypted(stripe)) {
        if (!zeros.has_buffer()) {
          zeros = CreatePaddingBlock(stripe, block_row, legacy);
          zeros.FillRange(Range(0, block_size_), 0);
        }
        blocks.push_back(zeros);
      } else {
        // Encrypted zeros differ from block to block (the tweak).
        BufferView padding = CreatePaddingBlock(stripe, block_row, legacy);
        padding.FillRange(Range(0, block_size_), 0);
        blocks.push_back(std::move(padding));
      }
      holder.SetData(stripe, blocks.back().get());
    }
    for (int32_t stripe = data_blocks_; stripe < stripe_count_; ++stripe) {
      holder.SetData(stripe, objects[static_cast<size_t>(stripe)]->PrepareParityBlock(block_row));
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
