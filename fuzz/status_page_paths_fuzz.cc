// What the status pages read out of a request's path, and the open-file
// table's keys.  The input is at once:
//   - a request path for a StatusServer with the pages that look at their
//     sub-path (the log with its query pieces, the open-file table, the
//     metrics with "/reset", the RPC page with its mode links, the landing
//     page): every reply has one of the page content types, and a path
//     outside the pages gets "<uri> not found" as plain text;
//   - a sub-path of the log page: its query always asks for 1 to
//     kMaxEntries entries, at a known level, in a known form;
//   - a decimal id (ParseDecimalId) and an open-file table key
//     ("<volume>:<file id>"): the id is read only when the text is exactly
//     digits within int64, and only such a key reaches the path resolver,
//     with that id.

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/journal_reader.h"
#include "base/text.h"
#include "fuzz/fuzz_target.h"
#include "rpc/rpc_status_page.h"
#include "util/http_landing_page.h"
#include "util/log_buffer.h"
#include "util/logging.h"
#include "util/metrics_status_page.h"
#include "util/open_file_table_statuspage.h"
#include "util/status_server.h"

namespace {

// Exactly digits, compared as text with the largest int64.
std::optional<int64_t> PlainDecimalId(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::string number(text);
  number.erase(0, std::min(number.find_first_not_of('0'), number.size() - 1));
  const std::string largest = std::to_string(std::numeric_limits<int64_t>::max());
  if (number.size() > largest.size() || (number.size() == largest.size() && number > largest)) {
    return std::nullopt;
  }
  return std::stoll(number);
}

class StatusPagesUnderFuzz {
 public:
  StatusPagesUnderFuzz()
      : log_(8), rpc_(16, 16), landing_(&pages_, "/", "00000000-0000-4000-8000-000000000001", true) {
    // No journal: the log page answers from its own lines, the same on every
    // machine.
    velmora::Journalctl::SetJournalDirectory("/nonexistent/velmora-fuzz-journal");
    log_.OnLogMessage("a line <b>with markup</b>");
    for (velmora::StatusServerPage* page :
         std::initializer_list<velmora::StatusServerPage*>{&log_, &table_, &metrics_, &rpc_, &landing_}) {
      pages_.Register(page);
    }
    table_.SetPathResolver([this](const std::string& volume, int64_t snapshot, int64_t file_id) {
      resolved_ = std::make_tuple(volume, snapshot, file_id);
      return velmora::OpenFileTableStatusPage::PathResolution{{"dir", "file"}, true};
    });
  }

  velmora::StatusServer& pages() { return pages_; }
  velmora::OpenFileTableStatusPage& table() { return table_; }
  std::optional<std::tuple<std::string, int64_t, int64_t>>& resolved() { return resolved_; }

 private:
  velmora::StatusServer pages_;
  velmora::util::LogBuffer log_;
  velmora::OpenFileTableStatusPage table_;
  velmora::MetricsStatusPage metrics_;
  velmora::RpcStatusPage rpc_;
  velmora::HttpLandingPage landing_;
  std::optional<std::tuple<std::string, int64_t, int64_t>> resolved_;
};

void CheckRequest(StatusPagesUnderFuzz* server, const std::string& path) {
  std::string content_type;
  std::string reply;
  try {
    reply = server->pages().HandleRequest(path, &content_type);
  } catch (const std::exception&) {
    // A page's refusal: the HTTP server answers it with an error.
    return;
  }
  VELMORA_FUZZ_CHECK(status_page_paths,
                     content_type == "text/html" || content_type == "text/plain" ||
                         content_type == "application/json" || content_type == "application/octet-stream",
                     content_type);
  const size_t slash = path.empty() ? std::string::npos : path.find('/', 1);
  const std::string uri = slash == std::string::npos ? path : path.substr(0, slash);
  if (uri != "/" && uri != "/log" && uri != "/oft" && uri != "/metrics" && uri != "/rpc") {
    VELMORA_FUZZ_CHECK(status_page_paths, reply == uri + " not found" && content_type == "text/plain",
                       reply.substr(0, 200));
  }
}

void CheckLogQuery(const std::string& sub_path) {
  using velmora::util::LogBuffer;
  const LogBuffer::Query query = LogBuffer::ParseQuery(sub_path);
  VELMORA_FUZZ_CHECK(status_page_paths, query.count >= 1 && query.count <= LogBuffer::kMaxEntries,
                     std::to_string(query.count));
  VELMORA_FUZZ_CHECK(status_page_paths,
                     query.level == velmora::kLogLevel_INFO || query.level == velmora::kLogLevel_DEBUG ||
                         query.level == velmora::kLogLevel_WARNING || query.level == velmora::kLogLevel_ERROR,
                     std::to_string(query.level));
  VELMORA_FUZZ_CHECK(status_page_paths,
                     query.form == velmora::Journalctl::kNone || query.form == velmora::Journalctl::kJson ||
                         query.form == velmora::Journalctl::kJsonFull,
                     std::to_string(query.form));
}

void CheckIdAndKey(StatusPagesUnderFuzz* server, const std::string& text) {
  const std::optional<int64_t> id = velmora::ParseDecimalId(text);
  VELMORA_FUZZ_CHECK(status_page_paths, id == PlainDecimalId(text), text.substr(0, 100));

  server->resolved().reset();
  const std::string name = server->table().ResolveFileName(text);
  const size_t colon = text.find(':');
  const std::optional<int64_t> key_id =
      colon == std::string::npos ? std::nullopt : PlainDecimalId(std::string_view(text).substr(colon + 1));
  if (!key_id) {
    VELMORA_FUZZ_CHECK(status_page_paths, !server->resolved() && name.empty(), text.substr(0, 100));
    return;
  }
  VELMORA_FUZZ_CHECK(status_page_paths,
                     server->resolved() == std::make_tuple(text.substr(0, colon), int64_t{0}, *key_id) &&
                         name == "file",
                     text.substr(0, 100));
}

}  // namespace

VELMORA_FUZZ_TARGET(status_page_paths) {
  static StatusPagesUnderFuzz* const server = new StatusPagesUnderFuzz();
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckRequest(server, input);
  CheckLogQuery(input);
  CheckIdAndKey(server, input);
  return 0;
}
