#pragma once

// The options of ObjectCacheIO's lookups, drops and write decision: named
// fields where a caller would otherwise pass a run of bools.

#include <cstdint>

#include "base/access_pattern.h"
#include "cache/cache_configuration.h"

namespace velmora {

// GetOrCreateObject.  `write_back_dirty_first`: a miss first writes back
// the oldest dirty object (a write, whose dirty data must not crowd out the
// cache).
struct GetObjectOptions {
  ObjectLayoutWish layout;
  bool write_back_dirty_first = false;
};

// GetOrCreateEcObject.  `no_eviction`: the caller reserved the memory, so
// nothing is evicted for it; `pin`: the object is pinned before it is
// returned.
struct GetEcObjectOptions {
  ObjectLayoutWish layout;
  bool no_eviction = false;
  bool pin = false;
};

// DropIfClean.  `ignore_pin`: a pinned object is dropped too; `wait` and
// `holding_reference` as CachedObject::TryRemove takes them.
struct DropOptions {
  bool ignore_pin = false;
  bool wait = false;
  bool holding_reference = false;
};

// What UseDirectWrite decides on.
struct WriteShape {
  AccessPattern pattern = AccessPattern::Undecided;
  // The write starts and ends on block boundaries.
  bool aligned = false;
  // A deallocation (a hole punched), not data.
  bool deallocate = false;
  // The caller asked for direct I/O.
  bool direct = false;
  // Where the object's stored data ends (its length in the file).
  int64_t object_data_end = 0;
};

}  // namespace velmora
