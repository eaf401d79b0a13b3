#pragma once

// RpcTargetConnectionPool: the connections a network client keeps for one
// target, as the RPC channel sees them when it sends on them directly
// (RpcClient::GetTargetConnectionPool).
//
// Contract of SendRequest: the same as RpcClient::SendRequest.  The pool
// takes a share of the request until it has called the request's callback
// exactly once (Finish or OnError, after any number of interim responses).
//
// Thread safety: SendRequest may be called from any thread.

#include <memory>

namespace velmora::rpc {

class ClientRequest;

class RpcTargetConnectionPool {
 public:
  virtual ~RpcTargetConnectionPool() = default;
  virtual void SendRequest(std::shared_ptr<ClientRequest> request) = 0;
};

}  // namespace velmora::rpc
