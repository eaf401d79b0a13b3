#pragma once

// Checked calls into the C library's reentrant user and group database.
//
// Every lookup the name mapping makes (uid or user name to a passwd entry,
// gid or group name to a group entry) goes through ResolveEntry, which
//   - sizes the caller's buffer from a per-family size (passwd, group) that
//     only grows, so that no lookup pays twice for a size that proved too
//     small, up to kMaxUserDatabaseBufferSize;
//   - guards the end of the buffer with marker bytes and fails the call when
//     the library wrote over them;
//   - retries interrupted and too-small calls, backs off on EIO;
//   - turns inconsistent answers (a result pointer set together with an
//     error, or pointing elsewhere than at the caller's entry) into counted,
//     logged failures.
// A library that misbehaves thus costs one request an error, never the
// process and never a silently wrong name.
//
// Thread safety: every function may be called from any thread; each call
// uses its caller's entry and buffer.  The family sizes are atomics.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

// The library functions the name mapping calls.  Tests replace the table
// (ScopedUserDatabase) to play a database of their own or a misbehaving
// library.
struct UserDatabase {
  int (*getpwuid_r)(uid_t uid, struct passwd* entry, char* buffer, size_t length,
                    struct passwd** result);
  int (*getpwnam_r)(const char* name, struct passwd* entry, char* buffer, size_t length,
                    struct passwd** result);
  int (*getgrgid_r)(gid_t gid, struct group* entry, char* buffer, size_t length,
                    struct group** result);
  int (*getgrnam_r)(const char* name, struct group* entry, char* buffer, size_t length,
                    struct group** result);
  int (*getgrouplist)(const char* user, gid_t group, gid_t* groups, int* count);
};

// The C library's functions.
const UserDatabase& SystemUserDatabase();
// The table in use: the C library's unless a ScopedUserDatabase is alive.
const UserDatabase& CurrentUserDatabase();

// Installs `database` (which must outlive the scope) for one scope.  For
// tests; scopes nest.
class ScopedUserDatabase {
 public:
  explicit ScopedUserDatabase(const UserDatabase* database);
  ~ScopedUserDatabase();
  ScopedUserDatabase(const ScopedUserDatabase&) = delete;
  ScopedUserDatabase& operator=(const ScopedUserDatabase&) = delete;

 private:
  const UserDatabase* const previous_;
};

// The bytes after the usable part of every buffer that tell a write past
// the end: they begin with a zero byte, so a name that runs to the end of
// the usable part is still terminated.
inline constexpr size_t kUserDatabaseGuardSize = 10;
// Attempts per lookup, shared by EINTR, ERANGE and EIO retries.
inline constexpr int kUserDatabaseAttempts = 30;
// The largest buffer a lookup may use.  A database whose entries need more
// is broken or hostile; lookups fail with EIO rather than growing without
// bound (and making every later lookup pay for the huge buffer).
inline constexpr int64_t kMaxUserDatabaseBufferSize = 4 * 1024 * 1024;
// The size used where the system suggests none, or where the tunable asks
// for one that leaves no room after the guard.
inline constexpr int64_t kFallbackUserDatabaseBufferSize = 16384;

template <typename Key, typename Entry>
using UserDatabaseFunction = int (*)(Key key, Entry* entry, char* buffer, size_t length,
                                     Entry** result);

// Looks `key` up with `function` (named `function_name` in messages) into
// `entry`.  `*buffer` is replaced by a new buffer on every attempt; the
// entry's strings point into the last one, which the caller keeps as long
// as it reads the entry.  `*length` receives its usable length.
//
// Returns true when the entry was found, false when the library reports no
// entry or an error not handled below.  Throws:
//   - VelmoraException when the library wrote past the buffer, when EIO
//     came while `abort_on_eio` is set, or when all attempts were used up;
//   - PosixErrorException with the library's errno for ENOMEM, ENFILE and
//     EMFILE (a moment without memory or descriptors fails this lookup,
//     not the process), and with EIO when an entry needs more than
//     kMaxUserDatabaseBufferSize bytes.
// Without `abort_on_eio`, EIO is retried after sleeps of 1, 1.5, 2.25 ...
// seconds (at most 60 each).
//
// Instantiated for uid_t and const char* keys with passwd and group entries.
template <typename Key, typename Entry>
bool ResolveEntry(UserDatabaseFunction<Key, Entry> function, const char* function_name, Key key,
                  Entry* entry, std::unique_ptr<char[]>* buffer, size_t* length,
                  bool abort_on_eio);

// Checks a name field of a found entry before it is copied: `kind` is "UID"
// or "GID", `key` the id looked up, `buffer` and `length` those ResolveEntry
// used.  Throws VelmoraException when the field is null or lies outside the
// usable buffer.  A field without a terminating zero inside the usable
// buffer is counted and logged (the first time and every 100th after) but
// passes: the guard's zero byte ends it.
void CheckResultField(const char* kind, uint32_t key, const char* field, const char* buffer,
                      size_t length);

// Test seams.
//
// The back-off sleep of EIO retries; null puts SleepForMilliseconds back.
void SetUserDatabaseSleepForTesting(void (*sleep_ms)(int64_t ms));
// Forgets both family sizes, so that the next lookup of each family sizes
// its buffer from "user-translation-initial-buffer-size" again.
void ResetUserDatabaseBufferSizesForTesting();
// The current size of the passwd and of the group family (0 before the
// first lookup of that family).
int64_t PasswdBufferSizeForTesting();
int64_t GroupBufferSizeForTesting();

}  // namespace velmora
