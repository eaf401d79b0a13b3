#pragma once

// RawClientChannel: a test-only RpcChannel over RawClient connections, so
// that generated stubs can call the test cluster's services on the real wire
// before (and beside) the client's own network channel.  It is deliberately
// simple: one blocking round trip per call, on the caller's thread, calls
// of one channel one after the other, one connection per endpoint; no
// retries, no keep-alives, no TLS.
//
// What it does of a channel's work: the channel's prepare-request callback
// (or the call's request updater) with the chosen target's name before the
// call, failing the call with the error it sets; the target list with
// SkipCurrentTarget; the request header with the interface, procedure,
// call id and a non-zero expected response size; data views sent without a
// copy (one gathered write); the answer's checksums checked, its data read
// straight into one buffer (of the global buffer pool when one is active);
// error responses handed to the error callback and to the control.  A
// transport failure (no answer within the time-out, a connection cut, a bad
// record) fails the call with NETWORK_ERROR and drops the connection.
//
// Thread safety: any thread; calls of one channel are serialized by
// call_mutex_, which is held across the round trip (test-only: the client's
// channels never hold a lock across I/O).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/rpc_channel_interface.h"
#include "tests/cluster/raw_client.h"
#include "tests/cluster/rpc_server.h"
#include "threads/mutex.h"

namespace velmora::testcluster {

class RawClientChannel : public RpcChannel {
 public:
  // The endpoint of a target name; nullopt: unknown target.
  using Resolve = std::function<std::optional<Endpoint>(const std::string& target)>;

  explicit RawClientChannel(Resolve resolve,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~RawClientChannel() override;

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   google::protobuf::Message* request, const std::vector<BufferView>& data,
                   RpcControl* control, uint32_t estimated_response_size) override;
  std::unique_ptr<RpcChannel> Clone() override;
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
  void SelectNextEndpoint(const rpc::TargetDescriptor& failed, bool invalidate_cache) override;
  void PrepareRequest(const RequestUpdater& per_request_callback, google::protobuf::Message* request,
                      const std::string& target_name, pbrpc::RPCHeader_ErrorResponse* error) override;
  void OnErrorResponse(google::protobuf::Message* request,
                       const pbrpc::RPCHeader_ErrorResponse* error) override;

  // The targets as last set, and the one the next call goes to.
  std::vector<std::string> targets() const;
  std::string current_target() const;

 private:
  struct Answer;

  // Sends one framed request and reads its answer; false on a transport
  // failure (`answer->failure` says what).
  bool RoundTrip(const Endpoint& endpoint, const std::string& head, const std::vector<BufferView>& data,
                 Answer* answer);

  const Resolve resolve_;
  const std::chrono::milliseconds timeout_;
  PrepareRequestCallback prepare_;
  LoggingDetailsCallback logging_details_;
  ErrorResponseCallback on_error_;

  mutable Mutex mutex_;
  std::vector<std::string> targets_ GUARDED_BY(mutex_);
  size_t current_ GUARDED_BY(mutex_) = 0;
  uint32_t next_call_id_ GUARDED_BY(mutex_) = 1;

  Mutex call_mutex_;
  std::map<std::string, std::unique_ptr<RawClient>> connections_ GUARDED_BY(call_mutex_);
};

}  // namespace velmora::testcluster
