// The path adapter's calls by file id over the test cluster: the fatal
// preconditions, the conditional unlink and rename as the metadata double
// receives and judges them, rmdir by parent and name, the prepend of a file
// as another's version, attributes by id, and the opens by id and from an
// open answer.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/highlevel_adapter.h"
#include "posix/highlevel_adapter_test_support.h"
#include "tests/cluster/metadata_service.h"

namespace velmora {
namespace highlevel_adapter_by_id_test {
namespace {

using highlevel_adapter_testing::kAlpha;
using highlevel_adapter_testing::kBeta;
using testcluster::MetadataFile;
using testcluster::MetadataProc;
using testcluster::MetadataTombstone;

// Drives the adapter from one side and inspects the metadata double from the other, so a test can
// compare a call's result with the request that was sent and with the directory state it left
// behind.
class HighlevelByIdTest : public highlevel_adapter_testing::HighlevelAdapterTestBase {
 protected:
  // Looks the name up in the double's own directory listing, without going through the adapter
  // under test. The volume defaults to kAlpha, so checks on the second volume must name it.
  bool Listed(int64_t parent, const std::string& name, const std::string& volume = kAlpha) {
    for (const std::string& entry : metadata().Names(parent, volume)) {
      if (entry == name) return true;
    }
    return false;
  }
  // The requests recorded by the double, with the newest at the back. Tests read back() straight
  // after the call they examine, before a clean-up call adds another; the list must not be empty
  // then.
  std::vector<pbrpc::UnlinkRequest> Unlinks() {
    return metadata().LastRequests<pbrpc::UnlinkRequest>(MetadataProc::kPosixInterfaceId,
                                                         MetadataProc::kUnlink);
  }
  std::vector<pbrpc::RenameRequest> Renames() {
    return metadata().LastRequests<pbrpc::RenameRequest>(MetadataProc::kPosixInterfaceId,
                                                         MetadataProc::kRename);
  }
};

using HighlevelByIdDeathTest = highlevel_adapter_testing::UnstartedHighlevelAdapterTest;

// Each call checks its arguments before anything else, in a fixed order:
// with every argument wrong, the first check named is the one that fails.
TEST_F(HighlevelByIdDeathTest, PreconditionsAreFatalInTheirOrder) {
  // The adapter in this fixture is not started, so reaching the assertion shows that the checks
  // need no mounted volume. EXPECT_DEATH runs the call in a child process, and the test carries on
  // after the abort.
  pbrpc::Stat stat;
  FileHandle* fh = nullptr;
  EXPECT_DEATH(highlevel_->getattrById("alpha", 0, 0, &stat), "Assertion has failed file_id != 0");
  EXPECT_DEATH(highlevel_->openById("alpha", 0, 0, O_RDONLY, 0, &fh, nullptr, false, true, false,
                                    nullptr, false, 0),
               "Assertion has failed file_id != 0");
  // Both the parent id and the name are wrong here, and the parent id must be the one reported.
  // The next call repairs the parent id, so the empty name is reported instead.
  EXPECT_DEATH(highlevel_->conditionalUnlink("alpha", 0, "", 0, 0, false),
               "Assertion has failed parent_id != 0");
  EXPECT_DEATH(highlevel_->conditionalUnlink("alpha", 1, "", 0, 0, false),
               "Assertion has failed strlen\\(name\\) > 0");
  EXPECT_DEATH(highlevel_->rmdirByParentAndName("alpha", 0, ""), "Assertion has failed parent_id != 0");
  EXPECT_DEATH(highlevel_->rmdirByParentAndName("alpha", 1, ""),
               "Assertion has failed strlen\\(name\\) > 0");
  // A row of rename arguments and the check expected to stop it.
  struct Rename {
    int64_t parent;
    const char* name;
    int64_t new_parent;
    const char* new_name;
    // Used as a regular expression by EXPECT_DEATH, which is why the parentheses in the rows are
    // escaped.
    const char* failed;
  };
  // Each row mends the argument that stopped the row before it, so the failure moves one check
  // further: source parent, source name, target parent, target name.
  for (const Rename& r : std::vector<Rename>{{0, "", 0, "", "parent_id != 0"},
                                             {1, "", 0, "", "strlen\\(name\\) > 0"},
                                             {1, "a", 0, "", "new_parent_id != 0"},
                                             {1, "a", 1, "", "strlen\\(new_name\\) > 0"}}) {
    SCOPED_TRACE(r.failed);
    EXPECT_DEATH(highlevel_->conditionalRename("alpha", r.parent, r.name, r.new_parent, r.new_name,
                                               false, 0, 0, false, false, false),
                 std::string("Assertion has failed ") + r.failed);
  }
}

// The unlink's times go to the service only when above 0, the tombstone
// flag always; the service judges them.
TEST_F(HighlevelByIdTest, ConditionalUnlinkSendsOnlyTheTimesItHasAndTheServiceJudgesThem) {
  StartHighlevel("alpha");
  // The conditions and tombstone flag to pass, with the expected return value.
  struct Case {
    const char* what;
    int64_t atime;
    int64_t ctime;
    bool tombstone;
    int result;
  };
  // The file is made with atime 100 and ctime 200. The first row covers both values that mean no
  // condition, 0 and -1. The last asks for ctime 201 against the stored 200, so it is refused with
  // -EAGAIN.
  for (const Case& c : std::vector<Case>{
           {"no condition", 0, -1, true, 0},
           {"both times hold", 100, 200, false, 0},
           {"atime alone", 100, 0, true, 0},
           {"ctime does not hold", 0, 201, false, -EAGAIN},
       }) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, since a successful unlink removes it. The id is kept to compare with
    // the tombstone.
    const int64_t id = metadata().MakeFile(1, "f", MetadataFile{.atime_s = 100, .ctime_s = 200});
    // Tombstones pile up across the rows, so the checks below compare against the count before the
    // call and not against a fixed number.
    const size_t tombstones = metadata().tombstones(kAlpha).size();
    EXPECT_EQ(highlevel_->conditionalUnlink("alpha", 1, "f", c.atime, c.ctime, c.tombstone), c.result);
    const pbrpc::UnlinkRequest sent = Unlinks().back();
    EXPECT_EQ(sent.volume_uuid(), kAlpha);
    EXPECT_EQ(sent.parent_id(), 1);
    EXPECT_EQ(sent.name(), "f");
    // The snapshot version must be present even though it is 0, so presence and value are tested
    // separately.
    EXPECT_TRUE(sent.has_snapshot_version());
    EXPECT_EQ(sent.snapshot_version(), 0);
    // Presence follows the sign of the argument: the first row's ctime of -1 must be left out of
    // the request, not sent as a negative time.
    EXPECT_EQ(sent.has_expected_atime(), c.atime > 0);
    EXPECT_EQ(sent.has_expected_ctime(), c.ctime > 0);
    if (c.atime > 0) {
      EXPECT_EQ(sent.expected_atime(), c.atime);
    }
    if (c.ctime > 0) {
      EXPECT_EQ(sent.expected_ctime(), c.ctime);
    }
    EXPECT_TRUE(sent.has_create_metadata_tombstone());
    EXPECT_EQ(sent.create_metadata_tombstone(), c.tombstone);
    // A refused unlink must leave the entry in the directory, and a successful one must take it
    // out.
    EXPECT_EQ(Listed(1, "f"), c.result != 0);
    const std::vector<MetadataTombstone> now = metadata().tombstones(kAlpha);
    // A tombstone needs both the flag and a successful unlink, which holds for the first and third
    // rows. It records the parent, the name and the id of the removed file.
    if (c.result == 0 && c.tombstone) {
      ASSERT_EQ(now.size(), tombstones + 1);
      EXPECT_EQ(now.back(), (MetadataTombstone{.parent_id = 1, .name = "f", .file_id = id}));
    } else {
      EXPECT_EQ(now.size(), tombstones);
    }
    // After a refusal the file is still there and would be in the way of anything later using the
    // name, so it is removed without conditions. A failure here would spoil what follows, hence
    // the ASSERT.
    if (c.result != 0) {
      ASSERT_EQ(highlevel_->conditionalUnlink("alpha", 1, "f", 0, 0, false), 0);
    }
  }
  // A missing entry and an unknown volume look the same to the caller: both come back as -ENOENT.
  EXPECT_EQ(highlevel_->conditionalUnlink("alpha", 1, "gone", 0, 0, false), -ENOENT);
  EXPECT_EQ(highlevel_->conditionalUnlink("gamma", 1, "x", 0, 0, false), -ENOENT);

  // A single-volume mount serves no other volume: the name in the mounted
  // volume is not touched.
  metadata().MakeFile(1, "shared", {}, kAlpha);
  // The same name in both volumes shows whether a call meant for beta falls back to the mounted
  // alpha.
  metadata().MakeFile(1, "shared", {}, kBeta);
  EXPECT_EQ(highlevel_->conditionalUnlink("beta", 1, "shared", 0, 0, false), -ENOENT);
  EXPECT_TRUE(Listed(1, "shared", kAlpha));
  // The volume is named here by the value that requests carry as its UUID, so the adapter must
  // accept that as well as the plain name.
  EXPECT_EQ(highlevel_->conditionalUnlink(kAlpha, 1, "shared", 0, 0, false), 0);
  EXPECT_FALSE(Listed(1, "shared", kAlpha));
  // A multi-volume mount opens the named volume for the call.
  StartHighlevel("");
  // The same call gave -ENOENT under the single-volume mount above. Only the mount has changed,
  // and beta's entry is still there to be removed.
  EXPECT_EQ(highlevel_->conditionalUnlink("beta", 1, "shared", 0, 0, false), 0);
  EXPECT_FALSE(Listed(1, "shared", kBeta));
}

// Nests one directory in another so that the outer one is first refused and then, once its only
// entry is gone, removed by the very same call.
TEST_F(HighlevelByIdTest, RmdirByParentAndNameRemovesOnlyAnEmptyDirectory) {
  StartHighlevel("alpha");
  const int64_t full = metadata().MakeDirectory(1, "full");
  metadata().MakeDirectory(full, "empty");
  EXPECT_EQ(highlevel_->rmdirByParentAndName("alpha", 1, "full"), -ENOTEMPTY);
  EXPECT_EQ(highlevel_->rmdirByParentAndName("alpha", full, "empty"), 0);
  // Read before the outer directory is removed, so the newest request is the one for the inner
  // directory and its parent id is that of "full".
  const pbrpc::RmdirRequest sent =
      metadata()
          .LastRequests<pbrpc::RmdirRequest>(MetadataProc::kPosixInterfaceId, MetadataProc::kRmdir)
          .back();
  EXPECT_EQ(sent.parent_id(), full);
  EXPECT_EQ(sent.name(), "empty");
  EXPECT_EQ(sent.snapshot_version(), 0);
  EXPECT_EQ(highlevel_->rmdirByParentAndName("alpha", 1, "full"), 0);
  EXPECT_FALSE(Listed(1, "full"));
  // A plain file under a directory call must be refused with -ENOTDIR and not unlinked.
  metadata().MakeFile(1, "file");
  EXPECT_EQ(highlevel_->rmdirByParentAndName("alpha", 1, "file"), -ENOTDIR);
}

// The rename's flags always travel, its target times only above 0,
// replace_all_links only when set and never the prepend flag.
TEST_F(HighlevelByIdTest, ConditionalRenameSendsItsFieldsAndTheServiceJudgesTheTarget) {
  StartHighlevel("alpha");
  const int64_t dir = metadata().MakeDirectory(1, "d");
  // Whether a target stands in the way, the arguments to pass and the expected return value.
  struct Case {
    const char* what;
    bool target_exists;
    bool fail_if_target_exists;
    int64_t target_atime;
    int64_t target_ctime;
    bool no_update;
    bool tombstone;
    bool replace_all_links;
    int result;
  };
  // A target, where there is one, has atime 300 and ctime 400. Row two matches both and replaces
  // it. Row three fails on the flag alone, as its -5 sets no condition. Row four asks for 301
  // against 300. Row five demands a ctime where no target exists, which counts as a condition that
  // does not hold.
  for (const Case& c : std::vector<Case>{
           {"plain move", false, false, 0, 0, false, false, false, 0},
           {"over a target whose times hold", true, false, 300, 400, true, true, true, 0},
           {"target refused", true, true, 0, -5, false, false, false, -EEXIST},
           {"target time does not hold", true, false, 301, 0, false, true, false, -EAGAIN},
           {"a time but no target", false, false, 0, 400, false, false, false, -EAGAIN},
       }) {
    SCOPED_TRACE(c.what);
    const int64_t source = metadata().MakeFile(1, "src");
    // Stays empty when the row has no target. The tombstone check uses that to tell a plain move
    // from a replacement.
    std::optional<int64_t> target;
    if (c.target_exists) {
      target = metadata().MakeFile(dir, "dst", MetadataFile{.atime_s = 300, .ctime_s = 400});
    }
    const size_t tombstones = metadata().tombstones(kAlpha).size();
    EXPECT_EQ(highlevel_->conditionalRename("alpha", 1, "src", dir, "dst", c.fail_if_target_exists,
                                            c.target_atime, c.target_ctime, c.no_update, c.tombstone,
                                            c.replace_all_links),
              c.result);
    // The request is inspected for refused renames too, because the service and not the adapter
    // decides on the target.
    const pbrpc::RenameRequest sent = Renames().back();
    EXPECT_EQ(sent.parent_id(), 1);
    EXPECT_EQ(sent.name(), "src");
    EXPECT_EQ(sent.new_parent_id(), dir);
    EXPECT_EQ(sent.new_name(), "dst");
    EXPECT_TRUE(sent.has_snapshot_version());
    EXPECT_TRUE(sent.has_fail_if_target_exists());
    EXPECT_EQ(sent.fail_if_target_exists(), c.fail_if_target_exists);
    EXPECT_TRUE(sent.has_no_update_target_parent_directory_timestamps());
    EXPECT_EQ(sent.no_update_target_parent_directory_timestamps(), c.no_update);
    EXPECT_TRUE(sent.has_create_metadata_tombstone_for_target());
    EXPECT_EQ(sent.create_metadata_tombstone_for_target(), c.tombstone);
    // Row three passes a ctime of -5, which must not show up in the request.
    EXPECT_EQ(sent.has_expected_target_atime(), c.target_atime > 0);
    EXPECT_EQ(sent.has_expected_target_ctime(), c.target_ctime > 0);
    EXPECT_EQ(sent.has_replace_all_links(), c.replace_all_links);
    EXPECT_FALSE(sent.has_prepend_source_as_version());
    EXPECT_EQ(Listed(1, "src"), c.result != 0);
    const std::vector<MetadataTombstone> now = metadata().tombstones(kAlpha);
    // Three things are needed for a tombstone: success, the flag and a target that was replaced.
    // Row two alone has them; row four sets the flag but is refused, so the count must stand
    // still. The tombstone names the replaced target, not the source.
    if (c.result == 0 && c.tombstone && target) {
      ASSERT_EQ(now.size(), tombstones + 1);
      EXPECT_EQ(now.back(), (MetadataTombstone{.parent_id = dir, .name = "dst", .file_id = *target}));
    } else {
      EXPECT_EQ(now.size(), tombstones);
    }
    if (c.result == 0) {
      // The file keeps its identity: the target path now leads to the source's id and no longer to
      // the replaced one.
      EXPECT_EQ(metadata().IdOfPath("d/dst", kAlpha), source);
    }
    // Clean up for the next case.
    if (Listed(1, "src")) {
      // What is left depends on the outcome: a refusal leaves the source and perhaps the target, a
      // success only the target. Each is therefore looked up before it is removed.
      ASSERT_EQ(highlevel_->conditionalUnlink("alpha", 1, "src", 0, 0, false), 0);
    }
    if (Listed(dir, "dst")) {
      ASSERT_EQ(highlevel_->conditionalUnlink("alpha", dir, "dst", 0, 0, false), 0);
    }
  }
  // A name onto itself asks no service.
  metadata().MakeFile(1, "same");
  const size_t renames = Calls(MetadataProc::kRename);
  // Judged by the service, fail_if_target_exists would refuse this call, as the target plainly
  // exists. The result is 0 because the rename onto itself ends before any condition is looked at.
  EXPECT_EQ(highlevel_->conditionalRename("alpha", 1, "same", 1, "same", true, 7, 7, false, true, true), 0);
  EXPECT_EQ(Calls(MetadataProc::kRename), renames);
  EXPECT_TRUE(Listed(1, "same"));
}

TEST_F(HighlevelByIdTest, PrependAsVersionMakesTheSourceTheTargetsOlderVersion) {
  StartHighlevel("alpha");
  const int64_t dir = metadata().MakeDirectory(1, "d");
  const int64_t source = metadata().MakeFile(1, "new-data");
  const int64_t target = metadata().MakeFile(dir, "kept");
  // The "." in the target path must vanish before the split, leaving parent d and name kept in the
  // request.
  EXPECT_EQ(highlevel_->prependAsVersion("/new-data", "/d/./kept"), 0);
  const pbrpc::RenameRequest sent = Renames().back();
  EXPECT_EQ(sent.parent_id(), 1);
  EXPECT_EQ(sent.name(), "new-data");
  EXPECT_EQ(sent.new_parent_id(), dir);
  EXPECT_EQ(sent.new_name(), "kept");
  EXPECT_EQ(sent.snapshot_version(), 0);
  EXPECT_TRUE(sent.has_prepend_source_as_version());
  EXPECT_TRUE(sent.prepend_source_as_version());
  // The target has to exist for a prepend, so the flag must be false. Neither target time may be
  // present, since the adapter passes 0 for both.
  EXPECT_FALSE(sent.fail_if_target_exists());
  EXPECT_FALSE(sent.has_replace_all_links());
  EXPECT_FALSE(sent.has_expected_target_atime());
  EXPECT_FALSE(sent.has_expected_target_ctime());
  EXPECT_FALSE(Listed(1, "new-data"));
  // The target path still leads to the target's own id, and the source's id appears in its list of
  // prepended versions. An ordinary rename would have put the source's id here.
  EXPECT_EQ(metadata().IdOfPath("d/kept", kAlpha), target);
  EXPECT_EQ(metadata().file(target, kAlpha)->prepended_versions, std::vector<int64_t>{source});
  // The service's refusal reaches the caller.
  EXPECT_EQ(highlevel_->prependAsVersion("/d/kept", "/missing"), -ENOENT);

  // Across volumes, and with a synthetic parent, nothing is sent.
  StartHighlevel("");
  // Both files exist, so the -EXDEV below can come from nothing but the two volumes being
  // different.
  metadata().MakeFile(1, "a", {}, kAlpha);
  metadata().MakeFile(1, "b", {}, kBeta);
  const size_t renames = Calls(MetadataProc::kRename);
  EXPECT_EQ(highlevel_->prependAsVersion("/alpha/a", "/beta/b"), -EXDEV);
  // The parent of "/top" is the root of the multi-volume mount, which is above the volumes and
  // belongs to none of them.
  EXPECT_EQ(highlevel_->prependAsVersion("/top", "/alpha/a"), -EPERM);
  // "/" splits into no entry name and is refused as an argument error, although the source path is
  // good.
  EXPECT_EQ(highlevel_->prependAsVersion("/alpha/a", "/"), -EINVAL);
  EXPECT_EQ(Calls(MetadataProc::kRename), renames);
  EXPECT_TRUE(Listed(1, "a", kAlpha));
}

TEST_F(HighlevelByIdTest, GetattrByIdShowsAnOverlayAtLeastAsLargeAsItsReadThroughLimit) {
  StartHighlevel("alpha");
  struct Case {
    int64_t size;
    std::optional<int64_t> limit;
    uint64_t shown;
  };
  // The shown size is the larger of size and limit: the limit wins in the first row, the size in
  // the second, and without a limit the size stands.
  for (const Case& c : std::vector<Case>{{10, 50, 50}, {50, 10, 50}, {10, std::nullopt, 10}}) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.limit.value_or(-1));
    // Size and limit are joined into the name to keep the files apart: f1050, f5010 and f100.
    const int64_t id = metadata().MakeFile(1, "f" + std::to_string(c.size) + std::to_string(c.limit.value_or(0)),
                                           MetadataFile{.size = c.size, .read_through_limit = c.limit});
    pbrpc::Stat stat;
    ASSERT_EQ(highlevel_->getattrById("alpha", 0, id, &stat), 0);
    EXPECT_EQ(stat.file_id(), id);
    EXPECT_EQ(stat.posix_attrs().size(), c.shown);
  }
  pbrpc::Stat stat;
  // No file has the id 4000. The line after it uses an unknown volume, and both give -ENOENT.
  EXPECT_EQ(highlevel_->getattrById("alpha", 0, 4000, &stat), -ENOENT);
  EXPECT_EQ(highlevel_->getattrById("gamma", 0, 1, &stat), -ENOENT);
}

TEST_F(HighlevelByIdTest, OpenByIdSendsItsOptionsAndLeavesItsOutputsAloneOnFailure) {
  const int64_t id = metadata().MakeFile(1, "f", MetadataFile{.mode = 0100640});
  StartHighlevel("alpha");
  // One switch, options, turns on the placement, atime, policy, encryption key and open mode
  // arguments together, so the two rows show them unset and set.
  struct Case {
    const char* what;
    int flags;
    int64_t estimate;
    bool with_stat;
    bool options;
    uint32_t system_v_flags;
  };
  // The first row leaves out the optional arguments and the second gives them. The estimate of 0
  // must be absent from the request, while 7 must be present.
  for (const Case& c : std::vector<Case>{
           {"O_DIRECT without stat or estimate", O_RDONLY | O_DIRECT, 0, false, false, 262144},
           {"every option", O_RDWR, 7, true, true, 2},
       }) {
    SCOPED_TRACE(c.what);
    FileHandle* fh = nullptr;
    struct stat st {};
    pbrpc::IoPolicy policy;
    ASSERT_EQ(highlevel_->openById("alpha", id, 0, c.flags, c.estimate, &fh, c.with_stat ? &st : nullptr,
                                   c.options, true, c.options, c.options ? &policy : nullptr, c.options,
                                   c.options ? 2 : 0),
              0);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(fh->GetFileId(), id);
    const pbrpc::CreateOrOpenRequest sent = metadata().open_requests().back();
    EXPECT_EQ(sent.open_file_id(), id);
    // An open by id names the file directly, so the request must carry no parent.
    EXPECT_FALSE(sent.has_parent_id());
    EXPECT_EQ(sent.flags(), c.system_v_flags);
    EXPECT_EQ(sent.has_estimated_file_size(), c.estimate > 0);
    EXPECT_EQ(sent.do_placement_if_missing(), c.options);
    EXPECT_EQ(sent.no_atime_update(), c.options);
    EXPECT_EQ(sent.no_encryption_keys(), c.options);
    EXPECT_EQ(static_cast<int>(sent.open_by_id_mode()), c.options ? 2 : 0);
    // The mode comes from the attributes of the open itself, converted to the host's stat; no
    // separate getattr is made by the test.
    if (c.with_stat) {
      EXPECT_EQ(st.st_mode, 0100640u);
    }
    EXPECT_EQ(highlevel_->release(0, &fh), 0);
  }
  // Neither null nor a real handle, so any write to the output would show, even one that sets it
  // to null. It is compared but never dereferenced.
  FileHandle* sentinel = reinterpret_cast<FileHandle*>(0x1);
  struct stat untouched {};
  // A recognisable size, so that a stat cleared or filled on the failing path would be noticed.
  untouched.st_size = 77;
  EXPECT_EQ(highlevel_->openById("alpha", 4000, 0, O_RDONLY, 0, &sentinel, &untouched, false, true, false,
                                 nullptr, false, 0),
            -ENOENT);
  EXPECT_EQ(sentinel, reinterpret_cast<FileHandle*>(0x1));
  EXPECT_EQ(untouched.st_size, 77);
}

// The service reports a size that the storage cannot show (nothing was
// written): checked, the open fails; unchecked, it opens.  The path open's
// handle mode asks for the same override.
TEST_F(HighlevelByIdTest, TheSizeCheckOfAnOpenIsSkippedOnlyWhenAsked) {
  const int64_t id = metadata().MakeFile(1, "lost", MetadataFile{.size = 5000, .truncate_epoch = 1});
  StartHighlevel("alpha");
  FileHandle* fh = nullptr;
  // Differs from the successful openById below in one argument, validate_file_size, which is true
  // here and false there.
  EXPECT_EQ(highlevel_->openById("alpha", id, 0, O_RDONLY, 0, &fh, nullptr, false, true, false, nullptr,
                                 false, 0),
            -EIO);
  EXPECT_EQ(fh, nullptr);
  // A path open without handle mode makes the size check as well and fails in the same way.
  EXPECT_EQ(highlevel_->open("/lost", O_RDONLY, &fh, nullptr), -EIO);
  ASSERT_EQ(highlevel_->openById("alpha", id, 0, O_RDONLY, 0, &fh, nullptr, false, false, false, nullptr,
                                 false, 0),
            0);
  EXPECT_EQ(highlevel_->release(0, &fh), 0);
  ASSERT_EQ(highlevel_->open("/lost", O_RDONLY, &fh, nullptr, /*handle_mode=*/true), 0);
  EXPECT_EQ(highlevel_->release(0, &fh), 0);
}

TEST_F(HighlevelByIdTest, OpenWithResponseMakesAHandleWithoutAskingTheService) {
  const int64_t id = metadata().MakeFile(1, "held");
  StartHighlevel("alpha");
  // Taken straight from the double, so no open request has been sent for it when the count is read
  // on the next line.
  const pbrpc::openResponse response = metadata().OpenResponse(id, kAlpha);
  const size_t opens = Calls(MetadataProc::kCreateOrOpen);
  FileHandle* fh = highlevel_->openWithResponse(response, O_RDWR, false, false);
  ASSERT_NE(fh, nullptr);
  EXPECT_EQ(Calls(MetadataProc::kCreateOrOpen), opens);
  EXPECT_EQ(fh->GetFileId(), id);
  // Writing through the handle shows that it is usable and not merely non-null.
  EXPECT_EQ(highlevel_->write("data", 4, 0, false, fh), 4);
  EXPECT_EQ(highlevel_->release(0, &fh), 0);
  // The flags hold: a read-only handle refuses writes.
  fh = highlevel_->openWithResponse(response, O_RDONLY, false, false);
  // The same answer serves twice. Since only the flags differ, the refusal below comes from them
  // and not from the answer.
  ASSERT_NE(fh, nullptr);
  EXPECT_EQ(highlevel_->write("data", 4, 0, false, fh), -EPERM);
  EXPECT_EQ(highlevel_->release(0, &fh), 0);

  // Failures are thrown, not mapped: an answer naming an unknown volume,
  // and one whose file id does not parse.
  pbrpc::openResponse elsewhere = response;
  // This id splits correctly into volume and file, so the failure comes from looking up the volume
  // gamma.
  elsewhere.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id("gamma:5");
  EXPECT_THROW(highlevel_->openWithResponse(elsewhere, O_RDONLY, false, false), PosixErrorException);
  pbrpc::openResponse broken = response;
  broken.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id("no id");
  // Caught by hand, since EXPECT_THROW checks the type alone and the errno matters here: an id
  // that does not split must give EIO.
  try {
    highlevel_->openWithResponse(broken, O_RDONLY, false, false);
    // Reached only if the call returns normally, which would otherwise let the test pass without
    // having checked anything.
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
  }
}

}  // namespace
}  // namespace highlevel_adapter_by_id_test
}  // namespace velmora
