/*
 * Assembles the client side of RPC: a network client, a target resolver, optional RDMA set-up and
 * the default options that new channels start from. Create, CreateStandalone and CreateForJava
 * differ in resolver and fixed arguments and meet in CreateWithResolver, which constructs the
 * factory, has CreateClient choose the network client, and then adds completion threads if RDMA
 * came up. The RDMA holder maker is process-wide and is looked up while the client is being
 * created, so it must be installed before the factory is made. Start and Shutdown bracket the
 * client's running time, and the destructor insists on that pairing.
 */
#include "rpc/rpc_channel_factory.h"

#include <atomic>
#include <utility>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/queue_pair_client_support.h"
#include "net/rpc_client.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_status_page.h"
#include "rpc/target_resolver.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora {
namespace {

// The per-core network client instead of the multi-client.
FeatureFlag new_net_client_feature("new_net_client", false);
// Read when RDMA completion handling is set up.
GlobalConstant<int32_t> rdma_client_handler_threads("rdma.client_handler_threads", 4,
                                                    "Number of threads handling completions");
GaugeMetric rpc_client_rdma_enabled("/rpc_client/rdma_enabled", "RPC client is RDMA capable");

// The network client checks its requests' time-outs at this granularity: a
// request that timed out fails at the next check.
GlobalConstant<int32_t> request_timeout_granularity_s(
    "rpc.request_timeout_granularity_s", 10,
    "Seconds between the network client's checks of its requests' time-outs (at least 1)");

// Clamps the configured value from below: 10 is returned as it is, while 0 or -5 gives 1 and a
// warning. CreateClient reads it once for each factory, so a later change of the constant does not
// reach a client already built.
int32_t RequestTimeoutGranularityS() {
  const int32_t asked = request_timeout_granularity_s.Get();
  if (asked < 1) {
    LOG(WARNING) << request_timeout_granularity_s.GetName() << " is " << asked << ", using 1";
    return 1;
  }
  return asked;
}

std::atomic<RdmaClientHolderMaker*> rdma_client_holder_maker{nullptr};

}  // namespace

RdmaClientHolder::~RdmaClientHolder() = default;
RdmaClientHolderMaker::~RdmaClientHolderMaker() = default;

// The exchange installs the new maker and fetches the old one in a single atomic step, so of two
// concurrent callers neither misses a predecessor. A caller can pass the returned pointer back
// later to restore it.
RdmaClientHolderMaker* RpcChannelFactory::SetRdmaClientHolderMaker(RdmaClientHolderMaker* maker) {
  return rdma_client_holder_maker.exchange(maker);
}

RdmaClientHolderMaker* RpcChannelFactory::GetRdmaClientHolderMaker() {
  return rdma_client_holder_maker.load();
}

RpcChannelFactory::RpcChannelFactory() = default;

RpcChannelFactory::RpcChannelFactory(const std::string& name, const rpc::RPCOptions& options,
                                     std::shared_ptr<rpc::SSLOptions> ssl_options,
                                     std::shared_ptr<TargetResolverInterface> resolver)
    : name_(name), resolver_(std::move(resolver)), ssl_options_(std::move(ssl_options)),
      rpc_options_(options) {
  // Tests the member, because the parameter has already been moved from and is null here.
  CHECK(resolver_ != nullptr);
  // Channels encrypt by default towards endpoints that leave it open when
  // the client has TLS material.
  if (ssl_options_ != nullptr && ssl_options_->enabled()) {
    // Changes the factory's own copy, not the caller's options. The flag is only ever raised:
    // options that ask for TLS keep it even without enabled material. Options passed explicitly to
    // CreateChannel bypass this default, so a caller who wants it starts from rpc_options().
    rpc_options_.tls = true;
  }
}

RpcChannelFactory::~RpcChannelFactory() {
  // Start sets the flag and Shutdown clears it, so a factory that was never started passes.
  CHECK(!started_) << "a channel factory is shut down before it is destroyed";
  // The client first: it holds a share of the RDMA set-up, which goes with
  // the last share.  The completion threads of a factory never started go
  // with the factory, as Shutdown's do: a channel may keep the set-up.
  if (qp_client_holder_ != nullptr) qp_client_holder_->StopAndDestroyCompletionHandlerExecutor();
  client_.reset();
  qp_client_holder_.reset();
}

std::unique_ptr<RpcChannelFactory> RpcChannelFactory::Create(
    const std::string& name, const std::vector<std::string>& registry_addresses, TimeoutPair timeouts,
    const rpc::RPCOptions& options, std::shared_ptr<rpc::SSLOptions> ssl_options,
    bool resolve_for_client) {
  auto resolver = std::make_shared<TargetResolver>(registry_addresses, resolve_for_client,
                                                   options.preferred_subnets);
  return CreateWithResolver(name, timeouts, options, std::move(ssl_options), std::move(resolver),
                            /*create_completion_handler_executor=*/true);
}

std::unique_ptr<RpcChannelFactory> RpcChannelFactory::CreateWithResolver(
    const std::string& name, TimeoutPair timeouts, const rpc::RPCOptions& options,
    std::shared_ptr<rpc::SSLOptions> ssl_options, std::shared_ptr<TargetResolverInterface> resolver,
    bool create_completion_handler_executor) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<RpcChannelFactory> factory(
      new RpcChannelFactory(name, options, std::move(ssl_options), std::move(resolver)));
  // Has to precede the executor step: this call is what fills qp_client_holder_, which stays null
  // when only sockets are used.
  factory->CreateClient(timeouts);
  if (create_completion_handler_executor && factory->qp_client_holder_ != nullptr) {
    factory->qp_client_holder_->CreateCompletionHandlerExecutor(name, rdma_client_handler_threads.Get());
  }
  return factory;
}

std::unique_ptr<RpcChannelFactory> RpcChannelFactory::CreateStandalone(
    TimeoutPair timeouts, const rpc::RPCOptions& options, std::shared_ptr<rpc::SSLOptions> ssl_options) {
  return CreateWithResolver("standalone_client", timeouts, options, std::move(ssl_options),
                            std::make_shared<DirectOnlyTargetResolver>(), true);
}

std::unique_ptr<RpcChannelFactory> RpcChannelFactory::CreateForJava(
    TimeoutPair timeouts, const rpc::RPCOptions& options, std::shared_ptr<rpc::SSLOptions> ssl_options) {
  // The final false leaves an RDMA set-up without completion threads; they can still be created
  // through qp_client_holder().
  return CreateWithResolver("java_rpc_client", timeouts, options, std::move(ssl_options),
                            std::make_shared<DirectOnlyTargetResolver>(), false);
}

std::unique_ptr<RpcChannelFactory> RpcChannelFactory::CreateWithClient(
    const std::string& name, std::shared_ptr<rpc::RpcClient> client, const rpc::RPCOptions& options,
    std::shared_ptr<rpc::SSLOptions> ssl_options, std::shared_ptr<TargetResolverInterface> resolver) {
  std::unique_ptr<RpcChannelFactory> factory(
      new RpcChannelFactory(name, options, std::move(ssl_options), std::move(resolver)));
  // This form skips CreateClient, so it makes no RDMA set-up and initialises no SSL context. The
  // SSL options still decide the channels' TLS default in the constructor.
  CHECK(client != nullptr);
  factory->client_ = std::move(client);
  return factory;
}

rdma::VerbsContexts* RpcChannelFactory::MaybeSetupRdma() {
  rdma::VerbsContexts* contexts = ScopedGlobalBufferPool::GetVerbsContexts();
  RdmaClientHolderMaker* maker = GetRdmaClientHolderMaker();
  // A program without the RDMA transport cannot have contexts; neither
  // case is worth a line.
  if (contexts == nullptr || maker == nullptr) return nullptr;
  // Lets go of any earlier set-up before making the next; plain assignment would release it only
  // after the new one existed.
  qp_client_holder_.reset();
  qp_client_holder_ = maker->Make(contexts);
  // The holder stays null on this path, and that null is what later makes CreateClient pass no
  // RDMA support and CreateWithResolver start no threads.
  if (qp_client_holder_ == nullptr) {
    LOG(ERROR) << "RDMA Completion Handler initialization failed. Falling back to Sockets client";
    return nullptr;
  }
  rpc_client_rdma_enabled.Set(1);
  LOG(INFO) << "Configured RPC over RDMA";
  return contexts;
}

void RpcChannelFactory::CreateClient(TimeoutPair timeouts) {
  const bool rdma = MaybeSetupRdma() != nullptr;
  const int32_t granularity_s = RequestTimeoutGranularityS();
  LOG(INFO) << "Setting up sockets network client,"
            << " connect timeout (s): " << timeouts.connect_timeout_s
            << " linger timeout (s): " << timeouts.linger_timeout_s
            << " request timeout granularity (s): " << granularity_s;
  InitializeOpenSsl();
  if (ssl_options_ != nullptr) {
    ssl_options_->InitializeSslContext();
  }
  // The client is handed a non-null object even if the caller gave none; ssl_options_ itself stays
  // null in that case.
  const std::shared_ptr<rpc::SSLOptions> ssl =
      ssl_options_ != nullptr ? ssl_options_ : std::make_shared<rpc::SSLOptions>();
  // With the feature on and no RDMA the multi-core client is built. With the feature on and RDMA
  // set up, the code warns and builds the multi-client, as it does whenever the feature is off.
  // The feature is read here only, so toggling it later leaves this factory's client unchanged.
  if (new_net_client_feature.IsEnabled() && !rdma) {
    client_ = std::make_shared<rpc::MultiCoreClient>(
        timeouts.connect_timeout_s, granularity_s, timeouts.linger_timeout_s, ssl,
        rpc_options_.net_backend.empty() ? "asio" : rpc_options_.net_backend);
    return;
  }
  if (new_net_client_feature.IsEnabled()) {
    LOG(WARNING) << "New Client with RDMA is not supported";
  }
  client_ = std::make_shared<rpc::MultiClient>(
      timeouts.connect_timeout_s, granularity_s, timeouts.linger_timeout_s, ssl,
      qp_client_holder_ != nullptr ? qp_client_holder_->client_support() : nullptr);
}

std::unique_ptr<RpcChannel> RpcChannelFactory::CreateChannel(const std::vector<std::string>& targets) {
  return CreateChannel(targets, rpc_options_);
}

std::unique_ptr<rpc::RpcChannel> RpcChannelFactory::CreateChannel(const std::vector<std::string>& targets,
                                                                  const rpc::RPCOptions& options) {
  CHECK(client_ != nullptr);
  // The channel receives shared pointers to the client and resolver, not a pointer to the factory.
  return std::make_unique<rpc::RpcChannel>(client_, targets, resolver_, options);
}

void RpcChannelFactory::Start() {
  CHECK(client_ != nullptr);
  client_->SetRpcChannelFactory(this);
  // Zero leaves the process-wide mode alone. Otherwise the mode affects the whole process, so the
  // last factory started with a non-zero mode decides it.
  if (rpc_options_.retry_mode != 0) {
    SetRpcRetryMode(static_cast<RpcRetryMode>(rpc_options_.retry_mode));
  }
  resolver_->Start(this);
  client_->Start();
  // Set last, so an exception from an earlier step leaves the factory counted as not started.
  started_ = true;
}

void RpcChannelFactory::SetFailureDomain(const std::string& path) {
  MutexLock lock(&failure_domain_mutex_);
  failure_domain_ = path;
}

std::string RpcChannelFactory::failure_domain() const {
  // Returns a copy made under the lock; a reference would let callers read the string while
  // SetFailureDomain replaces it.
  MutexLock lock(&failure_domain_mutex_);
  return failure_domain_;
}

void RpcChannelFactory::Shutdown() {
  CHECK(client_ != nullptr);
  // The order matters: the client stops first, then the completion threads are joined, and only
  // then are the queues they work on destroyed. The holder itself is kept until the destructor.
  client_->Stop();
  if (qp_client_holder_ != nullptr) {
    qp_client_holder_->StopAndDestroyCompletionHandlerExecutor();
    qp_client_holder_->Shutdown();
  }
  resolver_->Shutdown();
  // The status page is one instance for the process, not one for each factory.
  RpcStatusPage::GetInstance()->ClearRecords();
  started_ = false;
}

}  // namespace velmora
