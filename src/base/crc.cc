#include "base/crc.h"

#include <cpuid.h>
#include <immintrin.h>
#include <isa-l/crc.h>

#include <array>
#include <cstring>

#include "util/logging.h"

namespace velmora {
namespace {

// ---- CRC-32 (reflected 0xEDB88320), slicing by 16 ----

using Crc32Tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr Crc32Tables BuildCrc32Tables() {
  Crc32Tables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int step = 0; step < 8; ++step) {
      value = (value & 1) != 0 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    }
    tables[0][i] = value;
  }
  for (int k = 1; k < 16; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t previous = tables[k - 1][i];
      tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

// Computed by the compiler: no start-up cost and no first-use guard.
constexpr Crc32Tables kCrc32Tables = BuildCrc32Tables();

// Prefetch distance and the least input for which the 64-byte loop runs.
constexpr int32_t kPrefetchAhead = 256;
constexpr int32_t kSliceLoopMin = 64 + kPrefetchAhead;

// One 16-byte round of slicing by 16: the register is folded into the first
// word, and each byte indexes the table of its distance from the end.
template <bool kCopy>
inline uint32_t Crc32Round(uint32_t crc, const unsigned char* data, unsigned char* destination) {
  const auto& t = kCrc32Tables;
  unsigned char b[16];
  memcpy(b, data, 16);
  if constexpr (kCopy) {
    memcpy(destination, b, 16);
  }
  uint32_t first;
  memcpy(&first, b, 4);
  first ^= crc;
  return t[15][first & 0xFF] ^ t[14][(first >> 8) & 0xFF] ^ t[13][(first >> 16) & 0xFF] ^
         t[12][first >> 24] ^ t[11][b[4]] ^ t[10][b[5]] ^ t[9][b[6]] ^ t[8][b[7]] ^ t[7][b[8]] ^
         t[6][b[9]] ^ t[5][b[10]] ^ t[4][b[11]] ^ t[3][b[12]] ^ t[2][b[13]] ^ t[1][b[14]] ^
         t[0][b[15]];
}

template <bool kCopy>
uint32_t Crc32Register(unsigned char* destination, const unsigned char* data, int32_t length,
                       uint32_t zero_count) {
  const auto& t = kCrc32Tables;
  uint32_t crc = 0xFFFFFFFFu;
  int32_t remaining = length > 0 ? length : 0;
  // 64 bytes per step with the data 256 bytes ahead on its way into the
  // cache, while that much is left to prefetch.
  while (remaining >= kSliceLoopMin) {
    __builtin_prefetch(data + kPrefetchAhead);
    for (int round = 0; round < 4; ++round) {
      crc = Crc32Round<kCopy>(crc, data, destination);
      data += 16;
      if constexpr (kCopy) {
        destination += 16;
      }
    }
    remaining -= 64;
  }
  // The last few hundred bytes still go 16 at a time: one at a time they
  // would cost a 4 KiB block a third of its time.
  for (; remaining >= 16; remaining -= 16) {
    crc = Crc32Round<kCopy>(crc, data, destination);
    data += 16;
    if constexpr (kCopy) {
      destination += 16;
    }
  }
  for (; remaining > 0; --remaining) {
    const unsigned char byte = *data++;
    if constexpr (kCopy) {
      *destination++ = byte;
    }
    crc = (crc >> 8) ^ t[0][(crc ^ byte) & 0xFF];
  }
  for (uint32_t i = 0; i < zero_count; ++i) {
    crc = (crc >> 8) ^ t[0][crc & 0xFF];
  }
  return crc ^ 0xFFFFFFFFu;
}

// ---- CRC-32C (reflected 0x82F63B78) ----

constexpr uint32_t kCrc32cPolyReflected = 0x82F63B78u;

// x^n mod P in the reflected bit order (bit 31 is x^0).
constexpr uint32_t XPowModP(int n) {
  uint32_t value = 0x80000000u;
  for (int i = 0; i < n; ++i) {
    value = (value & 1) != 0 ? (value >> 1) ^ kCrc32cPolyReflected : value >> 1;
  }
  return value;
}

// The 64-bit multiplier that, carry-less multiplied with a 64-bit operand W
// of the reflected order, yields a 128-bit value congruent to W·x^e: the
// product carries an extra factor x, and a 32-bit constant in the low half
// carries x^32.
constexpr uint64_t ShiftConstant(int e) { return XPowModP(e - 33); }

// Layout of the 4 KiB block: three CRC32 instruction streams and the rest
// folded with carry-less multiplication.
constexpr int kStreamBytes[3] = {728, 728, 720};
constexpr int kFoldStart = 728 + 728 + 720;    // 2176
constexpr int kFoldBytes = 4096 - kFoldStart;  // 1920: 30 steps of 64 bytes
constexpr int kFoldSteps = kFoldBytes / 64 - 1;
static_assert(kFoldBytes % 64 == 0);

// Multipliers that move each stream's register from the end of its part to
// the end of the block.  The final two CRC32 instructions multiply by x^32
// themselves, so each shift is 32 bits shorter; a register in the low half of
// an operand already carries x^32, so the operand's shift is 64 bits less.
constexpr uint64_t kStreamShift[3] = {ShiftConstant(8 * (4096 - 728) - 64),
                                      ShiftConstant(8 * (4096 - 1456) - 64),
                                      ShiftConstant(8 * kFoldBytes - 64)};

uint64_t Load64(const unsigned char* p) {
  uint64_t value;
  memcpy(&value, p, 8);
  return value;
}

// A 16-byte chunk moved forward by the distance `constants` encode.
__attribute__((target("sse4.2,pclmul"))) inline __m128i Fold(__m128i x, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, constants, 0x00),
                       _mm_clmulepi64_si128(x, constants, 0x11));
}

// The pair of multipliers that moves a 16-byte chunk `distance_bits`
// forward: the low half of the chunk lies 64 bits further from the end than
// the high half.  Computed by the compiler.
struct FoldPair {
  uint64_t low;
  uint64_t high;
};
constexpr FoldPair FoldConstants(int distance_bits) {
  return {ShiftConstant(distance_bits + 64), ShiftConstant(distance_bits)};
}
constexpr FoldPair kFold512 = FoldConstants(512);
constexpr FoldPair kFold384 = FoldConstants(384);
constexpr FoldPair kFold256 = FoldConstants(256);
constexpr FoldPair kFold128 = FoldConstants(128);

__attribute__((target("sse4.2,pclmul"))) inline __m128i Load(const FoldPair& pair) {
  return _mm_set_epi64x(static_cast<int64_t>(pair.high), static_cast<int64_t>(pair.low));
}

}  // namespace

uint32_t ComputeCrc32(const void* data, int32_t length) {
  return Crc32Register<false>(nullptr, static_cast<const unsigned char*>(data), length, 0);
}

uint32_t ComputeCrc32AndCopy(void* destination, const void* source, int32_t length) {
  return Crc32Register<true>(static_cast<unsigned char*>(destination),
                             static_cast<const unsigned char*>(source), length, 0);
}

uint32_t ComputeCrc32WithZeroPadding(const void* data, int32_t length, uint32_t zero_count) {
  return Crc32Register<false>(nullptr, static_cast<const unsigned char*>(data), length, zero_count);
}

uint32_t Crc32cIsal(const unsigned char* data, int32_t length, uint32_t crc) {
  if (length <= 0) {
    return crc;
  }
  // ISA-L only reads the buffer; its interface just lacks the const.
  return crc32_iscsi(const_cast<unsigned char*>(data), length, crc);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t Crc32cFused4k(uint32_t crc,
                                                                const unsigned char* block) {
  const unsigned char* a = block;
  const unsigned char* b = block + kStreamBytes[0];
  const unsigned char* c = block + kStreamBytes[0] + kStreamBytes[1];
  const unsigned char* d = block + kFoldStart;
  uint64_t crc_a = crc;
  uint64_t crc_b = 0;
  uint64_t crc_c = 0;

  __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 32));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 48));
  d += 64;
  const __m128i fold512 = Load(kFold512);

  // The CRC32 unit and the carry-less multiplier work side by side: three
  // rounds of the three CRC32 streams (the instruction's latency is three
  // cycles, so three independent streams keep it busy) per 64-byte fold step.
  constexpr int kRounds = kStreamBytes[2] / 8;  // 90; streams a and b have one word more
  static_assert(kFoldSteps * 3 <= kRounds);
  int word = 0;
  for (int step = 0; step < kFoldSteps; ++step) {
    for (int round = 0; round < 3; ++round, ++word) {
      crc_a = _mm_crc32_u64(crc_a, Load64(a + 8 * word));
      crc_b = _mm_crc32_u64(crc_b, Load64(b + 8 * word));
      crc_c = _mm_crc32_u64(crc_c, Load64(c + 8 * word));
    }
    const __m128i* next = reinterpret_cast<const __m128i*>(d);
    x0 = _mm_xor_si128(Fold(x0, fold512), _mm_loadu_si128(next));
    x1 = _mm_xor_si128(Fold(x1, fold512), _mm_loadu_si128(next + 1));
    x2 = _mm_xor_si128(Fold(x2, fold512), _mm_loadu_si128(next + 2));
    x3 = _mm_xor_si128(Fold(x3, fold512), _mm_loadu_si128(next + 3));
    d += 64;
  }
  for (; word < kRounds; ++word) {
    crc_a = _mm_crc32_u64(crc_a, Load64(a + 8 * word));
    crc_b = _mm_crc32_u64(crc_b, Load64(b + 8 * word));
    crc_c = _mm_crc32_u64(crc_c, Load64(c + 8 * word));
  }
  crc_a = _mm_crc32_u64(crc_a, Load64(a + 8 * kRounds));
  crc_b = _mm_crc32_u64(crc_b, Load64(b + 8 * kRounds));

  // The four lanes into one 128-bit value congruent to the folded part.
  __m128i folded = _mm_xor_si128(Fold(x0, Load(kFold384)), Fold(x1, Load(kFold256)));
  folded = _mm_xor_si128(folded, Fold(x2, Load(kFold128)));
  folded = _mm_xor_si128(folded, x3);

  // Each stream's register moved to the end of the block.
  const uint64_t streams[3] = {crc_a, crc_b, crc_c};
  for (int s = 0; s < 3; ++s) {
    folded = _mm_xor_si128(
        folded,
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(streams[s])),
                             _mm_cvtsi64_si128(static_cast<int64_t>(kStreamShift[s])), 0x00));
  }

  // Reduce the 128 bits as a 16-byte message from a zero register.
  uint64_t result = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(folded)));
  result = _mm_crc32_u64(result, static_cast<uint64_t>(_mm_extract_epi64(folded, 1)));
  return static_cast<uint32_t>(result);
}

uint32_t Crc32cAccelerated(const unsigned char* data, int32_t length, uint32_t crc) {
  if (length <= 0) {
    return crc;
  }
  for (int32_t i = 0; i <= length / 4096; ++i) {
    const int32_t remaining = length - 4096 * i;
    if (remaining >= 4096) {
      crc = Crc32cFused4k(crc, data + 4096 * i);
    } else {
      crc = Crc32cIsal(data + 4096 * i, remaining, crc);
    }
  }
  return crc;
}

bool CpuSupportsCrc32cAcceleration() {
  if (__get_cpuid_max(0, nullptr) < 1) {
    return false;
  }
  unsigned int eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx & bit_SSE4_2) != 0 && (ecx & bit_PCLMUL) != 0;
}

Crc32cFunction SelectCrc32cFunction() {
  if (CpuSupportsCrc32cAcceleration()) {
    return &Crc32cAccelerated;
  }
  LOG(INFO) << "CPU does not support sse4.2 or pclmul for CRC32 acceleration";
  return &Crc32cIsal;
}

namespace {

// The routine every CRC-32C goes through.  It starts as the ISA-L routine,
// which is right on every processor, so that a checksum computed by another
// static initialiser before this file's turn is still correct; the choice
// for this processor replaces it before main and is only read afterwards.
constinit Crc32cFunction g_crc32c_function = &Crc32cIsal;
[[maybe_unused]] const bool kCrc32cFunctionSelected = [] {
  g_crc32c_function = SelectCrc32cFunction();
  return true;
}();

}  // namespace

uint32_t ComputeCrc32c(const void* data, int32_t length) {
  return g_crc32c_function(static_cast<const unsigned char*>(data), length, 0xFFFFFFFFu) ^
         0xFFFFFFFFu;
}

uint32_t ExtendCrc32c(uint32_t crc, const void* data, int32_t length) {
  return g_crc32c_function(static_cast<const unsigned char*>(data), length, crc ^ 0xFFFFFFFFu) ^
         0xFFFFFFFFu;
}

uint32_t ComputeCrc32cWithZeroPadding(const void* data, int32_t length, int32_t zero_count) {
  static constexpr unsigned char kZeroBlock[1024] = {};
  uint32_t crc = g_crc32c_function(static_cast<const unsigned char*>(data), length, 0xFFFFFFFFu);
  for (; zero_count >= 1024; zero_count -= 1024) {
    crc = g_crc32c_function(kZeroBlock, 1024, crc);
  }
  if (zero_count > 0) {
    crc = g_crc32c_function(kZeroBlock, zero_count, crc);
  }
  return crc ^ 0xFFFFFFFFu;
}

uint32_t ComputeCrc32cAccelerated(const void* data, int32_t length) {
  return Crc32cAccelerated(static_cast<const unsigned char*>(data), length, 0xFFFFFFFFu) ^
         0xFFFFFFFFu;
}

uint32_t ComputeCrc32cIsal(const void* data, int32_t length) {
  return Crc32cIsal(static_cast<const unsigned char*>(data), length, 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

}  // namespace velmora
