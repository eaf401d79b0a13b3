#pragma once

// Subscription<Request, Response>: one server stream at a time, kept up.
//
// Subscribe sends the stored request as one long call (the derived class's
// SendRequest) whose answers arrive as interim responses and end with a
// final one.  Each answer that parses goes to HandleResponse, one at a time
// and in the order the server sent them; the first answer of the
// subscription's life is the initial one, which WaitForInitialResponse waits
// for.  When the call fails, the same request is sent again after a random
// delay of 0 to 60 s; a server that does not know the procedure
// (INVALID_PROC_ID) marks the stream unsupported instead, and nothing is
// sent again: the owner falls back to polling.  A call that ends with a
// final answer ends the stream.
//
// Life: construct, Subscribe once, answers flow, Disconnect, destroy.
// Disconnect (required before destruction once subscribed, fatal
// otherwise) stops the resubscription, cancels the call and waits until its
// last answer has been handled.  A derived class calls Disconnect in its own
// destructor, before the members HandleResponse uses go.
//
// Threads: the call's callbacks run where the RPC layer completes it (also
// on the receiving thread) and only queue the answer; a task on the RPC
// callback pool ("async_rpc_callback") takes the queue in order and runs
// HandleResponse without lock_ held.  The resubscription runs on the process
// timer.  lock_ guards the subscription's state and is held while the call
// is sent; queue_mutex_ guards only the queue and is never held while
// anything else is taken.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "base/thread_annotations.h"
#include "metrics/counter_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "tasks/task.h"
#include "threads/executor.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

namespace subscription_internal {

inline DynamicQualifiedCounterMetric& StreamFailures() {
  static DynamicQualifiedCounterMetric metric("/client/subscription/stream_failure",
                                              "Count of stream failures");
  return metric;
}

inline DynamicQualifiedGaugeMetric& LastUpdate() {
  static DynamicQualifiedGaugeMetric metric("/client/subscription/last_update",
                                            "Timestamp of last update received");
  return metric;
}

// Runs a task on the thread that adds it.  A streaming call's callback must
// run where the RPC layer delivers the answer, so that it can tell the
// final answer from the interim ones by whether the call has completed by
// then; it only queues the answer.
class RunOnAddingThread : public Executor {
 public:
  void Add(const char* /*task_name*/, std::function<void()> task) override { task(); }
};

}  // namespace subscription_internal

template <typename Request, typename Response>
class Subscription {
 public:
  enum class InitialResponse {
    kReceived,
    // The server does not know the procedure.
    kUnsupported,
    // No call is in flight that could answer: never subscribed, shut down,
    // or between a failure and its resubscription.
    kNoCallInFlight,
  };

  // `name` is the kind of stream ("volume_list"), shown in logs and as the
  // metrics' qualifier "stream-type=" + name.
  Subscription(std::string name, std::string stream_id)
      : name_(std::move(name)), stream_id_(std::move(stream_id)) {}

  virtual ~Subscription() {
    {
      MutexLock lock(&lock_);
      CHECK(!subscribed_ || do_shutdown_)
          << "Subscription::Disconnect not called for " << name_ << " " << stream_id_;
    }
    delivery_tasks_.WaitForNoReferences();
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Stores `request` and sends it.  Once; not after Disconnect (fatal).
  void Subscribe(const Request& request) EXCLUDES(lock_) {
    MutexLock lock(&lock_);
    CHECK(!do_shutdown_) << "!do_shutdown_";
    CHECK(!subscribed_) << "Subscription::Subscribe called twice for " << name_;
    subscribed_ = true;
    request_ = request;
    SubscribeLocked();
  }

  // Blocks while a call is in flight that has not answered yet; returns at
  // once when the initial answer came, the stream proved unsupported, or no
  // call is in flight (the caller then does without the stream).
  InitialResponse WaitForInitialResponse() EXCLUDES(lock_) {
    MutexLock lock(&lock_);
    while (true) {
      if (initial_response_received_) return InitialResponse::kReceived;
      if (stream_unsupported_) return InitialResponse::kUnsupported;
      if (do_shutdown_ || !rpc_in_flight_.HasReferences()) return InitialResponse::kNoCallInFlight;
      condition_.Wait(&lock);
    }
  }

  // Stops the subscription: no resubscription, the call cancelled, and
  // returns once its last answer has been handled.  Idempotent.
  void Disconnect() EXCLUDES(lock_) {
    std::shared_ptr<RegisteredTimer> timer;
    {
      MutexLock lock(&lock_);
      do_shutdown_ = true;
      timer = resubscribe_timer_;
      condition_.NotifyAll();
    }
    // Outside lock_: Cancel waits for a run in progress, which takes lock_;
    // a run that starts later finds do_shutdown_ set and sends nothing.
    if (timer != nullptr) timer->Cancel();
    RpcControl* call = nullptr;
    {
      MutexLock lock(&lock_);
      // No call replaces this one any more.
      call = current_call_.get();
    }
    if (call != nullptr) call->Cancel();
    rpc_in_flight_.WaitForNoReferences();
    delivery_tasks_.WaitForNoReferences();
  }

  const std::string& name() const { return name_; }
  const std::string& stream_id() const { return stream_id_; }
  bool stream_unsupported() const EXCLUDES(lock_) {
    MutexLock lock(&lock_);
    return stream_unsupported_;
  }
  // Steady coarse milliseconds at which the pending resubscription is due;
  // 0 when none is pending.
  int64_t resubscribe_due_ms() const EXCLUDES(lock_) {
    MutexLock lock(&lock_);
    return resubscribe_timer_ != nullptr ? resubscribe_timer_->GetNextExecutionMs() : 0;
  }

 protected:
  // Starts the streaming call of `request` with `control`, which has its
  // callback installed; the call must take no response message (each
  // answer is parsed here).  Runs with lock_ held.
  virtual void SendRequest(Request* request, RpcControl* control) = 0;
  // One parsed answer; `is_initial` for the first of the subscription's
  // life.  Runs without lock_, one at a time, in the server's order.
  virtual void HandleResponse(const Response& response, bool is_initial) = 0;

 private:
  struct Arrival {
    RpcControl* call;
    bool is_final;
  };

  void SubscribeLocked() REQUIRES(lock_) {
    current_call_ = std::make_unique<RpcControl>();
    RpcControl* const call = current_call_.get();
    call->set_callback_executor(&run_on_adding_thread_);
    call->SetCallback([this, call] { OnArrival(call); }, "Subscription::HandleResponseWrapped");
    rpc_in_flight_.Increase();
    SendRequest(&request_, call);
  }

  // The timer of a delayed resubscription, stored as the pending one; the
  // caller schedules it once lock_ is released (a timer's run holds the
  // timer's lock and then takes lock_, so lock_ never comes first).
  std::shared_ptr<RegisteredTimer> MakeResubscribeTimer() REQUIRES(lock_) {
    resubscribe_timer_ = std::make_shared<RegisteredTimer>("Subscription::DelayedResubscribe", [this] {
      MutexLock lock(&lock_);
      // A run that waited for lock_ while Disconnect began sends nothing.
      if (do_shutdown_) return;
      SubscribeLocked();
    });
    return resubscribe_timer_;
  }

  // Schedules the resubscription 0 to 60 s from now, unless Disconnect
  // began meanwhile: then it cancels it, as Disconnect may have cancelled
  // it before it was scheduled.  Runs before the failed call's reference
  // goes, so that Disconnect, which waits for it, finds the timer settled.
  void ScheduleResubscription(const std::shared_ptr<RegisteredTimer>& timer) EXCLUDES(lock_) {
    GetDefaultTimer()->ScheduleRandomized(timer, resubscribe_delay_ms_, resubscribe_jitter_ms_);
    bool shutting_down = false;
    {
      MutexLock lock(&lock_);
      shutting_down = do_shutdown_;
    }
    if (shutting_down) timer->Cancel();
  }

  // On the thread that delivers the answer: the call has completed by now
  // only if this is its final answer (interim answers are delivered first).
  void OnArrival(RpcControl* call) EXCLUDES(queue_mutex_) {
    const Arrival arrival{call, call->request_completed()};
    bool start_task = false;
    {
      MutexLock lock(&queue_mutex_);
      arrivals_.push_back(arrival);
      if (!delivering_) {
        delivering_ = true;
        delivery_tasks_.Increase();
        start_task = true;
      }
    }
    if (start_task) {
      SubmitTask("Subscription::HandleResponseWrapped", GetRpcCallbackExecutor(),
                 [this] { DeliverArrivals(); });
    }
  }

  void DeliverArrivals() EXCLUDES(queue_mutex_) {
    while (true) {
      Arrival arrival;
      {
        MutexLock lock(&queue_mutex_);
        if (arrivals_.empty()) {
          delivering_ = false;
          break;
        }
        arrival = arrivals_.front();
        arrivals_.pop_front();
      }
      HandleResponseWrapped(arrival);
    }
    // The last touch of this object: Disconnect and the destructor wait for it.
    delivery_tasks_.Decrease();
  }

  void HandleResponseWrapped(const Arrival& arrival) EXCLUDES(lock_) {
    Response response;
    bool parsed = false;
    bool is_initial = false;
    std::shared_ptr<RegisteredTimer> resubscription;
    {
      MutexLock lock(&lock_);
      CHECK(arrival.call == current_call_.get()) << "an answer of a replaced call of " << name_;
      parsed = arrival.call->ParseResponse(&response);
      if (parsed) {
        subscription_internal::LastUpdate().Set("stream-type=" + name_,
                                                GetClock()->GetSystemCoarseTimeMs());
        if (!had_response_) {
          had_response_ = true;
          is_initial = true;
        }
      } else if (!arrival.is_final) {
        // An update that does not parse is lost: this stream is ended and a
        // new one, which starts with the whole state, replaces it.  The
        // call's end is reported as its failure.
        LOG(WARNING) << "Streaming request " << stream_id_ << " for " << name_
                     << " received a response that does not parse; subscribing again";
      } else if (!do_shutdown_) {
        const pbrpc::RPCHeader_ErrorResponse error = arrival.call->error();
        if (error.error_type() == pbrpc::INVALID_PROC_ID) {
          stream_unsupported_ = true;
        } else {
          LOG(WARNING) << "Streaming request " << stream_id_ << " for " << name_
                       << " failed: " << rpc::MessageTextOneLine(error);
          subscription_internal::StreamFailures().IncrementBy("stream-type=" + name_, 1);
          resubscription = MakeResubscribeTimer();
        }
      }
    }
    if (!parsed && !arrival.is_final) {
      arrival.call->Cancel();
      return;
    }
    if (!parsed) {
      if (resubscription != nullptr) ScheduleResubscription(resubscription);
      MutexLock lock(&lock_);
      rpc_in_flight_.Decrease();
      // Also a failure wakes the waiters: with no call in flight they stop
      // waiting for the stream.
      condition_.NotifyAll();
      return;
    }
    HandleResponse(response, is_initial);
    if (is_initial || arrival.is_final) {
      MutexLock lock(&lock_);
      if (is_initial) initial_response_received_ = true;
      // Also when the first answer is the last: its reference goes, or
      // Disconnect would wait for it for ever.
      if (arrival.is_final) rpc_in_flight_.Decrease();
      condition_.NotifyAll();
    }
  }

  const std::string name_;
  const std::string stream_id_;
  const int64_t resubscribe_delay_ms_ = 30'000;
  const int64_t resubscribe_jitter_ms_ = 60'000;

  mutable Mutex lock_;
  Request request_ GUARDED_BY(lock_);
  ConditionVariable condition_;
  bool initial_response_received_ GUARDED_BY(lock_) = false;
  bool had_response_ GUARDED_BY(lock_) = false;
  bool stream_unsupported_ GUARDED_BY(lock_) = false;
  bool subscribed_ GUARDED_BY(lock_) = false;
  bool do_shutdown_ GUARDED_BY(lock_) = false;
  std::shared_ptr<RegisteredTimer> resubscribe_timer_ GUARDED_BY(lock_);
  // One reference per streaming call whose final answer (or failure) has
  // not been handled yet.  Changed under lock_.
  ReferenceCount rpc_in_flight_;
  std::unique_ptr<RpcControl> current_call_ GUARDED_BY(lock_);

  subscription_internal::RunOnAddingThread run_on_adding_thread_;
  Mutex queue_mutex_;
  std::deque<Arrival> arrivals_ GUARDED_BY(queue_mutex_);
  bool delivering_ GUARDED_BY(queue_mutex_) = false;
  // One while a delivery task runs.
  ReferenceCount delivery_tasks_;
};

}  // namespace velmora
