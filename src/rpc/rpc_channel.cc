/*
 * Sends RPC calls to whichever target the selector currently points at and keeps the resolved
 * connection for later attempts. SendRequest wraps a call in a RetryContext, which comes back
 * through SendRpcToCurrentTarget to have an attempt sent; that uses the cached connection or
 * resolves the target first and caches the result in OnTargetResolved. Redirects, skipped targets
 * and failed endpoints move the selector and then drop the cache, so that a later attempt resolves
 * again. The cached pointer is shared by all calls of the channel without a lock, so methods load
 * it once and work on their own reference.
 */
#include "rpc/rpc_channel.h"

#include <google/protobuf/message.h>

#include <utility>

#include "util/trace.h"
#include "metrics/counter_metrics.h"
#include "net/client_request_data.h"
#include "net/rpc_client.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/retry_context.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_target_selector.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_resolver_interface.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {
namespace {

// Counts each resolution that asks for both, whereas the warning in OnTargetResolved is meant to
// appear once.
CounterMetric resolved_as_rdma_and_encrypted(
    "/rpc/resolved_as_rdma_and_encrypted",
    "Number of times the resolver answered that a connection should use both RDMA and encrpytion. "
    "That is not supported in this version of the client.");

// Logged once per process; a lost update only repeats the line.
bool rdma_and_encryption_warned = false;

}  // namespace

// The selector is given the member resolver_, not the parameter, which has been moved from by
// then. This relies on resolver_ being declared before selector_; that order also destroys the
// selector first, while its raw resolver pointer is still valid.
RpcChannel::RpcChannel(std::shared_ptr<RpcClient> client, const std::vector<std::string>& targets,
                       std::shared_ptr<TargetResolverInterface> resolver, RPCOptions options)
    : client_(std::move(client)),
      resolver_(std::move(resolver)),
      selector_(std::make_unique<RpcTargetSelector>(resolver_.get(), targets)),
      rpc_options_(std::move(options)) {
  CHECK(client_ != nullptr);
  CHECK(resolver_ != nullptr);
}

// The copy gets a selector object of its own but starts without a connection, so its first attempt
// resolves the target. GetLoggingDetails fails its CHECK on a copy until a logging callback is
// set.
RpcChannel::RpcChannel(const RpcChannel& other)
    : prepare_cb_(other.prepare_cb_),
      client_(other.client_),
      resolver_(other.resolver_),
      selector_(std::make_unique<RpcTargetSelector>(*other.selector_)),
      rpc_options_(other.rpc_options_) {}

RpcChannel::~RpcChannel() { DropCachedConnection(); }

void RpcChannel::SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                             google::protobuf::Message* request, const std::vector<BufferView>& data,
                             RpcControl* control, uint32_t estimated_response_size) {
  TraceContext* trace = TraceContext::Current();
  const uint32_t call_id = NextRpcCallId();
  // Unique enough to let a server tell a retry of this call from another
  // call: every attempt carries it unchanged.
  const auto request_id = static_cast<uint64_t>(GetClock()->GetSystemTimeNs()) ^
                          reinterpret_cast<uintptr_t>(request) ^ call_id;
  auto request_data = ClientRequestData::Make(
      interface_id, proc_id, call_id, request_id, control->user_credentials(), request, data,
      control->priority(), trace != nullptr, estimated_response_size);
  // The channel keeps no pointer to the context, but the context receives this channel, which
  // therefore has to outlive the call.
  auto* context = new RetryContext(this, method_name, request, std::move(request_data), control, trace,
                                   logging_details_cb_);
  context->Call();
}

std::unique_ptr<::velmora::RpcChannel> RpcChannel::Clone() { return std::make_unique<RpcChannel>(*this); }

void RpcChannel::SetTargets(const std::vector<std::string>& targets) {
  // When the selector returns true the cached connection stays, and further attempts keep using it
  // without a new resolution.
  if (!selector_->SetTargets(targets)) {
    DropCachedConnection();
  }
}

int RpcChannel::GetNumberOfTargets() { return selector_->GetNumberOfTargets(); }

void RpcChannel::SkipCurrentTarget() {
  // The selector moves before the cache is dropped. In the opposite order, another thread could
  // find the cache empty, resolve the old target and store it again.
  selector_->SkipCurrentTarget();
  DropCachedConnection();
}

void RpcChannel::SetPrepareRequestCallback(PrepareRequestCallback callback) {
  prepare_cb_ = std::move(callback);
}

void RpcChannel::SetLoggingDetailsCallback(LoggingDetailsCallback callback) {
  logging_details_cb_ = std::move(callback);
}

std::string RpcChannel::GetLoggingDetails(const google::protobuf::Message* request) {
  CHECK(logging_details_cb_);
  return logging_details_cb_(request);
}

void RpcChannel::SetErrorResponseCallback(ErrorResponseCallback callback) {
  error_response_cb_ = std::move(callback);
}

bool RpcChannel::IsEndpointDead(const std::string& address, uint16_t port) {
  return client_->IsEndpointDead(address, port);
}

int RpcChannel::GetNumberOfEndpoints() { return selector_->GetNumberOfEndpoints(); }

bool RpcChannel::AllTargetsUnresolvable() { return selector_->AllTargetsUnresolvable(); }

// The connection is dropped whatever the selector answers; the result only tells the caller
// whether the redirect was taken.
bool RpcChannel::AbsorbRedirect(const std::string& redirect_target) {
  const bool redirected = selector_->AbsorbRedirect(redirect_target);
  DropCachedConnection();
  return redirected;
}

// The target and endpoint come from the failed attempt's own descriptor rather than from the
// cache, which another call may have replaced since that attempt was sent.
void RpcChannel::SelectNextEndpoint(const TargetDescriptor& failed, bool invalidate_cache) {
  selector_->SelectNextEndpoint(failed.rpc_target(), ServiceEndpoint::FromTargetDescriptor(failed),
                                invalidate_cache);
  DropCachedConnection();
}

void RpcChannel::PrepareRequest(const RequestUpdater& per_request_callback,
                                google::protobuf::Message* request, const std::string& target_name,
                                pbrpc::RPCHeader_ErrorResponse* error) {
  // A request is prepared by at most one callback, the channel's or the call's own; setting both
  // is a programming error.
  CHECK(!(per_request_callback && prepare_cb_));
  if (prepare_cb_) {
    prepare_cb_(request, target_name, error);
  } else if (per_request_callback) {
    per_request_callback(request);
  }
  // Read after the callback, so a move of the channel while it ran is noticed too. Only names are
  // compared: a new endpoint of the same target passes, while a dropped connection counts as a
  // move. The type set below replaces one the callback may have set, and RetryPolicy does not
  // charge it within its limit.
  const std::shared_ptr<const CachedConnection> current = cached_connection_.load();
  if (current == nullptr || current->target_name != target_name) {
    // Another call of this channel moved it on meanwhile: retry at once
    // where the channel now points.
    error->set_error_type(pbrpc::RETRY_OTHER_IMMEDIATELY);
    error->set_error_message("Current target " + target_name + " is no longer valid");
  }
}

void RpcChannel::OnErrorResponse(google::protobuf::Message* request,
                                 const pbrpc::RPCHeader_ErrorResponse* error) {
  if (error_response_cb_) {
    error_response_cb_(request, error);
  }
}

// Calls that find the cache empty at the same time each start their own resolution; nothing makes
// one wait for another.
void RpcChannel::SendRpcToCurrentTarget(RetryContext* context, TraceContext* trace) {
  const std::shared_ptr<const CachedConnection> connection = cached_connection_.load();
  if (connection != nullptr) {
    context->SendRpc(connection->target_name, connection->pool, connection->descriptor);
    return;
  }
  selector_->ResolveCurrentTarget(
      [this, context](const std::string& target, const ServiceEndpoint& endpoint) {
        OnTargetResolved(context, target, endpoint);
      },
      trace);
}

void RpcChannel::OnTargetResolved(RetryContext* context, const std::string& target_name,
                                  const ServiceEndpoint& endpoint) {
  if (!endpoint.IsValid()) {
    // The cache is left as it is. The second argument lets the context tell one unresolvable
    // target from the case where none can be resolved.
    context->ResolveFailed(target_name, selector_->AllTargetsUnresolvable());
    return;
  }
  const bool encrypt = ShouldEncryptTraffic(endpoint, target_name, rpc_options_.tls);
  bool use_rdma = endpoint.use_rdma();
  // Encryption wins over RDMA. This has to be settled before the descriptor is built, because the
  // descriptor carries the flag to the pool lookup and to the attempt.
  if (encrypt && use_rdma) {
    if (!rdma_and_encryption_warned) {
      rdma_and_encryption_warned = true;
      LOG(WARNING) << "Endpoint" << endpoint.ToString()
                   << " has both encryption and RDMA enabled. This is not supported. Falling back to "
                      "encryption without RDMA.";
    }
    resolved_as_rdma_and_encrypted.Increment();
    use_rdma = false;
  }
  TargetDescriptor descriptor(endpoint.ip(), endpoint.port(), target_name, encrypt, use_rdma,
                              endpoint.qos_settings());
  // The pool is looked up before the descriptor is moved into the connection on the next line.
  auto pool = client_->GetTargetConnectionPool(descriptor);
  auto connection = std::make_shared<const CachedConnection>(
      CachedConnection{target_name, std::move(descriptor), std::move(pool)});
  // With concurrent resolutions the last store wins. This attempt still sends through its local
  // pointer, so a drop or replacement right after the store does not affect it.
  cached_connection_.store(connection);
  context->SendRpc(connection->target_name, connection->pool, connection->descriptor);
}

// Attempts that loaded the connection earlier hold their own reference and finish on it; the
// object goes away with the last one.
void RpcChannel::DropCachedConnection() {
  // Released here, after the exchange.
  const std::shared_ptr<const CachedConnection> dropped = cached_connection_.exchange(nullptr);
}

}  // namespace velmora::rpc
