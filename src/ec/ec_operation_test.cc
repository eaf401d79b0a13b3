// Stripe-parallel operations and their retry loop, against the EC state
// holder alone (scripted stripe outcomes) and, for the lease renewal a
// LOCK_EXPECTED asks for, against the storage double.
#include "ec/ec_operation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/exceptions.h"
#include "ec/ec_definitions.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_lease_test_support.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_retry_wait.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_state_test_support.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/caller_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"

namespace velmora {
namespace {

using testing_support::Healthy;
using testing_support::MakeInitializedHolder;

// One attempt's outcome of a stripe: a success, an error response, or a
// POSIX failure (stored as an error response of type ERRNO).
struct StripeOutcome {
  int32_t error_type = 0;
  int32_t posix_errno = 0;
};
constexpr StripeOutcome kOk{};
StripeOutcome Fails(int32_t error_type) { return {error_type, 0}; }
StripeOutcome FailsWithErrno(int32_t posix_errno) { return {0, posix_errno}; }

// The sleeps the retry loop asked for, in seconds, and the context a test
// cancels after a number of them.
std::vector<int64_t>* op_test_sleeps = nullptr;
OperationContext* op_test_cancel = nullptr;
size_t op_test_cancel_after = 0;
void RecordOpTestSleep(int64_t seconds) {
  op_test_sleeps->push_back(seconds);
  if (op_test_cancel != nullptr && op_test_sleeps->size() == op_test_cancel_after) op_test_cancel->Cancel();
}

// Runs every stripe by a script: per stripe the outcome of each attempt in
// turn, the last one repeated; stripes without a script succeed.
class ScriptedOperation : public EcOperation {
 public:
  ScriptedOperation(std::map<int32_t, std::vector<StripeOutcome>> script, Executor* executor, EcStateHolder* holder,
                    EcLeaseHolder* lease_holder = nullptr, int32_t stripes = 6)
      : EcOperation("sync", "vol:ec", stripes, executor, holder, lease_holder), script_(std::move(script)) {}

  void RunOnStripe(int32_t stripe) override {
    StripeOutcome outcome = kOk;
    {
      MutexLock lock(&mutex_);
      const int32_t run = runs_[stripe]++;
      const auto found = script_.find(stripe);
      if (found != script_.end()) outcome = found->second[std::min<size_t>(run, found->second.size() - 1)];
    }
    RecordStripeOutcome(stripe, [&] {
      if (outcome.error_type != 0) throw ErrorResponseException("stripe says no", outcome.error_type);
      if (outcome.posix_errno != 0) throw PosixErrorException("no such file", outcome.posix_errno);
    });
  }
  int32_t GetNumRequiredSuccessfulStripes() const override {
    return required_ > 0 ? required_ : EcOperation::GetNumRequiredSuccessfulStripes();
  }
  int32_t GetGiveUpErrno() override { return give_up_after_ > 0 && ++failed_ >= give_up_after_ ? ENOSPC : kEcKeepTrying; }
  bool NeedsLease() const override { return lease_holder() != nullptr; }

  int32_t runs(int32_t stripe) {
    MutexLock lock(&mutex_);
    return runs_[stripe];
  }
  void set_required(int32_t required) { required_ = required; }
  void set_give_up_after(int32_t attempts) { give_up_after_ = attempts; }

 private:
  const std::map<int32_t, std::vector<StripeOutcome>> script_;
  Mutex mutex_;
  std::map<int32_t, int32_t> runs_ GUARDED_BY(mutex_);
  int32_t required_ = 0;
  int32_t give_up_after_ = 0;
  int32_t failed_ = 0;
};

class EcOperationTest : public ::testing::Test {
 protected:
  EcOperationTest() : previous_sleep_(SetEcSleepFunction(&RecordOpTestSleep)) { op_test_sleeps = &sleeps_; }
  ~EcOperationTest() override {
    SetEcSleepFunction(previous_sleep_);
    op_test_sleeps = nullptr;
    op_test_cancel = nullptr;
  }

  // A 4+2 segment at commit id 3, every stripe healthy; a write needs five.
  static std::unique_ptr<EcStateHolder> Healthy42() {
    return MakeInitializedHolder({Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3), Healthy(3)});
  }
  // The errno the loop gave up with (0: done), and its text.
  int32_t RunLoop(EcOperation* operation, std::string* text = nullptr) {
    try {
      EcRetryLoop("vol:ec").Run(operation);
    } catch (const PosixErrorException& e) {
      if (text != nullptr) *text = e.what();
      return e.posix_errno();
    }
    return 0;
  }

  ThreadPoolExecutor executor_{"ecoptest", 2};
  std::vector<int64_t> sleeps_;
  const EcSleepFunction previous_sleep_;
};

TEST_F(EcOperationTest, AllStripesSucceedInTheFirstAttempt) {
  auto holder = Healthy42();
  ScriptedOperation operation({}, &executor_, holder.get());
  ScopedLogCapture capture;
  EXPECT_EQ(RunLoop(&operation), 0);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_FALSE(capture.Contains("finished successfully"));
  EXPECT_EQ(operation.GetSuccessfulStripes(), (std::unordered_set<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(EcOperationTest, RetryableFailuresAreRunAgainUntilEnoughSucceed) {
  auto holder = Healthy42();
  // Stripes 4 and 5 fail twice: four successes of five needed.
  ScriptedOperation operation({{4, {Fails(pbrpc::IO_ERROR), Fails(pbrpc::IO_ERROR), kOk}},
                               {5, {Fails(pbrpc::IO_ERROR), Fails(pbrpc::IO_ERROR), kOk}}},
                              &executor_, holder.get());
  ScopedLogCapture capture;
  EXPECT_EQ(RunLoop(&operation), 0);
  // Two waits: one second each (1 and 1.5 s announced).
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1, 1}));
  EXPECT_TRUE(capture.Contains("sync on vol:ec is blocked. Next attempt in 1s"));
  EXPECT_TRUE(capture.Contains("sync on vol:ec is blocked. Next attempt in 1.5s"));
  EXPECT_TRUE(capture.Contains("EC operation sync (id: " + std::to_string(operation.operation_id()) +
                               ") failed on vol:ec will retry. 4 out of 5 required stripes were successful "
                               "[0,1,2,3], failed stripes: [4,5]"));
  EXPECT_TRUE(capture.Contains("EC operation sync (id: " + std::to_string(operation.operation_id()) +
                               ") on stripe 4 of vol:ec failed with: IO_ERROR: stripe says no"));
  EXPECT_TRUE(capture.Contains("Operation sync on vol:ec finished successfully after 2 attempts and "));
  EXPECT_TRUE(capture.Contains(" [3] 3H 3H 3H 3H || 3H 3H")) << "with the segment's state";
  // Successful stripes are never asked again.
  for (int32_t stripe = 0; stripe < 4; ++stripe) EXPECT_EQ(operation.runs(stripe), 1) << stripe;
  EXPECT_EQ(operation.runs(4), 3);
}

TEST_F(EcOperationTest, GiveUpRules) {
  {
    SCOPED_TRACE("interactive: four attempts, three waits, EIO");
    auto holder = Healthy42();
    ScriptedOperation operation({{4, {Fails(pbrpc::IO_ERROR)}}, {5, {Fails(pbrpc::IO_ERROR)}}}, &executor_,
                                holder.get());
    ScopedRpcRetryMode interactive(kInteractive, true);
    std::string text = "not empty";
    EXPECT_EQ(RunLoop(&operation, &text), EIO);
    EXPECT_EQ(text, "");
    EXPECT_EQ(operation.runs(4), 4);
    EXPECT_EQ(sleeps_, (std::vector<int64_t>{1, 1, 1, 1}));  // 1, 1 and 2 seconds
  }
  {
    SCOPED_TRACE("the operation's own errno");
    sleeps_.clear();
    auto holder = Healthy42();
    ScriptedOperation operation({{4, {Fails(pbrpc::IO_ERROR)}}, {5, {Fails(pbrpc::IO_ERROR)}}}, &executor_,
                                holder.get());
    operation.set_give_up_after(2);
    EXPECT_EQ(RunLoop(&operation), ENOSPC);
    EXPECT_EQ(operation.runs(4), 2);
  }
  {
    SCOPED_TRACE("a half-second delay sleeps nothing and grows to 0.75 s");
    sleeps_.clear();
    testing_support::ScopedTunable delay("ec-initial-retry-delay", "0.5");
    auto holder = Healthy42();
    ScriptedOperation operation({{4, {Fails(pbrpc::IO_ERROR), Fails(pbrpc::IO_ERROR), kOk}},
                                 {5, {Fails(pbrpc::IO_ERROR)}}},
                                &executor_, holder.get());
    const int64_t waited = ec_definitions::waited_for_devices.Value();
    ScopedLogCapture capture;
    EXPECT_EQ(RunLoop(&operation), 0);
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(ec_definitions::waited_for_devices.Value() - waited, 2);
    EXPECT_TRUE(capture.Contains("Next attempt in 0.5s"));
    EXPECT_TRUE(capture.Contains("Next attempt in 0.75s"));
  }
  {
    SCOPED_TRACE("a caller cancelled during a wait");
    sleeps_.clear();
    auto holder = Healthy42();
    ScriptedOperation operation({{4, {Fails(pbrpc::IO_ERROR)}}, {5, {Fails(pbrpc::IO_ERROR)}}}, &executor_,
                                holder.get());
    testing_support::ScopedCallerContext caller(1000, 42, "alice");
    op_test_cancel = &caller;
    op_test_cancel_after = 3;
    const int64_t waiting = ec_definitions::waiting_for_devices.Value();
    EXPECT_EQ(RunLoop(&operation), EINTR);
    EXPECT_EQ(ec_definitions::waiting_for_devices.Value(), waiting);
    op_test_cancel = nullptr;
  }
}

TEST_F(EcOperationTest, ARequirementAboveTheStripeCountCanNeverBeMet) {
  auto holder = Healthy42();
  ScriptedOperation operation({}, &executor_, holder.get());
  operation.set_required(7);
  ScopedLogCapture capture;
  try {
    EcRetryLoop("vol:ec").Run(&operation);
    ADD_FAILURE() << "no exception";
  } catch (const VelmoraException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to proceed with EC operation sync as there are too many unretriable errors. Total number of "
              "results is 6");
  }
  // The first attempt ran every stripe and will retry; the second had
  // nothing left to run.
  EXPECT_TRUE(capture.Contains("failed on vol:ec will retry. 6 out of 7 required stripes were successful "
                               "[0,1,2,3,4,5]"));
  EXPECT_TRUE(capture.Contains("failed on vol:ec cannot retry. 6 out of 7 required stripes"));
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1}));
  EXPECT_EQ(operation.runs(0), 1);
}

TEST_F(EcOperationTest, PermanentFailuresMarkTheirStripes) {
  struct Case {
    const char* name;
    std::map<int32_t, std::vector<StripeOutcome>> script;
    const char* state_after;
    int32_t posix_errno;  // of the loop's failure; 0: done
    const char* text;
  };
  const std::vector<Case> cases = {
      // Lost at once, even though the operation succeeds; a concurrent
      // change makes the stripe outdated.  Neither is run again.
      {"entity not found and concurrent modification",
       {{4, {Fails(pbrpc::ENTITY_NOT_FOUND)}}, {5, {Fails(pbrpc::CONCURRENT_MODIFICATION)}}},
       "[3] 3H 3H 3H 3H || 3L 3O", 0, ""},
      {"unclean closes and inaccessible majorities",
       {{4, {Fails(pbrpc::UNGRACEFULLY_CLOSED)}}, {5, {Fails(pbrpc::MAJORITY_INACCESSIBLE)}}},
       "[3] 3H 3H 3H 3H || 3O 3O", 0, ""},
      {"a lost lock", {{3, {Fails(pbrpc::LOST_LOCK)}}}, "[3] 3H 3H 3H 3O || 3H 3H", 0, ""},
      // Too few successes and a deleted file: ENOENT, not a retry.
      {"a deleted file",
       {{1, {FailsWithErrno(ENOENT)}}, {2, {FailsWithErrno(ENOENT)}}, {3, {FailsWithErrno(ENOENT)}}},
       "[3] 3H 3O 3O 3O || 3H 3H", ENOENT, "File vol:ec has been deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    auto holder = Healthy42();
    ScriptedOperation operation(c.script, &executor_, holder.get());
    operation.set_required(4);
    std::string text;
    EXPECT_EQ(RunLoop(&operation, &text), c.posix_errno);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(holder->ShortStateString(), c.state_after);
    EXPECT_TRUE(sleeps_.empty());
    for (const auto& [stripe, outcomes] : c.script) EXPECT_EQ(operation.runs(stripe), 1) << stripe;
  }
}

TEST_F(EcOperationTest, SuccessesOfOutdatedStripesCountOnlyForRepairs) {
  // Every stripe succeeds, but three of them are outdated in the state:
  // three usable successes of four needed, nothing to mark outdated.
  auto holder = MakeInitializedHolder({testing_support::Outdated(2), testing_support::Outdated(2),
                                       testing_support::Outdated(2), Healthy(3), Healthy(3), Healthy(3)});
  ScriptedOperation operation({}, &executor_, holder.get());
  operation.set_required(4);
  try {
    EcRetryLoop("vol:ec").Run(&operation);
    ADD_FAILURE() << "no exception";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_LOST);
    EXPECT_EQ(std::string(e.what()), "Operation cannot succeed, too many stripes lost [3] 2O 2O 2O 3H || 3H 3H");
  }
}

TEST_F(EcOperationTest, GenericWorkIsItsOwnAttempt) {
  int32_t calls = 0;
  EcGenericOperation operation("restore", [&] { return ++calls == 3; });
  ScopedLogCapture capture;
  EXPECT_EQ(RunLoop(&operation), 0);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1, 1}));
  // Without a state holder the message ends in an empty state text.
  EXPECT_TRUE(capture.Contains("Operation restore on vol:ec finished successfully after 2 attempts and "));
  EXPECT_DEATH(operation.RunOnStripe(0), "Unreachable code");
  EcGenericOperation empty("empty", nullptr);
  EXPECT_THROW(empty.Attempt(), std::bad_function_call);
}

// A stripe whose service no longer sees the lease (LOCK_EXPECTED) is renewed
// at once and stays retryable; the operation needs a lease reference.
TEST(EcOperationLeaseTest, LockExpectedAsksTheLeaseToRenewTheStripe) {
  testing_support::EcLeaseCluster cluster;
  auto lease = cluster.MakeHolder();
  auto sizes = cluster.Sizes();
  ThreadPoolExecutor executor("ecoplease", 2);
  std::optional<EcLeaseReference> reference(lease->TryAcquireFastLease(true, &sizes));
  ASSERT_EQ(cluster.ec_state().ShortStateString(), "[0] 0_ 0_ 0_ 0_ || 0_ 0_");
  cluster.ClearRequests();
  ScriptedOperation operation({{2, {Fails(pbrpc::LOCK_EXPECTED)}}}, &executor, &cluster.ec_state(), lease.get());
  EXPECT_TRUE(operation.Attempt());
  EXPECT_EQ(operation.GetSuccessfulStripes(), (std::unordered_set<int>{0, 1, 3, 4, 5}));
  EXPECT_TRUE(operation.IsStripeRetryable(2));
  // The failure itself marks nothing; the judgement of the successful
  // operation marks every stripe that missed it outdated.
  EXPECT_EQ(cluster.ec_state().ShortStateString(), "[0] 0_ 0_ 0O 0_ || 0_ 0_");
  ASSERT_TRUE(WaitUntil([&] { return cluster.Requests(2, testcluster::StorageProc::kSetLock).size() == 1; }));
  const auto renewal = cluster.Requests(2, testcluster::StorageProc::kSetLock)[0].request.set_lock_request();
  EXPECT_TRUE(renewal.is_lock_renew());
  EXPECT_EQ(cluster.Requests(1, testcluster::StorageProc::kSetLock).size(), 0u);
  reference.reset();
  lease->ReleaseAll();
}

TEST(EcOperationDeathTest, AnOperationThatNeedsALeaseNeedsAReference) {
  testing_support::EcDetachedLease detached;
  ThreadPoolExecutor executor("ecopdeath", 1);
  ScriptedOperation operation({}, &executor, detached.state.get(), &detached.holder);
  EXPECT_DEATH(operation.Attempt(), "lease_references_ > 0");
}

}  // namespace
}  // namespace velmora
