/*
 * Tests the landing page along two paths: through a status server, for the menus, the JSON list
 * and the content types, and by calling the page directly, for the way metrics become table rows.
 * The facts test moves through three states in one body, with metrics absent, then set, then
 * awkward. Its order matters, since the rows reading "unknown" must be checked before the metrics
 * of those names are constructed.
 */
#include "util/http_landing_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include "base/json.h"
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "metrics/string_metrics.h"
#include "net/hostname.h"
#include "tests/support/http_client.h"
#include "util/http_server.h"
#include "util/status_server.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// A page that differs from the base class just in whether it appears in the JSON path list, which
// is separate from being hidden in the menu.
class Page : public StatusServerPage {
 public:
  Page(const std::string& uri, const std::string& title, bool listed = true)
      : StatusServerPage(uri, title), listed_(listed) {}
  bool IsListedInPathList() const override { return listed_; }

 private:
  const bool listed_;
};

class HttpLandingPageTest : public ::testing::Test {
 protected:
  // Registered by pointer to fixture members. The server is declared before the landing pages, so
  // it is constructed before them and outlives them, as they require.
  void SetUp() override { server_.RegisterAll({&root_, &internal_, &metrics_, &oft_}); }

  StatusServer server_;
  HttpLandingPage root_{&server_, "/", "", false};
  HttpLandingPage internal_{&server_, "/internal", "", true};
  Page metrics_{"/metrics", "Metrics"};
  Page oft_{"/oft", "Open File Table"};
};

TEST_F(HttpLandingPageTest, MenusShowTheirPages) {
  std::string content_type;
  const std::string root = server_.HandleRequest("/", &content_type);
  EXPECT_EQ(content_type, "text/html");
  EXPECT_THAT(root,
              HasSubstr("<table><tr><td valign='top'>" + server_.GenerateMenuHtml(false) +
                        "</td><td style=\"vertical-align:top;\"><table class=\"mainTable\">"));
  // Both landing pages are hidden, so the public menu links to neither of them, not even to the
  // page being shown.
  EXPECT_THAT(root, Not(HasSubstr("href=\"/internal\"")));
  EXPECT_THAT(root, Not(HasSubstr("href=\"/\"")));
  // Blanks in titles become non-breaking ones in the menu, so the raw title would not be found.
  EXPECT_THAT(root, HasSubstr(">Open&nbsp;File&nbsp;Table</a>"));

  const std::string internal = server_.HandleRequest("/internal", &content_type);
  EXPECT_THAT(internal, HasSubstr("href=\"/internal\">Client&nbsp;Status</a>"));
  // The internal menu links to both landing pages, which share one title and differ in their path.
  EXPECT_THAT(internal, HasSubstr("href=\"/\">Client&nbsp;Status</a>"));
  // Any other sub-path is the HTML page.
  EXPECT_EQ(server_.HandleRequest("/internal/foo", &content_type).substr(0, 200),
            internal.substr(0, 200));
  EXPECT_EQ(content_type, "text/html");
}

TEST_F(HttpLandingPageTest, JsonListsThePagePaths) {
  // Left out of the path list, but not hidden: it must be missing from both JSON answers and still
  // be in the HTML menu.
  Page dump("/client-minidump", "Crash dump", false);
  server_.Register(&dump);
  std::string content_type;
  // The path is the page "/" followed by the sub-path "/json", hence the two slashes.
  EXPECT_EQ(server_.HandleRequest("//json", &content_type),
            R"({"status_page_paths":[{"path":"/metrics"},{"path":"/oft"}]})");
  EXPECT_EQ(content_type, "application/json");
  EXPECT_EQ(server_.HandleRequest("/internal/json", &content_type),
            R"({"status_page_paths":[{"path":"/"},{"path":"/internal"},{"path":"/metrics"},)"
            R"({"path":"/oft"}]})");
  // The HTML menu still lists the page kept out of the path list.
  EXPECT_THAT(server_.HandleRequest("/", &content_type), HasSubstr("href=\"/client-minidump\""));

  // A path that is not UTF-8 does not break the answer.
  Page odd("/\xff\xfe", "Odd");
  server_.Register(&odd);
  const nlohmann::json answer =
      nlohmann::json::parse(server_.HandleRequest("//json", &content_type));
  // Each of the two invalid bytes is replaced by one U+FFFD, which is EF BF BD in UTF-8. The new
  // page is expected as the last entry.
  EXPECT_EQ(answer["status_page_paths"].back()["path"], "/\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(HttpLandingPageFactsTest, FactsComeFromTheMetrics) {
  StatusServer server;
  HttpLandingPage page(&server, "/", "a1b2c3d4-0000-1111-2222-333344445555", false);

  HttpServer http;
  // Started for the status URL row, which has a value below although this test sets no metric for
  // it. No request is sent, so the handler's answer does not matter.
  http.Start("", testing_support::FreeTcpPort(), [](const std::string&, std::string*) { return "x"; });
  const std::string url =
      "http://" + GetLocalHostname() + ":" + std::to_string(http.GetPort()) + "/";

  std::vector<std::pair<std::string, std::string>> rows = page.CollectClientInfo();
  // Without metrics: unknown values and no time rows.
  const std::string pid = std::to_string(GetPid());
  // The time rows are missing because "unknown" does not parse as a number; the other texts are
  // shown as they are.
  EXPECT_THAT(rows,
              ElementsAre(Pair("Mount point", "unknown"),
                          Pair("Client UUID", "a1b2c3d4-0000-1111-2222-333344445555"),
                          Pair("Open volumes", "unknown"), Pair("Velmora: Release", "unknown"),
                          Pair("Hostname", "unknown"), Pair("PID", pid),
                          Pair("Kernel version", "unknown"), Pair("Status page URL", url)));

  // From here on the page finds these metrics by name. There is none for the status URL, which
  // still comes from the running HTTP server.
  StringMetric mount_point("/client/mount_point", "Mount point");
  StringMetric volumes("/client/mounted_volume_uuid", "Open volumes");
  StringMetric global_now("/metrics/global_now_millis", "Now");
  StringMetric version("/client/version", "Release");
  StringMetric start_time("/metrics/global_starttime_millis", "Start");
  StringMetric hostname("/client/hostname", "Host");
  StringMetric kernel("/client/kernel_version", "Kernel");
  mount_point.Set("/mnt/<team> & co");
  // One text value holding two volumes: it is split at the blank, and the blank added after the
  // value accounts for the closing break expected below.
  volumes.Set("u1 u2");
  // The .75 is cut off, so the row shows 1700000000123 ms, which is 1700000000123000000 ns.
  global_now.Set("1700000000123.75");
  version.Set("0.1");
  // Exactly "0" hides the start time row, though it would parse as a number.
  start_time.Set("0");
  hostname.Set("node1");
  kernel.Set("6.1.0");

  rows = page.CollectClientInfo();
  EXPECT_THAT(
      rows,
      ElementsAre(Pair("Mount point", "/mnt/&lt;team&gt; &amp; co"),
                  Pair("Client UUID", "a1b2c3d4-0000-1111-2222-333344445555"),
                  Pair("Open volumes", "u1<br />u2<br />"),
                  Pair("Velmora: Global time", FormatTimestampNs(1700000000123000000)),
                  Pair("Velmora: Release", "0.1"), Pair("Hostname", "node1"), Pair("PID", pid),
                  Pair("Kernel version", "6.1.0"), Pair("Status page URL", url)));

  // A start time other than 0 is shown; an empty mount point and volume list
  // and a time that is no number are left out or empty.
  start_time.Set("1700000001000");
  // The metric still exists, so its text is empty instead of "unknown", and the row is dropped.
  mount_point.Set("");
  volumes.Set("");
  global_now.Set("soon");
  // An empty UUID leaves out that row as well.
  HttpLandingPage anonymous(&server, "/", "", false);
  rows = anonymous.CollectClientInfo();
  EXPECT_THAT(rows, ElementsAre(Pair("Open volumes", ""), Pair("Velmora: Release", "0.1"),
                                Pair("Velmora: Start time", FormatTimestampNs(1700000001000000000)),
                                Pair("Hostname", "node1"), Pair("PID", pid),
                                Pair("Kernel version", "6.1.0"), Pair("Status page URL", url)));

  std::string html;
  // The page collects its rows again when asked for its body, so this comparison needs the metrics
  // to stay unchanged in between.
  for (const auto& [label, value] : rows) {
    html += "<tr class=\"mainTable\"><td>" + label + "</td><td>" + value + "</td></tr>";
  }
  // No page was registered with this server, not even the ones under test, so the menu part is an
  // empty table.
  EXPECT_EQ(anonymous.GetHtmlBody(""),
            "<table><tr><td valign='top'><table></table></td><td style=\"vertical-align:top;\">"
            "<table class=\"mainTable\">" +
                html + "</table></td></tr></table>");
  http.Stop();
}

}  // namespace
}  // namespace velmora
