#pragma once

// Requests for a network client built by hand, as a channel builds them
// (the frame in buffer 0: record marker, checksummed header and message),
// for tests that call a client's SendRequest directly: a connection key of
// their choice (priority, FIFO flag), their own call ids, and the outcome
// recorded.
//
//   HandBuiltCall call(target, 7, 0, /*fifo=*/true, 99001, 2, message_bytes);
//   client->SendRequest(call.request());
//   EXPECT_EQ(call.Wait(), "");      // or the error text
//
// Thread safety: the callback may run on any thread; Wait from one.

#include <cstdint>
#include <memory>
#include <string>

#include "net/client_request.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/queue_pair_doubles.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace velmora::testing_support {

class HandBuiltCall : public rpc::ClientRequestCallback {
 public:
  HandBuiltCall(const rpc::TargetDescriptor& target, uint32_t call_id, int32_t priority,
                bool is_fifo, uint32_t interface_id, uint32_t proc_id, const std::string& message,
                int32_t timeout_ms = 20'000) {
    pbrpc::RPCHeader header;
    header.set_call_id(call_id);
    header.set_message_type(pbrpc::RPC_REQUEST);
    header.mutable_request_header()->set_interface_id(interface_id);
    header.mutable_request_header()->set_proc_id(proc_id);
    header.mutable_request_header()->set_rpc_target(target.rpc_target());
    const std::string header_section = Checksummed(header.SerializeAsString());
    const std::string message_section = message.empty() ? std::string() : Checksummed(message);
    std::string frame(rpc::RecordMarker::get_size(), '\0');
    rpc::RecordMarker(static_cast<uint32_t>(header_section.size()),
                      static_cast<uint32_t>(message_section.size()), 0)
        .Serialize(frame.data());
    frame += header_section + message_section;
    rpc::SendBuffers buffers;
    buffers.push_back(Record::Pooled(frame));
    request_ = std::make_shared<rpc::ClientRequest>(target, call_id, priority, is_fifo,
                                                    std::move(buffers), timeout_ms, this, nullptr);
  }

  std::shared_ptr<rpc::ClientRequest> request() const { return request_; }

  void Finish(BufferView /*header*/, BufferView /*message*/, BufferView /*data*/,
              bool /*complete_inline*/) override {
    Complete(std::string());
  }
  void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {}
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool /*complete_inline*/,
               bool /*from_server*/) override {
    Complete(pbrpc::ErrorType_Name(error.error_type()) + ": " + error.error_message());
  }

  // The outcome: empty for success, else "<error type>: <text>"; "no
  // outcome" when none came within `limit_ms`.
  std::string Wait(int64_t limit_ms = 60'000) {
    const int64_t end_ms = GetClock()->GetSteadyCoarseTimeMs() + limit_ms;
    MutexLock lock(&mutex_);
    while (!done_) {
      const int64_t left = end_ms - GetClock()->GetSteadyCoarseTimeMs();
      if (left <= 0) return "no outcome";
      changed_.WaitForMilliseconds(&lock, left);
    }
    return outcome_;
  }

  bool done() {
    MutexLock lock(&mutex_);
    return done_;
  }

 private:
  void Complete(std::string outcome) {
    MutexLock lock(&mutex_);
    outcome_ = std::move(outcome);
    done_ = true;
    changed_.NotifyAll();
  }

  std::shared_ptr<rpc::ClientRequest> request_;
  Mutex mutex_;
  ConditionVariable changed_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::string outcome_ GUARDED_BY(mutex_);
};

}  // namespace velmora::testing_support
