/*
 * Resolves user and group entries through a replaceable table of library functions and checks what
 * they wrote. ResolveEntry takes the buffer size shared by its entry family, allocates a guarded
 * buffer, calls the function, checks the result pointer and the guard, and then returns, retries
 * or throws by error code. A size raised after ERANGE stays for the whole process, so later
 * lookups start with it. ResolveEntry does not look at the strings inside an entry;
 * CheckResultField does that, given the buffer and length that ResolveEntry handed out. The shared
 * state is atomic, so lookups on several threads need no lock here.
 */
#include "volume/user_database.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_note_filter.h"
#include "metrics/string_metrics.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

StringMetric user_translation_buffer_size_increment_triggers(
    "/client/user_translation_buffer_size_increment_triggers",
    "Shows the expressions that triggered a buffer size increment.");
CounterMetric user_translation_wrong_result_pointer(
    "/client/user_translation_wrong_result_pointer",
    "Number of times a library call to resolve uid/gid/user/group wrote the result pointer "
    "without returning succcesfully.",
    {new MetricUpperLimit(kLogLevel_WARNING, 0)});
CounterMetric user_translation_invalid_result_pointer(
    "/client/user_translation_invalid_result_pointer",
    "Number of times a library call to resolve uid/gid/user/group wrote an invalid result pointer "
    "that is not pointing to the supplied buffer.",
    {new MetricUpperLimit(kLogLevel_ERROR, 0)});
CounterMetric user_translation_invalid_result_field(
    "/client/user_translation_invalid_result_field",
    "Number of times a library call to resolve uid/gid/user/group wrote an invalid result field "
    "pointer which points outside of the supplied buffer",
    {new MetricUpperLimit(kLogLevel_ERROR, 0)});
CounterMetric user_translation_unterminated_result_field(
    "/client/user_translation_unterminated_result_field",
    "Number of times a library call to resolve uid/gid/user/group wrote an result field pointer "
    "which was not null-terminated",
    {new MetricUpperLimit(kLogLevel_ERROR, 0)});
CounterMetric user_translation_glibc_buffer_overflow(
    "/client/user_translation_glibc_buffer_overflow",
    "Number of times a library call to resolve uid/gid/user/group wrote beyond the provided buffer "
    "bounds.",
    {new MetricUpperLimit(kLogLevel_ERROR, 0)});

// The default -1 asks sysconf for the size; InitialBufferSize brings any other value into the
// usable range.
GlobalConstant<int32_t> user_translation_initial_buffer_size(
    "user-translation-initial-buffer-size", -1,
    "Initial buffer size to translate user and group ids into names and vice versa");

// Copied behind the usable part of a lookup buffer and compared after the call: a difference shows
// a write past the length the function was given.
constexpr char kDatabaseGuard[kUserDatabaseGuardSize] = {0, 0, 0, 'd', 'e', 'a', 'd', 0, 0, 0};
constexpr float kMaxBackOffS = 60.0f;

// One process-wide buffer size per entry family: 0 until the family's first
// lookup, afterwards it only grows.
struct DatabaseBufferFamily {
  std::atomic<int64_t> size;
  const int sysconf_name;
};

DatabaseBufferFamily passwd_buffer_family{{0}, _SC_GETPW_R_SIZE_MAX};
DatabaseBufferFamily group_buffer_family{{0}, _SC_GETGR_R_SIZE_MAX};

// The overloads choose the family by pointer type alone; the entry is not read, so it may still be
// uninitialised.
DatabaseBufferFamily* FamilyOf(const struct passwd*) { return &passwd_buffer_family; }
DatabaseBufferFamily* FamilyOf(const struct group*) { return &group_buffer_family; }

// Null selects the system functions. The pointer is not owned: an installed table has to outlive
// the lookups that use it.
std::atomic<const UserDatabase*> installed_user_database{nullptr};
std::atomic<void (*)(int64_t)> database_back_off_sleep{nullptr};
// Paces the log of unterminated fields: the first and every 100th.
std::atomic<int64_t> unterminated_field_events{0};

// A usable size for a buffer: room after the guard, at most the cap.
int64_t InitialBufferSize(const DatabaseBufferFamily& family) {
  const int32_t configured = user_translation_initial_buffer_size.Get();
  if (configured == -1) {
    // sysconf answers -1 when it has no size to suggest; the test below catches that together with
    // sizes too small for the guard.
    const long suggested = sysconf(family.sysconf_name);
    if (suggested <= static_cast<long>(kUserDatabaseGuardSize)) {
      return kFallbackUserDatabaseBufferSize;
    }
    return std::min<int64_t>(suggested, kMaxUserDatabaseBufferSize);
  }
  // ResolveEntry subtracts the guard size as an unsigned number: an equal size would leave no
  // usable byte, a smaller one would wrap around to a huge length.
  if (configured <= static_cast<int32_t>(kUserDatabaseGuardSize)) {
    LOG(WARNING) << "user-translation-initial-buffer-size " << configured
                 << " leaves no room after the " << kUserDatabaseGuardSize
                 << "-byte guard of a lookup buffer, using " << kFallbackUserDatabaseBufferSize;
    return kFallbackUserDatabaseBufferSize;
  }
  if (configured > kMaxUserDatabaseBufferSize) {
    LOG(WARNING) << "user-translation-initial-buffer-size " << configured
                 << " exceeds the largest lookup buffer, using " << kMaxUserDatabaseBufferSize;
    return kMaxUserDatabaseBufferSize;
  }
  return configured;
}

int64_t ReadFamilySize(DatabaseBufferFamily* family) {
  const int64_t size = family->size.load();
  if (size != 0) {
    return size;
  }
  int64_t unset = 0;
  // Threads racing on the first lookup may each compute a size, but the exchange succeeds only
  // while the value is 0. The load afterwards gives them the stored size, including one already
  // grown.
  family->size.compare_exchange_strong(unset, InitialBufferSize(*family));
  return family->size.load();
}

// Raises the family's size to twice `failed` (at most the cap) unless
// another lookup already raised it past `failed`; returns the family's size,
// which the next attempt uses.
int64_t IncreaseBufferSize(std::atomic<int64_t>* family, int64_t failed,
                           const std::string& trigger) {
  // With a cap above 2048, a failure at 1024 asks for 2048. If another lookup has meanwhile stored
  // 4096, the loop is skipped and 4096 is returned.
  const int64_t grown = std::min(2 * failed, kMaxUserDatabaseBufferSize);
  int64_t current = family->load();
  // A failed exchange reloads `current`, so both conditions are tested against the newest size.
  // The second one ends the loop at the cap, where `grown` is no larger than `failed`.
  while (current <= failed && current < grown) {
    if (family->compare_exchange_weak(current, grown)) {
      // Only the thread whose exchange succeeded appends, so one growth is noted once however many
      // lookups failed at the old size.
      user_translation_buffer_size_increment_triggers.Append(trigger + "->" +
                                                             std::to_string(grown) + " ");
      break;
    }
  }
  return family->load();
}

// Makes pointer and error agree before ResolveEntry acts on them: afterwards a non-null result
// means error 0 and a pointer to the caller's own entry.
template <typename Key, typename Entry>
void CheckResultPointer(const char* function_name, Key key, Entry* entry, Entry** result,
                        int* error) {
  if (*result == nullptr) {
    return;
  }
  if (*error != 0) {
    LOG(WARNING) << function_name << " from the system library falsely set the result "
                 << "with an error present. Resolved " << key
                 << ", error: " << ErrnoToString(*error) << "(" << *error
                 << "). Resetting result and maybe trying again.";
    *result = nullptr;
    // The error is left as it was, so ResolveEntry still chooses between retry, exception and "not
    // found" by the library's code.
    user_translation_wrong_result_pointer.Increment();
  } else if (*result != entry) {
    LOG(WARNING) << function_name << " from the system library falsely set the result "
                 << "pointer to an invalid buffer. "
                 << "Resolved " << key << " without an error. Result buffer is "
                 << static_cast<const void*>(entry) << ", result pointer is "
                 << static_cast<const void*>(*result) << ".";
    // Turned into EIO, a foreign pointer takes the same path as an I/O error: a paused retry, or
    // an immediate exception with abort_on_eio.
    user_translation_invalid_result_pointer.Increment();
    *error = EIO;
    *result = nullptr;
  }
}

void SleepBeforeDatabaseRetry(int64_t ms) {
  void (*sleep_ms)(int64_t) = database_back_off_sleep.load();
  if (sleep_ms != nullptr) {
    sleep_ms(ms);
  } else {
    SleepForMilliseconds(ms);
  }
}

}  // namespace

const UserDatabase& SystemUserDatabase() {
  // Positional initialisers: their order has to match the members of UserDatabase.
  static const UserDatabase system_database = {::getpwuid_r, ::getpwnam_r, ::getgrgid_r,
                                               ::getgrnam_r, ::getgrouplist};
  return system_database;
}

const UserDatabase& CurrentUserDatabase() {
  const UserDatabase* installed = installed_user_database.load();
  return installed != nullptr ? *installed : SystemUserDatabase();
}

// exchange hands back the table installed before, so scopes nest. They have to end in reverse
// order, because the destructor stores the saved pointer whatever is installed by then.
ScopedUserDatabase::ScopedUserDatabase(const UserDatabase* database)
    : previous_(installed_user_database.exchange(database)) {}

ScopedUserDatabase::~ScopedUserDatabase() { installed_user_database.store(previous_); }

// Returns true with `entry` filled, false when there is no such entry, and throws when the lookup
// itself failed. The strings of a filled entry lie in `*buffer`, which therefore has to live as
// long as they are used. Each attempt replaces the buffer, so pointers from an earlier attempt are
// dead.
template <typename Key, typename Entry>
bool ResolveEntry(UserDatabaseFunction<Key, Entry> function, const char* function_name, Key key,
                  Entry* entry, std::unique_ptr<char[]>* buffer, size_t* length,
                  bool abort_on_eio) {
  DatabaseBufferFamily* family = FamilyOf(entry);
  int64_t size = ReadFamilySize(family);
  float back_off_s = 1.0f;
  int error = 0;
  for (int attempts_left = kUserDatabaseAttempts; attempts_left > 0; --attempts_left) {
    // The function is told only the usable length, and `*length` reports the same number, so
    // CheckResultField treats a field inside the guard as outside the buffer.
    const size_t usable = static_cast<size_t>(size) - kUserDatabaseGuardSize;
    *buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
    *length = usable;
    char* data = buffer->get();
    // make_unique_for_overwrite leaves the bytes uninitialised; clearing them keeps the later
    // field check from reading indeterminate memory.
    std::memset(data, 0, usable);
    std::memcpy(data + usable, kDatabaseGuard, kUserDatabaseGuardSize);

    Entry* result = nullptr;
    error = function(key, entry, data, usable, &result);
    CheckResultPointer(function_name, key, entry, &result, &error);
    // Tested before the error code, so an overrun ends the lookup even when the call reported
    // success; it is not retried.
    if (std::memcmp(data + usable, kDatabaseGuard, kUserDatabaseGuardSize) != 0) {
      user_translation_glibc_buffer_overflow.Increment();
      std::ostringstream message;
      message << function_name << " wrote outside the provided buffer of size " << usable
              << ". This is a severe bug in glibc. Called " << function_name << "(" << key
              << ", buffer, " << usable << ", &result). Passing IO error to application.";
      throw VelmoraException(message.str());
    }

    switch (error) {
      case 0:
        // The reentrant lookup functions report a missing entry as error 0 with a null result.
        return result != nullptr;
      case EINTR:
        // Leaves only the switch: an interrupted call is repeated at once, with a new buffer, and
        // uses up one attempt.
        break;
      case EIO: {
        if (abort_on_eio) {
          std::ostringstream message;
          message << function_name << " failed to resolve " << key
                  << " with an EIO, aborting immediately";
          throw VelmoraException(message.str());
        }
        // After the last attempt no call follows, so a pause would only delay the exception.
        if (attempts_left > 1) {
          SleepBeforeDatabaseRetry(static_cast<int64_t>(1000 * back_off_s));
          // The pauses run 1000, 1500, 2250 ms and so on, each held to 60 seconds. Only EIO
          // lengthens them; EINTR and ERANGE retry without waiting.
          back_off_s = std::min(1.5f * back_off_s, kMaxBackOffS);
        }
        break;
      }
      case ENOMEM:
      case ENFILE:
      case EMFILE: {
        // A moment without memory or descriptors: this lookup fails with
        // that errno, the mount lives on.
        std::ostringstream message;
        message << function_name << " failed to resolve " << key << ": " << ErrnoToString(error);
        throw PosixErrorException(message.str(), error);
      }
      case ERANGE: {
        // At the cap the size cannot grow, so further attempts would fail the same way. The caller
        // gets EIO, not ERANGE.
        if (size >= kMaxUserDatabaseBufferSize) {
          std::ostringstream message;
          message << function_name << " needs more than " << kMaxUserDatabaseBufferSize
                  << " bytes to resolve " << key;
          LOG(ERROR) << message.str();
          throw PosixErrorException(message.str(), EIO);
        }
        std::ostringstream trigger;
        trigger << function_name << " " << key;
        // May return more than twice the old size when another lookup raised it further. The
        // growth is kept even if this lookup runs out of attempts.
        size = IncreaseBufferSize(&family->size, size, trigger.str());
        break;
      }
      default:
        // Other codes count as "no such entry": some systems answer ENOENT or ESRCH for an unknown
        // name or id.
        return false;
    }
  }
  // Reached only when EINTR, EIO or ERANGE used up the attempts; the other codes return or throw
  // inside the switch.
  std::ostringstream message;
  message << function_name << " failed to resolve " << key << ", tried " << kUserDatabaseAttempts
          << " times, last error was " << ErrnoToString(error) << "(" << error << ")";
  throw VelmoraException(message.str());
}

// The template's body is in this source file, so callers elsewhere can link only against the
// combinations instantiated here. A new entry type also needs a FamilyOf overload.
template bool ResolveEntry<uid_t, struct passwd>(UserDatabaseFunction<uid_t, struct passwd>,
                                                 const char*, uid_t, struct passwd*,
                                                 std::unique_ptr<char[]>*, size_t*, bool);
template bool ResolveEntry<const char*, struct passwd>(
    UserDatabaseFunction<const char*, struct passwd>, const char*, const char*, struct passwd*,
    std::unique_ptr<char[]>*, size_t*, bool);
template bool ResolveEntry<gid_t, struct group>(UserDatabaseFunction<gid_t, struct group>,
                                                const char*, gid_t, struct group*,
                                                std::unique_ptr<char[]>*, size_t*, bool);
template bool ResolveEntry<const char*, struct group>(
    UserDatabaseFunction<const char*, struct group>, const char*, const char*, struct group*,
    std::unique_ptr<char[]>*, size_t*, bool);

// Checks one string of a resolved entry before it is read. `buffer` and `length` are those
// ResolveEntry returned; `kind` and `key` serve only the messages.
void CheckResultField(const char* kind, uint32_t key, const char* field, const char* buffer,
                      size_t length) {
  if (field == nullptr) {
    user_translation_invalid_result_field.Increment();
    std::ostringstream message;
    message << kind << " " << key << " was resolved into a nullptr by the system library";
    throw VelmoraException(message.str());
  }
  // Compared as addresses: the field may point anywhere.
  const uintptr_t field_address = reinterpret_cast<uintptr_t>(field);
  const uintptr_t buffer_address = reinterpret_cast<uintptr_t>(buffer);
  // The end is exclusive: for a buffer at address 1000 with length 100, a field at 1099 passes and
  // one at 1100 throws.
  if (field_address < buffer_address || field_address >= buffer_address + length) {
    user_translation_invalid_result_field.Increment();
    std::ostringstream message;
    message << kind << " " << key << " was resolved but was put outside of the available buffer by "
            << "the system library: " << static_cast<const void*>(buffer) << "+" << length
            << ", access at " << static_cast<const void*>(field);
    throw VelmoraException(message.str());
  }
  // Bytes from the field to the end of the usable part, 10 for a field at offset 90 of 100. The
  // search stops there, so a zero byte in the guard does not count as the terminator.
  const size_t room = buffer + length - field;
  if (std::memchr(field, 0, room) != nullptr) {
    return;
  }
  user_translation_unterminated_result_field.Increment();
  // fetch_add returns the count before this event, so events 0, 100 and 200 are logged, while the
  // metric above counts each one.
  if (unterminated_field_events.fetch_add(1) % 100 == 0) {
    LOG(ERROR) << kind << " " << key
               << " was resolved by the system library but the result string was not"
               << " null-terminated. The resolved entry up to the buffer limit is: "
               << std::string(field, room);
  }
}

void SetUserDatabaseSleepForTesting(void (*sleep_ms)(int64_t ms)) {
  database_back_off_sleep.store(sleep_ms);
}

// Size 0 makes the next lookup of each family run InitialBufferSize again, so a changed constant
// takes effect.
void ResetUserDatabaseBufferSizesForTesting() {
  passwd_buffer_family.size.store(0);
  group_buffer_family.size.store(0);
}

// Both report the whole allocation, guard included, and 0 before the family's first lookup.
int64_t PasswdBufferSizeForTesting() { return passwd_buffer_family.size.load(); }
int64_t GroupBufferSizeForTesting() { return group_buffer_family.size.load(); }

}  // namespace velmora
