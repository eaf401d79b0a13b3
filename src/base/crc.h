#pragma once

// Checksums of messages, blocks and names: CRC-32 (IEEE polynomial, the value
// zlib's crc32 gives) and CRC-32C (Castagnoli, as iSCSI).  Each goes through
// the fastest routine this processor runs, chosen once before main: ISA-L
// where the processor has wide (512-bit) carry-less multiplication, our
// fused CRC32/carry-less routine for CRC-32C on processors with only the
// 128-bit form, table routines where neither exists; with either form,
// CRC-32C of short buffers (a call's header and message) by the CRC32
// instruction over words, which has no set-up.  Every routine gives
// the same values (stored checksums depend on them).  All are pure,
// reentrant functions; lengths are byte counts (0 or less: no data) and the
// data may have any alignment.  Zero padding costs a few multiplications,
// not a pass over the zeros.

#include <cstdint>

namespace velmora {

// CRC-32: ComputeCrc32("123456789", 9) == 0xCBF43926; 0 for no data.
inline uint32_t ComputeCrc32(const void* data, int32_t length);
// Copies `length` bytes to `destination` while computing their CRC-32.
uint32_t ComputeCrc32AndCopy(void* destination, const void* source, int32_t length);
// CRC-32 of the data followed by `zero_count` zero bytes.
uint32_t ComputeCrc32WithZeroPadding(const void* data, int32_t length, uint32_t zero_count);

// A CRC-32 routine with the shape of ISA-L's crc32_gzip_refl and zlib's
// crc32: it takes and returns the finished value (0 for no data yet).
using Crc32Function = uint32_t (*)(uint32_t crc, const unsigned char* data, uint64_t length);
// The portable routine (slicing by 16): the fallback and the reference.
uint32_t Crc32Table(uint32_t crc, const unsigned char* data, uint64_t length);
// ISA-L's crc32_gzip_refl when the processor has PCLMULQDQ (ISA-L folds
// with it), else Crc32Table.  Chosen once, before main.
Crc32Function SelectCrc32Function();

// CRC-32C: ComputeCrc32c("123456789", 9) == 0xE3069283; 0 for no data.
inline uint32_t ComputeCrc32c(const void* data, int32_t length);
// Continues a finished CRC-32C over more data: ExtendCrc32c(ComputeCrc32c(a), b)
// is the CRC-32C of a followed by b.
uint32_t ExtendCrc32c(uint32_t crc, const void* data, int32_t length);
// CRC-32C of the data followed by `zero_count` zero bytes (none for <= 0).
uint32_t ComputeCrc32cWithZeroPadding(const void* data, int32_t length, int32_t zero_count);

// A CRC-32C routine over the raw register (the caller inverts before and
// after), with the shape of ISA-L's crc32_iscsi.
using Crc32cFunction = uint32_t (*)(const unsigned char* data, int32_t length, uint32_t crc);

// Whether the processor has SSE4.2 and PCLMULQDQ (CPUID leaf 1).
bool CpuSupportsCrc32cAcceleration();
// Whether the processor has VPCLMULQDQ with AVX-512 and the system saves
// the 512-bit registers: ISA-L then folds 64 bytes per instruction, which
// the fused routine's 128-bit folding cannot match.
bool CpuSupportsWideCarrylessMultiply();
// The routine for this processor: Crc32cWide with wide carry-less
// multiplication, else Crc32cAccelerated when it is supported, else ISA-L's
// crc32_iscsi.  Chosen once, before main.
Crc32cFunction SelectCrc32cFunction();

// Short buffers (an RPC header or message) by the CRC32 instruction over
// words, whose latency is a third of ISA-L's folding set-up and
// reduction; the rest through ISA-L.  Requires
// CpuSupportsCrc32cAcceleration().
uint32_t Crc32cWide(const unsigned char* data, int32_t length, uint32_t crc);

// The accelerated routine: whole 4 KiB blocks through Crc32cFused4k, the
// rest through ISA-L.  Requires CpuSupportsCrc32cAcceleration().
uint32_t Crc32cAccelerated(const unsigned char* data, int32_t length, uint32_t crc);
// Advances the register over exactly 4096 bytes, interleaving three CRC32
// instruction streams with carry-less-multiplication folding.
uint32_t Crc32cFused4k(uint32_t crc, const unsigned char* block);
// ISA-L's crc32_iscsi as a Crc32cFunction.
uint32_t Crc32cIsal(const unsigned char* data, int32_t length, uint32_t crc);

// ComputeCrc32c through one routine, bypassing the choice.
uint32_t ComputeCrc32cAccelerated(const void* data, int32_t length);
uint32_t ComputeCrc32cIsal(const void* data, int32_t length);

// The raw register after `zero_count` more zero bytes: the register times
// x^(8 * zero_count) modulo the polynomial.  The carry-less forms need
// CpuSupportsCrc32cAcceleration(); the portable forms run anywhere.  The
// padding forms above go through the one chosen for this processor.
uint32_t ShiftCrc32RegisterPortable(uint32_t crc, uint32_t zero_count);
uint32_t ShiftCrc32RegisterCarryless(uint32_t crc, uint32_t zero_count);
uint32_t ShiftCrc32cRegisterPortable(uint32_t crc, uint32_t zero_count);
uint32_t ShiftCrc32cRegisterCarryless(uint32_t crc, uint32_t zero_count);

namespace crc_internal {

// The routines chosen for this processor.  Set by a static initialiser
// before main and only read afterwards; the whole-buffer forms read them
// inline, so that a 64-byte message pays one indirect call and no more.
struct ChosenRoutines {
  Crc32Function crc32;
  // The shape of ISA-L's crc32_iscsi itself, so that the ISA-L choice is
  // called without a wrapper; it only reads the buffer.
  uint32_t (*crc32c)(unsigned char* data, int length, uint32_t crc);
  // The register after n more zero bytes.
  uint32_t (*shift_crc32)(uint32_t crc, uint32_t zero_count);
  uint32_t (*shift_crc32c)(uint32_t crc, uint32_t zero_count);
};
extern ChosenRoutines g_chosen;

}  // namespace crc_internal

inline uint32_t ComputeCrc32(const void* data, int32_t length) {
  if (length <= 0) {
    return 0;
  }
  return crc_internal::g_chosen.crc32(0, static_cast<const unsigned char*>(data),
                                      static_cast<uint64_t>(length));
}

inline uint32_t ComputeCrc32c(const void* data, int32_t length) {
  if (length <= 0) {
    return 0;
  }
  auto* bytes = const_cast<unsigned char*>(static_cast<const unsigned char*>(data));
  return crc_internal::g_chosen.crc32c(bytes, length, 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

}  // namespace velmora
