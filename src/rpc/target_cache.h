#pragma once

// TargetCache: the target resolver's memory of the registry's answers, one
// entry per target name: the endpoints in the order of the answer and the
// result value.  An entry without endpoints is negative (the target could
// not be resolved), one with endpoints positive.  Each entry carries an
// accessed flag: set when it is created or read, cleared by the periodic
// refresh round of its kind, which asks the registry again only for entries
// read since the previous round and drops negative entries nobody read.
//
// The cache also keeps a text about the registry's own resolution for the
// "/resolver" page, and attaches itself to that page once the resolver
// starts (SetRegistryTargets); it detaches itself when destroyed.
//
// Thread safety: every operation takes mutex_ for its whole run; the
// resolver's callbacks, channels, refresh timers and the status server use
// one cache at once.  Lock order: the target selector's and the resolver's
// mutexes before mutex_; the status page's mutex before mutex_.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "rpc/service_endpoint.h"
#include "threads/mutex.h"

namespace velmora {

struct TargetCacheEntry {
  std::string target;
  std::vector<ServiceEndpoint> endpoints;
  // The resolver schema's result value as received (0 or 1).
  int32_t result = 0;
  bool accessed = false;
};

class TargetCache {
 public:
  // Ordered by target name, so that the page and the refresh rounds list
  // targets in a stable order.
  using Entries = std::map<std::string, TargetCacheEntry>;

  TargetCache() = default;
  ~TargetCache();
  TargetCache(const TargetCache&) = delete;
  TargetCache& operator=(const TargetCache&) = delete;

  // Stores the answer for `target`; true when it differs from the stored
  // one in result, length or any address and port.  The stored endpoints
  // are replaced in any case (encryption, RDMA and QoS may have changed);
  // an existing entry keeps its accessed flag, a new one is accessed.
  bool Update(const std::string& target, int32_t result,
              const std::vector<ServiceEndpoint>& endpoints);
  // Copies the entry's endpoints and result and marks it accessed; false
  // when there is none.
  bool Lookup(const std::string& target, std::vector<ServiceEndpoint>* endpoints,
              ResolveTargetResult* result);
  void Invalidate(const std::string& target);
  // Appends to `not_cached` (not null, empty) every target without an entry,
  // in order and with duplicates; marks the entries of the others accessed.
  void GetUncachedTargets(const std::vector<std::string>& targets,
                          std::vector<std::string>* not_cached);
  // The targets of the kind (negative: without endpoints) read since the
  // last round, with their flags cleared; unread negative entries are
  // dropped, unread positive ones stay.
  std::vector<std::string> GetTargetsToRefresh(bool negative);
  // Records the steady coarse time of a finished round of the kind.
  void MarkRefreshed(bool negative);
  int64_t last_positive_refresh_ns() const { return last_positive_refresh_.load(); }
  int64_t last_negative_refresh_ns() const { return last_negative_refresh_.load(); }

  // "set to " + `registry_addresses`, and shows this cache on "/resolver".
  void SetRegistryTargets(const std::string& registry_addresses);
  std::string GetRegistryResolutionResult() const;
  Entries CopyEntries() const;

 private:
  mutable Mutex mutex_;
  Entries entries_ GUARDED_BY(mutex_);
  std::string registry_resolution_ GUARDED_BY(mutex_);
  std::atomic<int64_t> last_positive_refresh_{0};
  std::atomic<int64_t> last_negative_refresh_{0};
};

}  // namespace velmora
