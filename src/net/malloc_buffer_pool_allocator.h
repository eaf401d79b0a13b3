#pragma once

#include <cstdint>

#include "net/buffer_pool.h"

namespace velmora {

// The heap allocator: memory from malloc (no alignment beyond malloc's) and
// a separate Buffer object.  Caller-owned memory is wrapped, never copied.
class MallocBufferPoolAllocator : public BufferPoolAllocator {
 public:
  Buffer* Allocate(BufferPool* pool, int64_t size) override;
  void Free(Buffer* buffer) override;
  bool CanWrapExternalMemory() const override;
};

}  // namespace velmora
