#pragma once

// What every repetition of erasure-coding work shares: the backoff wait
// between two attempts and the rules that give an attempt loop up by the
// caller's RPC retry mode.
//
// Thread safety: every function may run on any thread; the wait blocks the
// calling thread only.

#include <cstdint>
#include <string>

namespace velmora {

// The give-up answer meaning "keep trying".
inline constexpr int kEcKeepTrying = 9999;

// The first delay of an attempt loop: "ec-initial-retry-delay", which the
// registry may push as any number.  One that is not above 0 (NaN among
// them) would never grow and the loop would retry without a pause: it is
// the built-in 1 s; one above the longest delay (infinity among them) is
// that, 60 s.
float InitialRetryDelayS();

// The backoff wait between two attempts: counts the wait in
// "/client/erasure_coding/waiting_for_devices" (while it lasts) and
// "/client/erasure_coding/waited_for_devices", sleeps the delay's whole
// seconds one by one and answers the next delay, min(1.5 x delay, 60); a
// delay out of that range is first brought into it as InitialRetryDelayS
// does.
// Between two seconds a cancelled caller's operation ends the wait with
// PosixErrorException EINTR "Operation interrupted <description>"; the
// form with `interruptible` false never ends early.
float WaitForNextAttempt(const std::string& description, float delay_s);
float WaitForNextAttempt(const std::string& description, bool interruptible, float delay_s);

// EIO when the calling thread's RPC retry mode is interactive and more than
// 3 attempts were made; else kEcKeepTrying.
int32_t GiveUpErrnoAfterAttempts(int32_t attempts);
// The general rule by retry mode: forever-unless-full gives up with EDQUOT
// when out of quota, else ENOSPC when a device is full; interactive with EIO
// from the 4th attempt on; every other mode keeps trying.
int32_t GiveUpErrno(int32_t attempts, bool device_full, bool out_of_quota);

// The sleeper of WaitForNextAttempt (SleepForSeconds unless replaced), so
// that tests check sleep sequences without sleeping.  Returns the previous
// one.
using EcSleepFunction = void (*)(int64_t seconds);
EcSleepFunction SetEcSleepFunction(EcSleepFunction sleeper);

}  // namespace velmora
