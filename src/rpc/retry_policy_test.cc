/*
 * Checks the error classes, the backoff sequence, the retry modes and the handling of immediate
 * retries by feeding a RetryPolicy made-up errors. No channel or server is involved: ErrorOf
 * builds the error, OptionsOf the options, and the endpoint count is passed straight to
 * AbsorbErrorResponse. The policy tests follow the order a real call needs, absorbing an error
 * before asking ShouldRetry, RetryNeedsDelay or the delay. The maintenance feature flag is shared
 * by the whole process, so the one test that turns it off turns it on again.
 */
#include "rpc/retry_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/feature_flag.h"
#include "pbrpc/RPC.pb.h"
#include "threads/rpc_mode.h"

namespace velmora {
namespace {

// Only the type is set, as it is the one field the policy reads from an error.
pbrpc::RPCHeader_ErrorResponse ErrorOf(pbrpc::ErrorType type) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  return error;
}

// The mode is a plain int32_t so that a case can pass a number that names no mode, such as 7.
std::shared_ptr<rpc::RPCOptions> OptionsOf(int32_t mode, int32_t max_attempts, int32_t delay_s) {
  auto options = std::make_shared<rpc::RPCOptions>();
  options->retry_mode = mode;
  options->max_attempts = max_attempts;
  options->retry_delay_s = delay_s;
  return options;
}

// The four answers are checked side by side because the classes overlap without following from
// each other: NETWORK_ERROR is immediate but not internal, RETRY internal but not immediate. The
// last rows are final errors, which belong to no class.
TEST(RetryPolicyTest, ErrorClasses) {
  struct ClassCase {
    pbrpc::ErrorType type;
    bool retriable, switch_server, immediate, internal;
  };
  const ClassCase cases[] = {
      {pbrpc::INTERNAL_SERVER_ERROR, true, true, false, false},
      {pbrpc::REDIRECT, true, false, true, true},
      {pbrpc::NETWORK_ERROR, true, true, true, false},
      {pbrpc::QUEUE_FULL, true, false, false, false},
      {pbrpc::RETRY, true, false, false, true},
      {pbrpc::STORAGE_ERROR, true, true, false, false},
      {pbrpc::RETRY_OTHER_IMMEDIATELY, true, true, true, true},
      {pbrpc::UNKNOWN_RPC_TARGET, true, true, true, true},
      {pbrpc::RPC_CHECKSUM_ERROR, true, false, true, false},
      {pbrpc::LOCK_EXPECTED, true, false, false, false},
      {pbrpc::UNKNOWN_FUTURE_ERROR_27, true, true, false, false},
      {pbrpc::IO_ERROR, true, true, false, false},
      {pbrpc::ERRNO, false, false, false, false},
      {pbrpc::INVALID_ARGUMENTS, false, false, false, false},
      {pbrpc::CANCELLED, false, false, false, false},
      {pbrpc::ACCESS_DENIED, false, false, false, false},
      {pbrpc::ENTITY_NOT_FOUND, false, false, false, false},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.type));
    EXPECT_EQ(IsRetriableError(c.type), c.retriable);
    EXPECT_EQ(IsSwitchServerError(c.type), c.switch_server);
    EXPECT_EQ(IsImmediateRetryError(c.type), c.immediate);
    EXPECT_EQ(IsInternalError(c.type), c.internal);
  }
  // A number no schema declares (a newer server's type) is not retried.
  EXPECT_FALSE(IsRetriableError(77));
}

// Each list holds the delay after the first, second and later errors of one type. For a retry
// delay of 10, 22.5 is cut to 22, 49.5 to 49, and 73.5 is capped at 60.
TEST(RetryPolicyTest, BackoffGrowsByHalfUpToSixTimesTheRetryDelay) {
  struct DelayCase {
    pbrpc::ErrorType type;
    int32_t retry_delay;
    std::vector<int32_t> delays;
  };
  const DelayCase cases[] = {
      {pbrpc::STORAGE_ERROR, 10, {10, 15, 22, 33, 49, 60, 60}},
      {pbrpc::STORAGE_ERROR, 1, {1, 1, 1}},
      // The policy starts out as if a QUEUE_FULL had come: no change of type.
      {pbrpc::QUEUE_FULL, 10, {15, 22, 33}},
      {pbrpc::REPLICA_SET_OUTDATED, 10, {1, 1, 1, 1}},
      // The largest delay the options allow never reaches a day.
      {pbrpc::STORAGE_ERROR, rpc::kMaxRetryDelayS,
       {14'399, 21'598, 32'397, 48'595, 72'892, 86'394, 86'394}},
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.type) + " delay " + std::to_string(c.retry_delay));
    RetryPolicy policy;
    // Retrying forever without an attempt limit keeps ShouldRetry true through the longest list,
    // so the delay is the only thing that varies.
    policy.Initialize(OptionsOf(kForever, 0, c.retry_delay));
    for (int32_t expected : c.delays) {
      policy.AbsorbErrorResponse(ErrorOf(c.type), 1);
      EXPECT_TRUE(policy.ShouldRetry());
      // Asked before the delay is read because it may overwrite it. These types are not immediate,
      // so the run stays at 0, below the limit of 2, and the backoff value survives.
      EXPECT_TRUE(policy.RetryNeedsDelay());
      EXPECT_EQ(policy.retry_delay_secs(), expected);
      // The cap for the largest option is 6 x 14,399 = 86,394 s, or 86,394,000 ms, just under the
      // 86,400,000 ms of a day.
      EXPECT_LT(static_cast<int64_t>(policy.retry_delay_secs()) * 1000, 86'400'000);
    }
  }
}

// A limit of N gives N - 1 retried errors, because the first attempt counts too: 4 gives 3, and
// the interactive limit of 3 gives 2 even when the options allow 9. TIMEOUT under kNever gives 0,
// since an immediate retry is still charged. The kMaintenance row with 2 holds only while the
// feature is enabled.
TEST(RetryPolicyTest, ModesDecideHowOftenARetriableErrorIsRetried) {
  struct ModeCase {
    int32_t mode;
    int32_t max_attempts;
    pbrpc::ErrorType type;
    // How many errors in a row are retried before the policy gives up; -1:
    // still retrying after 20.
    int retried;
  };
  const ModeCase cases[] = {
      {kForever, 0, pbrpc::STORAGE_ERROR, -1},
      {kForever, -2, pbrpc::STORAGE_ERROR, -1},
      {kForever, 4, pbrpc::STORAGE_ERROR, 3},
      {kUndefined, 2, pbrpc::STORAGE_ERROR, 1},
      {kForeverUnlessFull, 0, pbrpc::STORAGE_ERROR, -1},
      {kForeverUnlessFull, 0, pbrpc::DEVICE_FULL, 0},
      {kForeverUnlessFull, 0, pbrpc::OUT_OF_QUOTA, 0},
      {kInteractive, 0, pbrpc::STORAGE_ERROR, 2},
      {kInteractive, 2, pbrpc::STORAGE_ERROR, 1},
      {kInteractive, 9, pbrpc::STORAGE_ERROR, 2},
      {kInteractive, 0, pbrpc::OUT_OF_QUOTA, 0},
      {kNever, 0, pbrpc::TIMEOUT, 0},
      {kNever, 0, pbrpc::STORAGE_ERROR, 0},
      {kNeverRetried, 0, pbrpc::STORAGE_ERROR, 0},
      {kNeverRetried, 0, pbrpc::REDIRECT, 0},
      {kMaintenance, 0, pbrpc::STORAGE_ERROR, 2},
      {kMaintenance, 0, pbrpc::MAJORITY_INACCESSIBLE, 0},
      {7, 0, pbrpc::STORAGE_ERROR, 0},
      {kForever, 0, pbrpc::ERRNO, 0},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " max " + std::to_string(c.max_attempts) +
                 " " + pbrpc::ErrorType_Name(c.type));
    RetryPolicy policy;
    policy.Initialize(OptionsOf(c.mode, c.max_attempts, 10));
    int retried = 0;
    // The break comes before the increment, so the error that ends the call is not counted. The
    // bound of 20 stops the cases that would retry forever.
    for (; retried < 20; ++retried) {
      policy.AbsorbErrorResponse(ErrorOf(c.type), 1);
      if (!policy.ShouldRetry()) {
        break;
      }
    }
    EXPECT_EQ(retried, c.retried == -1 ? 20 : c.retried);
  }
}

TEST(RetryPolicyTest, MaintenanceFollowsItsAttemptLimitWhenNotInteractive) {
  // Must match the name given to the flag in the policy's source, since the flag is looked up by
  // it.
  ASSERT_TRUE(DisableFeature("maintenanceInteractive"));
  RetryPolicy policy;
  policy.Initialize(OptionsOf(kMaintenance, 0, 10));
  for (int i = 0; i < 10; ++i) {
    policy.AbsorbErrorResponse(ErrorOf(pbrpc::STORAGE_ERROR), 1);
    // An EXPECT lets a failing loop run on to the line that enables the feature again; an ASSERT
    // would return early and leave it off for later tests.
    EXPECT_TRUE(policy.ShouldRetry());
  }
  ASSERT_TRUE(EnableFeature("maintenanceInteractive"));
}

TEST(RetryPolicyTest, OtherReplicaAnswersAreFreeWithinTheEndpointCount) {
  // Two endpoints: L = 3.  The first two are retried at once and charge no
  // attempt; the third waits the short delay; from the fourth on each counts.
  RetryPolicy policy;
  // kNever allows a retry only while attempts_ is 1, so ShouldRetry shows directly whether an
  // error was charged.
  policy.Initialize(OptionsOf(kNever, 0, 10));
  const pbrpc::RPCHeader_ErrorResponse error = ErrorOf(pbrpc::RETRY_OTHER_IMMEDIATELY);
  for (int i = 1; i <= 2; ++i) {
    policy.AbsorbErrorResponse(error, 2);
    EXPECT_EQ(policy.attempts(), 1);
    EXPECT_TRUE(policy.ShouldRetry());
    EXPECT_FALSE(policy.RetryNeedsDelay()) << i;
  }
  // The run reaches 3: not above the limit, so no attempt is charged, but no longer below it, so
  // the retry waits.
  policy.AbsorbErrorResponse(error, 2);
  EXPECT_EQ(policy.other_replica_errors(), 3);
  EXPECT_EQ(policy.attempts(), 1);
  EXPECT_TRUE(policy.ShouldRetry());
  EXPECT_TRUE(policy.RetryNeedsDelay());
  EXPECT_EQ(policy.retry_delay_secs(), 1);
  policy.AbsorbErrorResponse(error, 2);
  EXPECT_EQ(policy.attempts(), 2);
  // Retry mode never: the first charged attempt ends the call.
  EXPECT_FALSE(policy.ShouldRetry());
}

TEST(RetryPolicyTest, NetworkErrorsAreRetriedAtOnceThenEverySecond) {
  RetryPolicy policy;
  policy.Initialize(OptionsOf(kForever, 0, 10));
  const pbrpc::RPCHeader_ErrorResponse error = ErrorOf(pbrpc::NETWORK_ERROR);
  // One endpoint: L = 2.
  policy.AbsorbErrorResponse(error, 1);
  // A network error is not a re-routing answer, so it is charged from the first one on, although
  // its retry is immediate.
  EXPECT_EQ(policy.attempts(), 2);
  EXPECT_FALSE(policy.RetryNeedsDelay());
  // These are errors 2 to 4 of the run, all at or past the limit. Growth starts from 10 or 1, but
  // RetryNeedsDelay sets the delay to 1 each time.
  for (int i = 0; i < 3; ++i) {
    policy.AbsorbErrorResponse(error, 1);
    EXPECT_TRUE(policy.RetryNeedsDelay());
    EXPECT_EQ(policy.retry_delay_secs(), 1);
  }
  // Another type breaks the run of immediate errors.
  policy.AbsorbErrorResponse(ErrorOf(pbrpc::STORAGE_ERROR), 1);
  EXPECT_EQ(policy.consecutive_immediate_errors(), 0);
  // The change of type restores the options' delay, so the forced 1 s does not carry over.
  EXPECT_EQ(policy.retry_delay_secs(), 10);
}

}  // namespace
}  // namespace velmora
