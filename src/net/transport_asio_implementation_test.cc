// The TCP/TLS transport against the test cluster: connecting (also over
// each TLS mode and through a name with several addresses), batches of echo
// calls and their responses, large and split records, the scripted faults
// of the cluster, resets, closes and the connect time-out.

#include "net/transport_asio_implementation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/counter_metrics.h"
#include "net/asio_service.h"
#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/connection_handle.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "net/rpc_client_metrics.h"
#include "net/tls_test_support.h"
#include "net/transport_asio_state.h"
#include "net/transport_dummy_implementation.h"
#include "pbrpc/RPC.pb.h"
#include "testing/EchoTest.pb.h"
#include "time/clock.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/tls_material.h"
#include "tests/support/address_space.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/receive_low_water_mark.h"
#include "tests/support/receive_queue.h"
#include "tests/support/socket_state.h"
#include "tests/support/wait_until.h"

namespace velmora::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tls_testing::ScopedTunable;
using TE = TransportInterface::TransportError;

class IgnoredCompletion : public ClientRequestCallback {
 public:
  void Finish(BufferView, BufferView, BufferView, bool) override {}
  void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {}
  void OnError(const pbrpc::RPCHeader_ErrorResponse&, bool, bool) override {}
};

// One received record, parsed.
struct Received {
  TE error = TE::NO_ERROR;
  std::string text;
  int64_t generation = 0;
  bool keep_alive = false;
  uint32_t call_id = 0;
  std::string payload;
  std::string data;
  bool data_shares_header_buffer = false;
  bool data_fills_its_buffer = false;
  // That delivered it.
  std::thread::id thread;
};

// Collects what the receive handler gets, for the test thread to wait on.
class ReceiveLog {
 public:
  TransportInterface::ReceiveHandler Handler() {
    return [this](TE error, const std::string& text, BufferView header, BufferView message,
                  BufferView data, int64_t generation, int32_t response_number,
                  TraceEventList*) {
      EXPECT_EQ(response_number, TransportInterface::NO_RESPONSE_NUMBER);
      Received received{error, text, generation};
      received.thread = std::this_thread::get_id();
      received.keep_alive = error == TE::NO_ERROR && header.empty();
      if (!header.empty()) {
        pbrpc::RPCHeader parsed;
        EXPECT_TRUE(parsed.ParseFromArray(header.get() + 6, static_cast<int>(header.size() - 6)));
        received.call_id = parsed.call_id();
        echotest::EchoResponse response;
        EXPECT_TRUE(
            response.ParseFromArray(message.get() + 6, static_cast<int>(message.size() - 6)));
        received.payload = response.payload();
        received.data.assign(data.get(), static_cast<size_t>(data.size()));
        received.data_shares_header_buffer = !data.empty() && data.buffer() == header.buffer();
        received.data_fills_its_buffer =
            !data.empty() && data.buffer()->allocated_size() == data.size();
      }
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(received));
      changed_.notify_all();
    };
  }
  // The first `n` records, once they are there.
  std::vector<Received> WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return records_.size() >= n; }))
        << records_.size() << " of " << n;
    // Short of `n` after the failure above: empty records in their place,
    // so that a caller's index fails its checks rather than the process.
    std::vector<Received> records = records_;
    if (records.size() < n) records.resize(n);
    return records;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  std::vector<Received> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> records_;
};

struct ConnectResult {
  TE error;
  std::string text;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { echo_ = std::make_unique<testcluster::EchoService>(server_.get()); }
  void TearDown() override {
    transport_.reset();
    echo_.reset();
  }

  void StartServer(testcluster::ServerOptions options) {
    echo_.reset();
    server_ = std::make_unique<testcluster::RpcServer>(std::move(options));
    echo_ = std::make_unique<testcluster::EchoService>(server_.get());
  }

  // How a test ends a transport under an operation, over plain TCP or TLS.
  enum class Ending { kClose, kReset };
  struct CloseOrReset {
    const char* name;
    Ending end;
    bool tls;
  };
  static constexpr CloseOrReset kClosesAndResets[] = {
      {"closed", Ending::kClose, false},
      {"reset", Ending::kReset, false},
      {"closed, TLS", Ending::kClose, true},
      {"reset, TLS", Ending::kReset, true},
  };
  // A server and a transport to it: plain TCP, or TLS authenticated with
  // the shared material.
  void StartServerAndTransport(bool tls) {
    if (!tls) {
      StartServer({});
      MakeTransport();
      return;
    }
    const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
    StartServer({.tls = testcluster::TlsServerConfig{.mode = testcluster::SecurityMode::kAuthenticate,
                                                     .certificate_pem = material.server_certificate_pem,
                                                     .private_key_pem = material.server_key_pem,
                                                     .ca_pem = material.ca_certificate_pem}});
    MakeTransport(tls_testing::MakeSslOptions({.ca = material.ca_certificate_pem,
                                               .cert = material.client_certificate_pem,
                                               .key = material.client_key_pem}));
  }

  // A waiting caller: reads for itself until `answered`, taking the
  // reader role whenever nobody reads (the I/O thread may be receiving).
  std::thread StartReadingCaller(std::function<bool()> answered, std::atomic<std::thread::id>* id) {
    return std::thread([this, answered = std::move(answered), id] {
      *id = std::this_thread::get_id();
      while (!answered()) {
        if (!transport_->ReadForWaiter(answered, 30'000)) std::this_thread::yield();
      }
    });
  }

  template <typename Transport = TransportAsioImplementation>
  void MakeTransport(std::shared_ptr<SSLOptions> tls = nullptr, int threads = 2,
                     bool traffic_encryption = false, int32_t timeout_s = 10,
                     std::string host = "") {
    service_ = std::make_shared<AsioService>(std::move(tls), threads);
    target_ = TargetDescriptor(host.empty() ? server_->endpoint().address : host,
                               server_->endpoint().port, "echo", traffic_encryption, false);
    transport_ = std::make_unique<Transport>(service_, target_, timeout_s);
    transport_->SetReceiveHandler(log_.Handler());
  }

  ConnectResult Connect(TransportAsioImplementation* transport = nullptr) {
    // Shared with the callbacks, which may come after a failed wait.
    auto done = std::make_shared<std::promise<ConnectResult>>();
    auto resolved = std::make_shared<std::atomic<bool>>(false);
    (transport != nullptr ? transport : transport_.get())
        ->AsyncConnect(
            [done](TE error, const std::string& text) { done->set_value({error, text}); },
            [resolved] { *resolved = true; }, 0);
    auto future = done->get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no connect outcome";
      return {TE::CONNECT_TIMED_OUT, "no connect outcome"};
    }
    ConnectResult result = future.get();
    if (result.error == TE::NO_ERROR) {
      EXPECT_TRUE(resolved->load());
    }
    return result;
  }

  std::shared_ptr<ClientRequest> EchoCall(
      uint32_t call_id, const std::string& payload, const std::string& data = "",
      uint32_t interface_id = testcluster::EchoService::kInterfaceId) {
    echotest::EchoRequest message;
    message.set_payload(payload);
    std::vector<BufferView> data_views;
    if (!data.empty()) {
      BufferView view = GetBufferPool()->AllocateView(static_cast<int64_t>(data.size()));
      std::memcpy(view.get(), data.data(), data.size());
      data_views.push_back(std::move(view));
    }
    ClientRequestData request(interface_id, testcluster::EchoService::kEchoProcId, call_id,
                              call_id, nullptr,
                              &message, std::move(data_views), 0, false, 0);
    EXPECT_TRUE(request.SerializeToInternalBuffer());
    return std::make_shared<ClientRequest>(target_, call_id, 0, false, request.GetSendBuffers(),
                                           10000, &ignored_, nullptr);
  }

  struct SendResult {
    std::vector<uint32_t> call_ids;
    TE error;
    std::string text;
    int64_t generation;
    std::thread::id thread;
  };

  SendResult Send(std::vector<uint32_t> call_ids, TransportInterface::Requests requests,
                  bool blocking = false, TransportAsioImplementation* transport = nullptr) {
    if (transport == nullptr) transport = transport_.get();
    std::promise<SendResult> done;
    auto callback = [&](const std::vector<uint32_t>& ids, TE error, const std::string& text,
                        int64_t generation) {
      done.set_value({ids, error, text, generation, std::this_thread::get_id()});
    };
    if (blocking) {
      transport->SyncSendRequest(std::move(call_ids), std::move(requests), callback);
    } else {
      transport->AsyncSendRequest(std::move(call_ids), std::move(requests), callback);
    }
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  std::unique_ptr<testcluster::RpcServer> server_ = std::make_unique<testcluster::RpcServer>();
  std::unique_ptr<testcluster::EchoService> echo_;
  IgnoredCompletion ignored_;
  ReceiveLog log_;
  std::shared_ptr<AsioService> service_;
  TargetDescriptor target_;
  std::unique_ptr<TransportAsioImplementation> transport_;
};

int64_t Counter(const char* name) { return MetricByName<CounterMetric>(name)->Value(); }

TEST_F(TransportTest, ABatchGoesOutAsOneWriteAndEveryResponseComesBack) {
  MakeTransport();
  EXPECT_EQ(transport_->GetEndpointPort().error(), "No endpoint");
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  EXPECT_EQ(transport_->GetName(), server_->endpoint().ToString());
  EXPECT_EQ(transport_->GetEndpointAddress().value(), server_->endpoint().address);
  EXPECT_EQ(transport_->GetEndpointPort().value(), server_->endpoint().port);
  EXPECT_EQ(transport_->GetRemotePort().value(), server_->endpoint().port);
  EXPECT_EQ(transport_->GetChannelSecurityInformation().value().mode, SecurityMode::kPlaintext);
  EXPECT_FALSE(transport_->SupportsConcurrentSends());
  EXPECT_TRUE(transport_->SendEmptyRPC().has_value());
  ASSERT_TRUE(WaitUntil([&] { return server_->empty_records_received() == 1; }));

  const int64_t tx = Counter("/rpc_client/bytes_tx"), rx = Counter("/rpc_client/bytes_rx");
  TransportInterface::Requests requests = {EchoCall(7, "first"), EchoCall(8, "second", "DATA"),
                                           EchoCall(9, "third")};
  int64_t marker_bytes = 0;
  for (const auto& request : requests) {
    const RecordMarker marker(request->send_buffers()[0].get());
    marker_bytes += marker.header_len() + marker.message_len() + marker.data_len();
  }
  const SendResult sent = Send({7, 8, 9}, requests);
  EXPECT_EQ(sent.error, TE::NO_ERROR);
  EXPECT_THAT(sent.call_ids, ElementsAre(7, 8, 9));
  EXPECT_EQ(Counter("/rpc_client/bytes_tx") - tx, marker_bytes);

  const std::vector<Received> received = log_.WaitFor(3);
  std::map<uint32_t, Received> by_call;
  for (const Received& r : received) by_call[r.call_id] = r;
  EXPECT_EQ(by_call[7].payload, "first");
  EXPECT_EQ(by_call[8].payload, "second");
  EXPECT_EQ(by_call[8].data, "DATA");
  EXPECT_EQ(by_call[9].payload, "third");
  EXPECT_GT(Counter("/rpc_client/bytes_rx") - rx, 0);
  const std::vector<testcluster::ConnectionInfo> connections = server_->connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].peer_port, transport_->GetLocalPort().value());
}

TEST_F(TransportTest, RecordsOfEverySizeArriveWholeAndInOrder) {
  // Several I/O threads: the next read is armed before a record is
  // delivered, and a busy connection (no threshold) posts its deliveries to
  // any of them; the owner still sees the stream's order.
  for (const char* busy_threshold : {"1000000000", "0"}) {
    SCOPED_TRACE(std::string("high-throughput threshold ") + busy_threshold);
    ScopedTunable busy("transport_asio_high_throughput_ns", busy_threshold);
    transport_.reset();
    log_.Clear();
    MakeTransport(nullptr, 4);
    ASSERT_EQ(Connect().error, TE::NO_ERROR);
    // Many small records share chunks; a 1 MiB one goes into its own buffer.
    uint32_t id = 0;
    for (int batch = 0; batch < 8; ++batch) {
      TransportInterface::Requests requests;
      std::vector<uint32_t> ids;
      for (int i = 0; i < 25; ++i) {
        ids.push_back(++id);
        requests.push_back(EchoCall(id, "call " + std::to_string(id)));
      }
      ASSERT_EQ(Send(ids, requests).error, TE::NO_ERROR);
    }
    const std::string big = testcluster::PatternData(1 << 20);
    ASSERT_EQ(Send({id + 1}, {EchoCall(id + 1, "big", big)}).error, TE::NO_ERROR);
    const std::vector<Received> received = log_.WaitFor(id + 1);
    ASSERT_EQ(received.size(), id + 1);
    for (uint32_t i = 0; i < id; ++i) {
      ASSERT_EQ(received[i].call_id, i + 1);
      EXPECT_EQ(received[i].payload, "call " + std::to_string(i + 1));
    }
    EXPECT_EQ(received[id].call_id, id + 1);
    EXPECT_TRUE(received[id].data == big);
    EXPECT_FALSE(received[id].data_shares_header_buffer);
  }
}

using testing_support::ReceiveQueueBytes;

TEST_F(TransportTest, ARecordReadWhileTheOneBeforeIsBeingDeliveredWaitsForIt) {
  // A record found waiting on the socket after a delivery is read at once,
  // and the read after it is armed before it is delivered.  Call 2's answer
  // is made to wait in the socket while call 1's delivery holds on; call 2's
  // delivery then holds on in turn while call 3's answer arrives, and call 3
  // must not reach the owner first.  The transport's handlers all run on
  // its worker's loop, whichever of the four workers that is.
  MakeTransport(nullptr, 4);
  // Shared with the handler, which the transport may still be running when
  // a failed assertion ends the test early: nothing it uses may go before
  // it, and no delivery may stay held once the test is over.
  struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<uint32_t> entered;
    std::set<uint32_t> released;
    std::vector<uint32_t> order;
    bool over = false;
  };
  auto deliveries = std::make_shared<Deliveries>();
  struct ReleaseAll {
    std::shared_ptr<Deliveries> deliveries;
    ~ReleaseAll() {
      std::lock_guard lock(deliveries->mutex);
      deliveries->over = true;
      deliveries->changed.notify_all();
    }
  } release_all{deliveries};
  Deliveries& d = *deliveries;
  transport_->SetReceiveHandler([deliveries](TE error, const std::string&, BufferView header,
                                             BufferView, BufferView, int64_t, int32_t,
                                             TraceEventList*) {
    if (error != TE::NO_ERROR || header.empty()) return;
    pbrpc::RPCHeader parsed;
    ASSERT_TRUE(parsed.ParseFromArray(header.get() + 6, static_cast<int>(header.size() - 6)));
    const uint32_t call = parsed.call_id();
    Deliveries& d = *deliveries;
    std::unique_lock lock(d.mutex);
    d.entered.insert(call);
    d.changed.notify_all();
    if (call != 3) d.changed.wait(lock, [&] { return d.over || d.released.contains(call); });
    d.order.push_back(call);
    d.changed.notify_all();
  });
  auto wait_entered = [&](uint32_t call) {
    std::unique_lock lock(d.mutex);
    return d.changed.wait_for(lock, std::chrono::seconds(30),
                              [&] { return d.entered.contains(call); });
  };
  auto release = [&](uint32_t call) {
    std::lock_guard lock(d.mutex);
    d.released.insert(call);
    d.changed.notify_all();
  };
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  // Every send here is written and completed on this thread: an
  // asynchronous send's completion would queue on the worker behind the
  // delivery that holds it.
  ASSERT_EQ(Send({1}, {EchoCall(1, "first")}, /*blocking=*/true).error, TE::NO_ERROR);
  ASSERT_TRUE(wait_entered(1));
  // Nothing reads while call 1's delivery holds on: call 2's answer waits
  // in our end of the connection.  That the server has written it is not
  // enough; on a loaded machine the kernel may queue it a little later, and
  // the answer would then come through a read of its own.
  ASSERT_EQ(ReceiveQueueBytes(server_->endpoint().port), 0);
  ASSERT_EQ(Send({2}, {EchoCall(2, "second")}, /*blocking=*/true).error, TE::NO_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return ReceiveQueueBytes(server_->endpoint().port) > 0; }));
  release(1);
  ASSERT_TRUE(wait_entered(2));
  ASSERT_EQ(Send({3}, {EchoCall(3, "third")}, /*blocking=*/true).error, TE::NO_ERROR);
  // The answer has arrived at our end of the connection.
  ASSERT_TRUE(WaitUntil([&] { return ReceiveQueueBytes(server_->endpoint().port) > 0; }));
  {
    // What must not happen gets a moment to happen.
    std::unique_lock lock(d.mutex);
    EXPECT_FALSE(d.changed.wait_for(lock, std::chrono::milliseconds(200),
                                    [&] { return d.entered.contains(3); }))
        << "call 3 was delivered during call 2's delivery";
  }
  release(2);
  std::unique_lock lock(d.mutex);
  ASSERT_TRUE(
      d.changed.wait_for(lock, std::chrono::seconds(30), [&] { return d.order.size() == 3; }));
  EXPECT_THAT(d.order, ElementsAre(1, 2, 3));
}

TEST_F(TransportTest, AReadingCallerDeliversWhatItReadOnceTheDeliveryBeforeItEnds) {
  // The I/O thread reads call 1's answer, arms the next read and delivers
  // the answer, which holds on.  A waiting caller takes the parked read
  // meanwhile and reads call 2's answer: the caller delivers it itself
  // once call 1's delivery has ended, rather than leave it to the I/O
  // thread (which would complete the caller's call there, and run its
  // callback on the I/O thread).  A close while the caller waits for its
  // turn ends the caller's read.
  enum class Then { kDeliveryEnds, kTransportCloses };
  for (const Then then : {Then::kDeliveryEnds, Then::kTransportCloses}) {
    SCOPED_TRACE(static_cast<int>(then));
    StartServer({});
    MakeTransport();
    // Shared with the handler, which may outlive a failed assertion.
    struct Deliveries {
      std::mutex mutex;
      std::condition_variable changed;
      std::map<uint32_t, std::thread::id> by;
      bool first_released = false;
    };
    auto deliveries = std::make_shared<Deliveries>();
    const auto release_first = [deliveries] {
      std::lock_guard lock(deliveries->mutex);
      deliveries->first_released = true;
      deliveries->changed.notify_all();
    };
    struct ReleaseAtEnd {
      std::function<void()> release;
      ~ReleaseAtEnd() { release(); }
    } release_at_end{release_first};
    transport_->SetReceiveHandler([deliveries](TE error, const std::string&, BufferView header,
                                               BufferView, BufferView, int64_t, int32_t,
                                               TraceEventList*) {
      if (error != TE::NO_ERROR || header.empty()) return;
      pbrpc::RPCHeader parsed;
      ASSERT_TRUE(parsed.ParseFromArray(header.get() + 6, static_cast<int>(header.size() - 6)));
      std::unique_lock lock(deliveries->mutex);
      deliveries->by[parsed.call_id()] = std::this_thread::get_id();
      deliveries->changed.notify_all();
      if (parsed.call_id() == 1) {
        deliveries->changed.wait(lock, [&] { return deliveries->first_released; });
      }
    });
    const auto delivered = [&](uint32_t call) {
      std::lock_guard lock(deliveries->mutex);
      return deliveries->by.contains(call);
    };
    ASSERT_EQ(Connect().error, TE::NO_ERROR);
    ASSERT_EQ(Send({1}, {EchoCall(1, "first")}, /*blocking=*/true).error, TE::NO_ERROR);
    ASSERT_TRUE(WaitUntil([&] { return delivered(1); }));

    // The sync point: the caller has cut call 2's answer and waits for call
    // 1's delivery to end.
    std::promise<void> waiting;
    std::atomic<bool> waiting_told{false};
    TransportAsioImplementation::turn_wait_hook_for_testing = [&] {
      if (!waiting_told.exchange(true)) waiting.set_value();
    };
    struct ClearHook {
      ~ClearHook() { TransportAsioImplementation::turn_wait_hook_for_testing = nullptr; }
    } clear_hook;
    const int64_t readers_before = TransportAsioImplementation::CallersReadingNow();
    std::atomic<std::thread::id> caller_id;
    std::atomic<bool> caller_done{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::thread caller([&] {
      caller_id = std::this_thread::get_id();
      // Short slices: without the caller's own delivery it would otherwise
      // only notice its answer at the end of a long one.
      while (!delivered(2) && std::chrono::steady_clock::now() < deadline) {
        if (!transport_->ReadForWaiter([&] { return delivered(2); }, 200)) {
          std::this_thread::yield();
        }
        if (then == Then::kTransportCloses && waiting_told.load()) break;
      }
      caller_done = true;
    });
    ASSERT_TRUE(WaitUntil(
        [&] { return TransportAsioImplementation::CallersReadingNow() == readers_before + 1; }));
    ASSERT_EQ(Send({2}, {EchoCall(2, "second")}, /*blocking=*/true).error, TE::NO_ERROR);
    // Bounded: without the caller waiting for its turn it never comes.
    EXPECT_EQ(waiting.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    if (then == Then::kTransportCloses) {
      // Close waits for the held delivery: it runs on a thread of its own.
      std::thread closer([&] { transport_->AsyncClose(nullptr); });
      EXPECT_TRUE(WaitUntil([&] { return caller_done.load(); }));
      EXPECT_FALSE(delivered(2));
      release_first();
      closer.join();
      caller.join();
    } else {
      release_first();
      caller.join();
      std::lock_guard lock(deliveries->mutex);
      ASSERT_TRUE(deliveries->by.contains(2));
      EXPECT_EQ(deliveries->by[2], caller_id.load());
      EXPECT_NE(deliveries->by[1], caller_id.load());
    }
    EXPECT_EQ(TransportAsioImplementation::CallersReadingNow(), readers_before);
    transport_.reset();
  }
}

TEST_F(TransportTest, AnAnswerArrivingBetweenTwoSlicesOfACallersWaitWaitsForThatCaller) {
  // A waiting caller reads in slices and comes back after each to look for
  // a cancel.  An answer that arrives between two slices stays on the
  // socket for the caller, which reads and delivers it itself; when the
  // caller does not come back, the owner's periodic check lets the I/O
  // thread read it.
  constexpr uint32_t kHeldProcId = 61;
  server_->Register(testcluster::EchoService::kInterfaceId, kHeldProcId,
                    testcluster::HeldEchoHandler());
  MakeTransport();
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  const auto held_call = [&](uint32_t id) {
    echotest::EchoRequest message;
    message.set_payload("held");
    ClientRequestData request(testcluster::EchoService::kInterfaceId, kHeldProcId, id, id,
                              nullptr, &message, {}, 0, false, 0);
    EXPECT_TRUE(request.SerializeToInternalBuffer());
    return std::make_shared<ClientRequest>(target_, id, 0, false, request.GetSendBuffers(), 10000,
                                           &ignored_, nullptr);
  };
  for (const bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "the caller comes back" : "the caller stays away");
    const uint32_t id = comes_back ? 1 : 2;
    log_.Clear();
    const size_t at_server = server_->request_count();
    ASSERT_EQ(Send({id}, {held_call(id)}, /*blocking=*/true).error, TE::NO_ERROR);
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == at_server + 1; }));
    const auto answered = [&] { return log_.size() > 0; };
    // A slice that ends with the call owed.
    EXPECT_TRUE(transport_->ReadForWaiter(answered, 50));
    ASSERT_FALSE(answered());
    server_->ReleaseHeldResponses();
    if (comes_back) {
      // The answer waits on the socket, unread, until the caller reads it.
      ASSERT_TRUE(WaitUntil([&] { return ReceiveQueueBytes(server_->endpoint().port) > 0; }));
      while (!answered()) ASSERT_TRUE(transport_->ReadForWaiter(answered, 5'000));
      const std::vector<Received> received = log_.WaitFor(1);
      EXPECT_EQ(received[0].call_id, id);
      EXPECT_EQ(received[0].thread, std::this_thread::get_id());
    } else {
      transport_->ReleaseReadKeptForSender();
      const std::vector<Received> received = log_.WaitFor(1);
      EXPECT_EQ(received[0].call_id, id);
      EXPECT_NE(received[0].thread, std::this_thread::get_id());
    }
  }
}

TEST_F(TransportTest, RecordsHandedOverOutOfTurnReachTheOwnerInTicketOrder) {
  // The ordering alone, with every record early but the one due: tickets
  // handed over in a shuffled order (a spread far wider than the first ring
  // of early records), then once more, reusing the grown ring.
  auto service = std::make_shared<AsioService>(nullptr, 1);
  auto state = std::make_shared<TransportAsioImplementation::State>(
      service.get(), TargetDescriptor("127.0.0.1", 1, "echo", false, false), 10);
  std::vector<uint32_t> seen;
  state->receive_handler = [&](TE, const std::string&, BufferView header, BufferView, BufferView,
                               int64_t, int32_t, TraceEventList*) {
    ASSERT_EQ(header.size(), 4);
    uint32_t number = 0;
    std::memcpy(&number, header.get(), sizeof(number));
    seen.push_back(number);
  };
  std::mt19937 random(7);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 100; ++i) tickets.push_back(state->TakeTicket());
    std::shuffle(tickets.begin(), tickets.end(), random);
    seen.clear();
    for (const uint64_t ticket : tickets) {
      ReceivedRecord record;
      record.header = GetBufferPool()->AllocateView(4);
      const auto number = static_cast<uint32_t>(ticket);
      std::memcpy(record.header.get(), &number, sizeof(number));
      state->BeginOperation();
      state->DeliverInOrder(ticket, record);
    }
    ASSERT_EQ(seen.size(), 100u);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
    EXPECT_EQ(state->outstanding.load(), 0);
  }
}

TEST_F(TransportTest, AConnectionErrorComesAfterTheRecordsReadBeforeIt) {
  // Deliveries posted to four threads, then the connection closes in the
  // middle of the record after them: the owner hears of the close last.
  ScopedTunable busy("transport_asio_high_throughput_ns", "0");
  constexpr uint32_t kDoomedInterface = testcluster::EchoService::kInterfaceId + 1;
  server_->Register(kDoomedInterface, testcluster::EchoService::kEchoProcId,
                    [](const testcluster::Request&) {
                      echotest::EchoResponse reply;
                      reply.set_payload("never whole");
                      return testcluster::Response::Of(reply);
                    });
  server_->AddCallFault(
      {.kind = testcluster::FaultKind::kCloseMidRecord, .interface_id = kDoomedInterface});
  MakeTransport(nullptr, 4);
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  TransportInterface::Requests requests;
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= 40; ++id) {
    ids.push_back(id);
    requests.push_back(EchoCall(id, "call " + std::to_string(id)));
  }
  ids.push_back(41);
  requests.push_back(EchoCall(41, "doomed", "", kDoomedInterface));
  ASSERT_EQ(Send(ids, requests).error, TE::NO_ERROR);
  const std::vector<Received> received = log_.WaitFor(41);
  ASSERT_EQ(received.size(), 41u);
  for (uint32_t i = 0; i < 40; ++i) {
    EXPECT_EQ(received[i].error, TE::NO_ERROR);
    EXPECT_EQ(received[i].call_id, i + 1);
  }
  EXPECT_EQ(received[40].error, TE::CONNECTION_CLOSED);
  EXPECT_EQ(received[40].text, "Connection failed");
}

TEST_F(TransportTest, RecordsSplitIntoSingleBytesAreReassembled) {
  MakeTransport();
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  server_->AddCallFault({.kind = testcluster::FaultKind::kSingleByteWrites});
  ASSERT_EQ(Send({3}, {EchoCall(3, "slowly", "xyz")}).error, TE::NO_ERROR);
  const Received received = log_.WaitFor(1)[0];
  EXPECT_EQ(received.error, TE::NO_ERROR);
  EXPECT_EQ(received.payload, "slowly");
  EXPECT_EQ(received.data, "xyz");
  // Whole again: nothing begun is left waiting.
  EXPECT_TRUE(WaitUntil([&] { return transport_->BegunRecordWaitingSinceNs() == 0; }));
}

// Records larger than a read chunk: trickled in one byte at a time,
// arriving back to back with the records behind them (those bytes land in
// the chain's next chunk), and cut off by a close in the middle.  Each
// record reaches the owner once, whole and in order; the close once, after
// them, with its text.
TEST_F(TransportTest, RecordsLargerThanAChunkArriveOnceHoweverTheyArrive) {
  constexpr uint32_t kHeldDataProcId = 61;
  server_->Register(testcluster::EchoService::kInterfaceId, kHeldDataProcId,
                    testcluster::HeldEchoHandler());
  MakeTransport();
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  {
    SCOPED_TRACE("in pieces");
    server_->AddCallFault({.kind = testcluster::FaultKind::kSingleByteWrites});
    const std::string data = testcluster::PatternData(70'000);
    ASSERT_EQ(Send({1}, {EchoCall(1, "pieces", data)}).error, TE::NO_ERROR);
    const Received received = log_.WaitFor(1)[0];
    EXPECT_EQ(received.error, TE::NO_ERROR);
    EXPECT_EQ(received.payload, "pieces");
    EXPECT_TRUE(received.data == data);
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
    TransportInterface::Requests requests;
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < sizes.size(); ++i) {
      datas.push_back(sizes[i] > 0 ? testcluster::PatternData(sizes[i] + i) : std::string());
      const auto id = static_cast<uint32_t>(10 + i);
      ids.push_back(id);
      echotest::EchoRequest message;
      message.set_payload("b2b" + std::to_string(i));
      std::vector<BufferView> views;
      if (!datas[i].empty()) {
        views.push_back(GetBufferPool()->AllocateView(static_cast<int64_t>(datas[i].size())));
        std::memcpy(views.back().get(), datas[i].data(), datas[i].size());
      }
      ClientRequestData request(testcluster::EchoService::kInterfaceId, kHeldDataProcId, id, id,
                                nullptr, &message, std::move(views), 0, false, 0);
      ASSERT_TRUE(request.SerializeToInternalBuffer());
      requests.push_back(std::make_shared<ClientRequest>(
          target_, id, 0, false, request.GetSendBuffers(), 10000, &ignored_, nullptr));
    }
    const size_t before = server_->request_count();
    ASSERT_EQ(Send(ids, requests).error, TE::NO_ERROR);
    ASSERT_TRUE(WaitUntil([&] { return server_->request_count() == before + sizes.size(); }));
    server_->ReleaseHeldResponses();
    const std::vector<Received> received = log_.WaitFor(1 + sizes.size());
    ASSERT_EQ(received.size(), 1 + sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      const Received& r = received[1 + i];
      EXPECT_EQ(r.error, TE::NO_ERROR);
      EXPECT_EQ(r.call_id, ids[i]);
      EXPECT_EQ(r.payload, "b2b" + std::to_string(i));
      EXPECT_TRUE(r.data == datas[i]) << i;
    }
  }
  {
    SCOPED_TRACE("closed mid-record");
    server_->AddCallFault({.kind = testcluster::FaultKind::kCloseMidRecord});
    const size_t before = log_.size();
    ASSERT_EQ(Send({99}, {EchoCall(99, "cut", testcluster::PatternData(200'000))}).error,
              TE::NO_ERROR);
    const Received received = log_.WaitFor(before + 1)[before];
    EXPECT_EQ(received.error, TE::CONNECTION_CLOSED);
    EXPECT_EQ(received.text, "Connection failed");
    // Reported once: the chain has stopped.
    ASSERT_TRUE(WaitUntil([&] { return transport_->outstanding_operations() == 0; }));
    EXPECT_EQ(log_.size(), before + 1);
  }
}

TEST_F(TransportTest, TunablesOutsideTheirSafeRangeStillMoveRecords) {
  // A chunk size below a marker's need (the registry may send anything) is
  // raised, and with no high-throughput threshold the drained records are
  // delivered through the I/O context.
  ScopedTunable chunk("transport_asio_chunk_read_size", "0");
  ScopedTunable busy("transport_asio_high_throughput_ns", "0");
  MakeTransport();
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  TransportInterface::Requests requests;
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= 30; ++id) {
    ids.push_back(id);
    requests.push_back(EchoCall(id, std::string(300, 'p'), std::string(id * 50, 'd')));
  }
  ASSERT_EQ(Send(ids, requests).error, TE::NO_ERROR);
  const std::vector<Received> received = log_.WaitFor(30);
  std::set<uint32_t> seen;
  for (const Received& r : received) {
    EXPECT_EQ(r.error, TE::NO_ERROR);
    EXPECT_EQ(r.data.size(), r.call_id * 50u);
    seen.insert(r.call_id);
  }
  EXPECT_EQ(seen.size(), 30u);
}

TEST_F(TransportTest, ServerFaultsEndTheConnectionWithAnError) {
  struct Case {
    const char* what;
    testcluster::FaultKind fault;
    TE error;
    std::string text;
  };
  const Case cases[] = {
      {"closed mid-record", testcluster::FaultKind::kCloseMidRecord, TE::CONNECTION_CLOSED,
       "Connection failed"},
      {"huge lengths", testcluster::FaultKind::kHugeLengths, TE::CONNECTION_FAILED,
       "exceeds the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveLog log;
    MakeTransport();
    transport_->SetReceiveHandler(log.Handler());
    ASSERT_EQ(Connect().error, TE::NO_ERROR);
    server_->AddCallFault({.kind = c.fault});
    ASSERT_EQ(Send({1}, {EchoCall(1, "doomed")}).error, TE::NO_ERROR);
    const Received received = log.WaitFor(1)[0];
    EXPECT_EQ(received.error, c.error);
    EXPECT_THAT(received.text, HasSubstr(c.text));
    // Reported once: the chain has stopped.
    ASSERT_TRUE(WaitUntil([&] { return transport_->outstanding_operations() == 0; }));
    EXPECT_EQ(log.size(), 1u);
    transport_.reset();
  }
}

TEST_F(TransportTest, ThePeerClosingIsReportedOnce) {
  MakeTransport();
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  // The server may take the connection in after the client has it.
  ASSERT_TRUE(WaitUntil([&] { return server_->connections().size() == 1; }));
  server_->CloseConnections();
  const Received received = log_.WaitFor(1)[0];
  EXPECT_EQ(received.error, TE::CONNECTION_CLOSED);
  EXPECT_EQ(received.text, "Connection failed");
  ASSERT_TRUE(WaitUntil([&] { return transport_->outstanding_operations() == 0; }));
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(TransportTest, EachTlsModeCarriesTheCalls) {
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  struct Case {
    const char* what;
    testcluster::SecurityMode mode;
    bool negotiate;
    bool traffic_encryption;
    bool data_encryption;
  };
  const Case cases[] = {
      {"authenticate", testcluster::SecurityMode::kAuthenticate, false, false, false},
      {"negotiate, plaintext", testcluster::SecurityMode::kNegotiate, true, false, false},
      {"negotiate, encrypted", testcluster::SecurityMode::kNegotiate, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer({.tls = testcluster::TlsServerConfig{
                     .mode = c.mode,
                     .certificate_pem = material.server_certificate_pem,
                     .private_key_pem = material.server_key_pem,
                     .ca_pem = material.ca_certificate_pem}});
    ReceiveLog log;
    MakeTransport(tls_testing::MakeSslOptions({.ca = material.ca_certificate_pem,
                                               .cert = material.client_certificate_pem,
                                               .key = material.client_key_pem,
                                               .negotiate = c.negotiate}),
                  2, c.traffic_encryption);
    transport_->SetReceiveHandler(log.Handler());
    ASSERT_EQ(Connect().error, TE::NO_ERROR);
    EXPECT_EQ(transport_->GetChannelSecurityInformation().value().data_encryption,
              c.data_encryption);
    const std::string data = testcluster::PatternData(200000);
    ASSERT_EQ(Send({5}, {EchoCall(5, "secure", data)}, true).error, TE::NO_ERROR);
    // A TLS connection reads on its I/O thread only: no caller takes over.
    EXPECT_FALSE(transport_->LendsReaderRole());
    EXPECT_FALSE(transport_->ReadForWaiter([] { return false; }, 1000));
    const Received received = log.WaitFor(1)[0];
    EXPECT_EQ(received.payload, "secure");
    EXPECT_TRUE(received.data == data);
    EXPECT_EQ(server_->connections().at(0).data_encrypted, c.data_encryption);
    transport_.reset();
  }
}

TEST_F(TransportTest, SynchronousTlsSendRacesTheReadingChain) {
  // The server echoes the first call's megabyte while this thread still
  // writes the second's: the channel's reading chain and the caller's
  // synchronous write run at the same time on the one TLS connection.
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  StartServer(
      {.tls = testcluster::TlsServerConfig{.mode = testcluster::SecurityMode::kNegotiate,
                                           .certificate_pem = material.server_certificate_pem,
                                           .private_key_pem = material.server_key_pem,
                                           .ca_pem = material.ca_certificate_pem}});
  MakeTransport(tls_testing::MakeSslOptions({.ca = material.ca_certificate_pem,
                                             .cert = material.client_certificate_pem,
                                             .key = material.client_key_pem,
                                             .negotiate = true}),
                2, true);
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  ASSERT_TRUE(transport_->GetChannelSecurityInformation().value().data_encryption);
  const std::string first = testcluster::PatternData(1 << 20);
  const std::string second = testcluster::PatternData((1 << 20) + 3);
  ASSERT_EQ(Send({1}, {EchoCall(1, "first", first)}).error, TE::NO_ERROR);
  ASSERT_EQ(Send({2}, {EchoCall(2, "second", second)}, true).error, TE::NO_ERROR);
  const std::vector<Received> received = log_.WaitFor(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].call_id, 1u);
  EXPECT_TRUE(received[0].data == first);
  EXPECT_EQ(received[1].call_id, 2u);
  EXPECT_TRUE(received[1].data == second);
}

TEST_F(TransportTest, TlsFailuresAreReportedAsTlsErrors) {
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  StartServer({.tls = testcluster::TlsServerConfig{
                   .certificate_pem = material.server_certificate_pem,
                   .private_key_pem = material.server_key_pem,
                   .ca_pem = material.ca_certificate_pem}});
  // An unreadable certificate file: the connect fails, the process goes on.
  MakeTransport(tls_testing::MakeSslOptions(
      {.ca_file = tls_testing::WriteScratchFile("ca.pem", material.ca_certificate_pem),
       .cert_file = "/nonexistent/client.pem",
       .key_file = "/nonexistent/client-key.pem",
       .negotiate = true}));
  const ConnectResult result = Connect();
  EXPECT_EQ(result.error, TE::TLS_ERROR);
  EXPECT_FALSE(result.text.empty());
}

// A peer that takes the TCP connection and never answers the handshake:
// the connect's time-out covers the handshake, the I/O thread (the only
// one) keeps serving meanwhile, and the close that follows (as the owner's
// reset does) ends the attempt with nothing left outstanding.
TEST_F(TransportTest, ATlsPeerThatNeverAnswersTheHandshakeTimesOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<void> release;
  std::thread silent([&] {
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    acceptor.accept(socket, error);
    release.get_future().wait();
  });
  service_ = std::make_shared<AsioService>(
      tls_testing::MakeSslOptions({.ca = testcluster::SharedTlsMaterial().ca_certificate_pem}), 1);
  target_ = TargetDescriptor("127.0.0.1", acceptor.local_endpoint().port(), "silent", false, false);
  transport_ = std::make_unique<TransportAsioImplementation>(service_, target_, 1);
  transport_->SetReceiveHandler(log_.Handler());
  std::mutex mutex;
  std::vector<ConnectResult> reports;
  std::condition_variable reported;
  const auto start = std::chrono::steady_clock::now();
  transport_->AsyncConnect(
      [&](TE error, const std::string& text) {
        std::lock_guard lock(mutex);
        reports.push_back({error, text});
        reported.notify_all();
      },
      nullptr, 0);
  // While the handshake waits for the peer, the one I/O thread runs other work.
  std::promise<void> ran;
  transport_->PostAsioWork([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(30), [&] { return !reports.empty(); }));
    EXPECT_EQ(reports[0].error, TE::CONNECT_TIMED_OUT);
    EXPECT_EQ(reports[0].text, "Connecting timed out");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  transport_->AsyncClose(nullptr);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(30), [&] { return reports.size() == 2; }));
    EXPECT_EQ(reports[1].error, TE::CONNECTION_CLOSED);
  }
  EXPECT_TRUE(WaitUntil([&] { return transport_->outstanding_operations() == 0; }));
  release.set_value();
  silent.join();
}

// A synchronous send that comes to run on an I/O thread (the next pass of
// a send that was queued does) is written asynchronously there: the thread
// never waits for a peer that stopped reading.  The peer here handshakes
// (integrity only, so the data then goes on the bare socket) and reads
// nothing; the close ends the write with an error.
TEST_F(TransportTest, ASynchronousTlsSendOnAnIoThreadDoesNotWaitForThePeer) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tls_testing::TestSslContext server_context =
      tls_testing::MakeTestServerContext(TLS1_2_VERSION, "NULL-SHA256:@SECLEVEL=0");
  std::promise<void> release;
  std::thread peer([&] {
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    acceptor.accept(socket, error);
    SSL* ssl = SSL_new(server_context.get());
    SSL_set_fd(ssl, socket.native_handle());
    EXPECT_EQ(SSL_accept(ssl), 1);
    release.get_future().wait();
    SSL_free(ssl);
  });
  service_ = std::make_shared<AsioService>(
      tls_testing::MakeSslOptions({.ca = tls_testing::GetTestPki().ca.cert_pem, .negotiate = true}), 1);
  target_ = TargetDescriptor("127.0.0.1", acceptor.local_endpoint().port(), "deaf", false, false);
  transport_ = std::make_unique<TransportAsioImplementation>(service_, target_, 10);
  transport_->SetReceiveHandler(log_.Handler());
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  // Far more than the sockets' buffers hold.
  const std::string data = testcluster::PatternData(32 << 20);
  std::promise<void> returned;
  std::promise<TE> completed;
  TransportAsioImplementation* const transport = transport_.get();
  transport->PostAsioWork([&] {
    transport->SyncSendRequest(
        {1}, {EchoCall(1, "never read", data)},
        [&](const std::vector<uint32_t>&, TE error, const std::string&, int64_t) {
          completed.set_value(error);
        });
    returned.set_value();
  });
  EXPECT_EQ(returned.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::future<TE> outcome = completed.get_future();
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  transport->AsyncClose(nullptr);
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(outcome.get(), TE::NO_ERROR);
  EXPECT_TRUE(WaitUntil([&] { return transport->outstanding_operations() == 0; }));
  release.set_value();
  peer.join();
}

TEST_F(TransportTest, ANameWithSeveralAddressesConnects) {
  // "localhost" may list ::1 before 127.0.0.1, where the server listens: a
  // refused first address moves on to the next on a fresh channel.
  MakeTransport(nullptr, 2, false, 10, "localhost");
  const int64_t connects =
      SampleCount(MetricByName<HistogramMetric>("/rpc_client/tcp_connect_latency"));
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  EXPECT_EQ(transport_->GetEndpointAddress().value(), "127.0.0.1");
  EXPECT_GE(SampleCount(MetricByName<HistogramMetric>("/rpc_client/tcp_connect_latency")),
            connects + 1);
  ASSERT_EQ(Send({1}, {EchoCall(1, "hello")}).error, TE::NO_ERROR);
  EXPECT_EQ(log_.WaitFor(1)[0].payload, "hello");
}

TEST_F(TransportTest, ARefusedConnectFails) {
  uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor closed_again(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = closed_again.local_endpoint().port();
  }
  service_ = std::make_shared<AsioService>(nullptr, 1);
  target_ = TargetDescriptor("127.0.0.1", port, "gone", false, false);
  transport_ = std::make_unique<TransportAsioImplementation>(service_, target_, 10);
  const ConnectResult result = Connect();
  EXPECT_EQ(result.error, TE::CONNECTION_FAILED);
  EXPECT_THAT(result.text, HasSubstr("refused"));
}

TEST_F(TransportTest, AZeroTimeoutReportsTheTimeoutAndTheAttempt) {
  MakeTransport(nullptr, 2, false, 0);
  const int64_t timeouts = Counter("/rpc_client/timed_out_connecting");
  std::mutex mutex;
  std::vector<TE> reports;
  transport_->AsyncConnect(
      [&](TE error, const std::string&) {
        std::lock_guard lock(mutex);
        reports.push_back(error);
      },
      nullptr, 0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return reports.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_THAT(reports, ::testing::Contains(TE::CONNECT_TIMED_OUT));
  EXPECT_EQ(Counter("/rpc_client/timed_out_connecting"), timeouts + 1);
}

TEST_F(TransportTest, ResetRaisesTheGenerationAndCloseIsFinal) {
  MakeTransport();
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  int64_t generation = 0;
  bool reset_done = false;
  transport_->AsyncReset(&generation, [&] { reset_done = true; });
  EXPECT_TRUE(reset_done);
  EXPECT_EQ(generation, 1);
  EXPECT_EQ(transport_->GetEndpointPort().error(), "No endpoint");
  // The old connection's read ends with the old generation.
  const Received dropped = log_.WaitFor(1)[0];
  EXPECT_EQ(dropped.error, TE::CONNECTION_CLOSED);
  EXPECT_EQ(dropped.generation, 0);
  // The fresh channel is not connected: a send fails under the new
  // generation.
  const SendResult failed = Send({1}, {EchoCall(1, "x")});
  EXPECT_NE(failed.error, TE::NO_ERROR);
  EXPECT_EQ(failed.generation, 1);
  // It connects again.
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  ASSERT_EQ(Send({2}, {EchoCall(2, "again")}).error, TE::NO_ERROR);
  EXPECT_EQ(log_.WaitFor(2)[1].generation, 1);

  bool closed = false;
  transport_->AsyncClose([&] { closed = true; });
  EXPECT_TRUE(closed);
  EXPECT_EQ(transport_->outstanding_operations(), 0);
  EXPECT_EQ(Connect().text, "Connection closed");
  const SendResult after = Send({3}, {EchoCall(3, "late")});
  EXPECT_EQ(after.error, TE::CONNECTION_CLOSED);
  EXPECT_EQ(after.text, "Connection closed");
  EXPECT_EQ(after.generation, 0);
  EXPECT_EQ(transport_->GetLocalPort().error(), "No socket");
  EXPECT_EQ(transport_->outstanding_operations(), 0);
}

// A close or reset that comes while a connect attempt is between its
// resolve and the connect's start ends that attempt.  The owner's resolved
// callback runs just there, and here it is what closes or resets, so the
// interleaving is fixed: the attempt must not connect the channel the
// close or reset let go of (a connected channel that nobody holds stays in
// its loop's reactor, and the service's workers never leave; a closed TLS
// channel refuses a connect fatally).  The attempt reports "Connection
// closed" once, nothing stays outstanding, no connection is made, the
// transport and its service go away, and after a reset the transport
// connects again.
TEST_F(TransportTest, ACloseOrResetBeforeTheConnectStartsEndsTheAttempt) {
  for (const CloseOrReset& c : kClosesAndResets) {
    SCOPED_TRACE(c.name);
    StartServerAndTransport(c.tls);
    log_.Clear();
    // Shared with the callbacks, which may come after a failed wait.
    struct Outcome {
      std::mutex mutex;
      std::vector<ConnectResult> reports;
      std::promise<void> first;
    };
    auto outcome = std::make_shared<Outcome>();
    TransportAsioImplementation* const transport = transport_.get();
    transport->AsyncConnect(
        [outcome](TE error, const std::string& text) {
          std::lock_guard lock(outcome->mutex);
          outcome->reports.push_back({error, text});
          if (outcome->reports.size() == 1) outcome->first.set_value();
        },
        [transport, end = c.end] {
          if (end == Ending::kClose) {
            transport->AsyncClose(nullptr);
          } else {
            int64_t generation = 0;
            transport->AsyncReset(&generation, nullptr);
          }
        },
        0);
    ASSERT_EQ(outcome->first.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    ASSERT_TRUE(WaitUntil([&] { return transport->outstanding_operations() == 0; }));
    {
      std::lock_guard lock(outcome->mutex);
      ASSERT_EQ(outcome->reports.size(), 1u);
      EXPECT_EQ(outcome->reports[0].error, TE::CONNECTION_CLOSED);
      EXPECT_EQ(outcome->reports[0].text, "Connection closed");
    }
    // No socket of ours is connected to the server.
    EXPECT_EQ(testing_support::SocketOfConnection(0, server_->endpoint().port), -1);
    if (c.end == Ending::kReset) {
      ASSERT_EQ(Connect().error, TE::NO_ERROR);
      ASSERT_EQ(Send({1}, {EchoCall(1, "again")}).error, TE::NO_ERROR);
      EXPECT_EQ(log_.WaitFor(1)[0].payload, "again");
    }
    // The transport and its service go, on a thread of their own so that
    // a worker that never leaves fails the test instead of hanging it.
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> went = gone->get_future();
    std::thread([transport = std::move(transport_), service = std::move(service_), gone]() mutable {
      transport.reset();
      service.reset();
      gone->set_value();
    }).detach();
    ASSERT_EQ(went.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the I/O service's workers did not leave";
  }
}

// The empty record after a connect is written on the calling thread (an
// I/O thread: the owner writes it from its connect callback).  A close or
// reset between taking the channel and writing (put there by the hook)
// must not free the plain channel's descriptor under the writer: a socket
// opened right after the close would take its number, and the record would
// land in it.  The write fails with one clear error instead, nothing
// arrives on the new socket, and nothing stays outstanding.  A TLS channel
// hands its number back at once, but never writes on it after a close.
TEST_F(TransportTest, AnEmptyRecordRacingACloseOrResetReachesNoOtherDescriptor) {
  for (const CloseOrReset& c : kClosesAndResets) {
    SCOPED_TRACE(c.name);
    StartServerAndTransport(c.tls);
    log_.Clear();
    ASSERT_EQ(Connect().error, TE::NO_ERROR);
    const std::string socket_number = transport_->GetSocketId().value();
    struct stat socket_before {};
    ASSERT_EQ(::fstat(std::stoi(socket_number), &socket_before), 0);
    TransportAsioImplementation* const transport = transport_.get();
    int pair[2] = {-1, -1};
    TransportAsioImplementation::send_window_hook_for_testing = [&] {
      if (c.end == Ending::kClose) {
        transport->AsyncClose(nullptr);
      } else {
        int64_t generation = 0;
        transport->AsyncReset(&generation, nullptr);
      }
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    };
    std::promise<std::expected<void, std::string>> written;
    transport->PostAsioWork([&] { written.set_value(transport->SendEmptyRPC()); });
    auto future = written.get_future();
    const bool wrote = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    TransportAsioImplementation::send_window_hook_for_testing = nullptr;
    ASSERT_TRUE(wrote);
    const std::expected<void, std::string> outcome = future.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Connection closed");
    ASSERT_GE(pair[0], 0);
    if (!c.tls) {
      EXPECT_NE(std::to_string(pair[0]), socket_number);
      EXPECT_NE(std::to_string(pair[1]), socket_number);
    }
    for (const int end : pair) {
      char byte = 0;
      EXPECT_EQ(::read(end, &byte, 1), -1) << "the record reached descriptor " << end;
      EXPECT_EQ(errno, EAGAIN);
    }
    for (const int end : pair) ::close(end);
    // Its last user closed the channel's socket; the server got no record.
    ASSERT_TRUE(WaitUntil([&] { return transport->outstanding_operations() == 0; }));
    struct stat socket_after {};
    const bool socket_stays = ::fstat(std::stoi(socket_number), &socket_after) == 0 &&
                              socket_after.st_dev == socket_before.st_dev &&
                              socket_after.st_ino == socket_before.st_ino;
    EXPECT_FALSE(socket_stays) << "the channel's socket was never closed";
    EXPECT_EQ(server_->empty_records_received(), 0);
    if (c.end == Ending::kReset) {
      ASSERT_EQ(Connect().error, TE::NO_ERROR);
      EXPECT_TRUE(transport->SendEmptyRPC().has_value());
      ASSERT_TRUE(WaitUntil([&] { return server_->empty_records_received() == 1; }));
    }
    transport_.reset();
  }
}

// The connect's empty record is a send like any other: a caller that sends
// on its own thread while the record's writer holds the connection (the
// hook puts the caller exactly there, between taking the channel and
// writing) hands its batch over and returns; the record goes out first and
// the batch right after it, whole.  Over plain TCP and TLS.
TEST_F(TransportTest, ACallerSendingDuringTheEmptyRecordIsWrittenAfterIt) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    StartServerAndTransport(tls);
    // How many empty records the server had read when the request came.
    std::atomic<int64_t> records_before_request{-1};
    server_->Register(testcluster::EchoService::kInterfaceId,
                      testcluster::EchoService::kEchoProcId,
                      [&](const testcluster::Request& request) {
                        records_before_request = static_cast<int64_t>(server_->empty_records_received());
                        echotest::EchoRequest echo;
                        echo.ParseFromArray(request.message.data(),
                                            static_cast<int>(request.message.size()));
                        echotest::EchoResponse reply;
                        reply.set_payload(echo.payload());
                        return testcluster::Response::Of(reply, std::string(request.data));
                      });
    log_.Clear();
    ASSERT_EQ(Connect().error, TE::NO_ERROR);
    TransportAsioImplementation* const transport = transport_.get();
    const std::string data = testcluster::PatternData(64 * 1024);
    std::atomic<bool> caller_came{false};
    std::promise<SendResult> caller_sent;
    TransportAsioImplementation::send_window_hook_for_testing = [&] {
      if (caller_came.exchange(true)) return;
      std::thread caller([&] {
        transport->SyncSendRequest(
            {1}, {EchoCall(1, "after the record", data)},
            [&](const std::vector<uint32_t>& ids, TE error, const std::string& text,
                int64_t generation) {
              caller_sent.set_value({ids, error, text, generation, std::this_thread::get_id()});
            });
      });
      // The caller is done with its call before the record is written.
      caller.join();
    };
    std::promise<std::expected<void, std::string>> written;
    transport->PostAsioWork([&] { written.set_value(transport->SendEmptyRPC()); });
    auto record = written.get_future();
    ASSERT_EQ(record.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(record.get().has_value());
    auto sent = caller_sent.get_future();
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    TransportAsioImplementation::send_window_hook_for_testing = nullptr;
    EXPECT_EQ(sent.get().error, TE::NO_ERROR);
    const Received received = log_.WaitFor(1)[0];
    EXPECT_EQ(received.payload, "after the record");
    EXPECT_TRUE(received.data == data);
    EXPECT_EQ(records_before_request.load(), 1);
    EXPECT_EQ(server_->empty_records_received(), 1u);
    transport_.reset();
  }
}

TEST_F(TransportTest, SynchronousSendsRunOnTheCallerDummyOnesDoNot) {
  MakeTransport();
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  const SendResult sync = Send({1}, {EchoCall(1, "here")}, true);
  EXPECT_EQ(sync.error, TE::NO_ERROR);
  EXPECT_EQ(sync.thread, std::this_thread::get_id());

  MakeTransport<TransportDummyImplementation>();
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  // The callback waits for the test to pass the gate, which it can only do
  // once SyncSendRequest has returned.
  std::latch returned(1);
  std::promise<std::thread::id> called;
  transport_->SyncSendRequest({2}, {EchoCall(2, "there")},
                              [&](const std::vector<uint32_t>&, TE error, const std::string&,
                                  int64_t) {
                                returned.wait();
                                EXPECT_EQ(error, TE::NO_ERROR);
                                called.set_value(std::this_thread::get_id());
                              });
  returned.count_down();
  auto future = called.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST_F(TransportTest, DestroyingWithAReadPendingFinishesAndCallsNoOneAfterwards) {
  MakeTransport();
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  const auto start = std::chrono::steady_clock::now();
  transport_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // The owner was going away: the aborted read did not call it.
  EXPECT_EQ(log_.size(), 0u);
}

TEST_F(TransportTest, ClosingOnItsOwnIoThreadDoesNotWait) {
  MakeTransport(nullptr, 1);
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  // On the only worker, a pending read cannot finish while Close waits.
  std::promise<std::chrono::steady_clock::duration> took;
  asio::post(service_->io_context(), [&] {
    const auto start = std::chrono::steady_clock::now();
    transport_->AsyncClose(nullptr);
    took.set_value(std::chrono::steady_clock::now() - start);
  });
  auto future = took.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(future.get(), std::chrono::seconds(1));
  // Once the worker is free the read reports its abort and finishes.
  ASSERT_TRUE(WaitUntil([&] { return transport_->outstanding_operations() == 0; }));
  EXPECT_EQ(log_.WaitFor(1)[0].error, TE::CONNECTION_CLOSED);
}

TEST_F(TransportTest, ARecordBeyondTheReserveGrowsIntoABufferOfItsFinalSize) {
  // With a small reserve ahead of a peer's bytes, a 1 MiB record's buffer
  // grows as its bytes arrive and ends at the record's size; with the
  // default reserve it is one buffer from the start.  Either way the data
  // view covers its whole buffer.
  for (const char* reserve : {"65536", "8519680"}) {
    SCOPED_TRACE(std::string("reserve ") + reserve);
    ScopedTunable reserve_size("transport_asio_record_reserve_size", reserve);
    transport_.reset();
    log_.Clear();
    MakeTransport();
    ASSERT_EQ(Connect().error, TE::NO_ERROR);
    const std::string big = testcluster::PatternData((1 << 20) + 7);
    ASSERT_EQ(Send({1, 2}, {EchoCall(1, "big", big), EchoCall(2, "after")}).error, TE::NO_ERROR);
    const std::vector<Received> received = log_.WaitFor(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].payload, "big");
    EXPECT_TRUE(received[0].data == big);
    EXPECT_TRUE(received[0].data_fills_its_buffer);
    EXPECT_EQ(received[1].payload, "after");
  }
}

// The death-test child of the test below: a marker announcing 1 GiB, the
// connection then closed, with the address space limited to what the
// process maps plus 512 MiB.  Exits 0 when the connection failed with the
// peer's close and the process lived on.
using TransportAddressSpaceDeathTest = TransportTest;

TEST_F(TransportAddressSpaceDeathTest, AGibibyteMarkerReservesOnlyWhatArrives) {
  EXPECT_EXIT(
      {
        MakeTransport();
        if (Connect().error != TE::NO_ERROR) _exit(2);
        server_->AddCallFault({.kind = testcluster::FaultKind::kGiantRecord});
        if (!testing_support::LimitAddressSpaceToCurrentPlus(512ULL << 20)) _exit(3);
        if (Send({1}, {EchoCall(1, "giant")}).error != TE::NO_ERROR) _exit(4);
        const Received received = log_.WaitFor(1)[0];
        _exit(received.error == TE::CONNECTION_CLOSED && received.text == "Connection failed"
                  ? 0
                  : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TransportAddressSpaceDeathTest, MemoryThatCannotBeHadFailsTheConnectionNotTheProcess) {
  // The reserve raised to the whole gibibyte: its allocation fails under
  // the limit, which ends that connection with an error.  (A sanitizer's
  // allocator, AddressSanitizer's or ThreadSanitizer's, returns null only
  // when told to; the child reads its options anew.)
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_options;
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    std::optional<std::string> saved;
    if (value != nullptr) saved = value;
    setenv(name, (saved.value_or("") + ":allocator_may_return_null=1").c_str(), 1);
    saved_options.emplace_back(name, std::move(saved));
  }
  EXPECT_EXIT(
      {
        ScopedTunable reserve("transport_asio_record_reserve_size", "1073741824");
        MakeTransport();
        if (Connect().error != TE::NO_ERROR) _exit(2);
        server_->AddCallFault({.kind = testcluster::FaultKind::kGiantRecord});
        if (!testing_support::LimitAddressSpaceToCurrentPlus(512ULL << 20)) _exit(3);
        if (Send({1}, {EchoCall(1, "giant")}).error != TE::NO_ERROR) _exit(4);
        const Received received = log_.WaitFor(1)[0];
        _exit(received.error == TE::CONNECTION_FAILED &&
                      received.text.starts_with("No memory for a record of 1073741824 bytes")
                  ? 0
                  : 5);
      },
      ::testing::ExitedWithCode(0), "");
  for (const auto& [name, value] : saved_options) {
    if (value.has_value()) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
}

TEST_F(TransportTest, ARecordThatStopsArrivingHoldsNoIoThread) {
  // One I/O thread for two connections.  The first server sends a marker
  // and ten bytes of its answer, then nothing; the other connection's
  // answer still arrives, and the stalled transport tells since when its
  // record has not moved.
  testcluster::RpcServer healthy;
  testcluster::EchoService healthy_echo(&healthy);
  MakeTransport(nullptr, 1);
  ASSERT_EQ(Connect().error, TE::NO_ERROR);
  EXPECT_EQ(transport_->BegunRecordWaitingSinceNs(), 0);
  server_->AddCallFault({.kind = testcluster::FaultKind::kStallMidRecord});
  const int64_t before_ns = GetClock()->SteadyCoarseNowNs();
  const int64_t rx = Counter("/rpc_client/bytes_rx");
  ASSERT_EQ(Send({1}, {EchoCall(1, "stalled")}).error, TE::NO_ERROR);
  // Counted once the marker has been read.
  ASSERT_TRUE(WaitUntil([&] { return Counter("/rpc_client/bytes_rx") > rx; }));

  TransportAsioImplementation other(
      service_,
      TargetDescriptor(healthy.endpoint().address, healthy.endpoint().port, "echo", false, false),
      10);
  ReceiveLog other_log;
  other.SetReceiveHandler(other_log.Handler());
  ASSERT_EQ(Connect(&other).error, TE::NO_ERROR);
  ASSERT_EQ(Send({2}, {EchoCall(2, "healthy")}, false, &other).error, TE::NO_ERROR);
  const std::vector<Received> answered = other_log.WaitFor(1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].payload, "healthy");
  EXPECT_EQ(log_.size(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return transport_->BegunRecordWaitingSinceNs() != 0; }));
  EXPECT_GE(transport_->BegunRecordWaitingSinceNs(), before_ns);
  // A reset drops the stalled record with its connection.
  int64_t generation = 0;
  transport_->AsyncReset(&generation, nullptr);
  EXPECT_EQ(transport_->BegunRecordWaitingSinceNs(), 0);
}

TEST_F(TransportTest, AChannelClosedAsTheNextReadStartsGetsNoRead) {
  // The chain takes its channel, and a reset on another thread closes that
  // channel just before the read starts (put there by the hook).  No read
  // may start on the closed socket: the chain ends as an aborted read
  // would, once, and nothing stays outstanding.
  MakeTransport();
  auto state = std::make_shared<TransportAsioImplementation::State>(service_.get(), target_, 10);
  ReceiveLog log;
  state->receive_handler = log.Handler();
  std::shared_ptr<AbstractSocketChannel> channel = state->MakeChannel();
  std::promise<std::error_code> connected;
  channel->async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address(server_->endpoint().address),
                              server_->endpoint().port),
      [&](const std::error_code& error) { connected.set_value(error); });
  ASSERT_FALSE(connected.get_future().get());
  {
    MutexLock lock(&state->mutex);
    state->SetChannel(channel);
  }
  bool reset = false;
  state->before_read_starts = [&] {
    if (std::exchange(reset, true)) return;
    std::shared_ptr<AbstractSocketChannel> fresh = state->MakeChannel();
    MutexLock lock(&state->mutex);
    state->SetChannel(std::move(fresh));
  };
  StartReading(state, false, 0);
  const Received received = log.WaitFor(1)[0];
  EXPECT_EQ(received.error, TE::CONNECTION_CLOSED);
  EXPECT_EQ(received.text, "Connection aborted");
  ASSERT_TRUE(WaitUntil([&] { return state->outstanding.load() == 0; }));
  EXPECT_EQ(log.size(), 1u);
  MutexLock lock(&state->mutex);
  state->SetChannel(nullptr);
}

// Whoever reads a large answer (the I/O thread, or a caller that waits and
// reads for itself) sleeps, once its first part is in, under the socket's
// low-water mark at the rest or at a part of it of
// AbstractSocketChannel::kLargestReceiveLowWater: a smaller piece of the
// rest arriving alone stays unread in the socket.  The rest coming in, the
// server closing and our reset each end that wait at once, and the answer
// or the error is delivered once.  Afterwards the mark is one byte again: a
// keep-alive and the small answers behind the large one wake their reader.
TEST_F(TransportTest, ALargeRestWakesItsReaderOncePerLargePart) {
  enum class End { kRestArrives, kServerCloses, kReset };
  struct Case {
    const char* name;
    bool caller_reads;
    End end;
  };
  const Case cases[] = {
      {"the I/O thread, the rest arriving", false, End::kRestArrives},
      {"a waiting caller, the rest arriving", true, End::kRestArrives},
      {"the I/O thread, the server closing", false, End::kServerCloses},
      {"a waiting caller, the server closing", true, End::kServerCloses},
      {"the I/O thread, our reset", false, End::kReset},
      {"a waiting caller, our reset", true, End::kReset},
  };
  // An answer within one part (AbstractSocketChannel::kLargestReceiveLowWater),
  // so that the mark is at all of its rest, whenever the reader sets it: a
  // caller that takes the piece below at one of its looks then sets a lower
  // one.  The piece leaves more than a segment of the window open, or the
  // kernel wakes the reader early.
  constexpr int64_t kFirst = 40'000;
  constexpr int64_t kPiece = 100'000;
  const std::string data = testcluster::PatternData(240'000);
  const std::string warm = testcluster::PatternData(1 << 20);
  // The answer's header and message come on top of its data.
  const int64_t rest_of_data = static_cast<int64_t>(data.size()) - kFirst;
  server_->SetKeepAlivePeriod(std::chrono::milliseconds(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_.reset();
    log_.Clear();
    MakeTransport();
    ASSERT_EQ(Connect().error, TE::NO_ERROR);
    const int fd = testing_support::SocketOfConnection(transport_->GetLocalPort().value(),
                                                      server_->endpoint().port);
    ASSERT_GE(fd, 0);
    // A large answer first, so that the receive buffer has grown: a small
    // one wakes a reader under a mark early (its window is below a segment)
    // and it takes what is there.
    ASSERT_EQ(Send({100}, {EchoCall(100, "warm", warm)}).error, TE::NO_ERROR);
    ASSERT_TRUE(log_.WaitFor(1)[0].data == warm);
    log_.Clear();
    EXPECT_EQ(testing_support::LowWaterMarkOf(fd), 1);
    server_->AddCallFault({.kind = testcluster::FaultKind::kStallMidRecord, .count = kFirst});
    ASSERT_EQ(Send({1}, {EchoCall(1, "whole", data)}).error, TE::NO_ERROR);
    const auto answered = [&] { return log_.size() > 0; };
    std::thread caller;
    std::atomic<std::thread::id> caller_id;
    if (c.caller_reads) {
      caller = StartReadingCaller(answered, &caller_id);
      ASSERT_TRUE(WaitUntil([] { return TransportAsioImplementation::CallersReadingNow() == 1; }));
    }
    int64_t mark = 0;
    ASSERT_NO_FATAL_FAILURE(testing_support::ExpectTheReceiveLowWaterMarkSet(fd, rest_of_data, &mark));
    server_->SendStalledRest(kPiece);
    ASSERT_TRUE(WaitUntil([&] { return testing_support::QueuedBytesOf(fd) >= kPiece; }));
    EXPECT_GT(testing_support::LowWaterMarkOf(fd), testing_support::QueuedBytesOf(fd));
    EXPECT_EQ(log_.size(), 0u);
    int64_t generation = 0;
    switch (c.end) {
      case End::kRestArrives:
        server_->SendStalledRest();
        break;
      case End::kServerCloses:
        server_->CloseConnections();
        break;
      case End::kReset:
        transport_->AsyncReset(&generation, nullptr);
        break;
    }
    const Received received = log_.WaitFor(1)[0];
    if (caller.joinable()) caller.join();
    if (c.end != End::kRestArrives) {
      EXPECT_EQ(received.error, TE::CONNECTION_CLOSED);
      EXPECT_EQ(received.generation, 0);
      if (c.end == End::kServerCloses) {
        EXPECT_EQ(received.text, "Connection failed");
      }
      ASSERT_TRUE(WaitUntil([&] { return transport_->outstanding_operations() == 0; }));
      EXPECT_EQ(log_.size(), 1u);
      continue;
    }
    ASSERT_EQ(received.error, TE::NO_ERROR) << received.text;
    EXPECT_EQ(received.call_id, 1u);
    EXPECT_TRUE(received.data == data);
    if (c.caller_reads) {
      EXPECT_EQ(received.thread, caller_id.load());
    }
    ASSERT_TRUE(WaitUntil([&] { return testing_support::LowWaterMarkOf(fd) == 1; }));
    // The server sends keep-alives once it has had one.
    EXPECT_TRUE(transport_->SendEmptyRPC().has_value());
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<Received> records = log_.records();
      return std::any_of(records.begin(), records.end(), [](const Received& r) { return r.keep_alive; });
    }));
    ASSERT_EQ(Send({2, 3, 4}, {EchoCall(2, "a"), EchoCall(3, "b"), EchoCall(4, "c")}).error,
              TE::NO_ERROR);
    std::vector<uint32_t> answers;
    ASSERT_TRUE(WaitUntil([&] {
      answers.clear();
      for (const Received& r : log_.records()) {
        EXPECT_EQ(r.error, TE::NO_ERROR) << r.text;
        if (!r.keep_alive) answers.push_back(r.call_id);
      }
      return answers.size() == 4;
    }));
    EXPECT_THAT(answers, ElementsAre(1, 2, 3, 4));
  }
}

// A rest of several parts (AbstractSocketChannel::kLargestReceiveLowWater
// each) is taken a part at a time, by the I/O thread or by a caller that
// waits and reads for itself, and the record comes whole and intact,
// whether the rest arrives at once or in bursts of less than, about and
// more than a part; the connection then reads the next answer as before.
TEST_F(TransportTest, ARestOfSeveralPartsArrivesWholeAndInOrder) {
  constexpr int64_t kFirst = 100'000;
  const auto part = static_cast<int64_t>(AbstractSocketChannel::kLargestReceiveLowWater);
  // Every four bytes hold their offset (a pattern of 256 bytes would not
  // show a part out of place), and odd sizes, so that no burst ends where a
  // part or a chunk does.
  std::string data((2 << 20) + 777, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(((i / 4) >> (i % 4 * 8)) & 0xFF);
  ASSERT_GT(static_cast<int64_t>(data.size()) - kFirst, 6 * part);
  const std::vector<int64_t> in_bursts = {part / 2, part / 2 + 4096, part + 12'345, 2 * part + 1};
  struct Case {
    const char* name;
    bool caller_reads;
    std::vector<int64_t> bursts;  // then the rest
  };
  const Case cases[] = {
      {"the I/O thread, the rest at once", false, {}},
      {"the I/O thread, the rest in bursts", false, in_bursts},
      {"a waiting caller, the rest at once", true, {}},
      {"a waiting caller, the rest in bursts", true, in_bursts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_.reset();
    log_.Clear();
    MakeTransport();
    ASSERT_EQ(Connect().error, TE::NO_ERROR);
    const int fd = testing_support::SocketOfConnection(transport_->GetLocalPort().value(),
                                                      server_->endpoint().port);
    ASSERT_GE(fd, 0);
    server_->AddCallFault({.kind = testcluster::FaultKind::kStallMidRecord, .count = kFirst});
    ASSERT_EQ(Send({1}, {EchoCall(1, "parts", data)}).error, TE::NO_ERROR);
    // Keep-alives aside.
    const auto answers = [&] {
      std::vector<Received> records = log_.records();
      std::erase_if(records, [](const Received& r) { return r.keep_alive; });
      return records;
    };
    const auto answered = [&] { return !answers().empty(); };
    std::thread caller;
    std::atomic<std::thread::id> caller_id;
    if (c.caller_reads) {
      caller = StartReadingCaller(answered, &caller_id);
      ASSERT_TRUE(WaitUntil([] { return TransportAsioImplementation::CallersReadingNow() == 1; }));
    }
    // The first part is in and its reader waits for the rest a part at a
    // time, not for all of it.
    ASSERT_TRUE(WaitUntil([&] { return testing_support::LowWaterMarkOf(fd) > 1; }));
    EXPECT_LE(testing_support::LowWaterMarkOf(fd), part);
    for (const int64_t burst : c.bursts) {
      server_->SendStalledRest(static_cast<size_t>(burst));
      // The reader takes what reaches its mark; what is left waits under it.
      ASSERT_TRUE(WaitUntil([&] {
        const int64_t queued = testing_support::QueuedBytesOf(fd);
        return queued == 0 || queued < testing_support::LowWaterMarkOf(fd);
      }));
      EXPECT_EQ(answers().size(), 0u);
    }
    server_->SendStalledRest();
    ASSERT_TRUE(WaitUntil(answered));
    if (caller.joinable()) caller.join();
    // The connection reads on behind it.
    ASSERT_EQ(Send({2}, {EchoCall(2, "behind", "after")}).error, TE::NO_ERROR);
    ASSERT_TRUE(WaitUntil([&] { return answers().size() == 2; }));
    const std::vector<Received> records = answers();
    ASSERT_EQ(records[0].error, TE::NO_ERROR) << records[0].text;
    EXPECT_EQ(records[0].call_id, 1u);
    EXPECT_EQ(records[0].data.size(), data.size());
    EXPECT_TRUE(records[0].data == data);
    ASSERT_EQ(records[1].error, TE::NO_ERROR) << records[1].text;
    EXPECT_EQ(records[1].call_id, 2u);
    EXPECT_EQ(records[1].data, "after");
    if (c.caller_reads) {
      EXPECT_EQ(records[0].thread, caller_id.load());
    }
    EXPECT_TRUE(WaitUntil([&] { return testing_support::LowWaterMarkOf(fd) == 1; }));
  }
}

// A call's large answer arrives slowly, in pieces, after the call was
// cancelled (nothing is outstanding, so only the rule for a begun record
// guards the connection).  Its reader sleeps under the low-water mark and
// receives nothing until the rest is in, so the record's progress is the
// bytes queued on the socket: the connection lives while they keep coming,
// though nothing was received for far longer than 15 s, and is reset once
// they have stopped for more than 15 s.
TEST_F(TransportTest, ASlowLargeAnswerLivesWhileItsBytesQueueAndIsResetOnceTheyStop) {
  class CountingCompletion : public ClientRequestCallback {
   public:
    void Finish(BufferView, BufferView, BufferView, bool) override { ++completions; }
    void OnInterimResponse(BufferView, BufferView, BufferView, bool) override {}
    void OnError(const pbrpc::RPCHeader_ErrorResponse&, bool, bool) override { ++completions; }
    std::atomic<int> completions{0};
  };
  const int64_t start_ms = GetClock()->GetSteadyCoarseTimeMs();
  InstallFakeClock();
  SetFakeTimeMs(start_ms);
  struct RestoreClock {
    ~RestoreClock() { FakeClock::Shutdown(); }
  } restore_clock;
  MakeTransport();
  TransportAsioImplementation* const transport = transport_.get();
  const std::shared_ptr<ConnectionHandle> handle = ConnectionHandle::Create(
      target_, nullptr, std::move(transport_), 10, 1, true, nullptr, [] {});
  handle->Connect();
  ASSERT_TRUE(WaitUntil([&] { return handle->state() == ConnectionHandle::ALIVE; }));
  const int fd = testing_support::SocketOfConnection(transport->GetLocalPort().value(),
                                                    server_->endpoint().port);
  ASSERT_GE(fd, 0);

  BufferView data = GetBufferPool()->AllocateView(1 << 20);
  std::memset(data.get(), 'd', 1 << 20);
  const auto echo_call = [&](uint32_t call_id, CountingCompletion* completion) {
    echotest::EchoRequest message;
    message.set_payload("slow");
    ClientRequestData framed(testcluster::EchoService::kInterfaceId,
                             testcluster::EchoService::kEchoProcId, call_id, call_id, nullptr,
                             &message, {data}, 0, false, 0);
    EXPECT_TRUE(framed.SerializeToInternalBuffer());
    return std::make_shared<ClientRequest>(target_, call_id, 0, false, framed.GetSendBuffers(),
                                           600'000, completion, nullptr);
  };
  // A large answer first, so that the receive buffer has grown: with a
  // small one the kernel wakes a reader under a mark early (the window is
  // below a segment), and a receive at an unknown time would stamp the
  // record's progress.
  CountingCompletion warm;
  handle->SendRequest(echo_call(1, &warm));
  ASSERT_TRUE(WaitUntil([&] { return warm.completions.load() == 1; }));

  // Pieces far below a segment, which leave the window open.
  constexpr int64_t kPiece = 10'000;
  server_->AddCallFault({.kind = testcluster::FaultKind::kStallMidRecord, .count = 100'000});
  CountingCompletion completion;
  const std::shared_ptr<ClientRequest> request = echo_call(2, &completion);
  handle->SendRequest(request);
  ASSERT_TRUE(WaitUntil([&] { return testing_support::LowWaterMarkOf(fd) > 3 * kPiece; }));
  request->Cancel();
  ASSERT_TRUE(WaitUntil([&] { return completion.completions.load() == 1; }));

  // Whether the check at `ms` reset the connection (its state could be
  // ALIVE again at once: the reconnect over loopback is quick).
  const auto resets_at = [&](int64_t ms) {
    SetFakeTimeMs(start_ms + ms);
    const int64_t resets = client_metrics::close_due_to_missing_keep_alive.Value();
    handle->CheckKeepAlive();
    return client_metrics::close_due_to_missing_keep_alive.Value() > resets;
  };
  // What queued before the first look counts from then on.
  EXPECT_FALSE(resets_at(1'000));
  int64_t queued = testing_support::QueuedBytesOf(fd);
  for (const int64_t ms : {14'000, 28'000}) {
    // The piece stays queued for the next check to see, unless the kernel
    // wakes the reader early (it does when the window falls below a
    // segment): then that receive is the progress.
    const int mark = testing_support::LowWaterMarkOf(fd);
    server_->SendStalledRest(kPiece);
    ASSERT_TRUE(WaitUntil([&] {
      return testing_support::QueuedBytesOf(fd) >= queued + kPiece ||
             testing_support::LowWaterMarkOf(fd) != mark;
    }));
    queued = testing_support::QueuedBytesOf(fd);
    EXPECT_FALSE(resets_at(ms)) << ms;
  }
  // Nothing more comes: 15 s after the last piece was seen, the record has
  // stopped arriving.
  EXPECT_FALSE(resets_at(43'000));
  EXPECT_EQ(handle->state(), ConnectionHandle::ALIVE);
  EXPECT_TRUE(resets_at(43'001));
  EXPECT_EQ(completion.completions.load(), 1);
  handle->Close(pbrpc::NETWORK_ERROR, "test over");
}

}  // namespace
}  // namespace velmora::rpc
