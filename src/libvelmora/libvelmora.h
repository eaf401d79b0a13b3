/*
 * The C file-access interface: the file system through plain C calls, with
 * the client library running inside the calling process (no mount, no
 * second process).
 *
 *   if (velmora_create_adapter("registry.example.com:32638") != 0) fail(errno);
 *   velmora_fh* fh = velmora_create("/dir/file", 0644);
 *   velmora_write(fh, data, 0, size, false);
 *   velmora_close(fh);
 *   velmora_destroy_adapter();
 *
 * Conventions: a call returning int or ssize_t gives its non-negative
 * result, or -1 with errno set; a call returning a handle or an entry gives
 * null with errno set.  The exceptions: velmora_destroy_adapter returns 0
 * or a negative errno and leaves errno alone; velmora_readdir returns null
 * at the end of a directory with errno unchanged;
 * velmora_get_number_of_allocated_bytes returns 0 when it fails.
 *
 * Before a successful velmora_create_adapter every call but
 * velmora_set_program_name and velmora_destroy_adapter fails with
 * ENOTCONN.  A null path fails with EFAULT, an empty one with ENOENT, one
 * of PATH_MAX bytes or more or with a name longer than NAME_MAX with
 * ENAMETOOLONG; a path without a leading '/' is read from the root (there
 * is no working directory).  When the environment variable
 * "VELMORA_STRIP_PATH" names a local directory at creation, that prefix is
 * removed from every path (the prefix itself is the root); a path outside
 * it fails with EINVAL.  The root's ".." is the root itself, as at the
 * system's root: "/.." names "/", "/../f" names "/f", and with a prefix
 * "prefix/.." names the prefix; no path reaches above the root.
 *
 * As the system's path walk: a name that "." or ".." follows must be a
 * directory that is there, else the call fails with ENOTDIR (a symbolic
 * link too: links are not followed) or ENOENT; "/dir/file/.." names
 * nothing.  "." and ".." as the last name are there and are never made,
 * removed or moved: mkdir, link and symlink of such a name fail with
 * EEXIST, a create with EISDIR (EEXIST with O_EXCL), unlink with EISDIR,
 * rename with EBUSY, rmdir of "." with EINVAL and of ".." with ENOTEMPTY;
 * the root is the same ("/": rmdir EBUSY).  A path whose last name is
 * followed by '/' names a directory.  Given something else a call fails
 * with ENOTDIR; a create or an open with O_CREAT of such a name fails with
 * EISDIR, symlink and link with EEXIST (something is there) or ENOENT; a
 * rename of a non-directory to or from such a name with ENOTDIR.  mkdir,
 * rmdir, opendir and the other calls take "/dir/" as "/dir".
 *
 * The multi-volume root ("/") lists the volumes; neither it nor a volume's
 * own entry in it ("/volume") is made, changed, moved or removed here:
 * such a call fails with EPERM (a missing name with ENOENT), a mkdir of a
 * name that is there with EEXIST, readlink of the root with EINVAL;
 * listxattr of the root lists nothing.
 *
 * Handles: a call given a handle that is not open (null, already closed,
 * closed twice, never returned by this interface, or a velmora_dh given as
 * a velmora_fh and the other way round) fails with EBADF without reading
 * through it, as does one on a handle a destroy closed (whose own close
 * then frees it).  A handle is a value, not an address: a closed one stays
 * closed when later opens take its place (until its place has served 2^31
 * further opens).  What stays undefined: a handle closed while another
 * call on it is in progress.
 *
 * Threads: create, destroy and velmora_set_program_name run while no other
 * call is in progress; every other call may run on any number of threads
 * at once.  A velmora_dh is used by one thread at a time.  No call may be
 * made from code that already runs inside an operation of the client
 * library.
 *
 * Asynchronous I/O: velmora_aio_setup makes an io context with that many
 * worker threads (at most that many requests in flight); requests complete
 * as events (velmora_aio_getevents) or through a callback.  The request
 * block and its buffer stay valid and unchanged until the request has
 * completed.
 *
 * This header is plain C99 and C++: it needs no feature-test macro, and
 * the system structures it names (stat, statvfs, flock, utimbuf,
 * timespec, dirent) are only declared here; include their system headers
 * to fill them.
 */
#ifndef VELMORA_LIBVELMORA_LIBVELMORA_H_
#define VELMORA_LIBVELMORA_LIBVELMORA_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct dirent;
struct flock;
struct stat;
struct statvfs;
struct timespec;
struct utimbuf;

/* An open file or directory (velmora_create, velmora_open); freed by
 * velmora_close.  Both handles are opaque: they are only passed back. */
typedef struct velmora_fh velmora_fh;
/* An open directory (velmora_opendir); freed by velmora_closedir. */
typedef struct velmora_dh velmora_dh;

/* ---- Adapter ---- */

/* Creates and starts the process's adapter against the registry
 * "host:port" (or a list as the option "--registry" takes).  A second
 * create without a destroy fails with EISCONN, as does every create after
 * a failed start until velmora_destroy_adapter; a registry that answers no
 * compatible client check fails with EPROTO. */
int velmora_create_adapter(const char* registry);
/* The same, with argc further options ("--name=value") for the client. */
int velmora_create_adapter_with_args(const char* registry, int argc, const char* const* argv);
/* (A negative argc fails with EINVAL, a positive one with a null argv or a
 * null option with EFAULT, before anything is made.) */
/* Stops and destroys the adapter and everything it holds (open handles
 * become invalid), after waiting for every asynchronous request to
 * complete.  0, or a negative errno. */
int velmora_destroy_adapter(void);
/* The name this process acts under (default: its short invocation name);
 * for the next create, and for the calls that follow. */
void velmora_set_program_name(const char* name);

/* ---- Paths ---- */

int velmora_statvfs(const char* path, struct statvfs* buf);
/* `mode`: F_OK or R_OK, W_OK and X_OK; any other bit fails with EINVAL. */
int velmora_access(const char* path, int mode);
int velmora_getattr(const char* path, struct stat* buf);
/* Only the permission bits (07777) of `mode` are taken. */
int velmora_chmod(const char* path, mode_t mode);
int velmora_chown(const char* path, uid_t uid, gid_t gid);
int velmora_utime(const char* path, struct utimbuf* times);
/* times[0] the access time, times[1] the modification time; a tv_nsec
 * outside 0..999999999 that is neither UTIME_NOW nor UTIME_OMIT fails with
 * EINVAL. */
int velmora_utimens(const char* path, const struct timespec* times);
int velmora_link(const char* existing_path, const char* new_path);
/* 0 (not a length): the target, cut to size - 1 bytes and terminated; a
 * size of 0 fails with EINVAL. */
int velmora_readlink(const char* path, char* buf, size_t size);
int velmora_rename(const char* old_path, const char* new_path);
/* The target is stored as given; only link_path is stripped.  An empty
 * target fails with ENOENT, one of PATH_MAX bytes or more with
 * ENAMETOOLONG. */
int velmora_symlink(const char* target, const char* link_path);
/* A negative length fails with EINVAL (also velmora_ftruncate, and on a
 * handle not open for writing). */
int velmora_truncate(const char* path, off_t length);
int velmora_unlink(const char* path);
int velmora_mkdir(const char* path, mode_t mode);
int velmora_rmdir(const char* path);

/* ---- Files ---- */

/* Opens with O_WRONLY | O_CREAT | O_TRUNC. */
velmora_fh* velmora_create(const char* path, mode_t mode);
velmora_fh* velmora_create_with_filesize_estimate(const char* path, mode_t mode,
                                                  size_t expected_size);
/* Flags with O_ACCMODE all set (no access mode) fail with EINVAL;
 * O_DIRECTORY on anything but a directory with ENOTDIR; a directory opened
 * for writing, to truncate or to create with EISDIR (to create exclusively:
 * EEXIST).  O_TRUNC truncates also with O_RDONLY, as on Linux (the open
 * needs write permission; the handle still only reads).
 *
 * A directory opens for reading (it needs read permission), as with
 * open(2): velmora_fstat describes it (by the path it was opened under:
 * after a rename, what is there now); velmora_read fails with EISDIR,
 * velmora_write and velmora_fallocate with EBADF, velmora_ftruncate with
 * EINVAL; velmora_flush and velmora_fsync succeed; velmora_lock fails with
 * ENOLCK (locks are kept with a file's data), a write lock with EBADF; the
 * data-management calls fail with EISDIR (the allocated bytes are 0);
 * asynchronous requests answer as their synchronous calls. */
velmora_fh* velmora_open(const char* path, int flags, mode_t mode);
/* velmora_open with the expected size of a file it creates, as
 * velmora_create_with_filesize_estimate gives it (O_CREAT | O_EXCL makes a
 * fresh file or fails with EEXIST, never following a link at the name). */
velmora_fh* velmora_open_with_filesize_estimate(const char* path, int flags, mode_t mode,
                                                size_t expected_size);
/* Reads and writes: a size above SSIZE_MAX fails with EINVAL, as does a
 * range beginning below 0 or ending beyond the largest offset; a handle
 * not open for the access (also asynchronously) with EBADF. */
ssize_t velmora_read(velmora_fh* fh, void* buf, off_t offset, size_t size);
/* `sync`: this write goes through as with O_SYNC. */
ssize_t velmora_write(velmora_fh* fh, const void* buf, off_t offset, size_t size, bool sync);
int velmora_flush(velmora_fh* fh);
int velmora_fsync(velmora_fh* fh);
/* F_GETLK, F_SETLK, F_SETLKW; every lock of the process has one owner.
 * Another command, an l_type other than F_RDLCK, F_WRLCK or F_UNLCK (no
 * F_UNLCK for F_GETLK), or an l_whence other than SEEK_SET fails with
 * EINVAL. */
int velmora_lock(velmora_fh* fh, int cmd, struct flock* lock);
int velmora_ftruncate(velmora_fh* fh, off_t length);
/* `mode`: 0 allocates, FALLOC_FL_KEEP_SIZE (1) alone does nothing,
 * FALLOC_FL_PUNCH_HOLE with FALLOC_FL_KEEP_SIZE (3) punches a hole; any
 * other bit fails with EOPNOTSUPP.  A handle not open for writing fails
 * with EBADF, whatever the mode. */
int velmora_fallocate(velmora_fh* fh, int mode, off_t offset, off_t length);
int velmora_fstat(velmora_fh* fh, struct stat* buf);
/* Flushes and closes.  A failed flush keeps the handle for another
 * velmora_close; otherwise the handle is freed, also when the close itself
 * fails (then -1 with its errno). */
int velmora_close(velmora_fh* fh);

/* ---- Directories ---- */

/* Anything but a directory fails with ENOTDIR. */
velmora_dh* velmora_opendir(const char* path);
/* The next entry (d_type DT_UNKNOWN), valid until the next call on the
 * handle; null at the end (errno unchanged) or on failure (errno set). */
struct dirent* velmora_readdir(velmora_dh* dh);
int velmora_closedir(velmora_dh* dh);
/* 0 for a handle that is not open (and seekdir does nothing). */
uint64_t velmora_telldir(velmora_dh* dh);
void velmora_seekdir(velmora_dh* dh, uint64_t position);

/* ---- Extended attributes ---- */

/* A size of 0 asks for the needed size.  As the system's calls: a name
 * that is empty or longer than XATTR_NAME_MAX fails with ERANGE, a value
 * larger than XATTR_SIZE_MAX (setxattr) with E2BIG.  Names carry their
 * namespace: setxattr of a name outside "user.", "trusted.", "security.",
 * "system." and this file system's own "velmora." fails with EOPNOTSUPP
 * (get and remove still reach such a name stored by other means). */
ssize_t velmora_getxattr(const char* path, const char* name, char* value, size_t size);
ssize_t velmora_listxattr(const char* path, char* list, size_t size);
int velmora_removexattr(const char* path, const char* name);
int velmora_setxattr(const char* path, const char* name, const char* value, size_t size,
                     int flags);

/* ---- Data management ---- */

ssize_t velmora_get_object_size(velmora_fh* fh);
ssize_t velmora_get_number_of_storage_files(velmora_fh* fh);
/* The versions per storage file in `file_versions` and `base_versions`
 * (`count` entries each) and a bit per changed object in `changed_bitmap`
 * (`bitmap_bytes`); returns the file's number of objects.  A negative
 * count fails with EINVAL, a null array with a positive count with
 * EFAULT. */
ssize_t velmora_get_changed_objects(velmora_fh* fh, uint64_t* file_versions,
                                    uint64_t* base_versions, int count, char* changed_bitmap,
                                    int bitmap_bytes);
/* The allocated bytes of the file; 0 when that cannot be found out. */
int64_t velmora_get_number_of_allocated_bytes(velmora_fh* fh);

/* ---- Asynchronous I/O ---- */

enum {
  VELMORA_AIO_READ = 0,
  VELMORA_AIO_WRITE = 1,
  VELMORA_AIO_FSYNC = 2,
  VELMORA_AIO_SYNC_WRITE = 3,
  VELMORA_AIO_FALLOCATE = 4
};

/* One request, filled by the program (48 bytes). */
typedef struct velmora_iocb {
  uint32_t opcode; /* VELMORA_AIO_* */
  uint32_t reserved0;
  velmora_fh* fh;  /* not open: the request fails with EBADF */
  void* buf;       /* read: where the data goes; write: the data (null: EFAULT) */
  int64_t offset;  /* read, write, fallocate */
  uint64_t nbytes; /* read, write, fallocate; at most INT32_MAX */
  int32_t flags;   /* fallocate: the mode of velmora_fallocate */
  uint32_t reserved1;
} velmora_iocb;

/* One completion (16 bytes). */
typedef struct velmora_io_event {
  velmora_iocb* obj; /* the request */
  int32_t error;     /* the positive errno of a failure, else 0 */
  int32_t res;       /* bytes read or written, 0, or a negative errno */
} velmora_io_event;

/* The id of a new io context with `nr_threads` (1 to 4096) workers and as
 * many requests in flight at most; EINVAL outside that range, EAGAIN when
 * the workers cannot be had. */
int velmora_aio_setup(int nr_threads);
/* EINVAL for no such context, EAGAIN while requests are outstanding
 * (queued, running, or completed and not fetched). */
int velmora_aio_destroy(int ctx);
int velmora_aio_submit(int ctx, velmora_iocb* iocb);
/* The callback gets `data` and the request's result (as `res` above), on
 * whatever thread completes it.  It may close a handle, also one with
 * requests still queued (the close waits for them). */
int velmora_aio_submit_with_callback(int ctx, velmora_iocb* iocb, void (*callback)(void*, int),
                                     void* data);
/* Waits for at least `min_nr` events (until `timeout` has passed; null:
 * for ever), then takes what else is there, up to `nr`; the number stored.
 * EINVAL when nr < min_nr, nr is 0 or events is null. */
int velmora_aio_getevents(int ctx, int min_nr, int nr, velmora_io_event* events,
                          struct timespec* timeout);

/* The layouts above, checked where both languages compile this header. */
#if defined(__cplusplus)
#define VELMORA_LAYOUT_CHECK(name, condition) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VELMORA_LAYOUT_CHECK(name, condition) _Static_assert(condition, #name)
#else
#define VELMORA_LAYOUT_CHECK(name, condition) \
  typedef char velmora_layout_check_##name[(condition) ? 1 : -1]
#endif
#if defined(__LP64__)
VELMORA_LAYOUT_CHECK(iocb_size, sizeof(velmora_iocb) == 48);
VELMORA_LAYOUT_CHECK(iocb_opcode, offsetof(velmora_iocb, opcode) == 0);
VELMORA_LAYOUT_CHECK(iocb_fh, offsetof(velmora_iocb, fh) == 8);
VELMORA_LAYOUT_CHECK(iocb_buf, offsetof(velmora_iocb, buf) == 16);
VELMORA_LAYOUT_CHECK(iocb_offset, offsetof(velmora_iocb, offset) == 24);
VELMORA_LAYOUT_CHECK(iocb_nbytes, offsetof(velmora_iocb, nbytes) == 32);
VELMORA_LAYOUT_CHECK(iocb_flags, offsetof(velmora_iocb, flags) == 40);
VELMORA_LAYOUT_CHECK(io_event_size, sizeof(velmora_io_event) == 16);
VELMORA_LAYOUT_CHECK(io_event_obj, offsetof(velmora_io_event, obj) == 0);
VELMORA_LAYOUT_CHECK(io_event_error, offsetof(velmora_io_event, error) == 8);
VELMORA_LAYOUT_CHECK(io_event_res, offsetof(velmora_io_event, res) == 12);
#endif
#undef VELMORA_LAYOUT_CHECK

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VELMORA_LIBVELMORA_LIBVELMORA_H_ */
