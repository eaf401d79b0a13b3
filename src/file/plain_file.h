#pragma once

// PlainFile: the data object (FileIO) of an ordinary file.  Its content is
// described by a file layout, a list of segments, each a byte range of the
// file with its own on-disk format, distribution and stripes; the plain file
// keeps one FileSegment per layout segment and sends reads, writes and the
// data-management calls to them.
//
// The class's files:
//   - plain_file.cc: construction and adoption of an open response
//     (Reconfigure), the size records and allocated bytes the segments
//     report, the small operations;
//   - plain_file_open.cc, plain_file_segments.cc: the two opens with the file
//     size established against the storage services and checked against the
//     metadata service (repairing segments of writable opens whose stripes
//     missed a truncate), turning a layout into segments, segment lookup with
//     fetch or creation at the metadata service, adoption of newer layouts
//     without holding up I/O, the post-lock handler, lock ranges, the
//     stat-driven size poll limiter;
//   - plain_file_io.cc: the data path.  Reads and writes cut at segment
//     boundaries and handed to the segments piece by piece, the detectors
//     told and asked what to prefetch, implicit locks, the lost-lock policy,
//     the prefetch entry points of the two detectors;
//   - plain_file_sync.cc: truncate, sync, flush, freeze, size polling and
//     validation, deletion, the erasure-coding forwarders, the preopen
//     prefetch;
//   - plain_file_xattrs.cc: the client extended attributes answered from the
//     segments ("velmora.ec_state", "velmora.health", ...) and the changed
//     objects.
//
// Life: CreatePlainFile (file_io_factory.h) builds the object and at once
// runs Reconfigure with the open response; then Open or
// OpenWithFileSizeRecord.  Reconfigure with an open response runs only on a
// fresh object (the snapshotted file replaces whole objects): the segments
// hold plain pointers to the key manager and the cache configuration it
// makes.  Segments are only ever added while the object lives, so the
// segment pointers handed out stay valid until it goes.  DropCachesAndKeys
// joins the background tasks at close; the destructor joins them too.
//
// Errors: what the metadata service sends that the file cannot use fails the
// call (VelmoraException, PosixErrorException EIO, or ErrorResponseException
// INCONSISTENT_FILESIZE / CONCURRENT_MODIFICATION from an open); RPC failures
// pass through.  The object is then not used further.  Every read, write,
// truncate, sync, flush and freeze first applies the lost-lock policy
// (EnforceLostLockPolicy).
//
// Asynchronous reads and writes (an IoCallback given): the callback runs
// exactly once, after the call returned and every piece handed to a segment
// completed, on the thread of the last completion (possibly the caller's,
// with no lock of the file held).  It receives the first negative piece
// result (a -errno), else the sum of the pieces.  A call that fails in its
// segment loop (a segment lookup or a segment throws) returns 0 and reports
// the failure through the callback alone, once the pieces it handed out
// ended: a caller that saw it thrown could not tell whether the callback
// still comes.  The refusals before the loop (bad ranges, quota, lost
// locks, implicit locks) throw without calling it.
//
// Thread safety: every operation may be called from any thread.  Locks,
// outermost first: `io_mutex_` (shared by reads and writes, exclusive for
// truncate, sync, flush, freeze, EC state updates), `segments_mutex_`
// (shared for fan-outs over the segments, exclusive to change them), then the
// short ones (`file_size_mutex_`, `allocated_bytes_mutex_`, `close_mutex_`),
// inside which the segments take their own.  The classic detector's mutex is
// taken with `io_mutex_` held (shared by reads, writes and the preopen
// prefetch, exclusively by sync); its prefetch callback, which runs under the
// detector's mutex, uses the hold of the read that called it rather than
// taking `io_mutex_` again, so the detector's mutex always comes after
// `io_mutex_`.  Segment lookups of the
// data path take no lock (SegmentTable).  Size records arrive on storage
// completion threads through HandleNewFileSizeRecord and the segments' size
// listener, with a segment's size mutex held: they take only
// `file_size_mutex_` and `allocated_bytes_mutex_`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/file_size_sink.h"
#include "cache/prefetch_operation.h"
#include "file/file_io.h"
#include "file/file_size_poll_limiter.h"
#include "file/segment_table.h"
#include "threads/mutex.h"

namespace osd {
class Lock;
}  // namespace osd

namespace velmora {

class BaseFileFactory;
class BaseSegment;
class CacheConfiguration;
class FileKeyManager;
class FileSegment;
class GaugeMetric;
class PatternDetector;
class PatternDetectorNg;
class TaskGroup;

namespace pbrpc {
class DistributionSchema;
class FileStorageDescriptor;
class OSDWriteResponse;
class OnDiskFormat;
class Segment;
}  // namespace pbrpc

// The segment lookup's requests (GetAndFetchSegment).
struct SegmentFetch {
  // Ask the metadata service to create the segment when the file has none
  // at the offset (writes, truncate).
  bool allocate_segment = false;
  // A created segment starts with the file's truncate epoch (writes).
  bool truncate_new_segment = false;
  // Within "file.cached_layout_ttl_ms" of the last layout, an offset
  // without segment is answered without asking (reads).  Not with
  // allocate_segment.
  bool cache_absent_segments = false;
};

class PlainFile : public FileIO, public FileSizeSinkWithSource {
 public:
  // Stores data that segments read into the kernel page cache; may be empty.
  using PagecacheStoreCallback = std::function<void(const char*, Range)>;
  using SegmentLookup = SegmentTable::Lookup;

  // The pointers are not owned and outlive the object; `lock_manager` may
  // be null, `credentials` and `file_size_updater` may not.  Usable after
  // Reconfigure with an open response.
  PlainFile(pbrpc::MRCService* mrc_service, OsdClientFactory* osd_client_factory,
            CredentialsHolder* credentials, FileSizeUpdater* file_size_updater,
            AdvisoryLockManager* lock_manager, DeleteFileLimiter* delete_limiter,
            bool direct_io_requested, FileSizeValidationMode size_validation_mode,
            bool no_data_access, PagecacheStoreCallback pagecache_store_cb);
  ~PlainFile() override;

  // FileIO.
  // Takes the segments lock exclusively and opens with the file size
  // established from the storage services.  With `prefetch_on_open`, then
  // prefetches the file's start: "prefetch_size_on_preopen" bytes with the
  // NG detector; "prefetch_on_preopen" objects with the classic one, which
  // calls `prefetch_done` once they were all prefetched: on a prefetch
  // thread, or before Open returns with the file's I/O lock held shared, so
  // it must not call into the file.
  void Open(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
            const std::shared_ptr<OpenFileInfo>& open_file_info, bool prefetch_on_open,
            std::function<void()> prefetch_done) override;
  // The bytes of `range` into `view` (whose first byte is the range's
  // offset); holes read as zeros.  Returns the bytes that count as read: a
  // piece inside the file counts whole even when its segment read less, a
  // piece past the end of the file counts what the segment read, a hole
  // what of it lies before the end of the file.  With `io_callback`, pieces
  // may complete later and the callback gets the total (see the top).
  // PosixErrorException EINVAL for a range of more than 2^31 - 1 bytes or
  // a negative offset; the lost-lock policy's errors; what the segments and
  // the segment lookup throw.
  int Read(ReadResultView* view, const Range& range, bool direct, const IoCallback& io_callback,
           uint64_t handle_id, BlockMarkerView* marker) override;
  // Writes (or, with `deallocate`, releases) `range`; returns its size.
  // `data` may be null only when deallocating.  PosixErrorException EDQUOT
  // "Out of quota" for a write that extends a file whose capability does not
  // allow it, under a retry mode that gives up (forever-unless-full,
  // interactive, never), before anything is sent; EINVAL for a negative
  // offset or size, or no data; the lost-lock policy's errors.
  int64_t Write(const char* data, const Range& range, bool sync, bool direct, const IoCallback& io_callback,
                bool deallocate, bool drop_special_capabilities,
                const std::optional<int64_t>& expected_truncate_epoch, uint64_t handle_id) override;
  // The data every segment's caches hold unwritten for `range`, which they
  // then drop; returns the bytes covered (holes count whole).  `marker`
  // (may be null) learns which blocks were found.
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view, BlockMarker* marker) override;
  // Truncates the data to `new_size` under `truncate_epoch`: the segment of
  // the new end first, then every other segment in parallel; then pushes
  // the size.  EINVAL for a negative size.
  void Truncate(int64_t new_size, int64_t truncate_epoch) override;
  // Syncs every segment unless every write since the last sync was
  // synchronous; pushes the size when the fsync behaviour asks for it
  // (always, or for fsync but not fdatasync).
  void Sync(bool data_only) override;
  // Writes back what was written since the last successful flush and
  // pushes the size (waiting for it with `wait_for_size_update`).  A
  // LOST_LOCK failure first discards the unwritten data of every segment;
  // FILE_IS_FROZEN and FILE_IS_NOT_FROZEN pass on at once.
  void Flush(bool wait_for_size_update) override;
  // Every segment deletes its stripes' storage files (through the limiter).
  void DeleteFileData() override;
  // When the poll limiter allows: every segment asks the storage services
  // for its size.  Failures are logged and counted, never thrown.
  void PollFileSizeFromStorage() override;
  // The erasure-coding maintenance calls, forwarded to the coded segment
  // that starts at `segment_start_offset` (asked from the metadata service
  // when the file does not know it).  Without such a segment they do
  // nothing (ConvertEcEncryption returns 0), except GetRebuildState, which
  // throws; a segment that is not erasure coded refuses each.
  void CatchUpAll() override;
  void CatchUp(int64_t segment_start_offset, const std::vector<int32_t>& stripes) override;
  void GetRebuildState(int64_t segment_start_offset, jni::EcRebuildState* state) override;
  void RebuildObject(int64_t segment_start_offset, int64_t object_number,
                     const std::vector<int32_t>& stripes) override;
  void RebuildStripes(int64_t segment_start_offset, const std::vector<int32_t>& stripes) override;
  int ConvertEcEncryption(int64_t segment_start_offset) override;
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override;
  // The previous modification time; the updater takes the new one.
  int64_t SetModificationTime(int64_t mtime_ns) override;
  // The client attributes: "velmora.ec_state", "velmora.health",
  // "velmora.changed_objects" (and any name it begins),
  // "velmora.locks" (and any name it begins), "velmora.ec_catchup",
  // "velmora.ec_get_rebuild_state,<segment start offset>" and
  // "velmora.ec_check_consistency".  False, with `*value` emptied, for any
  // other name.  The maintenance actions report failures in the value
  // ("FAILED: ..."); other failures are thrown.
  bool GetClientXattr(const std::string& name, std::string* value) override;
  // Per stripe slot of the file (GetNumberOfStripes), `file_versions` are
  // the versions since which objects count as changed and `base_versions`
  // receive the highest versions found; bit i of `changed_bitmap` (byte
  // i / 8, bit i % 8) is set for each changed object i.  Returns the number
  // of objects of the file.  VelmoraException "Not supported" for a mixed
  // layout; "Invalid ..." when the arrays or the bitmap are too small for
  // the file.
  int GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count,
                        uint8_t* changed_bitmap, int64_t bitmap_bytes) override;
  // The first segment's object size; PosixErrorException EOPNOTSUPP for a
  // mixed layout.
  int64_t GetObjectSize() override;
  // Every segment validates its size (a coded segment fails unless all its
  // stripes are healthy); then the size is pushed and returned.
  int64_t ValidateFileSize() override;
  // The NG detector forgets the streams of a closed handle.
  void ForgetStreamsOf(uint64_t stream_owner_id) override;
  // Every segment freezes, in order.
  void Freeze() override;
  // An open whose file size is `record`, which the caller kept.
  void OpenWithFileSizeRecord(int32_t flags, const pbrpc::openResponse& open_response,
                              const FileSizeRecord& record,
                              const std::shared_ptr<OpenFileInfo>& open_file_info) override;
  // The storage stub of stripe 0 of the first segment: where the file's
  // advisory locks are held.
  osd::StorageService* GetLockingOsdClient() override;
  FileSizeRecord GetFileSizeRecord() override;
  // Adopts descriptor, capability, policy and layout of an open response;
  // only on a fresh object (fatal otherwise).
  void Reconfigure(const pbrpc::openResponse& open_response) override;
  // Adopts a newer layout now if the segments lock can be had within 5 s
  // without blocking I/O; true when the file has the layout afterwards.
  bool TryReconfigure(const pbrpc::FileLayout& layout) override;
  // Adopts a newer layout on the file's task group, unless the file closes.
  void Reconfigure(const pbrpc::FileLayout& layout) override;
  // At close: stops the background tasks (no new ones are queued until the
  // next open), drops every segment's cached data and wipes the keys.
  void DropCachesAndKeys() override;
  // Refreshes the erasure-coding state of the coded segments; the next
  // lookup of an absent segment asks the metadata service.
  void UpdateEcState() override;
  // After an advisory lock was granted: flush, drop cached data so that
  // reads see other clients' writes, refresh the EC state.  Failures are
  // logged, not thrown.
  void PostLockHandler() override;
  // VelmoraException "Not supported" for a mixed layout or a first segment
  // without length.
  int GetNumberOfStripes() override;
  bool IsErasureCoded() override { return has_ec_segments_.load(); }
  void ClearCacheOpenFlag() override;
  const std::string& GetGlobalFileId() override { return global_file_id_; }
  bool HadInconsistentSegmentSize() override;
  bool IsExternalFile() override { return false; }
  // Never called on a bare plain file (the snapshotted file handles both):
  // fatal.
  void Merge(const Range& range, int64_t expected_truncate_epoch) override;
  void Truncate(int64_t new_size, bool clear_special_capabilities) override;
  using FileIO::Truncate;

  // Segments report here (FileSizeSinkWithSource): data was written, and a
  // segment's new size record in file offsets.
  bool NotifyFileSizeChanged() override { return MarkModifiedNow(); }
  void HandleNewFileSizeRecord(int64_t segment_start_offset, const FileSizeRecord& record) override;
  void HandleNewCodingStripeFileSizeRecord(int64_t, const FileSizeRecord&) override {}
  // Forwards to the size updater.
  virtual bool MarkModifiedNow();
  // Takes `record` as the file's record when it is newer, and tells the
  // detector the new size.
  virtual void AbsorbFileSizeRecord(const FileSizeRecord& record);

  // The data path's prefetch entries.
  // The classic detector's prefetch of `range`, piece by piece through the
  // segments: the bytes whose prefetch started (0 after a failure, which is
  // logged).  The detector hears once, when every piece completed, that the
  // range was prefetched.  `from_detector` tells that the detector called it
  // with its mutex held: the report then does not take that mutex again.
  int64_t StartPrefetchObject(const Range& range, bool from_detector = false);
  // The NG detector's prefetch operation over the segments; failures are
  // logged, or marked in the operation, never thrown.
  void StartPrefetch(PrefetchOperation::Range operation);
  // The lost-lock policy, before any data is touched: returns at once while
  // no lock was lost.  When locks were lost: VelmoraException "Lost lock
  // for file <id>" (LOST_LOCK_IO_ERROR); blocks, checking once a second,
  // until the locks are no longer lost or the operation is cancelled (then
  // PosixErrorException EINTR "Operation interrupted <id>")
  // (LOST_LOCK_BLOCK_IO); SIGTERM to the calling application, then the
  // "Lost lock" failure (LOST_LOCK_KILL_APPLICATION).
  void EnforceLostLockPolicy();
  // The owner text of a lock's global owner id: "lock: {client: C, owner:
  // O, pid: P}" from "C/P:O" ("NA" for a missing pid); an id without ':' is
  // returned unchanged.
  static std::string FormatLockOwner(const std::string& owner_id);
  // Whether the calling thread runs StartPrefetchObject for the classic
  // detector's prefetch callback (with the detector's mutex held).
  static bool InDetectorPrefetch();

  // The segment holding `offset` and the next one, fetched from (or with
  // allocate_segment created at) the metadata service when the file has
  // none there.  Lock-free while the segment is known.  RPC failures pass
  // on.  The pointers stay valid for the object's life.
  // Inline while the segment is known: every read and write asks.
  SegmentLookup GetAndFetchSegment(int64_t offset, SegmentFetch fetch) {
    const SegmentLookup found = segments_.Find(offset);
    if (found.segment != nullptr && !(fetch.allocate_segment && fetch.cache_absent_segments))
      return found;
    return GetAndFetchAbsentSegment(offset, fetch);
  }
  // The same from the segments the file holds now.
  SegmentLookup FindSegment(int64_t offset) const { return segments_.Find(offset); }
  // The range to lock for I/O of [offset, offset + length): widened to the
  // blocks of the segments at both ends (allocating them).
  Range GetLockRange(int64_t offset, int64_t length);
  // Whether a held advisory lock cuts the first or the last block of
  // `range`, each tested with its own segment's block size.
  bool CheckIfFirstOrLastSegmentBlockPartiallyLocked(const Range& range);
  // The storage stub of a segment's stripe; the segment must exist (fatal).
  osd::StorageService* GetLockingOsdClient(size_t segment_index, int32_t stripe_index);
  // The size and truncate epoch the metadata service holds, as coded
  // segments need them.  RPC failures pass on.
  void GetFileSizeAndTruncateEpoch(pbrpc::OSDWriteResponse* file_size);
  // Marks every segment as just created (a file with one segment).
  void SetFileHasJustBeenCreated();
  // Whether a stat call may poll the size from the storage services now.
  bool ShouldPollFileSize() { return poll_limiter_.ShouldPoll(); }

  // State, for the data path and tests.
  int64_t layout_version() const { return layout_version_.load(); }
  int64_t layout_received_ms() const { return layout_received_ms_.load(); }
  bool mixed_file_layout() const { return mixed_file_layout_.load(); }
  int32_t lost_lock_behavior() const { return lost_lock_behavior_.load(); }
  int32_t implicit_locking_mode() const { return implicit_locking_mode_.load(); }
  int32_t fsync_behavior() const { return fsync_behavior_.load(); }
  bool prefetch_disabled() const { return prefetch_disabled_.load(); }
  int32_t ec_version() const { return ec_version_.load(); }
  int64_t ctime_at_open_s() const { return ctime_at_open_s_.load(); }
  bool writable();
  size_t segment_count();
  bool written_since_flush() const { return written_since_flush_.load(); }
  bool all_writes_synced() const { return all_writes_synced_.load(); }
  int64_t modification_time_ns() const { return modification_time_ns_.load(); }
  // The last write-sync classification: 0 undecided, 1 non-sync, 2 sync.
  int32_t write_sync_pattern() const { return write_sync_pattern_.load(); }
  // The detector in use: exactly one of the two is set.
  PatternDetector* pattern_detector() const { return pattern_detector_.get(); }
  const std::shared_ptr<PatternDetectorNg>& pattern_detector_ng() const {
    return pattern_detector_ng_;
  }
  CacheConfiguration* cache_configuration() const { return cache_configuration_.get(); }
  FileKeyManager* key_manager() const { return key_manager_.get(); }

 protected:
  // The open proper, with the segments lock held exclusively.
  void OpenLocked(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
                  bool size_known, const std::shared_ptr<OpenFileInfo>& open_file_info)
      REQUIRES(segments_mutex_);

 private:
  struct AllocatedBytes;
  struct SegmentPlan;

  // GetAndFetchSegment for an offset that had no segment at the first look.
  SegmentLookup GetAndFetchAbsentSegment(int64_t offset, SegmentFetch fetch);
  // Turns `layout` into segments: keeps those that match, builds the others.
  void ReconfigureSegments(const pbrpc::FileLayout& layout) REQUIRES(segments_mutex_);
  // Checks every layout segment that needs building, and where each goes.
  std::vector<SegmentPlan> PlanSegments(const pbrpc::FileLayout& layout) REQUIRES(segments_mutex_);
  void SetUpDetector(const pbrpc::FileLayout& layout) REQUIRES(segments_mutex_);
  std::unique_ptr<FileSegment> BuildSegment(const SegmentPlan& plan) REQUIRES(segments_mutex_);
  std::unique_ptr<BaseSegment> BuildInnerSegment(const SegmentPlan& plan, BaseFileFactory& factory)
      REQUIRES(segments_mutex_);
  // Fetches the layout at the metadata service (creating the segment at
  // `offset` when asked) and adopts it.
  SegmentLookup FetchSegment(int64_t offset, SegmentFetch fetch) REQUIRES(segments_mutex_);

  // Open's steps.
  void HookUpDetector(int32_t flags, const pbrpc::openResponse& open_response,
                      const std::shared_ptr<OpenFileInfo>& open_file_info)
      REQUIRES(segments_mutex_);
  void ApplyFileNameRules(const pbrpc::openResponse& open_response) REQUIRES(segments_mutex_);
  void InitializeFileSize(int32_t flags, const pbrpc::openResponse& open_response,
                          bool may_retry_open, bool writable) REQUIRES(segments_mutex_);
  // The record of the segment that holds the end of the file: the last one
  // whose start lies below the size its record gives, else the first.
  FileSizeRecord EndOfFileRecord() REQUIRES_SHARED(segments_mutex_);
  // What the file's data covers for the size check of an open: `computed`,
  // raised for an overlay to its read-through limit in the reported epoch
  // (the underlays hold what its own stripes lack below it).
  static FileSizeRecord CoveredFileSizeRecord(const pbrpc::openResponse& open_response, FileSizeRecord computed);
  // The file size under truncate epoch `truncate_epoch`, from each
  // segment's own start; `stale` marks the segments of other epochs.
  void FindEofSegment(int64_t truncate_epoch, int64_t* file_size, std::vector<bool>* stale)
      REQUIRES_SHARED(segments_mutex_);
  // Prefetches the last MiB of a file of `file_size` bytes (background).
  void PrefetchEndOfFile(int64_t file_size);
  // The prefetch of the file's start that an open may ask for.
  void PreopenPrefetch(std::function<void()> prefetch_done);

  // Marks, for its scope, that the calling thread holds `file`'s I/O lock
  // shared, so that the classic detector's prefetch callback, which runs on
  // this thread under the detector's mutex, does not take it again.
  class SharedIoLockMark {
   public:
    explicit SharedIoLockMark(const PlainFile* file);
    ~SharedIoLockMark();
    SharedIoLockMark(const SharedIoLockMark&) = delete;
    SharedIoLockMark& operator=(const SharedIoLockMark&) = delete;

   private:
    const PlainFile* const previous_;
  };
  bool IoLockHeldSharedByThisThread() const;

  // The data path's helpers (plain_file_io.cc).
  // One piece of a range: the bytes from an offset up to the end of its
  // segment, or of the hole it lies in, or of the range.
  struct FilePiece {
    // Null in a hole.
    FileSegment* segment;
    Range range;
  };
  FilePiece PieceAt(int64_t offset, int64_t range_end, SegmentFetch fetch);
  // What a piece's read result counts: a short read that stops before the
  // end of the file counts up to that end (the bytes between are zeros).
  int64_t CountedPieceBytes(int64_t result, const Range& piece) const;
  // Direct I/O as the policy decides for a caller's request.
  bool EffectiveDirectIo(bool requested) const;
  // Refuses a write that would extend a file its capability may not extend.
  void CheckQuota(const Range& range);
  // Whether an advisory lock cuts the first or the last block of `range`.
  bool WriteHitsPartiallyLockedBlock(const Range& range);
  // Moves the file between the write-sync gauges when its classification
  // changed, and the cache's sync-writes switch with it.
  void UpdateWriteSyncGauges();
  // The detector's write-sync classification: 0 undecided, 1 non-sync, 2
  // sync.
  int32_t ClassifyWriteSync();
  // The gauge that counts files of a write-sync classification.
  static GaugeMetric& WriteSyncGauge(int32_t classification);
  // LOST_LOCK_KILL_APPLICATION: signals the calling application.
  void KillApplicationForLostLock();
  // Flush's failure handling (plain_file_sync.cc).
  void DiscardCachedDataOfEverySegment();
  void FlushFileSizeAfterFailure(bool wait_for_size_update);

  // The attribute values (plain_file_xattrs.cc).
  std::string EcStateText();
  std::string HealthText();
  std::string ChangedObjectsText();
  std::string LocksText();
  std::string RebuildStateText(const std::string& name);
  std::string ConsistencyCheckText();
  // The segments in waves whose members share no byte of the changed
  // objects' bitmap, in segment order.
  std::vector<std::vector<FileSegment*>> SegmentWavesWithoutSharedBitmapBytes()
      REQUIRES_SHARED(segments_mutex_);
  // The number of objects of the file: (size - 1) / object size + 1, at
  // least 1.  VelmoraException without an object size, or beyond an int.
  int64_t ObjectCount();

  // The segment that starts the erasure-coding maintenance calls name:
  // the one holding `segment_start_offset`, asked from the metadata
  // service when unknown; null without one.
  FileSegment* MaintenanceSegment(int64_t segment_start_offset);

  // Size records and allocated bytes.
  // A segment's own record, from its size listener.
  void AbsorbSegmentRecord(const FileSegment& segment, const FileSizeRecord& segment_record);
  // Makes the (empty) entry of a new segment.
  void AddSegmentAllocatedBytes(int64_t segment_start_offset) EXCLUDES(allocated_bytes_mutex_);
  void AbsorbSegmentAllocatedBytes(int64_t segment_start_offset, const FileSizeRecord& record)
      REQUIRES(allocated_bytes_mutex_);
  void MaybeUpdateFileSizeWithAllocatedBytes(FileSizeRecord* file_size)
      REQUIRES_SHARED(allocated_bytes_mutex_);

  pbrpc::MRCService* const mrc_service_client_;
  OsdClientFactory* const osd_client_factory_;
  CredentialsHolder* const credentials_;
  FileSizeUpdater* const file_size_updater_;
  AdvisoryLockManager* const lock_manager_;
  DeleteFileLimiter* const delete_limiter_;
  std::string global_file_id_;
  const std::unique_ptr<pbrpc::FileStorageDescriptor> file_storage_descriptor_;
  std::atomic<int32_t> lost_lock_behavior_{2};
  const FileSizeValidationMode size_validation_mode_;
  // Declared before the segments, which point into them, so that they
  // outlive the segments.
  std::unique_ptr<CacheConfiguration> cache_configuration_;
  std::unique_ptr<FileKeyManager> key_manager_;
  ReaderWriterMutex io_mutex_;
  std::unique_ptr<PatternDetector> pattern_detector_;
  std::shared_ptr<PatternDetectorNg> pattern_detector_ng_;
  FileSizePollLimiter poll_limiter_;
  Mutex close_mutex_ ACQUIRED_AFTER(segments_mutex_);
  const std::unique_ptr<TaskGroup> task_group_;
  bool closing_ GUARDED_BY(close_mutex_) = false;
  std::atomic<bool> all_writes_synced_{true};
  std::atomic<bool> written_since_flush_{false};
  std::atomic<int32_t> implicit_locking_mode_{0};
  std::atomic<int32_t> fsync_behavior_{2};
  std::atomic<bool> prefetch_disabled_{false};
  ReaderWriterMutex segments_mutex_ ACQUIRED_AFTER(io_mutex_);
  // Changed under segments_mutex_ held exclusively; read under it, except
  // Find, which needs no lock.
  SegmentTable segments_;
  // Steady coarse ms of the last layout turned into segments; 0: never.
  std::atomic<int64_t> layout_received_ms_{0};
  // System time (ns) of the last change of the data.
  std::atomic<int64_t> modification_time_ns_{0};
  Mutex file_size_mutex_ ACQUIRED_AFTER(segments_mutex_);
  bool writable_ GUARDED_BY(file_size_mutex_) = false;
  bool had_inconsistent_segment_size_ GUARDED_BY(file_size_mutex_) = false;
  const std::unique_ptr<FileSizeRecord> file_size_record_ PT_GUARDED_BY(file_size_mutex_);
  ReaderWriterMutex allocated_bytes_mutex_ ACQUIRED_AFTER(segments_mutex_);
  const std::unique_ptr<AllocatedBytes> file_allocated_bytes_ PT_GUARDED_BY(allocated_bytes_mutex_);
  // 0 undecided, 1 non-sync, 2 sync: which write-pattern gauge counts the
  // file.  Changed under file_size_mutex_, read without it.
  std::atomic<int32_t> write_sync_pattern_{0};
  // The logical size of `file_size_record_`, for the data path, which reads
  // it on every short piece.
  std::atomic<int64_t> logical_file_size_{0};
  std::atomic<int64_t> layout_version_{0};
  std::atomic<bool> has_ec_segments_{false};
  std::atomic<int32_t> ec_version_{0};
  std::atomic<bool> mixed_file_layout_{false};
  const bool direct_io_requested_;
  const bool no_data_access_;
  const PagecacheStoreCallback pagecache_store_cb_;
  std::atomic<int64_t> ctime_at_open_s_{0};
  // Reconfigure with an open response ran.
  bool configured_ = false;
};

}  // namespace velmora
