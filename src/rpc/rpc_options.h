#pragma once

// The options of RPC calls: a plain record, copied by value.  The option set
// fills it (Options::GetRPCOptions); the channel factory, every channel and
// every call hold a copy.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::rpc {

// The longest retry delay a call may use, in seconds: the backoff grows to
// six times the delay, and 6 x 14,399 s stays below the day that a timer
// can wait at most.
inline constexpr int32_t kMaxRetryDelayS = 14'399;

struct RPCOptions {
  // An RpcRetryMode value; 0 means undefined.
  int32_t retry_mode = 0;
  // 0 means unlimited; -2 means not set.
  int32_t max_attempts = -2;
  // The first delay of the backoff, in seconds; -2 means not set.
  int32_t retry_delay_s = -2;
  // Seconds; -2 means not set.
  int32_t request_timeout_s = -2;
  // Carried along; no channel operation reads it.
  bool flag = false;
  // The channel's connections are encrypted by default (set by the factory).
  bool tls = false;
  // The preferred network backend ("asio", "dummy"); the record's own copy,
  // so it stays valid whatever becomes of the option set.
  std::string net_backend;
  // Subnets whose addresses the target resolver prefers, in order.
  std::vector<std::string> preferred_subnets;
};

}  // namespace velmora::rpc
