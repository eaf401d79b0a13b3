// The plain file as an object: construction, adoption of an open response,
// the size records the segments report and their allocated bytes, and the
// small operations (see plain_file.h).
#include "file/plain_file.h"

#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/exceptions.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_holder.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "file/key_manager.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/pattern_detector_ng_config.h"
#include "io/file_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "rpc/message_printer.h"
#include "rpc/secret_fields.h"
#include "schemas/storage_geometry.h"
#include "tasks/task_group.h"
#include "util/logging.h"

namespace velmora {

namespace {

// The plain file whose I/O lock this thread holds shared while it talks to
// the file's detector (see SharedIoLockMark).
thread_local const PlainFile* t_shared_io_lock_file = nullptr;

// The classic detector calls a range sequential after this many accesses.
constexpr int32_t kPatternDetectorMinAccesses = 3;

// Sizes reported by the storage services: a sum that would overflow stays
// at the largest value.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return sum;
}

}  // namespace

// Per segment start offset, the allocated-size records that segment last
// reported.
struct PlainFile::AllocatedBytes {
  std::unordered_map<int64_t, std::vector<pbrpc::AllocatedSizeRecord>> by_segment;
};

PlainFile::PlainFile(pbrpc::MRCService* mrc_service, OsdClientFactory* osd_client_factory,
                     CredentialsHolder* credentials, FileSizeUpdater* file_size_updater,
                     AdvisoryLockManager* lock_manager, DeleteFileLimiter* delete_limiter,
                     bool direct_io_requested, FileSizeValidationMode size_validation_mode,
                     bool no_data_access, PagecacheStoreCallback pagecache_store_cb)
    : mrc_service_client_(mrc_service),
      osd_client_factory_(osd_client_factory),
      credentials_(credentials),
      file_size_updater_(file_size_updater),
      lock_manager_(lock_manager),
      delete_limiter_(delete_limiter),
      file_storage_descriptor_(std::make_unique<pbrpc::FileStorageDescriptor>()),
      size_validation_mode_(size_validation_mode),
      task_group_(std::make_unique<TaskGroup>(SegmentsAsyncExecutor(), nullptr)),
      file_size_record_(std::make_unique<FileSizeRecord>()),
      file_allocated_bytes_(std::make_unique<AllocatedBytes>()),
      direct_io_requested_(direct_io_requested),
      no_data_access_(no_data_access),
      pagecache_store_cb_(std::move(pagecache_store_cb)) {
  CHECK(credentials_ != nullptr) << "credentials";
  CHECK(file_size_updater_ != nullptr) << "file size updater";
  if (!file_definitions::pattern_detector_ng.IsEnabled()) {
    pattern_detector_ =
        std::make_unique<PatternDetector>(kPatternDetectorMinAccesses, [this](const Range& range) {
          // Called with the detector's mutex held, from a read (or the
          // preopen prefetch) that holds the I/O lock shared already: taking
          // it again would order the detector's mutex before the I/O lock,
          // the reverse of every other path.
          if (IoLockHeldSharedByThisThread()) return StartPrefetchObject(range, /*from_detector=*/true);
          ReaderLock io(&io_mutex_);
          return StartPrefetchObject(range, /*from_detector=*/true);
        });
  } else {
    pattern_detector_ng_ = std::make_shared<PatternDetectorNg>(GetPatternDetectorNgConfiguration());
  }
  CHECK(pattern_detector_ || pattern_detector_ng_) << "pattern_detector_ || pattern_detector_ng_";
  file_definitions::current_write_undecided.IncrementBy(1);
  file_definitions::current_open_file_io.IncrementBy(1);
}

PlainFile::SharedIoLockMark::SharedIoLockMark(const PlainFile* file) : previous_(t_shared_io_lock_file) {
  t_shared_io_lock_file = file;
}

PlainFile::SharedIoLockMark::~SharedIoLockMark() { t_shared_io_lock_file = previous_; }

bool PlainFile::IoLockHeldSharedByThisThread() const { return t_shared_io_lock_file == this; }

PlainFile::~PlainFile() {
  // Background tasks hold this object: none may outlive it, whether or not
  // the file was closed first.
  {
    MutexLock lock(&close_mutex_);
    closing_ = true;
  }
  task_group_->Join();
  // The descriptor's layout holds the segment keys.
  rpc::WipeSecrets(file_storage_descriptor_.get());
  file_definitions::current_open_file_io.DecrementBy(1);
  WriteSyncGauge(write_sync_pattern_.load()).DecrementBy(1);
}

GaugeMetric& PlainFile::WriteSyncGauge(int32_t classification) {
  switch (classification) {
    case 1:
      return file_definitions::current_write_nonsync;
    case 2:
      return file_definitions::current_write_sync;
    default:
      return file_definitions::current_write_undecided;
  }
}

void PlainFile::Reconfigure(const pbrpc::openResponse& open_response) {
  // The segments point into the key manager and the cache configuration
  // made here: a second open response means a new object.
  CHECK(!configured_) << "Reconfigure with an open response of the configured file "
                      << global_file_id_;
  THROW_UNLESS(open_response.has_file_storage_descriptor(), rpc::MessageTextOneLine(open_response));
  const pbrpc::FileStorageDescriptor& fd = open_response.file_storage_descriptor();
  THROW_UNLESS(fd.has_access_capability(), rpc::MessageTextOneLine(fd));
  schemas::CheckOpenStorageDescriptor(fd, /*skip_mirror_check=*/false);
  configured_ = true;

  rpc::AssignWipingSecrets(file_storage_descriptor_.get(), fd);
  mixed_file_layout_.store(!fd.has_on_disk_format());
  global_file_id_ = fd.access_capability().global_file_id();
  const pbrpc::IoPolicy& policy = open_response.effective_io_policy();
  lost_lock_behavior_.store(policy.lost_lock_behavior());

  if (open_response.has_encryption_context() && !no_data_access_) {
    const pbrpc::FileEncryptionContext& encryption_context = open_response.encryption_context();
    THROW_UNLESS(encryption_context.key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM,
                 "Unsupported key owner scheme");
    key_manager_ = std::make_unique<FileKeyManager>(encryption_context, global_file_id_);
  }
  cache_configuration_ = std::make_unique<CacheConfiguration>(
      policy, direct_io_requested_, open_response.stat().posix_attrs().size(),
      key_manager_ != nullptr, no_data_access_);
  if (fd.access_capability().access_mode() != pbrpc::FileAccessCapability::READ_ONLY) {
    MutexLock lock(&file_size_mutex_);
    writable_ = true;
  }
  ec_version_.store(open_response.ec_version());

  WriterLock segments(&segments_mutex_);
  ReconfigureSegments(file_storage_descriptor_->file_layout());
}

// ---------------------------------------------------------------------------
// Size records and allocated bytes

bool PlainFile::MarkModifiedNow() { return file_size_updater_->MarkModifiedNow(); }

void PlainFile::AbsorbFileSizeRecord(const FileSizeRecord& record) {
  MutexLock lock(&file_size_mutex_);
  if (CompareFileSizeRecords(&record, file_size_record_.get()) != 1) return;
  *file_size_record_ = record;
  logical_file_size_.store(record.logical_size_in_bytes(), std::memory_order_relaxed);
  if (pattern_detector_ != nullptr) pattern_detector_->SetFileSize(record.logical_size_in_bytes());
  if (pattern_detector_ng_ != nullptr)
    pattern_detector_ng_->SetFileSize(record.logical_size_in_bytes());
}

void PlainFile::AbsorbSegmentRecord(const FileSegment& segment,
                                    const FileSizeRecord& segment_record) {
  // The segment's record is segment-relative.  An empty segment after the
  // first says nothing about the file's end (its start is not the end), and
  // a size beyond the segment is a storage service's slip.
  const int64_t size = segment_record.logical_size_in_bytes();
  if ((size <= 0 && segment.start_offset() != 0) || size > segment.segment_range().size()) return;
  FileSizeRecord in_file = segment_record;
  in_file.set_logical_size_in_bytes(segment.start_offset() + size);
  AbsorbFileSizeRecord(in_file);
}

void PlainFile::HandleNewFileSizeRecord(int64_t segment_start_offset,
                                        const FileSizeRecord& record) {
  FileSizeRecord copy = record;
  copy.clear_allocated_size_record();
  if (record.allocated_size_record_size() > 0) {
    WriterLock lock(&allocated_bytes_mutex_);
    AbsorbSegmentAllocatedBytes(segment_start_offset, record);
    MaybeUpdateFileSizeWithAllocatedBytes(&copy);
  }
  AbsorbFileSizeRecord(copy);
  file_size_updater_->RecordFileSize(copy, modification_time_ns_.load());
}

void PlainFile::AddSegmentAllocatedBytes(int64_t segment_start_offset) {
  WriterLock lock(&allocated_bytes_mutex_);
  file_allocated_bytes_->by_segment.try_emplace(segment_start_offset);
}

void PlainFile::AbsorbSegmentAllocatedBytes(int64_t segment_start_offset,
                                            const FileSizeRecord& record) {
  const auto it = file_allocated_bytes_->by_segment.find(segment_start_offset);
  CHECK(it != file_allocated_bytes_->by_segment.end())
      << "it != file_allocated_bytes_.end(): " << global_file_id_ << " segment "
      << segment_start_offset;
  it->second.assign(record.allocated_size_record().begin(), record.allocated_size_record().end());
}

void PlainFile::MaybeUpdateFileSizeWithAllocatedBytes(FileSizeRecord* file_size) {
  CHECK(file_size != nullptr) << "file_size != nullptr";
  struct ClassSums {
    int64_t allocated = 0;
    int64_t physical = 0;
  };
  std::map<int32_t, ClassSums> sums;
  for (const auto& [start, records] : file_allocated_bytes_->by_segment) {
    for (const pbrpc::AllocatedSizeRecord& entry : records) {
      ClassSums& sum = sums[entry.device_class()];
      sum.allocated = SaturatingAdd(sum.allocated, entry.allocated_size_in_bytes());
      sum.physical = SaturatingAdd(sum.physical, entry.physical_size_in_bytes());
    }
  }
  file_size->clear_allocated_size_record();
  for (const auto& [device_class, sum] : sums) {
    pbrpc::AllocatedSizeRecord* entry = file_size->add_allocated_size_record();
    entry->set_device_class(static_cast<pbrpc::DeviceClass>(device_class));
    entry->set_allocated_size_in_bytes(sum.allocated);
    entry->set_physical_size_in_bytes(sum.physical);
  }
}

FileSizeRecord PlainFile::GetFileSizeRecord() {
  MutexLock lock(&file_size_mutex_);
  return *file_size_record_;
}

bool PlainFile::HadInconsistentSegmentSize() {
  MutexLock lock(&file_size_mutex_);
  return had_inconsistent_segment_size_;
}

bool PlainFile::writable() {
  MutexLock lock(&file_size_mutex_);
  return writable_;
}

size_t PlainFile::segment_count() {
  ReaderLock lock(&segments_mutex_);
  return segments_.size();
}

void PlainFile::DropCachesAndKeys() {
  {
    MutexLock lock(&close_mutex_);
    closing_ = true;
  }
  // Outside the close mutex: a task that adds another takes it.
  task_group_->Join();
  {
    ReaderLock lock(&segments_mutex_);
    for (const auto& segment : segments_.segments()) segment->DropCaches();
  }
  if (key_manager_ != nullptr) key_manager_->ClearKeys();
}

void PlainFile::ClearCacheOpenFlag() { cache_configuration_->ClearOpenFlag(); }

void PlainFile::Merge(const Range&, int64_t) {
  CHECK(false) << global_file_id_ << " opened without snapshot support!?";
}

void PlainFile::Truncate(int64_t, bool) { CHECK(false) << "Not implemented"; }

}  // namespace velmora
