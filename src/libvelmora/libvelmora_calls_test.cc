// The synchronous calls against the test cluster: what differs from the
// POSIX calls of the same name (readlink's result, readdir one entry at a
// time, close keeping a handle whose flush failed), the fallocate modes,
// the strip prefix on the calls, and a destroy with files still open.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libvelmora/libvelmora.h"
#include "libvelmora/libvelmora_test_support.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"

namespace velmora {
namespace {

using libvelmora_testing::LibVelmoraTest;

class LibVelmoraCallsTest : public LibVelmoraTest {
 protected:
  void SetUp() override { Create(); }

  std::string ReadAll(const std::string& path) {
    velmora_fh* fh = velmora_open(path.c_str(), O_RDONLY, 0);
    EXPECT_NE(fh, nullptr) << std::strerror(errno);
    if (fh == nullptr) return {};
    std::string data(1 << 16, '\0');
    const ssize_t n = velmora_read(fh, data.data(), 0, data.size());
    EXPECT_GE(n, 0) << std::strerror(errno);
    data.resize(n < 0 ? 0 : static_cast<size_t>(n));
    EXPECT_EQ(velmora_close(fh), 0);
    return data;
  }

  // Closes `fh`, open on `path`, after checking that the file still has the
  // size of `data`, and then that it holds `data`.
  void CloseAndExpectUnchanged(velmora_fh* fh, const std::string& path, const std::string& data) {
    struct stat st;
    ASSERT_EQ(velmora_fstat(fh, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    EXPECT_EQ(velmora_close(fh), 0);
    EXPECT_EQ(ReadAll(path), data);
  }
};

TEST_F(LibVelmoraCallsTest, ReadlinkCutsTheTargetToTheBuffer) {
  const std::string link = InVolume("/link");
  ASSERT_EQ(velmora_symlink("0123456789", link.c_str()), 0) << std::strerror(errno);
  char buffer[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(velmora_readlink(link.c_str(), buffer, sizeof buffer), 0) << "0, not a length";
  EXPECT_STREQ(buffer, "0123");
  char whole[32];
  EXPECT_EQ(velmora_readlink(link.c_str(), whole, sizeof whole), 0);
  EXPECT_STREQ(whole, "0123456789");
}

// Where a call's POSIX namesake takes no pointer (utimensat's times) it
// means what the namesake means; a missing buffer for an answer is EFAULT.
TEST_F(LibVelmoraCallsTest, MissingPointersAreTheNamesakesOrEfault) {
  const std::string path = InVolume("/pointers");
  WriteFile(path, 10);
  struct timespec old_times[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 2000, .tv_nsec = 0}};
  ASSERT_EQ(velmora_utimens(path.c_str(), old_times), 0) << std::strerror(errno);
  const time_t before = time(nullptr);
  ASSERT_EQ(velmora_utimens(path.c_str(), nullptr), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(velmora_getattr(path.c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, before - 5);
  EXPECT_GE(st.st_atim.tv_sec, before - 5);

  ASSERT_EQ(velmora_setxattr(path.c_str(), "user.kept", "v", 1, 0), 0) << std::strerror(errno);
  const std::string link = InVolume("/pointers-link");
  ASSERT_EQ(velmora_symlink("target", link.c_str()), 0);
  struct Case {
    const char* what;
    std::function<int64_t()> call;
  };
  const Case cases[] = {
      {"getattr", [&] { return velmora_getattr(path.c_str(), nullptr); }},
      {"statvfs", [&] { return velmora_statvfs(path.c_str(), nullptr); }},
      {"readlink", [&] { return velmora_readlink(link.c_str(), nullptr, 16); }},
      {"getxattr", [&] { return velmora_getxattr(path.c_str(), "user.kept", nullptr, 16); }},
      {"listxattr", [&] { return velmora_listxattr(path.c_str(), nullptr, 64); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, EFAULT);
  }
  // A size query needs no buffer.
  EXPECT_EQ(velmora_getxattr(path.c_str(), "user.kept", nullptr, 0), 1);
  EXPECT_GT(velmora_listxattr(path.c_str(), nullptr, 0), 0);
}

// The flags of setxattr are setxattr(2)'s: create, replace, or neither; any
// other bit is refused with EINVAL and changes nothing.
TEST_F(LibVelmoraCallsTest, SetxattrTakesTheFlagsOfItsNamesake) {
  const std::string path = InVolume("/xattr-flags");
  WriteFile(path, 10);
  char value[8] = {};
  for (const int flags : {4, XATTR_CREATE | 8, 1 << 30, -1}) {
    SCOPED_TRACE(flags);
    errno = 0;
    EXPECT_EQ(velmora_setxattr(path.c_str(), "user.flagged", "v", 1, flags), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(velmora_getxattr(path.c_str(), "user.flagged", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
  }
  ASSERT_EQ(velmora_setxattr(path.c_str(), "user.flagged", "v", 1, XATTR_CREATE), 0) << std::strerror(errno);
  EXPECT_EQ(velmora_setxattr(path.c_str(), "user.flagged", "w", 1, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(velmora_setxattr(path.c_str(), "user.flagged", "w", 1, XATTR_REPLACE), 0) << std::strerror(errno);
  ASSERT_EQ(velmora_getxattr(path.c_str(), "user.flagged", value, sizeof value), 1);
  EXPECT_EQ(value[0], 'w');
}

TEST_F(LibVelmoraCallsTest, OpenCallsTruncateOrFailWithoutLeavingAHandle) {
  const std::string path = InVolume("/file");
  WriteFile(path, 1000);
  // Over an existing file: opened truncated.
  velmora_fh* fh = velmora_create(path.c_str(), 0644);
  ASSERT_NE(fh, nullptr);
  struct stat st;
  ASSERT_EQ(velmora_fstat(fh, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(velmora_close(fh), 0);
  // An exclusive create finds it there, and leaves it.
  WriteFile(path, 1000);
  EXPECT_EQ(velmora_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), nullptr);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(velmora_getattr(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  // O_TRUNC truncates through a handle open only for reading, as on Linux,
  // which still only reads.
  fh = velmora_open(path.c_str(), O_RDONLY | O_TRUNC, 0);
  ASSERT_NE(fh, nullptr) << std::strerror(errno);
  ASSERT_EQ(velmora_fstat(fh, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(velmora_write(fh, "x", 0, 1, false), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(velmora_close(fh), 0);
  // Missing, without O_CREAT (ASan reports a handle left behind).
  EXPECT_EQ(velmora_open(InVolume("/missing").c_str(), O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(velmora_opendir(InVolume("/missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The mode is masked by the process's umask on creation.
  const mode_t previous = umask(027);
  fh = velmora_create_with_filesize_estimate(InVolume("/masked").c_str(), 0666, 1 << 20);
  umask(previous);
  ASSERT_NE(fh, nullptr);
  EXPECT_EQ(velmora_close(fh), 0);
  ASSERT_EQ(velmora_getattr(InVolume("/masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A name that is a symbolic link is opened as the link, never as its
// target: an exclusive create finds the name taken, every other open is
// refused with ELOOP (as an open that does not follow a final link is), and
// neither the link nor its target changes.
TEST_F(LibVelmoraCallsTest, OpensOfASymbolicLinkNeverReachItsTarget) {
  const std::string target = InVolume("/target");
  const std::string data = WriteFile(target, 100);
  const std::string link = InVolume("/in-the-way");
  ASSERT_EQ(velmora_symlink("target", link.c_str()), 0) << std::strerror(errno);
  struct Case {
    const char* what;
    std::function<velmora_fh*()> open;
    int error;
  };
  const Case cases[] = {
      {"exclusive create",
       [&] { return velmora_open(link.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); }, EEXIST},
      {"exclusive create with an estimate",
       [&] {
         return velmora_open_with_filesize_estimate(link.c_str(), O_WRONLY | O_CREAT | O_EXCL,
                                                    0644, 1000);
       },
       EEXIST},
      {"exclusive create with an estimate over the target file",
       [&] {
         return velmora_open_with_filesize_estimate(target.c_str(), O_WRONLY | O_CREAT | O_EXCL,
                                                    0644, 1000);
       },
       EEXIST},
      {"create", [&] { return velmora_create(link.c_str(), 0644); }, ELOOP},
      {"create with an estimate",
       [&] { return velmora_create_with_filesize_estimate(link.c_str(), 0644, 1000); }, ELOOP},
      {"open for writing", [&] { return velmora_open(link.c_str(), O_WRONLY, 0); }, ELOOP},
      {"open for reading", [&] { return velmora_open(link.c_str(), O_RDONLY, 0); }, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    velmora_fh* fh = c.open();
    EXPECT_EQ(fh, nullptr);
    if (fh != nullptr) velmora_close(fh);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
  char read_back[32];
  ASSERT_EQ(velmora_readlink(link.c_str(), read_back, sizeof read_back), 0);
  EXPECT_STREQ(read_back, "target");
  EXPECT_EQ(ReadAll(target), data);
  // The link itself can be removed and the name created afresh.
  ASSERT_EQ(velmora_unlink(link.c_str()), 0);
  velmora_fh* fh = velmora_open(link.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_NE(fh, nullptr) << std::strerror(errno);
  EXPECT_EQ(velmora_close(fh), 0);
  EXPECT_EQ(ReadAll(target), data);
}

TEST_F(LibVelmoraCallsTest, ReaddirReturnsEveryEntryOnceAndResumesAtTelldir) {
  const std::string dir = InVolume("/listing");
  ASSERT_EQ(velmora_mkdir(dir.c_str(), 0755), 0);
  std::set<std::string> created;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "entry" + std::to_string(i);
    WriteFile(dir + "/" + name, 1);
    created.insert(name);
  }
  // A name longer than a dirent holds comes back cut and terminated.  The
  // service makes no name longer than 255 bytes, so it is planted there.
  const std::string long_name(300, 'n');
  errno = 0;
  EXPECT_EQ(velmora_create((dir + "/" + long_name).c_str(), 0644), nullptr);
  EXPECT_NE(errno, 0);
  WriteFile(dir + "/long", 1);
  created.insert("long");
  {
    testcluster::MetadataService& metadata = cluster_.metadata();
    const std::string volume = cluster_.VolumeUuid("capi");
    const int64_t directory = metadata.IdOfPath("listing", volume).value_or(-1);
    const int64_t file = metadata.IdOfPath("listing/long", volume).value_or(-1);
    ASSERT_GT(directory, 0);
    ASSERT_GT(file, 0);
    metadata.LinkWithAnyName(directory, long_name, file, volume);
    created.insert(long_name.substr(0, 255));
  }

  velmora_dh* dh = velmora_opendir(dir.c_str());
  ASSERT_NE(dh, nullptr);
  EXPECT_EQ(velmora_telldir(dh), 0u);
  std::vector<std::string> names;
  std::vector<uint64_t> positions;
  for (;;) {
    errno = 0;
    struct dirent* entry = velmora_readdir(dh);
    if (entry == nullptr) {
      EXPECT_EQ(errno, 0) << "the end leaves errno alone";
      break;
    }
    EXPECT_EQ(entry->d_type, DT_UNKNOWN);
    EXPECT_EQ(entry->d_reclen, sizeof(struct dirent));
    EXPECT_LT(std::strlen(entry->d_name), sizeof entry->d_name);
    EXPECT_EQ(velmora_telldir(dh), static_cast<uint64_t>(entry->d_off) + 1);
    names.push_back(entry->d_name);
    positions.push_back(velmora_telldir(dh));
  }
  std::set<std::string> listed;
  for (const std::string& name : names) {
    if (name != "." && name != "..") {
      EXPECT_TRUE(listed.insert(name).second) << name;
    }
  }
  EXPECT_EQ(listed, created);

  // Back to after the second entry: the third comes next, then the rest.
  ASSERT_GE(names.size(), 3u);
  velmora_seekdir(dh, positions[1]);
  struct dirent* again = velmora_readdir(dh);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again->d_name), names[2]);
  velmora_seekdir(dh, 0);
  again = velmora_readdir(dh);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again->d_name), names[0]);
  EXPECT_EQ(velmora_closedir(dh), 0);
}

// A service's listing that names an entry with no name, or with a slash
// in it, fails as a whole: the program never gets a name that no directory
// can hold (one it could take for a path elsewhere), and the sound
// listings go on.
TEST_F(LibVelmoraCallsTest, AListingWithANameNoDirectoryHoldsFailsWithEio) {
  testcluster::MetadataService& metadata = cluster_.metadata();
  const std::string volume = cluster_.VolumeUuid("capi");
  int index = 0;
  for (const std::string& odd : {std::string(), std::string("a/b"), std::string("../../x")}) {
    SCOPED_TRACE("\"" + odd + "\"");
    const std::string relative = "odd" + std::to_string(index++);
    ASSERT_EQ(velmora_mkdir(InVolume("/" + relative).c_str(), 0755), 0);
    WriteFile(InVolume("/" + relative + "/file"), 1);
    const int64_t directory = metadata.IdOfPath(relative, volume).value_or(-1);
    const int64_t file = metadata.IdOfPath(relative + "/file", volume).value_or(-1);
    ASSERT_GT(directory, 0);
    ASSERT_GT(file, 0);
    metadata.LinkWithAnyName(directory, odd, file, volume);
    velmora_dh* dh = velmora_opendir(InVolume("/" + relative).c_str());
    ASSERT_NE(dh, nullptr) << std::strerror(errno);
    errno = 0;
    struct dirent* entry = nullptr;
    while ((entry = velmora_readdir(dh)) != nullptr) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ADD_FAILURE() << "listed \"" << name << "\"";
    }
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(velmora_closedir(dh), 0);
  }
  velmora_dh* dh = velmora_opendir(InVolume("/").c_str());
  ASSERT_NE(dh, nullptr);
  std::set<std::string> names;
  while (struct dirent* entry = velmora_readdir(dh)) names.insert(entry->d_name);
  EXPECT_TRUE(names.contains("odd0") && names.contains("odd2")) << names.size();
  EXPECT_EQ(velmora_closedir(dh), 0);
}

TEST_F(LibVelmoraCallsTest, FallocateModes) {
  const std::string path = InVolume("/sparse");
  const std::string data = WriteFile(path, 8192);
  velmora_fh* fh = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(fh, nullptr);
  struct Case {
    int mode;
    int result;  // 0 or the errno
    off_t size_after;
    bool hole;   // [0, 4096) reads as zeros after
  };
  const Case cases[] = {
      {FALLOC_FL_KEEP_SIZE, 0, 8192, false},
      // Refused rather than taken for an allocation.
      {FALLOC_FL_ZERO_RANGE, EOPNOTSUPP, 8192, false},
      {FALLOC_FL_COLLAPSE_RANGE, EOPNOTSUPP, 8192, false},
      {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE | FALLOC_FL_ZERO_RANGE, EOPNOTSUPP, 8192, false},
      {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 8192, true},
      {0, 0, 16384, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    errno = 0;
    const off_t length = c.mode == 0 ? 16384 : 4096;
    EXPECT_EQ(velmora_fallocate(fh, c.mode, 0, length), c.result == 0 ? 0 : -1);
    EXPECT_EQ(errno, c.result);
    struct stat st;
    ASSERT_EQ(velmora_fstat(fh, &st), 0);
    EXPECT_EQ(st.st_size, c.size_after);
    char head[4096];
    ASSERT_EQ(velmora_read(fh, head, 0, sizeof head), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string(head, sizeof head),
              c.hole ? std::string(sizeof head, '\0') : data.substr(0, sizeof head));
  }
  EXPECT_EQ(velmora_close(fh), 0);
}

// The program's offsets reach the file as they are: a range that begins
// below 0 or ends beyond the largest offset is refused as the kernel
// refuses it, and the file keeps its bytes.
TEST_F(LibVelmoraCallsTest, RangesOutsideTheOffsetSpaceAreRefusedAndLeaveTheFile) {
  const std::string path = InVolume("/edge");
  const std::string data = WriteFile(path, 8192);
  velmora_fh* fh = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(fh, nullptr);
  constexpr off_t kNearEnd = INT64_MAX - 10;
  char buffer[100] = {};
  struct Case {
    const char* what;
    std::function<int64_t()> call;
    int error;
  };
  const Case cases[] = {
      {"write across the largest offset",
       [&] { return velmora_write(fh, buffer, kNearEnd, sizeof buffer, false); }, EINVAL},
      {"write below 0", [&] { return velmora_write(fh, buffer, -1, sizeof buffer, false); }, EINVAL},
      {"read across the largest offset", [&] { return velmora_read(fh, buffer, kNearEnd, sizeof buffer); },
       EINVAL},
      {"read below 0", [&] { return velmora_read(fh, buffer, -1, sizeof buffer); }, EINVAL},
      {"allocation across the largest offset", [&] { return velmora_fallocate(fh, 0, kNearEnd, 100); }, EFBIG},
      {"hole across the largest offset",
       [&] { return velmora_fallocate(fh, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kNearEnd, 100); }, EFBIG},
      {"allocation of nothing", [&] { return velmora_fallocate(fh, 0, 0, 0); }, EINVAL},
      {"allocation below 0", [&] { return velmora_fallocate(fh, 0, -4096, 4096); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
  // The last byte of the space is still a valid place to read: nothing.
  EXPECT_EQ(velmora_read(fh, buffer, INT64_MAX - 1, 1), 0);
  CloseAndExpectUnchanged(fh, path, data);
}

// A write of nothing writes nothing, wherever it is: inside a block, past
// the end, on a file with a lock held and without.
TEST_F(LibVelmoraCallsTest, AWriteOfNothingWritesNothingWhereverItIs) {
  const std::string path = InVolume("/nothing");
  const std::string data = WriteFile(path, 8192);
  velmora_fh* fh = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(fh, nullptr) << std::strerror(errno);
  char byte = 'z';
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "with a lock held" : "without locks");
    if (locked) {
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 100;
      lock.l_len = 10;
      ASSERT_EQ(velmora_lock(fh, F_SETLK, &lock), 0) << std::strerror(errno);
    }
    for (const off_t offset : {off_t{0}, off_t{1}, off_t{4095}, off_t{8192 + 7}}) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(velmora_write(fh, &byte, offset, 0, false), 0);
    }
  }
  CloseAndExpectUnchanged(fh, path, data);
}

// A lock needs the access it protects, as fcntl's does: a write lock a
// handle open for writing, a read lock one open for reading; otherwise
// EBADF and nothing is taken.  A test needs neither, and a release is
// always allowed.
TEST_F(LibVelmoraCallsTest, ALockNeedsTheAccessItProtects) {
  const std::string path = InVolume("/access");
  WriteFile(path, 100);
  const auto posix_locks = [&] {
    size_t count = 0;
    for (const std::string& id : cluster_.store().FileIdsWithPrefix("")) {
      for (const testcluster::HeldLock& lock : cluster_.store().HeldLocks(id)) {
        if (lock.lock.lock_namespace() == osd::Lock::POSIX) ++count;
      }
    }
    return count;
  };
  const struct {
    const char* what;
    std::function<velmora_fh*()> open;
    int read_lock_error;   // 0: taken
    int write_lock_error;
  } cases[] = {
      {"read-only", [&] { return velmora_open(path.c_str(), O_RDONLY, 0); }, 0, EBADF},
      {"write-only", [&] { return velmora_open(path.c_str(), O_WRONLY, 0); }, EBADF, 0},
      {"read-write", [&] { return velmora_open(path.c_str(), O_RDWR, 0); }, 0, 0},
      {"created", [&] { return velmora_create(path.c_str(), 0644); }, EBADF, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora_fh* fh = c.open();
    ASSERT_NE(fh, nullptr) << std::strerror(errno);
    for (const auto& [type, error] : {std::pair<short, int>{F_RDLCK, c.read_lock_error},
                                      std::pair<short, int>{F_WRLCK, c.write_lock_error}}) {
      SCOPED_TRACE(type == F_RDLCK ? "read lock" : "write lock");
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      lock.l_start = 10;
      lock.l_len = 5;
      struct flock probe = lock;
      EXPECT_EQ(velmora_lock(fh, F_GETLK, &probe), 0) << std::strerror(errno);
      EXPECT_EQ(probe.l_type, F_UNLCK);
      for (const int cmd : {F_SETLK, F_SETLKW}) {
        errno = 0;
        struct flock set = lock;
        EXPECT_EQ(velmora_lock(fh, cmd, &set), error == 0 ? 0 : -1);
        EXPECT_EQ(errno, error) << std::strerror(errno);
        EXPECT_EQ(posix_locks(), error == 0 ? 1u : 0u);
        struct flock unlock = lock;
        unlock.l_type = F_UNLCK;
        EXPECT_EQ(velmora_lock(fh, F_SETLK, &unlock), 0) << std::strerror(errno);
        EXPECT_EQ(posix_locks(), 0u);
      }
    }
    EXPECT_EQ(velmora_close(fh), 0);
  }
}

// The ranges a lock request holds at the storage, as (offset, length),
// length -1 to the end of the file.
TEST_F(LibVelmoraCallsTest, LockRangesAreReadAsFcntlReadsThemOrRefused) {
  const std::string path = InVolume("/locked");
  WriteFile(path, 200);
  velmora_fh* fh = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(fh, nullptr) << std::strerror(errno);
  const auto held = [&] {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const std::string& id : cluster_.store().FileIdsWithPrefix("")) {
      for (const testcluster::HeldLock& lock : cluster_.store().HeldLocks(id)) {
        if (lock.lock.lock_namespace() == osd::Lock::POSIX) {
          ranges.emplace_back(lock.lock.offset(), lock.lock.length());
        }
      }
    }
    return ranges;
  };
  constexpr off_t kMax = std::numeric_limits<off_t>::max();
  const struct {
    short whence;
    off_t start;
    off_t length;
    int error;  // 0: taken
    std::vector<std::pair<int64_t, int64_t>> held;
  } cases[] = {
      {SEEK_SET, 100, 10, 0, {{100, 10}}},
      {SEEK_SET, 100, -10, 0, {{90, 10}}},
      {SEEK_SET, 10, -10, 0, {{0, 10}}},
      {SEEK_SET, 100, 0, 0, {{100, -1}}},
      {SEEK_SET, 5, -10, EINVAL, {}},
      {SEEK_SET, 100, std::numeric_limits<off_t>::min(), EINVAL, {}},
      {SEEK_SET, -1, 10, EINVAL, {}},
      {SEEK_SET, kMax, 2, EOVERFLOW, {}},
      // Ranges that hold the last byte of the offset space: locked as fcntl
      // locks them on a local file, and held from their start to the end of
      // the file, the same bytes (their end would not fit in an offset).
      {SEEK_SET, kMax, 1, 0, {{kMax, -1}}},
      {SEEK_SET, kMax, 0, 0, {{kMax, -1}}},
      {SEEK_SET, kMax - 10, 11, 0, {{kMax - 10, -1}}},
      {SEEK_SET, kMax - 10, 0, 0, {{kMax - 10, -1}}},
      {SEEK_SET, 1, kMax, 0, {{1, -1}}},
      {SEEK_SET, 0, kMax, 0, {{0, kMax}}},
      {SEEK_CUR, 0, 10, EINVAL, {}},
      {SEEK_END, -10, 10, EINVAL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "whence " << c.whence << " start " << c.start << " length " << c.length);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = c.whence;
    lock.l_start = c.start;
    lock.l_len = c.length;
    errno = 0;
    EXPECT_EQ(velmora_lock(fh, F_SETLK, &lock), c.error == 0 ? 0 : -1);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(held(), c.held);
    struct flock probe = lock;
    EXPECT_EQ(velmora_lock(fh, F_GETLK, &probe), c.error == 0 ? 0 : -1);
    if (c.error == 0) {
      EXPECT_EQ(probe.l_type, F_UNLCK) << "the caller's own lock";
      EXPECT_EQ(probe.l_start, c.start) << "left as given";
    }
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    ASSERT_EQ(velmora_lock(fh, F_SETLK, &unlock), 0) << std::strerror(errno);
    EXPECT_EQ(held(), (std::vector<std::pair<int64_t, int64_t>>{}));
  }
  EXPECT_EQ(velmora_close(fh), 0);
}

TEST_F(LibVelmoraCallsTest, CloseKeepsAHandleWhoseFlushFailedForAnotherTry) {
  // Writes that fail are given up soon.
  ASSERT_EQ(velmora_destroy_adapter(), 0);
  const char* const options[] = {"--rpc-retry-mode=never", "--retry-delay=1"};
  ASSERT_EQ(velmora_create_adapter_with_args(registry().c_str(), 2, options), 0) << std::strerror(errno);
  const std::string path = InVolume("/retried");
  velmora_fh* fh = velmora_create(path.c_str(), 0644);
  ASSERT_NE(fh, nullptr);
  const std::string data(5000, 'w');
  ASSERT_EQ(velmora_write(fh, data.data(), 0, data.size(), false), static_cast<ssize_t>(data.size()));
  testcluster::StorageFault refused;
  refused.proc_id = 2;  // write
  refused.count = -1;
  refused.error.message = "refused by the test";
  cluster_.AddStorageFault(refused);
  EXPECT_EQ(velmora_close(fh), -1);
  EXPECT_NE(errno, 0);
  cluster_.ClearStorageFaults();
  struct stat st;
  EXPECT_EQ(velmora_fstat(fh, &st), 0) << "the handle is kept";
  // The write-back's failure may be reported once more; then the close
  // goes through and frees the handle (a leak would fail the test).
  int closed = -1;
  for (int attempt = 0; attempt < 3 && closed != 0; ++attempt) closed = velmora_close(fh);
  EXPECT_EQ(closed, 0);
}

TEST_F(LibVelmoraCallsTest, DataManagementCallsDescribeTheOpenFile) {
  const std::string path = InVolume("/described");
  WriteFile(path, 300 * 1024);
  velmora_fh* fh = velmora_open(path.c_str(), O_RDONLY, 0);
  ASSERT_NE(fh, nullptr);
  const ssize_t object_size = velmora_get_object_size(fh);
  ASSERT_GT(object_size, 0) << std::strerror(errno);
  EXPECT_EQ(velmora_get_number_of_storage_files(fh), 1) << "one storage device";
  const ssize_t objects = (300 * 1024 + object_size - 1) / object_size;
  std::vector<uint64_t> file_versions(16, 99);
  std::vector<uint64_t> base_versions(16, 99);
  std::vector<char> bitmap(4, 'x');
  EXPECT_EQ(velmora_get_changed_objects(fh, file_versions.data(), base_versions.data(), 16, bitmap.data(),
                                        static_cast<int>(bitmap.size())),
            objects)
      << std::strerror(errno);
  EXPECT_GE(velmora_get_number_of_allocated_bytes(fh), 0);
  EXPECT_EQ(velmora_close(fh), 0);
  // A closed-by-destroy handle or none: refused, never followed.
  EXPECT_EQ(velmora_get_object_size(nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(velmora_get_number_of_allocated_bytes(nullptr), 0);
}

TEST_F(LibVelmoraCallsTest, ADestroyClosesWhatWasLeftOpen) {
  const std::string path = InVolume("/left-open");
  velmora_fh* fh = velmora_create(path.c_str(), 0644);
  ASSERT_NE(fh, nullptr);
  const std::string data(3000, 'o');
  ASSERT_EQ(velmora_write(fh, data.data(), 0, data.size(), false), static_cast<ssize_t>(data.size()));
  velmora_dh* dh = velmora_opendir(InVolume("").c_str());
  ASSERT_NE(dh, nullptr);
  velmora_fh* directory = velmora_open(InVolume("").c_str(), O_RDONLY, 0);
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(velmora_destroy_adapter(), 0);
  Create();
  // What was written reached the cluster.
  EXPECT_EQ(ReadAll(path), data);
  // The old handles only answer EBADF, and their close frees them.
  char byte;
  EXPECT_EQ(velmora_read(fh, &byte, 0, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(velmora_readdir(dh), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(velmora_close(fh), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(velmora_closedir(dh), -1);
  EXPECT_EQ(errno, EBADF);
  struct stat st;
  EXPECT_EQ(velmora_fstat(directory, &st), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(velmora_close(directory), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(LibVelmoraCallsTest, LinksAndRenamesWithAStripPrefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-calls-XXXXXX").string();
  const std::string base = std::filesystem::canonical(mkdtemp(pattern.data())).string();
  ASSERT_EQ(velmora_destroy_adapter(), 0);
  setenv("VELMORA_STRIP_PATH", base.c_str(), 1);
  Create();
  const std::string file = base + "/capi/target";
  WriteFile(file, 10);
  const std::string link = base + "/capi/link";
  // The target is stored as given, the link's place is stripped.
  ASSERT_EQ(velmora_symlink(file.c_str(), link.c_str()), 0) << std::strerror(errno);
  char target[256];
  ASSERT_EQ(velmora_readlink(link.c_str(), target, sizeof target), 0);
  EXPECT_EQ(std::string(target), file);
  ASSERT_EQ(velmora_link(file.c_str(), (base + "/capi/hard").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(velmora_rename((base + "/capi/hard").c_str(), (base + "/capi/moved").c_str()), 0);
  struct stat st;
  EXPECT_EQ(velmora_getattr((base + "/capi/moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  // The prefix is the root, and its ".." the root itself: never the local
  // directory above it.
  ASSERT_EQ(velmora_getattr((base + "/..").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(velmora_getattr((base + "/../../capi/moved").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 10);
  const std::string outside = base + "/../" + std::filesystem::path(base).filename().string();
  EXPECT_EQ(velmora_getattr((outside + "/capi/moved").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(velmora_rename((base + "/../capi/moved").c_str(),
                           (base + "/capi/../../capi/hard").c_str()),
            0)
      << std::strerror(errno);
  EXPECT_EQ(velmora_getattr((base + "/capi/hard").c_str(), &st), 0);
  // Outside the prefix: refused, nothing sent.
  EXPECT_EQ(velmora_getattr("/capi/moved", &st), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(velmora_rename((base + "/capi/hard").c_str(), "/capi/elsewhere"), -1);
  EXPECT_EQ(errno, EINVAL);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace velmora
