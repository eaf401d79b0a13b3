#include "tests/cluster/registry_services.h"

#include <chrono>

#include "pbrpc/RPC.pb.h"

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

}  // namespace velmora::testcluster
