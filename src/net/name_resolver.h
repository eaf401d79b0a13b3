#pragma once

// The seam between the client and the system's name service: the callers
// that turn registry names, SRV records and the local domain into addresses
// go through GetNameResolver(), so that tests can install a resolver of
// their own and check the order of SRV answers and the fallbacks without
// DNS.
//
// Thread safety: GetNameResolver may run on any thread.  A resolver is
// installed by a test before the code under test runs and stays until its
// ScopedNameResolver goes.

#include <set>
#include <string>
#include <vector>

namespace velmora {

class NameResolver {
 public:
  virtual ~NameResolver();
  // As ResolveHostname (src/net/hostname.h).
  virtual std::set<std::string> ResolveHostname(const std::string& hostname) = 0;
  // As ResolveSrvRecord (src/net/hostname.h).
  virtual std::vector<std::string> ResolveSrvRecord(const std::string& name) = 0;
  // As GetLocalDomainName (src/net/hostname.h).
  virtual std::string GetLocalDomainName() = 0;
  // As GetLocalIpAddresses (src/net/net_address.h).
  virtual std::set<std::string> GetLocalIpAddresses() = 0;
};

// The installed resolver; the system's one (the C library's resolver and
// interface calls) unless a test installed another.
NameResolver* GetNameResolver();

// Installs `resolver` (not owned) for its lifetime and puts the previous one
// back when it goes.
class ScopedNameResolver {
 public:
  explicit ScopedNameResolver(NameResolver* resolver);
  ~ScopedNameResolver();
  ScopedNameResolver(const ScopedNameResolver&) = delete;
  ScopedNameResolver& operator=(const ScopedNameResolver&) = delete;

 private:
  NameResolver* const previous_;
};

}  // namespace velmora
