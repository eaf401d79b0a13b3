#pragma once

// A stand-in for the network channel in tests of what sits above a channel
// (the target resolver, stub users): every call goes over the test cluster's
// RawClientChannel to one RpcServer, and the answer completes the call's
// RpcControl, as the network channel would.  Unlike RawClientChannel, calls
// are sent one after another by this channel's own worker thread, never on
// the caller's, so a call can be in flight while its caller goes on.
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
#include <optional>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/buffer_view.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/raw_client_channel.h"
#include "tests/cluster/rpc_server.h"

namespace velmora::testing_support {

class ClusterRpcChannel : public RpcChannel {
 public:
  explicit ClusterRpcChannel(const testcluster::Endpoint& server)
      : server_(server),
        inner_([server](const std::string&) { return std::optional<testcluster::Endpoint>(server); }),
        worker_([this] { Run(); }) {
    inner_.SetTargets({"cluster:"});
  }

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
                   google::protobuf::Message* request, const std::vector<BufferView>& data,
                   RpcControl* control, uint32_t estimated_response_size) override {
    Call call{method_name, interface_id, proc_id, request, data, control, estimated_response_size};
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

  std::unique_ptr<RpcChannel> Clone() override { return std::make_unique<ClusterRpcChannel>(server_); }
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
    const char* method = nullptr;
    uint32_t interface_id = 0;
    uint32_t proc_id = 0;
    // The caller's, alive until the call completed.
    google::protobuf::Message* request = nullptr;
    std::vector<BufferView> data;
    RpcControl* control = nullptr;
    uint32_t estimated_response_size = 0;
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
      inner_.SendRequest(call.method, call.interface_id, call.proc_id, call.request, call.data,
                         call.control, call.estimated_response_size);
    }
  }

  const testcluster::Endpoint server_;
  testcluster::RawClientChannel inner_;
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
