/*
 * Checks the page's HTML and CSS against literal text, so a change of markup or style has to be
 * made here too. The rendering tests pass hand-made metrics to RenderMetrics, which keeps other
 * registered metrics out of the exact comparisons. The reset and clock tests go through the
 * process-wide registry instead and therefore look only for the parts that belong to them. Both
 * build styles are covered in one binary by passing the release flag to the constructor.
 */
#include "util/metrics_status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_base.h"
#include "metrics/metric_test_util.h"
#include "tests/support/metric_lookup.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testing::HasSubstr;
using testing_support::ScopedMetricsDisabled;
using testing::Not;
using testing::StartsWith;

// Spelled out again instead of shared with the page, so that an accidental edit of the script
// makes the comparisons fail.
constexpr char kToggle[] =
    "<a href=\"#\" onclick=\"var zero_rows = document.getElementsByClassName('zero');for (i = 0; "
    "i != zero_rows.length; i++) {  if (zero_rows[i].style.display === 'table-row') {    "
    "zero_rows[i].style.display = 'none';  } else {    zero_rows[i].style.display = "
    "'table-row';  }}\" >Toggle empty metrics</a>";

// A metric whose rows and notes the test sets.
class RowsMetric : public Metric {
 public:
  // Each row is given as emptiness flag, name and value HTML. Without the last argument the metric
  // has no notes, which is what lets the emptiness flag choose the row class.
  RowsMetric(const std::string& name, const std::string& description, int32_t unit,
             std::vector<MetricHtmlValue> rows, std::vector<MetricNote> notes = {})
      : Metric(name, description, kMetricValueTypeGauge, unit, {}),
        rows_(std::move(rows)),
        notes_(std::move(notes)) {}
  std::vector<MetricHtmlValue> GetHtmlValues() const override { return rows_; }
  std::vector<MetricNote> EvaluateNotes() const override { return notes_; }

 private:
  std::vector<MetricHtmlValue> rows_;
  std::vector<MetricNote> notes_;
};

// Compares whole bodies, so order, classes, units and headings are all pinned at once.
TEST(MetricsStatusPageTest, RowsCarryUnitNotesAndEmptiness) {
  RowsMetric ms("/t/ms", "In ms.", kMetricUnitMilliseconds, {{false, "/t/ms", "5"}});
  // Nanoseconds have no suffix on the page, and the true flag with no notes must give the class
  // "zero".
  RowsMetric ns("/t/ns", "In ns.", kMetricUnitNanoseconds, {{true, "/t/ns", ""}});
  RowsMetric us("/t/us", "In us.", kMetricUnitMicroseconds, {{false, "/t/us", "1"}});
  RowsMetric s("/t/s", "In s.", kMetricUnitSeconds, {{false, "/t/s", "2"}});
  // One metric with two rows: both must carry both notes and the class of the worse one, level 4.
  // The first row is also flagged as zero, which must not show in its class.
  RowsMetric noted("/t/noted", "Noted.", kMetricUnitNone,
                   {{true, "/t/noted_a", "0"}, {false, "/t/noted_b", "<table></table>"}},
                   {{4, "too high"}, {6, "fyi"}});
  // The order differs from that of the declarations and is not alphabetical, so the comparison
  // proves that rows keep the order of the list.
  const std::vector<Metric*> metrics = {&ms, &noted, &ns, &s, &us};

  // Kept apart from the main table because a development build must show exactly these rows twice.
  const std::string noted_rows =
      "<tr class=\"mainTable Warning\"><td title=\"Noted.\">/t/noted_a<ul "
      "class=\"notelist\"><li>Warning: too high</li><li>Info: fyi</li></ul></td><td>0</td></tr>\n"
      "<tr class=\"mainTable Warning\"><td title=\"Noted.\">/t/noted_b<ul "
      "class=\"notelist\"><li>Warning: too high</li><li>Info: fyi</li></ul></td><td><table></"
      "table></td></tr>\n";
  const std::string main_table =
      "<table class=\"mainTable\">\n"
      "<tr class=\"mainTable\"><td title=\"In ms.\">/t/ms&nbsp;(ms)</td><td>5</td></tr>\n" +
      noted_rows +
      "<tr class=\"mainTable zero\"><td title=\"In ns.\">/t/ns</td><td></td></tr>\n"
      "<tr class=\"mainTable\"><td title=\"In s.\">/t/s&nbsp;(sec)</td><td>2</td></tr>\n"
      "<tr class=\"mainTable\"><td title=\"In us.\">/t/us&nbsp;(&mu;s)</td><td>1</td></tr>\n"
      "</table>";

  // A development build lifts the noted rows into a table of their own.
  MetricsStatusPage development(/*release_build=*/false);
  EXPECT_EQ(development.RenderMetrics(metrics),
            std::string(kToggle) + "<h2>Highlighted Metrics</h2><table class=\"mainTable\">" +
                noted_rows + "</table><h2>All Metrics</h2>" + main_table);
  // A release build shows no highlighted table (and its style hides notes).
  MetricsStatusPage release(/*release_build=*/true);
  // The noted rows stay in the main table with their class and note list; only the repetition at
  // the top is gone.
  EXPECT_EQ(release.RenderMetrics(metrics), std::string(kToggle) + main_table);

  // Without notes there are no headings at all.
  const std::string plain = development.RenderMetrics({&ms, &ns});
  // Uses the development page on purpose: a release page would omit the headings even if notes
  // were present.
  EXPECT_THAT(plain, Not(HasSubstr("Highlighted Metrics")));
  EXPECT_THAT(plain, Not(HasSubstr("All Metrics")));
  // An empty list still yields the toggle and a well-formed table without rows.
  EXPECT_EQ(development.RenderMetrics({}),
            std::string(kToggle) + "<table class=\"mainTable\">\n</table>");
}

TEST(MetricsStatusPageTest, OutsideTextIsEscapedButValuesStayHtml) {
  // Puts markup into each of the four texts a row is built from. Description, name and note must
  // come out escaped, while the value's pre element must survive as it is.
  RowsMetric metric("/t/escaped", "Help <b>bold</b> & \"quoted\"", kMetricUnitNone,
                    {{false, "/t/escaped user=<script>", "<pre>kept</pre>"}},
                    {{3, "user=<img src=x> over limit"}});
  MetricsStatusPage page(/*release_build=*/true);
  const std::string body = page.RenderMetrics({&metric});
  // The description lands inside a quoted title attribute, so its quotes must become &quot; or
  // they would end the attribute early.
  EXPECT_THAT(body, HasSubstr("<td title=\"Help &lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot;\">"
                              "/t/escaped user=&lt;script&gt;<ul class=\"notelist\"><li>Error: "
                              "user=&lt;img src=x&gt; over limit</li></ul></td>"
                              "<td><pre>kept</pre></td>"));
  EXPECT_THAT(body, HasSubstr("<tr class=\"mainTable Error\">"));
}

TEST(MetricsStatusPageTest, StyleDependsOnTheBuild) {
  // The base style is taken from a plain status page, so only the text this page appends is pinned
  // here.
  const std::string base = StatusServerPage("/x", "X").GetCss();
  EXPECT_EQ(MetricsStatusPage(true).GetCss(),
            base + "td ul.notelist {display: none; fonst-size: smaller; list-style: none;}");
  EXPECT_EQ(MetricsStatusPage(false).GetCss(),
            base +
                "tr.Info:nth-child(1n) {background: rgb(150,255,150);}tr.Warning:nth-child(1n) "
                "{background: rgb(255,255,150);}tr.Error:nth-child(1n) {background: "
                "rgb(255,150,150);}tr.Emergency:nth-child(1n) {background: rgb(255,0,0);}td "
                "ul.notelist {display: inline; font-size: smaller; list-style: none;}tr.zero "
                "{display: none;}");
}

// Works on the shared page and the real registry. The counter is local to the test, so its value
// is known at each step: 4, then 0 after the reset, then 2.
TEST(MetricsStatusPageTest, ResetAndDisabledMetrics) {
  MetricsStatusPage* page = MetricsStatusPage::Get();
  EXPECT_EQ(page, MetricsStatusPage::Get());
  EXPECT_EQ(page->GetUri(), "/metrics");
  EXPECT_EQ(page->GetTitle(), "Monitoring Metrics");
  EXPECT_FALSE(page->IsHidden());
  // The "/json" sub-path is no special case for this page; it is served as HTML like the others.
  EXPECT_EQ(page->GetContentType("/json"), StatusServerPage::kHtml);

  CounterMetric counter("/t/reset_counter", "Counter <reset>.");
  counter.IncrementBy(4);
  // Any sub-path but "/reset" gives the table, "/json" included.
  for (const char* sub_path : {"", "/", "/json"}) {
    const std::string body = page->GetHtmlBody(sub_path);
    EXPECT_THAT(body, StartsWith(kToggle));
    // The expected text stops right after the 4, so it does not depend on what the counter's value
    // HTML adds behind it.
    EXPECT_THAT(body, HasSubstr("<td title=\"Counter &lt;reset&gt;.\">/t/reset_counter</td><td>4"));
  }
  EXPECT_EQ(page->GetHtmlBody("/reset"), "Called reset on all registered metrics.");
  EXPECT_EQ(counter.Value(), 0);

  // A value other than zero is needed so that the last check can tell a skipped reset from one
  // that was carried out.
  counter.IncrementBy(2);
  {
    ScopedMetricsDisabled disabled;
    EXPECT_EQ(page->GetHtmlBody(""), "Metrics are disabled.");
    // Reset is still answered; the counter's own reset decides (and does
    // nothing while disabled).
    EXPECT_EQ(page->GetHtmlBody("/reset"), "Called reset on all registered metrics.");
  }
  // Read after the scope has ended, with metrics enabled again: the 2 shows that the reset request
  // changed nothing.
  EXPECT_EQ(counter.Value(), 2);
}

TEST(MetricsStatusPageTest, ConstructionRecordsTheCoarseClock) {
  // The page is built only for its side effect on the gauge, which is then looked up by name.
  MetricsStatusPage page(false);
  GaugeMetric* gauge = MetricByName<GaugeMetric>("/time/coarse_clock");
  // Fatal on purpose, since the next line dereferences the pointer.
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->Value(), GetClock()->UsesCoarseClocks() ? 1 : 0);
}

}  // namespace
}  // namespace velmora
