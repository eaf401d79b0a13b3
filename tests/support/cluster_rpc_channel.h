#pragma once

// A stand-in for the network channel in tests of what sits above a channel
// (the target resolver, stub users): every call goes as one request record
// over a loopback connection to a test-cluster RpcServer, and the answer
// completes the call's RpcControl, as the network channel would.  Calls are
// sent one after another by the channel's own worker thread, never on the
// caller's, so callers that wait and callbacks that call again both work.
//
//   testcluster::RpcServer server;
//   testcluster::ResolverService resolver(&server);
//   auto channel = std::make_unique<ClusterRpcChannel>(server.endpoint());
//
// Test controls: endpoints reported dead, holding calls back until released
// (a sync point for what happens while a call is in flight), the number of
// calls sent.  Target selection, redirects and retries are not modelled:
// every call gets one attempt.
//
// Thread safety: any thread; the destructor sends what is queued (after
// releasing held calls) and joins the worker.

#include <google/protobuf/message.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/raw_client.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/wire.h"

namespace velmora::testing_support {

class ClusterRpcChannel : public RpcChannel {
 public:
  explicit ClusterRpcChannel(const testcluster::Endpoint& server)
      : client_(server.address, server.port), worker_([this] { Run(); }) {}

  ~ClusterRpcChannel() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      held_ = false;
    }
    cv_.notify_all();
    worker_.join();
  }

  void SetEndpointDead(const std::string& address, uint16_t port, bool dead) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = address + ":" + std::to_string(port);
    if (dead) {
      dead_.insert(key);
    } else {
      dead_.erase(key);
    }
  }
  // Calls queue up unsent until ReleaseCalls.
  void HoldCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void ReleaseCalls() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Calls handed to the channel, sent or not.
  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   google::protobuf::Message* request, const std::vector<BufferView>& /*data*/,
                   RpcControl* control, uint32_t /*estimated_response_size*/) override {
    Call call{method_name, interface_id, proc_id, request->SerializePartialAsString(), control};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      queue_.push_back(std::move(call));
    }
    cv_.notify_all();
  }

  bool IsEndpointDead(const std::string& address, uint16_t port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_.contains(address + ":" + std::to_string(port));
  }

  std::unique_ptr<RpcChannel> Clone() override { return nullptr; }
  void SetTargets(const std::vector<std::string>&) override {}
  int GetNumberOfTargets() override { return 1; }
  void SkipCurrentTarget() override {}
  void SetPrepareRequestCallback(PrepareRequestCallback) override {}
  void SetLoggingDetailsCallback(LoggingDetailsCallback) override {}
  std::string GetLoggingDetails(const google::protobuf::Message*) override { return ""; }
  void SetErrorResponseCallback(ErrorResponseCallback) override {}
  int GetNumberOfEndpoints() override { return 1; }
  bool AbsorbRedirect(const std::string&) override { return false; }
  void SelectNextEndpoint(const rpc::TargetDescriptor&, bool) override {}
  void PrepareRequest(const RequestUpdater&, google::protobuf::Message*, const std::string&,
                      pbrpc::RPCHeader_ErrorResponse*) override {}
  void OnErrorResponse(google::protobuf::Message*, const pbrpc::RPCHeader_ErrorResponse*) override {}

 private:
  struct Call {
    std::string method;
    uint32_t interface_id = 0;
    uint32_t proc_id = 0;
    std::string request;
    RpcControl* control = nullptr;
  };

  void Run() {
    for (;;) {
      Call call;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return (!held_ && !queue_.empty()) || (stopping_ && queue_.empty()); });
        if (queue_.empty()) {
          return;
        }
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      Exchange(call, ++call_id_);
    }
  }

  // One attempt: the request out, the answer into the control.
  void Exchange(const Call& call, uint32_t call_id) {
    pbrpc::RPCHeader header;
    header.set_call_id(call_id);
    header.set_message_type(pbrpc::RPC_REQUEST);
    header.mutable_request_header()->set_interface_id(call.interface_id);
    header.mutable_request_header()->set_proc_id(call.proc_id);
    client_.Send(testcluster::FrameRecord(header.SerializeAsString(), call.request));

    pbrpc::RPCHeader_ErrorResponse error;
    BufferView message;
    testcluster::RawRecord record;
    std::string_view header_bytes;
    std::string_view message_bytes;
    pbrpc::RPCHeader response_header;
    if (!client_.ReadRecord(&record) ||
        !testcluster::CheckSection(record.header_section, &header_bytes).empty() ||
        !testcluster::CheckSection(record.message_section, &message_bytes).empty() ||
        !response_header.ParseFromArray(header_bytes.data(), static_cast<int>(header_bytes.size()))) {
      error.set_error_type(pbrpc::NETWORK_ERROR);
      error.set_error_message("no readable answer from the test cluster");
    } else if (response_header.has_error_response()) {
      error = response_header.error_response();
    } else if (!message_bytes.empty()) {
      message = AllocateStandalone(static_cast<int64_t>(message_bytes.size()));
      memcpy(message.get(), message_bytes.data(), message_bytes.size());
    }
    call.control->RequestCompleted(std::move(message), BufferView(),
                                   error.has_error_type() ? &error : nullptr,
                                   call.method + " (call_id=" + std::to_string(call_id) + ")",
                                   nullptr, 0, !error.has_error_type(), call_id, 0,
                                   "cluster:", /*run_inline=*/false);
  }

  testcluster::RawClient client_;
  uint32_t call_id_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Call> queue_;
  std::set<std::string> dead_;
  bool held_ = false;
  bool stopping_ = false;
  size_t calls_ = 0;
  std::thread worker_;
};

}  // namespace velmora::testing_support
