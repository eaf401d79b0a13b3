// Registry address lists and volume URLs: every address that parses has a
// host and a port from 1 to 65535, a URL's path is empty or starts with '/',
// the addresses written back as a list (IPv6 hosts in brackets) parse again
// to the same scheme, hosts and ports, and each "host:port" handed on splits
// back into its host and port where the transport reads it.

#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/text.h"
#include "fuzz/fuzz_target.h"
#include "net/host_port.h"
#include "options/pbrpc_url.h"

namespace {

std::string RegistryListFor(const velmora::PbrpcUrl& url) {
  std::vector<std::string> items;
  const std::vector<std::string> servers = url.GetServers();
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string host =
        servers[i].find(':') != std::string::npos ? "[" + servers[i] + "]" : servers[i];
    items.push_back(url.scheme() + "://" + host + ":" + std::to_string(url.ports()[i]));
  }
  return velmora::JoinStrings(items, ",");
}

void CheckParsedAddresses(const velmora::PbrpcUrl& url, const std::string& input) {
  const std::vector<std::string> servers = url.GetServers();
  VELMORA_FUZZ_CHECK(registry_url, servers.size() == url.ports().size(), input);
  VELMORA_FUZZ_CHECK(registry_url, url.GetAddresses().size() == servers.size(), input);
  const std::vector<std::string> host_ports = url.GetAddresses();
  for (size_t i = 0; i < servers.size(); ++i) {
    VELMORA_FUZZ_CHECK(registry_url, !servers[i].empty() && url.ports()[i] != 0, input);
    const auto split = velmora::ParseHostPort(host_ports[i]);
    VELMORA_FUZZ_CHECK(registry_url, split.has_value(), host_ports[i]);
    VELMORA_FUZZ_CHECK(registry_url,
                       split->second == url.ports()[i] && split->first == servers[i],
                       host_ports[i]);
  }
  if (servers.empty()) {
    return;
  }
  const std::string list = RegistryListFor(url);
  velmora::PbrpcUrl again;
  try {
    again.ParseAddresses(list, velmora::kPbrpcScheme, velmora::kDefaultRegistryPort);
  } catch (const velmora::InvalidURLException& e) {
    velmora::fuzz::FuzzInvariantFailed("registry_url",
                                       "written back as " + list + " it fails: " + e.what());
  }
  VELMORA_FUZZ_CHECK(registry_url,
                     again.scheme() == url.scheme() && again.GetServers() == servers &&
                         again.ports() == url.ports(),
                     input + " written back as " + list);
}

}  // namespace

VELMORA_FUZZ_TARGET(registry_url) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    velmora::PbrpcUrl addresses;
    addresses.ParseAddresses(text, velmora::kPbrpcScheme, velmora::kDefaultRegistryPort);
    CheckParsedAddresses(addresses, text);
  } catch (const velmora::InvalidURLException&) {
  }
  if (const auto split = velmora::ParseHostPort(text)) {
    const std::string host_part = text.substr(0, text.rfind(':'));
    VELMORA_FUZZ_CHECK(registry_url,
                       host_part == split->first || host_part == "[" + split->first + "]", text);
  }
  try {
    velmora::PbrpcUrl url;
    url.ParseUrl(text, velmora::kPbrpcsScheme, 32638);
    VELMORA_FUZZ_CHECK(registry_url, url.path().empty() || url.path()[0] == '/', text);
    VELMORA_FUZZ_CHECK(registry_url, url.volume().find('/') == std::string::npos, text);
    CheckParsedAddresses(url, text);
  } catch (const velmora::InvalidURLException&) {
  }
  return 0;
}
