#pragma once

// The directory of one client's status pages and the dispatcher that turns a
// request path into a reply text and a content type.  Pages are found by the
// first segment of the path ("/metrics" of "/metrics/json"); the rest of the
// path is the page's sub-path.
//
// The status server does not own its pages: a page must stay alive while it
// is registered, and its owner stops the HTTP server (or whatever else
// dispatches) before it unregisters and destroys the page.
//
// Thread safety: every operation may run on any thread.  One mutex guards
// the directory for lookups, insertions and removals; pages are called after
// it is released, so a page may dispatch into another status server or ask
// this one for its menu.  A page found by a request or a menu counts as in
// use until that caller is done with it, and Unregister returns only once
// the page is no longer in use (except by the unregistering thread itself,
// a page that removes itself): its owner may destroy it then, with requests
// still arriving.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class StatusServerPage;

class StatusServer {
 public:
  StatusServer();
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Adds the page under its URI.  A null page, a URI that does not begin
  // with '/' and a URI held by another page are fatal; registering the same
  // page again changes nothing.
  void Register(StatusServerPage* page);
  // The same checks, but a taken URI is left as it is, silently.
  void RegisterIfNotAlreadyRegistered(StatusServerPage* page);
  // Register / Unregister of every non-null entry, in order.
  void RegisterAll(const std::vector<StatusServerPage*>& pages);
  void UnregisterAll(const std::vector<StatusServerPage*>& pages);
  // Removes the entry under the page's URI, whichever page it holds; logs at
  // Error when there is none.  Then waits until no request or menu uses the
  // page any more.  A null page is fatal.
  void Unregister(StatusServerPage* page);

  // The reply to `path` (without query string): the page's answer with
  // *content_type set from its content kind; "No pages registered" or
  // "<uri> not found" with *content_type "text/plain" (the latter repeats
  // the request's path, which must not be left to a browser's guess of the
  // type).  What a page throws passes to the caller.
  std::string HandleRequest(const std::string& path, std::string* content_type);

  // The landing menu: a table of links to the pages in URI order, internal
  // (hidden) pages only with `include_internal`.
  std::string GenerateMenuHtml(bool include_internal);
  // The same pages, less those kept out of path lists when `listed_only`, as
  // a JSON array of objects {"path": <uri>}.
  nlohmann::json GenerateMenuJson(bool include_internal, bool listed_only);

 private:
  // Copies of the directory's entries, in URI order, each taken in use;
  // the caller releases them.
  std::vector<StatusServerPage*> Pages();
  // A page in use by the calling thread from Use to Release.
  void Use(StatusServerPage* page) REQUIRES(mutex_);
  void Release(StatusServerPage* page);

  Mutex mutex_;
  std::map<std::string, StatusServerPage*> pages_ GUARDED_BY(mutex_);
  // The pages in use, with the number of their uses.
  std::map<const StatusServerPage*, int> in_use_ GUARDED_BY(mutex_);
  // Wakes Unregister when a use ends.
  ConditionVariable released_;
};

}  // namespace velmora
