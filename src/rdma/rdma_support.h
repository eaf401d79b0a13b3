#pragma once

// The RDMA transport's part in the process's buffer pool and channel
// factories: the maker that opens the device contexts and builds the
// registered allocator over them (net/global_buffer_pool.h calls it), and
// the one call that installs it together with the channel factories' maker
// of RDMA set-ups (rdma/queue_pair_client_holder.h).
//
// Each program calls InstallRdmaSupport() at start, before it makes its
// ScopedGlobalBufferPool:
//
//   rdma::InstallRdmaSupport();
//   ScopedGlobalBufferPool pool(rdma::RdmaConfig::FromGlobalConstants());
//
// With RDMA off, or without a usable device, the pool uses heap memory and
// the verbs library is not touched (with RDMA off it is not even loaded).
//
// Thread safety: InstallRdmaSupport runs on the main thread at start; Open
// and OpenForTest run where the pool's scope is made.

#include <optional>

#include "net/global_buffer_pool.h"
#include "rdma/verbs_contexts.h"

namespace velmora::rdma {

class VerbsDeviceMaker : public RdmaDeviceMaker {
 public:
  // Over the machine the process runs on.
  VerbsDeviceMaker();
  explicit VerbsDeviceMaker(VerbsMachine machine);

  // Initialised contexts and a RegisteredBufferAllocator over their
  // protection domains, or none (the contexts discarded) when Initialize
  // fails.
  std::optional<RdmaBufferSupport> Open(const RdmaConfig& config) override;
  // The test contexts (VerbsContexts::InitializeForTest) and the allocator
  // over theirs.
  RdmaBufferSupport OpenForTest() override;

 private:
  const VerbsMachine machine_;
};

// Installs a process-wide VerbsDeviceMaker over the real machine and a
// QueuePairClientHolderMaker for the channel factories; later calls change
// nothing.
void InstallRdmaSupport();

}  // namespace velmora::rdma
