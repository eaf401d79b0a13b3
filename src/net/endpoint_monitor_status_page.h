#pragma once

// EndpointMonitorStatusPage: "/connections", what every endpoint monitor of
// the process knows: per server host one row per monitored endpoint (port,
// alive or dead, service start, requests in flight, connection records) and
// under it one row per connection with the kernel's TCP statistics and how
// the connection is secured.  "/connections/json" serves the same as JSON.
// The HTML form first makes every monitor collect fresh TCP statistics.
//
// One instance per process (GetInstance).  Monitors register from the end of
// their construction to the start of their destruction.
//
// Thread safety: any thread; mutex_ is held through each page generation,
// so pages are built one at a time and a monitor cannot leave while one is
// built.  It is the outermost lock: monitor stripes and endpoint locks are
// taken under it.

#include <set>
#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace velmora::rpc {

class EndpointMonitor;

class EndpointMonitorStatusPage : public StatusServerPage {
 public:
  static EndpointMonitorStatusPage& GetInstance();

  void AddMonitor(EndpointMonitor* monitor);
  void RemoveMonitor(EndpointMonitor* monitor);

  std::string GetCss() const override;
  // JSON for exactly "/json", HTML for every other sub-path.
  ContentType GetContentType(const std::string& sub_path) override;
  std::string GetHtmlBody(const std::string& sub_path) override;
  std::string GetJson(const std::string& sub_path) override;

  // Use GetInstance: monitors register with the single instance.
  EndpointMonitorStatusPage();

 private:
  Mutex mutex_;
  std::set<EndpointMonitor*> monitors_ GUARDED_BY(mutex_);
};

}  // namespace velmora::rpc
