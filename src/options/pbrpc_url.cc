#include "options/pbrpc_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/exceptions.h"
#include "base/text.h"
#include "util/logging.h"

namespace velmora {

const std::string kPbrpcScheme = "pbrpc";
const std::string kPbrpcsScheme = "pbrpcs";
const std::string kPbrpcgScheme = "pbrpcg";
const std::string kPbrpcuScheme = "pbrpcu";

namespace {

const char kSchemeSeparator[] = "://";
// The longest address part an IPv6 literal may have before its zone.
constexpr size_t kMaxIpv6AddressLength = 63;
constexpr int kMaxPort = 65535;

bool IsKnownScheme(const std::string& scheme) {
  return scheme == kPbrpcScheme || scheme == kPbrpcsScheme || scheme == kPbrpcgScheme ||
         scheme == kPbrpcuScheme;
}

// The whole of `text` (blanks around it allowed) must be a port number; a
// port read from its leading digits alone ("80abc") or cut to 16 bits
// ("70000") would send the client to a service nobody named.
uint16_t ParsePort(const std::string& text, const std::string& hostport) {
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  const std::string digits = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    throw InvalidURLException("Invalid port: " + hostport);
  }
  const int port = std::stoi(digits);
  if (port < 1 || port > kMaxPort) {
    throw InvalidURLException("Invalid port: " + hostport);
  }
  return static_cast<uint16_t>(port);
}

// An IPv6 address as inet_pton reads it, optionally followed by "%" and a
// zone, which is taken whatever it is.
bool IsIpv6Literal(const std::string& host) {
  const std::string address = host.substr(0, host.find('%'));
  if (address.size() > kMaxIpv6AddressLength) {
    return false;
  }
  struct in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

void PbrpcUrl::ParseAddresses(const std::string& list, const std::string& default_scheme,
                              uint16_t default_port) {
  scheme_ = default_scheme;
  // Empty items are kept (they add no address): only the first item may
  // choose the scheme, even when it is empty.
  const std::vector<std::string> addresses =
      SplitString(TrimWhitespace(list), ",", /*skip_empty=*/false);
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string& item = addresses[i];
    std::string hostport = item;
    const size_t separator = item.find(kSchemeSeparator);
    if (separator != std::string::npos) {
      const std::string item_scheme = item.substr(0, separator);
      hostport = item.substr(separator + sizeof(kSchemeSeparator) - 1);
      if (!IsKnownScheme(item_scheme)) {
        throw InvalidURLException(item_scheme + " is not a valid scheme");
      }
      if (i == 0) {
        scheme_ = item_scheme;
      } else if (item_scheme != scheme_) {
        throw InvalidURLException(
            "The current client does not support to connect to replicas with different "
            "protocols. Different protocols seen are: " +
            scheme_ + " and: " + item_scheme);
      }
    }

    // The addresses take no user information ("user:password@host"): the
    // refusal names only what follows the '@', because the texts of these
    // errors reach the log, the journal and the invoking terminal.  (An
    // '@' inside a bracketed IPv6 literal's zone is left to the literal.)
    if (const size_t at = hostport.rfind('@'); at != std::string::npos && !hostport.starts_with("[")) {
      throw InvalidURLException("Invalid address: user information is not supported (...@" +
                                hostport.substr(at + 1) + ")");
    }

    std::string host;
    uint16_t port = default_port;
    const size_t last_colon = hostport.rfind(':');
    if (last_colon != std::string::npos && hostport.find(':') != last_colon) {
      // More than one ':': an IPv6 literal, with a port only in brackets.
      if (hostport[0] == '[' && last_colon > 1 && hostport[last_colon - 1] == ']') {
        port = ParsePort(hostport.substr(last_colon + 1), hostport);
        host = hostport.substr(1, last_colon - 2);
      } else {
        host = hostport;
      }
      if (!IsIpv6Literal(host)) {
        throw InvalidURLException("Invalid address: " + host);
      }
    } else if (last_colon != std::string::npos) {
      port = ParsePort(hostport.substr(last_colon + 1), hostport);
      host = hostport.substr(0, last_colon);
    } else {
      host = hostport;
    }
    // Brackets belong to IPv6 literals only, and those were taken above: a
    // host that still starts with one ("[", "[name]") cannot be written as
    // "host:port" in a form that splits back into the same host.
    if (!host.empty() && host[0] == '[') {
      throw InvalidURLException("Invalid address: " + host);
    }
    if (!host.empty()) {
      servers_.push_back(host);
      ports_.push_back(port);
    }
  }
}

void PbrpcUrl::ParseUrl(const std::string& url, const std::string& default_scheme,
                        uint16_t default_port) {
  // The last separator: every item of the list may carry a scheme.
  const size_t scheme_end = url.rfind(kSchemeSeparator);
  const size_t slash = scheme_end != std::string::npos
                           ? url.find('/', scheme_end + sizeof(kSchemeSeparator) - 1)
                           : url.find('/');
  if (scheme_end == std::string::npos && slash == std::string::npos) {
    volume_ = url;
    return;
  }
  std::string registry_part = url;
  if (slash != std::string::npos) {
    volume_ = url.substr(slash + 1);
    registry_part = url.substr(0, slash);
  }
  ParseAddresses(registry_part, default_scheme, default_port);
  const size_t path_start = volume_.find('/');
  if (path_start != std::string::npos) {
    path_ = volume_.substr(path_start);
    volume_.resize(path_start);
  }
}

std::vector<std::string> PbrpcUrl::GetAddresses() const {
  CHECK(servers_.size() == ports_.size());
  std::vector<std::string> addresses;
  for (size_t i = 0; i < servers_.size(); ++i) {
    addresses.push_back(servers_[i] + ":" + std::to_string(ports_[i]));
  }
  return addresses;
}

}  // namespace velmora
