#pragma once

// The process-wide registry of metrics by name, and the global qualifiers
// (process-wide key=value pairs such as "client-uuid", "hostname" and
// "service-uuid") that the exports attach to every sample.
//
// Thread safety: every operation may run on any thread.  One mutex guards
// both maps; no metric operation runs while it is held.  Walks that call
// into metrics use WalkMetrics, which also keeps every visited metric alive
// (a metric's destructor waits for walks in progress), so metrics that die
// at run time (per-connection, per-pool) are never reached after their end.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class Metric;
template <typename T>
class NeverDestroyed;

class MetricRegistry {
 public:
  // Created on first use, whatever the order of static initialisation.
  static MetricRegistry& Get();

  // Checks the name (fatal: empty, no leading '/', contains '-'), then
  // inserts it.  A taken name prints "Metric <name> was already registered"
  // and the stack on standard output and aborts the process.
  void Register(Metric* metric);
  // Removes the metric's name; an unknown name is ignored.  Waits for walks
  // in progress; must not be called from inside a walk.
  void Unregister(Metric* metric);

  // A copy of the map from name to metric, in byte order of the names.
  // Calling into the metrics of the copy is safe only for metrics that live
  // until exit; walks over all metrics use WalkMetrics.
  std::map<std::string, Metric*> GetMetrics() const;
  // Whether a metric of that name is registered: code that makes metrics
  // from names it meets at run time checks before it registers one.
  bool Contains(const std::string& name) const;
  // Calls fn for every registered metric in name order, on a copy taken
  // under the mutex and without holding it; metrics cannot be destroyed
  // while the walk runs.  fn must not destroy metrics.
  void WalkMetrics(const std::function<void(Metric*)>& fn) const;
  // Metric::Reset of every metric, in name order.
  void ResetAll();

  // Adds a global qualifier unless the key is present (the first value stays).
  void InsertStringPair(const std::string& key, const std::string& value);
  // Removes the global qualifier `key`; an unknown key is ignored.  Tests
  // use it to leave the process-wide qualifiers as they found them.
  void EraseStringPair(const std::string& key);
  // "key=value" per global qualifier, in key order.
  std::vector<std::string> GetGlobalQualifiers() const;

 private:
  friend class NeverDestroyed<MetricRegistry>;
  MetricRegistry() = default;

  mutable Mutex mutex_;
  std::map<std::string, Metric*> metrics_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> global_qualifiers_ GUARDED_BY(mutex_);
  // Held shared by walks and exclusively by Unregister; taken before mutex_.
  mutable ReaderWriterMutex walk_mutex_;
};

}  // namespace velmora
