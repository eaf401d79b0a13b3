/*
 * Keeps resolver answers by target name in one map under mutex_ and hands out copies, so callers
 * never hold a reference into the map. Update writes the answers; Lookup and GetUncachedTargets
 * set the accessed flag, which GetTargetsToRefresh uses up when it picks what to ask for again.
 * The cache is attached to the status page in SetRegistryTargets and detached in the destructor,
 * both without mutex_ held.
 */
#include "rpc/target_cache.h"

#include "rpc/resolver_status_page.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

TargetCache::~TargetCache() { ResolverStatuspage::Instance()->DetachCache(this); }

bool TargetCache::Update(const std::string& target, int32_t result,
                         const std::vector<ServiceEndpoint>& endpoints) {
  MutexLock lock(&mutex_);
  if (target == "registry:") {
    registry_resolution_ = "resolved to " + JoinEndpoints(endpoints, ",");
  }
  auto found = entries_.find(target);
  if (found == entries_.end()) {
    // A new target counts as a change even when the answer has no endpoints, and it starts as
    // accessed so that its first refresh round keeps it.
    entries_.emplace(target, TargetCacheEntry{target, endpoints, result, /*accessed=*/true});
    return true;
  }
  TargetCacheEntry& entry = found->second;
  if (entry.endpoints.empty() && !endpoints.empty()) {
    LOG(INFO) << "Resolver: resolved address for previously unresolvable target " << target
              << ": " << JoinEndpoints(endpoints, ",");
  }
  // Endpoint equality is address and port: a changed encryption, RDMA or
  // QoS value alone is no change, though it is stored below.
  const bool changed = entry.result != result || entry.endpoints != endpoints;
  // The accessed flag is left alone: an answer to a refresh is not a read and must not keep an
  // unused entry alive.
  entry.target = target;
  entry.endpoints = endpoints;
  entry.result = result;
  return changed;
}

bool TargetCache::Lookup(const std::string& target, std::vector<ServiceEndpoint>* endpoints,
                         ResolveTargetResult* result) {
  MutexLock lock(&mutex_);
  auto found = entries_.find(target);
  if (found == entries_.end()) {
    // On a miss both outputs keep what the caller had in them.
    return false;
  }
  found->second.accessed = true;
  *endpoints = found->second.endpoints;
  *result = ConvertResolveTargetResult(found->second.result);
  return true;
}

void TargetCache::Invalidate(const std::string& target) {
  MutexLock lock(&mutex_);
  entries_.erase(target);
}

void TargetCache::GetUncachedTargets(const std::vector<std::string>& targets,
                                     std::vector<std::string>* not_cached) {
  CHECK(not_cached != nullptr);
  CHECK(not_cached->empty());
  MutexLock lock(&mutex_);
  for (const std::string& target : targets) {
    auto found = entries_.find(target);
    if (found == entries_.end()) {
      not_cached->push_back(target);
    } else {
      found->second.accessed = true;
    }
  }
}

std::vector<std::string> TargetCache::GetTargetsToRefresh(bool negative) {
  std::vector<std::string> targets;
  MutexLock lock(&mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    TargetCacheEntry& entry = it->second;
    // Skips entries of the other kind with their flags untouched. A negative entry read once is
    // returned by the next round, which clears its flag, and is erased by the round after that if
    // nobody read it meanwhile.
    if (entry.endpoints.empty() != negative) {
      ++it;
    } else if (entry.accessed) {
      targets.push_back(entry.target);
      entry.accessed = false;
      ++it;
    } else if (negative) {
      // erase returns the following entry, so this branch must not advance the iterator again.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return targets;
}

void TargetCache::MarkRefreshed(bool negative) {
  // The two times are atomics, so they are written and read without mutex_.
  const int64_t now_ns = GetClock()->SteadyCoarseNowNs();
  (negative ? last_negative_refresh_ : last_positive_refresh_).exchange(now_ns);
}

void TargetCache::SetRegistryTargets(const std::string& registry_addresses) {
  {
    MutexLock lock(&mutex_);
    registry_resolution_ = "set to " + registry_addresses;
  }
  // Outside mutex_: the page takes its own mutex before this one.
  ResolverStatuspage::Instance()->AttachCache(this);
}

std::string TargetCache::GetRegistryResolutionResult() const {
  MutexLock lock(&mutex_);
  return registry_resolution_;
}

TargetCache::Entries TargetCache::CopyEntries() const {
  MutexLock lock(&mutex_);
  return entries_;
}

}  // namespace velmora
