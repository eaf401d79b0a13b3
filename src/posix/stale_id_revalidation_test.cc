// Stale-id revalidation: the rerun rules of RetryWithRevalidation with
// scripted results, and the whole flow against the test cluster: a getattr
// of a number whose name now leads to another file, as the adapter runs it.

#include "posix/stale_id_revalidation.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "posix/errno_translation.h"
#include "posix/lookup_counts.h"
#include "posix/lowlevel_definitions.h"
#include "tests/support/log_capture.h"
#include "volume/inode_operations_fixture.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {
namespace {

// The part of the Warning that is the same for either errno and any pair of numbers, so that
// counting it also proves the absence of the line.
constexpr char kRerunFailed[] = "but the operation did not succeed: ";

// The two counters are global to the process and are not reset between tests. An instance stores
// their values when it is built, so it has to be built after the setup and before the call under
// test; the *_since methods then give only what that call added.
struct RevalidationCounters {
  int64_t revalidated = lowlevel::inode_revalidation.Value();
  int64_t failed = lowlevel::inode_revalidation_failure.Value();

  int64_t revalidated_since() const { return lowlevel::inode_revalidation.Value() - revalidated; }
  int64_t failed_since() const { return lowlevel::inode_revalidation_failure.Value() - failed; }
};

// Each row scripts the first run's result, the number the revalidation answers and the rerun's
// result. The recorded numbers show the path taken: 200 alone when the first result stands, 200
// then 300 after a revalidation, and a third entry if the body were ever run again.
TEST(RetryWithRevalidationTest, OnlyEstaleIsRevalidatedAndRerunOnce) {
  struct Case {
    const char* what;
    int first;
    uint64_t new_inode;  // what the revalidation answers
    int rerun;
    int result;
    int64_t revalidated;
    int64_t failed;
    const char* warning;  // the end of the Warning; nullptr: none
  };
  const Case cases[] = {
      {"success is returned as it is", 0, 0, 0, 0, 0, 0, nullptr},
      {"a count is returned as it is", 17, 0, 0, 17, 0, 0, nullptr},
      {"another error is returned as it is", -EIO, 0, 0, -EIO, 0, 0, nullptr},
      {"ENOENT is no stale id", -ENOENT, 0, 0, -ENOENT, 0, 0, nullptr},
      {"no new number: ESTALE and a failure", -ESTALE, 0, 0, -ESTALE, 0, 1, nullptr},
      {"the rerun succeeds", -ESTALE, 300, 0, 0, 1, 0, nullptr},
      {"the rerun's count", -ESTALE, 300, 5, 5, 1, 0, nullptr},
      {"the rerun's EACCES counts as revalidated", -ESTALE, 300, -EACCES, -EACCES, 1, 0, nullptr},
      {"ESTALE again", -ESTALE, 300, -ESTALE, -ESTALE, 0, 1,
       "File or directory id 200 was revalidated to 300 but the operation did not succeed: "
       "116: Stale file handle"},
      {"ENOENT after the revalidation", -ESTALE, 300, -ENOENT, -ENOENT, 0, 1,
       "File or directory id 200 was revalidated to 300 but the operation did not succeed: "
       "2: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second pass hands over an empty std::function, which would throw std::bad_function_call
    // if it were called without a test. Results, counters and the Warning must be the same in both
    // passes.
    for (const bool with_callback : {true, false}) {
      std::vector<uint64_t> runs;
      std::vector<uint64_t> invalidated;
      std::vector<uint64_t> revalidated;
      // Built inside the inner loop, so that each pass is measured from its own start. One level
      // further out, a row that expects 1 would read 2 in the second pass.
      const RevalidationCounters counters;
      ScopedLogCapture capture;
      InvalidateInodeCallback invalidate;
      if (with_callback) invalidate = [&](uint64_t inode) { invalidated.push_back(inode); };
      const int result = RetryWithRevalidation(
          200,
          [&](uint64_t inode) {
            runs.push_back(inode);
            // The number is recorded before the size is tested, so the size is 1 during the first
            // run and 2 during the rerun, which then answers with the row's second result.
            return runs.size() == 1 ? c.first : c.rerun;
          },
          invalidate,
          [&](uint64_t inode) {
            revalidated.push_back(inode);
            return c.new_inode;
          });
      EXPECT_EQ(result, c.result);
      const bool stale = c.first == -ESTALE;
      // A rerun needs both an ESTALE and a nonzero number. The row with ESTALE and no new number
      // therefore expects 200 alone, like the rows that never revalidate.
      const std::vector<uint64_t> expected_runs =
          stale && c.new_inode != 0 ? std::vector<uint64_t>{200, 300} : std::vector<uint64_t>{200};
      EXPECT_EQ(runs, expected_runs);
      // The attributes are dropped before the new number is asked for, so the call is expected
      // even in the row where the revalidation answers 0.
      EXPECT_EQ(invalidated, stale && with_callback ? std::vector<uint64_t>{200} : std::vector<uint64_t>{});
      EXPECT_EQ(revalidated, stale ? std::vector<uint64_t>{200} : std::vector<uint64_t>{});
      EXPECT_EQ(counters.revalidated_since(), c.revalidated);
      EXPECT_EQ(counters.failed_since(), c.failed);
      EXPECT_EQ(capture.Count(kRerunFailed), c.warning != nullptr ? 1 : 0);
      if (c.warning != nullptr) {
        EXPECT_TRUE(capture.Contains(c.warning));
      }
    }
  }
}

// The volume of the test cluster in the second partition of a multi-volume
// numbering, a getattr body as the adapter runs it (numbers from the kernel,
// the exception boundary with the stale-inode rule over the lookup counts),
// and the kernel-cache callbacks recorded.
class StaleIdFlowTest : public testing_support::InodeOperationsFixture {
 protected:
  // "other" is mapped first so that volume-75 does not get the first partition. The kernel's
  // numbers then differ from the file ids, and a translation left out anywhere in the flow shows
  // as a wrong number.
  StaleIdFlowTest() {
    translator_.UpdateVolumeMapping("other", "uuid-other", 0);
    translator_.UpdateVolumeMapping("volume-75", metadata().volume_uuid(), 0);
  }

  // The kernel number of a file id in volume-75 at snapshot version 0: first the global address,
  // then the kernel's numbering. GetAttrBody and Revalidate undo the two steps in the opposite
  // order.
  uint64_t Kernel(int64_t file_id) {
    return translator_.TranslateInodeToFuse(
        translator_.GetGlobalAddress("volume-75", 0, file_id_t(file_id)).Get());
  }
  // A file looked up by name, so that the volume knows the name, and held by
  // the kernel.
  uint64_t LookedUp(file_id_t parent, const std::string& name) {
    const int64_t id = LookUpId(parent, name);
    EXPECT_GT(id, 0);
    // Counted under the global number, because GetAttrBody asks for the count with the number it
    // has translated from the kernel's. Without this count the missing file would stay an ENOENT
    // and no revalidation would start.
    counts_.Increment("", translator_.TranslateInodeFromFuse(Kernel(id)), 1);
    // Its attributes age out of the cache; its names stay known.
    operations_->InvalidateCachedFile(file_id_t(id));
    return Kernel(id);
  }

  int GetAttrBody(uint64_t kernel_inode) {
    // Recorded before anything can throw, so failed runs are in the list too.
    runs_.push_back(kernel_inode);
    const uint64_t inode = translator_.TranslateInodeFromFuse(kernel_inode);
    try {
      std::string volume;
      int64_t snapshot = 0;
      file_id_t id(0);
      translator_.GetPartitionedAddress(global_ino_t(inode), &volume, &snapshot, &id);
      int32_t attr_timeout = 0;
      int32_t entry_timeout = 0;
      operations_->GetAttr(snapshot, id, &stat_, &attr_timeout, &entry_timeout, nullptr);
      return 0;
    } catch (...) {
      // Maps whatever the volume threw. The count is passed as a callable over the translated
      // number, and a number the kernel still holds turns ENOENT into ESTALE.
      return TranslateExceptionToErrno([&] { return counts_.Get("", inode); });
    }
  }
  // Resolves the kernel's number as the adapter would and leaves global_numbers at true, so the
  // result and the entry's parent come back in the kernel's numbering. The result can therefore be
  // given straight to GetAttrBody as the rerun's number.
  uint64_t Revalidate(uint64_t kernel_inode) {
    StaleId stale;
    stale.kernel_inode = kernel_inode;
    stale.inode = translator_.TranslateInodeFromFuse(kernel_inode);
    std::string volume;
    translator_.GetPartitionedAddress(global_ino_t(stale.inode), &volume, &stale.snapshot_version,
                                      &stale.file_id);
    return RevalidateIdInVolume(*operations_, stale, translator_, invalidate_entry_);
  }
  int Run(uint64_t kernel_inode) {
    return RetryWithRevalidation(
        kernel_inode, [this](uint64_t inode) { return GetAttrBody(inode); }, invalidate_inode_,
        [this](uint64_t inode) { return Revalidate(inode); });
  }

  MultiVolumeAddressTranslator translator_{MultiVolumeAddressTranslator::kAddressSpaceMaximum,
                                           MultiVolumeAddressTranslator::kPartitionCount, 1};
  LookupCounts counts_;
  pbrpc::Stat stat_;
  std::vector<uint64_t> runs_;
  std::vector<uint64_t> invalidated_inodes_;
  std::vector<std::pair<uint64_t, std::string>> invalidated_entries_;
  InvalidateInodeCallback invalidate_inode_ = [this](uint64_t inode) {
    invalidated_inodes_.push_back(inode);
  };
  // Revalidate passes this member on at each call, so a test may assign another callback before
  // Run; the replaced one then no longer records entries.
  InvalidateEntryCallback invalidate_entry_ = [this](uint64_t parent, const std::string& name) {
    invalidated_entries_.emplace_back(parent, name);
  };
};

// The full path: getattr of the old number finds no file, the held number makes that ESTALE, the
// lookup of "a" finds the replacement, and the getattr runs again with the replacement's number.
TEST_F(StaleIdFlowTest, ANameThatLeadsToAnotherFileIsFollowedOnce) {
  const int64_t directory = metadata().MakeDirectory(1, "dir");
  metadata().MakeFile(directory, "a");
  const uint64_t stale = LookedUp(file_id_t(directory), "a");
  // Replaced at the service, behind the volume's back: the volume still has "a" cached under the
  // old file id, and that record is what the revalidation looks up again.
  const int64_t replacement = metadata().ReplaceFile(directory, "a");
  const RevalidationCounters counters;
  const int64_t stale_ops = lowlevel::stale_filehandle_ops.Value();

  ScopedLogCapture capture;
  EXPECT_EQ(Run(stale), 0);
  EXPECT_EQ(stat_.file_id(), replacement);
  EXPECT_EQ(runs_, (std::vector<uint64_t>{stale, Kernel(replacement)}));
  EXPECT_EQ(invalidated_inodes_, std::vector<uint64_t>{stale});
  // The parent is the directory's kernel number, not its file id, because the kernel can only find
  // the entry under a number it was given.
  EXPECT_EQ(invalidated_entries_,
            (std::vector<std::pair<uint64_t, std::string>>{{Kernel(directory), "a"}}));
  EXPECT_EQ(counters.revalidated_since(), 1);
  EXPECT_EQ(counters.failed_since(), 0);
  // The first run's ENOENT became ESTALE because the kernel holds the number.
  EXPECT_EQ(lowlevel::stale_filehandle_ops.Value() - stale_ops, 1);
  EXPECT_EQ(capture.Count(kRerunFailed), 0);
  // The volume now knows the name under the new file.
  EXPECT_EQ(LookUpId(file_id_t(directory), "a"), replacement);
}

// The errno of the failing rerun is returned unchanged and counted as a failure, and the Warning
// names both numbers. One round is run for each errno that counts as failing the same way.
TEST_F(StaleIdFlowTest, ARerunThatFailsTheSameWayIsTheAnswer) {
  const std::pair<int, const char*> reruns[] = {
      {ESTALE, "116: Stale file handle"},
      {ENOENT, "2: No such file or directory"},
  };
  for (const auto& [error, text] : reruns) {
    SCOPED_TRACE(text);
    // A name for each round, such as "f116" for ESTALE on Linux, so that the second round does not
    // meet the first one's cached name or replaced file.
    const std::string name = "f" + std::to_string(error);
    metadata().MakeFile(1, name);
    const uint64_t stale = LookedUp(file_id_t(1), name);
    const int64_t replacement = metadata().ReplaceFile(1, name);
    // The revalidation's lookup brought the new file's attributes; they age
    // out before the rerun, whose getattr then fails at the service (the
    // first one met the missing file).
    invalidate_entry_ = [this, replacement](uint64_t, const std::string&) {
      operations_->InvalidateCachedFile(file_id_t(replacement));
    };
    // With skip = 1 the stale number's getattr passes and meets the missing file by itself; the
    // fault then answers the next getattr, the rerun's.
    metadata().AddFault({.kind = testcluster::MetadataFault::Kind::kErrno,
                         .interface_id = testcluster::MetadataProc::kPosixInterfaceId,
                         .proc_id = testcluster::MetadataProc::kGetAttr,
                         .posix_errno = error,
                         .skip = 1});
    // The fixture lives through both rounds, so the first round's two numbers would otherwise
    // still be in the list.
    runs_.clear();
    const RevalidationCounters counters;
    ScopedLogCapture capture;
    // The ENOENT round returns ENOENT and not ESTALE because only the stale number was counted in
    // counts_. The replacement has no lookup count, so the exception boundary leaves its ENOENT
    // alone.
    EXPECT_EQ(Run(stale), -error);
    EXPECT_EQ(runs_.size(), 2u);
    EXPECT_EQ(counters.revalidated_since(), 0);
    EXPECT_EQ(counters.failed_since(), 1);
    EXPECT_TRUE(capture.Contains("File or directory id " + std::to_string(stale) +
                                 " was revalidated to " + std::to_string(Kernel(replacement)) +
                                 " but the operation did not succeed: " + text));
    // A fault left behind could also answer requests of the next round.
    metadata().ClearFaults();
  }
}

// Three ways to have no single changed name: none known, one that is unchanged, and two that
// changed. Each ends with the first run's ESTALE and one counted failure; the inode's attributes
// are dropped, but no directory entry is.
TEST_F(StaleIdFlowTest, WithoutOneChangedNameThereIsNoRerun) {
  // Never looked up: no name is known.
  const int64_t unnamed = metadata().MakeFile(1, "unnamed");
  // Counted by hand, since LookedUp would look the name up and so teach it to the volume. The
  // count is still needed for the missing file to become ESTALE.
  counts_.Increment("", translator_.TranslateInodeFromFuse(Kernel(unnamed)), 1);
  const uint64_t unknown = Kernel(unnamed);
  metadata().ReplaceFile(1, "unnamed");
  // Its name still leads to it: the service's ESTALE cannot be placed.
  metadata().MakeFile(1, "same");
  const uint64_t unchanged = LookedUp(file_id_t(1), "same");
  // Two names of one file, each now leading to a file of its own.
  metadata().MakeFile(1, "first");
  const uint64_t linked = LookedUp(file_id_t(1), "first");
  pbrpc::Stat linked_stat;
  // The file id is looked up again because `linked` is already a kernel number. After the link the
  // volume knows two names for the one file.
  operations_->Link(0, file_id_t(LookUpId(file_id_t(1), "first")), "second", file_id_t(1), &linked_stat);
  operations_->InvalidateCachedFile(file_id_t(linked_stat.file_id()));
  // The replacements are two different files, so the old number has two candidates and neither may
  // be chosen.
  metadata().ReplaceFile(1, "first");
  metadata().ReplaceFile(1, "second");

  struct Case {
    const char* what;
    uint64_t inode;
    bool fault;
    // A null text means that no log line is checked, not that none is written.
    const char* info;
  };
  const Case cases[] = {
      {"no cached name", unknown, false, nullptr},
      {"the name leads to the same file", unchanged, true, nullptr},
      {"two names changed", linked, false, " due to ambiguous links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the unchanged file still exists at the service, so its getattr would succeed; the fault
    // supplies the ESTALE that the two missing files bring about by themselves.
    if (c.fault) {
      metadata().AddFault({.kind = testcluster::MetadataFault::Kind::kErrno,
                           .interface_id = testcluster::MetadataProc::kPosixInterfaceId,
                           .proc_id = testcluster::MetadataProc::kGetAttr,
                           .posix_errno = ESTALE});
    }
    runs_.clear();
    invalidated_inodes_.clear();
    invalidated_entries_.clear();
    const RevalidationCounters counters;
    ScopedLogCapture capture;
    EXPECT_EQ(Run(c.inode), -ESTALE);
    EXPECT_EQ(runs_, std::vector<uint64_t>{c.inode});
    EXPECT_EQ(invalidated_inodes_, std::vector<uint64_t>{c.inode});
    EXPECT_TRUE(invalidated_entries_.empty());
    EXPECT_EQ(counters.revalidated_since(), 0);
    EXPECT_EQ(counters.failed_since(), 1);
    EXPECT_EQ(capture.Count(kRerunFailed), 0);
    if (c.info != nullptr) {
      EXPECT_TRUE(capture.Contains(c.info));
    }
    metadata().ClearFaults();
  }
}

// The exception of the failing lookup must end inside the revalidation. The caller sees the first
// run's ESTALE, as if no name had been found.
TEST_F(StaleIdFlowTest, AFailingVolumeEndsTheRevalidationWithoutANumber) {
  metadata().MakeFile(1, "b");
  const uint64_t stale = LookedUp(file_id_t(1), "b");
  metadata().ReplaceFile(1, "b");
  // The revalidating lookup is answered with an error the volume does not
  // handle.
  metadata().AddFault({.kind = testcluster::MetadataFault::Kind::kError,
                       .interface_id = testcluster::MetadataProc::kPosixInterfaceId,
                       .proc_id = testcluster::MetadataProc::kLookupEntry,
                       .error_type = pbrpc::ACCESS_DENIED,
                       .count = -1});
  const RevalidationCounters counters;
  ScopedLogCapture capture;
  EXPECT_EQ(Run(stale), -ESTALE);
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_EQ(counters.failed_since(), 1);
  // The log line carries the kernel's number, the one the operation was called with, not the file
  // id.
  EXPECT_TRUE(capture.Contains("Failed to revalidate id " + std::to_string(stale) + ": "));
  EXPECT_TRUE(invalidated_entries_.empty());
}

// Calls the volume's half directly, with no getattr and no kernel numbering. The stale id's three
// numbers are the same value here.
TEST_F(StaleIdFlowTest, ANamedVolumesNumbersAreItsFileIds) {
  metadata().MakeFile(1, "c");
  const int64_t old_id = LookUpId(file_id_t(1), "c");
  const int64_t replacement = metadata().ReplaceFile(1, "c");
  StaleId stale;
  stale.kernel_inode = static_cast<uint64_t>(old_id);
  stale.inode = static_cast<uint64_t>(old_id);
  stale.file_id = file_id_t(old_id);
  stale.global_numbers = false;
  EXPECT_EQ(RevalidateIdInVolume(*operations_, stale, translator_, invalidate_entry_),
            static_cast<uint64_t>(replacement));
  // The parent is the directory's plain file id 1. With global numbers it would be Kernel(1).
  EXPECT_EQ(invalidated_entries_, (std::vector<std::pair<uint64_t, std::string>>{{1, "c"}}));
}

}  // namespace
}  // namespace velmora
