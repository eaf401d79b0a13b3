#pragma once

// TargetConnection: one connection of a target connection pool, as the pool
// drives it (ConnectionHandle is the implementation).  TargetConnectionFactory:
// how a pool makes its connections and learns whether the client can
// encrypt.
//
// Thread safety: every operation may be called from any thread.  None of
// them may be called with a lock held that a request completion could need:
// Close, CloseIfInactive, CheckKeepAlive, CheckRequestTimeouts,
// MaybeCancelRequest and SendRequest may complete requests on the calling
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmora::pbrpc {
// The generated enumeration, declared without the generated header.
enum ErrorType : int;
}  // namespace velmora::pbrpc

namespace velmora::rpc {

class ClientRequest;
class TargetDescriptor;

class TargetConnection {
 public:
  virtual ~TargetConnection() = default;

  // Closes for good; every queued and outstanding request fails with
  // (type, text).  Closing a closing or closed connection does nothing.
  virtual void Close(pbrpc::ErrorType type, std::string text) = 0;
  // Takes a request; it completes later through its callback, also when it
  // fails at once.
  virtual void SendRequest(std::shared_ptr<ClientRequest> request) = 0;
  // A response for `call_id` arrived on another connection (`received_on`,
  // with `details`): when this connection holds the call it logs, resets
  // itself and returns true.
  virtual bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                  const std::string& details, const std::string& response) = 0;
  // Whether this connection holds `call_id`: the cheap question asked before
  // MaybeCancelRequest, whose texts cost more than a dropped response should.
  virtual bool HoldsRequest(uint32_t call_id) = 0;
  // 100 or more requests outstanding.
  virtual bool IsBusy() = 0;
  // "host:port" of the target.
  virtual std::string GetAddress() = 0;
  // Unused since before `steady_ns` and without any request queued, being
  // sent or outstanding.
  virtual bool IsIdleSince(int64_t steady_ns) = 0;
  // Close (NETWORK_ERROR, "Connection was inactive for too long").
  virtual void CloseIfInactive() = 0;
  virtual bool IsFullyClosed() = 0;
  // Resets a connection whose server went silent while requests wait.
  virtual void CheckKeepAlive() = 0;
  // Fails cancelled and timed-out requests.
  virtual void CheckRequestTimeouts() = 0;
};

class TargetConnectionFactory {
 public:
  virtual ~TargetConnectionFactory() = default;
  // A new connection to `target`, already connecting; it runs `on_close`
  // once when it has closed.
  virtual std::shared_ptr<TargetConnection> CreateConnection(const TargetDescriptor& target,
                                                             std::function<void()> on_close) = 0;
  // Whether the client has a TLS set-up, so that it can reach targets that
  // require encryption in transit.
  virtual bool HasTlsSetup() = 0;
  // Why a request for `target` must not be sent (the text of its
  // ACCESS_DENIED error), or empty when it may: a target that requires
  // encryption needs a TLS set-up that encrypts.
  virtual std::string RefuseUnencryptableTarget(const TargetDescriptor& target) = 0;
};

}  // namespace velmora::rpc
