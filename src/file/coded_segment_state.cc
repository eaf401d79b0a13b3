// The coded segment's knowledge of its stripes: their EC states (getEcState,
// or getFileSize for the catch-up) and the segment's file size.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_io.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/ec_definitions.h"
#include "ec/stripe_state.h"
#include "file/coded_segment.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/reference_count.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

// One round of EC state requests.  The calls' completions share it, so
// that one answering after its round stopped waiting (its caller was
// cancelled) finds it alive.  Each call writes its own answer before it
// reports; the answers are read once every call reported.
struct EcStateRound {
  // The vector gets its full length here and is not resized while calls run, so the element
  // pointers that StartEcStateRound hands out stay valid.
  explicit EcStateRound(size_t stripes) : answers(stripes) {}
  Mutex mutex;
  ConditionVariable changed;
  // The mutex does not guard this. Once the waiter has seen the count at zero under the mutex, the
  // writes made before those decrements are visible to it.
  vl::vector<StripeState> answers;
  int32_t outstanding GUARDED_BY(mutex) = 0;
};

namespace {

// What a stripe that holds nothing answers: no commit yet, not dirty.
osd::EcState EmptyEcState() {
  // Both fields are set explicitly even though they hold zero values, so has_dirty() is true for
  // this state. RetrieveFileSizeAndEcStateOfStripe tests that same presence before it accepts a
  // stripe's answer.
  osd::EcState state;
  state.set_commit_id(0);
  state.set_dirty(false);
  return state;
}

// Stripes 1 and 4 give "1,4"; an empty list gives an empty string.
std::string JoinStripeNumbers(const vl::vector<int>& stripes) {
  std::string text;
  for (const int stripe : stripes) {
    if (!text.empty()) text += ",";
    text += std::to_string(stripe);
  }
  return text;
}

// A stripe size as a stripe reports it, kept inside what a segment can
// hold, so that converting it into a segment size cannot overflow.
int64_t BoundedStripeSize(const pbrpc::OSDWriteResponse& size, int64_t segment_max_length) {
  // A value that is negative after the cast becomes 0, and one above segment_max_length becomes
  // segment_max_length. std::clamp needs ordered bounds, so segment_max_length must not be
  // negative.
  return std::clamp<int64_t>(static_cast<int64_t>(size.size_in_bytes()), 0, segment_max_length);
}

// Waits for every answer of `round`; a device that never answers (a call
// without its completion) leaves the caller cancellable.
void WaitForEcStateRound(EcStateRound* round, const std::string& name) {
  // The floor of 1 ms keeps a zero or negative setting from turning the wait below into a busy
  // loop.
  const int64_t check_ms = std::max<int64_t>(ec_definitions::max_cancel_timeout_ms.Get(), 1);
  MutexLock lock(&round->mutex);
  while (round->outstanding > 0) {
    // The wait is timed because cancelling the operation does not signal this condition variable;
    // the timeout is what gets the cancel check below to run.
    round->changed.WaitForMilliseconds(&lock, check_ms);
    // The count is read again first, so a round that completed during the wait is returned
    // normally even if the caller was cancelled meanwhile.
    if (round->outstanding > 0 && OperationContext::IsCurrentCanceled()) {
      throw PosixErrorException("Operation interrupted while retrieving the EC state of " + name, EINTR);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// EC states

void CodedSegment::UpdateEcState() {
  // The mutex stays held through the whole round, including the wait for the devices, so two
  // refreshes cannot interleave their updates of the holder.
  MutexLock state_lock(&state_mutex_);
  UpdateEcStateUnmutexed();
}

void CodedSegment::StartEcStateRound(const std::shared_ptr<EcStateRound>& round, int32_t stripe) {
  // at() throws for a stripe number out of range, and does so before the call is counted, so the
  // count is not left too high.
  StripeState* const entry = &round->answers.at(static_cast<size_t>(stripe));
  {
    // The call is counted before it starts, because RetrieveEcStateFromStorage may run the
    // callback inline for a file that was just created. The lock has its own scope for the same
    // reason: that callback takes this mutex again on the same thread.
    MutexLock lock(&round->mutex);
    ++round->outstanding;
  }
  // Started calls keep the round alive, also when a later start throws.
  RetrieveEcStateFromStorage(stripe, entry, [round] {
    MutexLock lock(&round->mutex);
    // The count can touch zero between two starts, for example 1 to 0 when the first stripe
    // answers inline. That early notification does no harm, since the waiting begins after the
    // last start and rereads the count.
    if (--round->outstanding == 0) round->changed.NotifyAll();
  });
}

// Expects the caller to hold state_mutex_, as UpdateEcState does.
void CodedSegment::UpdateEcStateUnmutexed() {
  const int32_t stripes = data_blocks_ + coding_blocks_;
  const auto round = std::make_shared<EcStateRound>(static_cast<size_t>(stripes));
  for (int32_t stripe = 0; stripe < stripes; ++stripe) StartEcStateRound(round, stripe);
  WaitForEcStateRound(round.get(), name_);
  // Moving the answers out is possible because the count reached zero: no completion still has a
  // write to make into them. A cancelled wait throws before this point, and the holder then keeps
  // its former states.
  auto states = std::make_unique<vl::vector<StripeState>>(std::move(round->answers));
  ec_state_holder_.Update(&states);
}

// Asks just the listed stripes and merges their answers into the holder, where
// UpdateEcStateUnmutexed replaces the states of all of them.
void CodedSegment::RefreshEcState(const vl::vector<int>& stripes) {
  MutexLock state_lock(&state_mutex_);
  // The round has a slot for all stripes although a subset is asked, because answers are indexed
  // by stripe number. With stripes 1 and 4 listed, slots 1 and 4 are filled and the others keep
  // their defaults. An empty list leaves the count at zero and the wait returns at once.
  const auto round = std::make_shared<EcStateRound>(static_cast<size_t>(data_blocks_ + coding_blocks_));
  for (const int stripe : stripes) StartEcStateRound(round, stripe);
  WaitForEcStateRound(round.get(), name_);
  ec_state_holder_.RefreshStripes(stripes, round->answers);
}

// Reports a device's failure through entry->health, not by an exception. The entry is a raw
// pointer, so whatever owns it must live until the callback has run; StartEcStateRound ensures
// this by capturing the round in the callback.
void CodedSegment::RetrieveEcStateFromStorage(int32_t stripe, StripeState* entry, std::function<void()> callback) {
  CHECK(callback) << "callback";
  BaseFile* base_file = stripe_base_file(stripe);
  // A file that was just created has nothing stored to ask for, so this path sends no request and
  // runs the callback on the calling thread.
  if (base_file->file_has_been_created()) {
    entry->ec_state = EmptyEcState();
    entry->health = StripeHealth::UNUSED;
    callback();
    return;
  }
  osd::StorageService* service = base_file->storage_service();
  auto call = std::make_unique<StripeCall>(stripes_.at(static_cast<size_t>(stripe))->io_priority());
  call->control()->set_retry_mode(kNever);
  call->request()->mutable_get_ec_state_request()->set_include_object_commit_ids(true);
  StripeCall::Start(
      std::move(call), "CodedSegment::FinishRetrieveEcStateFromStorage",
      [entry, callback = std::move(callback)](StripeCall& done, bool answered) {
        CHECK(callback) << "callback";
        if (answered) {
          const osd::StorageServiceResponse& response = *done.response();
          entry->ec_state = response.get_ec_state_response().ec_state();
          // The reported state is kept in both cases; an ungraceful close changes the health
          // alone, so the stripe does not count as healthy.
          entry->health = entry->ec_state.ungracefully_closed() ? StripeHealth::OUTDATED : StripeHealth::HEALTHY;
        } else {
          // The -1 stands for a call that failed without an error record and falls through to
          // UNKNOWN. LOST is kept for the two error types that speak about the stored file itself;
          // other errors tell nothing about it.
          const int32_t type = done.control()->has_error() ? done.control()->error().error_type() : -1;
          entry->health = type == pbrpc::ENTITY_NOT_FOUND || type == pbrpc::ENTITY_UNREADABLE ? StripeHealth::LOST
                                                                                               : StripeHealth::UNKNOWN;
        }
        // This has to come last: the waiter may read or move the entry as soon as the callback has
        // lowered the count.
        callback();
      },
      [service](RpcControl* control, osd::StorageServiceRequest* sent, osd::StorageServiceResponse* response) {
        service->getEcState(control, sent, response);
      });
}

// Fetches sizes and EC states together, one task per stripe. Both vectors must already have a slot
// per stripe, as at() throws otherwise. Markers are written as 1 and not cleared, so the caller
// has to pass them in zeroed.
void CodedSegment::RetrieveFileSizeAndEcStateFromStorage(FileSizeUpdates* sizes, vl::vector<int>* markers) {
  const int32_t stripes = data_blocks_ + coding_blocks_;
  auto states = std::make_unique<vl::vector<StripeState>>(static_cast<size_t>(stripes));
  {
    TaskGroup group(GetEcStripesExecutor(), OperationContext::GetCurrent());
    for (int32_t stripe = 0; stripe < stripes; ++stripe) {
      auto* size = &sizes->at(static_cast<size_t>(stripe));
      auto* entry = &states->at(static_cast<size_t>(stripe));
      auto* marker = &markers->at(static_cast<size_t>(stripe));
      group.Add("CodedSegment::RetrieveFileSizeAndEcStateFromStorage",
                [this, stripe, size, entry, marker] { RetrieveFileSizeAndEcStateOfStripe(stripe, size, entry, marker); });
    }
    // The tasks hold raw pointers into states, sizes and markers, so all of them must have
    // finished before the states are handed to the holder below.
    group.Join();
  }
  ec_state_holder_.Update(&states);

  vl::vector<int> ungracefully_closed;
  for (int32_t stripe = 0; stripe < stripes; ++stripe) {
    if ((*markers)[static_cast<size_t>(stripe)] == 1) ungracefully_closed.push_back(stripe);
  }
  if (!ungracefully_closed.empty()) {
    LOG(INFO) << "Retrieving state of " << name_ << " revealed ungracefully closed stripes: ["
              << JoinStripeNumbers(ungracefully_closed) << "] " << ec_state_holder_.StateDocument()
              << " Will be fixed with Restore() on file open," << " or Scrub/CatchUp task.";
  }
  // Runs after the holder was updated, because the candidates are the stripes that the new states
  // call healthy.
  ResetStripesOfOlderEpochs(ec_state_holder_.GetCurrentHealthyStripes(), *sizes);
}

// Finds the highest truncate epoch among the candidates and resets those below it. With epochs 3,
// 3 and 2 the third stripe is reset and 3 is returned. Stripes without a size take no part, and
// with no sizes at all the result is 0.
int64_t CodedSegment::ResetStripesOfOlderEpochs(const vl::vector<int>& candidates, const FileSizeUpdates& sizes) {
  int64_t newest_epoch = 0;
  for (const int stripe : candidates) {
    const auto& size = sizes[static_cast<size_t>(stripe)];
    if (size.has_value()) newest_epoch = std::max<int64_t>(newest_epoch, size->truncate_epoch());
  }
  for (const int stripe : candidates) {
    const auto& size = sizes[static_cast<size_t>(stripe)];
    if (!size.has_value() || static_cast<int64_t>(size->truncate_epoch()) == newest_epoch) continue;
    LOG(ERROR) << "Stripe " << stripe << " of file " << name_ << " has outdated truncate epoch "
               << size->truncate_epoch() << " (expected: " << newest_epoch << "). "
               << "Marked as empty and outdated. Scrub/Catchup required.";
    ec_state_holder_.ResetStripeForRebuild(stripe);
  }
  return newest_epoch;
}

void CodedSegment::RetrieveFileSizeAndEcStateOfStripe(int32_t stripe, std::optional<pbrpc::OSDWriteResponse>* size,
                                                      StripeState* entry, int* marker) {
  BaseFile* base_file = stripe_base_file(stripe);
  ObjectCacheIO* cache = stripe_cache(stripe);
  // The size is left empty, not zero, so ResetStripesOfOlderEpochs skips this stripe instead of
  // comparing an epoch of 0.
  if (base_file->file_has_been_created()) {
    entry->ec_state = EmptyEcState();
    entry->health = StripeHealth::UNUSED;
    size->reset();
    return;
  }
  try {
    ScopedRpcRetryMode never(kNever, true);
    osd::StorageService* service = base_file->storage_service();
    StripeCall call(stripes_.at(static_cast<size_t>(stripe))->io_priority());
    call.request()->mutable_get_file_size_request();
    call.Run(nullptr, [service](RpcControl* control, osd::StorageServiceRequest* sent,
                                osd::StorageServiceResponse* response) { service->getFileSize(control, sent, response); });
    const osd::StorageServiceResponse& response = *call.response();
    const osd::GetFileSizeResponse& answer = response.get_file_size_response();
    const osd::EcState& ec = answer.ec_state();
    const pbrpc::OSDWriteResponse written =
        response.has_file_size_update() ? response.file_size_update() : pbrpc::OSDWriteResponse();
    // The EC state is considered only if the answer really carries one; unset protobuf fields read
    // as zeros and would look like a stripe with no commit.
    const bool usable = response.has_get_file_size_response() && answer.has_ec_state() && ec.has_dirty();
    bool take_state;
    // Size 0 at epoch 0 looks like a stripe that was not written. Any trace in the EC state still
    // overrules that, for example size 0 with commit id 2, which is then taken as the state;
    // without a trace the stripe is UNUSED.
    if (written.size_in_bytes() == 0 && written.truncate_epoch() == 0) {
      take_state = usable && (ec.commit_id() != 0 || ec.dirty() || ec.ungracefully_closed() ||
                              ec.object_commit_ids_size() > 0);
      if (!take_state) {
        entry->ec_state = EmptyEcState();
        entry->health = StripeHealth::UNUSED;
      }
    } else {
      // Here the stripe has bytes or a truncate epoch, so its state must show a commit or be
      // dirty. With 4096 bytes, commit id 0 and no dirty flag, the stripe is OUTDATED.
      take_state = usable && (ec.commit_id() != 0 || ec.dirty());
      if (!take_state) entry->health = StripeHealth::OUTDATED;
    }
    if (take_state) {
      entry->ec_state = ec;
      entry->health = StripeHealth::HEALTHY;
      if (ec.ungracefully_closed()) {
        entry->health = StripeHealth::OUTDATED;
        *marker = 1;
      }
    }
    *size = written;
    cache->UpdateFileSizeFromWriteResponse(written);
  } catch (const ErrorResponseException& error) {
    // Errors end here as a health value, so one failing device does not make the whole task group
    // fail. The size slot stays as the caller passed it, while the cache is given an empty
    // response.
    entry->health = error.error_type() == pbrpc::ENTITY_NOT_FOUND ? StripeHealth::LOST : StripeHealth::UNKNOWN;
    cache->UpdateFileSizeFromWriteResponse(pbrpc::OSDWriteResponse());
  } catch (const VelmoraException&) {
    entry->health = StripeHealth::UNKNOWN;
    cache->UpdateFileSizeFromWriteResponse(pbrpc::OSDWriteResponse());
  }
}

// ---------------------------------------------------------------------------
// The segment's file size

void CodedSegment::InitializeFileSize(int64_t expected_segment_size, int64_t expected_truncate_epoch, bool /*fix*/,
                                      bool* mismatch_found, bool* second_flag) {
  TraceSpan span("CodedSegment::InitializeFileSize::begin", "CodedSegment::InitializeFileSize::end");
  MutexLock state_lock(&state_mutex_);
  for (int32_t stripe = 0; stripe < data_blocks_ + coding_blocks_; ++stripe) {
    pbrpc::OSDWriteResponse size;
    // The segment size is translated into the length that this particular stripe has at that size.
    size.set_size_in_bytes(stripes_[static_cast<size_t>(stripe)]->GetStripeSize(expected_segment_size));
    size.set_truncate_epoch(expected_truncate_epoch);
    stripe_cache(stripe)->UpdateFileSizeFromWriteResponse(size);
  }
  // Starts from the current record so that its other fields, such as the allocated sizes, survive
  // the change of size and epoch.
  FileSizeRecord record = GetFileSizeRecord();
  record.set_logical_size_in_bytes(expected_segment_size);
  record.set_truncate_epoch(expected_truncate_epoch);
  ApplyFileSizeRecord(record);
  // Learning the size is no modification of the file.
  const int64_t mtime_ns = file_size_updater_ != nullptr ? file_size_updater_->GetMtime() : 0;
  NotifyFileSizeRecordListener();
  // Puts back the modification time read before the listener was notified, in case the
  // notification moved it.
  if (file_size_updater_ != nullptr) file_size_updater_->SetMtime(mtime_ns);
  if (mismatch_found != nullptr) *mismatch_found = false;
  if (second_flag != nullptr) *second_flag = false;
}

void CodedSegment::ApplyFileSizeRecord(const FileSizeRecord& record) {
  // A record that is not newer than the present one leaves the stripe caches untouched as well, so
  // record and caches move together.
  if (!UpdateFileSizeRecordIfNewer(record)) return;
  for (int32_t stripe = 0; stripe < data_blocks_ + coding_blocks_; ++stripe) {
    pbrpc::OSDWriteResponse size;
    size.set_size_in_bytes(stripes_[static_cast<size_t>(stripe)]->GetStripeSize(record.logical_size_in_bytes()));
    size.set_truncate_epoch(record.truncate_epoch());
    stripe_cache(stripe)->UpdateFileSizeFromWriteResponse(size);
  }
}

FileSizeRecord CodedSegment::GetLatestFileSize() {
  CHECK(file_size_retriever_) << "file_size_retriever_";
  pbrpc::OSDWriteResponse response;
  try {
    file_size_retriever_(&response);
  } catch (const PosixErrorException& error) {
    file_definitions::error_on_getfile_size.Increment();
    LOG(ERROR) << "Cannot retrieve file size of " << name_ << " from metadata service: " << error.what();
    throw;
  } catch (const VelmoraException& error) {
    // Failures without an errno of their own are reported as EAGAIN, whereas the
    // PosixErrorException above is passed on with its errno.
    throw PosixErrorException("Cannot get file size of " + name_ + " due to transient error: " + error.what(), EAGAIN);
  }
  // File-relative, from the metadata service: clamped into the segment
  // before anything is added to it.
  const uint64_t file_size = response.size_in_bytes();
  const auto start = static_cast<uint64_t>(segment_start_offset_);
  const uint64_t end = start + static_cast<uint64_t>(segment_max_length_);
  // For a segment from 64 MiB to 128 MiB, a file of 70 MiB gives 6 MiB, one of 200 MiB gives 64
  // MiB and one of 50 MiB gives 0. Testing against start first keeps the unsigned subtraction from
  // wrapping.
  const uint64_t segment_size = file_size <= start ? 0 : std::min(file_size, end) - start;
  response.set_size_in_bytes(segment_size);
  FileSizeRecord retrieved;
  FileSizeRecordFromWriteResponse(response, &retrieved);
  FileSizeRecord current = GetFileSizeRecord();
  // The retrieved record wins only on a result of 1; on any other result the local record stands.
  if (CompareFileSizeRecords(&retrieved, &current) != 1) return current;
  // A response without allocated sizes must not wipe out those already known locally.
  if (retrieved.allocated_size_record_size() == 0) {
    *retrieved.mutable_allocated_size_record() = current.allocated_size_record();
  }
  return retrieved;
}

// Turns the sizes the stripes reported into the segment's record. Updates are indexed by stripe
// number, and the EC states must be known first, since they decide which updates count.
void CodedSegment::ApplyFileSizeUpdates(const FileSizeUpdates& updates) {
  CHECK(updates.size() == stripes_.size()) << "file_size_updates.size() == stripes_.size()";
  CHECK(ec_state_holder_.IsInitialized()) << "ec_state_holder_.IsInitialized()";
  const int32_t stripes = data_blocks_ + coding_blocks_;
  for (int32_t stripe = 0; stripe < stripes; ++stripe) {
    const auto& update = updates[static_cast<size_t>(stripe)];
    if (!update.has_value() || !ec_state_holder_.IsStripeAvailable(stripe)) continue;
    FileSizeRecord record;
    FileSizeRecordFromWriteResponse(*update, &record);
    AbsorbStripeAllocatedBytesIntoSegment(stripe, record);
  }

  if (ec_state_holder_.HasUnavailableDataStripe()) {
    // The stripes cannot tell the size: the metadata service's, once per
    // lease.  The lease time is noted only once the size arrived, so that a
    // failed query is asked again by the next attempt.
    const int64_t lease_time_ms = ec_lease_holder_.lease_acquired_time_ms();
    // Zero means that no query has succeeded yet. After a query under a lease acquired at 5000,
    // further calls under it skip the query, and a lease acquired at 9000 asks again.
    if (file_size_lease_time_ == 0 || file_size_lease_time_ != lease_time_ms) {
      ApplyFileSizeRecord(GetLatestFileSize());
      file_size_lease_time_ = lease_time_ms;
    }
  } else {
    const vl::vector<int> healthy = ec_state_holder_.GetCurrentHealthyStripes();
    int64_t newest_epoch = 0;
    int64_t segment_size = 0;
    for (const int stripe : healthy) {
      const auto& update = updates[static_cast<size_t>(stripe)];
      if (!update.has_value()) continue;
      newest_epoch = std::max<int64_t>(newest_epoch, update->truncate_epoch());
      // Coding stripes take part in the epoch but not in the size, which is derived from the data
      // stripes.
      if (stripe < data_blocks_) {
        segment_size = std::max(segment_size, stripes_[static_cast<size_t>(stripe)]->GetSegmentSize(
                                                  BoundedStripeSize(*update, segment_max_length_)));
      }
    }
    segment_size = std::min(segment_size, segment_max_length_);
    for (const int stripe : healthy) {
      const auto& update = updates[static_cast<size_t>(stripe)];
      if (!update.has_value()) continue;
      if (static_cast<int64_t>(update->truncate_epoch()) == newest_epoch) {
        stripe_cache(stripe)->UpdateFileSizeFromWriteResponse(*update);
        FileSizeRecord record;
        FileSizeRecordFromWriteResponse(*update, &record);
        AbsorbStripeAllocatedBytesIntoSegment(stripe, record);
      } else {
        LOG(ERROR) << "Stripe " << stripe << " of file " << name_ << " has outdated truncate epoch "
                   << update->truncate_epoch() << " (expected: " << newest_epoch << "). "
                   << "Marked as empty and outdated. Scrub/Catchup required.";
        ec_state_holder_.ResetStripeForRebuild(stripe);
      }
    }
    // Asked for after the loop above, so the list takes in the changes that its resets made to the
    // states.
    for (const int stripe : ec_state_holder_.GetCurrentUnhealthyStripes()) {
      stripe_cache(stripe)->UpdateFileSizeFromWriteResponse(pbrpc::OSDWriteResponse());
    }
    FileSizeRecord record = GetFileSizeRecord();
    record.set_logical_size_in_bytes(segment_size);
    record.set_truncate_epoch(newest_epoch);
    ApplyFileSizeRecord(record);
  }
  NotifyFileSizeRecordListener();
}

void CodedSegment::ResetLocalFileSizes() {
  const int32_t stripes = data_blocks_ + coding_blocks_;
  auto states = std::make_unique<vl::vector<StripeState>>(static_cast<size_t>(stripes));
  for (StripeState& state : *states) {
    state.health = StripeHealth::UNUSED;
    state.ec_state = EmptyEcState();
  }
  // The holder is given a full set of UNUSED states without asking a device, which replaces
  // whatever was known before.
  ec_state_holder_.Update(&states);
  for (int32_t stripe = 0; stripe < stripes; ++stripe) stripe_cache(stripe)->ResetLocalFileSize();
}

void CodedSegment::ResetLocalFileSize() { ResetLocalFileSizes(); }

void CodedSegment::SetFileHasJustBeenCreated() {
  ResetLocalFileSizes();
  BaseSegment::SetFileHasJustBeenCreated();
}

void CodedSegment::ValidateFileSize() {
  try {
    EcLeaseReference lease = EnsureRepairableLocked();
    if (ec_state_holder_.CountHealthyOrUninitializedStripes() < data_blocks_ + coding_blocks_) {
      LOG(INFO) << "Cannot validate file size for " << name_
                << " because not all stripes are healthy and available: " << ec_state_holder_.ShortStateString();
    }
    // The sink pointer is loaded once into a local, so the null test and the call use the same
    // value.
    if (FileSizeSink* sink = file_size_sink_.load()) sink->HandleNewFileSizeRecord(GetFileSizeRecord());
  } catch (const EcErrorException& error) {
    // Another client holds the lease: it keeps the size right.
    if (error.ec_error() == EcErrorException::LEASE_LOCKED) return;
    // Other EC errors reach the caller; a lease held elsewhere is the one that ends quietly.
    throw;
  }
}

}  // namespace velmora
