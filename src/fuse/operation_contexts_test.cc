/*
 * Checks how the low-level, high-level and main contexts take an identity, become the thread's
 * current context and turn an interrupt into a cancellation. The identity tests open a block of
 * their own, so that the destructor runs inside the test and its effect on the current context can
 * be checked. The main-context tests work on process-wide state: the registered pointer, the
 * SIGINT action and the signal log. Such a context must be gone before the next is constructed on
 * the thread, and the log is flushed before its lines are counted.
 */
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "base/exceptions.h"
#include "base/vl_vector.h"
#include "fuse/highlevel_operation_context.h"
#include "fuse/lowlevel_operation_context.h"
#include "fuse/main_operation_context.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "testing/EchoTest.pb.h"
#include "testing/EchoTest.stub.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"
#include "threads/operation_context.h"
#include "util/signal_logger.h"

namespace velmora {
namespace {

// Has to stay equal to the text that OnInterruptSignal posts, leading newline included, or the
// counts below no longer find it.
constexpr char kInterruptText[] = "\nReceived interrupt. Canceling RPC (this may take a short while)";

using SignalHandler = void (*)(int);

SignalHandler CurrentInterruptHandler() {
  struct sigaction current = {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler;
}

// The caller's identity as libfuse hands it to a request.
TEST(LowLevelOperationContextTest, TakesTheRequestsCallerAndIsCurrentForItsLifetime) {
  // Four different values, so that swapped fields would show; 027 is octal.
  const fuse_ctx caller = {.uid = 1234, .gid = 567, .pid = 8910, .umask = 027};
  {
    LowLevelOperationContext context(caller);
    EXPECT_EQ(OperationContext::GetCurrent(), &context);
    EXPECT_EQ(context.uid(), 1234U);
    EXPECT_EQ(context.gid(), 567U);
    EXPECT_EQ(context.pid(), 8910);
    EXPECT_EQ(context.umask(), 027U);
    EXPECT_EQ(context.GetProcessName(), nullptr);
    EXPECT_FALSE(context.IsCanceled());
    // The request scope's interrupt callback cancels it.
    EXPECT_FALSE(context.Cancel());
    EXPECT_TRUE(OperationContext::IsCurrentCanceled());

    // Cloned after the cancellation: the copy keeps the identity but starts uncanceled, and the
    // original stays current.
    std::unique_ptr<OperationContext> clone(context.Clone());
    EXPECT_NE(dynamic_cast<LowLevelOperationContext*>(clone.get()), nullptr);
    EXPECT_EQ(clone->uid(), 1234U);
    EXPECT_EQ(clone->gid(), 567U);
    EXPECT_EQ(clone->pid(), 8910);
    EXPECT_FALSE(clone->IsCanceled());
    EXPECT_EQ(OperationContext::GetCurrent(), &context);
  }
  EXPECT_EQ(OperationContext::GetCurrent(), nullptr);
}

TEST(LowLevelOperationContextTest, GroupsStartWithTheCallersGid) {
  const fuse_ctx caller = {.uid = getuid(), .gid = getgid(), .pid = getpid(), .umask = 0};
  LowLevelOperationContext context(caller);
  vl::vector<uint32_t> groups;
  context.GetGroups(&groups);
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups[0], getgid());
}

TEST(HighLevelOperationContextTest, AnInterruptedRequestCancelsWithoutAnyCall) {
  fuse_context caller = {};
  caller.uid = 42;
  caller.gid = 43;
  caller.pid = 44;
  caller.umask = 022;
  // Outside the block, because the callback refers to it for as long as the context lives.
  std::atomic<bool> interrupted{false};
  {
    HighLevelOperationContext context(caller, [&interrupted] { return interrupted.load(); });
    EXPECT_EQ(OperationContext::GetCurrent(), &context);
    EXPECT_EQ(context.uid(), 42U);
    EXPECT_EQ(context.gid(), 43U);
    EXPECT_EQ(context.pid(), 44);
    EXPECT_EQ(context.umask(), 022U);
    EXPECT_FALSE(OperationContext::IsCurrentCanceled());
    // Nothing calls Cancel() here; the context has to ask the callback to notice the change.
    interrupted = true;
    EXPECT_TRUE(context.IsCanceled());
    EXPECT_TRUE(OperationContext::IsCurrentCanceled());

    std::unique_ptr<OperationContext> clone(context.Clone());
    EXPECT_NE(dynamic_cast<HighLevelOperationContext*>(clone.get()), nullptr);
    EXPECT_EQ(clone->uid(), 42U);
  }
  EXPECT_EQ(OperationContext::GetCurrent(), nullptr);
}

TEST(MainOperationContextTest, TheProcessesIdentityRegisteredAndCurrent) {
  {
    MainOperationContext context;
    EXPECT_EQ(OperationContext::GetCurrent(), &context);
    EXPECT_EQ(MainOperationContext::Registered(), &context);
    EXPECT_EQ(CurrentInterruptHandler(), &OnInterruptSignal);
    EXPECT_EQ(context.uid(), getuid());
    EXPECT_EQ(context.gid(), getgid());
    EXPECT_EQ(context.pid(), getpid());
    EXPECT_EQ(context.umask(), 0U);
    vl::vector<uint32_t> groups;
    context.GetGroups(&groups);
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(groups[0], getgid());
  }
  EXPECT_EQ(OperationContext::GetCurrent(), nullptr);
  EXPECT_EQ(MainOperationContext::Registered(), nullptr);
  // The destructor sets the default action itself and does not bring back an earlier handler.
  EXPECT_EQ(CurrentInterruptHandler(), SIG_DFL);
}

TEST(MainOperationContextTest, InterruptWithoutAMainContextOnlyLogs) {
  // RegisterMainContext otherwise starts the log; with no main context the test has to.
  SignalLogger::Start();
  ScopedLogCapture capture;
  // Called as a plain function: without a main context the handler need not be installed, and a
  // real SIGINT could end the test process.
  OnInterruptSignal(SIGINT);
  ASSERT_TRUE(SignalLogger::Flush());
  EXPECT_EQ(capture.Count(kInterruptText), 1);
}

TEST(MainOperationContextDeathTest, ADestroyedCloneRestoresSigintsDefaultAction) {
  // A later SIGINT ends the process, although the original still lives.
  EXPECT_EXIT(
      {
        MainOperationContext context;
        delete context.Clone();
        raise(SIGINT);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");

  // Comes after the death test, since its child constructs a context too and that is fatal on a
  // thread that already has one.
  MainOperationContext context;
  std::unique_ptr<OperationContext> clone(context.Clone());
  EXPECT_NE(dynamic_cast<MainOperationContext*>(clone.get()), nullptr);
  EXPECT_EQ(MainOperationContext::Registered(), clone.get());
  EXPECT_EQ(clone->uid(), getuid());
  EXPECT_EQ(OperationContext::GetCurrent(), &context);
  // The destructor unregisters whatever is registered, so the original does not get its place
  // back; it stays current because the clone never was.
  clone.reset();
  EXPECT_EQ(MainOperationContext::Registered(), nullptr);
  EXPECT_EQ(CurrentInterruptHandler(), SIG_DFL);
  EXPECT_EQ(OperationContext::GetCurrent(), &context);
}

// A SIGINT while the main thread waits for an RPC (during start-up, before
// the FUSE session exists) logs the interrupt and cancels the call.
TEST(MainOperationContextTest, SigintCancelsTheRpcTheMainThreadWaitsFor) {
  // Declared first and so destroyed last, after the server, the channels and the call.
  ScopedGlobalBufferPool buffer_pool(ScopedGlobalBufferPool::kHeapAllocator);
  testcluster::RpcServer server;
  // The server counts the request but holds its answer back, so a normal reply cannot end the
  // wait.
  server.Register(testcluster::EchoService::kInterfaceId,
                  testcluster::EchoService::kEchoMessageProcId,
                  [](const testcluster::Request&) {
                    echotest::EchoResponse answer;
                    answer.set_payload("never");
                    testcluster::Response response = testcluster::Response::Of(answer);
                    response.hold_final = true;
                    return response;
                  });
  rpc::RPCOptions rpc_options;
  rpc_options.retry_delay_s = 1;
  rpc_options.max_attempts = 0;
  rpc_options.request_timeout_s = 30;
  testcluster::TestChannel channels(testcluster::TestChannelOptions{
      .attempts = testcluster::TestChannelOptions::Attempts::kRetryContext,
      .rpc = rpc_options,
      .network = testcluster::TestChannelOptions::Network::kRaw});
  echotest::EchoService stub(channels.CreateChannel({"direct:" + server.endpoint().ToString()}));

  ScopedLogCapture capture;
  MainOperationContext context;
  RpcControl control;
  echotest::EchoRequest request;
  request.set_payload("hello");
  echotest::EchoResponse response;
  stub.echoMessage(&control, &request, &response);
  // The interrupt has to meet a call under way, so the test first waits until the request has
  // reached the server.
  ASSERT_TRUE(WaitUntil([&server] { return server.request_count() == 1; }));

  ASSERT_EQ(raise(SIGINT), 0);
  // raise() returns after the handler has run on this thread, so the flag can be checked at once.
  EXPECT_TRUE(context.IsCanceled());
  // Stays 0 if Wait() does not throw, which then fails the check for EINTR.
  int error = 0;
  try {
    control.Wait();
  } catch (const PosixErrorException& e) {
    error = e.posix_errno();
  }
  EXPECT_EQ(error, EINTR);
  EXPECT_EQ(control.error().error_message(), "Request cancelled");
  ASSERT_TRUE(SignalLogger::Flush());
  EXPECT_EQ(capture.Count(kInterruptText), 1) << JoinStrings(capture.lines(), "\n");
  // Lets go of the held answer before the server is destroyed at the end of the test.
  server.ReleaseHeldResponses();
}

}  // namespace
}  // namespace velmora
