// The data-object interface: the base's refusals, the volume UUID of a
// global file id and the two worker pools.
#include "file/file_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/scoped_tunable.h"
#include "threads/thread_pool_executor.h"

namespace velmora {
namespace {

// A data object that offers nothing but its name.
class BareFileIO : public FileIO {
 public:
  // The one override this class has; all other calls land in the base class, which is what the
  // refusal test wants to reach.
  const std::string& GetGlobalFileId() override { return id_; }

 private:
  const std::string id_ = "vol:1";
};

// One row of the refusal table: the slot's name for failure messages and a call that reaches it
// through the base interface.
struct FileIOSlotCase {
  const char* slot;
  std::function<void(FileIO&)> call;
};

// Every slot but the name, in the interface's order.
std::vector<FileIOSlotCase> EveryRefusableSlot() {
  // Static, so that the lambdas below can use them without a capture and they still exist when the
  // calls run, after this function has returned.
  static const pbrpc::openResponse open;
  static const pbrpc::FileLayout layout;
  // The arguments are only fillers, many of them null, because the base must refuse before looking
  // at them. The explicit int64_t values in the two Truncate rows matter: they select between the
  // overload with a bool and the one with a second int64_t.
  return {
      {"Open", [](FileIO& f) { f.Open(0, open, false, nullptr, false, nullptr); }},
      {"OpenWithFileSizeRecord", [](FileIO& f) { f.OpenWithFileSizeRecord(0, open, FileSizeRecord(), nullptr); }},
      {"Read", [](FileIO& f) { f.Read(nullptr, Range(0, 1), false, nullptr, 0, nullptr); }},
      {"Write", [](FileIO& f) { f.Write("x", Range(0, 1), false, false, nullptr, false, false, std::nullopt, 0); }},
      {"Merge", [](FileIO& f) { f.Merge(Range(0, 4096), 0); }},
      {"Truncate at the metadata service", [](FileIO& f) { f.Truncate(int64_t{0}, false); }},
      {"Truncate of the data", [](FileIO& f) { f.Truncate(int64_t{0}, int64_t{1}); }},
      {"Sync", [](FileIO& f) { f.Sync(false); }},
      {"Flush", [](FileIO& f) { f.Flush(false); }},
      {"DeleteFileData", [](FileIO& f) { f.DeleteFileData(); }},
      {"GetLockingOsdClient", [](FileIO& f) { f.GetLockingOsdClient(); }},
      {"GetFileSizeRecord", [](FileIO& f) { f.GetFileSizeRecord(); }},
      {"PollFileSizeFromStorage", [](FileIO& f) { f.PollFileSizeFromStorage(); }},
      {"Reconfigure with an open response", [](FileIO& f) { f.Reconfigure(open); }},
      {"TryReconfigure", [](FileIO& f) { f.TryReconfigure(layout); }},
      {"Reconfigure with a layout", [](FileIO& f) { f.Reconfigure(layout); }},
      {"CatchUpAll", [](FileIO& f) { f.CatchUpAll(); }},
      {"CatchUp", [](FileIO& f) { f.CatchUp(0, {}); }},
      {"GetRebuildState", [](FileIO& f) { f.GetRebuildState(0, nullptr); }},
      {"RebuildObject", [](FileIO& f) { f.RebuildObject(0, 0, {}); }},
      {"RebuildStripes", [](FileIO& f) { f.RebuildStripes(0, {}); }},
      {"ConvertEcEncryption", [](FileIO& f) { f.ConvertEcEncryption(0); }},
      {"CheckConsistencyAndRepair", [](FileIO& f) { f.CheckConsistencyAndRepair(0); }},
      {"UpdateEcState", [](FileIO& f) { f.UpdateEcState(); }},
      {"DropCachesAndKeys", [](FileIO& f) { f.DropCachesAndKeys(); }},
      {"PostLockHandler", [](FileIO& f) { f.PostLockHandler(); }},
      {"SetModificationTime", [](FileIO& f) { f.SetModificationTime(1); }},
      {"GetClientXattr", [](FileIO& f) { std::string value; f.GetClientXattr("velmora.locks", &value); }},
      {"GetChangedObjects", [](FileIO& f) { f.GetChangedObjects(nullptr, nullptr, 0, nullptr, 0); }},
      {"GetObjectSize", [](FileIO& f) { f.GetObjectSize(); }},
      {"GetNumberOfStripes", [](FileIO& f) { f.GetNumberOfStripes(); }},
      {"IsErasureCoded", [](FileIO& f) { f.IsErasureCoded(); }},
      {"ClearCacheOpenFlag", [](FileIO& f) { f.ClearCacheOpenFlag(); }},
      {"HadInconsistentSegmentSize", [](FileIO& f) { f.HadInconsistentSegmentSize(); }},
      {"ValidateFileSize", [](FileIO& f) { f.ValidateFileSize(); }},
      {"ForgetStreamsOf", [](FileIO& f) { f.ForgetStreamsOf(1); }},
      {"Freeze", [](FileIO& f) { f.Freeze(); }},
      {"ReadDirtyAndDiscard", [](FileIO& f) { f.ReadDirtyAndDiscard(Range(0, 1), nullptr, nullptr); }},
      {"IsExternalFile", [](FileIO& f) { f.IsExternalFile(); }},
      {"GetExternalUrl", [](FileIO& f) { f.GetExternalUrl(); }},
      {"SetExternalLocationDetails", [](FileIO& f) { f.SetExternalLocationDetails("https://b/o", 1); }},
  };
}

TEST(FileIOTest, WhatAKindDoesNotOfferFailsWithEioNotImplemented) {
  BareFileIO file;
  const auto slots = EveryRefusableSlot();
  // The table is written by hand, so this count catches a row that gets lost. It does not notice a
  // slot newly added to the interface: that needs a new row and a new number here.
  EXPECT_EQ(slots.size(), 41u);  // 44 slots without the two destructors and the name
  for (const FileIOSlotCase& c : slots) {
    // All rows share the same assertions, so the trace is what tells which slot a failure belongs
    // to.
    SCOPED_TRACE(c.slot);
    try {
      c.call(file);
      // Reached only when the call returned normally. The failure is not fatal, so the loop goes
      // on and reports the remaining slots too.
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      // Both the errno and the text are checked, since EIO alone could also come from a real I/O
      // error. An exception of another type is not caught here and fails the whole test.
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_STREQ(e.what(), "Operation is not implemented");
    }
  }
  // The overridden slot still answers, so the refusals come from the base's defaults and not from
  // the object as a whole.
  EXPECT_EQ(file.GetGlobalFileId(), "vol:1");
}

TEST(FileIOTest, TheVolumeUuidIsTheTextBeforeTheFirstColon) {
  // The cut is at the first colon, not the last: "vol:1:2" gives "vol", not "vol:1". An id without
  // a colon comes back whole, and ":7" has nothing before its colon.
  const std::pair<const char*, const char*> cases[] = {
      {"8c1f-aa:42", "8c1f-aa"}, {"vol:1:2", "vol"}, {"no-colon", "no-colon"}, {":7", ""}, {"", ""}};
  for (const auto& [id, uuid] : cases) EXPECT_EQ(VolumeUuidOfGlobalFileId(id), uuid) << id;
}

// The pools read their sizes once, when first used; each runs in a child of
// its own so that the test process keeps no pool: a re-executed one, since
// a forked child would keep the pools an earlier test of the process made.
TEST(FileIOPoolsDeathTest, PoolsTakeTheirSizeOnFirstUseAndKeepIt) {
  testing_support::ScopedFreshDeathTestChild fresh;
  // The block runs in the child, where a failed EXPECT would not reach the parent, so all results
  // are folded into one flag and returned as the exit code. The null checks come first in the
  // chain because the later terms dereference the pools. Setting the tunable to 7 after the pool
  // was made with 4 threads must change neither the pool's address nor its thread count. _Exit
  // ends the child without running destructors, so no pool has to be shut down.
  EXPECT_EXIT(
      {
        testing_support::ScopedTunable segments("threads.segments", "4");
        testing_support::ScopedTunable segments_async("threads.segments_async", "3");
        auto* pool = dynamic_cast<ThreadPoolExecutor*>(SegmentsExecutor());
        auto* async_pool = dynamic_cast<ThreadPoolExecutor*>(SegmentsAsyncExecutor());
        bool ok = pool != nullptr && async_pool != nullptr && pool->GetName() == "segments" &&
                  async_pool->GetName() == "segments_async" && pool->GetNumThreads() == 4 &&
                  async_pool->GetNumThreads() == 3;
        testing_support::ScopedTunable later("threads.segments", "7");
        ok = ok && SegmentsExecutor() == pool && pool->GetNumThreads() == 4;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
