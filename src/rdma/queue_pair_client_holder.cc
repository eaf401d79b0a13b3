#include "rdma/queue_pair_client_holder.h"

#include <utility>

#include "rdma/completion_handler.h"
#include "rdma/queue_pair_client.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_status_page.h"
#include "rdma/verbs_contexts.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

namespace velmora::rdma {

std::shared_ptr<QueuePairClientHolder> QueuePairClientHolder::Create(VerbsContexts* verbs_contexts) {
  auto holder = std::make_shared<QueuePairClientHolder>(Private{}, verbs_contexts);
  // A failed Initialize has destroyed what it made.
  if (!holder->completion_handler_->Initialize()) return nullptr;
  return holder;
}

QueuePairClientHolder::QueuePairClientHolder(Private, VerbsContexts* verbs_contexts)
    : verbs_contexts_(verbs_contexts),
      completion_handler_(nullptr),
      queue_pair_repository_(std::make_unique<QueuePairRepository>(verbs_contexts)) {
  completion_handler_ = std::make_unique<CompletionHandler>(verbs_contexts, queue_pair_repository_.get());
}

QueuePairClientHolder::~QueuePairClientHolder() {
  // A factory destroyed without Shutdown, or never started.
  StopAndDestroyCompletionHandlerExecutor();
  Shutdown();
  // The members go in the reverse order: repository, handler, executor.
  queue_pair_repository_.reset();
  completion_handler_.reset();
  completion_handler_executor_.reset();
}

std::shared_ptr<rpc::QueuePairClientSupport> QueuePairClientHolder::client_support() {
  return shared_from_this();
}

void QueuePairClientHolder::CreateCompletionHandlerExecutor(const std::string& factory_name,
                                                            int32_t threads) {
  CHECK(completion_handler_executor_ == nullptr);
  completion_handler_executor_ =
      std::make_unique<ThreadPoolExecutor>(factory_name + "_rdma_completion_handler", threads);
  CompletionHandler* handler = completion_handler_.get();
  for (int32_t i = 0; i < threads; ++i) {
    completion_handler_executor_->Add("CompletionHandler::Run", [handler] { handler->Run(); });
  }
}

void QueuePairClientHolder::StopAndDestroyCompletionHandlerExecutor() {
  if (completion_handler_executor_ == nullptr) return;
  completion_handler_->Stop();
  completion_handler_executor_->WaitForIdle();
  completion_handler_executor_->Shutdown();
  // The pool goes now, not with the last share of the set-up: its metrics
  // carry the factory's name, and a channel, a late completion or a retry
  // may keep the set-up alive past its factory while a new factory of the
  // same name starts.
  completion_handler_executor_.reset();
}

void QueuePairClientHolder::Shutdown() { completion_handler_->Shutdown(); }

std::shared_ptr<rpc::RpcClient> QueuePairClientHolder::MakeQueuePairClient(
    std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor) {
  return std::make_shared<QueuePairClient>(verbs_contexts_, completion_handler_.get(),
                                           queue_pair_repository_.get(), std::move(endpoint_monitor),
                                           shared_from_this());
}

void QueuePairClientHolder::AddRepositoryToStatusPage() {
  QueuePairStatusPage::GetInstance().AddRepository(queue_pair_repository_.get());
}

void QueuePairClientHolder::RemoveRepositoryFromStatusPage() {
  QueuePairStatusPage::GetInstance().RemoveRepository(queue_pair_repository_.get());
}

std::shared_ptr<RdmaClientHolder> QueuePairClientHolderMaker::Make(VerbsContexts* contexts) {
  return QueuePairClientHolder::Create(contexts);
}

}  // namespace velmora::rdma
