#pragma once

// The test cluster of the end-to-end tests, in the test's own process: one
// server with the registry's services (resolver, time source, metrics sink,
// volume and service registries, user management), the storage double's
// devices and the metadata double with the volumes asked for, all on
// loopback, as velmora-testcluster serves them to a real mount.  The test
// shapes and inspects the doubles directly (faults, delays, seeded
// directories, the storage files a file still has), while the mount program
// runs as a process of its own against registry_address().
//
// Thread safety: the doubles are; the cluster itself is built and read on
// the test's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/cluster/metadata_service.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/tls_material.h"

namespace velmora::e2e {

struct LoopbackClusterOptions {
  // Volume names (of tenant "default-tenant"); the first is the mounted one
  // by default.
  std::vector<std::string> volumes = {"e2e"};
  std::vector<int64_t> devices = {1, 2, 3};
  // With both positive, new files of every volume are erasure-coded:
  // ec_data + ec_code stripes, stripe i alone on devices[i] (so at least that
  // many devices), block-level, 1 MiB objects of 4 KiB blocks.  Otherwise
  // every file is one stripe replicated on all devices.
  int32_t ec_data = 0;
  int32_t ec_code = 0;
  // New files of every volume are encrypted so (MetadataFile::Encrypted):
  // keys of the system, a fresh one per file and segment.
  std::optional<pbrpc::FileEncryptionMethod> encryption;
  // Every server (registry, metadata, storage devices) speaks TLS so, with
  // tls_material(); the resolver asks clients to encrypt their traffic to
  // the metadata service and the devices.
  std::optional<testcluster::SecurityMode> tls;
};

class LoopbackCluster {
 public:
  explicit LoopbackCluster(LoopbackClusterOptions options = {});
  ~LoopbackCluster();
  LoopbackCluster(const LoopbackCluster&) = delete;
  LoopbackCluster& operator=(const LoopbackCluster&) = delete;

  // HOST:PORT, what a client is given as its registry.
  std::string registry_address() const;
  // The mount program's volume URL: registry_address() + "/" + name (the
  // first volume's when empty).
  std::string VolumeUrl(const std::string& name = {}) const;
  const std::string& VolumeUuid(const std::string& name) const;

  testcluster::MetadataService& metadata() { return *metadata_; }
  testcluster::StorageCluster& storage() { return *storage_; }
  testcluster::StorageStore& store() { return storage_->store(); }
  testcluster::RpcServer& registry_server() { return registry_server_; }
  testcluster::DirectoryServiceRegistryService& service_registry() { return service_registry_; }

  // What a client needs for the TLS of LoopbackClusterOptions::tls: the CA,
  // a client certificate it signed and its key (the process's shared set).
  static const testcluster::TlsMaterial& tls_material() { return testcluster::SharedTlsMaterial(); }

  // The storage files (named after the global file id "volume uuid:file
  // id") the store holds for `file_id` of `volume`: a file's data objects
  // live there until the client deletes them.
  std::vector<std::string> StorageFilesOf(const std::string& volume, int64_t file_id) const;
  // Installs a fault on every device.
  void AddStorageFault(const testcluster::StorageFault& fault);
  void ClearStorageFaults();
  // Stops a device for good: its connections are refused from now on, while
  // its name still resolves (what a client sees of a crashed server).
  void StopDevice(int64_t device_id) { storage_->StopDevice(device_id); }

 private:
  LoopbackClusterOptions options_;
  // Of options_.tls (none: plain TCP everywhere).
  std::optional<testcluster::TlsServerConfig> tls_;
  testcluster::RpcServer registry_server_;
  testcluster::ResolverService resolver_{&registry_server_};
  testcluster::TimeSourceService time_source_{&registry_server_};
  testcluster::MetricsSinkService metrics_sink_{&registry_server_};
  std::unique_ptr<testcluster::StorageCluster> storage_;
  testcluster::VolumeRegistryService volume_registry_{&registry_server_};
  testcluster::DirectoryServiceRegistryService service_registry_{&registry_server_};
  testcluster::UserManagementService user_management_{&registry_server_};
  std::unique_ptr<testcluster::MetadataService> metadata_;
  std::vector<std::string> uuids_;
};

}  // namespace velmora::e2e
