/*
 * Builds the HTML body of the resolver's status page from whichever target cache is attached.
 * Attaching, detaching and rendering take the same mutex, so a detach waits for a body in
 * progress. Rendering copies the entries first and formats the rows from that copy.
 */
#include "rpc/resolver_status_page.h"

#include "base/text.h"
#include "foundation/RESOLVER.pb.h"
#include "rpc/target_cache.h"

namespace velmora {

ResolverStatuspage* ResolverStatuspage::Instance() {
  static ResolverStatuspage page;
  return &page;
}

ResolverStatuspage::ResolverStatuspage() : StatusServerPage("/resolver", "Resolver") {}

void ResolverStatuspage::AttachCache(TargetCache* cache) {
  MutexLock lock(&mutex_);
  cache_ = cache;
}

void ResolverStatuspage::DetachCache(TargetCache* cache) {
  MutexLock lock(&mutex_);
  // With A attached, then B, a late detach of A leaves B on show.
  if (cache_ == cache) {
    cache_ = nullptr;
  }
}

std::string ResolverStatuspage::GetHtmlBody(const std::string& /*sub_path*/) {
  MutexLock lock(&mutex_);
  if (cache_ == nullptr) {
    return "";
  }
  const TargetCache::Entries entries = cache_->CopyEntries();
  std::string body =
      "<h2>Resolver Cache</h2><table class=\"mainTable\">\n"
      "<tr style='font-weight: bold'><td>Target</td><td>Status</td><td>Endpoints</td>"
      "<td>Accessed</td></tr>";
  // Target names and addresses come from channels' users and from the
  // registry: escaped, never markup.
  for (const auto& [name, entry] : entries) {
    // The generated name function returns an empty string for a number outside the enum, leaving
    // that status cell blank.
    body += "<tr class=\"mainTable\"><td>" + EscapeHtml(entry.target) + "</td><td>" +
            resolver::ResolveTargetResult_Name(
                static_cast<resolver::ResolveTargetResult>(entry.result)) +
            "</td><td>[" + EscapeHtml(JoinEndpoints(entry.endpoints, ", ")) + "]</td><td>" +
            (entry.accessed ? "true" : "false") + "</td></tr>";
  }
  // Asked for separately from the entries, so this text can be newer than the rows above it.
  body += "</table></p>Last registry target resolution result: " +
          EscapeHtml(cache_->GetRegistryResolutionResult());
  return body;
}

}  // namespace velmora
