#pragma once

// The call the framing benchmarks frame: delegation credentials and a
// message that serializes to exactly `message_bytes` bytes (a username of
// the right length).

#include <cstdint>
#include <string>

#include "pbrpc/RPC.pb.h"

namespace velmora::bench_support {

struct FramingCase {
  explicit FramingCase(int64_t message_bytes) {
    credentials.set_username("benchmark-user");
    credentials.add_groups("users");
    credentials.set_access_key_id("AKIDBENCHMARK");
    const int64_t length_bytes = message_bytes - 1 > 129 ? 2 : 1;
    message.set_username(std::string(message_bytes - 1 - length_bytes, 'm'));
  }
  pbrpc::UserCredentials credentials;
  pbrpc::UserCredentials message;
};

}  // namespace velmora::bench_support
