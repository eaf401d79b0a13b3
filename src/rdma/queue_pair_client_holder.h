#pragma once

// QueuePairClientHolder: a channel factory's RDMA set-up (the factory's
// RdmaClientHolder, the multi-client's QueuePairClientSupport): the
// queue-pair repository and the completion handler over the process's
// device contexts, and the executor of the completion threads when the
// factory asks for one.  The factory, the multi-client and each
// queue-pair client hold a share of it; it goes with the last share,
// destroying the repository, then the handler, then the executor.  The
// executor (named, with its metrics, after the factory) goes earlier, when
// the factory stops it: a share kept past the factory does not keep it.
//
// QueuePairClientHolderMaker is the factory's maker of these (installed by
// rdma::InstallRdmaSupport).
//
// Thread safety: the factory's calls come from its owner's thread, the
// multi-client's where it is made and destroyed; the accessors from any
// thread.

#include <memory>
#include <string>

#include "net/queue_pair_client_support.h"
#include "rpc/rpc_channel_factory.h"

namespace velmora {
class ThreadPoolExecutor;
}  // namespace velmora

namespace velmora::rdma {

class CompletionHandler;
class QueuePairRepository;
class VerbsContexts;

class QueuePairClientHolder final : public RdmaClientHolder,
                                    public rpc::QueuePairClientSupport,
                                    public std::enable_shared_from_this<QueuePairClientHolder> {
 public:
  // Null, with nothing left behind, when the completion handler cannot be
  // initialised.  `verbs_contexts` outlives the holder.
  static std::shared_ptr<QueuePairClientHolder> Create(VerbsContexts* verbs_contexts);
  // Stops and joins completion threads still running and destroys the
  // completion queues when Shutdown has not.
  ~QueuePairClientHolder() override;

  // RdmaClientHolder.
  std::shared_ptr<rpc::QueuePairClientSupport> client_support() override;
  void CreateCompletionHandlerExecutor(const std::string& factory_name, int32_t threads) override;
  void StopAndDestroyCompletionHandlerExecutor() override;
  void Shutdown() override;

  // QueuePairClientSupport.
  CompletionHandler* completion_handler() const override { return completion_handler_.get(); }
  QueuePairRepository* repository() const override { return queue_pair_repository_.get(); }
  // A QueuePairClient over this set-up, holding a share of it.
  std::shared_ptr<rpc::RpcClient> MakeQueuePairClient(
      std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor) override;
  void AddRepositoryToStatusPage() override;
  void RemoveRepositoryFromStatusPage() override;

  VerbsContexts* verbs_contexts() const { return verbs_contexts_; }
  // Null unless the factory asked for completion threads, and again once
  // StopAndDestroyCompletionHandlerExecutor destroyed them.
  ThreadPoolExecutor* completion_handler_executor() const { return completion_handler_executor_.get(); }

 private:
  struct Private {};

 public:
  QueuePairClientHolder(Private, VerbsContexts* verbs_contexts);

 private:
  VerbsContexts* const verbs_contexts_;
  // Destroyed in the reverse order: repository, handler, executor.
  std::unique_ptr<ThreadPoolExecutor> completion_handler_executor_;
  std::unique_ptr<CompletionHandler> completion_handler_;
  std::unique_ptr<QueuePairRepository> queue_pair_repository_;
};

class QueuePairClientHolderMaker : public RdmaClientHolderMaker {
 public:
  std::shared_ptr<RdmaClientHolder> Make(VerbsContexts* contexts) override;
};

}  // namespace velmora::rdma
