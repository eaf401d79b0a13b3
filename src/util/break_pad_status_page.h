#pragma once

// The status page "/client-minidump.dmp" ("Generate Minidump"): opening it
// writes a dump of the running client, with its support part, at most once
// every kMinidumpPageIntervalS seconds.
//
// The dump goes to the subdirectory "on-demand" of the dump directory (of
// the private directory, PrivateDumpDirectory, when there is none), created
// mode 0700 and checked to be ours and private.  It is written to a new file
// made exclusively there and then renamed over the page's previous dump,
// "mount.velmora.<client uuid>.dmp", so a planted link is replaced, never
// followed, and no earlier, longer dump leaves its tail behind.  The upload
// does not look into that subdirectory.
//
// Every attempt counts for the interval, also one that fails, and right
// after boot (steady clock below the interval) the first request is refused
// too.  The check and the update are one compare-and-exchange, so of two
// requests in one instant only one writes a dump.
//
// Thread safety: requests may arrive on any thread at once.

#include <atomic>
#include <cstdint>
#include <string>

#include "util/status_server_page.h"

namespace velmora {

class BreakPad;

inline constexpr int64_t kMinidumpPageIntervalS = 60;

class BreakPadStatusPage : public StatusServerPage {
 public:
  // The process-wide page, made by the first call from its arguments; later
  // calls return it and ignore theirs.  It lives until the process exits.
  static BreakPadStatusPage* GetInstance(const std::string& client_uuid, BreakPad* breakpad);

  BreakPadStatusPage(const std::string& client_uuid, BreakPad* breakpad);
  ~BreakPadStatusPage() override;

  ContentType GetContentType(const std::string& sub_path) override;
  // Writes the dump (or refuses within the interval); the sub-path is not
  // used.
  std::string GetHtmlBody(const std::string& sub_path) override;
  // Shown in the landing page's menu, but not in its list of page paths.
  bool IsListedInPathList() const override;

  // The name the page's dumps get inside the "on-demand" directory: the
  // client UUID with every character but letters, digits, '-', '_' and '.'
  // replaced by '_', so that no UUID can name a path elsewhere.
  const std::string& dump_file_name() const { return dump_file_name_; }

 private:
  const std::string dump_file_name_;
  BreakPad* const breakpad_;
  // Steady coarse seconds of the last attempt; 0 at construction.
  std::atomic<int64_t> last_generated_s_{0};
};

}  // namespace velmora
