#pragma once

// The local host name and name resolution, over the C library's reentrant
// resolver calls.  Lookup failures never throw: they are logged and give an
// empty result.
//
// Thread safety: every function may run on any thread.  The host-name
// override is a plain string, set once at start before other threads read it.

#include <set>
#include <string>
#include <vector>

namespace velmora {

// Makes GetLocalHostname answer `name` from now on (logged at Info).  Logging
// must be initialised (fatal otherwise).  Called at most once, at start.
void SetLocalHostnameOverride(const std::string& name);

// The override alone: "" when none is set.
std::string GetLocalHostnameOverride();
// The override when one is set; otherwise the canonical name of this host
// (gethostname, then getaddrinfo with AI_CANONNAME).  "" when the lookup
// fails (logged at Error "Could not get local hostname: <reason>").
std::string GetLocalHostname();

// The addresses of `hostname` as numeric texts, ordered byte-wise, without
// duplicates.  A dotted IPv4 address is returned as it is, without a lookup.
// Empty when resolution fails (logged at Error "Could not resolve <name>:
// <reason>").  `hostname` must not be empty (fatal).
std::set<std::string> ResolveHostname(const std::string& hostname);

// What follows the first "." of GetLocalHostname; "" when it has none.
std::string GetLocalDomainName();

// The "target:port" texts of the DNS SRV records of `name` (the caller
// builds the full name, "_velmora._tcp." included), in the order of the
// answer; empty when the lookup fails (nothing logged) or the answer holds
// no SRV record.  Timed like ResolveHostname.
std::vector<std::string> ResolveSrvRecord(const std::string& name);

}  // namespace velmora
