/*
 * Supplies the default behaviour of a status page: an HTML frame around an empty body, a
 * plain-text reply for dispatch, and the mapping from content kinds to MIME names. GetHtmlHeader
 * gets its title and style sheet through the virtual getters, so a derived page changes the head
 * by overriding those alone. No function here writes to the object, so the defaults can run on
 * several threads without a lock.
 */
#include "util/status_server_page.h"

#include <utility>

namespace velmora {
namespace {

// The pieces are joined with nothing between them, so mind the breaks when editing: a space added
// where ".inverted:" and "active" meet would break that selector. The page test compares the whole
// sheet and its length, so a change here needs one there.
constexpr const char* kCommonCss =
    "body { font-family: Helvetica, Arial, sans-serif; } h1 { font-family: "
    "Calibri, Arial, "
    "sans-serif; font-size:36px; color: #194b7d; } table.mainTable { border: "
    "0px; font-size: "
    "14px; border-bottom: 1px solid #DDDDDD} tr.mainTable { vertical-align: "
    "top } "
    "tr.mainTable:nth-child(odd) { background-color: #DDDDDD } "
    "tr.mainTable:nth-child(even) { "
    "background-color: white } .mainTable td { text-align: left; padding: "
    "5px;} table { "
    "border: 0px; font-size: 14px;} pre { font-family: Courir, monospace "
    "}.landing_menu_item { "
    "background-color:#194b7d;padding: 10px;}.landing_menu_item "
    "{background-color:#194b7d;"
    "padding: 10px;}.inverted:link { font-size: 16px;font-weight: "
    "bold;background-color:#194b7d;"
    "color:#ebebeb;text-decoration:none}.inverted:visited {font-size: "
    "16px;font-weight: bold;"
    "background-color:#194b7d;color:#ebebeb;text-decoration:none}.inverted:"
    "active {font-size: "
    "16px;font-weight: "
    "bold;background-color:#194b7d;color:#ebebeb;text-decoration:none}"
    ".inverted:hover {font-size: 16px;font-weight: "
    "bold;background-color:#194b7d;color:#ebebeb;"
    "text-decoration:none}.rpc_title {font-weight: bold;font-size: "
    "small;}.rpc_content "
    "{padding-left: 2em;margin-bottom: 2em;font-size: smaller;}.rpc_content "
    "table tr td "
    "{vertical-align: top;}.rpc_protobuf {transition: 0.5s;white-space: "
    "nowrap;display: "
    "inline-block;}";

}  // namespace

// Takes an int, not the enum, so that a value outside the enum, such as 17, can be passed and
// reaches the default branch.
const char* StatusServerPage::ContentTypeName(int content_type) {
  switch (content_type) {
    case kHtml:
      return "text/html";
    case kText:
      return "text/plain";
    case kJson:
      return "application/json";
    case kBinary:
      return "application/octet-stream";
    default:
      return "text/plain";
  }
}

StatusServerPage::StatusServerPage(std::string uri, std::string title)
    : uri_(std::move(uri)), title_(std::move(title)) {}

StatusServerPage::~StatusServerPage() = default;

bool StatusServerPage::DispatchesRequests() const { return false; }

std::string StatusServerPage::DispatchRequest(const std::string& sub_path,
                                              std::string* content_type) {
  if (content_type != nullptr) {
    *content_type = "text/plain";
  }
  return "DispatchRequest used but not implemented";
}

std::string StatusServerPage::GetHtmlHeader() const {
  // Read once and used for both the title element and the heading, so the two agree. It goes in as
  // markup, so an override has to escape user-chosen text.
  const std::string title = GetTitle();
  return "<html><head><title>" + title + " &middot; Velmora</title><style>" + GetCss() +
         "</style></head><body><h1>Velmora &middot; Client &middot; " + title + "</h1>\n";
}

std::string StatusServerPage::GetHtmlFooter() const { return "</body></html>"; }

std::string StatusServerPage::GetTitle() const { return title_; }

std::string StatusServerPage::GetUri() const { return uri_; }

std::string StatusServerPage::GetCss() const { return kCommonCss; }

// The sub-path is ignored: even "/json" counts as HTML until a page overrides this together with
// the matching body operation.
StatusServerPage::ContentType StatusServerPage::GetContentType(const std::string& sub_path) {
  return kHtml;
}

std::string StatusServerPage::GetHtmlBody(const std::string& sub_path) { return ""; }

std::string StatusServerPage::GetText(const std::string& sub_path) { return ""; }

std::string StatusServerPage::GetJson(const std::string& sub_path) { return ""; }

std::string StatusServerPage::GetBinary(const std::string& sub_path) { return ""; }

bool StatusServerPage::IsHidden() const { return false; }

bool StatusServerPage::IsListedInPathList() const { return true; }

}  // namespace velmora
