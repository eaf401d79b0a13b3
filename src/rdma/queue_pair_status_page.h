#pragma once

// QueuePairStatusPage: "/verbs", "RDMA Queue Pairs".  For every registered
// queue-pair repository (one per network client with RDMA, in registration
// order) and every device context, a heading with the context's text and a
// table of its queue pairs (number and text); "No RDMA RPC clients
// registered" when there is none.  Every text is escaped: a server queue
// pair's text carries the target name its client sent, a context's the
// device name read from sysfs.
//
// One instance per process (GetInstance), listed only on the internal
// landing page while RDMA is set up (VerbsContexts::Get() not null), on
// both while it is not.
//
// Thread safety: any thread.  mutex_ is held while the list changes and
// through each page generation, so a repository cannot leave while it is
// shown.  Lock order: mutex_, then a repository's stripe, then a queue
// pair's lock.

#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace velmora::rdma {

class QueuePairRepository;

class QueuePairStatusPage : public StatusServerPage {
 public:
  static QueuePairStatusPage& GetInstance();

  // Appends it (a repository may be listed more than once).
  void AddRepository(const QueuePairRepository* repository);
  // Removes its first entry; nothing when it is not listed.
  void RemoveRepository(const QueuePairRepository* repository);

  std::string GetHtmlBody(const std::string& sub_path) override;
  bool IsHidden() const override;

  // Use GetInstance: repositories register with the single instance.
  QueuePairStatusPage();

 private:
  Mutex mutex_;
  std::vector<const QueuePairRepository*> repositories_ GUARDED_BY(mutex_);
};

}  // namespace velmora::rdma
