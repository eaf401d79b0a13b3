#pragma once

// RetryPolicy: the retry decision of one RPC call, as its retry context
// consults it after every failed attempt.  It counts the attempts charged to
// the call, the consecutive errors that are retried at once and the
// consecutive "retry on another replica" answers, and keeps the backoff
// delay before the next delayed retry.
//
// Error classes (pbrpc::ErrorType numbers; any other number is none of them):
//   retriable       the call may be sent again;
//   switch-server   the endpoint is left after the error;
//   immediate-retry retried at once while fewer such errors came in a row
//                   than the target has endpoints plus one;
//   internal        routine re-routing, logged more quietly.
//
// Delay: the first error of a type waits the call's retry delay D, repeats
// of the same type 1.5 times the previous delay (truncated), at most 6 x D.
// REPLICA_SET_OUTDATED waits 1 s.
//
// Thread safety: none; the thread that currently owns the call uses it.

#include <cstdint>
#include <memory>

#include "rpc/rpc_options.h"

namespace velmora {

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

bool IsRetriableError(int32_t error_type);
bool IsSwitchServerError(int32_t error_type);
bool IsImmediateRetryError(int32_t error_type);
bool IsInternalError(int32_t error_type);

class RetryPolicy {
 public:
  RetryPolicy();

  // Once, before any other use but attempts(); `options` must not be null.
  void Initialize(std::shared_ptr<const rpc::RPCOptions> options);
  bool initialized() const { return options_ != nullptr; }

  // Counts the error and moves the delay; `number_of_endpoints` is what the
  // channel knows for the current target.
  void AbsorbErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error, int number_of_endpoints);
  // Whether the call goes on after the last error, under the call's retry
  // mode and attempt limit.
  bool ShouldRetry() const;
  // Whether the retry waits; past the immediate-retry limit it waits 1 s.
  bool RetryNeedsDelay();
  int32_t retry_delay_secs() const;
  void ForceShortDelay();
  // The delay goes back to the options' retry delay.
  void ResetDelay();

  int32_t attempts() const { return attempts_; }
  // An interim response: the server holds the call, earlier failures no
  // longer count.
  void ResetAttempts() { attempts_ = 1; }
  int32_t last_error_type() const { return last_error_type_; }
  int32_t immediate_retry_limit() const { return immediate_retry_limit_; }
  int32_t consecutive_immediate_errors() const { return consecutive_immediate_errors_; }
  int32_t other_replica_errors() const { return other_replica_errors_; }
  void reset_other_replica_errors() { other_replica_errors_ = 0; }
  const rpc::RPCOptions& options() const;

 private:
  std::shared_ptr<const rpc::RPCOptions> options_;
  int32_t last_error_type_;
  int32_t attempts_ = 1;
  int32_t immediate_retry_limit_ = 0;
  int32_t consecutive_immediate_errors_ = 0;
  int32_t other_replica_errors_ = 0;
  int32_t delay_s_ = -1;
};

}  // namespace velmora
