/*
 * Counts stat calls and lets one poll only when the interval, the grace time and the call count
 * have all been exceeded.
 */
#include "file/file_size_poll_limiter.h"

#include "file/file_definitions.h"
#include "time/clock.h"

namespace velmora {

FileSizePollLimiter::FileSizePollLimiter() : created_ms_(GetClock()->GetSystemCoarseTimeMs()) {}

bool FileSizePollLimiter::ShouldPoll() {
  const int64_t now_ms = GetClock()->GetSystemCoarseTimeMs();
  // Counted before any refusal, so calls within the grace time count too; the value excludes this
  // call.
  const int64_t stat_calls_before = stat_calls_.fetch_add(1);
  if (last_poll_ms_.load() + file_definitions::update_open_file_size_interval_ms.Get() >= now_ms)
    return false;
  if (file_definitions::update_open_file_size_grace_ms.Get() >= now_ms - created_ms_) return false;
  if (file_definitions::update_open_file_size_after_stats.Get() >= stat_calls_before) return false;
  last_poll_ms_.exchange(now_ms);
  return true;
}

}  // namespace velmora
