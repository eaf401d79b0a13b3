#include "threads/concurrent_hashmap.h"

#include <algorithm>

#include "base/system.h"
#include "threads/concurrent_hashmap-inl.h"

namespace velmora {

int64_t DefaultConcurrentHashmapLocks(int64_t table_size) {
  // Twenty stripes per CPU: unrelated keys rarely share a mutex.
  return std::min<int64_t>(20 * static_cast<int64_t>(GetNumberOfCpus()), table_size);
}

// Every member made once, so that the compiler and the thread-safety check
// see all of them, not only those that product code uses so far.
template class ConcurrentHashmap<int64_t, int64_t>;

}  // namespace velmora
