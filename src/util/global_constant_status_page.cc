/*
 * Renders the registered global constants as one HTML table. The list is walked again on each
 * request and nothing is cached, so a value set at run time shows the next time the page is
 * loaded.
 */
#include "util/global_constant_status_page.h"

#include <sstream>

#include "base/global_constant.h"
#include "base/text.h"

namespace velmora {

GlobalConstantStatusPage::GlobalConstantStatusPage()
    : StatusServerPage("/constants", "Constants") {}

GlobalConstantStatusPage::~GlobalConstantStatusPage() = default;

std::string GlobalConstantStatusPage::GetHtmlBody(const std::string& sub_path) {
  std::ostringstream html;
  html << "<h2>Constants</h2><table class='mainTable'>\n";
  html << "<tr class='mainTable' style='font-weight: bold'><td>Constant</td><td>Default value</td>"
          "<td>Current value</td></tr>\n";
  // Text values may come from the registry's configuration: escaped.
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    // An unchanged constant still gets a style attribute, just an empty one: style='' against
    // style='font-weight: bold;'. Both values are escaped.
    html << "<tr class='mainTable' style='" << (constant->IsDefault() ? "" : "font-weight: bold;")
         << "'><td>" << constant->GetName() << "</td><td>"
         << EscapeHtml(constant->DefaultToString()) << "</td><td>"
         << EscapeHtml(constant->ValueToString()) << "</td></tr>\n";
  }
  html << "</table>";
  return html.str();
}

}  // namespace velmora
