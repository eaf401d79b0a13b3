/*
 * Renders which access key applies to a local user, a mount handle or the whole client. A request
 * makes three separate repository calls, one for each scope, and appends the results in that
 * order, so a binding changed between two calls can show in one section and not yet in another.
 * Both tables come from one template, given the key type and a function that turns a key into
 * text.
 */
#include "rpc/users_status_page.h"

#include <map>
#include <string>

#include "base/text.h"
#include "rpc/access_key_repository.h"

namespace velmora {
namespace {

// Serves for an empty table and for an empty client key id alike.
constexpr char kNoneRegistered[] = "<p><i>None registered</i></p>";

// The bindings as a two-column table; handles and key ids come from users of
// the mount, so both are escaped.
template <typename Key>
std::string BindingTable(const std::map<Key, AccessKeyBinding>& bindings, const char* first_column,
                         std::string (*key_text)(const Key&)) {
  if (bindings.empty()) {
    return kNoneRegistered;
  }
  std::string html = "<table class='mainTable'>\n";
  html += "<tr class='mainTable' style='font-weight: bold'><td>";
  // Inserted without escaping, so callers must pass fixed text such as "uid", not outside data.
  html += first_column;
  html += "</td><td>access key id</td></tr>\n";
  // A std::map iterates in key order: uid 2 comes before uid 10, but handle "10" before handle
  // "2".
  for (const auto& [key, binding] : bindings) {
    // Escaping follows key_text, which must therefore return plain text; markup from it would show
    // up literally.
    html += "<tr class='mainTable' style=''><td>" + EscapeHtml(key_text(key)) + "</td><td>" +
            EscapeHtml(binding.key_id) + "</td></tr>\n";
  }
  html += "</table>\n";
  return html;
}

// Takes a reference to match the key_text pointer type; a by-value parameter would not convert.
std::string UidText(const uint64_t& uid) { return std::to_string(uid); }
std::string HandleText(const std::string& handle) { return handle; }

}  // namespace

UsersStatusPage::UsersStatusPage(AccessKeyRepository* repository)
    : StatusServerPage("/users", "Users"), repository_(repository) {}

std::string UsersStatusPage::GetHtmlBody(const std::string& /*sub_path*/) {
  std::string html =
      "<h2>Access keys</h2>"
      "<h3>Users bound to access key (<i>user</i> scope)</h3>"
      "<p>The following local users are bound to an access key and "
      "will act as the associated user. Users can check their effective "
      "identity with <i>lunsel whoami</i>. "
      "All other users are subject to IP-based or certificate-based "
      "authentication, if configured."
      "</p>";
  html += BindingTable<uint64_t>(repository_->GetUserBindings(), "uid", &UidText);
  html +=
      "<h3>Access contexts bound to access key (<i>context</i> scope)</h3>"
      "<p>The following mount handles exist and are bound to access keys. "
      "They are effective when accessing the mount point as "
      " &lt;handle&gt;@&lt;volume-uuid&gt;. "
      "This should only be used if all users are trusted."
      "</p>";
  html += BindingTable<std::string>(repository_->GetContextBindings(), "handle", &HandleText);
  html +=
      "<h3>Global access key (<i>client</i> scope)</h3>"
      "<p>"
      "All access from this machine on this client is bound to the "
      "following access key (if no other user-specific key is set). "
      "This should only be used if all users on this machine are trusted, if"
      " other users are allowed to access this mount point "
      "(<i>allow_other</i>)."
      "</p>";
  const std::string client_key_id = repository_->GetClientAccessKeyId();
  if (client_key_id.empty()) {
    html += kNoneRegistered;
  } else {
    html += "<p>Access key id for all uids:" + EscapeHtml(client_key_id) + "</p>";
  }
  return html;
}

}  // namespace velmora
