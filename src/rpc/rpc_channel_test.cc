#include "rpc/rpc_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "net/global_buffer_pool.h"
#include "net/rpc_client.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/access_key_repository.h"
#include "rpc/rpc_control.h"
#include "rpc/target_resolver.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"
#include "threads/rpc_mode.h"
#include "threads/timer.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using testcluster::Response;

constexpr uint32_t kEchoInterface = testcluster::EchoService::kInterfaceId;
constexpr uint32_t kEchoMessageProc = testcluster::EchoService::kEchoMessageProcId;

std::string DirectTarget(const testcluster::Endpoint& endpoint) { return "direct:" + endpoint.ToString(); }

echotest::EchoResponse EchoAnswer(const std::string& payload) {
  echotest::EchoResponse response;
  response.set_payload(payload);
  return response;
}

// Channels over the test channel's raw network, with the retry context:
// direct targets unless a test brings its own resolver.
class RpcChannelTest : public testing::Test {
 protected:
  void SetUp() override { StartChannels(nullptr); }

  void StartChannels(std::shared_ptr<TargetResolverInterface> resolver, int32_t retry_delay_s = 1) {
    channels_.reset();
    rpc::RPCOptions options;
    options.retry_delay_s = retry_delay_s;
    options.max_attempts = 0;
    options.request_timeout_s = 30;
    channels_ = std::make_unique<testcluster::TestChannel>(testcluster::TestChannelOptions{
        .attempts = testcluster::TestChannelOptions::Attempts::kRetryContext,
        .rpc = options,
        .network = testcluster::TestChannelOptions::Network::kRaw,
        .resolver = std::move(resolver)});
  }

  std::unique_ptr<echotest::EchoService> Stub(const std::vector<std::string>& targets) {
    return std::make_unique<echotest::EchoService>(channels_->CreateChannel(targets));
  }

  // One echoMessage call; the answer's payload.
  std::string Echo(echotest::EchoService* stub, const std::string& payload, RpcControl* control) {
    echotest::EchoRequest request;
    request.set_payload(payload);
    echotest::EchoResponse response;
    stub->echoMessage(control, &request, &response);
    control->Wait();
    return response.payload();
  }

  // Requests are framed in pooled buffers; outlives everything below.
  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer server_;
  std::unique_ptr<testcluster::TestChannel> channels_;
};

TEST_F(RpcChannelTest, CallIdsCountFromOneAndEveryCallTakesANewOne) {
  testcluster::EchoService echo(&server_);
  auto stub = Stub({DirectTarget(server_.endpoint())});
  for (int i = 0; i < 3; ++i) {
    RpcControl control;
    EXPECT_EQ(Echo(stub.get(), "hello " + std::to_string(i), &control), "hello " + std::to_string(i));
    EXPECT_TRUE(control.FirstAttemptWasSuccessful());
  }
  const std::vector<testcluster::ReceivedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3U);
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    // The first call of the process.
    EXPECT_EQ(requests[0].call_id, 1U);
  }
  EXPECT_EQ(requests[1].call_id, requests[0].call_id + 1);
  EXPECT_EQ(requests[2].call_id, requests[1].call_id + 1);
  for (const testcluster::ReceivedRequest& request : requests) {
    EXPECT_EQ(request.interface_id, kEchoInterface);
    EXPECT_EQ(request.proc_id, kEchoMessageProc);
    EXPECT_EQ(request.rpc_target, DirectTarget(server_.endpoint()));
    EXPECT_TRUE(request.has_request_id);
    EXPECT_TRUE(request.has_priority);
  }
  EXPECT_NE(requests[0].request_id, requests[1].request_id);
}

TEST_F(RpcChannelTest, ARetryTakesANewCallIdAndKeepsTheRequestId) {
  std::atomic<int> calls{0};
  server_.Register(kEchoInterface, kEchoMessageProc, [&](const testcluster::Request&) {
    // A time-out is retried at once while the endpoints are not used up.
    return calls++ == 0 ? Response::Error(pbrpc::TIMEOUT, "slow disk") : Response::Of(EchoAnswer("late"));
  });
  auto stub = Stub({DirectTarget(server_.endpoint())});
  RpcControl control;
  EXPECT_EQ(Echo(stub.get(), "x", &control), "late");
  EXPECT_FALSE(control.FirstAttemptWasSuccessful());
  const std::vector<testcluster::ReceivedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_NE(requests[1].call_id, requests[0].call_id);
  EXPECT_EQ(requests[1].request_id, requests[0].request_id);
}

TEST_F(RpcChannelTest, InteractiveCallsGiveUpAfterThreeAttempts) {
  server_.Register(kEchoInterface, kEchoMessageProc, [](const testcluster::Request&) {
    return Response::Error(pbrpc::STORAGE_ERROR, "disk gone");
  });
  auto stub = Stub({DirectTarget(server_.endpoint())});
  RpcControl control;
  control.set_retry_mode(kInteractive);
  ScopedLogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  try {
    Echo(stub.get(), "x", &control);
    ADD_FAILURE() << "no error";
  } catch (const ErrorResponseException& e) {
    EXPECT_THAT(e.what(), HasSubstr("RETRY"));
    EXPECT_THAT(e.what(), HasSubstr("Giving up due to interactive retry mode. Last error: "
                                    "error_type: STORAGE_ERROR error_message: \"disk gone\""));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::vector<testcluster::ReceivedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3U);
  // Two delays of the retry delay (1 s, +-5 %) between the three attempts.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_TRUE(capture.Contains("Giving up after 3 attempts."));
  EXPECT_TRUE(capture.Contains(" retrying on different server with call_id=" +
                               std::to_string(requests[1].call_id)));
}

TEST_F(RpcChannelTest, ARedirectIsFollowedToTheNamedEndpoint) {
  testcluster::RpcServer other;
  testcluster::EchoService echo(&other);
  server_.Register(kEchoInterface, kEchoMessageProc, [&](const testcluster::Request&) {
    return Response::Redirect("direct:" + other.endpoint().ToString());
  });
  auto stub = Stub({DirectTarget(server_.endpoint())});
  RpcControl control;
  EXPECT_EQ(Echo(stub.get(), "moved", &control), "moved");
  ASSERT_EQ(server_.request_count(), 1U);
  ASSERT_EQ(other.request_count(), 1U);
  EXPECT_NE(other.requests()[0].call_id, server_.requests()[0].call_id);
  // The channel stays with the endpoint it was sent to.
  RpcControl second;
  EXPECT_EQ(Echo(stub.get(), "again", &second), "again");
  EXPECT_EQ(server_.request_count(), 1U);
  EXPECT_EQ(other.request_count(), 2U);
}

TEST_F(RpcChannelTest, RequestsAreSignedWithTheRegisteredKey) {
  const std::string key_id = "AKIA0123456789abcdef";
  const std::string secret = "abcdefghij+/ABCDEFGHIJ0123456789klmnopqr";
  AccessKeyRepository* keys = AccessKeyRepository::GetInstance();
  ASSERT_TRUE(keys->RegisterAccessKey(key_id, secret));
  testcluster::EchoService echo(&server_);
  server_.RegisterAccessKey(key_id, keys->GetAccessKey(key_id));
  server_.SetRequireSignatures(true);
  auto stub = Stub({DirectTarget(server_.endpoint())});

  pbrpc::UserCredentials credentials;
  credentials.set_username("alice");
  credentials.set_access_key_id(key_id);
  RpcControl control;
  control.set_user_credentials(credentials);
  EXPECT_EQ(Echo(stub.get(), "signed", &control), "signed");
  ASSERT_EQ(server_.request_count(), 1U);
  const testcluster::ReceivedRequest request = server_.requests()[0];
  EXPECT_EQ(request.signature_check, testcluster::SignatureCheck::kValid);
  EXPECT_EQ(request.access_key_id, key_id);
  EXPECT_EQ(request.signature.size(), 8U);
  EXPECT_GT(request.timestamp_s, 0);
}

// A context without a key: sent unsigned, with a warning naming it.  The
// warning comes on the first miss of the process and every hundredth after
// it, so the miss is made in a process of its own.
using RpcChannelDeathTest = RpcChannelTest;
TEST_F(RpcChannelDeathTest, AContextWithoutAKeyIsSentUnsignedWithAWarning) {
  testcluster::EchoService echo(&server_);
  auto stub = Stub({DirectTarget(server_.endpoint())});
  testing_support::ScopedFreshDeathTestChild fresh;
  EXPECT_EXIT(
      {
        pbrpc::UserCredentials credentials;
        credentials.set_username("alice");
        credentials.set_access_key_id("@batch-7");
        RpcControl control;
        control.set_user_credentials(credentials);
        ScopedLogCapture capture;
        const bool echoed = Echo(stub.get(), "plain", &control) == "plain";
        const bool sent_unsigned =
            server_.requests().at(0).signature_check == testcluster::SignatureCheck::kUnsigned;
        const bool warned =
            capture.Contains("Access key for context batch-7 not yet registered with client");
        std::fprintf(stderr, "echoed=%d unsigned=%d warned=%d\n", echoed, sent_unsigned, warned);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "echoed=1 unsigned=1 warned=1");
}

TEST_F(RpcChannelTest, ClientMadeErrorsReachTheCaller) {
  testcluster::EchoService echo(&server_);
  // No endpoint now (this resolver knows direct targets only): a transient
  // failure, retried under the call's mode; never retries nothing.
  {
    auto stub = Stub({"volume:nowhere"});
    RpcControl control;
    control.set_retry_mode(kNever);
    EXPECT_THROW(Echo(stub.get(), "x", &control), ErrorResponseException);
    EXPECT_EQ(control.error().error_type(), pbrpc::IO_ERROR);
    EXPECT_EQ(control.error().error_message(),
              "Could not resolve target: volume:nowhere. Assuming transient error, will retry.");
  }
  // Retry mode never: a time-out is not retried.
  {
    server_.Register(kEchoInterface, kEchoMessageProc, [](const testcluster::Request&) {
      return Response::Error(pbrpc::TIMEOUT, "too slow");
    });
    auto stub = Stub({DirectTarget(server_.endpoint())});
    RpcControl control;
    control.set_retry_mode(kNever);
    EXPECT_THROW(Echo(stub.get(), "x", &control), ErrorResponseException);
    EXPECT_EQ(server_.request_count(), 1U);
    EXPECT_EQ(control.error().error_type(), pbrpc::TIMEOUT);
  }
  // An ERRNO answer is not retried.
  {
    server_.Register(kEchoInterface, kEchoMessageProc, [](const testcluster::Request&) {
      return Response::Error(pbrpc::ERRNO, "no such file", pbrpc::POSIX_ERROR_ENOENT);
    });
    auto stub = Stub({DirectTarget(server_.endpoint())});
    RpcControl control;
    try {
      Echo(stub.get(), "x", &control);
      ADD_FAILURE() << "no error";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), ENOENT);
    }
    EXPECT_EQ(server_.request_count(), 2U);
  }
}

TEST_F(RpcChannelTest, CancellingAHeldCallCompletesItCancelled) {
  server_.Register(kEchoInterface, kEchoMessageProc, [](const testcluster::Request&) {
    Response response = Response::Of(EchoAnswer("never"));
    response.hold_final = true;
    return response;
  });
  auto stub = Stub({DirectTarget(server_.endpoint())});
  RpcControl control;
  echotest::EchoRequest request;
  echotest::EchoResponse response;
  stub->echoMessage(&control, &request, &response);
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 1; }));
  control.Cancel();
  try {
    control.Wait();
    ADD_FAILURE() << "no error";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINTR);
  }
  EXPECT_EQ(control.error().error_message(), "Request cancelled");
  server_.ReleaseHeldResponses();
}

// The delayed retries of echoMessage calls that the default timer lists as
// scheduled (those due a minute or more ahead; an unscheduled one shows
// with due time 0 until the wheel drops it).
size_t PendingEchoRetries() {
  size_t pending = 0;
  for (const auto& [name, due_ms] : GetDefaultTimer()->GetRegisteredTimers()) {
    if (due_ms != 0 && name.starts_with("RetryContext::DelayedCall(") &&
        name.find("echoMessage") != std::string::npos) {
      ++pending;
    }
  }
  return pending;
}

// A call whose target cannot be reached (its resolver, the registry, gone:
// every attempt fails as transient) waits out its retry delay between
// attempts.  A cancel during that wait ends the call at once, as cancelled
// with "Delayed retry has been aborted", not once the delay (two minutes
// here) is over, and takes the retry's timer off the timer service: an
// unmount must not wait for a cluster that went away.  A later cancel of the
// completed call changes nothing.
TEST_F(RpcChannelTest, ACancelEndsAPendingRetryDelayAtOnce) {
  StartChannels(nullptr, /*retry_delay_s=*/120);
  auto stub = Stub({"volume:gone"});
  RpcControl control;
  echotest::EchoRequest request;
  echotest::EchoResponse response;
  stub->echoMessage(&control, &request, &response);
  ASSERT_TRUE(WaitUntil([] { return PendingEchoRetries() == 1; }));

  ScopedLogCapture capture;
  control.Cancel();
  // Well inside the two minutes: without the cancel's hand-over the call
  // would still wait here.
  ASSERT_TRUE(WaitUntil([&] { return control.request_completed(); }, std::chrono::seconds(60)));
  EXPECT_THROW(control.Wait(), PosixErrorException);
  EXPECT_EQ(control.error().error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(control.error().error_message(), "Delayed retry has been aborted");
  EXPECT_EQ(capture.Count("Delayed request to "), 1) << "the retry ran twice, or not at all";
  EXPECT_TRUE(capture.Contains("echoMessage"));
  EXPECT_TRUE(capture.Contains("  aborted."));
  EXPECT_EQ(PendingEchoRetries(), 0u);
  control.Cancel();
}

TEST_F(RpcChannelTest, ARequestWithoutItsRequiredFieldsNeverLeaves) {
  testcluster::EchoService echo(&server_);
  auto channel = channels_->CreateChannel({DirectTarget(server_.endpoint())});
  pbrpc::RPCHeader incomplete;  // call_id and message_type are required
  echotest::EchoResponse response;
  RpcControl control;
  control.set_response(&response);
  ScopedLogCapture capture;
  channel->SendRequest("Test::incomplete", kEchoInterface, kEchoMessageProc, &incomplete, {}, &control, 0);
  EXPECT_THROW(control.Wait(), ErrorResponseException);
  EXPECT_EQ(control.error().error_type(), pbrpc::IO_ERROR);
  EXPECT_THAT(control.error().error_message(),
              HasSubstr("Request is not valid. Not all required fields have been initialized: "));
  EXPECT_EQ(server_.request_count(), 0U);
}

TEST_F(RpcChannelTest, AStoppedClientCancelsTheCall) {
  auto stub = Stub({DirectTarget(server_.endpoint())});
  channels_->client()->Stop();
  RpcControl control;
  EXPECT_THROW(Echo(stub.get(), "x", &control), PosixErrorException);
  EXPECT_EQ(control.error().error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(control.error().error_message(), "RPC client stopped");
}

// The target resolver over a channel of this factory asks the test
// cluster's resolver, and a stub reaches the endpoint it names.
TEST_F(RpcChannelTest, ResolvesThroughTheRegistryEndToEnd) {
  testcluster::RpcServer volume_server;
  testcluster::EchoService echo(&volume_server);
  testcluster::ResolverService registry(&server_);
  registry.SetEndpoints("volume:abc", {testcluster::MakeNetworkEndpoint(volume_server.endpoint())});
  registry.SetNoEntity("volume:gone");
  StartChannels(std::make_shared<TargetResolver>(std::vector<std::string>{server_.endpoint().ToString()},
                                                true, std::vector<std::string>{}));
  auto stub = Stub({"volume:abc"});
  RpcControl control;
  EXPECT_EQ(Echo(stub.get(), "resolved", &control), "resolved");
  ASSERT_EQ(volume_server.request_count(), 1U);
  EXPECT_EQ(volume_server.requests()[0].rpc_target, "volume:abc");
  ASSERT_FALSE(registry.requests().empty());
  EXPECT_EQ(registry.requests()[0].target(), "volume:abc");
  EXPECT_EQ(server_.requests()[0].rpc_target, "registry-client:");

  auto gone = Stub({"volume:gone"});
  RpcControl gone_control;
  try {
    Echo(gone.get(), "x", &gone_control);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("Could not resolve target: volume:gone."));
  }
}

}  // namespace
}  // namespace velmora
