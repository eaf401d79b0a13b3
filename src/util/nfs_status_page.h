#pragma once

// "/nfs" ("NFS"): the tails of an NFS gateway's configuration file and log
// file, read from their default paths, for a gateway that runs on the same
// machine as the client.  Internal: not in the landing menu.  Every sub-path
// gives the same page; both files are read anew on every request.
//
// Thread safety: the page holds only its two paths, fixed at construction.

#include <cstdint>
#include <string>

#include "util/status_server_page.h"

namespace velmora {

// The last `limit` bytes of a file, behind a line naming the file and its
// size: "\"<name>\", <size> bytes:\n\n" or, when the file is larger,
// "\"<name>\", last <limit> of <size> bytes:\n\n".  Every line read ends
// with a newline; the first may start inside a line.  A file that does not
// open gives "Could not open file \"<name>\""; a read error appends "Failed
// to read from file \"<name>\": <reason>" to what was read.
std::string ReadFileTail(const std::string& file_name, int64_t limit);

class NfsStatusPage : public StatusServerPage {
 public:
  static constexpr char kConfigFile[] = "/etc/velmora/nfs.cfg";
  static constexpr char kLogFile[] = "/var/log/velmora/nfs.log";
  static constexpr int64_t kTailBytes = 51200;

  NfsStatusPage();
  // Reads these files instead of the default ones.
  NfsStatusPage(std::string config_file, std::string log_file);

  std::string GetHtmlBody(const std::string& sub_path) override;
  bool IsHidden() const override;

 private:
  const std::string config_file_;
  const std::string log_file_;
};

}  // namespace velmora
