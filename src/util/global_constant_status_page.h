#pragma once

// The "/constants" page: every tunable constant with its default and current
// value, changed ones in bold, so an operator sees at a glance what the
// command line or the registry's configuration changed.  An internal page,
// HTML only; the sub-path is ignored.

#include <string>

#include "util/status_server_page.h"

namespace velmora {

class GlobalConstantStatusPage : public StatusServerPage {
 public:
  GlobalConstantStatusPage();
  ~GlobalConstantStatusPage() override;

  std::string GetHtmlBody(const std::string& sub_path) override;
  bool IsHidden() const override { return true; }
};

}  // namespace velmora
