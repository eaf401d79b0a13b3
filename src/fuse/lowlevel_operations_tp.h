// The lttng-ust tracepoint provider "lowlevel_operations": one begin event
// per low-level FUSE operation with the request's arguments, a response
// event before a successful data reply, and an "<operation>_error_response"
// event with the adapter's result (0 or a negative errno).
//
// Not included directly: emitting files include fuse/lowlevel_tracepoints.h;
// fuse/lowlevel_tracepoints.cc defines the tracepoints (the handlers' side,
// which loads no tracer) and fuse/lowlevel_operations_probe.cc builds the
// probes into the separately loaded provider object.  lttng-ust reads this
// header several times over (no include guard of the usual kind).
//
// What each event records from its arguments is chosen here; the event and
// argument names are what tracing sessions select and must stay as they
// are.  Attribute values are recorded as bytes bounded by their size (they
// are not NUL-terminated), at most kMaxTracedXattrBytes of them, and never
// for "velmora.access_key", whose value is a user's key.

#undef LTTNG_UST_TRACEPOINT_PROVIDER
// The provider name is half of what a session selects, as in "lowlevel_operations:mkdir", and the
// event macros below spell it out again as an argument, so a change here must be made there too.
// The definition stands outside both guards because a repeated read, or another provider's header
// read earlier, may have left the macro set to something else; the #undef before it keeps the
// redefinition legal.
#define LTTNG_UST_TRACEPOINT_PROVIDER lowlevel_operations

#undef LTTNG_UST_TRACEPOINT_INCLUDE
// lttng/tracepoint-event.h, included at the very end, includes this path again while it builds the
// probes, giving the event macros a new meaning on each pass. The path must therefore resolve
// through the compiler's include directories and follow the file if it moves. On those passes the
// helpers below are skipped by their own guard, since functions may not be defined twice, while
// LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ lets the event definitions through again.
#define LTTNG_UST_TRACEPOINT_INCLUDE "fuse/lowlevel_operations_tp.h"

#ifndef VELMORA_FUSE_LOWLEVEL_OPERATIONS_TP_HELPERS_
#define VELMORA_FUSE_LOWLEVEL_OPERATIONS_TP_HELPERS_

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Field helpers of the probes: they run only while an event is enabled, and
// read nothing through a null pointer.
namespace velmora::lowlevel_trace {

// Caps the value bytes in one event, because an event must fit into a tracing sub-buffer and a
// Linux attribute value may be as large as 64 KiB. The cut stays visible to a reader of the trace:
// setxattr also records the full size and getxattr_response the full result, so a 4096-byte value
// shows 1024 bytes beside the number 4096. The type is size_t so that std::min can take it
// together with a size_t length.
inline constexpr size_t kMaxTracedXattrBytes = 1024;

// "velmora.access_key" and its "user." form: the value registers a user's
// access key (key id and secret).
inline bool IsSecretXattrName(const char* name) {
  // A null name matches no key. The test has to come first because strncmp and strcmp both
  // dereference their arguments.
  if (name == nullptr) {
    return false;
  }
  // Five is the length of "user.", so "user.velmora.access_key" becomes "velmora.access_key" and
  // both spellings meet the same comparison below. strncmp stops at a terminating NUL, so a
  // shorter name such as "us" is not read past its end, and after a match name + 5 points at worst
  // at the NUL. The prefix is removed once, not repeatedly.
  if (std::strncmp(name, "user.", 5) == 0) {
    name += 5;
  }
  // Compares the whole remaining name, case included: "velmora.access_key" gives true,
  // "velmora.access_key2" gives false. Another attribute whose value must stay out of the setxattr
  // event has to be added here, since TracedSetXattrLength asks nothing else about the name.
  return std::strcmp(name, "velmora.access_key") == 0;
}

// Supplies the start of the byte sequence in setxattr and getxattr_response. The matching length
// comes separately from TracedSetXattrLength or TracedGetXattrLength, and pointer and length must
// be used as a pair: this function knows nothing about how many bytes may be read.
inline const uint8_t* XattrBytes(const char* value) {
  // A null value is replaced by a literal so that the tracer gets a valid source pointer; both
  // length helpers return 0 for a null value, so nothing is copied from the literal. The cast to
  // unsigned bytes makes 0xff appear as ff rather than as a negative char, and reading char
  // storage through uint8_t is permitted by the aliasing rules.
  return reinterpret_cast<const uint8_t*>(value != nullptr ? value : "");
}

// How many bytes of a setxattr value the event records.
inline size_t TracedSetXattrLength(const char* name, const char* value, size_t size) {
  // Zero empties the byte sequence but does not suppress the event: a setxattr of
  // "user.velmora.access_key" with 40 bytes still records the key, size 40 and the flags, with no
  // value bytes. The decision belongs in the length because the tracer copies exactly as many
  // bytes as this function returns.
  if (value == nullptr || IsSecretXattrName(name)) {
    return 0;
  }
  // The caller's size is the bound, as the value carries no terminator that could be searched for.
  // A size of 10 gives 10, 5000 gives 1024, and 0 gives an empty sequence.
  return std::min(size, kMaxTracedXattrBytes);
}

// How many bytes of a getxattr answer the event records: `result` is the
// value's length (or a negative errno, or the length asked for by a call
// without a buffer).
inline size_t TracedGetXattrLength(int result, const char* value) {
  // Both tests must precede the cast below. A failure such as -61 (ENODATA on Linux) would turn
  // into a huge size_t, be cut to 1024, and make the probe read 1024 bytes that the call did not
  // fill in. A length query can answer a positive number, say 300, with no buffer behind it; the
  // null test then gives 0 while the result field still shows 300.
  if (value == nullptr || result <= 0) {
    return 0;
  }
  // The result is positive here, so the conversion keeps its value, and std::min needs both
  // arguments to have the same type. A result of 300 gives 300 and 4096 gives 1024.
  return std::min(static_cast<size_t>(result), kMaxTracedXattrBytes);
}

// The Stat helpers feed VELMORA_TP_STAT_FIELDS, both for a plain stat buffer and for the one
// inside an entry reply. A null buffer yields 0 in each field, so a trace cannot tell a missing
// buffer from a real zero by one field alone. The tracer expands a field expression more than once
// per event, to size it and to write it, so these helpers must stay free of side effects. The
// keyword struct is needed because a function named stat hides the type.
inline uint64_t StatIno(const struct stat* s) { return s != nullptr ? s->st_ino : 0; }
// Carries the file type as well as the permission bits, and is recorded in hexadecimal: a regular
// file with octal permissions 0644 has mode 0100644, shown as 0x81a4.
inline uint32_t StatMode(const struct stat* s) { return s != nullptr ? s->st_mode : 0; }
// Widened to 64 bits because the width of nlink_t differs between platforms.
inline uint64_t StatNlink(const struct stat* s) { return s != nullptr ? s->st_nlink : 0; }
// Unsigned, so an id of -1 is recorded as 4294967295. In the setattr event the owner, like the
// other stat fields, is written whether or not the request changes it; the to_set mask beside it
// tells which members are meaningful.
inline uint32_t StatUid(const struct stat* s) { return s != nullptr ? s->st_uid : 0; }
// Follows the same rule as the owner: in a setattr event the group counts only if its bit is
// present in to_set.
inline uint32_t StatGid(const struct stat* s) { return s != nullptr ? s->st_gid : 0; }
// Stays signed because off_t is signed. For a setattr that truncates a file this is the requested
// new length, and a recorded 0 may then be a real request, to be confirmed by to_set.
inline int64_t StatSize(const struct stat* s) { return s != nullptr ? s->st_size : 0; }
// Keeps whole seconds and drops tv_nsec, so two changes at 100.2 s and 100.9 s are both recorded
// as 100. Signed, because times before 1970 are negative.
inline int64_t StatMtime(const struct stat* s) { return s != nullptr ? s->st_mtim.tv_sec : 0; }

// Lets the entry replies reuse the Stat helpers. The result points into the caller's entry and
// copies nothing, so it may be used only while that entry is alive, which holds inside the field
// expressions where it is called.
inline const struct stat* EntryAttr(const struct fuse_entry_param* e) {
  // Null has to be passed on explicitly. The member attr does not lie at the start of the
  // structure, so an address formed from a null entry would not compare equal to null, and the
  // Stat helpers' own null test would let it through.
  return e != nullptr ? &e->attr : nullptr;
}
// The inode number in the FUSE reply, recorded as ino apart from the attribute buffer's attr_ino.
// In a lookup reply libfuse takes 0 for a negative entry, a name known not to exist, so 0 in
// lookup_response need not mean a null entry.
inline uint64_t EntryIno(const struct fuse_entry_param* e) { return e != nullptr ? e->ino : 0; }
// Recorded next to the inode number because a file system may reuse a number for a new file; the
// pair then tells the two files apart.
inline uint64_t EntryGeneration(const struct fuse_entry_param* e) {
  // The 0 converts to the member's type in the conditional, and the result widens to the 64-bit
  // field.
  return e != nullptr ? e->generation : 0;
}
// Seconds as a double, for how long the kernel may use the attributes without asking again. The
// field is a floating-point one so that fractions survive: 0.5 is recorded as 0.5, not as 0.
inline double EntryAttrTimeout(const struct fuse_entry_param* e) {
  return e != nullptr ? e->attr_timeout : 0;
}
// The lifetime of the name-to-inode mapping, which is independent of the attributes' lifetime:
// with 10 here and 1 there, the kernel may reuse the name for ten seconds but has to refresh the
// attributes after one.
inline double EntryTimeout(const struct fuse_entry_param* e) {
  // A null entry and a reply that forbids caching the name both give 0.
  return e != nullptr ? e->entry_timeout : 0;
}

// The open flags, shown in hexadecimal because they are a bit set: O_WRONLY | O_APPEND is 0x401 on
// x86-64 Linux. Access mode 0 is O_RDONLY, so a 0 can be a plain read-only open as well as a null
// file_info.
inline int32_t FileInfoFlags(const struct fuse_file_info* f) { return f != nullptr ? f->flags : 0; }
// The handle that ties the events of one open file together. It is recorded as fh where the event
// receives a fuse_file_info, as in open_response, fallocate and ioctl, and as file_handle where
// the emitter passes the number itself, as in read, write, flush, release and fsync. A search
// across events has to use both field names.
inline uint64_t FileInfoHandle(const struct fuse_file_info* f) { return f != nullptr ? f->fh : 0; }
// Tells whether the reply asks the kernel to bypass its page cache for this open file, which
// explains why later reads may reach the file system again for the same range.
inline uint32_t FileInfoDirectIo(const struct fuse_file_info* f) {
  // The member is a one-bit bit-field, which has no address; returning it by value gives the
  // tracer an ordinary 32-bit integer holding 0 or 1.
  return f != nullptr ? f->direct_io : 0;
}
// Tells whether data cached from an earlier open may stay valid. With 0 in open_response the
// kernel drops the file's cached pages at open, so new read events after a reopen are expected.
inline uint32_t FileInfoKeepCache(const struct fuse_file_info* f) {
  // Another one-bit member, widened to 0 or 1 in the same way as direct_io.
  return f != nullptr ? f->keep_cache : 0;
}
// Used by getlk, setlk and flock, which record it themselves; VELMORA_TP_FILE_INFO_FIELDS leaves
// it out. The kernel's owner value identifies whose lock it is, so requests of one owner are
// matched by it rather than by l_pid.
inline uint64_t FileInfoLockOwner(const struct fuse_file_info* f) {
  // A null file_info gives owner 0, and the event is recorded with its remaining fields.
  return f != nullptr ? f->lock_owner : 0;
}

// The platform's numeric constant, on Linux F_RDLCK 0, F_WRLCK 1 and F_UNLCK 2 on common
// architectures. A null lock therefore looks like a read lock in this field. In getlk_response,
// F_UNLCK means that no conflicting lock was found.
inline int32_t LockType(const struct flock* l) { return l != nullptr ? l->l_type : 0; }
// Says what the start offset is counted from; SEEK_SET is 0. It must be read together with
// l_start.
inline int32_t LockWhence(const struct flock* l) { return l != nullptr ? l->l_whence : 0; }
// Signed, because an offset relative to the current position or the end of the file may be
// negative.
inline int64_t LockStart(const struct flock* l) { return l != nullptr ? l->l_start : 0; }
// A length of 0 is not an empty range but means up to the end of the file, however far it grows.
// Start 100 with length 50 covers bytes 100 to 149; start 100 with length 0 covers everything from
// byte 100 on.
inline int64_t LockLength(const struct flock* l) { return l != nullptr ? l->l_len : 0; }
// In a getlk answer that reports a conflict this is the process holding the lock. It stays signed
// since pid_t is signed and -1 is used for locks that belong to an open file description instead
// of a process.
inline int32_t LockPid(const struct flock* l) { return l != nullptr ? l->l_pid : 0; }

// The Statvfs helpers serve statfs_response alone. POSIX counts the block totals below in units of
// f_frsize, which the event does not record, so multiplying them by this size gives bytes only
// where both sizes are equal: with 4096 for both, 1000 blocks are 4096000 bytes.
inline uint64_t StatvfsBlockSize(const struct statvfs* s) { return s != nullptr ? s->f_bsize : 0; }
// The size of the whole file system in blocks, used and free together; subtracting bfree from it
// gives the used blocks.
inline uint64_t StatvfsBlocks(const struct statvfs* s) { return s != nullptr ? s->f_blocks : 0; }
// Includes blocks reserved for privileged users, so it may be larger than bavail; a full disk for
// ordinary users can still show free blocks here.
inline uint64_t StatvfsBlocksFree(const struct statvfs* s) { return s != nullptr ? s->f_bfree : 0; }
// What unprivileged users can still allocate, the figure to look at when their writes fail with
// ENOSPC.
inline uint64_t StatvfsBlocksAvailable(const struct statvfs* s) {
  // The member may be narrower than 64 bits on some platforms; the return type widens it without
  // loss.
  return s != nullptr ? s->f_bavail : 0;
}
// Total inodes, not bytes or blocks. A file system without a fixed inode table may report 0 here,
// which is then no sign of a null buffer.
inline uint64_t StatvfsFiles(const struct statvfs* s) { return s != nullptr ? s->f_files : 0; }
// Free inodes, counting those reserved for privileged users; the unprivileged count f_favail has
// no field in the event.
inline uint64_t StatvfsFilesFree(const struct statvfs* s) { return s != nullptr ? s->f_ffree : 0; }
// The longest file name in bytes, not characters, so a limit of 255 holds fewer characters of
// multi-byte UTF-8 text.
inline uint64_t StatvfsNameMax(const struct statvfs* s) { return s != nullptr ? s->f_namemax : 0; }

}  // namespace velmora::lowlevel_trace

#endif  // VELMORA_FUSE_LOWLEVEL_OPERATIONS_TP_HELPERS_

#if !defined(VELMORA_FUSE_LOWLEVEL_OPERATIONS_TP_H_) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define VELMORA_FUSE_LOWLEVEL_OPERATIONS_TP_H_

#include <lttng/tracepoint.h>

// Recorded fields of the argument kinds that several events share.
#define VELMORA_TP_STAT_FIELDS(prefix, statbuf)                                                 \
  lttng_ust_field_integer(uint64_t, prefix##ino, ::velmora::lowlevel_trace::StatIno(statbuf))   \
  lttng_ust_field_integer_hex(uint32_t, prefix##mode,                                           \
                              ::velmora::lowlevel_trace::StatMode(statbuf))                     \
  lttng_ust_field_integer(uint64_t, prefix##nlink, ::velmora::lowlevel_trace::StatNlink(statbuf)) \
  lttng_ust_field_integer(uint32_t, prefix##uid, ::velmora::lowlevel_trace::StatUid(statbuf))   \
  lttng_ust_field_integer(uint32_t, prefix##gid, ::velmora::lowlevel_trace::StatGid(statbuf))   \
  lttng_ust_field_integer(int64_t, prefix##size, ::velmora::lowlevel_trace::StatSize(statbuf))  \
  lttng_ust_field_integer(int64_t, prefix##mtime, ::velmora::lowlevel_trace::StatMtime(statbuf))

// Records an entry reply for the entry_response events and create_response. The prefix attr_ turns
// the stat fields into attr_ino, attr_mode and so on; with an empty prefix, as the getattr and
// setattr events use, the second ino would clash with the entry's own. Fields follow one another
// without commas, as the tracer's field lists require. The argument is expanded once per field, so
// pass a plain pointer. A field added here must not repeat a name from
// VELMORA_TP_FILE_INFO_FIELDS, because create_response joins both lists in one event.
#define VELMORA_TP_ENTRY_FIELDS(entry)                                                          \
  lttng_ust_field_integer(uint64_t, ino, ::velmora::lowlevel_trace::EntryIno(entry))            \
  lttng_ust_field_integer(uint64_t, generation,                                                 \
                          ::velmora::lowlevel_trace::EntryGeneration(entry))                    \
  lttng_ust_field_float(double, attr_timeout, ::velmora::lowlevel_trace::EntryAttrTimeout(entry)) \
  lttng_ust_field_float(double, entry_timeout, ::velmora::lowlevel_trace::EntryTimeout(entry))  \
  VELMORA_TP_STAT_FIELDS(attr_, ::velmora::lowlevel_trace::EntryAttr(entry))

// Used by open_response, opendir_response, create_response and releasedir. In the first three the
// values are the handler's answer to the kernel; releasedir is a request, so there they describe
// what came in with the call. The helpers sit inside the field expressions, so they run in the
// probe rather than at the emitting call, which passes just the pointer; the file_info must
// therefore remain valid until the tracepoint returns. The names here are taken in any event using
// this macro, flags and fh included.
#define VELMORA_TP_FILE_INFO_FIELDS(file_info)                                                  \
  lttng_ust_field_integer_hex(int32_t, flags, ::velmora::lowlevel_trace::FileInfoFlags(file_info)) \
  lttng_ust_field_integer_hex(uint64_t, fh, ::velmora::lowlevel_trace::FileInfoHandle(file_info)) \
  lttng_ust_field_integer(uint32_t, direct_io,                                                  \
                          ::velmora::lowlevel_trace::FileInfoDirectIo(file_info))               \
  lttng_ust_field_integer(uint32_t, keep_cache,                                                 \
                          ::velmora::lowlevel_trace::FileInfoKeepCache(file_info))

// Shared by getlk, getlk_response and setlk, so a question and its answer can be compared field by
// field. The l_ names leave room for setlk's extra sleep field, which is nonzero when the caller
// wants to wait for the lock. The flock event does not use this list, since it receives an
// operation code and no byte range. Like the other shared macros, this one is undefined at the end
// of the event section, so that the next pass over the header can define it afresh.
#define VELMORA_TP_LOCK_FIELDS(lock)                                                            \
  lttng_ust_field_integer(int32_t, l_type, ::velmora::lowlevel_trace::LockType(lock))           \
  lttng_ust_field_integer(int32_t, l_whence, ::velmora::lowlevel_trace::LockWhence(lock))       \
  lttng_ust_field_integer(int64_t, l_start, ::velmora::lowlevel_trace::LockStart(lock))         \
  lttng_ust_field_integer(int64_t, l_len, ::velmora::lowlevel_trace::LockLength(lock))          \
  lttng_ust_field_integer(int32_t, l_pid, ::velmora::lowlevel_trace::LockPid(lock))

// ---- Error events: every operation but forget and forget_multi ----

LTTNG_UST_TRACEPOINT_EVENT_CLASS(lowlevel_operations, error_response,
                                 LTTNG_UST_TP_ARGS(int, error),
                                 LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int, error, error)))

#define VELMORA_TP_ERROR_EVENT(operation)                                                      \
  LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, error_response, lowlevel_operations, \
                                      operation##_error_response, LTTNG_UST_TP_ARGS(int, error))

VELMORA_TP_ERROR_EVENT(getattr)
VELMORA_TP_ERROR_EVENT(setattr)
VELMORA_TP_ERROR_EVENT(readlink)
VELMORA_TP_ERROR_EVENT(mkdir)
VELMORA_TP_ERROR_EVENT(mknod)
VELMORA_TP_ERROR_EVENT(unlink)
VELMORA_TP_ERROR_EVENT(rmdir)
VELMORA_TP_ERROR_EVENT(symlink)
VELMORA_TP_ERROR_EVENT(rename)
VELMORA_TP_ERROR_EVENT(link)
VELMORA_TP_ERROR_EVENT(open)
VELMORA_TP_ERROR_EVENT(create)
VELMORA_TP_ERROR_EVENT(read)
VELMORA_TP_ERROR_EVENT(write)
VELMORA_TP_ERROR_EVENT(flush)
VELMORA_TP_ERROR_EVENT(release)
VELMORA_TP_ERROR_EVENT(fsync)
VELMORA_TP_ERROR_EVENT(opendir)
VELMORA_TP_ERROR_EVENT(readdir)
VELMORA_TP_ERROR_EVENT(readdirplus)
VELMORA_TP_ERROR_EVENT(releasedir)
VELMORA_TP_ERROR_EVENT(lookup)
VELMORA_TP_ERROR_EVENT(setxattr)
VELMORA_TP_ERROR_EVENT(getxattr)
VELMORA_TP_ERROR_EVENT(listxattr)
VELMORA_TP_ERROR_EVENT(removexattr)
VELMORA_TP_ERROR_EVENT(statfs)
VELMORA_TP_ERROR_EVENT(access)
VELMORA_TP_ERROR_EVENT(getlk)
VELMORA_TP_ERROR_EVENT(setlk)
VELMORA_TP_ERROR_EVENT(flock)
VELMORA_TP_ERROR_EVENT(fallocate)
VELMORA_TP_ERROR_EVENT(ioctl)

// ---- Events of one inode ----

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, inode_request, LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_or_directory_id,
                                                file_or_directory_id)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, inode_request, lowlevel_operations,
                                    getattr, LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, inode_request, lowlevel_operations,
                                    readlink, LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, inode_request, lowlevel_operations,
                                    statfs, LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id))

LTTNG_UST_TRACEPOINT_EVENT(lowlevel_operations, open, LTTNG_UST_TP_ARGS(fuse_ino_t, file_id),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_id,
                                                                       file_id)))
LTTNG_UST_TRACEPOINT_EVENT(lowlevel_operations, opendir,
                           LTTNG_UST_TP_ARGS(fuse_ino_t, directory_id),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, directory_id,
                                                                       directory_id)))

// ---- Attributes ----

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, stat_response,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id, struct stat*, statbuf, double, timeout),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_or_directory_id,
                                                file_or_directory_id)
                            VELMORA_TP_STAT_FIELDS(, statbuf)
                                lttng_ust_field_float(double, timeout, timeout)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, stat_response, lowlevel_operations,
                                    getattr_stat_response,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id,
                                                      struct stat*, statbuf, double, timeout))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, stat_response, lowlevel_operations,
                                    setattr_stat_response,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id,
                                                      struct stat*, statbuf, double, timeout))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, setattr,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id, struct stat*, statbuf, int, to_set),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_or_directory_id,
                                                file_or_directory_id)
                            VELMORA_TP_STAT_FIELDS(, statbuf)
                                lttng_ust_field_integer_hex(int, to_set, to_set)))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, readlink_response,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id, char*, buffer),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_or_directory_id,
                                                file_or_directory_id)
                            lttng_ust_field_string(buffer, buffer)))

// ---- Names in a directory ----

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, name_request, LTTNG_UST_TP_ARGS(fuse_ino_t, parent_id, const char*, name),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, parent_id, parent_id)
                            lttng_ust_field_string(name, name)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, name_request, lowlevel_operations, unlink,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, parent_id, const char*, name))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, name_request, lowlevel_operations, rmdir,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, parent_id, const char*, name))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, name_request, lowlevel_operations, lookup,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, parent_id, const char*, name))

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, create_request,
    LTTNG_UST_TP_ARGS(fuse_ino_t, parent_id, const char*, name, mode_t, mode),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, parent_id, parent_id)
                            lttng_ust_field_string(name, name)
                                lttng_ust_field_integer_hex(uint32_t, mode, mode)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, create_request, lowlevel_operations, mkdir,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, parent_id, const char*, name,
                                                      mode_t, mode))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, create_request, lowlevel_operations, mknod,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, parent_id, const char*, name,
                                                      mode_t, mode))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, create_request, lowlevel_operations,
                                    create,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, parent_id, const char*, name,
                                                      mode_t, mode))

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, entry_response,
    LTTNG_UST_TP_ARGS(struct fuse_entry_param*, entry_param),
    LTTNG_UST_TP_FIELDS(VELMORA_TP_ENTRY_FIELDS(entry_param)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, entry_response, lowlevel_operations,
                                    mkdir_response,
                                    LTTNG_UST_TP_ARGS(struct fuse_entry_param*, entry_param))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, entry_response, lowlevel_operations,
                                    mknod_response,
                                    LTTNG_UST_TP_ARGS(struct fuse_entry_param*, entry_param))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, entry_response, lowlevel_operations,
                                    symlink_response,
                                    LTTNG_UST_TP_ARGS(struct fuse_entry_param*, entry_param))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, entry_response, lowlevel_operations,
                                    link_response,
                                    LTTNG_UST_TP_ARGS(struct fuse_entry_param*, entry_param))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, entry_response, lowlevel_operations,
                                    lookup_response,
                                    LTTNG_UST_TP_ARGS(struct fuse_entry_param*, entry_param))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, symlink,
    LTTNG_UST_TP_ARGS(const char*, link, fuse_ino_t, parent_id, const char*, name),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(link, link)
                            lttng_ust_field_integer(uint64_t, parent_id, parent_id)
                                lttng_ust_field_string(name, name)))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, rename,
    LTTNG_UST_TP_ARGS(fuse_ino_t, parent_id, const char*, name, fuse_ino_t, new_parent_id,
                      const char*, new_name),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, parent_id, parent_id)
                            lttng_ust_field_string(name, name)
                                lttng_ust_field_integer(uint64_t, new_parent_id, new_parent_id)
                                    lttng_ust_field_string(new_name, new_name)))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, link,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id, fuse_ino_t, new_parent_id, const char*,
                      new_name),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_or_directory_id,
                                                file_or_directory_id)
                            lttng_ust_field_integer(uint64_t, new_parent_id, new_parent_id)
                                lttng_ust_field_string(new_name, new_name)))

// ---- Open files and directories ----

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, file_info_event,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, struct fuse_file_info*, file_info),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_id, file_id)
                            VELMORA_TP_FILE_INFO_FIELDS(file_info)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, file_info_event, lowlevel_operations,
                                    open_response,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, struct fuse_file_info*,
                                                      file_info))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, file_info_event, lowlevel_operations,
                                    opendir_response,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, struct fuse_file_info*,
                                                      file_info))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, file_info_event, lowlevel_operations,
                                    releasedir,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, struct fuse_file_info*,
                                                      file_info))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, create_response,
    LTTNG_UST_TP_ARGS(struct fuse_entry_param*, entry_param, struct fuse_file_info*, file_info),
    LTTNG_UST_TP_FIELDS(VELMORA_TP_ENTRY_FIELDS(entry_param) VELMORA_TP_FILE_INFO_FIELDS(file_info)))

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, data_request,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, off_t, offset, size_t, size, uint64_t, file_handle),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_id, file_id)
                            lttng_ust_field_integer(int64_t, offset, offset)
                                lttng_ust_field_integer(uint64_t, size, size)
                                    lttng_ust_field_integer_hex(uint64_t, file_handle,
                                                                file_handle)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, data_request, lowlevel_operations, read,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, off_t, offset, size_t,
                                                      size, uint64_t, file_handle))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, data_request, lowlevel_operations, write,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, off_t, offset, size_t,
                                                      size, uint64_t, file_handle))

LTTNG_UST_TRACEPOINT_EVENT_CLASS(lowlevel_operations, size_response,
                                 LTTNG_UST_TP_ARGS(size_t, size),
                                 LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, size, size)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, size_response, lowlevel_operations,
                                    read_response, LTTNG_UST_TP_ARGS(size_t, size))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, size_response, lowlevel_operations,
                                    write_response, LTTNG_UST_TP_ARGS(size_t, size))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, size_response, lowlevel_operations,
                                    readdir_response, LTTNG_UST_TP_ARGS(size_t, size))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, size_response, lowlevel_operations,
                                    readdirplus_response, LTTNG_UST_TP_ARGS(size_t, size))

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, handle_request, LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, uint64_t, file_handle),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_id, file_id)
                            lttng_ust_field_integer_hex(uint64_t, file_handle, file_handle)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, handle_request, lowlevel_operations, flush,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, uint64_t, file_handle))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, handle_request, lowlevel_operations,
                                    release,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, uint64_t, file_handle))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, fsync,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, int, datasync, uint64_t, file_handle),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_id, file_id)
                            lttng_ust_field_integer(int, datasync, datasync)
                                lttng_ust_field_integer_hex(uint64_t, file_handle, file_handle)))

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, listing_request,
    LTTNG_UST_TP_ARGS(fuse_ino_t, directory_id, off_t, offset, size_t, size),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, directory_id, directory_id)
                            lttng_ust_field_integer(int64_t, offset, offset)
                                lttng_ust_field_integer(uint64_t, size, size)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, listing_request, lowlevel_operations,
                                    readdir,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, directory_id, off_t, offset,
                                                      size_t, size))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, listing_request, lowlevel_operations,
                                    readdirplus,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, directory_id, off_t, offset,
                                                      size_t, size))

// ---- Extended attributes ----

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, setxattr,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id, const char*, key, const char*, value,
                      size_t, size, int, flags),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(uint64_t, file_or_directory_id, file_or_directory_id)
            lttng_ust_field_string(key, key)
                lttng_ust_field_sequence_hex(
                    uint8_t, value, ::velmora::lowlevel_trace::XattrBytes(value), size_t,
                    ::velmora::lowlevel_trace::TracedSetXattrLength(key, value, size))
                    lttng_ust_field_integer(uint64_t, size, size)
                        lttng_ust_field_integer_hex(int, flags, flags)))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, getxattr,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id, const char*, key, size_t, size),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_or_directory_id,
                                                file_or_directory_id)
                            lttng_ust_field_string(key, key)
                                lttng_ust_field_integer(uint64_t, size, size)))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, getxattr_response, LTTNG_UST_TP_ARGS(int, result, const char*, value),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int, result, result)
                            lttng_ust_field_sequence_hex(
                                uint8_t, value, ::velmora::lowlevel_trace::XattrBytes(value),
                                size_t, ::velmora::lowlevel_trace::TracedGetXattrLength(result,
                                                                                        value))))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, listxattr,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id, size_t, size),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_or_directory_id,
                                                file_or_directory_id)
                            lttng_ust_field_integer(uint64_t, size, size)))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, removexattr,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id, const char*, name),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_or_directory_id,
                                                file_or_directory_id)
                            lttng_ust_field_string(name, name)))

// ---- File system, access, locks, space, ioctl ----

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, statfs_response, LTTNG_UST_TP_ARGS(struct statvfs*, statbuf),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(uint64_t, bsize,
                                ::velmora::lowlevel_trace::StatvfsBlockSize(statbuf))
            lttng_ust_field_integer(uint64_t, blocks,
                                    ::velmora::lowlevel_trace::StatvfsBlocks(statbuf))
                lttng_ust_field_integer(uint64_t, bfree,
                                        ::velmora::lowlevel_trace::StatvfsBlocksFree(statbuf))
                    lttng_ust_field_integer(
                        uint64_t, bavail, ::velmora::lowlevel_trace::StatvfsBlocksAvailable(statbuf))
                        lttng_ust_field_integer(uint64_t, files,
                                                ::velmora::lowlevel_trace::StatvfsFiles(statbuf))
                            lttng_ust_field_integer(
                                uint64_t, ffree, ::velmora::lowlevel_trace::StatvfsFilesFree(statbuf))
                                lttng_ust_field_integer(
                                    uint64_t, namemax,
                                    ::velmora::lowlevel_trace::StatvfsNameMax(statbuf))))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, access, LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id, int, mask),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_or_directory_id,
                                                file_or_directory_id)
                            lttng_ust_field_integer_hex(int, mask, mask)))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, getlk,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, struct fuse_file_info*, file_info, struct flock*, lock),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(uint64_t, file_id, file_id)
            lttng_ust_field_integer_hex(uint64_t, lock_owner,
                                        ::velmora::lowlevel_trace::FileInfoLockOwner(file_info))
                VELMORA_TP_LOCK_FIELDS(lock)))

LTTNG_UST_TRACEPOINT_EVENT(lowlevel_operations, getlk_response,
                           LTTNG_UST_TP_ARGS(struct flock*, lock),
                           LTTNG_UST_TP_FIELDS(VELMORA_TP_LOCK_FIELDS(lock)))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, setlk,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, struct fuse_file_info*, file_info, struct flock*, lock,
                      int, sleep),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(uint64_t, file_id, file_id)
            lttng_ust_field_integer_hex(uint64_t, lock_owner,
                                        ::velmora::lowlevel_trace::FileInfoLockOwner(file_info))
                VELMORA_TP_LOCK_FIELDS(lock) lttng_ust_field_integer(int, sleep, sleep)))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, flock,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, struct fuse_file_info*, file_info, int, op),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(uint64_t, file_id, file_id)
            lttng_ust_field_integer_hex(uint64_t, lock_owner,
                                        ::velmora::lowlevel_trace::FileInfoLockOwner(file_info))
                lttng_ust_field_integer_hex(int, op, op)))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, fallocate,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, int, mode, off_t, offset, off_t, length,
                      struct fuse_file_info*, file_info),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(uint64_t, file_id, file_id)
            lttng_ust_field_integer_hex(int, mode, mode)
                lttng_ust_field_integer(int64_t, offset, offset)
                    lttng_ust_field_integer(int64_t, length, length)
                        lttng_ust_field_integer_hex(
                            uint64_t, fh, ::velmora::lowlevel_trace::FileInfoHandle(file_info))))

LTTNG_UST_TRACEPOINT_EVENT(
    lowlevel_operations, ioctl,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, int, cmd, struct fuse_file_info*, file_info,
                      unsigned int, flags, size_t, in_bufsz, size_t, out_bufsz),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(uint64_t, file_id, file_id)
            lttng_ust_field_integer_hex(uint32_t, cmd, static_cast<uint32_t>(cmd))
                lttng_ust_field_integer_hex(
                    uint64_t, fh, ::velmora::lowlevel_trace::FileInfoHandle(file_info))
                    lttng_ust_field_integer_hex(uint32_t, flags, flags)
                        lttng_ust_field_integer(uint64_t, in_bufsz, in_bufsz)
                            lttng_ust_field_integer(uint64_t, out_bufsz, out_bufsz)))

// ---- Forgetting inodes ----

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, forget_request,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id, unsigned long, nlookup),  // NOLINT
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_or_directory_id,
                                                file_or_directory_id)
                            lttng_ust_field_integer(uint64_t, nlookup, nlookup)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, forget_request, lowlevel_operations,
                                    forget,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id,
                                                      unsigned long, nlookup))  // NOLINT
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, forget_request, lowlevel_operations,
                                    forget_single,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_or_directory_id,
                                                      unsigned long, nlookup))  // NOLINT

LTTNG_UST_TRACEPOINT_EVENT(lowlevel_operations, forget_response, LTTNG_UST_TP_ARGS(int, error),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int, error, error)))
LTTNG_UST_TRACEPOINT_EVENT(lowlevel_operations, forget_multi, LTTNG_UST_TP_ARGS(size_t, count),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, count, count)))
LTTNG_UST_TRACEPOINT_EVENT(lowlevel_operations, forget_multi_response, LTTNG_UST_TP_ARGS(),
                           LTTNG_UST_TP_FIELDS())

// ---- The kernel caches ----

LTTNG_UST_TRACEPOINT_EVENT_CLASS(
    lowlevel_operations, kernel_cache_notice,
    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, int64_t, offset, int64_t, length),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint64_t, file_id, file_id)
                            lttng_ust_field_integer(int64_t, offset, offset)
                                lttng_ust_field_integer(int64_t, length, length)))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, kernel_cache_notice, lowlevel_operations,
                                    notify_store,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, int64_t, offset,
                                                      int64_t, length))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(lowlevel_operations, kernel_cache_notice, lowlevel_operations,
                                    notify_inval_inode,
                                    LTTNG_UST_TP_ARGS(fuse_ino_t, file_id, int64_t, offset,
                                                      int64_t, length))

#undef VELMORA_TP_STAT_FIELDS
#undef VELMORA_TP_ENTRY_FIELDS
#undef VELMORA_TP_FILE_INFO_FIELDS
#undef VELMORA_TP_LOCK_FIELDS
#undef VELMORA_TP_ERROR_EVENT

#endif  // VELMORA_FUSE_LOWLEVEL_OPERATIONS_TP_H_

#include <lttng/tracepoint-event.h>
