#include "net/buffer_pool.h"

#include <algorithm>
#include <boost/lockfree/stack.hpp>
#include <cstring>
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
GaugeMetric buffer_pool_allocated_bytes("/rpc/buffer_pool/allocated_bytes",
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

}  // namespace

BufferPoolAllocator::~BufferPoolAllocator() = default;

struct BufferPool::FreeStack {
  // Released nodes stay in the stack's own free list, so pushes in the
  // steady state allocate nothing.
  boost::lockfree::stack<Buffer*> buffers{kFreeStackReserve};
};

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
  Drain();
  for (int cls = 0; cls < kNumberOfStacks; ++cls) {
    CHECK(free_[cls]->buffers.empty()) << cls;
  }
}

int BufferPool::GetQueueNumber(int64_t size) const {
  if (disabled_) {
    return kUseDirectAllocation;
  }
  for (int q = 0; q < kNumberOfStacks; ++q) {
    if (size <= kClassSizes[q]) {
      return q;
    }
  }
  return kUseDirectAllocation;
}

Buffer* BufferPool::Allocate(int64_t size) {
  CHECK(size >= 0) << size;
  buffer_pool_allocated_bytes.IncrementBy(size);
  const int q = GetQueueNumber(size);
  if (q == kUseDirectAllocation) {
    buffer_pool_unpooled_allocation.Increment();
    unpooled_allocations_.fetch_add(1, std::memory_order_relaxed);
    Buffer* buffer = allocator_->Allocate(this, size);
    buffer->set_allocated_size(size);
    return buffer;
  }
  classes_[q].num_requests.fetch_add(1, std::memory_order_relaxed);
  Buffer* buffer = nullptr;
  if (free_[q]->buffers.pop(buffer)) {
    classes_[q].stack_size.fetch_sub(1, std::memory_order_relaxed);
  } else {
    // Nobody waits: a new buffer is made.  The counter keeps its old name.
    buffer_pool_wait_for_buffer.Increment();
    buffer = allocator_->Allocate(this, kClassSizes[q]);
    classes_[q].creates.fetch_add(1, std::memory_order_relaxed);
    all_buffers_.Push(buffer);
  }
  buffer->set_allocated_size(size);
  buffer->MarkRecentlyUsed();
  return buffer;
}

void BufferPool::Free(Buffer* buffer) {
  if (buffer == nullptr) {
    return;
  }
  CHECK(buffer->pool_ == this);
  buffer_pool_allocated_bytes.DecrementBy(buffer->allocated_size());
  buffer->MarkRecentlyUsed();
  if (disabled_ || buffer->physical_size() > kLargestPooledSize) {
    unpooled_frees_.fetch_add(1, std::memory_order_relaxed);
    allocator_->Free(buffer);
    return;
  }
  const int q = GetQueueNumber(buffer->physical_size());
  free_[q]->buffers.push(buffer);
  classes_[q].stack_size.fetch_add(1, std::memory_order_relaxed);
}

int32_t BufferPool::buffers_in_use() const {
  int64_t in_use = 0;
  for (const ClassCounters& counters : classes_) {
    in_use += counters.InUse();
  }
  return static_cast<int32_t>(in_use);
}

BufferView BufferPool::AllocateView(int64_t size) {
  Buffer* buffer = Allocate(size);
  buffer->SetMemoryCopyOperations();
  return buffer->CreateView(Range(0, size));
}

BufferView BufferPool::AllocateEncryptedView(int64_t size,
                                             std::unique_ptr<BufferOperations> operations) {
  Buffer* buffer = Allocate(size);
  buffer->SetBufferOperations(std::move(operations));
  return buffer->CreateView(Range(0, size));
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
  return GetBufferPool()->classes_[id].stack_size.load();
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
  for (int q = 0; q < kNumberOfStacks; ++q) {
    BufferPoolStatusRow row;
    row.size = std::to_string(kClassSizes[q]);
    const ClassCounters& counters = pool.classes_[q];
    row.free = counters.stack_size.load();
    row.num_requests = counters.num_requests.load();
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
