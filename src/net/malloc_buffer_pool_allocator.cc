#include "net/malloc_buffer_pool_allocator.h"

#include <cstdlib>

#include "base/types.h"
#include "util/logging.h"

namespace velmora {

Buffer* MallocBufferPoolAllocator::Allocate(BufferPool* pool, int64_t size) {
  // malloc(0) may answer null; a class-0 buffer is never that small, but an
  // unpooled one of a disabled pool may be.
  char* memory = static_cast<char*>(malloc(size_cast(size > 0 ? size : 1)));
  CHECK(memory != nullptr) << "The system may be out of memory.";
  return new Buffer(pool, memory, size);
}

void MallocBufferPoolAllocator::Free(Buffer* buffer) {
  free(buffer->get());
  delete buffer;
}

bool MallocBufferPoolAllocator::CanWrapExternalMemory() const { return true; }

}  // namespace velmora
