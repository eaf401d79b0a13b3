#pragma once

// The memory-region keys of a pooled buffer for one device context: a
// registered buffer carries one region per context (rdma/
// registered_buffer_allocator.h).  Work requests name the local key in
// their scatter/gather entries, packets the remote key in their
// descriptors.  Buffers without a region for the context (heap memory, test
// configurations with null protection domains) get placeholder keys, which
// no device accepts.

#include <cstdint>

#include "net/buffer.h"
#include "rdma/verbs_context.h"

namespace velmora::rdma {

inline constexpr uint32_t kPlaceholderLocalKey = 42;
inline constexpr uint32_t kPlaceholderRemoteKey = 43;

// `buffer` may be null (an empty view): placeholder keys.
uint32_t LocalKey(const Buffer* buffer, ContextId context_id);
uint32_t RemoteKey(const Buffer* buffer, ContextId context_id);

}  // namespace velmora::rdma
