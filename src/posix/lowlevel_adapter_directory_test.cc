// Directory reading through the adapter over the test cluster, called as
// the mount program's handlers call it (kernel numbers, the empty volume
// context, a reply buffer of limited room): the synthetic ".." of a
// volume's root, resumption where the buffer ran full, seeks, read-ahead,
// a huge directory read through small buffers, the timed full listing, the
// multi-volume root's listing, and a handle that outlives its volume.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc.h"
#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/directory_handle.h"
#include "posix/lowlevel_adapter.h"
#include "posix/lowlevel_adapter_test_support.h"
#include "posix/lowlevel_definitions.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "time/clock.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_definitions.h"
#include "volume/multi_volume_operations.h"

namespace velmora {
namespace lowlevel_adapter_directory_test {
namespace {

using lowlevel_adapter_testing::kAlpha;
using lowlevel_adapter_testing::kBeta;
using testcluster::MetadataFault;
using testcluster::MetadataProc;
using testcluster::MetadataVolume;
using testing_support::ScopedTunable;

constexpr uint32_t kPosix = MetadataProc::kPosixInterfaceId;

struct Entry {
  std::string name;
  std::string volume_uuid;
  struct stat st {};
  int64_t position = -1;
  int64_t entry_validity_ms = -1;
  int64_t attribute_validity_ms = -1;
};

// A reply buffer with room for `room` entries, as the kernel's is.
struct Reply {
  explicit Reply(size_t room) : room(room) {}
  DirectoryFillHelper Helper() {
    return [this](const char* name, const char* uuid, struct stat* st, int64_t /*snapshot*/,
                  int64_t position, int64_t entry_validity_ms, int64_t attribute_validity_ms) {
      if (entries.size() == room) {
        refused = name;
        return false;
      }
      entries.push_back(Entry{name, uuid != nullptr ? uuid : "", *st, position, entry_validity_ms,
                              attribute_validity_ms});
      return true;
    };
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Entry& entry : entries) names.push_back(entry.name);
    return names;
  }
  // Where the kernel continues.
  int64_t Next() const { return entries.back().position + 1; }

  size_t room;
  std::vector<Entry> entries;
  std::string refused;
  bool completed = false;
  int result = 0;
};

class DirectoryReadingTest : public lowlevel_adapter_testing::LowlevelAdapterTestBase {
 protected:
  DirectoryHandle* Open(uint64_t ino) {
    DirectoryHandle* handle = nullptr;
    EXPECT_EQ(adapter_->opendir("", ino, &handle), 0);
    EXPECT_NE(handle, nullptr);
    return handle;
  }
  Reply Read(uint64_t ino, DirectoryHandle* handle, int64_t offset, size_t room = 1'000'000) {
    Reply reply(room);
    reply.result = adapter_->readdir("", ino, offset, handle, reply.Helper(), &reply.completed);
    return reply;
  }
  void Close(DirectoryHandle* handle) {
    EXPECT_EQ(adapter_->releasedir(&handle), 0);
    EXPECT_EQ(handle, nullptr);
  }
  size_t Listings() { return metadata().call_count(kPosix, MetadataProc::kReaddir); }
  // The listings that started at the directory's beginning.
  size_t ListingsFromTheStart() {
    size_t count = 0;
    for (const pbrpc::ReaddirRequest& request :
         metadata().LastRequests<pbrpc::ReaddirRequest>(kPosix, MetadataProc::kReaddir)) {
      count += request.iteration_cursor().empty() ? 1 : 0;
    }
    return count;
  }
  // "..", "." and the names of `directory`, in listing order.
  std::vector<std::string> Listing(int64_t directory) {
    std::vector<std::string> names = {"..", "."};
    for (const std::string& name : metadata().Names(directory)) names.push_back(name);
    return names;
  }
};

TEST_F(DirectoryReadingTest, AVolumesRootStartsWithTheSyntheticParentAndEntriesAreNumberedAsLookupsNumberThem) {
  // Made before the mount reads the root's first chunk into its cache.
  const int64_t a = metadata().MakeFile(1, "a");
  const int64_t b = metadata().MakeDirectory(1, "b");
  const int64_t c = metadata().MakeFile(1, "c");
  StartAdapter("alpha");
  DirectoryHandle* root = Open(1);

  const Reply all = Read(1, root, 0);
  ASSERT_EQ(all.result, 0);
  EXPECT_TRUE(all.completed);
  // The service's own ".." of the root gives way to the synthetic one.
  ASSERT_EQ(all.Names(), (std::vector<std::string>{"..", ".", "a", "b", "c"}));
  for (size_t i = 0; i < all.entries.size(); ++i) EXPECT_EQ(all.entries[i].position, int64_t(i));
  const Entry& dotdot = all.entries[0];
  // A directory with an inode number: the C library drops entries without
  // one from listings.
  EXPECT_EQ(dotdot.st.st_ino, 1u);
  EXPECT_TRUE(S_ISDIR(dotdot.st.st_mode));
  EXPECT_EQ(dotdot.entry_validity_ms, 10'000);
  EXPECT_EQ(all.entries[1].st.st_ino, 1u);
  EXPECT_EQ(all.entries[2].st.st_ino, Kernel(a));
  EXPECT_EQ(all.entries[2].st.st_ino, Lookup(1, "a").st.st_ino);
  EXPECT_TRUE(S_ISDIR(all.entries[3].st.st_mode));
  EXPECT_EQ(all.entries[3].st.st_ino, Kernel(b));
  EXPECT_EQ(all.entries[4].st.st_ino, Kernel(c));
  EXPECT_EQ(all.entries[4].volume_uuid, "");

  // Read past the end: completed with nothing, as often as asked.
  for (int i = 0; i < 2; ++i) {
    const Reply after = Read(1, root, all.Next());
    EXPECT_TRUE(after.completed);
    EXPECT_TRUE(after.entries.empty());
  }

  // A fresh handle asked at offset 3 first: ".." counts as delivered and
  // the listing's first two entries are skipped.
  DirectoryHandle* again = Open(1);
  const int64_t forward_before = lowlevel::readdir_forward_seek.Value();
  const Reply skipped = Read(1, again, 3);
  EXPECT_EQ(skipped.Names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(skipped.entries.front().position, 3);
  EXPECT_EQ(lowlevel::readdir_forward_seek.Value() - forward_before, 1);

  // If not even ".." fits, nothing is delivered and the listing goes on.
  DirectoryHandle* tight = Open(1);
  const Reply none = Read(1, tight, 0, 0);
  EXPECT_FALSE(none.completed);
  EXPECT_EQ(none.refused, "..");
  EXPECT_EQ(Read(1, tight, 0).Names().size(), 5u);

  // A subdirectory is the service's listing as it is.
  const int64_t inside = metadata().MakeFile(b, "inside");
  DirectoryHandle* sub = Open(Kernel(b));
  const Reply listing = Read(Kernel(b), sub, 0);
  ASSERT_EQ(listing.Names(), (std::vector<std::string>{"..", ".", "inside"}));
  EXPECT_EQ(listing.entries[0].st.st_ino, 1u);
  EXPECT_EQ(listing.entries[2].st.st_ino, Kernel(inside));
  for (DirectoryHandle* handle : {root, again, tight, sub}) Close(handle);
}

TEST_F(DirectoryReadingTest, AFullBufferResumesAtTheEntryThatDidNotFitWithoutListingFromTheStart) {
  options_.readdir_chunk_size = 8;
  StartAdapter("alpha");
  const int64_t dir = metadata().MakeDirectory(1, "dir");
  metadata().SeedDirectory(dir, 40);
  const std::vector<std::string> expected = Listing(dir);
  DirectoryHandle* handle = Open(Kernel(dir));
  metadata().ClearCalls();

  std::vector<std::string> names;
  int64_t offset = 0;
  std::string refused;
  for (int fill = 0; fill < 100; ++fill) {
    // Buffers of 3 and 5 entries: each runs full in the middle of a chunk
    // of 8 at another place.
    const Reply reply = Read(Kernel(dir), handle, offset, fill % 2 == 0 ? 3 : 5);
    ASSERT_EQ(reply.result, 0);
    if (!refused.empty()) {
      ASSERT_FALSE(reply.entries.empty());
      EXPECT_EQ(reply.entries.front().name, refused);
    }
    for (const Entry& entry : reply.entries) {
      EXPECT_EQ(entry.position, int64_t(names.size()));
      names.push_back(entry.name);
    }
    if (reply.completed) break;
    refused = reply.refused;
    offset = reply.Next();
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(ListingsFromTheStart(), 1u);
  Close(handle);
}

// The kernel fills a page of entries and hands a reader with a small buffer
// only the first few: the next call comes back to an entry of the last
// fill.  It continues there, never listing from the start again.
TEST_F(DirectoryReadingTest, AReaderThatTookPartOfAFillContinuesInsideItWithoutStartingOver) {
  options_.readdir_chunk_size = 8;
  StartAdapter("alpha");
  const int64_t dir = metadata().MakeDirectory(1, "dir");
  metadata().SeedDirectory(dir, 60);
  const std::vector<std::string> expected = Listing(dir);
  DirectoryHandle* handle = Open(Kernel(dir));
  metadata().ClearCalls();
  const int64_t backward_before = lowlevel::readdir_backward_seek.Value();

  std::vector<std::string> names;
  int64_t offset = 0;
  for (int fill = 0; fill < 200; ++fill) {
    // Fills of 10 entries, of which the reader takes 1 to 4.
    const Reply reply = Read(Kernel(dir), handle, offset, 10);
    ASSERT_EQ(reply.result, 0);
    if (reply.entries.empty()) break;
    EXPECT_EQ(reply.entries.front().position, offset);
    const size_t taken = std::min<size_t>(reply.entries.size(), 1 + fill % 4);
    for (size_t i = 0; i < taken; ++i) names.push_back(reply.entries[i].name);
    offset = reply.entries[taken - 1].position + 1;
    if (reply.completed && taken == reply.entries.size()) break;
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(lowlevel::readdir_backward_seek.Value(), backward_before);
  EXPECT_EQ(ListingsFromTheStart(), 1u);

  // Further back than the last fill is a rewind: it starts over.
  const Reply rewound = Read(Kernel(dir), handle, 2, 3);
  EXPECT_EQ(lowlevel::readdir_backward_seek.Value() - backward_before, 1);
  EXPECT_EQ(rewound.Names(), (std::vector<std::string>{expected[2], expected[3], expected[4]}));
  Close(handle);
}

TEST_F(DirectoryReadingTest, RewindCountsOneBackwardSeekAndListsEverythingAgain) {
  StartAdapter("alpha");
  const int64_t dir = metadata().MakeDirectory(1, "dir");
  metadata().SeedDirectory(dir, 12);
  const std::vector<std::string> expected = Listing(dir);
  DirectoryHandle* handle = Open(Kernel(dir));
  const Reply first = Read(Kernel(dir), handle, 0, 5);
  const Reply second = Read(Kernel(dir), handle, first.Next(), 5);
  ASSERT_EQ(second.entries.size(), 5u);

  const int64_t backward_before = lowlevel::readdir_backward_seek.Value();
  const Reply rewound = Read(Kernel(dir), handle, 0);
  EXPECT_EQ(lowlevel::readdir_backward_seek.Value() - backward_before, 1);
  EXPECT_TRUE(rewound.completed);
  EXPECT_EQ(rewound.Names(), expected);
  Close(handle);
}

TEST_F(DirectoryReadingTest, TheThirdSequentialFillReadsTheNextChunkAhead) {
  options_.readdir_chunk_size = 16;
  StartAdapter("alpha");
  const int64_t dir = metadata().MakeDirectory(1, "dir");
  metadata().SeedDirectory(dir, 60);
  DirectoryHandle* handle = Open(Kernel(dir));
  metadata().ClearCalls();
  const int64_t prefetches_before = inode_definitions::readdir_prefetch.Value();

  // Fills of 4 entries: the first chunk (16 entries) serves four of them.
  Reply reply = Read(Kernel(dir), handle, 0, 4);
  reply = Read(Kernel(dir), handle, reply.Next(), 4);
  EXPECT_EQ(inode_definitions::readdir_prefetch.Value(), prefetches_before);
  EXPECT_EQ(Listings(), 1u);

  reply = Read(Kernel(dir), handle, reply.Next(), 4);
  EXPECT_EQ(inode_definitions::readdir_prefetch.Value() - prefetches_before, 1);
  // The read-ahead asks for the chunk after the first one.
  ASSERT_TRUE(metadata().WaitForCalls(kPosix, MetadataProc::kReaddir, 2));
  const std::vector<pbrpc::ReaddirRequest> requests =
      metadata().LastRequests<pbrpc::ReaddirRequest>(kPosix, MetadataProc::kReaddir);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].iteration_cursor().empty());
  EXPECT_EQ(requests[1].iteration_cursor(),
            testcluster::MetadataReaddirCursor(dir, Listing(dir)[16]));

  // A reader that skips ahead loses the read-ahead until it reads in order
  // again for three fills.
  reply = Read(Kernel(dir), handle, reply.Next() + 1, 4);
  const int64_t after_seek = inode_definitions::readdir_prefetch.Value();
  reply = Read(Kernel(dir), handle, reply.Next(), 4);
  EXPECT_EQ(inode_definitions::readdir_prefetch.Value(), after_seek);
  Close(handle);
}

TEST_F(DirectoryReadingTest, AHundredThousandEntriesThroughSmallBuffersComeOnceWithConstantHandleState) {
  // Chunks and the cache as a mount has them; the cache may not keep the
  // directory (its entry limit is the cache's, not the handle's).
  StartAdapter("alpha");
  const int64_t dir = metadata().MakeDirectory(1, "huge");
  constexpr int64_t kCount = 100'000;
  metadata().SeedDirectory(dir, kCount, "entry-");
  DirectoryHandle* handle = Open(Kernel(dir));
  auto* incremental = dynamic_cast<IncrementalDirectoryHandle*>(handle);
  ASSERT_NE(incremental, nullptr);
  metadata().ClearCalls();

  std::vector<std::string> names;
  names.reserve(kCount + 2);
  int64_t offset = 0;
  size_t largest_cursor = 0;
  for (int fill = 0; fill < 10'000; ++fill) {
    // About what a 4 KiB reply buffer holds of these names.
    const Reply reply = Read(Kernel(dir), handle, offset, 96);
    ASSERT_EQ(reply.result, 0);
    for (const Entry& entry : reply.entries) names.push_back(entry.name);
    // The handle's state: a position and one name, whatever was read.
    largest_cursor = std::max(largest_cursor, incremental->cursor().capacity());
    EXPECT_EQ(incremental->position(), int64_t(names.size()));
    if (reply.completed) break;
    offset = reply.Next();
  }
  ASSERT_EQ(names.size(), size_t(kCount + 2));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(names, Listing(dir));
  EXPECT_LE(largest_cursor, 64u);
  EXPECT_LE(ListingsFromTheStart(), 1u);
  // One request per chunk (and a read-ahead at most once per chunk).
  EXPECT_LE(Listings(), size_t(kCount / 1024 + 2) * 2);
  Close(handle);
}

TEST_F(DirectoryReadingTest, AHandleThatOutlivesItsVolumeGivesAnError) {
  StartAdapter("alpha");
  const int64_t dir = metadata().MakeDirectory(1, "dir");
  metadata().SeedDirectory(dir, 10);
  DirectoryHandle* handle = Open(Kernel(dir));
  Reply reply(3);
  bool completed = false;
  const ConvertStatFunction convert = [](const char*, const pbrpc::Stat&, struct stat*) {};
  handle->FillBuffer(convert, 0, reply.Helper(), false, &completed);
  ASSERT_EQ(reply.entries.size(), 3u);

  // The client shuts its volumes down while the directory stays open.
  StopAdapter();
  Reply later(3);
  try {
    handle->FillBuffer(convert, 3, later.Helper(), false, &completed);
    ADD_FAILURE() << "a fill after the volume closed succeeded";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_NE(std::string(e.what()).find("is closed"), std::string::npos);
  }
  EXPECT_TRUE(later.entries.empty());
  delete handle;
}

TEST_F(DirectoryReadingTest, OpendirFailsWithoutAHandle) {
  StartAdapter("alpha");
  const int64_t file = metadata().MakeFile(1, "file");
  DirectoryHandle* handle = nullptr;
  // An id the volume never had, which the kernel does not reference.
  EXPECT_EQ(adapter_->opendir("", Kernel(4000), &handle), -ENOENT);
  EXPECT_EQ(handle, nullptr);
  // The same id while the kernel holds it is stale; with no name that
  // leads anywhere now, the rerun cannot help.
  adapter_->increment_lookup_count("", Kernel(4000), 1);
  const int64_t stale_before = lowlevel::stale_filehandle_ops.Value();
  EXPECT_EQ(adapter_->opendir("", Kernel(4000), &handle), -ESTALE);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(lowlevel::stale_filehandle_ops.Value() - stale_before, 1);
  // A file is opened as the service lists it: its readdir fails.
  ASSERT_EQ(adapter_->opendir("", Kernel(file), &handle), 0);
  const Reply reply = Read(Kernel(file), handle, 0);
  EXPECT_EQ(reply.result, -ENOTDIR);
  Close(handle);
}

TEST_F(DirectoryReadingTest, WithoutDefaultPermissionsARefusedReadDropsTheAttributeRequest) {
  options_.no_default_permissions_ = true;
  options_.default_permissions_ = false;
  StartAdapter("alpha");
  const int64_t dir = metadata().MakeDirectory(1, "dir");
  metadata().ClearCalls();
  // The attributes would come only when the test lets them: the refusal
  // cancels the request rather than wait for them (the held answer is let
  // go only after opendir returned).
  metadata().AddFault(MetadataFault{.kind = MetadataFault::Kind::kHold,
                                    .interface_id = kPosix,
                                    .proc_id = MetadataProc::kGetAttr});
  metadata().AddFault(MetadataFault{.kind = MetadataFault::Kind::kErrno,
                                    .interface_id = kPosix,
                                    .proc_id = MetadataProc::kAccess,
                                    .posix_errno = EACCES});
  DirectoryHandle* handle = nullptr;
  EXPECT_EQ(adapter_->opendir("", Kernel(dir), &handle), -EACCES);
  EXPECT_EQ(handle, nullptr);
  // The cancel ends the request at once: one still waiting for its
  // connection never leaves, one sent has its answer dropped.
  EXPECT_LE(metadata().call_count(kPosix, MetadataProc::kGetAttr), 1u);
  metadata().server().ReleaseHeldResponses();
  metadata().ClearFaults();

  // Allowed: the read permission is asked for, then the handle made.
  handle = Open(Kernel(dir));
  const std::vector<pbrpc::AccessRequest> checks =
      metadata().LastRequests<pbrpc::AccessRequest>(kPosix, MetadataProc::kAccess);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks.back().flags(), 4u);
  Close(handle);
}

TEST_F(DirectoryReadingTest, ReaddirWithoutAnOpenDirectoryIsFatal) {
  StartAdapter("alpha");
  Reply reply(1);
  bool completed = false;
  EXPECT_DEATH(adapter_->readdir("", 1, 0, nullptr, reply.Helper(), &completed),
               "Crashing since readdir was executed on a directory which was not opened. Id: 1");
}

// ---------------------------------------------------------------------------
// The multi-volume root

class MultiVolumeRootTest : public DirectoryReadingTest {
 protected:
  static constexpr char kGamma[] = "0c3d9a52-0000-4000-8000-0000000000c3";
  static constexpr char kDelta[] = "0c3d9a52-0000-4000-8000-0000000000d4";

  void AddVolume(const std::string& uuid, const std::string& name) {
    metadata().AddVolume(MetadataVolume{.uuid = uuid, .name = name});
    channels().Add(testcluster::MetadataServiceTarget(uuid), metadata().endpoint());
  }
  std::map<std::string, Entry> ByName(const Reply& reply) {
    std::map<std::string, Entry> named;
    for (const Entry& entry : reply.entries) named[entry.name] = entry;
    return named;
  }
};

TEST_F(MultiVolumeRootTest, ListsEveryVolumeLeavingOutOneThatVanishedAndEmptyingOneThatFailed) {
  AddVolume(kGamma, "gamma");
  AddVolume(kDelta, "delta");
  // Gamma was deleted after the list was made; delta's service fails.
  metadata().AddFault(MetadataFault{.kind = MetadataFault::Kind::kError,
                                    .interface_id = kPosix,
                                    .proc_id = MetadataProc::kGetAttr,
                                    .error_type = pbrpc::ENTITY_NOT_FOUND,
                                    .count = -1,
                                    .volume_uuid = kGamma});
  metadata().AddFault(MetadataFault{.kind = MetadataFault::Kind::kErrno,
                                    .interface_id = kPosix,
                                    .proc_id = MetadataProc::kGetAttr,
                                    .posix_errno = EIO,
                                    .count = -1,
                                    .volume_uuid = kDelta});
  StartAdapter("");
  ScopedLogCapture log;
  DirectoryHandle* root = Open(1);
  const Reply reply = Read(1, root, 0);
  ASSERT_EQ(reply.result, 0);
  EXPECT_TRUE(reply.completed);
  std::vector<std::string> names = reply.Names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  EXPECT_EQ(std::set<std::string>(names.begin() + 2, names.end()),
            (std::set<std::string>{"alpha", "beta", "delta"}));
  std::map<std::string, Entry> named = ByName(reply);
  EXPECT_EQ(named["."].st.st_ino, 1u);
  EXPECT_TRUE(S_ISDIR(named["."].st.st_mode));
  EXPECT_EQ(named["alpha"].st.st_ino, Kernel("alpha", 1));
  EXPECT_TRUE(S_ISDIR(named["beta"].st.st_mode));
  EXPECT_EQ(named["beta"].entry_validity_ms, 10'000);
  struct stat zero {};
  EXPECT_EQ(std::memcmp(&named["delta"].st, &zero, sizeof(zero)), 0);
  EXPECT_EQ(log.Count("Failed to retrieve metadata for volume " + std::string(kDelta) + " due to error: "), 1);
  EXPECT_FALSE(log.Contains("Failed to retrieve metadata for volume " + std::string(kGamma)));

  // Read again within the listing's validity: the same list, though a new
  // volume has appeared.
  AddVolume("0c3d9a52-0000-4000-8000-0000000000e5", "epsilon");
  EXPECT_EQ(Read(1, root, 0).Names(), names);
  Close(root);
}

TEST_F(MultiVolumeRootTest, WithoutKeepingVolumesOpenAClosedVolumeIsShownWithoutOpeningIt) {
  const ScopedTunable keep("keep_volumes_open", "false");
  StartAdapter("");
  ASSERT_EQ(Operations("beta", /*open=*/false), nullptr);
  DirectoryHandle* root = Open(1);
  std::map<std::string, Entry> named = ByName(Read(1, root, 0));
  ASSERT_EQ(named.count("beta"), 1u);
  EXPECT_TRUE(S_ISDIR(named["beta"].st.st_mode));
  EXPECT_EQ(named["beta"].st.st_mtime, 0);
  EXPECT_EQ(Operations("beta", /*open=*/false), nullptr);
  Close(root);
}

TEST_F(MultiVolumeRootTest, AManyTenantRootListsOnlyItself) {
  StartAdapter("", /*multi_tenant=*/true);
  DirectoryHandle* root = Open(1);
  EXPECT_EQ(Read(1, root, 0).Names(), (std::vector<std::string>{".", ".."}));
  Close(root);
}

TEST_F(MultiVolumeRootTest, VolumeEntriesCarryTheirUuidUnderANamedContext) {
  StartAdapter("");
  std::vector<pbrpc::DirectoryEntry> entries;
  std::map<std::string, std::string> uuids;
  int64_t validity = 0;
  adapter_->ListMultiVolumeRoot(LowlevelAdapter::kMultiVolumeContext, &entries, &validity, &uuids);
  EXPECT_EQ(validity, 10'000);
  EXPECT_EQ(uuids, (std::map<std::string, std::string>{{"alpha", kAlpha}, {"beta", kBeta}}));

  // Delivered through a handle, such an entry names its volume and takes
  // its device number from it.
  FullDirectoryHandle handle(file_id_t(1), [&](file_id_t, std::vector<pbrpc::DirectoryEntry>* out,
                                               int64_t* valid, std::map<std::string, std::string>* ids) {
    *out = entries;
    *valid = validity;
    *ids = uuids;
  });
  Reply reply(100);
  bool completed = false;
  handle.FillBuffer([](const char*, const pbrpc::Stat&, struct stat* out) { out->st_mode = S_IFDIR; }, 0,
                    reply.Helper(), false, &completed);
  std::map<std::string, Entry> named = ByName(reply);
  EXPECT_EQ(named["alpha"].volume_uuid, kAlpha);
  EXPECT_EQ(named["alpha"].st.st_rdev,
            ComputeCrc32(kAlpha, static_cast<int32_t>(std::string(kAlpha).size())));
  EXPECT_EQ(named["."].volume_uuid, "");
}

// ---------------------------------------------------------------------------
// Full listings on their own

class FullDirectoryHandleTest : public testing::Test {
 protected:
  FullDirectoryHandleTest() {
    InstallFakeClock();
    SetFakeTimeMs(1'000'000);
  }
  ~FullDirectoryHandleTest() override { FakeClock::Shutdown(); }

  FullDirectoryHandle handle_{file_id_t(7), [this](file_id_t directory,
                                                   std::vector<pbrpc::DirectoryEntry>* entries,
                                                   int64_t* validity_ms,
                                                   std::map<std::string, std::string>*) {
                                EXPECT_EQ(directory, file_id_t(7));
                                ++listings_;
                                if (fail_) throw PosixErrorException("listing failed", EIO);
                                entries->clear();
                                for (int i = 0; i < 3; ++i) {
                                  pbrpc::DirectoryEntry& entry = entries->emplace_back();
                                  entry.set_name("v" + std::to_string(listings_) + "-" +
                                                 std::to_string(i));
                                }
                                *validity_ms = 10'000;
                              }};
  Reply Fill(int64_t offset, size_t room = 100) {
    Reply reply(room);
    handle_.FillBuffer([](const char*, const pbrpc::Stat&, struct stat*) {}, offset, reply.Helper(),
                       true, &reply.completed);
    return reply;
  }
  int listings_ = 0;
  bool fail_ = false;
};

TEST_F(FullDirectoryHandleTest, ServesOneListingForItsValidityAndThenListsAnew) {
  Reply first = Fill(0, 2);
  EXPECT_EQ(first.Names(), (std::vector<std::string>{"v1-0", "v1-1"}));
  EXPECT_FALSE(first.completed);
  EXPECT_EQ(first.entries[0].entry_validity_ms, 10'000);

  SetFakeTimeMs(1'004'000);
  Reply rest = Fill(first.Next());
  EXPECT_EQ(rest.Names(), (std::vector<std::string>{"v1-2"}));
  EXPECT_TRUE(rest.completed);
  EXPECT_EQ(rest.entries[0].entry_validity_ms, 6'000);
  EXPECT_EQ(rest.entries[0].attribute_validity_ms, 6'000);
  // Beyond the end: completed, nothing added; ".." is not the full kind's.
  Reply beyond = Fill(3);
  EXPECT_TRUE(beyond.completed);
  EXPECT_TRUE(beyond.entries.empty());
  EXPECT_EQ(listings_, 1);

  SetFakeTimeMs(1'011'000);
  Reply renewed = Fill(1);
  EXPECT_EQ(listings_, 2);
  EXPECT_EQ(renewed.Names(), (std::vector<std::string>{"v2-1", "v2-2"}));
  EXPECT_EQ(renewed.entries[0].entry_validity_ms, 10'000);
}

TEST_F(FullDirectoryHandleTest, AFailedListingIsAskedForAgainByTheNextFill) {
  fail_ = true;
  EXPECT_THROW(Fill(0), PosixErrorException);
  fail_ = false;
  EXPECT_EQ(Fill(0).Names().size(), 3u);
  EXPECT_EQ(listings_, 2);
}

}  // namespace
}  // namespace lowlevel_adapter_directory_test
}  // namespace velmora
