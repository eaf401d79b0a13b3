/*
 * Calls a recording channel through the RpcChannel interface as a generated stub would, collects
 * one answer and one error with RpcControl::Wait(), then compares the recorded arguments.
 */
#include "rpc/rpc_channel_interface.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "tests/support/recording_rpc_channel.h"

namespace velmora {
namespace {

// What a generated stub does with a channel: store the response in the
// control, send, and let the caller wait.
void CallThrough(RpcChannel* channel, RpcControl* control, pbrpc::UserCredentials* request,
                 pbrpc::UserCredentials* response) {
  // Wait() parses the answer into this message; with a null one it drops the bytes.
  control->set_response(response);
  channel->SendRequest("Registry::whoAmI", 20001, 7, request, {}, control, 512);
}

TEST(RpcChannelInterface, StubCallsReachTheChannelAndTheirAnswersTheCaller) {
  // Comes before the first RpcControl, whose constructor creates the static callback pool with
  // this thread count.
  ASSERT_TRUE(SetGlobalConstant("threads.async_rpc_callback", "2"));
  RecordingRpcChannel recording;
  RpcChannel* channel = &recording;
  pbrpc::UserCredentials answer;
  answer.set_username("alice");
  recording.RespondWith(answer);
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(pbrpc::ERRNO);
  error.set_posix_errno(pbrpc::POSIX_ERROR_EACCES);
  // Outcomes are used up in the order given: the first call gets the answer, the second this
  // error.
  recording.FailWith(error);

  pbrpc::UserCredentials request;
  request.set_username("question");
  pbrpc::UserCredentials response;
  {
    RpcControl control;
    CallThrough(channel, &control, &request, &response);
    control.Wait();
  }
  EXPECT_EQ(response.username(), "alice");
  {
    // A new control, because Signal() keeps the completed bit set and Wait() on the old one would
    // not block.
    RpcControl control;
    CallThrough(channel, &control, &request, &response);
    try {
      control.Wait();
      FAIL() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EACCES);
    }
  }
  const auto calls = recording.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Registry::whoAmI");
  EXPECT_EQ(calls[0].interface_id, 20001u);
  EXPECT_EQ(calls[0].proc_id, 7u);
  // Comparable only while the request stays unchanged after the call.
  EXPECT_EQ(calls[0].request_bytes, request.SerializeAsString());
  EXPECT_EQ(calls[0].estimated_response_size, 512u);
}

}  // namespace
}  // namespace velmora
