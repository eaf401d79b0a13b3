// The C interface under a careless caller: missing and stale handles,
// paths the system would refuse, sizes, counts, flags and commands outside
// their range, and asynchronous requests that name what cannot be used.
// Each gets a clear error and leaves the volume as it was; none may end
// the process or touch freed memory (the sanitizers watch).

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvelmora/libvelmora.h"
#include "libvelmora/libvelmora_test_support.h"

namespace velmora {
namespace {

using libvelmora_testing::LibVelmoraTest;

// One row of a failure table. The call is held as a function and not yet made, so ExpectFailures
// can clear errno just before it and read errno just after. The rows run in order against the same
// volume, so a call that wrongly succeeded would also change what the rows after it see. Calls
// that return a pointer are wrapped to give -1 for null and 0 otherwise, so one comparison fits
// them all.
struct Case {
  const char* what;
  std::function<int64_t()> call;
  int error;
};

// Every case fails with -1 and its errno.
void ExpectFailures(const std::vector<Case>& cases) {
  // The checks are EXPECT, not ASSERT, so one wrong row does not hide the rest; the trace puts the
  // row's name into the failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this reset, a call that failed but set no errno could pass on the value the row
    // before it left, as neighbouring rows often expect the same error.
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
}

class LibVelmoraBadInputTest : public LibVelmoraTest {
 protected:
  void SetUp() override { Create(); }

  // Every call that takes an open file, with `fh`: EBADF for each.
  static std::vector<Case> FileCalls(velmora_fh* fh) {
    // These are static because the returned lambdas use them after this function has ended. Only
    // `fh` is captured, so plain locals would be gone by the time ExpectFailures makes the calls.
    static char buffer[16];
    static struct stat st;
    // The lock and the other arguments are well formed, and the counts of 4 match the arrays, so
    // the handle is the one thing left to refuse.
    static struct flock lock = {.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1, .l_pid = 0};
    static uint64_t versions[4];
    static char bitmap[4];
    // Close stands last, so a handle that was wrongly taken for a good one is still there for the
    // calls before it.
    return {
        {"read", [fh] { return velmora_read(fh, buffer, 0, sizeof buffer); }, EBADF},
        {"write", [fh] { return velmora_write(fh, buffer, 0, sizeof buffer, false); }, EBADF},
        {"flush", [fh] { return velmora_flush(fh); }, EBADF},
        {"fsync", [fh] { return velmora_fsync(fh); }, EBADF},
        {"lock", [fh] { return velmora_lock(fh, F_GETLK, &lock); }, EBADF},
        {"ftruncate", [fh] { return velmora_ftruncate(fh, 0); }, EBADF},
        {"fallocate", [fh] { return velmora_fallocate(fh, 0, 0, 1); }, EBADF},
        {"fstat", [fh] { return velmora_fstat(fh, &st); }, EBADF},
        {"get_object_size", [fh] { return velmora_get_object_size(fh); }, EBADF},
        {"get_number_of_storage_files", [fh] { return velmora_get_number_of_storage_files(fh); }, EBADF},
        {"get_changed_objects",
         [fh] { return velmora_get_changed_objects(fh, versions, versions, 4, bitmap, 4); }, EBADF},
        {"close", [fh] { return velmora_close(fh); }, EBADF},
    };
  }

  // The counterpart of FileCalls for directory handles. velmora_telldir and velmora_seekdir are
  // not in the table because they do not report a bad handle with -1; the test calls them by
  // itself.
  static std::vector<Case> DirectoryCalls(velmora_dh* dh) {
    return {
        {"readdir",
         [dh]() -> int64_t { return velmora_readdir(dh) == nullptr ? -1 : 0; }, EBADF},
        {"closedir", [dh] { return velmora_closedir(dh); }, EBADF},
    };
  }
};

// A null handle, one already closed (also once a new open took its place
// in the handle table), one made up and one of the other kind: EBADF from
// every call, and nothing is read through the handle.
TEST_F(LibVelmoraBadInputTest, MissingAndClosedHandlesAreRefusedWithEbadf) {
  const std::string path = InVolume("/handles");
  const std::string data = WriteFile(path, 100);
  // This handle and the directory handle below must be closed before the later opens, or their
  // places could not be taken again. ASSERT guards each step because the rest of the test means
  // nothing if a handle was not really opened and closed.
  velmora_fh* closed = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(closed, nullptr) << std::strerror(errno);
  ASSERT_EQ(velmora_close(closed), 0);
  const std::string dir = InVolume("/handles-dir");
  ASSERT_EQ(velmora_mkdir(dir.c_str(), 0755), 0);
  velmora_dh* closed_dir = velmora_opendir(dir.c_str());
  ASSERT_NE(closed_dir, nullptr) << std::strerror(errno);
  ASSERT_EQ(velmora_closedir(closed_dir), 0);
  // Opened after the closes, in the table slots the closed handles had.
  velmora_fh* open_file = velmora_open(path.c_str(), O_RDONLY, 0);
  ASSERT_NE(open_file, nullptr);
  velmora_dh* open_dir = velmora_opendir(dir.c_str());
  ASSERT_NE(open_dir, nullptr);
  // Made up: memory that is no handle, full of what a handle could hold.
  uint64_t made_up[8];
  // These are 64 bytes of real stack memory with no zero among them, so neither a null check nor a
  // crash on an unmapped address can stand in for a proper check of the handle.
  std::memset(made_up, 0x5a, sizeof made_up);

  // The casts only pass an address on; nothing here reads through it. The last row gives a live
  // directory handle to the file calls, and the table below gives a live file handle to the
  // directory calls, so a lookup that ignored the kind of handle would be caught.
  const struct {
    const char* what;
    velmora_fh* fh;
  } files[] = {
      {"null file", nullptr},
      {"closed file", closed},
      {"made-up file", reinterpret_cast<velmora_fh*>(made_up)},
      {"directory as a file", reinterpret_cast<velmora_fh*>(open_dir)},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.what);
    ExpectFailures(FileCalls(file.fh));
    // Kept out of FileCalls because for a bad handle this call answers 0 bytes, not -1 with an
    // errno.
    EXPECT_EQ(velmora_get_number_of_allocated_bytes(file.fh), 0);
  }
  const struct {
    const char* what;
    velmora_dh* dh;
  } directories[] = {
      {"null directory", nullptr},
      {"closed directory", closed_dir},
      {"made-up directory", reinterpret_cast<velmora_dh*>(made_up)},
      {"file as a directory", reinterpret_cast<velmora_dh*>(open_file)},
  };
  for (const auto& directory : directories) {
    SCOPED_TRACE(directory.what);
    ExpectFailures(DirectoryCalls(directory.dh));
    EXPECT_EQ(velmora_telldir(directory.dh), 0u);
    // No result is checked here: the call has to come back without harm. The position 5 matters
    // later, when the live directory handle must still report 0, so a seek through a bad handle
    // cannot have moved it.
    velmora_seekdir(directory.dh, 5);
  }
  // The handles open all along still work.
  char byte = 0;
  // One byte from offset 0 of a file of 100 bytes, so exactly 1 must come back. The same handle
  // was just passed to readdir and closedir as a directory and must have survived both.
  EXPECT_EQ(velmora_read(open_file, &byte, 0, 1), 1) << std::strerror(errno);
  EXPECT_EQ(velmora_telldir(open_dir), 0u);
  EXPECT_EQ(velmora_close(open_file), 0);
  EXPECT_EQ(velmora_closedir(open_dir), 0);
  // The asynchronous path reports a closed handle elsewhere: the submit itself succeeds with 0,
  // and the error arrives in the event as a negative errno. The request is zeroed first, so the
  // fields not set here hold known values.
  velmora_iocb iocb{};
  iocb.opcode = VELMORA_AIO_FSYNC;
  iocb.fh = closed;
  const int ctx = velmora_aio_setup(1);
  ASSERT_GE(ctx, 0);
  ASSERT_EQ(velmora_aio_submit(ctx, &iocb), 0);
  velmora_io_event event{};
  ASSERT_EQ(velmora_aio_getevents(ctx, 1, 1, &event, nullptr), 1);
  EXPECT_EQ(event.res, -EBADF);
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);

  // What the file held is still there.
  velmora_fh* fh = velmora_open(path.c_str(), O_RDONLY, 0);
  ASSERT_NE(fh, nullptr);
  // The buffer has room for 200 bytes but the file holds 100, so a return of 100 shows both that
  // the bytes are there and that no refused call made the file longer.
  std::string back(200, '\0');
  EXPECT_EQ(velmora_read(fh, back.data(), 0, back.size()), 100);
  EXPECT_EQ(back.substr(0, 100), data);
  EXPECT_EQ(velmora_close(fh), 0);
}

// Paths the kernel would refuse before any file system saw them: empty,
// a name over NAME_MAX bytes, a whole path of PATH_MAX bytes or more; the
// calls that create, change and read alike.
TEST_F(LibVelmoraBadInputTest, PathsTheSystemWouldRefuseFailAsItsCallsFail) {
  // With NAME_MAX at 255 this last name has 256 bytes, one too many, while the whole path stays
  // far below PATH_MAX. Only the length of the name can be the cause.
  const std::string long_name = InVolume("/" + std::string(NAME_MAX + 1, 'n'));
  // The loop adds 101 bytes a round, a slash and a name of 100, until the path has at least
  // PATH_MAX (4096) bytes. Each added name is within NAME_MAX, so here only the total length can
  // be the cause. PATH_MAX counts the closing zero byte, so a string of exactly 4096 is already
  // too long.
  std::string long_path = InVolume("");
  while (long_path.size() < PATH_MAX) long_path += "/" + std::string(100, 'p');
  const std::string kept = InVolume("/kept");
  WriteFile(kept, 10);
  struct Bad {
    const char* what;
    std::string path;
    int error;
  };
  const Bad bad_paths[] = {
      {"empty", "", ENOENT},
      {"a long name", long_name, ENAMETOOLONG},
      {"a long path", long_path, ENAMETOOLONG},
  };
  char buffer[64];
  struct stat st;
  struct statvfs vfs;
  for (const Bad& bad : bad_paths) {
    SCOPED_TRACE(bad.what);
    const char* p = bad.path.c_str();
    const int e = bad.error;
    // The lambdas capture by reference, which holds because ExpectFailures makes every call before
    // this round of the loop ends. Calls with two paths get the existing file as the other one, so
    // the bad path is the only reason to fail. The open asks for O_CREAT, and even so the empty
    // path must give ENOENT instead of making something.
    ExpectFailures({
        {"statvfs", [&] { return velmora_statvfs(p, &vfs); }, e},
        {"access", [&] { return velmora_access(p, F_OK); }, e},
        {"getattr", [&] { return velmora_getattr(p, &st); }, e},
        {"chmod", [&] { return velmora_chmod(p, 0600); }, e},
        {"chown", [&] { return velmora_chown(p, 0, 0); }, e},
        {"utime", [&] { return velmora_utime(p, nullptr); }, e},
        {"utimens", [&] { return velmora_utimens(p, nullptr); }, e},
        {"link to", [&] { return velmora_link(kept.c_str(), p); }, e},
        {"link from", [&] { return velmora_link(p, kept.c_str()); }, e},
        {"readlink", [&] { return velmora_readlink(p, buffer, sizeof buffer); }, e},
        {"rename to", [&] { return velmora_rename(kept.c_str(), p); }, e},
        {"symlink", [&] { return velmora_symlink("target", p); }, e},
        {"truncate", [&] { return velmora_truncate(p, 0); }, e},
        {"unlink", [&] { return velmora_unlink(p); }, e},
        {"mkdir", [&] { return velmora_mkdir(p, 0755); }, e},
        {"rmdir", [&] { return velmora_rmdir(p); }, e},
        {"create", [&]() -> int64_t { return velmora_create(p, 0644) == nullptr ? -1 : 0; }, e},
        {"create with estimate",
         [&]() -> int64_t { return velmora_create_with_filesize_estimate(p, 0644, 10) == nullptr ? -1 : 0; }, e},
        {"open", [&]() -> int64_t { return velmora_open(p, O_RDWR | O_CREAT, 0644) == nullptr ? -1 : 0; }, e},
        {"opendir", [&]() -> int64_t { return velmora_opendir(p) == nullptr ? -1 : 0; }, e},
        {"getxattr", [&] { return velmora_getxattr(p, "user.a", buffer, sizeof buffer); }, e},
        {"listxattr", [&] { return velmora_listxattr(p, buffer, sizeof buffer); }, e},
        {"setxattr", [&] { return velmora_setxattr(p, "user.a", "v", 1, 0); }, e},
        {"removexattr", [&] { return velmora_removexattr(p, "user.a"); }, e},
    });
  }
  // Links' targets are stored, not resolved, but the system's limits hold.
  const std::string link = InVolume("/link");
  // Here the link's own path is good and new, and only the target is wrong. The same limits apply
  // to it: empty gives ENOENT, and 4096 bytes or more gives ENAMETOOLONG.
  ExpectFailures({
      {"empty target", [&] { return velmora_symlink("", link.c_str()); }, ENOENT},
      {"long target", [&] { return velmora_symlink(long_path.c_str(), link.c_str()); }, ENAMETOOLONG},
  });
  // The file served as the source of links and renames to bad paths, so it must still be under its
  // name with its 10 bytes. The link's name must not exist, since neither symlink above may have
  // made it.
  EXPECT_EQ(velmora_getattr(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(velmora_getattr(link.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Sizes, counts, flags and commands outside what the calls take: refused
// before anything changes.
TEST_F(LibVelmoraBadInputTest, ArgumentsOutsideTheirRangeAreRefused) {
  const std::string path = InVolume("/ranges");
  const std::string data = WriteFile(path, 4096);
  velmora_fh* fh = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(fh, nullptr);
  ASSERT_EQ(velmora_setxattr(path.c_str(), "user.kept", "v", 1, 0), 0) << std::strerror(errno);
  char buffer[16] = {};
  // The cast comes before the addition because adding 1 to the largest ssize_t would overflow a
  // signed type. With a 64-bit ssize_t the result is 2 to the power 63. The buffer behind it has
  // 16 bytes, so the size must be refused before any memory is touched.
  constexpr size_t kAboveSsizeMax = static_cast<size_t>(std::numeric_limits<ssize_t>::max()) + 1;
  // The prefix is a valid namespace, so only the length can be wrong: 5 bytes of "user." and 255
  // more make 260, above the limit of 255. The value below is likewise one byte above its limit of
  // 65536.
  const std::string long_attribute = "user." + std::string(XATTR_NAME_MAX, 'a');
  const std::string large_value(XATTR_SIZE_MAX + 1, 'v');
  uint64_t versions[4];
  char bitmap[4];
  // Each call builds its own lock of one byte at offset 0, because F_GETLK writes its answer into
  // the structure and a shared one would carry that into the next row.
  const auto lock_with = [&](int cmd, short type) {
    struct flock lock = {.l_type = type, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1, .l_pid = 0};
    return velmora_lock(fh, cmd, &lock);
  };
  const char* p = path.c_str();
  // The file, the handle and the remaining arguments are valid throughout, so each row tests a
  // single bad value. For example, O_ACCMODE is 3, which is none of O_RDONLY (0), O_WRONLY (1) and
  // O_RDWR (2), and access mode 0100 lies outside the bits of R_OK, W_OK and X_OK, which add up to
  // 7.
  ExpectFailures({
      {"read above SSIZE_MAX", [&] { return velmora_read(fh, buffer, 0, kAboveSsizeMax); }, EINVAL},
      {"write above SSIZE_MAX", [&] { return velmora_write(fh, buffer, 0, kAboveSsizeMax, false); }, EINVAL},
      {"ftruncate below 0", [&] { return velmora_ftruncate(fh, -1); }, EINVAL},
      {"truncate below 0", [&] { return velmora_truncate(p, -1); }, EINVAL},
      {"readlink into nothing", [&] { return velmora_readlink(p, buffer, 0); }, EINVAL},
      {"access with unknown bits", [&] { return velmora_access(p, 0100); }, EINVAL},
      {"open of a file as a directory",
       [&]() -> int64_t { return velmora_open(p, O_RDONLY | O_DIRECTORY, 0) == nullptr ? -1 : 0; }, ENOTDIR},
      {"utimens with nanoseconds of a second",
       [&] {
         // Nanoseconds run from 0 to 999999999, so this is one too many. The bad value is in the
         // access time here and in the modification time in the next row, so checking just one of
         // the two entries would not be enough. The good entry must not be applied either.
         const struct timespec times[2] = {{.tv_sec = 1, .tv_nsec = 1000000000L}, {.tv_sec = 1, .tv_nsec = 0}};
         return velmora_utimens(p, times);
       },
       EINVAL},
      {"utimens with negative nanoseconds",
       [&] {
         const struct timespec times[2] = {{.tv_sec = 1, .tv_nsec = 0}, {.tv_sec = 1, .tv_nsec = -5}};
         return velmora_utimens(p, times);
       },
       EINVAL},
      {"opendir of a file", [&]() -> int64_t { return velmora_opendir(p) == nullptr ? -1 : 0; }, ENOTDIR},
      {"open with both access modes",
       [&]() -> int64_t { return velmora_open(p, O_ACCMODE, 0) == nullptr ? -1 : 0; }, EINVAL},
      {"lock with an unknown command", [&] { return lock_with(F_DUPFD, F_RDLCK); }, EINVAL},
      {"lock of an unknown type", [&] { return lock_with(F_SETLK, 7); }, EINVAL},
      {"lock test of an unlock", [&] { return lock_with(F_GETLK, F_UNLCK); }, EINVAL},
      {"changed objects, negative count",
       [&] { return velmora_get_changed_objects(fh, versions, versions, -1, bitmap, 4); }, EINVAL},
      {"changed objects, negative bitmap",
       [&] { return velmora_get_changed_objects(fh, versions, versions, 4, bitmap, -1); }, EINVAL},
      {"changed objects, no versions",
       [&] { return velmora_get_changed_objects(fh, nullptr, versions, 4, bitmap, 4); }, EFAULT},
      {"changed objects, no base versions",
       [&] { return velmora_get_changed_objects(fh, versions, nullptr, 4, bitmap, 4); }, EFAULT},
      {"changed objects, no bitmap",
       [&] { return velmora_get_changed_objects(fh, versions, versions, 4, nullptr, 4); }, EFAULT},
      {"getxattr of an empty name", [&] { return velmora_getxattr(p, "", buffer, sizeof buffer); }, ERANGE},
      {"getxattr of a long name",
       [&] { return velmora_getxattr(p, long_attribute.c_str(), buffer, sizeof buffer); }, ERANGE},
      {"setxattr of a long name", [&] { return velmora_setxattr(p, long_attribute.c_str(), "v", 1, 0); }, ERANGE},
      {"removexattr of an empty name", [&] { return velmora_removexattr(p, ""); }, ERANGE},
      {"setxattr of a large value",
       [&] { return velmora_setxattr(p, "user.large", large_value.data(), large_value.size(), 0); }, E2BIG},
  });
  // The file, its times, its attribute and its locks are as they were.
  struct stat st {};
  ASSERT_EQ(velmora_getattr(p, &st), 0);
  // Both utimens rows asked for second 1, so a 1 in either time would mean that a refused call had
  // been carried out in part.
  EXPECT_NE(st.st_mtim.tv_sec, 1);
  EXPECT_NE(st.st_atim.tv_sec, 1);
  // A write lock conflicts with read and write locks alike, and a length of 0 reaches to the end
  // of the file however far it grows. F_GETLK turns the type into F_UNLCK when nothing stands in
  // the way of such a lock.
  struct flock probe = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0, .l_pid = 0};
  ASSERT_EQ(velmora_lock(fh, F_GETLK, &probe), 0) << std::strerror(errno);
  EXPECT_EQ(probe.l_type, F_UNLCK);
  // The result is the length of the value, 1 for "v". The attribute whose value was too large must
  // not exist at all, not even cut short.
  EXPECT_EQ(velmora_getxattr(p, "user.kept", buffer, sizeof buffer), 1);
  EXPECT_EQ(velmora_getxattr(p, "user.large", buffer, sizeof buffer), -1);
  std::string back(data.size(), '\0');
  EXPECT_EQ(velmora_read(fh, back.data(), 0, back.size()), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(velmora_close(fh), 0);
}

// A handle does what it was opened for, as a descriptor does: reads of one
// open for writing only and writes, truncates or allocations of one open
// for reading are refused (synchronously and asynchronously), and the file
// keeps its bytes.  A mode given to chmod changes the permissions, never the type.
TEST_F(LibVelmoraBadInputTest, HandlesDoOnlyWhatTheyWereOpenedFor) {
  const std::string path = InVolume("/access-modes");
  const std::string data = WriteFile(path, 64);
  // Both handles stay open on the same file through the whole test, so the mode belongs to the
  // handle and not to the file. The read-only one also serves for the checks at the end.
  velmora_fh* read_only = velmora_open(path.c_str(), O_RDONLY, 0);
  velmora_fh* write_only = velmora_open(path.c_str(), O_WRONLY, 0);
  ASSERT_NE(read_only, nullptr);
  ASSERT_NE(write_only, nullptr);
  char buffer[16] = {'w'};
  // The errors follow the system's calls: ftruncate answers EINVAL for a descriptor not open for
  // writing, while the others answer EBADF. The fallocate flags are combinations Linux accepts (a
  // hole must be asked for together with keeping the size), so the handle alone is at fault.
  ExpectFailures({
      {"read of a write-only handle", [&] { return velmora_read(write_only, buffer, 0, sizeof buffer); }, EBADF},
      {"write of a read-only handle", [&] { return velmora_write(read_only, buffer, 0, sizeof buffer, false); },
       EBADF},
      {"truncate of a read-only handle", [&] { return velmora_ftruncate(read_only, 0); }, EINVAL},
      {"fallocate of a read-only handle", [&] { return velmora_fallocate(read_only, 0, 0, 4096); }, EBADF},
      {"fallocate keeping the size", [&] { return velmora_fallocate(read_only, FALLOC_FL_KEEP_SIZE, 0, 1); },
       EBADF},
      {"hole of a read-only handle",
       [&] { return velmora_fallocate(read_only, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, 0, 16); }, EBADF},
  });
  const int ctx = velmora_aio_setup(1);
  ASSERT_GE(ctx, 0);
  velmora_iocb requests[] = {
      {.opcode = VELMORA_AIO_READ, .fh = write_only, .buf = buffer, .offset = 0, .nbytes = sizeof buffer},
      {.opcode = VELMORA_AIO_WRITE, .fh = read_only, .buf = buffer, .offset = 0, .nbytes = sizeof buffer},
      {.opcode = VELMORA_AIO_FALLOCATE, .fh = read_only, .offset = 0, .nbytes = 4096},
  };
  // A submit succeeds even for a handle of the wrong mode; the refusal comes with the event. The
  // loop takes each request by reference, so what is submitted is the element of the array, which
  // lives until the events have been collected.
  for (velmora_iocb& iocb : requests) ASSERT_EQ(velmora_aio_submit(ctx, &iocb), 0);
  velmora_io_event events[3];
  ASSERT_EQ(velmora_aio_getevents(ctx, 3, 3, events, nullptr), 3);
  // The events need not be matched to their requests here, because all three must end with the
  // same error.
  for (const velmora_io_event& event : events) EXPECT_EQ(event.res, -EBADF);
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);

  // The caller's mode carries the type bits of a directory. Success is right, but only the 0600
  // may be taken over: the file must then show S_IFREG with 0600. That is read through a handle
  // opened before the change, so an open handle must see the new mode too.
  EXPECT_EQ(velmora_chmod(path.c_str(), S_IFDIR | 0600), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(velmora_fstat(read_only, &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600);
  EXPECT_EQ(st.st_size, 64);
  std::string back(data.size(), '\0');
  EXPECT_EQ(velmora_read(read_only, back.data(), 0, back.size()), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(velmora_close(write_only), 0);
  EXPECT_EQ(velmora_close(read_only), 0);
}

// Asynchronous requests that name no memory, or contexts no program could
// use: an error of the request (or of the setup), nothing else.
TEST_F(LibVelmoraBadInputTest, AsynchronousRequestsWithoutMemoryOrRoomFail) {
  const std::string path = InVolume("/aio");
  const std::string data = WriteFile(path, 4096);
  velmora_fh* fh = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(fh, nullptr);
  // The counts are 1048576 and INT_MAX. Both must be turned down before any context exists, so
  // there is nothing to destroy afterwards.
  ExpectFailures({
      {"setup of a million workers", [] { return velmora_aio_setup(1 << 20); }, EINVAL},
      {"setup of INT_MAX workers", [] { return velmora_aio_setup(INT_MAX); }, EINVAL},
  });
  const int ctx = velmora_aio_setup(2);
  ASSERT_GE(ctx, 0);
  char buffer[16];
  // The first three requests name no buffer and the last two have a bad range. In the last one
  // each number is valid alone, but the end, INT64_MAX - 4 + 16, would be 12 above the largest
  // offset, so the sum has to be checked without overflowing.
  velmora_iocb requests[] = {
      {.opcode = VELMORA_AIO_READ, .fh = fh, .buf = nullptr, .offset = 0, .nbytes = 16},
      {.opcode = VELMORA_AIO_WRITE, .fh = fh, .buf = nullptr, .offset = 0, .nbytes = 16},
      {.opcode = VELMORA_AIO_SYNC_WRITE, .fh = fh, .buf = nullptr, .offset = 0, .nbytes = 16},
      {.opcode = VELMORA_AIO_READ, .fh = fh, .buf = buffer, .offset = -1, .nbytes = 16},
      {.opcode = VELMORA_AIO_WRITE, .fh = fh, .buf = buffer, .offset = INT64_MAX - 4, .nbytes = 16},
  };
  // The results belong to the requests by position, so the two arrays must be kept in the same
  // order.
  const int expected[] = {-EFAULT, -EFAULT, -EFAULT, -EINVAL, -EINVAL};
  for (velmora_iocb& iocb : requests) ASSERT_EQ(velmora_aio_submit(ctx, &iocb), 0);
  std::vector<velmora_io_event> events(std::size(requests));
  ASSERT_EQ(velmora_aio_getevents(ctx, static_cast<int>(events.size()), static_cast<int>(events.size()),
                                  events.data(), nullptr),
            static_cast<int>(events.size()));
  // The context was set up with 2, and the events are not taken to arrive in the order of the
  // submits. Each one's `obj` points to its request, and the distance from the start of the array
  // gives the index into the expected results.
  for (const velmora_io_event& event : events) {
    const size_t index = static_cast<size_t>(event.obj - requests);
    // This must stop the test before the index is used. An `obj` in front of the array would give
    // a negative distance, which becomes a huge size_t and fails here as well.
    ASSERT_LT(index, std::size(requests));
    SCOPED_TRACE(index);
    EXPECT_EQ(event.res, expected[index]);
    // The same error is reported twice with opposite signs: for a missing buffer `res` is -EFAULT
    // and `error` is EFAULT.
    EXPECT_EQ(event.error, -expected[index]);
  }
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
  std::string back(data.size(), '\0');
  EXPECT_EQ(velmora_read(fh, back.data(), 0, back.size()), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(velmora_close(fh), 0);
}

// 0 for a handle (closed again at once), -1 for none.
int64_t Opened(velmora_fh* fh) {
  // A failed open leaves its errno untouched here, so ExpectFailures can still read it. A handle
  // that should not exist is closed so that it does not stay open through the later rows, and the
  // 0 then makes the row fail.
  if (fh == nullptr) return -1;
  EXPECT_EQ(velmora_close(fh), 0);
  return 0;
}

// A slash after a name asks for a directory, as the system's path walk
// reads it: a file so named is not found as the file, and no file, link or
// symbolic link is made under such a name.  Directories so named work as
// ever.  ("/." after a name is the walk of DotNames below.)
TEST_F(LibVelmoraBadInputTest, ATrailingSlashNamesOnlyADirectory) {
  const std::string file = InVolume("/slash-file");
  const std::string data = WriteFile(file, 32);
  const std::string dir = InVolume("/slash-dir");
  ASSERT_EQ(velmora_mkdir(dir.c_str(), 0755), 0);
  const std::string link = InVolume("/slash-link");
  // The target is relative and names a regular file. With a slash after it the link has to be
  // followed, and what it leads to is no directory, hence ENOTDIR for the link's rows below.
  ASSERT_EQ(velmora_symlink("slash-file", link.c_str()), 0);
  const std::string fresh = InVolume("/slash-new");
  char buffer[64];
  struct stat st;
  struct statvfs vfs;
  // Several slashes count as one. The body runs once for each suffix on the same names, so every
  // round has to leave the volume as it found it.
  for (const std::string& suffix : {std::string("/"), std::string("//")}) {
    SCOPED_TRACE("suffix " + suffix);
    const std::string f = file + suffix;
    const char* p = f.c_str();
    const std::string new_name = fresh + suffix;
    const char* n = new_name.c_str();
    const std::string d = dir + suffix;
    const std::string l = link + suffix;
    // The error depends on what the path leads to. As an example, creating "/slash-file/x/" must
    // pass through a file and gives ENOTDIR, "/slash-new/x/" has no parent and gives ENOENT, and
    // "/slash-new/" has a good parent but asks for a file under a directory's name and gives
    // EISDIR. Link and symlink answer EEXIST where the name is taken and ENOENT where it is new.
    ExpectFailures({
        {"statvfs", [&] { return velmora_statvfs(p, &vfs); }, ENOTDIR},
        {"access", [&] { return velmora_access(p, F_OK); }, ENOTDIR},
        {"getattr", [&] { return velmora_getattr(p, &st); }, ENOTDIR},
        {"getattr of a link", [&] { return velmora_getattr(l.c_str(), &st); }, ENOTDIR},
        {"chmod", [&] { return velmora_chmod(p, 0600); }, ENOTDIR},
        {"chown", [&] { return velmora_chown(p, 0, 0); }, ENOTDIR},
        {"utime", [&] { return velmora_utime(p, nullptr); }, ENOTDIR},
        {"utimens", [&] { return velmora_utimens(p, nullptr); }, ENOTDIR},
        {"readlink", [&] { return velmora_readlink(l.c_str(), buffer, sizeof buffer); }, ENOTDIR},
        {"truncate", [&] { return velmora_truncate(p, 0); }, ENOTDIR},
        {"unlink", [&] { return velmora_unlink(p); }, ENOTDIR},
        {"unlink of a link", [&] { return velmora_unlink(l.c_str()); }, ENOTDIR},
        {"rmdir", [&] { return velmora_rmdir(p); }, ENOTDIR},
        {"open for reading", [&] { return Opened(velmora_open(p, O_RDONLY, 0)); }, ENOTDIR},
        {"open for writing", [&] { return Opened(velmora_open(p, O_RDWR | O_TRUNC, 0)); }, ENOTDIR},
        {"opendir", [&]() -> int64_t { return velmora_opendir(p) == nullptr ? -1 : 0; }, ENOTDIR},
        {"getxattr", [&] { return velmora_getxattr(p, "user.a", buffer, sizeof buffer); }, ENOTDIR},
        {"listxattr", [&] { return velmora_listxattr(p, buffer, sizeof buffer); }, ENOTDIR},
        {"setxattr", [&] { return velmora_setxattr(p, "user.a", "v", 1, 0); }, ENOTDIR},
        {"removexattr", [&] { return velmora_removexattr(p, "user.a"); }, ENOTDIR},
        {"link from", [&] { return velmora_link(p, fresh.c_str()); }, ENOTDIR},
        {"rename from", [&] { return velmora_rename(p, fresh.c_str()); }, ENOTDIR},
        {"rename to a new name", [&] { return velmora_rename(file.c_str(), n); }, ENOTDIR},
        {"rename onto a directory", [&] { return velmora_rename(file.c_str(), d.c_str()); }, ENOTDIR},
        // Creations: a file is never a directory; a link cannot be made there.
        {"create over the file", [&] { return Opened(velmora_create(p, 0644)); }, EISDIR},
        {"create of a new name", [&] { return Opened(velmora_create(n, 0644)); }, EISDIR},
        {"create with estimate",
         [&] { return Opened(velmora_create_with_filesize_estimate(n, 0644, 10)); }, EISDIR},
        {"open to create", [&] { return Opened(velmora_open(n, O_RDWR | O_CREAT, 0644)); }, EISDIR},
        {"create over a directory", [&] { return Opened(velmora_create(d.c_str(), 0644)); }, EISDIR},
        {"create below the file",
         [&] { return Opened(velmora_create((file + "/x" + suffix).c_str(), 0644)); }, ENOTDIR},
        {"create below nothing",
         [&] { return Opened(velmora_create((fresh + "/x" + suffix).c_str(), 0644)); }, ENOENT},
        {"symlink as a new name", [&] { return velmora_symlink("t", n); }, ENOENT},
        {"symlink over the file", [&] { return velmora_symlink("t", p); }, EEXIST},
        {"link as a new name", [&] { return velmora_link(file.c_str(), n); }, ENOENT},
        {"link over a directory", [&] { return velmora_link(file.c_str(), d.c_str()); }, EEXIST},
    });
    // Nothing changed, nothing was made.
    ASSERT_EQ(velmora_getattr(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Had the slash simply been dropped, the truncate or the open with O_TRUNC would show here as
    // size 0, and the chmod as mode 0600 in the next check.
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Asked without the slash, because a creation that ignored it would have put its file or link
    // under this plain name.
    EXPECT_EQ(velmora_getattr(fresh.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // Without a slash getattr describes the link itself, so S_ISLNK shows that the link was
    // neither removed nor replaced.
    ASSERT_EQ(velmora_getattr(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A directory takes the slash.
    EXPECT_EQ(velmora_getattr(d.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    velmora_dh* dh = velmora_opendir(d.c_str());
    ASSERT_NE(dh, nullptr) << std::strerror(errno);
    EXPECT_EQ(velmora_closedir(dh), 0);
    // The new directory is made, renamed and removed, each time by a name with the suffix. The
    // removal also matters for the next round, whose rows need both "/slash-new" and
    // "/slash-moved" to be free.
    EXPECT_EQ(velmora_mkdir(n, 0755), 0) << std::strerror(errno);
    const std::string moved = InVolume("/slash-moved") + suffix;
    EXPECT_EQ(velmora_rename(n, moved.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(velmora_rmdir(moved.c_str()), 0) << std::strerror(errno);
  }
  velmora_fh* fh = velmora_open(file.c_str(), O_RDONLY, 0);
  ASSERT_NE(fh, nullptr);
  std::string back(data.size(), '\0');
  EXPECT_EQ(velmora_read(fh, back.data(), 0, back.size()), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(velmora_close(fh), 0);
}

// setxattr takes the system's namespaces and this file system's own
// ("velmora.", also as "user.velmora."); any other name is EOPNOTSUPP and
// stores nothing.
TEST_F(LibVelmoraBadInputTest, AttributeNamesOutsideTheNamespacesAreNotSupported) {
  const std::string path = InVolume("/namespaces");
  WriteFile(path, 1);
  const char* p = path.c_str();
  struct Name {
    const char* name;
    int error;  // 0: set, read back and removed
  };
  // A name must begin with a namespace in its exact case, followed by a dot. The refused ones each
  // miss this narrowly: "user" and "velmora" have no dot, "users.a" has a letter too many,
  // "User.a" has the wrong case and ".user.a" does not start with it.
  const Name names[] = {
      {"plain", EOPNOTSUPP},        {"user", EOPNOTSUPP},       {"users.a", EOPNOTSUPP},
      {"User.a", EOPNOTSUPP},       {".user.a", EOPNOTSUPP},    {"velmora", EOPNOTSUPP},
      {"user.a", 0},                {"trusted.a", 0},           {"security.a", 0},
      {"velmora.note", 0},          {"user.velmora.other", 0},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    errno = 0;
    if (n.error != 0) {
      EXPECT_EQ(velmora_setxattr(p, n.name, "v", 1, 0), -1);
      EXPECT_EQ(errno, n.error) << std::strerror(errno);
      continue;
    }
    // ASSERT, since reading back and removing make no sense for a name that was not stored. The
    // removal leaves the file without this attribute before the next name is tried.
    ASSERT_EQ(velmora_setxattr(p, n.name, "v", 1, 0), 0) << std::strerror(errno);
    char value[4] = {};
    EXPECT_EQ(velmora_getxattr(p, n.name, value, sizeof value), 1) << std::strerror(errno);
    EXPECT_EQ(value[0], 'v');
    EXPECT_EQ(velmora_removexattr(p, n.name), 0) << std::strerror(errno);
  }
  // The refused names left nothing behind.
  char list[512];
  // The list is a run of names, each closed by a zero byte, and the result is their total length.
  // "user.a" takes 7 bytes, so the loop below steps by the length of the name plus 1 and stops at
  // the end of the list. An empty list has length 0 and the loop does not run.
  const ssize_t length = velmora_listxattr(p, list, sizeof list);
  ASSERT_GE(length, 0) << std::strerror(errno);
  for (const Name& n : names) {
    // The accepted names were removed again above and are not looked for; the check is for the
    // refused ones.
    if (n.error == 0) continue;
    for (const char* name = list; name < list + length; name += std::strlen(name) + 1) {
      EXPECT_STRNE(name, n.name);
    }
  }
}

// The multi-volume root and the volumes' own entries in it: nothing is
// made, changed, moved or removed there, and each refusal is the one the
// system gives (EPERM for a change, EEXIST for a name that is there,
// EISDIR for a directory opened to write, ENOENT for a name that is not),
// never EIO.  Inside the volume the same calls work.
TEST_F(LibVelmoraBadInputTest, TheRootAndTheVolumesEntriesRefuseAsTheSystemWould) {
  const std::string file = InVolume("/root-file");
  WriteFile(file, 8);
  const std::string dir = InVolume("/root-dir");
  ASSERT_EQ(velmora_mkdir(dir.c_str(), 0755), 0);
  // With nothing after it, this is the path of the volume's own entry in the root, and `v` points
  // into this string, which must stay unchanged while the rows run.
  const std::string volume = InVolume("");
  const char* v = volume.c_str();
  char buffer[64];
  // Where several errors could apply, the rows fix which one wins. A name that exists gives EEXIST
  // for mkdir although the root takes no changes, and a missing source gives ENOENT for rename
  // although the target is in the root too. A volume moved below itself gives EPERM, where rename
  // would answer EINVAL for an ordinary directory.
  ExpectFailures({
      {"mkdir of a new name", [] { return velmora_mkdir("/new", 0755); }, EPERM},
      {"create of a new name", [] { return Opened(velmora_create("/new", 0644)); }, EPERM},
      {"open to create a new name", [] { return Opened(velmora_open("/new", O_RDWR | O_CREAT, 0644)); }, EPERM},
      {"symlink", [] { return velmora_symlink("target", "/new"); }, EPERM},
      {"link into the root", [&] { return velmora_link(file.c_str(), "/new"); }, EPERM},
      {"rename into the root", [&] { return velmora_rename(file.c_str(), "/new"); }, EPERM},
      {"rename of a volume", [&] { return velmora_rename(v, "/new"); }, EPERM},
      {"rename of a volume into itself", [&] { return velmora_rename(v, (volume + "/moved").c_str()); }, EPERM},
      {"unlink of a volume", [&] { return velmora_unlink(v); }, EPERM},
      {"rmdir of a volume", [&] { return velmora_rmdir(v); }, EPERM},
      {"chmod of the root", [] { return velmora_chmod("/", 0700); }, EPERM},
      {"chown of the root", [] { return velmora_chown("/", 0, 0); }, EPERM},
      {"utimens of the root", [] { return velmora_utimens("/", nullptr); }, EPERM},
      {"setxattr of the root", [] { return velmora_setxattr("/", "user.a", "v", 1, 0); }, EPERM},
      {"removexattr of the root", [] { return velmora_removexattr("/", "user.a"); }, EPERM},
      {"mkdir of a volume", [&] { return velmora_mkdir(v, 0755); }, EEXIST},
      {"mkdir of the root", [] { return velmora_mkdir("/", 0755); }, EEXIST},
      {"open of a volume to write", [&] { return Opened(velmora_open(v, O_RDWR, 0)); }, EISDIR},
      {"create over a volume", [&] { return Opened(velmora_create(v, 0644)); }, EISDIR},
      {"open of the root to write", [] { return Opened(velmora_open("/", O_WRONLY, 0)); }, EISDIR},
      {"open of a directory to write", [&] { return Opened(velmora_open(dir.c_str(), O_RDWR, 0)); }, EISDIR},
      {"unlink of a missing name", [] { return velmora_unlink("/missing"); }, ENOENT},
      {"rmdir of a missing name", [] { return velmora_rmdir("/missing"); }, ENOENT},
      {"rename of a missing name", [] { return velmora_rename("/missing", "/other"); }, ENOENT},
      {"readlink of the root", [&] { return velmora_readlink("/", buffer, sizeof buffer); }, EINVAL},
  });
  // The root has no attributes to list; everything is where it was.
  EXPECT_EQ(velmora_listxattr("/", buffer, sizeof buffer), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(velmora_getattr(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
  ASSERT_EQ(velmora_getattr(v, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // This is the name the creations, links and renames into the root asked for, so none of them may
  // have left an entry.
  EXPECT_EQ(velmora_getattr("/new", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // The same kind of rename works within the volume. It comes last because it moves the file that
  // the checks above look up by its old name.
  EXPECT_EQ(velmora_rename(file.c_str(), (volume + "/moved").c_str()), 0) << std::strerror(errno);
}

// It has no SetUp of its own that calls Create(), unlike the class above, because the test makes
// the adapter itself and has to see the first attempts fail.
class LibVelmoraBadCreateTest : public LibVelmoraTest {};

// Options the caller did not give: refused, and the next create works.
TEST_F(LibVelmoraBadCreateTest, OptionArraysThatAreNotThereAreRefused) {
  const char* const options[] = {"--log-level=WARN"};
  // Each row has one fault: a count of 2 with no array gives EFAULT, and a count of -1 with a good
  // array gives EINVAL. Neither may leave anything behind that would keep the create below from
  // working with the same registry.
  ExpectFailures({
      {"a count without options", [&] { return velmora_create_adapter_with_args(registry().c_str(), 2, nullptr); },
       EFAULT},
      {"a negative count", [&] { return velmora_create_adapter_with_args(registry().c_str(), -1, options); },
       EINVAL},
  });
  // Here the count matches the single option in the array.
  EXPECT_EQ(velmora_create_adapter_with_args(registry().c_str(), 1, options), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace velmora
