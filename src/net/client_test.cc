#include "net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/scope_exit.h"
#include "net/abstract_socket_channel.h"
#include "net/asio_service.h"
#include "net/buffer_pool.h"
#include "net/client_connection.h"
#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/endpoint_monitor.h"
#include "net/global_buffer_pool.h"
#include "net/monitored_endpoint.h"
#include "net/multi_client.h"
#include "net/queue_pair_client_support.h"
#include "net/rpc_client_metrics.h"
#include "net/ssl_options.h"
#include "net/tls_test_support.h"
#include "pbrpc/RPC.pb.h"
#include "testing/EchoTest.pb.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/tls_material.h"
#include "tests/support/address_space.h"
#include "tests/support/closed_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/receive_low_water_mark.h"
#include "tests/support/receive_queue.h"
#include "tests/support/scoped_tunable.h"
#include "threads/memory_bandwidth_monitor.h"
#include "tests/support/small_stack_thread.h"
#include "tests/support/socket_state.h"
#include "tests/support/wait_until.h"
#include "time/clock.h"

namespace velmora::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// What a request's callback saw.
struct Outcome {
  bool finished = false;
  bool failed = false;
  int32_t error_type = 0;
  std::string error_message;
  bool from_server = false;
  int interim_responses = 0;
  std::thread::id interim_thread;
  std::string payload;
  std::string data;
  std::thread::id thread;
};

class RecordingCallback : public ClientRequestCallback {
 public:
  void Finish(BufferView header, BufferView message, BufferView data,
              bool /*complete_inline*/) override {
    std::lock_guard lock(mutex_);
    echotest::EchoResponse response;
    // The message section still opens with its 6-byte checksum record.
    if (message.size() >= 6) {
      response.ParseFromArray(message.get() + 6, static_cast<int>(message.size() - 6));
    }
    outcome_.payload = response.payload();
    outcome_.data.assign(data.get() == nullptr ? "" : data.get(), data.size());
    outcome_.finished = true;
    outcome_.thread = std::this_thread::get_id();
    ++completions_;
    changed_.notify_all();
  }
  void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {
    std::lock_guard lock(mutex_);
    ++outcome_.interim_responses;
    outcome_.interim_thread = std::this_thread::get_id();
    changed_.notify_all();
  }
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool /*complete_inline*/,
               bool from_server) override {
    std::lock_guard lock(mutex_);
    outcome_.failed = true;
    outcome_.error_type = error.error_type();
    outcome_.error_message = error.error_message();
    outcome_.from_server = from_server;
    outcome_.thread = std::this_thread::get_id();
    ++completions_;
    changed_.notify_all();
  }

  // The outcome once the request completed (a test failure after 30 s).
  Outcome Wait() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return completions_ > 0; }))
        << "request did not complete";
    return outcome_;
  }
  bool WaitForInterim(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return outcome_.interim_responses >= n; });
  }
  int completions() {
    std::lock_guard lock(mutex_);
    return completions_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Outcome outcome_;
  int completions_ = 0;
};


class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { echo_ = std::make_unique<testcluster::EchoService>(server_.get()); }
  void TearDown() override {
    if (client_ != nullptr) client_->Stop();
    client_.reset();
    echo_.reset();
  }

  TargetDescriptor Target(bool traffic_encryption = false, const std::string& rpc_target = "echo") const {
    return TargetDescriptor(server_->endpoint().address, server_->endpoint().port, rpc_target,
                            traffic_encryption, false);
  }

  void StartClient(int32_t connect_timeout_s = 10, int32_t linger_s = 600,
                   std::shared_ptr<SSLOptions> tls = std::make_shared<SSLOptions>()) {
    client_ = std::make_unique<Client>(connect_timeout_s, check_period_s_, linger_s,
                                       std::move(tls), "V-rpc-wrk-test", monitor_, nullptr);
    client_->Start();
  }

  std::shared_ptr<ClientRequest> EchoCall(uint32_t call_id, ClientRequestCallback* callback,
                                          const TargetDescriptor& target,
                                          const std::string& payload = "hello",
                                          const std::string& data = "", int32_t priority = 0,
                                          int32_t timeout_ms = 30'000) {
    echotest::EchoRequest message;
    message.set_payload(payload);
    std::vector<BufferView> data_views;
    if (!data.empty()) {
      BufferView view = GetBufferPool()->AllocateView(static_cast<int64_t>(data.size()));
      std::memcpy(view.get(), data.data(), data.size());
      data_views.push_back(std::move(view));
    }
    ClientRequestData request(testcluster::EchoService::kInterfaceId,
                              testcluster::EchoService::kEchoProcId, call_id, call_id, nullptr,
                              &message, std::move(data_views), priority, false, 0);
    EXPECT_TRUE(request.SerializeToInternalBuffer());
    return std::make_shared<ClientRequest>(target, call_id, priority, false,
                                           request.GetSendBuffers(), timeout_ms, callback, nullptr);
  }

  Outcome Call(uint32_t call_id, const TargetDescriptor& target, const std::string& payload = "hi",
               const std::string& data = "") {
    RecordingCallback callback;
    client_->SendRequest(EchoCall(call_id, &callback, target, payload, data));
    return callback.Wait();
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  std::unique_ptr<testcluster::RpcServer> server_ = std::make_unique<testcluster::RpcServer>();
  std::unique_ptr<testcluster::EchoService> echo_;
  std::shared_ptr<EndpointMonitor> monitor_ = std::make_shared<EndpointMonitor>(
      std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1), 20'000, 15'000);
  std::unique_ptr<Client> client_;
  // Of the periodic check of time-outs and cancellations: a test that must
  // not depend on the check sets it long before StartClient.
  int32_t check_period_s_ = 1;
};

// The requests from `first` on came from `threads` threads sending
// `per_thread` calls each, thread t numbering its calls (t + 1) * 1000 + n:
// each thread's calls arrived once each, in the order it sent them, on the
// connection of the first request.
void ExpectEachThreadsCallsInOrder(const std::vector<testcluster::ReceivedRequest>& received,
                                   size_t first, int threads, int per_thread) {
  std::vector<uint32_t> next(threads, 0);
  for (size_t i = first; i < received.size(); ++i) {
    const uint32_t call_id = received[i].call_id;
    const uint32_t thread = call_id / 1000 - 1;
    ASSERT_LT(thread, static_cast<uint32_t>(threads)) << call_id;
    EXPECT_EQ(call_id % 1000, next[thread]) << "thread " << thread << " out of order";
    next[thread] = call_id % 1000 + 1;
    EXPECT_EQ(received[i].connection_id, received[0].connection_id);
  }
  EXPECT_EQ(next, std::vector<uint32_t>(threads, static_cast<uint32_t>(per_thread)));
}

TEST_F(ClientTest, EchoesOnTheIoThreadAndSharesOneConnectionPerKey) {
  StartClient();
  const Outcome first = Call(1, Target(), "first", "DATA");
  EXPECT_TRUE(first.finished);
  EXPECT_EQ(first.payload, "first");
  EXPECT_EQ(first.data, "DATA");
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_TRUE(Call(2, Target(), "second").finished);
  EXPECT_EQ(client_->connection_count(), 1u);
  EXPECT_EQ(server_->connections().size(), 1u);
  // The client asks for keep-alives once per connection.
  EXPECT_TRUE(WaitUntil([&] { return server_->empty_records_received() == 1; }));

  // Another priority is another connection; so is a FIFO flag (not through a
  // multi-client).
  RecordingCallback callback;
  client_->SendRequest(EchoCall(3, &callback, Target(), "low", "", /*priority=*/-1));
  EXPECT_TRUE(callback.Wait().finished);
  EXPECT_EQ(client_->connection_count(), 2u);
}

TEST_F(ClientTest, ManyRequestsFromManyThreadsAllComplete) {
  StartClient();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks(kThreads * kPerThread);
  for (auto& callback : callbacks) callback = std::make_unique<RecordingCallback>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int index = t * kPerThread + i;
        client_->SendRequest(EchoCall(static_cast<uint32_t>(index + 1), callbacks[index].get(),
                                      Target(), "p" + std::to_string(index)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < callbacks.size(); ++i) {
    const Outcome outcome = callbacks[i]->Wait();
    ASSERT_TRUE(outcome.finished) << i << ": " << outcome.error_message;
    EXPECT_EQ(outcome.payload, "p" + std::to_string(i));
  }
  EXPECT_EQ(client_->connection_count(), 1u);
}

TEST_F(ClientTest, EncryptedTargetWithoutTlsIsRefusedWithAccessDenied) {
  StartClient();
  const Outcome outcome = Call(5, Target(/*traffic_encryption=*/true));
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.error_type, pbrpc::ACCESS_DENIED);
  EXPECT_FALSE(outcome.from_server);
  EXPECT_EQ(outcome.error_message,
            "Target " + Target(true).ToString() +
                " requires encryption-in-transit, but  this client does not have a TLS setup. "
                "Provide at least a CA when starting this client.");
  EXPECT_EQ(client_->connection_count(), 0u);
  EXPECT_EQ(server_->connections().size(), 0u);
  // Also once a connection to the same address is up, the refusal comes
  // from the I/O thread, never inside SendRequest.
  ASSERT_TRUE(Call(6, Target()).finished);
  const Outcome again = Call(7, Target(/*traffic_encryption=*/true));
  EXPECT_EQ(again.error_type, pbrpc::ACCESS_DENIED);
  EXPECT_NE(again.thread, std::this_thread::get_id());
}

// The connect's empty record is the connection's first bytes and a write
// like any other.  Where the socket does not take it at once (forced here:
// its first send takes part of it, or none), its rest goes out
// asynchronously, and a caller that sends the moment the connection takes
// requests only queues behind it: the server reads one whole record and
// then the request, whole.  A TLS record always goes through the channel's
// asynchronous write, with posted requests behind it.
TEST_F(ClientTest, ACallerSendingWhileTheEmptyRecordIsOnItsWayIsWrittenAfterIt) {
  struct Case {
    const char* name;
    bool tls;
    int64_t first_send_bytes;
  };
  const Case cases[] = {
      {"plain, part of the record at once", false, 5},
      {"plain, none of it at once", false, 0},
      {"TLS", true, -1},
  };
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  const std::string data = testcluster::PatternData(64 * 1024);
  constexpr uint32_t kCountingProcId = 81;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    echo_.reset();
    testcluster::ServerOptions options;
    if (c.tls) {
      options.tls = testcluster::TlsServerConfig{.mode = testcluster::SecurityMode::kNegotiate,
                                                 .certificate_pem = material.server_certificate_pem,
                                                 .private_key_pem = material.server_key_pem,
                                                 .ca_pem = material.ca_certificate_pem};
    }
    server_ = std::make_unique<testcluster::RpcServer>(options);
    echo_ = std::make_unique<testcluster::EchoService>(server_.get());
    // How many empty records the server had read when each request came.
    std::mutex mutex;
    std::vector<size_t> records_before;
    server_->Register(testcluster::EchoService::kInterfaceId, kCountingProcId,
                      [&](const testcluster::Request& request) {
                        {
                          std::lock_guard lock(mutex);
                          records_before.push_back(server_->empty_records_received());
                        }
                        echotest::EchoRequest echo;
                        echo.ParseFromArray(request.message.data(), static_cast<int>(request.message.size()));
                        echotest::EchoResponse reply;
                        reply.set_payload(echo.payload());
                        return testcluster::Response::Of(reply, std::string(request.data));
                      });
    const auto counted_call = [&](uint32_t call_id, ClientRequestCallback* callback, const std::string& payload) {
      echotest::EchoRequest message;
      message.set_payload(payload);
      BufferView view = GetBufferPool()->AllocateView(static_cast<int64_t>(data.size()));
      std::memcpy(view.get(), data.data(), data.size());
      std::vector<BufferView> views;
      views.push_back(std::move(view));
      ClientRequestData request(testcluster::EchoService::kInterfaceId, kCountingProcId, call_id, call_id,
                                nullptr, &message, std::move(views), 0, false, 0);
      EXPECT_TRUE(request.SerializeToInternalBuffer());
      return std::make_shared<ClientRequest>(Target(c.tls), call_id, 0, false, request.GetSendBuffers(), 30'000,
                                             callback, nullptr);
    };
    ClientConnection::empty_record_first_send_bytes_for_testing = c.first_send_bytes;
    RecordingCallback at_connect;
    std::atomic<int> hook_runs{0};
    ClientConnection::empty_record_window_hook_for_testing = [&] {
      if (hook_runs.fetch_add(1) > 0) return;
      // A caller that sends now, on its own thread, and is done with it
      // before the record's rest is written.
      std::thread caller([&] { client_->SendRequest(counted_call(2, &at_connect, "at connect")); });
      caller.join();
    };
    StartClient(10, 600,
                c.tls ? tls_testing::MakeSslOptions({.ca = material.ca_certificate_pem,
                                                     .cert = material.client_certificate_pem,
                                                     .key = material.client_key_pem,
                                                     .negotiate = true})
                      : std::make_shared<SSLOptions>());
    RecordingCallback first;
    client_->SendRequest(counted_call(1, &first, "first"));
    const Outcome first_outcome = first.Wait();
    const Outcome at_connect_outcome = at_connect.Wait();
    ClientConnection::empty_record_first_send_bytes_for_testing = -1;
    ClientConnection::empty_record_window_hook_for_testing = nullptr;
    EXPECT_EQ(hook_runs.load(), 1);
    ASSERT_TRUE(first_outcome.finished) << first_outcome.error_message;
    ASSERT_TRUE(at_connect_outcome.finished) << at_connect_outcome.error_message;
    EXPECT_EQ(at_connect_outcome.payload, "at connect");
    EXPECT_TRUE(at_connect_outcome.data == data);
    EXPECT_TRUE(first_outcome.data == data);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(records_before, (std::vector<size_t>{1, 1}));
    }
    EXPECT_EQ(server_->empty_records_received(), 1u);
    // The connection goes on as any other.
    RecordingCallback later;
    client_->SendRequest(EchoCall(3, &later, Target(c.tls)));
    EXPECT_TRUE(later.Wait().finished);
    client_->Stop();
    client_.reset();
  }
}

TEST_F(ClientTest, EncryptionIsPartOfTheConnectionsIdentity) {
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  echo_.reset();
  server_ = std::make_unique<testcluster::RpcServer>(testcluster::ServerOptions{
      .tls = testcluster::TlsServerConfig{.mode = testcluster::SecurityMode::kNegotiate,
                                          .certificate_pem = material.server_certificate_pem,
                                          .private_key_pem = material.server_key_pem,
                                          .ca_pem = material.ca_certificate_pem}});
  echo_ = std::make_unique<testcluster::EchoService>(server_.get());
  auto tls = [&](bool negotiate, const std::string& ca) {
    return tls_testing::MakeSslOptions({.ca = ca,
                                        .cert = material.client_certificate_pem,
                                        .key = material.client_key_pem,
                                        .negotiate = negotiate});
  };
  StartClient(10, 600, tls(/*negotiate=*/true, material.ca_certificate_pem));
  // The same target with and without the encryption flag: two connections,
  // and only the flagged one carries its data encrypted.
  EXPECT_TRUE(Call(1, Target(/*traffic_encryption=*/true)).finished);
  EXPECT_TRUE(Call(2, Target(/*traffic_encryption=*/false)).finished);
  EXPECT_TRUE(Call(3, Target(/*traffic_encryption=*/true)).finished);
  EXPECT_EQ(client_->connection_count(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return server_->connections().size() == 2; }));
  std::vector<bool> encrypted;
  for (const testcluster::ConnectionInfo& connection : server_->connections()) {
    encrypted.push_back(connection.data_encrypted);
  }
  EXPECT_THAT(encrypted, ::testing::UnorderedElementsAre(true, false));
  client_->Stop();

  // A set-up that only authenticates never encrypts data: refused.
  StartClient(10, 600, tls(/*negotiate=*/false, material.ca_certificate_pem));
  const Outcome refused = Call(4, Target(true));
  EXPECT_EQ(refused.error_type, pbrpc::ACCESS_DENIED);
  EXPECT_EQ(refused.error_message,
            "Target " + Target(true).ToString() +
                " requires encryption-in-transit, but this client's TLS setup only authenticates "
                "connections and never encrypts their data.");
  client_->Stop();

  // A server certificate the client's CA did not sign: the connect fails as
  // an authentication failure.
  StartClient(10, 600, tls(/*negotiate=*/true, tls_testing::GetTestPki().other_ca.cert_pem));
  const Outcome untrusted = Call(5, Target());
  EXPECT_EQ(untrusted.error_type, pbrpc::AUTH_FAILED);
  EXPECT_THAT(untrusted.error_message,
              StartsWith("Could not connect to host '" + server_->endpoint().ToString() +
                         "' due to an SSL error: "));
}

TEST_F(ClientTest, ACertificateOutsideItsValidityIsRefusedBeforeAnythingIsSent) {
  const tls_testing::TestPki& pki = tls_testing::GetTestPki();
  using tls_testing::MakeTestCertificate;
  const std::string kLongAgo = "20200101000000Z";
  const tls_testing::TestCertificate expired_server = MakeTestCertificate(
      {.subject = {{"CN", "server"}}, .rsa = true, .not_after = kLongAgo}, &pki.ca);
  const tls_testing::TestCertificate future_server = MakeTestCertificate(
      {.subject = {{"CN", "server"}}, .rsa = true, .not_after = "20500101000000Z",
       .not_before = "20450101000000Z"},
      &pki.ca);
  const tls_testing::TestCertificate expired_ca = MakeTestCertificate(
      {.subject = {{"CN", "expired-ca"}}, .ca = true, .not_after = kLongAgo});
  const tls_testing::TestCertificate server_of_expired_ca =
      MakeTestCertificate({.subject = {{"CN", "server"}}, .rsa = true}, &expired_ca);
  const tls_testing::TestCertificate expired_client = MakeTestCertificate(
      {.subject = {{"CN", "client"}}, .not_after = kLongAgo}, &pki.ca);
  struct Case {
    const char* what;
    const tls_testing::TestCertificate& server;
    const tls_testing::TestCertificate& client;
    // The CA the client trusts (the server trusts the test CA).
    const std::string& trusted;
    // Negotiate mode offers TLS 1.2 only; authenticate mode TLS 1.3.
    bool negotiate;
    // Logged by the client when it refuses the server's certificate.
    const char* reason;
  };
  const Case cases[] = {
      {"expired server certificate", expired_server, pki.client, pki.ca.cert_pem, true,
       "was refused: certificate has expired"},
      {"expired server certificate, TLS 1.3", expired_server, pki.client, pki.ca.cert_pem, false,
       "was refused: certificate has expired"},
      {"server certificate not yet valid", future_server, pki.client, pki.ca.cert_pem, true,
       "was refused: certificate is not yet valid"},
      {"server certificate of an expired CA", server_of_expired_ca, pki.client,
       expired_ca.cert_pem, true, "was refused: certificate has expired"},
      // Refused by the server, which the client learns from its alert
      // before its own handshake ends (TLS 1.2).
      {"expired client certificate", pki.server, expired_client, pki.ca.cert_pem, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    echo_.reset();
    server_ = std::make_unique<testcluster::RpcServer>(testcluster::ServerOptions{
        .tls = testcluster::TlsServerConfig{.mode = testcluster::SecurityMode::kNegotiate,
                                            .certificate_pem = c.server.cert_pem,
                                            .private_key_pem = c.server.key_pem,
                                            .ca_pem = pki.ca.cert_pem}});
    echo_ = std::make_unique<testcluster::EchoService>(server_.get());
    StartClient(10, 600,
                tls_testing::MakeSslOptions({.ca = c.trusted,
                                             .cert = c.client.cert_pem,
                                             .key = c.client.key_pem,
                                             .negotiate = c.negotiate}));
    const int64_t sent_before = client_metrics::bytes_tx.Value();
    ScopedLogCapture log;
    const Outcome outcome = Call(1, Target());
    if (c.reason != nullptr) {
      EXPECT_GE(log.Count(c.reason), 1);
    } else {
      EXPECT_THAT(outcome.error_message, HasSubstr("alert certificate expired"));
    }
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error_type, pbrpc::AUTH_FAILED);
    EXPECT_THAT(outcome.error_message,
                StartsWith("Could not connect to host '" + server_->endpoint().ToString() +
                           "' due to an SSL error: "));
    EXPECT_FALSE(outcome.from_server);
    // Neither the request nor the monitoring record went out.
    EXPECT_EQ(client_metrics::bytes_tx.Value(), sent_before);
    ASSERT_TRUE(WaitUntil([&] {
      const auto connections = server_->connections();
      return !connections.empty() && !connections[0].open;
    }));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(server_->empty_records_received(), 0u);
    client_->Stop();
  }
}

// Blocks the thread that completes its request until released.
class BlockingCallback : public ClientRequestCallback {
 public:
  void Finish(BufferView, BufferView, BufferView, bool) override { Block(); }
  void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {}
  void OnError(const pbrpc::RPCHeader_ErrorResponse&, bool, bool) override { Block(); }
  bool WaitUntilBlocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void Block() {
    std::unique_lock lock(mutex_);
    blocked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool released_ = false;
};

// A connected, idle connection is written by the caller: the request goes
// out while the I/O thread is held inside another request's completion,
// and its answer is read once the I/O thread is back.
TEST_F(ClientTest, TheCallerWritesToAConnectedIdleConnectionItself) {
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  BlockingCallback blocking;
  client_->SendRequest(EchoCall(2, &blocking, Target()));
  ASSERT_TRUE(blocking.WaitUntilBlocked());
  RecordingCallback second;
  client_->SendRequest(EchoCall(3, &second, Target(), "while blocked"));
  EXPECT_TRUE(WaitUntil([&] { return server_->request_count() == 3; }));
  EXPECT_EQ(second.completions(), 0);
  blocking.Release();
  const Outcome outcome = second.Wait();
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.payload, "while blocked");
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  EXPECT_EQ(server_->connections().size(), 1u);
}

// Callers on many threads share one connection while the I/O thread reads
// and drains what they queue: each request is written once, one thread's
// requests in the order it handed them over, and each completes once; the
// views a request sends are released once it has completed.
TEST_F(ClientTest, ManyCallersShareAConnectionInOrderAndEachRequestIsWrittenOnce) {
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  BufferView data = GetBufferPool()->AllocateView(3000);
  std::memset(data.get(), 'd', 3000);
  std::vector<std::unique_ptr<RecordingCallback>> callbacks(kThreads * kPerThread);
  for (auto& callback : callbacks) callback = std::make_unique<RecordingCallback>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int index = t * kPerThread + i;
        echotest::EchoRequest message;
        message.set_payload("p" + std::to_string(index));
        const auto call_id = static_cast<uint32_t>(1000 * (t + 1) + i);
        ClientRequestData request(testcluster::EchoService::kInterfaceId,
                                  testcluster::EchoService::kEchoProcId, call_id, call_id, nullptr,
                                  &message, {data}, 0, false, 0);
        ASSERT_TRUE(request.SerializeToInternalBuffer());
        client_->SendRequest(std::make_shared<ClientRequest>(Target(), call_id, 0, false,
                                                             request.GetSendBuffers(), 30'000,
                                                             callbacks[index].get(), nullptr));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < callbacks.size(); ++i) {
    const Outcome outcome = callbacks[i]->Wait();
    ASSERT_TRUE(outcome.finished) << i << ": " << outcome.error_message;
    EXPECT_EQ(outcome.payload, "p" + std::to_string(i));
    EXPECT_EQ(outcome.data, std::string(3000, 'd'));
    EXPECT_EQ(callbacks[i]->completions(), 1);
  }
  const std::vector<testcluster::ReceivedRequest> received = server_->requests();
  ASSERT_EQ(received.size(), static_cast<size_t>(kThreads * kPerThread + 1));
  ExpectEachThreadsCallsInOrder(received, 1, kThreads, kPerThread);
  // Only this test's own reference is left once every request completed.
  EXPECT_TRUE(WaitUntil([&] { return data.buffer()->references() == 1; }));
}

// A connection whose write waits for the socket: the server's one thread
// is held inside a gate call, so that it reads nothing, and a large request
// behind the gate fills the socket's buffers.  Callers then find the
// connection busy.
constexpr uint32_t kGateProcId = 61;

class BusyConnectionTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    server_->Register(testcluster::EchoService::kInterfaceId, kGateProcId,
                      [this](const testcluster::Request&) {
                        {
                          std::unique_lock lock(gate_mutex_);
                          gate_entered_ = true;
                          gate_changed_.notify_all();
                          gate_changed_.wait(lock, [&] { return gate_open_; });
                        }
                        echotest::EchoResponse reply;
                        reply.set_payload("gate");
                        return testcluster::Response::Of(reply);
                      });
  }
  void TearDown() override {
    OpenGate();
    ClientTest::TearDown();
  }
  void OpenGate() {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = true;
    gate_changed_.notify_all();
  }

  // With `data_bytes` of data.
  std::shared_ptr<ClientRequest> GateCall(uint32_t call_id, ClientRequestCallback* callback,
                                          int64_t data_bytes, int32_t timeout_ms) {
    echotest::EchoRequest message;
    std::vector<BufferView> views;
    if (data_bytes > 0) {
      BufferView view = GetBufferPool()->AllocateView(data_bytes);
      std::memset(view.get(), 's', static_cast<size_t>(data_bytes));
      views.push_back(std::move(view));
    }
    ClientRequestData request(testcluster::EchoService::kInterfaceId, kGateProcId, call_id,
                              call_id, nullptr, &message, std::move(views), 0, false, 0);
    EXPECT_TRUE(request.SerializeToInternalBuffer());
    return std::make_shared<ClientRequest>(Target(), call_id, 0, false, request.GetSendBuffers(),
                                           timeout_ms, callback, nullptr);
  }

  // Connects, holds the server in the gate and leaves a 64 MiB write
  // waiting for the socket; then kThreads threads send kPerThread echo
  // calls each (call ids 1000 * (thread + 1) + i, sharing `data_`, with
  // `queued_timeout_ms`) and have returned.
  void QueueBehindAStuckWrite(int32_t queued_timeout_ms = 30'000) {
    ASSERT_TRUE(Call(1, Target()).finished);
    client_->SendRequest(GateCall(2, &gate_call_, 0, 30'000));
    {
      std::unique_lock lock(gate_mutex_);
      ASSERT_TRUE(gate_changed_.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return gate_entered_; }));
    }
    // More than both ends' socket buffers hold, however far the kernel
    // grows them.
    client_->SendRequest(GateCall(3, &stuck_, int64_t{64} << 20, 600'000));
    ASSERT_TRUE(WaitUntil([&] { return client_->sending_connections() == 1; }));
    data_ = GetBufferPool()->AllocateView(3000);
    std::memset(data_.get(), 'd', 3000);
    for (auto& callback : queued_) callback = std::make_unique<RecordingCallback>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          echotest::EchoRequest message;
          message.set_payload("q" + std::to_string(t * kPerThread + i));
          const auto call_id = static_cast<uint32_t>(1000 * (t + 1) + i);
          ClientRequestData request(testcluster::EchoService::kInterfaceId,
                                    testcluster::EchoService::kEchoProcId, call_id, call_id,
                                    nullptr, &message, {data_}, 0, false, 0);
          ASSERT_TRUE(request.SerializeToInternalBuffer());
          client_->SendRequest(std::make_shared<ClientRequest>(
              Target(), call_id, 0, false, request.GetSendBuffers(), queued_timeout_ms,
              queued_[t * kPerThread + i].get(), nullptr));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }

  static void ExpectFailed(RecordingCallback& callback, int32_t type, const std::string& text) {
    const Outcome outcome = callback.Wait();
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error_type, type);
    EXPECT_EQ(outcome.error_message, text);
    EXPECT_FALSE(outcome.from_server);
    EXPECT_EQ(callback.completions(), 1);
  }

  static constexpr int kThreads = 4;
  static constexpr int kPerThread = 25;
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  bool gate_entered_ = false;
  bool gate_open_ = false;
  RecordingCallback gate_call_;
  RecordingCallback stuck_;
  BufferView data_;
  std::vector<std::unique_ptr<RecordingCallback>> queued_{kThreads * kPerThread};
};

// Callers of a busy connection only queue: nothing of theirs reaches the
// server while the write waits, and the write's completion writes them
// all, each once, every thread's in its order, on the same connection; the
// views they share are released once they have completed.
TEST_F(BusyConnectionTest, CallersOnlyQueueAndTheWritesCompletionWritesTheQueue) {
  StartClient();
  QueueBehindAStuckWrite();
  EXPECT_EQ(client_->submitted_requests(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(server_->request_count(), 2u);
  for (const auto& callback : queued_) EXPECT_EQ(callback->completions(), 0);
  OpenGate();
  EXPECT_TRUE(gate_call_.Wait().finished);
  EXPECT_TRUE(stuck_.Wait().finished);
  for (size_t i = 0; i < queued_.size(); ++i) {
    const Outcome outcome = queued_[i]->Wait();
    ASSERT_TRUE(outcome.finished) << i << ": " << outcome.error_message;
    EXPECT_EQ(outcome.payload, "q" + std::to_string(i));
    EXPECT_EQ(outcome.data, std::string(3000, 'd'));
    EXPECT_EQ(queued_[i]->completions(), 1);
  }
  const std::vector<testcluster::ReceivedRequest> received = server_->requests();
  ASSERT_EQ(received.size(), static_cast<size_t>(3 + kThreads * kPerThread));
  EXPECT_EQ(received[1].call_id, 2u);
  EXPECT_EQ(received[2].call_id, 3u);
  ExpectEachThreadsCallsInOrder(received, 3, kThreads, kPerThread);
  EXPECT_EQ(client_->submitted_requests(), 0u);
  EXPECT_EQ(client_->sending_connections(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return data_.buffer()->references() == 1; }));
  // The connection goes on taking callers' requests.
  EXPECT_TRUE(Call(4, Target()).finished);
  EXPECT_EQ(server_->connections().size(), 1u);
}

// Requests in the queue keep their deadlines: when they pass, the reset
// fails each of them once with its text, as requests posted to the
// connection are failed, and the calls written before them too.
TEST_F(BusyConnectionTest, QueuedRequestsTimeOutAndTheResetFailsEachOnceWithItsText) {
  InstallFakeClock();
  SetFakeTimeMs(5'000'000);
  StartClient();
  QueueBehindAStuckWrite(/*queued_timeout_ms=*/2'000);
  SetFakeTimeMs(5'002'001);
  ExpectFailed(stuck_, pbrpc::NETWORK_ERROR, "Request timed out");
  ExpectFailed(gate_call_, pbrpc::NETWORK_ERROR, "Request timed out");
  for (const auto& callback : queued_) {
    ExpectFailed(*callback, pbrpc::NETWORK_ERROR, "Request timed out");
  }
  EXPECT_EQ(server_->request_count(), 2u);
  EXPECT_EQ(client_->submitted_requests(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return data_.buffer()->references() == 1; }));
  client_->Stop();
  client_.reset();
  FakeClock::Shutdown();
}

// Stop with callers' requests in the queue fails them once, as it fails
// what is still posted; what was written fails with the close.
TEST_F(BusyConnectionTest, StopWithRequestsQueuedFailsEachOnce) {
  StartClient();
  QueueBehindAStuckWrite();
  client_->Stop();
  ExpectFailed(stuck_, pbrpc::CANCELLED, "Cancelled during shutdown");
  ExpectFailed(gate_call_, pbrpc::CANCELLED, "Cancelled during shutdown");
  for (const auto& callback : queued_) {
    ExpectFailed(*callback, pbrpc::CANCELLED, "Request aborted since RPC client was stopped.");
  }
  EXPECT_EQ(server_->request_count(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return data_.buffer()->references() == 1; }));
}

// Runs `hook` inside the next plain write's send made on this thread (the
// I/O mutex free; before the bytes go, or right after when `after_send`),
// once; stops the client before it lets go of the hook.
class WriteWindow {
 public:
  WriteWindow(std::unique_ptr<Client>* client, std::function<void()> hook, bool after_send = false)
      : client_(client),
        hook_(std::move(hook)),
        slot_(after_send ? &ClientConnection::sent_window_hook_for_testing
                         : &ClientConnection::write_window_hook_for_testing) {
    *slot_ = [this] {
      if (std::this_thread::get_id() != caller_ || entered_.exchange(true)) return;
      hook_();
    };
  }
  ~WriteWindow() {
    if (*client_ != nullptr) (*client_)->Stop();
    *slot_ = nullptr;
  }
  WriteWindow(const WriteWindow&) = delete;
  WriteWindow& operator=(const WriteWindow&) = delete;
  // False when the write went to the I/O thread (the I/O mutex was busy).
  bool entered() const { return entered_.load(); }

 private:
  std::unique_ptr<Client>* const client_;
  const std::function<void()> hook_;
  std::function<void()>* const slot_;
  const std::thread::id caller_ = std::this_thread::get_id();
  std::atomic<bool> entered_{false};
};

// While a caller's send runs, the I/O thread reads and completes another
// call's answer: the send holds no lock the reader needs.
TEST_F(BusyConnectionTest, AnAnswerIsCompletedWhileACallerSends) {
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  client_->SendRequest(GateCall(2, &gate_call_, 0, 30'000));
  {
    std::unique_lock lock(gate_mutex_);
    ASSERT_TRUE(gate_changed_.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return gate_entered_; }));
  }
  bool completed_meanwhile = false;
  WriteWindow window(&client_, [&] {
    OpenGate();
    completed_meanwhile =
        WaitUntil([&] { return gate_call_.completions() == 1; }, std::chrono::seconds(10));
  });
  RecordingCallback sent;
  client_->SendRequest(EchoCall(3, &sent, Target(), "sent meanwhile"));
  OpenGate();
  if (!window.entered()) GTEST_SKIP() << "the I/O thread wrote the request";
  EXPECT_TRUE(completed_meanwhile);
  EXPECT_TRUE(gate_call_.Wait().finished);
  const Outcome outcome = sent.Wait();
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.payload, "sent meanwhile");
  EXPECT_EQ(sent.completions(), 1);
}

// Stop while a caller's send runs: the connection closes meanwhile, the
// socket stays open under the send (only shut down) until it is done, the
// drain waits for it, and its request fails once with the close's text.
TEST_F(BusyConnectionTest, StopWhileACallerSendsFailsItsRequestOnceAfterTheSend) {
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  std::thread stopper;
  bool closed_meanwhile = false;
  WriteWindow window(&client_, [&] {
    stopper = std::thread([&] { client_->Stop(); });
    // Closing takes the send queue away from its sender.
    closed_meanwhile = WaitUntil([&] { return client_->sending_connections() == 0; },
                                 std::chrono::seconds(10));
  });
  RecordingCallback sent;
  client_->SendRequest(EchoCall(2, &sent, Target()));
  if (!window.entered()) GTEST_SKIP() << "the I/O thread wrote the request";
  stopper.join();
  EXPECT_TRUE(closed_meanwhile);
  ExpectFailed(sent, pbrpc::CANCELLED, "Cancelled during shutdown");
}

// Answers that arrive a byte at a time, keep-alives between them, interim
// responses and several answers in one read are all cut out of the read
// chunks correctly.
TEST_F(ClientTest, AnswersAreReassembledWhateverTheirSplitAcrossReads) {
  server_->SetKeepAlivePeriod(std::chrono::milliseconds(1));
  StartClient();
  server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kSingleByteWrites});
  const Outcome trickled = Call(1, Target(), "trickled", "DATA");
  ASSERT_TRUE(trickled.finished) << trickled.error_message;
  EXPECT_EQ(trickled.payload, "trickled");
  EXPECT_EQ(trickled.data, "DATA");
  std::vector<std::unique_ptr<RecordingCallback>> callbacks(20);
  for (size_t i = 0; i < callbacks.size(); ++i) {
    callbacks[i] = std::make_unique<RecordingCallback>();
    client_->SendRequest(EchoCall(static_cast<uint32_t>(10 + i), callbacks[i].get(), Target(),
                                  "many" + std::to_string(i), std::string(i * 500, 'x')));
  }
  for (size_t i = 0; i < callbacks.size(); ++i) {
    const Outcome outcome = callbacks[i]->Wait();
    ASSERT_TRUE(outcome.finished) << outcome.error_message;
    EXPECT_EQ(outcome.payload, "many" + std::to_string(i));
    EXPECT_EQ(outcome.data, std::string(i * 500, 'x'));
  }
  EXPECT_EQ(server_->connections().size(), 1u);
}

// A waiter's completion: every event also moves the word it reads for, as
// RpcControl's does.
class WordCallback : public RecordingCallback {
 public:
  void Finish(BufferView header, BufferView message, BufferView data, bool inline_ok) override {
    RecordingCallback::Finish(std::move(header), std::move(message), std::move(data), inline_ok);
    Bump();
  }
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool inline_ok,
               bool from_server) override {
    RecordingCallback::OnError(error, inline_ok, from_server);
    Bump();
  }
  std::atomic<uint32_t> word{0};

 private:
  void Bump() {
    word.fetch_add(1);
    word.notify_all();
  }
};

// An answer that arrives while the send that carried its request still
// runs (the send woke the server, which answered at once) is left to its
// waiting caller: the I/O thread, woken by it, does not read it while the
// send runs.  A caller that comes to wait meanwhile reads and completes it
// on its own thread; with nobody waiting, the I/O thread reads it once the
// send has returned.
TEST_F(ClientTest, AnAnswerArrivingDuringItsSendIsLeftToItsWaitingCaller) {
  for (const bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "a caller waits" : "nobody waits");
    StartClient();
    ASSERT_TRUE(Call(1, Target()).finished);
    WordCallback answered;
    const std::shared_ptr<ClientRequest> request = EchoCall(2, &answered, Target(), "at once");
    std::thread reader;
    std::atomic<std::thread::id> reader_id;
    bool left = false;
    {
      WriteWindow window(
          &client_,
          [&] {
            left = WaitUntil([&] { return client_->reads_left_to_senders() == 1; },
                             std::chrono::seconds(10));
            if (!waits) return;
            reader = std::thread([&] {
              reader_id = std::this_thread::get_id();
              const uint32_t seen = 0;
              while (answered.word.load() == seen) {
                if (!request->ReadForWaiter(&answered.word, seen, 100)) std::this_thread::yield();
              }
            });
            // Read and completed while the send still runs.
            EXPECT_TRUE(WaitUntil([&] { return answered.completions() == 1; },
                                  std::chrono::seconds(10)));
          },
          /*after_send=*/true);
      client_->SendRequest(request);
      const Outcome outcome = answered.Wait();
      if (reader.joinable()) reader.join();
      if (!window.entered()) GTEST_SKIP() << "the I/O thread wrote the request";
      EXPECT_TRUE(left);
      ASSERT_TRUE(outcome.finished) << outcome.error_message;
      EXPECT_EQ(outcome.payload, "at once");
      EXPECT_EQ(answered.completions(), 1);
      EXPECT_NE(outcome.thread, std::this_thread::get_id());
      if (waits) {
        EXPECT_EQ(outcome.thread, reader_id.load());
      }
      EXPECT_EQ(client_->reads_left_to_senders(), 0u);
      EXPECT_TRUE(Call(3, Target(), "after").finished);
    }
    client_.reset();
  }
}

// Echo calls whose final answers the server holds back until released
// (but for the payload "interim").
constexpr uint32_t kHeldEchoProcId = 60;

std::string LargeAnswerData() {
  std::string data(300'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  return data;
}

class WaitingCallerTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    server_->Register(testcluster::EchoService::kInterfaceId, kHeldEchoProcId,
                      [](const testcluster::Request& request) {
                        echotest::EchoRequest echo;
                        echo.ParseFromArray(request.message.data(),
                                            static_cast<int>(request.message.size()));
                        echotest::EchoResponse reply;
                        reply.set_payload(echo.payload());
                        // "large": the answer carries more data than a read chunk holds.
                        testcluster::Response response = testcluster::Response::Of(
                            reply, echo.payload() == "large" ? LargeAnswerData() : "");
                        // "interim": an interim answer, then the final one at once.
                        if (echo.payload() == "interim") {
                          response.interim_messages.push_back("");
                        } else {
                          response.hold_final = true;
                        }
                        return response;
                      });
  }
  void TearDown() override {
    if (caller_.joinable()) caller_.join();
    ClientTest::TearDown();
  }

  std::shared_ptr<ClientRequest> HeldCall(uint32_t call_id, ClientRequestCallback* callback,
                                          const std::string& payload) {
    return ProcCall(kHeldEchoProcId, call_id, callback, payload);
  }
  // A call of the echo service's procedure `proc_id` (its views own their
  // buffers: nothing here need outlive the call).
  std::shared_ptr<ClientRequest> ProcCall(uint32_t proc_id, uint32_t call_id, ClientRequestCallback* callback,
                                          const std::string& payload, int32_t priority = 0,
                                          int32_t timeout_ms = 30'000) {
    echotest::EchoRequest message;
    message.set_payload(payload);
    ClientRequestData request(testcluster::EchoService::kInterfaceId, proc_id, call_id, call_id, nullptr,
                              &message, {}, 0, false, 0);
    EXPECT_TRUE(request.SerializeToInternalBuffer());
    return std::make_shared<ClientRequest>(Target(), call_id, priority, false, request.GetSendBuffers(),
                                           timeout_ms, callback, nullptr);
  }

  // A procedure that answers with one interim answer, then holds its final
  // answer ("late") until the server releases held answers.
  static constexpr uint32_t kInterimThenHeldProcId = 79;
  void RegisterInterimThenHeld() {
    server_->Register(testcluster::EchoService::kInterfaceId, kInterimThenHeldProcId,
                      [](const testcluster::Request&) {
                        echotest::EchoResponse reply;
                        reply.set_payload("late");
                        testcluster::Response response = testcluster::Response::Of(reply);
                        response.interim_messages.push_back("");
                        response.hold_final = true;
                        return response;
                      });
  }

  // What ends a held call in the tables below.
  enum class CallEnd { kOtherCall, kPeriodicCheck, kCancelled, kServerCloses, kForeignAnswer, kClientStops };

  // Set before the held call is sent: the fault that kForeignAnswer needs.
  void PrepareEnd(CallEnd end) {
    if (end == CallEnd::kForeignAnswer) server_->AddCallFault({.kind = testcluster::FaultKind::kUnknownCallId});
  }

  // Ends the held `request` by `end`.  kOtherCall sends a call of its own
  // to `other` (`*call_id` counts it) whose answer comes with the held one,
  // and waits for that answer: nobody waits for either on a thread of its
  // own.
  // kPeriodicCheck and kForeignAnswer release the held answers, for the
  // check (a short check period) or the fault (PrepareEnd) to act on.
  void EndHeldCall(CallEnd end, const std::shared_ptr<ClientRequest>& request, uint32_t* call_id,
                   RecordingCallback* other) {
    switch (end) {
      case CallEnd::kOtherCall:
        client_->SendRequest(EchoCall(++*call_id, other, Target(), "other"));
        ASSERT_TRUE(WaitUntil([&] { return other->completions() == 1; }));
        server_->ReleaseHeldResponses();
        break;
      case CallEnd::kPeriodicCheck:
      case CallEnd::kForeignAnswer:
        server_->ReleaseHeldResponses();
        break;
      case CallEnd::kCancelled:
        request->Cancel();
        break;
      case CallEnd::kServerCloses:
        server_->CloseConnections();
        break;
      case CallEnd::kClientStops:
        client_->Stop();
        break;
    }
  }

  // Sends `request`, whose callback is `waiter`, and reads for it on a
  // thread of its own as RpcControl::Wait does (sleeping when it cannot
  // take the reader role) until its word moves; returns once that thread
  // holds the connection's reader role.
  void SendAndReadAsCaller(std::shared_ptr<ClientRequest> request, WordCallback* waiter,
                           size_t requests_at_server) {
    client_->SendRequest(request);
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == requests_at_server; }));
    caller_ = std::thread([this, request, waiter] {
      caller_id_ = std::this_thread::get_id();
      caller_tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      const uint32_t seen = waiter->word.load();
      while (waiter->word.load() == seen) {
        if (!request->ReadForWaiter(&waiter->word, seen, 100)) std::this_thread::yield();
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return client_->reading_callers() == 1; }));
  }

  // Whether thread `tid` of this process sleeps inside a receive call.
  static bool SleepsInAReceive(pid_t tid) {
    if (tid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;  // "running"
    return number == SYS_recvfrom || number == SYS_recvmsg;
  }

  std::thread caller_;
  std::atomic<std::thread::id> caller_id_;
  std::atomic<pid_t> caller_tid_{0};
};

// The waiting caller receives for the connection: another call's interim
// and final answers, keep-alives and its own answer (larger than a read
// chunk) all arrive while it reads, and each completes once, on its thread, as the I/O thread would
// complete it; then the I/O thread reads again.
TEST_F(WaitingCallerTest, ItCompletesEveryAnswerThatArrivesWhileItReads) {
  server_->SetKeepAlivePeriod(std::chrono::milliseconds(5));
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  WordCallback waiter;
  SendAndReadAsCaller(HeldCall(2, &waiter, "large"), &waiter, 2);

  const int64_t keep_alives = client_metrics::keep_alive_received.Value();
  ASSERT_TRUE(WaitUntil([&] { return client_metrics::keep_alive_received.Value() > keep_alives; }));
  RecordingCallback other;
  client_->SendRequest(HeldCall(3, &other, "interim"));
  const Outcome theirs = other.Wait();
  EXPECT_TRUE(theirs.finished);
  EXPECT_EQ(theirs.payload, "interim");
  EXPECT_EQ(theirs.interim_responses, 1);
  EXPECT_EQ(theirs.interim_thread, caller_id_.load());
  EXPECT_EQ(theirs.thread, caller_id_.load());
  EXPECT_EQ(client_->reading_callers(), 1u);

  server_->ReleaseHeldResponses();
  caller_.join();
  const Outcome mine = waiter.Wait();
  EXPECT_TRUE(mine.finished);
  EXPECT_EQ(mine.payload, "large");
  EXPECT_TRUE(mine.data == LargeAnswerData());
  EXPECT_EQ(mine.thread, caller_id_.load());
  EXPECT_EQ(waiter.completions(), 1);
  EXPECT_EQ(other.completions(), 1);

  EXPECT_EQ(client_->reading_callers(), 0u);
  const Outcome after = Call(4, Target(), "after");
  EXPECT_TRUE(after.finished);
  EXPECT_NE(after.thread, caller_id_.load());
  EXPECT_EQ(client_->connection_count(), 1u);
}

// A caller that read for itself and was owed nothing more leaves its
// connection's readiness wait held, so that its next call's answer wakes
// nobody else; whatever comes next is still read: the peer's end at once
// (the periodic check comes only every ten minutes here), a call that
// nobody waits for by the I/O thread, another waiting caller's answer by
// that caller.
TEST_F(WaitingCallerTest, AConnectionLeftHeldAfterACallerReadStillReadsWhatComes) {
  enum class Next { kServerCloses, kCallForTheIoThread, kWaitingCaller };
  const struct {
    const char* name;
    Next next;
  } cases[] = {
      {"the server closes", Next::kServerCloses},
      {"a call the I/O thread reads", Next::kCallForTheIoThread},
      {"another waiting caller", Next::kWaitingCaller},
  };
  check_period_s_ = 600;
  uint32_t call_id = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartClient();
    ASSERT_TRUE(Call(++call_id, Target()).finished);
    WordCallback waiter;
    SendAndReadAsCaller(HeldCall(++call_id, &waiter, "mine"), &waiter, server_->request_count() + 1);
    server_->ReleaseHeldResponses();
    caller_.join();
    ASSERT_TRUE(waiter.Wait().finished);
    ASSERT_EQ(client_->reading_callers(), 0u);
    const uint16_t port = server_->endpoint().port;
    switch (c.next) {
      case Next::kServerCloses: {
        ASSERT_GE(testing_support::SocketOfConnection(0, port), 0);
        server_->CloseConnections();
        EXPECT_TRUE(WaitUntil([&] { return testing_support::SocketOfConnection(0, port) < 0; },
                              std::chrono::seconds(10)));
        const Outcome after = Call(++call_id, Target(), "after");
        EXPECT_TRUE(after.finished) << after.error_message;
        break;
      }
      case Next::kCallForTheIoThread: {
        const Outcome theirs = Call(++call_id, Target(), "theirs");
        EXPECT_TRUE(theirs.finished) << theirs.error_message;
        EXPECT_NE(theirs.thread, caller_id_.load());
        break;
      }
      case Next::kWaitingCaller: {
        WordCallback second;
        SendAndReadAsCaller(HeldCall(++call_id, &second, "second"), &second, server_->request_count() + 1);
        server_->ReleaseHeldResponses();
        caller_.join();
        const Outcome outcome = second.Wait();
        EXPECT_TRUE(outcome.finished) << outcome.error_message;
        EXPECT_EQ(outcome.thread, caller_id_.load());
        break;
      }
    }
    EXPECT_EQ(client_->connection_count(), 1u);
    client_->Stop();
    client_.reset();
  }
}

// Holds the thread that delivers its interim answer until released, and
// notes whether the call ended while that delivery still ran.
class HeldInterimCallback : public RecordingCallback {
 public:
  void OnInterimResponse(BufferView header, BufferView message, BufferView data,
                         bool inline_ok) override {
    {
      std::unique_lock lock(mutex_);
      in_interim_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      in_interim_ = false;
    }
    RecordingCallback::OnInterimResponse(std::move(header), std::move(message), std::move(data),
                                         inline_ok);
  }
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool inline_ok,
               bool from_server) override {
    {
      std::lock_guard lock(mutex_);
      ended_during_interim_ = ended_during_interim_ || in_interim_;
    }
    RecordingCallback::OnError(error, inline_ok, from_server);
  }
  bool WaitUntilInInterim() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return in_interim_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool ended_during_interim() {
    std::lock_guard lock(mutex_);
    return ended_during_interim_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool in_interim_ = false;
  bool released_ = false;
  bool ended_during_interim_ = false;
};

// A reading caller delivers another call's interim answer without the I/O
// mutex; a cancel of that call on the I/O thread meanwhile ends it only
// once that delivery has returned: a call's callbacks never overlap, and
// its end comes once.
TEST_F(WaitingCallerTest, ACancelDuringAnInterimDeliveryEndsTheCallAfterIt) {
  check_period_s_ = 600;
  RegisterInterimThenHeld();
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  WordCallback waiter;
  SendAndReadAsCaller(HeldCall(2, &waiter, "mine"), &waiter, 2);
  // A call whose end shows that the I/O thread ran what was posted before.
  RecordingCallback marker;
  const std::shared_ptr<ClientRequest> marked = HeldCall(3, &marker, "marker");
  client_->SendRequest(marked);
  ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == 3; }));

  HeldInterimCallback streamed;
  const std::shared_ptr<ClientRequest> request = ProcCall(kInterimThenHeldProcId, 4, &streamed, "streamed");
  client_->SendRequest(request);
  ASSERT_TRUE(streamed.WaitUntilInInterim());
  request->Cancel();
  marked->Cancel();
  ASSERT_EQ(marker.Wait().error_type, pbrpc::CANCELLED);
  // The cancel has run; the call has not ended under its interim delivery.
  EXPECT_EQ(streamed.completions(), 0);
  streamed.Release();
  const Outcome outcome = streamed.Wait();
  EXPECT_FALSE(streamed.ended_during_interim());
  EXPECT_EQ(outcome.error_type, pbrpc::CANCELLED);
  EXPECT_EQ(outcome.error_message, "Request was canceled by user");
  EXPECT_EQ(outcome.interim_responses, 1);
  EXPECT_EQ(outcome.interim_thread, caller_id_.load());

  server_->ReleaseHeldResponses();
  caller_.join();
  EXPECT_TRUE(waiter.Wait().finished);
  EXPECT_EQ(streamed.completions(), 1);
  EXPECT_TRUE(Call(5, Target(), "after").finished);
  EXPECT_EQ(client_->connection_count(), 1u);
}

// A reading caller delivers another call's interim answer without the I/O
// mutex; the periodic check that runs meanwhile, past that call's deadline,
// sees a call that has had its interim answer: it neither times the stream
// out nor resets the connection under it.  The held calls on a second
// connection (another priority) that the check times out show that the
// check ran, twice, after the deadline had passed.
TEST_F(WaitingCallerTest, APeriodicCheckDuringAnInterimDeliverySeesTheInterimAnswer) {
  InstallFakeClock();
  constexpr int64_t kStartMs = 7'000'000;
  SetFakeTimeMs(kStartMs);
  RegisterInterimThenHeld();
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  WordCallback waiter;
  SendAndReadAsCaller(HeldCall(2, &waiter, "mine"), &waiter, 2);

  HeldInterimCallback streamed;
  const std::shared_ptr<ClientRequest> request =
      ProcCall(kInterimThenHeldProcId, 3, &streamed, "streamed", 0, /*timeout_ms=*/1'000);
  client_->SendRequest(request);
  ASSERT_TRUE(streamed.WaitUntilInInterim());
  // Past the stream's deadline, well within the connection's silence limit.
  SetFakeTimeMs(kStartMs + 2'000);
  for (uint32_t call_id : {4u, 5u}) {
    RecordingCallback marker;
    client_->SendRequest(ProcCall(kHeldEchoProcId, call_id, &marker, "held", /*priority=*/-1, 1'000));
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == call_id; }));
    SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + 2'000);
    const Outcome timed_out = marker.Wait();
    ASSERT_EQ(timed_out.error_message, "Request timed out");
  }
  EXPECT_EQ(streamed.completions(), 0);
  streamed.Release();
  ASSERT_TRUE(streamed.WaitForInterim(1));
  EXPECT_EQ(streamed.completions(), 0) << "the stream ended: " << streamed.Wait().error_message;

  server_->ReleaseHeldResponses();
  caller_.join();
  EXPECT_TRUE(waiter.Wait().finished);
  const Outcome outcome = streamed.Wait();
  EXPECT_TRUE(outcome.finished) << outcome.error_message;
  EXPECT_EQ(outcome.payload, "late");
  EXPECT_EQ(outcome.interim_responses, 1);
  EXPECT_EQ(outcome.interim_thread, caller_id_.load());
  client_->Stop();
  client_.reset();
  FakeClock::Shutdown();
}

// Interim answers numbered "i<k>", then the final answer: what a streaming
// call's callback saw, in order.
class StreamCallback : public ClientRequestCallback {
 public:
  void Finish(BufferView, BufferView message, BufferView, bool) override {
    Record("final:" + PayloadOf(message));
  }
  void OnInterimResponse(BufferView, BufferView message, BufferView, bool) override {
    Record(PayloadOf(message));
  }
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool, bool) override {
    Record("error:" + error.error_message());
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool WaitForFinal() {
    return WaitUntil([this] {
      std::lock_guard lock(mutex_);
      return !events_.empty() && !events_.back().starts_with("i");
    });
  }

 private:
  // The payload up to its padding.
  static std::string PayloadOf(const BufferView& message) {
    echotest::EchoResponse response;
    if (message.size() >= 6) {
      response.ParseFromArray(message.get() + 6, static_cast<int>(message.size() - 6));
    }
    return response.payload().substr(0, response.payload().find(' '));
  }
  void Record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A server streams thousands of records back to back, most of them larger
// than a read chunk, while a caller reads for itself on a thread with a
// small stack: the caller handles one record after the other without its
// stack growing with their number, and every record completes once, in
// order.
TEST_F(WaitingCallerTest, AStreamOfRecordsBackToBackIsReadWithoutTheStackGrowing) {
  testing_support::ScopedTunable chunk("transport_asio_chunk_read_size", "4096");
  constexpr uint32_t kStreamProcId = 62;
  constexpr int kRecords = 4000;
  server_->Register(testcluster::EchoService::kInterfaceId, kStreamProcId,
                    [](const testcluster::Request&) {
                      const size_t sizes[] = {4200, 10, 9000, 0, 4097, 70'000, 5000, 1};
                      testcluster::Response response;
                      for (int k = 0; k < kRecords; ++k) {
                        echotest::EchoResponse interim;
                        interim.set_payload("i" + std::to_string(k) + " " +
                                            std::string(sizes[k % 8], 'p'));
                        response.interim_messages.push_back(interim.SerializeAsString());
                      }
                      echotest::EchoResponse reply;
                      reply.set_payload("streamed");
                      response.message = reply.SerializeAsString();
                      return response;
                    });
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  WordCallback waiter;
  const std::shared_ptr<ClientRequest> mine = HeldCall(2, &waiter, "mine");
  client_->SendRequest(mine);
  ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == 2; }));
  std::atomic<std::thread::id> reader;
  testing_support::SmallStackThread caller(512 * 1024, [&] {
    reader = std::this_thread::get_id();
    const uint32_t seen = waiter.word.load();
    while (waiter.word.load() == seen) {
      if (!mine->ReadForWaiter(&waiter.word, seen, 30'000)) std::this_thread::yield();
    }
  });
  ASSERT_TRUE(caller.started());
  ASSERT_TRUE(WaitUntil([&] { return client_->reading_callers() == 1; }));

  StreamCallback stream;
  echotest::EchoRequest message;
  message.set_payload("stream");
  ClientRequestData request(testcluster::EchoService::kInterfaceId, kStreamProcId, 3, 3, nullptr,
                            &message, {}, 0, false, 0);
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  client_->SendRequest(std::make_shared<ClientRequest>(Target(), 3, 0, false,
                                                       request.GetSendBuffers(), 60'000,
                                                       &stream, nullptr));
  ASSERT_TRUE(stream.WaitForFinal());
  std::vector<std::string> expected;
  for (int k = 0; k < kRecords; ++k) expected.push_back("i" + std::to_string(k));
  expected.push_back("final:streamed");
  EXPECT_EQ(stream.events(), expected);
  // Read by the caller, which still holds the reader role.
  EXPECT_EQ(client_->reading_callers(), 1u);

  server_->ReleaseHeldResponses();
  caller.Join();
  const Outcome outcome = waiter.Wait();
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.payload, "mine");
  EXPECT_EQ(outcome.thread, reader.load());
  EXPECT_EQ(waiter.completions(), 1);
  EXPECT_TRUE(Call(4, Target(), "after").finished);
}

// The voluntary context switches so far of this process's thread named
// `name`; -1 when there is none.
int64_t VoluntarySwitchesOfThread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    if (!std::getline(comm, thread_name) || thread_name != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        return std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return -1;
}

// Answers that arrive while their callers read for themselves wake those
// callers alone: the I/O thread sleeps through a run of answers that each
// take several receives.  (Its socket in asio's reactor woke it several
// times per answer.)  Each answer is held at the server until its caller
// holds the reader role, and only the time from its release to its
// completion counts.
TEST_F(WaitingCallerTest, TheIoThreadSleepsWhileCallersReadTheirAnswers) {
  // The I/O thread's only timer, the periodic check, stays out of the
  // counted windows however long a loaded machine makes them.
  check_period_s_ = 600;
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  constexpr int kCalls = 20;
  int64_t io_thread_switches = 0;
  for (uint32_t call_id = 2; call_id < 2 + kCalls; ++call_id) {
    WordCallback waiter;
    SendAndReadAsCaller(HeldCall(call_id, &waiter, "large"), &waiter, call_id);
    const int64_t before = VoluntarySwitchesOfThread("V-rpc-wrk-test");
    ASSERT_GE(before, 0);
    server_->ReleaseHeldResponses();
    caller_.join();
    io_thread_switches += VoluntarySwitchesOfThread("V-rpc-wrk-test") - before;
    const Outcome outcome = waiter.Wait();
    ASSERT_TRUE(outcome.finished) << outcome.error_message;
    EXPECT_TRUE(outcome.data == LargeAnswerData());
    EXPECT_EQ(outcome.thread, caller_id_.load());
  }
  // An I/O thread woken for each answer would count one a call or more; one
  // still finishing the call before may fall asleep inside a window.
  EXPECT_LT(io_thread_switches, kCalls / 2);
}

// A caller that waits for its call writes it and only then comes to read;
// the server's thread, woken by the write, often answers in between.  The
// answer waits for that caller and wakes nobody, so that the I/O thread
// sleeps through the whole call; the caller then completes it itself.
// On a heavily loaded machine the I/O thread still reads about one such
// answer in a few thousand (the call completes once, with one hand-off
// more); the counts below tell that from a client that hands every answer
// to its I/O thread.
TEST_F(WaitingCallerTest, AnAnswerArrivingBeforeItsWaitingSenderReadsWakesNobody) {
  check_period_s_ = 600;
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  const std::string data(48'000, 'w');
  constexpr int kCalls = 10;
  int64_t io_thread_switches = 0;
  int read_by_io_thread = 0;
  for (uint32_t call_id = 2; call_id < 2 + kCalls; ++call_id) {
    WordCallback waiter;
    const std::shared_ptr<ClientRequest> request = EchoCall(call_id, &waiter, Target(), "early", data);
    request->set_waiting_thread(std::this_thread::get_id());
    const int64_t before = VoluntarySwitchesOfThread("V-rpc-wrk-test");
    ASSERT_GE(before, 0);
    // Written on this thread: the connection is connected and idle.
    client_->SendRequest(request);
    // The whole answer is in this end's receive queue before anyone reads
    // (or, read by the I/O thread, it completed the call).
    ASSERT_TRUE(WaitUntil([&] {
      return waiter.completions() > 0 || testing_support::ReceiveQueueBytes(server_->endpoint().port) >
                                              static_cast<int64_t>(data.size());
    }));
    io_thread_switches += VoluntarySwitchesOfThread("V-rpc-wrk-test") - before;
    const uint32_t seen = 0;
    while (waiter.word.load() == seen) {
      if (!request->ReadForWaiter(&waiter.word, seen, 100)) std::this_thread::yield();
    }
    const Outcome outcome = waiter.Wait();
    ASSERT_TRUE(outcome.finished) << outcome.error_message;
    EXPECT_EQ(outcome.payload, "early");
    EXPECT_TRUE(outcome.data == data);
    if (outcome.thread != std::this_thread::get_id()) ++read_by_io_thread;
    EXPECT_EQ(waiter.completions(), 1);
  }
  EXPECT_LE(read_by_io_thread, 1) << "answers read by the I/O thread instead of their waiting sender";
  EXPECT_LT(io_thread_switches, kCalls / 2);
}

// The I/O thread completes a call with the I/O mutex released, and the
// caller it wakes may write its next call and come to read before that
// thread has begun to wait again (the answer already arrived meanwhile).
// The caller waits for the I/O thread to finish that step and then reads
// its answer itself, also when its slice of waiting ends first and it
// comes back; it used to leave the answer to the I/O thread, one hand-off
// more per call.
TEST_F(WaitingCallerTest, ACallerThatComesWhileTheIoThreadCompletesACallReadsItsOwnAnswer) {
  // Finish, on the I/O thread, blocks until released.
  class HeldFinish : public RecordingCallback {
   public:
    void Finish(BufferView header, BufferView message, BufferView data, bool inline_ok) override {
      entered_.count_down();
      released_.wait();
      RecordingCallback::Finish(std::move(header), std::move(message), std::move(data), inline_ok);
    }
    void WaitEntered() { entered_.wait(); }
    void Release() {
      if (!released_.try_wait()) released_.count_down();
    }

   private:
    std::latch entered_{1};
    std::latch released_{1};
  };
  check_period_s_ = 600;
  const std::string data(48'000, 'w');
  for (const bool slice_ends_first : {false, true}) {
    SCOPED_TRACE(slice_ends_first ? "the caller's slice ends first" : "the caller waits for it");
    StartClient();
    ASSERT_TRUE(Call(1, Target()).finished);
    // Written by a thread that does not wait: the I/O thread reads the
    // answer and runs the callback.
    HeldFinish first;
    client_->SendRequest(EchoCall(2, &first, Target()));
    first.WaitEntered();
    std::atomic<bool> waited_for_io_thread{false};
    ClientConnection::role_wait_hook_for_testing = [&] {
      if (waited_for_io_thread.exchange(true) || slice_ends_first) return;
      first.Release();
    };
    WordCallback waiter;
    std::thread::id caller_id;
    caller_ = std::thread([&] {
      caller_id = std::this_thread::get_id();
      const std::shared_ptr<ClientRequest> request = EchoCall(3, &waiter, Target(), "early", data);
      request->set_waiting_thread(caller_id);
      // Written on this thread: the I/O mutex is free during the callback.
      client_->SendRequest(request);
      ASSERT_TRUE(WaitUntil([&] {
        return testing_support::ReceiveQueueBytes(server_->endpoint().port) > static_cast<int64_t>(data.size());
      }));
      const uint32_t seen = 0;
      // Sleeps, as RpcControl::Wait does, when the role is declined.
      bool read = request->ReadForWaiter(&waiter.word, seen, slice_ends_first ? 50 : 30'000);
      if (slice_ends_first) {
        EXPECT_TRUE(read);
        EXPECT_EQ(waiter.word.load(), seen);
        first.Release();
        while (read && waiter.word.load() == seen) read = request->ReadForWaiter(&waiter.word, seen, 30'000);
      }
      first.Release();
      waiter.Wait();
    });
    caller_.join();
    ClientConnection::role_wait_hook_for_testing = nullptr;
    EXPECT_TRUE(waited_for_io_thread.load());
    const Outcome outcome = waiter.Wait();
    ASSERT_TRUE(outcome.finished) << outcome.error_message;
    EXPECT_TRUE(outcome.data == data);
    EXPECT_EQ(outcome.thread, caller_id);
    EXPECT_EQ(waiter.completions(), 1);
    EXPECT_TRUE(first.Wait().finished);
    EXPECT_EQ(first.completions(), 1);
    client_->Stop();
    client_.reset();
  }
}

// A caller whose slice of waiting ends before its answer comes keeps the
// reader role over the gap to its next slice (RpcControl::Wait comes
// straight back to look for a cancel): an answer that arrives in between
// waits for it and wakes nobody.  A caller that does not come back leaves
// the answer to the I/O thread's periodic check.
TEST_F(WaitingCallerTest, AnAnswerArrivingBetweenTwoSlicesOfItsCallerWaitsForIt) {
  for (const bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "the caller comes back" : "the caller does not come back");
    check_period_s_ = comes_back ? 600 : 1;
    StartClient();
    ASSERT_TRUE(Call(1, Target()).finished);
    const size_t at_server = server_->request_count();
    WordCallback waiter;
    const std::shared_ptr<ClientRequest> request = HeldCall(2, &waiter, "late");
    request->set_waiting_thread(std::this_thread::get_id());
    client_->SendRequest(request);
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == at_server + 1; }));
    const uint32_t seen = 0;
    // One slice, over before the answer comes.
    EXPECT_TRUE(request->ReadForWaiter(&waiter.word, seen, 20));
    ASSERT_EQ(waiter.word.load(), seen);
    server_->ReleaseHeldResponses();
    ASSERT_TRUE(WaitUntil([&] {
      return waiter.completions() > 0 || testing_support::ReceiveQueueBytes(server_->endpoint().port) > 0;
    }));
    if (comes_back) {
      ASSERT_EQ(waiter.completions(), 0) << "the I/O thread read the answer";
      while (waiter.word.load() == seen) {
        if (!request->ReadForWaiter(&waiter.word, seen, 100)) std::this_thread::yield();
      }
    }
    const Outcome outcome = waiter.Wait();
    ASSERT_TRUE(outcome.finished) << outcome.error_message;
    EXPECT_EQ(outcome.payload, "late");
    EXPECT_EQ(outcome.thread == std::this_thread::get_id(), comes_back);
    EXPECT_EQ(waiter.completions(), 1);
    // The connection serves the next call.
    EXPECT_TRUE(Call(3, Target()).finished);
    client_->Stop();
    client_.reset();
  }
}

// An answer left to its waiting sender is not lost to the connection when
// that sender is late or never comes: another call on the connection, the
// periodic check, a cancel, the server's close, an answer under a call id
// nobody sent and a stop each still end the call once, with the text the
// I/O thread would give, whether or not the sender reads afterwards.
TEST_F(WaitingCallerTest, AnAnswerLeftToALateSenderStillEndsItsCallOnce) {
  struct Case {
    const char* name;
    CallEnd end;
    // The sender reads once the event happened (as RpcControl::Wait does);
    // otherwise nobody reads for it.
    bool sender_reads;
    bool finished;
    pbrpc::ErrorType type;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"another caller's call", CallEnd::kOtherCall, false, true, pbrpc::ErrorType{}, ""},
      {"the periodic check", CallEnd::kPeriodicCheck, false, true, pbrpc::ErrorType{}, ""},
      {"a cancel", CallEnd::kCancelled, false, false, pbrpc::CANCELLED, "Request was canceled by user"},
      {"the server closes", CallEnd::kServerCloses, true, false, pbrpc::NETWORK_ERROR,
       "Connection lost while reading record marker"},
      {"an answer under a call id nobody sent", CallEnd::kForeignAnswer, true, false, pbrpc::NETWORK_ERROR,
       "Received response "},
      {"the client stops", CallEnd::kClientStops, true, false, pbrpc::CANCELLED, "Cancelled during shutdown"},
  };
  uint32_t call_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_period_s_ = c.end == CallEnd::kPeriodicCheck ? 1 : 600;
    StartClient();
    ASSERT_TRUE(Call(++call_id, Target()).finished);
    const size_t at_server = server_->request_count();
    PrepareEnd(c.end);
    WordCallback waiter;
    const std::shared_ptr<ClientRequest> request = HeldCall(++call_id, &waiter, "late");
    request->set_waiting_thread(std::this_thread::get_id());
    client_->SendRequest(request);
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == at_server + 1; }));
    RecordingCallback other;
    EndHeldCall(c.end, request, &call_id, &other);
    if (c.sender_reads) {
      const uint32_t seen = 0;
      while (waiter.word.load() == seen) {
        if (!request->ReadForWaiter(&waiter.word, seen, 100)) std::this_thread::yield();
      }
    }
    const Outcome outcome = waiter.Wait();
    EXPECT_EQ(waiter.completions(), 1);
    if (c.finished) {
      EXPECT_TRUE(outcome.finished) << outcome.error_message;
      EXPECT_EQ(outcome.payload, "late");
      EXPECT_NE(outcome.thread, std::this_thread::get_id());
    } else {
      EXPECT_TRUE(outcome.failed);
      EXPECT_EQ(outcome.error_type, c.type);
      EXPECT_FALSE(outcome.from_server);
      EXPECT_THAT(outcome.error_message, StartsWith(c.text_start));
    }
    // The connection (or a new one) serves the next call.
    if (c.end != CallEnd::kClientStops && c.end != CallEnd::kForeignAnswer) {
      EXPECT_TRUE(Call(++call_id, Target()).finished);
    }
    if (c.end != CallEnd::kClientStops) client_->Stop();
    client_.reset();
    server_->ReleaseHeldResponses();
  }
}

// What ends a call while its caller reads for it (its connection closed or
// reset by either side, or the call cancelled): it fails once, with the
// text the I/O thread would give.
TEST_F(WaitingCallerTest, ACallEndedUnderTheReadingCallerCompletesOnceWithItsText) {
  struct Case {
    const char* name;
    CallEnd end;
    pbrpc::ErrorType type;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"the server closes", CallEnd::kServerCloses, pbrpc::NETWORK_ERROR,
       "Connection lost while reading record marker"},
      {"an answer under a call id nobody sent", CallEnd::kForeignAnswer, pbrpc::NETWORK_ERROR,
       "Received response "},
      {"the client stops", CallEnd::kClientStops, pbrpc::CANCELLED, "Cancelled during shutdown"},
      // The I/O thread fails it at once (not at its next check) and wakes
      // the reader; the connection lives on.
      {"the request is cancelled", CallEnd::kCancelled, pbrpc::CANCELLED,
       "Request was canceled by user"},
  };
  check_period_s_ = 600;
  uint32_t call_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartClient();
    ASSERT_TRUE(Call(++call_id, Target()).finished);
    const size_t at_server = server_->request_count();
    PrepareEnd(c.end);
    WordCallback waiter;
    const std::shared_ptr<ClientRequest> request = HeldCall(++call_id, &waiter, "cut");
    SendAndReadAsCaller(request, &waiter, at_server + 1);
    RecordingCallback other;
    EndHeldCall(c.end, request, &call_id, &other);
    caller_.join();
    const Outcome outcome = waiter.Wait();
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error_type, c.type);
    EXPECT_FALSE(outcome.from_server);
    EXPECT_THAT(outcome.error_message, StartsWith(c.text_start));
    EXPECT_EQ(waiter.completions(), 1);
    // A closed connection is replaced at once (a reset one waits out its
    // back-off).
    if (c.end == CallEnd::kServerCloses || c.end == CallEnd::kCancelled) {
      EXPECT_TRUE(Call(++call_id, Target()).finished);
    }
    if (c.end != CallEnd::kClientStops) client_->Stop();
    client_.reset();
    server_->ReleaseHeldResponses();
  }
}

// Echo calls whose answer carries the request's data back, held until
// released.
constexpr uint32_t kHeldDataEchoProcId = 63;

class WaitingCallerLargeAnswerTest : public WaitingCallerTest {
 protected:
  void SetUp() override {
    WaitingCallerTest::SetUp();
    server_->Register(testcluster::EchoService::kInterfaceId, kHeldDataEchoProcId,
                      testcluster::HeldEchoHandler());
  }

  std::shared_ptr<ClientRequest> HeldDataCall(uint32_t call_id, ClientRequestCallback* callback,
                                              const std::string& payload, const std::string& data,
                                              int32_t timeout_ms = 30'000) {
    echotest::EchoRequest message;
    message.set_payload(payload);
    std::vector<BufferView> views;
    if (!data.empty()) {
      views.push_back(GetBufferPool()->AllocateView(static_cast<int64_t>(data.size())));
      std::memcpy(views.back().get(), data.data(), data.size());
    }
    ClientRequestData request(testcluster::EchoService::kInterfaceId, kHeldDataEchoProcId,
                              call_id, call_id, nullptr, &message, std::move(views), 0, false, 0);
    EXPECT_TRUE(request.SerializeToInternalBuffer());
    return std::make_shared<ClientRequest>(Target(), call_id, 0, false, request.GetSendBuffers(),
                                           timeout_ms, callback, nullptr);
  }
};

// A caller that reads for itself gets its large answer's first bytes and
// then waits for the rest, which arrives a byte at a time, is cut off by
// the server's close, stalls until the call's deadline passes, or stalls
// until the client stops: the call completes once, with its data or with
// the text the I/O thread would give, and the connection (or a new one)
// serves the next call.
TEST_F(WaitingCallerLargeAnswerTest, ItsRestArrivingLateEndsTheCallOnceHoweverItEnds) {
  enum class End { kData, kServerCloses, kDeadline, kClientStops };
  struct Case {
    const char* name;
    testcluster::Fault fault;
    size_t data_bytes;
    End end;
    pbrpc::ErrorType type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a byte at a time", {.kind = testcluster::FaultKind::kSingleByteWrites}, 100'000, End::kData,
       pbrpc::NETWORK_ERROR, ""},
      {"cut by the server's close", {.kind = testcluster::FaultKind::kCloseMidRecord}, 400'000,
       End::kServerCloses, pbrpc::NETWORK_ERROR, "Connection lost while reading message"},
      {"stalled past the deadline", {.kind = testcluster::FaultKind::kStallMidRecord, .count = 60'000},
       400'000, End::kDeadline, pbrpc::NETWORK_ERROR, "Request timed out"},
      {"stalled until the client stops",
       {.kind = testcluster::FaultKind::kStallMidRecord, .count = 60'000}, 400'000,
       End::kClientStops, pbrpc::CANCELLED, "Cancelled during shutdown"},
  };
  InstallFakeClock();
  int64_t now_ms = 6'000'000;
  SetFakeTimeMs(now_ms);
  uint32_t call_id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartClient();
    ASSERT_TRUE(Call(++call_id, Target()).finished);
    const std::string data = testcluster::PatternData(c.data_bytes);
    server_->AddCallFault(c.fault);
    WordCallback waiter;
    SendAndReadAsCaller(HeldDataCall(++call_id, &waiter, "rest", data, /*timeout_ms=*/2'000),
                        &waiter, server_->request_count() + 1);
    const uint64_t received_before = MemoryBandwidthMonitor::GetInstance()->written_bytes();
    server_->ReleaseHeldResponses();
    if (c.end == End::kDeadline || c.end == End::kClientStops) {
      // The first part is in and the caller waits for bytes that never
      // come.  A caller that got only some of the first part before the
      // rest's receive began counts its bytes only when that receive ends,
      // so a caller asleep in a receive is as good a sign.  (A failure here
      // goes on: the deadline or the stop below still ends the receive.)
      EXPECT_TRUE(WaitUntil([&] {
        return MemoryBandwidthMonitor::GetInstance()->written_bytes() - received_before >=
                   static_cast<uint64_t>(c.fault.count) ||
               SleepsInAReceive(caller_tid_.load());
      }));
      if (c.end == End::kDeadline) {
        now_ms += 2'001;
        SetFakeTimeMs(now_ms);
      } else {
        client_->Stop();
      }
    }
    caller_.join();
    const Outcome outcome = waiter.Wait();
    EXPECT_EQ(waiter.completions(), 1);
    if (c.end == End::kData) {
      ASSERT_TRUE(outcome.finished) << outcome.error_message;
      EXPECT_EQ(outcome.payload, "rest");
      EXPECT_TRUE(outcome.data == data);
      EXPECT_EQ(outcome.thread, caller_id_.load());
    } else {
      EXPECT_TRUE(outcome.failed);
      EXPECT_EQ(outcome.error_type, c.type);
      EXPECT_EQ(outcome.error_message, c.text);
      EXPECT_FALSE(outcome.from_server);
    }
    if (c.end != End::kClientStops) {
      ASSERT_TRUE(WaitUntil([&] {
        if (Call(++call_id, Target()).finished) return true;
        now_ms += 1'000;
        SetFakeTimeMs(now_ms);
        return false;
      }));
      client_->Stop();
    }
    client_.reset();
  }
  FakeClock::Shutdown();
}

// A large answer that arrives before its caller waits: the I/O thread
// meets its marker and begins it, and the caller that comes to wait while
// the I/O thread waits for the rest takes the rest over.  Trickling in a
// byte at a time, the rest completes the call on the caller's thread (and
// the I/O thread reads the next answer); stalled, the call fails once with
// the stop's text when the client stops under the caller.
TEST_F(WaitingCallerLargeAnswerTest, ACallerComingLateTakesOverTheRestOfItsAnswer) {
  struct Case {
    const char* name;
    testcluster::Fault fault;
    bool stalls;
  };
  const Case cases[] = {
      {"a byte at a time", {.kind = testcluster::FaultKind::kSingleByteWrites}, false},
      {"stalled until the client stops",
       {.kind = testcluster::FaultKind::kStallMidRecord, .count = 60'000}, true},
  };
  uint32_t call_id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartClient();
    ASSERT_TRUE(Call(++call_id, Target()).finished);
    const std::string data = testcluster::PatternData(200'000);
    server_->AddCallFault(c.fault);
    WordCallback waiter;
    const std::shared_ptr<ClientRequest> request = HeldDataCall(++call_id, &waiter, "late", data);
    const size_t requests = server_->request_count() + 1;
    client_->SendRequest(request);
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == requests; }));
    const int64_t rx_before = client_metrics::bytes_rx.Value();
    server_->ReleaseHeldResponses();
    ASSERT_TRUE(WaitUntil([&] {
      return client_metrics::bytes_rx.Value() - rx_before >= static_cast<int64_t>(data.size());
    }));
    EXPECT_EQ(client_->reading_callers(), 0u);
    caller_ = std::thread([this, request, &waiter] {
      caller_id_ = std::this_thread::get_id();
      const uint32_t seen = waiter.word.load();
      while (waiter.word.load() == seen) {
        if (!request->ReadForWaiter(&waiter.word, seen, 100)) std::this_thread::yield();
      }
    });
    EXPECT_TRUE(WaitUntil([&] { return client_->reading_callers() == 1; }));
    if (c.stalls) client_->Stop();
    caller_.join();
    const Outcome outcome = waiter.Wait();
    EXPECT_EQ(waiter.completions(), 1);
    EXPECT_EQ(client_->reading_callers(), 0u);
    if (c.stalls) {
      EXPECT_TRUE(outcome.failed);
      EXPECT_EQ(outcome.error_type, pbrpc::CANCELLED);
      EXPECT_EQ(outcome.error_message, "Cancelled during shutdown");
    } else {
      ASSERT_TRUE(outcome.finished) << outcome.error_message;
      EXPECT_TRUE(outcome.data == data);
      EXPECT_EQ(outcome.thread, caller_id_.load());
      const Outcome after = Call(++call_id, Target(), "after");
      EXPECT_TRUE(after.finished);
      EXPECT_NE(after.thread, caller_id_.load());
      EXPECT_EQ(client_->connection_count(), 1u);
      client_->Stop();
    }
    client_.reset();
  }
}

// Large answers and small ones of other calls reach a reading caller back
// to back, its own among them: each completes once with its own data, and
// the bytes behind each large answer start the next.
TEST_F(WaitingCallerLargeAnswerTest, OtherCallsAnswersAroundItsLargeOneCompleteOnceEach) {
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  const std::vector<size_t> sizes = {10, 250'000, 0, 180'000, 70'000, 3};
  std::vector<std::string> datas;
  std::vector<std::unique_ptr<RecordingCallback>> others;
  for (size_t i = 0; i < sizes.size(); ++i) {
    datas.push_back(sizes[i] > 0 ? testcluster::PatternData(sizes[i] + i) : std::string());
    others.push_back(std::make_unique<RecordingCallback>());
    client_->SendRequest(
        HeldDataCall(static_cast<uint32_t>(10 + i), others.back().get(), "o" + std::to_string(i),
                     datas.back()));
  }
  const std::string mine_data = testcluster::PatternData(300'001);
  WordCallback waiter;
  SendAndReadAsCaller(HeldDataCall(2, &waiter, "mine", mine_data), &waiter, 2 + sizes.size());
  server_->ReleaseHeldResponses();
  caller_.join();
  const Outcome mine = waiter.Wait();
  ASSERT_TRUE(mine.finished) << mine.error_message;
  EXPECT_TRUE(mine.data == mine_data);
  EXPECT_EQ(mine.thread, caller_id_.load());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Outcome outcome = others[i]->Wait();
    ASSERT_TRUE(outcome.finished) << i << ": " << outcome.error_message;
    EXPECT_EQ(outcome.payload, "o" + std::to_string(i));
    EXPECT_TRUE(outcome.data == datas[i]) << i;
  }
  EXPECT_TRUE(Call(3, Target(), "after").finished);
  for (const auto& other : others) EXPECT_EQ(other->completions(), 1);
  EXPECT_EQ(waiter.completions(), 1);
}

// A large answer whose message is larger than the caller's first receive
// takes: the message's rest and the data's first bytes come in one receive,
// wherever the bytes stop (whole, a byte at a time, or the message the last
// segment), and each lands in its own segment.
TEST_F(WaitingCallerLargeAnswerTest, ItsMessageAndDataLandInTheirOwnSegmentsHoweverTheyArrive) {
  struct Case {
    const char* name;
    size_t payload_bytes;
    size_t data_bytes;
    testcluster::FaultKind fault;
  };
  const std::vector<Case> cases = {
      {"whole", 3'000, 200'000, testcluster::FaultKind::kNone},
      {"a byte at a time", 3'000, 70'000, testcluster::FaultKind::kSingleByteWrites},
      {"a large message alone", 100'000, 0, testcluster::FaultKind::kNone},
      {"a large message and its data", 100'000, 100'000, testcluster::FaultKind::kNone},
  };
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  uint32_t call_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = testcluster::PatternData(c.payload_bytes);
    const std::string data = c.data_bytes > 0 ? testcluster::PatternData(c.data_bytes + 1) : "";
    if (c.fault != testcluster::FaultKind::kNone) server_->AddCallFault({.kind = c.fault});
    WordCallback waiter;
    SendAndReadAsCaller(HeldDataCall(++call_id, &waiter, payload, data), &waiter,
                        server_->request_count() + 1);
    server_->ReleaseHeldResponses();
    caller_.join();
    const Outcome outcome = waiter.Wait();
    ASSERT_TRUE(outcome.finished) << outcome.error_message;
    EXPECT_TRUE(outcome.payload == payload);
    EXPECT_TRUE(outcome.data == data);
    EXPECT_EQ(outcome.thread, caller_id_.load());
    EXPECT_EQ(waiter.completions(), 1);
    EXPECT_TRUE(Call(++call_id, Target(), "after").finished);
  }
}

// The rest of a large answer wakes its reader once, not at every burst.
// The I/O thread waits for it in large parts: once the answer's first part
// is in, it sleeps until the rest or a part of it of
// AbstractSocketChannel::kLargestReceiveLowWater has come (the socket's
// receive low-water mark), so that a smaller piece arriving alone waits
// unread in the socket.  A waiting caller sleeps in one receive that waits
// for the whole rest, the mark left at one byte: a piece arriving alone is
// copied as it comes and completes nothing.  A close in the middle still
// wakes either reader at once.  Afterwards the mark is one byte, so that
// the next small answer, and the keep-alives, wake their reader.
TEST_F(WaitingCallerLargeAnswerTest, ALargeRestWakesItsReaderOncePerLargePart) {
  struct Case {
    const char* name;
    bool caller_reads;
    bool server_closes;
  };
  const Case cases[] = {
      {"the I/O thread, the rest arriving", false, false},
      {"a waiting caller, the rest arriving", true, false},
      {"the I/O thread, closed in the middle", false, true},
      {"a waiting caller, closed in the middle", true, true},
  };
  // An answer within one part (AbstractSocketChannel::kLargestReceiveLowWater),
  // so that the I/O thread's mark is at all of its rest, whenever it sets
  // it.  The piece leaves more than a segment of the window open, or the
  // kernel wakes the reader early.  The rest is more than a waiting caller
  // receives whole.
  constexpr int64_t kFirst = 40'000;
  constexpr int64_t kPiece = 100'000;
  const std::string data = testcluster::PatternData(240'000);
  // The record's header and message come on top of its data.
  const int64_t rest_of_data = static_cast<int64_t>(data.size()) - kFirst;
  server_->SetKeepAlivePeriod(std::chrono::milliseconds(5));
  uint32_t call_id = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartClient();
    ASSERT_TRUE(Call(++call_id, Target()).finished);
    const int fd = testing_support::SocketOfConnection(0, server_->endpoint().port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testing_support::LowWaterMarkOf(fd), 1);
    server_->AddCallFault({.kind = testcluster::FaultKind::kStallMidRecord, .count = kFirst});
    WordCallback waiter;
    const std::shared_ptr<ClientRequest> request = HeldDataCall(++call_id, &waiter, "whole", data);
    const size_t requests = server_->request_count() + 1;
    if (c.caller_reads) {
      SendAndReadAsCaller(request, &waiter, requests);
    } else {
      client_->SendRequest(request);
      ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == requests; }));
    }
    server_->ReleaseHeldResponses();
    if (c.caller_reads) {
      // The first part taken, the caller sleeps in the rest's receive; the
      // piece below lands in its buffer as it comes.
      ASSERT_TRUE(WaitUntil([&] {
        return testing_support::QueuedBytesOf(fd) == 0 && SleepsInAReceive(caller_tid_.load());
      }));
      server_->SendStalledRest(kPiece);
      EXPECT_TRUE(WaitUntil([&] {
        return testing_support::QueuedBytesOf(fd) == 0 && SleepsInAReceive(caller_tid_.load());
      }));
      EXPECT_EQ(testing_support::LowWaterMarkOf(fd), 1);
    } else {
      int64_t mark = 0;
      ASSERT_NO_FATAL_FAILURE(testing_support::ExpectTheReceiveLowWaterMarkSet(fd, rest_of_data, &mark));
      // A piece of the rest alone wakes nobody (unless the reader saw bytes
      // come just before it set the mark: then it takes what is there and
      // sets a lower one).
      server_->SendStalledRest(kPiece);
      EXPECT_TRUE(WaitUntil([&] {
        return testing_support::QueuedBytesOf(fd) >= kPiece || testing_support::LowWaterMarkOf(fd) < mark;
      }));
    }
    EXPECT_EQ(waiter.completions(), 0);
    if (c.server_closes) {
      server_->CloseConnections();
    } else {
      server_->SendStalledRest();
    }
    if (c.caller_reads) caller_.join();
    const Outcome outcome = waiter.Wait();
    EXPECT_EQ(waiter.completions(), 1);
    if (c.server_closes) {
      EXPECT_TRUE(outcome.failed);
      EXPECT_EQ(outcome.error_type, pbrpc::NETWORK_ERROR);
      EXPECT_EQ(outcome.error_message, "Connection lost while reading message");
      EXPECT_TRUE(Call(++call_id, Target(), "after").finished);
    } else {
      ASSERT_TRUE(outcome.finished) << outcome.error_message;
      EXPECT_TRUE(outcome.data == data);
      if (c.caller_reads) {
        EXPECT_EQ(outcome.thread, caller_id_.load());
      }
      EXPECT_TRUE(WaitUntil([&] { return testing_support::LowWaterMarkOf(fd) == 1; }));
      const int64_t keep_alives = client_metrics::keep_alive_received.Value();
      EXPECT_TRUE(WaitUntil([&] { return client_metrics::keep_alive_received.Value() > keep_alives; }));
      const Outcome after = Call(++call_id, Target(), "after");
      EXPECT_TRUE(after.finished);
      EXPECT_EQ(client_->connection_count(), 1u);
    }
    client_->Stop();
    client_.reset();
  }
}

// A rest larger than a part is waited for a part at a time, so that the
// reader copies each part while the next one is on its way: the mark is at
// a part, not at the rest, and the answer still comes whole.
TEST_F(WaitingCallerLargeAnswerTest, ARestLargerThanAPartIsTakenAPartAtATime) {
  constexpr int64_t kFirst = 100'000;
  const auto part = static_cast<int64_t>(AbstractSocketChannel::kLargestReceiveLowWater);
  const std::string data = testcluster::PatternData(1 << 20);
  ASSERT_GT(static_cast<int64_t>(data.size()) - kFirst, 2 * part);
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  const int fd = testing_support::SocketOfConnection(0, server_->endpoint().port);
  ASSERT_GE(fd, 0);
  server_->AddCallFault({.kind = testcluster::FaultKind::kStallMidRecord, .count = kFirst});
  WordCallback waiter;
  const size_t requests = server_->request_count() + 1;
  client_->SendRequest(HeldDataCall(2, &waiter, "parts", data));
  ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == requests; }));
  server_->ReleaseHeldResponses();
  ASSERT_TRUE(WaitUntil([&] { return testing_support::LowWaterMarkOf(fd) > 1; }));
  EXPECT_LE(testing_support::LowWaterMarkOf(fd), part);
  EXPECT_GE(testing_support::LowWaterMarkOf(fd), std::min(part, testing_support::HighestLowWaterMark()));

  server_->SendStalledRest();
  const Outcome outcome = waiter.Wait();
  ASSERT_TRUE(outcome.finished) << outcome.error_message;
  EXPECT_TRUE(outcome.data == data);
  EXPECT_TRUE(WaitUntil([&] { return testing_support::LowWaterMarkOf(fd) == 1; }));
}

// A cancel ends its request at once (the client's check comes only every
// ten minutes here), wherever the request waits: in flight, when its late
// answer is dropped; queued behind a caller's write, when it is never
// written; inside that write, when it fails once the write is done and its
// answer is dropped.  Each completes once, and the connection lives on.
TEST_F(WaitingCallerTest, ACancelEndsItsRequestAtOnceWhereverItWaits) {
  check_period_s_ = 600;
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  const int64_t cancelled = client_metrics::cancelled_requests.Value();
  const int64_t dropped = client_metrics::unknown_request_probably_cancelled.Value();
  const auto expect_cancelled = [](RecordingCallback& callback) {
    const Outcome outcome = callback.Wait();
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error_type, pbrpc::CANCELLED);
    EXPECT_EQ(outcome.error_message, "Request was canceled by user");
    EXPECT_FALSE(outcome.from_server);
    EXPECT_EQ(callback.completions(), 1);
  };

  RecordingCallback in_flight;
  const std::shared_ptr<ClientRequest> held = HeldCall(2, &in_flight, "held");
  client_->SendRequest(held);
  ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == 2; }));
  held->Cancel();
  expect_cancelled(in_flight);
  EXPECT_NE(in_flight.Wait().thread, std::this_thread::get_id());
  // The I/O thread is past the cancel once this answer is back.
  ASSERT_TRUE(Call(5, Target()).finished);

  RecordingCallback writing;
  RecordingCallback queued;
  const std::shared_ptr<ClientRequest> written = HeldCall(3, &writing, "written");
  const std::shared_ptr<ClientRequest> never = HeldCall(4, &queued, "never written");
  bool queued_failed_meanwhile = false;
  WriteWindow window(&client_, [&] {
    // This thread is the sender: the next request only queues.  Both
    // cancels reach the I/O thread, which handles them in order while the
    // send waits here.
    client_->SendRequest(never);
    written->Cancel();
    never->Cancel();
    queued_failed_meanwhile =
        WaitUntil([&] { return queued.completions() == 1; }, std::chrono::seconds(10));
    EXPECT_EQ(writing.completions(), 0);
  });
  client_->SendRequest(written);
  if (!window.entered()) GTEST_SKIP() << "the I/O thread wrote the request";
  EXPECT_TRUE(queued_failed_meanwhile);
  expect_cancelled(queued);
  expect_cancelled(writing);
  ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == 4; }));
  EXPECT_EQ(client_metrics::cancelled_requests.Value() - cancelled, 3);

  // The answers of the two cancelled calls that went out are dropped.
  server_->ReleaseHeldResponses();
  EXPECT_TRUE(WaitUntil(
      [&] { return client_metrics::unknown_request_probably_cancelled.Value() == dropped + 2; }));
  EXPECT_TRUE(Call(6, Target()).finished);
  EXPECT_EQ(server_->request_count(), 5u);
  EXPECT_EQ(server_->connections().size(), 1u);
  for (RecordingCallback* callback : {&in_flight, &writing, &queued}) {
    EXPECT_EQ(callback->completions(), 1);
  }
}

// "/rpc_client/rpcs_in_flight" counts a written call until its caller's
// call ends: a cancel counts it down at once, and neither its late answer
// nor the stop that fails what is left counts it again.
TEST_F(WaitingCallerTest, ACancelledCallLeavesTheCountOfCallsInFlightOnce) {
  check_period_s_ = 600;
  for (const bool late_answer : {true, false}) {
    SCOPED_TRACE(late_answer ? "its late answer arrives" : "the client stops");
    StartClient();
    ASSERT_TRUE(Call(1, Target()).finished);
    const size_t at_server = server_->request_count();
    const int64_t before = client_metrics::rpcs_in_flight.Value();
    const int64_t dropped = client_metrics::unknown_request_probably_cancelled.Value();
    RecordingCallback cancelled;
    RecordingCallback other;
    const std::shared_ptr<ClientRequest> request = HeldCall(2, &cancelled, "held");
    client_->SendRequest(request);
    client_->SendRequest(HeldCall(3, &other, "held too"));
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == at_server + 2; }));
    EXPECT_EQ(client_metrics::rpcs_in_flight.Value() - before, 2);

    request->Cancel();
    EXPECT_EQ(cancelled.Wait().error_type, pbrpc::CANCELLED);
    EXPECT_EQ(client_metrics::rpcs_in_flight.Value() - before, 1);

    if (late_answer) {
      server_->ReleaseHeldResponses();
      EXPECT_TRUE(other.Wait().finished);
      EXPECT_TRUE(WaitUntil([&] {
        return client_metrics::unknown_request_probably_cancelled.Value() == dropped + 1;
      }));
    } else {
      client_->Stop();
      EXPECT_EQ(other.Wait().error_type, pbrpc::CANCELLED);
    }
    EXPECT_EQ(client_metrics::rpcs_in_flight.Value() - before, 0);
    EXPECT_EQ(cancelled.completions(), 1);
    client_->Stop();
    client_.reset();
    server_->ReleaseHeldResponses();
  }
}

// A cancel and the call's answer reach the I/O thread together (it is held
// in another call's completion while both arrive): whichever it takes first
// completes the call, once, and the other is dropped.
TEST_F(WaitingCallerTest, ACancelMeetingTheAnswerCompletesTheCallOnce) {
  check_period_s_ = 600;
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  int finished = 0;
  int cancelled = 0;
  uint32_t call_id = 10;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    BlockingCallback blocker;
    client_->SendRequest(EchoCall(++call_id, &blocker, Target()));
    ASSERT_TRUE(blocker.WaitUntilBlocked());
    WordCallback raced;
    const std::shared_ptr<ClientRequest> request = HeldCall(++call_id, &raced, "raced");
    const size_t at_server = server_->request_count();
    client_->SendRequest(request);
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == at_server + 1; }));
    request->Cancel();
    server_->ReleaseHeldResponses();
    blocker.Release();
    const Outcome outcome = raced.Wait();
    // Past the cancel and the answer: the next call's answer comes after
    // both on the I/O thread.
    ASSERT_TRUE(Call(++call_id, Target()).finished);
    EXPECT_EQ(raced.completions(), 1);
    if (outcome.finished) {
      ++finished;
    } else {
      EXPECT_EQ(outcome.error_type, pbrpc::CANCELLED);
      EXPECT_EQ(outcome.error_message, "Request was canceled by user");
      ++cancelled;
    }
  }
  EXPECT_EQ(finished + cancelled, 20);
  EXPECT_EQ(server_->connections().size(), 1u);
}

// A cancelled streaming call's server goes on streaming until the cancel
// reaches it (nothing tells it): every later answer of that call, interim
// or final, is dropped, and the connection and the calls on it go on.
TEST_F(ClientTest, ACancelledStreamsLaterAnswersAreDroppedAndTheConnectionGoesOn) {
  check_period_s_ = 600;
  constexpr uint32_t kStreamProcId = 77;
  std::mutex streams_mutex;
  std::vector<std::shared_ptr<testcluster::HeldCall>> streams;
  server_->Register(testcluster::EchoService::kInterfaceId, kStreamProcId,
                    [&](const testcluster::Request&) {
                      testcluster::Response response;
                      response.stream = std::make_shared<testcluster::HeldCall>();
                      std::lock_guard<std::mutex> lock(streams_mutex);
                      streams.push_back(response.stream);
                      return response;
                    });
  constexpr uint32_t kHeldProcId = 78;
  server_->Register(testcluster::EchoService::kInterfaceId, kHeldProcId,
                    [](const testcluster::Request&) {
                      echotest::EchoResponse reply;
                      reply.set_payload("held");
                      testcluster::Response response = testcluster::Response::Of(reply);
                      response.hold_final = true;
                      return response;
                    });
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  const int64_t dropped = client_metrics::unknown_request_probably_cancelled.Value();
  for (const bool ends_with_final : {false, true}) {
    SCOPED_TRACE(ends_with_final ? "interim answers, then the final one" : "interim answers only");
    const uint32_t call_id = ends_with_final ? 20 : 10;
    echotest::EchoRequest message;
    message.set_payload("stream");
    ClientRequestData data(testcluster::EchoService::kInterfaceId, kStreamProcId, call_id, call_id,
                           nullptr, &message, {}, 0, false, 0);
    ASSERT_TRUE(data.SerializeToInternalBuffer());
    RecordingCallback streamed;
    const auto request = std::make_shared<ClientRequest>(Target(), call_id, 0, false,
                                                         data.GetSendBuffers(), 30'000, &streamed,
                                                         nullptr);
    client_->SendRequest(request);
    std::shared_ptr<testcluster::HeldCall> stream;
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(streams_mutex);
      if (streams.empty()) return false;
      stream = streams.back();
      streams.clear();
      return true;
    }));
    ASSERT_TRUE(stream->PushInterim(""));
    ASSERT_TRUE(streamed.WaitForInterim(1));
    // A bystander on the same connection, in flight across the dropped
    // answers.
    RecordingCallback bystander;
    ClientRequestData held(testcluster::EchoService::kInterfaceId, kHeldProcId, call_id + 1,
                           call_id + 1, nullptr, &message, {}, 0, false, 0);
    ASSERT_TRUE(held.SerializeToInternalBuffer());
    const size_t requests_before_bystander = server_->request_count();
    client_->SendRequest(std::make_shared<ClientRequest>(Target(), call_id + 1, 0, false,
                                                         held.GetSendBuffers(), 30'000,
                                                         &bystander, nullptr));
    // Its answer is held only once the server has it: a release before
    // that would leave it held for ever.
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == requests_before_bystander + 1; }));
    request->Cancel();
    const Outcome cancelled = streamed.Wait();
    EXPECT_EQ(cancelled.error_type, pbrpc::CANCELLED);
    const int64_t before = client_metrics::unknown_request_probably_cancelled.Value();
    ASSERT_TRUE(stream->PushInterim(""));
    ASSERT_TRUE(stream->PushInterim(""));
    if (ends_with_final) {
      echotest::EchoResponse reply;
      reply.set_payload("late");
      ASSERT_TRUE(stream->Finish(testcluster::Response::Of(reply)));
    }
    const int64_t answers = ends_with_final ? 3 : 2;
    EXPECT_TRUE(WaitUntil([&] {
      return client_metrics::unknown_request_probably_cancelled.Value() == before + answers;
    }));
    server_->ReleaseHeldResponses();
    const Outcome outcome = bystander.Wait();
    EXPECT_TRUE(outcome.finished) << outcome.error_message;
    EXPECT_EQ(streamed.completions(), 1);
    EXPECT_TRUE(Call(call_id + 2, Target()).finished);
    EXPECT_EQ(server_->connections().size(), 1u);
  }
  EXPECT_EQ(client_metrics::unknown_request_probably_cancelled.Value() - dropped, 5);
}

// A request that a closing connection gives back goes out on the next
// connection with the deadline it got when it was first handed over:
// sending it again never extends the call.
TEST_F(ClientTest, ARequestSentAgainOnANewConnectionKeepsItsFirstDeadline) {
  InstallFakeClock();
  SetFakeTimeMs(5'000'000);
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  RecordingCallback writing;
  RecordingCallback resent;
  bool sent_again = false;
  {
    WriteWindow window(&client_, [&] {
      // Queued behind this thread's write, its deadline 2 s from now.
      client_->SendRequest(EchoCall(3, &resent, Target(), "resent", "", 0, /*timeout_ms=*/2'000));
      SetFakeTimeMs(5'001'500);
      server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
      // The close gives the queued request back to the client, which sends
      // it on a new connection.
      server_->CloseConnections();
      sent_again =
          WaitUntil([&] { return server_->request_count() == 2; }, std::chrono::seconds(10));
    });
    client_->SendRequest(EchoCall(2, &writing, Target()));
    if (!window.entered()) {
      FakeClock::Shutdown();
      GTEST_SKIP() << "the I/O thread wrote the request";
    }
    ASSERT_TRUE(sent_again);
    EXPECT_TRUE(writing.Wait().failed);
    EXPECT_EQ(resent.completions(), 0);
    SetFakeTimeMs(5'002'001);
    const Outcome outcome = resent.Wait();
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error_type, pbrpc::NETWORK_ERROR);
    EXPECT_EQ(outcome.error_message, "Request timed out");
  }
  client_.reset();
  FakeClock::Shutdown();
}

TEST_F(ClientTest, ServerErrorGoesToItsRequestAndTheConnectionReadsOn) {
  server_->Register(testcluster::EchoService::kInterfaceId, testcluster::EchoService::kEchoProcId,
                    [](const testcluster::Request&) {
                      return testcluster::Response::Error(pbrpc::ERRNO, "no such file",
                                                          pbrpc::POSIX_ERROR_ENOENT);
                    });
  StartClient();
  const Outcome failed = Call(1, Target());
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.error_type, pbrpc::ERRNO);
  EXPECT_EQ(failed.error_message, "no such file");
  EXPECT_TRUE(failed.from_server);
  echo_.reset();
  echo_ = std::make_unique<testcluster::EchoService>(server_.get());
  EXPECT_TRUE(Call(2, Target()).finished);
  EXPECT_EQ(server_->connections().size(), 1u);
}

// Each fault the server injects fails the request with the error the client
// makes of it; the connection is reset and the next call connects again.
struct FaultCase {
  const char* name;
  testcluster::FaultKind fault;
  int32_t error_type;
  // A regular expression (POSIX extended, as gtest's) over the whole text.
  std::string text;
  const char* log_text;
};

TEST_F(ClientTest, ServerFaultsFailTheRequestWithTheirExactTexts) {
  const std::string address = server_->endpoint().ToString();
  const std::string host = server_->endpoint().address;
  const std::vector<FaultCase> cases = {
      {"http reply", testcluster::FaultKind::kHttpReply, pbrpc::NETWORK_ERROR,
       "could not read record marker in response from '" + address + "': Success",
       "Invalid record marker received, closing connection to server. HTTP protocol detected: "
       "probably talking to wrong port."},
      {"bad version", testcluster::FaultKind::kBadVersion, pbrpc::NETWORK_ERROR,
       "could not read record marker in response from '" + address + "': Success",
       "Invalid record marker received, closing connection to server."},
      {"header crc", testcluster::FaultKind::kCorruptHeaderCrc, pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response header \\(crc mismatch, expected [0-9]+, got [0-9]+\\) from '" +
           host + "', closing connection",
       nullptr},
      {"message crc", testcluster::FaultKind::kCorruptMessageCrc, pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response \\(crc mismatch, expected [0-9]+, got [0-9]+\\) from '" + host +
           "', closing connection",
       nullptr},
      {"unknown call id", testcluster::FaultKind::kUnknownCallId, pbrpc::NETWORK_ERROR,
       "Received response [0-9]+ for unknown request from echo\\(remote\\{" + address +
           "\\} local\\{.*\\} real_remote\\{" + address + "\\} filehandle\\{[0-9]+\\}\\)",
       "Received response for unknown request from '"},
      {"huge lengths", testcluster::FaultKind::kHugeLengths, pbrpc::NETWORK_ERROR,
       "could not read record marker in response from '" + address + "': Success",
       "bytes exceeds the limit of"},
      {"close mid record", testcluster::FaultKind::kCloseMidRecord, pbrpc::NETWORK_ERROR,
       "Connection lost while reading (message|record marker)", nullptr},
  };
  // The reconnect back-off (1 s after each reset) runs on a fake clock, so
  // that the seven resets do not wait it out.
  InstallFakeClock();
  int64_t now_ms = 4'000'000;
  SetFakeTimeMs(now_ms);
  const ScopeExit real_clock([&] {
    if (client_ != nullptr) client_->Stop();
    client_.reset();
    FakeClock::Shutdown();
  });
  StartClient();
  uint32_t call_id = 100;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    server_->AddCallFault(testcluster::Fault{c.fault});
    const Outcome outcome = Call(++call_id, Target());
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error_type, c.error_type);
    EXPECT_THAT(outcome.error_message, MatchesRegex(c.text));
    EXPECT_FALSE(outcome.from_server);
    if (c.log_text != nullptr) {
      EXPECT_GE(log.Count(c.log_text), 1) << c.log_text;
    }
    // A fresh connection (after a reset the first request reconnects at once
    // when the last attempt began longer ago than the back-off).
    ASSERT_TRUE(WaitUntil([&] {
      now_ms += 1'001;
      SetFakeTimeMs(now_ms);
      if (Call(++call_id, Target()).finished) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    }));
  }
}

TEST_F(ClientTest, AConnectionThatKeepsResettingLeavesOneMonitorRecord) {
  // Each reset ends the connection of one local port; the next connect
  // comes from another.  The monitor keeps a record only of the connection
  // that stands, not one per port the connection ever had.
  StartClient();
  uint32_t call_id = 0;
  auto records = [&] {
    nlohmann::json element;
    monitor_->GenerateJson(&element);
    return element[server_->endpoint().address][std::to_string(server_->endpoint().port)]
                  ["connections"]
                      .size();
  };
  ASSERT_TRUE(Call(++call_id, Target()).finished);
  EXPECT_EQ(records(), 1u);
  for (int reset = 0; reset < 3; ++reset) {
    server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kCloseMidRecord});
    EXPECT_TRUE(Call(++call_id, Target()).failed);
    ASSERT_TRUE(WaitUntil([&] {
      if (Call(++call_id, Target()).finished) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    }));
    EXPECT_EQ(records(), 1u) << "after reset " << reset;
  }
  // Closing the client's connections leaves none.
  client_->Stop();
  EXPECT_EQ(records(), 0u);
}

TEST_F(ClientTest, ARecordBeyondTheReserveGrowsIntoBuffersOfItsFinalSize) {
  // With a small reserve ahead of a peer's bytes, a 1 MiB answer is read
  // segment by segment into buffers that grow with its bytes.
  testing_support::ScopedTunable reserve("transport_asio_record_reserve_size", "65536");
  StartClient();
  const std::string big = testcluster::PatternData((1 << 20) + 7);
  const Outcome outcome = Call(1, Target(), "big", big);
  ASSERT_TRUE(outcome.finished) << outcome.error_message;
  EXPECT_EQ(outcome.payload, "big");
  EXPECT_TRUE(outcome.data == big);
  EXPECT_TRUE(Call(2, Target(), "after").finished);
}

// Answers larger than a read chunk, read by the I/O thread: trickled in
// one byte at a time, arriving back to back with the answers behind them
// (the bytes after a large record land in the next chunk), and cut off by
// a close in the middle.  Each call completes once, with its data or with
// the lost connection's text, and the connection reads on afterwards.
TEST_F(ClientTest, AnswersLargerThanAChunkCompleteOnceHoweverTheyArrive) {
  constexpr uint32_t kHeldDataProcId = 61;
  server_->Register(testcluster::EchoService::kInterfaceId, kHeldDataProcId,
                    testcluster::HeldEchoHandler());
  StartClient();
  uint32_t call_id = 0;
  {
    SCOPED_TRACE("in pieces");
    server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kSingleByteWrites});
    RecordingCallback callback;
    const std::string data = testcluster::PatternData(70'000);
    client_->SendRequest(EchoCall(++call_id, &callback, Target(), "pieces", data));
    const Outcome outcome = callback.Wait();
    ASSERT_TRUE(outcome.finished) << outcome.error_message;
    EXPECT_EQ(outcome.payload, "pieces");
    EXPECT_TRUE(outcome.data == data);
    EXPECT_TRUE(Call(++call_id, Target(), "after").finished);
    EXPECT_EQ(callback.completions(), 1);
  }
  {
    SCOPED_TRACE("back to back");
    // Large and small answers alternate; held until all are at the server
    // and then released together, so that they reach the socket back to
    // back.
    const std::vector<uint64_t> sizes = {70'000, 10, 200'000, 0, 65'536, 65'400, 131'072, 1,
                                         70'000, 70'000, 70'000, 70'000, 70'000, 70'000, 70'000,
                                         70'000, 70'000, 70'000, 5};
    std::vector<std::string> datas;
    for (size_t i = 0; i < sizes.size(); ++i) {
      datas.push_back(sizes[i] > 0 ? testcluster::PatternData(sizes[i] + i) : std::string());
    }
    std::vector<std::unique_ptr<RecordingCallback>> callbacks;
    const size_t before = server_->request_count();
    for (size_t i = 0; i < sizes.size(); ++i) {
      callbacks.push_back(std::make_unique<RecordingCallback>());
      echotest::EchoRequest message;
      message.set_payload("b2b" + std::to_string(i));
      std::vector<BufferView> views;
      if (!datas[i].empty()) {
        views.push_back(GetBufferPool()->AllocateView(static_cast<int64_t>(datas[i].size())));
        std::memcpy(views.back().get(), datas[i].data(), datas[i].size());
      }
      ++call_id;
      ClientRequestData request(testcluster::EchoService::kInterfaceId, kHeldDataProcId, call_id,
                                call_id, nullptr, &message, std::move(views), 0, false, 0);
      ASSERT_TRUE(request.SerializeToInternalBuffer());
      client_->SendRequest(std::make_shared<ClientRequest>(Target(), call_id, 0, false,
                                                           request.GetSendBuffers(), 30'000,
                                                           callbacks.back().get(), nullptr));
    }
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == before + sizes.size(); }));
    server_->ReleaseHeldResponses();
    for (size_t i = 0; i < sizes.size(); ++i) {
      const Outcome outcome = callbacks[i]->Wait();
      ASSERT_TRUE(outcome.finished) << i << ": " << outcome.error_message;
      EXPECT_EQ(outcome.payload, "b2b" + std::to_string(i));
      EXPECT_TRUE(outcome.data == datas[i]) << i;
    }
    EXPECT_TRUE(Call(++call_id, Target(), "after").finished);
    for (const auto& callback : callbacks) EXPECT_EQ(callback->completions(), 1);
  }
  {
    SCOPED_TRACE("closed mid-record");
    server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kCloseMidRecord});
    RecordingCallback callback;
    client_->SendRequest(
        EchoCall(++call_id, &callback, Target(), "cut", testcluster::PatternData(200'000)));
    const Outcome outcome = callback.Wait();
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error_type, pbrpc::NETWORK_ERROR);
    EXPECT_EQ(outcome.error_message, "Connection lost while reading message");
    EXPECT_FALSE(outcome.from_server);
    ASSERT_TRUE(WaitUntil([&] {
      if (Call(++call_id, Target()).finished) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    }));
    EXPECT_EQ(callback.completions(), 1);
  }
}

// A marker announcing 1 GiB, the connection then closed, with the address
// space limited to what the process maps plus 512 MiB: the request fails
// with the lost connection and the process lives on.
using ClientAddressSpaceDeathTest = ClientTest;

TEST_F(ClientAddressSpaceDeathTest, AGibibyteMarkerReservesOnlyWhatArrives) {
  EXPECT_EXIT(
      {
        StartClient();
        if (!Call(1, Target()).finished) _exit(2);
        server_->AddCallFault({.kind = testcluster::FaultKind::kGiantRecord});
        if (!testing_support::LimitAddressSpaceToCurrentPlus(512ULL << 20)) _exit(3);
        const Outcome outcome = Call(2, Target());
        _exit(outcome.failed && outcome.error_message == "Connection lost while reading message"
                  ? 0
                  : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ClientTest, InterimResponsesKeepTheRequestUntilTheFinalOne) {
  server_->Register(testcluster::EchoService::kInterfaceId, testcluster::EchoService::kEchoProcId,
                    [](const testcluster::Request&) {
                      echotest::EchoResponse reply;
                      reply.set_payload("final");
                      testcluster::Response response = testcluster::Response::Of(reply, "DATA");
                      response.interim_messages = {"", "progress"};
                      response.hold_final = true;
                      return response;
                    });
  StartClient();
  const int64_t interim = client_metrics::interim_responses.Value();
  const int64_t streaming = client_metrics::streaming_rpcs_in_flight.Value();
  RecordingCallback callback;
  client_->SendRequest(EchoCall(1, &callback, Target()));
  ASSERT_TRUE(callback.WaitForInterim(2));
  EXPECT_EQ(callback.completions(), 0);
  EXPECT_EQ(client_metrics::interim_responses.Value() - interim, 2);
  // Raised once however many interim responses came.
  EXPECT_EQ(client_metrics::streaming_rpcs_in_flight.Value() - streaming, 1);
  server_->ReleaseHeldResponses();
  const Outcome outcome = callback.Wait();
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.payload, "final");
  EXPECT_EQ(outcome.data, "DATA");
  EXPECT_EQ(outcome.interim_responses, 2);
  EXPECT_EQ(client_metrics::streaming_rpcs_in_flight.Value(), streaming);
}

TEST_F(ClientTest, ClosedPortFailsWithTheSystemsTextAndBacksOff) {
  InstallFakeClock();
  SetFakeTimeMs(1'000'000);
  const uint16_t port = testing_support::ClosedLoopbackPort();
  const TargetDescriptor target("127.0.0.1", port, "closed", false, false);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // A connect time-out of 3 s caps the back-off: 1 s, 2 s, 3 s, 3 s.
  StartClient(/*connect_timeout_s=*/3);
  const std::string refused = "Could not connect to host '" + address + "': Connection refused";
  const std::string waiting = "Connection to '" + address + "' failed. Waiting for reconnect";
  const int64_t backoffs = client_metrics::connection_retry_backoff.Value();
  uint32_t call_id = 0;
  auto attempt = [&] { return Call(++call_id, target).error_message; };

  EXPECT_EQ(attempt(), refused);
  int64_t now = 1'000'000;
  for (const int64_t backoff_ms : {1000, 2000, 3000, 3000}) {
    SCOPED_TRACE(backoff_ms);
    // Within the back-off, counted from the start of the failed attempt,
    // requests fail at once without a connect.
    SetFakeTimeMs(now + backoff_ms - 1);
    EXPECT_EQ(attempt(), waiting);
    now += backoff_ms;
    SetFakeTimeMs(now);
    EXPECT_EQ(attempt(), refused);
  }
  // Counted after the failed requests' callbacks ran: read once the I/O
  // thread has ended.
  client_->Stop();
  EXPECT_EQ(client_metrics::connection_retry_backoff.Value() - backoffs, 5);
  client_.reset();
  FakeClock::Shutdown();
}

TEST_F(ClientTest, SuccessfulConnectResetsTheBackOff) {
  InstallFakeClock();
  SetFakeTimeMs(2'000'000);
  StartClient(/*connect_timeout_s=*/8);
  // A response the client cannot read resets the connection; requests wait
  // out the back-off from the start of the (successful) connect.
  auto reset_by_fault = [&](uint32_t call_id) {
    server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kBadVersion});
    EXPECT_TRUE(Call(call_id, Target()).failed);
    ASSERT_TRUE(WaitUntil([&] {
      const Outcome outcome = Call(call_id + 1, Target());
      return outcome.error_message.find("Waiting for reconnect") != std::string::npos;
    }));
  };
  reset_by_fault(10);
  SetFakeTimeMs(2'000'999);
  EXPECT_THAT(Call(20, Target()).error_message, HasSubstr("Waiting for reconnect"));
  SetFakeTimeMs(2'001'000);
  EXPECT_TRUE(Call(21, Target()).finished);
  // The connect succeeded: the next back-off is 1 s again, not 2 s.
  reset_by_fault(30);
  SetFakeTimeMs(2'001'999);
  EXPECT_THAT(Call(40, Target()).error_message, HasSubstr("Waiting for reconnect"));
  SetFakeTimeMs(2'002'000);
  EXPECT_TRUE(Call(41, Target()).finished);
  client_->Stop();
  client_.reset();
  FakeClock::Shutdown();
}

TEST_F(ClientTest, SilentServerWithCallsInFlightResetsAfterFifteenSeconds) {
  InstallFakeClock();
  SetFakeTimeMs(3'000'000);
  StartClient();
  EXPECT_TRUE(Call(1, Target()).finished);
  server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
  const int64_t missing = client_metrics::close_due_to_missing_keep_alive.Value();
  RecordingCallback first;
  client_->SendRequest(EchoCall(2, &first, Target(), "x", "", 0, /*timeout_ms=*/60'000));
  ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == 2; }));
  // Silence is allowed up to 15 s; the periodic check (every second) acts
  // only after that.
  SetFakeTimeMs(3'015'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(first.completions(), 0);
  SetFakeTimeMs(3'015'001);
  const Outcome outcome = first.Wait();
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.error_type, pbrpc::NETWORK_ERROR);
  EXPECT_EQ(outcome.error_message, "Connection timed out, no responses or keep-alives");
  EXPECT_EQ(client_metrics::close_due_to_missing_keep_alive.Value() - missing, 1);
  client_->Stop();
  client_.reset();
  FakeClock::Shutdown();
}

// The time-out is counted under the request's target; a target name that
// holds the qualifier's own separators is counted under its safe form
// instead of ending the process at the metric's check.
class ClientLateRequestTest : public ClientTest,
                              public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(ClientLateRequestTest, ResetsTheConnectionAndFailsEveryRequestOnIt) {
  const auto [rpc_target, qualifier] = GetParam();
  InstallFakeClock();
  SetFakeTimeMs(4'000'000);
  server_->SetKeepAlivePeriod(std::chrono::milliseconds(50));
  StartClient();
  server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
  server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
  const int64_t timed_out = client_metrics::timed_out_requests.Get(qualifier);
  RecordingCallback late;
  RecordingCallback patient;
  client_->SendRequest(EchoCall(1, &late, Target(false, rpc_target), "late", "", 0, /*timeout_ms=*/2'000));
  client_->SendRequest(
      EchoCall(2, &patient, Target(false, rpc_target), "patient", "", 0, /*timeout_ms=*/600'000));
  ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == 2; }));
  SetFakeTimeMs(4'002'001);
  for (RecordingCallback* callback : {&late, &patient}) {
    const Outcome outcome = callback->Wait();
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error_type, pbrpc::NETWORK_ERROR);
    EXPECT_EQ(outcome.error_message, "Request timed out");
  }
  EXPECT_EQ(client_metrics::timed_out_requests.Get(qualifier) - timed_out, 1);
  client_->Stop();
  client_.reset();
  FakeClock::Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Targets, ClientLateRequestTest,
                         ::testing::Values(std::pair{"echo", "rpc-target=echo"},
                                           std::pair{"odd,name=x", "rpc-target=odd_name_x"}),
                         [](const auto& info) { return info.index == 0 ? "Plain" : "WithSeparators"; });

TEST_F(ClientTest, CancelledRequestFailsAlone) {
  StartClient();
  server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
  RecordingCallback cancelled;
  auto request = EchoCall(1, &cancelled, Target());
  client_->SendRequest(request);
  ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == 1; }));
  request->Cancel();
  const Outcome outcome = cancelled.Wait();
  EXPECT_EQ(outcome.error_type, pbrpc::CANCELLED);
  EXPECT_EQ(outcome.error_message, "Request was canceled by user");
  // The connection goes on.
  EXPECT_TRUE(Call(2, Target()).finished);
  EXPECT_EQ(server_->connections().size(), 1u);
}

// The endpoint's count of requests in flight (it drives the pings and the
// status page) follows each call from its write to its end, once: an answer,
// a cancel of a written call, the stop that fails the rest.
TEST_F(ClientTest, TheEndpointCountsEachCallOnceUntilItEnds) {
  StartClient();
  ASSERT_TRUE(Call(1, Target()).finished);
  const int looker = 0;
  const std::shared_ptr<MonitoredEndpoint> endpoint = monitor_->GetAndSubscribe(
      server_->endpoint().address, server_->endpoint().port, &looker, {});
  EXPECT_EQ(endpoint->requests_in_flight(), 0);
  ASSERT_TRUE(Call(2, Target()).finished);
  EXPECT_EQ(endpoint->requests_in_flight(), 0);

  server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
  server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
  RecordingCallback cancelled;
  RecordingCallback stopped;
  const std::shared_ptr<ClientRequest> request = EchoCall(3, &cancelled, Target());
  client_->SendRequest(request);
  client_->SendRequest(EchoCall(4, &stopped, Target()));
  ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == 4; }));
  EXPECT_EQ(endpoint->requests_in_flight(), 2);
  request->Cancel();
  EXPECT_EQ(cancelled.Wait().error_type, pbrpc::CANCELLED);
  EXPECT_EQ(endpoint->requests_in_flight(), 1);
  // The cancelled call stays on the wire for its late answer, but is not
  // counted again when the stop fails what is left.
  client_->Stop();
  EXPECT_EQ(stopped.Wait().error_type, pbrpc::CANCELLED);
  EXPECT_EQ(endpoint->requests_in_flight(), 0);
  endpoint->RemoveSubscriber(&looker);
}

TEST_F(ClientTest, StoppedClientRefusesAndStopFailsWhatIsInFlight) {
  RecordingCallback never;
  client_ = std::make_unique<Client>(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  EXPECT_THROW(client_->SendRequest(EchoCall(1, &never, Target())), ClientStoppedException);
  client_->Start();
  server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
  RecordingCallback in_flight;
  const std::shared_ptr<ClientRequest> request = EchoCall(2, &in_flight, Target());
  client_->SendRequest(request);
  ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == 1; }));
  client_->Stop();
  const Outcome outcome = in_flight.Wait();
  EXPECT_EQ(outcome.error_type, pbrpc::CANCELLED);
  EXPECT_EQ(outcome.error_message, "Cancelled during shutdown");
  // A cancel after the stop finds nothing left to end.
  request->Cancel();
  EXPECT_EQ(in_flight.completions(), 1);
  EXPECT_THROW(client_->SendRequest(EchoCall(3, &never, Target())), ClientStoppedException);
  EXPECT_EQ(never.completions(), 0);
  ScopedLogCapture log;
  client_->Stop();
  EXPECT_EQ(log.Count("Tried to stop the RPC client although it was already stopped."), 1);
  client_.reset();
}

TEST_F(ClientTest, IdleConnectionIsClosedQuietlyAndReplacedOnNextUse) {
  StartClient(/*connect_timeout_s=*/10, /*linger_s=*/1);
  ScopedLogCapture log;
  EXPECT_TRUE(Call(1, Target()).finished);
  ASSERT_TRUE(WaitUntil([&] { return client_->connection_count() == 0; }));
  EXPECT_EQ(log.Count("inactive for too long"), 0);
  EXPECT_TRUE(Call(2, Target()).finished);
  EXPECT_EQ(server_->connections().size(), 2u);
}

TEST(MultiClientTest, NamesItsClientsAndTakesAtLeastOne) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  {
    MultiClient multi(10, 1, 600, std::make_shared<SSLOptions>());
    ASSERT_EQ(multi.client_count(), 4u);
    EXPECT_EQ(multi.client(3)->name(), "V-rpc-wrk3");
    EXPECT_NE(multi.GetEndpointMonitor(), nullptr);
    EXPECT_EQ(multi.GetTargetConnectionPool(TargetDescriptor()), nullptr);
    EXPECT_FALSE(multi.IsEndpointDead("127.0.0.1", 1));
  }
  for (const char* count : {"0", "-3"}) {
    ASSERT_TRUE(SetGlobalConstant("multiclient_nr_clients", count));
    MultiClient multi(10, 1, 600, std::make_shared<SSLOptions>());
    EXPECT_EQ(multi.client_count(), 1u) << count;
  }
  ASSERT_TRUE(SetGlobalConstant("multiclient_nr_clients", "4"));
}

// The registry's configuration sets tunables while the client runs: a
// refresh period of a day or more (or below 0) must not fail the timer's
// assertion and end the client.
TEST(MultiClientTest, ARefreshPeriodTheTimerCannotTakeIsBounded) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  for (const char* period : {"86400000", "2147483647", "-5"}) {
    SCOPED_TRACE(period);
    testing_support::ScopedTunable refresh("multiclient_refresh_ms", period);
    MultiClient multi(10, 1, 600, std::make_shared<SSLOptions>());
    EXPECT_EQ(multi.client_count(), 4u);
  }
}

// The RDMA form: the set-up's checks, its queue-pair clients (known only
// as RpcClient), the routing of requests whose target asks for RDMA, the
// start and stop order, and the repository's entry on the page.
struct QueuePairClientEvents {
  std::vector<std::string> events;
  void Add(std::string event) { events.push_back(std::move(event)); }
};

class RecordingQueuePairClient : public RpcClient {
 public:
  RecordingQueuePairClient(int index, QueuePairClientEvents* events) : index_(index), events_(events) {}
  void SendRequest(std::shared_ptr<ClientRequest> request) override {
    events_->Add("send " + std::to_string(request->call_id()) + " to " + std::to_string(index_));
  }
  std::shared_ptr<RpcTargetConnectionPool> GetTargetConnectionPool(const TargetDescriptor&) override {
    return nullptr;
  }
  void SetRpcChannelFactory(RpcChannelFactory*) override { events_->Add("factory " + std::to_string(index_)); }
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override { return nullptr; }
  bool IsEndpointDead(std::string_view, uint16_t) override { return false; }
  void Start() override { events_->Add("start " + std::to_string(index_)); }
  void Stop() override { events_->Add("stop " + std::to_string(index_)); }

 private:
  const int index_;
  QueuePairClientEvents* const events_;
};

class RecordingQueuePairSupport : public QueuePairClientSupport {
 public:
  RecordingQueuePairSupport(QueuePairClientEvents* events, bool complete) : events_(events), complete_(complete) {}
  rdma::CompletionHandler* completion_handler() const override {
    return complete_ ? reinterpret_cast<rdma::CompletionHandler*>(0x10) : nullptr;
  }
  rdma::QueuePairRepository* repository() const override {
    return reinterpret_cast<rdma::QueuePairRepository*>(0x20);
  }
  std::shared_ptr<RpcClient> MakeQueuePairClient(std::shared_ptr<EndpointMonitor> monitor) override {
    EXPECT_NE(monitor, nullptr);
    return std::make_shared<RecordingQueuePairClient>(made_++, events_);
  }
  void AddRepositoryToStatusPage() override { events_->Add("page add"); }
  void RemoveRepositoryFromStatusPage() override { events_->Add("page remove"); }

 private:
  QueuePairClientEvents* const events_;
  const bool complete_;
  int made_ = 0;
};

TEST(MultiClientTest, RdmaTargetsGoToTheQueuePairClients) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  ASSERT_TRUE(SetGlobalConstant("multiclient_nr_queue_pair_clients", "3"));
  QueuePairClientEvents events;
  {
    MultiClient multi(10, 1, 600, std::make_shared<SSLOptions>(),
                      std::make_shared<RecordingQueuePairSupport>(&events, true));
    EXPECT_EQ(multi.queue_pair_client_count(), 3u);
    EXPECT_THAT(events.events, ::testing::ElementsAre("page add"));
    events.events.clear();
    multi.SetRpcChannelFactory(nullptr);
    multi.Start();
    const TargetDescriptor rdma_target("127.0.0.1", 7, "svc", false, /*use_rdma=*/true);
    for (const auto& [call_id, fifo] : std::vector<std::pair<uint32_t, bool>>{{4, false}, {5, false}, {7, true}}) {
      multi.SendRequest(std::make_shared<ClientRequest>(rdma_target, call_id, 0, fifo, SendBuffers{},
                                                        1000, nullptr, nullptr));
    }
    multi.Stop();
    EXPECT_THAT(events.events,
                ::testing::ElementsAre("factory 0", "factory 1", "factory 2", "start 0", "start 1", "start 2",
                                       "send 4 to 1", "send 5 to 2", "send 7 to 0", "stop 0", "stop 1", "stop 2"));
    events.events.clear();
  }
  EXPECT_THAT(events.events, ::testing::ElementsAre("page remove"));
  ASSERT_TRUE(SetGlobalConstant("multiclient_nr_queue_pair_clients", "4"));
  // A set-up without its completion handler is a broken caller.
  EXPECT_DEATH(MultiClient(10, 1, 600, std::make_shared<SSLOptions>(),
                           std::make_shared<RecordingQueuePairSupport>(&events, false)),
               "rdma_completion_hander != nullptr");
}

class MultiClientFixture : public ClientTest {
 protected:
  void TearDown() override {
    if (multi_ != nullptr) multi_->Stop();
    multi_.reset();
    ClientTest::TearDown();
  }
  std::unique_ptr<MultiClient> multi_;
};

TEST_F(MultiClientFixture, RoutesCallIdsToTheirClientsAndCountsLoads) {
  multi_ = std::make_unique<MultiClient>(10, 1, 600, std::make_shared<SSLOptions>());
  multi_->Start();
  for (uint32_t call_id : {7u, 11u, 8u}) {
    RecordingCallback callback;
    multi_->SendRequest(EchoCall(call_id, &callback, Target()));
    EXPECT_TRUE(callback.Wait().finished);
  }
  EXPECT_EQ(multi_->client(3)->connection_count(), 1u);
  EXPECT_EQ(multi_->client(0)->connection_count(), 1u);
  EXPECT_EQ(multi_->client(1)->connection_count(), 0u);
  EXPECT_EQ(server_->connections().size(), 2u);
  multi_->RefreshMetrics();
  EXPECT_EQ(Client::ConnectionLoadHistogram()->BucketCount(0) +
                Client::ConnectionLoadHistogram()->BucketCount(1),
            2);
}

TEST_F(MultiClientFixture, AnswerOnAnotherConnectionFailsTheRequestThatOwnsIt) {
  multi_ = std::make_unique<MultiClient>(10, 1, 600, std::make_shared<SSLOptions>());
  multi_->Start();
  // Two connections: call ids 4 and 5 land on clients 0 and 1.
  for (uint32_t call_id : {4u, 5u}) {
    RecordingCallback callback;
    multi_->SendRequest(EchoCall(call_id, &callback, Target()));
    ASSERT_TRUE(callback.Wait().finished);
  }
  const int64_t different = client_metrics::unknown_request_different_connection.Value();
  server_->AddCallFault(testcluster::Fault{testcluster::FaultKind::kOtherConnection});
  RecordingCallback owner;
  multi_->SendRequest(EchoCall(8, &owner, Target()));
  const Outcome outcome = owner.Wait();
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.error_type, pbrpc::NETWORK_ERROR);
  EXPECT_EQ(outcome.error_message, "Requests 8,  were received on different connections.");
  EXPECT_EQ(client_metrics::unknown_request_different_connection.Value() - different, 1);
  EXPECT_THAT(client_metrics::unknown_request_different_connection_instances.Value(),
              HasSubstr("8: Sent on echo(remote{"));
}

TEST_F(MultiClientFixture, UnclaimedUnknownResponsesExpireAfterSixtySeconds) {
  InstallFakeClock();
  SetFakeTimeMs(5'000'000);
  multi_ = std::make_unique<MultiClient>(10, 1, 600, std::make_shared<SSLOptions>());
  const int64_t unknown = client_metrics::unknown_request.Value();
  multi_->RegisterUnknownResponse(77, "here", "details", "response");
  multi_->RegisterUnknownResponse(78, "here", "details", "response");
  SetFakeTimeMs(5'060'000);
  multi_->RefreshMetrics();
  EXPECT_EQ(multi_->GetUnknownResponseCallIds().size(), 2u);
  SetFakeTimeMs(5'060'001);
  multi_->RefreshMetrics();
  EXPECT_TRUE(multi_->GetUnknownResponseCallIds().empty());
  EXPECT_EQ(client_metrics::unknown_request.Value() - unknown, 2);
  multi_.reset();
  FakeClock::Shutdown();
}

}  // namespace
}  // namespace velmora::rpc
