#pragma once

// The storage side of one open file, for tests and benchmarks of base
// files, stripes and segments, built as the client builds it: the storage
// double's devices on loopback, the client's own channels (one attempt per
// call), a CredentialsHolder fed an open response whose layout has one
// segment at offset 0 with `stripes` data stripes and `code_stripes` code
// stripes, each on every device (or each on a device of its own), an
// OsdClientFactory over those channels and a BaseFileFactory with the
// file's format and cache configuration.  A segment named after the file,
// starting at 0 and made over base_file_factory() with distribution() finds
// its stripes in the layout; stripe i's storage file is StripeFileId(i).
//
// A ScopedGlobalBufferPool must be active for the object's whole life: the
// caller's, or with own_buffer_pool the object's own, ended last.
// Not thread-safe itself; what it hands out is as thread-safe as the
// classes say.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/block_crypto.h"
#include "cache/cache_configuration.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/segment_key_source.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "time/global_time.h"

namespace velmora::testing_support {

struct SegmentClusterSettings {
  // The file's id; the segment is called the same.
  std::string file_id = "vol:42";
  int32_t block_size = 4096;
  int64_t object_size = 128 * 1024;
  // Data stripes of the segment.
  int32_t stripes = 1;
  // Code stripes after them: with any, the segment is erasure-coded
  // (Reed-Solomon).
  int32_t code_stripes = 0;
  // Devices of the double; every stripe's replica set is all of them.
  std::vector<int64_t> devices = {1, 2, 3};
  // Instead, stripe i is on devices[i] alone (one device per stripe, as an
  // erasure-coded file's stripes are): faults and settings of that device
  // are the stripe's.
  bool device_per_stripe = false;
  // An erasure-coded segment deals its bytes out block by block instead of
  // object by object.
  bool block_level = false;
  // The segment's length in the layout.
  int64_t segment_length = 16 * 128 * 1024;
  // Reads check the blocks' CRCs.
  bool verify_crc = false;
  // The object makes the process's buffer pool (a second active pool ends
  // the process); off, the caller keeps one active for longer.
  bool own_buffer_pool = false;
  // Calls go through the channels' retry context with these options (retry
  // mode, policy, time-out) instead of one attempt each.
  std::optional<rpc::RPCOptions> retry_context;
  // The file is encrypted (AES-XTS-128 with SegmentCluster::TestKey()).
  bool encrypted = false;
  // Calls time out after this many seconds (0: the test channel's 20).
  int32_t request_timeout_s = 0;
  // The file's IO policy (the CRC verification above is set on it).
  pbrpc::IoPolicy io_policy;
};

// The fixed key of an encrypted test file, for every segment.
class TestSegmentKeySource : public SegmentKeySource {
 public:
  std::unique_ptr<OpenSslAesCrypt> CreateCrypt(int64_t) override {
    return std::make_unique<OpenSslAesCrypt>(Key(), pbrpc::AES_XTS_128);
  }
  static std::string Key() {
    std::string key(32, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i + 1);
    return key;
  }
};

class SegmentCluster {
 public:
  using Settings = SegmentClusterSettings;

  explicit SegmentCluster(Settings settings = Settings())
      : settings_(std::move(settings)),
        pool_(MaybeBufferPool(settings_.own_buffer_pool)),
        cluster_(testcluster::StorageCluster::Options{.device_ids = settings_.devices}),
        channels_(ChannelOptions(settings_, cluster_)),
        clients_(channels_.factory()),
        holder_([](const pbrpc::FileAccessCapability&) {}) {
    format_.set_block_size_bytes(settings_.block_size);
    format_.set_object_size_bytes(static_cast<int32_t>(settings_.object_size));
    format_.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
    // Encrypted blocks need the format that keeps each block's length.
    format_.set_persistent_format(settings_.encrypted ? pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                                                      : pbrpc::V1_METADATA_FILE);
    pbrpc::IoPolicy policy = settings_.io_policy;
    policy.set_enable_client_checksum_verification_after_read(settings_.verify_crc);
    config_ = std::make_unique<CacheConfiguration>(policy, false, 0, settings_.encrypted);
    config_->SetOnDiskFormat(format_);
    holder_.UpdateFromOpenResponse(OpenResponse());
    factory_ = std::make_unique<BaseFileFactory>(format_, config_.get(), &clients_, &holder_,
                                                 settings_.encrypted ? &key_source_ : nullptr);
  }
  ~SegmentCluster() { holder_.StopRenewals(); }
  SegmentCluster(const SegmentCluster&) = delete;
  SegmentCluster& operator=(const SegmentCluster&) = delete;

  const Settings& settings() const { return settings_; }
  testcluster::StorageCluster& cluster() { return cluster_; }
  testcluster::StorageDevice& device(int64_t device_id) { return cluster_.device(device_id); }
  testcluster::StorageStore& store() { return cluster_.store(); }
  testcluster::TestChannel& channels() { return channels_; }
  OsdClientFactory& clients() { return clients_; }
  const pbrpc::OnDiskFormat& format() const { return format_; }
  CacheConfiguration* config() const { return config_.get(); }
  CredentialsHolder& holder() { return holder_; }
  BaseFileFactory& base_file_factory() { return *factory_; }

  // The segment's distribution: its data and code stripes, striped by
  // whole objects (or by blocks, block_level).
  pbrpc::DistributionSchema distribution() const {
    pbrpc::DistributionSchema distribution;
    distribution.set_data_stripe_count(settings_.stripes);
    distribution.set_code_stripe_count(settings_.code_stripes);
    if (settings_.code_stripes > 0) {
      distribution.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
      distribution.set_striping_method(settings_.block_level ? pbrpc::DistributionSchema::BLOCK_LEVEL
                                                             : pbrpc::DistributionSchema::OBJECT_LEVEL);
    }
    return distribution;
  }
  int32_t total_stripes() const { return settings_.stripes + settings_.code_stripes; }
  // The device that answers stripe `stripe_no` first.
  testcluster::StorageDevice& StripeDevice(int32_t stripe_no) {
    return cluster_.device(settings_.device_per_stripe ? settings_.devices.at(static_cast<size_t>(stripe_no))
                                                       : settings_.devices.front());
  }
  // The storage file of stripe `stripe_no`, as the segment names it.
  std::string StripeFileId(int32_t stripe_no) const { return settings_.file_id + "#0," + std::to_string(stripe_no); }

  // Stops every device and its server recording requests (benchmarks,
  // long tests).
  void StopRecording() {
    for (const int64_t id : settings_.devices) {
      cluster_.device(id).SetRecording(false);
      cluster_.device(id).server()->SetRecording(false);
    }
  }

  // The open response the holder was fed: a read-write capability for an
  // hour on every device, layout version 1.
  pbrpc::openResponse OpenResponse() const {
    pbrpc::openResponse open;
    pbrpc::FileAccessCapability* cap = open.mutable_file_storage_descriptor()->mutable_access_capability();
    cap->set_global_file_id(settings_.file_id);
    cap->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    cap->set_global_expiration_timestamp_ms(GetGlobalTimeMs() + 3'600'000);
    cap->set_file_layout_version(1);
    for (const int64_t device : settings_.devices) cap->add_allowed_device_id(device);
    pbrpc::FileLayout* layout = open.mutable_file_storage_descriptor()->mutable_file_layout();
    layout->set_version(1);
    pbrpc::Segment* segment = layout->add_segment();
    segment->set_start_offset(0);
    segment->set_length(settings_.segment_length);
    for (int32_t i = 0; i < settings_.stripes + settings_.code_stripes; ++i) {
      pbrpc::ReplicaSet* stripe = segment->add_stripe();
      stripe->set_version(1);
      if (settings_.device_per_stripe) {
        stripe->add_device_id(settings_.devices.at(static_cast<size_t>(i)));
        continue;
      }
      for (const int64_t device : settings_.devices) stripe->add_device_id(device);
    }
    return open;
  }

 private:
  static testcluster::TestChannelOptions ChannelOptions(const Settings& settings,
                                                       const testcluster::StorageCluster& cluster) {
    testcluster::TestChannelOptions options{.names = testcluster::StorageDeviceNames(cluster)};
    if (settings.retry_context) {
      options.attempts = testcluster::TestChannelOptions::Attempts::kRetryContext;
      options.rpc = *settings.retry_context;
    }
    if (settings.request_timeout_s > 0) options.rpc.request_timeout_s = settings.request_timeout_s;
    return options;
  }
  static std::unique_ptr<ScopedGlobalBufferPool> MaybeBufferPool(bool own) {
    if (!own) return nullptr;
    return std::make_unique<ScopedGlobalBufferPool>(ScopedGlobalBufferPool::kHeapAllocator);
  }

  const Settings settings_;
  // Before everything that takes buffers: the caches' buffers go back to
  // it last.
  const std::unique_ptr<ScopedGlobalBufferPool> pool_;
  testcluster::StorageCluster cluster_;
  testcluster::TestChannel channels_;
  OsdClientFactory clients_;
  CredentialsHolder holder_;
  pbrpc::OnDiskFormat format_;
  std::unique_ptr<CacheConfiguration> config_;
  TestSegmentKeySource key_source_;
  std::unique_ptr<BaseFileFactory> factory_;
};

}  // namespace velmora::testing_support
