// Answers of the registry's time source, judged as time sync judges them:
// the first 24 bytes are the call's round trip (ns) and the steady and wall
// clocks (ms) at its arrival, the rest the answer's message (a shorter input
// is all message, against ordinary clocks).  The verdict and the offset
// match a plain computation in 128-bit arithmetic: an answer is applied only
// when it came within 51 ms and carries a time after the epoch within a
// century of the wall clock, and whatever the numbers, nothing overflows.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_target.h"
#include "registry/TIMESOURCE.pb.h"
#include "time/time_sync.h"

namespace {

using velmora::TimeSourceAnswer;
using velmora::TimeSync;

TimeSourceAnswer PlainTimeAnswer(int64_t rtt_ns, std::optional<int64_t> server_ms, int64_t steady_ms,
                                 int64_t system_ms) {
  using Verdict = TimeSourceAnswer::Verdict;
  if (rtt_ns >= TimeSync::kMaxRoundTripNs) return {.verdict = Verdict::kTooSlow};
  if (!server_ms) return {.verdict = Verdict::kWithoutTime};
  const __int128 distance = static_cast<__int128>(*server_ms) - system_ms;
  const __int128 estimate = static_cast<__int128>(*server_ms) - rtt_ns / 2'000'000;
  const __int128 offset = estimate - steady_ms;
  const auto fits = [](__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; };
  if (*server_ms <= 0 || distance > TimeSync::kMaxClockDistanceMs || distance < -TimeSync::kMaxClockDistanceMs ||
      !fits(estimate) || !fits(offset)) {
    return {.verdict = Verdict::kImplausible};
  }
  return {.verdict = Verdict::kApplied,
          .estimate_ms = static_cast<int64_t>(estimate),
          .offset_ms = static_cast<int64_t>(offset)};
}

}  // namespace

VELMORA_FUZZ_TARGET(time_source_answer) {
  int64_t rtt_ns = 3'000'000;
  int64_t steady_ms = 86'400'000;
  int64_t system_ms = 1'700'000'000'000;
  if (size >= 24) {
    memcpy(&rtt_ns, data, 8);
    memcpy(&steady_ms, data + 8, 8);
    memcpy(&system_ms, data + 16, 8);
    data += 24;
    size -= 24;
  }
  velmora::dir::GetGlobalTimeResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;
  const std::optional<int64_t> server_ms =
      response.has_time_in_milliseconds() ? std::optional<int64_t>(response.time_in_milliseconds()) : std::nullopt;
  const TimeSourceAnswer got = velmora::JudgeTimeSourceAnswer(rtt_ns, server_ms, steady_ms, system_ms);
  const TimeSourceAnswer want = PlainTimeAnswer(rtt_ns, server_ms, steady_ms, system_ms);
  const std::string what = "rtt " + std::to_string(rtt_ns) + " ns, time " +
                           (server_ms ? std::to_string(*server_ms) : std::string("none")) + ", steady " +
                           std::to_string(steady_ms) + ", wall " + std::to_string(system_ms);
  VELMORA_FUZZ_CHECK(time_source_answer, got.verdict == want.verdict, what);
  VELMORA_FUZZ_CHECK(time_source_answer,
                     got.estimate_ms == want.estimate_ms && got.offset_ms == want.offset_ms, what);
  return 0;
}
