/*
 * Reads entries through the sd-journal API and turns them into JSON or log lines. GetLog opens the
 * journal, adds the filters as matches, positions the reader and dumps each entry as a JSON
 * object. For log lines the objects are written one per line and go through RenderLogEntries,
 * which parses them again, so entries from the journal and entries passed in as text share one
 * renderer. The only shared state is the directory override, which is guarded by a mutex.
 */
#include "base/journal_reader.h"

#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "base/json.h"

#include "base/system_statics.h"
#include "base/text.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace velmora {
namespace {

struct JournalSource {
  Mutex mutex;
  std::string directory GUARDED_BY(mutex);
};

// Never deleted, so the mutex stays usable while other static objects are destroyed at exit.
JournalSource& GetJournalSource() {
  static JournalSource* const source = new JournalSource;
  return *source;
}

// Returns a copy, so the lock is not held while the journal is opened and read.
std::string JournalDirectory() {
  JournalSource& source = GetJournalSource();
  MutexLock lock(&source.mutex);
  return source.directory;
}

// Owns the open handle, so that every return after a successful open closes it. Copying is
// disabled because two owners would close the same handle twice.
class JournalCloser {
 public:
  explicit JournalCloser(sd_journal* journal) : journal_(journal) {}
  ~JournalCloser() { sd_journal_close(journal_); }
  JournalCloser(const JournalCloser&) = delete;
  JournalCloser& operator=(const JournalCloser&) = delete;

 private:
  sd_journal* const journal_;
};

// True for names with a leading underscore that are not in the retained set: "_HOSTNAME" is
// dropped, "_PID" stays. A lone "_" is too short to count and is kept.
bool IsDroppedInReducedForm(const std::string& name) {
  return name.size() >= 2 && name[0] == '_' && internal::JournalRetainedFields().count(name) == 0;
}

// The journal's own members of the current entry; a negative libsystemd
// result when one cannot be read.
int AddInternalMembers(sd_journal* journal, nlohmann::json* entry) {
  uint64_t realtime_usec = 0;
  int r = sd_journal_get_realtime_usec(journal, &realtime_usec);
  if (r < 0) {
    return r;
  }
  uint64_t monotonic_usec = 0;
  sd_id128_t boot_id;
  r = sd_journal_get_monotonic_usec(journal, &monotonic_usec, &boot_id);
  if (r < 0) {
    return r;
  }
  char* cursor = nullptr;
  r = sd_journal_get_cursor(journal, &cursor);
  if (r < 0) {
    return r;
  }
  // The numbers are stored as decimal strings, like the journal's fields, because RenderEntry
  // reads each value as a string.
  char boot_id_text[SD_ID128_STRING_MAX];
  (*entry)["__REALTIME_TIMESTAMP"] = std::to_string(realtime_usec);
  (*entry)["__MONOTONIC_TIMESTAMP"] = std::to_string(monotonic_usec);
  (*entry)["__BOOT_ID"] = sd_id128_to_string(boot_id, boot_id_text);
  (*entry)["__CURSOR"] = cursor;
  // The library allocated the cursor for the caller; the JSON object holds its own copy by now.
  free(cursor);
  return 0;
}

// Maps a priority to the CSS class of the message. Levels without a case, such as 5 or 9, become
// "other".
const char* MessageClass(int level) {
  switch (level) {
    case kLogLevel_EMERGENCY:
      return "emerg";
    case kLogLevel_ERROR:
      return "error";
    case kLogLevel_WARNING:
      return "warning";
    case kLogLevel_INFO:
      return "info";
    default:
      return "other";
  }
}

// One entry as a log line; throws when the entry lacks what a line needs.
std::string RenderEntry(const std::string& line, bool html) {
  std::string_view text = line;
  if (!text.empty() && text.back() == ',') {
    text.remove_suffix(1);
  }
  const nlohmann::json entry = nlohmann::json::parse(text);
  // The sender's own time is preferred over the time of receipt. An entry with neither yields an
  // empty text rather than an exception, so it is left out without a log message.
  const char* time_member =
      entry.contains("_SOURCE_REALTIME_TIMESTAMP")
          ? "_SOURCE_REALTIME_TIMESTAMP"
          : (entry.contains("__REALTIME_TIMESTAMP") ? "__REALTIME_TIMESTAMP" : nullptr);
  if (time_member == nullptr) {
    return "";
  }
  const int64_t usec = std::stoll(entry.at(time_member).get<std::string>());
  int64_t thread_id = 0;
  if (entry.contains("TID")) {
    thread_id = std::stol(entry.at("TID").get<std::string>());
  } else if (entry.contains("_PID")) {
    thread_id = std::stol(entry.at("_PID").get<std::string>());
  }
  // Required: at() throws when the priority is missing, and the whole entry is then left out. The
  // same holds for MESSAGE below.
  const int level = std::stoi(entry.at("PRIORITY").get<std::string>());
  const std::string identifier =
      entry.contains("SYSLOG_IDENTIFIER") ? entry.at("SYSLOG_IDENTIFIER").get<std::string>() : "";
  std::string version;
  const bool has_version = entry.contains("VELMORA_SHORT_VERSION");
  if (has_version) {
    version = entry.at("VELMORA_SHORT_VERSION").get<std::string>();
  }
  // Read so that a malformed location fails the entry like any other field;
  // the prefix does not show them.
  if (entry.contains("CODE_FILE")) {
    entry.at("CODE_FILE").get<std::string>();
  }
  if (entry.contains("CODE_LINE")) {
    std::stoi(entry.at("CODE_LINE").get<std::string>());
  }
  const std::string prefix =
      FormatLogPrefix(usec / 1'000'000, usec % 1'000'000, thread_id,
                      has_version ? version.c_str() : nullptr, identifier.c_str(), level);

  const nlohmann::json& message_member = entry.at("MESSAGE");
  const std::string message =
      message_member.is_string()
          ? message_member.get<std::string>()
          : "JOURNALD MESSAGE IS NOT A STRING: " + std::string(message_member.type_name()) +
                ", from " + line;

  if (!html) {
    return prefix + message + "\n";
  }
  // Log texts carry names chosen by users (file names, volume names): every
  // value is escaped before it reaches the page.
  std::string out = "<div class=\"logmessage\"><div class=\"metadata\"><pre>";
  out += EscapeHtml(prefix);
  out += "</pre><div class=\"fullmessage\"><pre>";
  for (const auto& [key, value] : entry.items()) {
    if (key == "MESSAGE" || key == "__CURSOR") {
      continue;
    }
    out += EscapeHtml(key) + ": " + EscapeHtml(value.get<std::string>()) + "\n";
  }
  // Closes the field list and the metadata block; the outer logmessage element stays open until
  // after the message.
  out += "</pre></div></div>";
  out += "<pre class=\"";
  out += MessageClass(level);
  out += "\">";
  out += EscapeHtml(message);
  out += "</pre></div>\n";
  return out;
}

}  // namespace

void Journalctl::SetJournalDirectory(const std::string& directory) {
  JournalSource& source = GetJournalSource();
  MutexLock lock(&source.mutex);
  source.directory = directory;
}

std::string Journalctl::GetLog(int64_t max_entries, bool software_only, JsonType json, bool html,
                               int32_t pid, const std::string& service_uuid, int32_t max_priority,
                               bool kernel, int64_t since_usec) {
  sd_journal* journal = nullptr;
  const std::string directory = JournalDirectory();
  int r = directory.empty() ? sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY)
                            : sd_journal_open_directory(&journal, directory.c_str(), 0);
  if (r < 0) {
    LOG(WARNING) << "Failed to open journal " << ErrnoToString(-r);
    return "";
  }
  // Declared only after the open succeeded; from here on each return closes the journal.
  JournalCloser closer(journal);

  // Matches on different fields must all hold; the priorities, all on one
  // field, are alternatives.
  std::vector<std::string> matches;
  if (!service_uuid.empty()) {
    matches.push_back("VELMORA_SERVICE_UUID=" + service_uuid);
  }
  if (pid > 0) {
    matches.push_back("_PID=" + std::to_string(pid));
  }
  if (software_only) {
    matches.push_back("SOFTWARE=velmora");
  }
  if (kernel) {
    matches.push_back("_TRANSPORT=kernel");
  }
  // A max_priority of 3 adds the four matches 0 to 3. A negative one adds none, so entries without
  // any PRIORITY field pass as well.
  for (int32_t priority = 0; priority <= max_priority; ++priority) {
    matches.push_back("PRIORITY=" + std::to_string(priority));
  }
  // The matches must be in place before seeking, because the step back from the tail counts
  // matching entries only.
  for (const std::string& match : matches) {
    r = sd_journal_add_match(journal, match.c_str(), 0);
    if (r < 0) {
      LOG(INFO) << "Failed to add matches for journal " << ErrnoToString(-r);
      return "";
    }
  }

  r = 0;
  // Stepping back from the tail leaves the reader on the oldest entry
  // wanted, not before it: that entry is read before stepping forward, or
  // the newest N would come out as N - 1.
  bool on_first_entry = false;
  // A start time takes precedence; max_entries then only ends the loop early. With neither given,
  // reading starts at the oldest entry.
  if (since_usec > 0) {
    r = sd_journal_seek_realtime_usec(journal, static_cast<uint64_t>(since_usec));
  } else if (max_entries >= 1) {
    r = sd_journal_seek_tail(journal);
    if (r >= 0) {
      // Returns how many entries it really moved. If 10 are wanted and 6 exist, it gives 6 and
      // stops on the oldest; 0 means nothing matched, so there is no entry to read first.
      r = sd_journal_previous_skip(journal, static_cast<uint64_t>(max_entries));
      on_first_entry = r > 0;
    }
  }
  if (r < 0) {
    LOG(ERROR) << "Failed to seek journal " << ErrnoToString(-r);
    return "";
  }

  const bool json_form = json != kNone;
  // An indent of -1 puts the whole object on one line, with line breaks in values escaped.
  // RenderLogEntries relies on this when it splits the text by lines.
  const int indent = json_form ? 2 : -1;
  std::string out = json_form ? "[\n" : "";
  bool first = true;
  for (int64_t count = 0; max_entries <= 0 || count < max_entries; ++count) {
    if (on_first_entry) {
      on_first_entry = false;
    } else if (sd_journal_next(journal) < 1) {
      break;
    }
    nlohmann::json entry = nlohmann::json::object();
    const void* data;
    size_t length;
    sd_journal_restart_data(journal);
    while (sd_journal_enumerate_available_data(journal, &data, &length) > 0) {
      const std::string_view datum(static_cast<const char*>(data), length);
      const size_t equals = datum.find('=');
      if (equals == std::string_view::npos) {
        LOG(INFO) << "Failed to split a log field " << datum;
        continue;
      }
      // Splits at the first '=' only, so a value may contain more of them. When a field occurs
      // twice in an entry, the later value replaces the earlier one.
      std::string name(datum.substr(0, equals));
      if (json == kJson && IsDroppedInReducedForm(name)) {
        continue;
      }
      entry[name] = std::string(datum.substr(equals + 1));
    }
    // Log lines need these too: RenderEntry falls back to __REALTIME_TIMESTAMP when the sender
    // gave no time.
    if (json != kJson) {
      r = AddInternalMembers(journal, &entry);
      if (r < 0) {
        LOG(INFO) << "Failed to get systemd internal log fields " << ErrnoToString(-r);
        // A skipped entry still counts toward max_entries, but leaves `first` alone so that no
        // stray separator is written.
        continue;
      }
    }
    if (!first) {
      out += json_form ? ",\n" : "\n";
    }
    first = false;
    // Invalid UTF-8 is replaced; the default handler would throw out of GetLog.
    out += entry.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  if (json_form) {
    out += "\n]";
    // The JSON carries the same user-chosen texts as the log lines.
    return html ? "<pre>" + EscapeHtml(out) + "</pre>" : out;
  }
  return RenderLogEntries(out, html);
}

std::string Journalctl::RenderLogEntries(const std::string& text, bool html) {
  std::istringstream lines(text);
  std::string line;
  std::string out;
  while (std::getline(lines, line)) {
    // Caught per line, so one bad entry does not cost the others. RenderEntry returns its text
    // only when complete, so a failure leaves no half-written markup.
    try {
      out += RenderEntry(line, html);
    } catch (const std::exception& e) {
      LOG(INFO) << "Failed to parse journalctl log entry: " << e.what() << "\n" << line;
    }
  }
  return out;
}

// The selectors must match the class names written by RenderEntry and MessageClass. The full field
// list is hidden until the pointer is over the prefix.
const char* GetLogStyleSheet() {
  return R"(div.logmessage {
  margin: 0;
  white-space: nowrap;
}
div.journalctl pre {
  font-size: 9pt;
  display: inline;
  margin: 0;
}
div.logmessage pre.warning {
  font-weight: bold;
}
div.logmessage pre.error {
  font-weight: bold;
  color: red;
}
div.logmessage pre.emerg {
  font-weight: bold;
  color: red;
  animation: blinker 1s linear infinite;
}
@keyframes blinker {
  50% {
    opacity: 0.5;
  }
}
div.logmessage div.metadata {
  position: relative;
  display: inline-block;
}
div.logmessage div.metadata .fullmessage {
  visibility: hidden;
  width: auto;
  background-color: black;
  color: #fff;
  text-align: left;
  border-radius: 6px;
  padding: 5px;
  position: absolute;
  z-index: 1;
  top: -5px;
  left: 100%;
}
div.logmessage div.metadata:hover .fullmessage {
  visibility: visible;
}
)";
}

}  // namespace velmora
