// parco in library mode: it writes into a volume of the test cluster through
// the C interface, and what it wrote is read back through a mount.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parco/parco_test_support.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/e2e/loopback_cluster.h"
#include "tests/e2e/mounted_volume.h"
#include "tests/support/closed_port.h"
#include "tests/support/posix_acl_bytes.h"

namespace velmora::e2e {
namespace {

using parco_test::ProgramRun;
using parco_test::RunProgram;
using parco_test::ScratchDirectory;

std::string Xattr(const std::string& path, const std::string& name) {
  char value[128];
  const ssize_t got = lgetxattr(path.c_str(), name.c_str(), value, sizeof(value));
  return got < 0 ? "(none)" : std::string(value, static_cast<size_t>(got));
}

using parco_test::WithoutLogLines;

class ParcoLibraryModeTest : public testing::Test {
 protected:
  void SetUp() override {
    mkdir((scratch_ / "src").c_str(), 0755);
  }
  std::string Src(const std::string& name) const { return scratch_ / ("src/" + name); }
  // The copy's destination inside the volume, as the program is given it.
  std::string Target() const { return cluster_.registry_address() + ":/e2e"; }

  ScratchDirectory scratch_;
  LoopbackCluster cluster_;
};

TEST_F(ParcoLibraryModeTest, ATreeReadBackThroughAMount) {
  VELMORA_REQUIRE_MOUNTS();
  mkdir(Src("dir").c_str(), 0750);
  parco_test::WriteFile(Src("dir/data"), std::string(70'000, 'd'), 0640);
  ASSERT_EQ(lsetxattr(Src("dir/data").c_str(), "user.kind", "test", 4, 0), 0);
  link(Src("dir/data").c_str(), Src("second").c_str());
  parco_test::WriteFile(Src("empty"), "", 0600);
  symlink("dir/data", Src("link").c_str());
  // Named ids, so that the cluster's side can map them.
  const passwd* daemon_user = getpwnam("daemon");
  ASSERT_NE(daemon_user, nullptr);
  lchown(Src("link").c_str(), daemon_user->pw_uid, daemon_user->pw_gid);
  parco_test::MakeOld(Src(""));

  const ProgramRun copy = RunProgram({"-X", "-i", Src(""), Target()});
  ASSERT_EQ(copy.status, 0) << copy.err << copy.out;
  EXPECT_EQ(WithoutLogLines(copy.err), "reg: " + cluster_.registry_address() + ", path: /e2e\n");
  EXPECT_NE(copy.out.find("Copied 2 files (68.36 KiB). "), std::string::npos) << copy.out;

  std::string error;
  auto mount = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(mount, nullptr) << error;
  const std::string d = mount->Path("src");
  EXPECT_EQ(parco_test::ReadFile(d + "/dir/data"), std::string(70'000, 'd'));
  EXPECT_EQ(parco_test::ReadFile(d + "/empty"), "");
  EXPECT_EQ(Xattr(d + "/dir/data", "user.kind"), "test");
  struct stat data {}, second {}, dir {}, link {}, empty {};
  ASSERT_EQ(lstat((d + "/dir/data").c_str(), &data), 0);
  ASSERT_EQ(lstat((d + "/second").c_str(), &second), 0);
  ASSERT_EQ(lstat((d + "/dir").c_str(), &dir), 0);
  ASSERT_EQ(lstat((d + "/link").c_str(), &link), 0);
  ASSERT_EQ(lstat((d + "/empty").c_str(), &empty), 0);
  EXPECT_EQ(data.st_ino, second.st_ino);
  EXPECT_EQ(data.st_mode, S_IFREG | 0640u);
  EXPECT_EQ(empty.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(dir.st_mode, S_IFDIR | 0750u);
  for (const struct stat* entry : {&data, &dir, &link, &empty}) {
    EXPECT_EQ(entry->st_mtim.tv_sec, 1'500'000'000);
  }
  // The link itself, not its target, has the source link's owner and time.
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(d + "/link"), "dir/data");
  if (geteuid() == 0) {
    EXPECT_EQ(link.st_uid, daemon_user->pw_uid);
    EXPECT_EQ(data.st_uid, 0u);
  }
  EXPECT_EQ(mount->Unmount(), 0) << mount->LogTail();

  // Up to date: a rerun changes nothing.
  const ProgramRun rerun = RunProgram({"-X", "-i", Src(""), Target()});
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(parco_test::Lines(rerun.out).size(), 2u) << rerun.out;
  EXPECT_EQ(RunProgram({"--verify", "-X", Src(""), Target()}).status, 0);
}

// A multiply linked file that changed is copied again under its first name
// (a new file renamed over the old one, which keeps its other names until
// they are linked anew): every name then leads to the new file.  The
// rename's target name must stop leading to the file it replaced.
TEST_F(ParcoLibraryModeTest, AChangedFileWithSeveralNamesIsLinkedAgainUnderEveryName) {
  VELMORA_REQUIRE_MOUNTS();
  mkdir(Src("dir").c_str(), 0755);
  parco_test::WriteFile(Src("a"), "first version");
  ASSERT_EQ(link(Src("a").c_str(), Src("dir/b").c_str()), 0);
  ASSERT_EQ(link(Src("a").c_str(), Src("c").c_str()), 0);
  parco_test::MakeOld(Src(""));
  const ProgramRun first = RunProgram({"-q", Src(""), Target()});
  ASSERT_EQ(first.status, 0) << first.err;
  parco_test::WriteFile(Src("a"), "the second, longer version");

  const ProgramRun second = RunProgram({"-q", Src(""), Target()});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(WithoutLogLines(second.err), "reg: " + cluster_.registry_address() + ", path: /e2e\n");
  std::string error;
  auto mount = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(mount, nullptr) << error;
  std::vector<ino_t> inodes;
  for (const char* name : {"a", "dir/b", "c"}) {
    SCOPED_TRACE(name);
    const std::string path = mount->Path("src/" + std::string(name));
    EXPECT_EQ(parco_test::ReadFile(path), "the second, longer version");
    struct stat attributes {};
    ASSERT_EQ(lstat(path.c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_nlink, 3u);
    inodes.push_back(attributes.st_ino);
  }
  EXPECT_EQ(inodes[0], inodes[1]);
  EXPECT_EQ(inodes[0], inodes[2]);
  EXPECT_EQ(mount->Unmount(), 0) << mount->LogTail();
}

// Owners travel to the cluster by name.  Under the volume's default
// configuration an id without a name on this machine travels as its number,
// so the copy keeps it; a volume configured to deny unknown ids refuses the
// owner step instead (EPERM, one "chown" line), which the path adapter's
// tests cover.
TEST_F(ParcoLibraryModeTest, AFileWhoseOwnerHasNoNameKeepsItsNumber) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "owners are only set as root";
  }
  VELMORA_REQUIRE_MOUNTS();
  uid_t nameless = 54'321;
  while (getpwuid(nameless) != nullptr || getgrgid(nameless) != nullptr) {
    ++nameless;
  }
  parco_test::WriteFile(Src("orphan"), "bytes of nobody known");
  ASSERT_EQ(lchown(Src("orphan").c_str(), nameless, nameless), 0);
  const ProgramRun copy = RunProgram({"-q", Src(""), Target()});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(WithoutLogLines(copy.err), "reg: " + cluster_.registry_address() + ", path: /e2e\n");
  std::string error;
  auto mount = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(mount, nullptr) << error;
  EXPECT_EQ(parco_test::ReadFile(mount->Path("src/orphan")), "bytes of nobody known");
  struct stat orphan {};
  ASSERT_EQ(lstat(mount->Path("src/orphan").c_str(), &orphan), 0);
  EXPECT_EQ(orphan.st_uid, nameless);
  EXPECT_EQ(orphan.st_gid, nameless);
  EXPECT_FALSE(std::filesystem::exists(mount->Path("src/orphan.part")));
  EXPECT_EQ(mount->Unmount(), 0);
}

// Temporary names are the run's own: a file named like one (here copied
// from the source) is neither written into nor removed when the file it
// seems to belong to is copied again, and a link there is not followed.
TEST_F(ParcoLibraryModeTest, NamesLikeTemporaryOnesAreLeftAlone) {
  VELMORA_REQUIRE_MOUNTS();
  parco_test::WriteFile(Src("victim"), "kept");
  parco_test::WriteFile(Src("f"), "the old file");
  parco_test::WriteFile(Src("f.part"), "a file of its own");
  parco_test::WriteFile(Src("g"), "the old g");
  ASSERT_EQ(symlink("victim", Src("g.part").c_str()), 0);
  parco_test::MakeOld(Src(""));
  const ProgramRun first = RunProgram({"-q", Src(""), Target()});
  ASSERT_EQ(first.status, 0) << first.err;
  parco_test::WriteFile(Src("f"), "the new file");
  parco_test::WriteFile(Src("g"), "the new g");

  const ProgramRun copy = RunProgram({"-q", Src(""), Target()});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(WithoutLogLines(copy.err), "reg: " + cluster_.registry_address() + ", path: /e2e\n");
  std::string error;
  auto mount = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(mount, nullptr) << error;
  EXPECT_EQ(parco_test::ReadFile(mount->Path("src/f")), "the new file");
  EXPECT_EQ(parco_test::ReadFile(mount->Path("src/f.part")), "a file of its own");
  EXPECT_EQ(parco_test::ReadFile(mount->Path("src/g")), "the new g");
  EXPECT_TRUE(std::filesystem::is_symlink(mount->Path("src/g.part")));
  EXPECT_EQ(parco_test::ReadFile(mount->Path("src/victim")), "kept");
  EXPECT_EQ(parco_test::NamesEndingIn(mount->Path("src"), ".part"),
            (std::vector<std::string>{"f.part", "g.part"}));
  EXPECT_EQ(mount->Unmount(), 0);
}

// A further name that must become a link again is linked under a name of
// its own and renamed over the old entry: a link the cluster refuses (out
// of space) leaves the old entry in place, and the next run links it.
TEST_F(ParcoLibraryModeTest, AFurtherLinkTheClusterRefusesKeepsTheOldName) {
  VELMORA_REQUIRE_MOUNTS();
  parco_test::WriteFile(Src("a"), "the file");
  parco_test::WriteFile(Src("b"), "another file");
  parco_test::MakeOld(Src(""));
  const ProgramRun first = RunProgram({"-q", Src(""), Target()});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(unlink(Src("b").c_str()), 0);
  ASSERT_EQ(link(Src("a").c_str(), Src("b").c_str()), 0);
  parco_test::MakeOld(Src(""));
  cluster_.metadata().AddFault(testcluster::MetadataFault{
      .interface_id = testcluster::MetadataProc::kPosixInterfaceId,
      .proc_id = testcluster::MetadataProc::kLink,
      .posix_errno = ENOSPC,
      .count = -1});

  const ProgramRun refused = RunProgram({"-q", Src(""), Target()});
  cluster_.metadata().ClearFaults();
  EXPECT_EQ(refused.status, 3) << refused.err;
  // Whichever name came first is the first (copied, or up to date); the
  // other is the one the link was refused for.
  EXPECT_NE(refused.err.find(": link failed: 28: No space left on device\n"), std::string::npos)
      << refused.err;
  std::string error;
  auto mount = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(mount, nullptr) << error;
  EXPECT_EQ(parco_test::ReadFile(mount->Path("src/a")), "the file");
  const std::string b = parco_test::ReadFile(mount->Path("src/b"));
  EXPECT_TRUE(b == "another file" || b == "the file") << b;
  EXPECT_EQ(parco_test::NamesEndingIn(mount->Path("src"), ".part"), std::vector<std::string>{});
  EXPECT_EQ(mount->Unmount(), 0) << mount->LogTail();

  const ProgramRun again = RunProgram({"-q", Src(""), Target()});
  EXPECT_EQ(again.status, 0) << again.err;
  auto after = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(after, nullptr) << error;
  struct stat a {}, linked {};
  ASSERT_EQ(lstat(after->Path("src/a").c_str(), &a), 0);
  ASSERT_EQ(lstat(after->Path("src/b").c_str(), &linked), 0);
  EXPECT_EQ(a.st_ino, linked.st_ino);
  EXPECT_EQ(parco_test::ReadFile(after->Path("src/b")), "the file");
  EXPECT_EQ(parco_test::NamesEndingIn(after->Path("src"), ".part"), std::vector<std::string>{});
  EXPECT_EQ(after->Unmount(), 0) << after->LogTail();
}

// Storage that refuses a file's data for want of space: the run says so,
// naming the file and the reason (the data is written back when the
// temporary file is closed), and the copy in the volume keeps its old
// bytes, with no temporary file left.
TEST_F(ParcoLibraryModeTest, AClusterOutOfSpaceNamesTheReasonAndKeepsTheOldFile) {
  VELMORA_REQUIRE_MOUNTS();
  parco_test::WriteFile(Src("f"), "the old bytes");
  parco_test::MakeOld(Src(""));
  const ProgramRun first = RunProgram({"-q", Src(""), Target()});
  ASSERT_EQ(first.status, 0) << first.err;
  parco_test::WriteFile(Src("f"), std::string(100'000, 'n'));
  testcluster::StorageFault full =
      testcluster::StorageFault::Error(pbrpc::ERRNO, "no space left", ENOSPC);
  full.proc_id = testcluster::StorageProc::kWrite;
  full.count = -1;
  cluster_.AddStorageFault(full);

  const ProgramRun refused = RunProgram({"-q", Src(""), Target()});
  cluster_.ClearStorageFaults();
  EXPECT_EQ(refused.status, 3) << refused.err;
  const std::vector<std::string> errors = parco_test::Lines(WithoutLogLines(refused.err));
  ASSERT_GE(errors.size(), 2u) << refused.err;
  for (size_t i = 1; i < errors.size(); ++i) {
    EXPECT_TRUE(errors[i].starts_with("/e2e/src/f")) << errors[i];
    EXPECT_TRUE(errors[i].ends_with(" failed: 28: No space left on device")) << errors[i];
  }
  std::string error;
  auto mount = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(mount, nullptr) << error;
  EXPECT_EQ(parco_test::ReadFile(mount->Path("src/f")), "the old bytes");
  EXPECT_EQ(parco_test::NamesEndingIn(mount->Path("src"), ".part"), std::vector<std::string>{});
  EXPECT_EQ(mount->Unmount(), 0) << mount->LogTail();
}

// A POSIX ACL; `named_user` (with a mask of r--) adds a named-user entry r--.
std::string PosixAcl(int user, int group, int other, uid_t named_user = 0) {
  if (named_user == 0) return testing_support::PosixAclBytes(user, group, other);
  return testing_support::PosixAclBytes(user, group, other, named_user, 4);
}

std::string RawXattr(const std::string& path, const char* name) {
  char value[256];
  const ssize_t got = lgetxattr(path.c_str(), name, value, sizeof(value));
  return got < 0 ? "(none: " + std::string(std::strerror(errno)) + ")"
                 : std::string(value, static_cast<size_t>(got));
}

// A mount of the file system answers ACLs by name but never lists them: with
// -X they are copied into a volume, out of one through a mount, compared,
// and removed where the source has none.
TEST_F(ParcoLibraryModeTest, AclsTravelIntoAndOutOfTheFileSystem) {
  VELMORA_REQUIRE_MOUNTS();
  const passwd* daemon_user = getpwnam("daemon");
  ASSERT_NE(daemon_user, nullptr);
  const std::string access = PosixAcl(6, 4, 0, daemon_user->pw_uid);
  const std::string inherited = PosixAcl(7, 5, 0, daemon_user->pw_uid);
  mkdir(Src("d").c_str(), 0750);
  parco_test::WriteFile(Src("d/f"), "with an ACL", 0640);
  if (lsetxattr(Src("d/f").c_str(), "system.posix_acl_access", access.data(), access.size(), 0) !=
      0) {
    GTEST_SKIP() << "no ACLs where the test's sources lie: " << std::strerror(errno);
  }
  ASSERT_EQ(lsetxattr(Src("d").c_str(), "system.posix_acl_default", inherited.data(),
                      inherited.size(), 0),
            0)
      << std::strerror(errno);
  parco_test::MakeOld(Src(""));

  const ProgramRun into = RunProgram({"-q", "-X", Src(""), Target()});
  ASSERT_EQ(into.status, 0) << into.err;
  const ProgramRun rerun = RunProgram({"-X", "-i", Src(""), Target()});
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(parco_test::Lines(rerun.out).size(), 2u) << rerun.out;

  std::string error;
  auto mount = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(mount, nullptr) << error;
  EXPECT_EQ(RawXattr(mount->Path("src/d/f"), "system.posix_acl_access"), access);
  EXPECT_EQ(RawXattr(mount->Path("src/d"), "system.posix_acl_default"), inherited);

  // Out of the volume through the mount, into a local tree.
  mkdir((scratch_ / "out").c_str(), 0755);
  const ProgramRun out = RunProgram({"-q", "-X", mount->Path("src"), scratch_ / "out"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(RawXattr(scratch_ / "out/src/d/f", "system.posix_acl_access"), access);
  EXPECT_EQ(RawXattr(scratch_ / "out/src/d", "system.posix_acl_default"), inherited);
  EXPECT_EQ(mount->Unmount(), 0) << mount->LogTail();

  // An ACL the source no longer has is removed from the copy, which lists
  // none of them either.
  ASSERT_EQ(lremovexattr(Src("d/f").c_str(), "system.posix_acl_access"), 0);
  const ProgramRun removed = RunProgram({"-X", "-i", Src(""), Target()});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("x " + std::string("/e2e/src/d/f")), std::string::npos)
      << removed.out;
  auto after = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(after, nullptr) << error;
  EXPECT_EQ(RawXattr(after->Path("src/d/f"), "system.posix_acl_access"),
            "(none: " + std::string(std::strerror(ENODATA)) + ")");
  EXPECT_EQ(RawXattr(after->Path("src/d"), "system.posix_acl_default"), inherited);
  EXPECT_EQ(after->Unmount(), 0) << after->LogTail();
}

// A source seen through a mount of the destination's own volume is the
// destination's tree: a copy at or below it would be walked again, one
// level deeper each time.  The mount table names the volume; a copy beside
// the source goes ahead.
TEST_F(ParcoLibraryModeTest, ASourceOnAMountOfTheDestinationVolume) {
  VELMORA_REQUIRE_MOUNTS();
  std::string error;
  auto mount = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(mount, nullptr) << error;
  for (const char* dir : {"tree", "other"}) {
    ASSERT_EQ(mkdir(mount->Path(dir).c_str(), 0755), 0) << dir;
  }
  parco_test::WriteFile(mount->Path("tree/f"), "in the volume");
  const std::string tree = std::filesystem::canonical(mount->Path("tree")).string();
  const std::string root = std::filesystem::canonical(mount->Path(".")).string();
  const std::string start = "reg: " + cluster_.registry_address() + ", path: ";
  struct Case {
    std::string source;
    std::string destination;
    // The refused copy's name, or empty: copied.
    std::string refused_copy;
  } cases[] = {
      {tree, "/e2e", "/e2e/tree"},
      {root, "/e2e/tree", "/e2e/tree/" + std::filesystem::path(root).filename().string()},
      {tree, "/e2e/other", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " to " + c.destination);
    const ProgramRun run =
        RunProgram({"-q", c.source, cluster_.registry_address() + ":" + c.destination});
    if (c.refused_copy.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(WithoutLogLines(run.err), start + c.destination + "\n");
    } else {
      EXPECT_EQ(run.status, 3) << run.err;
      EXPECT_EQ(WithoutLogLines(run.err), start + c.destination + "\n" + c.source +
                                              ": parco failed: destination " + c.refused_copy +
                                              " lies inside the source\n");
    }
  }
  EXPECT_EQ(mount->Unmount(), 0) << mount->LogTail();
  auto again = MountedVolume::Start(cluster_.VolumeUrl(), MountOptions{}, &error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_EQ(parco_test::ReadFile(again->Path("other/tree/f")), "in the volume");
  EXPECT_FALSE(std::filesystem::exists(again->Path("tree/tree")));
  EXPECT_EQ(again->Unmount(), 0);
}

TEST(ParcoLibraryModeStartTest, AnUnreachableRegistryEndsTheRunWithTwo) {
  ScratchDirectory scratch;
  mkdir((scratch / "src").c_str(), 0755);
  const std::string registry =
      "127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort());
  const ProgramRun run = RunProgram({scratch / "src", registry + ":/e2e"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string start = "reg: " + registry + ", path: /e2e\nCannot create Velmora adapter: ";
  EXPECT_EQ(WithoutLogLines(run.err).substr(0, start.size()), start) << run.err;
}

}  // namespace
}  // namespace velmora::e2e
