#pragma once

// RdmaEndpoint: the test cluster's services over RDMA, in the test's own
// process (the fake verbs live in process memory).  It serves the handlers
// registered on an RpcServer (echo, storage, ...) through queue pairs: a
// QueuePairServer with its own completion handler, repository and
// completion threads on the process's test device contexts, sweeping its
// queue pairs (keep-alives, dead ones) every second.  Clients connect with
// VerbsService.connectQueuePair on the RpcServer's TCP port, which the
// endpoint answers through AcceptConnection; requests then reach the same
// handlers as over TCP and are answered on the server queue pair, the
// records of one answer numbered from 1.
//
//   ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kSimulatedRdmaAllocator);
//   RpcServer server;
//   EchoService echo(&server);
//   RdmaEndpoint endpoint(&server);
//   ... channel to endpoint.target() ("rdma:127.0.0.1:<port>") ...
//
// Faults: an error answer to the connect, a refusal (the empty address),
// an answer without an address, a lost answer, a queue pair closed or put
// into ERR instead of answering, lost completion events of the endpoint's
// CQ, and a dead peer (Die: its queue pairs stop as a crashed process's,
// its TCP port closes).
//
// Thread safety: every public method from any thread.  The RpcServer must
// outlive the endpoint; destroy the endpoint before the buffer pool.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {
class BufferView;
class ThreadPoolExecutor;
namespace rdma {
class CompletionHandler;
class QueuePair;
class QueuePairRepository;
class QueuePairServer;
}  // namespace rdma
}  // namespace velmora

namespace velmora::testcluster {

class RpcServer;
struct Endpoint;

enum class RdmaFault {
  // The connect call: answered with an error response; with the empty
  // address (a refusal); with no address at all.
  kConnectError,
  kConnectRefused,
  kConnectWithoutAddress,
  // The connect is accepted but its answer held until the RpcServer's
  // ReleaseHeldResponses: a sync point for what happens meanwhile.
  kHoldConnectAnswer,
  // The next request on a queue pair: no answer; its server queue pair
  // closed instead of an answer; its answer fails the client's receive,
  // which puts the client's queue pair into ERR.
  kLostAnswer,
  kCloseMidCall,
  kClientQueuePairError,
};

class RdmaEndpoint {
 public:
  static constexpr const char* kConnectErrorText = "connect refused by the test";

  explicit RdmaEndpoint(RpcServer* server, int32_t completion_threads = 2);
  // Shuts the queue-pair server down (closing every queue pair and waiting
  // until they are gone) and unregisters the connect handler.
  ~RdmaEndpoint();
  RdmaEndpoint(const RdmaEndpoint&) = delete;
  RdmaEndpoint& operator=(const RdmaEndpoint&) = delete;

  // "rdma:<address>:<port>" of the server's first endpoint.
  std::string target() const;
  // "<address>:<port>".
  std::string address() const;
  // The server's first endpoint, marked as reached over RDMA (for a
  // resolver's names).
  Endpoint endpoint() const;

  // Taken by the next connect (connect faults) or the next request (the
  // others), in the order added.
  void AddFault(RdmaFault fault);
  // While on, every connect answer, a connect fault's too, is kept back until
  // the RpcServer's ReleaseHeldResponses: a sync point for what the client
  // does while its connect waits.
  void HoldConnectAnswers(bool hold);
  // The next `count` events of the endpoint's completion queue are lost.
  void LoseCompletionEvents(int count);
  // The endpoint dies: its queue pairs stop as a crashed process's do and
  // its server's port and connections close.  Requests already routed get
  // no answer.
  void Die();

  // Server queue pairs in the repository.
  int64_t queue_pair_count() const;
  // Connect calls accepted.
  int64_t connects() const;
  // Connect calls received, a fault's too.
  int64_t connect_calls() const;
  // Requests that reached the endpoint over queue pairs (a fault's too).
  int64_t requests_routed() const;
  rdma::QueuePairServer* queue_pair_server() const { return server_.get(); }

 private:
  struct Impl;
  void Route(const std::shared_ptr<rdma::QueuePair>& queue_pair, BufferView header,
             BufferView message, BufferView data);
  bool TakeFault(bool connect, RdmaFault* fault);

  RpcServer* const rpc_server_;
  std::unique_ptr<rdma::QueuePairRepository> repository_;
  std::unique_ptr<rdma::CompletionHandler> completion_handler_;
  std::unique_ptr<rdma::QueuePairServer> server_;
  std::unique_ptr<ThreadPoolExecutor> threads_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testcluster
