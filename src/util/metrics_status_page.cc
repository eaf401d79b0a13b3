/*
 * Serves an HTML table of the registered metrics. GetHtmlBody answers a reset or a disabled state
 * with plain text; otherwise it feeds the metrics one by one into a Renderer, which grows two HTML
 * strings side by side and joins them in Finish. RenderMetrics takes the same path for a given
 * list, without the registry. The release flag, fixed at construction, selects the style sheet and
 * decides whether rows with notes are repeated at the top.
 */
#include "util/metrics_status_page.h"

#include <algorithm>

#include "base/text.h"
#include "base/version.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_base.h"
#include "metrics/metric_registry.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

GaugeMetric coarse_clock_gauge("/time/coarse_clock",
                               "Time uses a coarse clock for ms and s time requests.");

// A row's inline style starts out empty, so the first click takes the else branch and writes
// 'table-row', which overrides a style sheet that hides tr.zero. The next click writes 'none'.
constexpr char kToggleEmptyRows[] =
    "<a href=\"#\" onclick=\""
    "var zero_rows = document.getElementsByClassName('zero');"
    "for (i = 0; i != zero_rows.length; i++) {"
    "  if (zero_rows[i].style.display === 'table-row') {"
    "    zero_rows[i].style.display = 'none';"
    "  } else {"
    "    zero_rows[i].style.display = 'table-row';"
    "  }"
    "}\" "
    ">Toggle empty metrics</a>";

// The result is ready-made HTML and must be appended after escaping, not before. Units without a
// case, such as nanoseconds, add nothing to the name.
const char* UnitSuffix(int32_t unit) {
  switch (unit) {
    case kMetricUnitMilliseconds:
      return "&nbsp;(ms)";
    case kMetricUnitMicroseconds:
      return "&nbsp;(&mu;s)";
    case kMetricUnitSeconds:
      return "&nbsp;(sec)";
    default:
      return "";
  }
}

}  // namespace

MetricsStatusPage* MetricsStatusPage::Get() {
  static MetricsStatusPage page;
  return &page;
}

MetricsStatusPage::MetricsStatusPage() : MetricsStatusPage(IsReleaseBuild()) {}

// The gauge is written here only, so it shows the clock mode at construction and does not follow
// later changes.
MetricsStatusPage::MetricsStatusPage(bool release_build)
    : StatusServerPage("/metrics", "Monitoring Metrics"), release_build_(release_build) {
  if (AreMetricsEnabled()) {
    coarse_clock_gauge.Set(GetClock()->UsesCoarseClocks() ? 1 : 0);
  }
}

std::string MetricsStatusPage::GetCss() const {
  if (release_build_) {
    return StatusServerPage::GetCss() +
           "td ul.notelist {display: none; fonst-size: smaller; list-style: none;}";
  }
  return StatusServerPage::GetCss() +
         "tr.Info:nth-child(1n) {background: rgb(150,255,150);}"
         "tr.Warning:nth-child(1n) {background: rgb(255,255,150);}"
         "tr.Error:nth-child(1n) {background: rgb(255,150,150);}"
         "tr.Emergency:nth-child(1n) {background: rgb(255,0,0);}"
         "td ul.notelist {display: inline; font-size: smaller; list-style: none;}"
         "tr.zero {display: none;}";
}

std::string MetricsStatusPage::GetHtmlBody(const std::string& sub_path) {
  // Tested before the enabled check, so a reset request gets its answer even while metrics are
  // disabled.
  if (sub_path == "/reset") {
    MetricRegistry::Get().ResetAll();
    return "Called reset on all registered metrics.";
  }
  if (!AreMetricsEnabled()) {
    return "Metrics are disabled.";
  }
  // Rendered inside the registry's walk, so that the metrics of connections
  // or pools that end meanwhile are never touched after their end.
  Renderer renderer(release_build_);
  MetricRegistry::Get().WalkMetrics([&renderer](Metric* metric) { renderer.Add(*metric); });
  return renderer.Finish();
}

std::string MetricsStatusPage::RenderMetrics(const std::vector<Metric*>& metrics) const {
  Renderer renderer(release_build_);
  for (const Metric* metric : metrics) {
    renderer.Add(*metric);
  }
  return renderer.Finish();
}

MetricsStatusPage::Renderer::Renderer(bool release_build)
    : release_build_(release_build),
      highlighted_("<h2>Highlighted Metrics</h2><table class=\"mainTable\">"),
      main_table_("<table class=\"mainTable\">\n") {}

void MetricsStatusPage::Renderer::Add(const Metric& metric) {
  // Evaluated once per metric; the resulting list is repeated in each row the metric yields.
  const std::vector<MetricNote> notes = metric.EvaluateNotes();
  std::string note_list;
  int worst_level = 0;
  if (!notes.empty()) {
    note_list = "<ul class=\"notelist\">";
    worst_level = notes.front().level;
    for (const MetricNote& note : notes) {
      note_list += "<li>" + LogLevelToString(note.level) + ": " + EscapeHtml(note.text) + "</li>";
      // Smaller levels are more severe: notes of level 4 (Warning) and 6 (Info) give 4, so the row
      // is classed Warning.
      worst_level = std::min(worst_level, note.level);
    }
    note_list += "</ul>";
  }
  const std::string description = EscapeHtml(metric.description());
  for (const MetricHtmlValue& value : metric.GetHtmlValues()) {
    std::string row_class;
    // Notes win over emptiness: a zero row with notes gets the level's class instead of "zero" and
    // so is not hidden with the empty rows.
    if (!notes.empty()) {
      row_class = LogLevelToString(worst_level);
    } else if (value.is_zero) {
      row_class = "zero";
    }
    std::string row = "<tr class=\"mainTable";
    if (!row_class.empty()) {
      row += " " + row_class;
    }
    // The value goes in unescaped because it is already HTML; the name and description must be
    // escaped here.
    row += "\"><td title=\"" + description + "\">" + EscapeHtml(value.name) +
           UnitSuffix(metric.unit()) + note_list + "</td><td>" + value.value + "</td></tr>\n";
    main_table_ += row;
    if (!release_build_ && !notes.empty()) {
      highlighted_ += row;
      any_highlighted_ = true;
    }
  }
}

// Call once, after the last Add, since it appends the closing tags to the members. The "All
// Metrics" heading sits in the highlighted part, so it disappears together with that table when no
// row was highlighted.
std::string MetricsStatusPage::Renderer::Finish() {
  highlighted_ += "</table><h2>All Metrics</h2>";
  main_table_ += "</table>";
  return kToggleEmptyRows + (any_highlighted_ ? highlighted_ : std::string()) + main_table_;
}

}  // namespace velmora
