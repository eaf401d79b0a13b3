/*
 * Charges and releases bytes against one budget, with a single mutex around the total, the charged
 * bytes, the peak and the count of active caches. The charging paths end in ChargeLocked and
 * differ in what comes before it: Allocate waits on the condition variable, TryAllocate gives up,
 * Charge goes straight in. Deallocate and SetTotalCacheSize wake all waiters, which then test the
 * fit again for themselves. Apart from the constructor's Set, the gauges change while the mutex is
 * held, together with the fields they mirror.
 */
#include "cache/object_cache_allocator.h"

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_note_filter.h"
#include "options/object_cache_size.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr int64_t kNsPerSecond = 1000 * 1000 * 1000;

GaugeMetricWithStats g_current_active_caches("/client/cache/current_active_caches",
                                             "Number of currently active caches");
// Set to an absolute value, so with several allocators the last one constructed or resized decides
// it. The current-size gauge below moves by increments and so adds up the charges of all
// allocators.
GaugeMetric g_max_cache_size_bytes("/client/cache/max_cache_size_bytes",
                                   "Maximum number of bytes available for caching");
GaugeMetricWithStats g_current_cache_size_bytes("/client/cache/current_cache_size_bytes",
                                                "Number of bytes currently cached");
SizeHistogramMetric g_allocation_size("/client/cache/allocation_size", "");
CounterMetric g_blocked_waiting_for_memory(
    "/client/cache/blocked_waiting_for_memory",
    "Number of times an object allocation had to wait for memory to become available",
    {new MetricUpperLimit(kLogLevel_INFO, 0)});
LatencyHistogramMetric g_blocked_waiting_for_memory_time(
    "/client/cache/blocked_waiting_for_memory_time",
    "Histogram of times an IO calls were blocked waiting for memory",
    {new MetricUpperLimit(kLogLevel_INFO, 2 * kNsPerSecond),
     new MetricUpperLimit(kLogLevel_WARNING, 15 * kNsPerSecond),
     new MetricUpperLimit(kLogLevel_ERROR, 60 * kNsPerSecond)});
GaugeMetric g_current_blocked_waiting_for_memory(
    "/client/cache/current_blocked_waiting_for_memory",
    "Number object allocations waiting for memory to become available",
    {new MetricUpperLimit(kLogLevel_INFO, 0)});

}  // namespace

// The local static is initialized once even when several threads race to the first call. Callers
// get a copy of the shared_ptr, and the one on the heap keeps the use count above zero.
std::shared_ptr<ObjectCacheAllocator> ObjectCacheAllocator::Get() {
  // Never destroyed: caches may release memory while the process exits.
  static const auto* const allocator = new std::shared_ptr<ObjectCacheAllocator>(
      std::make_shared<ObjectCacheAllocator>(GetDefaultObjectCacheSize()));
  return *allocator;
}

ObjectCacheAllocator::ObjectCacheAllocator(int64_t total_cache_size)
    : total_cache_size_(total_cache_size) {
  g_max_cache_size_bytes.Set(total_cache_size);
}

ObjectCacheAllocator::~ObjectCacheAllocator() = default;

void ObjectCacheAllocator::SetTotalCacheSize(int64_t bytes) {
  LOG(INFO) << "Setting total object cache size to " << bytes << " bytes";
  MutexLock lock(&mutex_);
  total_cache_size_ = bytes;
  g_max_cache_size_bytes.Set(bytes);
  // A larger total may let waiters in.
  memory_available_.NotifyAll();
}

void ObjectCacheAllocator::Allocate(int64_t size) {
  MutexLock lock(&mutex_);
  if (!FitsLocked(size)) {
    g_blocked_waiting_for_memory.Increment();
    g_current_blocked_waiting_for_memory.IncrementBy(1);
    LatencyHistogramMetric::ScopeTimer timer(&g_blocked_waiting_for_memory_time);
    // Tested again after each wakeup, because wakeups can be spurious and another thread may have
    // taken the room first. Wait gives up the mutex while asleep and holds it again on return, so
    // the passing test and the charge below are one atomic step.
    while (!FitsLocked(size)) {
      memory_available_.Wait(&lock);
    }
    g_current_blocked_waiting_for_memory.DecrementBy(1);
  }
  ChargeLocked(size);
}

bool ObjectCacheAllocator::FitsLocked(int64_t size) {
  // A charge larger than the whole total could never fit: it goes in once
  // nothing else is charged rather than waiting forever.
  return current_cache_size_ + size <= total_cache_size_ || current_cache_size_ == 0;
}

bool ObjectCacheAllocator::TryAllocate(int64_t size) {
  MutexLock lock(&mutex_);
  // Makes no exception for an empty budget, unlike FitsLocked: with a total of 2 MiB, a request
  // for 3 MiB gets false even when nothing is charged.
  if (current_cache_size_ + size > total_cache_size_) {
    return false;
  }
  ChargeLocked(size);
  return true;
}

void ObjectCacheAllocator::Charge(int64_t size) {
  MutexLock lock(&mutex_);
  ChargeLocked(size);
}

void ObjectCacheAllocator::ChargeLocked(int64_t size) {
  g_allocation_size.AddSample(size, 1);
  current_cache_size_ += size;
  if (current_cache_size_ > max_cache_size_seen_) {
    max_cache_size_seen_ = current_cache_size_;
  }
  g_current_cache_size_bytes.IncrementBy(size);
  memory_available_.NotifyOne();
}

void ObjectCacheAllocator::Deallocate(int64_t size) {
  MutexLock lock(&mutex_);
  CHECK(current_cache_size_ >= size) << current_cache_size_ << " < " << size;
  current_cache_size_ -= size;
  g_current_cache_size_bytes.DecrementBy(size);
  // Every waiter checks whether it fits now: a single one woken could be a
  // large request that still does not fit, leaving a smaller one asleep
  // although there is room for it.
  memory_available_.NotifyAll();
}

void ObjectCacheAllocator::RegisterCache() {
  MutexLock lock(&mutex_);
  ++number_of_active_caches_;
  g_current_active_caches.IncrementBy(1);
}

void ObjectCacheAllocator::UnregisterCache() {
  MutexLock lock(&mutex_);
  --number_of_active_caches_;
  g_current_active_caches.DecrementBy(1);
}

int64_t ObjectCacheAllocator::GetCurrentMaxCacheSizeBytes() {
  MutexLock lock(&mutex_);
  // A negative count means more UnregisterCache than RegisterCache calls. It is caught here, at
  // the next question for a share, not at the decrement.
  CHECK(number_of_active_caches_ >= 0) << number_of_active_caches_;
  if (number_of_active_caches_ == 0) {
    return total_cache_size_;
  }
  // Rounds down, so the shares together stay within the total: 10 bytes among 3 caches give 3
  // each.
  return total_cache_size_ / number_of_active_caches_;
}

int64_t ObjectCacheAllocator::total_cache_size() {
  MutexLock lock(&mutex_);
  return total_cache_size_;
}

int64_t ObjectCacheAllocator::current_cache_size() {
  MutexLock lock(&mutex_);
  return current_cache_size_;
}

int64_t ObjectCacheAllocator::max_cache_size_seen() {
  MutexLock lock(&mutex_);
  return max_cache_size_seen_;
}

double ObjectCacheAllocator::usage_ratio() {
  MutexLock lock(&mutex_);
  // Converted before dividing, as integer division would give 0 for usage below the total. The
  // result passes 1 after a Charge beyond the total: 6 MiB of 4 MiB is 1.5.
  return static_cast<double>(current_cache_size_) / static_cast<double>(total_cache_size_);
}

int32_t ObjectCacheAllocator::number_of_active_caches() {
  MutexLock lock(&mutex_);
  return number_of_active_caches_;
}

}  // namespace velmora
