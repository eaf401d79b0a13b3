// The low-level adapter over the test cluster, called as the mount
// program's handlers call it (kernel numbers, the empty volume context):
// both mount modes, lookup and getattr with their timeouts and owners, the
// kernel's numbering of a mounted base path, volume resolution, the stale-id
// rerun through getattr, and the release probe.

#include "posix/lowlevel_adapter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc.h"
#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "net/hostname.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter_test_support.h"
#include "posix/lowlevel_definitions.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/scoped_feature.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"
#include "volume/posix_test_context.h"

namespace velmora {
namespace lowlevel_adapter_test {
namespace {

using testing_support::PosixTestContext;
using testing_support::ScopedCurrentContext;
using lowlevel_adapter_testing::AttrReply;
using lowlevel_adapter_testing::kAlpha;
using lowlevel_adapter_testing::kBeta;
using lowlevel_adapter_testing::kClient;
using lowlevel_adapter_testing::LookupReply;
using LowlevelAdapterTest = lowlevel_adapter_testing::LowlevelAdapterTestBase;

// Each step uses the number the previous reply handed out, as the kernel would: root 1, then "dir"
// below it, then "f" below that. Kernel() works out the expected numbers separately from the
// metadata ids, so a reply is checked against the translator and not only against another reply.
TEST_F(LowlevelAdapterTest, ASingleVolumeMountAnswersLookupsAndAttributes) {
  const int64_t directory = metadata().MakeDirectory(1, "dir", 0750);
  testcluster::MetadataFile file;
  file.size = 5000;
  const int64_t id = metadata().MakeFile(directory, "f", file);
  StartAdapter("alpha");
  // The false keeps GetInodeOperations from opening the volume itself, so a non-null result can
  // only come from a volume that Start had already opened.
  ASSERT_NE(Operations("alpha", false), nullptr) << "Start opened the volume";

  const AttrReply root = GetAttr(1);
  ASSERT_EQ(root.result, 0);
  EXPECT_EQ(root.st.st_ino, 1u);
  EXPECT_TRUE(S_ISDIR(root.st.st_mode));
  EXPECT_TRUE(root.keep) << "answered by the volume";

  const LookupReply dir = Lookup(1, "dir");
  ASSERT_EQ(dir.result, 0);
  EXPECT_EQ(dir.st.st_ino, Kernel(directory));
  // 040750 is the directory type bit 040000 joined with the 0750 given to MakeDirectory, so both
  // type and permissions have to come through the conversion.
  EXPECT_EQ(dir.st.st_mode, static_cast<mode_t>(040750));
  // LookupReply starts both timeouts at -1, so a value of 0 or more shows that the adapter filled
  // them in.
  EXPECT_GE(dir.attr_timeout, 0);
  EXPECT_GE(dir.entry_timeout, 0);
  EXPECT_EQ(dir.volume, kAlpha);
  // The kernel's numbers are the volume's own global inodes.
  std::string numbered;
  int64_t snapshot = -1;
  file_id_t numbered_id(0);
  // Splits the number back into volume, snapshot and file id. This is the reverse of what Kernel()
  // does, so the file id has to come back as the one MakeDirectory returned.
  adapter_->client()->volume_translator()->GetPartitionedAddress(global_ino_t(dir.st.st_ino), &numbered,
                                                                 &snapshot, &numbered_id);
  EXPECT_TRUE(numbered == "alpha" || numbered == kAlpha) << numbered;
  EXPECT_EQ(numbered_id, file_id_t(directory));
  // The device field carries a CRC of the volume's UUID. sizeof counts the terminating NUL (37
  // bytes for a 36-character UUID), so one is subtracted to hash the text alone.
  EXPECT_EQ(dir.st.st_rdev, ComputeCrc32(kAlpha, sizeof(kAlpha) - 1));

  const LookupReply entry = Lookup(dir.st.st_ino, "f");
  ASSERT_EQ(entry.result, 0);
  EXPECT_EQ(entry.st.st_ino, Kernel(id));
  EXPECT_EQ(entry.st.st_size, 5000);
  // Lookup and getattr have to agree on number and size.
  const AttrReply attributes = GetAttr(entry.st.st_ino);
  ASSERT_EQ(attributes.result, 0);
  EXPECT_EQ(attributes.st.st_ino, entry.st.st_ino);
  EXPECT_EQ(attributes.st.st_size, 5000);

  // A missing name carries the negative-lookup lifetime as its entry timeout.
  const LookupReply missing = Lookup(dir.st.st_ino, "nothing");
  EXPECT_EQ(missing.result, -ENOENT);
  // The lifetime is read from the volume's own operations instead of being written here as a
  // number, so a changed default does not break the test.
  EXPECT_EQ(missing.entry_timeout, Operations("alpha")->GetNegativeTtlS());
  // An ENOENT of an inode the kernel does not hold is no stale id.
  EXPECT_EQ(GetAttr(Kernel(999)).result, -ENOENT);
}

// The adapter's lookup does not count by itself. One Lookup and two explicit increments give 2,
// not 3, so the caller has to report each entry it hands to the kernel. A count belongs to the
// pair of volume context and inode, which is why the "alpha" entry stays at 1.
TEST_F(LowlevelAdapterTest, TheKernelsLookupsAreCountedPerInodeAndForgotten) {
  const int64_t id = metadata().MakeFile(1, "f");
  StartAdapter("alpha");
  const uint64_t ino = Lookup(1, "f").st.st_ino;
  ASSERT_EQ(ino, Kernel(id));
  adapter_->increment_lookup_count("", ino, 1);
  adapter_->increment_lookup_count("", ino, 1);
  adapter_->increment_lookup_count("alpha", static_cast<uint64_t>(id), 1);
  EXPECT_EQ(adapter_->get_lookup_count("", ino), 2u);
  EXPECT_EQ(adapter_->get_lookup_count("alpha", static_cast<uint64_t>(id)), 1u);
  // The capture has to exist before forget_multi runs, because the warning checked below is logged
  // during that call.
  ScopedLogCapture capture;
  // The entries are applied in order. For the empty context the count goes 2 - 1 = 1, then 3 are
  // taken from the remaining 1, which ends at 0 with a warning. The "alpha" entry goes 1 - 1 = 0.
  // Forgetting too many is still answered with 0.
  EXPECT_EQ(adapter_->forget_multi({{.count = 1, .inode = ino, .volume_context = ""},
                                    {.count = 3, .inode = ino, .volume_context = ""},
                                    {.count = 1, .inode = static_cast<uint64_t>(id),
                                     .volume_context = "alpha"}}),
            0);
  // The count stops at 0. It is unsigned, so a plain 1 - 3 would wrap to a huge number and the
  // inode would look held forever.
  EXPECT_EQ(adapter_->get_lookup_count("", ino), 0u);
  EXPECT_EQ(adapter_->get_lookup_count("alpha", static_cast<uint64_t>(id)), 0u);
  // The second forget found 1 of 3: the Warning names the volume of the
  // number.
  EXPECT_TRUE(capture.Contains("File/Directory alpha:" + std::to_string(ino) +
                               " is assumed to have at least 3 lookups but we found 1 lookups."));
}

TEST_F(LowlevelAdapterTest, AMountedBasePathIsTheKernelsInodeOne) {
  const int64_t base = metadata().MakeDirectory(1, "base");
  const int64_t inner = metadata().MakeFile(base, "inner");
  // The path has to be set before StartAdapter, which builds the adapter over options_ and starts
  // it at once.
  options_.volume_path = "/base";
  StartAdapter("alpha");

  const AttrReply root = GetAttr(1);
  ASSERT_EQ(root.result, 0);
  EXPECT_EQ(root.st.st_ino, 1u);
  EXPECT_TRUE(S_ISDIR(root.st.st_mode));
  // Parent 1 now means "/base", so "inner" is found directly below it although it is one level
  // down in the volume.
  const LookupReply entry = Lookup(1, "inner");
  ASSERT_EQ(entry.result, 0);
  EXPECT_EQ(entry.st.st_ino, Kernel(inner));
  // The base directory's own number goes to the kernel as 1.
  EXPECT_EQ(Kernel(base), 1u);

  struct stat st {};
  std::string volume;
  // lookup_path takes the path from the volume's root, not from the mounted base, so "/base" is
  // spelled out here while Lookup above starts below it.
  EXPECT_EQ(adapter_->lookup_path("/base/inner", &st, &volume), 0);
  EXPECT_EQ(st.st_ino, Kernel(inner));
  EXPECT_EQ(volume, kAlpha);
  // The volume output is optional: a null pointer is passed when only the result matters.
  EXPECT_EQ(adapter_->lookup_path("/base/none", &st, nullptr), -ENOENT);
}

// The order of the setup matters: the snapshot is taken while "old" still has its first id, and
// only then is the live file replaced. One name thus leads to two ids, and the test can tell which
// one a lookup reached.
TEST_F(LowlevelAdapterTest, ASnapshotIsNumberedInAPartitionOfItsOwn) {
  const int64_t old_file = metadata().MakeFile(1, "old");
  metadata().TakeSnapshot("s1");
  metadata().ReplaceFile(1, "old");
  StartAdapter("alpha");

  const LookupReply snapshots = Lookup(1, ".snapshots");
  ASSERT_EQ(snapshots.result, 0);
  const LookupReply snapshot = Lookup(snapshots.st.st_ino, "s1");
  ASSERT_EQ(snapshot.result, 0);
  EXPECT_TRUE(S_ISDIR(snapshot.st.st_mode));
  MultiVolumeAddressTranslator* translator = adapter_->client()->volume_translator();
  // The kernel's 1 is first translated to the live root's global number, since SamePartition
  // compares global numbers.
  EXPECT_FALSE(translator->SamePartition(global_ino_t(snapshot.st.st_ino),
                                         global_ino_t(translator->TranslateInodeFromFuse(1))));
  // Inside the snapshot the frozen file is found under its old id, in the
  // snapshot's partition; the live name leads to the new file.
  const LookupReply frozen = Lookup(snapshot.st.st_ino, "old");
  ASSERT_EQ(frozen.result, 0);
  EXPECT_TRUE(translator->SamePartition(global_ino_t(frozen.st.st_ino), global_ino_t(snapshot.st.st_ino)));
  std::string volume;
  int64_t version = 0;
  file_id_t id(0);
  translator->GetPartitionedAddress(global_ino_t(frozen.st.st_ino), &volume, &version, &id);
  EXPECT_EQ(id, file_id_t(old_file));
  // Numbers of the live volume are built with snapshot 0 (see Kernel() for a named volume), so a
  // version above 0 marks the number as one of a snapshot.
  EXPECT_GT(version, 0);
  EXPECT_EQ(GetAttr(frozen.st.st_ino).result, 0);
  EXPECT_NE(Lookup(1, "old").st.st_ino, Kernel(old_file));

  struct stat st {};
  // Resolving the whole path at once has to give the same number as the three single lookups, or
  // the kernel would see two inodes for one frozen file.
  ASSERT_EQ(adapter_->lookup_path("/.snapshots/s1/old", &st, nullptr), 0);
  EXPECT_EQ(st.st_ino, frozen.st.st_ino);
}

TEST_F(LowlevelAdapterTest, RegistrationIsTheClientObjectsAndNeverThrows) {
  StartAdapter("alpha");
  // The error is set only after the start, so it meets the explicit registration alone. A failing
  // registry is reported as false, not as an exception.
  services_.SetError(testcluster::DirectoryServiceRegistryService::kRegisterServiceProcId,
                     testcluster::ErrorReply{.error_type = 5, .message = "registry broken"});
  EXPECT_FALSE(adapter_->RegisterAsService(nullptr, 0));
  // The empty list also shows that the start had registered nothing on its own.
  EXPECT_TRUE(services_.registered().empty());
  services_.SetError(testcluster::DirectoryServiceRegistryService::kRegisterServiceProcId,
                     std::nullopt);
  EXPECT_TRUE(adapter_->RegisterAsService(nullptr, 0));
  // The registration is filed under the uuid the fixture put into options_, and succeeds on the
  // same adapter once the error is cleared.
  EXPECT_EQ(services_.registered().count("client-uuid-84"), 1u);
}

TEST_F(LowlevelAdapterTest, ABasePathThatDoesNotExistFailsTheStart) {
  options_.volume_path = "/missing";
  options_.volume = "alpha";
  // The adapter is built by hand, without the callbacks StartAdapter would set. It stays in
  // adapter_ after the failure, so the fixture's destructor calls Shutdown on it, which has to
  // cope with a start that threw.
  adapter_ = std::make_unique<LowlevelAdapter>(&options_, kClient, false, nullptr, nullptr,
                                               channels().factory());
  try {
    adapter_->Start();
    ADD_FAILURE() << "started";
  } catch (const VelmoraException& e) {
    EXPECT_STREQ(e.what(), "Count not mount volume");
  }
}

TEST_F(LowlevelAdapterTest, WithoutDefaultPermissionsTheStartOpensNoVolume) {
  // With this option the mount starts without touching the volume, in contrast to the plain
  // single-volume start, where it is already open afterwards.
  options_.no_default_permissions_ = true;
  StartAdapter("alpha");
  EXPECT_EQ(adapter_->client()->open_volume_count(), 0u);
  // The first request that needs the volume opens it.
  EXPECT_EQ(Lookup(1, "anything").result, -ENOENT);
  // The name was not found, but answering that needed the volume, so it stays open.
  EXPECT_EQ(adapter_->client()->open_volume_count(), 1u);
}

TEST_F(LowlevelAdapterTest, TheMultiVolumeRootShowsVolumesOpenOrNot) {
  // The file is made in beta before the adapter starts. Its id is beta's own, so the kernel's
  // number for it has to be built with the volume's name.
  const int64_t file = metadata().MakeFile(1, "x", {}, kBeta);
  StartAdapter("");
  EXPECT_EQ(adapter_->client()->open_volume_count(), 0u);

  const AttrReply root = GetAttr(1);
  ASSERT_EQ(root.result, 0);
  EXPECT_EQ(root.st.st_ino, 1u);
  EXPECT_TRUE(S_ISDIR(root.st.st_mode));
  // The mask drops the type bits and leaves the permissions and the set-id and sticky bits, so the
  // root is exactly 0777 with none of those set.
  EXPECT_EQ(root.st.st_mode & 07777, 0777u);
  EXPECT_EQ(root.attr_timeout, 1);
  // AttrReply starts keep as true, so false here was written by the adapter: the root's attributes
  // are not answered by a volume.
  EXPECT_FALSE(root.keep);
  EXPECT_EQ(root.st.st_uid, adapter_->default_uid());
  EXPECT_EQ(root.st.st_gid, adapter_->default_gid());

  // Not open: a synthetic directory, shown without opening the volume.
  const LookupReply closed = Lookup(1, "beta");
  ASSERT_EQ(closed.result, 0);
  // The synthetic entry already carries the number beta's root has once the volume is open. The
  // kernel can therefore keep using it across the opening, as the lookup of "x" below does.
  EXPECT_EQ(closed.st.st_ino, Kernel("beta", 1));
  EXPECT_TRUE(S_ISDIR(closed.st.st_mode));
  EXPECT_EQ(closed.attr_timeout, 1);
  EXPECT_EQ(closed.entry_timeout, 10);
  EXPECT_EQ(closed.st.st_uid, adapter_->default_uid());
  EXPECT_EQ(closed.st.st_gid, adapter_->default_gid());
  // The reply names the multi-volume context and not beta's UUID, because the entry was answered
  // from the root without entering the volume.
  EXPECT_EQ(closed.volume, LowlevelAdapter::kMultiVolumeContext);
  EXPECT_EQ(adapter_->client()->open_volume_count(), 0u);

  // A lookup inside it opens it; the kernel is told to re-read its root.
  const LookupReply inside = Lookup(closed.st.st_ino, "x");
  ASSERT_EQ(inside.result, 0);
  EXPECT_EQ(inside.st.st_ino, Kernel("beta", file));
  EXPECT_EQ(inside.volume, kBeta);
  EXPECT_EQ(adapter_->client()->open_volume_count(), 1u);
  // Exactly one inode is invalidated: the root of the volume just opened, whose synthetic
  // attributes the kernel may have cached from the earlier lookup.
  EXPECT_EQ(invalidated_inodes_, std::vector<uint64_t>{Kernel("beta", 1)});

  // Open: the volume's own root attributes.
  const LookupReply open = Lookup(1, "beta");
  ASSERT_EQ(open.result, 0);
  EXPECT_EQ(open.st.st_ino, Kernel("beta", 1));
  // An entry timeout of 10 marked the synthetic answer above, so any other value shows that this
  // one came from the open volume.
  EXPECT_NE(open.entry_timeout, 10);
  const AttrReply attributes = GetAttr(inside.st.st_ino);
  ASSERT_EQ(attributes.result, 0);
  EXPECT_EQ(attributes.st.st_ino, inside.st.st_ino);
  EXPECT_TRUE(S_ISREG(attributes.st.st_mode));

  EXPECT_EQ(Lookup(1, "no-such-volume").result, -ENOENT);
}

TEST_F(LowlevelAdapterTest, AFileOfAVolumeNotOpenIsShownAsItIs) {
  // The kernel keeps numbers of a volume that was closed since (unused for
  // long): getattr opens it again rather than showing a directory.
  const int64_t file = metadata().MakeFile(1, "x", {}, kBeta);
  StartAdapter("");
  // The root's lookup numbers the listed volumes without opening them.
  ASSERT_EQ(Lookup(1, "beta").result, 0);
  ASSERT_EQ(adapter_->client()->open_volume_count(), 0u);
  // The number is not that of a volume's root, so the adapter cannot answer with a synthetic
  // directory. It has to ask beta, which raises the open count from 0 to 1.
  const AttrReply reply = GetAttr(Kernel("beta", file));
  ASSERT_EQ(reply.result, 0);
  EXPECT_TRUE(S_ISREG(reply.st.st_mode));
  EXPECT_EQ(reply.st.st_ino, Kernel("beta", file));
  EXPECT_EQ(adapter_->client()->open_volume_count(), 1u);
  // Its root alone is shown as the root's lookup shows it, without opening.
  const AttrReply root = GetAttr(Kernel("alpha", 1));
  ASSERT_EQ(root.result, 0);
  EXPECT_TRUE(S_ISDIR(root.st.st_mode));
  EXPECT_EQ(root.attr_timeout, 1);
  // Still 1, for beta alone: asking for alpha's root did not open alpha.
  EXPECT_EQ(adapter_->client()->open_volume_count(), 1u);
}

TEST_F(LowlevelAdapterTest, HierarchicalVolumesRedirectLookupsIntoTheirVolume) {
  // The multi-volume root's own operations answer a volume's name with a
  // redirect into that volume's root.
  const testing_support::ScopedFeature hierarchical("hierarchical_volumes", true);
  const int64_t file = metadata().MakeFile(1, "x", {}, kBeta);
  StartAdapter("");
  const LookupReply volume = Lookup(1, "beta");
  ASSERT_EQ(volume.result, 0);
  EXPECT_EQ(volume.st.st_ino, Kernel("beta", 1));
  EXPECT_TRUE(S_ISDIR(volume.st.st_mode));
  // The reply names beta itself, where the lookup of a closed volume without this feature names
  // the multi-volume context.
  EXPECT_EQ(volume.volume, kBeta);
  EXPECT_GE(volume.attr_timeout, 0);
  EXPECT_GE(volume.entry_timeout, 0);
  const LookupReply entry = Lookup(volume.st.st_ino, "x");
  ASSERT_EQ(entry.result, 0);
  EXPECT_EQ(entry.st.st_ino, Kernel("beta", file));
  const AttrReply attributes = GetAttr(entry.st.st_ino);
  ASSERT_EQ(attributes.result, 0);
  EXPECT_TRUE(S_ISREG(attributes.st.st_mode));
  EXPECT_EQ(GetAttr(1).result, 0);
  EXPECT_EQ(Lookup(1, "no-such-volume").result, -ENOENT);
  // The number of no file of the volume (file id 0, its partition's first
  // number), which the kernel may still be handed: stale, not fatal.
  EXPECT_EQ(GetAttr(Kernel("beta", 0)).result, -ESTALE);
}

TEST_F(LowlevelAdapterTest, TheMultiVolumeRootIsRefusedOrResolvedWithoutOperations) {
  StartAdapter("");
  EffectiveVolumeAccess access;
  try {
    // The third argument says whether the caller can handle the multi-volume root. With false the
    // call throws EPERM; with true, as in the next call, it returns an access without operations,
    // which the caller has to check before using it.
    adapter_->GetVolumeByInode("", 1, false, true, &access);
    ADD_FAILURE() << "resolved";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EPERM);
    EXPECT_STREQ(e.what(), "Operation on multi-volume root not allowed");
  }
  adapter_->GetVolumeByInode("", 1, true, true, &access);
  EXPECT_EQ(access.inode_operations, nullptr);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(1));

  // A volume that is not open is not opened on request to look only.
  EffectiveVolumeAccess beta;
  adapter_->GetVolumeByNameOrUuid("beta", false, false, &beta);
  EXPECT_EQ(beta.inode_operations, nullptr);
  // Nothing was opened, so there was no root for the kernel to read again. The call below that
  // does open beta brings the one invalidation.
  EXPECT_TRUE(invalidated_inodes_.empty());
  adapter_->GetVolumeByNameOrUuid("beta", false, true, &beta);
  EXPECT_NE(beta.inode_operations, nullptr);
  EXPECT_EQ(invalidated_inodes_, std::vector<uint64_t>{Kernel("beta", 1)});
  EXPECT_EQ(adapter_->GetEffectiveTenant(), "");
}

TEST_F(LowlevelAdapterTest, TheMultiVolumeContextNamesVolumesOfTheRoot) {
  // Both rounds share the fixture and its cluster but get an adapter and a reply of their own, so
  // no open volume or old timeout carries over.
  for (const bool multi_tenant : {false, true}) {
    SCOPED_TRACE(multi_tenant ? "multi-tenant" : "one tenant");
    StartAdapter("", multi_tenant);
    LookupReply reply;
    const std::string context = LowlevelAdapter::kMultiVolumeContext;
    // The adapter is called directly because the Lookup helper always passes the empty context.
    reply.result = adapter_->lookup(context, 1, "beta", &reply.st, &reply.volume, &reply.attr_timeout,
                                    &reply.entry_timeout);
    if (!multi_tenant) {
      // Named by its name: its UUID, shown as a synthetic directory.
      ASSERT_EQ(reply.result, 0);
      EXPECT_EQ(reply.volume, kBeta);
      // With a volume context a number counts within the volume named in the reply, so beta's root
      // is plain 1. With the empty context the same directory has the number Kernel("beta", 1).
      EXPECT_EQ(reply.st.st_ino, 1u);
      EXPECT_EQ(reply.attr_timeout, 1);
      EXPECT_EQ(reply.entry_timeout, 10);
      EXPECT_EQ(reply.st.st_uid, adapter_->default_uid());
      EXPECT_EQ(reply.st.st_rdev, ComputeCrc32(kBeta, sizeof(kBeta) - 1));
    } else {
      // Only a UUID names a volume; it is opened and its root shown.
      EXPECT_EQ(reply.result, -ENOENT);
      reply.result = adapter_->lookup(context, 1, kBeta, &reply.st, &reply.volume, &reply.attr_timeout,
                                      &reply.entry_timeout);
      ASSERT_EQ(reply.result, 0);
      EXPECT_EQ(reply.volume, kBeta);
      EXPECT_EQ(reply.st.st_ino, 1u);
      EXPECT_NE(reply.entry_timeout, 10);
      EXPECT_EQ(adapter_->client()->open_volume_count(), 1u);
      struct stat st {};
      // Paths follow the same rule as names here: "/beta" is not found, while the UUID as first
      // component leads to the volume's root.
      EXPECT_EQ(adapter_->lookup_path("/beta", &st, nullptr), -ENOENT);
      EXPECT_EQ(adapter_->lookup_path(std::string("/") + kBeta, &st, nullptr), 0);
    }
    adapter_->Shutdown();
    adapter_.reset();
  }
}

TEST_F(LowlevelAdapterTest, AFixedIdentityGetsNoAttributeTimeoutsInsideVolumes) {
  metadata().MakeFile(1, "x", {}, kBeta);
  StartAdapter("");
  // This lookup still runs as the fixture's root_, before the caller is replaced.
  const uint64_t beta = Lookup(1, "beta").st.st_ino;
  PosixTestContext fixed(0, 0);
  fixed.SetFixedUserAndGroup("root", "root");
  std::optional<ScopedCurrentContext> as_fixed;
  {
    // The caller of this thread is replaced for the scope.
    OperationContext::ClearCurrent();
    as_fixed.emplace(&fixed);
  }
  const LookupReply entry = Lookup(beta, "x");
  ASSERT_EQ(entry.result, 0);
  EXPECT_EQ(entry.attr_timeout, 0);
  // Only the attribute timeout drops to 0 under a fixed identity; the name itself may still be
  // cached.
  EXPECT_GT(entry.entry_timeout, 0);
  EXPECT_EQ(GetAttr(entry.st.st_ino).attr_timeout, 0);
  EXPECT_EQ(GetAttr(1).attr_timeout, 0);
  // A volume below the root keeps the timeout of its root's attributes.
  const LookupReply volume = Lookup(1, "beta");
  EXPECT_GT(volume.attr_timeout, 0);
  // The local context has to stop being current before it goes out of scope. root_ is then put
  // back, so the fixture's caller_ finds the context it had installed.
  as_fixed.reset();
  OperationContext::SetCurrent(&root_);
}

TEST_F(LowlevelAdapterTest, PathsBelowTheMultiVolumeRootNameTheirVolume) {
  const int64_t directory = metadata().MakeDirectory(1, "d", 0755, kBeta);
  const int64_t file = metadata().MakeFile(directory, "f", {}, kBeta);
  StartAdapter("");
  struct stat st {};
  std::string volume;
  // The first path component selects the volume and the rest is resolved inside it. beta is not
  // open yet, so the path lookup has to reach into a volume no one has used before.
  ASSERT_EQ(adapter_->lookup_path("/beta/d/f", &st, &volume), 0);
  EXPECT_EQ(st.st_ino, Kernel("beta", file));
  EXPECT_EQ(volume, kBeta);
  EXPECT_EQ(st.st_rdev, ComputeCrc32(kBeta, sizeof(kBeta) - 1));
  ASSERT_EQ(adapter_->lookup_path("/beta", &st, &volume), 0);
  EXPECT_EQ(st.st_ino, Kernel("beta", 1));
  ASSERT_EQ(adapter_->lookup_path("/", &st, &volume), 0);
  // "/" belongs to no volume, so the output that held beta's UUID from the call before is
  // overwritten with the multi-volume context.
  EXPECT_EQ(volume, LowlevelAdapter::kMultiVolumeContext);
  EXPECT_EQ(st.st_ino, 1u);
  EXPECT_EQ(st.st_uid, adapter_->default_uid());
  EXPECT_EQ(adapter_->lookup_path("/beta/nothing", &st, &volume), -ENOENT);
}

TEST_F(LowlevelAdapterTest, AStaleNumberIsRevalidatedOnceThroughGetattr) {
  const int64_t directory = metadata().MakeDirectory(1, "dir");
  metadata().MakeFile(directory, "f");
  StartAdapter("alpha");
  const uint64_t dir = Lookup(1, "dir").st.st_ino;
  const uint64_t stale = Lookup(dir, "f").st.st_ino;
  // The count tells the adapter that the kernel holds this number. Without it a missing inode is
  // answered with a plain ENOENT, as for Kernel(999) in the single-volume test.
  adapter_->increment_lookup_count("", stale, 1);
  const int64_t replacement = metadata().ReplaceFile(directory, "f");
  // The old file's attributes age out of the cache; its name stays known.
  std::string ignored;
  int64_t snapshot = 0;
  file_id_t old_id(0);
  // InvalidateCachedFile wants the volume's own file id, so the kernel's number is split first.
  adapter_->client()->volume_translator()->GetPartitionedAddress(global_ino_t(stale), &ignored,
                                                                 &snapshot, &old_id);
  // Without this step getattr could be answered from the cached attributes and would never notice
  // that the file is gone.
  Operations("alpha")->InvalidateCachedFile(old_id);
  // Earlier invalidations are dropped so that the checks below see only what getattr causes.
  invalidated_inodes_.clear();
  // The counters are not tied to this adapter, so the test compares differences and not absolute
  // values.
  const int64_t revalidated = lowlevel::inode_revalidation.Value();
  const int64_t stale_ops = lowlevel::stale_filehandle_ops.Value();

  const AttrReply attributes = GetAttr(stale);
  ASSERT_EQ(attributes.result, 0);
  // The caller asked for the old number and gets the attributes of the file that now has the name,
  // under its new number.
  EXPECT_EQ(attributes.st.st_ino, Kernel(replacement));
  EXPECT_EQ(invalidated_inodes_, std::vector<uint64_t>{stale});
  // The name goes as well as the inode: a kernel that kept the entry ("f" in dir) would go on
  // using the old number.
  EXPECT_EQ(invalidated_entries_, (std::vector<std::pair<uint64_t, std::string>>{{dir, "f"}}));
  EXPECT_EQ(lowlevel::inode_revalidation.Value() - revalidated, 1);
  EXPECT_EQ(lowlevel::stale_filehandle_ops.Value() - stale_ops, 1);

  // The multi-volume root's numbers cannot be revalidated; a lookup's
  // ENOENT is never a stale id.
  EXPECT_EQ(Lookup(dir, "gone").result, -ENOENT);
}

TEST_F(LowlevelAdapterTest, EntriesWithoutFileIdAreOnlyTheParentOfARoot) {
  StartAdapter("alpha");
  EffectiveVolumeAccess access;
  adapter_->GetVolumeByInode("", 1, true, true, &access);
  pbrpc::Stat stat;
  // File id 0 stands for an entry that carries no id. The same stat is converted twice, so the
  // name alone decides between the two outcomes.
  stat.set_file_id(0);
  stat.mutable_posix_attrs()->set_mode(040755);
  struct stat out {};
  adapter_->ConvertAfterLookup("", 1, "..", access, "", &stat, &out, nullptr);
  // For ".." of the root the missing id is accepted and passed on as inode 0, since the parent
  // lies outside the mount.
  EXPECT_EQ(out.st_ino, 0u);
  try {
    adapter_->ConvertAfterLookup("", 1, "other", access, "", &stat, &out, nullptr);
    ADD_FAILURE() << "converted";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
  }
}

TEST_F(LowlevelAdapterTest, AReleasedMdtestFileThatCannotBeFoundIsLogged) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char directory[] = "/tmp/velmora-84-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  // The probe looks for the file below the mountpoint, so the option has to name the new directory
  // before the adapter starts.
  options_.mountpoint = directory;
  StartAdapter("alpha");
  ScopedLogCapture capture;
  const std::string missing = std::string(directory) + "/run.file.mdtest.7";
  adapter_->ProbeMdtestFile("run.file.mdtest.7");
  // The test waits for the message instead of expecting it right after the call. The 2 is the
  // errno value ENOENT, followed by its text.
  EXPECT_TRUE(WaitUntil(
      [&] { return capture.Contains(missing + " 2: No such file or directory"); }));
  // rmdir removes only an empty directory, which is enough because the test creates nothing in it.
  // The EXPECT above does not end the test, so this runs even when the message never came.
  rmdir(directory);
}

}  // namespace
}  // namespace lowlevel_adapter_test
}  // namespace velmora
