#pragma once

// The memory budget of the object cache: its floor and its default, which
// the option set shows as the default of `cache-size`.

#include <cstdint>

namespace velmora {

// 128 MiB: the smallest object cache the client runs with.
inline constexpr int64_t kMinimumObjectCacheSize = 134217728;

// The default for a machine whose memory limit is `memory_limit_bytes`:
// 128 MiB below 640 MiB of memory, otherwise a fifth of it (rounded down).
int64_t GetDefaultObjectCacheSize(int64_t memory_limit_bytes);
// The default for this machine (GetMemoryLimitBytes, read on every call).
int64_t GetDefaultObjectCacheSize();

}  // namespace velmora
