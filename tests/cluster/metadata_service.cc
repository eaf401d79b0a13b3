#include "tests/cluster/metadata_service.h"

#include <set>
#include <utility>

#include "pbrpc/RPC.pb.h"
#include "tests/cluster/registry_services.h"
#include "time/global_time.h"
#include "util/logging.h"

namespace velmora::testcluster {
namespace {

constexpr int64_t kMetadataCapabilityLifetimeMs = 3'600'000;

}  // namespace

std::string MetadataServiceTarget(const std::string& volume_uuid) { return "volume:" + volume_uuid; }

MetadataFile MetadataFile::Striped(int64_t file_id, std::vector<int64_t> devices, int32_t stripes,
                                   int64_t object_size, int32_t block_size, int64_t segment_length) {
  MetadataFile file;
  file.file_id = file_id;
  file.name = "file" + std::to_string(file_id);
  file.on_disk_format.set_object_size_bytes(object_size);
  file.on_disk_format.set_block_size_bytes(block_size);
  file.on_disk_format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
  file.on_disk_format.set_persistent_format(pbrpc::V1_METADATA_FILE);
  file.distribution.set_data_stripe_count(stripes);
  file.distribution.set_code_stripe_count(0);
  file.replication_factor = static_cast<int32_t>(devices.size());
  file.layout.set_version(1);
  pbrpc::Segment* segment = file.layout.add_segment();
  segment->set_start_offset(0);
  segment->set_length(segment_length);
  for (int32_t i = 0; i < stripes; ++i) {
    pbrpc::ReplicaSet* stripe = segment->add_stripe();
    stripe->set_version(1);
    for (const int64_t device : devices) stripe->add_device_id(device);
  }
  return file;
}

MetadataService::MetadataService(std::string volume_uuid, ResolverService* resolver, ServerOptions options)
    : volume_uuid_(std::move(volume_uuid)), server_(std::move(options)) {
  server_.Register(MetadataProc::kPosixInterfaceId, MetadataProc::kCreateOrOpen,
                   [this](const Request& request) { return CreateOrOpen(request); });
  server_.Register(MetadataProc::kMrcInterfaceId, MetadataProc::kUpdateFileSize,
                   [this](const Request& request) { return UpdateFileSize(request); });
  if (resolver != nullptr) resolver->SetEndpoints(target(), {MakeNetworkEndpoint(server_.endpoint())});
}

MetadataService::~MetadataService() {
  server_.Unregister(MetadataProc::kPosixInterfaceId, MetadataProc::kCreateOrOpen);
  server_.Unregister(MetadataProc::kMrcInterfaceId, MetadataProc::kUpdateFileSize);
}

std::string MetadataService::GlobalFileId(int64_t file_id) const {
  return volume_uuid_ + ":" + std::to_string(file_id);
}

void MetadataService::SetFile(MetadataFile file) {
  MutexLock lock(&mutex_);
  const int64_t id = file.file_id;
  files_[id] = std::move(file);
}

std::optional<MetadataFile> MetadataService::file(int64_t file_id) const {
  MutexLock lock(&mutex_);
  const auto found = files_.find(file_id);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

pbrpc::openResponse MetadataService::OpenResponse(int64_t file_id) const {
  MutexLock lock(&mutex_);
  return OpenResponseLocked(files_.at(file_id));
}

pbrpc::openResponse MetadataService::OpenResponseLocked(const MetadataFile& file) const {
  pbrpc::openResponse open;
  pbrpc::FileStorageDescriptor* descriptor = open.mutable_file_storage_descriptor();
  pbrpc::FileAccessCapability* capability = descriptor->mutable_access_capability();
  capability->set_global_file_id(GlobalFileId(file.file_id));
  capability->set_access_mode(file.access_mode);
  capability->set_signature(file.signature);
  capability->set_global_expiration_timestamp_ms(
      file.capability_expiry_ms != 0 ? file.capability_expiry_ms : GetGlobalTimeMs() + kMetadataCapabilityLifetimeMs);
  capability->set_file_layout_version(file.layout.version());
  std::set<int64_t> devices;
  for (const pbrpc::Segment& segment : file.layout.segment()) {
    for (const pbrpc::ReplicaSet& stripe : segment.stripe()) devices.insert(stripe.device_id().begin(), stripe.device_id().end());
  }
  for (const int64_t device : devices) capability->add_allowed_device_id(device);
  if (!file.external_location.has_value()) {
    *descriptor->mutable_file_layout() = file.layout;
    *descriptor->mutable_on_disk_format() = file.on_disk_format;
    *descriptor->mutable_distribution() = file.distribution;
    descriptor->set_replication_factor(file.replication_factor);
  } else {
    *open.mutable_external_location() = *file.external_location;
  }
  pbrpc::Stat* stat = open.mutable_stat();
  stat->set_file_id(file.file_id);
  stat->mutable_posix_attrs()->set_size(file.size);
  stat->mutable_posix_attrs()->set_mtime_s(file.mtime_s);
  stat->mutable_system_attrs()->set_truncate_epoch(file.truncate_epoch);
  if (file.read_through_limit.has_value()) stat->mutable_system_attrs()->set_read_through_limit(*file.read_through_limit);
  *open.mutable_effective_io_policy() = file.io_policy;
  open.set_file_name(file.name);
  open.set_parent_id(file.parent_id);
  return open;
}

void MetadataService::AddFault(MetadataFault fault) {
  MutexLock lock(&mutex_);
  faults_.push_back(ArmedMetadataFault{fault});
}

void MetadataService::ClearFaults() {
  MutexLock lock(&mutex_);
  faults_.clear();
}

std::optional<MetadataFault> MetadataService::TakeFault(uint32_t interface_id, uint32_t proc_id) {
  for (ArmedMetadataFault& armed : faults_) {
    if (armed.fault.interface_id != interface_id || armed.fault.proc_id != proc_id) continue;
    if (armed.fault.count >= 0 && armed.taken >= armed.fault.count) continue;
    if (armed.seen++ < armed.fault.skip) continue;
    ++armed.taken;
    return armed.fault;
  }
  return std::nullopt;
}

Response MetadataService::Faulted(const MetadataFault& fault, Response answer) {
  switch (fault.kind) {
    case MetadataFault::Kind::kErrno:
      return Response::Error(pbrpc::ERRNO, "injected errno", fault.posix_errno);
    case MetadataFault::Kind::kError:
      return Response::Error(fault.error_type, "injected error", fault.posix_errno);
    case MetadataFault::Kind::kDelay:
      answer.delay = fault.delay;
      return answer;
    case MetadataFault::Kind::kSilent:
      answer.silent = true;
      return answer;
    case MetadataFault::Kind::kHold:
      answer.hold_final = true;
      return answer;
  }
  return answer;
}

Response MetadataService::CreateOrOpen(const Request& request) {
  pbrpc::CreateOrOpenRequest open;
  if (!open.ParseFromArray(request.message.data(), static_cast<int>(request.message.size()))) {
    return Response::Error(pbrpc::INVALID_ARGUMENTS, "unparsable createOrOpen");
  }
  MutexLock lock(&mutex_);
  open_requests_.push_back(open);
  const std::optional<MetadataFault> fault = TakeFault(MetadataProc::kPosixInterfaceId, MetadataProc::kCreateOrOpen);
  const MetadataFile* found = nullptr;
  for (const auto& [id, file] : files_) {
    if (open.has_open_file_id() ? id == open.open_file_id()
                                : file.parent_id == open.parent_id() && file.name == open.file_name()) {
      found = &file;
    }
  }
  Response answer = found != nullptr ? Response::Of(OpenResponseLocked(*found))
                                     : Response::Error(pbrpc::ERRNO, "no such file", pbrpc::POSIX_ERROR_ENOENT);
  return fault.has_value() ? Faulted(*fault, std::move(answer)) : answer;
}

Response MetadataService::UpdateFileSize(const Request& request) {
  pbrpc::UpdateFileSizeRequest update;
  if (!update.ParseFromArray(request.message.data(), static_cast<int>(request.message.size()))) {
    return Response::Error(pbrpc::INVALID_ARGUMENTS, "unparsable update_file_size");
  }
  MutexLock lock(&mutex_);
  size_updates_.push_back(update);
  const std::optional<MetadataFault> fault = TakeFault(MetadataProc::kMrcInterfaceId, MetadataProc::kUpdateFileSize);
  pbrpc::UpdateFileSizeResponse response;
  const std::string& id = update.access_capability().global_file_id();
  for (auto& [file_id, file] : files_) {
    if (GlobalFileId(file_id) != id) continue;
    if (file.read_through_limit.has_value()) response.set_read_through_limit(*file.read_through_limit);
    if (!fault.has_value() && update.has_file_size_record()) {
      file.size = update.file_size_record().logical_size_in_bytes();
      file.truncate_epoch = update.file_size_record().truncate_epoch();
      if (update.has_new_mtime_s()) file.mtime_s = update.new_mtime_s();
    }
  }
  Response answer = Response::Of(response);
  return fault.has_value() ? Faulted(*fault, std::move(answer)) : answer;
}

std::vector<pbrpc::CreateOrOpenRequest> MetadataService::open_requests() const {
  MutexLock lock(&mutex_);
  return open_requests_;
}

std::vector<pbrpc::UpdateFileSizeRequest> MetadataService::size_updates() const {
  MutexLock lock(&mutex_);
  return size_updates_;
}

size_t MetadataService::size_update_count() const {
  MutexLock lock(&mutex_);
  return size_updates_.size();
}

}  // namespace velmora::testcluster
