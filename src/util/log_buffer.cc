/*
 * Serves the "/log" status page from the system journal or, when the journal returns nothing, from
 * recent log lines kept in memory. OnLogMessage fills that buffer under mutex_ and drops the
 * oldest line once capacity_ is reached. For a request, ParseQuery turns the sub-path into a
 * Query, QueryJournal runs it, and GetHtmlBody or GetRaw falls back to GetEntries on an empty
 * result.
 */
#include "util/log_buffer.h"

#include <errno.h>

#include <cstdlib>
#include "base/json.h"
#include <optional>
#include <utility>

#include "base/global_constant.h"
#include "base/journal_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "util/logging.h"

namespace velmora::util {
namespace {

// Read once, when GetInstance creates the buffer; a later change does not resize it.
GlobalConstant<int32_t> log_buffer_size("log-buffer-size", 1000, "Size of internal log buffer");

// A signed decimal number with optional leading blanks and sign; trailing
// characters are ignored.  Nothing when no digit starts it or it is out of
// range.
std::optional<int64_t> ParseLeadingInt64(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on failure, so a stale ERANGE would make a valid number look out of
  // range.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // An unmoved end pointer means that no digits were found; "12abc" still yields 12.
  if (end == begin || errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Writes the path pieces that ParseQuery reads back: count 200 with json, product and error gives
// "/log/200/json/velmora/error/". The info level adds no piece, so such a link relies on the
// default level of Query.
std::string Link(const std::string& label, int64_t count, bool json, bool product, int level) {
  std::string href = "/log/" + std::to_string(count) + "/";
  if (json) href += "json/";
  if (product) href += "velmora/";
  if (level == kLogLevel_DEBUG) href += "debug/";
  if (level == kLogLevel_WARNING) href += "warning/";
  if (level == kLogLevel_ERROR) href += "error/";
  return "<a style=\"padding: 5px;\" href=\"" + href + "\">" + label + "</a>";
}

}  // namespace

LogBuffer* LogBuffer::GetInstance() {
  // Never destroyed: threads may log until the very end of the process.
  static LogBuffer* const instance = new LogBuffer(log_buffer_size.Get());
  return instance;
}

void LogBuffer::SetString(const std::string& service_uuid) {
  GetInstance()->set_service_uuid(service_uuid);
}

LogBuffer::LogBuffer(int64_t capacity)
    : StatusServerPage("/log", "Logging Page"), capacity_(capacity) {}

LogBuffer::~LogBuffer() {
  // Unhooks only itself, so a hook that someone else has installed since stays in place.
  if (Logging::Get()->GetLogHook() == this) Logging::Get()->SetLogHook(nullptr);
}

void LogBuffer::OnLogMessage(const std::string& line) {
  // Also protects the eviction below: with a capacity of 0, front() would be called on an empty
  // container.
  if (capacity_ <= 0) return;
  // Copied before the lock is taken, which keeps the allocation out of the time other logging
  // threads wait.
  std::string copy = line;
  std::string dropped;  // freed after the lock is released
  MutexLock lock(&mutex_);
  if (static_cast<int64_t>(entries_.size()) >= capacity_) {
    dropped = std::move(entries_.front());
    entries_.pop_front();
  }
  entries_.push_back(std::move(copy));
}

std::vector<std::string> LogBuffer::GetEntries() {
  // Returns a copy, so callers can format the lines without blocking threads that log.
  MutexLock lock(&mutex_);
  return std::vector<std::string>(entries_.begin(), entries_.end());
}

std::string LogBuffer::GetCss() const { return StatusServerPage::GetCss() + GetLogStyleSheet(); }

StatusServerPage::ContentType LogBuffer::GetContentType(const std::string& sub_path) {
  // Without "raw" the answer is an HTML page even if JSON was asked for: "100/json" is HTML,
  // "raw/100/json" is JSON.
  if (sub_path.find("raw") == std::string::npos) return kHtml;
  return sub_path.find("json") != std::string::npos ? kJson : kText;
}

// Pieces may come in any order, and of two that set the same field the last one wins. A piece that
// matches nothing, such as "raw", is ignored.
LogBuffer::Query LogBuffer::ParseQuery(const std::string& sub_path) {
  Query query;
  for (const std::string& piece : SplitString(sub_path, "/", true)) {
    if (piece == "velmora") {
      query.product = true;
    } else if (StartsWith(piece, "since=")) {
      const std::vector<std::string> parts = SplitString(piece, "=", true);
      // A value with a second "=", as in "since=1=2", is skipped and leaves the field as it was.
      if (parts.size() != 2) continue;
      if (const std::optional<int64_t> since = ParseLeadingInt64(parts[1])) query.since = *since;
    } else if (piece == "json-full") {
      query.form = Journalctl::kJsonFull;
    } else if (piece == "json") {
      query.form = Journalctl::kJson;
    } else if (piece == "debug") {
      query.level = kLogLevel_DEBUG;
    } else if (piece == "warning") {
      query.level = kLogLevel_WARNING;
    } else if (piece == "error") {
      query.level = kLogLevel_ERROR;
    } else if (piece == "dmesg") {
      query.kernel = true;
    } else if (const std::optional<int64_t> count = ParseLeadingInt64(piece)) {
      query.count = *count;
    }
  }
  // One request reads a bounded number of entries: the journal reader takes
  // 0 or less as "everything".
  if (query.count <= 0 || query.count > kMaxEntries) query.count = kMaxEntries;
  return query;
}

// The json-full form counts as JSON here, so its links lead to the plain json form.
std::string LogBuffer::LinkBar(const Query& query) {
  const bool json = query.form != Journalctl::kNone;
  std::string links;
  if (query.product) {
    links += Link("Service logs", query.count, json, false, query.level);
  } else {
    links += Link("Velmora logs", query.count, json, true, query.level);
  }
  // Doubles the count, for example 200 to 400; ParseQuery caps it at kMaxEntries when the link is
  // followed.
  links += Link("More entries", query.count * 2, json, query.product, query.level);
  if (query.level != kLogLevel_INFO) {
    links += Link("Infos and above", query.count, json, query.product, kLogLevel_INFO);
  }
  if (query.level != kLogLevel_WARNING) {
    links += Link("Warnings and above", query.count, json, query.product, kLogLevel_WARNING);
  }
  if (query.level != kLogLevel_ERROR) {
    links += Link("Errors and above", query.count, json, query.product, kLogLevel_ERROR);
  }
  if (query.form == Journalctl::kJson) {
    links += Link("Normal output", query.count, false, query.product, query.level);
  } else {
    links += Link("JSON output", query.count, true, query.product, query.level);
  }
  return links;
}

std::string LogBuffer::QueryJournal(const Query& query, bool html) {
  const bool uuid_set = !service_uuid_.empty();
  std::string uuid_match;
  int32_t pid_match = 0;
  // Product queries match neither process nor service. Other queries match the service UUID if one
  // is set, or else this process's id. A kernel query with a UUID set drops the UUID match.
  if (!query.product) {
    if (!uuid_set) {
      pid_match = GetPid();
    } else if (!query.kernel) {
      uuid_match = service_uuid_;
    }
  }
  const std::string links = html ? LinkBar(query) : "";
  const std::string journal =
      Journalctl::GetLog(query.count, query.product, query.form, html, pid_match, uuid_match,
                         query.level, query.kernel, query.since);
  // Tested before the links are added, because callers take an empty result as the signal to use
  // the buffered lines.
  if (journal.empty()) return "";
  return links + journal;
}

std::string LogBuffer::GetHtmlBody(const std::string& sub_path) {
  const std::string result = QueryJournal(ParseQuery(sub_path), true);
  if (!result.empty()) return "<div class=\"journalctl\">" + result + "</div>";

  const std::vector<std::string> entries = GetEntries();
  std::string html =
      "Showing the last " + std::to_string(capacity_) + " entries from the client log.<br>";
  if (entries.empty()) return html + "<br><b>No errors.</b>\n";
  html += "<pre style=\"font-size: 10pt\">";
  // Log lines may contain "<" or "&", which would otherwise be read as markup.
  for (const std::string& entry : entries) html += EscapeHtml(entry) + "\n";
  return html + "</pre>";
}

std::string LogBuffer::GetRaw(const std::string& sub_path) {
  const Query query = ParseQuery(sub_path);
  const std::string result = QueryJournal(query, false);
  if (!result.empty()) return result;

  const std::vector<std::string> entries = GetEntries();
  // Uses the same function that decides the content type, so the body and its declared type agree.
  if (GetContentType(sub_path) == kJson) {
    // Sent as JSON: the lines as an array of strings, not bare text.
    nlohmann::json lines = nlohmann::json::array();
    for (const std::string& entry : entries) lines.push_back(entry);
    // By default dump throws on invalid UTF-8, which a log line may contain; the replace handler
    // substitutes such bytes instead.
    return lines.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string text;
  for (const std::string& entry : entries) text += entry + "\n";
  return text;
}

// Both give the same result for the same sub-path, because GetRaw takes the format from the path
// and not from the caller.
std::string LogBuffer::GetText(const std::string& sub_path) { return GetRaw(sub_path); }
std::string LogBuffer::GetJson(const std::string& sub_path) { return GetRaw(sub_path); }

}  // namespace velmora::util
