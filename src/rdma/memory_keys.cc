/*
 * Looks up the local or remote key of a buffer's memory region for one device context, with a
 * placeholder where there is no region.
 */
#include "rdma/memory_keys.h"

#include "rdma/registered_buffer_allocator.h"

namespace velmora::rdma {

namespace {

// Null when the buffer, its region table or this context's slot is null.
const ibv_mr* RegionOf(const Buffer* buffer, ContextId context_id) {
  if (buffer == nullptr) return nullptr;
  ibv_mr* const* regions = GetMemoryRegions(*buffer);
  return regions == nullptr ? nullptr : regions[context_id.Get()];
}

}  // namespace

uint32_t LocalKey(const Buffer* buffer, ContextId context_id) {
  const ibv_mr* region = RegionOf(buffer, context_id);
  return region == nullptr ? kPlaceholderLocalKey : region->lkey;
}

uint32_t RemoteKey(const Buffer* buffer, ContextId context_id) {
  const ibv_mr* region = RegionOf(buffer, context_id);
  return region == nullptr ? kPlaceholderRemoteKey : region->rkey;
}

}  // namespace velmora::rdma
