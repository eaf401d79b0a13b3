/*
 * Connects generated stubs to the test cluster through a real network client and channel factory,
 * with name lookup served from an in-memory table. The constructor checks for a buffer pool, gives
 * the factory the client, the resolver and single-attempt options, then starts it; channels made
 * afterwards copy those options and change only their time-out. Added names and the factory's
 * lookups meet in the resolver's table under one mutex. A process-wide count of instances decides
 * which destructor resets the retry mode.
 */
#include "tests/cluster/cluster_channels.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/text.h"
#include "net/global_buffer_pool.h"
#include "net/multi_client.h"
#include "net/ssl_options.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/target_resolver_interface.h"
#include "threads/mutex.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora::testcluster {

namespace {

// The network client's connect time-out and its period of checking request
// time-outs, in seconds: short, so a test of a silent double ends soon.
constexpr int32_t kClusterConnectTimeoutS = 5;
constexpr int32_t kClusterTimeoutCheckS = 1;
constexpr int32_t kClusterLingerS = 600;

// Instances alive; the last one gone clears the process's retry mode.
std::atomic<int> cluster_channels_alive{0};

}  // namespace

// Resolves the names it was given; "direct:" targets as the client does.
class ClusterTargetResolver : public TargetResolverInterface {
 public:
  explicit ClusterTargetResolver(std::map<std::string, Endpoint> names) : names_(std::move(names)) {}

  // Overwrites the entry when the name is already known, so a double that moved to another port
  // can be announced again under its old name.
  void Add(const std::string& name, const Endpoint& endpoint) {
    MutexLock lock(&mutex_);
    names_[name] = endpoint;
  }

  void ResolveTarget(const std::string& target, ResolveCallback callback) override {
    // Checked before the table, so an entry whose own name starts with "direct:" would never be
    // looked up.
    if (StartsWith(target, "direct:")) {
      direct_.ResolveTarget(target, std::move(callback));
      return;
    }
    std::vector<ServiceEndpoint> endpoints;
    {
      // The lock covers the lookup alone. The callback runs after it is released, so it may
      // resolve or add another name without deadlocking on this mutex.
      MutexLock lock(&mutex_);
      const auto found = names_.find(target);
      if (found != names_.end()) endpoints.emplace_back(found->second.address, found->second.port, '?', false);
    }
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

ClusterChannels::ClusterChannels(std::map<std::string, Endpoint> names)
    : resolver_(std::make_shared<ClusterTargetResolver>(std::move(names))) {
  CHECK(ScopedGlobalBufferPool::IsActive()) << "calls through the client's channels need a global buffer pool";
  rpc::RPCOptions rpc_options;
  rpc_options.retry_mode = kNever;
  rpc_options.max_attempts = 1;
  rpc_options.retry_delay_s = 1;
  auto client = std::make_shared<rpc::MultiClient>(kClusterConnectTimeoutS, kClusterTimeoutCheckS,
                                                   kClusterLingerS, std::make_shared<rpc::SSLOptions>());
  factory_ = RpcChannelFactory::CreateWithClient("testcluster", std::move(client), rpc_options, nullptr,
                                                 resolver_);
  // Makes "never" the process's mode: a call takes it unless its thread
  // forces another.
  cluster_channels_alive.fetch_add(1);
  factory_->Start();
}

ClusterChannels::~ClusterChannels() {
  factory_->Shutdown();
  // fetch_sub returns the count before the decrement: with two instances alive, the first to go
  // gets 2 and leaves the mode alone, the second gets 1 and clears it.
  if (cluster_channels_alive.fetch_sub(1) == 1) SetRpcRetryMode(kUndefined);
}

void ClusterChannels::Add(const std::string& name, const Endpoint& endpoint) { resolver_->Add(name, endpoint); }

std::unique_ptr<rpc::RpcChannel> ClusterChannels::CreateChannel(const std::vector<std::string>& targets,
                                                                int32_t request_timeout_s) {
  // A local copy, so the time-out set below stays with this channel while the single-attempt
  // settings carry over from the factory.
  rpc::RPCOptions options = factory_->rpc_options();
  // Zero and negative time-outs become 1; the default of 20 passes unchanged.
  options.request_timeout_s = std::max(request_timeout_s, 1);
  return factory_->CreateChannel(targets, options);
}

rpc::RpcClient* ClusterChannels::client() const { return factory_->client(); }

}  // namespace velmora::testcluster
