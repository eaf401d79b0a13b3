#include "volume/user_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/text.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "metrics/string_metrics.h"
#include "tests/support/scoped_tunable.h"
#include "volume/user_mapping.h"

namespace velmora {
namespace {

using testing_support::ScopedTunable;

// What the scripted library does on one call.
enum class LibraryStep {
  kFound,             // "alice", or ERANGE while the buffer is too small for it or `needed`
  kFoundUnterminated, // a name filling the whole usable buffer, no zero byte
  kNotFound,
  kErange,
  kEintr,
  kEio,
  kEnomem,
  kEnfile,
  kEmfile,
  kWritePastEnd,      // one byte past the given length
  kResultWithError,   // the result pointer set, and ENOENT
  kResultElsewhere,   // 0 with a result pointer that is not the entry
};

// The position in the script is lengths.size(), so clearing lengths also starts the script over.
// steps must not be empty when a call comes in, because the index of the last step is computed as
// size() - 1.
struct LibraryScript {
  std::vector<LibraryStep> steps;  // the last step repeats
  // Smallest usable length with which kFound succeeds; at 0 only the 6 bytes of "alice" and its
  // zero count.
  size_t needed = 0;
  std::vector<size_t> lengths;     // the length of every call
};

// Global because the library functions are plain function pointers and cannot carry state.
// ScriptedGetpwuid dereferences it unchecked, so it has to be set before a lookup runs.
LibraryScript* library_script = nullptr;
// Only its address matters: it differs from the entry a caller passes in.
struct passwd stray_passwd_entry;
std::vector<int64_t> recorded_database_sleeps;

// Returns at once, so a test can go through 29 back-offs without waiting.
void RecordDatabaseSleep(int64_t ms) { recorded_database_sleeps.push_back(ms); }

int ScriptedGetpwuid(uid_t uid, struct passwd* entry, char* buffer, size_t length,
                     struct passwd** result) {
  LibraryScript& script = *library_script;
  const size_t call = script.lengths.size();
  // With two steps, call 0 plays the first and calls 1, 2, 3 and so on play the second.
  const LibraryStep step = script.steps[std::min(call, script.steps.size() - 1)];
  // Recorded before the step is played, so failing calls count too; the index above has to be read
  // first.
  script.lengths.push_back(length);
  *result = nullptr;
  switch (step) {
    case LibraryStep::kFound:
      // With needed at 0, a length of 5 gives ERANGE and 6 succeeds.
      if (length < std::max<size_t>(script.needed, sizeof("alice"))) return ERANGE;
      std::strcpy(buffer, "alice");
      entry->pw_name = buffer;
      entry->pw_uid = uid;
      *result = entry;
      return 0;
    case LibraryStep::kFoundUnterminated:
      // Fills exactly the given length, so the first zero byte a reader can meet is the one that
      // begins the guard.
      std::memset(buffer, 'n', length);
      entry->pw_name = buffer;
      entry->pw_uid = uid;
      *result = entry;
      return 0;
    case LibraryStep::kNotFound:
      // Success with a null result is how the reentrant lookups report a key that does not exist.
      return 0;
    case LibraryStep::kErange:
      return ERANGE;
    case LibraryStep::kEintr:
      return EINTR;
    case LibraryStep::kEio:
      return EIO;
    case LibraryStep::kEnomem:
      return ENOMEM;
    case LibraryStep::kEnfile:
      return ENFILE;
    case LibraryStep::kEmfile:
      return EMFILE;
    case LibraryStep::kWritePastEnd:
      // Index length is the first guard byte, which the caller allocated behind the usable part.
      // That byte is zero, so the 'x' is a visible change.
      buffer[length] = 'x';
      return 0;
    case LibraryStep::kResultWithError:
      *result = entry;
      return ENOENT;
    case LibraryStep::kResultElsewhere:
      *result = &stray_passwd_entry;
      return 0;
  }
  // Each enumerator returns above; this only satisfies the function's return type.
  return EINVAL;
}

class ResolveEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sizes are shared by the whole process. Without this, a size grown by an earlier test
    // would hide the tunable set in the test body.
    ResetUserDatabaseBufferSizesForTesting();
    recorded_database_sleeps.clear();
    SetUserDatabaseSleepForTesting(&RecordDatabaseSleep);
    library_script = &script_;
  }
  void TearDown() override {
    library_script = nullptr;
    // Null puts the real sleep back for tests that do not use this fixture.
    SetUserDatabaseSleepForTesting(nullptr);
    ResetUserDatabaseBufferSizesForTesting();
  }

  void Script(std::vector<LibraryStep> steps) {
    // Clears needed and lengths as well, so a test sets needed after this call. The family size
    // and the recorded sleeps stay as they are.
    script_ = {};
    script_.steps = std::move(steps);
  }
  bool Resolve(bool abort_on_eio = false) {
    // The key is spelled uid_t{1000} because Key is deduced from both the function and this
    // argument; a plain 1000 would deduce int and not compile.
    return ResolveEntry(&ScriptedGetpwuid, "getpwuid_r", uid_t{1000}, &entry_, &buffer_, &length_,
                        abort_on_eio);
  }
  // The text of what Resolve throws ("" when it returns).
  template <typename Exception>
  std::string ResolveFailure(bool abort_on_eio = false) {
    // Only the requested type is caught. Another exception leaves the helper and fails the test,
    // so the tests pin the type along with the text.
    try {
      Resolve(abort_on_eio);
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  }

  LibraryScript script_;
  struct passwd entry_ = {};
  std::unique_ptr<char[]> buffer_;
  size_t length_ = 0;
};

TEST_F(ResolveEntryTest, FoundAndMissingEntries) {
  ScopedTunable size("user-translation-initial-buffer-size", "128");
  Script({LibraryStep::kFound});
  ASSERT_TRUE(Resolve());
  EXPECT_STREQ(entry_.pw_name, "alice");
  // EXPECT_EQ on two char pointers compares addresses, unlike EXPECT_STREQ above.
  EXPECT_EQ(entry_.pw_name, buffer_.get()) << "the entry's strings live in the caller's buffer";
  // 128 bytes less the 10 guard bytes.
  EXPECT_EQ(length_, 118u);
  EXPECT_EQ(script_.lengths, std::vector<size_t>({118}));

  // A key that does not exist: false, nothing counted, nothing logged.
  const int64_t wrong_before = CounterValue("/client/user_translation_wrong_result_pointer");
  const int64_t invalid_before = CounterValue("/client/user_translation_invalid_result_pointer");
  ScopedLogCapture capture;
  Script({LibraryStep::kNotFound});
  // Passing abort_on_eio shows that a missing entry is not treated as an I/O error.
  EXPECT_FALSE(Resolve(true));
  EXPECT_EQ(script_.lengths.size(), 1u);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(CounterValue("/client/user_translation_wrong_result_pointer"), wrong_before);
  EXPECT_EQ(CounterValue("/client/user_translation_invalid_result_pointer"), invalid_before);
}

TEST_F(ResolveEntryTest, TheFamilySizeGrowsOnceForEveryLaterLookup) {
  // Entries that need 1000 bytes, from a start of 64: four ERANGE attempts
  // reach 1024 (1014 usable), and the next lookup starts there.
  ScopedTunable size("user-translation-initial-buffer-size", "64");
  Script({LibraryStep::kFound});
  // Has to follow Script, which sets it back to 0.
  script_.needed = 1000;
  ASSERT_TRUE(Resolve());
  // Sizes 64, 128, 256, 512 and 1024, each less 10. 502 is still below 1000, while 1014 is enough.
  EXPECT_EQ(script_.lengths, std::vector<size_t>({54, 118, 246, 502, 1014}));
  EXPECT_EQ(PasswdBufferSizeForTesting(), 1024);

  // Drops the recorded calls but keeps needed at 1000, so a lookup starting from 64 again would
  // show up as five lengths.
  script_.lengths.clear();
  ASSERT_TRUE(Resolve());
  EXPECT_EQ(script_.lengths, std::vector<size_t>({1014}));
  EXPECT_EQ(GroupBufferSizeForTesting(), 0) << "the group family is sized on its own";
}

TEST_F(ResolveEntryTest, ErangeEveryTimeStopsAtTheCapWithEio) {
  ScopedTunable size("user-translation-initial-buffer-size", "64");
  auto* triggers = MetricByName<StringMetric>("/client/user_translation_buffer_size_increment_triggers");
  ASSERT_NE(triggers, nullptr);
  // The metric keeps text from earlier lookups in the process, so the test compares against this
  // prefix.
  const std::string before = triggers->Value();
  Script({LibraryStep::kErange});
  int error = 0;
  try {
    Resolve();
  } catch (const PosixErrorException& e) {
    error = e.posix_errno();
    EXPECT_STREQ(e.what(), "getpwuid_r needs more than 4194304 bytes to resolve 1000");
  }
  EXPECT_EQ(error, EIO);

  // 64 doubles sixteen times to 4 MiB; one attempt at the cap, then EIO.
  std::vector<size_t> lengths;
  std::string pieces;
  for (int64_t size = 64; size <= kMaxUserDatabaseBufferSize; size *= 2) {
    lengths.push_back(size - kUserDatabaseGuardSize);
    // The starting size is no increase and leaves no piece: 17 attempts give 16 pieces, from 128
    // to 4194304.
    if (size > 64) pieces += "getpwuid_r 1000->" + std::to_string(size) + " ";
  }
  EXPECT_EQ(script_.lengths, lengths);
  EXPECT_EQ(triggers->Value(), before + pieces);
  EXPECT_EQ(PasswdBufferSizeForTesting(), kMaxUserDatabaseBufferSize);
}

TEST_F(ResolveEntryTest, InterruptedEveryTimeGivesUpAfterThirtyAttempts) {
  Script({LibraryStep::kEintr});
  EXPECT_EQ(ResolveFailure<VelmoraException>(),
            "getpwuid_r failed to resolve 1000, tried 30 times, last error was " +
                ErrnoToString(EINTR) + "(4)");
  EXPECT_EQ(script_.lengths.size(), 30u);
  // EINTR is retried at once; only EIO backs off.
  EXPECT_TRUE(recorded_database_sleeps.empty());
}

TEST_F(ResolveEntryTest, IoErrorsBackOffOrAbort) {
  Script({LibraryStep::kEio});
  EXPECT_EQ(ResolveFailure<VelmoraException>(),
            "getpwuid_r failed to resolve 1000, tried 30 times, last error was " +
                ErrnoToString(EIO) + "(5)");
  EXPECT_EQ(script_.lengths.size(), 30u);
  // 1 s growing by half up to 60 s, between attempts (none after the last).
  std::vector<int64_t> sleeps = {1000,  1500,  2250,  3375,  5062,  7593,
                                 11390, 17085, 25628, 38443, 57665};
  // The eleven values are 1000 times powers of 1.5 with the fraction dropped only when sleeping:
  // 7593.75 * 1.5 gives 11390, where 7593 * 1.5 would give 11389. The twelfth would be 86497, so
  // the remaining 18 are 60000.
  sleeps.resize(29, 60000);
  EXPECT_EQ(recorded_database_sleeps, sleeps);

  // The deny policy's id lookups fail at once instead.
  recorded_database_sleeps.clear();
  Script({LibraryStep::kEio});
  EXPECT_EQ(ResolveFailure<VelmoraException>(true),
            "getpwuid_r failed to resolve 1000 with an EIO, aborting immediately");
  EXPECT_EQ(script_.lengths.size(), 1u);
  EXPECT_TRUE(recorded_database_sleeps.empty());
}

TEST_F(ResolveEntryTest, ResourceShortagesFailTheLookupWithTheirErrno) {
  for (const auto& [step, expected] : {std::pair{LibraryStep::kEnomem, ENOMEM},
                                       std::pair{LibraryStep::kEnfile, ENFILE},
                                       std::pair{LibraryStep::kEmfile, EMFILE}}) {
    Script({step});
    // Stays 0 when nothing is thrown, which then fails the comparison below.
    int error = 0;
    try {
      Resolve();
    } catch (const PosixErrorException& e) {
      error = e.posix_errno();
    }
    EXPECT_EQ(error, expected);
    EXPECT_EQ(script_.lengths.size(), 1u) << expected;
  }
}

TEST_F(ResolveEntryTest, AWriteBeyondTheBufferFailsTheCallAndRaisesTheNote) {
  ScopedTunable size("user-translation-initial-buffer-size", "100");
  auto* overflows = MetricByName<CounterMetric>("/client/user_translation_glibc_buffer_overflow");
  ASSERT_NE(overflows, nullptr);
  const int64_t before = overflows->Value();
  Script({LibraryStep::kWritePastEnd});
  // The message names the usable 90 bytes, not the 100 from the tunable.
  EXPECT_EQ(ResolveFailure<VelmoraException>(),
            "getpwuid_r wrote outside the provided buffer of size 90. This is a severe bug in "
            "glibc. Called getpwuid_r(1000, buffer, 90, &result). Passing IO error to "
            "application.");
  EXPECT_EQ(script_.lengths.size(), 1u) << "no retry";
  EXPECT_EQ(overflows->Value(), before + 1);
  bool error_note = false;
  for (const MetricNote& note : overflows->EvaluateNotes()) {
    error_note = error_note || note.level == kLogLevel_ERROR;
  }
  EXPECT_TRUE(error_note);
}

TEST_F(ResolveEntryTest, AResultPointerWithAnErrorIsReset) {
  const int64_t before = CounterValue("/client/user_translation_wrong_result_pointer");
  ScopedLogCapture capture;
  Script({LibraryStep::kResultWithError});
  // False even though the library pointed the result at the caller's entry: the error outweighs
  // the pointer.
  EXPECT_FALSE(Resolve());
  EXPECT_EQ(CounterValue("/client/user_translation_wrong_result_pointer"), before + 1);
  EXPECT_TRUE(capture.Contains(
      "getpwuid_r from the system library falsely set the result with an error present. "
      "Resolved 1000, error: " +
      ErrnoToString(ENOENT) + "(2). Resetting result and maybe trying again."));
}

TEST_F(ResolveEntryTest, AResultPointerElsewhereIsAnIoError) {
  const int64_t before = CounterValue("/client/user_translation_invalid_result_pointer");
  ScopedLogCapture capture;
  // The stray pointer is handled like EIO, so the lookup sleeps once for 1000 ms and the second
  // call finds the entry.
  Script({LibraryStep::kResultElsewhere, LibraryStep::kFound});
  EXPECT_TRUE(Resolve());
  EXPECT_EQ(script_.lengths.size(), 2u);
  EXPECT_EQ(recorded_database_sleeps, std::vector<int64_t>({1000}));
  EXPECT_EQ(CounterValue("/client/user_translation_invalid_result_pointer"), before + 1);
  std::ostringstream warning;
  warning << "getpwuid_r from the system library falsely set the result pointer to an invalid "
             "buffer. Resolved 1000 without an error. Result buffer is "
          << static_cast<const void*>(&entry_) << ", result pointer is "
          << static_cast<const void*>(&stray_passwd_entry) << ".";
  EXPECT_TRUE(capture.Contains(warning.str()));

  // The same script with abort_on_eio fails on the first answer and never gets to the kFound step.
  Script({LibraryStep::kResultElsewhere, LibraryStep::kFound});
  EXPECT_EQ(ResolveFailure<VelmoraException>(true),
            "getpwuid_r failed to resolve 1000 with an EIO, aborting immediately");
}

TEST_F(ResolveEntryTest, InitialSizeFromTheTunable) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, and a size up to 10 would leave nothing after
  // the guard; both lead to the fallback.
  const int64_t system_size = suggested > 10 ? suggested : kFallbackUserDatabaseBufferSize;
  struct Case {
    std::string tunable;
    int64_t size;
    bool warns;
  };
  for (const Case& c : {Case{"-1", system_size, false}, Case{"11", 11, false},
                        Case{"64", 64, false}, Case{"10", 16384, true}, Case{"0", 16384, true},
                        Case{"-7", 16384, true}, Case{"8388608", 4194304, true}}) {
    ScopedTunable size("user-translation-initial-buffer-size", c.tunable);
    // Each case needs this, or it would start from the size the previous one left.
    ResetUserDatabaseBufferSizesForTesting();
    ScopedLogCapture capture;
    Script({LibraryStep::kFound});
    ASSERT_TRUE(Resolve()) << c.tunable;
    ASSERT_FALSE(script_.lengths.empty());
    // Only the first length is compared, because the case of 11 offers a single byte and has to
    // grow before "alice" fits.
    EXPECT_EQ(script_.lengths[0], static_cast<size_t>(c.size) - 10) << c.tunable;
    EXPECT_EQ(capture.Contains("user-translation-initial-buffer-size " + c.tunable), c.warns)
        << c.tunable;
  }
}

TEST_F(ResolveEntryTest, AnUnterminatedNameIsCutAtTheEndOfTheUsableBuffer) {
  ScopedTunable size("user-translation-initial-buffer-size", "42");
  // A copy of the system table with one function replaced. It is declared before the scope that
  // installs it, so it is destroyed after it.
  UserDatabase database = SystemUserDatabase();
  database.getpwuid_r = &ScriptedGetpwuid;
  ScopedUserDatabase installed(&database);
  const int64_t before = CounterValue("/client/user_translation_unterminated_result_field");
  Script({LibraryStep::kFoundUnterminated});
  // 42 less 10 leaves 32 usable bytes, all filled with 'n'; the guard's zero ends the name there.
  EXPECT_EQ(UIDToUsername(1000, true), std::string(32, 'n'));
  EXPECT_EQ(CounterValue("/client/user_translation_unterminated_result_field"), before + 1);
}

TEST(CheckResultFieldTest, FieldsOutsideTheBufferFail) {
  // The bytes after "root" are zero, so a field starting at any index up to 15 is terminated
  // inside the buffer.
  char buffer[16] = "root";
  const int64_t before = CounterValue("/client/user_translation_invalid_result_field");
  struct Case {
    const char* field;
    std::string message;
  };
  std::ostringstream outside;
  outside << "GID 7 was resolved but was put outside of the available buffer by the system "
             "library: "
          << static_cast<const void*>(buffer) << "+16, access at ";
  auto at = [&](const char* field) {
    std::ostringstream text;
    text << outside.str() << static_cast<const void*>(field);
    return text.str();
  };
  // Computed on an integer because pointer arithmetic to before an array is undefined. The address
  // is only compared and printed.
  const char* before_buffer = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(buffer) - 1);
  for (const Case& c : {Case{nullptr, "GID 7 was resolved into a nullptr by the system library"},
                        Case{before_buffer, at(before_buffer)},
                        Case{buffer + 16, at(buffer + 16)}}) {
    std::string message;
    try {
      CheckResultField("GID", 7, c.field, buffer, sizeof(buffer));
    } catch (const VelmoraException& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(CounterValue("/client/user_translation_invalid_result_field"), before + 3);

  // A terminated field anywhere inside passes without a count.
  CheckResultField("UID", 0, buffer, buffer, sizeof(buffer));
  // The last byte inside, an empty string; one further is the failing case above.
  CheckResultField("UID", 0, buffer + 15, buffer, sizeof(buffer));
  EXPECT_EQ(CounterValue("/client/user_translation_invalid_result_field"), before + 3);
}

TEST(CheckResultFieldTest, UnterminatedFieldsAreCountedAndLoggedOnceInAHundred) {
  char buffer[8];
  std::memset(buffer, 'z', sizeof(buffer));
  const int64_t before = CounterValue("/client/user_translation_unterminated_result_field");
  ScopedLogCapture capture;
  // Logging happens on the first occurrence and every 100th after, so 100 calls in a row log
  // exactly once, wherever earlier tests left the count.
  for (int i = 0; i < 100; ++i) {
    CheckResultField("UID", 1000, buffer + 2, buffer, sizeof(buffer));
  }
  EXPECT_EQ(CounterValue("/client/user_translation_unterminated_result_field"), before + 100);
  // Starting at index 2 of 8 leaves six 'z' characters, which shows that the logged text stops at
  // the buffer limit.
  EXPECT_EQ(capture.Count("UID 1000 was resolved by the system library but the result string was "
                          "not null-terminated. The resolved entry up to the buffer limit is: "
                          "zzzzzz"),
            1);
}

TEST(UserDatabaseTest, TheSystemDatabaseKnowsRoot) {
  struct passwd entry;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  ASSERT_TRUE(ResolveEntry(SystemUserDatabase().getpwuid_r, "getpwuid_r", uid_t{0}, &entry,
                           &buffer, &length, true));
  // Must be read before the next lookup, which replaces buffer and with it the memory pw_name
  // points into.
  EXPECT_STREQ(entry.pw_name, "root");
  struct group group_entry;
  ASSERT_TRUE(ResolveEntry(SystemUserDatabase().getgrnam_r, "getgrnam_r", "nogroup",
                           &group_entry, &buffer, &length, false));
  // Relies on the host having a group "nogroup" with this id, as Debian-style systems do.
  EXPECT_EQ(group_entry.gr_gid, 65534u);
}

}  // namespace
}  // namespace velmora
