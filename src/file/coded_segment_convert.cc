// The coded segment's encryption conversion: the data blocks that an older
// client stored as the legacy encrypted zero block (encrypted as if in
// object 0) become zero blocks of the current form, block rows with padding
// blocks get their parity made again, and the changed rows are written back
// and committed once.
#include <cstdint>

#include "ec/ec_operation.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "io/base_file.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "threads/rpc_mode.h"
#include "util/trace.h"

namespace velmora {
namespace {

class ConversionScope {
 public:
  explicit ConversionScope(CodedSegment* segment) : segment_(segment) { segment_->set_maintenance_running(true); }
  ~ConversionScope() { segment_->set_maintenance_running(false); }
  ConversionScope(const ConversionScope&) = delete;
  ConversionScope& operator=(const ConversionScope&) = delete;

 private:
  CodedSegment* const segment_;
};

}  // namespace

bool CodedSegment::ConvertEcEncryption() {
  ConversionScope maintenance(this);
  EcLeaseReference lease = EnsureRepairableLocked();
  ScopedRpcRetryMode interactive(kInteractive, true);
  ec_state_holder_.CheckReadable();
  const int64_t file_size = GetFileSizeRecord().logical_size_in_bytes();
  if (!stripe_base_file(0)->IsEncrypted() || file_size < int64_t{data_blocks_} * object_size_) return false;
  const int64_t rows = ec_state_holder_.GetNumCodingRowsForSize(file_size);
  if (rows <= 0) return false;

  bool converted = false;
  for (int64_t row = 0; row < rows; ++row) {
    if (ec_state_holder_.GetMaxObjectCommitIdForRow(row) <= 0) continue;
    CodingRowHolder holder = coding_row_manager_.GetOrCreateLockedCodingRow(
        {.object_no = row, .limit_to_file_size = true, .lock_owner_id = ec_lease_holder_.lock_owner_id()});
    try {
      if (holder.row()->ConvertEcEncryption(file_size)) converted = true;
    } catch (...) {
      // A failed write-back leaves the row dirty: it stays open for a
      // later one, and nothing converted so far is committed.
      holder.set_dirty();
      throw;
    }
  }
  if (converted) {
    TraceSpan span("CodedSegment::CommitEcState::begin", "CodedSegment::CommitEcState::end");
    MutexLock state_lock(&state_mutex_);
    CommitEcStateUnmutexed(false, false);
    PostCommit();
  }
  return converted;
}

}  // namespace velmora
