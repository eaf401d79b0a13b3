/*
 * Hands out counted views of a memory block and routes the bytes going in and out through a
 * replaceable operations object. Creating a view checks its range against the allocated size and
 * accounts for one reference; Release drops one, and the last drop returns the buffer to its pool
 * or deletes it. The operations pointer refers either to one shared plain-copy instance or to an
 * object the buffer owns, and a flag tells which, so only owned ones are deleted.
 */
#include "net/buffer.h"

#include <cstdlib>
#include <cstring>

#include "base/types.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "threads/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace velmora {

BufferOperations::~BufferOperations() = default;

void MemoryCopyBufferOperations::FillRange(char* memory, int64_t offset, int64_t size,
                                           int value) {
  MemoryBandwidthMonitor::AddWrittenBytes(size);
  memset(memory + offset, value, size);
}

void MemoryCopyBufferOperations::CopyIn(char* memory, const char* source, int64_t offset,
                                        int64_t size) {
  MemoryBandwidthMonitor::AddWrittenBytes(size);
  memcpy(memory + offset, source, size);
}

void MemoryCopyBufferOperations::CopyRpcIn(char* memory, const char* source, int64_t offset,
                                           int64_t size) {
  // The qualified name bypasses virtual dispatch: a derived class that overrides only CopyIn still
  // gets the plain copy here.
  MemoryCopyBufferOperations::CopyIn(memory, source, offset, size);
}

void MemoryCopyBufferOperations::CopyOut(char* destination, const char* memory, int64_t offset,
                                         int64_t size) {
  // Counted as written because the copy writes `size` bytes to the destination.
  MemoryBandwidthMonitor::AddWrittenBytes(size);
  memcpy(destination, memory + offset, size);
}

bool MemoryCopyBufferOperations::IsMemoryCopy() const { return true; }

MemoryCopyBufferOperations* MemoryCopyBufferOperations::Shared() {
  // Never destroyed: buffers released during static destruction still
  // point at it.
  static auto* const shared = new MemoryCopyBufferOperations();
  return shared;
}

Buffer::Buffer() : operations_(MemoryCopyBufferOperations::Shared()) {}

Buffer::Buffer(BufferPool* pool, char* memory, int64_t physical_size)
    : pool_(pool),
      memory_(memory),
      physical_size_(physical_size),
      operations_(MemoryCopyBufferOperations::Shared()) {}

// malloc(0) may return null, which the check below would take for exhaustion, so size 0 requests 1
// byte while both recorded sizes stay 0.
Buffer::Buffer(int64_t size)
    : memory_(static_cast<char*>(malloc(size_cast(size > 0 ? size : 1)))),
      physical_size_(size),
      allocated_size_(size),
      owns_memory_(true),
      operations_(MemoryCopyBufferOperations::Shared()) {
  CHECK(memory_ != nullptr) << "The system may be out of memory.";
}

Buffer::~Buffer() {
  CHECK(references_ == 0);
  if (pool_ == nullptr && owns_memory_) {
    free(memory_);
  }
  DeleteOwnedOperations();
}

void Buffer::Release() {
  // A reference is added only by copying a view, so the holder of the only
  // one can drop it without an atomic read-modify-write.
  int32_t previous_references = 1;
  // Acquire pairs with the release half of other threads' fetch_sub, so their accesses happen
  // before the buffer is freed or reused. With two holders, the first sees 2 and subtracts; the
  // second sees 1 and stores 0.
  if (references_.load(std::memory_order_acquire) == 1) {
    references_.store(0, std::memory_order_relaxed);
  } else {
    previous_references = references_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (previous_references == 1) [[likely]] {
    if (pool_ != nullptr) {
      pool_->Free(this);
    } else {
      delete this;
    }
    // The buffer may already be deleted or reused, so no member may be touched from here on.
    return;
  }
  if (previous_references <= 0) [[unlikely]] CheckReleased(previous_references);
}

void Buffer::CheckReleased(int32_t previous_references) const {
  CHECK(previous_references > 0) << "Double free of Buffer " << static_cast<const void*>(memory_)
                                 << ": " << previous_references << " references on Free";
}

void Buffer::CheckUnreferenced() const { CHECK(references_.load(std::memory_order_relaxed) == 0); }

void Buffer::SetBufferOperations(std::unique_ptr<BufferOperations> operations) {
  DeleteOwnedOperations();
  operations_ = operations.release();
  owns_operations_ = true;
}

void Buffer::ResetToMemoryCopyOperations() {
  DeleteOwnedOperations();
  operations_ = MemoryCopyBufferOperations::Shared();
}

// Leaves operations_ dangling after a delete; callers other than the destructor must assign it
// next.
void Buffer::DeleteOwnedOperations() {
  if (owns_operations_) {
    delete operations_;
    owns_operations_ = false;
  }
}

BufferView Buffer::CreateView(Range range) {
  CHECK(Range(0, allocated_size_).contains(range))
      << "allocated: " << allocated_size_ << " requested: " << range;
  return BufferView(this, memory_ + range.Begin(), range.size());
}

BufferView Buffer::CreateFirstView(Range range) {
  CHECK(Range(0, allocated_size_).contains(range))
      << "allocated: " << allocated_size_ << " requested: " << range;
  CHECK(references_.load(std::memory_order_relaxed) == 0);
  // The view adopts this count instead of adding its own, so it ends at 1, not 2.
  references_.store(1, std::memory_order_relaxed);
  return BufferView(this, memory_ + range.Begin(), range.size(), BufferView::AdoptReference{});
}

}  // namespace velmora
