// The plain file's segments: a layout turned into segments, the lookup of a
// file offset with fetch or creation at the metadata service, the adoption
// of newer layouts without holding up I/O, and what is built on the lookup
// (lock ranges, the partially-locked test, the locking storage client, the
// post-lock handler, the stripe count); see plain_file.h.
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "cache/cache_configuration.h"
#include "file/advisory_lock_manager.h"
#include "file/coded_segment_factory.h"
#include "file/file_definitions.h"
#include "file/key_manager.h"
#include "file/pattern_detector.h"
#include "file/plain_file.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "io/striped_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "schemas/storage_geometry.h"
#include "tasks/task_group.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

namespace {

// How long TryReconfigure waits between attempts to take the segments lock.
constexpr int64_t kReconfigurePauseUs = 500;

}  // namespace

// One layout segment that ReconfigureSegments builds: where it goes in the
// segment list and what it is, checked.
struct PlainFile::SegmentPlan {
  int layout_index;
  size_t position;
  schemas::SegmentGeometry geometry;
  const pbrpc::OnDiskFormat* on_disk_format;
  const pbrpc::DistributionSchema* distribution;
  // Its distribution differs from the first one built in the same call.
  bool differs_from_first;
};

// ---------------------------------------------------------------------------
// A layout turned into segments

void PlainFile::ReconfigureSegments(const pbrpc::FileLayout& layout) {
  layout_received_ms_.store(GetClock()->GetSteadyCoarseTimeMs());
  if (layout.version() != 0 && layout.version() <= layout_version_.load()) return;
  // A layout never loses segments.
  THROW_UNLESS(static_cast<size_t>(layout.segment_size()) >= segments_.size(),
               "Shrinking segments list are currently unsupported: "
                   << layout_version_.load() << " new: " << rpc::MessageTextOneLine(layout));
  THROW_UNLESS(file_storage_descriptor_->has_on_disk_format() ==
                   file_storage_descriptor_->has_distribution(),
               rpc::MessageTextOneLine(*file_storage_descriptor_));
  if (layout_version_.load() == 0) SetUpDetector(layout);

  // Everything the layout asks for is checked before anything changes, so
  // that a layout the file cannot use leaves the segments as they were.
  const std::vector<SegmentPlan> plans = PlanSegments(layout);
  const bool had_segments = !segments_.empty();
  // What was built is published also when a later segment fails to build:
  // each built segment is in its place.
  ScopeExit publish([this] { segments_.Publish(); });
  for (const SegmentPlan& plan : plans) {
    if (plan.differs_from_first) mixed_file_layout_.store(true);
    if (plan.layout_index == 0) cache_configuration_->SetOnDiskFormat(*plan.on_disk_format);
    if (key_manager_ != nullptr) {
      key_manager_->SetSegmentKey(plan.geometry.start_offset,
                                  layout.segment(plan.layout_index).encryption_key());
    }
    // Before the segment exists: its first size report finds its entry.
    AddSegmentAllocatedBytes(plan.geometry.range.Begin());
    std::unique_ptr<FileSegment> segment = BuildSegment(plan);
    if (had_segments) segment->ResetLocalFileSize();
    segments_.Insert(plan.position, std::move(segment));
  }
  layout_version_.store(layout.version());
}

void PlainFile::SetUpDetector(const pbrpc::FileLayout& layout) {
  int64_t object_size = 0;
  int64_t alignment_shift = 0;
  if (!file_storage_descriptor_->has_on_disk_format() && layout.segment_size() > 0) {
    const pbrpc::Segment& sample = layout.segment(layout.segment_size() >= 2 ? 1 : 0);
    object_size = sample.on_disk_format().object_size_bytes();
    if (layout.segment_size() >= 2 && object_size > 0) {
      // A first segment that is not a whole number of objects shifts every
      // later object against the file's object grid.  Its length is the
      // service's number, checked only when the segments are planned: one
      // below 0 (refused there) must not overflow the shift first.
      const int64_t first_length = std::max<int64_t>(layout.segment(0).length(), 0);
      alignment_shift = object_size - first_length % object_size;
      if (alignment_shift == object_size) alignment_shift = 0;
    }
  } else {
    object_size = file_storage_descriptor_->on_disk_format().object_size_bytes();
  }
  THROW_UNLESS(object_size > 0,
               global_file_id_ << " " << rpc::MessageText(*file_storage_descriptor_));
  if (pattern_detector_ != nullptr) {
    pattern_detector_->SetName(global_file_id_);
    pattern_detector_->SetObjectSize(object_size);
    pattern_detector_->SetAlignmentShift(alignment_shift);
  }
}

std::vector<PlainFile::SegmentPlan> PlainFile::PlanSegments(const pbrpc::FileLayout& layout) {
  // The list as it will be: a segment the file keeps, or the range of one
  // to build.
  struct Slot {
    const FileSegment* kept;
    Range range;
  };
  std::vector<Slot> slots;
  slots.reserve(static_cast<size_t>(layout.segment_size()));
  for (const auto& segment : segments_.segments())
    slots.push_back({segment.get(), segment->segment_range()});

  std::vector<SegmentPlan> plans;
  const pbrpc::DistributionSchema* first_effective_distribution_schema = nullptr;
  for (int i = 0; i < layout.segment_size(); ++i) {
    const pbrpc::Segment& segment = layout.segment(i);
    const size_t position = static_cast<size_t>(i);
    if (position < slots.size() && slots[position].kept != nullptr &&
        slots[position].kept->MatchesSegment(segment)) {
      continue;
    }
    const schemas::SegmentFormat format =
        schemas::EffectiveSegmentFormat(*file_storage_descriptor_, segment);
    bool differs_from_first = false;
    if (first_effective_distribution_schema == nullptr) {
      first_effective_distribution_schema = &format.distribution;
    } else {
      THROW_UNLESS(first_effective_distribution_schema->has_data_stripe_count(),
                   "invalid distribution_schema: "
                       << rpc::MessageTextOneLine(*first_effective_distribution_schema));
      differs_from_first = !google::protobuf::util::MessageDifferencer::Equals(
          *first_effective_distribution_schema, format.distribution);
    }
    schemas::SegmentGeometry geometry =
        schemas::ValidateSegmentGeometry(*file_storage_descriptor_, layout, i);
    if (key_manager_ != nullptr) {
      const auto persistent_format = format.on_disk_format.persistent_format();
      THROW_UNLESS(persistent_format == pbrpc::PersistentFormat::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
                   "Cannot open encrypted file "
                       << global_file_id_ << ": "
                       << " Persistent format V3 (block length support) required, but "
                       << pbrpc::PersistentFormat_Name(persistent_format)
                       << " enabled. Please ensure there is a policy for V3 in place! "
                       << rpc::MessageTextOneLine(format.on_disk_format));
      THROW_UNLESS(!segment.encryption_key().segment_key().empty(),
                   "Received empty segment key for " << global_file_id_ << "! "
                                                     << rpc::MessageTextOneLine(layout));
      // The cipher reads exactly the method's key length: a shorter key
      // would have it read past the key's bytes.
      THROW_UNLESS(key_manager_->AcceptsKey(segment.encryption_key()),
                   "Received segment key of " << segment.encryption_key().segment_key().size()
                                              << " bytes for " << global_file_id_
                                              << ", its encryption method needs "
                                              << key_manager_->key_size_bytes() << "! "
                                              << rpc::MessageTextOneLine(layout));
    }
    slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(position),
                 Slot{nullptr, geometry.range});
    plans.push_back(SegmentPlan{i, position, geometry, &format.on_disk_format, &format.distribution,
                                differs_from_first});
  }
  // Lookups bisect the list: whatever the layout, the segments must follow
  // each other without overlapping.  A layout whose segments would not (a
  // later segment without length, a segment moved) is refused.
  for (size_t k = 1; k < slots.size(); ++k) {
    THROW_UNLESS(slots[k - 1].range.End() <= slots[k].range.Begin(),
                 "Segments of " << global_file_id_ << " overlap: " << slots[k - 1].range << " and "
                                << slots[k].range << " in " << rpc::MessageTextOneLine(layout));
  }
  return plans;
}

std::unique_ptr<FileSegment> PlainFile::BuildSegment(const SegmentPlan& plan) {
  BaseFileFactory factory(*plan.on_disk_format, cache_configuration_.get(), osd_client_factory_,
                          credentials_, key_manager_.get());
  std::unique_ptr<BaseSegment> inner = BuildInnerSegment(plan, factory);
  BaseSegment* const inner_segment = inner.get();
  const Range& range = plan.geometry.range;
  auto segment = std::make_unique<FileSegment>(
      global_file_id_, range.Begin(), range.size(), plan.geometry.object_size,
      plan.geometry.block_size, std::move(inner), this,
      [this](const FileSizeRecord& record) { AbsorbFileSizeRecord(record); });
  inner_segment->file_size_sink(segment.get());
  inner_segment->set_file_size_record_listener(
      [this, file_segment = segment.get()](const FileSizeRecord& record) {
        AbsorbSegmentRecord(*file_segment, record);
      });
  return segment;
}

std::unique_ptr<BaseSegment> PlainFile::BuildInnerSegment(const SegmentPlan& plan,
                                                          BaseFileFactory& factory) {
  const schemas::SegmentGeometry& geometry = plan.geometry;
  const int64_t range_start = geometry.range.Begin();
  const int64_t object_size = geometry.object_size;
  bool writable = false;
  {
    MutexLock lock(&file_size_mutex_);
    writable = writable_;
  }
  std::function<void(int64_t)> evicted;
  if (pattern_detector_ != nullptr) {
    evicted = [detector = pattern_detector_.get(), range_start, object_size](int64_t object_no) {
      detector->PrefetchedObjectEvicted(object_no * object_size + range_start);
    };
  }
  if (geometry.erasure_coded) {
    CodedSegmentParameters parameters;
    parameters.lock_owner = lock_manager_ != nullptr ? lock_manager_->client_uuid() : std::string();
    parameters.base_file_factory = &factory;
    parameters.file_size_updater = file_size_updater_;
    parameters.global_file_id = global_file_id_;
    parameters.start_offset = geometry.start_offset;
    parameters.length = geometry.length;
    parameters.object_size = object_size;
    parameters.block_size = geometry.block_size;
    parameters.replication_factor = geometry.replication_factor;
    parameters.max_open_coding_rows = file_definitions::max_open_coding_rows_per_segment.Get();
    parameters.required_parity_writes =
        cache_configuration_->io_policy().ec_required_parities() == pbrpc::IoPolicy::STRONG
            ? geometry.code_stripes
            : 1;
    parameters.distribution = plan.distribution;
    parameters.writable = writable;
    parameters.open_file_info = credentials_->open_file_info();
    parameters.ec_version = ec_version_.load();
    parameters.eviction_callback = evicted;
    parameters.size_callback = [this](pbrpc::OSDWriteResponse* file_size) {
      GetFileSizeAndTruncateEpoch(file_size);
    };
    std::unique_ptr<BaseSegment> coded = CreateCodedSegment(parameters);
    // Coded writes are never forced synchronous by the detected pattern.
    has_ec_segments_.store(true);
    cache_configuration_->SetSyncPatternDetected(false);
    return coded;
  }
  return std::make_unique<StripedSegment>(
      factory, global_file_id_, geometry.start_offset, geometry.length, object_size,
      geometry.block_size, geometry.replication_factor, *plan.distribution, writable, evicted,
      [this, range_start, object_size](int64_t object_no, const char* data, Range range) {
        CHECK(pagecache_store_cb_) << "pagecache_store_cb_";
        pagecache_store_cb_(
            data, Range(range_start + object_no * object_size + range.Begin(), range.size()));
      });
}

// ---------------------------------------------------------------------------
// Lookup and fetch

PlainFile::SegmentLookup PlainFile::GetAndFetchAbsentSegment(int64_t offset, SegmentFetch fetch) {
  TraceSpan span("PlainFile::GetAndFetchSegment::begin", "PlainFile::GetAndFetchSegment::end");
  CHECK(!(fetch.allocate_segment && fetch.cache_absent_segments))
      << "!(allocate_segment && cache_absent_segments)";
  SegmentLookup found = segments_.Find(offset);
  if (found.segment != nullptr) return found;
  const auto layout_is_fresh = [this] {
    return GetClock()->GetSteadyCoarseTimeMs() <
           layout_received_ms_.load() + file_definitions::cached_layout_ttl_ms.Get();
  };
  if (fetch.cache_absent_segments && layout_is_fresh()) return found;
  WriterLock lock(&segments_mutex_);
  // Another caller may have fetched meanwhile: one fetch serves all who
  // waited for it.
  found = segments_.Find(offset);
  if (found.segment != nullptr || (fetch.cache_absent_segments && layout_is_fresh())) return found;
  return FetchSegment(offset, fetch);
}

PlainFile::SegmentLookup PlainFile::FetchSegment(int64_t offset, SegmentFetch fetch) {
  CHECK(mrc_service_client_ != nullptr) << "mrc_service_client_ != nullptr";
  pbrpc::GetOrCreateSegmentRequest request;
  // Without an offset the service answers the current layout and creates
  // nothing.
  if (fetch.allocate_segment) request.set_offset(offset);
  credentials_->GetFileAccessCapability(request.mutable_access_capability());
  pbrpc::GetOrCreateSegmentResponse response;
  {
    RpcControl control;
    control.set_request_updater([credentials = credentials_](google::protobuf::Message* rq) {
      CHECK(rq != nullptr) << "rq != nullptr";
      credentials->GetFileAccessCapability(
          static_cast<pbrpc::GetOrCreateSegmentRequest*>(rq)->mutable_access_capability());
    });
    mrc_service_client_->get_or_create_segment(&control, &request, &response);
    control.Wait();
  }
  THROW_UNLESS(response.has_file_layout(), rpc::MessageTextOneLine(request));
  credentials_->UpdateFromSegmentResponse(response);
  ReconfigureSegments(response.file_layout());
  const SegmentLookup found = segments_.Find(offset);
  // The service was asked to create the segment; an answer without it
  // fails the call.
  THROW_UNLESS(!fetch.allocate_segment || found.segment != nullptr,
               global_file_id_ << ", offset: " << offset
                               << ", request: " << rpc::MessageTextOneLine(request)
                               << ", response: " << rpc::MessageTextOneLine(response));
  if (fetch.truncate_new_segment && fetch.allocate_segment) {
    // A new segment starts with the file's current truncate epoch, or the
    // first later truncate would find it ahead.
    const int64_t truncate_epoch = segments_.at(0)->GetSegmentFileSizeRecord().truncate_epoch();
    if (truncate_epoch > 0) found.segment->Truncate(0, truncate_epoch);
  }
  return found;
}

// ---------------------------------------------------------------------------
// Newer layouts

bool PlainFile::TryReconfigure(const pbrpc::FileLayout& layout) {
  const int64_t deadline_s =
      GetClock()->GetSteadyCoarseTimeS() + file_definitions::kReconfigureForNewSegmentTimeoutS;
  for (;;) {
    if (layout_version_.load() >= layout.version()) return true;
    // Set once the exclusive lock is held: a failure after it is the
    // layout's, not a busy lock.
    bool locked = false;
    try {
      size_t count = 0;
      {
        ReaderLock shared(&segments_mutex_, /*try_only=*/true);
        count = segments_.size();
      }
      if (static_cast<size_t>(layout.segment_size()) == count) {
        // The same segments: only the version is new.
        layout_version_.store(layout.version());
        return true;
      }
      if (static_cast<size_t>(layout.segment_size()) < count && layout.version() == 0) return true;
      WriterLock exclusive(&segments_mutex_, /*try_only=*/true);
      locked = true;
      ReconfigureSegments(layout);
      return true;
    } catch (const MutexNotAcquiredException&) {
      if (locked) throw;
    }
    // I/O holds the segments: never wait for them, so that a new layout
    // cannot stall reads and writes.
    SleepForMicroseconds(kReconfigurePauseUs);
    if (GetClock()->GetSteadyCoarseTimeS() >= deadline_s) break;
  }
  LOG(INFO) << "A new segment was discovered for file " << global_file_id_
            << " but IO stack is too busy to be reconfigured. File will be reconfigured "
               "automatically with first IO "
               "to new segment.";
  return false;
}

void PlainFile::Reconfigure(const pbrpc::FileLayout& layout) {
  MutexLock lock(&close_mutex_);
  if (closing_) return;
  task_group_->Add("PlainFile::Reconfigure", [this, layout] {
    try {
      TryReconfigure(layout);
    } catch (const VelmoraException& e) {
      // The next I/O to the new range fetches the layout itself.
      LOG(ERROR) << "Cannot adopt the new layout of " << global_file_id_ << ": " << e.what();
    }
  });
}

// ---------------------------------------------------------------------------
// Built on the lookup

osd::StorageService* PlainFile::GetLockingOsdClient() { return GetLockingOsdClient(0, 0); }

osd::StorageService* PlainFile::GetLockingOsdClient(size_t segment_index, int32_t stripe_index) {
  ReaderLock lock(&segments_mutex_);
  CHECK(segments_.size() > segment_index) << "segments_.size() > segment_index";
  return segments_.at(segment_index)->GetLockingOsdClientForStripe(stripe_index);
}

Range PlainFile::GetLockRange(int64_t offset, int64_t length) {
  const SegmentFetch allocate{.allocate_segment = true, .truncate_new_segment = true};
  FileSegment* first = GetAndFetchSegment(offset, allocate).segment;
  const Range range = first->AlignToBlocks(offset, length);
  if (length <= 0 || range.End() >= offset + length) return range;
  // The segment of the range's last byte: the end itself may be the first
  // byte of a segment the range does not touch, which must not be created.
  FileSegment* last = GetAndFetchSegment(offset + length - 1, allocate).segment;
  const Range tail =
      last->AlignToBlocks(last->start_offset(), offset + length - last->start_offset());
  return Range(range.Begin(), last->start_offset() + tail.size() - range.Begin());
}

bool PlainFile::CheckIfFirstOrLastSegmentBlockPartiallyLocked(const Range& range) {
  if (range.size() <= 0) return false;
  const SegmentFetch allocate{.allocate_segment = true, .truncate_new_segment = true};
  FileSegment* first = GetAndFetchSegment(range.Begin(), allocate).segment;
  FileSegment* last = GetAndFetchSegment(range.End() - 1, allocate).segment;
  THROW_UNLESS(file_storage_descriptor_->file_layout().segment_size() > 0, global_file_id_);
  if (lock_manager_ == nullptr) return false;
  if (first == last)
    return lock_manager_->CheckIfBlockIsPartiallyLocked(range.Begin(), range.size(),
                                                        first->block_size());
  if (lock_manager_->CheckIfBlockIsPartiallyLocked(
          range.Begin(), first->segment_range().End() - range.Begin(), first->block_size())) {
    return true;
  }
  return lock_manager_->CheckIfBlockIsPartiallyLocked(
      last->start_offset(), range.End() - last->start_offset(), last->block_size());
}

void PlainFile::PostLockHandler() {
  try {
    Flush(false);
    {
      // Another client may have written while the lock was not held.
      ReaderLock lock(&segments_mutex_);
      for (const auto& segment : segments_.segments()) segment->DropObjectsOnClose();
    }
    UpdateEcState();
  } catch (const VelmoraException& e) {
    LOG(ERROR) << "Error in post-lock handler (" << global_file_id_ << "):" << e.what();
  }
}

void PlainFile::UpdateEcState() {
  WriterLock io(&io_mutex_);
  WriterLock lock(&segments_mutex_);
  // The next lookup of an absent segment asks for the current layout.
  layout_received_ms_.store(0);
  TaskGroupWithException group(SegmentsExecutor(), nullptr);
  for (const auto& segment : segments_.segments()) {
    if (!segment->IsErasureCoded()) continue;
    FileSegment* coded = segment.get();
    group.Add("FileSegment::UpdateEcState", [coded] { coded->UpdateEcState(); });
  }
  group.Join();
}

int PlainFile::GetNumberOfStripes() {
  ReaderLock lock(&segments_mutex_);
  if (mixed_file_layout_.load()) {
    LOG(ERROR) << global_file_id_ << ": "
               << "velmora.changed_objects"
               << " attribute is not supported for mixed file layouts";
    throw VelmoraException("Not supported");
  }
  const int64_t first_length = file_storage_descriptor_->file_layout().segment(0).length();
  // A file whose first segment has no end has no count of segment lengths.
  if (first_length <= 0 || segments_.empty()) throw VelmoraException("Not supported");
  FileSegment* last = segments_.back();
  // Lengths and offsets are the metadata service's numbers.
  int64_t stripes = 0;
  const bool overflow = __builtin_mul_overflow(last->start_offset() / first_length + 1,
                                               last->GetNumberOfStripes(), &stripes);
  THROW_UNLESS(!overflow && stripes <= std::numeric_limits<int>::max(),
               global_file_id_ << ": too many stripes for a file of segments of " << first_length
                               << " bytes");
  return static_cast<int>(stripes);
}

void PlainFile::GetFileSizeAndTruncateEpoch(pbrpc::OSDWriteResponse* file_size) {
  CHECK(file_size != nullptr) << "file_size != nullptr";
  CHECK(mrc_service_client_ != nullptr) << "mrc_service_client_ != nullptr";
  pbrpc::GetFileSizeAndTruncateEpochRequest request;
  credentials_->GetFileAccessCapability(request.mutable_access_capability());
  pbrpc::GetFileSizeAndTruncateEpochResponse response;
  RpcControl control;
  mrc_service_client_->getFileSizeAndTruncateEpoch(&control, &request, &response);
  control.Wait();
  file_size->set_size_in_bytes(response.file_size());
  file_size->set_truncate_epoch(response.truncate_epoch());
}

void PlainFile::SetFileHasJustBeenCreated() {
  ReaderLock lock(&segments_mutex_);
  CHECK(segments_.size() == 1) << "segments_.size() == 1";
  for (const auto& segment : segments_.segments()) segment->SetFileHasJustBeenCreated();
}

}  // namespace velmora
