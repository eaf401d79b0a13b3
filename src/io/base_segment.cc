/*
 * Builds one stripe object per data and coding stripe of a segment, and carries calls down to them
 * and file sizes back up. Downward calls mostly loop over the stripes; changed-object scans run in
 * parallel on a process-wide pool, and asynchronous prefetches run in a task group that the
 * segment owns and joins before its stripes go away. Upward, a stripe's record is checked against
 * the segment's length where it implies a segment size, merged into the shared size record, and in
 * the Handle methods handed on to the sink. The sink must therefore be installed before a stripe
 * reports through those methods. Erasure-coding maintenance calls throw here unless a derived
 * class overrides them.
 */
#include "io/base_segment.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "io/base_file.h"
#include "io/delete_file_limiter.h"
#include "rpc/rpc_channel.h"
#include "io/file_stripe.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_note_filter.h"
#include "rpc/message_printer.h"
#include "schemas/segment_range.h"
#include "schemas/storage_geometry.h"
#include "tasks/task_group.h"
#include "threads/mutex.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

namespace velmora {
namespace {

CounterMetric g_segment_objects_prefetched("/client/file/objects_prefetched", "Number of objects prefetched");
// Counts tasks from the moment AsyncPrefetch starts until its callback has returned; tasks still
// queued in the pool are not included.
GaugeMetric g_segment_prefetches_in_flight("/client/file/prefetches_in_flight",
                                           "Number of currently started and unfinished Prefetch Tasks.",
                                           {new MetricUpperLimit(kLogLevel_DEBUG, 0)});
GlobalConstant<int32_t> g_stripes_threads("threads.stripes", 100, "Number of threads for the stripes executor");

// Returns its argument so that the check can sit inside the constructor's initializer list, ahead
// of the members that use the factor.
int32_t CheckedReplicationFactor(const std::string& name, int32_t replication_factor_) {
  CHECK(replication_factor_ >= 1) << name << " " << replication_factor_;
  return replication_factor_;
}

// Fills just the two sizes of a temporary format message and leaves the arithmetic to the schemas
// helper. The result initializes a const member, so it depends on the arguments alone and touches
// no other member.
int64_t SegmentChunkSize(int64_t object_size, int32_t block_size, const pbrpc::DistributionSchema& distribution) {
  pbrpc::OnDiskFormat format;
  format.set_object_size_bytes(object_size);
  format.set_block_size_bytes(block_size);
  return schemas::StripingChunkSize(format, distribution);
}

// The erasure-coding maintenance operations of a segment that is not coded.
[[noreturn]] void RefuseErasureCodingOperation(const char* operation, const std::string& name) {
  // This function is marked noreturn, which lets ConvertEcEncryption, declared to return bool, end
  // without a return statement.
  throw VelmoraException(std::string("Calling ") + operation + " on a file that does not support it:" + name);
}

}  // namespace

Executor* StripesExecutor() {
  // A function-local static is initialized once even when several threads arrive together. The
  // thread count is read at that first call, so changing the setting afterwards does not resize
  // the pool.
  static auto* const pool = NewProcessWidePool("stripes", PoolThreadCount(g_stripes_threads));
  return pool;
}

// Delegates to the protected constructor for the const members, then builds the stripes. Once the
// delegated constructor has finished, the language treats the object as constructed: if creating a
// stripe throws, the destructor still runs, and it has to cope with a partly filled stripe list.
BaseSegment::BaseSegment(BaseFileFactory& base_file_factory, std::string name, int64_t start_offset,
                         int64_t length, int64_t object_size, int32_t block_size, int32_t replication_factor,
                         const pbrpc::DistributionSchema& distribution, bool writeable, ObjectCallback object_cb,
                         StripePagecacheCallback pagecache_store_cb, RequestHook request_hook)
    : BaseSegment(std::move(name), start_offset, length, object_size, block_size, replication_factor, distribution,
                  writeable) {
  // The protected constructor leaves this pointer null, which is why the destructor and DropCaches
  // test it before joining.
  prefetch_tasks_ = std::make_unique<TaskGroup>(PrefetchExecutor(), nullptr);
  const int32_t stripe_count = data_blocks_ + coding_blocks_;
  const bool coded = distribution.coding_method() == pbrpc::DistributionSchema::REED_SOLOMON;
  stripes_.reserve(stripe_count);
  for (int32_t i = 0; i < stripe_count; ++i) {
    // For a segment "f" that starts at 1024, stripe 2 is named "f#1024,2".
    const std::string stripe_name = name_ + "#" + std::to_string(start_offset_) + "," + std::to_string(i);
    std::unique_ptr<BaseFile> base_file(base_file_factory.Create(stripe_name, start_offset_, i, coded, request_hook));
    // The segment's callbacks bound to the stripe once; the stripe's cache
    // owns them.
    ObjectCacheIO::EvictNotificationCallback dropped;
    // An empty object_cb leaves `dropped` empty too. Wrapping it regardless would give a callback
    // that looks set but throws when called.
    if (object_cb) dropped = [object_cb, i](obj_t stripe_object_no) { object_cb(i, stripe_object_no); };
    // Appended in stripe order, so the index in stripes_ equals the stripe number. The stripe
    // keeps the raw `this` and a lambda that captures it, so the segment must neither move nor die
    // before its stripes.
    stripes_.push_back(std::make_unique<FileStripe>(
        i, data_blocks_, chunk_size_, std::move(base_file), this,
        [this, i](const FileSizeRecord& record) { UpdateSegmentSize(i, record); }, std::move(dropped),
        [pagecache_store_cb, i](int64_t stripe_object_no, const char* data, Range range) {
          CHECK(pagecache_store_cb);
          // The stripe object number comes first here and the stripe number second, the reverse of
          // object_cb. Both are integers, so swapping them would still compile.
          pagecache_store_cb(stripe_object_no, i, data, range);
        }));
  }
}

// Members are initialized in the order the class declares them, not in the order written here.
// name_ has to stay ahead of replication_factor_, whose check prints it, and the sizes and counts
// ahead of striping_ and file_size_, which are built from them. The distribution is copied, so the
// caller's message need not outlive the call.
BaseSegment::BaseSegment(std::string name, int64_t start_offset, int64_t length, int64_t object_size,
                         int32_t block_size, int32_t replication_factor,
                         const pbrpc::DistributionSchema& distribution, bool writeable)
    : name_(std::move(name)),
      start_offset_(start_offset),
      length_(length),
      object_size_(object_size),
      block_size_(block_size),
      distribution_(std::make_unique<pbrpc::DistributionSchema>(distribution)),
      data_blocks_(distribution.data_stripe_count()),
      coding_blocks_(distribution.code_stripe_count()),
      chunk_size_(SegmentChunkSize(object_size, block_size, distribution)),
      replication_factor_(CheckedReplicationFactor(name_, replication_factor)),
      striping_(object_size_, chunk_size_, data_blocks_),
      writeable_(writeable),
      file_size_(data_blocks_, data_blocks_ + coding_blocks_, replication_factor_) {}

BaseSegment::~BaseSegment() {
  // A prefetch still running would reach the stripes destroyed next.
  if (prefetch_tasks_ != nullptr) prefetch_tasks_->Join();
}


FileSizeRecord BaseSegment::GetFileSizeRecord() { return file_size_.GetFileSizeRecord(); }

void BaseSegment::SetFileSizeRecord(const FileSizeRecord& record) { file_size_.SetFileSizeRecord(record); }

// The exchange is atomic: when several threads open a read-only segment at once, just one of them
// gets false back and knows that it made the change.
bool BaseSegment::SetWriteable() { return writeable_.exchange(true); }

void BaseSegment::CatchUp(const vl::vector<int>&) { RefuseErasureCodingOperation("CatchUp", name_); }
void BaseSegment::GetRebuildState(jni::EcRebuildState*) { RefuseErasureCodingOperation("GetRebuildState", name_); }
void BaseSegment::RebuildObject(int64_t, const vl::vector<int>&) {
  RefuseErasureCodingOperation("RebuildObject", name_);
}
void BaseSegment::RebuildStripes(const vl::vector<int>&) { RefuseErasureCodingOperation("RebuildStripes", name_); }
bool BaseSegment::ConvertEcEncryption() { RefuseErasureCodingOperation("ConvertEcEncryption", name_); }
void BaseSegment::CheckConsistencyAndRepair(int64_t, const vl::vector<int64_t>&) {
  RefuseErasureCodingOperation("CheckConsistencyAndRepair", name_);
}
// Named as the maintenance request that reaches it.
void BaseSegment::ResetEcStateForEmergencyReading() {
  RefuseErasureCodingOperation("ResetEcStateForReading", name_);
}

// The sink is loaded once into a local, so the pointer that was checked is the one that is called.
// The sink's answer is passed back unchanged.
bool BaseSegment::NotifyFileSizeChanged() {
  FileSizeSink* sink = file_size_sink_.load();
  CHECK(sink != nullptr) << name_;
  return sink->NotifyFileSizeChanged();
}

// The granule for an unbounded segment is one object, or one object per data stripe when coded.
// With 8 MiB objects and 4 data stripes that is 32 MiB coded and 8 MiB otherwise.
int64_t BaseSegment::EffectiveLength() const {
  if (length_ > 0) return length_;
  const bool coded = distribution_->coding_method() == pbrpc::DistributionSchema::REED_SOLOMON;
  return schemas::UnboundedSegmentLength(object_size_ * (coded ? data_blocks_ : 1));
}

// A size that exactly fills the segment is accepted: with length 100, a size of 100 passes and 101
// is refused. The log prints length_ as received, which can be zero or negative for an unbounded
// segment.
bool BaseSegment::SizeFitsTheSegment(int64_t stripe_no, const FileSizeRecord& record, int64_t segment_size) const {
  if (segment_size <= EffectiveLength()) return true;
  // The size comes from a storage service: a bad answer must not become
  // the segment's size (nor make a repair truncate the stripes up to it).
  LOG(ERROR) << "File " << name_ << " stripe " << stripe_no << " reported a size beyond its segment (" << length_
             << " bytes from " << start_offset_ << "), dropped: " << rpc::MessageTextOneLine(record);
  return false;
}

// A refused record is dropped whole, its epoch included, and the sink hears nothing. Otherwise the
// sink receives the merged segment record that the absorb step returns, not the single stripe's
// report.
void BaseSegment::HandleNewFileSizeRecord(int64_t stripe_no, const FileSizeRecord& record) {
  if (!SizeFitsTheSegment(stripe_no, record, record.logical_size_in_bytes())) return;
  const FileSizeRecord upward = file_size_.AbsorbDataStripeRecord(static_cast<int32_t>(stripe_no), record);
  FileSizeSink* sink = file_size_sink_.load();
  CHECK(sink != nullptr) << name_;
  sink->HandleNewFileSizeRecord(upward);
}

// Coding stripes are numbered after the data stripes: with 4 data and 2 coding stripes, stripe_no
// is 4 or 5 here.
void BaseSegment::HandleNewCodingStripeFileSizeRecord(int64_t stripe_no, const FileSizeRecord& record) {
  const FileSizeRecord upward = file_size_.AbsorbCodingStripeRecord(static_cast<int32_t>(stripe_no), record);
  FileSizeSink* sink = file_size_sink_.load();
  CHECK(sink != nullptr) << name_;
  sink->HandleNewFileSizeRecord(upward);
}

void BaseSegment::file_size_sink(FileSizeSink* sink) {
  FileSizeSink* expected = nullptr;
  // The swap succeeds only while the stored pointer is null, so a second installation is fatal
  // even with the same sink.
  CHECK(file_size_sink_.compare_exchange_strong(expected, sink)) << name_ << " has a size sink already";
}

// The record counts bytes of one stripe's file, so its size is first converted to the segment size
// it implies; HandleNewFileSizeRecord gets that value already converted. Coding stripes hold no
// file data of their own and return at once.
void BaseSegment::UpdateSegmentSize(int32_t stripe_no, const FileSizeRecord& record) {
  if (stripe_no >= data_blocks_) return;
  const int64_t segment_size = striping_.SegmentSize(stripe_no, record.logical_size_in_bytes());
  if (!SizeFitsTheSegment(stripe_no, record, segment_size)) return;
  file_size_.UpdateSegmentSize(stripe_no, record, segment_size);
}

}  // namespace velmora

namespace velmora {

// Presents the known size to each stripe as if a storage write had just returned it, so the
// stripes learn it through their ordinary write-response path. Each gets its own share of the size
// but the same truncate epoch.
void BaseSegment::SetLocalFileSize(int64_t segment_size, int64_t truncate_epoch) {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    pbrpc::OSDWriteResponse update;
    update.set_size_in_bytes(stripe->GetStripeSize(segment_size));
    update.set_truncate_epoch(truncate_epoch);
    stripe->UpdateFileSizeFromWriteResponse(update);
  }
}

void BaseSegment::ResetLocalFileSize() {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) stripe->ResetLocalFileSize();
}

void BaseSegment::SetFileHasJustBeenCreated() {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) stripe->SetFileHasJustBeenCreated();
}

// One stripe that lags behind decides the result: epochs 3, 5 and 4 give 3. Without stripes the
// int64 maximum is returned.
int64_t BaseSegment::GetMinimumTruncateEpochForSanityCheck() {
  int64_t minimum = std::numeric_limits<int64_t>::max();
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    minimum = std::min(minimum, stripe->GetCurrentLocalFileSize().truncate_epoch());
  }
  return minimum;
}

void BaseSegment::DropCaches() {
  // No asynchronous prefetch may race with the drop.
  if (prefetch_tasks_ != nullptr) prefetch_tasks_->Join();
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) stripe->DropAllObjects();
}

// Queues one delete per stripe and device, coding stripes included: 6 stripes with 3 replicas each
// make 18 requests. Each stub's ownership passes to the limiter together with its request.
void BaseSegment::DeleteFile(OsdClientFactory* client_factory, DeleteFileLimiter* limiter) {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    BaseFile* base_file = stripe->base_file();
    pbrpc::ReplicaSet replica_set;
    base_file->GetReplicaSet(&replica_set);
    const int32_t priority = stripe->io_priority();
    for (const int64_t device_id : replica_set.device_id()) {
      // One stub per device, so that the delete reaches exactly that
      // replica and is not failed over to another.
      std::unique_ptr<osd::StorageService> stub = client_factory->CreateClient();
      stub->channel()->SetTargets({"storage_device:" + std::to_string(device_id)});
      // Without an error to fill, credentials the holder refuses leave the
      // request without them, for the storage service to refuse.
      limiter->Delete(std::move(stub),
                      MakeDeviceDeleteRequest(device_id,
                                              [&](osd::StorageServiceRequest* request) {
                                                // The lambda holds base_file and device_id by
                                                // reference, so it may run only during this loop
                                                // iteration.
                                                base_file->PrepareRequestForDevice(request, device_id,
                                                                                   nullptr);
                                              }),
                      priority);
    }
  }
}

void BaseSegment::DiscardCaches() {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    stripe->DropAllObjectsDiscardingData();
  }
}

void BaseSegment::DropObjectsOnClose() {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) stripe->DropObjectsOnClose();
}

osd::StorageService* BaseSegment::GetLockingOsdClientForStripe(int32_t index) {
  // The cast turns a negative index into a huge unsigned value, so this single comparison refuses
  // both ends of the range.
  CHECK(stripes_.size() > static_cast<size_t>(index)) << name_ << " " << index;
  return stripes_[index]->base_file()->storage_service();
}

int64_t BaseSegment::GetNumberOfStripes() { return static_cast<int64_t>(stripes_.size()); }

// Scans just the data stripes, one task each, so both version arrays need at least data_blocks_
// entries. With 4 data stripes and stripe_base 8, stripe 2 marks its object 3 at bit 3 × 4 + 8 + 2
// = 22.
void BaseSegment::GetChangedObjects(int64_t stripe_base, const int64_t* minimal_versions, int64_t* highest_versions,
                                    uint8_t* bitmap, int64_t bitmap_size) {
  // A segment built by the protected constructor has no stripes; this stops it before the loop
  // would index an empty vector.
  CHECK(data_blocks_ + coding_blocks_ == static_cast<int32_t>(stripes_.size()));
  Mutex mutex;
  TaskGroupWithException group(StripesExecutor(), nullptr);
  for (int32_t i = 0; i < data_blocks_; ++i) {
    group.Add("BaseFile::GetChangedObjects", [&, i] {
      // Bits of different stripes share bitmap bytes, so all tasks get the same mutex. Each writes
      // its highest version to a slot of its own. `i` is captured by value because the loop moves
      // on while the task waits.
      stripes_[i]->base_file()->GetChangedObjects(stripe_base + i, data_blocks_, minimal_versions[i],
                                                  &highest_versions[i], &mutex, bitmap, bitmap_size);
    });
  }
  // The tasks refer to the local mutex and to the caller's arrays, so the method must not return
  // before they finish.
  group.Join();
}

// The header spells the stamp as a plain uint64_t, without including the cache's header; this
// keeps the two types from drifting apart.
static_assert(std::is_same_v<ObjectCacheIO::PrefetchStamp, uint64_t>);

void BaseSegment::StartAsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no, CompletionCallback io_callback) {
  // Taken now, on the asking thread: a read that takes the object whole
  // before the task runs leaves the task nothing to fetch.
  const ObjectCacheIO::PrefetchStamp asked_at = stripes_[stripe_no]->object_cache_io()->PrefetchStampNow();
  // The task captures a raw `this`, which holds because the destructor joins the group first. The
  // group exists only when the public constructor built the segment.
  prefetch_tasks_->Add("BaseSegment::AsyncPrefetch",
                       [this, stripe_no, stripe_object_no, asked_at, io_callback = std::move(io_callback)] {
                         AsyncPrefetch(stripe_no, stripe_object_no, asked_at, io_callback);
                       });
}

// A read of 4096 bytes reports 4096 and raises the prefetched counter; a prefetch that found
// nothing left to do reports 0 and leaves the counter alone; a VelmoraException reports -EIO.
void BaseSegment::AsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no, uint64_t asked_at,
                                CompletionCallback io_callback) {
  CHECK(io_callback);
  g_segment_prefetches_in_flight.IncrementBy(1);
  int64_t result = -EIO;
  {
    // Background reads make one attempt: a retry would only delay the
    // reads the prefetch serves.
    ScopedRpcRetryMode retry_mode(RpcRetryMode::kNever, true);
    try {
      // The shared pointer keeps this cache alive until the read has finished.
      const std::shared_ptr<ObjectCacheIO> cache = stripes_[stripe_no]->object_cache_io_shared();
      const std::optional<int64_t> read = cache->PrefetchAskedAt(stripe_object_no, asked_at);
      result = read.value_or(0);
      if (read.has_value()) g_segment_objects_prefetched.Increment();
    } catch (const VelmoraException& e) {
      LOG(WARNING) << "Exception caught during prefetch: " << e.what();
      result = -EIO;
    }
  }
  // Called after the try block and the retry scope have ended, so an exception from the callback
  // cannot be mistaken for a failed read and lead to a second call.
  io_callback(result);
  g_segment_prefetches_in_flight.DecrementBy(1);
}

void BaseSegment::Prefetch(PrefetchOperation::Range operation) {
  const bool block_level = distribution_->striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL;
  // With block-level striping a segment object spreads over all data stripes, so the range must
  // cover whole rows: 8 MiB objects on 4 data stripes give a unit of 32 MiB. Otherwise one object
  // is enough.
  const int64_t unit = object_size_ * (block_level ? data_blocks_ : 1);
  if (!operation.AlignTo(unit)) {
    operation.Fail("Failed to align prefetch range to " + std::to_string(unit));
    return;
  }
  const Range aligned = operation.GetRelativeRange();
  // One range per data stripe, indexed by stripe number; coding stripes are not prefetched.
  const std::vector<Range> stripe_ranges = striping_.StripeRangesOfPrefetch(aligned.Begin(), aligned.size());
  for (int32_t i = 0; i < data_blocks_; ++i) {
    // A short range need not touch every stripe.
    if (stripe_ranges[i].empty()) continue;
    std::expected<PrefetchOperation::Range, std::string> sub = operation.ForSubRange(stripe_ranges[i], aligned);
    if (!sub) {
      // A failure for one stripe is recorded on the operation, while the remaining stripes are
      // still queued.
      operation.Fail(sub.error());
      continue;
    }
    const std::shared_ptr<ObjectCacheIO> cache = stripes_[i]->object_cache_io_shared();
    cache->QueuePrefetch(std::move(*sub));
  }
}

}  // namespace velmora
