#pragma once

// The front page of the status server: a menu of links to the registered
// pages beside a table of facts about the client (mount point, client UUID,
// open volumes, times, release, host, process, kernel, status page URL),
// read from the client's metrics when the page is asked for.  Its JSON form
// (sub-path "/json") lists the page paths, so tools can find every page.
//
// The client registers two: "/" without internal pages and "/internal" with
// them.  Both are themselves internal pages.
//
// The status server is not owned and must outlive the page.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/status_server_page.h"

namespace velmora {

class StatusServer;

class HttpLandingPage : public StatusServerPage {
 public:
  HttpLandingPage(StatusServer* status_server, const std::string& path,
                  const std::string& client_uuid, bool show_internal);
  ~HttpLandingPage() override;

  ContentType GetContentType(const std::string& sub_path) override;
  std::string GetHtmlBody(const std::string& sub_path) override;
  std::string GetJson(const std::string& sub_path) override;
  bool IsHidden() const override { return true; }

  // The rows of the fact table: (label, value as HTML).
  std::vector<std::pair<std::string, std::string>> CollectClientInfo();

  // The text of one metric from a name -> text values map: "unknown" when
  // it is missing, else every value followed by one blank.
  static std::string GetMetricValueText(
      const std::map<std::string, std::vector<std::string>>& metric_values,
      const std::string& name);

 private:
  StatusServer* const status_server_;
  const std::string client_uuid_;
  const bool show_internal_;
};

}  // namespace velmora
