/*
 * Runs a volume's lookups, attribute reads and changes, access checks, statfs and link
 * revalidation against a test cluster. Most checks pair the answer a caller gets with the number
 * of calls the service saw, which tells a cached answer from a fetched one; ClearCalls restarts
 * that count. Changes by "another client" go through admin_, past the operations under test, so
 * their cache goes stale as it would in use. The current caller decides whose cached view and
 * grants apply, and tests that install another one put root back before its context goes out of
 * scope.
 */
#include "volume/inode_operations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/volume_cluster.h"
#include "volume/helper.h"
#include "volume/inode_operations_fixture.h"
#include "volume/inode_operations_types.h"
#include "volume/posix_test_context.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataProc;
using testing_support::PosixTestContext;
using testing_support::ScopedCurrentContext;

// Serves as both uid and gid. The files owned by "nobody" and "nogroup" below belong to this
// caller.
constexpr uint32_t kNobody = 65534;

// The operations of the cluster's volume, started as the client starts it,
// for a caller that is root unless a test installs another.
class InodeOperationsTest : public testing_support::InodeOperationsFixture {
 protected:
  // Fatal assertions need a function returning void, so a wrong result type is recorded as a
  // failure and the attributes are taken out regardless.
  LookupResult::Attributes LookUp(file_id_t parent, const std::string& name) {
    LookupResult result = operations_->Lookup(0, parent, name);
    EXPECT_EQ(result.type, LookupResult::STAT);
    return std::move(result.attributes.value());
  }
  pbrpc::Stat Attributes(file_id_t id, int32_t* attr_timeout_s = nullptr) {
    pbrpc::Stat stat;
    // Starting at -1 makes a timeout that GetAttr left unset differ from a real 0, which means "do
    // not keep".
    int32_t attr_timeout = -1;
    int32_t entry_timeout = -1;
    bool from_volume = false;
    operations_->GetAttr(0, id, &stat, &attr_timeout, &entry_timeout, &from_volume);
    // Every attribute read through this helper also checks that the answer is marked as coming
    // from the volume.
    EXPECT_TRUE(from_volume);
    if (attr_timeout_s != nullptr) *attr_timeout_s = attr_timeout;
    return stat;
  }
  // Namespace changes made at the service by another client.
  void Link(int64_t id, const std::string& name) {
    pbrpc::LinkRequest request;
    request.set_volume_uuid(cluster_.metadata().volume_uuid());
    request.set_file_or_directory_id(id);
    request.set_new_parent_id(1);
    request.set_new_name(name);
    pbrpc::LinkResponse response;
    RpcControl control;
    // Sent straight to the service, so the cache of operations_ does not learn of the new name
    // until it is looked up.
    admin_.link(&control, &request, &response);
    // The call is asynchronous; waiting makes sure that the name exists before the test goes on.
    control.Wait();
  }
  void Unlink(const std::string& name) {
    pbrpc::UnlinkRequest request;
    request.set_volume_uuid(cluster_.metadata().volume_uuid());
    request.set_parent_id(1);
    request.set_name(name);
    pbrpc::UnlinkResponse response;
    RpcControl control;
    // Removes the name only at the service. An entry the client has cached for it keeps leading to
    // the old file, which is what the revalidation test needs.
    admin_.unlink(&control, &request, &response);
    control.Wait();
  }
  // The fixture's cluster_ belongs to the base class and is therefore built before this
  // initializer uses it.
  pbrpc::PosixFileService admin_{cluster_.channels().CreateChannel({cluster_.metadata().target()})};
};

TEST_F(InodeOperationsTest, LookupsAndAttributesWithinTheLifetimeComeFromTheCache) {
  const int64_t id = cluster_.metadata().MakeFile(1, "a");
  // Metrics outlive a single test, so only the increase since this point is compared.
  const int64_t cached = CounterValue("/metadata/lowlevel/cached_lookups");

  // The double's configuration keeps attributes for 60 s.
  const LookupResult::Attributes first = LookUp(kRootDirectoryId, "a");
  EXPECT_EQ(first.stat.file_id(), id);
  EXPECT_EQ(first.attr_timeout_s, 60);
  EXPECT_EQ(first.entry_timeout_s, 60);
  const LookupResult::Attributes second = LookUp(kRootDirectoryId, "a");
  EXPECT_EQ(second.stat.file_id(), id);
  EXPECT_EQ(second.entry_timeout_s, 60);
  int32_t attr_timeout = 0;
  EXPECT_EQ(Attributes(file_id_t(id), &attr_timeout).file_id(), id);
  EXPECT_GT(attr_timeout, 0);

  EXPECT_EQ(PosixCalls(MetadataProc::kLookupEntry), 1u);
  // The attributes that came with the lookup also serve the attribute read, so no getattr is sent.
  EXPECT_EQ(PosixCalls(MetadataProc::kGetAttr), 0u);
  // Three calls were made and one was sent; the other two came from the cache.
  EXPECT_EQ(CounterValue("/metadata/lowlevel/cached_lookups") - cached, 2);
  // What the kernel's attributes ask for: POSIX attributes, no extended
  // attributes, no ACL (this option set leaves ACLs to the service).
  const auto requests = cluster_.metadata().LastRequests<pbrpc::LookupRequest>(
      MetadataProc::kPosixInterfaceId, MetadataProc::kLookupEntry);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].volume_uuid(), cluster_.metadata().volume_uuid());
  EXPECT_EQ(requests[0].parent_id(), 1);
  EXPECT_EQ(requests[0].name(), "a");
  EXPECT_FALSE(requests[0].stat_filter().exclude_posix_attrs());
  EXPECT_TRUE(requests[0].stat_filter().exclude_xattrs());
  EXPECT_TRUE(requests[0].stat_filter().exclude_acl());

  // Another user has no view of what root fetched.
  PosixTestContext nobody(kNobody, kNobody);
  caller_.emplace(&nobody);
  EXPECT_EQ(LookUp(kRootDirectoryId, "a").stat.file_id(), id);
  EXPECT_EQ(PosixCalls(MetadataProc::kLookupEntry), 2u);
  // Root is put back while the other context still exists, since the caller refers to it by
  // pointer.
  caller_.emplace(&root_);
}

TEST_F(InodeOperationsTest, AnAbsentNameIsRememberedOnlyWhileNegativeEntriesLive) {
  struct Case {
    int32_t negative_ttl_ms;
    size_t lookups;
  };
  // With a lifetime of 0 both lookups are sent. With 5000 ms the first ENOENT is remembered and
  // answers the second, so one is sent.
  for (const Case& c : {Case{0, 2}, Case{5000, 1}}) {
    SCOPED_TRACE(c.negative_ttl_ms);
    pbrpc::FileMetadataCacheConfiguration configuration;
    configuration.set_negative_cache_ttl_ms(c.negative_ttl_ms);
    operations_->ApplyCacheConfiguration(configuration);
    cluster_.metadata().ClearCalls();
    // A name for each case keeps an absence remembered in one from answering in the next.
    const std::string name = "missing" + std::to_string(c.negative_ttl_ms);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ErrnoOf([&] { operations_->Lookup(0, kRootDirectoryId, name); }), ENOENT);
    }
    EXPECT_EQ(PosixCalls(MetadataProc::kLookupEntry), c.lookups);
  }
}

TEST_F(InodeOperationsTest, AFileOpenHereShowsItsLocalSizeAheadOfTheService) {
  // The service still says 0 bytes; the storage devices hold 10,000, which
  // the open takes as the file's size, and this client writes 5,000 more.
  const int64_t id = cluster_.metadata().MakeFile(1, "data");
  cluster_.files().store().SetSizeAndTruncateEpoch(cluster_.files().StripeFileId(id, 0, 0), 10'000, 0);
  // This lookup also puts the size of 0 into the cache, where it is checked again further down.
  EXPECT_EQ(LookUp(kRootDirectoryId, "data").stat.posix_attrs().size(), 0);

  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(cluster_.metadata().volume_uuid());
  request.set_open_file_id(id);
  request.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  const pbrpc::UserCredentials credentials = root_.GenerateUserCredentials(operations_->volume_state());
  const pbrpc::openResponse open = volume_->CreateOrOpen(request, credentials);
  const std::string path = "/data";
  // Enters the file in the volume's table of open files, from which the operations can learn its
  // local size.
  std::shared_ptr<FileInfo> file =
      volume_->GetFileInfoOrCreate(cluster_.GlobalFileId(id), kRootDirectoryId, &path, false, "data",
                                   false, nullptr, false, false, false, nullptr);
  std::unique_ptr<FileHandle> handle(file->CreateFileHandle(
      open, pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, false, FileSizeValidationMode::kCheckWithMetadataService,
      credentials, false, false, nullptr, nullptr));

  // What this client writes is ahead of the service too: its size updates
  // are held back while the test looks.
  cluster_.metadata().AddFault({.kind = MetadataFault::Kind::kHold,
                                .proc_id = MetadataProc::kUpdateFileSize,
                                .count = -1});
  const std::string tail(5'000, 't');
  // Writing 5'000 bytes at offset 10'000 moves the local end of the file to 15'000.
  ASSERT_EQ(handle->Write(tail.data(), Range(10'000, 5'000), false, false, {}), 5'000);

  const LookupResult::Attributes looked_up = LookUp(kRootDirectoryId, "data");
  EXPECT_EQ(looked_up.stat.posix_attrs().size(), 15'000);
  // The size may change with the next local write, so the attributes must not be kept. The name
  // still leads to the same file and keeps its full lifetime.
  EXPECT_EQ(looked_up.attr_timeout_s, 0);
  EXPECT_EQ(looked_up.entry_timeout_s, 60);
  int32_t attr_timeout = -1;
  EXPECT_EQ(Attributes(file_id_t(id), &attr_timeout).posix_attrs().size(), 15'000);
  EXPECT_EQ(attr_timeout, 0);
  pbrpc::Stat filtered;
  // The variant that takes a filter must apply the same correction as GetAttr.
  operations_->GetAttrs(0, file_id_t(id), &filtered, {.exclude_xattrs = true, .exclude_acl = true});
  EXPECT_EQ(filtered.posix_attrs().size(), 15'000);
  // Only the answers were corrected: the cache keeps what the service said.
  pbrpc::Stat cached;
  int32_t cached_timeout = 0;
  // Asks the cache directly, past the operations that correct the size, under the name of the user
  // who made the lookup.
  ASSERT_TRUE(operations_->metadata_cache()->GetStat(
      "root", "", 0, file_id_t(id), &cached, {.exclude_xattrs = true, .exclude_acl = true},
      &cached_timeout, nullptr));
  EXPECT_EQ(cached.posix_attrs().size(), 0);

  // A modification time set on the open file is the one shown, whatever
  // time the file's own size updates carry.
  pbrpc::Stat times;
  // Prepares a stat for a change; the SETATTR_MTIME flag passed below selects the one field to be
  // applied.
  InitializeSetattrStat(&times);
  times.mutable_posix_attrs()->set_mtime_s(1'000);
  int32_t set_timeout = 0;
  operations_->SetAttr(0, file_id_t(id), &times, pbrpc::SETATTR_MTIME, false, &set_timeout);
  // The stat passed in is also the answer: it comes back with the new time and with the local
  // size, which was not part of the request.
  EXPECT_EQ(times.posix_attrs().mtime_s(), 1'000);
  EXPECT_EQ(times.posix_attrs().size(), 15'000);

  // The order matters: with the fault gone, updates sent during closing are not held again, and
  // the release lets those already held complete before the handle goes.
  cluster_.metadata().ClearFaults();
  cluster_.metadata().server().ReleaseHeldResponses();
  handle.reset();
  // The handle and this reference both have to go before the table of open files is empty.
  file.reset();
  EXPECT_EQ(volume_->open_files().size(), 0);
  // Closed: the service's answer stands again.
  EXPECT_GT(LookUp(kRootDirectoryId, "data").attr_timeout_s, 0);
}

TEST_F(InodeOperationsTest, GetAttrAsksTheServiceForTheNewestKnownVersion) {
  const int64_t old_id = cluster_.metadata().MakeFile(1, "old");
  const int64_t new_id = cluster_.metadata().MakeFile(1, "new");
  const pbrpc::Stat new_stat = cluster_.metadata().Stat(new_id).value();
  // Caches the old version, so the next read would be answered with it if the newer version were
  // not looked for first.
  EXPECT_EQ(Attributes(file_id_t(old_id)).file_id(), old_id);
  // Records the new file as the successor of the old id. It does not make the new attributes
  // available from the cache, since the next read still sends one getattr.
  operations_->AbsorbNewSnapshot(file_id_t(old_id), new_stat);
  cluster_.metadata().ClearCalls();

  EXPECT_EQ(Attributes(file_id_t(old_id)).file_id(), new_id);
  const auto requests = cluster_.metadata().LastRequests<pbrpc::GetAttrRequest>(
      MetadataProc::kPosixInterfaceId, MetadataProc::kGetAttr);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].file_or_directory_id(), new_id);
  // The answer is cached under the new version, which the old one leads to.
  EXPECT_EQ(Attributes(file_id_t(old_id)).file_id(), new_id);
  EXPECT_EQ(PosixCalls(MetadataProc::kGetAttr), 1u);
}

TEST_F(InodeOperationsTest, SetAttrKeepsTheAnswerOnlyWhenTheCallerLostNoPermission) {
  struct Case {
    const char* what;
    uint32_t uid;
    int32_t new_mode;
    // Getattr calls sent by the attribute read that follows the change: 0 if the answer was
    // cached, 1 if the entry was dropped.
    size_t getattrs_after;
  };
  // The file starts as 0644 and belongs to nobody. Going to 0200 costs the owner its read
  // permission, so the cached entry must go, while root loses nothing by 0640.
  const Case cases[] = {
      {"root changes the mode: its permissions never narrow", 0, 0640, 0},
      {"the owner takes its own read permission: the entry goes", kNobody, 0200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testcluster::MetadataFile owned;
    owned.owner = "nobody";
    owned.group = "nogroup";
    owned.mode = 0100644;
    // The uid tells the names apart: f0 and f65534.
    const int64_t id = cluster_.metadata().MakeFile(1, std::string("f") + std::to_string(c.uid), owned);
    PosixTestContext caller(c.uid, c.uid);
    caller_.emplace(&caller);
    cluster_.metadata().ClearCalls();
    pbrpc::Stat stat;
    InitializeSetattrStat(&stat);
    stat.mutable_posix_attrs()->set_mode(c.new_mode);
    int32_t attr_timeout = 0;
    operations_->SetAttr(0, file_id_t(id), &stat, pbrpc::SETATTR_MODE, false, &attr_timeout);
    // The answer's mode also holds the file type, as in 0100640; the mask leaves 0640 for the
    // comparison.
    EXPECT_EQ(stat.posix_attrs().mode() & 07777, c.new_mode);
    // The caller may keep the answer for the full 60 s in both cases, even where the client's own
    // entry was dropped.
    EXPECT_EQ(attr_timeout, 60);
    EXPECT_EQ(Attributes(file_id_t(id)).posix_attrs().mode() & 07777, c.new_mode);
    EXPECT_EQ(PosixCalls(MetadataProc::kGetAttr), c.getattrs_after);
    caller_.emplace(&root_);
  }
}

TEST_F(InodeOperationsTest, RevalidationFindsTheOneNameThatLeadsToAnotherFile) {
  struct Case {
    const char* what;
    // The names under which the file was looked up, those that now lead to
    // a new file, and those that are gone.
    std::vector<std::string> names;
    std::vector<std::string> replaced;
    std::vector<std::string> removed;
    bool found;
  };
  // Only exactly one replaced name identifies a successor. Names that still lead to the file or
  // are gone do not count, so y2 decides the third case, and z1 and z2 in the last rule each other
  // out.
  const Case cases[] = {
      {"no name known", {}, {}, {}, false},
      {"every name still leads to the file", {"x1", "x2"}, {}, {}, false},
      {"one name leads to another file, another is gone", {"y1", "y2"}, {"y2"}, {"y1"}, true},
      {"two names lead to other files", {"z1", "z2"}, {"z1", "z2"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The client does not look this first name up, so it stays unknown to it. The file thus
    // survives the loss of its other names, and the first case has no name to go by.
    const int64_t old_id = cluster_.metadata().MakeFile(1, std::string("first-") + c.what);
    for (const std::string& name : c.names) {
      Link(old_id, name);
      // Teaches the client that this name leads to the old file; revalidation has only such names
      // to work with.
      EXPECT_EQ(LookUp(kRootDirectoryId, name).stat.file_id(), old_id);
    }
    int64_t replacement = 0;
    for (const std::string& name : c.replaced) {
      // The name is freed and given to a new file with an id of its own, while the client still
      // has it cached for the old one.
      Unlink(name);
      replacement = cluster_.metadata().MakeFile(1, name);
    }
    for (const std::string& name : c.removed) Unlink(name);

    // Begins after the setup, so the search at the end sees only what was logged from the
    // revalidation on.
    ScopedLogCapture log;
    pbrpc::Stat stat;
    std::pair<file_id_t, std::string> link;
    EXPECT_EQ(operations_->RevalidateInode(0, file_id_t(old_id), &stat, &link), c.found);
    if (c.found) {
      EXPECT_EQ(stat.file_id(), replacement);
      EXPECT_EQ(link, (std::pair<file_id_t, std::string>(kRootDirectoryId, c.replaced[0])));
      // The cached name leads to the new file now.
      const size_t lookups = PosixCalls(MetadataProc::kLookupEntry);
      EXPECT_EQ(LookUp(kRootDirectoryId, c.replaced[0]).stat.file_id(), replacement);
      // The count did not move, so the lookup was answered from what the revalidation had stored.
      EXPECT_EQ(PosixCalls(MetadataProc::kLookupEntry), lookups);
    }
    // The warning belongs to two or more candidates. Finding no successor at all returns false as
    // well, but silently.
    EXPECT_EQ(log.Contains("Cannot update stat for file_id_t{" + std::to_string(old_id) +
                           "} due to ambiguous links"),
              c.replaced.size() > 1);
  }
}

TEST_F(InodeOperationsTest, StatFsAnswersFromAFreshRecordAndFailsOnAnyOtherCount) {
  const int64_t calls = CounterValue("/client/volume_list/stat_volume_calls");
  const InodeOperations::StatRecord first = operations_->StatFS();
  EXPECT_GT(first.blocks(), 0);
  // The second call comes shortly after the first and is answered from the kept record, so the
  // registry counts one call.
  EXPECT_EQ(operations_->StatFS().blocks(), first.blocks());
  EXPECT_EQ(cluster_.registry().calls(testcluster::VolumeRegistryService::kStatVolumeProcId), 1u);
  EXPECT_EQ(CounterValue("/client/volume_list/stat_volume_calls") - calls, 1);
  const auto requests = cluster_.registry().stat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].volume_uuid(0), cluster_.metadata().volume_uuid());

  for (const size_t count : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(count);
    // A fresh volume has no record cached.
    StopVolume();
    // Without a restart the record kept from the earlier call would answer, and the prepared
    // records would not be asked for.
    StartVolume();
    // Makes that many copies of the good record. An empty vector is an answer without records,
    // which is different from std::nullopt, the value that ends the override.
    cluster_.registry().SetStatRecords(
        std::vector<dir::StatVolumeResponse::StatRecord>(count, first));
    ScopedLogCapture log;
    EXPECT_EQ(ErrnoOf([&] { operations_->StatFS(); }), EIO);
    EXPECT_TRUE(log.Contains("Received " + std::to_string(count) + " stat records for volume " +
                             cluster_.metadata().volume_uuid() + "."));
  }
  cluster_.registry().SetStatRecords(std::nullopt);
}

// The registry's numbers: a block size of none or below, or a negative
// count of blocks, fails statfs (and is not cached) instead of showing a
// wrapped size.
TEST_F(InodeOperationsTest, StatFsRefusesARecordItCannotShow) {
  // A valid record is the base for each case, so that just the numbers under test are wrong.
  const InodeOperations::StatRecord good = operations_->StatFS();
  struct Case {
    const char* what;
    int32_t bsize;
    int64_t blocks;
    // Read as unsigned, a count of -1 would become 18446744073709551615 blocks, and the smallest
    // int64_t would become 9223372036854775808.
    int64_t bavail;
  } cases[] = {
      {"no block size", 0, 100, 10},
      {"a negative block size", -4096, 100, 10},
      {"negative blocks", 4096, -1, 10},
      {"negative available blocks", 4096, 100, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopVolume();
    // The good record fetched by the last call would otherwise still answer, and the bad one would
    // not be seen.
    StartVolume();
    InodeOperations::StatRecord bad = good;
    bad.set_bsize(c.bsize);
    bad.set_blocks(c.blocks);
    bad.set_bavail(c.bavail);
    cluster_.registry().SetStatRecords(std::vector{bad});
    ScopedLogCapture log;
    EXPECT_EQ(ErrnoOf([&] { operations_->StatFS(); }), EIO);
    // The message starts with the block size even when a block count is at fault, so this text
    // fits all four cases.
    EXPECT_TRUE(log.Contains("statVolume answered block size " + std::to_string(c.bsize)));
    // Nothing was cached: the next call asks again and shows the good one.
    cluster_.registry().SetStatRecords(std::vector{good});
    EXPECT_EQ(operations_->StatFS().blocks(), good.blocks());
  }
  cluster_.registry().SetStatRecords(std::nullopt);
}

TEST_F(InodeOperationsTest, AGrantIsRememberedAndADenialIsAskedAgain) {
  testcluster::MetadataFile secret;
  // A regular file that its owner alone may read and write, so other users are denied.
  secret.mode = 0100600;
  const int64_t id = cluster_.metadata().MakeFile(1, "secret", secret);
  // The first round asks the service, and the second is served from the remembered grant.
  for (int i = 0; i < 2; ++i) operations_->Access(0, file_id_t(id), pbrpc::ACCESS_FLAGS_R_OK);
  EXPECT_EQ(PosixCalls(MetadataProc::kAccess), 1u);

  PosixTestContext nobody(kNobody, kNobody);
  caller_.emplace(&nobody);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ErrnoOf([&] { operations_->Access(0, file_id_t(id), pbrpc::ACCESS_FLAGS_R_OK); }), EACCES);
  }
  // One call for root's two checks and two for the two denials make three. A denial is not kept,
  // so permission given later takes effect at once.
  EXPECT_EQ(PosixCalls(MetadataProc::kAccess), 3u);
  caller_.emplace(&root_);
}

TEST_F(InodeOperationsTest, AModeChangeWithdrawsTheGrantsOfOtherUsers) {
  // Root's own permissions never narrow, so the new attributes stay cached;
  // what other users were granted before the change must be asked again.
  struct Case {
    const char* what;
    int32_t new_mode;
    int nobody_errno;
  };
  const Case cases[] = {
      {"read taken from others", 0600, EACCES},
      {"read kept for others", 0604, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testcluster::MetadataFile shared;
    shared.mode = 0100644;
    // The mode is printed in decimal, so 0600 gives shared-384 and 0604 gives shared-388.
    const int64_t id = cluster_.metadata().MakeFile(1, std::string("shared-") + std::to_string(c.new_mode), shared);
    PosixTestContext nobody(kNobody, kNobody);
    caller_.emplace(&nobody);
    // The original mode 0644 lets others read, so this succeeds and leaves a grant behind that the
    // mode change has to withdraw.
    operations_->Access(0, file_id_t(id), pbrpc::ACCESS_FLAGS_R_OK);
    caller_.emplace(&root_);
    operations_->Access(0, file_id_t(id), pbrpc::ACCESS_FLAGS_R_OK);

    pbrpc::Stat stat;
    InitializeSetattrStat(&stat);
    stat.mutable_posix_attrs()->set_mode(c.new_mode);
    int32_t attr_timeout = 0;
    operations_->SetAttr(0, file_id_t(id), &stat, pbrpc::SETATTR_MODE, false, &attr_timeout);
    // The full lifetime shows that root's attributes were kept, the situation in which old grants
    // of other users could be overlooked.
    ASSERT_EQ(attr_timeout, 60);

    // From here on the count covers only checks made after the change.
    cluster_.metadata().ClearCalls();
    caller_.emplace(&nobody);
    EXPECT_EQ(ErrnoOf([&] { operations_->Access(0, file_id_t(id), pbrpc::ACCESS_FLAGS_R_OK); }), c.nobody_errno);
    // One call is expected in both cases: the old grant is not reused even when the new mode 0604
    // would allow the same access.
    EXPECT_EQ(PosixCalls(MetadataProc::kAccess), 1u);
    // The caller who made the change lost nothing: its grant still serves.
    caller_.emplace(&root_);
    operations_->Access(0, file_id_t(id), pbrpc::ACCESS_FLAGS_R_OK);
    // The count is still the one call made for nobody.
    EXPECT_EQ(PosixCalls(MetadataProc::kAccess), 1u);
  }
}

TEST_F(InodeOperationsTest, AChangedSnapshotDirectoryIdIsReported) {
  struct Case {
    int64_t id;
    bool warned;
  };
  // The cases build on each other: 5 is the first id the volume learns and passes silently, 7
  // differs from it and is reported, and 7 again is no change.
  for (const Case& c : {Case{5, false}, Case{7, true}, Case{7, false}}) {
    // A capture for each step keeps the warning of the second from being found in the third.
    ScopedLogCapture log;
    operations_->UpdateSnapshotDirectoryId(file_id_t(c.id));
    EXPECT_EQ(operations_->snapshot_directory_id(), file_id_t(c.id));
    EXPECT_EQ(log.Contains("Snapshot directory ID has changed in volume " + cluster_.metadata().volume_uuid() +
                           " from file_id_t{5} to file_id_t{7}. That is odd."),
              c.warned)
        << c.id;
  }
}

TEST_F(InodeOperationsTest, AnAnswerWithoutAttributesFailsTheOperation) {
  // A service answer without a stat would hand the kernel a file without
  // attributes and inode number.
  const int64_t id = cluster_.metadata().MakeFile(1, "present");
  testcluster::RpcServer& server = cluster_.metadata().server();
  for (const uint32_t proc : {MetadataProc::kLookupEntry, MetadataProc::kGetAttr}) {
    // Replaces the handlers of both procedures. A message with no field set encodes to no bytes,
    // so the empty LookupResponse serves as the getattr answer too.
    server.Register(MetadataProc::kPosixInterfaceId, proc, [](const testcluster::Request&) {
      return testcluster::Response::Of(pbrpc::LookupResponse());
    });
  }
  // The file does exist, so the EIO comes from the missing attributes and not from a failed
  // lookup.
  EXPECT_EQ(ErrnoOf([&] { operations_->Lookup(0, kRootDirectoryId, "present"); }), EIO);
  EXPECT_EQ(ErrnoOf([&] { Attributes(file_id_t(id)); }), EIO);
  // Nothing was cached from them.
  pbrpc::Stat cached;
  int32_t timeout = 0;
  // An empty filter asks for everything; nothing may be found for this user and file.
  EXPECT_FALSE(operations_->metadata_cache()->GetStat("root", "", 0, file_id_t(id), &cached, {},
                                                      &timeout, nullptr));
}

TEST_F(InodeOperationsTest, ASetAttrAnsweredWithoutAttributesAsksForThem) {
  // The change was made: the call succeeds, but neither the caller nor the
  // cache may keep attributes from before it.
  const int64_t id = cluster_.metadata().MakeFile(1, "changed");
  // Puts the old mode into the cache, so that a stale entry would show in the last checks.
  EXPECT_EQ(Attributes(file_id_t(id)).posix_attrs().mode(), 0100644u);
  // The service makes the change (through another client's call here) and
  // answers this client's call without the new attributes.
  {
    pbrpc::SetAttrRequest request;
    request.set_volume_uuid(cluster_.metadata().volume_uuid());
    request.set_file_or_directory_id(id);
    InitializeSetattrStat(request.mutable_stbuf());
    request.mutable_stbuf()->mutable_posix_attrs()->set_mode(0600);
    request.set_to_set(pbrpc::SETATTR_MODE);
    pbrpc::SetAttrResponse response;
    RpcControl control;
    // Has to run before the handler below is registered: it makes the real change, whereas the
    // replacement only answers.
    admin_.setAttr(&control, &request, &response);
    control.Wait();
  }
  cluster_.metadata().server().Register(
      MetadataProc::kPosixInterfaceId, MetadataProc::kSetAttr, [](const testcluster::Request&) {
        pbrpc::SetAttrResponse response;
        // Says that no permission was lost, which leaves the missing attributes as the reason to
        // ask the service again.
        response.set_permissions_have_narrowed_for_user(false);
        return testcluster::Response::Of(response);
      });
  pbrpc::Stat stat;
  InitializeSetattrStat(&stat);
  stat.mutable_posix_attrs()->set_mode(0600);
  int32_t attr_timeout = 0;
  // The counts start here, so the getattr of the first read is left out.
  cluster_.metadata().ClearCalls();
  ScopedLogCapture log;
  operations_->SetAttr(0, file_id_t(id), &stat, pbrpc::SETATTR_MODE, false, &attr_timeout);
  EXPECT_TRUE(log.Contains("answered without attributes"));
  // The caller gets the attributes the service has now, and so does the
  // next stat, from the cache.
  EXPECT_EQ(stat.file_id(), id);
  // The request set 0600 without a file type. The type in 0100600 shows that these attributes came
  // from the service and are not the caller's own values handed back.
  EXPECT_EQ(stat.posix_attrs().mode(), 0100600u);
  EXPECT_EQ(attr_timeout, 60);
  EXPECT_EQ(Attributes(file_id_t(id)).posix_attrs().mode(), 0100600u);
  // That one getattr was sent within SetAttr; the read after it was answered from the cache.
  EXPECT_EQ(PosixCalls(MetadataProc::kGetAttr), 1u);
}

using InodeOperationsDeathTest = InodeOperationsTest;

TEST_F(InodeOperationsDeathTest, AnOperationWithoutItsVolumeEndsTheProcess) {
  // Built by hand with null pointers instead of a running volume. The uuid is what the expected
  // message names.
  InodeOperations closed(nullptr, nullptr, nullptr, nullptr, "volume", "closed-uuid",
                         &cluster_.options(), "tenant", nullptr);
  pbrpc::Stat stat;
  int32_t attr_timeout = 0;
  int32_t entry_timeout = 0;
  // Each death happens in a child process, so the same object can be used again for the lookup.
  EXPECT_DEATH(closed.GetAttr(0, file_id_t(2), &stat, &attr_timeout, &entry_timeout, nullptr),
               "Volume closed-uuid is closed");
  EXPECT_DEATH(closed.Lookup(0, kRootDirectoryId, "a"), "Volume closed-uuid is closed");
  // A new version is another file.
  pbrpc::Stat same;
  // The stat carries the same id 2 that is passed as the old version, which breaks the rule that
  // the two must differ.
  same.set_file_id(2);
  // The expected text is a regular expression, so the parentheses of the failed condition are
  // escaped.
  EXPECT_DEATH(operations_->AbsorbNewSnapshot(file_id_t(2), same), "file_id_t\\(stat.file_id\\(\\)\\) != old_file_id");
}

}  // namespace
}  // namespace velmora
