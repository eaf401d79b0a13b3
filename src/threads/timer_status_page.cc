/*
 * Renders the default timer executor's reported timers as an HTML table, turning each absolute due
 * time into a remaining delay.
 */
#include "threads/timer_status_page.h"

#include <sstream>

#include "base/text.h"
#include "threads/timer.h"
#include "time/clock.h"

namespace velmora {

TimerStatusPage::TimerStatusPage() : StatusServerPage("/timer", "Timers") {}
TimerStatusPage::~TimerStatusPage() = default;

std::string TimerStatusPage::GetHtmlBody(const std::string& sub_path) {
  // Due times are steady coarse milliseconds too, so the difference is a delay: due at 90000 with
  // now at 30000 gives 60000 ms.
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  std::ostringstream out;
  out << "<h2>Registered Timers</h2>"
      << "<table class=\"mainTable\">\n"
      << "<tr><td style='font-weight: bold'>Timer</td>"
      << "<td style='font-weight: bold'>next execution in</td></tr>\n";
  // With no default executor installed, this call creates and starts the built-in one. A due time
  // of 0 marks a timer without a pending run, since Run clears it before the callback.
  for (const auto& [name, next_ms] : GetDefaultTimer()->GetRegisteredTimers()) {
    out << "<tr class=\"mainTable\"><td>" << name << "</td><td>"
        << (next_ms == 0 ? std::string("currently running or aborted")
                         : FormatDurationMs(next_ms - now_ms))
        << "</td></tr>\n";
  }
  out << "</table>"
      << "<p>Please note, that timers are not strictly sorted due to the way they are stored "
         "internally.</p>";
  return out.str();
}

TimerStatusPage* GetTimerStatusPage() {
  static TimerStatusPage page;
  return &page;
}

}  // namespace velmora
