/*
 * Runs a queue that keeps itself going: a delete is appended to the backlog, and completions pull
 * the next ones out as slots come free. The accepting thread starts the queue only when it finds
 * nothing in flight. Two counters track progress: in_flight_ covers requests being sent or
 * awaiting their answer, and outstanding_ also covers queued deletes and callers still waiting for
 * space. The destructor relies on outstanding_, so lowering it must be the last thing a completion
 * does.
 */
#include "io/delete_file_limiter.h"

#include <cerrno>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_note_filter.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "util/logging.h"

namespace velmora {
namespace {

// How often a caller waiting for backlog space looks at its cancellation.
constexpr int64_t kDeleteBacklogWaitMs = 1000;

GaugeMetricWithStats deletes_in_flight("/client/file/deletes_in_flight",
                                       "In-flight file deletes on Data services",
                                       {new MetricUpperLimit(kLogLevel_DEBUG, 0)});
GaugeMetricWithStats deletes_in_backlog("/client/file/deletes_in_backlog", "Backlogged file deletes",
                                        {new MetricUpperLimit(kLogLevel_DEBUG, 0)});
CounterMetric deletes_failed("/client/file/deletes_failed", "Number of delete requests that failed",
                             {new MetricUpperLimit(kLogLevel_INFO, 0)});

GlobalConstant<int32_t> delete_concurrency_limit("delete_concurrency_limit", 100,
                                                 "Concurrent deletes per volume");
GlobalConstant<int32_t> delete_backlog_limit("delete_backlog_limit", 200, "Delete backlog");

}  // namespace

// Holds everything a running call points to. The call gets raw pointers, so the entry must stay
// alive until its completion.
struct DeleteFileLimiter::Entry {
  std::unique_ptr<osd::StorageService> stub;
  std::unique_ptr<osd::StorageServiceRequest> request;
  int32_t priority = 0;
  // Made when the delete is sent.
  std::unique_ptr<osd::StorageServiceResponse> response;
  std::unique_ptr<RpcControl> control;
};

DeleteFileLimiter::DeleteFileLimiter() = default;

DeleteFileLimiter::~DeleteFileLimiter() {
  MutexLock lock(&mutex_);
  // A loop, because a wake-up alone does not prove that the last delete is gone.
  while (outstanding_.load() >= 1 || !backlog_.empty()) {
    all_done_.Wait(&lock);
  }
}

void DeleteFileLimiter::Delete(std::unique_ptr<osd::StorageService>&& stub,
                               std::unique_ptr<osd::StorageServiceRequest>&& request, int32_t priority) {
  // Counted before the wait, so the destructor also waits for callers that are still blocked on a
  // full backlog.
  outstanding_.fetch_add(1);
  int32_t in_flight = 0;
  {
    MutexLock lock(&mutex_);
    // Checked again after each wake-up, since another caller may have taken the space; the limit
    // is read anew each time as well.
    while (static_cast<int64_t>(backlog_.size()) >= delete_backlog_limit.Get()) {
      backlog_space_.WaitForMilliseconds(&lock, kDeleteBacklogWaitMs);
      if (OperationContext::IsCurrentCanceled()) {
        if (outstanding_.fetch_sub(1) == 1) all_done_.NotifyAll();
        throw PosixErrorException("Delete operation interrupted", EINTR);
      }
    }
    auto entry = std::make_unique<Entry>();
    entry->stub = std::move(stub);
    entry->request = std::move(request);
    entry->priority = priority;
    backlog_.push_back(std::move(entry));
    deletes_in_backlog.Increment();
    // Read under the mutex, after the entry was queued. If this sees a delete in flight, that
    // one's completion looks at the backlog later and finds the entry; if it sees none, this
    // thread starts the queue. Either way the entry is not left behind.
    in_flight = in_flight_.load();
  }
  if (in_flight < 1) StartQueuedDeletes();
}

std::unique_ptr<DeleteFileLimiter::Entry> DeleteFileLimiter::TakeNext() {
  MutexLock lock(&mutex_);
  // Check and increment share one mutex section, so two threads cannot both take the last slot: at
  // 99 of 100 one gets it and the other gets null.
  if (backlog_.empty() || in_flight_.load() >= delete_concurrency_limit.Get()) return nullptr;
  std::unique_ptr<Entry> entry = std::move(backlog_.front());
  backlog_.pop_front();
  in_flight_.fetch_add(1);
  deletes_in_flight.Increment();
  deletes_in_backlog.DecrementBy(1);
  if (static_cast<int64_t>(backlog_.size()) < delete_backlog_limit.Get()) backlog_space_.NotifyOne();
  return entry;
}

void DeleteFileLimiter::StartQueuedDeletes() {
  while (std::unique_ptr<Entry> owned = TakeNext()) {
    // The completion owns the entry from here on.
    Entry* entry = owned.release();
    entry->response = std::make_unique<osd::StorageServiceResponse>();
    entry->control = std::make_unique<RpcControl>();
    entry->control->set_retry_mode(pbrpc::RETRY_NEVER);
    entry->control->set_priority(entry->priority);
    entry->control->SetCallback([this, entry] { DeleteCompleted(entry); }, "DeleteFileLimiter::DeleteCompleted");
    // The callback may run and free the entry before this call returns, so entry must not be
    // touched afterwards.
    entry->stub->deleteFile(entry->control.get(), entry->request.get(), entry->response.get());
  }
}

void DeleteFileLimiter::DeleteCompleted(Entry* entry) {
  std::unique_ptr<Entry> owned(entry);
  deletes_in_flight.DecrementBy(1);
  // Lowered before the queue is started again; with a limit of 1 the finished delete would
  // otherwise still block its successor.
  in_flight_.fetch_sub(1);
  // The freed slot goes to the oldest waiting delete first.
  StartQueuedDeletes();
  if (!owned->control->ParseResponse(owned->response.get())) {
    deletes_failed.Increment();
    LOG(INFO) << "Deleting file data of " << owned->request->storage_file_id()
              << " unsuccessful: " << rpc::MessageTextOneLine(owned->control->error());
  }
  // The control, the request, the response and the stub with its channel.
  owned.reset();
  // Last, because the limiter may be destroyed as soon as the count reaches zero.
  Release();
}

void DeleteFileLimiter::Release() {
  // Under the mutex, so that the destructor cannot see the last delete gone
  // and free the limiter before this call left it.
  MutexLock lock(&mutex_);
  if (outstanding_.fetch_sub(1) == 1) all_done_.NotifyAll();
}

}  // namespace velmora
