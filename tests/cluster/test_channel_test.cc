/*
 * Exercises TestChannel end to end against a real in-process RpcServer. The fixture supplies the
 * buffer pool and the server; each test then puts its own handler on that server and makes its
 * channels afterwards. Calls go through the generated echo stub, and TestChannelEcho folds payload
 * or failure into one string that a single comparison can check. The server's request count, or a
 * counter in the handler, shows whether and how often a call reached the double, which is how
 * held, cancelled and unresolved calls are told from served ones.
 */
#include "tests/cluster/test_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/wire.h"
#include "tests/support/wait_until.h"

namespace velmora::testcluster {
namespace {

using Network = TestChannelOptions::Network;

// The payload echoed, or the error's type name.
std::string TestChannelEcho(echotest::EchoService* stub, const std::string& payload) {
  echotest::EchoRequest request;
  request.set_payload(payload);
  echotest::EchoResponse response;
  RpcControl control;
  // The stub call only starts the request. Wait blocks until it is answered or has failed and
  // throws on failure, so the error is read in the handler and the payload only after a normal
  // return.
  stub->echoMessage(&control, &request, &response);
  try {
    control.Wait();
  } catch (const std::exception&) {
    return pbrpc::ErrorType_Name(control.error().error_type());
  }
  return response.payload();
}

// Members are destroyed in reverse order and after the test body's locals, so the buffer pool
// outlives both the server and the channels that frame requests in it.
class TestChannelTest : public ::testing::Test {
 protected:
  std::string Direct() const { return "direct:" + server_.endpoint().ToString(); }

  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  RpcServer server_;
};

TEST_F(TestChannelTest, NamesReachTheirDoubleOnEitherNetwork) {
  EchoService echo(&server_);
  for (const Network network : {Network::kClient, Network::kRaw}) {
    SCOPED_TRACE(network == Network::kRaw ? "raw" : "client");
    TestChannel channels({.names = {{"echo:given", server_.endpoint()}}, .network = network});
    channels.Add("echo:added", server_.endpoint());
    for (const std::string& target :
         {std::string("echo:given"), std::string("echo:added"), Direct()}) {
      // The stub takes over the channel. The target's own name is the payload, so a wrong answer
      // shows which name it belonged to.
      echotest::EchoService stub(channels.CreateChannel({target}));
      EXPECT_EQ(TestChannelEcho(&stub, target), target);
    }
    // A name it was not given has no endpoints: the one attempt fails
    // without reaching any double.
    const uint64_t before = server_.request_count();
    echotest::EchoService nowhere(channels.CreateChannel({"echo:unknown"}));
    EXPECT_NE(TestChannelEcho(&nowhere, "x"), "x");
    EXPECT_EQ(server_.request_count(), before);
  }
}

TEST_F(TestChannelTest, OneAttemptShowsTheErrorTheRetryContextRetriesIt) {
  // Atomic because the handler need not run on the test's thread.
  std::atomic<int> calls{0};
  server_.Register(EchoService::kInterfaceId, EchoService::kEchoMessageProcId, [&](const Request&) {
    echotest::EchoResponse response;
    response.set_payload("second");
    // A time-out is retried at once while the endpoints are not used up.
    return calls++ == 0 ? Response::Error(pbrpc::TIMEOUT, "slow disk") : Response::Of(response);
  });
  {
    // The inner scope ends the one-attempt channel before the counter is reset for the second
    // half.
    TestChannel channels;
    echotest::EchoService stub(channels.CreateChannel({Direct()}));
    EXPECT_EQ(TestChannelEcho(&stub, "x"), "TIMEOUT");
    EXPECT_EQ(calls.load(), 1);
  }
  // Back to zero, so that the retrying channel also meets the time-out first: call 1 gets TIMEOUT,
  // call 2 gets "second", and the count ends at 2.
  calls = 0;
  rpc::RPCOptions retries;
  retries.retry_delay_s = 1;
  retries.max_attempts = 0;
  TestChannel channels({.attempts = TestChannelOptions::Attempts::kRetryContext, .rpc = retries});
  echotest::EchoService stub(channels.CreateChannel({Direct()}));
  EXPECT_EQ(TestChannelEcho(&stub, "x"), "second");
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(TestChannelTest, TheRawNetworkHoldsCountsAndMarksDead) {
  EchoService echo(&server_);
  TestChannel channels({.network = Network::kRaw});
  auto channel = channels.CreateChannel({Direct()});
  // Kept because the stub takes the unique_ptr; the pointer is valid as long as the stub lives.
  rpc::RpcChannel* raw_channel = channel.get();
  echotest::EchoService stub(std::move(channel));
  // Must come before the call, or the request could reach the server before the check that nothing
  // did.
  channels.HoldCalls();
  echotest::EchoRequest request;
  request.set_payload("held");
  echotest::EchoResponse response;
  RpcControl control;
  stub.echoMessage(&control, &request, &response);
  // The request is handed to the network asynchronously, so the count is polled rather than read
  // once.
  ASSERT_TRUE(WaitUntil([&] { return channels.calls() == 1; }));
  EXPECT_EQ(server_.request_count(), 0U);
  channels.ReleaseCalls();
  control.Wait();
  EXPECT_EQ(response.payload(), "held");
  EXPECT_EQ(server_.request_count(), 1U);

  // The address serves only as a key here and nothing connects to it. Marks are per host and port:
  // port 7 becomes dead while port 8 stays alive.
  EXPECT_FALSE(raw_channel->IsEndpointDead("10.0.0.1", 7));
  channels.SetEndpointDead("10.0.0.1", 7, true);
  EXPECT_TRUE(raw_channel->IsEndpointDead("10.0.0.1", 7));
  EXPECT_FALSE(raw_channel->IsEndpointDead("10.0.0.1", 8));
  channels.SetEndpointDead("10.0.0.1", 7, false);
  EXPECT_FALSE(raw_channel->IsEndpointDead("10.0.0.1", 7));
}

// A call held when the channel goes fails instead of hanging.
TEST_F(TestChannelTest, AHeldCallFailsWhenTheChannelGoes) {
  EchoService echo(&server_);
  // Held by pointer so that the test can destroy it while the stub and the call still exist.
  auto channels = std::make_unique<TestChannel>(TestChannelOptions{.network = Network::kRaw});
  echotest::EchoService stub(channels->CreateChannel({Direct()}));
  channels->HoldCalls();
  echotest::EchoRequest request;
  echotest::EchoResponse response;
  RpcControl control;
  stub.echoMessage(&control, &request, &response);
  ASSERT_TRUE(WaitUntil([&] { return channels->calls() == 1; }));
  channels.reset();
  EXPECT_ANY_THROW(control.Wait());
  EXPECT_EQ(control.error().error_type(), pbrpc::CANCELLED);
  // Zero shows that the held request was failed, not sent on, when the destructor released it.
  EXPECT_EQ(server_.request_count(), 0U);
}

TEST_F(TestChannelTest, AHandBuiltRecordGetsTheDoublesAnswer) {
  EchoService echo(&server_);
  TestChannel channels({.names = {{"echo:raw", server_.endpoint()}}});
  pbrpc::RPCHeader header;
  // An arbitrary id that the answer has to carry back, checked below.
  header.set_call_id(7);
  header.set_message_type(pbrpc::RPC_REQUEST);
  header.mutable_request_header()->set_interface_id(EchoService::kInterfaceId);
  header.mutable_request_header()->set_proc_id(EchoService::kEchoMessageProcId);
  echotest::EchoRequest request;
  request.set_payload("by hand");
  const std::string record = FrameRecord(header.SerializeAsString(), request.SerializeAsString());

  RawRecord answer;
  ASSERT_TRUE(channels.SendRecord("echo:raw", record, &answer));
  std::string_view header_bytes;
  std::string_view message_bytes;
  // CheckSection returns an empty string for a good section and sets the view to the bytes it
  // covers.
  ASSERT_EQ(CheckSection(answer.header_section, &header_bytes), "");
  ASSERT_EQ(CheckSection(answer.message_section, &message_bytes), "");
  pbrpc::RPCHeader answer_header;
  ASSERT_TRUE(
      answer_header.ParseFromArray(header_bytes.data(), static_cast<int>(header_bytes.size())));
  EXPECT_EQ(answer_header.call_id(), 7U);
  EXPECT_EQ(answer_header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
  echotest::EchoResponse response;
  ASSERT_TRUE(
      response.ParseFromArray(message_bytes.data(), static_cast<int>(message_bytes.size())));
  EXPECT_EQ(response.payload(), "by hand");

  // Comes last because it passes the same answer record again, into which the views above may
  // point.
  EXPECT_FALSE(channels.SendRecord("echo:unknown", record, &answer));
}

}  // namespace
}  // namespace velmora::testcluster
