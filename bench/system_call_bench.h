#pragma once

// What the benchmarks that measure a mounted volume from outside (system
// calls, and the C interface beside them) share: their settings from the
// environment and one page-aligned request buffer.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::bench_support {

inline constexpr size_t kRequestBytes = 1 << 20;

// The variable's value, or `fallback` where it is not set.
inline std::string Env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// kRequestBytes of 0x5a, page-aligned (O_DIRECT takes it), made once.
inline char* AlignedRequestBuffer() {
  static char* buffer = [] {
    void* memory = nullptr;
    if (posix_memalign(&memory, 4096, kRequestBytes) != 0) std::abort();
    std::memset(memory, 0x5a, kRequestBytes);
    return static_cast<char*>(memory);
  }();
  return buffer;
}

}  // namespace velmora::bench_support
