/*
 * Checks path splitting, and path resolution through a ClientImplementation over a test cluster.
 * The splitting tests need no fixture; PathAccessTest puts the volume "vol" and its directories
 * into the cluster in SetUp, and the tests that use the cluster's volumes then start a client,
 * build a factory and compare the resulting access by volume, file id and snapshot version. The
 * final test replaces the client's volume lookup and the volume's own lookup with scripted ones,
 * to produce missing operations and answers without a file id.
 */
#include "volume/effective_volume_access_factory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "tests/support/posix_errno.h"
#include "tests/support/scoped_feature.h"
#include "tests/support/volume_cluster.h"
#include "tests/support/wait_until.h"
#include "threads/operation_context.h"
#include "volume/client_implementation.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_types.h"
#include "volume/multi_volume_operations.h"

namespace velmora {
namespace {

using testing_support::PosixErrnoOf;
using testing_support::ScopedFeature;
using testing_support::VolumeCluster;
using Factory = EffectiveVolumeAccessFactory;

TEST(PathSplittingTest, VolumeNamesDirectoriesAndTopLevelPaths) {
  struct VolumeCase {
    const char* path;
    const char* volume;
    const char* rest;
  };
  // A doubled slash stays in the rest, /v//a giving /a, because the splitter stops at the first
  // '/' after the name; skipping empty components is left to the walk.
  for (const VolumeCase& c : std::vector<VolumeCase>{
           {"/", "", ""}, {"/v", "v", ""}, {"/v/", "v", ""}, {"/v/a/b", "v", "a/b"}, {"/v//a", "v", "/a"}}) {
    const Factory::VolumePath split = Factory::SplitVolumeNamePath(c.path);
    EXPECT_EQ(split.volume, c.volume) << c.path;
    EXPECT_EQ(split.rest, c.rest) << c.path;
  }
  struct TenantCase {
    const char* path;
    const char* tenant;
    const char* volume;
    const char* rest;
  };
  for (const TenantCase& c : std::vector<TenantCase>{
           {"/", "", "", ""}, {"/t", "t", "", ""}, {"/t/v", "t", "v", ""}, {"/t/v/a/b", "t", "v", "a/b"}}) {
    const Factory::TenantVolumePath split = Factory::SplitTenantVolumePath(c.path);
    EXPECT_EQ(split.tenant, c.tenant) << c.path;
    EXPECT_EQ(split.volume, c.volume) << c.path;
    EXPECT_EQ(split.rest, c.rest) << c.path;
  }
  struct NameCase {
    const char* path;
    const char* directory;
    const char* name;
  };
  // A top-level name comes with an empty directory, not with "/", so a caller has to take the
  // empty text as the root.
  for (const NameCase& c : std::vector<NameCase>{
           {"/", "", ""}, {"/a", "", "a"}, {"/a/", "", "a"}, {"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"}}) {
    const Factory::DirectoryAndName split = Factory::SplitPathFileName(c.path);
    EXPECT_EQ(split.directory, c.directory) << c.path;
    EXPECT_EQ(split.name, c.name) << c.path;
  }
  EXPECT_TRUE(Factory::IsRootOrTopLevelPath("/", false));
  EXPECT_TRUE(Factory::IsRootOrTopLevelPath("/", true));
  EXPECT_FALSE(Factory::IsRootOrTopLevelPath("/t", false));
  EXPECT_TRUE(Factory::IsRootOrTopLevelPath("/t", true));
  EXPECT_FALSE(Factory::IsRootOrTopLevelPath("/t/v", true));
}

TEST(PathSplittingDeathTest, PathsTheAdaptersNeverPassAreFatal) {
  // The patterns match the text streamed into each CHECK, with the parentheses escaped because
  // EXPECT_DEATH takes a regular expression.
  EXPECT_DEATH(Factory::SplitVolumeNamePath(""), "path.length\\(\\) > 1");
  EXPECT_DEATH(Factory::SplitPathFileName("a"), "path.length\\(\\) > 1");
  // Two characters pass the length check, so this case reaches the later check for a missing '/',
  // while the single a above stops at the first.
  EXPECT_DEATH(Factory::SplitPathFileName("ab"), "last_slash != std::string::npos");
}



// Gives the message of a VelmoraException, or an empty text when the call returns normally, so a
// missing throw shows up as a failed comparison.
std::string PathFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const VelmoraException& error) {
    return error.what();
  }
  return "";
}

// A client object over the test cluster: the registry double (as the
// client names it) with the volumes of the metadata double, which holds
// "vol" (tenant t1, with dir/ and docs/) besides the cluster's first
// volume.
class PathAccessTest : public testing::Test {
 protected:
  static constexpr char kVolUuid[] = "6f1c0000-0000-4000-8000-0000000000a1";

  void SetUp() override {
    ASSERT_TRUE(SetGlobalConstant("threads.async_rpc_callback", "2"));
    cluster_.AddRegistryTarget("registry-client:");
    cluster_.AddVolume(kVolUuid, "vol", "t1");
    dir_id_ = cluster_.metadata().MakeDirectory(1, "dir", 0777, kVolUuid);
    docs_id_ = cluster_.metadata().MakeDirectory(1, "docs", 0755, kVolUuid);
    // StartClient passes the address of these same options to the client, so they are set here,
    // before one is made.
    Options& options = cluster_.options();
    options.no_metric_pushes = true;
    options.no_statuspage_server = true;
    options.no_timesync = true;
    options.disable_open_file_table = true;
  }

  // A test that makes its own client leaves client_ null and has to shut that client down itself.
  void TearDown() override {
    if (client_ != nullptr) client_->Shutdown();
  }

  // A started client; `volume` empty: a multi-volume mount.
  void StartClient(const std::string& volume = "") {
    cluster_.options().volume = volume;
    client_ = std::make_shared<ClientImplementation>(cluster_.channels().factory(), &cluster_.options(), 20,
                                                     nullptr, nullptr);
    client_->Start();
  }

  // An access without operations gives an empty text, so a volume that was not opened fails the
  // comparison instead of dereferencing null.
  std::string VolumeOf(const EffectiveVolumeAccess& access) {
    return access.inode_operations == nullptr ? "" : access.inode_operations->GetVolumeUuid();
  }

  // Declared first so that it is built before the cluster and the client and destroyed after them,
  // as members are destroyed in reverse order.
  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  VolumeCluster cluster_;
  std::shared_ptr<ClientImplementation> client_;
  int64_t dir_id_ = 0;
  int64_t docs_id_ = 0;
};

TEST_F(PathAccessTest, AMultiVolumeMountOpensAVolumeOnlyBelowItsRoot) {
  const ScopedFeature flat("hierarchical_volumes", false);
  StartClient();
  Factory factory(client_, true, false);
  EXPECT_EQ(PathFailure([&] { factory.CreateForPath("/", false, false); }),
            "Operation on multi-volume root not allowed");
  EXPECT_EQ(PosixErrnoOf([&] { factory.CreateForPath("/", false, false); }), EPERM);
  // Without hierarchical names the adapters serve the root themselves.
  const EffectiveVolumeAccess root = factory.CreateForPath("/", true, false);
  EXPECT_EQ(root.inode_operations, nullptr);

  // "/vol" names the volume without going into it: a closed volume stays
  // closed.
  const EffectiveVolumeAccess named = factory.CreateForPath("/vol", false, false);
  EXPECT_EQ(named.inode_operations, nullptr);
  EXPECT_EQ(client_->open_volume_count(), 0u);

  const EffectiveVolumeAccess inside = factory.CreateForPath("/vol/dir", false, false);
  EXPECT_EQ(VolumeOf(inside), kVolUuid);
  EXPECT_EQ(inside.file_or_directory_id, file_id_t(dir_id_));
  EXPECT_EQ(inside.snapshot_version, 0);
  EXPECT_EQ(client_->open_volume_count(), 1u);
  // Open now, "/vol" is its root; forcing opens too.
  const EffectiveVolumeAccess top = factory.CreateForPath("/vol", false, false);
  EXPECT_EQ(VolumeOf(top), kVolUuid);
  EXPECT_EQ(top.file_or_directory_id, kRootDirectoryId);
  EXPECT_EQ(factory.CreateForPath("/vol/", false, true).file_or_directory_id, kRootDirectoryId);
  // Repeated slashes are skipped; a missing name is the volume's ENOENT.
  EXPECT_EQ(factory.CreateForPath("/vol//dir/", false, false).file_or_directory_id, file_id_t(dir_id_));
  EXPECT_EQ(PosixErrnoOf([&] { factory.CreateForPath("/vol/dir/missing", false, false); }), ENOENT);
  // An unknown volume has to come out as an error of the client: had it merely answered no
  // operations, this unforced walk would return an empty access.
  EXPECT_EQ(PosixErrnoOf([&] { factory.CreateForPath("/nosuchvolume/x", false, false); }), ENOENT);
}

TEST_F(PathAccessTest, WithHierarchicalVolumesTheRootIsTheMultiVolumeRoot) {
  const ScopedFeature hierarchical("hierarchical_volumes", true);
  StartClient();
  Factory factory(client_, true, false);
  const EffectiveVolumeAccess root = factory.CreateForPath("/", true, false);
  ASSERT_NE(root.inode_operations, nullptr);
  EXPECT_NE(dynamic_cast<MultiVolumeOperations*>(root.inode_operations.get()), nullptr);
  EXPECT_EQ(root.file_or_directory_id, kRootDirectoryId);
  // The client's inode 1 is the same root.
  EffectiveVolumeAccess by_inode;
  client_->ResolveGlobalInode(global_ino_t(1), false, false, &by_inode);
  EXPECT_EQ(by_inode.inode_operations, root.inode_operations);
  // A mount that is not multi-tenant still splits the volume name off the path and asks the client
  // for it directly, instead of walking down from the multi-volume root.
  EXPECT_EQ(VolumeOf(factory.CreateForPath("/vol/docs", false, false)), kVolUuid);
}

TEST_F(PathAccessTest, AWalkThroughDotSnapshotsEntersTheSnapshot) {
  const ScopedFeature flat("hierarchical_volumes", false);
  // The order makes the case: old exists when the snapshot is taken and new is made after it, so
  // only old can be found below monday.
  cluster_.metadata().MakeDirectory(docs_id_, "old", 0755, kVolUuid);
  const int64_t monday = cluster_.metadata().TakeSnapshot("monday", kVolUuid);
  cluster_.metadata().MakeDirectory(docs_id_, "new", 0755, kVolUuid);
  StartClient();
  Factory factory(client_, true, false);

  const EffectiveVolumeAccess snapshots = factory.CreateForPath("/vol/.snapshots", false, false);
  ASSERT_NE(snapshots.inode_operations, nullptr);
  EXPECT_GT(snapshots.file_or_directory_id.Get(), 1);
  // The walk must have recorded the directory in the volume's operations, because the next
  // component enters a snapshot only if its parent equals that recorded id.
  EXPECT_EQ(snapshots.inode_operations->snapshot_directory_id(), snapshots.file_or_directory_id);
  EXPECT_EQ(snapshots.snapshot_version, 0);

  const EffectiveVolumeAccess snapshot_root = factory.CreateForPath("/vol/.snapshots/monday", false, false);
  EXPECT_EQ(snapshot_root.snapshot_version, monday);
  // The snapshot's root has the same id as the live root, so the version alone tells the two apart
  // and callers must carry both.
  EXPECT_EQ(snapshot_root.file_or_directory_id, kRootDirectoryId);
  const EffectiveVolumeAccess old_docs = factory.CreateForPath("/vol/.snapshots/monday/docs/old", false, false);
  EXPECT_EQ(old_docs.snapshot_version, monday);
  // What came after the snapshot is only in the live volume.
  EXPECT_EQ(PosixErrnoOf([&] { factory.CreateForPath("/vol/.snapshots/monday/docs/new", false, false); }), ENOENT);
  const EffectiveVolumeAccess live = factory.CreateForPath("/vol/docs/new", false, false);
  EXPECT_EQ(live.snapshot_version, 0);
  EXPECT_GT(live.file_or_directory_id.Get(), 1);
}

TEST_F(PathAccessTest, AMultiTenantWalkGoesThroughTheTenantIntoTheVolume) {
  const ScopedFeature hierarchical("hierarchical_volumes", true);
  const ScopedFeature by_tenant("tenant_hierarchy", true);
  StartClient();
  Factory factory(client_, true, true);
  // A multi-tenant walk starts with operations already in hand, so even /t1 alone is looked up,
  // unlike /vol in a plain multi-volume mount, which stays unresolved while closed.
  const EffectiveVolumeAccess tenant = factory.CreateForPath("/t1", false, false);
  EXPECT_NE(dynamic_cast<MultiVolumeOperations*>(tenant.inode_operations.get()), nullptr);
  EXPECT_GT(tenant.file_or_directory_id.Get(), 1);  // a synthetic directory
  // The walk starts in the multi-volume root, is redirected on the way into the volume's own
  // operations, and ends with dir looked up there.
  const EffectiveVolumeAccess dir = factory.CreateForPath("/t1/vol/dir", false, false);
  EXPECT_EQ(VolumeOf(dir), kVolUuid);
  EXPECT_EQ(dir.file_or_directory_id, file_id_t(dir_id_));
  EXPECT_EQ(dir.snapshot_version, 0);

  // A file made through the volume's own operations is found by path
  // through the multi-volume root.
  pbrpc::Stat stat;
  std::unique_ptr<FileHandle> handle(dir.inode_operations->CreateFile(
      0, dir.file_or_directory_id, "made.txt",
      pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, false, 0644, 022, nullptr, &stat, nullptr));
  ASSERT_NE(handle, nullptr);
  handle->CloseAndDelete(nullptr);
  // CloseAndDelete has already disposed of the handle; release() gives up the pointer without
  // deleting, where the unique_ptr would otherwise delete it a second time.
  handle.release();
  const EffectiveVolumeAccess made = factory.CreateForPath("/t1/vol/dir/made.txt", false, false);
  EXPECT_EQ(made.file_or_directory_id, file_id_t(stat.file_id()));
  EXPECT_EQ(VolumeOf(made), kVolUuid);
  EXPECT_EQ(PosixErrnoOf([&] { factory.CreateForPath("/t2/vol", false, false); }), ENOENT);
}

TEST_F(PathAccessTest, ASingleVolumeMountKeepsItsVolume) {
  StartClient("vol");
  client_->OpenVolumeByUuid(kVolUuid);
  Factory factory(client_, false, false);
  // This first resolution has to be of "/": it fills the factory's cache, and until then docs
  // would be split off as a volume name. Passing false for the root is no obstacle, as only a
  // multi-volume mount refuses it.
  const EffectiveVolumeAccess root = factory.CreateForPath("/", false, true);
  EXPECT_EQ(VolumeOf(root), kVolUuid);
  EXPECT_EQ(root.file_or_directory_id, kRootDirectoryId);
  // Paths lie inside the volume.
  const EffectiveVolumeAccess docs = factory.CreateForPath("/docs", false, false);
  EXPECT_EQ(docs.file_or_directory_id, file_id_t(docs_id_));
  EXPECT_EQ(docs.inode_operations, root.inode_operations);
}

// A client object whose volume lookup a test scripts.
class ScriptedVolumesClient : public ClientImplementation {
 public:
  using ClientImplementation::ClientImplementation;
  // Ignores its arguments and leaves tenant and opened untouched, so a call gives whatever the
  // test has put into operations, null at first.
  std::shared_ptr<InodeOperations> GetInodeOperations(const std::string& /*name*/, bool /*refresh*/,
                                                      bool /*open_if_needed*/, int64_t /*snapshot_version*/,
                                                      std::string* /*tenant*/, bool* /*opened*/) override {
    return operations;
  }
  std::shared_ptr<InodeOperations> operations;
};

// Operations whose lookups answer attributes without a file id.
class IdlessLookups : public InodeOperations {
 public:
  explicit IdlessLookups(const Options* options)
      : InodeOperations(nullptr, nullptr, nullptr, nullptr, "idless", "idless-uuid", options, "", nullptr) {}
  // The result's type keeps its default and the file id stays unset, which protobuf reads as 0;
  // the factory therefore takes the attributes branch and stops at its id check.
  LookupResult Lookup(int64_t, file_id_t, const std::string&) override {
    LookupResult result;
    result.attributes.emplace();
    result.attributes->stat.mutable_posix_attrs()->set_mode(040755);
    return result;
  }
};

TEST_F(PathAccessTest, WhatTheClientCannotGiveFailsTheAccess) {
  cluster_.options().volume = "vol";
  auto client = std::make_shared<ScriptedVolumesClient>(cluster_.channels().factory(), &cluster_.options(), 20,
                                                        nullptr, nullptr);
  Factory single(client, false, false);
  EXPECT_EQ(PathFailure([&] { single.CreateForPath("/", false, true); }), "Failed opening the volume: ");
  Factory multi(client, true, false);
  // Without force the missing operations come back as an empty access, even though the x below vol
  // asks for the volume to be opened.
  EXPECT_EQ(multi.CreateForPath("/vol/x", false, false).inode_operations, nullptr);
  EXPECT_EQ(PathFailure([&] { multi.CreateForPath("/vol/x", false, true); }), "Open/vol/x has failed");

  // The multi-volume factory keeps no operations between calls, so the same object picks up the
  // new ones at once.
  client->operations = std::make_shared<IdlessLookups>(&cluster_.options());
  EXPECT_EQ(PosixErrnoOf([&] { multi.CreateForPath("/vol/x", false, false); }), EIO);
  client->Shutdown();
}

}  // namespace
}  // namespace velmora
