// The synchronous calls of the C interface: each finds the running
// adapter (and the record its handle names), makes the caller's operation
// context current, strips the path prefix, makes the checks of the
// system's path walk and calls the path adapter, turning a negative errno
// into -1 with errno set.

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <utime.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "io/read_result.h"
#include "libvelmora/aio_context.h"
#include "libvelmora/libvelmora.h"
#include "libvelmora/libvelmora_handles.h"
#include "libvelmora/libvelmora_state.h"
#include "libvelmora/path_checks.h"
#include "posix/highlevel_adapter.h"
#include "util/logging.h"
#include "util/trace.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace velmora {

namespace {

// Reads and writes go to the adapter in pieces its int results can count.
constexpr size_t kLargestTransfer = size_t{1} << 30;

// The error convention: a negative errno becomes -1 with errno set.
int Answer(int result) {
  if (result < 0) {
    errno = -result;
    return -1;
  }
  return result;
}

ssize_t AnswerSize(int64_t result) {
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<ssize_t>(result);
}

// The running adapter, or null with errno ENOTCONN.
HighlevelAdapter* RunningAdapter(LibVelmoraState* state) {
  HighlevelAdapter* const adapter = state->running_adapter();
  if (adapter == nullptr) errno = ENOTCONN;
  return adapter;
}

// The path the adapter takes for `path`: stripped, kept within the root
// (whose ".." is the root itself, which the adapter would refuse; the
// rewritten path is in `*storage`), and walked through every name a "."
// or ".." follows (which the adapter would resolve from the text alone).
// `*written`, when asked for, is the stripped path as the caller wrote it,
// whose last name a call that refuses ".." as a name reads.  0 or a
// negative errno.
int EffectivePath(LibVelmoraState* state, HighlevelAdapter* adapter, const char* path,
                  std::string* storage, const char** effective, const char** written = nullptr) {
  const int stripped = state->GetEffectivePath(path, effective);
  if (stripped < 0) return stripped;
  if (written != nullptr) *written = *effective;
  if (KeepWithinRoot(*effective, storage)) *effective = storage->c_str();
  return WalkDotNames(adapter, *effective);
}

// A call on one path: the context, the effective path, the adapter call.
// `with_umask` for the calls that may create an entry with a mode.  `body`
// takes the adapter and the effective path, and may take the path as
// written too (EffectivePath).
template <typename Body>
int OnPath(const char* path, bool with_umask, Body body) {
  LibVelmoraState* const state = LibVelmoraState::Get();
  HighlevelAdapter* const adapter = RunningAdapter(state);
  if (adapter == nullptr) return -1;
  ScopedLibVelmoraContext context(state->program_name(), with_umask);
  std::string storage;
  const char* effective = nullptr;
  const char* written = nullptr;
  const int refused = EffectivePath(state, adapter, path, &storage, &effective, &written);
  if (refused < 0) return Answer(refused);
  if constexpr (std::is_invocable_v<Body&, HighlevelAdapter*, const char*, const char*>) {
    return Answer(body(adapter, effective, written));
  } else {
    return Answer(body(adapter, effective));
  }
}

// A call on two paths, both effective.
template <typename Body>
int OnPaths(const char* first, const char* second, Body body) {
  LibVelmoraState* const state = LibVelmoraState::Get();
  HighlevelAdapter* const adapter = RunningAdapter(state);
  if (adapter == nullptr) return -1;
  ScopedLibVelmoraContext context(state->program_name(), false);
  std::string first_storage;
  std::string second_storage;
  const char* first_effective = nullptr;
  const char* second_effective = nullptr;
  int refused = EffectivePath(state, adapter, first, &first_storage, &first_effective);
  if (refused == 0) {
    refused = EffectivePath(state, adapter, second, &second_storage, &second_effective);
  }
  if (refused < 0) return Answer(refused);
  return Answer(body(adapter, first_effective, second_effective));
}

// A call on an entry that must exist, as OnPath: a path that asks for a
// directory and names something else is refused first.
template <typename Body>
int OnEntry(const char* path, Body body) {
  return OnPath(path, false,
                [&](HighlevelAdapter* adapter, const char* effective, const char* written) {
    const int refused = RefuseNonDirectory(adapter, effective);
    if (refused < 0) return refused;
    if constexpr (std::is_invocable_v<Body&, HighlevelAdapter*, const char*, const char*>) {
      return body(adapter, effective, written);
    } else {
      return body(adapter, effective);
    }
  });
}

// The open file `fh` names, or null with errno set: ENOTCONN without a
// running adapter, EBADF for a handle that names none (null, closed, made
// up) or one a destroy closed.
OpenedFile* OpenFileFor(LibVelmoraState* state, const velmora_fh* fh) {
  if (RunningAdapter(state) == nullptr) return nullptr;
  OpenedFile* const file = FindFile(fh);
  if (file == nullptr || file->closed) {
    errno = EBADF;
    return nullptr;
  }
  return file;
}

// A call on an open file under the caller's context; `body` takes the
// adapter and the record.
template <typename Body>
int64_t OnFile(velmora_fh* fh, Body body) {
  LibVelmoraState* const state = LibVelmoraState::Get();
  OpenedFile* const file = OpenFileFor(state, fh);
  if (file == nullptr) return -errno;
  ScopedLibVelmoraContext context(state->program_name(), false);
  return body(state->running_adapter(), file);
}

// Lists a complete record for the program, or frees it (releasing
// `file_handle` when there is one) and answers ENOMEM.
velmora_fh* HandOut(LibVelmoraState* state, HighlevelAdapter* adapter, OpenedFile* file) {
  velmora_fh* const fh = ListFile(file);
  if (fh == nullptr) {
    if (file->file_handle != nullptr) adapter->release(0, &file->file_handle);
    FreeFile(file);
    errno = ENOMEM;
    return nullptr;
  }
  state->open_handles()->Add(file);
  return fh;
}

// An open of a directory for reading, which open(2) allows (it needs read
// permission, as listing would): a record without an adapter handle.
velmora_fh* OpenDirectoryForReading(LibVelmoraState* state, HighlevelAdapter* adapter,
                                    const char* path) {
  const int readable = adapter->access(path, R_OK);
  if (readable < 0) {
    errno = -readable;
    return nullptr;
  }
  auto* file = new OpenedFile();
  file->directory = true;
  file->path = strdup(path);
  return HandOut(state, adapter, file);
}

// Flags that only read: no access mode for writing, no O_CREAT, no O_TRUNC.
bool OnlyReads(int flags) {
  return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC)) == 0;
}

// The three open calls: the record is made before the adapter fills it and
// freed again when the open fails.  `body` takes the adapter, the path,
// the flags to open with and where the adapter's handle goes.
template <typename Body>
velmora_fh* OpenFile(const char* path, int flags, Body body) {
  LibVelmoraState* const state = LibVelmoraState::Get();
  HighlevelAdapter* const adapter = RunningAdapter(state);
  if (adapter == nullptr) return nullptr;
  ScopedLibVelmoraContext context(state->program_name(), true);
  std::string storage;
  const char* effective = nullptr;
  const int walked = EffectivePath(state, adapter, path, &storage, &effective);
  if (walked < 0) {
    errno = -walked;
    return nullptr;
  }
  // As open(2): no access mode means both.
  if ((flags & O_ACCMODE) == O_ACCMODE) {
    errno = EINVAL;
    return nullptr;
  }
  // As open(2): ".", ".." and the root are directories that are there.
  if ((flags & O_CREAT) != 0 && LastNameOf(effective) != LastName::kName) {
    errno = (flags & O_EXCL) != 0 ? EEXIST : EISDIR;
    return nullptr;
  }
  // As open(2): O_DIRECTORY opens nothing but a directory, which the
  // adapter would not check.
  if ((flags & O_DIRECTORY) != 0) {
    struct stat st {};
    const int found = adapter->getattrFuse(effective, &st);
    if (found == 0 && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return nullptr;
    }
    if (found == 0 && OnlyReads(flags)) return OpenDirectoryForReading(state, adapter, effective);
  }
  // As open(2): a name followed by a slash is a directory, which no open
  // makes and only a read-only open takes.
  const int refused = (flags & O_CREAT) != 0 ? RefuseCreateAsDirectory(adapter, effective)
                                              : RefuseNonDirectory(adapter, effective);
  if (refused < 0) {
    errno = -refused;
    return nullptr;
  }
  // As open(2) on Linux: O_TRUNC truncates also through a handle opened
  // only for reading, which needs the permission to write.  The adapter is
  // asked for both; the handle still only reads.
  const int adapter_flags =
      (flags & O_ACCMODE) == O_RDONLY && (flags & O_TRUNC) != 0 ? (flags & ~O_ACCMODE) | O_RDWR : flags;
  auto* file = new OpenedFile();
  file->access_mode = flags & O_ACCMODE;
  int result = body(adapter, effective, adapter_flags, &file->file_handle);
  if (result < 0 && OnlyReads(flags)) {
    // The adapter opens no directory: one that is there opens as open(2)
    // opens it.  Asked only after a failure, so that a file's open pays
    // nothing.
    struct stat st {};
    if (adapter->getattrFuse(effective, &st) == 0 && S_ISDIR(st.st_mode)) {
      FreeFile(file);
      return OpenDirectoryForReading(state, adapter, effective);
    }
  }
  if (result < 0) result = ExplainOpenFailure(adapter, effective, flags, result);
  if (result < 0 || file->file_handle == nullptr) {
    FreeFile(file);
    errno = result < 0 ? -result : EIO;
    return nullptr;
  }
  file->path = strdup(effective);
  return HandOut(state, adapter, file);
}

// fallocate's modes: allocate (0), keep the size (no effect alone), punch
// a hole (with keep-size, as Linux requires).  Anything else, zero-range
// or collapse-range among them, would be misread as an allocation.
constexpr int kSupportedFallocateModes = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE;

// An attribute name as setxattr(2) takes it: 1 to XATTR_NAME_MAX bytes,
// else ERANGE; null is EFAULT.
int CheckAttributeName(const char* name) {
  if (name == nullptr) return -EFAULT;
  const size_t length = strnlen(name, XATTR_NAME_MAX + 1);
  return length == 0 || length > XATTR_NAME_MAX ? -ERANGE : 0;
}

// As setxattr(2) on Linux: a name in none of the system's namespaces
// ("user.", "trusted.", "security.", "system.") is EOPNOTSUPP.  The names
// of this file system's own namespace ("velmora."), which a mount passes
// on unprefixed, stay usable.
bool IsInKnownNamespace(const char* name) {
  static constexpr const char* kNamespaces[] = {"user.", "trusted.", "security.", "system.",
                                                "velmora."};
  for (const char* prefix : kNamespaces) {
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// As utimensat(2): nanoseconds below a second, or UTIME_NOW or UTIME_OMIT;
// anything else would be stored as some other time.
bool IsTimeToSet(const struct timespec& time) {
  return (time.tv_nsec >= 0 && time.tv_nsec < 1000000000L) || time.tv_nsec == UTIME_NOW ||
         time.tv_nsec == UTIME_OMIT;
}

// A count the ssize_t result could not give back is refused, as POSIX
// leaves it to the system and Linux's read(2) would cut it.
bool FitsTheResult(size_t size) { return size <= static_cast<size_t>(std::numeric_limits<ssize_t>::max()); }

}  // namespace

// 0 when the mode needs no adapter call, 1 when it does (with
// `*punch_hole`), or -EOPNOTSUPP.  Shared with the asynchronous fallocate.
int ClassifyFallocateMode(int mode, bool* punch_hole) {
  if ((mode & ~kSupportedFallocateModes) != 0) return -EOPNOTSUPP;
  *punch_hole = (mode & FALLOC_FL_PUNCH_HOLE) != 0;
  if (!*punch_hole && (mode & FALLOC_FL_KEEP_SIZE) != 0) return 0;
  return 1;
}

}  // namespace velmora

using velmora::FunctionScope;
using velmora::HighlevelAdapter;
using velmora::LibVelmoraState;

// ---------------------------------------------------------------------------
// Adapter

extern "C" int velmora_create_adapter_with_args(const char* registry, int argc,
                                                const char* const* argv) {
  // A count without its options would start a client without what the
  // caller meant to give it.
  if (argc < 0 || (argc > 0 && argv == nullptr)) {
    errno = argc < 0 ? EINVAL : EFAULT;
    return -1;
  }
  LibVelmoraState* const state = LibVelmoraState::Get();
  int result = state->Initialize(registry, argc, argv);
  if (result == 0) result = state->Start();
  if (result < 0) {
    errno = -result;
    return -1;
  }
  return 0;
}

extern "C" int velmora_create_adapter(const char* registry) {
  const FunctionScope scope("int velmora_create_adapter(const char*)");
  return velmora_create_adapter_with_args(registry, 0, nullptr);
}

extern "C" int velmora_destroy_adapter(void) {
  const FunctionScope scope("int velmora_destroy_adapter()");
  return LibVelmoraState::Destroy();
}

extern "C" void velmora_set_program_name(const char* name) {
  LibVelmoraState::Get()->SetProgramName(name);
}

// ---------------------------------------------------------------------------
// Paths

extern "C" int velmora_statvfs(const char* path, struct statvfs* buf) {
  const FunctionScope scope("int velmora_statvfs(const char*, statvfs*)");
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    return buf == nullptr ? -EFAULT : a->statfs(p, buf);
  });
}

extern "C" int velmora_access(const char* path, int mode) {
  const FunctionScope scope("int velmora_access(const char*, int)");
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    // As access(2): F_OK or a combination of R_OK, W_OK and X_OK.
    return (mode & ~(R_OK | W_OK | X_OK)) != 0 ? -EINVAL : a->access(p, mode);
  });
}

extern "C" int velmora_getattr(const char* path, struct stat* buf) {
  const FunctionScope scope("int velmora_getattr(const char*, stat*)");
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    return buf == nullptr ? -EFAULT : a->getattrFuse(p, buf);
  });
}

extern "C" int velmora_chmod(const char* path, mode_t mode) {
  const FunctionScope scope("int velmora_chmod(const char*, mode_t)");
  // As chmod(2): only the permission bits; the type is the file's.
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    return a->chmod(p, mode & (S_ISUID | S_ISGID | S_ISVTX | ACCESSPERMS));
  });
}

extern "C" int velmora_chown(const char* path, uid_t uid, gid_t gid) {
  const FunctionScope scope("int velmora_chown(const char*, uid_t, gid_t)");
  return velmora::OnEntry(path,
                          [&](HighlevelAdapter* a, const char* p) { return a->chown(p, uid, gid); });
}

extern "C" int velmora_utime(const char* path, struct utimbuf* times) {
  const FunctionScope scope("int velmora_utime(const char*, utimbuf*)");
  return velmora::OnEntry(path,
                          [&](HighlevelAdapter* a, const char* p) { return a->utime(p, times); });
}

extern "C" int velmora_utimens(const char* path, const struct timespec* times) {
  const FunctionScope scope("int velmora_utimens(const char*, const timespec*)");
  // No times, as for utimensat(2): both become the current time.
  static constexpr struct timespec kNow[2] = {{.tv_sec = 0, .tv_nsec = UTIME_NOW},
                                              {.tv_sec = 0, .tv_nsec = UTIME_NOW}};
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    if (times != nullptr && (!velmora::IsTimeToSet(times[0]) || !velmora::IsTimeToSet(times[1]))) return -EINVAL;
    return a->utimens(p, times != nullptr ? times : kNow);
  });
}

extern "C" int velmora_link(const char* existing_path, const char* new_path) {
  const FunctionScope scope("int velmora_link(const char*, const char*)");
  return velmora::OnPaths(existing_path, new_path,
                          [](HighlevelAdapter* a, const char* from, const char* to) {
    int refused = velmora::RefuseNonDirectory(a, from);
    if (refused == 0) refused = velmora::RefuseNewName(a, to);
    return refused < 0 ? refused : a->link(from, to);
  });
}

extern "C" int velmora_readlink(const char* path, char* buf, size_t size) {
  const FunctionScope scope("int velmora_readlink(const char*, char*, size_t)");
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    return buf == nullptr && size > 0 ? -EFAULT : a->readlink(p, buf, size);
  });
}

extern "C" int velmora_rename(const char* old_path, const char* new_path) {
  const FunctionScope scope("int velmora_rename(const char*, const char*)");
  return velmora::OnPaths(old_path, new_path,
                          [](HighlevelAdapter* a, const char* from, const char* to) {
    // As rename(2): ".", ".." and the root are in use.
    if (velmora::LastNameOf(from) != velmora::LastName::kName ||
        velmora::LastNameOf(to) != velmora::LastName::kName) {
      return -EBUSY;
    }
    const int refused = velmora::RefuseRenameOfNonDirectory(a, from, to);
    if (refused < 0) return refused;
    return velmora::ExplainRemovalFailure(a, from, a->rename(from, to));
  });
}

extern "C" int velmora_symlink(const char* target, const char* link_path) {
  const FunctionScope scope("int velmora_symlink(const char*, const char*)");
  if (target == nullptr && LibVelmoraState::Get()->running_adapter() != nullptr) {
    errno = EFAULT;
    return -1;
  }
  // As symlink(2): a target is stored as it is, but within the system's
  // limits.
  if (target != nullptr && LibVelmoraState::Get()->running_adapter() != nullptr &&
      (*target == '\0' || strnlen(target, PATH_MAX) == PATH_MAX)) {
    errno = *target == '\0' ? ENOENT : ENAMETOOLONG;
    return -1;
  }
  // Only where the link goes is stripped: the target is stored as given.
  return velmora::OnPath(link_path, false, [&](HighlevelAdapter* a, const char* p) {
    const int refused = velmora::RefuseNewName(a, p);
    return refused < 0 ? refused : a->symlink(target, p);
  });
}

extern "C" int velmora_truncate(const char* path, off_t length) {
  const FunctionScope scope("int velmora_truncate(const char*, off_t)");
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    return length < 0 ? -EINVAL : a->truncate(p, length);
  });
}

extern "C" int velmora_unlink(const char* path) {
  const FunctionScope scope("int velmora_unlink(const char*)");
  return velmora::OnEntry(path, [](HighlevelAdapter* a, const char* p) {
    // As unlink(2): ".", ".." and the root are directories.
    if (velmora::LastNameOf(p) != velmora::LastName::kName) return -EISDIR;
    return velmora::ExplainRemovalFailure(a, p, a->unlink(p));
  });
}

extern "C" int velmora_mkdir(const char* path, mode_t mode) {
  const FunctionScope scope("int velmora_mkdir(const char*, mode_t)");
  return velmora::OnPath(path, true, [&](HighlevelAdapter* a, const char* p) {
    // As mkdir(2): ".", ".." and the root are there.
    if (velmora::LastNameOf(p) != velmora::LastName::kName) return -EEXIST;
    return velmora::ExplainMkdirFailure(a, p, a->mkdir(p, mode));
  });
}

extern "C" int velmora_rmdir(const char* path) {
  const FunctionScope scope("int velmora_rmdir(const char*)");
  return velmora::OnEntry(path, [](HighlevelAdapter* a, const char* p, const char* written) {
    // As rmdir(2), which would otherwise remove what "." names: "." is
    // refused, ".." is never empty, the root is in use.  Read as written:
    // "/.." is the root, but its last name is still "..".
    switch (velmora::LastNameOf(written)) {
      case velmora::LastName::kDot:
        return -EINVAL;
      case velmora::LastName::kDotDot:
        return -ENOTEMPTY;
      case velmora::LastName::kRoot:
        return -EBUSY;
      case velmora::LastName::kName:
        break;
    }
    return velmora::ExplainRemovalFailure(a, p, a->rmdir(p));
  });
}

// ---------------------------------------------------------------------------
// Files

extern "C" velmora_fh* velmora_create(const char* path, mode_t mode) {
  const FunctionScope scope("velmora_fh* velmora_create(const char*, mode_t)");
  return velmora::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC,
                           [&](HighlevelAdapter* a, const char* p, int flags, velmora::FileHandle** out) {
    return a->create(p, mode, flags, out, nullptr, nullptr);
  });
}

namespace velmora {
namespace {

velmora_fh* OpenWithEstimate(const char* path, int flags, mode_t mode, size_t expected_size) {
  const int64_t estimate = expected_size > static_cast<size_t>(INT64_MAX)
                               ? INT64_MAX
                               : static_cast<int64_t>(expected_size);
  return OpenFile(path, flags,
                  [&](HighlevelAdapter* a, const char* p, int open_flags, FileHandle** out) {
    return a->createWithFileSizeEstimate(p, mode, open_flags, estimate, out, nullptr, nullptr,
                                         nullptr);
  });
}

}  // namespace
}  // namespace velmora

extern "C" velmora_fh* velmora_create_with_filesize_estimate(const char* path, mode_t mode,
                                                             size_t expected_size) {
  const FunctionScope scope(
      "velmora_fh* velmora_create_with_filesize_estimate(const char*, mode_t, size_t)");
  return velmora::OpenWithEstimate(path, O_WRONLY | O_CREAT | O_TRUNC, mode, expected_size);
}

extern "C" velmora_fh* velmora_open_with_filesize_estimate(const char* path, int flags,
                                                           mode_t mode, size_t expected_size) {
  const FunctionScope scope(
      "velmora_fh* velmora_open_with_filesize_estimate(const char*, int, mode_t, size_t)");
  return velmora::OpenWithEstimate(path, flags, mode, expected_size);
}

extern "C" velmora_fh* velmora_open(const char* path, int flags, mode_t mode) {
  const FunctionScope scope("velmora_fh* velmora_open(const char*, int, mode_t)");
  return velmora::OpenFile(path, flags,
                           [&](HighlevelAdapter* a, const char* p, int open_flags, velmora::FileHandle** out) {
    return a->create(p, mode, open_flags, out, nullptr, nullptr);
  });
}

extern "C" ssize_t velmora_read(velmora_fh* fh, void* buf, off_t offset, size_t size) {
  const FunctionScope scope("ssize_t velmora_read(velmora_fh*, void*, off_t, size_t)");
  if (buf == nullptr && size > 0) {
    errno = EFAULT;
    return -1;
  }
  if (!velmora::FitsTheResult(size)) {
    errno = EINVAL;
    return -1;
  }
  return velmora::AnswerSize(velmora::OnFile(fh, [&](HighlevelAdapter* a, velmora::OpenedFile* file) {
    // As read(2): a handle not open for reading is EBADF, a directory EISDIR.
    if (file->access_mode == O_WRONLY) return int64_t{-EBADF};
    if (file->directory) return int64_t{-EISDIR};
    velmora::FileHandle* const handle = file->file_handle;
    int64_t done = 0;
    while (static_cast<size_t>(done) < size) {
      const size_t piece = std::min(size - static_cast<size_t>(done), velmora::kLargestTransfer);
      velmora::ReadResultCollector collector(static_cast<int64_t>(piece), static_cast<char*>(buf) + done);
      const int result = a->read(collector.view(), piece, offset + done, handle);
      if (result < 0) return done > 0 ? done : static_cast<int64_t>(result);
      done += result;
      if (static_cast<size_t>(result) < piece) break;  // the end of the file
    }
    return done;
  }));
}

extern "C" ssize_t velmora_write(velmora_fh* fh, const void* buf, off_t offset, size_t size,
                                 bool sync) {
  const FunctionScope scope("ssize_t velmora_write(velmora_fh*, const void*, off_t, size_t, bool)");
  if (buf == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (!velmora::FitsTheResult(size)) {
    errno = EINVAL;
    return -1;
  }
  return velmora::AnswerSize(velmora::OnFile(fh, [&](HighlevelAdapter* a, velmora::OpenedFile* file) {
    // (A directory is only ever open for reading.)
    if (file->access_mode == O_RDONLY) return int64_t{-EBADF};
    velmora::FileHandle* const handle = file->file_handle;
    int64_t done = 0;
    do {
      const size_t piece = std::min(size - static_cast<size_t>(done), velmora::kLargestTransfer);
      const int64_t result =
          a->write(static_cast<const char*>(buf) + done, piece, offset + done, sync, handle);
      if (result < 0) return done > 0 ? done : result;
      done += result;
      if (result == 0) break;
    } while (static_cast<size_t>(done) < size);
    return done;
  }));
}

extern "C" int velmora_flush(velmora_fh* fh) {
  const FunctionScope scope("int velmora_flush(velmora_fh*)");
  return velmora::Answer(static_cast<int>(velmora::OnFile(fh, [](HighlevelAdapter* a, velmora::OpenedFile* file) {
    // A directory has nothing to write back, as fsync(2) on one finds.
    return file->directory ? int64_t{0} : int64_t{a->flush(file->file_handle)};
  })));
}

extern "C" int velmora_fsync(velmora_fh* fh) {
  const FunctionScope scope("int velmora_fsync(velmora_fh*)");
  return velmora::Answer(static_cast<int>(velmora::OnFile(fh, [](HighlevelAdapter* a, velmora::OpenedFile* file) {
    return file->directory ? int64_t{0} : int64_t{a->fsync(file->file_handle, false)};
  })));
}

extern "C" int velmora_lock(velmora_fh* fh, int cmd, struct flock* lock) {
  const FunctionScope scope("int velmora_lock(velmora_fh*, int, flock*)");
  if (lock == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // The adapter takes a range from l_start on (l_len 0: to the end).  The
  // caller's structure is read as fcntl reads it: a negative l_len covers
  // the bytes before l_start.  This interface keeps no file position and
  // has no size at hand, so a range relative to either is refused rather
  // than taken from offset 0.
  if (lock->l_whence != SEEK_SET || lock->l_start < 0) {
    errno = EINVAL;
    return -1;
  }
  // As fcntl(2): only the three lock commands, and a lock of a known type
  // (a test asks about a read or write lock, never an unlock).
  const bool known_type = lock->l_type == F_RDLCK || lock->l_type == F_WRLCK ||
                          (lock->l_type == F_UNLCK && cmd != F_GETLK);
  if ((cmd != F_GETLK && cmd != F_SETLK && cmd != F_SETLKW) || !known_type) {
    errno = EINVAL;
    return -1;
  }
  struct flock range = *lock;
  if (range.l_len < 0) {
    if (range.l_start + range.l_len < 0) {  // cannot overflow: l_start >= 0
      errno = EINVAL;
      return -1;
    }
    range.l_start += range.l_len;
    range.l_len = -range.l_len;
  } else if (range.l_len > 0 && range.l_len - 1 > std::numeric_limits<off_t>::max() - range.l_start) {
    errno = EOVERFLOW;
    return -1;
  }
  const int result = velmora::Answer(static_cast<int>(velmora::OnFile(fh, [&](HighlevelAdapter* a, velmora::OpenedFile* file) {
    // As fcntl: a write lock needs a file open for writing, a read lock one
    // open for reading (a test needs neither).  The FUSE mounts leave this
    // to the kernel, and their flock, which any open may take, comes the
    // same way to the adapter: the check belongs here.
    if ((cmd == F_SETLK || cmd == F_SETLKW) &&
        ((range.l_type == F_WRLCK && file->access_mode == O_RDONLY) ||
         (range.l_type == F_RDLCK && file->access_mode == O_WRONLY))) {
      return int64_t{-EBADF};
    }
    // Locks are kept with a file's data, which a directory has none of.
    if (file->directory) return int64_t{-ENOLCK};
    return int64_t{a->lock(file->path, file->file_handle, 0, cmd, &range)};
  })));
  if (result == 0 && cmd == F_GETLK) {
    // As fcntl: without a conflict only l_type changes; a conflicting lock
    // is described from the start of the file.
    lock->l_type = range.l_type;
    if (range.l_type != F_UNLCK) {
      lock->l_whence = SEEK_SET;
      lock->l_start = range.l_start;
      lock->l_len = range.l_len;
      lock->l_pid = range.l_pid;
    }
  }
  return result;
}

extern "C" int velmora_ftruncate(velmora_fh* fh, off_t length) {
  const FunctionScope scope("int velmora_ftruncate(velmora_fh*, off_t)");
  return velmora::Answer(static_cast<int>(velmora::OnFile(fh, [&](HighlevelAdapter* a, velmora::OpenedFile* file) {
    // As ftruncate(2) on Linux: also a handle not open for writing (which a
    // directory's never is).
    if (length < 0 || file->access_mode == O_RDONLY) return int64_t{-EINVAL};
    return int64_t{a->ftruncate(length, file->file_handle)};
  })));
}

extern "C" int velmora_fallocate(velmora_fh* fh, int mode, off_t offset, off_t length) {
  const FunctionScope scope("int velmora_fallocate(velmora_fh*, int, off_t, off_t)");
  return velmora::Answer(static_cast<int>(velmora::OnFile(fh, [&](HighlevelAdapter* a, velmora::OpenedFile* file) {
    bool punch_hole = false;
    const int kind = velmora::ClassifyFallocateMode(mode, &punch_hole);
    if (kind < 0) return int64_t{kind};
    // As fallocate(2): a handle not open for writing (a directory's too)
    // changes nothing, not even with a mode that would do nothing.
    if (file->access_mode == O_RDONLY) return int64_t{-EBADF};
    if (kind == 0) return int64_t{0};
    return int64_t{a->fallocate(file->file_handle, punch_hole, offset, length)};
  })));
}

extern "C" int velmora_fstat(velmora_fh* fh, struct stat* buf) {
  const FunctionScope scope("int velmora_fstat(velmora_fh*, stat*)");
  if (buf == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return velmora::Answer(static_cast<int>(velmora::OnFile(fh, [&](HighlevelAdapter* a, velmora::OpenedFile* file) {
    // A directory's attributes are read by the path it was opened under.
    if (file->directory) return int64_t{a->getattrFuse(file->path, buf)};
    return int64_t{a->fgetattrByHandle(file->file_handle, buf)};
  })));
}

extern "C" int velmora_close(velmora_fh* fh) {
  const FunctionScope scope("int velmora_close(velmora_fh*)");
  // Never read unless listed: a second close must not free it again.
  velmora::OpenedFile* const file = velmora::FindFile(fh);
  if (file == nullptr) {
    errno = EBADF;
    return -1;
  }
  // Requests submitted before the close end before the record goes.
  velmora::WaitForFileRequests(file);
  if (file->closed) {
    // Closed by a destroy: only the record is left to free.
    velmora::FreeFile(file);
    errno = EBADF;
    return -1;
  }
  LibVelmoraState* const state = LibVelmoraState::Get();
  HighlevelAdapter* const adapter = velmora::RunningAdapter(state);
  if (adapter == nullptr) return -1;
  if (file->directory) {
    state->open_handles()->Remove(file);
    velmora::FreeFile(file);
    return 0;
  }
  velmora::ScopedLibVelmoraContext context(state->program_name(), false);
  const int flushed = adapter->flush(file->file_handle);
  // A failed flush keeps everything for another try.
  if (flushed < 0) return velmora::Answer(flushed);
  // The adapter destroys its handle whether or not the close succeeds: ours
  // goes with it, and a failure is still reported.
  const int released = adapter->release(0, &file->file_handle);
  state->open_handles()->Remove(file);
  velmora::FreeFile(file);
  return velmora::Answer(released);
}

// ---------------------------------------------------------------------------
// Directories

extern "C" velmora_dh* velmora_opendir(const char* path) {
  const FunctionScope scope("velmora_dh* velmora_opendir(const char*)");
  LibVelmoraState* const state = LibVelmoraState::Get();
  HighlevelAdapter* const adapter = velmora::RunningAdapter(state);
  if (adapter == nullptr) return nullptr;
  velmora::ScopedLibVelmoraContext context(state->program_name(), false);
  std::string storage;
  const char* effective = nullptr;
  const int walked = velmora::EffectivePath(state, adapter, path, &storage, &effective);
  if (walked < 0) {
    errno = -walked;
    return nullptr;
  }
  auto* directory = new velmora::OpenedDirectory();
  int result = adapter->opendir(effective, &directory->directory_handle);
  if (result == 0 && directory->directory_handle != nullptr) {
    // The adapter lists lazily and would open a file as well: as
    // opendir(3), anything but a directory is ENOTDIR at once.
    struct stat st {};
    result = adapter->getattrFuse(effective, &st);
    if (result == 0 && !S_ISDIR(st.st_mode)) result = -ENOTDIR;
    if (result < 0) adapter->releasedir(&directory->directory_handle);
  }
  if (result < 0 || directory->directory_handle == nullptr) {
    velmora::FreeDirectory(directory);
    errno = result < 0 ? -result : EIO;
    return nullptr;
  }
  directory->path = strdup(effective);
  velmora_dh* const dh = velmora::ListDirectory(directory);
  if (dh == nullptr) {
    adapter->releasedir(&directory->directory_handle);
    velmora::FreeDirectory(directory);
    errno = ENOMEM;
    return nullptr;
  }
  state->open_handles()->Add(directory);
  return dh;
}

extern "C" struct dirent* velmora_readdir(velmora_dh* dh) {
  const FunctionScope scope("dirent* velmora_readdir(velmora_dh*)");
  LibVelmoraState* const state = LibVelmoraState::Get();
  HighlevelAdapter* const adapter = velmora::RunningAdapter(state);
  if (adapter == nullptr) return nullptr;
  velmora::OpenedDirectory* const directory = velmora::FindDirectory(dh);
  if (directory == nullptr || directory->directory_handle == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  velmora::ScopedLibVelmoraContext context(state->program_name(), false);
  // One entry per call: the first offered is taken, the next refused (the
  // adapter continues with it next time).
  bool taken = false;
  const velmora::DirectoryFillHelper fill = [directory, &taken](const char* name, const char*, struct stat* st,
                                                                int64_t, int64_t position, int64_t, int64_t) {
    if (taken) return false;
    taken = true;
    struct dirent& entry = directory->entry;
    entry.d_ino = st->st_ino;
    entry.d_off = position;
    entry.d_reclen = sizeof(struct dirent);
    entry.d_type = DT_UNKNOWN;
    const size_t length = std::min(std::strlen(name), sizeof entry.d_name - 1);
    std::memcpy(entry.d_name, name, length);
    entry.d_name[length] = '\0';
    directory->position = static_cast<uint64_t>(position) + 1;
    return true;
  };
  const int64_t offset = directory->position > static_cast<uint64_t>(INT64_MAX)
                             ? INT64_MAX
                             : static_cast<int64_t>(directory->position);
  const int result = adapter->readdir(directory->path, offset, fill, directory->directory_handle);
  if (result < 0) {
    errno = -result;
    return nullptr;
  }
  // The end of the listing: null with errno as it was.
  return taken ? &directory->entry : nullptr;
}

extern "C" int velmora_closedir(velmora_dh* dh) {
  const FunctionScope scope("int velmora_closedir(velmora_dh*)");
  velmora::OpenedDirectory* const directory = velmora::FindDirectory(dh);
  if (directory == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (directory->directory_handle == nullptr) {
    velmora::FreeDirectory(directory);
    errno = EBADF;
    return -1;
  }
  LibVelmoraState* const state = LibVelmoraState::Get();
  HighlevelAdapter* const adapter = velmora::RunningAdapter(state);
  if (adapter == nullptr) return -1;
  const int result = adapter->releasedir(&directory->directory_handle);
  CHECK(result == 0) << "result == 0";
  state->open_handles()->Remove(directory);
  velmora::FreeDirectory(directory);
  return 0;
}

extern "C" uint64_t velmora_telldir(velmora_dh* dh) {
  const FunctionScope scope("uint64_t velmora_telldir(velmora_dh*)");
  const velmora::OpenedDirectory* const directory = velmora::FindDirectory(dh);
  return directory != nullptr ? directory->position : 0;
}

extern "C" void velmora_seekdir(velmora_dh* dh, uint64_t position) {
  const FunctionScope scope("void velmora_seekdir(velmora_dh*, uint64_t)");
  velmora::OpenedDirectory* const directory = velmora::FindDirectory(dh);
  if (directory != nullptr) directory->position = position;
}

// ---------------------------------------------------------------------------
// Extended attributes

extern "C" ssize_t velmora_getxattr(const char* path, const char* name, char* value, size_t size) {
  const FunctionScope scope("ssize_t velmora_getxattr(const char*, const char*, char*, size_t)");
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    if (const int refused = velmora::CheckAttributeName(name); refused < 0) return refused;
    return value == nullptr && size > 0 ? -EFAULT : a->getxattr(p, name, value, size);
  });
}

extern "C" ssize_t velmora_listxattr(const char* path, char* list, size_t size) {
  const FunctionScope scope("ssize_t velmora_listxattr(const char*, char*, size_t)");
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    return list == nullptr && size > 0 ? -EFAULT : a->listxattr(p, list, size);
  });
}

extern "C" int velmora_removexattr(const char* path, const char* name) {
  const FunctionScope scope("int velmora_removexattr(const char*, const char*)");
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    const int refused = velmora::CheckAttributeName(name);
    return refused < 0 ? refused : a->removexattr(p, name);
  });
}

extern "C" int velmora_setxattr(const char* path, const char* name, const char* value, size_t size,
                                int flags) {
  const FunctionScope scope("int velmora_setxattr(const char*, const char*, const char*, size_t, int)");
  return velmora::OnEntry(path, [&](HighlevelAdapter* a, const char* p) {
    if (const int refused = velmora::CheckAttributeName(name); refused < 0) return refused;
    if (!velmora::IsInKnownNamespace(name)) return -EOPNOTSUPP;
    if (value == nullptr && size > 0) return -EFAULT;
    if (size > XATTR_SIZE_MAX) return -E2BIG;
    // As setxattr(2), which a mount's kernel applies before any call reaches
    // the adapter: a flag it does not know is refused, not handed to the
    // service as a plain set.
    if ((flags & ~(XATTR_CREATE | XATTR_REPLACE)) != 0) return -EINVAL;
    velmora::vl::vector<velmora::XAttrSetItem> items;
    // A null value would ask the adapter to remove the attribute.
    items.push_back(velmora::XAttrSetItem{
        .name = name, .value = value != nullptr ? value : "", .size = size, .flags = flags});
    return a->setxattr(p, items);
  });
}
