#pragma once

#include <cstddef>
#include <cstdint>

#include "net/buffer_pool.h"

namespace velmora {

// The heap allocator: memory from the C heap and a separate Buffer object.
// Caller-owned memory is wrapped, never copied.
//
// Buffers start on a cache line, and large ones on a page.  malloc alone
// places a large block 16 bytes past a page boundary; the kernel's copy of a
// received stream into such a buffer can then run with its destination just
// ahead of its source modulo the page size, where the processor's string
// copy slows down severalfold (1 MiB records through loopback TCP took
// twice as long).  Page-aligned large buffers also suit direct I/O.
class MallocBufferPoolAllocator : public BufferPoolAllocator {
 public:
  static constexpr size_t kCacheLineAlignment = 64;
  static constexpr size_t kPageAlignment = 4096;
  // From this size on, buffers are page-aligned (the heap serves such sizes
  // from their own mappings, so the alignment costs at most a page).
  static constexpr int64_t kPageAlignedFrom = 128 * 1024;

  static size_t AlignmentFor(int64_t size);

  Buffer* Allocate(BufferPool* pool, int64_t size) override;
  Buffer* TryAllocate(BufferPool* pool, int64_t size) override;
  void Free(Buffer* buffer) override;
  bool CanWrapExternalMemory() const override;
};

}  // namespace velmora
