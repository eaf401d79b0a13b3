/*
 * Builds the HTML and plain text shown for one open-file record. The first three public functions
 * format fields stored in the record; RenderIoStreams instead asks the record's detector for a
 * JSON status and walks it by direction, file handle and stream. The table has four columns
 * (handle, stream, label, value), and its rows are opened in one function and closed in another:
 * RenderIoStreams writes the handle and stream cells, then OftRenderStream adds label and value
 * through DetailRowWriter, which closes each row.
 */
#include "util/open_file_table_renderers.h"

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"

#include "base/access_pattern.h"
#include "base/text.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "time/clock.h"

namespace velmora {

namespace {

std::string OftSize(int64_t bytes) { return FormatByteSizeSigned(bytes, 2); }

// A member of the detector's status read defensively: the page must not
// fail on a status of another shape.
int64_t OftJsonInt(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return 0;
  const auto found = object.find(name);
  // The type test comes before the conversion because get throws on a mismatched type. A missing
  // or non-numeric member reads as 0, and a fraction is cut to its integer part.
  return found != object.end() && found->is_number() ? found->get<int64_t>() : 0;
}
std::string OftJsonText(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return "";
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}
// Tests presence only, not type: a member that is present but null still gets its row, with the
// value read as 0 or empty text.
bool OftJsonHas(const nlohmann::json& object, const char* name) {
  return object.is_object() && object.contains(name);
}

// The rows of one stream: the first continues the table row that holds the
// handle and stream cells, every further one starts a row of its own under
// an empty cell as wide as those two.
class DetailRowWriter {
 public:
  explicit DetailRowWriter(std::string* out) : out_(out) {}
  // Both strings go into the markup unchanged, so a caller must escape any text it did not make
  // itself.
  void Row(const std::string& label, const std::string& value) {
    if (first_) {
      first_ = false;
    } else {
      *out_ += "<tr><td colspan=\"2\"></td>";
    }
    *out_ += "<td>" + label + ":</td><td>" + value + "</td></tr>";
  }

 private:
  std::string* const out_;
  bool first_ = true;
};

// Expects an open table row with its handle and stream cells already written. The three
// unconditional rows below guarantee that this row gets closed, even for a stream that is not an
// object.
void OftRenderStream(const nlohmann::json& stream, int64_t now_ns, std::string* out) {
  DetailRowWriter rows(out);
  // The timestamp is in milliseconds and the clock in nanoseconds, hence the factor: 5000 ms
  // becomes 5,000,000,000 ns, and at a clock value of 8,000,000,000 ns the age is 3 seconds.
  rows.Row("Last Activity",
           FormatDurationShort(now_ns - OftJsonInt(stream, "last_access_timestamp_ms") * 1'000'000,
                               false, 0) +
               " ago");
  rows.Row("Pattern", EscapeHtml(OftJsonText(stream, "access_pattern")));
  rows.Row("Tracked Range", OftSize(OftJsonInt(stream, "start_offset")) + " - " +
                                OftSize(OftJsonInt(stream, "current_offset")) + " (" +
                                OftSize(OftJsonInt(stream, "tracked_bytes")) + ")");
  if (!stream.is_object()) return;
  const auto analysis = stream.find("analysis");
  if (analysis != stream.end() && analysis->is_object()) {
    const auto percent = analysis->find("access_percent");
    if (percent != analysis->end()) {
      // Only the first element is shown. An empty array or another type gives a null value, which
      // the readers below turn into zeros.
      const nlohmann::json first =
          percent->is_array() && !percent->empty() ? percent->front() : nlohmann::json();
      rows.Row("Access Percent", std::to_string(OftJsonInt(first, "percent")) +
                                     "% calculated at " + OftSize(OftJsonInt(first, "range_start")) +
                                     " size " + OftSize(OftJsonInt(first, "range_bytes")));
    }
    const auto rule = analysis->find("matched_rule");
    if (rule != analysis->end()) rows.Row("Pattern Rule", EscapeHtml(OftJsonText(*rule, "name")));
  }
  // From here on each measurement is optional: an absent one gets no row, while one present with
  // value 0 is shown as 0.
  if (OftJsonHas(stream, "average_io_latency_ns")) {
    rows.Row("IO Latency", FormatDurationNs(OftJsonInt(stream, "average_io_latency_ns")));
  }
  if (OftJsonHas(stream, "average_prefetch_latency_ns")) {
    rows.Row("Prefetch Latency",
             FormatDurationNs(OftJsonInt(stream, "average_prefetch_latency_ns")));
  }
  if (OftJsonHas(stream, "prefetch_horizon")) {
    rows.Row("Prefetch amount", OftSize(OftJsonInt(stream, "prefetch_horizon")));
  }
  if (OftJsonHas(stream, "bytes_per_second")) {
    rows.Row("Rate", OftSize(OftJsonInt(stream, "bytes_per_second")) + "/s");
  }
  if (OftJsonHas(stream, "estimated_consumer_demand_bytes_per_second")) {
    rows.Row("Estimated consumer rate",
             OftSize(OftJsonInt(stream, "estimated_consumer_demand_bytes_per_second")) + "/s");
  }
}

}  // namespace

std::string FormatAccessPatterns(const OpenFileInfo& record) {
  std::string text = "[ ";
  const std::vector<int32_t>& patterns = record.pattern();
  for (size_t i = 0; i < patterns.size(); ++i) {
    // Only the sequential pattern has a horizon to show. It is read at the pattern's own index, so
    // the horizon list must run parallel to the pattern list.
    if (patterns[i] == static_cast<int32_t>(AccessPattern::Sequential)) {
      text += "sequential(horizon: " + std::to_string(record.prefetch_horizons()[i]) + ")";
    } else {
      text += AccessPatternToString(static_cast<AccessPattern>(patterns[i]));
    }
    // Adding 1 to the index, rather than subtracting 1 from the unsigned size, avoids wraparound
    // for an empty list.
    if (i + 1 < patterns.size()) text += ", ";
  }
  return text + " ]";
}

std::string FormatEncryption(const OpenFileInfo& record) {
  const pbrpc::FileEncryptionContext& context = record.encryption();
  // Presence has to be tested, since an unset protobuf enum field reads as its default value and
  // would show up as a real method.
  if (!context.has_file_encryption_method()) return "Not encrypted";
  return pbrpc::FileEncryptionMethod_Name(context.file_encryption_method()) + ", " +
         pbrpc::FileEncryptionContext_FileKeyOwner_Name(context.key_owner()) + " keys";
}

std::string FormatLocks(const OpenFileInfo& record) {
  if (record.locks().empty()) return "none";
  std::string text = "<br />Timeout: " + FormatTimestampMs(record.locks_timeout_ms()) + "<br />";
  for (const osd::Lock& lock : record.locks()) {
    const google::protobuf::EnumValueDescriptor* name =
        osd::Lock_LockNamespace_descriptor()->FindValueByNumber(lock.lock_namespace());
    text += "[ <br />";
    // The descriptor lookup gives null for a number the enum does not define; the namespace is
    // then left blank.
    text += "&nbsp; namespace: " + (name == nullptr ? std::string() : name->name()) + "<br />";
    text += "&nbsp; owner: " + EscapeHtml(lock.owner_id()) + "<br />";
    text += "&nbsp; offset: " + std::to_string(lock.offset()) + "<br />";
    text += "&nbsp; length: " + std::to_string(lock.length()) + "<br />";
    text += std::string("&nbsp; exclusive: ") + (lock.exclusive() ? "true" : "false") + "<br />";
    text += " ] <br />";
  }
  return text;
}

std::string RenderIoStreams(const OpenFileInfo& record) {
  const std::shared_ptr<PatternDetectorStatus> detector =
      record.HasPatternDetector() ? record.GetPatternDetector() : nullptr;
  // Covers both a record that has no detector and one whose detector went away between the check
  // and the fetch.
  if (detector == nullptr) return "PatternDetector already destroyed";
  const nlohmann::json status = detector->GetStatusJson();

  std::string out;
  if (OftJsonHas(status, "write_sync_percent")) {
    out += "Writes followed by sync: " + std::to_string(OftJsonInt(status, "write_sync_percent")) +
           "%<br/>";
  }
  if (OftJsonHas(status, "write_sync_interleaved")) {
    out += "Categorized write/sync as: " +
           EscapeHtml(OftJsonText(status, "write_sync_interleaved")) + "<br/>";
  }
  out += "<b>IO Streams</b><br/><table class=\"mainTable pattern_detector_table\">";
  // A status without streams (nothing seen yet) gives an empty table.
  const auto streams = status.is_object() ? status.find("streams") : status.end();
  // For a status that is not an object, the iterator was set to the end, so this test fails before
  // anything is dereferenced.
  if (streams != status.end() && streams->is_object()) {
    // Read once, so that the ages of all streams in the table refer to the same moment.
    const int64_t now_ns = GetClock()->SystemCoarseNowNs();
    for (const auto& direction_entry : streams->items()) {
      const std::string& direction = direction_entry.key();
      const nlohmann::json& handles = direction_entry.value();
      if (!handles.is_object()) continue;
      for (const auto& handle_entry : handles.items()) {
        const std::string& handle = handle_entry.key();
        const nlohmann::json& list = handle_entry.value();
        out += "<tr><td>fh " + EscapeHtml(handle) + " (" + EscapeHtml(direction) + "):</td>";
        // Either form of "no stream": null or an empty array.
        if (!list.is_array() || list.empty()) {
          // Spans the stream, label and value columns and closes the row, as no stream follows to
          // do so.
          out += "<td colspan=\"3\">No active stream</td></tr>";
          continue;
        }
        int number = 0;
        for (const nlohmann::json& stream : list) {
          ++number;
          // The handle cell stands only beside the first stream. With two streams, the first row
          // reads "fh 7 (read):", "s1:", and the second stream starts a new row with an empty
          // cell, then "s2:".
          if (number > 1) out += "<tr><td></td>";
          out += "<td>s" + std::to_string(number) + ":</td>";
          OftRenderStream(stream, now_ns, &out);
        }
      }
    }
  }
  return out + "</table>";
}

}  // namespace velmora
