#pragma once

// RpcStatusPage: the record of the process's RPCs with their attempts,
// targets, errors and, depending on the mode, request and response texts,
// shown as "/rpc" (HTML) and "/rpc/json".  The retry context reports each
// attempt's start and end, the per-call control reports when a response is
// taken; the page keeps the RPCs in flight and two bounded histories of
// finished ones (retried or failed, and the others), rpc_trace_size each.
//
// Modes (the page's own links "/rpc/off", "/rpc/retried", "/rpc/ondemand",
// "/rpc/verbose" switch them):
//   0 off       nothing is recorded; switching to it clears everything
//   1 retried   RPCs from their second attempt on, or once an attempt failed
//   2 ondemand  every RPC; texts made only when a page or a failure needs them
//   3 verbose   every RPC with its request and response texts
//
// Bounds: a finished RPC stays until rpc_trace_size later RPCs of its
// history finished.  RPCs whose response is never taken (a control given up
// with CancelAndWait, a caller that drops its callback's result) never reach
// a history; at most `max_unfinished` such entries are kept, the oldest
// dropped first, so the page cannot grow without limit.
//
// Every text on the page that comes from outside (requests, responses,
// error texts, targets) is HTML-escaped.
//
// Thread safety: all operations may run on any thread.  Each entry is read
// and changed only under its table stripe's lock; the histories are
// lock-free queues; the mode is an atomic read at each recording step.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "threads/concurrent_hashmap.h"
#include "util/status_server_page.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velmora {

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

namespace rpc {
class ClientRequestData;
}  // namespace rpc

// The key of a recorded RPC: the call id of its first attempt and its start
// (steady clock, ns).
struct CallIdPlusStartTime {
  uint32_t call_id = 0;
  int64_t start_time_ns = 0;
  bool operator==(const CallIdPlusStartTime&) const = default;
};

struct CallIdPlusStartTimeHash {
  size_t operator()(const CallIdPlusStartTime& key) const {
    return static_cast<size_t>(key.call_id) ^ static_cast<size_t>(key.start_time_ns);
  }
};

struct RpcAttemptInfo {
  // The target descriptor's text, or "unknown target".
  std::string target;
  // Steady clock, ns; end is 0 while the attempt is in flight.
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  uint32_t call_id = 0;
  // The attempt's error response as text; empty for success.
  std::string error_text;
  int64_t timeout_ms = 0;
};

struct RpcStatusInfo {
  // The stub's static "Service::method" text.
  const char* method_name = "";
  std::shared_ptr<rpc::ClientRequestData> request;
  // Made lazily (see the modes); secrets removed.
  std::string request_text;
  // The request's data bytes; -1 until the request text is made.
  int64_t data_size = -1;
  bool streaming = false;
  std::vector<RpcAttemptInfo> attempts;
  std::string response_text;
  // Pushed onto a history, which now bounds its life.
  bool in_history = false;

  // The call id of the RPC's first attempt.
  uint32_t call_id = 0;

  bool InFlight() const { return attempts.empty() || attempts.back().end_ns == 0; }
  // A first recorded attempt with a call id of its own is a retry: in mode
  // retried the first attempt is not recorded at all.
  bool RetriedOrFailed() const {
    return attempts.size() > 1 ||
           (!attempts.empty() &&
            (attempts.front().call_id != call_id || !attempts.back().error_text.empty()));
  }
};

class RpcStatusPage : public StatusServerPage {
 public:
  enum Mode : int32_t { kOff = 0, kRetried = 1, kOnDemand = 2, kVerbose = 3 };
  static constexpr int64_t kMaxHistoryCapacity = 65534;
  static constexpr int64_t kDefaultMaxUnfinished = 4096;

  // The process-wide page, made on first use (mode off).
  static RpcStatusPage* GetInstance();

  // `history_capacity` keys per history, clamped to 1..kMaxHistoryCapacity.
  RpcStatusPage(int64_t history_capacity, int64_t max_unfinished);
  ~RpcStatusPage() override;

  // Whether RegisterRpcAttempt would record the attempt `attempt_call_id`
  // of the call `call_id`: callers build the target's text only then.
  bool RecordsAttempt(uint32_t call_id, uint32_t attempt_call_id) const {
    const int32_t mode = this->mode();
    return mode != kOff && (mode != kRetried || attempt_call_id != call_id);
  }
  void RegisterRpcAttempt(uint32_t call_id, int64_t start_ns, const char* method_name,
                          uint32_t attempt_call_id, const std::string& target,
                          const std::shared_ptr<rpc::ClientRequestData>& request,
                          int64_t timeout_ms);
  // `error` null: the attempt succeeded.  The test of an idle page is
  // inline: every call passes here once or twice.
  void CompleteAttempt(uint32_t call_id, int64_t start_ns, const char* method_name,
                       const std::shared_ptr<rpc::ClientRequestData>& request, int64_t end_ns,
                       const pbrpc::RPCHeader_ErrorResponse* error) {
    if (mode() == kOff) return;
    RecordAttemptEnd(call_id, start_ns, method_name, request, end_ns, error);
  }
  // A response was taken (`interim` for a streamed one); `response` may be
  // null.
  void RpcCompleted(uint32_t call_id, int64_t start_ns, bool interim,
                    const google::protobuf::Message* response) {
    const int32_t mode = this->mode();
    if (mode == kOff) return;
    RecordResponse(mode, call_id, start_ns, interim, response);
  }

  // The HTML body; the sub-paths of the mode links switch the mode.
  std::string GenerateStatusPage(const std::string& sub_path);
  std::string GenerateJson(const std::string& sub_path);

  // mode := "rpc_status_page_verbosity" (the client object at its start).
  void ApplyVerbositySetting();
  void SetMode(int32_t mode);
  int32_t mode() const { return mode_.load(std::memory_order_relaxed); }
  // Erases every record (the channel factory at shutdown); the histories
  // may keep stale keys, which are skipped when they come out.
  void ClearRecords();
  int64_t NumberOfRecordedRpcs() const { return table_.Size(); }

  ContentType GetContentType(const std::string& sub_path) override;
  std::string GetHtmlBody(const std::string& sub_path) override;
  std::string GetJson(const std::string& sub_path) override;
  bool IsHidden() const override;

 private:
  struct Queues;

  // Records a new entry's key; drops the oldest entries that never reached
  // a history once more than max_unfinished are kept.
  void TrackNewEntry(const CallIdPlusStartTime& key);
  // CompleteAttempt and RpcCompleted of a page that records.
  void RecordAttemptEnd(uint32_t call_id, int64_t start_ns, const char* method_name,
                        const std::shared_ptr<rpc::ClientRequestData>& request, int64_t end_ns,
                        const pbrpc::RPCHeader_ErrorResponse* error);
  void RecordResponse(int32_t mode, uint32_t call_id, int64_t start_ns, bool interim,
                      const google::protobuf::Message* response);
  // Pushes onto a full history after evicting its oldest entries.
  void PushToHistory(bool retried_or_failed, const CallIdPlusStartTime& key);
  std::string RenderRpc(const CallIdPlusStartTime& key, RpcStatusInfo* info, int64_t now_ns,
                        int64_t steady_to_system_ns);
  void ClearAll();

  std::atomic<int32_t> mode_{kOff};
  ConcurrentHashmap<CallIdPlusStartTime, RpcStatusInfo, CallIdPlusStartTimeHash> table_;
  std::unique_ptr<Queues> queues_;
};

// The short description of a request for log lines and error texts:
// "<interface id>:<proc id> (<call id>) ", ending with a blank.  Fatal
// without request data.
std::string DescribeRequestForLogging(const std::shared_ptr<rpc::ClientRequestData>& request);

}  // namespace velmora
