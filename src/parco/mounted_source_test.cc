/*
 * Checks VolumePathOfMountedSource against hand-built mount table text, so no real mount is
 * needed. Line formats one table entry, each case joins such entries with a source path and a
 * registry list, and one loop compares the returned volume path, or its absence, with the expected
 * one. The cases share only the constant kBase, so none depends on another.
 */
#include "parco/mounted_source.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// A mount table line as the kernel writes it.
std::string Line(const std::string& point, const std::string& type, const std::string& source,
                 const std::string& root = "/") {
  // The optional field "shared:17" puts the "-" at index 7, so the parser has to search for it
  // from index 6. Nothing is escaped here: a blank in a mount point must be passed as \040, or the
  // fields shift.
  return "36 25 0:52 " + root + " " + point + " rw,nosuid,nodev shared:17 - " + type + " " +
         source + " rw,user_id=0,group_id=0\n";
}

// The root mount holds every absolute path, so a source outside the volume's mount still finds a
// deepest mount and is turned down by its type, ext4.
const std::string kBase = Line("/", "ext4", "/dev/sda1") + Line("/proc", "proc", "proc");

// Depth is counted in path components and a tie goes to the later line: two mounts on /mnt/v both
// count 3, so a tmpfs line after the volume's hides it, while one before it does not.
TEST(MountedSourceTest, OnlyAMountOfThisRegistrysVolumeNamesTheSource) {
  const struct Case {
    const char* what;
    std::string table;
    std::string source;
    std::string registry;
    std::optional<std::string> expected;
  } kCases[] = {
      {"a volume mount", kBase + Line("/mnt/v", "fuse.velmora", "velmora@10.0.0.1:7000/vol"),
       "/mnt/v/a/b", "10.0.0.1:7000", "/vol/a/b"},
      {"the mount point itself", kBase + Line("/mnt/v", "fuse.velmora", "velmora@10.0.0.1:7000/vol"),
       "/mnt/v", "10.0.0.1:7000", "/vol"},
      {"a name without the prefix", kBase + Line("/mnt/v", "fuse.velmora", "10.0.0.1:7000/vol"),
       "/mnt/v/a", "10.0.0.1:7000", "/vol/a"},
      {"the default port on either side",
       kBase + Line("/mnt/v", "fuse.velmora", "velmora@reg/vol"), "/mnt/v/a", "reg:7861",
       "/vol/a"},
      {"one registry of a list, its commas written as '|'",
       kBase + Line("/mnt/v", "fuse.velmora", "velmora@pbrpcs://a:1|b:2/vol"), "/mnt/v/a",
       "c:3,b:2", "/vol/a"},
      {"a URL with a path, and a bind mount of a directory of it",
       kBase + Line("/srv/x", "fuse.velmora", "velmora@r:1/vol/top", "/sub"), "/srv/x/f", "r:1",
       "/vol/top/sub/f"},
      {"a mount of the volume list", kBase + Line("/mnt/all", "fuse.velmora", "velmora@r:1/"),
       "/mnt/all/vol/d", "r:1", "/vol/d"},
      {"a mount point with a blank",
       kBase + Line("/mnt/my\\040vol", "fuse.velmora", "velmora@r:1/vol"), "/mnt/my vol/d", "r:1",
       "/vol/d"},
      {"another registry", kBase + Line("/mnt/v", "fuse.velmora", "velmora@10.0.0.1:7000/vol"),
       "/mnt/v/a", "10.0.0.2:7000", std::nullopt},
      {"the same registry named otherwise, which cannot be told",
       kBase + Line("/mnt/v", "fuse.velmora", "velmora@localhost:7000/vol"), "/mnt/v/a",
       "127.0.0.1:7000", std::nullopt},
      {"a bare volume name with the configured registry",
       kBase + Line("/mnt/v", "fuse.velmora", "velmora@vol"), "/mnt/v/a", "r:1", std::nullopt},
      {"another file system", kBase + Line("/mnt/v", "fuse.other", "velmora@r:1/vol"), "/mnt/v/a",
       "r:1", std::nullopt},
      {"not below the mount",
       kBase + Line("/mnt/v", "fuse.velmora", "velmora@r:1/vol"), "/mnt/vx/a", "r:1",
       std::nullopt},
      {"a mount below the volume's mount",
       kBase + Line("/mnt/v", "fuse.velmora", "velmora@r:1/vol") + Line("/mnt/v/t", "tmpfs", "tmpfs"),
       "/mnt/v/t/a", "r:1", std::nullopt},
      {"a later mount over the same point",
       kBase + Line("/mnt/v", "fuse.velmora", "velmora@r:1/vol") + Line("/mnt/v", "tmpfs", "tmpfs"),
       "/mnt/v/a", "r:1", std::nullopt},
      {"the volume's mount over another",
       kBase + Line("/mnt/v", "tmpfs", "tmpfs") + Line("/mnt/v", "fuse.velmora", "velmora@r:1/vol"),
       "/mnt/v/a", "r:1", "/vol/a"},
      {"a line cut short is passed over",
       kBase + "36 25 0:52 / /mnt/v rw - fuse.velmora\n", "/mnt/v/a", "r:1", std::nullopt},
      {"an unusable registry text", kBase + Line("/mnt/v", "fuse.velmora", "velmora@r:1/vol"),
       "/mnt/v/a", "r:99999", std::nullopt},
      {"an empty table", "", "/mnt/v/a", "r:1", std::nullopt},
  };
  for (const Case& c : kCases) {
    const std::optional<std::filesystem::path> path =
        VolumePathOfMountedSource(c.source, c.registry, c.table);
    EXPECT_EQ(path.has_value(), c.expected.has_value()) << c.what;
    // The check above does not end the loop body when it fails, so both optionals are tested
    // before either is dereferenced.
    if (path.has_value() && c.expected.has_value()) {
      EXPECT_EQ(path->string(), *c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace velmora
