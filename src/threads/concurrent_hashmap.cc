#include "threads/concurrent_hashmap.h"

#include <algorithm>

#include "base/system.h"

namespace velmora {

int64_t DefaultConcurrentHashmapLocks(int64_t table_size) {
  // Twenty stripes per CPU: unrelated keys rarely share a mutex.
  return std::min<int64_t>(20 * static_cast<int64_t>(GetNumberOfCpus()), table_size);
}

}  // namespace velmora
