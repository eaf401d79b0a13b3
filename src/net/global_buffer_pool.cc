/*
 * Builds the one process-wide buffer pool and publishes the instance that owns it through a plain
 * global pointer, which the static accessors read. Both constructors end in Activate, which takes
 * either RDMA contexts with their allocator or nothing, and nothing means heap memory. The maker
 * must therefore be installed before a scope is constructed, since it is asked only then.
 */
#include "net/global_buffer_pool.h"

#include <atomic>
#include <utility>

#include "net/malloc_buffer_pool_allocator.h"
#include "rdma/rdma_config.h"
#include "util/logging.h"

namespace velmora {

namespace {

// Written only by the constructor and destructor of the active instance,
// while no other thread uses buffers.
ScopedGlobalBufferPool* active_buffer_pool_scope = nullptr;

std::atomic<RdmaDeviceMaker*> rdma_device_maker{nullptr};

}  // namespace

RdmaDeviceMaker::~RdmaDeviceMaker() = default;

ScopedGlobalBufferPool::ScopedGlobalBufferPool(const rdma::RdmaConfig& rdma_config) {
  CHECK(!IsActive()) << "Buffer Pool already initialized";
  // Loaded once, so the null test and the call see the same pointer.
  RdmaDeviceMaker* maker = GetRdmaDeviceMaker();
  std::optional<RdmaBufferSupport> rdma;
  if (maker != nullptr) {
    // An empty result is not an error here: Activate then falls back to the heap.
    rdma = maker->Open(rdma_config);
  } else if (rdma_config.enabled()) {
    LOG(WARNING) << "This program has no RDMA support. Disabling RDMA support.";
  }
  Activate(std::move(rdma));
}

ScopedGlobalBufferPool::ScopedGlobalBufferPool(int allocator_kind) {
  CHECK(!IsActive()) << "Buffer Pool already initialized";
  CHECK(allocator_kind == kHeapAllocator || allocator_kind == kSimulatedRdmaAllocator)
      << allocator_kind;
  RdmaDeviceMaker* maker = GetRdmaDeviceMaker();
  std::optional<RdmaBufferSupport> rdma;
  if (allocator_kind == kSimulatedRdmaAllocator && maker != nullptr) {
    rdma = maker->OpenForTest();
  }
  Activate(std::move(rdma));
}

ScopedGlobalBufferPool::~ScopedGlobalBufferPool() {
  CHECK(active_buffer_pool_scope == this) << "Active instance changed unexpectedly";
  // Cleared before the pool goes, so a GetBufferPool call during teardown fails its CHECK instead
  // of returning a pool that is being destroyed.
  active_buffer_pool_scope = nullptr;
  // Every registered buffer goes back through its allocator, deregistering
  // its memory, before the devices' protection domains are released.
  pool_.reset();
  verbs_contexts_.reset();
}

void ScopedGlobalBufferPool::Activate(std::optional<RdmaBufferSupport> rdma) {
  std::unique_ptr<BufferPoolAllocator> allocator;
  if (rdma.has_value()) {
    CHECK(rdma->contexts != nullptr && rdma->allocator != nullptr);
    // The move carries the maker's closer along with the pointer, so the later reset shuts the
    // contexts down the way the maker chose.
    verbs_contexts_ = std::move(rdma->contexts);
    allocator = std::move(rdma->allocator);
  } else {
    allocator = std::make_unique<MallocBufferPoolAllocator>();
  }
  pool_ = std::make_unique<BufferPool>(std::move(allocator));
  // Set last, so IsActive stays false until the pool exists.
  active_buffer_pool_scope = this;
}

bool ScopedGlobalBufferPool::IsActive() { return active_buffer_pool_scope != nullptr; }

rdma::VerbsContexts* ScopedGlobalBufferPool::GetVerbsContexts() {
  return active_buffer_pool_scope == nullptr ? nullptr
                                             : active_buffer_pool_scope->verbs_contexts_.get();
}

RdmaDeviceMaker* ScopedGlobalBufferPool::SetRdmaDeviceMaker(RdmaDeviceMaker* maker) {
  // The exchange hands back the previous maker, so a caller can put it back afterwards.
  return rdma_device_maker.exchange(maker);
}

RdmaDeviceMaker* ScopedGlobalBufferPool::GetRdmaDeviceMaker() { return rdma_device_maker.load(); }

BufferPool* GetBufferPool() {
  // One load on the framing path of every call.
  ScopedGlobalBufferPool* const scope = active_buffer_pool_scope;
  CHECK(scope != nullptr) << "BufferPool was not initialized";
  return scope->pool_.get();
}

}  // namespace velmora
