/*
 * Turns each log entry into a set of NAME=value fields and sends them to the systemd journal in a
 * single call. The fields that stay the same for the whole process are built once in the
 * constructor, the rest per entry in Log. Log hands the sender pointers into these strings, not
 * copies. The sender sits behind an atomic pointer, so tests can swap it while other threads log.
 */
#include "util/journald_logger.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <vector>

#include "base/global_constant.h"
#include "base/process.h"
#include "base/version.h"

namespace velmora {
namespace {

// Registered and listed like every tunable; no sink reads it.
GlobalConstant<int32_t> journald_stackdump_level(
    "journald-stackdump-level", 0,
    "Create a stackdump for each journald message with a priority lower than this");

int SendToJournal(const struct iovec* iov, int count) { return sd_journal_sendv(iov, count); }

// Constant-initialised and trivially destroyed, so Log can still load it while static objects are
// being torn down.
std::atomic<JournaldLogger::SendFunction> send_function{&SendToJournal};

}  // namespace

namespace internal {

// The category is the name of the directory directly holding the file: "/src/util/a.cc" gives
// "util". A path with fewer than two slashes, such as "util/a.cc", or a null one gives "unknown".
std::string JournalCategoryField(const char* file) {
  const std::string path = file != nullptr ? file : "";
  const size_t last = path.rfind('/');
  if (last == std::string::npos) {
    return "VELMORA_CATEGORY=unknown";
  }
  const std::string directory = path.substr(0, last);
  const size_t parent = directory.rfind('/');
  if (parent == std::string::npos) {
    return "VELMORA_CATEGORY=unknown";
  }
  return "VELMORA_CATEGORY=" + directory.substr(parent + 1);
}

}  // namespace internal

JournaldLogger::JournaldLogger(const std::string& service_type, const std::string& service_id,
                               const std::string& mount_point)
    : mount_point_field_("VELMORA_MOUNTPOINT=" + mount_point),
      service_id_field_("VELMORA_SERVICE_UUID=" + service_id),
      service_type_field_("VELMORA_SERVICE_TYPE=" + service_type),
      syslog_identifier_field_("SYSLOG_IDENTIFIER=velmora-" + service_type) {}

JournaldLogger::~JournaldLogger() = default;

void JournaldLogger::Log(int level, const char* file, const char* /*function*/, int /*line*/,
                         const std::string& /*prefix*/, const std::string& text,
                         const std::string& dumped_objects) {
  // PRIORITY carries the level unchanged on the syslog scale, so 7 (debug) and above are dropped
  // before any string is built.
  if (level > 6) {
    return;
  }
  const std::string category = internal::JournalCategoryField(file);
  const std::string message = "MESSAGE=" + text;
  const std::string priority = "PRIORITY=" + std::to_string(level);
  const std::string version = "VELMORA_VERSION=" + GetFullVersion();
  const std::string short_version = "VELMORA_SHORT_VERSION=" + GetShortVersion();
  const std::string tid = "TID=" + std::to_string(GetThreadId());
  // No static std::string here: the exit handler logs after static
  // destructors may have run.
  const std::string software = "SOFTWARE=velmora";
  // Declared ahead of the array, which stores its address; the text may be filled in later because
  // data() is read only in the loop below.
  std::string dumped;
  const std::string* fields[] = {&category,           &message,
                                 &priority,           &mount_point_field_,
                                 &service_id_field_,  &service_type_field_,
                                 &syslog_identifier_field_, &version,
                                 &short_version,      &software,
                                 &tid,                &dumped};
  // The optional field must stay last, so that a count of 11 simply leaves it out.
  int count = 11;
  if (!dumped_objects.empty()) {
    dumped = "DUMPED_OBJECTS_JSON=" + dumped_objects;
    count = 12;
  }
  struct iovec iov[12];
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<char*>(fields[i]->data());
    iov[i].iov_len = fields[i]->size();
  }
  // Without a journal the send fails; the other sinks still have the entry.
  (void)send_function.load(std::memory_order_acquire)(iov, count);
}

void JournaldLogger::Flush(int /*kind*/) {}

JournaldLogger::SendFunction JournaldLogger::SetSendFunctionForTesting(SendFunction send) {
  // Returns the sender that was active before, so a test can pass it back; null reinstates the
  // real journal.
  return send_function.exchange(send != nullptr ? send : &SendToJournal);
}

}  // namespace velmora
