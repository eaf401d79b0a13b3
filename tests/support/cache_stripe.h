#pragma once

// One stripe's object cache over a storage file of the test cluster's
// storage double, for tests of writes and write-back: one device on a
// loopback endpoint reached through the client's own channel (one attempt
// per call), the stripe fixture that fills every request's envelope,
// and an ObjectCacheIO with the file's configuration, response processor
// and write payload factory.  The eviction timer is off unless asked for;
// the caller sets the stripe's local size before the first write.
//
// Not thread-safe itself; the cache it holds is.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/block_crypto.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "cache/read_response_processor.h"
#include "cache/write_data_context.h"
#include "data/STORAGESERVICE.pb.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "tests/support/scoped_tunable.h"

namespace velmora::testing_support {

struct CacheStripeSettings {
  int32_t block_size = 4096;
  int64_t object_size = 32 * 4096;
  bool is_ec_file = false;
  bool handle_concurrent_appends = false;
  bool force_blocks = false;
  bool force_full_objects = false;
  // Keeps the periodic clean-up of the cache (off by default: its timer
  // would drop idle objects at any moment).
  bool eviction_timer = false;
  // The storage files' format (V3 keeps block lengths).
  pbrpc::PersistentFormat persistent_format = pbrpc::V1_METADATA_FILE;
  // Devices of the replica set, ids 1 to `devices` (one store shared by all).
  int32_t devices = 1;
  // Reads check the blocks' CRCs.
  bool verify_crc = false;
  // Write-backs carry the blocks' CRCs (which the storage double checks).
  bool compute_crc_before_write = false;
  // The policy's close notification to the data service.
  bool notify_on_close = false;
  // The file was opened with O_DIRECT.
  bool direct_io_requested = false;
  // Told the stripe's size updates (not owned; must outlive the stripe).
  FileSizeSink* size_sink = nullptr;
  // An encrypted file (AES-XTS-128 with a fixed test key); the format must
  // keep block lengths (V3).
  bool encrypted = false;
  // The file's size when it was opened, as the cache configuration hears it.
  int64_t file_size_at_open = 0;
  // The stripe makes the process's buffer pool and ends it last.  Off, the
  // caller keeps one active for longer than the stripe (a program with
  // several stripes alive at once: a second active pool ends the process).
  bool own_buffer_pool = true;
  // Told the stripe's new local size when a write extends it, on the
  // writer's thread while the writer holds its use of the object.
  std::function<void(const FileSizeRecord&)> segment_size_update;
};

class CacheStripe {
 public:
  using Settings = CacheStripeSettings;

  explicit CacheStripe(Settings settings = Settings()) : settings_(settings) {
    if (settings_.own_buffer_pool) pool_.emplace(ScopedGlobalBufferPool::kHeapAllocator);
    if (!settings_.eviction_timer) no_cleanup_.emplace("cache-cleanup-interval-s", "0");
    std::vector<int64_t> device_ids;
    for (int64_t id = 1; id <= settings_.devices; ++id) device_ids.push_back(id);
    cluster_ = std::make_unique<testcluster::StorageCluster>(testcluster::StorageCluster::Options{.device_ids = device_ids});
    testcluster::StripeFixture::Options options;
    options.storage_file_id = kStorageFileId;
    options.on_disk_format.set_block_size_bytes(settings_.block_size);
    options.on_disk_format.set_object_size_bytes(settings_.object_size);
    options.on_disk_format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
    options.on_disk_format.set_persistent_format(settings_.persistent_format);
    options.replica_set.set_version(1);
    for (int64_t id : device_ids) options.replica_set.add_device_id(id);
    options.capability.set_global_file_id("file-1");
    options.capability.set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    channels_ = std::make_unique<testcluster::TestChannel>(
        testcluster::TestChannelOptions{.names = testcluster::StorageDeviceNames(*cluster_)});
    stripe_ = std::make_unique<testcluster::StripeFixture>(channels_.get(), std::move(options));

    pbrpc::IoPolicy policy;
    policy.set_handle_concurrent_appends(settings_.handle_concurrent_appends);
    policy.set_enable_client_checksum_verification_after_read(settings_.verify_crc);
    policy.set_enable_client_checksum_computation_before_write(settings_.compute_crc_before_write);
    policy.set_notify_dataservice_on_close(settings_.notify_on_close);
    config_ = std::make_unique<CacheConfiguration>(policy, settings_.direct_io_requested, settings_.file_size_at_open,
                                                   settings_.encrypted);
    config_->SetOnDiskFormat(stripe_->on_disk_format());
    if (settings_.force_blocks) config_->ForceBlockCaching();
    if (settings_.force_full_objects) config_->ForceFullObjectCaching();
    processor_ = std::make_unique<ReadResponseProcessor>(settings_.block_size, config_.get());
    factory_ = std::make_unique<WriteDataContextFactory>(settings_.block_size, config_.get());
    if (settings_.encrypted) {
      std::string key(32, '\0');
      for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i + 1);
      crypto_ = std::make_unique<OpenSslAesCrypt>(key, pbrpc::AES_XTS_128);
    }
    cache_ = std::make_shared<ObjectCacheIO>(
        &stripe_->stub(), kFileId, settings_.object_size, settings_.block_size, 0, 0, settings_.is_ec_file,
        config_.get(), settings_.size_sink, processor_.get(), factory_.get(), crypto_.get(),
        [this](const FileSizeRecord& record) {
          if (settings_.segment_size_update) settings_.segment_size_update(record);
        },
        [this] {
          prepared_.fetch_add(1);
          return true;
        },
        [this](bool) { finished_.fetch_add(1); }, [this](obj_t object_no) { evicted_.push_back(object_no); },
        nullptr);
  }

  ~CacheStripe() {
    cache_->DropAllObjectsDiscardingData();
    cache_->CancelEvictionTimer();
    cache_.reset();
  }

  CacheStripe(const CacheStripe&) = delete;
  CacheStripe& operator=(const CacheStripe&) = delete;

  ObjectCacheIO* cache() const { return cache_.get(); }
  CacheConfiguration* config() const { return config_.get(); }
  const ReadResponseProcessor* processor() const { return processor_.get(); }
  WriteDataContextFactory* write_data_context_factory() const { return factory_.get(); }
  testcluster::StripeFixture& stripe() { return *stripe_; }
  testcluster::StorageDevice& device(int64_t device_id = 1) { return cluster_->device(device_id); }
  testcluster::StorageStore& store() { return cluster_->store(); }
  // The file's cipher; null unless encrypted.
  OpenSslAesCrypt* crypto() const { return crypto_.get(); }
  int32_t prepared() const { return prepared_.load(); }
  int32_t finished() const { return finished_.load(); }
  // Holders of the cache besides this stripe: the end of an asynchronous
  // write-back holds it while it runs.
  long cache_holders() const { return cache_.use_count() - 1; }
  const std::vector<obj_t>& evicted() const { return evicted_; }

  // The local size of the stripe's storage file.
  void SetFileSize(int64_t size) {
    pbrpc::OSDWriteResponse record;
    record.set_size_in_bytes(size);
    record.set_truncate_epoch(0);
    cache_->file_size_holder()->SetFileSize(record);
  }
  int64_t LocalFileSize() { return cache_->file_size_holder()->GetFileSizeRecord().logical_size_in_bytes(); }
  bool IsCached(obj_t object_no) {
    MutexLock lock(cache_->cache_mutex());
    return cache_->IsCachedUnmutexed(object_no);
  }

  // Another client's write straight to the storage file.
  void StoreBytes(int64_t object_no, int64_t offset, const std::string& bytes) {
    stripe_->Write(object_no, offset, bytes);
  }
  // The storage file's bytes as a reader sees them.
  std::string StoredBytes(int64_t offset, int64_t length) {
    return cluster_->store().ReadBytes(kStorageFileId, offset, length);
  }

  // The object with a use for the caller and memory for the range.
  CachedObject* Get(obj_t object_no, AccessPattern pattern = AccessPattern::Sequential, int64_t offset = 0,
                    int64_t length = -1) {
    return cache_->GetOrCreateObject(object_no, offset, length < 0 ? settings_.object_size : length, {},
                                     std::nullopt, pattern);
  }
  // An object of an erasure-coded stripe with the whole object charged.
  CachedObject* GetEc(obj_t object_no, bool prefer_blocks = false) {
    return cache_->GetOrCreateEcObject(object_no, settings_.object_size,
                                       {.layout = {.prefer_blocks = prefer_blocks}}, std::nullopt,
                                       AccessPattern::Sequential);
  }

  // The object's bytes [offset, offset + length) through its read path.
  static std::string ReadObject(CachedObject* object, int64_t offset, int64_t length) {
    std::string memory(static_cast<size_t>(length), '\x55');
    ReadResultCollector collector(length, memory.data());
    const int64_t n = object->Read(offset, length, collector.view(), false, nullptr);
    memory.resize(static_cast<size_t>(n));
    return memory;
  }

  std::vector<testcluster::RecordedStorageRequest> Requests(uint32_t proc_id) {
    std::vector<testcluster::RecordedStorageRequest> found;
    for (auto& recorded : device().requests()) {
      if (recorded.proc_id == proc_id) found.push_back(std::move(recorded));
    }
    return found;
  }
  std::vector<testcluster::RecordedStorageRequest> Writes() { return Requests(testcluster::StorageProc::kWrite); }
  std::vector<testcluster::RecordedStorageRequest> Reads() { return Requests(testcluster::StorageProc::kRead); }

  static constexpr const char* kStorageFileId = "stripe-file#0,0";

 private:
  // No eviction timer unless the settings ask for one; back to the default
  // once the cache is gone.
  std::optional<ScopedTunable> no_cleanup_;
  // First: the objects' buffers go back to it last.
  std::optional<ScopedGlobalBufferPool> pool_;
  const std::string kFileId = "stripe-file#0,0";
  Settings settings_;
  std::unique_ptr<testcluster::StorageCluster> cluster_;
  std::unique_ptr<testcluster::TestChannel> channels_;
  std::unique_ptr<testcluster::StripeFixture> stripe_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<ReadResponseProcessor> processor_;
  std::unique_ptr<WriteDataContextFactory> factory_;
  std::unique_ptr<OpenSslAesCrypt> crypto_;
  std::shared_ptr<ObjectCacheIO> cache_;
  std::atomic<int32_t> prepared_{0};
  std::atomic<int32_t> finished_{0};
  std::vector<obj_t> evicted_;
};

// A fault of the storage double that holds every request of `proc_id`
// until the test releases the held responses.
inline testcluster::StorageFault HeldStorageRequest(uint32_t proc_id) {
  testcluster::StorageFault fault;
  fault.kind = testcluster::StorageFault::Kind::kHold;
  fault.proc_id = proc_id;
  return fault;
}

// Bytes that differ from block to block and from `seed` to seed.
inline std::string WritePattern(size_t size, int seed = 1) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 13 + i / 4096) & 0xFF);
  return bytes;
}

}  // namespace velmora::testing_support
