// The journal reader's rendering of entries (one JSON object a line, as the
// journal tool writes them): any text renders or is left out, and in HTML
// every value is escaped, so the only markup is the renderer's own.

#include <cstring>
#include <string>

#include "base/journal_reader.h"
#include "fuzz/fuzz_target.h"

namespace {

// The tags the renderer writes itself; a '<' that starts anything else came
// from an entry's value unescaped.
bool OnlyRendererMarkup(const std::string& html) {
  static const char* const kOwnTags[] = {
      "<div class=\"logmessage\">", "<div class=\"metadata\">", "<div class=\"fullmessage\">",
      "</div>", "<pre>", "</pre>"};
  static const std::string kClassedPre = "<pre class=\"";
  for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    bool known = false;
    for (const char* tag : kOwnTags) {
      known = known || html.compare(at, std::strlen(tag), tag) == 0;
    }
    if (!known && html.compare(at, kClassedPre.size(), kClassedPre) == 0) {
      size_t end = at + kClassedPre.size();
      while (end < html.size() && html[end] >= 'a' && html[end] <= 'z') {
        ++end;
      }
      known = html.compare(end, 2, "\">") == 0;
    }
    if (!known) {
      return false;
    }
  }
  return true;
}

}  // namespace

VELMORA_FUZZ_TARGET(journal_entries) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  velmora::Journalctl::RenderLogEntries(text, /*html=*/false);
  const std::string html = velmora::Journalctl::RenderLogEntries(text, /*html=*/true);
  VELMORA_FUZZ_CHECK(journal_entries, OnlyRendererMarkup(html), html);
  return 0;
}
