/*
 * Picks the checksum function for a block by its CRC method number, after counting the bytes and
 * checking both lengths.
 */
#include "cache/block_crc.h"

#include "base/crc.h"
#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "threads/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace velmora {

int32_t ComputeBlockCrc(int32_t crc_method, const char* data, int64_t length,
                        int32_t zero_padding) {
  MemoryBandwidthMonitor::AddReadBytes(static_cast<uint64_t>(length));
  // Both functions get the length as an int32, so a larger one would be cut by the cast.
  CHECK(length >= 0 && length <= INT32_MAX && zero_padding >= 0) << length << " " << zero_padding;
  switch (crc_method) {
    case pbrpc::OnDiskFormat::CRC_32C:
      // The cast keeps the bits: a CRC of 0xFFFFFFFF is returned as -1.
      return static_cast<int32_t>(ComputeCrc32WithZeroPadding(data, static_cast<int32_t>(length),
                                                              static_cast<uint32_t>(zero_padding)));
    case pbrpc::OnDiskFormat::CRC_32_ISCSI:
      return static_cast<int32_t>(
          ComputeCrc32cWithZeroPadding(data, static_cast<int32_t>(length), zero_padding));
    default:
      break;
  }
  // Protobuf gives an empty name for a number outside the enumeration; the message then shows the
  // number.
  const std::string& name =
      pbrpc::OnDiskFormat_CrcMethod_Name(static_cast<pbrpc::OnDiskFormat_CrcMethod>(crc_method));
  throw VelmoraException("Unsupported CRC method " +
                         (name.empty() ? std::to_string(crc_method) : name));
}

}  // namespace velmora
