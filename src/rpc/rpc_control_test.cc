/*
 * Plays both sides of a call against RpcControl: the test stands in for the retry context, through
 * Complete and AddInterimResponse, and for the caller, through Wait or a callback. Responses are
 * real serialized messages put into views, so what the caller reads back has gone through the
 * control's own parsing. Cancellation runs through a fake call that answers the first cancel by
 * completing from a thread of its own. Controls and the objects they point to share a test's
 * scope, so declaration order, thread joins and explicit resets decide what may still be used
 * when.
 */
#include "rpc/rpc_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "net/buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_status_page.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "threads/executor.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;

constexpr char kTarget[] = "registry:@10.0.0.1:32638(P)";

// Bytes in a pooled view, as the transport hands them over.
BufferView ViewOfBytes(const std::string& bytes) {
  BufferView view = AllocateStandalone(static_cast<int64_t>(bytes.size()));
  // An empty string takes this path too (a failed call's data, an empty message): the copy is
  // skipped, so the empty view's pointer never reaches memcpy.
  if (!bytes.empty()) {
    memcpy(view.get(), bytes.data(), bytes.size());
  }
  return view;
}

BufferView ViewOf(const google::protobuf::Message& message) {
  return ViewOfBytes(message.SerializeAsString());
}

pbrpc::UserCredentials CredentialsNamed(const std::string& name) {
  pbrpc::UserCredentials credentials;
  credentials.set_username(name);
  return credentials;
}

pbrpc::RPCHeader_ErrorResponse ErrorResponse(pbrpc::ErrorType type, const std::string& message,
                                             int posix_errno = 0) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(message);
  // With 0 the errno field stays unset instead of being present with value 0, so only errors meant
  // to carry an errno have one.
  if (posix_errno != 0) {
    // The platform's errno number is used directly as the enum number, so EACCES comes back as
    // POSIX_ERROR_EACCES in the texts checked below.
    error.set_posix_errno(static_cast<pbrpc::POSIXErrno>(posix_errno));
  }
  return error;
}

// What the retry context does at the end of a call.
void Complete(RpcControl* control, BufferView message,
              const pbrpc::RPCHeader_ErrorResponse* error = nullptr, bool run_inline = false) {
  // Tests compare against these fixed values: "data" as the data section, 1234 ns as the duration,
  // true for the first attempt's success, and kTarget. Interim responses use the same call id 17
  // and start time 5000, so they look like parts of this call.
  control->RequestCompleted(std::move(message), ViewOfBytes("data"), error, "20001:3 (17) ",
                            nullptr, 1234, true, 17, 5000, kTarget, run_inline);
}

// Records the tasks handed to it and runs them on the adding thread.
class RecordingRpcExecutor : public Executor {
 public:
  // The task has finished when Add returns, so a test may check what the callback did right after
  // Complete, without locks or waiting.
  void Add(const char* task_name, std::function<void()> task) override {
    names.push_back(task_name);
    task();
  }
  std::vector<std::string> names;
};

// Counts cancel requests; completes the call on another thread, as the
// network client does after a request was cancelled.
class CancellingCallControl : public RpcCallControl {
 public:
  explicit CancellingCallControl(RpcControl* control) : control_(control) {}
  // The completing thread uses control_, so a call declared after its control is destroyed first
  // and joins that thread while the control still exists.
  ~CancellingCallControl() override {
    if (completer_.joinable()) {
      completer_.join();
    }
  }
  void RequestCancel() override {
    // fetch_add returns the old count, so only the first request sees 0 and starts the thread.
    // Later ones are merely counted: a second start would complete the call twice, and assigning
    // to a std::thread that is still joinable terminates the process.
    if (cancels_.fetch_add(1) == 0) {
      // RequestCancel may return before the call has completed, so a test has to wait for the
      // completion before it reads the result.
      completer_ = std::thread([this] {
        const auto error = ErrorResponse(pbrpc::CANCELLED, "Request cancelled by user");
        Complete(control_, BufferView(), &error);
      });
    }
  }
  int cancels() const { return cancels_.load(); }

 private:
  RpcControl* const control_;
  // Atomic because requests can come from a waiting thread or a cancelling one while the test
  // reads the count.
  std::atomic<int> cancels_{0};
  std::thread completer_;
};

class RpcControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared pool is made on first use and takes its worker count from this constant, so it
    // has to be set before a test runs a callback there.
    ASSERT_TRUE(SetGlobalConstant("threads.async_rpc_callback", "2"));
  }
};

TEST_F(RpcControlTest, WaitingCallerGetsTheParsedResponse) {
  pbrpc::UserCredentials response;
  RpcControl control;
  control.set_response(&response);
  EXPECT_FALSE(control.request_completed());

  std::thread completer;
  std::thread waiter([&] { control.Wait(); });
  auto* blocked = MetricByName<GaugeMetric>("/rpc/blocked_waiting_for_rpc");
  // A gauge of 1 shows that the waiter is already inside Wait. Completing only then exercises the
  // wake-up; completing earlier could let Wait find the result ready and return without blocking.
  ASSERT_TRUE(WaitUntil([&] { return blocked->Value() == 1; }));
  completer = std::thread([&] { Complete(&control, ViewOf(CredentialsNamed("alice"))); });
  waiter.join();
  completer.join();

  EXPECT_EQ(blocked->Value(), 0);
  EXPECT_EQ(response.username(), "alice");
  EXPECT_TRUE(control.request_completed());
  EXPECT_FALSE(control.has_error());
  // The view is bytes with a length, not a terminated string, hence the explicit size.
  EXPECT_EQ(std::string(control.data().get(), control.data().size()), "data");
  EXPECT_EQ(control.GetLatestTargetAndAddress(), kTarget);
  EXPECT_EQ(control.GetOverallDurationNs(), 1234);
  EXPECT_TRUE(control.FirstAttemptWasSuccessful());

  // Nothing is left to take: the message stays as the wait left it.
  EXPECT_TRUE(control.ParseResponse(&response));
  EXPECT_EQ(response.username(), "alice");
}

// The message section as a connection hands it over: its checksum record
// (field 666 as fixed32), then the message.
TEST_F(RpcControlTest, TheSectionsChecksumRecordIsNotPartOfTheParsedMessage) {
  pbrpc::RPCHeaderChecksum record;
  record.set_crc_iscsi(0x89abcdefu);
  const std::string record_bytes = record.SerializeAsString();
  // Field 666 as fixed32 has the tag 666 * 8 + 5 = 5333, which takes two varint bytes; with the
  // four value bytes that makes 6.
  ASSERT_EQ(record_bytes.size(), 6u);
  // The empty payload covers a section that holds the record alone: it must parse as an empty
  // message, not fail.
  for (const std::string& payload :
       {std::string(), CredentialsNamed("alice").SerializeAsString()}) {
    SCOPED_TRACE(payload.size());
    pbrpc::UserCredentials response;
    RpcControl control;
    Complete(&control, ViewOfBytes(record_bytes + payload));
    ASSERT_TRUE(control.ParseResponse(&response));
    EXPECT_EQ(response.username(), payload.empty() ? "" : "alice");
    // UserCredentials does not know field 666, so a record passed on to the parser would parse
    // without complaint and show up only here, as an unknown field.
    EXPECT_EQ(response.GetReflection()->GetUnknownFields(response).field_count(), 0);
  }
}

TEST_F(RpcControlTest, WaitThrowsTheErrorAndCountsIt) {
  auto* codes = MetricByName<DynamicQualifiedCounterMetric>("/rpc/rpc_error_code");
  // The counter belongs to the process and other tests may have raised it, so the test checks the
  // difference and not the total.
  const int64_t before = codes->Get("code=POSIX_ERROR_EACCES");
  pbrpc::UserCredentials response;
  RpcControl control;
  control.set_response(&response);
  const auto error = ErrorResponse(pbrpc::ERRNO, "denied", EACCES);
  // The call is complete before Wait begins, so Wait has nothing to sleep for and goes straight to
  // throwing.
  Complete(&control, BufferView(), &error);
  try {
    control.Wait();
    FAIL() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EACCES);
    EXPECT_EQ(std::string(e.what()), std::string("The server ") + kTarget +
                                         " returned an error. Error Value: POSIX_ERROR_EACCES "
                                         "Error message: denied");
  }
  EXPECT_EQ(codes->Get("code=POSIX_ERROR_EACCES"), before + 1);
  // Throwing does not use the error up: it can still be read from the control after Wait has
  // failed.
  EXPECT_EQ(control.error().error_message(), "denied");
}

TEST_F(RpcControlTest, GarbledResponseBecomesInvalidArguments) {
  // A response type with a required field, and bytes that lack it.
  pbrpc::RPCHeader_ErrorResponse response;
  RpcControl control;
  control.set_response(&response);
  pbrpc::RPCHeader_ErrorResponse partial;
  partial.set_error_message("x");
  // The partial serializer does not insist on the missing error_type, so the bytes hold
  // error_message alone. The call itself completes without an error; the one thrown below arises
  // from parsing.
  Complete(&control, ViewOfBytes(partial.SerializePartialAsString()));
  try {
    control.Wait();
    FAIL() << "no exception";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::INVALID_ARGUMENTS);
    EXPECT_THAT(e.what(), HasSubstr("Cannot parse message data: error_type"));
  }
}

TEST_F(RpcControlTest, FailedCallLeavesTheMessageAlone) {
  pbrpc::UserCredentials response = CredentialsNamed("untouched");
  RecordingRpcExecutor executor;
  RpcControl control;
  // The control does not own the executor, which is therefore declared first and outlives it.
  control.set_callback_executor(&executor);
  // Starts as true so that a callback that never ran fails the check below instead of passing it.
  bool parsed = true;
  control.SetCallback([&] { parsed = control.ParseResponse(&response); });
  const auto error = ErrorResponse(pbrpc::ENTITY_NOT_FOUND, "no volume");
  Complete(&control, BufferView(), &error);
  EXPECT_FALSE(parsed);
  EXPECT_EQ(response.username(), "untouched");
  EXPECT_EQ(control.error().error_type(), pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(control.error().error_message(), "no volume");
  // Without a label the task has the default name.
  EXPECT_EQ(executor.names, std::vector<std::string>{"RpcControl::FinishViaCallback"});
}

TEST_F(RpcControlTest, CallbackRunsOnTheSharedPool) {
  Mutex mutex;
  ConditionVariable done_cv;
  bool done = false;
  std::string thread_name;
  std::string username;
  const std::thread::id completing_thread = std::this_thread::get_id();
  bool ran_on_completing_thread = true;

  auto* control = new RpcControl;
  auto* response = new pbrpc::UserCredentials;
  control->set_response(response);
  control->SetCallback(
      [&, control, response] {
        // Linux thread names hold at most 15 characters and the terminator. The pool's name
        // "async_rpc_callback" has 18, so the check below looks for just the beginning.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        ran_on_completing_thread = std::this_thread::get_id() == completing_thread;
        EXPECT_TRUE(control->ParseResponse(response));
        // The usual asynchronous caller: the callback owns the control.
        delete control;
        // The closure's captures are used after the control is gone, so this works only if the
        // callable being run is not the one stored inside the control.
        MutexLock lock(&mutex);
        thread_name = name;
        username = response->username();
        delete response;
        done = true;
        // Notifying with the lock held keeps the condition variable alive: the test cannot leave
        // its loop, and destroy it, before this thread lets go of the mutex.
        done_cv.NotifyAll();
      },
      "Test::Callback");
  // From here on the control may be deleted by the callback at any moment, so the test reads only
  // its own locals, under the mutex.
  Complete(control, ViewOf(CredentialsNamed("bob")));
  MutexLock lock(&mutex);
  // The callback may have finished before this thread took the lock, in which case no notification
  // is still to come; the flag covers that and spurious wake-ups.
  while (!done) {
    done_cv.Wait(&lock);
  }
  EXPECT_FALSE(ran_on_completing_thread);
  EXPECT_THAT(thread_name, HasSubstr("async_rpc"));
  EXPECT_EQ(username, "bob");
}

TEST_F(RpcControlTest, InlineCompletionRunsBeforeItReturns) {
  RpcControl control;
  pbrpc::UserCredentials response;
  std::thread::id ran_on;
  control.SetCallback([&] {
    ran_on = std::this_thread::get_id();
    control.ParseResponse(&response);
  });
  // Inline running bypasses the pool, so ran_on and response are written on this thread and need
  // no lock.
  Complete(&control, ViewOf(CredentialsNamed("carol")), nullptr, /*run_inline=*/true);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(response.username(), "carol");
}

TEST_F(RpcControlTest, StreamingResponsesAreTakenOldestFirst) {
  pbrpc::UserCredentials response;
  RpcControl control;
  control.set_response(&response);
  for (const char* name : {"one", "two", "three"}) {
    control.AddInterimResponse(17, 5000, ViewOf(CredentialsNamed(name)), ViewOfBytes("x"), false);
  }
  Complete(&control, ViewOf(CredentialsNamed("final")));
  // Completion says nothing about the queue: the three interim responses are still waiting to be
  // taken although the final one has arrived.
  EXPECT_TRUE(control.request_completed());
  std::vector<std::string> taken;
  for (int i = 0; i < 4; ++i) {
    // Each Wait takes one response. The first three drain the queue, and the fourth, finding it
    // empty, parses the final response.
    control.Wait();
    taken.push_back(response.username());
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"one", "two", "three", "final"}));
}

TEST_F(RpcControlTest, StreamingCallbackRunsOncePerResponse) {
  RecordingRpcExecutor executor;
  RpcControl control;
  control.set_callback_executor(&executor);
  pbrpc::UserCredentials response;
  std::vector<std::string> taken;
  control.SetCallback(
      [&] {
        EXPECT_TRUE(control.ParseResponse(&response));
        // The "!" marks a callback that saw the call completed. The recording executor runs each
        // callback before AddInterimResponse returns, so the first three cannot see the completion
        // that follows them.
        taken.push_back(response.username() + (control.request_completed() ? "!" : ""));
      },
      "Stream::Part");
  for (const char* name : {"one", "two", "three"}) {
    control.AddInterimResponse(17, 5000, ViewOf(CredentialsNamed(name)), BufferView(), false);
  }
  Complete(&control, ViewOf(CredentialsNamed("final")));
  EXPECT_EQ(taken, (std::vector<std::string>{"one", "two", "three", "final!"}));
  EXPECT_EQ(executor.names.size(), 4u);
  EXPECT_EQ(executor.names[0], "Stream::Part");
}

TEST_F(RpcControlTest, CancelReachesTheRunningCallOnly) {
  RpcControl control;
  CancellingCallControl call(&control);
  control.Cancel();  // nothing registered yet
  EXPECT_EQ(call.cancels(), 0);
  control.SetCallControl(&call);
  control.Cancel();
  // The fake call completes from its own thread, so the result may be read only after this wait.
  ASSERT_TRUE(WaitUntil([&] { return control.request_completed(); }));
  control.Cancel();  // completion cleared the registration
  EXPECT_EQ(call.cancels(), 1);
  EXPECT_EQ(control.error().error_type(), pbrpc::CANCELLED);
}

TEST_F(RpcControlTest, CancelledOperationCancelsItsWait) {
  TestOperationContext context;
  OperationContext::SetCurrent(&context);
  // The context is cancelled before the wait starts, so Wait itself has to notice and ask the call
  // to stop; nobody else calls Cancel.
  context.Cancel();
  RpcControl control;
  CancellingCallControl call(&control);
  control.SetCallControl(&call);
  ScopedLogCapture log;
  try {
    control.Wait();
    FAIL() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINTR);
    // The text is the bare message, without the "The server ... returned an error" frame that an
    // ERRNO error gets.
    EXPECT_STREQ(e.what(), "Request cancelled by user");
  }
  // The context is this thread's current one; left in place, it would make later waits on the
  // thread look cancelled.
  OperationContext::ClearCurrent();
  EXPECT_EQ(call.cancels(), 1);
  EXPECT_TRUE(log.Contains("Operation canceled, requesting RPC cancel."));
}

// Cancelling every operation of the process reaches a wait already asleep
// at once, and a wait that begins afterwards asks at once, neither at its
// periodic check (2 s).  A wait without an operation context is left alone.
// In a child process: the cancel is for good.
TEST_F(RpcControlTest, CancellingEveryOperationEndsTheWaitsAtOnce) {
  // Tells when the waiter first looks for a request to read: it is then
  // inside its wait, and known to the cancel.
  class ReachedCallControl : public CancellingCallControl {
   public:
    using CancellingCallControl::CancellingCallControl;
    std::shared_ptr<rpc::ClientRequest> InFlightRequest() override {
      reached = true;
      // With no request to read, the waiter cannot take a connection's reader role and has to
      // sleep, which is the state the cancel must reach.
      return nullptr;
    }
    std::atomic<bool> reached{false};
  };
  // The child reports outcomes and cancel counts as text on stderr and the timing as its exit
  // code: 0 only if both cancelled waits took under 1500 ms, which the 2 s periodic check could
  // not explain.
  EXPECT_EXIT(
      {
        // Ends with a cancel (EINTR) within `bound`, or reports how it ended.
        const auto wait = [](RpcControl* control, bool with_context) {
          TestOperationContext context;
          // The current context belongs to a thread, so it is set here, on the thread that is
          // about to wait.
          if (with_context) OperationContext::SetCurrent(&context);
          std::string outcome = "completed";
          try {
            control->Wait();
          } catch (const PosixErrorException& e) {
            outcome = e.posix_errno() == EINTR ? "cancelled" : e.what();
          }
          if (with_context) OperationContext::ClearCurrent();
          return outcome;
        };
        const auto ms = [](std::chrono::steady_clock::duration d) {
          return static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        RpcControl asleep;
        ReachedCallControl asleep_call(&asleep);
        asleep.SetCallControl(&asleep_call);
        RpcControl without_context;
        ReachedCallControl without_context_call(&without_context);
        without_context.SetCallControl(&without_context_call);
        std::string asleep_outcome;
        std::thread asleep_waiter([&] { asleep_outcome = wait(&asleep, true); });
        std::thread other_waiter([&] { (void)wait(&without_context, false); });
        const bool reached = WaitUntil([&] {
          // Both waiters must be inside Wait first; otherwise the early cancel that reaches nobody
          // would prove nothing.
          return asleep_call.reached.load() && without_context_call.reached.load();
        });
        // Before CancelAll it reaches nobody.
        CancelRpcWaitsOfCancelledOperations();
        const int early_cancels = asleep_call.cancels();
        const auto began = std::chrono::steady_clock::now();
        OperationContext::CancelAll();
        CancelRpcWaitsOfCancelledOperations();
        asleep_waiter.join();
        const auto asleep_took = std::chrono::steady_clock::now() - began;

        RpcControl later;
        CancellingCallControl later_call(&later);
        later.SetCallControl(&later_call);
        const auto later_began = std::chrono::steady_clock::now();
        const std::string later_outcome = wait(&later, true);
        const auto later_took = std::chrono::steady_clock::now() - later_began;

        const int other_cancels = without_context_call.cancels();
        // The wait without a context only ends when its call does.
        Complete(&without_context, BufferView(), nullptr);
        other_waiter.join();
        std::fprintf(stderr,
                     "reached %d early %d asleep %s cancels %d later %s cancels %d other %d "
                     "(%lld ms, %lld ms)\n",
                     reached, early_cancels, asleep_outcome.c_str(), asleep_call.cancels(),
                     later_outcome.c_str(), later_call.cancels(), other_cancels, ms(asleep_took),
                     ms(later_took));
        std::fflush(stderr);
        std::_Exit(asleep_took < std::chrono::milliseconds(1500) &&
                           later_took < std::chrono::milliseconds(1500)
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0),
      "reached 1 early 0 asleep cancelled cancels 1 later cancelled cancels 1 other 0 ");
}

TEST_F(RpcControlTest, CancelAndWaitOutlastsInterimResponses) {
  auto control = std::make_unique<RpcControl>();
  CancellingCallControl call(control.get());
  control->SetCallControl(&call);
  // A queued interim response is enough to end a plain Wait, so CancelAndWait has to go on past it
  // to the completion.
  control->AddInterimResponse(17, 5000, ViewOf(CredentialsNamed("one")), BufferView(), false);
  control->CancelAndWait();
  EXPECT_TRUE(control->request_completed());
  EXPECT_EQ(call.cancels(), 1);
  // The response was dropped, so the control may go.
  control.reset();
}

// The completion is the completing thread's last access to the control: a
// waiter that destroys its control the moment Wait returns never races it
// (under ASan a later access is a use after free).
TEST_F(RpcControlTest, WaiterMayDestroyTheControlAsSoonAsWaitReturns) {
  // The window between publishing the completion and the completing thread's return is tiny, so
  // many rounds are needed to have a chance of hitting it.
  for (int round = 0; round < 200; ++round) {
    auto control = std::make_unique<RpcControl>();
    pbrpc::UserCredentials response;
    control->set_response(&response);
    // The raw pointer is captured because this thread resets the unique_ptr while the completer
    // may still be running.
    std::thread completer(
        [raw = control.get()] { Complete(raw, ViewOf(CredentialsNamed("done"))); });
    control->Wait();
    EXPECT_EQ(response.username(), "done");
    // Destroying before the join is the point of the test: joining first would order the
    // completer's last access before the destruction and hide a late one.
    control.reset();
    completer.join();
  }
}

using RpcControlDeathTest = RpcControlTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so these fork before
// other tests have started pool threads.
TEST_F(RpcControlDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        RpcControl control;
        control.SetCallback([] {});
        control.Wait();
      },
      "Can't handle for the same RPC with Wait\\(\\) and a callback");
  EXPECT_DEATH(
      {
        RpcControl control;
        control.SetCallback(nullptr);
      },
      "cb");
  EXPECT_DEATH(
      {
        RpcControl control;
        control.data();
      },
      "response_data_.request_completed_");
  // The destructor at the end of the block is what dies: the response's bytes are still held
  // because neither Wait nor ParseResponse took them.
  EXPECT_DEATH(
      {
        RpcControl control;
        Complete(&control, ViewOf(CredentialsNamed("never taken")));
      },
      "response_data.size\\(\\) == 0");
}

}  // namespace
}  // namespace velmora
