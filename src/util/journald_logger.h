#pragma once

#include <string>

#include "util/logger.h"

struct iovec;

namespace velmora {

// Sends entries of level 0 to 6 to the systemd journal as structured
// records, in this field order: VELMORA_CATEGORY (the directory holding the
// source file), MESSAGE (the text without prefix), PRIORITY, the mount
// point, service UUID, service type and syslog identifier given here,
// VELMORA_VERSION, VELMORA_SHORT_VERSION, SOFTWARE=velmora, TID and, when
// present, DUMPED_OBJECTS_JSON.  Operators select a mount's records with
// "journalctl VELMORA_MOUNTPOINT=<mount point>".
//
// Send errors (no journal running) are ignored.  No lock: one send call per
// entry.
class JournaldLogger : public Logger {
 public:
  // The journal's send call (sd_journal_sendv's shape).
  using SendFunction = int (*)(const struct iovec* iov, int count);

  JournaldLogger(const std::string& service_type, const std::string& service_id,
                 const std::string& mount_point);
  ~JournaldLogger() override;

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& text,
           const std::string& dumped_objects) override;
  void Flush(int kind) override;

  // Replaces the send call of every JournaldLogger, so tests can read the
  // records; nullptr restores the journal.  Returns the previous one.
  static SendFunction SetSendFunctionForTesting(SendFunction send);

 private:
  const std::string mount_point_field_;
  const std::string service_id_field_;
  const std::string service_type_field_;
  const std::string syslog_identifier_field_;
};

namespace internal {
// "VELMORA_CATEGORY=" + the name of the directory that holds `file`
// ("util" for ".../src/util/logging.cc"), or "VELMORA_CATEGORY=unknown".
std::string JournalCategoryField(const char* file);
}  // namespace internal

}  // namespace velmora
