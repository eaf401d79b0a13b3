#include "tests/cluster/registry_services.h"

#include <algorithm>
#include <chrono>

#include "pbrpc/RPC.pb.h"
#include "tests/cluster/metadata_service.h"

namespace velmora::testcluster {

namespace {

template <typename Message>
bool ParseRequestMessage(const Request& request, Message* message) {
  return message->ParseFromArray(request.message.data(), static_cast<int>(request.message.size()));
}

Response UnparsableRequest() {
  return Response::Error(pbrpc::INVALID_ARGUMENTS, "request message does not parse");
}

Response ErrorReplyResponse(const ErrorReply& error) {
  Response response;
  response.error = error;
  return response;
}

}  // namespace

resolver::NetworkEndpoint MakeNetworkEndpoint(const Endpoint& endpoint, bool encrypt_traffic,
                                              resolver::ConnectionType connection_type,
                                              std::optional<resolver::QosSettings> qos) {
  resolver::NetworkEndpoint network_endpoint;
  network_endpoint.set_ip(endpoint.address);
  network_endpoint.set_port(endpoint.port);
  network_endpoint.set_encrypt_traffic(encrypt_traffic);
  network_endpoint.set_connection_type(connection_type);
  if (qos) *network_endpoint.mutable_qos_settings() = *qos;
  return network_endpoint;
}

ResolverService::ResolverService(RpcServer* server) : server_(server) {
  server->Register(kInterfaceId, kResolveTargetProcId,
                   [this](const Request& request) { return Resolve(request); });
  server->Register(kInterfaceId, kResolveTargetBatchProcId,
                   [this](const Request& request) { return ResolveBatch(request); });
}

ResolverService::~ResolverService() {
  server_->Unregister(kInterfaceId, kResolveTargetProcId);
  server_->Unregister(kInterfaceId, kResolveTargetBatchProcId);
}

void ResolverService::SetEndpoints(const std::string& target,
                                   std::vector<resolver::NetworkEndpoint> endpoints) {
  MutexLock lock(&mutex_);
  answers_[target] = Answer{resolver::RESOLVED, std::move(endpoints)};
}

void ResolverService::SetNoEntity(const std::string& target) {
  MutexLock lock(&mutex_);
  answers_[target] = Answer{resolver::NO_ENTITY, {}};
}

void ResolverService::LeaveOutOfBatches(const std::string& target) {
  MutexLock lock(&mutex_);
  left_out_.insert(target);
}

void ResolverService::SetError(std::optional<ErrorReply> error) {
  MutexLock lock(&mutex_);
  error_ = std::move(error);
}

std::vector<resolver::ResolveTargetRequest> ResolverService::requests() const {
  MutexLock lock(&mutex_);
  return requests_;
}

std::vector<resolver::ResolveTargetBatchRequest> ResolverService::batch_requests() const {
  MutexLock lock(&mutex_);
  return batch_requests_;
}

Response ResolverService::Resolve(const Request& request) {
  resolver::ResolveTargetRequest asked;
  if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
  resolver::ResolveTargetResponse answer;
  {
    MutexLock lock(&mutex_);
    requests_.push_back(asked);
    if (error_) return ErrorReplyResponse(*error_);
    const auto found = answers_.find(asked.target());
    if (found == answers_.end()) {
      answer.set_result(resolver::NO_ENTITY);
    } else {
      answer.set_result(found->second.result);
      for (const auto& endpoint : found->second.endpoints) *answer.add_address() = endpoint;
    }
  }
  return Response::Of(answer);
}

Response ResolverService::ResolveBatch(const Request& request) {
  resolver::ResolveTargetBatchRequest asked;
  if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
  resolver::ResolveTargetBatchResponse answer;
  {
    MutexLock lock(&mutex_);
    batch_requests_.push_back(asked);
    if (error_) return ErrorReplyResponse(*error_);
    for (const std::string& target : asked.target()) {
      if (left_out_.contains(target)) continue;
      auto* resolved = answer.add_resolved_target();
      resolved->set_target(target);
      const auto found = answers_.find(target);
      if (found == answers_.end()) {
        resolved->set_result(resolver::NO_ENTITY);
        continue;
      }
      resolved->set_result(found->second.result);
      for (const auto& endpoint : found->second.endpoints) *resolved->add_endpoints() = endpoint;
    }
  }
  return Response::Of(answer);
}

TimeSourceService::TimeSourceService(RpcServer* server) : server_(server) {
  server->Register(kInterfaceId, kGetGlobalTimeProcId, [this](const Request& request) {
    dir::GetGlobalTimeRequest asked;
    if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
    MutexLock lock(&mutex_);
    ++calls_;
    if (error_) return ErrorReplyResponse(*error_);
    dir::GetGlobalTimeResponse answer;
    if (!omit_time_) {
      answer.set_time_in_milliseconds(
          time_ms_.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
    }
    Response response = Response::Of(answer);
    response.delay = delay_;
    return response;
  });
}

TimeSourceService::~TimeSourceService() {
  server_->Unregister(kInterfaceId, kGetGlobalTimeProcId);
}

void TimeSourceService::SetTimeMs(std::optional<int64_t> time_ms) {
  MutexLock lock(&mutex_);
  time_ms_ = time_ms;
}

void TimeSourceService::SetOmitTime(bool omit) {
  MutexLock lock(&mutex_);
  omit_time_ = omit;
}

void TimeSourceService::SetAnswerDelay(std::chrono::milliseconds delay) {
  MutexLock lock(&mutex_);
  delay_ = delay;
}

void TimeSourceService::SetError(std::optional<ErrorReply> error) {
  MutexLock lock(&mutex_);
  error_ = std::move(error);
}

uint64_t TimeSourceService::calls() const {
  MutexLock lock(&mutex_);
  return calls_;
}

MetricsSinkService::MetricsSinkService(RpcServer* server) : server_(server) {
  server->Register(kInterfaceId, kPushProcId, [this](const Request& request) {
    metrics::PushRequest pushed;
    if (!ParseRequestMessage(request, &pushed)) return UnparsableRequest();
    MutexLock lock(&mutex_);
    pushes_.push_back(std::move(pushed));
    if (error_) return ErrorReplyResponse(*error_);
    metrics::PushResponse answer;
    if (next_push_in_seconds_) answer.set_next_push_in_seconds(*next_push_in_seconds_);
    for (const std::string& name : requested_metrics_) answer.add_request_metric(name);
    return Response::Of(answer);
  });
}

MetricsSinkService::~MetricsSinkService() { server_->Unregister(kInterfaceId, kPushProcId); }

void MetricsSinkService::SetNextPushInSeconds(std::optional<int64_t> seconds) {
  MutexLock lock(&mutex_);
  next_push_in_seconds_ = seconds;
}

void MetricsSinkService::SetRequestedMetrics(std::vector<std::string> names) {
  MutexLock lock(&mutex_);
  requested_metrics_ = std::move(names);
}

void MetricsSinkService::SetError(std::optional<ErrorReply> error) {
  MutexLock lock(&mutex_);
  error_ = std::move(error);
}

std::vector<metrics::PushRequest> MetricsSinkService::pushes() const {
  MutexLock lock(&mutex_);
  return pushes_;
}

VolumeRegistryService::VolumeRegistryService(RpcServer* server) : server_(server) {
  server->Register(kInterfaceId, kStatVolumeProcId, [this](const Request& request) { return StatVolume(request); });
  server->Register(kInterfaceId, kGetVolumeTenantProcId,
                   [this](const Request& request) { return GetVolumeTenant(request); });
}

VolumeRegistryService::~VolumeRegistryService() {
  server_->Unregister(kInterfaceId, kStatVolumeProcId);
  server_->Unregister(kInterfaceId, kGetVolumeTenantProcId);
}

void VolumeRegistryService::Attach(const MetadataService* metadata) {
  MutexLock lock(&mutex_);
  metadata_.push_back(metadata);
}

void VolumeRegistryService::Detach(const MetadataService* metadata) {
  MutexLock lock(&mutex_);
  std::erase(metadata_, metadata);
}

void VolumeRegistryService::SetStatRecords(std::optional<std::vector<dir::StatVolumeResponse::StatRecord>> records) {
  MutexLock lock(&mutex_);
  records_ = std::move(records);
}

void VolumeRegistryService::SetLogicalAvailableBytes(std::optional<int64_t> bytes) {
  MutexLock lock(&mutex_);
  logical_available_bytes_ = bytes;
}

void VolumeRegistryService::SetError(uint32_t proc_id, std::optional<ErrorReply> error) {
  MutexLock lock(&mutex_);
  if (error.has_value()) {
    errors_[proc_id] = std::move(*error);
  } else {
    errors_.erase(proc_id);
  }
}

uint64_t VolumeRegistryService::calls(uint32_t proc_id) const {
  MutexLock lock(&mutex_);
  const auto found = calls_.find(proc_id);
  return found == calls_.end() ? 0 : found->second;
}

std::vector<dir::StatVolumeRequest> VolumeRegistryService::stat_requests() const {
  MutexLock lock(&mutex_);
  return stat_requests_;
}

Response VolumeRegistryService::StatVolume(const Request& request) {
  dir::StatVolumeRequest asked;
  if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
  MutexLock lock(&mutex_);
  ++calls_[kStatVolumeProcId];
  stat_requests_.push_back(asked);
  if (const auto error = errors_.find(kStatVolumeProcId); error != errors_.end()) {
    return ErrorReplyResponse(error->second);
  }
  dir::StatVolumeResponse answer;
  int64_t available = 0;
  for (const std::string& uuid : asked.volume_uuid()) {
    std::optional<MetadataVolumeUsage> usage;
    for (const MetadataService* metadata : metadata_) {
      usage = metadata->VolumeUsage(uuid);
      if (usage.has_value()) break;
    }
    if (!usage.has_value()) return Response::Error(pbrpc::ENTITY_NOT_FOUND, "volume " + uuid + " not found");
    constexpr int32_t kBlockSize = 4096;
    const int64_t free_bytes = std::max<int64_t>(0, usage->capacity_bytes - usage->used_bytes);
    dir::StatVolumeResponse::StatRecord* record = answer.add_stat_record();
    record->set_bsize(kBlockSize);
    record->set_blocks(usage->capacity_bytes / kBlockSize);
    record->set_bavail(free_bytes / kBlockSize);
    record->set_fsid(uuid);
    record->set_namemax(255);
    record->set_inodes(usage->inodes);
    available += free_bytes;
  }
  if (records_.has_value()) {
    answer.clear_stat_record();
    for (const auto& record : *records_) *answer.add_stat_record() = record;
  }
  answer.set_logical_available_bytes(logical_available_bytes_.value_or(available));
  return Response::Of(answer);
}

Response VolumeRegistryService::GetVolumeTenant(const Request& request) {
  dir::GetVolumeTenantRequest asked;
  if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
  MutexLock lock(&mutex_);
  ++calls_[kGetVolumeTenantProcId];
  if (const auto error = errors_.find(kGetVolumeTenantProcId); error != errors_.end()) {
    return ErrorReplyResponse(error->second);
  }
  for (const MetadataService* metadata : metadata_) {
    if (const auto usage = metadata->VolumeUsage(asked.volume_uuid())) {
      dir::GetVolumeTenantResponse answer;
      answer.set_tenant_domain(usage->tenant);
      return Response::Of(answer);
    }
  }
  return Response::Error(pbrpc::ENTITY_NOT_FOUND, "volume " + asked.volume_uuid() + " not found");
}

}  // namespace velmora::testcluster
