// Option resolution, validation and the start-up log of Options.

#include <filesystem>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/text.h"
#include "options/object_cache_size.h"
#include "options/options.h"
#include "options/pbrpc_url.h"
#include "util/logging.h"

namespace velmora {

void Options::ApplyUrlOptions() {
  // A derived set fills `url` from its positional argument after the base
  // pass has run, so a "//tenant/volume" URL may still be unexpanded here.
  ExpandMultiTenantUrl();
  if (!registry.empty()) {
    PbrpcUrl addresses;
    addresses.ParseAddresses(registry, kPbrpcScheme, kDefaultRegistryPort);
    registry_addresses = addresses.GetAddresses();
  }
  if (mountpoint.empty() && !mount_point.empty()) {
    mountpoint = mount_point;
  }
  if (volume.empty() && !volume_name.empty()) {
    volume = volume_name;
  }
  if (!url.empty()) {
    PbrpcUrl parsed;
    parsed.ParseUrl(url, kPbrpcScheme, kDefaultRegistryPort);
    if (multi_tenant) {
      // Tenant and volume become a path under the multi-volume root.
      volume.clear();
      volume_path = parsed.volume() + parsed.path();
    } else {
      volume = parsed.volume();
      volume_path = parsed.path();
    }
    // The `registry` option wins over the addresses inside the URL; a bare
    // volume name has none.
    if (volume != url && registry_addresses.empty()) {
      registry_addresses = parsed.GetAddresses();
    }
  }
  if (url.empty()) {
    url = registry;
  }
}

void Options::CheckCacheSize() const {
  int64_t size = 0;
  try {
    size = ParseSizeWithSuffix(cache_size);
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(
        "Configured object cache size '" + cache_size +
        "' is not a valid size. Give a number with an optional suffix M or G, e.g. 512M or 2G.");
  }
  if (size < kMinimumObjectCacheSize) {
    LOG(ERROR) << "Configured object cache size is lower than " << kMinimumObjectCacheSize;
    throw InvalidCommandLineParametersException(
        "Configured object cache size is too small. Configure at least " +
        std::to_string(kMinimumObjectCacheSize));
  }
  if (size > memory_limit_bytes_) {
    LOG(ERROR) << "Configured object cache size " << cache_size
               << "is larger than total system memory " << memory_limit_bytes_;
    throw InvalidCommandLineParametersException(
        "Configured object cache size is too large. Configure at most " +
        std::to_string(memory_limit_bytes_));
  }
}

void Options::CheckRetryDelay() const {
  // A delay of 0 would retry without pause; one above the bound would ask
  // the timer for a day or more once the backoff has grown.
  if (retry_delay < 1 || retry_delay > rpc::kMaxRetryDelayS) {
    throw InvalidCommandLineParametersException(
        "retry-delay must be between 1 and " + std::to_string(rpc::kMaxRetryDelayS) +
        " seconds, got " + std::to_string(retry_delay));
  }
}

void Options::Validate() {
  if (multi_tenant) {
    // The multi-volume root needs both; where a build has neither, there is
    // nothing to switch.
    EnableFeature("hierarchical_volumes");
    EnableFeature("tenant_hierarchy");
  }
  ValidateSslOptions();
  CheckCacheSize();
  CheckRetryDelay();
  if (registry_addresses.empty()) {
    throw InvalidCommandLineParametersException("No registry address found in any configuration");
  }
  try {
    canonical_mountpoint = std::filesystem::canonical(mountpoint).string();
  } catch (const std::filesystem::filesystem_error&) {
    // Not there (yet): later checks of the mount point report it.
    canonical_mountpoint = mountpoint;
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(e.what());
  }
}

void Options::LogOptions() const {
  LOG(INFO) << "mount.velmora " << version_text;
  if (!uuid.empty()) {
    LOG(INFO) << "Client UUID: " << uuid;
  }
  if (registry_addresses.size() == 1) {
    LOG(INFO) << "Registry: " << registry_addresses[0];
  } else {
    for (size_t i = 0; i < registry_addresses.size(); ++i) {
      LOG(INFO) << "Registry " << i + 1 << ": " << registry_addresses[i];
    }
  }
  if (!volume.empty()) {
    LOG(INFO) << "Volume: " << volume;
  }
}

}  // namespace velmora
