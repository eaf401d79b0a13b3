/*
 * Holds the volume security configuration for the cache implementations and advances the policy
 * generation when the treatment of unknown ids flips.
 */
#include "volume/credentials_cache.h"

#include "pbrpc/RPC.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "volume/user_mapping.h"

namespace velmora {

CredentialsCache::CredentialsCache()
    : configuration_(std::make_unique<pbrpc::VolumeSecurityConfiguration>()) {}

CredentialsCache::~CredentialsCache() = default;

void CredentialsCache::SetVolumeSecurityConfiguration(
    const pbrpc::VolumeSecurityConfiguration& configuration) {
  WriterLock lock(&mutex_);
  // Compared before the copy, while the old configuration is still there; an update that keeps the
  // policy leaves cached answers valid.
  if (DeniesUnknownIds(*configuration_) != DeniesUnknownIds(configuration)) {
    policy_generation_.fetch_add(1);
  }
  configuration_->CopyFrom(configuration);
}

pbrpc::VolumeSecurityConfiguration CredentialsCache::GetVolumeSecurityConfiguration() {
  ReaderLock lock(&mutex_);
  return *configuration_;
}

}  // namespace velmora
