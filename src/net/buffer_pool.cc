#include "net/buffer_pool.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/lockfree/stack.hpp>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <string>
#include <utility>

#include "base/global_constant.h"
#include "base/types.h"
#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "threads/timer.h"
#include "util/logging.h"

namespace velmora {

namespace {

// Defined in the order in which the metric pages list them.
CounterMetric buffer_pool_wait_for_buffer("/rpc/buffer_pool/wait_for_buffer",
                                          "Number of times a thread had to wait for a buffer");
CounterMetric buffer_pool_unpooled_allocation(
    "/rpc/buffer_pool/unpooled_allocation",
    "Number of time a buffer was allocated directly due to its size");
// The bytes every thread has taken from pools and not given back, summed
// when read: each thread keeps its own count (ThreadCache), so that
// allocations on many threads do not fight over one counter.
class AllocatedBytesGauge : public GaugeMetric {
 public:
  using GaugeMetric::GaugeMetric;
  int64_t Value() const override;
};
AllocatedBytesGauge buffer_pool_allocated_bytes("/rpc/buffer_pool/allocated_bytes",
                                                "Allocated bytes from the buffer pool.");

GlobalConstant<bool> disable_buffer_pool("disable-buffer-pool", false,
                                         "Disable global buffer pool");
GlobalConstant<int32_t> buffer_pool_gc_period_millis(
    "buffer-pool-gc-period-millis", 60000,
    "Period in millis for how often to check for unused buffers");

// The timers take delays from 1 ms to just under a day; a period set
// outside that range must not end the process.
int64_t BufferPoolMaintenancePeriodMs() {
  constexpr int64_t kLongestDelayMs = 24 * 3600 * 1000 - 1;
  return std::clamp<int64_t>(buffer_pool_gc_period_millis.Get(), 1, kLongestDelayMs);
}

constexpr size_t kFreeStackReserve = 1000;

// How many free buffers of each class a thread keeps for itself: at most
// about 17.5 MiB a thread (most of it one buffer of each of the two largest
// classes), given back to the stacks at every maintenance pass.
constexpr std::array<int32_t, BufferPool::kNumberOfStacks> kThreadCacheCapacity = {16, 16, 8, 4,
                                                                                  2,  1,  1};
constexpr int32_t kLargestThreadCacheCapacity = 16;

// Bytes counted by threads whose caches have ended.
std::atomic<int64_t> ended_threads_allocated_bytes{0};

// The owner of a thread cache works on it without a lock; another thread
// that must look inside (the maintenance pass, the status rows, draining)
// claims it first and waits until the owner is out.  The two sides order
// their flag writes before their flag reads with an asymmetric barrier:
// the owner with a compiler fence only, the claimant with a process-wide
// membarrier, which makes every running thread pass a full fence.  Where
// the kernel offers none, both sides use full fences.
bool RegisterAsymmetricBarrier() {
#ifdef __linux__
  const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
  return false;
#endif
}

// 0 until first asked, then 1 (membarrier registered) or 2 (full fences).
std::atomic<int> barrier_mode{0};

// Out of line: the pool's common paths ask on every call.
[[gnu::cold, gnu::noinline]] int ChooseBarrierMode() {
  // Registering twice is harmless: every thread that races here agrees.
  const int mode = RegisterAsymmetricBarrier() ? 1 : 2;
  barrier_mode.store(mode, std::memory_order_relaxed);
  return mode;
}

inline bool AsymmetricBarrier() {
  int mode = barrier_mode.load(std::memory_order_relaxed);
  if (mode == 0) [[unlikely]] {
    mode = ChooseBarrierMode();
  }
  return mode == 1;
}

// The owner's side: after its busy flag, before it reads the claim.
inline void OwnerFence() {
  if (AsymmetricBarrier()) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// The claimant's side: after its claims, before it reads the busy flags.
void ClaimantFence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
#ifdef __linux__
  if (AsymmetricBarrier()) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
#endif
}

// Guards which pool each thread cache serves and every pool's list of
// caches.  Never destroyed: threads may end during static destruction.
Mutex* ThreadCacheRegistryMutex() {
  static Mutex* const mutex = new Mutex();
  return mutex;
}

}  // namespace

BufferPoolAllocator::~BufferPoolAllocator() = default;

struct BufferPool::FreeStack {
  // Released nodes stay in the stack's own free list, so pushes in the
  // steady state allocate nothing.
  boost::lockfree::stack<Buffer*> buffers{kFreeStackReserve};
};

// The lock of one thread cache, for its owner's slow path and the threads
// that claim it: almost never contended.
class ThreadCacheFlag {
 public:
  void Lock() {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
      }
    }
  }
  void Unlock() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

struct BufferPool::ThreadCache {
  ThreadCache();
  // At the end of its thread the cache's buffers go back to the stacks of
  // the pool it serves, and its byte count to the ended threads' count.
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // The owner runs `work` on the cache: without a lock unless another
  // thread claims the cache, then under the flag.
  template <typename Work>
  auto Use(Work work) {
    owner_busy.store(true, std::memory_order_relaxed);
    OwnerFence();
    if (!claimed.load(std::memory_order_acquire)) {
      auto result = work();
      owner_busy.store(false, std::memory_order_release);
      return result;
    }
    owner_busy.store(false, std::memory_order_release);
    flag.Lock();
    auto result = work();
    flag.Unlock();
    return result;
  }

  // Runs `work` as Use does when nobody claims the cache; false, without
  // running it, when somebody does.
  template <typename Work>
  bool UseUnclaimed(Work work) {
    owner_busy.store(true, std::memory_order_relaxed);
    OwnerFence();
    const bool unclaimed = !claimed.load(std::memory_order_acquire);
    if (unclaimed) [[likely]]
      work();
    owner_busy.store(false, std::memory_order_release);
    return unclaimed;
  }

  // Another thread's side (or the owner's, for attaching and ending), with
  // `flag` held: claimed, once ClaimantFence has run, the owner is out and
  // stays out until Unclaim.
  void Claim() { claimed.store(true, std::memory_order_relaxed); }
  void WaitForOwner() const {
    while (owner_busy.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  void Unclaim() { claimed.store(false, std::memory_order_release); }

  // This thread's count of the allocated-bytes gauge: written by the owner
  // only, read by the gauge.
  void AddBytes(int64_t bytes) {
    allocated_bytes.store(allocated_bytes.load(std::memory_order_relaxed) + bytes,
                          std::memory_order_relaxed);
  }

  ThreadCacheFlag flag;
  std::atomic<bool> owner_busy{false};
  std::atomic<bool> claimed{false};
  std::atomic<int64_t> allocated_bytes{0};
  // The fields below belong to the owner while nobody claims the cache,
  // and to the claimant (holding `flag`) while it does.  `pool` changes only
  // while the registry lock is held too; null while the cache serves none.
  BufferPool* pool = nullptr;
  // Set when the thread's cache has been destroyed: views that other
  // thread-local objects release later go straight to the stacks.
  bool ended = false;
  std::array<int32_t, kNumberOfStacks> count{};
  std::array<int64_t, kNumberOfStacks> requests{};
  std::array<std::array<Buffer*, kLargestThreadCacheCapacity>, kNumberOfStacks> buffers{};
};

std::vector<BufferPool::ThreadCache*>* BufferPool::AllThreadCaches() {
  static auto* const caches = new std::vector<ThreadCache*>();
  return caches;
}

namespace {

// Claims every cache of `caches` (their flags taken, one barrier for all),
// runs `work` on each, and gives them back.
template <typename Cache, typename Work>
void WithClaimedCaches(const std::vector<Cache*>& caches, Work work) {
  for (Cache* cache : caches) {
    cache->flag.Lock();
    cache->Claim();
  }
  ClaimantFence();
  for (Cache* cache : caches) {
    cache->WaitForOwner();
    work(cache);
    cache->Unclaim();
    cache->flag.Unlock();
  }
}

}  // namespace

// The count is kept whether or not metrics are on (a thread's own counter
// costs less than asking); the gauge shows it only while they are.
int64_t AllocatedBytesGauge::Value() const {
  return AreMetricsEnabled() ? BufferPool::AllocatedBytes() : 0;
}

int64_t BufferPool::AllocatedBytes() {
  int64_t sum = ended_threads_allocated_bytes.load(std::memory_order_relaxed);
  MutexLock registry(ThreadCacheRegistryMutex());
  for (const ThreadCache* cache : *AllThreadCaches()) {
    sum += cache->allocated_bytes.load(std::memory_order_relaxed);
  }
  return sum;
}

constinit thread_local BufferPool::ThreadCache* BufferPool::this_thread_cache_ = nullptr;

BufferPool::ThreadCache::ThreadCache() {
  MutexLock registry(ThreadCacheRegistryMutex());
  AllThreadCaches()->push_back(this);
  this_thread_cache_ = this;
}

BufferPool::ThreadCache::~ThreadCache() {
  this_thread_cache_ = nullptr;
  MutexLock registry(ThreadCacheRegistryMutex());
  flag.Lock();
  Claim();
  ended = true;
  if (pool != nullptr) {
    BufferPool* const served = pool;
    served->EmptyThreadCacheLocked(this);
    std::erase(served->thread_caches_, this);
    pool = nullptr;
  }
  std::erase(*AllThreadCaches(), this);
  ended_threads_allocated_bytes.fetch_add(allocated_bytes.load());
  allocated_bytes.store(0);
  Unclaim();
  flag.Unlock();
}

inline BufferPool::ThreadCache& BufferPool::CurrentThreadCache() {
  thread_local ThreadCache cache;
  return cache;
}

void BufferPool::AttachThreadCache(ThreadCache& cache) {
  // The first allocation of this thread (since the pool it served went):
  // the cache serves this pool from now on.  Claimed by its own thread, so
  // that the pool's list and the cache's pool change together.
  MutexLock registry(ThreadCacheRegistryMutex());
  cache.flag.Lock();
  if (cache.pool == nullptr && !cache.ended) {
    cache.pool = this;
    thread_caches_.push_back(&cache);
  }
  cache.flag.Unlock();
}

inline Buffer* BufferPool::TakeCachedBuffer(int queue_number, int64_t bytes) {
  ThreadCache* const cache = this_thread_cache_;
  Buffer* buffer = nullptr;
  if (cache == nullptr) [[unlikely]]
    return buffer;
  cache->UseUnclaimed([cache, this, queue_number, bytes, &buffer] {
    int32_t& count = cache->count[queue_number];
    if (cache->pool != this || count == 0) [[unlikely]]
      return;
    cache->AddBytes(bytes);
    ++cache->requests[queue_number];
    buffer = cache->buffers[queue_number][--count];
  });
  return buffer;
}

inline bool BufferPool::KeepCachedBuffer(int queue_number, Buffer* buffer) {
  ThreadCache* const cache = this_thread_cache_;
  bool kept = false;
  if (cache == nullptr) [[unlikely]]
    return kept;
  cache->UseUnclaimed([cache, this, queue_number, buffer, &kept] {
    int32_t& count = cache->count[queue_number];
    if (cache->pool != this || count == kThreadCacheCapacity[queue_number]) [[unlikely]]
      return;
    cache->AddBytes(-buffer->allocated_size());
    cache->buffers[queue_number][count++] = buffer;
    kept = true;
  });
  return kept;
}

inline bool BufferPool::TakeFromThreadCache(int queue_number, int64_t bytes, Buffer** buffer) {
  ThreadCache& cache = CurrentThreadCache();
  // The buffer comes back in the result, not through `buffer`: the fast
  // path keeps it in a register.
  struct Taken {
    Buffer* buffer;
    int served;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Taken taken = cache.Use([&cache, this, queue_number, bytes]() -> Taken {
      cache.AddBytes(bytes);
      if (cache.pool != this) return {nullptr, cache.pool == nullptr && !cache.ended ? -1 : 0};
      ++cache.requests[queue_number];
      int32_t& count = cache.count[queue_number];
      if (count == 0) return {nullptr, 1};
      return {cache.buffers[queue_number][--count], 1};
    });
    if (taken.served >= 0) {
      *buffer = taken.buffer;
      return taken.served == 1;
    }
    // Not counted yet where the cache served no pool: counted once the
    // cache is attached.
    cache.AddBytes(-bytes);
    AttachThreadCache(cache);
  }
  return false;
}

inline bool BufferPool::PutIntoThreadCache(int queue_number, int64_t bytes, Buffer* buffer) {
  ThreadCache& cache = CurrentThreadCache();
  return cache.Use([&] {
    cache.AddBytes(bytes);
    int32_t& count = cache.count[queue_number];
    const bool kept = cache.pool == this && count < kThreadCacheCapacity[queue_number];
    if (kept) cache.buffers[queue_number][count++] = buffer;
    return kept;
  });
}

void BufferPool::EmptyThreadCacheLocked(ThreadCache* cache) {
  for (int q = 0; q < kNumberOfStacks; ++q) {
    // Oldest first, so that the most recently released is reused first.
    for (int32_t i = 0; i < cache->count[q]; ++i) {
      free_[q]->buffers.push(cache->buffers[q][i]);
      classes_[q].stack_size.fetch_add(1, std::memory_order_relaxed);
    }
    cache->count[q] = 0;
    classes_[q].num_requests.fetch_add(cache->requests[q], std::memory_order_relaxed);
    cache->requests[q] = 0;
  }
}

void BufferPool::FlushThreadCaches() {
  MutexLock registry(ThreadCacheRegistryMutex());
  WithClaimedCaches(thread_caches_, [this](ThreadCache* cache) { EmptyThreadCacheLocked(cache); });
}

void BufferPool::DetachThreadCaches() {
  MutexLock registry(ThreadCacheRegistryMutex());
  WithClaimedCaches(thread_caches_, [this](ThreadCache* cache) {
    EmptyThreadCacheLocked(cache);
    cache->pool = nullptr;
  });
  thread_caches_.clear();
}

void BufferPool::CountAllocatedBytes(int64_t bytes) { CurrentThreadCache().AddBytes(bytes); }

BufferPool::ClassTotals BufferPool::CountClasses() const {
  ClassTotals totals;
  MutexLock registry(ThreadCacheRegistryMutex());
  for (int q = 0; q < kNumberOfStacks; ++q) {
    totals.free[q] = classes_[q].stack_size.load();
    totals.requests[q] = classes_[q].num_requests.load();
  }
  WithClaimedCaches(thread_caches_, [&totals](const ThreadCache* cache) {
    for (int q = 0; q < kNumberOfStacks; ++q) {
      totals.free[q] += cache->count[q];
      totals.requests[q] += cache->requests[q];
    }
  });
  return totals;
}

BufferPool::BufferPool(std::unique_ptr<BufferPoolAllocator> allocator)
    : disabled_(disable_buffer_pool.Get()),
      allocator_(std::move(allocator)),
      maintenance_timer_(std::make_shared<RegisteredTimer>(
          "BufferPoolMaintenance",
          [this] {
            FreeUnusedBuffers();
            maintenance_timer_->Reschedule(BufferPoolMaintenancePeriodMs());
          })),
      all_buffers_(60000) {
  if (disabled_) {
    return;
  }
  for (int q = 0; q < kNumberOfStacks; ++q) {
    free_.push_back(std::make_unique<FreeStack>());
  }
  GetDefaultTimer()->Schedule(maintenance_timer_, BufferPoolMaintenancePeriodMs());
}

BufferPool::~BufferPool() {
  if (disabled_) {
    return;
  }
  DetachThreadCaches();
  Drain();
  for (int cls = 0; cls < kNumberOfStacks; ++cls) {
    CHECK(free_[cls]->buffers.empty()) << cls;
  }
}

Buffer* BufferPool::Allocate(int64_t size) { return AllocateBuffer(size, false); }

Buffer* BufferPool::TryAllocate(int64_t size) { return AllocateBuffer(size, true); }

Buffer* BufferPool::AllocateBuffer(int64_t size, bool may_fail) {
  CHECK(size >= 0) << size;
  const int q = GetQueueNumber(size);
  if (q == kUseDirectAllocation) {
    CountAllocatedBytes(size);
    buffer_pool_unpooled_allocation.Increment();
    unpooled_allocations_.fetch_add(1, std::memory_order_relaxed);
    Buffer* buffer =
        may_fail ? allocator_->TryAllocate(this, size) : allocator_->Allocate(this, size);
    if (buffer == nullptr) return nullptr;
    buffer->set_allocated_size(size);
    return buffer;
  }
  Buffer* buffer = nullptr;
  // The thread's cache counts the bytes too.
  if (!TakeFromThreadCache(q, size, &buffer)) {
    classes_[q].num_requests.fetch_add(1, std::memory_order_relaxed);
  }
  if (buffer != nullptr) {
    // Taken from this thread's cache.
  } else if (free_[q]->buffers.pop(buffer)) {
    classes_[q].stack_size.fetch_sub(1, std::memory_order_relaxed);
  } else {
    // Nobody waits: a new buffer is made.  The counter keeps its old name.
    buffer_pool_wait_for_buffer.Increment();
    buffer = may_fail ? allocator_->TryAllocate(this, kClassSizes[q])
                      : allocator_->Allocate(this, kClassSizes[q]);
    if (buffer == nullptr) return nullptr;
    buffer->size_class_ = static_cast<int8_t>(q);
    classes_[q].creates.fetch_add(1, std::memory_order_relaxed);
    all_buffers_.Push(buffer);
  }
  buffer->set_allocated_size(size);
  buffer->MarkRecentlyUsed();
  return buffer;
}

void BufferPool::Free(Buffer* buffer) {
  if (buffer != nullptr && buffer->pool_ == this && buffer->size_class_ >= 0) [[likely]] {
    buffer->MarkRecentlyUsed();
    if (KeepCachedBuffer(buffer->size_class_, buffer)) [[likely]]
      return;
  }
  FreeFully(buffer);
}

void BufferPool::FreeFully(Buffer* buffer) {
  if (buffer == nullptr) {
    return;
  }
  CHECK(buffer->pool_ == this);
  buffer->MarkRecentlyUsed();
  const int q = buffer->size_class_;
  if (q < 0) {
    CountAllocatedBytes(-buffer->allocated_size());
    unpooled_frees_.fetch_add(1, std::memory_order_relaxed);
    allocator_->Free(buffer);
    return;
  }
  if (PutIntoThreadCache(q, -buffer->allocated_size(), buffer)) {
    return;
  }
  free_[q]->buffers.push(buffer);
  classes_[q].stack_size.fetch_add(1, std::memory_order_relaxed);
}

int32_t BufferPool::buffers_in_use() const {
  if (disabled_) {
    return 0;
  }
  const ClassTotals totals = CountClasses();
  int64_t in_use = 0;
  for (int q = 0; q < kNumberOfStacks; ++q) {
    in_use += classes_[q].creates.load() - classes_[q].deletes.load() - totals.free[q];
  }
  return static_cast<int32_t>(in_use);
}

BufferView BufferPool::AllocateView(int64_t size) {
  const int q = GetQueueNumber(size);
  if (q != kUseDirectAllocation && size >= 0) [[likely]] {
    if (Buffer* buffer = TakeCachedBuffer(q, size)) [[likely]] {
      buffer->set_allocated_size(size);
      buffer->MarkRecentlyUsed();
      buffer->SetMemoryCopyOperations();
      return buffer->CreateWholeFirstView();
    }
  }
  return AllocateViewFully(size);
}

BufferView BufferPool::AllocateViewFully(int64_t size) {
  Buffer* buffer = AllocateBuffer(size, false);
  buffer->SetMemoryCopyOperations();
  return buffer->CreateWholeFirstView();
}

BufferView BufferPool::TryAllocateView(int64_t size) {
  Buffer* buffer = TryAllocate(size);
  if (buffer == nullptr) return BufferView();
  buffer->SetMemoryCopyOperations();
  return buffer->CreateFirstView(Range(0, size));
}

BufferView BufferPool::AllocateEncryptedView(int64_t size,
                                             std::unique_ptr<BufferOperations> operations) {
  Buffer* buffer = Allocate(size);
  buffer->SetBufferOperations(std::move(operations));
  return buffer->CreateFirstView(Range(0, size));
}

BufferView BufferPool::Wrap(const char* memory, int64_t size) {
  CHECK(memory != nullptr);
  if (allocator_->CanWrapExternalMemory()) {
    return WrapUnpooled(const_cast<char*>(memory), size);
  }
  BufferView view = AllocateView(size);
  memcpy(view.get(), memory, size_cast(size));
  return view;
}

BufferView BufferPool::ForceWrap(char* memory, int64_t size) {
  CHECK(memory != nullptr);
  return WrapUnpooled(memory, size);
}

int32_t BufferPool::GetCurrentStackSize(int id) {
  CHECK(id >= 0) << id;
  CHECK(id < kNumberOfStacks) << id;
  return static_cast<int32_t>(GetBufferPool()->CountClasses().free[id]);
}

void BufferPool::ReturnToAllocator(int queue_number, Buffer* buffer,
                                   std::vector<Buffer*>* returned) {
  allocator_->Free(buffer);
  // Only compared from here on: the allocator may hand the address out again.
  returned->push_back(buffer);
  classes_[queue_number].deletes.fetch_add(1, std::memory_order_relaxed);
  classes_[queue_number].stack_size.fetch_sub(1, std::memory_order_relaxed);
}

void BufferPool::Unregister(std::vector<Buffer*> returned) {
  std::unordered_set<Buffer*> pending(returned.begin(), returned.end());
  // Entries are matched by address: a buffer made meanwhile at the address
  // of one just given back has an entry of its own, and exactly one of the
  // two is dropped here.
  while (!pending.empty()) {
    Buffer* buffer = nullptr;
    CHECK(all_buffers_.TryPop(&buffer));
    if (pending.erase(buffer) == 0) {
      all_buffers_.Push(buffer);
    }
  }
}

void BufferPool::Drain() {
  if (disabled_) {
    return;
  }
  // Waits for a pass that is running.
  maintenance_timer_->Cancel();
  MutexLock lock(&pass_mutex_);
  FlushThreadCaches();
  std::vector<Buffer*> returned;
  for (int q = 0; q < kNumberOfStacks; ++q) {
    Buffer* buffer = nullptr;
    while (free_[q]->buffers.pop(buffer)) {
      ReturnToAllocator(q, buffer, &returned);
    }
  }
  // Buffers given back leave the registry too, so that a later pass never
  // reads one.
  Unregister(std::move(returned));
}

int64_t BufferPool::FreeUnusedBuffers() {
  if (disabled_) {
    return 0;
  }
  MutexLock lock(&pass_mutex_);
  // Cached buffers are free buffers like those on the stacks: they may be
  // given back too, and threads that stopped allocating keep none.
  FlushThreadCaches();
  // Count, per class, the buffers that were neither handed out nor released
  // since the previous pass cleared their flags.
  std::array<int64_t, kNumberOfStacks> idle{};
  Buffer* first = nullptr;
  Buffer* buffer = nullptr;
  while (all_buffers_.TryPop(&buffer)) {
    all_buffers_.Push(buffer);
    if (buffer == first) {
      break;
    }
    if (first == nullptr) {
      first = buffer;
    }
    if (buffer->references() == 0 && !buffer->ExchangeRecentlyUsed(false)) {
      const int queue_number_or_direct = GetQueueNumber(buffer->physical_size());
      CHECK(queue_number_or_direct != kUseDirectAllocation)
          << "Unpooled allocations should never end up here: queue number: "
          << queue_number_or_direct << " buffer " << static_cast<const void*>(buffer->get())
          << " physical size: " << buffer->physical_size()
          << " allocated size: " << buffer->allocated_size();
      ++idle[queue_number_or_direct];
    }
  }
  // Give back as many free buffers of each class as were idle.  Only free
  // buffers are taken, so a buffer in use is never given back; which free
  // buffers go does not matter.
  std::vector<Buffer*> returned;
  for (int q = 0; q < kNumberOfStacks; ++q) {
    for (int64_t i = 0; i < idle[q]; ++i) {
      if (!free_[q]->buffers.pop(buffer)) {
        break;
      }
      ReturnToAllocator(q, buffer, &returned);
    }
  }
  const int64_t given_back = sz_cast(returned.size());
  Unregister(std::move(returned));
  return given_back;
}

std::vector<BufferPoolStatusRow> BufferPool::GetBufferPoolStatistics(const BufferPool& pool) {
  std::vector<BufferPoolStatusRow> rows;
  rows.reserve(kNumberOfStacks + 1);
  const ClassTotals totals = pool.CountClasses();
  for (int q = 0; q < kNumberOfStacks; ++q) {
    BufferPoolStatusRow row;
    row.size = std::to_string(kClassSizes[q]);
    const ClassCounters& counters = pool.classes_[q];
    row.free = static_cast<int32_t>(totals.free[q]);
    row.num_requests = totals.requests[q];
    row.creates = counters.creates.load();
    row.deletes = counters.deletes.load();
    row.in_use = row.creates - row.deletes - row.free;
    rows.push_back(row);
  }
  BufferPoolStatusRow unpooled;
  unpooled.size = ">";
  unpooled.size += std::to_string(kLargestPooledSize);
  unpooled.free = -1;
  unpooled.num_requests = pool.unpooled_allocations_.load();
  unpooled.creates = unpooled.num_requests;
  unpooled.deletes = pool.unpooled_frees_.load();
  unpooled.in_use = unpooled.creates - unpooled.deletes;
  rows.push_back(unpooled);
  return rows;
}

BufferView WrapUnpooled(char* memory, int64_t size) {
  auto* buffer = new Buffer(nullptr, memory, size);
  buffer->set_allocated_size(size);
  return buffer->CreateView(Range(0, size));
}

BufferView AllocateStandalone(int64_t size) {
  auto* buffer = new Buffer(size);
  return buffer->CreateView(Range(0, size));
}

}  // namespace velmora
