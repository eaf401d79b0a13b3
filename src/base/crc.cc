#include "base/crc.h"

#include <cpuid.h>
#include <immintrin.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "util/logging.h"

namespace velmora {
namespace {

// ---- CRC-32 (reflected 0xEDB88320), slicing by 16 ----

constexpr uint32_t kCrc32PolyReflected = 0xEDB88320u;

using Crc32Tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr Crc32Tables BuildCrc32Tables() {
  Crc32Tables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int step = 0; step < 8; ++step) {
      value = (value & 1) != 0 ? (value >> 1) ^ kCrc32PolyReflected : value >> 1;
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

// Advances the raw register; the copying form also stores each byte it reads.
template <bool kCopy>
uint32_t Crc32Register(unsigned char* destination, const unsigned char* data, uint64_t length,
                       uint32_t crc) {
  const auto& t = kCrc32Tables;
  uint64_t remaining = length;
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
  return crc;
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

// ---- Zero padding: multiplying the register by x^(8n) ----
//
// n zero bytes through the register multiply it by x^(8n) modulo the
// polynomial (nothing else changes it: the inversions sit outside the
// register).  One multiplication per set bit of n by a power kept here
// replaces a pass over the zeros.

// a·b modulo the polynomial, in the reflected order (bit 31 is x^0).
constexpr uint32_t MultiplyModP(uint32_t a, uint32_t b, uint32_t poly) {
  uint32_t product = 0;
  for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) {
      product ^= b;
    }
    b = (b & 1) != 0 ? (b >> 1) ^ poly : b >> 1;
  }
  return product;
}

using ZeroPowers = std::array<uint32_t, 32>;

// Entry k is x^(8·2^k) modulo the polynomial, divided by x when
// `carryless`: the carry-less product carries one extra factor x.
constexpr ZeroPowers BuildZeroPowers(uint32_t poly, bool carryless) {
  constexpr uint32_t kX = 0x40000000u;
  // x^-1: x^31 plus the polynomial's other terms each one degree lower.
  const uint32_t x_inverse = (poly << 1) | 1u;
  uint32_t power = 0x80000000u;  // 1
  for (int i = 0; i < 8; ++i) {
    power = MultiplyModP(power, kX, poly);
  }
  ZeroPowers powers{};
  for (int k = 0; k < 32; ++k) {
    powers[k] = carryless ? MultiplyModP(power, x_inverse, poly) : power;
    power = MultiplyModP(power, power, poly);
  }
  return powers;
}

constexpr ZeroPowers kCrc32ZeroPowers = BuildZeroPowers(kCrc32PolyReflected, false);
constexpr ZeroPowers kCrc32cZeroPowers = BuildZeroPowers(kCrc32cPolyReflected, false);
constexpr ZeroPowers kCrc32ZeroPowersCarryless = BuildZeroPowers(kCrc32PolyReflected, true);
constexpr ZeroPowers kCrc32cZeroPowersCarryless = BuildZeroPowers(kCrc32cPolyReflected, true);

uint32_t ShiftPortable(uint32_t crc, uint32_t zero_count, const ZeroPowers& powers, uint32_t poly) {
  for (; zero_count != 0 && crc != 0; zero_count &= zero_count - 1) {
    crc = MultiplyModP(powers[std::countr_zero(zero_count)], crc, poly);
  }
  return crc;
}

// The 64-bit carry-less product of two reflected registers: its high word
// is the low-degree half as a register, its low word the half that still
// has to pass 32 zero bits through the register.
__attribute__((target("sse4.2,pclmul"))) inline uint64_t CarrylessProduct(uint32_t a, uint32_t b) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(
      _mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)), 0x00)));
}

}  // namespace

// ---- Zero shifts ----

uint32_t ShiftCrc32RegisterPortable(uint32_t crc, uint32_t zero_count) {
  return ShiftPortable(crc, zero_count, kCrc32ZeroPowers, kCrc32PolyReflected);
}

uint32_t ShiftCrc32cRegisterPortable(uint32_t crc, uint32_t zero_count) {
  return ShiftPortable(crc, zero_count, kCrc32cZeroPowers, kCrc32cPolyReflected);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t ShiftCrc32RegisterCarryless(uint32_t crc,
                                                                              uint32_t zero_count) {
  const auto& t = kCrc32Tables;
  for (; zero_count != 0; zero_count &= zero_count - 1) {
    const uint64_t product =
        CarrylessProduct(crc, kCrc32ZeroPowersCarryless[std::countr_zero(zero_count)]);
    // The low word through four zero bytes, as slicing by 4 does it.
    const auto low = static_cast<uint32_t>(product);
    crc = static_cast<uint32_t>(product >> 32) ^ t[3][low & 0xFF] ^ t[2][(low >> 8) & 0xFF] ^
          t[1][(low >> 16) & 0xFF] ^ t[0][low >> 24];
  }
  return crc;
}

__attribute__((target("sse4.2,pclmul"))) uint32_t ShiftCrc32cRegisterCarryless(
    uint32_t crc, uint32_t zero_count) {
  for (; zero_count != 0; zero_count &= zero_count - 1) {
    const uint64_t product =
        CarrylessProduct(crc, kCrc32cZeroPowersCarryless[std::countr_zero(zero_count)]);
    // The CRC32 instruction passes the low word through 32 zero bits.
    crc = static_cast<uint32_t>(product >> 32) ^ _mm_crc32_u32(0, static_cast<uint32_t>(product));
  }
  return crc;
}

// ---- CRC-32 routines ----

uint32_t Crc32Table(uint32_t crc, const unsigned char* data, uint64_t length) {
  return Crc32Register<false>(nullptr, data, length, crc ^ 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

// ---- CRC-32C routines ----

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

namespace {

// Below this, the CRC32 instruction over words beats the call into ISA-L
// and its set-up (an RPC header or small message is a few dozen bytes).
constexpr int32_t kShortCrcBytes = 128;

__attribute__((target("sse4.2"))) uint32_t Crc32cShort(const unsigned char* data, int32_t length,
                                                        uint32_t crc) {
  uint64_t wide = crc;
  // Each word loaded on its own: copied out as one block, the words went
  // through the stack and every step waited for a store to forward.
  const auto word_at = [](const unsigned char* at) {
    uint64_t word;
    memcpy(&word, at, sizeof(word));
    return word;
  };
  for (; length >= 32; length -= 32, data += 32) {
    wide = _mm_crc32_u64(wide, word_at(data));
    wide = _mm_crc32_u64(wide, word_at(data + 8));
    wide = _mm_crc32_u64(wide, word_at(data + 16));
    wide = _mm_crc32_u64(wide, word_at(data + 24));
  }
  for (; length >= 8; length -= 8, data += 8) {
    wide = _mm_crc32_u64(wide, word_at(data));
  }
  auto narrow = static_cast<uint32_t>(wide);
  if (length >= 4) {
    uint32_t word;
    memcpy(&word, data, sizeof(word));
    narrow = _mm_crc32_u32(narrow, word);
    length -= 4;
    data += 4;
  }
  for (; length > 0; --length, ++data) narrow = _mm_crc32_u8(narrow, *data);
  return narrow;
}

}  // namespace

uint32_t Crc32cAccelerated(const unsigned char* data, int32_t length, uint32_t crc) {
  if (length <= 0) {
    return crc;
  }
  if (length < kShortCrcBytes) return Crc32cShort(data, length, crc);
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

namespace {

// Crc32cWide's body, for it and for its ISA-L-shaped form, the one call
// every checksum of a wide processor pays.
__attribute__((target("sse4.2"), always_inline)) inline uint32_t WideCrc32c(
    const unsigned char* data, int32_t length, uint32_t crc) {
  if (length <= 0) {
    return crc;
  }
  if (length < kShortCrcBytes) return Crc32cShort(data, length, crc);
  return crc32_iscsi(const_cast<unsigned char*>(data), length, crc);
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t Crc32cWide(const unsigned char* data, int32_t length,
                                                      uint32_t crc) {
  return WideCrc32c(data, length, crc);
}

// ---- The choice ----

bool CpuSupportsCrc32cAcceleration() {
  if (__get_cpuid_max(0, nullptr) < 1) {
    return false;
  }
  unsigned int eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx & bit_SSE4_2) != 0 && (ecx & bit_PCLMUL) != 0;
}

bool CpuSupportsWideCarrylessMultiply() {
  if (!CpuSupportsCrc32cAcceleration() || __get_cpuid_max(0, nullptr) < 7) {
    return false;
  }
  unsigned int eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_OSXSAVE) == 0) {
    return false;
  }
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr unsigned int kAvx512 = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
  if ((ebx & kAvx512) != kAvx512 || (ecx & bit_VPCLMULQDQ) == 0) {
    return false;
  }
  // The system must save the vector, mask and upper 512-bit registers
  // (XCR0 bits 1, 2, 5, 6 and 7), or the instructions fault.
  unsigned int xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned int kZmmState = 0xE6;
  return (xcr0_low & kZmmState) == kZmmState;
}

Crc32cFunction SelectCrc32cFunction() {
  if (CpuSupportsWideCarrylessMultiply()) {
    // ISA-L picks its 512-bit folding routine itself; short buffers go
    // faster by words.
    return &Crc32cWide;
  }
  if (CpuSupportsCrc32cAcceleration()) {
    return &Crc32cAccelerated;
  }
  LOG(INFO) << "CPU does not support sse4.2 or pclmul for CRC32 acceleration";
  return &Crc32cIsal;
}

Crc32Function SelectCrc32Function() {
  // ISA-L folds with whatever carry-less multiplication there is; without
  // any it falls back to a byte-at-a-time table, slower than ours.
  return CpuSupportsCrc32cAcceleration() ? &crc32_gzip_refl : &Crc32Table;
}

namespace crc_internal {

// They start as the portable routines, right on every processor, so that a
// checksum computed by another static initialiser before this file's turn
// is still correct; the choice for this processor replaces them before
// main.
constinit ChosenRoutines g_chosen = {&Crc32Table, &crc32_iscsi, &ShiftCrc32RegisterPortable,
                                     &ShiftCrc32cRegisterPortable};

}  // namespace crc_internal

namespace {

using crc_internal::g_chosen;

uint32_t Crc32cAcceleratedIscsiShaped(unsigned char* data, int length, uint32_t crc) {
  return Crc32cAccelerated(data, length, crc);
}

__attribute__((target("sse4.2"))) uint32_t Crc32cWideIscsiShaped(unsigned char* data, int length,
                                                                 uint32_t crc) {
  return WideCrc32c(data, length, crc);
}

[[maybe_unused]] const bool kCrcRoutinesSelected = [] {
  const bool carryless = CpuSupportsCrc32cAcceleration();
  const Crc32cFunction crc32c = SelectCrc32cFunction();
  g_chosen = {SelectCrc32Function(),
              crc32c == &Crc32cAccelerated ? &Crc32cAcceleratedIscsiShaped
              : crc32c == &Crc32cWide      ? &Crc32cWideIscsiShaped
                                           : &crc32_iscsi,
              carryless ? &ShiftCrc32RegisterCarryless : &ShiftCrc32RegisterPortable,
              carryless ? &ShiftCrc32cRegisterCarryless : &ShiftCrc32cRegisterPortable};
  return true;
}();

// Copy and checksum in pieces small enough to stay in the first-level
// cache, so that the copy reads what the checksum just brought in.
constexpr int32_t kCopyPiece = 8192;

}  // namespace

// ---- Public forms ----

uint32_t ComputeCrc32AndCopy(void* destination, const void* source, int32_t length) {
  if (length <= 0) {
    return 0;
  }
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  const Crc32Function crc32 = g_chosen.crc32;
  if (crc32 == &Crc32Table) {
    return Crc32Register<true>(to, from, static_cast<uint64_t>(length), 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
  }
  uint32_t crc = 0;
  for (int32_t done = 0; done < length; done += kCopyPiece) {
    const int32_t piece = std::min(kCopyPiece, length - done);
    crc = crc32(crc, from + done, static_cast<uint64_t>(piece));
    memcpy(to + done, from + done, static_cast<size_t>(piece));
  }
  return crc;
}

uint32_t ComputeCrc32WithZeroPadding(const void* data, int32_t length, uint32_t zero_count) {
  const uint32_t crc = ComputeCrc32(data, length) ^ 0xFFFFFFFFu;
  return g_chosen.shift_crc32(crc, zero_count) ^ 0xFFFFFFFFu;
}

uint32_t ExtendCrc32c(uint32_t crc, const void* data, int32_t length) {
  if (length <= 0) {
    return crc;
  }
  auto* bytes = const_cast<unsigned char*>(static_cast<const unsigned char*>(data));
  return g_chosen.crc32c(bytes, length, crc ^ 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

uint32_t ComputeCrc32cWithZeroPadding(const void* data, int32_t length, int32_t zero_count) {
  const uint32_t crc = ComputeCrc32c(data, length) ^ 0xFFFFFFFFu;
  if (zero_count <= 0) {
    return crc ^ 0xFFFFFFFFu;
  }
  return g_chosen.shift_crc32c(crc, static_cast<uint32_t>(zero_count)) ^ 0xFFFFFFFFu;
}

uint32_t ComputeCrc32cAccelerated(const void* data, int32_t length) {
  return Crc32cAccelerated(static_cast<const unsigned char*>(data), length, 0xFFFFFFFFu) ^
         0xFFFFFFFFu;
}

uint32_t ComputeCrc32cIsal(const void* data, int32_t length) {
  return Crc32cIsal(static_cast<const unsigned char*>(data), length, 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

}  // namespace velmora
