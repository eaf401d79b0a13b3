// The backoff wait between two attempts of erasure-coding work and the
// give-up rules by retry mode.
#include "ec/ec_retry_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "ec/ec_definitions.h"
#include "tests/support/caller_context.h"
#include "tests/support/scoped_tunable.h"
#include "threads/rpc_mode.h"

namespace velmora {
namespace {

// What the test sleeper saw, and the context it cancels after a number of
// seconds (none when null).
std::vector<int64_t>* recorded_sleeps = nullptr;
OperationContext* context_to_cancel = nullptr;
size_t cancel_after_sleeps = 0;

void RecordingSleep(int64_t seconds) {
  recorded_sleeps->push_back(seconds);
  if (context_to_cancel != nullptr && recorded_sleeps->size() == cancel_after_sleeps) context_to_cancel->Cancel();
}

class EcRetryWaitTest : public ::testing::Test {
 protected:
  EcRetryWaitTest() : previous_(SetEcSleepFunction(&RecordingSleep)) { recorded_sleeps = &sleeps_; }
  ~EcRetryWaitTest() override {
    SetEcSleepFunction(previous_);
    recorded_sleeps = nullptr;
    context_to_cancel = nullptr;
  }

  std::vector<int64_t> sleeps_;
  const EcSleepFunction previous_;
};

TEST_F(EcRetryWaitTest, DelaysGrowByHalfUpToAMinute) {
  const int64_t waited_before = ec_definitions::waited_for_devices.Value();
  const int64_t waiting_before = ec_definitions::waiting_for_devices.Value();
  const std::vector<float> announced = {1,      1.5f,     2.25f,    3.375f, 5.0625f, 7.59375f, 11.390625f,
                                        17.0859375f, 25.62890625f, 38.443359375f, 57.6650390625f, 60, 60};
  const std::vector<int64_t> slept = {1, 1, 2, 3, 5, 7, 11, 17, 25, 38, 57, 60, 60};
  float delay = 1.0f;
  for (size_t i = 0; i < announced.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(delay, announced[i]);
    sleeps_.clear();
    delay = WaitForNextAttempt("vol/ec-file", delay);
    // One-second steps, so that a cancelled caller is released soon.
    EXPECT_EQ(sleeps_, std::vector<int64_t>(slept[i], 1));
  }
  EXPECT_EQ(ec_definitions::waited_for_devices.Value() - waited_before, static_cast<int64_t>(announced.size()));
  EXPECT_EQ(ec_definitions::waiting_for_devices.Value(), waiting_before);
}

TEST_F(EcRetryWaitTest, AHalfSecondDelaySleepsNothingButCounts) {
  const int64_t waited_before = ec_definitions::waited_for_devices.Value();
  EXPECT_FLOAT_EQ(WaitForNextAttempt("vol/ec-file", 0.5f), 0.75f);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(ec_definitions::waited_for_devices.Value() - waited_before, 1);
}

// The first delay is a tunable the registry may push as any number: one
// that would never grow (0 or below, NaN) is the built-in second, one
// beyond the longest delay is that; the wait of either is bounded.
TEST_F(EcRetryWaitTest, AnInitialDelayOutOfRangeIsBroughtIntoIt) {
  struct Case {
    const char* value;
    float initial;
  } cases[] = {
      {"nan", 1.0f}, {"-nan", 1.0f}, {"-3", 1.0f}, {"0", 1.0f},   {"-inf", 1.0f},
      {"inf", 60.0f}, {"1e30", 60.0f}, {"90", 60.0f}, {"0.5", 0.5f}, {"2", 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testing_support::ScopedTunable delay("ec-initial-retry-delay", c.value);
    EXPECT_FLOAT_EQ(InitialRetryDelayS(), c.initial);
    // The wait takes an unbounded delay as bounded too, and the next one grows.
    sleeps_.clear();
    const float next = WaitForNextAttempt("vol/ec-file", ec_definitions::initial_retry_delay.Get());
    EXPECT_EQ(sleeps_, std::vector<int64_t>(static_cast<size_t>(c.initial), 1));
    EXPECT_FLOAT_EQ(next, std::min(1.5f * c.initial, 60.0f));
  }
}

TEST_F(EcRetryWaitTest, ACancelledCallerEndsTheWait) {
  testing_support::ScopedCallerContext caller(1000, 42, "alice");
  const int64_t waiting_before = ec_definitions::waiting_for_devices.Value();
  context_to_cancel = &caller;
  cancel_after_sleeps = 2;
  try {
    WaitForNextAttempt("vol/ec-file", 5.0f);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINTR);
    EXPECT_EQ(std::string(e.what()), "Operation interrupted vol/ec-file");
  }
  EXPECT_EQ(sleeps_.size(), 2u);
  EXPECT_EQ(ec_definitions::waiting_for_devices.Value(), waiting_before);

  // The uninterruptible form sleeps the whole delay.
  sleeps_.clear();
  EXPECT_FLOAT_EQ(WaitForNextAttempt("vol/ec-file", false, 3.0f), 4.5f);
  EXPECT_EQ(sleeps_.size(), 3u);
}

TEST(EcGiveUpTest, RulesByRetryMode) {
  struct Case {
    RpcRetryMode mode;
    int32_t attempts;
    bool device_full;
    bool out_of_quota;
    int32_t give_up;        // GiveUpErrno
    int32_t after_attempts;  // GiveUpErrnoAfterAttempts
  };
  const std::vector<Case> cases = {
      {kForeverUnlessFull, 1, false, false, kEcKeepTrying, kEcKeepTrying},
      {kForeverUnlessFull, 1, true, false, ENOSPC, kEcKeepTrying},
      {kForeverUnlessFull, 1, true, true, EDQUOT, kEcKeepTrying},
      {kForeverUnlessFull, 9, false, true, EDQUOT, kEcKeepTrying},
      {kInteractive, 3, true, true, kEcKeepTrying, kEcKeepTrying},
      {kInteractive, 4, false, false, EIO, EIO},
      {kForever, 100, true, true, kEcKeepTrying, kEcKeepTrying},
      {kNever, 100, true, true, kEcKeepTrying, kEcKeepTrying},
      {kMaintenance, 100, false, false, kEcKeepTrying, kEcKeepTrying},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " after " + std::to_string(c.attempts));
    ScopedRpcRetryMode mode(c.mode, true);
    EXPECT_EQ(GiveUpErrno(c.attempts, c.device_full, c.out_of_quota), c.give_up);
    EXPECT_EQ(GiveUpErrnoAfterAttempts(c.attempts), c.after_attempts);
  }
}

}  // namespace
}  // namespace velmora
