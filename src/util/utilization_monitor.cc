#include "util/utilization_monitor.h"

#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Below this busy delta, delta * 1024 cannot overflow a signed 64-bit value.
constexpr int64_t kMaxBusyDeltaNs = (int64_t{1} << 53) - 2;

}  // namespace

void UtilizationMonitor::BeginActivity() {
  if (active_.fetch_add(1) == 0 && busy_end_ns_.load() >= busy_start_ns_.load()) {
    busy_start_ns_.exchange(GetClock()->GetSteadyTimeNs());
  }
}

void UtilizationMonitor::EndActivity() {
  if (active_.fetch_sub(1) <= 1 && busy_start_ns_.load() >= busy_end_ns_.load()) {
    const int64_t end = GetClock()->GetSteadyTimeNs();
    busy_end_ns_.exchange(end);
    busy_ns_.fetch_add(end - busy_start_ns_.load());
  }
}

void UtilizationMonitor::Refresh() {
  const int64_t now = GetClock()->GetSteadyTimeNs();
  if (now == last_refresh_ns_) {
    LOG(WARNING) << "UtilizationMonitor::Refresh called too fast, ignoring refresh";
    return;
  }
  // Count a running span up to now; only its rest is added when it ends.
  const int64_t span_start = busy_start_ns_.load();
  if (span_start > busy_end_ns_.load()) {
    busy_ns_.fetch_add(now - span_start);
    busy_start_ns_.exchange(now);
  }
  const int64_t elapsed = now - last_refresh_ns_;
  const int64_t busy = busy_ns_.load();
  const int64_t delta = busy - last_busy_ns_;
  // A busy time that went backwards gives a negative sample, dropped below.
  if (delta <= kMaxBusyDeltaNs && delta >= -kMaxBusyDeltaNs) {
    const int64_t sample = (delta * kFullyBusy + elapsed / 2) / elapsed;
    if (static_cast<uint64_t>(sample) <= static_cast<uint64_t>(kFullyBusy)) {
      utilization_.store((utilization_.load() + 4 * sample + 2) / 5);
    }
  }
  last_refresh_ns_ = now;
  last_busy_ns_ = busy;
}

}  // namespace velmora
