/*
 * Checks the synthetic directory tree of a multi-volume mount against the test cluster's registry
 * and metadata doubles. Most tests build a root that does not refresh its list and hand it
 * mappings through ApplyVolumeList, so the directory ids can be predicted: each new root starts at
 * 2 and does not reuse an id. A derived fixture lets the root follow the registry's list and opens
 * real volume handles through a counting opener. Tests that depend on time install a fake clock
 * before they build the root and shut it down at the end.
 */
#include "volume/multi_volume_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/DIRVOLUMES.stub.h"
#include "tests/cluster/registry_services.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/posix_errno.h"
#include "tests/support/scoped_feature.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/volume_cluster.h"
#include "tests/support/wait_until.h"
#include "time/clock.h"
#include "volume/inode_operations_types.h"

namespace velmora {
namespace {

using testcluster::VolumeRegistryService;
using testing_support::PosixErrnoOf;
using testing_support::ScopedFeature;
using testing_support::ScopedTunable;
using testing_support::VolumeCluster;

// The subscription, the default mapping and the volumes added to the cluster have to agree on this
// tenant: a volume added under another tenant does not appear in the root's listing.
constexpr char kMvTenant[] = "tenant-mv";


// An empty `tenant` leaves tenant_name unset rather than set to an empty text, which is how a test
// plays a registry that names no tenants.
dir::VolumeNameMapping MvMapping(const std::string& uuid, const std::string& name,
                                 const std::string& tenant = kMvTenant) {
  dir::VolumeNameMapping mapping;
  mapping.set_uuid(uuid);
  mapping.set_name(name);
  mapping.set_tenant_id(tenant);
  if (!tenant.empty()) mapping.set_tenant_name(tenant);
  return mapping;
}

// The map is keyed by uuid, so two mappings with one uuid collapse into the later one. Cases about
// equal paths therefore need different uuids.
VolumeMap MvList(const std::vector<dir::VolumeNameMapping>& mappings) {
  VolumeMap map;
  for (const dir::VolumeNameMapping& mapping : mappings) map[mapping.uuid()] = mapping;
  return map;
}

// A fake clock at the real steady time, so that the process's timer wheel,
// which reads the installed clock too, sees no jump.  Returns its seconds.
int64_t InstallFakeClockAtSteadyNow() {
  // The time has to be read before the fake clock is installed, because GetClock() then answers
  // the fake one. The returned seconds are cut down: at 12,345 ms the clock stands at 12,345 ms
  // and the result is 12.
  const int64_t now_ms = GetClock()->GetSteadyTimeNs() / 1'000'000;
  InstallFakeClock();
  SetFakeTimeMs(now_ms);
  return now_ms / 1000;
}


// The root over the test cluster's registry double: the volume list of
// tenant "tenant-mv" and statVolume.
class MultiVolumeRootTest : public testing::Test {
 protected:
  // ASSERT makes a failure here fatal, and gtest then skips the test body, so no test runs with a
  // different value of the constant.
  void SetUp() override { ASSERT_TRUE(SetGlobalConstant("threads.async_rpc_callback", "2")); }

  // With `follow_list` the root refreshes the registry's list before it
  // answers (the client's default); without it, a test hands it lists.
  std::shared_ptr<MultiVolumeOperations> MakeRoot(bool follow_list,
                                                  MultiVolumeOperations::VolumeOpener opener = {}) {
    // The root keeps this option in a const member, so it has to be set before the constructor
    // runs; changing it afterwards would not turn an existing root around.
    cluster_.options().no_volume_list = !follow_list;
    // The fixture keeps its own reference so that a test can mark the list stale behind the root's
    // back. A second call replaces it, while an earlier root still holds the subscription it was
    // built with.
    subscription_ = std::make_shared<VolumeListSubscription>(VolumeCluster::kClientUuid, kMvTenant, &stub_, false);
    return std::make_shared<MultiVolumeOperations>(&cluster_.options(), &stub_, std::move(opener), subscription_,
                                                   MultiVolumeOperations::kName, nullptr);
  }

  // "name=dir<id>" for directories, "name=<uuid>" for volumes, in listing
  // order.
  static std::vector<std::string> Listing(MultiVolumeOperations& root, int64_t directory,
                                          std::map<std::string, std::string>* properties = nullptr) {
    // Goes through ReadDirFullDirectory and turns each entry into one short text, so that a test
    // compares names, order and directory ids in a single expectation. `properties` is passed on
    // as it is and may be null.
    std::vector<pbrpc::DirectoryEntry> entries;
    int64_t valid_ms = 0;
    root.ReadDirFullDirectory(file_id_t(directory), &entries, &valid_ms, properties);
    // Holds for an empty answer too: tests also call this for a directory that was dropped, and
    // the validity is still expected to be 10,000 ms.
    EXPECT_EQ(valid_ms, 10'000);
    std::vector<std::string> names;
    for (const pbrpc::DirectoryEntry& entry : entries) {
      // The file id alone decides: an entry without one is written as "name=vol". A volume that
      // was opened for the listing carries its own root's id 1 and would read "name=dir1", so
      // tests that open volumes look at the entries themselves or just count them.
      names.push_back(entry.name() + "=" +
                      (entry.stbuf().has_file_id() ? "dir" + std::to_string(entry.stbuf().file_id()) : "vol"));
    }
    return names;
  }

  // The order of these members matters, since they are destroyed in reverse. The stub is made from
  // the cluster's channels and the subscription holds a pointer to the stub, so each has to be
  // declared after what it uses.
  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  VolumeCluster cluster_;
  dir::VolumeRegistry stub_{cluster_.channels().CreateChannel({VolumeCluster::kRegistryTarget})};
  std::shared_ptr<VolumeListSubscription> subscription_;
};

// Applies a series of lists to one root and follows the ids through it: "a" is 2, disappears with
// its last volume, and comes back as 3.
TEST_F(MultiVolumeRootTest, TheTreeFollowsTheVolumeListAndPrunesWhatItNoLongerNames) {
  std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
  root->ApplyVolumeList(MvList({MvMapping("uuid-b", "a/b"), MvMapping("uuid-c", "a/c"), MvMapping("uuid-t", "top")}));
  // The root is its own parent, hence "..=dir1". The names after the two dot entries come in
  // sorted order, whatever the order of the uuids.
  EXPECT_EQ(Listing(*root, 1), (std::vector<std::string>{".=dir1", "..=dir1", "a=dir2", "top=vol"}));
  std::map<std::string, std::string> properties;
  EXPECT_EQ(Listing(*root, 2, &properties), (std::vector<std::string>{".=dir2", "..=dir1", "b=vol", "c=vol"}));
  EXPECT_EQ(properties, (std::map<std::string, std::string>{{"b", "uuid-b"}, {"c", "uuid-c"}}));

  root->ApplyVolumeList(MvList({MvMapping("uuid-b", "a/b"), MvMapping("uuid-t", "top")}));
  // "a" keeps id 2 because "b" still lives in it; a kernel that remembers the id can go on using
  // it.
  EXPECT_EQ(Listing(*root, 2), (std::vector<std::string>{".=dir2", "..=dir1", "b=vol"}));
  EXPECT_EQ(PosixErrnoOf([&] { root->Lookup(0, file_id_t(2), "c"); }), ENOENT);

  // The last volume below "a" goes, and "a" with it; a later "a" is a new
  // directory.
  root->ApplyVolumeList(MvList({MvMapping("uuid-t", "top")}));
  EXPECT_EQ(Listing(*root, 1), (std::vector<std::string>{".=dir1", "..=dir1", "top=vol"}));
  // Listing a dropped id gives an empty result without an error, whereas GetAttr on the same id
  // below throws ENOENT.
  EXPECT_EQ(Listing(*root, 2), std::vector<std::string>{});
  std::string message;
  pbrpc::Stat stat;
  // The three null pointers are part of the check: a caller may leave out the timeouts and the
  // volume flag.
  EXPECT_EQ(PosixErrnoOf([&] { root->GetAttr(0, file_id_t(2), &stat, nullptr, nullptr, nullptr); }, &message), ENOENT);
  EXPECT_EQ(message, "No such multi-volume directory 2");
  root->ApplyVolumeList(MvList({MvMapping("uuid-t", "top"), MvMapping("uuid-x", "a/x/y")}));
  // Id 2 was used up by the first "a", so the new one takes 3 and "x" inside it takes 4. Reusing 2
  // would let a stale reference to the old directory reach the new one.
  EXPECT_EQ(Listing(*root, 1), (std::vector<std::string>{".=dir1", "..=dir1", "a=dir3", "top=vol"}));
  EXPECT_EQ(Listing(*root, 3), (std::vector<std::string>{".=dir3", "..=dir1", "x=dir4"}));
  EXPECT_EQ(Listing(*root, 4), (std::vector<std::string>{".=dir4", "..=dir3", "y=vol"}));

  // A list without volumes removes even the root's node.
  root->ApplyVolumeList(VolumeMap());
  EXPECT_EQ(Listing(*root, 1), std::vector<std::string>{});
  // The attributes of id 1 do not depend on its node in the tree, so a mount whose list is empty
  // can still be looked at, while lookups in it answer ENOENT.
  EXPECT_EQ(PosixErrnoOf([&] { root->GetAttr(0, file_id_t(1), &stat, nullptr, nullptr, nullptr); }), 0);
  EXPECT_EQ(PosixErrnoOf([&] { root->Lookup(0, file_id_t(1), "top"); }, &message), ENOENT);
  EXPECT_EQ(message, "No such volume path 1:top");
}

TEST_F(MultiVolumeRootTest, WithTenantHierarchyTheTenantIsTheFirstLevel) {
  const ScopedFeature by_tenant("tenant_hierarchy", true);
  std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
  root->ApplyVolumeList(MvList({MvMapping("uuid-v", "v", "t"), MvMapping("uuid-w", "p/w", "t")}));
  // Both volumes share the level "t", which is made once. Its id is 2 and that of "p" is 3
  // whichever volume is applied first, as "p" can only follow "t".
  EXPECT_EQ(Listing(*root, 1), (std::vector<std::string>{".=dir1", "..=dir1", "t=dir2"}));
  EXPECT_EQ(Listing(*root, 2), (std::vector<std::string>{".=dir2", "..=dir1", "p=dir3", "v=vol"}));

  // A list from a registry that names no tenants stops the update: the
  // tree keeps what it had, also the volume the new list dropped.
  ScopedLogCapture capture;
  // Here uuid-v comes without a tenant name and uuid-w is missing altogether. "p", which exists
  // only for uuid-w, must survive, which shows that the pruning did not run after the stop.
  root->ApplyVolumeList(MvList({MvMapping("uuid-a", "new"), MvMapping("uuid-v", "v", "")}));
  EXPECT_TRUE(capture.Contains("VolumeList received from registry does not contain a proper tenant name. "
                               "Please update the registry to the latest 2.0 release!"));
  EXPECT_EQ(Listing(*root, 2), (std::vector<std::string>{".=dir2", "..=dir1", "p=dir3", "v=vol"}));
}

TEST_F(MultiVolumeRootTest, NamesWithEmptyComponentsAreLeftOutWithAWarningEach) {
  std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
  ScopedLogCapture capture;
  // The empty component is in the middle, at the front, at the end, and the whole name. "a/../b"
  // has no empty component but is refused as well, since ".." as a directory name would clash with
  // the parent entry.
  root->ApplyVolumeList(MvList({MvMapping("u1", "a//b"), MvMapping("u2", "/a"), MvMapping("u3", "a/"),
                                MvMapping("u4", ""), MvMapping("u5", "a/../b"), MvMapping("u6", "a/ok")}));
  for (const char* uuid : {"u1", "u2", "u3", "u4", "u5"}) {
    EXPECT_EQ(capture.Count(std::string("Volume ") + uuid + " is not shown in the multi-volume root"), 1) << uuid;
  }
  // "ok" being the single name in "a" shows that a refused path leaves nothing behind, not even
  // the levels in front of its bad component.
  EXPECT_EQ(Listing(*root, 1), (std::vector<std::string>{".=dir1", "..=dir1", "a=dir2"}));
  EXPECT_EQ(Listing(*root, 2), (std::vector<std::string>{".=dir2", "..=dir1", "ok=vol"}));
}

// A volume named like a directory of other volumes ("a" beside "a/b") is
// left out, whichever uuid sorts first and whatever the tree held before,
// and the list says so once; the volumes below the directory are shown.
TEST_F(MultiVolumeRootTest, AVolumeNamedLikeADirectoryOfOthersIsLeftOutWithOneWarning) {
  constexpr char kWarning[] = "Volumes not shown in the multi-volume root, their paths being directories";
  // `before` is a list applied first, to start from a tree in which "a" is already a volume.
  // `hidden` holds pieces of text, uuid and quoted path, that the warning has to contain. In the
  // case with three levels "a/b/c" makes directories of "a" (2) and "a/b" (3), so two volumes are
  // hidden but one warning is expected.
  const struct {
    const char* name;
    std::vector<dir::VolumeNameMapping> before;
    std::vector<dir::VolumeNameMapping> list;
    std::vector<std::string> hidden;
    // The last entry of the listing of "a".
    std::string below_a;
  } cases[] = {
      {"the volume's uuid first", {}, {MvMapping("uuid-1", "a"), MvMapping("uuid-2", "a/b")}, {"uuid-1 'a'"},
       "b=vol"},
      {"the volume's uuid last", {}, {MvMapping("uuid-2", "a"), MvMapping("uuid-1", "a/b")}, {"uuid-2 'a'"},
       "b=vol"},
      {"the volume shown before", {MvMapping("uuid-1", "a")},
       {MvMapping("uuid-1", "a"), MvMapping("uuid-2", "a/b")}, {"uuid-1 'a'"}, "b=vol"},
      {"three levels",
       {},
       {MvMapping("uuid-3", "a/b"), MvMapping("uuid-1", "a/b/c"), MvMapping("uuid-2", "a")},
       {"uuid-2 'a'", "uuid-3 'a/b'"},
       "b=dir3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case makes the ids start at 2 again; "b=dir3" in the last case relies on
    // that.
    std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
    if (!c.before.empty()) {
      root->ApplyVolumeList(MvList(c.before));
      // Confirms the starting point: unless "a" is shown as a volume now, the next list would not
      // exercise the change from volume to directory.
      ASSERT_EQ(Listing(*root, 1), (std::vector<std::string>{".=dir1", "..=dir1", "a=vol"}));
    }
    ScopedLogCapture capture;
    root->ApplyVolumeList(MvList(c.list));
    EXPECT_EQ(capture.Count(kWarning), 1);
    for (const std::string& volume : c.hidden) EXPECT_TRUE(capture.Contains(volume)) << volume;
    const std::vector<std::string> top = Listing(*root, 1);
    // Two dot entries and "a". It is an ASSERT because the next lines index the third element.
    ASSERT_EQ(top.size(), 3u);
    ASSERT_EQ(top[2].rfind("a=dir", 0), 0u) << top[2];
    // Takes the id out of the text: "a=dir2" without its first five characters gives 2.
    const int64_t a = std::stoll(top[2].substr(std::string("a=dir").size()));
    EXPECT_EQ(Listing(*root, a).back(), c.below_a);
    // Applied again, the list warns again, and the tree stays.
    root->ApplyVolumeList(MvList(c.list));
    // The capture spans both applications, so the count is a running total: one warning from each.
    EXPECT_EQ(capture.Count(kWarning), 2);
    EXPECT_EQ(Listing(*root, 1), top);
  }
}

// Of volumes listed with the same path, the one whose uuid sorts last is
// shown whatever the order of the list; one warning per applied list names
// the others.
TEST_F(MultiVolumeRootTest, VolumesWithTheSamePathShowTheLastUuidWithOneWarning) {
  constexpr char kWarning[] = "Volumes not shown in the multi-volume root, other volumes having the same paths";
  const struct {
    const char* name;
    std::vector<dir::VolumeNameMapping> list;
    std::vector<std::string> hidden;
  } cases[] = {
      {"the shown uuid listed last", {MvMapping("uuid-1", "v"), MvMapping("uuid-2", "v"), MvMapping("uuid-0", "w")},
       {"uuid-1 'v'"}},
      {"the shown uuid listed first", {MvMapping("uuid-2", "v"), MvMapping("uuid-1", "v"), MvMapping("uuid-0", "w")},
       {"uuid-1 'v'"}},
      {"three with one path, and a pair below a directory",
       {MvMapping("uuid-2", "v"), MvMapping("uuid-3", "d/x"), MvMapping("uuid-1", "v"), MvMapping("uuid-0", "w"),
        MvMapping("uuid-4", "d/x"), MvMapping("uuid-5", "v")},
       {"uuid-1 'v'", "uuid-2 'v'", "uuid-3 'd/x'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
    ScopedLogCapture capture;
    root->ApplyVolumeList(MvList(c.list));
    EXPECT_EQ(capture.Count(kWarning), 1);
    for (const std::string& volume : c.hidden) EXPECT_TRUE(capture.Contains(volume)) << volume;
    // uuid-0 at "w" is the control: a warning that listed each volume of the list, not just the
    // hidden ones, would fail here.
    EXPECT_FALSE(capture.Contains("uuid-0")) << "a volume alone at its path is not named";
    // The last uuid of each path.
    std::map<std::string, std::string> shown;
    // Works out the expected winners independently of the tree. In the third case "v" has uuid-2,
    // uuid-1 and uuid-5 and ends with uuid-5, "d/x" ends with uuid-4, and "w" has uuid-0 alone.
    for (const dir::VolumeNameMapping& mapping : c.list) {
      std::string& uuid = shown[mapping.name()];
      uuid = std::max(uuid, mapping.uuid());
    }
    for (const auto& [path, uuid] : shown) {
      // Handles paths of one or two levels, which is what the cases use. For "d/x" the id of "d"
      // comes from a lookup in the root and "x" is then looked up in it; for "v" the parent stays
      // 1 and the whole path is the name.
      const size_t slash = path.find('/');
      file_id_t parent(1);
      if (slash != std::string::npos) {
        parent = file_id_t(root->Lookup(0, file_id_t(1), path.substr(0, slash)).attributes->stat.file_id());
      }
      const LookupResult volume = root->Lookup(0, parent, path.substr(slash == std::string::npos ? 0 : slash + 1));
      ASSERT_EQ(volume.type, LookupResult::REDIRECT) << path;
      EXPECT_EQ(volume.redirect->volume_uuid, uuid) << path;
    }
    std::set<std::string> top;
    for (const auto& [path, uuid] : shown) top.insert(path.substr(0, path.find('/')));
    // In the third case the first levels are "d", "v" and "w", so five entries are expected;
    // volumes hidden by a shared path must not add any.
    EXPECT_EQ(Listing(*root, 1).size(), 2 + top.size()) << "one entry per name";
    root->ApplyVolumeList(MvList(c.list));
    EXPECT_EQ(capture.Count(kWarning), 2);
  }
}

TEST_F(MultiVolumeRootTest, AttributesOfTheRootAndOfSyntheticDirectories) {
  const int64_t now_s = InstallFakeClockAtSteadyNow();
  std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
  root->ApplyVolumeList(MvList({MvMapping("uuid-b", "a/b")}));
  pbrpc::Stat stat;
  int32_t attr_timeout = 0;
  int32_t entry_timeout = 0;
  // Starts as true so that the check below proves GetAttr wrote the flag.
  bool from_volume = true;
  root->GetAttr(0, file_id_t(1), &stat, &attr_timeout, &entry_timeout, &from_volume);
  EXPECT_EQ(stat.file_id(), 1);
  EXPECT_EQ(stat.posix_attrs().owner(), "velmora");
  EXPECT_EQ(stat.posix_attrs().group(), "nobody");
  EXPECT_EQ(stat.posix_attrs().mode(), 040777);
  EXPECT_EQ(stat.posix_attrs().nlinks(), 1);
  // The root's times come from the system clock, which the fake clock fixes; with a running clock
  // the second could change between the two readings.
  EXPECT_EQ(stat.posix_attrs().ctime_s(), now_s);
  EXPECT_EQ(stat.posix_attrs().mtime_s(), now_s);
  EXPECT_EQ(attr_timeout, 10);
  EXPECT_EQ(entry_timeout, 10);
  EXPECT_FALSE(from_volume);

  stat.mutable_posix_attrs()->set_size(77);  // nothing of the caller's stays
  root->GetAttrs(0, file_id_t(2), &stat, {});
  EXPECT_EQ(stat.file_id(), 2);
  EXPECT_EQ(stat.posix_attrs().owner(), "velmora");
  EXPECT_EQ(stat.posix_attrs().group(), "nobody");
  EXPECT_EQ(stat.posix_attrs().mode(), 040777);
  EXPECT_EQ(stat.posix_attrs().nlinks(), 1);
  // The same message still carried the root's times from the call before, so their absence shows
  // that the answer starts from a cleared message.
  EXPECT_FALSE(stat.posix_attrs().has_ctime_s());
  EXPECT_FALSE(stat.posix_attrs().has_mtime_s());
  EXPECT_FALSE(stat.posix_attrs().has_size());

  pbrpc::Stat adapters;
  FillVirtualDirectoryAttributesStatic(&adapters);
  EXPECT_EQ(adapters.posix_attrs().owner(), "nobody");
  EXPECT_EQ(adapters.posix_attrs().mode(), 040777);
  EXPECT_FALSE(adapters.has_file_id());
  FakeClock::Shutdown();
}

TEST_F(MultiVolumeRootTest, LookupsAnswerVolumeReferencesAndDirectoryAttributes) {
  std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
  root->ApplyVolumeList(MvList({MvMapping("uuid-b", "a/b"), MvMapping("uuid-t", "top")}));
  const LookupResult volume = root->Lookup(0, file_id_t(1), "top");
  ASSERT_EQ(volume.type, LookupResult::REDIRECT);
  EXPECT_EQ(volume.redirect->volume_uuid, "uuid-t");
  // A redirect points at the volume's own root directory, which has id 1 in that volume; it is
  // unrelated to id 1 of this tree.
  EXPECT_EQ(volume.redirect->file_id, 1);
  const LookupResult directory = root->Lookup(7, file_id_t(1), "a");  // the snapshot is ignored
  ASSERT_EQ(directory.type, LookupResult::STAT);
  EXPECT_EQ(directory.attributes->stat.file_id(), 2);
  EXPECT_EQ(directory.attributes->stat.posix_attrs().mode(), 040777);
  EXPECT_EQ(directory.attributes->attr_timeout_s, 10);
  EXPECT_EQ(directory.attributes->entry_timeout_s, 10);
  EXPECT_EQ(root->Lookup(0, file_id_t(2), "b").redirect->volume_uuid, "uuid-b");
  std::string message;
  EXPECT_EQ(PosixErrnoOf([&] { root->Lookup(0, file_id_t(1), "zz"); }, &message), ENOENT);
  EXPECT_EQ(message, "No such volume path 1:zz");
  // A directory id that does not exist gets the same error as an unknown name in a known
  // directory, and the message tells them apart by its "parent:name" part.
  EXPECT_EQ(PosixErrnoOf([&] { root->Lookup(0, file_id_t(9), "b"); }, &message), ENOENT);
  EXPECT_EQ(message, "No such volume path 9:b");
}

TEST_F(MultiVolumeRootTest, EverythingButReadingTheTreeIsRefused) {
  std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
  root->ApplyVolumeList(MvList({MvMapping("uuid-t", "top")}));
  pbrpc::Stat stat;
  std::string text;
  const file_id_t one(1);
  struct Refusal {
    const char* operation;
    int posix_errno;
    std::function<void()> call;
  };
  // The refusal does not depend on the arguments: Link names an id the tree lacks, SetAttr asks
  // for no change, SetXAttrs passes no items, and several pointers are null. Reading an extended
  // attribute fails with ENODATA instead, the Linux answer for an attribute that is not set, so
  // programs that merely probe for one carry on.
  const std::vector<Refusal> refusals = {
      {"ReadLink", EPERM, [&] { root->ReadLink(0, one, &text); }},
      {"Symlink", EPERM, [&] { root->Symlink(0, one, "l", "t", &stat); }},
      {"CreateSpecialFile", EPERM, [&] { root->CreateSpecialFile(0, one, "s", 0600, 0, 0, &stat); }},
      {"Link", EPERM, [&] { root->Link(0, file_id_t(5), "n", one, &stat); }},
      {"OpenFile", EPERM, [&] { root->OpenFile(0, one, 0, false, 0, false, nullptr, nullptr, false); }},
      {"OpenFileWithStat", EPERM,
       [&] { root->OpenFileWithStat(0, one, 0, false, 0, &stat, nullptr, nullptr, {}, nullptr, false, false, false); }},
      {"CreateFile", EPERM, [&] { root->CreateFile(0, one, "f", 0, false, 0644, 0, {}, &stat, nullptr); }},
      {"CreateOrOpen", EPERM, [&] { root->CreateOrOpen({}, {}); }},
      {"Truncate", EPERM, [&] { root->Truncate(one, 0, false, {}); }},
      {"TruncateWithoutCallback", EPERM, [&] { root->TruncateWithoutCallback(one, 0, false); }},
      {"SetAttr", EPERM, [&] { root->SetAttr(0, one, &stat, 0, false, nullptr); }},
      {"Unlink", EPERM, [&] { root->Unlink(0, one, "top", 0, 0, false); }},
      {"Rename", EPERM, [&] { root->Rename(0, one, "top", one, "t2", false, 0, 0, false, false, false, false); }},
      {"DeleteDirectory", EPERM, [&] { root->DeleteDirectory(0, one, "top"); }},
      {"DeleteFileData", EPERM, [&] { root->DeleteFileData({}); }},
      {"SetXAttrs", EPERM, [&] { root->SetXAttrs(0, one, {}); }},
      {"RemoveXAttr", EPERM, [&] { root->RemoveXAttr(0, one, "user.a"); }},
      {"SetAcl", EPERM, [&] { root->SetAcl(0, one, {}); }},
      {"GetXAttr", ENODATA, [&] { root->GetXAttr(0, one, "user.a", &text); }},
      {"GetXAttrSize", ENODATA, [&] { int32_t size = 0; root->GetXAttrSize(0, one, "user.a", &size); }},
  };
  for (const Refusal& refusal : refusals) {
    // Declared inside the loop so that the text of one case cannot satisfy the check of the next.
    std::string message;
    EXPECT_EQ(PosixErrnoOf(refusal.call, &message), refusal.posix_errno) << refusal.operation;
    EXPECT_EQ(message, "Operation is not available in multi-volume root") << refusal.operation;
  }

  std::string message;
  // mkdir looks at the tree before it refuses. "mkdir -p" style callers depend on EEXIST for a
  // name that is already there; EPERM would make them fail on an existing path.
  EXPECT_EQ(PosixErrnoOf([&] { root->MakeDirectory(0, one, "top", 0755, 0, &stat); }, &message), EEXIST);
  EXPECT_EQ(message, "Volume exists");
  EXPECT_EQ(PosixErrnoOf([&] { root->MakeDirectory(0, one, "new", 0755, 0, &stat); }, &message), EPERM);
  EXPECT_EQ(message, "mkdir not allowed on multi-volume root");

  // What the root answers without a volume.
  EXPECT_EQ(PosixErrnoOf([&] { root->Access(0, one, 7); }), 0);
  pbrpc::XAttrs xattrs;
  xattrs.add_xattrs()->set_name("kept");
  root->ListXattrs(0, one, &xattrs);
  EXPECT_EQ(xattrs.xattrs_size(), 1);  // left as the caller passed it
  pbrpc::AccessControlList acl;
  // The entry is put in so that the check can see GetAcl clear the caller's list, in contrast to
  // ListXattrs above, which leaves the message alone.
  acl.add_entries();
  root->GetAcl(0, one, &acl);
  EXPECT_EQ(acl.entries_size(), 0);
  EXPECT_FALSE(root->uses_incremental_readdir());
}

using MultiVolumeRootDeathTest = MultiVolumeRootTest;

// Asking for an incremental listing ends the process instead of throwing, so callers have to
// consult uses_incremental_readdir first. EXPECT_DEATH runs the call in a child process and
// matches its error output.
TEST_F(MultiVolumeRootDeathTest, AnIncrementalListingIsNeverAsked) {
  std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
  auto fill = [](const pbrpc::DirectoryEntry&, int64_t, int64_t, bool, const std::string&) { return true; };
  EXPECT_DEATH(root->ReadDirIncremental(0, file_id_t(1), false, false, false, false, "", 10, fill),
               "Not implemented. Use ReadDirFullDirectory.");
}

TEST_F(MultiVolumeRootTest, StatfsSumsTheVolumesAndKeepsTheAnswerForItsLifetime) {
  const int64_t start_s = InstallFakeClockAtSteadyNow();
  // The volumes are entered twice: at the registry double, which answers statVolume, and by hand
  // in the root's list, which this root does not refresh.
  cluster_.AddVolume("uuid-1", "one", kMvTenant);
  cluster_.AddVolume("uuid-2", "two", kMvTenant);
  std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
  root->ApplyVolumeList(MvList({MvMapping("uuid-1", "one"), MvMapping("uuid-2", "two")}));
  dir::StatVolumeResponse::StatRecord first;
  first.set_bsize(4096);
  first.set_blocks(100);
  first.set_bavail(40);
  first.set_fsid("fs-1");
  first.set_namemax(255);
  dir::StatVolumeResponse::StatRecord second;
  second.set_bsize(4096);
  second.set_blocks(50);
  second.set_bavail(10);
  cluster_.registry().SetStatRecords(std::vector{first, second});
  cluster_.registry().SetLogicalAvailableBytes(409'600);
  // The counter belongs to the process and may already have been raised by other tests, so only
  // the difference is compared.
  const int64_t counted = CounterValue("/client/volume_list/stat_volume_calls");

  // Used space is summed from the records: (100 - 40) + (50 - 10) = 100 blocks, or 409,600 bytes.
  // Free space comes from the logical available bytes, not from the records, whose bavail would
  // add up to 50.
  const dir::StatVolumeResponse::StatRecord sum = root->StatFS();
  EXPECT_EQ(sum.bsize(), 4096);
  EXPECT_EQ(sum.bavail(), 100);  // 409,600 / 4096
  EXPECT_EQ(sum.blocks(), 200);  // (409,600 + used 409,600) / 4096
  // fsid and namemax cannot be added up and are taken from the first record. inodes stays unset
  // because neither record has it.
  EXPECT_EQ(sum.fsid(), "fs-1");
  EXPECT_EQ(sum.namemax(), 255);
  EXPECT_FALSE(sum.has_inodes());
  const std::vector<dir::StatVolumeRequest> asked = cluster_.registry().stat_requests();
  ASSERT_EQ(asked.size(), 1u);
  // Compared as sets, since the order in which the uuids are sent is not part of the contract.
  EXPECT_EQ(std::set<std::string>(asked[0].volume_uuid().begin(), asked[0].volume_uuid().end()),
            (std::set<std::string>{"uuid-1", "uuid-2"}));
  EXPECT_EQ(CounterValue("/client/volume_list/stat_volume_calls"), counted + 1);

  // One second before the end of the 30-second lifetime the cached answer still serves, and the
  // registry's call count stays at 1.
  SetFakeTimeSeconds(start_s + 29);
  EXPECT_EQ(root->StatFS().blocks(), 200);
  EXPECT_EQ(cluster_.registry().calls(VolumeRegistryService::kStatVolumeProcId), 1u);

  // Expired; a volume dropped from the list is no longer asked for (a
  // deleted volume's statVolume fails).
  SetFakeTimeSeconds(start_s + 30);
  root->ApplyVolumeList(MvList({MvMapping("uuid-1", "one")}));
  second.set_inodes(5);
  first.set_inodes(2);
  // The double returns these records whatever uuids it is asked for, so the sum is 2 + 5 = 7
  // although the request names a single volume.
  cluster_.registry().SetStatRecords(std::vector{first, second});
  EXPECT_EQ(root->StatFS().inodes(), 7);
  ASSERT_EQ(cluster_.registry().stat_requests().size(), 2u);
  EXPECT_EQ(cluster_.registry().stat_requests()[1].volume_uuid_size(), 1);
  EXPECT_EQ(cluster_.registry().stat_requests()[1].volume_uuid(0), "uuid-1");
  FakeClock::Shutdown();
}

TEST_F(MultiVolumeRootTest, StatfsAnswersThatCannotBeSummedFailWithEio) {
  cluster_.AddVolume("uuid-1", "one", kMvTenant);
  std::shared_ptr<MultiVolumeOperations> root = MakeRoot(false);
  root->ApplyVolumeList(MvList({MvMapping("uuid-1", "one")}));
  struct Case {
    const char* what;
    int32_t bsize;
    int64_t blocks;
    int64_t bavail;
    int64_t logical_available;
  };
  // Each row breaks one step of the sum. INT64_MAX / 2 blocks overflow when multiplied by 4096;
  // INT64_MIN - 1 overflows in the subtraction. In the last row the 2 used blocks of one byte are
  // fine by themselves, but adding INT64_MAX available bytes is not.
  const Case cases[] = {
      {"block size 0", 0, 10, 1, 4096},
      {"negative block size", -4096, 10, 1, 4096},
      {"used bytes beyond 64 bits", 4096, INT64_MAX / 2, 0, 0},
      {"blocks minus bavail beyond 64 bits", 4096, INT64_MIN, 1, 0},
      {"total beyond 64 bits", 1, 2, 0, INT64_MAX},
  };
  for (const Case& c : cases) {
    dir::StatVolumeResponse::StatRecord record;
    record.set_bsize(c.bsize);
    record.set_blocks(c.blocks);
    record.set_bavail(c.bavail);
    cluster_.registry().SetStatRecords(std::vector{record});
    cluster_.registry().SetLogicalAvailableBytes(c.logical_available);
    ScopedLogCapture capture;
    EXPECT_EQ(PosixErrnoOf([&] { root->StatFS(); }), EIO) << c.what;
    EXPECT_TRUE(capture.Contains("statVolume answered")) << c.what;
  }
  // A failed call leaves the cache as it was: the next call asks again.
  const size_t calls = cluster_.registry().calls(VolumeRegistryService::kStatVolumeProcId);
  // The double still holds the last bad record. The count rising by one shows that the failure was
  // not remembered as an answer.
  EXPECT_EQ(PosixErrnoOf([&] { root->StatFS(); }), EIO);
  EXPECT_EQ(cluster_.registry().calls(VolumeRegistryService::kStatVolumeProcId), calls + 1);
  cluster_.registry().SetStatRecords(std::vector<dir::StatVolumeResponse::StatRecord>{});
  // Without a first record there is no block size to check, so this is not an error. A serialized
  // size of 0 means that no field was set, even though the double still reports available bytes.
  EXPECT_EQ(root->StatFS().ByteSizeLong(), 0u);  // no records: an empty answer
}

// The root over the registry's live list: volumes of the metadata double,
// opened for the listing as the client opens them.
class MultiVolumeRootOverVolumesTest : public MultiVolumeRootTest {
 protected:
  // Runs after the test body's own root is gone and while the cluster still exists, so the volumes
  // are stopped with their servers up and nothing left that could open them again.
  void TearDown() override {
    for (auto& [uuid, volume] : volumes_) volume->Stop();
    volumes_.clear();
  }

  // Counts each request, including those that fail. `refused_` and `absent_` are read when a
  // volume is opened, not when the opener is made, so a test can set them after building the root.
  MultiVolumeOperations::VolumeOpener Opener() {
    return [this](const std::string& uuid) -> std::shared_ptr<InodeOperations> {
      ++opens_;
      if (uuid == refused_) throw PosixErrorException("volume refused", EACCES);
      if (uuid == absent_) return nullptr;
      // The reference is to the map's slot, so a volume started here is kept; later requests for
      // the uuid get the same handle's operations.
      std::shared_ptr<VolumeHandle>& volume = volumes_[uuid];
      if (volume == nullptr) volume = cluster_.StartVolumeOf(uuid, uuid, kMvTenant);
      return volume->GetInodeOperations();
    };
  }

  std::map<std::string, std::shared_ptr<VolumeHandle>> volumes_;
  int opens_ = 0;
  std::string refused_;
  std::string absent_;
};

TEST_F(MultiVolumeRootOverVolumesTest, TheListingShowsEachVolumesRootAndFollowsTheRegistry) {
  cluster_.AddVolume("uuid-alpha", "projects/alpha", kMvTenant);
  cluster_.AddVolume("uuid-beta", "projects/beta", kMvTenant);
  cluster_.AddVolume("uuid-gone", "projects/gone", kMvTenant);
  cluster_.AddVolume("uuid-none", "projects/none", kMvTenant);
  cluster_.AddVolume("uuid-other", "elsewhere", "another-tenant");
  cluster_.metadata().MakeDirectory(1, "inside", 0755, "uuid-alpha");
  std::shared_ptr<MultiVolumeOperations> root = MakeRoot(true, Opener());
  // Applies the current list at once, so "projects", the one directory in it, has id 2 from here
  // on. The volume of the other tenant never shows up in the counts below.
  root->Start();
  refused_ = "uuid-gone";
  absent_ = "uuid-none";

  ScopedLogCapture capture;
  std::vector<pbrpc::DirectoryEntry> entries;
  int64_t valid_ms = 0;
  std::map<std::string, std::string> properties;
  root->ReadDirFullDirectory(file_id_t(2), &entries, &valid_ms, &properties);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2].name(), "alpha");
  // The volume's own root, as the volume answers it.
  EXPECT_EQ(entries[2].stbuf().file_id(), 1);
  // A synthetic directory would have mode 040777; 040755 proves that the attributes come from the
  // volume.
  EXPECT_EQ(entries[2].stbuf().posix_attrs().mode(), 040755);
  EXPECT_EQ(entries[2].stbuf().posix_attrs().nlinks(), cluster_.metadata().Stat(1, "uuid-alpha")->posix_attrs().nlinks());
  EXPECT_EQ(entries[3].name(), "beta");
  EXPECT_TRUE(entries[3].stbuf().has_posix_attrs());
  // One volume that cannot be opened is listed without attributes.
  EXPECT_EQ(entries[4].name(), "gone");
  EXPECT_FALSE(entries[4].has_stbuf());
  EXPECT_TRUE(capture.Contains("Cannot open volume uuid-gone for the multi-volume listing"));
  // Nor is one whose operations the client cannot give.
  EXPECT_EQ(entries[5].name(), "none");
  EXPECT_FALSE(entries[5].has_stbuf());
  // The uuid is reported for volumes that could not be opened as well, so a failure to open costs
  // the attributes but not the entry.
  EXPECT_EQ(properties, (std::map<std::string, std::string>{{"alpha", "uuid-alpha"},
                                                            {"beta", "uuid-beta"},
                                                            {"gone", "uuid-gone"},
                                                            {"none", "uuid-none"}}));

  // Without "keep_volumes_open" nothing is opened.
  {
    // `entries` still holds the attributes of the earlier listing, so the check on entry 2 also
    // shows that the vector is refilled from scratch.
    const ScopedTunable keep("keep_volumes_open", "false");
    const int opens = opens_;
    root->ReadDirFullDirectory(file_id_t(2), &entries, &valid_ms, nullptr);
    EXPECT_EQ(opens_, opens);
    EXPECT_FALSE(entries[2].has_stbuf());
  }

  // A volume created at the registry shows once the stream tells.
  const ScopedTunable keep("keep_volumes_open", "false");
  cluster_.AddVolume("uuid-new", "new", kMvTenant);
  // The stream delivers on its own time, hence the polling. Four entries are the two dots, "new"
  // and "projects".
  ASSERT_TRUE(WaitUntil([&] { return Listing(*root, 1).size() == 4; }));
  EXPECT_EQ(root->Lookup(0, file_id_t(1), "new").redirect->volume_uuid, "uuid-new");
  cluster_.metadata().RemoveVolume("uuid-new");
  ASSERT_TRUE(WaitUntil([&] { return Listing(*root, 1).size() == 3; }));

  // mkdir asks the registry again before it answers: a name created a
  // moment ago exists.
  subscription_->MarkVolumeListStale();
  pbrpc::Stat stat;
  // "projects" is a directory of the tree and not a volume, and it gets EEXIST all the same.
  EXPECT_EQ(PosixErrnoOf([&] { root->MakeDirectory(0, file_id_t(1), "projects", 0755, 0, &stat); }), EEXIST);
  root.reset();  // unregisters its listener before the subscription goes
  // A change after the listener is gone: nothing is checked explicitly, but a listener left
  // registered would be called on a destroyed root.
  cluster_.AddVolume("uuid-late", "late", kMvTenant);
}

TEST_F(MultiVolumeRootOverVolumesTest, OpeningAVolumeForTheListingMayUpdateTheTree) {
  // Opening a volume may refresh the volume list, whose listener takes the
  // tree lock exclusively: the listing holds no tree lock while it opens.
  std::shared_ptr<MultiVolumeOperations> root;
  // `root` is declared first and captured by reference, because the opener needs the object that
  // is being built around it. A copy of the pointer would be null here, and a later one would keep
  // the root alive through its own opener.
  root = MakeRoot(false, [&](const std::string& uuid) -> std::shared_ptr<InodeOperations> {
    root->ApplyVolumeList(MvList({MvMapping("uuid-1", "one"), MvMapping("uuid-2", "two")}));
    if (uuid != "uuid-1") return nullptr;
    if (volumes_.empty()) volumes_[uuid] = cluster_.StartVolume();
    return volumes_[uuid]->GetInodeOperations();
  });
  root->ApplyVolumeList(MvList({MvMapping("uuid-1", "one")}));
  std::vector<pbrpc::DirectoryEntry> entries;
  int64_t valid_ms = 0;
  root->ReadDirFullDirectory(file_id_t(1), &entries, &valid_ms, nullptr);
  // The names were collected before the first volume was opened, so "two", added during the
  // listing, is not in this answer. The next listing has it and counts four.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].stbuf().file_id(), 1);
  EXPECT_EQ(Listing(*root, 1).size(), 4u);
}

TEST(MultiVolumeAttributeRoutinesTest, TheReadThroughLimitRaisesTheSize) {
  struct Case {
    std::optional<int64_t> size;
    std::optional<int64_t> limit;
    std::optional<int64_t> expected;
  };
  // An unset field is written as nullopt. The limit only raises: 100 becomes 4096, but 8192 stays.
  // With no size the limit becomes the size, and with neither the size must stay absent, not turn
  // into 0.
  const Case cases[] = {
      {100, std::nullopt, 100}, {100, 4096, 4096}, {8192, 4096, 8192}, {std::nullopt, 10, 10},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    pbrpc::Stat stat;
    if (c.size) stat.mutable_posix_attrs()->set_size(*c.size);
    if (c.limit) stat.mutable_system_attrs()->set_read_through_limit(*c.limit);
    ApplyReadThroughLimitToSize(&stat);
    EXPECT_EQ(stat.posix_attrs().has_size(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(stat.posix_attrs().size(), *c.expected);
    }
  }
}

}  // namespace
}  // namespace velmora
