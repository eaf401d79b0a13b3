#pragma once

// The "/timer" status page ("Timers"): the timers of the default timer executor with
// the time to their next run.  One process-wide object, created on first
// use (every timer wheel creates it).

#include <string>

#include "util/status_server_page.h"

namespace velmora {

class TimerStatusPage : public StatusServerPage {
 public:
  TimerStatusPage();
  ~TimerStatusPage() override;
  TimerStatusPage(const TimerStatusPage&) = delete;
  TimerStatusPage& operator=(const TimerStatusPage&) = delete;

  std::string GetHtmlBody(const std::string& sub_path) override;
  // Reached by its path only; left out of the default menu.
  bool IsHidden() const override { return true; }
};

TimerStatusPage* GetTimerStatusPage();

}  // namespace velmora
