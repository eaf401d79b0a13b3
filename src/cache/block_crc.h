#pragma once

// The checksum of a data block as the storage services keep it, on the read
// and the write path.

#include <cstdint>

namespace velmora {

// The CRC of `length` bytes at `data` followed by `zero_padding` zero bytes,
// as the int32 that a block's metadata carries.  `crc_method` is the file's
// OnDiskFormat.CrcMethod: CRC_32C (1) selects the IEEE CRC-32 (the value
// zlib's crc32 gives: stored checksums depend on it, whatever the name
// says), CRC_32_ISCSI (3) the Castagnoli CRC-32C.  Any other method throws
// VelmoraException "Unsupported CRC method " with its name.  Counts the
// bytes as read memory bandwidth.  Padding never touches memory.
int32_t ComputeBlockCrc(int32_t crc_method, const char* data, int64_t length, int32_t zero_padding);

}  // namespace velmora
