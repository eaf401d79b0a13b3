// The mount program's start-up checks: the fixed FUSE arguments, the mount
// point resolved on a real file tree, and FUSE configurations written to a
// scratch file in place of /etc/fuse.conf.

#include "posix/mount_checks.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "options/options_test_support.h"
#include "posix/fuse_options.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using testing_support::kTestMemoryBytes;

class MountChecksTest : public testing_support::OptionsTestBase {};

TEST_F(MountChecksTest, FuseArgumentsNameTheVolume) {
  // Only the URL is set for the first call, so its expectations also pin the defaults: name prefix
  // on, high-level interface off, mapping cache on.
  FuseOptions options(kTestMemoryBytes);
  options.url = "reg1:32638,reg2/vol";
  ScopedLogCapture capture;
  EXPECT_THAT(BuildFuseArguments(options),
              ElementsAre("-onoatime", "-ofsname=velmora@reg1:32638|reg2/vol", "-osubtype=velmora"));
  EXPECT_TRUE(capture.Contains(
      "Caching mappings from uid/gid to user/group name and group membership temporarily."));

  options.no_fsname_prefix_ = true;
  options.highlevel_ = true;
  options.cache_mappings = false;
  // A second capture, so that the caching message logged by the first call does not count against
  // this one.
  ScopedLogCapture quiet;
  EXPECT_THAT(BuildFuseArguments(options),
              ElementsAre("-onoatime", "-oattr_timeout=0", "-ofsname=reg1:32638|reg2/vol",
                          "-osubtype=velmora"));
  EXPECT_FALSE(quiet.Contains("Caching mappings"));
}

TEST_F(MountChecksTest, TheMountPointIsResolvedOrItsErrnoReturned) {
  std::filesystem::create_directory(dir_ + "/mnt");
  std::filesystem::create_directory_symlink(dir_ + "/mnt", dir_ + "/link");
  FuseOptions options(kTestMemoryBytes);
  // The link leads to mnt, and ".." is applied after following it, which gives the scratch
  // directory; the second link leads to mnt again and "." stays there. Purely textual shortening
  // would not exercise the symbolic links.
  options.mountpoint = dir_ + "/link/../link/.";
  EXPECT_EQ(CheckMountPoint(&options), 0);
  // The expected path is made canonical too, since the scratch directory may itself lie behind a
  // symbolic link.
  const std::string resolved = std::filesystem::canonical(dir_ + "/mnt").string();
  EXPECT_EQ(options.mountpoint, resolved);
  EXPECT_EQ(options.canonical_mountpoint, resolved);

  const struct {
    std::string path;
    int error;
    std::string text;
  } kCases[] = {
      {dir_ + "/missing", ENOENT, "2: No such file or directory"},
      {dir_ + "/mnt/" + std::string(5000, 'x'), ENAMETOOLONG, "36: File name too long"},
  };
  // The first path names nothing, and the second has a component of 5000 characters, beyond what
  // Linux accepts for a name or a whole path. The numbers in the expected texts are the Linux
  // errno values.
  for (const auto& c : kCases) {
    ScopedLogCapture capture;
    options.mountpoint = c.path;
    EXPECT_EQ(CheckMountPoint(&options), c.error);
    // A failed check must leave the configured path in place, not a partly resolved one.
    EXPECT_EQ(options.mountpoint, c.path);
    EXPECT_TRUE(capture.Contains("Cannot use mount point: " + c.text)) << c.text;
  }
}

TEST_F(MountChecksTest, FuseConfLinesThatAllowOtherUsers) {
  const std::string kRefused =
      " does not contain option user_allow_other. Other users won't be able to access the "
      "mount point.";
  const struct {
    const char* content;
    bool allowed;
  } kCases[] = {
      {"user_allow_other\n", true},
      {"mount_max = 1000\nuser_allow_other # needed by the client\n", true},
      {"  user_allow_other", true},
      {"#user_allow_other\n", false},
      {"# user_allow_other\nmount_max = 10\n", false},
      {"mount_max = 10 # user_allow_other\n", false},
      {"user_allow_other\n#user_allow_other\n", true},
      {"", false},
  };
  // Every file here exists, even the empty one, so a refusal comes from the scan and not from
  // opening. In the case with two lines, the first returns true before the commented one is read.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    const std::string path = WriteFile("fuse.conf", c.content);
    ScopedLogCapture capture;
    EXPECT_EQ(CheckFuseConfAllowOther(path), c.allowed);
    // Ties the warning to the result in both directions: logged on each refusal, absent when the
    // option is found.
    EXPECT_EQ(capture.Contains(path + kRefused), !c.allowed);
  }

  // A missing file takes the other failing branch, which returns false as well but logs the open
  // error instead of the missing option.
  ScopedLogCapture capture;
  EXPECT_FALSE(CheckFuseConfAllowOther(dir_ + "/none"));
  EXPECT_TRUE(capture.Contains("Could not check " + dir_ +
                               "/none: 2: No such file or directory. The mount point may be "
                               "inaccessible for other users"));
}

}  // namespace
}  // namespace velmora
