#include "rpc/target_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <random>
#include <utility>

#include "foundation/RESOLVERSERVICE.stub.h"
#include "base/global_constant.h"
#include "base/text.h"
#include "foundation/RESOLVER.pb.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_note_filter.h"
#include "net/host_port.h"
#include "net/name_resolver.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_mode.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

GlobalConstant<int32_t> rpc_target_cache_ttl_s("rpc-target-cache-ttl-s", 21600,
                                               "TTL (s) of resolved RPC target cache entries");
GlobalConstant<int32_t> rpc_negative_target_cache_ttl_s(
    "rpc-negative-target-cache-ttl-s", 20, "TTL (s) of unresolvable RPC target cache entries");

CounterMetric resolver_cache_hit("/resolver/cache_hit", "Number of resolver-cache hits");
CounterMetric resolver_cache_miss("/resolver/cache_miss", "Number of resolver-cache misses");
LatencyHistogramMetric resolver_registry_latency(
    "/resolver/resolve_latency/registry",
    "Latency histogram of attempts to resolve names with the registry",
    {new MetricUpperLimit(kLogLevel_INFO, 500'000'000),
     new MetricUpperLimit(kLogLevel_WARNING, 5'000'000'000),
     new MetricUpperLimit(kLogLevel_ERROR, 20'000'000'000)});

constexpr uint16_t kDefaultRegistryPort = 7861;
constexpr char kSrvServicePrefix[] = "_velmora._tcp.";
constexpr char kRegistryTarget[] = "registry:";
constexpr char kRegistryClientTarget[] = "registry-client:";

// The timer service takes delays below one day only; a time-to-live that
// the registry or the command line set very high (or below 1 s) must not
// end the process.
constexpr int64_t kLongestRefreshDelayMs = 86'400'000 - 60'000;
int64_t ClampRefreshDelayMs(int64_t delay_ms) {
  return std::clamp<int64_t>(delay_ms, 1000, kLongestRefreshDelayMs);
}

// The time-to-live of cache entries of the kind, in seconds.
int64_t RefreshTimeToLiveS(bool negative) {
  return negative ? rpc_negative_target_cache_ttl_s.Get() : rpc_target_cache_ttl_s.Get();
}

std::string SchemeOf(const std::string& target) { return target.substr(0, target.find(':')); }

// An IPv4 or IPv6 address (in brackets or not) rather than a name.
bool IsAddressLiteral(const std::string& host) {
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  const std::string address = bracketed ? host.substr(1, host.size() - 2) : host;
  in6_addr bytes;
  return inet_pton(AF_INET, address.c_str(), &bytes) == 1 || inet_pton(AF_INET6, address.c_str(), &bytes) == 1;
}

// "direct:host:port": the scheme, and at least two ':' in all.
bool IsDirectTarget(const std::string& target) {
  return SchemeOf(target) == "direct" && target.find(':') != target.rfind(':');
}

void RecordRegistryLatency(int64_t send_time_ns) {
  resolver_registry_latency.AddSample(GetClock()->GetSteadyTimeNs() - send_time_ns, 1);
}

// The usable endpoints of an answer for `target`.  One the registry named
// badly is left out with an error: the others still serve the target.
std::vector<ServiceEndpoint> ConvertNetworkEndpoints(
    const std::string& target,
    const google::protobuf::RepeatedPtrField<resolver::NetworkEndpoint>& messages) {
  std::vector<ServiceEndpoint> endpoints;
  endpoints.reserve(messages.size());
  for (const resolver::NetworkEndpoint& message : messages) {
    auto endpoint = ServiceEndpoint::FromNetworkEndpoint(message);
    if (!endpoint) {
      LOG(ERROR) << "The registry's answer for " << target
                 << " holds an unusable endpoint, left out: " << endpoint.error();
      continue;
    }
    endpoints.push_back(std::move(*endpoint));
  }
  return endpoints;
}

}  // namespace

struct TargetResolver::SingleCall {
  std::string target;
  ResolveCallback callback;
  int64_t send_time_ns = 0;
  resolver::ResolveTargetRequest request;
  resolver::ResolveTargetResponse response;
  RpcControl control;
};

struct TargetResolver::BatchCall {
  int64_t send_time_ns = 0;
  resolver::ResolveTargetBatchRequest request;
  resolver::ResolveTargetBatchResponse response;
  RpcControl control;
};

TargetResolver::~TargetResolver() {
  CHECK(positive_cache_refresh_timer_ == nullptr) << "TargetResolver destroyed without calling shutdown";
  CHECK(negative_cache_refresh_timer_ == nullptr);
  pending_requests_.WaitForNoReferences();
  MutexLock lock(&client_mutex_);
  resolver_client_.reset();
  rpc_channel_ = nullptr;
}

void TargetResolver::ResolveTarget(const std::string& target, ResolveCallback callback) {
  CHECK(!target.empty());
  CHECK(callback != nullptr) << "cb";
  if (IsDirectTarget(target)) {
    const std::string address = target.substr(target.find(':') + 1);
    auto endpoint = ServiceEndpoint::FromString(address);
    if (!endpoint) {
      // Callers format direct targets themselves; a malformed one is their
      // slip, answered like an unknown address rather than ending the process.
      LOG(ERROR) << "Can only resolve host:port, but not " << address << ": " << endpoint.error();
      callback(target, ResolveTargetResult::RESOLVED, {});
      return;
    }
    callback(target, ResolveTargetResult::RESOLVED, {std::move(*endpoint)});
    return;
  }
  std::vector<ServiceEndpoint> endpoints;
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  if (target_cache_.Lookup(target, &endpoints, &result)) {
    resolver_cache_hit.Increment();
    // The registry's own entry may carry the resolver service's answer of a
    // refresh round; a NO_ENTITY there falls back to the configured
    // addresses rather than cutting the client off from the registry.
    if (target != kRegistryTarget || result == ResolveTargetResult::RESOLVED) {
      callback(target, result, endpoints);
      return;
    }
  }
  const std::string name = target == kRegistryClientTarget ? kRegistryTarget : target;
  if (name != kRegistryTarget) {
    resolver_cache_miss.Increment();
    ResolveWithRegistry(target, std::move(callback));
    return;
  }
  endpoints = ResolveRegistry();
  if (endpoints.empty()) {
    LOG(WARNING) << "Unresolvable Registry handle";
  } else {
    LOG(INFO) << "Resolved Registry handle as: " << JoinEndpoints(endpoints, ",");
  }
  callback(target, ResolveTargetResult::RESOLVED, endpoints);
}

std::vector<ServiceEndpoint> TargetResolver::ResolveRegistry() {
  if (registry_addresses_.size() > 1) {
    return MaybeReorderEndpointsByPreference(ParseHostPortList(registry_addresses_));
  }
  std::string host = registry_addresses_.front();
  uint16_t port = kDefaultRegistryPort;
  if (auto host_port = ParseHostPort(registry_addresses_.front())) {
    host = std::move(host_port->first);
    port = host_port->second;
  }
  std::vector<ServiceEndpoint> srv_endpoints =
      MaybeReorderEndpointsByPreference(ParseHostPortList(LookupSrvRecords(host, false)));
  {
    MutexLock lock(&mutex_);
    if (!srv_endpoints.empty()) {
      last_srv_endpoints_ = srv_endpoints;
      target_cache_.Update(kRegistryTarget, resolver::RESOLVED, srv_endpoints);
      return srv_endpoints;
    }
    // Once SRV records were found, plain DNS is no longer consulted.
    if (!last_srv_endpoints_.empty()) {
      return last_srv_endpoints_;
    }
  }
  const std::set<std::string> addresses =
      host.empty() ? std::set<std::string>() : ResolveHostAddresses(host);
  MutexLock lock(&mutex_);
  if (addresses.empty()) {
    return last_dns_endpoints_;
  }
  std::vector<ServiceEndpoint> dns_endpoints;
  for (const std::string& address : addresses) {
    dns_endpoints.emplace_back(address, port);
  }
  dns_endpoints = MaybeReorderEndpointsByPreference(dns_endpoints);
  last_dns_endpoints_ = dns_endpoints;
  target_cache_.Update(kRegistryTarget, resolver::RESOLVED, dns_endpoints);
  return dns_endpoints;
}

std::vector<ServiceEndpoint> TargetResolver::ParseHostPortList(
    const std::vector<std::string>& texts) {
  std::vector<ServiceEndpoint> endpoints;
  for (const std::string& text : texts) {
    auto service_endpoint = ServiceEndpoint::FromString(text);
    // The texts come from the option parser or from DNS SRV answers; DNS is
    // outside input, so a text that is no host:port is skipped, not fatal.
    if (!service_endpoint || service_endpoint->ip().empty()) {
      LOG(ERROR) << "Could not resolve registry address " << text << ", ignoring";
      continue;
    }
    const std::set<std::string> addresses =
        GetNameResolver()->ResolveHostname(service_endpoint->ip());
    if (addresses.empty()) {
      LOG(ERROR) << "Could not resolve registry address " << service_endpoint->ip()
                 << ", ignoring";
      continue;
    }
    service_endpoint->set_ip(*addresses.begin());
    endpoints.push_back(std::move(*service_endpoint));
  }
  return endpoints;
}

std::vector<std::string> TargetResolver::LookupSrvRecords(const std::string& name, bool log) {
  // An address has no SRV records.  Asking for them anyway sends queries that
  // can only fail, and where the name server does not answer, each waits for
  // the resolver's time-out (5 s) before the registry is reached.
  if (IsAddressLiteral(name)) return {};
  std::vector<std::string> candidates = {kSrvServicePrefix + name};
  if (name.find('.') != std::string::npos) {
    candidates.push_back(name);
  }
  const std::string domain = GetNameResolver()->GetLocalDomainName();
  if (!domain.empty()) {
    candidates.push_back(kSrvServicePrefix + name + "." + domain);
    candidates.push_back(kSrvServicePrefix + domain);
  }
  for (const std::string& candidate : candidates) {
    std::vector<std::string> answer = GetNameResolver()->ResolveSrvRecord(candidate);
    if (!answer.empty()) {
      if (log) {
        LOG(INFO) << "Found SRV record for " << candidate << " with " << JoinStrings(answer, ",");
      }
      return answer;
    }
  }
  return {};
}

std::set<std::string> TargetResolver::ResolveHostAddresses(const std::string& host) {
  return GetNameResolver()->ResolveHostname(host);
}

std::vector<std::string> TargetResolver::GetRegistryAddresses() {
  std::vector<ServiceEndpoint> endpoints;
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  const bool cached = target_cache_.Lookup(kRegistryTarget, &endpoints, &result);
  if (cached) {
    resolver_cache_hit.Increment();
  }
  if (cached && result != ResolveTargetResult::RESOLVED) {
    // The refresh rounds ask the resolver service about "registry:" too; its
    // answer is a peer's and must not end the process.  The configured
    // addresses still say where the registry is.
    LOG(WARNING) << "Resolver: the registry's own entry is not resolved, using the configured "
                    "registry addresses";
    endpoints = ResolveRegistry();
  } else if (!cached) {
    endpoints = ResolveRegistry();
  }
  std::vector<std::string> addresses;
  addresses.reserve(endpoints.size());
  for (const ServiceEndpoint& endpoint : endpoints) {
    addresses.push_back(endpoint.ToString());
  }
  return addresses;
}

void TargetResolver::InvalidateTarget(const std::string& target) {
  target_cache_.Invalidate(target);
}

void TargetResolver::ResolveWithRegistry(const std::string& target, ResolveCallback callback) {
  ClientUse use(this);
  if (use.client() == nullptr) {
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  auto call = std::make_unique<SingleCall>();
  call->target = target;
  call->callback = std::move(callback);
  call->request.set_target(target);
  call->request.set_resolve_for_client(resolve_for_client_);
  call->control.set_retry_mode(kNever);
  SingleCall* raw = call.release();
  // The completion owns the call and gives the reference back.
  raw->control.SetCallback([this, raw] { HandleResponse(std::unique_ptr<SingleCall>(raw)); },
                           "TargetResolver::HandleResponse");
  resolver::TargetResolver* client = use.client();
  use.Release();
  raw->send_time_ns = GetClock()->GetSteadyTimeNs();
  SendCancellable(&raw->control,
                  [&] { client->resolveTarget(&raw->control, &raw->request, &raw->response); });
}

void TargetResolver::SendCancellable(RpcControl* control, FunctionRef<void()> send) {
  {
    MutexLock lock(&client_mutex_);
    calls_in_flight_.insert(control);
  }
  send();
  MutexLock lock(&client_mutex_);
  // Still in flight (its completion forgets it under this lock before the
  // control goes) and Shutdown begun: its cancel may have come while the
  // call was being handed over, before the call could hear of it.  A
  // cancel completes nothing on this thread.
  if (resolver_client_ == nullptr && calls_in_flight_.contains(control)) control->Cancel();
}

bool TargetResolver::ForgetCall(RpcControl* control) {
  MutexLock lock(&client_mutex_);
  calls_in_flight_.erase(control);
  return resolver_client_ == nullptr;
}

bool TargetResolver::CancelledAtShutdown(bool shutting_down, const RpcControl& control) {
  return shutting_down && control.has_error() && control.error().error_type() == pbrpc::CANCELLED;
}

void TargetResolver::HandleResponse(std::unique_ptr<SingleCall> call) {
  const bool shutting_down = ForgetCall(&call->control);
  RecordRegistryLatency(call->send_time_ns);
  std::vector<ServiceEndpoint> endpoints;
  int32_t result = resolver::RESOLVED;
  if (!call->control.ParseResponse(&call->response)) {
    if (CancelledAtShutdown(shutting_down, call->control)) {
      LOG(INFO) << "Resolver: RPC for resolving target " << call->target
                << " cancelled at shutdown";
    } else {
      LOG(WARNING) << "Resolver: RPC for resolving target " << call->target
                   << " failed: " << rpc::MessageTextOneLine(call->control.error());
    }
  } else {
    result = call->response.result();
    endpoints = MaybeReorderEndpointsByPreference(
        ConvertNetworkEndpoints(call->target, call->response.address()));
    const bool changed = target_cache_.Update(call->target, result, endpoints);
    if (endpoints.empty() && changed) {
      if (result == resolver::RESOLVED) {
        LOG(INFO) << "Resolver: target " << call->target
                  << " has currently no registered network endpoints";
      } else if (result == resolver::NO_ENTITY) {
        LOG(INFO) << "Resolver: target " << call->target << " does no longer exist";
      } else {
        LOG(INFO) << "Resolver: target " << call->target
                  << " has currently no registered network endpoints (" << result << ")";
      }
    }
  }
  const std::string target = std::move(call->target);
  ResolveCallback callback = std::move(call->callback);
  call.reset();
  pending_requests_.Decrease();
  // Nothing of the resolver is touched from here on: Shutdown may be done.
  callback(target, ConvertResolveTargetResult(result), endpoints);
}

void TargetResolver::RefreshCache(bool negative) {
  const std::vector<std::string> targets = target_cache_.GetTargetsToRefresh(negative);
  if (targets.empty()) {
    return;
  }
  ClientUse use(this);
  if (use.client() == nullptr) {
    return;
  }
  auto call = std::make_unique<BatchCall>();
  for (const std::string& target : targets) {
    call->request.add_target(target);
  }
  call->request.set_resolve_for_client(resolve_for_client_);
  call->control.set_retry_mode(kNever);
  BatchCall* raw = call.release();
  raw->control.SetCallback(
      [this, raw, negative] { RefreshFinished(std::unique_ptr<BatchCall>(raw), negative); },
      "TargetResolver::RefreshFinished");
  resolver::TargetResolver* client = use.client();
  use.Release();
  raw->send_time_ns = GetClock()->GetSteadyTimeNs();
  SendCancellable(&raw->control, [&] {
    client->resolveTargetBatch(&raw->control, &raw->request, &raw->response);
  });
}

void TargetResolver::RefreshFinished(std::unique_ptr<BatchCall> call, bool negative) {
  const bool shutting_down = ForgetCall(&call->control);
  HandleBatchResponse(call.get(), shutting_down);
  target_cache_.MarkRefreshed(negative);
  call.reset();
  pending_requests_.Decrease();
}

void TargetResolver::HandleBatchResponse(BatchCall* call, bool shutting_down) {
  RecordRegistryLatency(call->send_time_ns);
  if (!call->control.ParseResponse(&call->response)) {
    if (CancelledAtShutdown(shutting_down, call->control)) {
      LOG(INFO) << "Resolver: batch resolve cancelled at shutdown";
    } else {
      LOG(ERROR) << "Resolver: Batch resolve failed with "
                 << rpc::MessageTextOneLine(call->control.error());
    }
    return;
  }
  AbsorbBatchAnswer(call->request, call->response);
}

void TargetResolver::AbsorbBatchAnswer(const resolver::ResolveTargetBatchRequest& request,
                                       const resolver::ResolveTargetBatchResponse& response) {
  std::set<std::string> answered;
  for (const auto& resolved : response.resolved_target()) {
    target_cache_.Update(resolved.target(), resolved.result(),
                         MaybeReorderEndpointsByPreference(
                             ConvertNetworkEndpoints(resolved.target(), resolved.endpoints())));
    answered.insert(resolved.target());
  }
  // A target the answer leaves out is known to have no endpoints now.
  for (const std::string& target : request.target()) {
    if (!answered.contains(target)) {
      target_cache_.Update(target, resolver::RESOLVED, {});
    }
  }
}

void TargetResolver::PrefetchTargets(const std::vector<std::string>& targets) {
  ClientUse use(this);
  if (use.client() == nullptr) {
    return;
  }
  std::vector<std::string> not_cached;
  target_cache_.GetUncachedTargets(targets, &not_cached);
  std::erase_if(not_cached, [](const std::string& target) {
    return SchemeOf(target) == "direct" || target == kRegistryTarget;
  });
  if (not_cached.empty()) {
    return;
  }
  BatchCall call;
  for (const std::string& target : not_cached) {
    call.request.add_target(target);
  }
  call.request.set_resolve_for_client(resolve_for_client_);
  call.send_time_ns = GetClock()->GetSteadyTimeNs();
  struct ForgetOnExit {
    TargetResolver* resolver;
    RpcControl* control;
    ~ForgetOnExit() { resolver->ForgetCall(control); }
  } forget{this, &call.control};
  resolver::TargetResolver* client = use.client();
  SendCancellable(&call.control, [&] {
    client->resolveTargetBatch(&call.control, &call.request, &call.response);
  });
  // Throws the call's error; `use` gives the reference back either way.
  call.control.Wait();
  RecordRegistryLatency(call.send_time_ns);
  AbsorbBatchAnswer(call.request, call.response);
}

void TargetResolver::SetRpcChannel(std::unique_ptr<RpcChannel> channel) {
  MutexLock lock(&client_mutex_);
  CHECK(resolver_client_.get() == nullptr);
  CHECK(rpc_channel_ == nullptr);
  rpc_channel_ = channel.get();
  resolver_client_ = std::make_unique<resolver::TargetResolver>(std::move(channel));
}

std::shared_ptr<RegisteredTimer> TargetResolver::MakeRefreshTimer(bool negative) {
  return std::make_shared<RegisteredTimer>(
      negative ? "TargetResolver::RefreshNegativeCache" : "TargetResolver::RefreshPositiveCache",
      [this, negative] {
        RefreshCache(negative);
        // Shutdown cancels the timer before it lets go of it, and the cancel
        // waits for this callback: the member is still set here.
        (negative ? negative_cache_refresh_timer_ : positive_cache_refresh_timer_)
            ->RescheduleWithJitter(ClampRefreshDelayMs(RefreshTimeToLiveS(negative) * 500));
      },
      /*non_blocking=*/true);
}

int64_t TargetResolver::next_refresh_due_ms(bool negative) const {
  return (negative ? negative_cache_refresh_timer_ : positive_cache_refresh_timer_)->GetNextExecutionMs();
}

void TargetResolver::Start(RpcChannelFactory* factory) {
  positive_cache_refresh_timer_ = MakeRefreshTimer(false);
  negative_cache_refresh_timer_ = MakeRefreshTimer(true);
  SetRpcChannel(factory->CreateChannel({kRegistryClientTarget}));

  // Spreads the first refreshes of many clients over a minute.
  std::mt19937 random(static_cast<uint32_t>(GetClock()->GetSystemCoarseTimeS()));
  const int64_t spread_s = std::uniform_int_distribution<int64_t>(0, 59)(random);
  for (bool negative : {false, true}) {
    GetDefaultTimer()->ScheduleWithJitter(
        negative ? negative_cache_refresh_timer_ : positive_cache_refresh_timer_,
        ClampRefreshDelayMs((spread_s + RefreshTimeToLiveS(negative) / 2) * 1000));
  }

  target_cache_.SetRegistryTargets(JoinStrings(registry_addresses_, ","));
  if (!ParseHostPort(registry_addresses_.front())) {
    // Logs the SRV record found, once at start.
    LookupSrvRecords(registry_addresses_.front(), true);
  }
}

void TargetResolver::Shutdown() {
  CHECK(positive_cache_refresh_timer_ != nullptr);
  CHECK(negative_cache_refresh_timer_ != nullptr);
  // Cancel waits for a refresh that is running; none starts afterwards.
  positive_cache_refresh_timer_->Cancel();
  negative_cache_refresh_timer_->Cancel();
  positive_cache_refresh_timer_.reset();
  negative_cache_refresh_timer_.reset();

  std::unique_ptr<resolver::TargetResolver> client;
  {
    // From here on no new use starts; those begun are waited for below.
    MutexLock lock(&client_mutex_);
    CHECK(rpc_channel_ != nullptr);
    CHECK(resolver_client_ != nullptr);
    client = std::move(resolver_client_);
    rpc_channel_ = nullptr;
    // A registry gone silent would otherwise hold the shutdown until each
    // call timed out.  Their completions forget them under this lock before
    // their controls go; one still being handed over is cancelled by its
    // sender.
    for (RpcControl* control : calls_in_flight_) control->Cancel();
  }
  pending_requests_.WaitForNoReferences();
  client.reset();
}

}  // namespace velmora
