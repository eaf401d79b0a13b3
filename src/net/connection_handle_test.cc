// The connection handle over a scripted transport: connecting and its
// generations, the back-off, send passes, responses (final, interim, error,
// numbered), the time-out sweep, the keep-alive check, closing and the
// weak callbacks that outlive the handle.  The handle against the real
// transport and the test cluster is in multi_core_client_test.cc.

#include "net/connection_handle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/asio_service.h"
#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/connection_handle_metrics.h"
#include "net/endpoint_monitor.h"
#include "net/global_buffer_pool.h"
#include "net/monitored_endpoint.h"
#include "net/rpc_client_metrics.h"
#include "net/ssl_options.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "testing/EchoTest.pb.h"
#include "tests/support/held_timers.h"
#include "tests/support/log_capture.h"
#include "threads/mutex.h"
#include "threads/timer.h"
#include "time/clock.h"

namespace velmora::rpc {
namespace {

using TE = TransportInterface::TransportError;

// What the handle asked of the transport, for the test to complete by hand.
struct ScriptedTransportLog {
  struct Send {
    std::vector<uint32_t> call_ids;
    TransportInterface::SendCallback done;
    bool sync = false;
    std::thread::id thread;
  };

  Mutex mutex;
  std::vector<TransportInterface::ConnectCallback> connects GUARDED_BY(mutex);
  std::vector<TransportInterface::ResolvedCallback> resolves GUARDED_BY(mutex);
  std::deque<Send> sends GUARDED_BY(mutex);
  TransportInterface::ReceiveHandler receive;
  // What ReadForWaiter does on the reading caller's thread (unset: the
  // transport lends no reader role).
  std::function<bool(FunctionRef<bool()> done)> read_for_waiter;
  // What BegunRecordWaitingSinceNs answers.
  std::atomic<int64_t> begun_record_since_ns{0};
  int64_t generation GUARDED_BY(mutex) = 0;
  int resets GUARDED_BY(mutex) = 0;
  int closes GUARDED_BY(mutex) = 0;
  int empty_records GUARDED_BY(mutex) = 0;
  // Synchronous sends complete at once with this error.
  bool complete_sync_sends GUARDED_BY(mutex) = true;
  TE sync_send_error GUARDED_BY(mutex) = TE::NO_ERROR;

  size_t connect_count() {
    MutexLock lock(&mutex);
    return connects.size();
  }
  size_t pending_sends() {
    MutexLock lock(&mutex);
    return sends.size();
  }
  int reset_count() {
    MutexLock lock(&mutex);
    return resets;
  }
  int64_t current_generation() {
    MutexLock lock(&mutex);
    return generation;
  }
  // Completes connect attempt `index`.
  void CompleteConnect(size_t index, TE error, const std::string& text = "") {
    TransportInterface::ConnectCallback callback;
    {
      MutexLock lock(&mutex);
      callback = connects.at(index);
    }
    callback(error, text);
  }
  // Completes the oldest recorded send.
  Send CompleteSend(TE error, const std::string& text = "") {
    Send send;
    int64_t g = 0;
    {
      MutexLock lock(&mutex);
      send = std::move(sends.front());
      sends.pop_front();
      g = generation;
    }
    send.done(send.call_ids, error, text, g);
    return send;
  }
};

class ScriptedTransport : public TransportInterface {
 public:
  explicit ScriptedTransport(std::shared_ptr<ScriptedTransportLog> log) : log_(std::move(log)) {}

  void AsyncConnect(ConnectCallback connected, ResolvedCallback resolved, int64_t) override {
    MutexLock lock(&log_->mutex);
    log_->connects.push_back(std::move(connected));
    log_->resolves.push_back(std::move(resolved));
  }
  void AsyncSendRequest(std::vector<uint32_t> call_ids, Requests, SendCallback done) override {
    MutexLock lock(&log_->mutex);
    log_->sends.push_back(
        {std::move(call_ids), std::move(done), false, std::this_thread::get_id()});
  }
  void SyncSendRequest(std::vector<uint32_t> call_ids, Requests, SendCallback done) override {
    bool complete = false;
    TE error = TE::NO_ERROR;
    int64_t generation = 0;
    {
      MutexLock lock(&log_->mutex);
      complete = log_->complete_sync_sends;
      error = log_->sync_send_error;
      generation = log_->generation;
      if (!complete) {
        log_->sends.push_back(
            {std::move(call_ids), std::move(done), true, std::this_thread::get_id()});
        return;
      }
    }
    if (complete) done(call_ids, error, error == TE::NO_ERROR ? "" : "broken pipe", generation);
  }
  std::expected<void, std::string> SendEmptyRPC() override {
    MutexLock lock(&log_->mutex);
    ++log_->empty_records;
    return {};
  }
  void SetReceiveHandler(ReceiveHandler handler) override { log_->receive = std::move(handler); }
  void AsyncReset(int64_t* generation, DoneCallback done) override {
    {
      MutexLock lock(&log_->mutex);
      ++log_->resets;
      *generation = ++log_->generation;
    }
    done();
  }
  void AsyncClose(DoneCallback done) override {
    {
      MutexLock lock(&log_->mutex);
      ++log_->closes;
    }
    done();
  }
  std::string GetName() const override { return "10.0.0.1:7000"; }
  std::expected<std::string, std::string> GetEndpointAddress() const override {
    return std::string("10.0.0.1");
  }
  std::expected<uint16_t, std::string> GetEndpointPort() const override { return 7000; }
  std::expected<std::string, std::string> GetRemoteAddress() const override {
    return std::string("10.0.0.1");
  }
  std::expected<uint16_t, std::string> GetRemotePort() const override { return 7000; }
  std::expected<std::string, std::string> GetLocalAddress() const override {
    return std::string("10.0.0.2");
  }
  std::expected<uint16_t, std::string> GetLocalPort() const override { return 40000; }
  std::expected<std::string, std::string> GetSocketId() const override {
    return std::unexpected(std::string("none"));
  }
  std::expected<ChannelSecurityInformation, std::string> GetChannelSecurityInformation()
      const override {
    return ChannelSecurityInformation();
  }
  bool SupportsConcurrentSends() const override { return false; }
  bool ReadForWaiter(FunctionRef<bool()> done, int64_t) override {
    return log_->read_for_waiter ? log_->read_for_waiter(done) : false;
  }
  int64_t BegunRecordWaitingSinceNs() const override { return log_->begun_record_since_ns.load(); }

 private:
  const std::shared_ptr<ScriptedTransportLog> log_;
};

// What a request's completion received.
class RecordingCompletion : public ClientRequestCallback {
 public:
  void Finish(BufferView, BufferView message, BufferView, bool complete_inline) override {
    MutexLock lock(&mutex_);
    events_.push_back("finish:" + std::string(message.get() + 6, message.size() - 6));
    threads_.push_back(std::this_thread::get_id());
    inline_ = complete_inline;
  }
  void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {
    MutexLock lock(&mutex_);
    events_.push_back("interim");
    threads_.push_back(std::this_thread::get_id());
  }
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool, bool from_server) override {
    MutexLock lock(&mutex_);
    events_.push_back(std::string(from_server ? "server " : "") +
                      pbrpc::ErrorType_Name(error.error_type()) + ": " + error.error_message());
    threads_.push_back(std::this_thread::get_id());
    EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_NONE);
  }
  std::vector<std::string> events() {
    MutexLock lock(&mutex_);
    return events_;
  }
  // The thread of each event.
  std::vector<std::thread::id> threads() {
    MutexLock lock(&mutex_);
    return threads_;
  }

 private:
  Mutex mutex_;
  std::vector<std::string> events_ GUARDED_BY(mutex_);
  std::vector<std::thread::id> threads_ GUARDED_BY(mutex_);
  bool inline_ GUARDED_BY(mutex_) = false;
};

struct TestCall {
  std::shared_ptr<ClientRequest> request;
  std::shared_ptr<RecordingCompletion> completion = std::make_shared<RecordingCompletion>();
};

class ConnectionHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ms_ = GetClock()->GetSteadyCoarseTimeMs();
    InstallFakeClock();
    SetFakeTimeMs(start_ms_);
    MakeHandle();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      handle_->Close(pbrpc::NETWORK_ERROR, "test over");
      handle_.reset();
    }
    FakeClock::Shutdown();
  }

  void MakeHandle(int64_t connect_timeout_s = 10,
                  std::shared_ptr<EndpointMonitor> monitor = nullptr) {
    log_ = std::make_shared<ScriptedTransportLog>();
    closes_ = 0;
    handle_ =
        ConnectionHandle::Create(TargetDescriptor("10.0.0.1", 7000, "echo", false, false),
                                 std::move(monitor), std::make_unique<ScriptedTransport>(log_),
                                 connect_timeout_s, 1, true, nullptr, [this] { ++closes_; });
  }

  void Connected() {
    handle_->Connect();
    log_->CompleteConnect(log_->connect_count() - 1, TE::NO_ERROR);
    ASSERT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  }

  TestCall Call(uint32_t call_id, int32_t timeout_ms = 5000) {
    TestCall call;
    call.request = std::make_shared<ClientRequest>(
        TargetDescriptor("10.0.0.1", 7000, "echo", false, false), call_id, 0, false,
        SendBuffers{}, timeout_ms, call.completion.get(), nullptr);
    // Requests still outstanding fail when the handle closes in TearDown.
    completions_.push_back(call.completion);
    return call;
  }

  // Header and message sections of a response, framed as the server does.
  struct Response {
    BufferView header;
    BufferView message;
  };
  static Response MakeResponse(uint32_t call_id, const std::string& payload, bool interim = false,
                               const std::string& error = "") {
    pbrpc::RPCHeader header;
    header.set_call_id(call_id);
    header.set_message_type(error.empty() ? pbrpc::RPC_RESPONSE_SUCCESS
                                          : pbrpc::RPC_RESPONSE_ERROR);
    if (interim) header.set_interim_response(true);
    if (!error.empty()) {
      header.mutable_error_response()->set_error_type(pbrpc::ERRNO);
      header.mutable_error_response()->set_error_message(error);
    }
    echotest::EchoResponse message;
    message.set_payload(payload);
    BufferView framed;
    EXPECT_TRUE(SerializeRpcMessageToBuffer(header, &message, 0, &framed));
    const auto header_size = static_cast<int64_t>(header.ByteSizeLong()) + 6;
    Response response;
    response.header = framed.CreateView(Range(12, header_size));
    response.message = framed.CreateView(Range(12 + header_size, framed.size() - 12 - header_size));
    return response;
  }
  // The payload as it comes back in RecordingCompletion (its serialized
  // message, which for a one-field message is tag, length and text).
  static std::string Echoed(const std::string& payload) {
    echotest::EchoResponse message;
    message.set_payload(payload);
    return "finish:" + message.SerializeAsString();
  }

  void Receive(const Response& response, int32_t number = TransportInterface::NO_RESPONSE_NUMBER) {
    log_->receive(TE::NO_ERROR, "", response.header, response.message, BufferView(),
                  log_->current_generation(), number, nullptr);
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  // Reconnects are the test's to make: a due one must not run on a timer
  // thread while the test moves the fake clock past it.
  testing_support::HeldTimerExecutor timers_;
  ScopedDefaultTimer default_timer_{&timers_};
  std::vector<std::shared_ptr<RecordingCompletion>> completions_;
  int64_t start_ms_ = 0;
  std::shared_ptr<ScriptedTransportLog> log_;
  std::shared_ptr<ConnectionHandle> handle_;
  int closes_ = 0;
};

TEST_F(ConnectionHandleTest, ConnectStartsOneAttemptAndQueuedRequestsLeaveAfterIt) {
  EXPECT_EQ(handle_->state(), ConnectionHandle::INITIALIZED);
  handle_->Connect();
  handle_->Connect();
  EXPECT_EQ(log_->connect_count(), 1u);
  EXPECT_EQ(handle_->state(), ConnectionHandle::CONNECTING);

  TestCall early = Call(1);
  handle_->SendRequest(early.request);
  EXPECT_EQ(handle_->queued_requests(), 1);
  EXPECT_EQ(log_->pending_sends(), 0u);

  log_->CompleteConnect(0, TE::NO_ERROR);
  EXPECT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  {
    MutexLock lock(&log_->mutex);
    EXPECT_EQ(log_->empty_records, 1);
    ASSERT_EQ(log_->sends.size(), 1u);
    // The pass after a connect writes from the transport's side.
    EXPECT_FALSE(log_->sends.front().sync);
  }
  log_->CompleteSend(TE::NO_ERROR);
  EXPECT_EQ(handle_->request_table_size(), 1);
  Receive(MakeResponse(1, "early"));
  EXPECT_EQ(early.completion->events(), std::vector<std::string>{Echoed("early")});
  EXPECT_EQ(handle_->request_table_size(), 0);
}

TEST_F(ConnectionHandleTest, AnIdleAliveHandleWritesOnTheCallersThread) {
  Connected();
  auto* batch = &connection_handle_metrics::batch_send;
  const int64_t ones = batch->BucketCount(batch->BucketIndex(1));
  const int64_t sent = client_metrics::rpc_sent.Value();
  {
    MutexLock lock(&log_->mutex);
    log_->complete_sync_sends = false;
  }
  TestCall call = Call(7);
  handle_->SendRequest(call.request);
  {
    MutexLock lock(&log_->mutex);
    ASSERT_EQ(log_->sends.size(), 1u);
    EXPECT_TRUE(log_->sends.front().sync);
    EXPECT_EQ(log_->sends.front().thread, std::this_thread::get_id());
  }
  // While that send is outstanding the next request queues; the completion
  // of the first sends it.
  TestCall second = Call(8);
  handle_->SendRequest(second.request);
  EXPECT_EQ(handle_->queued_requests(), 1);
  log_->CompleteSend(TE::NO_ERROR);
  EXPECT_EQ(handle_->queued_requests(), 0);
  ASSERT_EQ(log_->pending_sends(), 1u);
  log_->CompleteSend(TE::NO_ERROR);
  EXPECT_EQ(batch->BucketCount(batch->BucketIndex(1)), ones + 2);
  EXPECT_EQ(client_metrics::rpc_sent.Value(), sent + 2);
  EXPECT_EQ(handle_->request_table_size(), 2);
}

TEST_F(ConnectionHandleTest, ResponsesCompleteTheirRequestsOnce) {
  Connected();
  TestCall plain = Call(1);
  TestCall streaming = Call(2);
  TestCall failing = Call(3);
  for (TestCall* call : {&plain, &streaming, &failing}) handle_->SendRequest(call->request);
  const int64_t streaming_gauge = client_metrics::streaming_rpcs_in_flight.Value();

  Receive(MakeResponse(2, "", true));
  EXPECT_EQ(client_metrics::streaming_rpcs_in_flight.Value(), streaming_gauge + 1);
  Receive(MakeResponse(1, "one"));
  Receive(MakeResponse(3, "", false, "no such file"));
  Receive(MakeResponse(2, "two"));
  // A second final answer finds no request any more: nothing happens.
  Receive(MakeResponse(1, "again"));

  EXPECT_EQ(plain.completion->events(), std::vector<std::string>{Echoed("one")});
  EXPECT_EQ(streaming.completion->events(), (std::vector<std::string>{"interim", Echoed("two")}));
  EXPECT_EQ(failing.completion->events(), std::vector<std::string>{"server ERRNO: no such file"});
  EXPECT_EQ(client_metrics::streaming_rpcs_in_flight.Value(), streaming_gauge);
  EXPECT_EQ(handle_->request_table_size(), 0);
}

TEST_F(ConnectionHandleTest, NumberedResponsesOfOneRequestAreDeliveredInOrder) {
  Connected();
  TestCall call = Call(5);
  handle_->SendRequest(call.request);
  // An RDMA-style transport numbers the responses of a request.
  Receive(MakeResponse(5, "final"), 2);
  EXPECT_TRUE(call.completion->events().empty());
  Receive(MakeResponse(5, "", true), 1);
  EXPECT_EQ(call.completion->events(), (std::vector<std::string>{"interim", Echoed("final")}));

  // A lone final response numbered 1 needs no sorting.
  TestCall single = Call(6);
  handle_->SendRequest(single.request);
  Receive(MakeResponse(6, "only"), 1);
  EXPECT_EQ(single.completion->events(), std::vector<std::string>{Echoed("only")});
}

TEST_F(ConnectionHandleTest, AChecksumErrorResetsAndFailsEveryOutstandingRequest) {
  Connected();
  TestCall a = Call(1);
  TestCall b = Call(2);
  handle_->SendRequest(a.request);
  handle_->SendRequest(b.request);
  Response broken = MakeResponse(1, "x");
  broken.header.get()[3] ^= 0x01;  // inside the header's CRC
  Receive(broken);
  EXPECT_EQ(handle_->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
  for (TestCall* call : {&a, &b}) {
    ASSERT_EQ(call->completion->events().size(), 1u);
    EXPECT_EQ(call->completion->events()[0].rfind("RPC_CHECKSUM_ERROR: received garbage response "
                                                  "header (crc mismatch",
                                                  0),
              0u)
        << call->completion->events()[0];
    // The handle names its peer by the transport's name, taken once.
    EXPECT_TRUE(call->completion->events()[0].ends_with(
        "from '10.0.0.1:7000', closing connection"))
        << call->completion->events()[0];
  }
}

TEST_F(ConnectionHandleTest, OneResetPerIncarnationAndStaleCallbacksAreIgnored) {
  Connected();
  TestCall call = Call(1);
  handle_->SendRequest(call.request);
  const int64_t g = log_->current_generation();
  // A receive failure and a send failure of the same incarnation.
  log_->receive(TE::CONNECTION_CLOSED, "Connection failed", BufferView(), BufferView(),
                BufferView(), g, TransportInterface::NO_RESPONSE_NUMBER, nullptr);
  log_->receive(TE::CONNECTION_FAILED, "reset by peer", BufferView(), BufferView(), BufferView(), g,
                TransportInterface::NO_RESPONSE_NUMBER, nullptr);
  EXPECT_EQ(log_->reset_count(), 1);
  EXPECT_EQ(call.completion->events(),
            std::vector<std::string>{"NETWORK_ERROR: Connection failed"});

  // Reconnect; a late failure of the old incarnation does not reset again.
  handle_->Connect();
  log_->CompleteConnect(1, TE::NO_ERROR);
  ASSERT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "late", g);
  EXPECT_EQ(log_->reset_count(), 1);
  EXPECT_EQ(handle_->state(), ConnectionHandle::ALIVE);
}

TEST_F(ConnectionHandleTest, SupersededConnectLeavesTheHandleWaitingToReconnect) {
  handle_->Connect();
  ASSERT_EQ(handle_->state(), ConnectionHandle::CONNECTING);
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "endpoint dead");
  ASSERT_EQ(handle_->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
  ScopedLogCapture capture;
  log_->CompleteConnect(0, TE::NO_ERROR);
  EXPECT_EQ(handle_->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
  EXPECT_TRUE(
      capture.Contains("Ignoring successful connect to 10.0.0.1:7000 because it was already "
                       "superseded"));
}

TEST_F(ConnectionHandleTest, ReconnectBackOffDoublesUpToTheConnectTimeOut) {
  int64_t now_ms = start_ms_;
  std::vector<int64_t> delays;
  for (int attempt = 0; attempt < 6; ++attempt) {
    handle_->Connect();
    log_->CompleteConnect(log_->connect_count() - 1, TE::CONNECTION_FAILED, "refused");
    ASSERT_EQ(handle_->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
    delays.push_back(handle_->last_reconnect_delay_s());
    now_ms += handle_->last_reconnect_delay_s() * 1000;
    SetFakeTimeMs(now_ms);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 10, 10}));

  // A success sets it back to 1 s; a reset 3 s after an attempt with
  // back-off 4 waits 1 s more; one later than the back-off reconnects now.
  handle_->Connect();
  log_->CompleteConnect(log_->connect_count() - 1, TE::NO_ERROR);
  EXPECT_EQ(handle_->reconnect_backoff_s(), 1);
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "one");
  handle_->Connect();
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "two");
  ASSERT_EQ(handle_->reconnect_backoff_s(), 4);
  handle_->Connect();
  const size_t attempts = log_->connect_count();
  SetFakeTimeMs(now_ms + 3000);
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "three");
  EXPECT_EQ(handle_->last_reconnect_delay_s(), 1);
  EXPECT_EQ(log_->connect_count(), attempts);
  handle_->Connect();
  SetFakeTimeMs(now_ms + 3000 + 9000);
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "four");
  EXPECT_EQ(handle_->last_reconnect_delay_s(), 0);
  EXPECT_EQ(handle_->state(), ConnectionHandle::CONNECTING);
  EXPECT_EQ(log_->connect_count(), attempts + 2);
}

TEST_F(ConnectionHandleTest, SendFailuresResetUnlessClosing) {
  Connected();
  {
    MutexLock lock(&log_->mutex);
    log_->sync_send_error = TE::CONNECTION_FAILED;
  }
  TestCall call = Call(1);
  handle_->SendRequest(call.request);
  EXPECT_EQ(call.completion->events(),
            std::vector<std::string>{"NETWORK_ERROR: Failed to send: broken pipe"});
  EXPECT_EQ(handle_->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
  // Waiting to reconnect: refused at once.
  TestCall refused = Call(2);
  handle_->SendRequest(refused.request);
  EXPECT_EQ(refused.completion->events(),
            std::vector<std::string>{
                "NETWORK_ERROR: Connection to '10.0.0.1:7000' failed, waiting for reconnect"});

  handle_->Connect();
  log_->CompleteConnect(1, TE::NO_ERROR);
  {
    MutexLock lock(&log_->mutex);
    log_->complete_sync_sends = false;
  }
  TestCall during_close = Call(3);
  handle_->SendRequest(during_close.request);
  const int64_t resets = log_->reset_count();
  const int64_t dropped = client_metrics::dropped_connections.Value();
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  EXPECT_EQ(closes_, 1);
  // Failed by the close already; the late send failure counts and resets nothing.
  log_->CompleteSend(TE::CONNECTION_CLOSED, "Connection closed");
  EXPECT_EQ(during_close.completion->events(), std::vector<std::string>{"NETWORK_ERROR: Shutdown"});
  EXPECT_EQ(client_metrics::dropped_connections.Value(), dropped + 1);
  EXPECT_EQ(log_->reset_count(), resets);
  TestCall after = Call(4);
  handle_->SendRequest(after.request);
  EXPECT_EQ(after.completion->events(),
            std::vector<std::string>{"NETWORK_ERROR: Connection to '10.0.0.1:7000' closed"});
}

TEST_F(ConnectionHandleTest, TheSweepFailsCancelledAndTimedOutRequestsButSparesStreamingOnes) {
  Connected();
  TestCall cancelled = Call(1, 1000);
  TestCall streaming = Call(2, 1000);
  TestCall late = Call(3, 1000);
  TestCall other = Call(4, 60000);
  for (TestCall* call : {&cancelled, &streaming, &late, &other}) {
    handle_->SendRequest(call->request);
  }
  Receive(MakeResponse(2, "", true));
  cancelled.request->Cancel();
  handle_->CheckRequestTimeouts();
  EXPECT_EQ(cancelled.completion->events(),
            std::vector<std::string>{"CANCELLED: Request was canceled by user"});
  EXPECT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  EXPECT_EQ(handle_->request_table_size(), 3);

  const int64_t timed_out = client_metrics::timed_out_requests.Get("rpc-target=echo");
  SetFakeTimeMs(start_ms_ + 1001);
  handle_->CheckRequestTimeouts();
  EXPECT_EQ(late.completion->events(),
            std::vector<std::string>{"NETWORK_ERROR: Request timed out"});
  EXPECT_EQ(client_metrics::timed_out_requests.Get("rpc-target=echo"), timed_out + 1);
  // The reset that follows fails the rest, the streaming call included.
  EXPECT_EQ(other.completion->events(),
            std::vector<std::string>{"NETWORK_ERROR: Request on connection timed out"});
  EXPECT_EQ(
      streaming.completion->events(),
      (std::vector<std::string>{"interim", "NETWORK_ERROR: Request on connection timed out"}));
}

TEST_F(ConnectionHandleTest, ASilentServerIsResetOnlyWhileRequestsWait) {
  Connected();
  SetFakeTimeMs(start_ms_ + 60'000);
  handle_->CheckKeepAlive();
  EXPECT_EQ(handle_->state(), ConnectionHandle::ALIVE);

  TestCall call = Call(1, 600'000);
  handle_->SendRequest(call.request);
  SetFakeTimeMs(start_ms_ + 70'000);
  log_->receive(TE::NO_ERROR, "", BufferView(), BufferView(), BufferView(),
                log_->current_generation(), TransportInterface::NO_RESPONSE_NUMBER, nullptr);
  SetFakeTimeMs(start_ms_ + 85'000);
  handle_->CheckKeepAlive();
  EXPECT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  SetFakeTimeMs(start_ms_ + 85'001);
  handle_->CheckKeepAlive();
  EXPECT_EQ(log_->reset_count(), 1);
  // The last attempt is long past the back-off: it reconnects at once.
  EXPECT_EQ(handle_->state(), ConnectionHandle::CONNECTING);
  EXPECT_EQ(
      call.completion->events(),
      std::vector<std::string>{"NETWORK_ERROR: Connection timed out, no responses or keep-alives"});
}

TEST_F(ConnectionHandleTest, ARecordThatStopsArrivingResetsWhateverIsOutstanding) {
  // The server began a record one second in.  Fifteen seconds later nothing
  // is due yet; a moment after, the record has not moved for more than
  // 15 s and the connection resets, although the silence rule would wait
  // (its one request was only just sent).
  Connected();
  log_->begun_record_since_ns = (start_ms_ + 1'000) * 1'000'000;
  SetFakeTimeMs(start_ms_ + 16'000);
  handle_->CheckKeepAlive();
  EXPECT_EQ(log_->reset_count(), 0);
  EXPECT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  TestCall call = Call(1, 600'000);
  handle_->SendRequest(call.request);
  SetFakeTimeMs(start_ms_ + 16'001);
  handle_->CheckKeepAlive();
  EXPECT_EQ(log_->reset_count(), 1);
  EXPECT_EQ(call.completion->events(),
            std::vector<std::string>{"NETWORK_ERROR: Connection timed out, a record from "
                                     "10.0.0.1:7000 stopped arriving"});
}

TEST_F(ConnectionHandleTest, BusyIdleAndClosingRules) {
  Connected();
  std::vector<TestCall> calls;
  for (uint32_t id = 1; id <= 100; ++id) {
    calls.push_back(Call(id));
    handle_->SendRequest(calls.back().request);
    EXPECT_EQ(handle_->IsBusy(), id >= 100) << id;
  }
  EXPECT_FALSE(handle_->IsIdleSince(GetClock()->SteadyCoarseNowNs() + 1));
  for (uint32_t id = 1; id <= 100; ++id) Receive(MakeResponse(id, "r"));
  EXPECT_FALSE(handle_->IsIdleSince(GetClock()->SteadyCoarseNowNs()));
  EXPECT_TRUE(handle_->IsIdleSince(GetClock()->SteadyCoarseNowNs() + 1));

  // Closing a handle that waits to reconnect: the due reconnect does nothing.
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "gone");
  handle_->CloseIfInactive();
  EXPECT_TRUE(handle_->IsFullyClosed());
  handle_->Connect();
  handle_->OnEndpointStateChanged(false, false);
  handle_->Close(pbrpc::NETWORK_ERROR, "twice");
  EXPECT_EQ(log_->connect_count(), 1u);
  EXPECT_EQ(closes_, 1);
}

TEST_F(ConnectionHandleTest, EndpointNotificationsResetWithTheirReason) {
  Connected();
  TestCall restarted = Call(1);
  handle_->SendRequest(restarted.request);
  handle_->OnEndpointStateChanged(true, true);
  EXPECT_EQ(restarted.completion->events(),
            std::vector<std::string>{"NETWORK_ERROR: Server 10.0.0.1:7000 has been restarted"});
  handle_->Connect();
  log_->CompleteConnect(1, TE::NO_ERROR);
  TestCall dead = Call(2);
  handle_->SendRequest(dead.request);
  handle_->OnEndpointStateChanged(true, false);
  EXPECT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  handle_->OnEndpointStateChanged(false, false);
  EXPECT_EQ(dead.completion->events(),
            std::vector<std::string>{"NETWORK_ERROR: Endpoint is not available"});
}

// The endpoint's count of requests in flight drives its pings and shows on
// the status page: each request counts from its write until it ends, once,
// whether its answer beats the send's completion or it ends by a failed
// send, a cancel, a time-out or a reset.
TEST_F(ConnectionHandleTest, TheEndpointCountsEachRequestOnceFromItsWriteToItsEnd) {
  auto monitor = std::make_shared<EndpointMonitor>(
      std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1), 20'000, 15'000);
  handle_->Close(pbrpc::NETWORK_ERROR, "replaced");
  MakeHandle(10, monitor);
  handle_->Connect();
  {
    TransportInterface::ResolvedCallback resolved;
    {
      MutexLock lock(&log_->mutex);
      resolved = log_->resolves.at(0);
    }
    resolved();
  }
  log_->CompleteConnect(0, TE::NO_ERROR);
  ASSERT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  const int looker = 0;
  const std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("10.0.0.1", 7000, &looker, {});
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->requests_in_flight(), 0);

  // The answer comes while the caller's send has not yet returned.
  {
    MutexLock lock(&log_->mutex);
    log_->complete_sync_sends = false;
  }
  TestCall fast = Call(1);
  handle_->SendRequest(fast.request);
  EXPECT_EQ(endpoint->requests_in_flight(), 1);
  Receive(MakeResponse(1, "one"));
  EXPECT_EQ(fast.completion->events(), std::vector<std::string>{Echoed("one")});
  EXPECT_EQ(endpoint->requests_in_flight(), 0);
  log_->CompleteSend(TE::NO_ERROR);
  EXPECT_EQ(endpoint->requests_in_flight(), 0);

  // Interim answers and keep-alives end nothing; an error answer, a cancel
  // and a time-out each end their request, the reset the rest.
  {
    MutexLock lock(&log_->mutex);
    log_->complete_sync_sends = true;
  }
  TestCall streaming = Call(2, 1000);
  TestCall failing = Call(3, 1000);
  TestCall cancelled = Call(4, 1000);
  TestCall late = Call(5, 1000);
  TestCall other = Call(6, 60000);
  for (TestCall* call : {&streaming, &failing, &cancelled, &late, &other}) {
    handle_->SendRequest(call->request);
  }
  EXPECT_EQ(endpoint->requests_in_flight(), 5);
  Receive(MakeResponse(2, "", true));
  log_->receive(TE::NO_ERROR, "", BufferView(), BufferView(), BufferView(),
                log_->current_generation(), TransportInterface::NO_RESPONSE_NUMBER, nullptr);
  Receive(MakeResponse(3, "", false, "no such file"));
  EXPECT_EQ(endpoint->requests_in_flight(), 4);
  cancelled.request->Cancel();
  handle_->CheckRequestTimeouts();
  EXPECT_EQ(endpoint->requests_in_flight(), 3);
  // A late answer to the cancelled request counts nothing.
  Receive(MakeResponse(4, "too late"));
  EXPECT_EQ(endpoint->requests_in_flight(), 3);
  SetFakeTimeMs(start_ms_ + 1001);
  handle_->CheckRequestTimeouts();
  EXPECT_EQ(other.completion->events(),
            std::vector<std::string>{"NETWORK_ERROR: Request on connection timed out"});
  EXPECT_EQ(endpoint->requests_in_flight(), 0);

  // A send that fails fails its request, which was counted all the same.
  handle_->Connect();
  log_->CompleteConnect(log_->connect_count() - 1, TE::NO_ERROR);
  ASSERT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  {
    MutexLock lock(&log_->mutex);
    log_->sync_send_error = TE::CONNECTION_FAILED;
  }
  TestCall unsent = Call(7);
  handle_->SendRequest(unsent.request);
  EXPECT_EQ(unsent.completion->events(),
            std::vector<std::string>{"NETWORK_ERROR: Failed to send: broken pipe"});
  EXPECT_EQ(endpoint->requests_in_flight(), 0);
}

TEST_F(ConnectionHandleTest, CallbacksThatOutliveTheHandleFindItGone) {
  handle_->Connect();
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  std::weak_ptr<ConnectionHandle> weak = handle_;
  handle_.reset();
  EXPECT_TRUE(weak.expired());
  // The transport (here only its log) still holds the handle's callbacks.
  log_->CompleteConnect(0, TE::NO_ERROR);
  log_->receive(TE::CONNECTION_CLOSED, "Connection aborted", BufferView(), BufferView(),
                BufferView(), 0, TransportInterface::NO_RESPONSE_NUMBER, nullptr);
}

// One side of a rendezvous between two threads: Signal once, Wait for it.
class SyncPoint {
 public:
  void Signal() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return signalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

// A reading caller puts off the interim answer it read until its read
// ends; the final answer, read by the I/O thread once the caller has given
// the reader role back, waits for that delivery: the callback sees the
// interim answer first, and the end once, on the caller's thread.
TEST_F(ConnectionHandleTest, AFinalAnswerWaitsForAnInterimAnswerAReadingCallerPutOff) {
  Connected();
  TestCall call = Call(2);
  handle_->SendRequest(call.request);
  SyncPoint interim_read;
  SyncPoint final_received;
  log_->read_for_waiter = [&](FunctionRef<bool()>) {
    Receive(MakeResponse(2, "", true));
    interim_read.Signal();
    // The role is given back here: the I/O thread reads the final answer.
    final_received.Wait();
    return true;
  };
  std::atomic<uint32_t> word{0};
  std::thread::id caller_id;
  std::thread caller([&] {
    caller_id = std::this_thread::get_id();
    handle_->ReadForWaiter(2, &word, 0, 1000);
  });
  interim_read.Wait();
  Receive(MakeResponse(2, "last"));
  const std::vector<std::string> before_delivery = call.completion->events();
  EXPECT_EQ(handle_->request_table_size(), 1);
  final_received.Signal();
  caller.join();
  log_->read_for_waiter = nullptr;

  EXPECT_TRUE(before_delivery.empty()) << ::testing::PrintToString(before_delivery);
  EXPECT_EQ(call.completion->events(), (std::vector<std::string>{"interim", Echoed("last")}));
  EXPECT_EQ(call.completion->threads(), (std::vector<std::thread::id>{caller_id, caller_id}));
  EXPECT_EQ(handle_->request_table_size(), 0);
}

// Holds its first interim answer's delivery until released.
class HeldInterimCompletion : public RecordingCompletion {
 public:
  void OnInterimResponse(BufferView header, BufferView message, BufferView data,
                         bool complete_inline) override {
    if (!held_once_.exchange(true)) {
      entered_.Signal();
      released_.Wait();
    }
    RecordingCompletion::OnInterimResponse(std::move(header), std::move(message),
                                           std::move(data), complete_inline);
  }
  SyncPoint entered_;
  SyncPoint released_;

 private:
  std::atomic<bool> held_once_{false};
};

// While a completion thread delivers an interim answer, another delivers
// the final answer and a cancel is swept, in either order: the call ends
// after the interim answer, once, with whichever came first, on the thread
// whose delivery ended last.
TEST_F(ConnectionHandleTest, WhatEndsACallDuringAnInterimDeliveryWaitsForIt) {
  struct Case {
    std::vector<std::string> meanwhile;
    std::string end;
  };
  const Case cases[] = {
      {{"final"}, Echoed("last")},
      {{"final", "cancel"}, Echoed("last")},
      {{"cancel", "final"}, "CANCELLED: Request was canceled by user"},
  };
  Connected();
  uint32_t call_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.meanwhile));
    auto completion = std::make_shared<HeldInterimCompletion>();
    completions_.push_back(completion);
    auto request = std::make_shared<ClientRequest>(
        TargetDescriptor("10.0.0.1", 7000, "echo", false, false), ++call_id, 0, false,
        SendBuffers{}, 5000, completion.get(), nullptr);
    handle_->SendRequest(request);
    std::thread::id delivering;
    std::thread completion_thread([&] {
      delivering = std::this_thread::get_id();
      Receive(MakeResponse(call_id, "", true));
    });
    completion->entered_.Wait();
    for (const std::string& event : c.meanwhile) {
      if (event == "final") Receive(MakeResponse(call_id, "last"));
      if (event == "cancel") {
        request->Cancel();
        handle_->CheckRequestTimeouts();
      }
    }
    EXPECT_TRUE(completion->events().empty());
    EXPECT_EQ(handle_->request_table_size(), 1);
    completion->released_.Signal();
    completion_thread.join();
    EXPECT_EQ(completion->events(), (std::vector<std::string>{"interim", c.end}));
    EXPECT_EQ(completion->threads(), (std::vector<std::thread::id>{delivering, delivering}));
    EXPECT_EQ(handle_->request_table_size(), 0);
  }
}

// A send that fails once part of its batch reached the server, whose
// interim answer is being delivered on another thread: the failure waits
// for that delivery like any other end, and a final answer that came first
// still ends the call.
TEST_F(ConnectionHandleTest, AFailedSendDuringAnInterimDeliveryWaitsForIt) {
  struct Case {
    std::vector<std::string> meanwhile;
    std::string end;
  };
  const Case cases[] = {
      {{"send fails"}, "NETWORK_ERROR: Failed to send: broken pipe"},
      {{"final", "send fails"}, Echoed("last")},
  };
  uint32_t call_id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.meanwhile));
    handle_->Close(pbrpc::NETWORK_ERROR, "next case");
    MakeHandle();
    Connected();
    {
      MutexLock lock(&log_->mutex);
      log_->complete_sync_sends = false;
    }
    auto completion = std::make_shared<HeldInterimCompletion>();
    completions_.push_back(completion);
    auto request = std::make_shared<ClientRequest>(
        TargetDescriptor("10.0.0.1", 7000, "echo", false, false), ++call_id, 0, false,
        SendBuffers{}, 5000, completion.get(), nullptr);
    handle_->SendRequest(request);
    ASSERT_EQ(log_->pending_sends(), 1u);
    std::thread::id delivering;
    std::thread completion_thread([&] {
      delivering = std::this_thread::get_id();
      Receive(MakeResponse(call_id, "", true));
    });
    completion->entered_.Wait();
    for (const std::string& event : c.meanwhile) {
      if (event == "final") Receive(MakeResponse(call_id, "last"));
      if (event == "send fails") log_->CompleteSend(TE::CONNECTION_FAILED, "broken pipe");
    }
    EXPECT_TRUE(completion->events().empty()) << ::testing::PrintToString(completion->events());
    EXPECT_EQ(handle_->request_table_size(), 1);
    completion->released_.Signal();
    completion_thread.join();
    EXPECT_EQ(completion->events(), (std::vector<std::string>{"interim", c.end}));
    EXPECT_EQ(completion->threads(), (std::vector<std::thread::id>{delivering, delivering}));
    EXPECT_EQ(handle_->request_table_size(), 0);
  }
}

using ConnectionHandleDeathTest = ConnectionHandleTest;

TEST_F(ConnectionHandleDeathTest, DroppingAHandleThatIsNotClosedIsFatal) {
  EXPECT_DEATH({ handle_.reset(); }, "ConnectionHandle destroyed in state 0");
}

}  // namespace
}  // namespace velmora::rpc
