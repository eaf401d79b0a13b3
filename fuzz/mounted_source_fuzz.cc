// parco's reading of the mount table for a source on a mount of the
// destination's volume: the input's first line is the registry as parco is
// given it, the second a source path, the rest a mount table.  Any table
// (its source field is whatever the mount's maker wrote) either names
// nothing or names a path in the C interface's namespace: absolute, with
// no "." or ".." component, and at or below itself.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "parco/mounted_source.h"

VELMORA_FUZZ_TARGET(mounted_source) {
  const std::vector<std::string> parts =
      velmora::fuzz::SplitInput(std::string(reinterpret_cast<const char*>(data), size), '\n', 3);
  const std::string& registry = parts[0];
  const std::filesystem::path source = "/" + (parts.size() > 1 ? parts[1] : std::string());
  const std::string table = parts.size() > 2 ? parts[2] : std::string();
  const std::optional<std::filesystem::path> named =
      velmora::VolumePathOfMountedSource(source.lexically_normal(), registry, table);
  if (!named.has_value()) return 0;
  VELMORA_FUZZ_CHECK(mounted_source, named->is_absolute(), named->string());
  for (const std::filesystem::path& component : *named) {
    VELMORA_FUZZ_CHECK(mounted_source, component != "." && component != "..", named->string());
  }
  VELMORA_FUZZ_CHECK(mounted_source, velmora::IsAtOrBelow(*named, *named), named->string());
  return 0;
}
