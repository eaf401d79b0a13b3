#pragma once

// The "/timer" status page: the timers of the default timer executor with
// the time to their next run.  One process-wide object, created on first
// use (every timer wheel creates it).

#include <string>

namespace velmora {

class TimerStatusPage {
 public:
  TimerStatusPage();
  ~TimerStatusPage();
  TimerStatusPage(const TimerStatusPage&) = delete;
  TimerStatusPage& operator=(const TimerStatusPage&) = delete;

  std::string GetHtmlBody(const std::string& sub_path);
  // Reached by its path only; left out of the default menu.
  bool IsHidden() { return true; }
};

TimerStatusPage* GetTimerStatusPage();

}  // namespace velmora
