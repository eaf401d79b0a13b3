#pragma once

// "/users" ("Users"): the access-key bindings of the client by scope (user,
// context, client), with key ids only: secrets and keys never appear.  No
// JSON form of its own.  The client object registers it with its other
// pages.
//
// Thread safety: each request reads copies that the repository makes under
// its lock.

#include <string>

#include "util/status_server_page.h"

namespace velmora {

class AccessKeyRepository;

class UsersStatusPage : public StatusServerPage {
 public:
  // `repository` is not owned and outlives the page.
  explicit UsersStatusPage(AccessKeyRepository* repository);

  std::string GetHtmlBody(const std::string& sub_path) override;

 private:
  AccessKeyRepository* const repository_;
};

}  // namespace velmora
