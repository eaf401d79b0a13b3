/*
 * Serves a storage service's calls from memory: a device's handler takes its settings, clock and
 * first matching fault under its own mutex, then an Answerer checks the call, changes the store
 * and fills the answer under the store's mutex. Answers leave as a message plus buffer views,
 * which mostly point at stored blocks, and a fault may rewrite both before they are sent. The
 * devices of a cluster share one store, so files, lock tables and waiting lock requests are common
 * to them, while faults, settings and clocks belong to one device. Lapsed locks are dropped before
 * a call reads its file, because a lapsed lease may mark that file. A lease request that has to
 * wait leaves as an open call, finished by a later operation on the store.
 */
#include "tests/cluster/storage_service.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/crc.h"
#include "net/buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/registry_services.h"
#include "time/global_time.h"

namespace velmora::testcluster {

namespace {

// Methods StorageBlockCrc computes; for others it returns 0. Method 2, assumed when a request
// names none, also turns off the check of a write's data against its CRCs.
constexpr int32_t kCrcZlib = 1;
constexpr int32_t kCrcCastagnoli = 3;
// The format whose blocks are stored and sent whole, with the count of valid bytes kept beside
// them.
constexpr int32_t kPersistentFormatV3 = 3;
// Handle puts a block of this size on its stack at each call, even when the arena over it stays
// unused, so the threads that serve calls need a stack with room for it.
constexpr size_t kStorageArenaBlockBytes = 64 * 1024;
// Threads a device serves its connections on (each connection bound to one).
constexpr int kStorageConnectionThreads = 4;
// A large write's data is checksummed in pieces of this size while it
// arrives: blocks of this size find their CRC done when the last byte comes.
constexpr int64_t kStoragePieceCrcBytes = 4096;

// The clock for the expiry of capabilities when the test has set no time; locks go by the global
// time instead.
int64_t StorageWallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The callers write the whole buffer themselves before it is used: they copy bytes in, and fill
// what the copies leave open with zeros. A new caller has to do the same, since nothing here
// clears it.
BufferView NewStorageBuffer(BufferPool* pool, int64_t size) {
  return pool != nullptr ? pool->AllocateView(size) : AllocateStandalone(size);
}

// Whether the first block entry of a write carries a CRC, read from the
// request message's wire bytes without parsing the rest: whether a large
// write's data is worth checksumming while it arrives.  A writer that sends
// CRCs sends them for every block (a block without one, or with one where
// this said no, is checksummed when the write is served); the caches send
// none, and their blocks get a CRC when first read.  False for every other
// request and for bytes that do not parse.
bool FirstWriteEntryCarriesCrc(std::string_view message) {
  using google::protobuf::internal::WireFormatLite;
  // Reads the message where it lies, without a copy; its end is the outermost limit, inside which
  // the limits below nest.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(message.data()),
                                            static_cast<int>(message.size()));
  // Limits the stream to the first field `number` of the current message.
  const auto enter = [&in](int number) {
    // Passes over other fields until the wanted one comes. A tag of 0 ends the search: the current
    // limit is reached or the bytes are broken. The limits are not popped, since the stream is
    // given up when the function returns.
    while (true) {
      const uint32_t tag = in.ReadTag();
      if (tag == 0) return false;
      if (WireFormatLite::GetTagFieldNumber(tag) == number &&
          WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        // Compared as unsigned with what is left of the enclosing message before the cast to int:
        // a length that reaches past its parent, or past an int, ends the search rather than
        // setting a wrong limit.
        uint32_t length = 0;
        if (!in.ReadVarint32(&length) || length > static_cast<uint32_t>(in.BytesUntilLimit())) return false;
        in.PushLimit(static_cast<int>(length));
        return true;
      }
      if (!WireFormatLite::SkipField(&in, tag)) return false;
    }
  };
  // The second search runs inside the limit the first one set, so a field of the same number
  // elsewhere in the request is not taken for a block entry.
  if (!enter(osd::StorageServiceRequest::kWriteRequestFieldNumber) ||
      !enter(osd::WriteRequest::kBlockMetadataFieldNumber)) {
    return false;
  }
  // Looks through the first entry alone: the limit makes ReadTag return 0 at its end, so later
  // entries are not reached.
  while (true) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return false;
    if (WireFormatLite::GetTagFieldNumber(tag) == osd::BlockMetadata::kCrcFieldNumber) return true;
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

}  // namespace

// The block geometry of a request, checked.  Outside the anonymous namespace:
// StorageDevice::Answerer holds one, and the unity build compiles this file as
// an included one, where a member of an anonymous type is an error.
struct StorageGeometry {
  // Both sizes stay 0 until NeedGeometry has taken them from a request. The methods below divide
  // by them, so they must not be called before that; Serve tests block_size for this reason.
  int32_t block_size = 0;
  int64_t object_size = 0;
  // The same value GeometryOf takes when a request names no method.
  int32_t crc_method = 2;
  bool v3 = false;
  // Exact, since GeometryOf refuses a remainder: 131072 / 4096 gives 32 blocks, numbered 0 to 31.
  int64_t blocks_per_object() const { return object_size / block_size; }
  // The number of the block after the last, where an int32 has one.
  int32_t block_number_past_end() const {
    // With 32 blocks this is 32, the first number CheckEntry would refuse. An object of more
    // blocks than an int32 can count gives 2147483647 instead of a wrapped number.
    return static_cast<int32_t>(std::min<int64_t>(blocks_per_object(), std::numeric_limits<int32_t>::max()));
  }
  // Whether the object's bytes lie within the int64 range of file offsets
  // (a peer's object number times the object size must not overflow).
  bool HoldsObject(int64_t object_number) const {
    // Divides rather than multiplies, so the test itself cannot overflow. With objects of 1048576
    // bytes the quotient is 8796093022207, and numbers up to 8796093022206 pass: even the end of
    // that object still fits an int64.
    return object_number >= 0 && object_number < std::numeric_limits<int64_t>::max() / object_size;
  }
};

namespace {

// Checks the request's sizes before any code divides or multiplies by them; nullopt when a size is
// absent or the two do not fit each other.
std::optional<StorageGeometry> GeometryOf(const osd::StorageServiceRequest& request) {
  const auto& format = request.on_disk_format();
  if (!format.has_block_size_bytes() || !format.has_object_size_bytes()) return std::nullopt;
  StorageGeometry geometry;
  geometry.block_size = format.block_size_bytes();
  geometry.object_size = format.object_size_bytes();
  // The order matters: the remainder is taken once the block size is known to be positive. An
  // object size of 10000 with blocks of 4096 leaves 1808 and is refused.
  if (geometry.block_size <= 0 || geometry.object_size < geometry.block_size ||
      geometry.object_size % geometry.block_size != 0) {
    return std::nullopt;
  }
  geometry.crc_method = format.has_crc_method() ? format.crc_method() : 2;
  geometry.v3 = format.persistent_format() == kPersistentFormatV3;
  return geometry;
}

Response StorageArgumentError(const std::string& text) {
  return Response::Error(pbrpc::INVALID_ARGUMENTS, text);
}

// Appends `view` to `views`, merged into the last one where it continues it.
void AppendStorageView(BufferView view, std::vector<BufferView>* views) {
  // Keeps empty views out of the list. Blocks that adjoin in one buffer grow the last view, so 256
  // blocks of 4096 bytes from one write can leave as a single view of 1 MiB.
  if (view.size() == 0) return;
  if (!views->empty() && views->back().TryAppend(view)) return;
  views->push_back(std::move(view));
}

uint64_t StorageViewsSize(const std::vector<BufferView>& views) {
  uint64_t total = 0;
  for (const BufferView& view : views) total += static_cast<uint64_t>(view.size());
  return total;
}

// Cuts `views` down to their first `size` bytes.
void TrimStorageViews(uint64_t size, std::vector<BufferView>* views) {
  // Two views of 4096 bytes cut to 6000 become one of 4096 and one of 1904. A size of 0 empties
  // the list, and a size past the total keeps it as it is. No bytes are copied here, the shortened
  // view is made over the old one.
  std::vector<BufferView> kept;
  uint64_t left = size;
  for (BufferView& view : *views) {
    if (left == 0) break;
    const uint64_t take = std::min<uint64_t>(left, static_cast<uint64_t>(view.size()));
    kept.push_back(view.CreateView(Range(0, static_cast<int64_t>(take))));
    left -= take;
  }
  *views = std::move(kept);
}

// The size a device reports for `file` (null: none yet), with its offsets.
void FillStorageFileSizeUpdate(const StoredFile* file, int64_t size_offset, int64_t truncate_epoch_offset,
                               pbrpc::OSDWriteResponse* update) {
  // The offsets shift what is reported and leave the stored file alone: a size of 8192 with a size
  // offset of 10 is told as 8202. A file that does not exist counts as size 0 and epoch 0 before
  // the offsets.
  update->set_size_in_bytes((file != nullptr ? file->size : 0) + size_offset);
  update->set_truncate_epoch((file != nullptr ? file->truncate_epoch : 0) + truncate_epoch_offset);
  update->set_allocated_size_in_bytes(file != nullptr ? file->AllocatedBytes() : 0);
  update->set_device_class(static_cast<pbrpc::DeviceClass>(file != nullptr ? file->device_class : 1));
}

// getFileSize's own answer for `file` (null: none yet).
void FillGetFileSizeAnswer(const StoredFile* file, osd::GetFileSizeResponse* answer) {
  *answer->mutable_ec_state() = file != nullptr ? file->AnsweredEcState() : StoredFile().AnsweredEcState();
  // Set when true and otherwise left out of the answer, as GetEcState does.
  if (file != nullptr && file->frozen) answer->set_frozen(true);
}

// A granted lock request's answer: its timeout and every lock of the file.
void FillSetLockAnswer(const StorageLockTable& table, int64_t timeout_ms, osd::SetLockResponse* answer) {
  // Lists the locks of every owner on the file, the caller's new ones among them, so it must run
  // after the grant. The timeout is what sets a grant apart from the refusals that also list
  // locks: those leave it out.
  answer->set_lock_timeout_timestamp_ms(timeout_ms);
  for (const osd::Lock& lock : table.AllLocks()) *answer->add_locks() = lock;
}

// Leases wait for their locks; advisory locks are refused at once, wait or
// not (their clients ask again).
bool IsLeaseRequest(const osd::SetLockRequest& request) {
  // The size test is needed because all_of is true for an empty list. A request that mixes a lease
  // with an advisory lock is not a lease request, so it does not wait.
  return request.lock_size() > 0 &&
         std::all_of(request.lock().begin(), request.lock().end(),
                     [](const osd::Lock& lock) { return lock.lock_namespace() == osd::Lock::EC_LEASE; });
}

// The owner of a lock request (its first lock's).
std::string LockRequestOwner(const osd::SetLockRequest& request) {
  // A request without locks gives an empty text. Requests that wait have at least one lock, as
  // IsLeaseRequest demands it.
  return request.lock_size() > 0 ? request.lock(0).owner_id() : std::string();
}

// A procedure id of 0 in the fault matches any procedure, and an unset object number any object.
// With an object number set, calls that name no object do not match: a fault for object 3 with
// procedure 0 meets reads, writes, inconsistent reads and commit id updates of object 3, but no
// truncate.
bool StorageFaultMatches(const StorageFault& fault, uint32_t proc_id, const osd::StorageServiceRequest& request) {
  if (fault.proc_id != 0 && fault.proc_id != proc_id) return false;
  if (!fault.object_number) return true;
  if (request.has_read_request()) return request.read_request().object_number() == *fault.object_number;
  if (request.has_write_request()) return request.write_request().object_number() == *fault.object_number;
  if (request.has_inconsistent_read_request()) {
    return request.inconsistent_read_request().object_number() == *fault.object_number;
  }
  if (request.has_update_ec_object_commit_id_request()) {
    return request.update_ec_object_commit_id_request().object_number() == *fault.object_number;
  }
  return false;
}

}  // namespace

// The name a device is registered under with the resolver: device 7 becomes "storage_device:7".
std::string StorageDeviceTarget(int64_t device_id) {
  return "storage_device:" + std::to_string(device_id);
}

// The CRC over `length` bytes of data followed by `zero_padding` zeros, which need not exist in
// memory: 100 bytes in a block of 4096 take a padding of 3996. With length 0 the data may be null,
// which is how ZeroBlockCrc gets the CRC of a whole block of zeros. The casts expect both numbers
// to fit 32 bits, as parts of one block do.
uint32_t StorageBlockCrc(int32_t crc_method, const char* data, int64_t length, int64_t zero_padding) {
  switch (crc_method) {
    case kCrcZlib:
      return ComputeCrc32WithZeroPadding(data, static_cast<int32_t>(length),
                                         static_cast<uint32_t>(zero_padding));
    case kCrcCastagnoli:
      return ComputeCrc32cWithZeroPadding(data, static_cast<int32_t>(length),
                                          static_cast<int32_t>(zero_padding));
    default:
      return 0;
  }
}

namespace {

// A deallocated block keeps its entry, for its version, but holds no bytes and is not counted.
int64_t AllocatedBlocksOf(const StoredObject& object) {
  int64_t count = 0;
  for (const auto& [block_number, block] : object.blocks) {
    if (!block.deallocated) ++count;
  }
  return count;
}

}  // namespace

// Has to follow each change to an object's set of blocks. allocated_blocks is the sum of the
// objects' counted_blocks, so one object is corrected by its difference: counted as 10 and now
// holding 12, it adds 2 to the total, without a pass over the other objects.
void StoredFile::Recount(int64_t number) {
  const auto found = objects.find(number);
  if (found == objects.end()) {
    // Gone with its blocks, which the total may still hold.
    RecountAll();
    return;
  }
  const int64_t count = AllocatedBlocksOf(found->second);
  allocated_blocks += count - found->second.counted_blocks;
  found->second.counted_blocks = count;
}

// Needed after objects were erased: their counted_blocks went with them, so the difference Recount
// works with is no longer known. It also renews the count kept in each object, from which later
// Recounts start.
void StoredFile::RecountAll() {
  allocated_blocks = 0;
  for (auto& [number, object] : objects) {
    object.counted_blocks = AllocatedBlocksOf(object);
    allocated_blocks += object.counted_blocks;
  }
}

// Builds the list of commit ids without gaps, starting at object 0. With id 5 on object 0 and id 7
// on object 3 it reads 5, 0, 0, 7; objects after the last one with an id are left out.
osd::EcState StoredFile::AnsweredEcState() const {
  osd::EcState state;
  state.set_commit_id(ec_commit_id);
  state.set_dirty(ec_dirty);
  state.set_ungracefully_closed(ec_ungracefully_closed);
  if (ec_regenerate_truncate_zero.has_value()) state.set_regenerate_truncate_zero(*ec_regenerate_truncate_zero);
  // Stays -1 when no object has an id, and the list is then empty. The objects come in ascending
  // order, so the last assignment is the highest number.
  int64_t last = -1;
  for (const auto& [number, object] : objects) {
    if (object.commit_id != 0) last = number;
  }
  for (int64_t number = 0; number <= last; ++number) {
    const auto found = objects.find(number);
    state.add_object_commit_ids(found == objects.end() ? 0 : found->second.commit_id);
  }
  return state;
}

// A fault that Serve answers before the store is reached: the call it hits changes no file and no
// lock.
StorageFault StorageFault::Error(int32_t error_type, std::string message, int32_t posix_errno) {
  StorageFault fault;
  fault.kind = Kind::kError;
  fault.error = ErrorReply{.error_type = error_type, .posix_errno = posix_errno, .message = std::move(message)};
  return fault;
}

// ---------------------------------------------------------------------------
// StorageStore

StorageStore::StorageStore(BufferPool* pool) : pool_(pool), release_([] { ::malloc_trim(0); }) {}

StorageStore::~StorageStore() = default;

// Takes no lock, like Find and Erase: the caller holds the store's mutex, and uses the returned
// pointer no longer than that. A file made here has no geometry until CreateFile gives it one.
StoredFile* StorageStore::FindOrCreate(const std::string& storage_file_id) {
  return &files_[storage_file_id];
}

// Null for an unknown file, and unlike FindOrCreate it leaves no entry behind, so a read does not
// bring a file into being.
StoredFile* StorageStore::Find(const std::string& storage_file_id) {
  const auto found = files_.find(storage_file_id);
  return found == files_.end() ? nullptr : &found->second;
}

// The bytes are counted first, as the file's totals are gone after the erase. An unknown id is no
// error. The lock table and the waiting requests of the id are kept apart from the file and stay.
void StorageStore::Erase(const std::string& storage_file_id) {
  const auto found = files_.find(storage_file_id);
  if (found == files_.end()) return;
  CountReleased(found->second.AllocatedBytes());
  files_.erase(found);
}

// The plain load lets most calls leave without a write to the shared counter. Then the exchange
// decides: with a threshold of 100 and 120 bytes counted, two callers may both pass the load, but
// the first takes the 120 and releases, while the second takes 0 and returns.
void StorageStore::GiveBackReleasedMemory() {
  if (released_bytes_.load(std::memory_order_relaxed) < release_threshold_) return;
  // One caller gives back what all counted.
  if (released_bytes_.exchange(0, std::memory_order_relaxed) < release_threshold_) return;
  release_();
}

// Takes no lock, so it belongs before the devices serve calls, as those read both fields. It
// replaces the malloc_trim the constructor sets.
void StorageStore::SetMemoryRelease(std::function<void()> release, int64_t threshold) {
  release_ = std::move(release);
  release_threshold_ = threshold;
}

// One buffer of zeros serves the gaps of all answers, so nobody may write through the returned
// view. Needs the store's mutex, since it may replace the buffer.
BufferView StorageStore::Zeros(int64_t size) {
  // At least 4096 bytes are made at once, so a run of small gaps shares one buffer: after a first
  // gap of 512 bytes, one of 4000 needs no new one.
  if (zeros_.size() < size) {
    // A new buffer rather than a larger fill of the old one: answers in
    // flight may still send views of it.
    zeros_ = NewStorageBuffer(pool_, std::max<int64_t>(size, 4096));
    zeros_.FillRange(Range(0, zeros_.size()));
  }
  return zeros_.CreateView(Range(0, size));
}

bool StorageStore::Exists(const std::string& storage_file_id) const {
  MutexLock lock(&mutex_);
  return files_.contains(storage_file_id);
}

// The ids are sorted, so those with the prefix stand together: the loop starts at the first id not
// below the prefix and ends at the first without it. The result is in ascending order.
std::vector<std::string> StorageStore::FileIdsWithPrefix(const std::string& prefix) const {
  MutexLock lock(&mutex_);
  std::vector<std::string> ids;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    ids.push_back(it->first);
  }
  return ids;
}

// In ascending order, and with objects that hold a commit id but no blocks. An unknown file gives
// an empty list, like a file without objects.
std::vector<int64_t> StorageStore::ObjectNumbers(const std::string& storage_file_id) const {
  MutexLock lock(&mutex_);
  std::vector<int64_t> numbers;
  const auto found = files_.find(storage_file_id);
  if (found == files_.end()) return numbers;
  for (const auto& [number, object] : found->second.objects) numbers.push_back(number);
  return numbers;
}

// A copy taken under the mutex, so the caller can look at it while calls go on. Later changes of
// the file do not show in it.
std::optional<StoredFile> StorageStore::Describe(const std::string& storage_file_id) const {
  MutexLock lock(&mutex_);
  const auto found = files_.find(storage_file_id);
  if (found == files_.end()) return std::nullopt;
  StoredFile copy = found->second;
  // Object versions and commit ids stay; the block bytes do not.
  for (auto& [number, object] : copy.objects) {
    // Clears the views of the copy, not those of the store. Lengths, versions and flags of the
    // blocks stay, but a CRC whose crc_pending is set has not been computed yet.
    for (auto& [block_number, block] : object.blocks) block.data.Clear();
  }
  return copy;
}

// The file's content as a reader should see it, without the service's checks. Unknown files and
// ranges that start at or past the end give an empty string, and a range that crosses the end
// gives the part before it.
std::string StorageStore::ReadBytes(const std::string& storage_file_id, int64_t offset,
                                    int64_t length) const {
  MutexLock lock(&mutex_);
  const auto found = files_.find(storage_file_id);
  if (found == files_.end()) return {};
  const StoredFile& file = found->second;
  const int64_t end = std::min(file.size, offset + length);
  if (end <= offset || file.block_size <= 0) return {};
  // Starts as zeros, so holes, deallocated blocks and the rest of short blocks need no step of
  // their own.
  std::string out(static_cast<size_t>(end - offset), '\0');
  for (const auto& [object_number, object] : file.objects) {
    for (const auto& [block_number, block] : object.blocks) {
      if (block.deallocated) continue;
      // The part the block and the range share is copied. With blocks of 4096, a block starting at
      // 4096 that holds 100 bytes and a read of 300 bytes from 4000: from is 4096, to is 4196, and
      // the 100 bytes land at position 96 of the result.
      const int64_t start = object_number * file.object_size + int64_t{block_number} * file.block_size;
      const int64_t from = std::max(start, offset);
      const int64_t to = std::min(start + block.length, end);
      if (from >= to) continue;
      std::memcpy(out.data() + (from - offset), block.data.get() + (from - start),
                  static_cast<size_t>(to - from));
    }
  }
  return out;
}

// Like the other setters that index files_, this makes the file when there is none, so a test can
// prepare a state before the first call.
void StorageStore::SetFrozen(const std::string& storage_file_id, bool frozen) {
  MutexLock lock(&mutex_);
  files_[storage_file_id].frozen = frozen;
}

void StorageStore::SetReplicaSetVersion(const std::string& storage_file_id, int64_t version) {
  MutexLock lock(&mutex_);
  files_[storage_file_id].replica_set_version = version;
}

void StorageStore::SetDeviceClass(const std::string& storage_file_id, int32_t device_class) {
  MutexLock lock(&mutex_);
  files_[storage_file_id].device_class = device_class;
}

// Sets the numbers alone and leaves the blocks: a larger size shows as a hole at the end, and
// blocks past a smaller size stay stored, though AnswerBlocks stops before them.
void StorageStore::SetSizeAndTruncateEpoch(const std::string& storage_file_id, int64_t size,
                                           int64_t truncate_epoch) {
  MutexLock lock(&mutex_);
  StoredFile& file = files_[storage_file_id];
  file.size = size;
  file.truncate_epoch = truncate_epoch;
}

// Makes the table at its first use. The hook is set before the table can hold a lock, so no lapse
// is missed, and it keeps its own copy of the id because it runs long after this call. Needs the
// store's mutex.
StorageLockTable* StorageStore::LockTable(const std::string& storage_file_id) {
  auto [it, created] = lock_tables_.try_emplace(storage_file_id);
  if (created) {
    // Every operation on the table runs under mutex_.
    it->second.SetLeaseLapsedHook(
        [this, storage_file_id]() NO_THREAD_SAFETY_ANALYSIS { LeaseEndedUngracefully(storage_file_id); });
  }
  return &it->second;
}

// A dirty file has writes or commit ids that no commit has confirmed. A lease that ends on a file
// that is not dirty leaves no mark. The mark stays until a commit says that all objects were
// restored, or the file is reset.
void StorageStore::LeaseEndedUngracefully(const std::string& storage_file_id) {
  // The writer is gone without its commit.
  if (StoredFile* file = Find(storage_file_id); file != nullptr && file->ec_dirty) file->ec_ungracefully_closed = true;
}

// Looks the table up without making one, so calls to files that were never locked leave none
// behind. Advisory locks lapse here as well; a lapsed lease reaches LeaseEndedUngracefully through
// the table's hook.
void StorageStore::ExpireLeases(const std::string& storage_file_id, int64_t now_ms) {
  const auto found = lock_tables_.find(storage_file_id);
  if (found != lock_tables_.end()) found->second.Expire(now_ms);
}

// Holds the lock without a check for conflicts, and does not look at the waiting requests.
void StorageStore::AddLock(const std::string& storage_file_id, const osd::Lock& lock, int64_t expires_ms) {
  MutexLock lock_guard(&mutex_);
  LockTable(storage_file_id)->Add(lock, expires_ms);
}

// The hook runs for leases that Expire drops, not for those dropped by a takeover, so the file is
// marked here.
void StorageStore::TakeOverLease(const std::string& storage_file_id, const osd::Lock& lease, int64_t expires_ms) {
  MutexLock lock_guard(&mutex_);
  if (LockTable(storage_file_id)->TakeOverLease(lease, expires_ms)) LeaseEndedUngracefully(storage_file_id);
}

// Takes no time and drops nothing, so locks past their expiry may still be listed; LocksAt gives
// those held at a given time.
std::vector<HeldLock> StorageStore::HeldLocks(const std::string& storage_file_id) const {
  MutexLock lock(&mutex_);
  const auto found = lock_tables_.find(storage_file_id);
  return found == lock_tables_.end() ? std::vector<HeldLock>() : found->second.held();
}

// Makes the file and the object where they are absent. An object made this way has version 0, and
// GetObjectVersions leaves it out.
void StorageStore::SetObjectCommitId(const std::string& storage_file_id, int64_t object_number,
                                     int64_t commit_id) {
  MutexLock lock(&mutex_);
  files_[storage_file_id].objects[object_number].commit_id = commit_id;
}

// The file, the object and the block must exist: at() throws otherwise. The block's version is
// raised but the object's stays, and no CRC of a client is asked for.
void StorageStore::ReplaceBlock(const std::string& storage_file_id, int64_t object_number, int32_t block_number,
                                const std::string& bytes) {
  MutexLock lock(&mutex_);
  StoredFile& file = files_.at(storage_file_id);
  StoredBlock& block = file.objects.at(object_number).blocks.at(block_number);
  BufferView data = NewStorageBuffer(pool_, static_cast<int64_t>(bytes.size()));
  data.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
  // Compared before the old bytes are dropped. Bytes of the same size leave the valid length
  // alone, which matters where a block is stored whole: 4096 new bytes in a block with 100 valid
  // ones keep the 100. Bytes of another size set the length to their own size.
  const bool whole = block.data.size() == static_cast<int64_t>(bytes.size());
  block.data = std::move(data);
  if (!whole) block.length = static_cast<int32_t>(bytes.size());
  block.deallocated = false;
  const int64_t covered = whole ? block.data.size() : block.length;
  // Computed at once over the new bytes, padded to the block size, so reads find a CRC that fits
  // them. The bytes must not be longer than a block, or the padding would be negative.
  block.crc = StorageBlockCrc(file.crc_method, block.data.get(), covered, file.block_size - covered);
  block.crc_pending = false;
  block.version = ++file.last_version;
  file.Recount(object_number);
}

// The block's entry goes, unlike in a deallocation: a read then answers a padding block of version
// 0. The file and the object must exist. The object's version is left as it is.
void StorageStore::RemoveBlock(const std::string& storage_file_id, int64_t object_number, int32_t block_number) {
  MutexLock lock(&mutex_);
  StoredFile& file = files_.at(storage_file_id);
  file.objects.at(object_number).blocks.erase(block_number);
  file.Recount(object_number);
  ++file.last_version;
}

// When set, resets for a rebuild and commit id updates need the lease, as do writes and truncates
// that carry erasure-coding options. A commit needs it whatever this says.
void StorageStore::SetEcLeaseRequired(bool required) {
  MutexLock lock(&mutex_);
  ec_lease_required_ = required;
}

// Puts back a state of the form AnsweredEcState gives; the blocks and the size of the file are not
// touched.
void StorageStore::SetEcState(const std::string& storage_file_id, const osd::EcState& state) {
  MutexLock lock(&mutex_);
  StoredFile& file = files_[storage_file_id];
  file.ec_commit_id = state.commit_id();
  file.ec_dirty = state.dirty();
  file.ec_ungracefully_closed = state.ungracefully_closed();
  file.ec_regenerate_truncate_zero =
      state.has_regenerate_truncate_zero() ? std::optional<bool>(state.regenerate_truncate_zero()) : std::nullopt;
  // Cleared first, so objects beyond the end of the list do not keep an old id. The next line
  // makes the objects the list names, also those with id 0.
  for (auto& [number, object] : file.objects) object.commit_id = 0;
  for (int i = 0; i < state.object_commit_ids_size(); ++i) file.objects[i].commit_id = state.object_commit_ids(i);
}

// The order matters: lapsed locks go first, then waiting requests are tried on what became free,
// so the result holds the locks granted by this very call.
std::vector<osd::Lock> StorageStore::LocksAt(const std::string& storage_file_id, int64_t now_ms) {
  MutexLock lock(&mutex_);
  StorageLockTable* table = LockTable(storage_file_id);
  table->Expire(now_ms);
  AnswerWaitingLockRequests(storage_file_id, now_ms);
  return table->AllLocks();
}

// In the order the requests arrived, which is also the order in which they are tried.
std::vector<std::string> StorageStore::WaitingLockOwners(const std::string& storage_file_id) const {
  MutexLock lock(&mutex_);
  std::vector<std::string> owners;
  const auto found = waiting_locks_.find(storage_file_id);
  if (found == waiting_locks_.end()) return owners;
  for (const WaitingLockRequest& waiting : found->second) {
    owners.push_back(LockRequestOwner(waiting.request.set_lock_request()));
  }
  return owners;
}

// Appended at the end, as the place in the list decides who is tried first. Needs the store's
// mutex.
void StorageStore::AddWaitingLockRequest(const std::string& storage_file_id, WaitingLockRequest waiting) {
  waiting_locks_[storage_file_id].push_back(std::move(waiting));
}

// Tries the waiting requests of one file in order of arrival, after something may have freed a
// range. One that still cannot be granted stays and does not stop those behind it. Needs the
// store's mutex.
void StorageStore::AnswerWaitingLockRequests(const std::string& storage_file_id, int64_t now_ms) {
  const auto found = waiting_locks_.find(storage_file_id);
  if (found == waiting_locks_.end()) return;
  StorageLockTable* table = LockTable(storage_file_id);
  std::vector<WaitingLockRequest>& waiting = found->second;
  for (auto it = waiting.begin(); it != waiting.end();) {
    // Counted from the grant, not from the arrival, with the validity noted when the request came:
    // at 1000 ms with a validity of 500 the lock lapses at 1500.
    const int64_t timeout_ms = now_ms + it->lock_validity_ms;
    if (table->Set(it->request.set_lock_request(), now_ms, timeout_ms).outcome != StorageLockTable::Outcome::kGranted) {
      ++it;
      continue;
    }
    osd::StorageServiceResponse answer;
    FillSetLockAnswer(*table, timeout_ms, answer.mutable_set_lock_response());
    // A getFileSize that waited gets the size and state the file has now, as its lease holder may
    // have written meanwhile, but with the offsets its device had when it asked.
    if (it->proc_id == StorageProc::kGetFileSize) {
      const StoredFile* file = Find(storage_file_id);
      FillStorageFileSizeUpdate(file, it->size_offset, it->truncate_epoch_offset, answer.mutable_file_size_update());
      FillGetFileSizeAnswer(file, answer.mutable_get_file_size_response());
    }
    Response response;
    response.message = answer.SerializeAsString();
    // Finishes the open call the client has been waiting on. This comes before the erase below,
    // which destroys the entry and with it this reference to the call.
    it->answer->Finish(std::move(response));
    it = waiting.erase(it);
  }
  // Entries without requests are dropped, so ExpireLocks visits just the files where somebody
  // waits.
  if (waiting.empty()) waiting_locks_.erase(found);
}

// Ends the waiting requests of one owner on the file, whatever ranges they ask for. Unlock calls
// this once the owner has given up a lock. Needs the store's mutex.
void StorageStore::WithdrawWaitingLockRequests(const std::string& storage_file_id, const std::string& owner_id) {
  const auto found = waiting_locks_.find(storage_file_id);
  if (found == waiting_locks_.end()) return;
  StorageLockTable* table = LockTable(storage_file_id);
  std::vector<WaitingLockRequest>& waiting = found->second;
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (LockRequestOwner(it->request.set_lock_request()) != owner_id) {
      ++it;
      continue;
    }
    // Answered as a refusal that does not say so: the locks of the file,
    // without the owner's.
    osd::StorageServiceResponse answer;
    for (const osd::Lock& held : table->AllLocks()) *answer.mutable_set_lock_response()->add_locks() = held;
    if (it->proc_id == StorageProc::kGetFileSize) {
      const StoredFile* file = Find(storage_file_id);
      FillStorageFileSizeUpdate(file, it->size_offset, it->truncate_epoch_offset, answer.mutable_file_size_update());
      FillGetFileSizeAnswer(file, answer.mutable_get_file_size_response());
    }
    Response response;
    response.message = answer.SerializeAsString();
    it->answer->Finish(std::move(response));
    // Done after Finish, since the entry holds the call. erase returns the next request, so none
    // is left out.
    it = waiting.erase(it);
  }
  if (waiting.empty()) waiting_locks_.erase(found);
}

// Lets time pass without a call: locks that lapsed by `now_ms` go, and the requests waiting for
// them are answered. Files where nobody waits are left, as their locks lapse at the next call.
void StorageStore::ExpireLocks(int64_t now_ms) {
  MutexLock lock(&mutex_);
  std::vector<std::string> files;
  // The names are copied first because AnswerWaitingLockRequests may erase entries of
  // waiting_locks_, which would break a loop over it.
  for (const auto& [file, waiting] : waiting_locks_) files.push_back(file);
  for (const std::string& file : files) {
    LockTable(file)->Expire(now_ms);
    AnswerWaitingLockRequests(file, now_ms);
  }
}

// ---------------------------------------------------------------------------
// The answer to one call, built under the store's mutex.

class StorageDevice::Answerer {
 public:
  // `response` is the caller's (on the call's arena).
  Answerer(StorageStore* store, int64_t device_id, const StorageDeviceSettings& settings,
           const osd::StorageServiceRequest& request, const BufferView& data, int64_t lock_now_ms,
           osd::StorageServiceResponse* response)
      : store_(store), device_id_(device_id), settings_(settings), request_(request), data_(data),
        lock_now_ms_(lock_now_ms), response_(*response) {}

  // A lock request that has to wait is answered through `call` (a deferred
  // request's, which its connection holds already) instead of a new one.
  void set_waiting_call(std::shared_ptr<HeldCall> call) { waiting_call_ = std::move(call); }
  // Has to be set before Run, as Write looks these CRCs up.
  void set_data_piece_crcs(StorageDataPieceCrcs crcs) { data_crcs_ = crcs; }

  // The error to answer, or nullopt with `response_` and `views_` filled.
  std::optional<Response> Run(uint32_t proc_id) {
    // The steps shared by the procedures come first: the id, the lapsed locks, the file and the
    // version of the replica set. nullopt means the answer was filled; a Response ends the call as
    // it is.
    const std::string& id = request_.storage_file_id();
    if (id.empty()) return StorageArgumentError("storage_file_id missing");
    // Leases that lapsed by now have marked their files before this call
    // reads them.
    store_->ExpireLeases(id, lock_now_ms_);
    file_ = store_->Find(id);
    // An equal or newer version passes, and CreateFile stores the newer one when the call changes
    // the file. A file not stored yet has no version to compare with, so nothing is refused for
    // it.
    if (request_.has_replica_set() && file_ != nullptr &&
        request_.replica_set().version() < file_->replica_set_version) {
      return Response::Error(pbrpc::REPLICA_SET_OUTDATED,
                             "replica set version " + std::to_string(request_.replica_set().version()) +
                                 " is older than " + std::to_string(file_->replica_set_version));
    }
    switch (proc_id) {
      case StorageProc::kRead:
        return Read();
      case StorageProc::kWrite:
        return Write();
      case StorageProc::kTruncate:
        return Truncate();
      case StorageProc::kDeleteFile:
        // Deleting a file that does not exist succeeds as well. The pointer is cleared below
        // because the object it pointed to is gone.
        store_->Erase(id);
        file_ = nullptr;
        response_.mutable_delete_file_response();
        return std::nullopt;
      case StorageProc::kGetFileSize:
        return GetFileSize();
      case StorageProc::kSetLock:
        return SetLock();
      case StorageProc::kCheckLock:
        return CheckLock();
      case StorageProc::kUnlock:
        return Unlock();
      case StorageProc::kSyncFile:
        // The data lives in memory, so there is nothing to write out; the caller learns the size
        // of the file.
        AddFileSizeUpdate();
        response_.mutable_sync_file_response();
        return std::nullopt;
      case StorageProc::kGetEcState:
        return GetEcState();
      case StorageProc::kCommitEcState:
        return CommitEcState();
      case StorageProc::kNotifyClose:
        AddFileSizeUpdate();
        response_.mutable_notify_close_response();
        return std::nullopt;
      case StorageProc::kInconsistentRead:
        return InconsistentRead();
      case StorageProc::kGetObjectVersions:
        return GetObjectVersions();
      case StorageProc::kResetFileForEcRebuild:
        return ResetForRebuild();
      case StorageProc::kUpdateEcObjectCommitId:
        return UpdateCommitId();
      case StorageProc::kFreezeFile:
        return Freeze();
      default:
        return Response::Error(pbrpc::INVALID_PROC_ID, "unknown procedure");
    }
  }

  osd::StorageServiceResponse& response() { return response_; }
  std::vector<BufferView>& views() { return views_; }
  const StorageGeometry& geometry() const { return geometry_; }

 private:
  // The procedures that work with blocks call this before they use geometry_. As with the other
  // checks here, nullopt means go on and a Response is the error to return.
  std::optional<Response> NeedGeometry() {
    const auto geometry = GeometryOf(request_);
    if (!geometry) return StorageArgumentError("on_disk_format missing or inconsistent");
    geometry_ = *geometry;
    return std::nullopt;
  }

  // Called after the checks of a call have passed, so that a refused call leaves no new file
  // behind.
  StoredFile* CreateFile() {
    if (file_ == nullptr) {
      file_ = store_->FindOrCreate(request_.storage_file_id());
      file_->replica_set_version = request_.replica_set().version();
    }
    // The first change that brings a geometry fixes it for the file. This also reaches files made
    // before by a setter or a commit id update, which have none yet.
    if (file_->block_size == 0) {
      file_->block_size = geometry_.block_size;
      file_->object_size = geometry_.object_size;
      file_->crc_method = geometry_.crc_method;
      file_->persistent_format = geometry_.v3 ? kPersistentFormatV3 : 1;
    }
    if (request_.has_replica_set()) {
      // The stored version does not go back when a request without a change of members, or an
      // older one on a new file, comes by.
      file_->replica_set_version = std::max(file_->replica_set_version, request_.replica_set().version());
    }
    return file_;
  }

  // Tells the state file_ has at this moment, so procedures that change the file call it after the
  // change.
  void AddFileSizeUpdate() {
    FillStorageFileSizeUpdate(file_, settings_.size_offset, settings_.truncate_epoch_offset,
                              response_.mutable_file_size_update());
  }

  // A file that does not exist is not frozen. `repair` is what the caller wants to let through
  // although the file is frozen.
  bool ChangesRefusedAsFrozen(bool repair) const {
    return file_ != nullptr && file_->frozen && !repair;
  }

  BufferView Zeros(int64_t size) { return store_->Zeros(size); }

  // For holes and deallocated blocks. It covers a full block of zeros even at the end of file,
  // where fewer bytes are sent: CRCs in answers are taken over the block padded to its full size.
  uint32_t ZeroBlockCrc() const {
    return StorageBlockCrc(geometry_.crc_method, nullptr, 0, geometry_.block_size);
  }

  // The block's CRC, made now if it was left for its first read (its
  // stored bytes, all of them, padded to the file's block size).
  uint32_t BlockCrc(const StoredBlock& block) const {
    // Writes to the stored block although the method is const, so that the CRC is made once and
    // found by later reads. This is why even reads need the store's mutex.
    if (block.crc_pending) {
      const int64_t covered = block.data.size();
      block.crc = StorageBlockCrc(file_->crc_method, block.data.get(), covered, file_->block_size - covered);
      block.crc_pending = false;
    }
    return block.crc;
  }

  // Entries and data of blocks [offset, offset + length) of `object_number`,
  // up to the end of file.
  void AnswerBlocks(int64_t object_number, int64_t offset, int64_t length, bool include_versions,
                    google::protobuf::RepeatedPtrField<osd::BlockMetadata>* entries) {
    // Works block by block from the block that holds `offset`: each gets an entry and its bytes,
    // with zeros where nothing is stored. The range must have passed CheckRange.
    const int64_t bs = geometry_.block_size;
    const int64_t size = file_ != nullptr ? file_->size : 0;
    const int64_t object_start = object_number * geometry_.object_size;
    // Rounds down to a block: with blocks of 4096, offset 5000 and length 6000 give aligned 4096
    // and end 11000, so blocks 1 and 2 are answered.
    const int64_t aligned = offset / bs * bs;
    const int64_t end = std::min(offset + length, geometry_.object_size);
    const StoredObject* object = FindObject(object_number);
    StoredBlocks::const_iterator cursor;
    // Points at the first stored block not before the range; FindBlockFrom moves it on from there.
    // Without an object it stays unset, and FindBlockFrom does not look at it then.
    if (object != nullptr) cursor = object->blocks.lower_bound(static_cast<int32_t>(aligned / bs));
    for (int64_t block_start = aligned; block_start < end; block_start += bs) {
      const int64_t file_offset = object_start + block_start;
      // Blocks at or past the end of file get neither an entry nor bytes, so a read past the end
      // gives a shorter answer and no error.
      if (file_offset >= size) break;
      const int32_t number = static_cast<int32_t>(block_start / bs);
      // Only the block that holds the end of file is short, except in a
      // format that stores block lengths: its blocks travel whole (the
      // ciphertext of an encrypted block cannot be cut) and the last entry's
      // block_length tells the valid bytes.
      const int64_t valid_in_block = std::min(bs, size - file_offset);
      // The bytes this block takes up in the answer. In a file of 10000 bytes with blocks of 4096,
      // block 2 starts at 8192 and has 1808 valid bytes: those are sent, or the full 4096 where
      // blocks travel whole.
      const int64_t slot = geometry_.v3 ? bs : valid_in_block;
      const StoredBlock* block = FindBlockFrom(object, number, &cursor);
      osd::BlockMetadata* entry = entries->Add();
      entry->set_block_number(number);
      int64_t stored = 0;
      if (block == nullptr) {
        entry->set_padding_block(true);
        entry->set_crc(static_cast<int32_t>(ZeroBlockCrc()));
      } else if (block->deallocated) {
        entry->set_deallocated(true);
        entry->set_crc(static_cast<int32_t>(ZeroBlockCrc()));
      } else {
        entry->set_crc(static_cast<int32_t>(BlockCrc(*block)));
        // What the block itself can give, at most the slot. A block of 100 bytes in the middle of
        // a file gives 100, and the zeros appended below make up the other 3996.
        stored = std::min<int64_t>(geometry_.v3 ? block->data.size() : block->length, slot);
        if (stored > 0 && stored == block->data.size()) {
          // The whole stored view: usually it continues the last one (the
          // blocks of one write share its buffer), taken without a view of
          // its own.
          if (views_.empty() || !views_.back().TryAppend(block->data)) views_.push_back(block->data);
        } else {
          AppendStorageView(block->data.CreateView(Range(0, stored)), &views_);
        }
      }
      if (slot > stored) AppendStorageView(Zeros(slot - stored), &views_);
      // A hole is told as version 0, the same value Write compares with when a block does not
      // exist. A deallocated block has a version of its own.
      if (include_versions) entry->set_block_version(block != nullptr ? block->version : 0);
      // Overwritten in each round, so the value of the last block answered remains for the entry
      // after the loop.
      if (geometry_.v3) last_block_length_ = static_cast<int32_t>(valid_in_block);
    }
    if (geometry_.v3 && !entries->empty()) {
      entries->rbegin()->set_block_length(last_block_length_);
    }
    // Never more than the range asked for from the aligned offset.
    if (StorageViewsSize(views_) > static_cast<uint64_t>(end - aligned)) {
      TrimStorageViews(static_cast<uint64_t>(end - aligned), &views_);
    }
  }

  std::optional<Response> CheckRange(int64_t object_number, int64_t offset, int64_t length) const {
    // A range may end exactly at the end of the object: offset 126976 and 4096 bytes pass in an
    // object of 131072. The end of file is no matter here, AnswerBlocks deals with it. The first
    // test also makes the later product of object number and object size fit.
    if (!geometry_.HoldsObject(object_number) || offset < 0 || length < 0 ||
        offset + length > geometry_.object_size) {
      return StorageArgumentError("read range outside the object");
    }
    return std::nullopt;
  }

  std::optional<Response> Read() {
    if (auto error = NeedGeometry()) return error;
    const auto& read = request_.read_request();
    if (auto error = CheckRange(read.object_number(), read.offset_in_object(), read.bytes_to_read())) {
      return error;
    }
    // Refuses the read when the object was changed under another commit id than the reader
    // expects. An object or file that does not exist has id 0, so a reader may expect 0 for it.
    if (read.has_read_ec_options() && read.read_ec_options().has_expected_object_commit_id()) {
      const int64_t commit_id = ObjectCommitId(read.object_number());
      if (commit_id != read.read_ec_options().expected_object_commit_id()) {
        return Response::Error(pbrpc::COMMIT_ID_MISMATCH,
                               "object commit id is " + std::to_string(commit_id));
      }
    }
    // The response is made even when no block follows, so a read past the end of file is an answer
    // with an empty list.
    AnswerBlocks(read.object_number(), read.offset_in_object(), read.bytes_to_read(),
                 read.include_block_versions(), response_.mutable_read_response()->mutable_block_metadata());
    return std::nullopt;
  }

  int64_t ObjectCommitId(int64_t object_number) const {
    if (file_ == nullptr) return 0;
    const auto found = file_->objects.find(object_number);
    return found == file_->objects.end() ? 0 : found->second.commit_id;
  }

  std::optional<Response> InconsistentRead() {
    if (auto error = NeedGeometry()) return error;
    const auto& read = request_.inconsistent_read_request();
    if (auto error = CheckRange(read.object_number(), read.offset_in_object(), read.bytes_to_read())) {
      return error;
    }
    auto* answer = response_.mutable_inconsistent_read_response();
    // Stays 0 for an object that does not exist; the device's offset is added all the same.
    int64_t version = 0;
    if (file_ != nullptr) {
      const auto found = file_->objects.find(read.object_number());
      if (found != file_->objects.end()) version = found->second.version;
    }
    answer->set_object_version(version + settings_.object_version_offset);
    answer->set_device_id(settings_.reported_device_id.value_or(device_id_));
    // A caller that asks for the version alone gets no blocks, but its range had to be valid
    // nonetheless.
    if (!read.read_only_object_version()) {
      AnswerBlocks(read.object_number(), read.offset_in_object(), read.bytes_to_read(), false,
                   answer->mutable_block_metadata());
    }
    AddFileSizeUpdate();
    return std::nullopt;
  }

  // One block of a write, checked and ready to store.
  struct PlannedBlock {
    int32_t number = 0;
    int64_t offset = 0;
    // The bytes that count: [offset, offset + length) of the block.
    BufferView bytes;
    // The client's CRC over exactly the block as it will be stored (bytes
    // from 0, padded with zeros to the block size), when it sent one.
    std::optional<uint32_t> stored_form_crc;
    // A format that stores block lengths keeps the whole block as sent
    // (`bytes`, a ciphertext block of an encrypted file cannot be cut) and
    // this many valid bytes of it; -1 for the other formats.
    int32_t valid_length = -1;
  };

  // A write's plan in the room of the thread's previous one, given back
  // emptied when the write is done (whatever way it ends).
  struct SparePlan {
    // Moves the thread's list out, which leaves an empty one in Kept(): a second write on this
    // thread, begun before the first ends, finds that and allocates its own.
    SparePlan() : plan(std::move(Kept())) { plan.clear(); }
    ~SparePlan() {
      // Emptied before it is put back: a planned block holds a view of the request's data, and
      // would keep that memory in use until the thread's next write.
      plan.clear();
      Kept() = std::move(plan);
    }
    SparePlan(const SparePlan&) = delete;
    SparePlan& operator=(const SparePlan&) = delete;
    static std::vector<PlannedBlock>& Kept() {
      thread_local std::vector<PlannedBlock> kept;
      return kept;
    }
    std::vector<PlannedBlock> plan;
  };

  std::optional<Response> CheckEntry(const osd::BlockMetadata& entry, int32_t previous) const {
    // Numbers run from 0 to blocks_per_object() - 1, so 31 is the last one with 32 blocks.
    if (entry.block_number() < 0 || entry.block_number() >= geometry_.blocks_per_object()) {
      return StorageArgumentError("block " + std::to_string(entry.block_number()) + " lies outside the object");
    }
    // Strictly ascending, so a number sent twice is refused too. FindBlockFrom and ForEachMade
    // rely on this order. The callers start with -1, which lets block 0 pass.
    if (entry.block_number() <= previous) {
      return StorageArgumentError("block " + std::to_string(entry.block_number()) + " out of order");
    }
    return std::nullopt;
  }

  const StoredObject* FindObject(int64_t object_number) const {
    if (file_ == nullptr) return nullptr;
    const auto object = file_->objects.find(object_number);
    return object == file_->objects.end() ? nullptr : &object->second;
  }

  // The stored block `number` of `object`, walking `cursor` forward: the
  // entries of a write come in ascending order, so a whole object costs one
  // pass over its blocks rather than a search per entry.
  static const StoredBlock* FindBlockFrom(const StoredObject* object, int32_t number,
                                          StoredBlocks::const_iterator* cursor) {
    // Calls with one cursor must come with ascending numbers, as it does not go back. With blocks
    // 0, 2 and 5 stored, a search for 1 moves to 2 and finds nothing; the next search, for 2,
    // finds it without a step.
    if (object == nullptr) return nullptr;
    while (*cursor != object->blocks.end() && (*cursor)->first < number) ++*cursor;
    return *cursor != object->blocks.end() && (*cursor)->first == number ? &(*cursor)->second : nullptr;
  }

  // Works in two halves. Up to CreateFile the request is checked and a plan of its blocks is made,
  // with nothing stored; from there on no step refuses it. A refused write thus leaves the file as
  // it was, even when the last of its entries is the wrong one. A new check belongs in the first
  // half.
  std::optional<Response> Write() {
    if (auto error = NeedGeometry()) return error;
    const auto& write = request_.write_request();
    const int64_t object_number = write.object_number();
    if (object_number < 0) return StorageArgumentError("negative object number");
    if (!geometry_.HoldsObject(object_number)) return StorageArgumentError("object number past the largest file");
    const bool repair = write.write_ec_options().repair_overwrite();
    // A write that fills padding blocks alone passes on a frozen file like a repair, since the
    // plan below leaves out blocks that already hold data.
    if (ChangesRefusedAsFrozen(repair || write.overwrite_only_padding_blocks())) {
      return Response::Error(pbrpc::FILE_IS_FROZEN, "file " + request_.storage_file_id() + " is frozen");
    }
    const int64_t epoch = file_ != nullptr ? file_->truncate_epoch : 0;
    // Such a write was prepared for the file at a certain truncate epoch. If another epoch holds
    // now, blocks it takes for missing may have been cut off, so it is refused. The epoch is
    // compared, not the size.
    if (write.overwrite_only_padding_blocks() && write.has_expected_filesize() &&
        write.expected_filesize().truncate_epoch() != epoch) {
      return Response::Error(pbrpc::CONCURRENT_MODIFICATION,
                             "truncate epoch is " + std::to_string(epoch) + ", not " +
                                 std::to_string(write.expected_filesize().truncate_epoch()));
    }
    if (write.has_write_ec_options() && store_->ec_lease_required()) {
      if (auto refused = NeedLease()) return refused;
    }
    // Any id in the list will do: with 3 and 4 expected, an object at 4 passes and one at 5 is
    // refused. An empty list asks for no check.
    if (write.has_write_ec_options() && write.write_ec_options().expected_object_commit_id_size() > 0) {
      const int64_t commit_id = ObjectCommitId(object_number);
      const auto& expected = write.write_ec_options().expected_object_commit_id();
      if (std::find(expected.begin(), expected.end(), commit_id) == expected.end()) {
        return Response::Error(pbrpc::COMMIT_ID_MISMATCH,
                               "object commit id is " + std::to_string(commit_id));
      }
    }
    // Branches off before the payload is looked at, as a deallocation has entries without data.
    // The checks above hold for it as well.
    if (write.deallocate_blocks()) {
      if (settings_.deallocation_not_implemented) {
        return Response::Error(pbrpc::NOT_IMPLEMENTED, "deallocation is not implemented");
      }
      return Deallocate(object_number);
    }

    const int64_t bs = geometry_.block_size;
    const int64_t data_size = data_.size();
    // The thread's list from its last write, emptied: its room serves again
    // (a call that comes back here meanwhile makes a list of its own).
    SparePlan spare;
    std::vector<PlannedBlock>& plan = spare.plan;
    plan.reserve(static_cast<size_t>(write.block_metadata_size()));
    // The position in the payload. The entries carry no position of their own: each takes the
    // bytes that follow those of the entry before.
    int64_t cursor = 0;
    int32_t previous = -1;
    const StoredObject* stored_object = FindObject(object_number);
    StoredBlocks::const_iterator stored_cursor;
    if (stored_object != nullptr) stored_cursor = stored_object->blocks.begin();
    for (const osd::BlockMetadata& entry : write.block_metadata()) {
      if (auto error = CheckEntry(entry, previous)) return error;
      previous = entry.block_number();
      // Blocks that are stored whole begin at 0, whatever offset the entry names.
      const int64_t offset = geometry_.v3 ? 0 : entry.block_offset();
      if (offset < 0 || offset >= bs) return StorageArgumentError("block_offset outside the block");
      int64_t sent = 0;
      int64_t valid = 0;
      if (geometry_.v3) {
        if (!entry.has_block_length() || entry.block_length() < 0 || entry.block_length() > bs) {
          return StorageArgumentError("block " + std::to_string(entry.block_number()) +
                                  " needs a block_length of 0 to the block size");
        }
        // Such a block takes a full block of the payload however few of its bytes are valid; the
        // valid length is noted beside it.
        sent = bs;
        valid = entry.block_length();
      } else {
        // An entry takes the rest of its block or what is left of the payload. With blocks of 4096
        // and 5000 bytes sent, the first entry takes 4096 and the second 904. An entry at offset
        // 1000 takes at most 3096.
        sent = std::min(bs - offset, data_size - cursor);
        valid = sent;
      }
      // Nothing left gives 0 in the branch above, and a whole block may reach past the end of the
      // payload; both mean that there are more entries than data.
      if (sent <= 0 || cursor + sent > data_size) {
        return StorageArgumentError("payload of " + std::to_string(data_size) + " bytes is shorter than its entries");
      }
      const char* bytes = data_.get() + cursor;
      std::optional<uint32_t> stored_form_crc;
      // Unaligned entries are checked over exactly their bytes, all others
      // over the block padded with zeros.
      const bool exact = !geometry_.v3 && entry.has_block_offset();
      const int64_t padding = exact ? 0 : bs - sent;
      // Whether this CRC was already made during the receive, which spares a pass over the bytes.
      const bool known = DataCrcKnown(cursor, sent, padding);
      // When true, the CRC is the one a read of the stored block needs: the bytes begin at 0 and
      // the padding up to the block size was counted in. It can then be kept with the block.
      const bool stored_form = !exact && offset == 0 && !geometry_.v3;
      if (entry.has_crc() && geometry_.crc_method != 2) {
        // A known CRC is that of a whole piece, where `sent` is the size of a piece: at cursor
        // 8192 with pieces of 4096 it is piece 2.
        const uint32_t actual = known ? data_crcs_.piece_crcs[static_cast<size_t>(cursor / sent)]
                                      : StorageBlockCrc(geometry_.crc_method, bytes, sent, padding);
        if (actual != static_cast<uint32_t>(entry.crc())) {
          return Response::Error(pbrpc::OBJECT_CHECKSUM_MISMATCH,
                                 "CRC mismatch in the data of block " + std::to_string(entry.block_number()));
        }
        if (stored_form) stored_form_crc = actual;
      } else if (known && stored_form) {
        // Sent without a CRC: the one computed while the data arrived is
        // the stored block's, not computed again.
        stored_form_crc = data_crcs_.piece_crcs[static_cast<size_t>(cursor / sent)];
      }
      const StoredBlock* existing = FindBlockFrom(stored_object, entry.block_number(), &stored_cursor);
      // A block that does not exist counts as version 0, so a writer can demand that a block is
      // new by expecting 0. One mismatch refuses the whole write.
      if (entry.has_expected_block_version()) {
        const int64_t version = existing != nullptr ? existing->version : 0;
        if (version != entry.expected_block_version()) {
          return Response::Error(pbrpc::BLOCK_VERSION_MISMATCH,
                                 "block " + std::to_string(entry.block_number()) + " has version " +
                                     std::to_string(version));
        }
      }
      // A deallocated block counts as not written, so a write of padding blocks alone may fill it.
      const bool written = existing != nullptr && !existing->deallocated;
      if (!(write.overwrite_only_padding_blocks() && written)) {
        // Holds a view of the request's data rather than a copy; it may become the stored block
        // itself in StoreBlock.
        plan.push_back(PlannedBlock{entry.block_number(), offset,
                                    data_.CreateView(Range(cursor, geometry_.v3 ? sent : valid)),
                                    stored_form_crc,
                                    geometry_.v3 ? static_cast<int32_t>(valid) : -1});
      }
      // Moves on also for a block left out of the plan, whose bytes were sent all the same.
      cursor += sent;
    }
    // Bytes that no entry claims refuse the write, so data and entries must match exactly.
    if (cursor != data_size) {
      return StorageArgumentError("payload of " + std::to_string(data_size) + " bytes is longer than its entries");
    }

    StoredFile* file = CreateFile();
    // The truncate comes before the blocks, so the write may extend the file again: cut from 20000
    // to 8192, then given 4096 bytes in block 2 of object 0, it ends at 12288. Unlike in Truncate,
    // the file's present epoch is accepted too, and a second write carrying the same truncate cuts
    // again.
    if (write.has_piggy_backed_truncate() &&
        write.piggy_backed_truncate().truncate_epoch() >= file->truncate_epoch) {
      const int64_t new_size = write.piggy_backed_truncate().new_file_size();
      TruncateTo(file, new_size);
      file->truncate_epoch = write.piggy_backed_truncate().truncate_epoch();
      if (write.has_write_ec_options() && file->object_size > 0) {
        // As with an erasure-coded truncate: the objects past the new end
        // are gone, their commit ids with them.
        const int64_t objects = (new_size + file->object_size - 1) / file->object_size;
        // TruncateTo leaves objects that have a commit id, so they are erased here. The object
        // being written stays even if it lies past the new end, and keeps its id until the write
        // sets a new one.
        file->objects.erase(file->objects.lower_bound(std::max(objects, object_number + 1)), file->objects.end());
        file->RecountAll();
      }
    }
    // Taken after the truncate, which may have erased the object. It is made if needed, even when
    // the plan turned out empty.
    StoredObject& object = file->objects[object_number];
    const int64_t object_start = object_number * geometry_.object_size;
    // The planned blocks ascend (CheckEntry): placed in one pass.
    object.blocks.ForEachMade(
        plan.size(), [&](size_t i) { return plan[i].number; },
        [&](size_t i, StoredBlock& block) {
          // Read before plan[i] is moved into StoreBlock.
          const int32_t number = plan[i].number;
          StoreBlock(&block, std::move(plan[i]));
          file->size = std::max(file->size, object_start + int64_t{number} * bs + block.length);
        });
    // One new version for the object, however many blocks were written. The number comes from the
    // file's counter, so a later change in any of its objects gets a higher one, which is what
    // lets GetObjectVersions answer what changed since a version. A write that stored nothing and
    // cut nothing leaves it alone.
    if (!plan.empty() || write.has_piggy_backed_truncate()) object.version = ++file->last_version;
    file->Recount(object_number);
    if (write.has_write_ec_options() && write.write_ec_options().has_object_commit_id()) {
      object.commit_id = write.write_ec_options().object_commit_id();
    }
    // Stays set until CommitEcState clears it. If the lease ends before that, the file is marked
    // as ungracefully closed.
    if (write.has_write_ec_options()) file->ec_dirty = true;
    response_.mutable_write_response();
    AddFileSizeUpdate();
    return std::nullopt;
  }

  // Whether the CRC of the data's bytes [offset, offset + size) followed by
  // `padding` zeros was computed while the data arrived: a whole piece,
  // without padding, under CRC-32C.
  bool DataCrcKnown(int64_t offset, int64_t size, int64_t padding) const {
    // The size must be that of a piece, so the shorter rest at the end of the data does not count,
    // and the offset must fall on a piece's start. The divisions are fine because Write has
    // refused a size of 0 by then. The last test covers data for which no pieces were computed.
    return geometry_.crc_method == kCrcCastagnoli && padding == 0 && size == data_crcs_.piece_bytes &&
           offset % size == 0 && static_cast<size_t>(offset / size) < data_crcs_.piece_crcs.size();
  }

  // Stores a block in one of three ways: whole as sent, in place of all the block held, or merged
  // with the old bytes in a new buffer. The old bytes are not written to, as an answer may still
  // be sending them.
  void StoreBlock(StoredBlock* stored, PlannedBlock planned) {
    StoredBlock& block = *stored;
    if (planned.valid_length >= 0) {
      // The whole block, as sent; its CRC is over all of it.
      block.data = std::move(planned.bytes);
      block.length = planned.valid_length;
      block.deallocated = false;
      // Computed at the first read, over the whole block and not just its valid bytes.
      block.crc_pending = true;
      ++block.version;
      return;
    }
    // A deallocated block holds nothing that could be merged.
    const int64_t old_length = block.deallocated ? 0 : block.length;
    const int64_t new_end = planned.offset + planned.bytes.size();
    // With 100 bytes stored, a write of bytes 0 to 199 replaces the block. With 4096 stored, the
    // same write has to be merged, or the bytes from 200 on would be lost.
    if (planned.offset == 0 && old_length <= new_end) {
      // The whole of what the block holds comes from this write: keep the
      // request's bytes themselves.
      block.data = std::move(planned.bytes);
      block.length = static_cast<int32_t>(new_end);
    } else {
      // With 100 bytes stored and 50 written at offset 200, the new buffer has 250 bytes: the old
      // 100, then 100 zeros, then the 50. The zeros must be filled in, as a new buffer may hold
      // anything.
      const int64_t length = std::max(old_length, new_end);
      BufferView merged = NewStorageBuffer(store_->pool(), length);
      if (old_length > 0) merged.CopyIn(Range(0, old_length), block.data.get());
      if (planned.offset > old_length) merged.FillRange(Range(old_length, planned.offset - old_length));
      if (planned.bytes.size() > 0) merged.CopyIn(Range(planned.offset, planned.bytes.size()), planned.bytes.get());
      block.data = std::move(merged);
      block.length = static_cast<int32_t>(length);
      // The client's CRC covers what it sent, not the merged block, so a new one is made at the
      // first read.
      planned.stored_form_crc.reset();
    }
    block.deallocated = false;
    // What a read needs is a CRC over exactly data (its length is the
    // block's): the client's where it sent one, else made on first need.
    block.crc = planned.stored_form_crc.value_or(0);
    block.crc_pending = !planned.stored_form_crc.has_value();
    ++block.version;
  }

  // Gives up the bytes of the named blocks but keeps their entries and the size of the file; they
  // read as zeros afterwards. All entries are checked before the first block is changed.
  std::optional<Response> Deallocate(int64_t object_number) {
    const auto& write = request_.write_request();
    if (data_.size() != 0) return StorageArgumentError("a deallocating write carries no data");
    const int64_t size = file_ != nullptr ? file_->size : 0;
    const int64_t object_start = object_number * geometry_.object_size;
    int32_t previous = -1;
    for (const osd::BlockMetadata& entry : write.block_metadata()) {
      if (auto error = CheckEntry(entry, previous)) return error;
      previous = entry.block_number();
      // A block must begin before the end of file: with 8192 bytes and blocks of 4096, block 1
      // passes and block 2 is refused. A file that does not exist has size 0, so any entry is
      // refused.
      if (object_start + int64_t{entry.block_number()} * geometry_.block_size >= size) {
        return StorageArgumentError("Deallocate behind EoF: block " + std::to_string(entry.block_number()));
      }
    }
    StoredFile* file = CreateFile();
    StoredObject& object = file->objects[object_number];
    const auto& entries = write.block_metadata();
    object.blocks.ForEachMade(
        static_cast<size_t>(entries.size()), [&](size_t i) { return entries[static_cast<int>(i)].block_number(); },
        [&](size_t, StoredBlock& block) {
          block.data.Clear();
          block.length = 0;
          block.deallocated = true;
          block.crc = ZeroBlockCrc();
          block.crc_pending = false;
          ++block.version;
        });
    // An empty list of entries changes nothing and gets no new version.
    if (write.block_metadata_size() > 0) object.version = ++file->last_version;
    file->Recount(object_number);
    response_.mutable_write_response();
    AddFileSizeUpdate();
    return std::nullopt;
  }

  // Drops every byte at or past `new_size`; a larger size leaves holes.
  void TruncateTo(StoredFile* file, int64_t new_size) {
    // Noted now, to find at the end how much was freed.
    const int64_t allocated_before = file->AllocatedBytes();
    const int64_t bs = file->block_size;
    for (auto object = file->objects.begin(); object != file->objects.end();) {
      const int64_t object_start = object->first * file->object_size;
      bool changed = false;
      StoredBlocks& blocks = object->second.blocks;
      auto block = blocks.begin();
      for (; block != blocks.end(); ++block) {
        const int64_t block_start = object_start + int64_t{block->first} * bs;
        // The first block that starts at or past the new end; the blocks before it stay.
        if (block_start >= new_size) break;
        StoredBlock& stored = block->second;
        // The block that crosses the new end: with blocks of 4096 and a new size of 5000, block 1
        // starts at 4096 and keeps 904 bytes. A block that already ends before the new size is not
        // touched.
        if (!stored.deallocated && block_start + stored.length > new_size) {
          stored.length = static_cast<int32_t>(new_size - block_start);
          // A shorter view over the same buffer, so an answer that is sending the longer one is
          // not disturbed.
          stored.data = stored.data.CreateView(Range(0, stored.length));
          // The old CRC covered bytes that are cut off now. The new one is made here, with the
          // padding that much longer.
          stored.crc = StorageBlockCrc(file->crc_method, stored.data.get(), stored.length, bs - stored.length);
          stored.crc_pending = false;
          ++stored.version;
          changed = true;
        }
      }
      // The blocks ascend: those past the new end are the rest.
      if (block != blocks.end()) {
        blocks.erase(block, blocks.end());
        changed = true;
      }
      if (changed) object->second.version = ++file->last_version;
      // An object past the end that has a commit id stays, without blocks, so that its id is not
      // lost in an ordinary truncate. The callers with erasure-coding options erase such objects
      // themselves.
      if (object_start >= new_size && object->second.commit_id == 0) {
        object = file->objects.erase(object);
      } else {
        ++object;
      }
    }
    // Objects may be gone, so the whole total is counted again. This has to come before the
    // difference below is taken.
    file->RecountAll();
    file->size = new_size;
    store_->CountReleased(allocated_before - file->AllocatedBytes());
  }

  std::optional<Response> Truncate() {
    if (auto error = NeedGeometry()) return error;
    const auto& truncate = request_.truncate_request();
    if (truncate.new_file_size() < 0) return StorageArgumentError("negative file size");
    if (ChangesRefusedAsFrozen(truncate.truncate_ec_options().repair_overwrite())) {
      return Response::Error(pbrpc::FILE_IS_FROZEN, "file " + request_.storage_file_id() + " is frozen");
    }
    if (truncate.has_truncate_ec_options() && store_->ec_lease_required()) {
      if (auto refused = NeedLease()) return refused;
    }
    StoredFile* file = CreateFile();
    // A repair (catch-up) shortens a stripe without a new epoch.
    const bool repair = truncate.has_truncate_ec_options() && truncate.truncate_ec_options().repair_overwrite();
    // A truncate with an epoch that is not newer is answered like one that was done, but changes
    // nothing; the size and epoch in the answer tell the caller what holds. On a file at epoch 5,
    // epoch 6 cuts and epoch 5 cuts only as a repair.
    if (truncate.truncate_epoch() > file->truncate_epoch ||
        (repair && truncate.truncate_epoch() == file->truncate_epoch)) {
      TruncateTo(file, truncate.new_file_size());
      file->truncate_epoch = truncate.truncate_epoch();
      if (truncate.has_truncate_ec_options()) {
        const int64_t commit_id = truncate.truncate_ec_options().ec_commit_id();
        file->ec_commit_id = commit_id;
        // The objects past the end lose their commit ids; the new last
        // object was changed under the truncate's commit id (cut, or grown
        // with zeros), except in an ordinary truncate of a file that keeps
        // block lengths, whose rewrite of its last block sets it.
        const int64_t objects = file->object_size <= 0 ? 0
                                                       : (truncate.new_file_size() + file->object_size - 1) /
                                                             file->object_size;
        // Now the objects that TruncateTo left for their commit ids go as well. A new size of 0
        // gives 0 objects, so none remain.
        file->objects.erase(file->objects.lower_bound(objects), file->objects.end());
        if (objects > 0 && (repair || file->persistent_format != kPersistentFormatV3)) {
          // Makes the last object when the file grew into one that was not stored, so that it
          // carries the commit id too.
          file->objects[objects - 1].commit_id = commit_id;
        }
        file->RecountAll();
      }
    }
    response_.mutable_truncate_response();
    AddFileSizeUpdate();
    return std::nullopt;
  }

  // Lists the objects changed after the version the caller knows: with a minimum of 7, those at 8
  // and above. An unknown file gives an empty list and no error.
  std::optional<Response> GetObjectVersions() {
    const int64_t minimum = request_.get_object_versions_request().minimum_object_version();
    auto* answer = response_.mutable_get_object_versions_response();
    if (file_ == nullptr) return std::nullopt;
    for (const auto& [number, object] : file_->objects) {
      const int64_t version = object.version + settings_.object_version_offset;
      // An object that was never written, known by its commit id alone, has version 0 and is left
      // out even where the device's offset would lift it above the minimum.
      if (object.version == 0 || version <= minimum) continue;
      auto* entry = answer->add_object_version();
      entry->set_object_number(number);
      entry->set_object_version(version);
    }
    return std::nullopt;
  }

  // Empties the file but keeps its entry, with its geometry, the version of its replica set and
  // the frozen flag. A file that does not exist is an error here, not made anew.
  std::optional<Response> ResetForRebuild() {
    if (store_->ec_lease_required()) {
      if (auto refused = NeedLease()) return refused;
    }
    if (file_ == nullptr) {
      return Response::Error(pbrpc::ENTITY_NOT_FOUND, "no storage file " + request_.storage_file_id());
    }
    // Counted before the objects are cleared, as the number is lost with them.
    store_->CountReleased(file_->AllocatedBytes());
    file_->objects.clear();
    file_->allocated_blocks = 0;
    file_->size = 0;
    file_->truncate_epoch = request_.reset_ec_file_request().truncate_epoch();
    // An emptied stripe holds no erasure-coding state either.
    file_->ec_commit_id = 0;
    file_->ec_dirty = false;
    file_->ec_ungracefully_closed = false;
    // Goes on rather than starting anew, so objects written after the reset get versions above
    // those from before it.
    file_->last_version++;
    response_.mutable_reset_ec_file_response();
    return std::nullopt;
  }

  std::optional<Response> UpdateCommitId() {
    const auto& update = request_.update_ec_object_commit_id_request();
    if (update.object_number() < 0) return StorageArgumentError("negative object number");
    if (store_->ec_lease_required()) {
      if (auto refused = NeedLease()) return refused;
    }
    // Compared before the file is made below, so a mismatch leaves no entry. An object or file
    // that does not exist has id 0.
    const int64_t current = ObjectCommitId(update.object_number());
    if (update.has_expected_object_commit_id() && update.expected_object_commit_id() != current) {
      return Response::Error(pbrpc::COMMIT_ID_MISMATCH, "object commit id is " + std::to_string(current));
    }
    // Makes the file without a geometry, as this request need not bring one; the first write or
    // truncate sets it.
    if (file_ == nullptr) {
      file_ = store_->FindOrCreate(request_.storage_file_id());
      file_->replica_set_version = request_.replica_set().version();
    }
    file_->objects[update.object_number()].commit_id = update.new_object_commit_id();
    file_->ec_dirty = true;
    response_.mutable_update_ec_object_commit_id_response();
    return std::nullopt;
  }

  // LOCK_EXPECTED unless the request's lock_owner_id holds the file's
  // lease now.
  std::optional<Response> NeedLease() {
    StorageLockTable* table = store_->LockTable(request_.storage_file_id());
    table->Expire(lock_now_ms_);
    if (request_.has_lock_owner_id()) {
      // Any lease of this owner on the file will do, whatever range it covers.
      for (const osd::Lock& held : table->LocksOf(request_.lock_owner_id())) {
        if (held.lock_namespace() == osd::Lock::EC_LEASE) return std::nullopt;
      }
    }
    return Response::Error(pbrpc::LOCK_EXPECTED,
                           "no lease of " + request_.lock_owner_id() + " on " + request_.storage_file_id());
  }

  std::optional<Response> GetEcState() {
    osd::GetEcStateResponse* answer = response_.mutable_get_ec_state_response();
    // A file that does not exist answers the state of an empty one.
    osd::EcState state = file_ != nullptr ? file_->AnsweredEcState() : StoredFile().AnsweredEcState();
    // The list may be long, so it is sent when asked for.
    if (!request_.get_ec_state_request().include_object_commit_ids()) state.clear_object_commit_ids();
    *answer->mutable_ec_state() = std::move(state);
    if (file_ != nullptr && file_->frozen) answer->set_frozen(true);
    return std::nullopt;
  }

  // Checks everything first and then sets the state, so a refused commit leaves the file dirty.
  // The lease is needed here even when the store does not require one for writes.
  std::optional<Response> CommitEcState() {
    const auto& commit = request_.commit_ec_state_request();
    if (auto refused = NeedLease()) return refused;
    if (ChangesRefusedAsFrozen(commit.repair_overwrite())) {
      return Response::Error(pbrpc::FILE_IS_FROZEN, "file " + request_.storage_file_id() + " is frozen");
    }
    // Every object's commit id must be the expected one: objects beyond the
    // list expect none.
    const auto& expected = commit.expected_object_commit_id();
    int64_t objects = expected.size();
    // Goes up to the last stored object, so that one the caller does not know of is noticed: with
    // two ids expected and objects 0 to 3 stored, objects 2 and 3 must have id 0.
    if (file_ != nullptr && !file_->objects.empty()) objects = std::max(objects, file_->objects.rbegin()->first + 1);
    for (int64_t number = 0; number < objects; ++number) {
      const int64_t want = number < expected.size() ? expected.Get(static_cast<int>(number)) : 0;
      if (ObjectCommitId(number) != want) {
        return Response::Error(pbrpc::COMMIT_ID_MISMATCH, "object " + std::to_string(number) +
                                                              " has the commit id " +
                                                              std::to_string(ObjectCommitId(number)) + ", not " +
                                                              std::to_string(want));
      }
    }
    if (file_ == nullptr) {
      file_ = store_->FindOrCreate(request_.storage_file_id());
      file_->replica_set_version = request_.replica_set().version();
    }
    file_->ec_commit_id = commit.commit_id();
    file_->ec_dirty = false;
    // A commit alone does not clear the mark of an ungraceful close; the caller must say that it
    // restored all objects.
    if (commit.all_objects_restored()) file_->ec_ungracefully_closed = false;
    response_.mutable_commit_ec_state_response();
    AddFileSizeUpdate();
    return std::nullopt;
  }

  std::optional<Response> Freeze() {
    const auto& freeze = request_.freeze_file_request();
    const int64_t commit_id = file_ != nullptr ? file_->ec_commit_id : 0;
    // Lets the caller freeze the file in the state it knows. A file that does not exist has commit
    // id 0.
    if (freeze.has_expected_ec_commit_id() && freeze.expected_ec_commit_id() != commit_id) {
      return Response::Error(pbrpc::COMMIT_ID_MISMATCH, "commit id is " + std::to_string(commit_id));
    }
    // Freezing makes the file if need be, so that writes which come later are refused. Freezing it
    // again succeeds as well.
    if (file_ == nullptr) file_ = store_->FindOrCreate(request_.storage_file_id());
    file_->frozen = true;
    response_.mutable_freeze_file_response();
    AddFileSizeUpdate();
    return std::nullopt;
  }

  // Turns the table's outcome into the reply. A conflict becomes EAGAIN, the errno POSIX locking
  // gives for a lock held by another; nullopt means granted.
  static std::optional<Response> LockError(const StorageLockTable::Result& result) {
    switch (result.outcome) {
      case StorageLockTable::Outcome::kGranted:
        return std::nullopt;
      case StorageLockTable::Outcome::kConflict:
        return Response::Error(pbrpc::ERRNO, result.detail, pbrpc::POSIX_ERROR_EAGAIN);
      case StorageLockTable::Outcome::kLost:
        return Response::Error(pbrpc::LOST_LOCK, result.detail);
      case StorageLockTable::Outcome::kInvalid:
        break;
    }
    return StorageArgumentError(result.detail);
  }

  std::optional<Response> GetFileSize() {
    // The lock comes first. If it is refused or has to wait, this answer is not filled; for one
    // that waits, AnswerWaitingLockRequests fills in the same fields later. A conflict answered
    // without an error goes on to the size.
    if (request_.has_set_lock_request()) {
      if (std::optional<Response> refused = TakeLock(StorageProc::kGetFileSize)) return refused;
    }
    AddFileSizeUpdate();
    FillGetFileSizeAnswer(file_, response_.mutable_get_file_size_response());
    return std::nullopt;
  }

  std::optional<Response> SetLock() { return TakeLock(StorageProc::kSetLock); }

  // The set_lock_request of a setLock or getFileSize call: granted into the
  // response, refused as an error (or, with lock_conflict_without_error, as
  // a response without the caller's lock), or held open when it waits.
  std::optional<Response> TakeLock(uint32_t proc_id) {
    const std::string& id = request_.storage_file_id();
    const osd::SetLockRequest& lock_request = request_.set_lock_request();
    StorageLockTable* table = store_->LockTable(id);
    const int64_t timeout_ms = lock_now_ms_ + settings_.lock_validity_ms;
    // Fixes the outcome of this request. Requests that waited are tried after it, and locks they
    // get show up in the lists built further down.
    const StorageLockTable::Result result = table->Set(lock_request, lock_now_ms_, timeout_ms);
    // Locks that lapsed on the way may let requests that waited go first.
    store_->AnswerWaitingLockRequests(id, lock_now_ms_);
    if (result.outcome == StorageLockTable::Outcome::kGranted) {
      FillSetLockAnswer(*table, timeout_ms, response_.mutable_set_lock_response());
      return std::nullopt;
    }
    // What waits is a new lease request with the wait flag that met a conflict. Renewals, advisory
    // locks and requests that are lost or invalid are answered at once.
    if (result.outcome == StorageLockTable::Outcome::kConflict && lock_request.wait_for_lock() &&
        !lock_request.is_lock_renew() && IsLeaseRequest(lock_request)) {
      // Notes the device's validity and offsets as they are now, since the request may be granted
      // long after this call. A deferred request brings its own open call, so its client gets the
      // answer there.
      WaitingLockRequest waiting{proc_id, request_, settings_.lock_validity_ms, settings_.size_offset,
                                 settings_.truncate_epoch_offset,
                                 waiting_call_ != nullptr ? waiting_call_ : std::make_shared<HeldCall>()};
      // A response with a stream and no message: Serve passes it on as it is, and the call stays
      // open until the entry is answered.
      Response held;
      held.stream = waiting.answer;
      // The stream was taken before, because the entry is moved away here.
      store_->AddWaitingLockRequest(id, std::move(waiting));
      return held;
    }
    // A refusal that looks like a success: the locks of the file, but no timeout.
    if (result.outcome == StorageLockTable::Outcome::kConflict && settings_.lock_conflict_without_error) {
      auto* answer = response_.mutable_set_lock_response();
      for (const osd::Lock& held : table->AllLocks()) *answer->add_locks() = held;
      return std::nullopt;
    }
    return LockError(result);
  }

  std::optional<Response> CheckLock() {
    if (!request_.check_lock_request().has_lock()) return StorageArgumentError("checkLock without a lock");
    const osd::Lock& probe = request_.check_lock_request().lock();
    // FindConflict drops lapsed locks first, so they conflict with nothing. Without a conflict the
    // probe itself is sent back.
    std::optional<osd::Lock> conflict =
        store_->LockTable(request_.storage_file_id())->FindConflict(probe, lock_now_ms_);
    *response_.mutable_check_lock_response()->mutable_lock() = conflict ? *conflict : probe;
    return std::nullopt;
  }

  std::optional<Response> Unlock() {
    if (!request_.unlock_request().has_lock()) return StorageArgumentError("unlock without a lock");
    const osd::Lock& lock = request_.unlock_request().lock();
    StorageLockTable* table = store_->LockTable(request_.storage_file_id());
    if (auto error = LockError(table->Unlock(lock, lock_now_ms_))) return error;
    // The owner gave the file up: its own waiting requests end, and others
    // may now get what they wait for.
    store_->WithdrawWaitingLockRequests(request_.storage_file_id(), lock.owner_id());
    // Has to follow the withdrawal: tried before it, a waiting request of the same owner could get
    // the very range the owner has just freed.
    store_->AnswerWaitingLockRequests(request_.storage_file_id(), lock_now_ms_);
    auto* answer = response_.mutable_unlock_response();
    // Only what this owner still holds, unlike the answer to setLock, which lists every owner.
    for (const osd::Lock& remaining : table->LocksOf(lock.owner_id())) *answer->add_locks() = remaining;
    return std::nullopt;
  }

  StorageStore* const store_;
  const int64_t device_id_;
  const StorageDeviceSettings settings_;
  // The request and the data belong to the caller and must outlive the Answerer, while the
  // settings are copied.
  const osd::StorageServiceRequest& request_;
  const BufferView& data_;
  StorageDataPieceCrcs data_crcs_;
  // One time for the whole call, so a lock cannot lapse between two of its steps.
  const int64_t lock_now_ms_;
  StorageGeometry geometry_;
  // Points into the store, so it is good only while the store's mutex is held; nothing in the
  // answer refers to it once Run has returned.
  StoredFile* file_ = nullptr;
  osd::StorageServiceResponse& response_;
  std::shared_ptr<HeldCall> waiting_call_;
  std::vector<BufferView> views_;
  int32_t last_block_length_ = 0;
};

// ---------------------------------------------------------------------------
// StorageDevice

namespace {

// Read by the constructor to register and by the destructor to unregister. A new procedure needs a
// line here and a case in Run: without the first its calls do not reach the device, without the
// second they are answered as unknown.
constexpr uint32_t kStorageProcIds[] = {
    StorageProc::kRead,          StorageProc::kWrite,
    StorageProc::kTruncate,      StorageProc::kDeleteFile,
    StorageProc::kGetFileSize,   StorageProc::kSetLock,
    StorageProc::kCheckLock,     StorageProc::kUnlock,
    StorageProc::kSyncFile,      StorageProc::kGetEcState,
    StorageProc::kCommitEcState, StorageProc::kNotifyClose,   StorageProc::kInconsistentRead,
    StorageProc::kGetObjectVersions, StorageProc::kResetFileForEcRebuild,
    StorageProc::kUpdateEcObjectCommitId, StorageProc::kFreezeFile};

// Rewrites a built answer as `fault` asks.
void ApplyAnswerFault(const StorageFault& fault, uint32_t proc_id, const osd::StorageServiceRequest& request,
                      int32_t block_size, int32_t block_number_past_end, osd::StorageServiceResponse* response,
                      std::vector<BufferView>* views) {
  using Kind = StorageFault::Kind;
  // Set for the two reads, which have entries. It stays null for other procedures, and the faults
  // that edit entries then do nothing.
  google::protobuf::RepeatedPtrField<osd::BlockMetadata>* entries = nullptr;
  if (proc_id == StorageProc::kRead) entries = response->mutable_read_response()->mutable_block_metadata();
  if (proc_id == StorageProc::kInconsistentRead) {
    entries = response->mutable_inconsistent_read_response()->mutable_block_metadata();
  }
  switch (fault.kind) {
    case Kind::kCorruptPayload: {
      // With until_verify_crc, a read that asks for CRC verification gets correct bytes, so a
      // client that tries again that way succeeds.
      if (fault.until_verify_crc && request.read_request().verify_crc()) break;
      for (BufferView& view : *views) {
        if (view.size() == 0) continue;
        // Copied first, as the view shows the store's own bytes and the damage must stay in this
        // one answer.
        BufferView copy = AllocateStandalone(view.size());
        copy.CopyIn(Range(0, view.size()), view.get());
        // XOR with a value other than 0 changes the byte whatever it was. Just the first view that
        // has bytes is damaged.
        copy[0] = static_cast<char>(copy[0] ^ 0x5A);
        view = std::move(copy);
        break;
      }
      break;
    }
    case Kind::kLongPayload: {
      BufferView extra = AllocateStandalone(1);
      extra[0] = 0;
      views->push_back(std::move(extra));
      break;
    }
    case Kind::kShortPayload:
      if (entries != nullptr && !entries->empty()) {
        // Cuts into the data of the last entry but one: 3 entries of 4096 keep 2 * 4096 - 1 = 8191
        // bytes. With a single entry the sum is -1, so nothing is kept.
        const int64_t keep = std::max<int64_t>(0, int64_t{entries->size() - 1} * block_size - 1);
        TrimStorageViews(static_cast<uint64_t>(keep), views);
      }
      break;
    case Kind::kEntriesOutOfOrder:
      if (entries != nullptr && entries->size() >= 2) entries->SwapElements(0, 1);
      break;
    case Kind::kEntryDuplicated:
      if (entries != nullptr && !entries->empty()) {
        const osd::BlockMetadata first = entries->Get(0);
        *entries->Add() = first;
        // Carries the copy from the end to the place after the first entry: A B C A becomes A B A
        // C, then A A B C.
        for (int i = entries->size() - 1; i > 1; --i) entries->SwapElements(i, i - 1);
      }
      break;
    case Kind::kFirstEntryRemoved:
      if (entries != nullptr && !entries->empty()) entries->DeleteSubrange(0, 1);
      break;
    case Kind::kEntryOutsideObject:
      if (entries != nullptr) {
        osd::BlockMetadata* outside = entries->Add();
        outside->set_block_number(block_number_past_end);
        outside->set_padding_block(true);
      }
      break;
    case Kind::kV3WithoutBlockLength:
      // The block length is on the last entry, where AnswerBlocks puts it.
      if (entries != nullptr && !entries->empty()) entries->rbegin()->clear_block_length();
      break;
    case Kind::kV3BlockLengthAboveBlockSize:
      if (entries != nullptr && !entries->empty()) entries->rbegin()->set_block_length(block_size + 1);
      break;
    case Kind::kNoFileSizeUpdate:
      response->clear_file_size_update();
      break;
    case Kind::kNoLockTimeout:
      if (response->has_set_lock_response()) response->mutable_set_lock_response()->clear_lock_timeout_timestamp_ms();
      break;
    case Kind::kNoSetLockResponse:
      response->clear_set_lock_response();
      break;
    case Kind::kNoEcState:
      if (response->has_get_file_size_response()) response->mutable_get_file_size_response()->clear_ec_state();
      break;
    case Kind::kWithoutLocks:
      if (response->has_set_lock_response()) response->mutable_set_lock_response()->clear_locks();
      break;
    case Kind::kWithoutOwner:
      if (response->has_set_lock_response()) {
        auto* locks = response->mutable_set_lock_response()->mutable_locks();
        locks->erase(std::remove_if(locks->begin(), locks->end(),
                                    [&](const osd::Lock& lock) { return lock.owner_id() == fault.omitted_owner_id; }),
                     locks->end());
      }
      break;
    case Kind::kEditAnswer:
      if (fault.edit_answer) fault.edit_answer(*response);
      break;
    case Kind::kNoBlockVersions:
      if (entries != nullptr) {
        for (osd::BlockMetadata& entry : *entries) entry.clear_block_version();
      }
      break;
    case Kind::kOlderTruncateEpoch: {
      // Taken from the truncate or from the one carried by a write, less 1: the answer then claims
      // an epoch older than the one the client asked for.
      const int64_t epoch = request.has_truncate_request()
                                ? request.truncate_request().truncate_epoch()
                                : request.write_request().piggy_backed_truncate().truncate_epoch();
      response->mutable_file_size_update()->set_truncate_epoch(epoch - 1);
      break;
    }
    case Kind::kSmallerTruncateSize: {
      const int64_t size = request.has_truncate_request()
                               ? request.truncate_request().new_file_size()
                               : request.write_request().piggy_backed_truncate().new_file_size();
      response->mutable_file_size_update()->set_size_in_bytes(size - 1);
      break;
    }
    case Kind::kObjectVersionNotAboveMinimum: {
      // An entry GetObjectVersions itself would not give, as it lists versions above the minimum.
      auto* entry = response->mutable_get_object_versions_response()->add_object_version();
      entry->set_object_number(0);
      entry->set_object_version(request.get_object_versions_request().minimum_object_version());
      break;
    }
    case Kind::kNegativeObjectNumber: {
      auto* entry = response->mutable_get_object_versions_response()->add_object_version();
      entry->set_object_number(-1);
      // The version is one the client has to accept, so that the object number alone is wrong.
      entry->set_object_version(request.get_object_versions_request().minimum_object_version() + 1);
      break;
    }
    // The other kinds do not edit the answer: Handle and Serve act on them, by deferring, failing,
    // delaying, cutting or holding the call.
    default:
      break;
  }
}

}  // namespace

StorageDevice::StorageDevice(RpcServer* server, int64_t device_id, std::shared_ptr<StorageStore> store,
                             ArrivingRequestParser* parser)
    : server_(server), device_id_(device_id), store_(std::move(store)), parser_(parser) {
  // The handlers keep `this`, so the device must stay where it is until its destructor has
  // unregistered them, and the server must outlive the device.
  for (const uint32_t proc_id : kStorageProcIds) {
    server_->Register(StorageProc::kInterfaceId, proc_id,
                      [this, proc_id](const Request& request) { return Handle(proc_id, request); });
  }
}

StorageDevice::~StorageDevice() {
  server_->Unregister(StorageProc::kInterfaceId, kStorageProcIds);
}

// Calls already under way go on with the copy they took; this holds from the next call on.
void StorageDevice::SetSettings(const StorageDeviceSettings& settings) {
  MutexLock lock(&mutex_);
  settings_ = settings;
}

// Faults are tried in the order they were added, and the first that matches is used.
void StorageDevice::AddFault(StorageFault fault) {
  MutexLock lock(&mutex_);
  faults_.push_back(ArmedFault{std::move(fault)});
}

void StorageDevice::ClearFaults() {
  MutexLock lock(&mutex_);
  faults_.clear();
}

// nullopt goes back to the real clocks. A set time counts for both the capabilities and the locks
// of this device's calls.
void StorageDevice::SetNowMs(std::optional<int64_t> now_ms) {
  {
    MutexLock lock(&mutex_);
    now_ms_ = now_ms;
  }
  // Done after the device's mutex is released, as this takes the store's. Requests waiting for a
  // lock that has lapsed by the new time are answered right here, without another call.
  if (now_ms.has_value()) store_->ExpireLocks(*now_ms);
}

std::vector<RecordedStorageRequest> StorageDevice::requests() const {
  MutexLock lock(&mutex_);
  return requests_;
}

void StorageDevice::ClearRequests() {
  MutexLock lock(&mutex_);
  requests_.clear();
}

void StorageDevice::SetRecording(bool on) {
  MutexLock lock(&mutex_);
  recording_ = on;
}

// Needs the device's mutex. At most one fault is used for a call.
std::optional<StorageFault> StorageDevice::TakeFault(uint32_t proc_id,
                                                     const osd::StorageServiceRequest& request) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!StorageFaultMatches(it->fault, proc_id, request)) continue;
    // Lets the first `skip` matching calls pass, and a fault further down may take them. With skip
    // 2 and count 1 the third matching call is hit, and the fault is then dropped.
    if (it->seen++ < it->fault.skip) continue;
    // Copied before the entry may be erased. A negative count keeps the fault for good.
    StorageFault taken = it->fault;
    if (it->fault.count >= 0 && ++it->taken >= it->fault.count) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

Response StorageDevice::Handle(uint32_t proc_id, const Request& call) {
  // A connection thread's request and answer keep their parts from call to
  // call: a 1 MiB call's 256 block entries are parsed and answered into
  // objects already there.  A call that finds them in use gets messages on
  // an arena whose first block is on the stack.
  thread_local osd::StorageServiceRequest reused_request;
  thread_local osd::StorageServiceResponse reused_answer;
  // True while a call on this thread uses the two objects above; a call that starts on the same
  // thread meanwhile must not overwrite them.
  thread_local bool reused_in_use = false;
  alignas(16) char arena_block[kStorageArenaBlockBytes];
  google::protobuf::ArenaOptions arena_options;
  arena_options.initial_block = arena_block;
  arena_options.initial_block_size = sizeof arena_block;
  google::protobuf::Arena arena(arena_options);
  const bool reuse = !reused_in_use;
  // Clears the flag on every way out of the function, the early returns included.
  struct InUse {
    bool* flag;
    explicit InUse(bool* in_use) : flag(in_use) { *flag = true; }
    ~InUse() { *flag = false; }
  };
  // Filled just by the call that took the objects: an inner call on the arena must not clear the
  // flag of the outer one.
  std::optional<InUse> in_use;
  if (reuse) in_use.emplace(&reused_in_use);
  osd::StorageServiceRequest& request =
      reuse ? reused_request : *google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena);
  osd::StorageServiceResponse* answer =
      reuse ? &reused_answer : google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&arena);
  // The reused answer still holds the one before. Clear empties it but keeps its parts allocated,
  // which is the point of reusing it.
  answer->Clear();
  // A large request's message was parsed beside the receive of its data,
  // from the same bytes, which the server core has checked since.
  const bool parsed =
      call.early_number != 0 && parser_ != nullptr && parser_->Take(call.early_number, call.message, &request);
  // Parsed here when the message was not parsed early, or when the parser has no result for it.
  if (!parsed && !request.ParseFromArray(call.message.data(), static_cast<int>(call.message.size()))) {
    return StorageArgumentError("storage request does not parse");
  }
  StorageDeviceSettings settings;
  std::optional<StorageFault> fault;
  int64_t now_ms = 0;
  int64_t lock_now_ms = 0;
  {
    // Settings, times, record and fault are taken in one hold of the mutex, so a change by the
    // test falls either before or after this call as a whole.
    MutexLock lock(&mutex_);
    settings = settings_;
    // 0 stands for no time set, and Serve takes the wall clock then. The time for locks falls back
    // on the global time instead, which is what their expiries are given in.
    now_ms = now_ms_.value_or(0);
    lock_now_ms = now_ms_.has_value() ? *now_ms_ : GetGlobalTimeMs();
    // Recorded before faults and settings come into play, so a call that gets no answer shows up
    // as well.
    if (recording_) {
      requests_.push_back(
          RecordedStorageRequest{proc_id, request, call.data.size(), call.info.connection_id, call.data_view});
    }
    // A dead device uses up no fault.
    if (!settings.dead) fault = TakeFault(proc_id, request);
    if (fault && fault->kind == StorageFault::Kind::kDefer) {
      // A deferred request is kept without its data, and ServeDeferredRequests serves it with an
      // empty view.
      if (!call.data.empty()) return StorageArgumentError("a deferred request carries no data");
      DeferredRequest deferred{proc_id, request, std::make_shared<HeldCall>()};
      Response held;
      // Both sides share the call: the connection keeps it open through the response, and the list
      // finishes it later.
      held.stream = deferred.call;
      deferred_.push_back(std::move(deferred));
      return held;
    }
  }
  Response response = Serve(proc_id, request, call.data_view, settings, fault, now_ms, lock_now_ms, answer,
                            nullptr, {call.data_piece_bytes, call.data_piece_crcs}, call.TakeAnswerRoom());
  MutexLock lock(&mutex_);
  // Counted after the call was served, refusals and unanswered calls included; a deferred one
  // counts when it is taken up.
  ++served_[proc_id];
  return response;
}

size_t StorageDevice::ServedCount(uint32_t proc_id) const {
  MutexLock lock(&mutex_);
  const auto found = served_.find(proc_id);
  return found != served_.end() ? found->second : 0;
}

size_t StorageDevice::ServeDeferredRequests() {
  std::vector<DeferredRequest> deferred;
  {
    // The list is taken out as a whole, so the mutex is free while the requests are served.
    // Requests deferred meanwhile wait for the next call of this method.
    MutexLock lock(&mutex_);
    deferred.swap(deferred_);
  }
  for (DeferredRequest& waiting : deferred) {
    StorageDeviceSettings settings;
    int64_t now_ms = 0;
    int64_t lock_now_ms = 0;
    {
      MutexLock lock(&mutex_);
      // The settings and time of now, not those of the arrival, and read anew for each request.
      settings = settings_;
      now_ms = now_ms_.value_or(0);
      lock_now_ms = now_ms_.has_value() ? *now_ms_ : GetGlobalTimeMs();
    }
    osd::StorageServiceResponse answer;
    // Served without a fault, so it cannot be deferred again. It passes on its open call in case a
    // lock request has to wait.
    Response response = Serve(waiting.proc_id, waiting.request, BufferView(), settings, std::nullopt, now_ms,
                              lock_now_ms, &answer, waiting.call);
    {
      MutexLock lock(&mutex_);
      ++served_[waiting.proc_id];
    }
    // A lock request that waits now is answered through its call later.
    if (response.stream == waiting.call) continue;
    waiting.call->Finish(std::move(response));
  }
  // Counts what was taken up, including lock requests that are waiting now.
  return deferred.size();
}

Response StorageDevice::Serve(uint32_t proc_id, const osd::StorageServiceRequest& request, const BufferView& data,
                              const StorageDeviceSettings& settings, const std::optional<StorageFault>& fault,
                              int64_t now_ms, int64_t lock_now_ms, osd::StorageServiceResponse* answer,
                              std::shared_ptr<HeldCall> waiting_call, StorageDataPieceCrcs data_crcs,
                              AnswerRoom room) {
  // Only the expiry of the capability goes by this time.
  if (now_ms == 0) now_ms = StorageWallClockMs();
  Response response;
  if (settings.dead) {
    response.silent = true;
    return response;
  }
  using Kind = StorageFault::Kind;
  // An error or a silence set by a fault ends the call before the store is reached, so a write hit
  // by it is not stored.
  if (fault && fault->kind == Kind::kError) {
    response.error = fault->error;
    return response;
  }
  if (fault && fault->kind == Kind::kSilent) {
    response.silent = true;
    return response;
  }
  // The envelope: the capability must be valid for this device.
  if (request.has_access_capability()) {
    const auto& capability = request.access_capability();
    // A capability that expires at this very millisecond still passes: 1000 is not below 1000.
    if (capability.has_global_expiration_timestamp_ms() &&
        capability.global_expiration_timestamp_ms() < now_ms) {
      return Response::Error(pbrpc::CAPABILITY_INVALID, "capability expired");
    }
    const auto& allowed = capability.allowed_device_id();
    // An empty list names no devices and thus allows any.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), device_id_) == allowed.end()) {
      return Response::Error(pbrpc::CAPABILITY_INVALID,
                             "device " + std::to_string(device_id_) + " is not allowed by the capability");
    }
  }

  Answerer answerer(store_.get(), device_id_, settings, request, data, lock_now_ms, answer);
  // Takes over a list of views whose room is used again. It has to come empty, as AnswerBlocks
  // appends to it and would send what it finds.
  answerer.views() = std::move(room.data_views);
  if (waiting_call != nullptr) answerer.set_waiting_call(std::move(waiting_call));
  answerer.set_data_piece_crcs(data_crcs);
  {
    MutexLock lock(store_->mutex());
    std::optional<Response> error = answerer.Run(proc_id);
    // Released early: giving memory back, faults and serializing do not hold up other calls. The
    // views stay good without the mutex, because a stored block gets a new view when it changes
    // and its old bytes are left alone.
    lock.unlock();
    store_->GiveBackReleasedMemory();
    // Not always a refusal: a lock request that waits comes back this way too, as a response with
    // just a stream.
    if (error) {
      // A held call holds its refusal too (a write refused as frozen, say).
      if (fault && fault->kind == Kind::kHold) error->hold_final = true;
      return *error;
    }
  }
  // The store has been changed by now, so a write whose answer is spoiled here is stored
  // nonetheless. The block size is 0 for calls that need no geometry, and the number past the end
  // is not computed then.
  if (fault) {
    ApplyAnswerFault(*fault, proc_id, request, answerer.geometry().block_size,
                     answerer.geometry().block_size > 0 ? answerer.geometry().block_number_past_end() : 0,
                     &answerer.response(), &answerer.views());
  }
  // Uses the room of an earlier message again; SerializeToString replaces what is in it.
  response.message = std::move(room.message);
  answerer.response().SerializeToString(&response.message);
  response.data_views = std::move(answerer.views());
  // These three leave the answer itself correct and change how it is sent.
  if (fault && fault->kind == Kind::kDelay) response.delay = fault->delay;
  if (fault && fault->kind == Kind::kCut) response.fault = FaultKind::kCloseMidRecord;
  if (fault && fault->kind == Kind::kHold) response.hold_final = true;
  return response;
}

// ---------------------------------------------------------------------------
// StorageCluster

StorageCluster::StorageCluster(Options options, ResolverService* resolver)
    : store_(std::make_shared<StorageStore>(options.pool)), parser_(std::make_unique<ArrivingRequestParser>()) {
  CHECK(!options.addresses.empty()) << "storage devices need an address";
  for (size_t i = 0; i < options.device_ids.size(); ++i) {
    ServerOptions server_options;
    // The addresses are given out in turn: with 3 devices and 2 addresses, the first and the third
    // share one.
    server_options.addresses = {options.addresses[i % options.addresses.size()]};
    server_options.record_pool = options.pool;
    server_options.tls = options.tls;
    // A device serves its connections concurrently, as a real one does: a
    // client's connections (and those of several clients) do not queue
    // behind each other's calls.  The store's and the device's mutexes keep
    // the data consistent; stored blocks are never changed in place, so an
    // answer in flight keeps the bytes it was given.
    server_options.connection_threads = kStorageConnectionThreads;
    // DataCrcKnown finds a CRC made during the receive when the blocks of the file have this size.
    server_options.data_piece_crc_bytes = kStoragePieceCrcBytes;
    server_options.data_piece_crcs_wanted = FirstWriteEntryCarriesCrc;
    // Holds a plain pointer to the parser, so the servers must be gone before it; the destructor
    // clears them while the parser still lives.
    server_options.message_arrived = [parser = parser_.get()](uint64_t number, const BufferView& record,
                                                              std::string_view message) {
      parser->Post(number, record, message);
    };
    servers_.push_back(std::make_unique<RpcServer>(server_options));
    // The server comes first, as the device registers its procedures with it. The two lists grow
    // together, and StopDevice relies on equal positions.
    devices_.push_back(
        std::make_unique<StorageDevice>(servers_.back().get(), options.device_ids[i], store_, parser_.get()));
    if (resolver != nullptr) {
      resolver->SetEndpoints(StorageDeviceTarget(options.device_ids[i]),
                             {MakeNetworkEndpoint(servers_.back()->endpoint(),
                                                  options.tls.has_value() && options.tls->mode == SecurityMode::kNegotiate)});
    }
  }
}

StorageCluster::~StorageCluster() {
  for (const int fd : stopped_ports_) ::close(fd);
  // Devices go before servers: a device unregisters from its server in its destructor. The sockets
  // that reserve the ports of stopped devices were closed above.
  devices_.clear();
  servers_.clear();
}

// A device that does not exist, or was stopped, ends the process through the CHECK.
StorageDevice& StorageCluster::device(int64_t device_id) const {
  StorageDevice* found = nullptr;
  for (const auto& device : devices_) {
    if (device->device_id() == device_id) found = device.get();
  }
  CHECK(found != nullptr) << "no storage device " << device_id;
  return *found;
}

// Binds the port of a stopped server without listening on it, so clients that still try it are
// refused and do not reach some other server that got the same port.
void StorageCluster::ReservePort(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  // Other than IPv4 addresses are left without a reservation.
  if (::inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr) != 1) return;
  // Without address reuse first: then no server that asks for reuse binds
  // the port either.  The closed server's connections may still hold it in
  // TIME_WAIT, which only a socket with reuse may bind past; bound, even
  // that one keeps the port out of every client's choice of source port.
  for (const int reuse : {0, 1}) {
    // Closed on exec, so a child process does not keep the port after the cluster has closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHECK(fd >= 0) << "socket: " << std::strerror(errno);
    if (reuse != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    // On success the socket stays open until the cluster is destroyed. If both tries fail the port
    // is simply not reserved.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      stopped_ports_.push_back(fd);
      return;
    }
    ::close(fd);
  }
}

void StorageCluster::StopDevice(int64_t device_id) {
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i]->device_id() != device_id) continue;
    // A copy, as the server it comes from is destroyed before the port is reserved.
    const Endpoint endpoint = servers_[i]->endpoint();
    // The device first: it unregisters its procedures from the server.
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(i));
    // Taken from the same position as the device, which keeps the two lists in step. The store is
    // shared, so the files stay for the other devices.
    servers_.erase(servers_.begin() + static_cast<std::ptrdiff_t>(i));
    // Must follow the end of the server, which holds the port until then.
    ReservePort(endpoint);
    return;
  }
  CHECK(false) << "no storage device " << device_id;
}

// The reference belongs to the device's server and ends with StopDevice.
const Endpoint& StorageCluster::endpoint(int64_t device_id) const { return device(device_id).server()->endpoint(); }

}  // namespace velmora::testcluster
