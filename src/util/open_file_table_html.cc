// The HTML form of the open-file table: "/oft".  Names, keys, paths,
// addresses and other texts that users, applications and peers choose are
// HTML-escaped; the markup is the page's own.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_table_renderers.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {

namespace {

// This is a plain char array, and adding a string literal to it does not compile. The uses below
// therefore wrap it in std::string or add it to one.
constexpr char kOftBoldCell[] = "<td style='font-weight: bold'>";

// The first cell's key text of each hierarchy table.
std::string OftKeyText(const std::string& key) { return key; }
// A user's key, volume and user id, gives for example "{V, 1000}". The text is not escaped here;
// RenderLevel does that for all key forms.
std::string OftKeyText(const std::pair<std::string, int32_t>& key) {
  return "{" + key.first + ", " + std::to_string(key.second) + "}";
}
// A process's key adds the process id: "{V, 1000, 4242}".
std::string OftKeyText(const std::tuple<std::string, int32_t, int32_t>& key) {
  return "{" + std::get<0>(key) + ", " + std::to_string(std::get<1>(key)) + ", " +
         std::to_string(std::get<2>(key)) + "}";
}

// Two decimals, so 1536 bytes show as "1.50 KiB".
std::string OftSizeText(int64_t bytes) { return FormatByteSizeSigned(bytes, 2); }

// What the pass and the rows share of one rendering.
struct OftRenderContext {
  std::string rows;
  // Counts the rows written, not the entries visited, since closed files are skipped.
  int32_t row_count = 0;
  // Both clocks are read once per page, so all rows are measured against the same moment. Expiry
  // times are compared with the wall clock and the age of the last update with the steady clock;
  // the two must not be mixed.
  int64_t wall_now_ms = 0;
  int64_t steady_now_ms = 0;
};

// "0: [3, 5, 7]<br>1: [9]<br>", with the erasure-coding lines of each
// segment when the file has erasure-coding state.
std::string OftLayoutLines(const OpenFileInfo& record) REQUIRES(record.mutex()) {
  std::string text;
  const pbrpc::FileLayout& layout = record.layout();
  for (int i = 0; i < layout.segment_size(); ++i) {
    text += std::to_string(i) + ": ";
    for (const pbrpc::ReplicaSet& stripe : layout.segment(i).stripe()) {
      text += "[";
      for (int d = 0; d < stripe.device_id_size(); ++d) {
        if (d > 0) text += ", ";
        text += std::to_string(stripe.device_id(d));
      }
      text += "]";
    }
    text += "<br>";
    // Without erasure coding the segment is complete after its device list, and the loop goes on
    // with the next one.
    if (!record.HasEcState()) continue;
    // The two headings stand under segment 0 only. Later segments repeat the state and lease lines
    // in the same order without them.
    if (i == 0) text += "EC State<br>";
    text += "&nbsp;&nbsp;&nbsp;" + EscapeHtml(record.GetEcStateInfo(i)) + "<br>";
    if (i == 0) text += "EC Lease<br>";
    const std::string lease = record.GetEcLeaseInfo(i);
    // An empty lease text is replaced by a fixed one, whereas an empty state text above leaves a
    // bare indented line.
    text += "&nbsp;&nbsp;&nbsp;" + (lease.empty() ? "No lease information" : EscapeHtml(lease)) +
            "<br>";
  }
  return text;
}

// Appends one row, or nothing for a closed file. The record's mutex is held for the whole row
// because OftLayoutLines requires it and the cells should describe one state of the record.
void OftRenderFileRow(const std::shared_ptr<OpenFileInfo>* entry, OftRenderContext* context) {
  CHECK(entry != nullptr) << "value != nullptr";
  CHECK(entry->get() != nullptr) << "value->get() != nullptr";
  const OpenFileInfo& record = **entry;
  MutexLock lock(&record.mutex());
  // Closed, waiting for the analysis pass to remove it.
  if (record.GetOpenFiles() <= 0) return;
  ++context->row_count;

  // A location expiry of 1 or more takes precedence; 0 or less means that none is set and the
  // capability's expiry counts.
  const int64_t expires_ms = record.location_expires_ms() >= 1 ? record.location_expires_ms()
                                                                : record.capability_expires_ms();
  // The expiry is the metadata service's number: one that lies centuries
  // ahead shows as the longest duration nanoseconds hold.
  constexpr int64_t kLongestExpirySeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The seconds are capped before they are turned into nanoseconds, because the product could
  // otherwise overflow. The cap is 9223372036 s, shown as "106751d 23h 47m 16s". An expiry equal
  // to the current time is not yet expired.
  const std::string expiry =
      expires_ms < context->wall_now_ms
          ? "EXPIRED"
          : FormatDurationNs(std::min((expires_ms - context->wall_now_ms) / 1000, kLongestExpirySeconds) *
                             1'000'000'000);
  // Dividing first drops the part below a second, so 2500 ms show as "2s ago".
  const std::string age =
      FormatDurationNs((context->steady_now_ms - record.capability_updated_ms()) / 1000 *
                       1'000'000'000) +
      " ago";

  std::string& out = context->rows;
  out += "<tr class=\"mainTable\">";

  // File ID.
  out += "<td><p style='font-size: 1.2em'>" + EscapeHtml(record.file_key()) + "</p>";
  std::string cluster;
  for (const std::string& address : record.cluster()) {
    if (!cluster.empty()) cluster += ",";
    cluster += address;
  }
  out += "<br>Cluster: " + EscapeHtml(cluster);
  out += "<br>Filename: " + EscapeHtml(record.GetName());
  out += "<br>Opened at: " + FormatTimestampMs(record.opened_at_ms());
  // The local pointer keeps the directory node alive while its name is read. A record without a
  // parent gets an empty path.
  const std::shared_ptr<HierarchicalCounter> directory = record.GetParent();
  out += "<br>Relative path: " + (directory == nullptr ? "" : EscapeHtml(directory->GetName()));
  if (!record.external_location().empty()) {
    out += "<br>External location: " + EscapeHtml(record.external_location());
  }
  out += "<br>Layout: <br>" + OftLayoutLines(record);
  // The lock text brings its own line breaks and has the owner escaped already. Escaping it again
  // would show the tags as text.
  out += "<br>Locks: " + FormatLocks(record);
  out += "<br>Encryption: " + FormatEncryption(record);
  if (!record.underlay_file_id().empty()) {
    out += "<br>Underlay file ID: " + EscapeHtml(record.underlay_file_id());
  }
  out += "</td>";

  // Application mode.
  out += "<td>" + record.access_mode();
  // The flags are separate bits and can both be set, which gives "R/W, O_DIRECT, O_SYNC".
  if ((record.io_flags() & pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT) != 0) out += ", O_DIRECT";
  if ((record.io_flags() & pbrpc::SYSTEM_V_FCNTL_H_O_SYNC) != 0) out += ", O_SYNC";
  out += "</td>";

  // Effective IO settings: the page's own markup.
  out += "<td>" + record.io_policy_text() + "</td>";

  // IO.
  out += "<td>" + OftSizeText(record.GetTotal(kActivityIoBytes)) + " (" +
         OftSizeText(record.GetRate(kActivityIoBytes)) + "/s, " +
         std::to_string(record.GetRate(kActivityIoOperations)) + " IOPS)<br>";
  out += std::to_string(record.GetInFlight()) + " IO operations in flight (max: " +
         std::to_string(record.GetMaxInFlight()) + ")<br>";
  // A close that raced with this row.
  if (record.GetOpenFiles() <= 0) out += "(closed)";
  out += "</td>";

  // Access capability.
  out += "<td>expires in " + expiry + ", last update " + age;
  if (!record.last_update_error().empty()) {
    out += "<br>Last update error: " + EscapeHtml(record.last_update_error());
  }
  out += "</td>";

  // Workload pattern.
  if (record.HasPatternDetector()) {
    // A record whose detector has been destroyed still comes here, and the cell then says so
    // instead of falling back to the pattern list.
    out += "<td>" + RenderIoStreams(record) + "</td>";
  } else {
    out += "<td>Access pattern: " + FormatAccessPatterns(record) +
           "<br>Access pattern changes: " + std::to_string(record.GetPatternChanges()) + "</td>";
  }
  out += "</tr>\n";
}

}  // namespace

// Builds one hierarchy table; the key type selects the OftKeyText overload. The rows are collected
// first because the head shows their number, and an empty map gives an empty text instead of a
// head without rows. `title` goes in unescaped, so it has to be the page's own text.
template <typename K>
std::string OpenFileTableStatusPage::RenderLevel(const std::string& title,
                                                 const Map<K, NodePointer>& map) const {
  std::string rows;
  int32_t row_count = 0;
  map.Iterate([&rows, &row_count](const NodePointer* entry, const K& key) {
    CHECK(entry != nullptr) << "value != nullptr";
    CHECK(entry->get() != nullptr) << "value->get() != nullptr";
    const HierarchicalCounter& node = **entry;
    ++row_count;
    const std::string key_text = OftKeyText(key);
    const std::string name = node.GetName();
    rows += "<tr class=\"mainTable\"><td>" + EscapeHtml(key_text);
    // Volumes and directories are keyed by their name, which would otherwise appear twice. A user
    // shows as "{V, 1000} (alice)". The raw texts are compared, before escaping.
    if (name != key_text) rows += " (" + EscapeHtml(name) + ")";
    rows += "</td>";
    rows += "<td>" + OftSizeText(node.GetTotal(kActivityIoBytes)) + "</td>";
    rows += "<td>" + OftSizeText(node.GetRate(kActivityIoBytes)) + "</td>";
    rows += "<td>" + std::to_string(node.GetRate(kActivityIoOperations)) + "</td>";
    // The kinds from kActivityFileOpens on have to follow the order of the column heads below:
    // open, create, delete, stat, readdir. A new or moved kind would shift the cells against their
    // heads.
    for (int k = kActivityFileOpens; k < kActivityKinds; ++k) {
      rows += "<td>" + std::to_string(node.GetRate(k)) + "</td>";
    }
    rows += "<td>" + std::to_string(node.GetOpenFiles()) + "</td></tr>\n";
  });
  if (row_count == 0) return "";
  rows += "</table>";
  std::string head = "<table class=\"mainTable\"><tr>";
  head += kOftBoldCell + title + " (" + std::to_string(row_count) + ")</td>";
  for (const char* column : {"Total", "Throughput", "IOPS", "File open/s", "File create/s",
                             "File delete/s", "stat/s", "readdir/s", "Open files"}) {
    head += std::string(kOftBoldCell) + column + "</td>";
  }
  head += "</tr>\n";
  return head + rows;
}

// Holds the analysis lock for the whole page and takes each record's mutex inside it. Code that
// needs both has to use the same order, or the two could wait for each other.
std::string OpenFileTableStatusPage::GetHtmlBody(const std::string& /*sub_path*/) {
  // Never a pass half done.
  MutexLock lock(&analysis_mutex_);
  OftRenderContext context;
  context.wall_now_ms = GetClock()->GetSystemCoarseTimeMs();
  context.steady_now_ms = GetClock()->GetSteadyCoarseTimeMs();

  std::string body;
  // The hierarchy tables only while this table runs its analysis.
  if (instance_.load() == this) {
    // RenderLevel returns an empty text for an empty map, so the heading then stands alone.
    body += "<h2>Volumes</h2>\n" + RenderLevel("Volume", volumes_) + "<p>\n";
    body += "<h2>Users</h2>\n" + RenderLevel("User", users_) + "<p>\n";
    body += "<h2>Processes</h2>\n" + RenderLevel("Process", processes_) + "<p>\n";
    body += "<h2>Directories</h2>\n" + RenderLevel("Name/inode", directories_) + "<p>\n";
  }

  context.rows = "<table class=\"mainTable\"><tr>";
  context.rows += std::string(kOftBoldCell) + "File ID</td>";
  context.rows += std::string(kOftBoldCell) + "Application Mode</td>";
  context.rows += std::string(kOftBoldCell) + "Effective IO settings</td>";
  context.rows += std::string(kOftBoldCell) + "IO</td>";
  context.rows += std::string(kOftBoldCell) + "Access Capability</td>";
  context.rows +=
      "<td style='font-weight: bold' title=\"fh=FileHandle s#=stream\">Workload Pattern</td>";
  context.rows += "</tr>\n";
  open_files_.Iterate([&context](const std::shared_ptr<OpenFileInfo>* entry, const std::string&) {
    OftRenderFileRow(entry, &context);
  });
  context.rows += "</table>";

  // The count is final only after the iteration, which is why the table grows in its own string
  // and is appended after this line.
  body += "<h2>Files</h2>\n<b>Open files</b>: " + std::to_string(context.row_count);
  body += context.rows;
  return body;
}

}  // namespace velmora
