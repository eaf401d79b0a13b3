/*
 * Keeps an open file usable after it has been frozen, by stacking a writable overlay object on a
 * read-only handle for the frozen version below it. Reads ask the overlay first and fetch the
 * blocks it lacks from the underlay, up to the read-through limit. An operation that meets a
 * freeze error runs again once a new overlay has taken over the unwritten data. file_io_mutex_
 * guards the pair of layers: shared for I/O, exclusive for a switch. Every switch also queues its
 * answer, which goes to the open state only after the exclusive lock is released.
 */
#include "file/snapshotted_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/global_file_id.h"
#include "cache/block_marker.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/file_io_factory.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "file/snapshot_definitions.h"
#include "file/volume_handle_interface.h"
#include "io/credentials_holder.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "rpc/secret_fields.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {

namespace {

// Files at an external location use this block size, whatever their storage descriptor says.
constexpr int32_t kExternalBlockSize = 8 * 1024 * 1024;
// The size of one round in TransferDirtyData and of its single buffer; a round that yields less
// ends the loop.
constexpr int64_t kTransferChunk = 8 * 1024 * 1024;

// Both codes get the same treatment in the retry loops: freeze the file, ask for a new overlay and
// repeat the operation. Merge, which does not retry, turns both into ESTALE.
bool IsFreezeError(const ErrorResponseException& e) {
  return e.error_type() == pbrpc::FILE_IS_FROZEN || e.error_type() == pbrpc::FILE_IS_NOT_FROZEN;
}

// Both helpers expect a value of 0 or more and a unit above 0, since integer division cuts toward
// zero and would not round a negative value down. With a unit of 4096, 10000 goes down to 8192 and
// up to 12288, while 8192 stays 8192 in both.
int64_t AlignDown(int64_t value, int64_t unit) { return value / unit * unit; }
int64_t AlignUp(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

// A segment's own on-disk format wins over that of the whole file, so the segments of one file can
// differ in block size.
int32_t SegmentBlockSize(const pbrpc::FileStorageDescriptor& descriptor, const pbrpc::Segment& segment) {
  return segment.has_on_disk_format() ? segment.on_disk_format().block_size_bytes()
                                      : descriptor.on_disk_format().block_size_bytes();
}

// The read-through limit of an answer with underlays.  It comes from the
// metadata service: one that is missing or below 0 fails the open (every
// read through the underlay relies on it).
int64_t ReadThroughLimitOf(const pbrpc::openResponse& open_response) {
  const auto& attrs = open_response.stat().system_attrs();
  THROW_UNLESS(attrs.has_read_through_limit(),
               "system_attrs.has_read_through_limit(): " << rpc::MessageTextOneLine(open_response));
  THROW_UNLESS(attrs.read_through_limit() >= 0,
               "system_attrs.read_through_limit() >= 0: " << rpc::MessageTextOneLine(open_response));
  return attrs.read_through_limit();
}

// The open description of the direct underlay: the first entries of the
// underlay lists, and the rest as its own underlays.
pbrpc::openResponse BuildUnderlayOpenResponse(const pbrpc::openResponse& overlay) {
  // For an overlay with the underlays A, B and C, the result describes A as the file itself, with
  // B and C as its underlays. There must be at least one underlay; the callers of
  // OpenUnderlayHandle test that first.
  pbrpc::openResponse underlay;
  // Encryption contexts are passed down only when the overlay itself names an encryption method.
  // Their list may also be empty, so its size is tested before each read.
  const bool encrypted = overlay.encryption_context().has_file_encryption_method();
  *underlay.mutable_file_storage_descriptor() = overlay.underlay_file_storage_descriptor(0);
  *underlay.mutable_stat() = overlay.underlay_stat(0);
  if (encrypted && overlay.underlay_encryption_context_size() > 0) {
    *underlay.mutable_encryption_context() = overlay.underlay_encryption_context(0);
  }
  // Starts at 1 because entry 0 has become the file itself; the order of the remaining layers is
  // kept.
  for (int i = 1; i < overlay.underlay_file_storage_descriptor_size(); ++i) {
    *underlay.add_underlay_file_storage_descriptor() = overlay.underlay_file_storage_descriptor(i);
    *underlay.add_underlay_stat() = overlay.underlay_stat(i);
    if (encrypted && overlay.underlay_encryption_context_size() > i) {
      *underlay.add_underlay_encryption_context() = overlay.underlay_encryption_context(i);
    }
  }
  if (overlay.has_effective_io_policy()) *underlay.mutable_effective_io_policy() = overlay.effective_io_policy();
  return underlay;
}

}  // namespace

// The size comes from the first source that applies: the fixed external size, the file's
// descriptor if the layout has no segments, or the first segment. The segments are compared only
// when there are underlays, because the markers, the read-through and the partial writes all count
// with one block size for the whole file. A file without underlays may mix sizes and gets the size
// of its first segment.
int32_t GetEffectiveBlockSize(const pbrpc::openResponse& open_response) {
  if (open_response.has_external_location()) return kExternalBlockSize;
  const auto& descriptor = open_response.file_storage_descriptor();
  const auto& layout = descriptor.file_layout();
  if (layout.segment_size() == 0) return descriptor.on_disk_format().block_size_bytes();
  const int32_t block_size = SegmentBlockSize(descriptor, layout.segment(0));
  if (open_response.underlay_file_storage_descriptor_size() > 0) {
    // The metadata service's answer: an overlay it describes with blocks of
    // several sizes fails the open.
    for (const pbrpc::Segment& segment : layout.segment()) {
      const int32_t segment_block_size = SegmentBlockSize(descriptor, segment);
      THROW_UNLESS(segment_block_size == block_size,
                   "segment_block_size == block_size: Cannot create overlay with heterogen block sizes: "
                       << rpc::MessageTextOneLine(open_response));
    }
  }
  return block_size;
}

// Only file_io_ is owned; the other objects are kept as plain pointers and must outlive this one.
// The lock manager may be null, but the wrapped object may not, as the body asks it for its
// properties at once. The body uses the member file_io_ because the parameter of nearly the same
// name has been moved from.
SnapshottedFile::SnapshottedFile(std::unique_ptr<FileIO> file_io, VolumeHandleInterface* volume_handle,
                                 CredentialsHolder* credentials, FileInfo* file_info, pbrpc::MRCService* mrc_service,
                                 const FileIOFactoryContext* context, AdvisoryLockManager* lock_manager,
                                 FileSizeUpdater* file_size_updater, bool direct_io_requested,
                                 FileSizeValidationMode size_validation_mode,
                                 PagecacheStoreCallback pagecache_store_cb, HardLinkCallback hard_link_callback)
    : volume_handle_(volume_handle),
      file_info_(file_info),
      mrc_service_(mrc_service),
      context_(context),
      lock_manager_(lock_manager),
      file_size_updater_(file_size_updater),
      direct_io_requested_(direct_io_requested),
      size_validation_mode_(size_validation_mode),
      pagecache_store_cb_(std::move(pagecache_store_cb)),
      hard_link_callback_(std::move(hard_link_callback)),
      credentials_(credentials),
      file_io_(std::move(file_io)) {
  is_erasure_coded_.store(file_io_->IsErasureCoded());
  is_external_file_.store(file_io_->IsExternalFile());
  global_file_ids_.push_back(std::make_unique<std::string>(file_io_->GetGlobalFileId()));
}

// The underlay handle goes before the overlay's object, and both go under the exclusive lock, so
// no operation that holds the shared lock can still be using them.
SnapshottedFile::~SnapshottedFile() {
  WriterLock lock(&file_io_mutex_);
  underlay_file_handle_.reset();
  file_io_.reset();
  // The answers kept hold the segment keys.
  rpc::WipeSecrets(&open_response_);
  MutexLock switch_lock(&switch_mutex_);
  for (pbrpc::openResponse& open_response : pending_switches_) rpc::WipeSecrets(&open_response);
}

// Called at the end of a switch, under the exclusive lock. Each call appends an id and removes
// none, because GetGlobalFileId hands out references to these strings. They sit behind unique_ptr,
// so they keep their address when the vector grows.
void SnapshottedFile::RefreshCachedAnswers() {
  is_erasure_coded_.store(file_io_->IsErasureCoded());
  is_external_file_.store(file_io_->IsExternalFile());
  global_file_ids_.push_back(std::make_unique<std::string>(file_io_->GetGlobalFileId()));
}

// ---------------------------------------------------------------------------
// Opens

void SnapshottedFile::Open(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
                           const std::shared_ptr<OpenFileInfo>& open_file_info, bool prefetch_on_open,
                           std::function<void()> prefetch_done) {
  WriterLock lock(&file_io_mutex_);
  OpenUnmutexed(flags, open_response, may_retry_open, open_file_info, prefetch_on_open, std::move(prefetch_done));
}

// Opens the wrapped object from a given file size record and does not pass through OpenOwnData, so
// the block size and the limit are worked out here as well. An underlay that is already open is
// kept.
void SnapshottedFile::OpenWithFileSizeRecord(int32_t flags, const pbrpc::openResponse& open_response,
                                             const FileSizeRecord& record,
                                             const std::shared_ptr<OpenFileInfo>& open_file_info) {
  WriterLock lock(&file_io_mutex_);
  file_io_->OpenWithFileSizeRecord(flags, open_response, record, open_file_info);
  block_size_ = GetEffectiveBlockSize(open_response);
  THROW_UNLESS(block_size_ > 0, "block_size_ > 0: " << file_io_->GetGlobalFileId());
  rpc::AssignWipingSecrets(&open_response_, open_response);
  // A restored overlay reads through to its underlays like the one it was:
  // without them every block it does not hold would read as a hole.
  if (open_response.underlay_file_storage_descriptor_size() == 0 || underlay_file_handle_ != nullptr) return;
  // Read before the underlay is opened, so a bad limit fails the open while no underlay handle is
  // in place yet.
  read_through_limit_ = ReadThroughLimitOf(open_response);
  OpenUnderlay(open_response, /*may_retry_open=*/false, /*prefetch_on_open=*/false);
}

void SnapshottedFile::OpenUnmutexed(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
                                    const std::shared_ptr<OpenFileInfo>& open_file_info, bool prefetch_on_open,
                                    std::function<void()> prefetch_done) {
  OpenOwnData(flags, open_response, may_retry_open, open_file_info, prefetch_on_open, std::move(prefetch_done));
  // Kept for a switch that fails: ReplaceFileIO then registers the file under its old id again
  // with this answer. It is stored only after the file's own data has opened.
  rpc::AssignWipingSecrets(&open_response_, open_response);
  if (open_response.underlay_file_storage_descriptor_size() == 0) return;
  OpenUnderlay(open_response, may_retry_open, prefetch_on_open);
}

// The first half of an open. It is separate from OpenUnderlay because ReplaceFileIO must move the
// file to its new id between the two halves. An exception can leave the members set here changed,
// and ReplaceFileIO puts them back in that case.
void SnapshottedFile::OpenOwnData(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
                                  const std::shared_ptr<OpenFileInfo>& open_file_info, bool prefetch_on_open,
                                  std::function<void()> prefetch_done) {
  CHECK(file_io_ != nullptr) << "file_io_";
  has_special_capabilities_.store(open_response.has_special_capabilites());
  file_io_->Open(flags, open_response, may_retry_open, open_file_info, prefetch_on_open, std::move(prefetch_done));
  // Each underlay needs its stat, while encryption contexts come for all underlays or for none:
  // BuildUnderlayOpenResponse pairs the lists by index.
  const int n = open_response.underlay_file_storage_descriptor_size();
  // The metadata service's answer: one that does not add up fails the open.
  THROW_UNLESS((open_response.underlay_encryption_context_size() == n ||
                open_response.underlay_encryption_context_size() == 0) &&
                   open_response.underlay_stat_size() == n,
               "open_response.underlay_file_storage_descriptor_size() == N && "
               "(open_response.underlay_encryption_context_size() == N || "
               "open_response.underlay_encryption_context_size() == 0) && open_response.underlay_stat_size() == N: "
                   << rpc::MessageTextOneLine(open_response));
  block_size_ = GetEffectiveBlockSize(open_response);
  // The alignment helpers divide by this value, so 0 must not get past the open.
  THROW_UNLESS(block_size_ > 0, "block_size_ > 0: " << file_io_->GetGlobalFileId());
  // Without underlays the limit keeps its old value; reads and writes do not look at it while
  // there is no underlay handle.
  if (n == 0) return;
  read_through_limit_ = ReadThroughLimitOf(open_response);
}

void SnapshottedFile::OpenUnderlay(const pbrpc::openResponse& open_response, bool may_retry_open,
                                   bool prefetch_on_open) {
  underlay_file_handle_ = OpenUnderlayHandle(open_response, may_retry_open, prefetch_on_open);
  ShowUnderlay(open_response);
}

// Builds the handle but does not store it, so ReplaceFileIO can keep the old underlay until the
// new one has opened. The handle is read-only, as new data goes to the overlay. Deeper layers
// travel along in the answer, so this object deals only with its direct underlay.
std::unique_ptr<FileHandle> SnapshottedFile::OpenUnderlayHandle(const pbrpc::openResponse& open_response,
                                                                bool may_retry_open, bool prefetch_on_open) {
  const pbrpc::openResponse underlay = BuildUnderlayOpenResponse(open_response);
  const std::string& underlay_id = underlay.file_storage_descriptor().access_capability().global_file_id();
  std::shared_ptr<FileInfo> underlay_info =
      volume_handle_->GetFileInfoOrCreate(underlay_id, file_id_t(0), nullptr, false, "unknown file name", false,
                                          nullptr, false, false, false, hard_link_callback_);
  return std::unique_ptr<FileHandle>(underlay_info->CreateFileHandle(
      underlay, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, direct_io_requested_,
      FileSizeValidationMode::kCheckWithMetadataService, pbrpc::UserCredentials(), may_retry_open, prefetch_on_open,
      nullptr, nullptr));
}

void SnapshottedFile::ShowUnderlay(const pbrpc::openResponse& open_response) {
  // The page that holds the open file's record shows the underlay.
  const std::shared_ptr<OpenFileInfo> record = file_info_->GetOpenFileInfo();
  // Falls back to the shared page when the file has no record or the record has no page.
  OpenFileTableStatusPage* page =
      record != nullptr && record->page() != nullptr ? record->page() : OpenFileTableStatusPage::GetInstance();
  page->RegisterUnderlay(file_io_->GetGlobalFileId(),
                         open_response.underlay_file_storage_descriptor(0).access_capability().global_file_id());
}

// ---------------------------------------------------------------------------
// Freeze handling

template <typename Operation>
auto SnapshottedFile::RunWithFreezeRetry(Operation&& operation) {
  // Runs the operation under the shared lock and, after a freeze error, starts it again from the
  // beginning on a new overlay, so the operation must bear being repeated. The count allows
  // kMaxFreezeRetries new overlays and therefore one attempt more than that. With a value of 3,
  // the fourth freeze error in a row becomes EIO.
  for (int freezes = 0;; ++freezes) {
    int32_t generation = 0;
    try {
      // The lock ends with the try block and is gone when the handler runs. That matters because
      // AddOverlay takes the same mutex exclusively and GetGlobalFileId takes it shared.
      ReaderLock lock(&file_io_mutex_);
      // Read under the same lock as the operation, so the number belongs to the very overlay that
      // the operation meets.
      generation = overlay_generation_.load();
      return operation();
    } catch (const ErrorResponseException& e) {
      if (!IsFreezeError(e)) throw;
      if (freezes >= kMaxFreezeRetries) {
        throw PosixErrorException("File " + GetGlobalFileId() + " is still frozen after " +
                                      std::to_string(kMaxFreezeRetries) + " new overlays: " + e.what(),
                                  EIO);
      }
      // Tested before the next overlay is requested, so a cancelled caller does not start another
      // switch.
      if (OperationContext::IsCurrentCanceled()) {
        throw PosixErrorException("Operation on frozen file " + GetGlobalFileId() + " was cancelled", EINTR);
      }
    }
    AddOverlay(generation);
  }
}

// Takes no lock itself, because AddOverlay and TruncateUnmutexed call it with file_io_mutex_ held
// exclusively. The file size is flushed after the object has frozen and before the metadata
// service is asked for the overlay.
void SnapshottedFile::FreezeUnmutexed() {
  file_io_->Freeze();
  file_size_updater_->FlushFileSize(true);
}

void SnapshottedFile::Freeze() { FreezeUnmutexed(); }

void SnapshottedFile::AddOverlay(int32_t generation) {
  {
    WriterLock lock(&file_io_mutex_);
    // Several operations can fail on the same freeze. If two of them failed at generation 4, the
    // first to get the lock switches and raises the number to 5; the second sees the difference,
    // returns and tries again on the overlay that is already there.
    if (overlay_generation_.load() != generation) return;
    LatencyHistogramMetric::ScopeTimer timer(&snapshot_definitions::overlay_add_latency);
    FreezeUnmutexed();
    // The wrapped object's id is the open state's, also while a switch is
    // still being applied to the open state.
    const std::string current_id = file_io_->GetGlobalFileId();
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(VolumeUuidOfGlobalFileId(current_id));
    request.set_open_file_id(ExtractGlobalFileId(current_id).file_id);
    request.set_confirm_freeze_and_create_overlay(true);
    const pbrpc::openResponse new_open_response =
        volume_handle_->CreateOrOpen(request, file_info_->GetLastSuccessfulOpenParameters().first);
    // A limit of 0 means that nothing has to be read from below, so only then may the answer come
    // without underlays.
    THROW_UNLESS(new_open_response.stat().system_attrs().read_through_limit() == 0 ||
                     new_open_response.underlay_file_storage_descriptor_size() > 0,
                 "Did not receive underlay information after freeze of file "
                     << current_id << ". Open request: " << rpc::MessageTextOneLine(request)
                     << ". Open response: " << rpc::MessageTextOneLine(new_open_response));
    // The switch needs two distinct ids, since the frozen version keeps the old one and becomes
    // the underlay of the new one.
    THROW_UNLESS(new_open_response.stat().file_id() != request.open_file_id(),
                 "Unexpected identical file id after freeze for "
                     << current_id << ". Open request: " << rpc::MessageTextOneLine(request)
                     << ". Open response: " << rpc::MessageTextOneLine(new_open_response));
    // The -1 sets no cut for the moved data. With true, the unwritten data is copied into the
    // overlay instead of being flushed to the frozen object.
    ReplaceFileIO(new_open_response, -1, true);
  }
  ApplyPendingSwitches();
}

// Hands the queued answers to the open state in the order of the switches; the caller must have
// released file_io_mutex_. The list is swapped out under switch_mutex_ and worked through without
// it, so another switch can queue its answer meanwhile and no answer is taken by two threads.
void SnapshottedFile::ApplyPendingSwitches() {
  std::vector<pbrpc::openResponse> switches;
  {
    MutexLock lock(&switch_mutex_);
    switches.swap(pending_switches_);
  }
  for (pbrpc::openResponse& open_response : switches) {
    rpc::SecretsWipedOnExit wipe(&open_response);
    file_info_->Reconfigure(open_response);
  }
}

// Swaps the wrapped object for one opened from the answer; the caller holds file_io_mutex_
// exclusively. An exception inside the try block brings back the old object, underlay, fields and
// credentials and is then thrown on. The steps after the block have no way back, so a new step
// that can fail and needs undoing belongs inside it.
void SnapshottedFile::ReplaceFileIO(const pbrpc::openResponse& open_response, int64_t truncate_file_size,
                                    bool transfer) {
  // Without a transfer nothing carries the unwritten data over, so the old object has to write it
  // out before it is replaced. A failure here comes before any member has been changed for the
  // switch.
  if (!transfer) file_io_->Flush(true);
  const std::string old_id = file_io_->GetGlobalFileId();
  const std::string new_id = open_response.file_storage_descriptor().access_capability().global_file_id();
  const std::string path = file_info_->GetPath();
  // The new object's requests carry the new capability, so the holder takes
  // it first; on failure it gets the old one back and the old object stays,
  // with what the open of the new one changed here.
  pbrpc::FileAccessCapability old_capability;
  pbrpc::FileLayout old_layout;
  // Placed before the copy is filled, so its keys are wiped on every way out of the function,
  // including by exception.
  const rpc::SecretsWipedOnExit wipe_old_layout(&old_layout);
  credentials_->GetCapabilityAndLayout(&old_capability, &old_layout);
  // OpenOwnData overwrites these three members, so their values are saved for the rollback.
  const int32_t old_block_size = block_size_;
  const int64_t old_read_through_limit = read_through_limit_;
  const bool old_special_capabilities = has_special_capabilities_.load();
  const bool has_underlays = open_response.underlay_file_storage_descriptor_size() > 0;
  std::unique_ptr<FileIO> previous;
  std::unique_ptr<FileHandle> previous_underlay;
  bool rekeyed = false;
  bool underlay_replaced = false;
  try {
    credentials_->ResetFromOpenResponse(open_response);
    file_size_updater_->Reset();
    std::unique_ptr<FileIO> fresh =
        CreatePlainFile(*context_, open_response, direct_io_requested_, size_validation_mode_, pagecache_store_cb_);
    // The old object lives on in previous until the very end: the rollback puts it back, and
    // TransferDirtyData takes the unwritten data from it.
    previous = std::exchange(file_io_, std::move(fresh));
    // Opens only the overlay's own data, for reading and writing. The underlay has to wait until
    // ReplaceOpenFileId has freed the old id.
    OpenOwnData(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, open_response, false, nullptr, false, nullptr);
    // The new overlay's underlay is this file's frozen version under the old
    // id: the volume must know the open file by its new id first, or it
    // would hand this very open state out as the underlay's.
    volume_handle_->ReplaceOpenFileId(old_id, path, open_response);
    // Set only once the call has returned, so the rollback undoes just what was completed.
    // underlay_replaced follows the same pattern.
    rekeyed = true;
    std::unique_ptr<FileHandle> underlay = has_underlays ? OpenUnderlayHandle(open_response, false, false) : nullptr;
    previous_underlay = std::exchange(underlay_file_handle_, std::move(underlay));
    underlay_replaced = true;
    // Without underlays nothing reads through any more.
    if (!has_underlays) read_through_limit_ = 0;
    // The unwritten data moves last: a step that fails before leaves it in
    // the old object, which stays.
    if (transfer) TransferDirtyData(previous.get(), truncate_file_size);
  } catch (...) {
    // The new underlay goes first: the volume drops its entry under the old
    // id before the file moves back to it.
    if (underlay_replaced) underlay_file_handle_ = std::move(previous_underlay);
    // Still null if the new object could not be created; file_io_ has not been touched in that
    // case.
    if (previous != nullptr) {
      std::unique_ptr<FileIO> failed = std::exchange(file_io_, std::move(previous));
      try {
        // The rejected overlay may already hold cached data from its open or the transfer. A
        // failure to drop it is only logged, so that it does not replace the error being handled.
        failed->DropCachesAndKeys();
      } catch (const VelmoraException& e) {
        LOG(WARNING) << "Dropping the unused overlay of " << old_id << " failed: " << e.what();
      }
    }
    block_size_ = old_block_size;
    read_through_limit_ = old_read_through_limit;
    has_special_capabilities_.store(old_special_capabilities);
    credentials_->SetCapabilityAndLayout(old_capability, old_layout);
    if (rekeyed) {
      // Back under the old id, with the answer the file was opened with.
      try {
        // open_response_ still holds the old answer at this point, because it is assigned only
        // after the try block.
        volume_handle_->ReplaceOpenFileId(new_id, path, open_response_);
      } catch (const VelmoraException& e) {
        LOG(ERROR) << "The open file " << new_id << " could not move back to " << old_id << ": " << e.what();
      }
    }
    throw;
  }
  // From here on the switch counts as done, and the new answer is the one that a later failed
  // switch would return to.
  rpc::AssignWipingSecrets(&open_response_, open_response);
  // The old underlay closes only now, when no rollback can need it any more.
  previous_underlay.reset();
  if (has_underlays) ShowUnderlay(open_response);
  {
    // The open state takes the new id once the exclusive lock is gone (see
    // ApplyPendingSwitches): its main mutex is taken before ours by opens.
    MutexLock lock(&switch_mutex_);
    pending_switches_.push_back(open_response);
  }
  RefreshCachedAnswers();
  // There may be no lock manager. If there is one, it gets the locking client of the new object,
  // so this has to come after file_io_ has been exchanged.
  if (lock_manager_ != nullptr) lock_manager_->TransferLocks(file_io_->GetLockingOsdClient());
  previous->DropCachesAndKeys();
  if (hard_link_callback_) {
    for (const pbrpc::HardLink& link : open_response.links()) {
      hard_link_callback_(file_id_t(link.parent_id()), link.file_name());
    }
  }
  // Raised while the exclusive lock is still held, so an operation that failed on the old overlay
  // finds both the new number and the finished switch in AddOverlay.
  overlay_generation_.fetch_add(1);
  previous.reset();
}

// Moves the unwritten data of the old object into the new one, chunk by chunk through one buffer;
// file_io_ must already be the new object. Only ranges that the old object marked are written.
// Copying whole chunks would put unmarked blocks into the overlay, where they would hide the
// underlay's data.
void SnapshottedFile::TransferDirtyData(FileIO* previous, int64_t truncate_file_size) {
  LatencyHistogramMetric::ScopeTimer timer(&snapshot_definitions::cache_transfer_latency);
  CHECK(previous->GetGlobalFileId() != file_io_->GetGlobalFileId())
      << "previous_file_io->GetGlobalFileId() != file_io_->GetGlobalFileId(): " << previous->GetGlobalFileId();
  CHECK(block_size_ > 0) << "block_size_ > 0";
  // Nothing lies past the previous object's size: without this bound a file
  // whose size reaches past its last segment never ends the loop.
  const int64_t previous_size = previous->GetFileSizeRecord().logical_size_in_bytes();
  BufferView buffer = GetBufferPool()->AllocateView(kTransferChunk);
  int64_t start = 0;
  int64_t n = 0;
  do {
    // Each round gets a fresh marker, since marks left from the previous chunk would make stale
    // bytes in the reused buffer look dirty.
    BlockMarker marker(kTransferChunk, block_size_);
    ReadResultCollector collector(kTransferChunk, buffer.get());
    ReadResultView view(&collector, 0, kTransferChunk);
    n = previous->ReadDirtyAndDiscard(Range(start, kTransferChunk), &view, &marker);
    for (const Range& q : marker.GetMarkedRanges(Range(0, kTransferChunk))) {
      // Marked ranges count from the start of the chunk. With a truncate to 10 MiB, a range from 0
      // to 4 MiB in the chunk that starts at 8 MiB stands for 8 to 12 MiB in the file and is cut
      // to 8 to 10 MiB. A range wholly past the new size is skipped, and a negative size means no
      // cut.
      const int64_t s = start + q.Begin();
      int64_t e = s + q.size();
      if (truncate_file_size >= 0) e = std::min(e, truncate_file_size);
      if (e <= s) continue;
      // This has to be the wrapped object's Write: the one of this class would ask for
      // file_io_mutex_ while the caller holds it exclusively.
      file_io_->Write(buffer.get() + q.Begin(), Range(s, e - s), false, false, {}, false, false, std::nullopt, 0);
    }
    start += n;
  } while (n == kTransferChunk && start < previous_size);
}

// ---------------------------------------------------------------------------
// Reads and writes

int SnapshottedFile::Read(ReadResultView* view, const Range& range, bool direct, const IoCallback& io_callback,
                          uint64_t handle_id, BlockMarkerView* marker) {
  const int bytes_read = RunWithFreezeRetry(
      [&]() NO_THREAD_SAFETY_ANALYSIS { return ReadUnmutexed(view, range, direct, io_callback, handle_id, marker); });
  CHECK(bytes_read <= range.size()) << "bytes_read <= range.size(): " << GetGlobalFileId() << " Range{"
                                    << range.Begin() << "," << range.size() << "} " << bytes_read;
  return bytes_read;
}

// Needs file_io_mutex_ held in either mode: reads and writes come with it shared, truncates with
// it exclusive. Without an underlay the marker goes on to the wrapped object as it came, null
// included.
int SnapshottedFile::ReadUnmutexed(ReadResultView* view, const Range& range, bool direct,
                                   const IoCallback& io_callback, uint64_t handle_id,
                                   BlockMarkerView* already_read_blocks) {
  if (underlay_file_handle_ == nullptr) {
    return file_io_->Read(view, range, direct, io_callback, handle_id, already_read_blocks);
  }
  THROW_UNLESS(!io_callback, "Asynchronous IO with overlays is not implemented yet");
  // A marker from the caller is used as it is, so the caller learns which blocks were found here.
  if (already_read_blocks != nullptr) {
    return ReadWithUnderlay(view, range, direct, io_callback, handle_id, already_read_blocks);
  }
  // The marker has to cover whole blocks. With blocks of 4096, a read of 2000 bytes at 5000 gives
  // a first of 4096 and an end of 8192, so the marker spans 4096 bytes and the view on it starts
  // at 904.
  const int64_t first = AlignDown(range.Begin(), block_size_);
  const int64_t end = AlignUp(range.Begin() + range.size(), block_size_);
  const int64_t size_of_marker = end - first;
  CHECK(size_of_marker % block_size_ == 0) << "size_of_marker % block_size_ == 0";
  BlockMarker marker(size_of_marker, block_size_);
  BlockMarkerView marker_view(&marker, Range(range.Begin() - first, range.size()));
  return ReadWithUnderlay(view, range, direct, io_callback, handle_id, &marker_view);
}

// Lets the overlay fill what it holds and then passes the same view and marker to the underlay.
// The marks tell the underlay which blocks are already filled, so the newer data of the overlay
// wins.
int SnapshottedFile::ReadWithUnderlay(ReadResultView* view, const Range& range, bool direct,
                                      const IoCallback& io_callback, uint64_t handle_id,
                                      BlockMarkerView* already_read_blocks) {
  CHECK(already_read_blocks != nullptr) << "already_read_blocks != nullptr";
  CHECK(underlay_file_handle_ != nullptr) << "underlay_file_handle_ != nullptr";
  CHECK(read_through_limit_ >= 0) << "read_through_limit_ >= 0";
  CHECK(!already_read_blocks->AreAllBlocksMarked()) << "!already_read_blocks->AreAllBlocksMarked()";
  const int r = file_io_->Read(view, range, direct, io_callback, handle_id, already_read_blocks);
  // The marks decide here and not the byte count, since a count cannot show that a block in the
  // middle was absent from the overlay.
  if (already_read_blocks->AreAllBlocksMarked()) return r;
  snapshot_definitions::read_misses.Increment();
  // At or past the limit nothing in the layers below belongs to this file any more, so the
  // overlay's answer stands.
  if (range.Begin() >= read_through_limit_) return r;
  // With a limit of 10000, a read of 4096 bytes at 8192 asks the underlay for only 1808 bytes.
  const int64_t size = std::min(range.Begin() + range.size(), read_through_limit_) - range.Begin();
  const int u = underlay_file_handle_->Read(view, Range(range.Begin(), size), io_callback, already_read_blocks);
  // Both counts start at the same offset, so the farther one is the result: 100 bytes from the
  // overlay and 4096 from the underlay make 4096, not 4196.
  return std::max(r, u);
}

int64_t SnapshottedFile::Write(const char* data, const Range& range, bool sync, bool direct,
                               const IoCallback& io_callback, bool deallocate, bool drop_special_capabilities,
                               const std::optional<int64_t>& expected_truncate_epoch, uint64_t handle_id) {
  return RunWithFreezeRetry([&]() NO_THREAD_SAFETY_ANALYSIS {
    return WriteUnmutexed(data, range, sync, direct, io_callback, deallocate, drop_special_capabilities,
                          expected_truncate_epoch, handle_id);
  });
}

int64_t SnapshottedFile::WriteUnmutexed(const char* data, const Range& range, bool sync, bool direct,
                                        const IoCallback& io_callback, bool deallocate,
                                        bool drop_special_capabilities,
                                        const std::optional<int64_t>& expected_truncate_epoch, uint64_t handle_id) {
  const bool has_underlay = underlay_file_handle_ != nullptr;
  // A hole in the overlay is an absent block, and reads fetch absent blocks from the underlay, so
  // the old data would show again where the hole was punched.
  if (deallocate && has_underlay) {
    throw ErrorResponseException("Punch hole on snapshotted files is not supported", pbrpc::NOT_IMPLEMENTED,
                                 ErrorResponseException::kPosixErrorNone);
  }
  // The first block the write touches begins below the limit: the part of
  // it that the write leaves comes from the underlay.  (A write that starts
  // past the limit inside the limit's block still needs the bytes before
  // the limit, or the overlay would hold zeros there.)
  const bool partial = has_underlay && (range.Begin() % block_size_ != 0 || range.size() % block_size_ != 0) &&
                       AlignDown(range.Begin(), block_size_) < read_through_limit_;
  // A block written only in part is completed from the layers below before it goes into the
  // overlay. With blocks of 4096, a write of 100 bytes at 5000 reads the block from 4096 to 8192,
  // lays the new bytes over it at 904 and writes the result.
  if (partial) {
    // Exclusive, because another write that landed between the read and the write below would be
    // overwritten with the older bytes. Writes that need no such copy share this mutex. It is
    // taken while file_io_mutex_ is already held, and that order has to stay.
    WriterLock write_lock(&write_mutex_);
    snapshot_definitions::write_copy_to_overlay.Increment();
    const int64_t aligned_start = AlignDown(range.Begin(), block_size_);
    const int64_t aligned_size = AlignUp(range.Begin() + range.size(), block_size_) - aligned_start;
    BufferView buffer = GetBufferPool()->AllocateView(aligned_size);
    // Filled up front because the read can return less than a full buffer. If the old data ends at
    // 4200 and the write begins at 5000, the bytes between them come from this fill and are
    // written too.
    buffer.FillRange(Range(0, aligned_size));
    ReadResultCollector collector(aligned_size, buffer.get());
    ReadResultView view(&collector, 0, aligned_size);
    // The callback is left empty, as a read with an underlay refuses an asynchronous one.
    const int n = ReadUnmutexed(&view, Range(aligned_start, aligned_size), direct, {}, handle_id, nullptr);
    std::memcpy(buffer.get() + (range.Begin() - aligned_start), data, static_cast<size_t>(range.size()));
    // Ends at the later of the old and the new data and not at the block's end, so the padding
    // does not make the file longer. For the 100 bytes at 5000, a full block gives 8192; if the
    // read returned only 104 bytes, it gives 5100 and 1004 bytes are written.
    const int64_t write_end = std::max(aligned_start + n, range.Begin() + range.size());
    file_io_->Write(buffer.get(), Range(aligned_start, write_end - aligned_start), sync, direct, io_callback, false,
                    drop_special_capabilities, expected_truncate_epoch, handle_id);
    // The caller's own count is returned, not the larger one of the widened write.
    return range.size();
  }
  ReaderLock write_lock(&write_mutex_);
  // Comes before the write, so if the call fails, no data has been written.
  if (drop_special_capabilities) ClearSpecialCapabilities();
  return file_io_->Write(data, range, sync, direct, io_callback, deallocate, drop_special_capabilities,
                         expected_truncate_epoch, handle_id);
}

// The exchange lets one of several concurrent writers send the request, while the others see false
// and go on. On failure the flag is set again, so a later call makes a new attempt.
void SnapshottedFile::ClearSpecialCapabilities() {
  if (!has_special_capabilities_.exchange(false)) return;
  try {
    volume_handle_->ClearSpecialCapabilitiesOfFile(ParseGlobalFileId(file_io_->GetGlobalFileId()));
  } catch (...) {
    has_special_capabilities_.store(true);
    throw;
  }
}

// Copies blocks that only the underlay has up into the overlay. The range must begin on a block
// boundary. ESTALE tells the caller that its view of the file is out of date: no underlay, another
// truncate epoch, a concurrent change or a freeze.
void SnapshottedFile::Merge(const Range& range, int64_t expected_truncate_epoch) {
  ReaderLock lock(&file_io_mutex_);
  CHECK(block_size_ > 0 && range.Begin() % block_size_ == 0) << "range.Begin() % block_size_ == 0";
  if (underlay_file_handle_ == nullptr) {
    throw PosixErrorException("File " + file_io_->GetGlobalFileId() + " has no underlay", ESTALE);
  }
  try {
    const FileSizeRecord record = file_io_->GetFileSizeRecord();
    // Another epoch means that the file was truncated since the caller took its number, and
    // copying could bring back data that was cut off. The same epoch goes along with each write
    // below, to cover a truncate that comes after this test.
    if (record.truncate_epoch() != expected_truncate_epoch) {
      throw PosixErrorException("The file size " + rpc::MessageTextOneLine(record) +
                                    " does not match the expected truncate epoch " +
                                    std::to_string(expected_truncate_epoch),
                                ESTALE);
    }
    const int64_t offset = range.Begin();
    int64_t read_size = range.size();
    // Widens the read to whole blocks unless it reaches the end of the file. With blocks of 4096,
    // 1000 bytes at 8192 become 4096 in a file of 20000 bytes, but stay 1000 in a file that ends
    // at 9192.
    if ((offset % block_size_ != 0 || read_size % block_size_ != 0) &&
        offset + read_size < record.logical_size_in_bytes()) {
      read_size = AlignUp(read_size, block_size_);
    }
    const int64_t size_of_marker = AlignUp(offset + range.size(), block_size_) - offset;
    CHECK(size_of_marker % block_size_ == 0) << "size_of_marker % block_size_ == 0";
    BlockMarker marker_a(std::max(size_of_marker, read_size), block_size_);
    BlockMarkerView view_a(&marker_a, Range(0, read_size));
    {
      // This collector gets no buffer: the read serves only to find out which blocks the overlay
      // already has.
      ReadResultCollector marks_only(read_size);
      ReadResultView view(&marks_only, 0, read_size);
      file_io_->Read(&view, Range(offset, read_size), false, {}, 0, &view_a);
    }
    // The overlay has every block of the range, so nothing is left to copy and no buffer is
    // needed.
    if (view_a.AreAllBlocksMarked()) return;
    BufferView buffer = GetBufferPool()->AllocateView(read_size);
    ReadResultCollector collector(read_size, buffer.get());
    ReadResultView view(&collector, 0, read_size);
    // The underlay marks a copy, so marker_a keeps showing the overlay's blocks alone and the two
    // can be compared below.
    BlockMarker marker_b = marker_a;
    BlockMarkerView view_b(&marker_b, Range(0, read_size));
    const int a = underlay_file_handle_->Read(&view, Range(offset, read_size), {}, &view_b);
    if (a < read_size) buffer.FillRange(Range(a, read_size - a));
    // Writes the blocks that are unmarked in the first view and marked in the second. One that the
    // overlay has is newer and must not be overwritten, and one marked in neither is a hole that
    // needs no copy. The last block may be short: a read_size of 10000 with blocks of 4096 ends
    // with one of 1808 bytes.
    for (int64_t s = 0; s < read_size; s += block_size_) {
      const Range block(s, std::min<int64_t>(block_size_, read_size - s));
      if (view_a.AreAllBlocksMarked(block)) continue;
      if (!view_b.AreAllBlocksMarked(block)) continue;
      file_io_->Write(buffer.get() + s, Range(offset + s, block.size()), false, false, {}, false, false,
                      expected_truncate_epoch, 0);
    }
  } catch (const ErrorResponseException& e) {
    // A freeze met here is as stale as a concurrent change: the caller
    // starts over with the file's new state.
    if (e.error_type() == pbrpc::CONCURRENT_MODIFICATION || IsFreezeError(e)) {
      throw PosixErrorException(e.what(), ESTALE);
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Truncates

void SnapshottedFile::Truncate(int64_t new_size, bool clear_special_capabilities) {
  {
    WriterLock lock(&file_io_mutex_);
    TruncateUnmutexed(new_size, clear_special_capabilities);
  }
  ApplyPendingSwitches();
}

void SnapshottedFile::Truncate(int64_t new_size, int64_t truncate_epoch) {
  {
    WriterLock lock(&file_io_mutex_);
    try {
      // The caller already has a truncate epoch, so the wrapped object is cut without asking the
      // metadata service. Only a freeze error leads to the full path, which gets an epoch of its
      // own.
      file_io_->Truncate(new_size, truncate_epoch);
    } catch (const ErrorResponseException& e) {
      if (!IsFreezeError(e)) throw;
      TruncateUnmutexed(new_size, false);
    }
  }
  ApplyPendingSwitches();
}

// The caller holds file_io_mutex_ exclusively, so this loop cannot use RunWithFreezeRetry, which
// takes it shared. Each round asks the metadata service, switches to a new overlay if the answer
// brings one, rewrites the last remaining block and then cuts the wrapped object.
void SnapshottedFile::TruncateUnmutexed(int64_t new_size, bool clear_special_capabilities) {
  // With this access mode a write needs a new overlay, so the first round already asks for one
  // instead of waiting for a freeze error.
  bool confirm = credentials_->GetAccessMode() == pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE;
  for (int freezes = 0;; ++freezes) {
    try {
      if (confirm) FreezeUnmutexed();
      const pbrpc::FTruncateResponse response =
          TruncateAtMetadataService(new_size, confirm, clear_special_capabilities);
      if (response.has_open_response()) {
        const pbrpc::openResponse& open_response = response.open_response();
        // A file cut to 0 has nothing left to read from below, so its overlay may come without
        // underlays.
        THROW_UNLESS(new_size == 0 || open_response.stat().system_attrs().read_through_limit() == 0 ||
                         open_response.underlay_file_storage_descriptor_size() > 0,
                     "Did not receive underlay information after freeze of file "
                         << file_io_->GetGlobalFileId() << ". Truncate to file size: " << new_size
                         << ". Open response: " << rpc::MessageTextOneLine(open_response));
        // An overlay under the frozen file's own id would make the switch a
        // switch to itself; nothing has moved yet, so the truncate fails here.
        THROW_UNLESS(open_response.stat().file_id() != ExtractGlobalFileId(file_io_->GetGlobalFileId()).file_id,
                     "Unexpected identical file id after freeze for "
                         << file_io_->GetGlobalFileId() << ". Truncate to file size: " << new_size
                         << ". Open response: " << rpc::MessageTextOneLine(open_response));
        // The last argument also decides about the unwritten data: after a confirmed freeze it is
        // copied up to the new size, otherwise the old object flushes it.
        ReplaceFileIO(open_response, new_size, confirm);
      }
      RewriteEofBlockForTruncate(new_size);
      file_io_->Truncate(new_size, response.truncate_epoch());
      const int64_t new_read_through_limit = file_size_updater_->GetReadThroughLimit();
      if (underlay_file_handle_ == nullptr) {
        // Nothing reads through without an underlay, so the reported value is taken as it is, even
        // below 0.
        read_through_limit_ = new_read_through_limit;
        return;
      }
      // The limit the metadata service reported after the truncate.  Its
      // answer may bring none (or one below 0): the truncate is done all the
      // same, and the old limit goes on.  Either is cut at the new end: what
      // lay past it in the underlays is gone for this file too, also when it
      // grows again.
      if (new_read_through_limit < 0) {
        LOG(WARNING) << "No read-through limit after the truncate of " << file_io_->GetGlobalFileId() << " to "
                     << new_size << " (reported " << new_read_through_limit << "), keeping "
                     << read_through_limit_ << " up to the new size";
      }
      // A reported limit of 100 with a truncate to 40 gives 40. A report of -1 with an old limit
      // of 30 and the same truncate keeps 30.
      read_through_limit_ =
          std::min(new_read_through_limit >= 0 ? new_read_through_limit : read_through_limit_, new_size);
      return;
    } catch (const ErrorResponseException& e) {
      if (!IsFreezeError(e)) throw;
      if (freezes >= kMaxFreezeRetries) {
        throw PosixErrorException("Truncate of " + file_io_->GetGlobalFileId() + " is still frozen after " +
                                      std::to_string(kMaxFreezeRetries) + " new overlays: " + e.what(),
                                  EIO);
      }
      if (OperationContext::IsCurrentCanceled()) {
        throw PosixErrorException("Truncate of frozen file " + file_io_->GetGlobalFileId() + " was cancelled",
                                  EINTR);
      }
      // The next round freezes the file and asks for the overlay in the same request as the
      // truncate.
      confirm = true;
    }
  }
}

pbrpc::FTruncateResponse SnapshottedFile::TruncateAtMetadataService(int64_t new_size, bool confirm_freeze,
                                                                   bool clear_special_capabilities) {
  pbrpc::FTruncateRequest request;
  request.set_new_file_size(new_size);
  request.set_clear_special_capabilities(clear_special_capabilities);
  if (confirm_freeze) request.set_confirm_freeze_and_create_overlay(true);
  credentials_->GetFileAccessCapability(request.mutable_access_capability());
  pbrpc::FTruncateResponse response;
  {
    RpcControl control;
    // Reads the capability when it is called, so a request that is updated can carry a newer one
    // than was set above. It captures the credentials pointer by value and does not depend on this
    // object.
    control.set_request_updater([credentials = credentials_](google::protobuf::Message* rq) {
      CHECK(rq != nullptr) << "rq != nullptr";
      credentials->GetFileAccessCapability(static_cast<pbrpc::FTruncateRequest*>(rq)->mutable_access_capability());
    });
    mrc_service_->ftruncate(&control, &request, &response);
    control.Wait();
  }
  // After a confirmed freeze the caller has to move to the new overlay. Without an open answer it
  // would go on to cut the frozen object.
  THROW_UNLESS(!confirm_freeze || response.has_open_response(), "Did not receive open response after freeze");
  return response;
}

// Brings the block with the new end of the file into the overlay, whichever layer held it before.
// It runs after a possible switch, so the block lands in the new overlay, and before the wrapped
// object is cut. The caller's exclusive lock keeps other writes out, so write_mutex_ is not taken.
void SnapshottedFile::RewriteEofBlockForTruncate(int64_t new_size) {
  if (new_size == 0 || underlay_file_handle_ == nullptr) return;
  CHECK(block_size_ > 0) << "block_size_ > 0";
  // The -1 picks the last block that keeps data. With blocks of 4096, a new size of 5000 gives
  // 4096, and 8192 gives 4096 too, where 8192 itself would name a block past the end.
  const int64_t b = AlignDown(new_size - 1, block_size_);
  BufferView buffer = GetBufferPool()->AllocateView(block_size_);
  buffer.FillRange(Range(0, block_size_));
  ReadResultCollector collector(block_size_, buffer.get());
  ReadResultView view(&collector, 0, block_size_);
  const int n = ReadUnmutexed(&view, Range(b, block_size_), false, {}, 0, nullptr);
  // Writes only what was read, so the fill behind it does not make the file longer.
  if (n > 0) file_io_->Write(buffer.get(), Range(b, n), false, false, {}, false, false, std::nullopt, 0);
}

// ---------------------------------------------------------------------------
// Forwards

void SnapshottedFile::Sync(bool data_only) {
  // Data written earlier can meet a freeze as late as here, so syncing goes through the same retry
  // as a write.
  RunWithFreezeRetry([&]() NO_THREAD_SAFETY_ANALYSIS {
    file_io_->Sync(data_only);
    return 0;
  });
}

void SnapshottedFile::Flush(bool close) {
  RunWithFreezeRetry([&]() NO_THREAD_SAFETY_ANALYSIS {
    file_io_->Flush(close);
    return 0;
  });
}

// Expands to two statements and has to be the whole body of a method. The lock lasts until the
// wrapped call has returned, so no switch can replace the object under it. A freeze error goes
// straight to the caller, as there is no retry here.
#define VELMORA_SHARED_FORWARD(call) \
  ReaderLock lock(&file_io_mutex_);  \
  return file_io_->call

void SnapshottedFile::DeleteFileData() { VELMORA_SHARED_FORWARD(DeleteFileData()); }
osd::StorageService* SnapshottedFile::GetLockingOsdClient() { VELMORA_SHARED_FORWARD(GetLockingOsdClient()); }
FileSizeRecord SnapshottedFile::GetFileSizeRecord() { VELMORA_SHARED_FORWARD(GetFileSizeRecord()); }
void SnapshottedFile::PollFileSizeFromStorage() { VELMORA_SHARED_FORWARD(PollFileSizeFromStorage()); }
void SnapshottedFile::CatchUpAll() { VELMORA_SHARED_FORWARD(CatchUpAll()); }
void SnapshottedFile::CatchUp(int64_t segment_start_offset, const std::vector<int32_t>& stripes) {
  VELMORA_SHARED_FORWARD(CatchUp(segment_start_offset, stripes));
}
void SnapshottedFile::GetRebuildState(int64_t segment_start_offset, jni::EcRebuildState* state) {
  VELMORA_SHARED_FORWARD(GetRebuildState(segment_start_offset, state));
}
void SnapshottedFile::RebuildObject(int64_t segment_start_offset, int64_t object_number,
                                    const std::vector<int32_t>& stripes) {
  VELMORA_SHARED_FORWARD(RebuildObject(segment_start_offset, object_number, stripes));
}
void SnapshottedFile::RebuildStripes(int64_t segment_start_offset, const std::vector<int32_t>& stripes) {
  VELMORA_SHARED_FORWARD(RebuildStripes(segment_start_offset, stripes));
}
int SnapshottedFile::ConvertEcEncryption(int64_t segment_start_offset) {
  VELMORA_SHARED_FORWARD(ConvertEcEncryption(segment_start_offset));
}
void SnapshottedFile::CheckConsistencyAndRepair(int64_t segment_start_offset) {
  VELMORA_SHARED_FORWARD(CheckConsistencyAndRepair(segment_start_offset));
}
void SnapshottedFile::UpdateEcState() { VELMORA_SHARED_FORWARD(UpdateEcState()); }
void SnapshottedFile::PostLockHandler() { VELMORA_SHARED_FORWARD(PostLockHandler()); }
int64_t SnapshottedFile::SetModificationTime(int64_t mtime_ns) {
  VELMORA_SHARED_FORWARD(SetModificationTime(mtime_ns));
}
bool SnapshottedFile::GetClientXattr(const std::string& name, std::string* value) {
  VELMORA_SHARED_FORWARD(GetClientXattr(name, value));
}
int SnapshottedFile::GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count,
                                       uint8_t* changed_bitmap, int64_t bitmap_bytes) {
  VELMORA_SHARED_FORWARD(GetChangedObjects(file_versions, base_versions, count, changed_bitmap, bitmap_bytes));
}
int64_t SnapshottedFile::GetObjectSize() { VELMORA_SHARED_FORWARD(GetObjectSize()); }
int SnapshottedFile::GetNumberOfStripes() { VELMORA_SHARED_FORWARD(GetNumberOfStripes()); }
void SnapshottedFile::ClearCacheOpenFlag() { VELMORA_SHARED_FORWARD(ClearCacheOpenFlag()); }
bool SnapshottedFile::HadInconsistentSegmentSize() { VELMORA_SHARED_FORWARD(HadInconsistentSegmentSize()); }
int64_t SnapshottedFile::ValidateFileSize() { VELMORA_SHARED_FORWARD(ValidateFileSize()); }
// Called from handles' closes, which must not fail.
void SnapshottedFile::ForgetStreamsOf(uint64_t stream_owner_id) {
  ReaderLock lock(&file_io_mutex_);
  try {
    file_io_->ForgetStreamsOf(stream_owner_id);
  } catch (const VelmoraException& e) {
    LOG(WARNING) << "Could not forget the streams of " << file_io_->GetGlobalFileId() << ": " << e.what();
  }
}

#undef VELMORA_SHARED_FORWARD

// Takes the shared lock, so code that holds file_io_mutex_ exclusively has to ask file_io_ for the
// id instead.
const std::string& SnapshottedFile::GetGlobalFileId() {
  ReaderLock lock(&file_io_mutex_);
  CHECK(file_io_ != nullptr) << "file_io_";
  // Kept per generation, so that a caller's reference outlives a switch.
  return *global_file_ids_.back();
}

void SnapshottedFile::Reconfigure(const pbrpc::openResponse& open_response) {
  {
    // The switch changes the wrapped object, which every forward reads
    // under the shared lock.
    WriterLock lock(&file_io_mutex_);
    // No freeze was asked for here, so there is no cut and no transfer: the old object flushes its
    // unwritten data itself before the switch.
    ReplaceFileIO(open_response, -1, false);
  }
  ApplyPendingSwitches();
}

// Skipped while a writer holds the object: the layout comes again.
bool SnapshottedFile::TryReconfigure(const pbrpc::FileLayout& layout) NO_THREAD_SAFETY_ANALYSIS {
  // A result of false stands for two cases: the mutex was not free, or the wrapped object did not
  // adopt the layout.
  if (!file_io_mutex_.try_lock_shared()) return false;
  try {
    const bool adopted = file_io_->TryReconfigure(layout);
    file_io_mutex_.unlock_shared();
    return adopted;
  } catch (...) {
    file_io_mutex_.unlock_shared();
    throw;
  }
}

// Unlike TryReconfigure this gives no sign of a skipped layout. The mutex is locked by hand, so
// each way out, including the exception, has to unlock it.
void SnapshottedFile::Reconfigure(const pbrpc::FileLayout& layout) NO_THREAD_SAFETY_ANALYSIS {
  if (!file_io_mutex_.try_lock_shared()) return;
  try {
    file_io_->Reconfigure(layout);
  } catch (...) {
    file_io_mutex_.unlock_shared();
    throw;
  }
  file_io_mutex_.unlock_shared();
}

// The file object stays in place but loses its underlay, so later reads see only what the wrapped
// object holds.
void SnapshottedFile::DropCachesAndKeys() {
  std::unique_ptr<FileHandle> underlay;
  {
    WriterLock lock(&file_io_mutex_);
    underlay = std::move(underlay_file_handle_);
    file_io_->DropCachesAndKeys();
  }
  // The underlay's close takes its own open state's locks; none of ours.
  underlay.reset();
}

// Dirty data is collected from the wrapped object during a switch, so this class does not offer it
// itself.
int64_t SnapshottedFile::ReadDirtyAndDiscard(const Range&, ReadResultView*, BlockMarker*) { ThrowNotImplemented(); }

std::string SnapshottedFile::GetExternalUrl() {
  ReaderLock lock(&file_io_mutex_);
  // A missing object is logged and gives an empty string, while a file that is not external fails
  // the check below.
  if (file_io_ == nullptr) {
    LOG(ERROR) << "Unknown external URL. FileIO not initialized.";
    return {};
  }
  CHECK(file_io_->IsExternalFile()) << "file_io_->IsExternalFile()";
  return file_io_->GetExternalUrl();
}

void SnapshottedFile::SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) {
  ReaderLock lock(&file_io_mutex_);
  if (file_io_ == nullptr) {
    LOG(ERROR) << "Cannot set external URL. FileIO not initialized.";
    return;
  }
  CHECK(file_io_->IsExternalFile()) << "file_io_->IsExternalFile()";
  file_io_->SetExternalLocationDetails(url, expiration_ms);
}

bool SnapshottedFile::has_underlay() {
  ReaderLock lock(&file_io_mutex_);
  return underlay_file_handle_ != nullptr;
}

// Gives 0 without an underlay and never a negative number, whereas read_through_limit() returns
// the member as it stands.
int64_t SnapshottedFile::GetReadThroughLimit() {
  ReaderLock lock(&file_io_mutex_);
  return underlay_file_handle_ != nullptr ? std::max<int64_t>(read_through_limit_, 0) : 0;
}

int64_t SnapshottedFile::read_through_limit() {
  ReaderLock lock(&file_io_mutex_);
  return read_through_limit_;
}

}  // namespace velmora
