/*
 * Works out how one open file is cached and transferred from the I/O policy, the on-disk format
 * and the process-wide tunables. The constructor copies the policy and settles the priority and
 * the initial quorum read settings. SetOnDiskFormat later adds the CRC method, base file mode and
 * object size, on which the checksum queries and the header's encryption queries depend. The
 * remaining queries combine these stored values with tunables read at the time of the call.
 */
#include "cache/cache_configuration.h"

#include <cerrno>
#include <string>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "schemas/storage_geometry.h"

namespace velmora {
namespace {

GlobalConstant<bool> g_disable_quorum_read("disable-quorum-read", false, "Disable quorum read");
GlobalConstant<bool> g_send_direct_flag("send-direct-flag", true, "Send direct flag with IO");
GlobalConstant<bool> g_enable_pagecache_injection("enable-experimental-pagecache-injection",
                                                  false,
                                                  "Enable injecting data into the pagecache.");
GlobalConstant<bool> g_force_block_level_caching("force-block-level-caching", false,
                                                 "Force block level caching.");
GlobalConstant<int32_t> g_quorum_read_file_size_limit(
    "quorum-read-file-size-limit", 2097152, "Maximum file size to read data with quorum reads");
GlobalConstant<bool> g_verify_crc_after_read("verify-crc-after-read", true,
                                             "Verify CRC after read");

// One cipher unit of the block encryption.
constexpr int64_t kMinimumEncryptedBlockSize = 16;

// Being [[noreturn]], it lets GetBaseFileMode end its refusing branches without a return value.
[[noreturn]] void ThrowUnsupportedOnDiskFormat(const std::string& what) {
  throw PosixErrorException("Unsupported on-disk format: " + what, EIO);
}

}  // namespace

// Switches on a plain integer, so a number without a case reaches the default and is refused;
// kBaseFileModeUnknown is never returned.
int32_t GetBaseFileMode(const pbrpc::OnDiskFormat& format, bool is_file_encrypted) {
  const int32_t persistent_format = format.persistent_format();
  switch (persistent_format) {
    case pbrpc::V1_METADATA_FILE:
    case pbrpc::V2_METADATA_HEADER_4K:
      if (is_file_encrypted) {
        ThrowUnsupportedOnDiskFormat("persistent_format " + std::to_string(persistent_format) +
                                     " cannot hold an encrypted file");
      }
      return persistent_format == pbrpc::V1_METADATA_FILE ? kBaseFileModeV1 : kBaseFileModeV2;
    case pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH:
      return is_file_encrypted ? kBaseFileModeV3Encrypted : kBaseFileModeV3;
    default:
      ThrowUnsupportedOnDiskFormat("unknown persistent_format " +
                                   std::to_string(persistent_format));
  }
}

// Presence decides, not the value: an override of 0 still beats HIGH_PRIORITY. The override is
// passed on unclamped, so 5 with LOW_PRIORITY gives 5, not -1.
int32_t IoPriorityFromPolicy(const pbrpc::IoPolicy& policy) {
  if (policy.has_io_priority_override()) {
    return policy.io_priority_override();
  }
  if (policy.has_io_priority()) {
    switch (policy.io_priority()) {
      case pbrpc::IoPolicy::LOW_PRIORITY:
        return -1;
      case pbrpc::IoPolicy::HIGH_PRIORITY:
        return 1;
      default:
        return 0;
    }
  }
  return 0;
}

// A present mode that is neither AS_REQUESTED nor ENABLE_ALWAYS gives false even when `requested`
// is true. Without has_override, the value of mode_override is ignored.
bool ApplyModeOverride(bool has_override, int32_t mode_override, bool requested) {
  if (has_override && mode_override != pbrpc::AS_REQUESTED) {
    return mode_override == pbrpc::ENABLE_ALWAYS;
  }
  return requested;
}

bool IsBlockLevelCachingForced() { return g_force_block_level_caching.Get(); }

// Members are initialised in the order the header declares them. GetEffectiveDirectIo reads
// direct_io_requested_ and io_policy_, so both must stay declared before quorum_reads_enabled_.
// The two quorum read tunables are sampled here, and later changes to them do not reach this
// configuration.
CacheConfiguration::CacheConfiguration(const pbrpc::IoPolicy& io_policy, bool direct_io_requested,
                                       int64_t file_size_at_open, bool encryption_requested, bool no_data_access)
    : handle_concurrent_appends_(io_policy.handle_concurrent_appends()),
      quorum_read_file_size_limit_(g_quorum_read_file_size_limit.Get()),
      enable_direct_writebacks_(io_policy.enable_direct_writebacks()),
      notify_dataservice_on_close_(io_policy.notify_dataservice_on_close()),
      direct_io_requested_(direct_io_requested),
      io_policy_(std::make_unique<const pbrpc::IoPolicy>(io_policy)),
      file_size_at_open_(file_size_at_open),
      io_priority_(IoPriorityFromPolicy(io_policy)),
      encryption_requested_(encryption_requested),
      quorum_reads_enabled_(!GetEffectiveDirectIo() && !g_disable_quorum_read.Get()),
      no_data_access_(no_data_access) {}

// Defined here because the header only forward-declares IoPolicy, and deleting the held policy
// needs the complete type.
CacheConfiguration::~CacheConfiguration() = default;

// The block size is only checked, not stored. Whether the file counts as encrypted comes from the
// request at open, not from the format.
void CacheConfiguration::SetOnDiskFormat(const pbrpc::OnDiskFormat& format) {
  // Everything is checked before anything is taken, so a refused format
  // leaves the previous layout's settings in place.
  const int32_t base_file_mode = GetBaseFileMode(format, encryption_requested_);
  if (format.object_size_bytes() <= 0 || format.object_size_bytes() >= schemas::kObjectSizeLimit) {
    ThrowUnsupportedOnDiskFormat("object_size_bytes " + std::to_string(format.object_size_bytes()) +
                                 " is not between 1 byte and 2 GiB");
  }
  if (format.block_size_bytes() <= 0) {
    // Every block computation of the cache divides by it.
    ThrowUnsupportedOnDiskFormat("block_size_bytes " + std::to_string(format.block_size_bytes()) +
                                 " is not positive");
  }
  // Encrypted V1 and V2 files were refused above, so this mode covers every encrypted file that
  // gets here. A block size of 8 is refused for it but passes for an unencrypted file; 16 passes
  // for both.
  if (base_file_mode == kBaseFileModeV3Encrypted &&
      format.block_size_bytes() < kMinimumEncryptedBlockSize) {
    ThrowUnsupportedOnDiskFormat("block_size_bytes " + std::to_string(format.block_size_bytes()) +
                                 " is too small for an encrypted file");
  }
  // These are plain fields written without a lock, so no other thread may query them during the
  // call.
  crc_method_ = format.crc_method();
  base_file_mode_ = base_file_mode;
  object_size_bytes_ = format.object_size_bytes();
}

bool CacheConfiguration::GetEffectiveDirectIo(bool requested) const {
  return ApplyModeOverride(io_policy_->has_direct_io(), io_policy_->direct_io(), requested);
}

// A detected sync pattern is tested first and wins even over a policy that turns sync writes off.
bool CacheConfiguration::GetEffectiveSyncWrites(bool requested) const {
  return sync_pattern_detected_.load() ||
         ApplyModeOverride(io_policy_->has_sync_writes(), io_policy_->sync_writes(), requested);
}

// The tunable, the policy and the layout's CRC method must all agree. Clearing the tunable stops
// only this check on reads; compute_crc_before_write does not consult it.
bool CacheConfiguration::verify_crc_after_read() const {
  return g_verify_crc_after_read.Get() &&
         io_policy_->enable_client_checksum_verification_after_read() &&
         crc_method_ != pbrpc::OnDiskFormat::NO_CRC;
}

bool CacheConfiguration::compute_crc_before_write() const {
  return io_policy_->enable_client_checksum_computation_before_write() &&
         crc_method_ != pbrpc::OnDiskFormat::NO_CRC;
}

bool CacheConfiguration::is_pagecache_injection_enabled() const {
  return g_enable_pagecache_injection.Get();
}

bool CacheConfiguration::send_direct_flag() const { return g_send_direct_flag.Get(); }

// The first rule that applies decides, so the order is the precedence. The tunable beats even
// ForceFullObjectCaching, and a forced full object beats the wish for direct I/O or blocks. The
// two force members are never both set, as each setter clears the other.
bool CacheConfiguration::ShouldCacheInBlocks(AccessPattern pattern, ObjectLayoutWish wish) const {
  if (g_force_block_level_caching.Get() || force_block_caching_) {
    return true;
  }
  if (force_full_object_caching_) {
    return false;
  }
  if (wish.direct_io || wish.prefer_blocks) {
    return true;
  }
  // The two pattern rules agree on Sequential (full objects) and Random (blocks). They differ only
  // for a pattern that is neither, which gets blocks when the policy explicitly turns prefetching
  // off. An absent field counts as not turned off.
  if (io_policy_->has_enable_prefetching() && !io_policy_->enable_prefetching()) {
    return pattern != AccessPattern::Sequential;
  }
  return pattern == AccessPattern::Random;
}

}  // namespace velmora
