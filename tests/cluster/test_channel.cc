/*
 * Gives tests real RPC channels to servers found by name. TestChannel builds a channel factory
 * from a resolver and a network client, which is either the ordinary client or RawNetworkClient, a
 * plain-socket one that can hold, count and cancel calls. With the raw network, SendRequest queues
 * a call and a single worker thread sends it, reads the answer and reports to the call's callback.
 * Start must come before calls are made and needs a global buffer pool; Shutdown undoes it and the
 * destructor runs it if still needed. SendRecord bypasses all of this with a connection of its
 * own.
 */
#include "tests/cluster/test_channel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/exceptions.h"
#include "base/text.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "net/client_request.h"
#include "net/global_buffer_pool.h"
#include "net/multi_client.h"
#include "net/rpc_client.h"
#include "net/ssl_options.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/target_resolver_interface.h"
#include "tests/cluster/wire.h"
#include "threads/mutex.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora::testcluster {

namespace {

// The network client's connect time-out and its period of checking request
// time-outs, in seconds: short, so a test of a silent double ends soon.
constexpr int32_t kTestChannelConnectTimeoutS = 5;
constexpr int32_t kTestChannelTimeoutCheckS = 1;
constexpr int32_t kTestChannelLingerS = 600;
constexpr int32_t kTestChannelRequestTimeoutS = 20;

// Instances alive that made "never" the process's retry mode; the last one
// gone clears it.
std::atomic<int> one_attempt_channels_alive{0};

// How often the raw network looks for a cancel while it waits for an answer.
constexpr auto kRawCancelPollInterval = std::chrono::milliseconds(20);

pbrpc::RPCHeader_ErrorResponse RawNetworkError(pbrpc::ErrorType type, const std::string& text) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(text);
  return error;
}

// Copies the bytes into a buffer of their own, so the view outlives the record they were read
// from. No bytes give a default view without an allocation.
BufferView RawNetworkView(std::string_view bytes) {
  if (bytes.empty()) return BufferView();
  BufferView view = AllocateStandalone(static_cast<int64_t>(bytes.size()));
  std::memcpy(view.get(), bytes.data(), bytes.size());
  return view;
}

}  // namespace

// Resolves the names it was given; "direct:" targets as the client does.
class ClusterTargetResolver : public TargetResolverInterface {
 public:
  explicit ClusterTargetResolver(std::map<std::string, Endpoint> names)
      : names_(std::move(names)) {}

  void Add(const std::string& name, const Endpoint& endpoint) {
    MutexLock lock(&mutex_);
    names_[name] = endpoint;
  }
  std::optional<Endpoint> Find(const std::string& target) {
    // Cuts the 7 characters of "direct:" and splits at the last colon, so that an address with
    // colons in it stays whole: "direct:::1:80" gives host "::1" and port 80. A missing colon or a
    // port that is no number gives no endpoint.
    if (StartsWith(target, "direct:")) {
      const std::string address = target.substr(7);
      const size_t colon = address.rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      try {
        return Endpoint{address.substr(0, colon),
                        static_cast<uint16_t>(std::stoul(address.substr(colon + 1)))};
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    MutexLock lock(&mutex_);
    const auto found = names_.find(target);
    if (found == names_.end()) return std::nullopt;
    return found->second;
  }

  void ResolveTarget(const std::string& target, ResolveCallback callback) override {
    if (StartsWith(target, "direct:") || StartsWith(target, "rdma:")) {
      direct_.ResolveTarget(target, std::move(callback));
      return;
    }
    std::vector<ServiceEndpoint> endpoints;
    {
      // The lock ends with this block, before the callback runs, so a callback may resolve or add
      // names without deadlocking on this mutex.
      MutexLock lock(&mutex_);
      const auto found = names_.find(target);
      if (found != names_.end())
        endpoints.emplace_back(found->second.address, found->second.port, '?', found->second.rdma);
    }
    // Called inline on the caller's thread. An unknown name also counts as RESOLVED but comes with
    // an empty endpoint list.
    callback(target, ResolveTargetResult::RESOLVED, endpoints);
  }
  std::vector<std::string> GetRegistryAddresses() override { return {}; }
  std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) override {
    return targets;
  }
  void InvalidateTarget(const std::string&) override {}
  void Start(RpcChannelFactory*) override {}
  void Shutdown() override {}

 private:
  DirectOnlyTargetResolver direct_;
  Mutex mutex_;
  std::map<std::string, Endpoint> names_ GUARDED_BY(mutex_);
};

// The raw network: a worker thread sends the requests one after the other,
// each on the plain socket of its target's host and port, reads records
// until the final response (interim responses are reported as they come)
// and reports Finish or OnError, never inline.  No keep-alives, no TLS.  A
// request cancelled before or while it waits fails with CANCELLED (its
// connection is dropped); no answer within the request's time-out fails
// with TIMEOUT; a broken connection or record with NETWORK_ERROR.
class RawNetworkClient : public rpc::RpcClient {
 public:
  // The thread starts during construction and uses the other members at once, which is why worker_
  // is declared last.
  RawNetworkClient() : worker_([this] { Run(); }) {}
  ~RawNetworkClient() override { Stop(); }

  void SendRequest(std::shared_ptr<rpc::ClientRequest> request) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked under the same lock as the push, so no request can enter the queue after Stop has
      // cleared running_ and be left without an outcome.
      if (!running_) throw ClientStoppedException();
      // Counts on acceptance, not on sending: calls that are held are already included, refused
      // ones are not.
      ++requests_;
      queue_.push_back(std::move(request));
    }
    cv_.notify_all();
  }
  std::shared_ptr<rpc::RpcTargetConnectionPool> GetTargetConnectionPool(
      const rpc::TargetDescriptor&) override {
    return nullptr;
  }
  void SetRpcChannelFactory(RpcChannelFactory*) override {}
  std::shared_ptr<rpc::EndpointMonitor> GetEndpointMonitor() override { return nullptr; }
  bool IsEndpointDead(std::string_view host, uint16_t port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reports only what SetEndpointDead recorded. The worker does not consult the set, so a
    // request that is sent to a marked endpoint is still attempted.
    return dead_.contains(std::string(host) + ":" + std::to_string(port));
  }
  // Running from construction; Start only records that it was called.
  void Start() override {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
  }
  // Fails what is queued (held calls too) and joins the worker; requests
  // sent afterwards throw ClientStoppedException.
  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Never set back to true, so a stopped client stays stopped.
      running_ = false;
      held_ = false;
    }
    cv_.notify_all();
    // Joins under a mutex of its own, because the worker needs mutex_ to drain the queue and would
    // otherwise never finish. A second Stop waits here and then finds nothing to join. A request
    // already in Process runs to its own outcome first.
    std::lock_guard<std::mutex> join_lock(join_mutex_);
    if (worker_.joinable()) worker_.join();
  }

  void SetEndpointDead(const std::string& host, uint16_t port, bool dead) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = host + ":" + std::to_string(port);
    if (dead) {
      dead_.insert(key);
    } else {
      dead_.erase(key);
    }
  }
  // Holding keeps new requests in the queue but does not touch the one being processed. Releasing
  // sends the queued ones in the order they came.
  void Hold(bool held) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = held;
    }
    cv_.notify_all();
  }
  bool started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  uint64_t requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Run() {
    for (;;) {
      std::shared_ptr<rpc::ClientRequest> request;
      bool stopped = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Wakes for work that is not held, or for a stop. An empty queue after the wait thus means
        // a stop with nothing left; otherwise one request is taken per turn, and after a stop each
        // of these fails with CANCELLED until the queue is empty.
        cv_.wait(lock, [this] { return (!held_ && !queue_.empty()) || !running_; });
        if (queue_.empty()) return;
        request = std::move(queue_.front());
        queue_.pop_front();
        stopped = !running_;
      }
      if (stopped) {
        // Outside the lock, so a callback that calls back into this client does not deadlock.
        request->callback()->OnError(RawNetworkError(pbrpc::CANCELLED, "RPC client stopped"), false,
                                     false);
        continue;
      }
      Process(request);
    }
  }

  // Sends one request and reports its outcome.
  void Process(const std::shared_ptr<rpc::ClientRequest>& request) {
    rpc::ClientRequestCallback* callback = request->callback();
    const rpc::TargetDescriptor& target = request->target_descriptor();
    const std::string address = target.GetAddress();
    // Catches calls cancelled while they were queued or held, before a connection is opened for
    // them.
    if (request->IsCancelled()) {
      callback->OnError(RawNetworkError(pbrpc::CANCELLED, "Request cancelled"), false, false);
      return;
    }
    if (target.traffic_encryption()) {
      callback->OnError(RawNetworkError(pbrpc::ACCESS_DENIED,
                                        "no TLS set-up for encrypted target " + target.ToString()),
                        false, false);
      return;
    }
    // One connection per address, kept for later requests. The reference names the map's slot,
    // which is null on first use and again after a failure, and then a new connection is made
    // below.
    std::unique_ptr<RawClient>& connection = connections_[address];
    auto fail = [&](pbrpc::ErrorType type, const std::string& text) {
      // Dropped before the failure is reported: an answer that still arrives for this call would
      // otherwise be read as the answer to the next call to the same address.
      connection.reset();
      callback->OnError(RawNetworkError(type, text + " (" + address + ")"), false, false);
    };
    try {
      if (connection == nullptr)
        connection = std::make_unique<RawClient>(target.host(), target.port());
      std::vector<std::string_view> pieces;
      for (const BufferView& view : request->send_buffers()) {
        pieces.emplace_back(view.get(), static_cast<size_t>(view.size()));
      }
      request->RequestSent();
      connection->SendPieces(pieces);
    } catch (const std::exception& exception) {
      fail(pbrpc::NETWORK_ERROR, std::string("cannot send: ") + exception.what());
      return;
    }
    // Set once, after sending. Neither keep-alives nor interim responses extend it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(request->request_timeout_ms());
    for (;;) {
      // Waits in short steps so that a cancel is seen while the server
      // holds the answer.
      while (!connection->HasDataWithin(kRawCancelPollInterval)) {
        // Looked at only after 20 ms without data, so data that is already there is taken before a
        // cancel or time-out is noticed.
        if (request->IsCancelled()) {
          fail(pbrpc::CANCELLED, "Request cancelled");
          return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          fail(pbrpc::TIMEOUT, "no answer within the request time-out");
          return;
        }
      }
      RawRecord record;
      if (!connection->ReadRecord(&record)) {
        fail(pbrpc::NETWORK_ERROR, "connection closed or record cut short");
        return;
      }
      if (record.header_len == 0) continue;  // a keep-alive
      std::string_view header_bytes;
      std::string_view message_bytes;
      // CheckSection returns an empty text when the section is good. A message section may be
      // absent, and then message_bytes stays empty and becomes an empty view below.
      if (!CheckSection(record.header_section, &header_bytes).empty() ||
          (!record.message_section.empty() &&
           !CheckSection(record.message_section, &message_bytes).empty())) {
        fail(pbrpc::RPC_CHECKSUM_ERROR, "bad checksum in answer");
        return;
      }
      pbrpc::RPCHeader header;
      if (!header.ParseFromArray(header_bytes.data(), static_cast<int>(header_bytes.size()))) {
        fail(pbrpc::NETWORK_ERROR, "answer header does not parse");
        return;
      }
      // Only one call at a time is under way on a connection, so another id means that the stream
      // is out of step, and the connection is dropped.
      if (header.call_id() != request->call_id()) {
        fail(pbrpc::NETWORK_ERROR, "answer for another call id");
        return;
      }
      BufferView message = RawNetworkView(message_bytes);
      BufferView data = RawNetworkView(record.data);
      if (header.interim_response()) {
        callback->OnInterimResponse(BufferView(), std::move(message), std::move(data), false);
        // Goes back to waiting for the next record of the same call; only a final response or a
        // failure ends the loop.
        continue;
      }
      // An error the server answered with does not go through fail: the record was read
      // completely, so the connection stays usable for the next request.
      if (header.has_error_response()) {
        callback->OnError(header.error_response(), false, true);
      } else if (header.message_type() == pbrpc::RPC_RESPONSE_ERROR) {
        callback->OnError(RawNetworkError(pbrpc::INTERNAL_SERVER_ERROR, "error without details"),
                          false, true);
      } else {
        callback->Finish(BufferView(), std::move(message), std::move(data), false);
      }
      return;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<rpc::ClientRequest>> queue_;
  std::set<std::string> dead_;
  bool running_ = true;
  bool held_ = false;
  bool started_ = false;
  uint64_t requests_ = 0;
  // Only the worker touches the connections.
  std::map<std::string, std::unique_ptr<RawClient>> connections_;
  // Stop may come from the factory and from the destructor.
  std::mutex join_mutex_;
  std::thread worker_;
};

TestChannel::TestChannel(TestChannelOptions options)
    : names_(std::make_shared<ClusterTargetResolver>(std::move(options.names))) {
  rpc::RPCOptions rpc_options = options.rpc;
  if (options.attempts == TestChannelOptions::Attempts::kOne) {
    // One attempt means that no failure is retried. A time-out that is zero or negative is
    // replaced by 20 seconds; one the test has set is kept.
    rpc_options.retry_mode = kNever;
    rpc_options.max_attempts = 1;
    rpc_options.retry_delay_s = 1;
    if (rpc_options.request_timeout_s <= 0)
      rpc_options.request_timeout_s = kTestChannelRequestTimeoutS;
  }
  // With a resolver of the test's own, channels resolve through that one, while Add and SendRecord
  // go on using names_.
  std::shared_ptr<TargetResolverInterface> resolver =
      options.resolver != nullptr ? std::move(options.resolver)
                                  : std::shared_ptr<TargetResolverInterface>(names_);
  // Taken from the final options, so a test that asks for kNever itself counts among the
  // one-attempt channels too.
  sets_retry_mode_ = rpc_options.retry_mode == kNever;
  if (options.rdma) {
    // On this path the factory is given no client and raw_ stays null, so raw-only calls such as
    // HoldCalls fail their check.
    CHECK(options.network == TestChannelOptions::Network::kClient);
    factory_ = RpcChannelFactory::CreateWithResolver(
        "testcluster", {kTestChannelConnectTimeoutS, kTestChannelLingerS}, rpc_options,
        std::move(options.ssl), std::move(resolver), /*create_completion_handler_executor=*/true);
    if (options.start) Start();
    return;
  }
  std::shared_ptr<rpc::RpcClient> client;
  if (options.network == TestChannelOptions::Network::kRaw) {
    raw_ = std::make_shared<RawNetworkClient>();
    client = raw_;
  } else {
    client = std::make_shared<rpc::MultiClient>(kTestChannelConnectTimeoutS,
                                                kTestChannelTimeoutCheckS, kTestChannelLingerS,
                                                std::make_shared<rpc::SSLOptions>());
  }
  factory_ = RpcChannelFactory::CreateWithClient("testcluster", std::move(client), rpc_options,
                                                 std::move(options.ssl), std::move(resolver));
  if (options.start) Start();
}

TestChannel::~TestChannel() {
  // Shutdown insists on a started channel, so one that was never started, or was already shut
  // down, is skipped.
  if (started_) Shutdown();
}

void TestChannel::Start() {
  CHECK(!started_);
  CHECK(ScopedGlobalBufferPool::IsActive())
      << "calls through the client's channels need a global buffer pool";
  // Makes "never" the process's mode: a call takes it unless its thread
  // forces another.
  if (sets_retry_mode_) one_attempt_channels_alive.fetch_add(1);
  factory_->Start();
  started_ = true;
}

void TestChannel::Shutdown() {
  CHECK(started_);
  factory_->Shutdown();
  started_ = false;
  // fetch_sub returns the count before the subtraction. With two such channels alive, the first to
  // shut down sees 2 and leaves the mode alone; the second sees 1 and clears it, so a channel
  // still running keeps its single attempt.
  if (sets_retry_mode_ && one_attempt_channels_alive.fetch_sub(1) == 1) SetRpcRetryMode(kUndefined);
}

void TestChannel::Add(const std::string& name, const Endpoint& endpoint) {
  names_->Add(name, endpoint);
}

std::unique_ptr<rpc::RpcChannel> TestChannel::CreateChannel(const std::vector<std::string>& targets,
                                                            int32_t request_timeout_s) {
  // Starts from a copy of the factory's options; a time-out of zero or less keeps the factory's,
  // and a positive one holds for this channel only.
  rpc::RPCOptions options = factory_->rpc_options();
  if (request_timeout_s > 0) options.request_timeout_s = request_timeout_s;
  return factory_->CreateChannel(targets, options);
}

rpc::RpcClient* TestChannel::client() const { return factory_->client(); }

RawNetworkClient& TestChannel::raw() const {
  CHECK(raw_ != nullptr) << "only the raw network holds, counts and marks dead";
  return *raw_;
}

void TestChannel::HoldCalls() { raw().Hold(true); }
void TestChannel::ReleaseCalls() { raw().Hold(false); }
uint64_t TestChannel::calls() const { return raw().requests(); }
void TestChannel::SetEndpointDead(const std::string& host, uint16_t port, bool dead) {
  raw().SetEndpointDead(host, port, dead);
}
bool TestChannel::network_started() const { return raw().started(); }

bool TestChannel::SendRecord(const std::string& target, std::string_view record, RawRecord* answer,
                             std::chrono::milliseconds timeout) {
  // Looks only in names_ and at "direct:" targets and opens a fresh connection for this one
  // record. It therefore works without Start, and calls() does not count it. An unknown target
  // returns false before anything is sent.
  const std::optional<Endpoint> endpoint = names_->Find(target);
  if (!endpoint) return false;
  RawClient connection(endpoint->address, endpoint->port);
  connection.Send(record);
  return connection.ReadRecord(answer, timeout);
}

}  // namespace velmora::testcluster
