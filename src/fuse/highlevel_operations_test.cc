// The high-level callbacks through a real mount in this process: libfuse's
// path-based interface over the path adapter and the test cluster, driven
// by system calls on the mount.  What the callbacks decide themselves is
// tested here (rename flags, fallocate modes, the invalidation after a
// lock, inode numbers); the end-to-end tests run the mount program's whole
// path in this mode.

#include <fcntl.h>
#include <sys/file.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fuse/highlevel_operations.h"
#include "posix/highlevel_adapter.h"
#include "posix/highlevel_adapter_test_support.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/wait_until.h"
#include "volume/client_implementation.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace {

using testcluster::MetadataProc;

// A high-level FUSE handle over the table, mounted on a fresh directory,
// its loop on a thread of its own.  Unmount aborts the connection (a
// forced, lazy unmount), so it ends the loop whatever still holds the mount.
class HighLevelTestMount {
 public:
  ~HighLevelTestMount() { Unmount(); }

  testing::AssertionResult Mount(HighlevelAdapter* adapter) {
    std::string base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') base = tmp;
    std::string pattern = base + "/velmora-hlfuse-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      return testing::AssertionFailure() << "mkdtemp: " << std::strerror(errno);
    }
    mountpoint_ = pattern;
    SetCurrentHighlevelAdapter(adapter);
    std::vector<std::string> arguments = {"velmora-test", "-o", "fsname=velmora-test", "-o",
                                          "subtype=velmora",  "-o", "attr_timeout=0"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_operations ops;
    fuse_ = fuse_new(&args, MakeHighLevelOperations(&ops), sizeof(ops), nullptr);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) {
      Cleanup();
      return testing::AssertionFailure() << "fuse_new failed";
    }
    if (fuse_mount(fuse_, mountpoint_.c_str()) != 0) {
      fuse_destroy(fuse_);
      fuse_ = nullptr;
      Cleanup();
      return testing::AssertionFailure() << "fuse_mount failed on " << mountpoint_;
    }
    loop_ = std::thread([this] {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_clone_fd(config, 0);
      fuse_loop_cfg_set_max_threads(config, 4);
      fuse_loop_cfg_set_idle_threads(config, 4);
      fuse_loop_mt(fuse_, config);
      fuse_loop_cfg_destroy(config);
    });
    // The first request waits for init.
    struct stat st {};
    if (stat(mountpoint_.c_str(), &st) != 0) {
      const int error = errno;
      Unmount();
      return testing::AssertionFailure() << "stat of the mount: " << std::strerror(error);
    }
    return testing::AssertionSuccess();
  }

  void Unmount() {
    if (fuse_ != nullptr) {
      fuse_exit(fuse_);
      umount2(mountpoint_.c_str(), MNT_FORCE | MNT_DETACH);
      if (loop_.joinable()) loop_.join();
      fuse_unmount(fuse_);
      fuse_destroy(fuse_);
      fuse_ = nullptr;
      SetCurrentHighlevelAdapter(nullptr);
    }
    Cleanup();
  }

  std::string Path(const std::string& relative) const { return mountpoint_ + "/" + relative; }

 private:
  void Cleanup() {
    if (!mountpoint_.empty()) rmdir(mountpoint_.c_str());
    mountpoint_.clear();
  }

  std::string mountpoint_;
  fuse* fuse_ = nullptr;
  std::thread loop_;
};

// The paths a set-lock asked the kernel to forget, while the seam is in.
std::mutex invalidated_mutex;
std::vector<std::string> invalidated_paths;

void RecordInvalidation(const char* path) {
  std::lock_guard lock(invalidated_mutex);
  invalidated_paths.emplace_back(path);
}

std::vector<std::string> TakeInvalidations() {
  std::lock_guard lock(invalidated_mutex);
  return std::exchange(invalidated_paths, {});
}

class HighLevelOperationsTest : public highlevel_adapter_testing::HighlevelAdapterTestBase {
 protected:
  void SetUp() override {
    StartHighlevel("alpha");
    ASSERT_TRUE(mount_.Mount(highlevel_.get()));
  }
  // The mount goes before the adapter it serves, once the kernel's
  // releases of the files the test closed have arrived (they come after
  // close() has returned).
  void TearDown() override {
    std::string tenant;
    bool opened = false;
    std::shared_ptr<VolumeHandle> volume =
        highlevel_->client()->GetVolume(options_.volume, false, false, 0, &tenant, &opened);
    if (volume != nullptr) {
      EXPECT_TRUE(WaitUntil([&] { return volume->open_files().size() == 0; }, std::chrono::seconds(10)));
    }
    mount_.Unmount();
  }

  std::string Path(const std::string& relative) const { return mount_.Path(relative); }

  HighLevelTestMount mount_;
};

int WriteFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const ssize_t written = pwrite(fd, content.data(), content.size(), 0);
  const int closed = close(fd);
  return written == static_cast<ssize_t>(content.size()) && closed == 0 ? 0 : EIO;
}

std::string ReadFile(const std::string& path, size_t size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
  std::string data(size, '\0');
  const ssize_t n = pread(fd, data.data(), size, 0);
  close(fd);
  data.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return data;
}

TEST_F(HighLevelOperationsTest, OnlyANoReplaceFlagReachesTheAdapter) {
  ASSERT_EQ(WriteFile(Path("a"), "content of a"), 0);
  ASSERT_EQ(WriteFile(Path("b"), "content of b"), 0);
  struct Case {
    const char* what;
    const char* to;
    unsigned flags;
    int expected_errno;
    // Refused by the callback: the adapter sends nothing.
    bool refused_by_the_callback;
  } cases[] = {
      {"exchange", "b", RENAME_EXCHANGE, EOPNOTSUPP, true},
      {"an unknown flag (whiteout)", "c", RENAME_WHITEOUT, EINVAL, true},
      {"no-replace onto an existing name", "b", RENAME_NOREPLACE, EEXIST, false},
      {"no-replace onto a free name", "c", RENAME_NOREPLACE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t renames_before = Calls(MetadataProc::kRename);
    const long result = syscall(SYS_renameat2, AT_FDCWD, Path("a").c_str(), AT_FDCWD, Path(c.to).c_str(), c.flags);
    EXPECT_EQ(result == 0 ? 0 : errno, c.expected_errno);
    if (c.refused_by_the_callback) {
      EXPECT_EQ(Calls(MetadataProc::kRename), renames_before);
    }
  }
  EXPECT_EQ(ReadFile(Path("b"), 64), "content of b") << "refused renames keep the target";
  EXPECT_EQ(ReadFile(Path("c"), 64), "content of a");
  EXPECT_EQ(access(Path("a").c_str(), F_OK), -1);
}

TEST_F(HighLevelOperationsTest, FallocateServesKeepSizeAndHolesAndRefusesTheOtherModes) {
  const std::string data(8192, 'x');
  ASSERT_EQ(WriteFile(Path("space"), data), 0);
  const int fd = open(Path("space").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    int mode;
    int expected_errno;
  } cases[] = {
      {FALLOC_FL_KEEP_SIZE, 0},
      {FALLOC_FL_ZERO_RANGE, EOPNOTSUPP},
      {FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, EOPNOTSUPP},
      {FALLOC_FL_COLLAPSE_RANGE, EOPNOTSUPP},
      {FALLOC_FL_INSERT_RANGE, EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    errno = 0;
    EXPECT_EQ(fallocate(fd, c.mode, 0, 1 << 20) == 0 ? 0 : errno, c.expected_errno);
  }
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 8192) << "keep-size preallocation grows nothing";
  EXPECT_EQ(ReadFile(Path("space"), 8192), data) << "no refused mode changed a byte";

  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0) << std::strerror(errno);
  close(fd);
  EXPECT_EQ(ReadFile(Path("space"), 8192), std::string(4096, '\0') + std::string(4096, 'x'));
}

TEST_F(HighLevelOperationsTest, ASetLockInvalidatesThePathAndALockTestOrARefusalDoesNot) {
  SetPathInvalidationSeamForTesting(&RecordInvalidation);
  struct RestoreSeam {
    ~RestoreSeam() { SetPathInvalidationSeamForTesting(nullptr); }
  } restore;
  ASSERT_EQ(WriteFile(Path("locked"), "data"), 0);
  // Locks of open file descriptions: each descriptor is an owner of its
  // own, so the two conflict within this process.
  const int first = open(Path("locked").c_str(), O_RDWR | O_CLOEXEC);
  const int second = open(Path("locked").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Closing a file clears its owner's locks through a set-lock too, so the
  // writer's close has already been recorded.
  TakeInvalidations();

  auto lock = [](short type) {
    struct flock record {};
    record.l_type = type;
    record.l_whence = SEEK_SET;
    return record;
  };
  struct flock test = lock(F_WRLCK);
  ASSERT_EQ(fcntl(first, F_OFD_GETLK, &test), 0) << std::strerror(errno);
  EXPECT_EQ(test.l_type, F_UNLCK);
  EXPECT_TRUE(TakeInvalidations().empty()) << "a lock test leaves the kernel's cache";

  struct flock take = lock(F_WRLCK);
  ASSERT_EQ(fcntl(first, F_OFD_SETLK, &take), 0) << std::strerror(errno);
  EXPECT_EQ(TakeInvalidations(), std::vector<std::string>{"/locked"});

  struct flock refused = lock(F_RDLCK);
  EXPECT_EQ(fcntl(second, F_OFD_SETLK, &refused), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << std::strerror(errno);
  EXPECT_TRUE(TakeInvalidations().empty()) << "a refused lock grants nothing to read afresh";

  struct flock clear = lock(F_UNLCK);
  ASSERT_EQ(fcntl(first, F_OFD_SETLKW, &clear), 0) << std::strerror(errno);
  EXPECT_EQ(TakeInvalidations(), std::vector<std::string>{"/locked"}) << "clearing a lock as well";
  close(second);
  close(first);
}

// flock takes a lock on any open, an exclusive one on a read-only file
// too, as on a local file; fcntl's write lock on a read-only file is the
// kernel's to refuse.
TEST_F(HighLevelOperationsTest, FlockOnAReadOnlyFileTakesAnExclusiveLock) {
  ASSERT_EQ(WriteFile(Path("flocked"), "data"), 0);
  const int first = open(Path("flocked").c_str(), O_RDONLY | O_CLOEXEC);
  const int second = open(Path("flocked").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(flock(first, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  EXPECT_EQ(flock(second, LOCK_SH | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(flock(first, LOCK_UN), 0) << std::strerror(errno);
  struct flock write_lock {};
  write_lock.l_type = F_WRLCK;
  write_lock.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(second, F_OFD_SETLK, &write_lock), -1);
  EXPECT_EQ(errno, EBADF);
  close(second);
  close(first);
}

TEST_F(HighLevelOperationsTest, TheKernelSeesTheAdaptersInodeNumbers) {
  ASSERT_EQ(WriteFile(Path("numbered"), "n"), 0);
  ASSERT_EQ(mkdir(Path("directory").c_str(), 0755), 0);
  for (const char* name : {"/numbered", "/directory"}) {
    SCOPED_TRACE(name);
    struct stat through_mount {}, from_adapter {};
    ASSERT_EQ(stat(Path(name + 1).c_str(), &through_mount), 0);
    ASSERT_EQ(highlevel_->getattrFuse(name, &from_adapter), 0);
    EXPECT_EQ(through_mount.st_ino, from_adapter.st_ino);
  }
}

}  // namespace
}  // namespace velmora
