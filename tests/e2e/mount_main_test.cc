// The first thing a user does with the mount: mount a volume, use it with
// the everyday calls, unmount it, and see the daemon end cleanly.  Once with
// the program in the foreground (the test waits for its exit status) and
// once daemonised, each through libfuse's low-level (inode) interface and
// through its high-level (path) one.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/file_calls.h"
#include "tests/e2e/loopback_cluster.h"
#include "tests/e2e/mounted_volume.h"

namespace velmora::e2e {
namespace {

struct LifecycleMode {
  const char* name;
  bool foreground;
  FuseMode fuse_mode;
};

class MountLifecycleTest : public ::testing::TestWithParam<LifecycleMode> {};

TEST_P(MountLifecycleTest, EverydayCallsThenUmountEndTheDaemonWithStatusZero) {
  VELMORA_REQUIRE_MOUNTS();
  LoopbackCluster cluster;
  std::string error;
  auto mount = MountedVolume::Start(
      cluster.VolumeUrl(), MountOptions{.foreground = GetParam().foreground, .fuse_mode = GetParam().fuse_mode},
      &error);
  ASSERT_NE(mount, nullptr) << error;
  const char* api = GetParam().fuse_mode == FuseMode::kHighLevel ? "Using FUSE high-level API"
                                                                  : "Using FUSE low-level API";
  EXPECT_NE(mount->Log().find(api), std::string::npos) << mount->LogTail();

  // Write and read back, across the object boundaries of the volume's files.
  const std::string data = PatternBytes(3 * 128 * 1024 + 12345);
  ASSERT_EQ(WriteWholeFile(mount->Path("file"), data), 0);
  EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path("file")), data));

  struct stat st {};
  ASSERT_EQ(::stat(mount->Path("file").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  EXPECT_EQ(st.st_nlink, 1u);

  ASSERT_EQ(::mkdir(mount->Path("dir").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("../file", mount->Path("dir/link").c_str()), 0) << std::strerror(errno);
  auto names = ListDirectory(mount->path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "file"}));
  char target[64] = {};
  ASSERT_EQ(::readlink(mount->Path("dir/link").c_str(), target, sizeof target), 7);
  EXPECT_STREQ(target, "../file");
  EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path("dir/link")), data)) << "the link resolves through the mount";

  ASSERT_EQ(::rename(mount->Path("file").c_str(), mount->Path("dir/renamed").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::access(mount->Path("file").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(SameBytes(ReadWholeFile(mount->Path("dir/renamed")), data));

  const std::string value = "a value";
  ASSERT_EQ(::setxattr(mount->Path("dir/renamed").c_str(), "user.e2e", value.data(), value.size(), 0), 0)
      << std::strerror(errno);
  char read_value[32] = {};
  EXPECT_EQ(::getxattr(mount->Path("dir/renamed").c_str(), "user.e2e", read_value, sizeof read_value),
            static_cast<ssize_t>(value.size()));
  EXPECT_EQ(std::string(read_value), value);

  struct statfs fs {};
  ASSERT_EQ(::statfs(mount->path().c_str(), &fs), 0) << std::strerror(errno);
  EXPECT_GT(fs.f_blocks, 0u);
  EXPECT_GT(fs.f_bsize, 0);

  ASSERT_EQ(::unlink(mount->Path("dir/renamed").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::unlink(mount->Path("dir/link").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::rmdir(mount->Path("dir").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(ListDirectory(mount->path()).empty());

  // Names the kernel still knows at the unmount, of 32 bytes and more: the
  // path mode's library keeps copies of those, which the daemon's end frees.
  const std::string long_name = "a-directory-name-of-forty-bytes-or-so-" + std::string(8, 'd');
  ASSERT_EQ(::mkdir(mount->Path(long_name).c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(WriteWholeFile(mount->Path(long_name + "/" + long_name + "-file"), "kept"), 0);
  ASSERT_EQ(::stat(mount->Path(long_name + "/" + long_name + "-file").c_str(), &st), 0) << std::strerror(errno);

  EXPECT_EQ(mount->Unmount(), 0) << mount->LogTail();
  EXPECT_FALSE(mount->mounted());
  EXPECT_NE(mount->Log().find("Mountpoint terminating"), std::string::npos) << mount->LogTail();
  EXPECT_EQ(mount->SanitizerReports(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, MountLifecycleTest,
                         ::testing::Values(LifecycleMode{"Foreground", true, FuseMode::kLowLevel},
                                           LifecycleMode{"Background", false, FuseMode::kLowLevel},
                                           LifecycleMode{"HighLevelForeground", true, FuseMode::kHighLevel},
                                           LifecycleMode{"HighLevelBackground", false, FuseMode::kHighLevel}),
                         [](const ::testing::TestParamInfo<LifecycleMode>& info) { return info.param.name; });

// The path mode keeps a file unlinked while open under a hidden name of
// its own until the file's release.  A session that ends first (a shutdown
// signal while the file is open: its release never comes) removes that
// name itself; left, it would stay in the volume for ever.
TEST(PathModeSessionEndTest, RemovesTheHiddenNameOfAFileUnlinkedWhileOpen) {
  VELMORA_REQUIRE_MOUNTS();
  LoopbackCluster cluster;
  std::string error;
  auto mount = MountedVolume::Start(cluster.VolumeUrl(),
                                    MountOptions{.foreground = true, .fuse_mode = FuseMode::kHighLevel}, &error);
  ASSERT_NE(mount, nullptr) << error;
  ASSERT_EQ(WriteWholeFile(mount->Path("doomed"), "bytes"), 0);
  const int64_t file_id = cluster.metadata().IdOfPath("doomed").value_or(-1);
  ASSERT_GT(file_id, 0);
  const int fd = ::open(mount->Path("doomed").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::unlink(mount->Path("doomed").c_str()), 0) << std::strerror(errno);
  const std::vector<std::string> names = cluster.metadata().Names(*cluster.metadata().IdOfPath(""));
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(names[0].starts_with(".fuse_hidden")) << names[0];

  ASSERT_EQ(::kill(mount->daemon_pid(), SIGTERM), 0) << std::strerror(errno);
  EXPECT_EQ(mount->Unmount(), 0) << mount->LogTail();
  ::close(fd);
  EXPECT_EQ(cluster.metadata().Names(*cluster.metadata().IdOfPath("")), std::vector<std::string>{})
      << mount->LogTail();
  EXPECT_FALSE(cluster.metadata().Exists(file_id));
  EXPECT_EQ(mount->SanitizerReports(), "");
}

}  // namespace
}  // namespace velmora::e2e
