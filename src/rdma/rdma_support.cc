#include "rdma/rdma_support.h"

#include <memory>
#include <mutex>
#include <utility>

#include "rdma/queue_pair_client_holder.h"
#include "rdma/registered_buffer_allocator.h"
#include "rpc/rpc_channel_factory.h"

namespace velmora::rdma {

namespace {

// The pool's scope calls it after the pool has ended.
void ShutDownAndDestroy(VerbsContexts* contexts) {
  contexts->Shutdown();
  delete contexts;
}

RdmaBufferSupport SupportOver(std::unique_ptr<VerbsContexts> contexts) {
  RdmaBufferSupport support;
  support.allocator = std::make_unique<RegisteredBufferAllocator>(contexts->GetProtectionDomains());
  support.contexts = std::unique_ptr<VerbsContexts, RdmaBufferSupport::ContextsCloser>(
      contexts.release(), ShutDownAndDestroy);
  return support;
}

}  // namespace

VerbsDeviceMaker::VerbsDeviceMaker() : VerbsDeviceMaker(VerbsMachine::Real()) {}

VerbsDeviceMaker::VerbsDeviceMaker(VerbsMachine machine) : machine_(std::move(machine)) {}

std::optional<RdmaBufferSupport> VerbsDeviceMaker::Open(const RdmaConfig& config) {
  auto contexts = std::make_unique<VerbsContexts>(machine_);
  // A failed set-up has released what it opened: the object is only
  // discarded.
  if (!contexts->Initialize(config)) return std::nullopt;
  return SupportOver(std::move(contexts));
}

RdmaBufferSupport VerbsDeviceMaker::OpenForTest() {
  auto contexts = std::make_unique<VerbsContexts>(machine_);
  contexts->InitializeForTest();
  return SupportOver(std::move(contexts));
}

void InstallRdmaSupport() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // Lives until exit: the pool's scope may ask it at any time.
    static auto* const maker = new VerbsDeviceMaker();
    ScopedGlobalBufferPool::SetRdmaDeviceMaker(maker);
    static auto* const holder_maker = new QueuePairClientHolderMaker();
    RpcChannelFactory::SetRdmaClientHolderMaker(holder_maker);
  });
}

}  // namespace velmora::rdma
