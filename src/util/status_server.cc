/*
 * Maps URIs to pages, answers requests by passing them to the matching page, and builds menus of
 * the registered pages. Pages are not owned, and they run without the mutex held, so each one is
 * counted as in use from lookup until Release. Unregister waits for those counts, which lets an
 * owner destroy its page as soon as it returns. A list kept by each thread lets a page unregister
 * itself while serving.
 */
#include "util/status_server.h"

#include <algorithm>
#include <utility>

#include "base/json.h"

#include "base/scope_exit.h"
#include "base/text.h"
#include "util/logging.h"
#include "util/status_server_page.h"

namespace velmora {

StatusServer::StatusServer() = default;
StatusServer::~StatusServer() = default;

namespace {

// The URI of a page about to be registered; a null page or a URI without a
// leading '/' is fatal.
std::string CheckedUri(StatusServerPage* page) {
  // Checked before GetUri is called through the pointer.
  CHECK(page != nullptr);
  std::string uri = page->GetUri();
  CHECK(!uri.empty() && uri[0] == '/') << "URI needs to start with /: " << uri;
  return uri;
}

// The pages the calling thread uses, of any status server: a page that
// unregisters itself while it serves does not wait for its own use.
thread_local std::vector<std::pair<const StatusServer*, const StatusServerPage*>> pages_used_here;

// Counts instead of answering yes or no, because a thread can use the same page more than once,
// for instance when a page builds a menu that includes itself.
int UsesHere(const StatusServer* server, const StatusServerPage* page) {
  return static_cast<int>(std::count(pages_used_here.begin(), pages_used_here.end(), std::pair(server, page)));
}

}  // namespace

// The caller must hold mutex_, and must have held it since finding the page; otherwise Unregister
// could finish between the lookup and the count.
void StatusServer::Use(StatusServerPage* page) {
  ++in_use_[page];
  pages_used_here.emplace_back(this, page);
}

// Undoes one Use on the thread that made it. Call it without mutex_, which it takes itself.
void StatusServer::Release(StatusServerPage* page) {
  // Searches from the back to drop the latest matching use. A reverse iterator's base points one
  // element further on, so std::next comes before base() to erase the element that was found.
  const auto mine = std::find(pages_used_here.rbegin(), pages_used_here.rend(), std::pair<const StatusServer*, const StatusServerPage*>(this, page));
  if (mine != pages_used_here.rend()) pages_used_here.erase(std::next(mine).base());
  MutexLock lock(&mutex_);
  const auto found = in_use_.find(page);
  // An entry is removed at zero, so a page missing from in_use_ is one that nobody uses.
  if (found != in_use_.end() && --found->second == 0) in_use_.erase(found);
  released_.NotifyAll();
}

// Registering the same page twice is harmless, but a different page under a taken URI is fatal.
void StatusServer::Register(StatusServerPage* page) {
  const std::string uri = CheckedUri(page);
  MutexLock lock(&mutex_);
  const auto item = pages_.emplace(uri, page);
  CHECK(item.second || item.first->second == page)
      << "StatusServerPage URI already registered:" << uri;
}

// Here the first page keeps the URI: emplace leaves an existing entry as it is, and the new page
// is silently not registered.
void StatusServer::RegisterIfNotAlreadyRegistered(StatusServerPage* page) {
  const std::string uri = CheckedUri(page);
  MutexLock lock(&mutex_);
  pages_.emplace(uri, page);
}

void StatusServer::RegisterAll(const std::vector<StatusServerPage*>& pages) {
  for (StatusServerPage* page : pages) {
    if (page != nullptr) Register(page);
  }
}

void StatusServer::UnregisterAll(const std::vector<StatusServerPage*>& pages) {
  for (StatusServerPage* page : pages) {
    if (page != nullptr) Unregister(page);
  }
}

// Erasing the entry first keeps new requests from finding the page, so the number of uses to wait
// for can only shrink. Waiting gives up the mutex, which Release needs in order to lower the
// count.
void StatusServer::Unregister(StatusServerPage* page) {
  CHECK(page != nullptr);
  const std::string uri = page->GetUri();
  size_t erased = 0;
  {
    MutexLock lock(&mutex_);
    erased = pages_.erase(uri);
    // A request or a menu that found the page before may still be using it;
    // its owner destroys it once this returns.
    const int own = UsesHere(this, page);
    for (;;) {
      const auto found = in_use_.find(page);
      // With 3 uses of which 1 is this thread's own, the wait ends when the other 2 are released.
      // Waiting for zero would block a page that unregisters itself for ever.
      if (found == in_use_.end() || found->second <= own) break;
      released_.Wait(&lock);
    }
  }
  if (erased == 0) LOG(ERROR) << "StatusServerPage URI is not registered: " << uri;
}

std::string StatusServer::HandleRequest(const std::string& path, std::string* content_type) {
  std::string uri = path;
  std::string rest;
  // The search starts at 1 to skip the leading slash. "/metrics/reset" becomes the URI "/metrics"
  // and the rest "/reset", while "/metrics" alone leaves the rest empty.
  const size_t slash = path.empty() ? std::string::npos : path.find('/', 1);
  if (slash != std::string::npos) {
    uri = path.substr(0, slash);
    rest = path.substr(slash);
  }

  StatusServerPage* page = nullptr;
  {
    MutexLock lock(&mutex_);
    const auto found = pages_.find(uri);
    if (found == pages_.end()) {
      // The dispatcher's own texts are said to be plain text: the "not
      // found" text repeats the request's path, which a browser left to
      // guess the type could take for markup.
      if (content_type != nullptr) *content_type = "text/plain";
      return pages_.empty() ? "No pages registered" : uri + " not found";
    }
    page = found->second;
    // Counted under the same lock as the lookup, so the pointer stays valid after the lock is
    // given up.
    Use(page);
  }
  // Runs after the return value has been built, and also when the page throws, so the count cannot
  // be left behind.
  const ScopeExit release([this, page] { Release(page); });

  // Such a page gets the content type pointer and fills it itself. It sees "/" where the other
  // pages see an empty rest.
  if (page->DispatchesRequests()) {
    return page->DispatchRequest(rest.empty() ? "/" : rest, content_type);
  }
  // The kind may depend on the rest of the path, and it decides both the reported type and which
  // method of the page is called.
  const int kind = page->GetContentType(rest);
  if (content_type != nullptr) *content_type = StatusServerPage::ContentTypeName(kind);
  switch (kind) {
    case StatusServerPage::kHtml:
      return page->GetHtmlHeader() + page->GetHtmlBody(rest) + page->GetHtmlFooter();
    case StatusServerPage::kText:
      return page->GetText(rest);
    case StatusServerPage::kJson:
      return page->GetJson(rest);
    case StatusServerPage::kBinary:
      return page->GetBinary(rest);
    default:
      return "";
  }
}

// Every page returned is already marked as used, and the caller must Release each one on the same
// thread. Copying the list lets callers ask the pages for titles and flags without holding the
// mutex.
std::vector<StatusServerPage*> StatusServer::Pages() {
  std::vector<StatusServerPage*> pages;
  MutexLock lock(&mutex_);
  pages.reserve(pages_.size());
  for (const auto& [uri, page] : pages_) {
    pages.push_back(page);
    Use(page);
  }
  return pages;
}

std::string StatusServer::GenerateMenuHtml(bool include_internal) {
  std::string html = "<table>";
  const std::vector<StatusServerPage*> pages = Pages();
  // Releases all the pages, including those the loop skips as hidden, since Pages counted every
  // one.
  const ScopeExit release([this, &pages] {
    for (StatusServerPage* page : pages) Release(page);
  });
  for (StatusServerPage* page : pages) {
    if (page->IsHidden() && !include_internal) continue;
    html += "<tr><td class='landing_menu_item'><a class='inverted' href=\"" + page->GetUri() +
            "\">" + ReplaceAll(page->GetTitle(), " ", "&nbsp;") + "</a></td></tr>";
  }
  return html + "</table>";
}

// Yields an array of objects such as {"path": "/metrics"}. The two flags filter separately:
// include_internal admits hidden pages, and listed_only drops those that do not want to be in the
// path list.
nlohmann::json StatusServer::GenerateMenuJson(bool include_internal, bool listed_only) {
  nlohmann::json paths = nlohmann::json::array();
  const std::vector<StatusServerPage*> pages = Pages();
  const ScopeExit release([this, &pages] {
    for (StatusServerPage* page : pages) Release(page);
  });
  for (StatusServerPage* page : pages) {
    if (page->IsHidden() && !include_internal) continue;
    if (!page->IsListedInPathList() && listed_only) continue;
    paths.push_back({{"path", page->GetUri()}});
  }
  return paths;
}

}  // namespace velmora
