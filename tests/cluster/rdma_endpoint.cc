/*
 * Serves a test RpcServer's methods over RDMA queue pairs, on top of the fake verbs. A client
 * first calls the connect procedure registered on the RpcServer, and its handler accepts a queue
 * pair; requests arriving there reach Route, which passes them to DispatchRequest and sends the
 * answer's records back on the same queue pair. Tests queue faults, and a connect call or request
 * takes at most one that fits it. State shared between the threads sits in Impl under its mutex.
 * The parts hold raw pointers to one another, so construction and destruction follow a fixed
 * order.
 */
#include "tests/cluster/rdma_endpoint.h"

#include <atomic>
#include <utility>
#include <vector>

#include "net/buffer_view.h"
#include "net/global_buffer_pool.h"
#include "net/ip_address.h"
#include "net/qos_settings.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/mock_ibverbs.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_server.h"
#include "rdma/verbs_contexts.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/wire.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::testcluster {

namespace {

constexpr uint32_t kVerbsInterfaceId = 2;
constexpr uint32_t kConnectQueuePairProcId = 1;
constexpr int64_t kSweepPeriodMs = 1000;
// How long the shutdown waits for its queue pairs to drain.
constexpr int64_t kShutdownLimitMs = 60'000;

std::string ViewText(const BufferView& view) {
  return view.empty() ? std::string() : std::string(view.get(), static_cast<size_t>(view.size()));
}

// A pooled (registered) copy of `bytes`.
BufferView PooledCopy(const char* bytes, size_t size) {
  BufferView view = GetBufferPool()->AllocateView(static_cast<int64_t>(size));
  if (size > 0) view.CopyIn(Range(0, static_cast<int64_t>(size)), bytes);
  return view;
}

}  // namespace

// Shared ownership lets an answer callback hold it weakly and notice that the endpoint has gone.
// The condition variable wakes the sweep at shutdown and also paces the destructor's drain loop.
struct RdmaEndpoint::Impl {
  Mutex mutex;
  ConditionVariable changed;
  std::deque<RdmaFault> faults GUARDED_BY(mutex);
  // The client queue pair each server queue pair is connected to.
  std::map<uint32_t, uint32_t> client_queue_pairs GUARDED_BY(mutex);
  // Set by Die and not cleared again; from then on Route drops requests, and answers still under
  // way are not sent.
  bool dead GUARDED_BY(mutex) = false;
  bool stopping GUARDED_BY(mutex) = false;
  // Counts calls that got as far as AcceptConnection, while connect_calls counts each one that
  // parsed. Three calls of which one takes kConnectRefused give 2 and 3.
  int64_t connects GUARDED_BY(mutex) = 0;
  int64_t connect_calls GUARDED_BY(mutex) = 0;
  bool hold_connect_answers GUARDED_BY(mutex) = false;
  int64_t routed GUARDED_BY(mutex) = 0;
};

RdmaEndpoint::RdmaEndpoint(RpcServer* server, int32_t completion_threads)
    : rpc_server_(server), impl_(std::make_shared<Impl>()) {
  rdma::VerbsContexts* contexts = rdma::VerbsContexts::Get();
  CHECK(contexts != nullptr) << "the endpoint needs the process's device contexts";
  // Each part takes pointers to those built before it. The request handler is set before the
  // completion threads start, and the connect procedure is registered last, so a client can
  // connect only once everything runs.
  repository_ = std::make_unique<rdma::QueuePairRepository>(contexts);
  completion_handler_ = std::make_unique<rdma::CompletionHandler>(contexts, repository_.get());
  CHECK(completion_handler_->Initialize());
  server_ = std::make_unique<rdma::QueuePairServer>(contexts, completion_handler_.get(),
                                                     repository_.get());
  server_->SetRequestHandler([this](const std::shared_ptr<rdma::QueuePair>& queue_pair,
                                    BufferView header, BufferView message, BufferView data,
                                    int64_t /*size*/, bool /*has_shard*/, int64_t /*shard*/) {
    Route(queue_pair, std::move(header), std::move(message), std::move(data));
  });
  // Pools register metrics by name: one name per endpoint alive at once.
  static std::atomic<int64_t> endpoints{0};
  // The extra thread is for the sweep, which occupies it until shutdown: 2 completion threads make
  // a pool of 3.
  threads_ = std::make_unique<ThreadPoolExecutor>("rdma_endpoint" + std::to_string(endpoints.fetch_add(1)),
                                                  completion_threads + 1);
  rdma::CompletionHandler* handler = completion_handler_.get();
  for (int32_t i = 0; i < completion_threads; ++i) {
    threads_->Add("CompletionHandler::Run", [handler] { handler->Run(); });
  }
  threads_->Add("RdmaEndpoint::Sweep", [this] {
    for (;;) {
      {
        MutexLock lock(&impl_->mutex);
        // stopping is tested before the wait as well as after it, because a notification sent
        // before the wait began would be missed and cost a full period. The lock is released
        // before the repository is checked.
        if (!impl_->stopping) impl_->changed.WaitForMilliseconds(&lock, kSweepPeriodMs);
        if (impl_->stopping) return;
      }
      repository_->CheckQueuePairs();
    }
  });

  rpc_server_->Register(kVerbsInterfaceId, kConnectQueuePairProcId, [this](const Request& request) {
    pbrpc::ConnectQueuePairRequest connect;
    // An unparsable request is neither counted nor does it use up a queued fault.
    if (!connect.ParseFromArray(request.message.data(), static_cast<int>(request.message.size()))) {
      return Response::Error(5, "unparsable connect request");
    }
    bool hold = false;
    {
      MutexLock lock(&impl_->mutex);
      ++impl_->connect_calls;
      hold = impl_->hold_connect_answers;
    }
    RdmaFault fault = RdmaFault::kLostAnswer;
    pbrpc::ConnectQueuePairResponse answer;
    const bool faulty = TakeFault(true, &fault);
    // These faults answer without accepting a queue pair. kHoldConnectAnswer instead goes through
    // the real accept below, and only its answer is held.
    if (faulty && fault != RdmaFault::kHoldConnectAnswer) {
      // A refusal carries an address that is present but has no fields set; for
      // kConnectWithoutAddress the field stays absent, so a client can tell the two apart.
      if (fault == RdmaFault::kConnectRefused) *answer.mutable_address() = pbrpc::QueuePairAddress();
      Response failed =
          fault == RdmaFault::kConnectError ? Response::Error(5, kConnectErrorText) : Response::Of(answer);
      failed.hold_final = hold;
      return failed;
    }
    const rdma::AdmissionKey key{connect.rpc_target(), connect.priority(), connect.is_fifo()};
    const rpc::QosSettings qos{connect.qos_settings().ib_traffic_class(),
                               connect.qos_settings().ib_service_level(),
                               connect.qos_settings().roce_dscp()};
    rdma::ContextId context_id(0);
    const pbrpc::QueuePairAddress local = server_->AcceptConnection(
        IpAddress(request.info.peer_address), connect.address(), key, qos, &context_id);
    {
      MutexLock lock(&impl_->mutex);
      ++impl_->connects;
      // Route needs this mapping to aim a fault at the client's side. An address without a number
      // means there is no queue pair to record.
      if (local.has_qpn()) impl_->client_queue_pairs[local.qpn()] = connect.address().qpn();
    }
    *answer.mutable_address() = local;
    Response response = Response::Of(answer);
    // Held by the one-time fault or by the standing switch of HoldConnectAnswers, whichever
    // applies.
    response.hold_final = faulty || hold;
    return response;
  });
}

// Unregisters first so that no new queue pair can arrive, then drains the existing ones while the
// completion threads still run. Only after that are the threads ended and the parts destroyed.
RdmaEndpoint::~RdmaEndpoint() {
  rpc_server_->Unregister(kVerbsInterfaceId, kConnectQueuePairProcId);
  server_->InitiateShutdown();
  const int64_t limit_ms = GetClock()->GetSteadyCoarseTimeMs() + kShutdownLimitMs;
  for (;;) {
    // Checks the queue pairs on each round, about every 5 ms, instead of leaving the drain to the
    // one-second sweep.
    repository_->CheckQueuePairs();
    if (server_->CheckShutdownComplete()) break;
    CHECK(GetClock()->GetSteadyCoarseTimeMs() < limit_ms) << "server queue pairs did not drain";
    MutexLock lock(&impl_->mutex);
    impl_->changed.WaitForMilliseconds(&lock, 5);
  }
  {
    MutexLock lock(&impl_->mutex);
    impl_->stopping = true;
    impl_->changed.NotifyAll();
  }
  // WaitForIdle returns only when the tasks have ended: this call is for the completion loops, the
  // stopping flag above for the sweep. Once the pool is gone, no thread of it can touch the
  // handler or the repository.
  completion_handler_->Stop();
  threads_->WaitForIdle();
  threads_.reset();
  // The queue pairs go with the repository's entries, then their SRQs.
  server_.reset();
  completion_handler_->Shutdown();
  completion_handler_.reset();
  repository_.reset();
}

std::string RdmaEndpoint::address() const { return rpc_server_->endpoint().ToString(); }

// Same address and port as the RpcServer, because connecting goes through it; only the flag
// differs.
Endpoint RdmaEndpoint::endpoint() const {
  Endpoint endpoint = rpc_server_->endpoint();
  endpoint.rdma = true;
  return endpoint;
}

std::string RdmaEndpoint::target() const { return "rdma:" + address(); }

void RdmaEndpoint::AddFault(RdmaFault fault) {
  MutexLock lock(&impl_->mutex);
  impl_->faults.push_back(fault);
}

void RdmaEndpoint::HoldConnectAnswers(bool hold) {
  MutexLock lock(&impl_->mutex);
  impl_->hold_connect_answers = hold;
}

// Takes the oldest fault of the wanted kind and leaves the others in order. With kLostAnswer then
// kConnectError queued, a connect call gets kConnectError, and kLostAnswer waits for the next
// request. On false the output is untouched.
bool RdmaEndpoint::TakeFault(bool connect, RdmaFault* fault) {
  MutexLock lock(&impl_->mutex);
  for (auto it = impl_->faults.begin(); it != impl_->faults.end(); ++it) {
    const bool connect_fault = *it == RdmaFault::kConnectError || *it == RdmaFault::kConnectRefused ||
                               *it == RdmaFault::kConnectWithoutAddress ||
                               *it == RdmaFault::kHoldConnectAnswer;
    if (connect_fault != connect) continue;
    *fault = *it;
    impl_->faults.erase(it);
    return true;
  }
  return false;
}

void RdmaEndpoint::LoseCompletionEvents(int count) {
  rdma::fake_verbs::LoseCompletionEvents(
      completion_handler_->GetCompletionQueue(rdma::ContextId(rdma::VerbsContexts::kTestContextId)),
      count);
}

void RdmaEndpoint::Die() {
  std::vector<uint32_t> queue_pairs;
  {
    MutexLock lock(&impl_->mutex);
    // Set before the queue pairs are killed, so that requests and answers already under way are
    // dropped as well.
    impl_->dead = true;
    for (const auto& [server_qp, client_qp] : impl_->client_queue_pairs) queue_pairs.push_back(server_qp);
  }
  rpc_server_->StopListening();
  // The numbers are gathered first and killed afterwards, so no queue pair is changed while the
  // repository iterates over them.
  std::vector<uint32_t> live;
  repository_->IterateOverQueuePairs(
      rdma::ContextId(rdma::VerbsContexts::kTestContextId),
      [&live](const std::shared_ptr<rdma::QueuePair>* /*queue_pair*/, uint32_t qp_num) {
        live.push_back(qp_num);
      });
  rdma::fake_verbs::KillQueuePairs(live);
}

// Counted afresh from what the repository holds under the test context, whereas connects() only
// ever grows.
int64_t RdmaEndpoint::queue_pair_count() const {
  int64_t count = 0;
  repository_->IterateOverQueuePairs(
      rdma::ContextId(rdma::VerbsContexts::kTestContextId),
      [&count](const std::shared_ptr<rdma::QueuePair>* /*queue_pair*/, uint32_t /*qp_num*/) {
        ++count;
      });
  return count;
}

int64_t RdmaEndpoint::requests_routed() const {
  MutexLock lock(&impl_->mutex);
  return impl_->routed;
}

int64_t RdmaEndpoint::connects() const {
  MutexLock lock(&impl_->mutex);
  return impl_->connects;
}

int64_t RdmaEndpoint::connect_calls() const {
  MutexLock lock(&impl_->mutex);
  return impl_->connect_calls;
}

void RdmaEndpoint::Route(const std::shared_ptr<rdma::QueuePair>& queue_pair, BufferView header,
                         BufferView message, BufferView data) {
  {
    MutexLock lock(&impl_->mutex);
    // Counted before the dead and fault checks, so dropped requests are included. The lock must be
    // released before TakeFault, which takes the same mutex.
    ++impl_->routed;
    if (impl_->dead) return;
  }
  RdmaFault fault;
  if (TakeFault(false, &fault)) {
    switch (fault) {
      // Returns before the dispatch, so the service method does not run at all.
      case RdmaFault::kLostAnswer:
        return;
      case RdmaFault::kCloseMidCall:
        queue_pair->Close(/*allow_already_closed=*/true);
        return;
      case RdmaFault::kClientQueuePairError: {
        uint32_t client_qp = 0;
        {
          MutexLock lock(&impl_->mutex);
          client_qp = impl_->client_queue_pairs[queue_pair->GetQpNum()];
        }
        // The receive the answer lands in fails: the client's queue pair
        // goes to ERR with an error completion, as a provider reports it.
        rdma::fake_verbs::FailNextWorkRequest(client_qp, rdma::fake_verbs::WorkQueue::kReceive,
                                              IBV_WC_LOC_PROT_ERR);
        // Goes on to dispatch the request: the fault shows only when an answer is sent to the
        // client.
        break;
      }
      default:
        break;
    }
  }
  // The answer's records go out on the queue pair in order, numbered from
  // 1; a queue pair gone meanwhile gets nothing.
  auto next_number = std::make_shared<int32_t>(1);
  // The callback may run after the queue pair or the endpoint has gone, and weak references keep
  // it from prolonging the life of either. Each request has a counter of its own, shared by the
  // copies of its callback.
  std::weak_ptr<rdma::QueuePair> weak = queue_pair;
  std::weak_ptr<Impl> impl = impl_;
  rpc_server_->DispatchRequest(
      ViewText(header), ViewText(message), std::move(data), "rdma",
      [weak, impl, next_number](std::string record, std::vector<BufferView> more_data) {
        const std::shared_ptr<rdma::QueuePair> target = weak.lock();
        const std::shared_ptr<Impl> alive = impl.lock();
        if (target == nullptr || alive == nullptr) return;
        {
          MutexLock lock(&alive->mutex);
          // Tested again here because Die may have been called between the request and its answer.
          if (alive->dead) return;
        }
        // Buffer 0 holds marker, header and message; the data follows in
        // buffers of its own (the queue pair copies what is not registered).
        const auto word = [&record](size_t at) {
          uint32_t value = 0;
          // Big-endian: bytes 0, 0, 1, 2 give 258. The cast to uint8_t keeps a char of 0x80 or
          // above from being sign-extended into the upper bits.
          for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(record[at + i]);
          return value;
        };
        // The header length is the low 24 bits of the first word, so the mask removes the top
        // byte; the second word is the message length. Lengths 40 and 100 put the end of the head
        // at kMarkerSize + 140, and anything after that in the record is data.
        const size_t head = kMarkerSize + (word(0) & 0xFFFFFF) + word(4);
        std::vector<BufferView> buffers;
        buffers.reserve(2 + more_data.size());
        buffers.push_back(PooledCopy(record.data(), head));
        if (record.size() > head) buffers.push_back(PooledCopy(record.data() + head, record.size() - head));
        // Appended after the data found in the record itself, which keeps the data in order.
        for (BufferView& view : more_data) buffers.push_back(std::move(view));
        // A plain increment, so the records of one request have to be delivered one after the
        // other.
        const int32_t number = (*next_number)++;
        // The completion callback is empty, so a failed send is not reported back to the
        // RpcServer.
        target->SendMessage(std::move(buffers), 0, number,
                            [](const std::vector<uint32_t>& /*ids*/,
                               rpc::TransportInterface::TransportError /*error*/,
                               const std::string& /*text*/, int64_t /*generation*/) {});
      });
}

}  // namespace velmora::testcluster
