/*
 * Hands out the process-wide name resolver: an atomic pointer holds the installed one, and null
 * there means the system's, which forwards to the free functions of hostname.h and net_address.h.
 * Nested scopes must end in reverse order, since each puts back the pointer it replaced.
 */
#include "net/name_resolver.h"

#include <atomic>

#include "net/hostname.h"
#include "net/net_address.h"

namespace velmora {
namespace {

class SystemNameResolver : public NameResolver {
 public:
  std::set<std::string> ResolveHostname(const std::string& hostname) override {
    // Without the qualification the name would find this member, which would call itself without
    // end.
    return ::velmora::ResolveHostname(hostname);
  }
  std::vector<std::string> ResolveSrvRecord(const std::string& name) override {
    return ::velmora::ResolveSrvRecord(name);
  }
  std::string GetLocalDomainName() override { return ::velmora::GetLocalDomainName(); }
  std::set<std::string> GetLocalIpAddresses() override {
    return ::velmora::GetLocalIpAddresses();
  }
};

NameResolver* SystemResolver() {
  // Not deleted at exit, so the pointer stays valid during static destruction.
  static NameResolver* const resolver = new SystemNameResolver();
  return resolver;
}

std::atomic<NameResolver*> installed_resolver{nullptr};

}  // namespace

NameResolver::~NameResolver() = default;

NameResolver* GetNameResolver() {
  NameResolver* resolver = installed_resolver.load(std::memory_order_acquire);
  return resolver != nullptr ? resolver : SystemResolver();
}

ScopedNameResolver::ScopedNameResolver(NameResolver* resolver)
    : previous_(installed_resolver.exchange(resolver, std::memory_order_acq_rel)) {}

ScopedNameResolver::~ScopedNameResolver() {
  installed_resolver.store(previous_, std::memory_order_release);
}

}  // namespace velmora
