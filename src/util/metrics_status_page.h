#pragma once

// "/metrics" ("Monitoring Metrics"): every registered metric as a row of an
// HTML table, with its help text as a tooltip, its unit, its notes and its
// value.  Empty rows are hidden behind a toggle; in development builds rows
// of metrics with notes are coloured by the worst note and repeated in a
// "Highlighted Metrics" table at the top.  The sub-path "/reset" resets every
// metric; every other sub-path gives the same page.
//
// Names, descriptions and note texts are HTML-escaped (names and notes carry
// qualifier values such as user or volume names); the value column is HTML
// that each metric kind builds and escapes itself.
//
// Thread safety: the page holds no state; requests run on several HTTP
// worker threads at once.

#include <string>
#include <vector>

#include "util/status_server_page.h"

namespace velmora {

class Metric;

class MetricsStatusPage : public StatusServerPage {
 public:
  // The process-wide page, created on first use.
  static MetricsStatusPage* Get();

  // Sets "/time/coarse_clock" (unless metrics are disabled).
  MetricsStatusPage();
  // The same page with the style and highlighting of a release or a
  // development build, whatever this build is.
  explicit MetricsStatusPage(bool release_build);

  std::string GetCss() const override;
  std::string GetHtmlBody(const std::string& sub_path) override;

  // The body for these metrics, in the given order.
  std::string RenderMetrics(const std::vector<Metric*>& metrics) const;

 private:
  // Builds the tables one metric at a time.
  class Renderer {
   public:
    explicit Renderer(bool release_build);
    void Add(const Metric& metric);
    std::string Finish();

   private:
    const bool release_build_;
    std::string highlighted_;
    std::string main_table_;
    bool any_highlighted_ = false;
  };

  const bool release_build_;
};

}  // namespace velmora
