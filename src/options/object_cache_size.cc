#include "options/object_cache_size.h"

#include "base/system.h"

namespace velmora {

namespace {
// Below this much memory a fifth would undercut the floor.
constexpr int64_t kFifthFromMemoryBytes = 671088640;
}  // namespace

int64_t GetDefaultObjectCacheSize(int64_t memory_limit_bytes) {
  if (memory_limit_bytes < kFifthFromMemoryBytes) {
    return kMinimumObjectCacheSize;
  }
  return memory_limit_bytes / 5;
}

int64_t GetDefaultObjectCacheSize() { return GetDefaultObjectCacheSize(GetMemoryLimitBytes()); }

}  // namespace velmora
