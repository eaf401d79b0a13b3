#pragma once

// BufferPool: the one process-wide source of payload buffers (reached
// through GetBufferPool, net/global_buffer_pool.h).  A request for n bytes is
// rounded up to one of seven size classes:
//
//   class 0: n <= 512        class 4: n <= 512 KiB
//   class 1: n <= 4 KiB      class 5: n <= 8 MiB
//   class 2: n <= 10 KiB     class 6: n <= 8 MiB + 128 KiB
//   class 3: n <= 32 KiB     larger: exactly n bytes, unpooled
//
// and released buffers of each class wait on a lock-free stack for reuse, so
// that in the steady state the I/O paths take no new payload memory.  In
// front of the stacks each thread keeps a few free buffers of every class
// for itself (16 of the smallest, one of the largest): a thread that
// releases and takes buffers again and again touches no shared state but
// its own cache, which it uses without a lock or an atomic
// read-modify-write.  The caches count as free buffers of the pool
// everywhere (status rows, maintenance, draining), which claim each cache
// for a moment.  Each thread also keeps its own count of the
// allocated-bytes gauge, which sums them when read.  A
// maintenance timer ("BufferPoolMaintenance") gives buffers that stayed idle
// for a whole period back to the allocator: a buffer released and not reused
// goes between one and two periods after its release.  Where the memory
// comes from is the BufferPoolAllocator's business (the C heap, or memory
// registered with RDMA devices).  With "disable-buffer-pool" set, every
// request is served unpooled.
//
// Thread safety: Allocate, Free, the view operations and the counters run on
// any thread without locks shared with other threads (another thread that
// must look into a thread's cache — the maintenance pass, the status rows,
// draining — claims it: it takes the cache's flag, raises a claim, passes
// a process-wide barrier and waits until the owner is out; an owner that
// sees the claim takes the flag too); creating a new pooled buffer takes the
// lock of one registry lane, and a thread's first allocation from a pool
// the process-wide lock of the cache list.  The maintenance pass runs on the default timer
// service, one pass at a time, concurrently with allocations and releases.
// Every view must be gone before the pool is destroyed.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/buffer.h"
#include "net/buffer_view.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "threads/sharded_queue.h"

namespace velmora {

class RegisteredTimer;

// Where a pool's memory comes from.
class BufferPoolAllocator {
 public:
  virtual ~BufferPoolAllocator();
  // A new Buffer over at least `size` bytes: no references, pool `pool`,
  // physical size `size`, allocated size 0, plain copy operations.  Running
  // out of memory is fatal.
  virtual Buffer* Allocate(BufferPool* pool, int64_t size) = 0;
  // The same, but null when the memory cannot be had: for sizes a peer
  // chose, whose failure ends a connection, not the process.
  virtual Buffer* TryAllocate(BufferPool* pool, int64_t size) { return Allocate(pool, size); }
  // Gives the memory back and destroys the Buffer.
  virtual void Free(Buffer* buffer) = 0;
  // Whether views may use caller-owned memory directly (true) or need it
  // copied into memory of this allocator first (false).
  virtual bool CanWrapExternalMemory() const = 0;
};

// One row of the "/buffers" page.
struct BufferPoolStatusRow {
  std::string size;
  // -1 stands for unpooled.
  int32_t free = 0;
  int64_t num_requests = 0;
  int64_t creates = 0;
  int64_t deletes = 0;
  int64_t in_use = 0;

  friend bool operator==(const BufferPoolStatusRow&, const BufferPoolStatusRow&) = default;
};

class BufferPool {
 public:
  static constexpr int kNumberOfStacks = 7;
  static constexpr int kUseDirectAllocation = -1;
  static constexpr std::array<int64_t, kNumberOfStacks> kClassSizes = {
      512, 4096, 10240, 32768, 524288, 8388608, 8519680};
  static constexpr int64_t kLargestPooledSize = kClassSizes[kNumberOfStacks - 1];

  // Reads "disable-buffer-pool" once; an enabled pool schedules its
  // maintenance pass one "buffer-pool-gc-period-millis" period ahead.
  explicit BufferPool(std::unique_ptr<BufferPoolAllocator> allocator);
  // Drains the pool; buffers still referenced must not exist.
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of at least `size` bytes with allocated size `size` and no
  // reference; the caller wraps it in a view at once.
  Buffer* Allocate(int64_t size);
  // Null instead of the end of the process when memory cannot be had.
  Buffer* TryAllocate(int64_t size);
  // Takes back a buffer whose last reference is gone (Buffer::Release).
  void Free(Buffer* buffer);

  // A view of [0, size) of a pooled buffer with plain copy operations.  The
  // memory is not cleared: a reused buffer holds its previous bytes.
  BufferView AllocateView(int64_t size);
  // The same, but an empty view when the memory cannot be had.
  BufferView TryAllocateView(int64_t size);
  // The same with `operations` installed (encrypted cache blocks).
  BufferView AllocateEncryptedView(int64_t size, std::unique_ptr<BufferOperations> operations);
  // A view over caller-owned memory: shared when the allocator can wrap it,
  // otherwise a pooled copy of the bytes.  `memory` must not be null.
  BufferView Wrap(const char* memory, int64_t size);
  // Always shares the caller's memory, which must outlive every view of it.
  BufferView ForceWrap(char* memory, int64_t size);

  // The size class of `size`, or kUseDirectAllocation when the pool is
  // disabled or `size` is above the largest class.
  int GetQueueNumber(int64_t size) const {
    if (disabled_) return kUseDirectAllocation;
    for (int q = 0; q < kNumberOfStacks; ++q) {
      if (size <= kClassSizes[q]) return q;
    }
    return kUseDirectAllocation;
  }
  // Pooled buffers handed out and not yet released (a snapshot).
  int32_t buffers_in_use() const;
  bool disabled() const { return disabled_; }
  BufferPoolAllocator* allocator() const { return allocator_.get(); }
  // Free buffers of class `id` in the active pool (0 for a disabled one).
  static int32_t GetCurrentStackSize(int id);

  // Cancels the maintenance timer and gives every free buffer back to the
  // allocator.  Nothing when disabled.
  void Drain();
  // The maintenance pass: gives back as many free buffers of each class as
  // were idle since the previous pass; returns how many.
  int64_t FreeUnusedBuffers();

  // "/rpc/buffer_pool/allocated_bytes": the bytes taken from every pool of
  // the process and not given back, summed over the threads' counts.
  static int64_t AllocatedBytes();

  // The "/buffers" rows: one per class, then one for unpooled buffers.  A
  // lock-free snapshot whose columns may disagree by operations in flight.
  static std::vector<BufferPoolStatusRow> GetBufferPoolStatistics(const BufferPool& pool);

 private:
  Buffer* AllocateBuffer(int64_t size, bool may_fail);
  // AllocateView's every case, out of line: AllocateView itself only takes
  // a buffer from the calling thread's cache.
  [[gnu::noinline]] BufferView AllocateViewFully(int64_t size);
  // Free's every case, out of line: Free itself only keeps a pooled buffer
  // in the calling thread's cache that has room for it.
  [[gnu::noinline]] void FreeFully(Buffer* buffer);

  struct FreeStack;
  // A thread's own free buffers of every class, and its count of the
  // allocated-bytes gauge.
  struct ThreadCache;
  static ThreadCache& CurrentThreadCache();
  // The calling thread's cache once it exists, null before and after: the
  // common paths reach it with one load, past the guard of the thread-local
  // object itself.
  static constinit thread_local ThreadCache* this_thread_cache_;
  // Every thread cache that exists; guarded by the cache registry lock.
  static std::vector<ThreadCache*>* AllThreadCaches();
  // The cache serves this pool from now on, unless it serves another.
  void AttachThreadCache(ThreadCache& cache);
  // Counts `bytes` (negative: given back) in the calling thread's count.
  static void CountAllocatedBytes(int64_t bytes);
  // Per size class: free buffers (stacks and thread caches) and requests.
  struct ClassTotals {
    std::array<int64_t, kNumberOfStacks> free{};
    std::array<int64_t, kNumberOfStacks> requests{};
  };

  // Counts `bytes` for the gauge and one request of class `queue_number` in
  // the calling thread's cache and takes a buffer from it when it holds
  // one.  False when the thread's cache does not serve this pool (the
  // caller counts the request then).
  bool TakeFromThreadCache(int queue_number, int64_t bytes, Buffer** buffer);
  // The common cases alone, without waiting for a claimant: a buffer of
  // class `queue_number` from the calling thread's cache, when it serves
  // this pool and holds one (counted there as above), else null and
  // nothing counted.
  Buffer* TakeCachedBuffer(int queue_number, int64_t bytes);
  // A released buffer kept in that cache, when it serves this pool and has
  // room (counted there), else false and nothing counted.
  bool KeepCachedBuffer(int queue_number, Buffer* buffer);
  // Counts `bytes` for the gauge and keeps a released buffer in the calling
  // thread's cache; false when it does not serve this pool or is full.
  bool PutIntoThreadCache(int queue_number, int64_t bytes, Buffer* buffer);
  // The caller holds the cache registry lock and has claimed the cache,
  // which serves this pool: its buffers go onto the stacks, its request
  // counts into the class counters.
  void EmptyThreadCacheLocked(ThreadCache* cache);
  // Every cache serving this pool emptied (and, for Detach, serving no pool
  // any more).
  void FlushThreadCaches();
  void DetachThreadCaches();
  ClassTotals CountClasses() const;

  // Gives `buffer` (taken off a free stack) back to the allocator.
  void ReturnToAllocator(int queue_number, Buffer* buffer, std::vector<Buffer*>* returned);
  // Drops the registry entries of the buffers in `returned`.
  void Unregister(std::vector<Buffer*> returned);

  const bool disabled_;
  // Held by a maintenance pass and by Drain: one at a time.
  Mutex pass_mutex_;
  std::unique_ptr<BufferPoolAllocator> allocator_;
  std::shared_ptr<RegisteredTimer> maintenance_timer_;
  // Empty when disabled.
  std::vector<std::unique_ptr<FreeStack>> free_;
  // Every pooled buffer that exists, in use or free.
  ShardedQueue<Buffer*> all_buffers_;
  // The counters of one size class share a cache line with nothing else:
  // threads busy with different classes do not slow each other down.
  struct alignas(64) ClassCounters {
    // Buffers on the class's free stack (thread caches count their own).
    std::atomic<int32_t> stack_size{0};
    // Pooled allocations not counted by a thread cache.
    std::atomic<int64_t> num_requests{0};
    // Buffers made, and given back to the allocator.
    std::atomic<int64_t> creates{0};
    std::atomic<int64_t> deletes{0};

  };
  std::array<ClassCounters, kNumberOfStacks> classes_;
  std::atomic<int64_t> unpooled_allocations_{0};
  std::atomic<int64_t> unpooled_frees_{0};
  // The caches that serve this pool; guarded by the process-wide cache
  // registry lock (taken before any cache's flag).
  std::vector<ThreadCache*> thread_caches_;
};

// A view over caller-owned memory outside any pool, deleted with its last
// view; the memory must outlive every view of it.
BufferView WrapUnpooled(char* memory, int64_t size);
// A view of a standalone heap buffer of `size` bytes, freed with its last
// view.
BufferView AllocateStandalone(int64_t size);

}  // namespace velmora
