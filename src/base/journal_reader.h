#pragma once

// Reading the program's entries back from the systemd journal, for the log
// page: as JSON (reduced or full) or as log lines with the log-line prefix
// and an identifier column, plain or as HTML.

#include <cstdint>
#include <string>

namespace velmora {

class Journalctl {
 public:
  enum JsonType {
    kNone = 0,      // log lines
    kJson = 1,      // JSON array, underscore fields reduced to _PID, _BOOT_ID and
                    // _SOURCE_REALTIME_TIMESTAMP
    kJsonFull = 2,  // JSON array with every field and the journal's own members
  };

  // Reads the local journal (or the directory set below) and returns the
  // entries, oldest first, as one text; "" when the journal cannot be
  // opened, filtered or positioned (logged).
  //   max_entries: at most this many (the newest, unless since_usec is
  //                given); 0 or less: no limit
  //   software_only: only the program's own entries (SOFTWARE=velmora)
  //   html: JSON forms wrapped in <pre>; log lines as HTML (every value
  //         escaped)
  //   pid: > 0: only entries of that process
  //   service_uuid: non-empty: only entries of that service
  //   max_priority: only priorities 0 .. max_priority; negative: all
  //   kernel: only kernel entries
  //   since_usec: > 0: start at this wall-clock time (microseconds)
  // Reentrant: each call opens, reads and closes its own journal handle.
  static std::string GetLog(int64_t max_entries, bool software_only, JsonType json, bool html,
                            int32_t pid, const std::string& service_uuid, int32_t max_priority,
                            bool kernel, int64_t since_usec);

  // Renders entries given as one JSON object per line (a trailing ',' is
  // allowed) as log lines; lines that fail are left out and logged.
  static std::string RenderLogEntries(const std::string& text, bool html);

  // Reads the journal files in `directory` instead of the local journal;
  // "" goes back to the local journal.  For tests.
  static void SetJournalDirectory(const std::string& directory);
};

// The style sheet of the HTML log lines.
const char* GetLogStyleSheet();

}  // namespace velmora
