// The path adapter's operations over the test cluster: the synthetic
// attributes of a multi-volume root and the global inode numbers, access,
// the namespace changes with their refusals, the attribute-change records
// as the metadata double receives them, statfs, the flag ioctls, the
// operations that open a volume that is not open yet, and the services on
// an open file and the data deletion by path.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/range.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/highlevel_adapter_test_support.h"
#include "registry/DIRVOLUMES.pb.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/wait_until.h"
#include "time/global_time.h"
#include "volume/client_implementation.h"
#include "volume/credentials_cache_unix.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {
namespace highlevel_adapter_paths_test {
namespace {

using highlevel_adapter_testing::kAlpha;
using highlevel_adapter_testing::kBeta;
using testcluster::MetadataFile;
using testcluster::MetadataProc;

// Exercises the path calls against service doubles and judges them by the errno returned, the
// state left in the doubles and the requests recorded there. A test first creates its files and
// options, then starts the adapter on one volume or on the multi-volume root, and clears the
// recorded calls before a stretch whose requests it counts. Directory id 1 is a volume's root, so
// entries are looked up by parent id and name. Some checks count what was not sent: a refusal must
// leave the change counter or the open-volume count as it was.
class HighlevelPathsTest : public highlevel_adapter_testing::HighlevelAdapterTestBase {
 protected:
  // Asks for the POSIX attributes and leaves out extended attributes and ACLs. Without force_open,
  // a volume that is not open is not opened just for being looked at.
  int GetAttr(const std::string& path, pbrpc::Stat* out, bool force_open = false) {
    return highlevel_->getattr(path.c_str(), force_open, false, true, true, out);
  }
  // Goes by the directory's entries, so it also finds a further hard link to a file that was made
  // under another name.
  bool Listed(int64_t parent, const std::string& name, const std::string& volume = kAlpha) {
    for (const std::string& entry : metadata().Names(parent, volume)) {
      if (entry == name) return true;
    }
    return false;
  }
  // Goes by the parent and name recorded in the file itself, searching the ids below 4096. The
  // result is a copy taken now; later changes to the file do not show in it.
  std::optional<MetadataFile> Named(int64_t parent, const std::string& name,
                                    const std::string& volume = kAlpha) {
    for (int64_t id = 1; id < 4096; ++id) {
      std::optional<MetadataFile> file = metadata().file(id, volume);
      if (file && file->parent_id == parent && file->name == name) return file;
    }
    return std::nullopt;
  }
  // Access checks and opens are counted too, although they need not change anything, so 0 means
  // that none of these requests was sent. GetAttr is left out on purpose: callers that care about
  // it count it separately.
  size_t Changes() {
    size_t calls = 0;
    for (const uint32_t proc :
         {MetadataProc::kMkdir, MetadataProc::kUnlink, MetadataProc::kRmdir, MetadataProc::kSymlink,
          MetadataProc::kRename, MetadataProc::kLink, MetadataProc::kCreateOrOpen,
          MetadataProc::kCreateSpecialFile, MetadataProc::kSetAttr, MetadataProc::kAccess}) {
      calls += Calls(proc);
    }
    return calls;
  }
  size_t OpenVolumes() { return highlevel_->client()->open_volume_count(); }
};

TEST_F(HighlevelPathsTest, AMultiVolumeRootAnswersItsSyntheticLevelsWithoutAnyService) {
  // Made in the second volume, so that reaching it requires opening that volume through the
  // multi-volume root.
  const int64_t file = metadata().MakeFile(1, "file", MetadataFile{.size = 5}, kBeta);
  options_.global_inode_numbers_ = true;
  StartHighlevel("");
  // Start-up may have sent requests of its own; clearing them here lets the zero counts below
  // speak for the calls of this test alone.
  metadata().ClearCalls();

  pbrpc::Stat root;
  ASSERT_EQ(GetAttr("/", &root), 0);
  EXPECT_EQ(root.file_id(), 1);
  // 040777 is the directory type, 040000, plus full permissions.
  EXPECT_EQ(root.posix_attrs().mode(), 040777);
  EXPECT_EQ(root.posix_attrs().nlinks(), 1);
  EXPECT_EQ(root.posix_attrs().owner(), "velmora");
  EXPECT_EQ(root.posix_attrs().group(), "nobody");
  EXPECT_GT(root.posix_attrs().mtime_s(), 0);
  // A volume not open yet is a plain directory, and stays closed.
  pbrpc::Stat unopened;
  ASSERT_EQ(GetAttr("/beta", &unopened), 0);
  EXPECT_EQ(unopened.file_id(), 1);
  EXPECT_EQ(unopened.posix_attrs().owner(), "nobody");
  // The missing time tells the two made-up records apart: the root's carries a current time, an
  // unopened volume's carries none.
  EXPECT_FALSE(unopened.posix_attrs().has_mtime_s());
  EXPECT_EQ(OpenVolumes(), 0u);
  // The synthetic directories grant every access.
  for (const int mask : {F_OK, R_OK, W_OK, X_OK, R_OK | W_OK | X_OK}) {
    EXPECT_EQ(highlevel_->access("/", mask), 0);
    EXPECT_EQ(highlevel_->access("/beta", mask), 0);
  }
  // GetAttr is checked by itself because Changes does not include it.
  EXPECT_EQ(metadata().call_count(MetadataProc::kPosixInterfaceId, MetadataProc::kGetAttr), 0u);
  EXPECT_EQ(Changes(), 0u);

  // Below the volume's root the volume opens; the file is numbered as the
  // kernel sees it, and with local numbers its own id comes back.
  pbrpc::Stat stat;
  ASSERT_EQ(GetAttr("/beta/file", &stat), 0);
  MultiVolumeAddressTranslator* translator = highlevel_->client()->volume_translator();
  // The expected number comes from the client's own translator, asked with the volume, snapshot
  // version 0 and the local id, as getattr does.
  EXPECT_EQ(stat.file_id(), static_cast<int64_t>(
                                translator->GetGlobalAddress("beta", 0, file_id_t(file)).Get()));
  // Guards against a translation that hands back the local id, which the comparison above alone
  // would not notice.
  EXPECT_NE(stat.file_id(), file);
  EXPECT_EQ(stat.posix_attrs().size(), 5);
  // Once open, the volume's directory shows its real root.
  ASSERT_EQ(GetAttr("/beta", &stat), 0);
  EXPECT_EQ(stat.posix_attrs().owner(), "root");
  // Changed while the adapter runs; getattr reads the option on each call, so no restart is
  // needed.
  options_.global_inode_numbers_ = false;
  ASSERT_EQ(GetAttr("/beta/file", &stat), 0);
  EXPECT_EQ(stat.file_id(), file);
}

TEST_F(HighlevelPathsTest, GetattrShowsAnOverlaysReadThroughLimitAndMapsFailures) {
  // The limit is larger than the file's own 10 bytes, so the two possible answers cannot be
  // confused.
  metadata().MakeFile(1, "overlay", MetadataFile{.size = 10, .read_through_limit = 4096});
  StartHighlevel("alpha");
  pbrpc::Stat stat;
  ASSERT_EQ(GetAttr("/overlay", &stat), 0);
  EXPECT_EQ(stat.posix_attrs().size(), 4096);
  // The service's failures arrive as negative errnos: a missing name, then a path that goes on
  // below a regular file.
  EXPECT_EQ(GetAttr("/missing", &stat), -ENOENT);
  EXPECT_EQ(GetAttr("/overlay/below", &stat), -ENOTDIR);
}

TEST_F(HighlevelPathsTest, EachNamespaceOperationChangesTheVolume) {
  // The id is kept because the file is renamed later, and the truncate at the end has to reach
  // this same file.
  const int64_t file = metadata().MakeFile(1, "file");
  metadata().MakeSymlink(1, "link", "/some/target");
  StartHighlevel("alpha");

  ASSERT_EQ(highlevel_->mkdir("/dir", 0750), 0);
  const std::optional<MetadataFile> dir = Named(1, "dir");
  ASSERT_TRUE(dir);
  // The stored mode also has type bits; 07777 leaves the permission and set-id bits to compare.
  EXPECT_EQ(dir->mode & 07777, 0750);
  EXPECT_EQ(highlevel_->mkdir("/dir", 0750), -EEXIST);

  // A regular file takes mknod's create-and-close branch; the fifo further down takes the
  // special-file branch.
  ASSERT_EQ(highlevel_->mknod("/dir/regular", S_IFREG | 0640, 0), 0);
  const std::optional<MetadataFile> regular = Named(dir->file_id, "regular");
  ASSERT_TRUE(regular);
  EXPECT_EQ(regular->mode, S_IFREG | 0640);
  // The exclusive create refuses an existing name.
  EXPECT_EQ(highlevel_->mknod("/dir/regular", S_IFREG | 0640, 0), -EEXIST);
  // A fifo has no use for a device number, but 77 shows that the argument is carried through to
  // the stored record.
  ASSERT_EQ(highlevel_->mknod("/dir/fifo", S_IFIFO | 0644, 77), 0);
  const std::optional<MetadataFile> fifo = Named(dir->file_id, "fifo");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->mode & S_IFMT, S_IFIFO);
  EXPECT_EQ(fifo->rdev, 77);

  // A relative target with ".." would change if it were resolved like a path, so equality shows
  // that it is stored untouched.
  ASSERT_EQ(highlevel_->symlink("../not/normalised", "/dir/sym"), 0);
  const std::optional<MetadataFile> sym = Named(dir->file_id, "sym");
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->symlink_target, "../not/normalised");

  // Both names must be present afterwards; if the old one were gone, the call would have moved the
  // file and not linked it.
  ASSERT_EQ(highlevel_->link("/file", "/dir/second"), 0);
  EXPECT_TRUE(Listed(dir->file_id, "second"));
  EXPECT_TRUE(Listed(1, "file"));

  // A rename within one directory names the same parent twice.
  ASSERT_EQ(highlevel_->rename("/file", "/renamed"), 0);
  EXPECT_FALSE(Listed(1, "file"));
  EXPECT_TRUE(Listed(1, "renamed"));
  const std::vector<pbrpc::RenameRequest> renames =
      metadata().LastRequests<pbrpc::RenameRequest>(MetadataProc::kPosixInterfaceId,
                                                    MetadataProc::kRename);
  ASSERT_FALSE(renames.empty());
  // The request must name the target directory explicitly even when it is the source directory.
  EXPECT_EQ(renames.back().parent_id(), renames.back().new_parent_id());
  EXPECT_FALSE(renames.back().fail_if_target_exists());
  // With no-replace an existing target stays.
  EXPECT_EQ(highlevel_->rename("/renamed", "/dir/regular", true), -EEXIST);
  EXPECT_TRUE(Listed(dir->file_id, "regular"));
  EXPECT_TRUE(Listed(1, "renamed"));
  EXPECT_TRUE(metadata().LastRequests<pbrpc::RenameRequest>(MetadataProc::kPosixInterfaceId,
                                                            MetadataProc::kRename)
                  .back()
                  .fail_if_target_exists());

  // The directory still holds four entries, among them the hard link; it can go only after the
  // loop has removed them.
  EXPECT_EQ(highlevel_->rmdir("/dir"), -ENOTEMPTY);
  for (const char* path : {"/dir/second", "/dir/regular", "/dir/fifo", "/dir/sym"}) {
    EXPECT_EQ(highlevel_->unlink(path), 0) << path;
  }
  EXPECT_EQ(highlevel_->rmdir("/dir"), 0);
  EXPECT_FALSE(Listed(1, "dir"));
  // The directory no longer exists at this point, so the answer is about the name and not about
  // its type.
  EXPECT_EQ(highlevel_->unlink("/dir"), -ENOENT);

  // A ".." is resolved before the split, never sent as a name; the root
  // itself has no name to create or remove.
  ASSERT_EQ(highlevel_->mkdir("/x/../made", 0755), 0);
  EXPECT_TRUE(Listed(1, "made"));
  // The path reduces to the root and leaves no name for the new entry, which is the same case as
  // "/" in the next line.
  EXPECT_EQ(highlevel_->mkdir("/made/..", 0755), -EINVAL);
  EXPECT_EQ(highlevel_->rmdir("/"), -EINVAL);
  // Climbing above the root is refused, not cut back to "/renamed"; the next check shows that the
  // file of that name survived.
  EXPECT_EQ(highlevel_->unlink("/../renamed"), -EINVAL);
  EXPECT_TRUE(Listed(1, "renamed"));

  // truncate to a size, and a negative size refused.
  // truncate: a truncating write-only open of the file itself; a negative
  // size is refused before anything is sent.
  EXPECT_EQ(highlevel_->truncate("/renamed", 3), 0);
  ASSERT_FALSE(metadata().open_requests().empty());
  const pbrpc::CreateOrOpenRequest truncating = metadata().open_requests().back();
  // The file keeps its id across the rename, so the open must carry the id from the start of the
  // test.
  EXPECT_EQ(truncating.open_file_id(), file);
  EXPECT_EQ(truncating.flags(), pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY | pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC);
  // Taken between the two truncates: an unchanged count afterwards shows that the negative size
  // sent no open.
  const size_t opens = metadata().open_requests().size();
  EXPECT_EQ(highlevel_->truncate("/renamed", -1), -EINVAL);
  EXPECT_EQ(metadata().open_requests().size(), opens);
}

TEST_F(HighlevelPathsTest, ReadlinkCutsTheTargetToTheBuffer) {
  metadata().MakeSymlink(1, "link", "01234567");
  StartHighlevel("alpha");
  char buffer[16];
  // The target has 8 characters. Size 16 leaves room to spare, 9 fits exactly with the NUL, 5 cuts
  // to 4 characters, and 1 holds nothing but the NUL.
  const struct {
    size_t size;
    std::string expected;
  } kCases[] = {{16, "01234567"}, {9, "01234567"}, {5, "0123"}, {1, ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    // A filler that is not zero makes a missing or misplaced NUL visible; otherwise the one left
    // by the previous round could hide it.
    std::memset(buffer, 'z', sizeof(buffer));
    ASSERT_EQ(highlevel_->readlink("/link", buffer, c.size), 0);
    EXPECT_EQ(std::string(buffer), c.expected);
  }
  // No room for the NUL: refused, nothing written.
  std::memset(buffer, 'z', sizeof(buffer));
  EXPECT_EQ(highlevel_->readlink("/link", buffer, 0), -EINVAL);
  // The filler is still in place, so even the NUL was not written.
  EXPECT_EQ(buffer[0], 'z');
}

TEST_F(HighlevelPathsTest, EntriesBetweenVolumesOrDirectlyBelowTheRootAreRefused) {
  metadata().MakeFile(1, "file");
  metadata().MakeFile(1, "other", MetadataFile{}, kBeta);
  StartHighlevel("");
  // Open both volumes first, so only the refused calls are counted.
  pbrpc::Stat stat;
  ASSERT_EQ(GetAttr("/alpha/file", &stat), 0);
  ASSERT_EQ(GetAttr("/beta/other", &stat), 0);
  metadata().ClearCalls();

  // Both volumes are open and both parents resolve, so only the comparison of the two volumes can
  // give EXDEV.
  EXPECT_EQ(highlevel_->rename("/alpha/file", "/beta/file"), -EXDEV);
  EXPECT_EQ(highlevel_->link("/alpha/file", "/beta/file"), -EXDEV);
  EXPECT_EQ(Changes(), 0u);
  EXPECT_TRUE(Listed(1, "file"));
  // The root's entries are volumes: nothing is made or removed there.
  EXPECT_EQ(highlevel_->mkdir("/gamma", 0755), -EPERM);
  EXPECT_EQ(highlevel_->unlink("/alpha"), -EPERM);
  EXPECT_EQ(highlevel_->rmdir("/beta"), -EPERM);
  EXPECT_EQ(Changes(), 0u);
  // Inside one volume of the mount they work as ever.
  EXPECT_EQ(highlevel_->rename("/beta/other", "/beta/moved"), 0);
  EXPECT_TRUE(Listed(1, "moved", kBeta));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST_F(HighlevelPathsTest, ModeAndOwnerChangesSendBothFormsOfEachField) {
  metadata().MakeFile(1, "file");
  StartHighlevel("alpha");
  // The volume's own mapping, which chown also uses, supplies the expected names, so the test does
  // not depend on what the host calls id 0.
  CredentialsCacheUnix* names =
      highlevel_->GetVolumeInodeOperations("alpha")->volume_state();

  // 0104755 is a regular file, 0100000, with set-user-id, 04000, and 0755. It has to arrive whole,
  // with no part masked away.
  ASSERT_EQ(highlevel_->chmod("/file", 0104755), 0);
  std::vector<pbrpc::SetAttrRequest> sent = SetAttrs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_set(), static_cast<uint32_t>(pbrpc::SETATTR_MODE));
  EXPECT_EQ(sent[0].stbuf().posix_attrs().mode(), 0104755);
  EXPECT_EQ(sent[0].stbuf().obsolete_mode(), 0104755u);

  // Nothing to change: nothing resolved, nothing sent.
  metadata().ClearCalls();
  // The path does not exist, so a result of 0 is possible only if the call returned before
  // resolving it. The next line tries the overload that takes names.
  EXPECT_EQ(highlevel_->chown("/missing", static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(highlevel_->chown("/missing", std::string(), std::string()), 0);
  EXPECT_EQ(Changes(), 0u);

  // One case for the group alone, one for the owner alone and one for both; the mask must name
  // exactly what was given.
  const struct {
    uid_t uid;
    gid_t gid;
    uint32_t mask;
  } kIds[] = {
      {static_cast<uid_t>(-1), 0, pbrpc::SETATTR_GID},
      {0, static_cast<gid_t>(-1), pbrpc::SETATTR_UID},
      {0, 0, pbrpc::SETATTR_UID | pbrpc::SETATTR_GID},
  };
  for (const auto& c : kIds) {
    SCOPED_TRACE(c.mask);
    // Cleared for each case so that the single recorded request belongs to this case.
    metadata().ClearCalls();
    ASSERT_EQ(highlevel_->chown("/file", c.uid, c.gid), 0);
    sent = SetAttrs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to_set(), c.mask);
    const pbrpc::Stat& stat = sent[0].stbuf();
    // An unchanged field must stay at its neutral value in both forms, and must not carry the name
    // for id 0.
    const std::string user = (c.mask & pbrpc::SETATTR_UID) != 0 ? names->LookupUsername(0) : "";
    const std::string group = (c.mask & pbrpc::SETATTR_GID) != 0 ? names->LookupGroupname(0) : "";
    EXPECT_EQ(stat.posix_attrs().owner(), user);
    EXPECT_EQ(stat.obsolete_user_id(), user);
    EXPECT_EQ(stat.posix_attrs().group(), group);
    EXPECT_EQ(stat.obsolete_group_id(), group);
    // The rest is the neutral record.
    EXPECT_EQ(stat.posix_attrs().nlinks(), 1);
    // The mode is neutral as well, so sending an owner change cannot be mistaken for setting a
    // mode.
    EXPECT_EQ(stat.posix_attrs().mode(), 0);
  }

  // By names: sent as they are.
  metadata().ClearCalls();
  ASSERT_EQ(highlevel_->chown("/file", std::string(), std::string("staff")), 0);
  sent = SetAttrs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_set(), static_cast<uint32_t>(pbrpc::SETATTR_GID));
  EXPECT_EQ(sent[0].stbuf().posix_attrs().group(), "staff");
  EXPECT_EQ(sent[0].stbuf().obsolete_group_id(), "staff");
  EXPECT_EQ(sent[0].stbuf().posix_attrs().owner(), "");
  // Id 2 is the file made above. Reading it back shows that the double applied the change as well
  // as recording it.
  EXPECT_EQ(metadata().file(2, kAlpha)->group, "staff");
}

// The refusal comes from the name lookup on the client's side, so the absence of a SetAttr matters
// as much as the errno. The policy is set before the adapter starts, so that the volume is opened
// with it.
TEST_F(HighlevelPathsTest, AnIdTheVolumesMappingCannotNameIsRefusedWithEperm) {
  constexpr uid_t kNameless = 4242;
  pbrpc::VolumeConfiguration configuration;
  configuration.mutable_security_configuration()->set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN);
  metadata().SetVolumeConfiguration(kAlpha, configuration);
  metadata().MakeFile(1, "file");
  StartHighlevel("alpha");
  // The owner and the group are tried separately, each with the other left unchanged, so that both
  // lookups are seen to refuse the id.
  EXPECT_EQ(highlevel_->chown("/file", kNameless, static_cast<gid_t>(-1)), -EPERM);
  EXPECT_EQ(highlevel_->chown("/file", static_cast<uid_t>(-1), kNameless), -EPERM);
  EXPECT_TRUE(SetAttrs().empty());
}

TEST_F(HighlevelPathsTest, TimeChangesSendTheirSecondsAndOnlyUtimeNowMeansNow) {
  metadata().MakeFile(1, "file");
  StartHighlevel("alpha");
  // A marker in the expected columns, not a time to be sent; it works because no case uses -1 as a
  // real time.
  constexpr int64_t kNow = -1;
  // The omitted entries carry seconds such as 5 that must not appear in the request, so 0 is
  // expected there. Likewise the 99 beside UTIME_NOW must be ignored, while plain zeros must stay
  // the epoch.
  const struct {
    const char* name;
    struct timespec times[2];
    uint32_t mask;
    int64_t atime_s;  // kNow: the current second
    int64_t mtime_s;
  } kCases[] = {
      {"access omitted", {{5, UTIME_OMIT}, {7, 123}}, pbrpc::SETATTR_MTIME, 0, 7},
      {"the epoch", {{0, 0}, {0, 0}}, pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME, 0, 0},
      {"now", {{99, UTIME_NOW}, {0, UTIME_NOW}}, pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME, kNow,
       kNow},
      {"nanoseconds dropped", {{100, 999999999}, {1, UTIME_OMIT}}, pbrpc::SETATTR_ATIME, 100, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    metadata().ClearCalls();
    // The second can change during the call, so "now" is accepted anywhere between two readings of
    // the same clock, cut to seconds as the adapter does.
    const int64_t before_s = GetGlobalTimeMs() / 1000;
    ASSERT_EQ(highlevel_->utimens("/file", c.times), 0);
    const int64_t after_s = GetGlobalTimeMs() / 1000;
    const std::vector<pbrpc::SetAttrRequest> sent = SetAttrs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to_set(), c.mask);
    const pbrpc::Stat& stat = sent[0].stbuf();
    // Runs the same checks on the access and the modification time, each with its seconds, its
    // older nanosecond form and the expected value.
    for (const auto& [value, ns, expected] :
         {std::tuple{stat.posix_attrs().atime_s(), stat.obsolete_atime_ns(), c.atime_s},
          std::tuple{stat.posix_attrs().mtime_s(), stat.obsolete_mtime_ns(), c.mtime_s}}) {
      if (expected == kNow) {
        EXPECT_GE(value, before_s);
        EXPECT_LE(value, after_s);
      } else {
        EXPECT_EQ(value, expected);
      }
      // Holds for omitted times too, where both forms are 0. All values here are small enough that
      // the cap on seconds plays no part.
      EXPECT_EQ(ns, static_cast<uint64_t>(value) * 1'000'000'000ULL);
    }
  }
  // Both omitted: nothing resolved (the path need not exist), nothing sent.
  metadata().ClearCalls();
  const struct timespec omitted[2] = {{1, UTIME_OMIT}, {2, UTIME_OMIT}};
  EXPECT_EQ(highlevel_->utimens("/missing", omitted), 0);
  EXPECT_EQ(Changes(), 0u);

  // utime: the given seconds unchanged (0 too), or both the same second.
  metadata().ClearCalls();
  // The access time 0 tells a given epoch from a null `times`; both calls are sent first and then
  // compared by their position in the list.
  const struct utimbuf given {.actime = 0, .modtime = 1234};
  ASSERT_EQ(highlevel_->utime("/file", &given), 0);
  ASSERT_EQ(highlevel_->utime("/file", nullptr), 0);
  const std::vector<pbrpc::SetAttrRequest> sent = SetAttrs();
  ASSERT_EQ(sent.size(), 2u);
  for (const pbrpc::SetAttrRequest& request : sent) {
    EXPECT_EQ(request.to_set(), static_cast<uint32_t>(pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME));
  }
  EXPECT_EQ(sent[0].stbuf().posix_attrs().atime_s(), 0);
  EXPECT_EQ(sent[0].stbuf().posix_attrs().mtime_s(), 1234);
  // 1234 seconds times 1000000000.
  EXPECT_EQ(sent[0].stbuf().obsolete_mtime_ns(), 1'234'000'000'000ULL);
  EXPECT_GT(sent[1].stbuf().posix_attrs().atime_s(), 0);
  // Equality can be demanded because utime reads the clock once for both fields.
  EXPECT_EQ(sent[1].stbuf().posix_attrs().atime_s(), sent[1].stbuf().posix_attrs().mtime_s());
  // The second request came last, so its time is the one left in the file.
  EXPECT_EQ(metadata().file(2, kAlpha)->mtime_s, sent[1].stbuf().posix_attrs().mtime_s());
}
#pragma GCC diagnostic pop

// Without `inodes` the field stays unset and not 0, so the conversion's handling of a missing
// count can be tested. The blocks are given as total and available only.
dir::StatVolumeResponse::StatRecord StatRecord(std::optional<int64_t> inodes) {
  dir::StatVolumeResponse::StatRecord record;
  record.set_bsize(4096);
  record.set_blocks(1000);
  record.set_bavail(400);
  record.set_namemax(255);
  record.set_fsid("ignored");
  if (inodes) record.set_inodes(*inodes);
  return record;
}

TEST_F(HighlevelPathsTest, StatfsFillsTheRecordsFieldsAndLeavesTheRest) {
  // The volume has no fixed number of files, so the largest signed 64-bit value is reported as the
  // total. 10 used inodes leave that value minus 10 free; with no count given, all of them are
  // free.
  constexpr uint64_t kFiles = std::numeric_limits<int64_t>::max();
  const struct {
    std::optional<int64_t> inodes;
    uint64_t free_files;
  } kCases[] = {{10, kFiles - 10}, {std::nullopt, kFiles}};
  for (const auto& c : kCases) {
    // The records are replaced and the adapter started again for each case, so the figures of the
    // case before are not reused.
    volumes_.SetStatRecords(std::vector{StatRecord(c.inodes)});
    StartHighlevel("alpha");
    struct statvfs st {};
    // Marker values for fields the conversion does not write; finding 11, 12 and 13 afterwards
    // shows that they were left alone, even though the record has an fsid.
    st.f_favail = 11;
    st.f_fsid = 12;
    st.f_flag = 13;
    ASSERT_EQ(highlevel_->statfs("/", &st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    EXPECT_EQ(st.f_frsize, 4096u);
    EXPECT_EQ(st.f_blocks, 1000u);
    // The record has no separate count of free blocks, so the available ones, 400, serve for both
    // fields.
    EXPECT_EQ(st.f_bfree, 400u);
    EXPECT_EQ(st.f_bavail, 400u);
    EXPECT_EQ(st.f_files, kFiles);
    EXPECT_EQ(st.f_ffree, c.free_files);
    EXPECT_EQ(st.f_namemax, 255u);
    EXPECT_EQ(st.f_favail, 11u);
    EXPECT_EQ(st.f_fsid, 12u);
    EXPECT_EQ(st.f_flag, 13u);
  }
  // The multi-volume root: the tenant's volumes together, asked once
  // within the statistics' lifetime.
  volumes_.SetStatRecords(std::vector{StatRecord(std::nullopt)});
  StartHighlevel("");
  // The start may already have asked for statistics, so the count is compared with this value and
  // not with 0.
  const size_t asked_before = volumes_.stat_requests().size();
  struct statvfs st {};
  ASSERT_EQ(highlevel_->statfs("/", &st), 0);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_GT(st.f_blocks, 0u);
  ASSERT_EQ(highlevel_->statfs("/", &st), 0);
  // Two calls but one request: the second was answered from figures still held by the client.
  EXPECT_EQ(volumes_.stat_requests().size(), asked_before + 1);
}

TEST_F(HighlevelPathsTest, TheFlagIoctlsReadAndWriteOnlyTheImmutableFlag) {
  metadata().MakeFile(1, "plain");
  const int64_t fixed = metadata().MakeFile(1, "fixed", MetadataFile{.immutable = true});
  StartHighlevel("alpha");

  // All bits are set beforehand, so a result of 0 proves that the whole 64-bit value was written
  // and not just its lower half.
  uint64_t flags = ~uint64_t{0};
  ASSERT_EQ(highlevel_->ioctl("/plain", FS_IOC_GETFLAGS, &flags), 0);
  EXPECT_EQ(flags, 0u);
  flags = ~uint64_t{0};
  ASSERT_EQ(highlevel_->ioctl("/fixed", FS_IOC_GETFLAGS, &flags), 0);
  EXPECT_EQ(flags, uint64_t{FS_IMMUTABLE_FL});
  struct fsxattr xattr {};
  // A leftover value in a field that has no counterpart here; finding 0 shows that the entire
  // structure was replaced.
  xattr.fsx_extsize = 99;
  ASSERT_EQ(highlevel_->ioctl("/fixed", FS_IOC_FSGETXATTR, &xattr), 0);
  EXPECT_EQ(xattr.fsx_xflags, uint32_t{FS_XFLAG_IMMUTABLE});
  EXPECT_EQ(xattr.fsx_extsize, 0u);

  // Append-only is not kept: setting it clears immutable and sets nothing.
  metadata().ClearCalls();
  uint32_t append_only = FS_APPEND_FL;
  ASSERT_EQ(highlevel_->ioctl("/fixed", FS_IOC_SETFLAGS, &append_only), 0);
  // The new flags replace the old ones as a set: immutable is not among them, so it is cleared,
  // and the request names that attribute alone.
  EXPECT_FALSE(metadata().file(fixed, kAlpha)->immutable);
  const std::vector<pbrpc::SetAttrRequest> sent = SetAttrs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_set(), static_cast<uint32_t>(pbrpc::SETATTR_IMMUTABLE));
  xattr = {};
  xattr.fsx_xflags = FS_XFLAG_IMMUTABLE;
  ASSERT_EQ(highlevel_->ioctl("/plain", FS_IOC_FSSETXATTR, &xattr), 0);

  // Another command, or the right one with another size, is refused
  // before any service is asked and leaves the buffer alone.
  metadata().ClearCalls();
  unsigned char buffer[64];
  std::memset(buffer, 0x5a, sizeof(buffer));
  // The mask clears bits 16 to 29, the size field, and 32 is put there. The structure has 28
  // bytes, so the command matches in all but its size.
  const unsigned int resized = (FS_IOC_FSGETXATTR & ~(0x3FFFu << 16)) | (32u << 16);
  for (const unsigned int command : {resized, static_cast<unsigned int>(FS_IOC_GETVERSION)}) {
    EXPECT_EQ(highlevel_->ioctl("/fixed", command, buffer), -EINVAL) << command;
  }
  // Every byte is compared, so even a partial answer written before the refusal would be noticed.
  for (const unsigned char byte : buffer) ASSERT_EQ(byte, 0x5a);
  EXPECT_EQ(metadata().call_count(MetadataProc::kPosixInterfaceId, MetadataProc::kGetAttr), 0u);
  EXPECT_TRUE(SetAttrs().empty());
}

TEST_F(HighlevelPathsTest, ChangesToAVolumeNotOpenYetOpenItAndTheRootRefusesThem) {
  const int64_t file = metadata().MakeFile(1, "file", MetadataFile{.size = 9}, kBeta);
  StartHighlevel("");
  ASSERT_EQ(OpenVolumes(), 0u);
  // The volume's own directory: resolved without operations, then opened.
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  EXPECT_EQ(highlevel_->utimens("/beta", now), 0);
  // A time change goes through ResolveForChange, so the volume is now open, unlike after a plain
  // getattr of its directory.
  EXPECT_EQ(OpenVolumes(), 1u);
  EXPECT_EQ(SetAttrs().size(), 1u);
  EXPECT_EQ(highlevel_->truncate("/beta/file", 2), 0);
  ASSERT_FALSE(metadata().open_requests().empty());
  // The truncate reaches the file by its local id within the volume.
  EXPECT_EQ(metadata().open_requests().back().open_file_id(), file);
  uint32_t flags = 7;
  EXPECT_EQ(highlevel_->ioctl("/alpha", FS_IOC_GETFLAGS, &flags), 0);
  EXPECT_EQ(flags, 0u);
  // The ioctl on the other volume's own directory opened that one too.
  EXPECT_EQ(OpenVolumes(), 2u);

  // The multi-volume root itself is not a file to change.
  metadata().ClearCalls();
  // These calls share one resolver, which refuses the root before any request is built; the zero
  // count at the end confirms it for all of them together.
  EXPECT_EQ(highlevel_->truncate("/", 0), -EPERM);
  EXPECT_EQ(highlevel_->utime("/", nullptr), -EPERM);
  EXPECT_EQ(highlevel_->utimens("/", now), -EPERM);
  EXPECT_EQ(highlevel_->ioctl("/", FS_IOC_GETFLAGS, &flags), -EPERM);
  EXPECT_EQ(highlevel_->DeleteFileData("/", pbrpc::FileStorageDescriptor()), -EPERM);
  EXPECT_EQ(highlevel_->DeleteFileData("", pbrpc::FileStorageDescriptor()), -EPERM);
  EXPECT_EQ(Changes(), 0u);
}

TEST_F(HighlevelPathsTest, OpenFileServicesAndDataDeletionByPath) {
  const int64_t file = metadata().MakeFile(1, "file");
  StartHighlevel("alpha");
  // Taken from the adapter, so the handle opened below belongs to the same volume object on which
  // its services then work.
  const std::shared_ptr<InodeOperations> operations = highlevel_->GetVolumeInodeOperations("alpha");
  pbrpc::Stat stat;
  OpenParameters parameters;
  parameters.file_id = file_id_t(file);
  parameters.flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
  parameters.stat = &stat;
  // Open hands over ownership, which the unique_ptr takes at once so that a failed assertion does
  // not leak the handle.
  std::unique_ptr<FileHandle> handle(operations->Open(parameters));
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(handle->Write("0123456789", Range(0, 10), false, false, nullptr), 10);
  // The written bytes must leave the client first; the test later looks for them in the file
  // store.
  handle->Flush();
  // The size reaches the metadata service and comes back as recorded.
  EXPECT_EQ(highlevel_->MaybePushFileSizeToMetadata(handle.get()), 10);
  EXPECT_EQ(metadata().file(file, kAlpha)->size, 10);
  // A file without an underlay has nothing to merge from: an errno, no
  // exception.
  EXPECT_EQ(highlevel_->merge(handle.get(), 0, 4096, 0), -ESTALE);
  handle->Close();
  // The handle is closed and destroyed before its data is deleted, so nothing is still using the
  // objects.
  handle.reset();

  const std::string stored = metadata().GlobalFileId(file);
  // The data has to be there beforehand, or the later wait for an empty store would succeed
  // without any deletion.
  ASSERT_FALSE(files_.storage().store().FileIdsWithPrefix(stored).empty());
  // The descriptor is the one the metadata double gives out on an open, which names the storage
  // objects independently of the path.
  const pbrpc::FileStorageDescriptor descriptor = metadata().OpenResponse(file).file_storage_descriptor();
  // The path (given without or with its leading "/") only selects the
  // volume; the descriptor names the data.
  EXPECT_EQ(highlevel_->DeleteFileData("file", descriptor), 0);
  // The volume deletes the objects in the background.
  EXPECT_TRUE(WaitUntil(
      [&] { return files_.storage().store().FileIdsWithPrefix(stored).empty(); }));
  // The objects are already gone, yet the call still gives 0: it reports the handing over, not
  // what was found in the store.
  EXPECT_EQ(highlevel_->DeleteFileData("/file", descriptor), 0);
  // The descriptor is good, but the path has to resolve before the deletion is started.
  EXPECT_EQ(highlevel_->DeleteFileData("missing", descriptor), -ENOENT);
}

}  // namespace
}  // namespace highlevel_adapter_paths_test
}  // namespace velmora
