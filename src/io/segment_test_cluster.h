#pragma once

// For tests of the segments over the storage double: three storage devices
// on loopback, and what the file layer holds for one open file whose single
// segment has `stripes` stripes, each a storage file on all three devices
// (the credentials fed an open response, the storage clients over the
// client's own channels, the cache configuration and the base-file
// factory).  A segment built with `factory()` talks to the double as the
// client does.
//
// Not thread-safe itself; what it holds is.

#include <cstdint>
#include <memory>
#include <string>

#include "cache/cache_configuration.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "tests/cluster/cluster_channels.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "time/global_time.h"

namespace velmora::testing_support {

class SegmentTestCluster {
 public:
  struct Options {
    std::string file_id = "vol:42";
    int64_t object_size = 128 * 1024;
    int32_t block_size = 4096;
    int32_t stripes = 3;
    int64_t segment_length = 16 * 128 * 1024;
  };

  explicit SegmentTestCluster(Options options)
      : options_(std::move(options)),
        cluster_(testcluster::StorageCluster::Options{.device_ids = {1, 2, 3}}),
        channels_(testcluster::StorageDeviceNames(cluster_)),
        clients_(channels_.factory()),
        holder_([](const pbrpc::FileAccessCapability&) {}) {
    format_.set_block_size_bytes(options_.block_size);
    format_.set_object_size_bytes(static_cast<int32_t>(options_.object_size));
    format_.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
    format_.set_persistent_format(pbrpc::V1_METADATA_FILE);
    config_ = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
    config_->SetOnDiskFormat(format_);
    pbrpc::openResponse open;
    pbrpc::FileAccessCapability* cap = open.mutable_file_storage_descriptor()->mutable_access_capability();
    cap->set_global_file_id(options_.file_id);
    cap->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    cap->set_global_expiration_timestamp_ms(GetGlobalTimeMs() + 3'600'000);
    cap->set_file_layout_version(1);
    for (int64_t device : {1, 2, 3}) cap->add_allowed_device_id(device);
    pbrpc::FileLayout* layout = open.mutable_file_storage_descriptor()->mutable_file_layout();
    layout->set_version(1);
    pbrpc::Segment* segment = layout->add_segment();
    segment->set_start_offset(0);
    segment->set_length(options_.segment_length);
    for (int i = 0; i < options_.stripes; ++i) {
      pbrpc::ReplicaSet* stripe = segment->add_stripe();
      stripe->set_version(1);
      for (int64_t device : {1, 2, 3}) stripe->add_device_id(device);
    }
    holder_.UpdateFromOpenResponse(open);
    factory_ = std::make_unique<BaseFileFactory>(format_, config_.get(), &clients_, &holder_, nullptr);
  }
  ~SegmentTestCluster() { holder_.StopRenewals(); }
  SegmentTestCluster(const SegmentTestCluster&) = delete;
  SegmentTestCluster& operator=(const SegmentTestCluster&) = delete;

  // Stripe i's storage file: "<file id>#0,<i>".
  std::string StripeFileId(int32_t i) const { return options_.file_id + "#0," + std::to_string(i); }

  testcluster::StorageCluster& cluster() { return cluster_; }
  testcluster::StorageStore& store() { return cluster_.store(); }
  OsdClientFactory& clients() { return clients_; }
  CredentialsHolder& holder() { return holder_; }
  const pbrpc::OnDiskFormat& format() const { return format_; }
  CacheConfiguration* config() { return config_.get(); }
  BaseFileFactory& factory() { return *factory_; }

 private:
  const Options options_;
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::StorageCluster cluster_;
  testcluster::ClusterChannels channels_;
  OsdClientFactory clients_;
  CredentialsHolder holder_;
  pbrpc::OnDiskFormat format_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BaseFileFactory> factory_;
};

}  // namespace velmora::testing_support
