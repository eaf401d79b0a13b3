#include "file/coded_segment.h"

#include <cerrno>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "io/file_stripe.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "base/json.h"
#include "util/logging.h"

namespace velmora {

namespace {

// The stripes report their own object numbers, which are coding rows.
BaseSegment::ObjectCallback AdaptObjectCallback(const CodedSegment::SegmentObjectCallback& callback,
                                                int32_t data_stripes) {
  if (!callback) return {};
  return [callback, data_stripes](int32_t /*stripe_no*/, int64_t row) {
    CodedSegment::ObjectCallbackForRow(callback, data_stripes, row);
  };
}

int64_t CodedSegmentIndex(int64_t start_offset, int64_t max_length) {
  CHECK(max_length > 0) << max_length;
  return start_offset / max_length;
}

int64_t CodingRowsPerSegment(int64_t max_length, int32_t data_stripes, int64_t object_size) {
  CHECK(data_stripes > 0 && object_size > 0) << data_stripes << " " << object_size;
  return max_length / (data_stripes * object_size);
}

// An unset striping method counts as object-level, as the chunk size does.
bool IsBlockLevel(const pbrpc::DistributionSchema& distribution) {
  return distribution.has_striping_method() &&
         distribution.striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL;
}

}  // namespace

CodedSegment::CodedSegment(const std::string& lease_owner_prefix, BaseFileFactory& base_file_factory,
                           FileSizeUpdater* file_size_updater, const std::string& file_name,
                           int64_t segment_start_offset, int64_t segment_max_length, int64_t object_size,
                           int32_t block_size, int32_t replication_factor, int64_t max_open_coding_rows,
                           int32_t required_code_stripe_writes, const pbrpc::DistributionSchema& distribution,
                           bool writeable, const std::shared_ptr<OpenFileInfo>& open_file_info, int32_t ec_version,
                           const SegmentObjectCallback& object_callback, const FileSizeRetriever& file_size_retriever)
    : BaseSegment(base_file_factory, file_name, segment_start_offset, segment_max_length, object_size, block_size,
                  replication_factor, distribution, writeable,
                  AdaptObjectCallback(object_callback, distribution.data_stripe_count()), {},
                  [this](osd::StorageServiceRequest* request, int32_t stripe_no) { PrepareRequest(request, stripe_no); }),
      lease_owner_prefix_(lease_owner_prefix),
      segment_start_offset_(segment_start_offset),
      segment_max_length_(segment_max_length),
      max_open_coding_rows_(max_open_coding_rows),
      required_code_stripe_writes_(required_code_stripe_writes),
      block_level_striping_(IsBlockLevel(distribution)),
      pieces_may_span_block_rows_(block_level_striping_ &&
                                  object_size % (int64_t{distribution.data_stripe_count()} * block_size) != 0),
      ec_state_holder_(file_name, static_cast<int32_t>(CodedSegmentIndex(segment_start_offset, segment_max_length)),
                       segment_max_length, data_blocks_, coding_blocks_, block_size, object_size,
                       required_code_stripe_writes,
                       CodingRowsPerSegment(segment_max_length, data_blocks_, object_size), block_level_striping_,
                       ConvertEcVersion(ec_version), open_file_info),
      ec_lease_holder_(&ec_state_holder_, &stripes_, data_blocks_, file_name,
                       static_cast<int32_t>(CodedSegmentIndex(segment_start_offset, segment_max_length)),
                       lease_owner_prefix_, open_file_info),
      coding_row_manager_(data_blocks_, coding_blocks_, object_size, block_size, max_open_coding_rows,
                          &ec_state_holder_, this),
      file_size_updater_(file_size_updater),
      file_size_retriever_(file_size_retriever) {
  CHECK(segment_max_length_ % (data_blocks_ * object_size_) == 0)
      << "segment_max_length_ % (data_blocks_ * object_size) == 0";
  CHECK(object_size_ % block_size_ == 0) << "object_size % block_size == 0";
  if (block_level_striping_) {
    CHECK(block_size_ == chunk_size_) << "block_size_ == chunk_size_";
  } else {
    CHECK(object_size_ == chunk_size_) << "object_size_ == chunk_size_";
  }
  if (!block_level_striping_ && !file_definitions::object_level_ec.Get()) {
    throw VelmoraException("EC with object level striping is not available yet");
  }
  if (file_size_updater_ != nullptr) file_size_updater_->SetEcVersion(ec_state_holder_.GetEcVersion());
}

CodedSegment::~CodedSegment() {
  CHECK(async_flush_and_commits_in_flight_.GetReferences() == 0)
      << "async_flush_and_commits_in_flight_.value() == 0";
}

void CodedSegment::TryRefreshEcState() {
  try {
    MutexLock lock(&state_mutex_, true);
    UpdateEcStateUnmutexed();
  } catch (const MutexNotAcquiredException&) {
    // A maintenance operation or a state update runs; the retry sees what
    // it leaves.
  } catch (const VelmoraException& error) {
    LOG(WARNING) << "Cannot refresh the EC state of " << name_ << ": " << error.what();
  }
}

// ---------------------------------------------------------------------------
// The small operations

int64_t CodedSegment::ReadDirtyAndDiscard(int64_t, const Range&, ReadResultView*, BlockMarkerView*) {
  throw VelmoraException("EC underlays not implemented yet");
}

void CodedSegment::Freeze() {
  // A frozen file takes no commit: freezing now would leave the objects
  // written back since the last commit uncommitted for good.  The file layer
  // meets this when a write-back was told the file is frozen.
  if (ec_state_holder_.NeedsCommit()) {
    throw PosixErrorException("Cannot freeze " + name_ + " before its written rows are committed: " +
                                  ec_state_holder_.StateDocument(),
                              EIO);
  }
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId();
  for (int32_t stripe = 0; stripe < data_blocks_ + coding_blocks_; ++stripe) {
    if (ec_state_holder_.IsStripeAvailable(stripe)) stripe_cache(stripe)->FreezeFile(commit_id);
  }
}

void CodedSegment::NoteIfDeleted(const PosixErrorException& error) {
  if (error.posix_errno() != ENOENT || file_deleted_.exchange(true)) return;
  LOG(WARNING) << "File " << name_ << " has been deleted by another client: its calls fail from now on";
  coding_row_manager_.WakeRowWaiters();
}

void CodedSegment::ThrowIfDeleted() const {
  if (file_deleted_.load()) throw PosixErrorException("File " + name_ + " has been deleted", ENOENT);
}

bool CodedSegment::SetWriteable() {
  THROW_UNLESS(!file_is_readonly_, "File " << name_ << " is read-only and cannot be opened with write permissions");
  return BaseSegment::SetWriteable();
}

void CodedSegment::ResetEcStateForEmergencyReading() {
  CHECK(!is_writeable());
  file_is_readonly_.store(true);
  ec_state_holder_.ResetForEmergencyReading();
}

void CodedSegment::DropCaches() {
  async_flush_and_commits_in_flight_.WaitForNoReferences();
  coding_row_manager_.DropRowsOnClose();
  BaseSegment::DropCaches();
  ec_lease_holder_.ReleaseAll();
}

void CodedSegment::DiscardCaches() {
  MutexLock io_lock(&io_mutex_);
  WaitForCommitToFinish();
  // With acquire_mutex_ held no row is created, so once the rows are gone no
  // object is pinned and the stripes' forced drop meets only objects that
  // their caches' own I/O uses, which it waits for.
  MutexLock acquire_lock(&coding_row_manager_.acquire_mutex());
  coding_row_manager_.DropAllRowsDueToUnrecoverableError();
  BaseSegment::DiscardCaches();
}

Range CodedSegment::AlignToBlocks(int64_t, int64_t) { return Range(0, segment_max_length_); }

bool CodedSegment::NotifyFileSizeChanged() {
  if (maintenance_running_.load()) return true;
  return BaseSegment::NotifyFileSizeChanged();
}

void CodedSegment::PrepareRequest(osd::StorageServiceRequest* request, int32_t stripe_no) noexcept {
  if (!request->has_read_request()) return;
  CHECK(ec_state_holder_.IsInitialized());
  osd::ReadRequest* read = request->mutable_read_request();
  read->mutable_read_ec_options()->set_expected_object_commit_id(
      ec_state_holder_.GetObjectCommitId(stripe_no, read->object_number()));
}

void CodedSegment::ObjectCallbackForRow(const SegmentObjectCallback& callback, int32_t data_stripes, int64_t row) {
  for (int32_t i = 0; i < data_stripes; ++i) callback(row * data_stripes + i);
}

ObjectCacheIO* CodedSegment::stripe_cache(int32_t stripe) const {
  return stripes_.at(static_cast<size_t>(stripe))->object_cache_io();
}

BaseFile* CodedSegment::stripe_base_file(int32_t stripe) const {
  return stripes_.at(static_cast<size_t>(stripe))->base_file();
}

// ---------------------------------------------------------------------------
// Commits

void CodedSegment::WaitForCommitToFinishUnmutexed(MutexLock* lock) {
  while (async_flush_and_commit_running_.load()) {
    ++commit_waiters_;
    async_flush_and_commit_done_.Wait(lock);
    --commit_waiters_;
  }
}

void CodedSegment::WaitForCommitToFinish() {
  MutexLock lock(&commit_mutex_);
  WaitForCommitToFinishUnmutexed(&lock);
}

void CodedSegment::BeginCommit() {
  // A row acquisition checks for a running commit and then holds or creates
  // its row, all under the row manager's acquire_mutex_.  The flag is set
  // under that mutex too, so a commit starts between two acquisitions and
  // never inside one: a row created just after the start would miss the
  // commit's write-back of the open rows, and the commit would wait for
  // that row to go for ever while its writer waits for the commit.
  for (;;) {
    WaitForCommitToFinish();
    MutexLock acquire_lock(&coding_row_manager_.acquire_mutex());
    MutexLock lock(&commit_mutex_);
    if (async_flush_and_commit_running_.load()) continue;
    async_flush_and_commit_running_.store(true);
    return;
  }
}

int32_t CodedSegment::commit_waiters() {
  MutexLock lock(&commit_mutex_);
  return commit_waiters_;
}

void CodedSegment::EndCommit() {
  MutexLock lock(&commit_mutex_);
  async_flush_and_commit_running_.store(false);
  // Row acquisitions and other commits wait here alike.
  async_flush_and_commit_done_.NotifyAll();
}

}  // namespace velmora
