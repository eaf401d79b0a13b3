#pragma once

// SipHash-2-4: a keyed hash for signing short messages.

#include <cstddef>
#include <cstdint>

namespace velmora {

// SipHash-2-4 of `in` under the 16-byte `key`, written little-endian to
// `out`: 8 bytes (the 64-bit variant) or 16 bytes (the 128-bit variant).
// Any other output length is a programming error and fatal.  Returns 0.
int siphash(const void* in, size_t inlen, const void* key, uint8_t* out, size_t outlen);

}  // namespace velmora
