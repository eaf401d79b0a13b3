/*
 * Routes global-time reads through a swappable function pointer, with the coarse system clock as
 * fallback.
 */
#include "time/global_time.h"

#include <atomic>

#include "time/clock.h"

namespace velmora {
namespace {

std::atomic<GlobalTimeSource> installed_global_time_source{nullptr};

}  // namespace

int64_t GetGlobalTimeMs() {
  // Loaded once, so a concurrent reset to null cannot slip between check and call.
  const GlobalTimeSource source = installed_global_time_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : GetClock()->GetSystemCoarseTimeMs();
}

void SetGlobalTimeSource(GlobalTimeSource source) {
  installed_global_time_source.store(source, std::memory_order_release);
}

}  // namespace velmora
