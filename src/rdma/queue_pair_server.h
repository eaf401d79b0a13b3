#pragma once

// QueuePairServer: the serving side of the queue-pair protocol.  It accepts
// a client's queue pair (the answer to its connectQueuePair call), gives
// the new server queue pair the shared receive queue of the client's
// admission key (target, priority, FIFO flag) on the context that serves
// the client, hands every request arriving on its queue pairs to one
// request handler, and shuts down in two steps.
//
//   QueuePairServer server(contexts, &handler, &repository);
//   server.SetRequestHandler(route);                 // before any accept
//   address = server.AcceptConnection(peer_ip, client_address, key, qos, &id);
//   ... repository.CheckQueuePairs() every second ...
//   server.InitiateShutdown();
//   while (!server.CheckShutdownComplete()) { sweep, wait }
//
// RequestLimiter: one shared receive queue of "rdma.max_receive_verbs_per_target"
// 10240-byte receives per admission key and context, which bounds what a
// key's clients can have in flight there.  It posts its first receive at
// once and the others on the one-thread pool "background_post_receive";
// every consumed receive is posted again at once, unless the limiter is
// blocked, when it waits (marked pending) until Unblock.
// AdmissionKeyRequestLimiters holds a key's limiters, one per context, and
// blocks and unblocks them together (counted).
//
// Thread safety: AcceptConnection runs in parallel with itself (the server
// lock shared); InitiateShutdown and CheckShutdownComplete take it
// exclusively.  A limiter's receives are consumed on completion threads
// under its lock shared; Block, Unblock and the destructor take it
// exclusively.  The request handler is set before the first accept and
// read without a lock.

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/ip_address.h"
#include "net/qos_settings.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/queue_pair.h"
#include "rdma/verbs_context.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace velmora {
class ThreadPoolExecutor;
}  // namespace velmora

namespace velmora::rdma {

class CompletionHandler;
class QueuePairRepository;
class VerbsContexts;

// "rdma.max_receive_verbs_per_target".
extern GlobalConstant<uint32_t> rdma_max_receive_verbs_per_target;

// The one-thread pool "background_post_receive" of all limiters.
ThreadPoolExecutor* GetBackgroundPostReceiveExecutor();

// The receive slots of one limiter: the tunable, clamped to [1, 65536]
// with a Warning (a registry value past 2^31 would otherwise fail every
// accept).
int32_t MaxReceiveVerbsPerTarget();

struct AdmissionKey {
  std::string target;
  int32_t priority = 0;
  bool is_fifo = false;

  friend bool operator==(const AdmissionKey&, const AdmissionKey&) = default;
  size_t Hash() const;
  // "AdmissionKey(target=<t>, priority=<p>, is_fifo=true|false)".
  std::string ToString() const;
};

}  // namespace velmora::rdma

template <>
struct std::hash<velmora::rdma::AdmissionKey> {
  size_t operator()(const velmora::rdma::AdmissionKey& key) const { return key.Hash(); }
};

namespace velmora::rdma {

class RequestLimiter final : public RequestLimiterInterface {
 public:
  enum class State : int32_t { OPEN = 0, BLOCKED = 1, SHUTDOWN = 2 };

  // An SRQ of `slots` receives on `pd` (fatal when it cannot be made),
  // posting them at once unless `start_blocked`.
  RequestLimiter(ibv_pd* pd, int32_t slots, AdmissionKey key, ContextId context_id,
                 bool start_blocked);
  // Waits for queued background posts (which post nothing any more), then
  // destroys the SRQ; after every queue pair on it.
  ~RequestLimiter() override;
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  ibv_srq* srq() const { return srq_; }

  // RequestLimiterInterface.
  void ConsumeReceivedBuffer(BufferView* buffer) override;
  // "<key> receive verbs posted: <n>, currently blocked: yes|no, unblock
  // events: <n>".
  std::string ToString() const override;

  // The index of the slot `buffer_view` points at; fatal outside the slots.
  size_t GetBufferViewSlotId(const BufferView* buffer_view) const;
  void PostReceive(size_t slot) REQUIRES_SHARED(mutex_);
  void AsyncPostReceive(size_t slot);
  void DoAsyncPostReceive(size_t slot);
  // Fatal unless OPEN / BLOCKED.
  void Block();
  void Unblock();

  int32_t posted_receive_verbs() const { return posted_receive_verbs_.load(); }
  int32_t max_receive_verbs() const { return max_receive_verbs_; }
  State state() const;

 private:
  void MarkPending(size_t slot) REQUIRES_SHARED(mutex_);

  ibv_srq* srq_ = nullptr;
  const int32_t max_receive_verbs_;
  const AdmissionKey key_;
  const ContextId context_id_;
  std::vector<BufferView> receive_buffers_;
  // One bit per slot: waiting to be posted again.  Set under the shared lock
  // by several threads (atomic OR), read and cleared under the exclusive one.
  std::vector<std::atomic<uint64_t>> pending_reposts_;
  std::atomic<int32_t> posted_receive_verbs_{0};
  mutable ReaderWriterMutex mutex_;
  uint32_t unblock_events_ GUARDED_BY(mutex_) = 0;
  State state_ GUARDED_BY(mutex_) = State::OPEN;
  ReferenceCount pending_async_posts_;
};

class AdmissionKeyRequestLimiters {
 public:
  explicit AdmissionKeyRequestLimiters(const VerbsContexts* verbs_contexts);
  ~AdmissionKeyRequestLimiters();
  AdmissionKeyRequestLimiters(const AdmissionKeyRequestLimiters&) = delete;
  AdmissionKeyRequestLimiters& operator=(const AdmissionKeyRequestLimiters&) = delete;

  // Owned here; std::out_of_range for a context id beyond the contexts.
  RequestLimiter* GetOrCreateLimiter(const AdmissionKey& key, ContextId context_id);
  // Counted: the limiters open again after as many unblocks as blocks.
  void SetBlocked(bool block);

 private:
  const VerbsContexts* const verbs_contexts_;
  ReaderWriterMutex mutex_;
  std::vector<std::unique_ptr<RequestLimiter>> limiters_ GUARDED_BY(mutex_);
  int32_t block_count_ GUARDED_BY(mutex_) = 0;
};

class QueuePairServer : public QueuePairServerInterface {
 public:
  enum class State : int32_t { ACTIVE = 0, IN_SHUTDOWN = 1, SHUTDOWN_COMPLETE = 2 };
  using RequestHandler = std::function<void(const std::shared_ptr<QueuePair>& queue_pair,
                                            BufferView header, BufferView message,
                                            BufferView data, int64_t request_size,
                                            bool has_shard_id, int64_t shard_id)>;

  // All three outlive the server; `completion_handler` runs over
  // `queue_pair_repository`.
  QueuePairServer(VerbsContexts* verbs_contexts, CompletionHandler* completion_handler,
                  QueuePairRepository* queue_pair_repository);
  // Fatal unless SHUTDOWN_COMPLETE.  Empties the repository, then destroys
  // the limiters.
  ~QueuePairServer() override;
  QueuePairServer(const QueuePairServer&) = delete;
  QueuePairServer& operator=(const QueuePairServer&) = delete;

  void SetRequestHandler(RequestHandler handler);
  // The address of the new server queue pair connected to `remote`; an
  // empty address when refused (shutting down, no queue pair, no connect).
  // `*context_id` is set on success.
  pbrpc::QueuePairAddress AcceptConnection(const IpAddress& peer,
                                           const pbrpc::QueuePairAddress& remote,
                                           const AdmissionKey& key, const rpc::QosSettings& qos,
                                           ContextId* context_id);
  // QueuePairServerInterface.
  void RouteRequest(const std::shared_ptr<QueuePair>& queue_pair, BufferView header,
                    BufferView message, BufferView data, int64_t request_size, bool has_shard_id,
                    int64_t shard_id) override;

  // ACTIVE -> IN_SHUTDOWN, closing every queue pair.
  void InitiateShutdown();
  // IN_SHUTDOWN -> SHUTDOWN_COMPLETE once the repository is empty.
  bool CheckShutdownComplete();
  // The queue pair's text, or "UNKNOWN/DELETED".
  std::string QueuePairToString(ContextId context_id, uint32_t qp_num) const;

  // The limiters of a key (made on first use; they live as long as the
  // server).
  AdmissionKeyRequestLimiters* GetOrCreateRequestLimiters(const AdmissionKey& key);
  State state() const;

 private:
  VerbsContexts* const verbs_contexts_;
  CompletionHandler* const completion_handler_;
  QueuePairRepository* const queue_pair_repository_;
  mutable ReaderWriterMutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::ACTIVE;
  RequestHandler request_handler_;
  ConcurrentHashmap<AdmissionKey, std::shared_ptr<AdmissionKeyRequestLimiters>> request_limiters_;
};

}  // namespace velmora::rdma
