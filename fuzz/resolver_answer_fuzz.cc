// Resolver answers and preferred subnets: a batch answer from the registry
// converts into endpoints whose ports and encryption flags are well formed,
// goes into the target cache, and the "/resolver" page shows it with no
// markup of the answer's own; every address or subnet text that parses as
// a network prints as text that parses back to the same network, which lies
// within itself.

#include <string>

#include "foundation/RESOLVER.pb.h"
#include "fuzz/fuzz_target.h"
#include "rpc/ip_network.h"
#include "rpc/resolver_status_page.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_cache.h"

namespace {

void CheckNetworkText(const std::string& text) {
  try {
    const velmora::IpNetwork network(text, 0);
    const velmora::IpNetwork again(network.ToString(), 0);
    VELMORA_FUZZ_CHECK(resolver_answer,
                       again.address() == network.address() &&
                           again.prefix_length() == network.prefix_length(),
                       text + " printed as " + network.ToString());
    VELMORA_FUZZ_CHECK(resolver_answer, network.IsWithin(network), text);
  } catch (const std::invalid_argument&) {
    // Not a network: refused, as the resolver refuses a bad subnet option.
  }
}

// The page's own markup taken out: whatever '<' is left came from the answer.
std::string WithoutPageMarkup(std::string body) {
  for (const char* tag : {"<h2>", "</h2>", "<table class=\"mainTable\">",
                          "<tr style='font-weight: bold'>", "<tr class=\"mainTable\">", "<td>",
                          "</td>", "</tr>", "</table>", "</p>"}) {
    const std::string markup(tag);
    for (size_t at = body.find(markup); at != std::string::npos; at = body.find(markup, at)) {
      body.erase(at, markup.size());
    }
  }
  return body;
}

}  // namespace

VELMORA_FUZZ_TARGET(resolver_answer) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckNetworkText(bytes);

  velmora::resolver::ResolveTargetBatchResponse answer;
  if (!answer.ParseFromString(bytes)) {
    return 0;
  }
  velmora::TargetCache cache;
  for (const auto& resolved : answer.resolved_target()) {
    std::vector<velmora::ServiceEndpoint> endpoints;
    for (const auto& message : resolved.endpoints()) {
      const auto endpoint = velmora::ServiceEndpoint::FromNetworkEndpoint(message);
      const bool port_fits = message.port() >= 0 && message.port() <= 65535;
      VELMORA_FUZZ_CHECK(resolver_answer, endpoint.has_value() == port_fits,
                         "port " + std::to_string(message.port()));
      if (!endpoint) continue;
      VELMORA_FUZZ_CHECK(resolver_answer, endpoint->port() == message.port(),
                         "port " + std::to_string(message.port()));
      VELMORA_FUZZ_CHECK(resolver_answer,
                         endpoint->traffic_encryption() == 'E' ||
                             endpoint->traffic_encryption() == 'P',
                         "encryption of " + endpoint->ToString());
      VELMORA_FUZZ_CHECK(resolver_answer, endpoint->qos_settings().IsInRange(),
                         endpoint->qos_settings().ToString());
      CheckNetworkText(endpoint->ip());
      endpoints.push_back(*endpoint);
    }
    cache.Update(resolved.target(), resolved.result(), endpoints);
  }
  cache.SetRegistryTargets("registry.example:7861");
  const std::string body = velmora::ResolverStatuspage::Instance()->GetHtmlBody("");
  VELMORA_FUZZ_CHECK(resolver_answer, WithoutPageMarkup(body).find('<') == std::string::npos,
                     body);
  return 0;
}
