// The rewrite of the new last block on a truncate, for the formats whose
// storage keeps the length of every block: the block that holds the new end
// of the stripe's storage file is read, cut at the new end and written back
// together with the truncate, so that an encrypted block (one cipher unit)
// is never stored in part.  Two ways: piggy-backed on the write of the
// block (the write carries the truncate and the block version read, and the
// storage service refuses it when another client changed the block in
// between), and plain (read through the cache, truncate into the block,
// write back through the cached object).
#include "cache/last_block_rewrite.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/range.h"
#include "cache/block_crc.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_commit_id_store.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "io/read_result.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// Counts attempts rather than truncates: it goes up before the request is sent, so a rewrite
// refused twice and then accepted adds 3. Files that are not encrypted count as well.
CounterMetric g_encrypted_write_truncate("/client/cache/encrypted_write_truncate",
                                         "Number piggy-backed truncate on writes");

// Attempts of the piggy-backed rewrite while another client keeps changing
// the block between its read and its write.
constexpr int32_t kRewriteAttempts = 100;

// Raises the gauge of outstanding writes for the lifetime of one request,
// also when it fails.
class RewriteWriteInProgress {
 public:
  RewriteWriteInProgress() { cache_metrics::writes_in_progress.IncrementBy(1); }
  ~RewriteWriteInProgress() { cache_metrics::writes_in_progress.DecrementBy(1); }
  // A copy would lower the gauge a second time for one raise.
  RewriteWriteInProgress(const RewriteWriteInProgress&) = delete;
  RewriteWriteInProgress& operator=(const RewriteWriteInProgress&) = delete;
};

// Gives back the caller's use of a cached object on every exit.
class ObjectUse {
 public:
  // Takes over a use the caller already holds; the count is not raised here.
  explicit ObjectUse(CachedObject* object) : object_(object) {}
  ~ObjectUse() { Release(); }
  ObjectUse(const ObjectUse&) = delete;
  ObjectUse& operator=(const ObjectUse&) = delete;
  // Clearing the pointer makes a second call harmless, so an early Release() and the destructor
  // together lower the count once.
  void Release() {
    if (object_ != nullptr) object_->refcount()->Decrease();
    object_ = nullptr;
  }

 private:
  // Null once the use has been given back.
  CachedObject* object_;
};

// Serves the plain truncate and the piggy-backed write alike, so that either failure shows both
// messages in full.
std::string RewriteAnswerText(const std::string& global_file_id, const osd::StorageServiceRequest& request,
                              const osd::StorageServiceResponse& response) {
  return "Truncate (f:" + global_file_id + ") response is missing a valid file size update. request:" +
         rpc::MessageTextOneLine(request) + " response: " + rpc::MessageTextOneLine(response);
}

}  // namespace

std::string NewLastBlock::ToString() const {
  return "object " + std::to_string(object_no) + " block " + std::to_string(block_index) + " (" +
         std::to_string(block_in_object) + " in object, offset " + std::to_string(offset_in_object) +
         ") write length " + std::to_string(write_length) + " read length " + std::to_string(read_length);
}

// Splits on where the new end falls, because an end on a boundary belongs to the block before it.
// The examples below use blocks of 4096 and objects of 16384 bytes. The old size matters for
// `read_length` alone: with block 9 as the new last block, an old size of 36864 gives 36864 / 4096
// = 9, which is not below 9, so a whole block is to be read although the old data ends right at
// its start; 36863 gives 8 and nothing is read.
NewLastBlock ComputeNewLastBlock(int64_t new_size, int64_t old_size, int64_t object_size, int32_t block_size) {
  CHECK(new_size > 0) << new_size;
  CHECK(block_size > 0 && object_size >= block_size && object_size % block_size == 0)
      << object_size << " " << block_size;
  const int64_t blocks_per_object = object_size / block_size;
  NewLastBlock block;
  // The end lies inside a block. 36964 gives object 2, block 9, offset 4096 * (9 % 4) = 4096 and
  // 100 bytes to write.
  if (new_size % object_size != 0 && new_size % block_size != 0) {
    block.object_no = new_size / object_size;
    block.block_index = new_size / block_size;
    block.offset_in_object = int64_t{block_size} * (block.block_index % blocks_per_object);
    block.write_length = new_size % block_size;
  } else if (new_size % object_size != 0) {
    // The end is a block boundary within an object, so the block before it is full and last. 40960
    // gives object 2, block 10 - 1 = 9, offset 4096 and 4096 bytes to write.
    block.object_no = new_size / object_size;
    block.block_index = new_size / block_size - 1;
    block.offset_in_object = std::max<int64_t>(0, int64_t{block_size} * (block.block_index % blocks_per_object));
    block.write_length = block_size;
  } else {
    // The end is an object boundary, so both numbers step back by one. 49152 gives object 3 - 1 =
    // 2, block 12 - 1 = 11 and offset 12288, the object's last block.
    block.object_no = new_size / object_size - 1;
    block.block_index = new_size / block_size - 1;
    block.offset_in_object = object_size - block_size;
    block.write_length = block_size;
  }
  CHECK(block.offset_in_object % block_size == 0)
      << "new_eof_offset_in_object % block_size_ == 0: " << block.offset_in_object % block_size << " "
      << block.offset_in_object;
  block.block_in_object = static_cast<int32_t>(block.offset_in_object / block_size);
  block.block_start = block.object_no * object_size + block.offset_in_object;
  // Ties the two derivations together: for 36964 the object and offset give 2 * 16384 + 4096 =
  // 36864, and so does 36964 - 100.
  CHECK(block.block_start == new_size - block.write_length) << block.ToString() << " new size " << new_size;
  // The old data does not reach the new last block: nothing to read.
  block.read_length = old_size <= 0 || block.block_index > old_size / block_size ? 0 : block_size;
  return block;
}

// Works out the block once, then lets one of the two rewrites read, cut and store it. The rewrites
// change the cache without taking `io_mutex_` or `cache_mutex_`, which WriteTruncateEncryptedEc
// takes around the same TruncateInCache call, so they rely on their caller for that.
void ObjectCacheIO::TruncateWithPersistentBlockLength(int64_t new_size, int64_t truncate_epoch,
                                                      const osd::TruncateEcOptions* ec_options,
                                                      ObjectCommitIdStore* ec_state, const char* lock_owner_id) {
  TraceSpan span("ObjectCacheIO::TruncateWithPersistentBlockLength::begin",
                 "ObjectCacheIO::TruncateWithPersistentBlockLength::end");
  if (is_ec_file_) CHECK(ec_state != nullptr && ec_options != nullptr) << global_file_id_;
  // The old size ends up in `read_length`, which the plain way alone uses; the piggy-backed way
  // asks for the whole block and goes by the bytes that come back.
  const FileSizeRecord old_size = file_size_holder_.GetFileSizeRecord();
  const NewLastBlock block =
      ComputeNewLastBlock(new_size, old_size.logical_size_in_bytes(), object_size_, block_size_);
  // A lambda, so that a retry asks the store again instead of repeating an id that may have become
  // outdated. Both rewrites check that it is 0 for a file that is not erasure-coded.
  auto expected_read_commit_id = [&]() -> int64_t {
    return is_ec_file_ ? ec_state->GetObjectCommitId(stripe_no_, block.object_no) : 0;
  };

  if (piggyback_truncate_on_write_) {
    // Ends by the break after a success or by a throw. An attempt starts over with a new read,
    // which brings the block's current version for the next write.
    for (int32_t attempt = 0;; ++attempt) {
      try {
        RewriteBlockUnmutexedPiggybacked(block.object_no, block.block_in_object, block.offset_in_object,
                                         block.write_length, new_size, truncate_epoch, expected_read_commit_id(),
                                         ec_options, lock_owner_id);
        break;
      } catch (const ErrorResponseException& error) {
        // Another error would not be cured by reading the block again, so it goes straight to the
        // caller.
        if (error.error_type() != pbrpc::BLOCK_VERSION_MISMATCH) throw;
        // Nothing was truncated: the caller must learn of it, and no commit
        // id is recorded for a rewrite that did not happen.
        if (attempt + 1 >= kRewriteAttempts) {
          LOG(WARNING) << global_file_id_ << " Encrypted EOF rewrite: read outdated at write in all " << kRewriteAttempts
                       << " attempts. Giving up. Error: " << error.what();
          throw;
        }
        // The number logged counts from 0: the first retry shows 0/100 and the last one 98/100,
        // since the refusal of attempt 99 is thrown above.
        LOG(INFO) << global_file_id_ << " Encrypted EOF rewrite: read outdated at write."
                  << " Retrying (" << attempt << "/" << kRewriteAttempts << "). Error: " << error.what();
      }
    }
  } else {
    // The storage file is first cut one byte into the new last block.
    RewriteBlockUnmutexed(block.object_no, block.offset_in_object, block.read_length, block.write_length,
                          block.block_start + 1, truncate_epoch, expected_read_commit_id(), ec_options,
                          lock_owner_id);
  }
  // Reached when a rewrite has returned normally; an exception from either way leaves the recorded
  // commit id as it was.
  if (is_ec_file_) ec_state->UpdateObjectCommitIds(stripe_no_, block.object_no, ec_options->ec_commit_id());
}

// The object must be in the cache and its changes written back, or the process dies here: both
// rewrites depend on no older copy staying behind. The eviction is announced after the object has
// gone.
void ObjectCacheIO::DropRewrittenObject(obj_t object_no) {
  auto it = cache_.find(object_no);
  CHECK(it != cache_.end()) << global_file_id_ << " object " << object_no;
  const bool dropped = DropIfClean(&it, {.wait = true});
  CHECK(dropped == true) << global_file_id_ << " object " << object_no;
  if (evict_notification_cb_) evict_notification_cb_(object_no);
}

// The order is fixed: read the old bytes, cut the storage file, write the bytes into the cached
// object, write that back, drop it. Cutting first would lose the data, since the cut leaves one
// byte of the block. For a new size of 36964 the file is cut to 36865, and the write-back of 100
// bytes at 36864 brings it to 36964. The extra byte also keeps `truncate_to_size` above 0 when the
// block is the file's first, as the check for erasure-coded files demands.
void ObjectCacheIO::RewriteBlockUnmutexed(obj_t object_no, int64_t offset_in_object, int64_t read_length,
                                          int64_t write_length, int64_t truncate_to_size, int64_t truncate_epoch,
                                          int64_t expected_read_commit_id, const osd::TruncateEcOptions* ec_options,
                                          const char* lock_owner_id) {
  CHECK(read_length <= block_size_) << "read_length must be leq than block_size: " << read_length;
  CHECK(write_length <= block_size_) << "write_length must be leq than block_size: " << write_length;
  CHECK((is_ec_file_ && ec_options != nullptr && truncate_epoch > 0 && truncate_to_size > 0 &&
         expected_read_commit_id >= 0) ||
        (!is_ec_file_ && ec_options == nullptr && expected_read_commit_id == 0))
      << "Illegal arguments: " << is_ec_file_ << " "
      << (ec_options != nullptr ? rpc::MessageTextOneLine(*ec_options) : std::string("-")) << " " << truncate_epoch
      << " " << truncate_to_size << " " << expected_read_commit_id << " " << read_length << " " << write_length;
  TraceSpan span("ObjectCacheIO::RewriteBlock::begin", "ObjectCacheIO::RewriteBlock::end");
  BufferView block = GetBufferPool()->AllocateView(block_size_);

  // The truncate holds the stripe's block locking, the block and the bypass
  // barrier already (taken before `io_mutex_`), so none is taken here.
  CachedObject* object = GetOrCreateUnmutexed(object_no, {.prefer_blocks = true}, std::nullopt,
                                                AccessPattern::Sequential);
  // Also gives the use back when the read or the truncate below throws.
  ObjectUse use(object);
  // Memory the object allocates here has to enter the cache's total, or the total would drift from
  // what the objects hold.
  current_cache_size_allocated_bytes_.fetch_add(object->AllocateMemoryForRange(offset_in_object, block_size_));

  int64_t got = 0;
  // An erasure-coded object with an expected commit id of 0 is treated as having no stored data,
  // even if the old size reaches the block; the block then starts as zeros.
  const bool nothing_to_read = read_length < 1 || (is_ec_file_ && read_length > 0 && expected_read_commit_id == 0);
  if (!nothing_to_read) {
    ReadResultCollector collector(block_size_, block.get());
    got = object->Read(offset_in_object, block_size_, collector.view(), false, nullptr);
    // A short read is not an error: the missing bytes become zeros below, as for a file that
    // grows.
    if (got < read_length) {
      LOG(INFO) << global_file_id_ << " RewriteBlock: Expected " << read_length << " but got " << got
                << ". Probably a concurrent modification by another client";
    }
  }
  // Fills the gap between the bytes read and the new end. With 100 bytes read and 3000 to write,
  // bytes 100 to 2999 become zeros; otherwise whatever the buffer held would be stored as file
  // data.
  if (got < write_length) block.FillRange(Range(got, write_length - got));

  if (truncate_to_size >= 0 && truncate_epoch >= 0) {
    StripeCall call(config_->GetIoPriority());
    SendTruncate(truncate_to_size, truncate_epoch, ec_options, lock_owner_id, &call);
    const osd::StorageServiceResponse& response = *call.response();
    // Checked before the cache is touched, so a bad answer leaves the local size alone.
    THROW_UNLESS(IsValidTruncateResponse(response, truncate_epoch, truncate_to_size),
                 RewriteAnswerText(global_file_id_, *call.request(), response));
    // Has to come before the Write below, which puts bytes beyond this size into the object: the
    // size is one byte into the block, the write up to a full block.
    TruncateInCache(response.file_size_update().size_in_bytes(), response.file_size_update().truncate_epoch());
  }

  // Just the bytes below the new end go in, so the block is stored with its shortened length.
  object->Write(offset_in_object, write_length, block.get(), false);
  if (is_ec_file_) {
    // The new data is stored under the truncate's commit id, while the expected id names the state
    // the old bytes were read from.
    object->WriteBackEc(ec_options->ec_commit_id(), true, expected_read_commit_id,
                        lock_owner_id != nullptr ? std::string(lock_owner_id) : std::string());
  } else {
    // WriteBackUnmutexed is handed the lock, so the object's mutex must be held at the call. The
    // write-back is synchronous because the drop that follows is fatal for an object that cannot
    // go.
    MutexLock object_lock(object->mutex());
    object->WriteBackUnmutexed(&object_lock, {.sync = true, .direct = true});
  }
  // The use must end here and not at the end of the scope, so that the drop does not meet an
  // object still used by this very method.
  use.Release();
  DropRewrittenObject(object_no);
}

// Makes one attempt; TruncateWithPersistentBlockLength repeats it on a version mismatch. Apart
// from dropping a cached copy, nothing local changes until the storage service has accepted the
// write, so a refused attempt can simply be run again from the start.
void ObjectCacheIO::RewriteBlockUnmutexedPiggybacked(obj_t object_no, int32_t block_in_object,
                                                     int64_t offset_in_object, int64_t write_length,
                                                     int64_t truncate_to_size, int64_t truncate_epoch,
                                                     int64_t expected_read_commit_id,
                                                     const osd::TruncateEcOptions* ec_options,
                                                     const char* lock_owner_id) {
  CHECK(write_length <= block_size_) << "write_length must be leq than block_size: " << write_length;
  if (is_ec_file_) {
    CHECK(ec_options != nullptr);
    // An epoch of 0 passes for a repair overwrite and for no other erasure-coded truncate.
    CHECK(truncate_epoch > 0 || ec_options->repair_overwrite())
        << truncate_epoch << " " << rpc::MessageTextOneLine(*ec_options);
    CHECK(truncate_to_size > 0 && expected_read_commit_id >= 0) << truncate_to_size << " " << expected_read_commit_id;
  } else {
    CHECK(ec_options == nullptr);
    CHECK(expected_read_commit_id == 0);
  }
  TraceSpan span("ObjectCacheIO::RewriteBlockPiggybacked::begin", "ObjectCacheIO::RewriteBlockPiggybacked::end");

  // The block is read from the storage service, so a cached copy of the
  // object goes first (its dirty data written back).
  auto to_evict = cache_.find(object_no);
  if (to_evict != cache_.end()) {
    // Dirty data of an erasure-coded object is not written back here, so finding some is fatal;
    // dropping it would lose it.
    CHECK(!is_ec_file_ || !to_evict->second->is_dirty()) << global_file_id_ << " object " << object_no;
    if (!is_ec_file_) {
      MutexLock object_lock(to_evict->second->mutex());
      to_evict->second->WriteBackUnmutexed(&object_lock, {});
    }
    DropRewrittenObject(object_no);
  }

  // Plain bytes in memory: for an encrypted file the read decrypts.
  const bool encrypted = config_->is_file_encrypted();
  BufferView read_block = GetBufferPool()->AllocateView(block_size_);
  // Stays -1 when the answer carries no block version, which is tested before the write.
  int64_t version = -1;
  int64_t got = 0;
  {
    ReadResultCollector collector(block_size_, read_block.get());
    got = ReadDirectlyFromDataService(object_no, offset_in_object, block_size_, collector.view(),
                                      expected_read_commit_id, &version, {}, nullptr, 1);
  }
  // Only the bytes below the new end stay; the rest of the block is no
  // longer file data and goes out as zeros.
  const int64_t kept = std::min(got, write_length);
  read_block.FillRange(Range(kept, block_size_ - kept));

  BufferView new_eof_block_data = read_block;
  if (encrypted) {
    // The copy into this view encrypts, with operations made for this object and block number. It
    // covers the block to its end, zeros included, because the cipher works on the whole unit.
    new_eof_block_data = GetBufferPool()->AllocateEncryptedView(
        block_size_, CreateEncryptDecryptBufferOperations(object_no, block_in_object, 0));
    new_eof_block_data.CopyIn(Range(0, block_size_), read_block.get());
  }
  CHECK(!new_eof_block_data.empty());
  // Without the version the write could not tell another client's change
  // of the block and might overwrite it.
  if (version < 0) {
    // Leaves the retry loop, which handles error responses alone. It applies to erasure-coded
    // files too, although their write does not send the version.
    throw PosixErrorException(global_file_id_ + " the read of block " + std::to_string(block_in_object) +
                                  " of object " + std::to_string(object_no) +
                                  " for the truncate brought back no block version",
                              EIO);
  }
  const pbrpc::OSDWriteResponse update =
      WriteTruncateDirectlyToDataService(object_no, block_in_object, static_cast<int32_t>(write_length),
                                         new_eof_block_data, truncate_to_size, truncate_epoch, version, ec_options,
                                         lock_owner_id);
  // The service's answer, not the request, sets the size in the cache and in the holder; the sink
  // hears of it last, when both already agree.
  TruncateInCache(update.size_in_bytes(), update.truncate_epoch());
  file_size_holder_.UpdateFileSize(update, FileSizeHolder::SizeSource::kOwnTruncate);
  file_size_holder_.NotifySink(update);
}

// Sends one block and the truncate as a single request and returns the size update. It changes no
// cached state: both callers apply the update themselves, each under its own locking.
pbrpc::OSDWriteResponse ObjectCacheIO::WriteTruncateDirectlyToDataService(
    obj_t object_no, int32_t block_no_in_object, int32_t block_length, const BufferView& buffer,
    int64_t truncate_to_size, int64_t truncate_epoch, int64_t expected_block_version,
    const osd::TruncateEcOptions* ec_options, const char* lock_owner_id) {
  CHECK(block_length > 0);
  // The buffer is a full block even if fewer bytes count; `block_length` tells the service how
  // many do.
  CHECK(buffer.size() == block_size_);
  CHECK(truncate_to_size > 0);
  // The block's valid bytes must end exactly at the new size: 2 * 16384 + 1 * 4096 + 100 = 36964.
  CHECK(object_no * object_size_ + block_no_in_object * block_size_ + block_length == truncate_to_size)
      << " o:" << object_no << " bo:" << block_no_in_object << " bl:" << block_length
      << " o+bo+bl:" << object_no * object_size_ + int64_t{block_no_in_object} * block_size_ + block_length
      << " t:" << truncate_to_size;
  g_encrypted_write_truncate.Increment();
  LatencyHistogramMetric::ScopeTimer timer(&cache_metrics::storage_write_latency);

  StripeCall call(config_->GetIoPriority());
  osd::StorageServiceRequest* request = call.request();
  if (lock_owner_id != nullptr) request->set_lock_owner_id(lock_owner_id);
  osd::WriteRequest* write = request->mutable_write_request();
  write->set_object_number(object_no);
  osd::BlockMetadata* entry = write->add_block_metadata();
  entry->set_block_number(block_no_in_object);
  entry->set_block_length(block_length);
  // This is what lets the service refuse the write after another client's change. An erasure-coded
  // write relies on the commit ids set below instead.
  if (!is_ec_file_ && expected_block_version >= 0) entry->set_expected_block_version(expected_block_version);
  // Covers the full block as it is sent, thus the encrypted bytes of an encrypted file, and not
  // just `block_length` of them.
  if (config_->compute_crc_before_write()) {
    entry->set_crc(ComputeBlockCrc(config_->GetCrcMethod(), buffer.get(), block_size_, 0));
  }
  osd::WriteRequest::TruncateParameter* truncate = write->mutable_piggy_backed_truncate();
  truncate->set_new_file_size(truncate_to_size);
  truncate->set_truncate_epoch(truncate_epoch);
  if (is_ec_file_) {
    CHECK(ec_options != nullptr);
    osd::WriteEcOptions* ec = write->mutable_write_ec_options();
    ec->set_object_commit_id(ec_options->ec_commit_id());
    ec->set_repair_overwrite(ec_options->repair_overwrite());
    ec->set_all_objects_restored(ec_options->all_objects_restored());
    for (const int64_t id : ec_options->expected_object_commit_id()) ec->add_expected_object_commit_id(id);
  }

  {
    // The scope ends with the call, so the gauge is down again before the answer is examined.
    RewriteWriteInProgress in_progress;
    call.Run(&request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* sent,
                                    osd::StorageServiceResponse* answer) {
      storage_service_->write(control, sent, answer, std::vector<BufferView>{buffer});
    });
  }
  const osd::StorageServiceResponse& response = *call.response();
  THROW_UNLESS(IsValidTruncateResponse(response, truncate_epoch, truncate_to_size),
               RewriteAnswerText(global_file_id_, *request, response));
  // Reached for accepted answers only, and counted with the block size, since that many bytes were
  // sent even for a shorter block.
  cache_metrics::storage_write_size.AddSample(block_size_, 1);
  cache_metrics::storage_bytes_written.IncrementBy(block_size_);
  cache_metrics::storage_write_operations.Increment();
  return response.file_size_update();
}

// For a caller that brings the finished block: nothing is read, zeroed or encrypted here. The full
// block size goes out as the block's length, so `truncate_to_size` must be the end of that block,
// for instance 8192 for block 1 of object 0 with blocks of 4096; any other size is fatal in the
// call below.
void ObjectCacheIO::WriteTruncateEncryptedEc(obj_t object_no, int32_t block_in_object, const BufferView& buffer,
                                             int64_t truncate_to_size, int64_t truncate_epoch,
                                             int64_t expected_block_version,
                                             const osd::TruncateEcOptions* ec_options, const char* lock_owner_id) {
  CHECK(config_->is_file_encrypted()) << global_file_id_;
  // Held across the request and the local update. The order is this lock, then `io_mutex_`, then
  // `cache_mutex_`.
  ReaderLock block_locking_lock(&block_locking_mutex_);
  const pbrpc::OSDWriteResponse update =
      WriteTruncateDirectlyToDataService(object_no, block_in_object, block_size_, buffer, truncate_to_size,
                                         truncate_epoch, expected_block_version, ec_options, lock_owner_id);
  {
    // Taken after the answer has arrived, so cache users are not held up while the request is
    // under way.
    WriterLock io_lock(&io_mutex_);
    MutexLock cache_lock(&cache_mutex_);
    TruncateInCache(truncate_to_size, truncate_epoch);
  }
  // Both locks are released by now, so the sink's code does not run under them.
  file_size_holder_.UpdateFileSize(update, FileSizeHolder::SizeSource::kOwnTruncate);
  file_size_holder_.NotifySink(update);
}

}  // namespace velmora
