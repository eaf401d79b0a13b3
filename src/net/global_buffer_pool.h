#pragma once

// ScopedGlobalBufferPool: creates the process's one BufferPool, chooses its
// allocator and makes the pool reachable through GetBufferPool for as long as
// it lives.  The programs make one on their main thread at start, before
// anything uses buffers, and destroy it at the end; at most one is active at
// a time.
//
// Memory comes from the heap, or, when RDMA devices are usable, is memory
// registered with every device, so that any queue pair can send from and
// receive into any pooled buffer.  The device contexts and the registering
// allocator belong to the RDMA transport, which sits above this layer: it
// installs an RdmaDeviceMaker at start (rdma::InstallRdmaSupport), and the
// scope asks the maker for both.  Without a maker (programs and tests of
// the lower layers) the pool always uses heap memory.
//
// Thread safety: construction and destruction run while no other thread
// uses buffers; GetBufferPool, IsActive and GetVerbsContexts may then be
// called from any thread without a lock.  The maker is installed before the
// first scope is made.

#include <memory>
#include <optional>

#include "net/buffer_pool.h"

namespace velmora {

namespace rdma {
class RdmaConfig;
class VerbsContexts;
}  // namespace rdma

// Opened RDMA devices and the allocator of memory registered with them.
struct RdmaBufferSupport {
  // Shuts the contexts down and destroys them; runs only once the pool
  // whose buffers were registered with them is gone.
  using ContextsCloser = void (*)(rdma::VerbsContexts* contexts);

  std::unique_ptr<rdma::VerbsContexts, ContextsCloser> contexts{nullptr, nullptr};
  std::unique_ptr<BufferPoolAllocator> allocator;
};

// Opens the RDMA devices for a pool: implemented by the RDMA transport.
class RdmaDeviceMaker {
 public:
  virtual ~RdmaDeviceMaker();
  // The devices `config` asks for, or none when RDMA is off or unusable
  // (the reason is logged by the maker).
  virtual std::optional<RdmaBufferSupport> Open(const rdma::RdmaConfig& config) = 0;
  // Simulated devices over the in-memory fake verbs.
  virtual RdmaBufferSupport OpenForTest() = 0;
};

class ScopedGlobalBufferPool {
 public:
  // Allocator kinds of the test constructor.
  static constexpr int kHeapAllocator = 0;
  static constexpr int kSimulatedRdmaAllocator = 1;

  // The constructor of the programs: registered memory when the installed
  // maker opens RDMA devices for `rdma_config`, heap memory otherwise.
  // Another active instance is fatal ("Buffer Pool already initialized").
  explicit ScopedGlobalBufferPool(const rdma::RdmaConfig& rdma_config);
  // kHeapAllocator, or kSimulatedRdmaAllocator for registered memory over
  // the simulated devices of the installed maker (heap memory without a
  // maker); any other kind is fatal.
  explicit ScopedGlobalBufferPool(int allocator_kind);
  // Makes no instance active, destroys the pool (every view must be gone by
  // then), then shuts the device contexts down and destroys them.
  ~ScopedGlobalBufferPool();
  ScopedGlobalBufferPool(const ScopedGlobalBufferPool&) = delete;
  ScopedGlobalBufferPool& operator=(const ScopedGlobalBufferPool&) = delete;

  static bool IsActive();
  // The active instance's RDMA device contexts; null without an active
  // instance or without RDMA.
  static rdma::VerbsContexts* GetVerbsContexts();

  // Installs the maker later scopes ask (null: none); returns the one
  // installed before.  Not owned: it lives as long as it is installed.
  static RdmaDeviceMaker* SetRdmaDeviceMaker(RdmaDeviceMaker* maker);
  static RdmaDeviceMaker* GetRdmaDeviceMaker();

  BufferPool* pool() const { return pool_.get(); }

 private:
  friend BufferPool* GetBufferPool();

  // Keeps the devices (when there are) and makes the pool over their
  // allocator, or over the heap, and this instance the active one.
  void Activate(std::optional<RdmaBufferSupport> rdma);

  // Declared before the pool: destroyed after it.
  std::unique_ptr<rdma::VerbsContexts, RdmaBufferSupport::ContextsCloser> verbs_contexts_{nullptr,
                                                                                        nullptr};
  std::unique_ptr<BufferPool> pool_;
};

// The active instance's pool; fatal ("BufferPool was not initialized") when
// none is active.
BufferPool* GetBufferPool();

}  // namespace velmora
