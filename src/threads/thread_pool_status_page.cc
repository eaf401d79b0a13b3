/*
 * Builds an HTML page with one table of tasks per registered thread pool. Pools enter and leave a
 * shared set under the page's mutex, and GetHtmlBody walks that set under the same mutex, taking a
 * task snapshot from each pool.
 */
#include "threads/thread_pool_status_page.h"

#include <sstream>

#include "base/never_destroyed.h"
#include "base/text.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"

namespace velmora {

ThreadPoolStatusPage::ThreadPoolStatusPage() : StatusServerPage("/pools", "Thread Pools") {}
ThreadPoolStatusPage::~ThreadPoolStatusPage() = default;

void ThreadPoolStatusPage::RegisterPool(ThreadPoolExecutor* pool) {
  MutexLock lock(&mutex_);
  // A set keeps one entry for a pool registered twice, so a single UnregisterPool removes it.
  pools_.insert(pool);
}

void ThreadPoolStatusPage::UnregisterPool(ThreadPoolExecutor* pool) {
  MutexLock lock(&mutex_);
  pools_.erase(pool);
}

std::string ThreadPoolStatusPage::GetHtmlBody(const std::string& sub_path) {
  std::ostringstream out;
  // Held for the whole walk: UnregisterPool waits until the page is built, so a pool that
  // unregisters before its destruction stays valid here.
  MutexLock lock(&mutex_);
  for (ThreadPoolExecutor* pool : pools_) {
    out << "<h2>Pool \"" << pool->GetName() << "\"</h2>"
        << "<table class=\"mainTable\">\n";
    const std::vector<ThreadPoolExecutor::Task> tasks = pool->GetTaskSnapshot();
    if (tasks.empty()) {
      out << "<tr><td>No tasks.</td></tr>";
    } else {
      const int64_t now = GetClock()->SteadyNowNs();
      out << "<tr><td style='font-weight: bold'>#</td>"
          << "<td style='font-weight: bold'>Thread ID</td>"
          << "<td style='font-weight: bold'>Queued for</td>"
          << "<td style='font-weight: bold'>Running for</td>"
          << "<td style='font-weight: bold'>Task</td></tr>\n";
      int row = 0;
      for (const ThreadPoolExecutor::Task& task : tasks) {
        const bool queued = task.worker_index == -1;
        // A queued task has no start yet, so its wait runs up to now. Enqueued at 2 s with now at
        // 5 s, it shows 3 s queued; started at 4 s, it shows 2 s queued and 1 s running.
        const int64_t started = queued ? now : task.start_time_ns;
        out << "<tr class=\"mainTable\">"
            << "<td>" << row++ << "</td>"
            << "<td>" << (queued ? std::string() : std::to_string(task.worker_index)) << "</td>"
            << "<td>" << FormatDurationNs(started - task.enqueue_time_ns) << "</td>"
            << "<td>" << (queued ? std::string() : FormatDurationNs(now - task.start_time_ns))
            << "</td>"
            << "<td>" << task.name << "</td>"
            << "</tr>";
      }
    }
    out << "</table>";
  }
  return out.str();
}

ThreadPoolStatusPage* GetThreadPoolStatusPage() {
  // Pools are made and shut down also during exit.
  static NeverDestroyed<ThreadPoolStatusPage> page;
  return page.get();
}

}  // namespace velmora
