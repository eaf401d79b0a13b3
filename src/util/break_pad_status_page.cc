/*
 * Answers a page request by writing a dump of the running process and returning HTML that says
 * where it went or why it failed. GetHtmlBody first claims the time slot, then settles the
 * directories, has CreateDump fill a fresh file and renames that into place. Failures return
 * early, and the claimed slot is not given back.
 */
#include "util/break_pad_status_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.h"
#include "time/clock.h"
#include "util/break_pad_context.h"

namespace velmora {
namespace {

constexpr char kOnDemandDirectory[] = "on-demand";

// Replaces characters in place, so "a/b" gives "mount.velmora.a_b.dmp". Dots stay, but without a
// slash they cannot climb to a parent directory.
std::string PageDumpFileName(const std::string& client_uuid) {
  std::string name = "mount.velmora." + client_uuid + ".dmp";
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  return name;
}

// Both parts are escaped because the answer is served as HTML.
std::string CreationFailure(const std::string& path, const std::string& why) {
  return "Failed to create minidump at " + EscapeHtml(path) + ": " + EscapeHtml(why);
}

}  // namespace

// The page keeps the bare pointer, so the context must outlive the last request.
BreakPadStatusPage* BreakPadStatusPage::GetInstance(const std::string& client_uuid,
                                                    BreakPad* breakpad) {
  static BreakPadStatusPage page(client_uuid, breakpad);
  return &page;
}

BreakPadStatusPage::BreakPadStatusPage(const std::string& client_uuid, BreakPad* breakpad)
    : StatusServerPage("/client-minidump.dmp", "Generate Minidump"),
      dump_file_name_(PageDumpFileName(client_uuid)),
      breakpad_(breakpad) {}

BreakPadStatusPage::~BreakPadStatusPage() = default;

StatusServerPage::ContentType BreakPadStatusPage::GetContentType(const std::string&) {
  return kHtml;
}

bool BreakPadStatusPage::IsListedInPathList() const { return false; }

std::string BreakPadStatusPage::GetHtmlBody(const std::string&) {
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  // After an attempt at 100, a request at 159 is refused (59 < 60) and one at 160 may pass.
  int64_t last_s = last_generated_s_.load();
  if (now_s - last_s < kMinidumpPageIntervalS ||
      !last_generated_s_.compare_exchange_strong(last_s, now_s)) {
    return "<h1>Not generated minidump, you can only use this once every " +
           FormatDurationS(kMinidumpPageIntervalS) + ".</h1>";
  }

  std::string base = breakpad_->dump_directory();
  if (base.empty()) {
    const auto private_directory = PrivateDumpDirectory();
    if (!private_directory) return CreationFailure(dump_file_name_, private_directory.error());
    base = *private_directory;
  }
  const std::string directory = base + "/" + kOnDemandDirectory;
  const std::string path = directory + "/" + dump_file_name_;
  // Crash handling that is off left the dump directory uncreated.
  if (const std::string problem = MakeDumpDirectory(base); !problem.empty()) {
    return CreationFailure(path, problem);
  }
  // An existing entry keeps its mode; CreateDumpFile below judges whether it is private.
  if (mkdir(directory.c_str(), 0700) == 0) {
    // The file-creation mask may have taken bits the owner needs.
    chmod(directory.c_str(), 0700);
  } else if (errno != EEXIST) {
    return CreationFailure(path, ErrnoToString(errno));
  }
  const auto file = CreateDumpFile(directory, /*require_private=*/true);
  if (!file) return CreationFailure(path, file.error());
  CreateDump(breakpad_, "", file->fd);
  close(file->fd);
  if (rename(file->path.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    unlink(file->path.c_str());
    return CreationFailure(path, ErrnoToString(error));
  }
  return "Stored minidump to " + EscapeHtml(path);
}

}  // namespace velmora
