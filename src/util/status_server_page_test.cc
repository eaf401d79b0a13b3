/*
 * Checks the defaults of a page and how a derived page changes them, by calling the page directly
 * with no status server or HTTP involved. The base class is instantiated as it is for the frame,
 * the empty bodies and the dispatch fallback. JsonPage then overrides some operations to show that
 * the inherited header picks them up, and it is also the page that several threads read at once.
 */
#include "util/status_server_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// A separate copy of the style sheet, broken at other places but equal once the pieces are joined.
// Being independent of the constant in the page's source, it makes an accidental edit there fail
// the test.
constexpr const char* kExpectedCss =
    "body { font-family: Helvetica, Arial, sans-serif; } h1 { font-family: "
    "Calibri, Arial, sans-serif; font-size:36px; color: #194b7d; } "
    "table.mainTable { border: 0px; font-size: 14px; border-bottom: 1px solid "
    "#DDDDDD} tr.mainTable { vertical-align: top } tr.mainTable:nth-child(odd) "
    "{ background-color: #DDDDDD } tr.mainTable:nth-child(even) { "
    "background-color: white } .mainTable td { text-align: left; padding: "
    "5px;} table { border: 0px; font-size: 14px;} pre { font-family: Courir, "
    "monospace }.landing_menu_item { background-color:#194b7d;padding: "
    "10px;}.landing_menu_item {background-color:#194b7d;padding: "
    "10px;}.inverted:link { font-size: 16px;font-weight: "
    "bold;background-color:#194b7d;color:#ebebeb;text-decoration:none}."
    "inverted:visited {font-size: 16px;font-weight: "
    "bold;background-color:#194b7d;color:#ebebeb;text-decoration:none}."
    "inverted:active {font-size: 16px;font-weight: "
    "bold;background-color:#194b7d;color:#ebebeb;text-decoration:none}."
    "inverted:hover {font-size: 16px;font-weight: "
    "bold;background-color:#194b7d;color:#ebebeb;text-decoration:none}.rpc_"
    "title {font-weight: bold;font-size: small;}.rpc_content {padding-left: "
    "2em;margin-bottom: 2em;font-size: smaller;}.rpc_content table tr td "
    "{vertical-align: top;}.rpc_protobuf {transition: 0.5s;white-space: "
    "nowrap;display: inline-block;}";  // NOLINT

TEST(StatusServerPageTest, BasePageAnswersAnEmptyHtmlBodyInTheFrame) {
  StatusServerPage page("/plain", "Plain Page");
  EXPECT_EQ(page.GetUri(), "/plain");
  EXPECT_EQ(page.GetTitle(), "Plain Page");
  EXPECT_EQ(page.GetCss(), kExpectedCss);
  // Pins the length as well, so an edit that changes the length of both copies still has to be
  // confirmed here.
  EXPECT_EQ(page.GetCss().size(), 1301u);
  EXPECT_EQ(page.GetHtmlHeader(),
            std::string("<html><head><title>Plain Page &middot; Velmora</title><style>") +
                kExpectedCss +
                "</style></head><body><h1>Velmora &middot; Client &middot; Plain "
                "Page</h1>\n");
  EXPECT_EQ(page.GetHtmlFooter(), "</body></html>");
  EXPECT_EQ(page.GetContentType("/anything"), StatusServerPage::kHtml);
  for (const std::string sub_path : {"", "/", "/json"}) {
    EXPECT_EQ(page.GetHtmlBody(sub_path), "");
    EXPECT_EQ(page.GetText(sub_path), "");
    EXPECT_EQ(page.GetJson(sub_path), "");
    EXPECT_EQ(page.GetBinary(sub_path), "");
  }
  EXPECT_FALSE(page.DispatchesRequests());
  EXPECT_FALSE(page.IsHidden());
  EXPECT_TRUE(page.IsListedInPathList());
}

TEST(StatusServerPageTest, UnimplementedDispatchAnswersPlainText) {
  StatusServerPage page("/p", "P");
  // Starts as another type, so the check below proves that the call overwrote it.
  std::string content_type = "text/html";
  EXPECT_EQ(page.DispatchRequest("/x", &content_type), "DispatchRequest used but not implemented");
  EXPECT_EQ(content_type, "text/plain");
  EXPECT_EQ(page.DispatchRequest("/x", nullptr), "DispatchRequest used but not implemented");
}

TEST(StatusServerPageTest, ContentTypeNames) {
  const struct {
    // An int rather than the enum, to make room for 17, which is no enumerator and must give the
    // fallback name.
    int type;
    const char* name;
  } cases[] = {{StatusServerPage::kHtml, "text/html"},
               {StatusServerPage::kText, "text/plain"},
               {StatusServerPage::kJson, "application/json"},
               {StatusServerPage::kBinary, "application/octet-stream"},
               {17, "text/plain"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(StatusServerPage::ContentTypeName(c.type), c.name) << c.type;
  }
}

// A page in the style of the later ones: its own style rules, a JSON form
// at "/json" and a hidden entry.
class JsonPage : public StatusServerPage {
 public:
  JsonPage() : StatusServerPage("/json_page", "Json Page") {}
  std::string GetCss() const override { return StatusServerPage::GetCss() + ".own {}"; }
  // Only the exact sub-path "/json" selects JSON; "" and, for example, "/json/" stay HTML.
  ContentType GetContentType(const std::string& sub_path) override {
    return sub_path == "/json" ? kJson : kHtml;
  }
  std::string GetHtmlBody(const std::string& sub_path) override { return "<p>body</p>"; }
  std::string GetJson(const std::string& sub_path) override { return "{}"; }
  bool IsHidden() const override { return true; }
};

// JsonPage does not override GetHtmlHeader, so its title and the extra ".own {}" rule can appear
// only if the inherited header calls the virtual getters.
TEST(StatusServerPageTest, HeaderIsBuiltFromTheOverriddenOperations) {
  JsonPage page;
  EXPECT_THAT(page.GetHtmlHeader(), StartsWith("<html><head><title>Json Page &middot;"));
  EXPECT_THAT(page.GetHtmlHeader(), ::testing::HasSubstr(".own {}</style>"));
  EXPECT_THAT(page.GetHtmlHeader(), EndsWith("Client &middot; Json Page</h1>\n"));
  EXPECT_EQ(page.GetContentType("/json"), StatusServerPage::kJson);
  EXPECT_EQ(page.GetContentType(""), StatusServerPage::kHtml);
  EXPECT_TRUE(page.IsHidden());
}

TEST(StatusServerPageTest, PagesAnswerFromSeveralThreadsAtOnce) {
  JsonPage page;
  // Built before the threads start and only read by them, so they can share it without a lock.
  const std::string expected = page.GetHtmlHeader() + page.GetHtmlBody("") + page.GetHtmlFooter();
  std::vector<std::thread> threads;
  // One counter per thread: each writes its own element, which needs no lock. This would not hold
  // for a vector of bool, whose elements can share a byte.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing t while the thread runs.
    threads.emplace_back([&page, &expected, &mismatches, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string answer =
            page.GetHtmlHeader() + page.GetHtmlBody("") + page.GetHtmlFooter();
        mismatches[t] += answer == expected ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : threads) {
    // The joins also order the threads' writes before the read of the counters below.
    thread.join();
  }
  EXPECT_THAT(mismatches, ::testing::Each(0));
}

}  // namespace
}  // namespace velmora
