/*
 * Owns one completion channel and one completion queue per verbs context and passes finished RDMA
 * work to the queue pairs it belongs to. The position in both vectors, and in each thread's event
 * counters, is the context id. Initialize must fill the vectors before a thread enters Run, which
 * loops while running_ is true: wait on epoll, take channel events, re-arm the queues, poll them,
 * dispatch. Threads must have left Run before Shutdown destroys the queues they poll.
 */
#include "rdma/completion_handler.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/text.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"
#include "util/logging.h"

namespace velmora::rdma {

GlobalConstant<int32_t> rdma_completion_batch_size("rdma.completion_batch_size", 15,
                                                   "Number of completions to process in one batch");

CompletionHandler::CompletionHandler(VerbsContexts* verbs_contexts, QueuePairRepository* qp_repo)
    : verbs_contexts_(verbs_contexts), qp_repo_(qp_repo) {
  // Only the contexts are required here. A null qp_repo is accepted until HandleCompletions checks
  // it, so queues can be created without a repository.
  CHECK(verbs_contexts_ != nullptr);
  stop_event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_event_fd_ < 0) {
    LOG(WARNING) << "Could not create the completion handler's stop eventfd, Stop waits for the time-out: "
                 << ErrnoToString(errno);
  }
}

CompletionHandler::~CompletionHandler() {
  if (stop_event_fd_ >= 0) close(stop_event_fd_);
}

bool CompletionHandler::Initialize() {
  // Queues are appended in context id order, so a vector that was not empty would break the rule
  // that position equals id.
  CHECK(completion_channels_.empty());
  CHECK(completion_queues_.empty());
  for (int32_t id = 0; id < verbs_contexts_->count(); ++id) {
    if (!CreateCompletionQueue(verbs_contexts_->GetContext(ContextId(id)))) {
      // A failed CreateCompletionQueue leaves what it made in the vectors. If creating the queue
      // for id 1 fails, two channels and one queue are released here.
      Shutdown();
      return false;
    }
  }
  CHECK(completion_channels_.size() == static_cast<size_t>(verbs_contexts_->count()));
  CHECK(completion_queues_.size() == static_cast<size_t>(verbs_contexts_->count()));
  return true;
}

bool CompletionHandler::CreateCompletionQueue(VerbsContext* context) {
  IbVerbs* verbs = IbVerbs::Get();
  ibv_comp_channel* channel = verbs->ibv_create_comp_channel(context->context());
  if (channel == nullptr) {
    LOG(ERROR) << "Could not create event channel";
    return false;
  }
  // Recorded before the next step can fail, so that Shutdown finds it.
  completion_channels_.push_back(channel);
  ibv_cq* cq = verbs->ibv_create_cq(context->context(), kCompletionQueueEntries, nullptr, channel, 0);
  if (cq == nullptr) {
    LOG(ERROR) << "Could not allocate CQ";
    return false;
  }
  completion_queues_.push_back(cq);
  // Notification is one-shot and has to be requested before the first completion can raise an
  // event. The 0 asks for an event on any completion, not just solicited ones.
  if (ibv_req_notify_cq(cq, 0) != 0) {
    LOG(ERROR) << "Couldn't request CQ notification";
    return false;
  }
  // HandleCompletions reads every channel after each wait, including those with no event. On a
  // blocking descriptor the first idle channel would hang the thread.
  if (channel->fd != -1) {
    const int flags = fcntl(channel->fd, F_GETFL);
    if (flags < 0 || fcntl(channel->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      LOG(ERROR) << "Could not set fd to non-blocking";
      return false;
    }
  }
  return true;
}

ibv_cq* CompletionHandler::GetCompletionQueue(ContextId context_id) const {
  CHECK(context_id.Get() >= 0) << context_id.Get();
  CHECK(context_id.Get() < verbs_contexts_->count()) << context_id.Get();
  return completion_queues_.at(static_cast<size_t>(context_id.Get()));
}

void CompletionHandler::Shutdown() {
  // Queues go before channels, because a channel cannot be destroyed while a queue still uses it.
  // ibv_destroy_cq also waits until every event taken from the queue has been acknowledged.
  for (ibv_cq* cq : completion_queues_) {
    const int result = IbVerbs::Get()->ibv_destroy_cq(cq);
    if (result != 0) LOG(WARNING) << "ibv_destroy_cq returned " << result;
  }
  completion_queues_.clear();
  for (ibv_comp_channel* channel : completion_channels_) {
    const int result = IbVerbs::Get()->ibv_destroy_comp_channel(channel);
    if (result != 0) LOG(WARNING) << "ibv_destroy_comp_channel returned " << result;
  }
  completion_channels_.clear();
}

bool CompletionHandler::Stop() {
  // Cleared before the write, so a thread woken by the eventfd already sees false. The exchange
  // lets just one of several concurrent callers write and return true.
  const bool was_running = running_.exchange(false);
  if (was_running && stop_event_fd_ >= 0) {
    const uint64_t one = 1;
    // Never read, so it stays readable for every thread's later waits too.
    if (write(stop_event_fd_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
      LOG(WARNING) << "Could not wake the completion threads: " << ErrnoToString(errno);
    }
  }
  return was_running;
}

int32_t CompletionHandler::GetCompletionBatchSize() {
  // The lower bound keeps the polling loop finite: with a batch size of 0, an empty poll would
  // return 0, count as a full batch and repeat forever.
  return std::max<int32_t>(1, rdma_completion_batch_size.Get());
}

void CompletionHandler::AddCompletionChannelsToEPoll(int epoll_fd) const {
  for (ibv_comp_channel* channel : completion_channels_) {
    epoll_event event{};
    // Level-triggered, so a channel with an unread event keeps waking waiters. Threads with their
    // own epoll sets may wake for the same event, and one that finds it already taken moves on.
    event.events = EPOLLIN;
    event.data.u64 = 0;
    const int result = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, channel->fd, &event);
    CHECK(result == 0) << "Failed add Completion Channel File Descriptor to EPoll set: "
                       << ErrnoToString(errno);
  }
}

int CompletionHandler::CreateEpollForTest() const {
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  CHECK(epoll_fd >= 0) << "Failed to create EPoll File Descriptor: " << ErrnoToString(errno);
  AddCompletionChannelsToEPoll(epoll_fd);
  return epoll_fd;
}

void CompletionHandler::Run() {
  const int epoll_fd = CreateEpollForTest();
  if (stop_event_fd_ >= 0) {
    // Told apart from the channels by its data, though nothing needs to:
    // after any wake-up the loop checks running_.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 1;
    const int result = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_event_fd_, &event);
    CHECK(result == 0) << "Failed add the stop eventfd to EPoll set: " << ErrnoToString(errno);
  }
  std::vector<int64_t> num_handled_completion_events(completion_queues_.size(), 0);
  while (running_.load()) {
    HandleCompletions(epoll_fd, &num_handled_completion_events);
    // Acknowledging takes a lock inside the verbs library, so events are gathered and acknowledged
    // in groups.
    AckCompletionEvents(kAckThreshold, &num_handled_completion_events);
  }
  // Threshold 0 flushes every remaining count. Events left unacknowledged would make
  // ibv_destroy_cq block in Shutdown.
  AckCompletionEvents(0, &num_handled_completion_events);
  close(epoll_fd);
}

void CompletionHandler::HandleCompletionsOnce(int epoll_fd, int timeout_ms) {
  std::vector<int64_t> num_handled_completion_events(completion_queues_.size(), 0);
  HandleCompletions(epoll_fd, &num_handled_completion_events, timeout_ms);
  AckCompletionEvents(0, &num_handled_completion_events);
}

void CompletionHandler::AckCompletionEvents(int64_t threshold,
                                            std::vector<int64_t>* num_handled_completion_events) {
  for (size_t id = 0; id < num_handled_completion_events->size(); ++id) {
    int64_t& count = (*num_handled_completion_events)[id];
    // The count must exceed the threshold: with a threshold of 10, a count of 10 stays and 11 is
    // acknowledged and reset. With 0, just the empty counts are skipped.
    if (count <= threshold) continue;
    IbVerbs::Get()->ibv_ack_cq_events(completion_queues_[id], static_cast<unsigned int>(count));
    count = 0;
  }
}

void CompletionHandler::HandleCompletions(int epoll_fd, std::vector<int64_t>* num_handled_completion_events,
                                          int timeout_ms) {
  CHECK(qp_repo_ != nullptr);
  CHECK(num_handled_completion_events->size() == static_cast<size_t>(verbs_contexts_->count()));
  // The event only wakes the thread: every channel is read below.
  epoll_event event{};
  // A time-out or an interrupted wait also falls through to the polling below, so queues are
  // polled even when no event arrived.
  const int epoll_result = epoll_wait(epoll_fd, &event, 1, timeout_ms);
  CHECK(epoll_result >= 0 || errno == EINTR) << "Failed to poll for new events: " << ErrnoToString(errno);
  for (size_t id = 0; id < completion_channels_.size(); ++id) {
    ibv_cq* event_completion_queue = nullptr;
    void* cq_context = nullptr;
    if (IbVerbs::Get()->ibv_get_cq_event(completion_channels_[id], &event_completion_queue,
                                         &cq_context) != 0) {
      continue;
    }
    CHECK(event_completion_queue == completion_queues_.at(id));
    ++(*num_handled_completion_events)[id];
    // Re-arming comes before polling. A completion that arrives after this call raises a new
    // event, and an earlier one is found by the poll; in the reverse order, one landing between
    // the two would go unnoticed.
    if (ibv_req_notify_cq(event_completion_queue, 0) != 0) {
      // The next wait, at most a second away, starts a round that polls.
      LOG(ERROR) << "context=" << id << ": Couldn't request next CQ notification";
      return;
    }
  }
  // Rounds over every CQ while any returns a full batch.
  bool full_batch = true;
  // With a batch size of 15, results of 15 and 3 cause another round over both queues, while 14
  // and 3 end the loop. Taking one batch per queue in turn keeps a busy queue from starving the
  // others.
  while (full_batch) {
    full_batch = false;
    const int32_t batch_size = GetCompletionBatchSize();
    for (size_t id = 0; id < completion_queues_.size(); ++id) {
      if (PollCompletionQueue(static_cast<int32_t>(id), batch_size) == batch_size) full_batch = true;
    }
  }
}

int CompletionHandler::PollCompletionQueue(int32_t context_id, int32_t batch_size) {
  // One array per thread, grown to the largest batch it has polled.
  thread_local std::vector<ibv_wc> completions;
  if (completions.size() < static_cast<size_t>(batch_size)) completions.resize(static_cast<size_t>(batch_size));
  const int result = ibv_poll_cq(completion_queues_[static_cast<size_t>(context_id)], batch_size,
                                 completions.data());
  if (result < 0) {
    LOG(ERROR) << "context=" << context_id << "Failed to poll "
               << "completions from the CQ: ret = " << result;
    // The batch size is at least 1, so 0 never counts as a full batch and a failing queue does not
    // keep the loop going.
    return 0;
  }
  std::shared_ptr<QueuePair> queue_pair;
  for (int i = 0; i < result; ++i) {
    const ibv_wc& completion = completions[static_cast<size_t>(i)];
    // Neighbouring completions often share a queue pair, so the last lookup is reused: numbers 7,
    // 7, 9 need two lookups. The shared_ptr keeps the queue pair alive while it handles its
    // completion.
    if (queue_pair == nullptr || queue_pair->GetQpNum() != completion.qp_num) {
      queue_pair = qp_repo_->GetQueuePair(ContextId(context_id), completion.qp_num);
    }
    if (queue_pair == nullptr) {
      LOG(ERROR) << "Received completion for unknown context_id=" << context_id
                 << ", qp=" << completion.qp_num << " opcode " << WcOpcodeName(completion.opcode)
                 << " status " << static_cast<int>(completion.status);
      continue;
    }
    queue_pair->HandleWorkCompletion(completion);
  }
  // Includes completions skipped for an unknown queue pair, since they too were taken off the
  // queue and more may follow.
  return result;
}

}  // namespace velmora::rdma
