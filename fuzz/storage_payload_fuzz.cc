// A storage read response as a storage service might send it: the block list
// and the payload go through the read path's processor into a direct read
// target.  The processor refuses what it cannot use with an error; what it
// accepts never touches memory outside the payload or the destination and
// never reports more bytes than the entries can carry.
//
// Input: one byte of switches, two bytes (little-endian) of message length,
// the serialized osd::ReadResponse, then the payload.
//   bit 0: the format stores block lengths (V3); bit 1: encrypted (V3 and a
//   decrypting destination); bit 2: CRC-32C instead of CRC-32; bit 3: data
//   in place; bit 4: only the even blocks are wanted; bit 5: the destination
//   begins 100 bytes into the object; bit 6: CRCs are checked.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "base/global_constant.h"
#include "cache/cache_configuration.h"
#include "cache/crypto_buffer_operations.h"
#include "cache/read_response_processor.h"
#include "cache/storage_targets.h"
#include "data/STORAGESERVICE.pb.h"
#include "fuzz/fuzz_target.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/global_buffer_pool.h"

namespace {

constexpr int32_t kFuzzBlockSize = 64;
constexpr int64_t kFuzzObjectSize = 16 * kFuzzBlockSize;

// Without free stacks: the pool's lock-free stacks hide their pointers in
// tagged words, which the fuzzer's leak check takes for leaks.
bool DisableBufferPoolForFuzzing() {
  return velmora::SetGlobalConstant("disable-buffer-pool", "true");
}

struct StoragePayloadFuzzState {
  StoragePayloadFuzzState()
      : pool_disabled(DisableBufferPoolForFuzzing()),
        pool(velmora::ScopedGlobalBufferPool::kHeapAllocator),
        aes(std::string("0123456789abcdefFEDCBA9876543210"), velmora::pbrpc::AES_XTS_128) {}
  bool pool_disabled;
  velmora::ScopedGlobalBufferPool pool;
  velmora::OpenSslAesCrypt aes;
};

// Destroyed at exit, so that the leak check sees the pool's memory given
// back.
StoragePayloadFuzzState& FuzzState() {
  static StoragePayloadFuzzState state;
  return state;
}

}  // namespace

VELMORA_FUZZ_TARGET(storage_payload) {
  if (size < 3) {
    return 0;
  }
  const uint8_t switches = data[0];
  const size_t message_length = data[1] | (static_cast<size_t>(data[2]) << 8);
  if (message_length > size - 3) {
    return 0;
  }
  osd::ReadResponse response;
  if (!response.ParseFromArray(data + 3, static_cast<int>(message_length))) {
    return 0;
  }
  StoragePayloadFuzzState& state = FuzzState();
  const bool encrypted = (switches & 2) != 0;
  const bool v3 = (switches & 1) != 0 || encrypted;
  const bool in_place = (switches & 8) != 0;
  const int64_t offset = (switches & 32) != 0 ? 100 : 0;

  velmora::pbrpc::IoPolicy policy;
  policy.set_enable_client_checksum_verification_after_read((switches & 64) != 0);
  velmora::CacheConfiguration config(policy, false, 0, encrypted);
  velmora::pbrpc::OnDiskFormat format;
  format.set_persistent_format(v3 ? velmora::pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                                  : velmora::pbrpc::V2_METADATA_HEADER_4K);
  format.set_crc_method((switches & 4) != 0 ? velmora::pbrpc::OnDiskFormat::CRC_32_ISCSI
                                            : velmora::pbrpc::OnDiskFormat::CRC_32C);
  format.set_object_size_bytes(kFuzzObjectSize);
  format.set_block_size_bytes(kFuzzBlockSize);
  config.SetOnDiskFormat(format);

  const size_t payload_size = size - 3 - message_length;
  velmora::BufferView payload =
      velmora::GetBufferPool()->AllocateView(static_cast<int64_t>(payload_size));
  if (payload_size > 0) {
    payload.CopyIn(velmora::Range(0, payload.size()),
                   reinterpret_cast<const char*>(data + 3 + message_length));
  }
  const int64_t destination_size = kFuzzObjectSize - offset;
  velmora::BufferView destination =
      encrypted ? velmora::GetBufferPool()->AllocateEncryptedView(
                      destination_size, std::make_unique<velmora::DecryptRpcBufferOperations>(
                                            offset, 0, kFuzzBlockSize, &state.aes))
                : velmora::GetBufferPool()->AllocateView(destination_size);
  velmora::DirectReadTarget target(kFuzzBlockSize, offset, &destination);
  std::vector<int32_t> wanted;
  for (int32_t block = 0; block * kFuzzBlockSize < kFuzzObjectSize; block += 2) {
    wanted.push_back(block);
  }

  velmora::ReadResponseProcessor processor(kFuzzBlockSize, &config);
  std::string error;
  int64_t total = 0;
  try {
    total = processor.Process(payload, response.block_metadata(),
                              (switches & 16) != 0 ? &wanted : nullptr, &target, in_place, nullptr,
                              &error);
  } catch (const velmora::PosixErrorException&) {
    return 0;
  }
  VELMORA_FUZZ_CHECK(storage_payload, total == -1 || total >= 0, "negative byte count");
  VELMORA_FUZZ_CHECK(storage_payload, total == -1 || error.empty(), "error text on success");
  VELMORA_FUZZ_CHECK(storage_payload, total != -1 || error.rfind("CRC mismatch", 0) == 0,
                     "failure without its text");
  // Every entry adds at most one block (a stored length is checked against
  // the block size).
  VELMORA_FUZZ_CHECK(storage_payload,
                     total <= int64_t{response.block_metadata_size()} * kFuzzBlockSize,
                     "more bytes than the entries carry");
  if (!v3) {
    VELMORA_FUZZ_CHECK(storage_payload, total <= destination_size,
                       "more bytes than the destination holds");
  }
  return 0;
}
