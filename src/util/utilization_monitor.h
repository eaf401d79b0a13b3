#pragma once

// UtilizationMonitor: how busy one worker or connection is, as the share of
// wall time during which at least one activity ran on it, smoothed over
// successive refreshes.  Activities may overlap (they count once) and may be
// handed from one callback to the next through ActivityGuard::Dismiss and an
// adopting guard:
//
//   void OnRead(...) {
//     UtilizationMonitor::ActivityGuard guard(&monitor_);
//     ...
//     guard.Dismiss();  // the next completion handler adopts the activity
//     StartNextRead([this] {
//       UtilizationMonitor::ActivityGuard adopted(&monitor_, UtilizationMonitor::kAdopt);
//       ...
//     });
//   }
//
// Thread safety: BeginActivity, EndActivity and GetUtilization* run on any
// thread, lock-free, and read the clock only when the busy state changes.
// Refresh must not run twice at once for one monitor: its owner calls it from
// one periodic task.

#include <atomic>
#include <cstdint>

namespace velmora {

class UtilizationMonitor {
 public:
  // Utilization is a fraction scaled by 2^kUtilizationShift: 1024 is busy all
  // the time.
  static constexpr int kUtilizationShift = 10;
  static constexpr int64_t kFullyBusy = int64_t{1} << kUtilizationShift;

  struct AdoptTag {};
  static constexpr AdoptTag kAdopt{};

  // Ends one activity of its monitor when it goes, unless dismissed.
  class ActivityGuard {
   public:
    // Begins an activity (nothing with a null monitor).  Inline, as its
    // end is: a connection opens and closes several per call.
    explicit ActivityGuard(UtilizationMonitor* monitor) : monitor_(monitor) {
      if (monitor_ != nullptr) monitor_->BeginActivity();
    }
    // Takes over an activity that an earlier, dismissed guard began.
    ActivityGuard(UtilizationMonitor* monitor, AdoptTag) : monitor_(monitor) {}
    ~ActivityGuard() {
      if (monitor_ != nullptr) monitor_->EndActivity();
    }
    ActivityGuard(const ActivityGuard&) = delete;
    ActivityGuard& operator=(const ActivityGuard&) = delete;

    // The activity keeps running; another guard (or code) ends it.
    void Dismiss() { monitor_ = nullptr; }

   private:
    UtilizationMonitor* monitor_;
  };

  UtilizationMonitor() = default;
  UtilizationMonitor(const UtilizationMonitor&) = delete;
  UtilizationMonitor& operator=(const UtilizationMonitor&) = delete;

  void BeginActivity();
  void EndActivity();

  // Closes the measuring interval: the busy share since the last refresh
  // (rounded to 1/1024) weighs four fifths of the new value.  A refresh at
  // the same steady time as the previous one is ignored with a warning; a
  // share outside 0..1024 (a clock that went backwards) is dropped.  The
  // first refresh measures from time 0 of the steady clock.
  void Refresh();

  // 0 to 1024.
  int64_t GetUtilization() const { return utilization_.load(std::memory_order_relaxed); }
  double GetUtilizationFraction() const {
    return static_cast<double>(GetUtilization()) / static_cast<double>(kFullyBusy);
  }

 private:
  std::atomic<int32_t> active_{0};
  std::atomic<int64_t> busy_ns_{0};
  // A busy span is open while busy_start_ns_ > busy_end_ns_.
  std::atomic<int64_t> busy_start_ns_{0};
  std::atomic<int64_t> busy_end_ns_{0};
  // Touched by Refresh only.
  int64_t last_busy_ns_ = 0;
  int64_t last_refresh_ns_ = 0;
  std::atomic<int64_t> utilization_{0};
};

}  // namespace velmora
