/*
 * Serves the version texts that the build supplies as macros, and tells release builds by how the
 * full text starts.
 */
#include "base/version.h"

#include "velmora/version_info.h"

namespace velmora {

const std::string& GetFullVersion() {
  // Built on the first call and never deleted, so the reference stays valid even during static
  // destruction.
  static const std::string* const kVersion = new std::string(VELMORA_FULL_VERSION);
  return *kVersion;
}

const std::string& GetShortVersion() {
  static const std::string* const kVersion = new std::string(VELMORA_SHORT_VERSION);
  return *kVersion;
}

const std::string& GetReleaseVersion() {
  static const std::string* const kVersion = new std::string(VELMORA_RELEASE_VERSION);
  return *kVersion;
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool IsReleaseBuild() { return GetFullVersion().rfind("trunk version ", 0) != 0; }

}  // namespace velmora
