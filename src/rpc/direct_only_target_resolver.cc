/*
 * Turns a prefixed target text into endpoints in three steps: prefix check, host and port parse,
 * then one name lookup. Each path through ResolveTarget that returns has run the callback once,
 * with status RESOLVED, so a caller learns of a failure from the empty endpoint list and not from
 * the status.
 */
#include "rpc/direct_only_target_resolver.h"

#include "base/text.h"
#include "net/host_port.h"
#include "net/name_resolver.h"
#include "util/logging.h"

namespace velmora {

void DirectOnlyTargetResolver::ResolveTarget(const std::string& target, ResolveCallback callback) {
  CHECK(callback != nullptr) << "cb";
  const bool rdma = StartsWith(target, "rdma:");
  if (!rdma && !StartsWith(target, "direct:")) {
    LOG(ERROR) << "Can only resolve direct: and rdma: targets, but not " << target;
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  const std::string address = target.substr(target.find(':') + 1);
  auto host_port = ParseHostPort(address);
  // A parse that yields an empty host is turned into an error, so it takes the failure path below
  // instead of looking up an empty name.
  if (host_port && host_port->first.empty()) {
    host_port = std::unexpected("no host");
  }
  if (!host_port) {
    LOG(ERROR) << "Can only resolve host:port, but not " << address << ": " << host_port.error();
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  std::vector<ServiceEndpoint> endpoints;
  for (const std::string& ip : GetNameResolver()->ResolveHostname(host_port->first)) {
    endpoints.emplace_back(ip, host_port->second, '?', rdma);
  }
  callback(target, ResolveTargetResult::RESOLVED, endpoints);
}

std::vector<std::string> DirectOnlyTargetResolver::GetRegistryAddresses() {
  LOG(EMERGENCY) << "Can only resolve direct targets, but not registry:";
  return {};
}

std::vector<std::string> DirectOnlyTargetResolver::MaybeReorderTargets(
    const std::vector<std::string>& targets) {
  return targets;
}

}  // namespace velmora
