#include "net/malloc_buffer_pool_allocator.h"

#include <cstdlib>

#include "base/types.h"
#include "util/logging.h"

namespace velmora {

size_t MallocBufferPoolAllocator::AlignmentFor(int64_t size) {
  return size >= kPageAlignedFrom ? kPageAlignment : kCacheLineAlignment;
}

Buffer* MallocBufferPoolAllocator::Allocate(BufferPool* pool, int64_t size) {
  Buffer* buffer = TryAllocate(pool, size);
  CHECK(buffer != nullptr) << "The system may be out of memory.";
  return buffer;
}

Buffer* MallocBufferPoolAllocator::TryAllocate(BufferPool* pool, int64_t size) {
  // Never zero bytes: a class-0 buffer is never that small, but an unpooled
  // one of a disabled pool may be.
  void* memory = nullptr;
  const int result = posix_memalign(&memory, AlignmentFor(size), size_cast(size > 0 ? size : 1));
  if (result != 0 || memory == nullptr) return nullptr;
  return new Buffer(pool, static_cast<char*>(memory), size);
}

void MallocBufferPoolAllocator::Free(Buffer* buffer) {
  free(buffer->get());
  delete buffer;
}

bool MallocBufferPoolAllocator::CanWrapExternalMemory() const { return true; }

}  // namespace velmora
