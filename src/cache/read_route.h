#pragma once

// The route of a read of one object through a stripe's cache: a pure
// function of the request and the cache's state, so that ObjectCacheIO::Read
// only dispatches on it.
//
//   - Straight to the storage service (kStorage): direct I/O on an
//     erasure-coded stripe before block locking, whose code keeps cached
//     objects apart itself.
//   - Through the bypass (kBypass): direct I/O otherwise before block
//     locking, and Random reads of a stripe that is not erasure-coded
//     before block locking.  When the bypass switch refuses (a cached
//     operation runs on the object), the read goes through the cache.
//   - Through the cache (kCache): everything else; with block locking on,
//     the read holds its blocks.
//
// A direct read that ends in the cache (block locking on, or the bypass
// refused) caches as blocks and drops the object afterwards
// (`cache_as_direct`).
#include <string>

#include "base/access_pattern.h"

namespace velmora {

struct ReadRouteRequest {
  // Direct I/O in force (the caller's wish under the file's policy).
  bool direct = false;
  // The cache's one-way switch to block locking is on.
  bool block_locking = false;
  bool erasure_coded = false;
  AccessPattern pattern = AccessPattern::Undecided;
};

struct ReadRoute {
  enum class Path { kStorage, kBypass, kCache };

  Path path = Path::kCache;
  // Through the cache: as blocks, dropped when read (a direct read).
  bool cache_as_direct = false;
  // Through the cache: the read's blocks are locked.
  bool lock_blocks = false;

  bool operator==(const ReadRoute&) const = default;
};

ReadRoute ChooseReadRoute(const ReadRouteRequest& request);

// "storage", "bypass", "cache" followed by " direct" and " locked" as they
// apply (for test failures).
std::string ReadRouteText(const ReadRoute& route);

}  // namespace velmora
