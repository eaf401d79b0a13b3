/*
 * Keeps the name-to-metric map and the global qualifiers behind one mutex, and uses a second,
 * reader-writer lock to hold off the removal of metrics while a walk is calling into them. A walk
 * copies the map under the mutex, then runs its callback with just the shared walk lock held.
 */
#include "metrics/metric_registry.h"

#include <cstdio>
#include <cstdlib>

#include "base/backtrace.h"
#include "base/never_destroyed.h"
#include "metrics/metric_base.h"
#include "util/logging.h"

namespace velmora {

MetricRegistry& MetricRegistry::Get() {
  // Metrics are made and destroyed also during exit, by threads that are
  // not joined before it.
  static NeverDestroyed<MetricRegistry> registry;
  return *registry;
}

void MetricRegistry::Register(Metric* metric) {
  CHECK(!metric->name().empty()) << metric->name();
  CHECK(metric->name()[0] == '/') << metric->name();
  CHECK(metric->name().find("-") == std::string::npos) << metric->name();
  MutexLock lock(&mutex_);
  if (!metrics_.emplace(metric->name(), metric).second) {
    // Two definitions of one name are a build mistake; the stack names the
    // second definition's unit.
    std::printf("Metric %s was already registered\n", metric->name().c_str());
    PrintStackTrace(stdout);
    // abort need not flush stdio buffers, so without this the report could be lost.
    std::fflush(stdout);
    std::abort();
  }
}

void MetricRegistry::Unregister(Metric* metric) {
  // Same lock order as WalkMetrics. Taken the other way round, this thread could hold mutex_ while
  // waiting for a walk that itself waits for mutex_ in GetMetrics.
  WriterLock walks(&walk_mutex_);
  MutexLock lock(&mutex_);
  const auto it = metrics_.find(metric->name());
  // The pointer must match too, so that a metric which never got the name cannot remove the entry
  // of the one that holds it.
  if (it != metrics_.end() && it->second == metric) {
    metrics_.erase(it);
  }
}

std::map<std::string, Metric*> MetricRegistry::GetMetrics() const {
  MutexLock lock(&mutex_);
  return metrics_;
}

bool MetricRegistry::Contains(const std::string& name) const {
  MutexLock lock(&mutex_);
  return metrics_.contains(name);
}

void MetricRegistry::WalkMetrics(const std::function<void(Metric*)>& fn) const {
  ReaderLock walk(&walk_mutex_);
  // The copy lives until the loop ends; a metric registered meanwhile is not visited.
  for (const auto& [name, metric] : GetMetrics()) {
    fn(metric);
  }
}

void MetricRegistry::ResetAll() {
  WalkMetrics([](Metric* metric) { metric->Reset(); });
}

void MetricRegistry::InsertStringPair(const std::string& key, const std::string& value) {
  MutexLock lock(&mutex_);
  global_qualifiers_.emplace(key, value);
}

void MetricRegistry::EraseStringPair(const std::string& key) {
  MutexLock lock(&mutex_);
  global_qualifiers_.erase(key);
}

std::vector<std::string> MetricRegistry::GetGlobalQualifiers() const {
  MutexLock lock(&mutex_);
  std::vector<std::string> qualifiers;
  qualifiers.reserve(global_qualifiers_.size());
  for (const auto& [key, value] : global_qualifiers_) {
    qualifiers.push_back(key + "=" + value);
  }
  return qualifiers;
}

}  // namespace velmora
