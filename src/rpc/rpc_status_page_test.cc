/*
 * Exercises RpcStatusPage from outside, through the calls that report an RPC's progress and the
 * HTML and JSON rendered from them. Small helpers play one RPC's life: MakePageCall makes its
 * request and key, Attempt reports a start, EndAttempt an end, Taken the response, and Succeed
 * chains the three reports. The reports for one call must use the same PageCall, because the page
 * finds an entry again by call id and start time. Page tests build pages of their own with the
 * limits they need, so no records pass from one test to another.
 */
#include "rpc/rpc_status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include "base/json.h"
#include <string>
#include <vector>

#include "base/text.h"
#include "net/client_request_data.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/log_capture.h"
#include "time/clock.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kMethod[] = "Registry::getVolume";
constexpr char kEndpoint[] = "registry:@10.0.0.1:32638(P)";
constexpr int64_t kTimeoutMs = 30000;

// One recorded call: its request and its key.
struct PageCall {
  // The request is built from a raw pointer to this message, so the two are kept together.
  std::shared_ptr<pbrpc::UserCredentials> message;
  std::shared_ptr<rpc::ClientRequestData> request;
  uint32_t call_id;
  // Half of the entry's key: a report with another start time would belong to a different entry.
  int64_t start_ns;
};

// The ids 20001 and 3 come back in the expectations as interface and procedure. The buffer list is
// empty, so a page shows a data size of 0 for these requests.
PageCall MakePageCall(uint32_t call_id, const std::string& username = "alice") {
  auto message = std::make_shared<pbrpc::UserCredentials>();
  message->set_username(username);
  auto request = std::make_shared<rpc::ClientRequestData>(
      20001, 3, call_id, 99, nullptr, message.get(), std::vector<BufferView>(), 0, false, 0);
  // Adding the call id keeps start times apart for calls made at the same clock reading: at 1000,
  // ids 1 and 2 get 1001 and 1002.
  return {message, request, call_id, GetClock()->GetSteadyTimeNs() + call_id};
}

// An attempt_call_id equal to the call's own id stands for the first attempt, another value for a
// retry. Mode retried decides by this comparison whether a start is recorded.
void Attempt(RpcStatusPage* page, const PageCall& call, uint32_t attempt_call_id,
             const std::string& target = kEndpoint) {
  page->RegisterRpcAttempt(call.call_id, call.start_ns, kMethod, attempt_call_id, target,
                           call.request, kTimeoutMs);
}

void EndAttempt(RpcStatusPage* page, const PageCall& call,
                const pbrpc::RPCHeader_ErrorResponse* error = nullptr) {
  page->CompleteAttempt(call.call_id, call.start_ns, kMethod, call.request,
                        GetClock()->GetSteadyTimeNs(), error);
}

// The response text carries the call id, so an expectation can tell whose response was kept.
void Taken(RpcStatusPage* page, const PageCall& call, bool interim = false) {
  pbrpc::UserCredentials response;
  response.set_username("response-of-" + std::to_string(call.call_id));
  page->RpcCompleted(call.call_id, call.start_ns, interim, &response);
}

// A call that succeeds at its first attempt.
void Succeed(RpcStatusPage* page, const PageCall& call) {
  Attempt(page, call, call.call_id);
  EndAttempt(page, call);
  // Taking the response is what moves the RPC into a history; without this step it would stay
  // among the unfinished ones.
  Taken(page, call);
}

pbrpc::RPCHeader_ErrorResponse Busy() {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(pbrpc::RETRY);
  // The angle brackets let the escaping test notice an error text that reaches the HTML unchanged.
  error.set_error_message("busy <now>");
  return error;
}

// Returns the call id of each RPC's last attempt as JSON text, so the number 2 becomes "2". Each
// RPC in the list needs at least one attempt, since back() is taken without a check.
std::vector<std::string> NamesIn(const nlohmann::json& list) {
  std::vector<std::string> names;
  for (const auto& rpc : list) {
    names.push_back(rpc.at("attempts").back().at("callid").dump());
  }
  return names;
}

// A new page is in mode off, so it must be hidden and list nothing, yet still render all its
// sections and the links that switch it on.
TEST(RpcStatusPage, FreshPage) {
  RpcStatusPage page(50, 100);
  EXPECT_EQ(page.GetUri(), "/rpc");
  EXPECT_EQ(page.GetTitle(), "RPCs");
  EXPECT_TRUE(page.IsHidden());
  EXPECT_EQ(page.GetContentType("/json"), StatusServerPage::kJson);
  EXPECT_EQ(page.GetContentType(""), StatusServerPage::kHtml);
  EXPECT_EQ(page.GenerateJson(""),
            R"({"finished-success":[],"finished-with-error":[],"in-flight":[]})");

  const std::string html = page.GetHtmlBody("");
  // The active mode appears as bold text and the other modes as links, so "disabled" has no link
  // here.
  EXPECT_THAT(html, HasSubstr("<div>RPCs, sorted by performance degradation (0 RPCs):</div>"
                              "<table><tr><td><b>disabled</b></td><td><small>All recording of "
                              "RPCs is disabled</small></td></tr><tr><td><a href=\"/rpc/retried\">"
                              "retried</a></td>"));
  EXPECT_THAT(html, HasSubstr("<td><a href=\"/rpc/verbose\">everything</a></td><td><small>All RPCs "
                              "are recorded with full detail</small></td></tr></table><hr /><a "
                              "href=\"/rpc/json\">JSON</a>"));
  // The 50 in both headings is the history capacity given to the constructor.
  EXPECT_THAT(html, HasSubstr("<div><h3> Stuck RPCs</h3></div><div><h3>RPCs in flight</h3><h3>Last "
                              "50 finished RPCs with retries or error</h3></div><div><h3>Last 50 "
                              "finished RPCs w/o retries</h3></div>"));
}

TEST(RpcStatusPage, RetriedModeRecordsOnlyRetriesAndFailures) {
  RpcStatusPage page(50, 100);
  page.SetMode(RpcStatusPage::kRetried);
  // The start is skipped because the attempt id equals the call id, and a success without an entry
  // adds none, so the count stays 0.
  const PageCall quiet = MakePageCall(1);
  Succeed(&page, quiet);
  EXPECT_EQ(page.NumberOfRecordedRpcs(), 0);

  // A first attempt that fails is recorded although it was never registered.
  const PageCall failed = MakePageCall(2);
  Attempt(&page, failed, failed.call_id);
  const auto busy = Busy();
  EndAttempt(&page, failed, &busy);
  Taken(&page, failed);
  // Retried twice, then successful.
  const PageCall retried = MakePageCall(3);
  Attempt(&page, retried, retried.call_id);
  // Attempt id 4 differs from call id 3, so this start is recorded. The entry then holds a single
  // attempt, but its id is not the call's own, which is enough for RetriedOrFailed to be true.
  Attempt(&page, retried, 4);
  EndAttempt(&page, retried);
  Taken(&page, retried);

  const nlohmann::json json = nlohmann::json::parse(page.GenerateJson(""));
  ASSERT_EQ(json.at("finished-with-error").size(), 2u);
  EXPECT_TRUE(json.at("finished-success").empty());
  EXPECT_TRUE(json.at("in-flight").empty());
  for (const auto& rpc : json.at("finished-with-error")) {
    ASSERT_EQ(rpc.at("attempts").size(), 1u) << rpc.dump();
    const auto& attempt = rpc.at("attempts")[0];
    EXPECT_EQ(rpc.at("name"), kMethod);
    EXPECT_EQ(rpc.at("interface-id"), 20001);
    EXPECT_EQ(rpc.at("proc-id"), 3);
    EXPECT_THAT(rpc.at("request").get<std::string>(), HasSubstr("username: \""));
    EXPECT_THAT(rpc.at("response").get<std::string>(), HasSubstr("response-of-"));
    EXPECT_TRUE(attempt.contains("end-ns"));
    if (attempt.at("callid") == 2) {
      // The entry was made when the failure was reported, and that report carries neither target
      // nor timeout; hence the placeholder text and 0.
      EXPECT_EQ(attempt.at("target"), "unknown target");
      EXPECT_EQ(attempt.at("request-timeout-ns"), 0);
      EXPECT_THAT(attempt.at("error").get<std::string>(), HasSubstr("error_type: RETRY"));
    } else {
      EXPECT_EQ(attempt.at("callid"), 4);
      EXPECT_EQ(attempt.at("target"), kEndpoint);
      // The timeout goes in as milliseconds and comes out as nanoseconds: 30000 becomes
      // 30,000,000,000, which needs the 64-bit constant.
      EXPECT_EQ(attempt.at("request-timeout-ns"), kTimeoutMs * 1000000);
      EXPECT_FALSE(attempt.contains("error"));
    }
  }
  const std::string html = page.GetHtmlBody("");
  const size_t with_retries = html.find("finished RPCs with retries or error</h3>");
  const size_t without_retries = html.find("finished RPCs w/o retries</h3>");
  ASSERT_NE(with_retries, std::string::npos);
  // Cutting the page between the two headings ensures that a match comes from the history of
  // retried or failed RPCs.
  const std::string retried_section = html.substr(with_retries, without_retries - with_retries);
  // Attempts are numbered as recorded, not as made: call id 4 was the call's second attempt but is
  // shown as attempt 1.
  EXPECT_THAT(retried_section, HasSubstr("Attempt 1, CallId 4: " + EscapeHtml(kEndpoint)));
  EXPECT_THAT(retried_section, HasSubstr(" -> success (duration: "));
  EXPECT_THAT(retried_section, HasSubstr("Attempt 1, CallId 2: unknown target"));
}

// With room for two keys, finishing the third RPC evicts the first from the history and also
// erases its record from the table.
TEST(RpcStatusPage, HistoryKeepsTheLastFinishedRpcs) {
  RpcStatusPage page(2, 100);
  page.SetMode(RpcStatusPage::kOnDemand);
  const PageCall calls[] = {MakePageCall(1), MakePageCall(2), MakePageCall(3)};
  for (const PageCall& call : calls) {
    Succeed(&page, call);
  }
  EXPECT_EQ(page.NumberOfRecordedRpcs(), 2);
  const nlohmann::json json = nlohmann::json::parse(page.GenerateJson(""));
  std::vector<std::string> kept = NamesIn(json.at("finished-success"));
  // Sorted so that the check does not depend on the order in which the page lists a history.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"2", "3"}));
  // On demand: no response text for a plain success.
  EXPECT_FALSE(json.at("finished-success")[0].contains("response"));

  // A key taken twice enters the history twice; its second eviction finds
  // nothing.
  ScopedLogCapture log;
  // The history goes from 2,3 to 3,3 here. Finishing RPC 4 evicts the first 3 together with its
  // record, giving 3,4; finishing RPC 5 evicts the second 3, whose record is gone, and that is
  // logged.
  Taken(&page, calls[2]);
  Succeed(&page, MakePageCall(4));
  Succeed(&page, MakePageCall(5));
  EXPECT_TRUE(log.Contains("Cannot remove old RPC in status page (call_id=3): call id not "
                           "registered"));
}

// Five RPCs start and none has its response taken, so only the limit of 3 unfinished entries can
// remove them: the newest must survive and the oldest must go.
TEST(RpcStatusPage, ResponsesNeverTakenDoNotStayForever) {
  RpcStatusPage page(50, 3);
  page.SetMode(RpcStatusPage::kOnDemand);
  std::vector<PageCall> calls;
  for (uint32_t id = 1; id <= 5; ++id) {
    calls.push_back(MakePageCall(id));
    Attempt(&page, calls.back(), id);
  }
  EXPECT_LE(page.NumberOfRecordedRpcs(), 3);
  const nlohmann::json json = nlohmann::json::parse(page.GenerateJson(""));
  std::vector<std::string> kept = NamesIn(json.at("in-flight"));
  EXPECT_THAT(kept, ::testing::Contains("5"));
  EXPECT_THAT(kept, Not(::testing::Contains("1")));

  // Finished RPCs leave through their history, not through this bound.
  RpcStatusPage finishing(50, 2);
  finishing.SetMode(RpcStatusPage::kOnDemand);
  for (uint32_t id = 1; id <= 6; ++id) {
    Succeed(&finishing, MakePageCall(id));
  }
  // Six exceeds the unfinished limit of 2 but not the history capacity of 50, so no record may be
  // dropped.
  EXPECT_EQ(finishing.NumberOfRecordedRpcs(), 6);
}

// Holds one finished and one open RPC, so that switching off is seen to clear the histories and
// the RPCs in flight alike.
TEST(RpcStatusPage, OffClearsAndJsonKeepsTheMode) {
  RpcStatusPage page(50, 100);
  page.SetMode(RpcStatusPage::kVerbose);
  const PageCall call = MakePageCall(1);
  Succeed(&page, call);
  const PageCall open = MakePageCall(2);
  Attempt(&page, open, open.call_id);
  EXPECT_EQ(page.NumberOfRecordedRpcs(), 2);

  // The sub-path "/json" must not be taken for a mode link, or reading the JSON would change what
  // is recorded.
  const nlohmann::json json = nlohmann::json::parse(page.GetJson("/json"));
  EXPECT_EQ(page.mode(), RpcStatusPage::kVerbose);
  ASSERT_EQ(json.at("finished-success").size(), 1u);
  // Verbose: every response is kept.
  EXPECT_THAT(json.at("finished-success")[0].at("response").get<std::string>(),
              HasSubstr("response-of-1"));
  ASSERT_EQ(json.at("in-flight").size(), 1u);
  // An attempt without an end time is left without the field rather than shown with 0.
  EXPECT_FALSE(json.at("in-flight")[0].at("attempts")[0].contains("end-ns"));

  // The switch happens before rendering, so the returned page already shows the emptied sections.
  const std::string html = page.GetHtmlBody("/off");
  EXPECT_EQ(page.mode(), RpcStatusPage::kOff);
  EXPECT_EQ(page.NumberOfRecordedRpcs(), 0);
  EXPECT_THAT(html, HasSubstr("<h3>RPCs in flight</h3><h3>Last 50 finished RPCs with retries or "
                              "error</h3></div><div><h3>Last 50 finished RPCs w/o retries</h3></div>"));
  // Nothing is recorded while off.
  Succeed(&page, MakePageCall(3));
  EXPECT_EQ(page.NumberOfRecordedRpcs(), 0);
  // Called only for its effect on the mode; the returned HTML is not needed.
  page.GetHtmlBody("/retried");
  EXPECT_EQ(page.mode(), RpcStatusPage::kRetried);
}

// Puts markup into a request, a target and an error text, and checks both that the raw tags are
// absent and that their escaped forms are present, since a text left out altogether would pass the
// first check alone.
TEST(RpcStatusPage, OutsideTextsAreEscaped) {
  RpcStatusPage page(50, 100);
  page.SetMode(RpcStatusPage::kOnDemand);
  const PageCall call = MakePageCall(1, "<script>alert(1)</script>");
  Attempt(&page, call, call.call_id, "volume:<img>@10.0.0.1:1(P)");
  const auto busy = Busy();
  EndAttempt(&page, call, &busy);
  // This second attempt stays open, so the page shows the RPC as waiting with a timeout, next to
  // the failed first attempt.
  Attempt(&page, call, 2, "volume:<img>@10.0.0.2:1(P)");

  const std::string html = page.GetHtmlBody("");
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  EXPECT_THAT(html, Not(HasSubstr("<img>")));
  EXPECT_THAT(html, Not(HasSubstr("<now>")));
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;"));
  EXPECT_THAT(html, HasSubstr("volume:&lt;img&gt;@10.0.0.2:1(P)"));
  EXPECT_THAT(html, HasSubstr("busy &lt;now&gt;"));
  EXPECT_THAT(html, HasSubstr("waiting for response, timeout in "));
  EXPECT_THAT(html, HasSubstr("<tr><td>Data Size:</td><td>0</td></tr>"));
  EXPECT_THAT(html, HasSubstr("Registry::getVolume (20001/3) (duration: "));
}

TEST(RpcStatusPage, StreamingRpcsShowTheirLastResponse) {
  RpcStatusPage page(50, 100);
  page.SetMode(RpcStatusPage::kOnDemand);
  const PageCall call = MakePageCall(7);
  Attempt(&page, call, call.call_id);
  // An interim response arrives while the attempt is still open. It marks the RPC as streaming,
  // and the page then labels the text as the last response rather than the only one.
  Taken(&page, call, /*interim=*/true);
  EndAttempt(&page, call);
  Taken(&page, call);
  const std::string html = page.GetHtmlBody("");
  EXPECT_THAT(html, HasSubstr("(20001/3, streaming RPC)"));
  EXPECT_THAT(html, HasSubstr("<tr><td>Last Response:</td>"));
}

// The expected text ends with a blank, so a log line can append its message directly. Null request
// data must end the process, and the message is matched by the name of the checked variable.
TEST(DescribeRequestForLogging, NamesInterfaceProcedureAndCall) {
  EXPECT_EQ(DescribeRequestForLogging(MakePageCall(42).request), "20001:3 (42) ");
  EXPECT_DEATH(DescribeRequestForLogging(nullptr), "client_request_data_");
}

}  // namespace
}  // namespace velmora
