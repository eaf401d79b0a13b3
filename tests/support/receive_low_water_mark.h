#pragma once

// The receive low-water mark a reader sets on a loopback TCP connection while
// the rest of an answer is on its way.  Shared by the socket and transport
// tests, which stall a server's answer after its first part.

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "net/abstract_socket_channel.h"
#include "tests/support/socket_state.h"
#include "tests/support/wait_until.h"

namespace velmora::testing_support {

// Waits for the reader to set a mark above 1 on `fd` and checks it: at least
// the rest of the data (`rest_of_data`, or the highest mark the kernel takes)
// and at most one part.  The mark goes to `*mark`.  The first part may come in
// two bursts, and the reader set the mark after the first: the second then
// waits unread too.  Call under ASSERT_NO_FATAL_FAILURE.
inline void ExpectTheReceiveLowWaterMarkSet(int fd, int64_t rest_of_data, int64_t* mark) {
  ASSERT_TRUE(WaitUntil([&] { return LowWaterMarkOf(fd) > 1; }));
  *mark = LowWaterMarkOf(fd);
  const auto part = static_cast<int64_t>(rpc::AbstractSocketChannel::kLargestReceiveLowWater);
  EXPECT_GE(*mark, std::min(rest_of_data, HighestLowWaterMark()));
  EXPECT_LE(*mark, part);
}

}  // namespace velmora::testing_support
