/*
 * Builds the in-process test cluster and answers questions about it. The constructor starts from
 * the registry server, then creates the storage devices, and then registers each requested volume
 * with one metadata service. A single optional TLS configuration is handed to all of these
 * servers. Volume UUIDs are generated here and later tie a volume's name to the storage files of
 * its data.
 */
#include "tests/e2e/loopback_cluster.h"

#include <cctype>
#include <random>
#include <stdexcept>

namespace velmora::e2e {
namespace {

std::string NewUuid() {
  std::random_device device;
  std::string hex;
  for (int i = 0; i < 32; ++i) hex.push_back("0123456789abcdef"[device() % 16]);
  // Index 12 is the first digit of the third group cut below, where a UUID carries its version.
  hex[12] = '4';
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::optional<testcluster::TlsServerConfig> ServerTls(const std::optional<testcluster::SecurityMode>& mode) {
  if (!mode.has_value()) return std::nullopt;
  const testcluster::TlsMaterial& material = testcluster::SharedTlsMaterial();
  return testcluster::TlsServerConfig{.mode = *mode,
                                      .certificate_pem = material.server_certificate_pem,
                                      .private_key_pem = material.server_key_pem,
                                      .ca_pem = material.ca_certificate_pem};
}

}  // namespace

// The initialisers depend on the declaration order options_, tls_, registry_server_: each reads
// the member before it, so reordering the fields would read unconstructed ones.
LoopbackCluster::LoopbackCluster(LoopbackClusterOptions options)
    : options_(std::move(options)), tls_(ServerTls(options_.tls)), registry_server_({.tls = tls_}) {
  using testcluster::MetadataFile;
  using testcluster::MetadataService;
  using testcluster::MetadataVolume;
  using testcluster::StorageCluster;
  // Every byte a mount writes goes through these: keeping each request would
  // hold all of it in memory.
  registry_server_.SetRecording(false);
  registry_server_.SetKeepAlivePeriod(testcluster::kRegistryKeepAlivePeriod);
  storage_ = std::make_unique<StorageCluster>(StorageCluster::Options{.device_ids = options_.devices, .tls = tls_}, &resolver_);
  for (const auto& device : storage_->devices()) {
    device->SetRecording(false);
    device->server()->SetRecording(false);
  }
  for (const std::string& name : options_.volumes) {
    const std::string uuid = NewUuid();
    uuids_.push_back(uuid);
    // The service needs a volume's UUID to be constructed, so it is created in the first pass;
    // later volumes join the same instance.
    if (metadata_ == nullptr) {
      metadata_ = std::make_unique<MetadataService>(uuid, &resolver_, testcluster::ServerOptions{.tls = tls_});
      metadata_->server().SetRecording(false);
      metadata_->AttachRegistry(&volume_registry_);
    }
    // The first volume replaces the one the service started with.
    const bool coded = options_.ec_data > 0 && options_.ec_code > 0;
    // With ec_data 3 and ec_code 2, the default three devices are too few (3 < 5) and construction
    // throws. If either count is zero, the volume is striped and this check is skipped.
    if (coded && options_.devices.size() < static_cast<size_t>(options_.ec_data + options_.ec_code)) {
      throw std::invalid_argument("an erasure-coded volume needs a device per stripe");
    }
    MetadataFile file_template = coded ? MetadataFile::Coded(0, options_.devices, options_.ec_data, options_.ec_code)
                                       : MetadataFile::Striped(0, options_.devices);
    // Encryption wraps whichever template was chosen above, so it combines with both layouts.
    if (options_.encryption.has_value()) {
      file_template = MetadataFile::Encrypted(std::move(file_template), *options_.encryption);
    }
    metadata_->AddVolume(MetadataVolume{.uuid = uuid, .name = name, .file_template = std::move(file_template)});
  }
}

LoopbackCluster::~LoopbackCluster() = default;

std::string LoopbackCluster::registry_address() const { return registry_server_.endpoint().ToString(); }

// The name is not checked against the volumes, unlike in VolumeUuid. With default options an empty
// name gives the address followed by "/e2e".
std::string LoopbackCluster::VolumeUrl(const std::string& name) const {
  return registry_address() + "/" + (name.empty() ? options_.volumes.front() : name);
}

// Relies on uuids_ holding one entry per volume, in the order of options_.volumes. A repeated name
// yields the first one's UUID.
const std::string& LoopbackCluster::VolumeUuid(const std::string& name) const {
  for (size_t i = 0; i < options_.volumes.size(); ++i) {
    if (options_.volumes[i] == name) return uuids_[i];
  }
  throw std::invalid_argument("no volume " + name);
}

// Throws std::invalid_argument for an unknown volume, through VolumeUuid.
std::vector<std::string> LoopbackCluster::StorageFilesOf(const std::string& volume, int64_t file_id) const {
  const std::string global_id = VolumeUuid(volume) + ":" + std::to_string(file_id);
  std::vector<std::string> files;
  for (std::string& name : storage_->store().FileIdsWithPrefix(global_id)) {
    // "uuid:12" is no prefix of file 123's names.
    if (name.size() == global_id.size() || !std::isdigit(static_cast<unsigned char>(name[global_id.size()]))) {
      files.push_back(std::move(name));
    }
  }
  return files;
}

void LoopbackCluster::AddStorageFault(const testcluster::StorageFault& fault) {
  for (const auto& device : storage_->devices()) device->AddFault(fault);
}

void LoopbackCluster::ClearStorageFaults() {
  for (const auto& device : storage_->devices()) device->ClearFaults();
}

}  // namespace velmora::e2e
