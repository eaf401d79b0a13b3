#pragma once

// Where a local path lies when it is on a mount of this file system.  The
// mount program lists its mounts in the kernel's mount table with the type
// "fuse.velmora" and the volume URL as their source ("velmora@<URL>", or the
// URL alone), so a path below such a mount has a name in the C interface's
// namespace: "/<volume>/<path inside the volume>".
//
// The table is outside input and says only what its lines say: a path is
// named only when the mount it lies on (the deepest one, the last of those
// on the same point) is such a mount, its URL parses, and one of its
// registry addresses is one of `registry`'s as written (a host named
// differently, or a bare volume name with the default registry, cannot be
// told apart from another cluster and names nothing).  Pure functions; safe
// from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// The C interface's name for `source` (absolute and canonical) when the
// mount table `mountinfo` (text as /proc/self/mountinfo gives it) shows it
// below a mount of a volume of `registry` (an address list as parco is
// given it); nullopt when the table does not say so for sure.
std::optional<std::filesystem::path> VolumePathOfMountedSource(
    const std::filesystem::path& source, const std::string& registry,
    const std::string& mountinfo);

// `path` is `base` or lies below it, component by component (both
// absolute; compared lexically, "." and ".." resolved as names).
bool IsAtOrBelow(const std::filesystem::path& path, const std::filesystem::path& base);

// The text of /proc/self/mountinfo; empty when it cannot be read.
std::string ReadMountTable();

}  // namespace velmora
