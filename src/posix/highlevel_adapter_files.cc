// The path adapter's open files: open and create by path, attributes by
// path or handle, and the calls on an open FileHandle (data, sync, size,
// locks, release), each in the adapter's frame.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/exceptions.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/errno_translation.h"
#include "posix/file_handle_calls.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/stat_conversion.h"
#include "schemas/open_flags.h"
#include "util/logging.h"
#include "volume/credentials_cache_unix.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_operations.h"

namespace velmora {

namespace {

// The parameters every path open shares: the file (by id, or by name in
// its parent), the converted flags and O_DIRECT, the mount time and the
// outputs.
OpenParameters PathOpen(const EffectiveVolumeAccess& access, const std::string& name, int flags,
                        int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attr_timeout_s,
                        PageCachePolicy* page_cache_policy) {
  OpenParameters parameters;
  parameters.snapshot = access.snapshot_version;
  // Whether name is empty decides how the file is addressed. Empty: the resolved id is the file
  // itself and parent_id is 0. Otherwise the resolved id is the directory and file_id is 0.
  // Creating "/c" in a directory with id 1 thus gives parent_id 1, name "c", file_id 0.
  parameters.file_id = name.empty() ? access.file_or_directory_id : file_id_t(0);
  parameters.parent_id = name.empty() ? file_id_t(0) : access.file_or_directory_id;
  parameters.name = name;
  // The request carries System V flag numbers rather than the host's, so O_RDWR | O_CREAT goes out
  // as 2 + 256 = 258. The O_DIRECT test below reads the unconverted flags, because the macro is
  // the host's number.
  parameters.flags = static_cast<int32_t>(schemas::OpenFlagsToSystemV(flags));
  parameters.direct_io_requested = (flags & O_DIRECT) != 0;
  parameters.mount_time_ms = mount_time_ms;
  // These three are the caller's pointers, not copies, so what they point to must live until Open
  // has returned.
  parameters.stat = stat;
  parameters.attr_timeout_s = attr_timeout_s;
  parameters.page_cache_policy = page_cache_policy;
  return parameters;
}

// Turns a missing handle into an EIO exception. It throws before the caller assigns its output, so
// a failed open leaves the caller's pointer as it was instead of answering 0 with a null handle.
FileHandle* OpenOrThrow(const EffectiveVolumeAccess& access, const OpenParameters& parameters) {
  FileHandle* handle = access.inode_operations->Open(parameters);
  if (handle == nullptr) throw PosixErrorException("The open gave no handle", EIO);
  return handle;
}

}  // namespace

// Opens by id, or by parent and name when O_CREAT is set, as the file may not exist yet and then
// has no id to resolve. Neither mode nor umask is filled in, so an open that creates the file
// sends 0 for both; create is the call that carries them.
int HighlevelAdapter::open(const char* path, int flags, FileHandle** fh,
                           PageCachePolicy* page_cache_policy, bool handle_mode,
                           bool no_atime_update, const pbrpc::IoPolicy* io_policy,
                           bool no_encryption_keys) {
  CHECK(fh != nullptr) << "fh != nullptr";
  return Run(kOpOpen, [&]() -> int {
    const std::string copied(path);
    // Stays empty unless ResolveParent fills it, and PathOpen reads that emptiness as a request to
    // open by id.
    std::string name;
    EffectiveVolumeAccess access;
    if ((flags & O_CREAT) != 0) {
      access = ResolveParent(copied, &name);
    } else {
      // The last argument has the volume opened if it is not open yet, which is why a null
      // inode_operations can be treated as a broken invariant below.
      access = Resolve(copied, false, true);
      CHECK(access.inode_operations != nullptr) << "effective_volume_access.inode_operations";
    }
    // Open writes the attributes and their timeout here; a path caller gets neither, so both end
    // with this frame.
    pbrpc::Stat stat;
    int32_t attr_timeout_s = 0;
    OpenParameters parameters =
        PathOpen(access, name, flags, start_time_ms_, &stat, &attr_timeout_s, page_cache_policy);
    parameters.no_atime_update = no_atime_update;
    parameters.size_check_override = handle_mode;
    parameters.io_policy = io_policy;
    parameters.no_encryption_keys = no_encryption_keys;
    *fh = OpenOrThrow(access, parameters);
    return 0;
  });
}

// Resolves the parent whatever the flags say, so the request goes by name even without O_CREAT.
// Mode and umask travel as two values and are not combined here.
int HighlevelAdapter::createWithFileSizeEstimate(const char* path, mode_t mode, int flags,
                                                 int64_t expected_size, FileHandle** fh,
                                                 PageCachePolicy* page_cache_policy, bool* created,
                                                 const pbrpc::IoPolicy* io_policy) {
  CHECK(fh != nullptr) << "fh != nullptr";
  return Run(kOpCreate, [&]() -> int {
    std::string name;
    const EffectiveVolumeAccess access = ResolveParent(std::string(path), &name);
    pbrpc::Stat stat;
    int32_t attr_timeout_s = 0;
    OpenParameters parameters =
        PathOpen(access, name, flags, start_time_ms_, &stat, &attr_timeout_s, page_cache_policy);
    parameters.mode = mode;
    parameters.umask = options_->umask_;
    parameters.estimated_file_size = expected_size;
    parameters.io_policy = io_policy;
    parameters.created_out = created;
    *fh = OpenOrThrow(access, parameters);
    return 0;
  });
}

// An estimate of -1 stands for none, and no I/O policy is given; everything else is as in the
// longer form.
int HighlevelAdapter::create(const char* path, mode_t mode, int flags, FileHandle** fh,
                             PageCachePolicy* page_cache_policy, bool* created) {
  return createWithFileSizeEstimate(path, mode, flags, -1, fh, page_cache_policy, created, nullptr);
}

// Leaves the path work to getattr and only converts its result. On an error the caller's struct is
// not written.
int HighlevelAdapter::getattrFuse(const char* path, struct stat* out) {
  CHECK(out != nullptr) << "out != nullptr";
  pbrpc::Stat stat;
  const int result = getattr(path, false, false, true, true, &stat);
  if (result == 0) ConvertVelmoraStatToUnix(credentials_cache_.get(), stat, out);
  return result;
}

// Takes the volume and file id from the open handle and asks by id, so no path is resolved.
int HighlevelAdapter::fgetattrByHandle(FileHandle* fh, struct stat* out) {
  CHECK(out != nullptr) << "out != nullptr";
  std::string volume;
  int64_t file_id = 0;
  // These two calls run outside Run, so an exception from them is translated to an errno here
  // rather than leaving the method.
  try {
    volume = fh->GetVolumeUuid();
    file_id = fh->GetFileId();
  } catch (...) {
    return TranslateExceptionToErrno();
  }
  // The id comes from the service's capability: an id of 0 is its fault,
  // not the caller's, and must not reach getattrById's assertion.
  if (file_id == 0) {
    LOG(ERROR) << "The open file " << fh->GetGlobalFileId() << " has no file id";
    return -EIO;
  }
  // Snapshot 0: the live file, also for a handle opened in a snapshot.
  pbrpc::Stat stat;
  const int result = getattrById(volume.c_str(), 0, file_id, &stat);
  if (result == 0) ConvertVelmoraStatToUnix(credentials_cache_.get(), stat, out);
  return result;
}

// Despite its name this takes a path, so it answers for the file the path leads to now, not for
// one opened earlier.
int HighlevelAdapter::fgetattr(const char* path, struct stat* out) {
  CHECK(out != nullptr) << "out != nullptr";
  return Run(kOpGetattr, [&]() -> int {
    const std::string copied(path);
    // The first attempt does not ask for the volume to be opened; a null inode_operations is the
    // sign that it is not open.
    EffectiveVolumeAccess access = Resolve(copied, false, false);
    // A volume not open yet is opened rather than left unanswered.
    if (access.inode_operations == nullptr) access = Resolve(copied, false, true);
    CHECK(access.inode_operations != nullptr) << "effective_volume_access.inode_operations";
    pbrpc::Stat stat;
    int32_t attr_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    // A failure leaves by exception, so the conversion below runs only on a filled stat. The two
    // timeouts are required outputs that no one here reads.
    access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     &attr_timeout_s, &entry_timeout_s, nullptr);
    ConvertVelmoraStatToUnix(credentials_cache_.get(), stat, out);
    return 0;
  });
}

// --- Calls on an open handle ---

int HighlevelAdapter::read(ReadResultView* view, size_t size, int64_t offset, FileHandle* fh,
                           const FileIO::IoCallback& callback) {
  CHECK(view != nullptr) << "result != nullptr";
  return Run(kOpRead, [&]() -> int {
    CHECK(fh != nullptr) << "fh != nullptr: Crashing since read() was called on a file which was not opened.";
    // The count is passed on unchanged and may be below size: 100 bytes asked at offset 6 of an
    // 11-byte file give 5, and a read at the end gives 0.
    return fh->Read(view, Range(offset, static_cast<int64_t>(size)), callback, nullptr);
  });
}

// A returned count means the handle took the bytes, not that they are stored. Without sync a
// storage error can show up as late as release.
int64_t HighlevelAdapter::write(const char* buf, size_t size, int64_t offset, bool sync,
                                FileHandle* fh, const FileIO::IoCallback& callback) {
  CHECK(buf != nullptr) << "buf != nullptr";
  return Run(kOpWrite, [&]() -> int {
    CHECK(fh != nullptr)
        << "fh != nullptr: Crashing since write() was executed on a file which was not opened.";
    return fh->Write(buf, Range(offset, static_cast<int64_t>(size)), sync, false, callback);
  });
}

int HighlevelAdapter::flush(FileHandle* fh) {
  return Run(kOpFlush, [&]() -> int {
    CHECK(fh != nullptr) << "fh != nullptr: Crashing since flush() was called on a file which was not opened.";
    // Flush's failures arrive as exceptions, so reaching the return below is what makes the answer
    // 0.
    fh->Flush();
    return 0;
  });
}

int HighlevelAdapter::fsync(FileHandle* fh, bool datasync) {
  // The flag also selects the operation that Run counts, which keeps fdatasync and fsync apart in
  // the totals.
  return Run(datasync ? kOpFdatasync : kOpFsync, [&]() -> int {
    CHECK(fh != nullptr) << "fh != nullptr: Crashing since fsync() was called on a file which was not opened.";
    fh->Sync(datasync);
    return 0;
  });
}

int HighlevelAdapter::ftruncate(int64_t size, FileHandle* fh) {
  return Run(kOpFtruncate, [&]() -> int {
    CHECK(fh != nullptr)
        << "fh != nullptr: Crashing since truncate() was executed on a file which was not opened.";
    fh->Truncate(size, false);
    return 0;
  });
}

// Allocating past the end can grow the file: offset 0 and length 8 on a 5-byte file leave it at 8
// bytes.
int HighlevelAdapter::fallocate(FileHandle* fh, bool punch_hole, int64_t offset, int64_t length,
                                const FileIO::IoCallback& callback) {
  return Run(kOpFallocate, [&]() -> int {
    CHECK(fh != nullptr) << "fh != nullptr";
    fh->Fallocate(punch_hole, offset, length, callback);
    return 0;
  });
}

// The handle names the file, so the path is not used. Refusals such as -EAGAIN for a conflict come
// back as plain results and not as exceptions; for F_GETLK the answer is written into *lock.
int HighlevelAdapter::lock(const char* /*path*/, FileHandle* fh, uint64_t owner, int cmd,
                           struct flock* lock) {
  return Run(kOpLock, [&]() -> int {
    CHECK(fh != nullptr) << "fh != nullptr: Crashing since lock() was called on a file which was not opened.";
    CHECK(lock != nullptr) << "lock != nullptr";
    return ApplyPosixLock(fh, cmd, lock, owner, nullptr);
  });
}

// Drops the owner's locks, then closes and destroys the handle. The caller's pointer is passed on
// by address and is null afterwards, also when the close fails.
int HighlevelAdapter::release(uint64_t owner, FileHandle** fh) {
  return Run(kOpRelease, [&]() -> int {
    CHECK(fh != nullptr && *fh != nullptr)
        << "file_handle != nullptr: Crashing since release() was called on a file which was not opened.";
    // Must come before the close, since it needs the live handle. Its error is kept and not
    // returned at once, or the handle would stay open.
    const int lock_result = ReleaseLocksBeforeClose(*fh, owner);
    std::string ignored;
    const int result = CloseAndDestroyHandle(fh, &ignored);
    // The close's error wins, as it can mean lost data; a lock error is reported only if the close
    // gave 0.
    return result != 0 ? result : lock_result;
  });
}

}  // namespace velmora
