/*
 * Checks the constants page first by rebuilding the expected table from the live constant list and
 * comparing it byte for byte, then by changing two constants of its own and looking for their
 * rows. Constants are shared by the whole process, so the test that changes them puts them back
 * before it ends. The last test goes through a status server to check the menus and the content
 * type.
 */
#include "util/global_constant_status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/global_constant.h"
#include "base/text.h"
#include "util/status_server.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;

// At namespace scope, so both exist before the first test runs and are in the list the page walks.
GlobalConstant<std::string> page_text("test.constants_page.text", "", "Text shown on the page");
GlobalConstant<double> page_ratio("test.constants_page.ratio", 0.5, "Ratio shown on the page");

// Repeats the page's row markup exactly, so a change to one must be made in the other. Texts are
// inserted as given: the caller passes them already escaped.
std::string Row(const std::string& name, const std::string& style, const std::string& default_text,
                const std::string& current) {
  return "<tr class='mainTable' style='" + style + "'><td>" + name + "</td><td>" + default_text +
         "</td><td>" + current + "</td></tr>\n";
}

TEST(GlobalConstantStatusPageTest, ListsEveryConstantAndMarksChangedOnes) {
  GlobalConstantStatusPage page;
  EXPECT_EQ(page.GetUri(), "/constants");
  EXPECT_EQ(page.GetTitle(), "Constants");
  EXPECT_TRUE(page.IsHidden());

  std::string expected =
      "<h2>Constants</h2><table class='mainTable'>\n"
      "<tr class='mainTable' style='font-weight: bold'><td>Constant</td><td>Default value</td>"
      "<td>Current value</td></tr>\n";
  // Other tests of the process may have sized pools down: their rows are bold.
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    expected += Row(constant->GetName(), constant->IsDefault() ? "" : "font-weight: bold;",
                    EscapeHtml(constant->DefaultToString()), EscapeHtml(constant->ValueToString()));
  }
  expected += "</table>";
  EXPECT_EQ(page.GetHtmlBody(""), expected);
  // The sub-path changes nothing.
  EXPECT_EQ(page.GetHtmlBody("/json"), expected);
  // An empty default is an empty cell.
  EXPECT_THAT(expected, HasSubstr(Row("test.constants_page.text", "", "", "")));
  // A double is shown with six decimals, so 0.5 reads 0.500000.
  EXPECT_THAT(expected, HasSubstr(Row("test.constants_page.ratio", "", "0.500000", "0.500000")));
}

TEST(GlobalConstantStatusPageTest, ChangedValuesAreBoldAndTextIsEscaped) {
  GlobalConstantStatusPage page;
  ASSERT_TRUE(SetGlobalConstant("test.constants_page.text", "<b>pushed</b> & more"));
  // Accepted as a double; the expected text is read back from the constant below instead of being
  // spelled out.
  ASSERT_TRUE(SetGlobalConstant("test.constants_page.ratio", "nan"));
  std::string body = page.GetHtmlBody("");
  EXPECT_THAT(body, HasSubstr(Row("test.constants_page.text", "font-weight: bold;", "",
                                  "&lt;b&gt;pushed&lt;/b&gt; &amp; more")));
  // NaN is never the default.
  EXPECT_THAT(body, HasSubstr(Row("test.constants_page.ratio", "font-weight: bold;", "0.500000",
                                  page_ratio.ValueToString())));

  // Set back to the default value: normal again.
  ASSERT_TRUE(SetGlobalConstant("test.constants_page.text", ""));
  // Both constants must be back at their defaults, because the first test expects their rows
  // without bold and may run after this one.
  ASSERT_TRUE(SetGlobalConstant("test.constants_page.ratio", "0.5"));
  body = page.GetHtmlBody("");
  EXPECT_THAT(body, HasSubstr(Row("test.constants_page.text", "", "", "")));
  EXPECT_THAT(body, HasSubstr(Row("test.constants_page.ratio", "", "0.500000", "0.500000")));
}

TEST(GlobalConstantStatusPageTest, ListedOnlyOnTheInternalMenu) {
  GlobalConstantStatusPage page;
  StatusServer server;
  server.Register(&page);
  // The page is hidden, and it is the one page registered, so the public menu is an empty table.
  EXPECT_EQ(server.GenerateMenuHtml(false), "<table></table>");
  EXPECT_THAT(server.GenerateMenuHtml(true), HasSubstr("href=\"/constants\""));
  std::string content_type;
  EXPECT_THAT(server.HandleRequest("/constants", &content_type), HasSubstr("<h2>Constants</h2>"));
  EXPECT_EQ(content_type, "text/html");
}

}  // namespace
}  // namespace velmora
