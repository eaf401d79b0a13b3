#include "util/nested_status_server.h"

#include "base/text.h"
#include "util/logging.h"
#include "util/status_server.h"

namespace velmora {

NestedStatusServer::NestedStatusServer(StatusServer* child, const std::string& uri,
                                       const std::string& title)
    : StatusServerPage(uri, title), child_(child) {
  CHECK(child_ != nullptr);
}

NestedStatusServer::~NestedStatusServer() = default;

std::string NestedStatusServer::DispatchRequest(const std::string& sub_path,
                                                std::string* content_type) {
  const std::string text = child_->HandleRequest(sub_path, content_type);
  if (content_type != nullptr && *content_type != "text/html") return text;
  // The child's pages link absolutely to their own paths; keep those links
  // inside this page's URI.
  return ReplaceAll(text, "href=\"/", "href=\"" + GetUri() + "/");
}

}  // namespace velmora
