/*
 * Runs OpenFlagsToSystemV over single flags, combinations and flags it must drop. Expected values
 * are plain numbers, not the generated constants, so a renumbered enum would fail here too.
 */
#include "schemas/open_flags.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace velmora::schemas {
namespace {

// The kernel's O_LARGEFILE; the C library defines it as 0 on 64-bit targets.
constexpr int kLinuxLargeFile = 0x8000;

TEST(OpenFlagsTest, LinuxFlagsInSystemVNumbering) {
  struct Case {
    const char* what;
    int linux_flags;
    uint32_t system_v;
  };
  // Combined values are sums of wire bits: 1282 is 2 + 256 + 1024, and 25 is 1 + 8 + 16. Linux
  // O_APPEND is 1024, the wire's exclusive bit, and O_NOATIME is 262144, its direct bit, so
  // passing numbers through unmapped would fail those cases.
  const Case cases[] = {
      {"read only", O_RDONLY, 0},
      {"write only", O_WRONLY, 1},
      {"read write", O_RDWR, 2},
      {"write only and read write", O_WRONLY | O_RDWR, 3},
      {"create exclusively for read-write", O_RDWR | O_CREAT | O_EXCL, 1282},
      {"append with data sync", O_WRONLY | O_APPEND | O_DSYNC, 25},
      {"append alone, not System V's EXCL", O_APPEND, 8},
      {"sync (both bits)", O_SYNC, 16},
      {"truncate", O_WRONLY | O_TRUNC, 513},
      {"direct", O_DIRECT, 262144},
      {"no-atime is not direct, large-file dropped", O_RDONLY | O_NOATIME | kLinuxLargeFile, 0},
      {"other flags dropped", O_CLOEXEC | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_PATH, 0},
      {"everything the wire knows",
       O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_EXCL | O_SYNC | O_DIRECT, 2 | 8 | 16 | 256 | 512 |
                                                                          1024 | 262144},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenFlagsToSystemV(c.linux_flags), c.system_v) << c.what;
  }
}

}  // namespace
}  // namespace velmora::schemas
