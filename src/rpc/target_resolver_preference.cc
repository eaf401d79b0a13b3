// The preference order of endpoints and targets: this machine's addresses
// first, then the operator's preferred subnets, then the rest, and what the
// network client considers dead last.

#include <algorithm>
#include <exception>
#include <tuple>

#include "foundation/RESOLVERSERVICE.stub.h"
#include "metrics/counter_metrics.h"
#include "net/name_resolver.h"
#include "rpc/future.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/target_resolver.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Counted at most once per call, however many endpoints match, and also when the match leaves the
// order as it was.
CounterMetric resolver_reordering_endpoints(
    "/resolver/reordering/endpoints",
    "How often target endpoint IPs matched a IP subnet preference and may have caused an "
    "endpoint reordering");
CounterMetric resolver_reordering_targets(
    "/resolver/reordering/targets",
    "How often a IP of a target matched a IP subnet preference and may have caused a target "
    "reordering");

// The position in the returned list is the rank: local addresses come before the configured
// subnets, and those keep their option order. A text that does not parse is logged and skipped, so
// one bad subnet moves later ones up a rank and does not stop construction.
std::vector<IpNetwork> BuildPreferredNetworks(const std::vector<std::string>& subnets) {
  std::vector<IpNetwork> networks;
  for (const std::string& address : GetNameResolver()->GetLocalIpAddresses()) {
    try {
      networks.emplace_back(address, 0);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed parsing local address " << address << ": " << e.what();
    }
  }
  for (const std::string& subnet : subnets) {
    try {
      networks.emplace_back(subnet, 0);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed parsing subnet " << subnet << ": " << e.what();
    }
  }
  return networks;
}

}  // namespace

// The local addresses are read here once, so an address the machine gains later is not preferred
// by this resolver.
TargetResolver::TargetResolver(const std::vector<std::string>& registry_addresses,
                               bool resolve_for_client,
                               const std::vector<std::string>& preferred_subnets)
    : preferred_networks_(BuildPreferredNetworks(preferred_subnets)),
      resolve_for_client_(resolve_for_client),
      registry_addresses_(registry_addresses) {
  CHECK(!registry_addresses.empty()) << "Empty registry address configuration";
}

std::vector<ServiceEndpoint> TargetResolver::MaybeReorderEndpointsByPreference(
    const std::vector<ServiceEndpoint>& endpoints) {
  if (endpoints.size() <= 1) {
    return endpoints;
  }
  // Before Start (a registry resolution with several configured addresses)
  // there is no channel to ask: then no endpoint counts as dead.
  ClientUse use(this);
  // Each endpoint is parsed before it is asked about, so a single unparsable address, dead or not,
  // returns the whole list in its given order.
  std::vector<EndpointNetwork> candidates;
  // Points into the caller's vector, which stays unchanged for the whole call.
  std::vector<const ServiceEndpoint*> dead;
  try {
    for (const ServiceEndpoint& endpoint : endpoints) {
      EndpointNetwork network(endpoint);
      if (use.channel() != nullptr && use.channel()->IsEndpointDead(endpoint.ip(), endpoint.port())) {
        dead.push_back(&endpoint);
      } else {
        candidates.push_back(std::move(network));
      }
    }
  } catch (const std::exception&) {
    return endpoints;
  }
  std::vector<ServiceEndpoint> result;
  result.reserve(endpoints.size());
  std::vector<bool> placed(candidates.size(), false);
  bool matched = false;
  for (const IpNetwork& preferred : preferred_networks_) {
    if (result.size() == endpoints.size()) {
      break;
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
      // Networks may overlap, such as a local address inside a preferred subnet; the flag keeps an
      // endpoint from being added twice.
      if (!placed[i] && candidates[i].IsWithin(preferred)) {
        result.push_back(candidates[i].endpoint());
        placed[i] = true;
        matched = true;
      }
    }
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!placed[i]) {
      result.push_back(candidates[i].endpoint());
    }
  }
  // Dead endpoints stay in the list as a last resort, even those in a preferred network.
  for (const ServiceEndpoint* endpoint : dead) {
    result.push_back(*endpoint);
  }
  if (matched) {
    resolver_reordering_endpoints.Increment();
  }
  CHECK(endpoints.size() == result.size());
  return result;
}

std::vector<std::string> TargetResolver::MaybeReorderTargets(
    const std::vector<std::string>& targets) {
  if (targets.size() <= 1) {
    return targets;
  }
  // Before the resolver has its channel (or after Shutdown) nothing can be
  // asked of the registry or the network client: keep the given order.
  ClientUse use(this);
  if (use.channel() == nullptr) {
    return targets;
  }
  // Fetches the targets up front, so the loop below need not send one request for each. A failed
  // batch throws through to the caller.
  PrefetchTargets(targets);

  const int32_t n = static_cast<int32_t>(targets.size());
  const int32_t m = static_cast<int32_t>(preferred_networks_.size());
  // (key, target, position): highest key first, then the greater text; the
  // position keeps equal entries (duplicate targets) apart instead of
  // collapsing them.
  std::vector<std::tuple<int32_t, std::string, int32_t>> keyed;
  keyed.reserve(targets.size());
  bool matched = false;
  for (int32_t i = 0; i < n; ++i) {
    const std::string& target = targets[i];
    if (std::count(target.begin(), target.end(), ':') >= 2) {
      keyed.emplace_back(0, target, i);
      continue;
    }
    Future<std::vector<ServiceEndpoint>> future;
    // The callback may run on another thread; capturing the local future by reference works
    // because Wait blocks until it is set.
    ResolveTarget(target, [&future](const std::string&, ResolveTargetResult,
                                    const std::vector<ServiceEndpoint>& endpoints) {
      future.Set(endpoints);
    });
    const std::vector<ServiceEndpoint> endpoints = future.Wait();
    // Without a preferred network the key runs from n - 1 down to 0, which keeps the given order.
    int32_t key = (n - 1) - i;
    bool alive = false;
    for (const ServiceEndpoint& endpoint : endpoints) {
      try {
        const EndpointNetwork network(endpoint);
        if (use.channel()->IsEndpointDead(endpoint.ip(), endpoint.port())) {
          continue;
        }
        alive = true;
        for (int32_t j = 0; j < m; ++j) {
          if (network.IsWithin(preferred_networks_[j])) {
            // Even the last network gives at least n, above the unpreferred keys. With n = 3 and m
            // = 2, the first network gives 6 and the second 3, while unpreferred targets reach at
            // most 2.
            key = n * (m - j);
            matched = true;
            break;
          }
        }
      } catch (const std::exception&) {
        LOG(INFO) << "Failed to parse address " << endpoint;
        break;
      }
    }
    if (!alive) {
      // Moves the key below 0, into -1 to -n: with n = 4, position 0 goes from 3 to -1 and
      // position 1 from 2 to -2.
      key -= n;
    }
    keyed.emplace_back(key, target, i);
  }
  // Targets in the same preferred network share a key, so the greater text goes first there, not
  // the given order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) {
      return std::get<0>(a) > std::get<0>(b);
    }
    if (std::get<1>(a) != std::get<1>(b)) {
      return std::get<1>(a) > std::get<1>(b);
    }
    return std::get<2>(a) < std::get<2>(b);
  });
  if (matched) {
    resolver_reordering_targets.Increment();
  }
  std::vector<std::string> result;
  result.reserve(keyed.size());
  for (auto& entry : keyed) {
    result.push_back(std::move(std::get<1>(entry)));
  }
  CHECK(result.size() == targets.size());
  return result;
}

}  // namespace velmora
