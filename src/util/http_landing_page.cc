/*
 * Builds the front page from one snapshot of the wanted metrics, turned into labelled rows and set
 * beside the menu that the status server generates. The rows carry finished HTML: values are
 * escaped while the rows are collected, and the page body inserts them as they stand. The JSON
 * form reads no metrics and wraps the server's list of page paths.
 */
#include "util/http_landing_page.h"

#include <cmath>
#include <cstdlib>
#include "base/json.h"
#include <optional>
#include <set>

#include "base/process.h"
#include "base/text.h"
#include "metrics/metric_base.h"
#include "metrics/metric_registry.h"
#include "util/status_server.h"

namespace velmora {
namespace {

// These must match the registered metric names exactly; a metric that is not found under its name
// reads "unknown".
const char* const kMountPoint = "/client/mount_point";
const char* const kMountedVolumes = "/client/mounted_volume_uuid";
const char* const kGlobalNow = "/metrics/global_now_millis";
const char* const kVersion = "/client/version";
const char* const kStartTime = "/metrics/global_starttime_millis";
const char* const kHostname = "/client/hostname";
const char* const kKernelVersion = "/client/kernel_version";
const char* const kStatusUrl = "/client/status_url";

// The text values of the metrics the fact table shows, read while the
// registry keeps them alive.
std::map<std::string, std::vector<std::string>> ReadFactMetrics() {
  static const std::set<std::string> kNames = {kMountPoint,    kMountedVolumes, kGlobalNow,
                                               kVersion,       kStartTime,      kHostname,
                                               kKernelVersion, kStatusUrl};
  std::map<std::string, std::vector<std::string>> values;
  MetricRegistry::Get().WalkMetrics([&values](Metric* metric) {
    if (kNames.count(metric->name()) == 0) return;
    // The entry is created before any value is added, so a registered metric without values gives
    // an empty text, not "unknown". Metrics sharing a name add their values to the same list.
    std::vector<std::string>& texts = values[metric->name()];
    for (const MetricTextValue& value : metric->GetTextValues()) texts.push_back(value.value);
  });
  return values;
}

// The metric text without its final blank.
std::string ValueOf(const std::string& text) {
  // Undoes the blank that GetMetricValueText puts after the last value: "node1 " becomes "node1",
  // while "unknown" has none and stays as it is.
  return EndsWith(text, " ") ? text.substr(0, text.size() - 1) : text;
}

// "<local time> (<ns>)" of a text that begins with a number of milliseconds.
std::optional<std::string> Timestamp(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double ms = std::strtod(begin, &end);
  // No digits were consumed, as for "unknown" or an empty text. Text after the number is accepted,
  // so the trailing blank does no harm.
  if (end == begin || !std::isfinite(ms)) return std::nullopt;
  // Times far outside the representable range would overflow the
  // nanoseconds; they are no time stamps.
  if (std::fabs(ms) > 9.2e12) return std::nullopt;
  // The cast drops the fraction: 1700000000123.75 becomes 1700000000123. The limit above, 9.2e12
  // ms, is 9.2e18 ns, just under the 64-bit maximum of about 9.22e18.
  return FormatTimestampMs(static_cast<int64_t>(ms));
}

}  // namespace

HttpLandingPage::HttpLandingPage(StatusServer* status_server, const std::string& path,
                                 const std::string& client_uuid, bool show_internal)
    : StatusServerPage(path, "Client Status"),
      status_server_(status_server),
      client_uuid_(client_uuid),
      show_internal_(show_internal) {}

HttpLandingPage::~HttpLandingPage() = default;

StatusServerPage::ContentType HttpLandingPage::GetContentType(const std::string& sub_path) {
  // An exact match: "/json/" or "/foo" gets the HTML page.
  return sub_path == "/json" ? kJson : kHtml;
}

std::string HttpLandingPage::GetMetricValueText(
    const std::map<std::string, std::vector<std::string>>& metric_values, const std::string& name) {
  const auto found = metric_values.find(name);
  // Missing and empty are told apart here: a metric that is present with no values yields "", and
  // values "a" and "b" yield "a b ".
  if (found == metric_values.end()) return "unknown";
  std::string text;
  for (const std::string& value : found->second) text += value + " ";
  return text;
}

// Rows appear on the page in the order they are added here. Mount point, UUID, status URL and the
// two times can be left out; the other rows are present even when their value is empty or
// "unknown".
std::vector<std::pair<std::string, std::string>> HttpLandingPage::CollectClientInfo() {
  const std::map<std::string, std::vector<std::string>> metrics = ReadFactMetrics();
  const auto text = [&metrics](const char* name) { return GetMetricValueText(metrics, name); };
  std::vector<std::pair<std::string, std::string>> rows;

  // Mount points and volume names come from users: escaped.
  const std::string mount_point = ValueOf(text(kMountPoint));
  if (!mount_point.empty()) rows.emplace_back("Mount point", EscapeHtml(mount_point));
  if (!client_uuid_.empty()) rows.emplace_back("Client UUID", EscapeHtml(client_uuid_));

  std::string volumes;
  // Empty pieces are kept, so the blank after the last value leaves one more piece: "u1 u2 " gives
  // "u1<br />u2<br />". An empty metric value gives an empty cell, since no break is added while
  // the text is still empty.
  for (const std::string& piece : SplitString(text(kMountedVolumes), " ", false)) {
    if (!volumes.empty()) volumes += "<br />";
    volumes += EscapeHtml(piece);
  }
  rows.emplace_back("Open volumes", volumes);

  if (const std::optional<std::string> now = Timestamp(text(kGlobalNow))) {
    rows.emplace_back("Velmora: Global time", *now);
  }
  rows.emplace_back("Velmora: Release", EscapeHtml(ValueOf(text(kVersion))));
  const std::string start_time = text(kStartTime);
  // Zero has to be caught as text before parsing, because it is a valid number and would be shown
  // as the start of 1970.
  if (ValueOf(start_time) != "0") {
    if (const std::optional<std::string> start = Timestamp(start_time)) {
      rows.emplace_back("Velmora: Start time", *start);
    }
  }
  rows.emplace_back("Hostname", EscapeHtml(ValueOf(text(kHostname))));
  rows.emplace_back("PID", std::to_string(GetPid()));
  rows.emplace_back("Kernel version", EscapeHtml(ValueOf(text(kKernelVersion))));
  const std::string status_url = ValueOf(text(kStatusUrl));
  if (!status_url.empty()) rows.emplace_back("Status page URL", EscapeHtml(status_url));
  return rows;
}

std::string HttpLandingPage::GetHtmlBody(const std::string& sub_path) {
  std::string html = "<table><tr><td valign='top'>";
  html += status_server_->GenerateMenuHtml(show_internal_);
  html += "</td><td style=\"vertical-align:top;\"><table class=\"mainTable\">";
  for (const auto& [label, value] : CollectClientInfo()) {
    // Nothing is escaped here: escaping again would show the volume list's line breaks as text.
    html += "<tr class=\"mainTable\"><td>" + label + "</td><td>" + value + "</td></tr>";
  }
  return html + "</table></td></tr></table>";
}

std::string HttpLandingPage::GetJson(const std::string& sub_path) {
  nlohmann::json answer = nlohmann::json::object();
  // The same switch governs the menu and this list, so the page without internal links does not
  // give internal paths away in JSON either.
  answer["status_page_paths"] = status_server_->GenerateMenuJson(show_internal_, true);
  // Page paths may hold any bytes; invalid UTF-8 is replaced, not thrown on.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora
