#pragma once

// The process's most recent log lines (levels Emergency to Info) kept in
// memory, and the "/log" status page.  The page shows entries of the systemd
// journal: by default this client's (by its service UUID, or by process id
// while none is known), on request every program of the product's or the
// kernel's, filtered by level, count and start time, as HTML with a bar of
// links, as plain text or as JSON.  When the journal yields nothing the page
// shows the in-memory lines instead.
//
// The sub-path holds the query as path pieces, any order, later ones win:
//   <N>          count of entries (default 100, at most kMaxEntries)
//   velmora      every program of the product    dmesg    kernel entries
//   debug | warning | error                        level (default Info)
//   json | json-full                               JSON forms
//   since=<us>   start at this wall-clock time (microseconds)
//   raw          the body alone: text/plain, or application/json with json
//
// One process-wide instance: the start-up gives it the client's service UUID
// and installs it as the logger's hook.  It is never destroyed, so no log
// line can reach it after it is gone.
//
// Thread safety: OnLogMessage runs on every thread that logs; the page runs
// on the status server's threads.  One short lock guards the lines; copies
// are formatted outside it.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/journal_reader.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/logger.h"
#include "util/logging.h"
#include "util/status_server_page.h"

namespace velmora::util {

class LogBuffer : public StatusServerPage, public LogHook {
 public:
  // The most entries one request reads from the journal.
  static constexpr int64_t kMaxEntries = 10000;

  // The process-wide instance, made on first use.
  static LogBuffer* GetInstance();
  // Makes the instance if needed and sets the service UUID.  Called once, at
  // start, before the hook is installed and the page served.
  static void SetString(const std::string& service_uuid);

  // An instance of its own, keeping at most `capacity` lines (none for 0 or
  // less).  The process-wide one takes "log-buffer-size".
  explicit LogBuffer(int64_t capacity);
  ~LogBuffer() override;

  // Appends a copy of the line, dropping the oldest one when full.
  void OnLogMessage(const std::string& line) override;
  // The lines held, oldest first.
  std::vector<std::string> GetEntries();
  int64_t capacity() const { return capacity_; }
  void set_service_uuid(const std::string& uuid) { service_uuid_ = uuid; }

  // The query of a sub-path (the list above).  Pieces it does not know are
  // ignored; the count is always 1 to kMaxEntries.
  struct Query {
    int64_t count = 100;
    int level = kLogLevel_INFO;
    Journalctl::JsonType form = Journalctl::kNone;
    bool product = false;
    bool kernel = false;
    int64_t since = 0;
  };
  static Query ParseQuery(const std::string& sub_path);

  std::string GetCss() const override;
  ContentType GetContentType(const std::string& sub_path) override;
  std::string GetHtmlBody(const std::string& sub_path) override;
  std::string GetText(const std::string& sub_path) override;
  std::string GetJson(const std::string& sub_path) override;

 private:
  static std::string LinkBar(const Query& query);
  // The link bar (html) and the journal's entries; "" when the journal gave
  // nothing.
  std::string QueryJournal(const Query& query, bool html);
  // GetText and GetJson: the journal's answer or the in-memory lines.
  std::string GetRaw(const std::string& sub_path);

  const int64_t capacity_;
  std::string service_uuid_;
  Mutex mutex_;
  std::deque<std::string> entries_ GUARDED_BY(mutex_);
};

}  // namespace velmora::util
