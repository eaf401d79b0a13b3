#pragma once

// Reading a DNS answer to an SRV query (RFC 2782 records in an RFC 1035
// message), kept apart from the query itself so that it can be checked on
// answers written by hand.

#include <cstddef>
#include <string>
#include <vector>

namespace velmora {

// The "target:port" of every SRV record of the answer's answer section, in
// the order of the answer; priority and weight are not used.  Records of
// other types, and records whose target is the root (the service is not
// offered), are logged and skipped.  The answer is read only within its
// `length`: a name or record that does not fit ends the walk (logged), and
// what was read before it is returned.
std::vector<std::string> ParseSrvAnswer(const unsigned char* answer, size_t length);

}  // namespace velmora
