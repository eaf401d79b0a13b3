#pragma once

// rpc::RpcChannel: the network implementation of the channel interface.  Each
// call gets a RetryContext (rpc/retry_context.h), which sends its attempts
// through the channel's network client to the endpoint that the channel's
// target selector chose, and retries them as the call's retry mode says.
//
// Once a target is resolved the channel caches the connection to it (target
// name, descriptor, the client's per-target pool if it keeps one); later
// attempts go there without asking the selector, until a failure, a redirect
// or a change of targets drops it.
//
// Made by the channel factory over the factory's network client and target
// resolver; owned by the stub or component that asked for it.
//
// Thread safety: any thread may send on a shared channel.  The cached
// connection is one atomic shared pointer (every attempt reads it), never
// read or replaced across a call into the selector, the resolver or the
// network client.  The callback setters run before the
// channel is shared.  The owner destroys a channel only when none of its
// calls is in flight.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "net/target_descriptor.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_options.h"
#include "threads/mutex.h"

namespace velmora {

class RpcTargetSelector;
class ServiceEndpoint;
class TargetResolverInterface;
class TraceContext;

namespace rpc {

class RetryContext;
class RpcClient;
class RpcTargetConnectionPool;

class RpcChannel : public ::velmora::RpcChannel {
 public:
  // A resolved target; immutable, shared by the attempts that use it.
  struct CachedConnection {
    std::string target_name;
    TargetDescriptor descriptor;
    // Empty when the client keeps no per-target pools.
    std::shared_ptr<RpcTargetConnectionPool> pool;
  };

  // `client` and `resolver` are shared with the factory and the other
  // channels.
  RpcChannel(std::shared_ptr<RpcClient> client, const std::vector<std::string>& targets,
             std::shared_ptr<TargetResolverInterface> resolver, RPCOptions options);
  // The other's client, prepare callback, selector (targets and current
  // target) and options; no cached connection, no logging or error callback.
  RpcChannel(const RpcChannel& other);
  RpcChannel& operator=(const RpcChannel&) = delete;
  ~RpcChannel() override;

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   google::protobuf::Message* request, const std::vector<BufferView>& data,
                   RpcControl* control, uint32_t estimated_response_size) override;
  std::unique_ptr<::velmora::RpcChannel> Clone() override;
  void SetTargets(const std::vector<std::string>& targets) override;
  int GetNumberOfTargets() override;
  void SkipCurrentTarget() override;
  void SetPrepareRequestCallback(PrepareRequestCallback callback) override;
  void SetLoggingDetailsCallback(LoggingDetailsCallback callback) override;
  std::string GetLoggingDetails(const google::protobuf::Message* request) override;
  void SetErrorResponseCallback(ErrorResponseCallback callback) override;
  bool IsEndpointDead(const std::string& address, uint16_t port) override;
  int GetNumberOfEndpoints() override;
  bool AbsorbRedirect(const std::string& redirect_target) override;
  void SelectNextEndpoint(const TargetDescriptor& failed, bool invalidate_cache) override;
  void PrepareRequest(const RequestUpdater& per_request_callback, google::protobuf::Message* request,
                      const std::string& target_name, pbrpc::RPCHeader_ErrorResponse* error) override;
  void OnErrorResponse(google::protobuf::Message* request,
                       const pbrpc::RPCHeader_ErrorResponse* error) override;

  // The retry context's steps: an attempt to the cached connection, or the
  // resolution of the current target first.
  void SendRpcToCurrentTarget(RetryContext* context, TraceContext* trace);
  const RPCOptions& rpc_options() const { return rpc_options_; }
  bool has_prepare_callback() const { return prepare_cb_ != nullptr; }
  RpcClient* client() const { return client_.get(); }
  bool AllTargetsUnresolvable();

 private:
  void OnTargetResolved(RetryContext* context, const std::string& target_name,
                        const ServiceEndpoint& endpoint);
  void DropCachedConnection();

  PrepareRequestCallback prepare_cb_;
  const std::shared_ptr<RpcClient> client_;
  const std::shared_ptr<TargetResolverInterface> resolver_;
  const std::unique_ptr<RpcTargetSelector> selector_;
  std::atomic<std::shared_ptr<const CachedConnection>> cached_connection_;
  const RPCOptions rpc_options_;
  LoggingDetailsCallback logging_details_cb_;
  ErrorResponseCallback error_response_cb_;
};

}  // namespace rpc
}  // namespace velmora
