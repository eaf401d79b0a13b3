#pragma once

// The storage service (interface 30004) of the test cluster: storage devices,
// each on its own RpcServer (its own loopback endpoint), over stores of
// storage files that the devices of one replica set share, so that data
// written through one replica reads back through another.
//
// What a device answers: read 1, write 2, truncate 3, deleteFile 4,
// getFileSize 5, setLock 6, checkLock 7, unlock 8, syncFile 10,
// getEcState 12, commitEcState 13, notifyClose 14, inconsistentRead 15,
// getObjectVersions 16, resetFileForEcRebuild 18, updateEcObjectCommitId 19
// and freezeFile 20,
// over this state:
//   - per block: its bytes in pooled buffers (full blocks written in one
//     piece stay views of the request's own buffer: no copy), its stored
//     length, the CRC made at write time by the envelope's CRC method over
//     the block padded with zeros, its version, and padding and deallocated
//     marks;
//   - per object: version and erasure-coding commit id;
//   - per file: size, truncate epoch, allocated bytes, device class, frozen
//     mark, and the newest replica-set version seen;
//   - per storage file name, apart from its data (a file need not exist to
//     be locked): its lock table (storage_lock_table.h), in the cluster's
//     global time (GetGlobalTimeMs, or the device's SetNowMs).
// Reads answer whole blocks from the aligned offset up to the end of file
// (padding and deallocated blocks as zeros), the data sent from the stored
// views.  A format that stores block lengths (V3) keeps and sends every
// block whole, as written (an encrypted block is one cipher unit), with the
// valid length of the last one in its entry's block_length.  Envelope checks: CAPABILITY_INVALID for an expired capability or
// a device outside `allowed_device_id`, REPLICA_SET_OUTDATED for an older
// replica-set version, FILE_IS_FROZEN for changes to a frozen file.
//
// Locks: setLock answers every lock of the file (all owners) with the
// timeout now + lock_validity_ms; a request without locks lists them and
// changes nothing; a conflict is ERRNO with EAGAIN (or, with the device's
// lock_conflict_without_error, a success without the caller's lock), a
// renewal of a lock that lapsed LOST_LOCK.  Leases (namespace EC_LEASE) are
// exclusive whatever their `exclusive` field says: one owner per file.  A
// lease request with wait_for_lock that conflicts is answered later: when
// the locks in its way are released or lapse (re-examined after every lock
// operation on the file and whenever a device's time is set), or, without
// its lock, when its owner unlocks the file meanwhile; an advisory lock is
// refused at once, wait or not (its client asks again).  checkLock answers
// the conflicting lock or the probe itself.  unlock answers the owner's
// remaining locks.
//
// Erasure-coding state: every file keeps its commit id, dirty and
// ungracefully-closed marks, regenerate-truncate-zero flag and, through its
// objects, one object commit id per object; getFileSize answers it as
// ec_state (for any file: a service that knows the state sends it), and with
// a set_lock_request it takes the lock in the same call and answers both;
// getEcState answers it too (object commit ids only when asked for), with
// the frozen mark.  Writes with erasure-coding options and object commit id
// updates mark the file dirty; a lease of a dirty file that lapses or is
// taken over (TakeOverLease) marks it ungracefully closed, while an unlock
// leaves it as it is.  commitEcState needs the caller's lease
// (LOCK_EXPECTED otherwise), refuses with COMMIT_ID_MISMATCH unless every
// object's commit id is the expected one (objects beyond the list expect 0),
// and with FILE_IS_FROZEN on a frozen file unless it is a repair; it sets the
// commit id, clears dirty (and ungracefully closed with
// all_objects_restored) and answers the size.  With the store's
// SetEcLeaseRequired, the other erasure-coding changes (writes and truncates
// with erasure-coding options, updateEcObjectCommitId,
// resetFileForEcRebuild) need the lease as well.  A truncate applies a newer
// truncate epoch, or with truncate_ec_options.repair_overwrite the file's
// current one too (a catch-up shortens a stripe so); with erasure-coding
// options it drops the objects past the new end with their commit ids, and
// a repair gives the new last object the truncate's commit id.  resetFileForEcRebuild
// empties the file at the request's epoch, commit id 0 and no marks
// (ENTITY_NOT_FOUND for a file that does not exist).
//
// Tests shape the answers with per-device settings (a lagging or dead
// replica) and StorageFaults (per procedure, object or n-th call: errors,
// broken payloads, delayed or held answers), and assert on every request,
// recorded per device with its data.
//
// Thread safety: every public method may be called from any thread.  A
// device serves each connection on one of its server's connection threads,
// several connections at the same time.  A store's mutex guards its files
// (stored blocks are replaced, never changed in place, so an answer being
// sent keeps the bytes it took); a device's mutex guards its settings,
// faults and records; a device never holds its own mutex while it takes the
// store's.  This header includes generated messages: include it only from
// tests and programs that speak the storage service.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_view.h"
#include "tests/cluster/arriving_request_parser.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/storage_lock_table.h"
#include "tests/cluster/stored_blocks.h"
#include "threads/mutex.h"

namespace velmora {
class BufferPool;
}  // namespace velmora

namespace velmora::testcluster {

class ResolverService;

// The service's ids.
struct StorageProc {
  static constexpr uint32_t kInterfaceId = 30004;
  static constexpr uint32_t kRead = 1;
  static constexpr uint32_t kWrite = 2;
  static constexpr uint32_t kTruncate = 3;
  static constexpr uint32_t kDeleteFile = 4;
  static constexpr uint32_t kGetFileSize = 5;
  static constexpr uint32_t kSetLock = 6;
  static constexpr uint32_t kCheckLock = 7;
  static constexpr uint32_t kUnlock = 8;
  static constexpr uint32_t kSyncFile = 10;
  static constexpr uint32_t kGetEcState = 12;
  static constexpr uint32_t kCommitEcState = 13;
  static constexpr uint32_t kNotifyClose = 14;
  static constexpr uint32_t kInconsistentRead = 15;
  static constexpr uint32_t kGetObjectVersions = 16;
  static constexpr uint32_t kResetFileForEcRebuild = 18;
  static constexpr uint32_t kUpdateEcObjectCommitId = 19;
  static constexpr uint32_t kFreezeFile = 20;
};

// The resolver's name of a device: "storage_device:" and the id in decimal.
std::string StorageDeviceTarget(int64_t device_id);

// The CRC of a block as the service stores it: `length` bytes of `data`,
// then `zero_padding` zero bytes, by CRC method 1 (CRC-32 as zlib computes
// it) or 3 (CRC-32C); 0 for any other method (2: none).
uint32_t StorageBlockCrc(int32_t crc_method, const char* data, int64_t length, int64_t zero_padding);

struct StoredObject {
  StoredBlocks blocks;
  int64_t version = 0;
  int64_t commit_id = 0;
  // Its blocks that are not deallocated, as last counted into the file's
  // total (StoredFile::Recount).
  int64_t counted_blocks = 0;
};

struct StoredFile {
  // The format the file was first written with.
  int32_t block_size = 0;
  int64_t object_size = 0;
  int32_t crc_method = 2;
  int32_t persistent_format = 1;
  std::map<int64_t, StoredObject> objects;
  int64_t size = 0;
  int64_t truncate_epoch = 0;
  int32_t device_class = 1;
  bool frozen = false;
  int64_t ec_commit_id = 0;
  // The rest of the file's erasure-coding state (its object commit ids are
  // those of its objects).
  bool ec_dirty = false;
  bool ec_ungracefully_closed = false;
  // Absent: the service sends no value (which means "regenerated").
  std::optional<bool> ec_regenerate_truncate_zero;
  int64_t replica_set_version = 0;
  // Raised by every change; object versions take its next value.
  int64_t last_version = 0;

  // The blocks of all objects that are not deallocated.  Every write answers
  // with the file's allocated size: a count over all its blocks per write
  // made a long stream slower the longer it grew, so the total is kept, and
  // whatever changes blocks recounts what it changed.
  int64_t allocated_blocks = 0;

  int64_t AllocatedBytes() const { return allocated_blocks * block_size; }
  // Recounts the blocks of object `number` (which may no longer exist) into
  // the total, or those of every object.
  void Recount(int64_t number);
  void RecountAll();
  // The state as getFileSize answers it: object commit ids in object order,
  // up to the last object that carries one (0 for objects between).
  osd::EcState AnsweredEcState() const;
};

// A lock request that waits for its lock (wait_for_lock), kept by the store
// until it can be answered.
struct WaitingLockRequest {
  uint32_t proc_id = 0;
  osd::StorageServiceRequest request;
  // Of the device that took it: the validity and size offsets of its answer.
  int64_t lock_validity_ms = 0;
  int64_t size_offset = 0;
  int64_t truncate_epoch_offset = 0;
  // Held open until the answer is known.
  std::shared_ptr<HeldCall> answer;
};

// The storage files of one replica set, shared by its devices.
class StorageStore {
 public:
  // Blocks rewritten in part are copied into buffers of `pool` (not owned;
  // null: standalone heap buffers); it must outlive the store.
  explicit StorageStore(BufferPool* pool = nullptr);
  ~StorageStore();
  StorageStore(const StorageStore&) = delete;
  StorageStore& operator=(const StorageStore&) = delete;

  BufferPool* pool() const { return pool_; }
  Mutex* mutex() const { return &mutex_; }
  // The file, made empty on first use (with the caller holding mutex()).
  StoredFile* FindOrCreate(const std::string& storage_file_id) REQUIRES(mutex_);
  StoredFile* Find(const std::string& storage_file_id) REQUIRES(mutex_);
  // Drops the file and its data (counted as released, below).
  void Erase(const std::string& storage_file_id) REQUIRES(mutex_);

  // Memory of dropped data.  The heap keeps what a deleted or truncated file
  // held for its next allocations, so a store that took gigabytes kept them
  // after the files were gone: once `threshold` bytes of block data have
  // been dropped (deletes, truncates) since the last time, the next
  // GiveBackReleasedMemory, which a device calls after each answer without
  // the mutex, runs `release` (by default malloc_trim: the heap's free pages
  // go back to the system).
  void CountReleased(int64_t bytes) { released_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  void GiveBackReleasedMemory();
  static constexpr int64_t kDefaultReleaseThreshold = int64_t{16} << 20;
  // For tests: what runs, and from how many dropped bytes on.  Set before
  // the devices serve.
  void SetMemoryRelease(std::function<void()> release, int64_t threshold);
  // `size` zero bytes, shared by the answers.
  BufferView Zeros(int64_t size) REQUIRES(mutex_);

  // Test set-up and inspection; each takes the mutex.
  bool Exists(const std::string& storage_file_id) const;
  // The storage files whose names begin with `prefix` (a volume's uuid and
  // ":" names that volume's files), in name order.
  std::vector<std::string> FileIdsWithPrefix(const std::string& prefix) const;
  // The numbers of the data objects the file still holds, ascending (none
  // for a file the store does not have).
  std::vector<int64_t> ObjectNumbers(const std::string& storage_file_id) const;
  // The file's state without its blocks (nullopt: no such file).
  std::optional<StoredFile> Describe(const std::string& storage_file_id) const;
  // The file's bytes [offset, offset + length) as a reader sees them (zeros
  // for holes, nothing past the end of file).
  std::string ReadBytes(const std::string& storage_file_id, int64_t offset, int64_t length) const;
  void SetFrozen(const std::string& storage_file_id, bool frozen);
  void SetReplicaSetVersion(const std::string& storage_file_id, int64_t version);
  void SetDeviceClass(const std::string& storage_file_id, int32_t device_class);
  // Leaves the file at `size` with `truncate_epoch`, its objects untouched
  // (a stripe file that missed a truncate or an extending write).
  void SetSizeAndTruncateEpoch(const std::string& storage_file_id, int64_t size, int64_t truncate_epoch);
  void SetObjectCommitId(const std::string& storage_file_id, int64_t object_number, int64_t commit_id);
  // Replaces the stored bytes of block `block_number` of object
  // `object_number` by `bytes` (its length stays as stored when `bytes`
  // has the block's length, else becomes bytes.size()), with its CRC made
  // again: a silent corruption that only a comparison with the code finds.
  // The block must exist.
  void ReplaceBlock(const std::string& storage_file_id, int64_t object_number, int32_t block_number,
                    const std::string& bytes);
  // Forgets the block: reads report it as a padding block (never written).
  void RemoveBlock(const std::string& storage_file_id, int64_t object_number, int32_t block_number);
  // Sets the file's erasure-coding state as `state` gives it: the commit id,
  // the marks, the regenerate flag (when present) and one object commit id
  // per object (objects beyond the list keep none).
  void SetEcState(const std::string& storage_file_id, const osd::EcState& state);
  // Erasure-coding changes other than commits are refused with LOCK_EXPECTED
  // unless their lock_owner_id holds the file's lease (off by default: the
  // cache tests write erasure-coded objects without one).
  void SetEcLeaseRequired(bool required);
  bool ec_lease_required() const REQUIRES(mutex_) { return ec_lease_required_; }

  // The lock table of a storage file, made empty on first use.
  StorageLockTable* LockTable(const std::string& storage_file_id) REQUIRES(mutex_);
  // Holds `lock` on the file until `expires_ms` (global ms), past every rule:
  // another client's lock, or a lease.
  void AddLock(const std::string& storage_file_id, const osd::Lock& lock, int64_t expires_ms);
  // Another owner takes the file's lease over: the leases of other owners
  // end (a dirty file is then ungracefully closed) and `lease` is held
  // until `expires_ms`.
  void TakeOverLease(const std::string& storage_file_id, const osd::Lock& lease, int64_t expires_ms);
  // Drops the file's lapsed locks (with the caller holding mutex()).
  void ExpireLeases(const std::string& storage_file_id, int64_t now_ms) REQUIRES(mutex_);
  // The locks held on the file, with their timeouts, lapsed ones included
  // until an operation drops them.
  std::vector<HeldLock> HeldLocks(const std::string& storage_file_id) const;
  // The locks held on the file at `now_ms` (lapsed ones dropped first, and
  // the requests waiting for them answered).
  std::vector<osd::Lock> LocksAt(const std::string& storage_file_id, int64_t now_ms);
  // The owners of the lock requests waiting on the file, in arrival order.
  std::vector<std::string> WaitingLockOwners(const std::string& storage_file_id) const;

  // Waiting lock requests (with the caller holding mutex()).
  void AddWaitingLockRequest(const std::string& storage_file_id, WaitingLockRequest waiting) REQUIRES(mutex_);
  // Answers the requests waiting on the file that can be granted at
  // `now_ms`, in arrival order; the others keep waiting.
  void AnswerWaitingLockRequests(const std::string& storage_file_id, int64_t now_ms) REQUIRES(mutex_);
  // Answers, without their lock, the requests of `owner_id` waiting on the
  // file: the owner gave the file up.
  void WithdrawWaitingLockRequests(const std::string& storage_file_id, const std::string& owner_id) REQUIRES(mutex_);
  // Drops lapsed locks of every file with waiting requests and answers what
  // can be answered (a device's time moved).
  void ExpireLocks(int64_t now_ms);

 private:
  // A lease of the file ended without its owner's unlock (it lapsed or was
  // taken over): a dirty file is marked ungracefully closed.
  void LeaseEndedUngracefully(const std::string& storage_file_id) REQUIRES(mutex_);

  BufferPool* const pool_;
  std::atomic<int64_t> released_bytes_{0};
  std::function<void()> release_;
  int64_t release_threshold_ = kDefaultReleaseThreshold;
  mutable Mutex mutex_;
  std::map<std::string, StoredFile> files_ GUARDED_BY(mutex_);
  std::map<std::string, StorageLockTable> lock_tables_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<WaitingLockRequest>> waiting_locks_ GUARDED_BY(mutex_);
  BufferView zeros_ GUARDED_BY(mutex_);
  bool ec_lease_required_ GUARDED_BY(mutex_) = false;
};

// A fault of a device's answers.  It matches calls of `proc_id` (0: any)
// on `object_number` (none: any), skips the first `skip` matching calls and
// takes the next `count` (-1: every one until removed).
struct StorageFault {
  enum class Kind {
    // The error below, with its errno and text.
    kError,
    // Read payloads with one flipped byte in the first data block; with
    // `until_verify_crc` only reads that do not ask for verify_crc.
    kCorruptPayload,
    // One zero byte more than the entries describe (past `bytes_to_read`).
    kLongPayload,
    // The last data block cut short of what the entries describe.
    kShortPayload,
    kEntriesOutOfOrder,   // the first two entries swapped
    kEntryDuplicated,     // the first entry twice
  kFirstEntryRemoved,   // the first entry left out (its bytes stay)
    kEntryOutsideObject,  // an entry for the block after the object's last
    kV3WithoutBlockLength,
    kV3BlockLengthAboveBlockSize,
    // No file_size_update in the envelope.
    kNoFileSizeUpdate,
    // A truncate (or piggy-backed truncate) answered with an older epoch, or
    // with a smaller size than asked.
    kOlderTruncateEpoch,
    kSmallerTruncateSize,
    // getObjectVersions entries not above the minimum, or with negative
    // object numbers.
    kObjectVersionNotAboveMinimum,
    kNegativeObjectNumber,
    // The server core's faults for this answer.
    kSilent,
    kDelay,
    kCut,
    // The answer, or the refusal the call earned, waits until the test
    // calls the device server's ReleaseHeldResponses (a write-back held in
    // flight).
    kHold,
    // Read entries without the block_version they were asked for.
    kNoBlockVersions,
    // A setLock answer without lock_timeout_timestamp_ms.
    kNoLockTimeout,
    // A getFileSize answer without its set_lock_response (a service that
    // does not know combined lease requests).
    kNoSetLockResponse,
    // A getFileSize answer without ec_state.
    kNoEcState,
    // A lock answer whose lock list is empty: granted, but the caller's lock
    // is not among the locks.
    kWithoutLocks,
    // A lock answer that leaves out every lock of the owner `omitted_owner_id`
    // (a global owner id): that owner's locks are no longer held, and the
    // answer lists only those the service still holds.  Only the answer
    // changes: the device's table keeps them.
    kWithoutOwner,
    // The request is recorded but not served until the test calls the
    // device's ServeDeferredRequests: a request overtaken on its way by a
    // later one (sent on another connection).  Only for requests without
    // data.
    kDefer,
    // The built answer as `edit_answer` rewrites it: any field given a value
    // that a client must refuse (a range, a count, an id).
    kEditAnswer,
  };

  Kind kind = Kind::kError;
  uint32_t proc_id = 0;
  std::optional<int64_t> object_number;
  int32_t skip = 0;
  int32_t count = 1;
  ErrorReply error;
  bool until_verify_crc = false;
  std::chrono::milliseconds delay{0};
  std::string omitted_owner_id;
  std::function<void(osd::StorageServiceResponse&)> edit_answer;

  static StorageFault Error(int32_t error_type, std::string message = {}, int32_t posix_errno = 0);
};

// One request as a device received it.
struct RecordedStorageRequest {
  uint32_t proc_id = 0;
  osd::StorageServiceRequest request;
  uint64_t data_size = 0;
  uint64_t connection_id = 0;
  // The request's data, a view of the received record (no copy).
  BufferView data;
};

// Per-device settings that model a lagging or dead replica.
struct StorageDeviceSettings {
  // Added to the object versions this device reports (inconsistentRead,
  // getObjectVersions).
  int64_t object_version_offset = 0;
  // Added to the size in this device's file_size_update.
  int64_t size_offset = 0;
  // Answers nothing at all.
  bool dead = false;
  // The device id this device puts into its inconsistentRead answers (none:
  // its own), to model two answers from one device.
  std::optional<int64_t> reported_device_id;
  // Added to the truncate epoch in this device's file_size_update.
  int64_t truncate_epoch_offset = 0;
  // How long locks granted or renewed through this device stay valid.
  int64_t lock_validity_ms = 60'000;
  // A conflicting lock request that does not wait is answered as a success
  // whose locks are the holder's (without the caller's) instead of ERRNO
  // EAGAIN: both answers mean "in use".
  bool lock_conflict_without_error = false;
  // A write that deallocates blocks is refused with NOT_IMPLEMENTED (a
  // service without hole punching); other writes are served.
  bool deallocation_not_implemented = false;
};

// `piece_crcs`: the CRC-32C of a request's first data pieces of
// `piece_bytes`, computed while the data arrived (Request::data_piece_crcs).
struct StorageDataPieceCrcs {
  int64_t piece_bytes = 0;
  std::span<const uint32_t> piece_crcs;
};

class StorageDevice {
 public:
  // Registers the procedures on `server`; the server and the store must
  // outlive the device.  With `parser` (which must outlive the device and
  // is what the server's ServerOptions::message_arrived posts to), large
  // requests come parsed while their data arrived.
  StorageDevice(RpcServer* server, int64_t device_id, std::shared_ptr<StorageStore> store,
                ArrivingRequestParser* parser = nullptr);
  ~StorageDevice();
  StorageDevice(const StorageDevice&) = delete;
  StorageDevice& operator=(const StorageDevice&) = delete;

  int64_t device_id() const { return device_id_; }
  RpcServer* server() const { return server_; }
  const std::shared_ptr<StorageStore>& store() const { return store_; }

  void SetSettings(const StorageDeviceSettings& settings);
  void AddFault(StorageFault fault);
  void ClearFaults();
  // Capabilities expire against this time (ms of the cluster's global time);
  // none: the wall clock.  Locks lapse against it too; none: GetGlobalTimeMs.
  // Setting a time answers the waiting lock requests of the store whose
  // locks lapsed by then.
  void SetNowMs(std::optional<int64_t> now_ms);

  std::vector<RecordedStorageRequest> requests() const;
  void ClearRequests();
  // How many requests of `proc_id` were served (answered, refused or held
  // after serving): a request is recorded when it arrives, before it is
  // served.
  size_t ServedCount(uint32_t proc_id) const;
  // Serves the requests kept back by kDefer faults, in their order, as they
  // would be served now (lock times, settings and store of this moment; a
  // lock request may go on to wait); returns how many there were.
  size_t ServeDeferredRequests();
  // Keeps request records only while true (default); benchmarks turn it off.
  void SetRecording(bool on);

 private:
  class Answerer;

  Response Handle(uint32_t proc_id, const Request& request);
  // Serves a parsed request that took `fault` (if any); `answer` lives as
  // long as the call.  A lock request that has to wait answers through
  // `waiting_call` when one is given (a deferred request's).  The answer
  // is built in `room` (Request::TakeAnswerRoom).
  Response Serve(uint32_t proc_id, const osd::StorageServiceRequest& request, const BufferView& data,
                 const StorageDeviceSettings& settings, const std::optional<StorageFault>& fault, int64_t now_ms,
                 int64_t lock_now_ms, osd::StorageServiceResponse* answer,
                 std::shared_ptr<HeldCall> waiting_call = nullptr, StorageDataPieceCrcs data_crcs = {},
                 AnswerRoom room = {});
  // The fault this call takes, if any (counts the call).
  std::optional<StorageFault> TakeFault(uint32_t proc_id, const osd::StorageServiceRequest& request);

  RpcServer* const server_;
  const int64_t device_id_;
  const std::shared_ptr<StorageStore> store_;
  ArrivingRequestParser* const parser_;
  mutable Mutex mutex_;
  StorageDeviceSettings settings_ GUARDED_BY(mutex_);
  struct ArmedFault {
    StorageFault fault;
    int32_t seen = 0;
    int32_t taken = 0;
  };
  std::vector<ArmedFault> faults_ GUARDED_BY(mutex_);
  std::optional<int64_t> now_ms_ GUARDED_BY(mutex_);
  std::vector<RecordedStorageRequest> requests_ GUARDED_BY(mutex_);
  bool recording_ GUARDED_BY(mutex_) = true;
  struct DeferredRequest {
    uint32_t proc_id = 0;
    osd::StorageServiceRequest request;
    std::shared_ptr<HeldCall> call;
  };
  std::vector<DeferredRequest> deferred_ GUARDED_BY(mutex_);
  std::map<uint32_t, size_t> served_ GUARDED_BY(mutex_);
};

// Devices with their own servers over one shared store, known to a
// resolver as StorageDeviceTarget(id).
class StorageCluster {
 public:
  struct Options {
    std::vector<int64_t> device_ids = {1, 2, 3};
    // Each device listens on the next of these loopback addresses, round
    // robin (a free port each).
    std::vector<std::string> addresses = {"127.0.0.1"};
    // Where blocks and request records go (not owned; must outlive the
    // cluster).  Null: standalone heap buffers.
    BufferPool* pool = nullptr;
    // Every device speaks TLS so, and in negotiate mode the resolver answers
    // its endpoint with encrypt_traffic.  None: plain TCP.
    std::optional<TlsServerConfig> tls;
  };

  // With `resolver`, which must outlive the cluster, every device is entered
  // there.
  explicit StorageCluster(Options options, ResolverService* resolver = nullptr);
  ~StorageCluster();
  StorageCluster(const StorageCluster&) = delete;
  StorageCluster& operator=(const StorageCluster&) = delete;

  StorageDevice& device(int64_t device_id) const;
  const std::vector<std::unique_ptr<StorageDevice>>& devices() const { return devices_; }
  const Endpoint& endpoint(int64_t device_id) const;
  StorageStore& store() const { return *store_; }

  // Stops a device: its server closes, so connections to its endpoint are
  // refused (its name still resolves there); device(id) is fatal afterwards.
  // The port stays bound (not listening) while the cluster lives: no other
  // server of a test run in parallel listens there, and no client's own
  // connection takes it as its source port, either of which would answer
  // in the stopped device's name.
  void StopDevice(int64_t device_id);

 private:
  void ReservePort(const Endpoint& endpoint);

  std::shared_ptr<StorageStore> store_;
  // Shared by the devices; before the servers, whose connection threads
  // post to it, so that it goes after them.
  std::unique_ptr<ArrivingRequestParser> parser_;
  std::vector<std::unique_ptr<RpcServer>> servers_;
  std::vector<std::unique_ptr<StorageDevice>> devices_;
  // The bound sockets that keep the ports of stopped devices.
  std::vector<int> stopped_ports_;
};

}  // namespace velmora::testcluster
