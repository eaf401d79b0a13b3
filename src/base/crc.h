#pragma once

// Checksums of messages, blocks and names: CRC-32 (IEEE polynomial, the value
// zlib's crc32 gives) in software, and CRC-32C (Castagnoli, as iSCSI) with
// the processor's CRC32 and carry-less multiplication instructions, or
// ISA-L where the processor lacks either.  All are pure, reentrant
// functions; lengths are byte counts (0 or less: no data) and the data may
// have any alignment.

#include <cstdint>

namespace velmora {

// CRC-32: ComputeCrc32("123456789", 9) == 0xCBF43926; 0 for no data.
uint32_t ComputeCrc32(const void* data, int32_t length);
// Copies `length` bytes to `destination` while computing their CRC-32.
uint32_t ComputeCrc32AndCopy(void* destination, const void* source, int32_t length);
// CRC-32 of the data followed by `zero_count` zero bytes.
uint32_t ComputeCrc32WithZeroPadding(const void* data, int32_t length, uint32_t zero_count);

// CRC-32C: ComputeCrc32c("123456789", 9) == 0xE3069283; 0 for no data.
uint32_t ComputeCrc32c(const void* data, int32_t length);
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
// The routine for this processor: Crc32cAccelerated when it is supported,
// else ISA-L's crc32_iscsi.  Chosen once, before main.
Crc32cFunction SelectCrc32cFunction();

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

}  // namespace velmora
