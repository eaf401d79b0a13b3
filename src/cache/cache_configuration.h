#pragma once

// The settings that decide how the object cache treats one open file's data:
// the I/O policy of the open, the application's direct I/O request, the
// on-disk format of the layout, and a few switches that other components flip
// while the file is open.  The policy arithmetic (mode overrides, priorities,
// format modes) lives here so that the cache, the storage requests and the
// write-back ask one place.
//
// The file layer owns the configuration and replaces it with each open
// response; everything below it holds a plain pointer.  Queries are lock-free
// and safe from any thread: the constant members are written before the
// configuration is published, the switches are atomic, and SetOnDiskFormat
// runs before the objects built for a layout read the format.
//
// The tunables "disable-quorum-read", "send-direct-flag",
// "enable-experimental-pagecache-injection", "force-block-level-caching",
// "quorum-read-file-size-limit" and "verify-crc-after-read" are defined with
// this class; other components read them through its queries.

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/access_pattern.h"

namespace velmora::pbrpc {
class IoPolicy;
class OnDiskFormat;
}  // namespace velmora::pbrpc

namespace velmora {

// Values of base_file_mode(): how the storage files of the layout are kept.
inline constexpr int32_t kBaseFileModeUnknown = 0;
inline constexpr int32_t kBaseFileModeV1 = 1;
inline constexpr int32_t kBaseFileModeV2 = 2;
inline constexpr int32_t kBaseFileModeV3Encrypted = 3;
inline constexpr int32_t kBaseFileModeV3 = 4;

// The base file mode of `format`: V1 and V2 give 1 and 2, V3 gives 3 when
// the file is encrypted and 4 otherwise.  The format comes from the metadata
// service, so what the client cannot serve (an encrypted V1 or V2 file, an
// unknown persistent format) throws PosixErrorException EIO naming the field.
int32_t GetBaseFileMode(const pbrpc::OnDiskFormat& format, bool is_file_encrypted);

// The priority put on the file's storage requests: io_priority_override when
// the policy has it, else -1, 0 or 1 for a LOW, NORMAL or HIGH io_priority,
// else 0.
int32_t IoPriorityFromPolicy(const pbrpc::IoPolicy& policy);

// The mode override rule of the policy's ModeOverride fields: a present value
// other than AS_REQUESTED decides (on exactly for ENABLE_ALWAYS); otherwise
// the request does.
bool ApplyModeOverride(bool has_override, int32_t mode_override, bool requested);

// Whether the tunable "force-block-level-caching" is set now.
bool IsBlockLevelCachingForced();

// What the object cache wishes for a new object's layout: direct I/O, or
// a preference for blocks (a small first I/O, an unaligned write), has it
// cached in blocks unless the configuration forces full objects.  An
// existing object keeps the layout it has.
struct ObjectLayoutWish {
  bool direct_io = false;
  bool prefer_blocks = false;
};

class CacheConfiguration {
 public:
  // `no_data_access`: the file was opened by a handle that may not touch
  // its data (attributes and locks only).
  CacheConfiguration(const pbrpc::IoPolicy& io_policy, bool direct_io_requested,
                     int64_t file_size_at_open, bool encryption_requested, bool no_data_access = false);
  virtual ~CacheConfiguration();
  CacheConfiguration(const CacheConfiguration&) = delete;
  CacheConfiguration& operator=(const CacheConfiguration&) = delete;

  // Takes the CRC method and base file mode of a layout's format.  Throws
  // PosixErrorException EIO, naming the field and leaving the configuration
  // unchanged, for a format the cache cannot serve: see GetBaseFileMode, an
  // object size of 0 or less or of 2 GiB or more (offsets inside an object
  // are 32-bit), a block size of 0 or less, and
  // a block size below 16 bytes for an encrypted file (one cipher unit).
  void SetOnDiskFormat(const pbrpc::OnDiskFormat& format);

  virtual int32_t GetCrcMethod() const { return crc_method_; }
  virtual int32_t GetIoPriority() const { return io_priority_; }
  const pbrpc::IoPolicy& io_policy() const { return *io_policy_; }

  // The policy's direct_io override applied to the open's request, or to
  // `requested`.
  bool GetEffectiveDirectIo() const { return GetEffectiveDirectIo(direct_io_requested_); }
  bool GetEffectiveDirectIo(bool requested) const;
  // While a sync write pattern is detected, true; otherwise the policy's
  // sync_writes override applied to `requested`.
  bool GetEffectiveSyncWrites(bool requested) const;
  bool direct_io_requested() const { return direct_io_requested_; }

  int32_t base_file_mode() const { return base_file_mode_; }
  // The layout's object size; 0 until a format is set.
  int64_t object_size_bytes() const { return object_size_bytes_; }
  bool is_file_encrypted() const { return base_file_mode_ == kBaseFileModeV3Encrypted; }
  // The format stores the length of every block.
  bool persistent_block_length() const {
    return base_file_mode_ == kBaseFileModeV3Encrypted || base_file_mode_ == kBaseFileModeV3;
  }
  bool is_padding_block_bookkeeping_enabled() const {
    return padding_block_bookkeeping_.load() || is_file_encrypted();
  }
  bool invalidate_cache_on_sync() const {
    return direct_io_requested_ && invalidate_cache_on_sync_;
  }
  bool verify_crc_after_read() const;
  bool compute_crc_before_write() const;
  bool is_pagecache_injection_enabled() const;
  bool send_direct_flag() const;

  // Whether a new object is cached in blocks; `wish` holds the object
  // cache's own reasons for blocks.
  bool ShouldCacheInBlocks(AccessPattern pattern, ObjectLayoutWish wish) const;

  bool enable_direct_writebacks() const { return enable_direct_writebacks_; }
  bool notify_dataservice_on_close() const { return notify_dataservice_on_close_; }
  bool handle_concurrent_appends() const { return handle_concurrent_appends_.load(); }
  int64_t file_size_at_open() const { return file_size_at_open_; }
  int32_t quorum_read_file_size_limit() const { return quorum_read_file_size_limit_.load(); }
  int32_t block_caching_threshold() const { return block_caching_threshold_.load(); }
  bool async_writeback_enabled() const { return async_writeback_enabled_.load(); }
  bool sync_pattern_detected() const { return sync_pattern_detected_.load(); }
  bool quorum_reads_enabled() const { return quorum_reads_enabled_.load(); }
  bool no_data_access() const { return no_data_access_; }
  // The open flag: false at construction, cleared by the file layer.
  bool open_flag() const { return open_flag_.load(); }

  // Returns the old value.
  bool SetSyncPatternDetected(bool detected) { return sync_pattern_detected_.exchange(detected); }
  // The write-back's own switch, flipped through the const pointer the
  // cached objects hold.
  void SetAsyncWritebackEnabled(bool enabled) const { async_writeback_enabled_.exchange(enabled); }
  void SetBlockCachingThreshold(int32_t bytes) { block_caching_threshold_.exchange(bytes); }
  void SetHandleConcurrentAppends(bool handle) { handle_concurrent_appends_.exchange(handle); }
  void SetPaddingBlockBookkeeping(bool enabled) { padding_block_bookkeeping_.exchange(enabled); }
  void SetQuorumReadFileSizeLimit(int32_t bytes) { quorum_read_file_size_limit_.exchange(bytes); }
  // Returns whether quorum reads were enabled.
  bool DisableQuorumReads() { return quorum_reads_enabled_.exchange(false); }
  void ClearOpenFlag() { open_flag_.store(false); }

  // Set before the file's objects are created.
  void ForceBlockCaching() {
    force_block_caching_ = true;
    force_full_object_caching_ = false;
  }
  void ForceFullObjectCaching() {
    force_full_object_caching_ = true;
    force_block_caching_ = false;
  }

 private:
  std::atomic<bool> sync_pattern_detected_{false};
  mutable std::atomic<bool> async_writeback_enabled_{true};
  std::atomic<int32_t> block_caching_threshold_{0};
  std::atomic<bool> handle_concurrent_appends_;
  std::atomic<bool> padding_block_bookkeeping_{true};
  std::atomic<int32_t> quorum_read_file_size_limit_;
  int32_t crc_method_ = 0;
  const bool enable_direct_writebacks_;
  const bool notify_dataservice_on_close_;
  const bool invalidate_cache_on_sync_ = true;
  const bool direct_io_requested_;
  // Held apart so that this header needs no generated code.
  const std::unique_ptr<const pbrpc::IoPolicy> io_policy_;
  const int64_t file_size_at_open_;
  const int32_t io_priority_;
  int32_t base_file_mode_ = kBaseFileModeUnknown;
  int64_t object_size_bytes_ = 0;
  const bool encryption_requested_;
  bool force_block_caching_ = false;
  bool force_full_object_caching_ = false;
  std::atomic<bool> quorum_reads_enabled_;
  const bool no_data_access_;
  std::atomic<bool> open_flag_{false};
};

}  // namespace velmora
