// The coded segment's restore: a writer that ended without committing (a
// crash, a lost connection) leaves stripes whose objects carry object commit
// ids above the segment commit id.  The restore rewrites those rows so that
// every accessible stripe agrees, cuts stripes that are too long, and
// commits every accessible stripe together.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "base/exceptions.h"
#include "cache/object_cache_io.h"
#include "ec/ec_operation.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Sets the segment's maintenance flag for a scope; cleared on every exit.
class RestoreScope {
 public:
  explicit RestoreScope(CodedSegment* segment) : segment_(segment) { segment_->set_maintenance_running(true); }
  ~RestoreScope() { segment_->set_maintenance_running(false); }
  RestoreScope(const RestoreScope&) = delete;
  RestoreScope& operator=(const RestoreScope&) = delete;

 private:
  CodedSegment* const segment_;
};

}  // namespace

void CodedSegment::RestoreUnmutexed(FileSizeUpdates* updates) {
  ScopedRpcRetryMode interactive(kInteractive, true);
  RestoreScope scope(this);
  const int32_t stripe_count = data_blocks_ + coding_blocks_;
  CHECK(updates->size() == static_cast<size_t>(stripe_count)) << "updates->size() == stripe_count " << name_;

  const FileSizeRecord record = GetLatestFileSize();
  const int64_t reported_size = record.logical_size_in_bytes();

  // The restore size: what the shortest healthy stripe (in whole blocks)
  // implies, when its last block row lies beyond the one of the known size,
  // so that data written but not yet reported stays; else the known size.
  // Only k healthy stripes can hold such data whole.  With fewer, what they
  // hold beyond the known size is a write-back cut short (a writer that
  // ended after reaching one stripe of a new file, the others never
  // written): no row of it can be decoded, so it is not restored but cut
  // back to the committed state.  Sized by those stripes, the restore would
  // try to rebuild the row from them and fail with "cannot be recovered",
  // and no client could write the file again.
  const FileStripe& last_data_stripe = *stripes_[static_cast<size_t>(data_blocks_ - 1)];
  int64_t min_stripe = last_data_stripe.GetStripeSize(segment_max_length_);
  bool reported_stripe = false;
  const vl::vector<int> healthy = ec_state_holder_.GetCurrentHealthyStripes();
  const bool decodable = static_cast<int32_t>(healthy.size()) >= data_blocks_;
  for (const int stripe : decodable ? healthy : vl::vector<int>{}) {
    const auto& update = (*updates)[static_cast<size_t>(stripe)];
    if (!update.has_value()) continue;
    reported_stripe = true;
    const int64_t whole_blocks = static_cast<int64_t>(update->size_in_bytes()) / block_size_ * block_size_;
    min_stripe = std::min(min_stripe, whole_blocks);
  }
  int64_t restore_size = reported_size;
  if (reported_stripe) {
    const int64_t implied = last_data_stripe.GetSegmentSize(min_stripe);
    const int64_t block_row_bytes = int64_t{data_blocks_} * block_size_;
    const int64_t implied_last_block_row =
        implied > 0 ? (implied + block_row_bytes - 1) / block_row_bytes - 1 : implied / block_row_bytes;
    if (implied_last_block_row > reported_size / block_row_bytes) restore_size = implied;
  }

  // Stripes whose writer's lease lapsed after it wrote rows back take part
  // like the dirty stripes of a crashed writer: their rows are agreed on (or
  // rewritten) and committed, not left outdated with nothing to catch up
  // from.
  ec_state_holder_.AdmitUngracefullyClosedStripesForRestore();
  const RestorePlan plan = ec_state_holder_.GetRestorePlan(restore_size);
  int64_t commit_id = ec_state_holder_.GetMaxObjectCommitId();
  std::set<int> all_stripes;
  for (int32_t stripe = 0; stripe < stripe_count; ++stripe) all_stripes.insert(stripe);
  for (const auto& [row, planned] : plan) {
    // A row whose committed stripes can be decoded without the objects of
    // a write no commit confirmed is the committed row, as a reader before
    // the restore reads it.  The plan looks for k current stripes agreeing
    // on an id, which a last row with few data stripes never has: it left
    // a stray object there to be committed against parity that never held
    // it, or aimed the row at the stray's id.
    const std::optional<RowRestorePlan> committed = ec_state_holder_.GetCommittedRowRestorePlan(restore_size, row);
    const RowRestorePlan& row_plan = committed.has_value() ? *committed : planned;
    if (row_plan.stripes_to_restore.empty()) continue;
    // A row the others agree holds nothing (a hole) needs a restore only
    // where a stripe holds an object of it: a write-back that ended after
    // reaching too few stripes.  Left so, its uncommitted bytes would be
    // committed with the segment and read back as the file's, while the
    // parity says zeros.  The stray objects are recomputed from the others
    // (zeros) and written back under their own object commit id (a written
    // object never goes back to 0), which the commit below covers.
    int64_t object_commit_id = row_plan.object_commit_id;
    if (object_commit_id == 0) object_commit_id = MaxObjectCommitIdOfRow(row_plan.stripes_to_restore, row);
    if (object_commit_id == 0) continue;
    const vl::vector<int> to_restore(row_plan.stripes_to_restore.begin(), row_plan.stripes_to_restore.end());
    vl::vector<int> accessible;
    for (const int stripe : to_restore) {
      if (ec_state_holder_.IsStripeAccessible(stripe)) accessible.push_back(stripe);
    }
    CodingRowHolder holder;
    {
      MutexLock acquire_lock(&coding_row_manager_.acquire_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &acquire_lock,
          {.object_no = row, .lock_owner_id = ec_lease_holder_.lock_owner_id(), .under_state_mutex = true});
    }
    // A new row's write that ended after reaching fewer than k stripes
    // (its bytes on one data stripe, parity on the code stripes, nothing
    // elsewhere): no k stripes agree and no rebuild reproduces the others.
    // Failing there, the file could never be written again.  When no
    // committed stripe holds an object of the row and every stripe of it
    // answers, its committed state is the zero row, which every stripe gets
    // back under the write's newest id.  A row that is one state of the
    // write (an update complete on every stripe it touched) rebuilds and is
    // kept.
    const bool zero_if_undecidable =
        !stripe_base_file(0)->IsEncrypted() && ec_state_holder_.HoldsOnlyAWriteCutShortOfRow(restore_size, row);
    if (zero_if_undecidable) object_commit_id = std::max(object_commit_id, MaxObjectCommitIdOfRow(all_stripes, row));
    holder.row()->RestoreRow(to_restore, accessible, restore_size, object_commit_id, zero_if_undecidable);
    commit_id = std::max(commit_id, object_commit_id);
    // The holder releases the row (as dirty when marked so).
  }

  // Stripes longer than the restored size or at another truncate epoch.
  for (int32_t stripe = 0; stripe < stripe_count; ++stripe) {
    const auto& update = (*updates)[static_cast<size_t>(stripe)];
    if (!update.has_value()) continue;
    const bool too_long =
        stripes_[static_cast<size_t>(stripe)]->GetStripeSize(restore_size) < static_cast<int64_t>(update->size_in_bytes());
    const bool other_epoch = static_cast<int64_t>(update->truncate_epoch()) != record.truncate_epoch();
    if (!too_long && !other_epoch) continue;
    const int64_t last_row = std::max<int64_t>(restore_size - 1, 0) / (int64_t{data_blocks_} * object_size_);
    const int64_t last_row_commit_id = ec_state_holder_.GetMaxObjectCommitIdForRestore(last_row);
    if (last_row_commit_id <= 0) continue;
    // One run cuts every stripe that answered; a second one would only
    // repeat the same truncates.
    TruncateStripesForRestore(restore_size, record.truncate_epoch(), last_row_commit_id, *updates);
    break;
  }

  const vl::vector<int> known = ec_state_holder_.GetKnownStripes();
  const std::unordered_set<int> to_commit(known.begin(), known.end());
  RunCommitOperation(to_commit, commit_id, static_cast<int32_t>(to_commit.size()), true, true);

  // The segment knows the restored size from now on (a larger one than the
  // metadata service's when the writer never reported it).
  FileSizeRecord restored;
  restored.set_logical_size_in_bytes(restore_size);
  restored.set_truncate_epoch(record.truncate_epoch());
  ApplyFileSizeRecord(restored);
  if (file_size_updater_ != nullptr) file_size_updater_->SetRestoredEcFile();
  PostCommit();
  file_definitions::restored_segments.Increment();
}

int64_t CodedSegment::MaxObjectCommitIdOfRow(const std::set<int>& stripes, int64_t row) {
  int64_t max = 0;
  for (const int stripe : stripes) max = std::max(max, ec_state_holder_.GetObjectCommitId(stripe, row));
  return max;
}

void CodedSegment::TruncateStripesForRestore(int64_t truncate_size, int64_t truncate_epoch, int64_t commit_id,
                                             const FileSizeUpdates& updates) {
  if (stripe_base_file(0)->IsEncrypted()) {
    throw PosixErrorException("Restore of encrypted EC files not fully supported yet", EPERM);
  }
  const int32_t stripe_count = data_blocks_ + coding_blocks_;
  vl::vector<int64_t> new_sizes(static_cast<size_t>(stripe_count), 0);
  for (int32_t stripe = 0; stripe < stripe_count; ++stripe) {
    new_sizes[static_cast<size_t>(stripe)] = stripes_[static_cast<size_t>(stripe)]->GetStripeSize(truncate_size);
  }
  vl::vector<EcIOResponse> responses(static_cast<size_t>(stripe_count), EcIOResponse::NONE);
  {
    ScopedRpcRetryMode interactive(kInteractive, true);
    TaskGroup group(GetEcStripesExecutor(), OperationContext::GetCurrent());
    for (int32_t stripe = 0; stripe < stripe_count; ++stripe) {
      const auto& update = updates[static_cast<size_t>(stripe)];
      if (!update.has_value()) continue;
      const int64_t new_size = new_sizes[static_cast<size_t>(stripe)];
      EcIOResponse* result = &responses[static_cast<size_t>(stripe)];
      if (static_cast<int64_t>(update->size_in_bytes()) == new_size &&
          static_cast<int64_t>(update->truncate_epoch()) == truncate_epoch) {
        *result = EcIOResponse::SUCCESS;
        continue;
      }
      group.Add("CodedSegment::TruncateOnStorage", [this, stripe, new_size, truncate_epoch, commit_id, result,
                                                    &new_sizes] {
        TruncateStripeOnStorage(stripe, new_size, truncate_epoch, commit_id, true, result);
        if (*result != EcIOResponse::SUCCESS) return;
        try {
          ec_state_holder_.ReflectTruncate(commit_id, new_sizes, {stripe});
        } catch (const VelmoraException& error) {
          LOG(ERROR) << "Truncate of stripe " << stripe << " of " << name_ << " not reflected: " << error.what();
          *result = EcIOResponse::FAILED;
        }
      });
    }
    group.Join();
  }
  for (size_t stripe_no = 0; stripe_no < responses.size(); ++stripe_no) {
    THROW_UNLESS(responses[stripe_no] == EcIOResponse::NONE || responses[stripe_no] == EcIOResponse::SUCCESS,
                 "Cannot truncate stripe " << stripe_no << " on file " << name_
                                           << " which was detected and expected to be available: "
                                           << ec_state_holder_.ShortStateString());
  }
  FileSizeRecord truncated;
  truncated.set_logical_size_in_bytes(truncate_size);
  truncated.set_truncate_epoch(truncate_epoch);
  ApplyFileSizeRecord(truncated);
}

}  // namespace velmora
