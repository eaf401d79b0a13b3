#pragma once

#include <cstdint>

namespace velmora {

// The kernel id of the calling thread (gettid).
int64_t GetThreadId();

}  // namespace velmora
