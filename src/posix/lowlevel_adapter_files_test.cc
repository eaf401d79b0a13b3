// The adapter's open files over the test cluster, called as the mount
// program's handlers call them: create, open (with its page-cache policy,
// a stale number's rerun and a fixed identity's timeouts), the data calls,
// release in both forms, the advisory locks (also between two clients),
// the attribute changes with their conversion, and the multi-volume root.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/file_handle.h"
#include "io/read_result.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "metrics/metric-inl.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter_test_support.h"
#include "posix/lowlevel_adapter.h"
#include "posix/lowlevel_adapter_test_support.h"
#include "posix/lowlevel_definitions.h"
#include "posix/operation_watchdog.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "threads/operation_context.h"
#include "time/global_time.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"
#include "volume/posix_test_context.h"

namespace velmora {
namespace lowlevel_adapter_files_test {
namespace {

using lowlevel_adapter_testing::kAlpha;
using lowlevel_adapter_testing::kClient;
using testcluster::MetadataFault;
using testcluster::MetadataProc;
using testcluster::StorageFault;
using testing_support::PosixTestContext;
using testing_support::ScopedCurrentContext;
using testing_support::ScopedTunable;

constexpr int kWriteProc = 2;
constexpr int kUnlockProc = 8;

// The cluster's time for the "now" bits: fixed at a moment no wall clock
// of the test shows.
constexpr int64_t kClusterTimeMs = 1'234'567'000;
int64_t FixedClusterTimeMs() { return kClusterTimeMs; }

struct Opened {
  int result = 0;
  FileHandle* fh = nullptr;
  struct stat st {};
  int attr_timeout = -1;
  int entry_timeout = -1;
  PageCachePolicy policy = PageCachePolicy::kKeepPageCache;
};

// One adapter: its options and the kernel-cache callbacks it made.
struct Client {
  FuseOptions options;
  std::unique_ptr<LowlevelAdapter> adapter;
  std::mutex mutex;
  std::vector<uint64_t> invalidated_inodes;
  std::vector<std::tuple<uint64_t, int64_t, int64_t>> invalidated_ranges;
};

// The shared cluster of the adapter tests, its files' data on the storage
// double, and adapters of the volume "alpha" (or multi-volume ones) as
// clients of their own, each with the range callback of the locks.
class LowlevelAdapterFilesTest : public lowlevel_adapter_testing::LowlevelAdapterTestBase {
 protected:
  ~LowlevelAdapterFilesTest() override {
    for (auto& client : clients_) client->adapter->Shutdown();
  }

  // `volume` empty: a multi-volume mount.
  LowlevelAdapter* StartClient(const std::string& uuid = "client-uuid-85",
                               const std::string& volume = "alpha") {
    auto client = std::make_unique<Client>();
    client->options.uuid = uuid;
    client->options.mountpoint = "/mnt/velmora-85";
    client->options.no_timesync = true;
    client->options.no_metric_pushes = true;
    client->options.no_statuspage_server = true;
    client->options.volume = volume;
    client->adapter = std::make_unique<LowlevelAdapter>(&client->options, kClient, false, nullptr,
                                                        nullptr, channels().factory());
    Client* raw = client.get();
    client->adapter->SetInvalidateInodeCallback([raw](uint64_t ino) {
      std::lock_guard lock(raw->mutex);
      raw->invalidated_inodes.push_back(ino);
    });
    client->adapter->SetInvalidateRangeCallback([raw](uint64_t ino, int64_t offset, int64_t length) {
      std::lock_guard lock(raw->mutex);
      raw->invalidated_ranges.emplace_back(ino, offset, length);
    });
    client->adapter->Start();
    clients_.push_back(std::move(client));
    return clients_.back()->adapter.get();
  }
  Client& client(size_t i = 0) { return *clients_[i]; }
  LowlevelAdapter* adapter() { return clients_[0]->adapter.get(); }
  std::vector<uint64_t> InvalidatedInodes(size_t i = 0) {
    std::lock_guard lock(client(i).mutex);
    return client(i).invalidated_inodes;
  }

  Opened Create(const std::string& name, int flags = O_RDWR | O_CREAT, mode_t mode = 0644,
                uint64_t parent = 1) {
    Opened opened;
    opened.result = adapter()->create("", parent, name.c_str(), mode, flags, &opened.fh, &opened.st,
                                      &opened.attr_timeout, &opened.entry_timeout, &opened.policy);
    return opened;
  }
  Opened Open(uint64_t ino, int flags, LowlevelAdapter* through = nullptr) {
    Opened opened;
    opened.result = (through != nullptr ? through : adapter())
                        ->open("", ino, flags, &opened.fh, &opened.st, &opened.attr_timeout,
                               &opened.policy, nullptr, nullptr, false, false, false);
    return opened;
  }
  // The kernel's number of a file of the volume of a single-volume mount.
  uint64_t Kernel(int64_t file_id) {
    MultiVolumeAddressTranslator* translator = adapter()->client()->volume_translator();
    const global_ino_t root(translator->TranslateInodeFromFuse(1));
    return translator->TranslateInodeToFuse(
        translator->GetGlobalAddressInSamePartition(root, file_id_t(file_id)).Get());
  }
  std::string Read(FileHandle* fh, int64_t offset, int64_t size, int* result) {
    std::string out(static_cast<size_t>(size), '\0');
    ReadResultCollector collector(size, out.data());
    *result = adapter()->read(collector.view(), static_cast<uint64_t>(size), offset, fh);
    out.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
    return out;
  }
  // The kernel's lookup of `name`: its number, counted as the kernel's
  // reference (0 when refused).
  uint64_t LookedUp(uint64_t parent, const std::string& name, LowlevelAdapter* through = nullptr) {
    LowlevelAdapter* adapter_of = through != nullptr ? through : adapter();
    struct stat st {};
    std::string volume;
    int attr_timeout = 0;
    int entry_timeout = 0;
    if (adapter_of->lookup("", parent, name.c_str(), &st, &volume, &attr_timeout, &entry_timeout) != 0) {
      return 0;
    }
    adapter_of->increment_lookup_count("", st.st_ino, 1);
    return st.st_ino;
  }
  std::vector<pbrpc::SetAttrRequest> SetAttrs() {
    return metadata().LastRequests<pbrpc::SetAttrRequest>(MetadataProc::kPosixInterfaceId,
                                                           MetadataProc::kSetAttr);
  }
  testcluster::StorageDevice& device() { return files_.storage().device(1); }

  std::vector<std::unique_ptr<Client>> clients_;
};

int64_t OperationsOfKey(int key) {
  return MetricByName<CounterArrayMetric<kNumberOfOperations>>("/client/filesystem_operations/total")
      ->Value(key);
}

TEST_F(LowlevelAdapterFilesTest, ACreatedFileIsWrittenSyncedReadAndReleased) {
  StartClient();
  Opened created = Create("f", O_RDWR | O_CREAT | O_EXCL | O_LARGEFILE);
  ASSERT_EQ(created.result, 0);
  ASSERT_NE(created.fh, nullptr);
  const int64_t id = static_cast<int64_t>(created.fh->GetFileId());
  EXPECT_EQ(created.st.st_ino, Kernel(id));
  EXPECT_TRUE(S_ISREG(created.st.st_mode));
  // The cache's lifetime, and with default permissions the entry's too.
  EXPECT_GT(created.attr_timeout, 0);
  EXPECT_EQ(created.entry_timeout, created.attr_timeout);
  EXPECT_EQ(metadata().open_requests().back().flags(),
            static_cast<uint32_t>(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR | pbrpc::SYSTEM_V_FCNTL_H_O_CREAT |
                                  pbrpc::SYSTEM_V_FCNTL_H_O_EXCL));

  EXPECT_EQ(adapter()->write("hello", 5, 0, created.fh, false, false, nullptr), 5);
  const int64_t fsyncs = OperationsOfKey(kOpFsync);
  const int64_t fdatasyncs = OperationsOfKey(kOpFdatasync);
  EXPECT_EQ(adapter()->fsync(created.fh, false), 0);
  EXPECT_EQ(adapter()->fsync(created.fh, true), 0);
  EXPECT_EQ(adapter()->fsync(created.fh, true), 0);
  EXPECT_EQ(OperationsOfKey(kOpFsync), fsyncs + 1);
  EXPECT_EQ(OperationsOfKey(kOpFdatasync), fdatasyncs + 2);
  EXPECT_EQ(adapter()->flush(created.fh, 7), 0);
  int result = 0;
  EXPECT_EQ(Read(created.fh, 0, 100, &result), "hello");
  EXPECT_EQ(result, 5);
  Read(created.fh, 5, 10, &result);
  EXPECT_EQ(result, 0) << "at the end of the file";
  EXPECT_EQ(adapter()->release(&created.fh), 0);
  EXPECT_EQ(created.fh, nullptr);

  // A second open: O_WRONLY with O_RDWR is access mode 3, and the bits the
  // service does not know stay here.  The kernel drops its attributes.
  {
    std::lock_guard lock(client().mutex);
    client().invalidated_inodes.clear();
  }
  Opened opened = Open(Kernel(id), O_WRONLY | O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_LARGEFILE);
  ASSERT_EQ(opened.result, 0);
  EXPECT_EQ(metadata().open_requests().back().flags(), 3u);
  EXPECT_EQ(opened.st.st_ino, Kernel(id));
  EXPECT_EQ(opened.st.st_size, 5);
  {
    std::lock_guard lock(client().mutex);
    EXPECT_EQ(client().invalidated_inodes, std::vector<uint64_t>{Kernel(id)});
  }
  EXPECT_EQ(adapter()->release(&opened.fh), 0);

  // A read-only handle refuses writes through the errno boundary.
  Opened reader = Open(Kernel(id), O_RDONLY);
  ASSERT_EQ(reader.result, 0);
  EXPECT_EQ(adapter()->write("x", 1, 0, reader.fh, false, false, nullptr), -EPERM);
  EXPECT_EQ(adapter()->release(&reader.fh), 0);

  // Refusals of the frame and the service come back as errnos.
  EXPECT_EQ(Open(Kernel(999), O_RDONLY).result, -ENOENT);
  Opened reopened = Create("f");
  ASSERT_EQ(reopened.result, 0) << "without O_EXCL the name opens";
  EXPECT_EQ(reopened.fh->GetFileId(), id);
  EXPECT_EQ(adapter()->release(&reopened.fh), 0);
  EXPECT_EQ(Create("f", O_RDWR | O_CREAT | O_EXCL).result, -EEXIST);
}

TEST_F(LowlevelAdapterFilesTest, WithoutDefaultPermissionsCreateGivesNoEntryTimeout) {
  LowlevelAdapter* started = StartClient();
  client().options.default_permissions_ = false;
  ASSERT_EQ(started, adapter());
  Opened created = Create("n");
  ASSERT_EQ(created.result, 0);
  EXPECT_GT(created.attr_timeout, 0);
  EXPECT_EQ(created.entry_timeout, 0);
  EXPECT_EQ(adapter()->release(&created.fh), 0);
}

TEST_F(LowlevelAdapterFilesTest, AFailedWriteBackReachesFsyncAsItsErrno) {
  StartClient();
  Opened created = Create("w");
  ASSERT_EQ(created.result, 0);
  StorageFault fault = StorageFault::Error(pbrpc::ERRNO, "device full", ENOSPC);
  fault.proc_id = kWriteProc;
  fault.count = -1;
  device().AddFault(fault);
  // The write is taken into the write-back; its failure comes with the
  // fsync, as the device's errno.
  EXPECT_EQ(adapter()->write("data", 4, 0, created.fh, false, false, nullptr), 4);
  EXPECT_EQ(adapter()->fsync(created.fh, false), -ENOSPC);
  device().ClearFaults();
  adapter()->release(&created.fh);
  EXPECT_EQ(created.fh, nullptr);
}

TEST_F(LowlevelAdapterFilesTest, AFailedWriteBackReachesTheFlushOfTheClose) {
  StartClient();
  Opened created = Create("wf");
  ASSERT_EQ(created.result, 0);
  StorageFault fault = StorageFault::Error(pbrpc::ERRNO, "device full", ENOSPC);
  fault.proc_id = kWriteProc;
  fault.count = -1;
  device().AddFault(fault);
  EXPECT_EQ(adapter()->write("data", 4, 0, created.fh, false, false, nullptr), 4);
  // The kernel's flush at close(2) is where the application hears of it.
  EXPECT_EQ(adapter()->flush(created.fh, 1), -ENOSPC);
  device().ClearFaults();
  // The data went with the failure: the last close says so too (the kernel
  // does not pass it on) and destroys the handle.
  EXPECT_EQ(adapter()->release(&created.fh), -ENOSPC);
  EXPECT_EQ(created.fh, nullptr);
}

TEST_F(LowlevelAdapterFilesTest, LockRequestsAreCheckedConvertedAndInvalidateOnlyAfterASet) {
  StartClient();
  Opened created = Create("l");
  ASSERT_EQ(created.result, 0);
  const uint64_t ino = created.st.st_ino;
  FileHandle* fh = created.fh;

  struct Refused {
    int cmd;
    short type;
    short whence;
    int64_t len;
    int result;
    const char* log;
  };
  for (const Refused& c : std::vector<Refused>{
           {F_SETLK, F_WRLCK, SEEK_CUR, 10, -EINVAL, "with l_whence != SEEK_SET,"},
           {F_GETLK, F_RDLCK, SEEK_END, 10, -EINVAL, "with l_whence != SEEK_SET,"},
           {F_SETLK, F_WRLCK, SEEK_SET, -2, -EINVAL, "outside of the possible range"},
           {F_SETLKW, 7, SEEK_SET, 10, -EIO, "Unknown flock->l_type set:7"},
           {99, F_WRLCK, SEEK_SET, 10, -EINVAL, nullptr},
       }) {
    SCOPED_TRACE(testing::Message() << c.cmd << " " << c.type << " " << c.whence << " " << c.len);
    struct flock request {};
    request.l_type = c.type;
    request.l_whence = c.whence;
    request.l_start = 4;
    request.l_len = c.len;
    ScopedLogCapture log;
    EXPECT_EQ(adapter()->lock(ino, fh, c.cmd, &request, 7), c.result);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log));
    }
    if (c.result == -EINVAL && c.log != nullptr) {
      std::ostringstream printed;
      printed << request;
      EXPECT_TRUE(log.Contains(printed.str())) << printed.str();
    }
  }
  {
    std::lock_guard lock(client().mutex);
    EXPECT_TRUE(client().invalidated_ranges.empty()) << "a refused request reaches nothing";
  }

  const struct flock other = lowlevel_adapter_testing::ExpectOwnerSevensWholeFileLock(
      [&](int cmd, struct flock* request, uint64_t owner) {
        return adapter()->lock(ino, fh, cmd, request, owner);
      });
  // And cannot take it without waiting: nothing invalidated for a refusal.
  struct flock refused = other;
  refused.l_type = F_RDLCK;
  refused.l_start = 0;
  refused.l_len = 10;
  EXPECT_EQ(adapter()->lock(ino, fh, F_SETLK, &refused, 8), -EAGAIN);
  // An unlock invalidates nothing either; then 8's shared lock succeeds
  // and drops exactly its range of the kernel's pages.
  struct flock unlock {};
  unlock.l_type = F_UNLCK;
  unlock.l_len = -1;
  EXPECT_EQ(adapter()->lock(ino, fh, F_SETLK, &unlock, 7), 0);
  struct flock shared {};
  shared.l_type = F_RDLCK;
  shared.l_start = 4096;
  shared.l_len = 100;
  EXPECT_EQ(adapter()->lock(ino, fh, F_SETLKW, &shared, 8), 0);
  {
    std::lock_guard lock(client().mutex);
    using Range3 = std::tuple<uint64_t, int64_t, int64_t>;
    EXPECT_EQ(client().invalidated_ranges, (std::vector<Range3>{{ino, 0, -1}, {ino, 4096, 100}}));
  }
  EXPECT_EQ(adapter()->release(&created.fh), 0);
}

TEST_F(LowlevelAdapterFilesTest, AnotherClientsLockWithTheSameLocalOwnerIsAConflict) {
  LowlevelAdapter* first = StartClient("client-uuid-85-a");
  LowlevelAdapter* second = StartClient("client-uuid-85-b");
  Opened created = Create("shared");
  ASSERT_EQ(created.result, 0);
  const uint64_t ino = created.st.st_ino;
  Opened there = Open(ino, O_RDWR, second);
  ASSERT_EQ(there.result, 0);

  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_start = 0;
  held.l_len = 10;
  ASSERT_EQ(first->lock(ino, created.fh, F_SETLK, &held, 7), 0);
  // The same kernel owner number on the other client is another owner.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_start = 5;
  probe.l_len = 1;
  EXPECT_EQ(second->lock(ino, there.fh, F_GETLK, &probe, 7), 0);
  EXPECT_EQ(probe.l_type, F_WRLCK);
  EXPECT_EQ(probe.l_start, 0);
  EXPECT_EQ(probe.l_len, 10);
  EXPECT_EQ(probe.l_pid, 7);
  struct flock take = probe;
  take.l_start = 5;
  take.l_len = 1;
  EXPECT_EQ(second->lock(ino, there.fh, F_SETLK, &take, 7), -EAGAIN);

  // Release with the lock owner drops the owner's locks: the other client
  // may take the range now.
  EXPECT_EQ(first->release(&created.fh, 7), 0);
  EXPECT_EQ(created.fh, nullptr);
  EXPECT_EQ(second->lock(ino, there.fh, F_SETLK, &take, 7), 0);
  EXPECT_EQ(second->release(&there.fh), 0);
}

TEST_F(LowlevelAdapterFilesTest, AFailingLockReleaseKeepsNeitherTheFlushNorTheCloseFromHappening) {
  StartClient();
  Opened created = Create("r");
  ASSERT_EQ(created.result, 0);
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_len = 10;
  ASSERT_EQ(adapter()->lock(created.st.st_ino, created.fh, F_SETLK, &held, 7), 0);
  ASSERT_EQ(adapter()->write("abc", 3, 0, created.fh, false, false, nullptr), 3);

  StorageFault fault = StorageFault::Error(pbrpc::ERRNO, "unlock refused", EIO);
  fault.proc_id = kUnlockProc;
  fault.count = -1;
  device().AddFault(fault);
  EXPECT_EQ(adapter()->flush(created.fh, 7), 0);
  device().ClearFaults();
  ASSERT_EQ(adapter()->lock(created.st.st_ino, created.fh, F_SETLK, &held, 7), 0);
  device().AddFault(fault);
  const std::string file = created.fh->GetGlobalFileId();
  {
    ScopedLogCapture log;
    EXPECT_EQ(adapter()->release(&created.fh, 7), 0);
    EXPECT_EQ(created.fh, nullptr);
    EXPECT_TRUE(log.Contains("Failed to release all locks of owner 7 for file " + file + " because "));
  }
  device().ClearFaults();
  // The data was flushed and the file closed.
  Opened again = Open(Kernel(static_cast<int64_t>(std::stoll(file.substr(file.find(':') + 1)))), O_RDONLY);
  ASSERT_EQ(again.result, 0);
  EXPECT_EQ(again.st.st_size, 3);
  EXPECT_EQ(adapter()->release(&again.fh), 0);
}

TEST_F(LowlevelAdapterFilesTest, AFailingCloseStillDestroysTheHandle) {
  StartClient();
  for (const bool with_owner : {false, true}) {
    SCOPED_TRACE(with_owner);
    int destroyed = 0;
    FileHandle* fh = new highlevel_adapter_testing::FailingCloseHandle(&destroyed);
    ScopedLogCapture log;
    EXPECT_EQ(with_owner ? adapter()->release(&fh, 3) : adapter()->release(&fh), -EIO);
    EXPECT_EQ(fh, nullptr);
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(log.Contains("Closing file volume:42 failed: close failed"));
    // Another failure than the cluster's in the lock release of flush is an
    // errno, not an exception into the FUSE library.
    highlevel_adapter_testing::FailingCloseHandle flushed(&destroyed);
    EXPECT_EQ(adapter()->flush(&flushed, 3), -EIO);
  }
}

TEST_F(LowlevelAdapterFilesTest, AStaleNumberIsRevalidatedOnceThroughOpenAndCreate) {
  const int64_t directory = metadata().MakeDirectory(1, "dir");
  const int64_t old_file = metadata().MakeFile(directory, "f");
  StartClient();
  const uint64_t dir = LookedUp(1, "dir");
  const uint64_t stale = LookedUp(dir, "f");
  ASSERT_EQ(stale, Kernel(old_file));
  // Another client renames a new file over the name; the old file's
  // attributes age out of the cache.
  const int64_t replacement = metadata().ReplaceFile(directory, "f");
  std::string tenant;
  bool opened_volume = false;
  adapter()->client()->GetInodeOperations("alpha", false, true, 0, &tenant, &opened_volume)
      ->InvalidateCachedFile(file_id_t(old_file));
  const int64_t revalidated = lowlevel::inode_revalidation.Value();
  const int64_t stale_ops = lowlevel::stale_filehandle_ops.Value();

  // The body's ENOENT is a stale id; the rerun opens the file the name
  // holds now, under its own number.
  Opened opened = Open(stale, O_RDWR);
  ASSERT_EQ(opened.result, 0);
  EXPECT_EQ(opened.fh->GetFileId(), replacement);
  EXPECT_EQ(opened.st.st_ino, Kernel(replacement));
  EXPECT_EQ(lowlevel::inode_revalidation.Value() - revalidated, 1);
  EXPECT_EQ(lowlevel::stale_filehandle_ops.Value() - stale_ops, 1);
  const std::vector<uint64_t> invalidated = InvalidatedInodes();
  EXPECT_NE(std::find(invalidated.begin(), invalidated.end(), stale), invalidated.end());
  EXPECT_EQ(invalidated.back(), Kernel(replacement)) << "the open drops the new number's attributes";
  EXPECT_EQ(adapter()->release(&opened.fh), 0);

  // Create reruns with the parent: a file now holds the directory's name,
  // and creating in it is refused as in a file, not as in a gone number.
  metadata().ReplaceFile(1, "dir");
  EXPECT_EQ(Create("new", O_RDWR | O_CREAT, 0644, dir).result, -ENOTDIR);
  EXPECT_EQ(lowlevel::inode_revalidation.Value() - revalidated, 2);
}

TEST_F(LowlevelAdapterFilesTest, ODirectIsTheOpensOwnRequestAndOnlyABitForCreate) {
  // The file's policy keeps its page cache, unless an open asks otherwise.
  testcluster::MetadataFile data;
  data.io_policy.set_keep_page_cache_mode(pbrpc::KEEP_ALWAYS);
  metadata().MakeFile(1, "old", data);
  StartClient();
  const uint64_t ino = LookedUp(1, "old");
  constexpr uint32_t kDirectBit = pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT;
  struct Case {
    bool create;
    int flags;
    bool force_disable;
    PageCachePolicy policy;
  };
  for (const Case& c : {
           Case{false, O_RDONLY, false, PageCachePolicy::kKeepPageCache},
           // O_DIRECT on open asks the inode operations for it as well:
           // the cached data is dropped.
           Case{false, O_RDONLY | O_DIRECT, false, PageCachePolicy::kInvalidatePageCache},
           // A create drops what the kernel cached of the name's file, and
           // O_DIRECT travels as the converted bit only: no direct I/O.
           Case{true, O_RDWR | O_CREAT, false, PageCachePolicy::kInvalidatePageCache},
           Case{true, O_RDWR | O_CREAT | O_DIRECT, false, PageCachePolicy::kInvalidatePageCache},
           Case{false, O_RDONLY, true, PageCachePolicy::kDirectIo},
           Case{true, O_RDWR | O_CREAT, true, PageCachePolicy::kDirectIo},
       }) {
    SCOPED_TRACE(testing::Message() << (c.create ? "create " : "open ") << std::hex << c.flags
                                    << (c.force_disable ? " forced" : ""));
    ScopedTunable force("force-disable-page-cache", c.force_disable ? "true" : "false");
    Opened opened = c.create ? Create("old", c.flags) : Open(ino, c.flags);
    ASSERT_EQ(opened.result, 0);
    EXPECT_EQ(opened.policy, c.policy);
    EXPECT_EQ((metadata().open_requests().back().flags() & kDirectBit) != 0, (c.flags & O_DIRECT) != 0);
    EXPECT_EQ(adapter()->release(&opened.fh), 0);
  }
}

TEST_F(LowlevelAdapterFilesTest, AFixedIdentityGetsNoAttributeTimeouts) {
  const int64_t id = metadata().MakeFile(1, "fixed");
  StartClient();
  const uint64_t ino = LookedUp(1, "fixed");
  Opened usual = Create("usual");
  ASSERT_EQ(usual.result, 0);
  const int lifetime = usual.attr_timeout;
  ASSERT_GT(lifetime, 0);
  EXPECT_EQ(adapter()->release(&usual.fh), 0);

  PosixTestContext fixed(0, 0);
  fixed.SetFixedUserAndGroup("root", "root");
  std::optional<ScopedCurrentContext> as_fixed;
  {
    // The caller of this thread is replaced for the scope.
    OperationContext::ClearCurrent();
    as_fixed.emplace(&fixed);
  }
  Opened created = Create("new");
  ASSERT_EQ(created.result, 0);
  EXPECT_EQ(created.attr_timeout, 0);
  EXPECT_EQ(created.entry_timeout, lifetime) << "the entry's timeout stays with default permissions";
  Opened opened = Open(ino, O_RDONLY);
  ASSERT_EQ(opened.result, 0);
  EXPECT_EQ(opened.attr_timeout, 0);
  struct stat attr {};
  attr.st_mode = 0100600;
  int timeout = -1;
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrMode, false, nullptr, &timeout), 0);
  EXPECT_EQ(timeout, 0);
  EXPECT_EQ(metadata().file(id)->mode & 07777, 0600);
  EXPECT_EQ(adapter()->release(&created.fh), 0);
  EXPECT_EQ(adapter()->release(&opened.fh), 0);
  as_fixed.reset();
  OperationContext::SetCurrent(&root_);
}

TEST_F(LowlevelAdapterFilesTest, TheMultiVolumeRootIsNeitherOpenedNorChanged) {
  metadata().MakeFile(1, "f");
  StartClient("client-uuid-85", "");
  const uint64_t alpha = LookedUp(1, "alpha");
  ASSERT_NE(alpha, 0u);
  Opened inside = Open(LookedUp(alpha, "f"), O_RDWR);
  ASSERT_EQ(inside.result, 0) << "a file of a volume opens";
  ASSERT_EQ(adapter()->write("abc", 3, 0, inside.fh, false, false, nullptr), 3);
  ASSERT_EQ(adapter()->flush(inside.fh, 1), 0);
  const size_t opens = metadata().open_requests().size();

  EXPECT_EQ(Open(1, O_RDONLY).result, -EPERM);
  EXPECT_EQ(Create("x").result, -EPERM);
  struct stat attr {};
  attr.st_mode = 040700;
  attr.st_size = 0;
  int timeout = -1;
  EXPECT_EQ(adapter()->setattr("", 1, &attr, kSetattrMode, false, nullptr, &timeout), -EPERM);
  EXPECT_EQ(adapter()->setattr("", 1, &attr, kSetattrSize | kSetattrMode, false, nullptr, &timeout), -EPERM);
  EXPECT_EQ(adapter()->truncate("", 1, false, &attr, &timeout), -EPERM);
  // The number decides, whatever file the handle has open.
  EXPECT_EQ(adapter()->ftruncate("", 1, false, &attr, inside.fh, &timeout), -EPERM);
  EXPECT_EQ(metadata().open_requests().size(), opens);
  EXPECT_TRUE(SetAttrs().empty());
  int result = 0;
  EXPECT_EQ(Read(inside.fh, 0, 10, &result), "abc");
  EXPECT_EQ(adapter()->release(&inside.fh), 0);
}

TEST(LowlevelAdapterFlockPrinter, PrintsEveryFieldInSignedDecimal) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_END;
  lock.l_start = -5;
  lock.l_len = 1LL << 40;
  lock.l_pid = -1;
  std::ostringstream out;
  out << lock;
  EXPECT_EQ(out.str(), "struct flock{l_type=1, l_whence=2, l_start=-5, l_len=1099511627776, l_pid=-1}");
}

// --- Attribute changes ---

TEST_F(LowlevelAdapterFilesTest, TheSetattrConversionFollowsTheKernelsBits) {
  StartClient();
  std::string tenant;
  bool opened = false;
  const std::shared_ptr<InodeOperations> operations =
      adapter()->client()->GetInodeOperations("files", false, true, 0, &tenant, &opened);
  CredentialsCache* names = operations->volume_state();
  SetGlobalTimeSource(&FixedClusterTimeMs);
  struct RestoreClock {
    ~RestoreClock() { SetGlobalTimeSource(nullptr); }
  } restore;
  const int64_t now_s = kClusterTimeMs / 1000;
  constexpr uint64_t kCapNs = 18446744073ULL * 1'000'000'000ULL;
  struct stat attr {};
  attr.st_mode = 0100640;
  attr.st_uid = 0;
  attr.st_gid = 0;
  attr.st_atim.tv_sec = 100;
  attr.st_mtim.tv_sec = 200;
  attr.st_ctim.tv_sec = 300;
  struct Case {
    int to_set;
    uint32_t mask;
    int64_t atime_s;
    int64_t mtime_s;
  };
  for (const Case& c : std::vector<Case>{
           {kSetattrMode, pbrpc::SETATTR_MODE, -1, -1},
           {kSetattrSize, 0, -1, -1},
           {kSetattrKillSuid, 0, -1, -1},
           {kSetattrAtime | kSetattrMtime, pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME, 100, 200},
           {kSetattrAtime | kSetattrAtimeNow, pbrpc::SETATTR_ATIME, now_s, -1},
           {kSetattrMtimeNow, pbrpc::SETATTR_MTIME, -1, now_s},
           {kSetattrCtime, pbrpc::SETATTR_CTIME, -1, -1},
           {kSetattrUid | kSetattrGid, pbrpc::SETATTR_UID | pbrpc::SETATTR_GID, -1, -1},
       }) {
    SCOPED_TRACE(c.to_set);
    pbrpc::Stat stat;
    uint32_t mask = 99;
    ConvertSetattrToStat(names, attr, c.to_set, &stat, &mask);
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(stat.has_posix_attrs(), c.mask != 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if ((c.mask & pbrpc::SETATTR_MODE) != 0) {
      EXPECT_EQ(stat.obsolete_mode(), 0100640u);
      EXPECT_EQ(stat.posix_attrs().mode(), 0100640);
    }
    if (c.atime_s >= 0) {
      EXPECT_EQ(stat.posix_attrs().atime_s(), c.atime_s);
      EXPECT_EQ(stat.obsolete_atime_ns(), static_cast<uint64_t>(c.atime_s) * 1'000'000'000ULL);
    }
    if (c.mtime_s >= 0) {
      EXPECT_EQ(stat.posix_attrs().mtime_s(), c.mtime_s);
      EXPECT_EQ(stat.obsolete_mtime_ns(), static_cast<uint64_t>(c.mtime_s) * 1'000'000'000ULL);
    }
    if ((c.mask & pbrpc::SETATTR_CTIME) != 0) {
      EXPECT_EQ(stat.posix_attrs().ctime_s(), 300);
      EXPECT_EQ(stat.obsolete_ctime_ns(), 300'000'000'000ULL);
    }
    if ((c.mask & pbrpc::SETATTR_UID) != 0) {
      EXPECT_EQ(stat.posix_attrs().owner(), names->LookupUsername(0));
      EXPECT_EQ(stat.obsolete_user_id(), names->LookupUsername(0));
      EXPECT_EQ(stat.posix_attrs().group(), names->LookupGroupname(0));
      EXPECT_EQ(stat.obsolete_group_id(), names->LookupGroupname(0));
    }
#pragma GCC diagnostic pop
  }
  // Seconds beyond what nanoseconds can hold (every negative one among
  // them) are capped there; the seconds field keeps them.
  for (const int64_t seconds : {int64_t{18446744074}, int64_t{-1}}) {
    struct stat far = attr;
    far.st_mtim.tv_sec = seconds;
    pbrpc::Stat stat;
    uint32_t mask = 0;
    ConvertSetattrToStat(names, far, kSetattrMtime, &stat, &mask);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(stat.obsolete_mtime_ns(), kCapNs) << seconds;
#pragma GCC diagnostic pop
    EXPECT_EQ(stat.posix_attrs().mtime_s(), seconds);
  }
}

// A user may set any modification time, and the service keeps what it is
// given: one whose nanoseconds no 64-bit count holds is set, answered and
// opened with like any other, not overflowed on its way to the open files.
TEST_F(LowlevelAdapterFilesTest, ModificationTimesBeyondTheNanosecondRangeAreSetAndOpened) {
  const int64_t id = metadata().MakeFile(1, "far");
  StartClient();
  const uint64_t ino = Kernel(id);
  for (const int64_t seconds : {int64_t{9'000'000'000'000}, int64_t{-9'000'000'000'000}}) {
    SCOPED_TRACE(seconds);
    Opened opened = Open(ino, O_RDWR);
    ASSERT_EQ(opened.result, 0);
    struct stat attr {};
    attr.st_mtim.tv_sec = seconds;
    int timeout = -1;
    EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrMtime, false, nullptr, &timeout), 0);
    EXPECT_EQ(metadata().file(id)->mtime_s, seconds);
    EXPECT_EQ(adapter()->release(&opened.fh), 0);
    Opened again = Open(ino, O_RDONLY);
    ASSERT_EQ(again.result, 0);
    EXPECT_EQ(again.st.st_mtim.tv_sec, seconds);
    EXPECT_EQ(adapter()->release(&again.fh), 0);
  }
}

TEST_F(LowlevelAdapterFilesTest, SetattrChangesTheSizeFirstAndTheRestInOneSetAttr) {
  testcluster::MetadataFile data;
  data.mode = 0104755;
  const int64_t id = metadata().MakeFile(1, "s", data);
  StartClient();
  const uint64_t ino = Kernel(id);
  Opened opened = Open(ino, O_RDWR);
  ASSERT_EQ(opened.result, 0);
  ASSERT_EQ(adapter()->write("0123456789", 10, 0, opened.fh, false, false, nullptr), 10);
  ASSERT_EQ(adapter()->flush(opened.fh, 1), 0);

  // Only the size: truncated through the handle, no SetAttr.
  struct stat attr {};
  attr.st_size = 6;
  int timeout = -1;
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrSize, false, opened.fh, &timeout), 0);
  EXPECT_EQ(attr.st_size, 6);
  EXPECT_EQ(attr.st_ino, ino);
  EXPECT_TRUE(SetAttrs().empty());

  // The truncate fails: the mode stays as it was.
  metadata().AddFault(MetadataFault{.interface_id = MetadataProc::kPosixInterfaceId,
                                    .proc_id = MetadataProc::kCreateOrOpen,
                                    .posix_errno = EACCES});
  attr = {};
  attr.st_size = 2;
  attr.st_mode = 0100755;
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrSize | kSetattrMode, false, nullptr, &timeout),
            -EACCES);
  EXPECT_TRUE(SetAttrs().empty());
  EXPECT_EQ(metadata().file(id)->mode, 0104755);

  // Size and a mode without the set-user-id bit: truncated, then one
  // SetAttr with the mode the kernel asked for.
  attr = {};
  attr.st_size = 2;
  attr.st_mode = 0100755;
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrSize | kSetattrMode, false, nullptr, &timeout), 0);
  ASSERT_EQ(SetAttrs().size(), 1u);
  EXPECT_EQ(SetAttrs().back().to_set(), static_cast<uint32_t>(pbrpc::SETATTR_MODE));
  EXPECT_EQ(SetAttrs().back().stbuf().posix_attrs().mode(), 0100755);
  EXPECT_EQ(attr.st_ino, ino);
  EXPECT_EQ(attr.st_mode & 07777, 0755u);
  int result = 0;
  EXPECT_EQ(Read(opened.fh, 0, 100, &result), "01");

  // The kill-suid bit alone: one SetAttr with mask 0 that clears.
  attr = {};
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrKillSuid, true, nullptr, nullptr), 0);
  ASSERT_EQ(SetAttrs().size(), 2u);
  EXPECT_EQ(SetAttrs().back().to_set(), 0u);
  EXPECT_TRUE(SetAttrs().back().clear_special_capabilities());

  // ftruncate reads the attributes of the handle's own file, whatever
  // number the kernel passed.
  const int64_t other = metadata().MakeFile(1, "other");
  attr = {};
  attr.st_size = 1;
  EXPECT_EQ(adapter()->ftruncate("", Kernel(other), false, &attr, opened.fh, &timeout), 0);
  EXPECT_EQ(attr.st_ino, ino);
  EXPECT_EQ(attr.st_size, 1);
  // Negative sizes are refused by truncate.
  attr.st_size = -1;
  EXPECT_EQ(adapter()->truncate("", ino, false, &attr, &timeout), -EINVAL);
  EXPECT_EQ(adapter()->release(&opened.fh), 0);
}

TEST_F(LowlevelAdapterFilesTest, AnotherUsersWriteTakesTheSetIdBitsOffAsALocalFileSystemDoes) {
  // Root's world-writable file with both set-id bits (the group may
  // execute, so both mark privileges).
  testcluster::MetadataFile shared;
  shared.mode = 0106777;
  const int64_t id = metadata().MakeFile(1, "shared", shared);
  testcluster::MetadataFile closed;
  closed.mode = 0104755;
  const int64_t closed_id = metadata().MakeFile(1, "closed", closed);
  StartClient();
  const uint64_t ino = Kernel(id);
  const uint64_t closed_ino = Kernel(closed_id);
  const auto reset = [&] {
    testcluster::MetadataFile file = *metadata().file(id);
    file.mode = 0106777;
    metadata().SetFile(file);
  };
  PosixTestContext nobody(65534, 65534);
  OperationContext::ClearCurrent();  // root's, replaced for the test
  ScopedCurrentContext as_nobody(&nobody);
  struct stat attr {};
  int timeout = -1;

  // Without the killpriv handshake the kernel asks for the mode without
  // the bits: the service's refusal of that chmod becomes the clearing it
  // grants any writer, and the write that caused it goes on.
  attr.st_mode = 0100777;
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrMode, false, nullptr, &timeout), 0);
  EXPECT_EQ(metadata().file(id)->mode, 0100777);
  EXPECT_EQ(attr.st_mode, 0100777u);
  ASSERT_EQ(SetAttrs().size(), 2u);
  EXPECT_EQ(SetAttrs()[0].to_set(), static_cast<uint32_t>(pbrpc::SETATTR_MODE));
  EXPECT_EQ(SetAttrs()[1].to_set(), 0u);
  EXPECT_TRUE(SetAttrs()[1].clear_special_capabilities());

  // A change that does more than drop set-id bits is a chmod, the owner's
  // alone; so is every mode change where the kernel checks nothing.
  reset();
  attr = {};
  attr.st_mode = 0100666;
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrMode, false, nullptr, &timeout), -EPERM);
  attr = {};
  attr.st_mode = 0104777;
  client().options.no_default_permissions_ = true;
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrMode, false, nullptr, &timeout), -EPERM);
  client().options.no_default_permissions_ = false;
  EXPECT_EQ(metadata().file(id)->mode, 0106777);

  // With the handshake the kernel sends the kill-suid bit alone; a user
  // who may not write the file cannot have its bits cleared.
  attr = {};
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrKillSuid, true, nullptr, &timeout), 0);
  EXPECT_EQ(metadata().file(id)->mode, 0100777);
  attr = {};
  EXPECT_EQ(adapter()->setattr("", closed_ino, &attr, kSetattrKillSuid, true, nullptr, &timeout), -EACCES);
  attr = {};
  attr.st_mode = 0100755;
  EXPECT_EQ(adapter()->setattr("", closed_ino, &attr, kSetattrMode, false, nullptr, &timeout), -EPERM)
      << "the chmod's refusal, not the clearing's";
  EXPECT_EQ(metadata().file(closed_id)->mode, 0104755);
}

TEST_F(LowlevelAdapterFilesTest, AnOwnerTheMappingCannotNameSendsNoSetAttr) {
  // The volume's mapping policy refuses ids without a name.
  constexpr uid_t kNameless = 4242;
  pbrpc::VolumeConfiguration configuration;
  configuration.mutable_security_configuration()->set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN);
  metadata().SetVolumeConfiguration(kAlpha, configuration);
  StartClient();
  Opened created = Create("owned");
  ASSERT_EQ(created.result, 0);
  const uint64_t ino = created.st.st_ino;
  ASSERT_EQ(adapter()->write("0123456789", 10, 0, created.fh, false, false, nullptr), 10);
  ASSERT_EQ(adapter()->flush(created.fh, 1), 0);
  struct stat attr {};
  attr.st_uid = kNameless;
  int timeout = -1;
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrUid, false, nullptr, &timeout), -EPERM);
  EXPECT_TRUE(SetAttrs().empty());
  // With a size: the size was changed before the owner failed.
  attr = {};
  attr.st_uid = kNameless;
  attr.st_size = 3;
  EXPECT_EQ(adapter()->setattr("", ino, &attr, kSetattrSize | kSetattrUid, false, created.fh, &timeout),
            -EPERM);
  EXPECT_TRUE(SetAttrs().empty());
  int result = 0;
  EXPECT_EQ(Read(created.fh, 0, 10, &result), "012");
  EXPECT_EQ(adapter()->release(&created.fh), 0);
}

TEST_F(LowlevelAdapterFilesTest, FallocateGrowsTheFileAndPunchesHoles) {
  StartClient();
  Opened created = Create("a");
  ASSERT_EQ(created.result, 0);
  ASSERT_EQ(adapter()->write("abcdefgh", 8, 0, created.fh, false, false, nullptr), 8);
  EXPECT_EQ(adapter()->fallocate(created.fh, true, 2, 3), 0);
  int result = 0;
  EXPECT_EQ(Read(created.fh, 0, 8, &result), std::string("ab\0\0\0fgh", 8));
  EXPECT_EQ(adapter()->fallocate(created.fh, false, 0, 100), 0);
  EXPECT_EQ(adapter()->flush(created.fh, 1), 0);
  struct stat attr {};
  int timeout = -1;
  ASSERT_EQ(adapter()->getattr("", created.st.st_ino, &attr, &timeout, nullptr), 0);
  EXPECT_EQ(attr.st_size, 100);
  EXPECT_EQ(adapter()->release(&created.fh), 0);
}

TEST_F(LowlevelAdapterFilesTest, APunchTheStorageCannotDeallocateWritesZerosUpToTheEnd) {
  StartClient();
  Opened created = Create("p");
  ASSERT_EQ(created.result, 0);
  ASSERT_EQ(adapter()->write("abcdefgh", 8, 0, created.fh, false, false, nullptr), 8);
  ASSERT_EQ(adapter()->flush(created.fh, 1), 0);
  device().SetSettings({.deallocation_not_implemented = true});
  // Across the end: zeros up to the end, and the file keeps its size.
  EXPECT_EQ(adapter()->fallocate(created.fh, true, 6, 10), 0);
  EXPECT_EQ(adapter()->fallocate(created.fh, true, 1, 2), 0);
  EXPECT_EQ(adapter()->flush(created.fh, 1), 0);
  int result = 0;
  EXPECT_EQ(Read(created.fh, 0, 16, &result), std::string("a\0\0def\0\0", 8));
  struct stat attr {};
  int timeout = -1;
  ASSERT_EQ(adapter()->getattr("", created.st.st_ino, &attr, &timeout, nullptr), 0);
  EXPECT_EQ(attr.st_size, 8);
  device().SetSettings({});
  EXPECT_EQ(adapter()->release(&created.fh), 0);
}

}  // namespace
}  // namespace lowlevel_adapter_files_test
}  // namespace velmora
