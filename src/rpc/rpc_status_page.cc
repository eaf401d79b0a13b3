/*
 * Records RPCs in a bounded table and renders them as HTML or JSON. RegisterRpcAttempt and
 * RecordAttemptEnd build up an entry, and RecordResponse with a final response marks it finished
 * and puts its key into one of two histories. The table holds the data while the queues hold only
 * keys and decide what is evicted. Calls for one RPC must pass the same call id and start time,
 * since together they are the key. Times are kept on the steady clock and shifted to system time
 * only for output.
 */
#include "rpc/rpc_status_page.h"

#include <algorithm>
#include <boost/lockfree/queue.hpp>
#include "base/json.h"
#include <utility>

#include "base/global_constant.h"
#include "base/text.h"
#include "net/client_request_data.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

GlobalConstant<int64_t> rpc_trace_size(
    "rpc_trace_size", 50, "Defines how many RPCs are kept in history if RPC status page is enabled");
GlobalConstant<int32_t> rpc_status_page_verbosity(
    "rpc_status_page_verbosity", 1,
    "Verbosity of the RPC status page, higher number is more details, 0-3");

struct RpcPageMode {
  const char* link;
  const char* label;
  const char* description;
};

// Indexed by mode value, so the order of the rows must match the mode constants from kOff to
// kVerbose. The link is also the sub-path that GenerateStatusPage compares with.
constexpr RpcPageMode kRpcPageModes[] = {
    {"off", "disabled", "All recording of RPCs is disabled"},
    {"retried", "retried", "RPCs are recorded that were retried at least once"},
    {"ondemand", "on-demand",
     "All RPCs are recorded with limited details which are filled on demand (page generation)"},
    {"verbose", "everything", "All RPCs are recorded with full detail"},
};

// Runs inside an onclick attribute in double quotes, hence the single quotes only. It expects the
// code in front of it to have set the variable protobufs; the final "return false" keeps the
// browser from following the "#" link.
constexpr char kRpcProtobufToggle[] =
    "for (i = 0; i != protobufs.length; i++) {"
    "  if (protobufs[i].style.whiteSpace === 'pre') {"
    "    protobufs[i].style.whiteSpace = 'nowrap';"
    "    protobufs[i].style.backgroundColor = 'rgb(255,255,255)';"
    "  } else {"
    "    protobufs[i].style.whiteSpace = 'pre';"
    "    protobufs[i].style.backgroundColor = 'rgb(240,240,240)';"
    "  }"
    "}"
    "return false;";

std::string RpcEntryLink() {
  return std::string("<a href=\"#\" onclick=\"var protobufs = "
                     "this.getElementsByClassName('rpc_protobuf');") +
         kRpcProtobufToggle + "\">";
}

// Converts the request at most once: a text that is already there is kept, and an entry without a
// request is left as it is. The data size is filled in the same step, so it appears together with
// the text.
void MakeRequestText(RpcStatusInfo* info) {
  if (!info->request_text.empty() || info->request == nullptr) {
    return;
  }
  info->request_text = rpc::MessageText(*info->request->request_message());
  info->data_size = info->request->data_size();
}

// Replaces the previous response text, so a streaming RPC keeps only its latest one, while the
// request text is made just the first time.
void MakeResponseText(RpcStatusInfo* info, const google::protobuf::Message& response) {
  info->response_text = rpc::MessageText(response);
  MakeRequestText(info);
}

void InitializeRpcEntry(RpcStatusInfo* info, uint32_t call_id, const char* method_name,
                        const std::shared_ptr<rpc::ClientRequestData>& request) {
  info->call_id = call_id;
  info->method_name = method_name;
  info->request = request;
  // Room for the first attempt and one retry without reallocating.
  info->attempts.reserve(2);
}

int64_t SteadyNowNs() { return GetClock()->GetSteadyTimeNs(); }

// A finished RPC's list: newest first.
struct RenderedRpc {
  // The start time from the table key, used only for sorting; lists of RPCs in flight use it too.
  int64_t start_ns;
  std::string html;
};

// Sorts the caller's vector in place: starts 5, 9, 7 come out as 9, 7, 5. RPCs with equal starts
// keep the order in which the table delivered them.
std::string JoinNewestFirst(std::vector<RenderedRpc>* rpcs) {
  std::stable_sort(rpcs->begin(), rpcs->end(), [](const RenderedRpc& a, const RenderedRpc& b) {
    return a.start_ns > b.start_ns;
  });
  std::string html;
  for (const RenderedRpc& rpc : *rpcs) {
    html += rpc.html;
  }
  return html;
}

}  // namespace

// Lock-free bounded queues of keys: finished RPCs by history, and every
// entry in order of creation.
struct RpcStatusPage::Queues {
  using KeyQueue =
      boost::lockfree::queue<CallIdPlusStartTime, boost::lockfree::fixed_sized<true>>;
  // With fixed_sized<true> the nodes are allocated here and push returns false on a full queue
  // instead of allocating more. The eviction loops in TrackNewEntry and PushToHistory rely on
  // that.
  Queues(size_t history_capacity, size_t max_unfinished)
      : retried_or_failed(history_capacity),
        without_retries(history_capacity),
        created(max_unfinished) {}

  static void Drain(KeyQueue* queue) {
    CallIdPlusStartTime key;
    while (queue->pop(key)) {
    }
  }

  KeyQueue retried_or_failed;
  KeyQueue without_retries;
  KeyQueue created;
};

RpcStatusPage* RpcStatusPage::GetInstance() {
  // The trace size is read once, on the first call; the queues keep that capacity for the life of
  // the process.
  static RpcStatusPage page(rpc_trace_size.Get(), kDefaultMaxUnfinished);
  return &page;
}

RpcStatusPage::RpcStatusPage(int64_t history_capacity, int64_t max_unfinished)
    : StatusServerPage("/rpc", "RPCs"),
      table_(DefaultConcurrentHashmapLocks(ConcurrentHashmap<int, int>::kDefaultTableSize),
             ConcurrentHashmap<int, int>::kDefaultTableSize) {
  if (history_capacity < 1 || history_capacity > kMaxHistoryCapacity) {
    LOG(WARNING) << "rpc_trace_size " << history_capacity << " is outside 1 to "
                 << kMaxHistoryCapacity << ", the RPC status page keeps "
                 << std::clamp<int64_t>(history_capacity, 1, kMaxHistoryCapacity);
  }
  // The lower bound of 1 matters: with a capacity of 0, push and pop would both fail and the
  // eviction loops would never end. A trace size of 0 therefore keeps one RPC per history.
  queues_ = std::make_unique<Queues>(std::clamp<int64_t>(history_capacity, 1, kMaxHistoryCapacity),
                                     std::clamp<int64_t>(max_unfinished, 1, kMaxHistoryCapacity));
}

// Defined here, where Queues is a complete type, because std::unique_ptr needs that to delete it.
RpcStatusPage::~RpcStatusPage() = default;

void RpcStatusPage::SetMode(int32_t mode) {
  // Out-of-range values move to the nearest mode. Relaxed order is enough for a value that
  // publishes no other data.
  mode_.store(std::clamp<int32_t>(mode, kOff, kVerbose), std::memory_order_relaxed);
}

void RpcStatusPage::ApplyVerbositySetting() { SetMode(rpc_status_page_verbosity.Get()); }

// Bounds the entries that never finish. With room for two keys, A and B, adding C fails, A is
// popped and its entry erased unless a history owns it, then C is pushed. The loop repeats because
// another thread may take the freed place first.
void RpcStatusPage::TrackNewEntry(const CallIdPlusStartTime& key) {
  while (!queues_->created.push(key)) {
    CallIdPlusStartTime oldest;
    if (queues_->created.pop(oldest)) {
      // Entries in a history leave through it; the others would stay forever.
      table_.UpdateAndMaybeErase(oldest, [](RpcStatusInfo* info) { return !info->in_history; });
    }
  }
}

// Makes room by dropping the oldest key of the same history along with its table entry, so many
// successful RPCs cannot push out the failed ones. Erase can find nothing, for example after
// ClearRecords, which empties the table but not the queues.
void RpcStatusPage::PushToHistory(bool retried_or_failed, const CallIdPlusStartTime& key) {
  Queues::KeyQueue& history =
      retried_or_failed ? queues_->retried_or_failed : queues_->without_retries;
  while (!history.push(key)) {
    CallIdPlusStartTime oldest;
    if (history.pop(oldest) && !table_.Erase(oldest)) {
      LOG(INFO) << "Cannot remove old RPC in status page (call_id=" << oldest.call_id
                << "): call id not registered";
    }
  }
}

void RpcStatusPage::RegisterRpcAttempt(uint32_t call_id, int64_t start_ns,
                                       const char* method_name, uint32_t attempt_call_id,
                                       const std::string& target,
                                       const std::shared_ptr<rpc::ClientRequestData>& request,
                                       int64_t timeout_ms) {
  if (!RecordsAttempt(call_id, attempt_call_id)) return;
  const int32_t mode = this->mode();
  const CallIdPlusStartTime key{call_id, start_ns};
  const int64_t now = SteadyNowNs();
  // A retry has the same key as the first attempt, so it adds to the existing entry; only the
  // first call fills in the method and the request. The end time of 0 marks the attempt as still
  // waiting.
  const bool created = table_.CreateAndOrUpdate(key, [&](RpcStatusInfo* info, bool is_new) {
    if (is_new) {
      InitializeRpcEntry(info, call_id, method_name, request);
    }
    info->attempts.push_back(RpcAttemptInfo{target, now, 0, attempt_call_id, "", timeout_ms});
    if (mode == kVerbose) {
      MakeRequestText(info);
    }
  });
  if (created) {
    TrackNewEntry(key);
  }
}

// Without an error, only an entry that exists gets its end time. An error creates a missing entry,
// so a failure shows up even if the attempt was not registered. The end time must come from the
// steady clock, as rendering subtracts the attempt's start from it.
void RpcStatusPage::RecordAttemptEnd(uint32_t call_id, int64_t start_ns, const char* method_name,
                                     const std::shared_ptr<rpc::ClientRequestData>& request,
                                     int64_t end_ns, const pbrpc::RPCHeader_ErrorResponse* error) {
  const CallIdPlusStartTime key{call_id, start_ns};
  if (error == nullptr) {
    table_.UpdateIfPresent(key, [&](RpcStatusInfo* info) {
      if (!info->attempts.empty()) {
        info->attempts.back().end_ns = end_ns;
      }
    });
    return;
  }
  const std::string error_text = rpc::MessageText(*error);
  const int64_t now = SteadyNowNs();
  const bool created = table_.CreateAndOrUpdate(key, [&](RpcStatusInfo* info, bool is_new) {
    if (is_new) {
      InitializeRpcEntry(info, call_id, method_name, request);
      // The target and timeout of an unregistered attempt are not known here, so placeholders
      // stand in and the time of recording serves as the start. The attempt also ensures that the
      // back() calls below have an element.
      info->attempts.push_back(RpcAttemptInfo{"unknown target", now, 0, call_id, "", 0});
    }
    info->attempts.back().end_ns = end_ns;
    info->attempts.back().error_text = error_text;
    MakeRequestText(info);
  });
  if (created) {
    TrackNewEntry(key);
  }
}

// An interim response marks the RPC as streaming and leaves it unfinished; only a final one moves
// it to a history. The mode is the one the caller passes, not the page's current one. A null
// response still finishes the RPC, just without a text.
void RpcStatusPage::RecordResponse(int32_t mode, uint32_t call_id, int64_t start_ns, bool interim,
                                   const google::protobuf::Message* response) {
  const CallIdPlusStartTime key{call_id, start_ns};
  bool retried_or_failed = false;
  const bool existed = table_.UpdateIfPresent(key, [&](RpcStatusInfo* info) {
    if (interim) {
      info->streaming = true;
    }
    retried_or_failed = info->RetriedOrFailed();
    if (response != nullptr && (mode == kVerbose || retried_or_failed || info->streaming)) {
      MakeResponseText(info, *response);
    }
    if (!interim) {
      // Set before the key is pushed: otherwise TrackNewEntry could erase the entry in between and
      // leave the history with a key that has no entry.
      info->in_history = true;
    }
  });
  // Runs after the table update, not inside it, because PushToHistory may itself erase from the
  // table. An entry that was evicted or never recorded is not pushed.
  if (existed && !interim) {
    PushToHistory(retried_or_failed, key);
  }
}

void RpcStatusPage::ClearRecords() { table_.Clear(); }

// The queues are drained before the table is cleared. In the reverse order, an entry added in
// between could lose its key and stay in the table with no queue left to evict it.
void RpcStatusPage::ClearAll() {
  Queues::Drain(&queues_->retried_or_failed);
  Queues::Drain(&queues_->without_retries);
  Queues::Drain(&queues_->created);
  table_.Clear();
}

// Changes the entry too: for an RPC in flight, the request text is made now if it is missing. A
// finished one is shown with the texts stored while it ran. Texts from requests, responses and
// errors pass through EscapeHtml before they enter the page.
std::string RpcStatusPage::RenderRpc(const CallIdPlusStartTime& key, RpcStatusInfo* info,
                                     int64_t now_ns, int64_t steady_to_system_ns) {
  const bool in_flight = info->InFlight();
  if (in_flight) {
    MakeRequestText(info);
  }
  // The duration runs from the first attempt's start to the last one's end, or to now while in
  // flight, so it includes the waits between retries.
  const int64_t first_start = info->attempts.empty() ? key.start_time_ns : info->attempts[0].start_ns;
  const int64_t last_end = in_flight ? now_ns : info->attempts.back().end_ns;
  const std::string link = RpcEntryLink();

  std::string html = "<div class=\"rpc_title\">" + EscapeHtml(info->method_name) + " (";
  if (info->request != nullptr) {
    html += std::to_string(info->request->interface_id()) + "/" +
            std::to_string(info->request->proc_id());
  }
  html += info->streaming ? ", streaming RPC" : "";
  html += ") (duration: " + FormatDurationNs(last_end - first_start) + ")</div>";
  html += "<div class=\"rpc_content\"><table><tr><td>Header:</td><td>" + link +
          "<div class=\"rpc_header rpc_protobuf\">";
  if (info->request != nullptr) {
    html += EscapeHtml(rpc::MessageText(info->request->send_header()));
  }
  html += "</div></a></td></tr>";
  if (!info->request_text.empty()) {
    html += "<tr><td>Request:</td><td>" + link + "<div class=\"rpc_request rpc_protobuf\">" +
            EscapeHtml(info->request_text) + "</div></a></td></tr>";
  }
  if (info->data_size >= 0) {
    html += "<tr><td>Data Size:</td><td>" + std::to_string(info->data_size) + "</td></tr>";
  }
  html += "<tr><td>Attempts(" + std::to_string(info->attempts.size()) +
          "):</td><td><div class=\"rpc_attempts\">";
  for (size_t k = 0; k < info->attempts.size(); ++k) {
    const RpcAttemptInfo& attempt = info->attempts[k];
    // The offset turns steady time into system time: with the steady clock at 5 s and the system
    // clock at 1005 s it is 1000 s, and an attempt started at 3 s shows as 1003 s.
    html += link + "<div class=\"rpc_attempt rpc_protobuf\">Attempt " + std::to_string(k + 1) +
            ", CallId " + std::to_string(attempt.call_id) + ": " + EscapeHtml(attempt.target) +
            ", " + FormatTimestampNs(attempt.start_ns + steady_to_system_ns) + "\n -> ";
    if (attempt.end_ns != 0) {
      html += (attempt.error_text.empty() ? std::string("success") : EscapeHtml(attempt.error_text)) +
              " (duration: " + FormatDurationNs(attempt.end_ns - attempt.start_ns) +
              ", timeout " + FormatDurationNs(attempt.timeout_ms * 1000000) + ")\n";
    } else {
      // Time left, with milliseconds scaled to nanoseconds: a start at 10 s with a timeout of
      // 5,000 ms gives 3 s at 12 s. It turns negative once the timeout has passed.
      html += "waiting for response, timeout in " +
              FormatDurationNs(attempt.start_ns + attempt.timeout_ms * 1000000 - now_ns);
    }
    html += "\n</div></a><br/>";
  }
  html += "</div></td></tr>";
  if (!info->response_text.empty()) {
    html += std::string("<tr><td>") + (info->streaming ? "Last " : "") + "Response:</td><td>" +
            link + "<div class=\"rpc_response rpc_protobuf\">" + EscapeHtml(info->response_text) +
            "</div></a></td></tr>";
  }
  html += "</table></div>";
  return html;
}

// Requesting a page can change state: a sub-path such as "/verbose" switches the mode before the
// page is built, so the page already shows the new mode. "/off" also discards all records; other
// sub-paths leave the mode alone.
std::string RpcStatusPage::GenerateStatusPage(const std::string& sub_path) {
  for (int32_t m = kRetried; m <= kVerbose; ++m) {
    if (sub_path == std::string("/") + kRpcPageModes[m].link) {
      SetMode(m);
    }
  }
  if (sub_path == "/off") {
    SetMode(kOff);
    ClearAll();
  }
  const int32_t current = mode();
  std::string html = "<div>RPCs, sorted by performance degradation (" +
                     std::to_string(NumberOfRecordedRpcs()) + " RPCs):</div><table>";
  for (int32_t m = kOff; m <= kVerbose; ++m) {
    const RpcPageMode& row = kRpcPageModes[m];
    html += "<tr>";
    if (m == current) {
      html += std::string("<td><b>") + row.label + "</b></td>";
    } else {
      html += std::string("<td><a href=\"/rpc/") + row.link + "\">" + row.label + "</a></td>";
    }
    html += std::string("<td><small>") + row.description + "</small></td></tr>";
  }
  html += "</table>";
  html += std::string(
              "<hr /><a href=\"/rpc/json\">JSON</a><br /><a href=\"#\" onclick=\"var protobufs = "
              "document.getElementsByClassName('rpc_protobuf');") +
          kRpcProtobufToggle + "\"><div>Full report (show all hidden protobufs)</div></a>";

  const int64_t now = SteadyNowNs();
  // Taken once per page, so all entries are converted with the same offset.
  const int64_t steady_to_system = GetClock()->GetSystemTimeNs() - now;
  std::vector<RenderedRpc> in_flight, retried_or_failed, without_retries;
  table_.IterateAndMaybeErase([&](RpcStatusInfo* info, const CallIdPlusStartTime& key) {
    // In flight is tested first, so an RPC that is still running after a retry is listed there and
    // not among the finished ones.
    std::vector<RenderedRpc>* list = info->InFlight()          ? &in_flight
                                     : info->RetriedOrFailed() ? &retried_or_failed
                                                               : &without_retries;
    list->push_back({key.start_time_ns, RenderRpc(key, info, now, steady_to_system)});
    // False keeps the entry; rendering removes nothing.
    return false;
  });
  const std::string trace_size = std::to_string(rpc_trace_size.Get());
  html += "<div><h3> Stuck RPCs</h3></div><div><h3>RPCs in flight</h3>" +
          JoinNewestFirst(&in_flight) + "<h3>Last " + trace_size +
          " finished RPCs with retries or error</h3>" + JoinNewestFirst(&retried_or_failed) +
          "</div><div><h3>Last " + trace_size + " finished RPCs w/o retries</h3>" +
          JoinNewestFirst(&without_retries) + "</div>";
  return html;
}

// Groups entries as the HTML page does and also makes missing request texts for RPCs in flight.
// Absent texts, end times and errors are left out rather than written as empty values, so a
// missing "end-ns" means that the attempt is waiting.
std::string RpcStatusPage::GenerateJson(const std::string& /*sub_path*/) {
  const int64_t steady_to_system = GetClock()->GetSystemTimeNs() - SteadyNowNs();
  nlohmann::json root = {{"in-flight", nlohmann::json::array()},
                         {"finished-with-error", nlohmann::json::array()},
                         {"finished-success", nlohmann::json::array()}};
  table_.IterateAndMaybeErase([&](RpcStatusInfo* info, const CallIdPlusStartTime& /*key*/) {
    const bool in_flight = info->InFlight();
    if (in_flight) {
      MakeRequestText(info);
    }
    nlohmann::json rpc = {{"name", info->method_name}};
    if (info->request != nullptr) {
      rpc["header"] = rpc::MessageText(info->request->send_header());
      rpc["interface-id"] = info->request->interface_id();
      rpc["proc-id"] = info->request->proc_id();
    }
    if (!info->request_text.empty()) {
      rpc["request"] = info->request_text;
    }
    if (!info->response_text.empty()) {
      rpc["response"] = info->response_text;
    }
    nlohmann::json attempts = nlohmann::json::array();
    for (const RpcAttemptInfo& attempt : info->attempts) {
      nlohmann::json item = {{"callid", attempt.call_id},
                             {"target", attempt.target},
                             {"start-ns", attempt.start_ns + steady_to_system},
                             {"request-timeout-ns", attempt.timeout_ms * 1000000}};
      if (attempt.end_ns != 0) {
        item["end-ns"] = attempt.end_ns + steady_to_system;
      }
      if (!attempt.error_text.empty()) {
        item["error"] = attempt.error_text;
      }
      attempts.push_back(std::move(item));
    }
    rpc["attempts"] = std::move(attempts);
    const char* list = in_flight                 ? "in-flight"
                       : info->RetriedOrFailed() ? "finished-with-error"
                                                 : "finished-success";
    root[list].push_back(std::move(rpc));
    return false;
  });
  // Texts from servers need not be valid UTF-8: replace what is not.
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

StatusServerPage::ContentType RpcStatusPage::GetContentType(const std::string& sub_path) {
  return sub_path == "/json" ? kJson : kHtml;
}

std::string RpcStatusPage::GetHtmlBody(const std::string& sub_path) {
  return GenerateStatusPage(sub_path);
}

std::string RpcStatusPage::GetJson(const std::string& sub_path) { return GenerateJson(sub_path); }

bool RpcStatusPage::IsHidden() const { return true; }

// Gives, for example, "20001:3 (17) " for interface 20001, procedure 3 and call 17. The closing
// blank lets callers append text directly. A null request fails the CHECK and ends the process.
std::string DescribeRequestForLogging(const std::shared_ptr<rpc::ClientRequestData>& request) {
  CHECK(request.get() != nullptr) << "client_request_data_.get() != nullptr";
  return std::to_string(request->interface_id()) + ":" + std::to_string(request->proc_id()) +
         " (" + std::to_string(request->call_id()) + ") ";
}

}  // namespace velmora
