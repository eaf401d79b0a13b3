// The low-level handlers through a real mount: the kernel's requests from
// system calls on the mount, answered by the adapter over the test cluster.

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fuse/fuse_helper.h"
#include "fuse/lowlevel_handlers.h"
#include "fuse/lowlevel_operations.h"
#include "fuse/lowlevel_session_test_support.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/interrupting_signal.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "util/latency_log.h"

extern char** environ;

namespace velmora {
namespace {

using fuse_testing::LowLevelFuseTestBase;
using fuse_testing::ScopedReplyRefusal;
using testcluster::MetadataFault;
using testcluster::MetadataProc;
using testcluster::StorageFault;

std::string ReadAll(int fd, size_t size, off_t offset) {
  std::string data(size, '\0');
  const ssize_t n = pread(fd, data.data(), size, offset);
  data.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return data;
}

// Missing names are cached for `ttl_ms`, by the kernel as by the adapter.
void CacheMissingNames(testcluster::MetadataService& metadata, int ttl_ms) {
  pbrpc::VolumeConfiguration configuration;
  configuration.mutable_metadata_cache_configuration()->set_negative_cache_ttl_ms(ttl_ms);
  metadata.SetVolumeConfiguration(lowlevel_adapter_testing::kAlpha, configuration);
}

class LowLevelOperationsTest : public LowLevelFuseTestBase {
 protected:
  void SetUp() override { StartAndMount("alpha"); }

  int64_t FileIdOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(Path(name).c_str(), &st), 0) << name;
    return static_cast<int64_t>(st.st_ino);
  }
};

TEST_F(LowLevelOperationsTest, FilesAndNamesRoundTripThroughTheMount) {
  const std::string file = Path("data");
  int fd = open(file.c_str(), O_CREAT | O_RDWR | O_EXCL, 0640);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string text = "hello through the kernel";
  ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(pwrite(fd, "!!", 2, 100), 2);
  EXPECT_EQ(fsync(fd), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 102);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(close(fd), 0);

  fd = open(file.c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(ReadAll(fd, text.size(), 0), text);
  // Past the end: the short read of what there is.
  EXPECT_EQ(ReadAll(fd, 10, 98), std::string("\0\0!!", 4));
  EXPECT_EQ(close(fd), 0);

  // Names: directories, links, renames, removal.
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0750), 0) << std::strerror(errno);
  EXPECT_EQ(mkdir(Path("dir").c_str(), 0750), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(symlink("data", Path("dir/link").c_str()), 0) << std::strerror(errno);
  std::array<char, 64> target{};
  EXPECT_EQ(readlink(Path("dir/link").c_str(), target.data(), target.size()), 4);
  EXPECT_STREQ(target.data(), "data");
  ASSERT_EQ(link(file.c_str(), Path("dir/hard").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(stat(Path("dir/hard").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 102);
  ASSERT_EQ(rename(Path("dir/hard").c_str(), Path("moved").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(access(Path("moved").c_str(), R_OK), 0);
  EXPECT_EQ(access(Path("dir/hard").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(rmdir(Path("dir").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(unlink(Path("dir/link").c_str()), 0);
  EXPECT_EQ(rmdir(Path("dir").c_str()), 0);
  EXPECT_EQ(unlink(Path("moved").c_str()), 0);

  // Attributes, extended attributes and the file system's figures.
  EXPECT_EQ(truncate(file.c_str(), 10), 0);
  EXPECT_EQ(chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(setxattr(file.c_str(), "user.note", "v1", 2, 0), 0) << std::strerror(errno);
  EXPECT_EQ(getxattr(file.c_str(), "user.note", nullptr, 0), 2);
  std::array<char, 16> value{};
  EXPECT_EQ(getxattr(file.c_str(), "user.note", value.data(), value.size()), 2);
  EXPECT_EQ(std::string(value.data(), 2), "v1");
  EXPECT_EQ(getxattr(file.c_str(), "user.note", value.data(), 1), -1);
  EXPECT_EQ(errno, ERANGE);
  const ssize_t list_size = listxattr(file.c_str(), nullptr, 0);
  ASSERT_GT(list_size, 0);
  std::vector<char> names(static_cast<size_t>(list_size));
  EXPECT_EQ(listxattr(file.c_str(), names.data(), names.size()), list_size);
  EXPECT_NE(std::string(names.data(), names.size()).find("user.note"), std::string::npos);
  EXPECT_EQ(removexattr(file.c_str(), "user.note"), 0);
  EXPECT_EQ(getxattr(file.c_str(), "user.note", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
  struct statvfs fs {};
  EXPECT_EQ(statvfs(mount_.mountpoint().c_str(), &fs), 0);

  // Failures arrive as their errno.
  EXPECT_EQ(open(Path("missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(unlink(file.c_str()), 0);
}

TEST_F(LowLevelOperationsTest, RenameFlagsAreMappedOrRefused) {
  for (const char* name : {"a", "b"}) {
    const int fd = open(Path(name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  struct Case {
    unsigned int flags;
    int result;
    int error;
  };
  for (const Case& c : std::vector<Case>{{RENAME_EXCHANGE, -1, EOPNOTSUPP},
                                          {RENAME_WHITEOUT, -1, EINVAL},
                                          {RENAME_NOREPLACE, -1, EEXIST}}) {
    errno = 0;
    EXPECT_EQ(renameat2(AT_FDCWD, Path("a").c_str(), AT_FDCWD, Path("b").c_str(), c.flags),
              c.result)
        << c.flags;
    EXPECT_EQ(errno, c.error) << c.flags;
  }
  EXPECT_EQ(access(Path("a").c_str(), F_OK), 0);
  // No replacement asked for and no target: a plain rename.
  EXPECT_EQ(renameat2(AT_FDCWD, Path("a").c_str(), AT_FDCWD, Path("c").c_str(), RENAME_NOREPLACE),
            0)
      << std::strerror(errno);
  EXPECT_EQ(access(Path("a").c_str(), F_OK), -1);
  EXPECT_EQ(access(Path("c").c_str(), F_OK), 0);
}

TEST_F(LowLevelOperationsTest, FallocateModesBeyondPunchingHolesAreRefused) {
  const int fd = open(Path("space").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  const std::string data(8192, 'x');
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), 8192);
  struct Case {
    int mode;
    int result;
    int error;
  };
  for (const Case& c : std::vector<Case>{
           {FALLOC_FL_KEEP_SIZE, 0, 0},
           {FALLOC_FL_ZERO_RANGE, -1, EOPNOTSUPP},
           {FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, -1, EOPNOTSUPP},
           {FALLOC_FL_COLLAPSE_RANGE, -1, EOPNOTSUPP},
           {FALLOC_FL_INSERT_RANGE, -1, EOPNOTSUPP},
       }) {
    errno = 0;
    EXPECT_EQ(fallocate(fd, c.mode, 0, 4096), c.result) << c.mode;
    EXPECT_EQ(errno, c.error) << c.mode;
  }
  // None of them changed a byte.
  EXPECT_EQ(ReadAll(fd, 8192, 0), data);
  // A hole reads as zeros and keeps the size.
  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0)
      << std::strerror(errno);
  const int direct = open(Path("space").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(direct, 0);
  EXPECT_EQ(ReadAll(direct, 8192, 0), std::string(4096, '\0') + std::string(4096, 'x'));
  close(direct);
  close(fd);
}

TEST_F(LowLevelOperationsTest, FlockLocksConflictBetweenOpenFiles) {
  const int first = open(Path("locked").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(first, 0);
  const int second = open(Path("locked").c_str(), O_RDWR);
  ASSERT_GE(second, 0);
  ASSERT_EQ(flock(first, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  EXPECT_EQ(flock(second, LOCK_SH | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(flock(first, LOCK_UN), 0) << std::strerror(errno);
  EXPECT_EQ(flock(second, LOCK_SH | LOCK_NB), 0) << std::strerror(errno);
  // Shared locks share.
  EXPECT_EQ(flock(first, LOCK_SH | LOCK_NB), 0) << std::strerror(errno);
  // The release of the closed files drops their owners' locks with the
  // handles (the kernel sends it after close() has returned).
  close(second);
  close(first);
  const int third = open(Path("locked").c_str(), O_RDWR);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(WaitUntil([&] { return flock(third, LOCK_EX | LOCK_NB) == 0; }));
  close(third);
}

// The kernel's references: one per accepted entry, returned by forget; a
// negative entry holds none.
TEST_F(LowLevelOperationsTest, LookupCountsFollowTheKernelsForget) {
  const int fd = open(Path("counted").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  const uint64_t ino = static_cast<uint64_t>(FileIdOf("counted"));
  // Counted once the kernel has taken the create's reply.
  EXPECT_TRUE(WaitUntil([&] { return adapter_->get_lookup_count("", ino) == 1; }));
  // Dropping the name makes the kernel evict the inode and forget it.
  ASSERT_EQ(fuse_lowlevel_notify_inval_entry(mount_.session(), FUSE_ROOT_ID, "counted",
                                             std::strlen("counted")),
            0);
  EXPECT_TRUE(WaitUntil([&] { return adapter_->get_lookup_count("", ino) == 0; }));
  // Looked up again: counted again.
  FileIdOf("counted");
  EXPECT_TRUE(WaitUntil([&] { return adapter_->get_lookup_count("", ino) == 1; }));

  EXPECT_EQ(access(Path("never-there").c_str(), F_OK), -1);
  EXPECT_EQ(adapter_->get_lookup_count("", 0), 0u);
}

// The negative-entry lifetime comes from the volume's configuration.
class NegativeEntryTest : public LowLevelFuseTestBase,
                          public testing::WithParamInterface<int> {};

TEST_P(NegativeEntryTest, AMissingNameIsCachedForTheAdaptersEntryTimeout) {
  CacheMissingNames(metadata(), GetParam());
  StartAndMount("alpha");
  ScopedReplyRefusal counting;
  EXPECT_EQ(access(Path("absent").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
  const int first = ScopedReplyRefusal::replies_seen();
  EXPECT_GE(first, 1);
  EXPECT_EQ(access(Path("absent").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
  if (GetParam() > 0) {
    // The kernel remembered that the name does not exist.
    EXPECT_EQ(ScopedReplyRefusal::replies_seen(), first);
  } else {
    EXPECT_GT(ScopedReplyRefusal::replies_seen(), first);
  }
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, NegativeEntryTest, testing::Values(5000, -1000));

// A volume configuration switches the metadata cache off with any lifetime
// of 0 or less: names are still found, and the kernel keeps nothing.
class SwitchedOffMetadataCacheTest : public LowLevelFuseTestBase,
                                     public testing::WithParamInterface<int> {};

TEST_P(SwitchedOffMetadataCacheTest, NamesAreLookedUpEachTime) {
  pbrpc::VolumeConfiguration configuration;
  configuration.mutable_metadata_cache_configuration()->set_cache_ttl_ms(GetParam());
  metadata().SetVolumeConfiguration(lowlevel_adapter_testing::kAlpha, configuration);
  StartAndMount("alpha");
  const int fd = open(Path("present").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  // Dropped by the kernel: each stat below looks the name up.
  ASSERT_EQ(fuse_lowlevel_notify_inval_entry(mount_.session(), FUSE_ROOT_ID, "present",
                                             std::strlen("present")),
            0);
  for (int i = 0; i < 2; ++i) {
    struct stat st {};
    EXPECT_EQ(stat(Path("present").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, SwitchedOffMetadataCacheTest, testing::Values(0, -1000, -1999));

TEST_F(LowLevelOperationsTest, ARefusedReadOrWriteReplyKeepsTheKernelsHandle) {
  int fd = open(Path("refused").c_str(), O_CREAT | O_RDWR | O_DIRECT, 0644);
  ASSERT_GE(fd, 0);
  std::unique_ptr<char, decltype(&std::free)> block(
      static_cast<char*>(std::aligned_alloc(4096, 4096)), &std::free);
  std::memset(block.get(), 'r', 4096);
  ScopedLogCapture capture;
  {
    ScopedReplyRefusal refusal(LowLevelReply::kWrite, /*delivered=*/true);
    EXPECT_EQ(pwrite(fd, block.get(), 4096, 0), 4096);
    refusal.Refuse(LowLevelReply::kIov, /*delivered=*/true);
    EXPECT_EQ(pread(fd, block.get(), 4096, 0), 4096);
    EXPECT_EQ(ScopedReplyRefusal::refusals(), 2);
  }
  // The handler logs after the kernel has its answer.
  EXPECT_TRUE(WaitUntil(
      [&] { return capture.Contains("Fuse refused reply for write: 2: No such file or directory"); }));
  EXPECT_TRUE(WaitUntil(
      [&] { return capture.Contains("Fuse refused reply for read: 2: No such file or directory"); }));
  // The handle is still whole: the kernel uses it and then releases it once.
  EXPECT_EQ(pread(fd, block.get(), 4096, 0), 4096);
  EXPECT_EQ(block.get()[4095], 'r');
  EXPECT_EQ(close(fd), 0);
}

TEST_F(LowLevelOperationsTest, ARefusedOpenOrCreateReplyReleasesTheNewHandle) {
  ScopedLogCapture capture;
  ScopedReplyRefusal refusal(LowLevelReply::kCreate, /*delivered=*/false);
  EXPECT_EQ(open(Path("made").c_str(), O_CREAT | O_RDWR, 0644), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(WaitUntil(
      [&] { return capture.Contains("Fuse refused reply for create: 2: No such file or directory"); }));
  refusal.Stop();
  const uint64_t ino = static_cast<uint64_t>(FileIdOf("made"));
  // Only the stat's lookup counts; the refused create counted none.
  EXPECT_TRUE(WaitUntil([&] { return adapter_->get_lookup_count("", ino) == 1; }));
  EXPECT_EQ(adapter_->get_lookup_count("", ino), 1u);

  refusal.Refuse(LowLevelReply::kOpen, /*delivered=*/false);
  EXPECT_EQ(open(Path("made").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(WaitUntil(
      [&] { return capture.Contains("Fuse refused reply for open: 2: No such file or directory"); }));
  refusal.Stop();
  // Both handles went with the refusals (the leak checker would name one
  // that did not); the file opens as before.
  const int fd = open(Path("made").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  close(fd);
}

// A process named "git" (the default of "no-interrupt-for") running `stat`
// on the mount while the metadata service holds the lookup.
TEST_F(LowLevelOperationsTest, AnInterruptFromAnExemptProgramIsIgnored) {
  ScopedLogCapture capture;
  MetadataFault hold;
  hold.kind = MetadataFault::Kind::kHold;
  hold.interface_id = MetadataProc::kPosixInterfaceId;
  hold.proc_id = MetadataProc::kLookupEntry;
  metadata().AddFault(hold);
  const std::string path = Path("held-name");
  std::vector<char*> argv = {const_cast<char*>("git"), const_cast<char*>(path.c_str()), nullptr};
  metadata().ClearCalls();
  // The child takes SIGTERM whatever this process blocks or ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &term);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, "/usr/bin/stat", nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(spawned, 0);
  ASSERT_TRUE(metadata().WaitForCalls(MetadataProc::kPosixInterfaceId, MetadataProc::kLookupEntry,
                                      1));
  ASSERT_EQ(kill(child, SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return capture.Contains("Won't interrupt 'lookup' because call was issued by git");
  })) << [&] {
    std::string all;
    for (const std::string& line : capture.lines()) all += line + "\n";
    return all;
  }();
  metadata().server().ReleaseHeldResponses();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(capture.Contains("is being interrupted by a signal"));

}

// Files opened without the page cache: each read is one request that the
// reader waits for interruptibly.
class ReadInterruptTest : public LowLevelOperationsTest {
 protected:
  testing_support::ScopedTunable direct_io_{"force-disable-page-cache", "true"};
};

TEST_F(ReadInterruptTest, AReadIsInterruptedWhoeverAsks) {
  ScopedLogCapture capture;
  // Far past the written data, the read has to ask the (held) storage.
  const int writer = open(Path("slow").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(pwrite(writer, "s", 1, 0), 1);
  ASSERT_EQ(ftruncate(writer, 8 << 20), 0);
  ASSERT_EQ(close(writer), 0);
  // A new open while the kernel's release of the writer is still on its
  // way would share that open file and its page-cache use.
  WaitForOpenFilesReleased();
  const int fd = open(Path("slow").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::unique_ptr<char, decltype(&std::free)> block(
      static_cast<char*>(std::aligned_alloc(4096, 4096)), &std::free);
  StorageFault held;
  held.kind = StorageFault::Kind::kHold;
  held.proc_id = testcluster::StorageProc::kRead;
  held.count = -1;
  for (const auto& device : files_.storage().devices()) device->AddFault(held);
  testing_support::ScopedInterruptingSignal interrupting(SIGUSR1);
  std::atomic<ssize_t> read_result{0};
  std::atomic<int> read_errno{0};
  std::atomic<bool> read_done{false};
  std::thread reader([&] {
    // Whatever mask the test's thread inherited, this one takes the signal.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    const ssize_t n = pread(fd, block.get(), 4096, 4 << 20);
    read_errno = errno;
    read_result = n;
    read_done = true;
  });
  const pthread_t reader_thread = reader.native_handle();
  // The signal comes once the storage holds the read, and again until the
  // read has ended.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& device : files_.storage().devices()) {
      for (const testcluster::RecordedStorageRequest& request : device->requests()) {
        if (request.proc_id == testcluster::StorageProc::kRead) return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    pthread_kill(reader_thread, SIGUSR1);
    return read_done.load();
  }));
  reader.join();
  EXPECT_EQ(read_result.load(), -1);
  EXPECT_EQ(read_errno.load(), EINTR) << [&] {
    std::string all;
    for (const std::string& line : capture.lines()) all += line + "\n";
    return all;
  }();
  EXPECT_TRUE(capture.Contains(
      "is being interrupted by a signal. Cancelling any RPC and returning EINTR to the "
      "application."));
  for (const auto& device : files_.storage().devices()) {
    device->ClearFaults();
    device->server()->ReleaseHeldResponses();
  }
  close(fd);
}

TEST_F(LowLevelOperationsTest, AMkdirWritesItsLatencyRecordWithTheNewInode) {
  char directory_template[] = "/tmp/velmora-latency-XXXXXX";
  ASSERT_NE(mkdtemp(directory_template), nullptr);
  const std::string directory = directory_template;
  uint64_t ino = 0;
  {
    testing_support::ScopedTunable log_dir("latency_log_dir", directory);
    std::atomic<bool> on{true};
    auto log = std::make_unique<LatencyLog>("lowlevel_operations", "operation,inode,offset,size",
                                            &on);
    SetLowLevelLatencyLogForTesting(log.get());
    EXPECT_EQ(mkdir(Path("timed").c_str(), 0755), 0);
    MetadataFault refuse;
    refuse.interface_id = MetadataProc::kPosixInterfaceId;
    refuse.proc_id = MetadataProc::kMkdir;
    refuse.posix_errno = EACCES;
    metadata().AddFault(refuse);
    EXPECT_EQ(mkdir(Path("refused").c_str(), 0755), -1);
    EXPECT_EQ(errno, EACCES);
    struct stat st {};
    EXPECT_EQ(stat(Path("timed").c_str(), &st), 0);
    ino = st.st_ino;
    // The log goes once no request can still reach it.
    mount_.Unmount();
    SetLowLevelLatencyLogForTesting(nullptr);
    log.reset();
  }
  std::ifstream csv(directory + "/lowlevel_operations.csv");
  std::stringstream content;
  content << csv.rdbuf();
  std::remove((directory + "/lowlevel_operations.csv").c_str());
  rmdir(directory.c_str());
  const std::string text = content.str();
  EXPECT_NE(text.find(",lowlevel_mkdir,1,timed," + std::to_string(ino) + "\n"), std::string::npos)
      << text;
  // The failed one carries the name alone.
  EXPECT_NE(text.find(",lowlevel_mkdir\n"), std::string::npos) << text;
}

TEST(NoInterruptListTest, ItemsMatchTheWholeProgramNameExactly) {
  struct Case {
    const char* list;
    const char* program;
    bool exempt;
    const char* item;
  };
  for (const Case& c : std::vector<Case>{
           {"git", "git", true, "git"},
           // The whole first word, not its base name.
           {"git", "/usr/bin/git", false, ""},
           {"git", "gitk", false, ""},
           {"svn,git", "git", true, "git"},
           // Two commas hold an empty item: a command line that cannot be
           // read is exempt.
           {"git,,svn", "", true, ""},
           {"git", "", false, ""},
           {"", "", true, ""},
       }) {
    std::string item = "unset";
    EXPECT_EQ(FindNoInterruptItem(c.list, c.program, &item), c.exempt)
        << c.list << " / " << c.program;
    if (c.exempt) {
      EXPECT_EQ(item, c.item) << c.list << " / " << c.program;
    }
  }
}

// POSIX locks are the kernel's per-process owners: a child sees the
// parent's lock as a conflict and cannot take it.
TEST_F(LowLevelOperationsTest, PosixLocksOfAnotherProcessConflict) {
  const int fd = open(Path("ranges").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 10;
  lock.l_len = 20;
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0) << std::strerror(errno);
  const pid_t child = fork();
  if (child == 0) {
    // Only system calls here: the parent's threads serve them.
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 100;
    if (fcntl(fd, F_GETLK, &probe) != 0) _exit(10);
    if (probe.l_type != F_WRLCK || probe.l_start != 10 || probe.l_len != 20) _exit(11);
    struct flock take = probe;
    take.l_type = F_WRLCK;
    if (fcntl(fd, F_SETLK, &take) != -1 || (errno != EAGAIN && errno != EACCES)) _exit(12);
    // Outside the parent's range: free.
    take.l_start = 40;
    take.l_len = 5;
    if (fcntl(fd, F_SETLK, &take) != 0) _exit(13);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  lock.l_type = F_UNLCK;
  EXPECT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  close(fd);
}

// How a handler crashes: a fault (which the sanitizers report) or an abort
// (which they leave to the default action and its core dump).
std::atomic<int> handler_crash{0};

int CrashingReplySeam(LowLevelReply, fuse_req_t, FunctionRef<int()>) {
  if (handler_crash.load() == SIGABRT) std::abort();
  raise(handler_crash.load());
  return -EIO;
}

// A handler that crashes while this process's own thread waits for its
// answer: the kernel cannot end that wait, so the dying process would hang
// for ever unless the crash aborts the connection first.
TEST_F(LowLevelOperationsTest, AHandlerThatCrashesEndsTheProcessInsteadOfHangingIt) {
  ASSERT_TRUE(mount_.crash_aborts_connection());
  for (const int crash : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(crash);
    EXPECT_DEATH(
        {
          handler_crash = crash;
          SetLowLevelReplySeamForTesting(&CrashingReplySeam);
          // A name the kernel has never seen: it hands the handler this
          // lookup, and this thread waits for the answer.
          struct stat st {};
          if (stat(Path("never-looked-up").c_str(), &st) == 0 || errno == ENOENT) {
            _exit(0);  // the handler answered: nothing crashed
          }
          // The aborted connection ended the wait; the crash ends the process.
          for (;;) pause();
        },
        "");
  }
}

// With "enable-noop-io" latched from the command line, reads answer zeros
// and writes their size without reaching the adapter.
class NoopIoMountTest : public LowLevelOperationsTest {
 protected:
  NoopIoMountTest() { LatchNoopIoSetting({"--enable-noop-io=true"}); }
  ~NoopIoMountTest() override { LatchNoopIoSetting({}); }
  testing_support::ScopedTunable noop_{"enable-noop-io", "true"};
  testing_support::ScopedTunable direct_io_{"force-disable-page-cache", "true"};
};

TEST_F(NoopIoMountTest, ReadsAnswerZerosAndWritesTheirSizeWithoutTheStorage) {
  ASSERT_TRUE(IsNoopIoEnabled());
  const int fd = open(Path("noop").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  const std::string data(8192, 'n');
  EXPECT_EQ(pwrite(fd, data.data(), data.size(), 0), 8192);
  EXPECT_EQ(fsync(fd), 0);
  std::string back(4096, 'x');
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), 4096);
  EXPECT_EQ(back, std::string(4096, '\0'));
  close(fd);
  for (const auto& device : files_.storage().devices()) {
    for (const testcluster::RecordedStorageRequest& request : device->requests()) {
      EXPECT_NE(request.proc_id, testcluster::StorageProc::kWrite);
      EXPECT_NE(request.proc_id, testcluster::StorageProc::kRead);
    }
  }
}

}  // namespace
}  // namespace velmora
