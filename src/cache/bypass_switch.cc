#include "cache/bypass_switch.h"

#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

GlobalConstant<int32_t> g_cache_cleanup_bypass_switcher_timeout_s(
    "cache-cleanup-bypass-switcher-timeout-s", 5, "Time after witch unused bypass switchers are removed");

}  // namespace

struct BypassSwitch::Switcher {
  explicit Switcher(int64_t now_s) : last_used_s(now_s) {}

  int32_t bypass_ops = 0;
  int32_t cached_ops = 0;
  // Signalled when one of the counts drops to zero or a switch ends.
  ConditionVariable cv;
  bool may_be_cached = true;
  bool switching = false;
  bool bypass_refused = false;
  int64_t last_used_s;
};

BypassSwitch::BypassSwitch(const std::string& description, EvictFunction evict, Eviction eviction)
    : description_(description), evict_(std::move(evict)), eviction_(eviction) {}

BypassSwitch::~BypassSwitch() = default;

BypassSwitch::Switcher* BypassSwitch::GetOrCreate(int64_t object_no) {
  auto& switcher = switchers_[object_no];
  if (switcher == nullptr) switcher = std::make_shared<Switcher>(GetClock()->GetSteadyCoarseTimeS());
  return switcher.get();
}

BypassSwitch::Switcher* BypassSwitch::Find(int64_t object_no) {
  const auto it = switchers_.find(object_no);
  CHECK(it != switchers_.end()) << "it != bypass_switchers_.end() " << description_ << " object " << object_no;
  return it->second.get();
}

void BypassSwitch::Wait(ConditionVariable* cv, MutexLock* lock) {
  ++waiting_;
  cv->Wait(lock);
  --waiting_;
}

void BypassSwitch::WaitForBarrier(MutexLock* lock) {
  while (barrier_) Wait(&barrier_cv_, lock);
}

bool BypassSwitch::MaybeStartBypassOperationAndMaybeWait(int64_t object_no) {
  {
    MutexLock lock(&mutex_);
    WaitForBarrier(&lock);
    Switcher* switcher = GetOrCreate(object_no);
    while (switcher->switching) {
      // Kept while waiting: the switch that ends may leave the switcher idle
      // and the clean-up remove it before this thread looks again.
      const std::shared_ptr<Switcher> waiting_on = switchers_[object_no];
      Wait(&waiting_on->cv, &lock);
      switcher = GetOrCreate(object_no);
    }
    if (switcher->cached_ops > 0 || switcher->bypass_refused) return false;
    if (switcher->bypass_ops++ > 0) return true;
    if (!switcher->may_be_cached) return true;
    if (eviction_ == Eviction::kOwnerDropsObjects) {
      switcher->may_be_cached = false;
      return true;
    }
    switcher->switching = true;
  }
  // The object is written back and dropped without the switch's mutex;
  // `switching` holds off other bypasses of it meanwhile, and cached
  // operations wait for the bypass count.
  bool evicted = true;
  try {
    evict_(object_no);
  } catch (const VelmoraException& error) {
    LOG(INFO) << description_ << " object " << object_no
              << " stays cached, its reads and writes do not bypass the cache: " << error.what();
    evicted = false;
  }
  MutexLock lock(&mutex_);
  Switcher* switcher = Find(object_no);
  if (evicted) {
    switcher->may_be_cached = false;
  } else {
    --switcher->bypass_ops;
    switcher->bypass_refused = true;
  }
  switcher->switching = false;
  switcher->cv.NotifyAll();
  return evicted;
}

void BypassSwitch::EndBypassOperation(int64_t object_no) {
  MutexLock lock(&mutex_);
  Switcher* switcher = Find(object_no);
  switcher->last_used_s = GetClock()->GetSteadyCoarseTimeS();
  CHECK(switcher->bypass_ops > 0) << description_ << " object " << object_no;
  if (--switcher->bypass_ops == 0) switcher->cv.NotifyAll();
}

void BypassSwitch::StartCachedOperation(int64_t object_no) {
  MutexLock lock(&mutex_);
  WaitForBarrier(&lock);
  Switcher* switcher = GetOrCreate(object_no);
  // Counted first: no new bypass is granted from here on, and the switcher
  // is not idle while this thread waits on it.
  ++switcher->cached_ops;
  while (switcher->bypass_ops > 0) Wait(&switcher->cv, &lock);
}

void BypassSwitch::EndCachedOperation(int64_t object_no) {
  MutexLock lock(&mutex_);
  Switcher* switcher = Find(object_no);
  switcher->last_used_s = GetClock()->GetSteadyCoarseTimeS();
  CHECK(switcher->cached_ops > 0) << description_ << " object " << object_no;
  if (--switcher->cached_ops == 0) {
    switcher->cv.NotifyAll();
    switcher->may_be_cached = true;
  }
}

void BypassSwitch::StopBypassOperations() {
  MutexLock lock(&mutex_);
  // One holder at a time (sync, rebuild and truncates of the stripe may
  // meet): a second one would count the switchers twice and lower the
  // barrier under the first.
  WaitForBarrier(&lock);
  barrier_ = true;
  std::vector<std::shared_ptr<Switcher>> switchers;
  switchers.reserve(switchers_.size());
  for (auto& [object_no, switcher] : switchers_) {
    ++switcher->cached_ops;
    switchers.push_back(switcher);
  }
  for (const auto& switcher : switchers) {
    while (switcher->bypass_ops > 0) Wait(&switcher->cv, &lock);
  }
}

void BypassSwitch::ResumeBypassOperations() {
  MutexLock lock(&mutex_);
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  // No switcher came or went behind the barrier: creation waits for it, and
  // the clean-up leaves switchers that count a cached operation.
  for (auto& [object_no, switcher] : switchers_) {
    switcher->last_used_s = now_s;
    CHECK(switcher->cached_ops > 0) << description_ << " object " << object_no;
    if (--switcher->cached_ops == 0) {
      switcher->cv.NotifyAll();
      switcher->may_be_cached = true;
    }
  }
  barrier_ = false;
  barrier_cv_.NotifyAll();
}

void BypassSwitch::RemoveIdleBypassSwitchers() {
  MutexLock lock(&mutex_, /*try_only=*/true);
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  const int64_t timeout_s = g_cache_cleanup_bypass_switcher_timeout_s.Get();
  for (auto it = switchers_.begin(); it != switchers_.end();) {
    const Switcher& switcher = *it->second;
    if (switcher.bypass_ops == 0 && switcher.cached_ops == 0 && now_s - switcher.last_used_s > timeout_s) {
      it = switchers_.erase(it);
    } else {
      ++it;
    }
  }
}

int32_t BypassSwitch::switcher_count() {
  MutexLock lock(&mutex_);
  return static_cast<int32_t>(switchers_.size());
}

int32_t BypassSwitch::waiting_threads() {
  MutexLock lock(&mutex_);
  return waiting_;
}

}  // namespace velmora
