// The path adapter's open files, directory listings and extended
// attributes over the test cluster, called as the FUSE callbacks and the
// C file-access interface call them: the open and create requests as the
// metadata double receives them, the data calls and locks on the handles,
// release, both readdir forms with the multi-volume root, and the
// attribute calls through paths.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "acls/acl_test_rows.h"
#include "acls/acl_vocabulary.h"
#include "acls/posix_acl_parser.h"
#include "base/text.h"
#include "file/file_handle.h"
#include "io/read_result.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metrics/metric-inl.h"
#include "posix/directory_handle.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/highlevel_adapter_test_support.h"
#include "posix/lowlevel_definitions.h"
#include "posix/operation_watchdog.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"

namespace velmora {
namespace highlevel_adapter_files_test {
namespace {

using acls::test_rows::CountEntries;
using acls::test_rows::kGroupObj;
using acls::test_rows::kOther;
using acls::test_rows::kUserObj;
using acls::test_rows::PosixAttribute;
using highlevel_adapter_testing::kAlpha;
using highlevel_adapter_testing::kBeta;
using testcluster::MetadataFile;
using testcluster::MetadataProc;

// Finds the totals by their exported name. The tests compare a value before and after a call, so
// counts from earlier calls do not matter.
CounterArrayMetric<kNumberOfOperations>* OperationTotals() {
  return MetricByName<CounterArrayMetric<kNumberOfOperations>>("/client/filesystem_operations/total");
}

// Base of the file and directory tests here. A test first prepares options and metadata, then
// starts the adapter, then calls it as a mount would and checks what the metadata and storage
// doubles received.
class HighlevelFilesTest : public highlevel_adapter_testing::HighlevelAdapterTestBase {
 protected:
  // Reads through the adapter and returns just the bytes it delivered. The raw result goes to
  // *result, so a test can tell an error from an empty read, which both return an empty string.
  std::string Read(FileHandle* fh, int64_t offset, size_t size, int* result) {
    std::string out(size, '\0');
    // The collector writes straight into out's buffer, so out must keep its size until the read is
    // over.
    ReadResultCollector collector(static_cast<int64_t>(size), out.data());
    *result = highlevel_->read(collector.view(), size, offset, fh);
    // Cuts the string to the count; a negative errno must not be cast to a size, so it becomes 0.
    out.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
    return out;
  }
  // Returns a copy, which later opens cannot change. At least one open must have been sent, since
  // back() on an empty list is undefined.
  pbrpc::CreateOrOpenRequest LastOpen() { return metadata().open_requests().back(); }
};

// Sends one request per row and compares what the metadata double received with the row's expected
// fields.
TEST_F(HighlevelFilesTest, OpenAndCreateSendTheirArgumentLists) {
  const int64_t old = metadata().MakeFile(1, "old");
  // Expected back as its own field next to mode 0640, which shows that the client sends the mask
  // and leaves applying it to the receiver.
  options_.umask_ = 022;
  StartHighlevel("alpha");
  struct Case {
    const char* what;
    const char* path;
    int kind;  // 0 open, 1 create, 2 create with an estimate
    int flags;
    int64_t estimate;
    // The expected numbers are sums of System V flags: 1794 is 2 + 256 + 512 + 1024 for O_RDWR,
    // O_CREAT, O_TRUNC and O_EXCL, and 769 is 1 + 256 + 512 for O_WRONLY, O_CREAT and O_TRUNC.
    uint32_t system_v_flags;
    uint32_t mode;
    uint32_t umask;
    // An estimate of 0 is expected to be left out of the request, just as create's -1 is; of these
    // rows only the one with 5 sets the field.
    bool has_estimate;
  };
  // The rows share one volume. The "create" row uses O_EXCL, so "/c" must not exist before it, and
  // the check after the loop relies on the file it leaves behind.
  for (const Case& c : std::vector<Case>{
           {"open by id", "/old", 0, O_RDONLY, 0, 0, 0, 0, false},
           {"open creating", "/opened", 0, O_RDWR | O_CREAT, 0, 2 + 256, 0, 0, false},
           {"O_DIRECT alone", "/old", 0, O_DIRECT, 0, 262144, 0, 0, false},
           {"create", "/c", 1, O_RDWR | O_CREAT | O_TRUNC | O_EXCL, 0, 1794, 0640, 022, false},
           {"estimate 0", "/e0", 2, O_WRONLY | O_CREAT | O_TRUNC, 0, 769, 0640, 022, false},
           {"estimate 5", "/e5", 2, O_WRONLY | O_CREAT | O_TRUNC, 5, 769, 0640, 022, true},
       }) {
    SCOPED_TRACE(c.what);
    // Reset for each row, so a handle found after the call was set by that call.
    FileHandle* fh = nullptr;
    PageCachePolicy policy = PageCachePolicy::kDirectIo;
    bool created = false;
    int result = 0;
    if (c.kind == 0) {
      result = highlevel_->open(c.path, c.flags, &fh, &policy);
    } else if (c.kind == 1) {
      result = highlevel_->create(c.path, 0640, c.flags, &fh, &policy, &created);
    } else {
      result = highlevel_->createWithFileSizeEstimate(c.path, 0640, c.flags, c.estimate, &fh, &policy,
                                                      &created, nullptr);
    }
    ASSERT_EQ(result, 0);
    ASSERT_NE(fh, nullptr);
    const pbrpc::CreateOrOpenRequest request = LastOpen();
    EXPECT_EQ(request.flags(), c.system_v_flags);
    EXPECT_EQ(request.mode(), c.mode);
    EXPECT_EQ(request.umask(), c.umask);
    EXPECT_EQ(request.has_estimated_file_size(), c.has_estimate);
    if (c.has_estimate) {
      EXPECT_EQ(request.estimated_file_size(), c.estimate);
    }
    // Without O_CREAT the file goes by its id. With it the request holds the parent, here the root
    // with id 1, and the name without the leading slash.
    if ((c.flags & O_CREAT) == 0) {
      EXPECT_EQ(request.open_file_id(), old);
    } else {
      EXPECT_EQ(request.file_name(), std::string(c.path + 1));
      EXPECT_EQ(request.parent_id(), 1);
    }
    if (c.kind != 0) {
      EXPECT_TRUE(created);
    }
    // Release must also null the pointer, which the next line checks.
    EXPECT_EQ(highlevel_->release(0, &fh), 0);
    EXPECT_EQ(fh, nullptr);
  }
  // An existing name with O_EXCL, a missing file, and the multi-volume
  // root's own level leave the caller's pointer alone.
  FileHandle* untouched = nullptr;
  EXPECT_EQ(highlevel_->create("/c", 0640, O_RDWR | O_CREAT | O_EXCL, &untouched, nullptr, nullptr), -EEXIST);
  EXPECT_EQ(highlevel_->open("/missing", O_RDONLY, &untouched, nullptr), -ENOENT);
  EXPECT_EQ(untouched, nullptr);
  // Starts the adapter again, now with the multi-volume root, where "/" is the list of volumes and
  // can neither be opened as a file nor take a new one.
  StartHighlevel("");
  EXPECT_EQ(highlevel_->open("/", O_RDONLY, &untouched, nullptr), -EPERM);
  EXPECT_EQ(highlevel_->create("/x", 0640, O_RDWR | O_CREAT, &untouched, nullptr, nullptr), -EPERM);
  EXPECT_EQ(untouched, nullptr);
}

// Follows one file's size through the handle calls: 11 bytes written, cut to 5, then grown to 8 by
// the allocation. The stat calls at the end must all show 8.
TEST_F(HighlevelFilesTest, AHandleIsWrittenReadSyncedTruncatedAndStatted) {
  StartHighlevel("alpha");
  FileHandle* fh = nullptr;
  ASSERT_EQ(highlevel_->create("/f", 0644, O_RDWR | O_CREAT, &fh, nullptr, nullptr), 0);
  EXPECT_EQ(highlevel_->write("hello world", 11, 0, false, fh), 11);
  // Both totals are read first, so the checks below see only what the one fsync call adds.
  const int64_t fsyncs = OperationTotals()->Value(kOpFsync);
  const int64_t fdatasyncs = OperationTotals()->Value(kOpFdatasync);
  // With datasync true the call must count as an fdatasync and leave the fsync total alone.
  EXPECT_EQ(highlevel_->fsync(fh, true), 0);
  EXPECT_EQ(OperationTotals()->Value(kOpFdatasync) - fdatasyncs, 1);
  EXPECT_EQ(OperationTotals()->Value(kOpFsync) - fsyncs, 0);
  int result = 0;
  // Asks for far more than is left: from offset 6 of 11 bytes only 5 remain.
  EXPECT_EQ(Read(fh, 6, 100, &result), "world");
  EXPECT_EQ(result, 5);
  // At the end the handle's count, unchanged.
  Read(fh, 11, 10, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(highlevel_->ftruncate(5, fh), 0);
  // Allocates bytes 0 to 7 of a 5-byte file, which moves its end to 8.
  EXPECT_EQ(highlevel_->fallocate(fh, false, 0, 8), 0);
  EXPECT_EQ(highlevel_->flush(fh), 0);
  struct stat by_handle {};
  // The same size is asked for in three ways, by the handle's id and by path through getattrFuse
  // and fgetattr, while the handle is still open.
  ASSERT_EQ(highlevel_->fgetattrByHandle(fh, &by_handle), 0);
  EXPECT_EQ(by_handle.st_size, 8);
  EXPECT_TRUE(S_ISREG(by_handle.st_mode));
  struct stat by_path {};
  ASSERT_EQ(highlevel_->getattrFuse("/f", &by_path), 0);
  EXPECT_EQ(by_path.st_size, 8);
  struct stat fstat_path {};
  ASSERT_EQ(highlevel_->fgetattr("/f", &fstat_path), 0);
  EXPECT_EQ(fstat_path.st_size, 8);
  EXPECT_EQ(highlevel_->getattrFuse("/gone", &by_path), -ENOENT);
  EXPECT_EQ(highlevel_->release(0, &fh), 0);

  // A read-only handle refuses writes with EPERM.
  ASSERT_EQ(highlevel_->open("/f", O_RDONLY, &fh, nullptr), 0);
  EXPECT_EQ(highlevel_->write("x", 1, 0, false, fh), -EPERM);
  EXPECT_EQ(highlevel_->release(0, &fh), 0);
}

TEST_F(HighlevelFilesTest, LocksSeeOtherOwnersAndRefuseUnknownRequests) {
  StartHighlevel("alpha");
  FileHandle* fh = nullptr;
  ASSERT_EQ(highlevel_->create("/l", 0644, O_RDWR | O_CREAT, &fh, nullptr, nullptr), 0);
  // Runs the shared lock expectations through this adapter's lock call. Owner 7 holds its lock
  // afterwards, and the returned struct serves as the range for owner 8's attempts.
  const struct flock other = lowlevel_adapter_testing::ExpectOwnerSevensWholeFileLock(
      [&](int cmd, struct flock* request, uint64_t owner) {
        return highlevel_->lock("/l", fh, owner, cmd, request);
      });
  struct flock take = other;
  // A read lock is already refused, so the lock that owner 7 holds must be a write lock; two read
  // locks would not conflict.
  take.l_type = F_RDLCK;
  EXPECT_EQ(highlevel_->lock("/l", fh, 8, F_SETLK, &take), -EAGAIN);

  const int64_t errors = lowlevel::application_errors.Value();
  // Rows are command, lock type and answer. A known command with an unknown type gives -EIO, while
  // an unknown command gives -EINVAL even though its type is valid.
  for (const auto& [cmd, type, expected] :
       std::vector<std::tuple<int, short, int>>{{F_SETLK, 3, -EIO}, {F_SETLKW, 9, -EIO}, {8, F_WRLCK, -EINVAL},
                                                {99, F_UNLCK, -EINVAL}}) {
    SCOPED_TRACE(testing::Message() << cmd << " " << type);
    struct flock request {};
    request.l_type = type;
    request.l_len = 10;
    ScopedLogCapture log;
    EXPECT_EQ(highlevel_->lock("/l", fh, 8, cmd, &request), expected);
    // Compares two truth values: the log line must be there in the -EIO rows and must be missing
    // in the others.
    EXPECT_EQ(log.Contains("Unknown flock->l_type set:" + std::to_string(type)), expected == -EIO);
  }
  EXPECT_EQ(lowlevel::application_errors.Value(), errors) << "direct results, not failures";
  // An unknown command took nothing: owner 8 is still blocked.
  EXPECT_EQ(highlevel_->lock("/l", fh, 8, F_SETLK, &take), -EAGAIN);

  // Release with owner 7 drops its lock before closing.
  FileHandle* second = nullptr;
  // A second handle on the same file is needed, because the release below destroys the first and a
  // lock can only be tried through an open one.
  ASSERT_EQ(highlevel_->open("/l", O_RDWR, &second, nullptr), 0);
  EXPECT_EQ(highlevel_->release(7, &fh), 0);
  // The same request that was refused twice above is granted once owner 7's lock is gone.
  EXPECT_EQ(highlevel_->lock("/l", second, 8, F_SETLK, &take), 0);
  EXPECT_EQ(highlevel_->release(8, &second), 0);
}

// A range whose last byte is the largest offset holds every byte from its
// start on: it goes to the storage as a lock to the end of the file (length
// -1), as the kernel hands it to the low-level adapter, not with an end that
// no offset holds; a lock test from another owner then shows it from its
// start with length 0, as fcntl shows such a lock on a local file.
TEST_F(HighlevelFilesTest, ARangeEndingAtTheLargestOffsetIsLockedToTheEndOfTheFile) {
  StartHighlevel("alpha");
  FileHandle* fh = nullptr;
  ASSERT_EQ(highlevel_->create("/last", 0644, O_RDWR | O_CREAT, &fh, nullptr, nullptr), 0);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The last byte is start + length - 1. For kMax - 10 and 11 that is kMax, so the length is sent
  // as -1. For kMax - 10 and 10 it is kMax - 1, so the length goes out unchanged, as it does for 0
  // and kMax.
  const struct {
    int64_t start;
    int64_t length;
    int64_t sent_length;
  } cases[] = {{kMax, 1, -1}, {kMax - 10, 11, -1}, {1, kMax, -1}, {0, kMax, kMax}, {kMax - 10, 10, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.length);
    // Forgets the requests of earlier rounds, so the list built below holds only this round's
    // lock.
    for (const int64_t id : files_.settings().devices) files_.storage().device(id).ClearRequests();
    struct flock take {};
    take.l_type = F_WRLCK;
    take.l_start = c.start;
    take.l_len = c.length;
    ASSERT_EQ(highlevel_->lock("/last", fh, 7, F_SETLK, &take), 0);
    std::vector<std::pair<int64_t, int64_t>> sent;
    // Every device is searched, so the test need not know which one holds the file's locks. The
    // comparison wants exactly one POSIX lock, and a second one sent anywhere would fail it.
    for (const int64_t id : files_.settings().devices) {
      for (const auto& request : files_.storage().device(id).requests()) {
        if (request.proc_id != testcluster::StorageProc::kSetLock) continue;
        for (const osd::Lock& lock : request.request.set_lock_request().lock()) {
          if (lock.lock_namespace() == osd::Lock::POSIX) sent.emplace_back(lock.offset(), lock.length());
        }
      }
    }
    EXPECT_EQ(sent, (std::vector<std::pair<int64_t, int64_t>>{{c.start, c.sent_length}}));
    // Another owner asks about the very last byte. A range that ends at kMax - 1 does not touch
    // it, so F_UNLCK comes back; a lock to the end of the file does, and is described in the same
    // struct.
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_start = kMax;
    probe.l_len = 1;
    ASSERT_EQ(highlevel_->lock("/last", fh, 8, F_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_type, c.sent_length == -1 ? F_WRLCK : F_UNLCK);
    if (c.sent_length == -1) {
      EXPECT_EQ(probe.l_start, c.start);
      EXPECT_EQ(probe.l_len, 0);
    }
    // Start and length are both 0, which in fcntl terms is the whole file, so the next case begins
    // without a lock.
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    ASSERT_EQ(highlevel_->lock("/last", fh, 7, F_SETLK, &unlock), 0);
  }
  EXPECT_EQ(highlevel_->release(7, &fh), 0);
}

// A path truncate sets the size the file shows and reads with, whether it
// shrinks or extends, and whether the file held data or none.
TEST_F(HighlevelFilesTest, APathTruncateSetsTheSizeOfEmptyAndWrittenFiles) {
  StartHighlevel("alpha");
  struct Case {
    const char* what;
    std::string before;
    int64_t size;
  };
  // Each row gives the content written first and the size set by path; 1 << 20 is 1048576 bytes,
  // and 4096 + 7 is 4103.
  const Case cases[] = {
      {"an empty file extended", "", 3},
      {"an empty file extended by a MiB", "", 1 << 20},
      {"an empty file kept empty", "", 0},
      {"a written file extended", "abc", 4096 + 7},
      {"a written file shrunk", "abcdef", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own file, "/truncated1" and so on, so no size or data carries over.
    const std::string path = "/truncated" + std::to_string(++n);
    FileHandle* fh = nullptr;
    ASSERT_EQ(highlevel_->create(path.c_str(), 0644, O_RDWR | O_CREAT, &fh, nullptr, nullptr), 0);
    // Rows without content skip the write, which leaves a file that has never held data.
    if (!c.before.empty()) {
      ASSERT_EQ(highlevel_->write(c.before.data(), c.before.size(), 0, false, fh),
                static_cast<int>(c.before.size()));
    }
    // Closed before the truncate, so the written bytes are flushed and no open handle takes part
    // in the size change.
    ASSERT_EQ(highlevel_->release(0, &fh), 0);

    ASSERT_EQ(highlevel_->truncate(path.c_str(), c.size), 0);
    struct stat st {};
    ASSERT_EQ(highlevel_->getattrFuse(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size);
    // What must be read back is the part of the old content that still fits, then zero bytes.
    // "abcdef" cut to 2 gives "ab"; "abc" extended to 4103 gives "abc" and 4100 zeros.
    std::string expected = c.before.substr(0, static_cast<size_t>(std::min<int64_t>(c.size, c.before.size())));
    expected.resize(static_cast<size_t>(c.size), '\0');
    ASSERT_EQ(highlevel_->open(path.c_str(), O_RDONLY, &fh, nullptr), 0);
    int result = 0;
    // Reads 10 bytes more than the size, so surplus data would show. Comparing inside EXPECT_TRUE
    // makes a failure print the count and not up to a MiB of text.
    EXPECT_TRUE(Read(fh, 0, static_cast<size_t>(c.size) + 10, &result) == expected) << result;
    EXPECT_EQ(result, c.size);
    EXPECT_EQ(highlevel_->release(0, &fh), 0);
  }
}

// Data that cannot reach storage fails the close that flushes it: the path
// adapter's release answers the flush's errno instead of success, and the
// handle is gone either way.
TEST_F(HighlevelFilesTest, AReleaseWhoseLastFlushFailsAnswersItsError) {
  StartHighlevel("alpha");
  FileHandle* fh = nullptr;
  ASSERT_EQ(highlevel_->create("/unflushed", 0644, O_RDWR | O_CREAT, &fh, nullptr, nullptr), 0);
  testcluster::StorageFault fault =
      testcluster::StorageFault::Error(pbrpc::ERRNO, "injected write failure", EIO);
  // Limits the fault to write requests, so the create and the lock calls still work and only the
  // flush can fail.
  fault.proc_id = testcluster::StorageProc::kWrite;
  fault.count = -1;
  // Put on all three devices, so the failure does not depend on where the data is placed.
  for (const int64_t device : {1, 2, 3}) files_.storage().device(device).AddFault(fault);
  // The write lands in the client's cache.
  EXPECT_EQ(highlevel_->write("never stored", 12, 0, false, fh), 12);
  ScopedLogCapture log;
  // This is the first call that can report the failure, as the write above has already answered
  // 12.
  EXPECT_EQ(highlevel_->release(0, &fh), -EIO);
  EXPECT_EQ(fh, nullptr);
  EXPECT_TRUE(log.Contains("[ W |")) << JoinStrings(log.lines(), "\n");
  EXPECT_TRUE(log.Contains("Flush at close of ")) << JoinStrings(log.lines(), "\n");
  // Storage must work again before the reopen below, so that its close is judged on its own.
  for (const int64_t device : {1, 2, 3}) files_.storage().device(device).ClearFaults();

  // A close with nothing left to write still answers 0.
  ASSERT_EQ(highlevel_->open("/unflushed", O_RDWR, &fh, nullptr), 0);
  EXPECT_EQ(highlevel_->release(0, &fh), 0);
}

TEST_F(HighlevelFilesTest, AFailingCloseStillDestroysTheHandleAndAnswersItsErrno) {
  StartHighlevel("alpha");
  int destroyed = 0;
  // The adapter takes ownership: release has to delete this handle, and the counter records each
  // destruction.
  FileHandle* fh = new highlevel_adapter_testing::FailingCloseHandle(&destroyed);
  ScopedLogCapture log;
  EXPECT_EQ(highlevel_->release(3, &fh), -EIO);
  EXPECT_EQ(fh, nullptr);
  // Exactly 1 shows that the failed close neither leaked the handle nor deleted it twice.
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(log.Contains("Closing file volume:42 failed: close failed"));
}

// --- Directories ---

class HighlevelDirectoryTest : public HighlevelFilesTest {
 protected:
  // The names a handle lists from offset 0, with the volume-root flag the
  // entries of "." carry.
  std::vector<std::string> List(const std::string& path, DirectoryHandle* handle, int* result) {
    std::vector<std::string> names;
    *result = highlevel_->readdir(
        path, 0,
        [&](const char* name, const char*, struct stat*, int64_t, int64_t, int64_t, int64_t) {
          // Copies the name into a string of its own, so the list does not depend on the pointer
          // after the callback returns.
          names.emplace_back(name);
          // Accepts the entry, so the listing runs on to its end.
          return true;
        },
        handle);
    return names;
  }
  // Keeps the page's order, which the paging test compares name by name.
  std::vector<std::string> Names(const pbrpc::DirectoryEntries& page) {
    std::vector<std::string> names;
    for (const pbrpc::DirectoryEntry& entry : page.entries()) names.push_back(entry.name());
    return names;
  }
};

TEST_F(HighlevelDirectoryTest, OpendirChecksReadPermissionOnlyWithoutDefaultPermissions) {
  const int64_t directory = metadata().MakeDirectory(1, "d", 0700);
  metadata().MakeFile(directory, "inside");
  // Runs the same opendir twice. Without default_permissions the client has to ask the metadata
  // service itself; with it the permission check belongs to the kernel.
  for (const bool default_permissions : {false, true}) {
    SCOPED_TRACE(default_permissions);
    options_.default_permissions_ = default_permissions;
    StartHighlevel("alpha");
    // Makes any access check fail. In the first round this shows that opendir obeys the answer, in
    // the second that it never asks, since it succeeds in spite of the fault.
    metadata().AddFault({.kind = testcluster::MetadataFault::Kind::kErrno,
                         .interface_id = MetadataProc::kPosixInterfaceId,
                         .proc_id = MetadataProc::kAccess,
                         .posix_errno = EACCES});
    // Counted after the start, so only calls made by opendir can change it.
    const size_t access_calls = Calls(MetadataProc::kAccess);
    DirectoryHandle* handle = nullptr;
    const int result = highlevel_->opendir("/d", &handle);
    // Removed before the results are judged, so that the listing below does not meet the fault.
    metadata().ClearFaults();
    if (!default_permissions) {
      EXPECT_EQ(result, -EACCES);
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(Calls(MetadataProc::kAccess), access_calls + 1);
      // The refused opendir left the handle null, so there is nothing to list or release.
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Calls(MetadataProc::kAccess), access_calls) << "the kernel has checked";
    int listed = 0;
    const std::vector<std::string> names = List("/d", handle, &listed);
    EXPECT_EQ(listed, 0);
    EXPECT_NE(std::find(names.begin(), names.end(), "inside"), names.end());
    EXPECT_EQ(highlevel_->releasedir(&handle), 0);
    EXPECT_EQ(handle, nullptr);
  }
}

TEST_F(HighlevelDirectoryTest, TheMultiVolumeRootListsItsVolumesByName) {
  StartHighlevel("");
  DirectoryHandle* handle = nullptr;
  ASSERT_EQ(highlevel_->opendir("/", &handle), 0);
  int result = -1;
  // ".", "..", then the volumes in the registry's order.
  std::vector<std::string> listed = List("/", handle, &result);
  // Stops the test on a wrong count, as the lines below index up to entry 3.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], ".");
  EXPECT_EQ(listed[1], "..");
  // Sorts from the third name on: "." and ".." have fixed places, while the order of the volumes
  // is not promised.
  std::sort(listed.begin() + 2, listed.end());
  EXPECT_EQ(listed[2], "alpha");
  EXPECT_EQ(listed[3], "beta");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(highlevel_->releasedir(&handle), 0);

  // The page form: everything at once, no cursor.
  pbrpc::DirectoryEntries* page = nullptr;
  // The limit is 1 and yet all four entries are expected, since the root's listing is not split
  // into pages.
  ASSERT_EQ(highlevel_->readdir("/", "", 1, false, false, false, false, &page), 0);
  // The caller owns the page it gets back, so it is wrapped as soon as the call has succeeded.
  const std::unique_ptr<pbrpc::DirectoryEntries> owned(page);
  EXPECT_EQ(Names(*page).size(), 4u) << "the limit is not for a listing in one piece";
  EXPECT_EQ(page->iteration_cursor(), "");
  // Entry 2 is the first volume, shown with its root directory's id 1. Mode 040777 is the
  // directory type 040000 with all permission bits. Entry 1, "..", has no id and shows 0.
  EXPECT_EQ(page->entries(2).stbuf().file_id(), 1);
  EXPECT_EQ(page->entries(2).stbuf().posix_attrs().mode(), 040777);
  EXPECT_EQ(page->entries(1).stbuf().file_id(), 0);

  std::vector<pbrpc::DirectoryEntry> entries;
  // Starts at a value that is not expected, so finding 10000, which is ten seconds, proves that
  // the call set it.
  int64_t validity_ms = -1;
  highlevel_->ListMultiVolumeRoot(&entries, &validity_ms);
  EXPECT_EQ(validity_ms, 10000);
  EXPECT_EQ(entries.size(), 4u);
}

TEST_F(HighlevelDirectoryTest, ThePageFormStopsAtItsLimitWithTheNextName) {
  const int64_t directory = metadata().MakeDirectory(1, "five");
  metadata().SeedDirectory(directory, 5, "e");
  StartHighlevel("alpha");
  // The whole listing in one page: the five names with "." and "..".
  pbrpc::DirectoryEntries* whole = nullptr;
  ASSERT_EQ(highlevel_->readdir("/five", "", 100, false, true, true, false, &whole), 0);
  const std::unique_ptr<pbrpc::DirectoryEntries> owned_whole(whole);
  // The cases below take their names from this full listing, so they hold for any order the
  // service lists in.
  const std::vector<std::string> all = Names(*whole);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(whole->iteration_cursor(), "");
  struct Case {
    int limit;
    std::string cursor;
    std::vector<std::string> names;
    std::string next;
  };
  // A page's cursor is the first name not yet given, and the next page starts with that name.
  // Limit 2 from the fourth name gives the fourth and fifth and points at the sixth. Limits 0 and
  // -1 give no names but still point at the first. Limit 3 from the sixth finds only two names and
  // leaves no cursor.
  for (const Case& c : std::vector<Case>{
           {2, "", {all[0], all[1]}, all[2]},
           {0, "", {}, all[0]},
           {-1, "", {}, all[0]},
           {2, all[3], {all[3], all[4]}, all[5]},
           {3, all[5], {all[5], all[6]}, ""},
       }) {
    SCOPED_TRACE(testing::Message() << c.limit << " from '" << c.cursor << "'");
    pbrpc::DirectoryEntries* page = nullptr;
    ASSERT_EQ(highlevel_->readdir("/five", c.cursor, c.limit, false, true, true, false, &page), 0);
    const std::unique_ptr<pbrpc::DirectoryEntries> owned(page);
    std::vector<std::string> names = Names(*page);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(page->iteration_cursor(), c.next);
  }
  pbrpc::DirectoryEntries* missing = nullptr;
  // On failure no page is handed out, so the pointer stays null and nothing has to be freed.
  EXPECT_EQ(highlevel_->readdir("/nothing", "", 5, false, false, false, false, &missing), -ENOENT);
  EXPECT_EQ(missing, nullptr);
}

// --- Extended attributes ---

TEST_F(HighlevelFilesTest, ThePortIsAnsweredOnTheMultiVolumeRoot) {
  StartHighlevel("");
  // Taken from the running client, as the port is not fixed. The expected length is its count of
  // decimal digits, so a five-digit port answers 5.
  const std::string port = std::to_string(highlevel_->client()->status_server_port());
  const int length = static_cast<int>(port.size());
  for (const char* name : {"velmora.statuspage_port", "user.velmora.statuspage_port"}) {
    SCOPED_TRACE(name);
    // A null buffer of size 0 asks for the length alone; the call below must return the same
    // number with the text.
    EXPECT_EQ(highlevel_->getxattr("/", name, nullptr, 0), length);
    std::string buffer(16, '\0');
    ASSERT_EQ(highlevel_->getxattr("/", name, buffer.data(), buffer.size()), length);
    // Compares only the digits, since the rest of the 16-byte buffer is filler.
    EXPECT_EQ(buffer.substr(0, port.size()), port);
  }
  // Every other name of the root has no value; the root takes no ACL read.
  EXPECT_EQ(highlevel_->getxattr("/", "user.a", nullptr, 0), -ENODATA);
  pbrpc::AccessControlList acl;
  EXPECT_EQ(highlevel_->getacl("/", &acl), -ENOSYS);
  const XAttrSetItem item{.name = "user.a", .value = "1", .size = 1, .flags = 0};
  vl::vector<XAttrSetItem> items;
  items.push_back(item);
  EXPECT_EQ(highlevel_->setxattr("/", items), -EPERM);
}

TEST_F(HighlevelFilesTest, DisabledXattrsAnswerEnosysUnwatched) {
  // Must be set before the adapter starts below.
  options_.disable_xattrs_ = true;
  metadata().MakeFile(1, "f", MetadataFile{.xattrs = {{"user.a", "1"}}});
  StartHighlevel("alpha");
  // The four totals are read before the calls and must be the same after them: a disabled
  // attribute call is turned away before it counts as an operation.
  const int64_t gets = OperationTotals()->Value(kOpGetxattr);
  const int64_t sets = OperationTotals()->Value(kOpSetxattr);
  const int64_t lists = OperationTotals()->Value(kOpListxattr);
  const int64_t removes = OperationTotals()->Value(kOpRemovexattr);
  char buffer[16];
  vl::vector<XAttrSetItem> items;
  items.push_back(XAttrSetItem{.name = "user.b", .value = "2", .size = 1, .flags = 0});
  EXPECT_EQ(highlevel_->getxattr("/f", "user.a", buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(highlevel_->setxattr("/f", items), -ENOSYS);
  EXPECT_EQ(highlevel_->listxattr("/f", buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(highlevel_->removexattr("/f", "user.a"), -ENOSYS);
  EXPECT_EQ(OperationTotals()->Value(kOpGetxattr), gets);
  EXPECT_EQ(OperationTotals()->Value(kOpSetxattr), sets);
  EXPECT_EQ(OperationTotals()->Value(kOpListxattr), lists);
  EXPECT_EQ(OperationTotals()->Value(kOpRemovexattr), removes);
  // Shows that the refusal comes from the client, as no attribute request reached the metadata
  // double.
  EXPECT_EQ(Calls(MetadataProc::kGetXattr), 0u);
  // ACLs are not attribute calls.
  pbrpc::AccessControlList acl;
  // The switch must not reach getacl, whose positive answer is its number of entries.
  EXPECT_GT(highlevel_->getacl("/f", &acl), 0);
}

TEST_F(HighlevelFilesTest, AttributesAndAclsThroughThePath) {
  const int64_t directory = metadata().MakeDirectory(1, "d", 0750);
  // One byte more than the 65536 that a size query answers, so even a buffer of that size cannot
  // take the value.
  const std::string large(65537, 'l');
  metadata().MakeFile(1, "f", MetadataFile{.xattrs = {{"user.a", "12345"}, {"velmora.large", large}}});
  StartHighlevel("alpha");

  // Ordinary attributes: size query, value, too small a buffer, listing.
  EXPECT_EQ(highlevel_->getxattr("/f", "user.a", nullptr, 0), 5);
  char buffer[8] = {};
  // The value has 5 bytes and the buffer offers 4: the call must refuse and not cut the value
  // short.
  EXPECT_EQ(highlevel_->getxattr("/f", "user.a", buffer, 4), -ERANGE);
  ASSERT_EQ(highlevel_->getxattr("/f", "user.a", buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "12345");
  vl::vector<XAttrSetItem> items;
  items.push_back(XAttrSetItem{.name = "user.b", .value = "xy", .size = 2, .flags = 0});
  ASSERT_EQ(highlevel_->setxattr("/f", items), 0);
  const int listed = highlevel_->listxattr("/f", nullptr, 0);
  // Each listed name ends in a zero byte, which sizeof of the literal includes, so the two names
  // need 7 + 7 = 14 bytes. More is allowed, because other names may be listed too.
  EXPECT_GE(listed, static_cast<int>(sizeof("user.a") + sizeof("user.b")));
  EXPECT_EQ(highlevel_->listxattr("/f", buffer, 3), -ERANGE);
  // Removing the attribute must make the next query answer -ENODATA and not a length of 0.
  ASSERT_EQ(highlevel_->removexattr("/f", "user.b"), 0);
  EXPECT_EQ(highlevel_->getxattr("/f", "user.b", nullptr, 0), -ENODATA);
  // A client attribute: 65536 for any size query, E2BIG above that.
  EXPECT_EQ(highlevel_->getxattr("/f", "user.velmora.large", nullptr, 0), 65536);
  std::string big(65536, '\0');
  {
    ScopedLogCapture log;
    EXPECT_EQ(highlevel_->getxattr("/f", "velmora.large", big.data(), big.size()), -E2BIG);
  }
  EXPECT_EQ(highlevel_->getxattr("/f", "system.other", nullptr, 0), -EOPNOTSUPP);

  // The default ACL of a directory keeps the access part its mode gives.
  const std::string rwx_rx_none = PosixAttribute({{kUserObj, 7}, {kGroupObj, 5}, {kOther, 0}});
  items.clear();
  // The item only points into rwx_rx_none, which therefore has to outlive the setxattr call.
  items.push_back(XAttrSetItem{.name = "system.posix_acl_default",
                               .value = rwx_rx_none.data(),
                               .size = rwx_rx_none.size(),
                               .flags = 0});
  ASSERT_EQ(highlevel_->setxattr("/d", items), 0);
  pbrpc::AccessControlList mode_acl;
  // Builds the access entries that mode 0750 alone would give; the count stored for the directory
  // must match them.
  acls::AclFromMode(040750, &mode_acl);
  const pbrpc::AccessControlList stored = metadata().file(directory)->acl;
  // The flag picks the kind of entry: false counts the access entries, which must be kept, and
  // true the default entries, which the call must have added.
  EXPECT_EQ(CountEntries(stored, false), mode_acl.entries_size());
  EXPECT_GT(CountEntries(stored, true), 0);
  // getacl answers the stored entries; setacl stores the list as it is.
  pbrpc::AccessControlList read;
  // The return value is the number of entries and covers both kinds, access and default.
  EXPECT_EQ(highlevel_->getacl("/d", &read), stored.entries_size());
  EXPECT_EQ(highlevel_->setacl("/f", &mode_acl), 0);
  // Looks up "/f" in the metadata double by its path without the leading slash, to see that the
  // list arrived there with the same number of entries.
  EXPECT_EQ(metadata().file(*metadata().IdOfPath("f"))->acl.entries_size(), mode_acl.entries_size());
}

}  // namespace
}  // namespace highlevel_adapter_files_test
}  // namespace velmora
