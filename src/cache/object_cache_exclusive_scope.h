#pragma once

// The scope of ObjectCacheIO's whole-stripe operations; only the cache's own
// files include it.
#include <cstdint>
#include <optional>

#include "base/thread_annotations.h"
#include "cache/block_mutex.h"
#include "cache/object_cache_io.h"
#include "threads/mutex.h"

namespace velmora {

// The prologue of the operations that hold the whole stripe's I/O off
// (truncate, sync, rebuild), in the lock order: for a truncate,
// `block_locking_mutex_` shared and, while block locking is on, the block
// that will hold the new end of file (as reads and writes take them, so
// that neither the block-locking switch nor a writer holding the block
// waits on the truncate while it waits for them); then the bypass barrier;
// then `io_mutex_` exclusively.  The caller takes `cache_mutex_` next.
// All of it is released when the scope ends, also on an exception.
class SCOPED_CAPABILITY ObjectCacheIO::ExclusiveStripeScope {
 public:
  // A truncate to `new_size` (nullopt for sync and rebuild, which take no
  // block locks).
  ExclusiveStripeScope(ObjectCacheIO* cache, std::optional<int64_t> new_size) ACQUIRE(cache->io_mutex_);
  ~ExclusiveStripeScope() RELEASE();
  ExclusiveStripeScope(const ExclusiveStripeScope&) = delete;
  ExclusiveStripeScope& operator=(const ExclusiveStripeScope&) = delete;

 private:
  ObjectCacheIO* const cache_;
  std::optional<ReaderLock> block_locking_lock_;
  std::optional<BlockMutexLock> last_block_lock_;
  std::optional<WriterLock> io_lock_;
};

}  // namespace velmora
