#pragma once

// Open volumes over the test cluster, for the volume layer's tests and
// benchmarks: the metadata double with the registry double attached (for
// statVolume), the storage double's devices (so that files opened through a
// volume read and write real data), one TestChannel that names all of them
// ("registry" for the registry double), the client's default option set,
// and volumes built and started as the client does:
//
//   VolumeCluster cluster;
//   std::shared_ptr<VolumeHandle> volume = cluster.StartVolume();
//   std::shared_ptr<InodeOperations> operations = volume->GetInodeOperations();
//
// A ScopedGlobalBufferPool must be active for the cluster's whole life, and
// every volume must be stopped and dropped before the cluster goes.
// Not thread-safe itself.

#include <memory>
#include <string>

#include "options/options.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/plain_file_cluster.h"
#include "volume/volume_handle.h"

namespace velmora::testing_support {

class VolumeCluster {
 public:
  static constexpr char kRegistryTarget[] = "registry";
  static constexpr char kClientUuid[] = "client-uuid-75";

  explicit VolumeCluster(PlainFileClusterSettings settings = {}) : files_(std::move(settings)) {
    files_.metadata().AttachRegistry(&registry_);
    files_.channels().Add(kRegistryTarget, registry_server_.endpoint());
  }
  VolumeCluster(const VolumeCluster&) = delete;
  VolumeCluster& operator=(const VolumeCluster&) = delete;

  // A handle of the cluster's volume, not started.
  std::shared_ptr<VolumeHandle> MakeVolume(PrefetchIgnoreList* ignore_list = nullptr) {
    return std::make_shared<VolumeHandle>(nullptr, kClientUuid, files_.channels().factory(),
                                          files_.metadata().volume_uuid(), &options_,
                                          kRegistryTarget, "default-tenant", ignore_list);
  }
  // The same, started under the volume's own name.
  std::shared_ptr<VolumeHandle> StartVolume(PrefetchIgnoreList* ignore_list = nullptr) {
    std::shared_ptr<VolumeHandle> volume = MakeVolume(ignore_list);
    volume->Start("volume-75");
    return volume;
  }

  // Another name under which the channels reach the registry double (the
  // client object's "registry-client:").
  void AddRegistryTarget(const std::string& name) { files_.channels().Add(name, registry_server_.endpoint()); }
  // Another volume of the metadata double (files on the cluster's devices),
  // reachable through the cluster's channels and listed by the registry.
  void AddVolume(const std::string& uuid, const std::string& name, const std::string& tenant) {
    files_.metadata().AddVolume(testcluster::MetadataVolume{
        .uuid = uuid,
        .name = name,
        .tenant = tenant,
        .file_template = testcluster::MetadataFile::Striped(0, files_.settings().devices)});
    files_.channels().Add(testcluster::MetadataServiceTarget(uuid), files_.metadata().endpoint());
  }
  // A started handle of any volume of the metadata double.
  std::shared_ptr<VolumeHandle> StartVolumeOf(const std::string& uuid, const std::string& name,
                                              const std::string& tenant) {
    auto volume = std::make_shared<VolumeHandle>(nullptr, kClientUuid, files_.channels().factory(), uuid,
                                                 &options_, kRegistryTarget, tenant, nullptr);
    volume->Start(name);
    return volume;
  }

  testcluster::MetadataService& metadata() { return files_.metadata(); }
  testcluster::VolumeRegistryService& registry() { return registry_; }
  testcluster::StorageCluster& storage() { return files_.storage(); }
  testcluster::TestChannel& channels() { return files_.channels(); }
  PlainFileCluster& files() { return files_; }
  // Change before making a volume.
  Options& options() { return options_; }
  std::string GlobalFileId(int64_t file_id) const { return files_.GlobalFileId(file_id); }

 private:
  // The registry double outlives the metadata double, which detaches from it.
  testcluster::RpcServer registry_server_;
  testcluster::VolumeRegistryService registry_{&registry_server_};
  PlainFileCluster files_;
  Options options_;
};

}  // namespace velmora::testing_support
