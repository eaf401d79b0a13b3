#include "net/global_buffer_pool.h"

#include <utility>

#include "net/malloc_buffer_pool_allocator.h"
#include "util/logging.h"

namespace velmora {

namespace {

// Written only by the constructor and destructor of the active instance,
// while no other thread uses buffers.
ScopedGlobalBufferPool* active_buffer_pool_scope = nullptr;

}  // namespace

ScopedGlobalBufferPool::ScopedGlobalBufferPool(const rdma::RdmaConfig& /*rdma_config*/) {
  CHECK(!IsActive()) << "Buffer Pool already initialized";
  // No RDMA device can be opened in this build: heap memory.
  Activate(std::make_unique<MallocBufferPoolAllocator>());
}

ScopedGlobalBufferPool::ScopedGlobalBufferPool(int allocator_kind) {
  CHECK(!IsActive()) << "Buffer Pool already initialized";
  CHECK(allocator_kind == kHeapAllocator || allocator_kind == kSimulatedRdmaAllocator)
      << allocator_kind;
  Activate(std::make_unique<MallocBufferPoolAllocator>());
}

ScopedGlobalBufferPool::~ScopedGlobalBufferPool() {
  CHECK(active_buffer_pool_scope == this) << "Active instance changed unexpectedly";
  active_buffer_pool_scope = nullptr;
  pool_.reset();
}

void ScopedGlobalBufferPool::Activate(std::unique_ptr<BufferPoolAllocator> allocator) {
  pool_ = std::make_unique<BufferPool>(std::move(allocator));
  active_buffer_pool_scope = this;
}

bool ScopedGlobalBufferPool::IsActive() { return active_buffer_pool_scope != nullptr; }

rdma::VerbsContexts* ScopedGlobalBufferPool::GetVerbsContexts() {
  return active_buffer_pool_scope == nullptr ? nullptr : active_buffer_pool_scope->verbs_contexts_;
}

BufferPool* GetBufferPool() {
  CHECK(ScopedGlobalBufferPool::IsActive()) << "BufferPool was not initialized";
  return active_buffer_pool_scope->pool_.get();
}

}  // namespace velmora
