/*
 * Builds the connections page from a set of registered monitors, as an HTML table or a JSON array.
 * Monitors add and remove themselves, and one mutex guards the set for the whole of a page build,
 * so a pointer taken from it stays valid while it is used. The HTML build first asks the monitors
 * for TCP statistics and then merges their rows by host and port. The JSON build takes the state
 * as it stands and keeps the monitors apart.
 */
#include "net/endpoint_monitor_status_page.h"

#include "base/json.h"
#include <sstream>

#include "base/text.h"
#include "net/endpoint_monitor.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// The header cells of every host's group; the RTT header spans two columns,
// so the table has 25.
constexpr const char* kConnectionsHeaderCells[] = {
    "<th>IP</th>",
    "<th>Port</th>",
    "<th>Alive</th>",
    "<th>Service Start Time</th>",
    "<th># Requests in flight</th>",
    "<th># Conns</th>",
    "<th>Local Address</th>",
    "<th>Target</th>",
    "<th title=\"Number of TCP RTO timeouts\">Retrans</th>",
    "<th title=\"Number of TCP outgoing retransmits\">Retrans Out</th>",
    "<th title=\"Number of total TCP retransmits\">Total Retrans</th>",
    "<th title=\"Number of TCP reorderings\">Reorders</th>",
    "<th title=\"TCP Retransmission Timeout\">RTO</th>",
    "<th width=\"120px\" colspan=\"2\" title=\"TCP Round Trip Time\">RTT</th>",
    "<th width=\"90px\" title=\"TCP delivery rate for the last tranmission. '(NL)' means the rate "
    "was limited by the network or connection, not the application. (Linux >= 4.9.0)\">Delivery "
    "Rate</th>",
    "<th title=\"TCP time spent to send (Linux >= 4.10.0)\">Sendtime</th>",
    "<th width=\"90px\" title=\"Successfully received bytes (Linux >= 4.2.0)\">Received</th>",
    "<th width=\"90px\" title=\"Bytes that were acked (Linux >= 4.2.0)\">Transmitted</th>",
    "<th title=\"TCP receive window time limit (Linux >= 4.10.0)\">Receive window limit</th>",
    "<th title=\"TCP send buffer time limit (Linux >= 4.10.0)\">Send buffer limit</th>",
    "<th title=\"Connection Security Mode:&#013;Plaintext: Plain TCP Socket; "
    "&#013;Authenticate: TLS to authenticate, then drop to plaintext (2.x); &#013;Negotiate: TLS "
    "Cipher Suite decides encryption/plaintext\">Mode</th>",
    "<th title=\"Connection Encrypted?\">Enc?</th>",
    "<th title=\"TLS Negotiated Cipher\">Cipher</th>",
    "<th title=\"TLS Peer Certificate\">Peer Cert</th>",
};

}  // namespace

// Built on the first call, which the language runs once even when several threads arrive together;
// a monitor's constructor may be that call.
EndpointMonitorStatusPage& EndpointMonitorStatusPage::GetInstance() {
  static EndpointMonitorStatusPage page;
  return page;
}

EndpointMonitorStatusPage::EndpointMonitorStatusPage()
    : StatusServerPage("/connections", "Connections") {}

void EndpointMonitorStatusPage::AddMonitor(EndpointMonitor* monitor) {
  MutexLock lock(&mutex_);
  monitors_.insert(monitor);
}

// Blocks while a page is being built, so once it returns no build uses the pointer and the monitor
// may be destroyed.
void EndpointMonitorStatusPage::RemoveMonitor(EndpointMonitor* monitor) {
  MutexLock lock(&mutex_);
  monitors_.erase(monitor);
}

// Endpoint and connection rows carry the class on the row itself, while header rows have none and
// are reached through the table's class.
std::string EndpointMonitorStatusPage::GetCss() const {
  return StatusServerPage::GetCss() +
         "tr.mainTable td {  text-align:right;  font-size: smaller;}"
         "table.mainTable th {  font-size: smaller;}";
}

StatusServerPage::ContentType EndpointMonitorStatusPage::GetContentType(
    const std::string& sub_path) {
  return sub_path == "/json" ? kJson : kHtml;
}

std::string EndpointMonitorStatusPage::GetHtmlBody(const std::string& /*sub_path*/) {
  MutexLock lock(&mutex_);
  // All requests are finished before the first row is made. A monitor asked again within 10 s
  // returns at once, and its rows then show the earlier statistics.
  for (EndpointMonitor* monitor : monitors_) {
    monitor->RefreshTcpStatistics();
  }
  EndpointHtmlRows rows;
  for (EndpointMonitor* monitor : monitors_) {
    monitor->GenerateHtml(&rows);
  }
  std::ostringstream body;
  body << "<table class=\"mainTable\">";
  for (const auto& [host, ports] : rows) {
    body << "<tr>";
    for (const char* cell : kConnectionsHeaderCells) {
      body << cell;
    }
    body << "</tr>";
    // One host cell and 24 blank columns fill the 25 of the header, so a column added there
    // changes this span. The host is escaped here; the rows below go in as the finished HTML the
    // endpoints made.
    body << "<tr><th>" << EscapeHtml(host) << "</th>"
         << "<th colspan=\"24\" style=\"background: white\"></th></tr>";
    for (const auto& [port, port_rows] : ports) {
      for (const std::string& row : port_rows) {
        body << row;
      }
    }
  }
  body << "</table>";
  return body.str();
}

std::string EndpointMonitorStatusPage::GetJson(const std::string& /*sub_path*/) {
  MutexLock lock(&mutex_);
  try {
    // An explicit array, so that without monitors the result is [] and not null. A monitor without
    // endpoints adds null, the value its element starts with.
    nlohmann::json result = nlohmann::json::array();
    for (EndpointMonitor* monitor : monitors_) {
      nlohmann::json element;
      monitor->GenerateJson(&element);
      result.push_back(std::move(element));
    }
    // Texts a peer or the kernel chose may hold bytes that are no UTF-8.
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& error) {
    LOG(ERROR) << "Failed to generate json connections status page: " << error.what();
    // Empty text stands for failure; a partly built array is not returned.
    return "";
  }
}

}  // namespace velmora::rpc
