#pragma once

// Registry addresses and volume URLs.
//
// A registry address list names the replicas of the registry: items
// separated by ',', each "host", "host:port", an IPv6 literal ("fe80::1",
// "[fe80::1%eth0]:7000"), optionally behind a scheme ("pbrpcs://host"); all
// items that carry a scheme must carry the same one.  A volume URL is such a
// list, "/", the volume name and optionally a path inside the volume:
// "reg1:7862,reg2/myvol/sub/dir".  A URL without "/" and without a scheme is
// a bare volume name.
//
// The scheme is checked and kept, but the addresses handed on carry host and
// port only.  Errors raise InvalidURLException.  A PbrpcUrl serves one parse;
// after an error it is partly filled and not to be used.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// The schemes an address may carry, in the order they are compared.
extern const std::string kPbrpcScheme;   // "pbrpc", the default
extern const std::string kPbrpcsScheme;  // "pbrpcs"
extern const std::string kPbrpcgScheme;  // "pbrpcg"
extern const std::string kPbrpcuScheme;  // "pbrpcu"

// The registry's port when an address names none.
inline constexpr uint16_t kDefaultRegistryPort = 7861;

class PbrpcUrl {
 public:
  PbrpcUrl() = default;

  // Parses an address list.  Only the ends of the whole list are trimmed;
  // empty items (and items whose host is empty) add nothing.  A port must be
  // a decimal number from 1 to 65535, blanks around it allowed.
  void ParseAddresses(const std::string& list, const std::string& default_scheme,
                      uint16_t default_port);
  // Parses a volume URL: the list before the first "/" after the last
  // "://", the volume after it up to the next "/", the path from there on.
  void ParseUrl(const std::string& url, const std::string& default_scheme, uint16_t default_port);

  // "host:port" for each address in list order (IPv6 hosts without brackets).
  std::vector<std::string> GetAddresses() const;
  std::vector<std::string> GetServers() const { return servers_; }

  const std::string& scheme() const { return scheme_; }
  const std::vector<uint16_t>& ports() const { return ports_; }
  const std::string& volume() const { return volume_; }
  // Empty, or starting with "/".
  const std::string& path() const { return path_; }

 private:
  std::string scheme_;
  std::vector<std::string> servers_;
  std::vector<uint16_t> ports_;
  std::string volume_;
  std::string path_;
};

}  // namespace velmora
