#pragma once

// RpcChannelFactory: the root of a client's RPC machinery.  It owns the one
// network client through which all its channels send, the target resolver
// they share and the default options of its channels.  The file-system
// adapters make one at start-up, start it, ask it for channels and shut it
// down at the end; the target resolver, time sync and metric push make their
// channels to "registry-client:" through it.
//
// Creation forms: Create (a TargetResolver over registry addresses),
// CreateWithResolver (any resolver), CreateStandalone and CreateForJava
// (direct targets only).  The network client is rpc::MultiClient, or the
// multi-core client while the feature "new_net_client" is on.
//
// RDMA: when the process has device contexts (VerbsContexts::Get(), the
// buffer pool's) and the RDMA transport has installed its holder maker
// (SetRdmaClientHolderMaker, from rdma::InstallRdmaSupport), creation makes
// the factory's RDMA set-up (repository, completion handler, and for the
// forms that ask for them the completion threads) and the multi-client
// takes a share of it; when the completion handler cannot be set up the
// factory logs it and uses sockets only.  Shutdown stops the client, then
// the completion threads, then destroys the completion queues; the set-up
// itself lives until the last of the factory, the multi-client and its
// queue-pair clients is gone.
//
// Life: created, Start, any number of CreateChannel calls (also before
// Start), Shutdown, destroyed.  Channels hold their own shares of the
// client and the resolver and may outlive the factory.
//
// Thread safety: creation, Start and Shutdown on the owner's thread;
// CreateChannel from any thread (it reads only what creation fixed).
//
// Test doubles that make channels of their own derive from this class with
// its protected constructor and override CreateChannel.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_options.h"
#include "threads/mutex.h"

namespace velmora {

class TargetResolverInterface;

namespace rdma {
class VerbsContexts;
}  // namespace rdma

namespace rpc {
class QueuePairClientSupport;
class RpcChannel;
class RpcClient;
class SSLOptions;
}  // namespace rpc

// A channel factory's RDMA set-up over the process's device contexts: the
// queue-pair repository, the completion handler and its executor.  The RDMA
// transport implements it above this layer.
class RdmaClientHolder {
 public:
  virtual ~RdmaClientHolder();
  // What the multi-client takes: a share of the set-up.
  virtual std::shared_ptr<rpc::QueuePairClientSupport> client_support() = 0;
  // `threads` threads named after `factory_name` + "_rdma_completion_handler",
  // each running the completion loop.
  virtual void CreateCompletionHandlerExecutor(const std::string& factory_name, int32_t threads) = 0;
  // Stops the completion loops, joins their threads and destroys their
  // executor with its metrics (when there are any), whoever still holds a
  // share of the set-up.
  virtual void StopAndDestroyCompletionHandlerExecutor() = 0;
  // Destroys the completion queues and channels.
  virtual void Shutdown() = 0;
};

class RdmaClientHolderMaker {
 public:
  virtual ~RdmaClientHolderMaker();
  // The set-up over `contexts`, or null (nothing left behind) when its
  // completion handler cannot be initialised.
  virtual std::shared_ptr<RdmaClientHolder> Make(rdma::VerbsContexts* contexts) = 0;
};

// The connect and linger time-outs of the network client, in seconds (the
// "connect-timeout" and "linger-timeout" options).
struct TimeoutPair {
  int32_t connect_timeout_s = 0;
  int32_t linger_timeout_s = 0;
};

class RpcChannelFactory {
 public:
  // A TargetResolver over `registry_addresses` (asking for resolutions made
  // for a client when `resolve_for_client`).
  static std::unique_ptr<RpcChannelFactory> Create(const std::string& name,
                                                   const std::vector<std::string>& registry_addresses,
                                                   TimeoutPair timeouts, const rpc::RPCOptions& options,
                                                   std::shared_ptr<rpc::SSLOptions> ssl_options,
                                                   bool resolve_for_client);
  static std::unique_ptr<RpcChannelFactory> CreateWithResolver(
      const std::string& name, TimeoutPair timeouts, const rpc::RPCOptions& options,
      std::shared_ptr<rpc::SSLOptions> ssl_options, std::shared_ptr<TargetResolverInterface> resolver,
      bool create_completion_handler_executor);
  // "standalone_client" over a DirectOnlyTargetResolver.
  static std::unique_ptr<RpcChannelFactory> CreateStandalone(
      TimeoutPair timeouts, const rpc::RPCOptions& options, std::shared_ptr<rpc::SSLOptions> ssl_options);
  // "java_rpc_client" over a DirectOnlyTargetResolver.
  static std::unique_ptr<RpcChannelFactory> CreateForJava(
      TimeoutPair timeouts, const rpc::RPCOptions& options, std::shared_ptr<rpc::SSLOptions> ssl_options);
  // Around a network client of the caller's (tests, benchmarks).
  static std::unique_ptr<RpcChannelFactory> CreateWithClient(
      const std::string& name, std::shared_ptr<rpc::RpcClient> client, const rpc::RPCOptions& options,
      std::shared_ptr<rpc::SSLOptions> ssl_options, std::shared_ptr<TargetResolverInterface> resolver);

  // Must have been shut down when started.
  virtual ~RpcChannelFactory();
  RpcChannelFactory(const RpcChannelFactory&) = delete;
  RpcChannelFactory& operator=(const RpcChannelFactory&) = delete;

  // A new channel to `targets` with the factory's options.
  virtual std::unique_ptr<RpcChannel> CreateChannel(const std::vector<std::string>& targets);
  // The same with explicit options.
  std::unique_ptr<rpc::RpcChannel> CreateChannel(const std::vector<std::string>& targets,
                                                 const rpc::RPCOptions& options);

  // Hands the factory to the client, makes a non-zero retry mode of the
  // options process-wide, starts the resolver and then the client.
  void Start();
  // Stops the client, shuts the resolver down and erases the "/rpc" page's
  // records.
  void Shutdown();

  // The failure domain the registry placed this client in ("/dc1/rack2");
  // kept for the channels' choice of replicas, which does not read it yet.
  void SetFailureDomain(const std::string& path);
  std::string failure_domain() const;
  // The process's maker of RDMA set-ups (not owned; null: none); returns
  // the one installed before.
  static RdmaClientHolderMaker* SetRdmaClientHolderMaker(RdmaClientHolderMaker* maker);
  static RdmaClientHolderMaker* GetRdmaClientHolderMaker();

  const std::string& name() const { return name_; }
  // The RDMA set-up; null without RDMA.
  RdmaClientHolder* qp_client_holder() const { return qp_client_holder_.get(); }
  const rpc::RPCOptions& rpc_options() const { return rpc_options_; }
  rpc::RpcClient* client() const { return client_.get(); }
  TargetResolverInterface* resolver() const { return resolver_.get(); }

 protected:
  // For test doubles that override CreateChannel; such a factory has no
  // client and must not be started.
  RpcChannelFactory();

 private:
  RpcChannelFactory(const std::string& name, const rpc::RPCOptions& options,
                    std::shared_ptr<rpc::SSLOptions> ssl_options,
                    std::shared_ptr<TargetResolverInterface> resolver);

  void CreateClient(TimeoutPair timeouts);
  // The device contexts the client is built over, with the RDMA set-up
  // made over them; null (no set-up) for sockets only.
  rdma::VerbsContexts* MaybeSetupRdma();

  const std::string name_;
  const std::shared_ptr<TargetResolverInterface> resolver_;
  std::shared_ptr<RdmaClientHolder> qp_client_holder_;
  std::shared_ptr<rpc::RpcClient> client_;
  const std::shared_ptr<rpc::SSLOptions> ssl_options_;
  rpc::RPCOptions rpc_options_;
  bool started_ = false;
  mutable Mutex failure_domain_mutex_;
  std::string failure_domain_ GUARDED_BY(failure_domain_mutex_);
};

}  // namespace velmora
