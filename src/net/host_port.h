#pragma once

// "host:port" texts of targets and addresses.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace velmora {

// Splits `text` at its last ':' into host and port.  A host in square
// brackets ("[::1]:7861") is an IPv6 address and comes back without them;
// without brackets an IPv6 address is split at its last colon too.  The port
// is read like std::stoul (leading blanks and a sign accepted) and must be
// at most 65535 and use every character.  The error text names the input.
std::expected<std::pair<std::string, uint16_t>, std::string> ParseHostPort(const std::string& text);

}  // namespace velmora
