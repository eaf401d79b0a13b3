#pragma once

// ScopedGlobalBufferPool: creates the process's one BufferPool, chooses its
// allocator and makes the pool reachable through GetBufferPool for as long as
// it lives.  The programs make one on their main thread at start, before
// anything uses buffers, and destroy it at the end; at most one is active at
// a time.
//
// Memory comes from the heap.  Memory registered with RDMA devices takes the
// RDMA transport, which does not exist yet: until then the RDMA
// configuration is accepted and the heap allocator is used, and there are no
// device contexts.
//
// Thread safety: construction and destruction run while no other thread
// uses buffers; GetBufferPool, IsActive and GetVerbsContexts may then be
// called from any thread without a lock.

#include <memory>

#include "net/buffer_pool.h"

namespace velmora {

namespace rdma {
class RdmaConfig;
class VerbsContexts;
}  // namespace rdma

class ScopedGlobalBufferPool {
 public:
  // Allocator kinds of the test constructor.
  static constexpr int kHeapAllocator = 0;
  static constexpr int kSimulatedRdmaAllocator = 1;

  // The constructor of the programs: the heap allocator unless RDMA devices
  // are usable.  Another active instance is fatal ("Buffer Pool already
  // initialized").
  explicit ScopedGlobalBufferPool(const rdma::RdmaConfig& rdma_config);
  // kHeapAllocator, or kSimulatedRdmaAllocator for registered memory over
  // simulated devices (heap memory until the RDMA transport exists); any
  // other kind is fatal.
  explicit ScopedGlobalBufferPool(int allocator_kind);
  // Makes no instance active, then destroys the pool; every view must be
  // gone by then.
  ~ScopedGlobalBufferPool();
  ScopedGlobalBufferPool(const ScopedGlobalBufferPool&) = delete;
  ScopedGlobalBufferPool& operator=(const ScopedGlobalBufferPool&) = delete;

  static bool IsActive();
  // The active instance's RDMA device contexts; null without an active
  // instance or without RDMA.
  static rdma::VerbsContexts* GetVerbsContexts();

  BufferPool* pool() const { return pool_.get(); }

 private:
  friend BufferPool* GetBufferPool();

  // Makes the pool over `allocator` and this instance the active one.
  void Activate(std::unique_ptr<BufferPoolAllocator> allocator);

  std::unique_ptr<BufferPool> pool_;
  // Owned once the RDMA transport supplies them; always null for now.
  rdma::VerbsContexts* verbs_contexts_ = nullptr;
};

// The active instance's pool; fatal ("BufferPool was not initialized") when
// none is active.
BufferPool* GetBufferPool();

}  // namespace velmora
