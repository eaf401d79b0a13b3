/*
 * Sleeps between two attempts and turns an attempt count plus the calling thread's retry mode into
 * a give-up errno. A loop starts from InitialRetryDelayS and passes what WaitForNextAttempt
 * returns to its next call, so the backoff state lives with the caller. Threads share just the
 * wait counters and the atomic sleeper.
 */
#include "ec/ec_retry_wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/exceptions.h"
#include "ec/ec_definitions.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "time/clock.h"

namespace velmora {
namespace {

std::atomic<EcSleepFunction> ec_sleep_function{&SleepForSeconds};

constexpr float kDelayOfNoDelayS = 1.0f;
constexpr float kLongestDelayS = 60.0f;

// The negated test also takes NaN, for which every comparison is false.
float BoundedDelayS(float delay_s) {
  if (!(delay_s > 0.0f)) return kDelayOfNoDelayS;
  return std::min(delay_s, kLongestDelayS);
}

}  // namespace

float InitialRetryDelayS() { return BoundedDelayS(ec_definitions::initial_retry_delay.Get()); }

EcSleepFunction SetEcSleepFunction(EcSleepFunction sleeper) { return ec_sleep_function.exchange(sleeper); }

float WaitForNextAttempt(const std::string& description, float delay_s) {
  return WaitForNextAttempt(description, true, delay_s);
}

float WaitForNextAttempt(const std::string& description, bool interruptible, float delay_s) {
  delay_s = BoundedDelayS(delay_s);
  ec_definitions::waiting_for_devices.IncrementBy(1);
  ec_definitions::waited_for_devices.Increment();
  // The fraction is dropped for sleeping but kept for growth: 7.59375 sleeps 7 s and returns
  // 11.390625. A delay below 1 skips the loop, and with it the test for cancellation.
  const int64_t seconds = static_cast<int64_t>(delay_s);
  for (int64_t i = 0; i < seconds; ++i) {
    // One second at a time, so that a cancelled caller is released soon.
    ec_sleep_function.load()(1);
    if (interruptible && OperationContext::IsCurrentCanceled()) {
      // The count must come down on this exit too, or it would keep showing a wait that has ended.
      ec_definitions::waiting_for_devices.DecrementBy(1);
      throw PosixErrorException("Operation interrupted " + description, EINTR);
    }
  }
  ec_definitions::waiting_for_devices.DecrementBy(1);
  return std::min(1.5f * delay_s, kLongestDelayS);
}

int32_t GiveUpErrnoAfterAttempts(int32_t attempts) {
  return GetCurrentRpcRetryMode() == kInteractive && attempts > 3 ? EIO : kEcKeepTrying;
}

int32_t GiveUpErrno(int32_t attempts, bool device_full, bool out_of_quota) {
  switch (GetCurrentRpcRetryMode()) {
    case kForeverUnlessFull:
      if (out_of_quota) return EDQUOT;
      if (device_full) return ENOSPC;
      return kEcKeepTrying;
    case kInteractive:
      return attempts >= 4 ? EIO : kEcKeepTrying;
    default:
      return kEcKeepTrying;
  }
}

}  // namespace velmora
