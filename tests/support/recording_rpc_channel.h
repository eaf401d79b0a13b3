#pragma once

// A channel for tests of service stubs and their callers: it records every
// call (method, ids, request bytes, data, expected response size) and
// completes it at once from a script of answers, through the RpcControl as
// the network channel would.
//
//   RecordingRpcChannel channel;
//   channel.RespondWith(response);
//   stub.getVolume(&controller, &request, &response_out);  // or any stub call
//   EXPECT_EQ(channel.calls()[0].method, "Registry::getVolume");
//
// Without a scripted answer a call completes with an empty response.  Clones
// share the script and the record, as clones of a real channel reach the
// same services: a caller that sends through copies (the quorum read) takes
// the answers in the order of its calls.
// Thread safety: calls may come from any thread; the script and the record
// are guarded by one mutex, which is released before the control completes.

#include <google/protobuf/message.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "threads/mutex.h"

namespace velmora {

class RecordingRpcChannel : public RpcChannel {
 public:
  struct Call {
    std::string method;
    uint32_t interface_id = 0;
    uint32_t proc_id = 0;
    // The request as it was when sent, serialized.
    std::string request_bytes;
    std::vector<BufferView> data;
    uint32_t estimated_response_size = 0;
  };

  RecordingRpcChannel() : state_(std::make_shared<State>()) {}

  // The next call gets this response (and data).
  void RespondWith(const google::protobuf::Message& response, BufferView data = BufferView()) {
    MutexLock lock(&state_->mutex);
    state_->answers.push_back(Answer{response.SerializeAsString(), std::move(data), std::nullopt});
  }
  // The next call fails with this error.
  void FailWith(const pbrpc::RPCHeader_ErrorResponse& error) {
    MutexLock lock(&state_->mutex);
    state_->answers.push_back(Answer{"", BufferView(), error});
  }

  std::vector<Call> calls() {
    MutexLock lock(&state_->mutex);
    return state_->calls;
  }

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   google::protobuf::Message* request, const std::vector<BufferView>& data,
                   RpcControl* control, uint32_t estimated_response_size) override {
    Answer answer;
    uint32_t call_id = 0;
    {
      MutexLock lock(&state_->mutex);
      state_->calls.push_back(Call{method_name, interface_id, proc_id, request->SerializePartialAsString(),
                                   data, estimated_response_size});
      call_id = static_cast<uint32_t>(state_->calls.size());
      if (!state_->answers.empty()) {
        answer = std::move(state_->answers.front());
        state_->answers.pop_front();
      }
    }
    BufferView message;
    if (!answer.response.empty()) {
      message = AllocateStandalone(static_cast<int64_t>(answer.response.size()));
      memcpy(message.get(), answer.response.data(), answer.response.size());
    }
    const pbrpc::RPCHeader_ErrorResponse* error = answer.error ? &*answer.error : nullptr;
    control->RequestCompleted(std::move(message), std::move(answer.data), error,
                              std::to_string(interface_id) + ":" + std::to_string(proc_id) + " (" +
                                  std::to_string(call_id) + ") ",
                              nullptr, 0, true, call_id, 0, "recording:", /*run_inline=*/false);
  }

  std::unique_ptr<RpcChannel> Clone() override {
    return std::unique_ptr<RpcChannel>(new RecordingRpcChannel(state_));
  }
  void SetTargets(const std::vector<std::string>& targets) override { targets_ = targets; }
  int GetNumberOfTargets() override { return static_cast<int>(targets_.size()); }
  void SkipCurrentTarget() override {}
  void SetPrepareRequestCallback(PrepareRequestCallback) override {}
  void SetLoggingDetailsCallback(LoggingDetailsCallback) override {}
  std::string GetLoggingDetails(const google::protobuf::Message*) override { return ""; }
  void SetErrorResponseCallback(ErrorResponseCallback) override {}
  bool IsEndpointDead(const std::string&, uint16_t) override { return false; }
  int GetNumberOfEndpoints() override { return 1; }
  bool AbsorbRedirect(const std::string&) override { return false; }
  void SelectNextEndpoint(const rpc::TargetDescriptor&, bool) override {}
  void PrepareRequest(const RequestUpdater& per_request_callback,
                      google::protobuf::Message* request, const std::string&,
                      pbrpc::RPCHeader_ErrorResponse*) override {
    if (per_request_callback) {
      per_request_callback(request);
    }
  }
  void OnErrorResponse(google::protobuf::Message*, const pbrpc::RPCHeader_ErrorResponse*) override {}

 private:
  struct Answer {
    std::string response;
    BufferView data;
    std::optional<pbrpc::RPCHeader_ErrorResponse> error;
  };
  struct State {
    Mutex mutex;
    std::vector<Call> calls GUARDED_BY(mutex);
    std::deque<Answer> answers GUARDED_BY(mutex);
  };

  explicit RecordingRpcChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const std::shared_ptr<State> state_;
  std::vector<std::string> targets_;
};

}  // namespace velmora
