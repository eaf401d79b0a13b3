#pragma once

// The "/pools" status page ("Thread Pools"): every live thread pool with its running and
// queued tasks.  One process-wide object, created on first use; pools
// register when constructed and leave when shut down.
//
// Lock order: the page's mutex before a pool's mutex.

#include <set>
#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace velmora {

class ThreadPoolExecutor;

class ThreadPoolStatusPage : public StatusServerPage {
 public:
  ThreadPoolStatusPage();
  ~ThreadPoolStatusPage() override;
  ThreadPoolStatusPage(const ThreadPoolStatusPage&) = delete;
  ThreadPoolStatusPage& operator=(const ThreadPoolStatusPage&) = delete;

  void RegisterPool(ThreadPoolExecutor* pool);
  void UnregisterPool(ThreadPoolExecutor* pool);

  // One heading and table per pool; empty without pools.
  std::string GetHtmlBody(const std::string& sub_path) override;
  // Reached by its path only; left out of the default menu.
  bool IsHidden() const override { return true; }

 private:
  Mutex mutex_;
  std::set<ThreadPoolExecutor*> pools_ GUARDED_BY(mutex_);
};

ThreadPoolStatusPage* GetThreadPoolStatusPage();

}  // namespace velmora
