#pragma once

// Byte sizes and time units for tests.  Shared, since a layer's test files
// compile together in unity batches and would clash with copies of their own.

#include <cstdint>

namespace velmora::testing_support {

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = int64_t{1} << 20;
inline constexpr int64_t kGiB = int64_t{1} << 30;
// One millisecond in nanoseconds.
inline constexpr int64_t kMsNs = 1'000'000;

}  // namespace velmora::testing_support
