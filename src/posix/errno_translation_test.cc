// The exception boundary: thrown objects against the errno, the counters
// and the log line, with and without the stale-inode rule.

#include "posix/errno_translation.h"

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "pbrpc/RPC.pb.h"
#include "posix/lowlevel_definitions.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

// A boost exception that is no std::exception.
struct BareBoostError : boost::exception {};

// What one run produced: the errno, and how far each of the two counters moved during it, not
// their absolute values.
struct BoundaryOutcome {
  int result;
  int64_t application_errors;
  int64_t stale;
};

// Runs `body` inside the boundary; `lookups` (negative: rule off) is what
// the lookup-count query answers.
BoundaryOutcome RunAtBoundary(const std::function<void()>& body, int64_t lookups,
                              int* queries = nullptr) {
  // The counters keep their values from one case to the next, so each run is measured as a
  // difference from its own start.
  const int64_t errors_before = lowlevel::application_errors.Value();
  const int64_t stale_before = lowlevel::stale_filehandle_ops.Value();
  // A body that throws nothing leaves 0 here, which no row of the table expects, so a missing
  // throw shows up as a failure.
  int result = 0;
  try {
    body();
  } catch (...) {
    if (lookups < 0) {
      result = TranslateExceptionToErrno();
    } else {
      // Only non-negative values get this far, so the cast to unsigned keeps the number. The
      // lambda also counts its calls when the caller passed a counter.
      result = TranslateExceptionToErrno([&]() -> uint64_t {
        if (queries != nullptr) {
          ++*queries;
        }
        return static_cast<uint64_t>(lookups);
      });
    }
  }
  return {result, lowlevel::application_errors.Value() - errors_before,
          lowlevel::stale_filehandle_ops.Value() - stale_before};
}

// Each row throws one object and states everything the boundary may do with it. The three ENOENT
// rows differ only in the lookups: -1 and 0 give -ENOENT, 1 gives -ESTALE and one stale count.
// Rows such as EACCES with 5 lookups or ENTITY_NOT_FOUND with 1 show that held lookups leave other
// failures alone.
TEST(ErrnoTranslationTest, ThrownObjectsGiveTheirErrnoCountsAndLogLine) {
  const std::string kEio = "Passing IO error (EIO) to application";
  const std::string kEagain = "Passing resource temporarily unavailable error (EAGAIN) to application";
  const struct {
    const char* name;
    std::function<void()> body;
    // Passed to RunAtBoundary: -1 turns the stale-inode rule off, 0 or more turns it on with that
    // count.
    int64_t lookups;
    int result;
    // Expected increments, 0 or 1. The EC rows and the rows with a valid errno expect 0 here,
    // since those failures are not counted as application errors.
    int64_t application_errors;
    int64_t stale;
    // Text that must occur in the captured log; an empty string demands that nothing was logged at
    // all, as for ACCESS_DENIED, which is counted but silent.
    std::string log;
  } kCases[] = {
      {"EC catch-up", [] { throw EcErrorException("stripe 3", EIO, 11); }, -1, -EAGAIN, 0, 0,
       "A temporary EC error occurred: stripe 3. " + kEagain},
      {"EC not healthy", [] { throw EcErrorException("s", EIO, 1); }, -1, -EIO, 0, 0,
       "A permanent EC error occurred: s. " + kEio},
      {"EC incomplete repair", [] { throw EcErrorException("s", EIO, 5); }, -1, -EIO, 0, 0,
       "A permanent EC error occurred: s. " + kEio},
      {"EC other", [] { throw EcErrorException("s", ENOSPC, 26); }, 3, -EIO, 0, 0,
       "An unexpected EC error occurred: s. " + kEio},
      {"errno", [] { throw PosixErrorException("full", ENOSPC); }, -1, -ENOSPC, 0, 0, ""},
      {"ENOENT, rule off", [] { throw PosixErrorException("gone", ENOENT); }, -1, -ENOENT, 0, 0,
       ""},
      {"ENOENT, no lookups", [] { throw PosixErrorException("gone", ENOENT); }, 0, -ENOENT, 0, 0,
       ""},
      {"ENOENT, a lookup held", [] { throw PosixErrorException("gone", ENOENT); }, 1, -ESTALE, 0,
       1, ""},
      {"EACCES under the rule", [] { throw PosixErrorException("no", EACCES); }, 5, -EACCES, 0, 0,
       ""},
      {"errno 0", [] { throw PosixErrorException("odd", 0); }, -1, -EIO, 1, 0,
       "An exception carried the invalid errno 0: odd. " + kEio},
      {"negative errno", [] { throw PosixErrorException("odd", -5); }, -1, -EIO, 1, 0,
       "An exception carried the invalid errno -5: odd. " + kEio},
      {"errno beyond the kernel's", [] { throw PosixErrorException("odd", 9999); }, -1, -EIO, 1,
       0, "An exception carried the invalid errno 9999: odd. " + kEio},
      {"RETRY", [] { throw ErrorResponseException("later", pbrpc::RETRY); }, -1, -EAGAIN, 1, 0,
       "A retryable ErrorResponseException occurred: later. " + kEagain},
      {"ACCESS_DENIED", [] { throw ErrorResponseException("no", pbrpc::ACCESS_DENIED); }, -1,
       -EACCES, 1, 0, ""},
      {"ENTITY_NOT_FOUND", [] { throw ErrorResponseException("f", pbrpc::ENTITY_NOT_FOUND); }, 1,
       -ENOENT, 1, 0, "Returning an ENTITY_NOT_FOUND as ENOENT: f. "},
      {"MAJORITY_INACCESSIBLE",
       [] { throw ErrorResponseException("m", pbrpc::MAJORITY_INACCESSIBLE); }, -1, -EPERM, 1, 0,
       ""},
      {"other error type", [] { throw ErrorResponseException("x", pbrpc::INTERNAL_SERVER_ERROR); },
       -1, -EIO, 1, 0, "An ErrorResponseException occurred: x. " + kEio},
      {"VelmoraException", [] { throw VelmoraException("broken", true); }, -1, -EIO, 1, 0,
       "An exception occurred: broken. " + kEio},
      {"option error", [] { throw InvalidURLException("u", true); }, 2, -EIO, 1, 0,
       "An exception occurred: u. " + kEio},
      {"out of memory", [] { throw std::bad_alloc(); }, -1, -ENOMEM, 1, 0,
       "Out of memory (std::bad_alloc): std::bad_alloc. Passing out of memory error (ENOMEM) to "
       "application"},
      {"malformed answer", [] { throw std::out_of_range("vector::at"); }, 1, -EIO, 1, 0,
       "An unexpected exception of type std::out_of_range occurred: vector::at. " + kEio},
      {"boost exception",
       [] { boost::throw_exception(std::invalid_argument("bad cast")); }, -1, -EIO, 1, 0,
       "occurred: bad cast. " + kEio},
  };
  for (const auto& c : kCases) {
    // Names the row in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    // Only the boundary's own lines: it logs on the thread it runs on, and
    // other threads of a busy process log when they will.
    ScopedLogCapture capture(ScopedLogCapture::Threads::kThisThread);
    const BoundaryOutcome outcome = RunAtBoundary(c.body, c.lookups);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.application_errors, c.application_errors);
    EXPECT_EQ(outcome.stale, c.stale);
    if (c.log.empty()) {
      // The streamed front() is evaluated only when the comparison fails, and then there is at
      // least one line, so an empty capture is never dereferenced.
      EXPECT_EQ(capture.lines().size(), 0u) << capture.lines().front();
    } else {
      EXPECT_TRUE(capture.Contains(c.log)) << ::testing::PrintToString(capture.lines());
    }
  }
}

// Both first calls offer a held lookup, yet the query must stay unused: EEXIST is a different
// errno, and ENTITY_NOT_FOUND becomes ENOENT on the server-response path, which never sees the
// query. Only the real ENOENT raises the count, from 0 to exactly 1.
TEST(ErrnoTranslationTest, TheLookupCountIsAskedOnlyForEnoent) {
  int queries = 0;
  RunAtBoundary([] { throw PosixErrorException("x", EEXIST); }, 1, &queries);
  RunAtBoundary([] { throw ErrorResponseException("x", pbrpc::ENTITY_NOT_FOUND); }, 1, &queries);
  EXPECT_EQ(queries, 0);
  RunAtBoundary([] { throw PosixErrorException("x", ENOENT); }, 1, &queries);
  EXPECT_EQ(queries, 1);
}

// EXPECT_DEATH runs its statement in a child process and matches the text against that child's
// stderr, so the test process survives both cases.
TEST(ErrnoTranslationDeathTest, ThrowablesOutsideStdExceptionEndTheProcess) {
  // An int matches no typed handler and falls to the catch-all, whereas BareBoostError below is
  // taken by the boost::exception handler just before it; the two expected texts tell these paths
  // apart.
  EXPECT_DEATH(RunAtBoundary([] { throw 42; }, -1), "Abnormal Termination");
  EXPECT_DEATH(RunAtBoundary([] { throw BareBoostError(); }, -1),
               "A boost language exception occurred: ");
}

}  // namespace
}  // namespace velmora
