// Directory reading of InodeOperations: incremental reads from the cached
// listings or one readdir chunk, and the read-ahead of the next chunk while a
// directory is read in order.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "options/options.h"
#include "pbrpc/RPC.pb.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_call.h"
#include "volume/inode_operations_definitions.h"
#include "volume/iteration_cursor.h"
#include "volume/volume_handle.h"

namespace velmora {

namespace rd_defs = inode_definitions;

// Finished read-aheads kept for their messages: one per directory read in
// order at once is enough for a few readers.
constexpr size_t kSpareReadAheads = 4;

// One read-ahead between its sending and its completion.
struct InodeOperations::ReadAheadCall {
  std::string user;
  int64_t snapshot = 0;
  file_id_t directory;
  std::string name;
  StatFilter filter;
  LowlevelMetadataCache::SteadyTimePoint start;
  pbrpc::ReaddirRequest request;
  pbrpc::ReaddirResponse response;
  // One per call; the messages are kept for the next read-ahead.
  std::unique_ptr<RpcControl> control;
};

namespace {

// The request and answer of a foreground read, kept per thread.
struct ReaddirMessages {
  pbrpc::ReaddirRequest request;
  pbrpc::ReaddirResponse response;
  bool in_use = false;
};

// Marks the messages used for one read; clears the answer's entries after
// it (their memory stays for the next read).
class ScopedReaddirMessages {
 public:
  explicit ScopedReaddirMessages(ReaddirMessages* messages) : messages_(messages) {
    messages_->in_use = true;
    messages_->request.Clear();
    messages_->response.Clear();
  }
  ~ScopedReaddirMessages() {
    messages_->response.Clear();
    messages_->in_use = false;
  }
  ScopedReaddirMessages(const ScopedReaddirMessages&) = delete;
  ScopedReaddirMessages& operator=(const ScopedReaddirMessages&) = delete;

 private:
  ReaddirMessages* const messages_;
};

}  // namespace

void InodeOperations::ReadAheadCallDeleter::operator()(ReadAheadCall* call) const { delete call; }

void InodeOperations::ReadDirFullDirectory(file_id_t /*directory*/,
                                           std::vector<pbrpc::DirectoryEntry>* /*entries*/,
                                           int64_t* /*listing_valid_ms*/,
                                           std::map<std::string, std::string>* /*properties*/) {
  LOG(EMERGENCY) << "Not implemented. Use ReadDirIncremental.";
}

void InodeOperations::FillReaddirRequest(int64_t snapshot, file_id_t directory,
                                         const std::string& name, int32_t limit,
                                         bool exclude_posix_attrs, bool exclude_xattrs,
                                         bool exclude_acl, pbrpc::ReaddirRequest* request) const {
  request->set_volume_uuid(volume_uuid_);
  request->set_directory_id(directory.Get());
  request->set_iteration_cursor(
      name.empty() ? std::string() : ToNetworkIterationCursor(IterationCursor(directory, name)));
  request->set_limit_directory_entries_count(static_cast<uint32_t>(limit));
  // Still read by services that predate the cursor: always sent, as 0.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  request->set_obsolete_seen_directory_entries_count(0);
#pragma GCC diagnostic pop
  request->set_snapshot_version(snapshot);
  request->mutable_stat_filter()->set_exclude_posix_attrs(exclude_posix_attrs);
  request->mutable_stat_filter()->set_exclude_xattrs(exclude_xattrs);
  request->mutable_stat_filter()->set_exclude_acl(exclude_acl);
}

void InodeOperations::ReadDirIncremental(int64_t snapshot, file_id_t directory,
                                         bool exclude_posix_attrs, bool exclude_xattrs,
                                         bool exclude_acl, bool bypass_cache,
                                         const std::string& name, int32_t limit,
                                         const DirEntryFillCallback& fill) {
  RequireVolume();
  const StatFilter filter{.exclude_posix_attrs = exclude_posix_attrs,
                          .exclude_xattrs = exclude_xattrs,
                          .exclude_acl = exclude_acl};
  // Entries of files open here carry their local size; the others (nearly
  // all) go to the caller as they are, without a copy.
  const bool correct = !exclude_posix_attrs;
  auto corrected = [&](const pbrpc::DirectoryEntry& entry, int64_t listing_valid_ms,
                       int64_t attr_valid_ms, bool is_last, const std::string& next_name) {
    if (correct && entry.has_stbuf() && open_volume_->open_files().size() > 0) {
      pbrpc::OSDWriteResponse size_record;
      int64_t mtime_ns = 0;
      if (open_volume_->MergeOpenFileSize(file_id_t(entry.stbuf().file_id()), true, &size_record,
                                          &mtime_ns)) {
        pbrpc::DirectoryEntry copy = entry;
        ValidateAndMergeStat(size_record, mtime_ns, volume_uuid_, copy.mutable_stbuf());
        return fill(copy, listing_valid_ms, attr_valid_ms, is_last, next_name);
      }
    }
    return fill(entry, listing_valid_ms, attr_valid_ms, is_last, next_name);
  };
  const DirEntryFillCallback callback(corrected);

  Caller caller;
  if (!bypass_cache) {
    {
      // A read-ahead of exactly this position is waited for: its chunk is
      // then served from the cache.
      MutexLock lock(&prefetch_mutex_);
      for (;;) {
        const auto it = prefetches_.find(directory);
        if (it == prefetches_.end() || !it->second.contains(name)) break;
        prefetch_finished_.Wait(&lock);
      }
    }
    caller = CurrentCaller();
    if (snapshot == 0 && metadata_cache_.GetDirEntries(caller.user_name, 0, directory, filter, name,
                                                       nullptr, callback)) {
      rd_defs::cached_lookups.Increment();
      rd_defs::readdir_cache_hit.Increment();
      return;
    }
    rd_defs::readdir_cache_miss.Increment();
  } else {
    caller = CurrentCaller();
  }

  pbrpc::UserCredentials credentials = CallerCredentials(caller.context);
  const std::string user = credentials.username();
  const ScopedRpcRetryMode retry_mode(inode_call::RetryModeOf(open_volume_), false);
  const LatencyHistogramMetric::ScopeTimer timer(&rd_defs::read_latency);
  rd_defs::lookups.Increment();
  // A reader's chunks reuse the messages of its thread's previous chunk:
  // a listing allocates no entries once its first chunk is parsed.  A read
  // that a fill starts while another is using them gets its own.
  thread_local ReaddirMessages reused_messages;
  std::unique_ptr<ReaddirMessages> own_messages;
  ReaddirMessages* messages = &reused_messages;
  if (messages->in_use) {
    own_messages = std::make_unique<ReaddirMessages>();
    messages = own_messages.get();
  }
  const ScopedReaddirMessages in_use(messages);
  pbrpc::ReaddirRequest& request = messages->request;
  pbrpc::ReaddirResponse& response = messages->response;
  FillReaddirRequest(snapshot, directory, name, limit > 2 ? limit : options_->readdir_chunk_size,
                     exclude_posix_attrs, exclude_xattrs, exclude_acl, &request);
  {
    RpcControl control;
    control.set_user_credentials(std::move(credentials));
    if (rd_defs::deprioritize_readdir.IsEnabled()) control.set_priority(control.priority() - 1);
    posix_service_->readdir(&control, &request, &response);
    control.Wait();
  }
  rd_defs::readdir_chunk_size.AddSample(response.entries_size(), 1);
  metadata_cache_.UpdateDirEntriesAndFillResult(user, snapshot, directory, name, response, callback,
                                                filter, LowlevelMetadataCache::SteadyTimePoint{});
}

void InodeOperations::PrefetchReadDirChunk(int64_t snapshot, file_id_t directory,
                                           bool exclude_posix_attrs, bool exclude_xattrs,
                                           bool exclude_acl, const std::string& name) {
  if (rd_defs::disable_readdir_prefetch.Get() || volume_detached()) return;
  pbrpc::UserCredentials credentials = CallerCredentials(OperationContext::GetCurrent());
  const StatFilter filter{.exclude_posix_attrs = exclude_posix_attrs,
                          .exclude_xattrs = exclude_xattrs,
                          .exclude_acl = exclude_acl};
  std::string next_name;
  if (!metadata_cache_.GetDirEntries(credentials.username(), snapshot, directory, filter, name,
                                     &next_name, std::nullopt)) {
    rd_defs::readdir_prefetch_skipped.IncrementBy(1);
    return;
  }
  if (next_name.empty()) return;
  if (snapshot == 0 && metadata_cache_.GetDirEntries(credentials.username(), 0, directory, filter,
                                                     next_name, nullptr, std::nullopt)) {
    rd_defs::readdir_prefetch_cached.Increment();
    rd_defs::cached_lookups.Increment();
    return;
  }
  {
    MutexLock lock(&prefetch_mutex_);
    if (!prefetches_[directory].insert(next_name).second) return;
  }
  rd_defs::readdir_prefetch.Increment();
  rd_defs::readdir_prefetch_in_flight.IncrementBy(1);
  const LatencyHistogramMetric::ScopeTimer timer(&rd_defs::read_latency);
  rd_defs::lookups.Increment();

  ReadAheadCall* call = nullptr;
  {
    // The answer of a finished read-ahead is parsed into again: a
    // directory read in order allocates its entries once.
    MutexLock lock(&prefetch_mutex_);
    if (!spare_read_aheads_.empty()) {
      call = spare_read_aheads_.back().release();
      spare_read_aheads_.pop_back();
    }
  }
  if (call == nullptr) call = new ReadAheadCall;
  call->control = std::make_unique<RpcControl>();
  call->request.Clear();
  call->user = credentials.username();
  call->snapshot = snapshot;
  call->directory = directory;
  call->filter = filter;
  FillReaddirRequest(snapshot, directory, next_name, options_->readdir_chunk_size,
                     exclude_posix_attrs, exclude_xattrs, exclude_acl, &call->request);
  call->request.set_names_only(false);
  call->name = std::move(next_name);
  call->start = Clock::steady_coarse_clock::now();
  call->control->set_retry_mode(kNever);
  call->control->set_user_credentials(std::move(credentials));
  pending_tasks_.Increase();
  call->control->SetCallback([this, call] { PrefetchFinished(call); },
                            "InodeOperations::PrefetchFinished");
  posix_service_->readdir(call->control.get(), &call->request, &call->response);
}

void InodeOperations::PrefetchFinished(ReadAheadCall* call) {
  rd_defs::readdir_prefetch_in_flight.DecrementBy(1);
  // A failed read-ahead is dropped: the readers ask the service themselves.
  if (call->control->ParseResponse(&call->response)) {
    rd_defs::readdir_chunk_size.AddSample(call->response.entries_size(), 1);
    try {
      metadata_cache_.UpdateDirEntriesAndFillResult(call->user, call->snapshot, call->directory,
                                                    call->name, call->response, std::nullopt,
                                                    call->filter, call->start);
    } catch (const VelmoraException& e) {
      LOG(INFO) << "Dropped a read-ahead of directory " << call->directory << " of volume "
                << volume_uuid_ << ": " << e.what();
    }
  }
  {
    MutexLock lock(&prefetch_mutex_);
    size_t erased_prefetches = 0;
    const auto it = prefetches_.find(call->directory);
    if (it != prefetches_.end()) {
      erased_prefetches = it->second.erase(call->name);
      if (it->second.empty()) prefetches_.erase(it);
    }
    CHECK(erased_prefetches == 1) << "erased_prefetches == 1";
    prefetch_finished_.NotifyAll();
  }
  call->control.reset();
  call->response.Clear();
  std::unique_ptr<ReadAheadCall, ReadAheadCallDeleter> spare(call);
  {
    MutexLock lock(&prefetch_mutex_);
    if (spare_read_aheads_.size() < kSpareReadAheads) spare_read_aheads_.push_back(std::move(spare));
  }
  spare.reset();
  pending_tasks_.Decrease();
}

}  // namespace velmora
