#pragma once

// QueuePairClientSupport: what a network client with RDMA takes from the
// channel factory's RDMA set-up, which the RDMA transport implements above
// this layer: the completion handler and the queue-pair repository the
// queue-pair clients share, a maker of those clients (known here only as
// RpcClient), and the repository's entry on the "/verbs" status page.
//
//   MultiClient client(..., holder->client_support());   // adds to "/verbs"
//   ... ~MultiClient removes it again
//
// The set-up lives as long as the last share of it: the factory, the
// multi-client and each queue-pair client hold one.
//
// Thread safety: MakeQueuePairClient and the page calls run where the
// multi-client is made and destroyed; the accessors from any thread.

#include <memory>

namespace velmora::rdma {
class CompletionHandler;
class QueuePairRepository;
}  // namespace velmora::rdma

namespace velmora::rpc {

class EndpointMonitor;
class RpcClient;

class QueuePairClientSupport {
 public:
  virtual ~QueuePairClientSupport();

  virtual rdma::CompletionHandler* completion_handler() const = 0;
  virtual rdma::QueuePairRepository* repository() const = 0;
  // A new queue-pair client over the set-up whose connections report to
  // `endpoint_monitor`; null while the RDMA transport has no client to make.
  virtual std::shared_ptr<RpcClient> MakeQueuePairClient(
      std::shared_ptr<EndpointMonitor> endpoint_monitor) = 0;
  // The repository's entry on the "/verbs" page.
  virtual void AddRepositoryToStatusPage() = 0;
  virtual void RemoveRepositoryFromStatusPage() = 0;
};

}  // namespace velmora::rpc
