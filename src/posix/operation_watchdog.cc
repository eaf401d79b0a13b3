#include "posix/operation_watchdog.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>

#include "base/global_constant.h"
#include "base/process.h"
#include "base/text.h"
#include "metrics/metric-inl.h"
#include "metrics/metric.h"
#include "registry/DIRTYPES.pb.h"
#include "threads/operation_context.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

namespace {

GlobalConstant<int32_t> long_running_operation_threshold_ms(
    "long-running-operation-threshold-ms", 60000,
    "Warn if filesystem operations take more than this threshold");
GlobalConstant<int32_t> hanging_operation_threshold_s(
    "hanging-operation-threshold-s", 120,
    "Consider filesystem operations to hang if hanging for more than this threshold");
CounterMetric watchdog_slow_operations(
    "/client/filesystem_operations/slow_operations",
    "Number of times a long running filesystem operation was detected");
GaugeMetric watchdog_current_hanging_operations(
    "/client/filesystem_operations/current_hanging_operations",
    "Number of currently hanging filesystem operations");
LatencyHistogramMetric watchdog_operation_latency("/client/filesystem_operations/latency",
                                                  "Latency histogram of filesystem operations");

// Watchdogs that are not the client's or a proxy's only look for hangs,
// and late.
constexpr int32_t kOtherServiceHangingThresholdS = 7200;

std::atomic<uint64_t> last_watchdog_id{0};

// Built at the first operation, from the names of the watchdog at hand.
template <size_t N>
CounterArrayMetric<N>& TotalOperationsMetric(const char* const (&names)[N]) {
  static CounterArrayMetric<N> metric("/client/filesystem_operations/total",
                                      "Total number of filesystem operations", names);
  return metric;
}

template <size_t N>
GaugeArrayMetric<N>& OperationsInFlightMetric(const char* const (&names)[N]) {
  static GaugeArrayMetric<N> metric("/client/filesystem_operations/in_flight",
                                    "Current number of filesystem operations in flight", names);
  return metric;
}

bool WatchesForUsers(dir::ServiceOrDeviceType service_type) {
  return service_type == dir::CLIENT || service_type == dir::NFS_PROXY ||
         service_type == dir::S3_PROXY;
}

// The kernel's tick (a few milliseconds): the thresholds are seconds, and the
// precise clock would cost more than the rest of the bookkeeping.
int64_t WatchdogNowMs() { return GetClock()->GetSteadyTickMs(); }

// The calling thread's entry and the watchdogs it is listed by.
struct ThreadWatch {
  std::shared_ptr<WatchedOperation> entry;
  uint64_t last_watchdog_id = 0;
  std::vector<uint64_t> listed_by;
};

thread_local ThreadWatch thread_watch;

}  // namespace

const char* const kOperationNames[kNumberOfOperations] = {
    "start",
    "stop",
    "statvfs",
    "getattr",
    "getxattr",
    "opendir",
    "readdir",
    "releasedir",
    "access",
    "create",
    "mkdir",
    "open",
    "truncate",
    "ftruncate",
    "write",
    "flush",
    "fsync",
    "fdatasync",
    "read",
    "unlink",
    "release",
    "readlink",
    "rmdir",
    "symlink",
    "rename",
    "link",
    "setxattr",
    "listxattr",
    "removexattr",
    "lock",
    "lookup",
    "setattr",
    "mknod",
    "catchup",
    "get_rebuild_state",
    "rebuild_object",
    "rebuild_stripes",
    "check_segment_consistency",
    "getacl",
    "setacl",
    "fallocate",
    "delete_file_data",
    "ioctl",
    "get_changed_objects",
    "get_object_size",
    "get_number_of_storage_files",
    "get_number_of_allocated_bytes",
    "convert_ec_encryption",
};

OperationWatchdogInterface::~OperationWatchdogInterface() = default;

// ---- WatchedOperation ----

WatchedOperation::WatchedOperation() : thread_id_(gettid()) {
  // Nesting is shallow: no allocation on a later operation.
  nested_.reserve(4);
}

void WatchedOperation::Start(OperationWatchdogInterface* watchdog, int key, int64_t start_ms,
                             OperationContext* context) {
  const uint64_t state = state_.load(std::memory_order_relaxed);
  if ((state & kActive) != 0) {
    nested_.push_back(Nested{watchdog, key});
    return;
  }
  // Release stores: a check that reads one of them (acquiring it) then
  // reads a state word newer than the one it started from, and drops what
  // it read.
  watchdog_.store(watchdog, std::memory_order_release);
  operation_key_.store(key, std::memory_order_release);
  start_ms_.store(start_ms, std::memory_order_release);
  // The caller is copied: the check must not reach a context whose
  // operation may be ending.
  caller_known_.store(context != nullptr, std::memory_order_release);
  if (context != nullptr) {
    caller_uid_.store(context->uid(), std::memory_order_release);
    caller_pid_.store(context->GetPidOrMax(), std::memory_order_release);
  }
  state_.store((state & ~(kActive | kHanging)) + kStateStep + kActive,
               std::memory_order_release);
}

void WatchedOperation::Stop() {
  if (!nested_.empty()) {
    const Nested nested = nested_.back();
    nested_.pop_back();
    nested.watchdog->OperationEnded(nested.key);
    return;
  }
  CHECK(operation_key_ != NO_OPERATION);
  const int64_t elapsed_ms = WatchdogNowMs() - start_ms_.load(std::memory_order_relaxed);
  OperationWatchdogInterface* const watchdog = watchdog_.load(std::memory_order_relaxed);
  const int key = operation_key_.load(std::memory_order_relaxed);
  // Takes the hanging mark back from the check, atomically with going idle.
  const uint64_t state = state_.exchange(
      state_.load(std::memory_order_relaxed) & ~(kActive | kHanging), std::memory_order_acq_rel);
  operation_key_.store(NO_OPERATION, std::memory_order_relaxed);
  const bool was_hanging = (state & kHanging) != 0;

  watchdog_operation_latency.AddSample(elapsed_ms * 1'000'000, 1);
  const int32_t slow_ms = watchdog->GetLongRunningOperationThresholdMs();
  if (was_hanging) {
    // The caller text ends in a blank; without one the name needs its own.
    const std::string who = DescribeCaller(ReadCaller());
    LOG(WARNING) << "Previously hanging filesystem operation " << watchdog->GetOperationName(key)
                 << (who.empty() ? " " : who) << "finished after " << FormatDurationMs(elapsed_ms);
    watchdog_current_hanging_operations.DecrementBy(1);
  } else if (slow_ms > 0 && slow_ms < elapsed_ms) {
    watchdog_slow_operations.Increment();
    LOG(WARNING) << "Slow filesystem operation detected running for more than " << slow_ms / 1000
                 << "s! Operation " << watchdog->GetOperationName(key)
                 << DescribeCaller(ReadCaller()) << " took " << FormatDurationMs(elapsed_ms);
  }
  watchdog->OperationEnded(key);
}

void WatchedOperation::CheckHanging(const OperationWatchdogInterface* watchdog) {
  const int64_t now_ms = WatchdogNowMs();
  const uint64_t state = state_.load(std::memory_order_acquire);
  if ((state & kActive) == 0) {
    return;
  }
  OperationWatchdogInterface* const active_watchdog = watchdog_.load(std::memory_order_acquire);
  const int key = operation_key_.load(std::memory_order_acquire);
  const int64_t start_ms = start_ms_.load(std::memory_order_acquire);
  const Caller caller = ReadCaller();
  // Another operation (or none) by now: the fields may be torn, and the
  // next check sees the new one.
  if ((state_.load(std::memory_order_acquire) | kHanging) != (state | kHanging)) {
    return;
  }
  // An operation under another watchdog is that watchdog's to report.
  if (active_watchdog != watchdog) {
    return;
  }
  const int32_t hanging_s = active_watchdog->GetHangingOperationThresholdS();
  const int64_t elapsed_ms = now_ms - start_ms;
  if (int64_t{hanging_s} * 1000 >= elapsed_ms) {
    return;
  }
  if ((state & kHanging) == 0) {
    uint64_t expected = state;
    if (state_.compare_exchange_strong(expected, state | kHanging, std::memory_order_acq_rel)) {
      watchdog_current_hanging_operations.IncrementBy(1);
    } else if (expected != (state | kHanging)) {
      return;  // it ended meanwhile
    }
  }
  LOG(WARNING) << "Hanging filesystem operation detected running for more than " << hanging_s
               << "s! Operation " << active_watchdog->GetOperationName(key) << " of thread "
               << thread_id_ << DescribeCaller(caller) << " runs for "
               << FormatDurationMs(elapsed_ms) << " now";
}

WatchedOperation::Caller WatchedOperation::ReadCaller() const {
  Caller caller;
  caller.known = caller_known_.load(std::memory_order_acquire);
  if (caller.known) {
    caller.uid = caller_uid_.load(std::memory_order_acquire);
    caller.pid = caller_pid_.load(std::memory_order_acquire);
  }
  return caller;
}

std::string WatchedOperation::DescribeCaller(const Caller& caller) {
  if (!caller.known) {
    return "";
  }
  std::string text;
  // INT_MAX stands for a context that names no process.
  if (caller.pid > 0 && caller.pid != INT_MAX) {
    text = " started by " + GetProcessCmdline(caller.pid) + " ";
  }
  return text + "(UID: " + std::to_string(caller.uid) + ") ";
}

// ---- OperationWatchdog ----

template <size_t N>
OperationWatchdog<N>::OperationWatchdog(const char* const (&names)[N],
                                        dir::ServiceOrDeviceType service_type)
    : long_running_ms_(WatchesForUsers(service_type) ? long_running_operation_threshold_ms.Get()
                                                     : 0),
      hanging_s_(WatchesForUsers(service_type) ? hanging_operation_threshold_s.Get()
                                               : kOtherServiceHangingThresholdS),
      id_(last_watchdog_id.fetch_add(1) + 1) {
  std::copy(std::begin(names), std::end(names), names_);
  timer_ = std::make_shared<RegisteredTimer>("OperationWatchdog::CheckForHangingOperations",
                                             [this] { CheckForHangingOperations(); });
  GetDefaultTimer()->Schedule(timer_, kHangCheckIntervalMs);
}

template <size_t N>
OperationWatchdog<N>::~OperationWatchdog() {
  // Cancel waits for a check that runs (it holds the timer's lock), and no
  // check starts afterwards: none runs on a destroyed watchdog.
  timer_->Cancel();
}

template <size_t N>
void OperationWatchdog<N>::OperationStarted(int key) {
  TotalOperationsMetric(names_).IncrementBy(key, 1);
  OperationsInFlightMetric(names_).IncrementBy(key, 1);
}

template <size_t N>
void OperationWatchdog<N>::OperationEnded(int key) {
  OperationsInFlightMetric(names_).IncrementBy(key, -1);
}

template <size_t N>
const char* OperationWatchdog<N>::GetOperationName(int key) const {
  if (key < 0 || key >= static_cast<int>(N)) {
    throw std::out_of_range("no filesystem operation has the key " + std::to_string(key));
  }
  return names_[key];
}

template <size_t N>
void OperationWatchdog<N>::CheckForHangingOperations() {
  MutexLock lock(&mutex_);
  for (const std::shared_ptr<WatchedOperation>& entry : watched_operations_) {
    entry->CheckHanging(this);
  }
  // Inside the callback the timer's lock is held, as Reschedule wants.
  timer_->Reschedule(kHangCheckIntervalMs);
}

template <size_t N>
void OperationWatchdog<N>::Register(const std::shared_ptr<WatchedOperation>& entry) {
  MutexLock lock(&mutex_);
  watched_operations_.push_back(entry);
}

template <size_t N>
int64_t OperationWatchdog<N>::next_check_due_ms() const {
  return timer_->GetNextExecutionMs();
}

template class OperationWatchdog<kNumberOfOperations>;

WatchedOperation* WatchOperation(FilesystemOperationWatchdog* watchdog, int key) {
  ThreadWatch& watch = thread_watch;
  if (watch.entry == nullptr) {
    watch.entry = std::make_shared<WatchedOperation>();
  }
  const uint64_t id = watchdog->id();
  if (watch.last_watchdog_id != id) {
    // A thread may serve several watchdogs in its life (one adapter after
    // another): each lists it once.
    if (std::find(watch.listed_by.begin(), watch.listed_by.end(), id) == watch.listed_by.end()) {
      watchdog->Register(watch.entry);
      watch.listed_by.push_back(id);
    }
    watch.last_watchdog_id = id;
  }
  watch.entry->Start(watchdog, key, WatchdogNowMs(), OperationContext::GetCurrent());
  watchdog->OperationStarted(key);
  return watch.entry.get();
}

}  // namespace velmora
