// The adapter's namespace operations and statfs over the test cluster,
// called as the mount program's handlers call them (kernel numbers, the
// empty volume context): the names each one changes in the metadata double,
// the entries and timeouts it answers, the multi-volume root's answers, the
// cross-volume refusals that ask no service, rename's no-replace request,
// mknod's regular and special files and the statistics record.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/lowlevel_adapter_test_support.h"
#include "registry/DIRVOLUMES.pb.h"
#include "tests/cluster/metadata_service.h"
#include "volume/client_implementation.h"
#include "volume/multivolume_address_translator.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace lowlevel_adapter_namespace_test {
namespace {

using lowlevel_adapter_testing::kAlpha;
using lowlevel_adapter_testing::kBeta;
using lowlevel_adapter_testing::LookupReply;
using testcluster::MetadataFile;
using testcluster::MetadataProc;

// The interface id under which the metadata double counts and records the calls these tests look
// at.
constexpr uint32_t kPosix = MetadataProc::kPosixInterfaceId;

// What an entry operation answered. The timeouts start at -1, a value no successful reply is
// expected to give, so a test can tell that a failed call left them unwritten.
struct EntryReply {
  int result = 0;
  struct stat st {};
  int attr_timeout = -1;
  int entry_timeout = -1;
};

// The helpers call the adapter with the empty context, which makes the inode arguments kernel
// numbers. The lookups in the metadata double (IdOf, Listed) take the volume's own file ids
// instead; Kernel() converts an id to a number.
class NamespaceOperationsTest : public lowlevel_adapter_testing::LowlevelAdapterTestBase {
 protected:
  // Every call starts from a fresh reply. A test that wants to see old contents survive a failure
  // has to call the adapter directly.
  EntryReply Mkdir(uint64_t parent, const std::string& name, mode_t mode = 0755) {
    EntryReply reply;
    reply.result = adapter_->mkdir("", parent, name.c_str(), mode, &reply.st, &reply.attr_timeout,
                                   &reply.entry_timeout);
    return reply;
  }
  EntryReply Symlink(const std::string& target, uint64_t parent, const std::string& name) {
    EntryReply reply;
    reply.result = adapter_->symlink(target.c_str(), "", parent, name.c_str(), &reply.st,
                                     &reply.attr_timeout, &reply.entry_timeout);
    return reply;
  }
  EntryReply Mknod(uint64_t parent, const std::string& name, mode_t mode, uint64_t rdev = 0) {
    EntryReply reply;
    reply.result = adapter_->mknod("", parent, name.c_str(), mode, rdev, &reply.st,
                                   &reply.attr_timeout, &reply.entry_timeout);
    return reply;
  }
  EntryReply Link(uint64_t ino, uint64_t new_parent, const std::string& name) {
    EntryReply reply;
    reply.result = adapter_->link("", ino, new_parent, name.c_str(), &reply.st, &reply.attr_timeout,
                                  &reply.entry_timeout);
    return reply;
  }

  // The kernel's number a lookup of `name` in `parent` gives; 0 when none.
  uint64_t Found(uint64_t parent, const std::string& name) {
    // Goes through the adapter's own lookup, so it shows what the kernel would see and not just
    // what the double stores.
    const LookupReply reply = Lookup(parent, name);
    return reply.result == 0 ? reply.st.st_ino : 0;
  }
  // The id a new `name` in directory `parent` has (its first name); 0 when
  // none.
  int64_t IdOf(int64_t parent, const std::string& name, const std::string& volume = kAlpha) {
    // Searches by trying ids, since the double is asked for files by id here. Ids from 4096
    // upwards are not tried, so a test creating that many files would get 0.
    for (int64_t id = 1; id < 4096; ++id) {
      const std::optional<MetadataFile> file = metadata().file(id, volume);
      if (file && file->parent_id == parent && file->name == name) return id;
    }
    return 0;
  }
  // Reads the directory's listing, so it also finds names added by link or rename, which IdOf may
  // miss.
  bool Listed(int64_t parent, const std::string& name, const std::string& volume = kAlpha) {
    for (const std::string& entry : metadata().Names(parent, volume)) {
      if (entry == name) return true;
    }
    return false;
  }
  // Adds up the calls of the namespace procedures, including the reading ones (readlink and
  // access). A sum of 0 thus shows that none of these requests was sent, not just that nothing was
  // modified.
  size_t Changes() {
    size_t calls = 0;
    for (const uint32_t proc : {MetadataProc::kMkdir, MetadataProc::kUnlink, MetadataProc::kRmdir,
                                MetadataProc::kSymlink, MetadataProc::kRename, MetadataProc::kLink,
                                MetadataProc::kReadlink, MetadataProc::kAccess,
                                MetadataProc::kCreateOrOpen, MetadataProc::kCreateSpecialFile}) {
      calls += metadata().call_count(kPosix, proc);
    }
    return calls;
  }
};

// One sequence in which later steps depend on earlier ones: the directory made first receives the
// symlink and the hard link, and both must be gone again before rmdir can succeed.
TEST_F(NamespaceOperationsTest, EachOperationChangesTheVolumesNamesAndAnswersTheNewEntry) {
  StartAdapter("alpha");
  const int64_t file = metadata().MakeFile(1, "file");

  const EntryReply dir = Mkdir(1, "dir", 0750);
  ASSERT_EQ(dir.result, 0);
  const int64_t dir_id = IdOf(1, "dir");
  ASSERT_NE(dir_id, 0);
  // The reply must carry the kernel's number, not the volume's file id.
  EXPECT_EQ(dir.st.st_ino, Kernel(dir_id));
  EXPECT_TRUE(S_ISDIR(dir.st.st_mode));
  EXPECT_EQ(dir.st.st_mode & 0777, 0750u);
  EXPECT_GT(dir.attr_timeout, 0);
  // Equal because the adapter runs with default permissions here; the test of entry timeouts below
  // covers the other setting.
  EXPECT_EQ(dir.entry_timeout, dir.attr_timeout);

  // The trailing slash shows that the target text is stored and returned unchanged.
  const EntryReply link = Symlink("abc/", dir.st.st_ino, "link");
  ASSERT_EQ(link.result, 0);
  EXPECT_TRUE(S_ISLNK(link.st.st_mode));
  EXPECT_EQ(link.st.st_ino, Kernel(IdOf(dir_id, "link")));
  char* target = nullptr;
  ASSERT_EQ(adapter_->readlink("", link.st.st_ino, &target), 0);
  ASSERT_NE(target, nullptr);
  // Five bytes are compared: the four characters and the zero that readlink appends.
  EXPECT_EQ(std::memcmp(target, "abc/", 5), 0);  // with its terminating zero
  // readlink hands over a malloc'ed buffer, so free and not delete releases it.
  std::free(target);

  const EntryReply hard = Link(Kernel(file), dir.st.st_ino, "hard");
  ASSERT_EQ(hard.result, 0);
  // A hard link is a second name of the same file, so the reply has the original's number and a
  // link count of 2.
  EXPECT_EQ(hard.st.st_ino, Kernel(file));
  EXPECT_EQ(hard.st.st_nlink, 2u);
  EXPECT_TRUE(Listed(dir_id, "hard"));

  // Takes "hard" out of the directory, the first of the two steps that empty it.
  EXPECT_EQ(adapter_->rename("", dir.st.st_ino, "hard", 1, "moved"), 0);
  EXPECT_FALSE(Listed(dir_id, "hard"));
  EXPECT_TRUE(Listed(1, "moved"));
  EXPECT_EQ(adapter_->unlink("", 1, "moved"), 0);
  EXPECT_EQ(adapter_->unlink("", dir.st.st_ino, "link"), 0);
  // Unlinking "moved" removed one of the file's two names; the other must still be listed, and the
  // access call below must still succeed.
  EXPECT_TRUE(Listed(1, "file"));
  EXPECT_EQ(adapter_->access("", Kernel(file), R_OK | W_OK), 0);
  EXPECT_EQ(adapter_->rmdir("", 1, "dir"), 0);
  EXPECT_FALSE(Listed(1, "dir"));
}

// Every case is refused, so the names set up here serve all of them and are checked again at the
// end.
TEST_F(NamespaceOperationsTest, FailuresAreTheServicesErrnoAndLeaveTheReplyUnwritten) {
  StartAdapter("alpha");
  const int64_t dir = metadata().MakeDirectory(1, "dir");
  metadata().MakeFile(dir, "inside");
  metadata().MakeFile(1, "file");
  const uint64_t dir_ino = Kernel(dir);
  // The kernel still references the directory: ENOENT of the operations
  // that run once stays ENOENT.
  adapter_->increment_lookup_count("", 1, 1);
  adapter_->increment_lookup_count("", dir_ino, 1);

  // The calls are stored as functions so that they run inside the loop, where SCOPED_TRACE names
  // the failing case.
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  char* target = nullptr;
  const std::vector<Case> cases = {
      {"unlink of a missing name", [&] { return adapter_->unlink("", 1, "missing"); }, -ENOENT},
      {"rmdir of a missing name", [&] { return adapter_->rmdir("", 1, "missing"); }, -ENOENT},
      {"rename of a missing name", [&] { return adapter_->rename("", 1, "missing", 1, "x"); }, -ENOENT},
      {"rmdir of a full directory", [&] { return adapter_->rmdir("", 1, "dir"); }, -ENOTEMPTY},
      {"mkdir over a name", [&] { return Mkdir(1, "file").result; }, -EEXIST},
      {"symlink over a name", [&] { return Symlink("t", 1, "dir").result; }, -EEXIST},
      {"readlink of a directory", [&] { return adapter_->readlink("", dir_ino, &target); }, -EINVAL},
      {"rename of a directory onto a file", [&] { return adapter_->rename("", 1, "dir", 1, "file"); },
       -ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
  // The refused readlink must not have written its output pointer.
  EXPECT_EQ(target, nullptr);
  EXPECT_TRUE(Listed(1, "dir"));
  EXPECT_TRUE(Listed(1, "file"));

  // Calls the adapter directly with a prepared reply. The inode 77 and the two timeouts of -1 must
  // survive the failure, because the outputs are filled only after the service has succeeded.
  EntryReply failed;
  failed.st.st_ino = 77;
  failed.result = adapter_->mkdir("", 1, "file", 0755, &failed.st, &failed.attr_timeout,
                                  &failed.entry_timeout);
  EXPECT_EQ(failed.result, -EEXIST);
  EXPECT_EQ(failed.st.st_ino, 77u);
  EXPECT_EQ(failed.attr_timeout, -1);
  EXPECT_EQ(failed.entry_timeout, -1);
}

TEST_F(NamespaceOperationsTest, OnlyTheRetriedOperationsFollowADirectoryReplacedUnderTheKernel) {
  StartAdapter("alpha");
  metadata().MakeDirectory(1, "dir");
  // Keeps the number the kernel got for the directory before it was replaced. The calls below use
  // this old number.
  const uint64_t old_dir = Found(1, "dir");
  ASSERT_NE(old_dir, 0u);
  adapter_->increment_lookup_count("", old_dir, 1);
  // Another client puts a regular file in the directory's place.
  metadata().ReplaceFile(1, "dir");

  // Run once: the old number's ENOENT reaches the caller.
  EXPECT_EQ(adapter_->unlink("", old_dir, "x"), -ENOENT);
  EXPECT_EQ(adapter_->rmdir("", old_dir, "x"), -ENOENT);
  // Retried: the name is followed to the file that holds it now, which is
  // no directory.
  EXPECT_EQ(Mkdir(old_dir, "x").result, -ENOTDIR);
  EXPECT_EQ(Symlink("t", old_dir, "x").result, -ENOTDIR);
}

// Three separate files make the result visible by inode number: "target" keeps its number after
// the refused rename and takes over that of "second" after the plain one.
TEST_F(NamespaceOperationsTest, RenameKeepsAnExistingTargetOnlyWhenAskedTo) {
  StartAdapter("alpha");
  const int64_t keep = metadata().MakeFile(1, "target");
  const int64_t first = metadata().MakeFile(1, "first");
  const int64_t second = metadata().MakeFile(1, "second");

  EXPECT_EQ(adapter_->rename("", 1, "first", 1, "target", /*no_replace=*/true), -EEXIST);
  // A refused rename must leave both names where they were, so source and target are looked up.
  EXPECT_EQ(Found(1, "target"), Kernel(keep));
  EXPECT_EQ(Found(1, "first"), Kernel(first));
  // Guards the back() below, which is undefined on an empty vector.
  ASSERT_FALSE(metadata().LastRequests<pbrpc::RenameRequest>(kPosix, MetadataProc::kRename).empty());
  EXPECT_TRUE(
      metadata().LastRequests<pbrpc::RenameRequest>(kPosix, MetadataProc::kRename).back().fail_if_target_exists());

  EXPECT_EQ(adapter_->rename("", 1, "second", 1, "target"), 0);
  EXPECT_EQ(Found(1, "target"), Kernel(second));
  // The last recorded request is now the plain rename's. It must carry none of the optional
  // conditions, so an existing target is simply replaced.
  const pbrpc::RenameRequest plain =
      metadata().LastRequests<pbrpc::RenameRequest>(kPosix, MetadataProc::kRename).back();
  EXPECT_FALSE(plain.fail_if_target_exists());
  EXPECT_FALSE(plain.replace_all_links());
  EXPECT_FALSE(plain.has_expected_target_atime());
}

TEST_F(NamespaceOperationsTest, MknodLeavesNoRegularFileOpenAndMakesOtherTypesAsSpecialFiles) {
  StartAdapter("alpha");
  metadata().MakeFile(1, "taken");
  // The volume's table of open files is where a handle left behind by mknod would show.
  VolumeHandle* volume = Operations("alpha")->open_volume();

  const EntryReply file = Mknod(1, "plain", S_IFREG | 0640);
  ASSERT_EQ(file.result, 0);
  EXPECT_EQ(file.st.st_ino, Kernel(IdOf(1, "plain")));
  EXPECT_TRUE(S_ISREG(file.st.st_mode));
  EXPECT_EQ(file.st.st_mode & 0777, 0640u);
  EXPECT_GT(file.attr_timeout, 0);
  // An exclusive, read-only create in the cluster's flag encoding, and no
  // open file left behind.
  ASSERT_FALSE(metadata().open_requests().empty());
  EXPECT_EQ(metadata().open_requests().back().flags(), 1280u);
  EXPECT_EQ(volume->open_files().size(), 0u);
  // The exclusive create refuses the existing name, and the failed attempt must not leave an open
  // file either.
  EXPECT_EQ(Mknod(1, "taken", S_IFREG | 0644).result, -EEXIST);
  EXPECT_EQ(volume->open_files().size(), 0u);
  // Has to be checked before the loop below, which does send special-file requests. It shows that
  // regular files take the create-and-close path alone.
  EXPECT_EQ(metadata().call_count(kPosix, MetadataProc::kCreateSpecialFile), 0u);

  struct Case {
    const char* name;
    mode_t mode;
    uint64_t rdev;
  };
  // The terminal has a real device number, made from major 4 and minor 2; the FIFO and the socket
  // pass 0. The number must reach the service unchanged.
  for (const Case& c : {Case{"fifo", S_IFIFO | 0600, 0}, Case{"tty", S_IFCHR | 0620, makedev(4, 2)},
                        Case{"socket", S_IFSOCK | 0700, 0}}) {
    SCOPED_TRACE(c.name);
    const EntryReply special = Mknod(1, c.name, c.mode, c.rdev);
    ASSERT_EQ(special.result, 0);
    // Only the type bits are compared, so this checks the kind of file and not its permissions.
    EXPECT_EQ(special.st.st_mode & S_IFMT, c.mode & S_IFMT);
    EXPECT_EQ(special.st.st_ino, Kernel(IdOf(1, c.name)));
    const pbrpc::CreateSpecialFileRequest request =
        metadata().LastRequests<pbrpc::CreateSpecialFileRequest>(kPosix, MetadataProc::kCreateSpecialFile).back();
    EXPECT_EQ(request.name(), c.name);
    EXPECT_EQ(request.rdev(), int64_t(c.rdev));
  }
  // Special files are created without the exclusive flag of regular ones; here it is the service
  // that refuses the name already taken.
  EXPECT_EQ(Mknod(1, "fifo", S_IFIFO | 0600).result, -EEXIST);
}

TEST_F(NamespaceOperationsTest, EntryRepliesWithoutDefaultPermissionsCarryNoEntryTimeout) {
  for (const bool no_default_permissions : {false, true}) {
    SCOPED_TRACE(no_default_permissions ? "no-default-permissions" : "default permissions");
    // Both options are set, always to opposite values, so that the adapter sees a consistent pair.
    // The adapter is started after that, once per setting.
    options_.no_default_permissions_ = no_default_permissions;
    options_.default_permissions_ = !no_default_permissions;
    StartAdapter("alpha");
    // Both rounds work in the same volume, so equal names would collide: the directory is "d-d" in
    // the first round and "d-n" in the second.
    const std::string suffix = no_default_permissions ? "-n" : "-d";
    const int64_t file = metadata().MakeFile(1, "f" + suffix);
    const std::vector<EntryReply> replies = {Mkdir(1, "d" + suffix), Symlink("t", 1, "s" + suffix),
                                             Link(Kernel(file), 1, "l" + suffix)};
    for (const EntryReply& reply : replies) {
      ASSERT_EQ(reply.result, 0);
      // mkdir, symlink and link share one way of completing an entry, so their attribute timeouts
      // must agree. Without default permissions only the entry timeout drops to 0.
      EXPECT_EQ(reply.attr_timeout, replies.front().attr_timeout);
      EXPECT_EQ(reply.entry_timeout, no_default_permissions ? 0 : reply.attr_timeout);
    }
  }
}

TEST_F(NamespaceOperationsTest, TheMultiVolumeRootAnswersWithoutChangingAnything) {
  // An empty volume name starts the adapter on the multi-volume root, where inode 1 belongs to no
  // volume.
  StartAdapter("");
  const int64_t file = metadata().MakeFile(1, "x", {}, kBeta);
  char* target = nullptr;
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  // access is granted and mkdir tells a volume's name from any other; the rest get EPERM. Link(1,
  // 1) passes the same number twice, so it does not stop at the cross-volume check and reaches the
  // root's refusal.
  const std::vector<Case> cases = {
      {"access", [&] { return adapter_->access("", 1, W_OK | X_OK); }, 0},
      {"mkdir of a volume's name", [&] { return Mkdir(1, "beta").result; }, -EEXIST},
      {"mkdir of another name", [&] { return Mkdir(1, "gamma").result; }, -EPERM},
      {"readlink", [&] { return adapter_->readlink("", 1, &target); }, -EPERM},
      {"unlink", [&] { return adapter_->unlink("", 1, "beta"); }, -EPERM},
      {"rmdir", [&] { return adapter_->rmdir("", 1, "beta"); }, -EPERM},
      {"rename", [&] { return adapter_->rename("", 1, "beta", 1, "gamma"); }, -EPERM},
      {"symlink", [&] { return Symlink("beta", 1, "gamma").result; }, -EPERM},
      {"link", [&] { return Link(1, 1, "gamma").result; }, -EPERM},
      {"mknod of a file", [&] { return Mknod(1, "gamma", S_IFREG | 0644).result; }, -EPERM},
      {"mknod of a FIFO", [&] { return Mknod(1, "gamma", S_IFIFO | 0644).result; }, -EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_EQ(target, nullptr);
  // The root's answers must come from the adapter itself, so the double may not have seen a single
  // namespace request.
  EXPECT_EQ(Changes(), 0u);
  EXPECT_FALSE(Listed(1, "gamma", kBeta));

  // Between two volumes: EXDEV before any service is asked.
  const uint64_t beta_root = Kernel("beta", 1);
  const uint64_t alpha_root = Kernel("alpha", 1);
  EXPECT_EQ(adapter_->rename("", beta_root, "x", alpha_root, "x"), -EXDEV);
  EXPECT_EQ(Link(Kernel("beta", file), alpha_root, "x").result, -EXDEV);
  // Still 0 after the two refusals, which shows that the volumes are compared before a request is
  // sent.
  EXPECT_EQ(Changes(), 0u);
  EXPECT_TRUE(Listed(1, "x", kBeta));

  // Inside one volume of the same mount the operations work as ever.
  const EntryReply inside = Mkdir(beta_root, "made");
  ASSERT_EQ(inside.result, 0);
  EXPECT_EQ(inside.st.st_ino, Kernel("beta", IdOf(1, "made", kBeta)));
  // Both directories lie in beta, so the cross-volume check lets the rename through to the
  // service.
  EXPECT_EQ(adapter_->rename("", beta_root, "x", inside.st.st_ino, "y"), 0);
}

// Builds a volume record with 100 of 250 blocks available. The inode count is left unset when none
// is given, which is a different case from a count of 0.
dir::StatVolumeResponse::StatRecord Record(std::optional<int64_t> inodes) {
  dir::StatVolumeResponse::StatRecord record;
  record.set_bsize(4096);
  record.set_bavail(100);
  record.set_blocks(250);
  record.set_fsid("fs");
  record.set_namemax(1024);
  if (inodes) record.set_inodes(*inodes);
  return record;
}

// f_files stays at the largest signed 64-bit value, and a known inode count is subtracted from it
// for f_ffree: kMax - 10 for 10 inodes, the full kMax when the record has no count.
TEST_F(NamespaceOperationsTest, StatfsReportsTheRegistrysRecord) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::optional<int64_t> inodes;
    uint64_t free_files;
  };
  for (const Case& c : {Case{std::nullopt, kMax}, Case{10, kMax - 10}}) {
    SCOPED_TRACE(c.inodes ? "inodes 10" : "no inodes");
    volumes_.SetStatRecords(std::vector{Record(c.inodes)});
    StartAdapter("alpha");
    struct statvfs st {};
    ASSERT_EQ(adapter_->statfs("", 1, &st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    EXPECT_EQ(st.f_frsize, 4096u);
    EXPECT_EQ(st.f_blocks, 250u);
    // The record has one figure for available space, and it serves as both f_bfree and f_bavail.
    EXPECT_EQ(st.f_bfree, 100u);
    EXPECT_EQ(st.f_bavail, 100u);
    EXPECT_EQ(st.f_files, kMax);
    EXPECT_EQ(st.f_ffree, c.free_files);
    EXPECT_EQ(st.f_namemax, 1024u);
  }

  // Two records for one volume are no answer.
  volumes_.SetStatRecords(std::vector{Record(1), Record(2)});
  StartAdapter("alpha");
  struct statvfs st {};
  EXPECT_EQ(adapter_->statfs("", 1, &st), -EIO);
}

TEST_F(NamespaceOperationsTest, StatfsOfTheMultiVolumeRootIsTheTenantsOrZeroForManyTenants) {
  volumes_.SetStatRecords(std::vector{Record(std::nullopt)});
  StartAdapter("");
  struct statvfs st {};
  // The root has no volume operations, so this answer is the effective tenant's record.
  ASSERT_EQ(adapter_->statfs("", 1, &st), 0);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_GT(st.f_blocks, 0u);
  EXPECT_EQ(st.f_bfree, st.f_bavail);
  // The root's next lookups fetch the volume list first.
  EXPECT_TRUE(adapter_->client()->volume_translator()->MappingNeedsRefresh());

  // Less than nothing available, as the registry may answer, is none.
  volumes_.SetLogicalAvailableBytes(-4096 * 1000);
  StartAdapter("");
  ASSERT_EQ(adapter_->statfs("", 1, &st), 0);
  EXPECT_EQ(st.f_bavail, 0u);
  EXPECT_EQ(st.f_bfree, 0u);
  // Removes the override, so that it does not affect the adapter started next.
  volumes_.SetLogicalAvailableBytes(std::nullopt);

  StartAdapter("", /*multi_tenant=*/true);
  // Filling the structure with ones first makes sure that the zeros found afterwards were written
  // by statfs.
  std::memset(&st, 0xff, sizeof(st));
  ASSERT_EQ(adapter_->statfs("", 1, &st), 0);
  struct statvfs zero {};
  // Compares the raw bytes, so a field that statfs left untouched would show up without being
  // named here.
  EXPECT_EQ(std::memcmp(&st, &zero, sizeof(st)), 0);
}

}  // namespace
}  // namespace lowlevel_adapter_namespace_test
}  // namespace velmora
