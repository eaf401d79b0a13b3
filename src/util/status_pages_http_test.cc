// The metric, Prometheus and NFS pages served by a real status server over
// HTTP on a loopback port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/exec.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/prometheus_export.h"
#include "tests/support/http_client.h"
#include "tests/support/metric_lookup.h"
#include "util/http_server.h"
#include "util/metrics_status_page.h"
#include "util/nfs_status_page.h"
#include "util/status_server.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts three pages behind one StatusServer and an HttpServer on a free port, so each test sees
// what a browser or a scraper would. The first two pages are shared by the process; the NFS page
// belongs to the fixture and reads files from a temporary directory.
class StatusPagesHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/status_pages_http_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // page reads it. The log file named below is not created, and the NFS test relies on that.
    std::ofstream(dir_ / "nfs.cfg") << "NFS_CORE_PARAM { Enable_NLM = false; }\n";
    nfs_ =
        std::make_unique<NfsStatusPage>((dir_ / "nfs.cfg").string(), (dir_ / "nfs.log").string());
    server_.RegisterAll(
        {MetricsStatusPage::Get(), PrometheusMetricsExporterPage::Get(), nfs_.get()});
    http_.Start("", testing_support::FreeTcpPort(), [this](const std::string& path, std::string* type) {
      return server_.HandleRequest(path, type);
    });
    ASSERT_TRUE(http_.IsStarted());
  }
  void TearDown() override {
    // Requests must end before the pages are unregistered, and the pages must be unregistered
    // before nfs_ is destroyed with the fixture.
    http_.Stop();
    server_.UnregisterAll(
        {MetricsStatusPage::Get(), PrometheusMetricsExporterPage::Get(), nfs_.get()});
    fs::remove_all(dir_);
  }

  testing_support::HttpReply Get(const std::string& path) {
    return testing_support::HttpGet(http_.GetPort(), path);
  }

  fs::path dir_;
  std::unique_ptr<NfsStatusPage> nfs_;
  StatusServer server_;
  HttpServer http_;
};

// The path after "/metrics" selects what the page does: "/metrics/reset" reaches it as "/reset".
// The reset is carried out by the request itself, so the counter goes from 3 to 0 without a
// further call.
TEST_F(StatusPagesHttpTest, MetricsPageShowsAndResetsTheMetrics) {
  // The brackets in the description check that it is escaped inside the title attribute.
  CounterMetric counter("/http_test/requests", "Requests <seen>.");
  counter.IncrementBy(3);

  testing_support::HttpReply reply = Get("/metrics");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.headers.at("Content-Type"), "text/html");
  EXPECT_THAT(reply.body,
              StartsWith("<html><head><title>Monitoring Metrics &middot; Velmora</title>"
                         "<style>"));
  EXPECT_THAT(reply.body, HasSubstr("<h1>Velmora &middot; Client &middot; Monitoring Metrics</h1>"
                                    "\n<a href=\"#\" onclick="));
  EXPECT_THAT(reply.body, HasSubstr("<td title=\"Requests &lt;seen&gt;.\">/http_test/requests</td>"
                                    "<td>3"));
  EXPECT_THAT(reply.body, HasSubstr("/time/coarse_clock"));
  // A sub-path that the page gives no separate meaning to shows the same body as the page itself.
  EXPECT_EQ(Get("/metrics/json").body, Get("/metrics").body);

  reply = Get("/metrics/reset");
  EXPECT_EQ(reply.headers.at("Content-Type"), "text/html");
  EXPECT_THAT(reply.body,
              HasSubstr("</h1>\nCalled reset on all registered metrics.</body></html>"));
  EXPECT_EQ(counter.Value(), 0);
}

// Checks the export twice: by exact text for one counter and one histogram, and by an external
// parser for the page as a whole, which also covers the metrics that this test did not create.
TEST_F(StatusPagesHttpTest, PrometheusPageIsPlainTextThatAPrometheusParserReads) {
  // Confines the hostname pair added next to this test, as the registry is shared by the whole
  // process and the pair becomes a label on the exported metrics.
  ScopedGlobalQualifiers qualifiers;
  MetricRegistry::Get().InsertStringPair("hostname", "node7.example.com");
  CounterMetric counter("/http_test/scraped", "Scraped.");
  counter.Increment();
  LatencyHistogramMetric latency("/http_test/latency", "Latency.");
  // Adds the value 2500 four times, which is why the exported count below is 4 and not 1.
  latency.AddSample(2500, 4);

  const testing_support::HttpReply reply = Get("/prometheus/anything");
  EXPECT_EQ(reply.headers.at("Content-Type"), "text/plain");
  EXPECT_THAT(reply.body, HasSubstr("# TYPE velmora_http_test_scraped counter\n"
                                    "velmora_http_test_scraped {hostname=\"node7.example.com\"} "
                                    "1.000000 "));
  EXPECT_THAT(reply.body, HasSubstr("velmora_http_test_latency_nanos_count{hostname=\"node7."
                                    "example.com\"} 4 "));

  // The checker is a separate program that takes a file name, so the reply is first saved. The
  // stream closes at the end of its statement, before the checker starts.
  const fs::path page = dir_ / "page.prom";
  std::ofstream(page) << reply.body;
  const ExecResult check =
      ExecAndGetOutput({VELMORA_SYSTEM_PYTHON, VELMORA_PROMETHEUS_TEXT_CHECK, page.string()}, 60);
  // On failure the message carries the checker's output and the whole page, since the temporary
  // directory is removed afterwards.
  EXPECT_EQ(check.status, 0) << check.output << check.error << "\n" << reply.body;
}

// The page ignores the rest of the path. It shows the configuration file's content, and for the
// missing log file an error text in the same place instead of failing the request.
TEST_F(StatusPagesHttpTest, NfsPageIsServedForEverySubPath) {
  const testing_support::HttpReply reply = Get("/nfs/any/path");
  EXPECT_EQ(reply.headers.at("Content-Type"), "text/html");
  EXPECT_THAT(reply.body, HasSubstr("<title>NFS &middot; Velmora</title>"));
  EXPECT_THAT(reply.body, HasSubstr("NFS_CORE_PARAM { Enable_NLM = false; }\n</pre>"));
  EXPECT_THAT(reply.body,
              HasSubstr("<pre>Could not open file &quot;" + (dir_ / "nfs.log").string()));
}

}  // namespace
}  // namespace velmora
