/*
 * Counts the readdir calls that reach the metadata service double to tell cached, bypassed and
 * read-ahead listings apart. Ten seeded files plus ".." and "." make twelve entries, so chunks of
 * four start at "", f000002 and f000006, and the tests are built on those positions. Read makes
 * one incremental call and hands back what its callback collected, while ReadAhead starts a
 * prefetch that may still be running when it returns. Tests that hold answers release them, and
 * wait for pending operations or close the handle, before they end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "volume/inode_operations_definitions.h"
#include "volume/inode_operations_fixture.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataProc;

// A directory of ten files read in chunks of four.
class InodeReadDirTest : public testing_support::InodeOperationsFixture {
 protected:
  void SetUp() override {
    InodeOperationsFixture::SetUp();
    cluster_.options().readdir_chunk_size = 4;
    directory_ = file_id_t(metadata().MakeDirectory(1, "d"));
    metadata().SeedDirectory(directory_.Get(), 10);
  }

  struct Listed {
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    std::string next;
  };
  // A directory id of 0 means directory_, because a default argument cannot name a non-static
  // member. The callback fills a local by reference, so this relies on ReadDirIncremental making
  // its last callback before it returns.
  Listed Read(const std::string& name, int64_t snapshot = 0, bool bypass = false, int32_t limit = 0,
              bool exclude_posix_attrs = false, file_id_t directory = file_id_t(0)) {
    Listed listed;
    operations_->ReadDirIncremental(
        snapshot, directory.Get() != 0 ? directory : directory_, exclude_posix_attrs, true, true, bypass,
        name, limit,
        [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool, const std::string& next) {
          listed.names.push_back(entry.name());
          listed.sizes.push_back(entry.stbuf().posix_attrs().size());
          // Overwritten by each entry, so what remains is the position after the last one
          // delivered: f000002 after "..", ".", f000000 and f000001.
          listed.next = next;
          return true;
        });
    return listed;
  }
  // Takes the position of the chunk already read, not of the one wanted: ReadAhead("") fetches the
  // chunk at f000002. The flags match those Read passes by default.
  void ReadAhead(const std::string& name) { operations_->PrefetchReadDirChunk(0, directory_, false, true, true, name); }

  file_id_t directory_;
};

TEST_F(InodeReadDirTest, AReadAsksForItsLimitOrTheChunkSizeBelowThree) {
  struct Case {
    int32_t limit;
    uint32_t asked;
  };
  // Limits 0, 1 and 2 give way to the chunk size of 4; 3 is the smallest one passed on.
  for (const Case& c : {Case{0, 4}, Case{1, 4}, Case{2, 4}, Case{3, 3}}) {
    SCOPED_TRACE(c.limit);
    // Bypassing the cache makes each case send a request, so the last request is the one of this
    // case.
    Read("f000002", 0, /*bypass=*/true, c.limit);
    const auto request = LastRequest<pbrpc::ReaddirRequest>(MetadataProc::kReaddir);
    EXPECT_EQ(request.limit_directory_entries_count(), c.asked);
    EXPECT_EQ(request.directory_id(), directory_.Get());
    EXPECT_EQ(request.iteration_cursor(), testcluster::MetadataReaddirCursor(directory_.Get(), "f000002"));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_TRUE(request.has_obsolete_seen_directory_entries_count());
#pragma GCC diagnostic pop
    // A plain listing leaves this field unset, whereas the request of a read-ahead carries it.
    EXPECT_FALSE(request.has_names_only());
    EXPECT_TRUE(request.stat_filter().has_exclude_posix_attrs());
    EXPECT_TRUE(request.stat_filter().exclude_xattrs());
  }
  // The start of the directory has no name to build a cursor from, so the cursor sent is empty.
  Read("", 0, true);
  EXPECT_EQ(LastRequest<pbrpc::ReaddirRequest>(MetadataProc::kReaddir).iteration_cursor(), "");
}

TEST_F(InodeReadDirTest, TheCacheAnswersLiveListingsUnlessBypassed) {
  const Listed first = Read("");
  EXPECT_EQ(first.names, (std::vector<std::string>{"..", ".", "f000000", "f000001"}));
  EXPECT_EQ(first.next, "f000002");
  EXPECT_EQ(PosixCalls(MetadataProc::kReaddir), 1u);

  struct Case {
    const char* what;
    int64_t snapshot;
    bool bypass;
    // Calls, hits and misses are increases during the case, not totals.
    size_t calls;
    int64_t hits;
    int64_t misses;
  };
  // The chunk at "" is cached from the live directory, so the first case is a hit. It does not
  // answer for snapshot 5, which counts as a miss, and a bypassing read counts as neither.
  const Case cases[] = {
      {"the live listing again", 0, false, 0, 1, 0},
      {"a snapshot", 5, false, 1, 0, 1},
      {"bypassing the cache", 0, true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t calls = PosixCalls(MetadataProc::kReaddir);
    const int64_t hits = CounterValue("/lowlevel/metadata/readdir_cache_hit");
    const int64_t misses = CounterValue("/lowlevel/metadata/readdir_cache_miss");
    EXPECT_EQ(Read("", c.snapshot, c.bypass).names, first.names);
    EXPECT_EQ(PosixCalls(MetadataProc::kReaddir) - calls, c.calls);
    EXPECT_EQ(CounterValue("/lowlevel/metadata/readdir_cache_hit") - hits, c.hits);
    EXPECT_EQ(CounterValue("/lowlevel/metadata/readdir_cache_miss") - misses, c.misses);
  }

  // A failed read delivers nothing and caches nothing.
  metadata().AddFault({.kind = MetadataFault::Kind::kErrno,
                       .interface_id = MetadataProc::kPosixInterfaceId,
                       .proc_id = MetadataProc::kReaddir,
                       .posix_errno = EACCES});
  Listed failed;
  // The position f000002 has not been read yet, so this request goes out and meets the fault. That
  // uses the fault up, and the same position then succeeds.
  EXPECT_EQ(ErrnoOf([&] { failed = Read("f000002"); }), EACCES);
  EXPECT_TRUE(failed.names.empty());
  EXPECT_EQ(Read("f000002").names, (std::vector<std::string>{"f000002", "f000003", "f000004", "f000005"}));
  // The first listing, the snapshot, the bypass, the failure and the retry make five; the repeated
  // live listing sent nothing.
  EXPECT_EQ(PosixCalls(MetadataProc::kReaddir), 5u);
}

TEST_F(InodeReadDirTest, AReaderOfAPositionBeingReadAheadWaitsForIt) {
  // Puts the chunk at "" into the cache; a read-ahead from a position that is not cached would be
  // skipped.
  const Listed first = Read("");
  metadata().AddFault({.kind = MetadataFault::Kind::kHold,
                       .interface_id = MetadataProc::kPosixInterfaceId,
                       .proc_id = MetadataProc::kReaddir});
  const int64_t read_aheads = CounterValue("/lowlevel/metadata/readdir_prefetch");
  ReadAhead("");
  // Once the second call has arrived its answer is held, so the read-ahead is still in flight for
  // the checks that follow.
  ASSERT_TRUE(metadata().WaitForCalls(MetadataProc::kPosixInterfaceId, MetadataProc::kReaddir, 2));
  EXPECT_EQ(inode_definitions::readdir_prefetch_in_flight.Value(), 1);
  // The same read-ahead again sends nothing.
  ReadAhead("");
  EXPECT_EQ(CounterValue("/lowlevel/metadata/readdir_prefetch") - read_aheads, 1);
  const auto request = LastRequest<pbrpc::ReaddirRequest>(MetadataProc::kReaddir);
  EXPECT_EQ(request.iteration_cursor(), testcluster::MetadataReaddirCursor(directory_.Get(), first.next));
  EXPECT_TRUE(request.has_names_only());
  EXPECT_EQ(request.limit_directory_entries_count(), 4u);

  // The reader waits whether it arrives before or after the answer; either
  // way the read-ahead's chunk is what it gets.
  Listed second;
  // The thread installs root as its own caller. It writes second, which is read only after the
  // join and so needs no lock.
  std::thread reader([&] {
    testing_support::ScopedCurrentContext caller(&root_);
    second = Read(first.next);
  });
  // Has to come before the join: the reader waits for the held answer, and the join would not
  // return.
  metadata().server().ReleaseHeldResponses();
  reader.join();
  EXPECT_EQ(second.names, (std::vector<std::string>{"f000002", "f000003", "f000004", "f000005"}));
  // These are the first listing and the read-ahead; the reader sent no request of its own.
  EXPECT_EQ(PosixCalls(MetadataProc::kReaddir), 2u);
  // The reader may have its chunk before the read-ahead is completely finished, so the gauge is
  // read only once nothing is pending.
  EXPECT_TRUE(WaitUntil([&] { return !operations_->HasPendingOperations(); }));
  EXPECT_EQ(inode_definitions::readdir_prefetch_in_flight.Value(), 0);
}

TEST_F(InodeReadDirTest, AReadAheadIsSentOnlyFromACachedChunkToAnUncachedOne) {
  struct Case {
    const char* what;
    std::string position;
    int64_t skipped;
    int64_t cached;
  };
  Read("");
  // The order matters: the first case needs f000006 uncached, the other two need it cached.
  const Case cases[] = {
      {"a position whose chunk is not cached", "f000006", 1, 0},
      {"the chunk after is cached", "", 0, 1},
      {"the last chunk", "f000006", 0, 0},
  };
  size_t calls = PosixCalls(MetadataProc::kReaddir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // True once, in the second case: calls is 1 after the first listing and 3 after the two reads
    // made here.
    if (c.skipped == 0 && calls == 1) {
      Read("f000002");
      Read("f000006");  // the last chunk: f000006 to f000009
      calls = PosixCalls(MetadataProc::kReaddir);
    }
    const int64_t skipped = inode_definitions::readdir_prefetch_skipped.Value();
    const int64_t cached = CounterValue("/lowlevel/metadata/readdir_prefetch_cached");
    ReadAhead(c.position);
    EXPECT_EQ(inode_definitions::readdir_prefetch_skipped.Value() - skipped, c.skipped);
    EXPECT_EQ(CounterValue("/lowlevel/metadata/readdir_prefetch_cached") - cached, c.cached);
  }
  EXPECT_EQ(PosixCalls(MetadataProc::kReaddir), calls);

  // Switched off, nothing is read ahead even where it would be.
  const file_id_t other(metadata().MakeDirectory(1, "e"));
  metadata().SeedDirectory(other.Get(), 10);
  Read("", 0, false, 0, false, other);
  {
    // Lasts to the end of the block. The same call after it does send a request, which shows that
    // the tunable alone held this one back.
    testing_support::ScopedTunable off("disable-readdir-prefetch", "true");
    operations_->PrefetchReadDirChunk(0, other, false, true, true, "");
    // The one additional call is the listing of the other directory itself.
    EXPECT_EQ(PosixCalls(MetadataProc::kReaddir), calls + 1);
  }
  operations_->PrefetchReadDirChunk(0, other, false, true, true, "");
  ASSERT_TRUE(metadata().WaitForCalls(MetadataProc::kPosixInterfaceId, MetadataProc::kReaddir, calls + 2));
  EXPECT_TRUE(WaitUntil([&] { return !operations_->HasPendingOperations(); }));
}

TEST_F(InodeReadDirTest, EntriesOfFilesOpenHereShowTheirLocalSizeWhenAttributesAreAsked) {
  const int64_t id = metadata().MakeFile(directory_.Get(), "open");
  std::unique_ptr<FileHandle> handle = Open(id, "/d/open");
  metadata().AddFault({.kind = MetadataFault::Kind::kHold,
                       .proc_id = MetadataProc::kUpdateFileSize,
                       .count = -1});
  const std::string data(3'000, 'x');
  ASSERT_EQ(handle->Write(data.data(), Range(0, data.size()), false, false, {}), 3'000);

  for (const bool exclude_posix_attrs : {false, true}) {
    SCOPED_TRACE(exclude_posix_attrs);
    for (const bool bypass : {false, true}) {
      // The position names the entry a chunk starts with, so "open" comes first. Cached and
      // bypassing reads must both show the local size.
      const Listed listed = Read("open", 0, bypass, 0, exclude_posix_attrs);
      ASSERT_FALSE(listed.names.empty());
      EXPECT_EQ(listed.names[0], "open");
      // Without POSIX attributes the size stays at the protobuf default of 0; the local 3'000 must
      // not be filled in.
      EXPECT_EQ(listed.sizes[0], exclude_posix_attrs ? 0 : 3'000);
    }
  }
  // Faults are cleared first, so that a size update sent while the handle closes is not held in
  // its turn.
  metadata().ClearFaults();
  metadata().server().ReleaseHeldResponses();
  handle.reset();
}

using InodeReadDirDeathTest = InodeReadDirTest;

TEST_F(InodeReadDirDeathTest, AFullDirectoryReadIsNotForAVolume) {
  std::vector<pbrpc::DirectoryEntry> entries;
  int64_t valid_ms = 0;
  // The statement runs in a child process, so the volume of this process outlives the expected
  // death.
  EXPECT_DEATH(operations_->ReadDirFullDirectory(directory_, &entries, &valid_ms, nullptr),
               "Not implemented. Use ReadDirIncremental.");
}

}  // namespace
}  // namespace velmora
