/*
 * Computes a keyed hash over 8-byte blocks: siphash mixes the key into the four words of a
 * SipState, compresses each block with two rounds, then a last block carrying the length, and
 * finalises with four rounds per 8 bytes of output.
 */
#include "base/siphash.h"

#include <bit>
#include <cstring>

#include "util/logging.h"

namespace velmora {
namespace {

uint64_t LoadLe64(const uint8_t* p) {
  uint64_t value;
  // memcpy allows p to be unaligned.
  memcpy(&value, p, 8);
  return value;  // x86-64 is little-endian
}

void StoreLe64(uint8_t* p, uint64_t value) { memcpy(p, &value, 8); }

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void Compress(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }

  // Changes the state without resetting it, so a second call continues from the first; the 16-byte
  // output relies on this.
  uint64_t Finalize(uint8_t marker) {
    v2 ^= marker;
    for (int i = 0; i < 4; ++i) {
      Round();
    }
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

int siphash(const void* in, size_t inlen, const void* key, uint8_t* out, size_t outlen) {
  CHECK((outlen == 8) || (outlen == 16));
  const uint8_t* data = static_cast<const uint8_t*>(in);
  const uint8_t* k = static_cast<const uint8_t*>(key);
  const uint64_t k0 = LoadLe64(k);
  const uint64_t k1 = LoadLe64(k + 8);
  SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1};
  if (outlen == 16) {
    s.v1 ^= 0xee;
  }
  const size_t whole = inlen - inlen % 8;
  for (size_t i = 0; i < whole; i += 8) {
    s.Compress(LoadLe64(data + i));
  }
  // The last block: the remaining bytes, and the length modulo 256 in the
  // top byte.
  uint64_t last = static_cast<uint64_t>(inlen) << 56;
  // At most 7 bytes remain, so they never reach the length byte. With inlen 13, whole is 8 and
  // bytes 8 to 12 fill bits 0 to 39, below the 13 in the top byte.
  for (size_t i = 0; i < inlen % 8; ++i) {
    last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
  }
  s.Compress(last);
  StoreLe64(out, s.Finalize(outlen == 16 ? 0xee : 0xff));
  if (outlen == 16) {
    s.v1 ^= 0xdd;
    StoreLe64(out + 8, s.Finalize(0));
  }
  return 0;
}

}  // namespace velmora
