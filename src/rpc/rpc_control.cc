#include "rpc/rpc_control.h"

#include <google/protobuf/message.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <set>

#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_note_filter.h"
#include "net/client_request.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_error_response.h"
#include "rpc/rpc_status_page.h"
#include "tasks/task.h"
#include "threads/operation_context.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

GlobalConstant<int32_t> async_rpc_callback_threads("threads.async_rpc_callback", 8,
                                                   "Number of threads for the timer executor");

GaugeMetric blocked_waiting_for_rpc("/rpc/blocked_waiting_for_rpc",
                                    "Current number of threads waiting for RPCs",
                                    {new MetricUpperLimit(kLogLevel_INFO, 0)});

// A wait wakes this often to notice that its operation was cancelled.
constexpr int64_t kCancelPollMs = 2000;
// The checksum record that opens every message section.
constexpr int kSectionChecksumRecordSize = 6;

// Counts a thread in "/rpc/blocked_waiting_for_rpc" for a scope.
class BlockedOnRpcScope {
 public:
  BlockedOnRpcScope() { blocked_waiting_for_rpc.IncrementBy(1); }
  ~BlockedOnRpcScope() { blocked_waiting_for_rpc.DecrementBy(1); }
  BlockedOnRpcScope(const BlockedOnRpcScope&) = delete;
  BlockedOnRpcScope& operator=(const BlockedOnRpcScope&) = delete;
};

// The waits of the threads that wait for a call with an operation context,
// for CancelRpcWaitsOfCancelledOperations.  Each thread has one slot, known
// here from its first such wait to its end; a wait puts its control into
// it, and takes it out before the control can go, under the slot's lock, so
// a cancel that found the control ends before the wait returns.  Lock
// order: mutex_, then a slot's, then the control's own.
class WaitingThreads {
 public:
  struct Slot {
    Mutex mutex;
    RpcControl* control GUARDED_BY(mutex) = nullptr;
  };

  static WaitingThreads* Get() {
    // Never destroyed: threads may end after static destruction began.
    static WaitingThreads* const threads = new WaitingThreads();
    return threads;
  }
  void Add(Slot* slot) {
    MutexLock lock(&mutex_);
    slots_.insert(slot);
  }
  void Remove(Slot* slot) {
    MutexLock lock(&mutex_);
    slots_.erase(slot);
  }
  // A cancel completes nothing on this thread (the call ends on its own
  // I/O thread), so no lock here is held by a completion.
  void CancelAll() {
    MutexLock lock(&mutex_);
    for (Slot* slot : slots_) {
      MutexLock slot_lock(&slot->mutex);
      if (slot->control != nullptr) slot->control->Cancel();
    }
  }

 private:
  Mutex mutex_;
  std::set<Slot*> slots_ GUARDED_BY(mutex_);
};

// The thread's slot, made at its first wait with an operation context and
// taken out at the thread's end.  Plain thread-locals, which stay readable
// while the thread ends: a wait from a destructor that runs after the slot
// went is not registered (it still asks at its periodic check).
thread_local WaitingThreads::Slot* thread_wait_slot = nullptr;
thread_local bool thread_wait_slot_gone = false;

WaitingThreads::Slot* ThreadWaitSlot() {
  if (thread_wait_slot == nullptr && !thread_wait_slot_gone) {
    struct Owner {
      ~Owner() {
        WaitingThreads::Get()->Remove(thread_wait_slot);
        delete thread_wait_slot;
        thread_wait_slot = nullptr;
        thread_wait_slot_gone = true;
      }
    };
    thread_local Owner owner;
    thread_wait_slot = new WaitingThreads::Slot();
    WaitingThreads::Get()->Add(thread_wait_slot);
  }
  return thread_wait_slot;
}

// Puts `control` into the thread's slot for a scope when the thread has an
// operation context (a nested wait, from a callback run inline, puts the
// outer one back).
class RegisteredWait {
 public:
  explicit RegisteredWait(RpcControl* control) {
    if (OperationContext::GetCurrent() == nullptr) return;
    slot_ = ThreadWaitSlot();
    if (slot_ == nullptr) return;
    MutexLock lock(&slot_->mutex);
    outer_ = slot_->control;
    slot_->control = control;
  }
  ~RegisteredWait() {
    if (slot_ == nullptr) return;
    MutexLock lock(&slot_->mutex);
    slot_->control = outer_;
  }
  RegisteredWait(const RegisteredWait&) = delete;
  RegisteredWait& operator=(const RegisteredWait&) = delete;

 private:
  WaitingThreads::Slot* slot_ = nullptr;
  RpcControl* outer_ = nullptr;
};

// Sleeps while *word holds `expected`, at most `ms` milliseconds (or until a
// wake-up, or spuriously).
void SleepOnWord(std::atomic<uint32_t>* word, uint32_t expected, int64_t ms) {
  struct timespec timeout;
  timeout.tv_sec = static_cast<time_t>(ms / 1000);
  timeout.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &timeout,
          nullptr, 0);
}

// Wakes the threads sleeping on `word`.  Only the address is used: the word
// may belong to a control its waiter has already destroyed, which the kernel
// tolerates (there is nobody left to wake, or a spurious wake-up that every
// sleeper on a word expects).
void WakeWord(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
          nullptr, 0);
}

}  // namespace

RpcCallControl::~RpcCallControl() = default;

Executor* GetRpcCallbackExecutor() {
  static ThreadPoolExecutor pool("async_rpc_callback", PoolThreadCount(async_rpc_callback_threads));
  return &pool;
}

RpcControl::RpcControl() : callback_executor_(GetRpcCallbackExecutor()) {}

RpcControl::~RpcControl() {
  CHECK(response_data_.response_data.size() == 0)
      << "an RPC's final response was never taken from its control";
}

void RpcControl::set_user_credentials(const pbrpc::UserCredentials& credentials) {
  credentials_ = std::make_unique<pbrpc::UserCredentials>(credentials);
}

void RpcControl::set_user_credentials(pbrpc::UserCredentials&& credentials) {
  credentials_ = std::make_unique<pbrpc::UserCredentials>(std::move(credentials));
}

void RpcControl::SetCallback(std::function<void()> callback, const char* label) {
  CHECK(callback != nullptr) << "cb";
  cb_ = std::move(callback);
  callback_label_ = label;
}

void RpcControl::SetCallControl(RpcCallControl* call_control) {
  MutexLock lock(&mutex_);
  call_control_ = call_control;
}

void RpcControl::AddInterimResponse(uint32_t call_id, int64_t start_time_ns, BufferView message,
                                    BufferView data, bool run_inline) {
  const bool has_callback = cb_ != nullptr;
  {
    MutexLock lock(&mutex_);
    response_data_.call_id = call_id;
    response_data_.start_time_ns = start_time_ns;
    interim_queue_.emplace_back(std::move(message), std::move(data));
    interim_queued_.store(static_cast<uint32_t>(interim_queue_.size()), std::memory_order_release);
  }
  if (has_callback) {
    InvokeCallback(run_inline);
  } else {
    Signal(0);
  }
}

void RpcControl::Signal(uint32_t bits) {
  uint32_t old = wake_word_.load(std::memory_order_relaxed);
  uint32_t next = 0;
  do {
    next = ((old & ~kWaiterSleeps) + kEventStep) | bits;
  } while (!wake_word_.compare_exchange_weak(old, next, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
  // From here on the control may be gone: the wake-up only names the word.
  if ((old & kWaiterSleeps) != 0) WakeWord(&wake_word_);
}

void RpcControl::RequestCompleted(BufferView message, BufferView data,
                                  const pbrpc::RPCHeader_ErrorResponse* error,
                                  const std::string& request_description,
                                  TraceContext* trace_context, int64_t overall_duration_ns,
                                  bool first_attempt_successful, uint32_t call_id,
                                  int64_t start_time_ns,
                                  const std::string& latest_target_and_address, bool run_inline) {
  trace_context_ = trace_context;
  const bool has_callback = cb_ != nullptr;
  response_data_.data = std::move(data);
  response_data_.response_data = std::move(message);
  if (error != nullptr && error->has_error_type()) {
    response_data_.error = std::make_unique<pbrpc::RPCHeader_ErrorResponse>(*error);
    response_data_.request_description = request_description;
  }
  response_data_.overall_duration_ns = overall_duration_ns;
  response_data_.first_attempt_successful = first_attempt_successful;
  response_data_.call_id = call_id;
  response_data_.start_time_ns = start_time_ns;
  response_data_.latest_target_and_address = latest_target_and_address;

  {
    MutexLock lock(&mutex_);
    call_control_ = nullptr;
  }
  if (has_callback) {
    Signal(kCompletedBit);
    // The callback may destroy this control: nothing touches it afterwards.
    InvokeCallback(run_inline);
  } else {
    // The waiter wakes once, to no lock held here, and may destroy the
    // control at once.
    Signal(kCompletedBit);
  }
}

void RpcControl::InvokeCallback(bool run_inline) {
  if (run_inline) {
    cb_();
    return;
  }
  // A copy: the final run may destroy the control while an interim run is
  // still being handed over.
  SubmitTask(callback_label_ != nullptr ? callback_label_ : "RpcControl::FinishViaCallback",
             callback_executor_, cb_);
}

void RpcControl::WaitInternal() {
  CHECK(cb_ == nullptr) << "Can't handle for the same RPC with Wait() and a callback";
  BlockedOnRpcScope blocked;
  WaitForCompletion();
}

void RpcControl::WaitForCompletion() {
  // A cancel of every operation reaches the call at once, not at the next
  // check below.
  RegisteredWait registered(this);
  // The same for a wait that begins once every operation is cancelled (the
  // process ends): it asks at once.  Registered first, so that a cancel of
  // every operation that did not find this wait is seen here.
  if (OperationContext::AllCanceled() && OperationContext::IsCurrentCanceled()) {
    MutexLock lock(&mutex_);
    if (call_control_ != nullptr) {
      LOG(INFO) << "Operation canceled, requesting RPC cancel.";
      call_control_->RequestCancel();
    }
  }
  while (true) {
    uint32_t word = wake_word_.load(std::memory_order_acquire);
    if ((word & kCompletedBit) != 0) return;
    // An interim response queued before the word was read is seen here;
    // one queued after it changes the word, which ends the sleep below.
    if (interim_queued_.load(std::memory_order_acquire) != 0) return;
    if (!ReadAsWaiter(word)) {
      if ((word & kWaiterSleeps) == 0) {
        if (!wake_word_.compare_exchange_strong(word, word | kWaiterSleeps,
                                                std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
          continue;
        }
        word |= kWaiterSleeps;
      }
      SleepOnWord(&wake_word_, word, kCancelPollMs);
    }
    // The call itself decides how it ends: a cancelled operation keeps
    // asking until the retry context completes it.
    if (OperationContext::IsCurrentCanceled()) {
      MutexLock lock(&mutex_);
      if (call_control_ != nullptr) {
        LOG(INFO) << "Operation canceled, requesting RPC cancel.";
        call_control_->RequestCancel();
      }
    }
  }
}

bool RpcControl::ReadAsWaiter(uint32_t seen) {
  std::shared_ptr<rpc::ClientRequest> request;
  {
    MutexLock lock(&mutex_);
    if (call_control_ != nullptr) request = call_control_->InFlightRequest();
  }
  // The request outlives the call's context: it is held here, and its
  // connection is reached through a weak reference.
  return request != nullptr && request->ReadForWaiter(&wake_word_, seen, kCancelPollMs);
}

void RpcControl::Wait() {
  WaitInternal();
  MaterializeResponse(response_);
  if (response_data_.error != nullptr && response_data_.error->has_error_type()) {
    ThrowErrorResponse();
  }
}

bool RpcControl::ParseInto(const BufferView& bytes, google::protobuf::Message* message) {
  // A message section begins with its checksum record (field 666 as
  // fixed32: 0xD5 0x29 and four bytes), which the connection has already
  // checked.  Parsed along, it would be an unknown field of every response
  // and cost a fresh message two allocations.
  const char* begin = bytes.get();
  int size = static_cast<int>(bytes.size());
  if (size >= kSectionChecksumRecordSize && static_cast<unsigned char>(begin[0]) == 0xD5 &&
      static_cast<unsigned char>(begin[1]) == 0x29) {
    begin += kSectionChecksumRecordSize;
    size -= kSectionChecksumRecordSize;
  }
  if (message->ParseFromArray(begin, size)) {
    return true;
  }
  if (response_data_.error == nullptr) {
    response_data_.error = std::make_unique<pbrpc::RPCHeader_ErrorResponse>();
  }
  response_data_.error->set_error_type(pbrpc::INVALID_ARGUMENTS);
  response_data_.error->set_error_message("Cannot parse message data: " +
                                          message->InitializationErrorString());
  return false;
}

bool RpcControl::MaterializeResponse(google::protobuf::Message* message) {
  std::optional<std::pair<BufferView, BufferView>> interim;
  if (interim_queued_.load(std::memory_order_acquire) != 0) {
    MutexLock lock(&mutex_);
    if (!interim_queue_.empty()) {
      interim = std::move(interim_queue_.front());
      interim_queue_.erase(interim_queue_.begin());
      interim_queued_.store(static_cast<uint32_t>(interim_queue_.size()),
                            std::memory_order_release);
    }
  }
  RpcStatusPage* page = RpcStatusPage::GetInstance();
  const bool is_interim = interim.has_value();
  // The page learns of every response taken, also when parsing throws.
  struct ReportToPage {
    ~ReportToPage() { page->RpcCompleted(call_id, start_time_ns, is_interim, message); }
    RpcStatusPage* page;
    uint32_t call_id;
    int64_t start_time_ns;
    bool is_interim;
    const google::protobuf::Message* message;
  } report{page, response_data_.call_id, response_data_.start_time_ns, is_interim, message};

  if (is_interim) {
    // The data part of an interim response is dropped.
    return message == nullptr || ParseInto(interim->first, message);
  }
  CheckCompleted();
  if (response_data_.response_data.size() > 0 && message != nullptr) {
    ParseInto(response_data_.response_data, message);
  }
  response_data_.response_data.Clear();
  if (response_data_.error != nullptr && response_data_.error->has_error_type()) {
    CountRpcErrorReturned(*response_data_.error);
    return false;
  }
  return true;
}

bool RpcControl::ParseResponse(google::protobuf::Message* message) {
  const bool queue_empty = interim_queued_.load(std::memory_order_acquire) == 0;
  if (queue_empty && response_data_.error != nullptr && response_data_.error->has_error_type()) {
    RpcStatusPage::GetInstance()->RpcCompleted(response_data_.call_id,
                                               response_data_.start_time_ns, false, nullptr);
    return false;
  }
  return MaterializeResponse(message);
}

void RpcControl::ThrowErrorResponse() {
  ThrowRpcErrorResponse(*response_data_.error, response_data_.latest_target_and_address,
                        response_data_.request_description);
}

void RpcControl::CheckCompleted() const {
  CHECK(request_completed()) << "response_data_.request_completed_";
}

pbrpc::RPCHeader_ErrorResponse RpcControl::error() const {
  CheckCompleted();
  CHECK(response_data_.error.get() != nullptr);
  return *response_data_.error;
}

bool RpcControl::has_error() const {
  CheckCompleted();
  return response_data_.error != nullptr;
}

BufferView RpcControl::data() const {
  CheckCompleted();
  return response_data_.data;
}

bool RpcControl::FirstAttemptWasSuccessful() const {
  CheckCompleted();
  return response_data_.first_attempt_successful;
}

std::string RpcControl::GetLatestTargetAndAddress() const {
  CheckCompleted();
  return response_data_.latest_target_and_address;
}

int64_t RpcControl::GetOverallDurationNs() const {
  CheckCompleted();
  return response_data_.overall_duration_ns;
}

void CancelRpcWaitsOfCancelledOperations() {
  if (!OperationContext::AllCanceled()) return;
  WaitingThreads::Get()->CancelAll();
}

void RpcControl::Cancel() {
  MutexLock lock(&mutex_);
  if (call_control_ != nullptr) {
    call_control_->RequestCancel();
  }
}

void RpcControl::CancelAndWait() {
  BlockedOnRpcScope blocked;
  {
    MutexLock lock(&mutex_);
    if (call_control_ != nullptr) {
      call_control_->RequestCancel();
    }
  }
  // Interim responses are dropped rather than returned: the control must
  // not be given up while its call is still in flight.
  while (!request_completed()) {
    {
      MutexLock lock(&mutex_);
      interim_queue_.clear();
      interim_queued_.store(0, std::memory_order_release);
    }
    WaitForCompletion();
  }
  {
    MutexLock lock(&mutex_);
    interim_queue_.clear();
    interim_queued_.store(0, std::memory_order_release);
  }
  response_data_.response_data.Clear();
}

}  // namespace velmora
