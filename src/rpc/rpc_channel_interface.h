#pragma once

// RpcChannel: the door through which every generated service stub issues its
// calls.  A stub stores the response message in the call's RpcControl and
// calls SendRequest with the "Service::method" name, the interface and
// procedure ids, the request, the data views and the expected size of the
// response data; the outcome arrives in the RpcControl.  The channel serves
// a list of target names ("registry:", "volume:<uuid>", "direct:host:port",
// ...) and may be used by many calls at once.
//
// This is the interface only: stubs and test doubles depend on it, the
// network channel implements it.
//
// Thread safety: every operation may be called from any thread while calls
// are in flight, except the callback setters, which the owner calls before
// the channel is shared.  A channel is destroyed only when none of its calls
// is in flight.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velmora {

class BufferView;
class RpcControl;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

namespace rpc {
class TargetDescriptor;
}  // namespace rpc

// Runs before every attempt with the request and the target name; it may
// change the request or set an error, which fails the attempt.
using PrepareRequestCallback = std::function<void(
    google::protobuf::Message* request, const std::string& target_name,
    pbrpc::RPCHeader_ErrorResponse* error)>;
// A text appended to the channel's log lines about a request.
using LoggingDetailsCallback = std::function<std::string(const google::protobuf::Message* request)>;
// Told of every error response a request received.
using ErrorResponseCallback = std::function<void(google::protobuf::Message* request,
                                                 const pbrpc::RPCHeader_ErrorResponse* error)>;
// A call's own refresh of its request before every attempt (see
// RpcControl::set_request_updater).
using RequestUpdater = std::function<void(google::protobuf::Message* request)>;

class RpcChannel {
 public:
  virtual ~RpcChannel() = default;

  // Starts the call.  `request` and `control` stay valid until the call
  // completed; `data` is shared, never copied.  `estimated_response_size`
  // is the expected size of the response's data in bytes (0: unknown).
  virtual void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                           google::protobuf::Message* request, const std::vector<BufferView>& data,
                           RpcControl* control, uint32_t estimated_response_size) = 0;
  // A new channel over the same targets and options, without the logging
  // and error callbacks.
  virtual std::unique_ptr<RpcChannel> Clone() = 0;
  virtual void SetTargets(const std::vector<std::string>& targets) = 0;
  virtual int GetNumberOfTargets() = 0;
  virtual void SkipCurrentTarget() = 0;
  virtual void SetPrepareRequestCallback(PrepareRequestCallback callback) = 0;
  virtual void SetLoggingDetailsCallback(LoggingDetailsCallback callback) = 0;
  // The logging-details callback's text; the callback must be set.
  virtual std::string GetLoggingDetails(const google::protobuf::Message* request) = 0;
  virtual void SetErrorResponseCallback(ErrorResponseCallback callback) = 0;
  // Whether the network client considers the endpoint dead.
  virtual bool IsEndpointDead(const std::string& address, uint16_t port) = 0;
  // Endpoints known for the current target.
  virtual int GetNumberOfEndpoints() = 0;
  // Moves to the redirect target; false when the channel cannot follow it.
  virtual bool AbsorbRedirect(const std::string& redirect_target) = 0;
  // Moves past an endpoint that failed, optionally dropping what the
  // resolver cached for its target.
  virtual void SelectNextEndpoint(const rpc::TargetDescriptor& failed, bool invalidate_cache) = 0;
  // Runs the channel's prepare callback or the call's `per_request_callback`
  // (at most one of them may be set) and checks that `target_name` is still
  // the channel's current target; a failure is set into `error`.
  virtual void PrepareRequest(const RequestUpdater& per_request_callback,
                              google::protobuf::Message* request, const std::string& target_name,
                              pbrpc::RPCHeader_ErrorResponse* error) = 0;
  virtual void OnErrorResponse(google::protobuf::Message* request,
                               const pbrpc::RPCHeader_ErrorResponse* error) = 0;
};

}  // namespace velmora
