/*
 * Renders the queue pairs of the registered repositories as HTML. The list holds raw pointers the
 * page does not own, so a repository has to be removed before it is destroyed. With an empty list
 * the page returns early, before it looks at the device contexts, which need not exist then.
 */
#include "rdma/queue_pair_status_page.h"

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"
#include "util/logging.h"

namespace velmora::rdma {

// The instance is allocated once and not deleted, so it can still be used while other static
// objects are being destroyed.
QueuePairStatusPage& QueuePairStatusPage::GetInstance() {
  static QueuePairStatusPage* const page = new QueuePairStatusPage();
  return *page;
}

QueuePairStatusPage::QueuePairStatusPage() : StatusServerPage("/verbs", "RDMA Queue Pairs") {}

void QueuePairStatusPage::AddRepository(const QueuePairRepository* repository) {
  MutexLock lock(&mutex_);
  repositories_.push_back(repository);
}

void QueuePairStatusPage::RemoveRepository(const QueuePairRepository* repository) {
  MutexLock lock(&mutex_);
  auto it = std::find(repositories_.begin(), repositories_.end(), repository);
  if (it != repositories_.end()) repositories_.erase(it);
}

bool QueuePairStatusPage::IsHidden() const { return VerbsContexts::Get() != nullptr; }

std::string QueuePairStatusPage::GetHtmlBody(const std::string& /*sub_path*/) {
  MutexLock lock(&mutex_);
  if (repositories_.empty()) return "No RDMA RPC clients registered";
  const VerbsContexts* contexts = VerbsContexts::Get();
  CHECK(contexts != nullptr);
  std::string body;
  for (const QueuePairRepository* repository : repositories_) {
    // The smaller count bounds the ids, so each is valid on both sides: 2 contexts and a
    // repository of 1 give id 0 alone.
    const int32_t count = std::min(contexts->count(), repository->num_contexts());
    for (int32_t id = 0; id < count; ++id) {
      body += "<h3>" + EscapeHtml(contexts->GetContext(ContextId(id))->ToString()) + "</h3>\n";
      body += "\n<p>\n<table class=\"mainTable\">\n";
      repository->IterateOverQueuePairs(
          ContextId(id), [&body](const std::shared_ptr<QueuePair>* queue_pair, uint32_t qp_num) {
            body += "<tr class=\"mainTable\"><td>" + std::to_string(qp_num) + "</td><td>" +
                    EscapeHtml((*queue_pair)->ToString()) + "</td></tr>";
          });
      body += "</table>\n";
    }
  }
  return body;
}

}  // namespace velmora::rdma
