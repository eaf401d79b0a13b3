#pragma once

// CompletionHandler: the completion loop of the RDMA transport.  It owns one
// completion channel and one completion queue per device context (every
// queue pair of a context, client or server, sends and receives on that
// context's CQ), waits for completion events, polls the CQs in batches of
// "rdma.completion_batch_size" and hands every completion to its queue pair,
// which it finds in the queue-pair repository by (context id, qp number).
//
//   CompletionHandler handler(contexts, &repository);
//   if (!handler.Initialize()) ...                  // logged; sockets only
//   ... QueuePair::CreateForClient(context, handler.GetCompletionQueue(id), ...)
//   executor.Add("CompletionHandler::Run", [&] { handler.Run(); });   // n times
//   handler.Stop(); executor.WaitForIdle(); handler.Shutdown();
//
// Every Run is one completion thread with its own epoll instance over all
// channels (non-blocking, so a thread woken with others for one event does
// not block), its own counts of the CQ events it took, acknowledged in bulk
// once it holds more than 1000 of one context and all at its end.  Each
// wait times out after a second and is followed by a polling round over
// every CQ, so a completion whose event was lost is still handled within
// about a second.  A CQ that returns a full batch makes the whole round run
// again at once.  Stop writes an eventfd that every Run's epoll set also
// watches, so a waiting thread wakes and ends at once rather than at its
// time-out; the eventfd is never read, so a Stop that lands between a
// thread's check of running_ and its wait is not missed.
//
// Thread safety: Run on any number of threads at once; Stop from any
// thread.  Initialize and Shutdown while no Run is running.  The completions
// of one queue pair may be handled on several threads at once: the queue
// pair and the repository are made for that.

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/global_constant.h"
#include "rdma/verbs_context.h"

namespace velmora::rdma {

class QueuePairRepository;
class VerbsContexts;

// "rdma.completion_batch_size".
extern GlobalConstant<int32_t> rdma_completion_batch_size;

class CompletionHandler {
 public:
  static constexpr int kCompletionQueueEntries = 10000;
  static constexpr int kEpollTimeoutMs = 1000;
  // A thread acknowledges a context's events once it holds more than this.
  static constexpr int64_t kAckThreshold = 1000;

  // Both outlive the handler.
  CompletionHandler(VerbsContexts* verbs_contexts, QueuePairRepository* qp_repo);
  // Frees the lists and closes the stop eventfd: Shutdown destroys the
  // verbs objects.
  ~CompletionHandler();
  CompletionHandler(const CompletionHandler&) = delete;
  CompletionHandler& operator=(const CompletionHandler&) = delete;

  // One channel and CQ per context, in id order; false (logged at Error,
  // everything made destroyed again) when one cannot be made.
  bool Initialize();
  // The CQ of a context; fatal for an id out of range.
  ibv_cq* GetCompletionQueue(ContextId context_id) const;

  // One completion thread's loop; returns after Stop.
  void Run();
  // Ends every Run, waking the ones inside their wait; returns whether it
  // was running.
  bool Stop();
  // Destroys every CQ, then every channel (failures logged at Warning).
  void Shutdown();

  // An epoll instance watching every channel, for HandleCompletionsOnce.
  int CreateEpollForTest() const;
  // One wait (at most `timeout_ms`) and its polling rounds with fresh event
  // counts, then every event acknowledged.
  void HandleCompletionsOnce(int epoll_fd, int timeout_ms = kEpollTimeoutMs);

  // The current "rdma.completion_batch_size", at least 1: 0 would count
  // every poll as a full batch and poll for ever.
  static int32_t GetCompletionBatchSize();

 private:
  bool CreateCompletionQueue(VerbsContext* context);
  void AddCompletionChannelsToEPoll(int epoll_fd) const;
  void HandleCompletions(int epoll_fd, std::vector<int64_t>* num_handled_completion_events,
                         int timeout_ms = kEpollTimeoutMs);
  void AckCompletionEvents(int64_t threshold, std::vector<int64_t>* num_handled_completion_events);
  // Polls one batch of the context's CQ and hands it out; the number polled.
  int PollCompletionQueue(int32_t context_id, int32_t batch_size);

  VerbsContexts* const verbs_contexts_;
  QueuePairRepository* const qp_repo_;
  std::vector<ibv_comp_channel*> completion_channels_;
  std::vector<ibv_cq*> completion_queues_;
  std::atomic<bool> running_{true};
  // Readable once Stop ran; -1 when it could not be made (Stop then takes
  // effect at the next time-out).
  int stop_event_fd_ = -1;
};

}  // namespace velmora::rdma
