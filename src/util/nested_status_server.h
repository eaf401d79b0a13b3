#pragma once

// A page that hangs a whole second status server under one URI of another:
// a request for <uri>/<rest> is answered by the child's page for <rest>
// (its page "/" for <uri> alone).  HTML answers have the child's absolute
// links moved below <uri>; other answers pass unchanged.  The page is hidden
// from the parent's default menu.
//
// The child server is not owned and must outlive the page.

#include <string>

#include "util/status_server_page.h"

namespace velmora {

class StatusServer;

class NestedStatusServer : public StatusServerPage {
 public:
  NestedStatusServer(StatusServer* child, const std::string& uri, const std::string& title);
  ~NestedStatusServer() override;

  bool DispatchesRequests() const override { return true; }
  std::string DispatchRequest(const std::string& sub_path, std::string* content_type) override;
  bool IsHidden() const override { return true; }

 private:
  StatusServer* const child_;
};

}  // namespace velmora
