/*
 * Checks that one status server can answer for another below a URI prefix. The fixture registers
 * two linking pages with a child server and a nested page with a parent, so a request for
 * /child/metrics passes through the parent, the nested page and the child before a page answers.
 * The tests compare whole answers, content types and the parent's menu, and the last one repeats a
 * request over HTTP.
 */
#include "util/nested_status_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/http_client.h"
#include "util/http_server.h"
#include "util/status_server.h"

namespace velmora {
namespace {

// A child page that links to other child pages, and answers JSON at "/json".
class LinkingPage : public StatusServerPage {
 public:
  LinkingPage(const std::string& uri, const std::string& title) : StatusServerPage(uri, title) {}
  ContentType GetContentType(const std::string& sub_path) override {
    return sub_path == "/json" ? kJson : kHtml;
  }
  std::string GetHtmlBody(const std::string& sub_path) override {
    return "<a href=\"/metrics\">m</a><a href=\"/metrics/json\">j</a><a href=\"http://x/\">x</a>"
           "[" +
           sub_path + "]";
  }
  std::string GetJson(const std::string& sub_path) override {
    return "{\"link\": \"<a href=\\\"/metrics\\\">\"}";
  }
};

class NestedStatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_.RegisterAll({&child_root_, &child_metrics_});
    parent_.Register(&nested_);
  }

  LinkingPage child_root_{"/", "Child"};
  LinkingPage child_metrics_{"/metrics", "Child metrics"};
  StatusServer child_;
  // Keeps a bare pointer to child_, so child_ is declared before it and destroyed after it.
  NestedStatusServer nested_{&child_, "/child", "Child client"};
  StatusServer parent_;
};

TEST_F(NestedStatusServerTest, ForwardsBelowItsUriAndKeepsLinksThere) {
  const std::string body =
      "<a href=\"/child/metrics\">m</a><a href=\"/child/metrics/json\">j</a>"
      "<a href=\"http://x/\">x</a>";
  struct Case {
    std::string path;
    const StatusServerPage* page;
    std::string sub_path;
  };
  // The prefix goes in two steps: /child/metrics/x reaches the child server as /metrics/x, and its
  // /metrics page then sees /x.
  const Case cases[] = {
      {"/child", &child_root_, ""},
      {"/child/", &child_root_, ""},
      {"/child/metrics", &child_metrics_, ""},
      {"/child/metrics/x", &child_metrics_, "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string content_type;
    // Header and footer are expected unchanged, which holds only while they contain no href that
    // starts with a slash.
    EXPECT_EQ(parent_.HandleRequest(c.path, &content_type),
              c.page->GetHtmlHeader() + body + "[" + c.sub_path + "]" + c.page->GetHtmlFooter());
    EXPECT_EQ(content_type, "text/html");
  }
}

TEST_F(NestedStatusServerTest, OtherAnswersPassUnchanged) {
  std::string content_type;
  EXPECT_EQ(parent_.HandleRequest("/child/metrics/json", &content_type),
            "{\"link\": \"<a href=\\\"/metrics\\\">\"}");
  EXPECT_EQ(content_type, "application/json");

  // Cleared so that the type checked next has to come from this request.
  content_type = "";
  EXPECT_EQ(parent_.HandleRequest("/child/nosuch/x", &content_type), "/nosuch not found");
  EXPECT_EQ(content_type, "text/plain");
  StatusServer empty;
  NestedStatusServer nested(&empty, "/empty", "Empty");
  EXPECT_EQ(nested.DispatchRequest("/", &content_type), "No pages registered");
}

TEST_F(NestedStatusServerTest, IsHiddenFromTheDefaultMenu) {
  EXPECT_TRUE(nested_.DispatchesRequests());
  // The nested page is the parent's only page, so the table is empty when hidden pages are left
  // out.
  EXPECT_EQ(parent_.GenerateMenuHtml(false), "<table></table>");
  EXPECT_THAT(parent_.GenerateMenuHtml(true), ::testing::HasSubstr("href=\"/child\""));
}

TEST_F(NestedStatusServerTest, ServesTheChildOverHttp) {
  HttpServer http;
  http.Start("", testing_support::FreeTcpPort(), [this](const std::string& path, std::string* type) {
    return parent_.HandleRequest(path, type);
  });
  const testing_support::HttpReply reply = testing_support::HttpGet(http.GetPort(), "/child/metrics");
  EXPECT_EQ(reply.headers.at("Content-Type"), "text/html");
  EXPECT_THAT(reply.body, ::testing::HasSubstr("<a href=\"/child/metrics/json\">"));
  http.Stop();
}

}  // namespace
}  // namespace velmora
