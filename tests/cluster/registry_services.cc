/*
 * Answers registry RPCs for tests out of memory, with setters steering the answers and getters
 * handing back copies of what was recorded. A handler parses the request, takes its service's
 * mutex, records the call, returns the injected error if one is set, and otherwise builds the
 * answer from stored state. Calls answered with an injected error are therefore still recorded,
 * while unparsable ones leave no trace. The volume registry owns no volumes: it reads the attached
 * MetadataService objects at each call, and keeps per stream what it last sent, so that a change
 * goes out as a difference.
 */
#include "tests/cluster/registry_services.h"

#include <algorithm>
#include <chrono>

#include "pbrpc/RPC.pb.h"
#include "tests/cluster/metadata_service.h"

namespace velmora::testcluster {

namespace {

// ParseFromArray takes an int length, hence the cast. It returns false on malformed bytes, and the
// message must not be used then.
template <typename Message>
bool ParseRequestMessage(const Request& request, Message* message) {
  return message->ParseFromArray(request.message.data(), static_cast<int>(request.message.size()));
}

// Handlers return this before they lock or record anything, so a malformed request changes no
// counter and an injected error does not apply to it.
Response UnparsableRequest() {
  return Response::Error(pbrpc::INVALID_ARGUMENTS, "request message does not parse");
}

// Copies the error, so the one a service has stored stays in place and answers later calls too,
// until the test clears it.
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
  // Calling mutable_qos_settings() alone marks the field as present, so it is called only when
  // there is a value; without one the receiver sees no QoS settings at all, not default ones.
  if (qos) *network_endpoint.mutable_qos_settings() = *qos;
  return network_endpoint;
}

// The handlers capture `this` and forward to members that take mutex_ themselves. The destructor
// has to unregister both, or the server would keep callbacks into a destroyed object.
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

// Overwrites whatever the target had before, a NO_ENTITY included. It does not undo
// LeaveOutOfBatches, which is kept in a separate set.
void ResolverService::SetEndpoints(const std::string& target,
                                   std::vector<resolver::NetworkEndpoint> endpoints) {
  MutexLock lock(&mutex_);
  answers_[target] = Answer{resolver::RESOLVED, std::move(endpoints)};
}

// A target that was never set up gets the same result; the stored entry matters when it replaces
// endpoints given earlier.
void ResolverService::SetNoEntity(const std::string& target) {
  MutexLock lock(&mutex_);
  answers_[target] = Answer{resolver::NO_ENTITY, {}};
}

// Affects resolveTargetBatch only: a single resolveTarget for the same target is still answered
// from answers_. Nothing in this class takes a target out of the set again.
void ResolverService::LeaveOutOfBatches(const std::string& target) {
  MutexLock lock(&mutex_);
  left_out_.insert(target);
}

void ResolverService::SetError(std::optional<ErrorReply> error) {
  MutexLock lock(&mutex_);
  error_ = std::move(error);
}

// Returns a copy made under the lock, so a test can walk it while handlers keep appending.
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
    // The lock covers the lookup and the copying of the endpoints; the finished answer is local,
    // so it is turned into a response after the lock is released.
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

// Results follow the order asked, and a target asked twice is answered twice. For targets a, b, c
// with a set up, b left out and c unknown, the answer has two entries: a with its endpoints and c
// with NO_ENTITY.
Response ResolverService::ResolveBatch(const Request& request) {
  resolver::ResolveTargetBatchRequest asked;
  if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
  resolver::ResolveTargetBatchResponse answer;
  {
    MutexLock lock(&mutex_);
    batch_requests_.push_back(asked);
    // An injected error replaces the whole batch answer; it is not reported per target.
    if (error_) return ErrorReplyResponse(*error_);
    for (const std::string& target : asked.target()) {
      // Skipped before an entry is added, so the client finds no result for the target, which
      // differs from finding NO_ENTITY.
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

// The order of checks in the handler decides what a test sees: the call is counted first, then an
// injected error returns at once and without the configured delay, and only a normal answer
// carries the delay.
TimeSourceService::TimeSourceService(RpcServer* server) : server_(server) {
  server->Register(kInterfaceId, kGetGlobalTimeProcId, [this](const Request& request) {
    dir::GetGlobalTimeRequest asked;
    if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
    MutexLock lock(&mutex_);
    ++calls_;
    if (error_) return ErrorReplyResponse(*error_);
    dir::GetGlobalTimeResponse answer;
    if (!omit_time_) {
      // A fixed time is sent as it is. Otherwise the system clock is cut down to whole
      // milliseconds, so 1.9996 s after the epoch becomes 1999.
      answer.set_time_in_milliseconds(
          time_ms_.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
    }
    Response response = Response::Of(answer);
    // The delay is handed over with the response instead of being slept here, so mutex_ is not
    // held for its length. The time in the answer was taken before the delay.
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
    // Stored before the error check, so pushes() also shows pushes that were answered with an
    // error. Moving is fine because the answer does not depend on the request.
    pushes_.push_back(std::move(pushed));
    if (error_) return ErrorReplyResponse(*error_);
    metrics::PushResponse answer;
    // With no interval set the field stays absent, which a client can tell apart from an interval
    // of 0.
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

// All five handlers lock the same mutex_ after parsing, so they see the attached doubles, settings
// and streams in a consistent state, and one call's answer is built before the next call's begins.
VolumeRegistryService::VolumeRegistryService(RpcServer* server) : server_(server) {
  server->Register(kInterfaceId, kStatVolumeProcId, [this](const Request& request) { return StatVolume(request); });
  server->Register(kInterfaceId, kGetVolumeTenantProcId,
                   [this](const Request& request) { return GetVolumeTenant(request); });
  server->Register(kInterfaceId, kGetVolumeListProcId,
                   [this](const Request& request) { return GetVolumeList(request); });
  server->Register(kInterfaceId, kStreamVolumeMappingsProcId,
                   [this](const Request& request) { return StreamVolumeMappings(request); });
  server->Register(kInterfaceId, kTerminateStreamVolumeMappingsProcId,
                   [this](const Request& request) { return TerminateStreamVolumeMappings(request); });
}

VolumeRegistryService::~VolumeRegistryService() {
  // Must name every procedure registered in the constructor: one missing here would leave the
  // server with a handler that points at a destroyed object.
  for (const uint32_t proc_id : {kStatVolumeProcId, kGetVolumeTenantProcId, kGetVolumeListProcId,
                                 kStreamVolumeMappingsProcId, kTerminateStreamVolumeMappingsProcId}) {
    server_->Unregister(kInterfaceId, proc_id);
  }
}

// The inner scope ends before VolumesChanged because that method takes mutex_ itself. Open streams
// then receive the volumes the new double brings.
void VolumeRegistryService::Attach(const MetadataService* metadata) {
  {
    MutexLock lock(&mutex_);
    metadata_.push_back(metadata);
  }
  VolumesChanged();
}

// Waits for mutex_, so once the pointer is erased no call is still reading the double. Open
// streams are then told that its volumes are deleted, except for a uuid that another attached
// double also holds.
void VolumeRegistryService::Detach(const MetadataService* metadata) {
  {
    MutexLock lock(&mutex_);
    std::erase(metadata_, metadata);
  }
  VolumesChanged();
}

void VolumeRegistryService::SetStatRecords(std::optional<std::vector<dir::StatVolumeResponse::StatRecord>> records) {
  MutexLock lock(&mutex_);
  records_ = std::move(records);
}

void VolumeRegistryService::SetLogicalAvailableBytes(std::optional<int64_t> bytes) {
  MutexLock lock(&mutex_);
  logical_available_bytes_ = bytes;
}

// Errors are kept per procedure, so failing one leaves the others answering. Passing no error
// erases the entry, and erasing one that was never set does nothing.
void VolumeRegistryService::SetError(uint32_t proc_id, std::optional<ErrorReply> error) {
  MutexLock lock(&mutex_);
  if (error.has_value()) {
    errors_[proc_id] = std::move(*error);
  } else {
    errors_.erase(proc_id);
  }
}

// The mode is read only when a streamVolumeMappings call arrives; streams already open carry on
// and still receive updates.
void VolumeRegistryService::SetStreamMode(StreamMode mode) {
  MutexLock lock(&mutex_);
  stream_mode_ = mode;
}

// Compares the current list with what each stream was last sent. If a stream was told A named x
// and B named y, and the volumes are now A named z and C, the update holds A with its new name, C,
// and B marked deleted. full_update stays unset, which sets an update apart from a stream's first
// answer.
void VolumeRegistryService::VolumesChanged() {
  MutexLock lock(&mutex_);
  // Drops streams whose call has ended, for example with its connection, before anything is pushed
  // to them.
  std::erase_if(streams_, [](const Stream& stream) { return !stream.call->open(); });
  for (Stream& stream : streams_) {
    std::map<std::string, dir::VolumeNameMapping> now = VolumeListLocked(stream.tenant_domain);
    dir::StreamVolumeMappingsResponse update;
    for (const auto& [uuid, mapping] : now) {
      const auto before = stream.sent.find(uuid);
      // Generated messages have no equality operator, so their serialized bytes are compared. Both
      // sides were filled in the same way by VolumeListLocked, so differing bytes mean a changed
      // field.
      if (before == stream.sent.end() ||
          before->second.SerializeAsString() != mapping.SerializeAsString()) {
        *update.add_volume_name_mapping() = mapping;
      }
    }
    for (const auto& [uuid, mapping] : stream.sent) {
      if (now.count(uuid) != 0) continue;
      // The volume is no longer in the current list, so its name comes from what the stream was
      // last sent. The tenant fields are left out.
      dir::VolumeNameMapping* gone = update.add_volume_name_mapping();
      gone->set_uuid(uuid);
      gone->set_name(mapping.name());
      gone->set_deleted(true);
    }
    // Without a difference nothing is sent, so calling this method when nothing changed is
    // invisible to clients.
    if (update.volume_name_mapping_size() == 0) continue;
    stream.call->PushInterim(update.SerializeAsString());
    // Becomes the baseline for the next comparison. Without it the same changes would be sent
    // again every time.
    stream.sent = std::move(now);
  }
}

// Finished streams are also forgotten, so a later volume change pushes nothing to them; a client
// has to open a new stream to get updates again.
void VolumeRegistryService::FailStreams(const ErrorReply& error) {
  MutexLock lock(&mutex_);
  for (Stream& stream : streams_) stream.call->Finish(ErrorReplyResponse(error));
  streams_.clear();
}

// Asks each call whether it is open instead of taking the size of streams_, because a stream
// closed by its connection stays in the list until the next VolumesChanged.
size_t VolumeRegistryService::open_streams() const {
  MutexLock lock(&mutex_);
  return static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(),
                                           [](const Stream& stream) { return stream.call->open(); }));
}

std::vector<dir::GetVolumeListRequest> VolumeRegistryService::volume_list_requests() const {
  MutexLock lock(&mutex_);
  return volume_list_requests_;
}

std::vector<std::string> VolumeRegistryService::stream_ids() const {
  MutexLock lock(&mutex_);
  return stream_ids_;
}

std::vector<std::string> VolumeRegistryService::terminated_stream_ids() const {
  MutexLock lock(&mutex_);
  return terminated_stream_ids_;
}

// Reads the attached doubles afresh on each call and caches nothing. The map does the sorting by
// uuid that the answers rely on.
std::map<std::string, dir::VolumeNameMapping> VolumeRegistryService::VolumeListLocked(
    const std::string& tenant_domain) const {
  std::map<std::string, dir::VolumeNameMapping> list;
  for (const MetadataService* metadata : metadata_) {
    for (const MetadataVolumeIdentity& volume : metadata->volume_identities()) {
      if (!tenant_domain.empty() && volume.tenant != tenant_domain) continue;
      dir::VolumeNameMapping mapping;
      mapping.set_uuid(volume.uuid);
      mapping.set_name(volume.name);
      mapping.set_tenant_id(volume.tenant);
      mapping.set_tenant_name(volume.tenant);
      // emplace keeps an existing entry, so if two doubles hold the same uuid, the one attached
      // first wins, as it does in StatVolume and GetVolumeTenant.
      list.emplace(volume.uuid, std::move(mapping));
    }
  }
  return list;
}

// An empty result tells the handler to go on. The call is counted either way, so calls() includes
// those that failed by injection.
std::optional<Response> VolumeRegistryService::CountCall(uint32_t proc_id) {
  ++calls_[proc_id];
  if (const auto error = errors_.find(proc_id); error != errors_.end()) {
    return ErrorReplyResponse(error->second);
  }
  return std::nullopt;
}

Response VolumeRegistryService::GetVolumeList(const Request& request) {
  dir::GetVolumeListRequest asked;
  if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
  MutexLock lock(&mutex_);
  volume_list_requests_.push_back(asked);
  if (std::optional<Response> error = CountCall(kGetVolumeListProcId)) return *error;
  dir::GetVolumeListResponse answer;
  // The list is a temporary that lives until the loop ends, so its mappings can be moved into the
  // answer.
  for (auto& [uuid, mapping] : VolumeListLocked(asked.tenant_domain())) {
    *answer.add_volume() = std::move(mapping);
  }
  return Response::Of(answer);
}

// Opens a stream or answers at once, depending on the mode. mutex_ is held from reading the
// volumes until the stream is stored, so a VolumesChanged from another thread runs either before
// the list is read or after the stream is known, and no change falls between the two.
Response VolumeRegistryService::StreamVolumeMappings(const Request& request) {
  dir::StreamVolumeMappingsRequest asked;
  if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
  MutexLock lock(&mutex_);
  // Recorded before the error and mode checks, so stream_ids() also lists calls that never became
  // a stream.
  stream_ids_.push_back(asked.stream_id());
  if (std::optional<Response> error = CountCall(kStreamVolumeMappingsProcId)) return *error;
  if (stream_mode_ == StreamMode::kUnsupported) {
    return Response::Error(pbrpc::INVALID_PROC_ID, "unknown procedure");
  }
  // "volumeList#" + domain + "#" + client uuid + "#" + number.
  std::string tenant_domain;
  const std::string& id = asked.stream_id();
  // For "volumeList#acme#u1#3" the separators are at 10 and 15, so the four characters from 11 on
  // give "acme". With fewer than two separators, or nothing between them, the domain stays empty
  // and every volume is listed.
  if (const size_t first = id.find('#'); first != std::string::npos) {
    const size_t second = id.find('#', first + 1);
    if (second != std::string::npos) tenant_domain = id.substr(first + 1, second - first - 1);
  }
  std::map<std::string, dir::VolumeNameMapping> list = VolumeListLocked(tenant_domain);
  dir::StreamVolumeMappingsResponse full;
  full.set_full_update(true);
  for (const auto& [uuid, mapping] : list) *full.add_volume_name_mapping() = mapping;
  if (stream_mode_ == StreamMode::kEndAfterFirstResponse) return Response::Of(full);
  Response response;
  response.interim_messages = {full.SerializeAsString()};
  // The call object is shared: the server gets it with the response, and streams_ keeps it to push
  // updates and finish the call later.
  response.stream = std::make_shared<HeldCall>();
  // `list` is moved only now because the full answer above was built from it. Stored as the sent
  // state, it makes the next update contain only what changed after this answer.
  streams_.push_back(Stream{id, tenant_domain, response.stream, std::move(list)});
  return response;
}

// Succeeds even when no stream has the id, and ends all of them when several share it. An injected
// error returns first and leaves the streams open.
Response VolumeRegistryService::TerminateStreamVolumeMappings(const Request& request) {
  dir::TerminateStreamVolumeMappingsRequest asked;
  if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
  MutexLock lock(&mutex_);
  terminated_stream_ids_.push_back(asked.stream_id());
  if (std::optional<Response> error = CountCall(kTerminateStreamVolumeMappingsProcId)) return *error;
  // The predicate also finishes the call. erase_if applies it exactly once per element, so each
  // matching stream is finished once and then removed.
  std::erase_if(streams_, [&asked](const Stream& stream) {
    if (stream.stream_id != asked.stream_id()) return false;
    stream.call->Finish(Response::Of(dir::StreamVolumeMappingsResponse()));
    return true;
  });
  return Response::Of(dir::TerminateStreamVolumeMappingsResponse());
}

uint64_t VolumeRegistryService::calls(uint32_t proc_id) const {
  MutexLock lock(&mutex_);
  // Looked up with find so that asking about a procedure that was never called yields 0 without
  // adding an entry.
  const auto found = calls_.find(proc_id);
  return found == calls_.end() ? 0 : found->second;
}

std::vector<dir::StatVolumeRequest> VolumeRegistryService::stat_requests() const {
  MutexLock lock(&mutex_);
  return stat_requests_;
}

// Builds one record per uuid and sums the free bytes. With a capacity of 1,000,000 and 300,000
// used, blocks is 244 and bavail is 170, both rounded down, while the sum grows by the exact
// 700,000 bytes and not by 170 blocks' worth.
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
    // The doubles are asked in the order they were attached, and the search stops at the first
    // that knows the volume.
    for (const MetadataService* metadata : metadata_) {
      usage = metadata->VolumeUsage(uuid);
      if (usage.has_value()) break;
    }
    // One unknown volume fails the whole call; records already built for earlier uuids are dropped
    // with the answer.
    if (!usage.has_value()) return Response::Error(pbrpc::ENTITY_NOT_FOUND, "volume " + uuid + " not found");
    constexpr int32_t kBlockSize = 4096;
    // Clamped at zero so that a volume filled beyond its capacity reports nothing free, instead of
    // a negative count that would also lower the total of the other volumes.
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
  // Replaces the records only; the loop has already found every volume asked for, and its sum of
  // free bytes is still used below.
  if (records_.has_value()) {
    answer.clear_stat_record();
    for (const auto& record : *records_) *answer.add_stat_record() = record;
  }
  // An explicit 0 from the test is sent as 0; only an unset value falls back to the sum.
  answer.set_logical_available_bytes(logical_available_bytes_.value_or(available));
  return Response::Of(answer);
}

// The tenant comes from the first attached double that holds the volume, so an answer always
// matches the double's current state.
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

// The default setup answer is filled in before any handler is registered, so even the first
// setupService call finds it complete.
DirectoryServiceRegistryService::DirectoryServiceRegistryService(RpcServer* server)
    : server_(server) {
  {
    MutexLock lock(&mutex_);
    setup_response_.set_cluster_uuid(kDefaultClusterUuid);
    dir::SetupServiceResponse::ServiceRevision* revision = setup_response_.add_minimal_revision();
    revision->set_service_type(dir::METADATA_SERVICE);
    revision->set_revision(1);
  }
  server->Register(kInterfaceId, kSetupServiceProcId, [this](const Request& request) {
    dir::SetupServiceRequest asked;
    if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
    MutexLock lock(&mutex_);
    setup_requests_.push_back(std::move(asked));
    if (auto it = errors_.find(kSetupServiceProcId); it != errors_.end()) {
      return ErrorReplyResponse(it->second);
    }
    return Response::Of(setup_response_);
  });
  server->Register(kInterfaceId, kRegisterServiceProcId, [this](const Request& request) {
    dir::RegisterServiceRequest asked;
    if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
    MutexLock lock(&mutex_);
    register_requests_.push_back(asked);
    if (auto it = errors_.find(kRegisterServiceProcId); it != errors_.end()) {
      return ErrorReplyResponse(it->second);
    }
    // Registering a UUID again replaces the earlier entry, while register_requests_ keeps both
    // calls. A call answered with an injected error is recorded but does not register the service.
    registered_[asked.service_uuid()] = asked;
    return Response::Of(dir::RegisterServiceResponse());
  });
  server->Register(kInterfaceId, kDeleteServiceProcId, [this](const Request& request) {
    dir::DeleteServiceRequest asked;
    if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
    MutexLock lock(&mutex_);
    delete_requests_.push_back(asked);
    if (auto it = errors_.find(kDeleteServiceProcId); it != errors_.end()) {
      return ErrorReplyResponse(it->second);
    }
    // erase returns the number of entries removed, so 0 means the UUID was never registered or is
    // already deleted. The request has been recorded by then in either case.
    if (registered_.erase(asked.service_uuid()) == 0) {
      return Response::Error(pbrpc::ENTITY_NOT_FOUND, "no such service " + asked.service_uuid());
    }
    return Response::Of(dir::DeleteServiceResponse());
  });
}

DirectoryServiceRegistryService::~DirectoryServiceRegistryService() {
  for (const uint32_t proc_id : {kSetupServiceProcId, kRegisterServiceProcId, kDeleteServiceProcId}) {
    server_->Unregister(kInterfaceId, proc_id);
  }
}

// Replaces the whole answer, default cluster UUID and revision included; nothing is merged, so the
// caller has to supply every field a client needs.
void DirectoryServiceRegistryService::SetSetupResponse(dir::SetupServiceResponse response) {
  MutexLock lock(&mutex_);
  setup_response_ = std::move(response);
}

void DirectoryServiceRegistryService::SetError(uint32_t proc_id, std::optional<ErrorReply> error) {
  MutexLock lock(&mutex_);
  if (error) {
    errors_[proc_id] = std::move(*error);
  } else {
    errors_.erase(proc_id);
  }
}

std::vector<dir::SetupServiceRequest> DirectoryServiceRegistryService::setup_requests() const {
  MutexLock lock(&mutex_);
  return setup_requests_;
}

std::vector<dir::RegisterServiceRequest> DirectoryServiceRegistryService::register_requests() const {
  MutexLock lock(&mutex_);
  return register_requests_;
}

std::vector<dir::DeleteServiceRequest> DirectoryServiceRegistryService::delete_requests() const {
  MutexLock lock(&mutex_);
  return delete_requests_;
}

std::map<std::string, dir::RegisterServiceRequest> DirectoryServiceRegistryService::registered()
    const {
  MutexLock lock(&mutex_);
  return registered_;
}

// The order of the checks matters: the caller is recorded first, an injected error wins over
// authentication, and the signature is checked before the user lookup, so naming a known key id
// without a valid signature does not yield its identity.
UserManagementService::UserManagementService(RpcServer* server) : server_(server) {
  server->Register(kInterfaceId, kWhoAmIProcId, [this](const Request& request) {
    dir::WhoAmIRequest asked;
    if (!ParseRequestMessage(request, &asked)) return UnparsableRequest();
    MutexLock lock(&mutex_);
    callers_.push_back(request.info.access_key_id);
    if (error_) return ErrorReplyResponse(*error_);
    if (request.info.signature_check != SignatureCheck::kValid) {
      return Response::Error(pbrpc::AUTH_FAILED, "whoAmI needs a request signed with an access key");
    }
    auto it = users_.find(request.info.access_key_id);
    // Reached when the signature is valid but the key was registered with the server directly and
    // not through AddUser.
    if (it == users_.end()) {
      return Response::Error(pbrpc::AUTH_FAILED, "no user for access key " + request.info.access_key_id);
    }
    return Response::Of(it->second);
  });
}

UserManagementService::~UserManagementService() { server_->Unregister(kInterfaceId, kWhoAmIProcId); }

// Both steps are needed: the server must know the key for the signature to check as valid, and
// users_ supplies the identity. The server is called before mutex_ is taken. Adding the same key
// id again replaces its identity.
void UserManagementService::AddUser(const std::string& key_id, const std::string& key,
                                    dir::WhoAmIResponse identity) {
  server_->RegisterAccessKey(key_id, key);
  MutexLock lock(&mutex_);
  users_[key_id] = std::move(identity);
}

std::vector<std::string> UserManagementService::callers() const {
  MutexLock lock(&mutex_);
  return callers_;
}

void UserManagementService::SetError(std::optional<ErrorReply> error) {
  MutexLock lock(&mutex_);
  error_ = std::move(error);
}

}  // namespace velmora::testcluster
